// The image of a DMG target is always a file the saving makes new, written unnamed (or under a hidden name of
// the saver's own) and named once it can be read: a free name another user takes just before the image is
// named is passed over; a typed name that exists is kept as it is (the image goes beside it) unless the user
// agreed to replace it, and then it is replaced by a new file, never written into, and only by an image whose
// saving ended; another user's file is never replaced; a resumed saving keeps the image the earlier run saved
// into; what a killed run left hidden is removed by the next saving into that folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>

#include "jobs/SaverTestSupport.h"
#include "platform/KWFileSafety.h"
#include "tests/common/Capabilities.h"
#include "tests/common/Files.h"
#include "tests/common/OtherUser.h"
#include "tests/common/Require.h"
#include "tests/server/FuseVolume.h"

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

// Each chosen file's bytes by its path in an image (names as the volume gives them, never cleaned).
std::map<std::string, std::string> InImage(TSaverBuild& S) {
  std::map<std::string, std::string> Out;
  const std::string Root = Utf8(S.V->RootFolder()->GetName());
  for (const auto& [Path, File] : S.Tree)
    if (const TFATTreeEntry* E = EntryOf(File)) Out[Root + "/" + Path] = FATTreeBytes(size_t(E->Size), E->Seed);
  return Out;
}

// The files an image holds, each checked whole against the source: their number, or -1 when one differs.
int WholeFilesIn(const fs::path& Image, const std::map<std::string, std::string>& Want) {
  int N = 0;
  for (const auto& [Path, Inode] : DmgFiles(Image)) {
    if (!Want.count(Path) || Icat(Image, Inode) != Want.at(Path)) {
      ADD_FAILURE() << Image << " holds " << Path << " not as the source has it";
      return -1;
    }
    ++N;
  }
  return N;
}

// The commands of Log up to the end of its Files-th file, as the server had sent them when its link was lost.
std::vector<Byte> FirstFiles(const std::vector<Byte>& Log, int Files) {
  std::vector<Byte> Out;
  for (int Ended = 0; Ended < Files && Out.size() < Log.size();)
    if ((Out.emplace_back(Log[Out.size()])) == slcEndFile) ++Ended;
  return Out;
}

// One entry of a saving record's bytes: its kind, its values (8 bytes little-endian each), its name (4 bytes of
// length, then the name).
std::string RecordEntry(char Kind, std::initializer_list<UInt64> Values, const std::string& Name) {
  std::string Out(1, Kind);
  for (const UInt64 V : Values)
    for (int i = 0; i < 8; ++i) Out += char(V >> (8 * i));
  for (int i = 0; i < 4; ++i) Out += char(UInt64(Name.size()) >> (8 * i));
  return Out + Name;
}

Int64 Nanoseconds(const timespec& T) { return Int64(T.tv_sec) * 1000000000 + T.tv_nsec; }

// The file at Typed as the page shows it when the user agrees to replace it, held from then on.
TAgreedFile AgreedTo(const fs::path& Typed) {
  TAgreedFile Agreed = HoldTypedFile(Typed.string());
  EXPECT_FALSE(Agreed.At.Name.empty()) << Typed;
  EXPECT_NE(Agreed.Held, nullptr) << Typed;
  return Agreed;
}

// The user agreed to replace Typed, and the saving was cut off after three files (they went into an image beside
// it): what the saving's record says then.
TDMGSavingRecord CutOffAgreeingToReplace(TSaverBuild& S, const fs::path& Typed) {
  TDMGSavingRecord Record;
  TSaveTo T;
  T.Saver.SetDMGRecord({}, [&](const TDMGSavingRecord& R) { Record = R; });
  T.Saver.SetReplaceImage(AgreedTo(Typed));
  const TErrorCode E = T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Typed.string(), false, "", sdDMG);
  EXPECT_EQ(E, 0) << T.Saver.LastError();
  if (E == 0) EXPECT_EQ(RunSaveLog(T.Saver, FirstFiles(ObviousSaveLog(ToSaveItems(S.B.Files())), 3)).Error, 0);
  return Record;
}

// The files of a folder that the saver hides while they are not whole.
std::set<std::string> HiddenImages(const fs::path& Folder) {
  std::set<std::string> Out;
  for (const std::string& N : Names(Folder))
    if (N.starts_with(UNFINISHED_PREFIX)) Out.insert(N);
  return Out;
}

}  // namespace

// A folder others may write to, as /tmp is (sticky, mode 1777): another user's file at the image's name,
// made between the choice of a free name and the moment the finished image takes it, or made first at a
// typed name (mode 666), keeps its bytes and its owner.
TEST(FilesSaverDmgImage, AnotherUsersFileAtTheNameIsNeverWrittenNorReplaced) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls");
  TOtherUser User;
  KW_REQUIRE(User.Why());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  // The other user plants by path: TMPDIR may lie in a folder closed to others.
  const TOpenTempDir Dir("kw-dmg-shared");
  KW_REQUIRE(Dir.Why());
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
    T.Saver.SetBeforeImageNamed([&](const std::string& Name) {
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
    T.Saver.SetReplaceImage(AgreedTo(Typed));
    EXPECT_EQ(SaveAll(S, T, Typed.string()), ERROR_CANNOT_CREATE_DMG_FILE);
    EXPECT_NE(T.Saver.LastError().find(Typed.string()), std::string::npos) << T.Saver.LastError();
    EXPECT_NE(T.Saver.LastError().find("another user"), std::string::npos) << T.Saver.LastError();
    EXPECT_TRUE(Theirs(Typed));
    EXPECT_EQ(Names(Shared), Before);
  }
  {
    // Agreed on a file of the user's own that the other user's takes the place of before the image is
    // complete: not replaced; the image goes beside it, and the page says why.
    const fs::path Own = Shared / "own.dmg";
    ASSERT_TRUE(WriteFile(Own, std::string("mine\n")));
    TSaveTo T;
    T.Saver.SetReplaceImage(AgreedTo(Own));
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Own.string(), false, "", sdDMG), 0)
        << T.Saver.LastError();
    fs::remove(Own);
    Plant(User, Own.string());
    EXPECT_EQ(RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files()))).Error, 0) << T.Saver.LastError();
    EXPECT_TRUE(Theirs(Own));
    EXPECT_EQ(T.Info.GetImage(), (Shared / "own1.dmg").string());
    EXPECT_EQ(T.Info.GetKeptImage(), Own.string());
    EXPECT_EQ(T.Info.GetKeptWhy(), TSavingInfo::TKept::OtherFile);
    EXPECT_FALSE(DmgFiles(Shared / "own1.dmg").empty());
  }
}

// The user's own file at the typed name: kept unless replacing it was agreed; replaced by a new file, so
// that the old one, still open, keeps its bytes; a resumed saving ("skip saved") never touches the image its
// earlier run made there.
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
  TDMGSavingRecord Record;  // what the saving that replaced it left for its continuation
  {
    TSaveTo T;
    T.Saver.SetReplaceImage(AgreedTo(Typed));
    T.Saver.SetDMGRecord({}, [&](const TDMGSavingRecord& R) { Record = R; });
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
    // Resumed: whatever the earlier run saved into the image stays, byte for byte, and the files found whole
    // there are not saved again, so no image beside it is made.
    const std::string Earlier = ReadTextFile(Typed);
    TSaveTo T;
    T.Saver.SetSkipSaved(true);
    T.Saver.SetReplaceImage(AgreedTo(Typed));
    T.Saver.SetDMGRecord(Record, {});
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    EXPECT_TRUE(ReadTextFile(Typed) == Earlier);
    EXPECT_FALSE(fs::exists(Dir.Path() / "backup2.dmg"));
    EXPECT_EQ(T.Info.GetImage(), "");
    EXPECT_EQ(T.Info.GetKeptImage(), "");
    EXPECT_GT(T.Info.GetTotalFilesFoundSaved(), 0);
    EXPECT_EQ(T.Info.GetTotalFilesFoundSaved(), T.Info.GetTotalFilesSaved());
    EXPECT_EQ(T.Info.GetEarlierImages(), std::vector<std::string>{Typed.string()});
  }
}

// The session keeps a saving's record as bytes: they come back as they went, each value in its place; a record
// of an older layout keeps only the images it knew by name and identifier, never an agreement to replace; and
// bytes that would steer the saving out of its folder, or that are no record, give an empty one.
TEST(FilesSaverDmgImage, TheSavingRecordsBytes) {
  TDMGSavingRecord Record;
  Record.Images = {{"backup.dmg", 0x0123456789ABCDEFull}, {"backup.part1.dmg", 7}};
  Record.Replaces = {"old.dmg", 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(TDMGSavingRecord::FromBytes(Record.Bytes()), Record);
  EXPECT_TRUE(Record.Holds(7));
  EXPECT_FALSE(Record.Holds(0));
  // Each value at the place a record of this layout has it.
  EXPECT_EQ(Record.Bytes(), "KWDMGREC4" + RecordEntry('I', {0x0123456789ABCDEFull}, "backup.dmg") +
                                RecordEntry('I', {7}, "backup.part1.dmg") +
                                RecordEntry('R', {1, 2, 3, 4, 5, 6, 7, 8, 9}, "old.dmg"));
  const std::string Agreed = RecordEntry('R', {1, 2, 3, 4, 5, 6, 7, 8, 9}, "old.dmg");
  EXPECT_EQ(TDMGSavingRecord::FromBytes("KWDMGREC4" + Agreed).Replaces,
            (TDMGSavingRecord::TFileAt{"old.dmg", 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const TDMGSavingRecord Paths = TDMGSavingRecord::FromBytes(
      "KWDMGREC1" + RecordEntry('I', {12}, "/media/STICK/backup.dmg") + RecordEntry('R', {13}, "/media/STICK/old.dmg"));
  EXPECT_EQ(Paths, TDMGSavingRecord{});
  // The older layouts that name images by identifier: read for them, never for an agreement.
  const TDMGSavingRecord Times = TDMGSavingRecord::FromBytes(
      "KWDMGREC2" + RecordEntry('I', {12}, "backup.dmg") + RecordEntry('R', {13, 4096, 1700000000000000000}, "old.dmg"));
  const TDMGSavingRecord Mounts = TDMGSavingRecord::FromBytes("KWDMGREC3" + RecordEntry('I', {12}, "backup.dmg") +
                                                              RecordEntry('R', {1, 2, 3, 4, 5, 6, 7, 8}, "old.dmg"));
  for (const TDMGSavingRecord& Older : {Times, Mounts}) {
    EXPECT_EQ(Older.Images, (std::vector<TDMGSavingRecord::TImage>{{"backup.dmg", 12}}));
    EXPECT_EQ(Older.Replaces, TDMGSavingRecord::TFileAt{});
  }
  for (const std::string& Bad :
       {"KWDMGREC4" + RecordEntry('I', {1}, "../backup.dmg"), "KWDMGREC4" + RecordEntry('I', {1}, ".."),
        "KWDMGREC4" + RecordEntry('R', {1, 2, 3, 4, 5, 6, 7, 8, 9}, ""),
        "KWDMGREC4" + RecordEntry('R', {1, 2, 3, 4, 5, 6, 7, 8}, "a.dmg"), "KWDMGREC4" + RecordEntry('X', {1}, "a.dmg"),
        "KWDMGREC4" + RecordEntry('I', {1}, "a.dmg").substr(0, 15), "KWDMGREC3" + RecordEntry('R', {1, 2, 3}, "a.dmg"),
        "KWDMGREC2" + RecordEntry('R', {1, 2, 3}, "../a.dmg"), std::string("KWDMG")})
    EXPECT_EQ(TDMGSavingRecord::FromBytes(Bad), TDMGSavingRecord{}) << ::testing::PrintToString(Bad);
}

// A DMG saving whose target folder comes back elsewhere before it is continued (Move takes the folder From
// and answers where it is now): run 1 saved three files into From/backup.dmg when the server's commands
// stopped, or, with Replaced, replaced a file of the user's own there once it had saved every file (its
// replies lost with the link). The continued run, skipping what was saved before and even told to replace
// the file at the typed name, knows its image by the identifier written into it: it finds the files there,
// leaves the image byte for byte as it was, names it among the saving's own, and saves only the others, so
// every file is in exactly one image.
void ContinueWhereTheFolderCameBack(TSaverBuild& S, const fs::path& From, const std::function<fs::path()>& Move,
                                    bool Replaced) {
  const auto Want = InImage(S);
  const std::vector<Byte> Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  TDMGSavingRecord Record;
  {
    TSaveTo T;
    T.Saver.SetDMGRecord({}, [&](const TDMGSavingRecord& R) { Record = R; });
    if (Replaced) {
      ASSERT_TRUE(WriteFile(From / "backup.dmg", std::string(4096, 'o')));
      T.Saver.SetReplaceImage(AgreedTo(From / "backup.dmg"));
    }
    ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), (From / "backup.dmg").string(), false, "",
                                  sdDMG),
              0)
        << T.Saver.LastError();
    EXPECT_EQ(RunSaveLog(T.Saver, Replaced ? Log : FirstFiles(Log, 3)).Error, 0);
  }
  const int InFirst = WholeFilesIn(From / "backup.dmg", Want);
  ASSERT_EQ(InFirst, Replaced ? int(Want.size()) : 3);
  const std::string First = ReadTextFile(From / "backup.dmg");

  const fs::path To = Move();
  ASSERT_FALSE(To.empty());
  const fs::path Image = To / "backup.dmg";
  ASSERT_TRUE(ReadTextFile(Image) == First) << "the image did not come back";
  TSaveTo T;
  T.Saver.SetSkipSaved(true);
  T.Saver.SetReplaceImage(AgreedTo(Image));
  T.Saver.SetDMGRecord(Record, {});
  EXPECT_EQ(SaveAll(S, T, Image.string()), 0) << T.Saver.LastError();
  EXPECT_TRUE(ReadTextFile(Image) == First) << "the earlier run's image was replaced or changed";
  EXPECT_EQ(T.Info.GetEarlierImages(), std::vector<std::string>{Image.string()});
  EXPECT_EQ(T.Info.GetKeptImage(), "") << "the saving's own image was taken for a stranger's file";
  EXPECT_EQ(T.Info.GetTotalFilesFoundSaved(), InFirst);
  EXPECT_EQ(T.Info.GetTotalFilesSaved(), int(Want.size()));
  const fs::path Beside = To / "backup1.dmg";
  EXPECT_EQ(fs::exists(Beside) ? WholeFilesIn(Beside, Want) : 0, int(Want.size()) - InFirst) << "files saved twice";
  EXPECT_EQ(T.Info.GetImage(), Replaced ? std::string() : Beside.string());
}

TEST(FilesSaverDmgImage, AContinuedSavingKnowsItsImagesInItsFolderRenamed) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  for (const bool Replaced : {false, true}) {
    SCOPED_TRACE(Replaced ? "an agreed replacement done" : "three files saved");
    TempDir Dir("kw-dmg-renamed");
    const fs::path From = Dir.Path() / "backups", To = Dir.Path() / "backups (old)";
    fs::create_directory(From);
    ContinueWhereTheFolderCameBack(S, From, [&] {
      fs::rename(From, To);
      return To;
    }, Replaced);
  }
}

TEST(FilesSaverDmgImage, AContinuedSavingKnowsItsImagesOnAStickMountedAgainElsewhere) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "mkfs.exfat", "mount.exfat-fuse", "mountpoint");
  KW_REQUIRE(MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  for (const bool Replaced : {false, true}) {
    SCOPED_TRACE(Replaced ? "an agreed replacement done" : "three files saved");
    TempDir Dir("kw-dmg-replugged");
    TFuseVolume Stick(TFuseVolume::fvExFAT, Dir.Path() / "STICK");
    ASSERT_TRUE(Stick.Ok()) << Stick.Why();
    ContinueWhereTheFolderCameBack(S, Dir.Path() / "STICK", [&] {
      const fs::path Again = Dir.Path() / "STICK1";
      if (!Stick.MountAgain(Again)) ADD_FAILURE() << Stick.Why();
      return Stick.Ok() ? Again : fs::path();
    }, Replaced);
  }
}

// The user agreed to replace backup.dmg, and the saving was cut off after three files (they went into
// backup1.dmg). The continued saving, told of the agreement by the session's record alone (as after a lost
// link), replaces only the very file agreed: the same file in the same folder of the same mount, unchanged. Any
// other file at the typed name, and any file a record of an older layout names, is kept as it is, and the
// files go beside it.
TEST(FilesSaverDmgImage, AContinuedSavingReplacesOnlyTheVeryFileAgreed) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "cp");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  struct TRow {
    const char* Name;
    // What happened between the runs: the path the saving is continued into.
    std::function<fs::path(const fs::path& Typed, TDMGSavingRecord& Record)> Change;
    bool Replaced;
    std::function<void(const fs::path& Typed)> Before = {};  // what was there before the saving began
  };
  auto SetTimes = [](const fs::path& P, const struct stat& Like) {
    const timespec Times[2] = {Like.st_atim, Like.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, P.c_str(), Times, 0), 0);
  };
  // The agreed file's record in the layout of the last round (name, inode, size and time) and of the one
  // before it (paths and inodes): what a session file kept by an older version of the program holds.
  auto Older = [](const fs::path& Typed, TDMGSavingRecord& Record, bool Paths) {
    struct stat St {};
    EXPECT_EQ(::stat(Typed.c_str(), &St), 0);
    std::string Bytes = Paths ? "KWDMGREC1" : "KWDMGREC2";
    for (const TDMGSavingRecord::TImage& I : Record.Images)
      if (!Paths) Bytes += RecordEntry('I', {I.VolumeIdentifier}, I.Name);
    Bytes += Paths ? RecordEntry('R', {UInt64(St.st_ino)}, Typed.string())
                   : RecordEntry('R', {UInt64(St.st_ino), UInt64(St.st_size), UInt64(Nanoseconds(St.st_mtim))},
                                 Typed.filename().string());
    Record = TDMGSavingRecord::FromBytes(Bytes);
    return Typed;
  };
  const TRow Rows[] = {
      {"the very file, unchanged", [](const fs::path& Typed, TDMGSavingRecord&) { return Typed; }, true},
      {"the file grown by a byte",
       [](const fs::path& Typed, TDMGSavingRecord&) {
         std::ofstream(Typed, std::ios::binary | std::ios::app) << 'x';
         return Typed;
       },
       false},
      {"the file of the same size given another time",
       [&](const fs::path& Typed, TDMGSavingRecord&) {
         struct stat St {};
         EXPECT_EQ(::stat(Typed.c_str(), &St), 0);
         St.st_mtim.tv_sec += 2;
         SetTimes(Typed, St);
         return Typed;
       },
       false},
      {"a copy of it in another folder, its times kept (cp -p)",
       [](const fs::path& Typed, TDMGSavingRecord&) {
         const fs::path Other = Typed.parent_path() / "other";
         fs::create_directory(Other);
         EXPECT_EQ(ShellRun("cp -p " + Quote(Typed.string()) + " " + Quote(Other.string())).Status, 0);
         return Other / Typed.filename();
       },
       false},
      {"the same file linked into another folder before the saving",
       [](const fs::path& Typed, TDMGSavingRecord&) { return Typed.parent_path() / "other" / Typed.filename(); },
       false,
       [](const fs::path& Typed) {
         fs::create_directory(Typed.parent_path() / "other");
         fs::create_hard_link(Typed, Typed.parent_path() / "other" / Typed.filename());
       }},
      {"another file of the same name, size and time",
       [&](const fs::path& Typed, TDMGSavingRecord&) {
         struct stat St {};
         EXPECT_EQ(::stat(Typed.c_str(), &St), 0);
         fs::remove(Typed);
         EXPECT_TRUE(WriteFile(Typed, std::string(size_t(St.st_size), 'n')));
         SetTimes(Typed, St);
         return Typed;
       },
       false},
      {"a record of the last round's layout that names it",
       [&](const fs::path& Typed, TDMGSavingRecord& Record) { return Older(Typed, Record, false); }, false},
      {"a record of the first layout that names it",
       [&](const fs::path& Typed, TDMGSavingRecord& Record) { return Older(Typed, Record, true); }, false},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TempDir Dir("kw-dmg-agreed-once");
    const fs::path Typed = Dir.Path() / "backup.dmg";
    ASSERT_TRUE(WriteFile(Typed, std::string(4096, 'o')));
    if (R.Before) R.Before(Typed);
    TDMGSavingRecord Record = CutOffAgreeingToReplace(S, Typed);
    ASSERT_EQ(WholeFilesIn(Dir.Path() / "backup1.dmg", Want), 3);
    const fs::path At = R.Change(Typed, Record);
    const std::string Before = ReadTextFile(At);
    struct stat BeforeSt {};
    ASSERT_EQ(::stat(At.c_str(), &BeforeSt), 0);

    TSaveTo T;
    T.Saver.SetSkipSaved(true);
    T.Saver.SetDMGRecord(Record, {});
    EXPECT_EQ(SaveAll(S, T, At.string()), 0) << T.Saver.LastError();
    struct stat NowSt {};
    ASSERT_EQ(::stat(At.c_str(), &NowSt), 0);
    // Where the kernel cannot tell one mount from the next, not even the very file is certain.
    if (R.Replaced && dmgtest::AgreedFileKnownForCertain(Dir.Path())) {
      EXPECT_NE(NowSt.st_ino, BeforeSt.st_ino) << "the agreed file was kept";
      EXPECT_EQ(T.Info.GetImage(), At.string());
      EXPECT_EQ(T.Info.GetKeptImage(), "");
    } else {
      EXPECT_EQ(NowSt.st_ino, BeforeSt.st_ino) << "a file the user did not agree to lose was replaced";
      EXPECT_TRUE(ReadTextFile(At) == Before) << "its bytes changed";
      EXPECT_EQ(T.Info.GetKeptImage(), At.string());
      EXPECT_NE(T.Info.GetImage(), At.string());
    }
    EXPECT_EQ(T.Info.GetTotalFilesSaved(), int(Want.size()));
  }
}

// Deterministic bytes of a file.
std::string Bytes(size_t Size, uint32_t Seed) {
  const std::vector<uint8_t> V = dmgtest::Content(Size, Seed);
  return std::string(V.begin(), V.end());
}

// The bytes of a file that has Like's size and its first and last MiB but another middle: a fingerprint of its
// ends takes it for Like.
std::string SameEnds(const std::string& Like) {
  std::string Other = Like;
  for (size_t i = (1 << 20); i < Other.size() - (1 << 20); ++i) Other[i] = char(Other[i] ^ 0x5a);
  return Other;
}

// Makes the kernel let go of every inode no one holds, as hours of writing gigabytes do: Witness, a file of the
// stick no one holds, then comes back under another number. False when it never did.
bool LetInodesGo(const fs::path& Witness) {
  struct stat Was {};
  if (::stat(Witness.c_str(), &Was) != 0) return false;
  for (int i = 0; i < 20; ++i) {
    ::sync();
    {
      std::ofstream Drop("/proc/sys/vm/drop_caches");
      Drop << "2\n";
    }
    struct stat Now {};
    if (::stat(Witness.c_str(), &Now) != 0) return false;
    if (Now.st_ino != Was.st_ino) return true;
  }
  return false;
}

// The user agreed to replace backup.dmg on the target page, and the file at the name changes before the saving
// starts or while it goes on, which can last hours; or an earlier run's agreement (told by the session's record
// alone) meets such a change. The image replaces the file only when it is still the very file agreed right
// before the replacement: by every value, each row telling it apart by one of them alone. Anything else is kept
// as it is, the image goes beside it, and the page is told why; a file gone leaves the name to the image.
TEST(FilesSaverDmgImage, AnAgreedReplacementTakesOnlyTheFileAgreedWhenItReplacesIt) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "cp", "touch", "mkfs.exfat", "mount.exfat-fuse",
                   "mountpoint");
  KW_REQUIRE(MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  const std::string Agreed = Bytes((2 << 20) + 65536, 7);
  auto TimesOf = [](const fs::path& P) {
    struct stat St {};
    EXPECT_EQ(::stat(P.c_str(), &St), 0);
    return St;
  };
  auto SetTimes = [](const fs::path& P, const struct stat& Like) {
    const timespec Times[2] = {Like.st_atim, Like.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, P.c_str(), Times, 0), 0);
  };
  enum TOutcome { Replaced, Kept, NameFree };
  struct TRow {
    const char* Name;
    bool OnStick;  // on an exFAT stick through FUSE, whose files have no status-change time of their own
    std::function<void(const fs::path& Typed)> Change;
    TOutcome Outcome;
    TSavingInfo::TKept Why = TSavingInfo::TKept::WasThere;  // for a file kept: the reason the page gives
    std::string Detail = {};
    bool WithoutOverrides = false;  // the saving runs as root without the capabilities that override permissions
  };
  using enum TSavingInfo::TKept;
  const TRow Rows[] = {
      {"unchanged", false, [](const fs::path&) {}, Replaced},
      {"unchanged, on the stick", true, [](const fs::path&) {}, Replaced},
      {"another file renamed onto the name",
       false,
       [](const fs::path& Typed) {
         EXPECT_TRUE(WriteFile(Typed.parent_path() / "new.tmp", std::string(100, 'n')));
         fs::rename(Typed.parent_path() / "new.tmp", Typed);
       },
       Kept, OtherFile},
      // Size, times, both ends as agreed: its inode alone tells it.
      {"a file like it, its times set as the agreed one's, renamed onto the name on the stick",
       true,
       [&](const fs::path& Typed) {
         const fs::path Other = Typed.parent_path() / "new.tmp";
         EXPECT_TRUE(WriteFile(Other, SameEnds(Agreed)));
         SetTimes(Other, TimesOf(Typed));
         fs::rename(Other, Typed);
       },
       Kept, OtherFile},
      // The same inode, size, modification time and ends: its status-change time alone tells it.
      {"rewritten in place, the same size and ends, its old times put back",
       false,
       [&](const fs::path& Typed) {
         const struct stat Was = TimesOf(Typed);
         ::usleep(20000);  // a status-change time the file system can tell from the first
         EXPECT_TRUE(WriteFileAt(Typed, 1 << 20, "changed", 7));
         SetTimes(Typed, Was);
       },
       Kept, Changed},
      // On the stick the inode stays and the status-change time is the modification time, which cp -p keeps: its
      // bytes alone tell it.
      {"another file of the same size copied over it with the agreed one's times (cp -p), on the stick",
       true,
       [](const fs::path& Typed) {
         const fs::path Other = Typed.parent_path() / "new.tmp";
         EXPECT_TRUE(WriteFile(Other, Bytes(size_t(fs::file_size(Typed)), 8)));
         EXPECT_EQ(ShellRun("touch -r " + Quote(Typed.string()) + " " + Quote(Other.string()) + " && cp -p " +
                            Quote(Other.string()) + " " + Quote(Typed.string()))
                       .Status,
                   0);
         fs::remove(Other);
       },
       Kept, Changed},
      // A stick's driver numbers a file anew each time it reads it in again, and nothing else holds the file
      // agreed during a run of hours: the saving does, from the page's question to the replacement.
      {"untouched while the kernel let go of every inode no one held, on the stick",
       true,
       [](const fs::path& Typed) {
         ASSERT_TRUE(LetInodesGo(Typed.parent_path() / "witness.bin")) << "the stick kept its inode numbers";
       },
       Replaced},
      // What the file holds cannot be read, so whether it changed cannot be told: kept, and the page says why.
      {"made unreadable to its owner (mode 0200)",
       false,
       [](const fs::path& Typed) { ASSERT_EQ(::chmod(Typed.c_str(), 0200), 0); },
       Kept, NotLookedAt, "Permission denied", true},
      {"removed", false, [](const fs::path& Typed) { fs::remove(Typed); }, NameFree},
  };
  enum TWhen { BeforeTheStart, WhileItRuns, WhileAContinuedRunRuns };
  for (const TWhen When : {BeforeTheStart, WhileItRuns, WhileAContinuedRunRuns})
    for (const TRow& R : Rows) {
      const bool Continued = When == WhileAContinuedRunRuns;
      SCOPED_TRACE(std::string(R.Name) + (When == BeforeTheStart ? ", agreed on the page before the start"
                                          : Continued            ? ", agreed at an earlier run"
                                                                 : ", agreed on the page, while it runs"));
      TempDir Dir("kw-dmg-agreed-end");
      std::unique_ptr<TFuseVolume> Stick;
      fs::path Folder = Dir.Path();
      if (R.OnStick) {
        Stick = std::make_unique<TFuseVolume>(TFuseVolume::fvExFAT, Dir.Path() / "STICK");
        ASSERT_TRUE(Stick->Ok()) << Stick->Why();
        Folder = Dir.Path() / "STICK";
      }
      const fs::path Typed = Folder / "backup.dmg";
      ASSERT_TRUE(WriteFile(Typed, Agreed));
      ASSERT_TRUE(WriteFile(Folder / "witness.bin", std::string(100, 'w')));
      TDMGSavingRecord Record;
      if (Continued) {
        Record = CutOffAgreeingToReplace(S, Typed);
        ASSERT_EQ(WholeFilesIn(Folder / "backup1.dmg", Want), 3);
      }
      // A continued agreement holds at the start only where mounts are told apart for certain.
      const bool Unsure = Continued && !dmgtest::AgreedFileKnownForCertain(Folder);
      const TOutcome Outcome = Unsure && R.Outcome == Replaced ? Kept : R.Outcome;
      const std::string Beside = (Folder / (Continued ? "backup2.dmg" : "backup1.dmg")).string();
      TSaveTo T;
      if (Continued) {
        T.Saver.SetSkipSaved(true);
        T.Saver.SetDMGRecord(Record, {});
      } else {
        T.Saver.SetReplaceImage(AgreedTo(Typed));
      }
      std::optional<TWithoutPermissionOverrides> NoOverrides;
      if (R.WithoutOverrides) {
        NoOverrides.emplace();
        KW_REQUIRE(NoOverrides->Why());
      }
      if (When == BeforeTheStart) R.Change(Typed);
      ASSERT_EQ(T.Saver.StartSaving(&S.Disk, 512, &T.Info, &S.B.Files(), Typed.string(), false, "", sdDMG), 0)
          << T.Saver.LastError();
      if (When != BeforeTheStart) R.Change(Typed);
      // A mode takes no byte: without the overrides the test could not read what the file holds.
      const std::string There = R.WithoutOverrides ? Agreed : fs::exists(Typed) ? ReadTextFile(Typed) : std::string();
      EXPECT_EQ(RunSaveLog(T.Saver, ObviousSaveLog(ToSaveItems(S.B.Files()))).Error, 0) << T.Saver.LastError();
      NoOverrides.reset();
      EXPECT_EQ(T.Info.GetTotalFilesSaved(), int(Want.size()));
      const int Earlier = Continued ? 3 : 0;
      if (Outcome == Kept) {
        EXPECT_TRUE(ReadTextFile(Typed) == There) << "a file the user did not agree to lose was replaced";
        EXPECT_EQ(T.Info.GetImage(), Beside);
        EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
        // The reason that held; a continued saving not certain of the file at its start keeps it as one it was
        // not told of.
        EXPECT_EQ(T.Info.GetKeptWhy(), Unsure ? WasThere : R.Why);
        EXPECT_EQ(T.Info.GetKeptDetail(), Unsure ? "" : R.Detail);
        EXPECT_EQ(WholeFilesIn(Beside, Want), int(Want.size()) - Earlier);
      } else {
        EXPECT_EQ(T.Info.GetImage(), Typed.string());
        EXPECT_EQ(T.Info.GetKeptImage(), "");
        EXPECT_EQ(WholeFilesIn(Typed, Want), int(Want.size()) - Earlier);
        EXPECT_FALSE(fs::exists(Beside));
      }
      // The hold is no open to the stick's file system, which would keep the file replaced as a hidden copy.
      for (const std::string& N : Names(Folder)) EXPECT_FALSE(N.starts_with(".fuse_hidden")) << N << " is left";
    }
}

// The saving's record names the image at the typed name before the last look at the file agreed, so that the
// replacement follows the look at once: what happens to the name while the record is written (which on a slow
// stick takes a tenth of a second) is seen by the look, and the file there is kept with the reason that held.
TEST(FilesSaverDmgImage, TheLastLookComesAfterTheRecordRightBeforeTheReplacement) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  struct TRow {
    const char* Name;
    std::function<void(const fs::path& Typed)> Meanwhile;  // while the record names the image at Typed
    TErrorCode Result;
    TSavingInfo::TKept Why;
    std::string Detail;
    bool Beside;  // the image went beside the file kept
  };
  const TRow Rows[] = {
      {"another file renamed onto the name",
       [](const fs::path& Typed) {
         EXPECT_TRUE(WriteFile(Typed.parent_path() / "new.tmp", std::string(100, 'n')));
         fs::rename(Typed.parent_path() / "new.tmp", Typed);
       },
       0, TSavingInfo::TKept::OtherFile, "", true},
      // The file is still the one agreed, but the image cannot take its place, nor any other name.
      {"the folder closed to writes (to its owner, without the overrides)",
       [](const fs::path& Typed) { ASSERT_EQ(::chmod(Typed.parent_path().c_str(), 0500), 0); },
       ERROR_DMG_WRITE_FAILED, TSavingInfo::TKept::NotReplaced, "Permission denied", false},
      // The name cannot be looked at: whatever lies there now is kept, never taken for gone.
      {"the folder closed to searches (to its owner, without the overrides)",
       [](const fs::path& Typed) { ASSERT_EQ(::chmod(Typed.parent_path().c_str(), 0600), 0); },
       ERROR_DMG_WRITE_FAILED, TSavingInfo::TKept::NotLookedAt, "Permission denied", false},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TempDir Dir("kw-dmg-agreed-record");
    const fs::path Folder = Dir.Path() / "target", Typed = Folder / "backup.dmg";
    fs::create_directory(Folder);
    ASSERT_TRUE(WriteFile(Typed, std::string(4096, 'o')));
    TSaveTo T;
    T.Saver.SetReplaceImage(AgreedTo(Typed));
    bool Once = false;
    T.Saver.SetDMGRecord({}, [&](const TDMGSavingRecord& Record) {
      if (!Record.Images.empty() && Record.Images.back().Name == "backup.dmg" && !std::exchange(Once, true))
        R.Meanwhile(Typed);
    });
    const std::string There = ReadTextFile(Typed);
    TErrorCode E = 0;
    {
      TWithoutPermissionOverrides NoOverrides;
      KW_REQUIRE(NoOverrides.Why());
      E = SaveAll(S, T, Typed.string());
    }
    ::chmod(Folder.c_str(), 0700);
    ASSERT_TRUE(Once) << "the record never named the image at the typed name";
    EXPECT_EQ(E, R.Result) << T.Saver.LastError();
    EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
    EXPECT_EQ(T.Info.GetKeptWhy(), R.Why);
    EXPECT_EQ(T.Info.GetKeptDetail(), R.Detail);
    if (R.Beside) {
      EXPECT_EQ(ReadTextFile(Typed), std::string(100, 'n')) << "the file renamed onto the name was replaced";
      EXPECT_EQ(T.Info.GetImage(), (Folder / "backup1.dmg").string());
      EXPECT_EQ(WholeFilesIn(Folder / "backup1.dmg", Want), int(Want.size()));
    } else {
      EXPECT_EQ(ReadTextFile(Typed), There) << "the file agreed was lost though the image has no name";
      EXPECT_EQ(T.Info.GetImage(), "");
      EXPECT_EQ(T.Info.GetTotalFilesSaved(), 0);
    }
  }
}

// The user agreed to replace a file at the typed name on a stick; the saving was cut off after three files (they
// went beside it), and the stick came back at another mount point. The driver numbers its inodes anew in the order
// files are looked up: the typed file may get its inode again or another one. Either way the continued saving,
// told of the agreement by its record alone, cannot be sure it is the file agreed: it keeps it as it is and saves
// the other files beside it, every file in exactly one image.
TEST(FilesSaverDmgImage, AnAgreementToReplaceDoesNotHoldOnAStickMountedAgain) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "mkfs.exfat", "mount.exfat-fuse", "mountpoint");
  KW_REQUIRE(MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  for (const bool TypedFirst : {true, false}) {
    SCOPED_TRACE(TypedFirst ? "the typed file looked up first" : "the image beside it looked up first");
    TempDir Dir("kw-dmg-agreed-replugged");
    TFuseVolume Stick(TFuseVolume::fvExFAT, Dir.Path() / "STICK");
    ASSERT_TRUE(Stick.Ok()) << Stick.Why();
    const fs::path Typed = Dir.Path() / "STICK" / "backup.dmg";
    ASSERT_TRUE(WriteFile(Typed, std::string(4096, 'o')));
    struct stat Agreed {};
    ASSERT_EQ(::stat(Typed.c_str(), &Agreed), 0);
    const TDMGSavingRecord Record = CutOffAgreeingToReplace(S, Typed);
    const fs::path To = Dir.Path() / "STICK1";
    ASSERT_TRUE(Stick.MountAgain(To)) << Stick.Why();
    struct stat Beside {}, There {};
    if (!TypedFirst) ASSERT_EQ(::stat((To / "backup1.dmg").c_str(), &Beside), 0);
    ASSERT_EQ(::stat((To / "backup.dmg").c_str(), &There), 0);
    // What the saving is to tell apart: the same numbers on a mount made anew, or the inode another file had.
    if (TypedFirst)
      ASSERT_TRUE(There.st_ino == Agreed.st_ino && There.st_dev == Agreed.st_dev) << "the inode was not given again";
    else
      ASSERT_NE(There.st_ino, Agreed.st_ino) << "the typed file kept its inode";
    ASSERT_EQ(WholeFilesIn(To / "backup1.dmg", Want), 3);
    TSaveTo T;
    T.Saver.SetSkipSaved(true);
    T.Saver.SetDMGRecord(Record, {});
    EXPECT_EQ(SaveAll(S, T, (To / "backup.dmg").string()), 0) << T.Saver.LastError();
    EXPECT_TRUE(ReadTextFile(To / "backup.dmg") == std::string(4096, 'o')) << "the typed file was replaced";
    EXPECT_EQ(T.Info.GetKeptImage(), (To / "backup.dmg").string());
    EXPECT_EQ(T.Info.GetImage(), (To / "backup2.dmg").string());
    EXPECT_EQ(T.Info.GetEarlierImages(), std::vector<std::string>{(To / "backup1.dmg").string()});
    EXPECT_EQ(WholeFilesIn(To / "backup2.dmg", Want), int(Want.size()) - 3);
  }
}

// The image an earlier run of this saving named at the typed name, its catalog damaged since: the continued
// saving cannot read it, and even when told to replace the file there it keeps it as it is (it carries the
// saving's own identifier); every file goes into an image beside it.
TEST(FilesSaverDmgImage, TheSavingsOwnImageWithADamagedCatalogIsNeitherReadNorReplaced) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  TempDir Dir("kw-dmg-own-damaged");
  const fs::path Typed = Dir.Path() / "backup.dmg";
  TDMGSavingRecord Record;
  {
    TSaveTo T;
    T.Saver.SetDMGRecord({}, [&](const TDMGSavingRecord& R) { Record = R; });
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
  }
  ASSERT_EQ(WholeFilesIn(Typed, Want), int(Want.size()));
  // The catalog's first block (its header node) zeroed: the volume header, with its identifier, stays.
  constexpr size_t VOLUME = 64 * 512 + 1024;
  const std::string Image = ReadTextFile(Typed);
  ASSERT_GT(Image.size(), VOLUME + 512);
  auto Be32 = [&](size_t At) {
    return UInt64(Byte(Image[At])) << 24 | UInt64(Byte(Image[At + 1])) << 16 | UInt64(Byte(Image[At + 2])) << 8 |
           UInt64(Byte(Image[At + 3]));
  };
  const UInt64 BlockSize = Be32(VOLUME + 40), CatalogStart = Be32(VOLUME + 272 + 16);
  ASSERT_GT(BlockSize, 0u);
  const std::string Zeros(size_t(BlockSize), '\0');
  ASSERT_TRUE(WriteFileAt(Typed, 64 * 512 + CatalogStart * BlockSize, Zeros.data(), Zeros.size()));
  const std::string Damaged = ReadTextFile(Typed);

  TSaveTo T;
  T.Saver.SetSkipSaved(true);
  T.Saver.SetReplaceImage(AgreedTo(Typed));
  T.Saver.SetDMGRecord(Record, {});
  EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
  EXPECT_TRUE(ReadTextFile(Typed) == Damaged) << "the saving's own image was replaced";
  EXPECT_TRUE(T.Info.GetEarlierImages().empty()) << "an image whose catalog does not read was read";
  EXPECT_EQ(T.Info.GetTotalFilesFoundSaved(), 0);
  EXPECT_EQ(T.Info.GetImage(), (Dir.Path() / "backup1.dmg").string());
  EXPECT_EQ(WholeFilesIn(Dir.Path() / "backup1.dmg", Want), int(Want.size()));
}

// Replacing an existing image was agreed, but the saving did not end: whatever stopped it, the old file keeps
// its bytes and its inode. The image, when it holds files, is kept beside it under the next free name and
// holds exactly the files counted as saved, each whole (the file cut off is not in it); an image with no file
// is removed; nothing hidden is left behind.
TEST(FilesSaverDmgImage, AnAgreedReplacementHappensOnlyWhenTheSavingEnded) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "/usr/bin/python3");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const std::vector<Byte> Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  const auto Want = InImage(S);
  const std::vector<Byte> ThreeFiles = FirstFiles(Log, 3);

  struct TRow {
    const char* Name;
    std::function<void(TFilesSaver&, bool& Cancel)> Run;  // after StartSaving, before the saver ends
    bool HoldsFiles;
    rlim_t SizeLimit = RLIM_INFINITY;  // of files, while the saving runs and ends
  };
  const TRow Rows[] = {
      {"a Cancel before the first file",
       [&](TFilesSaver& Saver, bool& Cancel) {
         Cancel = true;
         RunSaveLog(Saver, Log, &Cancel);
       },
       false},
      {"a Cancel in the middle of a file",
       [&](TFilesSaver& Saver, bool& Cancel) {
         Saver.SetOnProgress([&](Integer Code, Int64 Total, Int64 Pos, const std::u16string& Name, bool& Stop) {
           if (Code == 37 && Name == u"big.bin" && Pos > 0 && Pos < Total) Stop = true;
         });
         RunSaveLog(Saver, Log, &Cancel);
         EXPECT_TRUE(Cancel);
       },
       true},
      {"the server's commands stopping after three files",
       [&](TFilesSaver& Saver, bool& Cancel) { EXPECT_EQ(RunSaveLog(Saver, ThreeFiles, &Cancel).Error, 0); },
       true},
      {"a write failure (a file-size limit)",
       [&](TFilesSaver& Saver, bool& Cancel) {
         EXPECT_EQ(RunSaveLog(Saver, Log, &Cancel).Error, ERROR_DMG_WRITE_FAILED);
       },
       true, 300000},
      {"an error at the first command",
       [&](TFilesSaver& Saver, bool& Cancel) {
         EXPECT_EQ(RunSaveLog(Saver, {slcBeginFile}, &Cancel).Error, ERROR_WRONG_TOSAVE_ITEM);
       },
       false},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TempDir Dir("kw-dmg-agreed");
    const fs::path Typed = Dir.Path() / "backup.dmg", Beside = Dir.Path() / "backup1.dmg";
    const std::string Old(1 << 20, 'o');
    ASSERT_TRUE(WriteFile(Typed, Old));
    struct stat OldSt {};
    ASSERT_EQ(::stat(Typed.c_str(), &OldSt), 0);
    TSavingInfo Info;
    bool Cancel = false;
    {
      auto Saver = std::make_unique<TFilesSaver>();
      Saver->SetCanceled(&Cancel);
      Saver->SetResolveDupNames(true);
      Saver->SetReplaceImage(AgreedTo(Typed));
      ASSERT_EQ(Saver->StartSaving(&S.Disk, 512, &Info, &S.B.Files(), Typed.string(), false, "", sdDMG), 0)
          << Saver->LastError();
      rlimit Old{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Old), 0);
      rlimit Low = Old;
      Low.rlim_cur = std::min(R.SizeLimit, Old.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Low), 0);
      R.Run(*Saver, Cancel);
      Saver.reset();  // the saving's end as the job has it
      ::setrlimit(RLIMIT_FSIZE, &Old);
    }
    struct stat NowSt {};
    ASSERT_EQ(::stat(Typed.c_str(), &NowSt), 0);
    EXPECT_EQ(NowSt.st_ino, OldSt.st_ino) << "the old file was replaced";
    EXPECT_TRUE(ReadTextFile(Typed) == Old) << "the old file's bytes changed";
    EXPECT_TRUE(HiddenImages(Dir.Path()).empty()) << *HiddenImages(Dir.Path()).begin();
    EXPECT_EQ(Info.GetKeptWhy(), TSavingInfo::TKept::SavingNotEnded);
    if (R.HoldsFiles) {
      ASSERT_GT(Info.GetTotalFilesSaved(), 0);
      EXPECT_EQ(Names(Dir.Path()), (std::set<std::string>{"backup.dmg", "backup1.dmg"}));
      EXPECT_EQ(WholeFilesIn(Beside, Want), Info.GetTotalFilesSaved()) << "the files counted as saved";
      EXPECT_EQ(Info.GetImage(), Beside.string());
      EXPECT_EQ(Info.GetKeptImage(), Typed.string());
    } else {
      EXPECT_EQ(Info.GetTotalFilesSaved(), 0);
      EXPECT_EQ(Names(Dir.Path()), std::set<std::string>{"backup.dmg"}) << "an image with no file is left";
    }
  }
}

// While a saving runs its image has no name that looks finished: on a file system that makes files without a
// name it has none, elsewhere (here NTFS through ntfs-3g) a hidden one of the saver's own. A run killed there
// leaves nothing under a finished image's name, and what it left hidden the next saving into the folder
// removes before it names its own image.
TEST(FilesSaverDmgImage, AnImageIsNamedOnlyOnceReadableAndAKilledRunsPartIsRemovedLater) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat", "mkntfs", "ntfs-3g", "mountpoint",
                   "/usr/bin/python3");
  KW_REQUIRE(MissingRoot());
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  for (const bool Fuse : {false, true}) {
    SCOPED_TRACE(Fuse ? TFuseVolume::Name(TFuseVolume::fvNTFS) : "a folder of the test's file system");
    TempDir Sandbox("kw-dmg-hidden");
    const fs::path Target = Sandbox.Path() / "target";
    std::unique_ptr<TFuseVolume> Volume;
    if (Fuse) {
      Volume = std::make_unique<TFuseVolume>(TFuseVolume::fvNTFS, Target);
      ASSERT_TRUE(Volume->Ok()) << Volume->Why();
    } else {
      fs::create_directory(Target);
    }
    const fs::path Typed = Target / "backup.dmg";

    // A run killed in the middle of a file (the process ends at once, as with SIGKILL).
    const pid_t Child = ::fork();
    if (Child == 0) {
      TSaveTo T;
      T.Saver.SetOnProgress([](Integer Code, Int64 Total, Int64 Pos, const std::u16string& Name, bool&) {
        if (Code == 37 && Name == u"big.bin" && Pos > 0 && Pos < Total) ::raise(SIGKILL);
      });
      SaveAll(S, T, Typed.string());
      ::_exit(0);
    }
    int St = 0;
    ASSERT_EQ(::waitpid(Child, &St, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(St) && WTERMSIG(St) == SIGKILL) << "the run was not killed while it saved";
    const std::set<std::string> Left = Names(Target);
    EXPECT_EQ(HiddenImages(Target), Left) << "a killed run left something that looks finished: " << *Left.begin();
    if (Fuse) EXPECT_EQ(Left.size(), 1u) << "no hidden image of the killed run";
    for (const std::string& N : Left)
      EXPECT_TRUE(dmgtest::FlsFileInodes(ShellOut("fls -r -p -o 64 " + Quote((Target / N).string()) + " 2>&1"))
                      .empty())
          << N << " can be read";

    TSaveTo T;
    std::set<std::string> Midway;  // the folder while a file is written
    bool Seen = false;
    T.Saver.SetOnProgress([&](Integer Code, Int64 Total, Int64 Pos, const std::u16string& Name, bool&) {
      if (Code != 37 || Name != u"later.bin" || Pos == 0 || Pos == Total) return;
      Midway = Names(Target);
      Seen = true;
    });
    EXPECT_EQ(SaveAll(S, T, Typed.string()), 0) << T.Saver.LastError();
    ASSERT_TRUE(Seen);
    EXPECT_EQ(Midway.size(), Fuse ? 1u : 0u) << "while the image is written, one hidden part is there at most";
    for (const std::string& N : Midway) EXPECT_TRUE(N.starts_with(UNFINISHED_PREFIX)) << N << " is not hidden";
    for (const std::string& N : Left) EXPECT_FALSE(Midway.contains(N)) << "the killed run's part is left: " << N;
    EXPECT_EQ(Names(Target), std::set<std::string>{"backup.dmg"});
    EXPECT_EQ(WholeFilesIn(Typed, Want), T.Info.GetTotalFilesSaved());
    EXPECT_EQ(T.Info.GetImage(), Typed.string());
  }
}

// An image took its name, but its folder could not be synced, so the name may be lost: none of its files
// counts as saved and the saving says the image could not be finished; a saver ended with such an image
// (the link lost) has no page to tell, and the log says it.
TEST(FilesSaverDmgImage, AnImageWhoseNameIsNotSyncedHoldsNoSavedFile) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const std::vector<Byte> Log = ObviousSaveLog(ToSaveItems(S.B.Files()));
  const std::vector<Byte> ThreeFiles = FirstFiles(Log, 3);
  for (const bool Ended : {true, false}) {
    SCOPED_TRACE(Ended ? "the saving ended" : "the saver ended after three files");
    TempDir Dir("kw-dmg-unsynced");
    TSavingInfo Info;
    ::testing::internal::CaptureStderr();
    {
      TFilesSaver Saver;
      Saver.SetResolveDupNames(true);
      Saver.SetSyncImageFolder([](int) {
        errno = EIO;
        return -1;
      });
      ASSERT_EQ(Saver.StartSaving(&S.Disk, 512, &Info, &S.B.Files(), (Dir.Path() / "backup.dmg").string(), false,
                                  "", sdDMG),
                0);
      EXPECT_EQ(RunSaveLog(Saver, Ended ? Log : ThreeFiles).Error, Ended ? ERROR_DMG_WRITE_FAILED : 0);
    }
    const std::string Told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Info.GetTotalFilesSaved(), 0);
    EXPECT_GT(Info.GetTotalFilesNotSaved(), 0);
    EXPECT_EQ(Info.GetImage(), "");
    EXPECT_NE(Info.GetImageFailure().find("could not be synced (Input/output error)"), std::string::npos)
        << Info.GetImageFailure();
    if (!Ended) EXPECT_NE(Told.find("could not be finished"), std::string::npos) << Told;
  }
}

// The user agreed to replace backup.dmg and the saving ended, but the image could not end well: the saving tells
// the page what the target holds, and the reason that held. No file counts as saved.
TEST(FilesSaverDmgImage, AnAgreedReplacementWhoseImageCannotBeSyncedSaysWhatTheTargetHolds) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "fls", "icat");
  TSaverBuild S;
  ASSERT_NE(S.V, nullptr);
  const auto Want = InImage(S);
  auto Fails = [](int) {
    errno = EIO;
    return -1;
  };
  struct TRow {
    const char* Name;
    std::function<void(TFilesSaver&)> Break;
    bool Replaced;  // the image took the name of the file agreed
  };
  const TRow Rows[] = {
      // Never named: the file agreed stays, and the page says the image could not be finished.
      {"the image's own sync", [&](TFilesSaver& Saver) { Saver.SetSyncImage(Fails); }, false},
      // Named over the file agreed, which the disk may give back after a power loss: the page says both.
      {"its folder's sync once it took the name", [&](TFilesSaver& Saver) { Saver.SetSyncImageFolder(Fails); }, true},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TempDir Dir("kw-dmg-agreed-unsynced");
    const fs::path Typed = Dir.Path() / "backup.dmg";
    const std::string Old(4096, 'o');
    ASSERT_TRUE(WriteFile(Typed, Old));
    TSaveTo T;
    T.Saver.SetReplaceImage(AgreedTo(Typed));
    R.Break(T.Saver);
    EXPECT_EQ(SaveAll(S, T, Typed.string()), ERROR_DMG_WRITE_FAILED);
    EXPECT_EQ(T.Info.GetTotalFilesSaved(), 0);
    EXPECT_EQ(T.Info.GetImage(), "");
    EXPECT_EQ(Names(Dir.Path()), std::set<std::string>{"backup.dmg"});
    const TSavingInfo::TUnsynced Unsynced = T.Info.GetReplacedUnsynced();
    if (R.Replaced) {
      EXPECT_EQ(WholeFilesIn(Typed, Want), int(Want.size())) << "the image has the name";
      EXPECT_EQ(T.Info.GetKeptImage(), "");
      EXPECT_EQ(Unsynced.Image, Typed.string());
      EXPECT_EQ(Unsynced.Why, "Input/output error");
      EXPECT_NE(T.Saver.LastError().find("either of the two may be there"), std::string::npos) << T.Saver.LastError();
    } else {
      EXPECT_TRUE(ReadTextFile(Typed) == Old) << "the file agreed was lost though the image has no name";
      EXPECT_EQ(T.Info.GetKeptImage(), Typed.string());
      EXPECT_EQ(T.Info.GetKeptWhy(), TSavingInfo::TKept::ImageNotFinished);
      EXPECT_NE(T.Info.GetImageFailure().find("Input/output error"), std::string::npos) << T.Info.GetImageFailure();
      EXPECT_EQ(Unsynced.Image, "");
    }
  }
}
