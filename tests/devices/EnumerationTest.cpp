// Device enumeration over a fake sysfs tree with image files made by sfdisk, sgdisk, mkfs.fat, mkntfs and
// xorriso, checked against mmls and blkid; partition-map faults; lost-volume search; real loop devices.
#include <unistd.h>

#include "EnumTestSupport.h"
#include "engine/hfs/structures/KWHFS.h"

using namespace kw;
using namespace kwtest;

namespace {

// Builds a disk image, shows it to the enumeration as a drive of a fake machine, and compares the
// resulting tree, index and log with literal values or with what mmls, blkid and fsstat read from
// the same image. The usual path is image, TFakeMachine::Add, EnumDrives, then DriveByNode to
// fetch the drive by the file name of its device node and VolumesOf to list what was found on it.
// Changes to the fake tree count only if made before EnumDrives. The lost-volume tests go on from
// an enumerated drive and search it by sector; the loop-device test uses the real system.
TST_PhysicalDrive* DriveByNode(TDrives& D, const std::string& Name) {
  for (int i = 0; i < D.GetCount(); ++i)
    if (auto* d = D.GetItemType(i) == INDEX_PHYSICAL ? dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i)) : nullptr)
      if (fs::path(d->NTInterface).filename() == Name) return d;
  return nullptr;
}

[[maybe_unused]] bool NeedTools(std::initializer_list<const char*> Tools) {
  for (const char* t : Tools)
    if (!HaveTool(t)) return false;
  return true;
}

}  // namespace

TEST(Enumeration, FakeMachineMbrAndGptDisksMatchMmlsAndBlkid) {
  KW_REQUIRE_TOOLS("sfdisk", "sgdisk", "mkfs.fat", "mkntfs", "mmls", "blkid");
  const fs::path mbr = MbrDiskImage(), gpt = GptDiskImage();
  ASSERT_FALSE(mbr.empty());
  ASSERT_FALSE(gpt.empty());
  TFakeMachine m(ScratchDir());
  // The second argument is the minor number: sda becomes 8:0 and sdb 8:16, the pairs by which
  // mountinfo would refer to them.
  m.Add({"sda", mbr}, 0);
  m.Add({"sdb", gpt, 512, "USB", "Stick", true}, 16);
  m.AddEntry("ram0");   // never a drive
  m.AddEntry("loop0");  // no backing file: unused
  TDrives d;
  EnumDrives(d, m.Options);

  auto* a = DriveByNode(d, "sda");
  auto* b = DriveByNode(d, "sdb");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(DriveByNode(d, "ram0"), nullptr);
  EXPECT_EQ(DriveByNode(d, "loop0"), nullptr);
  // The name is the vendor and model files of sysfs joined by a blank; both come from the defaults
  // of TFakeDrive.
  EXPECT_EQ(a->Name, "ATA Fake Disk");
  EXPECT_EQ(a->SectCnt, Int64(fs::file_size(mbr) / 512));
  EXPECT_TRUE(a->ValidMBR);
  EXPECT_TRUE(b->ntDevice_RemovableMedia);
  EXPECT_TRUE(b->HasGPT);
  EXPECT_FALSE(a->HasGPT);

  // Starts and sizes as mmls lists them; file systems and labels as blkid reads them.
  for (auto [disk, img] : {std::pair{a, mbr}, std::pair{b, gpt}}) {
    const auto vols = VolumesOf(disk);
    const auto parts = Mmls(img);
    ASSERT_FALSE(parts.empty());
    size_t matched = 0;
    for (const auto& v : vols) {
      bool inMmls = false;
      // The check goes one way only, from volumes to mmls rows. On the MBR disk mmls also lists
      // the unformatted logical partition at 131072, which yields no volume and so has no
      // counterpart here.
      for (const auto& [s, l] : parts) inMmls |= s == v.Start && l == v.Size;
      EXPECT_TRUE(inMmls) << v;
      const auto [type, label] = Blkid(img, uint64_t(v.Start) * 512);
      // blkid says vfat for FAT12, FAT16 and FAT32 alike, so only the first three letters can be
      // compared; the exact kind is checked against expectA further down.
      const std::string want = type == "vfat" ? "FAT" : type == "ntfs" ? "NTFS" : type;
      EXPECT_EQ(v.Sys.substr(0, want.size()), want) << v;
      EXPECT_EQ(v.Name, label) << v;
      ++matched;
    }
    // Without this count the loop above would also pass for a disk on which nothing was found.
    EXPECT_EQ(matched, disk == a ? 4u : 2u);
  }
  const std::vector<TVol> expectA = {{2048, 16384, "FAT16", "PRIMFAT16"},
                                     {18432, 20480, "NTFS", "NtfsVol"},
                                     {40960, 81920, "FAT32", "LOGFAT32"},
                                     {124928, 4096, "FAT12", "LOGFAT12"}};
  EXPECT_EQ(VolumesOf(a), expectA);
  // Partition numbers: table 1-4, first extended boot record 5-8, the next 9-12.
  std::vector<int> numbers;
  for (int i = 0; i < a->GetChildrensCount(); ++i)
    if (auto* v = dynamic_cast<TSL_SimpleVolume*>(a->GetChildren(i))) {
      numbers.push_back(v->PartitionIndex);
      EXPECT_EQ(v->PartitionScheme, psMBR);
      EXPECT_TRUE(v->DiskAssigned);
      EXPECT_EQ(v->DiskIndex, a->InternalIndex);
    }
  // The extended partition sits in slot 3 of the table and gives no volume. Each boot record uses
  // up four numbers even if it holds one volume, so the FAT32 volume is 5 and the FAT12 volume in
  // the next record is 9, not 6.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 5, 9}));

  // Every volume is in the index and reads through its disk: its sector 0 is its boot sector.
  int simple = 0;
  for (int i = 0; i < d.GetCount(); ++i) {
    if (d.GetItemType(i) != INDEX_SIMPLE) continue;
    ++simple;
    std::vector<uint8_t> s(512);
    // Sector 0 is counted from the start of the volume, so for the volume at 2048 this reads
    // sector 2048 of the disk. A wrong disk link or start would miss the 55 AA that ends the boot
    // sector.
    ASSERT_TRUE(d.ReadSectors(i, 0, 1, s.data(), nullptr));
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
  }
  // Four volumes of sda and two of sdb.
  EXPECT_EQ(simple, 6);

  const std::string log = EnumLogText(d);
  for (const char* line : {"Enumerating devices...\r\n", "MBR enum\r\n", "GPT enum\r\n",
                           "Record 1 recognized. Start: 2048; size: 16384\r\n", "Volume recognized.\r\n",
                           "Not recognized.\r\n", "Logical devices enum...\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(Enumeration, GptBackupHeaderWhenPrimaryIsDestroyed) {
  KW_REQUIRE_TOOLS("sgdisk", "mkfs.fat", "mkntfs");
  const fs::path gpt = GptDiskImage();
  ASSERT_FALSE(gpt.empty());
  const fs::path dir = ScratchDir();
  const fs::path img = dir / "gpt-broken.img";
  // The fixture is cached and shared by other tests, so the damage is done to a copy.
  fs::copy_file(gpt, img);
  // Sector 1 holds the primary header. conv=notrunc matters: without it dd would cut the file off
  // after the written sector, and the backup header at its end would be lost too.
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(img.string()) + " bs=512 seek=1 count=1 conv=notrunc status=none"), 0);
  TFakeMachine m(dir / "m");
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasGPT);
  // These are the volumes of the undamaged disk, so nothing may differ when the table is found
  // through the backup.
  const std::vector<TVol> want = {{2048, 81920, "FAT32", "GPTFAT32"}, {83968, 32768, "NTFS", "GptNtfs"}};
  EXPECT_EQ(VolumesOf(a), want);
}

TEST(Enumeration, ExtendedChainThatLoopsEnds) {
  // Hand-made: the extended partition's boot record points back at itself, the next one at the first.
  const fs::path dir = ScratchDir();
  std::vector<uint8_t> disk(4096 * 512, 0);
  // Fills slot k of the partition table in the given sector: the table starts at byte 446 with 16
  // bytes a slot, the type is at +4, the relative start at +8 and the length at +12. The 55 AA
  // mark makes the sector pass as a boot record.
  auto entry = [&](size_t sector, int k, uint8_t type, uint32_t rel, uint32_t count) {
    uint8_t* e = disk.data() + sector * 512 + 446 + 16 * k;
    e[4] = type;
    std::memcpy(e + 8, &rel, 4);
    std::memcpy(e + 12, &count, 4);
    disk[sector * 512 + 510] = 0x55;
    disk[sector * 512 + 511] = 0xAA;
  };
  entry(0, 0, 0x05, 100, 2000);
  // The start of a logical volume is relative to its own boot record: 100 + 10 gives sector 110,
  // the number expected in the log.
  entry(100, 0, 0x06, 10, 50);   // a logical volume (unformatted)
  // A link to the next boot record is relative to the first extended partition instead, so 100 + 0
  // leads back to sector 100, already visited.
  entry(100, 1, 0x05, 0, 500);   // back to the first extended boot record
  entry(0, 1, 0x0F, 1000, 1000);
  // The link is in slot 0 here, so following it cannot depend on the slot. 1000 + 0 is the very
  // sector it stands in.
  entry(1000, 0, 0x05, 0, 10);   // itself
  WriteFile(dir / "loop.img", disk);
  TFakeMachine m(dir / "m");
  m.Add({"sda", dir / "loop.img"}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ValidMBR);
  const std::string log = EnumLogText(d);
  // If visited sectors were not remembered, EnumDrives would not return at all. Both chains must
  // be reported, so giving up the first must not stop the walk through the table.
  EXPECT_NE(log.find("Extended partition chain loops back to sector 100."), std::string::npos) << log;
  EXPECT_NE(log.find("Extended partition chain loops back to sector 1000."), std::string::npos);
  // Slot 0 of the first boot record has number 5. The volume is unformatted, so it shows up in the
  // log and not as a volume.
  EXPECT_NE(log.find("Record 5 recognized. Start: 110; size: 50"), std::string::npos);
}

TEST(Enumeration, LongSoundChainIsReadWhole) {
  KW_REQUIRE_TOOLS("sfdisk");
  // 56 logical partitions (the most sfdisk makes), each with a FAT12 volume written by mkfs.fat in place.
  // sfdisk puts each logical partition 4096 sectors after the previous one (its boot record between).
  std::vector<std::string> recipe = {"truncate -s 128M @IMG"};
  // One extended partition from 2048 to the end of the disk; the 56 lines that follow leave out
  // the start, so sfdisk places them itself.
  std::string table = "label: dos\\n2048,,5\\n";
  for (int i = 0; i < 56; ++i) table += ",960,1\\n";
  recipe.push_back("printf '" + table + "' | sfdisk -q @IMG");
  // The tag can be the same for all 56 volumes because PutVolume deletes its work file before and
  // after use. The last one starts at 4096 + 55 * 4096 = 229376, well inside the 262144 sectors of
  // the image.
  for (int i = 0; i < 56; ++i)
    recipe.push_back(PutVolume("mkfs.fat -F 12 -n L" + std::to_string(i), 4096 + i * 4096, 960, "l"));
  const fs::path img = CachedImage("sixty-logicals", recipe);
  ASSERT_FALSE(img.empty());
  TFakeMachine m(ScratchDir());
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  const auto vols = VolumesOf(DriveByNode(d, "sda"));
  // A walk that guarded against loops by capping the number of links would lose volumes here;
  // together with the looping chain above, this requires a long chain to be told from an endless
  // one.
  ASSERT_EQ(vols.size(), 56u);
  for (int i = 0; i < 56; ++i) {
    EXPECT_EQ(vols[size_t(i)].Start, 4096 + i * 4096);
    EXPECT_EQ(vols[size_t(i)].Name, "L" + std::to_string(i));
  }
  EXPECT_EQ(Mmls(img).size(), 56u);
}

TEST(Enumeration, XorrisoApplePartitionMapWithHfsPlus) {
  KW_REQUIRE_TOOLS("xorriso");
  const fs::path img = CachedImage(
      "xorriso-hfsplus",
      {"rm -rf @DIR/hfsroot && mkdir -p @DIR/hfsroot/sub && echo hello > @DIR/hfsroot/sub/a.txt",
       "xorriso -as mkisofs -hfsplus -V MacVolume -o @IMG @DIR/hfsroot"});
  ASSERT_FALSE(img.empty());
  TFakeMachine m(ScratchDir());
  // No sector size is given, so the drive reports 512 even though it bears an optical drive's
  // name.
  m.Add({"sr0", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sr0");
  ASSERT_TRUE(a);
  const std::string log = EnumLogText(d);
  EXPECT_NE(log.find("PM recognized"), std::string::npos) << log;
  bool hfs = false;
  // xorriso writes an ISO 9660 file system into the same image, so the test looks for the HFS+
  // volume among whatever is listed instead of expecting it to be alone.
  for (const auto& v : VolumesOf(a))
    if (v.Sys == "HFS+") {
      hfs = true;
      EXPECT_EQ(v.Name, "MacVolume");
      // The same volume as blkid sees it at that place.
      const auto [type, label] = Blkid(img, uint64_t(v.Start) * uint64_t(a->SectorSize));
      EXPECT_EQ(type, "hfsplus");
      EXPECT_EQ(label, "MacVolume");
    }
  // Needed because the checks in the loop run only if an HFS+ volume turns up.
  EXPECT_TRUE(hfs) << log;
}

TEST(Enumeration, HfsPlusLabelThroughAnIndexedCatalog) {
  KW_REQUIRE_TOOLS("xorriso", "fsstat");
  // Enough files for a catalog with index nodes above its leaves.
  const fs::path img = CachedImage(
      "xorriso-hfsplus-many",
      {"rm -rf @DIR/many && mkdir -p @DIR/many && cd @DIR/many && for i in $(seq 1 3000); do : > f$i; done",
       "xorriso -as mkisofs -hfsplus -V ManyFiles -o @IMG @DIR/many", "rm -rf @DIR/many"});
  ASSERT_FALSE(img.empty());
  TFakeMachine m(ScratchDir());
  m.Add({"sr0", img}, 0);
  TDrives d;
  // HFS+ keeps the volume name as the name of the root folder in the catalog. With 3000 files that
  // record can no longer be found by looking at a single leaf, so the label search has to come
  // down through the index nodes.
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sr0");
  ASSERT_TRUE(a);
  std::vector<TVol> hfs;
  for (const auto& v : VolumesOf(a))
    if (v.Sys == "HFS+") hfs.push_back(v);
  ASSERT_EQ(hfs.size(), 1u) << EnumLogText(d);
  EXPECT_EQ(hfs[0].Name, "ManyFiles");
  // fsstat confirms the catalog is deeper than one leaf.
  const uint64_t offset512 = uint64_t(hfs[0].Start) * uint64_t(a->SectorSize) / 512;
  const std::string out = ShellOut("fsstat -o " + std::to_string(offset512) + " " + Quote(img.string()) + " 2>/dev/null");
  EXPECT_NE(out.find("Volume Name: ManyFiles"), std::string::npos) << out;
}

TEST(Enumeration, ImageVolumesKeepNoLogicalName) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  const fs::path mbr = MbrDiskImage();
  ASSERT_FALSE(mbr.empty());
  TFakeMachine m(ScratchDir());
  // Drives are not looked for, so the image added by hand below is the only source of volumes.
  m.Options.DiscoverDrives = false;
  TDrives d;
  // The image has to be in the list before EnumDrives runs, since its partitions are read during
  // the enumeration.
  d.AddDiskImage(TRawDiskImageReader::DeviceNameFor(mbr.string()), false);
  EnumDrives(d, m.Options);
  int images = 0, vols = 0;
  for (int i = 0; i < d.GetCount(); ++i) {
    if (d.GetItemType(i) == INDEX_DISK_IMAGE) ++images;
    if (d.GetItemType(i) != INDEX_SIMPLE) continue;
    ++vols;
    auto* v = dynamic_cast<TSL_SimpleVolume*>(d.GetItem(i));
    // An image has no kernel partition behind it, so there is neither a mount point nor a device
    // node to name the volume by. The comparisons below make sure that this empty name matches no
    // path.
    EXPECT_TRUE(v->LogicalName.empty());
    // No host path is taken for this volume, whatever its first letter.
    EXPECT_NE(d.ComparePathWithDrive("/Image/x", i), DRCMP_SAME);
    EXPECT_NE(d.ComparePathWithDrive("Image", i), DRCMP_SAME);
  }
  EXPECT_EQ(images, 1);
  EXPECT_EQ(vols, 4);
}

TEST(Enumeration, UnreadableDriveDoesNotStopTheOthers) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  TFakeMachine m(ScratchDir());
  m.Add({"sda", MbrDiskImage()}, 0);
  // A drive whose node is missing, and one with a sector size no drive has.
  m.AddEntry("sdb");
  // sysfs gives a size but the dev folder has no sdb, so the drive is known and cannot be opened.
  // Its size can then come only from this file: 100 units of 512 bytes.
  TFakeMachine::Put(m.Root / "sys/block/sdb/size", "100");
  const fs::path odd = m.Root / "odd.img";
  // 64 sectors of 520 bytes are 33280 bytes, a whole number of 512-byte units too, so it is the
  // sector size and not a broken length that rules the drive out.
  WriteFile(odd, std::vector<uint8_t>(520 * 64, 0));
  m.Add({"sdc", odd, 520}, 32);
  TDrives d;
  EnumDrives(d, m.Options);
  EXPECT_TRUE(DriveByNode(d, "sda"));
  EXPECT_FALSE(DriveByNode(d, "sdb"));
  EXPECT_FALSE(DriveByNode(d, "sdc"));
  // sda must come out complete, whatever happened to the two drives after it.
  EXPECT_EQ(VolumesOf(DriveByNode(d, "sda")).size(), 4u);
  const std::string log = EnumLogText(d);
  EXPECT_NE(log.find("Cannot open"), std::string::npos);
  // Neither is silently left out: both are named with the reason.
  ASSERT_EQ(d.UnreadableDrives.size(), 2u);
  EXPECT_EQ(d.UnreadableDrives[0].DevNode, (m.Root / "dev" / "sdb").string());
  EXPECT_EQ(d.UnreadableDrives[0].SizeInBytes, 100 * 512);
  // This is the system's text for a missing file, so the reason is the error of the failed open
  // and not a general phrase.
  EXPECT_EQ(d.UnreadableDrives[0].Reason, "No such file or directory");
  EXPECT_EQ(d.UnreadableDrives[1].DevNode, (m.Root / "dev" / "sdc").string());
  EXPECT_EQ(d.UnreadableDrives[1].Reason, "unusable sector size 520");
  // A second enumeration starts its list afresh.
  EnumDrives(d, m.Options);
  // If the list were not cleared first, it would hold four entries now.
  EXPECT_EQ(d.UnreadableDrives.size(), 2u);
}

// Whole disks of every bus, with and without a partition table, mounted or not, each as sysfs shows it:
// virtio keeps a PCI vendor number and no model, NVMe a model only, MMC the card's name and type.
TEST(Enumeration, EveryKindOfWholeDiskIsListed) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  // The file system starts at sector 0 with no partition table, so the whole disk counts as one
  // volume. Three rows share this image; it is only linked to, not changed.
  const fs::path Bare = CachedImage("bare-fat16", {"truncate -s 16M @IMG", "mkfs.fat -F 16 -n WHOLEDISK @IMG >/dev/null"});
  TFakeMachine m(ScratchDir());
  // One disk and what is expected of it. Sys holds only the differences from the files Add writes,
  // so a row with an empty map is the plain SATA disk.
  struct Row {
    std::string Name;
    fs::path Image;
    std::map<std::string, std::string> Sys;  // sysfs files over those of a SATA disk ("" removes one)
    std::string FriendlyName;
    int Bus;
    size_t Volumes;
  };
  const std::vector<Row> Rows = {
      {"vda", Bare, {{"device/vendor", "0x1af4"}, {"device/model", ""}, {"serial", "92663596"}}, "Virtio disk vda", 14, 1},
      {"nvme0n1", MbrDiskImage(), {{"device/vendor", ""}, {"device/model", "Fast NVMe 1TB"}}, "Fast NVMe 1TB", 17, 4},
      {"mmcblk0", Bare, {{"device/vendor", ""}, {"device/model", ""}, {"device/name", "SD32G"}, {"device/type", "SD"}},
       "SD card SD32G", 13, 1},
      {"sda", GptDiskImage(), {}, "ATA Fake Disk", 1, 2},
      {"loop0", Bare, {{"loop/backing_file", "/srv/images/card.img"}}, "Loop device loop0 (/srv/images/card.img)", 15, 1},
  };
  uint32_t Minor = 0;
  for (const Row& R : Rows) {
    m.Add({R.Name, R.Image}, Minor);
    // Steps of 16 keep the device numbers apart: vda gets 8:0, nvme0n1 8:16, and so on up to 8:64
    // for loop0.
    Minor += 16;
    // This must follow Add, which writes all the standard files and would overwrite these. An
    // empty text deletes the file, because a missing file and an empty one are different cases for
    // the reader.
    for (const auto& [File, Text] : R.Sys) {
      if (Text.empty()) fs::remove(m.Root / "sys" / "block" / R.Name / File);
      else TFakeMachine::Put(m.Root / "sys" / "block" / R.Name / File, Text);
    }
  }
  m.AddEntry("loop1");  // no backing file: an unused loop device is no disk
  // 8:0 is the number vda was given above, so that disk counts as mounted and must be listed all
  // the same.
  TFakeMachine::Put(m.Root / "mountinfo", "22 1 8:0 / / rw,relatime - vfat /dev/vda rw");
  TDrives d;
  EnumDrives(d, m.Options);
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TST_PhysicalDrive* Drive = DriveByNode(d, R.Name);
    ASSERT_TRUE(Drive) << EnumLogText(d);
    EXPECT_EQ(Drive->Name, R.FriendlyName);
    EXPECT_EQ(Drive->ntAdapter_BusType, R.Bus);
    EXPECT_EQ(Drive->SectCnt, Int64(fs::file_size(R.Image) / 512));
    EXPECT_EQ(VolumesOf(Drive).size(), R.Volumes);
  }
  // Hardware queries are switched off in the fake machine, so the serial number can come only from
  // the sysfs file.
  EXPECT_EQ(DriveByNode(d, "vda")->SerialNumber, "92663596");
  EXPECT_FALSE(DriveByNode(d, "loop1"));
  // None of the rows may end up here: a disk lacking a vendor or model is still a usable disk.
  EXPECT_TRUE(d.UnreadableDrives.empty());
}

TEST(Enumeration, MountInfoNamesAreDecoded) {
  // The third field is the device number and the fifth the mount point. The optional field before
  // the dash, master:1, is present in one line and absent in the other. Blanks are written as a
  // backslash and the octal code 040, which must come back as a blank.
  const std::string mi =
      "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw\n"
      "40 35 8:1 / /media/My\\040Disk rw - vfat /dev/sda1 rw\n";
  EXPECT_EQ(MountPointOf(mi, 8, 1), "/media/My Disk");
  EXPECT_EQ(MountPointOf(mi, 98, 0), "/mnt1");
  // An unknown device gives an empty string, and 8:2 must not be taken for the 8:1 that is there.
  EXPECT_EQ(MountPointOf(mi, 8, 2), "");
}

TEST(Enumeration, PartitionsOfTheKernelGiveLogicalNames) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  TFakeMachine m(ScratchDir());
  m.Add({"sda", MbrDiskImage()}, 0);
  // The kernel's partitions start at 2048 and 18432, just where the first two volumes of the image
  // do. The two logical volumes get no such entry.
  TFakeMachine::Put(m.Root / "sys/block/sda/sda1/start", "2048");
  TFakeMachine::Put(m.Root / "sys/block/sda/sda1/partition", "1");
  TFakeMachine::Put(m.Root / "sys/block/sda/sda1/dev", "8:1");
  TFakeMachine::Put(m.Root / "sys/block/sda/sda2/start", "18432");
  TFakeMachine::Put(m.Root / "sys/block/sda/sda2/partition", "2");
  TFakeMachine::Put(m.Root / "sys/block/sda/sda2/dev", "8:2");
  // Only 8:1 is mounted. This yields three cases: a mounted partition is named by its mount point,
  // an unmounted one by its device node, and a volume the kernel does not know has no name.
  TFakeMachine::Put(m.Root / "mountinfo", "40 35 8:1 / /media/prim rw - vfat /dev/sda1 rw");
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  std::vector<std::string> names, nodes;
  for (int i = 0; i < a->GetChildrensCount(); ++i)
    if (auto* v = dynamic_cast<TSL_SimpleVolume*>(a->GetChildren(i))) {
      names.push_back(v->LogicalName);
      nodes.push_back(v->GUIDName);
    }
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "/media/prim");
  EXPECT_EQ(names[1], (m.Root / "dev" / "sda2").string());
  EXPECT_EQ(names[2], "");
  // The node is recorded for both kernel partitions, mounted or not.
  const std::vector<std::string> wantNodes = {(m.Root / "dev" / "sda1").string(), (m.Root / "dev" / "sda2").string(), "",
                                              ""};
  EXPECT_EQ(nodes, wantNodes);
  // Still named by label, place and disk: the node is no GUID path.
  for (int i = 0; i < d.GetCount(); ++i)
    if (d.GetItemType(i) == INDEX_SIMPLE) EXPECT_EQ(d.GetItemIdByIndex(i)[1], ITEMID_VOLUME_INFO) << i;
}

// ---- public samples ----------------------------------------------------------------------------------

TEST(EnumerationSamples, DfttExtendedChainOfSixFat16) {
  const fs::path img = Sample("dftt/1-extend-part.zip", "1-extend-part/ext-part-test-2.dd");
  KW_REQUIRE_BUILT(img);
  TFakeMachine m(ScratchDir());
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  const auto vols = VolumesOf(DriveByNode(d, "sda"));
  const auto parts = Mmls(img);
  ASSERT_EQ(parts.size(), 6u);
  ASSERT_EQ(vols.size(), 6u);
  // Comparing by position also checks the order: volumes must be listed in the order in which mmls
  // shows the partitions.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(vols[i].Start, parts[i].first);
    EXPECT_EQ(vols[i].Size, parts[i].second);
    EXPECT_EQ(vols[i].Sys, "FAT16");
    EXPECT_EQ(vols[i].Name, Blkid(img, uint64_t(vols[i].Start) * 512).second);
  }
}

TEST(EnumerationSamples, BlkidVolumesWithoutTables) {
  // A null Label means that the expected text is not written down here but read from the image by
  // blkid.
  struct Row {
    const char* File;
    const char* Sys;
    const char* Label;
  };
  const Row rows[] = {{"blkid/fat.img.xz", "FAT12", "TEST-FAT"},
                      {"blkid/hfs.img.xz", "HFS", "BBB"},
                      {"blkid/hfsplus.img.xz", "HFS+", "123456789ABCDE"},
                      {"blkid/ntfs.img.xz", "NTFS", "Новый том"},
                      {"blkid/fat32_mkdosfs_label1.img.xz", "FAT32", nullptr}};
  TFakeMachine m(ScratchDir());
  std::vector<std::pair<std::string, const Row*>> names;
  int n = 0;
  for (const Row& r : rows) {
    const fs::path img = Sample(r.File);
    KW_REQUIRE_BUILT(img);
    // The images become sda to sde, with minors 0, 16, 32, 48 and 64.
    const std::string name = "sd" + std::string(1, char('a' + n));
    m.Add({name, img}, uint32_t(16 * n++));
    // The pointer stays good because rows outlives names.
    names.push_back({name, &r});
  }
  TDrives d;
  EnumDrives(d, m.Options);
  for (const auto& [name, r] : names) {
    auto* a = DriveByNode(d, name);
    ASSERT_TRUE(a) << name;
    const auto vols = VolumesOf(a);
    ASSERT_EQ(vols.size(), 1u) << r->File;
    // Without a partition table the volume begins with the disk itself.
    EXPECT_EQ(vols[0].Start, 0);
    EXPECT_EQ(vols[0].Sys, r->Sys) << r->File;
    const std::string label = r->Label ? r->Label : Blkid(Sample(r->File), 0).second;
    // NTFS stores its label in UTF-16, so the Cyrillic one also checks the conversion to the UTF-8
    // of this source text.
    EXPECT_EQ(vols[0].Name, label) << r->File;
  }
}

TEST(EnumerationSamples, UtilLinuxGptEntries) {
  const fs::path img = Sample("blkid/gpt.img.xz");
  KW_REQUIRE_BUILT(img);
  TFakeMachine m(ScratchDir());
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasGPT);
  // The match is expected at position 1 because the text form begins with one character before the
  // digits.
  EXPECT_EQ(GUIDToText(a->GPTID).find("DD27F98D"), 1u) << GUIDToText(a->GPTID);
  // The entries are checked through the log, so they count whether or not a file system is found
  // in them. Record 1 ends at 34 + 2014 = 2048, where record 2 begins.
  const std::string log = EnumLogText(d);
  // The five entries of the expected listing.
  for (const char* l : {"Record 1 recognized. Start: 34; size: 2014", "Record 2 recognized. Start: 2048; size: 2048",
                        "Record 5 recognized. Start: 8192; size: 2048"})
    EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST(EnumerationSamples, DfvfsAndJournaledHfsPlus) {
  const fs::path a = Sample("hfs/dfvfs-hfsplus.raw.xz");
  const fs::path b = Sample("hfs/nps-2009-hfsjtest1.gen1.zip", "image.gen1.dmg");
  KW_REQUIRE_BUILT(a);
  TFakeMachine m(ScratchDir());
  m.Add({"sda", a}, 0);
  // The second sample is optional: if it is not available or came out empty, sdb is left out and
  // the loop below passes over it.
  if (!b.empty() && fs::file_size(b) > 0) m.Add({"sdb", b}, 16);
  TDrives d;
  EnumDrives(d, m.Options);
  for (const char* n : {"sda", "sdb"}) {
    auto* drive = DriveByNode(d, n);
    if (!drive) continue;
    bool found = false;
    for (const auto& v : VolumesOf(drive))
      if (v.Sys == "HFS+") {
        found = true;
        const fs::path img = std::string(n) == "sda" ? a : b;
        // The start goes to fsstat unconverted because both drives were added with 512-byte
        // sectors.
        const std::string fsstat = ShellOut("fsstat -o " + std::to_string(v.Start) + " " + Quote(img.string()) + " 2>/dev/null");
        // fsstat is not among the required tools; with no output the name is left unchecked.
        if (!fsstat.empty()) EXPECT_NE(fsstat.find("Volume Name: " + v.Name), std::string::npos) << fsstat;
      }
    EXPECT_TRUE(found) << n;
  }
}

// ---- lost volumes ------------------------------------------------------------------------------------

namespace {

// Layout in the old geometry of 255 heads and 63 sectors, 16065 sectors a cylinder. The first
// volume starts at 63, the second at 16065, and 16065 + 48195 is four cylinders, 64260. The third
// starts at 64317 so that its backup boot sector, six later, falls on 64260 + 63 = 64323. Moving
// any of these starts changes what the search can find.
fs::path CylinderDisk() {
  return CachedImage("cylinder-disk",
                     {"truncate -s 100M @IMG",
                      "printf 'label: dos\\n63,16002,6\\n16065,48195,7\\n64317,,c\\n' | sfdisk -q @IMG",
                      PutVolume("mkfs.fat -F 16 -s 1 -n CYLFAT16", 63, 16002, "c1"),
                      PutVolume("mkntfs -q -F -Q -L CylNtfs", 16065, 48195, "c2"),
                      PutVolume("mkfs.fat -F 32 -s 1 -n CYLFAT32", 64317, 140483, "c3")});
}

// Lost volumes have an item type of their own in the index, so those found by the normal
// enumeration are not mixed in.
std::vector<TVol> LostVolumes(TDrives& D) {
  std::vector<TVol> r;
  for (int i = 0; i < D.GetCount(); ++i)
    if (D.GetItemType(i) == INDEX_LOST_VOLUME) {
      auto* v = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i));
      r.push_back({v->VolumeStart, v->VolumeSize, v->Sys, v->Name});
    }
  return r;
}

}  // namespace

TEST(LostVolumes, QuickSearchFindsCylinderAlignedVolumesAfterTheMbrIsWiped) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  const fs::path src = CylinderDisk();
  ASSERT_FALSE(src.empty());
  const fs::path dir = ScratchDir();
  const fs::path img = dir / "wiped.img";
  fs::copy_file(src, img);
  // The partition table goes, and the volumes stay where they are.
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(img.string()) + " bs=512 count=1 conv=notrunc status=none"), 0);
  // The FAT32 volume also loses its boot sector: its backup, six sectors later on a probe point, is taken.
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(img.string()) + " bs=512 seek=64317 count=1 conv=notrunc status=none"), 0);
  TFakeMachine m(dir / "m");
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ValidMBR);
  int64_t lastPos = -1, total = 0;
  // The last argument is the last sector to search, not a count, hence SectCnt - 1.
  ASSERT_TRUE(ScanForLostVolumes(d, a->InternalIndex, 0, Cardinal(a->SectCnt - 1),
                                 [&](Integer code, Int64 t, Int64 pos, const std::u16string&, bool&) {
                                   EXPECT_EQ(code, 50);
                                   // Reported positions may stay the same but must not go back, or
                                   // a progress display would jump.
                                   EXPECT_GE(pos, lastPos);
                                   lastPos = pos;
                                   total = t;
                                 }));
  // Also shows that the callback was called, since its own checks would otherwise pass unnoticed.
  EXPECT_GT(total, 0);
  const auto lost = LostVolumes(d);
  const std::vector<TVol> want = {{63, 16002, "FAT16", "CYLFAT16"},
                                  {16065, 48195 - 1, "NTFS", "CylNtfs"},
                                  {64317, 140483, "FAT32", "CYLFAT32"}};
  ASSERT_EQ(lost.size(), 3u) << ::testing::PrintToString(lost);
  // Size is left out of this loop because want holds the partition's 140483 for the last volume
  // and the boot sector gives another number. The start of that volume must be 64317 even though
  // it is recognised from the backup at 64323.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lost[i].Start, want[i].Start);
    EXPECT_EQ(lost[i].Sys, want[i].Sys);
    EXPECT_EQ(lost[i].Name, want[i].Name);
  }
  // The NTFS boot sector counts one sector less than the partition (the backup sits after it).
  EXPECT_EQ(lost[1].Size, Int64(48195 - 1));
  // mkfs.fat gives the volume whole clusters only: its boot sector counts 140480 sectors.
  EXPECT_EQ(lost[2].Size, 140480);
}

TEST(LostVolumes, MebibyteAlignedVolumesAreNotOnProbePoints) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  const fs::path src = MbrDiskImage();
  const fs::path dir = ScratchDir();
  const fs::path img = dir / "wiped.img";
  fs::copy_file(src, img);
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(img.string()) + " bs=512 count=1 conv=notrunc status=none"), 0);
  TFakeMachine m(dir / "m");
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  // The volumes start at 2048, 18432, 40960 and 124928. None of these is a whole number of
  // 16065-sector cylinders or 63 past one, so the quick search finishes normally and finds
  // nothing.
  ASSERT_TRUE(ScanForLostVolumes(d, a->InternalIndex, 0, Cardinal(a->SectCnt - 1), {}));
  EXPECT_TRUE(LostVolumes(d).empty()) << ::testing::PrintToString(LostVolumes(d));
  // Asked for directly, the volume at 2048 is recognised.
  EXPECT_TRUE(AddLostVolume(d, a->InternalIndex, 2048, {}, nullptr));
  ASSERT_EQ(LostVolumes(d).size(), 1u);
  EXPECT_EQ(LostVolumes(d)[0], (TVol{2048, 16384, "FAT16", "PRIMFAT16"}));
  // Asked again: a duplicate, answered true, not added.
  EXPECT_TRUE(AddLostVolume(d, a->InternalIndex, 2048, {}, nullptr));
  EXPECT_EQ(LostVolumes(d).size(), 1u);
  // A drive that appears before this one moves it in the index; the lost volume follows its disk.
  WriteFile(dir / "small.img", std::vector<uint8_t>(1 << 20, 0));
  // hda comes before sda, so the new drive takes index 0 and pushes sda to 1. Its image is all
  // zeros and adds no volume.
  m.Add({"hda", dir / "small.img"}, 48);
  EnumDrives(d, m.Options);
  // The drive is looked up again, so the pointer from before the second enumeration is not relied
  // on.
  a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->InternalIndex, 1);
  ASSERT_EQ(LostVolumes(d).size(), 1u);
  for (int i = 0; i < d.GetCount(); ++i)
    if (d.GetItemType(i) == INDEX_LOST_VOLUME) {
      auto* v = dynamic_cast<TSL_SimpleVolume*>(d.GetItem(i));
      EXPECT_EQ(v->DiskIndex, a->InternalIndex);
      std::vector<uint8_t> s(512);
      ASSERT_TRUE(d.ReadSectors(i, 0, 1, s.data(), nullptr));
      // FAT16 stands at byte 0x36 of the boot sector. With a stale disk index the read would go to
      // hda and return zeros.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data()) + 0x36, 5), "FAT16");
    }
}

TEST(LostVolumes, HfsHeaderIsReadAtByte1024ForAnySectorSize) {
  const fs::path hfsplus = Sample("blkid/hfsplus.img.xz");
  const fs::path hfs = Sample("blkid/hfs.img.xz");
  KW_REQUIRE_BUILT(hfsplus);
  KW_REQUIRE_BUILT(hfs);
  // The same volumes seen by a 2048-byte-sector and a 4096-byte-sector device.
  for (uint32_t ss : {512u, 2048u, 4096u}) {
    // Byte 1024 is the start of sector 2 on a 512-byte drive but lies in the middle of sector 0 on
    // the other two, so the header cannot be looked up by a fixed sector number.
    const fs::path dir = ScratchDir() / std::to_string(ss);
    TFakeMachine m(dir);
    const fs::path a = dir / "a.img", b = dir / "b.img";
    fs::copy_file(hfsplus, a);
    fs::copy_file(hfs, b);
    // Rounds the file up to whole sectors, as a device has no partial one: 5000 bytes would become
    // 8192 for 4096-byte sectors. Copies are used because this changes the file.
    fs::resize_file(a, (fs::file_size(a) + ss - 1) / ss * ss);
    fs::resize_file(b, (fs::file_size(b) + ss - 1) / ss * ss);
    m.Add({"sda", a, ss}, 0);
    m.Add({"sdb", b, ss}, 16);
    TDrives d;
    EnumDrives(d, m.Options);
    auto* da = DriveByNode(d, "sda");
    auto* db = DriveByNode(d, "sdb");
    ASSERT_TRUE(da && db);
    std::string label;
    EXPECT_EQ(TryExtractVolumeLabel(d, da->InternalIndex, 0, label), "HFS+") << ss;
    EXPECT_EQ(label, "123456789ABCDE");
    // This HFS volume has 512-byte allocation blocks, which no larger sector can hold.
    EXPECT_EQ(TryExtractVolumeLabel(d, db->InternalIndex, 0, label), ss == 512 ? "HFS" : "Unknown") << ss;
    // label still holds the HFS+ name from the call before, so a failed recognition has to empty
    // it.
    EXPECT_EQ(label, ss == 512 ? "BBB" : "");
  }
}

TEST(LostVolumes, HfsPlusFoundFromItsHeaderSectorOnLargeSectors) {
  const fs::path hfsplus = Sample("blkid/hfsplus.img.xz");
  KW_REQUIRE_BUILT(hfsplus);
  for (uint32_t ss : {512u, 2048u, 4096u}) {
    // The volume 1 MiB into a disk without a table, so enumeration makes no volume of it.
    const fs::path dir = ScratchDir() / std::to_string(ss);
    TFakeMachine m(dir);
    std::vector<uint8_t> disk(1 << 20, 0);
    const auto vol = ReadFile(hfsplus);
    disk.insert(disk.end(), vol.begin(), vol.end());
    // Rounds up to whole sectors and adds 64 KiB behind the volume, which is a multiple of all
    // three sector sizes.
    disk.resize((disk.size() + ss - 1) / ss * ss + 64 * 1024);
    WriteFile(dir / "d.img", disk);
    m.Add({"sda", dir / "d.img", ss}, 0);
    TDrives d;
    EnumDrives(d, m.Options);
    auto* a = DriveByNode(d, "sda");
    ASSERT_TRUE(a);
    EXPECT_TRUE(VolumesOf(a).empty());
    // For 512, 2048 and 4096 bytes this is sector 2048, 512 and 256. The header sector below is
    // then 2050, 512 and 256, as 1024 / ss is 0 for the two larger sizes.
    const Cardinal start = (1u << 20) / ss;
    // The header lies in sector start + 1024 / ss (the volume's first sector when ss > 1024).
    const Cardinal headerSector = start + 1024 / ss;
    TLostVolumeInfo seen;
    // The question is asked about the header sector, so on 512-byte sectors the start has to be
    // worked out by going two sectors back.
    EXPECT_TRUE(AddLostVolume(d, a->InternalIndex, headerSector,
                              [&](const TLostVolumeInfo& i, bool&, bool&) { seen = i; }, nullptr));
    const auto lost = LostVolumes(d);
    ASSERT_EQ(lost.size(), 1u) << ss;
    EXPECT_EQ(lost[0].Start, Int64(start)) << ss;
    EXPECT_EQ(lost[0].Sys, "HFS+");
    EXPECT_EQ(lost[0].Name, "123456789ABCDE");
    EXPECT_EQ(seen.VolumeType, LOSTVOLUMETYPE_HFSPlus);
    // The callback is told the start of the volume and not the sector it was asked about.
    EXPECT_EQ(seen.Sector, start);
  }
}

// ---- real loop devices ---------------------------------------------------------------------------------

namespace {

// A GPT disk of Sectors 4096-byte sectors with one basic-data partition from First to Last (inclusive).
std::vector<uint8_t> MakeGpt4Kn(uint64_t Sectors, uint64_t First, uint64_t Last) {
  constexpr uint32_t SS = 4096;
  std::vector<uint8_t> d(Sectors * SS, 0);
  // Both helpers copy the number as it lies in memory, which is the byte order GPT and MBR use on
  // a little-endian machine.
  auto put32 = [&](size_t o, uint32_t v) { std::memcpy(d.data() + o, &v, 4); };
  auto put64 = [&](size_t o, uint64_t v) { std::memcpy(d.data() + o, &v, 8); };
  // Protective MBR.
  d[446 + 4] = 0xEE;
  // The protective entry covers the disk from sector 1 to its end, which is Sectors - 1 sectors.
  put32(446 + 8, 1);
  put32(446 + 12, uint32_t(Sectors - 1));
  d[510] = 0x55;
  d[511] = 0xAA;
  const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  // Writes one entry and leaves the other 127 zero, but returns the checksum of all 128 * 128 =
  // 16384 bytes, four sectors here, because that is what the header must carry.
  auto table = [&](uint64_t EntryLBA) {
    uint8_t* e = d.data() + EntryLBA * SS;
    std::memcpy(e, basicData, 16);
    e[16] = 0x11;  // unique id
    std::memcpy(e + 32, &First, 8);
    std::memcpy(e + 40, &Last, 8);
    return uint32_t(crc32(0, e, 128 * 128));
  };
  auto header = [&](uint64_t My, uint64_t Alt, uint64_t EntryLBA, uint32_t EntriesCrc) {
    const size_t o = My * SS;
    std::memcpy(d.data() + o, "EFI PART", 8);
    put32(o + 8, 0x10000);
    put32(o + 12, 92);
    put64(o + 24, My);
    put64(o + 32, Alt);
    // The first usable sector is 6: the array takes sectors 2 to 5. At the far end the last one is
    // Sectors - 6, just before the backup array.
    put64(o + 40, 6);
    put64(o + 48, Sectors - 6);
    d[o + 56] = 0x42;  // disk id
    put64(o + 72, EntryLBA);
    put32(o + 80, 128);
    put32(o + 84, 128);
    put32(o + 88, EntriesCrc);
    // This must stay the last write. The checksum covers all 92 bytes with its own field still
    // zero, so a field set afterwards would make the header invalid.
    put32(o + 16, uint32_t(crc32(0, d.data() + o, 92)));
  };
  // Each header names the other as its alternate. For 16384 sectors the backup array lies in 16379
  // to 16382 and the backup header in 16383. The call to table runs first, as its result is an
  // argument of header.
  header(1, Sectors - 1, 2, table(2));
  header(Sectors - 1, 1, Sectors - 5, table(Sectors - 5));
  return d;
}

// Attaches an image to a free loop device, read-only, for as long as the object lives. On success
// Node holds the device path; otherwise Node stays empty and Why holds the output of losetup.
struct TLoop {
  std::string Node, Why;
  explicit TLoop(const fs::path& Img, const std::string& Extra = "") {
    const TShellResult r = ShellRun("losetup -f --show -r " + Extra + " " + Quote(Img.string()));
    (r.Status == 0 ? Node : Why) = r.Output;
    while (!Node.empty() && (Node.back() == '\n' || Node.back() == ' ')) Node.pop_back();
  }
  // An empty Node means nothing was attached, so there is nothing to detach.
  ~TLoop() {
    if (!Node.empty()) Shell("losetup -d " + Quote(Node) + " >/dev/null 2>&1");
  }
};

}  // namespace

TEST(EnumerationLoop, RealLoopDevicesAreDrives) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("losetup", "sfdisk", "sgdisk", "mkfs.fat", "mkntfs");
  const fs::path mbr = MbrDiskImage();
  // A 4Kn GPT disk: no tool here writes a GPT in 4096-byte sectors into a file, so the table is built by
  // hand (with its checksums) and mkfs.fat puts a volume into the one partition.
  const fs::path k4 = EnumFixtureDir() / "gpt-4kn-v2.img";
  // The image is built once and kept; only its existence is tested, so a change to the way it is
  // built needs a new file name to take effect.
  if (!fs::exists(k4)) {
    const fs::path tmp = EnumFixtureDir() / "gpt-4kn.building";
    // 256 to 8447 inclusive is 8192 sectors of 4096 bytes, exactly the 33554432 bytes of the
    // volume made below and copied to sector 256.
    WriteFile(tmp, MakeGpt4Kn(16384, 256, 8447));
    ASSERT_EQ(Shell("rm -f " + Quote(tmp.string() + ".vol") + " && truncate -s 33554432 " + Quote(tmp.string() + ".vol") +
                    " && mkfs.fat -F 16 -S 4096 -s 1 -n FOURK " + Quote(tmp.string() + ".vol") + " >/dev/null && dd if=" +
                    Quote(tmp.string() + ".vol") + " of=" + Quote(tmp.string()) +
                    " bs=4096 seek=256 conv=notrunc status=none && rm -f " + Quote(tmp.string() + ".vol")),
              0);
    // The finished name appears only after all steps have succeeded, so a build broken off halfway
    // is not taken for a good image later.
    fs::rename(tmp, k4);
  }
  ASSERT_FALSE(k4.empty());
  TLoop l1(mbr);
  ASSERT_FALSE(l1.Node.empty()) << l1.Why;
  // This attachment may fail without failing the test; the checks on the 4096-byte drive are then
  // passed over.
  TLoop l2(k4, "-b 4096");
  // No fake roots are set, so other drives of the machine may be listed too and the two devices
  // are looked up by node name. d is declared after the loop objects and is therefore destroyed
  // before they detach.
  TEnumOptions o;
  TDrives d;
  EnumDrives(d, o);
  auto* a = DriveByNode(d, fs::path(l1.Node).filename().string());
  ASSERT_TRUE(a) << EnumLogText(d);
  EXPECT_NE(a->Name.find(mbr.filename().string()), std::string::npos) << a->Name;
  const std::vector<TVol> want = {{2048, 16384, "FAT16", "PRIMFAT16"},
                                  {18432, 20480, "NTFS", "NtfsVol"},
                                  {40960, 81920, "FAT32", "LOGFAT32"},
                                  {124928, 4096, "FAT12", "LOGFAT12"}};
  EXPECT_EQ(VolumesOf(a), want);
  if (!l2.Node.empty()) {
    auto* b = DriveByNode(d, fs::path(l2.Node).filename().string());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->SectorSize, 4096);
    EXPECT_TRUE(b->HasGPT);
    const auto vols = VolumesOf(b);
    ASSERT_EQ(vols.size(), 1u) << EnumLogText(d);
    // The start is counted in the drive's own 4096-byte sectors; in 512-byte units it would be
    // 2048.
    EXPECT_EQ(vols[0].Start, 256);
    EXPECT_EQ(vols[0].Sys, "FAT16");
    EXPECT_EQ(vols[0].Name, "FOURK");
  }
}

TEST(EnumerationSamples, HfsWrapperAroundHfsPlus) {
  // No tool here writes the HFS wrapper: a master directory block whose embedded extent holds the
  // util-linux HFS+ volume is put in front of it (allocation blocks of 4096 bytes starting at sector 16).
  const fs::path hfsplus = Sample("blkid/hfsplus.img.xz");
  KW_REQUIRE_BUILT(hfsplus);
  const auto vol = ReadFile(hfsplus);
  const uint32_t part = 2048, alBlSt = 16, blk = 4096, embedStart = 2;
  // Two blocks lie before the embedded volume and one is left over behind it.
  const uint32_t blocks = uint32_t(vol.size() / blk) + embedStart + 1;
  std::vector<uint8_t> disk(size_t(part) * 512 + alBlSt * 512 + size_t(blocks) * blk, 0);
  // MBR with one partition of type 0xAF.
  uint8_t* e = disk.data() + 446;
  e[4] = 0xAF;
  const uint32_t sectors = uint32_t(disk.size() / 512) - part;
  std::memcpy(e + 8, &part, 4);
  std::memcpy(e + 12, &sectors, 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  // The master directory block lies 1024 bytes into the partition.
  uint8_t* m = disk.data() + size_t(part) * 512 + 1024;
  // HFS numbers are big-endian, unlike the partition table above, which is filled by plain copies.
  auto be16 = [](uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); };
  auto be32 = [&](uint8_t* p, uint32_t v) { be16(p, v >> 16); be16(p + 2, v & 0xFFFF); };
  be16(m, kHFSSigWord);
  be32(m + 2, 0x12345678);
  be16(m + 14, 3);
  be16(m + 18, uint16_t(blocks));
  be32(m + 20, blk);
  be16(m + 28, uint16_t(alBlSt));
  be16(m + 34, 0);
  // The name is a Pascal string: a length byte, then the seven letters with no terminator.
  m[36] = 7;
  std::memcpy(m + 37, "Wrapper", 7);
  be16(m + 0x7C, kHFSPlusSigWord);
  // The extent counts in allocation blocks from the first one, not in sectors from the partition
  // start. Forgetting the 16 sectors in front of the blocks would land 8192 bytes too early.
  be16(m + 0x7E, uint16_t(embedStart));
  be16(m + 0x80, uint16_t(vol.size() / blk));
  // 1048576 + 8192 + 8192 = 1064960 bytes, which is sector 2080 and the start expected below.
  const size_t embedded = size_t(part) * 512 + alBlSt * 512 + size_t(embedStart) * blk;
  std::memcpy(disk.data() + embedded, vol.data(), vol.size());
  const fs::path dir = ScratchDir();
  WriteFile(dir / "wrapper.img", disk);
  TFakeMachine mach(dir / "m");
  mach.Add({"sda", dir / "wrapper.img"}, 0);
  TDrives d;
  EnumDrives(d, mach.Options);
  const auto vols = VolumesOf(DriveByNode(d, "sda"));
  ASSERT_EQ(vols.size(), 1u) << EnumLogText(d);
  EXPECT_EQ(vols[0].Start, Int64(embedded / 512));
  EXPECT_EQ(vols[0].Size, Int64(vol.size() / 512));
  EXPECT_EQ(vols[0].Sys, "HFS+");
  // The label is that of the embedded volume; the name Wrapper must not appear.
  EXPECT_EQ(vols[0].Name, "123456789ABCDE");
  EXPECT_NE(EnumLogText(d).find("MDB wrapper.\r\n"), std::string::npos);
  // Asked about the wrapper's own start, recognition follows it to the embedded volume as well.
  std::string label;
  auto* a = DriveByNode(d, "sda");
  EXPECT_EQ(TryExtractVolumeLabel(d, a->InternalIndex, part, label), "HFS+");
  EXPECT_EQ(label, "123456789ABCDE");
}

TEST(Enumeration, MdAndDmDevicesAreVolumesReadThroughTheirNode) {
  KW_REQUIRE_TOOLS("mkfs.fat");
  const fs::path fat = CachedImage("md-fat", {"truncate -s 16M @IMG", "mkfs.fat -F 16 -s 1 -n MDVOL @IMG"});
  const fs::path fat2 = CachedImage("md-fat2", {"truncate -s 8M @IMG", "mkfs.fat -F 16 -s 1 -n MDTWO @IMG"});
  ASSERT_FALSE(fat.empty());
  ASSERT_FALSE(fat2.empty());
  TFakeMachine m(ScratchDir());
  m.Add({"md0", fat}, 0);
  m.Add({"md1", fat2}, 1);
  // Add writes numbers with major 8, so they are replaced here, before the enumeration, by those
  // the mountinfo line refers to.
  TFakeMachine::Put(m.Root / "sys/block/md0/dev", "9:0");
  TFakeMachine::Put(m.Root / "sys/block/md1/dev", "9:1");
  m.AddEntry("dm-0");  // an empty mapping: no size, no volume
  // md0 is mounted on a folder that does not exist here: reading must not go through it.
  TFakeMachine::Put(m.Root / "mountinfo", "50 35 9:0 / /srv/md\\040data rw - vfat /dev/md0 rw");
  // What is expected of one volume. Image is a reference to an image path declared above, which
  // outlives the table.
  struct Want {
    const char* Node;
    std::string Logical;
    bool Mounted;
    const fs::path& Image;
    const char* Label;
  };
  const Want want[] = {{"md0", "/srv/md data", true, fat, "MDVOL"},
                       {"md1", (m.Root / "dev" / "md1").string(), false, fat2, "MDTWO"}};
  TDrives d;
  EnumDrives(d, m.Options);
  // An md device must not appear as a drive as well.
  EXPECT_EQ(DriveByNode(d, "md0"), nullptr);
  std::vector<int> found;
  for (int i = 0; i < d.GetCount(); ++i)
    if (d.GetItemType(i) == INDEX_SIMPLE) found.push_back(i);
  ASSERT_EQ(found.size(), 2u) << EnumLogText(d);
  std::vector<TItemID> ids;
  for (size_t k = 0; k < 2; ++k) {
    const Want& w = want[k];
    const int i = found[k];
    auto* v = dynamic_cast<TSL_SimpleVolume*>(d.GetItem(i));
    const std::string node = (m.Root / "dev" / w.Node).string();
    // With no disk assigned there is nothing to add a start to: sectors are read from the volume's
    // own node.
    EXPECT_FALSE(v->DiskAssigned);
    EXPECT_EQ(v->LogicalName, w.Logical);
    EXPECT_EQ(v->GUIDName, node);
    EXPECT_EQ(v->NotMounted, !w.Mounted);
    // The source is the node even for md0, whose logical name is its mount folder.
    EXPECT_EQ(d.GetSourceFiles(i), std::vector<std::string>{node});
    EXPECT_NE(d.GetFriendlyName(i).find(w.Logical), std::string::npos) << d.GetFriendlyName(i);
    // Size, file system and label come from reading the node.
    EXPECT_EQ(v->VolumeSize, Int64(fs::file_size(w.Image) / 512));
    EXPECT_EQ(v->Sys, "FAT16");
    EXPECT_EQ(v->Name, w.Label);
    std::vector<uint8_t> s(512);
    ASSERT_TRUE(d.ReadSectors(i, 0, 1, s.data(), nullptr));
    std::vector<uint8_t> head(512);
    std::ifstream(w.Image, std::ios::binary).read(reinterpret_cast<char*>(head.data()), 512);
    // Compared with the first bytes of the image itself, so the data is known to come from the
    // right one of the two devices.
    EXPECT_EQ(s, head);
    // A device node is no GUID path: the volume is named by label, place and size, without a disk.
    const TItemID id = d.GetItemIdByIndex(i);
    ASSERT_EQ(id.size(), 50u);
    EXPECT_EQ(id[1], ITEMID_VOLUME_INFO);
    EXPECT_EQ(id[42], 0);
    // The id has to lead back to the same index; the two volumes differ in label and size, which
    // keeps their ids apart.
    EXPECT_EQ(d.GetItemIndexById(id), i);
    ids.push_back(id);
  }
  // The ids find the same volumes after another enumeration.
  TDrives again;
  EnumDrives(again, m.Options);
  for (size_t k = 0; k < 2; ++k) {
    const int i = again.GetItemIndexById(ids[k]);
    ASSERT_GE(i, 0) << k;
    EXPECT_EQ(dynamic_cast<TSL_SimpleVolume*>(again.GetItem(i))->GUIDName, (m.Root / "dev" / want[k].Node).string());
  }
}

TEST(EnumerationSamples, UtilLinuxDosTableWithBsdSlice) {
  const fs::path img = Sample("blkid/dos+bsd.img.xz");
  KW_REQUIRE_BUILT(img);
  TFakeMachine m(ScratchDir());
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* a = DriveByNode(d, "sda");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ValidMBR);
  EXPECT_EQ(a->Signature, 0x8f8378c0u);
  const std::string log = EnumLogText(d);
  // The two entries of blkid's listing (the BSD slices inside are not a map this enumeration reads).
  EXPECT_NE(log.find("Record 1 recognized. Start: 32; size: 7648\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Record 2 recognized. Start: 7680; size: 8704\r\n"), std::string::npos);
  EXPECT_EQ(Mmls(img).size(), 2u);
}
