// What a large tree keeps: the packed streams in their pool, given back exactly once, and the name order
// of the sort that a million-file folder takes without copying names.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

#include "tests/files/FilesTestSupport.h"

using namespace kwtest;

namespace {

TNTFSDataStreamShort TreeMemResident(const std::u16string& Name, Word Size) {
  TNTFSDataStreamShort s;
  s.Name = Name;
  s.Flags = NTFS_DATA_STREAM_RESIDENT;
  s.ResOffs = 0x98;
  s.Sector = 4242;
  s.ResSize = Size;
  return s;
}

TNTFSDataStreamShort TreeMemRuns(const std::u16string& Name, Cardinal Runs, Int64 Size) {
  TNTFSDataStreamShort s;
  s.Name = Name;
  TRunList r;
  for (Cardinal i = 0; i < Runs; ++i) r.push_back({1000 + 7 * i, 3});
  s.RunList = NTFS_EncodeRunList(r, false);
  s.CompressBase = 4;
  s.RealSize = Size;
  return s;
}

std::u16string TreeMemName(const TStaticLeaf* Node) {
  if (auto* f = dynamic_cast<const TSL_File*>(Node)) return f->Name();
  if (auto* d = dynamic_cast<const TST_Folder*>(Node)) return d->Name();
  return u"?";
}

}  // namespace

// Every shape of stream list comes back as it went in (the unnamed stream first), from the pool; the
// pool's heaps go when the last file goes, and a moved pack is given back once.
TEST(FilesTreeMemory, PackedStreamsLiveInTheirPool) {
  const struct {
    const char* What;
    std::vector<TNTFSDataStreamShort> Streams;
  } cases[] = {
      {"none", {}},
      {"one resident", {TreeMemResident(u"", 300)}},
      {"odd byte count", {TreeMemRuns(u"", 1, 5000)}},
      {"named before unnamed", {TreeMemResident(u"ads", 12), TreeMemRuns(u"", 4, 70000)}},
      {"larger than a small block", {TreeMemRuns(u"", 300, 1 << 30), TreeMemResident(std::u16string(200, u'n'), 1)}},
  };
  const Integer heapsBefore = FileStreamsStorage->MTHeapsCount();
  {
    TSR_NTFSVolume v;
    auto* root = Folder(&v, u"Root");
    std::vector<TSL_NTFSFile*> files;
    for (int copy = 0; copy < 2000; ++copy)
      for (const auto& c : cases) {
        auto* f = new TSL_NTFSFile(root);
        f->SetStreams(c.Streams);
        files.push_back(f);
      }
    EXPECT_GT(FileStreamsStorage->MTHeapsCount(), heapsBefore);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& c = cases[i % std::size(cases)];
      std::vector<TNTFSDataStreamShort> want = c.Streams;
      if (want.size() > 1 && !want[0].Name.empty()) std::swap(want[0], want[1]);
      ASSERT_EQ(files[i]->Streams(), want) << c.What;
      ASSERT_EQ(files[i]->GetStreamsRealCount(), Integer(want.size())) << c.What;
    }
    // Replacing a file's streams gives the old block back; moving a pack hands its block over.
    files[1]->SetStreams({TreeMemResident(u"", 1)});
    TNTFSStreamsPack a;
    a.Assign(cases[3].Streams);
    TNTFSStreamsPack b(std::move(a));
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(b.Count(), 2);
    TNTFSStreamsPack c;
    c = std::move(b);
    EXPECT_EQ(c.Get(1).RealSize, 70000);
    EXPECT_EQ(files[3]->Streams()[1].Name, u"ads");
  }
  EXPECT_EQ(FileStreamsStorage->MTHeapsCount(), heapsBefore);
}

// The sorted folder answers the same order as the one-by-one compare: folders before files, case and
// accents folded, a name before its own extensions, equal names side by side.
TEST(FilesTreeMemory, SortByNameKeepsTheCompareOrder) {
  const std::u16string names[] = {u"b.txt", u"B.txt", u"a", u"A", u"\u00e9t\u00e9", u"\u00c9T\u00c9", u"ab",
                                  u"a.b", u"Zeta", u"zeta", u"\u00fcber", u"Uber", u"10", u"9", u"", u"a"};
  std::mt19937 rnd(21);
  for (int round = 0; round < 20; ++round) {
    TSR_NTFSVolume v;
    auto* root = Folder(&v, u"Root");
    std::vector<std::pair<std::u16string, bool>> made;
    for (const auto& n : names)
      for (bool folder : {false, true}) made.push_back({n, folder});
    std::shuffle(made.begin(), made.end(), rnd);
    for (const auto& [n, folder] : made) {
      if (folder)
        Folder(root, n);
      else
        File(root, n, 1);
    }
    root->SortChildrensByName();
    ASSERT_EQ(root->GetChildrensCount(), Integer(made.size()));
    std::vector<std::u16string> got;
    for (Integer i = 0; i < root->GetChildrensCount(); ++i) {
      got.push_back(TreeMemName(root->GetChildren(i)));
      if (i > 0) {
        ASSERT_LE(CompareFileFolder_Name(root->GetChildren(i - 1), root->GetChildren(i)), 0)
            << "round " << round << " at " << i;
      }
    }
    std::vector<std::u16string> want;
    for (const auto& m : made) want.push_back(m.first);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}
