// Name shortening: the edge cases of the longest component, and deep trees of long names.
#include <gtest/gtest.h>

#include <random>

#include "tests/files/FilesTestSupport.h"

using namespace kwtest;

namespace {

size_t MaxPath(const TST_Folder& F) {
  size_t M = 0;
  for (Integer i = 0; i < F.GetChildrensCount(); ++i) {
    if (auto* f = dynamic_cast<TSL_File*>(F.GetChildren(i))) M = std::max(M, f->GetPath(true).size());
    if (auto* d = dynamic_cast<TST_Folder*>(F.GetChildren(i))) M = std::max(M, MaxPath(*d));
  }
  return M;
}

size_t FolderCount(const TST_Folder& F) {
  size_t N = 1;
  for (Integer i = 0; i < F.GetChildrensCount(); ++i)
    if (auto* d = dynamic_cast<TST_Folder*>(F.GetChildren(i))) N += FolderCount(*d);
  return N;
}

void Truncate(TSR_Volume& V) {
  bool cancel = false;
  TruncateNames({&V}, cancel, {});
}

}  // namespace

TEST(FilesTruncateNames, LongestComponentLosesCharacters) {
  const std::u16string r10(10, u'R'), s20(20, u'S');
  // Root\Sub\ is 32 characters; a file of 219 makes a path of 251, of 220 one of 252.
  const std::u16string f219 = std::u16string(215, u'f') + u".txt", f220 = std::u16string(216, u'f') + u".txt";
  const std::u16string f221 = std::u16string(216, u'f') + u"x.txt";
  const std::u16string longExt = u"a." + std::u16string(218, u'e');
  const std::u16string blank = std::u16string(214, u'f') + u" g.txt";
  struct Row {
    const char* What;
    std::u16string File, WantFile;
  } rows[] = {
      {"251 characters are left alone", f219, f219},
      {"252 lose one from the file, the extension stays", f220, std::u16string(215, u'f') + u".txt"},
      {"253 lose two", f221, std::u16string(215, u'f') + u".txt"},
      {"an extension of 16 or more is cut at the end", longExt, u"a." + std::u16string(217, u'e')},
      {"a blank left at the end is trimmed too", blank, std::u16string(214, u'f') + u".txt"},
  };
  for (const auto& r : rows) {
    TSR_NTFSVolume v;
    auto* root = Folder(&v, r10);
    auto* sub = Folder(root, s20);
    auto* f = File(sub, r.File, 1);
    Truncate(v);
    EXPECT_EQ(f->Name(), r.WantFile) << r.What;
    EXPECT_EQ(root->Name(), r10) << r.What;
    EXPECT_EQ(sub->Name(), s20) << r.What;
  }
}

TEST(FilesTruncateNames, FolderWinsTiesAndDeepestFirst) {
  // Root 120, Sub 120, file 120: path 362; the deepest folder of equal length goes first, then the
  // ties alternate between folders before the file.
  TSR_NTFSVolume v;
  auto* root = Folder(&v, std::u16string(120, u'R'));
  auto* sub = Folder(root, std::u16string(120, u'S'));
  auto* f = File(sub, std::u16string(120, u'f'), 1);
  Truncate(v);
  EXPECT_EQ(f->GetPath(true).size(), 251u);
  EXPECT_EQ(sub->Name().size(), 83u);
  EXPECT_EQ(root->Name().size(), 83u);
  EXPECT_EQ(f->Name().size(), 83u);

  // A file longer than every folder goes first.
  TSR_NTFSVolume w;
  auto* r2 = Folder(&w, u"Root");
  auto* g = File(r2, std::u16string(260, u'g'), 1);
  Truncate(w);
  EXPECT_EQ(g->Name().size(), 246u);
  EXPECT_EQ(r2->Name(), u"Root");
}

TEST(FilesTruncateNames, DeepFoldersOfLongNamesAllFit) {
  std::mt19937 rng(7);
  TSR_NTFSVolume v;
  auto* root = Folder(&v, u"Root");
  std::vector<TST_Folder*> level{root};
  for (int depth = 0; depth < 5; ++depth) {
    std::vector<TST_Folder*> next;
    for (TST_Folder* p : level)
      for (int k = 0; k < 3; ++k) {
        auto* d = Folder(p, std::u16string(40 + rng() % 200, char16_t(u'a' + k)) + u" dir");
        for (int n = 0; n < 3; ++n)
          File(d, std::u16string(1 + rng() % 240, u'x') + (n == 1 ? u".jpeg" : u".averyverylongextension"), 1);
        next.push_back(d);
      }
    level = next;
    if (level.size() > 20) level.resize(20);
  }
  ASSERT_GT(MaxPath(*root), 1000u);
  std::vector<Int64> positions;
  bool cancel = false;
  TruncateNames({&v}, cancel, [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool&) {
    EXPECT_EQ(Code, EP_FILES_CHECKING_MAX_PATH);
    positions.push_back(Position);
    (void)Total;
  });
  EXPECT_LT(MaxPath(*root), 252u);
  EXPECT_EQ(positions.front(), 0);
  // One step per folder between the first and the last report, which is Total of Total.
  EXPECT_EQ(positions.back(), Int64(1 + FolderCount(*root)));
  EXPECT_EQ(positions.size(), size_t(2 + FolderCount(*root)));
}

TEST(FilesTruncateNames, OneCharacterComponentsStop) {
  // Nothing is left to cut: the path stays long and the sub-folders are not visited.
  TSR_NTFSVolume v;
  TST_Folder* p = Folder(&v, u"R");
  for (int i = 0; i < 130; ++i) p = Folder(p, u"d");
  auto* f = File(p, u"f", 1);
  auto* deeper = Folder(p, std::u16string(30, u'z'));
  Truncate(v);
  EXPECT_EQ(f->GetPath(true).size(), 263u);
  EXPECT_EQ(deeper->Name().size(), 30u);
}
