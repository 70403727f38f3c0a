// A second local user for the tests of what another user of the machine may do: made with useradd under a
// name of its own for each run and removed with userdel at the end. Needs root. Work is done as that user
// in a child process: sockets it makes come back to the test (their owner stays the other user), and a
// stand-in server runs there on its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace kwtest {

class TOtherUser {
public:
  TOtherUser() {
    if (geteuid() != 0) {
      FWhy = MissingRoot();
      return;
    }
    static std::atomic<int> Count{0};
    FName = "kwt" + std::to_string(getpid()) + "x" + std::to_string(Count++);
    // Tests of other programs may edit the user database at the same moment: useradd then waits its turn.
    TShellResult R;
    for (int i = 0; i < 50; ++i) {
      R = ShellRun("useradd --system --no-create-home --shell /usr/sbin/nologin " + Quote(FName));
      if (R.Status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const passwd* Pw = R.Status == 0 ? getpwnam(FName.c_str()) : nullptr;
    if (!Pw) {
      FWhy = "useradd failed: " + R.Output;
      FName.clear();
      return;
    }
    FUid = Pw->pw_uid;
    FGid = Pw->pw_gid;
  }
  ~TOtherUser() {
    for (pid_t P : FChildren) {
      kill(P, SIGKILL);
      waitpid(P, nullptr, 0);
    }
    if (FName.empty()) return;
    for (int i = 0; i < 50 && Shell("userdel " + Quote(FName) + " >/dev/null 2>&1") != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  TOtherUser(const TOtherUser&) = delete;
  TOtherUser& operator=(const TOtherUser&) = delete;

  // Why the user could not be made (a case for KW_REQUIRE), or empty.
  const std::string& Why() const { return FWhy; }
  const std::string& Name() const { return FName; }
  uid_t Uid() const { return FUid; }

  // Runs Body as this user in a child process and hands back the descriptors it made (at most 64). Body
  // runs after a fork of a process with threads: system calls only, nothing allocated.
  std::vector<int> Make(int (*Body)(int* Fds, int Max, int Arg), int Arg) {
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return {};
    const pid_t P = fork();
    if (P == 0) {
      close(Pair[0]);
      int Fds[64];
      const int N = BecomeUser() ? Body(Fds, 64, Arg) : 0;
      for (int i = 0; i < N; ++i) SendFd(Pair[1], Fds[i]);
      _exit(0);
    }
    close(Pair[1]);
    std::vector<int> Got;
    for (int Fd; (Fd = ReceiveFd(Pair[0])) >= 0;) Got.push_back(Fd);
    close(Pair[0]);
    waitpid(P, nullptr, 0);
    return Got;
  }

  // Starts Body as this user in a child process that lives until the test ends (or Body returns). Body gets
  // Arg and one end of a local stream socket (for bytes, or descriptors with SendFd) whose other end is
  // returned.
  int Start(void (*Body)(int Arg, int Out), int Arg) {
    int Pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pipe) != 0) return -1;
    const pid_t P = fork();
    if (P == 0) {
      close(Pipe[0]);
      if (BecomeUser()) Body(Arg, Pipe[1]);
      _exit(0);
    }
    close(Pipe[1]);
    FChildren.push_back(P);
    return Pipe[0];
  }

  // Reads what Start's body wrote within TimeoutMs, up to its end or Size bytes.
  static std::string ReadFrom(int Fd, size_t Size, int TimeoutMs) {
    std::string Out;
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Out.size() < Size) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
      pollfd P{Fd, POLLIN, 0};
      if (Left.count() <= 0 || poll(&P, 1, int(Left.count())) <= 0) break;
      char B[256];
      const ssize_t n = read(Fd, B, std::min(sizeof B, Size - Out.size()));
      if (n <= 0) break;
      Out.append(B, size_t(n));
    }
    return Out;
  }

  // One descriptor over a local socket; ReceiveFd gives -1 once the sender has closed its end.
  static void SendFd(int Via, int Fd) {
    TFdMessage M;
    cmsghdr* C = CMSG_FIRSTHDR(&M.Header);
    C->cmsg_level = SOL_SOCKET;
    C->cmsg_type = SCM_RIGHTS;
    C->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(C), &Fd, sizeof Fd);
    sendmsg(Via, &M.Header, MSG_NOSIGNAL);
  }
  static int ReceiveFd(int Via) {
    TFdMessage M;
    if (recvmsg(Via, &M.Header, MSG_CMSG_CLOEXEC) <= 0) return -1;
    const cmsghdr* C = CMSG_FIRSTHDR(&M.Header);
    if (!C || C->cmsg_type != SCM_RIGHTS) return -1;
    int Fd;
    std::memcpy(&Fd, CMSG_DATA(C), sizeof Fd);
    return Fd;
  }

private:
  // A one-byte message with room for one descriptor.
  struct TFdMessage {
    char One = 0;
    iovec Data{&One, 1};
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
    msghdr Header{};
    TFdMessage() {
      Header.msg_iov = &Data;
      Header.msg_iovlen = 1;
      Header.msg_control = Control;
      Header.msg_controllen = sizeof Control;
    }
    TFdMessage(const TFdMessage&) = delete;
  };
  bool BecomeUser() const {
    return setgroups(0, nullptr) == 0 && setresgid(FGid, FGid, FGid) == 0 && setresuid(FUid, FUid, FUid) == 0;
  }

  std::string FWhy, FName;
  uid_t FUid = 0;
  gid_t FGid = 0;
  std::vector<pid_t> FChildren;
};

}  // namespace kwtest
