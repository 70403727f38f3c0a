// A file the user agreed to lose is told by every value statx gives of it and by its bytes at both ends; one the
// kernel did not give every value of is never the same as any file, not even itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "engine/jobs/KWSavingInfo.h"
#include "tests/common/Files.h"

using namespace kw;
using namespace kwtest;

TEST(AgreedFile, AFileWithAValueStatxDidNotGiveIsNeverTheSame) {
  TempDir Dir("kw-agreed-values");
  ASSERT_TRUE(WriteFile(Dir.Path() / "backup.dmg", std::string(3 << 20, 'b')));
  const int Folder = ::open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Folder, 0);
  struct stat FolderSt {};
  ASSERT_EQ(::fstat(Folder, &FolderSt), 0);
  struct statx X {};
  ASSERT_EQ(::statx(Folder, "backup.dmg", AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &X), 0);
  const TDMGSavingRecord::TFileAt Whole = TDMGSavingRecord::TFileAt::FromStatx(Folder, "backup.dmg", FolderSt, X);
  EXPECT_NE(Whole.Content, 0u);
  EXPECT_TRUE(Whole.Same(Whole));
  for (const auto& [Value, Bit] : {std::pair{"type", STATX_TYPE}, {"mode", STATX_MODE}, {"owner", STATX_UID},
                                   {"inode", STATX_INO}, {"size", STATX_SIZE}, {"modification time", STATX_MTIME},
                                   {"status-change time", STATX_CTIME}}) {
    SCOPED_TRACE(std::string("statx did not give its ") + Value);
    struct statx Partial = X;
    Partial.stx_mask &= ~Bit;
    TDMGSavingRecord::TFileAt::TSeen Seen;
    const auto At = TDMGSavingRecord::TFileAt::FromStatx(Folder, "backup.dmg", FolderSt, Partial, &Seen);
    EXPECT_EQ(At.Content, 0u);
    EXPECT_FALSE(At.Same(At));
    EXPECT_FALSE(Whole.Same(At));
    EXPECT_NE(Seen.Unread, "") << "no reason is given";
  }
  ::close(Folder);
}
