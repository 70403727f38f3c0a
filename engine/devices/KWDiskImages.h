// The engine's sliced disk-image format: descriptor ini file, slice files with a 512-byte header, sectors
// stored raw or zlib-compressed in blocks of 256. The writer, the reader registry, the standard reader and
// the image device node of the device tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWTypes.h"
#include "engine/filesystems/KWLDM.h"
#include "platform/KWDeviceIO.h"
#include "platform/KWFileSafety.h"

namespace kw {

class TDrives;
using TItemID = std::vector<uint8_t>;

// ---- format -------------------------------------------------------------------------------------------

inline constexpr const char* MainFileSign = "{985DED36-057F-4203-BAB2-61BCCEBB6D4F}";
inline constexpr const char* DiskImageFileExtension = ".kwi";
inline constexpr const char* DiskImageVolumeFileExtension = ".kwv";
inline constexpr const char* FileSign = "KWDskImg";
inline constexpr Word FileVersion = 3;
inline constexpr Byte SECTORS_PER_COMPRESSION_BLOCK_LOG2 = 8;
inline constexpr uint32_t SECTORS_PER_COMPRESSION_BLOCK = 1u << SECTORS_PER_COMPRESSION_BLOCK_LOG2;
inline constexpr int INDEX_ITEMS_COUNT_LOG2 = 8;
inline constexpr uint32_t INDEX_ITEMS_COUNT = 1u << INDEX_ITEMS_COUNT_LOG2;
inline constexpr uint64_t FAT_MAX_FILE_SIZE = 0xFFFF0000ull;
inline constexpr uint64_t MIN_FREE_SPACE = 1048576;
inline constexpr const char* VirtualDiskImagesPrefix = "virtual.disk.images.";
// The descriptor's section of the sectors the copy could not read: "COUNT", then "RUN" + n = "first,count" in
// the image's sectors. Readers that do not know it pass over it, as over any section of an ini file.
inline constexpr const char* UnreadableSection = "UNREADABLE";

// Sectors [First, First + Count) of an image that the copy could not read (the image holds zeros there).
struct TUnreadableSectorRun {
  TSector First = 0;
  TSector Count = 0;
  bool operator==(const TUnreadableSectorRun&) const = default;
};

#pragma pack(push, 1)
struct TFileHeader {
  char Signature[8];
  Word Version;
  Byte SectorsPerBlockLog2;
  Byte Multivolume;
  Word VolumeNumber;
  Word VolumesCount;
  Byte Dirty;
  char FriendlyName[64];
  Int64 DiskSectorsCount;
  Cardinal DiskHeads;
  Cardinal DiskSectorsPerTrack;
  Int64 StartSector;
  Int64 SectorsCount;
  Byte CompressionLevel;
  Cardinal LastChunkSectorsCount;
  TGUID DiskImageGUID;
  Byte StreamedCompression;
  Int64 LastIndexOffset;
  Cardinal BytesPerSector;
  Byte PaddingTo512Bytes[365];
};
struct TChunksIndex {
  Cardinal OffsetToNextBlock[INDEX_ITEMS_COUNT];
};
#pragma pack(pop)
static_assert(sizeof(TFileHeader) == 512);
static_assert(offsetof(TFileHeader, FriendlyName) == 17);
static_assert(offsetof(TFileHeader, DiskSectorsCount) == 81);
static_assert(offsetof(TFileHeader, StartSector) == 97);
static_assert(offsetof(TFileHeader, CompressionLevel) == 113);
static_assert(offsetof(TFileHeader, DiskImageGUID) == 118);
static_assert(offsetof(TFileHeader, StreamedCompression) == 134);
static_assert(offsetof(TFileHeader, LastIndexOffset) == 135);
static_assert(offsetof(TFileHeader, BytesPerSector) == 143);
static_assert(sizeof(TChunksIndex) == 1024);

// Header to and from its 512 stored bytes (little-endian whatever the host).
void HeaderToBytes(const TFileHeader& H, std::span<uint8_t, 512> Out);
TFileHeader HeaderFromBytes(std::span<const uint8_t, 512> In);
void ChunksIndexToBytes(const TChunksIndex& I, std::span<uint8_t, 1024> Out);
TChunksIndex ChunksIndexFromBytes(std::span<const uint8_t, 1024> In);

// Errors the readers raise while opening (messages are the system's texts).
class EDiskImageOpenError : public Exception { public: using Exception::Exception; };
class EDiskImageReadError : public Exception { public: using Exception::Exception; };
class EDiskImageFormatError : public Exception { public: using Exception::Exception; };
class EInvalidInsertion : public Exception { public: using Exception::Exception; };

// ---- readers ------------------------------------------------------------------------------------------

struct TDiskImageReaderClass;

class TAbstractDiskImageReader {
public:
  virtual ~TAbstractDiskImageReader() = default;
  virtual const TDiskImageReaderClass& GetReaderClass() const = 0;
  [[nodiscard]] virtual bool ReadSectors(void* Buffer, TSector Sector, Cardinal Count) = 0;

  const std::string& DiskFriendlyName() const { return FDiskFriendlyName; }
  Cardinal DiskHeads() const { return FDiskHeads; }
  Int64 DiskSectorsCount() const { return FDiskSectorsCount; }
  Cardinal DiskSectorsPerTrack() const { return FDiskSectorsPerTrack; }
  Cardinal DiskBytesPerSector() const { return FDiskBytesPerSector; }
  TSector SectorsCount() const { return FSectorsCount; }
  TSector StartSector() const { return FStartSector; }
  const TGUID& DiskImageGUID() const { return FDiskImageGUID; }

  std::string LastReadError;
  TSector LastReadErrorSector = 0;

protected:
  void SetError(const char* Text, TSector Sector) {
    LastReadError = Text;
    LastReadErrorSector = Sector;
  }
  std::string FDiskFriendlyName;
  Cardinal FDiskHeads = 0;
  Int64 FDiskSectorsCount = 0;
  Cardinal FDiskSectorsPerTrack = 0;
  Cardinal FDiskBytesPerSector = 512;
  TSector FSectorsCount = 0;
  TSector FStartSector = 0;
  TGUID FDiskImageGUID{};
};

// What a reader class answers without an instance: one static descriptor per class, chosen by its id.
struct TDiskImageReaderClass {
  const char* ClassName;
  std::string (*ReaderClassId)();
  // The files of the image named FileName; false with Reason when it names none.
  bool (*ReadFilesList)(const std::string& FileName, std::vector<std::string>& Files, std::string& Reason);
  std::unique_ptr<TAbstractDiskImageReader> (*Create)(const std::vector<std::string>& Files,
                                                      bool IgnoreIntegrityErrors);
};

void RegisterDiskImageReader(const TDiskImageReaderClass* ReaderClass);
void UnregisterDiskImageReader(const TDiskImageReaderClass* ReaderClass);
void UnregisterDiskImageReaders();
const TDiskImageReaderClass* GetDiskImageReaderClass(const std::string& DeviceName);

struct TDiskImageIndexEntry {
  Int64 IndexOffset;
  Int64 BlocksOffset;
  TSector StartSector;
  TSector SectorsCount;
};

struct TDiskImageVolumeInfo {
  Integer VolumeNumber = 0;
  Integer VolumesCount = 0;
  std::string DiskFriendlyName;
  Int64 DiskSectorsCount = 0;
  Int64 StartSector = 0;
  Int64 SectorsCount = 0;
  TGUID DiskImageGUID{};
  Cardinal DiskBytesPerSector = 512;
};

// One open slice of a standard image.
class TDiskImageReaderHelper {
public:
  explicit TDiskImageReaderHelper(const std::string& FileName);
  [[nodiscard]] bool ReadSectors(void* Buffer, uint64_t Sector, Cardinal Count);

  const TFileHeader& Header() const { return FFileHeader; }
  const std::string& FileName() const { return FFileName; }
  uint64_t StartSector() const { return static_cast<uint64_t>(FFileHeader.StartSector); }
  uint64_t SectorsCount() const { return static_cast<uint64_t>(FFileHeader.SectorsCount); }
  Cardinal BytesPerSector() const { return FBytesPerSector; }
  bool Compressed() const { return FFileHeader.CompressionLevel != 0; }

private:
  [[nodiscard]] bool ReadCompressedBlockBySector(uint64_t Sector);
  [[nodiscard]] bool LoadIndex(size_t Group);

  TReadOnlyDevice FFileStream;
  TFileHeader FFileHeader{};
  std::string FFileName;
  Cardinal FBytesPerSector = 512;
  uint32_t FBlockSectors = SECTORS_PER_COMPRESSION_BLOCK;
  uint64_t FGroupSectors = 0;
  struct TGroup {
    uint64_t IndexOffset, BlocksOffset, StartSector, SectorsCount;
  };
  std::vector<TGroup> FIndex;
  long FCurrentIndexIndex = -1;
  TChunksIndex FCurrentIndex{};
  uint64_t FUncompressedBlockSector = UINT64_MAX;
  uint32_t FUncompressedBlockSectorsCount = 0;
  std::vector<uint8_t> FUncompressedBlock;
  std::vector<uint8_t> FCompressedBlock;
};

// The standard reader of sliced images ("Standard Disk Image Reader").
class TDiskImageReader : public TAbstractDiskImageReader {
public:
  TDiskImageReader(const std::vector<std::string>& Files, bool IgnoreIntegrityErrors);
  const TDiskImageReaderClass& GetReaderClass() const override { return Class; }
  [[nodiscard]] bool ReadSectors(void* Buffer, TSector Sector, Cardinal Count) override;

  static std::string ReaderClassId() { return "Standard Disk Image Reader"; }
  // The slices a descriptor lists; false (with Reason in the three-argument form) when FileName is no
  // regular file, no descriptor, or names a slice that leads out of its folder.
  [[nodiscard]] static bool ReadFilesList(const std::string& FileName, std::vector<std::string>& Files);
  [[nodiscard]] static bool ReadFilesList(const std::string& FileName, std::vector<std::string>& Files, std::string& Reason);
  [[nodiscard]] static bool ReplaceFilesList(const std::string& FileName, const std::vector<std::string>& Files);
  [[nodiscard]] static bool GetVolumeInfo(const std::string& FileName, TDiskImageVolumeInfo& Info);
  // The unreadable sectors a descriptor records, in order, merged, each at least one sector; none for a
  // descriptor without the record. Malformed entries are passed over.
  static std::vector<TUnreadableSectorRun> ReadUnreadableRuns(const std::string& FileName);
  // Rewrites the record of a descriptor (erased when Runs is empty); false when it cannot be written.
  [[nodiscard]] static bool WriteUnreadableRuns(const std::string& FileName, const std::vector<TUnreadableSectorRun>& Runs);
  static const TDiskImageReaderClass Class;

private:
  std::vector<std::unique_ptr<TDiskImageReaderHelper>> FVolumes;
};

// ---- writer -------------------------------------------------------------------------------------------

enum TCopyDiskResult : Integer { cdrOk = 0, sdrDiskNotFound = 1, cdrCanceled = 2, cdrFailed = 3 };
enum TDiskCopyErrorAction : Integer { dceaRetry = 0, dceaAbort = 1 };
using TOnNotEnoughFreeSpace = std::function<void(std::string& FileName, TDiskCopyErrorAction& Action)>;
using TOnFileCreateError = std::function<void(std::string& FileName, TDiskCopyErrorAction& Action)>;

// Tells the writer about the volume that will hold a slice; replaceable so tests can play a FAT disk.
using TVolumeSpaceProvider = std::function<TVolumeSpaceInfo(const std::string& Path)>;

// One slice being written. An existing file at its path is emptied only under ReplaceExisting.
class TDiskImageWriterHelper {
public:
  TDiskImageWriterHelper(const std::string& FileName, const TGUID& GUID, Word VolumeNumber, Integer DeviceIndex,
                         uint64_t StartSector, TDrives* Drives,
                         TCreateDisposition Disposition = TCreateDisposition::CreateNew);
  virtual ~TDiskImageWriterHelper() = default;
  virtual void SetCompression(Byte Level) { (void)Level; }
  virtual void Write(const void* Buffer, Cardinal Count);
  void Finalize();
  void NewVolumeAdded();
  uint64_t FileSize() const { return FFileStream.Size(); }
  const std::string& FileName() const { return FFileName; }
  const TFileHeader& Header() const { return FFileHeader; }

protected:
  void FlushFileHeader();
  void WriteBytes(const void* Data, size_t Count, uint64_t Offset);
  std::string FFileName;
  TWritableFile FFileStream;
  TFileHeader FFileHeader{};
  uint64_t FPosition = 512;
};

class TDiskImageWriterHelperSimple : public TDiskImageWriterHelper {
public:
  using TDiskImageWriterHelper::TDiskImageWriterHelper;
};

class TDiskImageWriterHelperCompressed : public TDiskImageWriterHelper {
public:
  TDiskImageWriterHelperCompressed(const std::string& FileName, const TGUID& GUID, Word VolumeNumber,
                                   Integer DeviceIndex, uint64_t StartSector, TDrives* Drives,
                                   TCreateDisposition Disposition = TCreateDisposition::CreateNew);
  void SetCompression(Byte Level) override;
  void Write(const void* Buffer, Cardinal Count) override;

private:
  void FlushChunkIndex();
  Byte FCompressionLevel = 1;
  TChunksIndex FCurrentChunkIndex{};
  Integer FCurrentChunkIndexItem = 0;
  uint64_t FCurrentChunkIndexPos = 512;
  Cardinal FCurrentChunkIndexValue = 0;
  std::vector<uint8_t> FPacked;
};

// Writes a device as a sliced image. The descriptor is the file the user named: an existing one is replaced
// (a link at its path is refused). Slices are new files next to it (name.partN.kwv); an existing file there
// is replaced only when the descriptor being replaced listed it and it still holds a slice header, that is
// the earlier output of the same image; any other existing file is left alone and reported through
// OnFileCreateError. Descriptor and slices are private to their owner (mode 0600): they hold whole disks.
// A copy that does not end with cdrOk removes the descriptor and the slices it wrote, so that no part of a
// disk can later be opened as if it were the whole image (KeepIncomplete keeps them).
class TDiskImageWriter {
public:
  TOnNotEnoughFreeSpace OnNotEnoughFreeSpace;
  TOnFileCreateError OnFileCreateError;
  TEngineProgress OnProgress;
  TVolumeSpaceProvider VolumeSpace;  // defaults to the real file system
  std::vector<std::string> LastImageFiles;
  // Sectors of the last copy that could not be read and were written as zeros.
  Int64 LastBadSectors = 0;
  // Where they lie, as the descriptor records them.
  std::vector<TUnreadableSectorRun> LastBadRuns;
  bool KeepIncomplete = false;

  TCopyDiskResult CopyDisk(std::string FileName, Byte CompressionLevel, Int64 MaxVolumeSize, TSector SectorsCount,
                           TSector FirstSector, const TItemID& DiskId, TDrives* Drives);

private:
  [[nodiscard]] bool CreateMainFile(std::string& FileName);
  TCreateDisposition SliceDisposition(const std::string& FileName) const;
  std::vector<std::string> FEarlierSlices;  // the slices the replaced descriptor listed
  TCopyDiskResult DoCopyDisk(std::string& FileName, Byte CompressionLevel, Int64 MaxVolumeSize, TSector SectorsCount,
                             TSector FirstSector, const TItemID& DiskId, TDrives* Drives,
                             std::vector<std::string>& Written);
  // Notes which sectors of a block the read gave as zeros (Filled of them): the all-zero ones, each asked of
  // the tree again alone when more are zero than were filled (unreadable ones come from the read-error memory
  // as zeros, not from the disk).
  void NoteBadSectors(TDrives& Drives, Integer Index, TSector First, Cardinal Count, Cardinal Filled,
                      const uint8_t* Buffer, Cardinal SectorSize, bool* Cancel);
  std::unique_ptr<TDiskImageWriterHelper> CreateNewVolume(std::string& FileName, Byte Level, const TGUID& GUID,
                                                          Word Number, Integer DeviceIndex, uint64_t StartSector,
                                                          TDrives* Drives);
};

// ---- the image as a device ----------------------------------------------------------------------------

class TSL_SimpleVolume;

class TST_DiskImage : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_DiskImage(TStaticTree* Owner = nullptr);
  ~TST_DiskImage() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  // After saving, FOpenedAtSaveTime takes FOpened (the stored flag says whether the image was open).
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  [[nodiscard]] bool Open(std::string& ErrorMsg);
  // Sectors the image records as unreadable come as zeros and are reported as sectors let go on a failing disk
  // are: counted as filled by the tree's read, refused where zeros are refused.
  [[nodiscard]] bool ReadSectors(TSector Sector, Cardinal Count, void* Buffer);

  TSL_SimpleVolume* GetVolumes(Integer Index) const;
  Integer GetVolumesCount() const;

  std::string FMainFile;
  std::vector<std::string> FFilesList;
  std::unique_ptr<TAbstractDiskImageReader> FReader;
  bool FGotImageInfo = false;
  Cardinal FDiskSectorsPerTrack = 0;
  // Stored in 32 bits: a value that does not fit is stored as 0xFFFFFFFF, and a loaded image takes both
  // from its slices again when it is opened.
  TSector FImageSectorsCount = 0;
  Cardinal FDiskCylinders = 0;
  TSector FImageStartSector = 0;
  Cardinal FDiskHeads = 0;
  Int64 FDiskSectorsCount = 0;
  std::string FDiskFriendlyName;
  TGUID FImageGUID{};
  bool FOpened = false;
  mutable bool FOpenedAtSaveTime = false;
  bool FIgnoreIntegrityErrors = false;
  Cardinal FSignature = 0;
  TDynamicInfo FDynInfo{};
  Cardinal FDiskBytesPerSector = 512;
  Cardinal FSectorSize = 512;
  Integer FInternalIndex = -1;
  std::string LastReadError;
  TSector LastReadErrorSector = 0;
  // What the descriptor records as unreadable, read at Open.
  std::vector<TUnreadableSectorRun> FUnreadable;
};

// Start-up and shut-down of the unit: the standard reader registers first.
void RegisterKWDiskImages();
void UnregisterKWDiskImages();

}  // namespace kw
