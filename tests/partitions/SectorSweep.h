// Fills a scan's lists from every sector of an image with the structure tests of the file systems, the
// way the device scan classifies sectors: boot sectors and tables, NTFS records, index buffers and log
// pages, FAT starts, FAT folders, $AttrDef and $UpCase sectors.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "tests/partitions/PartitionsTestSupport.h"

namespace kwtest {

using namespace kw;

// Reads the bytes unformatted. A path that doesn't open gives an empty image, for which the sweep
// visits no sector.
inline std::vector<Byte> ReadImage(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<Byte>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline Cardinal SweepLE32(const Byte* P) {
  Cardinal v;
  std::memcpy(&v, P, 4);
  return v;
}

// Each whole sector goes to the first test that accepts it. A partial sector at the end is left
// out: 1300 bytes give 2 sectors.
inline void SweepSectors(TScanResult& Scan, std::vector<Byte> Image) {
  const Cardinal bps = 512;
  const Cardinal sectors = Cardinal(Image.size() / bps);
  TScanResultTestAccess::Prepare(Scan, sectors);
  TMemoryStream disk(Image);
  const Int64 diskSectors = sectors;
  for (Cardinal s = 0; s < sectors; ++s) {
    Byte* data = Image.data() + size_t(s) * bps;
    const size_t available = Image.size() - size_t(s) * bps;
    const std::span<const Byte> first(data, 512);
    // Partition tables and boot sectors share this signature, so the order of the tests decides
    // which list gets the sector. One that none of them accepts goes on to the tests below.
    if (data[510] == 0x55 && data[511] == 0xAA) {
      if (IsPartitionTableValid(first, s, diskSectors)) {
        Scan.PartitionTables()->Add(s, bps, data);
        continue;
      }
      if (IsFAT32BootSectorValid(first, bps, diskSectors)) {
        Scan.FAT32BootRecords()->Add(s, bps, data);
        continue;
      }
      if (IsNTFSBootSectorValid(first, bps, diskSectors)) {
        Scan.NTFSBootRecords()->Add(s, bps, data);
        continue;
      }
      if (IsFAT16BootSectorValid(first, bps, diskSectors)) {
        Scan.FAT16BootRecords()->Add(s, bps, data);
        continue;
      }
      if (IsFAT12BootSectorValid(first, bps, diskSectors)) {
        Scan.FAT12BootRecords()->Add(s, bps, data);
        continue;
      }
    }
    const Cardinal sign = SweepLE32(data);
    if (sign == 0x454C4946 /* FILE */ || sign == 0x58444E49 /* INDX */) {
      // A FILE record holds its whole size at 0x1C. An INDX buffer counts from its index header at
      // byte 24, so 4072 there means 4096. Widening before the addition keeps a huge value from
      // wrapping to a small one where size_t has 64 bits.
      const size_t size = sign == 0x454C4946 ? SweepLE32(data + 0x1C) : size_t(SweepLE32(data + 0x20)) + 24;
      if (size >= 512 && size <= 65536 && size <= available) {
        // The calls below get a copy, so nothing they write to the record reaches Image, whose
        // later sectors the loop still visits one by one.
        std::vector<Byte> record(data, data + size);
        if (sign == 0x58444E49) {
          if (IsINDXRecordValid(record.data(), size, diskSectors)) {
            Scan.INDXRecords()->Add(s, bps, record.data());
            continue;
          }
        } else if (IsNTFILERecordValid(record.data(), size, diskSectors)) {
          TNTFSFileReader reader;
          reader.InitFromValidNTFSFileRecord(s, bps, record.data(), size, nullptr, false, false);
          // The low half of the base record reference: when it is set, the record belongs to
          // another one and enters no list.
          if (SweepLE32(record.data() + 0x20) != 0) continue;  // extension records
          if (IsSystemFileRecord(record.data(), size)) {
            const TNTFSSysFileAddRecord add{&disk, record.data(), nullptr};
            Scan.NTFSSysFiles()->Add(s, bps, &add);
          } else if (reader.Folder()) {
            Scan.NTFSFolders()->Add(s, bps, record.data());
          }
          // An ordinary file's record is in no list either, but it ends here and isn't tried as
          // anything else.
          continue;
        }
      }
    }
    if (sign == 0x52545352 /* RSTR */ && IsRSTRPageValid(first)) {
      Scan.RSTRRecords()->Add(s, bps, data);
      continue;
    }
    if (sign == 0x44524352 /* RCRD */ && IsRCRDPageValid(first)) {
      Scan.RCRDRecords()->Add(s, bps, data);
      continue;
    }
    // A FAT begins with the media byte F8 and then FF FF. The fourth byte is masked out because it
    // differs: FAT32 has 0F there, FAT16 FF. Tables with another media byte don't match.
    if ((sign & 0xFFFFFF) == 0xFFFFF8) {
      Scan.FATTables()->Add(s, bps, data);
      continue;
    }
    Integer upCase = 0;
    // A directory sector that doesn't start a folder is dropped here, without being tried as
    // $AttrDef or $UpCase.
    if (IsDirectorySector(first, true, true, bps, diskSectors)) {
      if (IsFolderStartSector(first)) Scan.FATFolders()->Add(s, bps, data);
    } else if (IsAttrDefSector(first)) {
      Scan.AttrDefParts()->Add(s, bps, data);
    } else if (RecognizeUpCaseSector(first, upCase)) {
      Scan.UpCaseTables()->Add(s, bps, data);
    }
  }
}

}  // namespace kwtest
