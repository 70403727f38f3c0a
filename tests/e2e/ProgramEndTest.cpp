// A program under test that ends while the test waits on its window or on a page of it ends that wait at
// once, with a failure that names the program, how it ended and the end of its output, instead of the wait
// running out its time (a crashed window used to cost a test its whole time-out, and said nothing of the
// crash). An end the test asks for and waits on is no failure.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/XSession.h"
#include "tests/common/Files.h"
#include "tests/common/ProgramsUnderTest.h"
#include "tests/common/Require.h"
#include "tests/common/WindowSandbox.h"

namespace kwtest {
namespace {

using Clock = std::chrono::steady_clock;

// What ended Wait: the failure's text, or empty when it returned.
std::string FailureOf(const std::function<void()>& Wait) {
  try {
    Wait();
  } catch (const std::exception& E) {
    return E.what();
  }
  return {};
}

class ProgramEnd : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  TXSession Session;
  // The shell answers page requests by the dump file this sets up.
  TWindowSandbox Sandbox{"e2e-program-end"};
};

TEST_F(ProgramEnd, AWaitOnTheWindowEndsAtOnceWithHowTheProgramEnded) {
  // Each wait has a minute; the window's answer to a page request alone may take 20 s. A wait that notices
  // the end ends far sooner than either.
  constexpr int TimeoutMs = 60000;
  constexpr auto Soon = std::chrono::seconds(15);
  struct TCase {
    std::string Name, Program;
    std::vector<std::string> Args;
    bool PageWait;     // the wait is for a page of the window, else for a window
    int KillWith;      // the test kills the program with this signal once the wait sees its window (0: never)
    std::vector<std::string> Says;  // what the failure must say
  };
  const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
  const std::vector<TCase> Cases{
      {"the shell dies while a page is awaited", Halvorn, {}, true, SIGILL,
       {"halvorn died of signal 4 (Illegal instruction)"}},
      {"the shell dies while a window is awaited", Halvorn, {}, false, SIGABRT, {"halvorn died of signal 6 (Aborted)"}},
      {"a stand-in dies of a signal while a window is awaited", "sh",
       {"-c", "ulimit -c 0; echo the stand-in starts; kill -ILL $$"}, false, 0,
       {"sh died of signal 4 (Illegal instruction)", "the stand-in starts"}},
      {"a stand-in exits while a page is awaited", "sh", {"-c", "echo the stand-in gives up >&2; exit 3"}, true, 0,
       {"sh exited with code 3", "the stand-in gives up"}},
      // As the start script passes on the shell's crash: its own exit code, 128 and the signal.
      {"a script passes on a crash", "sh", {"-c", "sh -c 'ulimit -c 0; kill -ILL $$'; exit $?"}, false, 0,
       {"sh exited with code 132", "signal 4 (Illegal instruction)"}},
  };
  TDesktop D(Session);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TDesktopProgram Program(Session, C.Program, C.Args);
    // From the program's end: the stand-ins end as they start, the shell once the test kills it.
    auto Ended = Clock::now();
    bool Killed = false;
    const auto KillOnce = [&] {
      if (C.KillWith == 0 || Killed) return;
      Killed = true;
      Ended = Clock::now();
      kill(Program.Pid(), C.KillWith);
    };
    const std::string Failure = FailureOf([&] {
      if (C.PageWait)
        Sandbox.WaitForPage([&](const std::string&) { return KillOnce(), false; }, TimeoutMs);
      else
        D.WaitForWindow([&](const TWindow& W) { return W.Pid == Program.Pid() && (KillOnce(), false); }, TimeoutMs);
    });
    const auto Took = Clock::now() - Ended;
    for (const std::string& Part : C.Says) EXPECT_NE(Failure.find(Part), std::string::npos) << Part << " in:\n" << Failure;
    EXPECT_LT(Took, Soon) << "the wait ran on after the program had ended";
    EXPECT_EQ(C.KillWith != 0, Killed) << "the wait never saw the window";
  }

  // An end the test asked for and waited on leaves later waits to their own time.
  TDesktopProgram Done(Session, "sh", {"-c", "exit 0"});
  ASSERT_EQ(Done.Wait(20000), 0);
  EXPECT_EQ(FailureOf([&] { EXPECT_FALSE(D.WaitForWindow(TitleIs("no such window"), 300)); }), "");
}

// A program that does what the wait awaits and then ends by itself, between the wait's look and its check of
// the programs, passes the wait: the awaited state is looked at once more before the end fails it.
TEST(ProgramEndBetweenLooks, AProgramThatDidWhatTheWaitAwaitsAndEndedPassesIt) {
  TempDir Dir("kw-program-end-done");
  const std::string Done = (Dir.Path() / "done").string(), Log = (Dir.Path() / "log").string();
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    execl("/bin/sh", "sh", "-c", ("echo done > '" + Done + "'").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  TProgramsUnderTest::Watch(Pid, "sh", Log);
  int Looks = 0;
  bool Passed = false;
  const std::string Failure = FailureOf([&] {
    Passed = WaitOnPrograms(
        [&] {
          if (Looks++ > 0) return std::filesystem::exists(Done);
          // The first look comes just before the program writes and ends.
          siginfo_t Info{};
          while (waitid(P_PID, id_t(Pid), &Info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
          }
          return false;
        },
        10000);
  });
  TProgramsUnderTest::Forget(Pid);
  int Status = 0;
  EXPECT_EQ(waitpid(Pid, &Status, 0), Pid);
  EXPECT_EQ(Failure, "");
  EXPECT_TRUE(Passed);
  EXPECT_EQ(Looks, 2);
}

}  // namespace
}  // namespace kwtest
