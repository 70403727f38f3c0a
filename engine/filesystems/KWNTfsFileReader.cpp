// The NTFS file reader: one MFT record (possibly deleted or damaged) turned into names, parent, times and
// streams, the joining of a file's stream pieces, and its stored form.
#include "engine/filesystems/KWNTfs.h"

#include <algorithm>
#include <cstring>

#include "engine/filesystems/KWInstancePool.h"
#include "engine/filesystems/KWNTfsBytes.h"
#include "engine/filesystems/KWSectorReader.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

using ntfs::Load;

namespace {

// One attempt per sector; sectors that cannot be read come back as zeros.
void ReadDiskSectors(TStream64& Disk, UInt64 Sector, Cardinal Count, Cardinal BytesPerSector, Byte* Buffer,
                     const bool* Abort = nullptr) {
  // False only on a cancel, which the callers see through Abort.
  (void)ReadSectors(Disk, Int64(Sector), BytesPerSector, Count, Buffer, 1, const_cast<bool*>(Abort));
}

// Sorts v in place, then measures each run of equal values and keeps the longest. v must not be
// empty, since v[0] is read at once; both callers test that first. For {7, 5, 7, 5, 9} the sorted
// runs are 5 twice, 7 twice, 9 once, and 5 is returned because the run of 7 is not longer.
Cardinal MostFrequent(std::vector<Cardinal>& v) {
  std::sort(v.begin(), v.end());
  Cardinal best = v[0];
  size_t bestCount = 0;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j < v.size() && v[j] == v[i]) ++j;
    if (j - i > bestCount) {  // ascending order: of equal counts the smallest value stays
      bestCount = j - i;
      best = v[i];
    }
    i = j;
  }
  return best;
}

// A null pointer counts as an empty name, so callers can pass a reader's name without testing it.
size_t WideLen(const char16_t* p) {
  size_t n = 0;
  if (p)
    while (p[n]) ++n;
  return n;
}

// Stream order: resident first, then by name, then plain < index allocation < attribute list < utility stream.
// Returns -1 when A comes first, 1 when B does, 0 when neither.
int StreamOrder(const TNTFSReaderDataStream& A, const TNTFSReaderDataStream& B) {
  // CustomizeDataStreams relies on residents being in front: it skips them with one loop and joins
  // pieces just among the rest.
  if (A.Resident() != B.Resident()) return A.Resident() ? -1 : 1;
  // Names are compared by UTF-16 unit value, so names that differ in case are different streams.
  // When one name is the start of the other, the shorter comes first.
  const size_t n = std::min(A.Name.size(), B.Name.size());
  for (size_t i = 0; i < n; ++i)
    if (A.Name[i] != B.Name[i]) return A.Name[i] < B.Name[i] ? -1 : 1;
  if (A.Name.size() != B.Name.size()) return A.Name.size() < B.Name.size() ? -1 : 1;
  // A stream carrying the flag goes after one without it. The flag tested first weighs most, so
  // the utility stream flag outranks the other two. Two streams that pass this loop count as
  // pieces of one stream when CustomizeDataStreams joins them.
  for (Byte f : {NTFS_DATA_STREAM_EFS_KEY, NTFS_DATA_STREAM_ATTRLIST, NTFS_DATA_STREAM_INDEX_ALLOCATION}) {
    const bool a = (A.Flags & f) != 0, b = (B.Flags & f) != 0;
    if (a != b) return a ? 1 : -1;
  }
  return 0;
}

// Saturates instead of wrapping: a VCN or cluster count past 32 bits becomes 0xFFFFFFFF rather
// than a small, plausible number.
Cardinal Clamp32(UInt64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : Cardinal(v); }

}  // namespace

// Copies up to the first zero unit, even when Value goes on after it. An empty result leaves
// Buffer null, not pointing at an empty string.
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const std::u16string& Value) {
  Buffer.reset();
  const size_t n = WideLen(Value.c_str());
  if (n == 0) return;
  Buffer = std::make_unique<char16_t[]>(n + 1);
  std::memcpy(Buffer.get(), Value.data(), n * 2);
  Buffer[n] = 0;
}

// Value must not point into Buffer, which is freed before the length is taken. Null and empty
// input both leave Buffer null.
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const char16_t* Value) {
  Buffer.reset();
  const size_t n = WideLen(Value);
  if (n == 0) return;
  Buffer = std::make_unique<char16_t[]>(n + 1);
  std::memcpy(Buffer.get(), Value, n * 2);
  Buffer[n] = 0;
}

// Unlike the other two overloads this one copies Count units, embedded zeros included, and adds a
// terminator just when the last unit is not zero already. "ab" with Count 2 makes a buffer of 3
// units; the same text with its zero and Count 3 also makes 3. Value must not point into Buffer
// here either.
void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const char16_t* Value, Integer Count) {
  Buffer.reset();
  if (Value == nullptr || Count <= 0) return;
  const bool terminated = Value[Count - 1] == 0;
  const size_t size = size_t(Count) + (terminated ? 0 : 1);
  Buffer = std::make_unique<char16_t[]>(size);
  std::memcpy(Buffer.get(), Value, size_t(Count) * 2);
  Buffer[size - 1] = 0;
}

std::u16string WideCharsToString(const char16_t* Chars, Integer Count) {
  std::u16string s;
  if (Chars == nullptr) return s;
  // Stops at Count or at the first zero unit, whichever comes first, so a field without a
  // terminator is not read past its end.
  for (Integer i = 0; i < Count && Chars[i] != 0; ++i) s.push_back(Chars[i]);
  return s;
}

void StreamWriteReaderDataStream(TStream& Stream, const TNTFSReaderDataStream& D) {
  // The stored form holds 32-bit sectors: a resident value past 2^32 is refused rather than stored wrong.
  if (D.SectorHigh != 0) (void)CheckedNarrow<Cardinal>(D.Sector(), "Sector number");
  // The order and width of these fields are the stored format; StreamReadReaderDataStream must
  // read them back in the same order.
  StreamWriteWideString(Stream, D.Name);
  StreamWriteByte(Stream, D.Flags);
  StreamWriteInteger(Stream, D.StartVCN);
  StreamWriteInteger(Stream, D.LastVCN);
  StreamWriteRunList(Stream, D.RunList);
  // The variant goes out as raw bytes whatever its layout; the flags written before it tell a
  // reader how to interpret it.
  Stream.WriteBuffer(D.Variant, 8);
}

// SectorHigh is not in the stored form and is not touched here. LoadFromStream passes a newly made
// stream, where it is zero.
void StreamReadReaderDataStream(TStream& Stream, TNTFSReaderDataStream& D) {
  D.Name = StreamReadWideString(Stream);
  D.Flags = StreamReadByte(Stream);
  D.StartVCN = Cardinal(StreamReadInteger(Stream));
  D.LastVCN = Cardinal(StreamReadInteger(Stream));
  StreamReadRunList(Stream, D.RunList);
  Stream.ReadBuffer(D.Variant, 8);
}

// ---- Packed streams ----

namespace {

// Seven bits go into a byte, lowest first, and the top bit says that more follow. 300 (0x12C)
// becomes 0xAC 0x02, while a value below 128 takes a single byte, which keeps the usual block
// small enough to stay inside the object.
void PutNumber(std::vector<Byte>& Out, UInt64 V) {
  while (V >= 0x80) {
    Out.push_back(Byte(V | 0x80));
    V >>= 7;
  }
  Out.push_back(Byte(V));
}

// Reads the block written by Assign; a block cut short reads as zeros rather than past its end.
struct TBlockReader {
  const Byte* P;
  const Byte* End;
  // Ends at the first byte without the top bit, at the end of the block, or after ten bytes, when
  // the shift would reach 70 and leave the 64-bit value. At the end of the block it gives the bits
  // gathered so far, zero if there were none.
  UInt64 Number() {
    UInt64 V = 0;
    for (int Shift = 0; P < End && Shift < 64; Shift += 7) {
      const Byte B = *P++;
      V |= UInt64(B & 0x7F) << Shift;
      if ((B & 0x80) == 0) break;
    }
    return V;
  }
  // Copies what the block still has and zeroes the rest of To, so the caller gets Count defined
  // bytes even from a short block. P moves by the bytes really taken and so does not pass End.
  void Bytes(void* To, size_t Count) {
    const size_t N = std::min<size_t>(Count, size_t(End - P));
    if (N) std::memcpy(To, P, N);
    if (N < Count) std::memset(static_cast<Byte*>(To) + N, 0, Count - N);
    P += N;
  }
  // Reads fields in the order Assign writes them; a change to one needs the same change in the
  // other.
  void Stream(TNTFSReaderDataStream& D) {
    D.Flags = P < End ? *P++ : 0;
    // The length is capped by the bytes left, two to a unit, so that a damaged number cannot make
    // resize ask for a huge string.
    const size_t NameLen = size_t(std::min<UInt64>(Number(), UInt64(End - P) / 2));
    D.Name.resize(NameLen);
    Bytes(D.Name.data(), 2 * NameLen);
    D.StartVCN = Cardinal(Number());
    D.LastVCN = Cardinal(Number());
    Bytes(D.Variant, sizeof D.Variant);
    if (D.Flags & NTFS_DATA_STREAM_RESIDENT) D.SectorHigh = Cardinal(Number());
    // Each run takes at least two bytes.
    const size_t Runs = size_t(std::min<UInt64>(Number(), UInt64(End - P) / 2));
    // resize keeps the capacity of a reused stream, so decoding one record after another seldom
    // allocates.
    D.RunList.resize(Runs);
    for (TRunListRecord& R : D.RunList) {
      R.LCN = Cardinal(Number());
      R.Size = Cardinal(Number());
    }
  }
};

}  // namespace

// Encodes the streams into one byte string and hands it to SetBlock, which replaces the old block.
// No streams give an empty string, which Count reads back as zero.
void TNTFSPackedStreams::Assign(std::span<const TNTFSReaderDataStream> Streams) {
  // Built in room the thread keeps: a build packs the streams of every record.
  thread_local std::vector<Byte> Out;
  Out.clear();
  if (!Streams.empty()) {
    // A typical case: one unnamed non-resident stream with LastVCN 99 and one run at LCN 1000000
    // of 100 clusters. That is 1 byte for the count, 13 for the fixed parts and 3 + 1 for the run,
    // 18 in total, which fits the 23 inline bytes.
    PutNumber(Out, Streams.size());
    for (const TNTFSReaderDataStream& D : Streams) {
      Out.push_back(D.Flags);
      PutNumber(Out, D.Name.size());
      const size_t At = Out.size();
      Out.resize(At + 2 * D.Name.size());
      if (!D.Name.empty()) std::memcpy(Out.data() + At, D.Name.data(), 2 * D.Name.size());
      PutNumber(Out, D.StartVCN);
      PutNumber(Out, D.LastVCN);
      Out.insert(Out.end(), D.Variant, D.Variant + sizeof D.Variant);
      // Written just for resident streams, the one layout that holds a sector. TBlockReader tests
      // the same flag, from the flags byte already read; if the two tests differed, the numbers
      // after this one would be read out of step.
      if (D.Flags & NTFS_DATA_STREAM_RESIDENT) PutNumber(Out, D.SectorHigh);
      PutNumber(Out, D.RunList.size());
      for (const TRunListRecord& R : D.RunList) {
        PutNumber(Out, R.LCN);
        PutNumber(Out, R.Size);
      }
    }
  }
  SetBlock(Out.data(), Out.size());
}

// Up to 23 bytes lie in the object itself; from 24 on they go to the heap. In both branches the
// new content is complete before Release drops the old, so Data may lie in the old block, and a
// failing allocation leaves the object as it was.
void TNTFSPackedStreams::SetBlock(const Byte* Data, size_t Size) {
  if (Size <= kInline) {
    Byte Room[kInline + 1] = {};
    if (Size) std::memcpy(Room, Data, Size);
    // The last byte is at most 23 here and so cannot be mistaken for kHeapTag.
    Room[kInline] = Byte(Size);
    Release();
    std::memcpy(FRoom, Room, sizeof FRoom);
    return;
  }
  Byte* Block = new Byte[Size];
  std::memcpy(Block, Data, Size);
  Release();
  const UInt64 Size64 = Size;
  // The heap form keeps the address in bytes 0 to 7 and the size in bytes 8 to 15. Bytes and
  // Release must use the same places, and the object is the only owner of the block.
  std::memcpy(FRoom, &Block, sizeof Block);
  std::memcpy(FRoom + 8, &Size64, sizeof Size64);
  FRoom[kInline] = kHeapTag;
}

// The span points into this object or into its heap block, so it is valid just until the streams
// are assigned, cleared or destroyed.
std::span<const Byte> TNTFSPackedStreams::Bytes() const {
  if (FRoom[kInline] != kHeapTag) return {FRoom, FRoom[kInline]};
  const Byte* Block;
  UInt64 Size;
  std::memcpy(&Block, FRoom, sizeof Block);
  std::memcpy(&Size, FRoom + 8, sizeof Size);
  return {Block, size_t(Size)};
}

// A deep copy: both objects own their bytes afterwards. The assignment operator rules out
// self-copy beforehand, because it releases its own block first.
void TNTFSPackedStreams::CopyFrom(const TNTFSPackedStreams& Other) {
  const std::span<const Byte> B = Other.Bytes();
  SetBlock(B.data(), B.size());
}

void TNTFSPackedStreams::Release() noexcept {
  if (FRoom[kInline] == kHeapTag) {
    Byte* Block;
    std::memcpy(&Block, FRoom, sizeof Block);
    delete[] Block;
  }
  // Zeroing turns the object into an empty inline block, so a second Release, or the one in
  // SetBlock on a new object, frees nothing.
  std::memset(FRoom, 0, sizeof FRoom);
}

// Decodes just the leading number, not the streams, so asking for the count is cheap. The cap
// keeps the result from turning negative.
Integer TNTFSPackedStreams::Count() const {
  const std::span<const Byte> B = Bytes();
  TBlockReader R{B.data(), B.data() + B.size()};
  return Integer(std::min<UInt64>(R.Number(), 0x7FFFFFFF));
}

// Out ends up with exactly the decoded streams; elements it already had are reused along with
// their string and run capacity.
void TNTFSPackedStreams::Decode(std::vector<TNTFSReaderDataStream>& Out) const {
  const std::span<const Byte> B = Bytes();
  TBlockReader R{B.data(), B.data() + B.size()};
  // Each stream takes at least 13 bytes.
  Out.resize(size_t(std::min<UInt64>(R.Number(), B.size() / 13)));
  for (TNTFSReaderDataStream& D : Out) R.Stream(D);
}

// Decodes from the first stream up to Index each time, since the streams have no fixed size. A
// loop over indexes therefore costs the square of the count; ForEach does the same in one pass. An
// index out of range gives a default stream with no runs.
TNTFSReaderDataStream TNTFSPackedStreams::Get(Integer Index) const {
  TNTFSReaderDataStream Found;
  Integer I = 0;
  ForEach([&](const TNTFSReaderDataStream& D) {
    if (I++ != Index) return true;
    Found = D;
    return false;
  });
  return Found;
}

bool TNTFSPackedStreams::Walk(TVisit Visit, void* Context) const {
  // One decoded stream per depth: a visit may walk another reader's streams.
  thread_local std::vector<std::unique_ptr<TNTFSReaderDataStream>> Slots;
  thread_local size_t Depth = 0;
  if (Depth == Slots.size()) Slots.push_back(std::make_unique<TNTFSReaderDataStream>());
  // The slots are held by pointer, so this reference survives when a nested walk adds a slot and
  // the vector moves its elements.
  TNTFSReaderDataStream& D = *Slots[Depth];
  // Marks the slot as taken for the length of the walk. Being a destructor, the decrement also
  // happens on an early return and when Visit throws; otherwise the depth would stay too high for
  // the rest of the thread's life.
  struct TDepth {
    TDepth() { ++Depth; }
    ~TDepth() { --Depth; }
  } InUse;
  // The walk reads straight from this object's block, so Visit must not assign or clear the same
  // object's streams. D is overwritten at each step, so a visitor that wants to keep a stream must
  // copy it.
  const std::span<const Byte> B = Bytes();
  TBlockReader R{B.data(), B.data() + B.size()};
  // The 13 bytes are one each for flags, name length, first VCN, last VCN and run count, plus the
  // 8 of the variant. The bound limits the steps when the count is damaged.
  for (UInt64 N = std::min<UInt64>(R.Number(), B.size() / 13); N > 0; --N) {
    R.Stream(D);
    if (!Visit(Context, D)) return false;
  }
  return true;
}

void* TNTFSFileReader::operator new(std::size_t Size) { return TInstancePool<TNTFSFileReader>::New(Size); }
void TNTFSFileReader::operator delete(void* P, std::size_t Size) { TInstancePool<TNTFSFileReader>::Free(P, Size); }

std::u16string TNTFSFileReader::Name() const {
  return FData.Name.Str();
}

// Reads twice: one sector to learn the record's allocated size from its header, then the whole
// record. The reader itself is not touched until the record has passed validation, so a false
// answer leaves it unchanged.
bool TNTFSFileReader::InitFromStream(TSector Sector, Cardinal BytesPerSector, TStream64& Disk,
                                     TNTFSAttrList* AttrList, bool UseAllocatedSize, const bool* Abort,
                                     bool UseVolumeName, Cardinal RecordOffset) {
  const Cardinal B = BytesPerSector;
  // The record must start inside the first sector; the subtraction B - RecordOffset below depends
  // on it.
  if (B == 0 || RecordOffset >= B) return false;
  // Records of up to 4 KiB are read into the stack; a larger one gets a buffer of its own size. A tree
  // build reads a million records: a heap buffer of the largest record for each costs more than the reads.
  alignas(8) Byte local[4096];
  std::vector<Byte> heap;
  Byte* buf = local;
  // Makes buf large enough for Bytes, moving to the heap past 4096. Going from the stack to the
  // heap does not carry over what was read, which is one reason the second read starts again at
  // Sector. Lack of memory is an ordinary false, since the size comes from the disk.
  auto Room = [&](size_t Bytes) {
    if (Bytes <= sizeof local) return true;
    try {
      heap.resize(Bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    buf = heap.data();
    return true;
  };
  if (!Room(B)) return false;
  ReadDiskSectors(Disk, Sector, 1, B, buf, Abort);
  if (Abort && *Abort) return false;
  // Part of the header could lie in the next sector; such a place is refused rather than read past
  // the sector.
  if (B - RecordOffset < sizeof(TNTFSFileRecord)) return false;
  const auto h = Load<TNTFSFileRecord>(buf + RecordOffset);
  if (h.Sign != NTFS_FILE_SIGN) return false;
  // At least one 512-byte stride (records smaller than a sector exist on 4096-byte-sector media), at most
  // 128 sectors.
  if (h.AllocSize < 512 || UInt64(RecordOffset) + h.AllocSize > UInt64(128) * B) return false;
  // Rounds up to whole sectors, counting the offset. With 512-byte sectors a 1024-byte record at
  // offset 0 needs 2; with 4096-byte sectors one at offset 1024 needs (1024 + 1024 + 4095) / 4096
  // = 1.
  const Cardinal sectors = Cardinal((UInt64(RecordOffset) + h.AllocSize + B - 1) / B);
  if (!Room(size_t(sectors) * B)) return false;
  ReadDiskSectors(Disk, Sector, sectors, B, buf, Abort);
  if (Abort && *Abort) return false;
  Byte* rec = buf + RecordOffset;
  const Int64 size = Disk.GetSize();
  // Besides checking, this call puts the fixups into rec, which InitFromValidNTFSFileRecord
  // expects to be done already.
  if (!IsNTFILERecordValid(rec, h.AllocSize, size / B)) return false;
  InitFromValidNTFSFileRecord(Sector, B, rec, h.AllocSize, AttrList, UseAllocatedSize, UseVolumeName, RecordOffset);
  return true;
}

// Picked points into the record's own bytes, so it is good just while that buffer lives; the
// caller copies the final pick into the pool once the attribute walk ends.
void TNTFSFileReader::ProcessFileName(const Byte* Value, size_t Available, const Byte*& Picked,
                                      size_t& PickedLength) {
  if (Available < sizeof(TFileNameAttr)) return;
  const auto fn = Load<TFileNameAttr>(Value);
  const size_t nameBytes = size_t(fn.FileNameLength) * 2;
  // Tells whether the stated name lies within the attribute. A name that runs over it is never
  // copied.
  const bool fits = sizeof(TFileNameAttr) + nameBytes <= Available;
  // A name's length ends at its first zero unit, wherever it lies.
  size_t current = 0;
  // The length to beat is that of the name picked from this record or, before there is one, of a
  // name the reader already had.
  if (Picked)
    while (current < PickedLength && Load<Word>(Picked + 2 * current) != 0) ++current;
  else
    current = WideLen(FData.Name.Get());
  if (!TakeFileName(FData.NameSpace, fn.FileNameSpace, fits && fn.FileNameLength > current)) return;
  if (fn.FileNameLength > 0 && fits) {
    Picked = Value + sizeof(TFileNameAttr);
    PickedLength = fn.FileNameLength;
    // The parent comes from the same attribute as the name, so the two describe the same link of a
    // file that has several.
    FData.ParentFile = fn.FileRef.FILERecordNumber_low;
    FData.ParentSeq = fn.FileRef.SequenceNumber;
  }
}

// Expects d as TParsedStreams::Next returns it, since flags are added and a missing name is not
// written. Attr must have at least 16 bytes, which the attribute walk has checked, as the header
// is read here before AttrLength is looked at.
void TNTFSFileReader::ReadDataStream(TNTFSReaderDataStream& d, const Byte* Attr, size_t AttrLength,
                                     size_t AttrOffsetInRecord, TSector Sector, Cardinal BytesPerSector,
                                     bool UseAllocatedSize, Cardinal RecordOffset) {
  const Byte nameLen = Attr[9];
  const Word nameOff = Load<Word>(Attr + 10);
  // A name that reaches past the attribute is dropped, and the stream is then treated as unnamed.
  if (nameLen > 0 && size_t(nameOff) + 2 * size_t(nameLen) <= AttrLength) {
    d.Name.resize(nameLen);
    std::memcpy(d.Name.data(), Attr + nameOff, size_t(nameLen) * 2);
  }
  if (Attr[8] & 1) {
    if (AttrLength < sizeof(TMFTNonResidentAttribute)) {
      // Without the full header there are no VCNs or sizes to trust, so the stream becomes a
      // one-cluster hole. A run with LCN 0 stands for a hole throughout this reader.
      d.RunList = {{0, 1}};
      d.Flags |= NTFS_DATA_STREAM_SPARSE;
      return;
    }
    const auto n = Load<TMFTNonResidentAttribute>(Attr);
    if (n.Compressed & 1) d.Flags |= NTFS_DATA_STREAM_COMPRESSED;
    if (n.OtherFlags & 0x40) d.Flags |= NTFS_DATA_STREAM_ENCRYPTED;
    if (n.OtherFlags & 0x80) d.Flags |= NTFS_DATA_STREAM_SPARSE;
    // Negative VCNs become 0, since the fields are unsigned. An empty stream states a last VCN of
    // -1 and so ends up with 0 here.
    d.StartVCN = n.SegFirst < 0 ? 0 : Cardinal(n.SegFirst);
    d.LastVCN = n.SegLast < 0 ? 0 : Cardinal(n.SegLast);
    // The size shares the variant with the compression field and keeps 48 bits.
    d.SetRealSize(UseAllocatedSize ? n.Allocated : n.Size);
    d.SetCompressBase(n.CompEngine);
    bool sparse = false;
    if (n.Offset_res < AttrLength)
      NTFS_DecodeRunList(Attr + n.Offset_res, Int64(AttrLength - n.Offset_res), d.RunList, sparse);
    if (sparse) d.Flags |= NTFS_DATA_STREAM_SPARSE;
    // An empty stream gets a one-cluster hole to match its LastVCN of 0. Without it
    // CustomizeDataStreams would find one cluster too few and flag a sound empty file as
    // corrupted.
    if (n.Size == 0 && d.RunList.empty() && n.SegLast == -1) {
      d.RunList = {{0, 1}};
      d.Flags |= NTFS_DATA_STREAM_SPARSE;
    }
    // Derives the cluster size from a stream that lies wholly in this record: no attribute list
    // seen, no base record, first VCN 0. Otherwise the allocated size and last VCN could describe
    // different extents. The INT64_MAX test keeps SegLast + 1 from overflowing.
    if (FData.ClustSize == 0 && (FData.Flags & NTFS_FILE_HAS_ATTRLIST) == 0 && FData.BASE_File == 0 &&
        FData.BASE_Seq == 0 && n.SegFirst == 0 && n.SegLast >= 0 && n.SegLast < INT64_MAX && BytesPerSector > 0) {
      // Example: 65536 bytes allocated with 512-byte sectors are 128 sectors; a last VCN of 15
      // means 16 clusters, hence 8 sectors per cluster. The result is kept just when it divides
      // evenly and is a power of two from 1 to 128.
      const Int64 sectors = n.Allocated / BytesPerSector;
      const Int64 clusters = n.SegLast + 1;
      const Int64 spc = sectors / clusters;
      if (sectors % clusters == 0 && spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0) FData.ClustSize = Byte(spc);
    }
  } else if (AttrLength < sizeof(TMFTResidentAttribute)) {
    // A header too short to hold the value's place: an empty value at the attribute's end.
    d.SetResident(Word(RecordOffset + AttrOffsetInRecord + AttrLength), Sector, 0);
    d.Flags |= NTFS_DATA_STREAM_RESIDENT;
  } else {
    const auto r = Load<TMFTResidentAttribute>(Attr);
    // The offset counts from the start of the sector, not of the record: RecordOffset 1024, an
    // attribute at 256 and a value at 24 give 1304. CustomizeDataStreams later compares offset
    // plus size with RecordEnd, which counts from the same place.
    d.SetResident(Word(RecordOffset + AttrOffsetInRecord + r.Offset_res), Sector, r.Size);
    d.Flags |= NTFS_DATA_STREAM_RESIDENT;
  }
}

namespace {

// Entries of a resident attribute list (Value, ValueLength bytes): type and low record number of each.
void ReadResidentAttrList(const Byte* Value, size_t ValueLength, TNTFSAttrList& List) {
  size_t p = 0;
  // Six bytes are enough for the type and length; the full 26-byte header is checked separately
  // before it is loaded.
  while (p + 6 <= ValueLength) {
    const Word rl = Load<Word>(Value + p + 4);
    // A zero length would leave p in place and loop forever.
    if (rl == 0) break;
    if (rl >= 26 && p + sizeof(TAttrListAttr) <= ValueLength) {
      const auto e = Load<TAttrListAttr>(Value + p);
      List.push_back({e.AttrType, e.FileRef.FILERecordNumber_low});
    }
    // Entries start on 8-byte boundaries, so an unnamed one of 26 bytes advances p by 32. An entry
    // too short to be loaded is stepped over, not treated as the end.
    p += (size_t(rl) + 7) & ~size_t(7);
  }
}

// The parents the entries of a $I30 index root (attribute Attr of Length bytes, value Value of ValueLength
// bytes) name: each is the folder's own number.
void IndexRootParents(const Byte* Attr, size_t Length, const Byte* Value, size_t ValueLength,
                      std::vector<Cardinal>& Candidates) {
  const Byte nameLen = Attr[9];
  const Word nameOff = Load<Word>(Attr + 10);
  // "$I30" is four units, eight bytes; other indexes have keys of another kind, with no parent
  // reference to read.
  if (nameLen != 4 || size_t(nameOff) + 8 > Length) return;
  if (std::memcmp(Attr + nameOff, u"$I30", 8) != 0) return;
  if (ValueLength < sizeof(TIndexRootAttr)) return;
  const auto ir = Load<TIndexRootAttr>(Value);
  // Both header numbers count from byte 16 of the value. With a first entry at 16 and a total of
  // 120 the entries take 104 bytes and start at byte 32 of the value.
  const Int64 total = Int64(ir.TotalSizeOfIndexEntries) - ir.OffsetToFirstIndxEntry;
  if (total <= 0 || total >= 65536) return;
  // Bounded by the value as well as by the stated total.
  const size_t start = 16 + size_t(ir.OffsetToFirstIndxEntry);
  if (start >= ValueLength) return;
  Int64 left = std::min<Int64>(total, Int64(ValueLength - start));
  const Byte* e = Value + start;
  while (left >= 16) {
    const auto ie = Load<KWNTfs::TIndexEntry>(e);
    // 82 is the 16-byte entry header plus the 66 fixed bytes of a file name key. The test stops at
    // the closing entry, which has no key, keeps the read at e + 16 inside the entry, and makes
    // the loop advance.
    if ((ie.Flags & 2) || ie.Length < 82 || ie.Length > left) break;
    // The key begins with the reference to the folder holding the file, so its low four bytes are
    // this record's number. Zero is skipped because it means "no number" in SelfNo.
    const Cardinal parent = Load<Cardinal>(e + 16);
    if (parent != 0) Candidates.push_back(parent);
    e += ie.Length;
    left -= ie.Length;
  }
}

// The streams of the record being read, in room the thread keeps: a walk reads a record after another.
struct TParsedStreams {
  // Items can be longer than Count: elements past it are left over from earlier records and hold
  // stale data, so the streams must be taken through View.
  std::vector<TNTFSReaderDataStream> Items;
  size_t Count = 0;
  // The returned reference is valid just until the next call, which may move the elements.
  TNTFSReaderDataStream& Next() {
    if (Count == Items.size()) Items.emplace_back();
    TNTFSReaderDataStream& d = Items[Count++];
    d.Name.clear();
    d.Flags = 0;
    d.StartVCN = d.LastVCN = 0;
    d.RunList.clear();
    std::memset(d.Variant, 0, sizeof d.Variant);
    return d;
  }
  std::span<TNTFSReaderDataStream> View() { return {Items.data(), Count}; }
};

// The streams of readers being joined or checked, in room the thread keeps.
std::vector<TNTFSReaderDataStream>& EditRoom() {
  // One vector per thread, shared by AddExtendedRecord and CustomizeDataStreams. Its content is
  // lost at the next use, so neither may run inside the other.
  thread_local std::vector<TNTFSReaderDataStream> Room;
  return Room;
}

}  // namespace

void ReadAttrListEntries(const Byte* Data, size_t Size, TNTFSAttrList& List) { ReadResidentAttrList(Data, Size, List); }

// Takes the header fields, walks the attributes once while collecting streams and the best name,
// then settles the record number and packs the streams. A record shorter than its header leaves
// the reader unchanged.
void TNTFSFileReader::InitFromValidNTFSFileRecord(TSector Sector, Cardinal BytesPerSector, const void* Record,
                                                  size_t RecordSize, TNTFSAttrList* AttrList, bool UseAllocatedSize,
                                                  bool UseVolumeName, Cardinal RecordOffset) {
  if (Record == nullptr || RecordSize < sizeof(TNTFSFileRecord)) return;
  const Byte* b = static_cast<const Byte*>(Record);
  const auto h = Load<TNTFSFileRecord>(b);
  SetSector(Sector);
  FData.SeqNumber = h.SequenceNumber;
  FData.BASE_File = h.BaseFileRecord.FILERecordNumber_low;
  FData.BASE_Seq = h.BaseFileRecord.SequenceNumber;
  // The two lowest header bits have the same values as NTFS_FILE_INUSE and NTFS_FILE_FOLDER. This
  // assignment drops flags the reader had before; the attributes add theirs later.
  FData.Flags = h.Flags & 3;
  // The list has one pattern word and one word per 512-byte stride. A count of 3 with 512-byte
  // sectors gives 2 sectors. A record smaller than its sector gives 0, which is why
  // CustomizeDataStreams prefers RecordEnd.
  if (h.FixupListCount >= 2 && BytesPerSector > 0)
    FData.FileRecSize = Byte(((Cardinal(h.FixupListCount) - 1) * 512) / BytesPerSector);
  // The record number occupies bytes 44 to 47. A fixup list that starts before byte 48 can overlie
  // it, so the number then stays unknown and is guessed at the end.
  if (h.FixupPatternOffs >= 48) FData.SelfNo = h.XPMFTRecordNumber;
  FData.NameSpace = NTFS_FILENAME_DOS;
  FData.RecordEnd = RecordOffset + std::min<Cardinal>(h.AllocSize, Cardinal(std::min<size_t>(RecordSize, 65536)));

  // Every attribute must lie inside the record's used bytes and the buffer.
  const size_t limit = std::min<size_t>({RecordSize, size_t(h.RecSize), size_t(h.AllocSize)});
  // The types and index-root parents only serve a record whose header has no number: the others, nearly all
  // records of a volume, make no lists.
  const bool numberless = FData.SelfNo == 0;
  std::vector<Cardinal> types, candidates;
  TNTFSAttrList localList;
  // The caller's list is cleared before use, so it describes just this record afterwards; without
  // one the entries still serve GuessSelfNo.
  TNTFSAttrList& list = AttrList ? *AttrList : localList;
  list.clear();
  thread_local TParsedStreams parsed;
  // The storage is shared by the records this thread reads, so the streams of the previous one
  // must be dropped first.
  parsed.Count = 0;
  // A reader read twice keeps the streams of the first record before those of the second.
  if (FData.DataStreams.Count() > 0) {
    FData.DataStreams.Decode(parsed.Items);
    parsed.Count = parsed.Items.size();
  }
  const Byte* pickedName = nullptr;
  size_t pickedLength = 0;
  size_t off = h.AttrOffset;
  while (off + 16 <= limit) {
    const Byte* a = b + off;
    const Cardinal type = Load<Cardinal>(a);
    if (type == NTFS_ATTR_END) break;
    const Word len = Load<Word>(a + 4);
    // Lengths under 16 are refused because the header reads below need that much, and a zero would
    // loop forever. An attribute reaching past the limit ends the walk, keeping what was found
    // before it.
    if (len < 16 || off + len > limit) break;
    if (numberless) types.push_back(type);
    const bool resident = (a[8] & 1) == 0;
    // v stays null when the attribute is non-resident, has a short header or places its value
    // outside itself; the cases below test v before using r. vlen is cut to the attribute's end.
    TMFTResidentAttribute r{};
    const Byte* v = nullptr;
    size_t vlen = 0;
    if (resident && len >= sizeof(TMFTResidentAttribute)) {
      r = Load<TMFTResidentAttribute>(a);
      if (r.Offset_res <= len) {
        v = a + r.Offset_res;
        vlen = std::min<size_t>(r.Size, len - r.Offset_res);
      }
    }
    auto addStream = [&]() -> TNTFSReaderDataStream& {
      TNTFSReaderDataStream& d = parsed.Next();
      ReadDataStream(d, a, len, off, Sector, BytesPerSector, UseAllocatedSize, RecordOffset);
      return d;
    };
    switch (type) {
      case NTFS_ATTR_STANDARD_INFORMATION:
        if (v && len >= size_t(r.Offset_res) + sizeof(TStandardInfoAttr)) {
          const auto si = Load<TStandardInfoAttr>(v);
          // The low six DOS attribute bits go to bits 24 to 29, clear of the NTFS_FILE flags:
          // read-only plus archive, 0x21, is stored as 0x21000000.
          FData.Flags |= (si.DosAttr & 0x3F) << 24;
          NTFSTimeToDOSDateTime(FData.MDate, FData.MTime, si.LastModification);
          NTFSTimeToDOSDateTime(FData.CDate, FData.CTime, si.FileCreationTime);
          NTFSTimeToDOSDateTime(FData.ADate, FData.ATime, si.LastAccessTime);
        }
        break;
      case NTFS_ATTR_ATTRIBUTE_LIST:
        if (!resident) {
          FData.Flags |= NTFS_FILE_HAS_ATTRLIST | NTFS_FILE_NONRESIDENT_ATTRLIST;
          // The runs of the list are kept as a stream so that SearchSelfNoInNonResidentAttrList
          // can read it from the disk. CustomizeDataStreams removes streams with this flag.
          addStream().Flags |= NTFS_DATA_STREAM_ATTRLIST;
        } else if (v) {
          FData.Flags |= NTFS_FILE_HAS_ATTRLIST;
          ReadResidentAttrList(v, vlen, list);
        }
        break;
      case NTFS_ATTR_FILE_NAME:
        // Passes the room up to the attribute's end, not the stated value size, so a name is still
        // found when that size is too small.
        if (v && !UseVolumeName) ProcessFileName(v, len - r.Offset_res, pickedName, pickedLength);
        break;
      case NTFS_ATTR_VOLUME_NAME:
        // With UseVolumeName set the volume label becomes the reader's name, and file names are
        // ignored by the case above.
        if (v && UseVolumeName) {
          FData.NameSpace = NTFS_FILENAME_WIN32POSIX;
          std::u16string name(vlen / 2, u'\0');
          if (!name.empty()) std::memcpy(name.data(), v, name.size() * 2);
          FData.Name.Assign(std::u16string_view(name.c_str()));
        }
        break;
      case NTFS_ATTR_DATA:
        addStream();
        break;
      case NTFS_ATTR_INDEX_ROOT:
        if (v && numberless) IndexRootParents(a, len, v, vlen, candidates);
        break;
      case NTFS_ATTR_INDEX_ALLOCATION:
        addStream().Flags |= NTFS_DATA_STREAM_INDEX_ALLOCATION;
        break;
      case NTFS_ATTR_LOGGED_UTILITY_STREAM:
        addStream().Flags |= NTFS_DATA_STREAM_EFS_KEY;
        break;
      default:
        break;
    }
    off += len;
  }
  // Without a pick the reader keeps the name it had, be it from an earlier record or the volume
  // label set above.
  if (pickedName) {
    // The units may lie at any byte of the record: copied as bytes.
    thread_local std::u16string units;
    units.resize(pickedLength);
    std::memcpy(units.data(), pickedName, 2 * pickedLength);
    FData.Name.Assign(units);
  }
  // Must come before Assign: it may rewrite the variant of the attribute-list stream, and that
  // change would not reach the packed block afterwards.
  GuessSelfNo(types, list, candidates, parsed.View());
  FData.DataStreams.Assign(parsed.View());
}

void TNTFSFileReader::GuessSelfNo(const std::vector<Cardinal>& Types, const TNTFSAttrList& List,
                                  std::vector<Cardinal>& Candidates, std::span<TNTFSReaderDataStream> Streams) {
  if (FData.SelfNo == 0) {
    if (!List.empty()) {
      // An entry says in which record an attribute of its type lies. If this record holds an
      // attribute of that type, the entry's record number may be its own, so it gets a vote. The
      // types are sorted on a copy because their order matters further down.
      std::vector<Cardinal> sorted = Types;
      std::sort(sorted.begin(), sorted.end());
      for (const TNTFSFileAttr& e : List)
        if (std::binary_search(sorted.begin(), sorted.end(), e.AttrType)) Candidates.push_back(e.FileRef);
    }
    if (!Candidates.empty()) FData.SelfNo = MostFrequent(Candidates);
  }
  if ((FData.Flags & NTFS_FILE_NONRESIDENT_ATTRLIST) == 0 || FData.SelfNo != 0) return;
  // The non-resident list is read later (SearchSelfNoInNonResidentAttrList): keep up to four attribute types
  // of this record to look for there.
  for (TNTFSReaderDataStream& d : Streams) {
    if ((d.Flags & NTFS_DATA_STREAM_ATTRLIST) == 0) continue;
    // Read before SetInwardAttrs, because the two layouts share bytes: the size lies in bytes 2 to
    // 7 and the types overwrite bytes 0 to 3.
    const Cardinal attrSize = Cardinal(d.RealSize());
    Cardinal inward = 0;
    int k = 0;
    for (Cardinal t : Types) {
      if (k == 4) break;
      // The list's own type tells nothing about the record. The other tests make sure that type /
      // 16 fits one byte without loss.
      if (t == NTFS_ATTR_ATTRIBUTE_LIST || t % 16 != 0 || t >= 4096) continue;
      // Types 0x10, 0x30 and 0x80 become the bytes 1, 3 and 8, packed as 0x080301.
      inward |= (t / 16) << (8 * k++);
    }
    d.SetInwardAttrs(inward);
    d.SetAttrSize(attrSize);
    break;
  }
}

void TNTFSFileReader::InitFromData(TSector Sector, Cardinal Flags, Byte StreamFlags, const TRunList& RunList,
                                   Int64 Size) {
  SetSector(Sector);
  // Flags are added to those already set, while the stream list is replaced by this one stream.
  FData.Flags |= Flags;
  TNTFSReaderDataStream d;
  d.Flags = StreamFlags;
  d.RunList = RunList;
  d.SetCompressBase(0);
  d.SetRealSize(Size);
  FData.DataStreams.Assign({&d, 1});
}

// Does on disk what GuessSelfNo does for a resident list: reads the list through its runs and lets
// entries of the remembered types vote. It acts just while the number is unknown, so it must
// follow the reading of the record.
void TNTFSFileReader::SearchSelfNoInNonResidentAttrList(TSector VolumeStart, Cardinal SectorsPerCluster,
                                                        Cardinal BytesPerSector, TStream64& Disk, const bool* Abort) {
  if ((FData.Flags & NTFS_FILE_NONRESIDENT_ATTRLIST) == 0 || FData.SelfNo != 0 || BytesPerSector == 0) return;
  TNTFSReaderDataStream list;
  const TNTFSReaderDataStream* s = nullptr;
  ForEachStream([&](const TNTFSReaderDataStream& d) {
    // Zero means that no types were remembered, so there would be nothing to look for.
    if ((d.Flags & NTFS_DATA_STREAM_ATTRLIST) == 0 || d.InwardAttrs() == 0) return true;
    // A copy is needed because d is valid during the visit only.
    list = d;
    s = &list;
    return false;
  });
  if (!s) return;
  // The size comes from the record, so it is capped at 256 KiB to bound both memory and reading
  // time.
  const size_t want = std::min<size_t>(s->AttrSize(), 0x40000);
  std::vector<Byte> data;
  data.reserve(want);
  std::vector<Byte> sector(BytesPerSector);
  for (const TRunListRecord& run : s->RunList) {
    // Reads a sector at a time, so that it can stop at the wanted size in the middle of a run and
    // react to Abort between reads.
    for (UInt64 c = 0; c < UInt64(run.Size) * SectorsPerCluster && data.size() < want; ++c) {
      if (Abort && *Abort) break;
      ReadDiskSectors(Disk, UInt64(VolumeStart) + UInt64(run.LCN) * SectorsPerCluster + c, 1, BytesPerSector,
                      sector.data());
      const size_t take = std::min<size_t>(BytesPerSector, want - data.size());
      data.insert(data.end(), sector.begin(), sector.begin() + Int64(take));
    }
    if (data.size() >= want || (Abort && *Abort)) break;
  }
  std::vector<Cardinal> wanted;
  // Undoes the packing of GuessSelfNo: the lowest byte is the first type, and a zero byte ends the
  // list.
  for (int k = 0; k < 4; ++k) {
    const Byte t = Byte(s->InwardAttrs() >> (8 * k));
    if (t == 0) break;
    wanted.push_back(Cardinal(t) * 16);
  }
  std::vector<Cardinal> votes;
  size_t p = 0;
  while (p + sizeof(TAttrListAttr) <= data.size()) {
    const auto e = Load<TAttrListAttr>(data.data() + p);
    // Stricter than the resident parser: an entry too short for its header and name ends the
    // parsing, since the place of the next one is then unknown.
    if (e.RecordLength < 26 || e.RecordLength > data.size() - p || e.RecordLength < 26 + 2 * Cardinal(e.NameSize))
      break;
    if (std::find(wanted.begin(), wanted.end(), e.AttrType) != wanted.end())
      votes.push_back(e.FileRef.FILERecordNumber_low);
    p += (size_t(e.RecordLength) + 7) & ~size_t(7);
  }
  if (!votes.empty()) FData.SelfNo = MostFrequent(votes);
}

// Merges an extension record into this base reader. Values already here win, apart from a better
// name; missing ones are filled in. The stream pieces are just appended, so CustomizeDataStreams
// has to run afterwards to sort and join them.
void TNTFSFileReader::AddExtendedRecord(const TNTFSFileReader& E) {
  if (FData.ClustSize == 0) FData.ClustSize = E.FData.ClustSize;
  // Only a name the extension record really has can replace ours.
  const size_t eLen = WideLen(E.FData.Name.Get());
  if (eLen > 0) {
    // TakeFileName works on a copy, so the reader's namespace changes just when the name changes
    // with it.
    Byte state = FData.NameSpace;
    if (TakeFileName(state, E.FData.NameSpace, eLen > WideLen(FData.Name.Get()))) {
      FData.Name.Assign(std::u16string_view(E.FData.Name.Get(), eLen));
      FData.NameSpace = E.FData.NameSpace;
    }
  }
  // The union of both: a flag set in either record stays set.
  FData.Flags |= E.FData.Flags;
  // Date and time are taken as a pair, since a date from one record with a time from the other
  // would be a moment neither held.
  if (FData.MTime == 0 && FData.MDate == 0) {
    FData.MTime = E.FData.MTime;
    FData.MDate = E.FData.MDate;
  }
  if (FData.CTime == 0 && FData.CDate == 0) {
    FData.CTime = E.FData.CTime;
    FData.CDate = E.FData.CDate;
  }
  if (FData.ATime == 0 && FData.ADate == 0) {
    FData.ATime = E.FData.ATime;
    FData.ADate = E.FData.ADate;
  }
  if (FData.ParentFile == 0) {
    FData.ParentFile = E.FData.ParentFile;
    FData.ParentSeq = E.FData.ParentSeq;
  }
  std::vector<TNTFSReaderDataStream>& joined = EditRoom();
  FData.DataStreams.Decode(joined);
  // The extension reader is left as it was; its streams are copied.
  E.ForEachStream([&](const TNTFSReaderDataStream& d) { joined.push_back(d); });
  FData.DataStreams.Assign(joined);
}

bool TNTFSFileReader::CustomizeDataStreams(Cardinal ClusterBound, Cardinal SectorsPerCluster,
                                           Cardinal BytesPerSector) {
  std::vector<TNTFSReaderDataStream>& streams = EditRoom();
  FData.DataStreams.Decode(streams);
  const UInt64 C = UInt64(SectorsPerCluster) * BytesPerSector;
  // Order: resident first, then by name and kind; the pieces of one stream by their first VCN.
  for (size_t i = 0; i < streams.size(); ++i)
    for (size_t j = i + 1; j < streams.size(); ++j) {
      // A stream from further back is swapped forward when it sorts earlier. Pieces of one stream
      // must end up by rising StartVCN, because the joining loop below finds gaps and overlaps by
      // looking just at the end reached so far.
      const int o = StreamOrder(streams[j], streams[i]);
      if (o < 0 || (o == 0 && streams[j].StartVCN < streams[i].StartVCN)) std::swap(streams[i], streams[j]);
    }
  auto corrupt = [this](TNTFSReaderDataStream& g, bool sparse) {
    g.Flags |= NTFS_DATA_STREAM_CORRUPTED | (sparse ? NTFS_DATA_STREAM_SPARSE : 0);
    FData.Flags |= NTFS_FILE_HAS_CORRUPTED_STREAM;
  };
  // Join the pieces of each non-resident stream into its first piece, filling gaps with holes.
  size_t i = 0;
  while (i < streams.size() && streams[i].Resident()) ++i;
  // Points to the first piece of the stream being joined. It stays valid because the loop changes
  // elements but does not add or remove any.
  TNTFSReaderDataStream* g = nullptr;
  for (; i < streams.size(); ++i) {
    TNTFSReaderDataStream& s = streams[i];
    // Utility streams are never joined: each one opens a stream of its own even when names and
    // flags match.
    const bool opens = g == nullptr || StreamOrder(s, *g) != 0 || (g->Flags & NTFS_DATA_STREAM_EFS_KEY);
    if (opens) {
      g = &s;
      // The beginning of the stream is missing. A hole of StartVCN clusters in front keeps the
      // later clusters at their right positions.
      if (g->StartVCN > 0) {
        g->RunList.insert(g->RunList.begin(), TRunListRecord{0, g->StartVCN});
        g->StartVCN = 0;
        corrupt(*g, true);
      }
      UInt64 t = RunListClusters(g->RunList);
      // Compares the clusters the runs hold with the number the header states. With LastVCN 9,
      // runs of 6 clusters get a hole of 4 behind them; runs of 12 are kept whole, LastVCN becomes
      // 11 and the stream is just marked corrupted.
      const UInt64 want = UInt64(g->LastVCN) + 1;
      if (t > want) {
        corrupt(*g, false);
      } else if (t < want) {
        g->RunList.push_back({0, Cardinal(want - t)});
        t = want;
        corrupt(*g, true);
      }
      g->LastVCN = Clamp32(t - 1);
      continue;
    }
    // This piece starts inside what is already covered, a duplicate or stale copy, so its runs are
    // not used. The attribute-list flag serves here as a mark that makes the loop further down
    // drop the piece.
    if (s.StartVCN <= g->LastVCN) {
      s.Flags |= NTFS_DATA_STREAM_ATTRLIST;
      continue;
    }
    if (UInt64(s.StartVCN) > UInt64(g->LastVCN) + 1) {
      // If the stream so far ends at VCN 9 and the piece starts at 16, the hole is 16 - 9 - 1 = 6
      // clusters.
      g->RunList.push_back({0, Cardinal(UInt64(s.StartVCN) - g->LastVCN - 1)});
      corrupt(*g, true);
    }
    for (const auto& run : s.RunList) g->RunList.push_back(run);
    const UInt64 n = RunListClusters(s.RunList);
    // The last VCN the piece really covers. For a piece without runs it is the one before its
    // start; StartVCN is above LastVCN here and so at least 1, which keeps the subtraction from
    // wrapping.
    UInt64 end = n == 0 ? UInt64(s.StartVCN) - 1 : UInt64(s.StartVCN) + n - 1;
    if (end < s.LastVCN) {
      g->RunList.push_back({0, Cardinal(UInt64(s.LastVCN) - end)});
      end = s.LastVCN;
      corrupt(*g, true);
    } else if (end > s.LastVCN) {
      corrupt(*g, false);
    }
    g->LastVCN = Clamp32(end);
    // Its runs now belong to g, so the piece is marked for removal.
    s.Flags |= NTFS_DATA_STREAM_ATTRLIST;
  }
  // Keep the joined streams, in place, and check them against the volume and the record.
  bool ok = true;
  size_t kept = 0;
  for (size_t k = 0; k < streams.size(); ++k) {
    TNTFSReaderDataStream& s = streams[k];
    // Skips attribute-list streams as well as the pieces marked above; kept then trails k, and the
    // remaining streams move down over the gaps.
    if (s.Flags & NTFS_DATA_STREAM_ATTRLIST) continue;
    if (!s.Resident()) {
      const Int64 realSize = s.RealSize();
      if (C > 0) {
        // Adds a hole when the size needs more clusters than there are. With 4096-byte clusters
        // and LastVCN 1 there are 8192 bytes; a size of 10000 needs (1808 + 4095) / 4096 = 1 more.
        const UInt64 have = C * (UInt64(s.LastVCN) + 1);
        if (have < UInt64(realSize)) {
          const UInt64 add = (UInt64(realSize) - have + C - 1) / C;
          s.RunList.push_back({0, Clamp32(add)});
          s.LastVCN = Clamp32(UInt64(s.LastVCN) + add);
          corrupt(s, true);
        }
      }
      // Data without a size: take the clusters (a real first run, not a hole).
      if (realSize == 0 && !s.RunList.empty() && s.RunList[0].LCN != 0 && s.RunList[0].Size != 0) {
        s.SetRealSize(Int64((UInt64(s.LastVCN) + 1) * C));
        corrupt(s, true);
      }
      // Holes have no clusters: only real runs must lie inside the volume.
      for (const auto& run : s.RunList)
        if (run.LCN != 0 && (run.LCN >= ClusterBound || UInt64(run.LCN) + run.Size > ClusterBound)) ok = false;
    } else {
      // The value must lie inside the record it was read from: its allocated size, for any sector size.
      const UInt64 bound = FData.RecordEnd != 0 ? FData.RecordEnd : UInt64(FData.FileRecSize) * BytesPerSector;
      // A bound of zero means the record's size is unknown, and the value is then accepted
      // unchecked. A failed check makes the whole call answer false but keeps the stream.
      if (bound != 0 && UInt64(s.ResOffs()) + s.ResSize() > bound) ok = false;
    }
    // Raises the stream properties to the file's flags, after the steps above have added their
    // sparse marks.
    if (s.Flags & NTFS_DATA_STREAM_COMPRESSED) FData.Flags |= NTFS_FILE_COMPRESSED;
    if (s.Flags & NTFS_DATA_STREAM_ENCRYPTED) FData.Flags |= NTFS_FILE_ENCRYPTED;
    if (s.Flags & NTFS_DATA_STREAM_SPARSE) FData.Flags |= NTFS_FILE_SPARSE;
    if (kept != k) streams[kept] = std::move(s);
    ++kept;
  }
  FData.DataStreams.Assign({streams.data(), kept});
  return ok;
}

// Creates the list with the first child, so files carry no vector. The pointers are not owned:
// destroying a reader does not destroy its sub-nodes. Neither duplicates nor a previous parent's
// list are looked at.
void TNTFSFileReader::AddSubNode(TNTFSFileReader* Node) {
  if (!Node) return;
  if (!FData.SubNodes) FData.SubNodes = std::make_unique<std::vector<TNTFSFileReader*>>();
  FData.SubNodes->push_back(Node);
  Node->FData.Parent = this;
}

void TNTFSFileReader::RemoveSubNode(TNTFSFileReader* Node) {
  if (!Node) return;
  if (FData.SubNodes) {
    auto& v = *FData.SubNodes;
    // Looks at the last child first, so removing children in reverse order avoids the search
    // through a long list.
    if (!v.empty() && v.back() == Node) {
      v.pop_back();
    } else {
      auto it = std::find(v.begin(), v.end(), Node);
      if (it != v.end()) v.erase(it);
    }
  }
  // The parent link is cleared even when Node was not in this list.
  Node->FData.Parent = nullptr;
}

TRunList TNTFSFileReader::GetIndexBuffersRunList() const {
  TRunList runs;
  ForEachStream([&](const TNTFSReaderDataStream& d) {
    // Wants the piece that starts at VCN 0. Before the pieces are joined this yields just the
    // first part of the index; without such a stream the result is empty.
    if (!(d.Flags & NTFS_DATA_STREAM_INDEX_ALLOCATION) || d.Name != u"$I30" || d.StartVCN != 0) return true;
    runs = d.RunList;
    return false;
  });
  return runs;
}

std::vector<TNTFSReaderDataStream> TNTFSFileReader::Streams() const {
  std::vector<TNTFSReaderDataStream> streams;
  FData.DataStreams.Decode(streams);
  return streams;
}

Int64 TNTFSFileReader::TotalSize() const {
  Int64 total = 0;
  // Each stream counts, named ones too, and the size is read according to the layout its flags
  // select.
  ForEachStream([&](const TNTFSReaderDataStream& d) {
    if (d.Resident())
      total += d.ResSize();
    else if (d.Flags & NTFS_DATA_STREAM_ATTRLIST)
      total += d.AttrSize();
    else
      total += d.RealSize();
  });
  return total;
}

void TNTFSFileReader::SaveToStream(TStream& S) const {
  // The stored form keeps 32-bit sectors: a record past 2^32 is refused rather than stored wrong.
  StreamWriteInteger(S, CheckedNarrow<Cardinal>(Sector(), "Sector number"));
  // The order and width of these writes are the stored format and must match LoadFromStream. The
  // parent, the sub-nodes and RecordEnd are not stored.
  StreamWriteByte(S, FData.ClustSize);
  StreamWriteByte(S, FData.FileRecSize);
  StreamWriteWord(S, FData.SeqNumber);
  StreamWriteByte(S, FData.NameSpace);
  StreamWriteInteger(S, FData.Flags);
  for (Word w : {FData.MTime, FData.MDate, FData.CTime, FData.CDate, FData.ATime, FData.ADate}) StreamWriteWord(S, w);
  StreamWriteInteger(S, FData.SelfNo);
  StreamWriteInteger(S, FData.BASE_File);
  StreamWriteWord(S, FData.BASE_Seq);
  StreamWriteInteger(S, FData.ParentFile);
  StreamWriteWord(S, FData.ParentSeq);
  StreamWriteWideChar(S, FData.Name.Get());
  StreamWriteInteger(S, FData.DataStreams.Count());
  ForEachStream([&](const TNTFSReaderDataStream& d) { StreamWriteReaderDataStream(S, d); });
}

// Replaces the stored fields of this reader; its place in the tree, parent and sub-nodes, is left
// alone.
void TNTFSFileReader::LoadFromStream(TStream& S) {
  FData.DataStreams.Clear();
  FData.Name.Clear();
  // Not in the stored form. Zero makes CustomizeDataStreams fall back to FileRecSize times the
  // sector size.
  FData.RecordEnd = 0;
  // The cast to Cardinal comes first so that a sector of 2^31 or more, stored as a negative
  // integer, is not sign-extended into a number SetSector refuses.
  SetSector(Cardinal(StreamReadInteger(S)));
  FData.ClustSize = StreamReadByte(S);
  FData.FileRecSize = StreamReadByte(S);
  FData.SeqNumber = StreamReadWord(S);
  FData.NameSpace = StreamReadByte(S);
  FData.Flags = Cardinal(StreamReadInteger(S));
  for (Word* w : {&FData.MTime, &FData.MDate, &FData.CTime, &FData.CDate, &FData.ATime, &FData.ADate})
    *w = StreamReadWord(S);
  FData.SelfNo = Cardinal(StreamReadInteger(S));
  FData.BASE_File = Cardinal(StreamReadInteger(S));
  FData.BASE_Seq = StreamReadWord(S);
  FData.ParentFile = Cardinal(StreamReadInteger(S));
  FData.ParentSeq = StreamReadWord(S);
  {
    const std::unique_ptr<char16_t[]> name = StreamReadWideChar(S);
    // A missing name comes back as null, and a string view must not be made from a null pointer.
    FData.Name.Assign(std::u16string_view(name ? name.get() : u""));
  }
  const Integer n = StreamReadInteger(S);
  // Each stored stream takes at least 22 bytes: a damaged count must not reserve a huge array.
  if (n > 0) CheckBytesLeft(S, Int64(n) * 22);
  std::vector<TNTFSReaderDataStream> streams;
  // A zero or negative count reads no streams. The vector grows with the streams really read
  // instead of reserving room for n at once.
  for (Integer i = 0; i < n; ++i) {
    TNTFSReaderDataStream d;
    StreamReadReaderDataStream(S, d);
    streams.push_back(std::move(d));
  }
  FData.DataStreams.Assign(streams);
}

}  // namespace kw
