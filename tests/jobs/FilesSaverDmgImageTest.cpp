// The image of a DMG target is always a file the saving makes new: a free name another user takes just
// before the image is made is passed over; a typed name that exists is kept as it is (the image goes beside
// it) unless the user agreed to replace it, and then it is replaced by a new file, never written into;
// another user's file is never replaced; a resumed saving keeps the image the earlier run saved into.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "jobs/SaverTestSupport.h"
#include "tests/common/OtherUser.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

constexpr char kTheirs[] = "another user's own data\n";
// Where the other user's child plants its file: set before the fork, which copies it.
char GPlantAt[4096];

int PlantFile(int*, int, int) {
  ::umask(0);
  const int Fd = ::open(GPlantAt, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (Fd >= 0) {
    (void)!::write(Fd, kTheirs, sizeof kTheirs - 1);
    ::close(Fd);
  }
  return 0;
}

void Plant(TOtherUser& User, const std::string& At) {
  std::snprintf(GPlantAt, sizeof GPlantAt, "%s", At.c_str());
  User.Make(PlantFile, 0);
}

// Saves the whole tree into an image at Target: StartSaving's code, else the run's.
TErrorCode SaveAll(TSaverBuild& S, TSaveTo& T, const std::string& Target) {
  const TErrorCode E = T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Target, false, "", sdDMG);
  if (E != 0) return E;
  return RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files()))).Error;
}

std::set<std::string> Names(const fs::path& Folder) {
  std::set<std::string> Out;
  for (const auto& E : fs::directory_iterator(Folder)) Out.insert(E.path().filename().string());
  return Out;
}

}  // namespace

// A folder others may write to, as /tmp is (sticky, mode 1777): another user's file at the image's name,
// made between the choice of a free name and the image's creation, or made first at a typed name (mode
// 666), keeps its bytes and its owner.
TEST(FilesSaverDmgImage, AnotherUsersFileAtTheNameIsNeverWrittenNorReplaced) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls");
  TOtherUser User;
  KW_REQUIRE(User.Why());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir Dir("kw-dmg-shared");
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  const fs::path Shared = Dir.Path() / "shared";
  fs::create_directory(Shared);
  ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
  auto Theirs = [&](const fs::path& P) {
    struct stat St {};
    return ::lstat(P.c_str(), &St) == 0 && St.st_uid == User.Uid() && ReadTextFile(P) == kTheirs;
  };

  {
    TSaveTo T;
    int Tried = 0;
    T.Saver.SetBeforeImageCreate([&](const std::string& Name) {
      if (Tried++ == 0) Plant(User, Name);
    });
    EXPECT_EQ(SaveAll(S, T, Shared.string() + "/"), 0) << T.Saver.LastError();
    EXPECT_TRUE(Theirs(Shared / "Orchardine.dmg"));
    EXPECT_FALSE(DmgFiles(Shared / "Orchardine1.dmg").empty());
    EXPECT_EQ(T.Info.GetImage(), (Shared / "Orchardine1.dmg").string());
    EXPECT_GT(T.Info.GetTotalFilesSaved(), 0);
  }

  const fs::path Typed = Shared / "mine.dmg";
  Plant(User, Typed.string());
  ASSERT_TRUE(Theirs(Typed));
  {
    // Not agreed: kept, and the image goes beside it.
    TSaveTo T;
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    EXPECT_TRUE(Theirs(Typed));
    EXPECT_FALSE(DmgFiles(Shared / "mine1.dmg").empty());
    EXPECT_EQ(T.Info.GetImage(), (Shared / "mine1.dmg").string());
    EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
  }
  {
    // Agreed: refused all the same, with the reason, and nothing is left behind.
    const std::set<std::string> Before = Names(Shared);
    TSaveTo T;
    T.Saver.SetReplaceImage(true);
    EXPECT_EQ(SaveAll(S, T, Typed.string()), ERROR_CANNOT_CREATE_DMG_FILE);
    EXPECT_NE(T.Saver.LastError().find(Typed.string()), std::string::npos) << T.Saver.LastError();
    EXPECT_NE(T.Saver.LastError().find("another user"), std::string::npos) << T.Saver.LastError();
    EXPECT_TRUE(Theirs(Typed));
    EXPECT_EQ(Names(Shared), Before);
  }
  {
    // Agreed on a file of the user's own that the other user's takes the place of before the image is
    // complete: not replaced; the image stays under its own name, which the message gives.
    const fs::path Own = Shared / "own.dmg";
    ASSERT_TRUE(WriteFile(Own, std::string("mine\n")));
    TSaveTo T;
    T.Saver.SetReplaceImage(true);
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Own.string(), false, "", sdDMG), 0)
        << T.Saver.LastError();
    fs::remove(Own);
    Plant(User, Own.string());
    EXPECT_EQ(RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files()))).Error, ERROR_DMG_WRITE_FAILED);
    EXPECT_TRUE(Theirs(Own));
    const std::string Image = T.Info.GetImage();
    EXPECT_NE(Image, Own.string());
    EXPECT_NE(T.Saver.LastError().find(Image), std::string::npos) << T.Saver.LastError();
    EXPECT_FALSE(DmgFiles(Image).empty());
  }
}

// The user's own file at the typed name: kept unless replacing it was agreed; replaced by a new file, so
// that the old one, still open, keeps its bytes; a resumed saving ("skip saved") never touches it.
TEST(FilesSaverDmgImage, ATypedImageIsKeptOrReplacedByANewFileAndAResumeKeepsIt) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  TempDir Dir("kw-dmg-typed");
  const fs::path Typed = Dir.Path() / "backup.dmg";
  const std::string Old(1 << 20, 'o');
  ASSERT_TRUE(WriteFile(Typed, Old));
  struct stat OldSt {};
  ASSERT_EQ(::stat(Typed.c_str(), &OldSt), 0);
  const int OldFd = ::open(Typed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(OldFd, 0);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } Close{OldFd};

  {
    TSaveTo T;
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    EXPECT_TRUE(ReadTextFile(Typed) == Old);
    EXPECT_FALSE(DmgFiles(Dir.Path() / "backup1.dmg").empty());
    EXPECT_EQ(T.Info.GetImage(), (Dir.Path() / "backup1.dmg").string());
    EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
  }
  {
    TSaveTo T;
    T.Saver.SetReplaceImage(true);
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    EXPECT_FALSE(DmgFiles(Typed).empty());
    struct stat NewSt {};
    ASSERT_EQ(::stat(Typed.c_str(), &NewSt), 0);
    EXPECT_NE(NewSt.st_ino, OldSt.st_ino) << "a new file";
    std::string Was(Old.size() + 1, '\0');
    EXPECT_EQ(::pread(OldFd, Was.data(), Was.size(), 0), ssize_t(Old.size()));
    Was.resize(Old.size());
    EXPECT_TRUE(Was == Old) << "the old file was written into";
    EXPECT_EQ(T.Info.GetImage(), Typed.string());
    EXPECT_EQ(T.Info.GetKeptImage(), "");
    EXPECT_EQ(Names(Dir.Path()), (std::set<std::string>{"backup.dmg", "backup1.dmg"})) << "nothing left behind";
  }
  {
    // Resumed: whatever the earlier run saved into the image stays, byte for byte.
    const std::string Earlier = ReadTextFile(Typed);
    TSaveTo T;
    T.Saver.SetSkipSaved(true);
    T.Saver.SetReplaceImage(true);
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    EXPECT_TRUE(ReadTextFile(Typed) == Earlier);
    EXPECT_FALSE(DmgFiles(Dir.Path() / "backup2.dmg").empty());
    EXPECT_EQ(T.Info.GetImage(), (Dir.Path() / "backup2.dmg").string());
    EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
  }
}
