/*
 * Recognises the on-disk structures of Apple partition maps, HFS and HFS+, and turns them into
 * host-order structs, plain records and run lists. The validity tests work on raw big-endian
 * bytes, so they have to run before any swap. The ToIntelByteOrder overloads swap a struct in
 * place; the Assign functions swap a copy, or read by byte offset, to fill the records a scan
 * keeps. The StreamWrite and StreamRead pairs save and load those records by position, so both
 * sides of a pair must keep one field order. The fork conversions expect forks that are already
 * swapped.
 */
#include "engine/hfs/structures/KWHFS.h"

#include <cmath>
#include <cstring>

#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWBaseClasses.h"

namespace kw {

// The first four characters are real NULs, which HFSPlusIsNameValid refuses in other names, so it
// matches this one separately. There is no terminator: compare by count, not as a C string.
const char16_t HFSPlusPrivateData[21] = {0,   0,   0,   0,   u'H', u'F', u'S', u'+', u' ', u'P', u'r',
                                         u'i', u'v', u'a', u't', u'e', u' ', u'D', u'a', u't', u'a'};

namespace {

// Fields of packed records are swapped by value: a reference to one may be misaligned.
inline Word Bs(Word V) { return __builtin_bswap16(V); }
inline int16_t Bs(int16_t V) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(V))); }
inline Cardinal Bs(Cardinal V) { return __builtin_bswap32(V); }
inline int32_t Bs(int32_t V) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(V))); }
inline UInt64 Bs(UInt64 V) { return __builtin_bswap64(V); }
// The field's type picks the overload and so the swap width. Do not use it on a one-byte field:
// that promotes to int32_t, so 5 becomes 0x05000000 and is cut to 0 on assignment.
#define SW(F) ((F) = Bs(F))

template <class T>
T Load(const void* P) {
  T r;
  std::memcpy(&r, P, sizeof(T));
  return r;
}

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is 0 only for a single
// set bit: 4096 & 4095 is 0, 4608 & 4607 is 4096. Zero would pass too and is excluded separately.
bool IsPow2(UInt64 V) { return V != 0 && (V & (V - 1)) == 0; }

}  // namespace

// ---- tests -------------------------------------------------------------------------------------------

bool IsAppleDriversDescriptorValid(std::span<const Byte> Block, Cardinal SectorSize, Int64 DeviceSize) {
  // DeviceSize counts sectors of SectorSize bytes, not bytes.
  if (Block.size() < sizeof(TAppleDriversDescriptor) || SectorSize == 0 || DeviceSize < 0) return false;
  const Byte* b = Block.data();
  if (BE16(b) != kAppleDDSigWord) return false;
  const UInt64 blkSize = BE16(b + 2);
  if (!IsPow2(blkSize) || blkSize < 512) return false;
  const UInt64 blkCount = BE32(b + 4);
  // A 32-bit count times a 16-bit size fits in 64 bits. The 256 sectors of slack admit a
  // descriptor that claims slightly more than the device: for 1000 sectors of 512 bytes, 1256
  // blocks of 512 pass and 1257 fail.
  if (blkCount == 0 || blkCount * blkSize / SectorSize > UInt64(DeviceSize) + 256) return false;
  const Word drivers = BE16(b + 16);
  // The cap must come before the loop: the count is read from the disk, and at 8 bytes a slot a
  // value of 65535 would reach about 512 KiB beyond the block's start.
  if (drivers > sbDrvrCountMax) return false;
  for (Word i = 0; i < drivers; ++i) {
    const Byte* d = b + 18 + 8 * i;
    if (BE32(d) >= UInt64(DeviceSize) + 256 || BE16(d + 4) >= UInt64(DeviceSize) + 256) return false;
  }
  return true;
}

// Tests one raw map entry. The 32-bit fields are widened to 64 bits, so the sums below cannot wrap
// round and slip under the limits.
bool IsApplePartitionValid(std::span<const Byte> Entry, Int64 DeviceSize) {
  if (Entry.size() < sizeof(TApplePartition) || DeviceSize <= 0) return false;
  const Byte* b = Entry.data();
  if (BE16(b) != kApplePMSigWord) return false;
  const UInt64 dev = UInt64(DeviceSize);
  const UInt64 mapCnt = BE32(b + 4), start = BE32(b + 8), count = BE32(b + 12);
  const UInt64 lgStart = BE32(b + 80), lgCnt = BE32(b + 84);
  if (mapCnt == 0 || start == 0 || count == 0) return false;
  if (mapCnt >= dev || start >= dev || count >= dev) return false;
  // On a device of 1000 sectors, a start of 64 with 936 sectors ends exactly at 1000 and passes.
  // The next test is stricter: with those 936 sectors a map of 63 gives 999 and passes, while 64
  // gives 1000 and fails.
  if (start + count > dev) return false;
  if (mapCnt + count >= dev) return false;
  // The logical data area is relative to the partition's start. An empty area passes if it starts
  // inside the partition.
  return lgStart < count && lgStart + lgCnt <= count;
}

// The first rule broken ends the test, so the order of the tests decides which reason is reported.
bool IsHFSMDBValid(std::span<const Byte> MDB, Cardinal SectorSize, Int64 DeviceSize, const char** Why) {
  const TCheckReason r(Why);
  if (MDB.size() < sizeof(THFSMasterDirectoryBlock)) return r.Fail("shorter than a master directory block");
  if (SectorSize == 0 || DeviceSize < 0) return r.Fail("no sector size or device size");
  const Byte* b = MDB.data();
  if (BE16(b) != kHFSSigWord) return r.Fail("no BD signature");
  if (BE32(b + 2) == 0) return r.Fail("no creation date");
  const UInt64 alBlkSiz = BE32(b + 20);
  if (alBlkSiz < SectorSize) return r.Fail("allocation block smaller than a sector");
  const UInt64 nmAlBlks = BE16(b + 18);
  // The volume's length in device sectors: 10000 blocks of 4096 bytes on 512-byte sectors give
  // 80000.
  const UInt64 span = nmAlBlks * alBlkSiz / SectorSize;
  if (span > UInt64(DeviceSize)) return r.Fail("volume larger than the device");
  // A volume of zero blocks gets past the span test with a span of 0 but fails here, since every
  // start is at least 0.
  if (BE16(b + 14) >= nmAlBlks) return r.Fail("volume bitmap beyond the volume");
  if (BE16(b + 28) >= span) return r.Fail("first allocation block beyond the volume");
  if (BE16(b + 34) >= nmAlBlks) return r.Fail("free blocks not below the total");
  const Word embed = BE16(b + 0x7C);
  // The next two words are an extent only when this signature is present, so otherwise they are
  // not tested. The extent counts allocation blocks of the outer HFS volume and may end exactly at
  // its total.
  if (embed == kHFSPlusSigWord || embed == kHFSXSigWord) {
    const UInt64 st = BE16(b + 0x7E), cnt = BE16(b + 0x80);
    if (st >= nmAlBlks || cnt > nmAlBlks || st + cnt > nmAlBlks) return r.Fail("embedded volume beyond the volume");
  }
  return r.Pass();
}

bool IsHFSPlusVolumeHeaderValid(std::span<const Byte> VH, Cardinal SectorSize, Int64 DeviceSize, const char** Why) {
  const TCheckReason r(Why);
  if (VH.size() < sizeof(THFSPlusVolumeHeader)) return r.Fail("shorter than a volume header");
  if (SectorSize == 0 || DeviceSize < 0) return r.Fail("no sector size or device size");
  const Byte* b = VH.data();
  const Word sig = BE16(b);
  if (sig != kHFSPlusSigWord && sig != kHFSXSigWord) return r.Fail("no H+ or HX signature");
  if (BE16(b + 2) >= 10) return r.Fail("version 10 or later");
  const UInt64 blockSize = BE32(b + 40), total = BE32(b + 44);
  if (BE32(b + 16) == 0) return r.Fail("no creation date");
  if (blockSize == 0 || total == 0) return r.Fail("no block size or no blocks");
  // On 512-byte sectors this allows blocks of 512 bytes to 64 KiB. The upper limit also keeps the
  // sectors per block small enough for the single byte AssignVH stores them in.
  if (!IsPow2(blockSize) || blockSize < SectorSize || blockSize > 128ull * SectorSize)
    return r.Fail("block size not a power of two of 1 to 128 sectors");
  const UInt64 dev = UInt64(DeviceSize);
  if (BE32(b + 48) >= total) return r.Fail("free blocks not below the total");
  if (total * (blockSize / SectorSize) > dev) return r.Fail("volume larger than the device");
  // Offsets of the extents, catalog and attributes forks. Within a fork the logical size is at 0,
  // the block total at 12 and the first extent at 16. Empty forks pass the loop, as a volume may
  // have no attributes file; only the catalog must have blocks, which is tested below.
  for (size_t fork : {size_t(192), size_t(272), size_t(352)}) {
    if (BE64(b + fork) / SectorSize >= dev) return r.Fail("special file larger than the device");
    if (BE32(b + fork + 12) >= total) return r.Fail("special file with as many blocks as the volume");
  }
  const Byte* cat = b + 272;
  if (BE32(cat + 12) == 0) return r.Fail("catalog without blocks");
  const UInt64 firstStart = BE32(cat + 16), firstCount = BE32(cat + 20);
  if (!(firstStart < total && firstCount != 0 && firstCount < total))
    return r.Fail("catalog's first extent outside the volume");
  return r.Pass();
}

// Name is big-endian UTF-16, and the caller must make sure that 2 x Count bytes are readable. An
// empty name is valid, even with a null pointer, so callers that need a name test the length
// themselves.
bool HFSPlusIsNameValid(Integer Count, const void* Name) {
  if (Count < 0 || (Count > 0 && !Name)) return false;
  const Byte* b = static_cast<const Byte*>(Name);
  // Tried first because the loop below would refuse the leading NULs. Another name of 21
  // characters goes on to the ordinary rules.
  if (Count == 21) {
    bool same = true;
    for (int i = 0; i < 21 && same; ++i) same = BE16(b + 2 * i) == Word(HFSPlusPrivateData[i]);
    if (same) return true;
  }
  for (Integer i = 0; i < Count; ++i) {
    const Word c = BE16(b + 2 * i);
    if (c == 0 || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// On success KeySize includes the two length bytes and is therefore the offset of the record data;
// on failure it is 0. Both lengths must agree exactly: a name of 5 characters needs a key length
// of 16 and gives a KeySize of 18.
bool HFSPlusIsCatKeyValid(const void* Key, Integer Size, Integer& KeySize) {
  KeySize = 0;
  if (!Key || Size < 12) return false;
  const Byte* b = static_cast<const Byte*>(Key);
  const Word keyLen = BE16(b), nameLen = BE16(b + 6);
  if (nameLen > 255) return false;
  if (keyLen != 2 * nameLen + 6) return false;
  // Asks for at least three bytes behind the key: a key length of 16 needs a Size of 21. It must
  // precede the name test, which has no limit of its own on what it reads.
  if (Integer(keyLen) + 4 >= Size) return false;
  if (BE32(b + 2) == 0) return false;
  if (nameLen > 0 && !HFSPlusIsNameValid(nameLen, b + 8)) return false;
  KeySize = keyLen + 2;
  return true;
}

// Str starts with the length byte and may run on past the name. Length 0 is valid, as in the keys
// of HFS thread records.
bool HFSIsStr31Valid(std::span<const Byte> Str) {
  if (Str.empty()) return false;
  const Byte* b = Str.data();
  if (b[0] > 31 || Str.size() < size_t(b[0]) + 1) return false;
  for (int i = 1; i <= b[0]; ++i)
    if (b[i] == 0 || b[i] == '/' || b[i] == '\\') return false;
  return true;
}

// Index keys are stored at the full length of 37 whatever the name's length, while a leaf key may
// count one padding byte, hence the two lengths accepted for it.
bool HFSIsCatKeyValid(const void* Key, bool IsIndex, Integer Size, Integer& KeySize) {
  KeySize = 0;
  if (!Key || Size <= 6) return false;
  const Byte* b = static_cast<const Byte*>(Key);
  const Integer keyLen = b[0], nameLen = b[6];
  if (nameLen > 31) return false;
  if (keyLen < 6 || keyLen > 37 || keyLen > Size) return false;
  if (BE32(b + 2) == 0) return false;
  if (IsIndex) {
    if (keyLen != 37) return false;
  } else if (keyLen != nameLen + 6 && keyLen != nameLen + 7) {
    return false;
  }
  // The name must lie inside the key the length byte claims.
  if (7 + nameLen > Size) return false;
  if (!HFSIsStr31Valid(std::span(b + 6, size_t(Size) - 6))) return false;
  // Adds the length byte and rounds up to even, where the record data starts: key length 11 takes
  // 12 bytes, 12 takes 13 and becomes 14, and an index key of 37 gives 38.
  KeySize = (keyLen + 1 + 1) & ~1;
  return true;
}

// Byte 1 is the fork type, 0 for data and 0xFF for resource. Start blocks below 3 are refused
// because a fork's first three extents are kept outside this tree and cover at least one block
// each. Limit itself is out of range.
bool HFSIsExtKeyValid(const void* Key, Integer Size, Int64 Limit) {
  if (!Key || Size < 12) return false;
  const Byte* b = static_cast<const Byte*>(Key);
  if (b[0] != 7 || (b[1] != 0 && b[1] != 0xFF)) return false;
  if (BE32(b + 2) == 0) return false;
  const Int64 fabn = BE16(b + 6);
  return fabn >= 3 && fabn < Limit;
}

// The same test for HFS+, where a fork keeps its first eight extents itself, so overflow records
// start at block 8 or later. A padding byte follows the fork type, which puts the file ID at 4.
bool HFSPlusIsExtKeyValid(const void* Key, Integer Size, Int64 Limit) {
  if (!Key || Size < 16) return false;
  const Byte* b = static_cast<const Byte*>(Key);
  if (BE16(b) != 10 || (b[2] != 0 && b[2] != 0xFF)) return false;
  if (BE32(b + 4) == 0) return false;
  const Int64 start = BE32(b + 8);
  return start >= 8 && start < Limit;
}

bool HFSPlusCatIndexRecordValid(const void* Data, Integer Remaining, Integer& Length, Int64 NodeLimit) {
  Length = 0;
  Integer keySize = 0;
  if (!HFSPlusIsCatKeyValid(Data, Remaining, keySize)) return false;
  // The key test promises only three bytes behind the key, one too few for the child number.
  if (keySize + 4 > Remaining) return false;
  const Int64 child = BE32(static_cast<const Byte*>(Data) + keySize);
  // Node 0 of a B-tree is its header node and so is never a child. NodeLimit itself is still
  // accepted.
  if (child == 0 || child > NodeLimit) return false;
  Length = keySize + 4;
  return true;
}

// Length is the whole record with its key, so the caller can step to the next one; it stays 0 on
// failure.
bool HFSPlusCatLeafRecordValid(const void* Data, Integer Remaining, Integer& Length) {
  Length = 0;
  Integer keySize = 0;
  if (!HFSPlusIsCatKeyValid(Data, Remaining, keySize)) return false;
  const Byte* b = static_cast<const Byte*>(Data);
  const Integer nameLen = BE16(b + 6);
  const Byte* r = b + keySize;
  const Integer left = Remaining - keySize;
  if (left < 2) return false;
  const Word type = BE16(r);
  // Folder and file records have a fixed size and are filed under the parent's ID and their own
  // name, so the name may not be empty. With a 5-character name a folder record takes 18 + 88 =
  // 106 bytes.
  if (type == 1 || type == 2) {
    const Integer need = type == 1 ? 88 : 248;
    if (left < need || nameLen == 0) return false;
    if (BE32(r + 8) == 0) return false;  // folderID / fileID
    Length = keySize + need;
    return true;
  }
  // Thread records are filed under the item's own ID with no name in the key; the name is in the
  // data instead. The minimum of 12 bytes is the 10 before the name plus one character.
  if (type == 3 || type == 4) {
    if (left < 12 || nameLen != 0) return false;
    if (BE16(r + 2) != 0 || BE32(r + 4) == 0) return false;
    const Integer n = BE16(r + 8);
    // Must come before the name test, which reads 2 x n bytes unchecked: a name of 9 characters
    // needs 28 bytes.
    if (n < 1 || n > 255 || 10 + 2 * n > left) return false;
    if (!HFSPlusIsNameValid(n, r + 10)) return false;
    Length = keySize + 10 + 2 * n;
    return true;
  }
  return false;
}

// Decides from the node's header and at most its first two records. The offset table at the node's
// end is not read: the second record is taken to start where the first one ends.
bool IsHFSPlusCatalogNodeValid(std::span<const Byte> Node, Int64 NodeLimit, Int64 DeviceSize) {
  if (Node.size() < 1024) return false;
  const Byte* b = Node.data();
  if (Int64(BE32(b)) >= DeviceSize || Int64(BE32(b + 4)) >= DeviceSize) return false;
  // Read as signed because HFS leaf nodes have the kind -1, stored as 0xFF.
  const int8_t kind = static_cast<int8_t>(b[8]);
  const Byte height = b[9];
  const Word nrecs = BE16(b + 10);
  if (nrecs < 1 || nrecs > kHFSPlusMaxNodeRecords || BE16(b + 12) != 0) return false;
  const bool index = kind == ndIndxNode;
  if (index) {
    // Height counts up from the leaves, which are at 1, so an index node is at 2 or above.
    if (height <= 1) return false;
  } else if (kind == ndLeafNode) {
    if (height != 1) return false;
  } else {
    return false;
  }
  // The records are tested within the 1024 bytes the caller holds.
  constexpr Integer Room = 1024 - 14;
  auto test = [&](const Byte* p, Integer room, Integer& len) {
    return index ? HFSPlusCatIndexRecordValid(p, room, len, NodeLimit) : HFSPlusCatLeafRecordValid(p, room, len);
  };
  Integer len1 = 0;
  if (!test(b + 14, Room, len1)) return false;
  if (nrecs > 1) {
    Integer len2 = 0;
    // After a first index record of 22 bytes the second is tested at offset 36, with 988 bytes
    // left.
    if (!test(b + 14 + len1, Room - len1, len2)) return false;
  }
  return true;
}

// ---- byte order --------------------------------------------------------------------------------------

void ToIntelByteOrder(TAppleDriversDescriptor& X) {
  // None of these overloads checks which order X is in: a second call turns the values back, so
  // call it once for each struct read. One-byte fields and 8-bit text have no byte order and stay
  // as read. Here all driver slots are swapped, whatever sbDrvrCount says.
  SW(X.sbSig);
  SW(X.sbBlkSize);
  SW(X.sbBlkCount);
  SW(X.sbDevType);
  SW(X.sbDevId);
  SW(X.sbData);
  SW(X.sbDrvrCount);
  for (auto& d : X.ddDrivers) {
    SW(d.ddBlock);
    SW(d.ddSize);
    SW(d.ddType);
  }
}

void ToIntelByteOrder(TApplePartition& X) {
  SW(X.pmSig);
  SW(X.pmSigPad);
  SW(X.pmMapBlkCnt);
  SW(X.pmPyPartStart);
  SW(X.pmPartBlkCnt);
  SW(X.pmLgDataStart);
  SW(X.pmDataCnt);
  SW(X.pmPartStatus);
  SW(X.pmLgBootStart);
  SW(X.pmBootSize);
  SW(X.pmBootAddr);
  SW(X.pmBootAddr2);
  SW(X.pmBootEntry);
  SW(X.pmBootEntry2);
  SW(X.pmBootCksum);
}

void ToIntelByteOrder(THFSPlusExtentRecord& X) {
  for (auto& e : X.Extents) {
    SW(e.startBlock);
    SW(e.blockCount);
  }
}

void ToIntelByteOrder(THFSPlusForkData& X) {
  SW(X.logicalSize);
  SW(X.clumpSize);
  SW(X.totalBlocks);
  ToIntelByteOrder(X.extents);
}

// Swaps all five forks, though IsHFSPlusVolumeHeaderValid looks at three: the allocation and
// startup forks come out untested.
void ToIntelByteOrder(THFSPlusVolumeHeader& X) {
  SW(X.vhSignature);
  SW(X.vhVersion);
  SW(X.vhAttributes);
  SW(X.vhLastMountedVersion);
  SW(X.vhJournalInfoBlock);
  SW(X.vhDateCreated);
  SW(X.vhDateModified);
  SW(X.vhDateBackup);
  SW(X.vhDateChecked);
  SW(X.vhFileCount);
  SW(X.vhFolderCount);
  SW(X.vhBlockSize);
  SW(X.vhTotalBlocks);
  SW(X.vhFreeBlocks);
  SW(X.vhNextAllocation);
  SW(X.vhRsrcClumpSize);
  SW(X.vhDataClumpSize);
  SW(X.vhNextCatalogID);
  SW(X.vhWriteCount);
  SW(X.vhEncodingsBitmap);
  for (size_t i = 0; i < sizeof(X.vhFinderInfo) / sizeof(X.vhFinderInfo[0]); ++i) SW(X.vhFinderInfo[i]);
  ToIntelByteOrder(X.vhAllocationFile);
  ToIntelByteOrder(X.vhExtentsFile);
  ToIntelByteOrder(X.vhCatalogFile);
  ToIntelByteOrder(X.vhAttributesFile);
  ToIntelByteOrder(X.vhStartupFile);
}

void ToIntelByteOrder(THFSExtentRecord16& X) {
  SW(X.xdrStABN);
  SW(X.xdrNumABlks);
}

void ToIntelByteOrder(THFSExtDataRec16& X) {
  for (auto& e : X.Extents) ToIntelByteOrder(e);
}

// The volume name drVN stays as read. The embedded signature is swapped here, whereas AssignMDB
// keeps it unswapped, so the two forms must not be compared with each other.
void ToIntelByteOrder(THFSMasterDirectoryBlock& X) {
  SW(X.drSigWord);
  SW(X.drCrDate);
  SW(X.drLsMod);
  SW(X.drAtrb);
  SW(X.drNmFls);
  SW(X.drVBMSt);
  SW(X.drAllocPtr);
  SW(X.drNmAlBlks);
  SW(X.drAlBlkSiz);
  SW(X.drClpSiz);
  SW(X.drAlBlSt);
  SW(X.drNxtCNID);
  SW(X.drFreeBks);
  SW(X.drVolBkUp);
  SW(X.drVSeqNum);
  SW(X.drWrCnt);
  SW(X.drXTClpSiz);
  SW(X.drCTClpSiz);
  SW(X.drNmRtDirs);
  SW(X.drFilCnt);
  SW(X.drDirCnt);
  // drFndrInfo stays: nothing reads it.
  SW(X.drExFields.drEmbedSigWord);
  ToIntelByteOrder(X.drExFields.drEmbedExtent);
  SW(X.drXTFlSize);
  ToIntelByteOrder(X.drXTExtRec);
  SW(X.drCTFlSize);
  ToIntelByteOrder(X.drCTExtRec);
}

// The swap is unconditional, although a journal header follows the byte order of the machine that
// wrote it. One that is already in Intel order would be spoiled by this call.
void ToIntelByteOrder(THFSPlusJournalHeader& X) {
  SW(X.magic);
  SW(X.endian);
  SW(X.start);
  SW(X.end);
  SW(X.size);
  SW(X.blhdr_size);
  SW(X.checksum);
  SW(X.jhdr_size);
}

void ToIntelByteOrder(THFSBTreeNodeDescriptor& X) {
  SW(X.ndFLink);
  SW(X.ndBLink);
  SW(X.ndNRecs);
  SW(X.ndResv2);
}

void ToIntelByteOrder(THFSBTHeaderRec& X) {
  SW(X.bthDepth);
  SW(X.bthRoot);
  SW(X.bthNRecs);
  SW(X.bthFNode);
  SW(X.bthLNode);
  SW(X.bthNodeSize);
  SW(X.bthKeyLen);
  SW(X.bthNNodes);
  SW(X.bthFree);
  SW(X.bthResv1);
  SW(X.bthClumpSize);
  SW(X.bthAttributes);
  for (size_t i = 0; i < sizeof(X.bthResv3) / sizeof(X.bthResv3[0]); ++i) SW(X.bthResv3[i]);
}

void ToIntelByteOrder(THFSBTCatKeyRec& X) {
  SW(X.ckrParID);
  SW(X.ckrPointer);
}

void ToIntelByteOrder(THFSPlusBTCatKeyRec& X) {
  // The length decides how many characters follow; it is read in both orders and the smaller one is taken.
  const Word before = X.ckrNameLen;
  SW(X.ckrKeyLen);
  SW(X.ckrParID);
  SW(X.ckrNameLen);
  // A 5-character name reads as 5 in one order and 1280 in the other, so the smaller value is
  // right whichever way the struct is being converted. The limit of 255, the longest HFS+ name,
  // bounds the loop when the length is damaged.
  const Word n = std::min<Word>(255, std::min(before, X.ckrNameLen));
  for (Word i = 0; i < n; ++i) X.ckrName[i] = __builtin_bswap16(X.ckrName[i]);
}

void ToIntelByteOrder(THFSPlusBSDInfo& X) {
  SW(X.ownerID);
  SW(X.groupID);
  SW(X.fileMode);
  SW(X.special);
}

void ToIntelByteOrder(THFSFInfo& X) {
  SW(X.fdType);
  SW(X.fdCreator);
  SW(X.fdFlags);
  SW(X.fdLocationV);
  SW(X.fdLocationH);
  SW(X.fdFldr);
}

void ToIntelByteOrder(THFSFXInfo& X) {
  SW(X.fdIconID);
  for (size_t i = 0; i < sizeof(X.fdUnused) / sizeof(X.fdUnused[0]); ++i) SW(X.fdUnused[i]);
  SW(X.fdComment);
  SW(X.fdPutAway);
}

void ToIntelByteOrder(THFSPlusFXInfo& X) {
  SW(X.fdReserved1);
  SW(X.fdReserved2);
  SW(X.fdFinderFlags);
  SW(X.fdReserved3);
  SW(X.fdPutAway);
}

void ToIntelByteOrder(THFSDInfo& X) {
  SW(X.frRectTop);
  SW(X.frRectLeft);
  SW(X.frRectBottom);
  SW(X.frRectRight);
  SW(X.frLocationV);
  SW(X.frLocationH);
  SW(X.frView);
  SW(X.frFlags);
}

void ToIntelByteOrder(THFSDXInfo& X) {
  SW(X.frScrollY);
  SW(X.frScrollX);
  SW(X.frOpenChain);
  SW(X.frComment);
  SW(X.frPutAway);
}

void ToIntelByteOrder(THFSPlusDXInfo& X) {
  SW(X.frReserved1);
  SW(X.frReserved2);
  SW(X.frFlags);
  SW(X.frReserved3);
  SW(X.frPutAway);
}

void ToIntelByteOrder(THFSBTCatDirRec& X) {
  SW(X.dirFlags);
  SW(X.dirVal);
  SW(X.dirDirID);
  SW(X.dirCrDat);
  SW(X.dirMdDat);
  SW(X.dirBkDat);
  ToIntelByteOrder(X.dirUsrInfo);
  ToIntelByteOrder(X.dirFndrInfo);
  for (size_t i = 0; i < sizeof(X.dirResrv) / sizeof(X.dirResrv[0]); ++i) SW(X.dirResrv[i]);
}

void ToIntelByteOrder(THFSBTCatFileRec& X) {
  ToIntelByteOrder(X.filUsrWds);
  SW(X.filFlNum);
  SW(X.filStBlk);
  SW(X.filLgLen);
  SW(X.filPyLen);
  SW(X.filRStBlk);
  SW(X.filRLgLen);
  SW(X.filRPyLen);
  SW(X.filCrDat);
  SW(X.filMdDat);
  SW(X.filBkDat);
  ToIntelByteOrder(X.filFndrInfo);
  SW(X.filClpSize);
  ToIntelByteOrder(X.filExtRec);
  ToIntelByteOrder(X.filRExtRec);
  SW(X.filResrv);
}

// In HFS the thread's name is 8-bit text, so only the numbers are swapped.
void ToIntelByteOrder(THFSBTCatThdRec& X) {
  SW(X.thdResrv[0]);
  SW(X.thdResrv[1]);
  SW(X.thdParID);
}

void ToIntelByteOrder(THFSPlusBTCatDirRec& X) {
  SW(X.recType);
  SW(X.flags);
  SW(X.valence);
  SW(X.folderID);
  SW(X.createDate);
  SW(X.contentModDate);
  SW(X.attributeModDate);
  SW(X.accessDate);
  SW(X.backupDate);
  SW(X.textEncoding);
  SW(X.reserved);
  ToIntelByteOrder(X.permissions);
  ToIntelByteOrder(X.FolderInfo);
  ToIntelByteOrder(X.finderInfo);
}

void ToIntelByteOrder(THFSPlusBTCatFileRec& X) {
  SW(X.recType);
  SW(X.flags);
  SW(X.reserved1);
  SW(X.fileID);
  SW(X.createDate);
  SW(X.contentModDate);
  SW(X.attributeModDate);
  SW(X.accessDate);
  SW(X.backupDate);
  SW(X.textEncoding);
  SW(X.reserved2);
  ToIntelByteOrder(X.permissions);
  ToIntelByteOrder(X.userInfo);
  ToIntelByteOrder(X.finderInfo);
  // Once swapped, both forks can be handed to ConvertHFSPlusFork, which reads them in host order.
  ToIntelByteOrder(X.dataFork);
  ToIntelByteOrder(X.resourceFork);
}

void ToIntelByteOrder(THFSPlusBTCatThdRec& X) {
  // Saved before SW changes it: as in the catalog key, the loop's bound needs the length in both
  // orders.
  const Word before = X.nodeNameLen;
  SW(X.recType);
  SW(X.reserved);
  SW(X.parentID);
  SW(X.nodeNameLen);
  const Word n = std::min<Word>(255, std::min(before, X.nodeNameLen));
  for (Word i = 0; i < n; ++i) X.nodeName[i] = __builtin_bswap16(X.nodeName[i]);
}

void ToIntelByteOrder(THFSBTExtentKey& X) {
  SW(X.xkrFNum);
  SW(X.xkrFABN);
  SW(X.xkrPointer);
}

// Only an index record has a child node after the key; in a leaf record the first extent follows
// startBlock.
void ToIntelByteOrder(THFSPlusBTExtentKey& X) {
  SW(X.keyLength);
  SW(X.fileID);
  SW(X.startBlock);
  SW(X.childNode);
}

// ---- conversions -------------------------------------------------------------------------------------

Cardinal HFSPlusForkClustersCount(const THFSPlusForkData& Fork) {
  // Usually gives totalBlocks, even when the extents here hold less and the rest is in the extents
  // overflow file: 60 + 30 of 100 gives 100. If the runs overshoot, their sum is returned instead:
  // 60 + 50 gives 110, matching the runs ConvertHFSPlusFork lists.
  if (Fork.totalBlocks == 0) return 0;
  UInt64 sum = 0;
  for (const auto& e : Fork.extents.Extents) {
    sum += e.blockCount;
    if (sum >= Fork.totalBlocks) break;
  }
  return sum > Fork.totalBlocks ? static_cast<Cardinal>(std::min<UInt64>(sum, 0xFFFFFFFFu)) : Fork.totalBlocks;
}

void ConvertHFSPlusFork(const THFSPlusForkData& Fork, TForkStream& Out) {
  Out.Size = static_cast<Int64>(Fork.logicalSize);
  Out.ClustersCnt = HFSPlusForkClustersCount(Fork);
  Out.RunList.clear();
  if (Fork.totalBlocks == 0) return;
  UInt64 sum = 0;
  for (const auto& e : Fork.extents.Extents) {
    Out.RunList.push_back(TRunListRecord{e.startBlock, e.blockCount});
    sum += e.blockCount;
    // Stops where HFSPlusForkClustersCount does, so the list and the count agree. While the sum is
    // below totalBlocks every slot is added, empty ones too, so runs of size 0 can occur.
    if (sum >= Fork.totalBlocks) break;
  }
}

// The first empty extent ends the list: (10, 4), (0, 0), (50, 2) gives only the run at 10.
// ClustersCnt stays 0 even when there are runs, as no block count is worked out here.
void ConvertHFSFork(Cardinal LogicalSize, const THFSExtDataRec16& Extents, TForkStream& Out) {
  Out.Size = LogicalSize;
  Out.ClustersCnt = 0;
  Out.RunList.clear();
  const auto& e = Extents.Extents;
  if (e[0].xdrNumABlks == 0) return;
  Out.RunList.push_back({e[0].xdrStABN, e[0].xdrNumABlks});
  if (e[1].xdrNumABlks != 0) Out.RunList.push_back({e[1].xdrStABN, e[1].xdrNumABlks});
  if (e[1].xdrNumABlks != 0 && e[2].xdrNumABlks != 0) Out.RunList.push_back({e[2].xdrStABN, e[2].xdrNumABlks});
}

// The runs need not be sorted: 4 blocks at 10 and 2 blocks at 3 give 13. An empty list gives 0,
// the same as a fork that ends in block 0.
Cardinal ForkMaxRunListLCN(const TForkStream& Fork) {
  UInt64 best = 0;
  for (const auto& r : Fork.RunList) best = std::max<UInt64>(best, UInt64(r.LCN) + r.Size);
  return best == 0 ? 0 : static_cast<Cardinal>(best - 1);
}

// The stream has no field tags, so a field added, dropped or moved here without the same change in
// StreamRead_Fork shifts everything read after it.
void StreamWrite_Fork(TStream& Stream, const THFSPlusForkData& Fork) {
  StreamWriteInt64(Stream, static_cast<Int64>(Fork.logicalSize));
  StreamWriteInteger(Stream, Fork.clumpSize);
  StreamWriteInteger(Stream, Fork.totalBlocks);
  for (const auto& e : Fork.extents.Extents) {
    StreamWriteInteger(Stream, e.startBlock);
    StreamWriteInteger(Stream, e.blockCount);
  }
}

void StreamRead_Fork(TStream& Stream, THFSPlusForkData& Fork) {
  Fork.logicalSize = static_cast<UInt64>(StreamReadInt64(Stream));
  Fork.clumpSize = static_cast<Cardinal>(StreamReadInteger(Stream));
  Fork.totalBlocks = static_cast<Cardinal>(StreamReadInteger(Stream));
  for (auto& e : Fork.extents.Extents) {
    e.startBlock = static_cast<Cardinal>(StreamReadInteger(Stream));
    e.blockCount = static_cast<Cardinal>(StreamReadInteger(Stream));
  }
}

// HFS counts seconds from 1 January 1904 and TDateTime days from 30 December 1899, 1462 days
// earlier. So 86400 seconds give 1463.0, which is 2 January 1904. No time zone is applied.
TDateTime HFSDateToDateTime(Cardinal Seconds) { return static_cast<double>(Seconds) / 86400.0 + 1462.0; }

Cardinal DateTimeToHFSDate(TDateTime Value) {
  // Most seconds are not exact binary fractions of a day, so cutting instead of rounding could
  // lose one. A value of 1462.5 gives 43200.
  const double s = std::round((Value - 1462.0) * 86400.0);
  // The negated form also sends NaN to 0. Both limits must precede the cast, which is undefined
  // for a double out of range.
  if (!(s >= 0)) return 0;
  if (s > 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<Cardinal>(s);
}

// Lists the known bits in rising order and passes over others without a word. 0x2100 gives
// "[kHFSVolumeUnmountedBit (0x00000100), kHFSVolumeJournaledBit (0x00002000)]", and no known bit
// gives "[]".
std::string HFSVolumeAttributesToStr(Cardinal Attributes) {
  static const struct {
    int Bit;
    const char* Text;
  } kBits[] = {{7, "kHFSVolumeHardwareLockBit (0x"},     {8, "kHFSVolumeUnmountedBit (0x"},
               {9, "kHFSVolumeSparedBlocksBit (0x"},     {10, "kHFSVolumeNoCacheRequiredBit (0x"},
               {11, "kHFSBootVolumeInconsistentBit (0x"}, {12, "kHFSCatalogNodeIDsReusedBit (0x"},
               {13, "kHFSVolumeJournaledBit (0x"},       {15, "kHFSVolumeSoftwareLockBit (0x"}};
  std::string r = "[";
  bool first = true;
  for (const auto& b : kBits) {
    const Cardinal mask = 1u << b.Bit;
    if (!(Attributes & mask)) continue;
    if (!first) r += ", ";
    first = false;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", mask);
    r += b.Text;
    r += hex;
    r += ")";
  }
  return r + "]";
}

// The length byte is cut to MaxLen, so at most MaxLen + 1 bytes of S are read whatever the disk
// holds. NULs inside the length are kept.
std::string PascalStr(const Byte* S, Integer MaxLen) {
  const Integer n = std::min<Integer>(S[0], MaxLen);
  return std::string(reinterpret_cast<const char*>(S + 1), static_cast<size_t>(n));
}

namespace {
// Text that fills its field has no terminating NUL, so the limit is tested before each character
// is read.
std::string FixedStr(const char* S, size_t Max) {
  size_t n = 0;
  while (n < Max && S[n] != 0) ++n;
  return std::string(S, n);
}
}  // namespace

// Entry must still be big-endian: BE32 takes the numbers by offset, and a prior ToIntelByteOrder
// would turn them round.
void AssignApplePartition(Cardinal Sector, TApplePartitionSRRecord& Rec, const TApplePartition& Entry) {
  const Byte* b = reinterpret_cast<const Byte*>(&Entry);
  Rec.Sector = Sector;
  Rec.PrtMapSectorsCnt = BE32(b + 4);
  Rec.PrtStart = BE32(b + 8);
  Rec.PrtSectorsCnt = BE32(b + 12);
  Rec.PrtName = FixedStr(Entry.pmPartName, 32);
  Rec.PrtType = FixedStr(Entry.pmParType, 32);
  Rec.PrtLgStart = BE32(b + 80);
  Rec.PrtLgSize = BE32(b + 84);
}

// MDB must be passed as read from the disk. The swap is made on a copy, so the caller's block
// stays raw.
void AssignMDB(Cardinal Sector, Cardinal SectorSize, THFSMDBRecord& Rec, const THFSMasterDirectoryBlock& MDB) {
  THFSMasterDirectoryBlock m = MDB;
  ToIntelByteOrder(m);
  Rec.Sector = Sector;
  Rec.CreationDate = m.drCrDate;
  Rec.SectPerCluster = SectorSize ? m.drAlBlkSiz / SectorSize : 0;
  Rec.TotalClusters = m.drNmAlBlks;
  Rec.ExtentsFileSize = m.drXTFlSize;
  Rec.ExtentsRunList = m.drXTExtRec;
  Rec.CatalogFileSize = m.drCTFlSize;
  Rec.CatalogRunList = m.drCTExtRec;
  Rec.ZeroCluster = m.drAlBlSt;
  Rec.EmbedSigWord = MDB.drExFields.drEmbedSigWord;  // as read: "H+" is 0x2B48
  Rec.EmbedExtent = m.drExFields.drEmbedExtent;
  Rec.VolumeLabel = PascalStr(m.drVN, 27);
}

void AssignVH(Cardinal Sector, Cardinal SectorSize, THFSPlusVHRecord& Rec, const THFSPlusVolumeHeader& VH) {
  THFSPlusVolumeHeader v = VH;
  ToIntelByteOrder(v);
  Rec.Sector = Sector;
  Rec.CreationDate = v.vhDateCreated;
  Rec.Attributes = v.vhAttributes;
  Rec.FilesCount = v.vhFileCount;
  Rec.FoldersCount = v.vhFolderCount;
  Rec.TotalClusters = v.vhTotalBlocks;
  Rec.ExtentsFile = v.vhExtentsFile;
  Rec.CatalogFile = v.vhCatalogFile;
  // Taken from the unswapped header, like EmbedSigWord in AssignMDB, so "H+" is 0x2B48 here too,
  // while Version beside it is in host order.
  Rec.Signature = VH.vhSignature;
  Rec.Version = v.vhVersion;
  // The byte suffices for a header that passed IsHFSPlusVolumeHeaderValid with the same
  // SectorSize, which allows 1 to 128; a ratio of 256 would be cut to 0.
  Rec.SectPerCluster = static_cast<Byte>(SectorSize ? v.vhBlockSize / SectorSize : 0);
}

void StreamWrite_ApplePartition(TStream& Stream, const TApplePartitionSRRecord& Rec) {
  for (Cardinal v : {Rec.Sector, Rec.PrtMapSectorsCnt, Rec.PrtStart, Rec.PrtSectorsCnt, Rec.PrtLgStart, Rec.PrtLgSize})
    StreamWriteInteger(Stream, v);
  StreamWriteString(Stream, Rec.PrtName);
  StreamWriteString(Stream, Rec.PrtType);
}

void StreamRead_ApplePartition(TStream& Stream, TApplePartitionSRRecord& Rec) {
  // The addresses stand in the order in which StreamWrite_ApplePartition lists the values; a new
  // field must take the same place in both.
  for (Cardinal* v : {&Rec.Sector, &Rec.PrtMapSectorsCnt, &Rec.PrtStart, &Rec.PrtSectorsCnt, &Rec.PrtLgStart,
                      &Rec.PrtLgSize})
    *v = static_cast<Cardinal>(StreamReadInteger(Stream));
  Rec.PrtName = StreamReadString(Stream);
  Rec.PrtType = StreamReadString(Stream);
}

void StreamWrite_MDB(TStream& Stream, const THFSMDBRecord& Rec) {
  for (Cardinal v : {Rec.Sector, Rec.CreationDate, Rec.SectPerCluster, Rec.TotalClusters, Rec.ExtentsFileSize})
    StreamWriteInteger(Stream, v);
  for (const auto& e : Rec.ExtentsRunList.Extents) {
    StreamWriteWord(Stream, e.xdrStABN);
    StreamWriteWord(Stream, e.xdrNumABlks);
  }
  StreamWriteInteger(Stream, Rec.CatalogFileSize);
  for (const auto& e : Rec.CatalogRunList.Extents) {
    StreamWriteWord(Stream, e.xdrStABN);
    StreamWriteWord(Stream, e.xdrNumABlks);
  }
  StreamWriteWord(Stream, Rec.ZeroCluster);
  StreamWriteWord(Stream, Rec.EmbedSigWord);
  StreamWriteWord(Stream, Rec.EmbedExtent.xdrStABN);
  StreamWriteWord(Stream, Rec.EmbedExtent.xdrNumABlks);
  StreamWriteString(Stream, Rec.VolumeLabel);
}

void StreamRead_MDB(TStream& Stream, THFSMDBRecord& Rec) {
  for (Cardinal* v : {&Rec.Sector, &Rec.CreationDate, &Rec.SectPerCluster, &Rec.TotalClusters, &Rec.ExtentsFileSize})
    *v = static_cast<Cardinal>(StreamReadInteger(Stream));
  for (auto& e : Rec.ExtentsRunList.Extents) {
    e.xdrStABN = StreamReadWord(Stream);
    e.xdrNumABlks = StreamReadWord(Stream);
  }
  Rec.CatalogFileSize = static_cast<Cardinal>(StreamReadInteger(Stream));
  for (auto& e : Rec.CatalogRunList.Extents) {
    e.xdrStABN = StreamReadWord(Stream);
    e.xdrNumABlks = StreamReadWord(Stream);
  }
  Rec.ZeroCluster = StreamReadWord(Stream);
  // Comes back in the unswapped form AssignMDB gave it, so loaded and freshly scanned records
  // compare alike.
  Rec.EmbedSigWord = StreamReadWord(Stream);
  Rec.EmbedExtent.xdrStABN = StreamReadWord(Stream);
  Rec.EmbedExtent.xdrNumABlks = StreamReadWord(Stream);
  Rec.VolumeLabel = StreamReadString(Stream);
}

void StreamWrite_VH(TStream& Stream, const THFSPlusVHRecord& Rec) {
  for (Cardinal v : {Rec.Sector, Rec.CreationDate, Rec.Attributes, Rec.FilesCount, Rec.FoldersCount, Rec.TotalClusters})
    StreamWriteInteger(Stream, v);
  StreamWrite_Fork(Stream, Rec.ExtentsFile);
  StreamWrite_Fork(Stream, Rec.CatalogFile);
  StreamWriteWord(Stream, Rec.Signature);
  StreamWriteWord(Stream, Rec.Version);
  StreamWriteByte(Stream, Rec.SectPerCluster);
}

void StreamRead_VH(TStream& Stream, THFSPlusVHRecord& Rec) {
  // The slots follow the order of the list in StreamWrite_VH; the assignments below depend on it.
  Cardinal v[6];
  for (auto& x : v) x = static_cast<Cardinal>(StreamReadInteger(Stream));
  Rec.Sector = v[0];
  Rec.CreationDate = v[1];
  Rec.Attributes = v[2];
  Rec.FilesCount = v[3];
  Rec.FoldersCount = v[4];
  Rec.TotalClusters = v[5];
  // One local serves both forks, the extents file first and then the catalog: StreamRead_Fork
  // overwrites the sizes and every extent, so nothing of the first is left in the second.
  THFSPlusForkData f;
  StreamRead_Fork(Stream, f);
  Rec.ExtentsFile = f;
  StreamRead_Fork(Stream, f);
  Rec.CatalogFile = f;
  Rec.Signature = StreamReadWord(Stream);
  Rec.Version = StreamReadWord(Stream);
  Rec.SectPerCluster = StreamReadByte(Stream);
}

}  // namespace kw
