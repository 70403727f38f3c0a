/*
 * Presents a file's bytes as one seekable stream, whether they sit inside a file record, along a
 * list of disk runs, in compression units or in several streams that must be wrapped with EFS
 * headers. Constructors turn the on-disk layout into an index of parts ordered by file position.
 * Read64 then finds the part under FPosition by bisection and walks forward from there, advancing
 * FPosition by what it delivers. Disk access goes through ReadDeviceSectors, which seeks before it
 * reads, replaces unreadable sectors with zeros and records damage. Holes and missing data also
 * read as zeros, so a short count mostly means the end of the stream or a cancelled read.
 */
#include "engine/devices/KWFilesStreams.h"

#include <algorithm>
#include <cstring>

#include "engine/devices/KWDrivesInterface.h"

namespace kw {

namespace {

// Computes the target without limiting it: the result may be negative or past Size, and callers
// either clamp it or reject it when reading. An unknown Origin leaves the position as it was.
Int64 SeekTo(Int64 Position, Int64 Size, Int64 Offset, Word Origin) {
  switch (Origin) {
    case soFromBeginning: return Offset;
    case soFromCurrent: return Position + Offset;
    case soFromEnd: return Size + Offset;
    default: return Position;
  }
}

// Run lookup by bisection over the first virtual sectors (FIndex) and sizes of the runs.
template <class StartOf, class SizeOf>
size_t Lookup(size_t n, Int64 vcn, StartOf start, SizeOf size) {
  // An empty index also yields 0, so callers must rule that case out before using the result as a
  // subscript.
  if (n == 0) return 0;
  if (vcn < start(0) + size(0)) return 0;
  // Anything at or past the start of the last run maps to the last run, even beyond its end.
  // Callers find out from the remaining size that nothing is left there.
  if (vcn >= start(n - 1)) return n - 1;
  size_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (start(mid) > vcn)
      hi = mid;
    else {
      // Moving lo up on equal starts steps over empty runs, which share their start with the next
      // one. With starts 0, 8, 8, 20 and sizes 8, 0, 12, 4, sector 10 passes index 1 and stops at
      // index 2.
      lo = mid;
      if (vcn < start(mid) + size(mid)) break;
    }
  }
  return lo;
}

// Converts cluster runs to absolute device sectors: cluster 100 with 8 sectors per cluster and
// ZeroCluster 2048 becomes sector 2848. Cluster 0 means a hole only when Sparse is set; otherwise
// it is real data at ZeroCluster.
std::vector<TKWSectorRun> ToSectors(const TRunList& Runs, TSector ZeroCluster, Cardinal SectorsPerCluster,
                                    bool Sparse) {
  std::vector<TKWSectorRun> out;
  // The spare element leaves room for the hole that IndexRuns may append.
  out.reserve(Runs.size() + 1);
  for (const TRunListRecord& r : Runs) {
    const bool hole = Sparse && r.LCN == 0;
    out.push_back({hole ? 0 : Int64(r.LCN) * SectorsPerCluster + Int64(ZeroCluster), Int64(r.Size) * SectorsPerCluster,
                   hole});
  }
  return out;
}

// Copying through memcpy allows unaligned targets, such as offset 50 of the main header. The value
// keeps the byte order of the machine.
void Wr32(Byte* p, Cardinal v) { std::memcpy(p, &v, 4); }
void Wr64(Byte* p, Int64 v) { std::memcpy(p, &v, 8); }
void WrTag(Byte* p, const char* tag) {  // four characters as UTF-16LE
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = Byte(tag[i]);
    p[2 * i + 1] = 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

TKWFileStream::TKWFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime,
                             double AStreamATime)
    : FStreamName(AStreamName), FStreamCTime(AStreamCTime), FStreamMTime(AStreamMTime), FStreamATime(AStreamATime) {}

// Accepts nothing and reports zero bytes written.
Int64 TKWFileStream::Write64(const void*, Int64) { return 0; }

// Returns false only when the read was cancelled, and To must then not be used. Unreadable sectors
// do not fail the call: they come back as zeros and, if CountFills is set, add to FFilledSectors
// and mark the stream damaged.
bool TKWFileStream::ReadDeviceSectors(TStream64& Disk, Int64 Sector, Int64 BytesPerSector, Int64 Count, Byte* To,
                                      bool CountFills) {
  // Either cast may give null for other kinds of stream; cancelling or the device's own fill count
  // then simply plays no part.
  auto* sectors = dynamic_cast<TSectorStream*>(&Disk);
  auto* device = dynamic_cast<TDiskStream*>(&Disk);
  auto aborted = [&] { return sectors && sectors->pCancel && *sectors->pCancel; };
  const Int64 B = BytesPerSector;
  Int64 before = device ? device->FilledSectors() : 0;
  Int64 filled = 0;
  const Int64 at = Sector * B;
  if (Disk.Seek64(at, soFromBeginning) != at || Disk.Read64(To, Count * B) != Count * B) {
    // A cancelled read also comes back short, so this is checked before the retry; otherwise
    // sectors that were never tried would be counted as unreadable.
    if (aborted()) return false;
    // One sector at a time, so that one unreadable sector costs only its own bytes; the sectors are read
    // again, so only the fills of this pass count.
    if (device) before = device->FilledSectors();
    for (Int64 i = 0; i < Count; ++i) {
      if (aborted()) return false;
      const Int64 pos = (Sector + i) * B;
      if (Disk.Seek64(pos, soFromBeginning) != pos || Disk.Read64(To + i * B, B) != B) {
        std::memset(To + i * B, 0, size_t(B));
        ++filled;
      }
    }
  }
  if (aborted()) return false;
  // The device counts fills in its own sector size, so they are converted to units of B and
  // rounded up. Three filled 512-byte sectors with B = 4096 give (1536 + 4095) / 4096 = 1; one
  // filled 4096-byte sector with B = 512 gives 8.
  if (device && B > 0) filled += ((device->FilledSectors() - before) * device->BytesPerSector() + B - 1) / B;
  if (filled > 0 && CountFills) {
    FFilledSectors += filled;
    FDamaged = true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------

TKWResidentFileStream::TKWResidentFileStream(const std::u16string& AStreamName, double AStreamCTime,
                                             double AStreamMTime, double AStreamATime, TStream64* ADiskStream,
                                             bool AOwnStream, TSector ASector, Integer AOffset, Integer ASize,
                                             Cardinal ABytesPerSecor)
    : TKWFileStream(AStreamName, AStreamCTime, AStreamMTime, AStreamATime) {
  // Without a size, a disk stream or a sector size, FData stays empty and reads return nothing. An
  // owned disk stream is still released at the end.
  if (ASize > 0 && ADiskStream && ABytesPerSecor > 0) {
    const size_t bufSize = size_t(128) * ABytesPerSecor;
    std::vector<Byte> buf(bufSize);
    // The sectors read run past the record and may run past the device: only the record decides damage. An
    // aborted read leaves the value unread.
    if (!ReadDeviceSectors(*ADiskStream, Int64(ASector), ABytesPerSecor, 128, buf.data(), false)) {
      FDamaged = true;
      // This early return bypasses the release at the end of the constructor, so an owned stream
      // must be deleted here too.
      if (AOwnStream) delete ADiskStream;
      return;
    }
    // The record that holds the value: the nearest FILE record at or below it (on 4096-byte sectors a record
    // may start inside the sector).
    Int64 recStart = -1;
    // The search starts at the 512-byte boundary at or below the value and steps down: offset 1400
    // tries 1024, then 512, then 0.
    if (AOffset >= 0 && size_t(AOffset) < bufSize)
      for (Int64 p = Int64(AOffset) & ~Int64(511); p >= 0; p -= 512)
        if (std::memcmp(&buf[size_t(p)], "FILE", 4) == 0) {
          recStart = p;
          break;
        }
    Int64 recEnd = Int64(bufSize);
    if (recStart >= 0) {
      const Int64 sectors = ADiskStream->GetSize() / ABytesPerSecor;
      IsNTFILERecordValid(&buf[size_t(recStart)], bufSize - size_t(recStart), sectors);
      // Offset 28 of an NTFS file record holds its allocated size. The cap and the min keep a
      // corrupt size from moving recEnd past the buffer.
      Cardinal alloc;
      std::memcpy(&alloc, &buf[size_t(recStart) + 28], 4);
      recEnd = std::min<Int64>(recEnd, recStart + std::min<Cardinal>(alloc, 65536));
    }
    // Only what lies inside the record is copied; anything else reads as zeros.
    std::vector<Byte> value(size_t(ASize), 0);
    // With a record at 1024 of 1024 bytes, recEnd is 2048. A 700-byte value at offset 1400 would
    // end at 2100, so 648 bytes are copied, the last 52 stay zero and the stream is marked
    // damaged.
    const Int64 from = std::max<Int64>(AOffset, 0);
    const Int64 to = std::min<Int64>(Int64(AOffset) + ASize, recEnd);
    if (to > from) std::memcpy(value.data() + (from - AOffset), &buf[size_t(from)], size_t(to - from));
    if (AOffset < 0 || Int64(AOffset) + ASize > recEnd || recStart < 0) FDamaged = true;
    FData.WriteBuffer(value.data(), ASize);
    // Writing left the position at the end; the first read has to start at the beginning of the
    // value.
    FData.SetPosition(0);
  }
  // The whole value is now in FData, so later reads and seeks never touch the disk stream.
  if (AOwnStream) delete ADiskStream;
}

Int64 TKWResidentFileStream::Read64(void* Buffer, Int64 Count) { return FData.Read64(Buffer, Count); }

Int64 TKWResidentFileStream::Seek64(Int64 Offset, Word Origin) { return FData.Seek64(Offset, Origin); }

// ---------------------------------------------------------------------------------------------------------------

TKWRunListFileStream::TKWRunListFileStream(const std::u16string& AStreamName, double AStreamCTime,
                                           double AStreamMTime, double AStreamATime, TStream64* ADiskStream,
                                           bool AOwnStream, TSector AZeroCluster, Cardinal ASectorsPerCluster,
                                           const TRunList& ARunList, TRunListHoles AHoles, Int64 AStreamSize,
                                           Cardinal ABytesPerSector)
    : TKWFileStream(AStreamName, AStreamCTime, AStreamMTime, AStreamATime),
      FDiskStream(ADiskStream),
      FStreamSize(AStreamSize),
      FOwnStream(AOwnStream),
      FBytesPerSector(ABytesPerSector ? ABytesPerSector : 512) {
  // The caller decides what cluster 0 means, because on NTFS the boot file really does start
  // there.
  const bool holes = AHoles == TRunListHoles::AtClusterZero;
  FRunList = ToSectors(ARunList, AZeroCluster, ASectorsPerCluster, holes);
  IndexRuns();
}

// Takes runs already given in device sectors, so nothing is converted and none is a hole. Empty
// runs are dropped, and the disk stream stays the caller's property.
TKWRunListFileStream::TKWRunListFileStream(TStream64* ADiskStream, const TSectorRunList& ASectors, Int64 AStreamSize,
                                           Cardinal ABytesPerSector)
    : TKWFileStream(u"", 0, 0, 0),
      FDiskStream(ADiskStream),
      FStreamSize(AStreamSize),
      FOwnStream(false),
      FBytesPerSector(ABytesPerSector ? ABytesPerSector : 512) {
  FRunList.reserve(ASectors.size());
  for (const TSectorRun& r : ASectors)
    if (r.Count != 0)
      FRunList.push_back({Int64(r.First), Int64(r.Count), false});
  IndexRuns();
}

// Must run once FRunList is complete and FBytesPerSector is set, since FIndex runs parallel to
// FRunList and holds the first file sector of each run.
void TKWRunListFileStream::IndexRuns() {
  FSparse = std::any_of(FRunList.begin(), FRunList.end(), [](const TKWSectorRun& r) { return r.Hole && r.Count > 0; });
  Int64 have = 0;
  for (const auto& r : FRunList) have += r.Count;
  // The file size is rounded up to whole sectors: 10,000 bytes at 512 need 20. If the runs supply
  // only 16, a hole of 4 sectors is appended.
  const Int64 needed = (std::max<Int64>(FStreamSize, 0) + FBytesPerSector - 1) / FBytesPerSector;
  if (have < needed) {
    // The part of the file no run covers reads as zeros.
    FRunList.push_back({0, needed - have, true});
    FSparse = true;
  }
  FIndex.reserve(FRunList.size());
  Int64 sum = 0;
  for (const auto& r : FRunList) {
    FIndex.push_back(sum);
    sum += r.Count;
  }
}

TKWRunListFileStream::~TKWRunListFileStream() {
  if (FOwnStream) delete FDiskStream;
}

size_t TKWRunListFileStream::FindRun(Int64 Vcn) const {
  return Lookup(
      FRunList.size(), Vcn, [this](size_t i) { return FIndex[i]; }, [this](size_t i) { return FRunList[i].Count; });
}

// Maps a file offset to a device sector. With runs of 8 sectors at 1000 and 5000 and 512-byte
// sectors, offset 5000 is file sector 9, in the second run: 9 - 8 + 5000 = 5001. Offsets outside
// the file are pinned to the first sector of the first run or the last sector of the last one.
TSector TKWRunListFileStream::OffsetToSector(Int64 Offset) {
  if (FRunList.empty()) return 0;
  Int64 sector;
  if (Offset < 0) {
    sector = FRunList[0].Sector;
  } else if (Offset >= FStreamSize) {
    sector = FRunList.back().Sector + FRunList.back().Count - 1;
  } else {
    const Int64 vcn = Offset / FBytesPerSector;
    const size_t i = FindRun(vcn);
    sector = vcn - FIndex[i] + FRunList[i].Sector;
  }
  if (sector < 0) throw Exception("Sector number out of range");
  return static_cast<TSector>(sector);
}

// Walks the runs from the current position, keeping three cursors: the run, the sectors already
// passed in it (skip) and the byte within the current sector (inSector). The count returned can be
// short if the read is cancelled.
Int64 TKWRunListFileStream::Read64(void* Buffer, Int64 Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FStreamSize || FRunList.empty()) return 0;
  // The buffer is allocated on the first real read, so streams that are only opened cost no buffer
  // memory.
  if (FBuffer.empty()) FBuffer.resize(RUNLISTSTREAM_READBUFF_SIZE);
  Count = std::min(Count, FStreamSize - FPosition);
  Byte* dst = static_cast<Byte*>(Buffer);
  const Int64 B = FBytesPerSector;
  const Int64 bufSectors = std::max<Int64>(1, RUNLISTSTREAM_READBUFF_SIZE / B);
  Int64 done = 0;
  Int64 vcn = FPosition / B;
  size_t run = FindRun(vcn);
  Int64 skip = vcn - FIndex[run];
  Int64 inSector = FPosition % B;
  while (Count > 0 && run < FRunList.size()) {
    const TKWSectorRun& r = FRunList[run];
    const Int64 left = r.Count - skip;  // sectors left in the run
    if (left <= 0) {  // an empty run, or this one is used up: the same position in the next
      skip -= r.Count;
      ++run;
      continue;
    }
    Int64 take;
    if (r.Hole) {
      take = std::min(Count, left * B - inSector);
      std::memset(dst, 0, size_t(take));
    } else {
      // The sector count is limited by the run, the buffer and the request, with the start offset
      // included. From byte 100 of a sector, 1000 bytes need (100 + 1000 + 511) / 512 = 3 sectors.
      const Int64 sectors = std::min({left, bufSectors, (inSector + Count + B - 1) / B});
      // On cancel, the bytes already delivered are still reported, and FPosition stands just after
      // them, so a later read can go on from there.
      if (!ReadDeviceSectors(*FDiskStream, r.Sector + skip, B, sectors, FBuffer.data())) break;
      take = std::min(Count, sectors * B - inSector);
      std::memcpy(dst, FBuffer.data() + inSector, size_t(take));
    }
    dst += take;
    done += take;
    Count -= take;
    FPosition += take;
    // Only fully used sectors advance skip; a partly used one is read again next time. Taking 1000
    // bytes from byte 100 consumes 2 sectors and leaves inSector at 76.
    const Int64 consumed = (inSector + take) / B;
    inSector = (inSector + take) % B;
    skip += consumed;
  }
  return done;
}

Int64 TKWRunListFileStream::Seek64(Int64 Offset, Word Origin) {
  // The position is stored unchecked; Read64 returns 0 for one that is negative or past the end.
  FPosition = SeekTo(FPosition, FStreamSize, Offset, Origin);
  return FPosition;
}

// ---------------------------------------------------------------------------------------------------------------

TKWCompressedFileStream::TKWCompressedFileStream(const std::u16string& AStreamName, double AStreamCTime,
                                                 double AStreamMTime, double AStreamATime, TStream64* ADiskStream,
                                                 bool AOwnStream, TSector AZeroCluster, Cardinal ASectorsPerCluster,
                                                 Cardinal ACompressionUnit, const TRunList& ARunList,
                                                 Int64 AStreamSize, Cardinal ABytesPerSector)
    : TKWFileStream(AStreamName, AStreamCTime, AStreamMTime, AStreamATime),
      FDiskStream(ADiskStream),
      FStreamSize(AStreamSize),
      FOwnStream(AOwnStream),
      FBytesPerSector(ABytesPerSector ? ABytesPerSector : 512) {
  // Units beyond 2^16 clusters do not occur on NTFS; a damaged exponent must not size a huge buffer.
  const Cardinal unitShift = std::min<Cardinal>(ACompressionUnit, 16);
  // With an exponent of 4 and 8 sectors per cluster, a unit is 128 sectors, or 65,536 bytes at 512
  // bytes per sector. The lower limit of 1 keeps PushRun moving forward if the cluster size is
  // zero.
  FCompressionUnit = std::max<Int64>(1, (Int64(1) << unitShift) * ASectorsPerCluster);
  FBufferSize = FCompressionUnit * FBytesPerSector;
  // Holes are always recognised here, because they are what tells a compressed unit from a plain
  // one. The runs must go in file order, and FlushTail then closes a last unit that was not
  // filled.
  for (const auto& r : ToSectors(ARunList, AZeroCluster, ASectorsPerCluster, true)) PushRun(r);
  FlushTail();
  // Chunk starts are in sectors and can be set only now that the list of chunks is complete.
  Int64 vcn = 0;
  for (auto& c : FStreamIndex) {
    c.VCN = vcn;
    vcn += c.Size;
  }
}

TKWCompressedFileStream::~TKWCompressedFileStream() {
  if (FOwnStream) delete FDiskStream;
}

// Closes the unit being collected and resets the counters and runs for the next one. Callers that
// still need FZeroSectors must save it first.
void TKWCompressedFileStream::AddChunk(TChunkKind Kind, Int64 Size, bool WithRuns) {
  TStreamIndex c{Kind, {}, Size, 0};
  if (WithRuns) c.Runs = FCurDataRuns;
  FStreamIndex.push_back(std::move(c));
  FDataSectors = FZeroSectors = 0;
  FCurDataRuns.clear();
}

// The sectors of one run, as if handed over one by one: a unit fills with data sectors then hole sectors.
void TKWCompressedFileStream::PushRun(const TKWSectorRun& Run) {
  Int64 left = Run.Count, sector = Run.Sector;
  while (left > 0) {
    // Data after holes cannot belong to the same compressed unit, so the collected part is closed
    // as plain data plus a hole, and a new unit begins with this run.
    if (!Run.Hole && FZeroSectors > 0) FlushTail();
    const Int64 k = std::min(left, FCompressionUnit - (FDataSectors + FZeroSectors));
    if (Run.Hole) {
      FZeroSectors += k;
    } else {
      FDataSectors += k;
      // Pieces that touch on disk are joined, so LoadChunk fetches them with one read.
      if (!FCurDataRuns.empty() && FCurDataRuns.back().Sector + FCurDataRuns.back().Count == sector)
        FCurDataRuns.back().Count += k;
      else
        FCurDataRuns.push_back({sector, k, false});
      sector += k;
    }
    left -= k;
    // The mix decides the kind of a full unit. For 128 sectors, 128 of data are stored plainly,
    // 128 of hole are sparse, and 40 of data followed by 88 of hole are compressed, with only the
    // 40 kept as runs.
    if (FDataSectors == FCompressionUnit)
      AddChunk(ckNotCompressed, FCompressionUnit, true);
    else if (FZeroSectors == FCompressionUnit)
      AddChunk(ckSparse, FCompressionUnit, false);
    else if (FDataSectors + FZeroSectors == FCompressionUnit)
      AddChunk(ckCompressed, FCompressionUnit, true);
  }
}

void TKWCompressedFileStream::FlushTail() {
  // Saved first because AddChunk clears the counter. Data goes before the hole, as it does in the
  // file, and an incomplete unit is treated as plain data, not as compressed.
  const Int64 zeros = FZeroSectors;
  if (FDataSectors > 0) AddChunk(ckNotCompressed, FDataSectors, true);
  if (zeros > 0) AddChunk(ckSparse, zeros, false);
  FDataSectors = FZeroSectors = 0;
  FCurDataRuns.clear();
}

// Brings one chunk into FBuffer, which holds a single chunk at a time, so small sequential reads
// do not decompress the same unit again. Sparse chunks are only reported as such and leave the
// cached one in place.
TKWCompressedFileStream::TChunkLoad TKWCompressedFileStream::LoadChunk(size_t Index) {
  const TStreamIndex& c = FStreamIndex[Index];
  if (c.Kind == ckSparse) return clSparse;
  if (Int64(Index) == FCachedChunk) return clLoaded;
  const Int64 B = FBytesPerSector;
  Int64 stored = 0;
  for (const auto& r : c.Runs) stored += r.Count;
  FRaw.resize(size_t(std::max<Int64>(stored * B, FBufferSize)));
  Byte* p = FRaw.data();
  // Cleared before the disk is read, so after a cancelled load no chunk counts as cached and the
  // next call reads again.
  FCachedChunk = -1;
  for (const auto& r : c.Runs) {
    if (!ReadDeviceSectors(*FDiskStream, r.Sector, B, r.Count, p)) return clAborted;
    p += r.Count * B;
  }
  FBuffer.resize(size_t(FBufferSize));
  if (c.Kind == ckNotCompressed) {
    // A short plain chunk leaves older bytes behind it in FBuffer; Read64 stays within c.Size
    // sectors and never hands them out.
    std::memcpy(FBuffer.data(), FRaw.data(), size_t(std::min<Int64>(stored * B, FBufferSize)));
  } else {
    // A unit that does not decompress keeps what was decoded and zeros for the rest, never stale memory.
    std::fill(FBuffer.begin(), FBuffer.end(), 0);
    Integer produced = 0;
    if (!NTFS_decompress(FRaw.data(), FBuffer.data(), Integer(stored * B), Integer(FBufferSize), &produced)) {
      // The unit holding the end of the file decodes only up to it; anything short of that is damage.
      const Int64 wanted = std::min(FBufferSize, FStreamSize - c.VCN * B);
      if (produced < wanted) FDamaged = true;
    }
  }
  FCachedChunk = Int64(Index);
  return clLoaded;
}

// Copies from one chunk after another. Unlike the run list stream, it adds no zeros for a file
// size larger than its chunks cover: the loop runs out of chunks and the count comes back short.
Int64 TKWCompressedFileStream::Read64(void* Buffer, Int64 Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FStreamSize || FStreamIndex.empty()) return 0;
  Count = std::min(Count, FStreamSize - FPosition);
  const Int64 B = FBytesPerSector;
  size_t i = Lookup(
      FStreamIndex.size(), FPosition / B, [this](size_t k) { return FStreamIndex[k].VCN; },
      [this](size_t k) { return FStreamIndex[k].Size; });
  Int64 offset = FPosition - FStreamIndex[i].VCN * B;
  Byte* dst = static_cast<Byte*>(Buffer);
  Int64 done = 0;
  while (Count > 0 && i < FStreamIndex.size()) {
    const TStreamIndex& c = FStreamIndex[i];
    const Int64 chunkBytes = c.Kind == ckCompressed ? FBufferSize : c.Size * B;
    if (offset < chunkBytes) {
      const Int64 take = std::min(Count, chunkBytes - offset);
      const TChunkLoad load = LoadChunk(i);
      if (load == clAborted) break;
      if (load == clLoaded)
        std::memcpy(dst, FBuffer.data() + offset, size_t(take));
      else
        std::memset(dst, 0, size_t(take));
      dst += take;
      done += take;
      Count -= take;
      FPosition += take;
    }
    // Only the first chunk is entered in the middle; each later one is read from its start.
    offset = 0;
    ++i;
  }
  return done;
}

Int64 TKWCompressedFileStream::Seek64(Int64 Offset, Word Origin) {
  FPosition = SeekTo(FPosition, FStreamSize, Offset, Origin);
  return FPosition;
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
constexpr Int64 kEFSMainHeader = 66;
constexpr Int64 kEFSBlockData = 65536;
constexpr Int64 kEFSBlock = 512 + kEFSBlockData;  // 66,048
const Byte BD_Unknown[8] = {0x00, 0x00, 0x10, 0x10, 0x0C, 0x01, 0x01, 0x00};

// Size of one data stream once wrapped: each block of up to 65,536 bytes gets a 512-byte header.
// 70,000 bytes take 66,048 + 4,464 + 512 = 71,024; an empty stream still takes a header and 512
// bytes of data.
Int64 EFSPartSize(Int64 S) {
  if (S == 0) return 1024;
  if (S <= kEFSBlockData) return S + 512;
  return (S / kEFSBlockData) * kEFSBlock + (S % kEFSBlockData ? S % kEFSBlockData + 512 : 0);
}
}  // namespace

TKWEncryptedFileStream::TKWEncryptedFileStream(const std::u16string& AStreamName, double AStreamCTime,
                                               double AStreamMTime, double AStreamATime, TStream64* ADiskStream,
                                               bool AOwnStream, std::unique_ptr<TKWFileStream> AEFSStream,
                                               TKWStreamsArray ADataStreams, TKWStreamsSizes ARealSizes)
    : TKWFileStream(AStreamName, AStreamCTime, AStreamMTime, AStreamATime),
      FEFSStream(std::move(AEFSStream)),
      FDataStreams(std::move(ADataStreams)),
      FRealSizes(std::move(ARealSizes)),
      FDiskStream(ADiskStream),
      FOwnStream(AOwnStream) {
  // Data streams without a given real size get 0, so Read64 can index both arrays alike.
  FRealSizes.resize(FDataStreams.size(), 0);
  FStreamSize = (FEFSStream ? FEFSStream->GetSize() : 0) + kEFSMainHeader;
  // Index -1 marks the part made of the main header and the EFS data; the entries after it are
  // numbered by data stream. Parts must follow each other without gaps, as Lookup relies on their
  // starts.
  FIndex.push_back({-1, 0, FStreamSize});
  // With no data streams, one empty block is still laid out: a 512-byte header and 512 zeros.
  if (FDataStreams.empty()) {
    FIndex.push_back({0, FStreamSize, 1024});
    FStreamSize += 1024;
    return;
  }
  for (size_t i = 0; i < FDataStreams.size(); ++i) {
    const Int64 start = FStreamSize;
    FStreamSize += EFSPartSize(FDataStreams[i] ? FDataStreams[i]->GetSize() : 0);
    FIndex.push_back({Integer(i), start, FStreamSize - start});
  }
}

TKWEncryptedFileStream::~TKWEncryptedFileStream() {
  if (FOwnStream) delete FDiskStream;
}

// Predicts the total without building the stream. Sizes are rounded up to 512 first, so 700 counts
// as 1,024 and takes 1,536 with its header; the constructor instead uses the sizes its streams
// report, so the two agree when those are rounded the same way.
Int64 TKWEncryptedFileStream::CalcStreamSize(Int64 EFSSize, const TKWStreamsSizes& StreamSizes) {
  Int64 size = EFSSize + kEFSMainHeader;
  if (StreamSizes.empty()) return size + 1024;
  for (Int64 s : StreamSizes) size += EFSPartSize((s + 511) / 512 * 512);
  return size;
}

void TKWEncryptedFileStream::FillMainHeader(Byte* Header, Int64 EFSSize) {
  std::memset(Header, 0, kEFSMainHeader);
  Wr32(Header + 0, 0x100);
  WrTag(Header + 4, "ROBS");
  Wr32(Header + 20, 30);
  WrTag(Header + 24, "NTFS");
  Wr32(Header + 44, 2);
  Header[48] = 0x10;
  Header[49] = 0x19;
  // The 16 is the distance from offset 50 to the header's end at 66, so the length covers this
  // field through the end of the EFS data.
  Wr32(Header + 50, Cardinal(EFSSize + 16));
  WrTag(Header + 54, "GURE");
}

// Builds the 512 bytes in front of a block. Only block 0 carries the stream name; p is where the
// common part starts, 0 in later blocks.
void TKWEncryptedFileStream::FillBlockHeader(Byte* Header, const std::u16string& StreamName, Integer BlockIndex,
                                             Cardinal RealSize, Cardinal DataSize) {
  std::memset(Header, 0, 512);
  Cardinal p = 0;
  if (BlockIndex == 0) {
    std::u16string name(1, u':');
    // The cut at 210 characters keeps the header within 512 bytes: at most 217 characters make p =
    // 28 + 434 = 462 and q = 478, and the last field ends at 510.
    name.append(StreamName, 0, 210).append(u":$DATA");
    const Cardinal n = Cardinal(name.size());
    Wr32(Header + 0, 2 * n + 28);
    WrTag(Header + 4, "NTFS");
    Wr32(Header + 24, 2 * n);
    std::memcpy(Header + 28, name.data(), 2 * size_t(n));
    p = 28 + 2 * n;
  }
  // Counts what remains of the header from p on plus the data, so a later full block gives 512 +
  // 65,536 = 66,048.
  Wr32(Header + p, (512 - p) + DataSize);
  WrTag(Header + p + 4, "GURE");
  const Cardinal q = p + 16;
  Wr64(Header + q, Int64(kEFSBlockData) * BlockIndex);
  Wr32(Header + q + 8, 512 - q);
  Wr32(Header + q + 12, RealSize);
  Wr32(Header + q + 16, RealSize);
  std::memcpy(Header + q + 20, BD_Unknown, 8);
  Wr32(Header + q + 28, DataSize);
}

// Nothing of the wrapped form is stored: headers are rebuilt whenever a read touches them, and the
// rest comes from the inner streams. Each pass of the loop serves at most one header or one
// stretch of data.
Int64 TKWEncryptedFileStream::Read64(void* Buffer, Int64 Count) {
  if (Count <= 0 || FPosition < 0 || FPosition >= FStreamSize) return 0;
  Count = std::min(Count, FStreamSize - FPosition);
  size_t e = Lookup(
      FIndex.size(), FPosition, [this](size_t k) { return FIndex[k].Start; },
      [this](size_t k) { return FIndex[k].Size; });
  Int64 offset = FPosition - FIndex[e].Start;
  Byte* dst = static_cast<Byte*>(Buffer);
  Int64 done = 0;
  Byte header[512];
  while (Count > 0 && e < FIndex.size()) {
    const TEFSIndexEntry& entry = FIndex[e];
    Int64 take = 0;
    if (entry.StreamIndex < 0) {
      if (offset < kEFSMainHeader) {
        FillMainHeader(header, entry.Size - kEFSMainHeader);
        take = std::min(Count, kEFSMainHeader - offset);
        std::memcpy(dst, header + offset, size_t(take));
      } else {
        take = std::min(Count, entry.Size - offset);
        Int64 got = 0;
        if (FEFSStream && FEFSStream->Seek64(offset - kEFSMainHeader, soFromBeginning) == offset - kEFSMainHeader)
          got = std::max<Int64>(0, FEFSStream->Read64(dst, take));
        // Whatever the EFS stream fails to deliver becomes zeros, so the parts behind it keep
        // their positions.
        if (got < take) std::memset(dst + got, 0, size_t(take - got));
      }
    } else if (FDataStreams.empty()) {
      if (offset < 512) {
        FillBlockHeader(header, u"", 0, 0, 512);
        take = std::min(Count, 512 - offset);
        std::memcpy(dst, header + offset, size_t(take));
      } else {
        take = std::min(Count, entry.Size - offset);
        std::memset(dst, 0, size_t(take));
      }
    } else {
      TKWFileStream* s = FDataStreams[size_t(entry.StreamIndex)].get();
      // Offset 70,000 in a part falls in block 1 at byte 3,952. Past the 512-byte header that is
      // data byte 3,440, read from the inner stream at 65,536 + 3,440 = 68,976.
      const Int64 block = offset / kEFSBlock, inBlock = offset % kEFSBlock;
      // The real size falling in this block: for 70,000 bytes, block 0 has 65,536 and block 1 has
      // 4,464. The stored data is padded to whole 512-byte units, here 4,608, and is 512 even when
      // nothing is real.
      const Int64 real = std::clamp<Int64>(FRealSizes[size_t(entry.StreamIndex)] - kEFSBlockData * block, 0,
                                           kEFSBlockData);
      const Int64 dataSize = real == 0 ? 512 : (real + 511) / 512 * 512;
      if (inBlock < 512) {
        FillBlockHeader(header, s ? s->StreamName() : std::u16string(), Integer(block), Cardinal(real),
                        Cardinal(dataSize));
        take = std::min(Count, 512 - inBlock);
        std::memcpy(dst, header + inBlock, size_t(take));
      } else {
        // Stops at the end of the block's data and at the end of the part, so one read never runs
        // into the next header.
        take = std::min({Count, 512 + dataSize - inBlock, entry.Size - offset});
        Int64 got = 0;
        const Int64 at = kEFSBlockData * block + (inBlock - 512);
        if (real > 0 && s && s->Seek64(at, soFromBeginning) == at) got = std::max<Int64>(0, s->Read64(dst, take));
        if (got < take) std::memset(dst + got, 0, size_t(take - got));
      }
    }
    if (take <= 0) {  // a part whose stored size disagrees with its real size: move on
      ++e;
      offset = 0;
      continue;
    }
    dst += take;
    done += take;
    Count -= take;
    FPosition += take;
    offset += take;
    if (offset >= entry.Size) {
      ++e;
      offset = 0;
    }
  }
  return done;
}

Int64 TKWEncryptedFileStream::Seek64(Int64 Offset, Word Origin) {
  // Here the position is clamped to the stream, so a seek past either end returns the nearest
  // valid position, not the one asked for.
  FPosition = std::clamp<Int64>(SeekTo(FPosition, FStreamSize, Offset, Origin), 0, FStreamSize);
  return FPosition;
}

}  // namespace kw
