// Found FAT files and folders: the pooled run lists, the reader initialisers, opening a file's data, and the
// payloads.
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "engine/files/KWFiles.h"

namespace kw {

namespace {

// A null pooled pointer stands for an empty name, so it has to be tested before the string is
// built.
std::u16string PooledName(const char16_t* Name) { return Name ? std::u16string(Name) : std::u16string(); }

// Two zero words mean that no time is stored and give 0; a nonzero bit in either word sends both
// to the conversion.
TDateTime WordsTime(Word Date, Word Time) { return (Date | Time) ? FATDateTimeToDateTime(Date, Time) : 0; }

}  // namespace

// ---- TFATRunListPack ------------------------------------------------------------------------------

void TFATRunListPack::Release() noexcept {
  // The block came from MTNewWideString, so it goes back to the same pool. Clearing FBlock
  // afterwards makes a second Release do nothing.
  if (FBlock && FileStreamsStorage) FileStreamsStorage->MTFreeWideString(reinterpret_cast<char16_t*>(FBlock));
  FBlock = nullptr;
}

void TFATRunListPack::Assign(const TRunList& RunList) {
  if (RunList.empty()) {
    Release();
    return;
  }
  Assign(NTFS_EncodeRunList(RunList, true));
}

// The old block goes first, so the pack ends up empty both when the new list is empty and when one
// of the throws below is taken.
void TFATRunListPack::Assign(const TEncodedRunList& Encoded) {
  Release();
  // A list of its end mark alone is empty.
  if (Encoded.empty() || (Encoded.size() == 1 && Encoded[0] == 0)) return;
  if (Encoded.size() > 0x7FFFFFF0u) throw Exception("Run list too long");
  if (!FileStreamsStorage) throw std::bad_alloc();
  // Built in whole UTF-16 units, the pool's grain; a list of a few runs fits the local room.
  const size_t Units = (sizeof(Cardinal) + Encoded.size() + 1) / 2;
  // 32 units are 64 bytes, room for the 4-byte count and up to 60 encoded bytes; a longer list
  // takes the heap buffer.
  char16_t Local[32];
  std::unique_ptr<char16_t[]> Large;
  char16_t* Room = Local;
  if (Units > std::size(Local)) {
    Large.reset(new char16_t[Units]);
    Room = Large.get();
  }
  // With an odd total the copies below leave the last byte unwritten: the count and 5 encoded
  // bytes fill 9 of the 10 bytes in 5 units. Zeroing the last unit first gives that byte a fixed
  // value.
  Room[Units - 1] = 0;
  const Cardinal Count = Cardinal(Encoded.size());
  // The count leads the block because encoded bytes may be zero themselves, so no terminator could
  // mark their end. Encoded and Decode read it back the same way.
  std::memcpy(Room, &Count, sizeof Count);
  std::memcpy(reinterpret_cast<Byte*>(Room) + sizeof Count, Encoded.data(), Encoded.size());
  FBlock = reinterpret_cast<Byte*>(FileStreamsStorage->MTNewWideString(Room, Units));
}

TEncodedRunList TFATRunListPack::Encoded() const {
  // No block is reported as the end mark alone, which Assign turns back into no block, so an empty
  // list survives SaveToStream and LoadFromStream.
  if (!FBlock) return {0};
  Cardinal Count;
  std::memcpy(&Count, FBlock, sizeof Count);
  return TEncodedRunList(FBlock + sizeof Count, FBlock + sizeof Count + Count);
}

// Both results are reset before the block is looked at, so an empty pack gives no runs and Sparse
// false, whatever the caller passed in.
void TFATRunListPack::Decode(TRunList& RunList, bool& Sparse) const {
  RunList.clear();
  Sparse = false;
  if (!FBlock) return;
  Cardinal Count;
  std::memcpy(&Count, FBlock, sizeof Count);
  NTFS_DecodeRunList(FBlock + sizeof Count, Count, RunList, Sparse);
}

// ---- TSL_FATFile ----------------------------------------------------------------------------------

void TSL_FATFile::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate) {
  // Each time word comes before its date word. All five have the same type, so swapped arguments
  // would still compile.
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate, FData.ADate = ADate;
}

void TSL_FATFile::InitializeFromFATFileDescriptor(const TFATFileDescriptor& D) {
  const std::u16string_view Name = D.Name.View();
  AssignPooledName(FData.Name, Name.data(), Name.size());
  InitializeAllButName(D);
}

// Takes the pooled name over from the descriptor instead of copying it; the other fields are
// copied and stay in D.
void TSL_FATFile::TakeFromFATFileDescriptor(TFATFileDescriptor& D) {
  AdoptPooledName(FData.Name, D.Name.Release());
  InitializeAllButName(D);
}

void TSL_FATFile::InitializeAllButName(const TFATFileDescriptor& D) {
  FData.Flags = D.Attr;
  SetTimes(D.MTime, D.MDate, D.CTime, D.CDate, D.ADate);
  FData.FileSize = D.Length;
  FData.RunList.Assign(D.RunList);
}

std::u16string TSL_FATFile::GetName() const { return PooledName(FData.Name); }
TDateTime TSL_FATFile::GetATime() const { return WordsTime(FData.ADate, 0); }
TDateTime TSL_FATFile::GetCTime() const { return WordsTime(FData.CDate, FData.CTime); }
TDateTime TSL_FATFile::GetMTime() const { return WordsTime(FData.MDate, FData.MTime); }

void TSL_FATFile::InternalSetSelected(bool Value) {
  FData.Flags = Value ? Word(FData.Flags | FAT_FILE_SELECTED) : Word(FData.Flags & ~FAT_FILE_SELECTED);
}

// The passed geometry goes through unchanged, but GetRealDataStream uses only _BPS of it and takes
// the cluster layout from the volume.
std::unique_ptr<TKWFileStream> TSL_FATFile::GetDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                          bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                          Cardinal _BPS) const {
  return GetRealDataStream(StreamIndex, DiskStream, OwnDiskStream, _ZC, _SPC, _BPS);
}

std::unique_ptr<TKWFileStream> TSL_FATFile::GetRealDataStream(Integer, TStream64* DiskStream, bool OwnDiskStream,
                                                              Cardinal, Cardinal, Cardinal _BPS) const {
  auto* V = FOwner ? dynamic_cast<TSR_FATVolume*>(FOwner->Root()) : nullptr;
  if (FData.FileSize != 0 && V) {
    // With the second cluster at sector 100 and 8 sectors per cluster, cluster 0 falls on sector
    // 84, and cluster 5 on 84 + 5 * 8 = 124.
    const Cardinal SPC = V->SectorsPerCluster();
    // The sector of cluster 0; clusters start at 2, so it may lie before the volume (even below sector 0).
    const TSector ZC = V->SecondCluster() - 2 * TSector(SPC);
    TRunList Runs;
    bool Sparse = false;
    FData.RunList.Decode(Runs, Sparse);
    return std::make_unique<TKWRunListFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                  OwnDiskStream, ZC, SPC, Runs,
                                                  Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None,
                                                  Int64(FData.FileSize), _BPS);
  }
  // An empty file, or one whose root is not a FAT volume, has no clusters to map and gets a
  // resident stream with zero position and size.
  return std::make_unique<TKWResidentFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                 OwnDiskStream, 0, 0, 0, _BPS);
}

void TSL_FATFile::GetRealDataStreamInfo(Integer, TStreamInfo& Info) const {
  Info = TStreamInfo();
  bool Sparse = false;
  FData.RunList.Decode(Info.RunList, Sparse);
  Info.Flags = Sparse ? TStreamFlags(sfSparse) : TStreamFlags(0);
  Info.RealSize = FData.FileSize;
}

// The order of the writes is the format: name, six words, size, run list. LoadFromStream reads the
// same sequence, so a change here needs the same change there.
void TSL_FATFile::SaveToStream(TStream& Stream) const {
  StreamWriteWideChar(Stream, FData.Name);
  for (Word W : {FData.Flags, FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ADate})
    StreamWriteWord(Stream, W);
  StreamWriteInteger(Stream, FData.FileSize);
  StreamWriteERunList(Stream, FData.RunList.Encoded());
}

void TSL_FATFile::LoadFromStream(TStream& Stream, const TOnGetClassVersion&) {
  SetName(StreamReadWideString(Stream));
  Word* Words[] = {&FData.Flags, &FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ADate};
  for (Word* W : Words) *W = StreamReadWord(Stream);
  // The size comes back through a signed integer, so 3000000000 arrives as -1294967296; the cast
  // restores it.
  FData.FileSize = Cardinal(StreamReadInteger(Stream));
  FData.RunList.Assign(StreamReadERunList(Stream));
}

// ---- TST_FATFolder --------------------------------------------------------------------------------

void TST_FATFolder::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ADate) {
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate, FData.ADate = ADate;
}

// Makes nodes for the files only; subfolders are left to the caller. A new file node gets this
// folder as its owner in the constructor, and no pointer is kept here.
void TST_FATFolder::InitializeFromFATFolderReader(const TFATFolderReader& Reader) {
  InitializeFolder(Reader);
  for (size_t i = 0, n = Reader.FileDescriptorsCount(); i < n; ++i)
    if (const TFATFileDescriptor* D = Reader.FileDescriptor(i))
      (new TSL_FATFile(this))->InitializeFromFATFileDescriptor(*D);
  if (auto* V = dynamic_cast<TSR_Volume*>(FOwner)) V->UpdatePointers();
}

// Only the file names are moved out of the descriptors. The reader keeps its list of children,
// which CreateStaticItems still walks after this call.
void TST_FATFolder::TakeFromFATFolderReader(TFATFolderReader& Reader) {
  InitializeFolder(Reader);
  for (size_t i = 0, n = Reader.FileDescriptorsCount(); i < n; ++i)
    if (TFATFileDescriptor* D = Reader.FileDescriptor(i)) (new TSL_FATFile(this))->TakeFromFATFileDescriptor(*D);
  if (auto* V = dynamic_cast<TSR_Volume*>(FOwner)) V->UpdatePointers();
}

void TST_FATFolder::InitializeFolder(const TFATFolderReader& Reader) {
  FData.Sector = Reader.Sector();
  SetName(Reader.Name());
  FData.Flags = Reader.Flags();
  SetTimes(Reader.MTime(), Reader.MDate(), Reader.CTime(), Reader.CDate(), Reader.ADate());
}

std::u16string TST_FATFolder::GetName() const { return PooledName(FData.Name); }
TDateTime TST_FATFolder::GetATime() const { return WordsTime(FData.ADate, 0); }
TDateTime TST_FATFolder::GetCTime() const { return WordsTime(FData.CDate, FData.CTime); }
TDateTime TST_FATFolder::GetMTime() const { return WordsTime(FData.MDate, FData.MTime); }

Cardinal TST_FATFolder::GetCluster() const {
  auto* V = dynamic_cast<TSR_FATVolume*>(FRoot);
  if (!V) throw EInvalidCast();
  // The comparison has to come before the subtraction below, which would have no meaning for a
  // sector ahead of the data area. Such a sector, or a zero cluster size, gives cluster 0, which
  // is no data cluster.
  if (FData.Sector < V->SecondCluster() || V->SectorsPerCluster() == 0) return 0;
  // With the second cluster at sector 100 and 8 sectors per cluster, sector 124 gives 24 / 8 + 2 =
  // 5.
  const TSector Cluster = (FData.Sector - V->SecondCluster()) / V->SectorsPerCluster() + 2;
  return FitsIn<Cardinal>(Cluster) ? static_cast<Cardinal>(Cluster) : 0;
}

void TST_FATFolder::SaveToStream(TStream& Stream) const {
  // 32 bits, or 64 in the wide class's payload (GetStaticClass).
  if (FitsIn<Cardinal>(FData.Sector))
    StreamWriteInteger(Stream, static_cast<Cardinal>(FData.Sector));
  else
    StreamWriteInt64(Stream, static_cast<Int64>(FData.Sector));
  StreamWriteWideChar(Stream, FData.Name);
  StreamWriteInteger(Stream, FData.Flags);
  for (Word W : {FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ADate}) StreamWriteWord(Stream, W);
  SaveCounters(Stream);
}

void TST_FATFolder::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // The caller passes the sector's width as a bit in FData.Flags. It must be read now, because the
  // stored flags overwrite that field further down.
  const bool Wide = (FData.Flags & FILES_NODE_LOAD_WIDE) != 0;
  TST_Folder::LoadFromStream(Stream, OnGetVersion);
  // The narrow value is cast to Cardinal before it widens, otherwise a sector of 0x80000000 or
  // more would be sign-extended.
  FData.Sector = Wide ? static_cast<TSector>(StreamReadInt64(Stream)) : Cardinal(StreamReadInteger(Stream));
  SetName(StreamReadWideString(Stream));
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  Word* Words[] = {&FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ADate};
  for (Word* W : Words) *W = StreamReadWord(Stream);
  LoadCounters(Stream);
  SetStoredCounters(std::move(FCounters));
}

}  // namespace kw
