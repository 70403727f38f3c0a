/*
 * Sizes a RAF photo from its first sector alone and keeps no state between calls. CheckBuffer
 * reads offset and length pairs there, insists on a JPEG start mark at the preview's offset, and
 * reports the end it works out from the blocks.
 */
#include "engine/carving/RFujiRAF.h"

#include <algorithm>

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

using namespace rawcheck;

namespace {
const Byte sRAF[15] = {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 'C', 'C', 'D', '-', 'R', 'A', 'W'};
}  // namespace

const TRawFileCheckerClass TFujiRAFChecker::Class{"TFujiRAFChecker", &TRawFileChecker::Class};

TRawFileSignature TFujiRAFChecker::GetSignature(Integer Index) {
  if (Index != 0) return {nullptr, 0};
  return {sRAF, Integer(sizeof sRAF)};
}

void TFujiRAFChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!First || !Has(InData, 0, 136)) return;
  // The embedded JPEG preview starts in the first sector.
  const UInt64 J = LBE(InData, 84), JL = LBE(InData, 88);
  // Below 2 bytes per sector the subtraction would wrap, so that test comes first.
  if (InData.BytesPerSector < 2 || J > InData.BytesPerSector - 2 || !Has(InData, J, 2) ||
      InData.Buffer[J] != 0xFF || InData.Buffer[J + 1] != 0xD8)
    return;
  UInt64 End = J + JL;
  const UInt64 C = LBE(InData, 100), CL = LBE(InData, 104);
  if (C < End) return;
  End = std::max(End, C + CL);
  // A longer header describes one more block.
  if (J > 136) {
    // With End at 1000 and E at 500, F = 1200 and G = 300 give 1500; an F of 900 adds G behind the
    // second block instead.
    const UInt64 E = LBE(InData, 120), F = LBE(InData, 128), G = LBE(InData, 132);
    if (E != 0 && E < End && F != 0) End = F > End ? F + G : std::max(End, C + CL + G);
  }
  OutData.SectorRecognized = true;
  ReportLength(InData, OutData, End);
}

void RegisterRFujiRAF() { RegisterRawFileChecker(std::make_unique<TFujiRAFChecker>()); }

}  // namespace kw
