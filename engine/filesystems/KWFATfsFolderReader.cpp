// The FAT folder reader: one directory cluster's entries made into file descriptors, long names joined
// across clusters when a folder's clusters are put together.
#include "engine/filesystems/KWFATfs.h"

#include <algorithm>
#include <cstring>

#include "engine/filesystems/KWInstancePool.h"
#include "engine/filesystems/KWSectorReader.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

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

// No long name is longer than 255 characters: 20 entries of 13.
constexpr size_t kMaxLfnPieces = 20;

// What the long-name entries right before a place give: their text, with the checksum of the nearest. Whole
// when it is a complete name: one checksum, every ordinal the deletion left in its place, every entry full
// but the one that ends the name, which is the farthest (or the one after an entry that is no part of it).
// Open when the entries run back to the cluster's start without that end: the name may go on in the cluster
// before.
struct TPiecesBefore {
  std::u16string Text;
  Byte CheckSum = 0;
  size_t Count = 0;
  bool Whole = false, Open = false;
};

// The entries From to To - 1 of Buffer, every one a long-name entry, read back from To - 1.
TPiecesBefore PiecesBefore(const Byte* Buffer, size_t From, size_t To) {
  TPiecesBefore r;
  if (To == From) {
    r.Open = From == 0;
    return r;
  }
  // The nearest entry holds the name's first characters.
  char16_t text[kMaxLfnPieces * 13];
  size_t len = 0;
  r.CheckSum = Buffer[32 * (To - 1) + 13];
  size_t j = To;
  for (; j > From && r.Count < kMaxLfnPieces; --j) {
    const Byte* e = Buffer + 32 * (j - 1);
    if (e[13] != r.CheckSum) break;
    const Byte no = e[0];
    const bool live = no != 0xE5;
    ++r.Count;
    if (live && (no & 0x3F) != r.Count) return {};
    char16_t piece[13];
    size_t n = 0;
    bool ended = false;
    for (auto& p : kLfnParts)
      for (size_t k = 0; k < p[1] && !ended; ++k) {
        const char16_t c = GetLE16(e, p[0] + 2 * k);
        // The filler after the end, never before it.
        if (c == 0xFFFF) return {};
        if (c == 0)
          ended = true;
        else
          piece[n++] = c;
      }
    const bool last = live && (no & 0x40);
    if ((ended && n == 0) || (live && ended && !last)) return {};
    std::copy(piece, piece + n, text + len);
    len += n;
    if (ended || last) {
      r.Whole = true;
      break;
    }
  }
  if (!r.Whole) {
    // Out of entries with only full pieces: at the cluster's start the name may go on before, elsewhere the
    // name is one of full pieces.
    r.Open = j == 0;
    r.Whole = !r.Open;
  }
  r.Text.assign(text, len);
  return r;
}

// Whether the checksum of a deleted short name, its lost first byte guessed, is Sum: the upper-case OEM form
// of the long name's first character, a tilde, an underscore (what a short name holds for a character it
// cannot hold or the code page lacks), or the form of the first character after the leading dots and spaces,
// which short names drop.
bool DeletedShortNameMatches(const Byte* Name11, std::u16string_view Name, Byte Sum) {
  if (Name.empty()) return false;
  const size_t k = Name.find_first_not_of(u". ");
  const Byte tries[4] = {WideCharToOemUpper(Name.front()), 0x7E, '_',
                         k == std::u16string_view::npos ? Byte(0) : WideCharToOemUpper(Name[k])};
  Byte probe[11];
  std::memcpy(probe, Name11, 11);
  for (Byte t : tries) {
    if (t == 0) continue;
    probe[0] = t;
    if (ShortNameChecksum(probe) == Sum) return true;
  }
  return false;
}

TDeletedNameEnds& Ends(TClusterRecord& R) {
  if (!R.DeletedEnds) R.DeletedEnds = std::make_unique<TDeletedNameEnds>();
  return *R.DeletedEnds;
}

// The deleted long name that Q's head and R's tail make, when R is the cluster before Q.
void JoinDeletedName(TClusterRecord& R, TClusterRecord& Q) {
  if (!R.DeletedEnds || !R.DeletedEnds->Tail || !Q.DeletedEnds || !Q.DeletedEnds->Head) return;
  TDeletedNameEnds& t = *R.DeletedEnds;
  TDeletedNameEnds& h = *Q.DeletedEnds;
  if (h.HeadPieces && h.HeadCheckSum != t.TailCheckSum) return;
  if (size_t(t.TailPieces) + h.HeadPieces > kMaxLfnPieces) return;
  if (Q.Files.empty() || Q.Files.front().get() != h.HeadFile) return;
  // The entries nearest the short entry hold the name's first characters.
  std::u16string name = h.HeadText + t.TailText;
  if (!DeletedShortNameMatches(h.HeadShortName, name, t.TailCheckSum)) return;
  Q.Files.front()->Name.Assign(name);
  t.Tail = h.Head = false;
  t.TailText.clear();
  h.HeadText.clear();
}

// A descriptor leaves its record: a head that named it names nothing any more.
void Forget(TClusterRecord& R, const TFATFileDescriptor& D) {
  if (R.DeletedEnds && R.DeletedEnds->HeadFile == &D) {
    R.DeletedEnds->Head = false;
    R.DeletedEnds->HeadFile = nullptr;
  }
}

}  // namespace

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
  // The walk's entries from here to the current one are all long-name entries.
  size_t piecesFrom = 0;
  bool walkedAll = true;
  const std::span<const Byte> entries(Buffer, n * 32);
  rec.Files.reserve(n);
  if (IsFolderStartSector(entries)) {
    FParentCluster = EntryCluster(Buffer + 32);
    rec.Meat = false;
    result = true;
    start = 2;
    piecesFrom = 2;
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
      piecesFrom = i + 1;
      if (!ScanPastEnd) {
        walkedAll = false;
        break;
      }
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
      piecesFrom = i + 1;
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
        bool longName = false, deletedLongName = false;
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
        } else {
          // A deleted entry takes the whole sequence before it when its short name, the lost first byte
          // guessed, has the sequence's checksum. A sequence that may begin in the cluster before is taken as
          // far as it goes here, and that cluster's end completes it (AddMeatClusters).
          TPiecesBefore p = PiecesBefore(Buffer, piecesFrom, i);
          if ((p.Whole || (p.Open && p.Count > 0)) && DeletedShortNameMatches(e, p.Text, p.CheckSum)) {
            fd.Name.Assign(p.Text);
            longName = true;
            deletedLongName = true;
          }
          if (p.Open && rec.Files.size() == 1) {
            TDeletedNameEnds& h = Ends(rec);
            h.Head = true;
            h.HeadPieces = Byte(p.Count);
            h.HeadCheckSum = p.CheckSum;
            std::memcpy(h.HeadShortName, e, 11);
            h.HeadFile = &fd;
            h.HeadText = std::move(p.Text);
          }
        }
        if (!longName)
          fd.Name.Assign(shortName);
        else if (!deletedLongName)
          fd.Name.Assign(L.View());
        result = true;
      } else if (rec.Files.empty()) {
        rec.HasFirstLFN = false;
      }
      L.clear();
      D = 0;
      piecesFrom = i + 1;
    }
  }
  // A deleted long name the cluster's end cuts: its first entries, for the cluster after.
  if (walkedAll && piecesFrom < n && Buffer[32 * (n - 1)] == 0xE5) {
    TPiecesBefore p = PiecesBefore(Buffer, piecesFrom, n);
    if (p.Whole) {
      TDeletedNameEnds& t = Ends(rec);
      t.Tail = true;
      t.TailPieces = Byte(p.Count);
      t.TailCheckSum = p.CheckSum;
      t.TailText = std::move(p.Text);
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
  const size_t seam = FClusters.size();
  for (auto& r : Other.FClusters) FClusters.push_back(std::move(r));
  Other.FClusters.clear();
  FHaveFirstLFNs |= Other.FHaveFirstLFNs;
  FHaveLastLFNs |= Other.FHaveLastLFNs;
  FHaveFileDesc |= Other.FHaveFileDesc;
  Other.FHaveFirstLFNs = Other.FHaveLastLFNs = Other.FHaveFileDesc = false;
  // Deleted long names across the new seam, where two clusters came to follow each other (in either order:
  // a reader may take the cluster before its own), and across the taken reader's own.
  if (seam > 0) {
    JoinDeletedName(*FClusters[seam - 1], *FClusters[seam]);
    JoinDeletedName(*FClusters[seam], *FClusters[seam - 1]);
  }
  for (size_t r = seam; r + 1 < FClusters.size(); ++r) JoinDeletedName(*FClusters[r], *FClusters[r + 1]);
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
              Forget(*rec, d);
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
    std::erase_if(rec->Files, [&](const auto& d) {
      if (!(d->Attr & (ATTR_VOLUME_ID | ATTR_DIRECTORY))) return false;
      Forget(*rec, *d);
      return true;
    });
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

}  // namespace kw
