// Names people have, saved as they are wherever the target holds them: non-Latin and long names, the characters
// Windows forbids, 30 folders of 50 characters, two trees differing in one character. A folder on ext4 takes
// them all whole; an exFAT and a FAT folder (FUSE drivers, which refuse some names) get the cleaned form of just
// those, never a real file's name; a DMG image keeps them whole, read back by The Sleuth Kit. The FAT32 image is
// made by mkfs.fat + mtools with plain names, which the test then gives the names of the table.
#include <gtest/gtest.h>

#include <set>

#include "engine/hfs/structures/KWHFSUnicode.h"
#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

std::string RepeatText(const std::string& S, int N) {
  std::string r;
  for (int i = 0; i < N; ++i) r += S;
  return r;
}

// 30 folders of 50 characters: a path of over 1,500 bytes.
std::string DeepFolder(int Level) {
  char head[16];
  std::snprintf(head, sizeof head, "level-%02d-", Level);
  return head + std::string(50 - std::strlen(head), 'd');
}
std::string DeepPath(int Levels) {
  std::string p;
  for (int i = 1; i <= Levels; ++i) p += (i > 1 ? "/" : "") + DeepFolder(i);
  return p;
}
const std::string kTree1 = "tree-" + std::string(44, 't') + "1", kTree2 = "tree-" + std::string(44, 't') + "2";

std::vector<TFATTreeEntry> NamesTree() {
  std::vector<TFATTreeEntry> t;
  for (int i = 1; i <= 30; ++i) t.push_back({DeepPath(i), -1, 0, F::Live});
  t.push_back({DeepPath(30) + "/leaf-long.txt", 300, 40, F::Live});
  t.push_back({kTree1, -1, 0, F::Live});
  t.push_back({kTree1 + "/report.txt", 310, 41, F::Live});
  t.push_back({kTree2, -1, 0, F::Live});
  t.push_back({kTree2 + "/report.txt", 320, 42, F::Live});
  t.push_back({"what_.txt", 330, 43, F::Live});
  for (int i = 1; i <= 11; ++i) t.push_back({"n" + std::to_string(i) + ".txt", 400 + i, unsigned(50 + i), F::Live});
  return t;
}

std::string NamesImage() {
  return Fixture("saver-names-fat32", FATTreeRecipe("-F 32 -n NAMES", "40M", NamesTree(), {}));
}

// The names the plain files take, and what each target holds of them: ext4 every one (the last cut to 255
// bytes), exFAT all but the forbidden characters, a FAT driver without Unicode names only printable ASCII.
struct TName {
  std::string Plain, Name, Ext4, ExFat, Fat;
};
const std::string kLong255 = std::string(251, 'L') + ".txt";
const std::vector<TName> kNames = {
    {"n1.txt", "Удалённый файл.txt", "", "", "_________ ____.txt"},
    {"n2.txt", "報告書 2024.docx", "", "", "___ 2024.docx"},
    {"n3.txt", "보고서.txt", "", "", "___.txt"},
    {"n4.txt", "Crème brûlée.txt", "", "", "Cr_me br_l_e.txt"},
    {"n5.txt", "\U0001F600 party.txt", "", "", "__ party.txt"},
    {"n6.txt", kLong255, "", "", ""},
    {"n7.txt", "what?.txt", "", "what_.1.txt", "what_.1.txt"},
    {"n8.txt", "q?mark*star.txt", "", "q_mark_star.txt", "q_mark_star.txt"},
    {"n9.txt", "back\\slash.txt", "", "back_slash.txt", "back_slash.txt"},
    {"n10.txt", "trail space.txt ", "", "", ""},
    {"n11.txt", RepeatText("Ж", 200) + ".txt", RepeatText("Ж", 125) + ".txt", "", std::string(200, '_') + ".txt"},
};
// The name a target holds: "" in the table means the one before it (ext4: the name itself).
std::string Held(const TName& N, int Target) {
  const std::string* Forms[] = {&N.Ext4, &N.ExFat, &N.Fat};
  std::string r = N.Name;
  for (int t = 0; t <= Target; ++t)
    if (!Forms[t]->empty()) r = *Forms[t];
  return r;
}

// A FUSE folder over a file system made for the test, unmounted and detached at the end.
class TFuseFolder {
public:
  // exFAT through a loop device (exfat-fuse wants a block device), or FAT32 through fusefat on the file.
  TFuseFolder(const fs::path& Dir, bool ExFat) : FDir(Dir / "mnt") {
    fs::create_directories(FDir);
    const fs::path image = Dir / "target.img";
    ShellRun("truncate -s 64M " + Quote(image.string()));
    if (ExFat) {
      if (ShellRun("mkfs.exfat " + Quote(image.string()) + "").Status != 0) return;
      FLoop = ToolOut("losetup -f --show " + Quote(image.string()));
      while (!FLoop.empty() && FLoop.back() == '\n') FLoop.pop_back();
      if (FLoop.empty()) return;
      FMounted = ShellRun("mount.exfat-fuse " + Quote(FLoop) + " " + Quote(FDir.string()) + "").Status == 0;
    } else {
      if (ShellRun("mkfs.fat -F 32 " + Quote(image.string()) + "").Status != 0) return;
      FMounted = ShellRun("fusefat -o rw+ " + Quote(image.string()) + " " + Quote(FDir.string()) + "").Status == 0;
    }
  }
  ~TFuseFolder() {
    if (FMounted) ShellRun("fusermount -u " + Quote(FDir.string()));
    if (!FLoop.empty()) ShellRun("losetup -d " + Quote(FLoop));
  }
  bool Mounted() const { return FMounted; }
  const fs::path& Path() const { return FDir; }

private:
  fs::path FDir;
  std::string FLoop;
  bool FMounted = false;
};

struct TNamesBuild {
  std::string Image = NamesImage();
  TFATTreeBuild B{ReadImage(Image)};
  ntfstree::TTreeImageStream Disk{Image};
  TSR_FATVolume* V = nullptr;
  std::map<std::string, TFATTreeFile> Tree;
  // What each file's bytes are, by the path it is to be saved under (below the root folder), target by target.
  std::map<std::string, std::string> Want[3];

  TNamesBuild() {
    if (B.Volumes().size() != 1) return;
    V = B.Volumes()[0];
    Tree = B.Tree(*V);
    for (auto& [p, f] : Tree) const_cast<TSL_FATFile*>(f.Node)->SetSelected(true);
    for (const auto& e : NamesTree()) {
      if (e.Size < 0) continue;
      std::string saved[3] = {e.Path, e.Path, e.Path};
      for (const TName& n : kNames)
        if (n.Plain == e.Path) {
          const_cast<TSL_FATFile*>(Tree.at(e.Path).Node)->SetName(Utf8ToWide(n.Name));
          for (int t = 0; t < 3; ++t) saved[t] = Held(n, t);
        }
      for (int t = 0; t < 3; ++t) Want[t][saved[t]] = FATTreeBytes(size_t(e.Size), e.Seed);
    }
  }
};

// The saved files below the root folder, with their bytes.
std::map<std::string, std::string> SavedBelowRoot(const fs::path& Target, const TNamesBuild& S) {
  std::map<std::string, std::string> got;
  const std::string root = KeptHostName(S.V->RootFolder()->GetName()) + "/";
  for (const auto& [p, b] : SavedTree(Target)) got[p.starts_with(root) ? p.substr(root.size()) : "outside:" + p] = b;
  return got;
}

std::string Listed(const std::map<std::string, std::string>& M) {
  std::string all;
  for (const auto& [k, v] : M) all += k + "\n";
  return all;
}

// FoundSaved: how many files a saving that skips those saved before found there.
void SaveInto(TNamesBuild& S, const fs::path& Target, TSavingDirection Direction, Integer* FoundSaved = nullptr) {
  TSaveTo T;
  T.Saver.SetSkipSaved(FoundSaved != nullptr);
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.string(), false, "", Direction), 0)
      << T.Saver.LastError();
  const TSaveRun run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files())));
  EXPECT_EQ(run.Error, 0) << T.Saver.LastError();
  for (const auto& r : run.Replies) EXPECT_EQ(r.Result, SLR_DONE) << T.Saver.LastError();
  if (FoundSaved) *FoundSaved = T.Info.GetTotalFilesFoundSaved();
}

}  // namespace

// Each target takes what it can hold: ext4 every name, however deep, whole; exFAT and FAT folders the cleaned
// form of only the names they refuse, numbered past the real file's name it would take. A saving that skips
// the files saved before finds each under the name it took.
TEST(FilesSaverKeptNames, EveryTargetKeepsWhatItHolds) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "/usr/bin/python3");
  TNamesBuild S;
  ASSERT_NE(S.V, nullptr);
  ASSERT_EQ(S.Tree.size(), S.Want[0].size()) << "every file of the image is in the tree";
  struct TTarget {
    const char* What;
    int Index;
  };
  for (const TTarget& t : {TTarget{"ext4", 0}, TTarget{"exFAT", 1}, TTarget{"FAT", 2}}) {
    SCOPED_TRACE(t.What);
    TempDir dir("kw-saver-kept");
    fs::path target = dir.Path();
    std::unique_ptr<TFuseFolder> fuse;
    if (t.Index > 0) {
      if (t.Index == 1) KW_REQUIRE_TOOLS("mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount");
      else KW_REQUIRE_TOOLS("fusefat", "fusermount");
      KW_REQUIRE(MissingRoot());
      fuse = std::make_unique<TFuseFolder>(dir.Path(), t.Index == 1);
      ASSERT_TRUE(fuse->Mounted());
      target = fuse->Path();
    }
    SaveInto(S, target, sdDisk);
    const auto got = SavedBelowRoot(target, S);
    EXPECT_EQ(got.size(), S.Want[t.Index].size()) << Listed(got);
    for (const auto& [path, bytes] : S.Want[t.Index]) {
      ASSERT_TRUE(got.count(path)) << path << "\n" << Listed(got);
      EXPECT_TRUE(got.at(path) == bytes) << "another file's bytes at " << path;
    }
    // Saved again skipping what is there: every file is found under the name it took, none written anew.
    Integer found = 0;
    SaveInto(S, target, sdDisk, &found);
    EXPECT_EQ(found, Integer(S.Want[t.Index].size()));
    EXPECT_EQ(SavedBelowRoot(target, S).size(), got.size()) << Listed(SavedBelowRoot(target, S));
  }
}

// A DMG image holds every name whole (decomposed as HFS+ keeps names), read back by The Sleuth Kit.
TEST(FilesSaverKeptNames, ImageKeepsEveryName) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls", "icat", "/usr/bin/python3");
  TNamesBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir dir("kw-saver-kept-dmg");
  const fs::path image = dir.Path() / "Recovered.dmg";
  SaveInto(S, image, sdDMG);
  const std::string top = WideToUtf8(HFSPlusDecompose(S.V->RootFolder()->GetName())) + "/";
  std::map<std::string, std::string> got;
  for (const auto& [p, inode] : DmgFiles(image)) got[p.starts_with(top) ? p.substr(top.size()) : p] = Icat(image, inode);
  std::map<std::string, std::string> want;
  for (const auto& e : NamesTree()) {
    if (e.Size < 0) continue;
    std::string name = e.Path;
    for (const TName& n : kNames)
      if (n.Plain == e.Path) name = n.Name;
    want[WideToUtf8(HFSPlusDecompose(Utf8ToWide(name)))] = FATTreeBytes(size_t(e.Size), e.Seed);
  }
  EXPECT_EQ(got.size(), want.size()) << Listed(got);
  for (const auto& [path, bytes] : want) {
    ASSERT_TRUE(got.count(path)) << path << "\n" << Listed(got);
    EXPECT_TRUE(got.at(path) == bytes) << path;
  }
}
