/*
 * Rebuilds the device tree: finds drives and images, reads their partition maps and turns
 * recognized partitions into volume nodes with file system, serial number and label. EnumDrives
 * fixes the order of the steps. The MBR, Apple and GPT readers each hand start and size to
 * CreateVolumeFromPartition, which checks boot sectors and HFS headers and hangs a volume under a
 * shared group. Volumes refer to their disk by index, so they are linked to kernel partitions and
 * moved under their disks before the index is built again. Labels still absent are then read
 * through the volumes themselves.
 */
#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWDrivesEnumInternal.h"
#include "engine/devices/KWDrivesVolumeSets.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <vector>
#include <zlib.h>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWGPT.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFS.h"

namespace kw {

using namespace enum_detail;
namespace fs = std::filesystem;

namespace {

// Type 0x00 is an empty slot and 0xEE the protective entry of a GPT disk, whose real partitions
// GetGPTVolumes reads. The extended types 0x05 and 0x0F are not listed, so the chain walk logs
// them and tries them as volumes too.
bool PartitionSkipped(Byte System) {
  switch (System) {
    case 0x00: case 0x42: case 0x86: case 0x87: case 0x8B: case 0x8C: case 0xB6: case 0xB7: case 0xC6: case 0xC7:
    case 0xEE:
      return true;
    default:
      return false;
  }
}

// The first check of a partition table at ThisSector that the sector fails, in the order the table test
// makes them; empty when it is a table.
std::string PartitionTableRefusal(std::span<const Byte> Sector, Int64 ThisSector, Int64 DeviceSectors) {
  if (Sector.size() < 512 || LE16(Sector.data() + 510) != 0xAA55) return "no 55AA signature";
  if (IsPartitionTableValid(Sector.data(), ThisSector, DeviceSectors)) return {};
  // Tells an empty table from a bad one by the sector count at byte 12 of the four 16-byte
  // entries: one nonzero count is enough to report bad entries.
  bool any = false;
  for (int k = 0; k < 4; ++k) any = any || LE32(Sector.data() + 446 + 16 * k + 12) != 0;
  return any ? "entries that overlap, start at the table or lie outside the device" : "no partition entries";
}

// The header checksum of a GPT header sector: the standard CRC-32 of the header's bytes with the checksum
// field taken as zero.
bool GPTHeaderChecksumHolds(std::span<const Byte> Sector) {
  if (Sector.size() < GPTHeaderSize) return false;
  // The length comes from the disk, so it is bounded on both sides: below by the fixed header,
  // which keeps the checksum field at byte 16 inside the copy, and above by the bytes at hand.
  const Cardinal size = LE32(Sector.data() + 12);
  if (size < GPTHeaderSize || size > Sector.size()) return false;
  std::vector<Byte> h(Sector.begin(), Sector.begin() + size);
  std::memset(h.data() + 16, 0, 4);
  return crc32(0, h.data(), uInt(size)) == LE32(Sector.data() + 16);
}

// The count n is in 16-bit units, not bytes, so 2 * n bytes must be readable at p.
std::string Utf16BEToUtf8(const Byte* p, size_t n) {
  std::u16string w;
  for (size_t i = 0; i < n; ++i) w.push_back(static_cast<char16_t>(BE16(p + 2 * i)));
  return WideToUtf8(w);
}

// ---- NTFS records ------------------------------------------------------------------------------------

// Walks the attributes of a fixed-up record; calls F(type, value, valueLength) for resident ones.
template <class F>
void ForEachResidentAttr(const Byte* Rec, size_t Size, F&& Fn) {
  // The offset of the first attribute is at byte 20 of the record. Off + 24 <= Size keeps the
  // header fields read below inside the record.
  size_t off = LE16(Rec + 20);
  for (int guard = 0; guard < 256 && off + 24 <= Size; ++guard) {
    const Cardinal type = LE32(Rec + off);
    if (type == 0xFFFFFFFFu) break;
    const Cardinal len = LE32(Rec + off + 4);
    // A length of at least 24 guarantees that the walk advances, and a damaged length that passes
    // the end of the record stops it before the value is touched.
    if (len < 24 || off + len > Size) break;
    if (Rec[off + 8] == 0) {
      const Cardinal vlen = LE32(Rec + off + 16);
      const Word voff = LE16(Rec + off + 20);
      // The value must end within its own attribute, which already lies within the record, so
      // callbacks may read vlen bytes without checking against the record again.
      if (size_t(voff) + vlen <= len) Fn(type, Rec + off + voff, vlen);
    }
    off += len;
  }
}

bool ReadNtfsRecord(TDrives& D, Integer Index, Int64 Sector, Cardinal RecordBytes, std::vector<Byte>& Rec) {
  const Cardinal ss = SecSize(D, Index);
  if (RecordBytes == 0 || RecordBytes > 65536) return false;
  // Rounded up to whole sectors: a 1024-byte record takes 2 sectors of 512 bytes or 1 of 4096. The
  // record is expected at the start of Sector, so one that begins in mid-sector can't be read this
  // way.
  const Cardinal n = (RecordBytes + ss - 1) / ss;
  Rec.assign(size_t(n) * ss, 0);
  if (!ReadSec(D, Index, Sector, n, Rec.data())) return false;
  return IsNTFILERecordValid(Rec.data(), RecordBytes, D.GetSectorsCount(Index));
}

// ---- HFS catalog -------------------------------------------------------------------------------------

struct TCatalog {
  Int64 VolumeStart = 0;  // device sectors
  Cardinal BlockSectors = 0;
  std::vector<std::pair<Cardinal, Cardinal>> Extents;  // allocation blocks
};

// Reads Bytes of the catalog file at byte Offset through its extents.
bool ReadCatalog(TDrives& D, Integer Index, const TCatalog& C, UInt64 Offset, std::vector<Byte>& Out, size_t Bytes) {
  const Cardinal ss = SecSize(D, Index);
  const UInt64 blockBytes = UInt64(C.BlockSectors) * ss;
  // Reads go out in whole sectors, so offset and length must be multiples of the sector size;
  // otherwise the divisions by ss below would silently drop bytes.
  if (blockBytes == 0 || Bytes % ss || Offset % ss) return false;
  Out.assign(Bytes, 0);
  size_t done = 0;
  UInt64 fileBlock = 0;
  for (const auto& [start, count] : C.Extents) {
    const UInt64 extBytes = UInt64(count) * blockBytes;
    const UInt64 extFirst = fileBlock * blockBytes;
    // A read may cross extents. With 4096-byte blocks, extents {100, 2} and {500, 4}, offset 6144
    // and 4096 bytes, the first extent (8192 bytes) gives its last 2048 and the second gives 2048
    // from its start.
    while (done < Bytes && Offset + done >= extFirst && Offset + done < extFirst + extBytes) {
      const UInt64 inExt = Offset + done - extFirst;
      const size_t take = static_cast<size_t>(std::min<UInt64>(Bytes - done, extBytes - inExt));
      // In 512-byte sectors a block is 8 sectors, so byte 6144 of an extent starting at block 100
      // is sector 800 + 12 = 812 after VolumeStart.
      const Int64 sector = C.VolumeStart + Int64(UInt64(start) * C.BlockSectors + inExt / ss);
      if (!ReadSec(D, Index, sector, static_cast<Cardinal>(take / ss), Out.data() + done)) return false;
      done += take;
    }
    fileBlock += count;
  }
  // A range that runs past the listed extents fails rather than returning the zeros that Out was
  // filled with.
  return done == Bytes;
}

// Record offsets sit at the end of a node, last one first.
bool NodeRecord(const std::vector<Byte>& Node, Word NodeSize, Integer I, Integer& Off, Integer& End) {
  const Word n = BE16(Node.data() + 10);
  if (I >= n || 2 * (I + 2) > NodeSize) return false;
  Off = BE16(Node.data() + NodeSize - 2 * (I + 1));
  End = BE16(Node.data() + NodeSize - 2 * (I + 2));
  // A record must lie after the 14-byte node descriptor and before the offset table, which holds n
  // + 1 words because of the free-space entry.
  return Off >= 14 && End > Off && End <= NodeSize - 2 * (n + 1);
}

}  // namespace

// ---- labels ------------------------------------------------------------------------------------------

bool TryExtractVolumeLabelNTFS(TDrives& D, Integer Index, Int64 MftSector, Cardinal RecordBytes, std::string& Label) {
  // Works in two reads: record 0 must name itself $MFT, which proves that MftSector really is the
  // start of the file table, then record 3 supplies the volume name. True with an empty Label
  // means an unnamed volume; false means that the records could not be used.
  Label.clear();
  const Cardinal ss = SecSize(D, Index);
  std::vector<Byte> rec;
  if (!ReadNtfsRecord(D, Index, MftSector, RecordBytes, rec)) return false;
  bool isMft = false;
  ForEachResidentAttr(rec.data(), RecordBytes, [&](Cardinal type, const Byte* v, Cardinal len) {
    // Attribute 0x30 is a file name: its length in characters is at byte 64 and the text starts at
    // 66, so four characters need 74 bytes.
    if (type == 0x30 && len >= 66 && v[64] == 4 && len >= 66u + 8) {
      std::u16string n;
      for (int i = 0; i < 4; ++i) n.push_back(static_cast<char16_t>(LE16(v + 66 + 2 * i)));
      if (n == u"$MFT") isMft = true;
    }
  });
  if (!isMft) return false;
  const Int64 recSectors = std::max<Int64>(1, RecordBytes / ss);
  // With 1024-byte records and 512-byte sectors, record 3 begins 6 sectors after the first.
  const Int64 rec3 = RecordBytes >= ss ? MftSector + 3 * recSectors : MftSector + (3 * Int64(RecordBytes)) / ss;
  // When records are smaller than a sector, record 3 can begin in mid-sector: 3 * 1024 = 3072 is
  // no multiple of 4096. ReadNtfsRecord can't start there, so the label is given up.
  if (RecordBytes < ss && (3 * RecordBytes) % ss) return false;
  if (!ReadNtfsRecord(D, Index, rec3, RecordBytes, rec)) return false;
  // A volume without a name has no volume-name attribute: the label stays empty.
  ForEachResidentAttr(rec.data(), RecordBytes, [&](Cardinal type, const Byte* v, Cardinal len) {
    if (type != 0x60) return;
    std::u16string n;
    // The test i + 1 < len leaves out an odd last byte instead of reading past the value.
    for (Cardinal i = 0; i + 1 < len; i += 2) n.push_back(static_cast<char16_t>(LE16(v + i)));
    Label = WideToUtf8(n);
  });
  return true;
}

// Looks for the label entry in the first Count sectors of the root directory, held to 1..128, so a
// label further on is not found. False means that the sectors could not be read or do not look
// like a directory; true with an empty Label means that no label entry turned up.
bool TryExtractVolumeLabelFAT(TDrives& D, Integer Index, Int64 RootSector, std::string& Label, Cardinal Count) {
  Label.clear();
  const Cardinal ss = SecSize(D, Index);
  const Cardinal n = std::max<Cardinal>(1, std::min<Cardinal>(Count, 128));
  std::vector<Byte> buf(size_t(n) * ss);
  if (!ReadSec(D, Index, RootSector, n, buf.data())) return false;
  if (!IsDirectorySector(buf.data(), false, false, ss, D.GetSectorsCount(Index))) return false;
  for (size_t off = 0; off + 32 <= buf.size(); off += 32) {
    const Byte* e = buf.data() + off;
    // A zero first byte marks the end of the used entries; whatever follows is not part of the
    // directory.
    if (e[0] == 0) break;
    // Long-name pieces carry attribute 0x0F, which includes the label bit 0x08, so they must be
    // passed over before the label test below. 0xE5 marks a deleted entry.
    if (e[0] == 0xE5 || (e[11] & 0x0F) == 0x0F) continue;
    if ((e[11] & 0x08) && !(e[11] & 0x10)) {
      // The name fills 11 bytes without a dot and is padded with blanks, hence the trim.
      Label = TrimStr(OemToAnsiStr(std::string(reinterpret_cast<const char*>(e), 11)));
      break;
    }
  }
  return true;
}

// Plain HFS takes the name from the header alone. For HFS+ it is the name of the root folder in
// the catalog, a B-tree sorted by parent ID first. The root folder has the smallest parent, 1, so
// following the first record of every index node leads to the leaf that holds it.
bool TryExtractVolumeLabelHFS(TDrives& D, Integer Index, Int64 VolumeStart, bool IsHFSPlus,
                              std::span<const Byte> Header, std::string& Label) {
  Label.clear();
  if (Header.size() < 512) return false;
  const Byte* h = Header.data();
  const Cardinal ss = SecSize(D, Index);
  if (!IsHFSPlus) {
    // The master directory block names the volume; its catalog root folder repeats the name.
    Label = TrimStr(PascalStr(h + 0x24, 27));
    return true;
  }
  TCatalog c;
  c.VolumeStart = VolumeStart;
  const Cardinal blockSize = BE32(h + 40);
  c.BlockSectors = blockSize / ss;
  // Zero here means an allocation block smaller than a sector, which sector-based reads can't
  // address.
  if (c.BlockSectors == 0) return false;
  for (int i = 0; i < 8; ++i) {
    // The catalog's fork data is at byte 272 of the volume header and its extent list 16 bytes
    // further, as pairs of start block and block count. A zero count ends the list. Extents beyond
    // these eight are not followed, so a node stored there makes ReadCatalog fail.
    const Cardinal st = BE32(h + 272 + 16 + 8 * i), cnt = BE32(h + 272 + 20 + 8 * i);
    if (cnt == 0) break;
    c.Extents.push_back({st, cnt});
  }
  if (c.Extents.empty()) return false;
  // Node 0: the header node gives the node size and the root.
  std::vector<Byte> node;
  // One sector is enough for the fields wanted here. The full node can't be read yet because its
  // size is one of those fields.
  if (!ReadCatalog(D, Index, c, 0, node, std::max<Cardinal>(ss, 512))) return false;
  if (static_cast<int8_t>(node[8]) != ndHdrNode) return false;
  // The header record follows the 14-byte node descriptor; the root node number is at byte 2 of it
  // and the node size at byte 18.
  const Word nodeSize = BE16(node.data() + 14 + 18);
  Cardinal cur = BE32(node.data() + 14 + 2);
  // A power of two no smaller than the sector keeps node offsets on sector boundaries, which
  // ReadCatalog requires. Root 0 would be the header node itself, as in an empty tree.
  if (nodeSize < 512 || (nodeSize & (nodeSize - 1)) || nodeSize < ss || cur == 0) return false;
  // The limit of ten levels ends the descent even if damaged index nodes point back at each other.
  for (int level = 0; level < 10; ++level) {
    if (!ReadCatalog(D, Index, c, UInt64(cur) * nodeSize, node, nodeSize)) return false;
    const int8_t kind = static_cast<int8_t>(node[8]);
    Integer off = 0, end = 0;
    if (kind == ndIndxNode) {
      if (!NodeRecord(node, nodeSize, 0, off, end)) return false;
      Integer keySize = 0;
      // The child node number is the 4 bytes after the key, so key and pointer must both fit in
      // the record.
      if (!HFSPlusIsCatKeyValid(node.data() + off, end - off, keySize) || off + keySize + 4 > end) return false;
      cur = BE32(node.data() + off + keySize);
      continue;
    }
    if (kind != ndLeafNode) return false;
    const Word nrecs = BE16(node.data() + 10);
    for (Integer r = 0; r < nrecs; ++r) {
      if (!NodeRecord(node, nodeSize, r, off, end)) return false;
      Integer len = 0;
      const Byte* p = node.data() + off;
      // An invalid record is stepped over, while a broken offset in the line above ends the
      // search, because the rest of the offset table can't be relied on either.
      if (!HFSPlusCatLeafRecordValid(p, end - off, len)) continue;
      // The key length does not count its own 2 bytes. For the name "Data" it is 6 + 2 * 4 = 14,
      // so the folder record begins 16 bytes into p.
      const Integer keySize = BE16(p) + 2;
      // Parent 1, record type 1 (a folder) and folder ID 2 together identify the root folder. Its
      // name is in the key: the length at byte 6 and the text from byte 8.
      if (BE32(p + 2) == 1 && BE16(p + keySize) == 1 && BE32(p + keySize + 8) == 2) {
        Label = Utf16BEToUtf8(p + 8, BE16(p + 6));
        return true;
      }
    }
    return false;
  }
  return false;
}

// Returns the file system's name and fills Label where it can. The results of the label readers
// are ignored on purpose of the return value: a volume with a damaged directory is still reported
// by its type, just without a name.
std::string TryExtractVolumeLabel(TDrives& D, Integer Index, Int64 Sector, std::string& Label) {
  Label.clear();
  const Cardinal ss = SecSize(D, Index);
  const Int64 dev = D.GetSectorsCount(Index);
  // At least 2048 bytes, so that a 512-byte header at offset 1024 fits inside the buffer on
  // devices with large sectors.
  std::vector<Byte> b(std::max<Cardinal>(ss, 2048));
  if (!ReadSec(D, Index, Sector, 1, b.data())) return "Unknown";
  if (IsNTFSBootSectorValid(b.data(), ss, dev)) {
    // The boot sector gives the file table's position in clusters: cluster 786432 at 8 sectors
    // each is 6291456 sectors after Sector.
    const Int64 mft = Sector + LE64(b.data() + 0x30) * b[0x0D];
    TryExtractVolumeLabelNTFS(D, Index, mft, NtfsRecordBytes(b, ss), Label);
    return "NTFS";
  }
  const bool f32 = IsFAT32BootSectorValid(b.data(), ss, dev);
  const bool f16 = !f32 && IsFAT16BootSectorValid(b.data(), ss, dev);
  const bool f12 = !f32 && !f16 && IsFAT12BootSectorValid(b.data(), ss, dev);
  if (f32 || f16 || f12) {
    const Byte* p = b.data();
    const Int64 fats = Int64(p[0x10]) * (f32 ? LE32(p + 0x24) : LE16(p + 0x16));
    // The data that follows the reserved sectors and the FAT copies is the root directory on FAT12
    // and FAT16, and cluster 2 on FAT32.
    Int64 root = Sector + LE16(p + 0x0E) + fats;
    Cardinal count;
    if (f32) {
      // Cluster numbers start at 2. With 32 reserved sectors, two FATs of 1000, 8 sectors per
      // cluster and root cluster 5, the root is at 32 + 2000 + 3 * 8 = 2056. Just that first
      // cluster is searched.
      root += (Int64(LE32(p + 0x2C)) - 2) * p[0x0D];
      count = p[0x0D];
    } else {
      // The fixed root has 32 bytes per entry, rounded up to sectors: 512 entries take 32 sectors
      // of 512 bytes.
      count = (32 * LE16(p + 0x11) + ss - 1) / ss;
    }
    const std::string bootLabel = FatBootLabel(b, f32);
    TryExtractVolumeLabelFAT(D, Index, root, Label, count);
    // The directory entry wins over the boot sector's copy of the label. "NO NAME" is the usual
    // filler for an unnamed volume and is not passed on as a label.
    if (Label.empty() && bootLabel != "NO NAME") Label = bootLabel;
    return f32 ? "FAT32" : f16 ? "FAT16" : "FAT12";
  }
  // HFS and HFS+: byte 1024 of the volume, whatever the sector size.
  Int64 start = Sector;
  // The second pass is for an HFS+ volume embedded in an HFS wrapper: the first moves start to the
  // inner volume and the second reads the header there.
  for (int pass = 0; pass < 2; ++pass) {
    // With 512-byte sectors the header is 2 sectors on; with 4096 it is in sector 0, 1024 bytes
    // in.
    const Int64 hs = start + 1024 / ss;
    const Cardinal within = ss > 1024 ? 1024 : 0;
    if (!ReadSec(D, Index, hs, 1, b.data())) return "Unknown";
    const std::span<const Byte> header = std::span<const Byte>(b).subspan(within, 512);
    const Byte* h = header.data();
    const Int64 room = dev - start;
    if (IsHFSMDBValid(h, ss, room)) {
      const Word embed = BE16(h + 0x7C);
      if (pass == 0 && (embed == kHFSPlusSigWord || embed == kHFSXSigWord)) {
        // The embedded volume starts at an allocation block counted from the wrapper's first
        // block. With 512-byte sectors, 4096-byte blocks, first block at sector 16 and embedded
        // start block 10, start moves by 8 * 10 + 16 = 96.
        start += Int64(BE32(h + 0x14) / ss) * BE16(h + 0x7E) + BE16(h + 0x1C);
        continue;
      }
      TryExtractVolumeLabelHFS(D, Index, start, false, header, Label);
      return "HFS";
    }
    if (IsHFSPlusVolumeHeaderValid(h, ss, room)) {
      TryExtractVolumeLabelHFS(D, Index, start, true, header, Label);
      return "HFS+";
    }
    break;
  }
  return "Unknown";
}

// ---- partition maps ----------------------------------------------------------------------------------

TSL_SimpleVolume* CreateVolumeFromPartition(TDrives& D, Integer Index, TST_SimpleVolumes* Volumes, Int64 SectorsCount,
                                            Int64 StartSector, TSLPartitionScheme Scheme, TAppleRAIDMembersList* Members) {
  // Common end of the three partition map readers. Start and size are in the disk's current
  // sectors, and the file system is checked against the partition's size, not the device's.
  // Returns null when no file system is recognized; otherwise the volume is created under Volumes
  // and the caller adds the PartitionIndex.
  const Cardinal ss = SecSize(D, Index);
  std::vector<Byte> buf(std::max<Cardinal>(ss, 2048), 0);
  std::string sys;
  Cardinal serial = 0;
  const bool firstRead = ReadSec(D, Index, StartSector, 1, buf.data());
  if (firstRead) {
    const Byte* p = buf.data();
    // The serial number sits at a different byte in each boot sector layout, so it is taken in the
    // same branch that recognizes the layout.
    if (IsNTFSBootSectorValid(p, ss, SectorsCount)) sys = "NTFS", serial = LE32(p + 72);
    else if (IsFAT32BootSectorValid(p, ss, SectorsCount)) sys = "FAT32", serial = LE32(p + 67);
    else if (IsFAT16BootSectorValid(p, ss, SectorsCount)) sys = "FAT16", serial = LE32(p + 39);
    else if (IsFAT12BootSectorValid(p, ss, SectorsCount)) sys = "FAT12", serial = LE32(p + 39);
  }
  // Done for each partition, recognized or not, and before buf is reused for the HFS header, since
  // the check is given the partition's first sector. An empty span tells it that the sector was
  // unreadable.
  if (Members)
    CheckPartitionForAppleRAID(D, Index, firstRead ? std::span<const Byte>(buf).first(ss) : std::span<const Byte>(),
                               SectorsCount, StartSector, *Members);
  std::string name;
  Int64 hdrAt = StartSector + 1024 / ss;
  if (sys.empty() && ReadSec(D, Index, hdrAt, 1, buf.data())) {
    const std::span<const Byte> header = std::span<const Byte>(buf).subspan(ss > 1024 ? 1024 : 0, 512);
    const Byte* h = header.data();
    if (IsHFSMDBValid(h, ss, SectorsCount)) {
      const Word embed = BE16(h + 0x7C);
      if (embed == kHFSPlusSigWord || embed == kHFSXSigWord) {
        D.EnumLogWriteLn("MDB wrapper.");
        const Cardinal blk = BE32(h + 0x14) / ss;
        // The partition is narrowed to the HFS+ volume inside the wrapper, so the created volume
        // covers the inner part alone. These fields are read through h, which points into buf, so
        // both values must be computed before the next ReadSec overwrites it.
        StartSector = StartSector + BE16(h + 0x1C) + Int64(blk) * BE16(h + 0x7E);
        // The embedded length is in allocation blocks: 1000 blocks of 8 sectors make 8000 sectors.
        SectorsCount = Int64(blk) * BE16(h + 0x80);
        hdrAt = StartSector + 1024 / ss;
        // After this h shows the inner header, which the HFS+ test below then judges. The buffer
        // is cleared on a failed read so that nothing of the wrapper is left for that test.
        if (!ReadSec(D, Index, hdrAt, 1, buf.data())) std::fill(buf.begin(), buf.end(), 0);
      } else {
        sys = "HFS";
        serial = BE32(h + 2);
        TryExtractVolumeLabelHFS(D, Index, StartSector, false, header, name);
      }
    }
    // Reached both by a bare HFS+ partition and by the inner volume of a wrapper; in the second
    // case start and count are already the narrowed ones.
    if (sys.empty() && IsHFSPlusVolumeHeaderValid(h, ss, SectorsCount)) {
      sys = "HFS+";
      serial = BE32(h + 16);
      TryExtractVolumeLabelHFS(D, Index, StartSector, true, header, name);
    }
  }
  if (sys.empty()) {
    D.EnumLogWriteLn("Not recognized.");
    D.EnumLogDumpSector(static_cast<TSector>(hdrAt), buf);
    if (ReadSec(D, Index, StartSector, 1, buf.data())) D.EnumLogDumpSector(static_cast<TSector>(StartSector), buf);
    return nullptr;
  }
  D.EnumLogWriteLn("Creating volume:");
  D.EnumLogWriteLn("disk index: " + S(Index));
  D.EnumLogWriteLn("start sector: " + S(StartSector));
  D.EnumLogWriteLn("sectors count: " + S(SectorsCount));
  D.EnumLogWriteLn("sector size: " + S(D.GetSectorSize(Index)));
  D.EnumLogWriteLn("device sector size: " + S(D.GetDeviceSectorSize(Index)));
  auto* v = new TSL_SimpleVolume(Volumes);
  v->VolumeStart = StartSector;
  v->SectorSize = static_cast<Integer>(D.GetSectorSize(Index));
  v->DeviceSectorSize = static_cast<Integer>(D.GetDeviceSectorSize(Index));
  // VolumeSize is in device sectors, while SectorsCount is in the disk's current sector size. 1000
  // sectors of 2048 bytes on a 512-byte device become 4000.
  v->VolumeSize = v->DeviceSectorSize ? SectorsCount * v->SectorSize / v->DeviceSectorSize : SectorsCount;
  v->NotMounted = true;
  v->DiskIndex = Index;
  v->DiskId = D.GetItemIdByIndex(Index);
  // EnumDrives later moves volumes with this flag under the disk at DiskIndex. The index is good
  // just for the present tree, which is why the identifier is stored as well.
  v->DiskAssigned = true;
  v->DiskName = D.GetFriendlyName(Index);
  v->PartitionScheme = Scheme;
  v->Sys = sys;
  v->SerialNumber = serial;
  v->Name = name;
  // Images and copies have no adapter behind them, so their volumes keep the default transfer
  // limits.
  if (auto* drive = dynamic_cast<TST_PhysicalDrive*>(D.GetItem(Index))) {
    v->ntAdapter_InfoOk = drive->ntAdapter_InfoOk;
    v->ntAdapter_MaximumTransferLength = drive->ntAdapter_MaximumTransferLength;
    v->ntAdapter_AlignmentMask = drive->ntAdapter_AlignmentMask;
    v->ntAdapter_AdapterUsesPio = drive->ntAdapter_AdapterUsesPio;
    v->ntAdapter_BusType = drive->ntAdapter_BusType;
    v->ntDevice_RemovableMedia = drive->ntDevice_RemovableMedia;
  }
  D.EnumLogWriteLn("Volume recognized.");
  return v;
}

namespace {

// State of one walk through a device's MBR and its chain of extended tables. Counter hands out
// partition numbers, while Visited and Tables make a looping or endless chain stop. It must start
// fresh for each device, as sector numbers of different devices would collide in Visited.
struct TChainWalk {
  TDrives& D;
  Integer Index;
  TST_SimpleVolumes* Volumes;
  TAppleRAIDMembersList* Members;
  Integer Counter = 1;
  Integer Tables = 0;
  std::set<UInt64> Visited;

  // Sector numbers in 64 bits: a chain far out on a large disk plus its 32-bit offsets may pass 2^32.
  bool ReadAt(Int64 Sec, Int64 Base) {
    // Links in extended tables count from the first extended table, which becomes Base here. If
    // the MBR points to 10000 and the table there links to 5000, the next table is at 15000.
    if (Base == 0 && Sec != 0) Base = Sec;
    if (!Visited.insert(Sec).second) {
      D.EnumLogWriteLn("Extended partition chain loops back to sector " + S(Sec) + ".");
      return false;
    }
    if (++Tables > MAX_EXTENDED_TABLES) {
      D.EnumLogWriteLn("Extended partition chain too long.");
      return false;
    }
    const Cardinal ss = SecSize(D, Index);
    std::vector<Byte> b(std::max<Cardinal>(ss, 512));
    if (!ReadSec(D, Index, Sec, 1, b.data())) {
      D.EnumLogWriteLn("Sector " + S(Sec) + " unreadable.");
      return false;
    }
    if (TableValid(b, Sec)) {
      // The MBR's slots are numbers 1 to 4, the first extended table's 5 to 8, the next one's 9 to
      // 12. Skipped and unrecognized slots use up their number too, so the others do not shift.
      const Integer first = Counter;
      for (int k = 0; k < 4; ++k) {
        const Byte* e = b.data() + 446 + 16 * k;
        if (PartitionSkipped(e[4])) continue;
        // Partition entries count from the table that holds them, unlike the links to further
        // tables below, which count from Base.
        const Int64 start = Int64(LE32(e + 8)) + Sec;
        const Int64 size = LE32(e + 12);
        D.EnumLogWriteLn("Record " + S(first + k) + " recognized. Start: " + S(start) + "; size: " + S(size));
        if (auto* v = CreateVolumeFromPartition(D, Index, Volumes, size, start, psMBR, Members)) v->PartitionIndex = first + k;
      }
      // Links are followed in a second loop, so the volumes of this table are created before those
      // of the tables it leads to.
      for (int k = 0; k < 4; ++k) {
        const Byte* e = b.data() + 446 + 16 * k;
        if (e[4] == 0x05 || e[4] == 0x0F) {
          Counter += 4;
          // The result is not used: a broken link loses the tables behind it, but this table still
          // counts as valid.
          ReadAt(Int64(LE32(e + 8)) + Base, Base);
        }
      }
      return true;
    }
    // A device without a table may be one big volume starting at sector 0. If a file system is
    // recognized there, the walk reports success just as for a table.
    if (Sec == 0) return CreateVolumeFromPartition(D, Index, Volumes, D.GetSectorsCount(Index), 0, psUnknown, Members) != nullptr;
    return false;
  }

  // The table at Sec, judged against the device. A table whose partitions run past the end of the device (a
  // partial copy of a failing disk) is judged against the end it claims, when its first partition starts
  // inside the device and every boot flag is a table's (0x00 or 0x80): boot code seldom looks like that.
  bool TableValid(const std::vector<Byte>& B, Int64 Sec) {
    const Int64 dev = D.GetSectorsCount(Index);
    const std::string refusal = PartitionTableRefusal(B, Sec, dev);
    if (refusal.empty()) return true;
    // If no entry has a nonzero count, claimed stays 0 and the second test below can't pass.
    Int64 claimed = 0, first = INT64_MAX;
    bool flags = true;
    for (int k = 0; k < 4; ++k) {
      const Byte* e = B.data() + 446 + 16 * k;
      flags = flags && (e[0] == 0x00 || e[0] == 0x80);
      const Int64 rel = LE32(e + 8), count = LE32(e + 12);
      if (count == 0) continue;
      // Extended entries are placed as the table test places them.
      const Int64 start = (e[4] == 0x05 || e[4] == 0x0F) ? rel : Sec + rel;
      claimed = std::max(claimed, start + count);
      first = std::min(first, start);
    }
    // On a copy of 1,000,000 sectors, a partition at 2048 with 2,000,000 sectors claims 2,002,048.
    // The table is then tested again as if the device were that large, so overlaps still refuse
    // it.
    if (flags && claimed > dev && claimed <= kSectorNumbers && first < dev &&
        IsPartitionTableValid(B.data(), Sec, claimed)) {
      D.EnumLogWriteLn("Partition table at sector " + S(Sec) + " runs past the end of the device (" + S(dev) +
                       " sectors, the table claims " + S(claimed) + ").");
      return true;
    }
    D.EnumLogWriteLn("No partition table at sector " + S(Sec) + ": " + refusal + ".");
    return false;
  }
};

}  // namespace

// True if sector 0 holds a table or the device is a single volume; EnumDrives stores the result as
// ValidMBR for physical drives.
bool ReadPartitionTables(TDrives& D, Integer Index, TST_SimpleVolumes* Volumes, TAppleRAIDMembersList* Members) {
  TChainWalk w{D, Index, Volumes, Members, 1, 0, {}};
  return w.ReadAt(0, 0);
}

// Sector 1 holds the first map entry, which describes the map itself and tells how many entries
// there are. Sectors are counted in the disk's current size, so EnumDrives must have applied the
// driver descriptor's block size first.
void GetApplePartitionMapVolumes(TDrives& D, Integer Index, TST_SimpleVolumes* Volumes, TAppleRAIDMembersList* Members) {
  const Cardinal ss = SecSize(D, Index);
  const Int64 dev = D.GetSectorsCount(Index);
  std::vector<Byte> b(std::max<Cardinal>(ss, 512));
  if (!ReadSec(D, Index, 1, 1, b.data()) || !IsApplePartitionValid(b.data(), dev)) return;
  D.EnumLogWriteLn("Disk: " + S(Index));
  D.EnumLogWriteLn("SectorsCount: " + S(dev));
  TApplePartition map;
  std::memcpy(&map, b.data(), sizeof map);
  ToIntelByteOrder(map);
  // The type field may use its full 32 bytes without a terminator, so its length is bounded.
  const std::string type(map.pmParType, strnlen(map.pmParType, 32));
  if (type != "Apple_partition_map" && type != "Apple_Partition_Map" && type != "Apple_patition_map") return;
  D.EnumLogWriteLn("PM recognized");
  // The entry count comes from the disk and is capped at 128. With fewer than 2 there is nothing
  // besides the map's own entry.
  const Cardinal n = std::min<Cardinal>(map.pmMapBlkCnt, 128);
  if (n < 2) return;
  for (Cardinal h = 1; h < n; ++h) {
    const Int64 sec = Int64(map.pmPyPartStart) + h;
    // An unreadable or invalid entry is passed over, not taken as the end of the map.
    if (!ReadSec(D, Index, sec, 1, b.data()) || !IsApplePartitionValid(b.data(), dev)) continue;
    TApplePartition e;
    std::memcpy(&e, b.data(), sizeof e);
    ToIntelByteOrder(e);
    // The data area is given relative to the partition's own start.
    const Int64 start = Int64(e.pmPyPartStart) + e.pmLgDataStart;
    const Int64 size = e.pmDataCnt;
    D.EnumLogWriteLn("Record " + S(h) + " recognized. Start: " + S(start) + "; size: " + S(size));
    // The map's own entry is number 1, so the entry at h = 1 becomes partition 2.
    if (auto* v = CreateVolumeFromPartition(D, Index, Volumes, size, start, psApplePM, Members))
      v->PartitionIndex = static_cast<Integer>(h + 1);
  }
}

// Tries the primary header at sector 1 and then the backup in the last sector. The lambda leaves
// count at 0 unless it accepts a header, and then also sets where the entries start and, for a
// partial copy, the disk size they are checked against.
void GetGPTVolumes(TDrives& D, Integer Index, TST_SimpleVolumes* Volumes, TAppleRAIDMembersList* Members) {
  const Cardinal ss = SecSize(D, Index);
  const Int64 dev = D.GetSectorsCount(Index);
  D.EnumLogWriteLn("Disk: " + S(Index));
  D.EnumLogWriteLn("SectorsCount: " + S(dev));
  std::vector<Byte> b(std::max<Cardinal>(ss, 512));
  Cardinal count = 0;
  Int64 lba = 0, bound = dev;
  auto tryHeader = [&](Int64 sec) {
    if (!ReadSec(D, Index, sec, 1, b.data())) return;
    TGPTHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    if (std::memcmp(h.ghSignature, GPTHeaderSignature, 8) != 0) return;
    if (!IsGPTHeaderValid(h, dev, ss)) {
      // A partial copy of a disk keeps the primary header, its entries and the first partitions; the backup
      // header and the last partitions lie past the end. Such a header is judged against the disk it
      // describes when its checksum holds.
      // The backup header's sector is outside input: compared before anything is added to it.
      const bool backupFits = h.ghBackupLBA >= dev && h.ghBackupLBA < kSectorNumbers;
      const Int64 claimed = backupFits ? h.ghBackupLBA + 1 : 0;
      // The relaxed test is for the primary header alone, and the entry table must start inside
      // the device, or there would be nothing to read.
      if (sec != 1 || !backupFits || h.ghPartitionEntryLBA >= dev ||
          !GPTHeaderChecksumHolds(std::span(b).first(std::min<size_t>(b.size(), 512))) ||
          !IsGPTHeaderValid(h, claimed, ss)) {
        D.EnumLogWriteLn("GPT header at sector " + S(sec) + " refused: its fields do not fit a disk of " + S(dev) +
                         " sectors.");
        return;
      }
      D.EnumLogWriteLn("GPT runs past the end of the device (" + S(dev) + " sectors, the header claims " +
                       S(claimed) + ").");
      // Entries are checked against the claimed size from here on; otherwise a partition that is
      // cut off by the end of the copy would be refused.
      bound = claimed;
    }
    count = h.ghPartitionEntriesCnt;
    lba = h.ghPartitionEntryLBA;
    // The drive is marked once a header is accepted. Images and copies pass this by, as the cast
    // gives null for them.
    if (auto* drive = dynamic_cast<TST_PhysicalDrive*>(D.GetItem(Index))) {
      drive->HasGPT = true;
      drive->GPTID = h.ghDiskGUID;
    }
  };
  tryHeader(1);
  if (count == 0) tryHeader(dev - 1);
  if (count == 0) return;
  // Entries are 128 bytes: 4 per 512-byte sector, so 128 entries take 32 sectors; with 4096-byte
  // sectors there are 32 per sector and 4 sectors are enough.
  const Cardinal per = std::max<Cardinal>(1, ss / 128);
  const Cardinal sectors = (count + per - 1) / per;
  Integer m = 1;
  for (Cardinal i = 0; i < sectors; ++i) {
    if (!ReadSec(D, Index, lba + i, 1, b.data())) continue;
    for (Cardinal k = 0; k < per; ++k, ++m) {
      TGPTPartitionEntry e;
      std::memcpy(&e, b.data() + 128 * k, sizeof e);
      if (!IsGPTEntryValid(e, bound)) continue;
      // The end sector belongs to the partition: 2048 to 4095 is 2048 sectors.
      const Int64 size = e.peEndLBA - e.peStartLBA + 1;
      // Possible when bound is larger than the device. A partition that starts inside and ends
      // outside is kept with its full size.
      if (e.peStartLBA >= dev) {
        D.EnumLogWriteLn("Record " + S(m) + " starts past the end of the device.");
        continue;
      }
      D.EnumLogWriteLn("Record " + S(m) + " recognized. Start: " + S(e.peStartLBA) + "; size: " + S(size));
      if (auto* v = CreateVolumeFromPartition(D, Index, Volumes, size, e.peStartLBA, psGPT, Members)) v->PartitionIndex = m;
    }
  }
}

// ---- the run -----------------------------------------------------------------------------------------

std::string MountPointOf(const std::string& Text, uint32_t Major, uint32_t Minor) {
  // Text is in the kernel's mountinfo format, where the third field is major:minor and the fifth
  // the mount point: "36 25 8:1 / /data rw" gives "/data" for 8 and 1. The first matching line
  // wins if a device is mounted several times; the result is empty if it is not mounted.
  std::istringstream in(Text);
  std::string line;
  const std::string want = std::to_string(Major) + ":" + std::to_string(Minor);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, mm, root, mp;
    if (!(f >> id >> parent >> mm >> root >> mp)) continue;
    if (mm != want) continue;
    // Octal escapes of blanks and the like.
    std::string out;
    for (size_t i = 0; i < mp.size(); ++i) {
      // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. A first digit of at most 3 keeps the
      // value within a byte; a backslash without three such digits is copied as it stands.
      if (mp[i] == '\\' && i + 3 < mp.size() && mp[i + 1] >= '0' && mp[i + 1] <= '3' && mp[i + 2] >= '0' &&
          mp[i + 2] <= '7' && mp[i + 3] >= '0' && mp[i + 3] <= '7') {
        out += static_cast<char>((mp[i + 1] - '0') * 64 + (mp[i + 2] - '0') * 8 + (mp[i + 3] - '0'));
        i += 3;
        continue;
      }
      out += mp[i];
    }
    return out;
  }
  return {};
}

namespace {

// A file that can't be opened gives an empty string, which callers treat as a missing value.
std::string ReadText(const fs::path& P) {
  std::ifstream f(P, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parsing stops at the first non-digit, so the newline after a kernel value does no harm. Missing
// or non-numeric text gives 0.
uint64_t ReadNum(const fs::path& P) {
  const std::string s = ReadText(P);
  return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

// Links the volumes found on a drive to the kernel's partitions of it: device node or mount point.
void LinkLogicalVolumes(TDrives& D, const TEnumOptions& O, TST_SimpleVolumes* Volumes, const std::string& MountInfo) {
  // Matches by disk index and start position. It needs the index under which the volumes were
  // created and the volumes still in their group, so it must run before EnumDrives moves them
  // under their disks.
  for (Integer i = 0; i < D.GetCount(); ++i) {
    auto* drive = D.GetItemType(i) == INDEX_PHYSICAL ? dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i)) : nullptr;
    if (!drive) continue;
    const std::string kname = fs::path(drive->NTInterface).filename().string();
    const fs::path dir = fs::path(O.Roots.SysRoot) / "block" / kname;
    std::error_code ec;
    // With the error code overloads a missing directory just ends the loop instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path part = it->path();
      if (!fs::exists(part / "start") || !fs::exists(part / "partition")) continue;
      const uint64_t start512 = ReadNum(part / "start");
      uint32_t maj = 0, min = 0;
      std::sscanf(ReadText(part / "dev").c_str(), "%u:%u", &maj, &min);
      const std::string node = (fs::path(O.Roots.DevRoot) / part.filename()).string();
      const std::string mp = MountPointOf(MountInfo, maj, min);
      D.EnumLogWriteLn("Partition " + node + " at " + S(Int64(start512)) + (mp.empty() ? "" : " mounted on " + mp));
      for (Integer v = 0; v < Volumes->GetVolumesCount(); ++v) {
        auto* vol = Volumes->GetVolumes(v);
        if (!vol || !vol->DiskAssigned || vol->DiskIndex != i) continue;
        // The kernel counts partition starts in 512-byte units whatever the sector size, so both
        // sides are compared in bytes: sector 256 of 4096 bytes matches start 2048.
        if (UInt64(vol->VolumeStart) * UInt64(std::max(1, drive->DeviceSectorSize)) != start512 * 512) continue;
        // Read through its disk; its own node is kept as its volume path, like that of an md volume.
        vol->GUIDName = node;
        vol->LogicalName = mp.empty() ? node : mp;
        vol->NotMounted = mp.empty();
        vol->NTLogical = true;
      }
    }
  }
}

// md and dm devices: volumes of the system, not drives; read through their own node.
void AddSystemVolumes(TDrives& D, const TEnumOptions& O, TST_SimpleVolumes* Volumes, const std::string& MountInfo) {
  const fs::path blockDir = fs::path(O.Roots.SysRoot) / "block";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting gives the volumes the same order on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (ClassifySysBlockEntry(blockDir.string(), n) != TSysBlockKind::Volume) continue;
    const uint64_t size512 = ReadNum(blockDir / n / "size");
    // A device of size zero has nothing to read, so it gets no node.
    if (size512 == 0) continue;
    uint32_t maj = 0, min = 0;
    std::sscanf(ReadText(blockDir / n / "dev").c_str(), "%u:%u", &maj, &min);
    // The lower bound of 512 also covers a missing file, which reads as 0 and would otherwise be a
    // divisor below.
    const uint64_t lbs = std::max<uint64_t>(512, ReadNum(blockDir / n / "queue" / "logical_block_size"));
    auto* v = new TSL_SimpleVolume(Volumes);
    // Shown and matched by its mount point; read through its device node, kept as its volume path.
    const std::string mp = MountPointOf(MountInfo, maj, min);
    v->GUIDName = (fs::path(O.Roots.DevRoot) / n).string();
    v->LogicalName = mp.empty() ? v->GUIDName : mp;
    v->NTLogical = true;
    v->NotMounted = mp.empty();
    v->SectorSize = v->DeviceSectorSize = static_cast<Integer>(lbs);
    // The kernel's size is in 512-byte units too: 80000 of them make 10000 sectors of 4096 bytes.
    v->VolumeSize = static_cast<Int64>(size512 * 512 / lbs);
    // With no disk assigned, EnumDrives leaves the volume in the volumes group instead of moving
    // it under a drive.
    v->DiskAssigned = false;
    v->DiskName = ReadText(blockDir / n / "dm" / "name");
    while (!v->DiskName.empty() && v->DiskName.back() == '\n') v->DiskName.pop_back();
    if (v->DiskName.empty()) v->DiskName = n;
    D.EnumLogWriteLn("System volume " + v->GUIDName + (mp.empty() ? "" : " mounted on " + mp));
  }
}

}  // namespace

namespace {

// The block devices of the machine that are drives, as physical drive nodes.
void AddSystemDrives(TDrives& D, const TEnumOptions& O, TST_PhysicalDrives* Drives) {
  D.EnumLogWriteLn("Linux block device enum...");
  const auto found = DiscoverSysDrives(O.Roots, [&](const std::string& s) { D.EnumLogWriteLn(s); });
  for (const TSysDrive& s : found) {
    // A drive that could not be opened is reported in a separate list and gets no tree node, so no
    // later step tries to read it.
    if (!s.OpenError.empty()) {
      D.UnreadableDrives.push_back(
          {s.DevNode, s.FriendlyName, static_cast<Int64>(s.SectorsCount * s.SectorSize), s.OpenError});
      continue;
    }
    auto* d = new TST_PhysicalDrive(Drives);
    d->NTInterface = s.DevNode;
    // Packs both device numbers into one value with the minor in the low 20 bits: 8:1 gives 8 *
    // 1048576 + 1 = 8388609.
    d->DriveId = (s.Major << 20) | (s.Minor & 0xFFFFF);
    d->Name = s.FriendlyName;
    // Both sizes start out equal. An Apple driver descriptor may later change SectorSize, while
    // DeviceSectorSize keeps the device's own value.
    d->SectorSize = d->DeviceSectorSize = static_cast<Integer>(s.SectorSize);
    d->SectCnt = static_cast<Int64>(s.SectorsCount);
    d->H = s.Heads;
    d->S = s.SectorsPerTrack;
    d->C = s.Cylinders;
    d->SerialNumber = s.SerialNumber;
    d->ntAdapter_InfoOk = s.InfoOk;
    d->ntAdapter_MaximumTransferLength = s.MaximumTransferLength;
    d->ntAdapter_AlignmentMask = s.AlignmentMask;
    d->ntAdapter_BusType = s.BusType;
    d->ntDevice_RemovableMedia = s.Removable;
    D.EnumLogWriteLn("Device Number: " + S(d->DriveId));
  }
  D.EnumLogWriteLn("Linux block device enum done");
}

// Every drive's MBR signature, and the disk copies kept on drives and images as children of their carrier.
void FindDiskCopies(TDrives& D) {
  // One read of sector 0 serves both purposes, the signature and the search for a disk copy.
  std::vector<Byte> buf(65536);
  for (Integer i = 0; i < D.GetCount(); ++i) {
    const Integer kind = D.GetItemType(i);
    if (kind != INDEX_PHYSICAL && kind != INDEX_DISK_IMAGE) continue;
    const bool read = ReadSec(D, i, 0, 1, buf.data());
    if (auto* d = kind == INDEX_PHYSICAL ? dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i)) : nullptr) {
      d->InternalIndex = i;
      // The disk signature is at byte 440 of the MBR; an unreadable sector gives 0 rather than
      // what the previous drive left in the buffer.
      d->Signature = read ? LE32(buf.data() + 440) : 0;
    }
    // A disk copy kept on this carrier becomes its child.
    if (read && HasDiskCopySignature(std::span(buf).first(SecSize(D, i)))) {
      auto copy = std::make_unique<TST_DiskCopy>();
      std::string refusal;
      if (copy->Initialize(&D, i, &refusal)) {
        D.EnumLogWriteLn("Disk copy found on disk " + S(i) + ": " + copy->FriendlyName());
        // Ownership passes to the tree only here. A copy that is refused, or whose carrier is no
        // tree node, is destroyed by the unique_ptr.
        if (auto* carrier = dynamic_cast<TStaticTree*>(D.GetItem(i))) copy.release()->SetOwner(carrier);
      } else {
        D.EnumLogWriteLn("Disk copy header on disk " + S(i) + " refused: " + refusal + ".");
      }
    }
  }
}

}  // namespace

// The whole run lies between BeginChanging and EndChanging, with no return in between; an added
// early exit would have to close the bracket and the log as well. Items that the user added
// survive the clearing at the start.
void EnumDrives(TDrives& D, const TEnumOptions& O, const TOnOpenDiskImageError& OnOpenDiskImageError) {
  D.TurnToNonVirtual();
  D.BeginChanging();
  D.EnumLogStart();
  D.EnumLogWriteLn("Enumerating devices...");
  D.ClearNonUserItems();
  auto* drives = new TST_PhysicalDrives(&D);
  auto* volumes = new TST_SimpleVolumes(&D);
  auto* ldmGroups = new TST_LDMGroups(&D);
  // Collects members from all three partition map passes, because the parts of one set may lie on
  // different disks. It is evaluated after the last pass.
  TAppleRAIDMembersList appleRAIDMembers;
  D.UsedDriveLetters.clear();
  D.UnreadableDrives.clear();
  if (O.DiscoverDrives) AddSystemDrives(D, O, drives);
  D.EnumLogWriteLn("Opening disk images");
  D.OpenDiskImages(OnOpenDiskImageError);
  D.EnumLogWriteLn("Making device index");
  D.CreateIndex(false);
  FindDiskCopies(D);
  // The copies join the index after all images; drives and images keep their positions.
  D.CreateIndex(false);
  // Apple driver descriptor: the map counts in its own block size.
  std::vector<Byte> buf(65536);
  for (Integer i = 0; i < D.GetCount(); ++i) {
    if (!ReadSec(D, i, 0, 1, buf.data())) continue;
    if (!IsAppleDriversDescriptorValid(buf.data(), D.GetSectorSize(i), D.GetSectorsCount(i))) continue;
    const Word bs = BE16(buf.data() + 2);
    if (bs == D.GetSectorSize(i)) continue;
    D.EnumLogWriteLn("Changing sector size for disk " + S(i) + " to " + S(bs));
    const Integer kind = D.GetItemType(i);
    if (kind == INDEX_PHYSICAL) {
      if (auto* d = dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i))) {
        // The count is converted while SectorSize still has the old value: 4,000,000 * 512 / 2048
        // = 1,000,000. Swapping the two lines would leave the count unchanged.
        d->SectCnt = d->SectCnt * d->SectorSize / bs;
        d->SectorSize = bs;
      }
    } else if (kind == INDEX_DISK_IMAGE) {
      if (auto* im = dynamic_cast<TST_DiskImage*>(D.GetItem(i))) im->FSectorSize = bs;
    }
  }
  // Taken before the groups and volumes are added, so the three passes cover the same devices
  // under the same positions. Volumes store these positions as DiskIndex.
  const Integer count = D.GetCount();
  ReadLDMGroups(D, ldmGroups);
  D.EnumLogWriteLn("MBR enum");
  for (Integer i = 0; i < count; ++i) {
    const Integer kind = D.GetItemType(i);
    if (kind != INDEX_PHYSICAL && kind != INDEX_DISK_IMAGE && kind != INDEX_DISK_COPY && kind != INDEX_USER) continue;
    D.EnumLogWriteLn("Disk: " + S(i));
    D.EnumLogWriteLn("SectorsCount: " + S(D.GetSectorsCount(i)));
    // The members list is passed on to each partition, so a RAID member is noticed even if no file
    // system is recognized on it.
    const bool valid = ReadPartitionTables(D, i, volumes, &appleRAIDMembers);
    if (auto* d = kind == INDEX_PHYSICAL ? dynamic_cast<TST_PhysicalDrive*>(D.GetItem(i)) : nullptr) d->ValidMBR = valid;
  }
  D.EnumLogWriteLn("Apple Partition Map enum");
  for (Integer i = 0; i < count; ++i)
    if (D.GetItemType(i) != INDEX_SIMPLE) GetApplePartitionMapVolumes(D, i, volumes, &appleRAIDMembers);
  // A GPT disk has been through the MBR pass already, but its protective entry is skipped there,
  // so the partitions are not created twice for that reason.
  D.EnumLogWriteLn("GPT enum");
  for (Integer i = 0; i < count; ++i)
    if (D.GetItemType(i) != INDEX_SIMPLE) GetGPTVolumes(D, i, volumes, &appleRAIDMembers);
  ProcessAppleRAIDMembers(D, appleRAIDMembers, volumes, ldmGroups);
  D.EnumLogWriteLn("Logical devices enum...");
  // Read once, so that both steps below see the same state of the mounts.
  const std::string mountInfo = ReadText(O.MountInfo);
  LinkLogicalVolumes(D, O, volumes, mountInfo);
  if (O.DiscoverDrives) AddSystemVolumes(D, O, volumes, mountInfo);
  // Volumes move under their disk. Those of images and copies get no logical name: on Linux the logical
  // name is a path, and a label such as "Image" would be matched against host paths.
  std::vector<TSL_SimpleVolume*> assigned;
  // The volumes are gathered first because SetOwner takes them out of the group, which would upset
  // a loop running over it by position.
  for (Integer v = 0; v < volumes->GetVolumesCount(); ++v)
    if (auto* vol = volumes->GetVolumes(v); vol && vol->DiskAssigned) assigned.push_back(vol);
  for (TSL_SimpleVolume* vol : assigned)
    if (auto* owner = dynamic_cast<TStaticTree*>(D.GetItem(vol->DiskIndex))) vol->SetOwner(owner);
  // From here on volumes have positions of their own under their disks, so the label search below
  // can read them by index, starting at their sector 0.
  D.CreateIndex(false);
  for (Integer i = 0; i < D.GetCount(); ++i) {
    if (D.GetItemType(i) != INDEX_SIMPLE) continue;
    auto* v = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i));
    // CreateVolumeFromPartition reads names for HFS and HFS+ but not for NTFS and FAT, so those
    // get their label here. A volume that already has both values is left alone, and so is an
    // existing name.
    if (!v || (!v->Name.empty() && !v->Sys.empty())) continue;
    std::string label;
    v->Sys = TryExtractVolumeLabel(D, i, 0, label);
    if (v->Name.empty()) v->Name = label;
  }
  // The same for dynamic and user volumes, which keep their label in VolLabel.
  for (Integer i = 0; i < D.GetCount(); ++i) {
    const Integer kind = D.GetItemType(i);
    if (kind != INDEX_LDM && kind != INDEX_USER) continue;
    auto* v = dynamic_cast<TST_LDMVolume*>(D.GetItem(i));
    if (!v || (!v->VolLabel.empty() && !v->Sys.empty())) continue;
    std::string label;
    v->Sys = TryExtractVolumeLabel(D, i, 0, label);
    if (v->VolLabel.empty()) v->VolLabel = label;
  }
  // Lost volumes of an earlier search find their disks again by identifier.
  for (Integer i = 0; i < D.GetCount(); ++i) {
    if (D.GetItemType(i) != INDEX_LOST_VOLUME) continue;
    auto* v = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i));
    if (!v) continue;
    // Positions may have changed since the search, so the stored one is replaced. If the disk is
    // not found, DiskIndex becomes 0, which means nothing while DiskAssigned is false.
    const Integer disk = v->DiskId.empty() ? -1 : D.GetItemIndexById(v->DiskId);
    v->DiskAssigned = disk >= 0;
    v->DiskIndex = disk >= 0 ? disk : 0;
    if (disk >= 0) v->DiskName = D.GetFriendlyName(disk);
  }
  // Empty groups are removed last, since any step above might still have filled them. Positions
  // shift when they go, so the index is built once more before the change is closed.
  if (drives->GetChildrensCount() == 0) delete drives;
  if (volumes->GetChildrensCount() == 0) delete volumes;
  if (ldmGroups->GetChildrensCount() == 0) delete ldmGroups;
  D.CreateIndex(false);
  D.EnumLogDone();
  D.EndChanging();
}

}  // namespace kw
