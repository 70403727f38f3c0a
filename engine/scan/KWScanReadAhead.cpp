#include "engine/scan/KWScanReadAhead.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWStreams64.h"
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
// Bytes of one read, and of the ring at least (never fewer slots than the readers and the two the taker
// holds). A small ring keeps what the reading threads copied in the cache until the scan thread reads it:
// with 8 MiB the scan measured 8 % slower, with 1 MiB (of smaller reads) 17 % slower.
constexpr size_t READ_BYTES = size_t(1) << 20;
constexpr size_t RING_BYTES = size_t(3) << 20;
// Threads copying out of the page cache at once when positional reads reach the sectors, each marking what it
// copied (the classifier's, the checkers' and the adapters' triage): with the carving checkers and an adapter's
// triage on them, each thread more up to four cut the full scan's time, two fewer than the cores left the scan
// thread short of one. Never more than the cores but one, nor fewer than two. The cores are those the process
// may run on: readers beyond them only wait for a core the scan thread needs.
size_t ProcessCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t ParallelReaders() {
  const size_t cores = ProcessCores();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 2, 4);
}
// Reading threads triage what they read, while it is still in the cache; a chunk is handed over once, and with
// reads of 256 KiB the hand-overs and the wake-ups they take cost the full scan on two cores an eighth of its time.
// Reads of 1 MiB, as one reader takes, gained another twentieth, but a ring of at least four of them holds more
// than the 3 MiB above.
constexpr size_t PARALLEL_READ_BYTES = size_t(512) << 10;
constexpr size_t PAGE_BYTES = 4096;
constexpr size_t TAKER_BATCH = 2;

// Positional reads of a file stream: the stream keeps no state but its position, which they leave alone. A
// short read is left to the shared path.
class THandleSectorReader : public TParallelSectorReader {
public:
  THandleSectorReader(const THandleStream64& File, Cardinal BytesPerSector)
      : FFile(File), FBytesPerSector(BytesPerSector) {}

  bool ReadSectors(TSector First, Cardinal Count, void* Buffer) override {
    const Int64 n = Int64(Count) * FBytesPerSector;
    if (First > UInt64(INT64_MAX) / FBytesPerSector) return false;
    return FFile.ReadAt(Buffer, n, Int64(First * FBytesPerSector)) == n;
  }

private:
  const THandleStream64& FFile;
  Cardinal FBytesPerSector;
};

// The positional reader of the device or file a view of the scan reads, when it reads whole sectors of it.
std::unique_ptr<TParallelSectorReader> ParallelReaderOf(TStream64& Source, Cardinal BytesPerSector) {
  auto* view = dynamic_cast<TSharedStreamView*>(&Source);
  if (!view) return nullptr;
  if (auto* file = dynamic_cast<THandleStream64*>(&view->Source()); file && file->Handle() >= 0)
    return std::make_unique<THandleSectorReader>(*file, BytesPerSector);
  auto* disk = dynamic_cast<TDiskStream*>(&view->Source());
  if (!disk || !disk->Drives() || disk->BytesPerSector() != BytesPerSector) return nullptr;
  return OpenParallelReader(*disk->Drives(), disk->DiskIndex());
}

bool Cancelled(bool* Flag) { return std::atomic_ref<bool>(*Flag).load(std::memory_order_relaxed); }
}  // namespace

TScanReadAhead::TScanReadAhead(TStream64& Source, bool* ReadCancel, Int64 BaseSector, Cardinal BytesPerSector,
                               UInt64 Count, std::unique_ptr<TParallelSectorReader> Parallel,
                               TChunkExamine Examine, size_t Readers)
    : FSource(Source), FReadCancel(ReadCancel), FBase(BaseSector), FBytesPerSector(BytesPerSector), FCount(Count),
      FExamine(std::move(Examine)) {
  const size_t bps = std::max<Cardinal>(BytesPerSector, 1);
  auto chunkOf = [&](size_t Bytes) {
    return std::max<Cardinal>(BLOCK_READ_LENGTH, Cardinal(Bytes / bps) / BLOCK_READ_LENGTH * BLOCK_READ_LENGTH);
  };
  FChunk = chunkOf(READ_BYTES);
  // The positional readers take 32-bit sectors: the chunks past them are read through the stream.
  if (FCount > FChunk && BaseSector >= 0 && BaseSector <= Int64(UINT32_MAX))
    FParallel = Parallel ? std::move(Parallel) : ParallelReaderOf(Source, BytesPerSector);
  if (FParallel) FChunk = chunkOf(PARALLEL_READ_BYTES);
  FChunks = (size_t(FCount) + FChunk - 1) / FChunk;
  const size_t readers = FParallel ? std::min(Readers ? Readers : ParallelReaders(), FChunks) : 1;
  // Reader r reads chunks r, r + readers, ... and the slots are a multiple of the readers, so that a slot is
  // always written by one thread: into a slot that another core wrote and triaged last, the kernel's copy
  // takes every line over from that core (the scan with no checker on two cores took a third longer). Where
  // the readers do not divide the ring's slots, the chunks shrink, so that the ring stays as large.
  FSlotCount = std::max<size_t>(readers + 2, RING_BYTES / (size_t(FChunk) * bps));
  FSlotCount = (FSlotCount + readers - 1) / readers * readers;
  if (FParallel && FSlotCount * FChunk * bps > RING_BYTES) {
    FChunk = chunkOf(RING_BYTES / FSlotCount);
    FChunks = (size_t(FCount) + FChunk - 1) / FChunk;
  }
  FRingSectors = UInt64(FSlotCount) * FChunk;
  // On page boundaries: the kernel's copy into the ring and the classifiers' wide loads then never straddle a
  // cache line at a sector's start (the general allocator gives large blocks 16 bytes past a page).
  const size_t ringBytes =
      ((size_t(FRingSectors) + SCAN_LOOKAHEAD_SECTORS) * bps + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
  FData.reset(static_cast<Byte*>(std::aligned_alloc(PAGE_BYTES, ringBytes)));
  if (!FData) throw std::bad_alloc();
  if (FExamine) {
    FMarks.assign(size_t(FRingSectors), 0);
    FPlaces.assign(size_t(FRingSectors), 0);
  }
  FOk.assign(FSlotCount, false);
  FDone.assign(FSlotCount, SIZE_MAX);
  FRunning = readers;
  FSlotFree = std::vector<std::condition_variable>(readers);
  for (size_t i = 0; i < readers; ++i) FThreads.emplace_back([this, i] { Run(i); });
}

TScanReadAhead::~TScanReadAhead() { Stop(); }

void TScanReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  // The device layer reads this flag between its retries.
  std::atomic_ref<bool>(*FReadCancel).store(true, std::memory_order_relaxed);
  WakeAll();
  for (std::thread& t : FThreads)
    if (t.joinable()) t.join();
}

bool TScanReadAhead::ReadChunk(size_t Chunk, Byte* Dest, Cardinal Count) {
  const Int64 first = FBase + Int64(UInt64(Chunk) * FChunk);
  if (FParallel && first >= 0 && FParallel->ReadSectors(TSector(first), Count, Dest))
    return true;
  // Through the shared path, which asks about what it cannot read: only once every chunk before this one
  // is in, so that questions come once and in the device's order.
  {
    std::unique_lock<std::mutex> g(FLock);
    ++FOrderWaiters;
    FOrder.wait(g, [&] { return FStop || FProduced == Chunk; });
    --FOrderWaiters;
    if (FStop) return false;
  }
  return ReadSectors(FSource, first, FBytesPerSector, Count, Dest, BAD_SECTOR_READ_REPEAT, nullptr);
}

void TScanReadAhead::Run(size_t Reader) {
  try {
    for (size_t chunk = Reader;; chunk += FSlotFree.size()) {
      {
        std::unique_lock<std::mutex> g(FLock);
        FSlotFree[Reader].wait(g, [&] { return FStop || chunk >= FChunks || chunk - FReleased < FSlotCount; });
        if (FStop || chunk >= FChunks) break;
      }
      const UInt64 at = UInt64(chunk) * FChunk;
      const size_t slot = chunk % FSlotCount;
      const Cardinal count = Cardinal(std::min<UInt64>(FChunk, FCount - at));
      Byte* dest = FData.get() + slot * FChunk * size_t(FBytesPerSector);
      // This reader's next chunk is read ahead while it reads and marks this one: the device's own read-ahead
      // is off for these reads, and would guess wrong among several readers anyway.
      if (FParallel && chunk + FSlotFree.size() < FChunks) {
        const UInt64 next = UInt64(chunk + FSlotFree.size()) * FChunk;
        FParallel->Expect(TSector(FBase + Int64(next)), Cardinal(std::min<UInt64>(FChunk, FCount - next)));
      }
      const bool ok = ReadChunk(chunk, dest, count) && !Cancelled(FReadCancel);
      // The first slot's head also lies behind the ring, where the last slot's sectors look ahead.
      if (ok && slot == 0)
        std::memcpy(FData.get() + size_t(FRingSectors) * FBytesPerSector, dest,
                    size_t(std::min<Cardinal>(count, SCAN_LOOKAHEAD_SECTORS)) * FBytesPerSector);
      // Marked here, while the chunk is still in this core's cache.
      if (ok && FExamine)
        FExamine(at, dest, count, FMarks.data() + slot * size_t(FChunk), FPlaces.data() + slot * size_t(FChunk));
      bool in = false, order = false;
      {
        std::lock_guard<std::mutex> g(FLock);
        FOk[slot] = ok;
        FDone[slot] = chunk;
        for (; FProduced < FChunks && FDone[FProduced % FSlotCount] == FProduced; ++FProduced) in = true;
        order = in && FOrderWaiters > 0;
        in = in && FProduced >= FWanted;
        if (!ok) FStop = true;
      }
      if (!ok) {
        WakeAll();
        break;
      }
      if (in) FTaker.notify_one();
      if (order) FOrder.notify_all();
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(FLock);
    if (!FError) FError = std::current_exception();
    FStop = true;
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    --FRunning;
  }
  WakeAll();
}

bool TScanReadAhead::TakeNext() {
  std::unique_lock<std::mutex> g(FLock);
  // A taker that waits is woken for two chunks where the ring holds them: when it outpaces the readers, a wake-up
  // per chunk cost the scan on two cores a twentieth of its time.
  if (FProduced == FTaken) {
    FWanted = std::min({FTaken + TAKER_BATCH, FChunks, FReleased + FSlotCount});
    FTaker.wait(g, [&] { return FProduced >= FWanted || FRunning == 0; });
    FWanted = 0;
  }
  if (FProduced == FTaken) {
    if (FError) std::rethrow_exception(FError);
    return false;
  }
  const size_t slot = FTaken++ % FSlotCount;
  if (!FOk[slot]) return false;
  FTakenEnd = std::min<UInt64>(FTakenEnd + FChunk, FCount);
  return true;
}

void TScanReadAhead::ReleaseBefore(UInt64 P) {
  size_t from, to;
  {
    std::lock_guard<std::mutex> g(FLock);
    from = FReleased;
    to = size_t(std::min<UInt64>(FTaken, P / FChunk));
    if (to <= from) return;
    FReleased = to;
  }
  // Readers sleep only on a full ring. Only the reader whose next chunk a freed slot takes is woken: woken all
  // at once, they would queue for the cores the scan thread needs, with work for only one of them.
  const size_t readers = FSlotFree.size();
  for (size_t c = from; c < std::min(to, from + readers); ++c) FSlotFree[c % readers].notify_one();
}

void TScanReadAhead::WakeAll() {
  FTaker.notify_all();
  for (std::condition_variable& c : FSlotFree) c.notify_all();
  FOrder.notify_all();
}

void TScanReadAhead::FoldBack(UInt64 P) {
  std::memmove(FData.get(), FData.get() + size_t(FRingSectors) * FBytesPerSector,
               size_t(std::min<UInt64>(FCount - P, SCAN_LOOKAHEAD_SECTORS)) * FBytesPerSector);
}

}  // namespace kw
