#include "engine/devices/KWMediumReads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kw {

namespace {
std::atomic<bool> gCareful{true};
thread_local TMediumReadNotes* tlNotes = nullptr;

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
        FMemory(TUnreadableSectors::Global()), FKey(Dev.MediumKey()) {}

  // Reads [First, End): through the cache while the medium looks intact, around it once it is failing.
  bool Read(UInt64 First, UInt64 End) {
    UInt64 at = First;
    // Asked before each piece: another reader may find a bad block meanwhile, and from then on the cache would
    // ask the disk for it again.
    while (at < End && !FMemory.IsFailing(FKey)) {
      const size_t n = size_t(std::min<UInt64>(FBlockSize, End - at));
      int err = 0;
      const size_t got = FDev.ReadAt(Out(at), n, at, err);
      if (got == n) {
        at += n;
        continue;
      }
      if (!IsUnreadableBlock(err)) return Fail(at + got, err);
      // Blocks the cached read delivered are whole. The rest of the piece holds a bad block, which the cache
      // asked for already: it is read block by block around the cache, and what follows as on any failing medium.
      FMemory.SetFailing(FKey);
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
  // fails (or the cache's read failed already) one block at a time.
  bool ReadPiece(UInt64 First, UInt64 End, bool Whole) {
    std::lock_guard<std::mutex> disk(FMemory.DiskLock(FKey));
    // A block is unreadable as a whole: a known run takes the blocks it touches.
    std::vector<TUnreadableRun> known;
    for (TUnreadableRun r : FMemory.Runs(FKey, First, End)) {
      r.First = std::max(First, r.First / FUnit * FUnit);
      r.End = std::min(End, (r.End + FUnit - 1) / FUnit * FUnit);
      if (!known.empty() && r.First <= known.back().End) {
        known.back().End = std::max(known.back().End, r.End);
        known.back().Answered = known.back().Answered || r.Answered;
      } else {
        known.push_back(r);
      }
    }
    UInt64 at = First;
    for (size_t i = 0; i <= known.size(); ++i) {
      const UInt64 gapEnd = i < known.size() ? known[i].First : End;
      if (at < gapEnd) {
        int err = 0;
        if (!Whole || !ReadAligned(at, gapEnd, err)) {
          if (Whole && !IsUnreadableBlock(err)) return Fail(at, err);
          if (!ReadBlocks(at, gapEnd)) return false;
        }
      }
      if (i == known.size()) break;
      const TUnreadableRun& r = known[i];
      std::memset(Out(r.First), 0, size_t(r.End - r.First));
      if (r.Answered) FResult.ZeroedBytes += r.End - r.First;
      else AddUnanswered(FResult, r, EIO);
      at = r.End;
    }
    return true;
  }

  // Reads [First, End) one medium block at a time, so that each bad block is asked for once and is all that is
  // lost: a block that fails is remembered and given as zeros.
  bool ReadBlocks(UInt64 First, UInt64 End) {
    for (UInt64 block = First / FUnit * FUnit; block < End; block += FUnit) {
      if (Cancelled(FCancel)) return Fail(std::max(block, First), ECANCELED);
      const UInt64 from = std::max(block, First), to = std::min(block + FUnit, End);
      int err = 0;
      if (ReadAligned(from, to, err)) continue;
      if (!IsUnreadableBlock(err)) return Fail(from, err);
      // The whole block failed, also where the read asked for part of it.
      std::memset(Out(from), 0, size_t(to - from));
      if (FMemory.Add(FKey, block, block + FUnit)) {
        FResult.ZeroedBytes += to - from;
        continue;
      }
      AddUnanswered(FResult, {from, to, false}, err);
    }
    return true;
  }

  // Reads [First, End) (at most a piece) through the bounce buffer, whole blocks around it.
  bool ReadAligned(UInt64 First, UInt64 End, int& Err) {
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
    std::memcpy(Out(First), FBounce.get() + (First - a), size_t(End - First));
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

void SetCarefulMediumReads(bool On) { gCareful.store(On, std::memory_order_relaxed); }
bool CarefulMediumReads() { return gCareful.load(std::memory_order_relaxed); }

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
