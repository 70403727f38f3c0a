// Real dynamic disks made by Windows Server 2003 R2 and 2008 R2: the groups, volumes, components and
// partitions found must be those ldmtool reports, and every volume must read back the bytes of
// ldmtool's own mapping.
#include "devices/VolumeSetsTestSupport.h"
#include "engine/devices/KWDrivesEnum.h"
#include "engine/filesystems/KWNTfs.h"

using namespace kw;
using namespace kwtest;

namespace {

// One "part" line of ldm.txt. Start, Size and DataStart are compared as read with the partition's
// Data.Start, Data.Size and DiskLogicalStart, so they must be in the engine's units.
struct TExpectPart {
  std::string Name, Device, DiskGuid;
  int64_t Start = 0, Size = 0, DataStart = 0;
};
// Type keeps ldmtool's own word; the tests single out "mirrored", "striped" and "RAID5" and treat
// anything else as spanned. A Chunk of 0 means there is no stripe size to compare.
struct TExpectVolume {
  std::string Name, Type;
  int64_t Size = 0, Chunk = 0;
  std::vector<TExpectPart> Parts;
};
struct TExpectGroup {
  std::string Guid, Name;
  std::vector<TExpectVolume> Volumes;
};

// The nesting comes from line order alone: a volume joins the last group read and a part the last
// volume, so ldm.txt must list each parent before its children. Lines of another kind are skipped,
// and a file that cannot be opened gives an empty list.
std::vector<TExpectGroup> ReadSummary(const fs::path& Dir) {
  std::vector<TExpectGroup> r;
  std::ifstream f(Dir / "ldm.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "group") {
      r.emplace_back();
      s >> r.back().Guid;
      // The name runs to the end of the line because it may contain spaces; std::ws first drops
      // the blank after the GUID.
      std::getline(s >> std::ws, r.back().Name);
    } else if (kind == "volume") {
      TExpectVolume v;
      s >> v.Name >> v.Type >> v.Size >> v.Chunk;
      r.back().Volumes.push_back(v);
    } else if (kind == "part") {
      TExpectPart p;
      // The disk GUID comes last in the file, unlike in the struct.
      s >> p.Name >> p.Device >> p.Start >> p.Size >> p.DataStart >> p.DiskGuid;
      r.back().Volumes.back().Parts.push_back(p);
    }
  }
  return r;
}

std::vector<fs::path> DiskImages(const fs::path& Dir, const std::string& Without = {}) {
  std::vector<fs::path> r;
  for (const auto& e : fs::directory_iterator(Dir))
    if (e.path().extension() == ".img" && e.path().filename() != Without) r.push_back(e.path());
  // Directory iteration has no fixed order; sorting opens the disks in the same order on every
  // run.
  std::sort(r.begin(), r.end());
  return r;
}

// SetUp only loads the expectations. A test then calls Enumerate, with the disks it wants left
// out, before it uses FindGroup or FindVolume, because both go through Groups, which is null until
// then.
class LDMRealDisks : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = LdmFixture();
    KW_REQUIRE_BUILT(Dir);
    Expected = ReadSummary(Dir);
    // The tests loop over Expected, so an empty summary would let them pass without checking a
    // single volume.
    ASSERT_EQ(Expected.size(), 2u);
  }
  // Opens the disks (all but Without) and reads their groups into a fresh tree.
  void Enumerate(const std::string& Without = {}, const std::string& Without2 = {}) {
    Drives = std::make_unique<TDrives>();
    auto files = DiskImages(Dir, Without);
    // Without is compared as a bare file name, but here the list already holds full paths, so
    // Without2 needs Dir in front to match.
    if (!Without2.empty()) files.erase(std::remove(files.begin(), files.end(), Dir / Without2), files.end());
    for (int i : OpenRawImages(*Drives, files)) ASSERT_GE(i, 0);
    Groups = new TST_LDMGroups(Drives.get());
    ReadLDMGroups(*Drives, Groups);
    // Indexing comes after the groups are read, so that it covers their volumes; the tests address
    // those by InternalIndex.
    Drives->CreateIndex(false);
  }
  TST_LDMGroup* FindGroup(const std::string& Guid) {
    for (int g = 0; g < Groups->GetGroupsCount(); ++g)
      if (Groups->GetGroups(g)->GroupId == ParseGUIDText(Guid)) return Groups->GetGroups(g);
    return nullptr;
  }
  TST_LDMVolume* FindVolume(const std::string& Guid, const std::string& Name) {
    TST_LDMGroup* g = FindGroup(Guid);
    // The test of g in the loop condition makes an unknown group end in null, just like an unknown
    // volume name.
    for (int v = 0; g && v < g->GetVolumesCount(); ++v)
      if (g->GetVolume(v)->Data.Name == Name) return g->GetVolume(v);
    return nullptr;
  }
  // For example, volume Raid1 of group 03c0c4fc-8b6f-402b-9431-4be2e5823b1c is compared with
  // 03c0c4fc-8b6f-402b-9431-4be2e5823b1c-Raid1.vol. The GUID text goes in unchanged, so ldm.txt
  // and the file names must spell it alike.
  fs::path VolumeImage(const std::string& Guid, const std::string& Name) { return Dir / (Guid + "-" + Name + ".vol"); }

  fs::path Dir;
  std::vector<TExpectGroup> Expected;
  std::unique_ptr<TDrives> Drives;
  TST_LDMGroups* Groups = nullptr;
};

TEST_F(LDMRealDisks, GroupsVolumesAndPartitionsAreThoseLdmtoolReports) {
  Enumerate();
  ASSERT_EQ(Groups->GetGroupsCount(), 2);
  for (const auto& eg : Expected) {
    SCOPED_TRACE(eg.Name);
    TST_LDMGroup* g = FindGroup(eg.Guid);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GroupName, eg.Name);
    // Equal counts, together with finding each expected name below, also rule out surplus volumes.
    ASSERT_EQ(g->GetVolumesCount(), int(eg.Volumes.size()));
    for (const auto& ev : eg.Volumes) {
      SCOPED_TRACE(ev.Name);
      TST_LDMVolume* v = FindVolume(eg.Guid, ev.Name);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Data.Size, ev.Size);
      EXPECT_TRUE(v->Good);
      EXPECT_TRUE(v->AllDisksFound);
      // ldmtool lists a mirror's partitions one per copy; the other kinds are one component.
      const bool mirror = ev.Type == "mirrored";
      ASSERT_EQ(v->GetComponentsCount(), mirror ? int(ev.Parts.size()) : 1);
      // Partitions are flattened component by component to line up with ldmtool's flat list: a
      // two-way mirror gives two components with one part each, a three-disk stripe one component
      // with three.
      std::vector<TSL_LDMPartition*> parts;
      for (int c = 0; c < v->GetComponentsCount(); ++c) {
        TST_LDMComponent* comp = v->GetComponents(c);
        EXPECT_TRUE(comp->Good);
        // Each half of a mirror is a component of its own, so "mirrored" falls through to the
        // spanned type, as simple volumes do.
        const Byte want = ev.Type == "striped" ? COMPONENT_TYPE_STRIPE
                          : ev.Type == "RAID5" ? COMPONENT_TYPE_RAID5_BKDYN
                                               : COMPONENT_TYPE_SPANNED;
        EXPECT_EQ(comp->Data.ComponentType, want);
        if (ev.Chunk) {
          EXPECT_EQ(comp->Data.StripeSize, ev.Chunk);
        }
        for (int p = 0; p < comp->GetPartitionsCount(); ++p) parts.push_back(comp->GetPartitions(p));
      }
      // Must hold before the loop, which uses the same index for both lists; the order of
      // partitions therefore counts too.
      ASSERT_EQ(parts.size(), ev.Parts.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        const TExpectPart& ep = ev.Parts[i];
        SCOPED_TRACE(ep.Name);
        EXPECT_EQ(parts[i]->Data.Name, ep.Name);
        EXPECT_EQ(parts[i]->Data.Start, ep.Start);
        EXPECT_EQ(parts[i]->Data.Size, ep.Size);
        EXPECT_EQ(parts[i]->DiskLogicalStart, ep.DataStart);
        // Asserted because DiskNo is used to find the device file next.
        ASSERT_TRUE(parts[i]->DiskAssigned);
        EXPECT_EQ(DeviceFileOf(*Drives, parts[i]->DiskNo), ep.Device);
        const TGUID g = ParseGUIDText(ep.DiskGuid);
        // The GUID may be held in either field order, so a match with ldmtool's text before or
        // after swapping is accepted.
        EXPECT_TRUE(parts[i]->Disk.DiskGUID == g || SwapGUIDFields(parts[i]->Disk.DiskGUID) == g);
        EXPECT_FALSE(parts[i]->DiskItemId.empty());
      }
    }
  }
}

TEST_F(LDMRealDisks, EveryVolumeReadsTheBytesOfLdmtoolsMapping) {
  Enumerate();
  const fs::path out = ScratchDir();
  for (const auto& eg : Expected)
    for (const auto& ev : eg.Volumes) {
      SCOPED_TRACE(eg.Name + " " + ev.Name);
      TST_LDMVolume* v = FindVolume(eg.Guid, ev.Name);
      ASSERT_NE(v, nullptr);
      // Confirms that the index entry is a dynamic volume before any bytes are read through it.
      ASSERT_EQ(Drives->GetItemType(v->InternalIndex), INDEX_LDM);
      // The group GUID keeps volumes of the same name in different groups apart.
      const fs::path got = out / (ev.Name + "-" + eg.Guid + ".got");
      ASSERT_TRUE(DumpBySectors(*Drives, v->InternalIndex, got));
      EXPECT_TRUE(SameFiles(got, VolumeImage(eg.Guid, ev.Name)));
      // Deleted at once, so that full copies of all volumes do not pile up in the scratch
      // directory.
      fs::remove(got);
    }
}

TEST_F(LDMRealDisks, TheNTFSInsideEveryVolumeIsAcceptedByTheNTFSStructureTests) {
  Enumerate();
  for (const auto& eg : Expected)
    for (const auto& ev : eg.Volumes) {
      SCOPED_TRACE(eg.Name + " " + ev.Name);
      TST_LDMVolume* v = FindVolume(eg.Guid, ev.Name);
      ASSERT_NE(v, nullptr);
      std::vector<uint8_t> boot(512);
      ASSERT_TRUE(Drives->ReadSectors(v->InternalIndex, 0, 1, boot.data(), nullptr));
      // The geometry fields below are used for sizes and positions, so the sector has to pass
      // first.
      ASSERT_TRUE(IsNTFSBootSectorValid(boot.data(), 512, v->Data.Size));
      // Record 0 of the MFT ($MFT itself), read through the volume.
      int64_t mftCluster;
      // Offset 0x30 holds the MFT's first cluster as a little-endian 64-bit number; memcpy reads
      // it without alignment trouble, on a little-endian host.
      std::memcpy(&mftCluster, &boot[0x30], 8);
      const int8_t clustersPerRecord = int8_t(boot[0x40]);
      // A negative value is a power of two in bytes: 0xF6 is -10, giving 1 << 10 = 1024. A
      // positive one counts clusters: 1 with 8 sectors per cluster gives 1 * 8 * 512 = 4096.
      const size_t recordBytes = clustersPerRecord < 0 ? size_t(1) << -clustersPerRecord : size_t(clustersPerRecord) * boot[0x0D] * 512;
      std::vector<uint8_t> record(recordBytes);
      // Clusters become 512-byte sectors: cluster 4 at 8 sectors each starts at sector 32, and a
      // 1024-byte record takes 2 sectors.
      ASSERT_TRUE(Drives->ReadSectors(v->InternalIndex, uint32_t(mftCluster * boot[0x0D]), uint32_t(recordBytes / 512),
                                      record.data(), nullptr));
      EXPECT_TRUE(IsNTFILERecordValid(record.data(), record.size(), v->Data.Size));
    }
}

TEST_F(LDMRealDisks, Raid5WithOneMemberRemovedStillReadsAndHoldsNTFS) {
  Enumerate("ldm-2003r2-raid5-2.img");
  const std::string guid = "03c0c4fc-8b6f-402b-9431-4be2e5823b1c";
  // Raid1 is only the volume's name; the set is RAID5.
  TST_LDMVolume* v = FindVolume(guid, "Raid1");
  ASSERT_NE(v, nullptr);
  // Shows that the removed image really belonged to this volume; otherwise the test would read an
  // intact set.
  EXPECT_FALSE(v->AllDisksFound);
  std::vector<std::string> reported;
  Drives->OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg, bool,
                                  TOnReadSectorErrorAction& A) {
    reported.push_back(Msg);
    A = rseaAbort;
  };
  const fs::path got = ScratchDir() / "raid5-degraded.img";
  ASSERT_TRUE(DumpBySectors(*Drives, v->InternalIndex, got));
  // Rebuilding from parity must happen silently: the callback is not consulted for a member that
  // can be recovered.
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(SameFiles(got, VolumeImage(guid, "Raid1")));
  // The Sleuth Kit reads the NTFS inside the rebuilt volume.
  if (Shell("command -v fsstat >/dev/null 2>&1") == 0) {
    // The pipeline's exit status is grep's, so the check passes only if the NTFS line was printed.
    // Without fsstat the byte comparison above still stands.
    EXPECT_TRUE(RunOk("fsstat " + Quote(got.string()) + " 2>/dev/null | grep -q 'File System Type: NTFS'"));
  }
}

TEST_F(LDMRealDisks, Raid5WithTwoMembersRemovedFailsWithTheParityMessage) {
  Enumerate("ldm-2003r2-raid5-2.img", "ldm-2003r2-raid5-3.img");
  TST_LDMVolume* v = FindVolume("03c0c4fc-8b6f-402b-9431-4be2e5823b1c", "Raid1");
  ASSERT_NE(v, nullptr);
  std::vector<std::string> reported;
  Drives->OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg, bool CanAbort,
                                  TOnReadSectorErrorAction& A) {
    reported.push_back(Msg);
    // Abort is answered only where it is allowed; the read below passes a cancel flag, which the
    // abort then sets.
    A = CanAbort ? rseaAbort : rseaIgnore;
  };
  std::vector<uint8_t> buf(512 * 512);
  bool cancel = false;
  // Row 0 of a left-symmetric set of three keeps column 0 on the one disk that is left: stripe 1 is lost.
  EXPECT_FALSE(Drives->ReadSectors(v->InternalIndex, 128, 256, buf.data(), &cancel));
  EXPECT_TRUE(cancel);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "Not enough disks to recover sector from parity block.");
  EXPECT_EQ(Drives->LastReadError, "Not enough disks to recover sector from parity block.");
}

TEST_F(LDMRealDisks, MirrorWithOneHalfMissingReadsTheOtherHalf) {
  Enumerate("ldm-2003r2-mirrored-1.img");
  const std::string guid = "03c0c4fc-8b6f-402b-9431-4be2e5823b1c";
  TST_LDMVolume* v = FindVolume(guid, "Volume3");
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->AllDisksFound);
  int reports = 0;
  Drives->OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                  TOnReadSectorErrorAction&) { ++reports; };
  const fs::path got = ScratchDir() / "mirror-half.img";
  ASSERT_TRUE(DumpBySectors(*Drives, v->InternalIndex, got));
  // The callback leaves the action untouched, and an ignored error can still end in a successful,
  // zero-filled read, so success alone would not prove that the other half was used.
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(SameFiles(got, VolumeImage(guid, "Volume3")));
}

TEST_F(LDMRealDisks, GroupsSaveWithTheTreeAndLoadBack) {
  Enumerate();
  TMemoryStream m;
  {
    // The inner scope ends the writer before its bytes are taken from m.
    TStaticWriter w(m);
    w.Write(*Groups);
  }
  TMemoryStream in(m.Data());
  TStaticReader r(in);
  std::unique_ptr<TStaticTree> loaded = r.Read();
  // Read returns the base tree type; loaded keeps ownership and copy only borrows from it.
  auto* copy = dynamic_cast<TST_LDMGroups*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->GetGroupsCount(), Groups->GetGroupsCount());
  for (int g = 0; g < copy->GetGroupsCount(); ++g) {
    // Groups, volumes, components and partitions are compared by position, so loading must also
    // preserve their order. The count asserted at each level keeps the shared index valid in both
    // trees.
    TST_LDMGroup *a = Groups->GetGroups(g), *b = copy->GetGroups(g);
    EXPECT_EQ(a->GroupId, b->GroupId);
    EXPECT_EQ(a->GroupName, b->GroupName);
    ASSERT_EQ(a->GetVolumesCount(), b->GetVolumesCount());
    for (int v = 0; v < a->GetVolumesCount(); ++v) {
      TST_LDMVolume *va = a->GetVolume(v), *vb = b->GetVolume(v);
      EXPECT_EQ(va->Data.Name, vb->Data.Name);
      EXPECT_EQ(va->Data.Size, vb->Data.Size);
      EXPECT_EQ(va->Data.VolumeGUID, vb->Data.VolumeGUID);
      ASSERT_EQ(va->GetComponentsCount(), vb->GetComponentsCount());
      for (int c = 0; c < va->GetComponentsCount(); ++c) {
        TST_LDMComponent *ca = va->GetComponents(c), *cb = vb->GetComponents(c);
        EXPECT_EQ(ca->Data.ComponentType, cb->Data.ComponentType);
        EXPECT_EQ(ca->Data.StripeSize, cb->Data.StripeSize);
        ASSERT_EQ(ca->GetPartitionsCount(), cb->GetPartitionsCount());
        for (int p = 0; p < ca->GetPartitionsCount(); ++p) {
          EXPECT_EQ(ca->GetPartitions(p)->Data.Start, cb->GetPartitions(p)->Data.Start);
          EXPECT_EQ(ca->GetPartitions(p)->DiskLogicalStart, cb->GetPartitions(p)->DiskLogicalStart);
          EXPECT_EQ(ca->GetPartitions(p)->DiskItemId, cb->GetPartitions(p)->DiskItemId);
        }
      }
    }
  }
}

}  // namespace

// The whole enumeration run finds the dynamic volumes of the disks in the tree: every volume ldmtool
// lists becomes a device of its own, recognised as NTFS.
TEST_F(LDMRealDisks, EnumerationListsEveryDynamicVolumeAsADevice) {
  // Enumerate is not used here: EnumDrives has to find the groups by itself. Groups stays null, so
  // the volumes are collected from the device index instead of through FindVolume.
  Drives = std::make_unique<TDrives>();
  for (int i : OpenRawImages(*Drives, DiskImages(Dir))) ASSERT_GE(i, 0);
  TEnumOptions Options;
  Options.DiscoverDrives = false;
  // /dev/null reads as empty, which keeps the mounts of the machine running the test out of the
  // result.
  Options.MountInfo = "/dev/null";
  EnumDrives(*Drives, Options);
  struct TFound {
    TGUID Group;
    std::string Name, Sys;
  };
  std::vector<TFound> Found;
  for (Integer i = 0; i < Drives->GetCount(); ++i)
    if (Drives->GetItemType(i) == INDEX_LDM)
      if (auto* v = dynamic_cast<TST_LDMVolume*>(Drives->GetItem(i)))
        if (auto* g = dynamic_cast<TST_LDMGroup*>(v->Owner())) Found.push_back({g->GroupId, v->Data.Name, v->Sys});
  size_t Want = 0;
  for (const auto& eg : Expected)
    for (const auto& ev : eg.Volumes) {
      ++Want;
      const auto f = std::find_if(Found.begin(), Found.end(), [&](const TFound& x) {
        return x.Group == ParseGUIDText(eg.Guid) && x.Name == ev.Name;
      });
      // Asserted because f is dereferenced next.
      ASSERT_NE(f, Found.end()) << eg.Name << "/" << ev.Name;
      EXPECT_EQ(f->Sys, "NTFS") << eg.Name << "/" << ev.Name;
    }
  // Every expected volume was found above, so an equal total means that none is listed twice and
  // no unexpected one appears.
  EXPECT_EQ(Found.size(), Want);
}
