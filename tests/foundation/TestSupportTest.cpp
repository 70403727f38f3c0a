// The shared test support every area builds its fixtures with: one build per recipe while parallel test
// processes wait, a failed build leaves nothing behind, shell quoting survives any text, the fixture
// makers in the sbin folders are found with a user's PATH, and what a test needs skips or fails as the run asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace fs = std::filesystem;

namespace {

// Runs Body in a forked child; answers the child's exit code.
template <class F>
int InChild(F Body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(Body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Lines(const fs::path& File) {
  std::ifstream in(File);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

TEST(TestSupport, CachedFixtureIsBuiltOnceWhileParallelProcessesWait) {
  kwtest::TempDir dir("fixture-test", KW_FIXTURE_DIR);
  ASSERT_FALSE(dir.Path().empty());
  const fs::path builds = dir.Path() / "builds.txt";
  std::string expected;
  for (int k = 0; k < 20000; ++k) expected += "line " + std::to_string(k) + "\n";
  const auto build = [&](const fs::path&, const fs::path& Out, std::string&) {
    std::ofstream(builds, std::ios::app) << getpid() << "\n";
    // Written in pieces with a pause: a reader that saw the file early would find it short.
    std::ofstream out(Out);
    out << expected.substr(0, expected.size() / 2) << std::flush;
    usleep(200000);
    out << expected.substr(expected.size() / 2);
    return true;
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const fs::path p = kwtest::CachedFixture(dir.Path(), "made.img", "recipe v1", build);
      _exit(!p.empty() && kwtest::ReadTextFile(p) == expected ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Lines(builds), 1u);
  // The recipe's key is in the name; a changed recipe builds again, an unchanged one does not.
  const fs::path first = kwtest::CachedFixture(dir.Path(), "made.img", "recipe v1", build);
  EXPECT_EQ(first.filename().string(), "made-" + kwtest::RecipeKey("recipe v1") + ".img");
  EXPECT_EQ(Lines(builds), 1u);
  const fs::path second = kwtest::CachedFixture(dir.Path(), "made.img", "recipe v2", build);
  EXPECT_NE(first, second);
  EXPECT_EQ(Lines(builds), 2u);
  // Only the fixtures, their lock files and the count remain: every private build folder is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::vector<std::string> expectedNames{"builds.txt", first.filename().string(), first.filename().string() + ".lock",
                                         second.filename().string(), second.filename().string() + ".lock"};
  std::sort(names.begin(), names.end());
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(names, expectedNames);
}

TEST(TestSupport, FailedFixtureLeavesNothingAndIsTriedAgain) {
  kwtest::TempDir dir("fixture-test", KW_FIXTURE_DIR);
  int calls = 0;
  std::string error;
  const fs::path none = kwtest::CachedFixture(
      dir.Path(), "broken.img", "r",
      [&](const fs::path&, const fs::path& Out, std::string& Why) {
        ++calls;
        std::ofstream(Out) << "half";
        Why = "mkfs said no";
        return false;
      },
      &error);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(error, "mkfs said no");
  // A build that answers true without making the file is a failure too.
  const fs::path missing = kwtest::CachedFixture(
      dir.Path(), "broken.img", "r", [&](const fs::path&, const fs::path&, std::string&) { return ++calls, true; },
      &error);
  EXPECT_TRUE(missing.empty());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(calls, 2);
  for (const auto& e : fs::directory_iterator(dir.Path())) EXPECT_EQ(e.path().extension(), ".lock") << e.path();
}

TEST(TestSupport, QuotedTextReachesTheCommandUnchanged) {
  for (const std::string text : {"plain", "two words", "it's", "'\"$HOME`id`\\n;|&", "a\nb", "", "--x"}) {
    int status = -1;
    EXPECT_EQ(kwtest::ShellOut("printf '%s' " + kwtest::Quote(text), &status), text);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(kwtest::Shell("exit 3"), 3);
  int status = 0;
  kwtest::ShellOut("exit 4", &status);
  EXPECT_EQ(status, 4);
}

TEST(TestSupport, ToolsInTheSbinFoldersAreFoundWithAUsersPath) {
  EXPECT_FALSE(kwtest::HaveTool("kw-no-such-tool"));
  const char* sbinOnly = nullptr;
  for (const char* tool : {"mkfs.fat", "sfdisk", "losetup", "mkntfs"})
    if ((fs::exists(std::string("/usr/sbin/") + tool) || fs::exists(std::string("/sbin/") + tool)) &&
        !fs::exists(std::string("/usr/bin/") + tool) && !fs::exists(std::string("/bin/") + tool))
      sbinOnly = tool;
  KW_REQUIRE(sbinOnly ? "" : "no fixture maker lives only in an sbin folder here");
  const std::string tool = sbinOnly;
  EXPECT_EQ(InChild([&] {
              setenv("PATH", "/usr/bin:/bin", 1);
              return kwtest::HaveTool(tool) && kwtest::Shell(tool + " --help >/dev/null 2>&1 || command -v " + tool) == 0
                         ? 0
                         : 1;
            }),
            0)
      << tool;
}

namespace {

// How a test that opens with Requirement ends, run in a forked child with KW_ALL_TESTS_MUST_RUN set to
// MustRun (unset for nullptr): "ran", "skipped" or "failed", then a newline and the messages it left.
template <class F>
std::string Outcome(const char* MustRun, F Requirement) {
  kwtest::TempDir dir("require-test", KW_FIXTURE_DIR);
  const fs::path report = dir.Path() / "outcome.txt";
  InChild([&] {
    if (MustRun) setenv("KW_ALL_TESTS_MUST_RUN", MustRun, 1);
    else unsetenv("KW_ALL_TESTS_MUST_RUN");
    std::fflush(stdout);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);  // the child's failure report belongs to the answer, not to this test's output
    bool ran = false;
    Requirement(ran);
    const testing::TestResult& r = *testing::UnitTest::GetInstance()->current_test_info()->result();
    std::string text = r.Failed() ? "failed" : r.Skipped() ? "skipped" : ran ? "ran" : "stopped";
    text += "\n";
    for (int i = 0; i < r.total_part_count(); ++i) text += r.GetTestPartResult(i).message() + std::string("\n");
    kwtest::WriteFile(report, text);
    return 0;
  });
  return kwtest::ReadTextFile(report);
}

std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

}  // namespace

// A missing tool or sample skips a developer's run and fails under the test command; a fixture that failed
// fails either way and shows the failing command's output.
TEST(TestSupport, RequirementsSkipOrFailAsTheRunAsks) {
  ASSERT_FALSE(testing::Test::HasFailure());  // the children read this test's result
  const auto missingTool = [](bool& ran) {
    KW_REQUIRE_TOOLS("sh", "kw-no-such-tool");
    ran = true;
  };
  const auto presentTool = [](bool& ran) {
    KW_REQUIRE_TOOLS("sh");
    ran = true;
  };
  const auto missingSample = [](bool& ran) {
    const fs::path img = kwtest::UnpackedSample("/nonexistent/kw-sample.img.xz", "", KW_FIXTURE_DIR, "kw-none.img");
    KW_REQUIRE_BUILT(img);
    ran = true;
  };
  const auto failedBuild = [](bool& ran) {
    kwtest::TempDir dir("require-build", KW_FIXTURE_DIR);
    const fs::path img = kwtest::CachedFixture(dir.Path(), "broken.img", "v1", [](const fs::path&, const fs::path&, std::string& Why) {
      return kwtest::ShellStep("echo made-half; echo no-space-left >&2; exit 3", Why);
    });
    KW_REQUIRE_BUILT(img);
    ran = true;
  };
  struct Case {
    const char* What;
    std::function<void(bool&)> Requirement;
    const char* Developer;  // without KW_ALL_TESTS_MUST_RUN
    const char* MustRun;    // with KW_ALL_TESTS_MUST_RUN=1
  } cases[] = {
      {"missing tool", missingTool, "skipped", "failed"},
      {"present tool", presentTool, "ran", "ran"},
      {"missing sample", missingSample, "skipped", "failed"},
      {"failed build", failedBuild, "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string developer = Outcome(nullptr, c.Requirement), mustRun = Outcome("1", c.Requirement);
    EXPECT_EQ(FirstLine(developer), c.Developer) << developer;
    EXPECT_EQ(FirstLine(mustRun), c.MustRun) << mustRun;
    EXPECT_EQ(FirstLine(Outcome("0", c.Requirement)), c.Developer) << "only 1 makes every test run";
  }
  EXPECT_NE(Outcome("1", missingTool).find("not installed: kw-no-such-tool"), std::string::npos);
  EXPECT_NE(Outcome("1", missingSample).find("sample data missing: /nonexistent/kw-sample.img.xz"), std::string::npos);
  const std::string failed = Outcome(nullptr, failedBuild);
  for (const char* text : {"broken.img", "exited with 3", "made-half", "no-space-left"})
    EXPECT_NE(failed.find(text), std::string::npos) << text << " in " << failed;
}
