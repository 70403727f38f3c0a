// Canon CRW raw photos: a heap of tagged records whose length no header gives. The checker follows the
// device from the header and finds the pointer that ends the root heap; the unit also tests for the
// "CANON OPTIONAL DATA" trailer that follows CRW and CR2 files.
#pragma once

#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

#pragma pack(push, 1)
// A directory entry of a heap; the offset is relative to the heap's start.
struct TCRWTag {
  Word Tag;
  Cardinal Size;
  Cardinal Offset;
};
#pragma pack(pop)
static_assert(sizeof(TCRWTag) == 10);

// The trailer at Position of Stream: its whole size (header, data, footer) in Size. False, with Size 0,
// when there is none or Position is 0. The stream's position is kept.
bool FindCanonOptionalData(TStream64& Stream, Int64& Size, Int64 Position);

class TCanonCRWChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 2; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Photos; }
  std::string Description() override { return "Canon CRW images"; }
  std::string ExtList() override { return ".CRW."; }
  std::string CommonExt() override { return ".crw"; }
  bool CanTryToExtractFileName() override { return true; }
  // The name the camera stored in the image properties.
  std::u16string ExtractFileName(TStream64& Stream) override;
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

private:
  // Looks for the root heap's end among Count dword positions at Values (file offset of the first: F);
  // four bytes before Values must be readable. The file offset just after the pointer, or -1.
  Int64 SearchFileEnd(const Byte* Values, size_t Count, Int64 F) const;
  // Adds a trailer found after the heap's end, which lies Within bytes into the examined sector.
  void CheckOptData(const TCheckerInData& InData, Int64 Within);
  bool DropPending(TRawItem& Item);

  bool FParsingFile = false;
  Int64 FStartSector = 0;
  Int64 FLastSector = -1;
  Int64 FCurOffset = 0;
  Int64 FFileSize = 0;
  bool FNativeByteOrder = true;
  Byte FLastSectorData[15] = {};
  std::vector<TRawItemRunListRecord> FCurRunList;
  std::vector<TRawItemRunListRecord> FRunList;
};

// Start-up: registers the checker. The registry frees it at its own shut-down.
void RegisterRCanonCRW();

}  // namespace kw
