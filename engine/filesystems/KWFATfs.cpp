/*
 * Tests whether sectors hold FAT structures, and keeps a map of which file or folder owns each
 * cluster of a volume. In TVirtualFAT, CacheDiskFATs has to run first to load the FAT copies, then
 * CreateFATLinksLists derives from them the sorted link targets and error counts that
 * GetNextDiskFATCluster uses when the copies disagree. WriteFolderClustersAndFileClusters next
 * records owners for folders and for files whose chain fits their size. The run-list builders and
 * the free-space functions work from those owners together with the disk's chains, so their
 * results depend on what has been claimed before.
 */
#include "engine/filesystems/KWFATfs.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero is refused apart, which matters because the cluster counts are divided by this value.
bool IsPowerOfTwoUpTo128(Byte V) { return V != 0 && V <= 128 && (V & (V - 1)) == 0; }

// The checks all three kinds share; null when they pass, else the failed one.
const char* CommonBootFault(std::span<const Byte> Sector, Cardinal B) {
  if (Sector.size() < 512) return "sector shorter than 512 bytes";
  const Byte* s = Sector.data();
  // A short jump (EB) must have 90 as its third byte; a near jump (E9) may be followed by
  // anything.
  if (!((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9)) return "no jump instruction";
  if (GetLE16(s, 14) == 0) return "no reserved sectors";
  // A zero B is refused here, before the callers divide by it.
  if (B == 0 || GetLE16(s, 11) != B) return "bytes per sector differ from the device's";
  Byte media = s[21];
  if (!(media == 0xF0 || media >= 0xF8)) return "media descriptor";
  if (!IsPowerOfTwoUpTo128(s[13])) return "sectors per cluster not a power of two up to 128";
  if (GetLE16(s, 510) != FAT_BOOT_SIGN) return "no 55 AA signature";
  return nullptr;
}

// The day takes the low 5 bits and the month the next 4. The length of the month is not checked,
// so day 31 passes in month 2.
bool ValidDate(Word D) {
  Word day = D & 31, month = (D >> 5) & 15;
  return day != 0 && month >= 1 && month <= 12;
}

// The hour is in the top 5 bits, the minute in the middle 6 and half the seconds in the low 5:
// 0x6C25 is 13:33:10.
bool ValidTime(Word T) { return (T & 31) <= 30 && ((T >> 5) & 63) < 60 && (T >> 11) <= 23; }

// The cluster number is split in the entry, with the high half at byte 20 and the low half at 26.
// Halves of 2 and 5 give 131077.
Cardinal EntryCluster(const Byte* E) { return (Cardinal(GetLE16(E, 20)) << 16) | GetLE16(E, 26); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Structure tests

bool IsInvalidShortNameChar(Byte C) {
  if (C < 0x20) return true;
  switch (C) {
    case 0x22: case 0x2A: case 0x2B: case 0x2C: case 0x2E: case 0x2F: case 0x3A: case 0x3B: case 0x3C:
    case 0x3D: case 0x3E: case 0x3F: case 0x5B: case 0x5C: case 0x5D: case 0x7C:
      return true;
    default:
      return false;
  }
}

bool IsFAT16BootSectorValid(std::span<const Byte> Sector, Cardinal B, Int64 D, const char** Why) {
  const TCheckReason why(Why);
  if (const char* fault = CommonBootFault(Sector, B)) return why.Fail(fault);
  const Byte* s = Sector.data();
  Word rootEntries = GetLE16(s, 17), small = GetLE16(s, 19), spf = GetLE16(s, 22);
  Cardinal large = GetLE32(s, 32);
  Byte fats = s[16];
  if (rootEntries == 0) return why.Fail("no root folder entries");
  if (Int64(small) > D || Int64(large) > D) return why.Fail("volume larger than the device");
  if (small == 0 && large == 0) return why.Fail("no sector count");
  if (fats < 1 || fats > 4) return why.Fail("number of FATs outside 1 to 4");
  if (s[38] != 0x28 && s[38] != 0x29) return why.Fail("extended boot signature");
  if (Int64(GetLE16(s, 24)) * GetLE16(s, 26) >= D) return why.Fail("geometry larger than the device");
  if (spf == 0 || Int64(spf) >= D) return why.Fail("sectors per FAT");
  // Sectors of the fixed root folder, rounded up: 512 entries of 32 bytes in 512-byte sectors take
  // 32.
  Cardinal r = (32u * rootEntries + B - 1) / B;
  Cardinal total = small ? small : large;
  // With 131072 sectors, 1 reserved, two FATs of 128, 32 root sectors and 4 sectors per cluster
  // this is 130783 / 4 = 32695. If the areas exceed the total, the unsigned difference wraps to
  // nearly 2^32, and even divided by 128 it stays above the range tested next.
  Cardinal clusters = (total - GetLE16(s, 14) - Cardinal(fats) * spf - r) / s[13];
  if (!(clusters >= 4085 && clusters < 65525)) return why.Fail("cluster count outside the FAT16 range");
  return why.Pass();
}

bool IsFAT12BootSectorValid(std::span<const Byte> Sector, Cardinal B, Int64 D, const char** Why) {
  const TCheckReason why(Why);
  if (const char* fault = CommonBootFault(Sector, B)) return why.Fail(fault);
  const Byte* s = Sector.data();
  Word rootEntries = GetLE16(s, 17), small = GetLE16(s, 19), spf = GetLE16(s, 22);
  Byte fats = s[16];
  if (rootEntries == 0) return why.Fail("no root folder entries");
  if (small == 0) return why.Fail("no 16-bit sector count");
  if (Int64(small) > D) return why.Fail("volume larger than the device");
  if (fats < 1 || fats > 4) return why.Fail("number of FATs outside 1 to 4");
  if (spf == 0 || Int64(spf) >= D) return why.Fail("sectors per FAT");
  Cardinal r = (32u * rootEntries + B - 1) / B;
  // A floppy of 2880 sectors with 1 reserved, two FATs of 9, 14 root sectors and 1 sector per
  // cluster gives 2847 clusters. As in the FAT16 test, a difference that wraps is too large to
  // pass.
  Cardinal clusters = (Cardinal(small) - GetLE16(s, 14) - Cardinal(fats) * spf - r) / s[13];
  if (clusters >= 4085) return why.Fail("cluster count outside the FAT12 range");
  if (Cardinal(fats) * spf > small) return why.Fail("FATs larger than the volume");
  return why.Pass();
}

bool IsFAT32BootSectorValid(std::span<const Byte> Sector, Cardinal B, Int64 D, const char** Why) {
  const TCheckReason why(Why);
  if (const char* fault = CommonBootFault(Sector, B)) return why.Fail(fault);
  const Byte* s = Sector.data();
  // These 16-bit fields are zero on FAT32, which uses the 32-bit ones read below. The FAT16 and
  // FAT12 tests refuse a zero root entry count, so no sector passes both this test and one of
  // those.
  if (GetLE16(s, 17) != 0 || GetLE16(s, 19) != 0 || GetLE16(s, 22) != 0)
    return why.Fail("FAT12/16 root entries or sizes set");
  Cardinal large = GetLE32(s, 32), spf = GetLE32(s, 36);
  Byte fats = s[16];
  if (large == 0) return why.Fail("no sector count");
  if (Int64(large) > D) return why.Fail("volume larger than the device");
  Cardinal fatSectors = Cardinal(fats) * spf;  // 32-bit product, as on disk
  if (fatSectors >= large) return why.Fail("FATs larger than the volume");
  if (Int64(spf) >= D) return why.Fail("sectors per FAT");
  if (GetLE32(s, 44) >= large) return why.Fail("root cluster beyond the volume");
  if (fats != 2) return why.Fail("not two FATs");
  if (s[66] != 0x28 && s[66] != 0x29) return why.Fail("extended boot signature");
  if (Int64(GetLE16(s, 24)) * GetLE16(s, 26) >= D) return why.Fail("geometry larger than the device");
  if (GetLE16(s, 50) != 6) return why.Fail("backup boot sector not at 6");
  if (GetLE16(s, 48) != 1) return why.Fail("FSInfo sector not at 1");
  // There is no fixed root area to subtract, because the FAT32 root folder is an ordinary cluster
  // chain.
  Cardinal clusters = (large - GetLE16(s, 14) - fatSectors) / s[13];
  if (clusters < 65525) return why.Fail("cluster count below the FAT32 range");
  return why.Pass();
}

// Needs all three signatures, and both the free count at 488 and the next free cluster at 492
// below N.
bool IsFSInfoSectorValid(std::span<const Byte> Sector, Int64 N) {
  if (Sector.size() < 512) return false;
  const Byte* s = Sector.data();
  return GetLE32(s, 0) == FSI_LEAD_SIG && GetLE32(s, 484) == FSI_STRUC_SIG && GetLE32(s, 508) == FSI_TRAIL_SIG &&
         Int64(GetLE32(s, 488)) < N && Int64(GetLE32(s, 492)) < N;
}

int CheckDirEntry(std::span<const Byte> Entry, bool CheckDates, bool CheckTimes, Cardinal U, Int64 N) {
  if (Entry.size() < 32) return DIRENTRY_INVALID;
  const Byte* e = Entry.data();
  // The end mark is tested before all else, since the bytes after it need not form a valid entry.
  if (e[0] == 0) return DIRENTRY_END;
  Byte attr = e[11];
  // Long-name entries carry text where a short entry has its name, dates and size, so they have to
  // leave before those fields are tested.
  if (attr == ATTR_LONG_NAME) return DIRENTRY_LFN;
  if (attr >= 0x40) return DIRENTRY_INVALID;
  if (IsInvalidShortNameChar(e[0]) && e[0] != '.' && e[0] != 0x05) return DIRENTRY_INVALID;
  if (IsInvalidShortNameChar(e[1]) && e[1] != '.') return DIRENTRY_INVALID;
  for (int i = 2; i <= 10; ++i)
    if (IsInvalidShortNameChar(e[i])) return DIRENTRY_INVALID;
  if (CheckDates) {
    Word acc = GetLE16(e, 18), cr = GetLE16(e, 16), wr = GetLE16(e, 24);
    // Access and creation dates may be zero, meaning not recorded, but the write date must be a
    // real one.
    if ((acc != 0 && !ValidDate(acc)) || (cr != 0 && !ValidDate(cr)) || !ValidDate(wr)) return DIRENTRY_INVALID;
  }
  if (CheckTimes) {
    if (!ValidTime(GetLE16(e, 14)) || !ValidTime(GetLE16(e, 22)) || e[13] > 200) return DIRENTRY_INVALID;
  }
  Cardinal first = EntryCluster(e);
  // A volume label owns no data, so a start cluster on it shows that the bytes are not an entry.
  if ((attr & ATTR_VOLUME_ID) && first != 0) return DIRENTRY_INVALID;
  // The file size in whole units of U must be below N. IsDirectorySector passes its sector size as
  // U.
  if (U == 0 || Int64(GetLE32(e, 28) / U) >= N) return DIRENTRY_INVALID;
  if (Int64(first) >= N) return DIRENTRY_INVALID;
  return DIRENTRY_SHORT;
}

bool IsDirectorySector(std::span<const Byte> Sector, bool CheckDates, bool CheckTimes, Cardinal S, Int64 N) {
  if (Sector.size() < S) return false;
  size_t n = S / 32;
  if (n == 0) return false;
  bool anyShort = false, allLfn = true;
  for (size_t i = 0; i < n; ++i) {
    const Byte* e = Sector.data() + 32 * i;
    // An end mark, the common case of an empty sector, without the call.
    if (e[0] == 0) {
      allLfn = false;
      // The scan goes on past an end mark, so a sector with invalid bytes in a later entry is
      // still refused.
      continue;
    }
    int k = CheckDirEntry(Sector.subspan(32 * i, 32), CheckDates, CheckTimes, S, N);
    if (k == DIRENTRY_INVALID) return false;
    if (k != DIRENTRY_LFN) allLfn = false;
    if (k == DIRENTRY_SHORT) {
      // "." can only be entry 0 and ".." only entry 1. A dot as second character in entry 0, or in
      // either place from entry 2 on, is not a folder's layout.
      if (i == 0 && e[1] == '.') return false;
      if (i >= 2 && (e[0] == '.' || e[1] == '.')) return false;
      anyShort = true;
    }
  }
  // Accepts a sector with at least one short entry, or one filled with long-name entries, as in
  // the middle of a long name. A sector of zeros has neither and is refused.
  return anyShort || allLfn;
}

bool IsFolderStartSector(std::span<const Byte> Sector) {
  if (Sector.size() < 64) return false;
  const Byte* s = Sector.data();
  // The first entry of a subfolder is ".", padded with spaces, and the second, 32 bytes on, is
  // "..". Both must carry the folder attribute.
  if (std::memcmp(s, ".       ", 8) != 0 || !(s[11] & ATTR_DIRECTORY)) return false;
  if (std::memcmp(s + 32, "..      ", 8) != 0) return false;
  return s[32 + 11] & ATTR_DIRECTORY;
}

bool IsPartitionTableValid(std::span<const Byte> Sector, Int64 T, Int64 D) {
  if (Sector.size() < 512) return false;
  const Byte* s = Sector.data();
  if (GetLE16(s, 510) != FAT_BOOT_SIGN) return false;
  // 64-bit sums: a table far out on a large disk plus its 32-bit fields may pass 2^32.
  Int64 start[4], end[4];
  bool nonEmpty[4];
  bool content = false;
  for (int i = 0; i < 4; ++i) {
    const Byte* p = s + 446 + 16 * i;
    Byte system = p[4];
    const Int64 rel = GetLE32(p, 8), count = GetLE32(p, 12);
    if (system == 5 || system == 15) {
      // The start of an extended partition may be counted from another base than T, so only its
      // size and offset are compared with D.
      if (rel >= D || rel + count > D) return false;
      // An empty range keeps this entry out of the overlap test below, while content still records
      // that the table describes something.
      start[i] = end[i] = T;
      nonEmpty[i] = false;
      content = true;
      continue;
    }
    start[i] = T + rel;
    end[i] = start[i] + count;
    nonEmpty[i] = count != 0;
    if (start[i] >= D || end[i] > D) return false;
    // A partition at offset 0 would contain the table sector itself.
    if (rel == 0 && nonEmpty[i]) return false;
    if (nonEmpty[i]) content = true;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (nonEmpty[i] && nonEmpty[j] && start[i] < end[j] && start[j] < end[i]) return false;
  // A table whose four entries are all empty is refused, although its signature is right.
  return content;
}

TFATDateTime FATDateTimeToFields(Word Date, Word Time) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The years count from 1980 and the seconds are stored halved. A Date of 10333 is 20 * 512 + 2 *
  // 32 + 29, that is year 2000, month 2, day 29, which stands because 2000 is a leap year.
  TFATDateTime r{1980 + Date / 512, (Date / 32) & 15, Date & 31, (Time / 2048) & 31, (Time / 32) & 63,
                 2 * (Time & 31)};
  bool leap = (r.Year % 4 == 0 && r.Year % 100 != 0) || r.Year % 400 == 0;
  // The month is tested before it indexes kDays. An invalid date falls back to the first day of
  // 1980, and the time is judged apart, so one can be replaced while the other is kept.
  if (r.Month < 1 || r.Month > 12 || r.Day < 1 || r.Day > kDays[r.Month - 1] + (r.Month == 2 && leap ? 1 : 0)) {
    r.Year = 1980;
    r.Month = 1;
    r.Day = 1;
  }
  if (r.Hour > 23 || r.Minute > 59 || r.Second > 59) r.Hour = r.Minute = r.Second = 0;
  return r;
}

double FATDateTimeToDateTime(Word Date, Word Time) {
  TFATDateTime f = FATDateTimeToFields(Date, Time);
  return EncodeDateTimeClamped(f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, 0);
}

Byte ShortNameChecksum(const void* Name11) {
  auto p = static_cast<const Byte*>(Name11);
  Byte sum = 0;
  // Rotates the sum right by one bit and adds the next byte, modulo 256. After 0x41, the byte 0x42
  // gives 0x80 + 0x20 + 0x42 = 0xE2.
  for (int i = 0; i < 11; ++i) sum = Byte(((sum & 1) << 7) + (sum >> 1) + p[i]);
  return sum;
}

// ---------------------------------------------------------------------------------------------------------
// Virtual FAT

namespace {

// Ranks a descriptor from 1, the weakest, to 8. Cross-linked ones get 1 to 4 and the others 5 to
// 8, so a deleted file without a cross-link (7) outranks a cross-linked live one (4). Odd classes
// are the deleted or raw ones, and adding 4 keeps that parity, on which IsWeakerFileDescriptor
// relies.
int DescriptorClass(const TFATFileDescriptor& X) {
  bool xl = X.Attr & FAT_FILE_DISK_FAT_XLINK;
  bool delraw = X.Attr & (FAT_FILE_DELETED | FAT_FILE_RAW);
  bool unk = X.Attr & FAT_FILE_UNKNOWN;
  int base = delraw && unk ? 1 : unk ? 2 : delraw ? 3 : 4;
  return xl ? base : base + 4;
}

// Appends one cluster, extending the last run when contiguous.
void AppendCluster(TRunList& R, Cardinal C) {
  // A run with LCN 0 stands for clusters not found and must not be extended, even if its size
  // happens to equal C.
  if (!R.empty() && R.back().LCN != 0 && R.back().LCN + R.back().Size == C)
    ++R.back().Size;
  else
    R.push_back({C, 1});
}

}  // namespace

// A lower class is weaker. Within one class only deleted files that are not raw are told apart,
// the older being weaker, by access date, then modification, then creation. In every other tie
// neither is weaker, so the cluster stays with the file that claimed it first.
bool IsWeakerFileDescriptor(const TFATFileDescriptor& A, const TFATFileDescriptor& B) {
  int ca = DescriptorClass(A), cb = DescriptorClass(B);
  if (ca != cb) return ca < cb;
  if (!(ca & 1) || (A.Attr & FAT_FILE_RAW) || (B.Attr & FAT_FILE_RAW)) return false;
  if ((A.ADate || B.ADate) && A.ADate != B.ADate) return A.ADate < B.ADate;
  if ((A.MDate || A.MTime || B.MDate || B.MTime) && (A.MDate != B.MDate || A.MTime != B.MTime))
    return A.MDate < B.MDate || (A.MDate == B.MDate && A.MTime < B.MTime);
  if ((A.CDate || A.CTime || B.CDate || B.CTime) && (A.CDate != B.CDate || A.CTime != B.CTime))
    return A.CDate < B.CDate || (A.CDate == B.CDate && A.CTime < B.CTime);
  return false;
}

TVirtualFAT::TVirtualFAT(TFATKind Kind, TSector FirstFAT, TSector SecondFAT, Cardinal TotalClusters,
                         Cardinal SectorsPerCluster, Cardinal BytesPerSector, bool LoadFirst, bool LoadSecond,
                         bool WithoutVirtualFAT)
    : FFATKind(Kind),
      FFirstFAT(FirstFAT),
      FSecondFAT(SecondFAT),
      FTotalClusters(TotalClusters),
      FHaveDiskFAT(LoadFirst || LoadSecond),
      FLoadFirst(LoadFirst),
      FLoadSecond(LoadSecond),
      FBytesPerCluster(SectorsPerCluster * BytesPerSector),
      FBytesPerSector(BytesPerSector) {
  Cardinal e = Kind == fkFAT32 ? BytesPerSector / 4 : BytesPerSector / 2;
  if (e == 0) e = 1;
  // Rounds up to whole sectors of entries: FAT32 with 512-byte sectors has 128 per sector, so 1000
  // clusters give a table of 1024.
  FTableEntries = size_t(e) * ((size_t(TotalClusters) + e - 1) / e);
  if (LoadFirst) FFirstDiskFAT.Reset(FTableEntries);
  // With the first copy loaded, the second gets a table of its own only where it differs (CacheCopy).
  if (LoadSecond && !LoadFirst) FSecondDiskFAT.Reset(FTableEntries);
  if (!WithoutVirtualFAT) FVirtualFAT.Reset(TotalClusters);
}

// One step for each FAT sector of each copy to be loaded, as CacheCopy reports them. A FAT12 table
// of 1000 clusters is 1500 bytes, which is 3 sectors of 512.
Int64 TVirtualFAT::GetCacheProgressCnt() const {
  if (FBytesPerSector == 0) return 0;
  Int64 T = FTotalClusters, B = FBytesPerSector;
  Int64 bytes = FFATKind == fkFAT12 ? (3 * T + 1) / 2 : FFATKind == fkFAT16 ? 2 * T : 4 * T;
  Int64 per = (bytes + B - 1) / B;
  return per * ((FLoadFirst ? 1 : 0) + (FLoadSecond ? 1 : 0));
}

// Reads one FAT copy in chunks of up to 64 sectors and unpacks it into one Cardinal per cluster.
// False means a failed read or a cancel, with the chunks unpacked before it kept in Table.
bool TVirtualFAT::CacheCopy(const TFATSectorReader& Disk, TSector FirstSector, TZeroedTable<Cardinal>& Table,
                            const TZeroedTable<Cardinal>* Against, const TEngineProgress& OnProgress, Int64 Total,
                            Int64& Current, bool& Cancel) {
  const Cardinal B = FBytesPerSector;
  const Int64 T = FTotalClusters;
  Int64 bytes = FFATKind == fkFAT12 ? (3 * T + 1) / 2 : FFATKind == fkFAT16 ? 2 * T : 4 * T;
  Cardinal sectors = Cardinal((bytes + B - 1) / B);
  constexpr Cardinal kChunk = 64;
  // FAT16 and FAT32 entries never straddle a sector, so a chunk's buffer is enough; FAT12's do, and its
  // whole table is a few kilobytes.
  const bool whole = FFATKind == fkFAT12;
  std::vector<Byte> buf(size_t(whole ? sectors : std::min(kChunk, sectors)) * B + 2, 0);
  // While Table is empty and Against is given, entries are compared with Against instead of stored; the
  // first difference gives Table the equal part copied from Against. Table starts zeroed and only the
  // entries of clusters in use are written, so the free ones' pages are never made resident.
  size_t matched = 0;
  auto split = [&](size_t Upto) {
    Table.Reset(FTableEntries);
    for (size_t i = 0, n = std::min(Upto, Against->size()); i < n; ++i)
      if (const Cardinal v = (*Against)[i]) Table.Set(i, v);
  };
  if (!Against) Table.Reset(FTableEntries);
  for (Cardinal s = 0; s < sectors; s += kChunk) {
    Cardinal n = std::min(kChunk, sectors - s);
    const size_t base = whole ? 0 : size_t(s) * B;  // byte of the table at buf[0]
    // For FAT12 each chunk lands at its own offset in the buffer, so an entry that starts in one
    // chunk and ends in the next can be read. For the other kinds base equals the chunk's offset
    // and each chunk overwrites the last.
    if (!Disk(FirstSector + s, n, B, buf.data() + (size_t(s) * B - base), &Cancel) || Cancel) {
      if (Table.empty()) split(matched);
      return false;
    }
    for (Cardinal i = 0; i < n; ++i) {
      ++Current;
      if (OnProgress) OnProgress(FAT_PROGRESS_CACHE, Total, Current, std::u16string(), Cancel);
      if (Cancel) {
        if (Table.empty()) split(matched);
        return false;
      }
    }
    // Unpack what has arrived so that a cancel leaves the read part in place.
    size_t upto = size_t(s + n) * B;
    // The FAT12 division rounds down so that an entry cut by the end of a chunk is taken up again.
    // With 512-byte sectors entry 21845 starts at byte 32767, so the first chunk of 32768 bytes
    // stops before it and the second begins at 32768 * 2 / 3 = 21845.
    size_t first = FFATKind == fkFAT12 ? size_t(s) * B * 2 / 3 : FFATKind == fkFAT16 ? size_t(s) * B / 2
                                                                                       : size_t(s) * B / 4;
    for (size_t i = first; i < FTableEntries && i < size_t(T); ++i) {
      Cardinal v;
      if (FFATKind == fkFAT12) {
        size_t off = 3 * i / 2;
        if (off + 2 > upto) break;
        Word w = GetLE16(buf.data(), off);
        // Two FAT12 entries share three bytes: 34 12 56 holds 0x234, the low 12 bits of 0x1234,
        // and then 0x561, the high 12 bits of 0x5612.
        v = (i & 1) ? (w >> 4) : (w & 0xFFF);
      } else if (FFATKind == fkFAT16) {
        if (2 * i + 2 > upto) break;
        v = GetLE16(buf.data(), 2 * i - base);
      } else {
        if (4 * i + 4 > upto) break;
        // Only 28 bits of a FAT32 entry are the cluster number; the top four are reserved and must
        // not take part in comparisons.
        v = GetLE32(buf.data(), 4 * i - base) & 0x0FFFFFFF;
      }
      if (Table.empty()) {
        if (i < Against->size() && (*Against)[i] == v) {
          matched = i + 1;
          continue;
        }
        // If entries 0 to 4999 agree and 5000 differs, the first 5000 are copied here, and from
        // then on Table is not empty and entries are stored directly.
        split(i);
      }
      if (v) Table.Set(i, v);
    }
  }
  return true;
}

bool TVirtualFAT::CacheDiskFATs(const TFATSectorReader& Disk, const TEngineProgress& OnProgress, Int64 Total,
                                Int64& Current, bool& Cancel) {
  if (OnProgress) OnProgress(FAT_PROGRESS_CACHE, Total, Current, std::u16string(), Cancel);
  if (Cancel || FBytesPerSector == 0) return false;
  FSecondIsFirst = false;
  if (FLoadFirst && !CacheCopy(Disk, FFirstFAT, FFirstDiskFAT, nullptr, OnProgress, Total, Current, Cancel))
    return false;
  // An empty table is what puts CacheCopy into its comparing mode, so one left from an earlier
  // load has to go first.
  FSecondDiskFAT.Clear();
  if (FLoadSecond && !CacheCopy(Disk, FSecondFAT, FSecondDiskFAT, FLoadFirst ? &FFirstDiskFAT : nullptr, OnProgress,
                                Total, Current, Cancel))
    return false;
  // A second copy read equal to the first never took a table of its own.
  FSecondIsFirst = FLoadFirst && FLoadSecond && FSecondDiskFAT.empty();
  return true;
}

namespace {

size_t CountLinks(const TZeroedTable<Cardinal>& Table, Cardinal T) {
  size_t n = 0;
  // Entries 0 and 1 belong to no cluster. A value counts as a link only from 2 up to below T,
  // which leaves out free entries and end marks.
  Table.ForEachWritten(2, T, [&](size_t, Cardinal v) { n += v > 1 && v < T; });
  return n;
}
}  // namespace

// The steps are counted from the loaded tables, so ask only after CacheDiskFATs.
Int64 TVirtualFAT::GetCreateFATLinksListsCnt() const {
  Int64 r = 0;
  if (FLoadFirst) r += HeapSortProgressSteps(Integer(CountLinks(FFirstDiskFAT, FTotalClusters)));
  if (FLoadSecond) r += HeapSortProgressSteps(Integer(CountLinks(SecondTable(), FTotalClusters)));
  return r;
}

void TVirtualFAT::BuildLinks(const TZeroedTable<Cardinal>& Table, std::vector<Cardinal>& Links, Cardinal& Errors,
                             const TEngineProgress& OnProgress, Int64 Total, Int64& Current, bool& Cancel) {
  Links.clear();
  Links.reserve(CountLinks(Table, FTotalClusters));
  Table.ForEachWritten(2, FTotalClusters, [&](size_t, Cardinal v) {
    if (v > 1 && v < FTotalClusters) Links.push_back(v);
  });
  if (OnProgress) {
    // One report per sort step; the sort itself does not stop on a cancel.
    HeapSort_CardinalArray(Links, [&](Int64, Int64 Step, bool& SortCancel) {
      if (Step == 0) return;
      ++Current;
      OnProgress(FAT_PROGRESS_LINKS, Total, Current, std::u16string(), Cancel);
      SortCancel = Cancel;
    });
  } else {
    std::sort(Links.begin(), Links.end());
  }
  size_t before = Links.size();
  Links.erase(std::unique(Links.begin(), Links.end()), Links.end());
  // Each repeated target is a cluster that more than one entry points to. Targets 5, 9, 9, 12, 12,
  // 12 leave three distinct ones and count 3 errors.
  Errors = Cardinal(before - Links.size());
}

bool TVirtualFAT::CreateFATLinksLists(const TEngineProgress& OnProgress, Int64 Total, Int64& Current,
                                      bool& Cancel) {
  if (FLoadFirst) BuildLinks(FFirstDiskFAT, FFirstDiskFATLinks, FFirstDiskFATErrors, OnProgress, Total, Current, Cancel);
  if (Cancel) return false;
  if (FLoadSecond && FSecondIsFirst) {
    // Same list, same errors; the progress still counts the steps it announced for this copy.
    FSecondDiskFATErrors = FFirstDiskFATErrors;
    const Int64 steps = HeapSortProgressSteps(Integer(CountLinks(FFirstDiskFAT, FTotalClusters)));
    for (Int64 i = 0; OnProgress && i < steps && !Cancel; ++i)
      OnProgress(FAT_PROGRESS_LINKS, Total, ++Current, std::u16string(), Cancel);
  } else if (FLoadSecond) {
    BuildLinks(FSecondDiskFAT, FSecondDiskFATLinks, FSecondDiskFATErrors, OnProgress, Total, Current, Cancel);
  }
  return !Cancel;
}

// Copy 0 is the first FAT and any other number the second. A cluster outside the table reads as 0,
// the same as a free one.
Cardinal TVirtualFAT::DiskEntry(int Copy, Cardinal Cluster) const {
  const auto& t = Copy == 0 ? FFirstDiskFAT : SecondTable();
  return Cluster < t.size() ? t[Cluster] : 0;
}

size_t TVirtualFAT::DiskFATBytes() const {
  return FFirstDiskFAT.Bytes() + FSecondDiskFAT.Bytes() + sizeof(Cardinal) * (FFirstDiskFATLinks.capacity() +
                             FSecondDiskFATLinks.capacity());
}

Cardinal TVirtualFAT::ProposalOf(const TZeroedTable<Cardinal>& Table, Cardinal C) const {
  if (C >= Table.size()) return 0;
  Cardinal v = Table[C];
  // Free entries, end marks and links of a cluster to itself are no proposal. Zero can stand for
  // "none" because no chain can lead to cluster 0.
  if (v < 2 || v >= FTotalClusters || v == C) return 0;
  return v;
}

// Picks the next cluster from the loaded copies. If only one proposes a cluster, or both agree,
// that is the answer; if they differ, the copy with fewer errors wins, so CreateFATLinksLists must
// have run for this to tell them apart.
bool TVirtualFAT::GetNextDiskFATCluster(Cardinal C, Cardinal& Next) const {
  Cardinal a = FLoadFirst ? ProposalOf(FFirstDiskFAT, C) : 0;
  Cardinal b = FLoadSecond ? ProposalOf(SecondTable(), C) : 0;
  Next = 0;
  if (!a && !b) return false;
  if (!a || !b || a == b) {
    Next = a ? a : b;
    return true;
  }
  if (FFirstDiskFATErrors != FSecondDiskFATErrors) {
    Next = FFirstDiskFATErrors < FSecondDiskFATErrors ? a : b;
    return true;
  }
  // With equal errors a forward link is preferred: from cluster 100, proposals of 90 and 101 give
  // 101. If both point the same way, the lower number is taken.
  bool fa = a > C, fb = b > C;
  if (fa != fb)
    Next = fa ? a : b;
  else
    Next = std::min(a, b);
  return true;
}

bool TVirtualFAT::IsSomeChainPointsOnCluster(Cardinal C) const {
  // Every copy with a say must agree. A copy that is not loaded has none, nor has a loaded one without a
  // single link (a zeroed copy): it would hide every cross-link the other copy shows.
  const bool first = FLoadFirst && !FFirstDiskFATLinks.empty();
  const bool second = FLoadSecond && !SecondLinks().empty();
  if (!first && !second) return false;
  // The binary search depends on the lists being sorted, as BuildLinks leaves them.
  if (first && !std::binary_search(FFirstDiskFATLinks.begin(), FFirstDiskFATLinks.end(), C)) return false;
  if (second && !std::binary_search(SecondLinks().begin(), SecondLinks().end(), C)) return false;
  return true;
}

Cardinal* TFATClusterOwner::Slot() const {
  if (TFATFolderReader* F = AsFolder()) return &F->OwnerSlot();
  if (TFATFileDescriptor* D = AsFile()) return &D->OwnerSlot;
  return nullptr;
}

// An owner's place, added on its first claim. The place an owner records is checked against the table: a
// copied descriptor or one of another volume's table gets a place of its own.
Cardinal TVirtualFAT::SlotOf(TFATClusterOwner Owner) {
  Cardinal* Slot = Owner.Slot();
  if (!Slot) return 0;
  // Places recorded before a ClearVFAT also fail this check, either by the count or by the owner
  // found there, and are replaced.
  if (*Slot != 0 && *Slot < FOwnersCount && OwnerAt(*Slot) == Owner) return *Slot;
  if (FOwnersCount == 0xFFFFFFFFu) throw ERangeError("Range check error");
  constexpr Cardinal ChunkSize = Cardinal(1) << kOwnersChunkBits;
  // A new chunk is needed when the next place is the first of one. Growing by chunks leaves the
  // owners already stored where they are, and only the pointers to the chunks move.
  if (FOwnersCount == 0 || (FOwnersCount & (ChunkSize - 1)) == 0) {
    FOwners.push_back(std::make_unique<TFATClusterOwner[]>(ChunkSize));
    if (FOwnersCount == 0) FOwnersCount = 1;  // place 0 stays no owner
  }
  FOwners[FOwnersCount >> kOwnersChunkBits][FOwnersCount & (ChunkSize - 1)] = Owner;
  *Slot = FOwnersCount++;
  return *Slot;
}

void TVirtualFAT::ReadItemFromVirtualFAT(Cardinal C, Cardinal& Next, TFATClusterOwner& Owner) const {
  if (C < FVirtualFAT.size()) {
    const TVirtualFAT32Record r = FVirtualFAT[C];
    Next = r.NextCluster;
    Owner = r.OwnerSlot ? OwnerAt(r.OwnerSlot) : TFATClusterOwner();
  } else {
    Next = 0;
    Owner = {};
  }
}

void TVirtualFAT::WriteItemToVirtualFAT(Cardinal C, Cardinal Next, TFATClusterOwner Owner) {
  // A cluster outside the table is ignored, and its owner then gets no place either.
  if (C < FVirtualFAT.size()) FVirtualFAT.Set(C, TVirtualFAT32Record{SlotOf(Owner), Next});
}

void TVirtualFAT::ClearVFAT() {
  FVirtualFAT.Reset(FVirtualFAT.size());
  // The places kept in folders and descriptors are not reset here; SlotOf finds them out of date
  // at the next claim.
  FOwners.clear();
  FOwnersCount = 0;
}

TFATClusterOwner TVirtualFAT::OwnerOf(Cardinal C) const {
  if (C >= FVirtualFAT.size()) return {};
  const Cardinal slot = FVirtualFAT[C].OwnerSlot;
  return slot ? OwnerAt(slot) : TFATClusterOwner();
}

size_t TVirtualFAT::VirtualFATBytes() const {
  return FVirtualFAT.Bytes() +
         FOwners.size() * (sizeof(TFATClusterOwner) << kOwnersChunkBits) +
         FOwners.capacity() * sizeof(FOwners[0]);
}

// True only when the disk's chain from C has exactly the length that Size needs. On false R may
// hold part of the chain, so the caller has to discard it.
bool TVirtualFAT::GetFileDiskRunlist(Cardinal C, Cardinal Size, TRunList& R) const {
  R.clear();
  if (C <= 1 || C >= FTotalClusters || FBytesPerCluster == 0) return false;
  R.push_back({C, 1});
  Cardinal left = Size, cur = C;
  // One link is followed for each cluster beyond the first: with 4096-byte clusters a size of
  // 10000 leaves 5904, then 1808, so the file has three clusters.
  while (left > FBytesPerCluster) {
    Cardinal next;
    if (!GetNextDiskFATCluster(cur, next)) return false;
    AppendCluster(R, next);
    cur = next;
    left -= FBytesPerCluster;
  }
  Cardinal dummy;
  // A chain that goes on after the last cluster needed belongs to something longer, so the size
  // and the chain do not match.
  return !GetNextDiskFATCluster(cur, dummy);
}

// Follows the chain as far as it goes, up to the clusters ByteSize needs. Unlike
// GetFileDiskRunlist it accepts a chain that is too short or too long, and R is empty only for an
// invalid start or a zero size.
void TVirtualFAT::GetChainRunList(Cardinal C, Cardinal ByteSize, TRunList& R) const {
  R.clear();
  if (C <= 1 || C >= FTotalClusters || FBytesPerCluster == 0 || ByteSize == 0) return;
  // A chain that loops would otherwise run on to the byte limit.
  const UInt64 most = std::min<UInt64>((UInt64(ByteSize) + FBytesPerCluster - 1) / FBytesPerCluster,
                                       UInt64(FTotalClusters) - 2);
  R.push_back({C, 1});
  Cardinal cur = C, next;
  for (UInt64 n = 1; n < most && GetNextDiskFATCluster(cur, next); ++n) {
    AppendCluster(R, next);
    cur = next;
  }
}

void TVirtualFAT::WriteFolderClustersAndFileClusters(TFATFolderReader& Folder,
                                                     std::vector<TFATFileDescriptor*>& Files,
                                                     std::vector<TFATFileDescriptor*>& Deferred) {
  const Cardinal T = FTotalClusters;
  for (size_t i = 0; i < Folder.ClustersCount(); ++i) {
    Cardinal c = Folder.Clusters(i);
    // Folders claim first, and among folders the first to claim a cluster keeps it.
    if (c > 1 && c < T && OwnerOf(c).None()) Claim(c, TFATClusterOwner::Folder(&Folder));
  }
  for (size_t i = 0; i < Folder.ClustersCount(); ++i)
    for (auto& up : Folder.ClustersRecord(i).Files) {
      TFATFileDescriptor& d = *up;
      // An empty file owns no clusters and is put in neither list.
      if (d.Length == 0) continue;
      // A start below 65536 has a zero high half. Such a file makes no claim here and goes to
      // Deferred instead of Files.
      if ((d.Attr & FAT_FILE_REALLY_DELETED) && d.Cluster < 65536) {
        Deferred.push_back(&d);
        continue;
      }
      if (d.Cluster > 1 && d.Cluster < T) {
        // No chain should lead into the first cluster of a file. The flag has to be set before the
        // comparison below, because it lowers the descriptor's class.
        if (IsSomeChainPointsOnCluster(d.Cluster)) d.Attr |= FAT_FILE_DISK_FAT_XLINK;
        TRunList r;
        if (FHaveDiskFAT) {
          // With a disk FAT loaded, only a chain that matches the length exactly gives a run list.
          // Without one, only a file that fits in a single cluster has a certain place.
          if (!GetFileDiskRunlist(d.Cluster, d.Length, r)) r.clear();
        } else if (d.Length <= FBytesPerCluster) {
          r.push_back({d.Cluster, 1});
        }
        d.RunList = r;
        TFATClusterOwner o = OwnerOf(d.Cluster);
        if (o.None() || o.AsFolder()) {
          // A folder's claim gives way to a file that starts on the same cluster; a claim by
          // another file is settled by strength below.
          Claim(d.Cluster, TFATClusterOwner::File(&d));
        } else if (TFATFileDescriptor* other = o.AsFile(); other != &d) {
          other->Attr |= FAT_FILE_FIRST_CLUST_XLINK;
          // Both files are marked, whichever of them ends up with the cluster.
          d.Attr |= FAT_FILE_FIRST_CLUST_XLINK;
          if (IsWeakerFileDescriptor(*other, d)) Claim(d.Cluster, TFATClusterOwner::File(&d));
        }
        if (!r.empty()) WriteFileRunListToVirtualFAT(d, r);
      }
      // Files with an invalid start cluster or no run list are passed on too, so the caller still
      // sees them.
      Files.push_back(&d);
    }
}

void TVirtualFAT::WriteFileRunListToVirtualFAT(TFATFileDescriptor& D, const TRunList& R) {
  // The mask holds the attribute bits that let a present owner be displaced, chosen by the kind of
  // the new file. It is 0 for a raw file, which therefore takes no cluster from another file, only
  // free ones and those of folders.
  Word mask = (D.Attr & FAT_FILE_RAW) ? 0 : (D.Attr & FAT_FILE_DELETED) ? 0x800 : (D.Attr & FAT_FILE_UNKNOWN) ? 0x880 : 0xC80;
  for (auto& run : R) {
    if (run.LCN <= 1) continue;
    // Counted in 64 bits, because the start plus the size of a run may pass 2^32.
    for (UInt64 s = run.LCN; s < UInt64(run.LCN) + run.Size && s < FTotalClusters; ++s) {
      TFATClusterOwner o = OwnerOf(Cardinal(s));
      if (TFATFileDescriptor* other = o.AsFile()) {
        if (other->Attr & mask) Claim(Cardinal(s), TFATClusterOwner::File(&D));
      } else {
        Claim(Cardinal(s), TFATClusterOwner::File(&D));
      }
    }
  }
}

// Prefers the link on disk, then the nearest suitable cluster above C. A cluster suits when it is
// free, belongs to F, or belongs to a file weaker than D; for the link on disk, that last case
// counts only with ChainFlag set.
bool TVirtualFAT::GetNextClusterForFile(const TFATFileDescriptor& D, TFATClusterOwner F, Cardinal C,
                                        Cardinal& Next, bool ChainFlag) const {
  Cardinal n;
  if (GetNextDiskFATCluster(C, n)) {
    TFATClusterOwner o = OwnerOf(n);
    if (o.None() || o == F || (ChainFlag && o.AsFile() && IsWeakerFileDescriptor(*o.AsFile(), D))) {
      Next = n;
      return true;
    }
  }
  // The search goes upward only and does not start again at the beginning, so false means that
  // nothing suits between C and the end of the volume.
  for (UInt64 s = UInt64(C) + 1; s < FTotalClusters; ++s) {
    TFATClusterOwner o = OwnerOf(Cardinal(s));
    if (o.None() || o == F || (o.AsFile() && IsWeakerFileDescriptor(*o.AsFile(), D))) {
      Next = Cardinal(s);
      return true;
    }
  }
  return false;
}

void TVirtualFAT::BuildTailRunList(Cardinal C, Cardinal Count, TFATFileDescriptor& D, TRunList& R,
                                   bool& Crossed) {
  Crossed = false;
  R.clear();
  if (C <= 1 || C >= FTotalClusters) {
    // A run with LCN 0 stands for clusters whose place is unknown, so that the sizes still add up
    // to Count.
    R.push_back({0, Count});
    Crossed = true;
    return;
  }
  Cardinal n;
  bool chain = GetNextDiskFATCluster(C, n);
  TFATClusterOwner first = OwnerOf(C);
  // If another file owns the start cluster, its other clusters are open to D as well, as F in the
  // search below.
  TFATClusterOwner F = first.AsFile() ? first : TFATClusterOwner();
  R.push_back({C, 1});
  Cardinal cur = C;
  for (Cardinal k = 1; k < Count; ++k) {
    Cardinal next;
    if (!GetNextClusterForFile(D, F, cur, next, chain)) {
      Crossed = true;
      // With Count 5 and the search failing at k = 3, three clusters have been placed and the gap
      // run covers the remaining 2.
      R.push_back({0, Count - k});
      return;
    }
    AppendCluster(R, next);
    // Each cluster is claimed as soon as it is taken, so files built later find it owned. The
    // start cluster is not claimed here.
    Claim(next, TFATClusterOwner::File(&D));
    cur = next;
  }
}

void TVirtualFAT::BuildFileRunList(TFATFileDescriptor& D) {
  D.RunList.clear();
  if (D.Length == 0 || FBytesPerCluster == 0) return;
  bool crossed;
  // Rounds up, in 64 bits because a length near 4 GB plus the cluster size would wrap: 10000 bytes
  // in 4096-byte clusters need 3.
  Cardinal count = Cardinal((UInt64(D.Length) + FBytesPerCluster - 1) / FBytesPerCluster);
  BuildTailRunList(D.Cluster, count, D, D.RunList, crossed);
  if (crossed) D.Attr |= FAT_FILE_CORRUPTED;
}

// Collects clusters for a raw file, first along the disk's chain and then upward through clusters
// without an owner. Count is the number wanted after C, so the result lies between 1 and Count +
// 1. Nothing is claimed here.
Cardinal TVirtualFAT::CreateSimpleRAWFile(Cardinal C, Cardinal Count, TFATFileDescriptor* /*D*/, TRunList& R) {
  R.clear();
  R.push_back({C, 1});
  Cardinal cur = C, added = 0, n;
  bool onChain = GetNextDiskFATCluster(C, n);
  // Only a start without a chain lets the search below use clusters of the same owner as C; after
  // a chain it takes free ones alone.
  TFATClusterOwner same = onChain ? TFATClusterOwner() : OwnerOf(C);
  while (added < Count && onChain) {
    if (!GetNextDiskFATCluster(cur, n)) {
      onChain = false;
      break;
    }
    AppendCluster(R, n);
    cur = n;
    ++added;
  }
  while (added < Count) {
    bool found = false, stop = false;
    for (UInt64 s = UInt64(cur) + 1; s < FTotalClusters; ++s) {
      TFATClusterOwner o = OwnerOf(Cardinal(s));
      if (o.None() || o == same) {
        cur = Cardinal(s);
        found = true;
        break;
      }
      // Clusters of folders and of other files are passed over, but another raw file ends the
      // search, since its start bounds this one.
      if (o.AsFile() && (o.AsFile()->Attr & FAT_FILE_RAW)) {
        stop = true;
        break;
      }
    }
    if (!found || stop) break;
    AppendCluster(R, cur);
    ++added;
  }
  Cardinal total = 0;
  for (auto& r : R) total += r.Size;
  return total;
}

// Counts from C over the owned clusters and then the free ones after them, stopping at the next
// owned cluster, at Count or at the end of the volume. Two owned, two free and one owned give 4.
Cardinal TVirtualFAT::ClustersCountUpToEndOfNextFreeBlock(Cardinal C, Cardinal Count) const {
  Cardinal n = 0;
  UInt64 s = C;
  bool inFree = false;
  for (; n < Count && s < FTotalClusters; ++s) {
    bool free = OwnerOf(Cardinal(s)).None();
    if (inFree && !free) break;
    ++n;
    if (free) inFree = true;
  }
  return n;
}

bool TVirtualFAT::HasNonEmptyClustersInDiskFat(Cardinal C, Cardinal Count) const {
  if (C >= FTotalClusters) return false;
  // Cut to the volume before adding, so a large Count cannot run past the last cluster.
  Count = std::min(Count, FTotalClusters - C);
  for (UInt64 s = C; s < UInt64(C) + Count; ++s) {
    if (FLoadFirst && DiskEntry(0, Cardinal(s)) != 0) return true;
    if (FLoadSecond && DiskEntry(1, Cardinal(s)) != 0) return true;
  }
  return false;
}

// Sorts the clusters from First to below End into two lists. A gets the free ones and those of
// deleted or raw files, B the free ones and those of all other files; a free cluster is counted in
// both. OwnerOf answers none past its table, so End has to stay within the volume or the excess
// counts as free.
void TVirtualFAT::GetFreeSpaceRunlist(Cardinal First, Cardinal End, TRunList& A, TRunList& B, Cardinal& CountA,
                                      Cardinal& CountB) const {
  A.clear();
  B.clear();
  CountA = CountB = 0;
  bool openA = false, openB = false;
  // A run is extended only while its list has taken every cluster since the run began; clearing
  // the flag makes the next cluster start a new one.
  auto extend = [](TRunList& L, bool& open, Cardinal c) {
    if (open)
      ++L.back().Size;
    else
      L.push_back({c, 1});
    open = true;
  };
  for (UInt64 s = First; s < End; ++s) {
    Cardinal c = Cardinal(s);
    TFATClusterOwner o = OwnerOf(c);
    if (o.None()) {
      extend(A, openA, c);
      extend(B, openB, c);
      ++CountA;
      ++CountB;
    } else if (o.AsFolder()) {
      // Clusters of folders belong to neither list and so end the open runs of both.
      openA = openB = false;
    } else if (o.AsFile()->Attr & (FAT_FILE_DELETED | FAT_FILE_RAW)) {
      extend(A, openA, c);
      ++CountA;
      openB = false;
    } else {
      extend(B, openB, c);
      ++CountB;
      openA = false;
    }
  }
}

}  // namespace kw
