#include "engine/filesystems/KWNTfs.h"

#include "engine/filesystems/KWSectorReader.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kw {

// ---------------------------------------------------------------------------------------------------------------
// Structure tests

namespace {

template <class T>
T Load(const void* p) {
  T t;
  std::memcpy(&t, p, sizeof(T));
  return t;
}
inline Word Rd16(const Byte* p) { return Word(p[0] | (p[1] << 8)); }
inline void Wr16(Byte* p, Word v) {
  p[0] = Byte(v);
  p[1] = Byte(v >> 8);
}

// Step 1 of the record test: the header alone.
bool FileRecordHeaderOK(const TNTFSFileRecord& h, Int64 Sectors_cnt) {
  if (h.Sign != NTFS_FILE_SIGN) return false;
  if (Cardinal(h.FixupPatternOffs) + 2 * Cardinal(h.FixupListCount) > h.AttrOffset) return false;
  if (h.RecSize > h.AllocSize) return false;
  if (Cardinal(h.AttrOffset) + 4 > h.RecSize) return false;
  if (h.AllocSize / 512 != Cardinal(h.FixupListCount) - 1) return false;
  if (h.FixupListCount > 129) return false;
  const Cardinal base = h.BaseFileRecord.FILERecordNumber_low;
  if (Int64(base) >= Sectors_cnt) return false;
  if (Int64(Cardinal(base * (h.AllocSize / 512))) >= Sectors_cnt) return false;
  if (h.FixupPatternOffs < 42) return false;
  if (h.FixupListCount == 0) return false;
  if (h.AllocSize > 65536) return false;
  return true;
}

// Applies the update sequence over Strides 512-byte strides; the array lies inside the buffer (checked by callers).
bool ApplyFixups(Byte* b, Word fixupOffs, Cardinal strides) {
  const Word usn = Rd16(b + fixupOffs);
  for (Cardinal i = 1; i <= strides; ++i) {
    Byte* last = b + i * 512 - 2;
    if (Rd16(last) != usn) return false;
    Wr16(last, Rd16(b + fixupOffs + 2 * i));
  }
  return true;
}

}  // namespace

const char* const SystemFiles[SystemFilesCnt] = {
    "$AttrDef", "$BadClus", "$Bitmap",  "$Boot",   "$LogFile", "$MFT",        "$MFTMirr",
    "$UsnJrnl", "$Secure",  "$UpCase",  "$Volume", "$Extend",  "$ObjId",      "$Quota",
    "$Reparse", ".",        "$Repair.log", "$RmMetadata", "$TxfLog"};

bool IsNTFSBootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors) {
  if (Sector == nullptr) return false;
  const auto b = Load<TNTFSBootRecord>(Sector);
  if (!((b.Jump[0] == 0xEB && b.Jump[2] == 0x90) || b.Jump[0] == 0xE9)) return false;
  if (std::memcmp(b.Name, "NTFS    ", 8) != 0) return false;
  if ((b.MediaType & 0xF0) != 0xF0 || (b.MediaType & 0x0F) < 8) return false;
  if (b.BytesPerSector != BytesPerSector) return false;
  if (b.TotalSectors > DeviceSectors) return false;
  if (b.SectorsPerCluster > 128) return false;
  Int64 mft, mirr;
  if (__builtin_mul_overflow(b.MFT_LCN, Int64(b.SectorsPerCluster), &mft) || mft >= b.TotalSectors) return false;
  if (__builtin_mul_overflow(b.MFTMirr_LCN, Int64(b.SectorsPerCluster), &mirr) || mirr >= b.TotalSectors)
    return false;
  if (b.Reserved2 != 0 || b.MagicNumber != 0xAA55) return false;
  if (b.SectorsPerCluster == 0 || (b.SectorsPerCluster & (b.SectorsPerCluster - 1)) != 0) return false;
  return true;
}

bool IsNTFILERecordHeaderValid(const void* Record, size_t BufferSize, Int64 Sectors_cnt) {
  if (Record == nullptr || BufferSize < 512) return false;
  const auto h = Load<TNTFSFileRecord>(Record);
  if (!FileRecordHeaderOK(h, Sectors_cnt)) return false;
  const Byte* b = static_cast<const Byte*>(Record);
  return Rd16(b + 510) == Rd16(b + h.FixupPatternOffs);
}

bool IsNTFILERecordValid(void* Record, size_t BufferSize, Int64 Sectors_cnt) {
  if (Record == nullptr || BufferSize < sizeof(TNTFSFileRecord)) return false;
  Byte* b = static_cast<Byte*>(Record);
  const auto h = Load<TNTFSFileRecord>(b);
  if (!FileRecordHeaderOK(h, Sectors_cnt)) return false;
  if (h.AllocSize > BufferSize) return false;  // the record must be all in the buffer
  if (!ApplyFixups(b, h.FixupPatternOffs, h.AllocSize / 512)) return false;

  // Every attribute must lie inside RecSize (which is inside AllocSize and the buffer).
  const size_t limit = h.RecSize;
  size_t off = h.AttrOffset;
  for (;;) {
    if (off + 4 > limit) return false;
    const Cardinal type = Load<Cardinal>(b + off);
    if (type == NTFS_ATTR_END) break;
    if (off + 16 > limit) return false;
    const Word length = Load<Word>(b + off + 4);
    if (length == 0) return false;
    if (off + length > limit) return false;
    const Byte* a = b + off;
    if ((a[8] & 1) == 0) {
      if (length < sizeof(TMFTResidentAttribute)) return false;
      const auto r = Load<TMFTResidentAttribute>(a);
      Cardinal nameEnd = 24;
      if (r.NameLen > 0) {
        if (r.Offset < 24) return false;
        nameEnd = Cardinal(r.Offset) + r.NameLen;
      }
      if (Cardinal(r.Size) + nameEnd > length || Cardinal(r.Size) + r.Offset_res > length) return false;
      const Byte* v = a + r.Offset_res;
      if (type == NTFS_ATTR_ATTRIBUTE_LIST) {
        Int64 left = r.Size;
        const Byte* e = v;
        while (left > 0) {
          if (left < Int64(sizeof(TAttrListAttr))) return false;
          const auto en = Load<TAttrListAttr>(e);
          if (en.RecordLength < 26 || en.RecordLength > left || 2 * Cardinal(en.NameSize) + 26 > en.RecordLength)
            return false;
          const Int64 step = (Int64(en.RecordLength) + 7) & ~Int64(7);
          left -= step;
          if (left < 0) return false;
          e += step;
        }
      } else if (type == NTFS_ATTR_INDEX_ROOT) {
        if (r.Size < sizeof(TIndexRootAttr)) return false;
        const auto ir = Load<TIndexRootAttr>(v);
        if (ir.TotalSizeOfIndexEntries > ir.AllocatedSizeOfIndexEntries) return false;
        if (UInt64(ir.TotalSizeOfIndexEntries) + 16 > r.Size) return false;
        if (UInt64(ir.OffsetToFirstIndxEntry) + 16 >= r.Size) return false;
        if (ir.OffsetToFirstIndxEntry > ir.TotalSizeOfIndexEntries) return false;
        const Byte* e = v + 16 + ir.OffsetToFirstIndxEntry;
        Int64 left = Int64(ir.TotalSizeOfIndexEntries) - ir.OffsetToFirstIndxEntry;
        while (left > 0) {
          if (left < Int64(sizeof(KWNTfs::TIndexEntry))) return false;
          const auto ie = Load<KWNTfs::TIndexEntry>(e);
          if (ie.Length < 16 || ie.Length > left) return false;
          if (ie.Flags & 2) break;
          e += ie.Length;
          left -= ie.Length;
        }
      }
    } else {
      if (length < sizeof(TMFTNonResidentAttribute)) return false;
      const auto n = Load<TMFTNonResidentAttribute>(a);
      Cardinal nameEnd = 64;
      if (n.NameLen > 0) {
        if (n.Offset < 64) return false;
        nameEnd = Cardinal(n.Offset) + n.NameLen;
      }
      if (n.Offset_res < nameEnd || length < n.Offset_res) return false;
      if (n.SegFirst > n.SegLast && (n.Allocated != 0 || n.Size != 0)) return false;
    }
    off += length;
    if (off > h.RecSize) return false;
  }
  return true;
}

bool IsINDXRecordValid(void* Buffer, size_t BufferSize, Int64 VCNLimit) {
  if (Buffer == nullptr || BufferSize < sizeof(TINDXbuffer)) return false;
  Byte* b = static_cast<Byte*>(Buffer);
  const auto h = Load<TINDXbuffer>(b);
  if (h.Sign != NTFS_INDX_SIGN) return false;
  if (Cardinal(h.FixupPatternOffs) + 2 * Cardinal(h.FixupListCount) > Cardinal(h.IndxEntriesOffs) + 24) return false;
  if (h.IndxEntriesOffs > h.INDXEndOffs || h.IndxEntriesOffs > h.IndxEntrEndOffs) return false;
  if (h.IndxEntrEndOffs > h.INDXEndOffs) return false;
  if (h.FixupListCount > 129 || h.FixupListCount == 0) return false;
  if (h.VCN >= VCNLimit) return false;
  if (h.FixupPatternOffs < 40) return false;
  const UInt64 strides = (UInt64(h.INDXEndOffs) + 24) / 512;
  if (strides < 1 || strides > 129) return false;
  const size_t used = size_t(strides) * 512;
  if (used > BufferSize) return false;
  if (size_t(h.FixupPatternOffs) + 2 * strides + 2 > used) return false;
  if (!ApplyFixups(b, h.FixupPatternOffs, Cardinal(strides))) return false;

  size_t off = 24 + size_t(h.IndxEntriesOffs);
  Int64 left = h.IndxEntrEndOffs;
  while (left > 0) {
    if (off + sizeof(KWNTfs::TIndexEntry) > used) return false;
    const auto e = Load<KWNTfs::TIndexEntry>(b + off);
    if (e.Length < 16 || e.Length > left + 24) return false;
    if (off + e.Length > used) return false;
    if (e.Flags & 1) {
      const Int64 sub = Load<Int64>(b + off + e.Length - 8);
      if (sub >= VCNLimit) return false;
    }
    if (e.Flags & 2) break;
    off += e.Length;
    left -= e.Length;
  }
  return true;
}

namespace {
bool LogPageValid(const void* Sector, Cardinal sign) {
  if (Sector == nullptr) return false;
  const Byte* b = static_cast<const Byte*>(Sector);
  const auto r = Load<TRSTRrecord>(b);
  if (r.Sign != sign) return false;
  if (Cardinal(r.FixupPatternOffs) + 2 * Cardinal(r.FixupListCount) > 128) return false;
  return Rd16(b + r.FixupPatternOffs) == r.Fixup;
}
}  // namespace

bool IsRSTRPageValid(const void* Sector) {
  return LogPageValid(Sector, NTFS_RSTR_SIGN) && Load<TRSTRrecord>(Sector).AttrOffset <= 100;
}

bool IsRCRDPageValid(const void* Sector) { return LogPageValid(Sector, NTFS_RCRD_SIGN); }

bool IsAttrDefSector(const void* Buffer) {
  if (Buffer == nullptr) return false;
  const Byte* b = static_cast<const Byte*>(Buffer);
  for (Integer pos = 0; pos <= 352; pos += 32) {
    const Byte* p = b + pos;
    auto ch = [p](Integer i) { return Rd16(p + 2 * i); };  // i = 0 is the "$"
    if (ch(0) != u'$') continue;
    const char* name = nullptr;
    Word type = 0;
    switch (ch(1)) {
      case u'A': name = "ATTRIBUTE_LIST"; type = 0x20; break;
      case u'B': name = "BITMAP"; type = 0xB0; break;
      case u'D': name = "DATA"; type = 0x80; break;
      case u'E':
        if (ch(3) == 0) { name = "EA"; type = 0xE0; }
        else if (ch(3) == u'_') { name = "EA_INFORMATION"; type = 0xD0; }
        break;
      case u'F': name = "FILE_NAME"; type = 0x30; break;
      case u'I':
        if (ch(7) == u'A') { name = "INDEX_ALLOCATION"; type = 0xA0; }
        else if (ch(7) == u'R') { name = "INDEX_ROOT"; type = 0x90; }
        break;
      case u'L': name = "LOGGED_UTILITY_STREAM"; type = 0x100; break;
      case u'O': name = "OBJECT_ID"; type = 0x40; break;
      case u'R': name = "REPARSE_POINT"; type = 0xC0; break;
      case u'S':
        if (ch(2) == u'E') { name = "SECURITY_DESCRIPTOR"; type = 0x50; }
        else if (ch(2) == u'T') { name = "STANDARD_INFORMATION"; type = 0x10; }
        else if (ch(2) == u'Y') { name = "SYMBOLIC_LINK"; type = 0xC0; }
        break;
      case u'V':
        if (ch(8) == u'I') { name = "VOLUME_INFORMATION"; type = 0x70; }
        else if (ch(8) == u'N') { name = "VOLUME_NAME"; type = 0x60; }
        else if (ch(8) == u'V') { name = "VOLUME_VERSION"; type = 0x40; }
        break;
      default: break;
    }
    if (name == nullptr) continue;
    const size_t n = std::strlen(name);
    bool same = true;
    for (size_t i = 0; i <= n && same; ++i) same = ch(Integer(i) + 1) == Word(Byte(name[i]));
    if (same && Rd16(p + 128) == type) return true;
  }
  return false;
}

// Upper-case table recognition data, built from the differences to identity.
namespace {
struct UpCaseData {
  std::array<Word, 256> ref0, ref2, ref31;
  struct Pattern {
    Integer index;
    std::array<Byte, 256> low;
  };
  std::array<Pattern, 8> patterns;
};

const UpCaseData& GetUpCaseData() {
  static const UpCaseData data = [] {
    UpCaseData d;
    auto identity = [](std::array<Word, 256>& a, Word base) {
      for (int i = 0; i < 256; ++i) a[i] = Word(base + i);
    };
    auto add = [](std::array<Word, 256>& a, Word base, Word from, Word to, int delta) {
      for (int c = from; c <= to; ++c) a[c - base] = Word(c + delta);
    };
    auto oddMinus1 = [](std::array<Word, 256>& a, Word base, Word from, Word to) {
      for (int c = from; c <= to; ++c)
        if (c & 1) a[c - base] = Word(c - 1);
    };
    identity(d.ref0, 0);
    add(d.ref0, 0, 0x61, 0x7A, -0x20);
    add(d.ref0, 0, 0xE0, 0xF6, -0x20);
    add(d.ref0, 0, 0xF8, 0xFE, -0x20);
    d.ref0[0xFF] = 0x178;

    identity(d.ref2, 0x200);
    oddMinus1(d.ref2, 0x200, 0x201, 0x217);
    const Word map2[][2] = {{0x253, 0x181}, {0x254, 0x186}, {0x256, 0x189}, {0x257, 0x18A}, {0x259, 0x18F},
                            {0x25B, 0x190}, {0x260, 0x193}, {0x263, 0x194}, {0x268, 0x197}, {0x269, 0x196},
                            {0x26F, 0x19C}, {0x272, 0x19D}, {0x275, 0x19F}, {0x283, 0x1A9}, {0x288, 0x1AE},
                            {0x28A, 0x1B1}, {0x28B, 0x1B2}, {0x292, 0x1B7}};
    for (auto& m : map2) d.ref2[m[0] - 0x200] = m[1];

    identity(d.ref31, 0x1F00);
    const Word b31 = 0x1F00;
    add(d.ref31, b31, 0x1F00, 0x1F07, 8);
    add(d.ref31, b31, 0x1F10, 0x1F15, 8);
    add(d.ref31, b31, 0x1F20, 0x1F27, 8);
    add(d.ref31, b31, 0x1F30, 0x1F37, 8);
    add(d.ref31, b31, 0x1F40, 0x1F45, 8);
    for (Word c : {0x1F51, 0x1F53, 0x1F55, 0x1F57}) d.ref31[c - b31] = Word(c + 8);
    add(d.ref31, b31, 0x1F60, 0x1F67, 8);
    add(d.ref31, b31, 0x1F70, 0x1F71, 74);
    add(d.ref31, b31, 0x1F72, 0x1F75, 86);
    add(d.ref31, b31, 0x1F76, 0x1F77, 100);
    add(d.ref31, b31, 0x1F78, 0x1F79, 128);
    add(d.ref31, b31, 0x1F7A, 0x1F7B, 112);
    add(d.ref31, b31, 0x1F7C, 0x1F7D, 126);
    add(d.ref31, b31, 0x1FB0, 0x1FB1, 8);
    add(d.ref31, b31, 0x1FD0, 0x1FD1, 8);
    add(d.ref31, b31, 0x1FE0, 0x1FE1, 8);
    d.ref31[0xE5] = 0x1FEC;

    auto lowIdentity = [](std::array<Byte, 256>& p) {
      for (int i = 0; i < 256; ++i) p[i] = Byte(i);
    };
    auto range = [](std::array<Byte, 256>& p, int from, int to, int delta) {
      for (int i = from; i <= to; ++i) p[i] = Byte(i + delta);
    };
    auto parity = [](std::array<Byte, 256>& p, int from, int to, int par) {
      for (int i = from; i <= to; ++i)
        if ((i & 1) == par) p[i] = Byte(i - 1);
    };
    auto list = [](std::array<Byte, 256>& p, std::initializer_list<int> at, int delta) {
      for (int i : at) p[i] = Byte(i + delta);
    };
    int k = 0;
    auto next = [&](Integer index) -> std::array<Byte, 256>& {
      d.patterns[k].index = index;
      lowIdentity(d.patterns[k].low);
      return d.patterns[k++].low;
    };
    {
      auto& p = next(1);
      parity(p, 0x01, 0x2F, 1);
      list(p, {0x33, 0x35, 0x37}, -1);
      parity(p, 0x3A, 0x48, 0);
      parity(p, 0x4B, 0x77, 1);
      list(p, {0x7A, 0x7C, 0x7E}, -1);
      list(p, {0x83, 0x85, 0x88, 0x8C, 0x92, 0x99, 0xA1, 0xA3, 0xA5, 0xA8, 0xAD, 0xB0, 0xB4, 0xB6, 0xB9, 0xBD}, -1);
      list(p, {0xC6, 0xC9, 0xCC}, -2);
      parity(p, 0xCE, 0xDC, 0);
      p[0xDD] = 0x8E;
      parity(p, 0xDF, 0xEF, 1);
      list(p, {0xF3}, -2);
      list(p, {0xF5, 0xFB, 0xFD, 0xFF}, -1);
    }
    {
      auto& p = next(3);
      p[0xAC] = 0x86;
      range(p, 0xAD, 0xAF, -37);
      range(p, 0xB1, 0xC1, -32);
      p[0xC2] = 0xA3;
      range(p, 0xC3, 0xCB, -32);
      p[0xCC] = 0x8C;
      range(p, 0xCD, 0xCE, -63);
      parity(p, 0xE3, 0xEF, 1);
    }
    {
      auto& p = next(4);
      range(p, 0x30, 0x4F, -32);
      range(p, 0x51, 0x5C, -80);
      range(p, 0x5E, 0x5F, -80);
      parity(p, 0x61, 0x81, 1);
      parity(p, 0x91, 0xBF, 1);
      list(p, {0xC2, 0xC4, 0xC8, 0xCC}, -1);
      parity(p, 0xD1, 0xEB, 1);
      parity(p, 0xEF, 0xF5, 1);
      list(p, {0xF9}, -1);
    }
    range(next(5), 0x61, 0x86, -48);
    {
      auto& p = next(30);
      parity(p, 0x01, 0x95, 1);
      parity(p, 0xA1, 0xF9, 1);
    }
    range(next(33), 0x70, 0x7F, -16);
    range(next(36), 0xD0, 0xE9, -26);
    range(next(255), 0x41, 0x5A, -32);
    return d;
  }();
  return data;
}
}  // namespace

bool SameWideLowBytes(const char16_t* Wide, const Byte* Pattern, Integer Count) {
  for (Integer i = 0; i < Count; ++i)
    if (Byte(Wide[i]) != Pattern[i]) return false;
  return true;
}

bool RecognizeUpCaseSector(const void* Sector, Integer& Index) {
  if (Sector == nullptr) return false;
  std::array<char16_t, 256> w;
  std::memcpy(w.data(), Sector, 512);
  const UpCaseData& d = GetUpCaseData();
  const Byte high = Byte(w[0] >> 8);
  bool sameHigh = true;
  for (char16_t c : w) sameHigh &= Byte(c >> 8) == high;
  auto equal = [&w](const std::array<Word, 256>& ref) { return std::memcmp(w.data(), ref.data(), 512) == 0; };
  if (!sameHigh) {
    if (equal(d.ref0)) { Index = 0; return true; }
    if (equal(d.ref2)) { Index = 2; return true; }
    return false;
  }
  if (Byte(w[0]) != 0) {
    if (equal(d.ref31)) { Index = 31; return true; }
    return false;
  }
  bool ordered = true;
  for (int i = 0; i < 256 && ordered; ++i) ordered = Byte(w[i]) == i;
  if (ordered) {
    Index = high;
    return true;
  }
  for (const auto& p : d.patterns)
    if (SameWideLowBytes(w.data(), p.low.data(), 256)) {
      Index = p.index;
      return true;
    }
  return false;
}

bool IsSystemFileName(const char16_t* Name, Integer Count) {
  if (Name == nullptr) return false;
  std::string s;
  for (Integer i = 0; i < Count && Name[i] != 0; ++i) s.push_back(char(Byte(Name[i])));
  for (const char* f : SystemFiles)
    if (s == f) return true;
  return false;
}

bool TakeFileName(Byte& State, Byte NameSpace, bool Longer) {
  switch (NameSpace) {
    case NTFS_FILENAME_POSIX:
      if (State == NTFS_FILENAME_DOS || State == NTFS_FILENAME_WIN32DOS) {
        State = NTFS_FILENAME_POSIX;
        return true;
      }
      return false;
    case NTFS_FILENAME_WIN32POSIX:
      if (State == NTFS_FILENAME_POSIX || State == NTFS_FILENAME_DOS || State == NTFS_FILENAME_WIN32DOS) {
        State = NTFS_FILENAME_WIN32POSIX;
        return true;
      }
      return false;
    case NTFS_FILENAME_DOS:
      return State == NTFS_FILENAME_DOS;
    case NTFS_FILENAME_WIN32DOS:
      if (State == NTFS_FILENAME_DOS) {
        State = NTFS_FILENAME_WIN32DOS;
        return true;
      }
      return false;
    default:
      return Longer;
  }
}

bool IsSystemFileRecord(const void* Record, size_t Length) {
  if (Record == nullptr || Length < sizeof(TNTFSFileRecord)) return false;
  const Byte* b = static_cast<const Byte*>(Record);
  const auto h = Load<TNTFSFileRecord>(b);
  size_t off = h.AttrOffset;
  Byte state = NTFS_FILENAME_DOS;
  const char16_t* picked = nullptr;
  Integer pickedLen = 0;
  std::u16string name;
  while (off + 16 <= Length) {
    const Cardinal type = Load<Cardinal>(b + off);
    const Word len = Load<Word>(b + off + 4);
    if (type == NTFS_ATTR_END || len == 0 || off + len > Length) break;
    if (type == NTFS_ATTR_FILE_NAME && (b[off + 8] & 1) == 0 && len >= sizeof(TMFTResidentAttribute)) {
      const auto r = Load<TMFTResidentAttribute>(b + off);
      if (size_t(r.Offset_res) + sizeof(TFileNameAttr) <= len) {
        const auto fn = Load<TFileNameAttr>(b + off + r.Offset_res);
        const size_t nameBytes = size_t(fn.FileNameLength) * 2;
        const bool fits = size_t(r.Offset_res) + sizeof(TFileNameAttr) + nameBytes <= len;
        if (fits && TakeFileName(state, fn.FileNameSpace, fn.FileNameLength > pickedLen) && fn.FileNameLength > 0) {
          name.resize(fn.FileNameLength);
          std::memcpy(name.data(), b + off + r.Offset_res + sizeof(TFileNameAttr), nameBytes);
          picked = name.data();
          pickedLen = fn.FileNameLength;
        }
      }
    }
    off += len;
  }
  if (picked == nullptr || pickedLen == 0) return false;
  if (name[0] != u'$' && name[0] != u'.') return false;
  return IsSystemFileName(name.data(), pickedLen);
}

Integer GetSystemFileNumber(const std::u16string& Name) {
  std::string s;
  for (char16_t c : Name) {
    char ch = char(Byte(c));
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    s.push_back(ch);
  }
  static const char* const names[] = {"$MFT",    "$MFTMIRR", "$LOGFILE", "$VOLUME", "$ATTRDEF", ".",
                                      "$BITMAP", "$BOOT",    "$BADCLUS", "$SECURE", "$UPCASE",  "$EXTEND"};
  for (Integer i = 0; i < 12; ++i)
    if (s == names[i]) return i;
  return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Times

namespace {
std::atomic<Int64> g_TimeZone{0};
std::once_flag g_TimeZoneOnce;
std::atomic<bool> g_TimeZoneSet{false};
}  // namespace

void InitTimeZone() {
  tzset();
  // timezone: seconds west of UTC of standard time, which is the bias without daylight saving.
  g_TimeZone = static_cast<Int64>(::timezone) / 60;
  g_TimeZoneSet = true;
}

void RegisterKWNTfs() { InitTimeZone(); }

Int64 TimeZone() {
  if (!g_TimeZoneSet) std::call_once(g_TimeZoneOnce, [] {
      if (!g_TimeZoneSet) InitTimeZone();
    });
  return g_TimeZone;
}

void SetTimeZone(Int64 Bias) {
  g_TimeZone = Bias;
  g_TimeZoneSet = true;
}

long double NTFSTimeToDateTime(Int64 Bias, Int64 NTFSTime) {
  return static_cast<long double>(NTFSTime) / 864000000000.0L - 109205.0L - static_cast<long double>(Bias) / 1440.0L;
}

Int64 DateTimeToNTFSTime(long double DateTime) {
  return static_cast<Int64>(std::llroundl((DateTime + 109205.0L) * 864000000000.0L));
}

void NTFSTimeToDOSDateTime(Word& Date, Word& Time, Int64 NTFSTime) {
  const long double d = NTFSTimeToDateTime(TimeZone(), NTFSTime);
  // Days since 1899-12-30 of 1980-01-01 and 2108-01-01.
  constexpr long double kFirst = 29221.0L, kEnd = 75971.0L;
  if (d < kFirst) {
    Date = 0x0021;
    Time = 0;
    return;
  }
  if (d >= kEnd) {
    Date = 0xEF9A;
    Time = 0;
    return;
  }
  // Whole milliseconds, as the date-time decoding rounds them.
  const Int64 ms = static_cast<Int64>(std::llroundl(d * 86400000.0L));
  Int64 days = ms / 86400000;
  const Int64 msOfDay = ms % 86400000;
  if (days >= 75971) {
    Date = 0xEF9A;
    Time = 0;
    return;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  Int64 z = days - 25569 + 719468;
  const Int64 era = z / 146097;
  const Int64 doe = z - era * 146097;
  const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  Int64 y = yoe + era * 400;
  const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const Int64 mp = (5 * doy + 2) / 153;
  const Int64 dd = doy - (153 * mp + 2) / 5 + 1;
  const Int64 mm = mp < 10 ? mp + 3 : mp - 9;
  if (mm <= 2) ++y;
  const Int64 secs = msOfDay / 1000;
  Date = Word(dd + 32 * mm + 512 * (y - 1980));
  Time = Word((secs % 60) / 2 + 32 * ((secs / 60) % 60) + 2048 * (secs / 3600));
}

// ---------------------------------------------------------------------------------------------------------------
// LZNT1

namespace {
bool Lznt1(const Byte* src, Byte* dst, Int64 end, Int64 l, Int64& copied) {
  Int64 pos = 0;  // copied is the output position: chunks follow each other without padding
  while (pos < end) {
    if (pos + 2 > end) return false;
    const Integer head = Rd16(src + pos) & 0x0FFF;
    pos += 2;
    const Int64 stop = pos + head;
    if (head == 0x0FFF) {
      if (copied + 4096 <= l) {
        if (pos + 4096 > end) return false;
        std::memcpy(dst + copied, src + pos, 4096);
        pos += 4096;
        copied += 4096;
        if (copied == l) return true;
        continue;
      }
      const Int64 want = l - copied;
      if (want > 0) {
        if (pos + want > end) return false;
        std::memcpy(dst + copied, src + pos, size_t(want));
        copied = l;
      }
      return true;
    }
    Int64 clearPos = 0;
    Integer bits = 0;
    Byte tag = 0;
    while (pos <= stop) {
      if (clearPos > 4096) return false;
      if (bits == 0) {
        if (pos >= end) return false;
        tag = src[pos++];
        bits = 8;
        if (pos > stop) break;
      }
      if (tag & 1) {
        if (pos + 2 > end) return false;
        const Word code = Rd16(src + pos);
        pos += 2;
        if (clearPos == 0) return false;
        Word lmask = 0x0FFF;
        Integer dshift = 12;
        for (Int64 i = clearPos - 1; i >= 16; i >>= 1) {
          lmask >>= 1;
          --dshift;
        }
        const Int64 back = (code >> dshift) + 1;
        const Integer len = (code & lmask) + 3;
        for (Integer k = 0; k < len; ++k) {
          if (copied - back >= 0) dst[copied] = dst[copied - back];
          ++clearPos;
          ++copied;
          if (copied == l) return true;
        }
      } else {
        if (pos >= end) return false;
        dst[copied] = src[pos++];
        ++clearPos;
        ++copied;
        if (copied == l) return true;
      }
      tag >>= 1;
      --bits;
    }
  }
  return false;
}
}  // namespace

bool NTFS_decompress(const void* Src, void* Dest, Integer srcl, Integer l, Integer* Produced) {
  Int64 copied = 0;
  bool ok = l <= 0;
  if (Src != nullptr && Dest != nullptr && srcl > 0 && l > 0)
    ok = Lznt1(static_cast<const Byte*>(Src), static_cast<Byte*>(Dest), srcl, l, copied);
  if (Produced) *Produced = Integer(std::min<Int64>(copied, std::max(l, 0)));
  return ok;
}

}  // namespace kw

// ---------------------------------------------------------------------------------------------------------------
// NTFS file reader

namespace kw {

namespace {

// One attempt per sector; sectors that cannot be read come back as zeros.
void ReadDiskSectors(TStream64& Disk, UInt64 Sector, Cardinal Count, Cardinal BytesPerSector, Byte* Buffer,
                     const bool* Abort = nullptr) {
  ReadSectors(Disk, Int64(Sector), BytesPerSector, Count, Buffer, 1, const_cast<bool*>(Abort));
}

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

size_t WideLen(const char16_t* p) {
  size_t n = 0;
  if (p)
    while (p[n]) ++n;
  return n;
}

// Stream order: resident first, then by name, then plain < index allocation < attribute list < utility stream.
// Returns -1 when A comes first, 1 when B does, 0 when neither.
int StreamOrder(const TNTFSReaderDataStream& A, const TNTFSReaderDataStream& B) {
  if (A.Resident() != B.Resident()) return A.Resident() ? -1 : 1;
  const size_t n = std::min(A.Name.size(), B.Name.size());
  for (size_t i = 0; i < n; ++i)
    if (A.Name[i] != B.Name[i]) return A.Name[i] < B.Name[i] ? -1 : 1;
  if (A.Name.size() != B.Name.size()) return A.Name.size() < B.Name.size() ? -1 : 1;
  for (Byte f : {NTFS_DATA_STREAM_EFS_KEY, NTFS_DATA_STREAM_ATTRLIST, NTFS_DATA_STREAM_INDEX_ALLOCATION}) {
    const bool a = (A.Flags & f) != 0, b = (B.Flags & f) != 0;
    if (a != b) return a ? 1 : -1;
  }
  return 0;
}

Cardinal Clamp32(UInt64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : Cardinal(v); }

}  // namespace

void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const std::u16string& Value) {
  Buffer.reset();
  const size_t n = WideLen(Value.c_str());
  if (n == 0) return;
  Buffer = std::make_unique<char16_t[]>(n + 1);
  std::memcpy(Buffer.get(), Value.data(), n * 2);
  Buffer[n] = 0;
}

void AssignWideString(std::unique_ptr<char16_t[]>& Buffer, const char16_t* Value) {
  Buffer.reset();
  const size_t n = WideLen(Value);
  if (n == 0) return;
  Buffer = std::make_unique<char16_t[]>(n + 1);
  std::memcpy(Buffer.get(), Value, n * 2);
  Buffer[n] = 0;
}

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
  for (Integer i = 0; i < Count && Chars[i] != 0; ++i) s.push_back(Chars[i]);
  return s;
}

void StreamWriteReaderDataStream(TStream& Stream, const TNTFSReaderDataStream& D) {
  StreamWriteWideString(Stream, D.Name);
  StreamWriteByte(Stream, D.Flags);
  StreamWriteInteger(Stream, D.StartVCN);
  StreamWriteInteger(Stream, D.LastVCN);
  StreamWriteRunList(Stream, D.RunList);
  Stream.WriteBuffer(D.Variant, 8);
}

void StreamReadReaderDataStream(TStream& Stream, TNTFSReaderDataStream& D) {
  D.Name = StreamReadWideString(Stream);
  D.Flags = StreamReadByte(Stream);
  D.StartVCN = Cardinal(StreamReadInteger(Stream));
  D.LastVCN = Cardinal(StreamReadInteger(Stream));
  StreamReadRunList(Stream, D.RunList);
  Stream.ReadBuffer(D.Variant, 8);
}

std::u16string TNTFSFileReader::Name() const {
  return FData.Name ? std::u16string(FData.Name.get()) : std::u16string();
}

bool TNTFSFileReader::InitFromStream(Cardinal Sector, Cardinal BytesPerSector, TStream64& Disk,
                                     TNTFSAttrList* AttrList, bool UseAllocatedSize, const bool* Abort,
                                     bool UseVolumeName, Cardinal RecordOffset) {
  const Cardinal B = BytesPerSector;
  if (B == 0 || RecordOffset >= B) return false;
  std::vector<Byte> buf;
  try {
    buf.resize(size_t(128) * B);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ReadDiskSectors(Disk, Sector, 1, B, buf.data(), Abort);
  if (Abort && *Abort) return false;
  Byte* rec = buf.data() + RecordOffset;
  if (B - RecordOffset < sizeof(TNTFSFileRecord)) return false;
  const auto h = Load<TNTFSFileRecord>(rec);
  if (h.Sign != NTFS_FILE_SIGN) return false;
  // At least one 512-byte stride (records smaller than a sector exist on 4096-byte-sector media), at most
  // 128 sectors.
  if (h.AllocSize < 512 || UInt64(RecordOffset) + h.AllocSize > UInt64(128) * B) return false;
  const Cardinal sectors = Cardinal((UInt64(RecordOffset) + h.AllocSize + B - 1) / B);
  ReadDiskSectors(Disk, Sector, sectors, B, buf.data(), Abort);
  if (Abort && *Abort) return false;
  const Int64 size = Disk.GetSize();
  if (!IsNTFILERecordValid(rec, h.AllocSize, size / B)) return false;
  InitFromValidNTFSFileRecord(Sector, B, rec, h.AllocSize, AttrList, UseAllocatedSize, UseVolumeName, RecordOffset);
  return true;
}

void TNTFSFileReader::ProcessFileName(const Byte* Value, size_t Available) {
  if (Available < sizeof(TFileNameAttr)) return;
  const auto fn = Load<TFileNameAttr>(Value);
  const size_t nameBytes = size_t(fn.FileNameLength) * 2;
  const bool fits = sizeof(TFileNameAttr) + nameBytes <= Available;
  const size_t current = WideLen(FData.Name.get());
  if (!TakeFileName(FData.NameSpace, fn.FileNameSpace, fits && fn.FileNameLength > current)) return;
  if (fn.FileNameLength > 0 && fits) {
    std::u16string name(fn.FileNameLength, u'\0');
    std::memcpy(name.data(), Value + sizeof(TFileNameAttr), nameBytes);
    AssignWideString(FData.Name, name.data(), Integer(name.size()));
    FData.ParentFile = fn.FileRef.FILERecordNumber_low;
    FData.ParentSeq = fn.FileRef.SequenceNumber;
  }
}

TNTFSReaderDataStream& TNTFSFileReader::AddDataStream(const Byte* Attr, size_t AttrLength, size_t AttrOffsetInRecord,
                                                      Cardinal Sector, Cardinal BytesPerSector,
                                                      bool UseAllocatedSize, Cardinal RecordOffset) {
  FData.DataStreams.emplace_back();
  TNTFSReaderDataStream& d = FData.DataStreams.back();
  const Byte nameLen = Attr[9];
  const Word nameOff = Load<Word>(Attr + 10);
  if (nameLen > 0 && size_t(nameOff) + 2 * size_t(nameLen) <= AttrLength) {
    d.Name.resize(nameLen);
    std::memcpy(d.Name.data(), Attr + nameOff, size_t(nameLen) * 2);
  }
  if (Attr[8] & 1) {
    if (AttrLength < sizeof(TMFTNonResidentAttribute)) {
      d.RunList = {{0, 1}};
      d.Flags |= NTFS_DATA_STREAM_SPARSE;
      return d;
    }
    const auto n = Load<TMFTNonResidentAttribute>(Attr);
    if (n.Compressed & 1) d.Flags |= NTFS_DATA_STREAM_COMPRESSED;
    if (n.OtherFlags & 0x40) d.Flags |= NTFS_DATA_STREAM_ENCRYPTED;
    if (n.OtherFlags & 0x80) d.Flags |= NTFS_DATA_STREAM_SPARSE;
    d.StartVCN = n.SegFirst < 0 ? 0 : Cardinal(n.SegFirst);
    d.LastVCN = n.SegLast < 0 ? 0 : Cardinal(n.SegLast);
    d.SetRealSize(UseAllocatedSize ? n.Allocated : n.Size);
    d.SetCompressBase(n.CompEngine);
    bool sparse = false;
    if (n.Offset_res < AttrLength)
      NTFS_DecodeRunList(Attr + n.Offset_res, Int64(AttrLength - n.Offset_res), d.RunList, sparse);
    if (sparse) d.Flags |= NTFS_DATA_STREAM_SPARSE;
    if (n.Size == 0 && d.RunList.empty() && n.SegLast == -1) {
      d.RunList = {{0, 1}};
      d.Flags |= NTFS_DATA_STREAM_SPARSE;
    }
    if (FData.ClustSize == 0 && (FData.Flags & NTFS_FILE_HAS_ATTRLIST) == 0 && FData.BASE_File == 0 &&
        FData.BASE_Seq == 0 && n.SegFirst == 0 && n.SegLast >= 0 && n.SegLast < INT64_MAX && BytesPerSector > 0) {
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
    d.SetResident(Word(RecordOffset + AttrOffsetInRecord + r.Offset_res), Sector, r.Size);
    d.Flags |= NTFS_DATA_STREAM_RESIDENT;
  }
  return d;
}

void TNTFSFileReader::InitFromValidNTFSFileRecord(Cardinal Sector, Cardinal BytesPerSector, const void* Record,
                                                  size_t RecordSize, TNTFSAttrList* AttrList, bool UseAllocatedSize,
                                                  bool UseVolumeName, Cardinal RecordOffset) {
  if (Record == nullptr || RecordSize < sizeof(TNTFSFileRecord)) return;
  const Byte* b = static_cast<const Byte*>(Record);
  const auto h = Load<TNTFSFileRecord>(b);
  FData.Sector = Sector;
  FData.SeqNumber = h.SequenceNumber;
  FData.BASE_File = h.BaseFileRecord.FILERecordNumber_low;
  FData.BASE_Seq = h.BaseFileRecord.SequenceNumber;
  FData.Flags = h.Flags & 3;
  if (h.FixupListCount >= 2 && BytesPerSector > 0)
    FData.FileRecSize = Byte(((Cardinal(h.FixupListCount) - 1) * 512) / BytesPerSector);
  if (h.FixupPatternOffs >= 48) FData.SelfNo = h.XPMFTRecordNumber;
  FData.NameSpace = NTFS_FILENAME_DOS;
  FRecordEnd = RecordOffset + std::min<Cardinal>(h.AllocSize, Cardinal(std::min<size_t>(RecordSize, 65536)));

  // Every attribute must lie inside the record's used bytes and the buffer.
  const size_t limit = std::min<size_t>({RecordSize, size_t(h.RecSize), size_t(h.AllocSize)});
  std::vector<Cardinal> types, candidates;
  TNTFSAttrList localList;
  TNTFSAttrList& list = AttrList ? *AttrList : localList;
  list.clear();
  size_t off = h.AttrOffset;
  while (off + 16 <= limit) {
    const Byte* a = b + off;
    const Cardinal type = Load<Cardinal>(a);
    if (type == NTFS_ATTR_END) break;
    const Word len = Load<Word>(a + 4);
    if (len < 16 || off + len > limit) break;
    types.push_back(type);
    const bool resident = (a[8] & 1) == 0;
    const bool residentOK = resident && len >= sizeof(TMFTResidentAttribute);
    TMFTResidentAttribute r{};
    const Byte* v = nullptr;
    size_t vlen = 0;
    if (residentOK) {
      r = Load<TMFTResidentAttribute>(a);
      if (r.Offset_res <= len) {
        v = a + r.Offset_res;
        vlen = std::min<size_t>(r.Size, len - r.Offset_res);
      }
    }
    switch (type) {
      case NTFS_ATTR_STANDARD_INFORMATION:
        if (v && len >= size_t(r.Offset_res) + sizeof(TStandardInfoAttr)) {
          const auto si = Load<TStandardInfoAttr>(v);
          FData.Flags |= (si.DosAttr & 0x3F) << 24;
          NTFSTimeToDOSDateTime(FData.MDate, FData.MTime, si.LastModification);
          NTFSTimeToDOSDateTime(FData.CDate, FData.CTime, si.FileCreationTime);
          NTFSTimeToDOSDateTime(FData.ADate, FData.ATime, si.LastAccessTime);
        }
        break;
      case NTFS_ATTR_ATTRIBUTE_LIST:
        if (!resident) {
          FData.Flags |= NTFS_FILE_HAS_ATTRLIST | NTFS_FILE_NONRESIDENT_ATTRLIST;
          AddDataStream(a, len, off, Sector, BytesPerSector, UseAllocatedSize, RecordOffset).Flags |=
              NTFS_DATA_STREAM_ATTRLIST;
        } else if (v) {
          FData.Flags |= NTFS_FILE_HAS_ATTRLIST;
          size_t p = 0;
          while (p + 6 <= vlen) {
            const Word rl = Load<Word>(v + p + 4);
            if (rl == 0) break;
            if (rl >= 26 && p + sizeof(TAttrListAttr) <= vlen) {
              const auto e = Load<TAttrListAttr>(v + p);
              list.push_back({e.AttrType, e.FileRef.FILERecordNumber_low});
            }
            p += (size_t(rl) + 7) & ~size_t(7);
          }
        }
        break;
      case NTFS_ATTR_FILE_NAME:
        if (v && !UseVolumeName) ProcessFileName(v, len - r.Offset_res);
        break;
      case NTFS_ATTR_VOLUME_NAME:
        if (v && UseVolumeName) {
          FData.NameSpace = NTFS_FILENAME_WIN32POSIX;
          std::u16string name(vlen / 2, u'\0');
          if (!name.empty()) std::memcpy(name.data(), v, name.size() * 2);
          AssignWideString(FData.Name, name);
        }
        break;
      case NTFS_ATTR_DATA:
        AddDataStream(a, len, off, Sector, BytesPerSector, UseAllocatedSize, RecordOffset);
        break;
      case NTFS_ATTR_INDEX_ROOT: {
        const Byte nameLen = a[9];
        const Word nameOff = Load<Word>(a + 10);
        if (!v || nameLen != 4 || size_t(nameOff) + 8 > len) break;
        if (std::memcmp(a + nameOff, u"$I30", 8) != 0) break;
        if (vlen < sizeof(TIndexRootAttr)) break;
        const auto ir = Load<TIndexRootAttr>(v);
        const Int64 total = Int64(ir.TotalSizeOfIndexEntries) - ir.OffsetToFirstIndxEntry;
        if (total <= 0 || total >= 65536) break;
        // Bounded by the value as well as by the stated total.
        const size_t start = 16 + size_t(ir.OffsetToFirstIndxEntry);
        if (start >= vlen) break;
        Int64 left = std::min<Int64>(total, Int64(vlen - start));
        const Byte* e = v + start;
        while (left >= 16) {
          const auto ie = Load<KWNTfs::TIndexEntry>(e);
          if ((ie.Flags & 2) || ie.Length < 82 || ie.Length > left) break;
          const Cardinal parent = Load<Cardinal>(e + 16);
          if (parent != 0) candidates.push_back(parent);
          e += ie.Length;
          left -= ie.Length;
        }
        break;
      }
      case NTFS_ATTR_INDEX_ALLOCATION:
        AddDataStream(a, len, off, Sector, BytesPerSector, UseAllocatedSize, RecordOffset).Flags |=
            NTFS_DATA_STREAM_INDEX_ALLOCATION;
        break;
      case NTFS_ATTR_LOGGED_UTILITY_STREAM:
        AddDataStream(a, len, off, Sector, BytesPerSector, UseAllocatedSize, RecordOffset).Flags |=
            NTFS_DATA_STREAM_EFS_KEY;
        break;
      default:
        break;
    }
    off += len;
  }

  if (FData.SelfNo == 0) {
    if (!list.empty()) {
      std::vector<Cardinal> sorted = types;
      std::sort(sorted.begin(), sorted.end());
      for (const TNTFSFileAttr& e : list)
        if (std::binary_search(sorted.begin(), sorted.end(), e.AttrType)) candidates.push_back(e.FileRef);
    }
    if (!candidates.empty()) FData.SelfNo = MostFrequent(candidates);
  }
  if ((FData.Flags & NTFS_FILE_NONRESIDENT_ATTRLIST) && FData.SelfNo == 0) {
    for (TNTFSReaderDataStream& d : FData.DataStreams) {
      if ((d.Flags & NTFS_DATA_STREAM_ATTRLIST) == 0) continue;
      const Cardinal attrSize = Cardinal(d.RealSize());
      Cardinal inward = 0;
      int k = 0;
      for (Cardinal t : types) {
        if (k == 4) break;
        if (t == NTFS_ATTR_ATTRIBUTE_LIST || t % 16 != 0 || t >= 4096) continue;
        inward |= (t / 16) << (8 * k++);
      }
      d.SetInwardAttrs(inward);
      d.SetAttrSize(attrSize);
      break;
    }
  }
}

void TNTFSFileReader::InitFromData(Cardinal Sector, Cardinal Flags, Byte StreamFlags, const TRunList& RunList,
                                   Int64 Size) {
  FData.Sector = Sector;
  FData.Flags |= Flags;
  FData.DataStreams.clear();
  TNTFSReaderDataStream d;
  d.Flags = StreamFlags;
  d.RunList = RunList;
  d.SetCompressBase(0);
  d.SetRealSize(Size);
  FData.DataStreams.push_back(std::move(d));
}

void TNTFSFileReader::SearchSelfNoInNonResidentAttrList(Cardinal VolumeStart, Cardinal SectorsPerCluster,
                                                        Cardinal BytesPerSector, TStream64& Disk, const bool* Abort) {
  if ((FData.Flags & NTFS_FILE_NONRESIDENT_ATTRLIST) == 0 || FData.SelfNo != 0 || BytesPerSector == 0) return;
  const TNTFSReaderDataStream* s = nullptr;
  for (const auto& d : FData.DataStreams)
    if ((d.Flags & NTFS_DATA_STREAM_ATTRLIST) && d.InwardAttrs() != 0) {
      s = &d;
      break;
    }
  if (!s) return;
  const size_t want = std::min<size_t>(s->AttrSize(), 0x40000);
  std::vector<Byte> data;
  data.reserve(want);
  std::vector<Byte> sector(BytesPerSector);
  for (const TRunListRecord& run : s->RunList) {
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
  for (int k = 0; k < 4; ++k) {
    const Byte t = Byte(s->InwardAttrs() >> (8 * k));
    if (t == 0) break;
    wanted.push_back(Cardinal(t) * 16);
  }
  std::vector<Cardinal> votes;
  size_t p = 0;
  while (p + sizeof(TAttrListAttr) <= data.size()) {
    const auto e = Load<TAttrListAttr>(data.data() + p);
    if (e.RecordLength < 26 || e.RecordLength > data.size() - p || e.RecordLength < 26 + 2 * Cardinal(e.NameSize))
      break;
    if (std::find(wanted.begin(), wanted.end(), e.AttrType) != wanted.end())
      votes.push_back(e.FileRef.FILERecordNumber_low);
    p += (size_t(e.RecordLength) + 7) & ~size_t(7);
  }
  if (!votes.empty()) FData.SelfNo = MostFrequent(votes);
}

void TNTFSFileReader::AddExtendedRecord(const TNTFSFileReader& E) {
  if (FData.ClustSize == 0) FData.ClustSize = E.FData.ClustSize;
  // Only a name the extension record really has can replace ours.
  const size_t eLen = WideLen(E.FData.Name.get());
  if (eLen > 0) {
    Byte state = FData.NameSpace;
    if (TakeFileName(state, E.FData.NameSpace, eLen > WideLen(FData.Name.get()))) {
      AssignWideString(FData.Name, E.FData.Name.get());
      FData.NameSpace = E.FData.NameSpace;
    }
  }
  FData.Flags |= E.FData.Flags;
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
  for (const auto& d : E.FData.DataStreams) FData.DataStreams.push_back(d);
}

bool TNTFSFileReader::CustomizeDataStreams(Cardinal ClusterBound, Cardinal SectorsPerCluster,
                                           Cardinal BytesPerSector) {
  auto& streams = FData.DataStreams;
  const UInt64 C = UInt64(SectorsPerCluster) * BytesPerSector;
  // Order: resident first, then by name and kind; the pieces of one stream by their first VCN.
  for (size_t i = 0; i < streams.size(); ++i)
    for (size_t j = i + 1; j < streams.size(); ++j) {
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
  TNTFSReaderDataStream* g = nullptr;
  for (; i < streams.size(); ++i) {
    TNTFSReaderDataStream& s = streams[i];
    const bool opens = g == nullptr || StreamOrder(s, *g) != 0 || (g->Flags & NTFS_DATA_STREAM_EFS_KEY);
    if (opens) {
      g = &s;
      if (g->StartVCN > 0) {
        g->RunList.insert(g->RunList.begin(), TRunListRecord{0, g->StartVCN});
        g->StartVCN = 0;
        corrupt(*g, true);
      }
      UInt64 t = RunListClusters(g->RunList);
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
    if (s.StartVCN <= g->LastVCN) {
      s.Flags |= NTFS_DATA_STREAM_ATTRLIST;
      continue;
    }
    if (UInt64(s.StartVCN) > UInt64(g->LastVCN) + 1) {
      g->RunList.push_back({0, Cardinal(UInt64(s.StartVCN) - g->LastVCN - 1)});
      corrupt(*g, true);
    }
    for (const auto& run : s.RunList) g->RunList.push_back(run);
    const UInt64 n = RunListClusters(s.RunList);
    UInt64 end = n == 0 ? UInt64(s.StartVCN) - 1 : UInt64(s.StartVCN) + n - 1;
    if (end < s.LastVCN) {
      g->RunList.push_back({0, Cardinal(UInt64(s.LastVCN) - end)});
      end = s.LastVCN;
      corrupt(*g, true);
    } else if (end > s.LastVCN) {
      corrupt(*g, false);
    }
    g->LastVCN = Clamp32(end);
    s.Flags |= NTFS_DATA_STREAM_ATTRLIST;
  }
  // Keep the joined streams and check them against the volume and the record.
  bool ok = true;
  std::vector<TNTFSReaderDataStream> kept;
  for (auto& s : streams) {
    if (s.Flags & NTFS_DATA_STREAM_ATTRLIST) continue;
    if (!s.Resident()) {
      const Int64 realSize = s.RealSize();
      if (C > 0) {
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
      const UInt64 bound = FRecordEnd != 0 ? FRecordEnd : UInt64(FData.FileRecSize) * BytesPerSector;
      if (bound != 0 && UInt64(s.ResOffs()) + s.ResSize() > bound) ok = false;
    }
    if (s.Flags & NTFS_DATA_STREAM_COMPRESSED) FData.Flags |= NTFS_FILE_COMPRESSED;
    if (s.Flags & NTFS_DATA_STREAM_ENCRYPTED) FData.Flags |= NTFS_FILE_ENCRYPTED;
    if (s.Flags & NTFS_DATA_STREAM_SPARSE) FData.Flags |= NTFS_FILE_SPARSE;
    kept.push_back(std::move(s));
  }
  streams = std::move(kept);
  return ok;
}

void TNTFSFileReader::AddSubNode(TNTFSFileReader* Node) {
  if (!Node) return;
  FData.SubNodes.push_back(Node);
  Node->FData.Parent = this;
}

void TNTFSFileReader::RemoveSubNode(TNTFSFileReader* Node) {
  if (!Node) return;
  auto& v = FData.SubNodes;
  if (!v.empty() && v.back() == Node) {
    v.pop_back();
  } else {
    auto it = std::find(v.begin(), v.end(), Node);
    if (it != v.end()) v.erase(it);
  }
  Node->FData.Parent = nullptr;
}

TRunList TNTFSFileReader::GetIndexBuffersRunList() const {
  for (const auto& d : FData.DataStreams)
    if ((d.Flags & NTFS_DATA_STREAM_INDEX_ALLOCATION) && d.Name == u"$I30" && d.StartVCN == 0) return d.RunList;
  return {};
}

Int64 TNTFSFileReader::TotalSize() const {
  Int64 total = 0;
  for (const auto& d : FData.DataStreams) {
    if (d.Resident())
      total += d.ResSize();
    else if (d.Flags & NTFS_DATA_STREAM_ATTRLIST)
      total += d.AttrSize();
    else
      total += d.RealSize();
  }
  return total;
}

void TNTFSFileReader::SaveToStream(TStream& S) const {
  StreamWriteInteger(S, FData.Sector);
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
  StreamWriteWideChar(S, FData.Name.get());
  StreamWriteInteger(S, Integer(FData.DataStreams.size()));
  for (const auto& d : FData.DataStreams) StreamWriteReaderDataStream(S, d);
}

void TNTFSFileReader::LoadFromStream(TStream& S) {
  FData.DataStreams.clear();
  FData.Name.reset();
  FRecordEnd = 0;
  FData.Sector = Cardinal(StreamReadInteger(S));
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
  FData.Name = StreamReadWideChar(S);
  const Integer n = StreamReadInteger(S);
  // Each stored stream takes at least 22 bytes: a damaged count must not reserve a huge array.
  if (n > 0) CheckBytesLeft(S, Int64(n) * 22);
  for (Integer i = 0; i < n; ++i) {
    TNTFSReaderDataStream d;
    StreamReadReaderDataStream(S, d);
    FData.DataStreams.push_back(std::move(d));
  }
}

}  // namespace kw
