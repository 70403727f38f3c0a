#include "parttools/UndEngine.h"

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

TEngineLog& EngineLog() {
  static TEngineLog Log;
  return Log;
}

}  // namespace kw::morrowcap
