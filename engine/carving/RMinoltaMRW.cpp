/*
 * Sizes a Minolta MRW photo from its first sector alone, adding the packed sensor data implied by
 * height, width and bit depth to the header block's length. GetSignature2 supplies a pattern with
 * open positions, and CheckBuffer turns a plausible sector into a reported length.
 */
#include "engine/carving/RMinoltaMRW.h"

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

using namespace rawcheck;

namespace {
constexpr Word Any = 0x100;
// "\0MRM", the header block's length, "\0PRD".
const Word sMRW[12] = {0x00, 0x4D, 0x52, 0x4D, Any, Any, Any, Any, 0x00, 0x50, 0x52, 0x44};
}  // namespace

const TRawFileCheckerClass TMinoltaMRWChecker::Class{"TMinoltaMRWChecker", &TRawFileChecker::Class};

TRawFileSignature2 TMinoltaMRWChecker::GetSignature2(Integer Index) {
  if (Index != 0) return {nullptr, 0};
  return {sMRW, 12};
}

void TMinoltaMRWChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!First || !Has(InData, 0, 33) || InData.BytesPerSector == 0 || InData.DiskSectorsCount <= 0) return;
  const UInt64 M = LBE(InData, 4);
  const UInt64 H = (UInt64(InData.Buffer[24]) << 8) | InData.Buffer[25];
  const UInt64 W = (UInt64(InData.Buffer[26]) << 8) | InData.Buffer[27];
  const UInt64 D = InData.Buffer[32];
  const UInt64 Sectors = UInt64(InData.DiskSectorsCount);
  // These limits also keep the product below small: 2000 x 3000 pixels at 12 bits give 9,000,000
  // bytes, to which M and 8 are added.
  if (M / InData.BytesPerSector >= Sectors || D % 2 != 0 || H > 20000 || W > 20000) return;
  const UInt64 Size = H * W * D / 8 + M + 8;
  if (Size / InData.BytesPerSector >= Sectors) return;
  OutData.SectorRecognized = true;
  ReportLength(InData, OutData, Size);
}

void RegisterRMinoltaMRW() { RegisterRawFileChecker(std::make_unique<TMinoltaMRWChecker>()); }

}  // namespace kw
