// Reading ahead of the scan's block loop: threads read the loop's sectors in large chunks into a ring of
// slots while the scan thread classifies the chunks before, so that a scan is bound by the device rather than
// by the classifier; the threads hand slots over with a blocking wait. When the sectors lie in one file or
// node, several threads copy them out with positional reads of their own, each into slots of its own; otherwise
// (and for a chunk such a read could not deliver) one chunk at a time goes through views that serialise
// seek-and-read pairs on the one stream the scan shares, in order, so that a read error is asked about once
// and in the order of the device.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/devices/KWParallelReads.h"
#include "engine/filesystems/KWSectorReader.h"

namespace kw {

// A stream of its own position over a shared source. Every read seeks and reads the source under Lock,
// lending the view's pCancel to the source (when it is a sector stream) for that read only.
class TSharedStreamView : public TSectorStream {
public:
  TSharedStreamView(TStream64& Source, std::mutex& Lock, bool* ACancel);
  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void* Buffer, Int64 Count) override;  // writes nothing
  Int64 Seek64(Int64 Offset, Word Origin) override;
  TStream64& Source() const { return FSource; }

private:
  TStream64& FSource;
  TSectorStream* FSectorSource;
  std::mutex& FLock;
  Int64 FPosition = 0;
  Int64 FSize = 0;
};

// The reads of one block loop over Count sectors of Source (positions from BaseSector on): chunks of
// ChunkSectors() sectors (1 MiB, whole blocks of the loop) one after another, the last one shorter.
// Unreadable sectors come back as zeros. The chunks land one after another in a ring of slots, so that a
// sector and the sectors behind it lie in one piece of memory: Sector(p) is where position p lies, with at
// least SCAN_LOOKAHEAD_SECTORS sectors behind it addressable up to the end of the chunks taken; behind the
// ring's last slot lies a copy of the first slot's head, made by the reading thread, which the taker folds
// back (FoldBack) before it classifies that slot, so that whatever a classifier changed in place stays.
// When Source is a view over a file stream, or over a device's stream whose sectors a positional reader
// reaches, chunks are read by several threads at once; a chunk that reader could not deliver is read again
// through Source once every chunk before it is in. The reads through Source have their own cancel flag
// (ReadCancel, lent to the device through Source, a view made with it): a read-error answer that aborts sets
// it, never the scan's flag; the taker folds it in. Source and the flag outlive this object.
// Run by a reading thread over each chunk it read, before the chunk is handed over: Count sectors from
// position First at Data, one mark each into Marks and one place each into Places.
using TChunkExamine =
    std::function<void(UInt64 First, const Byte* Data, Cardinal Count, Byte* Marks, SmallInt* Places)>;

class TScanReadAhead {
public:
  // Parallel, when given, is the positional reader of Source's positions (else one of the device's is looked for).
  // Examine, when given, marks the sectors of every chunk (Marks) on the reading threads. Readers is how many
  // threads read at once through the positional reader; 0 for the usual count.
  TScanReadAhead(TStream64& Source, bool* ReadCancel, Int64 BaseSector, Cardinal BytesPerSector, UInt64 Count,
                 std::unique_ptr<TParallelSectorReader> Parallel = nullptr, TChunkExamine Examine = nullptr,
                 size_t Readers = 0);
  ~TScanReadAhead();
  TScanReadAhead(const TScanReadAhead&) = delete;
  TScanReadAhead& operator=(const TScanReadAhead&) = delete;

  Cardinal ChunkSectors() const { return FChunk; }
  UInt64 RingSectors() const { return FRingSectors; }
  // Threads reading: one unless a positional reader reaches the sectors.
  size_t Readers() const { return FThreads.size(); }
  // Waits for the next chunk of the order; false when its read was aborted (nothing more follows then). An
  // exception of a reading thread is raised here.
  bool TakeNext();
  // Positions up to the end of the chunks taken are readable.
  UInt64 TakenEnd() const { return FTakenEnd; }
  // Hands back the chunks that end at or before position P.
  void ReleaseBefore(UInt64 P);
  // Where position P lies; P is inside a chunk taken and not handed back.
  Byte* Sector(UInt64 P) { return FData.get() + size_t(P % FRingSectors) * FBytesPerSector; }
  // The mark Examine gave position P, under the same terms.
  Byte Mark(UInt64 P) const { return FMarks[size_t(P % FRingSectors)]; }
  // Where the marks from position P on lie: those of the positions up to the ring's next start follow it.
  const Byte* Marks(UInt64 P) const { return FMarks.data() + size_t(P % FRingSectors); }
  // The place Examine noted for position P, under the same terms.
  SmallInt Place(UInt64 P) const { return FPlaces[size_t(P % FRingSectors)]; }
  // Before the first sector of the ring's first slot is classified again (P a multiple of RingSectors(),
  // not 0): the copy behind the ring goes back to the slot's head.
  void FoldBack(UInt64 P);
  // Ends the reading (a read under way gives up its retries) and waits for the threads.
  void Stop();

private:
  void Run(size_t Reader);
  [[nodiscard]] bool ReadChunk(size_t Chunk, Byte* Dest, Cardinal Count);
  void WakeAll();

  TStream64& FSource;
  bool* FReadCancel;
  Int64 FBase;
  Cardinal FBytesPerSector;
  UInt64 FCount;
  Cardinal FChunk;
  size_t FChunks;
  size_t FSlotCount;
  UInt64 FRingSectors;
  std::unique_ptr<TParallelSectorReader> FParallel;
  // FSlotCount chunks, then the copy of the first slot's head; left unfilled, so that its pages are first
  // touched by the threads that read into them rather than all at once before the scan starts.
  struct TFreeBytes {
    void operator()(Byte* P) const { std::free(P); }
  };
  std::unique_ptr<Byte[], TFreeBytes> FData;  // page-aligned
  TChunkExamine FExamine;
  std::vector<Byte> FMarks;       // a mark per sector of the ring, with Examine
  std::vector<SmallInt> FPlaces;  // and a place
  std::vector<bool> FOk;          // per slot
  std::vector<size_t> FDone;      // per slot: the chunk last read into it, or none
  std::mutex FLock;
  // Each side waits on its own condition, so that a hand-over wakes only the thread it concerns: waking
  // threads is dear, and there is one hand-over per chunk.
  std::condition_variable FTaker;  // a chunk came in, or the reading ended
  std::vector<std::condition_variable> FSlotFree;  // per reader: its next slot came free, or the reading stops
  std::condition_variable FOrder;  // the chunks before one that waits for its turn came in
  size_t FOrderWaiters = 0;
  size_t FProduced = 0;  // chunks read, every one before them too
  size_t FTaken = 0;
  size_t FReleased = 0;
  size_t FWanted = 0;    // while the taker waits: the count of chunks read that wakes it
  UInt64 FTakenEnd = 0;
  size_t FRunning = 0;
  bool FStop = false;  // asked to stop, or a read failed or raised: nothing more is read
  std::exception_ptr FError;
  std::vector<std::thread> FThreads;
};

}  // namespace kw
