#include "engine/scan/KWScanReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/scan/KWScanResult.h"

namespace kw {

// ---- TSharedStreamView ----

TSharedStreamView::TSharedStreamView(TStream64& Source, std::mutex& Lock, bool* ACancel)
    : FSource(Source), FSectorSource(dynamic_cast<TSectorStream*>(&Source)), FLock(Lock) {
  pCancel = ACancel;
  std::lock_guard<std::mutex> g(FLock);
  const Int64 at = FSource.Seek64(0, soFromCurrent);
  FSize = std::max<Int64>(0, FSource.Seek64(0, soFromEnd));
  FSource.Seek64(at, soFromBeginning);
}

Int64 TSharedStreamView::Read64(void* Buffer, Int64 Count) {
  if (Count <= 0) return 0;
  std::lock_guard<std::mutex> g(FLock);
  struct TLend {
    TSectorStream* S;
    bool* Saved;
    ~TLend() {
      if (S) S->pCancel = Saved;
    }
  } lend{FSectorSource, FSectorSource ? FSectorSource->pCancel : nullptr};
  if (FSectorSource) FSectorSource->pCancel = pCancel;
  if (FSource.Seek64(FPosition, soFromBeginning) != FPosition) return 0;
  const Int64 got = FSource.Read64(Buffer, Count);
  if (got > 0) FPosition += got;
  return std::max<Int64>(got, 0);
}

Int64 TSharedStreamView::Write64(const void*, Int64) { return 0; }

Int64 TSharedStreamView::Seek64(Int64 Offset, Word Origin) {
  switch (Origin) {
    case soFromBeginning: FPosition = Offset; break;
    case soFromCurrent: FPosition += Offset; break;
    case soFromEnd: FPosition = FSize + Offset; break;
    default: return -1;
  }
  return FPosition;
}

// ---- TScanReadAhead ----

namespace {
// Bytes of one read, and of the ring at most (never fewer than three slots: two are held by the taker). A
// small ring keeps what the reading thread copied in the cache until the scan thread reads it: with 8 MiB the
// scan measured 8 % slower.
constexpr size_t READ_BYTES = size_t(1) << 20;
constexpr size_t RING_BYTES = size_t(3) << 20;
}  // namespace

TScanReadAhead::TScanReadAhead(TStream64& Source, bool* ReadCancel, Int64 BaseSector, Cardinal BytesPerSector,
                               Cardinal Count)
    : FSource(Source), FReadCancel(ReadCancel), FBase(BaseSector), FBytesPerSector(BytesPerSector), FCount(Count) {
  const size_t bps = std::max<Cardinal>(BytesPerSector, 1);
  FChunk = std::max<Cardinal>(BLOCK_READ_LENGTH, Cardinal(READ_BYTES / bps) / BLOCK_READ_LENGTH * BLOCK_READ_LENGTH);
  FSlots = std::max<size_t>(3, RING_BYTES / (size_t(FChunk) * bps));
  FRingSectors = UInt64(FSlots) * FChunk;
  FData.resize((size_t(FRingSectors) + SCAN_LOOKAHEAD_SECTORS) * bps);
  FOk.assign(FSlots, false);
  FThread = std::thread([this] { Run(); });
}

TScanReadAhead::~TScanReadAhead() { Stop(); }

void TScanReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  // The device layer reads this flag between its retries.
  std::atomic_ref<bool>(*FReadCancel).store(true, std::memory_order_relaxed);
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TScanReadAhead::Run() {
  try {
    for (UInt64 at = 0; at < FCount;) {
      size_t slot;
      {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [&] { return FStop || FProduced - FReleased < FSlots; });
        if (FStop) break;
        slot = FProduced % FSlots;
      }
      const Cardinal count = Cardinal(std::min<UInt64>(FChunk, FCount - at));
      Byte* dest = FData.data() + slot * FChunk * size_t(FBytesPerSector);
      const bool read = ReadSectors(FSource, FBase + Int64(at), FBytesPerSector, count, dest, BAD_SECTOR_READ_REPEAT, nullptr);
      const bool ok = read && !std::atomic_ref<bool>(*FReadCancel).load(std::memory_order_relaxed);
      // The first slot's head also lies behind the ring, where the last slot's sectors look ahead.
      if (ok && slot == 0)
        std::memcpy(FData.data() + size_t(FRingSectors) * FBytesPerSector, dest,
                    size_t(std::min<Cardinal>(count, SCAN_LOOKAHEAD_SECTORS)) * FBytesPerSector);
      {
        std::lock_guard<std::mutex> g(FLock);
        FOk[slot] = ok;
        ++FProduced;
      }
      FChanged.notify_all();
      if (!ok) break;
      at += count;
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(FLock);
    FError = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FEnded = true;
  }
  FChanged.notify_all();
}

bool TScanReadAhead::TakeNext() {
  std::unique_lock<std::mutex> g(FLock);
  FChanged.wait(g, [&] { return FProduced > FTaken || FEnded; });
  if (FProduced == FTaken) {
    if (FError) std::rethrow_exception(FError);
    return false;
  }
  const size_t slot = FTaken++ % FSlots;
  if (!FOk[slot]) return false;
  FTakenEnd = std::min<UInt64>(FTakenEnd + FChunk, FCount);
  return true;
}

void TScanReadAhead::ReleaseBefore(UInt64 P) {
  bool released = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    while (FReleased < FTaken && UInt64(FReleased + 1) * FChunk <= P) {
      ++FReleased;
      released = true;
    }
  }
  if (released) FChanged.notify_all();
}

void TScanReadAhead::FoldBack(UInt64 P) {
  std::memmove(FData.data(), FData.data() + size_t(FRingSectors) * FBytesPerSector,
               size_t(std::min<UInt64>(FCount - P, SCAN_LOOKAHEAD_SECTORS)) * FBytesPerSector);
}

}  // namespace kw
