// Reading ahead of the scan's block loop: a thread performs the loop's reads, in the loop's own order and
// sizes, into a few slots while the scan thread classifies the block before, so that a scan is bound by the
// device rather than by the classifier. Both threads reach the device through views that serialise
// seek-and-read pairs on the one stream they share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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

private:
  TStream64& FSource;
  TSectorStream* FSectorSource;
  std::mutex& FLock;
  Int64 FPosition = 0;
  Int64 FSize = 0;
};

// The reads of one block loop over Count sectors of Source (positions from BaseSector on): first
// min(Count, 128) sectors at 0, then for p = 0, 256, 512, ... while p + 128 < Count, min(256, Count - p - 128)
// sectors at p + 128. Unreadable sectors come back as zeros. Each read lands in a buffer of its own of
// 384 sectors, the first read at sector 256 of it, every later one at sector 128, so that the loop puts the
// look-ahead it carries in front and classifies in place. The reads have their own cancel flag (ReadCancel,
// lent to the device through Source, a view made with it): a read-error answer that aborts sets it, never the
// scan's flag; the taker folds it in. Source and the flag outlive this object.
class TScanReadAhead {
public:
  static constexpr size_t SLOTS = 8;
  static constexpr Cardinal SLOT_SECTORS = 384;
  TScanReadAhead(TStream64& Source, bool* ReadCancel, Int64 BaseSector, Cardinal BytesPerSector, Cardinal Count);
  ~TScanReadAhead();
  TScanReadAhead(const TScanReadAhead&) = delete;
  TScanReadAhead& operator=(const TScanReadAhead&) = delete;

  // Waits for the next read of the order and answers its buffer; Ok is false when that read was aborted
  // (nothing more follows then). At most two buffers are held at a time. An exception of the reading thread
  // is raised here.
  Byte* TakeNext(bool& Ok);
  // Hands back the oldest buffer taken.
  void Release();
  // Ends the reading (a read under way gives up its retries) and waits for the thread.
  void Stop();

private:
  void Run();

  TStream64& FSource;
  bool* FReadCancel;
  Int64 FBase;
  Cardinal FBytesPerSector;
  Cardinal FCount;
  std::vector<Byte> FData;  // SLOTS buffers of SLOT_SECTORS sectors
  bool FOk[SLOTS] = {};
  std::mutex FLock;
  std::condition_variable FChanged;
  size_t FProduced = 0;
  size_t FTaken = 0;
  size_t FReleased = 0;
  // Copies of the counters for a look without the lock.
  std::atomic<size_t> FProducedSeen{0};
  std::atomic<size_t> FReleasedSeen{0};
  std::atomic<bool> FStopSeen{false};
  bool FStop = false;
  bool FEnded = false;
  std::exception_ptr FError;
  std::thread FThread;
};

}  // namespace kw
