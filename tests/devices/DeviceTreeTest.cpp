// The device tree: node payloads saved and loaded (with the defaults of older versions), the device index and
// its queries, item identifiers found again after a rebuild in another order, and the unit helpers.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "DevicesTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Fills the sixteen bytes in memory order with consecutive values, so Guid(0x40) holds 0x40 to
// 0x4F and does not overlap Guid(0x50) or Guid(0x60).
TGUID Guid(uint8_t Seed) {
  TGUID g;
  auto* b = reinterpret_cast<uint8_t*>(&g);
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(Seed + i);
  return g;
}

// A tree with one node of every kind the index knows, built in the given order.
struct Sample {
  std::unique_ptr<TDrives> Drives = std::make_unique<TDrives>();
  // Plain pointers into the tree under Drives, kept as shortcuts for the tests. After a call that
  // removes nodes, such as ClearNonUserItems, those to removed nodes must not be used.
  TST_PhysicalDrive *Serial, *Dynamic, *Config;
  TSL_SimpleVolume *Holiday, *GuidVolume, *Lost;
  TST_LDMVolume *Ldm, *User;
  TST_NT4FTVolume* Ft;

  // Works in two phases. The nodes are built first and CreateIndex gives them positions; then the
  // links that name a disk by position or by id are filled in, because neither exists earlier.
  // Reversed changes just the creation order of the three drives, so two samples hold the same
  // devices at different positions.
  explicit Sample(bool Reversed = false) {
    TDrives& d = *Drives;
    auto* drives = new TST_PhysicalDrives(&d);
    auto makeDrive = [&](const std::string& name) {
      auto* x = new TST_PhysicalDrive(drives);
      x->Name = name;
      x->NTInterface = "/dev/" + name;
      return x;
    };
    if (Reversed) {
      Config = makeDrive("sdc");
      Dynamic = makeDrive("sdb");
      Serial = makeDrive("sda");
    } else {
      Serial = makeDrive("sda");
      Dynamic = makeDrive("sdb");
      Config = makeDrive("sdc");
    }
    Serial->SerialNumber = "SN0042AB";
    Serial->SectCnt = 1000000;
    Serial->Signature = 0x12345678;
    Dynamic->SectCnt = 2000000;
    // Marks this drive as a dynamic disk: its item id is then built from DiskId instead of from a
    // serial number or geometry.
    Dynamic->DynInfo.GotDynamicInfo = true;
    Dynamic->DynInfo.DiskId = ParseGUIDText("10213243-5465-7687-98A9-CADBECFD0E1F");
    Dynamic->DynInfo.GroupName = "Dg0";
    Dynamic->DynInfo.LogicalStart = 63;
    Config->C = 1023;
    Config->H = 255;
    Config->S = 63;
    // The product of the geometry above: 1023 * 255 * 63 = 16434495. This drive has no serial
    // number, so its item id falls back to such configuration facts.
    Config->SectCnt = 16434495;
    Config->Signature = 0xCAFE;
    Config->SectorSize = Config->DeviceSectorSize = 4096;
    Holiday = new TSL_SimpleVolume(Config);
    // Fourteen characters, longer than the ten an item id keeps of a label, so the id tests can
    // see the cut.
    Holiday->Name = "HOLIDAY_PICS_1";
    Holiday->Sys = "FAT32";
    Holiday->VolumeStart = 2048;
    Holiday->VolumeSize = 4096;
    Holiday->DiskAssigned = true;
    auto* simple = new TST_SimpleVolumes(&d);
    GuidVolume = new TSL_SimpleVolume(simple);
    GuidVolume->GUIDName = "\\\\?\\Volume{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\\";
    GuidVolume->LogicalName = "/mnt/data";
    GuidVolume->Sys = "NTFS";
    GuidVolume->VolumeSize = 1000;
    GuidVolume->SerialNumber = 0xDEADBEEF;
    auto* groups = new TST_LDMGroups(&d);
    auto* group = new TST_LDMGroup(groups);
    group->GroupName = "Dg0";
    group->GroupId = Guid(0x40);
    Ldm = new TST_LDMVolume(group);
    Ldm->Data.Name = "Volume1";
    Ldm->Data.VolumeGUID = Guid(0x50);
    Ldm->Data.Size = 4000;
    Ldm->Sys = "NTFS";
    auto* comp = new TST_LDMComponent(Ldm);
    comp->Data.ComponentType = COMPONENT_TYPE_SPANNED;
    comp->ParityDelay = 4;
    comp->Raid4ParityPartition = 1;
    for (int k = 0; k < 2; ++k) {
      auto* p = new TSL_LDMPartition(comp);
      p->Data.Name = "Disk1-0" + std::to_string(k + 1);
      // The two partitions follow each other: 1000 to 2999 and 3000 to 4999, relative to
      // DiskLogicalStart. Together they make up the 4000 sectors of the volume.
      p->Data.Start = 1000 + 2000 * k;
      p->Data.Size = 2000;
      p->DiskAssigned = true;
      p->DiskLogicalStart = 2048;
      p->DiskItemId = {1, 0};
    }
    auto* nt4 = new TST_NT4RegistryVolumes(&d);
    Ft = new TST_NT4FTVolume(nt4);
    Ft->LetterAssigned = true;
    Ft->LogicalName = "E:";
    Ft->Sys = "NTFS";
    Ft->VolumeType = 1;
    Ft->Size = 64 << 20;
    for (int k = 0; k < 2; ++k) {
      auto* m = new TSL_NT4FTMember(Ft);
      m->MemberIndex = Cardinal(k);
      // Start and Size are in bytes here, unlike the sector numbers of the other nodes: 32256 /
      // 512 is sector 63. The two members of 32 << 20 bytes add up to the volume's 64 << 20.
      m->Partition.Start = 32256 + k;
      m->Partition.Size = 32 << 20;
      m->Partition.DiskSign = 0x1000u + Cardinal(k);
      m->Partition.DiskAssigned = true;
    }
    auto* users = new TST_UserGroups(&d);
    auto* ug = new TST_LDMGroup(users);
    User = new TST_LDMVolume(ug);
    User->Data.Name = "My set";
    User->Data.VolumeGUID = Guid(0x60);
    User->Data.Size = 500;
    auto* lost = new TST_LostVolumes(&d);
    Lost = new TSL_SimpleVolume(lost);
    Lost->GUIDName = "LOST-0001";
    Lost->Sys = "FAT16";
    Lost->VolumeStart = 63;
    Lost->VolumeSize = 100;
    Lost->DiskId = {1, 4};  // set below
    // Positions are valid from here on. Nodes added to a sample later get theirs when the test
    // calls CreateIndex again.
    d.CreateIndex(false);
    // Disk links by the final positions.
    Holiday->DiskIndex = Config->InternalIndex = IndexOf(Config);
    Serial->InternalIndex = IndexOf(Serial);
    Dynamic->InternalIndex = IndexOf(Dynamic);
    for (int k = 0; k < 2; ++k) comp->GetPartitions(k)->DiskNo = Dynamic->InternalIndex;
    for (int k = 0; k < 2; ++k) Ft->GetMembers(k)->Partition.DiskNo = Serial->InternalIndex;
    // Has to follow the assignment of Serial->InternalIndex, since the id is asked for by that
    // position.
    Lost->DiskId = d.GetItemIdByIndex(Serial->InternalIndex);
    Lost->DiskAssigned = true;
    Lost->DiskIndex = Serial->InternalIndex;
  }
  // Finds a node by pointer identity, so devices with equal contents are told apart. Returns -1
  // for a node that is not in the index.
  int IndexOf(const TStaticLeaf* Node) const {
    for (int i = 0; i < Drives->GetCount(); ++i)
      if (Drives->GetItem(i) == Node) return i;
    return -1;
  }
};

std::vector<uint8_t> Save(const TStaticLeaf& Tree) {
  TMemoryStream m;
  TStaticWriter w(m);
  w.Write(Tree);
  return m.Data();
}

// Returns the root of whatever the stream holds, so callers cast it to the class they expect. A
// damaged stream surfaces as the reader's EStreamError, which is not caught here.
std::unique_ptr<TStaticTree> Load(const std::vector<uint8_t>& Bytes) {
  TMemoryStream m(Bytes);
  TStaticReader r(m);
  return r.Read();
}

// Low byte first, the byte order of the stream, whatever the machine's own order is.
void PutWord(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
// Also low byte first: 12345, which is 0x3039, becomes 39 30 00 00.
void PutInt(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A tree stream of one plain tree holding Node, whose class is stored with version Version and whose payload is
// the node's current payload without its last DropBytes bytes (the fields newer versions added).
std::vector<uint8_t> OlderStream(const TStaticLeaf& Node, Word Version, size_t DropBytes) {
  TMemoryStream payload;
  Node.SaveToStream(payload);
  std::vector<uint8_t> p = payload.Data();
  // DropBytes must not exceed the payload size, or the unsigned subtraction wraps round to a huge
  // size. The cut works because newer fields sit at the end of the payload.
  p.resize(p.size() - DropBytes);
  std::vector<uint8_t> s;
  PutInt(s, 2);
  // Each class is announced by a version record, made of a marker, the class code and the version,
  // ahead of the first node that uses it. The two base classes are stored with version 0.
  for (Word code : {CLSCD_StaticTree, CLSCD_StaticLeaf}) {
    PutWord(s, CLSCD_ClassVersion);
    PutWord(s, code);
    PutWord(s, 0);
  }
  PutWord(s, CLSCD_StaticTree);
  // The child count of the plain tree: Node is its one child.
  PutInt(s, 1);
  PutWord(s, CLSCD_ClassVersion);
  PutWord(s, Node.GetClassCode());
  PutWord(s, Version);
  PutWord(s, Node.GetClassCode());
  // A node that can have children states their count before its payload. Zero is written even if
  // Node has children, so they are left out and the stream stays consistent; a plain leaf has no
  // such field.
  if (dynamic_cast<const TStaticTree*>(&Node)) PutInt(s, 0);
  s.insert(s.end(), p.begin(), p.end());
  return s;
}

template <class T>
T* OnlyChild(const std::unique_ptr<TStaticTree>& Top) {
  // Gives null for a missing tree or a child of another class. The result points into the tree
  // that Top holds, so the caller must keep Top in a variable while using it. The tree must have a
  // first child.
  return Top ? dynamic_cast<T*>(Top->GetChildren(0)) : nullptr;
}

}  // namespace

TEST(DeviceTree, IndexOrderKindsAndQueries) {
  Sample s;
  TDrives& d = *s.Drives;
  // Drives, images, copies, user volumes, then the walk (volumes under drives, simple, LDM, NT4), then lost.
  std::vector<Integer> kinds;
  for (int i = 0; i < d.GetCount(); ++i) kinds.push_back(d.GetItemType(i));
  // Traced for this sample: three drives (1), no image, the user set (5), Holiday and GuidVolume
  // (2), the LDM volume (3), the NT4 set (4) and the lost volume (6). Positions therefore run from
  // 0 to 8.
  EXPECT_EQ(kinds, (std::vector<Integer>{1, 1, 1, 5, 2, 2, 3, 4, 6}));
  EXPECT_EQ(d.GetItemType(-1), -1);
  EXPECT_EQ(d.GetItemType(99), -1);
  EXPECT_TRUE(d.GetHaveUserItems());
  EXPECT_EQ(d.GetLostVolumesCount(), 1);
  const int holiday = s.Holiday->InternalIndex, config = s.Config->InternalIndex;
  // A volume without a mount name shows its label and says that it is not mounted; one with a
  // LogicalName shows that name instead. The user set, which has no file system filled in, shows
  // the bare name.
  EXPECT_EQ(d.GetFriendlyName(holiday), "HOLIDAY_PICS_1 (Not mounted, FAT32)");
  EXPECT_EQ(d.GetFriendlyName(s.GuidVolume->InternalIndex), "/mnt/data\\ (NTFS)");
  EXPECT_EQ(d.GetFriendlyName(s.Ldm->InternalIndex), "Volume1 (Not mounted, NTFS)");
  EXPECT_EQ(d.GetFriendlyName(s.Ft->InternalIndex), "E:, NTFS");
  EXPECT_EQ(d.GetFriendlyName(s.User->InternalIndex), "My set");
  EXPECT_EQ(d.GetFriendlyName(s.Lost->InternalIndex), "Lost (FAT16)");
  EXPECT_EQ(d.GetLocationStr(holiday), "sdc");
  // One entry for each partition with no merging of repeats: both partitions lie on sdb, so it
  // appears twice. The NT4 set appears twice under its drive for the same reason, once for each
  // member.
  EXPECT_EQ(d.GetLocationStr(s.Ldm->InternalIndex), "sdb; sdb");
  EXPECT_EQ(d.GetVolumesStr(s.Serial->InternalIndex), "E:, NTFS; E:, NTFS");
  EXPECT_EQ(d.GetVolumesStr(config), "HOLIDAY_PICS_1 (Not mounted, FAT32)");
  EXPECT_EQ(d.GetVolumesStr(holiday), "");
  // A volume takes its geometry from the drive it lies on, here 255 heads and 63 sectors from sdc.
  // GuidVolume has no disk link and still answers 255 heads.
  EXPECT_EQ(d.GetHeads(holiday), 255u);
  EXPECT_EQ(d.GetSectorsPerTrack(holiday), 63u);
  EXPECT_EQ(d.GetHeads(s.GuidVolume->InternalIndex), 255u);
  EXPECT_EQ(d.GetSerialNumber(s.GuidVolume->InternalIndex), "DEADBEEF");
  EXPECT_EQ(d.GetSerialNumber(s.Serial->InternalIndex), "SN0042AB");
  EXPECT_EQ(d.GetSectorsCount(s.Ft->InternalIndex), (64 << 20) / 512);
  EXPECT_EQ(d.GetItemParent(holiday), config);
  // The lost volume is linked to a disk and yet has no parent. Holiday has one, being a child node
  // of its drive.
  EXPECT_EQ(d.GetItemParent(s.Lost->InternalIndex), -1);
  EXPECT_EQ(d.GetItemParent(s.Ldm->InternalIndex), -1);
  EXPECT_TRUE(d.GetCanBeARAIDMember(s.Ldm->InternalIndex));
  EXPECT_FALSE(d.GetCanBeARAIDMember(holiday));
  EXPECT_TRUE(d.IsDeviceAvailableForRead(d.GetItemIdByIndex(s.Ldm->InternalIndex)));
  EXPECT_FALSE(d.IsDeviceAvailableForRead(d.GetItemIdByIndex(s.User->InternalIndex)));
  EXPECT_TRUE(d.IsDeviceAvailableForRead(d.GetItemIdByIndex(s.Lost->InternalIndex)));
  // A 4096-byte engine sector over 80,000 medium sectors of 512 bytes counts 10,000 sectors.
  s.Config->SectorSize = 4096;
  s.Config->DeviceSectorSize = 512;
  s.Config->SectCnt = 80000;
  EXPECT_EQ(d.GetSectorsCount(config), 10000);
  for (auto [count, media] : std::vector<std::pair<Int64, int>>{{2880, 0xF0}, {320, 0xFD}, {1000, 0xF8}, {360, 0xFC}}) {
    // Resets the 4096 and 512 left by the check above, so that count is the number of 512-byte
    // sectors. The descriptor then varies with that count alone; 1000 matches no diskette size and
    // gets 0xF8, the FAT value for a fixed disk.
    s.Config->SectorSize = s.Config->DeviceSectorSize = 512;
    s.Config->SectCnt = count;
    EXPECT_EQ(d.GetMediaDescriptor(config), media) << count;
  }
}

TEST(DeviceTree, ItemIdsHaveTheirExactBytes) {
  Sample s;
  TDrives& d = *s.Drives;
  // Device type 01 and id kind 04, then the sector count in eight bytes (1000000 is 0x0F4240, low
  // byte first), the signature in four and the serial number as text, 22 bytes in all.
  EXPECT_EQ(ItemIdToStr(d.GetItemIdByIndex(s.Serial->InternalIndex)), "0104" "40420F0000000000" "78563412" "534E303034324142");
  const TItemID dyn = d.GetItemIdByIndex(s.Dynamic->InternalIndex);
  // Two bytes of type and kind plus the sixteen of the LDM disk GUID.
  EXPECT_EQ(dyn.size(), 18u);
  EXPECT_EQ(ItemIdToStr(dyn), "0100" "43322110655487761F0EFDECDBCAA998");
  const TItemID cfg = d.GetItemIdByIndex(s.Config->InternalIndex);
  ASSERT_EQ(cfg.size(), 34u);
  EXPECT_EQ(cfg[1], ITEMID_DRIVE_CONFIG);
  // The position is part of a drive-config id, yet the drive is found after it has moved, as the
  // rebuild test shows; so the position must not decide a match.
  EXPECT_EQ(cfg[2], uint8_t(s.Config->InternalIndex));
  const TItemID holiday = d.GetItemIdByIndex(s.Holiday->InternalIndex);
  // A volume record of 50 bytes followed by the 34-byte id of its drive. Byte 42 tells whether a
  // drive id follows, so clearing DiskAssigned leaves the 50 bytes alone with a 0 there.
  ASSERT_EQ(holiday.size(), 84u);
  EXPECT_EQ(holiday[1], ITEMID_VOLUME_INFO);
  EXPECT_EQ(holiday[2], 10);
  EXPECT_EQ(std::string(holiday.begin() + 3, holiday.begin() + 13), "HOLIDAY_PI");
  EXPECT_EQ(holiday[42], 1);
  EXPECT_EQ(TItemID(holiday.begin() + 50, holiday.end()), cfg);
  s.Holiday->DiskAssigned = false;
  const TItemID alone = d.GetItemIdByIndex(s.Holiday->InternalIndex);
  EXPECT_EQ(alone.size(), 50u);
  EXPECT_EQ(alone[42], 0);
  s.Holiday->DiskAssigned = true;
  const TItemID gv = d.GetItemIdByIndex(s.GuidVolume->InternalIndex);
  // The GUID is taken out of the volume path and stored as bytes: 0A1B2C3D becomes 3D 2C 1B 0A,
  // and the last eight bytes are reversed as a whole.
  EXPECT_EQ(ItemIdToStr(gv), "0200" "3D2C1B0A5F4E7160F9E8D7C6B5A49382");
  // LOST-0001 is not a GUID path, so the id holds its characters as they are, under another kind
  // byte.
  EXPECT_EQ(ItemIdToStr(d.GetItemIdByIndex(s.Lost->InternalIndex)), "0603" "4C4F53542D30303031");
  // A header of 14 bytes and 24 for each of the two members, 62 in all.
  EXPECT_EQ(d.GetItemIdByIndex(s.Ft->InternalIndex).size(), 14u + 2 * 24);
  // Short, empty and foreign ids name nothing.
  for (const TItemID& bad : {TItemID{}, TItemID{1, 4}, TItemID{9, 0, 1, 2, 3}, TItemID{1, 7, 0, 0, 0},
                             TItemID(cfg.begin(), cfg.begin() + 20)})
    EXPECT_EQ(d.GetItemIndexById(bad), -1);
  // A drive with the same serial number and another signature is another drive.
  s.Serial->Signature = 1;
  EXPECT_EQ(d.GetItemIndexById(TItemID{0x01, 0x04, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 'S', 'N',
                                       '0', '0', '4', '2', 'A', 'B'}),
            -1);
}

TEST(DeviceTree, ItemIdsFindTheirDeviceAfterARebuildInAnotherOrder) {
  Sample first;
  Sample second(true);
  TDrives &a = *first.Drives, &b = *second.Drives;
  ASSERT_EQ(a.GetCount(), b.GetCount());
  int moved = 0;
  for (int i = 0; i < a.GetCount(); ++i) {
    const TItemID id = a.GetItemIdByIndex(i);
    ASSERT_FALSE(id.empty()) << i;
    EXPECT_EQ(a.GetItemIndexById(id), i);
    const int j = b.GetItemIndexById(id);
    ASSERT_GE(j, 0) << a.GetFriendlyName(i);
    EXPECT_EQ(b.GetFriendlyName(j), a.GetFriendlyName(i));
    EXPECT_EQ(b.GetItemType(j), a.GetItemType(i));
    // Reversing three drives swaps the first and the last and leaves sdb in the middle. Nothing
    // behind the drives moves, so two is what this adds up to.
    moved += i != j;
  }
  EXPECT_GE(moved, 2);  // the drives really moved; the drive-config id found its drive by its facts
  // The LDM disk id matches in the other byte order too.
  TItemID swapped = {1, 0};
  // Both byte orders of the same disk GUID have to lead to the same drive, so a match must not
  // rest on a single comparison of the sixteen bytes.
  const TGUID g = SwapGUIDFields(first.Dynamic->DynInfo.DiskId);
  swapped.insert(swapped.end(), reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<const uint8_t*>(&g) + 16);
  EXPECT_EQ(b.GetItemIndexById(swapped), second.Dynamic->InternalIndex);
  // The label stored in the id is a prefix of the live label: HOLIDAY matches no more.
  const TItemID holiday = a.GetItemIdByIndex(first.Holiday->InternalIndex);
  // The id carries HOLIDAY_PI, the first ten characters. HOLIDAY is too short to begin with that,
  // whereas HOLIDAY_PICTURES does.
  second.Holiday->Name = "HOLIDAY";
  EXPECT_EQ(b.GetItemIndexById(holiday), -1);
  second.Holiday->Name = "HOLIDAY_PICTURES";
  EXPECT_EQ(b.GetItemIndexById(holiday), second.Holiday->InternalIndex);
}

TEST(DeviceTree, SavedAndLoadedTreeKeepsEveryDevice) {
  const fs::path img = FatFixture();
  KW_REQUIRE_BUILT(img);
  Sample s;
  TDrives& d = *s.Drives;
  TST_DiskImage* image = d.AddDiskImage(TRawDiskImageReader::DeviceNameFor(img.string()), true);
  std::string err;
  ASSERT_TRUE(image->Open(err)) << err;
  // The image has to be open before this call to get a position. It is placed behind the drives,
  // so the links that name drives 0 to 2 stay right while the positions of the volumes move up by
  // one.
  d.CreateIndex(false);
  d.UsedDriveLetters = "CE";
  d.EnumLogStart();
  d.EnumLogWriteLn("Enumerating devices...");
  d.EnumLogDone();
  const auto bytes = Save(d);
  auto top = Load(bytes);
  auto* back = dynamic_cast<TDrives*>(top.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->GetCount(), d.GetCount());  // the image was open at save time, so it is indexed again
  for (int i = 0; i < d.GetCount(); ++i) {
    EXPECT_EQ(back->GetItemType(i), d.GetItemType(i));
    EXPECT_EQ(back->GetFriendlyName(i), d.GetFriendlyName(i));
    EXPECT_EQ(back->GetItemIdByIndex(i), d.GetItemIdByIndex(i));
    EXPECT_EQ(back->GetSectorsCount(i), d.GetSectorsCount(i));
    EXPECT_EQ(back->GetSectorSize(i), d.GetSectorSize(i));
  }
  EXPECT_EQ(back->UsedDriveLetters, "CE");
  // The enumeration log travels with the tree: both its uncompressed length and its compressed
  // bytes must come back unchanged.
  EXPECT_EQ(back->EnumLogSize(), d.EnumLogSize());
  EXPECT_EQ(back->EnumLog().Data(), d.EnumLog().Data());
  auto* comp = dynamic_cast<TST_LDMComponent*>(
      dynamic_cast<TST_LDMVolume*>(back->GetItem(s.Ldm->InternalIndex))->GetComponents(0));
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->ParityDelay, 4u);
  EXPECT_EQ(comp->Raid4ParityPartition, 1);
  EXPECT_EQ(comp->GetPartitions(1)->DiskLogicalStart, 2048);
  EXPECT_EQ(comp->GetPartitions(1)->DiskItemId, (TItemID{1, 0}));
  // A loaded image is closed until it is opened again, and then reads its sectors again.
  auto* loaded = dynamic_cast<TST_DiskImage*>(back->GetItem(image->FInternalIndex));
  ASSERT_NE(loaded, nullptr);
  EXPECT_FALSE(loaded->FOpened);
  EXPECT_TRUE(loaded->FOpenedAtSaveTime);
  EXPECT_EQ(loaded->FFilesList, image->FFilesList);
  std::vector<uint8_t> buf(512);
  std::string message;
  // The handler stores the error text in message and ends the read, which makes ReadSectors return
  // false instead of going on with the sector.
  back->OnReadSectorError = AbortReads(&message);
  bool cancel = false;
  EXPECT_FALSE(back->ReadSectors(image->FInternalIndex, 0, 1, buf.data(), &cancel));
  EXPECT_EQ(message, "Disk Image is not opened for reading.");
  back->OpenDiskImages({});
  ASSERT_TRUE(back->ReadSectors(image->FInternalIndex, 0, 1, buf.data(), nullptr));
  // The expected bytes are read straight from the image file, independently of the reader under
  // test.
  EXPECT_EQ(buf, DdRead(img, 0, 512));
  // Saving what was loaded gives the same bytes.
  EXPECT_EQ(Save(*back), bytes);
  // A stream cut anywhere fails with the reader's message, and a huge item-id length is refused.
  for (size_t cut : {bytes.size() - 1, bytes.size() / 2, size_t(40)}) {
    try {
      Load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
      ADD_FAILURE() << cut;
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), "Read Error");
    }
  }
  TMemoryStream m;
  // Announces about two billion bytes with none behind them. The reader has to reject the count
  // itself or notice the missing data, and report either as a stream error.
  StreamWriteInteger(m, Integer(0x7FFFFFF0));
  m.Seek64(0, soFromBeginning);
  EXPECT_THROW(StreamReadItemId(m), EStreamError);
}

TEST(DeviceTree, OlderPayloadsTakeTheirDefaults) {
  Sample s;
  {  // TSL_LDMPartition v0: DiskLogicalStart 63.
    auto* p = s.Ldm->GetComponents(0)->GetPartitions(0);
    // The last 8 bytes are DiskLogicalStart, a field version 0 does not have. The sample holds
    // 2048 there, so reading 63 shows the default at work and not a stored value.
    auto top = Load(OlderStream(*p, 0, 8));
    auto* q = OnlyChild<TSL_LDMPartition>(top);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->DiskLogicalStart, 63);
    EXPECT_EQ(q->Data.Start, p->Data.Start);
    auto top1 = Load(OlderStream(*p, 1, 0));
    EXPECT_EQ(OnlyChild<TSL_LDMPartition>(top1)->DiskLogicalStart, 2048);
  }
  {  // TST_LDMComponent v0: ParityDelay 1, Raid4ParityPartition -1.
    // Two fields of 4 bytes each are cut off. The sample's 4 and 1 differ from the defaults, so a
    // reader that ignored the version could not pass.
    auto top = Load(OlderStream(*s.Ldm->GetComponents(0), 0, 8));
    auto* c = OnlyChild<TST_LDMComponent>(top);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ParityDelay, 1u);
    EXPECT_EQ(c->Raid4ParityPartition, -1);
  }
  {  // TSL_SimpleVolume v2: no serial, icons or scheme, 512-byte sectors, but its disk id and name.
    // These fields get values other than their defaults first; otherwise a loaded default could
    // not be told from a stored value.
    s.Holiday->SerialNumber = 77;
    s.Holiday->PartitionScheme = psGPT;
    s.Holiday->SectorSize = s.Holiday->DeviceSectorSize = 4096;
    s.Holiday->DiskId = {1, 1, 9};
    s.Holiday->DiskName = "sdc";
    // 36 bytes are dropped: 4 of the serial number, 20 of the icons, 4 of the scheme and 8 of the
    // two sector sizes. DiskId and DiskName lie before them and must still be read.
    auto top = Load(OlderStream(*s.Holiday, 2, 4 + 5 * 4 + 4 + 8));
    auto* v = OnlyChild<TSL_SimpleVolume>(top);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->SerialNumber, 0u);
    EXPECT_EQ(v->PartitionScheme, psUnknown);
    EXPECT_EQ(v->SectorSize, 512);
    EXPECT_EQ(v->DeviceSectorSize, 512);
    EXPECT_EQ(v->DiskId, (TItemID{1, 1, 9}));
    EXPECT_EQ(v->DiskName, "sdc");
    auto top4 = Load(OlderStream(*s.Holiday, 4, 0));
    EXPECT_EQ(OnlyChild<TSL_SimpleVolume>(top4)->SectorSize, 4096);
    EXPECT_EQ(OnlyChild<TSL_SimpleVolume>(top4)->PartitionScheme, psGPT);
  }
  {  // TST_PhysicalDrive: v3 keeps 4096-byte sectors, v2 reads 512.
    auto top3 = Load(OlderStream(*s.Config, 3, 0));
    EXPECT_EQ(OnlyChild<TST_PhysicalDrive>(top3)->DeviceSectorSize, 4096);
    // Drops the two 4-byte sector sizes that version 3 added. C is stored earlier, so it has to
    // survive the cut.
    auto top2 = Load(OlderStream(*s.Config, 2, 8));
    EXPECT_EQ(OnlyChild<TST_PhysicalDrive>(top2)->SectorSize, 512);
    EXPECT_EQ(OnlyChild<TST_PhysicalDrive>(top2)->DeviceSectorSize, 512);
    EXPECT_EQ(OnlyChild<TST_PhysicalDrive>(top2)->C, 1023u);
  }
  {  // TST_LDMVolume v1: 512-byte sectors.
    s.Ldm->SectorSize = 2048;
    auto top = Load(OlderStream(*s.Ldm, 1, 8));
    EXPECT_EQ(OnlyChild<TST_LDMVolume>(top)->SectorSize, 512);
  }
  {  // TST_DiskImage v1: 512-byte sectors.
    TST_DiskImage image;
    image.FMainFile = "x.kwi";
    image.FFilesList = {"a.part1.kwv", "b.part2.kwv"};
    image.FDiskBytesPerSector = image.FSectorSize = 4096;
    auto top = Load(OlderStream(image, 1, 8));
    auto* i = OnlyChild<TST_DiskImage>(top);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->FSectorSize, 512u);
    EXPECT_EQ(i->FFilesList, image.FFilesList);
  }
  {  // TDrives v0: one Integer after UsedDriveLetters, read and ignored; no enumeration log.
    // Built by hand because OlderStream puts its node under a plain tree, whereas here TDrives
    // itself is the root. Its own class and the three bases each need a version record before the
    // root's code.
    std::vector<uint8_t> st;
    PutInt(st, 1);
    for (Word code : {CLSCD_Drives, CLSCD_StaticRoot, CLSCD_StaticTree, CLSCD_StaticLeaf}) {
      PutWord(st, CLSCD_ClassVersion);
      PutWord(st, code);
      PutWord(st, 0);
    }
    PutWord(st, CLSCD_Drives);
    PutInt(st, 0);
    st.push_back(1);  // Ready
    PutInt(st, 0);    // content id
    // The length of UsedDriveLetters, whose characters follow without a terminator.
    PutInt(st, 2);
    st.push_back('C');
    st.push_back('D');
    PutInt(st, 12345);
    auto top = Load(st);
    auto* d = dynamic_cast<TDrives*>(top.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->UsedDriveLetters, "CD");
    EXPECT_EQ(d->EnumLogSize(), 0);
    EXPECT_TRUE(d->EnumLog().Data().empty());
  }
}

TEST(DeviceTree, RemovingDevicesKeepsOtherPositions) {
  Sample s;
  TDrives& d = *s.Drives;
  auto* lost = d.FindDirectChild<TST_LostVolumes>();
  // Makes two lost volumes. They come last in the index, which is why the loop below expects the
  // deleted entries at count - 2 and count - 1.
  auto* second = new TSL_SimpleVolume(lost);
  second->GUIDName = "LOST-0002";
  d.CreateIndex(false);
  const int count = d.GetCount();
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(d.GetFriendlyName(i));
  d.ClearLostVolumes();
  // Removal leaves marked holes instead of closing the gap, because other nodes refer to devices
  // by position. Whoever walks the index must therefore cope with a null item.
  ASSERT_EQ(d.GetCount(), count);
  for (int i = 0; i < count; ++i) {
    if (i >= count - 2) {
      EXPECT_EQ(d.GetItemType(i), INDEX_DELETED);
      EXPECT_EQ(d.GetItem(i), nullptr);
      EXPECT_TRUE(d.GetIsThisVolume(i));
      EXPECT_EQ(d.GetFriendlyName(i), "");
      EXPECT_TRUE(d.GetItemIdByIndex(i).empty());
    } else {
      EXPECT_EQ(d.GetFriendlyName(i), names[size_t(i)]);
    }
  }
  EXPECT_EQ(d.FindDirectChild<TST_LostVolumes>(), nullptr);
  // An image and the volumes found on it leave the index together.
  auto* image = d.AddDiskImage("unopened.kwi", false);
  // The file need not exist: the flag alone gets the image and the volume under it into the index.
  image->FOpened = true;  // as if opened
  auto* onImage = new TSL_SimpleVolume(image);
  onImage->Name = "IMGVOL";
  d.CreateIndex(false);
  // Both positions are read before the removal, which sets image to null and takes the volume node
  // with it.
  const int imageIndex = image->FInternalIndex, volIndex = onImage->InternalIndex;
  ASSERT_EQ(d.GetItemType(volIndex), INDEX_SIMPLE);
  d.RemoveDiskImage(image);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(d.GetItemType(imageIndex), INDEX_DELETED);
  EXPECT_EQ(d.GetItemType(volIndex), INDEX_DELETED);
  EXPECT_TRUE(d.Ready());
  // Before a new enumeration only the user's sets (with their LDM nodes), lost volumes and images survive.
  auto* kept = d.AddDiskImage("kept.kwi", false);
  new TSL_SimpleVolume(kept);
  new TSL_SimpleVolume(s.User);  // a volume found on a user set goes; the set stays
  EXPECT_TRUE(d.ClearNonUserItems());
  // The index stays empty until CreateIndex runs again, although nodes are still in the tree.
  EXPECT_EQ(d.GetCount(), 0);
  std::vector<std::string> left;
  for (int i = 0; i < d.GetChildrensCount(); ++i) left.push_back(d.GetChildren(i)->GetStaticClass().ClassName);
  // The lost volumes are absent because ClearLostVolumes has already removed their node above. The
  // image node stays but loses the volume found on it.
  EXPECT_EQ(left, (std::vector<std::string>{"TST_UserGroups", "TST_DiskImage"}));
  EXPECT_EQ(kept->GetChildrensCount(), 0);
  EXPECT_EQ(s.User->GetChildrensCount(), 0);
  d.CreateIndex(false);
  // Just the user set is counted: kept.kwi remains in the tree but was not opened, so it gets no
  // position.
  EXPECT_EQ(d.GetCount(), 1);
  EXPECT_EQ(d.GetItemType(0), INDEX_USER);
}

TEST(DeviceTree, DynamicPartitionExtentsIncludeTheDataAreaStart) {
  Sample s;
  TDrives& d = *s.Drives;
  const int disk = s.Dynamic->InternalIndex;
  // Partition 1 of the LDM volume lies at 1000 + 2048 .. 3047 + 1 on the dynamic disk.
  const TPartsArray ldm = d.GetExtentList(s.Ldm->InternalIndex);
  ASSERT_EQ(ldm.size(), 2u);
  EXPECT_EQ(ldm[0].First, 3048);
  EXPECT_EQ(ldm[0].Last, 5047);
  // Builds an extent with an inclusive end, so 5000 with size 100 covers 5000 to 5099.
  auto volumeAt = [&](Int64 start, Int64 size) { return TPartsArray{{disk, start, start + size - 1}}; };
  EXPECT_TRUE(TDrives::ExtentsIntersect(ldm, volumeAt(5000, 100)));    // missed without the data-area start
  // The partitions cover 3048 to 5047 and 5048 to 7047. The range 6000 to 7999 meets the second
  // one, and 7048 is the first sector past both.
  EXPECT_TRUE(TDrives::ExtentsIntersect(ldm, volumeAt(6000, 2000)));
  EXPECT_FALSE(TDrives::ExtentsIntersect(ldm, volumeAt(7048, 100)));   // beyond both partitions
  // The same sector numbers on another disk do not count as an overlap.
  EXPECT_FALSE(TDrives::ExtentsIntersect(ldm, TPartsArray{{disk + 1, 3048, 4000}}));
  EXPECT_EQ(d.GetExtentList(s.Ft->InternalIndex)[0].First, 32256 / 512);
  // The extent runs to the end of the disk and not to the end of the lost volume's own 100
  // sectors.
  EXPECT_EQ(d.GetExtentList(s.Lost->InternalIndex)[0].Last, 1000000 - 1);  // its disk's extent
}

TEST(DeviceTree, PathAgainstDevice) {
  Sample s;
  TDrives& d = *s.Drives;
  const fs::path dir = ScratchDir();
  EXPECT_EQ(d.ComparePathWithDrive("", 0), DRCMP_UNKNOWN);
  EXPECT_EQ(d.ComparePathWithDrive(dir.string(), -1), DRCMP_UNKNOWN);
  EXPECT_EQ(d.ComparePathWithDrive((dir / "a.jpg").string(), s.Ldm->InternalIndex) == DRCMP_SAME, false);
  // A drive standing for the disk a path lies on must answer. The disks are the test's own, so the answer
  // does not depend on where the build folder lies: a loop device whose first partition holds a mounted
  // volume (the path intersects the drive) and one that is a volume as a whole (the path is on its node).
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("losetup", "partx", "sfdisk", "mke2fs", "mount");
  for (const bool partitioned : {true, false}) {
    SCOPED_TRACE(partitioned ? "partition" : "whole disk");
    // Each pass has its own image file and mount point, so the second starts from nothing the
    // first left behind.
    const fs::path image = dir / (partitioned ? "part.img" : "whole.img"), mnt = dir / (partitioned ? "mnt-part" : "mnt-whole");
    std::string err;
    ASSERT_TRUE(ShellStep("truncate -s 16M " + Quote(image.string()), err)) << err;
    if (partitioned)
      ASSERT_TRUE(ShellStep("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " + Quote(image.string()), err)) << err;
    TLoopDevice loop(image);
    ASSERT_TRUE(loop.Ok()) << loop.Why();
    if (partitioned) ASSERT_TRUE(loop.AddPartitions()) << loop.Why();
    // With a partition table the file system goes on the first partition; without one it takes up
    // the loop device itself.
    const std::string volume = loop.Device() + (partitioned ? "p1" : "");
    ASSERT_TRUE(ShellStep("mke2fs -q -F -t ext2 " + Quote(volume), err)) << err;
    // Declared after loop and so destroyed before it, in each pass: the mount goes first and then
    // the device beneath it.
    TMount mount(volume, mnt);
    ASSERT_TRUE(mount.Ok()) << mount.Why();
    // Points the sample's first drive at the loop device, so the comparison meets a disk this test
    // controls.
    s.Serial->NTInterface = loop.Device();
    // The file is not created: a path that is yet to be written must be placed by the volume its
    // folder lies on.
    EXPECT_EQ(d.ComparePathWithDrive((mnt / "new-file.jpg").string(), s.Serial->InternalIndex),
              partitioned ? DRCMP_INTERSECTION : DRCMP_SAME);
  }
  EXPECT_EQ(d.ComparePathWithDrive((dir / "a.jpg").string(), s.Config->InternalIndex), DRCMP_DIFFERENT);
}

TEST(DevicesUnit, Helpers) {
  TGUID g;
  auto* b = reinterpret_cast<uint8_t*>(&g);
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(i);
  // The first three fields are printed from little-endian memory and the last eight bytes in plain
  // order, with no dash inside them. ParseGUIDText takes neither the braces nor the missing dash,
  // so this text cannot be fed back to it.
  EXPECT_EQ(GUIDToText(g), "{03020100-0504-0706-08090A0B0C0D0E0F}");
  EXPECT_EQ(CHSToLBA(255, 63, 0, 0, 1), 0u);
  // Head 1, sector 1 is (0 * 255 + 1) * 63 + (1 - 1) = 63. Sectors count from 1; sector 0 in the
  // next check gives 0 instead of wrapping below zero.
  EXPECT_EQ(CHSToLBA(255, 63, 0, 1, 1), 63u);
  EXPECT_EQ(CHSToLBA(255, 63, 0, 0, 0), 0u);
  // Starts from values that are not in the expected result, so the checks show all three outputs
  // being written.
  Cardinal c = 9, h = 9, s = 9;
  LBAToCHS(63, 255, 63, c, h, s);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(s, 1u);
  LBAToCHS(63, 0, 63, c, h, s);  // unknown geometry leaves the outputs
  EXPECT_EQ(s, 1u);
  // Upper and lower case digits may be mixed. The last eight bytes are stored reversed, so 98a9 to
  // 0E1F begins with 1F 0E in memory.
  const TGUID t = ParseGUIDText("10213243-5465-7687-98a9-CADBECFD0E1F");
  EXPECT_EQ(ItemIdToStr(TItemID(reinterpret_cast<const uint8_t*>(&t), reinterpret_cast<const uint8_t*>(&t) + 16)),
            "43322110655487761F0EFDECDBCAA998");
  // The order of the fields changes while the bytes inside each keep theirs: the eight-byte tail
  // comes first, followed by 8776, 6554 and 43322110.
  const TGUID sw = SwapGUIDFields(t);
  EXPECT_EQ(ItemIdToStr(TItemID(reinterpret_cast<const uint8_t*>(&sw), reinterpret_cast<const uint8_t*>(&sw) + 16)),
            "1F0EFDECDBCAA9988776655443322110");
  for (const char* bad : {"{10213243-5465-7687-98A9-CADBECFD0E1F}", "10213243-5465-7687-98A9-CADBECFD0E1", "",
                          "1021324305465-7687-98A9-CADBECFD0E1F", "10213243-5465-7687-98A9-CADBECFD0E1G"})
    EXPECT_THROW(ParseGUIDText(bad), EConvertError) << bad;
  EXPECT_EQ(SwapDWord(0x11223344), 0x44332211u);
  EXPECT_EQ(SwapWord(0x1122), 0x2211);
  TGUID r1{}, r2{};
  RandomGUID(r1);
  RandomGUID(r2);
  EXPECT_FALSE(r1 == r2);
  // Item ids in a stream: count and bytes; a count of 0 or below is an empty id and nothing more is read.
  TMemoryStream m;
  StreamWriteItemId(m, TItemID{1, 2, 3});
  StreamWriteInteger(m, Integer(-5));
  // A marker right behind the negative count: reading it back as 0xAB shows that the empty id
  // consumed nothing beyond its count.
  StreamWriteByte(m, 0xAB);
  m.Seek64(0, soFromBeginning);
  EXPECT_EQ(StreamReadItemId(m), (TItemID{1, 2, 3}));
  EXPECT_TRUE(StreamReadItemId(m).empty());
  EXPECT_EQ(StreamReadByte(m), 0xAB);
  // The dynamic-info record: flag, three GUIDs, the name with its length, two 64-bit numbers.
  TMemoryStream di;
  TDynamicInfo info;
  info.GroupName = "Dg0";
  StreamWriteDynamicInfo(di, info);
  EXPECT_EQ(di.Data().size(), 1u + 3 * 16 + 4 + 3 + 8 + 8);
}

TEST(DevicesUnit, EnumerationLogIsOneZlibStreamOfCrlfLines) {
  TDrives d;
  d.EnumLogStart();
  d.EnumLogWriteLn("Enumerating devices...");
  uint8_t sector[512];
  for (int i = 0; i < 512; ++i) sector[i] = uint8_t(i);
  d.EnumLogDumpSector(7, sector);
  // Has to come before the log is unpacked, as it finishes the zlib stream; uncompress fails on an
  // unfinished one.
  d.EnumLogDone();
  std::vector<uint8_t> out(size_t(d.EnumLogSize()));
  // Goes in as the room available and comes back as the bytes produced. EnumLogSize gives the
  // uncompressed length, so the two must agree.
  uLongf n = out.size();
  ASSERT_EQ(uncompress(out.data(), &n, d.EnumLog().Data().data(), uLong(d.EnumLog().Data().size())), Z_OK);
  ASSERT_EQ(n, out.size());
  const std::string text(out.begin(), out.end());
  EXPECT_EQ(text.substr(0, 35), "Enumerating devices...\r\nSector: 7\r\n");
  EXPECT_EQ(text.substr(35, 49), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n");
  // The two text lines take 24 and 11 characters with their line ends. The 512 bytes make 32 rows
  // of 16, each 47 characters plus CRLF, so the whole is 35 + 1568 = 1603.
  EXPECT_EQ(text.size(), 24u + 11 + 32 * 49);
}

TEST(DeviceTree, UserSetsAndLostVolumesFindTheirDisksAgain) {
  Sample first;
  Sample second(true);
  // A user set with a partition on the serial-numbered drive, and the lost volume, stored with first's ids.
  auto* comp = new TST_LDMComponent(second.User);
  auto* part = new TSL_LDMPartition(comp);
  // The drive is at position 0 in first and 2 in second, so DiskNo can come out right only through
  // a search by id.
  part->DiskItemId = first.Drives->GetItemIdByIndex(first.Serial->InternalIndex);
  auto* orphan = new TSL_LDMPartition(comp);
  // Type and kind are those of a serial-number id, but the facts behind them are cut short, so it
  // names no drive. DiskAssigned starts true to show that the update clears it.
  orphan->DiskItemId = {1, 4, 0, 0};
  orphan->DiskAssigned = true;
  second.Lost->DiskId = first.Drives->GetItemIdByIndex(first.Serial->InternalIndex);
  // A stale position that the update has to replace with the one found through DiskId.
  second.Lost->DiskIndex = 77;
  EXPECT_TRUE(second.Drives->UpdateUserItems());
  EXPECT_TRUE(second.Drives->UpdateLostVolumes());
  EXPECT_TRUE(part->DiskAssigned);
  EXPECT_EQ(part->DiskNo, second.Serial->InternalIndex);
  EXPECT_FALSE(orphan->DiskAssigned);
  EXPECT_TRUE(second.Lost->DiskAssigned);
  EXPECT_EQ(second.Lost->DiskIndex, second.Serial->InternalIndex);
  second.Lost->DiskId = second.Drives->GetItemIdByIndex(second.Holiday->InternalIndex);  // a volume is no disk
  second.Drives->UpdateLostVolumes();
  EXPECT_FALSE(second.Lost->DiskAssigned);
}

TEST(DeviceTree, VolumesNamingEachOtherAsDiskDoNotLoop) {
  // Links from a damaged session: A lies on B and B on A.
  TDrives d;
  auto* list = new TST_SimpleVolumes(&d);
  auto* a = new TSL_SimpleVolume(list);
  auto* b = new TSL_SimpleVolume(list);
  d.CreateIndex(false);
  a->DiskAssigned = b->DiskAssigned = true;
  // Following DiskIndex from a leads to b and back to a without end, so every query that walks
  // such links needs a stop of its own.
  a->DiskIndex = b->InternalIndex;
  b->DiskIndex = a->InternalIndex;
  a->VolumeSize = b->VolumeSize = 10;
  std::vector<uint8_t> buf(512);
  bool cancel = false;
  d.OnReadSectorError = AbortReads();
  EXPECT_FALSE(d.ReadSectors(a->InternalIndex, 0, 1, buf.data(), &cancel));
  EXPECT_EQ(d.GetHeads(a->InternalIndex), 255u);
  EXPECT_TRUE(d.GetExtentList(a->InternalIndex).size() == 1);
  const TItemID id = d.GetItemIdByIndex(a->InternalIndex);
  // The bare volume record, although DiskAssigned is set: a disk that is itself a volume is not
  // nested into the id.
  EXPECT_EQ(id.size(), 50u);
  TItemID nested = id;
  // Byte 42 is the flag for a following drive id. Setting it and appending the volume's own id
  // makes a volume that claims to lie on a volume, and the lookup must refuse that.
  nested[42] = 1;
  nested.insert(nested.end(), id.begin(), id.end());
  EXPECT_EQ(d.GetItemIndexById(nested), -1);
  EXPECT_TRUE(d.GetSourceFiles(a->InternalIndex).empty());
}
