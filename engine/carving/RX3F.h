// X3F camera raw photos: followed sector by sector from the header until the section directory at the
// file's end gives the size.
#pragma once

#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

class TX3FPhotosChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {nullptr, 0}; }
  Integer GetSignaturesCount2() override { return 2; }
  TRawFileSignature2 GetSignature2(Integer Index) override;
  std::string Category() override { return CatName_Photos; }
  std::string Description() override { return "X3F image files"; }
  std::string ExtList() override { return ".X3F."; }
  std::string CommonExt() override { return ".x3f"; }
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

private:
  enum : Byte { dsSearch = 0, dsVersion = 1, dsCount = 2, dsEntryOffset = 3, dsEntryLength = 4, dsEntryType = 5,
                dsEndPointer = 6 };

  // Reports the file in progress: with its runs when the directory gave a size, else beginning only.
  bool DropFile(TRawItem& Item);
  // Walks the directory through one sector; false when the file was reported.
  bool WalkSector(const TCheckerInData& InData, TCheckerOutData& OutData, bool& DirectoryComplete);

  bool FInProgress = false;
  Cardinal FStartSector = 0;
  Int64 FLastSector = -1;
  Int64 FBytesSeen = 0;  // the file offset of the sector examined
  Int64 FFileSize = 0;
  Int64 FDirectory = 0;
  Byte FDirState = dsSearch;
  Integer FEntries = 0;
  Integer FEntriesLeft = 0;
  Int64 FEntryOffset = 0;
  std::vector<TRawItemRunListRecord> FRunList;
  std::vector<TRawItemRunListRecord> FReportedRunList;
};

// Start-up: registers the checker.
void RegisterRX3F();

}  // namespace kw
