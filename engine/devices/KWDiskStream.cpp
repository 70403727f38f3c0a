// The read-only byte stream over one device of the tree.
#include "engine/devices/KWDrivesInterface.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kw {

// The stream registers with the tree here and is released in the destructor, so AddStream and
// ReleaseStream stay paired. Without a tree both are skipped and Read64 returns 0.
TDiskStream::TDiskStream(TDrives* Drives, Integer DiskIndex) : FDiskIndex(DiskIndex), FDrives(Drives) {
  if (FDrives) {
    FBytesPerSector = FDrives->GetSectorSize(DiskIndex);
    FSize = FDrives->GetSectorsCount(DiskIndex) * Int64(FBytesPerSector);
    FDrives->AddStream(this);
  }
  // Read64 divides by the sector size, so a zero needs a substitute. FSize is computed before
  // this, so a device reporting 0 keeps size 0 and reads nothing.
  if (FBytesPerSector == 0) FBytesPerSector = 512;
}

TDiskStream::~TDiskStream() {
  if (FDrives) FDrives->ReleaseStream(this);
}

Int64 TDiskStream::Write64(const void*, Int64) { return 0; }

// An offset on the wrong side of its origin (negative from the beginning, positive from the end)
// leaves the position alone; other moves are clamped to 0..FSize. With FSize 1000, moving 200 on
// from 900 gives 1000.
Int64 TDiskStream::Seek64(Int64 Offset, Word Origin) {
  switch (Origin) {
    case soFromBeginning:
      if (Offset >= 0) FOffset = std::min(Offset, FSize);
      break;
    case soFromCurrent: {
      Int64 p = FOffset + Offset;
      FOffset = p > FSize ? FSize : p < 0 ? 0 : p;
      break;
    }
    case soFromEnd:
      if (Offset <= 0) FOffset = std::max<Int64>(FSize + Offset, 0);
      break;
    default:
      break;
  }
  return FOffset;
}

// All or nothing once Count is clipped to the end of the device: a failed piece returns 0 and
// leaves FOffset unmoved, although Buffer may already be partly overwritten.
Int64 TDiskStream::Read64(void* Buffer, Int64 Count) {
  if (!FDrives || Count <= 0) return 0;
  if (FOffset + Count > FSize) Count = FSize - FOffset;
  if (Count <= 0) return 0;
  const Int64 bps = FBytesPerSector;
  auto* out = static_cast<uint8_t*>(Buffer);
  auto read = [&](Int64 sector, Int64 n, void* to) {
    // n is at most 2^20 sectors (the pieces below); the sector keeps all 64 bits.
    if (sector < 0 || n <= 0 || n > (1 << 20)) return false;
    Cardinal filled = 0;
    const bool ok =
        FDrives->ReadSectors(FDiskIndex, static_cast<TSector>(sector), static_cast<Cardinal>(n), to, pCancel, &filled);
    FFilledSectors += filled;
    return ok;
  };
  Int64 pos = FOffset, left = Count;
  if (pos % bps == 0 && left % bps == 0) {
    // Whole sectors straight into the caller's buffer, in pieces the 32-bit count can carry.
    while (left > 0) {
      const Int64 n = std::min<Int64>(left / bps, 1 << 20);
      if (!read(pos / bps, n, out)) return 0;
      out += n * bps;
      pos += n * bps;
      left -= n * bps;
    }
  } else {
    std::vector<uint8_t> temp(static_cast<size_t>(bps));
    // With 512-byte sectors, offset 500 and count 1000, 12 bytes come from sector 0, sector 1 is
    // read whole, and 476 bytes come from sector 2.
    if (pos % bps != 0) {
      if (!read(pos / bps, 1, temp.data())) return 0;
      const Int64 in = pos % bps, n = std::min(left, bps - in);
      std::memcpy(out, temp.data() + in, size_t(n));
      out += n;
      pos += n;
      left -= n;
    }
    while (left >= bps) {
      const Int64 n = std::min<Int64>(left / bps, 1 << 20);
      if (!read(pos / bps, n, out)) return 0;
      out += n * bps;
      pos += n * bps;
      left -= n * bps;
    }
    if (left > 0) {
      if (!read(pos / bps, 1, temp.data())) return 0;
      std::memcpy(out, temp.data(), size_t(left));
    }
  }
  FOffset += Count;
  return Count;
}

}  // namespace kw
