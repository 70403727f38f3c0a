#include "server/KWServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/KWPeerOwner.h"
#include "server/KWRemoteStorage.h"

namespace kw::server {

namespace fs = std::filesystem;

namespace {

// After a refusal the client may still be sending: what it sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the link before the client has read why.
void Linger(int Fd) {
  shutdown(Fd, SHUT_WR);
  char Buf[65536];
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < End) {
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, 50) < 0) return;
    if (P.revents == 0) continue;
    if (recv(Fd, Buf, sizeof Buf, 0) <= 0) return;
  }
}

}  // namespace

void MakePrivateFolder(const fs::path& Folder) {
  std::error_code ec;
  fs::create_directories(Folder.parent_path(), ec);
  if (mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw kw::Exception("Unable to create " + Folder.string() + ": " + std::strerror(errno));
  struct stat St {};
  if (lstat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != geteuid())
    throw kw::Exception(Folder.string() + " is not a folder of this user");
  if ((St.st_mode & 077) != 0 && chmod(Folder.c_str(), 0700) != 0)
    throw kw::Exception("Unable to make " + Folder.string() + " private");
}

TKWServer::TKWServer(TServerOptions Options) : FOptions(std::move(Options)) {}

TKWServer::~TKWServer() { Stop(); }

void TKWServer::Start() {
  MakePrivateFolder(FOptions.Folder);
  MakePrivateFolder(StorageFolder());
  // A server killed mid-file left its hidden part there; no session writes yet.
  if (const size_t N = TRemoteStorage::RemovePartials(StorageFolder()); N && FOptions.Log)
    FOptions.Log("removed " + std::to_string(N) + " partial file(s) of an earlier run");
  MakePrivateFolder(FOptions.Folder / "saved");
  FAccounts = std::make_unique<TAccountStore>(AccountFile());
  if (FOptions.Account) FAccounts->Write(*FOptions.Account);
  FSaving = std::make_unique<TSavingState>(FOptions.Folder / "saved");
  FContext.Accounts = FAccounts.get();
  FContext.Storage = StorageFolder();
  FContext.Saving = FSaving.get();
  FContext.Log = FOptions.Log;
  FContext.MaxListBytes = FOptions.MaxListBytes;
  FContext.IdleMs = FOptions.IdleMs;

  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int One = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(FOptions.Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only: no option makes it listen elsewhere
  if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListen, 64) != 0) {
    const std::string Why = std::strerror(errno);
    if (FListen >= 0) close(FListen);
    FListen = -1;
    throw kw::Exception("Unable to listen on 127.0.0.1:" + std::to_string(FOptions.Port) + ": " + Why);
  }
  socklen_t Len = sizeof A;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len);
  FPort = ntohs(A.sin_port);
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

void TKWServer::Stop() {
  if (FListen < 0) return;
  FStop = true;
  shutdown(FListen, SHUT_RDWR);
  if (FAcceptor.joinable()) FAcceptor.join();
  close(FListen);
  FListen = -1;
  {
    std::lock_guard L(FLock);
    for (TClient& C : FClients) shutdown(C.Fd, SHUT_RDWR);
  }
  Reap(true);
}

int TKWServer::Running() {
  Reap(false);
  std::lock_guard L(FLock);
  return int(FClients.size());
}

void TKWServer::Reap(bool All) {
  std::list<TClient> Ended;
  {
    std::lock_guard L(FLock);
    for (auto It = FClients.begin(); It != FClients.end();) {
      auto Next = std::next(It);
      if (All || It->Done) Ended.splice(Ended.end(), FClients, It);
      It = Next;
    }
  }
  for (TClient& C : Ended) {
    C.Thread.join();
    close(C.Fd);
  }
}

void TKWServer::AcceptLoop() {
  while (!FStop) {
    sockaddr_in Peer{};
    socklen_t Len = sizeof Peer;
    const int Fd = accept4(FListen, reinterpret_cast<sockaddr*>(&Peer), &Len, SOCK_CLOEXEC);
    if (Fd < 0) {
      if (FStop) return;
      if (errno == EMFILE || errno == ENFILE) usleep(100000);
      continue;
    }
    Reap(false);
    // Only this machine: a peer outside 127.0.0.0/8 is closed at once.
    if (Peer.sin_family != AF_INET || (ntohl(Peer.sin_addr.s_addr) >> 24) != 127) {
      close(Fd);
      continue;
    }
    // Only this user: another user's connection is closed before it is read or takes a slot.
    if (const std::optional<uid_t> Owner = TcpPeerOwner(Fd); !Owner || *Owner != geteuid()) {
      ++FStrangers;
      close(Fd);
      if (FOptions.Log)
        FOptions.Log(Owner ? "refused a connection of user " + std::to_string(*Owner)
                           : std::string("refused a connection whose user is unknown"));
      continue;
    }
    const int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    ++FAccepted;
    std::lock_guard L(FLock);
    if (FClients.size() >= FOptions.MaxSessions && !Reclaim()) {
      TPacketPeer(Fd).SendError(ERROR_TOO_MANY_CONNECTIONS);
      ++FRefused;
      close(Fd);
      continue;
    }
    TClient& C = FClients.emplace_back();
    C.Fd = Fd;
    C.IdleSince = SteadyMs();
    C.Thread = std::thread([this, &C] {
      bool Refused = false;
      try {
        TServerSession S(C.Fd, FContext);
        S.SetIdleClock(&C.IdleSince);
        Refused = S.Run() != 0;
      } catch (const std::exception& E) {
        Refused = true;
        if (FContext.Log) FContext.Log(std::string("session failed: ") + E.what());
      }
      if (Refused) {
        ++FRefused;
        Linger(C.Fd);
      }
      shutdown(C.Fd, SHUT_RDWR);
      C.Done = true;
    });
  }
}

bool TKWServer::Reclaim() {
  const int64_t Now = SteadyMs();
  TClient* Longest = nullptr;
  for (TClient& C : FClients) {
    const int64_t Since = C.IdleSince;
    if (!C.Done && Since != 0 && Now - Since >= FOptions.ReclaimMs && (!Longest || Since < Longest->IdleSince))
      Longest = &C;
  }
  if (!Longest) return false;
  // Its thread sees the link end and leaves; the new client need not wait for that.
  Longest->IdleSince = 0;
  shutdown(Longest->Fd, SHUT_RDWR);
  if (FOptions.Log) FOptions.Log("ended a silent session to make room");
  return true;
}

std::unique_ptr<TKWServer> StartServer(TServerOptions Options) {
  auto S = std::make_unique<TKWServer>(std::move(Options));
  S->Start();
  return S;
}

}  // namespace kw::server
