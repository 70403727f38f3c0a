#include "server/KWServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include "platform/KWPeerOwner.h"
#include "server/KWRemoteStorage.h"

namespace kw::server {

namespace fs = std::filesystem;

namespace {

// Connections not yet named, at most, for each waiting place.
constexpr size_t MAX_UNNAMED_PER_PLACE = 16;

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

// "5 s", "1.5 s".
std::string Seconds(int Ms) {
  std::string S = std::to_string(Ms / 1000);
  if (Ms % 1000) S += "." + std::to_string(Ms % 1000 / 100);
  return S + " s";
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
  MakePrivateFolder(PartialFolder());
  // A server killed mid-file left its unfinished file there; no session writes yet. In the storage it may
  // have left a file it was naming over another, beside it under a name no saved file has.
  if (const size_t N = TRemoteStorage::RemovePartials(PartialFolder()); N && FOptions.Log)
    FOptions.Log("removed " + std::to_string(N) + " partial file(s) of an earlier run");
  if (const size_t N = TRemoteStorage::RemoveUnfinished(StorageFolder()); N && FOptions.Log)
    FOptions.Log("removed " + std::to_string(N) + " unfinished file(s) of an earlier run from the storage");
  MakePrivateFolder(FOptions.Folder / "saved");
  FAccounts = std::make_unique<TAccountStore>(AccountFile());
  if (FOptions.Account) FAccounts->Write(*FOptions.Account);
  FSaving = std::make_unique<TSavingState>(FOptions.Folder / "saved", FOptions.Log);
  FContext.Sessions.KeepIn(FOptions.Folder / "sessions", FOptions.Log);
  FRefusals = std::make_unique<TRefusalLog>(FOptions.Log, FOptions.RefusalLogMs);
  FKeyExchanges = std::make_unique<TKeyExchangeBudget>(FOptions.PeerKeyExchanges, FOptions.KeyExchanges);
  FNames = std::make_unique<TPeerNames>([this](uint64_t Ticket, const TPeer& Peer) { Named(Ticket, Peer); });
  FContext.Accounts = FAccounts.get();
  FContext.Storage = StorageFolder();
  FContext.Partial = PartialFolder();
  FContext.Saving = FSaving.get();
  FContext.Log = FOptions.Log;
  FContext.Refusal = [this](const std::string& Many, const std::string& First) { FRefusals->Note(Many, First); };
  FContext.MaxListBytes = FOptions.MaxListBytes;
  FContext.IdleMs = FOptions.IdleMs;

  FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int One = 1;
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(uint16_t(FOptions.Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only: no option makes it listen elsewhere
  if (FWake < 0 || FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      listen(FListen, 64) != 0) {
    const std::string Why = std::strerror(errno);
    for (int* Fd : {&FListen, &FWake})
      if (*Fd >= 0) close(std::exchange(*Fd, -1));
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
  const uint64_t One = 1;
  (void)!write(FWake, &One, sizeof One);
  if (FAcceptor.joinable()) FAcceptor.join();
  FNames->Stop();
  close(std::exchange(FListen, -1));
  close(std::exchange(FWake, -1));
  {
    std::lock_guard L(FLock);
    for (TClient& C : FClients) shutdown(C.Fd, SHUT_RDWR);
  }
  Reap(true);
  FRefusals->Flush(true);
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
    if (C.Thread.joinable()) C.Thread.join();
    close(C.Fd);
  }
}

void TKWServer::AcceptLoop() {
  while (!FStop) {
    pollfd P[2] = {{FListen, POLLIN, 0}, {FWake, POLLIN, 0}};
    const int Wait = Sweep();
    if (poll(P, 2, Wait) <= 0 || FStop || !(P[0].revents & POLLIN)) continue;
    sockaddr_in Peer{};
    socklen_t Len = sizeof Peer;
    const int Fd = accept4(FListen, reinterpret_cast<sockaddr*>(&Peer), &Len, SOCK_CLOEXEC);
    if (Fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        FRefusals->Note("could not take # connection(s): out of file descriptors",
                        "could not take a connection: out of file descriptors");
        usleep(100000);  // it waits in the queue meanwhile
      }
      continue;
    }
    Reap(false);
    // Only this machine: a peer outside 127.0.0.0/8 is closed at once.
    if (Peer.sin_family != AF_INET || (ntohl(Peer.sin_addr.s_addr) >> 24) != 127) {
      close(Fd);
      continue;
    }
    // Only this user: another user's connection is closed before it is read or takes a place.
    const std::optional<TTcpPeer> Owner = TcpPeer(Fd);
    if (!Owner || Owner->Uid != geteuid()) {
      ++FStrangers;
      close(Fd);
      if (Owner)
        FRefusals->Note("refused # connection(s) of user " + std::to_string(Owner->Uid),
                        "refused a connection of user " + std::to_string(Owner->Uid));
      else
        FRefusals->Note("refused # connection(s) whose user is unknown", "refused a connection whose user is unknown");
      continue;
    }
    Take(Fd, Owner->Uid, Owner->Inode);
  }
}

void TKWServer::Take(int Fd, uid_t Uid, uint64_t Inode) {
  const int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  ++FAccepted;
  uint64_t Ticket = 0;
  {
    std::lock_guard L(FLock);
    TClient& C = FClients.emplace_back();
    C.Fd = Fd;
    C.Ticket = Ticket = ++FTickets;
    C.Connected = SteadyMs();
    // Until it is named a connection is a descriptor and nothing more, and a bounded number of them wait so.
    size_t Unnamed = 0;
    for (const TClient& O : FClients) Unnamed += O.State == TState::Waiting && !O.Named;
    if (Unnamed > MAX_UNNAMED_PER_PLACE * std::max<size_t>(FOptions.MaxWaiting, 1)) {
      CloseWaiting(C, "closed # connection(s) that came faster than the server could tell whose they were",
                   "closed a connection that came faster than the server could tell whose it was");
      return;
    }
  }
  FNames->Ask(Ticket, Uid, Inode);
}

void TKWServer::Named(uint64_t Ticket, const TPeer& Peer) {
  std::lock_guard L(FLock);
  const auto It = std::find_if(FClients.begin(), FClients.end(), [&](const TClient& C) { return C.Ticket == Ticket; });
  if (It == FClients.end() || It->State != TState::Waiting) return;
  TClient& C = *It;
  C.Peer = Peer;
  C.Named = true;
  size_t Waiting = 0;
  for (const TClient& O : FClients) Waiting += &O != &C && O.State == TState::Waiting && !O.Done && O.Named;
  if (Waiting >= std::max<size_t>(FOptions.MaxWaiting, 1)) MakeRoomToWait(C);
  if (C.State == TState::Waiting) C.Thread = std::thread([this, &C] { Serve(C); });
}

void TKWServer::Serve(TClient& C) {
  TErrorCode rc = 0;
  try {
    TServerSession S(C.Fd, FContext);
    S.SetIdleClock(&C.IdleSince);
    TServerSession::TSignInGate Gate;
    Gate.MayGreet = [this, &C] { return MayGreet(C); };
    Gate.Greeted = [&C] { C.GreetedAt = std::max<int64_t>(SteadyMs(), 1); };
    Gate.Begun = [this, &C] { return Begin(C); };
    Gate.Admit = [this, &C] { return Admit(C); };
    Gate.Refused = [this, &C](TErrorCode Code, const std::string& Why) { NoteRefusal(C, Code, Why); };
    S.SetSignInGate(std::move(Gate));
    rc = S.Run();
  } catch (const std::exception& E) {
    rc = ERROR_UNEXPECTED_FAILURE;
    FRefusals->Note(std::string("# session(s) failed: ") + E.what(), std::string("session failed: ") + E.what());
  }
  bool Closed = false;
  {
    // A session that ended holds no slot, whatever it still sends below.
    std::lock_guard L(FLock);
    if (C.State == TState::SignedIn) C.State = TState::Leaving;
    Closed = C.ClosedByServer;
  }
  // A client that left before its sign-in was not refused; one the server closed has nothing more to read.
  if (Closed || (rc != 0 && rc != ERROR_CONNECTION_CLOSED)) ++FRefused;
  if (rc != 0 && !Closed) Linger(C.Fd);
  shutdown(C.Fd, SHUT_RDWR);
  C.Done = true;
}

bool TKWServer::MayGreet(TClient& C) {
  // Its peer was named before its thread began.
  FKeyExchanges->Waiting(C.Peer, 1);
  bool Ok = false;
  while (!FStop) {
    {
      std::lock_guard L(FLock);
      if (C.State != TState::Waiting) break;
    }
    if ((Ok = FKeyExchanges->Take(C.Peer, SteadyMs()))) break;
    // A bucket gains one in a few tens of milliseconds at most; meanwhile the link may be closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FKeyExchanges->Waiting(C.Peer, -1);
  return Ok;
}

bool TKWServer::Begin(TClient& C) {
  std::lock_guard L(FLock);
  if (C.State != TState::Waiting) return false;
  C.State = TState::SigningIn;
  return true;
}

TErrorCode TKWServer::Admit(TClient& C) {
  std::lock_guard L(FLock);
  // Only a connection whose sign-in has begun (and that the server has not let go since).
  if (C.State != TState::SigningIn) return ERROR_CONNECTION_CLOSED;
  size_t SignedIn = 0;
  for (const TClient& O : FClients) SignedIn += O.State == TState::SignedIn && !O.Done;
  if (SignedIn >= FOptions.MaxSessions && !Reclaim()) return ERROR_TOO_MANY_CONNECTIONS;
  C.State = TState::SignedIn;
  return 0;
}

void TKWServer::NoteRefusal(TClient& C, TErrorCode Code, const std::string& Why) {
  {
    std::lock_guard L(FLock);
    if (C.ClosedByServer) return;
    // It lingers for a moment now, no longer waiting for its sign-in.
    if (C.State == TState::Waiting || C.State == TState::SigningIn) C.State = TState::Leaving;
  }
  if (Code == ERROR_CONNECTION_CLOSED) return;
  const std::string What = std::to_string(Code) + (Why.empty() ? "" : ": " + Why);
  FRefusals->Note("refused # sign-in(s) (" + What + ")", "sign-in refused (" + What + ")");
}

void TKWServer::CloseWaiting(TClient& C, const std::string& Many, const std::string& First) {
  // Its thread sees the link end and leaves; one not yet named has none and is done.
  shutdown(C.Fd, SHUT_RDWR);
  C.State = TState::Leaving;
  C.ClosedByServer = true;
  if (!C.Thread.joinable()) {
    ++FRefused;
    C.Done = true;
  }
  FRefusals->Note(Many, First);
}

int TKWServer::Sweep() {
  Reap(false);
  const int64_t Now = SteadyMs();
  int64_t Next = 1000;  // the refusal counts are looked at about every second
  {
    std::lock_guard L(FLock);
    for (TClient& C : FClients) {
      if (C.State != TState::Waiting || C.Done) continue;
      const int64_t Left = C.Connected + FOptions.SignInMs - Now;
      if (Left > 0) {
        Next = std::min(Next, Left);
        continue;
      }
      const std::string Within = "within " + Seconds(FOptions.SignInMs);
      CloseWaiting(C, "closed # connection(s) that did not sign in " + Within,
                   "closed a connection that did not sign in " + Within);
    }
  }
  FRefusals->Flush();
  return int(std::max<int64_t>(Next, 1));
}

void TKWServer::MakeRoomToWait(TClient& New) {
  std::map<TPeer, size_t> Held{{New.Peer, 1}};
  for (const TClient& C : FClients)
    if (&C != &New && C.State == TState::Waiting && !C.Done && C.Named) ++Held[C.Peer];
  size_t Most = 0;
  for (const auto& [P, N] : Held) Most = std::max(Most, N);
  // Of each peer that holds the most: its first to go.
  std::map<TPeer, TClient*> First;
  for (TClient& C : FClients) {
    if (&C == &New || C.State != TState::Waiting || C.Done || !C.Named || Held[C.Peer] != Most) continue;
    TClient*& O = First[C.Peer];
    const bool Greeted = C.GreetedAt != 0, OGreeted = O && O->GreetedAt != 0;
    if (!O || (OGreeted && !Greeted) || (OGreeted == Greeted && C.Connected < O->Connected)) O = &C;
  }
  // Since when it has waited without a step forward: from its connection, or from its key exchange.
  auto Since = [](const TClient& C) { return C.GreetedAt != 0 ? int64_t(C.GreetedAt) : C.Connected; };
  TClient* Gone = nullptr;
  for (const auto& [P, C] : First)
    if (!Gone || Since(*C) < Since(*Gone)) Gone = C;
  if (!Gone) return;
  CloseWaiting(*Gone, "closed # connection(s) that had not signed in to make room",
               "closed a connection that had not signed in to make room");
}

bool TKWServer::Reclaim() {
  const int64_t Now = SteadyMs();
  TClient* Longest = nullptr;
  for (TClient& C : FClients) {
    const int64_t Since = C.IdleSince;
    if (C.State == TState::SignedIn && !C.Done && Since != 0 && Now - Since >= FOptions.ReclaimMs &&
        (!Longest || Since < Longest->IdleSince))
      Longest = &C;
  }
  if (!Longest) return false;
  // Its thread sees the link end and leaves; the new client need not wait for that.
  Longest->IdleSince = 0;
  Longest->State = TState::Leaving;
  shutdown(Longest->Fd, SHUT_RDWR);
  FRefusals->Note("ended # silent session(s) to make room", "ended a silent session to make room");
  return true;
}

std::unique_ptr<TKWServer> StartServer(TServerOptions Options) {
  auto S = std::make_unique<TKWServer>(std::move(Options));
  S->Start();
  return S;
}

}  // namespace kw::server
