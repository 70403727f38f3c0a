// Found NTFS files and folders: the packed stream list, the reader initialisers, sizes and names of
// the streams, opening a file's data, and the session payloads.
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <string>

#include "engine/files/KWFiles.h"

namespace kw {

namespace {

// Fields in the packed block follow one another without padding and may lie at odd addresses, so
// they are copied out instead of being read through a cast pointer.
template <class T>
T Peek(const Byte* P) {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}

// Writes the value and moves P past it. Callers name T explicitly because it fixes how many bytes
// go into the block.
template <class T>
void Poke(Byte*& P, T V) {
  std::memcpy(P, &V, sizeof(T));
  P += sizeof(T);
}

// Resident: Word offset of the value, 48-bit sector, Word size; else Word compression unit, Int64 size. A
// reader gives a Word offset, and 2^48 sectors lie beyond any disk: the sector grows to 64 bits in the same room.
constexpr size_t kVariantBytes = 10;
constexpr TSector kPackSectorLimit = TSector(1) << 48;

}  // namespace

// ---- TNTFSStreamsPack -----------------------------------------------------------------------------

void TNTFSStreamsPack::Release() noexcept {
  // The block goes back to the pool it came from. When the pool is no longer there, only the
  // pointer is dropped.
  if (FBlock && FileStreamsStorage) FileStreamsStorage->MTFreeWideString(reinterpret_cast<char16_t*>(FBlock));
  FBlock = nullptr;
}

void TNTFSStreamsPack::Assign(const std::vector<TNTFSDataStreamShort>& Streams) {
  Assign(Streams.data(), Streams.size());
}

// Works in two passes: the first checks the limits and adds up the size, the second writes. The
// block is a Word count, then for each stream a flags byte, name length, name, run list length,
// run list bytes and the 10-byte variant. Locate, Size and Get depend on exactly this layout.
void TNTFSStreamsPack::Assign(const TNTFSDataStreamShort* Streams, std::size_t Count) {
  if (Count == 0) {
    Release();
    return;
  }
  // The count, like each name length, is stored in a Word, so a greater value would be cut and the
  // block could no longer be walked.
  if (Count > 0xFFFF) throw Exception("Too many data streams");
  size_t Size = 2;
  for (const TNTFSDataStreamShort& S : std::span(Streams, Count)) {
    if (S.Name.size() > 0xFFFF) throw Exception("Data stream name too long");
    if (S.Resident() && (S.ResOffs > 0xFFFF || S.Sector >= kPackSectorLimit))
      throw EStreamError("Resident value out of range");
    // An unnamed stream with a 4-byte run list takes 1 + 2 + 0 + 4 + 4 + 10 = 21 bytes. With the
    // leading count that makes 23 bytes, or 12 units.
    Size += 1 + 2 + 2 * S.Name.size() + 4 + S.RunList.size() + kVariantBytes;
  }
  if (!FileStreamsStorage) throw std::bad_alloc();
  // Built in whole UTF-16 units, the pool's grain; a block of one or two streams fits the local room.
  const size_t Units = (Size + 1) / 2;
  char16_t Local[64];
  std::unique_ptr<char16_t[]> Large;
  char16_t* Room = Local;
  if (Units > std::size(Local)) {
    Large.reset(new char16_t[Units]);
    Room = Large.get();
  }
  // With an odd size the last byte is never written below, so the final unit is cleared first to
  // give it a fixed value.
  Room[Units - 1] = 0;
  Byte* P = reinterpret_cast<Byte*>(Room);
  Poke<Word>(P, Word(Count));
  for (const TNTFSDataStreamShort& S : std::span(Streams, Count)) {
    Poke<Byte>(P, S.Flags);
    Poke<Word>(P, Word(S.Name.size()));
    if (!S.Name.empty()) std::memcpy(P, S.Name.data(), 2 * S.Name.size());
    P += 2 * S.Name.size();
    Poke<Cardinal>(P, Cardinal(S.RunList.size()));
    if (!S.RunList.empty()) std::memcpy(P, S.RunList.data(), S.RunList.size());
    P += S.RunList.size();
    if (S.Resident()) {
      Poke<Word>(P, Word(S.ResOffs));
      // The sector is split into its low 32 and next 16 bits. The limit test in the first pass
      // guarantees that nothing above these 48 bits is lost.
      Poke<Cardinal>(P, static_cast<Cardinal>(S.Sector & 0xFFFFFFFFu));
      Poke<Word>(P, static_cast<Word>(S.Sector >> 32));
      Poke<Word>(P, S.ResSize);
    } else {
      Poke<Word>(P, S.CompressBase);
      Poke<Int64>(P, S.RealSize);
    }
  }
  // The new block is made before the old one is released. If the pool throws, the object keeps its
  // earlier streams.
  Byte* Block = reinterpret_cast<Byte*>(FileStreamsStorage->MTNewWideString(Room, Units));
  Release();
  FBlock = Block;
}

Integer TNTFSStreamsPack::Count() const { return FBlock ? Peek<Word>(FBlock) : 0; }

// Streams differ in length, so the way to one leads over all before it, and each access costs time
// in proportion to the index. Nothing is checked: the block must exist and Index must lie from 0
// to Count() - 1. If the first stream is unnamed with a 4-byte run list, its flags are at 2, name
// at 5, runs at 9 and variant at 13, and the next stream starts at 23.
TNTFSStreamsPack::TLoc TNTFSStreamsPack::Locate(Integer Index) const {
  const Byte* B = FBlock;
  size_t At = 2;
  TLoc L{};
  for (Integer i = 0; i <= Index; ++i) {
    L.FlagsAt = At;
    L.NameLen = Peek<Word>(B + At + 1);
    L.NameAt = At + 3;
    L.RunLen = Peek<Cardinal>(B + L.NameAt + 2 * L.NameLen);
    L.RunAt = L.NameAt + 2 * L.NameLen + 4;
    L.VariantAt = L.RunAt + L.RunLen;
    At = L.VariantAt + kVariantBytes;
  }
  return L;
}

Byte TNTFSStreamsPack::Flags(Integer Index) const { return FBlock[Locate(Index).FlagsAt]; }

bool TNTFSStreamsPack::NameEmpty(Integer Index) const { return Locate(Index).NameLen == 0; }

// Reads the size straight from the variant without unpacking the stream. A resident size follows
// the 2-byte offset and the 6-byte sector, so it is at 8. Any other size follows the 2-byte
// compression unit, so it is at 2.
Int64 TNTFSStreamsPack::Size(Integer Index) const {
  const TLoc L = Locate(Index);
  const Byte* B = FBlock;
  if (B[L.FlagsAt] & NTFS_DATA_STREAM_RESIDENT) return Peek<Word>(B + L.VariantAt + 8);
  return Peek<Int64>(B + L.VariantAt + 2);
}

bool TNTFSStreamsPack::ResidentSectorsFit32() const {
  for (Integer i = 0, n = Count(); i < n; ++i) {
    const TLoc L = Locate(i);
    // The Word at 6 is the upper part of the sector, and zero there means the sector fits 32 bits.
    // Streams that are not resident hold part of their size at this place, so the flag must be
    // tested first.
    if ((FBlock[L.FlagsAt] & NTFS_DATA_STREAM_RESIDENT) && Peek<Word>(FBlock + L.VariantAt + 6) != 0) return false;
  }
  return true;
}

Integer TNTFSStreamsPack::FirstUnnamed() const {
  for (Integer i = 0, n = Count(); i < n; ++i)
    if (NameEmpty(i)) return i;
  return -1;
}

// Returns an unpacked copy that stays valid after the block is replaced. Only the fields of the
// stream's own kind are filled from the variant.
TNTFSDataStreamShort TNTFSStreamsPack::Get(Integer Index) const {
  const TLoc L = Locate(Index);
  const Byte* B = FBlock;
  TNTFSDataStreamShort S;
  S.Flags = B[L.FlagsAt];
  S.Name.resize(L.NameLen);
  if (L.NameLen) std::memcpy(S.Name.data(), B + L.NameAt, 2 * L.NameLen);
  S.RunList.assign(B + L.RunAt, B + L.RunAt + L.RunLen);
  const Byte* V = B + L.VariantAt;
  if (S.Resident()) {
    S.ResOffs = Peek<Word>(V);
    S.Sector = Peek<Cardinal>(V + 2) | (TSector(Peek<Word>(V + 6)) << 32);
    S.ResSize = Peek<Word>(V + 8);
  } else {
    S.CompressBase = Peek<Word>(V);
    S.RealSize = Peek<Int64>(V + 2);
  }
  return S;
}

std::vector<TNTFSDataStreamShort> TNTFSStreamsPack::ToVector() const {
  std::vector<TNTFSDataStreamShort> R;
  for (Integer i = 0, n = Count(); i < n; ++i) R.push_back(Get(i));
  return R;
}

// ---- TSL_NTFSFile ---------------------------------------------------------------------------------

void TSL_NTFSFile::SetStreams(std::vector<TNTFSDataStreamShort> Streams) {
  // Brings the first unnamed stream, the file's main data, to the front. The stream it changes
  // places with moves to its old position, and the search ends there, so further unnamed streams
  // stay where they are.
  for (size_t i = 0; i < Streams.size(); ++i) {
    if (Streams[i].Name.empty()) {
      if (i > 0) std::swap(Streams[0], Streams[i]);
      break;
    }
  }
  FData.Streams.Assign(Streams);
}

void TSL_NTFSFile::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ATime, Word ADate) {
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate;
  FData.ATime = ATime, FData.ADate = ADate;
}

void TSL_NTFSFile::InitializeFromNTFSFileClass(const TNTFSFileReader& Reader) {
  const char16_t* Name = Reader.GetPWCName();
  // The length is taken only of a name that exists, because measuring a null pointer is undefined.
  // A file without a name gets length 0.
  AssignName(Name, Name ? std::char_traits<char16_t>::length(Name) : 0);
  InitializeAllButName(Reader);
}

// Takes the name out of the reader instead of copying it, so the reader must not be asked for its
// name afterwards. The rest is filled in as in InitializeFromNTFSFileClass.
void TSL_NTFSFile::TakeFromNTFSFileClass(TNTFSFileReader& Reader) {
  AdoptPooledName(FData.Name, Reader.TakeName());
  InitializeAllButName(Reader);
}

void TSL_NTFSFile::InitializeAllButName(const TNTFSFileReader& Reader) {
  FData.Sector = Reader.Sector();
  FData.Flags = Reader.Flags();
  SetTimes(Reader.MTime(), Reader.MDate(), Reader.CTime(), Reader.CDate(), Reader.ATime(), Reader.ADate());
  // The short forms go through a list the thread keeps, names and run lists keeping their room: a tree
  // of a million files would otherwise take and give back a list and a run list for each file.
  thread_local std::vector<TNTFSDataStreamShort> Scratch;
  // N is the number of entries in use for this file. Entries from N on are left over from earlier
  // files, which is why Assign gets a pointer and N and not the whole list.
  size_t N = 0;
  Reader.ForEachStream([&](const TNTFSReaderDataStream& R) {
    // Attribute lists and index allocations are NTFS's own bookkeeping and not file content, so
    // they do not become streams of the file.
    if (R.Flags & (NTFS_DATA_STREAM_ATTRLIST | NTFS_DATA_STREAM_INDEX_ALLOCATION)) return;
    if (N == Scratch.size()) Scratch.emplace_back();
    TNTFSDataStreamShort& S = Scratch[N++];
    S.Name = R.Name;
    S.Flags = R.Flags;
    NTFS_EncodeRunList(R.RunList, (R.Flags & NTFS_DATA_STREAM_SPARSE) != 0, S.RunList);
    // Each field is set in both cases, zero included, because a reused entry still holds the
    // values of an earlier file.
    const bool Resident = R.Flags & NTFS_DATA_STREAM_RESIDENT;
    S.ResOffs = Resident ? R.ResOffs() : 0;
    S.Sector = Resident ? R.Sector() : 0;
    S.ResSize = Resident ? R.ResSize() : 0;
    S.RealSize = Resident ? 0 : R.RealSize();
    S.CompressBase = Resident ? 0 : R.CompressBase();
  });
  // Applies the order of SetStreams, unnamed stream first, but within the first N entries only.
  // Going through SetStreams would need a list of its own for each file.
  for (size_t i = 1; i < N; ++i)
    if (Scratch[i].Name.empty() && !Scratch[0].Name.empty()) {
      std::swap(Scratch[0], Scratch[i]);
      break;
    }
  FData.Streams.Assign(Scratch.data(), N);
}

std::u16string TSL_NTFSFile::GetName() const { return FData.Name ? std::u16string(FData.Name) : std::u16string(); }

TDateTime TSL_NTFSFile::GetATime() const {
  // Date and time both zero mean that no time is known, and this is answered with 0 instead of
  // being converted. One nonzero word is enough for a conversion.
  return (FData.ADate | FData.ATime) ? FATDateTimeToDateTime(FData.ADate, FData.ATime) : 0;
}
TDateTime TSL_NTFSFile::GetCTime() const {
  return (FData.CDate | FData.CTime) ? FATDateTimeToDateTime(FData.CDate, FData.CTime) : 0;
}
TDateTime TSL_NTFSFile::GetMTime() const {
  return (FData.MDate | FData.MTime) ? FATDateTimeToDateTime(FData.MDate, FData.MTime) : 0;
}

// Changes the flag alone. The folder counters are the caller's task, as in SetSelected or
// ChangeSelection.
void TSL_NTFSFile::InternalSetSelected(bool Value) {
  FData.Flags = Value ? (FData.Flags | NTFS_FILE_SELECTED) : (FData.Flags & ~NTFS_FILE_SELECTED);
}

// This is the count shown to callers, not the stored one. An encrypted file appears as one stream
// joined from all its parts, and a file without streams still offers one, which opens empty.
Integer TSL_NTFSFile::GetStreamsCount() const {
  if (GetEncrypted()) return 1;
  const Integer N = GetStreamsRealCount();
  return N ? N : 1;
}

// DEFAULT_STREAM becomes the first unnamed stream. Without one the answer is Count(), one past the
// end, so the caller's range test treats it as missing. Other indexes pass unchanged, so every
// caller has to test the range.
Integer TSL_NTFSFile::ResolveIndex(Integer StreamIndex) const {
  if (StreamIndex != DEFAULT_STREAM) return StreamIndex;
  const Integer I = FData.Streams.FirstUnnamed();
  return I < 0 ? FData.Streams.Count() : I;
}

Int64 TSL_NTFSFile::GetRealDataStreamSize(Integer StreamIndex) const {
  const Integer I = ResolveIndex(StreamIndex);
  if (I < 0 || I >= FData.Streams.Count()) return 0;
  return FData.Streams.Size(I);
}

std::u16string TSL_NTFSFile::GetRealDataStreamName(Integer StreamIndex) const {
  if (StreamIndex < 0 || StreamIndex >= FData.Streams.Count()) return {};
  return FData.Streams.Get(StreamIndex).Name;
}

// A named stream is shown as file:stream, for example a.txt:info. The unnamed stream and an index
// out of range both give the plain file name.
std::u16string TSL_NTFSFile::GetDataStreamName(Integer StreamIndex) const {
  if (GetEncrypted()) return GetName();
  const std::u16string S = GetRealDataStreamName(StreamIndex);
  return S.empty() ? GetName() : GetName() + u":" + S;
}

Int64 TSL_NTFSFile::GetDataStreamSize(Integer StreamIndex) const {
  // For an encrypted file the index plays no part. The size is that of the joined stream, worked
  // out from the first key stream and the streams that are not resident, without opening any of
  // them.
  if (!GetEncrypted()) return GetRealDataStreamSize(StreamIndex);
  Int64 EFSSize = 0;
  bool HaveEFS = false;
  TKWStreamsSizes Sizes;
  for (Integer i = 0, n = FData.Streams.Count(); i < n; ++i) {
    const Byte F = FData.Streams.Flags(i);
    if (F & NTFS_DATA_STREAM_EFS_KEY) {
      if (!HaveEFS) EFSSize = FData.Streams.Size(i), HaveEFS = true;
    } else if (!(F & NTFS_DATA_STREAM_RESIDENT)) {
      Sizes.push_back(FData.Streams.Size(i));
    }
  }
  return TKWEncryptedFileStream::CalcStreamSize(EFSSize, Sizes);
}

Int64 TSL_NTFSFile::GetFileSize() const {
  if (GetEncrypted()) return GetDataStreamSize(DEFAULT_STREAM);
  Int64 S = 0;
  // The size of a file covers all its streams, the named ones too, so it can exceed the size of
  // the main data.
  for (Integer i = 0, n = FData.Streams.Count(); i < n; ++i) S += FData.Streams.Size(i);
  return S;
}

void TSL_NTFSFile::GetRealDataStreamInfo(Integer StreamIndex, TStreamInfo& Info) const {
  // Info is cleared first, so an index out of range gives an empty record and not the caller's old
  // values.
  Info = TStreamInfo();
  if (StreamIndex < 0 || StreamIndex >= FData.Streams.Count()) return;
  const TNTFSDataStreamShort S = FData.Streams.Get(StreamIndex);
  Info.Name = S.Name;
  if (S.Resident()) {
    Info.Flags = sfResident;
    Info.ResOffs = S.ResOffs;
    Info.Sector = S.Sector;
    Info.ResSize = S.ResSize;
    return;
  }
  bool Sparse = false;
  NTFS_DecodeRunList(S.RunList, Info.RunList, Sparse);
  // Sparseness is taken from the decoded run list and not from the stream flags.
  // GetAllDataStreamsClusters needs this mark to tell holes from the real cluster 0.
  if (Sparse) Info.Flags |= sfSparse;
  if (S.Flags & NTFS_DATA_STREAM_COMPRESSED) Info.Flags |= sfCompressed;
  if (S.Flags & NTFS_DATA_STREAM_ENCRYPTED) Info.Flags |= sfEncrypted;
  Info.CompressBase = S.CompressBase;
  Info.RealSize = S.RealSize;
}

// The volume's own values take the place of the ones passed in. With no NTFS volume at the root
// both stay as they were, so the caller must set them beforehand.
void TSL_NTFSFile::Geometry(TSector& ZC, Cardinal& SPC) const {
  if (auto* V = FOwner ? dynamic_cast<TSR_NTFSVolume*>(FOwner->Root()) : nullptr) {
    ZC = V->ZeroLCN();
    SPC = V->SectPerCluster();
  }
}

// Residency is tested first, because a resident stream has no usable run list. Of the others, a
// compressed stream needs its compression unit for reading, and the rest are read straight from
// their runs.
std::unique_ptr<TKWFileStream> TSL_NTFSFile::OpenStream(const TNTFSDataStreamShort& S,
                                                        const std::u16string& StreamName, bool WithTimes,
                                                        TStream64* DiskStream, bool OwnDiskStream, TSector ZC,
                                                        Cardinal SPC, Cardinal BPS) const {
  const double C = WithTimes ? GetCTime() : 0, M = WithTimes ? GetMTime() : 0, A = WithTimes ? GetATime() : 0;
  if (S.Resident())
    return std::make_unique<TKWResidentFileStream>(StreamName, C, M, A, DiskStream, OwnDiskStream, S.Sector,
                                                   Integer(S.ResOffs), Integer(S.ResSize), BPS);
  TRunList Runs;
  bool Sparse = false;
  NTFS_DecodeRunList(S.RunList, Runs, Sparse);
  if (S.Flags & NTFS_DATA_STREAM_COMPRESSED)
    return std::make_unique<TKWCompressedFileStream>(StreamName, C, M, A, DiskStream, OwnDiskStream, ZC, SPC,
                                                     S.CompressBase, Runs, S.RealSize, BPS);
  // A run at cluster 0 is a hole only in a sparse list. Otherwise it is real data, as in the boot
  // file, which starts at cluster 0 on NTFS.
  return std::make_unique<TKWRunListFileStream>(StreamName, C, M, A, DiskStream, OwnDiskStream, ZC, SPC, Runs,
                                                Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None,
                                                S.RealSize, BPS);
}

std::unique_ptr<TKWFileStream> TSL_NTFSFile::GetRealDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                               bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                               Cardinal _BPS) const {
  TSector ZC = _ZC;
  Cardinal SPC = _SPC;
  Geometry(ZC, SPC);
  const Integer I = ResolveIndex(StreamIndex);
  // A missing stream does not give null. The caller gets a stream of length 0 with the file's name
  // and times, and the disk stream with its ownership flag is passed on as in the other cases.
  if (I < 0 || I >= FData.Streams.Count())
    return std::make_unique<TKWResidentFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                   OwnDiskStream, 0, 0, 0, _BPS);
  const TNTFSDataStreamShort S = FData.Streams.Get(I);
  const std::u16string Name = S.Name.empty() ? GetName() : GetName() + u":" + S.Name;
  return OpenStream(S, Name, true, DiskStream, OwnDiskStream, ZC, SPC, _BPS);
}

// A plain file goes straight to GetRealDataStream. For an encrypted file the key stream and the
// raw data streams are opened separately and joined in one TKWEncryptedFileStream, whatever the
// index. The data stays encrypted, since nothing here decrypts it.
std::unique_ptr<TKWFileStream> TSL_NTFSFile::GetDataStream(Integer StreamIndex, TStream64* DiskStream,
                                                           bool OwnDiskStream, Cardinal _ZC, Cardinal _SPC,
                                                           Cardinal _BPS) const {
  if (!GetEncrypted()) return GetRealDataStream(StreamIndex, DiskStream, OwnDiskStream, _ZC, _SPC, _BPS);
  TSector ZC = _ZC;
  Cardinal SPC = _SPC;
  Geometry(ZC, SPC);
  std::unique_ptr<TKWFileStream> EFS;
  TKWStreamsArray Data;
  TKWStreamsSizes Sizes;
  for (Integer i = 0, n = FData.Streams.Count(); i < n; ++i) {
    const TNTFSDataStreamShort S = FData.Streams.Get(i);
    if (S.Flags & NTFS_DATA_STREAM_EFS_KEY) {
      // The first key stream is used and later ones are passed over. The inner stream gets false
      // for ownership because only the joined stream may own DiskStream. Otherwise it could be
      // freed more than once.
      if (!EFS) EFS = OpenStream(S, S.Name, false, DiskStream, false, ZC, SPC, _BPS);
      continue;
    }
    if (S.Flags & (NTFS_DATA_STREAM_RESIDENT | NTFS_DATA_STREAM_COMPRESSED)) continue;
    TRunList Runs;
    bool Sparse = false;
    NTFS_DecodeRunList(S.RunList, Runs, Sparse);
    // Encrypted data is stored in whole 512-byte units, so the stream must reach to the end of the
    // last one: 1000 bytes become 1511 / 512 * 512 = 1024, and 0 stays 0. The exact length is kept
    // in Sizes.
    const Int64 Rounded = (S.RealSize + 511) / 512 * 512;
    Data.push_back(std::make_unique<TKWRunListFileStream>(
        S.Name, 0, 0, 0, DiskStream, false, ZC, SPC, Runs,
        Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, Rounded, _BPS));
    // Sizes and Data are filled together, so entry i of both belongs to the same stream.
    Sizes.push_back(S.RealSize);
  }
  return std::make_unique<TKWEncryptedFileStream>(GetName(), GetCTime(), GetMTime(), GetATime(), DiskStream,
                                                  OwnDiskStream, std::move(EFS), std::move(Data), std::move(Sizes));
}

namespace {

// A sector of a node's payload: 32 bits, or 64 in the wide class's payload.
void WriteNodeSector(TStream& Stream, TSector Value, bool Wide) {
  // The narrow form keeps just the low 32 bits, so Wide must be set for any sector that does not
  // fit.
  if (Wide)
    StreamWriteInt64(Stream, static_cast<Int64>(Value));
  else
    StreamWriteInteger(Stream, static_cast<Cardinal>(Value));
}

TSector ReadNodeSector(TStream& Stream, bool Wide) {
  if (Wide) return static_cast<TSector>(StreamReadInt64(Stream));
  // The conversion to Cardinal comes first so that the sign is not extended. Sector 0x80000000 is
  // read as a negative integer and would otherwise turn into a huge 64-bit number.
  return Cardinal(StreamReadInteger(Stream));
}

}  // namespace

void TSL_NTFSFile::SaveToStream(TStream& Stream) const {
  // One decision holds for the whole payload, for the file's own sector and for the sectors of its
  // resident streams. LoadFromStream has to be told the same, since the payload does not state its
  // width.
  const bool Wide = NeedsWideLayout();
  WriteNodeSector(Stream, FData.Sector, Wide);
  StreamWriteWideChar(Stream, FData.Name);
  StreamWriteInteger(Stream, FData.Flags);
  for (Word W : {FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ATime, FData.ADate})
    StreamWriteWord(Stream, W);
  const Integer N = FData.Streams.Count();
  StreamWriteInteger(Stream, N);
  for (Integer i = 0; i < N; ++i) {
    const TNTFSDataStreamShort S = FData.Streams.Get(i);
    StreamWriteWideString(Stream, S.Name);
    // The flags must come before the variant part, because the loader reads from them which of the
    // two forms follows.
    StreamWriteByte(Stream, S.Flags);
    StreamWriteERunList(Stream, S.RunList);
    if (S.Resident()) {
      StreamWriteInteger(Stream, S.ResOffs);
      WriteNodeSector(Stream, S.Sector, Wide);
      StreamWriteWord(Stream, S.ResSize);
    } else {
      StreamWriteInt64(Stream, S.RealSize);
      StreamWriteWord(Stream, S.CompressBase);
    }
  }
}

void TSL_NTFSFile::LoadFromStream(TStream& Stream, const TOnGetClassVersion&) {
  // The width is passed in through the node's flags before loading. It has to be read now, as the
  // stored flag word replaces FData.Flags a few steps on.
  const bool Wide = (FData.Flags & FILES_NODE_LOAD_WIDE) != 0;
  FData.Sector = ReadNodeSector(Stream, Wide);
  SetName(StreamReadWideString(Stream));
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  Word* Times[] = {&FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ATime, &FData.ADate};
  for (Word* W : Times) *W = StreamReadWord(Stream);
  const Integer N = StreamReadInteger(Stream);
  // Each stream takes at least 11 bytes, so a damaged count cannot outgrow the stream.
  if (N < 0 || N > 0xFFFF) throw EStreamError("Read Error");
  // This must come before the vector is made, so that a damaged count is refused without first
  // allocating room for it. A count of 1000 needs at least 11000 bytes left.
  CheckBytesLeft(Stream, Int64(N) * 11);
  std::vector<TNTFSDataStreamShort> Streams(static_cast<size_t>(N));
  for (auto& S : Streams) {
    S.Name = StreamReadWideString(Stream);
    S.Flags = StreamReadByte(Stream);
    S.RunList = StreamReadERunList(Stream);
    if (S.Resident()) {
      S.ResOffs = Cardinal(StreamReadInteger(Stream));
      S.Sector = ReadNodeSector(Stream, Wide);
      S.ResSize = StreamReadWord(Stream);
    } else {
      S.RealSize = StreamReadInt64(Stream);
      S.CompressBase = StreamReadWord(Stream);
    }
  }
  // The streams go in exactly as stored, without the reordering of SetStreams, so indexes mean the
  // same as when the file was saved.
  FData.Streams.Assign(Streams);
}

// ---- TST_NTFSFolder -------------------------------------------------------------------------------

void TST_NTFSFolder::SetTimes(Word MTime, Word MDate, Word CTime, Word CDate, Word ATime, Word ADate) {
  FData.MTime = MTime, FData.MDate = MDate, FData.CTime = CTime, FData.CDate = CDate;
  FData.ATime = ATime, FData.ADate = ADate;
}

void TST_NTFSFolder::InitializeFromNTFSFileClass(const TNTFSFileReader& Reader) {
  SetName(Reader.Name());
  InitializeAllButName(Reader);
}

// Moves the name out of the reader, which has none afterwards. InitializeFromNTFSFileClass copies
// it and leaves the reader whole.
void TST_NTFSFolder::TakeFromNTFSFileClass(TNTFSFileReader& Reader) {
  AdoptPooledName(FData.Name, Reader.TakeName());
  InitializeAllButName(Reader);
}

void TST_NTFSFolder::InitializeAllButName(const TNTFSFileReader& Reader) {
  FData.Sector = Reader.Sector();
  FData.Flags = Reader.Flags();
  SetTimes(Reader.MTime(), Reader.MDate(), Reader.CTime(), Reader.CDate(), Reader.ATime(), Reader.ADate());
  // This concerns only a folder directly under the volume. It comes last, so the volume sees the
  // folder with its sector and flags already set.
  if (auto* V = dynamic_cast<TSR_Volume*>(FOwner)) V->UpdatePointers();
}

std::u16string TST_NTFSFolder::GetName() const {
  return FData.Name ? std::u16string(FData.Name) : std::u16string();
}

TDateTime TST_NTFSFolder::GetATime() const {
  return (FData.ADate | FData.ATime) ? FATDateTimeToDateTime(FData.ADate, FData.ATime) : 0;
}
TDateTime TST_NTFSFolder::GetCTime() const {
  return (FData.CDate | FData.CTime) ? FATDateTimeToDateTime(FData.CDate, FData.CTime) : 0;
}
TDateTime TST_NTFSFolder::GetMTime() const {
  return (FData.MDate | FData.MTime) ? FATDateTimeToDateTime(FData.MDate, FData.MTime) : 0;
}

// Turns the folder's record sector into a cluster, rounding down. With ZeroLCN 63 and 8 sectors
// per cluster, sector 6223 gives 6160 / 8 = 770. A sector before the volume, a cluster size of 0
// or a result beyond 32 bits gives 0, which cannot be told from the real cluster 0. Without an
// NTFS volume at the root it throws.
Cardinal TST_NTFSFolder::GetCluster() const {
  auto* V = dynamic_cast<TSR_NTFSVolume*>(FRoot);
  if (!V) throw EInvalidCast();
  if (FData.Sector < V->ZeroLCN() || V->SectPerCluster() == 0) return 0;
  const TSector Cluster = (FData.Sector - V->ZeroLCN()) / V->SectPerCluster();
  return FitsIn<Cardinal>(Cluster) ? static_cast<Cardinal>(Cluster) : 0;
}

void TST_NTFSFolder::SaveToStream(TStream& Stream) const {
  // A folder has no streams, so its own sector alone decides the width. The loader needs the
  // matching FILES_NODE_LOAD_WIDE flag.
  WriteNodeSector(Stream, FData.Sector, !FitsIn<Cardinal>(FData.Sector));
  StreamWriteWideChar(Stream, FData.Name);
  StreamWriteInteger(Stream, FData.Flags);
  for (Word W : {FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ATime, FData.ADate})
    StreamWriteWord(Stream, W);
  SaveCounters(Stream);
}

void TST_NTFSFolder::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // Read before anything is loaded, because the flag word from the stream overwrites this mark.
  const bool Wide = (FData.Flags & FILES_NODE_LOAD_WIDE) != 0;
  TST_Folder::LoadFromStream(Stream, OnGetVersion);
  FData.Sector = ReadNodeSector(Stream, Wide);
  SetName(StreamReadWideString(Stream));
  FData.Flags = Cardinal(StreamReadInteger(Stream));
  Word* Times[] = {&FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ATime, &FData.ADate};
  for (Word* W : Times) *W = StreamReadWord(Stream);
  LoadCounters(Stream);
  // LoadCounters takes the entries as they come. Now that the flags are loaded, the list is cut or
  // filled to one entry per category bit, which GetCounterIndexByFlag relies on.
  SetStoredCounters(std::move(FCounters));
}

}  // namespace kw
