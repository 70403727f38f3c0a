// Minolta MRW camera raw photos, sized from the header block's length and the sensor's dimensions.
#pragma once

#include "engine/carving/KWRawRecovery.h"

namespace kw {

class TMinoltaMRWChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {nullptr, 0}; }
  Integer GetSignaturesCount2() override { return 1; }
  TRawFileSignature2 GetSignature2(Integer Index) override;
  std::string Category() override { return CatName_Photos; }
  std::string Description() override { return "Minolta MRW images"; }
  std::string ExtList() override { return ".MRW."; }
  std::string CommonExt() override { return ".mrw"; }
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
};

// Start-up: registers the checker.
void RegisterRMinoltaMRW();

}  // namespace kw
