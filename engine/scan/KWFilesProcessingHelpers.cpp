// What the tree builders share: step progress, the merged walk over carving hits, the mapping of carved runs
// onto a volume, run-list edits, the raw-files index and the compare functions.
#include "engine/scan/KWFilesProcessing.h"

namespace kw {

// ---- Step progress ------------------------------------------------------------------------------------

TStepProgress::TStepProgress(const TEngineProgress& OnProgress, Integer Code, Int64 Total, bool& Abort)
    : FOnProgress(OnProgress), FCode(Code), FTotal(Total), FAbort(Abort) {}

bool TStepProgress::Report() {
  if (FOnProgress) FOnProgress(FCode, FTotal, FPosition, std::u16string(), FAbort);
  return !FAbort;
}

bool TStepProgress::Start() {
  FPosition = 0;
  return Report();
}

bool TStepProgress::Step() {
  ++FPosition;
  return Report();
}

bool TStepProgress::SetPosition(Int64 Position) {
  FPosition = Position;
  return Report();
}

bool TStepProgress::Done() { return SetPosition(FTotal); }

}  // namespace kw
