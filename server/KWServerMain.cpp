// kwserver: the local server a recovery on one machine saves through. It listens on 127.0.0.1 and serves
// its own user's connections only, keeps its account, storage and savings in a private folder of the user's
// data directory, and points the shell's settings at itself (the address stays there after a stop: the
// shell signs in to a server on this machine only when it runs as the same user). A second start finds the
// first one running and only points the shell at it.
//
//   kwserver [--folder DIR] [--port N] [--shell-ini FILE] [--stop-with-parent]
//   kwserver --point-shell FILE HOST PORT     (another server: only the address goes into the shell's ini)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "server/KWServer.h"
#include "server/KWStoreFile.h"

namespace fs = std::filesystem;
using namespace kw::server;

namespace {

std::mutex LogLock;

void Say(const std::string& Line) {
  std::lock_guard L(LogLock);
  std::cerr << "kwserver: " << Line << std::endl;
}

fs::path DefaultFolder() {
  const char* Xdg = std::getenv("XDG_DATA_HOME");
  if (Xdg && *Xdg == '/') return fs::path(Xdg) / "kestrelwyn" / "server";
  const char* Home = std::getenv("HOME");
  if (!Home || *Home != '/') {
    const passwd* Pw = getpwuid(geteuid());
    Home = Pw ? Pw->pw_dir : nullptr;
  }
  if (!Home || *Home != '/') throw kw::Exception("No home folder for the server's data");
  return fs::path(Home) / ".local" / "share" / "kestrelwyn" / "server";
}

TServerAccount NewAccount() {
  const passwd* Pw = getpwuid(geteuid());
  std::string Login = Pw && Pw->pw_name ? Pw->pw_name : "user";
  Login = Login.substr(0, 19);
  return TServerAccount{Login + "@localhost", Login, RandomPassword()};
}

int ReadPort(const fs::path& File) {
  std::ifstream In(File);
  int Port = 0;
  In >> Port;
  return Port > 0 && Port < 65536 ? Port : 0;
}

// Through a new file of the server's: whatever lies at its temporary name neither holds up the start (a FIFO)
// nor takes the port (a file linked there).
void WritePort(const fs::path& File, int Port) {
  const std::string Text = std::to_string(Port) + "\n";
  std::string Why;
  if (!WriteWholeFile(File, std::vector<kw::Byte>(Text.begin(), Text.end()), Why))
    throw kw::Exception("Unable to write " + File.string() + ": " + Why);
}

int Usage() {
  std::cerr << "usage: kwserver [--folder DIR] [--port N] [--shell-ini FILE] [--stop-with-parent]\n"
               "       kwserver --point-shell FILE HOST PORT\n";
  return 2;
}

int PortArgument(const std::string& Text) {
  char* End = nullptr;
  const long V = std::strtol(Text.c_str(), &End, 10);
  if (Text.empty() || *End || V < 0 || V > 65535) throw kw::Exception("Not a port: " + Text);
  return int(V);
}

int Serve(const fs::path& Folder, int Port, const std::string& ShellIni) {
  MakePrivateFolder(Folder);
  const int Lock = open((Folder / "kwserver.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Lock < 0) throw kw::Exception("Unable to open the server's lock file");
  TAccountStore Store(Folder / "account");
  // The shell's settings must hold the account; where they do not, the account gets a new password.
  auto AccountFor = [&]() -> std::optional<TServerAccount> {
    if (Store.Exists() && (ShellIni.empty() || ShellHoldsAccount(ShellIni, Store))) return std::nullopt;
    return NewAccount();
  };
  if (flock(Lock, LOCK_EX | LOCK_NB) != 0) {
    // The other one may still be starting: it names its port once it listens.
    int Running = 0;
    for (int i = 0; i < 100 && (Running = ReadPort(Folder / "kwserver.port")) == 0; ++i) usleep(50000);
    if (Running == 0) throw kw::Exception("Another server holds " + Folder.string() + " but names no port");
    if (!ShellIni.empty()) {
      std::optional<TServerAccount> A = AccountFor();
      if (A) Store.Write(*A);  // the running server reads the account at every sign-in
      PointShellAt(ShellIni, "127.0.0.1", Running, A ? &*A : nullptr);
    }
    std::cout << "running 127.0.0.1 " << Running << std::endl;
    return 0;
  }
  sigset_t Signals;
  sigemptyset(&Signals);
  for (int S : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Signals, S);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);  // before any thread: only sigwait below takes them

  TServerOptions O;
  O.Folder = Folder;
  O.Port = Port;
  O.Account = AccountFor();
  O.Log = Say;
  TKWServer Server(O);
  Server.Start();
  if (!ShellIni.empty()) PointShellAt(ShellIni, "127.0.0.1", Server.Port(), O.Account ? &*O.Account : nullptr);
  if (O.Account) std::fill(O.Account->Password.begin(), O.Account->Password.end(), '\0');
  WritePort(Folder / "kwserver.port", Server.Port());
  std::cout << "listening 127.0.0.1 " << Server.Port() << std::endl;
  Say("storage " + Server.StorageFolder().string());
  int Got = 0;
  sigwait(&Signals, &Got);
  Say("stopping");
  std::error_code ec;
  fs::remove(Folder / "kwserver.port", ec);
  Server.Stop();
  close(Lock);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> A(argv + 1, argv + argc);
    if (!A.empty() && A[0] == "--point-shell") {
      if (A.size() != 4 || A[2].empty() || A[2].find_first_of("\r\n") != std::string::npos) return Usage();
      PointShellAt(A[1], A[2], PortArgument(A[3]), nullptr);
      return 0;
    }
    fs::path Folder;
    std::string ShellIni;
    int Port = 0;
    for (size_t i = 0; i < A.size(); ++i) {
      const bool HasValue = i + 1 < A.size();
      if (A[i] == "--folder" && HasValue) Folder = A[++i];
      else if (A[i] == "--port" && HasValue) Port = PortArgument(A[++i]);
      else if (A[i] == "--shell-ini" && HasValue) ShellIni = A[++i];
      else if (A[i] == "--stop-with-parent") {
        const pid_t Parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != Parent) return 0;  // the parent has already gone
      } else return Usage();
    }
    return Serve(Folder.empty() ? DefaultFolder() : Folder, Port, ShellIni);
  } catch (const std::exception& E) {
    Say(E.what());
    return 1;
  }
}
