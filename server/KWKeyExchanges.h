// Who is at the other end of a connection of the server's own user, and how many key exchanges each may
// have. A peer is the process group of the process that holds the other end's socket (a relay, with the
// processes it forks for each connection, for everything it forwards), or the user where no process can be
// named. A key exchange costs the server little, but each one lets a password in and each password is
// hashed: they come out of a bucket of each peer and one of all peers, both refilled with time, so that one
// peer's flood neither keeps the server hashing nor takes the turns of another peer.
#pragma once

#include <sys/types.h>

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kw::server {

// A peer as one instance: a process group named by its leader's id and the time that leader started, so that
// a group id that comes round names another peer; a process alone (its id and start) where its group has no
// leader of the user's; or the user (Id -(uid + 1), Started 0) where no process was found.
struct TPeer {
  int64_t Id = 0;
  uint64_t Started = 0;
  auto operator<=>(const TPeer&) const = default;
};

struct TBucketSize {
  double Burst = 0;      // what a full bucket holds
  double PerSecond = 0;  // what flows back in
};

class TKeyExchangeBudget {
public:
  TKeyExchangeBudget(TBucketSize PerPeer, TBucketSize All) : FPerPeer(PerPeer), FAll(All) {}
  // One key exchange for Peer at Now (milliseconds) when its bucket and the common one each hold one. The
  // last one in the common bucket goes to the waiting peer whose own bucket is fullest: a peer that has had
  // few lately goes before one that keeps asking.
  bool Take(const TPeer& Peer, int64_t Now);
  // A connection of Peer waits for a key exchange (Waiting +1), or no longer does (-1).
  void Waiting(const TPeer& Peer, int Change);

private:
  struct TBucket {
    double Level = -1;  // -1: not yet filled
    int64_t At = 0;
    int Waiting = 0;
  };
  static void Fill(TBucket& B, const TBucketSize& Size, int64_t Now);

  std::mutex FLock;
  TBucketSize FPerPeer, FAll;
  TBucket FCommon;
  std::map<TPeer, TBucket> FPeers;
};

// Names the peers of accepted connections on a thread of its own, so that accepting never waits for it. The
// sockets asked for meanwhile are looked for together, among the processes of their user only (those that
// held the last ones first, then the newest), each look bounded in the descriptors it reads and in time; what
// it finds is read afresh each time (a process's group, its leader, their start times), nothing is kept of a
// process but where to look first. A socket whose process was not found in one look is the user's.
class TPeerNames {
public:
  using TNamed = std::function<void(uint64_t Ticket, const TPeer& Peer)>;
  explicit TPeerNames(TNamed Named);
  ~TPeerNames();
  TPeerNames(const TPeerNames&) = delete;
  TPeerNames& operator=(const TPeerNames&) = delete;

  // Looks for the process holding the socket Inode of user Uid; Named gets Ticket and what was found, on the
  // naming thread.
  void Ask(uint64_t Ticket, uid_t Uid, uint64_t Inode);
  // Ends the naming thread; nothing is named after it.
  void Stop();

private:
  struct TAsked {
    uint64_t Ticket = 0;
    uid_t Uid = 0;
    uint64_t Inode = 0;
  };
  void Run();
  // One look for the sockets of Batch, all of user Uid.
  void Look(uid_t Uid, const std::vector<TAsked>& Batch);
  // Pid held a socket looked for.
  void Found(pid_t Pid);

  TNamed FNamed;
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<TAsked> FAsked;
  bool FStop = false;
  // Where the naming thread looks first: the processes found lately, each with how often it was found, so that
  // a flood of processes found once each does not push out a client found again and again.
  struct TRecent {
    pid_t Pid = 0;
    unsigned Found = 0;
  };
  std::deque<TRecent> FRecent;
  std::thread FThread;
};

}  // namespace kw::server
