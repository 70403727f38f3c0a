// Linking NTFS records into the volume's tree: parents, lost parents, "Unknown Files", cycles, names and
// states, on hand-made record readers of one partition.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/files/KWFilesNTFSProcessor.h"

using namespace kw;

namespace {

// One record as the earlier steps leave it.
struct TLinkRecord {
  bool Folder;
  Cardinal No;
  Word Seq;
  Cardinal Parent;
  Word ParentSeq;
  std::u16string Name;
  bool InUse = true;
  Int64 Size = 0;
};

TNTFSFileReader* MakeLinkReader(const TLinkRecord& R) {
  auto* Reader = new TNTFSFileReader;
  const Cardinal Flags = (R.Folder ? NTFS_FILE_FOLDER : 0) | (R.InUse ? NTFS_FILE_INUSE : 0);
  if (R.Size > 0)
    Reader->InitFromData(0, Flags, 0, TRunList{{100, 1}}, R.Size);
  else
    Reader->SetFlags(Flags);
  Reader->SetSelfNo(R.No);
  Reader->SetSeqNumber(R.Seq);
  Reader->SetParentRef(R.Parent, R.ParentSeq);
  Reader->SetName(R.Name);
  return Reader;
}

// A processor with one partition; every reader is owned by one field or array of its record, and the
// processor frees them through those.
struct TLinkBench {
  std::unique_ptr<TSR_NTFSPartition> Prt;
  TNTFSProcessor Proc;

  explicit TLinkBench(const std::vector<TLinkRecord>& Records, Integer Number = 2, const std::u16string& Label = u"",
                      bool Raw = false) {
    Prt = Raw ? std::make_unique<TSR_RAWPartition>() : std::make_unique<TSR_NTFSPartition>();
    Prt->InitValues(Number, 0, TPartitionTable{}, 63, 100000, 0, -1);
    TNTFSPrtData P;
    P.Prt = Prt.get();
    P.VolumeLabel = Label;
    for (const auto& R : Records) (R.Folder ? P.Folders : P.Files).push_back(MakeLinkReader(R));
    Proc.Partitions().push_back(std::move(P));
  }
  TNTFSPrtData& Data() { return Proc.Partitions().front(); }
  void Build() {
    bool Abort = false;
    Proc.BuildTree(nullptr, Abort);
    ASSERT_FALSE(Abort);
  }
};

// name, then [d] deleted, [u] unknown, [n] name made, then the children in order between braces.
std::string Render(const TNTFSFileReader* R) {
  std::string Out = WideToUtf8(R->Name());
  std::string States = std::string(R->Deleted() ? "d" : "") + (R->Unknown() ? "u" : "") + (R->Unnamed() ? "n" : "");
  if (!States.empty()) Out += "[" + States + "]";
  if (R->SubNodesCount() > 0) {
    Out += "{";
    for (Integer i = 0; i < R->SubNodesCount(); ++i) Out += (i ? "," : "") + Render(R->SubNodes(i));
    Out += "}";
  }
  return Out;
}

// Every reader the partition owns is reachable from Root exactly once, with the owner links matching, and
// nothing else is.
void ExpectOneTree(TNTFSPrtData& P) {
  ASSERT_NE(P.Root, nullptr);
  EXPECT_EQ(P.Root->Parent(), nullptr);
  std::multiset<const TNTFSFileReader*> Owned{P.Root};
  if (P.UnknownFolder) Owned.insert(P.UnknownFolder);
  for (const auto* A : {&P.UnknownSubNodes, &P.Files, &P.Folders}) Owned.insert(A->begin(), A->end());
  std::multiset<const TNTFSFileReader*> Reached;
  std::vector<const TNTFSFileReader*> Stack{P.Root};
  while (!Stack.empty() && Reached.size() <= Owned.size()) {
    const TNTFSFileReader* R = Stack.back();
    Stack.pop_back();
    Reached.insert(R);
    for (Integer i = 0; i < R->SubNodesCount(); ++i) {
      EXPECT_EQ(R->SubNodes(i)->Parent(), R);
      Stack.push_back(R->SubNodes(i));
    }
  }
  EXPECT_TRUE(Reached == Owned) << "reached " << Reached.size() << ", owned " << Owned.size();
}

}  // namespace

TEST(NTFSLinking, RootNames) {
  struct Case {
    Integer Number;
    std::u16string Label;
    std::string Expected;
  } Cases[] = {{2, u"DATA", "2 NTFS(DATA)"}, {2, u"", "2 NTFS"}, {13, u"Ünï", "13 NTFS(Ünï)"}};
  for (const auto& C : Cases) {
    TLinkBench B({}, C.Number, C.Label);
    B.Build();
    ASSERT_NE(B.Data().Root, nullptr);
    EXPECT_EQ(Render(B.Data().Root), C.Expected);
    EXPECT_FALSE(B.Data().Root->Deleted());
    EXPECT_TRUE(B.Data().Root->Folder());
    EXPECT_EQ(B.Data().UnknownFolder, nullptr);
  }
  // A raw partition gets no root here.
  TLinkBench Raw({{false, 40, 1, 5, 5, u"a"}}, 3, u"", true);
  Raw.Build();
  EXPECT_EQ(Raw.Data().Root, nullptr);
  EXPECT_EQ(Raw.Data().Files.front()->Parent(), nullptr);
}

TEST(NTFSLinking, Trees) {
  struct Case {
    const char* What;
    std::vector<TLinkRecord> Records;
    std::string Expected;
  } Cases[] = {
      {"parent 5 without record 5", {{false, 40, 1, 5, 5, u"a"}}, "2 NTFS{a}"},
      {"record 5 is a folder in the root; parent 5 still means the root",
       {{true, 5, 5, 5, 5, u"."}, {false, 40, 1, 5, 5, u"a"}, {true, 41, 1, 5, 5, u"d"}, {false, 42, 1, 41, 1, u"b"}},
       "2 NTFS{a,.,d{b}}"},
      {"three files of missing parent 77 are grouped, the one of 90 is not",
       {{false, 40, 1, 77, 1, u"x1"},
        {false, 41, 1, 90, 1, u"y"},
        {false, 42, 1, 77, 1, u"x2"},
        {false, 43, 1, 77, 1, u"x3"}},
       "2 NTFS{Unknown Files[u]{Dir1[u]{x3[u],x2[u],x1[u]},y[u]}}"},
      {"the group with the highest missing parent",
       {{false, 40, 1, 77, 1, u"x1"},
        {false, 41, 1, 50, 1, u"y"},
        {false, 42, 1, 77, 1, u"x2"},
        {false, 43, 1, 77, 1, u"x3"}},
       "2 NTFS{Unknown Files[u]{Dir1[u]{x3[u],x2[u],x1[u]},y[u]}}"},
      {"lost folders with their content, two groups",
       {{true, 30, 1, 77, 1, u"f1"},
        {true, 31, 1, 77, 1, u"f2"},
        {false, 40, 1, 30, 1, u"in"},
        {false, 41, 1, 60, 1, u"p"},
        {false, 42, 1, 60, 1, u"q"}},
       "2 NTFS{Unknown Files[u]{Dir1[u]{q[u],p[u]},Dir2[u]{f2[u],f1[u]{in[u]}}}}"},
      {"two folders naming each other: the first by number is cut loose",
       {{true, 31, 1, 30, 1, u"B"}, {true, 30, 1, 31, 1, u"A"}, {false, 40, 1, 30, 1, u"f"}},
       "2 NTFS{Unknown Files[u]{A[u]{f[u],B[u]}}}"},
      {"a folder naming itself",
       {{true, 30, 1, 30, 1, u"S"}, {false, 40, 1, 30, 1, u"f"}},
       "2 NTFS{Unknown Files[u]{S[u]{f[u]}}}"},
      // A folder below a loop of two, examined before the loop's members, ends where it ends when examined
      // after them (the order of children follows the order of the folders).
      {"below a loop, entering at its first member, examined first",
       {{true, 20, 1, 30, 1, u"C"}, {true, 30, 1, 31, 1, u"A"}, {true, 31, 1, 30, 1, u"B"}},
       "2 NTFS{Unknown Files[u]{A[u]{C[u],B[u]}}}"},
      {"below a loop, entering at its first member, examined last",
       {{true, 40, 1, 30, 1, u"C"}, {true, 30, 1, 31, 1, u"A"}, {true, 31, 1, 30, 1, u"B"}},
       "2 NTFS{Unknown Files[u]{A[u]{B[u],C[u]}}}"},
      {"below a loop, entering at its second member, examined first",
       {{true, 20, 1, 31, 1, u"C"}, {true, 30, 1, 31, 1, u"A"}, {true, 31, 1, 30, 1, u"B"}},
       "2 NTFS{Unknown Files[u]{A[u]{B[u]{C[u]}}}}"},
      {"below a loop, entering at its second member, examined last",
       {{true, 40, 1, 31, 1, u"C"}, {true, 30, 1, 31, 1, u"A"}, {true, 31, 1, 30, 1, u"B"}},
       "2 NTFS{Unknown Files[u]{A[u]{B[u]{C[u]}}}}"},
      {"a chain below a loop of three",
       {{true, 10, 1, 11, 1, u"c1"},
        {true, 11, 1, 34, 1, u"c2"},
        {true, 32, 1, 33, 1, u"L2"},
        {true, 33, 1, 34, 1, u"L3"},
        {true, 34, 1, 32, 1, u"L4"}},
       "2 NTFS{Unknown Files[u]{L2[u]{L4[u]{c2[u]{c1[u]},L3[u]}}}}"},
      {"in use below a deleted folder is deleted",
       {{true, 40, 1, 5, 5, u"D", false},
        {true, 41, 1, 40, 1, u"E"},
        {false, 42, 1, 41, 1, u"f"},
        {false, 43, 1, 5, 5, u"g"}},
       "2 NTFS{g,D[d]{E[d]{f[d]}}}"},
      {"deleted states under Unknown Files",
       {{true, 40, 1, 0, 0, u"D", false}, {false, 42, 1, 40, 1, u"f"}, {false, 43, 1, 0, 0, u"g", false}},
       "2 NTFS{Unknown Files[u]{D[du]{f[du]},g[du]}}"},
      {"nameless: no data dropped, with data named, folders first; one with a parent keeps no name",
       {{false, 40, 1, 0, 0, u""},
        {false, 41, 1, 0, 0, u"", true, 10},
        {true, 42, 1, 0, 0, u""},
        {false, 43, 1, 42, 1, u""},
        {false, 44, 1, 0, 0, u"", false, 1}},
       "2 NTFS{Unknown Files[u]{Unnamed_1[un]{[u]},Unnamed_2[un],Unnamed_3[dun]}}"},
      {"a parent's slot reused: the folder holding the number now",
       {{true, 40, 9, 5, 5, u"new"}, {false, 41, 1, 40, 3, u"old"}},
       "2 NTFS{new{old}}"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TLinkBench B(C.Records);
    B.Build();
    EXPECT_EQ(Render(B.Data().Root), C.Expected);
    ExpectOneTree(B.Data());
  }
}

TEST(NTFSLinking, NumberedUnknownFolders) {
  struct Case {
    Integer Lost;
    std::vector<Integer> Numbered;  // children of each "Files N"; none when dissolved
  } Cases[] = {{301, {300, 1}}, {300, {}}, {1, {}}, {601, {300, 300, 1}}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Lost);
    std::vector<TLinkRecord> Records;
    for (Integer i = 0; i < C.Lost; ++i) Records.push_back({false, Cardinal(100 + i), 1, 0, 0, u"f"});
    TLinkBench B(Records);
    B.Build();
    TNTFSPrtData& P = B.Data();
    ExpectOneTree(P);
    ASSERT_NE(P.UnknownFolder, nullptr);
    ASSERT_EQ(P.Root->SubNodesCount(), 1);
    EXPECT_EQ(P.Root->SubNodes(0), P.UnknownFolder);
    ASSERT_EQ(P.UnknownSubNodes.size(), C.Numbered.size());
    if (C.Numbered.empty()) {
      ASSERT_EQ(P.UnknownFolder->SubNodesCount(), C.Lost);
      for (Integer i = 0; i < C.Lost; ++i) EXPECT_EQ(P.UnknownFolder->SubNodes(i), P.Files[size_t(i)]);
      continue;
    }
    ASSERT_EQ(P.UnknownFolder->SubNodesCount(), Integer(C.Numbered.size()));
    size_t Next = 0;
    for (size_t n = 0; n < C.Numbered.size(); ++n) {
      const TNTFSFileReader* Sub = P.UnknownFolder->SubNodes(Integer(n));
      EXPECT_EQ(Sub, P.UnknownSubNodes[n]);
      EXPECT_EQ(Sub->Name(), Utf8ToWide("Files " + std::to_string(n + 1)));
      EXPECT_TRUE(Sub->Folder() && Sub->Unknown() && !Sub->Deleted());
      ASSERT_EQ(Sub->SubNodesCount(), C.Numbered[n]);
      for (Integer i = 0; i < Sub->SubNodesCount(); ++i) EXPECT_EQ(Sub->SubNodes(i), P.Files[Next++]);
    }
  }
}

TEST(NTFSLinking, FindParentSequence) {
  std::vector<TLinkRecord> Records{{true, 30, 4, 5, 5, u"a"},  {true, 40, 3, 5, 5, u"b3"}, {true, 40, 7, 5, 5, u"b7"},
                                   {true, 40, 9, 5, 5, u"b9"}, {true, 40, 7, 5, 5, u"c7"}, {true, 50, 1, 5, 5, u"c"}};
  TNTFSFileReaderArray Folders;
  for (const auto& R : Records) Folders.push_back(MakeLinkReader(R));
  struct Case {
    Cardinal No;
    Word Seq;
    Integer Expected;
  } Cases[] = {
      {40, 7, 2},      // exact, the first of two
      {40, 9, 3},      // exact, after nearer misses
      {40, 8, 2},      // closest: 7 and 9 are equally close, the earlier wins
      {40, 5, 1},      // 3 and 7 equally close
      {40, 1, 1},      // below all
      {40, 60000, 3},  // far above all
      {30, 0, 0},     {50, 1, 5}, {29, 1, -1}, {45, 1, -1}, {51, 1, -1}, {0, 0, -1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TNTFSProcessor::FindParent(Folders, C.No, C.Seq), C.Expected) << C.No << "/" << C.Seq;
  EXPECT_EQ(TNTFSProcessor::FindParent({}, 40, 7), -1);
  for (auto* R : Folders) delete R;
}

// Positions run from 0 to the total under code 25, without passing it; an abort at any report stops the step
// there, and the readers are still owned (freed without a leak or a double free).
TEST(NTFSLinking, ProgressAndAbort) {
  const std::vector<TLinkRecord> Records{
      {false, 40, 1, 77, 1, u"x1"}, {false, 41, 1, 77, 1, u"x2"}, {true, 30, 1, 5, 5, u"d"}, {false, 42, 1, 30, 1, u""},
      {false, 43, 1, 0, 0, u""},    {true, 31, 1, 32, 1, u"A"},   {true, 32, 1, 31, 1, u"B"}};
  const Int64 Total = 1 + 2 * 4 + 3 * 3;
  std::vector<Int64> Positions;
  {
    TLinkBench B(Records);
    bool Abort = false;
    B.Proc.BuildTree(
        [&](Integer Code, Int64 T, Int64 Position, const std::u16string&, bool&) {
          EXPECT_EQ(Code, EP_FILES_NTFS_BUILDING_FILES_TREE);
          EXPECT_EQ(T, Total);
          Positions.push_back(Position);
        },
        Abort);
    ExpectOneTree(B.Data());
  }
  ASSERT_EQ(Positions.size(), size_t(Total + 1));
  for (size_t i = 0; i < Positions.size(); ++i) EXPECT_EQ(Positions[i], Int64(i));

  for (size_t StopAt = 0; StopAt < Positions.size(); ++StopAt) {
    SCOPED_TRACE(StopAt);
    TLinkBench B(Records);
    bool Abort = false;
    size_t Reports = 0;
    B.Proc.BuildTree(
        [&](Integer, Int64, Int64, const std::u16string&, bool& Cancel) {
          EXPECT_FALSE(Cancel);
          if (Reports++ == StopAt) Cancel = true;
        },
        Abort);
    EXPECT_TRUE(Abort);
    EXPECT_EQ(Reports, StopAt + 1);
    EXPECT_TRUE(B.Proc.Partitions().empty());
  }
}
