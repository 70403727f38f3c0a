// The raw files node of the scan result: drives the file carvers over the scanned sectors and keeps, per
// carving type, what they found and which file-system entries carry the type's extensions.
#pragma once

#include <atomic>

#include "engine/scan/KWScanResult.h"

namespace kw {

class TSR_RawFiles : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_RawFiles(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Builds the identifier and one type node per checker for a scan.
  void CreateFileTypes(const TRawFilesCheckersArray& Checkers);
  // Offers one sector with DataSize valid bytes from pData; true when a file was completed and added.
  bool CheckBufferAndAdd(Cardinal Sector, Cardinal BytesPerSector, Byte* pData, Integer DataSize,
                         Cardinal DiskSectors, TStream64* Stream, std::atomic<Integer>& Counter);
  bool CheckFATFileExtension(Cardinal BytesPerSector, const Byte* Entry);
  bool CheckNTFSFileExtension(Cardinal Sector, Cardinal BytesPerSector, TNTFSFileReader& Reader);
  // Drains the identifier at the end of a scan.
  void Finalize(Cardinal BytesPerSector, std::atomic<Integer>& Counter);
};

}  // namespace kw
