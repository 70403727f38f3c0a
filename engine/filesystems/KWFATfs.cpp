#include "engine/filesystems/KWFATfs.h"

#include <algorithm>
#include <cstring>

#include "engine/filesystems/KWInstancePool.h"
#include "engine/filesystems/KWSectorReader.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

bool IsPowerOfTwoUpTo128(Byte V) { return V != 0 && V <= 128 && (V & (V - 1)) == 0; }

// The checks all three kinds share; null when they pass, else the failed one.
const char* CommonBootFault(std::span<const Byte> Sector, Cardinal B) {
  if (Sector.size() < 512) return "sector shorter than 512 bytes";
  const Byte* s = Sector.data();
  if (!((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9)) return "no jump instruction";
  if (GetLE16(s, 14) == 0) return "no reserved sectors";
  if (B == 0 || GetLE16(s, 11) != B) return "bytes per sector differ from the device's";
  Byte media = s[21];
  if (!(media == 0xF0 || media >= 0xF8)) return "media descriptor";
  if (!IsPowerOfTwoUpTo128(s[13])) return "sectors per cluster not a power of two up to 128";
  if (GetLE16(s, 510) != FAT_BOOT_SIGN) return "no 55 AA signature";
  return nullptr;
}

bool ValidDate(Word D) {
  Word day = D & 31, month = (D >> 5) & 15;
  return day != 0 && month >= 1 && month <= 12;
}

bool ValidTime(Word T) { return (T & 31) <= 30 && ((T >> 5) & 63) < 60 && (T >> 11) <= 23; }

Cardinal EntryCluster(const Byte* E) { return (Cardinal(GetLE16(E, 20)) << 16) | GetLE16(E, 26); }

// Characters of a long-name entry: Str1 (5), Str2 (6), Str3 (2).
constexpr size_t kLfnParts[3][2] = {{1, 5}, {14, 6}, {28, 2}};

// A long name as its entries give it, last part first: each entry's text goes in front of what is gathered,
// in a buffer made once per cluster, so that a name of many parts is no chain of copies.
class TLongName {
public:
  // Room for Entries long-name entries of 13 characters each.
  explicit TLongName(size_t Entries)
      : FText(std::make_unique_for_overwrite<char16_t[]>(Entries * 13)), FEnd(Entries * 13), FStart(FEnd) {}
  bool empty() const { return FStart == FEnd; }
  void clear() { FStart = FEnd; }
  char16_t Front() const { return FText[FStart]; }
  std::u16string Text() const { return std::u16string(View()); }
  std::u16string_view View() const { return std::u16string_view(FText.get() + FStart, FEnd - FStart); }
  // Puts entry E's characters in front: each part ends early at a 0 character.
  void PrependPerPart(const Byte* E) {
    char16_t part[13];
    size_t n = 0;
    for (auto& p : kLfnParts)
      for (size_t i = 0; i < p[1]; ++i) {
        const char16_t c = GetLE16(E, p[0] + 2 * i);
        if (c == 0) break;
        part[n++] = c;
      }
    Prepend(part, n);
  }
  // Starts again with entry E's characters up to the first 0 character.
  void SetToZero(const Byte* E) {
    clear();
    char16_t part[13];
    size_t n = 0;
    for (auto& p : kLfnParts)
      for (size_t i = 0; i < p[1]; ++i) {
        const char16_t c = GetLE16(E, p[0] + 2 * i);
        if (c == 0) return Prepend(part, n);
        part[n++] = c;
      }
    Prepend(part, n);
  }

private:
  void Prepend(const char16_t* Part, size_t N) {
    // Never more than the cluster's entries hold; the room is theirs.
    N = std::min(N, FStart);
    FStart -= N;
    std::copy(Part, Part + N, FText.get() + FStart);
  }
  std::unique_ptr<char16_t[]> FText;
  size_t FEnd, FStart;
};

std::u16string OemField(const Byte* P, size_t N) {
  size_t b = 0, e = N;
  while (b < e && P[b] <= 0x20) ++b;
  while (e > b && P[e - 1] <= 0x20) --e;
  // OEM bytes through the 8-bit code page, as names found on disks are shown everywhere else.
  std::string ansi = OemToAnsiStr(std::string(reinterpret_cast<const char*>(P) + b, e - b));
  std::u16string r;
  for (char c : ansi) r.push_back(AnsiCharToWide(Byte(c)));
  return r;
}

// Windows and mtools keep an all-lower-case base or extension as upper case with a flag: ASCII letters only,
// as they set it.
void LowerShortName(Byte* Name11, Byte NTRes) {
  for (int i = 0; i < 11; ++i)
    if (NTRes & (i < 8 ? NTRES_LOWER_BASE : NTRES_LOWER_EXT))
      if (Name11[i] >= 'A' && Name11[i] <= 'Z') Name11[i] = Byte(Name11[i] + ('a' - 'A'));
}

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
  Cardinal r = (32u * rootEntries + B - 1) / B;
  Cardinal total = small ? small : large;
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
  Cardinal clusters = (Cardinal(small) - GetLE16(s, 14) - Cardinal(fats) * spf - r) / s[13];
  if (clusters >= 4085) return why.Fail("cluster count outside the FAT12 range");
  if (Cardinal(fats) * spf > small) return why.Fail("FATs larger than the volume");
  return why.Pass();
}

bool IsFAT32BootSectorValid(std::span<const Byte> Sector, Cardinal B, Int64 D, const char** Why) {
  const TCheckReason why(Why);
  if (const char* fault = CommonBootFault(Sector, B)) return why.Fail(fault);
  const Byte* s = Sector.data();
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
  Cardinal clusters = (large - GetLE16(s, 14) - fatSectors) / s[13];
  if (clusters < 65525) return why.Fail("cluster count below the FAT32 range");
  return why.Pass();
}

bool IsFSInfoSectorValid(std::span<const Byte> Sector, Int64 N) {
  if (Sector.size() < 512) return false;
  const Byte* s = Sector.data();
  return GetLE32(s, 0) == FSI_LEAD_SIG && GetLE32(s, 484) == FSI_STRUC_SIG && GetLE32(s, 508) == FSI_TRAIL_SIG &&
         Int64(GetLE32(s, 488)) < N && Int64(GetLE32(s, 492)) < N;
}

int CheckDirEntry(std::span<const Byte> Entry, bool CheckDates, bool CheckTimes, Cardinal U, Int64 N) {
  if (Entry.size() < 32) return DIRENTRY_INVALID;
  const Byte* e = Entry.data();
  if (e[0] == 0) return DIRENTRY_END;
  Byte attr = e[11];
  if (attr == ATTR_LONG_NAME) return DIRENTRY_LFN;
  if (attr >= 0x40) return DIRENTRY_INVALID;
  if (IsInvalidShortNameChar(e[0]) && e[0] != '.' && e[0] != 0x05) return DIRENTRY_INVALID;
  if (IsInvalidShortNameChar(e[1]) && e[1] != '.') return DIRENTRY_INVALID;
  for (int i = 2; i <= 10; ++i)
    if (IsInvalidShortNameChar(e[i])) return DIRENTRY_INVALID;
  if (CheckDates) {
    Word acc = GetLE16(e, 18), cr = GetLE16(e, 16), wr = GetLE16(e, 24);
    if ((acc != 0 && !ValidDate(acc)) || (cr != 0 && !ValidDate(cr)) || !ValidDate(wr)) return DIRENTRY_INVALID;
  }
  if (CheckTimes) {
    if (!ValidTime(GetLE16(e, 14)) || !ValidTime(GetLE16(e, 22)) || e[13] > 200) return DIRENTRY_INVALID;
  }
  Cardinal first = EntryCluster(e);
  if ((attr & ATTR_VOLUME_ID) && first != 0) return DIRENTRY_INVALID;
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
      continue;
    }
    int k = CheckDirEntry(Sector.subspan(32 * i, 32), CheckDates, CheckTimes, S, N);
    if (k == DIRENTRY_INVALID) return false;
    if (k != DIRENTRY_LFN) allLfn = false;
    if (k == DIRENTRY_SHORT) {
      if (i == 0 && e[1] == '.') return false;
      if (i >= 2 && (e[0] == '.' || e[1] == '.')) return false;
      anyShort = true;
    }
  }
  return anyShort || allLfn;
}

bool IsFolderStartSector(std::span<const Byte> Sector) {
  if (Sector.size() < 64) return false;
  const Byte* s = Sector.data();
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
      if (rel >= D || rel + count > D) return false;
      start[i] = end[i] = T;
      nonEmpty[i] = false;
      content = true;
      continue;
    }
    start[i] = T + rel;
    end[i] = start[i] + count;
    nonEmpty[i] = count != 0;
    if (start[i] >= D || end[i] > D) return false;
    if (rel == 0 && nonEmpty[i]) return false;
    if (nonEmpty[i]) content = true;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (nonEmpty[i] && nonEmpty[j] && start[i] < end[j] && start[j] < end[i]) return false;
  return content;
}

TFATDateTime FATDateTimeToFields(Word Date, Word Time) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  TFATDateTime r{1980 + Date / 512, (Date / 32) & 15, Date & 31, (Time / 2048) & 31, (Time / 32) & 63,
                 2 * (Time & 31)};
  bool leap = (r.Year % 4 == 0 && r.Year % 100 != 0) || r.Year % 400 == 0;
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
  for (int i = 0; i < 11; ++i) sum = Byte(((sum & 1) << 7) + (sum >> 1) + p[i]);
  return sum;
}

// ---------------------------------------------------------------------------------------------------------
// Folder reader

TFATSectorReader FATStreamReader(TStream64& DiskStream) {
  return [&DiskStream](TSector Sector, Cardinal Count, Cardinal B, void* Buffer, bool* Cancel) {
    if (Cancel && *Cancel) return false;
    return ReadSectors(DiskStream, Int64(Sector), B, Count, Buffer, BAD_SECTOR_READ_REPEAT, Cancel);
  };
}

using TDescriptorPool = TInstancePool<TFATFileDescriptor>;
using TClusterRecordPool = TInstancePool<TClusterRecord>;
void* TFATFileDescriptor::operator new(std::size_t Size) { return TDescriptorPool::New(Size); }
void TFATFileDescriptor::operator delete(void* P, std::size_t Size) { TDescriptorPool::Free(P, Size); }
void* TClusterRecord::operator new(std::size_t Size) { return TClusterRecordPool::New(Size); }
void TClusterRecord::operator delete(void* P, std::size_t Size) { TClusterRecordPool::Free(P, Size); }

TFATFolderReader::~TFATFolderReader() {
  SetParent(nullptr);
  for (auto* c : FChildrens) c->FParent = nullptr;
}

void TFATFolderReader::InitializeAsCluster(Cardinal Cluster, TSector Sector) {
  auto rec = std::make_unique<TClusterRecord>();
  rec->Cluster = Cluster;
  FClusters.push_back(std::move(rec));
  FSector = Sector;
  FName.clear();
  FParentCluster = 0;
  SetParent(nullptr);
  FFlags = FAT_FOLDER_ARTEFACT;
  FMTime = FMDate = FCTime = FCDate = FADate = 0;
  FHaveFirstLFNs = FHaveLastLFNs = FHaveFileDesc = false;
}

bool TFATFolderReader::InitializeFromStream(TSector Sector, const TFATSectorReader& Disk, Cardinal Cluster,
                                            Cardinal S, Cardinal T, Cardinal B, bool CheckDates, bool CheckTimes,
                                            bool ScanPastEnd, bool* Abort) {
  size_t c = size_t(S) * B;
  if (c == 0 || c > (size_t(1) << 24)) return false;
  std::vector<Byte> buf;
  try {
    buf.resize(c);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!Disk(Sector, S, B, buf.data(), Abort)) return false;
  if (Abort && *Abort) return false;
  return InitializeFromBuffer(Sector, buf.data(), c, Cluster, S, T, B, CheckDates, CheckTimes, ScanPastEnd);
}

bool TFATFolderReader::InitializeFromBuffer(TSector Sector, const Byte* Buffer, size_t Size, Cardinal Cluster,
                                            Cardinal S, Cardinal T, Cardinal B, bool CheckDates,
                                            bool CheckTimes, bool ScanPastEnd) {
  const Cardinal C = S * B;
  const size_t n = Size / 32;
  const Int64 N = Int64(T) * S;
  FSector = Sector;
  auto owned = std::make_unique<TClusterRecord>();
  TClusterRecord& rec = *owned;
  FClusters.push_back(std::move(owned));
  rec.Cluster = Cluster;
  rec.Meat = true;

  TLongName L(n);
  Cardinal D = 0;
  Byte K = 0;
  bool result = false;
  size_t start = 0;
  const std::span<const Byte> entries(Buffer, n * 32);
  rec.Files.reserve(n);
  if (IsFolderStartSector(entries)) {
    FParentCluster = EntryCluster(Buffer + 32);
    rec.Meat = false;
    result = true;
    start = 2;
  } else if (n >= 1 && CheckDirEntry(entries, CheckDates, CheckTimes, B, N) == DIRENTRY_LFN && Buffer[0] != 0xE5 &&
             !(Buffer[0] & 0x40)) {
    rec.HasFirstLFN = true;
    rec.FirstCheckSum = Buffer[13];
    rec.FirstNumber = Buffer[0] & 0x3F;
  }

  for (size_t i = start; i < n; ++i) {
    const Byte* e = Buffer + 32 * i;
    int kind = CheckDirEntry(entries.subspan(32 * i, 32), CheckDates, CheckTimes, B, N);
    if (kind == DIRENTRY_END) {
      if (rec.Files.empty()) rec.HasFirstLFN = false;
      L.clear();
      D = 0;
      if (!ScanPastEnd) break;
    } else if (kind == DIRENTRY_LFN) {
      Byte no = e[0];
      if (!L.empty() && ((e[13] == K && D == Cardinal(no & 0x3F) + 1) || no == 0xE5)) {
        L.PrependPerPart(e);
      } else {
        L.SetToZero(e);
        K = e[13];
        if (i != 0 && rec.Files.empty()) rec.HasFirstLFN = false;
      }
      D = no == 0xE5 ? 1 : (no & 0x3F);
      if (i == n - 1 && !L.empty() && no != 0xE5) {
        rec.HasLastLFN = true;
        rec.LastLFN = L.Text();
        rec.LastCheckSum = e[13];
        rec.LastNumber = no & 0x3F;
      }
    } else if (kind == DIRENTRY_INVALID) {
      L.clear();
      D = 0;
      if (rec.Files.empty()) rec.HasFirstLFN = false;
    } else {
      Cardinal first = EntryCluster(e);
      Cardinal length = GetLE32(e, 28);
      if (first < T && C != 0 && length / C < T && e[0] != '.') {
        auto d = std::make_unique<TFATFileDescriptor>();
        Byte entry[32];
        std::memcpy(entry, e, 32);
        Byte attr = entry[11];
        bool deleted = entry[0] == 0xE5;
        if (deleted) {
          entry[0] = 'x';
          d->Attr = Word(attr) | FAT_FILE_DELETED | FAT_FILE_REALLY_DELETED;
        } else {
          d->Attr = attr & 0x7F;
          if (i == 0) {
            rec.HasFirstDescriptor = true;
            rec.FirstNameCheckSum = ShortNameChecksum(e);
          }
        }
        // A first byte 0x05 stands for a name that really begins with 0xE5.
        Byte shown[11];
        std::memcpy(shown, entry, 11);
        if (shown[0] == 0x05) shown[0] = 0xE5;
        if (!(attr & ATTR_VOLUME_ID)) LowerShortName(shown, entry[12]);
        // The short name is the descriptor's unless a long name wins below: the pool takes the one that stays.
        std::u16string shortName = OemField(shown, 8);
        if (std::memcmp(shown + 8, "   ", 3) != 0) {
          if (!(attr & ATTR_VOLUME_ID)) shortName.push_back(u'.');
          shortName += OemField(shown + 8, 3);
        }
        bool longName = false;
        d->MTime = GetLE16(e, 22);
        d->MDate = GetLE16(e, 24);
        d->CTime = GetLE16(e, 14);
        d->CDate = GetLE16(e, 16);
        d->ADate = GetLE16(e, 18);
        d->Cluster = first;
        d->Length = length;
        rec.Files.push_back(std::move(d));
        TFATFileDescriptor& fd = *rec.Files.back();
        if (!deleted) {
          if (ShortNameChecksum(e) == K && D == 1 && !L.empty())
            longName = true;
          else if (rec.Files.size() == 1)
            rec.HasFirstLFN = false;
        } else if (D == 1 && !L.empty()) {
          Byte probe[11];
          std::memcpy(probe, e, 11);
          Byte tries[2] = {WideCharToOemUpper(L.Front()), 0x7E};
          for (Byte t : tries) {
            if (t == 0) continue;
            probe[0] = t;
            if (ShortNameChecksum(probe) == K) {
              longName = true;
              break;
            }
          }
        }
        if (longName)
          fd.Name.Assign(L.View());
        else
          fd.Name.Assign(shortName);
        result = true;
      } else if (rec.Files.empty()) {
        rec.HasFirstLFN = false;
      }
      L.clear();
      D = 0;
    }
  }
  // Room for every entry was made once; what the names took is kept.
  if (rec.Files.capacity() > rec.Files.size() + rec.Files.size() / 4 + 2) rec.Files.shrink_to_fit();
  FHaveFirstLFNs = rec.HasFirstLFN;
  FHaveLastLFNs = rec.HasLastLFN;
  FHaveFileDesc = rec.HasFirstDescriptor;
  return result;
}

void TFATFolderReader::RecomputeSummary() {
  FHaveFirstLFNs = FHaveLastLFNs = FHaveFileDesc = false;
  for (auto& r : FClusters) {
    FHaveFirstLFNs |= r->HasFirstLFN;
    FHaveLastLFNs |= r->HasLastLFN;
    FHaveFileDesc |= r->HasFirstDescriptor;
  }
}

void TFATFolderReader::AddMeatClusters(TFATFolderReader& Other) {
  if (&Other == this || Other.FClusters.empty()) return;
  for (auto& r : Other.FClusters) FClusters.push_back(std::move(r));
  Other.FClusters.clear();
  FHaveFirstLFNs |= Other.FHaveFirstLFNs;
  FHaveLastLFNs |= Other.FHaveLastLFNs;
  FHaveFileDesc |= Other.FHaveFileDesc;
  Other.FHaveFirstLFNs = Other.FHaveLastLFNs = Other.FHaveFileDesc = false;
  if (!((FHaveFileDesc && FHaveLastLFNs) || (FHaveFirstLFNs && FHaveLastLFNs))) return;
  bool joined = false;
  const size_t cnt = FClusters.size();
  for (size_t r = 0; r + 1 < cnt; ++r) {
    TClusterRecord& R = *FClusters[r];
    if (R.HasFirstLFN) {
      for (size_t q = r + 1; q < cnt; ++q) {
        TClusterRecord& Q = *FClusters[q];
        if (Q.HasLastLFN && Q.LastCheckSum == R.FirstCheckSum && Q.LastNumber == R.FirstNumber + 1) {
          if (!R.Files.empty()) R.Files.front()->Name.Assign(R.Files.front()->Name.Str() + Q.LastLFN);
          Q.LastLFN.clear();
          Q.HasLastLFN = false;
          R.HasFirstLFN = false;
          joined = true;
          break;
        }
      }
    }
    if (R.HasLastLFN && R.LastNumber == 1) {
      for (size_t q = r + 1; q < cnt; ++q) {
        TClusterRecord& Q = *FClusters[q];
        if (Q.HasFirstDescriptor && Q.FirstNameCheckSum == R.LastCheckSum) {
          if (!Q.Files.empty()) Q.Files.front()->Name.Assign(R.LastLFN);
          R.LastLFN.clear();
          R.HasLastLFN = false;
          Q.HasFirstDescriptor = false;
          joined = true;
          break;
        }
      }
    } else if (R.HasLastLFN) {
      for (size_t q = r + 1; q < cnt; ++q) {
        TClusterRecord& Q = *FClusters[q];
        if (Q.HasFirstLFN && Q.FirstCheckSum == R.LastCheckSum && Q.FirstNumber + 1 == R.LastNumber) {
          if (!Q.Files.empty()) Q.Files.front()->Name.Assign(Q.Files.front()->Name.Str() + R.LastLFN);
          R.LastLFN.clear();
          R.HasLastLFN = false;
          Q.HasFirstLFN = false;
          joined = true;
          break;
        }
      }
    }
    if (R.HasFirstDescriptor) {
      for (size_t q = r + 1; q < cnt; ++q) {
        TClusterRecord& Q = *FClusters[q];
        if (Q.HasLastLFN && Q.LastNumber == 1 && Q.LastCheckSum == R.FirstNameCheckSum) {
          if (!R.Files.empty()) R.Files.front()->Name.Assign(Q.LastLFN);
          Q.LastLFN.clear();
          Q.HasLastLFN = false;
          R.HasFirstDescriptor = false;
          joined = true;
          break;
        }
      }
    }
  }
  if (joined) RecomputeSummary();
}

bool TFATFolderReader::AssignFolderPropertiesFromFileDescriptor(const TFATFileDescriptor& D) {
  if ((FFlags & FAT_FOLDER_FILE_DESCRIPTOR_FOUND) && !Deleted()) return false;
  FName = D.Name.Str();
  FFlags = (FFlags & ~FAT_FOLDER_DELETED) | (D.Attr & 0xFF) | FAT_FOLDER_FILE_DESCRIPTOR_FOUND;
  FMTime = D.MTime;
  FMDate = D.MDate;
  FCTime = D.CTime;
  FCDate = D.CDate;
  FADate = D.ADate;
  return true;
}

void TFATFolderReader::AssignFolderDescriptorsToChildrens(Cardinal T) {
  for (auto& rec : FClusters) {
    auto& files = rec->Files;
    for (size_t i = 0; i < files.size();) {
      TFATFileDescriptor& d = *files[i];
      bool removed = false;
      if (d.Attr & ATTR_DIRECTORY) {
        Cardinal steps = 0;
        if (d.Cluster < 65536 && (d.Attr & FAT_FILE_DELETED) && T > d.Cluster) steps = (T - d.Cluster) / 65536;
        for (Cardinal k = 0; k <= steps && !removed; ++k) {
          Cardinal f = d.Cluster + k * 65536;
          for (auto* child : FChildrens) {
            if (child->MainCluster() != f) continue;
            if (child->AssignFolderPropertiesFromFileDescriptor(d)) {
              files.erase(files.begin() + i);
              removed = true;
            }
            break;
          }
        }
      }
      if (!removed) ++i;
    }
  }
}

void TFATFolderReader::DeleteAllNonFileFileDescriptors() {
  for (auto& rec : FClusters)
    std::erase_if(rec->Files, [](const auto& d) { return (d->Attr & (ATTR_VOLUME_ID | ATTR_DIRECTORY)) != 0; });
}

void TFATFolderReader::AddFileDescriptor(std::unique_ptr<TFATFileDescriptor> D) {
  if (FClusters.empty()) FClusters.push_back(std::make_unique<TClusterRecord>());
  FClusters.front()->Files.push_back(std::move(D));
}

void TFATFolderReader::TransfereFileDescriptorsToFolder(TFATFolderReader& Target) {
  if (&Target == this) return;
  for (auto& rec : FClusters)
    for (auto& d : rec->Files) Target.AddFileDescriptor(std::move(d));
  FClusters.clear();
  FHaveFirstLFNs = FHaveLastLFNs = FHaveFileDesc = false;
}

void TFATFolderReader::SetParent(TFATFolderReader* NewParent) {
  if (NewParent == FParent) return;
  if (FParent) std::erase(FParent->FChildrens, this);
  FParent = NewParent;
  if (FParent) FParent->FChildrens.push_back(this);
}

size_t TFATFolderReader::FileDescriptorsCount() const {
  size_t n = 0;
  for (auto& r : FClusters) n += r->Files.size();
  return n;
}

TFATFileDescriptor* TFATFolderReader::FileDescriptor(size_t i) const {
  for (auto& r : FClusters) {
    if (i < r->Files.size()) return r->Files[i].get();
    i -= r->Files.size();
  }
  return nullptr;
}

void TFATFolderReader::SetMarked(bool V) {
  FFlags = V ? (FFlags | FAT_FOLDER_MARKED) : (FFlags & ~FAT_FOLDER_MARKED);
  // Iterative walk: a damaged volume can nest folders deeply.
  std::vector<TFATFolderReader*> todo(FChildrens.begin(), FChildrens.end());
  std::vector<TFATFolderReader*> seen{this};
  while (!todo.empty()) {
    auto* f = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    f->FFlags = V ? (f->FFlags | FAT_FOLDER_MARKED) : (f->FFlags & ~FAT_FOLDER_MARKED);
    todo.insert(todo.end(), f->FChildrens.begin(), f->FChildrens.end());
  }
}

// ---------------------------------------------------------------------------------------------------------
// Virtual FAT

namespace {

int DescriptorClass(const TFATFileDescriptor& X) {
  bool xl = X.Attr & FAT_FILE_DISK_FAT_XLINK;
  bool delraw = X.Attr & (FAT_FILE_DELETED | FAT_FILE_RAW);
  bool unk = X.Attr & FAT_FILE_UNKNOWN;
  int base = delraw && unk ? 1 : unk ? 2 : delraw ? 3 : 4;
  return xl ? base : base + 4;
}

// Appends one cluster, extending the last run when contiguous.
void AppendCluster(TRunList& R, Cardinal C) {
  if (!R.empty() && R.back().LCN != 0 && R.back().LCN + R.back().Size == C)
    ++R.back().Size;
  else
    R.push_back({C, 1});
}

}  // namespace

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
  FTableEntries = size_t(e) * ((size_t(TotalClusters) + e - 1) / e);
  if (LoadFirst) FFirstDiskFAT.Reset(FTableEntries);
  // With the first copy loaded, the second gets a table of its own only where it differs (CacheCopy).
  if (LoadSecond && !LoadFirst) FSecondDiskFAT.Reset(FTableEntries);
  if (!WithoutVirtualFAT) FVirtualFAT.Reset(TotalClusters);
}

Int64 TVirtualFAT::GetCacheProgressCnt() const {
  if (FBytesPerSector == 0) return 0;
  Int64 T = FTotalClusters, B = FBytesPerSector;
  Int64 bytes = FFATKind == fkFAT12 ? (3 * T + 1) / 2 : FFATKind == fkFAT16 ? 2 * T : 4 * T;
  Int64 per = (bytes + B - 1) / B;
  return per * ((FLoadFirst ? 1 : 0) + (FLoadSecond ? 1 : 0));
}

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
    size_t first = FFATKind == fkFAT12 ? size_t(s) * B * 2 / 3 : FFATKind == fkFAT16 ? size_t(s) * B / 2
                                                                                       : size_t(s) * B / 4;
    for (size_t i = first; i < FTableEntries && i < size_t(T); ++i) {
      Cardinal v;
      if (FFATKind == fkFAT12) {
        size_t off = 3 * i / 2;
        if (off + 2 > upto) break;
        Word w = GetLE16(buf.data(), off);
        v = (i & 1) ? (w >> 4) : (w & 0xFFF);
      } else if (FFATKind == fkFAT16) {
        if (2 * i + 2 > upto) break;
        v = GetLE16(buf.data(), 2 * i - base);
      } else {
        if (4 * i + 4 > upto) break;
        v = GetLE32(buf.data(), 4 * i - base) & 0x0FFFFFFF;
      }
      if (Table.empty()) {
        if (i < Against->size() && (*Against)[i] == v) {
          matched = i + 1;
          continue;
        }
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
  Table.ForEachWritten(2, T, [&](size_t, Cardinal v) { n += v > 1 && v < T; });
  return n;
}
}  // namespace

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
  if (v < 2 || v >= FTotalClusters || v == C) return 0;
  return v;
}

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
  if (*Slot != 0 && *Slot < FOwnersCount && OwnerAt(*Slot) == Owner) return *Slot;
  if (FOwnersCount == 0xFFFFFFFFu) throw ERangeError("Range check error");
  constexpr Cardinal ChunkSize = Cardinal(1) << kOwnersChunkBits;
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
  if (C < FVirtualFAT.size()) FVirtualFAT.Set(C, TVirtualFAT32Record{SlotOf(Owner), Next});
}

void TVirtualFAT::ClearVFAT() {
  FVirtualFAT.Reset(FVirtualFAT.size());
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

bool TVirtualFAT::GetFileDiskRunlist(Cardinal C, Cardinal Size, TRunList& R) const {
  R.clear();
  if (C <= 1 || C >= FTotalClusters || FBytesPerCluster == 0) return false;
  R.push_back({C, 1});
  Cardinal left = Size, cur = C;
  while (left > FBytesPerCluster) {
    Cardinal next;
    if (!GetNextDiskFATCluster(cur, next)) return false;
    AppendCluster(R, next);
    cur = next;
    left -= FBytesPerCluster;
  }
  Cardinal dummy;
  return !GetNextDiskFATCluster(cur, dummy);
}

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
    if (c > 1 && c < T && OwnerOf(c).None()) Claim(c, TFATClusterOwner::Folder(&Folder));
  }
  for (size_t i = 0; i < Folder.ClustersCount(); ++i)
    for (auto& up : Folder.ClustersRecord(i).Files) {
      TFATFileDescriptor& d = *up;
      if (d.Length == 0) continue;
      if ((d.Attr & FAT_FILE_REALLY_DELETED) && d.Cluster < 65536) {
        Deferred.push_back(&d);
        continue;
      }
      if (d.Cluster > 1 && d.Cluster < T) {
        if (IsSomeChainPointsOnCluster(d.Cluster)) d.Attr |= FAT_FILE_DISK_FAT_XLINK;
        TRunList r;
        if (FHaveDiskFAT) {
          if (!GetFileDiskRunlist(d.Cluster, d.Length, r)) r.clear();
        } else if (d.Length <= FBytesPerCluster) {
          r.push_back({d.Cluster, 1});
        }
        d.RunList = r;
        TFATClusterOwner o = OwnerOf(d.Cluster);
        if (o.None() || o.AsFolder()) {
          Claim(d.Cluster, TFATClusterOwner::File(&d));
        } else if (TFATFileDescriptor* other = o.AsFile(); other != &d) {
          other->Attr |= FAT_FILE_FIRST_CLUST_XLINK;
          d.Attr |= FAT_FILE_FIRST_CLUST_XLINK;
          if (IsWeakerFileDescriptor(*other, d)) Claim(d.Cluster, TFATClusterOwner::File(&d));
        }
        if (!r.empty()) WriteFileRunListToVirtualFAT(d, r);
      }
      Files.push_back(&d);
    }
}

void TVirtualFAT::WriteFileRunListToVirtualFAT(TFATFileDescriptor& D, const TRunList& R) {
  Word mask = (D.Attr & FAT_FILE_RAW) ? 0 : (D.Attr & FAT_FILE_DELETED) ? 0x800 : (D.Attr & FAT_FILE_UNKNOWN) ? 0x880 : 0xC80;
  for (auto& run : R) {
    if (run.LCN <= 1) continue;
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
    R.push_back({0, Count});
    Crossed = true;
    return;
  }
  Cardinal n;
  bool chain = GetNextDiskFATCluster(C, n);
  TFATClusterOwner first = OwnerOf(C);
  TFATClusterOwner F = first.AsFile() ? first : TFATClusterOwner();
  R.push_back({C, 1});
  Cardinal cur = C;
  for (Cardinal k = 1; k < Count; ++k) {
    Cardinal next;
    if (!GetNextClusterForFile(D, F, cur, next, chain)) {
      Crossed = true;
      R.push_back({0, Count - k});
      return;
    }
    AppendCluster(R, next);
    Claim(next, TFATClusterOwner::File(&D));
    cur = next;
  }
}

void TVirtualFAT::BuildFileRunList(TFATFileDescriptor& D) {
  D.RunList.clear();
  if (D.Length == 0 || FBytesPerCluster == 0) return;
  bool crossed;
  Cardinal count = Cardinal((UInt64(D.Length) + FBytesPerCluster - 1) / FBytesPerCluster);
  BuildTailRunList(D.Cluster, count, D, D.RunList, crossed);
  if (crossed) D.Attr |= FAT_FILE_CORRUPTED;
}

Cardinal TVirtualFAT::CreateSimpleRAWFile(Cardinal C, Cardinal Count, TFATFileDescriptor* /*D*/, TRunList& R) {
  R.clear();
  R.push_back({C, 1});
  Cardinal cur = C, added = 0, n;
  bool onChain = GetNextDiskFATCluster(C, n);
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
  Count = std::min(Count, FTotalClusters - C);
  for (UInt64 s = C; s < UInt64(C) + Count; ++s) {
    if (FLoadFirst && DiskEntry(0, Cardinal(s)) != 0) return true;
    if (FLoadSecond && DiskEntry(1, Cardinal(s)) != 0) return true;
  }
  return false;
}

void TVirtualFAT::GetFreeSpaceRunlist(Cardinal First, Cardinal End, TRunList& A, TRunList& B, Cardinal& CountA,
                                      Cardinal& CountB) const {
  A.clear();
  B.clear();
  CountA = CountB = 0;
  bool openA = false, openB = false;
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
