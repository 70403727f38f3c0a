// Recovered files saved into a DMG image: a raw disk image with an Apple partition map and one HFS+
// volume of 512-byte blocks, written in one pass. File forks go to the end of the image as they arrive;
// the catalog is kept in memory and written, with the rest of the volume's metadata, by Finalize.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/AVLTree.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/structures/KWHFSBTree.h"  // TForkType: fkData, fkResource

namespace kw {

inline constexpr const char* sStreamBusy = "Too many streams opened";
inline constexpr const char* sCannotCreateFile = "Cannot create file \"%s\"";
inline constexpr const char* sWriteOnlyStream = "Invalid operation on write-only stream";

inline constexpr Cardinal kHFSRootParentID = 1;
inline constexpr Cardinal kHFSRootFolderID = 2;
inline constexpr Cardinal kHFSFirstUserCatalogNodeID = 16;
inline constexpr Integer kDMGVolumeStartBlock = 64;   // device block of the volume's first block
inline constexpr Integer kDMGBlockSize = 512;         // device and allocation block
inline constexpr Integer kDMGCatalogNodeSize = 4096;
inline constexpr Integer kDMGMaxNameLength = 255;     // UTF-16 units of a catalog name

// Dates (HFS seconds since 1904) and Finder flags a caller may give for a new folder or file.
struct THFSCommonInfo {
  Cardinal CrDate = 0;
  Cardinal ModDate = 0;
  Word FinderFlags = 0;
  Word FinderExtFlags = 0;
};
using PHFSCommonInfo = const THFSCommonInfo*;

// The content of one catalog record (host order). Which group of fields counts depends on itemType.
struct TCatalogSharedData {
  Byte itemType = 0;  // cdrDirRec, cdrFilRec, cdrThdRec, cdrFThdRec
  Cardinal itemID = 0;
  Cardinal itemCDate = 0;
  Cardinal itemMDate = 0;
  Word itemFinderFlags = 0;
  Word itemFinderExtFlags = 0;
  // folder
  Cardinal foldValence = 0;
  // file
  Cardinal fileDataCluster = 0;
  Int64 fileDataSize = 0;
  Cardinal fileResCluster = 0;
  Int64 fileResSize = 0;
  Cardinal fileType = 0;
  Cardinal fileCreator = 0;
  // thread: the item's parent and its own name (at most 255 units)
  Cardinal thdParentID = 0;
  std::u16string thdNodeName;
};

// One catalog record: its key (parent CNID and name, the name cut to 255 units) and its content.
class TCatalogNode : public TAVLNode {
public:
  // Parent first (unsigned), then the HFS+ case-insensitive order of the names; an empty name (a
  // thread key) sorts before every named key of the same parent.
  int Compare(const TAVLNode& Other) const override;

  void SetKey(Cardinal ParentID, const std::u16string& Name);
  // Serialised in disk order, appended to Bytes.
  void GetKeyRecord(std::vector<Byte>& Bytes) const;
  void GetLeafRecord(std::vector<Byte>& Bytes) const;
  void GetIndexRecord(Cardinal NodeIndex, std::vector<Byte>& Bytes) const;

  Cardinal KeyParentID() const { return FParentID; }
  const std::u16string& KeyName() const { return FName; }

  TCatalogSharedData Data;

private:
  Cardinal FParentID = 0;
  std::u16string FName;
};

// Writes the catalog B-tree in one pass over the records in key order: 4096-byte leaf nodes filled in
// turn, index levels built above them as nodes fill, the header node written over its placeholder last.
class TCatalogWriter {
public:
  explicit TCatalogWriter(TStream64& Stream);
  void WriteNode(const TCatalogNode& Node);
  // Completes the tree and answers its size in bytes (nodes × 4096).
  Int64 Finalize();

private:
  struct TLevel {
    const TCatalogNode* FirstNode = nullptr;
    std::array<Byte, kDMGCatalogNodeSize> Data{};
    Integer FreeByte = 0;
    Integer FreeOffsetRecord = 0;
    Int64 LastStreamPos = 0;
    Cardinal LastNodeIndex = 0;
  };

  static void ClearNode(TLevel& Level, int8_t Kind, Byte Height);
  [[nodiscard]] bool PutRecordToNode(const std::vector<Byte>& Record, TLevel& Level);
  void WriteFullNode(TLevel& Level);
  void UpdateIndex(size_t Level);
  void SetForwardLink(Cardinal NodeIndex, Int64 Position);
  void WriteMapNodes(Byte* HeaderMap);

  Cardinal FNodesCount = 1;
  Integer FLeafRecordsCount = 0;
  TStream64& FStream;
  std::array<Byte, kDMGCatalogNodeSize> FHeader{};
  Int64 FHeaderPos = 0;
  std::vector<std::unique_ptr<TLevel>> FLevels;
  std::vector<Byte> FRecord;  // scratch
};

// The volume's catalog in memory: folders, files and their thread records, ordered by key.
class TDMGCatalog {
public:
  explicit TDMGCatalog(const std::u16string& VolumeName);

  // True also when a record with this key exists already (nothing changes then).
  [[nodiscard]] bool CreateFolder(Cardinal ParentID, const std::u16string& Name, PHFSCommonInfo Info);
  // A new or restarted fork of the named file; false when the key holds a record that is not a file.
  // NextBlock is the next free block; it moves back when the fork is restarted in place.
  [[nodiscard]] bool OpenFile(Cardinal ParentID, const std::u16string& Name, Cardinal Creator, Cardinal FileType,
                PHFSCommonInfo Info, TForkType ForkType, Cardinal& NextBlock, TCatalogNode*& Node);
  bool FolderExists(Cardinal ParentID, const std::u16string& Name, Cardinal& FolderID);
  bool FileExists(Cardinal ParentID, const std::u16string& Name, Int64& Size);
  // The parent of a folder or file by its thread record; 0 when there is none.
  Cardinal ParentID(Cardinal ID);
  // Removes an empty folder and its thread record.
  [[nodiscard]] bool DeleteFolder(Cardinal ParentID, const std::u16string& Name);
  // Removes the file of that CNID and its thread record; Data receives what the record held.
  [[nodiscard]] bool DeleteFile(Cardinal ID, TCatalogSharedData& Data);

  // Writes the B-tree at the stream's position; answers its size (a multiple of 4096).
  Int64 WriteCatalog(TStream64& Stream);
  // Writes the allocation bitmap for TotalBlocks blocks plus its own; TotalBlocks ends as the number of
  // volume blocks. Answers the bytes written.
  Int64 WriteAllocation(TStream64& Stream, Cardinal& TotalBlocks);
  // Bytes the catalog, an allocation file for Blocks and the catalog's own blocks are likely to need.
  Int64 EstimatedExtraSize(Int64 Blocks) const;

  Integer TotalFilesCount() const { return FTotalFilesCount; }
  Integer TotalFoldersCount() const { return FTotalFoldersCount; }
  Cardinal NextFreeID() const { return FNextFreeID; }
  Integer RecordsCount() const { return FTree.Count(); }

private:
  TCatalogNode* Find(Cardinal ParentID, const std::u16string& Name);
  // Inserts the spare node under its key; answers the stored record (the spare itself when Added).
  TCatalogNode* InsertSpare(bool& Added);
  void RecordAdded(const TCatalogNode& Node);
  void AddThread(Cardinal ID, Byte Type, Cardinal ParentID, const std::u16string& Name);
  void ChangeValence(Cardinal FolderID, int Delta);
  TCatalogNode* FolderRecord(Cardinal FolderID);
  void IterateNodes(TCatalogNode* Node, TCatalogWriter& Writer, bool& Abort);

  Cardinal FNextFreeID = kHFSFirstUserCatalogNodeID;
  TAVLTree FTree;
  std::unique_ptr<TCatalogNode> FNode;
  Integer FTotalFilesCount = 0;
  Integer FTotalFoldersCount = 0;
  TCatalogNode* FRootNode = nullptr;
  Cardinal FMaxRecordSize = 0;
  Cardinal FMaxIndexRecordSize = 0;
  Cardinal FTotalRecordsCount = 0;
  std::vector<Byte> FScratch;
};

class TDMGWriter;

// Write-only stream of one fork of one file; destroying it ends the fork.
class TDMGFileStream : public TStream64 {
public:
  TDMGFileStream(TDMGWriter& Owner, TCatalogNode& Node, TForkType ForkType);
  ~TDMGFileStream() override;

  Int64 Read64(void* Buffer, Int64 Count) override;  // raises EStreamError
  // Answers the bytes written; a failed write answers fewer (0 when nothing was written), never raises.
  Int64 Write64(const void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;  // raises EStreamError

private:
  TDMGWriter& FOwner;
  TCatalogNode& FNode;
  TForkType FForkType;
};

class TDMGWriter {
public:
  // Writes the image's first 67 blocks into Handle, a new file of the caller's, which the writer takes over.
  TDMGWriter(int Handle, const std::string& VolumeName);
  // Creates (or replaces) the image file by name first (tests, benchmarks). Raises EFCreateError when the
  // file cannot be created.
  TDMGWriter(const std::string& FileName, const std::string& VolumeName);
  TDMGWriter(const TDMGWriter&) = delete;
  TDMGWriter& operator=(const TDMGWriter&) = delete;
  // Does not finalize the image.
  ~TDMGWriter();

  // Names are decomposed (HFS+ canonical form) before any use.
  [[nodiscard]] bool CreateFolder(const std::u16string& Name, PHFSCommonInfo Info = nullptr);
  // "." stays, ".." goes to the parent (the root stays), else into that subfolder.
  [[nodiscard]] bool SetCurrentFolder(const std::u16string& Name);
  bool FolderExists(const std::u16string& Name);
  bool FileExistsEx(const std::u16string& Name, Int64& Size);
  // Removes an empty subfolder: false when it holds anything, or is not there.
  [[nodiscard]] bool RemoveFolder(const std::u16string& Name);
  // One fork at a time: raises EFCreateError "Too many streams opened" while another is open, and
  // "Cannot create file "<name>"" when the name is taken by a folder.
  std::unique_ptr<TDMGFileStream> CreateFileStream(const std::u16string& Name, TForkType ForkType, Cardinal Creator,
                                                   Cardinal FileType, PHFSCommonInfo Info = nullptr);
  // The file the last fork stream was created for, and how many fork streams were created: a caller that
  // notes the count can tell whether a file of its own was opened since.
  Cardinal LastFileID() const { return FLastFileID; }
  Integer StreamsCreated() const { return FStreamsCreated; }
  // Takes a file out of the image (one that was not written whole): its record goes, and the blocks its forks
  // took at the end of the image are used again. False while a fork is open or when there is no such file.
  [[nodiscard]] bool RemoveFile(Cardinal ID);
  // Size of the finalized image if a file of Size bytes were added now.
  Int64 EstimateSize(Int64 Size) const;
  // Writes catalog, extents and allocation files and the headers. Only the first call does anything;
  // errors propagate and the image counts as finalized all the same.
  void Finalize();

  bool Finalized() const { return FFinalized; }
  // The volume's identifier, random and never 0, in the header where HFS+ keeps it (finder info 6 and 7): a
  // saving knows the images it made by it wherever their disk is mounted.
  UInt64 VolumeIdentifier() const { return UInt64(FVH.vhFinderInfo[6]) << 32 | FVH.vhFinderInfo[7]; }
  Cardinal CurrentFolderID() const { return FCurFolderID; }
  const TDMGCatalog& Catalog() const { return *FCatalog; }

private:
  friend class TDMGFileStream;

  void FlushHeaders();
  void SetSectorsCount(Int64 Count);
  void StreamCreated();
  Int64 StreamWrite(TCatalogNode& Node, TForkType ForkType, const void* Buffer, Int64 Count);
  void StreamGone();
  void SeekToBlock(Int64 DeviceBlock);

  std::unique_ptr<THandleStream64> FDMGStream;
  TDMGWriter(std::unique_ptr<THandleStream64> Stream, const std::string& VolumeName);
  TAppleDriversDescriptor FDrvDesc{};
  TApplePartition FPMapPM{};
  TApplePartition FPMapHFS{};
  THFSPlusVolumeHeader FVH{};
  std::unique_ptr<TDMGCatalog> FCatalog;
  Cardinal FCurFolderID = kHFSRootFolderID;
  bool FStreamBusy = false;
  Cardinal FCurCluster = 3;
  bool FFinalized = false;
  Cardinal FLastFileID = 0;
  Integer FStreamsCreated = 0;
  Int64 FWritePos = 0;  // the image's position while forks are written, kept here to spare a system call
};

}  // namespace kw
