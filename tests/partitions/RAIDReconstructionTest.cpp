// RAID reconstruction of real sets: an NTFS volume made by mkntfs and filled through ntfs-3g, laid out over
// 2 to 5 member images by an independent script in RAID 0 and the RAID 5 layouts; the first result must be
// the set, and the volume it describes must read back byte for byte. Also the stored form, refused sets,
// empty members and unreadable sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "devices/DevicesTestSupport.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/session/KWEngine.h"
#include "engine/session/KWSessionFile.h"
#include "engine/foundation/KWStreams64.h"
#include "partitions/RAIDTestSupport.h"
#include "tests/common/Fixture.h"
#include "tests/common/Files.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

constexpr int kNTFSMiB = 64;
constexpr int kNTFSFiles = 7000;
// The second probe of every member (the first one that can step back a whole chunk) and its window.
constexpr int64_t kProbe = 2 * 16065;

std::string Script(const char* Name) { return std::string(KW_SOURCE_DIR) + "/tests/fixtures/" + Name; }

fs::path NtfsVolume() {
  if (!HaveTool("mkntfs") || !HaveTool("ntfs-3g")) {
    NoteFixtureMissing("not installed: mkntfs ntfs-3g");
    return {};
  }
  const std::string recipe = "make_raid_ntfs.sh " + std::to_string(kNTFSMiB) + " " + std::to_string(kNTFSFiles) + " v2";
  return CachedFixture(KW_FIXTURE_DIR, "raid-ntfs.img", recipe, [](const fs::path&, const fs::path& Out, std::string& Error) {
    return ShellStep(Script("make_raid_ntfs.sh") + " " + Quote(Out.string()) + " " + std::to_string(kNTFSMiB) + " " +
                         std::to_string(kNTFSFiles),
                     Error);
  });
}

fs::path HfsVolume() {
  if (!HaveTool("xorriso")) {
    NoteFixtureMissing("not installed: xorriso");
    return {};
  }
  return CachedFixture(KW_FIXTURE_DIR, "raid-hfs.img", "make_raid_hfs.sh 6000 v1",
                       [](const fs::path&, const fs::path& Out, std::string& Error) {
                         return ShellStep(Script("make_raid_hfs.sh") + " " + Quote(Out.string()) + " 6000", Error);
                       });
}

std::vector<uint8_t> ReadAll(const fs::path& P) {
  return kwtest::ReadFile(P);
}

// The volume's size and the region of its sequenced structures (the MFT, or the HFS+ catalog file), in
// sectors; Step is the distance of structure starts a probe must meet.
struct TVolumeFacts {
  int64_t Sectors = 0, MFTStart = 0, MFTSectors = 0, Step = 2;
};

TVolumeFacts FactsOf(const std::vector<uint8_t>& V) {
  TVolumeFacts f;
  f.Sectors = int64_t(V.size() / 512);
  int64_t lcn = 0;
  std::memcpy(&lcn, V.data() + 48, 8);
  f.MFTStart = lcn * V[13];
  while ((f.MFTStart + f.MFTSectors) * 512 + 4 <= int64_t(V.size()) &&
         std::memcmp(V.data() + (f.MFTStart + f.MFTSectors) * 512, "FILE", 4) == 0)
    f.MFTSectors += 2;
  return f;
}

uint32_t Big32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

// The catalog file of the first HFS+ volume header of an image (its first extent).
TVolumeFacts HFSFactsOf(const std::vector<uint8_t>& V) {
  TVolumeFacts f;
  f.Sectors = int64_t(V.size() / 512);
  f.Step = 1;
  for (size_t off = 1024; off + 512 <= V.size(); off += 512) {
    if (std::memcmp(V.data() + off, "H+\0\4", 4) != 0) continue;
    const uint32_t bs = Big32(V.data() + off + 40);
    if (bs < 512 || (bs & (bs - 1)) != 0) continue;
    const int64_t vol = int64_t(off) / 512 - 2;
    f.MFTStart = vol + int64_t(Big32(V.data() + off + 288)) * (bs / 512);
    f.MFTSectors = int64_t(Big32(V.data() + off + 292)) * (bs / 512);
    break;
  }
  return f;
}

struct TCase {
  TRAIDType Type;
  int N;
  uint32_t Chunk;  // sectors
  uint32_t Lead;   // sectors of each member before its RAID data
  int D = 1;
};

std::string CaseName(const TCase& C) {
  return std::string(LayoutName(C.Type)) + "-n" + std::to_string(C.N) + "-c" + std::to_string(C.Chunk) + "-l" +
         std::to_string(C.Lead) + "-d" + std::to_string(C.D);
}

// Where the volume goes on the logical disk: its MFT straddles the second probe of every member, and every
// member holds a record start of the MFT inside that probe's window (not parity).
int64_t PlaceVolume(const TCase& C, const TVolumeFacts& F) {
  const int64_t ndata = C.Type == rtRAID0 ? C.N : C.N - 1;
  int64_t place = (kProbe + 32 - C.Lead) * ndata - F.MFTStart - F.MFTSectors / 2;
  place -= place % 8;
  auto fits = [&](int64_t P) {
    for (int disk = 0; disk < C.N; ++disk) {
      bool hit = false;
      for (int64_t t = kProbe; t < kProbe + 64 && !hit; ++t) {
        const int64_t row = (t - C.Lead) / C.Chunk, within = (t - C.Lead) % C.Chunk;
        for (int64_t u = row * ndata; u < (row + 1) * ndata && !hit; ++u) {
          const TPlace p = PlaceOf(C.Type, C.N, u, C.D);
          if (p.Disk != disk || p.Row != row) continue;
          const int64_t logical = u * C.Chunk + within - P - F.MFTStart;
          hit = logical >= 0 && logical < F.MFTSectors && logical % F.Step == 0;
        }
      }
      if (!hit) return false;
    }
    return true;
  };
  for (int64_t step = 0; step < 64; ++step)
    for (int64_t p : {place + step * 8, place - step * 8})
      if (p >= 0 && fits(p)) return p;
  return -1;
}

struct TMembers {
  fs::path Dir;
  int64_t Place = 0, Rows = 0;
};

TMembers MakeMembers(const TCase& C, const fs::path& Volume, const TVolumeFacts& F) {
  TMembers m;
  m.Place = PlaceVolume(C, F);
  if (m.Place < 0) return m;
  const int64_t ndata = C.Type == rtRAID0 ? C.N : C.N - 1;
  m.Rows = std::max<int64_t>((66000 + C.Chunk - 1) / C.Chunk, (m.Place + F.Sectors) / (ndata * C.Chunk) + 1);
  const std::string args = Quote(Volume.string()) + " " + std::to_string(m.Place) + " " + LayoutName(C.Type) + " " +
                           std::to_string(C.N) + " " + std::to_string(C.Chunk) + " " + std::to_string(C.Lead) + " " +
                           std::to_string(m.Rows);
  m.Dir = CachedFixture(KW_FIXTURE_DIR, "raid-" + Volume.stem().string() + "-" + CaseName(C), args + " v1",
                        [&](const fs::path&, const fs::path& Out, std::string& Error) {
                          fs::create_directories(Out);
                          return ShellStep("/usr/bin/python3 " + Quote(Script("raid_members.py")) + " " + args + " " +
                                               Quote((Out / "m").string()) + " " + std::to_string(C.D),
                                           Error);
                        });
  return m;
}

// Reads sectors of a device of the tree into one buffer.
std::vector<uint8_t> ReadDevice(TDrives& D, int Index, int64_t First, int64_t Count) {
  std::vector<uint8_t> r(size_t(Count) * 512);
  for (int64_t s = 0; s < Count; s += 2048) {
    const uint32_t n = uint32_t(std::min<int64_t>(2048, Count - s));
    if (!D.ReadSectors(Index, uint32_t(First + s), n, r.data() + s * 512, nullptr)) return {};
  }
  return r;
}

std::vector<std::string> Results(const TRAIDReconstruction& R) {
  std::vector<std::string> r;
  for (int i = 0; i < R.GetConfigsCount(); ++i) r.push_back(Describe(*R.GetConfig(i)));
  return r;
}

class RAIDRealSets : public ::testing::TestWithParam<TCase> {};

// The members of the case made from Volume, reconstructed; the first result must be the set, must survive
// the stored form, and must read Volume back byte for byte.
void CheckRealSet(const TCase& c, const fs::path& volume, const std::vector<uint8_t>& original,
                  const TVolumeFacts& facts) {
  const TMembers members = MakeMembers(c, volume, facts);
  ASSERT_GE(members.Place, 0) << "no placement puts the MFT under every member's probe";
  KW_REQUIRE_BUILT(members.Dir);

  // The members reach the reconstruction in a shuffled order.
  TDrives drives;
  std::vector<Integer> given;
  TSyntheticSet expect{c.Type, c.N, c.Chunk, c.D, std::vector<uint32_t>(size_t(c.N), c.Lead), std::vector<int>(size_t(c.N))};
  for (int i = 0; i < c.N; ++i) {
    const int disk = (i * (c.N - 1) + 1) % c.N;
    const std::string file = (members.Dir / ("m" + std::to_string(disk) + ".img")).string();
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(file), false);
    std::string err;
    ASSERT_TRUE(img->Open(err)) << err;
    expect.MemberOfDisk[size_t(disk)] = i;
  }
  drives.CreateIndex(false);
  for (Integer i = 0; i < drives.GetCount(); ++i)
    if (drives.GetItemType(i) == INDEX_DISK_IMAGE) given.push_back(i);
  ASSERT_EQ(given.size(), size_t(c.N));

  auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());
  ASSERT_NE(r, nullptr);
  Int64 lastPos = -1;
  bool ordered = true;
  auto progress = [&](Integer, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
    if (ordered && !(Total == 100000000 && Pos >= 0 && Pos <= Total))
      ADD_FAILURE() << "progress " << Pos << " of " << Total;
    ordered = ordered && Total == 100000000 && Pos >= 0 && Pos <= Total;
    lastPos = Pos;
  };
  ASSERT_TRUE(r->ScanDrives(drives, given, c.N, progress));
  ASSERT_TRUE(r->FindConfigurations(progress));
  EXPECT_TRUE(ordered);
  if (std::getenv("KW_RAID_DEBUG")) {
    for (int d = 0; d < c.N; ++d) {
      std::string s = "member " + std::to_string(d) + ":";
      for (TMFTBlock* b = r->FMFTBlocks[size_t(d)]; b; b = b->Next)
        s += " [" + std::to_string(b->FirstNo) + "-" + std::to_string(b->LastNo) + "@" + std::to_string(b->FirstSector) + "]";
      int files = 0, index = 0, numbered = 0;
      for (THFSFileRecord* f = r->FHFSFileRecords[size_t(d)]; f; f = f->Next) files++, numbered += f->TreeBlock != 0;
      for (THFSIndexRecord* x = r->FHFSIndexRecords[size_t(d)]; x; x = x->Next) index++;
      s += " nodes " + std::to_string(files) + " numbered " + std::to_string(numbered) + " index records " + std::to_string(index);
      for (TDelta* x = r->FDeltas[size_t(d)]; x; x = x->Next())
        s += " (" + std::to_string(x->dA()) + "," + std::to_string(x->dB()) + ")";
      std::printf("%s\n", s.c_str());
    }
  }
  ExpectFirstResultIs(*r, expect);
  if (::testing::Test::HasFailure()) return;

  // Saved with the device tree and loaded back: the same results, and the same again when recomputed from the
  // stored structures without the disks.
  TMemoryStream stored;
  TStaticWriter(stored).Write(drives);
  stored.Seek64(0, soFromBeginning);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(stored).Read();
  auto* loadedDrives = dynamic_cast<TDrives*>(loaded.get());
  ASSERT_NE(loadedDrives, nullptr);
  auto* again = dynamic_cast<TRAIDReconstruction*>(loadedDrives->FindRAIDReconstruction());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Results(*again), Results(*r));
  EXPECT_EQ(again->GetDrivesCount(), c.N);
  ASSERT_TRUE(again->FindConfigurations(nullptr));
  EXPECT_EQ(Results(*again), Results(*r));

  const TRAIDConfiguration& best = *r->GetConfig(0);
  EXPECT_EQ(best.ComponentSize, members.Rows * c.Chunk);
  TST_LDMVolume* vol = CreateVolumeForRAIDConfiguration(drives, best);
  drives.CreateIndex(false);
  ASSERT_EQ(drives.GetItemType(vol->InternalIndex), INDEX_USER);
  const auto got = ReadDevice(drives, vol->InternalIndex, members.Place, facts.Sectors);
  ASSERT_EQ(got.size(), original.size());
  EXPECT_TRUE(got == original) << "the rebuilt volume differs from the original";
}

TEST_P(RAIDRealSets, FirstResultIsTheSetAndReadsTheVolume) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "python3");
  const fs::path volume = NtfsVolume();
  KW_REQUIRE_BUILT(volume);
  const std::vector<uint8_t> original = ReadAll(volume);
  const TVolumeFacts facts = FactsOf(original);
  ASSERT_GT(facts.MFTSectors, 8000) << "the MFT should span many stripe units";
  CheckRealSet(GetParam(), volume, original, facts);
}

// The same through the HFS+ path: catalog nodes numbered through the index records that point to them.
class RAIDRealHFSSets : public ::testing::TestWithParam<TCase> {};

TEST_P(RAIDRealHFSSets, FirstResultIsTheSetAndReadsTheVolume) {
  KW_REQUIRE_TOOLS("xorriso", "python3");
  const fs::path volume = HfsVolume();
  KW_REQUIRE_BUILT(volume);
  const std::vector<uint8_t> original = ReadAll(volume);
  const TVolumeFacts facts = HFSFactsOf(original);
  ASSERT_GT(facts.MFTSectors, 4000) << "the catalog should span many stripe units";
  CheckRealSet(GetParam(), volume, original, facts);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RAIDRealHFSSets,
                         ::testing::Values(TCase{rtRAID0, 3, 64, 0}, TCase{rtRAID5_bk_dynamic, 3, 128, 34},
                                           TCase{rtRAID5_fw, 4, 32, 0}),
                         [](const ::testing::TestParamInfo<TCase>& I) {
                           std::string n = CaseName(I.param);
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

INSTANTIATE_TEST_SUITE_P(
    Layouts, RAIDRealSets,
    ::testing::Values(TCase{rtRAID0, 2, 128, 0}, TCase{rtRAID0, 4, 32, 16}, TCase{rtRAID5_bk, 3, 64, 0},
                      TCase{rtRAID5_bk_dynamic, 4, 128, 34}, TCase{rtRAID5_fw, 5, 32, 0},
                      TCase{rtRAID5_fw_dynamic, 3, 512, 418}, TCase{rtRAID5_HP, 4, 64, 34, 2}),
    [](const ::testing::TestParamInfo<TCase>& I) {
      std::string n = CaseName(I.param);
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });


// Sparse member images of the given sizes (sectors), opened as devices; answers their index positions.
std::vector<Integer> SparseMembers(TDrives& Drives, const std::string& Stem, const std::vector<int64_t>& Sectors) {
  std::vector<Integer> r;
  for (size_t i = 0; i < Sectors.size(); ++i) {
    const fs::path f = ScratchDir() / (Stem + std::to_string(i) + ".img");
    fs::remove(f);
    std::ofstream(f).close();
    fs::resize_file(f, uintmax_t(Sectors[i]) * 512);
    TST_DiskImage* img = Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(f.string()), false);
    std::string err;
    EXPECT_TRUE(img->Open(err)) << err;
  }
  Drives.CreateIndex(false);
  for (Integer i = 0; i < Drives.GetCount(); ++i)
    if (Drives.GetItemType(i) == INDEX_DISK_IMAGE) r.push_back(i);
  return r;
}

// A set whose members could hold more than 2^32 sectors cannot be named by the 32-bit sectors of the
// collected structures: it is refused with a message before anything is read.
TEST(RAIDEdges, SetAbove2TiBIsRefused) {
  TDrives drives;
  const int64_t tib = int64_t(1) << 31;  // sectors
  const auto idx = SparseMembers(drives, "raid-huge-", {tib + 1024, tib + 4096, tib + 2048});
  ASSERT_EQ(idx.size(), 3u);
  auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());
  Int64 reads = 0;
  auto progress = [&](Integer Code, Int64, Int64, const std::u16string&, bool&) { reads += Code == 72 || Code == 71; };
  try {
    r->ScanDrives(drives, idx, 3, progress);
    ADD_FAILURE() << "a set of three halves of 2 TiB was taken";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(r->RefusedReason.empty());
  // The bound is the smallest member times the member count.
  EXPECT_EQ(r->VolumeBound(), (tib + 1024) * 3);
  for (auto& f : fs::directory_iterator(ScratchDir()))
    if (f.path().filename().string().rfind("raid-huge-", 0) == 0) fs::remove(f.path());
}

// Members that hold nothing: every stage runs to its end, quickly, and finds no configuration. A member too
// small to be probed is still scanned at its beginning.
TEST(RAIDEdges, EmptyMembersGiveNoResults) {
  TDrives drives;
  const auto idx = SparseMembers(drives, "raid-empty-", {80000, 80000, 80000, 16129});
  auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());
  Int64 last = 0;
  auto progress = [&](Integer, Int64, Int64 Pos, const std::u16string&, bool&) { last = Pos; };
  ASSERT_TRUE(r->ScanDrives(drives, idx, 4, progress));
  EXPECT_EQ(last, 95000000);
  ASSERT_TRUE(r->FindConfigurations(progress));
  EXPECT_EQ(r->GetConfigsCount(), 0);
  EXPECT_GE(last, 95000000);
  EXPECT_LE(last, 100000000);
  EXPECT_EQ(r->GetChildrensCount(), 4) << "one scan result per member";
  for (size_t d = 0; d < 4; ++d) EXPECT_EQ(r->FMFTFileRecords[d], nullptr);
}

TEST(RAIDEdges, CancelStopsTheScan) {
  TDrives drives;
  const auto idx = SparseMembers(drives, "raid-cancel-", {80000, 80000});
  auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());
  int after = 0;
  auto progress = [&](Integer Code, Int64, Int64, const std::u16string&, bool& Cancel) {
    if (Code != 71) return;
    ++after;
    Cancel = true;
  };
  EXPECT_FALSE(r->ScanDrives(drives, idx, 2, progress));
  EXPECT_EQ(after, 1) << "stage 2 stops at its first report after the cancel";
  EXPECT_EQ(r->GetDrivesCount(), 2) << "members stay after a cancel";
}

// Members read through a stand-in for the system reader, with a band of sectors that cannot be read on one
// member: those read as zeros, and the set is still found first.
class TMemberDrives : public TDrives {
public:
  std::vector<std::vector<uint8_t>> Media;
  std::vector<Integer> IndexOf;
  std::set<std::pair<Integer, Cardinal>> Bad;
  int Failed = 0;

  Integer AddMember(std::vector<uint8_t> Medium) {
    auto* drives = FindDirectChild<TST_PhysicalDrives>();
    if (!drives) drives = new TST_PhysicalDrives(this);
    auto* d = new TST_PhysicalDrive(drives);
    d->Name = "Member " + std::to_string(Media.size());
    d->NTInterface = "/dev/null/member" + std::to_string(Media.size());
    d->SectCnt = Int64(Medium.size() / 512);
    Media.push_back(std::move(Medium));
    CreateIndex(false);
    IndexOf.push_back(GetCount() - 1);
    return GetCount() - 1;
  }
  bool ReadSectors_Physical(Integer DriveIndex, TSector First, Cardinal Count, void* Buffer) override {
    const auto it = std::find(IndexOf.begin(), IndexOf.end(), DriveIndex);
    if (it == IndexOf.end()) return false;
    const auto& m = Media[size_t(it - IndexOf.begin())];
    for (Cardinal s = First; s < First + Count; ++s)
      if (Bad.count({DriveIndex, s}) || (uint64_t(s) + 1) * 512 > m.size()) {
        ++Failed;
        SetReadError("Input/output error", s);
        return false;
      }
    std::memcpy(Buffer, m.data() + size_t(First) * 512, size_t(Count) * 512);
    return true;
  }
};

TEST(RAIDEdges, UnreadableSectorsReadAsZeros) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "python3");
  const fs::path volume = NtfsVolume();
  KW_REQUIRE_BUILT(volume);
  const TCase c{rtRAID5_bk, 3, 64, 0};
  const TVolumeFacts facts = FactsOf(ReadAll(volume));
  const TMembers members = MakeMembers(c, volume, facts);
  ASSERT_GE(members.Place, 0);
  KW_REQUIRE_BUILT(members.Dir);
  TMemberDrives drives;
  std::vector<Integer> idx;
  for (int i = 0; i < 3; ++i) idx.push_back(drives.AddMember(ReadAll(members.Dir / ("m" + std::to_string(i) + ".img"))));
  for (Cardinal s = 31000; s < 31200; ++s) drives.Bad.insert({idx[1], s});
  auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());
  ASSERT_TRUE(r->ScanDrives(drives, idx, 3, nullptr));
  EXPECT_GT(drives.Failed, 0);
  for (TMFTFileRecord* x = r->FMFTFileRecords[1]; x; x = x->Next)
    EXPECT_FALSE(x->Sector >= 31000 && x->Sector < 31200) << "a record in the unreadable band at " << x->Sector;
  ASSERT_TRUE(r->FindConfigurations(nullptr));
  TSyntheticSet expect{c.Type, 3, 64, 1, {0, 0, 0}, {0, 1, 2}};
  ExpectFirstResultIs(*r, expect);
}

// A session saved at the devices page keeps the RAID position once the reconstruction holds results.
TEST(RAIDEdges, SessionWithResultsIsARAIDSession) {
  TEngine engine;
  Integer position = 0;
  std::string description;
  SessionHeaderFor(engine, 5, "Devices", position, description);
  EXPECT_EQ(position, 5);
  auto* r = dynamic_cast<TRAIDReconstruction*>(engine.Drives()->GetRAIDReconstruction());
  ASSERT_NE(r, nullptr);
  SessionHeaderFor(engine, 5, "Devices", position, description);
  EXPECT_EQ(position, 5) << "a reconstruction without results";
  r->FConfigs.push_back(std::make_unique<TRAIDConfiguration>());
  SessionHeaderFor(engine, 5, "Devices", position, description);
  EXPECT_EQ(position, 23);
  EXPECT_EQ(description, "RAID Reconstruction");
  SessionHeaderFor(engine, 8, "Files", position, description);
  EXPECT_EQ(position, 8);
}

}  // namespace
