// Apple disk structures met while reading a device: the driver descriptor and partition map of an
// Apple-partitioned disk, the HFS master directory block, the HFS+ / HFSX volume header, the journal
// header, B-tree node descriptors, header records, catalog and extents keys and records. Everything on
// disk is big-endian; the validity tests read raw buffers and never change them, ToIntelByteOrder
// converts a whole structure in place (twice restores the disk order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/filesystems/KWCheckReason.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

class TStream;

// Signatures are written as BE16 returns them. The disk bytes 42 44 read through BE16 give 0x4244
// and match, while a plain Word load on a little-endian host gives 0x4442 and does not.
inline constexpr Word kHFSSigWord = 0x4244;      // "BD"
inline constexpr Word kHFSPlusSigWord = 0x482B;  // "H+"
inline constexpr Word kHFSXSigWord = 0x4858;     // "HX"
inline constexpr Word kAppleDDSigWord = 0x4552;  // "ER"
inline constexpr Word kApplePMSigWord = 0x504D;  // "PM"
inline constexpr Cardinal kHFSJournalMagic = 0x4A4E4C78;
// The four byte values differ, so the stored field shows the order a journal header was written
// in: 12 34 56 78 is big-endian, 78 56 34 12 little-endian.
inline constexpr Cardinal kHFSJournalEndian = 0x12345678;
// The count that makes the descriptor fill one 512-byte block: 18 bytes of header fields, 61
// entries of 8 bytes (488) and 6 bytes of padding.
inline constexpr Integer sbDrvrCountMax = 61;
// Counts what follows the key length word: parent ID 4, name length 2 and 255 UTF-16 characters
// 510. With the length word itself the key takes 518 bytes, the size of THFSPlusBTCatKeyRec.
inline constexpr Integer kHFSPlusCatalogKeyMaximumLength = 516;
inline constexpr Integer kHFSPlusMaxNodeRecords = 2338;

// Node kinds are signed to match ndType. A leaf is the byte 0xFF, which equals -1 as int8_t but
// would be 255 in a Byte and never compare equal to ndLeafNode.
inline constexpr int8_t ndIndxNode = 0;
inline constexpr int8_t ndHdrNode = 1;
inline constexpr int8_t ndMapNode = 2;
inline constexpr int8_t ndLeafNode = -1;  // 0xFF

// HFS and HFS+ share these numbers but store them differently. An HFS record has the kind in its
// first byte, an HFS+ record in a 16-bit big-endian recType, so there the first byte is 0 and the
// second holds the kind.
inline constexpr int8_t cdrDirRec = 1;
inline constexpr int8_t cdrFilRec = 2;
inline constexpr int8_t cdrThdRec = 3;
inline constexpr int8_t cdrFThdRec = 4;

#pragma pack(push, 1)
using TStr31 = Byte[32];  // length byte and 31 characters

struct TAppleDriverDescriptor {
  Cardinal ddBlock;
  Word ddSize;
  Word ddType;
};
struct TAppleDriversDescriptor {
  Word sbSig;
  Word sbBlkSize;
  Cardinal sbBlkCount;
  Word sbDevType;
  Word sbDevId;
  Cardinal sbData;
  // Comes from the disk and can hold up to 65535, while ddDrivers has 61 places. Limit it to
  // sbDrvrCountMax before using it as a loop bound.
  Word sbDrvrCount;
  TAppleDriverDescriptor ddDrivers[sbDrvrCountMax];
  Byte ddPad[6];
};
struct TApplePartition {
  Word pmSig;
  Word pmSigPad;
  Cardinal pmMapBlkCnt;
  Cardinal pmPyPartStart;
  Cardinal pmPartBlkCnt;
  // A fixed field of 32 bytes. A name that fills it has no terminating zero, so reading has to
  // stop at the field's size.
  char pmPartName[32];
  char pmParType[32];
  Cardinal pmLgDataStart;
  Cardinal pmDataCnt;
  Cardinal pmPartStatus;
  Cardinal pmLgBootStart;
  Cardinal pmBootSize;
  Cardinal pmBootAddr;
  Cardinal pmBootAddr2;
  Cardinal pmBootEntry;
  Cardinal pmBootEntry2;
  Cardinal pmBootCksum;
  char pmProcessor[16];
  Byte pmPad[376];
};
// A run of allocation blocks: the first block and the number of blocks. A count of 0 marks an
// unused place.
struct THFSExtentRecord16 {
  Word xdrStABN;
  Word xdrNumABlks;
};
// Holds the first three runs of a fork. A more fragmented HFS file continues in the extents
// B-tree, so the sum of these counts can be less than the fork's length.
struct THFSExtDataRec16 {
  THFSExtentRecord16 Extents[3];
};
struct THFSMDBAlternateFields {
  Word drEmbedSigWord;
  THFSExtentRecord16 drEmbedExtent;
};
// Lies 1024 bytes from the start of an HFS volume. The packing matters here, since drCrDate sits
// at byte 2 and a compiler's normal alignment would move it and the fields after it.
struct THFSMasterDirectoryBlock {
  Word drSigWord;
  Cardinal drCrDate;
  Cardinal drLsMod;
  Word drAtrb;
  Word drNmFls;
  Word drVBMSt;
  Word drAllocPtr;
  // Sixteen bits allow at most 65535 blocks, so large HFS volumes need large blocks: 2 GB already
  // needs blocks of more than 32 KB.
  Word drNmAlBlks;
  Cardinal drAlBlkSiz;
  Cardinal drClpSiz;
  // Counted in 512-byte sectors from the volume start, not in allocation blocks. Block n begins at
  // byte drAlBlSt * 512 + n * drAlBlkSiz, whereas HFS+ counts its blocks from the volume start
  // itself.
  Word drAlBlSt;
  Cardinal drNxtCNID;
  Word drFreeBks;
  Byte drVN[28];  // length byte and at most 27 characters
  Cardinal drVolBkUp;
  Word drVSeqNum;
  Cardinal drWrCnt;
  Cardinal drXTClpSiz;
  Cardinal drCTClpSiz;
  Word drNmRtDirs;
  Cardinal drFilCnt;
  Cardinal drDirCnt;
  Cardinal drFndrInfo[8];
  // Used when an HFS volume is a wrapper around an HFS+ one: the signature is then
  // kHFSPlusSigWord, and the extent gives the place of the inner volume in allocation blocks of
  // the wrapper.
  THFSMDBAlternateFields drExFields;
  Cardinal drXTFlSize;
  THFSExtDataRec16 drXTExtRec;
  Cardinal drCTFlSize;
  THFSExtDataRec16 drCTExtRec;
};
struct THFSPlusExtentDescriptor {
  Cardinal startBlock;
  Cardinal blockCount;
};
struct THFSPlusExtentRecord {
  THFSPlusExtentDescriptor Extents[8];
};
// Takes 80 bytes: 8 + 4 + 4 and eight extents of 8. When totalBlocks is greater than the sum of
// the eight counts, the remaining runs are in the extents overflow file.
struct THFSPlusForkData {
  UInt64 logicalSize;
  Cardinal clumpSize;
  Cardinal totalBlocks;
  THFSPlusExtentRecord extents;
};
// Lies 1024 bytes from the volume start. The fixed fields take 112 bytes and the five forks 400,
// which gives 512 and puts the extents fork at 112 + 80 = 192.
struct THFSPlusVolumeHeader {
  Word vhSignature;
  Word vhVersion;
  Cardinal vhAttributes;
  Cardinal vhLastMountedVersion;
  // An allocation block number. It has meaning only when the journaled bit (bit 13) of
  // vhAttributes is set.
  Cardinal vhJournalInfoBlock;
  Cardinal vhDateCreated;
  Cardinal vhDateModified;
  Cardinal vhDateBackup;
  Cardinal vhDateChecked;
  Cardinal vhFileCount;
  Cardinal vhFolderCount;
  Cardinal vhBlockSize;
  Cardinal vhTotalBlocks;
  Cardinal vhFreeBlocks;
  Cardinal vhNextAllocation;
  Cardinal vhRsrcClumpSize;
  Cardinal vhDataClumpSize;
  Cardinal vhNextCatalogID;
  Cardinal vhWriteCount;
  UInt64 vhEncodingsBitmap;
  Cardinal vhFinderInfo[8];
  THFSPlusForkData vhAllocationFile;
  THFSPlusForkData vhExtentsFile;
  THFSPlusForkData vhCatalogFile;
  THFSPlusForkData vhAttributesFile;
  THFSPlusForkData vhStartupFile;
};
// The fields add up to 44 bytes. Without the packing, the 8-byte members would round the size up
// to 48.
struct THFSPlusJournalHeader {
  Cardinal magic;
  Cardinal endian;
  // start and end are byte offsets in the journal, which is used as a ring, so end may be the
  // smaller one. Equal values mean that no transactions wait to be replayed.
  UInt64 start;
  UInt64 end;
  UInt64 size;
  Cardinal blhdr_size;
  Cardinal checksum;
  Cardinal jhdr_size;
};
// Begins a B-tree node. The packing keeps it at 14 bytes, where normal alignment would round it to
// 16 and misplace the first record.
struct THFSBTreeNodeDescriptor {
  // Node numbers of the neighbours on the same level; 0 ends the chain, as node 0 is the header
  // node.
  Cardinal ndFLink;
  Cardinal ndBLink;
  int8_t ndType;
  Byte ndNHeight;
  // The records are found through 16-bit offsets stored backwards from the end of the node, so
  // this count has to be checked against the node size before the offsets are followed.
  Word ndNRecs;
  Word ndResv2;
};
// The first record of node 0, right after the 14-byte descriptor. bthNodeSize is at byte 18 here,
// so at byte 32 of the file, and can be read before the node size is known.
struct THFSBTHeaderRec {
  Word bthDepth;
  Cardinal bthRoot;
  Cardinal bthNRecs;
  Cardinal bthFNode;
  Cardinal bthLNode;
  Word bthNodeSize;
  Word bthKeyLen;
  Cardinal bthNNodes;
  Cardinal bthFree;
  Word bthResv1;
  Cardinal bthClumpSize;
  Byte bthBTreeType;
  Byte bthKeyCompareType;
  Cardinal bthAttributes;
  Cardinal bthResv3[16];
};
// In index nodes the key has a fixed length of 37 after its length byte, which puts ckrPointer at
// byte 38. In leaf nodes the key ends with the name, and the bytes after it already belong to the
// record's data.
struct THFSBTCatKeyRec {
  Byte ckrKeyLen;
  Byte ckrResrv1;
  Cardinal ckrParID;
  TStr31 ckrCName;
  Cardinal ckrPointer;  // index nodes only
};
// ckrKeyLen does not count its own two bytes. A name of 5 characters gives 4 + 2 + 10 = 16, and
// the whole key takes 18 bytes. What follows starts there, not at sizeof this structure.
struct THFSPlusBTCatKeyRec {
  Word ckrKeyLen;
  Cardinal ckrParID;
  Word ckrNameLen;
  char16_t ckrName[255];
};
// Finder and BSD information: copied whole.
struct THFSPlusBSDInfo {
  Cardinal ownerID;
  Cardinal groupID;
  Byte adminFlags;
  Byte ownerFlags;
  Word fileMode;
  // Its meaning depends on the file: a link reference for a hard link, a link count for the file
  // linked to, a device number for a device node.
  Cardinal special;
};
struct THFSFInfo {
  Cardinal fdType;
  Cardinal fdCreator;
  Word fdFlags;
  int16_t fdLocationV;
  int16_t fdLocationH;
  Word fdFldr;
};
struct THFSFXInfo {
  int16_t fdIconID;
  int16_t fdUnused[3];
  int8_t fdScript;
  int8_t fdXFlags;
  int16_t fdComment;
  int32_t fdPutAway;
};
struct THFSPlusFXInfo {
  Cardinal fdReserved1;
  Cardinal fdReserved2;
  Word fdFinderFlags;  // byte 8
  Word fdReserved3;
  Cardinal fdPutAway;  // byte 12
};
struct THFSDInfo {
  int16_t frRectTop, frRectLeft, frRectBottom, frRectRight;
  Word frFlags;
  int16_t frLocationV;
  int16_t frLocationH;
  int16_t frView;
};
struct THFSDXInfo {
  int16_t frScrollY;
  int16_t frScrollX;
  int32_t frOpenChain;
  int8_t frScript;
  int8_t frXFlags;
  int16_t frComment;
  int32_t frPutAway;
};
struct THFSPlusDXInfo {
  Cardinal frReserved1;
  Cardinal frReserved2;
  Word frFlags;  // byte 8
  Word frReserved3;
  Cardinal frPutAway;  // byte 12
};
// The two bytes that the HFS folder, file and thread records share, so the kind can be read before
// a larger structure is laid over the data.
struct THFSBTCatDataRecHeader {
  int8_t cdrType;
  int8_t cdrResrv2;
};
struct THFSBTCatDirRec {
  int8_t cdrType;
  int8_t cdrResrv2;
  Word dirFlags;
  Word dirVal;
  Cardinal dirDirID;
  Cardinal dirCrDat;
  Cardinal dirMdDat;
  Cardinal dirBkDat;
  THFSDInfo dirUsrInfo;
  THFSDXInfo dirFndrInfo;
  Cardinal dirResrv[4];
};
struct THFSBTCatFileRec {
  int8_t cdrType;
  int8_t cdrResrv2;
  int8_t filFlags;
  int8_t filTyp;
  THFSFInfo filUsrWds;
  Cardinal filFlNum;
  Word filStBlk;
  // The logical length is the bytes in use, the physical length the space allocated. This pair
  // belongs to the data fork with filExtRec, the filR pair to the resource fork with filRExtRec.
  Cardinal filLgLen;
  Cardinal filPyLen;
  Word filRStBlk;
  Cardinal filRLgLen;
  Cardinal filRPyLen;
  Cardinal filCrDat;
  Cardinal filMdDat;
  Cardinal filBkDat;
  THFSFXInfo filFndrInfo;
  Word filClpSize;
  THFSExtDataRec16 filExtRec;
  THFSExtDataRec16 filRExtRec;
  Cardinal filResrv;
};
// Stored under the item's own ID with an empty name in the key. It gives the parent and the name,
// so a path can be built upwards by following thdParID from one thread to the next.
struct THFSBTCatThdRec {
  int8_t cdrType;
  int8_t cdrResrv2;
  Cardinal thdResrv[2];
  Cardinal thdParID;
  TStr31 thdCName;
};
struct THFSPlusBTCatDirRec {
  int16_t recType;
  Word flags;
  Cardinal valence;
  Cardinal folderID;
  Cardinal createDate;
  Cardinal contentModDate;
  Cardinal attributeModDate;
  Cardinal accessDate;
  Cardinal backupDate;
  THFSPlusBSDInfo permissions;
  THFSDInfo FolderInfo;
  THFSPlusDXInfo finderInfo;
  Cardinal textEncoding;
  Cardinal reserved;
};
// reserved1 takes the place of valence, so the fields from the ID through permissions have the
// same offsets as in THFSPlusBTCatDirRec. The two forks of 80 bytes account for 248 against 88.
struct THFSPlusBTCatFileRec {
  int16_t recType;
  Word flags;
  Cardinal reserved1;
  Cardinal fileID;
  Cardinal createDate;
  Cardinal contentModDate;
  Cardinal attributeModDate;
  Cardinal accessDate;
  Cardinal backupDate;
  THFSPlusBSDInfo permissions;
  THFSFInfo userInfo;
  THFSPlusFXInfo finderInfo;
  Cardinal textEncoding;
  Cardinal reserved2;
  THFSPlusForkData dataFork;
  THFSPlusForkData resourceFork;
};
// A record on disk takes 10 + 2 * nodeNameLen bytes, for example 18 for a name of 4 characters.
// sizeof is 520, so a test against it would refuse ordinary records.
struct THFSPlusBTCatThdRec {
  int16_t recType;
  int16_t reserved;
  Cardinal parentID;
  Word nodeNameLen;
  char16_t nodeName[255];  // only nodeNameLen characters are on disk
};
// The key length byte holds 7 and does not count itself, so the key ends at byte 8, where an index
// node has xkrPointer and a leaf node its three extents.
struct THFSBTExtentKey {
  Byte xkrKeyLen;
  Byte xkrFkType;
  Cardinal xkrFNum;
  // The block within the fork at which the record's runs begin. If the catalog's three extents
  // cover 5 + 3 + 2 blocks, the next record has 10 here.
  Word xkrFABN;
  Cardinal xkrPointer;  // index nodes only
};
// keyLength is 10 without its own two bytes, so the key ends at byte 12. There an index node has
// childNode and a leaf node a THFSPlusExtentRecord.
struct THFSPlusBTExtentKey {
  Word keyLength;
  Byte forkType;
  Byte pad;
  Cardinal fileID;
  Cardinal startBlock;
  Cardinal childNode;  // index nodes only
};
#pragma pack(pop)

static_assert(sizeof(TAppleDriverDescriptor) == 8);
static_assert(sizeof(TAppleDriversDescriptor) == 512);
static_assert(sizeof(TApplePartition) == 512);
static_assert(offsetof(TApplePartition, pmLgDataStart) == 80);
static_assert(sizeof(THFSExtentRecord16) == 4);
static_assert(sizeof(THFSExtDataRec16) == 12);
static_assert(sizeof(THFSMasterDirectoryBlock) == 162);
static_assert(offsetof(THFSMasterDirectoryBlock, drExFields) == 0x7C);
static_assert(sizeof(THFSPlusForkData) == 80);
static_assert(sizeof(THFSPlusVolumeHeader) == 512);
static_assert(offsetof(THFSPlusVolumeHeader, vhExtentsFile) == 192);
static_assert(offsetof(THFSPlusVolumeHeader, vhCatalogFile) == 272);
static_assert(offsetof(THFSPlusVolumeHeader, vhAttributesFile) == 352);
static_assert(sizeof(THFSPlusJournalHeader) == 44);
static_assert(sizeof(THFSBTreeNodeDescriptor) == 14);
static_assert(sizeof(THFSBTHeaderRec) == 106);
static_assert(sizeof(THFSBTCatKeyRec) == 42);
static_assert(sizeof(THFSPlusBTCatKeyRec) == 518);
static_assert(sizeof(THFSPlusBSDInfo) == 16 && sizeof(THFSFInfo) == 16 && sizeof(THFSFXInfo) == 16);
static_assert(sizeof(THFSPlusFXInfo) == 16 && sizeof(THFSDInfo) == 16 && sizeof(THFSDXInfo) == 16);
static_assert(sizeof(THFSPlusDXInfo) == 16);
static_assert(sizeof(THFSBTCatDataRecHeader) == 2);
static_assert(sizeof(THFSBTCatDirRec) == 70);
static_assert(sizeof(THFSBTCatFileRec) == 102);
static_assert(sizeof(THFSBTCatThdRec) == 46);
static_assert(sizeof(THFSPlusBTCatDirRec) == 88);
static_assert(sizeof(THFSPlusBTCatFileRec) == 248);
// Checks the start of the name and not the size, because the length of this record varies on disk.
static_assert(offsetof(THFSPlusBTCatThdRec, nodeName) == 10);
static_assert(sizeof(THFSBTExtentKey) == 12);
static_assert(sizeof(THFSPlusBTExtentKey) == 16);

// Four U+0000 characters and "HFS+ Private Data", in big-endian UTF-16.
extern const char16_t HFSPlusPrivateData[21];

// The program's own fork description: logical size, allocation blocks, runs of allocation blocks.
struct TForkStream {
  Int64 Size = 0;
  Cardinal ClustersCnt = 0;
  TRunList RunList;
};

// Compact records the scan keeps of found structures (host order).
struct TApplePartitionSRRecord {
  Cardinal Sector = 0;
  Cardinal PrtMapSectorsCnt = 0;
  Cardinal PrtStart = 0;
  Cardinal PrtSectorsCnt = 0;
  std::string PrtName;
  std::string PrtType;
  Cardinal PrtLgStart = 0;
  Cardinal PrtLgSize = 0;
};
// Has a std::string, so it cannot be saved or copied as raw memory and has its own stream
// functions. The extents in it are already in host order.
struct THFSMDBRecord {
  Cardinal Sector = 0;
  Cardinal CreationDate = 0;
  Cardinal SectPerCluster = 0;
  Cardinal TotalClusters = 0;
  Cardinal ExtentsFileSize = 0;
  THFSExtDataRec16 ExtentsRunList{};
  Cardinal CatalogFileSize = 0;
  THFSExtDataRec16 CatalogRunList{};
  Word ZeroCluster = 0;
  Word EmbedSigWord = 0;
  THFSExtentRecord16 EmbedExtent{};
  std::string VolumeLabel;
};
#pragma pack(push, 1)
// Unlike the two records above, it has no default values: a plain local variable holds garbage
// until it is filled or initialised with braces. The size is 6 * 4 + 2 * 80 + 2 * 2 + 1 = 189.
struct THFSPlusVHRecord {
  Cardinal Sector;
  Cardinal CreationDate;
  Cardinal Attributes;
  Cardinal FilesCount;
  Cardinal FoldersCount;
  Cardinal TotalClusters;
  THFSPlusForkData ExtentsFile;
  THFSPlusForkData CatalogFile;
  Word Signature;
  Word Version;
  Byte SectPerCluster;
};
#pragma pack(pop)
static_assert(sizeof(THFSPlusVHRecord) == 189);

// ---- big-endian reads of raw buffers -----------------------------------------------------------------
inline Word BE16(const void* P) {
  // Works byte by byte, so P needs no alignment and the result is the same on any host.
  const Byte* b = static_cast<const Byte*>(P);
  return static_cast<Word>((b[0] << 8) | b[1]);
}
inline Cardinal BE32(const void* P) {
  const Byte* b = static_cast<const Byte*>(P);
  // Each byte is widened to Cardinal before the shift. A plain Byte becomes a signed int, and 0x80
  // or more shifted by 24 would not fit in it.
  return (Cardinal(b[0]) << 24) | (Cardinal(b[1]) << 16) | (Cardinal(b[2]) << 8) | b[3];
}
inline UInt64 BE64(const void* P) {
  const Byte* b = static_cast<const Byte*>(P);
  // The high half must become 64 bits wide before the shift, since shifting a 32-bit value by 32
  // is undefined.
  return (UInt64(BE32(b)) << 32) | BE32(b + 4);
}

// ---- validity tests (raw big-endian buffers; never raise, never change the buffer) -------------------
// Each reads only the bytes it is given and refuses fewer than its structure takes: a driver descriptor
// block, a partition-map entry and a volume header 512 bytes, a master directory block 162, a catalog node
// 1024. Why, when given, receives a short text naming the check that failed (null when the block passed).
bool IsAppleDriversDescriptorValid(std::span<const Byte> Block, Cardinal SectorSize, Int64 DeviceSize);
bool IsApplePartitionValid(std::span<const Byte> Entry, Int64 DeviceSize);
bool IsHFSMDBValid(std::span<const Byte> MDB, Cardinal SectorSize, Int64 DeviceSize, const char** Why = nullptr);
bool IsHFSPlusVolumeHeaderValid(std::span<const Byte> VH, Cardinal SectorSize, Int64 DeviceSize,
                                const char** Why = nullptr);
bool IsHFSPlusCatalogNodeValid(std::span<const Byte> Node, Int64 NodeLimit, Int64 DeviceSize);
// For callers that hold a whole structure at the pointer.
inline bool IsAppleDriversDescriptorValid(const void* Block, Cardinal SectorSize, Int64 DeviceSize) {
  // The length is stated here and not measured, so the refusal of short buffers cannot work: the
  // caller must hold 512 readable bytes.
  return IsAppleDriversDescriptorValid(BytesAt(Block, sizeof(TAppleDriversDescriptor)), SectorSize, DeviceSize);
}
inline bool IsApplePartitionValid(const void* Entry, Int64 DeviceSize) {
  return IsApplePartitionValid(BytesAt(Entry, sizeof(TApplePartition)), DeviceSize);
}
// A plain Byte array passed without Why selects this pointer form, because its conversion to const
// void* is preferred to building a span. Its real length is then lost, so pass a span when the
// buffer may be shorter than 162 bytes.
inline bool IsHFSMDBValid(const void* MDB, Cardinal SectorSize, Int64 DeviceSize) {
  return IsHFSMDBValid(BytesAt(MDB, sizeof(THFSMasterDirectoryBlock)), SectorSize, DeviceSize);
}
inline bool IsHFSPlusVolumeHeaderValid(const void* VH, Cardinal SectorSize, Int64 DeviceSize) {
  return IsHFSPlusVolumeHeaderValid(BytesAt(VH, sizeof(THFSPlusVolumeHeader)), SectorSize, DeviceSize);
}

// Count is in characters, so Name must have 2 * Count readable bytes.
bool HFSPlusIsNameValid(Integer Count, const void* Name);  // Name: Count big-endian UTF-16 characters
bool HFSPlusIsCatKeyValid(const void* Key, Integer Size, Integer& KeySize);
// Str: a length byte and at least that many characters.
bool HFSIsStr31Valid(std::span<const Byte> Str);
// IsIndex is needed because HFS pads catalog keys in index nodes to the full length, while in leaf
// nodes they end with the name.
bool HFSIsCatKeyValid(const void* Key, bool IsIndex, Integer Size, Integer& KeySize);
bool HFSIsExtKeyValid(const void* Key, Integer Size, Int64 Limit);
bool HFSPlusIsExtKeyValid(const void* Key, Integer Size, Int64 Limit);
// The HFS+ catalog record tests the node classes and the node test share (Length on success).
bool HFSPlusCatIndexRecordValid(const void* Data, Integer Remaining, Integer& Length, Int64 NodeLimit);
// Takes no NodeLimit, unlike the index test: leaf records hold catalog data and no child node
// number to compare with it.
bool HFSPlusCatLeafRecordValid(const void* Data, Integer Remaining, Integer& Length);

// ---- byte order --------------------------------------------------------------------------------------
void ToIntelByteOrder(TAppleDriversDescriptor& X);
void ToIntelByteOrder(TApplePartition& X);
void ToIntelByteOrder(THFSPlusExtentRecord& X);
void ToIntelByteOrder(THFSPlusForkData& X);
void ToIntelByteOrder(THFSPlusVolumeHeader& X);
void ToIntelByteOrder(THFSExtentRecord16& X);
void ToIntelByteOrder(THFSExtDataRec16& X);
void ToIntelByteOrder(THFSMasterDirectoryBlock& X);
void ToIntelByteOrder(THFSPlusJournalHeader& X);
void ToIntelByteOrder(THFSBTreeNodeDescriptor& X);
void ToIntelByteOrder(THFSBTHeaderRec& X);
void ToIntelByteOrder(THFSBTCatKeyRec& X);  // key fields and the child pointer
void ToIntelByteOrder(THFSPlusBTCatKeyRec& X);  // name characters up to ckrNameLen (at most 255)
void ToIntelByteOrder(THFSPlusBSDInfo& X);
void ToIntelByteOrder(THFSFInfo& X);
void ToIntelByteOrder(THFSFXInfo& X);
void ToIntelByteOrder(THFSPlusFXInfo& X);
void ToIntelByteOrder(THFSDInfo& X);
void ToIntelByteOrder(THFSDXInfo& X);
void ToIntelByteOrder(THFSPlusDXInfo& X);
void ToIntelByteOrder(THFSBTCatDirRec& X);
void ToIntelByteOrder(THFSBTCatFileRec& X);
void ToIntelByteOrder(THFSBTCatThdRec& X);
void ToIntelByteOrder(THFSPlusBTCatDirRec& X);
void ToIntelByteOrder(THFSPlusBTCatFileRec& X);
void ToIntelByteOrder(THFSPlusBTCatThdRec& X);  // name characters up to nodeNameLen (at most 255)
void ToIntelByteOrder(THFSBTExtentKey& X);
void ToIntelByteOrder(THFSPlusBTExtentKey& X);

// ---- conversions -------------------------------------------------------------------------------------
void ConvertHFSPlusFork(const THFSPlusForkData& Fork, TForkStream& Out);  // host order
// The fork's ClustersCnt as ConvertHFSPlusFork gives it, without its run list (host order).
Cardinal HFSPlusForkClustersCount(const THFSPlusForkData& Fork);
// The size is a separate argument because an HFS extent record does not contain one. In the master
// directory block it stands beside the record, as drXTFlSize does for drXTExtRec.
void ConvertHFSFork(Cardinal LogicalSize, const THFSExtDataRec16& Extents, TForkStream& Out);
Cardinal ForkMaxRunListLCN(const TForkStream& Fork);
void StreamWrite_Fork(TStream& Stream, const THFSPlusForkData& Fork);
void StreamRead_Fork(TStream& Stream, THFSPlusForkData& Fork);

// HFS counts seconds from 1 January 1904, so a Unix time is Seconds - 2082844800. The unsigned
// 32-bit count runs out in February 2040. HFS+ stores most dates in GMT, HFS in local time.
TDateTime HFSDateToDateTime(Cardinal Seconds);
Cardinal DateTimeToHFSDate(TDateTime Value);
std::string HFSVolumeAttributesToStr(Cardinal Attributes);

// Fill the kept records from raw (big-endian) structures.
void AssignApplePartition(Cardinal Sector, TApplePartitionSRRecord& Rec, const TApplePartition& Entry);
// MDB must still be in disk order. The type is the same before and after ToIntelByteOrder, so the
// compiler cannot catch a converted one. SectorSize is needed because the record keeps sectors per
// cluster while the block size on disk is in bytes: 4096 with 512-byte sectors is 8.
void AssignMDB(Cardinal Sector, Cardinal SectorSize, THFSMDBRecord& Rec, const THFSMasterDirectoryBlock& MDB);
void AssignVH(Cardinal Sector, Cardinal SectorSize, THFSPlusVHRecord& Rec, const THFSPlusVolumeHeader& VH);

void StreamWrite_ApplePartition(TStream& Stream, const TApplePartitionSRRecord& Rec);
void StreamRead_ApplePartition(TStream& Stream, TApplePartitionSRRecord& Rec);
void StreamWrite_MDB(TStream& Stream, const THFSMDBRecord& Rec);
void StreamRead_MDB(TStream& Stream, THFSMDBRecord& Rec);
void StreamWrite_VH(TStream& Stream, const THFSPlusVHRecord& Rec);
void StreamRead_VH(TStream& Stream, THFSPlusVHRecord& Rec);

// A length-prefixed Pascal string of at most MaxLen characters as an 8-bit string.
std::string PascalStr(const Byte* S, Integer MaxLen);

}  // namespace kw
