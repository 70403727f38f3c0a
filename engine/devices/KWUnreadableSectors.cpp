#include "engine/devices/KWUnreadableSectors.h"

#include <algorithm>
#include <iterator>

namespace kw {

namespace {
using TRuns = std::map<UInt64, TUnreadableRun>;

// Takes [First, End) out of the runs, keeping what lies on either side of it.
void Cut(TRuns& Runs, UInt64 First, UInt64 End) {
  auto it = Runs.upper_bound(First);
  if (it != Runs.begin()) --it;
  while (it != Runs.end() && it->second.First < End) {
    const TUnreadableRun r = it->second;
    if (r.End <= First) {
      ++it;
      continue;
    }
    it = Runs.erase(it);
    if (r.First < First) Runs[r.First] = {r.First, First, r.Answered};
    if (r.End > End) {
      Runs[End] = {End, r.End, r.Answered};
      break;
    }
  }
}
// The parts of [First, End) that no run holds, in order.
std::vector<std::pair<UInt64, UInt64>> Gaps(const TRuns& Runs, UInt64 First, UInt64 End) {
  std::vector<std::pair<UInt64, UInt64>> gaps;
  UInt64 at = First;
  auto it = Runs.upper_bound(First);
  if (it != Runs.begin()) --it;
  for (; it != Runs.end() && it->second.First < End; ++it) {
    if (it->second.End <= at) continue;
    if (it->second.First > at) gaps.emplace_back(at, it->second.First);
    at = std::max(at, it->second.End);
  }
  if (at < End) gaps.emplace_back(at, End);
  return gaps;
}

using TRanges = std::map<UInt64, UInt64>;

void CutRange(TRanges& Ranges, UInt64 First, UInt64 End) {
  auto it = Ranges.upper_bound(First);
  if (it != Ranges.begin()) --it;
  while (it != Ranges.end() && it->first < End) {
    const UInt64 f = it->first, e = it->second;
    if (e <= First) {
      ++it;
      continue;
    }
    it = Ranges.erase(it);
    if (f < First) Ranges[f] = First;
    if (e > End) {
      Ranges[End] = e;
      break;
    }
  }
}

void PutRange(TRanges& Ranges, UInt64 First, UInt64 End) {
  CutRange(Ranges, First, End);
  auto it = Ranges.emplace(First, End).first;
  if (it != Ranges.begin() && std::prev(it)->second == First) {
    std::prev(it)->second = End;
    it = std::prev(Ranges.erase(it));
  }
  if (auto next = std::next(it); next != Ranges.end() && next->first == it->second) {
    it->second = next->second;
    Ranges.erase(next);
  }
}
}  // namespace

TUnreadableSectors& TUnreadableSectors::Global() {
  static TUnreadableSectors memory;
  return memory;
}

void TUnreadableSectors::Merge(TMedium& M) {
  for (auto it = M.Runs.begin(); it != M.Runs.end();) {
    auto next = std::next(it);
    // One area: an answer given for part of it holds for all of it.
    if (next != M.Runs.end() && next->second.First == it->second.End) {
      it->second.End = next->second.End;
      it->second.Answered = it->second.Answered || next->second.Answered;
      M.Runs.erase(next);
    } else {
      it = next;
    }
  }
}

void TUnreadableSectors::Put(TMedium& M, UInt64 First, UInt64 End, bool Answered) {
  Cut(M.Runs, First, End);
  M.Runs[First] = {First, End, Answered};
  Merge(M);
}

bool TUnreadableSectors::Add(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  if (First >= End) return false;
  std::lock_guard<std::mutex> g(FLock);
  return AddTo(FMedia[Medium], First, End, true);
}

bool TUnreadableSectors::AddTo(TMedium& m, UInt64 First, UInt64 End, bool Tried) {
  m.Failing = true;
  // Only the gaps between known runs are new: what the user answered stays answered.
  const auto gaps = Gaps(m.Runs, First, End);
  for (const auto& [f, e] : gaps) m.Runs[f] = {f, e, false};
  Merge(m);
  // Read and failed: tried now.
  if (Tried) CutRange(m.Untried, First, End);
  auto run = m.Runs.upper_bound(First);
  return run != m.Runs.begin() && std::prev(run)->second.Answered;
}

bool TUnreadableSectors::AddUntried(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  if (First >= End) return false;
  std::lock_guard<std::mutex> g(FLock);
  TMedium& m = FMedia[Medium];
  // Only what no run holds yet: a block read and found bad stays tried.
  const auto gaps = Gaps(m.Runs, First, End);
  const bool answered = AddTo(m, First, End, false);
  for (const auto& [f, e] : gaps) PutRange(m.Untried, f, e);
  return answered;
}

UInt64 TUnreadableSectors::UntriedBytes(const TMediumKey& Medium, UInt64 First, UInt64 End) const {
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  if (m == FMedia.end()) return 0;
  UInt64 n = 0;
  auto it = m->second.Untried.upper_bound(First);
  if (it != m->second.Untried.begin()) --it;
  for (; it != m->second.Untried.end() && it->first < End; ++it)
    if (it->second > First) n += std::min(it->second, End) - std::max(it->first, First);
  return n;
}

TUnreadableRun TUnreadableSectors::Area(const TMediumKey& Medium, UInt64 At) const {
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  if (m == FMedia.end()) return {};
  auto it = m->second.Runs.upper_bound(At);
  if (it == m->second.Runs.begin()) return {};
  --it;
  return it->second.End > At ? it->second : TUnreadableRun{};
}

void TUnreadableSectors::Scrape(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  if (First >= End) return;
  std::lock_guard<std::mutex> g(FLock);
  TMedium& m = FMedia[Medium];
  Cut(m.Runs, First, End);
  CutRange(m.Untried, First, End);
  PutRange(m.Scrapes, First, End);
}

std::vector<std::pair<UInt64, UInt64>> TUnreadableSectors::TakeScrapes(const TMediumKey& Medium, UInt64 First,
                                                                       UInt64 End) {
  std::vector<std::pair<UInt64, UInt64>> out;
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  if (m == FMedia.end()) return out;
  auto it = m->second.Scrapes.upper_bound(First);
  if (it != m->second.Scrapes.begin()) --it;
  while (it != m->second.Scrapes.end() && it->first < End) {
    if (it->second <= First) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, it->second);
    it = m->second.Scrapes.erase(it);
  }
  return out;
}


void TUnreadableSectors::SetAnswered(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  if (First >= End) return;
  std::lock_guard<std::mutex> g(FLock);
  TMedium& m = FMedia[Medium];
  m.Failing = true;
  Put(m, First, End, true);
}

void TUnreadableSectors::Forget(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  if (m == FMedia.end() || First >= End) return;
  Cut(m->second.Runs, First, End);
  CutRange(m->second.Untried, First, End);
}

std::vector<TUnreadableRun> TUnreadableSectors::Runs(const TMediumKey& Medium, UInt64 First, UInt64 End) const {
  std::vector<TUnreadableRun> out;
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  if (m == FMedia.end() || m->second.Runs.empty()) return out;
  auto it = m->second.Runs.upper_bound(First);
  if (it != m->second.Runs.begin()) --it;
  for (; it != m->second.Runs.end() && it->second.First < End; ++it) {
    const TUnreadableRun& r = it->second;
    if (r.End <= First) continue;
    out.push_back({std::max(r.First, First), std::min(r.End, End), r.Answered});
  }
  return out;
}

bool TUnreadableSectors::IsFailing(const TMediumKey& Medium) const {
  std::lock_guard<std::mutex> g(FLock);
  auto m = FMedia.find(Medium);
  return m != FMedia.end() && m->second.Failing;
}

void TUnreadableSectors::SetFailing(const TMediumKey& Medium) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FMedia[Medium].Failing = true;
  }
  // Readers waiting for a claim go around the cache now.
  FClaimEnded.notify_all();
}

std::mutex& TUnreadableSectors::DiskLock(const TMediumKey& Medium) {
  std::lock_guard<std::mutex> g(FLock);
  return FMedia[Medium].Disk;
}

bool TUnreadableSectors::Overlaps(std::span<const std::pair<UInt64, UInt64>> Ranges, UInt64 First, UInt64 End) {
  return std::any_of(Ranges.begin(), Ranges.end(), [&](const auto& r) { return r.first < End && First < r.second; });
}

bool TUnreadableSectors::ClaimCached(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  std::unique_lock<std::mutex> g(FLock);
  TMedium* m = &FMedia[Medium];
  // Found again after each wait: Clear may have dropped the medium meanwhile.
  while (!m->Failing && Overlaps(m->Claims, First, End)) {
    ++m->Waiting;
    FClaimEnded.wait(g);
    m = &FMedia[Medium];
    if (m->Waiting > 0) --m->Waiting;
  }
  if (m->Failing) return false;
  m->Claims.emplace_back(First, End);
  return true;
}

bool TUnreadableSectors::ClaimAhead(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  std::lock_guard<std::mutex> g(FLock);
  TMedium& m = FMedia[Medium];
  if (m.Failing || Overlaps(m.Ahead, First, End) || Overlaps(m.Claims, First, End)) return false;
  m.Claims.emplace_back(First, End);
  m.Ahead[m.NextAhead] = {First, End};
  m.NextAhead = (m.NextAhead + 1) % m.Ahead.size();
  return true;
}

void TUnreadableSectors::Unclaim(const TMediumKey& Medium, UInt64 First, UInt64 End) {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto m = FMedia.find(Medium);
    if (m == FMedia.end()) return;
    auto& claims = m->second.Claims;
    auto it = std::find(claims.begin(), claims.end(), std::pair<UInt64, UInt64>(First, End));
    if (it != claims.end()) claims.erase(it);
    waiting = m->second.Waiting > 0;
  }
  if (waiting) FClaimEnded.notify_all();
}

void TUnreadableSectors::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FMedia.clear();
}

}  // namespace kw
