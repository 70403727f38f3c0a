// Volume-set reading: the worked layout examples, and whole volumes laid out over member images by the
// independent layout tool and read back through TDrives::ReadSectors (striped, spanned, mirrored, the
// four md parity layouts, delayed and fixed parity, Apple RAID sets, NT 4.0 sets).
#include "devices/VolumeSetsTestSupport.h"
#include "tests/common/FailingDisk.h"

#include <cstring>
#include <random>
#include <set>

using namespace kw;
using namespace kwtest;

namespace {

// ---- layouts computed by hand ---------------------------------------------------------------------------

TEST(VolumeSetLayout, LdmStripedAndSpanned) {
  TSetPiece p;
  ASSERT_TRUE(LDMStripedPiece(200, 1, 128, 2, p));
  EXPECT_EQ(p.Partition, 1);
  EXPECT_EQ(p.Offset, 72);
  ASSERT_TRUE(LDMStripedPiece(300, 1, 128, 2, p));
  EXPECT_EQ(p.Partition, 0);
  EXPECT_EQ(p.Offset, 172);
  ASSERT_TRUE(LDMStripedPiece(100, 1000, 128, 2, p));
  EXPECT_EQ(p.Count, 28);  // to the end of the stripe
  const Int64 sizes[] = {1000, 500};
  ASSERT_TRUE(LDMSpannedPiece(990, 20, sizes, 2, p));
  EXPECT_EQ(p.Partition, 0);
  EXPECT_EQ(p.Offset, 990);
  EXPECT_EQ(p.Count, 10);
  ASSERT_TRUE(LDMSpannedPiece(1000, 10, sizes, 2, p));
  EXPECT_EQ(p.Partition, 1);
  EXPECT_EQ(p.Offset, 0);
  EXPECT_FALSE(LDMSpannedPiece(1500, 1, sizes, 2, p));
  EXPECT_FALSE(LDMStripedPiece(0, 1, 0, 2, p));
  EXPECT_FALSE(LDMStripedPiece(0, 1, 128, 1, p));
}

TEST(VolumeSetLayout, LdmParityTypes) {
  struct TCase {
    Byte Type;
    Int64 Stripe;
    Integer Partition, Parity;
  };
  const TCase cases[] = {
      {3, 0, 0, 2},  {3, 1, 1, 2},  {3, 2, 2, 1},  {3, 3, 0, 1},   // dynamic disks' RAID 5
      {20, 0, 1, 0}, {20, 1, 2, 0}, {20, 2, 0, 1}, {20, 3, 2, 1},  // parity on row mod n
      {21, 0, 0, 2}, {21, 2, 0, 1}, {21, 3, 2, 1},                 // left-asymmetric
      {22, 2, 2, 1}, {22, 3, 0, 1},                                // right-symmetric
  };
  for (const auto& c : cases) {
    TSetPiece p;
    ASSERT_TRUE(LDMParityPiece(c.Type, c.Stripe * 128 + 5, 1, 128, 3, 1, -1, p)) << int(c.Type);
    EXPECT_EQ(p.Partition, c.Partition) << int(c.Type) << " stripe " << c.Stripe;
    EXPECT_EQ(p.ParityPartition, c.Parity) << int(c.Type) << " stripe " << c.Stripe;
    EXPECT_EQ(p.Offset, (c.Stripe / 2) * 128 + 5);
  }
  Integer part, parity;
  // Delayed parity: rows 0 to 2 keep parity on the last partition, rows 3 to 5 move it one left.
  ASSERT_TRUE(LDMParityColumn(23, 2, 0, 4, 3, -1, part, parity));
  EXPECT_EQ(parity, 3);
  ASSERT_TRUE(LDMParityColumn(23, 3, 2, 4, 3, -1, part, parity));
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(part, 3);
  // A stored delay of 0 describes no layout.
  EXPECT_FALSE(LDMParityColumn(23, 3, 0, 4, 0, -1, part, parity));
  // Fixed parity: -1 puts parity on partition 0; 2 keeps it there whatever the row.
  ASSERT_TRUE(LDMParityColumn(24, 9, 0, 4, 1, -1, part, parity));
  EXPECT_EQ(parity, 0);
  EXPECT_EQ(part, 1);
  ASSERT_TRUE(LDMParityColumn(24, 9, 2, 4, 1, 2, part, parity));
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(part, 3);
  EXPECT_FALSE(LDMParityColumn(25, 0, 0, 4, 1, -1, part, parity));
}

TEST(VolumeSetLayout, NT4StripeSets) {
  TNT4StripePlace p;
  ASSERT_TRUE(NT4StripePlace(300, 128, 3, false, p));
  EXPECT_EQ(p.Bank, 0);
  EXPECT_EQ(p.Member, 2);
  EXPECT_EQ(p.Offset, 44);
  ASSERT_TRUE(NT4StripePlace(400, 128, 3, false, p));
  EXPECT_EQ(p.Bank, 1);
  EXPECT_EQ(p.Member, 0);
  EXPECT_EQ(p.Offset, 16);
  ASSERT_TRUE(NT4StripePlace(130, 128, 3, true, p));
  EXPECT_EQ(p.ParityMember, 0);
  EXPECT_EQ(p.Member, 2);
  EXPECT_EQ(p.Offset, 2);
  ASSERT_TRUE(NT4StripePlace(256, 128, 3, true, p));
  EXPECT_EQ(p.Bank, 1);
  EXPECT_EQ(p.ParityMember, 1);
  EXPECT_EQ(p.Member, 0);
  EXPECT_EQ(p.Offset, 0);
}

// ---- whole volumes over member images -----------------------------------------------------------------

constexpr int64_t kVolumeSectors = 6144;  // 3 MiB: whole rows for every layout below

fs::path KnownVolume() {
  const fs::path dir = fs::path(KW_FIXTURE_DIR) / "volsets";
  fs::create_directories(dir);
  const fs::path p = dir / "volume-v1.img";
  if (fs::exists(p)) return p;
  std::vector<uint8_t> v(size_t(kVolumeSectors) * 512);
  std::mt19937 gen(20261212);
  for (size_t i = 0; i < v.size(); i += 4) {
    const uint32_t x = gen();
    std::memcpy(&v[i], &x, 4);
  }
  // Every sector also names itself, so a misplaced sector shows.
  for (int64_t s = 0; s < kVolumeSectors; ++s) std::memcpy(&v[size_t(s) * 512], &s, 8);
  const fs::path tmp = dir / ("volume-" + std::to_string(getpid()) + ".tmp");
  WriteFile(tmp, v);
  fs::rename(tmp, p);
  return p;
}

// Read-back files, apart from the member images of the test's scratch folder.
fs::path OutFile(const std::string& Name) {
  const fs::path dir = fs::path(KW_FIXTURE_DIR) / "volsets-out";
  fs::create_directories(dir);
  return dir / (std::to_string(getpid()) + "-" + Name);
}

// Member images of a layout, made by the independent tool; Lead sectors precede each member's data.
std::vector<fs::path> Split(const std::string& Layout, int N, int Chunk, int Lead, const std::string& Extra = {}) {
  const fs::path dir = ScratchDir();
  const fs::path prefix = dir / "member";
  const std::string cmd = std::string(kPython) + " " + Quote(LayoutTool()) + " split " + Layout + " " +
                          std::to_string(N) + " " + std::to_string(Chunk) + " " + std::to_string(Lead) + " " +
                          Quote(KnownVolume().string()) + " " + Quote(prefix.string()) + " " + Extra;
  EXPECT_EQ(Shell(cmd), 0) << cmd;
  std::vector<fs::path> r;
  for (int i = 0; i < N; ++i) r.push_back(prefix.string() + "." + std::to_string(i));
  return r;
}

struct TSet {
  std::unique_ptr<TDrives> Drives = std::make_unique<TDrives>();
  TST_LDMVolume* Volume = nullptr;
  TST_LDMComponent* Comp = nullptr;
  std::vector<TSL_LDMPartition*> Parts;
  std::vector<std::string> Reported;
  int Index() const { return Volume->InternalIndex; }
};

// A user-defined set over the member images: Start sectors into each member, of which DiskLogicalStart
// comes from the disk and the rest from the partition.
std::unique_ptr<TSet> MakeSet(const std::vector<fs::path>& Members, Byte Type, int64_t Stripe,
                              const std::vector<int64_t>& Sizes, int Lead, int Components = 1) {
  auto s = std::make_unique<TSet>();
  const std::vector<int> idx = OpenRawImages(*s->Drives, Members);
  auto* groups = new TST_UserGroups(s->Drives.get());
  auto* group = new TST_LDMGroup(groups);
  s->Volume = new TST_LDMVolume(group);
  s->Volume->Data.Name = "Set";
  s->Volume->Data.Size = kVolumeSectors;
  const size_t perComp = Members.size() / size_t(Components);
  for (int c = 0; c < Components; ++c) {
    auto* comp = new TST_LDMComponent(s->Volume);
    comp->Data.ComponentType = Type;
    comp->Data.StripeSize = Stripe;
    if (!s->Comp) s->Comp = comp;
    for (size_t i = 0; i < perComp; ++i) {
      const size_t m = size_t(c) * perComp + i;
      auto* p = new TSL_LDMPartition(comp);
      p->Data.Start = Lead - 3;
      p->DiskLogicalStart = 3;
      p->Data.Size = Sizes.empty() ? kVolumeSectors : Sizes[m];
      p->DiskNo = idx[m];
      p->DiskAssigned = idx[m] >= 0;
      p->Good = true;
      s->Parts.push_back(p);
    }
  }
  s->Drives->CreateIndex(false);
  s->Drives->OnReadSectorError = [raw = s.get()](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg,
                                                 bool CanAbort, TOnReadSectorErrorAction& A) {
    raw->Reported.push_back(Msg);
    A = CanAbort ? rseaAbort : rseaIgnore;
  };
  return s;
}

// Reads the whole set in pieces of odd sizes that cross every stripe boundary, and compares with cmp.
void ExpectReadsKnownVolume(TSet& S, uint32_t Chunk = 333) {
  ASSERT_EQ(S.Drives->GetItemType(S.Index()), INDEX_USER);
  ASSERT_EQ(S.Drives->GetSectorsCount(S.Index()), kVolumeSectors);
  const fs::path got = OutFile("got.img");
  ASSERT_TRUE(DumpBySectors(*S.Drives, S.Index(), got, Chunk));
  EXPECT_TRUE(SameFiles(got, KnownVolume()));
  EXPECT_TRUE(S.Reported.empty()) << S.Reported.front();
  fs::remove(got);
}

TEST(VolumeSetRead, StripedSpannedAndMirrored) {
  {
    auto s = MakeSet(Split("striped", 3, 128, 10), COMPONENT_TYPE_STRIPE, 128, {}, 10);
    ExpectReadsKnownVolume(*s);
  }
  {
    const std::vector<int64_t> sizes = {1000, 3000, 2144};
    auto s = MakeSet(Split("spanned", 3, 1, 10, "1000 3000 2144"), COMPONENT_TYPE_SPANNED, 0, sizes, 10);
    ExpectReadsKnownVolume(*s);
    // A read beyond the last partition fails.
    std::vector<uint8_t> buf(512 * 2);
    s->Drives->OnReadSectorError = nullptr;
    bool cancel = false;
    EXPECT_FALSE(s->Drives->ReadSectors(s->Index(), uint32_t(kVolumeSectors - 1), 2, buf.data(), &cancel) &&
                 !std::all_of(buf.begin() + 512, buf.end(), [](uint8_t b) { return b == 0; }));
  }
  {
    // A mirror whose first copy lies on a missing disk reads the second without a report.
    auto s = MakeSet(Split("mirrored", 2, 1, 10), COMPONENT_TYPE_SPANNED, 0, {}, 10, 2);
    s->Parts[0]->DiskAssigned = false;
    ExpectReadsKnownVolume(*s);
  }
}

// A mirror whose first copy has unreadable sectors gives them from the second: the first copy's area is asked
// about once (and let go), never given as zeros while the other copy holds it.
TEST(VolumeSetRead, AMirrorGivesFromItsSecondCopyWhatItsFirstCannotRead) {
  const std::vector<fs::path> members = Split("mirrored", 2, 1, 10);
  TFailingDisk disk(members[0], {{200, 230}});
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  auto s = MakeSet({disk.File(), members[1]}, COMPONENT_TYPE_SPANNED, 0, {}, 10, 2);
  s->Drives->OnReadSectorError = [raw = s.get()](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg,
                                                 bool, TOnReadSectorErrorAction& A) {
    raw->Reported.push_back(Msg);
    A = rseaIgnore;
  };
  for (int pass = 0; pass < 2; ++pass) {
    const fs::path got = OutFile("got.img");
    ASSERT_TRUE(DumpBySectors(*s->Drives, s->Index(), got, 333));
    EXPECT_TRUE(SameFiles(got, KnownVolume())) << "pass " << pass;
    fs::remove(got);
  }
  ASSERT_EQ(s->Reported.size(), 1u);
  EXPECT_EQ(s->Reported[0].rfind("Input/output error", 0), 0u) << s->Reported[0];
}

TEST(VolumeSetRead, StripedWithAMissingMemberGivesZerosWhenIgnored) {
  auto s = MakeSet(Split("striped", 2, 128, 10), COMPONENT_TYPE_STRIPE, 128, {}, 10);
  s->Parts[1]->DiskAssigned = false;
  s->Drives->OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf* Node, TSector, const std::string& Msg,
                                     bool, TOnReadSectorErrorAction& A) {
    s->Reported.push_back(Msg);
    EXPECT_EQ(Index, s->Index());
    EXPECT_EQ(Node, s->Volume);
    A = rseaIgnore;
  };
  std::vector<uint8_t> buf(512 * 512);
  bool cancel = false;
  ASSERT_TRUE(s->Drives->ReadSectors(s->Index(), 0, 512, buf.data(), &cancel));
  const auto known = ReadFile(KnownVolume());
  for (int st = 0; st < 4; ++st) {
    const uint8_t* got = buf.data() + size_t(st) * 128 * 512;
    if (st % 2 == 0) {
      EXPECT_EQ(std::memcmp(got, known.data() + size_t(st) * 128 * 512, 128 * 512), 0);
    } else {
      EXPECT_TRUE(std::all_of(got, got + 128 * 512, [](uint8_t b) { return b == 0; }));
    }
  }
  ASSERT_EQ(s->Reported.size(), 2u);
  EXPECT_EQ(s->Reported[0], "Source disk is not found in the system.");
}

struct TParityCase {
  const char* Layout;
  Byte Type;
  const char* Extra;
  Cardinal Delay;
  Integer Raid4;
};

class VolumeSetParity : public ::testing::TestWithParam<TParityCase> {};

TEST_P(VolumeSetParity, WholeDegradedAndLost) {
  const TParityCase& c = GetParam();
  const auto members = Split(c.Layout, 4, 16, 12, c.Extra);
  auto make = [&]() {
    auto s = MakeSet(members, c.Type, 16, {}, 12);
    s->Comp->ParityDelay = c.Delay;
    s->Comp->Raid4ParityPartition = c.Raid4;
    return s;
  };
  {
    auto s = make();
    ExpectReadsKnownVolume(*s);
  }
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    auto s = make();
    s->Parts[size_t(missing)]->DiskAssigned = false;
    ExpectReadsKnownVolume(*s, 2048);
  }
  auto s = make();
  s->Parts[1]->DiskAssigned = false;
  s->Parts[2]->DiskAssigned = false;
  std::vector<uint8_t> buf(512 * 64);
  bool cancel = false;
  EXPECT_FALSE(s->Drives->ReadSectors(s->Index(), 0, 64, buf.data(), &cancel));
  EXPECT_TRUE(cancel);
  ASSERT_FALSE(s->Reported.empty());
  EXPECT_EQ(s->Reported.front(), "Not enough disks to recover sector from parity block.");
}

INSTANTIATE_TEST_SUITE_P(Layouts, VolumeSetParity,
                         ::testing::Values(TParityCase{"left-symmetric", COMPONENT_TYPE_RAID5_BKDYN, "", 1, -1},
                                           TParityCase{"right-asymmetric", COMPONENT_TYPE_RAID5_FW, "", 1, -1},
                                           TParityCase{"left-asymmetric", COMPONENT_TYPE_RAID5_BK, "", 1, -1},
                                           TParityCase{"right-symmetric", COMPONENT_TYPE_RAID5_FWDYN, "", 1, -1},
                                           TParityCase{"delayed", COMPONENT_TYPE_RAID5_HPCompaq, "3", 3, -1},
                                           TParityCase{"raid4", COMPONENT_TYPE_RAID4, "2", 1, 2},
                                           TParityCase{"raid4", COMPONENT_TYPE_RAID4, "0", 1, -1}),
                         [](const auto& I) {
                           std::string n = std::string(I.param.Layout) + "_" + std::to_string(I.param.Raid4 + 1);
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(VolumeSetRead, DelayedParityWithDelayZeroIsAReadError) {
  auto s = MakeSet(Split("delayed", 4, 16, 12, "1"), COMPONENT_TYPE_RAID5_HPCompaq, 16, {}, 12);
  s->Comp->ParityDelay = 0;
  s->Drives->OnReadSectorError = nullptr;
  std::vector<uint8_t> buf(512 * 8);
  EXPECT_FALSE(s->Drives->InternalReadSectors(s->Index(), 0, 8, buf.data(), nullptr));
  EXPECT_EQ(s->Drives->LastReadError, "Invalid fault tolerant volume structure.");
}

// ---- Apple RAID sets ----------------------------------------------------------------------------------

void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

void Patch(const fs::path& File, uint64_t Offset, const std::vector<uint8_t>& Bytes) {
  std::fstream f(File, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(Offset));
  f.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

void Append(const fs::path& File, const std::vector<uint8_t>& Bytes) {
  std::ofstream f(File, std::ios::app | std::ios::binary);
  f.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

// Finds the members on each image (the whole image is the partition) and builds the sets.
// With MemberVolumes every image also gets the simple volume its partition would have made.
TST_LDMVolume* AppleSets(TDrives& Drives, const std::vector<fs::path>& Files, TST_SimpleVolumes*& Volumes,
                         bool MemberVolumes = false) {
  const auto idx = OpenRawImages(Drives, Files);
  auto* groups = new TST_LDMGroups(&Drives);
  Volumes = new TST_SimpleVolumes(&Drives);
  if (MemberVolumes)
    for (int i : idx) {
      auto* sv = new TSL_SimpleVolume(Volumes);
      sv->DiskAssigned = true;
      sv->DiskIndex = i;
      sv->VolumeStart = 0;
    }
  TAppleRAIDMembersList members;
  for (int i : idx) {
    std::vector<uint8_t> first(512);
    EXPECT_TRUE(Drives.ReadSectors(i, 0, 1, first.data(), nullptr));
    CheckPartitionForAppleRAID(Drives, i, first, Drives.GetSectorsCount(i), 0, members);
  }
  ProcessAppleRAIDMembers(Drives, members, Volumes, groups);
  Drives.CreateIndex(false);
  if (groups->GetGroupsCount() != 1) return nullptr;
  TST_LDMGroup* g = groups->GetGroups(0);
  EXPECT_EQ(g->GroupName, "Apple RAID");
  EXPECT_EQ(GUIDToText(g->GroupId), "{7A077305-3DEB-4D6E-B468E9BF6E99B2DD}");
  return g->GetVolumesCount() == 1 ? g->GetVolume(0) : nullptr;
}

TEST(AppleRAIDSets, BinaryHeaderStripeReadsTheVolume) {
  // Members: a 4096-byte header, then the member's chunks.
  const auto members = Split("striped", 2, 128, 8);
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> h(4096, 0);
    std::memcpy(h.data(), "AppleRAIDHeader", 16);
    PutBe32(&h[16], 4096);
    PutBe32(&h[20], 0x10000);
    PutBe32(&h[24], 5);
    PutBe32(&h[28], 0);
    for (int k = 0; k < 16; ++k) h[32 + k] = uint8_t(k * 7);
    std::memcpy(&h[48], "Stripe Set", 10);
    PutBe32(&h[80], 2);
    PutBe32(&h[84], i);
    PutBe32(&h[88], 65536);
    PutBe32(&h[92], uint32_t(kVolumeSectors / 128));
    Patch(members[i], 0, h);
    Append(members[i], std::vector<uint8_t>(512, 0));  // room for the size test
  }
  TDrives drives;
  TST_SimpleVolumes* volumes = nullptr;
  TST_LDMVolume* v = AppleSets(drives, members, volumes);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Data.Name, "Stripe Set");
  EXPECT_EQ(v->Data.Size, kVolumeSectors);
  EXPECT_TRUE(v->Good);
  ASSERT_EQ(v->GetComponentsCount(), 1);
  EXPECT_EQ(v->GetComponents(0)->Data.Name, "Stripe-01");
  EXPECT_EQ(v->GetComponents(0)->GetPartitions(1)->Data.Name, "Disk2-02");
  EXPECT_EQ(v->GetComponents(0)->GetPartitions(1)->Data.Start, 8);
  const fs::path got = OutFile("apple-stripe.img");
  ASSERT_TRUE(DumpBySectors(drives, v->InternalIndex, got, 300));
  EXPECT_TRUE(SameFiles(got, KnownVolume()));
}

std::vector<uint8_t> PlistHeader(const std::string& Level, int Index, int64_t ChunkCount, int64_t Sequence,
                                 const std::string& Member) {
  const std::string m0 = "00000000-1111-2222-3333-444444444444", m1 = "55555555-6666-7777-8888-999999999999";
  const std::string plist =
      "<dict ID=\"0\"><key>AppleRAID-SetName</key><string>Concat Set</string>"
      "<key>AppleRAID-LevelName</key><string>" + Level + "</string>"
      "<key>AppleRAID-ChunkSize</key><integer size=\"64\">0x200</integer>"
      "<key>AppleRAID-ChunkCount</key><integer size=\"64\">" + std::to_string(ChunkCount) + "</integer>"
      "<key>AppleRAID-MemberType</key><string>AppleRAID-Members</string>"
      "<key>AppleRAID-MemberIndex</key><integer size=\"32\">" + std::to_string(Index) + "</integer>"
      "<key>AppleRAID-SequenceNumber</key><integer size=\"32\">" + std::to_string(Sequence) + "</integer>"
      "<key>AppleRAID-Members</key><array><string>" + m0 + "</string><string ID=\"9\">" + m1 +
      "</string></array></dict>";
  std::vector<uint8_t> h(4096, 0);
  std::memcpy(h.data(), "AppleRAIDHeader", 16);
  std::memcpy(&h[16], "C1A2B3C4-D5E6-47F8-9A0B-1C2D3E4F5061", 36);
  std::memcpy(&h[80], Member.data(), 36);
  std::memcpy(&h[152], plist.data(), plist.size());
  return h;
}

TEST(AppleRAIDSets, PropertyListConcatenationReadsTheVolume) {
  const auto members = Split("spanned", 2, 1, 0, "2000 4144");
  Append(members[0], PlistHeader("Concat", 0, 2000, 4, "00000000-1111-2222-3333-444444444444"));
  Append(members[1], PlistHeader("concat", 1, 4144, 4, "55555555-6666-7777-8888-999999999999"));
  TDrives drives;
  TST_SimpleVolumes* volumes = nullptr;
  TST_LDMVolume* v = AppleSets(drives, members, volumes);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Data.Size, kVolumeSectors);
  ASSERT_EQ(v->GetComponentsCount(), 1);
  EXPECT_EQ(v->GetComponents(0)->Data.Name, "Spanned1-01");
  EXPECT_TRUE(v->GetComponents(0)->Good);
  EXPECT_EQ(v->GetComponents(0)->GetPartitions(1)->Data.VolumeOffset, 2000);
  const fs::path got = OutFile("apple-concat.img");
  ASSERT_TRUE(DumpBySectors(drives, v->InternalIndex, got, 777));
  EXPECT_TRUE(SameFiles(got, KnownVolume()));
}

TEST(AppleRAIDSets, OnlyTheNewestGenerationFormsTheMirror) {
  const auto members = Split("mirrored", 4, 1, 0);
  // Members 2 and 3 are an older generation of the set: only the members of sequence 9 form the volume,
  // and the older pair forms none.
  Append(members[0], PlistHeader("Mirror", 0, kVolumeSectors, 9, "00000000-1111-2222-3333-444444444444"));
  Append(members[1], PlistHeader("Mirror", 1, kVolumeSectors, 9, "55555555-6666-7777-8888-999999999999"));
  Append(members[2], PlistHeader("Mirror", 1, kVolumeSectors, 8, "55555555-6666-7777-8888-999999999999"));
  Append(members[3], PlistHeader("Mirror", 0, kVolumeSectors, 8, "00000000-1111-2222-3333-444444444444"));
  TDrives drives;
  TST_SimpleVolumes* volumes = nullptr;
  TST_LDMVolume* v = AppleSets(drives, members, volumes, true);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->GetComponentsCount(), 2);
  EXPECT_EQ(v->GetComponents(1)->Data.Name, "Mirror-01");
  // The two mirror members' own volumes are not listed twice; the older pair keeps theirs.
  ASSERT_EQ(volumes->GetVolumesCount(), 2);
  EXPECT_EQ(volumes->GetVolumes(0)->DiskIndex, 2);
  EXPECT_EQ(volumes->GetVolumes(1)->DiskIndex, 3);
  for (int c = 0; c < 2; ++c) EXPECT_LT(v->GetComponents(c)->GetPartitions(0)->DiskNo, 2);
  const fs::path got = OutFile("apple-mirror.img");
  ASSERT_TRUE(DumpBySectors(drives, v->InternalIndex, got));
  EXPECT_TRUE(SameFiles(got, KnownVolume()));
  // The newest generation found only on member index 0: the older index 1 does not join a set of its own.
  TDrives second;
  TST_SimpleVolumes* volumes2 = nullptr;
  TST_LDMVolume* w = AppleSets(second, {members[0], members[2], members[3]}, volumes2);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->GetComponentsCount(), 1);
  EXPECT_EQ(w->GetComponents(0)->GetPartitions(0)->DiskNo, 0);
}

TEST(AppleRAIDSets, StripeWithAMissingMemberIsShownAndNotGood) {
  const auto members = Split("striped", 2, 1, 0);
  Append(members[0], PlistHeader("Stripe", 0, kVolumeSectors / 2, 1, "00000000-1111-2222-3333-444444444444"));
  TDrives drives;
  TST_SimpleVolumes* volumes = nullptr;
  TST_LDMVolume* v = AppleSets(drives, {members[0]}, volumes);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->Good);
  EXPECT_FALSE(v->AllDisksFound);
  auto* comp = v->GetComponents(0);
  ASSERT_EQ(comp->GetPartitionsCount(), 2);
  EXPECT_TRUE(comp->GetPartitions(0)->DiskAssigned);
  EXPECT_FALSE(comp->GetPartitions(1)->DiskAssigned);
  EXPECT_FALSE(comp->GetPartitions(1)->Good);
}

// ---- NT 4.0 sets --------------------------------------------------------------------------------------

struct TNT4Set {
  std::unique_ptr<TDrives> Drives = std::make_unique<TDrives>();
  TST_NT4FTVolume* Volume = nullptr;
};

std::unique_ptr<TNT4Set> MakeNT4(const std::vector<fs::path>& Members, Cardinal Type, const std::vector<int64_t>& Sizes,
                                 int Lead) {
  auto s = std::make_unique<TNT4Set>();
  const auto idx = OpenRawImages(*s->Drives, Members);
  auto* container = new TST_NT4RegistryVolumes(s->Drives.get());
  s->Volume = new TST_NT4FTVolume(container);
  s->Volume->VolumeType = Type;
  s->Volume->StripeSz = 65536;
  s->Volume->Size = kVolumeSectors * 512;
  for (size_t i = 0; i < Members.size(); ++i) {
    auto* m = new TSL_NT4FTMember(s->Volume);
    m->MemberIndex = Cardinal(i);
    m->Partition.Start = int64_t(Lead) * 512;
    m->Partition.Size = (Sizes.empty() ? kVolumeSectors : Sizes[i]) * 512;
    m->Partition.DiskNo = idx[i];
    m->Partition.DiskAssigned = true;
  }
  s->Drives->CreateIndex(false);
  return s;
}

TEST(NT4Sets, StripeParityAndVolumeSetsReadTheVolume) {
  {
    auto s = MakeNT4(Split("striped", 3, 128, 4), 1, {}, 4);
    ASSERT_EQ(s->Drives->GetItemType(s->Volume->InternalIndex), INDEX_FTNT4);
    const fs::path got = OutFile("nt4-stripe.img");
    ASSERT_TRUE(DumpBySectors(*s->Drives, s->Volume->InternalIndex, got, 100));
    EXPECT_TRUE(SameFiles(got, KnownVolume()));
  }
  {
    // Parity on member bank mod n, data members in order: md's right-asymmetric layout.
    const auto members = Split("right-asymmetric", 3, 128, 4);
    auto s = MakeNT4(members, 2, {}, 4);
    const fs::path got = OutFile("nt4-parity.img");
    ASSERT_TRUE(DumpBySectors(*s->Drives, s->Volume->InternalIndex, got, 100));
    EXPECT_TRUE(SameFiles(got, KnownVolume()));
    // Member 2 missing: sector 130 is rebuilt from members 0 and 1.
    s->Volume->GetMembers(2)->Partition.DiskAssigned = false;
    std::vector<uint8_t> one(512);
    ASSERT_TRUE(s->Drives->ReadSectors(s->Volume->InternalIndex, 130, 1, one.data(), nullptr));
    const auto known = ReadFile(KnownVolume());
    EXPECT_EQ(std::memcmp(one.data(), known.data() + 130 * 512, 512), 0);
    ASSERT_TRUE(DumpBySectors(*s->Drives, s->Volume->InternalIndex, got, 100));
    EXPECT_TRUE(SameFiles(got, KnownVolume()));
    // Members 1 and 2 missing: the rebuild has no second member.
    s->Volume->GetMembers(1)->Partition.DiskAssigned = false;
    EXPECT_FALSE(s->Drives->InternalReadSectors(s->Volume->InternalIndex, 130, 1, one.data(), nullptr));
    EXPECT_EQ(s->Drives->LastReadError, "Not enough disks to recover sector from parity block.");
  }
  {
    auto s = MakeNT4(Split("spanned", 2, 1, 4, "1000 5144"), 3, {1000, 5144}, 4);
    const fs::path got = OutFile("nt4-volume-set.img");
    ASSERT_TRUE(DumpBySectors(*s->Drives, s->Volume->InternalIndex, got, 10));
    EXPECT_TRUE(SameFiles(got, KnownVolume()));
    std::vector<uint8_t> buf(512 * 10);
    EXPECT_FALSE(s->Drives->InternalReadSectors(s->Volume->InternalIndex, Cardinal(kVolumeSectors - 5), 10, buf.data(),
                                                nullptr));
  }
}

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }
void Put64(std::vector<uint8_t>& v, size_t at, int64_t x) { std::memcpy(&v[at], &x, 8); }

TEST(NT4Sets, RegistryDescriptionBecomesVolumes) {
  // One disk with a plain partition and two members of a stripe set; the set lists them out of order.
  std::vector<uint8_t> v(44 + 4 + 8 + 3 * 52 + 4 + 12 + 2 * 16, 0);
  const uint32_t disks = 44, ft = 44 + 4 + 8 + 3 * 52;
  Put32(v, 12, disks);
  Put32(v, 16, ft - disks);
  Put32(v, 20, ft);
  Put32(v, 24, uint32_t(v.size()) - ft);
  Put16(v, disks, 1);
  Put16(v, disks + 4, 3);
  Put32(v, disks + 8, 0xCAFE0001);
  const size_t p0 = disks + 12;
  auto part = [&](size_t at, uint32_t type, int64_t start, int64_t len, char letter, uint16_t member) {
    Put32(v, at, type);
    Put64(v, at + 8, start);
    Put64(v, at + 16, len);
    v[at + 40] = uint8_t(letter);
    v[at + 41] = letter ? 1 : 0;
    Put16(v, at + 46, member);
  };
  part(p0, 4, 32256, 1 << 20, 'E', 0);
  part(p0 + 52, 1, 2 << 20, 3 << 20, 'F', 1);
  part(p0 + 104, 1, 6 << 20, 2 << 20, 0, 0);
  Put16(v, ft, 1);          // one set
  Put16(v, ft + 4, 2);      // of two members
  Put16(v, ft + 4 + 2, 1);  // a stripe set
  Put32(v, ft + 4 + 12 + 4, 0xCAFE0001);
  Put32(v, ft + 4 + 12 + 8, uint32_t(p0 + 52));
  Put32(v, ft + 4 + 12 + 16 + 4, 0xCAFE0002);  // a disk that is not there
  Put32(v, ft + 4 + 12 + 16 + 8, uint32_t(p0 + 104));
  TDrives drives;
  auto* c = new TST_NT4RegistryVolumes(&drives);
  ParseNT4DiskConfiguration(v.data(), v.size(), c, [](Cardinal Sig) { return Sig == 0xCAFE0001 ? 3 : -1; });
  ASSERT_EQ(c->GetVolumesCount(), 2);
  TST_NT4FTVolume* plain = c->GetVolumes(0);
  EXPECT_EQ(plain->VolumeType, 4u);
  EXPECT_EQ(plain->LogicalName, "E:");
  EXPECT_TRUE(plain->Good);
  EXPECT_EQ(plain->Size, 1 << 20);
  EXPECT_EQ(plain->GetMembers(0)->Partition.DiskNo, 3);
  TST_NT4FTVolume* stripe = c->GetVolumes(1);
  EXPECT_EQ(stripe->VolumeType, 1u);
  EXPECT_EQ(stripe->StripeSz, 65536u);
  EXPECT_EQ(stripe->LogicalName, "F:");
  ASSERT_EQ(stripe->GetMembersCount(), 2);
  EXPECT_EQ(stripe->GetMembers(0)->MemberIndex, 0u);  // ordered by member index
  EXPECT_EQ(stripe->GetMembers(0)->Partition.Start, 6 << 20);
  EXPECT_FALSE(stripe->GetMembers(0)->Partition.DiskAssigned);
  EXPECT_FALSE(stripe->Good);
  EXPECT_EQ(stripe->Size, int64_t(2 << 20) * 2);
  // Every cut of the value stops at the first record outside it, without reading past it.
  for (size_t n = 0; n < v.size(); ++n) {
    std::vector<uint8_t> cut(v.begin(), v.begin() + long(n));
    TDrives d;
    auto* cc = new TST_NT4RegistryVolumes(&d);
    ParseNT4DiskConfiguration(cut.data(), cut.size(), cc, {});
  }
}

}  // namespace

namespace {

// TEST-ONLY: physical drives whose media are member images held in memory, with sectors that fail.
class TMemberDrives : public TDrives {
public:
  std::vector<std::vector<uint8_t>> Media;
  std::set<std::pair<int, Cardinal>> Bad;  // (drive index, sector)
  int Add(const fs::path& File) {
    Media.push_back(ReadFile(File));
    auto* drives = FindDirectChild<TST_PhysicalDrives>();
    if (!drives) drives = new TST_PhysicalDrives(this);
    auto* d = new TST_PhysicalDrive(drives);
    d->SectCnt = Int64(Media.back().size() / 512);
    CreateIndex(false);
    return GetCount() - 1;
  }
  bool ReadSectors_Physical(Integer Index, TSector First, Cardinal Count, void* Buffer) override {
    const auto& m = Media[size_t(Index)];
    for (Cardinal s = First; s < First + Count; ++s)
      if (Bad.count({Index, s}) || (uint64_t(s) + 1) * 512 > m.size()) {
        SetReadError("Input/output error", s);
        return false;
      }
    std::memcpy(Buffer, m.data() + size_t(First) * 512, size_t(Count) * 512);
    return true;
  }
};

TEST(VolumeSetRead, UnreadableSectorsOfOneParityMemberAreRebuilt) {
  const auto members = Split("left-symmetric", 4, 16, 12);
  TMemberDrives d;
  std::vector<int> idx;
  for (const auto& m : members) idx.push_back(d.Add(m));
  auto* group = new TST_LDMGroup(new TST_UserGroups(&d));
  auto* vol = new TST_LDMVolume(group);
  vol->Data.Size = kVolumeSectors;
  auto* comp = new TST_LDMComponent(vol);
  comp->Data.ComponentType = COMPONENT_TYPE_RAID5_BKDYN;
  comp->Data.StripeSize = 16;
  for (int i : idx) {
    auto* p = new TSL_LDMPartition(comp);
    p->Data.Start = 12;
    p->DiskLogicalStart = 0;
    p->Data.Size = kVolumeSectors;
    p->DiskNo = i;
    p->DiskAssigned = true;
  }
  d.CreateIndex(false);
  // Data sectors of two different members, and a parity sector.
  d.Bad = {{idx[0], 12 + 3}, {idx[2], 12 + 16 * 5 + 7}, {idx[3], 12 + 1}};
  int reports = 0;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                            TOnReadSectorErrorAction& A) {
    ++reports;
    A = rseaIgnore;
  };
  const fs::path got = OutFile("rebuilt.img");
  ASSERT_TRUE(DumpBySectors(d, vol->InternalIndex, got, 64));
  EXPECT_TRUE(SameFiles(got, KnownVolume()));
  EXPECT_GT(reports, 0);  // each member failure is still told
  fs::remove(got);
  // With a second member missing there is nothing to rebuild from: the sector reads as zeros.
  comp->GetPartitions(1)->DiskAssigned = false;
  std::vector<uint8_t> one(512, 0xEE);
  ASSERT_TRUE(d.ReadSectors(vol->InternalIndex, 3, 1, one.data(), nullptr));
  EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
