#include "server/KWKeyExchanges.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/KWPeerOwner.h"

namespace kw::server {

namespace {

// Peers whose buckets are kept at most; full ones that nobody waits for go first.
constexpr size_t MAX_PEERS = 1024;
constexpr size_t MAX_RECENT = 16;
constexpr size_t MAX_KNOWN_SOCKETS = 1 << 16;

// The process group of Pid from /proc/<pid>/stat ("pid (name) state ppid pgrp ..."; the name may hold
// anything); Pid itself when it cannot be read.
pid_t GroupOf(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Stat;
  std::getline(In, Stat);
  const size_t End = Stat.rfind(')');
  if (End == std::string::npos) return Pid;
  std::istringstream Rest(Stat.substr(End + 1));
  std::string State;
  long Parent = 0, Group = 0;
  return Rest >> State >> Parent >> Group && Group > 0 ? pid_t(Group) : Pid;
}

}  // namespace

void TKeyExchangeBudget::Fill(TBucket& B, const TBucketSize& Size, int64_t Now) {
  if (B.Level < 0) B.Level = Size.Burst;
  else if (Now > B.At) B.Level = std::min(Size.Burst, B.Level + double(Now - B.At) * Size.PerSecond / 1000);
  B.At = std::max(B.At, Now);
}

bool TKeyExchangeBudget::Take(int64_t Peer, int64_t Now) {
  std::lock_guard L(FLock);
  if (FPeers.size() > MAX_PEERS)
    for (auto It = FPeers.begin(); It != FPeers.end();) {
      Fill(It->second, FPerPeer, Now);
      It = It->second.Waiting == 0 && It->second.Level >= FPerPeer.Burst ? FPeers.erase(It) : std::next(It);
    }
  TBucket& Own = FPeers[Peer];
  Fill(Own, FPerPeer, Now);
  Fill(FCommon, FAll, Now);
  if (Own.Level < 1 || FCommon.Level < 1) return false;
  if (FCommon.Level < 2)
    for (auto& [Other, B] : FPeers) {
      if (Other == Peer || B.Waiting == 0) continue;
      Fill(B, FPerPeer, Now);
      if (B.Level >= 1 && B.Level > Own.Level) return false;
    }
  Own.Level -= 1;
  FCommon.Level -= 1;
  return true;
}

void TKeyExchangeBudget::Waiting(int64_t Peer, int Change) {
  std::lock_guard L(FLock);
  FPeers[Peer].Waiting += Change;
}

bool TPeerNames::Look(pid_t Pid, uint64_t Inode) {
  if (FSockets.size() > MAX_KNOWN_SOCKETS) {
    FSockets.clear();
    FGroups.clear();
  }
  bool Found = false;
  for (const uint64_t I : SocketsOfProcess(Pid)) {
    FSockets[I] = Pid;
    Found = Found || I == Inode;
  }
  return Found;
}

int64_t TPeerNames::PeerOf(uid_t Uid, uint64_t Inode) {
  pid_t Pid = 0;
  if (const auto It = FSockets.find(Inode); It != FSockets.end()) Pid = It->second;
  for (auto It = FRecent.begin(); Pid == 0 && It != FRecent.end(); ++It)
    if (Look(*It, Inode)) Pid = *It;
  if (Pid == 0 && (Pid = ProcessHoldingSocket(Inode)) > 0) Look(Pid, Inode);
  if (Pid <= 0) return -int64_t(Uid) - 1;
  // The one found goes to the front of the looks.
  if (const auto It = std::find(FRecent.begin(), FRecent.end(), Pid); It != FRecent.end()) FRecent.erase(It);
  FRecent.push_front(Pid);
  if (FRecent.size() > MAX_RECENT) FRecent.pop_back();
  const auto [It, New] = FGroups.try_emplace(Pid, 0);
  if (New) It->second = GroupOf(Pid);
  return It->second;
}

}  // namespace kw::server
