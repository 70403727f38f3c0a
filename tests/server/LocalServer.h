// The local server for tests: in this process on a free port of 127.0.0.1 with a fresh folder and a known
// account (TLocalServer), or the real kwserver program started as the suite's start script starts it
// (TServerProgram). Both stop with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "server/KWServer.h"
#include "tests/common/Files.h"
#include "tests/common/TestDispatcher.h"

namespace kwtest {

// Whether Done() came true within TimeoutMs (looked at every 10 ms).
template <class F>
bool WaitFor(F Done, int TimeoutMs = 20000) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The lines a server logged, kept for a test to read while the server runs, each with when it came.
class TLogLines {
public:
  void Add(const std::string& Line) {
    const auto Now = std::chrono::steady_clock::now();
    std::lock_guard L(FLock);
    FLines.push_back(Line);
    FTimes.push_back(Now);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard L(FLock);
    return FLines;
  }
  // Each line after the milliseconds from the log's start to it ("+1502 ms signed in"), for a failure's report.
  std::vector<std::string> Timed() const {
    std::lock_guard L(FLock);
    std::vector<std::string> Out;
    for (size_t i = 0; i < FLines.size(); ++i) {
      const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(FTimes[i] - FStart).count();
      Out.push_back("+" + std::to_string(Ms) + " ms " + FLines[i]);
    }
    return Out;
  }
  // When the first line that holds Text came, if one did.
  std::optional<std::chrono::steady_clock::time_point> WhenFirst(const std::string& Text) const {
    std::lock_guard L(FLock);
    for (size_t i = 0; i < FLines.size(); ++i)
      if (FLines[i].find(Text) != std::string::npos) return FTimes[i];
    return std::nullopt;
  }
  // The lines that hold Text.
  std::vector<std::string> With(const std::string& Text) const {
    std::vector<std::string> Out;
    for (const std::string& L : Lines())
      if (L.find(Text) != std::string::npos) Out.push_back(L);
    return Out;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
  std::vector<std::chrono::steady_clock::time_point> FTimes;
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
};

class TLocalServer {
public:
  // Adjust may change the options before the start (limits for a test). What the server logs goes to
  // Log() unless Adjust sets a log of its own.
  explicit TLocalServer(const std::string& Name = "kw-server",
                        const std::function<void(kw::server::TServerOptions&)>& Adjust = {})
      : FDir(Name), FLog(std::make_shared<TLogLines>()) {
    FAccount = {"ann@localhost", "ann", kw::server::RandomPassword()};
    FOptions.Folder = FDir.Path() / "server";
    FOptions.Account = FAccount;
    FOptions.Log = [Log = FLog](const std::string& Line) { Log->Add(Line); };
    if (Adjust) Adjust(FOptions);
    FServer = kw::server::StartServer(FOptions);
  }
  int Port() const { return FServer->Port(); }
  const kw::server::TServerAccount& Account() const { return FAccount; }
  std::filesystem::path StorageFolder() const { return FServer->StorageFolder(); }
  std::filesystem::path Folder() const { return FServer->Folder(); }
  kw::server::TKWServer& Server() { return *FServer; }
  const TLogLines& Log() const { return *FLog; }
  // Stops the server and starts it again on the same folder, as after a restart of the program.
  void Restart() {
    FServer.reset();
    FServer = kw::server::StartServer(FOptions);
  }
  // The server's address and the account on a session client, without a proxy.
  void SetUp(kw::net::TKWCommonClientConnection& C) const {
    C.SetHost("127.0.0.1");
    C.SetPort(Port());
    C.SetAutoProxy(false);
    C.SetUseProxy(false);
    C.SetUserEmail(FAccount.Email);
    C.SetUserName(FAccount.UserName);
    C.SetUserPassword(FAccount.Password);
  }

private:
  TempDir FDir;
  kw::server::TServerAccount FAccount;
  std::shared_ptr<TLogLines> FLog;
  kw::server::TServerOptions FOptions;
  std::unique_ptr<kw::server::TKWServer> FServer;
};

// Signs in at Host and Port with the real session client, without a proxy: 0, or the error it reported. Log
// receives its connection log.
inline kw::TErrorCode SignInAt(const std::string& Host, int Port, const std::string& Email,
                               const std::string& Password, std::string* Log = nullptr) {
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection C(D);
  C.SetHost(Host);
  C.SetPort(Port);
  C.SetAutoProxy(false);
  C.SetUseProxy(false);
  C.SetUserEmail(Email);
  C.SetUserPassword(Password);
  C.SetTimeOut(20000);
  kw::TErrorCode Error = 0;
  C.OnError = [&](auto*, kw::TErrorCode Code) { Error = Code; };
  C.Open();
  D.RunUntil([&] { return C.GetAuthenticated() || Error != 0; }, 30000);
  const bool Authenticated = C.GetAuthenticated();
  C.Close();
  if (Log) *Log = C.GetConnectionLog();
  return Authenticated ? 0 : Error ? Error : kw::ERROR_AUTH_TIMEOUT;
}

// The kwserver program beside the test programs, with its folder under Folder and the shell's ini file
// ShellIni, as the start script runs it. Port() is 0 when it did not come up within 30 seconds.
class TServerProgram {
public:
  TServerProgram(const std::filesystem::path& Folder, const std::filesystem::path& ShellIni) : FShellIni(ShellIni) {
    FOut = Folder / "kwserver.out";
    std::filesystem::create_directories(Folder);
    std::filesystem::remove(FOut);  // a restart must not read the port of the run before
    FPid = fork();
    if (FPid == 0) {
      const int Log = open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (Log >= 0) dup2(Log, 1);
      const std::string Program = std::string(KW_BIN_DIR) + "/kwserver";
      const std::string Dir = (Folder / "server").string(), Ini = ShellIni.string();
      execl(Program.c_str(), Program.c_str(), "--folder", Dir.c_str(), "--shell-ini", Ini.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1500 && FPort == 0; ++i) {
      const std::string Out = ReadTextFile(FOut);
      if (Out.rfind("listening 127.0.0.1 ", 0) == 0) FPort = std::stoi(Out.substr(20));
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TServerProgram() { Stop(); }
  int Port() const { return FPort; }
  // Points C at the program, with no proxy, and the account the program put into the shell's settings.
  void SetUp(kw::net::TKWCommonClientConnection& C) const {
    const kw::TIniFile F(FShellIni.string());
    C.SetHost("127.0.0.1");
    C.SetPort(FPort);
    C.SetAutoProxy(false);
    C.SetUseProxy(false);
    C.SetUserEmail(kw::net::proDecodeString(F.ReadString("USER", "3")));
    C.SetUserPassword(kw::net::proDecodeString(F.ReadString("USER", "2")));
  }
  // SIGKILL: the server ends at once, whatever it was doing.
  void Kill() {
    if (FPid > 0) kill(FPid, SIGKILL);
  }
  // SIGTERM, as the start script stops it; the exit status.
  int Stop() {
    if (FPid <= 0) return FStatus;
    kill(FPid, SIGTERM);
    int St = 0;
    waitpid(FPid, &St, 0);
    FPid = -1;
    FStatus = WIFEXITED(St) ? WEXITSTATUS(St) : 128 + WTERMSIG(St);
    return FStatus;
  }

private:
  std::filesystem::path FShellIni;
  std::filesystem::path FOut;
  pid_t FPid = -1;
  int FPort = 0;
  int FStatus = -1;
};

}  // namespace kwtest
