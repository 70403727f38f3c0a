// Fuji RAF camera raw photos, sized from the offsets and lengths in their first sector.
#pragma once

#include "engine/carving/KWRawRecovery.h"

namespace kw {

class TFujiRAFChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 1; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Photos; }
  std::string Description() override { return "Fuji Raw File (RAF) images"; }
  std::string ExtList() override { return ".RAF."; }
  std::string CommonExt() override { return ".raf"; }
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
};

// Start-up: registers the checker.
void RegisterRFujiRAF();

}  // namespace kw
