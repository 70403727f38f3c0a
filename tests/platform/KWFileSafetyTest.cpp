// Creating output files and opening input paths by what is at the path: a regular file, a planted link,
// a FIFO, a folder or a device node.
#include "platform/KWFileSafety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "tests/common/Fifo.h"
#include "tests/common/Files.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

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
