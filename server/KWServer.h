// The local server: listens on 127.0.0.1 only and serves only connections of its own user, one thread per
// client, every client served as the server's side of the link does (KWServerSession). Its folder holds the
// account, the remote storage and what it keeps of each saving; nothing is written outside it.
//
// A connection waits for its sign-in apart from the signed-in sessions: a few may wait at once, each for a
// few seconds at most. The process at its other end is looked for off the accepting thread, among the user's
// own processes only; once it is known, the connection takes a place, that of one of the peer (the process
// group at the other end) that holds the most of them. Key exchanges come out of a budget of each peer and
// one of all. Once its sign-in packet is read a connection is never closed to make room nor for its time: its
// password is checked and the client told. Any connection of the user's counts as the user's (a relay run by
// the user, or by root for a server of root, forwards anyone's), so one that has not signed in never makes a
// signed-in session give way; only a sign-in takes a session slot, or the slot of a session silent for a
// while, not in the middle of a saving, when every slot is taken.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/KWKeyExchanges.h"
#include "server/KWRefusalLog.h"
#include "server/KWServerAccount.h"
#include "server/KWServerSaving.h"
#include "server/KWServerSession.h"

namespace kw::server {

struct TServerOptions {
  std::filesystem::path Folder;           // the server's own folder, made private to the user
  int Port = 0;                           // 0: a free port
  std::optional<TServerAccount> Account;  // stored at the start when given; else the folder's account
  size_t MaxSessions = 32;       // signed-in sessions
  size_t MaxWaiting = 16;        // connections before their sign-in packet; a new one makes another go
  int SignInMs = 5000;           // one that has not sent its sign-in packet by then is closed
  TBucketSize PeerKeyExchanges{32, 16};  // key exchanges of one peer: at once, and a second after that
  TBucketSize KeyExchanges{64, 64};      // of all peers
  int IdleMs = SESSION_IDLE_MS;  // a signed-in session without a frame for this long ends
  int ReclaimMs = SESSION_RECLAIM_MS;  // with every slot taken, a session silent this long makes room for a sign-in
  int RefusalLogMs = 10000;      // lines about refusals: at most one a kind in this time, with a count
  size_t MaxListBytes = MAX_TOSAVE_LIST_BYTES;  // the largest To Save List taken
  std::function<void(const std::string&)> Log;
};

class TKWServer {
public:
  explicit TKWServer(TServerOptions Options);
  ~TKWServer();
  TKWServer(const TKWServer&) = delete;
  TKWServer& operator=(const TKWServer&) = delete;

  // Makes the folder, stores a given account and starts listening on 127.0.0.1; throws kw::Exception
  // when the folder cannot be made or the port taken.
  void Start();
  // Ends every session and waits for their threads.
  void Stop();

  int Port() const { return FPort; }
  std::filesystem::path Folder() const { return FOptions.Folder; }
  std::filesystem::path StorageFolder() const { return FOptions.Folder / "storage"; }
  // Files on their way into the storage, beside it on the same file system: no saved name reaches them.
  std::filesystem::path PartialFolder() const { return FOptions.Folder / "partial"; }
  std::filesystem::path AccountFile() const { return FOptions.Folder / "account"; }
  // Connections of the user taken so far, and how many of them ended with a refusal.
  int Accepted() const { return FAccepted.load(); }
  int Refused() const { return FRefused.load(); }
  // Connections of other users (or of no known user), closed unread and not counted above.
  int Strangers() const { return FStrangers.load(); }
  int Running();
  TSavingState& Saving() { return *FSaving; }

private:
  // Waiting: before its sign-in packet; SigningIn: its password is being checked.
  enum class TState { Waiting, SigningIn, SignedIn, Leaving };
  struct TClient {
    int Fd = -1;
    uint64_t Ticket = 0;  // its name at the naming thread
    // Once named (under FLock): the peer at the other end. Only a named connection holds a waiting place and
    // has a thread that serves it.
    bool Named = false;
    TPeer Peer;
    std::thread Thread;
    std::atomic<bool> Done{false};
    std::atomic<int64_t> GreetedAt{0};  // when its key exchange was done (0: not yet)
    // Signed in: since when it waits for its client's next frame (0 while it works).
    std::atomic<int64_t> IdleSince{0};
    int64_t Connected = 0;
    TState State = TState::Waiting;  // under FLock
    bool ClosedByServer = false;     // to make room or for its time, and counted so (under FLock)
  };
  void AcceptLoop();
  // A connection of user Uid whose other end is the socket Inode: served from now on, named meanwhile.
  void Take(int Fd, uid_t Uid, uint64_t Inode);
  // The connection of Ticket is named: it takes a waiting place, and its thread begins.
  void Named(uint64_t Ticket, const TPeer& Peer);
  void Serve(TClient& C);
  // Waits until C's hello may be answered; false when C was closed meanwhile.
  bool MayGreet(TClient& C);
  // C's sign-in packet is read: from now on it is not closed; false when it was closed before.
  bool Begin(TClient& C);
  // A signed-in session for C once its password is right (0), or the refusal.
  [[nodiscard]] TErrorCode Admit(TClient& C);
  // Logs that C's sign-in ended with Code, unless the server closed it (and logged that) or its client left.
  void NoteRefusal(TClient& C, TErrorCode Code, const std::string& Why);
  // Closes C, which has not sent its sign-in packet, and logs why (under FLock).
  void CloseWaiting(TClient& C, const std::string& Many, const std::string& First);
  // Closes what has not signed in in time and logs the refusal counts that are due; the milliseconds until
  // the next look.
  int Sweep();
  // With every place for waiting connections taken, for the newly named New: one of the peer that holds the
  // most places goes, one that has not had its key exchange first, else its oldest; between peers that hold
  // as many, the one whose client has kept the server waiting the longest (under FLock).
  void MakeRoomToWait(TClient& New);
  // With every slot taken: ends the session silent the longest when it has been silent for ReclaimMs, never
  // one in the middle of a saving (under FLock); false when none has.
  bool Reclaim();
  void Reap(bool All);

  TServerOptions FOptions;
  std::unique_ptr<TAccountStore> FAccounts;
  std::unique_ptr<TSavingState> FSaving;
  std::unique_ptr<TRefusalLog> FRefusals;
  std::unique_ptr<TKeyExchangeBudget> FKeyExchanges;
  std::unique_ptr<TPeerNames> FNames;
  uint64_t FTickets = 0;  // the acceptor's
  TServerContext FContext;
  int FListen = -1, FPort = 0;
  int FWake = -1;  // an eventfd that ends the wait of the acceptor
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0}, FRefused{0}, FStrangers{0};
  std::thread FAcceptor;
  std::mutex FLock;
  std::list<TClient> FClients;
};

// Starts a server on Options; the caller stops it by destroying it.
std::unique_ptr<TKWServer> StartServer(TServerOptions Options);

// Makes Folder (and its parents) with the last part private to the user; throws when it is a link or
// belongs to someone else.
void MakePrivateFolder(const std::filesystem::path& Folder);

}  // namespace kw::server
