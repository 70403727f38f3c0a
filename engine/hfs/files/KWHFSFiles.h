// Found HFS and HFS+ files, folders and volumes in the files tree: the catalog's ids, dates and Finder and
// BSD information of each item, the data and resource forks as packed run lists, and the volume's geometry
// and the structures that proved it.
#pragma once

#include <memory>
#include <string>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/files/KWFiles.h"

namespace kw {

// File bits.
inline constexpr Cardinal HFS_FILE_CORRUPTED = 0x01;
inline constexpr Cardinal HFS_FILE_UNKNOWN = 0x02;
inline constexpr Cardinal HFS_FILE_CROSSLINK_WITH_NORMAL = 0x04;
inline constexpr Cardinal HFS_FILE_CROSSLINK_WITH_UNKNOWN = 0x08;
inline constexpr Cardinal HFS_FILE_RAW = 0x10;
inline constexpr Cardinal HFS_FILE_SELECTED = 0x20;
inline constexpr Cardinal HFS_FILE_HAS_RES_FORK = 0x40;
inline constexpr Cardinal HFS_FILE_DATA_SPARSE = 0x80;
inline constexpr Cardinal HFS_FILE_RES_SPARSE = 0x100;
// Folder bits.
inline constexpr Cardinal HFS_DIR_FROM_THREAD = 0x01;
inline constexpr Cardinal HFS_DIR_UNKNOWN = 0x02;
inline constexpr Cardinal HFS_DIR_ARTIFACT = 0x04;
inline constexpr Cardinal HFS_DIR_RAW = 0x08;
inline constexpr Cardinal HFS_DIR_MARK = 0x80000000;

// A run whose blocks are not known.
inline constexpr Cardinal BAD_LCN = 0xFFFFFFFF;

// Extended Finder flags of a record stored before they were kept: "not valid".
inline constexpr Word HFS_EX_FLAGS_INVALID = 0x8000;

struct THFSFileRecord;
struct THFSDirRecord;

// The classes of an HFS file and folder whose catalog record lies past sector 2^32: the sector in 64 bits.
inline constexpr Word CLSCD_HFSFileWide = 246;
inline constexpr Word CLSCD_HFSFolderWide = 247;

// The sector in 48 bits, its high word in what was padding: the size of the 32-bit layout.
struct THFSFileData {
  Cardinal SectorLo = 0;
  Cardinal Flags = 0;
  char16_t* Name = nullptr;  // pooled; none for an empty name
  Cardinal ParentID = 0, FileID = 0;
  Cardinal CreateDate = 0, ContentModDate = 0, AccessDate = 0, BackupDate = 0;
  TFATRunListPack DataForkRL, ResForkRL;
  Cardinal DataForkSizeLo = 0, ResForkSizeLo = 0;
  Word DataForkSizeHi = 0, ResForkSizeHi = 0;
  Cardinal fileType = 0, fileCreator = 0;
  Word finderFlags = 0, finderExFlags = 0, BSDFileMode = 0;
  Word SectorHi = 0;
  Cardinal BSDExtraUnion = 0;
  TSector Sector() const { return TSector(SectorHi) << 32 | SectorLo; }
  // A catalog record lies within 2^48 sectors of a disk's start (128 PiB of 512-byte sectors).
  void SetSector(TSector Value) {
    SectorLo = Cardinal(Value & 0xFFFFFFFFu);
    SectorHi = CheckedNarrow<Word>(Value >> 32, "HFS record sector");
  }
};
static_assert(sizeof(THFSFileData) == 88);

class TSL_HFSFile : public TSL_File {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSL_HFSFile(TStaticTree* Owner = nullptr) : TSL_File(Owner) {}
  ~TSL_HFSFile() override;
  const TStaticClass& GetStaticClass() const override { return FData.SectorHi == 0 ? Class : WideClass; }
  // The next load reads the 64-bit sector: set by the wide class's factory; the load reads the flags anew.
  void SetLoadWide() { FData.Flags |= FILES_NODE_LOAD_WIDE; }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromTempFileRecord(const THFSFileRecord& FR);

  TSector GetSector() const { return FData.Sector(); }
  Cardinal HFSFlags() const { return FData.Flags; }
  Cardinal GetParentId() const { return FData.ParentID; }
  Cardinal GetFileId() const { return FData.FileID; }
  TDateTime GetBackupDate() const;
  Cardinal GetfileType() const { return FData.fileType; }
  Cardinal GetfileCreator() const { return FData.fileCreator; }
  Word GetfinderFlags() const { return FData.finderFlags; }
  Word GetfinderExFlags() const { return FData.finderExFlags; }
  Word BSDFileMode() const { return FData.BSDFileMode; }
  Cardinal BSDExtraUnion() const { return FData.BSDExtraUnion; }
  Int64 DataForkSize() const;
  Int64 ResForkSize() const;
  const THFSFileData& Data() const { return FData; }

  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  Int64 GetFileSize() const override { return DataForkSize() + ResForkSize(); }
  bool GetRaw() const override { return FData.Flags & HFS_FILE_RAW; }
  bool GetDeleted() const override { return false; }
  bool GetUnknown() const override { return FData.Flags & HFS_FILE_UNKNOWN; }
  bool GetSelected() const override { return FData.Flags & HFS_FILE_SELECTED; }
  bool GetCompressed() const override { return false; }
  bool GetCrosslinkWithDeletedFile() const override { return false; }
  bool GetCrosslinkWithNormalFile() const override { return FData.Flags & HFS_FILE_CROSSLINK_WITH_NORMAL; }
  bool GetCrosslinkWithUnknownFile() const override { return FData.Flags & HFS_FILE_CROSSLINK_WITH_UNKNOWN; }
  bool GetEncrypted() const override { return false; }
  bool GetCorrupted() const override { return FData.Flags & HFS_FILE_CORRUPTED; }
  Integer GetStreamsCount() const override { return GetStreamsRealCount(); }
  Integer GetStreamsRealCount() const override { return (FData.Flags & HFS_FILE_HAS_RES_FORK) ? 2 : 1; }
  void InternalSetSelected(bool Value) override;
  void SetName(const std::u16string& Name) override;
  std::u16string GetDataStreamName(Integer StreamIndex) const override;
  std::unique_ptr<TKWFileStream> GetDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                               Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetDataStreamSize(Integer StreamIndex) const override { return GetRealDataStreamSize(StreamIndex); }
  std::u16string GetRealDataStreamName(Integer StreamIndex) const override;
  std::unique_ptr<TKWFileStream> GetRealDataStream(Integer StreamIndex, TStream64* DiskStream, bool OwnDiskStream,
                                                   Cardinal _ZC, Cardinal _SPC, Cardinal _BPS) const override;
  Int64 GetRealDataStreamSize(Integer StreamIndex) const override;
  void GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  // HFS seconds as a date-time: HFS+ dates are UTC and shown in local time, classic HFS dates are local.
  TDateTime Time(Cardinal Seconds) const;
  THFSFileData FData;
};

struct THFSFolderData {
  TSector Sector = 0;
  char16_t* Name = nullptr;  // pooled; none for an empty name
  Cardinal Flags = 0;
  Cardinal ParentID = 0, DirID = 0;
  Cardinal CreateDate = 0, ContentModDate = 0, AccessDate = 0, BackupDate = 0;
  Word finderFlags = 0, finderExFlags = 0, BSDFileMode = 0;
  Cardinal BSDExtraUnion = 0;
};
static_assert(sizeof(THFSFolderData) == 56);

class TST_HFSFolder : public TST_Folder {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TST_HFSFolder(TStaticTree* Owner = nullptr) : TST_Folder(Owner) {}
  ~TST_HFSFolder() override;
  const TStaticClass& GetStaticClass() const override { return FitsIn<Cardinal>(FData.Sector) ? Class : WideClass; }
  void SetLoadWide() { FData.Flags |= FILES_NODE_LOAD_WIDE; }
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  void InitializeFromTempFolderRecord(const THFSDirRecord& DR);

  Cardinal GetFolderId() const { return FData.DirID; }
  Cardinal GetParentId() const { return FData.ParentID; }
  TDateTime GetBackupDate() const;
  Word GetfinderFlags() const { return FData.finderFlags; }
  Word GetfinderExFlags() const { return FData.finderExFlags; }
  Word BSDFileMode() const { return FData.BSDFileMode; }
  Cardinal BSDExtraUnion() const { return FData.BSDExtraUnion; }
  const THFSFolderData& Data() const { return FData; }

  Cardinal GetFlags() const override { return FData.Flags; }
  TSector GetSector() const override { return FData.Sector; }
  Cardinal GetCluster() const override;
  TDateTime GetATime() const override;
  TDateTime GetCTime() const override;
  TDateTime GetMTime() const override;
  std::u16string GetName() const override;
  bool GetRaw() const override { return FData.Flags & HFS_DIR_RAW; }
  bool GetDeleted() const override { return false; }
  bool GetUnknown() const override { return FData.Flags & HFS_DIR_UNKNOWN; }
  void SetName(const std::u16string& Name) override;
  void SetFlags(Cardinal Value) override { FData.Flags = Value; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  TDateTime Time(Cardinal Seconds) const;
  THFSFolderData FData;
};

// The class of an HFS volume holding a sector past 2^32: its sector fields stored in 64 bits.
inline constexpr Word CLSCD_HFSVolumeWide = 245;

class TSR_HFSVolume : public TSR_Volume {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_HFSVolume(TStaticTree* Owner = nullptr) : TSR_Volume(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  void InitializeFromHFSPartition(const TSR_HFSPartition& Prt);

  THFSPartitionType FSType() const { return FFSType; }
  std::string GetFSTypeStr() const { return FFSType == ptHFS ? "HFS" : "HFS+"; }
  Cardinal CreationDate() const { return FCreationDate; }
  TSector ZeroLCN() const { return FZeroLCN; }
  Cardinal SectorsPerCluster() const { return FSPC; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  Integer JournalMatch() const { return FJournalCount; }
  Integer BTreeMatch() const { return FBtreeCount; }
  Cardinal FilesMatch() const { return FFilesMatch; }
  bool TakeFilesFromBTreeOnly() const { return FFilesFromBTreeOnly; }
  const THFSMDBRecord& WrapperMDB() const { return FWrapperMDB; }
  const TApplePartitionSRRecord& PartitionRecord() const { return FPartitionRecord; }
  const THFSMDBRecord& FirstMDB() const { return FFirstMDB; }
  const THFSMDBRecord& LastMDB() const { return FLastMDB; }
  const THFSPlusVHRecord& FirstVH() const { return FFirstVH; }
  const THFSPlusVHRecord& LastVH() const { return FLastVH; }
  Cardinal MaxFileLCN() const { return FMaxFileLCN; }
  TSector MinVolumeSize() const { return FMinVolumeSize; }
  TSector VolumeSize_Boot() const { return FVolumeSize_Boot; }
  TSector VolumeSize_PrtTab() const { return FVolumeSize_PrtTab; }
  TSector VolumeSize_WrapperMDB() const { return FVolumeSize_WrapperMDB; }
  THFSPrtValidItems GetValidItems() const { return HFSValidItemsOfFlags(FFlags); }

  bool GetEncryptedFilesSelected() const override { return false; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

protected:
  bool NeedsWideLayout() const override;

private:
  bool FFilesFromBTreeOnly = false;
  TSector FZeroLCN = 0;
  Cardinal FTotalClusters = 0, FFilesMatch = 0, FSPC = 0, FCreationDate = 0;
  Integer FJournalCount = 0, FBtreeCount = 0;
  TApplePartitionSRRecord FPartitionRecord;
  THFSMDBRecord FLastMDB, FFirstMDB, FWrapperMDB;
  THFSPartitionType FFSType = ptHFS;
  THFSPlusVHRecord FLastVH{}, FFirstVH{};
  Cardinal FMaxFileLCN = 0;
  TSector FMinVolumeSize = 0, FVolumeSize_PrtTab = 0, FVolumeSize_WrapperMDB = 0, FVolumeSize_Boot = 0;
};

// The pools of the unit's file and folder nodes; created by RegisterKWHFSFiles.
extern TClassStorage* HFSFilesStg;
extern TClassStorage* HFSFoldersStg;

// Registers the three node classes and creates the pools (once); the reverse at the end.
void RegisterKWHFSFiles();
void UnregisterKWHFSFiles();

}  // namespace kw
