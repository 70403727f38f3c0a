// Partial copies of a disk (an image cut short by truncate, as a copy of a failing disk often is): the
// partition tables still give their volumes, marked as running past the end of the disk, as mmls lists them;
// what is there reads as fls and icat read it, and what is not there counts as unreadable; the lost-volume
// search takes a file system larger than what is left of the disk.
#include "EnumTestSupport.h"
#include "engine/devices/KWFilesStreams.h"
#include "filesystems/NtfsFixture.h"
#include "filesystems/NtfsVolume.h"

using namespace kw;
using namespace kwtest;

namespace {

// A 64 MiB disk labelled by sfdisk (dos or gpt): FAT16 at 2048 (40960 sectors) with one file, NTFS at 43008
// (86000 sectors) with a 300 KB file and a small one.
fs::path TwoVolumeDisk(const std::string& Label) {
  const std::string gptType = Label == "gpt" ? ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "";
  const std::string fatType = Label == "gpt" ? gptType : ", type=6";
  const std::string ntfsType = Label == "gpt" ? gptType : ", type=7";
  return CachedImage(
      "two-volumes-" + Label,
      {"truncate -s 64M @IMG",
       "printf 'label: " + Label + "\\nstart=2048, size=40960" + fatType + "\\nstart=43008, size=86000" + ntfsType +
           "\\n' | sfdisk -q @IMG",
       "head -c 300000 /dev/urandom > @DIR/a.bin && printf 'short text\\n' > @DIR/b.txt",
       "truncate -s 20971520 @DIR/p1.vol && mkfs.fat -F 16 -n FATONE -h 2048 @DIR/p1.vol && "
       "MTOOLS_SKIP_CHECK=1 mcopy -i @DIR/p1.vol @DIR/b.txt ::/B.TXT && "
       "dd if=@DIR/p1.vol of=@IMG bs=512 seek=2048 conv=notrunc status=none",
       "truncate -s 44032000 @DIR/p2.vol && mkntfs -q -F -Q -L CutNtfs -p 43008 -H 255 -S 63 @DIR/p2.vol && "
       "ntfscp @DIR/p2.vol @DIR/a.bin a.bin && ntfscp @DIR/p2.vol @DIR/b.txt b.txt && "
       "dd if=@DIR/p2.vol of=@IMG bs=512 seek=43008 conv=notrunc status=none"});
}

// The first cluster of a non-resident file's data, as istat lists it.
int64_t FirstDataCluster(const ntfstest::NtfsImage& Img, const std::string& Addr) {
  std::istringstream in(ShellOut("istat " + Img.Tsk() + " " + Addr + " 2>/dev/null"));
  bool data = false;
  for (std::string line; std::getline(in, line);) {
    if (data) return std::stoll(line);
    data = line.find("$DATA") != std::string::npos && line.find("Non-Resident") != std::string::npos;
  }
  return -1;
}

TST_PhysicalDrive* OnlyDrive(TDrives& D) {
  for (int i = 0; i < D.GetCount(); ++i)
    if (D.GetItemType(i) == INDEX_PHYSICAL) return dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i));
  return nullptr;
}

}  // namespace

TEST(TruncatedImages, TablesKeepTheirVolumesAndReadWhatIsThere) {
  for (const std::string label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const fs::path src = TwoVolumeDisk(label);
    ASSERT_FALSE(src.empty());
    const fs::path dir = ScratchDir() / label;
    fs::create_directories(dir);
    const fs::path img = dir / "partial.img";
    fs::copy_file(src, img);
    ntfstest::NtfsImage ntfs;
    ntfs.path = img.string();
    ntfs.startSector = 43008;
    // Cut the copy 16 clusters into the large file's data: the NTFS volume and that file run past the end.
    std::map<std::string, std::string> addr;
    for (const auto& e : ntfstest::Fls(ntfs)) addr[e.path] = e.addr;
    ASSERT_TRUE(addr.count("a.bin") && addr.count("b.txt"));
    const int64_t cluster = FirstDataCluster(ntfs, addr["a.bin"]);
    ASSERT_GT(cluster, 0);
    const int64_t cut = 43008 + (cluster + 16) * 8;
    ASSERT_LT(cut, 43008 + 86000);
    ASSERT_EQ(Shell("truncate -s " + std::to_string(cut * 512) + " " + Quote(img.string())), 0);

    TFakeMachine m(dir / "m");
    m.Add({"sda", img}, 0);
    TDrives d;
    EnumDrives(d, m.Options);
    auto* disk = OnlyDrive(d);
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->SectCnt, cut);
    // Both partitions, where mmls lists them.
    const auto vols = VolumesOf(disk);
    const std::vector<TVol> want = {{2048, 40960, "FAT16", "FATONE"}, {43008, 86000, "NTFS", "CutNtfs"}};
    EXPECT_EQ(vols, want);
    std::vector<std::pair<int64_t, int64_t>> ours;
    for (const auto& v : vols) ours.push_back({v.Start, v.Size});
    EXPECT_EQ(ours, Mmls(img));
    std::vector<TSL_SimpleVolume*> nodes;
    for (int i = 0; i < disk->GetVolumesCount(); ++i) nodes.push_back(disk->GetVolumes(i));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_FALSE(nodes[0]->RunsPastDiskEnd);
    EXPECT_TRUE(nodes[1]->RunsPastDiskEnd);
    EXPECT_NE(EnumLogText(d).find("past the end of the device"), std::string::npos);
    // A stored session marks the volume again when it is loaded.
    {
      TMemoryStream stored;
      TStaticWriter(stored).Write(d);
      stored.Seek64(0, soFromBeginning);
      auto loaded = TStaticReader(stored).Read();
      auto* back = dynamic_cast<TDrives*>(loaded.get());
      ASSERT_TRUE(back);
      std::vector<bool> past;
      for (int i = 0; i < back->GetCount(); ++i)
        if (back->GetItemType(i) == INDEX_SIMPLE)
          past.push_back(dynamic_cast<TSL_SimpleVolume*>(back->GetItem(i))->RunsPastDiskEnd);
      EXPECT_EQ(past, (std::vector<bool>{false, true}));
    }

    // The NTFS volume's records read through the disk, its files through the volume: what the copy holds
    // is icat's, the rest is counted as unreadable and zeros.
    ntfstest::NtfsVolume vol;
    ASSERT_TRUE(vol.Open(ntfs, std::make_unique<TDiskStream>(&d, disk->InternalIndex)));
    vol.ReadAll();
    TDiskStream volume(&d, nodes[1]->InternalIndex);
    for (const char* name : {"a.bin", "b.txt"}) {
      SCOPED_TRACE(name);
      const uint32_t no = uint32_t(std::stoul(addr[name]));
      ASSERT_TRUE(vol.readers.count(no));
      const TNTFSReaderDataStream s = vol.readers[no]->Streams()[0];
      std::unique_ptr<TKWFileStream> f;
      if (s.Resident())
        f = std::make_unique<TKWResidentFileStream>(u"", 0, 0, 0, &volume, false, s.Sector() - 43008, s.ResOffs(),
                                                    s.ResSize(), 512);
      else
        f = std::make_unique<TKWRunListFileStream>(u"", 0, 0, 0, &volume, false, 0, vol.spc, s.RunList,
                                                   RunListHolesOf(s), s.RealSize(), 512);
      std::vector<uint8_t> got(size_t(f->GetSize()));
      ASSERT_EQ(f->Read64(got.data(), Int64(got.size())), Int64(got.size()));
      const auto there = ntfstest::Icat(ntfs, addr[name]);
      ASSERT_LE(there.size(), got.size());
      EXPECT_TRUE(std::equal(there.begin(), there.end(), got.begin()));
      const bool cutShort = there.size() < got.size();
      EXPECT_EQ(cutShort, std::string(name) == "a.bin");
      EXPECT_EQ(f->Damaged(), cutShort);
      EXPECT_EQ(f->FilledSectors() > 0, cutShort);
      EXPECT_TRUE(std::all_of(got.begin() + long(there.size()), got.end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(TruncatedImages, LostVolumeSearchTakesAFileSystemLargerThanTheDisk) {
  // Cylinder-aligned FAT16, NTFS and FAT32 (140480 sectors at 64317); the table wiped and the copy cut at
  // sector 120000, inside the FAT32 volume but past its folders.
  const fs::path src = CachedImage("cylinder-disk-cut-source",
                                   {"truncate -s 100M @IMG",
                                    "printf 'label: dos\\n63,16002,6\\n16065,48195,7\\n64317,,c\\n' | sfdisk -q @IMG",
                                    PutVolume("mkfs.fat -F 16 -s 1 -n CYLFAT16", 63, 16002, "c1"),
                                    PutVolume("mkntfs -q -F -Q -L CylNtfs", 16065, 48195, "c2"),
                                    PutVolume("mkfs.fat -F 32 -s 1 -n CYLFAT32", 64317, 140483, "c3")});
  ASSERT_FALSE(src.empty());
  const fs::path dir = ScratchDir();
  const fs::path img = dir / "partial.img";
  fs::copy_file(src, img);
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(img.string()) + " bs=512 count=1 conv=notrunc status=none"), 0);
  ASSERT_EQ(Shell("truncate -s " + std::to_string(120000 * 512) + " " + Quote(img.string())), 0);
  TFakeMachine m(dir / "m");
  m.Add({"sda", img}, 0);
  TDrives d;
  EnumDrives(d, m.Options);
  auto* disk = OnlyDrive(d);
  ASSERT_TRUE(disk);
  ASSERT_TRUE(ScanForLostVolumes(d, disk->InternalIndex, 0, Cardinal(disk->SectCnt - 1), {}));
  std::vector<TVol> lost;
  std::vector<bool> past;
  for (int i = 0; i < d.GetCount(); ++i)
    if (d.GetItemType(i) == INDEX_LOST_VOLUME) {
      auto* v = dynamic_cast<TSL_SimpleVolume*>(d.GetItem(i));
      lost.push_back({v->VolumeStart, v->VolumeSize, v->Sys, v->Name});
      past.push_back(v->RunsPastDiskEnd);
    }
  ASSERT_EQ(lost.size(), 3u) << ::testing::PrintToString(lost);
  EXPECT_EQ(lost[2], (TVol{64317, 140480, "FAT32", "CYLFAT32"}));
  EXPECT_EQ(past, (std::vector<bool>{false, false, true}));
  // fls reads the same volume from the same partial copy.
  EXPECT_NE(ShellOut("fls -o 64317 " + Quote(img.string()) + " 2>/dev/null").find("CYLFAT32"), std::string::npos);
}
