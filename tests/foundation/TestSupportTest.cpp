// The shared test support every area builds its fixtures with: one build per recipe while parallel test
// processes wait, a failed build leaves nothing behind, shell quoting survives any text, and the fixture
// makers in the sbin folders are found with a user's PATH.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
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
  if (!sbinOnly) GTEST_SKIP() << "no fixture maker lives only in an sbin folder here";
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
