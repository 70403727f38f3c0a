// What the recovery knows of the sectors of each medium that failed to read, so that a failing disk is asked for
// a bad sector once, and the user once for an area of them, however many passes read it.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "engine/foundation/KWTypes.h"
#include "platform/KWDeviceIO.h"

namespace kw {

// Bytes [First, End) of a medium that could not be read.
struct TUnreadableRun {
  UInt64 First = 0;
  UInt64 End = 0;
  // The user let them go (or no one is asked, as for images): read as zeros from now on without a question.
  bool Answered = false;
  bool operator==(const TUnreadableRun&) const = default;
};

// One for the process: a recovery's scan, files tree, viewers and saving, and a later run of its session, all
// read the same media. Keys tell media apart (a disk attached anew is another one). Safe from any thread.
class TUnreadableSectors {
public:
  static TUnreadableSectors& Global();

  // Records [First, End) of Medium as unreadable. Runs that touch are one area, and an answer for part of an
  // area holds for all of it: a read that ended inside an area finds the rest of it later. True when the area
  // it is part of is answered.
  bool Add(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // Records [First, End) as unreadable without having read it: the inside of an area whose reads all failed,
  // given as zeros like the rest of it. Add of a part later (it was read and failed) makes that part tried.
  bool AddUntried(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // Bytes of [First, End) recorded unreadable but never read.
  UInt64 UntriedBytes(const TMediumKey& Medium, UInt64 First, UInt64 End) const;
  // The whole area (run) holding byte At, or an empty run.
  TUnreadableRun Area(const TMediumKey& Medium, UInt64 At) const;
  // The user's Retry of an area: forgets [First, End) and has its reads go block by block, without skipping,
  // until TakeScrapes hands the range to a reader.
  void Scrape(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // The ranges to scrape that touch [First, End), whole, taken out of the memory.
  std::vector<std::pair<UInt64, UInt64>> TakeScrapes(const TMediumKey& Medium, UInt64 First, UInt64 End);
  void SetAnswered(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // Forgets [First, End) so that it is read again (the user's Retry).
  void Forget(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // The runs inside [First, End), cut to it, in order.
  std::vector<TUnreadableRun> Runs(const TMediumKey& Medium, UInt64 First, UInt64 End) const;
  // Whether any read of Medium ever failed: its reads then go around the page cache.
  bool IsFailing(const TMediumKey& Medium) const;
  void SetFailing(const TMediumKey& Medium);
  // Held by a reader around each read of a failing medium that goes to the disk: a bad block one reader finds is
  // then known to the others before they ask the disk for it, and the disk gets one request at a time.
  std::mutex& DiskLock(const TMediumKey& Medium);
  // Cached reads of a medium that looks intact go one at a time over any byte: readers meeting in pages the
  // cache does not hold yet would have the kernel ask the disk for them in as many small requests as their pages
  // interleave, each failing alone on a bad area. Waits until no other claim holds a byte of [First, End); false
  // when the medium is failing by then (the read goes around the cache, and nothing is claimed).
  [[nodiscard]] bool ClaimCached(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // The same for a read-ahead hint, without waiting: false where another claim holds a byte of [First, End) or
  // one was made for them lately (they are in the cache or on their way), or the medium is failing.
  [[nodiscard]] bool ClaimAhead(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // Ends a claim that ClaimCached or ClaimAhead made.
  void Unclaim(const TMediumKey& Medium, UInt64 First, UInt64 End);
  // Forgets every medium (tests, with no read in flight).
  void Clear();

private:
  struct TMedium {
    bool Failing = false;
    std::mutex Disk;
    // Runs by their first byte; they never overlap nor touch.
    std::map<UInt64, TUnreadableRun> Runs;
    // Parts of the runs never read, and ranges to read block by block, each by first byte to end.
    std::map<UInt64, UInt64> Untried, Scrapes;
    // Claims in flight, and the last read-ahead hints given, each first byte to end.
    std::vector<std::pair<UInt64, UInt64>> Claims;
    size_t Waiting = 0;  // readers waiting for a claim to end
    std::array<std::pair<UInt64, UInt64>, 32> Ahead{};
    size_t NextAhead = 0;
  };
  static bool Overlaps(std::span<const std::pair<UInt64, UInt64>> Ranges, UInt64 First, UInt64 End);
  void Put(TMedium& M, UInt64 First, UInt64 End, bool Answered);
  bool AddTo(TMedium& M, UInt64 First, UInt64 End, bool Tried);
  void Merge(TMedium& M);

  mutable std::mutex FLock;
  std::condition_variable FClaimEnded;
  std::map<TMediumKey, TMedium> FMedia;
};

}  // namespace kw
