/*
 * Stores a range of a disk in slice files and reads it back, both directly and as a device in the
 * static tree. An ini descriptor names the slices; a slice is a 512-byte header followed by raw
 * sectors, or by groups of compressed blocks with a 1024-byte index per group. A device read goes
 * to the image reader, which picks the slice, and on to the slice helper, which finds and unpacks
 * the block. A copy creates the descriptor first, then fills slice after slice, bringing header
 * and index up to date after each block. Sectors the source could not deliver are recorded in the
 * descriptor, and later reads return them as zeros and count them. The device must be opened
 * before it can read.
 */
#include "engine/devices/KWDiskImages.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <zlib.h>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWMediumReads.h"
#include "engine/foundation/KWUtils.h"
#include "platform/KWFileSafety.h"
#include "platform/KWIniFile.h"

namespace kw {

namespace {

// Stores the low n bytes of v, lowest first, whatever the machine's byte order: 0x1234 with n of 2
// becomes 34 12. Higher bytes are dropped silently, and n must not exceed 8, as a shift by 64 bits
// is undefined.
void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of PutLE: it starts at the highest byte and shifts the lower ones in, so 34 12 gives
// 0x1234. Nothing is sign-extended; callers cast the result where a field is signed.
uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string Quoted(const char* Before, const std::string& Name, const char* After) {
  return std::string(Before) + "\"" + Name + "\"" + After;
}

// Empty for a bare file name. Callers have to allow for that: SlicePath then uses the slice name
// alone, and DoCopyDisk asks for the space of ".".
std::string FolderOf(const std::string& Path) {
  auto p = std::filesystem::path(Path).parent_path().string();
  return p;
}

// A static inside a function exists from its first use, so registration works even during static
// initialisation. The list holds plain pointers and owns nothing: a class must outlive its
// registration.
std::vector<const TDiskImageReaderClass*>& VirtualReaderClasses() {
  static std::vector<const TDiskImageReaderClass*> classes;
  return classes;
}

// A power of two has one bit set, so v & (v - 1) is 0 for it: 4096 & 4095 gives 0, 1000 & 999
// gives 992. The lower bound keeps out 0, which would pass the bit test.
bool ValidSectorSize(uint32_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; }

// Runs in order, those that touch or overlap made one.
void MergeRuns(std::vector<TUnreadableSectorRun>& Runs) {
  // Once sorted by First, a run can only join the last one merged. {10,5}, {15,2}, {30,1} become
  // {10,7}, {30,1}. The image's ReadSectors searches this list by run ends and needs it sorted and
  // without overlaps.
  std::sort(Runs.begin(), Runs.end(), [](const auto& a, const auto& b) { return a.First < b.First; });
  std::vector<TUnreadableSectorRun> merged;
  for (const auto& r : Runs) {
    // The <= joins runs that merely touch. Taking the larger of the two ends matters when the
    // later run lies inside the earlier: {10,10} with {12,2} must stay {10,10}.
    if (!merged.empty() && r.First <= merged.back().First + merged.back().Count)
      merged.back().Count = std::max(merged.back().Count, r.First + r.Count - merged.back().First);
    else
      merged.push_back(r);
  }
  Runs = std::move(merged);
}

// "first,count" of a record entry; false for anything else, a run of no sectors or one past 64 bits.
bool ParseRun(const std::string& Text, TUnreadableSectorRun& Run) {
  // from_chars skips no spaces, so the caller trims the text first, and a space inside is refused:
  // "100,8" is a run, "100, 8" is not.
  const char* p = Text.data();
  const char* end = p + Text.size();
  auto r = std::from_chars(p, end, Run.First);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return false;
  r = std::from_chars(r.ptr + 1, end, Run.Count);
  // The whole text must be used up, and First + Count must fit in 64 bits, because MergeRuns and
  // the image's ReadSectors add the two without a check of their own.
  return r.ec == std::errc() && r.ptr == end && Run.Count > 0 && Run.First <= UINT64_MAX - Run.Count;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// A slice name of a descriptor as a path. A bare name lies in the descriptor's folder, and so does a relative
// path, which may not climb out of it; an absolute path is kept, as the writer stores one for a slice the user
// placed in another folder. Either way a slice is opened only as a regular file and used only when its header
// is a slice header. Descriptors written on Windows separate with backslashes (and a drive letter names
// nothing here). False for a name that leads out of the folder or names none.
bool SlicePath(const std::string& Folder, std::string Name, std::string& Path) {
  // Done before the path is taken apart: where "/" is the only separator, "sub\..\x" would
  // otherwise be one single name and its ".." would go unnoticed.
  std::replace(Name.begin(), Name.end(), '\\', '/');
  const std::filesystem::path name(Name);
  if (name.is_absolute()) {
    Path = Name;
    return true;
  }
  // Compared part by part, so "a..b" passes while "../x" is refused. "x/../y" is refused as well,
  // although it would end inside the folder.
  for (const auto& part : name)
    if (part == "..") return false;
  // A name ending in "/" has an empty last part, and "." is the folder itself: neither names a
  // file.
  if (name.filename().empty() || name.filename() == ".") return false;
  Path = Folder.empty() ? Name : Folder + "/" + Name;
  return true;
}

}  // namespace

// ---- format -------------------------------------------------------------------------------------------

void HeaderToBytes(const TFileHeader& H, std::span<uint8_t, 512> Out) {
  // The fields go to fixed offsets one by one, so the file depends neither on the struct's padding
  // nor on the machine's byte order. The last field ends at byte 147, and the memset keeps the
  // rest of the 512 bytes zero. An offset changed here must change in HeaderFromBytes too, or
  // existing slices are misread.
  uint8_t* o = Out.data();
  std::memset(o, 0, 512);
  std::memcpy(o + 0, H.Signature, 8);
  PutLE(o + 8, H.Version, 2);
  o[10] = H.SectorsPerBlockLog2;
  o[11] = H.Multivolume;
  PutLE(o + 12, H.VolumeNumber, 2);
  PutLE(o + 14, H.VolumesCount, 2);
  o[16] = H.Dirty;
  std::memcpy(o + 17, H.FriendlyName, 64);
  PutLE(o + 81, static_cast<uint64_t>(H.DiskSectorsCount), 8);
  PutLE(o + 89, H.DiskHeads, 4);
  PutLE(o + 93, H.DiskSectorsPerTrack, 4);
  PutLE(o + 97, static_cast<uint64_t>(H.StartSector), 8);
  PutLE(o + 105, static_cast<uint64_t>(H.SectorsCount), 8);
  o[113] = H.CompressionLevel;
  PutLE(o + 114, H.LastChunkSectorsCount, 4);
  // The first three parts of the GUID are little-endian numbers, the last eight bytes are copied
  // as they are: 118 + 4 + 2 + 2 + 8 = 134, where the next field starts.
  PutLE(o + 118, H.DiskImageGUID.D1, 4);
  PutLE(o + 122, H.DiskImageGUID.D2, 2);
  PutLE(o + 124, H.DiskImageGUID.D3, 2);
  std::memcpy(o + 126, H.DiskImageGUID.D4, 8);
  o[134] = H.StreamedCompression;
  PutLE(o + 135, static_cast<uint64_t>(H.LastIndexOffset), 8);
  PutLE(o + 143, H.BytesPerSector, 4);
}

// Decodes without judging: signature, version and ranges are left to the callers. BytesPerSector
// is returned as it stands in the bytes even for versions below 3, where the callers use 512
// instead.
TFileHeader HeaderFromBytes(std::span<const uint8_t, 512> In) {
  const uint8_t* i = In.data();
  TFileHeader H{};
  std::memcpy(H.Signature, i, 8);
  H.Version = static_cast<Word>(GetLE(i + 8, 2));
  H.SectorsPerBlockLog2 = i[10];
  H.Multivolume = i[11];
  H.VolumeNumber = static_cast<Word>(GetLE(i + 12, 2));
  H.VolumesCount = static_cast<Word>(GetLE(i + 14, 2));
  H.Dirty = i[16];
  // A name of the full 64 bytes has no terminating zero, which is why readers of this field
  // measure it with strnlen.
  std::memcpy(H.FriendlyName, i + 17, 64);
  H.DiskSectorsCount = static_cast<Int64>(GetLE(i + 81, 8));
  H.DiskHeads = static_cast<Cardinal>(GetLE(i + 89, 4));
  H.DiskSectorsPerTrack = static_cast<Cardinal>(GetLE(i + 93, 4));
  H.StartSector = static_cast<Int64>(GetLE(i + 97, 8));
  H.SectorsCount = static_cast<Int64>(GetLE(i + 105, 8));
  H.CompressionLevel = i[113];
  H.LastChunkSectorsCount = static_cast<Cardinal>(GetLE(i + 114, 4));
  H.DiskImageGUID.D1 = static_cast<uint32_t>(GetLE(i + 118, 4));
  H.DiskImageGUID.D2 = static_cast<uint16_t>(GetLE(i + 122, 2));
  H.DiskImageGUID.D3 = static_cast<uint16_t>(GetLE(i + 124, 2));
  std::memcpy(H.DiskImageGUID.D4, i + 126, 8);
  H.StreamedCompression = i[134];
  H.LastIndexOffset = static_cast<Int64>(GetLE(i + 135, 8));
  H.BytesPerSector = static_cast<Cardinal>(GetLE(i + 143, 4));
  return H;
}

// The output of 1024 bytes has room for 256 entries of four bytes, so INDEX_ITEMS_COUNT must not
// exceed that.
void ChunksIndexToBytes(const TChunksIndex& I, std::span<uint8_t, 1024> Out) {
  uint8_t* o = Out.data();
  for (uint32_t k = 0; k < INDEX_ITEMS_COUNT; ++k) PutLE(o + 4 * k, I.OffsetToNextBlock[k], 4);
}

TChunksIndex ChunksIndexFromBytes(std::span<const uint8_t, 1024> In) {
  const uint8_t* i = In.data();
  TChunksIndex I{};
  for (uint32_t k = 0; k < INDEX_ITEMS_COUNT; ++k) I.OffsetToNextBlock[k] = static_cast<Cardinal>(GetLE(i + 4 * k, 4));
  return I;
}

// ---- reader registry ----------------------------------------------------------------------------------

void RegisterDiskImageReader(const TDiskImageReaderClass* ReaderClass) {
  // The id is the key GetDiskImageReaderClass searches by, so a second class with the same id
  // could not be reached. Registering one class twice throws too, as it meets its own id. The list
  // is unchanged after a throw.
  auto& classes = VirtualReaderClasses();
  for (const auto* c : classes)
    if (c->ReaderClassId() == ReaderClass->ReaderClassId())
      throw EInvalidInsertion(std::string("Cannot register class ") + ReaderClass->ClassName +
                              " because registered class " + c->ClassName + " has same disk image reader id.");
  classes.push_back(ReaderClass);
}

// Matches by pointer, not by id; a class that is not in the list is no error.
void UnregisterDiskImageReader(const TDiskImageReaderClass* ReaderClass) {
  auto& classes = VirtualReaderClasses();
  classes.erase(std::remove(classes.begin(), classes.end(), ReaderClass), classes.end());
}

// The standard reader is not in this list, so it stays available afterwards.
void UnregisterDiskImageReaders() { VirtualReaderClasses().clear(); }

// What stands before the first backslash must equal VirtualDiskImagesPrefix followed by a reader's
// id. A plain path or an unclaimed prefix falls to the standard reader, so the result is never
// null.
const TDiskImageReaderClass* GetDiskImageReaderClass(const std::string& DeviceName) {
  size_t bs = DeviceName.find('\\');
  if (bs != std::string::npos) {
    std::string head = DeviceName.substr(0, bs);
    for (const auto* c : VirtualReaderClasses())
      if (head == VirtualDiskImagesPrefix + c->ReaderClassId()) return c;
  }
  return &TDiskImageReader::Class;
}

// ---- slice reader -------------------------------------------------------------------------------------

TDiskImageReaderHelper::TDiskImageReaderHelper(const std::string& FileName) : FFileName(FileName) {
  // Checks the header and, for a compressed slice, locates the index and blocks of every group.
  // Each failure throws, so an object that exists has a decoded header, a valid sector size and a
  // complete FIndex, and the read methods build on that.
  std::string err;
  if (!FFileStream.Open(FileName, err)) throw EDiskImageOpenError("Cannot open file " + FileName + ": " + err);
  // Slice names come from a descriptor, which may come from anywhere: a slice is a file the writer made.
  if (FFileStream.IsBlockDevice()) throw EDiskImageOpenError("Cannot open file " + FileName + ": Not a regular file");
  uint8_t raw[512];
  // A file shorter than a header ends here as a read error, before its signature is looked at.
  if (FFileStream.ReadAt(raw, 512, 0, err) != 512) throw EDiskImageReadError(Quoted("Cannot read file ", FileName, ""));
  FFileHeader = HeaderFromBytes(raw);
  const auto& H = FFileHeader;
  // The format error names the check that failed, so that a damaged slice can be told from a foreign file.
  auto invalid = [&](const char* Check) {
    return EDiskImageFormatError(Quoted("File ", FileName, " has invalid file format (") + Check + ")");
  };
  if (std::memcmp(H.Signature, FileSign, 8) != 0) throw invalid("no slice signature");
  // The signature has matched by now, so a version above 3 gets a message of its own instead of
  // being called an invalid format.
  if (H.Version > 3) throw EDiskImageFormatError(Quoted("Version of file ", FileName, " is not supported"));
  if (H.Version < 1) throw invalid("version 0");
  // The field counts from version 3 on. In lower versions the bytes at its place are ignored and
  // sectors have 512 bytes.
  FBytesPerSector = H.Version < 3 ? 512 : H.BytesPerSector;
  // Values from the file decide buffer sizes and offsets: refuse what no writer produces.
  if (!ValidSectorSize(FBytesPerSector)) throw invalid("sector size");
  // With both values at most 2^48, their sum stays at or below 2^49, so the range sums made from
  // them cannot overflow. The signs are tested first because the values are cast to unsigned
  // further down.
  if (H.StartSector < 0 || H.SectorsCount < 0 || H.StartSector > (INT64_C(1) << 48) ||
      H.SectorsCount > (INT64_C(1) << 48))
    throw invalid("sector range");
  const uint64_t fileSize = FFileStream.SizeInBytes();
  if (H.CompressionLevel != 0) {
    // Must come before the shifts below: the exponent is a byte from the file, and a shift by the
    // type's width or more is undefined. It also bounds the block buffer.
    if (H.SectorsPerBlockLog2 > SECTORS_PER_COMPRESSION_BLOCK_LOG2) throw invalid("block size");
    FBlockSectors = 1u << H.SectorsPerBlockLog2;
    // A group is the run of blocks that one index page describes.
    FGroupSectors = uint64_t(1) << (H.SectorsPerBlockLog2 + INDEX_ITEMS_COUNT_LOG2);
    const uint64_t count = static_cast<uint64_t>(H.SectorsCount);
    // Rounds up, so a partly filled last group counts. With groups of 1024 sectors, 2500 sectors
    // make 3 groups, and lastCount becomes 2500 - 2048 = 452.
    const uint64_t groups = (count + FGroupSectors - 1) / FGroupSectors;
    // Each group has an index page in the file, so the file size limits how many there can be.
    // Without this test a damaged sector count could ask for a huge FIndex. A count of 0 is
    // refused as well, since groups - 1 would wrap below.
    if (groups == 0 || groups > fileSize / sizeof(TChunksIndex) + 1) throw invalid("more block groups than the file holds");
    const uint64_t lastCount = count - (groups - 1) * FGroupSectors;
    FIndex.resize(groups);
    uint8_t buf[8 + 1024];
    // In this layout a group's index follows its blocks, preceded by 8 bytes with the offset of
    // the previous group's record. The header knows only the last record, so the walk runs from
    // the last group back to the first.
    if (H.Version >= 2 && H.StreamedCompression == 1) {
      if (H.LastIndexOffset < 0) throw invalid("index offset");
      // The stored offsets count from the end of the file header, hence the 512 added here and for
      // each earlier record.
      uint64_t rec = static_cast<uint64_t>(H.LastIndexOffset) + 512;
      uint64_t start = static_cast<uint64_t>(H.StartSector) + count - lastCount;
      // The test comes before the decrement, so the unsigned g runs from groups - 1 down to 0 and
      // the body never sees it wrapped.
      for (uint64_t g = groups; g-- > 0;) {
        if (FFileStream.ReadAt(buf, sizeof buf, rec, err) != sizeof buf) throw invalid("index past the end of the file");
        FIndex[g].IndexOffset = rec + 8;
        FIndex[g].StartSector = start;
        FIndex[g].SectorsCount = g + 1 == groups ? lastCount : FGroupSectors;
        // The first group has no predecessor, so its 8 leading bytes are not followed.
        if (g > 0) {
          start -= FGroupSectors;
          rec = GetLE(buf, 8) + 512;
        }
      }
      // A group's blocks begin where the previous group's index page ends, the first group's right
      // after the header. This needs a second pass, because the walk above reaches the previous
      // group's index last.
      for (uint64_t g = 0; g < groups; ++g)
        FIndex[g].BlocksOffset = g == 0 ? 512 : FIndex[g - 1].IndexOffset + 1024;
    } else {
      // Here each index page stands before its blocks, so the groups can be followed forwards.
      uint64_t off = 512;
      for (uint64_t g = 0; g < groups; ++g) {
        if (FFileStream.ReadAt(buf, 1024, off, err) != 1024) throw invalid("index past the end of the file");
        FIndex[g] = {off, off + 1024, static_cast<uint64_t>(H.StartSector) + g * FGroupSectors,
                     g + 1 == groups ? lastCount : FGroupSectors};
        // The entries are running totals, so the last one is the size of all blocks of a full
        // group. With the index at 512 and a last entry of 70000, the next index is at 512 + 1024
        // + 70000 = 71536. After the last group, full or not, the value is no longer used.
        off += 1024 + GetLE(buf + 4 * (INDEX_ITEMS_COUNT - 1), 4);
      }
    }
  }
}

// Keeps one index page in memory, so reads that stay within a group fetch it once. Group must be a
// valid place in FIndex.
bool TDiskImageReaderHelper::LoadIndex(size_t Group) {
  if (FCurrentIndexIndex == static_cast<long>(Group)) return true;
  uint8_t buf[1024];
  std::string err;
  // Marked as none before the read, so that after a failure the next call reads the page again.
  FCurrentIndexIndex = -1;
  if (FFileStream.ReadAt(buf, 1024, FIndex[Group].IndexOffset, err) != 1024) return false;
  FCurrentIndex = ChunksIndexFromBytes(buf);
  FCurrentIndexIndex = static_cast<long>(Group);
  return true;
}

// Makes the block that holds Sector the current one in FUncompressedBlock, or leaves it when it is
// already there. On success FUncompressedBlockSector and FUncompressedBlockSectorsCount tell which
// sectors the buffer holds, and ReadSectors copies from it by these two.
bool TDiskImageReaderHelper::ReadCompressedBlockBySector(uint64_t Sector) {
  if (FIndex.empty() || Sector < FIndex.front().StartSector ||
      Sector >= FIndex.back().StartSector + FIndex.back().SectorsCount)
    return false;
  size_t lo = 0, hi = FIndex.size() - 1;
  while (lo < hi) {
    // Finds the last group that starts at or before Sector. Rounding mid up is needed: with hi =
    // lo + 1, rounding down would give mid = lo and the loop would not end. For starts 0, 1024,
    // 2048 and sector 1500, mid is 1 (lo = 1), then 2 (hi = 1).
    size_t mid = (lo + hi + 1) / 2;
    if (FIndex[mid].StartSector <= Sector) lo = mid;
    else hi = mid - 1;
  }
  const TGroup& g = FIndex[lo];
  if (!LoadIndex(lo)) return false;
  // With blocks of 128 sectors and a group that starts at 0, sector 300 falls in block 2, whose
  // first sector is 256.
  const uint64_t b = (Sector - g.StartSector) >> FFileHeader.SectorsPerBlockLog2;
  const uint64_t first = g.StartSector + (b << FFileHeader.SectorsPerBlockLog2);
  if (first == FUncompressedBlockSector) return true;
  // An entry is the end of its block, counted from the group's first block. Entries 500 and 900
  // put block 1 at offset 500 with 400 bytes; block 0 has no entry before it and starts at 0.
  const uint64_t prev = b == 0 ? 0 : FCurrentIndex.OffsetToNextBlock[b - 1];
  const int64_t length = int64_t(FCurrentIndex.OffsetToNextBlock[b]) - int64_t(prev);
  // The last block of the last group may hold fewer sectors than a full one, and its unpacked size
  // is smaller to match.
  const uint32_t sectors =
      static_cast<uint32_t>(std::min<uint64_t>(FBlockSectors, g.StartSector + g.SectorsCount - first));
  const uLong rawLen = uLong(sectors) * FBytesPerSector;
  // From here on the buffer may be overwritten. With the mark cleared first, a failed read or
  // unpacking cannot leave half a block that a later call takes for a good one.
  FUncompressedBlockSector = UINT64_MAX;
  // A damaged index must not ask for a negative or huge buffer.
  if (length <= 0 || uint64_t(length) > compressBound(rawLen)) return false;
  // Made at the first read, not at the open: a slice that is only opened never pays for a whole block.
  if (FUncompressedBlock.empty()) FUncompressedBlock.resize(size_t(FBlockSectors) * FBytesPerSector);
  std::string err;
  const uint64_t offset = g.BlocksOffset + prev;
  // A length equal to the unpacked size means the block was stored as it is. The writer keeps a
  // packed block only when it is smaller, so the two cases cannot be confused.
  if (uint64_t(length) == rawLen) {
    if (FFileStream.ReadAt(FUncompressedBlock.data(), rawLen, offset, err) != rawLen) return false;
  } else {
    FCompressedBlock.resize(size_t(length));
    if (FFileStream.ReadAt(FCompressedBlock.data(), size_t(length), offset, err) != size_t(length)) return false;
    // zlib takes outLen as the room available and returns the size produced. A block that unpacks
    // to fewer bytes than its sectors need is refused, as the rest of the buffer would be old
    // data.
    uLongf outLen = rawLen;
    if (uncompress(FUncompressedBlock.data(), &outLen, FCompressedBlock.data(), uLong(length)) != Z_OK ||
        outLen != rawLen)
      return false;
  }
  FUncompressedBlockSector = first;
  FUncompressedBlockSectorsCount = sectors;
  return true;
}

// The range must lie wholly inside this slice; the image reader cuts longer requests at the
// slice's end before it calls here. On false, Buffer may already hold some of the blocks.
bool TDiskImageReaderHelper::ReadSectors(void* Buffer, uint64_t Sector, Cardinal Count) {
  if (Sector < StartSector() || Sector + Count > StartSector() + SectorsCount()) return false;
  auto* out = static_cast<uint8_t*>(Buffer);
  std::string err;
  if (!Compressed()) {
    const size_t n = size_t(Count) * FBytesPerSector;
    // Raw sectors follow the header directly: with 512-byte sectors, the slice's third sector is
    // at 512 + 2 * 512 = 1536.
    return FFileStream.ReadAt(out, n, 512 + (Sector - StartSector()) * FBytesPerSector, err) == n;
  }
  while (Count > 0) {
    if (!ReadCompressedBlockBySector(Sector)) return false;
    // A request may begin and end in the middle of a block. With block 256 to 383 current, sector
    // 300 and Count 200: inBlock is 44, take is 128 - 44 = 84, and the next turn begins at 384.
    const uint64_t inBlock = Sector - FUncompressedBlockSector;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(Count, FUncompressedBlockSectorsCount - inBlock));
    std::memcpy(out, FUncompressedBlock.data() + inBlock * FBytesPerSector, size_t(take) * FBytesPerSector);
    out += size_t(take) * FBytesPerSector;
    Sector += take;
    Count -= take;
  }
  return true;
}

// ---- standard reader ----------------------------------------------------------------------------------

const TDiskImageReaderClass TDiskImageReader::Class = {
    "TDiskImageReader", &TDiskImageReader::ReaderClassId, &TDiskImageReader::ReadFilesList,
    [](const std::vector<std::string>& Files, bool Ignore) -> std::unique_ptr<TAbstractDiskImageReader> {
      return std::make_unique<TDiskImageReader>(Files, Ignore);
    }};

// For callers that need no reason, such as CreateMainFile looking for an earlier descriptor.
bool TDiskImageReader::ReadFilesList(const std::string& FileName, std::vector<std::string>& Files) {
  std::string reason;
  return ReadFilesList(FileName, Files, reason);
}

bool TDiskImageReader::ReadFilesList(const std::string& FileName, std::vector<std::string>& Files,
                                     std::string& Reason) {
  // Files is empty after each failure. It can be empty after success as well, when COUNT is
  // missing or 0; the reader's constructor is what refuses that.
  Files.clear();
  Reason.clear();
  // The descriptor is outside input too: only a regular file is read as one.
  if (!IsReadableInputPath(FileName, false, Reason)) return false;
  TIniFile ini(FileName);
  if (!ini.Loaded() || ini.ReadString("SIGNATURE", "SIGNATURE", "") != MainFileSign) {
    Reason = Quoted("File ", FileName, " is no disk image descriptor");
    return false;
  }
  const long long count = ini.ReadInteger("FILESLIST", "COUNT", 0);
  const std::string folder = FolderOf(FileName);
  // COUNT comes from the file, so the loop has a bound of its own. The header keeps the slice
  // count in 16 bits, so more names than this could not belong to one image.
  for (long long n = 1; n <= count && n <= 65536; ++n) {
    const std::string v = ini.ReadString("FILESLIST", "FILE" + std::to_string(n), "");
    // A missing number is skipped and does not end the list; the integrity checks of the
    // constructor compare the number of files later.
    if (v.empty()) continue;
    std::string path;
    if (!SlicePath(folder, v, path)) {
      Files.clear();
      Reason = Quoted("Slice name ", v, " of ") + Quoted("disk image ", FileName, " leads out of its folder");
      return false;
    }
    Files.push_back(path);
  }
  return true;
}

bool TDiskImageReader::ReplaceFilesList(const std::string& FileName, const std::vector<std::string>& Files) {
  std::error_code ec;
  // Replaces the slice list of an existing descriptor and keeps its other sections, such as the
  // record of unreadable sectors. A file without the descriptor's signature is not changed.
  if (!std::filesystem::is_regular_file(FileName, ec)) return false;
  TIniFile ini(FileName);
  if (!ini.Loaded() || ini.ReadString("SIGNATURE", "SIGNATURE", "") != MainFileSign) return false;
  // Without this, a shorter list would leave the old entries with higher numbers behind.
  ini.EraseSection("FILESLIST");
  const std::string folder = FolderOf(FileName);
  int n = 0;
  for (const auto& f : Files) {
    if (f.empty()) continue;
    // Counts only the names written, so the numbers have no gaps and COUNT agrees with them.
    ++n;
    // A slice beside the descriptor is stored by its bare name, so the folder can be moved as a
    // whole; another keeps the path it was given. The folders are compared as text, so two
    // spellings of one folder count as different.
    std::string v = FolderOf(f) == folder ? std::filesystem::path(f).filename().string() : f;
    ini.WriteString("FILESLIST", "FILE" + std::to_string(n), v);
  }
  ini.WriteInteger("FILESLIST", "COUNT", n);
  return ini.UpdateFile();
}

// Reads the header alone and returns false where the slice reader would throw. Info is untouched
// on false. The values are passed on without the range checks of the slice reader, so a caller who
// calculates with them has to check them.
bool TDiskImageReader::GetVolumeInfo(const std::string& FileName, TDiskImageVolumeInfo& Info) {
  TReadOnlyDevice f;
  std::string err;
  uint8_t raw[512];
  if (!f.Open(FileName, err) || f.IsBlockDevice() || f.ReadAt(raw, 512, 0, err) != 512) return false;
  TFileHeader H = HeaderFromBytes(raw);
  if (std::memcmp(H.Signature, FileSign, 8) != 0 || H.Version >= 4) return false;
  Info.VolumeNumber = H.VolumeNumber;
  Info.VolumesCount = H.VolumesCount;
  Info.DiskFriendlyName = std::string(H.FriendlyName, strnlen(H.FriendlyName, sizeof H.FriendlyName));
  Info.DiskSectorsCount = H.DiskSectorsCount;
  Info.StartSector = H.StartSector;
  Info.SectorsCount = H.SectorsCount;
  Info.DiskImageGUID = H.DiskImageGUID;
  Info.DiskBytesPerSector = H.Version < 3 ? 512 : H.BytesPerSector;
  return true;
}

// The runs come back sorted and merged. An empty result stands for a descriptor without a record
// as well as for one that cannot be read.
std::vector<TUnreadableSectorRun> TDiskImageReader::ReadUnreadableRuns(const std::string& FileName) {
  std::vector<TUnreadableSectorRun> runs;
  std::string reason;
  if (!IsReadableInputPath(FileName, false, reason)) return runs;
  TIniFile ini(FileName);
  if (!ini.Loaded() || !ini.SectionExists(UnreadableSection)) return runs;
  // The keys as they are, not as many as COUNT claims: a damaged count neither hides runs nor costs a loop.
  for (const std::string& key : ini.KeyNames(UnreadableSection)) {
    // Needs at least one character after "RUN", and passes over COUNT. The rest of the key is not
    // examined, since MergeRuns sets the order by sector.
    if (key.size() < 4 || !IniEqualNoCase(key.substr(0, 3), "RUN")) continue;
    TUnreadableSectorRun run;
    // An entry that does not parse is left out and the others still count.
    if (ParseRun(IniTrim(ini.ReadString(UnreadableSection, key, "")), run)) runs.push_back(run);
  }
  MergeRuns(runs);
  return runs;
}

bool TDiskImageReader::WriteUnreadableRuns(const std::string& FileName,
                                           const std::vector<TUnreadableSectorRun>& Runs) {
  {
    // The inner block ends the ini object's life before the same file is read and replaced as
    // plain text further down.
    TIniFile ini(FileName);
    if (!ini.Loaded()) return false;
    // An old record has to go first, as appending would otherwise give the file two sections of
    // one name.
    if (ini.SectionExists(UnreadableSection) && !ini.DeleteSection(UnreadableSection)) return false;
  }
  // No section means no unreadable sectors, so removing the old one is all there is to do.
  if (Runs.empty()) return true;
  // One write for the whole section: an ini write rewrites the file, and a failing disk may leave many runs.
  std::string text;
  {
    std::ifstream in(FileName, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // If the last line has no end, the section header would be glued to it and lost as a section.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  text += std::string("[") + UnreadableSection + "]\r\nCOUNT=" + std::to_string(Runs.size()) + "\r\n";
  // A first run {100,8} becomes "RUN1=100,8", the form ParseRun accepts.
  for (size_t i = 0; i < Runs.size(); ++i)
    text += "RUN" + std::to_string(i + 1) + "=" + std::to_string(Runs[i].First) + "," + std::to_string(Runs[i].Count) +
            "\r\n";
  TWritableFile f;
  std::string err;
  return f.Create(FileName, TCreateDisposition::ReplaceExisting, err) && f.WriteAt(text.data(), text.size(), 0, err);
}

// Opens all slices, checks that they belong together and works out the range they cover.
// IgnoreIntegrityErrors leaves out the tests of slice count, GUID and slice number, so an image
// with a slice missing can still be read in part. A slice that does not open, or one with another
// sector size, is refused either way.
TDiskImageReader::TDiskImageReader(const std::vector<std::string>& Files, bool IgnoreIntegrityErrors) {
  if (Files.empty()) throw EDiskImageOpenError("No files to open.");
  for (const auto& f : Files) FVolumes.push_back(std::make_unique<TDiskImageReaderHelper>(f));
  // Reading searches the slices by start sector, so the order in the descriptor does not matter.
  // The sort is stable, so of two slices with the same start the one listed first is met first
  // below.
  std::stable_sort(FVolumes.begin(), FVolumes.end(),
                   [](const auto& a, const auto& b) { return a->StartSector() < b->StartSector(); });
  const TFileHeader first = FVolumes.front()->Header();  // a copy: the slice itself may be dropped below
  if (!IgnoreIntegrityErrors) {
    // The writer raises the count in the earlier slices with each new one, so the first slice
    // knows the total.
    if (first.VolumesCount != Files.size())
      throw EDiskImageOpenError("Incorrect number of disk image files (files count is " +
                                std::to_string(Files.size()) + " but number of slices in the disk image is " +
                                std::to_string(first.VolumesCount) + ").");
    for (size_t i = 0; i < FVolumes.size(); ++i) {
      const auto& h = FVolumes[i]->Header();
      if (!(h.DiskImageGUID == first.DiskImageGUID))
        throw EDiskImageOpenError(Quoted("File ", FVolumes[i]->FileName(), " contains data from another disk image."));
      // Slice numbers start at 0 in the header, while the messages count from 1.
      if (h.VolumeNumber != i)
        throw EDiskImageOpenError(Quoted("File ", FVolumes[i]->FileName(), " has incorrect slice number ( slice number is ") +
                                  std::to_string(h.VolumeNumber + 1) + " but must be " + std::to_string(i + 1) + ").");
    }
  }
  // Every slice must share the first slice's sector size, or offsets inside the image make no sense.
  const Cardinal bps = FVolumes.front()->BytesPerSector();
  std::vector<std::unique_ptr<TDiskImageReaderHelper>> kept;
  for (auto& v : FVolumes) {
    // Compared with the last slice kept, not the last one seen: an empty slice is not kept, and so
    // does not push out a filled one with the same start.
    if (!kept.empty() && kept.back()->StartSector() == v->StartSector()) continue;
    if (v->SectorsCount() == 0) continue;
    if (v->BytesPerSector() != bps)
      throw EDiskImageOpenError(Quoted("File ", v->FileName(), " contains data from another disk image."));
    kept.push_back(std::move(v));
  }
  FVolumes = std::move(kept);
  if (FVolumes.empty()) throw EDiskImageOpenError("Disk image contains no data.");
  FDiskFriendlyName = std::string(first.FriendlyName, strnlen(first.FriendlyName, sizeof first.FriendlyName));
  FDiskHeads = first.DiskHeads;
  FDiskSectorsPerTrack = first.DiskSectorsPerTrack;
  FDiskSectorsCount = first.DiskSectorsCount;
  FDiskBytesPerSector = bps;
  const uint64_t start = FVolumes.front()->StartSector();
  // The image takes the first slice's GUID. A slice with a different one, possible only when
  // integrity errors are ignored, has its GUID combined in byte by byte with XOR. For slices of
  // one image the loop changes nothing.
  FDiskImageGUID = FVolumes.front()->Header().DiskImageGUID;
  // A copy, because FDiskImageGUID itself may change inside the loop while the comparison needs
  // the first value.
  const TGUID g0 = FDiskImageGUID;
  uint64_t end = 0;
  for (const auto& v : FVolumes) {
    // Slices may overlap, so the last one need not be the one that reaches furthest.
    end = std::max(end, v->StartSector() + v->SectorsCount());
    const TGUID& g = v->Header().DiskImageGUID;
    if (!(g == g0)) {
      auto* d = reinterpret_cast<uint8_t*>(&FDiskImageGUID);
      const auto* s = reinterpret_cast<const uint8_t*>(&g);
      for (int k = 0; k < 16; ++k) d[k] ^= s[k];
    }
  }
  // The image does not extend past the disk it describes. A negative disk size counts as 0 and
  // leaves no sectors.
  end = std::min<uint64_t>(end, static_cast<uint64_t>(std::max<Int64>(FDiskSectorsCount, 0)));
  FStartSector = start;
  // Both values are unsigned, so the subtraction is made only when it cannot wrap.
  FSectorsCount = end > start ? end - start : 0;
}

// Serves a request from as many slices as it crosses. Buffer is filled as it goes, so after a
// failure it may hold the sectors before LastReadErrorSector.
bool TDiskImageReader::ReadSectors(void* Buffer, TSector Sector, Cardinal Count) {
  static const char* NoData = "There no data for sector in the disk image.";
  if (FDiskSectorsCount <= 0 || Sector >= TSector(FDiskSectorsCount)) {
    SetError(NoData, Sector);
    return false;
  }
  size_t i = 0;
  // Finds the last slice that starts at or before Sector, with mid rounded up so that the loop
  // ends. If even the first slice starts later, i stays 0 and the loop below reports the missing
  // data.
  if (FVolumes.size() >= 2) {
    size_t lo = 0, hi = FVolumes.size() - 1;
    while (lo < hi) {
      size_t mid = (lo + hi + 1) / 2;
      if (FVolumes[mid]->StartSector() <= Sector) lo = mid;
      else hi = mid - 1;
    }
    i = lo;
  }
  auto* out = static_cast<uint8_t*>(Buffer);
  uint64_t s = Sector;
  while (Count > 0) {
    // Either the slices are used up or the next one starts after s. Such a gap is an error here
    // and is not filled with zeros.
    if (i >= FVolumes.size() || FVolumes[i]->StartSector() > s) {
      SetError(NoData, s);
      return false;
    }
    auto& v = *FVolumes[i];
    const uint64_t vend = v.StartSector() + v.SectorsCount();
    // The slice ends before the wanted sector. The next one may start exactly there, or leave a
    // gap that the test above catches.
    if (vend <= s) {
      ++i;
      continue;
    }
    const Cardinal take = static_cast<Cardinal>(std::min<uint64_t>(Count, vend - s));
    if (!v.ReadSectors(out, s, take)) {
      // The sector reported is the first of the failed part, not necessarily the one that could
      // not be read.
      SetError("Cannot read sector data from disk image file.", s);
      return false;
    }
    // One size serves all slices, because the constructor refused differing ones.
    out += size_t(take) * FDiskBytesPerSector;
    s += take;
    Count -= take;
    ++i;
  }
  return true;
}

// ---- writer -------------------------------------------------------------------------------------------

TDiskImageWriterHelper::TDiskImageWriterHelper(const std::string& FileName, const TGUID& GUID, Word VolumeNumber,
                                               Integer DeviceIndex, uint64_t StartSector, TDrives* Drives,
                                               TCreateDisposition Disposition)
    : FFileName(FileName) {
  // Writes the header at once, marked dirty and without sectors, so the file is a recognisable
  // slice before any data. Name, size and geometry describe the whole source disk; only
  // StartSector tells where this slice begins.
  std::string err;
  if (!FFileStream.Create(FileName, Disposition, err))
    throw EFCreateError("Cannot create file " + FileName + ": " + err);
  auto& H = FFileHeader;
  std::memcpy(H.Signature, FileSign, 8);
  H.Version = FileVersion;
  H.SectorsPerBlockLog2 = SECTORS_PER_COMPRESSION_BLOCK_LOG2;
  // A later slice knows that it is one of several. The first starts as a single one and is
  // corrected through NewVolumeAdded.
  H.Multivolume = VolumeNumber > 0 ? 1 : 0;
  H.VolumeNumber = VolumeNumber;
  H.VolumesCount = static_cast<Word>(VolumeNumber + 1);
  H.Dirty = 1;
  std::string name = Drives->GetFriendlyName(DeviceIndex);
  // A name longer than its field ends in "..." at a character's edge, not cut mid-word or mid-character.
  if (name.size() > sizeof H.FriendlyName) {
    // In UTF-8, bytes of the form 10xxxxxx continue a character, so keep moves back to the byte
    // that begins one. For a two-byte character at 60 and 61, keep goes from 61 to 60, the
    // character is dropped whole, and the name takes 63 bytes with the dots.
    size_t keep = sizeof H.FriendlyName - 3;
    while (keep > 0 && (Byte(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + "...";
  }
  std::memcpy(H.FriendlyName, name.data(), std::min<size_t>(name.size(), sizeof H.FriendlyName));
  H.DiskSectorsCount = Drives->GetSectorsCount(DeviceIndex);
  H.DiskHeads = Drives->GetHeads(DeviceIndex);
  H.DiskSectorsPerTrack = Drives->GetSectorsPerTrack(DeviceIndex);
  H.BytesPerSector = Drives->GetSectorSize(DeviceIndex);
  H.StartSector = static_cast<Int64>(StartSector);
  H.DiskImageGUID = GUID;
  FlushFileHeader();
  FPosition = 512;
}

// Turns a failed write into an exception, which DoCopyDisk ends as cdrFailed.
void TDiskImageWriterHelper::WriteBytes(const void* Data, size_t Count, uint64_t Offset) {
  std::string err;
  if (!FFileStream.WriteAt(Data, Count, Offset, err)) throw EStreamError(WRITE_ERROR_STR);
}

void TDiskImageWriterHelper::FlushFileHeader() {
  uint8_t raw[512];
  HeaderToBytes(FFileHeader, raw);
  WriteBytes(raw, 512, 0);
}

// The data goes out before the header that counts it, so an interrupted write does not leave a
// header claiming sectors that are not there. On failure count and position return to their old
// values.
void TDiskImageWriterHelper::Write(const void* Buffer, Cardinal Count) {
  const uint64_t before = FPosition;
  const Int64 count = FFileHeader.SectorsCount;
  try {
    const size_t n = size_t(Count) * FFileHeader.BytesPerSector;
    WriteBytes(Buffer, n, FPosition);
    FPosition += n;
    FFileHeader.SectorsCount += Count;
    FlushFileHeader();
  } catch (...) {
    FFileHeader.SectorsCount = count;
    FPosition = before;
    throw;
  }
}

// Clears the dirty mark once the data is complete, and sets it again in memory if the header
// cannot be written. The slice reader's constructor does not look at the mark, so an unfinished
// slice can still be opened.
void TDiskImageWriterHelper::Finalize() {
  FFileHeader.Dirty = 0;
  try {
    FlushFileHeader();
  } catch (...) {
    FFileHeader.Dirty = 1;
    throw;
  }
}

// Called on the earlier slices when one is added, so that all headers give the same total. When a
// third slice is created with a count of 3, the first two go from 2 to 3 here.
void TDiskImageWriterHelper::NewVolumeAdded() {
  const Byte mv = FFileHeader.Multivolume;
  const Word vc = FFileHeader.VolumesCount;
  FFileHeader.Multivolume = 1;
  FFileHeader.VolumesCount = static_cast<Word>(vc + 1);
  try {
    FlushFileHeader();
  } catch (...) {
    FFileHeader.Multivolume = mv;
    FFileHeader.VolumesCount = vc;
    throw;
  }
}

TDiskImageWriterHelperCompressed::TDiskImageWriterHelperCompressed(const std::string& FileName, const TGUID& GUID,
                                                                   Word VolumeNumber, Integer DeviceIndex,
                                                                   uint64_t StartSector, TDrives* Drives,
                                                                   TCreateDisposition Disposition)
    : TDiskImageWriterHelper(FileName, GUID, VolumeNumber, DeviceIndex, StartSector, Drives, Disposition) {
  // A level other than 0 is what tells the reader that the slice consists of indexed blocks. The
  // base constructor has already written the header, so it is written again with the level; 1
  // stands until SetCompression is called.
  FCompressionLevel = 1;
  FFileHeader.CompressionLevel = 1;
  FlushFileHeader();
  // The first index page follows the header and the first block follows the page: 512 + 1024 =
  // 1536.
  FCurrentChunkIndexPos = 512;
  FlushChunkIndex();
  FPosition = 1536;
}

// Rewrites the whole page of the current group in its place, so entries not yet filled stand as
// zeros.
void TDiskImageWriterHelperCompressed::FlushChunkIndex() {
  uint8_t raw[1024];
  ChunksIndexToBytes(FCurrentChunkIndex, raw);
  WriteBytes(raw, 1024, FCurrentChunkIndexPos);
}

void TDiskImageWriterHelperCompressed::SetCompression(Byte Level) {
  // Level 0 in the header would declare the slice uncompressed, although its index page is already
  // in the file.
  if (Level == 0) return;
  const Byte old = FFileHeader.CompressionLevel;
  FFileHeader.CompressionLevel = Level;
  try {
    FlushFileHeader();
  } catch (...) {
    FFileHeader.CompressionLevel = old;
    throw;
  }
  FCompressionLevel = Level;
}

// One call makes one block. The reader finds blocks by dividing sector numbers, so each call
// except the last of a slice must pass a full block. DoCopyDisk keeps to this: only the end of the
// copied range is shorter.
void TDiskImageWriterHelperCompressed::Write(const void* Buffer, Cardinal Count) {
  const uLong rawLen = uLong(Count) * FFileHeader.BytesPerSector;
  // Level 1 packs fastest, level 3 is zlib's strongest, and other values use its default.
  const int level = FCompressionLevel == 1 ? 1 : FCompressionLevel == 3 ? 9 : Z_DEFAULT_COMPRESSION;
  FPacked.resize(compressBound(rawLen));
  uLongf packedLen = FPacked.size();
  // The size must be truly smaller: a block of equal length would be taken for a raw one on
  // reading. If packing fails or gains nothing, the sectors are stored as they are.
  const bool packed = compress2(FPacked.data(), &packedLen, static_cast<const Bytef*>(Buffer), rawLen, level) == Z_OK &&
                      packedLen < rawLen;
  const void* data = packed ? static_cast<const void*>(FPacked.data()) : Buffer;
  const size_t len = packed ? packedLen : rawLen;
  WriteBytes(data, len, FPosition);
  FPosition += len;
  // A running total within the group: blocks of 500 and 400 bytes leave the entries 500 and 900.
  FCurrentChunkIndexValue += static_cast<Cardinal>(len);
  FCurrentChunkIndex.OffsetToNextBlock[FCurrentChunkIndexItem] = FCurrentChunkIndexValue;
  ++FCurrentChunkIndexItem;
  // Written after the data and before the header, so the sector count does not include a block
  // that has no index entry yet.
  FlushChunkIndex();
  if (FCurrentChunkIndexItem == static_cast<Integer>(INDEX_ITEMS_COUNT)) {
    // The page is full, so the next one goes right behind the last block. From 512 with 70000
    // bytes of blocks it lands at 71536, where the reader's forward walk looks for it, and blocks
    // continue at 72560. The new page may stay empty if the slice ends here; the reader derives
    // the groups from the sector count.
    FCurrentChunkIndexPos += FCurrentChunkIndexValue + 1024;
    FCurrentChunkIndexItem = 0;
    FCurrentChunkIndexValue = 0;
    FCurrentChunkIndex = TChunksIndex{};
    FlushChunkIndex();
    FPosition = FCurrentChunkIndexPos + 1024;
  }
  FFileHeader.SectorsCount += Count;
  FFileHeader.LastChunkSectorsCount = Count;
  FlushFileHeader();
}

bool TDiskImageWriter::CreateMainFile(std::string& FileName) {
  for (;;) {
    // The earlier slice names must be read before Create replaces the old descriptor, as
    // SliceDisposition needs them. The list is built anew at each attempt.
    FEarlierSlices.clear();
    // No earlier descriptor there (the usual case) leaves no earlier slices.
    (void)TDiskImageReader::ReadFilesList(FileName, FEarlierSlices);
    const std::string text = std::string("[SIGNATURE]\r\nSIGNATURE=") + MainFileSign + "\r\n";
    TWritableFile f;
    std::string err;
    if (f.Create(FileName, TCreateDisposition::ReplaceExisting, err) && f.WriteAt(text.data(), text.size(), 0, err))
      return true;
    // Lets go of the file before the handler is asked and before another attempt.
    f.Close();
    TDiskCopyErrorAction action = dceaAbort;
    if (!OnFileCreateError) return false;
    OnFileCreateError(FileName, action);
    if (action != dceaRetry) return false;
  }
}

// An existing file may be replaced only if the earlier descriptor listed it and it still begins
// with the slice signature. Otherwise the slice has to be a new file, so a foreign file that
// happens to have its name is not overwritten.
TCreateDisposition TDiskImageWriter::SliceDisposition(const std::string& FileName) const {
  for (const auto& earlier : FEarlierSlices) {
    if (!SameFile(earlier, FileName)) continue;
    TReadOnlyDevice f;
    std::string err;
    char sign[8];
    if (f.Open(FileName, err) && !f.IsBlockDevice() && f.ReadAt(sign, 8, 0, err) == 8 &&
        std::memcmp(sign, FileSign, 8) == 0)
      return TCreateDisposition::ReplaceExisting;
  }
  return TCreateDisposition::CreateNew;
}

std::unique_ptr<TDiskImageWriterHelper> TDiskImageWriter::CreateNewVolume(std::string& FileName, Byte Level,
                                                                          const TGUID& GUID, Word Number,
                                                                          Integer DeviceIndex, uint64_t StartSector,
                                                                          TDrives* Drives) {
  for (;;) {
    try {
      // Decided again at each attempt, as the file may have changed while the handler was asked.
      const TCreateDisposition how = SliceDisposition(FileName);
      if (Level == 0)
        return std::make_unique<TDiskImageWriterHelperSimple>(FileName, GUID, Number, DeviceIndex, StartSector, Drives,
                                                              how);
      return std::make_unique<TDiskImageWriterHelperCompressed>(FileName, GUID, Number, DeviceIndex, StartSector,
                                                                Drives, how);
    } catch (const EStreamError&) {
    }
    // Reached after an EStreamError; other exceptions go on to the caller. A null result means
    // that the handler did not ask for a retry, or that there is none.
    TDiskCopyErrorAction action = dceaAbort;
    if (!OnFileCreateError) return nullptr;
    OnFileCreateError(FileName, action);
    if (action != dceaRetry) return nullptr;
  }
}

TCopyDiskResult TDiskImageWriter::CopyDisk(std::string FileName, Byte CompressionLevel, Int64 MaxVolumeSize,
                                           TSector SectorsCount, TSector FirstSector, const TItemID& DiskId,
                                           TDrives* Drives) {
  // The results of the previous copy go first. The file list is filled again only by a complete
  // copy, while the bad sector count and runs may also stand after one that failed.
  LastImageFiles.clear();
  LastBadSectors = 0;
  LastBadRuns.clear();
  std::vector<std::string> written;
  // One open handle on the source for the whole copy.
  const Integer source = Drives ? Drives->GetItemIndexById(DiskId) : -1;
  if (source >= 0) Drives->KeepDeviceOpen(source);
  struct TRelease {
    TDrives* D;
    ~TRelease() {
      // Runs on each way out, including an exception, so the source is not kept open after the
      // copy.
      if (D) D->KeepDeviceOpen(-1);
    }
  } release{source >= 0 ? Drives : nullptr};
  const TCopyDiskResult r =
      DoCopyDisk(FileName, CompressionLevel, MaxVolumeSize, SectorsCount, FirstSector, DiskId, Drives, written);
  if (r != cdrOk && !KeepIncomplete) {
    // The slices first: a descriptor without them is refused by every reader anyway.
    std::error_code e;
    // Written lists just the files this copy created, with the descriptor first, so going
    // backwards removes it last. Errors from remove are ignored, and the result stays that of the
    // copy.
    for (auto it = written.rbegin(); it != written.rend(); ++it) std::filesystem::remove(*it, e);
  }
  return r;
}

// A read tells how many sectors were filled with zeros, not which. All filled sectors are among
// the all-zero ones, so if there are no more of those than Filled, they are the bad ones.
// Otherwise some were really zero on the disk, and each candidate is read again alone: with 2
// filled and 5 zero sectors, five single reads decide.
void TDiskImageWriter::NoteBadSectors(TDrives& Drives, Integer Index, TSector First, Cardinal Count, Cardinal Filled,
                                      const uint8_t* Buffer, Cardinal SectorSize, bool* Cancel) {
  std::vector<Cardinal> zero;
  for (Cardinal i = 0; i < Count; ++i)
    if (AllZero(Buffer + size_t(i) * SectorSize, SectorSize)) zero.push_back(i);
  std::vector<Cardinal> bad;
  if (zero.size() <= Filled) {
    bad = std::move(zero);
  } else {
    std::vector<uint8_t> one(SectorSize);
    for (const Cardinal i : zero) {
      if (Cancel && *Cancel) break;
      Cardinal filled = 0;
      // A sector that can be read this time is not recorded, so the runs may hold fewer sectors
      // than LastBadSectors counts.
      if (!Drives.ReadSectors(Index, First + i, 1, one.data(), Cancel, &filled) || filled > 0) bad.push_back(i);
    }
  }
  for (const Cardinal i : bad) {
    const TSector s = First + i;
    // Sectors arrive in rising order, within a call and from one call to the next, so looking at
    // the last run is enough: 10, 11, 12 become {10,3}.
    if (!LastBadRuns.empty() && LastBadRuns.back().First + LastBadRuns.back().Count == s) ++LastBadRuns.back().Count;
    else LastBadRuns.push_back({s, 1});
  }
}

// The outer loop makes one pass per slice, the inner one per block. Each file enters Written as
// soon as it exists, so CopyDisk can remove it whatever happens next. Exceptions from the writing
// part are caught and become cdrFailed.
TCopyDiskResult TDiskImageWriter::DoCopyDisk(std::string& FileName, Byte CompressionLevel, Int64 MaxVolumeSize,
                                             TSector SectorsCount, TSector FirstSector, const TItemID& DiskId,
                                             TDrives* Drives, std::vector<std::string>& Written) {
  const Integer index = Drives ? Drives->GetItemIndexById(DiskId) : -1;
  if (index < 0) return sdrDiskNotFound;
  if (CompressionLevel > 3) return cdrFailed;
  const Cardinal S = Drives->GetSectorSize(index);
  if (S == 0) return cdrFailed;
  // A range past 64 bits is no range of any device.
  if (FirstSector > UINT64_MAX - SectorsCount) return cdrFailed;
  bool cancel = false;
  TVolumeSpaceProvider space = VolumeSpace ? VolumeSpace : TVolumeSpaceProvider(&QueryVolumeSpace);
  // Never write over a file the source device is read from.
  const std::vector<std::string> sourceFiles = Drives->GetSourceFiles(index);
  auto isSource = [&](const std::string& f) {
    for (const auto& s : sourceFiles)
      if (SameFile(f, s)) return true;
    return false;
  };
  std::vector<std::unique_ptr<TDiskImageWriterHelper>> slices;
  try {
    for (;;) {
      // The source test comes first because CreateMainFile replaces the file it is given.
      if (!isSource(FileName) && CreateMainFile(FileName)) {
        Written.push_back(FileName);
        break;
      }
      TDiskCopyErrorAction action = dceaAbort;
      // CreateMainFile has already asked the handler about its own failures, so only a clash with
      // a source file is put to the handler here.
      if (!isSource(FileName) || !OnFileCreateError) return cdrCanceled;
      OnFileCreateError(FileName, action);
      if (action != dceaRetry) return cdrCanceled;
    }
    TGUID guid;
    RandomGUID(guid);
    std::filesystem::path mainPath(FileName);
    // A descriptor "a.x" in folder d gives the base "d/a", and the first slice is "d/a.part1" plus
    // the extension.
    std::string base = (mainPath.parent_path() / mainPath.stem()).string();
    std::string sliceName = base + ".part1" + DiskImageVolumeFileExtension;
    for (;;) {
      if (isSource(sliceName)) {
        TDiskCopyErrorAction action = dceaAbort;
        if (!OnFileCreateError) return cdrCanceled;
        OnFileCreateError(sliceName, action);
        if (action != dceaRetry) return cdrCanceled;
        // The name is tested again after a retry, before anything is created.
        continue;
      }
      auto slice = CreateNewVolume(sliceName, CompressionLevel, guid, 0, index, FirstSector, Drives);
      if (!slice) return cdrCanceled;
      Written.push_back(slice->FileName());
      slices.push_back(std::move(slice));
      break;
    }
    {
      // Later slices are named after the first slice's actual path. Taking the stem twice removes
      // the extension and then ".part1".
      std::filesystem::path p0(slices[0]->FileName());
      base = (p0.parent_path() / p0.stem().stem()).string();
    }
    std::vector<uint8_t> buffer(size_t(SECTORS_PER_COMPRESSION_BLOCK) * S);
    const std::string mainFolder = FolderOf(FileName);
    uint64_t copied = 0;
    const uint64_t total = SectorsCount;
    uint64_t next = FirstSector;
    auto progress = [&](const std::string& name) {
      if (OnProgress) OnProgress(51, Int64(total), Int64(copied), Utf8ToWide(name), cancel);
    };
    while (copied < total && !cancel) {
      TDiskImageWriterHelper& cur = *slices.back();
      {
        // The slice is entered in the descriptor before its data is written, so a stopped copy
        // that is kept lists the slices it has begun.
        TIniFile ini(FileName);
        ini.WriteInteger("FILESLIST", "COUNT", static_cast<long long>(slices.size()));
        const std::string& f = cur.FileName();
        ini.WriteString("FILESLIST", "FILE" + std::to_string(slices.size()),
                        FolderOf(f) == mainFolder ? std::filesystem::path(f).filename().string() : f);
        if (!ini.UpdateFile()) throw EStreamError(WRITE_ERROR_STR);
      }
      cur.SetCompression(CompressionLevel);
      const std::string sliceFolder = FolderOf(cur.FileName());
      const bool onFAT = space(sliceFolder.empty() ? "." : sliceFolder).IsFAT;
      progress(cur.FileName());
      while (copied < total && !cancel) {
        const Cardinal n = static_cast<Cardinal>(std::min<uint64_t>(SECTORS_PER_COMPRESSION_BLOCK, total - copied));
        const uint64_t bytes = uint64_t(n) * S;
        // The limits are tested with the unpacked size, since the packed one is not known yet; a
        // compressed slice may therefore end a little early. Leaving the inner loop leads to the
        // next slice, and nothing has been read for this block yet.
        if (onFAT && cur.FileSize() + bytes > FAT_MAX_FILE_SIZE) break;
        // Asked again for each block, as the copy itself and other programs use up the space. If
        // the query fails, free space sets no limit.
        const TVolumeSpaceInfo vi = space(sliceFolder.empty() ? "." : sliceFolder);
        if (vi.Ok && vi.FreeBytes < MIN_FREE_SPACE) break;
        if (MaxVolumeSize > 0 && cur.FileSize() + bytes > uint64_t(MaxVolumeSize)) break;
        // Unreadable sectors come as zeros, counted as filled; a read that fails as a whole (the device gone)
        // is made again sector by sector, as zeros where those fail too.
        Cardinal filled = 0;
        if (!Drives->ReadSectors(index, next, n, buffer.data(), &cancel, &filled)) {
          if (cancel) break;
          // The count of the failed call is dropped, as the single reads below count anew.
          filled = 0;
          for (Cardinal i = 0; i < n && !cancel; ++i) {
            uint8_t* p = buffer.data() + size_t(i) * S;
            Cardinal f = 0;
            if (!Drives->ReadSectors(index, next + i, 1, p, &cancel, &f)) {
              std::memset(p, 0, S);
              f = 1;
            }
            filled += f;
          }
        }
        // After a cancel the buffer may be filled only in part, so it must not be written.
        if (cancel) break;
        if (filled > 0) {
          LastBadSectors += filled;
          NoteBadSectors(*Drives, index, next, n, filled, buffer.data(), S, &cancel);
          if (cancel) break;
        }
        cur.Write(buffer.data(), n);
        copied += n;
        next += n;
        progress(cur.FileName());
      }
      // Past this point a limit ended the slice while sectors remain to be copied.
      if (copied >= total || cancel) break;
      const Cardinal n = static_cast<Cardinal>(std::min<uint64_t>(SECTORS_PER_COMPRESSION_BLOCK, total - copied));
      const uint64_t bytes = uint64_t(n) * S;
      const TVolumeSpaceInfo vi = space(sliceFolder.empty() ? "." : sliceFolder);
      std::string name = base + ".part" + std::to_string(slices.size() + 1) + DiskImageVolumeFileExtension;
      // With space still left on a FAT volume, the file size limit is taken as the reason, and the
      // next slice can go beside this one without a question.
      const bool fatLimit = onFAT && vi.FreeBytes > MIN_FREE_SPACE;
      const bool sizeLimit = MaxVolumeSize > 0 && cur.FileSize() + bytes > uint64_t(MaxVolumeSize);
      // A slice limit below one block would make empty slices for ever.
      if (sizeLimit && cur.Header().SectorsCount == 0) return cdrFailed;
      // Neither size limit applies, so the space has run out. The handler may make room; any
      // answer except dceaAbort goes on to the next slice.
      if (!fatLimit && !sizeLimit) {
        if (!OnNotEnoughFreeSpace) return cdrFailed;
        TDiskCopyErrorAction action = dceaRetry;
        OnNotEnoughFreeSpace(name, action);
        if (action == dceaAbort) return cdrCanceled;
      }
      // Number and total are 16-bit fields: the last slice allowed has number 65534 and the total
      // 65535.
      if (slices.size() >= 0xFFFF) return cdrFailed;
      // A name that belongs to a source file ends the copy as canceled, without asking the
      // handler.
      auto slice = isSource(name) ? nullptr
                                  : CreateNewVolume(name, CompressionLevel, guid, static_cast<Word>(slices.size()),
                                                    index, next, Drives);
      if (!slice) return cdrCanceled;
      Written.push_back(slice->FileName());
      // Done before the new slice joins the list, as its header was created with the new total
      // already.
      for (auto& s : slices) s->NewVolumeAdded();
      slices.push_back(std::move(slice));
    }
    // The record before the slices are finished: a finished image, or a stopped one that is kept, carries it.
    if (!TDiskImageReader::WriteUnreadableRuns(FileName, LastBadRuns)) return cdrFailed;
    // A canceled copy passes here too, so slices that are kept have their dirty mark cleared.
    for (auto& s : slices) s->Finalize();
  } catch (...) {
    return cdrFailed;
  }
  if (cancel) return cdrCanceled;
  for (auto& s : slices) LastImageFiles.push_back(s->FileName());
  return cdrOk;
}

// ---- the image as a device ----------------------------------------------------------------------------

const TStaticClass TST_DiskImage::Class = {"TST_DiskImage", CLSCD_DiskImage, 2, "Disk Image", &TStaticTree::Class,
                                           &CreateStaticObject<TST_DiskImage>};

TST_DiskImage::TST_DiskImage(TStaticTree* Owner) : TStaticTree(Owner) {}

TST_DiskImage::~TST_DiskImage() = default;

// Null for a child of another type. GetVolumesCount counts all children, so callers going through
// the indexes must test the result.
TSL_SimpleVolume* TST_DiskImage::GetVolumes(Integer Index) const {
  return dynamic_cast<TSL_SimpleVolume*>(GetChildren(Index));
}

Integer TST_DiskImage::GetVolumesCount() const { return GetChildrensCount(); }

bool TST_DiskImage::Open(std::string& ErrorMsg) {
  // The old reader is dropped before anything else, so a failed attempt leaves the device closed,
  // with the cause in ErrorMsg. Exceptions derived from std::exception do not leave this method.
  ErrorMsg.clear();
  FReader.reset();
  bool ok = false;
  try {
    const TDiskImageReaderClass* cls = GetDiskImageReaderClass(FMainFile);
    std::vector<std::string> files;
    std::string reason;
    if (!cls->ReadFilesList(FMainFile, files, reason))
      throw EDiskImageOpenError("Cannot open file " + FMainFile + (reason.empty() ? "" : ": " + reason));
    auto reader = cls->Create(files, FIgnoreIntegrityErrors);
    FFilesList = files;
    FDiskSectorsCount = reader->DiskSectorsCount();
    FDiskSectorsPerTrack = reader->DiskSectorsPerTrack();
    FDiskHeads = reader->DiskHeads();
    FDiskBytesPerSector = reader->DiskBytesPerSector();
    FSectorSize = FDiskBytesPerSector;
    FImageSectorsCount = reader->SectorsCount();
    FImageStartSector = reader->StartSector();
    FDiskFriendlyName = reader->DiskFriendlyName();
    FImageGUID = reader->DiskImageGUID();
    // Whole cylinders, rounded down: 16 heads of 63 sectors make 1008 per cylinder, so 1000000
    // sectors give 992. Heads or sectors of 0 give 0 instead of a division by zero, and the
    // product is formed in 64 bits so that it cannot overflow 32.
    FDiskCylinders = (FDiskHeads != 0 && FDiskSectorsPerTrack != 0)
                         ? Cardinal(std::clamp<Int64>(FDiskSectorsCount / (Int64(FDiskHeads) * FDiskSectorsPerTrack),
                                                      0, UINT32_MAX))
                         : 0;
    FGotImageInfo = true;
    // Only the standard reader's descriptor can carry the record.
    FUnreadable.clear();
    if (cls == &TDiskImageReader::Class) FUnreadable = TDiskImageReader::ReadUnreadableRuns(FMainFile);
    // Handed over last, so ReadSectors finds a reader only when all of the steps before have
    // succeeded.
    FReader = std::move(reader);
    ok = true;
  } catch (const std::exception& e) {
    ErrorMsg = e.what();
    ok = false;
  }
  FOpened = ok;
  return ok;
}

bool TST_DiskImage::ReadSectors(TSector Sector, Cardinal Count, void* Buffer) {
  // Reads from the slices, then zeroes what the record calls unreadable and counts those bytes, so
  // the gaps of the source show up again when the image is read.
  if (!FReader) {
    LastReadError = "Disk Image is not opened for reading.";
    LastReadErrorSector = Sector;
    return false;
  }
  if (!FReader->ReadSectors(Buffer, Sector, Count)) {
    LastReadError = FReader->LastReadError;
    LastReadErrorSector = FReader->LastReadErrorSector;
    return false;
  }
  if (FUnreadable.empty() || Count == 0) return true;
  // The first run that ends after Sector, then every run that starts before the read's end.
  const TSector end = Sector + Count;
  // Searching by run ends works because the runs are sorted and do not overlap, so their ends rise
  // as well. For sector 15 the run {10,5} is passed over, as it ends just before 15; for sector 14
  // it is found.
  auto it = std::upper_bound(FUnreadable.begin(), FUnreadable.end(), Sector,
                             [](TSector s, const TUnreadableSectorRun& r) { return s < r.First + r.Count; });
  UInt64 zeroed = 0;
  for (; it != FUnreadable.end() && it->First < end; ++it) {
    // The part common to read and run. Reading 10 sectors from 100 with the run {95,8} gives from
    // 100 and to 103, so the first three sectors of Buffer are zeroed.
    const TSector from = std::max(Sector, it->First), to = std::min(end, it->First + it->Count);
    // The reader's sectors are the image's own.
    const size_t bps = FDiskBytesPerSector;
    std::memset(static_cast<uint8_t*>(Buffer) + size_t(from - Sector) * bps, 0, size_t(to - from) * bps);
    zeroed += UInt64(to - from) * bps;
  }
  // Reported to the tree's read as the zeros of sectors let go on a failing disk are.
  if (zeroed > 0)
    if (TMediumReadNotes* notes = CurrentMediumReadNotes()) notes->ZeroedBytes += zeroed;
  return true;
}

// The order of the writes is the stored format: LoadFromStream reads the same fields in the same
// order, so a change has to be made in both.
void TST_DiskImage::SaveToStream(TStream& Stream) const {
  TStaticTree::SaveToStream(Stream);
  StreamWriteString(Stream, FMainFile);
  std::string text;
  // Each name ends with a line break, and LoadFromStream splits the text there again.
  for (const auto& f : FFilesList) text += f + "\r\n";
  StreamWriteString(Stream, text);
  StreamWriteBoolean(Stream, FOpened);
  StreamWriteInteger(Stream, FInternalIndex);
  StreamWriteBoolean(Stream, FGotImageInfo);
  StreamWriteBoolean(Stream, FIgnoreIntegrityErrors);
  StreamWriteInteger(Stream, FDiskSectorsPerTrack);
  // 32-bit fields: an image of larger sector numbers is told by the mark, and takes both from its slices at Open.
  auto stored = [](TSector v) { return FitsIn<Cardinal>(v) ? Cardinal(v) : Cardinal(UINT32_MAX); };
  // An image of 2^32 sectors, for example, does not fit and is stored as 4294967295.
  StreamWriteInteger(Stream, stored(FImageSectorsCount));
  StreamWriteInteger(Stream, FDiskCylinders);
  StreamWriteInteger(Stream, stored(FImageStartSector));
  StreamWriteInteger(Stream, FDiskHeads);
  StreamWriteInt64(Stream, FDiskSectorsCount);
  StreamWriteString(Stream, FDiskFriendlyName);
  StreamWriteGUID(Stream, FImageGUID);
  StreamWriteInteger(Stream, FSignature);
  StreamWriteDynamicInfo(Stream, FDynInfo);
  // These two belong to class version 2 and must stay last, because a stream of version 1 ends
  // before them.
  StreamWriteInteger(Stream, FDiskBytesPerSector);
  StreamWriteInteger(Stream, FSectorSize);
  FOpenedAtSaveTime = FOpened;
}

// Restores the description of the image but no reader: the device is closed afterwards, and Open
// has to be called before it can read. FOpenedAtSaveTime tells whether it was open when saved.
void TST_DiskImage::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  FReader.reset();
  FOpened = false;
  TStaticTree::LoadFromStream(Stream, OnGetVersion);
  FMainFile = StreamReadString(Stream);
  const std::string text = StreamReadString(Stream);
  FFilesList.clear();
  size_t start = 0;
  while (start < text.size()) {
    // Splits at either character, so "\r\n" yields an empty piece that the next test drops:
    // "a\r\nb\r\n" gives a and b.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) FFilesList.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  FOpenedAtSaveTime = StreamReadBoolean(Stream);
  FInternalIndex = StreamReadInteger(Stream);
  FGotImageInfo = StreamReadBoolean(Stream);
  FIgnoreIntegrityErrors = StreamReadBoolean(Stream);
  FDiskSectorsPerTrack = static_cast<Cardinal>(StreamReadInteger(Stream));
  FImageSectorsCount = static_cast<Cardinal>(StreamReadInteger(Stream));  // the mark 0xFFFFFFFF: see Open
  FDiskCylinders = static_cast<Cardinal>(StreamReadInteger(Stream));
  FImageStartSector = static_cast<Cardinal>(StreamReadInteger(Stream));
  FDiskHeads = static_cast<Cardinal>(StreamReadInteger(Stream));
  FDiskSectorsCount = StreamReadInt64(Stream);
  FDiskFriendlyName = StreamReadString(Stream);
  FImageGUID = StreamReadGUID(Stream);
  FSignature = static_cast<Cardinal>(StreamReadInteger(Stream));
  FDynInfo = StreamReadDynamicInfo(Stream);
  // The values for a version 1 stream, which has neither field. Reading them there regardless
  // would consume bytes that belong to whatever follows in the stream.
  FDiskBytesPerSector = 512;
  FSectorSize = 512;
  if (OnGetVersion(Class) > 1) {
    FDiskBytesPerSector = static_cast<Cardinal>(StreamReadInteger(Stream));
    FSectorSize = static_cast<Cardinal>(StreamReadInteger(Stream));
  }
}

// The standard reader is the fallback for every name no registered reader claims.
void RegisterKWDiskImages() {}

void UnregisterKWDiskImages() { UnregisterDiskImageReaders(); }

}  // namespace kw
