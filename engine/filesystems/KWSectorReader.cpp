/*
 * Tries the whole range in one read and goes sector by sector only when that read comes up short,
 * so one bad sector costs only its own bytes. A caller's cancel flag is lent to the disk stream
 * for the call and put back by a destructor on every way out.
 */
#include "engine/filesystems/KWSectorReader.h"

#include <algorithm>
#include <cstring>

namespace kw {

bool ReadSectors(TStream64& DiskStream, Int64 Sector, Cardinal BytesPerSector, Cardinal Count, void* pBuffer,
                 Integer BadSectReadRepeat, bool* pCancel) {
  auto* disk = dynamic_cast<TSectorStream*>(&DiskStream);
  bool* saved = disk ? disk->pCancel : nullptr;
  struct TRestore {
    TSectorStream* D;
    bool* P;
    ~TRestore() {
      if (D) D->pCancel = P;
    }
  } restore{pCancel ? disk : nullptr, saved};
  if (disk && pCancel) disk->pCancel = pCancel;
  auto cancelled = [&] { return disk && disk->pCancel && *disk->pCancel; };
  Int64 pos = Sector * Int64(BytesPerSector);
  const Int64 total = Int64(Count) * BytesPerSector;
  auto* p = static_cast<uint8_t*>(pBuffer);
  // A failed seek counts as nothing read, so the loop below tries every sector.
  const Int64 got = DiskStream.Seek64(pos, soFromBeginning) == pos ? DiskStream.Read64(pBuffer, total) : 0;
  if (got == total) return true;
  Cardinal i = 0;
  // Without a cancel the loop starts again at sector 0, since a short read does not tell which
  // sector failed.
  if (cancelled()) {
    // Whole sectors the read delivered stay; the rest was never read.
    i = Cardinal(std::clamp<Int64>(got, 0, total) / BytesPerSector);
    pos += Int64(i) * BytesPerSector;
  }
  for (; i < Count; ++i, pos += BytesPerSector) {
    uint8_t* sector = p + size_t(i) * BytesPerSector;
    bool ok = false;
    for (Integer attempt = 0; attempt < BadSectReadRepeat && !ok; ++attempt) {
      // What was not read on a cancelled call is zeros, never bytes of an earlier read.
      if (cancelled()) {
        std::memset(sector, 0, size_t(Count - i) * BytesPerSector);
        return false;
      }
      ok = DiskStream.Seek64(pos, soFromBeginning) == pos && DiskStream.Read64(sector, BytesPerSector) == BytesPerSector;
    }
    if (!ok) std::memset(sector, 0, BytesPerSector);
  }
  // A cancel raised during the last sector's read is caught here.
  return !cancelled();
}

}  // namespace kw
