// Names like those the saver gives its unfinished files (".kwpart-" and 16 hex digits): a recovered file, or a
// DMG image typed, so named is saved under another name, so that no later saving into the folder takes it for
// one; and a saving sweeps from its folder only what a killed saving left, never a file of the user's merely
// named like it. Into a folder of the test's file system and into an NTFS volume mounted as a desktop mounts it
// for its user (every file shown as that user's while the suite runs as root); into folders and images.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "jobs/SaverTestSupport.h"
#include "tests/common/Require.h"
#include "tests/server/FuseVolume.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

const std::vector<TFATTreeEntry> kNamesTree = {
    {".kwpart-0123456789abcdef", 3000, 31, F::Live},
    {".kwpart-notours", 700, 32, F::Live},
    {".kwpart-x", 100, 33, F::Live},
    {"Sub", -1, 0, F::Live},
    {"Sub/.kwpart-fedcba9876543210", 70000, 34, F::Live},
    {"plain.txt", 50, 35, F::Live},
};

// The user's own files in the folder saved into, and what a killed saving left there.
const std::map<std::string, std::string> kUsersFiles = {{".kwpart-notours", "the user's notes"},
                                                        {".kwpart-x", "the user's x"},
                                                        {".kwpart-0123456789abcde", "the user's backup"}};
constexpr char kLeftOver[] = ".kwpart-00000000000000ff";

// Every name below Root that is one the saver gives its unfinished files.
std::set<std::string> UnfinishedNames(const fs::path& Root) {
  static const std::regex Pattern("\\.kwpart-[0-9a-f]{16}");
  std::set<std::string> Out;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator(); ++It)
    if (std::regex_match(It->path().filename().string(), Pattern))
      Out.insert(It->path().lexically_relative(Root).string());
  return Out;
}

// The paths of Got and Want that are not both there with the same bytes.
std::set<std::string> Differences(const std::map<std::string, std::string>& Got,
                                  const std::map<std::string, std::string>& Want) {
  std::set<std::string> Out;
  for (const auto& [Path, Bytes] : Got)
    if (!Want.count(Path) || Want.at(Path) != Bytes) Out.insert(Path);
  for (const auto& [Path, Bytes] : Want)
    if (!Got.count(Path)) Out.insert(Path);
  return Out;
}

std::set<std::string> NamesIn(const fs::path& Folder) {
  std::set<std::string> Out;
  for (const auto& E : fs::directory_iterator(Folder)) Out.insert(E.path().filename().string());
  return Out;
}

// The source: the FAT volume of kNamesTree, every file selected.
struct TNamesBuild {
  std::string Image;
  std::unique_ptr<TFATTreeBuild> B;
  std::unique_ptr<ntfstree::TTreeImageStream> Disk;
  std::map<std::string, TFATTreeFile> Tree;
  std::string Root;

  explicit TNamesBuild(std::string Built) : Image(std::move(Built)) {
    B = std::make_unique<TFATTreeBuild>(ReadImage(Image));
    Disk = std::make_unique<ntfstree::TTreeImageStream>(Image);
    if (B->Volumes().size() != 1) return;
    TSR_FATVolume* V = B->Volumes()[0];
    Tree = B->Tree(*V);
    for (auto& [P, File] : Tree) const_cast<TSL_FATFile*>(File.Node)->SetSelected(true);
    Root = KeptHostName(V->RootFolder()->GetName());
  }

  // Saves every file to Target (a folder, or an image) as the server's obvious answer asks.
  TSaveRun Save(const fs::path& Target, TSavingDirection Direction, bool SkipSaved, TSavingInfo& Info) {
    TSaveTo T;
    T.Saver.SetSkipSaved(SkipSaved);
    TSaveRun Run;
    Run.Error = T.Saver.StartSaving(Disk.get(), 512, &Info, &B->Files(), Target.string(), false, "", Direction);
    if (Run.Error == 0) Run = RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(B->Files())));
    if (Run.Error != 0) ADD_FAILURE() << T.Saver.LastError();
    return Run;
  }

  // The saved tree as the saver names it: each name of the path as a host name.
  std::map<std::string, std::string> Saved() const {
    std::map<std::string, std::string> Out;
    for (const auto& [P, File] : Tree) {
      std::string Path = Root;
      for (const fs::path& Name : fs::path(P)) Path += "/" + KeptHostName(Utf8ToWide(Name.string()));
      Out[Path] = File.Bytes;
    }
    return Out;
  }
};

}  // namespace

TEST(FilesSaverUnfinishedNames, NamesLikeTheSaversUnfinishedFilesAreSavedApartAndKept) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mkntfs", "ntfs-3g", "mountpoint", "/usr/bin/python3");
  const std::string Image = Fixture("saver-unfinished-names", FATTreeRecipe("-F 16 -n NAMES", "32M", kNamesTree, {}));
  KW_REQUIRE_BUILT(Image);
  TNamesBuild S(Image);
  ASSERT_EQ(S.Tree.size(), 5u);
  for (const bool OnVolume : {false, true})
    for (const TSavingDirection Direction : {sdDisk, sdDMG}) {
      SCOPED_TRACE(std::string(OnVolume ? "NTFS showing every file as another user's" : "the test's file system") +
                   (Direction == sdDMG ? ", an image" : ", a folder"));
      TempDir Sandbox("kw-saver-names");
      const fs::path At = Sandbox.Path() / "target";
      std::unique_ptr<TFuseVolume> Volume;
      if (OnVolume) {
        Volume = std::make_unique<TFuseVolume>(TFuseVolume::fvNTFS, At, "uid=65534");
        ASSERT_TRUE(Volume->Ok()) << Volume->Why();
      } else {
        fs::create_directory(At);
      }
      for (const auto& [Name, Text] : kUsersFiles) ASSERT_TRUE(WriteFile(At / Name, Text));
      ASSERT_TRUE(WriteFile(At / kLeftOver, std::string("left by a killed saving")));
      auto UsersFilesKept = [&] {
        for (const auto& [Name, Text] : kUsersFiles) EXPECT_EQ(ReadTextFile(At / Name), Text) << Name;
      };

      // The first saving: an image under the typed name; the second into the folder beside it.
      TSavingInfo First;
      const TSaveRun Run = S.Save(Direction == sdDMG ? At / ".kwpart-0123456789abcdef" : At, Direction, false, First);
      ASSERT_EQ(Run.Error, 0);
      EXPECT_EQ(UnfinishedNames(At), std::set<std::string>{}) << "a saved name a later saving takes for unfinished";
      UsersFilesKept();
      const std::map<std::string, std::string> Before = SavedTree(At);
      if (Direction == sdDisk) {
        std::map<std::string, std::string> Want = S.Saved();
        for (const auto& [Name, Text] : kUsersFiles) Want[Name] = Text;
        EXPECT_EQ(Differences(Before, Want), std::set<std::string>{});
      } else {
        std::set<std::string> Names = NamesIn(At);
        for (const auto& [Name, Text] : kUsersFiles) Names.erase(Name);
        EXPECT_EQ(Names.size(), 1u) << "the image alone beside the user's files";
      }

      TSavingInfo Second;
      ASSERT_EQ(S.Save(Direction == sdDMG ? fs::path(At.string() + "/") : At, Direction, Direction == sdDisk, Second)
                    .Error,
                0);
      std::map<std::string, std::string> After = SavedTree(At);
      if (Direction == sdDMG) {
        const size_t Images = After.size();
        std::erase_if(After, [&](const auto& E) { return !Before.count(E.first); });
        EXPECT_EQ(Images, After.size() + 1) << "the second image beside the first";
      } else {
        EXPECT_EQ(Second.GetTotalFilesFoundSaved(), Integer(S.Tree.size())) << "every file found already saved";
      }
      EXPECT_EQ(Differences(After, Before), std::set<std::string>{}) << "what the first saving left, changed";
      EXPECT_EQ(UnfinishedNames(At), std::set<std::string>{});
      UsersFilesKept();
      if (Direction == sdDMG) {
        // Typed at the user's file of 15 hex digits: the image beside it is numbered into 16.
        TSavingInfo Beside;
        ASSERT_EQ(S.Save(At / ".kwpart-0123456789abcde", sdDMG, false, Beside).Error, 0);
        EXPECT_EQ(UnfinishedNames(At), std::set<std::string>{}) << "the numbered image looks unfinished";
        EXPECT_EQ(Beside.GetImage(), (At / ".kwpart-0123456789abcde1_").string());
        UsersFilesKept();
      }
    }
}
