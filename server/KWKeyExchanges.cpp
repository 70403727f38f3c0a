#include "server/KWKeyExchanges.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

#include "platform/KWPeerOwner.h"

namespace kw::server {

namespace {

// Peers whose buckets are kept at most; full ones that nobody waits for go first.
constexpr size_t MAX_PEERS = 1024;
// Processes looked at first in the next look: those that held the sockets found last.
constexpr size_t MAX_RECENT = 16;

// The peer of process P of user Uid: its group as named by the group's leader, or P alone where the group's
// leader is gone (or not the user's).
TPeer PeerOf(const TProcessInfo& P, uid_t Uid) {
  if (P.Group == P.Pid) return {P.Pid, P.Started};
  if (const std::optional<TProcessInfo> Leader = ProcessInfo(P.Group, Uid); Leader && Leader->Group == P.Group)
    return {P.Group, Leader->Started};
  return {P.Pid, P.Started};
}

}  // namespace

void TKeyExchangeBudget::Fill(TBucket& B, const TBucketSize& Size, int64_t Now) {
  if (B.Level < 0) B.Level = Size.Burst;
  else if (Now > B.At) B.Level = std::min(Size.Burst, B.Level + double(Now - B.At) * Size.PerSecond / 1000);
  B.At = std::max(B.At, Now);
}

bool TKeyExchangeBudget::Take(const TPeer& Peer, int64_t Now) {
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

void TKeyExchangeBudget::Waiting(const TPeer& Peer, int Change) {
  std::lock_guard L(FLock);
  FPeers[Peer].Waiting += Change;
}

TPeerNames::TPeerNames(TNamed Named) : FNamed(std::move(Named)) {
  FThread = std::thread([this] { Run(); });
}

TPeerNames::~TPeerNames() { Stop(); }

void TPeerNames::Ask(uint64_t Ticket, uid_t Uid, uint64_t Inode) {
  {
    std::lock_guard L(FLock);
    FAsked.push_back({Ticket, Uid, Inode});
  }
  FWake.notify_one();
}

void TPeerNames::Stop() {
  {
    std::lock_guard L(FLock);
    FStop = true;
  }
  FWake.notify_one();
  if (FThread.joinable()) FThread.join();
}

void TPeerNames::Run() {
  for (;;) {
    std::vector<TAsked> Batch;
    {
      std::unique_lock L(FLock);
      FWake.wait(L, [this] { return FStop || !FAsked.empty(); });
      if (FStop) return;
      Batch.swap(FAsked);
    }
    // One look for each user (there is one: only the server's own user's connections are taken).
    while (!Batch.empty()) {
      const uid_t Uid = Batch.front().Uid;
      const auto Others =
          std::stable_partition(Batch.begin(), Batch.end(), [&](const TAsked& A) { return A.Uid == Uid; });
      Look(Uid, std::vector<TAsked>(Batch.begin(), Others));
      Batch.erase(Batch.begin(), Others);
    }
  }
}

void TPeerNames::Found(pid_t Pid) {
  TRecent R{Pid, 0};
  if (const auto It = std::find_if(FRecent.begin(), FRecent.end(), [&](const TRecent& O) { return O.Pid == Pid; });
      It != FRecent.end()) {
    R = *It;
    FRecent.erase(It);
  }
  ++R.Found;
  FRecent.push_front(R);
  if (FRecent.size() <= MAX_RECENT) return;
  // Another than this one goes: the one found the fewest times, of those the one found longest ago.
  auto Gone = std::prev(FRecent.end());
  for (auto It = std::next(FRecent.begin()); It != FRecent.end(); ++It)
    if (It->Found <= Gone->Found) Gone = It;
  FRecent.erase(Gone);
}

void TPeerNames::Look(uid_t Uid, const std::vector<TAsked>& Batch) {
  TSocketSearch Search;
  Search.Uid = Uid;
  // Those that have ended are no longer looked for.
  std::erase_if(FRecent, [](const TRecent& R) { return kill(R.Pid, 0) != 0 && errno == ESRCH; });
  for (const TRecent& R : FRecent) Search.First.push_back(R.Pid);
  std::vector<uint64_t> Inodes;
  for (const TAsked& A : Batch) Inodes.push_back(A.Inode);
  const TSocketHolders Holders = FindSocketHolders(Inodes, Search);
  for (const TAsked& A : Batch) {
    TPeer Peer{-int64_t(A.Uid) - 1, 0};
    if (const auto It = Holders.Found.find(A.Inode); It != Holders.Found.end()) {
      Peer = PeerOf(It->second, Uid);
      Found(It->second.Pid);
    }
    if (FNamed) FNamed(A.Ticket, Peer);
  }
}

}  // namespace kw::server
