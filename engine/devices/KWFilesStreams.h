// Read-only 64-bit streams over the data of a found file: a resident value in an MFT record, a run list of
// clusters, NTFS compression units, and the raw-export view of an EFS-encrypted file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"

namespace kw {

inline constexpr Integer RUNLISTSTREAM_READBUFF_SIZE = 131072;

class TKWFileStream : public TStream64 {
public:
  TKWFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime, double AStreamATime);

  const std::u16string& StreamName() const { return FStreamName; }
  double StreamCTime() const { return FStreamCTime; }
  double StreamMTime() const { return FStreamMTime; }
  double StreamATime() const { return FStreamATime; }
  // Some of the data could not be had (a value outside its record, a unit that did not decompress, device
  // sectors that could not be read); those bytes read as zeros.
  bool Damaged() const { return FDamaged; }
  // Device sectors whose bytes could not be read and came back as zeros, counted at every read that filled
  // them (the device's own zero fill included, when the disk stream is the device tree's).
  Int64 FilledSectors() const { return FFilledSectors; }

  Int64 Write64(const void* Buffer, Int64 Count) override;

protected:
  std::u16string FStreamName;
  double FStreamCTime;
  double FStreamMTime;
  double FStreamATime;
  bool FDamaged = false;
  Int64 FFilledSectors = 0;
  // Reads Count device sectors of BytesPerSector at Sector. What cannot be read is zeros, counted and (with
  // CountFills) marking the stream damaged; false when the user aborted the read, and then nothing of this
  // read may be used.
  [[nodiscard]] bool ReadDeviceSectors(TStream64& Disk, Int64 Sector, Int64 BytesPerSector, Int64 Count, Byte* To,
                         bool CountFills = true);
};

using TKWStreamsArray = std::vector<std::unique_ptr<TKWFileStream>>;
using TKWStreamsSizes = std::vector<Int64>;

// A resident value, copied into memory from the MFT record that holds it.
class TKWResidentFileStream : public TKWFileStream {
public:
  // ASector: first sector read; AOffset: byte offset of the value from that sector (it may lie in a record that
  // starts inside the sector); the disk stream is freed at the end of construction when AOwnStream is set.
  TKWResidentFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime,
                        double AStreamATime, TStream64* ADiskStream, bool AOwnStream, TSector ASector,
                        Integer AOffset, Integer ASize, Cardinal ABytesPerSecor);

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;

private:
  TMemoryStream FData;
};

// Device sector runs, 64-bit so that large devices never wrap.
struct TKWSectorRun {
  Int64 Sector;  // first device sector; 0 with Hole
  Int64 Count;
  bool Hole;
};

// Whether a run at cluster 0 is a hole of the file or cluster 0 itself. On NTFS only a stream marked sparse
// (NTFS_DATA_STREAM_SPARSE) has holes; in any other stream cluster 0 is data, such as the boot file. On FAT
// cluster 0 is never data (clusters start at 2): a run there stands for clusters not known, a hole.
enum class TRunListHoles : Byte { None, AtClusterZero };

// The holes of an NTFS data stream, from the stream's own flag.
inline TRunListHoles RunListHolesOf(const TNTFSReaderDataStream& Stream) {
  return (Stream.Flags & NTFS_DATA_STREAM_SPARSE) ? TRunListHoles::AtClusterZero : TRunListHoles::None;
}

class TKWRunListFileStream : public TKWFileStream {
public:
  // AZeroCluster: device sector of cluster 0. AHoles tells whether runs at cluster 0 are holes.
  TKWRunListFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime,
                       double AStreamATime, TStream64* ADiskStream, bool AOwnStream, TSector AZeroCluster,
                       Cardinal ASectorsPerCluster, const TRunList& ARunList, TRunListHoles AHoles,
                       Int64 AStreamSize, Cardinal ABytesPerSector);
  // The sectors of device runs one after another, with no holes.
  TKWRunListFileStream(TStream64* ADiskStream, const TSectorRunList& ASectors, Int64 AStreamSize,
                       Cardinal ABytesPerSector);
  ~TKWRunListFileStream() override;

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;
  // Device sector holding byte Offset of the file.
  TSector OffsetToSector(Int64 Offset);
  // The file has holes: runs at cluster 0 that are holes, or a size beyond what its runs cover.
  bool Sparse() const { return FSparse; }

private:
  size_t FindRun(Int64 Vcn) const;
  void IndexRuns();

  Int64 FPosition = 0;
  std::vector<TKWSectorRun> FRunList;
  std::vector<Int64> FIndex;  // file sectors before run i
  TStream64* FDiskStream;
  bool FSparse = false;
  Int64 FStreamSize;
  bool FOwnStream;
  std::vector<Byte> FBuffer;  // allocated on the first read
  Cardinal FBytesPerSector;
};

enum TChunkKind : Byte { ckCompressed = 0, ckSparse = 1, ckNotCompressed = 2 };

struct TStreamIndex {
  TChunkKind Kind;
  std::vector<TKWSectorRun> Runs;  // device sectors of the chunk's stored data
  Int64 Size;                       // file sectors the chunk stands for
  Int64 VCN;                        // first file sector of the chunk
};

class TKWCompressedFileStream : public TKWFileStream {
public:
  // ACompressionUnit: log2 of the clusters per compression unit.
  TKWCompressedFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime,
                          double AStreamATime, TStream64* ADiskStream, bool AOwnStream, TSector AZeroCluster,
                          Cardinal ASectorsPerCluster, Cardinal ACompressionUnit, const TRunList& ARunList,
                          Int64 AStreamSize, Cardinal ABytesPerSector);
  ~TKWCompressedFileStream() override;

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;
  const std::vector<TStreamIndex>& StreamIndex() const { return FStreamIndex; }

private:
  void PushRun(const TKWSectorRun& Run);
  void FlushTail();
  void AddChunk(TChunkKind Kind, Int64 Size, bool WithRuns);
  enum TChunkLoad { clLoaded, clSparse, clAborted };
  TChunkLoad LoadChunk(size_t Index);  // fills FBuffer with the chunk's bytes, unless sparse or aborted

  Int64 FPosition = 0;
  Int64 FCompressionUnit;  // sectors per compression unit
  TStream64* FDiskStream;
  Int64 FStreamSize;
  Int64 FBufferSize;  // bytes per compression unit
  std::vector<TStreamIndex> FStreamIndex;
  bool FOwnStream;
  Cardinal FBytesPerSector;
  // Collection state of the index.
  Int64 FDataSectors = 0, FZeroSectors = 0;
  std::vector<TKWSectorRun> FCurDataRuns;
  // The last chunk read stays decoded for the next small read.
  std::vector<Byte> FBuffer, FOutBuffer, FRaw;
  Int64 FCachedChunk = -1;
};

struct TEFSIndexEntry {
  Integer StreamIndex;  // -1: main header and $EFS; else the data stream number
  Int64 Start;
  Int64 Size;
};

// An encrypted file in the layout of the raw encrypted-file export: a main header with the $EFS data, then each
// data stream in blocks of at most 65,536 bytes behind 512-byte block headers.
class TKWEncryptedFileStream : public TKWFileStream {
public:
  TKWEncryptedFileStream(const std::u16string& AStreamName, double AStreamCTime, double AStreamMTime,
                         double AStreamATime, TStream64* ADiskStream, bool AOwnStream,
                         std::unique_ptr<TKWFileStream> AEFSStream, TKWStreamsArray ADataStreams,
                         TKWStreamsSizes ARealSizes);
  ~TKWEncryptedFileStream() override;

  static Int64 CalcStreamSize(Int64 EFSSize, const TKWStreamsSizes& StreamSizes);
  static void FillMainHeader(Byte* Header, Int64 EFSSize);  // 66 bytes
  static void FillBlockHeader(Byte* Header, const std::u16string& StreamName, Integer BlockIndex, Cardinal RealSize,
                              Cardinal DataSize);  // 512 bytes

  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;

private:
  std::unique_ptr<TKWFileStream> FEFSStream;
  TKWStreamsArray FDataStreams;
  TKWStreamsSizes FRealSizes;
  Int64 FStreamSize = 0;
  Int64 FPosition = 0;
  TStream64* FDiskStream;
  bool FOwnStream;
  std::vector<TEFSIndexEntry> FIndex;
};

}  // namespace kw
