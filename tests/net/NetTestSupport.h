// Servers of the server-link tests, all on 127.0.0.1 at free ports: an echo server, a scripted proxy that
// answers as a test says, real proxies (dante, microsocks, tinyproxy) run from temporary configs, and a
// guard that sets proxy variables of the environment for one test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Files.h"

namespace kwtest {

inline sockaddr_in LoopbackAt(int Port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(Port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A port no one listens on, below the kernel's range for the local ports of outgoing connections and of bind(0):
// a port from that range could go to a client of another test before the server bound it, and a connect to it
// while nothing listens yet could come back connected to itself. Ports are drawn at random, so that tests running
// at once rarely draw the same one, and each is bound once to see that it is free.
inline int FreePort() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(std::max(1024, low - 20000), std::max(1024, low - 1));
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = draw(generator);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = LoopbackAt(port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

inline bool WriteAll(int Fd, const void* Data, size_t Size) {
  const char* p = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t n = send(Fd, p, Size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    Size -= size_t(n);
  }
  return true;
}
inline bool WriteAll(int Fd, const std::string& S) { return WriteAll(Fd, S.data(), S.size()); }

// Exactly N bytes, or fewer when the peer closes or 10 seconds pass.
inline std::string ReadExactly(int Fd, size_t N) {
  std::string r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.size() < N && std::chrono::steady_clock::now() < end) {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(Fd, buf, std::min(sizeof buf, N - r.size()), 0);
    if (n <= 0) break;
    r.append(buf, size_t(n));
  }
  return r;
}

// Up to and including Terminator (an HTTP request's empty line), or what came before the peer closed.
inline std::string ReadUntil(int Fd, const std::string& Terminator) {
  std::string r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.find(Terminator) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (recv(Fd, &c, 1, 0) <= 0) break;
    r += c;
  }
  return r;
}

inline int ListenLoopback(int& Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 128);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Port = ntohs(sa.sin_port);
  return fd;
}

// Accepts connections until destroyed and runs Handler on each in its own thread.
class TLoopbackServer {
public:
  using THandler = std::function<void(int Fd)>;
  explicit TLoopbackServer(THandler Handler) : FHandler(std::move(Handler)) {
    FListen = ListenLoopback(FPort);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TLoopbackServer() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    FAcceptor.join();
    close(FListen);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (int fd : FOpen) shutdown(fd, SHUT_RDWR);
      threads.swap(FThreads);
    }
    for (auto& t : threads) t.join();
  }
  int Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }

private:
  void AcceptLoop() {
    while (!FStop) {
      const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (FStop) return;
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++FAccepted;
      std::lock_guard<std::mutex> lock(FLock);
      FOpen.push_back(fd);
      FThreads.emplace_back([this, fd] {
        FHandler(fd);
        std::lock_guard<std::mutex> l(FLock);
        std::erase(FOpen, fd);
        close(fd);
      });
    }
  }
  THandler FHandler;
  int FListen = -1, FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<int> FOpen;
  std::vector<std::thread> FThreads;
};

// Sends back every byte it receives.
class TEchoServer : public TLoopbackServer {
public:
  TEchoServer()
      : TLoopbackServer([](int Fd) {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            const ssize_t n = recv(Fd, buf.data(), buf.size(), 0);
            if (n <= 0 || !WriteAll(Fd, buf.data(), size_t(n))) return;
          }
        }) {}
};

// A program of the test (a proxy) run from its own folder; stopped by its process id.
class TChildProcess {
public:
  TChildProcess(const std::vector<std::string>& Args, const std::filesystem::path& LogFile) {
    FPid = fork();
    if (FPid == 0) {
      setpgid(0, 0);
      const int log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      std::vector<char*> argv;
      for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin";
      putenv(const_cast<char*>(path.c_str()));
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TChildProcess() { Stop(); }
  // Dante forks helpers into the process group it leads; they go with it.
  void Stop() {
    if (FPid <= 0) return;
    kill(-FPid, SIGTERM);
    kill(FPid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(FPid, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(FPid, &status, WNOHANG) == 0) {
      kill(-FPid, SIGKILL);
      waitpid(FPid, &status, 0);
    }
    FPid = -1;
  }
  bool Running() {
    int status = 0;
    return FPid > 0 && waitpid(FPid, &status, WNOHANG) == 0;
  }

private:
  pid_t FPid = -1;
};

// Whether something listens on Port of 127.0.0.1 now. A connect to a port nothing listens on can come back
// connected to itself, when the kernel gave the socket that same port as its own: that is no listener.
inline bool Listening(int Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = LoopbackAt(Port);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_port == sa.sin_port) ok = false;
  close(fd);
  return ok;
}

// True once something listens on Port (30 seconds at most).
// Generous: on a loaded two-core machine a Python server can take seconds to start listening.
inline bool WaitForListener(int Port) {
  for (int i = 0; i < 1500; ++i) {
    if (Listening(Port)) return true;
    usleep(20000);
  }
  return false;
}

// A real proxy on a free port, from a config written into its own temporary folder.
class TRealProxy {
public:
  enum TKind { Dante, MicroSocks, TinyProxy };
  // TinyProxy: User and Password turn BasicAuth on; AllowedPort is the one CONNECT target port.
  TRealProxy(TKind Kind, int AllowedPort, const std::string& User = {}, const std::string& Password = {})
      : FDir("kw-proxy") {
    FPort = FreePort();
    const std::filesystem::path dir = FDir.Path();
    std::vector<std::string> args;
    switch (Kind) {
      case Dante:
        WriteFile(dir / "danted.conf",
                  "logoutput: stderr\n"
                  "internal: 127.0.0.1 port = " + std::to_string(FPort) + "\n"
                  "external: 127.0.0.1\n"
                  "clientmethod: none\n"
                  "socksmethod: none\n"
                  "user.privileged: root\n"
                  "user.unprivileged: nobody\n"
                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8 port = " + std::to_string(AllowedPort) + "\n  command: connect\n  log: error\n}\n"
                  "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n");
        args = {"danted", "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string()};
        break;
      case MicroSocks:
        args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(FPort)};
        if (!User.empty()) args.insert(args.end(), {"-u", User, "-P", Password});
        break;
      case TinyProxy:
        WriteFile(dir / "tinyproxy.conf",
                  "User nobody\nGroup nogroup\nPort " + std::to_string(FPort) +
                      "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nLogLevel Info\n"
                      "PidFile \"" + (dir / "tinyproxy.pid").string() + "\"\n"
                      "Allow 127.0.0.1\nConnectPort " + std::to_string(AllowedPort) + "\nDisableViaHeader Yes\n" +
                      (User.empty() ? std::string() : "BasicAuth " + User + " " + Password + "\n"));
        args = {"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()};
        break;
    }
    chmod(dir.c_str(), 0755);
    FProcess = std::make_unique<TChildProcess>(args, dir / "proxy.log");
    FReady = WaitForListener(FPort);
  }
  int Port() const { return FPort; }
  bool Ready() const { return FReady; }
  std::string Log() const { return ReadTextFile(FDir.Path() / "proxy.log"); }

private:
  TempDir FDir;
  int FPort = 0;
  bool FReady = false;
  std::unique_ptr<TChildProcess> FProcess;
};

// Sets or clears variables of the environment for one test and puts the old values back.
class TEnvGuard {
public:
  TEnvGuard() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND", "XDG_CONFIG_HOME",
                          "USERDOMAIN", "KW_TEST_PROXY"}) {
      Save(n);
      unsetenv(n);
    }
  }
  ~TEnvGuard() {
    for (const auto& [name, value] : FSaved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& Name, const std::string& Value) {
    Save(Name);
    setenv(Name.c_str(), Value.c_str(), 1);
  }

private:
  void Save(const std::string& Name) {
    if (FSaved.count(Name)) return;
    const char* v = std::getenv(Name.c_str());
    FSaved[Name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> FSaved;
};

}  // namespace kwtest
