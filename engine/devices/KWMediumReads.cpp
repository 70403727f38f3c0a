#include "engine/devices/KWMediumReads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace kw {

namespace {
std::atomic<bool> gCareful{true};
std::atomic<UInt64> gBadAreaMicroseconds{0};

// Adds the wall time of its scope to the time spent on bad areas.
class TBadAreaTime {
public:
  TBadAreaTime() : FStart(std::chrono::steady_clock::now()) {}
  ~TBadAreaTime() {
    const auto spent = std::chrono::steady_clock::now() - FStart;
    gBadAreaMicroseconds.fetch_add(UInt64(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()),
                                   std::memory_order_relaxed);
  }
  TBadAreaTime(const TBadAreaTime&) = delete;
  TBadAreaTime& operator=(const TBadAreaTime&) = delete;

private:
  std::chrono::steady_clock::time_point FStart;
};
thread_local TMediumReadNotes* tlNotes = nullptr;

// What this thread's cached reads found of the page cache. A reader whose reads come whole from it without a
// hint for them gives no hints until one does not: the bytes are there already, and each hint costs the kernel
// a look at every page of it (a twentieth of a scan of a cached disk).
struct TCacheSeen {
  TMediumKey Key;
  UInt64 HintFirst = 0, HintEnd = 0;  // the bytes of the last hint
  bool Warm = false;
};
thread_local TCacheSeen tlCache;

// Pieces of the scan's size and alignment on a block device, which are read around the cache.
constexpr size_t DIRECT_PIECE_BYTES = size_t(64) << 10;
bool DirectPiece(const TReadOnlyDevice& Dev, const void* Out, size_t Count, UInt64 Offset) {
  const UInt64 unit = std::max<UInt64>(Dev.DirectAlignment(), 512);
  return Dev.IsBlockDevice() && Count >= DIRECT_PIECE_BYTES && Count % unit == 0 && Offset % unit == 0 &&
         reinterpret_cast<uintptr_t>(Out) % 4096 == 0;
}

void NoteCachedRead(const TMediumKey& Key, UInt64 First, UInt64 End, bool Whole) {
  TCacheSeen& c = tlCache;
  if (c.Key != Key) c = {Key};
  const bool hinted = First < c.HintEnd && c.HintFirst < End;
  if (!Whole) c.Warm = false;
  else if (!hinted) c.Warm = true;
}

// The errors a disk gives for a block it cannot deliver; any other (the end of the data, a device gone, a bad
// request) is no property of the block and is not remembered.
bool IsUnreadableBlock(int Err) {
  return Err == EIO || Err == ENODATA || Err == EILSEQ || Err == EBADMSG || Err == EREMOTEIO || Err == ETIMEDOUT;
}

bool Cancelled(const bool* Cancel) {
  return Cancel && std::atomic_ref<const bool>(*Cancel).load(std::memory_order_relaxed);
}

// Runs come in the order of the medium, so that a run found now and one known before that touch are one area.
void AddUnanswered(TMediumReadResult& Result, const TUnreadableRun& Run, int Err) {
  if (Result.Unanswered.empty()) Result.UnreadableText = SystemErrorText(Err);
  if (!Result.Unanswered.empty() && Result.Unanswered.back().End == Run.First) Result.Unanswered.back().End = Run.End;
  else Result.Unanswered.push_back({Run.First, Run.End, false});
}

struct TAlignedFree {
  void operator()(void* P) const { FreeAlignedBuffer(P); }
};

class TMediumReader {
public:
  TMediumReader(const TReadOnlyDevice& Dev, Byte* Buffer, UInt64 Offset, size_t BlockSize, const bool* Cancel,
                TMediumReadResult& Result)
      : FDev(Dev), FOut(Buffer), FOffset(Offset), FBlockSize(std::max<size_t>(BlockSize, 4096)), FCancel(Cancel),
        FUnit(std::max<UInt64>(Dev.DirectAlignment(), 512)), FResult(Result),
        FMemory(TUnreadableSectors::Global()), FKey(Dev.MediumKey()),
        FMediumEnd(Dev.SizeInBytes() ? Dev.SizeInBytes() / FUnit * FUnit : ~UInt64(0)),
        FMaxStep(std::max<UInt64>(UInt64(1) << 20, Dev.SizeInBytes() / 1024 / FUnit * FUnit)) {}

  // Reads [First, End): through the cache while the medium looks intact, around it once it is failing.
  bool Read(UInt64 First, UInt64 End) {
    UInt64 at = First;
    // Asked before each piece: another reader may find a bad block meanwhile, and from then on the cache would
    // ask the disk for it again. The cache reads no further than the piece, in small pages: a piece that meets
    // a bad area costs its own request and one page's.
    while (at < End) {
      const size_t n = size_t(std::min<UInt64>(FBlockSize, End - at));
      int err = 0;
      // A large piece of a block device goes around the cache while the medium looks intact, unless the cache
      // holds it whole: read without the kernel's read-ahead, the cache would take it in pages of 4 KiB, at
      // twice the work of a plain read.
      if (DirectPiece(FDev, Out(at), n, at) && !FDev.CachedWhole(at, n)) {
        if (FMemory.IsFailing(FKey)) break;
        const size_t got = FDev.ReadDirectAt(Out(at), n, at, err);
        if (got == n) {
          at += n;
          continue;
        }
        if (err != EINVAL) {
          const bool ended = err == 0 && FDev.SizeInBytes() && at + got >= FDev.SizeInBytes();
          if (ended || (err != 0 && !IsUnreadableBlock(err))) return Fail(at + got, err);
          FMemory.SetFailing(FKey);
          const UInt64 pieceEnd = at + n;
          if (!ReadPiece(at + got / FUnit * FUnit, pieceEnd, false)) return false;
          at = pieceEnd;
          continue;
        }
      }
      // Another reader in these bytes is waited for: then they are cached, or the medium is failing.
      if (!FMemory.ClaimCached(FKey, at, at + n)) break;
      bool warm = false;
      const size_t got = FDev.ReadCachedAt(Out(at), n, at, err, &warm);
      NoteCachedRead(FKey, at, at + n, warm);
      if (got == n) {
        FMemory.Unclaim(FKey, at, at + n);
        at += n;
        continue;
      }
      const bool ended = err == 0 && FDev.SizeInBytes() && at + got >= FDev.SizeInBytes();
      const bool bad = !ended && (err == 0 || IsUnreadableBlock(err));
      // Blocks the cached read delivered are whole. The rest of the piece holds a bad block, which the cache
      // asked for already (a read that ended early without a reason is one too, at the block after): the medium
      // is failing from now on, before the readers waiting for these bytes go on, so that none of them and no
      // other reader's next piece goes through the cache; the rest is read block by block around it, and what
      // follows as on any failing medium.
      if (bad) FMemory.SetFailing(FKey);
      FMemory.Unclaim(FKey, at, at + n);
      if (!bad) return Fail(at + got, err);
      const UInt64 pieceEnd = at + n;
      if (!ReadPiece(at + got / FUnit * FUnit, pieceEnd, false)) return false;
      at = pieceEnd;
    }
    for (; at < End; at = std::min<UInt64>(End, at + FBlockSize)) {
      if (Cancelled(FCancel)) return Fail(at, ECANCELED);
      if (!ReadPiece(at, std::min<UInt64>(End, at + FBlockSize), true)) return false;
    }
    return true;
  }

  bool Fail(UInt64 At, int Err) {
    FResult.Failed = true;
    FResult.FailedAt = At;
    FResult.FailedText = Err ? SystemErrorText(Err) : std::string("Reached the end of the device");
    return false;
  }

private:
  Byte* Out(UInt64 At) const { return FOut + (At - FOffset); }

  // Reads [First, End) (at most a piece) around the cache, as one reader of the medium's disk at a time: the
  // blocks known to be bad are not read but given as zeros, the rest in one read where Whole, and where that
  // fails (or the cache's read failed already) one block at a time until a block fails, whose area is then
  // explored (Explore) instead of being read to its end.
  bool ReadPiece(UInt64 First, UInt64 End, bool Whole) {
    std::lock_guard<std::mutex> disk(FMemory.DiskLock(FKey));
    FPieceFirst = First;
    FPieceEnd = End;
    // Areas the user asked to read again: every block of them, one at a time.
    for (auto [f, e] : FMemory.TakeScrapes(FKey, First, End)) {
      TBadAreaTime spent;
      for (UInt64 block = f / FUnit * FUnit; block < e; block += FUnit)
        if (!Scrape(block)) return false;
    }
    UInt64 at = First;
    while (at < End) {
      TUnreadableRun r;
      const bool known = NextKnown(at, End, r);
      const UInt64 gapEnd = known ? r.First : End;
      if (at < gapEnd) {
        int err = 0;
        if (Whole && ReadAligned(at, gapEnd, err)) {
          at = gapEnd;
          continue;
        }
        if (Whole && !IsUnreadableBlock(err)) return Fail(at, err);
        // Once a read of the piece failed, a bad block is in no read beside its own.
        Whole = false;
        UInt64 bad = gapEnd;
        if (!ReadUntilBad(at, gapEnd, bad)) return false;
        if (bad < gapEnd && !Explore(bad)) return false;
        // The area found is known now: the next turn gives it as zeros.
        at = std::max(at, bad);
        continue;
      }
      std::memset(Out(r.First), 0, size_t(r.End - r.First));
      if (r.Answered) FResult.ZeroedBytes += r.End - r.First;
      else AddUnanswered(FResult, r, FUnreadableErr);
      at = r.End;
    }
    return true;
  }

  // The first known run in [At, End), widened to the blocks it touches and joined with the runs it then
  // touches, cut to [At, End).
  bool NextKnown(UInt64 At, UInt64 End, TUnreadableRun& Run) const {
    bool found = false;
    for (TUnreadableRun r : FMemory.Runs(FKey, At, End)) {
      r.First = std::max(At, r.First / FUnit * FUnit);
      r.End = std::min(End, (r.End + FUnit - 1) / FUnit * FUnit);
      if (!found) {
        Run = r;
        found = true;
      } else if (r.First <= Run.End) {
        Run.End = std::max(Run.End, r.End);
        Run.Answered = Run.Answered || r.Answered;
      } else {
        break;
      }
    }
    return found;
  }

  // Reads [First, End) one medium block at a time up to the first block that fails: Bad is that block, or End.
  bool ReadUntilBad(UInt64 First, UInt64 End, UInt64& Bad) {
    for (UInt64 block = First / FUnit * FUnit; block < End; block += FUnit) {
      if (Cancelled(FCancel)) return Fail(std::max(block, First), ECANCELED);
      const UInt64 from = std::max(block, First), to = std::min(block + FUnit, End);
      int err = 0;
      if (ReadAligned(from, to, err)) continue;
      if (!IsUnreadableBlock(err)) return Fail(from, err);
      FUnreadableErr = err;
      Bad = block;
      return true;
    }
    Bad = End;
    return true;
  }

  enum class TBlock { Read, Bad, Beyond };

  // Reads the medium block at Block alone; what of it lies in the piece goes to the buffer. A bad block is
  // remembered. Beyond: the data ended before it (no block of the medium).
  bool ReadOne(UInt64 Block, TBlock& What) {
    if (Cancelled(FCancel)) return Fail(std::max(Block, FPieceFirst), ECANCELED);
    if (Block + FUnit > FMediumEnd) {
      What = TBlock::Beyond;
      return true;
    }
    int err = 0;
    const UInt64 from = std::max(Block, FPieceFirst), to = std::min(Block + FUnit, FPieceEnd);
    if (from < to ? ReadAligned(from, to, err) : ReadAligned(Block, Block + FUnit, err, false)) {
      What = TBlock::Read;
      return true;
    }
    if (err == 0) {
      What = TBlock::Beyond;
      return true;
    }
    if (!IsUnreadableBlock(err)) return Fail(from < to ? from : Block, err);
    FUnreadableErr = err;
    (void)FMemory.Add(FKey, Block, Block + FUnit);
    What = TBlock::Bad;
    return true;
  }

  bool Scrape(UInt64 Block) {
    TBlock what;
    return ReadOne(Block, what);
  }

  // Block at Bad failed. Readable data first, the bad area cheaply: ahead with a step that grows fourfold while
  // the blocks it lands on fail, then back from the first block that read to the area's far edge, so that every
  // readable block around the area is read. The inside is then probed (Resolve): an area bad throughout costs a
  // bounded number of failing reads however large, its untried blocks remembered as unreadable; where readable
  // blocks turn up, every block around them is read.
  bool Explore(UInt64 Bad) {
    TBadAreaTime spent;
    (void)FMemory.Add(FKey, Bad, Bad + FUnit);
    std::vector<UInt64> tried = {Bad};
    // However far an area reaches (a disk that went away fails everywhere), one exploration ends after so many
    // failing steps; the reads past it find the rest.
    constexpr int MOST_STEPS = 16;
    UInt64 last = Bad, step = 8 * FUnit, good = 0;
    for (int steps = 0;; ++steps) {
      if (steps == MOST_STEPS) {
        good = last + FUnit;
        break;
      }
      UInt64 p = last + step;
      if (p + FUnit > FMediumEnd) {
        // The step is cut at the medium's end; past its last block the area ends there.
        if (FMediumEnd < FUnit || FMediumEnd - FUnit <= last) {
          good = last + FUnit;
          break;
        }
        p = (FMediumEnd - FUnit) / FUnit * FUnit;
      }
      if (!FMemory.Runs(FKey, p, p + FUnit).empty()) {
        // An area known already: this one runs into it.
        last = p;
        step = std::min(step * 4, FMaxStep);
        continue;
      }
      TBlock what;
      if (!ReadOne(p, what)) return false;
      if (what != TBlock::Bad) {
        good = p;
        break;
      }
      tried.push_back(p);
      last = p;
      step = std::min(step * 4, FMaxStep);
    }
    // Back from the block that read to the area's last bad block.
    UInt64 end = good;
    while (end - FUnit > last) {
      if (!FMemory.Runs(FKey, end - FUnit, end).empty()) break;
      TBlock what;
      if (!ReadOne(end - FUnit, what)) return false;
      if (what == TBlock::Bad) {
        tried.push_back(end - FUnit);
        break;
      }
      end -= FUnit;
    }
    std::sort(tried.begin(), tried.end());
    std::vector<std::pair<UInt64, UInt64>> inside;
    UInt64 at = Bad;
    for (UInt64 t : tried) {
      if (t > at) inside.emplace_back(at, t);
      at = std::max(at, t + FUnit);
    }
    if (at < end) inside.emplace_back(at, end);
    // Known runs in the inside (an area this one ran into) are not read again.
    std::vector<std::pair<UInt64, UInt64>> known;
    for (const TUnreadableRun& r : FMemory.Runs(FKey, Bad, end))
      known.emplace_back(r.First / FUnit * FUnit, (r.End + FUnit - 1) / FUnit * FUnit);
    return Resolve(Subtract(std::move(inside), known));
  }

  // The untried blocks Inside an area: few are read one by one; of more, probes spread over each stretch of
  // them, at most a stretch's worth apart (a readable stretch that long is always found), and no more than a
  // bound in all. All failing: the area is bad throughout, the rest stays untried. Those that read: the blocks
  // on either side of each are read up to the bad ones, and the rest is probed again.
  bool Resolve(std::vector<std::pair<UInt64, UInt64>> Inside) {
    constexpr UInt64 FEW = 12, MOST_PROBES = 32, STRETCH = 256 * 1024;
    for (;;) {
      UInt64 total = 0;
      for (const auto& [f, e] : Inside) total += (e - f) / FUnit;
      if (total == 0) return true;
      if (total <= FEW) {
        for (const auto& [f, e] : Inside)
          for (UInt64 b = f; b < e; b += FUnit)
            if (!Scrape(b)) return false;
        return true;
      }
      const UInt64 apart = std::max<UInt64>({1, STRETCH / FUnit, (total + MOST_PROBES - 1) / MOST_PROBES});
      // Each probe anywhere in its share, so that no rhythm of bad blocks hides the readable ones: a share of
      // each stretch, or of all of them when they are too many.
      std::vector<std::pair<UInt64, size_t>> probes;  // block, its stretch
      auto share = [&](size_t K, UInt64 From, UInt64 Blocks, UInt64 I) {
        probes.emplace_back(Inside[K].first + (From + Mix(Inside[K].first + I) % Blocks) * FUnit, K);
      };
      if (Inside.size() <= MOST_PROBES) {
        for (size_t k = 0; k < Inside.size(); ++k) {
          const UInt64 blocks = (Inside[k].second - Inside[k].first) / FUnit, n = (blocks + apart - 1) / apart;
          for (UInt64 i = 0; i < n; ++i) share(k, i * blocks / n, (i + 1) * blocks / n - i * blocks / n, i);
        }
      } else {
        size_t k = 0;
        UInt64 before = 0;  // blocks of the stretches ahead of Inside[k]
        for (UInt64 i = 0; i < MOST_PROBES; ++i) {
          const UInt64 index = i * total / MOST_PROBES + Mix(i) % (total / MOST_PROBES);
          while (index >= before + (Inside[k].second - Inside[k].first) / FUnit) {
            before += (Inside[k].second - Inside[k].first) / FUnit;
            ++k;
          }
          probes.emplace_back(Inside[k].first + (index - before) * FUnit, k);
        }
      }
      std::vector<std::pair<UInt64, UInt64>> tried;
      std::vector<std::pair<UInt64, size_t>> readable;
      for (const auto& [p, k] : probes) {
        TBlock what;
        if (!ReadOne(p, what)) return false;
        tried.emplace_back(p, p + FUnit);
        if (what != TBlock::Bad) readable.emplace_back(p, k);
      }
      if (readable.empty()) {
        for (const auto& [f, e] : Subtract(std::move(Inside), tried)) (void)FMemory.AddUntried(FKey, f, e);
        return true;
      }
      // Around each block that read, within its stretch and short of the probes beside it.
      for (const auto& [p, k] : readable) {
        UInt64 lower = Inside[k].first, upper = Inside[k].second;
        for (const auto& [f, e] : tried) {
          if (e <= p && e > lower) lower = e;
          if (f > p && f < upper) upper = f;
        }
        UInt64 lo = p, hi = p + FUnit;
        while (lo > lower) {
          TBlock what;
          if (!ReadOne(lo - FUnit, what)) return false;
          lo -= FUnit;
          if (what == TBlock::Bad) break;
        }
        while (hi < upper) {
          TBlock what;
          if (!ReadOne(hi, what)) return false;
          hi += FUnit;
          if (what == TBlock::Bad) break;
        }
        tried.emplace_back(lo, hi);
      }
      Inside = Subtract(std::move(Inside), tried);
    }
  }

  static UInt64 Mix(UInt64 X) {
    X ^= X >> 33;
    X *= 0xff51afd7ed558ccdULL;
    X ^= X >> 33;
    return X;
  }

  // Ranges minus Cut, both of whole blocks; Ranges in order.
  static std::vector<std::pair<UInt64, UInt64>> Subtract(std::vector<std::pair<UInt64, UInt64>> Ranges,
                                                         std::vector<std::pair<UInt64, UInt64>> Cut) {
    std::sort(Cut.begin(), Cut.end());
    std::vector<std::pair<UInt64, UInt64>> out;
    for (auto [f, e] : Ranges) {
      for (const auto& [cf, ce] : Cut) {
        if (ce <= f || cf >= e) continue;
        if (cf > f) out.emplace_back(f, cf);
        f = std::max(f, ce);
        if (f >= e) break;
      }
      if (f < e) out.emplace_back(f, e);
    }
    return out;
  }

  // Reads [First, End) (at most a piece) through the bounce buffer, whole blocks around it.
  bool ReadAligned(UInt64 First, UInt64 End, int& Err, bool Copy = true) {
    if (!FBounce) {
      FBounce.reset(static_cast<Byte*>(AllocAlignedBuffer(FBlockSize + 2 * FUnit)));
      if (!FBounce) throw std::bad_alloc();
    }
    const UInt64 a = First / FUnit * FUnit, b = (End + FUnit - 1) / FUnit * FUnit;
    const size_t n = size_t(b - a);
    size_t got = FDev.ReadDirectAt(FBounce.get(), n, a, Err);
    // A file system that takes no such reads (a block larger than ours) is read as usual.
    if (got < n && Err == EINVAL) got = FDev.ReadAt(FBounce.get(), n, a, Err);
    if (got < size_t(End - a)) return false;
    if (Copy) std::memcpy(Out(First), FBounce.get() + (First - a), size_t(End - First));
    return true;
  }

  const TReadOnlyDevice& FDev;
  Byte* FOut;
  UInt64 FOffset;
  size_t FBlockSize;
  const bool* FCancel;
  UInt64 FUnit;
  TMediumReadResult& FResult;
  TUnreadableSectors& FMemory;
  TMediumKey FKey;
  std::unique_ptr<Byte, TAlignedFree> FBounce;
  // The medium's end, and the longest step ahead over a bad area.
  UInt64 FMediumEnd;
  UInt64 FMaxStep;
  // The piece being read: what of it a block read alone delivers goes to the buffer.
  UInt64 FPieceFirst = 0, FPieceEnd = 0;
  int FUnreadableErr = EIO;
};
}  // namespace

TMediumReadScope::TMediumReadScope(const bool* Cancel) : FNotes(tlNotes), FOuter(tlNotes == nullptr) {
  if (FOuter) {
    FOwn.Cancel = Cancel;
    FNotes = tlNotes = &FOwn;
  }
}

TMediumReadScope::~TMediumReadScope() {
  if (FOuter) tlNotes = nullptr;
}

TZerosRefusedScope::TZerosRefusedScope() : FNotes(tlNotes) {
  if (!FNotes) return;
  FPrevious = FNotes->RefuseZeros;
  FNotes->RefuseZeros = true;
}

TZerosRefusedScope::~TZerosRefusedScope() {
  if (FNotes) FNotes->RefuseZeros = FPrevious;
}

TMediumReadNotes* CurrentMediumReadNotes() { return tlNotes; }

void NoteMediumRead(const TReadOnlyDevice& Dev, const TMediumReadResult& Result) {
  TMediumReadNotes* notes = tlNotes;
  if (!notes) return;
  notes->ZeroedBytes += Result.ZeroedBytes;
  if (Result.Unanswered.empty()) return;
  if (notes->Unanswered.empty()) notes->UnreadableText = Result.UnreadableText;
  notes->Medium = Dev.MediumKey();
  notes->Unanswered.insert(notes->Unanswered.end(), Result.Unanswered.begin(), Result.Unanswered.end());
}

std::string UnreadableAreaText(const std::string& Reason, UInt64 First, UInt64 End, UInt64 Untried) {
  std::string text = Reason;
  const UInt64 count = End > First ? End - First : 1;
  if (count < 2) return text;
  text += "\n\nThe unreadable area: sectors " + std::to_string(First) + " to " + std::to_string(First + count - 1) +
          " (" + std::to_string(count) + " sectors).";
  if (Untried > 0)
    text += " To spare the disk, " + std::to_string(Untried) +
            " of them were not read, as the sectors around them failed.";
  return text;
}

UInt64 BadAreaMilliseconds() { return gBadAreaMicroseconds.load(std::memory_order_relaxed) / 1000; }

void SetCarefulMediumReads(bool On) { gCareful.store(On, std::memory_order_relaxed); }
bool CarefulMediumReads() { return gCareful.load(std::memory_order_relaxed); }

void ExpectMedium(const TReadOnlyDevice& Dev, UInt64 Offset, size_t Count) {
  // Only a block device's reads go without the kernel's read-ahead: a file's are hinted by its file system.
  if (!CarefulMediumReads() || Count == 0 || !Dev.IsBlockDevice()) return;
  // A piece read around the cache needs no pages ahead of it.
  const UInt64 unit = std::max<UInt64>(Dev.DirectAlignment(), 512);
  if (Count >= DIRECT_PIECE_BYTES && Count % unit == 0 && Offset % unit == 0) return;
  TCacheSeen& seen = tlCache;
  if (seen.Key == Dev.MediumKey() && seen.Warm) return;
  seen = {Dev.MediumKey(), Offset, Offset + Count, false};
  TUnreadableSectors& memory = TUnreadableSectors::Global();
  // Claimed while the kernel sets up the pages: a reader of the same bytes then waits for them in the kernel
  // instead of setting up pages of its own between them.
  if (!memory.ClaimAhead(Dev.MediumKey(), Offset, Offset + Count)) return;
  Dev.ExpectCachedAt(Offset, Count);
  memory.Unclaim(Dev.MediumKey(), Offset, Offset + Count);
}

TMediumReadResult ReadMedium(const TReadOnlyDevice& Dev, void* Buffer, size_t Count, UInt64 Offset,
                             size_t BlockSize, const bool* Cancel) {
  TMediumReadResult result;
  auto* out = static_cast<Byte*>(Buffer);
  TMediumReader reader(Dev, out, Offset, BlockSize, Cancel, result);
  const UInt64 end = Offset + Count;
  if (!CarefulMediumReads()) {
    for (UInt64 at = Offset; at < end;) {
      const size_t n = size_t(std::min<UInt64>(std::max<size_t>(BlockSize, 4096), end - at));
      int err = 0;
      const size_t got = Dev.ReadAt(out + (at - Offset), n, at, err);
      if (got < n) {
        reader.Fail(at + got, err);
        return result;
      }
      at += n;
    }
    result.Ok = true;
    return result;
  }
  if (!reader.Read(Offset, end)) return result;
  result.Ok = result.Unanswered.empty();
  return result;
}

}  // namespace kw
