// The files and folders model: found files and folders of the NTFS and FAT trees, their selection,
// counters and category filter, payloads and XML, the found volumes they hang under, and the pooled
// storage their nodes and NTFS names live in.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/devices/KWFilesStreams.h"
#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWNamesPool.h"
#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// ---- File categories: the counter bits of a folder's flag word, in the fixed order --------------
inline constexpr Cardinal FOLDER_HAVE_COUNTERS_NORMAL = 0x800000;
inline constexpr Cardinal FOLDER_HAVE_COUNTERS_DELETED = 0x400000;
inline constexpr Cardinal FOLDER_HAVE_COUNTERS_UNKNOWN = 0x200000;
inline constexpr Cardinal FOLDER_HAVE_COUNTERS_RAW = 0x100000;
inline constexpr Cardinal FOLDER_HAVE_COUNTERS_MASK = 0xF00000;
inline constexpr Cardinal FOLDER_CATEGORY_BITS[4] = {FOLDER_HAVE_COUNTERS_NORMAL, FOLDER_HAVE_COUNTERS_DELETED,
                                                     FOLDER_HAVE_COUNTERS_UNKNOWN, FOLDER_HAVE_COUNTERS_RAW};

inline constexpr Integer DEFAULT_STREAM = -1;
// Progress code of the name shortening.
// Every full path of a shortened tree stays below this many characters.
inline constexpr Integer FILES_MAX_PATH = 252;

// The platform's type-cast error: a node asked its volume of a kind it does not hang under.
class EInvalidCast : public Exception {
public:
  EInvalidCast() : Exception("Invalid class typecast") {}
};

#pragma pack(push, 1)
struct TCountersRecord {
  Int64 Size = 0;          // bytes of all files of the category below the folder
  Cardinal FilesCnt = 0;   // number of those files
  Int64 CSize = 0;         // bytes of the selected ones
  Cardinal CFilesCnt = 0;  // number of the selected ones
  bool operator==(const TCountersRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TCountersRecord) == 24);
using TCountersArray = std::vector<TCountersRecord>;

enum TFolderSelectionState : Byte { ssSelected = 0, ssPartiallySelected = 1, ssNotSelected = 2 };

enum TStreamFlag : Byte { sfResident = 0x01, sfSparse = 0x02, sfCompressed = 0x04, sfEncrypted = 0x08 };
using TStreamFlags = Byte;  // a set of TStreamFlag

struct TStreamInfo {
  std::u16string Name;
  TStreamFlags Flags = 0;
  TRunList RunList;
  // Resident variant.
  Cardinal ResOffs = 0;
  TSector Sector = 0;
  Word ResSize = 0;
  // Non-resident variant.
  Word CompressBase = 0;
  Int64 RealSize = 0;
};

// One data stream of a found NTFS file, as the model hands it out. Flags are the reader's stream
// flags: 0x01 compressed, 0x02 resident, 0x04 encrypted, 0x10 the EFS metadata stream, 0x80 sparse.
struct TNTFSDataStreamShort {
  std::u16string Name;  // empty for the unnamed data stream
  Byte Flags = 0;
  TEncodedRunList RunList;
  Cardinal ResOffs = 0;  // resident
  TSector Sector = 0;
  Word ResSize = 0;
  Word CompressBase = 0;  // non-resident
  Int64 RealSize = 0;
  bool Resident() const { return (Flags & NTFS_DATA_STREAM_RESIDENT) != 0; }
  bool operator==(const TNTFSDataStreamShort&) const = default;
};

// The data streams of one NTFS file packed into one block, so that a file costs one pointer and
// a few bytes per stream: Word count, then per stream Byte flags, Word name length, the UTF-16
// units, Cardinal run-list length, the mapping pairs, and ten variant bytes (resident: Word ResOffs,
// 48-bit Sector, ResSize; else CompressBase, RealSize). The blocks live in the streams pool
// (FileStreamsStorage), beside the names, not among the build's short-lived allocations. Assign raises
// EStreamError for a resident value no reader gives (an offset past 65535, a sector past 2^48).
class TNTFSStreamsPack {
public:
  TNTFSStreamsPack() = default;
  ~TNTFSStreamsPack() { Release(); }
  TNTFSStreamsPack(TNTFSStreamsPack&& Other) noexcept : FBlock(Other.FBlock) { Other.FBlock = nullptr; }
  TNTFSStreamsPack& operator=(TNTFSStreamsPack&& Other) noexcept {
    if (this != &Other) {
      Release();
      FBlock = Other.FBlock;
      Other.FBlock = nullptr;
    }
    return *this;
  }

  void Assign(const std::vector<TNTFSDataStreamShort>& Streams);
  void Assign(const TNTFSDataStreamShort* Streams, std::size_t Count);
  std::vector<TNTFSDataStreamShort> ToVector() const;
  Integer Count() const;
  TNTFSDataStreamShort Get(Integer Index) const;
  // Allocation-free answers for the hot paths.
  Byte Flags(Integer Index) const;
  bool NameEmpty(Integer Index) const;
  Int64 Size(Integer Index) const;  // ResSize of a resident stream, else RealSize
  Integer FirstUnnamed() const;     // -1 when every stream has a name
  bool ResidentSectorsFit32() const;  // every resident value's sector below 2^32

private:
  struct TLoc {
    size_t FlagsAt, NameAt, NameLen, RunAt, RunLen, VariantAt;
  };
  TLoc Locate(Integer Index) const;
  void Release() noexcept;
  Byte* FBlock = nullptr;  // none without streams
};

// The encoded run list of one found FAT file in one block of the streams pool (FileStreamsStorage):
// Cardinal byte count, then the mapping pairs with their end mark; none for an empty list.
class TFATRunListPack {
public:
  TFATRunListPack() = default;
  ~TFATRunListPack() { Release(); }
  TFATRunListPack(const TFATRunListPack&) = delete;
  TFATRunListPack& operator=(const TFATRunListPack&) = delete;

  void Assign(const TRunList& RunList);
  void Assign(const TEncodedRunList& Encoded);
  TEncodedRunList Encoded() const;
  void Decode(TRunList& RunList, bool& Sparse) const;

private:
  void Release() noexcept;
  Byte* FBlock = nullptr;
};

class TST_Folder;
class TSR_Volume;

// ---- Files --------------------------------------------------------------------------------------
class TSL_File : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_File(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  virtual TDateTime GetATime() const { return 0; }
  virtual TDateTime GetCTime() const { return 0; }
  virtual TDateTime GetMTime() const { return 0; }
  virtual std::u16string GetName() const { return {}; }
  virtual Int64 GetFileSize() const { return 0; }
  virtual bool GetRaw() const { return false; }
  virtual bool GetDeleted() const { return false; }
  virtual bool GetUnknown() const { return false; }
  virtual bool GetSelected() const { return false; }
  virtual bool GetCompressed() const { return false; }
  virtual bool GetCrosslinkWithDeletedFile() const { return false; }
  virtual bool GetCrosslinkWithNormalFile() const { return false; }
  virtual bool GetCrosslinkWithUnknownFile() const { return false; }
  virtual bool GetEncrypted() const { return false; }
  virtual bool GetCorrupted() const { return false; }
  virtual Integer GetStreamsCount() const { return 0; }
  virtual Integer GetStreamsRealCount() const { return 0; }
  virtual void InternalSetSelected(bool) {}
  virtual void SetName(const std::u16string&) {}
  virtual std::u16string GetDataStreamName(Integer) const { return {}; }
  virtual std::unique_ptr<TKWFileStream> GetDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                                       Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const;
  virtual Int64 GetDataStreamSize(Integer) const { return 0; }
  virtual std::u16string GetRealDataStreamName(Integer) const { return {}; }
  virtual std::unique_ptr<TKWFileStream> GetRealDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                           bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                           Cardinal _BPS) const;
  virtual Int64 GetRealDataStreamSize(Integer) const { return 0; }
  virtual void GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const;

  std::u16string Name() const { return GetName(); }
  Int64 FileSize() const { return GetFileSize(); }
  bool Raw() const { return GetRaw(); }
  bool Deleted() const { return GetDeleted(); }
  bool Unknown() const { return GetUnknown(); }
  bool Selected() const { return GetSelected(); }
  bool FilteredVisible() const { return GetFilteredVisible(); }

  // Root folder name, folder names and (WithName) the file name, joined by "\".
  std::u16string GetPath(bool WithName) const;
  // The nearest owner that is a volume; none when there is no such owner.
  TSR_Volume* FindVolume() const;
  void SetSelected(bool Value);
  // The category switch of the volume that roots the file's folder; EInvalidCast without one.
  bool GetFilteredVisible() const;
  // Category bit by counting precedence (raw, deleted, unknown, else normal).
  Cardinal CountingCategory() const;
  // Category bit by selection precedence (deleted, unknown, raw, else normal).
  Cardinal SelectionCategory() const;
  // Runs of every non-resident real data stream, sparse runs left out, sorted by start.
  void GetAllDataStreamsClusters(TRunList& RunList) const;
  bool HasIntersection(const TRunList& RunList) const;

  void WriteReport(TStaticReport& Report) const override;
};

using TFoundRunListIntersectionEvent = std::function<void(TSL_File* File, void* Param)>;

// ---- Folders ------------------------------------------------------------------------------------
class TST_Folder : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_Folder(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  virtual Cardinal GetFlags() const { return 0; }
  virtual TSector GetSector() const { return 0; }
  virtual Cardinal GetCluster() const { return 0; }
  virtual TDateTime GetATime() const { return 0; }
  virtual TDateTime GetCTime() const { return 0; }
  virtual TDateTime GetMTime() const { return 0; }
  virtual std::u16string GetName() const { return {}; }
  virtual bool GetRaw() const { return false; }
  virtual bool GetDeleted() const { return false; }
  virtual bool GetUnknown() const { return false; }
  virtual void SetName(const std::u16string&) {}
  virtual void SetFlags(Cardinal) {}
  virtual bool GetFilteredVisible() const;

  std::u16string Name() const { return GetName(); }
  Cardinal Flags() const { return GetFlags(); }
  bool FilteredVisible() const { return GetFilteredVisible(); }
  const TCountersArray& Counters() const { return FCounters; }

  std::u16string GetPath(bool WithName) const;
  // The volume that roots this folder, or none.
  TSR_Volume* Volume() const;

  void ChangeSelection(bool Select, bool OnlyVisible);
  TFolderSelectionState GetSelectedState() const;
  void InternalChangeSelection(bool Select, bool OnlyVisible);
  // Adds the selected parts of Delta (one entry per bit of Flags, fixed order) here and above.
  void UpdateCounters(Cardinal Flags, const TCountersArray& Delta);
  void UpdateSizeCounters();
  // Four entries in the fixed order; keeps those with files and sets the category bits to match.
  void AssignCounters(const TCountersRecord (&Counters)[4]);
  // Takes stored counters as they are (loading): the entries and the matching category bits.
  void SetStoredCounters(TCountersArray Counters);
  Integer GetCounterIndexByFlag(Cardinal Flag) const;
  // The entry of a category, zero when the folder has none.
  TCountersRecord CategoryCounters(Cardinal Flag) const;

  Cardinal GetNormalFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_NORMAL).FilesCnt; }
  Int64 GetNormalFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_NORMAL).Size; }
  Cardinal GetCNormalFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_NORMAL).CFilesCnt; }
  Int64 GetCNormalFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_NORMAL).CSize; }
  Cardinal GetDeletedFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_DELETED).FilesCnt; }
  Int64 GetDeletedFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_DELETED).Size; }
  Cardinal GetCDeletedFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_DELETED).CFilesCnt; }
  Int64 GetCDeletedFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_DELETED).CSize; }
  Cardinal GetUnknownFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_UNKNOWN).FilesCnt; }
  Int64 GetUnknownFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_UNKNOWN).Size; }
  Cardinal GetCUnknownFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_UNKNOWN).CFilesCnt; }
  Int64 GetCUnknownFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_UNKNOWN).CSize; }
  Cardinal GetRawFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_RAW).FilesCnt; }
  Int64 GetRawFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_RAW).Size; }
  Cardinal GetCRawFilesCount() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_RAW).CFilesCnt; }
  Int64 GetCRawFilesSize() const { return CategoryCounters(FOLDER_HAVE_COUNTERS_RAW).CSize; }
  Cardinal GetFilesCount() const;
  Int64 GetFilesSize() const;
  Cardinal GetCFilesCount() const;
  Int64 GetCFilesSize() const;
  Cardinal GetFilteredFilesCount() const;
  Int64 GetFilteredFilesSize() const;
  Cardinal GetFilteredCFilesCount() const;
  Int64 GetFilteredCFilesSize() const;
  bool GetHaveSubFolders() const;

  void FindItemsThatIntersectWithRunList(const TRunList& RunList, void* Param,
                                         const TFoundRunListIntersectionEvent& OnFound) const;
  void SortChildrensByName();

  void WriteReport(TStaticReport& Report) const override;

protected:
  // Counters of the categories present, in the fixed order.
  void SaveCounters(TStream& Stream) const;
  void LoadCounters(TStream& Stream);
  TCountersArray FCounters;
};

// ---- NTFS ---------------------------------------------------------------------------------------
// A node's flag while a wide class's factory hands it to the loader: its payload holds 64-bit sectors. The load
// reads the flags anew, so the bit never stays.
inline constexpr Cardinal FILES_NODE_LOAD_WIDE = 0x80000000;

// The 64-bit sector first: no padding, the size of the 32-bit layout.
struct TNTFSFileData {
  TSector Sector = 0;
  char16_t* Name = nullptr;  // pooled; none for an empty name
  TNTFSStreamsPack Streams;
  Cardinal Flags = 0;
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0, ATime = 0, ADate = 0;
};
static_assert(sizeof(TNTFSFileData) == 40);

class TSL_NTFSFile : public TSL_File {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;  // a sector past 2^32: stored in 64 bits
  explicit TSL_NTFSFile(TStaticTree* Owner = nullptr) : TSL_File(Owner) {}
  ~TSL_NTFSFile() override;
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }
  void SetLoadWide(bool Value) {
    SetNTFSFlags(Value ? (FData.Flags | FILES_NODE_LOAD_WIDE) : (FData.Flags & ~FILES_NODE_LOAD_WIDE));
  }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromNTFSFileClass(const TNTFSFileReader& Reader);
  // The same for a reader about to go: its name's block is taken over, not copied.
  void TakeFromNTFSFileClass(TNTFSFileReader& Reader);
  // Streams in the order given; the first unnamed one is moved to element 0.
  void SetStreams(std::vector<TNTFSDataStreamShort> Streams);
  std::vector<TNTFSDataStreamShort> Streams() const { return FData.Streams.ToVector(); }
  TSector GetSector() const { return FData.Sector; }
  void SetSector(TSector V) { FData.Sector = V; }
  Cardinal NTFSFlags() const { return FData.Flags; }
  void SetNTFSFlags(Cardinal V) { FData.Flags = V; }
  void SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ATime, Word ADate);
  const TNTFSFileData& Data() const { return FData; }

  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  Int64 GetFileSize() const override;
  bool GetRaw() const override { return FData.Flags & NTFS_FILE_RAW_FILE; }
  bool GetDeleted() const override { return !(FData.Flags & NTFS_FILE_INUSE); }
  bool GetUnknown() const override { return FData.Flags & NTFS_FILE_UNKNOWN; }
  bool GetSelected() const override { return FData.Flags & NTFS_FILE_SELECTED; }
  bool GetCompressed() const override { return FData.Flags & NTFS_FILE_COMPRESSED; }
  bool GetCrosslinkWithDeletedFile() const override { return FData.Flags & NTFS_FILE_CROSSLINK_WITH_DELETED; }
  bool GetCrosslinkWithNormalFile() const override { return FData.Flags & NTFS_FILE_CROSSLINK; }
  bool GetCrosslinkWithUnknownFile() const override { return FData.Flags & NTFS_FILE_CROSSLINK_WITH_UNKNOWN; }
  bool GetEncrypted() const override { return FData.Flags & NTFS_FILE_ENCRYPTED; }
  bool GetCorrupted() const override { return FData.Flags & NTFS_FILE_HAS_CORRUPTED_STREAM; }
  Integer GetStreamsCount() const override;
  Integer GetStreamsRealCount() const override { return FData.Streams.Count(); }
  void InternalSetSelected(bool Value) override;
  void SetName(const std::u16string& Name) override;
  std::u16string GetDataStreamName(Integer StreamIndex) const override;
  std::unique_ptr<TKWFileStream> GetDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                               Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetDataStreamSize(Integer StreamIndex) const override;
  std::u16string GetRealDataStreamName(Integer StreamIndex) const override;
  std::unique_ptr<TKWFileStream> GetRealDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                                   Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetRealDataStreamSize(Integer StreamIndex) const override;
  void GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  Integer ResolveIndex(Integer StreamIndex) const;  // -1 becomes the first unnamed stream
  void InitializeAllButName(const TNTFSFileReader& Reader);
  void AssignName(const char16_t* Name, std::size_t Length);  // pooled copy; none when empty
  void Geometry(TSector& ZC, Cardinal& SPC) const;
  bool NeedsWideLayout() const { return !FitsIn<Cardinal>(FData.Sector) || !FData.Streams.ResidentSectorsFit32(); }
  std::unique_ptr<TKWFileStream> OpenStream(const TNTFSDataStreamShort& S, const std::u16string& StreamName,
                                            bool WithTimes, TStream64* DiskStream, bool OwnDiskStream,
                                            TSector ZC, Cardinal SPC, Cardinal BPS) const;
  TNTFSFileData FData;
};

struct TNTFSFolderData {
  TSector Sector = 0;
  char16_t* Name = nullptr;  // pooled; none for an empty name
  Cardinal Flags = 0;
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0, ATime = 0, ADate = 0;
};
static_assert(sizeof(TNTFSFolderData) == 32);

class TST_NTFSFolder : public TST_Folder {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;  // a sector past 2^32: stored in 64 bits
  explicit TST_NTFSFolder(TStaticTree* Owner = nullptr) : TST_Folder(Owner) {}
  ~TST_NTFSFolder() override;
  const TStaticClass& GetStaticClass() const override { return FitsIn<Cardinal>(FData.Sector) ? Class : WideClass; }
  void SetLoadWide(bool Value) {
    SetFlags(Value ? (FData.Flags | FILES_NODE_LOAD_WIDE) : (FData.Flags & ~FILES_NODE_LOAD_WIDE));
  }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromNTFSFileClass(const TNTFSFileReader& Reader);
  // The same for a reader about to go: its name's block is taken over, not copied.
  void TakeFromNTFSFileClass(TNTFSFileReader& Reader);
  void SetSector(TSector V) { FData.Sector = V; }
  void SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ATime, Word ADate);
  const TNTFSFolderData& Data() const { return FData; }

  Cardinal GetFlags() const override { return FData.Flags; }
  TSector GetSector() const override { return FData.Sector; }
  Cardinal GetCluster() const override;
  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  bool GetRaw() const override { return FData.Flags & NTFS_FILE_RAW_FILE; }
  bool GetDeleted() const override { return !(FData.Flags & NTFS_FILE_INUSE); }
  bool GetUnknown() const override { return FData.Flags & NTFS_FILE_UNKNOWN; }
  void SetName(const std::u16string& Name) override;
  void SetFlags(Cardinal Value) override { FData.Flags = Value; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  void AssignName(const char16_t* Name, std::size_t Length);  // pooled copy; none when empty
  void InitializeAllButName(const TNTFSFileReader& Reader);
  TNTFSFolderData FData;
};

// ---- FAT ----------------------------------------------------------------------------------------
struct TFATFileData {
  char16_t* Name = nullptr;  // pooled; none for an empty name
  Word Flags = 0;
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0, ADate = 0;
  Cardinal FileSize = 0;
  TFATRunListPack RunList;
};

class TSL_FATFile : public TSL_File {
public:
  static const TStaticClass Class;
  explicit TSL_FATFile(TStaticTree* Owner = nullptr) : TSL_File(Owner) {}
  ~TSL_FATFile() override;
  const TStaticClass& GetStaticClass() const override { return Class; }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromFATFileDescriptor(const TFATFileDescriptor& Descriptor);
  // The same for a descriptor about to go: its name's block is taken over, not copied.
  void TakeFromFATFileDescriptor(TFATFileDescriptor& Descriptor);
  Word FATFlags() const { return FData.Flags; }
  void SetFATFlags(Word V) { FData.Flags = V; }
  void SetFileSize(Cardinal V) { FData.FileSize = V; }
  void SetRunList(const TRunList& RunList) { FData.RunList.Assign(RunList); }
  void SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate);
  const TFATFileData& Data() const { return FData; }

  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  Int64 GetFileSize() const override { return FData.FileSize; }
  bool GetRaw() const override { return FData.Flags & FAT_FILE_RAW; }
  bool GetDeleted() const override { return FData.Flags & FAT_FILE_DELETED; }
  bool GetUnknown() const override { return FData.Flags & FAT_FILE_UNKNOWN; }
  bool GetSelected() const override { return FData.Flags & FAT_FILE_SELECTED; }
  bool GetCrosslinkWithUnknownFile() const override {
    return FData.Flags & (FAT_FILE_DISK_FAT_XLINK | FAT_FILE_FIRST_CLUST_XLINK);
  }
  bool GetCorrupted() const override { return FData.Flags & FAT_FILE_CORRUPTED; }
  Integer GetStreamsCount() const override { return 1; }
  Integer GetStreamsRealCount() const override { return 1; }
  void InternalSetSelected(bool Value) override;
  void SetName(const std::u16string& Name) override;
  std::u16string GetDataStreamName(Integer) const override { return GetName(); }
  std::unique_ptr<TKWFileStream> GetDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                               Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetDataStreamSize(Integer) const override { return FData.FileSize; }
  std::u16string GetRealDataStreamName(Integer) const override { return {}; }
  std::unique_ptr<TKWFileStream> GetRealDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                                   Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetRealDataStreamSize(Integer) const override { return FData.FileSize; }
  void GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  void InitializeAllButName(const TFATFileDescriptor& Descriptor);
  TFATFileData FData;
};

struct TFATFolderData {
  TSector Sector = 0;  // first sector of the folder's first cluster
  char16_t* Name = nullptr;  // pooled; none for an empty name
  Cardinal Flags = 0;
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0, ADate = 0;
};
static_assert(sizeof(TFATFolderData) == 32);

class TST_FATFolder : public TST_Folder {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;  // a sector past 2^32: stored in 64 bits
  explicit TST_FATFolder(TStaticTree* Owner = nullptr) : TST_Folder(Owner) {}
  ~TST_FATFolder() override;
  const TStaticClass& GetStaticClass() const override { return FitsIn<Cardinal>(FData.Sector) ? Class : WideClass; }
  void SetLoadWide(bool Value) {
    SetFlags(Value ? (FData.Flags | FILES_NODE_LOAD_WIDE) : (FData.Flags & ~FILES_NODE_LOAD_WIDE));
  }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromFATFolderReader(const TFATFolderReader& Reader);
  // The same for a reader about to go: its files' names are taken over, not copied.
  void TakeFromFATFolderReader(TFATFolderReader& Reader);
  void SetSector(TSector V) { FData.Sector = V; }
  void SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate);
  const TFATFolderData& Data() const { return FData; }

  Cardinal GetFlags() const override { return FData.Flags; }
  TSector GetSector() const override { return FData.Sector; }
  Cardinal GetCluster() const override;
  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  bool GetRaw() const override { return FData.Flags & FAT_FOLDER_RAW; }
  bool GetDeleted() const override { return FData.Flags & FAT_FOLDER_DELETED; }
  bool GetUnknown() const override { return FData.Flags & FAT_FOLDER_UNKNOWN; }
  void SetName(const std::u16string& Name) override;
  void SetFlags(Cardinal Value) override { FData.Flags = Value; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  void InitializeFolder(const TFATFolderReader& Reader);
  TFATFolderData FData;
};

// ---- Found volumes ------------------------------------------------------------------------------
// Class codes of the wide payloads: a node holding a sector beyond 32 bits is stored under one of these, its
// sector fields then in 64 bits; a reader that does not know them refuses the session instead of loading a
// wrong sector.
inline constexpr Word CLSCD_VolumeWide = 248;
inline constexpr Word CLSCD_NTFSVolumeWide = 249;
inline constexpr Word CLSCD_FATVolumeWide = 250;
inline constexpr Word CLSCD_RAWVolumeWide = 251;
inline constexpr Word CLSCD_NTFSFileWide = 252;
inline constexpr Word CLSCD_NTFSFolderWide = 253;
inline constexpr Word CLSCD_FATFolderWide = 254;

// Factory of a wide class: the node it makes reads the 64-bit payload.
template <class T>
TStaticLeaf* CreateWideFilesNode(TStaticTree* Owner) {
  auto* p = new T(Owner);
  p->SetLoadWide(true);
  return p;
}

class TSR_Partition;
class TSR_NTFSPartition;
class TSR_FATPartition;

// One chosen partition in the files tree: its geometry, the category filter of the files page and the
// sums of its folders. Its root folder and raw-files folder are its direct child folders.
class TSR_Volume : public TStaticRoot {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_Volume(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  void InitializeFromPartition(const TSR_Partition& Prt);

  Integer InsertChild(TStaticLeaf* Child) override;
  void RemoveChild(TStaticLeaf* Child) override;
  void OnAfterLoad() override;
  // The root folder and the raw-files folder, recomputed from the direct children.
  void UpdatePointers();
  TST_Folder* RootFolder() const { return FRootFolder; }
  TST_Folder* RawRoot() const { return FRawRoot; }
  // Whether the files page shows a category (one of the category bits).
  bool ShowsCategory(Cardinal Bit) const;

  Integer PartitionNumber() const { return FPartitionNumber; }
  Cardinal Flags() const { return FFlags; }
  const TPartitionTable& PartTab() const { return FPartTab; }
  TSector VolumeStart() const { return FVolumeStart; }
  TSector VolumeSize() const { return FVolumeSize; }
  double Rank() const { return FRank; }
  // The next load reads the 64-bit payload: set by the wide classes' factories.
  void SetLoadWide(bool Value) { FLoadWide = Value; }
  bool GetHavePartitionTable() const { return (FFlags & 0x01000000) != 0; }

  bool FilterShowDeleted() const { return FFilterShowDeleted; }
  bool FilterShowUnknown() const { return FFilterShowUnknown; }
  bool FilterShowNormal() const { return FFilterShowNormal; }
  bool FilterShowRaw() const { return FFilterShowRaw; }
  void SetFilterShowDeleted(bool V) { FFilterShowDeleted = V; }
  void SetFilterShowUnknown(bool V) { FFilterShowUnknown = V; }
  void SetFilterShowNormal(bool V) { FFilterShowNormal = V; }
  void SetFilterShowRaw(bool V) { FFilterShowRaw = V; }

  // Sums over the direct child folders.
  Cardinal GetCFilesCount() const;
  Int64 GetCFilesSize() const;
  Cardinal GetFilteredFilesCount() const;
  Int64 GetFilteredFilesSize() const;
  Int64 GetMaxFileSizeSelected() const;
  Integer GetMaxPathSelected() const;
  virtual bool GetEncryptedFilesSelected() const { return false; }
  void FindItemsThatIntersectWithRunList(const TRunList& RunList, void* Param,
                                         const TFoundRunListIntersectionEvent& OnFound) const;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

protected:
  // A volume whose sectors all fit 32 bits keeps the 32-bit payload; a larger one is stored under the wide class
  // of its kind (its sector fields in 64 bits), which an older reader refuses instead of loading a wrong sector.
  virtual bool NeedsWideLayout() const;
  void WriteSector(TStream& Stream, TSector Value) const;
  [[nodiscard]] TSector ReadSector(TStream& Stream) const;

  Integer FPartitionNumber = 0;
  Cardinal FFlags = 0;
  TPartitionTable FPartTab{};
  TSector FVolumeStart = 0;
  TSector FVolumeSize = 0;
  bool FLoadWide = false;
  double FRank = 0;
  TST_Folder* FRootFolder = nullptr;
  TST_Folder* FRawRoot = nullptr;
  bool FFilterShowDeleted = true;
  bool FFilterShowUnknown = true;
  bool FFilterShowNormal = true;
  bool FFilterShowRaw = true;
};

class TSR_NTFSVolume : public TSR_Volume {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_NTFSVolume(TStaticTree* Owner = nullptr) : TSR_Volume(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  void InitializeFromNTFSPartition(const TSR_NTFSPartition& Prt);

  TSector ZeroLCN() const { return FZeroLCN; }
  Cardinal SectPerCluster() const { return FSectPerCluster; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  TSector MFT() const { return FMFT; }
  const TNTFSBootRecord_& Boot() const { return FBoot; }
  Cardinal LogWeight() const { return FLogWeight; }
  Cardinal AttrDefWeight() const { return FAttrDefWeight; }
  Cardinal UpCaseWeight() const { return FUpCaseWeight; }
  Cardinal FoldersWeight() const { return FFoldersWeight; }
  Cardinal FilesWeight() const { return FFilesWeight; }
  bool GetHaveBootRecord() const { return (FFlags & 3) != 0; }
  bool GetUseMFT() const { return (FFlags & 0x200) != 0; }
  bool GetUseMFTasFilesFilter() const { return (FFlags & 0x400) != 0; }
  void SetGeometry(TSector ZeroLCN, Cardinal SectPerCluster) {
    FZeroLCN = ZeroLCN;
    FSectPerCluster = SectPerCluster;
  }

  bool GetEncryptedFilesSelected() const override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

protected:
  bool NeedsWideLayout() const override;

  TSector FZeroLCN = 0;
  Cardinal FSectPerCluster = 0;
  Cardinal FTotalClusters = 0;
  TSector FMFT = 0;
  TNTFSBootRecord_ FBoot{};
  Cardinal FLogWeight = 0, FAttrDefWeight = 0, FUpCaseWeight = 0, FFoldersWeight = 0, FFilesWeight = 0;
};

class TSR_RAWVolume : public TSR_NTFSVolume {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_RAWVolume(TStaticTree* Owner = nullptr) : TSR_NTFSVolume(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }
  bool GetEncryptedFilesSelected() const override { return false; }
  void WriteReport(TStaticReport& Report) const override;
};

class TSR_FATVolume : public TSR_Volume {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_FATVolume(TStaticTree* Owner = nullptr) : TSR_Volume(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  void InitializeFromFATPartition(const TSR_FATPartition& Prt, Cardinal FAT1ErrorsCount, Cardinal FAT2ErrorsCount);

  Cardinal SectorsPerCluster() const { return FSectorsPerCluster; }
  TSector SecondCluster() const { return FSecondCluster; }
  Cardinal FAT1ErrorsCount() const { return FFAT1ErrorsCount; }
  Cardinal FAT2ErrorsCount() const { return FFAT2ErrorsCount; }
  TSector FirstFat() const { return FFirstFat; }
  TSector SecondFat() const { return FSecondFat; }
  Cardinal FatSize() const { return FFatSize; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  const TFATBootRecord& Boot() const { return FBoot; }
  Cardinal FoldersWeight() const { return FFoldersWeight; }
  Cardinal FilesWeight() const { return FFilesWeight; }
  bool GetHaveBootRecord() const { return (FFlags & 0x1E) != 0; }
  bool GetUseFirstFAT() const { return (FFlags & 0x400) != 0 && FFirstFat != 0; }
  bool GetUseSecondFAT() const { return (FFlags & 0x800) != 0 && FSecondFat != 0; }
  std::string GetFileSystemStr() const;
  void SetGeometry(Cardinal SectorsPerCluster, TSector SecondCluster) {
    FSectorsPerCluster = SectorsPerCluster;
    FSecondCluster = SecondCluster;
  }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

protected:
  bool NeedsWideLayout() const override;

  Cardinal FSectorsPerCluster = 0;
  TSector FSecondCluster = 0;
  Cardinal FFAT1ErrorsCount = 0, FFAT2ErrorsCount = 0;
  TSector FFirstFat = 0, FSecondFat = 0;
  Cardinal FFatSize = 0, FTotalClusters = 0;
  TFATBootRecord FBoot{};
  Cardinal FFoldersWeight = 0, FFilesWeight = 0;
};

// True when a selected file below Folder is encrypted; enters only folders with selected files.
bool EncryptedSelected(const TST_Folder& Folder);

// ---- Comparers (two nodes; FolderOrder 1 ascending, -1 descending) -----------------------------
Integer CompareFileFolder_Size(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder);
Integer CompareFileFolder_MTime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder);
Integer CompareFileFolder_CTime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder);
Integer CompareFileFolder_ATime(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder);
Integer CompareFileFolder_FilesCount(const TStaticLeaf* Item1, const TStaticLeaf* Item2, Integer FolderOrder);
Integer CompareFileFolder_Name(const TStaticLeaf* Item1, const TStaticLeaf* Item2);
Integer CompareFileFolder_Path(const TStaticLeaf* Item1, const TStaticLeaf* Item2);
// The name order: UTF-16 units compared after simple case folding to lower case (a fixed table,
// whatever the user's locale); -1, 0 or 1.
Integer CompareNamesW(const std::u16string& A, const std::u16string& B);

// ---- Pooled storage -----------------------------------------------------------------------------
// A record pool for the instances of one class, safe to share between threads.
class TClassStorage : public TRecordsStorage {
public:
  explicit TClassStorage(std::size_t InstanceSize);
  void* NewClass();
  void FreeClass(void* Obj);
  Integer InstanceSize() const { return RecordSize(); }

private:
  std::recursive_mutex FLock;
};

inline constexpr Integer FILES_STORAGE_HEAP_SIZE = 0x1FFFF0;

// The pools of the unit; created by RegisterKWFiles, freed by UnregisterKWFiles (no tree may
// outlive them).
extern TClassStorage* FATFilesStg;
extern TClassStorage* FATFoldersStg;
extern TClassStorage* NTFSFilesStg;
extern TClassStorage* NTFSFoldersStg;
// The names pool of the whole process (NamesPool), which the readers fill and the trees take over.
extern TMTWideStringStorage* FileNamesStorage;
// The packed data streams of the NTFS files, kept as runs of UTF-16 units.
extern TMTWideStringStorage* FileStreamsStorage;

// Node allocation from a pool: instances of the exact class come from the pool, a larger derived class from
// the general allocator (the deleting destructor passes the size back).
void* PoolNew(TClassStorage* Pool, std::size_t Size, std::size_t ClassSize);
void PoolDelete(TClassStorage* Pool, void* P, std::size_t Size, std::size_t ClassSize);
// Names in the names pool: a name is returned exactly once; an empty name is no allocation.
void FreePooledName(char16_t*& Name);
void AssignPooledName(char16_t*& Target, const char16_t* Name, std::size_t Length);
// Target takes a block of the names pool as its own; an empty name's block is given back.
void AdoptPooledName(char16_t*& Target, char16_t* Block);

// Registers the ten classes (codes 70 to 79) and creates the pools; the reverse at the end.
void RegisterKWFiles();
void UnregisterKWFiles();

}  // namespace kw
