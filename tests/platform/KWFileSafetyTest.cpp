// Creating output files and opening input paths by what is at the path: a regular file, a planted link,
// a FIFO, a folder or a device node; and the sweep of what a killed saving left unfinished.
#include "platform/KWFileSafety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "tests/common/Fifo.h"
#include "tests/common/Files.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/server/FuseVolume.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

using kwtest::FinishesWithoutBlocking;

// Where each call succeeds. Input: OpenInputFile and IsReadableInputPath without block devices;
// InputBlock: both with block devices allowed.
struct TOutcome {
  bool CreateNew, Replace, Input, InputBlock;
};

struct TRow {
  const char* Name;
  fs::path Path;
  TOutcome Expected;
};

bool Blocking(int Fd) { return (::fcntl(Fd, F_GETFL) & O_NONBLOCK) == 0; }
bool CloseOnExec(int Fd) { return (::fcntl(Fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Every call on the row's path; the thing at the path and the file Victim (the target of any planted link)
// must come out as they went in wherever a call refuses.
void RunRow(const TRow& Row, const fs::path& Victim) {
  SCOPED_TRACE(Row.Name);
  const auto kind = fs::symlink_status(Row.Path).type();
  const std::string victimBefore = kwtest::ReadTextFile(Victim);
  auto output = [&](TCreateDisposition Disposition, bool Expected) {
    std::string error;
    int fd = -1;
    ASSERT_TRUE(FinishesWithoutBlocking(
        Row.Path, [&] { fd = CreateOutputFile(Row.Path, Disposition, KW_MODE_PRIVATE, error); }));
    EXPECT_EQ(fd >= 0, Expected) << (Disposition == TCreateDisposition::CreateNew ? "CreateNew " : "ReplaceExisting ")
                                 << error;
    if (fd < 0) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(fs::symlink_status(Row.Path).type(), kind);
      return;
    }
    EXPECT_TRUE(Blocking(fd));
    EXPECT_TRUE(CloseOnExec(fd));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);              // a replaced file is emptied
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // and narrowed to the mode asked for
    ::close(fd);
  };
  auto input = [&](bool AllowBlockDevice, bool Expected) {
    std::string error;
    int fd = -1;
    ASSERT_TRUE(FinishesWithoutBlocking(Row.Path, [&] { fd = OpenInputFile(Row.Path, AllowBlockDevice, error); }));
    EXPECT_EQ(fd >= 0, Expected) << "OpenInputFile " << AllowBlockDevice << " " << error;
    if (fd >= 0) {
      EXPECT_TRUE(Blocking(fd));
      EXPECT_TRUE(CloseOnExec(fd));
      ::close(fd);
    } else {
      EXPECT_FALSE(error.empty());
    }
    error.clear();
    EXPECT_EQ(IsReadableInputPath(Row.Path, AllowBlockDevice, error), Expected)
        << "IsReadableInputPath " << AllowBlockDevice << " " << error;
  };
  const TOutcome& e = Row.Expected;
  input(false, e.Input);
  input(true, e.InputBlock);
  output(TCreateDisposition::CreateNew, e.CreateNew);
  if (e.CreateNew) fs::remove(Row.Path);  // back to nothing at the path
  output(TCreateDisposition::ReplaceExisting, e.Replace);
  EXPECT_EQ(kwtest::ReadTextFile(Victim), victimBefore);
  EXPECT_EQ(fs::status(Victim).permissions(), fs::perms(0644));
}

fs::path PlantVictim(const fs::path& Dir) {
  const fs::path victim = Dir / "victim";
  kwtest::WriteFile(victim, std::string("keep me"));
  fs::permissions(victim, fs::perms(0644));
  return victim;
}

}  // namespace

TEST(FileSafety, CallsByWhatIsAtThePath) {
  kwtest::TempDir dir("kw-filesafety");
  const fs::path victim = PlantVictim(dir.Path());
  const fs::path regular = dir.Path() / "regular", link = dir.Path() / "link", dangling = dir.Path() / "dangling",
                 fifo = dir.Path() / "fifo", folder = dir.Path() / "folder";
  kwtest::WriteFile(regular, std::string("old contents"));
  fs::permissions(regular, fs::perms(0666));
  fs::create_symlink(victim, link);
  fs::create_symlink(dir.Path() / "absent", dangling);
  const fs::path hardLink = dir.Path() / "hard-link";
  fs::create_hard_link(victim, hardLink);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);

  const TRow rows[] = {
      // name                    path                 CreateNew Replace Input  InputBlock
      {"nothing there",          dir.Path() / "new", {true,     true,   false, false}},
      {"regular file",           regular,            {false,    true,   true,  true}},
      {"link to a regular file", link,               {false,    false,  true,  true}},
      {"link to nothing",        dangling,           {false,    false,  false, false}},
      {"second name of a file",  hardLink,           {false,    false,  true,  true}},
      {"FIFO",                   fifo,               {false,    false,  false, false}},
      {"folder",                 folder,             {false,    false,  false, false}},
  };
  for (const auto& row : rows) RunRow(row, victim);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "absent")));  // nothing made through the dangling link
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST(FileSafety, DeviceNodes) {
  KW_REQUIRE(kwtest::MissingRoot());
  kwtest::TempDir dir("kw-filesafety");
  const fs::path victim = PlantVictim(dir.Path());
  const fs::path backing = dir.Path() / "disk.img", zero = dir.Path() / "zero";
  ASSERT_EQ(kwtest::Shell("head -c 1048576 /dev/urandom > " + kwtest::Quote(backing.string())), 0);
  kwtest::TLoopDevice loop(backing, "-r");
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // an endless source, as /dev/zero

  const TRow rows[] = {
      // name              path         CreateNew Replace Input  InputBlock
      {"block device",     loop.Device(), {false,   false,  false, true}},
      {"character device", zero,        {false,   false,  false, false}},
  };
  for (const auto& row : rows) RunRow(row, victim);
}

namespace {

// What stands at a name of a folder when a later saving sweeps it.
enum class TPlanted { File, OthersFile, HeldFile, Link, Folder, Fifo };

struct TSweepRow {
  const char* Name;
  TPlanted What;
  bool Swept;
};

// An unfinished file of the saver's is its hidden prefix and exactly the 16 lowercase hex digits it draws,
// whoever the file system shows as its owner; a recovered or a user's file merely named like one, a file
// someone still writes (held locked) and anything but a regular file stay.
const TSweepRow kSweepRows[] = {
    // name                           planted               swept
    {".kwpart-0123456789abcdef",      TPlanted::File,       true},
    {".kwpart-fedcba9876543210",      TPlanted::OthersFile, true},
    {".kwpart-00000000000000a1",      TPlanted::HeldFile,   false},
    {".kwpart-00000000000000b2",      TPlanted::Link,       false},
    {".kwpart-00000000000000c3",      TPlanted::Folder,     false},
    {".kwpart-00000000000000d4",      TPlanted::Fifo,       false},
    {".kwpart-notours",               TPlanted::File,       false},
    {".kwpart-x",                     TPlanted::File,       false},
    {".kwpart-",                      TPlanted::File,       false},
    {".kwpart-0123456789ABCDEF",      TPlanted::File,       false},
    {".kwpart-0123456789abcde",       TPlanted::File,       false},
    {".kwpart-0123456789abcdef0",     TPlanted::File,       false},
    {".kwpart-0123456789abcdeg",      TPlanted::File,       false},
    {".kwpart-0123456789abcdef.txt",  TPlanted::File,       false},
    {"kwpart-0123456789abcdef",       TPlanted::File,       false},
};

constexpr uid_t kOtherUid = 65534;

}  // namespace

// The sweep of a folder where a killed saving may have left its unfinished files: in a folder of the test's
// own file system and on an NTFS volume mounted as a desktop mounts it for its user (every file shown as that
// user's while the suite runs as root), where files are never unnamed.
TEST(FileSafety, TheSweepRemovesExactlyTheSaversOwnUnfinishedFiles) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mountpoint");
  for (const bool OnVolume : {false, true}) {
    SCOPED_TRACE(OnVolume ? "NTFS through ntfs-3g showing every file as another user's" : "the test's file system");
    kwtest::TempDir Sandbox("kw-filesafety-sweep");
    const fs::path Victim = PlantVictim(Sandbox.Path()), At = Sandbox.Path() / "target";
    std::unique_ptr<kwtest::TFuseVolume> Volume;
    if (OnVolume) {
      Volume = std::make_unique<kwtest::TFuseVolume>(kwtest::TFuseVolume::fvNTFS, At,
                                                     "uid=" + std::to_string(kOtherUid));
      ASSERT_TRUE(Volume->Ok()) << Volume->Why();
    } else {
      fs::create_directory(At);
    }
    const int Dir = ::open(At.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Dir, 0);
    int Held = -1;
    fs::path Fifo;
    for (const TSweepRow& Row : kSweepRows) {
      const fs::path P = At / Row.Name;
      switch (Row.What) {
        case TPlanted::File:
        case TPlanted::OthersFile:
        case TPlanted::HeldFile:
          ASSERT_TRUE(kwtest::WriteFile(P, std::string(Row.Name))) << Row.Name;
          if (Row.What == TPlanted::OthersFile && !OnVolume) ASSERT_EQ(::chown(P.c_str(), kOtherUid, kOtherUid), 0);
          if (Row.What == TPlanted::HeldFile) {
            Held = ::open(P.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(Held, 0);
            ASSERT_EQ(::flock(Held, LOCK_EX), 0);
          }
          break;
        case TPlanted::Link: fs::create_symlink(Victim, P); break;
        case TPlanted::Folder: fs::create_directory(P); break;
        case TPlanted::Fifo:
          ASSERT_EQ(::mkfifo(P.c_str(), 0600), 0);
          Fifo = P;
          break;
      }
    }
    if (OnVolume) {
      struct stat St {};
      ASSERT_EQ(::stat((At / kSweepRows[0].Name).c_str(), &St), 0);
      ASSERT_NE(St.st_uid, ::geteuid()) << "the volume shows the files as the suite's own";
    }
    // One the saver is writing now, and so holds.
    std::string Hidden, Error;
    const int Writing = CreateUnfinishedFile(Dir, KW_MODE_USER, Hidden, Error);
    ASSERT_GE(Writing, 0) << Error;
    EXPECT_EQ(Hidden.empty(), !OnVolume) << "unnamed only where the file system makes such files";
    if (!Hidden.empty()) EXPECT_TRUE(IsUnfinishedName(Hidden)) << Hidden;

    int Removed = -1;
    ASSERT_TRUE(FinishesWithoutBlocking(Fifo, [&] { Removed = SweepUnfinishedFiles(Dir); }));
    int Expected = 0;
    for (const TSweepRow& Row : kSweepRows) {
      Expected += Row.Swept;
      EXPECT_EQ(fs::exists(fs::symlink_status(At / Row.Name)), !Row.Swept) << Row.Name;
      // The name a recovered file so named is saved under is never taken for one.
      EXPECT_FALSE(IsUnfinishedName(ApartFromUnfinishedNames(Row.Name))) << Row.Name;
    }
    EXPECT_EQ(Removed, Expected);
    EXPECT_EQ(kwtest::ReadTextFile(Victim), "keep me");
    EXPECT_EQ(kwtest::ReadTextFile(At / ".kwpart-notours"), ".kwpart-notours");
    // The saver's file is left alone while written, and goes once its writer is gone without naming it.
    if (!Hidden.empty()) EXPECT_TRUE(fs::exists(At / Hidden)) << Hidden;
    ::close(Writing);
    ::close(Held);
    EXPECT_EQ(SweepUnfinishedFiles(Dir), Hidden.empty() ? 1 : 2) << "the held file and the saver's own";
    if (!Hidden.empty()) EXPECT_FALSE(fs::exists(At / Hidden)) << Hidden;
    ::close(Dir);
  }
}
