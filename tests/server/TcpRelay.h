// A TCP forwarder on a free port of 127.0.0.1, as a CONNECT proxy is once its tunnel stands: each connection
// it accepts gets one of its own to the target port, and the bytes go both ways until either side ends, which
// ends the other. Every connection the target sees is the relay's, whoever connected to the relay.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kwtest {

class TTcpRelay {
public:
  explicit TTcpRelay(int TargetPort) : FTarget(TargetPort) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in A = Loopback(0);
    socklen_t Len = sizeof A;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListen, 256) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0 || pipe2(FWake, O_CLOEXEC) != 0)
      return;
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Loop(); });
  }
  ~TTcpRelay() {
    if (FThread.joinable()) {
      (void)!write(FWake[1], "x", 1);
      FThread.join();
    }
    for (int Fd : {FListen, FWake[0], FWake[1]})
      if (Fd >= 0) close(Fd);
  }
  TTcpRelay(const TTcpRelay&) = delete;
  TTcpRelay& operator=(const TTcpRelay&) = delete;

  // 0 when the relay could not listen.
  int Port() const { return FPort; }

private:
  struct TPair {
    int Client, Target;
  };

  static sockaddr_in Loopback(int Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(uint16_t(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
  }

  static bool SendAll(int Fd, const char* P, size_t N) {
    while (N > 0) {
      const ssize_t n = send(Fd, P, N, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      P += n;
      N -= size_t(n);
    }
    return true;
  }

  void Loop() {
    std::vector<TPair> Pairs;
    for (;;) {
      std::vector<pollfd> P = {{FWake[0], POLLIN, 0}, {FListen, POLLIN, 0}};
      for (const TPair& X : Pairs) {
        P.push_back({X.Client, POLLIN, 0});
        P.push_back({X.Target, POLLIN, 0});
      }
      if (poll(P.data(), P.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (P[0].revents) break;
      // The bytes of the pairs first, then one new connection: what a connection sent goes on before more
      // connections arrive.
      std::vector<TPair> Kept;
      for (size_t i = 0; i < Pairs.size(); ++i) {
        bool Ended = false;
        for (int Side = 0; Side < 2 && !Ended; ++Side) {
          if (!P[2 + 2 * i + size_t(Side)].revents) continue;
          const int From = Side ? Pairs[i].Target : Pairs[i].Client, To = Side ? Pairs[i].Client : Pairs[i].Target;
          char Buf[65536];
          const ssize_t n = recv(From, Buf, sizeof Buf, 0);
          Ended = n <= 0 || !SendAll(To, Buf, size_t(n));
        }
        if (Ended) {
          close(Pairs[i].Client);
          close(Pairs[i].Target);
        } else {
          Kept.push_back(Pairs[i]);
        }
      }
      Pairs = std::move(Kept);
      if (P[1].revents & POLLIN) {
        const int Client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Client >= 0) {
          const int Target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_in To = Loopback(FTarget);
          if (Target >= 0 && connect(Target, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0) {
            Pairs.push_back({Client, Target});
          } else {
            close(Client);
            if (Target >= 0) close(Target);
          }
        }
      }
    }
    for (const TPair& X : Pairs) {
      close(X.Client);
      close(X.Target);
    }
  }

  int FTarget;
  int FListen = -1, FPort = 0;
  int FWake[2] = {-1, -1};
  std::thread FThread;
};

// How a relay program runs the connections it forwards.
enum class TRelayShape {
  OneProcess,            // one process forwards them all
  ProcessPerConnection,  // a process forked for each, in the relay's process group
  SessionPerConnection,  // a process forked for each, in a session (and process group) of its own
};

// The same forwarding in a process of its own (the test's user) and a session of its own, as a relay program
// runs: the server sees that process (or the one it forked for the connection) at the other end of every
// connection it forwards, not the test's. Its processes make system calls only (they are forked from a process
// with threads) and end with the test. Given Pid, the relay gets that process id (root only; Port() is 0 when
// the id is in use).
class TTcpRelayProcess {
public:
  explicit TTcpRelayProcess(int TargetPort, TRelayShape Shape = TRelayShape::OneProcess, pid_t Pid = 0) {
    const int Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    int Report[2] = {-1, -1};
    if (Listen < 0 || bind(Listen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(Listen, 256) != 0 ||
        getsockname(Listen, reinterpret_cast<sockaddr*>(&A), &Len) != 0 || pipe2(Report, O_CLOEXEC) != 0) {
      for (int Fd : {Listen, Report[0], Report[1]})
        if (Fd >= 0) close(Fd);
      return;
    }
    const pid_t Parent = getpid();
    FPid = Pid ? ForkAs(Pid) : fork();
    if (FPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != Parent) _exit(0);
      setsid();
      // Only its own sockets: no descriptor of the test stays open in it. Closed by the system call itself: the
      // thread sanitizer would take these closes for races with the threads of the test, which this process
      // does not have.
      for (int Fd = 3; Fd < 1024; ++Fd)
        if (Fd != Listen && Fd != Report[1]) syscall(SYS_close, Fd);
      if (Shape == TRelayShape::OneProcess) Forward(Listen, TargetPort);
      else ForkEach(Listen, TargetPort, Shape == TRelayShape::SessionPerConnection, Report[1]);
      _exit(0);
    }
    close(Listen);
    close(Report[1]);
    FReport = Report[0];
    if (FPid > 0) FPort = ntohs(A.sin_port);
  }
  ~TTcpRelayProcess() {
    if (FReport >= 0) close(FReport);
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TTcpRelayProcess(const TTcpRelayProcess&) = delete;
  TTcpRelayProcess& operator=(const TTcpRelayProcess&) = delete;

  // 0 when the relay could not start.
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // The processes it forked for connections, in order, as far as they have said so within TimeoutMs (until
  // there are at least Least of them).
  const std::vector<pid_t>& Children(size_t Least = 0, int TimeoutMs = 0) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      pid_t P[64];
      pollfd W{FReport, POLLIN, 0};
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
      const bool More = FChildren.size() < Least && Left.count() > 0;
      if (FReport < 0 || poll(&W, 1, More ? int(Left.count()) : 0) <= 0) break;
      const ssize_t n = read(FReport, P, sizeof P);
      if (n <= 0) break;
      FChildren.insert(FChildren.end(), P, P + size_t(n) / sizeof(pid_t));
    }
    return FChildren;
  }

private:
  // A fork whose child gets the id Pid.
  static pid_t ForkAs(pid_t Pid) {
    clone_args A{};
    A.exit_signal = SIGCHLD;
    pid_t Ids[1] = {Pid};
    A.set_tid = reinterpret_cast<uintptr_t>(Ids);
    A.set_tid_size = 1;
    return pid_t(syscall(SYS_clone3, &A, sizeof A));
  }

  // Bytes both ways between A and B until either side ends.
  static void Pipe(int A, int B) {
    static char Buf[65536];
    for (;;) {
      pollfd P[2] = {{A, POLLIN, 0}, {B, POLLIN, 0}};
      if (poll(P, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int Side = 0; Side < 2; ++Side) {
        if (!P[Side].revents) continue;
        const int From = Side ? B : A, To = Side ? A : B;
        const ssize_t n = recv(From, Buf, sizeof Buf, 0);
        if (n <= 0 || send(To, Buf, size_t(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  static int ConnectTo(int TargetPort) {
    const int T = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(uint16_t(TargetPort));
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (T >= 0 && connect(T, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0) return T;
    if (T >= 0) close(T);
    return -1;
  }

  // A process for each connection, which connects to the target itself and forwards that one connection.
  static void ForkEach(int Listen, int TargetPort, bool OwnSession, int Report) {
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &Ignore, nullptr);  // they are reaped as they end
    fcntl(Report, F_SETFL, O_NONBLOCK);    // a test that does not read their ids never holds them up
    const pid_t Relay = getpid();
    for (;;) {
      const int C = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (C < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const pid_t P = fork();
      if (P == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != Relay) _exit(0);
        close(Listen);
        if (OwnSession) setsid();
        const pid_t Self = getpid();
        (void)!write(Report, &Self, sizeof Self);
        const int T = ConnectTo(TargetPort);
        if (T >= 0) Pipe(C, T);
        _exit(0);
      }
      close(C);
    }
  }

  static void Forward(int Listen, int TargetPort) {
    constexpr int MAX_PAIRS = 400;
    int Client[MAX_PAIRS], Target[MAX_PAIRS];
    int N = 0;
    static pollfd P[2 * MAX_PAIRS + 1];
    static char Buf[65536];
    for (;;) {
      P[0] = {Listen, short(N < MAX_PAIRS ? POLLIN : 0), 0};
      for (int i = 0; i < N; ++i) {
        P[1 + 2 * i] = {Client[i], POLLIN, 0};
        P[2 + 2 * i] = {Target[i], POLLIN, 0};
      }
      if (poll(P, nfds_t(1 + 2 * N), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int Kept = 0;
      for (int i = 0; i < N; ++i) {
        bool Ended = false;
        for (int Side = 0; Side < 2 && !Ended; ++Side) {
          if (!P[1 + 2 * i + Side].revents) continue;
          const int From = Side ? Target[i] : Client[i], To = Side ? Client[i] : Target[i];
          const ssize_t n = recv(From, Buf, sizeof Buf, 0);
          Ended = n <= 0 || send(To, Buf, size_t(n), MSG_NOSIGNAL) != n;
        }
        if (Ended) {
          close(Client[i]);
          close(Target[i]);
        } else {
          Client[Kept] = Client[i];
          Target[Kept++] = Target[i];
        }
      }
      N = Kept;
      if (P[0].revents & POLLIN) {
        const int C = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (C < 0) continue;
        const int T = ConnectTo(TargetPort);
        if (T >= 0) {
          Client[N] = C;
          Target[N++] = T;
        } else {
          close(C);
        }
      }
    }
  }

  pid_t FPid = -1;
  int FPort = 0;
  int FReport = -1;
  std::vector<pid_t> FChildren;
};

}  // namespace kwtest
