// NTFS structure tests: boot sector, MFT records, index buffers, log pages, $AttrDef and $UpCase sectors, and
// the system file names.
#include "engine/filesystems/KWNTfs.h"

#include <array>
#include <cstring>
#include <string>

#include "engine/filesystems/KWNTfsBytes.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------------------
// Structure tests

namespace {

using ntfs::Load;
using ntfs::Rd16;
using ntfs::Wr16;

// Step 1 of the record test: the header alone. Null when it passes, else the failed check.
const char* FileRecordHeaderFault(const TNTFSFileRecord& h, Int64 Sectors_cnt) {
  if (h.Sign != NTFS_FILE_SIGN) return "no FILE signature";
  // The update sequence is one number followed by one saved word per 512-byte stride, each two
  // bytes wide. With an offset of 48 and a count of 3 it ends at 54, so attributes may start at 54
  // or later.
  if (Cardinal(h.FixupPatternOffs) + 2 * Cardinal(h.FixupListCount) > h.AttrOffset)
    return "update sequence overlaps the attributes";
  if (h.RecSize > h.AllocSize) return "used size above the allocated size";
  // The four extra bytes leave room for at least the end marker, which is the smallest attribute
  // list a record can hold.
  if (Cardinal(h.AttrOffset) + 4 > h.RecSize) return "first attribute beyond the used size";
  // The count includes the update sequence number itself, so a 1024-byte record has 1024 / 512 = 2
  // strides and must state 3. A count of 0 fails here already, because the unsigned subtraction
  // wraps to a value no 32-bit size divided by 512 can reach.
  if (h.AllocSize / 512 != Cardinal(h.FixupListCount) - 1)
    return "update sequence count does not match the allocated size";
  // 129 words are one sequence number plus 128 saved words, which cover 128 * 512 = 65536 bytes,
  // the same ceiling as the allocated size has below.
  if (h.FixupListCount > 129) return "update sequence longer than 129 words";
  const Cardinal base = h.BaseFileRecord.FILERecordNumber_low;
  if (Int64(base) >= Sectors_cnt) return "base record beyond the device";
  if (Int64(Cardinal(base * (h.AllocSize / 512))) >= Sectors_cnt) return "base record beyond the device";
  if (h.FixupPatternOffs < 42) return "update sequence inside the header";
  if (h.FixupListCount == 0) return "no update sequence";
  if (h.AllocSize > 65536) return "allocated size above 64 KiB";
  return nullptr;
}

// Applies the update sequence over Strides 512-byte strides; the array lies inside the buffer (checked by callers).
bool ApplyFixups(Byte* b, Word fixupOffs, Cardinal strides) {
  // Word 0 of the array is the number that was stamped on the end of each stride when the record
  // was written. Words 1 onward hold the data that the stamp displaced.
  const Word usn = Rd16(b + fixupOffs);
  // Stride 1 ends with the word at 510 and stride 2 with the word at 1022. Check and restore share
  // one pass, so on a mismatch the earlier strides are already restored and the buffer is neither
  // the raw nor the finished record. After a full pass the stamps are gone, so a second run on the
  // same buffer normally fails.
  for (Cardinal i = 1; i <= strides; ++i) {
    Byte* last = b + i * 512 - 2;
    if (Rd16(last) != usn) return false;
    Wr16(last, Rd16(b + fixupOffs + 2 * i));
  }
  return true;
}

// The entries of a resident attribute list of Size bytes at v.
const char* AttrListFault(const Byte* v, Int64 Size) {
  Int64 left = Size;
  const Byte* e = v;
  while (left > 0) {
    // This test must come before the load, which reads a whole entry structure even when fewer
    // bytes remain.
    if (left < Int64(sizeof(TAttrListAttr))) return "attribute-list entry cut short";
    const auto en = Load<TAttrListAttr>(e);
    // 26 bytes are the fixed part of an entry and the name follows in two-byte characters, so a
    // name of 4 characters needs 34 bytes. The minimum also keeps the walk moving, as a zero
    // length would never reduce what is left.
    if (en.RecordLength < 26 || en.RecordLength > left || 2 * Cardinal(en.NameSize) + 26 > en.RecordLength)
      return "attribute-list entry length";
    // Entries start on 8-byte boundaries: a length of 34 advances by 40. The padding of the last
    // entry counts too, so a list that ends right after an unpadded entry is rejected by the test
    // below.
    const Int64 step = (Int64(en.RecordLength) + 7) & ~Int64(7);
    left -= step;
    if (left < 0) return "attribute-list entry past the list";
    e += step;
  }
  return nullptr;
}

// The header and entries of a resident index root of Size bytes at v.
const char* IndexRootFault(const Byte* v, Cardinal Size) {
  if (Size < sizeof(TIndexRootAttr)) return "index root shorter than its header";
  const auto ir = Load<TIndexRootAttr>(v);
  if (ir.TotalSizeOfIndexEntries > ir.AllocatedSizeOfIndexEntries) return "index entries above their allocation";
  // The sizes and the first-entry offset count from byte 16 of the value, after the root's own
  // leading fields. Widening to 64 bits keeps the addition from wrapping for sizes near 4 GiB.
  if (UInt64(ir.TotalSizeOfIndexEntries) + 16 > Size) return "index entries past the index root";
  if (UInt64(ir.OffsetToFirstIndxEntry) + 16 >= Size) return "first index entry past the index root";
  if (ir.OffsetToFirstIndxEntry > ir.TotalSizeOfIndexEntries) return "first index entry past the entries";
  const Byte* e = v + 16 + ir.OffsetToFirstIndxEntry;
  // The total size is also measured from byte 16, so the space before the first entry is taken
  // off. With a total of 200 and a first offset of 16, 184 bytes of entries remain.
  Int64 left = Int64(ir.TotalSizeOfIndexEntries) - ir.OffsetToFirstIndxEntry;
  while (left > 0) {
    if (left < Int64(sizeof(KWNTfs::TIndexEntry))) return "index entry cut short";
    const auto ie = Load<KWNTfs::TIndexEntry>(e);
    if (ie.Length < 16 || ie.Length > left) return "index entry length";
    // Flag 2 marks the closing entry, which carries no key. Bytes after it are not examined, even
    // if the stated total size goes further.
    if (ie.Flags & 2) break;
    e += ie.Length;
    left -= ie.Length;
  }
  return nullptr;
}

// One attribute of Length bytes at a (inside the record's used size).
const char* AttributeFault(const Byte* a, Cardinal Type, Word Length) {
  // Bit 0 of byte 8 selects the layout: clear means the value is stored in the record, set means
  // it lies in clusters described by a run list. The caller has already made sure that 16 bytes
  // can be read here.
  if ((a[8] & 1) == 0) {
    if (Length < sizeof(TMFTResidentAttribute)) return "resident attribute shorter than its header";
    const auto r = Load<TMFTResidentAttribute>(a);
    Cardinal nameEnd = 24;
    if (r.NameLen > 0) {
      if (r.Offset < 24) return "attribute name inside the attribute header";
      nameEnd = Cardinal(r.Offset) + r.NameLen;
    }
    if (Cardinal(r.Size) + nameEnd > Length || Cardinal(r.Size) + r.Offset_res > Length)
      return "resident value past the attribute";
    // Just these two resident types have an inner structure that is walked further. Values of
    // other types pass on their position alone.
    if (Type == NTFS_ATTR_ATTRIBUTE_LIST) return AttrListFault(a + r.Offset_res, r.Size);
    if (Type == NTFS_ATTR_INDEX_ROOT) return IndexRootFault(a + r.Offset_res, r.Size);
    return nullptr;
  }
  if (Length < sizeof(TMFTNonResidentAttribute)) return "non-resident attribute shorter than its header";
  const auto n = Load<TMFTNonResidentAttribute>(a);
  Cardinal nameEnd = 64;
  if (n.NameLen > 0) {
    if (n.Offset < 64) return "attribute name inside the attribute header";
    nameEnd = Cardinal(n.Offset) + n.NameLen;
  }
  if (n.Offset_res < nameEnd || Length < n.Offset_res) return "run list outside the attribute";
  // A first segment above the last one describes a range without clusters. That is accepted for an
  // empty stream, where both the allocated and the real size must be 0.
  if (n.SegFirst > n.SegLast && (n.Allocated != 0 || n.Size != 0)) return "empty attribute with a size";
  return nullptr;
}

// The entries of an index buffer whose fixups are applied: Used bytes at b.
const char* IndexEntriesFault(const Byte* b, size_t Used, const TINDXbuffer& h, Int64 VCNLimit) {
  // Offsets in the index header count from byte 24 of the block, where that header begins. A
  // stored entries offset of 40 therefore puts the first entry at byte 64.
  size_t off = 24 + size_t(h.IndxEntriesOffs);
  Int64 left = h.IndxEntrEndOffs;
  while (left > 0) {
    if (off + sizeof(KWNTfs::TIndexEntry) > Used) return "index entry past the block";
    const auto e = Load<KWNTfs::TIndexEntry>(b + off);
    if (e.Length < 16 || e.Length > left + 24) return "index entry length";
    // The whole entry must lie in the block before its tail is read, because the sub-node number
    // below is found from the entry's end and not from its start.
    if (off + e.Length > Used) return "index entry past the block";
    // Flag 1 says the entry has a child block, whose VCN fills the last 8 bytes. This is tested
    // before the end flag because the closing entry of an inner node also points to a child.
    if (e.Flags & 1) {
      const Int64 sub = Load<Int64>(b + off + e.Length - 8);
      if (sub >= VCNLimit) return "sub-node VCN beyond the limit";
    }
    if (e.Flags & 2) break;
    off += e.Length;
    left -= e.Length;
  }
  return nullptr;
}

}  // namespace

// IsSystemFileName compares against these with exact case. Twelve of them also appear in
// GetSystemFileNumber; the others, such as $UsnJrnl and $Quota, get -1 there. A new name needs
// SystemFilesCnt raised as well, and must begin with "$" or "." to get past the quick test in
// IsSystemFileRecord.
const char* const SystemFiles[SystemFilesCnt] = {
    "$AttrDef", "$BadClus", "$Bitmap",  "$Boot",   "$LogFile", "$MFT",        "$MFTMirr",
    "$UsnJrnl", "$Secure",  "$UpCase",  "$Volume", "$Extend",  "$ObjId",      "$Quota",
    "$Reparse", ".",        "$Repair.log", "$RmMetadata", "$TxfLog"};

bool IsNTFSBootSectorValid(std::span<const Byte> Sector, Cardinal BytesPerSector, Int64 DeviceSectors,
                           const char** Why) {
  const TCheckReason r(Why);
  if (Sector.size() < sizeof(TNTFSBootRecord)) return r.Fail("sector shorter than 512 bytes");
  const auto b = Load<TNTFSBootRecord>(Sector.data());
  if (!((b.Jump[0] == 0xEB && b.Jump[2] == 0x90) || b.Jump[0] == 0xE9)) return r.Fail("no jump instruction");
  if (std::memcmp(b.Name, "NTFS    ", 8) != 0) return r.Fail("OEM name is not NTFS");
  // Together the two conditions accept the media values 0xF8 to 0xFF.
  if ((b.MediaType & 0xF0) != 0xF0 || (b.MediaType & 0x0F) < 8) return r.Fail("media descriptor");
  if (b.BytesPerSector != BytesPerSector) return r.Fail("bytes per sector differ from the device's");
  if (b.TotalSectors > DeviceSectors) return r.Fail("volume larger than the device");
  if (b.SectorsPerCluster > 128) return r.Fail("more than 128 sectors per cluster");
  Int64 mft, mirr;
  // Cluster numbers come from the disk and may be huge, so the product is checked for overflow
  // before it is compared. Cluster 786432 at 8 sectors per cluster is sector 6291456, which must
  // be below TotalSectors.
  if (__builtin_mul_overflow(b.MFT_LCN, Int64(b.SectorsPerCluster), &mft) || mft >= b.TotalSectors)
    return r.Fail("$MFT beyond the volume");
  if (__builtin_mul_overflow(b.MFTMirr_LCN, Int64(b.SectorsPerCluster), &mirr) || mirr >= b.TotalSectors)
    return r.Fail("$MFTMirr beyond the volume");
  if (b.Reserved2 != 0) return r.Fail("reserved field not zero");
  if (b.MagicNumber != 0xAA55) return r.Fail("no 55 AA signature");
  // Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, while 12 & 11 is 8. Zero
  // needs its own test because 0 & anything is 0 as well.
  if (b.SectorsPerCluster == 0 || (b.SectorsPerCluster & (b.SectorsPerCluster - 1)) != 0)
    return r.Fail("sectors per cluster not a power of two");
  return r.Pass();
}

bool IsNTFILERecordHeaderValid(const void* Record, size_t BufferSize, Int64 Sectors_cnt, const char** Why) {
  const TCheckReason r(Why);
  if (Record == nullptr || BufferSize < 512) return r.Fail("buffer shorter than 512 bytes");
  const auto h = Load<TNTFSFileRecord>(Record);
  if (const char* fault = FileRecordHeaderFault(h, Sectors_cnt)) return r.Fail(fault);
  const Byte* b = static_cast<const Byte*>(Record);
  // Only the first stride is compared and nothing is restored, so the record stays as read and one
  // sector is enough. It must run before the fixups are applied: afterwards the word at 510 holds
  // record data and no longer the sequence number.
  if (Rd16(b + 510) != Rd16(b + h.FixupPatternOffs)) return r.Fail("torn write: update sequence number differs");
  return r.Pass();
}

bool IsNTFILERecordValid(void* Record, size_t BufferSize, Int64 Sectors_cnt, const char** Why) {
  const TCheckReason r(Why);
  if (Record == nullptr || BufferSize < sizeof(TNTFSFileRecord)) return r.Fail("buffer shorter than a record header");
  Byte* b = static_cast<Byte*>(Record);
  const auto h = Load<TNTFSFileRecord>(b);
  if (const char* fault = FileRecordHeaderFault(h, Sectors_cnt)) return r.Fail(fault);
  // ApplyFixups writes up to the end of the allocated size, so this bound has to hold before it is
  // called.
  if (h.AllocSize > BufferSize) return r.Fail("record longer than the buffer");
  // From here on the caller's buffer is changed. A record that is rejected further down keeps its
  // restored words, so a caller that needs the raw bytes after a failure must keep a copy.
  if (!ApplyFixups(b, h.FixupPatternOffs, h.AllocSize / 512))
    return r.Fail("torn write: update sequence number differs");

  // Every attribute must lie inside RecSize (which is inside AllocSize and the buffer).
  const size_t limit = h.RecSize;
  size_t off = h.AttrOffset;
  for (;;) {
    // Four bytes are enough at this point because the end marker is a bare type value. The 16
    // bytes of a common attribute header are required only after the type turns out to be
    // something else.
    if (off + 4 > limit) return r.Fail("attributes run past the used size");
    const Cardinal type = Load<Cardinal>(b + off);
    if (type == NTFS_ATTR_END) break;
    if (off + 16 > limit) return r.Fail("attribute header past the used size");
    const Word length = Load<Word>(b + off + 4);
    // A zero length would leave the offset where it is and the loop would never end.
    if (length == 0) return r.Fail("attribute of length 0");
    if (off + length > limit) return r.Fail("attribute past the used size");
    if (const char* fault = AttributeFault(b + off, type, length)) return r.Fail(fault);
    off += length;
  }
  return r.Pass();
}

bool IsINDXRecordValid(void* Buffer, size_t BufferSize, Int64 VCNLimit, const char** Why) {
  const TCheckReason r(Why);
  if (Buffer == nullptr || BufferSize < sizeof(TINDXbuffer)) return r.Fail("buffer shorter than an index header");
  Byte* b = static_cast<Byte*>(Buffer);
  const auto h = Load<TINDXbuffer>(b);
  if (h.Sign != NTFS_INDX_SIGN) return r.Fail("no INDX signature");
  // The entries offset counts from byte 24, hence the 24 added on the right. For a 4096-byte block
  // with the array at 40 and a count of 9, the array ends at 58, and an entries offset of 40 means
  // byte 64, so it fits.
  if (Cardinal(h.FixupPatternOffs) + 2 * Cardinal(h.FixupListCount) > Cardinal(h.IndxEntriesOffs) + 24)
    return r.Fail("update sequence overlaps the entries");
  if (h.IndxEntriesOffs > h.INDXEndOffs || h.IndxEntriesOffs > h.IndxEntrEndOffs)
    return r.Fail("entries start beyond their end");
  if (h.IndxEntrEndOffs > h.INDXEndOffs) return r.Fail("entries end beyond the block");
  if (h.FixupListCount > 129 || h.FixupListCount == 0) return r.Fail("update sequence count");
  if (h.VCN >= VCNLimit) return r.Fail("VCN beyond the limit");
  if (h.FixupPatternOffs < 40) return r.Fail("update sequence inside the header");
  // The end offset also counts from byte 24, so adding 24 gives the block size: 4072 + 24 = 4096
  // bytes, or 8 strides. This figure, not the stored count, decides how many strides are restored.
  const UInt64 strides = (UInt64(h.INDXEndOffs) + 24) / 512;
  if (strides < 1 || strides > 129) return r.Fail("block size");
  const size_t used = size_t(strides) * 512;
  if (used > BufferSize) return r.Fail("block longer than the buffer");
  // The array must hold strides + 1 words inside the block, since ApplyFixups reads that many.
  // With 8 strides and an offset of 40 it ends at 40 + 16 + 2 = 58.
  if (size_t(h.FixupPatternOffs) + 2 * strides + 2 > used) return r.Fail("update sequence past the block");
  if (!ApplyFixups(b, h.FixupPatternOffs, Cardinal(strides)))
    return r.Fail("torn write: update sequence number differs");
  // The entries can be walked only now, because an entry that crosses a stride end would still
  // contain the stamp instead of its own bytes. The header copy taken before the fixups supplies
  // the offsets.
  if (const char* fault = IndexEntriesFault(b, used, h, VCNLimit)) return r.Fail(fault);
  return r.Pass();
}

namespace {
bool LogPageValid(std::span<const Byte> Sector, Cardinal sign) {
  if (Sector.size() < sizeof(TRSTRrecord)) return false;
  const Byte* b = Sector.data();
  const auto r = Load<TRSTRrecord>(b);
  if (r.Sign != sign) return false;
  if (Cardinal(r.FixupPatternOffs) + 2 * Cardinal(r.FixupListCount) > 128) return false;
  // The word at the stored offset must equal the Fixup field of the header structure. The stride
  // ends are not compared and nothing is restored, so the sector remains unchanged.
  return Rd16(b + r.FixupPatternOffs) == r.Fixup;
}
}  // namespace

bool IsRSTRPageValid(std::span<const Byte> Sector) {
  // The order matters: LogPageValid checks that the sector is long enough for the structure, and
  // the second load relies on it.
  return LogPageValid(Sector, NTFS_RSTR_SIGN) && Load<TRSTRrecord>(Sector.data()).AttrOffset <= 100;
}

bool IsRCRDPageValid(std::span<const Byte> Sector) { return LogPageValid(Sector, NTFS_RCRD_SIGN); }

bool IsAttrDefSector(std::span<const Byte> Sector) {
  if (Sector.size() < 512) return false;
  const Byte* b = Sector.data();
  // Definitions are 160 bytes long and sectors 512, so a definition can begin at any multiple of
  // 32, the greatest common divisor of the two. The last start is 352, as 352 + 160 = 512. One
  // complete, matching definition is enough to accept the sector.
  for (Integer pos = 0; pos <= 352; pos += 32) {
    const Byte* p = b + pos;
    auto ch = [p](Integer i) { return Rd16(p + 2 * i); };  // i = 0 is the "$"
    if (ch(0) != u'$') continue;
    const char* name = nullptr;
    Word type = 0;
    // The letter after the "$" picks a candidate, with a later letter where several names share
    // it. This is only a guess at the name; the full comparison below decides. Types 0x40 and 0xC0
    // occur twice because different NTFS versions gave these numbers different names.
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
        // Both names begin with "$INDEX_", so character 7 is the first that differs.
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
    // The loop runs up to and including the terminating NUL, so a longer name that merely starts
    // with the candidate does not match. For "DATA" it compares characters 1 to 5.
    for (size_t i = 0; i <= n && same; ++i) same = ch(Integer(i) + 1) == Word(Byte(name[i]));
    if (same && Rd16(p + 128) == type) return true;
  }
  return false;
}

// Upper-case table recognition data, built from the differences to identity.
namespace {
// A table sector holds 256 two-byte characters, so sector n maps the characters n * 256 onward.
// Sectors 0, 2 and 31 are kept as full words. The patterns keep just the low bytes, for sectors
// whose high byte is the same throughout.
struct UpCaseData {
  std::array<Word, 256> ref0, ref2, ref31;
  struct Pattern {
    Integer index;
    std::array<Byte, 256> low;
  };
  std::array<Pattern, 8> patterns;
};

const UpCaseData& GetUpCaseData() {
  // The data is built on the first call and shared afterwards; the language makes this
  // initialization of a local static run once even with several threads.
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
    // The range is split around 0xF7, the division sign, which has no upper case and stays as it
    // is.
    add(d.ref0, 0, 0xF8, 0xFE, -0x20);
    // The capital of 0xFF lies at 0x178, outside this sector's range, so sector 0 contains two
    // different high bytes.
    d.ref0[0xFF] = 0x178;

    identity(d.ref2, 0x200);
    oddMinus1(d.ref2, 0x200, 0x201, 0x217);
    // These capitals lie between 0x181 and 0x1B7, so sector 2 mixes the high bytes 1 and 2 and
    // cannot be described by low bytes alone.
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
    // Only the odd characters of this row have a capital in the table: 0x1F51 becomes 0x1F59,
    // while 0x1F50 stays.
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
    // Handles alphabets where capital and small letters alternate. par tells which ones are small:
    // with 1 the odd codes drop by one (0x01 to 0x00), with 0 the even ones do (0x3A to 0x39).
    auto parity = [](std::array<Byte, 256>& p, int from, int to, int par) {
      for (int i = from; i <= to; ++i)
        if ((i & 1) == par) p[i] = Byte(i - 1);
    };
    auto list = [](std::array<Byte, 256>& p, std::initializer_list<int> at, int delta) {
      for (int i : at) p[i] = Byte(i + delta);
    };
    int k = 0;
    // Hands out the next pattern slot, filled with identity, so the blocks below state only the
    // differences. There are eight calls for eight slots; another sector needs a larger patterns
    // array, or this writes past its end.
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
      // These letters come in threes of capital, title case and small, so the small one lies two
      // above its capital: 0xC6 becomes 0xC4.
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
      // The final sigma 0xC2 shares its capital 0xA3 with the ordinary sigma 0xC3, which the next
      // range maps by -32.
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
  // The high byte of each wide character is dropped, so 0x0141 matches a pattern byte of 0x41. A
  // count of 0 matches.
  for (Integer i = 0; i < Count; ++i)
    if (Byte(Wide[i]) != Pattern[i]) return false;
  return true;
}

bool RecognizeUpCaseSector(std::span<const Byte> Sector, Integer& Index) {
  if (Sector.size() < 512) return false;
  // Every sector of a scan comes here: the tests read the sector in place and stop at the first difference.
  const Byte* s = Sector.data();
  const UpCaseData& d = GetUpCaseData();
  const Byte high = s[1];
  // Comparing the first two characters' high bytes rejects most unrelated data before the
  // sector-wide loop is entered.
  bool sameHigh = s[3] == high;
  if (sameHigh) {
    // Eight bytes at a time: the high bytes of four characters against the first one's.
    constexpr UInt64 HIGH_BYTES = 0xFF00FF00FF00FF00ull;
    // The multiplication copies the high byte into all four character positions: 0x03 gives
    // 0x0300030003000300. The mask picks the odd byte positions on a little-endian machine, and
    // any difference leaves a bit set in diff.
    const UInt64 want = (UInt64(high) << 8) * 0x0001000100010001ull;
    UInt64 diff = 0;
    for (int at = 0; at < 512; at += 8) {
      UInt64 v;
      std::memcpy(&v, s + at, 8);
      diff |= (v & HIGH_BYTES) ^ want;
    }
    sameHigh = diff == 0;
  }
  auto equal = [s](const std::array<Word, 256>& ref) {
    for (int i = 0; i < 256; ++i)
      if (Word(s[2 * i] | s[2 * i + 1] << 8) != ref[i]) return false;
    return true;
  };
  // Sectors 0 and 2 are the references with mixed high bytes, so no other needs trying here. Index
  // is written only when a sector is recognized.
  if (!sameHigh) {
    if (equal(d.ref0)) { Index = 0; return true; }
    if (equal(d.ref2)) { Index = 2; return true; }
    return false;
  }
  // Each low-byte pattern starts with 0, and so does an identity sector. Sector 31 starts with
  // 0x08, because 0x1F00 maps to 0x1F08, so a nonzero first byte leaves it as the one candidate.
  if (s[0] != 0) {
    if (equal(d.ref31)) { Index = 31; return true; }
    return false;
  }
  auto sameLow = [s](const Byte* Pattern) {
    for (int i = 0; i < 256; ++i)
      if (s[2 * i] != Pattern[i]) return false;
    return true;
  };
  bool ordered = true;
  // Low bytes that run 0 to 255 mean that each character maps to itself, so the common high byte
  // is the sector's own number.
  for (int i = 0; i < 256 && ordered; ++i) ordered = s[2 * i] == i;
  if (ordered) {
    Index = high;
    return true;
  }
  for (const auto& p : d.patterns)
    if (sameLow(p.low.data())) {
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
  // State remembers the name space of the name held so far, and a better one replaces it. The rank
  // rises from DOS through WIN32DOS and POSIX to WIN32POSIX, whatever order the names are stored
  // in. A further DOS name is still taken while the state is DOS; the other name spaces do not
  // replace their own kind. An unknown name space goes by length and leaves State alone.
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
  // DOS is the lowest rank in TakeFileName, so starting there lets the first name of any known
  // name space be taken.
  Byte state = NTFS_FILENAME_DOS;
  // The place of the name taken: copied only when it may be a system name, as few are.
  size_t pickedAt = 0;
  Integer pickedLen = 0;
  Cardinal parent = 0;
  while (off + 16 <= Length) {
    const Cardinal type = Load<Cardinal>(b + off);
    const Word len = Load<Word>(b + off + 4);
    // Damage ends the walk instead of failing it: a name found before that point is still judged.
    if (type == NTFS_ATTR_END || len == 0 || off + len > Length) break;
    if (type == NTFS_ATTR_FILE_NAME && (b[off + 8] & 1) == 0 && len >= sizeof(TMFTResidentAttribute)) {
      const auto r = Load<TMFTResidentAttribute>(b + off);
      if (size_t(r.Offset_res) + sizeof(TFileNameAttr) <= len) {
        const auto fn = Load<TFileNameAttr>(b + off + r.Offset_res);
        const size_t nameBytes = size_t(fn.FileNameLength) * 2;
        const bool fits = size_t(r.Offset_res) + sizeof(TFileNameAttr) + nameBytes <= len;
        // The order of the conditions matters. A name that does not fit its attribute must not
        // reach TakeFileName, which would raise the state and block a valid name that follows.
        if (fits && TakeFileName(state, fn.FileNameSpace, fn.FileNameLength > pickedLen) && fn.FileNameLength > 0) {
          pickedAt = off + r.Offset_res + sizeof(TFileNameAttr);
          pickedLen = fn.FileNameLength;
          parent = fn.FileRef.FILERecordNumber_low;
        }
      }
    }
    off += len;
  }
  if (pickedLen == 0) return false;
  const char16_t first = Load<char16_t>(b + pickedAt);
  // Each entry of SystemFiles begins with one of these two characters, so ordinary files leave
  // here without a string being built.
  if (first != u'$' && first != u'.') return false;
  std::u16string name(size_t(pickedLen), u'\0');
  std::memcpy(name.data(), b + pickedAt, size_t(pickedLen) * 2);
  if (!IsSystemFileName(name.data(), pickedLen)) return false;
  // The system records are the fixed first records of the MFT; their names are free to any file of a
  // folder (a file named "." or "$MFT"). A record that states its own number (NTFS 3.1) must be the one
  // its name belongs to; without it the name must sit in the root folder, and "." must be a folder.
  const Integer fixed = GetSystemFileNumber(std::u16string(name.data(), size_t(pickedLen)));
  if (fixed < 0) return true;  // the files of $Extend
  // When the update sequence starts behind the full header structure, the record-number field is
  // really present. With an earlier start those bytes belong to the update sequence and say
  // nothing about the record's number.
  if (h.FixupPatternOffs >= sizeof(TNTFSFileRecord)) return h.XPMFTRecordNumber == Cardinal(fixed);
  constexpr Cardinal RootRecord = 5;
  if (parent != RootRecord) return false;
  // Flag 2 marks a folder. Only "." has to carry it; the other fixed names are accepted once their
  // parent is the root.
  return Cardinal(fixed) != RootRecord || (h.Flags & 2) != 0;
}

Integer GetSystemFileNumber(const std::u16string& Name) {
  std::string s;
  // Only a to z are folded, so "$Mft" and "$MFT" give the same number, unlike in IsSystemFileName.
  // Each character is cut to its low byte first.
  for (char16_t c : Name) {
    char ch = char(Byte(c));
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    s.push_back(ch);
  }
  static const char* const names[] = {"$MFT",    "$MFTMIRR", "$LOGFILE", "$VOLUME", "$ATTRDEF", ".",
                                      "$BITMAP", "$BOOT",    "$BADCLUS", "$SECURE", "$UPCASE",  "$EXTEND"};
  // The position in the list is the MFT record number: $MFT is 0, "." is 5, which
  // IsSystemFileRecord uses as the root folder, and $EXTEND is 11. The order must therefore stay,
  // and the bound of 12 must match the list.
  for (Integer i = 0; i < 12; ++i)
    if (s == names[i]) return i;
  return -1;
}

}  // namespace kw
