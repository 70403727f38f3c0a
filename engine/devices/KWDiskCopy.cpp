/*
 * Presents a disk copy stored on a carrier drive as a disk of the original size. Initialize
 * validates the header in carrier sector 0 and takes the copied range and geometry from it.
 * ReadSectors then maps disk sectors to carrier sectors, fills everything outside the range with
 * zeros, and leaves carrier access and unmasking to TransferSectors. The streaming methods keep
 * the description but neither the header nor the drive list, so a loaded object cannot read until
 * Initialize has succeeded again.
 */
#include "engine/devices/KWDiskCopy.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/devices/KWMediumReads.h"
#include "engine/filesystems/KWFATfs.h"

namespace kw {

const uint8_t DiskCopySignature[16] = {0x0D, 0x1C, 0x16, 0x98, 0x25, 0xF5, 0x74, 0xD7,
                                       0xAE, 0x84, 0x75, 0x08, 0xC8, 0x26, 0x6A, 0xCD};

namespace {
std::array<uint32_t, 128> MakeMask() {
  // A fixed table of this format: a linear congruential sequence from a fixed seed.
  std::array<uint32_t, 128> m{};
  uint32_t x = 0x4B57C0DEu;
  for (auto& w : m) {
    // Relies on unsigned wrap-around at 32 bits. The constants belong to the format: a different
    // table would turn existing copies into wrong bytes.
    x = x * 1664525u + 1013904223u;
    w = x;
  }
  return m;
}
}  // namespace

const std::array<uint32_t, 128> SectorMask = MakeMask();

const TStaticClass TST_DiskCopy::Class = {"TST_DiskCopy",      CLSCD_DiskCopy,     0,
                                          "Copy of the disk.", &TStaticTree::Class, &CreateStaticObject<TST_DiskCopy>};

bool HasDiskCopySignature(std::span<const uint8_t> Sector0) {
  // The size test comes first so that a short span gives false instead of being read past its end.
  return Sector0.size() >= 16 && std::memcmp(Sector0.data(), DiskCopySignature, 16) == 0;
}

// XOR undoes itself, so applying the same mask restores the sector. The mask restarts at each
// sector, which lets any sector be read alone; memcpy avoids assumptions about the buffer's
// alignment.
void TST_DiskCopy::UnmaskSector(std::span<uint8_t, 512> Sector) {
  uint8_t* b = Sector.data();
  for (size_t i = 0; i < 128; ++i) {
    uint32_t w;
    std::memcpy(&w, b + 4 * i, 4);
    w ^= SectorMask[i];
    std::memcpy(b + 4 * i, &w, 4);
  }
}

// Records the error and returns false, so that callers can fail in one return statement.
bool TST_DiskCopy::Fail(const std::string& Text, Int64 Sector) {
  FLastReadError = Text;
  FLastReadErrorSector = Sector;
  return false;
}

// The range and geometry members change only after every check has passed, while FHeader and
// FDrives are set earlier. Refusal, when given, is written only on failure.
bool TST_DiskCopy::Initialize(TDrives* Drives, Integer ParentDiskIndex, std::string* Refusal) {
  auto refuse = [&](const char* Check) {
    if (Refusal) *Refusal = Check;
    return false;
  };
  if (!FHeader) FHeader = std::make_unique<TDiskCopyHeader>();
  FDrives = Drives;
  if (!Drives || Drives->GetSectorSize(ParentDiskIndex) != 512) return refuse("carrier sectors are not 512 bytes");
  if (!Drives->ReadSectors(ParentDiskIndex, 0, 1, FHeader.get(), nullptr)) return refuse("header unreadable");
  const TDiskCopyHeader& h = *FHeader;
  if (!HasDiskCopySignature(h.HeaderGUID)) return refuse("no disk copy signature");
  if (h.Version != DISK_COPY_VERSION) return refuse("version");
  const Int64 total = h.DiskSectorsCount, start = h.StartSector, count = h.SectorsCount;
  // Comparing count with total - start avoids the overflow that start + count could cause. With
  // total 1000 and start 200, up to 800 sectors are accepted.
  if (!(start >= 0 && count >= 0 && start < total && count <= total - start)) return refuse("copied range");
  // A negative value means that no sector is compressed; otherwise it is an index within the
  // copied range, not a disk sector.
  if (!(h.CompressedSector < 0 || h.CompressedSector < count)) return refuse("compressed sector");
  // Both values are divisors in the cylinder count below.
  if (h.DiskSectorsPerTrack == 0 || h.DiskHeads == 0) return refuse("geometry");
  // Only 371 bytes of compressed data fit in the header; a larger size would read past it.
  if (h.CompressedSector >= 0 && h.CompressedSectorSize > DISK_COPY_COMPRESSED_MAX)
    return refuse("compressed sector size");
  // The copied sectors must be on the carrier.
  const Int64 carrierNeeded = count + (h.CompressedSector >= 0 ? 0 : 1);
  // The header occupies one carrier sector, while a compressed sector lives inside the header and
  // takes none: 100 copied sectors need 101 carrier sectors, or 100 if one is compressed.
  if (carrierNeeded > Drives->GetSectorsCount(ParentDiskIndex)) return refuse("carrier shorter than the copy");
  // A name that fills all 64 characters has no terminator, so the length is bounded here.
  size_t n = 0;
  while (n < 64 && h.DiskFriendlyName[n]) ++n;
  FFriendlyName = std::string(h.DiskFriendlyName, n);
  while (!FFriendlyName.empty() && FFriendlyName.back() == ' ') FFriendlyName.pop_back();
  while (!FFriendlyName.empty() && FFriendlyName.front() == ' ') FFriendlyName.erase(0, 1);
  FSectorsCount = total;
  FDataStartSector = start;
  FDataSectorsCount = count;
  FH = h.DiskHeads;
  FS = h.DiskSectorsPerTrack;
  // Rounded down to whole cylinders: 1000000 sectors with 255 heads and 63 sectors per track give
  // 62.
  FC = Cardinal(std::min<UInt64>(UInt64(total) / (UInt64(FH) * FS), UINT32_MAX));
  FDiskCopyGUID = h.DiskCopyGUID;
  FParentDiskAssigned = true;
  FParentDiskIndex = ParentDiskIndex;
  FHasCompressedSector = h.CompressedSector >= 0;
  FUpperSector = start + count;
  std::vector<uint8_t> s(512);
  // This read uses the members set above, so it must come last. Failure does not refuse the copy;
  // it only leaves the partition table marked invalid and the signature 0.
  if (ReadSectors(0, 1, s.data(), nullptr)) {
    ValidMBR = IsPartitionTableValid(s.data(), 0, FSectorsCount);
    std::memcpy(&Signature, s.data() + 440, 4);
  } else {
    ValidMBR = false;
    Signature = 0;
  }
  return true;
}

bool TST_DiskCopy::TransferSectors(Int64 CarrierSector, Cardinal Count, uint8_t* Buffer, bool* pCancel) {
  // ReadSectors asks for zero sectors when the compressed one is the first or last of a request.
  if (Count == 0) return true;
  if (CarrierSector < 0 || CarrierSector > INT64_MAX - Int64(Count)) return Fail("Read beyond end of drive.", CarrierSector);
  bool ok;
  {
    // The lock is held for the carrier read alone; unmasking touches only the caller's buffer.
    TDrives::TReadLock lock(*FDrives);
    // Unreadable carrier sectors must stay zeros, not be unmasked into other bytes.
    TZerosRefusedScope refused;
    ok = FDrives->InternalReadSectors(FParentDiskIndex, TSector(CarrierSector), Count, Buffer, pCancel);
  }
  if (!ok) return Fail(FDrives->LastReadError, FDrives->LastReadErrorSector);
  for (Cardinal i = 0; i < Count; ++i) UnmaskSector(std::span<uint8_t, 512>(Buffer + size_t(i) * 512, 512));
  return true;
}

// A request may span three zones. With data in sectors 100 to 149 of a 1000-sector disk, reading
// 70 sectors from 90 gives 10 of zeros, 50 from the carrier and 10 more of zeros.
bool TST_DiskCopy::ReadSectors(Int64 Sector, Cardinal Count, void* Buffer, bool* pCancel) {
  auto* out = static_cast<uint8_t*>(Buffer);
  if (!FParentDiskAssigned || !FDrives || !FHeader) return Fail("Drive not found.", Sector);
  if (Sector < 0 || Sector > INT64_MAX - Int64(Count)) return Fail("Read beyond end of drive.", Sector);
  const Int64 end = Sector + Count;
  // No end-of-disk test is needed here, because Initialize requires the copied range to start
  // before the disk's end.
  if (end <= FDataStartSector) {
    std::memset(out, 0, size_t(Count) * 512);
    return true;
  }
  if (Sector >= FUpperSector) {
    if (end > FSectorsCount) return Fail("Read beyond end of drive.", Sector);
    std::memset(out, 0, size_t(Count) * 512);
    return true;
  }
  if (end > FSectorsCount) return Fail("Read beyond end of drive.", Sector);
  // Zeros before and after the copied range.
  Int64 s = Sector;
  uint8_t* p = out;
  if (s < FDataStartSector) {
    const size_t lead = size_t(FDataStartSector - s);
    std::memset(p, 0, lead * 512);
    p += lead * 512;
    s = FDataStartSector;
  }
  const Int64 stop = std::min(end, FUpperSector);
  const Int64 r = s - FDataStartSector;
  const Cardinal n = Cardinal(stop - s);  // at most Count: s and stop lie in [Sector, Sector + Count]
  bool ok;
  if (!FHasCompressedSector) {
    // The added 1 steps over the header sector.
    ok = TransferSectors(r + 1, n, p, pCancel);
  } else {
    const Int64 c = FHeader->CompressedSector;
    if (r + n <= c) {
      ok = TransferSectors(r + 1, n, p, pCancel);
    } else if (c < r) {
      // Past the compressed sector, its absence from the carrier cancels the header's shift, so
      // the range index is the carrier sector.
      ok = TransferSectors(r, n, p, pCancel);
    } else {
      // For r = 8, n = 5 and c = 10, two sectors come from carrier 9 and 10, one from the header,
      // and two from carrier 11 and 12.
      const Cardinal before = Cardinal(c - r);  // below n: r <= c < r + n
      ok = TransferSectors(r + 1, before, p, pCancel);
      if (ok) {
        uint8_t sector[512];
        uLongf got = sizeof sector;
        const uLong size = std::min<uLong>(FHeader->CompressedSectorSize, DISK_COPY_COMPRESSED_MAX);
        // The result must be exactly one sector. It is copied out as it stands, since the mask
        // applies only to sectors read from the carrier.
        if (uncompress(sector, &got, FHeader->CompressedSectorData, size) != Z_OK || got != 512)
          return Fail("Cannot decompress sector.", FDataStartSector + c);
        std::memcpy(p + size_t(before) * 512, sector, 512);
        ok = TransferSectors(c + 1, n - before - 1, p + size_t(before + 1) * 512, pCancel);
      }
    }
  }
  if (!ok) return false;
  if (end > stop) std::memset(out + size_t(stop - Sector) * 512, 0, size_t(end - stop) * 512);
  return true;
}

// LoadFromStream reads these fields in the same order, so the two must change together.
// FUpperSector is not stored, because loading derives it from the range.
void TST_DiskCopy::SaveToStream(TStream& Stream) const {
  TStaticTree::SaveToStream(Stream);
  StreamWriteString(Stream, FFriendlyName);
  StreamWriteInt64(Stream, FSectorsCount);
  StreamWriteInt64(Stream, FDataStartSector);
  StreamWriteInt64(Stream, FDataSectorsCount);
  StreamWriteInteger(Stream, FC);
  StreamWriteInteger(Stream, FH);
  StreamWriteInteger(Stream, FS);
  StreamWriteGUID(Stream, FDiskCopyGUID);
  StreamWriteBoolean(Stream, FParentDiskAssigned);
  StreamWriteInteger(Stream, FParentDiskIndex);
  StreamWriteBoolean(Stream, ValidMBR);
  StreamWriteInteger(Stream, Signature);
  StreamWriteDynamicInfo(Stream, DynInfo);
}

void TST_DiskCopy::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticTree::LoadFromStream(Stream, OnGetVersion);
  FFriendlyName = StreamReadString(Stream);
  FSectorsCount = StreamReadInt64(Stream);
  FDataStartSector = StreamReadInt64(Stream);
  FDataSectorsCount = StreamReadInt64(Stream);
  FC = Cardinal(StreamReadInteger(Stream));
  FH = Cardinal(StreamReadInteger(Stream));
  FS = Cardinal(StreamReadInteger(Stream));
  FDiskCopyGUID = StreamReadGUID(Stream);
  FParentDiskAssigned = StreamReadBoolean(Stream);
  FParentDiskIndex = StreamReadInteger(Stream);
  ValidMBR = StreamReadBoolean(Stream);
  Signature = Cardinal(StreamReadInteger(Stream));
  DynInfo = StreamReadDynamicInfo(Stream);
  // A loaded copy reads nothing until the enumeration finds its carrier again.
  FDrives = nullptr;
  FHeader.reset();
  // Stored values are not trusted: a range that would wrap has no upper end.
  if (__builtin_add_overflow(FDataStartSector, FDataSectorsCount, &FUpperSector)) FUpperSector = 0;
}

void RegisterKWDiskCopy() { RegisterStaticClass(TST_DiskCopy::Class); }
void UnregisterKWDiskCopy() { UnregisterStaticClass(TST_DiskCopy::Class); }

}  // namespace kw
