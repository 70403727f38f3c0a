// NTFS on-disk structures, their validation, run lists, LZNT1 decompression and the MFT record reader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------------------
// Run lists: the engine's one cluster-map type.

#pragma pack(push, 1)
struct TRunListRecord {
  Cardinal LCN;   // first cluster of the run; 0 marks a sparse run where the list allows them
  Cardinal Size;  // clusters in the run
  bool operator==(const TRunListRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRunListRecord) == 8);

using TRunList = std::vector<TRunListRecord>;
// A run list in the NTFS mapping-pairs form, always ending with a 0 byte.
using TEncodedRunList = std::vector<Byte>;

// Fewest bytes whose two's complement holds Value (0 for 0 and -1).
Integer MeaningBytesCount(Int64 Value);
// Encodes a run list in file order; with Sparse, runs at LCN 0 are written as holes.
void NTFS_EncodeRunList(const TRunList& RunList, bool Sparse, TEncodedRunList& Out);
TEncodedRunList NTFS_EncodeRunList(const TRunList& RunList, bool Sparse);
// Reads one mapping-pairs chunk at Pos (advanced past it). Returns the bytes consumed, 0 at the end of the
// list, on an invalid header or when the chunk does not fit in BytesLeft. Sparse is only ever set here.
Integer ReadEncodedRunListChunk(const Byte*& Pos, Int64 BytesLeft, bool& Sparse, Int64& Length, Int64& Delta);
// Decodes until the terminator, an invalid chunk or the end of the bytes; never fails.
void NTFS_DecodeRunList(const Byte* Data, Int64 BytesAvailable, TRunList& RunList, bool& Sparse);
void NTFS_DecodeRunList(const TEncodedRunList& Encoded, TRunList& RunList, bool& Sparse);

void SortRunList(TRunList& RunList);  // in-place heap sort by LCN
bool EqualRunLists(const TRunList& A, const TRunList& B);
// Three-way compare: the list with more runs sorts first, then LCN and Size run by run.
Integer FullCompareRunLists(const TRunList& A, const TRunList& B);
// Appends Source to Target; returns the sum of Source's counts (32-bit, wraps).
Cardinal AddRunList(TRunList& Target, const TRunList& Source);
// Appends or merges Run at the end of a list kept in ascending LCN order.
void AddRunListRecord_Sorted(TRunList& RunList, const TRunListRecord& Run);
TRunList CopyRunList(const TRunList& RunList);
// Overlaps of two sorted lists into R; returns the sum of R's counts.
Cardinal IntersectRunLists(const TRunList& A, const TRunList& B, TRunList& R);
// True with the index of the run holding V, or false with the index where a run starting at V would go.
bool FindBlockInSortedRunList(const TRunList& RunList, Cardinal V, Integer& Index);
bool IsRangeInSortedRunList(const TRunList& RunList, Cardinal Start, Cardinal Count);
// Sum of the run counts (64-bit, no wrap).
UInt64 RunListClusters(const TRunList& RunList);


// ---------------------------------------------------------------------------------------------------------------
// On-disk structures (little-endian, packed; read in place on a little-endian host).

static_assert(std::endian::native == std::endian::little, "NTFS records are read in place");

#pragma pack(push, 1)
struct TNTFSBootRecord {
  Byte Jump[3];
  char Name[8];
  Word BytesPerSector;
  Byte SectorsPerCluster;
  Word ReservedSectors;
  Byte Reserved[3];
  Word Reserved1;
  Byte MediaType;
  Word Reserved2;
  Word SectorsPerTrack;
  Word NumberOfHeads;
  Cardinal HiddenSectors;
  Byte Reserved3[8];
  Int64 TotalSectors;
  Int64 MFT_LCN;
  Int64 MFTMirr_LCN;
  Integer ClustPerFileRec;
  Integer ClustPerIndxBlock;
  Int64 VolumeSerialNumber;
  Cardinal Checksum;
  Byte BootCode[426];
  Word MagicNumber;
};
static_assert(sizeof(TNTFSBootRecord) == 512);

struct TFileReference {
  Cardinal FILERecordNumber_low;
  Word FILERecordNumber_high;
  Word SequenceNumber;
};
static_assert(sizeof(TFileReference) == 8);

struct TNTFSFileRecord {
  Cardinal Sign;
  Word FixupPatternOffs;
  Word FixupListCount;
  Int64 Unknown;
  Word SequenceNumber;
  Word HardLnkCnt;
  Word AttrOffset;
  Word Flags;
  Cardinal RecSize;
  Cardinal AllocSize;
  TFileReference BaseFileRecord;
  Word MaxAttrIdent;
  Word XPForAlign;
  Cardinal XPMFTRecordNumber;
};
static_assert(sizeof(TNTFSFileRecord) == 48);

struct TMFTResidentAttribute {
  Cardinal AttrType;
  Word Length;
  Word Reserved;
  Byte Residency;
  Byte NameLen;
  Word Offset;
  Byte Compressed;
  Byte OtherFlags;
  Word Ident;
  Word Size;
  Word Reserved1;
  Word Offset_res;
  Word IndexFlag;
};
static_assert(sizeof(TMFTResidentAttribute) == 24);

struct TMFTNonResidentAttribute {
  Cardinal AttrType;
  Word Length;
  Word Reserved;
  Byte Residency;
  Byte NameLen;
  Word Offset;
  Byte Compressed;
  Byte OtherFlags;
  Word Ident;
  Int64 SegFirst;
  Int64 SegLast;
  Word Offset_res;
  Word CompEngine;
  Cardinal Reserved1;
  Int64 Allocated;
  Int64 Size;
  Int64 CompSize;
};
static_assert(sizeof(TMFTNonResidentAttribute) == 64);

struct TStandardInfoAttr {
  Int64 FileCreationTime;
  Int64 LastModification;
  Int64 LastModifOfFileRecord;
  Int64 LastAccessTime;
  Cardinal DosAttr;
};
static_assert(sizeof(TStandardInfoAttr) == 36);

struct TAttrListAttr {  // followed by NameSize wide characters
  Cardinal AttrType;
  Word RecordLength;
  Byte NameSize;
  Byte Reserved;
  Int64 StartingVCN;
  TFileReference FileRef;
  Word Identificator;
};
static_assert(sizeof(TAttrListAttr) == 26);

struct TFileNameAttr {  // followed by FileNameLength wide characters
  TFileReference FileRef;
  Int64 FileCreationTime;
  Int64 LastModification;
  Int64 LastModifOfFileRecord;
  Int64 LastAccessTime;
  Int64 FileAllocatedSize;
  Int64 FileRealSize;
  Int64 Flags;
  Byte FileNameLength;
  Byte FileNameSpace;
};
static_assert(sizeof(TFileNameAttr) == 66);

struct TVolumeInformation {
  Int64 Unknown;
  Byte MajVersion;
  Byte MinVersion;
  Byte CheckDisk;
};
static_assert(sizeof(TVolumeInformation) == 11);

struct TIndexRootAttr {
  Cardinal IndexAttrType;
  Cardinal CollationRule;
  Cardinal SizeOfIndexBuf;
  Byte NumberOfClustPerIB;
  Byte Padding[3];
  Cardinal OffsetToFirstIndxEntry;  // this and the next two count from offset 16
  Cardinal TotalSizeOfIndexEntries;
  Cardinal AllocatedSizeOfIndexEntries;
  Byte Flags;
  Byte Padding1[3];
};
static_assert(sizeof(TIndexRootAttr) == 32);

struct TIndexEntry {  // followed by the key (a TFileNameAttr in directory indexes)
  TFileReference FileRef;
  Word Length;
  Word StreamLen;
  Byte Flags;  // bit 0: sub-node VCN in the last 8 bytes, bit 1: last entry
  Byte Reserved[3];
};
static_assert(sizeof(TIndexEntry) == 16);

struct TINDXbuffer {
  Cardinal Sign;
  Word FixupPatternOffs;
  Word FixupListCount;
  Int64 Unknown;
  Int64 VCN;
  Word IndxEntriesOffs;  // this and the next two count from offset 24
  Word Unknown1;
  Cardinal IndxEntrEndOffs;
  Cardinal INDXEndOffs;
  Cardinal Flag;
  Word FixupPattern;
};
static_assert(sizeof(TINDXbuffer) == 42);

struct TRSTRrecord {
  Cardinal Sign;
  Word FixupPatternOffs;
  Word FixupListCount;
  Byte SomeStuff[16];
  Word AttrOffset;
  Byte MoreSomeStuff[484];
  Word Fixup;
};
static_assert(sizeof(TRSTRrecord) == 512);

struct TRCRDrecord {
  Cardinal Sign;
  Word FixupPatternOffs;
  Word FixupListCount;
  Byte SomeStuff[16];
  Word RecordLength;
  Byte MoreSomeStuff[484];
  Word Fixup;
};
static_assert(sizeof(TRCRDrecord) == 512);
#pragma pack(pop)

inline constexpr Cardinal NTFS_FILE_SIGN = 0x454C4946;  // "FILE"
inline constexpr Cardinal NTFS_INDX_SIGN = 0x58444E49;  // "INDX"
inline constexpr Cardinal NTFS_RSTR_SIGN = 0x52545352;  // "RSTR"
inline constexpr Cardinal NTFS_RCRD_SIGN = 0x44524352;  // "RCRD"
inline constexpr Cardinal NTFS_ATTR_END = 0xFFFFFFFF;

inline constexpr Byte NTFS_FILENAME_POSIX = 0;
inline constexpr Byte NTFS_FILENAME_WIN32POSIX = 1;
inline constexpr Byte NTFS_FILENAME_DOS = 2;
inline constexpr Byte NTFS_FILENAME_WIN32DOS = 3;

inline constexpr Cardinal NTFS_DOS_READONLY = 0x1;
inline constexpr Cardinal NTFS_DOS_HIDDEN = 0x2;
inline constexpr Cardinal NTFS_DOS_SYSTEM = 0x4;
inline constexpr Cardinal NTFS_DOS_ARCHIVE = 0x20;
inline constexpr Cardinal NTFS_DOS_SYMBOLIC_LINK = 0x400;
inline constexpr Cardinal NTFS_DOS_COMPRESSED = 0x800;
inline constexpr Cardinal NTFS_DOS_FOLDER = 0x10000000;

inline constexpr Cardinal NTFS_ATTR_STANDARD_INFORMATION = 0x10;
inline constexpr Cardinal NTFS_ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr Cardinal NTFS_ATTR_FILE_NAME = 0x30;
inline constexpr Cardinal NTFS_ATTR_OBJECT_ID = 0x40;
inline constexpr Cardinal NTFS_ATTR_SECURITY_DESCRIPTOR = 0x50;
inline constexpr Cardinal NTFS_ATTR_VOLUME_NAME = 0x60;
inline constexpr Cardinal NTFS_ATTR_VOLUME_INFORMATION = 0x70;
inline constexpr Cardinal NTFS_ATTR_DATA = 0x80;
inline constexpr Cardinal NTFS_ATTR_INDEX_ROOT = 0x90;
inline constexpr Cardinal NTFS_ATTR_INDEX_ALLOCATION = 0xA0;
inline constexpr Cardinal NTFS_ATTR_BITMAP = 0xB0;
inline constexpr Cardinal NTFS_ATTR_REPARSE_POINT = 0xC0;
inline constexpr Cardinal NTFS_ATTR_EA_INFORMATION = 0xD0;
inline constexpr Cardinal NTFS_ATTR_EA = 0xE0;
inline constexpr Cardinal NTFS_ATTR_LOGGED_UTILITY_STREAM = 0x100;

inline constexpr Integer SystemFilesCnt = 19;
extern const char* const SystemFiles[SystemFilesCnt];

// ---------------------------------------------------------------------------------------------------------------
// Structure tests: pure functions that answer true or false and never raise. Every length found in a buffer is
// checked against the buffer size given before it is used.

bool IsNTFSBootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors);
// Checks a whole record of BufferSize bytes (at least its AllocSize) and applies its fixups on the way.
bool IsNTFILERecordValid(void* Record, size_t BufferSize, Int64 Sectors_cnt);
// Header checks and the first stride's fixup word; changes nothing. BufferSize must cover 512 bytes.
bool IsNTFILERecordHeaderValid(const void* Record, size_t BufferSize, Int64 Sectors_cnt);
// Checks an index buffer and applies its fixups; VCNs must be below VCNLimit.
bool IsINDXRecordValid(void* Buffer, size_t BufferSize, Int64 VCNLimit);
bool IsRSTRPageValid(const void* Sector);  // 512 bytes
bool IsRCRDPageValid(const void* Sector);  // 512 bytes
bool IsAttrDefSector(const void* Buffer);  // at least 512 bytes
bool RecognizeUpCaseSector(const void* Sector, Integer& Index);
bool IsSystemFileName(const char16_t* Name, Integer Count);
// Preferred name of the record (fixups applied) is a system file name; looks at Length bytes of Record.
bool IsSystemFileRecord(const void* Record, size_t Length);
Integer GetSystemFileNumber(const std::u16string& Name);
bool SameWideLowBytes(const char16_t* Wide, const Byte* Pattern, Integer Count);

// The preferred-name rule: whether a name of NameSpace is taken given the State (namespace of the name taken so
// far, NTFS_FILENAME_DOS while nothing better was seen); Longer tells for unknown namespaces whether the name is
// longer than the current one. State moves for the four known namespaces.
bool TakeFileName(Byte& State, Byte NameSpace, bool Longer);

// ---------------------------------------------------------------------------------------------------------------
// Times

// Minutes: UTC = local time + bias. Read from the system once, on first use, unless set.
Int64 TimeZone();
void SetTimeZone(Int64 Bias);
void InitTimeZone();  // from TZ / the system zone, standard time only

long double NTFSTimeToDateTime(Int64 Bias, Int64 NTFSTime);
Int64 DateTimeToNTFSTime(long double DateTime);
void NTFSTimeToDOSDateTime(Word& Date, Word& Time, Int64 NTFSTime);

// ---------------------------------------------------------------------------------------------------------------
// LZNT1: decompresses one compression unit of Src (srcl bytes) into Dest (l bytes wanted). True when exactly
// l bytes were produced; the bytes produced so far are in Dest in any case. Never reads outside Src.
bool NTFS_decompress(const void* Src, void* Dest, Integer srcl, Integer l);

}  // namespace kw
