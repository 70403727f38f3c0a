/*
 * Examines the sectors read at a searched position and, when they carry a known boot sector,
 * superblock, label or extended table, describes the partition as a 16-byte entry. Each test reads
 * little-endian fields straight from the buffer and gives up at the first failed check, mostly
 * through Refuse, which logs the reason and hands it back. FillHit runs last, on acceptance, so a
 * test that returns false leaves oHit as it was. Position, geometry and drive size come in through
 * TSignatureDrive, and no state is kept between calls.
 */
#include "partaccess/PartitionSignatures.h"

#include <algorithm>
#include <cstring>

#include "partaccess/LogTrace.h"

namespace kw::tessivar {

namespace {

// Built byte by byte, so the result depends neither on the host's byte order nor on alignment; the
// FAT test reads from odd offsets such as 11 and 17.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Zero is refused as well, which the FAT test needs because it later divides by this value.
bool IsPowerOfTwoCluster(uint32_t v) {
  return v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32 || v == 64 || v == 128;
}

// Refusal: log the text at the test's depth and hand it to the caller.
bool Refuse(const char* pText, int32_t iDepth, const char** ppReason) {
  // The text goes through "%s" and is not itself a format. The caller gets the pointer, not a
  // copy, so pText must outlive the call, as the string literals passed here do.
  LogPrintf(iDepth, "%s", pText);
  if (ppReason) *ppReason = pText;
  return false;
}

void FillHit(const TSignatureDrive& d, uint8_t iType, uint64_t iLength, tag_partition_info_raw& oHit) {
  std::memset(&oHit, 0, sizeof(oHit));
  oHit.IsActive = 0;
  oHit.iType = iType;
  if (d.iCurrentSector <= UINT32_MAX && iLength <= UINT32_MAX) {
    oHit.iStartOffset = uint32_t(d.iCurrentSector);
    oHit.iLength = uint32_t(iLength);
    PackChs(d, d.iCurrentSector, oHit.oStartPos);
    PackChs(d, d.iCurrentSector + iLength - 1, oHit.oEndPos);
    return;
  }
  // Past an MBR's reach: the wide form keeps the whole start. A length read from a damaged boot sector may
  // be anything; past 2^56 sectors it is larger than any disk and is kept at that bound.
  SetEntryWide(oHit, d.iCurrentSector, std::min(iLength, kEntryWideLimit));
}

// A hit's start and length for the trace.
unsigned long long HitStart(const tag_partition_info_raw& h) { return EntryStart(h); }
// Reads from the filled entry, so the trace shows what was stored rather than what the boot sector
// declared.
unsigned long long HitLength(const tag_partition_info_raw& h) { return EntryLength(h); }

}  // namespace

// Converts sector to CHS with the drive's own geometry. With 63 sectors per track and last head
// 254, sector 2048 gives s = 2048 % 63 + 1 = 33, t = 32, h = 32 and c = 0, packed as 20 21 00 in
// hex.
void PackChs(const TSignatureDrive& d, uint64_t x, uint8_t oOut[3]) {
  uint64_t c, h, s;
  // 16450559 is 1024 * 255 * 63 - 1, the last sector 10 cylinder bits can reach with 255 heads and
  // 63 sectors. The zero test also guards the divisions below.
  if (x > 16450559ull || d.iSectorsPerTrack == 0) {
    c = 1023, h = 254, s = 63;
  } else {
    s = x % d.iSectorsPerTrack + 1;
    const uint64_t t = x / d.iSectorsPerTrack;
    h = t % (d.iLastHead + 1);
    c = t / (d.iLastHead + 1);
  }
  oOut[0] = uint8_t(h);
  // The second byte shares its bits: the sector in the low six, cylinder bits 8 and 9 in the top
  // two. Cylinder 1023 with sector 63 gives FF here and FF in the third byte.
  oOut[1] = uint8_t((s & 0x3F) | ((c >> 2) & 0xC0));
  oOut[2] = uint8_t(c & 0xFF);
}

// Checks the fixed fields first, then derives the cluster count, which alone decides between
// FAT12, FAT16 and FAT32; each kind then has its own rules and its own minimum FAT length.
bool FindPartitionFat(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth,
                      const char** ppReason) {
  if (ppReason) *ppReason = nullptr;
  const uint16_t iBps = Le16(b + 11);
  const uint8_t iSpc = b[13];
  const uint16_t iReserved = Le16(b + 14);
  const uint8_t iFats = b[16];
  const uint16_t iRootEntries = Le16(b + 17);
  const uint16_t iSectors16 = Le16(b + 19);
  const uint8_t iMedia = b[21];
  const uint16_t iFatLen16 = Le16(b + 22);
  const uint32_t iSectors32 = Le32(b + 32);
  const uint32_t iFatLen32 = Le32(b + 36);
  const uint32_t iRootCluster = Le32(b + 44);

  if (Le16(b + 510) != 0xAA55 || (b[0] != 0xEB && b[0] != 0xE9) || (iFats != 1 && iFats != 2))
    return Refuse("Not a FAT. Condition 1 is failed. \r\n", iDepth, ppReason);
  // The short jump EB must be followed by a NOP (90) in the third byte; the near jump E9 uses that
  // byte for its offset, so it is not checked.
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9))
    return Refuse("Not a FAT. Condition 2 is failed. \r\n", iDepth, ppReason);
  // After this check iBps equals the drive's sector size, so the divisions by it below rely on
  // that size not being zero.
  if (iBps != d.iBytesPerSector) return Refuse("Not a FAT. Wrong sector size. \r\n", iDepth, ppReason);
  if (!IsPowerOfTwoCluster(iSpc)) return Refuse("Not a FAT. Wrong Sector per Cluster. \r\n", iDepth, ppReason);
  if (iFats != 1 && iFats != 2) return Refuse("Not a FAT. Wrong number of Fat copies. \r\n", iDepth, ppReason);
  if (!(iMedia == 0xF0 || iMedia >= 0xF8)) return Refuse("Not a FAT. Wrong Media type. \r\n", iDepth, ppReason);

  // A zero 16-bit field means that the value is in its 32-bit counterpart; this holds for the FAT
  // length and the total sectors alike.
  const uint32_t iFatLength = iFatLen16 ? iFatLen16 : iFatLen32;
  const uint32_t iSize = iSectors16 ? iSectors16 : iSectors32;
  const uint64_t iDataStart = uint64_t(iReserved) + uint64_t(iFats) * iFatLength +
                              (uint64_t(iRootEntries) * 32 + iBps - 1) / iBps;
  // Example with 512-byte sectors: 1 reserved, 2 FATs of 9 and 224 root entries (14 sectors) put
  // the data at sector 33; 2880 sectors in all leave 2847 clusters of one sector.
  const uint32_t iClusters = uint32_t((uint64_t(iSize) - iDataStart) / iSpc);
  LogPrintf(iDepth + 1, "FatLength: %d, NoOfClusters: %d \r\n", int(iFatLength), int(iClusters));

  uint64_t iRequired = 0;
  uint8_t iType = 0;
  if (iClusters < 4085) {
    if (iRootEntries == 0 || iRootEntries % 16 != 0)
      return Refuse("Not a FAT. Condition 3 is failed. \r\n", iDepth, ppReason);
    if (iFatLen16 < 1 || iFatLen16 > 256) return Refuse("Not a FAT. Bad FAT Length. \r\n", iDepth, ppReason);
    // FAT12 entries take a byte and a half; the added terms cover the two reserved entries and
    // round up to whole sectors. 2847 clusters give (3189 * 3 / 2) / 512 = 9.
    iRequired = ((uint64_t(iClusters) + 1 + (2ull * iBps) / 3) * 3 / 2) / iBps;
    iType = 0x01;
  } else if (iClusters <= 65524) {
    if (iFatLen16 == 0) return Refuse("Not a FAT. Bad FAT Length. \r\n", iDepth, ppReason);
    if (iRootEntries == 0 || iRootEntries % 16 != 0)
      return Refuse("Not a FAT. Wrong FAT Dir Entries. \r\n", iDepth, ppReason);
    // Two bytes for each cluster and for the two reserved entries, rounded up to whole sectors:
    // 65524 clusters give 131562 / 512 = 256.
    iRequired = (2ull * iClusters + 2ull * (iBps / 2) + 2) / iBps;
    iType = 0x0E;
    if (std::memcmp(b + 54, "FAT16   ", 8) != 0) return Refuse("Not a FAT. Wrong Name 1. \r\n", iDepth, ppReason);
  } else {
    if (iSectors16 != 0) return Refuse("Not a FAT. Cannot retrieve the sectors count. \r\n", iDepth, ppReason);
    if (iRootEntries != 0)
      return Refuse("Not a FAT. Cannot retrieve the DIR count of entries. \r\n", iDepth, ppReason);
    // Data clusters are numbered from 2, so with 100000 clusters the root may lie in 2 to 100001.
    if (iRootCluster < 2 || uint64_t(iRootCluster) >= uint64_t(iClusters) + 2)
      return Refuse("Not a FAT. Wrong Root Clusters Count. \r\n", iDepth, ppReason);
    // The same rounding with four-byte entries: 100000 clusters give 400516 / 512 = 782 sectors.
    iRequired = (4ull * iClusters + 4ull * (iBps / 4) + 4) / iBps;
    iType = 0x0C;
    if (std::memcmp(b + 82, "FAT32   ", 8) != 0) return Refuse("Not a FAT. Wrong Name 2. \r\n", iDepth, ppReason);
  }
  if (d.iCurrentSector == 0)
    return Refuse("Not a FAT Boot Sector: All conditions are correct but the Search Position is for MBR \r\n", iDepth,
                  ppReason);
  // A FAT longer than needed is accepted; one too short to describe all the clusters is not.
  if (iFatLength < iRequired)
    return Refuse("Not a FAT. Calculated and Declared length are different. \r\n", iDepth, ppReason);
  FillHit(d, iType, iSize, oHit);
  LogPrintf(iDepth, "FAT Found! Start at: %llu, Length: %llu\r\n", HitStart(oHit), HitLength(oHit));
  return true;
}

// Much of this test demands zeros where the FAT test reads its reserved sectors, FAT copies, root
// entries and sizes. Byte 16 must be 0 here but 1 or 2 there, so no buffer passes both.
bool FindPartitionNtfs(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth,
                       const char** ppReason) {
  if (ppReason) *ppReason = nullptr;
  if (Le16(b + 510) != 0xAA55) return Refuse("Not a NTFS. Bad Marker \r\n", iDepth, ppReason);
  if (Le16(b + 14) != 0) return Refuse("Not a NTFS. Wrong Condition 1 \r\n", iDepth, ppReason);
  static const char* const kByteTexts[] = {"Not a NTFS. Wrong Condition 2 \r\n", "Not a NTFS. Wrong Condition 3 \r\n",
                                           "Not a NTFS. Wrong Condition 4 \r\n", "Not a NTFS. Wrong Condition 5 \r\n",
                                           "Not a NTFS. Wrong Condition 6 \r\n"};
  for (int i = 0; i < 5; ++i)
    if (b[16 + i] != 0) return Refuse(kByteTexts[i], iDepth, ppReason);
  if (Le16(b + 22) != 0) return Refuse("Not a NTFS. Wrong Condition 7 \r\n", iDepth, ppReason);
  if (Le32(b + 32) != 0) return Refuse("Not a NTFS. Wrong Condition 8 \r\n", iDepth, ppReason);
  if (std::memcmp(b + 3, "NTFS", 4) != 0) return Refuse("Not a NTFS. Wrong Condition 9 \r\n", iDepth, ppReason);
  if (!IsPowerOfTwoCluster(b[13])) return Refuse("Not a NTFS. Wrong Condition 10 \r\n", iDepth, ppReason);
  // The stored total leaves out the backup boot sector at the volume's end: a stored 204799 means
  // a partition of 204800 sectors.
  const uint64_t iLength = Le64(b + 40) + 1;
  if (d.iCurrentSector == 0)
    return Refuse("Not a NTFS Boot Sector: All conditions are correct but the search Position is MBR \r\n", iDepth,
                  ppReason);
  FillHit(d, 0x07, iLength, oHit);
  LogPrintf(iDepth, "NTFS Found! Start at: %llu, Length: %llu\r\n", HitStart(oHit), HitLength(oHit));
  return true;
}

namespace {

// Superblock checks of one 512-byte slot; returns the refusal format or nullptr.
const char* TestExt2Superblock(const uint8_t* s) {
  if (Le16(s + 56) != 0xEF53) return "Pos:%d; Not A Ext2FS. Condition 1 is failed \r\n";
  // Free blocks must stay below all blocks, and on the next line free inodes below all inodes.
  if (!(Le32(s + 12) < Le32(s + 4))) return "Pos:%d; Not A Ext2FS. Condition 2 is failed \r\n";
  if (!(Le32(s + 16) < Le32(s + 0))) return "Pos:%d; Not A Ext2FS. Condition 3 is failed \r\n";
  if (Le16(s + 60) > 3) return "Pos:%d; Not A Ext2FS. Condition 4 is failed \r\n";
  if (Le16(s + 58) & ~0x3u) return "Pos:%d; Not A Ext2FS. Condition 5 is failed \r\n";
  // The block size is 1024 shifted by this value, so only 1, 2 and 4 KB pass; it also bounds the
  // shift in the caller.
  if (Le32(s + 24) > 2) return "Pos:%d; Not A Ext2FS. Condition 7 is failed \r\n";
  return nullptr;
}

}  // namespace

bool FindPartitionExt2fs(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth,
                         const char** ppReason) {
  if (ppReason) *ppReason = nullptr;
  const uint8_t* pSuper = nullptr;
  // The slots cover the whole 2048-byte buffer. An ext2 superblock lies 1024 bytes into its
  // volume, which is slot 2 when the position is the volume's first sector.
  for (int iSlot = 0; iSlot < 4 && !pSuper; ++iSlot) {
    const uint8_t* s = b + 512 * iSlot;
    if (const char* pWhy = TestExt2Superblock(s)) {
      // pWhy is the format itself; its %d takes the slot number.
      LogPrintf(iDepth, pWhy, iSlot);
      // Keep the reason of a slot that had the magic: it tells more than the slots that had none.
      if (ppReason && (!*ppReason || std::strstr(pWhy, "Condition 1 ") == nullptr)) *ppReason = pWhy;
    } else {
      pSuper = s;
    }
  }
  if (!pSuper) return false;
  // Earlier slots may have left a reason that no longer applies.
  if (ppReason) *ppReason = nullptr;
  // The volume's own size. (Three sectors more would overlap a partition that follows at once and make
  // the search skip it.)
  const uint64_t iLength = uint64_t(Le32(pSuper + 4)) * (1024ull << Le32(pSuper + 24)) / 512;
  if (d.iCurrentSector == 0)
    return Refuse("Not a Ext2FS Boot Sector: All conditions are correct but the Search Position is for MBR \r\n",
                  iDepth, ppReason);
  // 262144 blocks with size value 2 make 262144 * 4096 / 512 = 2097152 sectors.
  FillHit(d, 0x83, iLength, oHit);
  LogPrintf(iDepth, "EXT2 Found! Start at: %llu, Length: %llu\r\n", HitStart(oHit), HitLength(oHit));
  return true;
}

bool FindPartitionBsd(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth,
                      const char** ppReason) {
  if (ppReason) *ppReason = nullptr;
  const uint8_t* l = b + 512;
  if (Le32(l) != 0x82564557u || Le32(l + 132) != 0x82564557u)
    return Refuse("Not a BSD. Wrong Condition 1 \r\n", iDepth, ppReason);
  // The count decides how far the checksum reaches: only 8 or 16 records fit the buffer, so test it first.
  const uint16_t iCount = Le16(l + 138);
  if (iCount != 8 && iCount != 16) return false;
  uint16_t iXor = 0;
  // The range includes the stored checksum, so an intact label XORs to zero. It spans 276 bytes
  // for 8 records and 404 for 16.
  for (uint32_t i = 0; i < 148u + 16u * iCount; i += 2) iXor ^= Le16(l + i);
  if (iXor != 0) return Refuse("Not a BSD. Wrong CRC \r\n", iDepth, ppReason);
  const uint8_t* pBest = nullptr;
  for (uint32_t i = 0; i < iCount; ++i) {
    const uint8_t* r = l + 148 + 16 * i;
    if (r[12] == 0) continue;
    // Picks the used record that starts last, the later one on a tie; its end is taken as the
    // partition's end.
    if (!pBest || int32_t(Le32(r + 4)) >= int32_t(Le32(pBest + 4))) pBest = r;
  }
  if (!pBest) return Refuse("Not a BSD. No partition records \r\n", iDepth, ppReason);
  // The label's offsets are absolute and 32-bit: its end and the position are taken modulo 2^32 alike.
  const uint32_t iEnd = Le32(pBest + 4) + Le32(pBest + 0);
  // A last record at 2000063 with 1000000 sectors ends at 3000063; from position 63 that is a
  // length of 3000000.
  const uint32_t iLength = iEnd - uint32_t(d.iCurrentSector & 0xFFFFFFFFu);
  FillHit(d, iCount == 8 ? 0xA5 : 0xA6, iLength, oHit);
  LogPrintf(iDepth, "BSD Found! Start at: %llu, Length: %llu\r\n", HitStart(oHit), HitLength(oHit));
  return true;
}

bool IsEntryEmpty(const uint8_t* e) {
  for (int i = 0; i < 16; ++i)
    if (e[i]) return false;
  return true;
}

// Checks one entry against the drive size n: status byte, CHS sectors, a start of at least 63 and
// an end below n. The type byte is not looked at, and a length of zero passes.
bool IsExtEntryValid(const uint8_t* e, uint64_t n) {
  const uint32_t iFirst = Le32(e + 8), iLen = Le32(e + 12);
  if (e[0] != 0x00 && e[0] != 0x80) return false;
  // CHS sectors count from 1, so zero in the low six bits cannot be a real start or end.
  if ((e[2] & 0x3F) == 0 || (e[6] & 0x3F) == 0) return false;
  if (!(iFirst < n) || !(iLen < n) || iFirst < 63) return false;
  // Summed in 64 bits: on a disk over 2^32 sectors a 32-bit sum would wrap below the size.
  return uint64_t(iFirst) + iLen < n;
}

bool FindExtendedPartition(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth,
                           const char** ppReason) {
  if (ppReason) *ppReason = nullptr;
  if (Le16(b + 510) != 0xAA55) return Refuse("Not a Ext Table: Bad Signature \r\n", iDepth, ppReason);
  // Bytes 478 to 509 are the third and fourth entries, which an extended table leaves blank.
  for (int i = 478; i < 510; ++i)
    if (b[i]) return Refuse("Not a Ext Table: Bad Partition Info pos(1) \r\n", iDepth, ppReason);
  const uint8_t* e1 = b + 446;
  const uint8_t* e2 = b + 462;
  if (!IsExtEntryValid(e1, d.iSizeInSectors))
    return Refuse("Not a Ext Table: Bad Partition Info pos(1) \r\n", iDepth, ppReason);
  // The second entry links to a next table, so it may be blank when there is none.
  if (!IsEntryEmpty(e2) && !IsExtEntryValid(e2, d.iSizeInSectors))
    return Refuse("Not a Ext Table: Bad Partition Info pos(2) \r\n", iDepth, ppReason);
  // The length reaches to the end of the entry that starts later. A blank second entry reads as
  // start 0, so the first one, at 63 or more, is used. With 63 + 1000000 and 1000063 + 500000 the
  // result is 1500063.
  const uint64_t iLength = Le32(e1 + 8) >= Le32(e2 + 8) ? uint64_t(Le32(e1 + 8)) + Le32(e1 + 12)
                                                          : uint64_t(Le32(e2 + 8)) + Le32(e2 + 12);
  if (d.iCurrentSector == 0)
    return Refuse("Not a Ext Table: All conditions are correct. Search Position is MBR \r\n", iDepth, ppReason);
  FillHit(d, 0x0F, iLength, oHit);
  LogPrintf(iDepth, "Ext Found! Start at: %llu, Length: %llu\r\n", HitStart(oHit), HitLength(oHit));
  return true;
}

// Extended tables are not tried here, so a caller that wants them must call FindExtendedPartition
// itself. Reasons reach only the log, as no ppReason is passed on.
bool GetPartitionInfo(const TSignatureDrive& d, const uint8_t* b, tag_partition_info_raw& oHit, int32_t iDepth) {
  return FindPartitionFat(d, b, oHit, iDepth) || FindPartitionNtfs(d, b, oHit, iDepth) ||
         FindPartitionExt2fs(d, b, oHit, iDepth) || FindPartitionBsd(d, b, oHit, iDepth);
}

}  // namespace kw::tessivar
