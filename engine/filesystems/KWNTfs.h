// NTFS on-disk structures, their validation, LZNT1 decompression and the MFT record reader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/filesystems/KWCheckReason.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWNamesPool.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

class TStream;
class TStream64;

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

// The device index has a TIndexEntry too: this one is named through its unit, KWNTfs::TIndexEntry.
namespace KWNTfs {
struct TIndexEntry {  // followed by the key (a TFileNameAttr in directory indexes)
  TFileReference FileRef;
  Word Length;
  Word StreamLen;
  Byte Flags;  // bit 0: sub-node VCN in the last 8 bytes, bit 1: last entry
  Byte Reserved[3];
};
static_assert(sizeof(TIndexEntry) == 16);
}  // namespace KWNTfs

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
// checked against the buffer size given before it is used. Why, when given, receives a short text naming the
// check that failed (null when the structure passed).

// Sector: the boot sector (at least 512 bytes).
bool IsNTFSBootSectorValid(std::span<const Byte> Sector, Cardinal BytesPerSector, Int64 DeviceSectors,
                           const char** Why = nullptr);
// For a caller that holds a whole 512-byte sector at Sector.
inline bool IsNTFSBootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors) {
  return IsNTFSBootSectorValid(BytesAt(Sector, sizeof(TNTFSBootRecord)), BytesPerSector, DeviceSectors);
}
// Checks a whole record of BufferSize bytes (at least its AllocSize) and applies its fixups on the way.
bool IsNTFILERecordValid(void* Record, size_t BufferSize, Int64 Sectors_cnt, const char** Why = nullptr);
// Header checks and the first stride's fixup word; changes nothing. BufferSize must cover 512 bytes.
bool IsNTFILERecordHeaderValid(const void* Record, size_t BufferSize, Int64 Sectors_cnt, const char** Why = nullptr);
// Checks an index buffer and applies its fixups; VCNs must be below VCNLimit.
bool IsINDXRecordValid(void* Buffer, size_t BufferSize, Int64 VCNLimit, const char** Why = nullptr);
// Log-file pages, $AttrDef and $UpCase sectors: at least 512 bytes each.
bool IsRSTRPageValid(std::span<const Byte> Sector);
bool IsRCRDPageValid(std::span<const Byte> Sector);
bool IsAttrDefSector(std::span<const Byte> Sector);
bool RecognizeUpCaseSector(std::span<const Byte> Sector, Integer& Index);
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
// Start-up of the unit: reads the time-zone bias once.
void RegisterKWNTfs();

long double NTFSTimeToDateTime(Int64 Bias, Int64 NTFSTime);
Int64 DateTimeToNTFSTime(long double DateTime);
void NTFSTimeToDOSDateTime(Word& Date, Word& Time, Int64 NTFSTime);

// ---------------------------------------------------------------------------------------------------------------
// LZNT1: decompresses one compression unit of Src (srcl bytes) into Dest (l bytes wanted). True when exactly
// l bytes were produced; the bytes produced so far are in Dest in any case (their count in Produced when given).
// Never reads outside Src.
bool NTFS_decompress(const void* Src, void* Dest, Integer srcl, Integer l, Integer* Produced = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// NTFS file reader: one MFT record (possibly deleted or damaged) turned into names, parent, times and streams.

#pragma pack(push, 1)
// A 48-bit byte count.
struct TFileSize {
  Cardinal Lo;
  Word Hi;
};
#pragma pack(pop)
static_assert(sizeof(TFileSize) == 6);
inline Int64 FileSizeToInt64(TFileSize S) { return Int64(S.Lo) | (Int64(S.Hi) << 32); }
inline TFileSize Int64ToFileSize(Int64 V) { return TFileSize{Cardinal(V), Word(UInt64(V) >> 32)}; }

inline constexpr Byte NTFS_DATA_STREAM_COMPRESSED = 0x01;
inline constexpr Byte NTFS_DATA_STREAM_RESIDENT = 0x02;
inline constexpr Byte NTFS_DATA_STREAM_ENCRYPTED = 0x04;
inline constexpr Byte NTFS_DATA_STREAM_CORRUPTED = 0x08;
inline constexpr Byte NTFS_DATA_STREAM_EFS_KEY = 0x10;
inline constexpr Byte NTFS_DATA_STREAM_ATTRLIST = 0x20;
inline constexpr Byte NTFS_DATA_STREAM_INDEX_ALLOCATION = 0x40;
inline constexpr Byte NTFS_DATA_STREAM_SPARSE = 0x80;

inline constexpr Cardinal NTFS_FILE_INUSE = 0x1;
inline constexpr Cardinal NTFS_FILE_FOLDER = 0x2;
inline constexpr Cardinal NTFS_FILE_HAS_ATTRLIST = 0x4;
inline constexpr Cardinal NTFS_FILE_NONRESIDENT_ATTRLIST = 0x8;
inline constexpr Cardinal NTFS_FILE_HAS_CORRUPTED_STREAM = 0x10;
inline constexpr Cardinal NTFS_FILE_COMPRESSED = 0x20;
inline constexpr Cardinal NTFS_FILE_ENCRYPTED = 0x40;
inline constexpr Cardinal NTFS_FILE_UNKNOWN = 0x80;
inline constexpr Cardinal NTFS_FILE_RAW_FILE = 0x100;
inline constexpr Cardinal NTFS_FILE_SPARSE = 0x200;
inline constexpr Cardinal NTFS_FILE_MARKED = 0x400;
inline constexpr Cardinal NTFS_FILE_UNNAMED = 0x800;
inline constexpr Cardinal NTFS_FILE_CROSSLINK = 0x1000;
inline constexpr Cardinal NTFS_FILE_CROSSLINK_WITH_UNKNOWN = 0x2000;
inline constexpr Cardinal NTFS_FILE_CROSSLINK_WITH_DELETED = 0x4000;
inline constexpr Cardinal NTFS_FILE_SELECTED = 0x8000;

// One data stream, or one piece of a stream. The 8-byte variant part has three layouts: resident (ResOffs,
// Sector, ResSize), non-resident (CompressBase, RealSize) and attribute-list piece (InwardAttrs, AttrSize). The
// variant keeps the low 32 bits of a resident stream's sector (its stored form); SectorHigh the rest, on disks
// past 2^32 sectors.
struct TNTFSReaderDataStream {
  std::u16string Name;
  Byte Flags = 0;
  Cardinal StartVCN = 0;
  Cardinal LastVCN = 0;
  TRunList RunList;
  Byte Variant[8] = {};
  Cardinal SectorHigh = 0;

  Word ResOffs() const { return Get<Word>(0); }
  TSector Sector() const { return (TSector(SectorHigh) << 32) | Get<Cardinal>(2); }
  Word ResSize() const { return Get<Word>(6); }
  void SetResident(Word AResOffs, TSector ASector, Word AResSize) {
    Set<Word>(0, AResOffs);
    Set<Cardinal>(2, static_cast<Cardinal>(ASector & 0xFFFFFFFFu));
    SectorHigh = static_cast<Cardinal>(ASector >> 32);
    Set<Word>(6, AResSize);
  }
  Word CompressBase() const { return Get<Word>(0); }
  Int64 RealSize() const { return FileSizeToInt64(Get<TFileSize>(2)); }
  void SetCompressBase(Word V) { Set<Word>(0, V); }
  void SetRealSize(Int64 V) { Set<TFileSize>(2, Int64ToFileSize(V)); }
  Cardinal InwardAttrs() const { return Get<Cardinal>(0); }
  Cardinal AttrSize() const { return Get<Cardinal>(4); }
  void SetInwardAttrs(Cardinal V) { Set<Cardinal>(0, V); }
  void SetAttrSize(Cardinal V) { Set<Cardinal>(4, V); }
  bool Resident() const { return (Flags & NTFS_DATA_STREAM_RESIDENT) != 0; }

private:
  template <class T>
  T Get(size_t at) const {
    T v;
    std::memcpy(&v, Variant + at, sizeof(T));
    return v;
  }
  template <class T>
  void Set(size_t at, T v) {
    std::memcpy(Variant + at, &v, sizeof(T));
  }
};

// The data streams of one reader packed into one block. A tree build keeps a reader for every record of a
// volume, and a heap entry for each stream and each run list would cost more than the reader itself; the block
// of a file's usual one or two streams fits inside the object. Each stream: its flags, the name's length and
// UTF-16 units, first and last VCN, the 8 variant bytes, the run count, then each run's LCN and size; the
// numbers as LEB128, after the stream count.
class alignas(8) TNTFSPackedStreams {
public:
  TNTFSPackedStreams() = default;
  TNTFSPackedStreams(const TNTFSPackedStreams& Other) { CopyFrom(Other); }
  TNTFSPackedStreams& operator=(const TNTFSPackedStreams& Other) {
    if (this != &Other) {
      Release();
      CopyFrom(Other);
    }
    return *this;
  }
  ~TNTFSPackedStreams() { Release(); }

  void Assign(std::span<const TNTFSReaderDataStream> Streams);
  void Clear() { Release(); }
  Integer Count() const;
  // Every stream into Out, whose elements keep their room.
  void Decode(std::vector<TNTFSReaderDataStream>& Out) const;
  TNTFSReaderDataStream Get(Integer Index) const;
  // Calls Visit with each stream in order, decoded into room the thread keeps (valid during the call only).
  // A Visit that answers false stops the walk; ForEach then answers false.
  template <class F>
  bool ForEach(F&& Visit) const {
    using TF = std::remove_reference_t<F>;
    return Walk(
        [](void* Context, const TNTFSReaderDataStream& S) {
          TF& V = *static_cast<TF*>(Context);
          if constexpr (std::is_void_v<decltype(V(S))>) {
            V(S);
            return true;
          } else {
            return bool(V(S));
          }
        },
        const_cast<void*>(static_cast<const void*>(&Visit)));
  }

private:
  using TVisit = bool (*)(void*, const TNTFSReaderDataStream&);
  bool Walk(TVisit Visit, void* Context) const;
  std::span<const Byte> Bytes() const;
  void CopyFrom(const TNTFSPackedStreams& Other);
  void SetBlock(const Byte* Data, size_t Size);
  void Release() noexcept;

  static constexpr size_t kInline = 23;
  static constexpr Byte kHeapTag = 0xFF;
  // Inline: the block's bytes, their count in the last byte. Heap: the last byte is kHeapTag, and the block's
  // address and size lie at the start, aligned, where a leak checker finds the address.
  Byte FRoom[kInline + 1] = {};
};
static_assert(sizeof(TNTFSPackedStreams) == 24);

// One attribute-list entry: type and low record number.
struct TNTFSFileAttr {
  Cardinal AttrType;
  Cardinal FileRef;
};
using TNTFSAttrList = std::vector<TNTFSFileAttr>;

// The entries (type and low record number) of an $ATTRIBUTE_LIST value of Size bytes, resident or read from its
// runs; parsing stops at the first entry that does not fit.
void ReadAttrListEntries(const Byte* Data, size_t Size, TNTFSAttrList& List);
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const std::u16string& Value);
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const char16_t* Value);
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const char16_t* Value, Integer Count);
std::u16string WideCharsToString(const char16_t* Chars, Integer Count);
void StreamWriteReaderDataStream(TStream& Stream, const TNTFSReaderDataStream& DataStream);
void StreamReadReaderDataStream(TStream& Stream, TNTFSReaderDataStream& DataStream);

// A tree build holds one reader per record of a volume at once: the fields go by size, with no padding between
// them, and a file (most records) has no list of sub-nodes.
struct TNTFSFileReaderData {
  TPooledName Name;  // in the names pool, for the files tree to take over
  class TNTFSFileReader* Parent = nullptr;
  std::unique_ptr<std::vector<class TNTFSFileReader*>> SubNodes;
  TNTFSPackedStreams DataStreams;
  Cardinal Sector = 0;  // low 32 bits of the record's sector; SectorHigh the next 8
  Cardinal Flags = 0;
  Cardinal SelfNo = 0;
  Cardinal BASE_File = 0;
  Cardinal ParentFile = 0;
  // Bytes of the record from the start of the sector it was read from (record offset + allocated size); kept in
  // memory only, for the resident bound of CustomizeDataStreams.
  Cardinal RecordEnd = 0;
  Word SeqNumber = 0;
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0, ATime = 0, ADate = 0;
  Word BASE_Seq = 0;
  Word ParentSeq = 0;
  Byte ClustSize = 0;
  Byte FileRecSize = 0;
  Byte NameSpace = 0;
  // 40-bit sectors (512 TiB of 512-byte sectors) in the room the fields leave: no reader grows for them.
  Byte SectorHigh = 0;
};

class TNTFSFileReader {
public:
  TNTFSFileReader() = default;
  TNTFSFileReader(const TNTFSFileReader&) = delete;
  TNTFSFileReader& operator=(const TNTFSFileReader&) = delete;
  ~TNTFSFileReader() = default;
  // Readers come from a pool of their own (huge-page heaps): a tree build holds one for each record at once.
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);

  // Reads the record at Sector (RecordOffset bytes into it, for records smaller than a device sector) from the
  // device stream and fills the reader when the record is valid. Abort may be null.
  [[nodiscard]] bool InitFromStream(TSector Sector, Cardinal BytesPerSector, TStream64& Disk, TNTFSAttrList* AttrList,
                      bool UseAllocatedSize, const bool* Abort, bool UseVolumeName, Cardinal RecordOffset = 0);
  // Fills the reader from a record (fixups applied) of RecordSize bytes. Every read stays inside the record.
  void InitFromValidNTFSFileRecord(TSector Sector, Cardinal BytesPerSector, const void* Record, size_t RecordSize,
                                   TNTFSAttrList* AttrList, bool UseAllocatedSize, bool UseVolumeName,
                                   Cardinal RecordOffset = 0);
  void InitFromData(TSector Sector, Cardinal Flags, Byte StreamFlags, const TRunList& RunList, Int64 Size);
  void SearchSelfNoInNonResidentAttrList(TSector VolumeStart, Cardinal SectorsPerCluster, Cardinal BytesPerSector,
                                         TStream64& Disk, const bool* Abort);
  void AddExtendedRecord(const TNTFSFileReader& Extended);
  bool CustomizeDataStreams(Cardinal ClusterBound, Cardinal SectorsPerCluster, Cardinal BytesPerSector);
  void AddSubNode(TNTFSFileReader* Node);
  void RemoveSubNode(TNTFSFileReader* Node);
  const char16_t* GetPWCName() const { return FData.Name.Get(); }
  // Hands the name's block of the names pool over (to a files tree node); the reader has no name afterwards.
  char16_t* TakeName() { return FData.Name.Release(); }
  TRunList GetIndexBuffersRunList() const;
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);

  TSector Sector() const { return (TSector(FData.SectorHigh) << 32) | FData.Sector; }
  // Raises for a sector of 2^40 or more, which the reader cannot hold.
  void SetSector(TSector V) {
    if (V >> 40) throw Exception("Sector number " + std::to_string(V) + " is out of range of this field");
    FData.Sector = static_cast<Cardinal>(V & 0xFFFFFFFFu);
    FData.SectorHigh = static_cast<Byte>(V >> 32);
  }
  Byte ClustSize() const { return FData.ClustSize; }
  void SetClustSize(Byte V) { FData.ClustSize = V; }
  Byte FileRecSize() const { return FData.FileRecSize; }
  Word SeqNumber() const { return FData.SeqNumber; }
  void SetSeqNumber(Word V) { FData.SeqNumber = V; }
  void SetFileRecSize(Byte V) { FData.FileRecSize = V; }
  std::u16string Name() const;
  void SetName(const std::u16string& V) { FData.Name.Assign(std::u16string_view(V.c_str())); }
  Byte NameSpace() const { return FData.NameSpace; }
  void SetNameSpace(Byte V) { FData.NameSpace = V; }
  Cardinal Flags() const { return FData.Flags; }
  void SetFlags(Cardinal V) { FData.Flags = V; }
  Word MTime() const { return FData.MTime; }
  Word MDate() const { return FData.MDate; }
  Word CTime() const { return FData.CTime; }
  Word CDate() const { return FData.CDate; }
  Word ATime() const { return FData.ATime; }
  Word ADate() const { return FData.ADate; }
  Cardinal SelfNo() const { return FData.SelfNo; }
  void SetSelfNo(Cardinal V) { FData.SelfNo = V; }
  Cardinal BASE_File() const { return FData.BASE_File; }
  Word BASE_Seq() const { return FData.BASE_Seq; }
  void SetBase(Cardinal File, Word Seq) {
    FData.BASE_File = File;
    FData.BASE_Seq = Seq;
  }
  Cardinal ParentFile() const { return FData.ParentFile; }
  Word ParentSeq() const { return FData.ParentSeq; }
  void SetParentRef(Cardinal File, Word Seq) {
    FData.ParentFile = File;
    FData.ParentSeq = Seq;
  }
  TNTFSFileReader* Parent() const { return FData.Parent; }
  void SetParent(TNTFSFileReader* V) { FData.Parent = V; }
  Integer SubNodesCount() const { return FData.SubNodes ? Integer(FData.SubNodes->size()) : 0; }
  TNTFSFileReader* SubNodes(Integer I) const { return (*FData.SubNodes)[size_t(I)]; }
  Integer DataStreamsCount() const { return FData.DataStreams.Count(); }
  TNTFSReaderDataStream DataStreams(Integer I) const { return FData.DataStreams.Get(I); }
  // Copies of the streams; ForEachStream reads them without one.
  std::vector<TNTFSReaderDataStream> Streams() const;
  template <class F>
  bool ForEachStream(F&& Visit) const {
    return FData.DataStreams.ForEach(std::forward<F>(Visit));
  }
  Int64 TotalSize() const;

  bool Folder() const { return Flag(NTFS_FILE_FOLDER); }
  void SetFolder(bool V) { SetFlag(NTFS_FILE_FOLDER, V); }
  bool Marked() const { return Flag(NTFS_FILE_MARKED); }
  void SetMarked(bool V) { SetFlag(NTFS_FILE_MARKED, V); }
  bool Unknown() const { return Flag(NTFS_FILE_UNKNOWN); }
  void SetUnknown(bool V) { SetFlag(NTFS_FILE_UNKNOWN, V); }
  bool Unnamed() const { return Flag(NTFS_FILE_UNNAMED); }
  void SetUnnamed(bool V) { SetFlag(NTFS_FILE_UNNAMED, V); }
  bool RawFile() const { return Flag(NTFS_FILE_RAW_FILE); }
  void SetRawFile(bool V) { SetFlag(NTFS_FILE_RAW_FILE, V); }
  bool Crosslink() const { return Flag(NTFS_FILE_CROSSLINK); }
  void SetCrosslink(bool V) { SetFlag(NTFS_FILE_CROSSLINK, V); }
  bool CrosslinkWithUnknown() const { return Flag(NTFS_FILE_CROSSLINK_WITH_UNKNOWN); }
  void SetCrosslinkWithUnknown(bool V) { SetFlag(NTFS_FILE_CROSSLINK_WITH_UNKNOWN, V); }
  bool CrosslinkWithDeleted() const { return Flag(NTFS_FILE_CROSSLINK_WITH_DELETED); }
  void SetCrosslinkWithDeleted(bool V) { SetFlag(NTFS_FILE_CROSSLINK_WITH_DELETED, V); }
  bool Deleted() const { return !Flag(NTFS_FILE_INUSE); }
  void SetDeleted(bool V) { SetFlag(NTFS_FILE_INUSE, !V); }

private:
  bool Flag(Cardinal F) const { return (FData.Flags & F) != 0; }
  void SetFlag(Cardinal F, bool V) { FData.Flags = V ? (FData.Flags | F) : (FData.Flags & ~F); }
  void ReadDataStream(TNTFSReaderDataStream& d, const Byte* Attr, size_t AttrLength, size_t AttrOffsetInRecord,
                      TSector Sector, Cardinal BytesPerSector, bool UseAllocatedSize, Cardinal RecordOffset);
  // Picks the better of a $FILE_NAME value and the name picked so far (Picked, PickedLength units; none yet:
  // the reader's own); the record's pick goes to the pool once, after its last attribute.
  void ProcessFileName(const Byte* Value, size_t Available, const Byte*& Picked, size_t& PickedLength);
  // The record's own number when its header has none: the most frequent of the candidates (parents named by
  // its index root) and the attribute-list entries of its own attribute types. Streams are the record's.
  void GuessSelfNo(const std::vector<Cardinal>& Types, const TNTFSAttrList& List, std::vector<Cardinal>& Candidates,
                   std::span<TNTFSReaderDataStream> Streams);

  TNTFSFileReaderData FData;
};
static_assert(sizeof(TNTFSFileReader) <= 96);

}  // namespace kw
