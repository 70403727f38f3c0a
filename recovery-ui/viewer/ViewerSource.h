// The viewer's reads of a found file, on a worker of their own: the file lives on the source device, and
// on a failing disk a read may retry for minutes. The GUI thread only copies blocks already fetched; a
// block not there yet is asked of the worker and announced when it arrives.
#pragma once

#include <QObject>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "engine/foundation/KWStreams64.h"

namespace kw::drisket {

class TViewerSource : public QObject {
  Q_OBJECT

public:
  static constexpr Int64 BlockSize = 65536;
  // Blocks kept besides those of the load in progress (32 MB).
  static constexpr size_t KeptBlocks = 512;

  // Takes Stream; its size is asked here, its bytes only on the worker.
  explicit TViewerSource(std::unique_ptr<TStream64> Stream, QObject* Parent = nullptr);
  // A worker stuck in a read is left to end alone; its answer goes nowhere.
  ~TViewerSource() override;

  Int64 Size() const { return FSize; }
  // True when every byte of [Offset, Offset + Count) within the file has been fetched.
  bool Present(Int64 Offset, Int64 Count) const;
  // Asks for the missing blocks of the range; blocks of a pinned range are never dropped.
  void Fetch(Int64 Offset, Int64 Count, bool Pin = false);
  // Forgets what was asked and not yet read, and unpins.
  void DropRequests();
  // Copies what has been fetched of [Offset, Offset + Count) (zeros where nothing is yet) and asks for
  // the rest; answers the bytes within the file.
  Int64 Read(Int64 Offset, void* Buffer, Int64 Count);
  // Bytes of the pinned range fetched so far, and its length.
  Int64 PinnedDone() const;
  Int64 PinnedSize() const { return FPinEnd - FPinStart; }

signals:
  void blockArrived();

private:
  struct TShared;
  void Arrived(Int64 Index, std::shared_ptr<std::vector<Byte>> Data);
  bool Pinned(Int64 Index) const;

  std::shared_ptr<TShared> FShared;
  Int64 FSize = 0;
  std::map<Int64, std::vector<Byte>> FBlocks;
  std::deque<Int64> FOrder;  // arrival order, for dropping old blocks
  Int64 FPinStart = 0, FPinEnd = 0;
};

// Ends the reads of every source made so far: a read under way (on a worker whose window may have gone) is
// waited for, none starts again. The job calls it, on its own thread, before it changes or frees the engine
// whose devices the sources' streams read.
void RetireSourceReads();

// The stream the viewer's formats and decoders read: the source's fetched bytes at a position of its own.
class TViewerCacheStream : public TStream64 {
public:
  explicit TViewerCacheStream(TViewerSource& Source) : FSource(Source) {}
  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override;

private:
  TViewerSource& FSource;
  Int64 FPosition = 0;
};

}  // namespace kw::drisket
