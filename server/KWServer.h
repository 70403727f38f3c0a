// The local server: listens on 127.0.0.1 only and serves only connections of its own user, one thread per
// client, every client served as the server's side of the link does (KWServerSession). Its folder holds the
// account, the remote storage and what it keeps of each saving; nothing is written outside it.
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

#include "server/KWServerAccount.h"
#include "server/KWServerSaving.h"
#include "server/KWServerSession.h"

namespace kw::server {

struct TServerOptions {
  std::filesystem::path Folder;           // the server's own folder, made private to the user
  int Port = 0;                           // 0: a free port
  std::optional<TServerAccount> Account;  // stored at the start when given; else the folder's account
  size_t MaxSessions = 32;
  int IdleMs = SESSION_IDLE_MS;  // a signed-in session without a frame for this long ends
  int ReclaimMs = SESSION_RECLAIM_MS;  // with every slot taken, a session silent this long makes room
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
  std::filesystem::path AccountFile() const { return FOptions.Folder / "account"; }
  // Sessions started so far, and how many of them ended with a refusal.
  int Accepted() const { return FAccepted.load(); }
  int Refused() const { return FRefused.load(); }
  // Connections of other users (or of no known user), closed unread and not counted above.
  int Strangers() const { return FStrangers.load(); }
  int Running();
  TSavingState& Saving() { return *FSaving; }

private:
  struct TClient {
    int Fd;
    std::thread Thread;
    std::atomic<bool> Done{false};
    std::atomic<int64_t> IdleSince{0};  // until it signs in, since it connected
  };
  void AcceptLoop();
  // With every slot taken: ends the session silent the longest when it has been silent for ReclaimMs (under
  // FLock); false when none has.
  bool Reclaim();
  void Reap(bool All);

  TServerOptions FOptions;
  std::unique_ptr<TAccountStore> FAccounts;
  std::unique_ptr<TSavingState> FSaving;
  TServerContext FContext;
  int FListen = -1, FPort = 0;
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
