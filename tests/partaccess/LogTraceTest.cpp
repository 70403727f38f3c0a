/*
 * Tests the trace log's line format, file and scopes, the frame that turns exceptions into
 * fallback values, and the bounded text copies. The tests that write a log point XDG_STATE_HOME at
 * a temporary folder before OpenTraceLog, then compare kestrelwyn/kwyn.log.txt under it with the
 * expected text. That variable belongs to the whole process, so they unset it once done.
 */
#include "partaccess/LogTrace.h"

#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>

using namespace kw::tessivar;
using namespace patest;

TEST(LogTraceTest, LevelWordTable) {
  // The low byte of the level is the depth, at four spaces a step: 2 gives 8 spaces, 100 gives
  // 400, and 101 gives an empty line. 256 has a zero low byte, so its text is not indented.
  struct Case {
    int32_t Level;
    std::string Expected;
  } cases[] = {
      {0, "x"},
      {1, "    x"},
      {100, std::string(400, ' ') + "x"},
      {101, ""},
      {255, ""},
      {256, "x"},                                       // depth bits only
      {int32_t(0x80000000u), ""},                        // muted
      {int32_t(0x80000000u | 0x20000000u), "x"},         // muted but forced
      {int32_t(0x80000000u | 0x20000000u | 101), ""},    // the depth limit still holds
      {int32_t(0x20000000u | 2), "        x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTraceLine(c.Level, "x"), c.Expected) << c.Level;
  // Texts are cut at 2,047 characters.
  std::string longText(5000, 'a');
  EXPECT_EQ(FormatTraceLine(0, longText.c_str()).size(), 2047u);
}

TEST(LogTraceTest, ScopesIndentAndRestoreTheCounter) {
  TempDir home;
  setenv("XDG_STATE_HOME", home.Path().c_str(), 1);
  ASSERT_TRUE(OpenTraceLog());
  {
    int32_t counter = 0;
    {
      // Enter is written at the depth before the increment and Leave at the depth after the
      // decrement, so both line up while the text between them sits four spaces deeper.
      CallTracer outer(&counter, "Outer");
      EXPECT_EQ(counter, 1);
      LogPrintf(counter, "inside %d\n", 7);
      {
        CallTracer inner(&counter, "Inner");
        LogPrintf(counter, "deeper\n");
      }
      EXPECT_EQ(counter, 1);
    }
    EXPECT_EQ(counter, 0);
    // A scope left by an exception still writes its Leave line.
    try {
      // Declared inside the try block, so unwinding destroys it, and the counter is back at 0,
      // before the handler runs.
      CallTracer thrower(&counter, "Thrower");
      throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(counter, 0);
  }
  CloseTraceLog();
  unsetenv("XDG_STATE_HOME");
  fs::path file = home.Path() / "kestrelwyn" / "kwyn.log.txt";
  EXPECT_EQ(ReadFile(file),
            "Enter: Outer \n"
            "    inside 7\n"
            "    Enter: Inner \n"
            "        deeper\n"
            "    Leave: Inner \n"
            "Leave: Outer \n"
            "Enter: Thrower \n"
            "Leave: Thrower \n");
  // The test made neither the folder nor the file, so both owner-only modes come from the log's
  // own code.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogTraceTest, TraceFileRefusesLinksAndSharedFolders) {
  TempDir home;
  fs::path folder = home.Path() / "kestrelwyn";
  fs::path victim = home.Path() / "victim.txt";
  WriteFile(victim, "keep me");
  setenv("XDG_STATE_HOME", home.Path().c_str(), 1);

  // A link planted in place of the trace file is not followed.
  fs::create_directories(folder);
  // Owner-only mode rules out the folder as the cause, so the refusals below can only be due to
  // the links.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(victim, folder / "kwyn.log.txt");
  EXPECT_FALSE(OpenTraceLog());
  LogPrintf(0, "nothing\n");
  EXPECT_EQ(ReadFile(victim), "keep me");

  // Nor is a second name of another file: the file stays as it was.
  fs::remove(folder / "kwyn.log.txt");
  fs::create_hard_link(victim, folder / "kwyn.log.txt");
  // A successful open truncates the file, so the unchanged text also shows that the refusal comes
  // before any truncation.
  EXPECT_FALSE(OpenTraceLog());
  LogPrintf(0, "nothing\n");
  EXPECT_EQ(ReadFile(victim), "keep me");

  // A folder others may write to is not used.
  fs::remove(folder / "kwyn.log.txt");
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(OpenTraceLog());
  // The link was removed first, so the folder's mode is the sole reason to refuse, and no file may
  // be left behind.
  EXPECT_FALSE(fs::exists(folder / "kwyn.log.txt"));

  // A private folder works, and a second open truncates the file.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(OpenTraceLog());
  LogPrintf(0, "first\n");
  ASSERT_TRUE(OpenTraceLog());
  LogPrintf(0, "second\n");
  CloseTraceLog();
  EXPECT_EQ(ReadFile(folder / "kwyn.log.txt"), "second\n");
  unsetenv("XDG_STATE_HOME");
}

TEST(LogTraceTest, FrameReportsAndGivesTheFallback) {
  // The successful first call counts too, which is why the first report says 2 calls. A thrown int
  // is caught like a std::exception, and each call returns its own fallback.
  static ExceptionInfo info{"SomeExport", 123};
  testing::internal::CaptureStderr();
  int first = RunFramed(info, 0, [] { return 1; });
  int second = RunFramed(info, 0, []() -> int { throw std::runtime_error("boom"); });
  int third = RunFramed(info, -5, []() -> int { throw 42; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(third, -5);
  EXPECT_EQ(err,
            "Exception at: SomeExport, line 123, after [2] calls. \n"
            "Exception at: SomeExport, line 123, after [3] calls. \n");
}

TEST(LogTraceTest, BoundedTexts) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  // The size includes the terminator: 4 leaves room for "abc", and buf[4] keeps its 'z'. Likewise
  // "12-xyzzy" has 8 characters and loses its last one in 8 bytes.
  PutText(buf, 4, "abcdef");
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'z');
  PutTextF(buf, sizeof buf, "%d-%s", 12, "xyzzy");
  EXPECT_STREQ(buf, "12-xyzz");
  // A zero size and a null target must be accepted without a crash, while a null source gives the
  // empty text.
  PutText(buf, 0, "ignored");
  PutText(nullptr, 10, "ignored");
  PutText(buf, 8, nullptr);
  EXPECT_STREQ(buf, "");
}
