// The main form's save-error questions on real targets: a full disk, a read-only target and a folder that
// cannot be made. Each gives the question naming the file or folder and its cause; Skip saves every other
// file whole, and nothing lands outside the target.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/SaverTestSupport.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "tests/common/Require.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kw;
using namespace kw::drisket;
using namespace kwtest;

struct TTmpfs {
  TempDir Dir{"kw-ui-save"};
  fs::path Mnt = Dir.Path() / "mnt";
  bool Mounted = false;
  explicit TTmpfs(const char* Options) {
    fs::create_directories(Mnt);
    Mounted = ::mount("tmpfs", Mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Options) == 0;
  }
  ~TTmpfs() {
    if (Mounted) ::umount2(Mnt.c_str(), MNT_DETACH);
  }
};

// The form's handlers as the saver's questions, every question kept; each is answered by Answer.
struct TAsking {
  TfmFRMain Form;
  std::vector<std::string> Questions;  // message, then the name asked about
  QString PathError;
  TOnErrorAction Answer = TOnErrorAction::eaSkip;
  explicit TAsking(TFilesSaver& Saver) {
    Form.SaveErrorQuestion = [this](const std::string& Msg, const std::string&, std::u16string& Name, bool, int64_t,
                                    int64_t, TOnErrorActions) {
      Questions.push_back(Msg + " | " + WideToUtf8(Name));
      return Answer;
    };
    Form.PathErrorShown = [this](const QString& T) { PathError = T; };
    Saver.SetOnCreateError([this](const std::u16string& Path, std::u16string& Name, TCreateError Kind, Int64 Size,
                                  Int64 Dest, const std::string& Reason) {
      return Form.KWClientSavingCreateError(Path, Name, Kind, Size, Dest, Reason);
    });
    Saver.SetOnSaveError([this](const std::u16string& Path, const std::u16string& Name, const std::string& Reason) {
      return Form.KWClientSavingSaveError(Path, Name, Reason);
    });
  }
};

TEST(SavingQuestions, AFullDiskAsksPerFileAndSavesTheRestWhole) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  kwdrisket::TDrisketUnits Units;
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TTmpfs Target("size=300k");
  ASSERT_TRUE(Target.Mounted) << strerror(errno);
  TSaveTo T;
  TAsking Ask(T.Saver);
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.Mnt.string(), false, "", sdDisk), 0);
  const auto Items = ToSaveItems(S.B.Files());
  const TSaveRun Run = RunSaveLog(T.Saver, ObviousSaveLog(Items));
  EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
  ASSERT_FALSE(Ask.Questions.empty());
  for (const std::string& Q : Ask.Questions)
    EXPECT_EQ(Q.rfind("Cannot save file.\r\nNo space left on device | ", 0), 0u) << Q;
  // Every file saved is whole; each file that did not fit was asked about by name.
  const auto Saved = SavedTree(Target.Mnt);
  int Whole = 0;
  for (const auto& [I, P] : StreamPaths(Items))
    if (Saved.count(P)) {
      EXPECT_EQ(Int64(Saved.at(P).size()), Items[I].Size) << P;
      ++Whole;
    }
  EXPECT_EQ(Whole + Integer(Ask.Questions.size()), Integer(S.Tree.size()));
  EXPECT_EQ(T.Info.GetTotalFilesSaved(), Whole);
}

TEST(SavingQuestions, AReadOnlyTargetIsNamedAndNothingIsWritten) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  kwdrisket::TDrisketUnits Units;
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TTmpfs Target("size=1m");
  ASSERT_TRUE(Target.Mounted);
  ASSERT_EQ(::mount(nullptr, Target.Mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  TSaveTo T;
  TAsking Ask(T.Saver);
  const std::string Folder = (Target.Mnt / "out").string();
  EXPECT_NE(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Folder, false, "", sdDisk), 0);
  EXPECT_EQ(Ask.PathError.toStdString(),
            "Error: Cannot save files to target path.\r\n" + Folder + "\r\nRead-only file system");
  EXPECT_TRUE(fs::is_empty(Target.Mnt));
}

TEST(SavingQuestions, AFolderThatCannotBeMadeIsSkippedWithItsFiles) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "/usr/bin/python3");
  kwdrisket::TDrisketUnits Units;
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir Target("kw-ui-save-folder");
  // A plain file where the saver wants the volume's "Docs" folder.
  fs::create_directories(Target.Path() / S.Root);
  WriteFile(Target.Path() / S.Root / "Docs", "x", 1);
  TSaveTo T;
  TAsking Ask(T.Saver);
  ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target.Path().string(), false, "", sdDisk), 0);
  const auto Items = ToSaveItems(S.B.Files());
  const TSaveRun Run = RunSaveLog(T.Saver, ObviousSaveLog(Items));
  EXPECT_EQ(Run.Error, 0) << T.Saver.LastError();
  ASSERT_EQ(Ask.Questions.size(), 1u);
  EXPECT_EQ(Ask.Questions[0].rfind("Create folder failed. Check folder name please.\r\n", 0), 0u) << Ask.Questions[0];
  EXPECT_NE(Ask.Questions[0].find("| Docs"), std::string::npos) << Ask.Questions[0];
  // Everything outside the skipped folder is saved whole; nothing of it went elsewhere.
  const auto Saved = SavedTree(Target.Path());
  for (const auto& [I, P] : StreamPaths(Items)) {
    const bool InDocs = P.find("/Docs/") != std::string::npos;
    EXPECT_EQ(Saved.count(P), InDocs ? 0u : 1u) << P;
    if (!InDocs && Saved.count(P)) EXPECT_EQ(Int64(Saved.at(P).size()), Items[I].Size) << P;
  }
  for (const auto& [P, Bytes] : Saved) EXPECT_EQ(P.rfind(S.Root + "/", 0), 0u) << P;
}

}  // namespace
