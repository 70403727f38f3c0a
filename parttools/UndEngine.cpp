#include "parttools/UndEngine.h"

#include <algorithm>
#include <cmath>

namespace kw::morrowcap {

void TEngineLog::Add(std::string Line) {
  std::lock_guard<std::mutex> L(FLogLock);
  FLines.push_back(std::move(Line));
}

bool TEngineLog::Take(std::string& Line) {
  std::lock_guard<std::mutex> L(FLogLock);
  if (FLines.empty()) return false;
  Line = std::move(FLines.front());
  FLines.pop_front();
  return true;
}

void TEngineLog::Clear() {
  std::lock_guard<std::mutex> L(FLogLock);
  FLines.clear();
}

bool TScanProgressSmoother::OnScanProgress(const TProgressInfo& Info, bool IsNtfs) {
  RealProgress = Info;
  Progress.iMin = (Progress.iMin + Info.iMin) / 2;
  int64_t Curr = Info.iCurr, Max = Info.iMax;
  if (Info.iCurrPassId == 1 && !IsNtfs) {
    const double M = std::max(0.01, 2.0 / M_PI * std::atan(double(Info.iCurr) / 5000.0));
    Curr = std::llround(double(Curr) * M);
    Max = std::llround(double(Max) / M);
  }
  Progress.iCurr += Curr;
  Progress.iMax += Max;
  Progress.iCurrPassId = Info.iCurrPassId;
  Progress.iMaxPassesCnt = Info.iMaxPassesCnt;
  Progress.Msg = Info.Msg;
  ++CallBackCnt;
  if (SkipStep) {
    SkipStep = false;
    return false;
  }
  return true;
}

TEngineLog& EngineLog() {
  static TEngineLog Log;
  return Log;
}

}  // namespace kw::morrowcap
