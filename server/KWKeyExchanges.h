// Who is at the other end of a connection of the server's own user, and how many key exchanges each may
// have. A peer is the process group of the process that holds the other end's socket (a relay, with the
// processes it forks for each connection, for everything it forwards), or the user where no process can be
// named. A key exchange costs the server little, but each one lets a password in and each password is
// hashed: they come out of a bucket of each peer and one of all peers, both refilled with time, so that one
// peer's flood neither keeps the server hashing nor takes the turns of another peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kw::server {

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
  bool Take(int64_t Peer, int64_t Now);
  // A connection of Peer waits for a key exchange (Waiting +1), or no longer does (-1).
  void Waiting(int64_t Peer, int Change);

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
  std::map<int64_t, TBucket> FPeers;
};

// Names the peers of accepted connections. The sockets of the processes found last are kept and looked at
// first: a peer that opens many connections costs a look at its own descriptors now and then (each look
// names the sockets of the connections still on their way too), not a look at every process each time.
class TPeerNames {
public:
  // The peer of a connection whose other end is the socket Inode of user Uid: the id of its process's
  // group, or the user (a negative number) where no process holds it.
  int64_t PeerOf(uid_t Uid, uint64_t Inode);

private:
  // Notes the sockets Pid holds now; whether Inode is one of them.
  bool Look(pid_t Pid, uint64_t Inode);
  std::deque<pid_t> FRecent;
  std::unordered_map<uint64_t, pid_t> FSockets;
  std::unordered_map<pid_t, pid_t> FGroups;
};

}  // namespace kw::server
