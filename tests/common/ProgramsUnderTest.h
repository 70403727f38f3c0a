// The programs a test drives through their windows, and the one wait that every wait on what they show
// goes through. A program is watched from its start until the test waits for its end (or lets it go): a
// wait on its window, a page of it or a file it writes that finds it ended throws EProgramEnded at once,
// naming the program, how it ended and the end of its output, where the wait would otherwise run out its
// whole time on a window that is gone. The watch only peeks at the child (waitid with WNOWAIT): its owner
// still reaps it and reads its exit code.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kwtest {

// Ends a test whose program under test ended while the test waited on it.
class EProgramEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a child ended.
struct TProgramEnd {
  enum TKind { Exited, Signalled, Unknown } Kind = Unknown;
  int Number = 0;  // the exit code or the signal

  static TProgramEnd FromWaitStatus(int Status) {
    if (WIFEXITED(Status)) return {Exited, WEXITSTATUS(Status)};
    if (WIFSIGNALED(Status)) return {Signalled, WTERMSIG(Status)};
    return {};
  }
  // "died of signal 4 (Illegal instruction)", "exited with code 3".
  std::string Text() const {
    switch (Kind) {
      case Signalled:
        return "died of " + Signal(Number);
      case Exited:
        return "exited with code " + std::to_string(Number);
      case Unknown:
        break;
    }
    return "ended";
  }
  // What an exit code may stand for: a shell passes on the crash of the command it waited for as 128 and the
  // signal (as the start script does with the shell's).
  std::string Note() const {
    if (Kind == Exited && Number > 128 && Number - 128 < NSIG)
      return ", a shell's way of passing on " + Signal(Number - 128);
    return {};
  }
  static std::string Signal(int N) { return "signal " + std::to_string(N) + " (" + strsignal(N) + ")"; }
};

class TProgramsUnderTest {
 public:
  // Watches the child Pid, named Name, whose output goes to LogFile.
  static void Watch(pid_t Pid, const std::string& Name, const std::string& LogFile) {
    Forget(Pid);
    if (Pid > 0) Watched().push_back({Pid, Name, LogFile, std::nullopt});
  }
  // Its owner reaped it with WaitStatus: it stays watched, its end known.
  static void Reaped(pid_t Pid, int WaitStatus) {
    for (TProgram& P : Watched())
      if (P.Pid == Pid) P.End = TProgramEnd::FromWaitStatus(WaitStatus);
  }
  // The test expects the program's end now, or is done with it.
  static void Forget(pid_t Pid) {
    auto& L = Watched();
    for (auto It = L.begin(); It != L.end();) It = It->Pid == Pid ? L.erase(It) : std::next(It);
  }
  // Throws EProgramEnded when a watched program has ended.
  static void Check() {
    for (TProgram& P : Watched()) {
      if (!P.End) {
        siginfo_t Info{};
        if (waitid(P_PID, id_t(P.Pid), &Info, WEXITED | WNOHANG | WNOWAIT) == 0) {
          if (Info.si_pid != P.Pid) continue;  // still runs
          if (Info.si_code == CLD_EXITED)
            P.End = TProgramEnd{TProgramEnd::Exited, Info.si_status};
          else
            P.End = TProgramEnd{TProgramEnd::Signalled, Info.si_status};
        } else if (errno == ECHILD) {
          P.End = TProgramEnd{};  // reaped by someone who did not say how it ended
        } else {
          continue;
        }
      }
      throw EProgramEnded(P.Name + " " + P.End->Text() + " while the test waited on it" + P.End->Note() + "; " +
                          OutputTail(P.LogFile));
    }
  }

 private:
  struct TProgram {
    pid_t Pid;
    std::string Name, LogFile;
    std::optional<TProgramEnd> End;
  };
  static std::vector<TProgram>& Watched() {
    static std::vector<TProgram> List;
    return List;
  }
  static std::string OutputTail(const std::string& LogFile, size_t Lines = 30) {
    std::ifstream In(LogFile);
    std::deque<std::string> Last;
    for (std::string L; std::getline(In, L);) {
      Last.push_back(L);
      if (Last.size() > Lines) Last.pop_front();
    }
    if (Last.empty()) return "it wrote nothing";
    std::string T = "the end of its output:";
    for (const std::string& L : Last) T += "\n  " + L;
    return T;
  }
};

// Asks Ready every PollMs until it holds (true) or TimeoutMs have passed (false). A round that finds Ready
// false checks the programs under test, unless the wait is for something that a program's end brings about
// too (a window gone): a program that ended throws EProgramEnded, unless Ready holds once it is seen ended
// (it did what the wait awaits, then ended by itself).
enum class TOnProgramEnd { Fail, Ignore };
template <class F>
[[nodiscard]] bool WaitOnPrograms(F&& Ready, int TimeoutMs, int PollMs = 100,
                                  TOnProgramEnd OnEnd = TOnProgramEnd::Fail) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    if (Ready()) return true;
    if (OnEnd == TOnProgramEnd::Fail) {
      try {
        TProgramsUnderTest::Check();
      } catch (const EProgramEnded&) {
        if (Ready()) return true;
        throw;
      }
    }
    if (std::chrono::steady_clock::now() >= End) return false;
    usleep(useconds_t(PollMs) * 1000);
  }
}

}  // namespace kwtest
