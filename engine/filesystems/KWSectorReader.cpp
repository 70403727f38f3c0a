#include "engine/filesystems/KWSectorReader.h"

#include <cstring>

namespace kw {

void ReadSectors(TStream64& DiskStream, Int64 Sector, Cardinal BytesPerSector, Cardinal Count, void* pBuffer,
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
  if (DiskStream.Seek64(pos, soFromBeginning) == pos && DiskStream.Read64(pBuffer, total) == total) return;
  if (cancelled()) return;
  auto* p = static_cast<uint8_t*>(pBuffer);
  for (Cardinal i = 0; i < Count; ++i, pos += BytesPerSector) {
    uint8_t* sector = p + size_t(i) * BytesPerSector;
    bool ok = false, skipped = false;
    for (Integer attempt = 0; attempt < BadSectReadRepeat && !ok; ++attempt) {
      if (cancelled()) {
        skipped = true;
        break;
      }
      ok = DiskStream.Seek64(pos, soFromBeginning) == pos && DiskStream.Read64(sector, BytesPerSector) == BytesPerSector;
    }
    if (!ok && !skipped) std::memset(sector, 0, BytesPerSector);
  }
}

}  // namespace kw
