/*
 * Serves a file's bytes to the GUI thread in 64 KB blocks that a worker thread reads one at a
 * time. Fetch queues the missing block numbers, the worker reads each and posts it to the
 * application's thread, and Arrived stores it there, drops old blocks and emits blockArrived.
 * Present and Read look only at stored blocks. The block map, its order and the pinned range have
 * no lock, so these methods belong on the thread that runs qApp's events. A process-wide count and
 * generation let RetireSourceReads stop the workers of all sources at once.
 */
#include "recovery-ui/viewer/ViewerSource.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace kw::drisket {

namespace {
// The reads of all sources under way, and the engine's turn they belong to. Never freed: a worker left alone
// may end after the program's statics.
struct TSourceReads {
  std::mutex Lock;
  std::condition_variable Idle;
  int Busy = 0;
  uint64_t Generation = 0;
};
TSourceReads& SourceReads() {
  static auto* Reads = new TSourceReads;
  return *Reads;
}
}  // namespace

// Workers compare the generation and count themselves busy under this same lock, so none slips
// between: each either sees the new number and quits, or is already counted and waited for.
// Sources made afterwards take the new number and read normally.
void RetireSourceReads() {
  TSourceReads& R = SourceReads();
  std::unique_lock L(R.Lock);
  ++R.Generation;
  R.Idle.wait(L, [&] { return R.Busy == 0; });
}

// What the worker shares with the source; the worker keeps it (and the stream) alive after the source
// has gone while a read is still under way.
struct TViewerSource::TShared {
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<Int64> Queue;
  std::set<Int64> Queued;
  bool Stop = false;
  bool InRead = false;
  std::unique_ptr<TStream64> Stream;
  Int64 Size = 0;
  QPointer<TViewerSource> Owner;
  std::thread Worker;
};

TViewerSource::TViewerSource(std::unique_ptr<TStream64> Stream, QObject* Parent)
    : QObject(Parent), FShared(std::make_shared<TShared>()) {
  FSize = Stream ? std::max<Int64>(0, Stream->GetSize()) : 0;
  FShared->Stream = std::move(Stream);
  FShared->Size = FSize;
  FShared->Owner = this;
  std::shared_ptr<TShared> S = FShared;
  uint64_t Generation;
  {
    // Taken here rather than in the thread, so that a retirement before the worker's first read
    // stops it too.
    std::lock_guard L(SourceReads().Lock);
    Generation = SourceReads().Generation;
  }
  FShared->Worker = std::thread([S, Generation] {
    TSourceReads& Reads = SourceReads();
    for (;;) {
      Int64 Index = 0;
      {
        std::unique_lock L(S->Lock);
        S->Wake.wait(L, [&] { return S->Stop || !S->Queue.empty(); });
        if (S->Stop) return;
        Index = S->Queue.front();
        S->Queue.pop_front();
        S->Queued.erase(Index);
        S->InRead = true;
      }
      {
        std::lock_guard L(Reads.Lock);
        // The engine whose devices the stream reads has moved on: nothing is read any more.
        if (Reads.Generation != Generation) return;
        ++Reads.Busy;
      }
      const Int64 Offset = Index * BlockSize;
      // The last block is shorter: in a file of 100000 bytes block 1 gets 100000 - 65536 = 34464.
      // Fetch queues only blocks that start inside the file, so the size stays above zero.
      auto Data = std::make_shared<std::vector<Byte>>(size_t(std::min(BlockSize, S->Size - Offset)));
      Int64 Got = 0;
      try {
        if (S->Stream && S->Stream->Seek64(Offset, soFromBeginning) == Offset)
          while (Got < Int64(Data->size())) {
            const Int64 N = S->Stream->Read64(Data->data() + Got, Int64(Data->size()) - Got);
            if (N <= 0) break;
            Got += N;
          }
      } catch (...) {
        // An unreadable block shows as far as it was read.
      }
      {
        // The stream is no longer needed once the bytes are in Data, so RetireSourceReads waits
        // for the read alone and not for the GUI thread to take the block.
        std::lock_guard L(Reads.Lock);
        if (--Reads.Busy == 0) Reads.Idle.notify_all();
      }
      Data->resize(size_t(Got));
      {
        std::lock_guard L(S->Lock);
        S->InRead = false;
        if (S->Stop) return;
      }
      // The worker only carries this pointer along; it is tested in the queued call, on the
      // application's thread, where a source destroyed meanwhile reads as null and the block is
      // dropped.
      QPointer<TViewerSource> Owner = S->Owner;
      QMetaObject::invokeMethod(
          qApp, [Owner, Index, Data] {
            if (Owner) Owner->Arrived(Index, Data);
          },
          Qt::QueuedConnection);
    }
  });
}

TViewerSource::~TViewerSource() {
  bool InRead;
  {
    // Stop is set and InRead read under one lock: InRead false means the worker will meet Stop
    // before another read, so joining it is short.
    std::lock_guard L(FShared->Lock);
    FShared->Stop = true;
    FShared->Queue.clear();
    InRead = FShared->InRead;
  }
  FShared->Wake.notify_all();
  // Never wait on a read of a failing disk: the worker ends by itself once it returns.
  if (InRead)
    FShared->Worker.detach();
  else
    FShared->Worker.join();
}

// Overlap of two half-open ranges: a pin of [70000, 140000) holds blocks 1 and 2 but not block 0,
// which ends at 65536. With both ends 0 nothing is pinned.
bool TViewerSource::Pinned(Int64 Index) const {
  return Index * BlockSize < FPinEnd && (Index + 1) * BlockSize > FPinStart;
}

// An empty range or one outside the file counts as present, so nobody waits for bytes that cannot
// come.
bool TViewerSource::Present(Int64 Offset, Int64 Count) const {
  const Int64 End = std::min(Offset + Count, FSize);
  if (Offset < 0 || Offset >= End) return true;
  for (Int64 I = Offset / BlockSize; I <= (End - 1) / BlockSize; ++I)
    if (!FBlocks.count(I)) return false;
  return true;
}

void TViewerSource::Fetch(Int64 Offset, Int64 Count, bool Pin) {
  const Int64 End = std::min(Offset + Count, FSize);
  if (Pin) {
    // A new pin replaces the former one, even when the range is empty; the maximum keeps
    // PinnedSize from going negative.
    FPinStart = Offset;
    FPinEnd = std::max(Offset, End);
  }
  if (Offset < 0 || Offset >= End) return;
  bool Asked = false;
  {
    std::lock_guard L(FShared->Lock);
    for (Int64 I = Offset / BlockSize; I <= (End - 1) / BlockSize; ++I)
      if (!FBlocks.count(I) && FShared->Queued.insert(I).second) {
        FShared->Queue.push_back(I);
        Asked = true;
      }
  }
  if (Asked) FShared->Wake.notify_all();
}

// A read already under way is not stopped; its block still arrives and is stored.
void TViewerSource::DropRequests() {
  {
    std::lock_guard L(FShared->Lock);
    FShared->Queue.clear();
    FShared->Queued.clear();
  }
  FPinStart = FPinEnd = 0;
}

// The count returned includes the zeros of blocks not yet fetched, so a caller must ask Present to
// tell them from real data.
Int64 TViewerSource::Read(Int64 Offset, void* Buffer, Int64 Count) {
  const Int64 End = std::min(Offset + Count, FSize);
  if (Offset < 0 || Offset >= End) return 0;
  Fetch(Offset, End - Offset);
  auto* Out = static_cast<Byte*>(Buffer);
  Int64 Pos = Offset;
  while (Pos < End) {
    const Int64 Index = Pos / BlockSize;
    const Int64 In = Pos - Index * BlockSize;
    const Int64 Want = std::min(End - Pos, BlockSize - In);
    auto It = FBlocks.find(Index);
    if (It == FBlocks.end()) {
      std::memset(Out + (Pos - Offset), 0, size_t(Want));
    } else {
      // A block the stream delivered short ends the file there.
      const Int64 Have = std::max<Int64>(0, std::min<Int64>(Want, Int64(It->second.size()) - In));
      if (Have > 0) std::memcpy(Out + (Pos - Offset), It->second.data() + In, size_t(Have));
      if (Have < Want) return Pos + Have - Offset;
    }
    Pos += Want;
  }
  return End - Offset;
}

Int64 TViewerSource::PinnedDone() const {
  Int64 Done = 0;
  if (FPinEnd <= FPinStart) return 0;
  // Adds each stored block's overlap with the pin. A block that came short still counts in full,
  // so a load over unreadable places can reach PinnedSize.
  for (Int64 I = FPinStart / BlockSize; I <= (FPinEnd - 1) / BlockSize; ++I)
    if (FBlocks.count(I))
      Done += std::min(FPinEnd, (I + 1) * BlockSize) - std::max(FPinStart, I * BlockSize);
  return Done;
}

void TViewerSource::Arrived(Int64 Index, std::shared_ptr<std::vector<Byte>> Data) {
  // Even an empty block is stored: it then counts as present and Fetch does not ask for it again.
  FBlocks[Index] = std::move(*Data);
  FOrder.push_back(Index);
  // The oldest blocks go first; those of the load in progress stay.
  for (auto It = FOrder.begin(); FBlocks.size() > KeptBlocks && It != FOrder.end();) {
    if (Pinned(*It)) {
      ++It;
      continue;
    }
    FBlocks.erase(*It);
    It = FOrder.erase(It);
  }
  emit blockArrived();
}

Int64 TViewerCacheStream::Read64(void* Buffer, Int64 Count) {
  if (Count <= 0) return 0;
  const Int64 Got = FSource.Read(FPosition, Buffer, Count);
  FPosition += Got;
  return Got;
}

// A refused seek leaves the position as it was. Seeking past the end is allowed; Read64 then
// returns 0.
Int64 TViewerCacheStream::Seek64(Int64 Offset, Word Origin) {
  const Int64 Base = Origin == soFromBeginning ? 0 : Origin == soFromCurrent ? FPosition : FSource.Size();
  if (Base + Offset < 0) return -1;
  FPosition = Base + Offset;
  return FPosition;
}

}  // namespace kw::drisket
