/*
 * Writes an HFS+ disk image front to back: driver descriptor, partition map and a provisional
 * volume header first, then the forks of the files, and in Finalize the catalog, the other volume
 * files and the final headers. FCurCluster, the first free block of the volume, ties the steps
 * together: SetSectorsCount moves it along with the size fields of the headers, and a new fork
 * starts there. A TDMGFileStream passes its bytes to StreamWrite, and one must be destroyed before
 * the next is created because they share one write position. Folders and files are kept in the
 * catalog object until Finalize writes them.
 */
#include "engine/jobs/KWDMGWriter.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "engine/hfs/structures/KWHFSUnicode.h"
#include "engine/jobs/KWDMGWriterInternal.h"

namespace kw {

namespace {

constexpr Int64 kFirstDataBlock = 67;  // device block after the volume header
constexpr Cardinal kVolumeAttributes = 0x8180;  // hardware lock, unmounted, software lock
constexpr Cardinal kExtentsNodes = 2;
// Data may not push the volume past 32-bit block numbers: leave room for the metadata written last.
constexpr Int64 kMaxDataBlocks = Int64(UINT32_MAX) - (Int64(1) << 24);

// The records stay in host byte order in memory because they are changed and written again later.
// The swap is its own inverse, so the second call restores the record, also when the write throws.
template <typename T>
void WriteBigEndian(TStream64& Stream, T& Record) {
  ToIntelByteOrder(Record);
  try {
    Stream.WriteBuffer(&Record, sizeof Record);
  } catch (...) {
    ToIntelByteOrder(Record);
    throw;
  }
  ToIntelByteOrder(Record);
}

void SetName(char (&Field)[32], const char* Text) {
  std::memset(Field, 0, sizeof Field);
  std::strncpy(Field, Text, sizeof Field - 1);
}

// Node 0 of an empty extents overflow B-tree: the descriptor, the header record and the map's first byte.
std::array<Byte, kDMGBlockSize> ExtentsHeaderBlock() {
  // The descriptor takes bytes 0 to 13 and the 106-byte header record 14 to 119; the 128 reserved
  // bytes up to 247 stay zero. Bit 0x80 of the map marks node 0 as used, which agrees with bthFree
  // = 1 of two nodes.
  std::array<Byte, kDMGBlockSize> b{};
  THFSBTreeNodeDescriptor d{};
  d.ndType = ndHdrNode;
  d.ndNRecs = 3;
  THFSBTHeaderRec h{};
  h.bthNodeSize = kDMGCatalogNodeSize;
  h.bthKeyLen = 10;
  h.bthNNodes = kExtentsNodes;
  h.bthFree = 1;
  h.bthClumpSize = 0x003E6000;
  h.bthAttributes = 2;  // kBTBigKeysMask
  ToIntelByteOrder(d);
  ToIntelByteOrder(h);
  std::memcpy(&b[0], &d, sizeof d);
  std::memcpy(&b[14], &h, sizeof h);
  b[248] = 0x80;
  return b;
}

// A volume identifier no other image is likely to carry; never 0, which stands for none.
UInt64 NewVolumeIdentifier() {
  UInt64 Id = 0;
  if (::getrandom(&Id, sizeof Id, 0) != ssize_t(sizeof Id)) {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    Id = (UInt64(Now.tv_sec) << 32 ^ UInt64(Now.tv_nsec)) * 0x9E3779B97F4A7C15ull ^ UInt64(::getpid());
  }
  return Id ? Id : 1;
}

}  // namespace

TDateTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // TDateTime counts days from 30 December 1899, and 1 January 1970 is day 25569; 43200 seconds
  // after that gives 25569.5.
  const double utc = static_cast<double>(now.tv_sec) / 86400.0 + 25569.0;
  return LocalTimeFromUTCTime(utc);
}

// ---- TDMGFileStream ----------------------------------------------------------------------------------

TDMGFileStream::TDMGFileStream(TDMGWriter& Owner, TCatalogNode& Node, TForkType ForkType)
    : FOwner(Owner), FNode(Node), FForkType(ForkType) {
  FOwner.StreamCreated();
}

// The stream refers to the writer and the catalog node, so it must be destroyed before them. Its
// end pads the fork and frees the writer for the next one.
TDMGFileStream::~TDMGFileStream() { FOwner.StreamGone(); }

Int64 TDMGFileStream::Read64(void*, Int64) { throw EStreamError(sWriteOnlyStream); }

Int64 TDMGFileStream::Write64(const void* Buffer, Int64 Count) {
  return FOwner.StreamWrite(FNode, FForkType, Buffer, Count);
}

Int64 TDMGFileStream::Seek64(Int64, Word) { throw EStreamError(sWriteOnlyStream); }

// ---- TDMGWriter --------------------------------------------------------------------------------------

namespace {

// A stream over a descriptor it closes.
class TOwnedHandleStream : public THandleStream64 {
public:
  using THandleStream64::THandleStream64;
  ~TOwnedHandleStream() override { ::close(FHandle); }
};

}  // namespace

TDMGWriter::TDMGWriter(int Handle, const std::string& VolumeName)
    : TDMGWriter(std::make_unique<TOwnedHandleStream>(Handle), VolumeName) {}

TDMGWriter::TDMGWriter(const std::string& FileName, const std::string& VolumeName)
    : TDMGWriter(std::make_unique<TFileStream64>(FileName, fmCreate, TFileRights::User), VolumeName) {}

TDMGWriter::TDMGWriter(std::unique_ptr<THandleStream64> Stream, const std::string& VolumeName)
    : FDMGStream(std::move(Stream)) {
  FCatalog = std::make_unique<TDMGCatalog>(Utf8ToWide(VolumeName));

  FDrvDesc.sbSig = kAppleDDSigWord;
  FDrvDesc.sbBlkSize = kDMGBlockSize;
  FDrvDesc.sbBlkCount = 4;

  FPMapPM.pmSig = kApplePMSigWord;
  FPMapPM.pmMapBlkCnt = 2;
  FPMapPM.pmPyPartStart = 1;
  FPMapPM.pmPartBlkCnt = kDMGVolumeStartBlock - 1;
  SetName(FPMapPM.pmPartName, "Apple");
  SetName(FPMapPM.pmParType, "Apple_partition_map");
  FPMapPM.pmDataCnt = kDMGVolumeStartBlock - 1;
  FPMapPM.pmPartStatus = 3;

  FPMapHFS.pmSig = kApplePMSigWord;
  FPMapHFS.pmMapBlkCnt = 2;
  FPMapHFS.pmPyPartStart = kDMGVolumeStartBlock;
  SetName(FPMapHFS.pmPartName, "Apple_HFS_Untitled1");
  SetName(FPMapHFS.pmParType, "Apple_HFS");
  FPMapHFS.pmPartStatus = 0x40000013;
  std::memcpy(FPMapHFS.pmPad, "goon", 4);  // pmDriverSignature, kept as bytes

  const Cardinal created = DateTimeToHFSDate(CurrentLocalTime());
  FVH.vhSignature = kHFSPlusSigWord;
  FVH.vhVersion = 4;
  FVH.vhAttributes = kVolumeAttributes;
  FVH.vhLastMountedVersion = BE32("10.0");  // the swap to disk order leaves the text as it reads
  FVH.vhDateCreated = created;
  FVH.vhDateModified = created;
  FVH.vhBlockSize = kDMGBlockSize;
  FVH.vhTotalBlocks = 3;
  FVH.vhRsrcClumpSize = 65536;
  FVH.vhDataClumpSize = 65536;
  FVH.vhNextCatalogID = kHFSFirstUserCatalogNodeID;
  FVH.vhWriteCount = 1;
  FVH.vhEncodingsBitmap = 1;
  // High word first: once each word is swapped to big-endian, the eight bytes read as one number,
  // which is how TDMGImageFiles takes them.
  const UInt64 Id = NewVolumeIdentifier();
  FVH.vhFinderInfo[6] = Cardinal(Id >> 32);
  FVH.vhFinderInfo[7] = Cardinal(Id);
  // Blocks 0 and 1 are the boot blocks and block 2 holds the volume header, so data begins at
  // block 3, which is device block 67.
  FCurCluster = 3;

  FlushHeaders();
  SeekToBlock(kFirstDataBlock);
  FCurFolderID = kHFSRootFolderID;
}

TDMGWriter::~TDMGWriter() = default;

// FWritePos has to follow the stream's position, as StreamWrite and StreamGone compute block
// counts from it without asking the stream.
void TDMGWriter::SeekToBlock(Int64 DeviceBlock) {
  const Int64 pos = DeviceBlock * kDMGBlockSize;
  if (FDMGStream->Seek64(pos, soFromBeginning) != pos) throw EStreamError("Seek error in the DMG image");
  FWritePos = pos;
}

void TDMGWriter::FlushHeaders() {
  const Int64 back = FDMGStream->GetPosition();
  if (FDMGStream->Seek64(0, soFromBeginning) != 0) throw EStreamError("Seek error in the DMG image");
  WriteBigEndian(*FDMGStream, FDrvDesc);
  WriteBigEndian(*FDMGStream, FPMapPM);
  WriteBigEndian(*FDMGStream, FPMapHFS);
  // These blocks reach from the partition entries over the boot blocks to the volume header: 3 +
  // 63 = 66, which is 1024 bytes into a volume starting at block 64.
  static const std::array<Byte, kDMGBlockSize * (kDMGVolumeStartBlock - 1)> zeros{};
  FDMGStream->WriteBuffer(zeros.data(), zeros.size());
  WriteBigEndian(*FDMGStream, FVH);
  if (FDMGStream->Seek64(back, soFromBeginning) != back) throw EStreamError("Seek error in the DMG image");
}

// Count is in device blocks from the start of the image. The range is checked before the first
// assignment, so a throw leaves the headers and FCurCluster as they were.
void TDMGWriter::SetSectorsCount(Int64 Count) {
  const Int64 volume = Count - kDMGVolumeStartBlock;
  // The driver descriptor counts the whole image in 32 bits, the volume's own blocks with it.
  if (volume < 0 || !FitsIn<Cardinal>(Count)) throw EStreamError("The HFS+ volume would exceed 2 TiB");
  FDrvDesc.sbBlkCount = static_cast<Cardinal>(Count);
  FPMapHFS.pmPartBlkCnt = static_cast<Cardinal>(volume);
  FPMapHFS.pmDataCnt = static_cast<Cardinal>(volume);
  FVH.vhTotalBlocks = static_cast<Cardinal>(volume);
  FCurCluster = static_cast<Cardinal>(volume);
}

void TDMGWriter::StreamCreated() { FStreamBusy = true; }

Int64 TDMGWriter::StreamWrite(TCatalogNode& Node, TForkType ForkType, const void* Buffer, Int64 Count) {
  try {
    // A full volume or an exception is reported as 0 bytes written, so the caller sees a short
    // write and not the cause.
    if (Count <= 0) return 0;
    const Int64 pos = FWritePos;
    if ((pos + Count + kDMGBlockSize - 1) / kDMGBlockSize - kDMGVolumeStartBlock > kMaxDataBlocks) return 0;
    const Int64 written = FDMGStream->Write64(Buffer, Count);
    FWritePos += written;
    // Rounded up to whole blocks: 1000 bytes written at 34304 (block 67) end at 35304, which gives
    // 69 blocks and FCurCluster 5.
    SetSectorsCount((pos + written + kDMGBlockSize - 1) / kDMGBlockSize);
    if (written > 0) (ForkType == fkData ? Node.Data.fileDataSize : Node.Data.fileResSize) += written;
    return written;
  } catch (...) {
    return 0;
  }
}

// Runs from a destructor, so no exception may leave it. After 1000 bytes written at 34304 the
// position is 488 bytes into its block, and 24 zeros fill it.
void TDMGWriter::StreamGone() {
  try {
    Int64& pos = FWritePos;
    static const std::array<Byte, kDMGBlockSize> zeros{};
    const Int64 pad = (kDMGBlockSize - pos % kDMGBlockSize) % kDMGBlockSize;
    pos += FDMGStream->Write64(zeros.data(), pad);
    SetSectorsCount((pos + kDMGBlockSize - 1) / kDMGBlockSize);
  } catch (...) {
    // The next fork starts on the next whole block all the same.
  }
  FStreamBusy = false;
}

bool TDMGWriter::CreateFolder(const std::u16string& Name, PHFSCommonInfo Info) {
  if (Name.empty()) return false;
  const std::u16string name = HFSPlusDecompose(Name);
  Cardinal id = 0;
  if (FCatalog->FolderExists(FCurFolderID, name, id)) return true;
  return FCatalog->CreateFolder(FCurFolderID, name, Info);
}

// Moves one level per call. At the root, ".." succeeds without moving, and an unknown name leaves
// the current folder as it was.
bool TDMGWriter::SetCurrentFolder(const std::u16string& Name) {
  if (Name.empty()) return false;
  if (Name == u".") return true;
  if (Name == u"..") {
    if (FCurFolderID != kHFSRootFolderID) {
      const Cardinal parent = FCatalog->ParentID(FCurFolderID);
      if (parent >= kHFSRootFolderID) FCurFolderID = parent;
    }
    return true;
  }
  Cardinal id = 0;
  if (!FCatalog->FolderExists(FCurFolderID, HFSPlusDecompose(Name), id)) return false;
  FCurFolderID = id;
  return true;
}

bool TDMGWriter::FolderExists(const std::u16string& Name) {
  Cardinal id = 0;
  return FCatalog->FolderExists(FCurFolderID, HFSPlusDecompose(Name), id);
}

bool TDMGWriter::FileExistsEx(const std::u16string& Name, Int64& Size) {
  return FCatalog->FileExists(FCurFolderID, HFSPlusDecompose(Name), Size);
}

bool TDMGWriter::RemoveFolder(const std::u16string& Name) {
  return FCatalog->DeleteFolder(FCurFolderID, HFSPlusDecompose(Name));
}

std::unique_ptr<TDMGFileStream> TDMGWriter::CreateFileStream(const std::u16string& Name, TForkType ForkType,
                                                             Cardinal Creator, Cardinal FileType,
                                                             PHFSCommonInfo Info) {
  if (FStreamBusy) throw EFCreateError(sStreamBusy);
  TCatalogNode* node = nullptr;
  Cardinal next = FCurCluster;
  if (!FCatalog->OpenFile(FCurFolderID, HFSPlusDecompose(Name), Creator, FileType, Info, ForkType, next, node)) {
    std::string text = sCannotCreateFile;
    text.replace(text.find("%s"), 2, WideToUtf8(Name));
    throw EFCreateError(text);
  }
  // The value in next after OpenFile, not the old end, decides where the fork starts.
  // SetSectorsCount stores it in FCurCluster, so it has to come before the seek.
  SetSectorsCount(Int64(next) + kDMGVolumeStartBlock);
  SeekToBlock(Int64(FCurCluster) + kDMGVolumeStartBlock);
  FLastFileID = node->Data.itemID;
  ++FStreamsCreated;
  return std::make_unique<TDMGFileStream>(*this, *node, ForkType);
}

bool TDMGWriter::RemoveFile(Cardinal ID) {
  if (FStreamBusy || FFinalized) return false;
  TCatalogSharedData d;
  if (!FCatalog->DeleteFile(ID, d)) return false;
  // The forks were written last, the resource fork after the data fork: what ends at the image's end is
  // given back, so that a write that failed for want of room leaves room for the catalog.
  Int64 next = FCurCluster;
  auto GiveBack = [&](Cardinal First, Int64 Size) {
    if (First != 0 && Int64(First) + (Size + kDMGBlockSize - 1) / kDMGBlockSize == next) next = First;
  };
  // Resource fork first, or the data fork would not end at next. With 1000 data bytes at block 3
  // and 100 resource bytes at block 5, next goes from 6 to 5 to 3. A fork followed by others keeps
  // its blocks.
  GiveBack(d.fileResCluster, d.fileResSize);
  GiveBack(d.fileDataCluster, d.fileDataSize);
  SetSectorsCount(next + kDMGVolumeStartBlock);
  return true;
}

Int64 TDMGWriter::EstimateSize(Int64 Size) const {
  const Int64 blocks = (Size + kDMGBlockSize - 1) / kDMGBlockSize;
  // Adds up the image so far, the new bytes and the metadata still to come. 9216 bytes are 18
  // blocks of 512, equal to the extents file's 16 and the two closing blocks.
  return (Int64(FCurCluster) + kDMGVolumeStartBlock) * kDMGBlockSize + Size +
         FCatalog->EstimatedExtraSize(blocks + FCurCluster) + 9216;
}

void TDMGWriter::Finalize() {
  if (FFinalized) return;
  // Set before the work, so a Finalize that throws is not repeated by a second call.
  FFinalized = true;
  // An unfinished fork may have left the position inside a block.
  SeekToBlock(Int64(FCurCluster) + kDMGVolumeStartBlock);

  // Catalog.
  THFSPlusForkData& cat = FVH.vhCatalogFile;
  cat = {};
  // The start of each metadata file is taken from FCurCluster before SetSectorsCount moves it past
  // that file.
  cat.extents.Extents[0].startBlock = FCurCluster;
  const Int64 catalogBytes = FCatalog->WriteCatalog(*FDMGStream);
  cat.logicalSize = static_cast<UInt64>(catalogBytes);
  cat.totalBlocks = static_cast<Cardinal>((catalogBytes + kDMGBlockSize - 1) / kDMGBlockSize);
  cat.extents.Extents[0].blockCount = cat.totalBlocks;
  SetSectorsCount(Int64(FCurCluster) + cat.totalBlocks + kDMGVolumeStartBlock);

  // Extents overflow file: an empty B-tree of two nodes.
  THFSPlusForkData& ext = FVH.vhExtentsFile;
  ext = {};
  ext.logicalSize = kExtentsNodes * kDMGCatalogNodeSize;
  ext.totalBlocks = 16;
  ext.extents.Extents[0] = {FCurCluster, 16};
  const std::array<Byte, kDMGBlockSize> header = ExtentsHeaderBlock();
  std::array<Byte, kDMGBlockSize> zero{};
  std::array<Byte, kDMGBlockSize> offsets{};
  // This is the last block of the 4096-byte node, so 510 is node byte 4094. The entries place the
  // header, reserved and map records at 14, 120 and 248; 4088, where this table starts, marks the
  // free space.
  PutBE16(&offsets[510], 14);
  PutBE16(&offsets[508], 120);
  PutBE16(&offsets[506], 248);
  PutBE16(&offsets[504], 4088);
  FDMGStream->WriteBuffer(header.data(), header.size());
  for (int i = 0; i < 6; ++i) FDMGStream->WriteBuffer(zero.data(), zero.size());
  FDMGStream->WriteBuffer(offsets.data(), offsets.size());
  for (int i = 0; i < 8; ++i) FDMGStream->WriteBuffer(zero.data(), zero.size());
  SetSectorsCount(Int64(FCurCluster) + 16 + kDMGVolumeStartBlock);

  // Allocation file: every block in use, its own and the two last ones included.
  THFSPlusForkData& alloc = FVH.vhAllocationFile;
  alloc = {};
  Cardinal total = FCurCluster + 2;
  const Int64 bitmapBytes = FCatalog->WriteAllocation(*FDMGStream, total);
  alloc.logicalSize = static_cast<UInt64>(bitmapBytes);
  alloc.totalBlocks = static_cast<Cardinal>(bitmapBytes / kDMGBlockSize);
  alloc.extents.Extents[0] = {FCurCluster, alloc.totalBlocks};
  SetSectorsCount(Int64(total) + kDMGVolumeStartBlock);

  FVH.vhFileCount = static_cast<Cardinal>(FCatalog->TotalFilesCount());
  FVH.vhFolderCount = static_cast<Cardinal>(FCatalog->TotalFoldersCount());
  FVH.vhNextCatalogID = FCatalog->NextFreeID();
  // Has to follow the last SetSectorsCount and the counts above, because it replaces the
  // constructor's provisional headers. It returns to the end of the bitmap, where the alternate
  // header goes.
  FlushHeaders();

  // Alternate volume header in the second-to-last block, then the last block.
  WriteBigEndian(*FDMGStream, FVH);
  FDMGStream->WriteBuffer(zero.data(), zero.size());
  // A fork rewritten in place may have left older bytes past the new end.
  FDMGStream->SetSize(FDMGStream->GetPosition());
}

}  // namespace kw
