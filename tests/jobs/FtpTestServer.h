// A pyftpdlib server for the tests: Debian's python3 on 127.0.0.1, a free port, a temporary root, one user
// with write rights. It starts with the object and is killed (by its own process id) when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/jobs/WinFTP.h"
#include "tests/common/Files.h"
#include "tests/common/Shell.h"

namespace kwtest {

// Why the FTP server cannot run here, or empty.
inline std::string MissingFtpServer() {
  return Shell("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0
             ? std::string()
             : std::string("python3-pyftpdlib is not installed (/usr/bin/python3 cannot import pyftpdlib)");
}

inline int FreeLocalPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class TFtpTestServer {
public:
  TFtpTestServer(std::string User, std::string Password) : FUser(std::move(User)), FPassword(std::move(Password)) {
    std::filesystem::create_directories(Root());
  }
  ~TFtpTestServer() { Stop(); }

  // Starts the server and waits for its greeting; false with the server's output in Error.
  bool Start(std::string& Error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      FPort = FreeLocalPort();
      const std::string port = std::to_string(FPort), root = Root().string(), log = (FDir.Path() / "log.txt").string();
      FPid = ::fork();
      if (FPid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", port.c_str(), "-w", "-u",
                FUser.c_str(), "-P", FPassword.c_str(), "-d", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 200; ++i) {
        if (Greets()) return true;
        int st = 0;
        if (::waitpid(FPid, &st, WNOHANG) == FPid) {
          FPid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      Stop();
    }
    Error = "pyftpdlib did not start: " + ReadTextFile(FDir.Path() / "log.txt");
    return false;
  }

  // Kills the server at once, as a crash or a pulled cable would end it.
  void Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int st = 0;
    ::waitpid(FPid, &st, 0);
    FPid = -1;
  }

  // Stops or resumes the server's process: a server that takes connections but does not answer meanwhile.
  void Pause(bool Paused) {
    if (FPid > 0) ::kill(FPid, Paused ? SIGSTOP : SIGCONT);
  }

  std::filesystem::path Root() const { return FDir.Path() / "root"; }
  int Port() const { return FPort; }
  // An ftp:// address with the user and password encoded as the save-target page encodes them.
  std::string Address(const std::string& Path = "") const {
    return "ftp://" + kw::URLEncode(FUser) + ":" + kw::URLEncode(FPassword) + "@127.0.0.1:" + std::to_string(FPort) +
           Path;
  }

private:
  bool Greets() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(FPort));
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[4] = {};
      ok = ::recv(s, buf, 3, MSG_WAITALL) == 3 && std::string(buf) == "220";
    }
    ::close(s);
    return ok;
  }

  TempDir FDir{"kw-ftp"};
  std::string FUser, FPassword;
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace kwtest
