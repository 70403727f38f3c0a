// The sector classifier: which known structure a sector holds, the list it goes to and the counters it moves.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"
#include "engine/scan/KWScanSectorTriage.h"

namespace kw {

namespace {

// Record sizes the classifier accepts for MFT records and index buffers.
constexpr Cardinal MIN_RECORD_SIZE = 512;
constexpr Cardinal MAX_RECORD_SIZE = 65536;

constexpr Cardinal SIGN_RCRD = 0x44524352;
constexpr Cardinal SIGN_FILE = 0x454C4946;
constexpr Cardinal SIGN_RSTR = 0x52545352;
constexpr Cardinal SIGN_INDX = 0x58444E49;

// A whole record of Size bytes: in the scan buffer when it holds them, else read from the device into Owned.
// Null when the record lies beyond the buffer and there is no stream to read it from.
Byte* WholeRecord(Byte* Data, UInt64 Available, TSector Sector, Cardinal BytesPerSector, Cardinal Size,
                  TStream64* Device, std::vector<Byte>& Owned) {
  if (Available >= Size) return Data;
  if (Device == nullptr) return nullptr;
  Owned = ReadRecordSectors(*Device, Sector, BytesPerSector, Size);
  return Owned.size() >= Size ? Owned.data() : nullptr;
}

}  // namespace

// A sector of one byte value has no boot signature and no record signature; the FAT start, folder,
// $AttrDef and $UpCase tests are asked once per value.
TScanResult::TUniformSkip TScanResult::UniformSectorsToSkip(const TRecognitionContextData& Context) const {
  TUniformSkip skip;
  const Cardinal bps = FBytesPerSector;
  if (bps < 512) return skip;
  std::vector<Byte> probe(bps);
  for (Cardinal v = 0; v < 256; ++v) {
    std::fill(probe.begin(), probe.end(), Byte(v));
    const std::span<const Byte> sector(probe.data(), bps), first512(probe.data(), 512);
    Integer upCaseIndex = 0;
    const bool known = (GetLE32(probe.data(), 0) & 0xFFFFFF) == Context.FATBeginning ||
                       IsDirectorySector(sector, FNeedToCheckDateOfFileDescriptors, FNeedToCheckTimeOfFileDescriptors,
                                         bps, FDiskSectors) ||
                       IsAttrDefSector(first512) || RecognizeUpCaseSector(first512, upCaseIndex);
    skip[v] = !known;
  }
  return skip;
}

bool TScanResult::RecognizeSector(TSector Sector, TRecognitionContextData& Context, const TUniformSkip* Skip) {
  const Cardinal bps = FBytesPerSector;
  Byte* data = Context.pData;
  Context.Uniform = false;
  // Every structure test reads at least 512 bytes of the sector.
  if (data == nullptr || bps < 512 || Context.DataSizeInSectors < 1) return false;
  const UInt64 available = UInt64(Context.DataSizeInSectors) * bps;
  if (Skip && (*Skip)[data[0]] && UniformSector(data, bps)) {
    Context.Uniform = true;
    if (!Context.IgnoreRAWRecovery)
      FRawFiles->CheckBufferAndAdd(Sector, bps, data,
                                   Integer(std::min<UInt64>(available, 0x7FFFFFFF)), Int64(FDiskSectors),
                                   Context.DiskStream, FCounters[scFileSignatures]);
    return false;
  }
  const Int64 diskSectors = Int64(FDiskSectors);
  const std::span<const Byte> sector(data, bps);
  const std::span<const Byte> first512(data, 512);
  bool recognised = false;
  bool decided = false;

  // Boot sectors and partition tables.
  if (GetLE16(data, 510) == FAT_BOOT_SIGN) {
    decided = true;
    recognised = true;
    if (IsPartitionTableValid(first512, Int64(Sector), diskSectors)) {
      FPartitionTables->Add(Sector, bps, data);
      AddToCounter(scPartitionTables);
    } else if (IsFAT32BootSectorValid(first512, bps, diskSectors)) {
      FFAT32BootRecords->Add(Sector, bps, data);
      AddToCounter(scFATBootRecords);
    } else if (IsFSInfoSectorValid(first512, diskSectors)) {
      FFSInfo->Add(Sector, bps, data);
    } else if (IsNTFSBootSectorValid(first512, bps, diskSectors)) {
      FNTFSBootRecords->Add(Sector, bps, data);
      AddToCounter(scNTFSBootRecords);
    } else if (IsFAT16BootSectorValid(first512, bps, diskSectors)) {
      FFAT16BootRecords->Add(Sector, bps, data);
      AddToCounter(scFATBootRecords);
    } else if (IsFAT12BootSectorValid(first512, bps, diskSectors)) {
      FFAT12BootRecords->Add(Sector, bps, data);
      AddToCounter(scFATBootRecords);
    } else {
      decided = false;
      recognised = false;
    }
  }

  // NTFS records and log pages, by their signature.
  if (!decided) {
    const Cardinal sign = GetLE32(data, 0);
    if (sign == SIGN_RCRD) {
      if (IsRCRDPageValid(first512)) {
        FRCRDRecords->Add(Sector, bps, data);
        decided = recognised = true;
      }
    } else if (sign == SIGN_FILE) {
      const Cardinal size = GetLE32(data, 0x1C);
      if (size >= MIN_RECORD_SIZE && size <= MAX_RECORD_SIZE) {
        std::vector<Byte> owned;
        Byte* record = WholeRecord(data, available, Sector, bps, size, Context.DiskStream, owned);
        if (!owned.empty() && Cancelled()) return false;
        if (record != nullptr && IsNTFILERecordValid(record, size, diskSectors)) {
          decided = recognised = true;
          AddToCounter(scNTFSFileRecords);
          // A reader the tree build may take lives on the heap; any other on the stack.
          TNTFSFileReader local;
          std::unique_ptr<TNTFSFileReader> kept;
          if (Context.KeepNTFSReaders) kept.reset(new TNTFSFileReader());
          TNTFSFileReader& reader = kept ? *kept : local;
          reader.InitFromValidNTFSFileRecord(Sector, bps, record, size, nullptr, false, false);
          const Cardinal baseLow = GetLE32(record, 0x20);
          const Word baseHigh = GetLE16(record, 0x24);
          const Word baseSeq = GetLE16(record, 0x26);
          bool listed = true;
          if (baseLow != 0 || baseHigh != 0 || baseSeq != 0) {
            // Extension records of the first system records are not kept.
            listed = baseLow > 23 && baseSeq != 0;
            if (listed) FNTFSExtendedRecords->Add(Sector, bps, record);
          } else if (IsSystemFileRecord(record, size)) {
            const TNTFSSysFileAddRecord add{Context.DiskStream, record, &FCancel};
            FNTFSSysFiles->Add(Sector, bps, &add);
          } else if (reader.Folder()) {
            FNTFSFolders->Add(Sector, bps, record);
          } else {
            AddToCounter(scNTFSFiles);
            if (reader.Deleted()) AddToCounter(scNTFSDeletedFiles);
            FRawFiles->CheckNTFSFileExtension(Sector, bps, reader);
            FNTFSFiles->Add(Sector, bps, record);
          }
          if (Context.OnNTFSFileRecord) Context.OnNTFSFileRecord(Context.Context, reader);
          if (kept && listed) Context.KeepNTFSReaders->Keep(Sector, std::move(kept));
        }
      }
    } else if (sign == SIGN_RSTR) {
      if (IsRSTRPageValid(first512)) {
        FRSTRRecords->Add(Sector, bps, data);
        decided = recognised = true;
      }
    } else if (sign == SIGN_INDX) {
      const UInt64 size = UInt64(GetLE32(data, 0x20)) + 24;
      if (size >= MIN_RECORD_SIZE && size <= MAX_RECORD_SIZE) {
        std::vector<Byte> owned;
        Byte* record = WholeRecord(data, available, Sector, bps, Cardinal(size), Context.DiskStream, owned);
        if (!owned.empty() && Cancelled()) return false;
        if (record != nullptr && IsINDXRecordValid(record, size_t(size), diskSectors)) {
          FINDXRecords->Add(Sector, bps, record);
          decided = recognised = true;
        }
      }
    }
  }

  // The start of a FAT: recorded, and left to the adapters.
  if (!decided && (GetLE32(data, 0) & 0xFFFFFF) == Context.FATBeginning) {
    FFATTables->Add(Sector, bps, data);
    decided = true;
  }

  // FAT folders, $AttrDef and $UpCase.
  if (!decided) {
    const bool dates = FNeedToCheckDateOfFileDescriptors;
    const bool times = FNeedToCheckTimeOfFileDescriptors;
    Integer upCaseIndex = 0;
    if (IsDirectorySector(sector, dates, times, bps, diskSectors)) {
      if (IsFolderStartSector(sector)) {
        FFATFolders->Add(Sector, bps, data);
        AddToCounter(scFATFolders);
        recognised = true;
      } else {
        FFATFoldersMeat->Add(Sector, bps, data);
        AddToCounter(scFATFolderParts);
      }
      for (Cardinal at = 0; at + 32 <= bps; at += 32) {
        const std::span<const Byte> entry(data + at, 32);
        const int kind = CheckDirEntry(entry, dates, times, bps, diskSectors);
        if (kind == DIRENTRY_LFN) continue;
        if (kind != DIRENTRY_SHORT) break;
        if (entry[11] & ATTR_DIRECTORY) continue;
        AddToCounter(scFATFiles);
        if (entry[0] == 0xE5) AddToCounter(scFATDeletedFiles);
        FRawFiles->CheckFATFileExtension(bps, entry.data());
      }
    } else if (IsAttrDefSector(first512)) {
      FAttrDefParts->Add(Sector, bps, data);
      recognised = true;
    } else if (RecognizeUpCaseSector(first512, upCaseIndex)) {
      FUpCaseTables->Add(Sector, bps, data);
      recognised = true;
    }
  }

  // Every sector is offered to the carvers.
  if (!Context.IgnoreRAWRecovery)
    FRawFiles->CheckBufferAndAdd(Sector, bps, data,
                                 Integer(std::min<UInt64>(available, 0x7FFFFFFF)), Int64(FDiskSectors),
                                 Context.DiskStream, FCounters[scFileSignatures]);
  return recognised;
}

}  // namespace kw
