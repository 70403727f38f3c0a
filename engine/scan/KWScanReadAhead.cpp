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
// A block from the page cache takes microseconds, less than putting a thread to sleep and waking it: a
// short spin first keeps both threads awake then.
template <class F>
bool SpinFor(F Ready) {
  for (int i = 0; i < 4000; ++i) {
    if (Ready()) return true;
    if (i % 64 == 63) std::this_thread::yield();
  }
  return false;
}
}  // namespace

TScanReadAhead::TScanReadAhead(TStream64& Source, bool* ReadCancel, Int64 BaseSector, Cardinal BytesPerSector,
                               Cardinal Count)
    : FSource(Source),
      FReadCancel(ReadCancel),
      FBase(BaseSector),
      FBytesPerSector(BytesPerSector),
      FCount(Count),
      FData(SLOTS * SLOT_SECTORS * size_t(BytesPerSector)) {
  FThread = std::thread([this] { Run(); });
}

TScanReadAhead::~TScanReadAhead() { Stop(); }

void TScanReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
    FStopSeen.store(true, std::memory_order_release);
  }
  // The device layer reads this flag between its retries.
  std::atomic_ref<bool>(*FReadCancel).store(true, std::memory_order_relaxed);
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TScanReadAhead::Run() {
  try {
    Int64 at = 0;
    Cardinal count = std::min<Cardinal>(FCount, SCAN_LOOKAHEAD_SECTORS);
    UInt64 p = 0;
    while (count > 0) {
      size_t slot;
      SpinFor([&] { return FStopSeen.load(std::memory_order_acquire) || FProduced - FReleasedSeen.load(std::memory_order_acquire) < SLOTS; });
      {
        std::unique_lock<std::mutex> g(FLock);
        FChanged.wait(g, [&] { return FStop || FProduced - FReleased < SLOTS; });
        if (FStop) break;
        slot = FProduced % SLOTS;
      }
      const size_t offset = at == 0 ? BLOCK_READ_LENGTH : SCAN_LOOKAHEAD_SECTORS;
      Byte* dest = FData.data() + (slot * SLOT_SECTORS + offset) * FBytesPerSector;
      const bool read = ReadSectors(FSource, FBase + at, FBytesPerSector, count, dest, BAD_SECTOR_READ_REPEAT, nullptr);
      const bool ok = read && !std::atomic_ref<bool>(*FReadCancel).load(std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> g(FLock);
        FOk[slot] = ok;
        ++FProduced;
        FProducedSeen.store(FProduced, std::memory_order_release);
      }
      FChanged.notify_all();
      if (!ok) break;
      // The next read of the loop: the block behind the look-ahead of position p.
      if (at != 0) p += BLOCK_READ_LENGTH;
      if (p + SCAN_LOOKAHEAD_SECTORS >= FCount) break;
      at = Int64(p) + SCAN_LOOKAHEAD_SECTORS;
      count = Cardinal(std::min<UInt64>(BLOCK_READ_LENGTH, FCount - p - SCAN_LOOKAHEAD_SECTORS));
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(FLock);
    FError = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FEnded = true;
    FProducedSeen.store(FProduced + 1, std::memory_order_release);  // wakes a spinning taker
  }
  FChanged.notify_all();
}

Byte* TScanReadAhead::TakeNext(bool& Ok) {
  SpinFor([&] { return FProducedSeen.load(std::memory_order_acquire) > FTaken; });
  std::unique_lock<std::mutex> g(FLock);
  FChanged.wait(g, [&] { return FProduced > FTaken || FEnded; });
  if (FProduced == FTaken) {
    if (FError) std::rethrow_exception(FError);
    Ok = false;
    return nullptr;
  }
  const size_t slot = FTaken++ % SLOTS;
  Ok = FOk[slot];
  return FData.data() + slot * SLOT_SECTORS * FBytesPerSector;
}

void TScanReadAhead::Release() {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FReleased < FTaken) ++FReleased;
    FReleasedSeen.store(FReleased, std::memory_order_release);
  }
  FChanged.notify_all();
}

}  // namespace kw
