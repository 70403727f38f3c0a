// The raw files processor: the descending walk over the carving hits of several types, the three placement
// passes on hand-made hits over a small in-memory volume with a busy run list, the known-file test, the
// typed folders of 400, progress and cancel; then JPEG, PNG and PDF files made by real tools, written with
// dd at cluster boundaries of a raw image, found by a device scan with the carving checkers and placed by
// the processor: each one reads back through its run list byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/devices/KWFilesStreams.h"
#include "engine/foundation/KWUtils.h"
#include "engine/files/KWRawFilesProcessing.h"
#include "engine/scan/KWScanResult.h"
#include "tests/carving/PhotoFiles.h"
#include "tests/common/Require.h"

namespace {

using namespace kw;
namespace fs = std::filesystem;

// A checker of the tests: no signatures; its sub type is the file's first byte (when below its sub-type
// count) and its name the eight bytes at kNameAt.
constexpr Int64 kNameAt = 508;

class TProbeChecker : public TRawFileChecker {
public:
  TProbeChecker(std::string Description, std::string ExtList, Integer SubTypes = 0, bool Recovery = true,
                bool Names = false)
      : FDescription(std::move(Description)), FExtList(std::move(ExtList)), FSubTypes(SubTypes), FRecovery(Recovery),
        FNames(Names) {}

  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {nullptr, 0}; }
  std::string Description() override { return FDescription; }
  std::string ExtList() override { return FExtList; }
  std::string CommonExt() override { return ".prb"; }
  bool ForRecovery() override { return FRecovery; }
  Integer SubTypesCount() override { return FSubTypes; }
  std::string SubTypeDescription(Integer Index) override { return FDescription + " kind " + std::to_string(Index); }
  std::string SubTypeCommonExt(Integer) override { return ".prk"; }
  bool SubTypeGetSelectedForRecovery(Integer Index) override { return Index != FUnselected; }
  Integer DetermineSubType(TStream64& Stream, std::u16string*) override {
    Byte b = 0xFF;
    Stream.Read64(&b, 1);
    return b < FSubTypes ? b : -1;
  }
  bool CanTryToExtractFileName() override { return FNames; }
  std::u16string ExtractFileName(TStream64& Stream) override {
    char text[8] = {};
    Stream.Seek64(kNameAt, soFromBeginning);
    Stream.Read64(text, 8);
    return std::u16string(text, text + strnlen(text, 8));
  }
  void CheckBuffer(bool, const TCheckerInData&, TCheckerOutData&) override {}

  Integer FUnselected = -1;

private:
  std::string FDescription, FExtList;
  Integer FSubTypes;
  bool FRecovery, FNames;
};

// A hand-made hit: its type, kind, first sector, size and (run-list hits) runs in sectors.
struct TProbeHit {
  size_t Type;
  TRawItemKind Kind;
  Cardinal Sector;
  Int64 Size;
  std::vector<TRawItemRunListRecord> Runs = {};
};

// A raw-files node with one type per checker, its hits sorted as a scan leaves them.
struct TProbeNode {
  TSR_RawFiles Node;
  std::vector<TSR_RawFileType*> Types;

  TProbeNode(const std::vector<TProbeChecker*>& Checkers, const std::vector<TProbeHit>& Hits) {
    for (TProbeChecker* c : Checkers) {
      auto* type = new TSR_RawFileType(&Node);
      type->AssignChecker(*c);
      new TSR_RawFilesList(type);
      Types.push_back(type);
    }
    for (TProbeHit h : Hits) {
      const Cardinal first = h.Runs.empty() ? h.Sector : h.Runs[0].Sector;
      const TRawItem item{h.Kind, first, h.Size, Integer(h.Runs.size()), h.Runs.empty() ? nullptr : h.Runs.data()};
      Types[h.Type]->AddItem(first, 512, &item);
    }
    for (TSR_RawFileType* t : Types) t->SignaturesList()->SortBySector();
  }
  size_t TypeIndex(const TSR_RawFileType* T) const { return size_t(std::find(Types.begin(), Types.end(), T) - Types.begin()); }
};

std::string Show(const TRunList& L) {
  std::string s;
  for (const TRunListRecord& r : L) s += "(" + std::to_string(r.LCN) + "," + std::to_string(r.Size) + ")";
  return s.empty() ? "empty" : s;
}

// ---- The walk ----

struct TWalkCase {
  const char* Name;
  std::vector<std::vector<Cardinal>> Types;  // each type's hit sectors
  std::vector<bool> Recovery;                // per type; empty: all
  Cardinal EndSector;
  std::vector<std::pair<size_t, Cardinal>> Expected;  // (type, sector); empty: checked by the rules only
};

std::vector<Cardinal> Every(Cardinal First, Cardinal Step, Cardinal Count) {
  std::vector<Cardinal> v;
  for (Cardinal i = 0; i < Count; ++i) v.push_back(First + i * Step);
  return v;
}

TEST(RawFilesProcessor, WalkDescendsOverTypes) {
  const TWalkCase cases[] = {
      {"two types interleaved", {{10, 30, 50}, {20, 40}}, {}, 1000, {{0, 50}, {1, 40}, {0, 30}, {1, 20}, {0, 10}}},
      // The type that steps back goes ahead of the ones whose hit is not higher.
      {"equal sectors", {{10, 20, 30}, {20, 30}}, {}, 1000, {{0, 30}, {1, 30}, {1, 20}, {0, 20}, {0, 10}}},
      {"hits at and past the end are not walked", {{10, 50, 50, 50, 60}, {49, 50}}, {}, 50, {{1, 49}, {0, 10}}},
      {"a type with nothing below the end", {{10, 20}, {300, 400}}, {}, 100, {{0, 20}, {0, 10}}},
      {"a type not for recovery", {{10, 30}, {20, 40}}, {true, false}, 1000, {{0, 30}, {0, 10}}},
      {"nothing at all", {{}, {500}}, {}, 100, {}},
      {"types across several leaves", {Every(0, 2, 2500), Every(1, 2, 1200), Every(1000, 1, 1500)}, {}, 4000, {}},
  };
  for (const TWalkCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::unique_ptr<TProbeChecker>> owned;
    std::vector<TProbeChecker*> checkers;
    std::vector<TProbeHit> hits;
    for (size_t t = 0; t < c.Types.size(); ++t) {
      owned.push_back(std::make_unique<TProbeChecker>("Walk " + std::to_string(t), ".W.", 0,
                                                      c.Recovery.empty() || c.Recovery[t]));
      checkers.push_back(owned.back().get());
      for (Cardinal s : c.Types[t]) hits.push_back({t, rikBeginningAndLength, s, 100});
    }
    TProbeNode node(checkers, hits);
    TRawFilesProcessor p;
    TSR_RawFileType* type = nullptr;
    TSector sector = 0;
    std::vector<std::pair<size_t, Cardinal>> got;
    for (const TRawFileListItem* hit = p.FindLastRAWsector(&node.Node, c.EndSector, type, sector); hit;
         hit = p.FindPriorRAWsector(type, sector)) {
      ASSERT_EQ(TSector{hit->tSector}, sector);
      got.push_back({node.TypeIndex(type), SectorLowWord(sector)});
    }
    EXPECT_EQ(type, nullptr);
    if (!c.Expected.empty() || c.Types[0].empty()) {
      EXPECT_EQ(got, c.Expected);
      continue;
    }
    // Every hit below the end once, highest first.
    std::vector<std::pair<size_t, Cardinal>> all;
    for (size_t t = 0; t < c.Types.size(); ++t)
      for (Cardinal s : c.Types[t])
        if (s < c.EndSector) all.push_back({t, s});
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& A, auto& B) { return A.second > B.second; }));
    std::sort(all.begin(), all.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all);
  }
}

// ---- Placement ----

// The volume of the placement cases: cluster 0 at sector 64, clusters of 2 sectors of 512 bytes, 100 clusters.
constexpr Cardinal kZero = 64, kSpc = 2, kBps = 512, kClusters = 100, kBpc = kSpc * kBps;
constexpr Cardinal At(Cardinal Cluster) { return kZero + Cluster * kSpc; }

struct TPlaceCase {
  const char* Name;
  TRunList Busy;
  std::vector<TProbeHit> Hits;
  Int64 MaxSize;
  std::vector<std::string> Files;  // "T<type> <runs> <size>[ sparse]", in any order
  TRunList BusyAfter;
  std::map<Cardinal, std::string> Known = {};  // first clusters of known files, with their extensions
};

std::string Describe(const TRawFile& F, const TProbeNode& Node) {
  return "T" + std::to_string(Node.TypeIndex(F.FileType)) + " " + Show(F.RunList) + " " + std::to_string(F.Size) +
         (F.Sparse ? " sparse" : "");
}

TEST(RawFilesProcessor, PlacesHitsInThreePasses) {
  const TPlaceCase cases[] = {
      {"pass 1: a small file takes its cluster, a run list holding its size stays as it is",
       {{40, 1}},
       {{0, rikBeginningAndLength, At(10), 1000},
        {0, rikBeginningAndLength, At(11), kBpc},
        {1, rikRunListAndLength, 0, 2500, {{0, At(20), 5}}},
        {1, rikRunListAndLength, 0, 3000, {{0, At(30), 4}, {4, At(40), 2}}}},
       1 << 20,
       {"T0 (10,1) 1000", "T0 (11,1) 1024", "T1 (20,3) 2500", "T1 (30,2)(40,1) 3000"},
       {{10, 2}, {20, 3}, {30, 2}, {40, 1}}},
      {"pass 2: known sizes fit around busy space, the volume's end gives a sparse tail",
       {{12, 3}, {33, 1}, {98, 1}},
       {{0, rikBeginningAndLength, At(10), 5000},
        {0, rikBeginningAndLength, At(96), 5000},
        {1, rikRunListAndLength, 0, 4000, {{0, At(30), 4}}},
        // The small file above is placed first although the walk meets it first only in pass 1.
        {1, rikBeginningAndLength, At(50), 1000},
        {0, rikBeginningAndLength, At(49), 3000}},
       1 << 20,
       {"T0 (10,2)(15,3) 5000", "T0 (96,2)(99,1)(0,2) 5000 sparse", "T1 (30,3)(34,1) 4000", "T1 (50,1) 1000",
        "T0 (49,1)(51,2) 3000"},
       {{10, 8}, {30, 5}, {49, 4}, {96, 4}}},
      {"pass 3: unknown sizes stop below the next hit and at the maximum size rounded up",
       {{14, 2}},
       {{0, rikBeginningOnly, At(10), 0},
        {1, rikBeginningOnly, At(20), 0},
        // Not on a cluster boundary: ignored, and no limit to the file below.
        {0, rikBeginningOnly, At(30) + 1, 0},
        {1, rikRunListAndLength, 0, 0, {{0, At(40), 3}}},
        {0, rikBeginningOnly, At(60), 0},
        {1, rikBeginningOnly, At(90), 0},
        // At cluster 0, below the volume, past its end: none of them is placed or limits a file.
        {0, rikBeginningAndLength, kZero, 100},
        {0, rikBeginningAndLength, 10, 100},
        {0, rikBeginningAndLength, At(kClusters) + 4, 100}},
       20 * kBpc + 1,
       {"T0 (10,4)(16,4) 8192", "T1 (20,20) 20480", "T1 (40,20) 20480", "T0 (60,21) 21504", "T1 (90,10) 10240"},
       {{10, 71}, {90, 10}}},
      {"hits that cannot be placed still limit the unknown sizes below them",
       {},
       {{0, rikBeginningOnly, At(10), 0},
        // A second run whose file offset is not a whole number of clusters.
        {1, rikRunListAndLength, 0, 3000, {{0, At(30), 4}, {3, At(50), 2}}},
        {0, rikBeginningOnly, At(50), 0},
        // A second run past the volume's end.
        {1, rikRunListAndLength, 0, 0, {{0, At(70), 4}, {4, At(120), 4}}}},
       1 << 20,
       {"T0 (10,20) 20480", "T0 (50,20) 20480"},
       {{10, 20}, {50, 20}}},
      {"known files: a hit at the start of one with the type's extension is skipped but limits the file below",
       {},
       {{0, rikBeginningOnly, At(20), 0},
        {0, rikBeginningOnly, At(30), 0},
        {0, rikBeginningOnly, At(50), 0},
        {0, rikBeginningOnly, At(70), 0},
        {1, rikBeginningAndLength, At(10), 100},
        {1, rikBeginningAndLength, At(12), 100},
        {1, rikRunListAndLength, 0, 3000, {{0, At(80), 6}}}},
       1 << 20,
       {"T0 (20,10) 10240", "T0 (50,20) 20480", "T0 (70,10) 10240", "T1 (12,1) 100"},
       {{12, 1}, {20, 10}, {50, 30}},
       // Any case of an extension of the type's list counts; a file without an extension names no type.
       {{30, ".Jpg"}, {50, ".bin"}, {70, ""}, {10, ".prb"}, {12, ".jpg"}, {80, ".prb"}}},
  };
  TProbeChecker a("Probe A", ".PRA.JPG."), b("Probe B", ".PRB.");
  for (const TPlaceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProbeNode node({&a, &b}, c.Hits);
    TMemoryStream disk(std::vector<Byte>(size_t(At(kClusters) + 64) * kBps));
    TRunList busy = c.Busy;
    bool cancel = false;
    const TIsStartClusterOfFile known = [&](Cardinal Cluster, std::string& Ext) {
      const auto it = c.Known.find(Cluster);
      Ext = it == c.Known.end() ? "" : it->second;
      return it != c.Known.end();
    };
    TRawFilesProcessor p;
    p.Process(kZero, kSpc, kBps, kClusters, busy, &node.Node, disk, c.MaxSize, known, nullptr, cancel);
    std::vector<std::string> got;
    for (Integer i = 0; i < p.GetFilesCount(); ++i) {
      const TRawFile f = p.GetFiles(i);
      got.push_back(Describe(f, node));
      // A file's clusters are what its size needs: no more, and fewer only where a neighbour cut it short.
      const UInt64 clusters = RunListClusters(f.RunList);
      EXPECT_EQ(clusters * kBpc >= UInt64(f.Size), true) << got.back();
      EXPECT_LT((clusters - 1) * kBpc, UInt64(f.Size)) << got.back();
    }
    std::vector<std::string> want = c.Files;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(Show(busy), Show(c.BusyAfter));
  }
}

// A file of known size placed in pass 2 gets the clusters its size needs, whatever the cluster size.
TEST(RawFilesProcessor, KnownSizeOnLargeClusters) {
  TProbeChecker a("Probe A", ".PRA.");
  TProbeNode node({&a}, {{0, rikBeginningAndLength, 8 + 8 * 5, 5000}});
  TMemoryStream disk(std::vector<Byte>(size_t(8 + 8 * 10) * 512));
  TRunList busy{{6, 1}};
  bool cancel = false;
  TRawFilesProcessor p;
  p.Process(8, 8, 512, 10, busy, &node.Node, disk, 1 << 20, nullptr, nullptr, cancel);
  ASSERT_EQ(p.GetFilesCount(), 1);
  EXPECT_EQ(Show(p.GetFiles(0).RunList), "(5,1)(7,1)");
  EXPECT_EQ(Show(busy), "(5,3)");
}

// ---- Folders, names and sub types ----

TEST(RawFilesProcessor, TypedFoldersOf400) {
  // Clusters of one sector from sector 8 on; small files one per cluster.
  TProbeChecker a("Probe A", ".PRA."), b("Probe B", ".PRB."), c("Probe C", ".PRC.", 3), d("Probe D", ".PRD.", 0, true, true),
      e("Probe E", ".PRE.");
  c.FUnselected = 2;
  std::vector<TProbeHit> hits;
  Cardinal cluster = 1;
  const auto add = [&](size_t Type, Cardinal Count) {
    for (Cardinal i = 0; i < Count; ++i) hits.push_back({Type, rikBeginningAndLength, 8 + cluster++, 100});
  };
  add(0, 805);
  add(1, 401);
  add(4, 400);
  const Cardinal firstC = cluster;
  add(2, 5);  // first bytes 0, 1, 1, 9, 2: sub types 0, 1, 1, none; the last is not selected
  // Probe D: a file of unknown size whose name lies on both sides of a busy cluster.
  const Cardinal nameAt = cluster + 4;
  hits.push_back({3, rikBeginningOnly, 8 + nameAt, 0});
  const Cardinal total = nameAt + 4;
  std::vector<Byte> bytes(size_t(8 + total) * 512);
  const Byte firsts[] = {0, 1, 1, 9, 2};
  for (Cardinal i = 0; i < 5; ++i) bytes[size_t(8 + firstC + i) * 512] = firsts[i];
  std::memcpy(&bytes[size_t(8 + nameAt) * 512 + kNameAt], "carv", 4);
  std::memcpy(&bytes[size_t(8 + nameAt + 2) * 512], "ed.x", 4);
  TMemoryStream disk(bytes);
  TProbeNode node({&a, &b, &c, &d, &e}, hits);
  TRunList busy{{nameAt + 1, 1}};
  bool cancel = false;
  TRawFilesProcessor p;
  p.Process(8, 1, 512, total, busy, &node.Node, disk, 1 << 20, nullptr, nullptr, cancel);

  const std::vector<std::pair<std::string, Integer>> folders = {
      {"Probe A", -1}, {"1-400", 0},          {"401-800", 0},        {"801-805", 0}, {"Probe B", -1},
      {"1-400", 4},    {"401-401", 4},        {"Probe C", -1},       {"Probe C kind 0", -1},
      {"Probe C kind 1", -1},                 {"Probe D", -1},       {"Probe E", -1}};
  std::vector<std::pair<std::string, Integer>> got;
  for (Integer i = 0; i < p.GetFoldersCount(); ++i)
    got.push_back({WideToUtf8(p.GetFolder(i).Name), p.GetFolder(i).ParentIndex});
  EXPECT_EQ(got, folders);

  // Files in group order, numbered from 1 within their group, each in the folder its number gives.
  ASSERT_EQ(p.GetFilesCount(), 805 + 401 + 400 + 4 + 1);
  std::map<std::string, std::vector<std::pair<Integer, Integer>>> groups;  // folder name -> (number, folder)
  std::map<std::pair<size_t, Integer>, Integer> lastNumber;
  for (Integer i = 0; i < p.GetFilesCount(); ++i) {
    const TRawFile f = p.GetFiles(i);
    const auto key = std::make_pair(node.TypeIndex(f.FileType), f.SubType);
    ASSERT_EQ(f.Index, ++lastNumber[key]) << i;
    ASSERT_GE(f.Folder, 0);
    ASSERT_LT(f.Folder, p.GetFoldersCount());
    if (i > 0) {
      const TRawFile prior = p.GetFiles(i - 1);
      ASSERT_LE(std::make_pair(node.TypeIndex(prior.FileType), prior.SubType), key) << i;
    }
    const TRawFolder folder = p.GetFolder(f.Folder);
    if (folder.ParentIndex >= 0) {
      const std::string range = WideToUtf8(folder.Name);
      const Integer from = std::stoi(range), till = std::stoi(range.substr(range.find('-') + 1));
      ASSERT_TRUE(f.Index >= from && f.Index <= till) << i << " " << range;
    }
  }
  EXPECT_EQ((lastNumber[{0, -1}]), 805);
  EXPECT_EQ((lastNumber[{2, -1}]), 1);
  EXPECT_EQ((lastNumber[{2, 1}]), 2);
  EXPECT_EQ(lastNumber.count({2, 2}), 0u);
  // The file of the sub type not selected is not recorded but holds its cluster.
  EXPECT_TRUE(IsRangeInSortedRunList(busy, firstC + 4, 1));

  const TRawFile named = p.GetFiles(p.GetFilesCount() - 401);
  EXPECT_EQ(node.TypeIndex(named.FileType), 3u);
  EXPECT_EQ(Show(named.RunList), Show({{nameAt, 1}, {nameAt + 2, 2}}));
  EXPECT_EQ(WideToUtf8(named.FileName), "carved.x");

  // A freed slot stays, empty.
  p.FreeFile(0);
  EXPECT_EQ(p.GetFilesCount(), 805 + 401 + 400 + 4 + 1);
  EXPECT_EQ(p.GetFiles(0).FileType, nullptr);
  EXPECT_TRUE(p.GetFiles(0).RunList.empty());
  EXPECT_EQ(p.GetFiles(1).Index, 2);
}

// ---- Progress and cancel ----

TEST(RawFilesProcessor, ProgressAndCancel) {
  TProbeChecker a("Probe A", ".PRA."), off("Probe off", ".OFF.", 0, false);
  std::vector<TProbeHit> hits;
  for (Cardinal i = 1; i <= 10; ++i) hits.push_back({0, i % 2 ? rikBeginningAndLength : rikBeginningOnly, At(i * 8), 100});
  hits.push_back({1, rikBeginningAndLength, At(3), 100});  // a type not for recovery is neither walked nor counted
  for (const Int64 cancelAt : {Int64(0), Int64(3), Int64(17)}) {
    SCOPED_TRACE("cancelled at " + std::to_string(cancelAt));
    TProbeNode node({&a, &off}, hits);
    TMemoryStream disk(std::vector<Byte>(size_t(At(kClusters)) * kBps));
    TRunList busy;
    bool cancel = false;
    std::vector<std::pair<Int64, Int64>> calls;
    const TProgressEvent progress = [&](Int64 Total, Int64 Current, bool& Cancel) {
      calls.push_back({Total, Current});
      if (Current == cancelAt) Cancel = true;
    };
    TRawFilesProcessor p;
    p.Process(kZero, kSpc, kBps, kClusters, busy, &node.Node, disk, 1 << 20, nullptr, progress, cancel);
    const Int64 last = cancelAt ? cancelAt : 30;
    ASSERT_EQ(calls.size(), size_t(last));
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(Int64(30), Int64(i + 1)));
    // Pass 1 places the five small files, pass 3 the five of unknown size.
    const Integer files = cancelAt == 0 ? 10 : cancelAt == 3 ? 1 : 5;
    EXPECT_EQ(p.GetFilesCount(), files);
    EXPECT_EQ(p.GetFoldersCount(), cancelAt ? 0 : 1);
    EXPECT_EQ(cancel, cancelAt != 0);
  }
}

// ---- Real files in a raw image ----

constexpr Cardinal kImageZero = 2048, kImageSpc = 8;  // a volume at 1 MiB with 4 KiB clusters

struct TRealPlaced {
  const char* Type;
  const kwtest::TPictureRecipe* Recipe;
  Cardinal SplitAfter;  // clusters before a busy gap of 4 clusters; 0: not split
  kwtest::Bytes Data = {};
  Cardinal Cluster = 0;
};

TEST(RawFilesProcessor, RealFilesReadBackThroughTheirRuns) {
  KW_REQUIRE_TOOLS("convert", "gs");
  kwtest::SetUpCheckers();
  static const kwtest::TPictureRecipe png{"processor.png", {"convert"},
                                        kwtest::PlasmaPPM(300, 200, 21) + " && convert in.ppm \"PNG:$OUT\""};
  static const kwtest::TPictureRecipe pdf{
      "processor.pdf", {"gs"},
      "printf '%%!PS\\n/Helvetica findfont 14 scalefont setfont 72 700 moveto (Placed by clusters) show showpage\\n' > "
      "in.ps && gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile=\"$OUT\" in.ps"};
  std::vector<TRealPlaced> files = {
      {"JPEG images", &kwtest::JpegBaseline(), 0}, {"PNG images", &png, 3}, {"Adobe Acrobat Documents", &pdf, 0}};
  // Free clusters before the first file; the used clusters are the gap inside the fragmented file and the
  // clusters from each file's end to the next file (the last one: to the volume's end). A file whose size
  // only its neighbours tell thus ends where its bytes do.
  TRunList busy;
  Cardinal at = 10;
  std::string recipe = "raw image";
  for (TRealPlaced& f : files) {
    const fs::path path = kwtest::ToolFile(f.Recipe->Name, f.Recipe->Command);
    KW_REQUIRE_BUILT(path);
    f.Data = kwtest::ReadFile(path);
    f.Cluster = at;
    const Cardinal clusters = Cardinal((f.Data.size() + 4095) / 4096);
    if (f.SplitAfter) busy.push_back({f.Cluster + f.SplitAfter, 4});
    const Cardinal end = f.Cluster + clusters + (f.SplitAfter ? 4 : 0);
    busy.push_back({end, 6});
    at = end + 6;
    recipe += " " + std::string(f.Recipe->Name) + "@" + std::to_string(f.Cluster) + "#" +
              std::to_string(kwtest::Fnv1a(std::string(f.Data.begin(), f.Data.end())));
  }
  const Cardinal totalClusters = at;
  const auto sector = [](Cardinal Cluster) { return std::to_string(kImageZero + Cluster * kImageSpc); };
  const fs::path image = kwtest::CachedFixture(
      fs::path(KW_FIXTURE_DIR) / "files", "raw-processor.img", recipe,
      [&](const fs::path& Work, const fs::path& Out, std::string& Error) {
        const std::string out = kwtest::Quote(Out.string()), filler = kwtest::Quote((Work / "busy").string());
        std::string script = "truncate -s " + std::to_string((UInt64(kImageZero) + UInt64(totalClusters) * kImageSpc) * 512) +
                             " " + out;
        // Used clusters hold bytes of their own, no file's start.
        script += " && head -c 65536 /dev/zero | tr '\\0' '\\265' > " + filler;
        for (const TRunListRecord& r : busy)
          script += " && dd if=" + filler + " of=" + out + " bs=512 seek=" + sector(r.LCN) +
                    " count=" + std::to_string(r.Size * kImageSpc) + " conv=notrunc status=none";
        for (const TRealPlaced& f : files) {
          const fs::path src = Work / f.Recipe->Name;
          std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.Data.size()));
          const std::string in = kwtest::Quote(src.string());
          if (!f.SplitAfter) {
            script += " && dd if=" + in + " of=" + out + " bs=512 seek=" + sector(f.Cluster) + " conv=notrunc status=none";
            continue;
          }
          script += " && dd if=" + in + " of=" + out + " bs=512 count=" + std::to_string(f.SplitAfter * kImageSpc) +
                    " seek=" + sector(f.Cluster) + " conv=notrunc status=none";
          script += " && dd if=" + in + " of=" + out + " bs=512 skip=" + std::to_string(f.SplitAfter * kImageSpc) +
                    " seek=" + sector(f.Cluster + f.SplitAfter + 4) + " conv=notrunc status=none";
        }
        return kwtest::ShellStep(script, Error);
      });
  KW_REQUIRE_BUILT(image);

  TFileStream64 device(image.string(), fmOpenRead);
  TScanResult scan;
  scan.Scan(device.GetSize() / 512, 512, {1}, "raw-processor.img", 0xF8, false, device, true, true, nullptr, {}, {}, 0,
            0xFFFFFFFF);
  ASSERT_NE(scan.RawFiles(), nullptr);
  TRunList used = busy;
  bool cancel = false;
  TRawFilesProcessor p;
  p.Process(kImageZero, kImageSpc, 512, totalClusters, used, scan.RawFiles(), device, Int64(64) << 20, nullptr, nullptr,
            cancel);

  std::map<Cardinal, TRawFile> placed;  // by first cluster
  for (Integer i = 0; i < p.GetFilesCount(); ++i) placed[p.GetFiles(i).RunList.at(0).LCN] = p.GetFiles(i);
  ASSERT_EQ(placed.size(), files.size());
  for (const TRealPlaced& f : files) {
    SCOPED_TRACE(f.Recipe->Name);
    ASSERT_EQ(placed.count(f.Cluster), 1u);
    const TRawFile& file = placed[f.Cluster];
    EXPECT_EQ(file.FileType->Description(), f.Type);
    EXPECT_FALSE(file.Sparse);
    const Int64 clusters = Int64((f.Data.size() + 4095) / 4096);
    EXPECT_EQ(Int64(RunListClusters(file.RunList)), clusters) << Show(file.RunList);
    if (f.SplitAfter)
      EXPECT_EQ(Show(file.RunList), Show({{f.Cluster, f.SplitAfter}, {f.Cluster + f.SplitAfter + 4, Cardinal(clusters) - f.SplitAfter}}));
    // A checker that follows the format gives the size (the PNG's chunks are walked on the device, where the
    // busy gap breaks them); otherwise it is the clusters the neighbours leave.
    EXPECT_EQ(file.Size, f.Type == std::string("PNG images") ? clusters * 4096 : Int64(f.Data.size()));
    TKWRunListFileStream stream(u"", 0, 0, 0, &device, false, kImageZero, kImageSpc, file.RunList,
                                file.Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, file.Size, 512);
    kwtest::Bytes back(size_t(file.Size));
    ASSERT_EQ(stream.Read64(back.data(), file.Size), file.Size);
    back.resize(f.Data.size());
    EXPECT_TRUE(back == f.Data) << "the bytes read through the run list differ from the file";
    EXPECT_EQ(WideToUtf8(p.GetFolder(file.Folder).Name), f.Type);
  }
}

}  // namespace
