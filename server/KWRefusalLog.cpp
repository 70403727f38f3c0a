/*
 * Thins out repeated log lines by keeping, for each template text, the time of its last line and
 * the count since. Note logs or counts an event. Flush has to be called repeatedly: it writes
 * counts that no further Note brings out and drops quiet kinds, which otherwise stay in the map.
 */
#include "server/KWRefusalLog.h"

#include <chrono>
#include <algorithm>

namespace kw::server {

TRefusalLog::TRefusalLog(std::function<void(const std::string&)> Log, int IntervalMs, std::function<int64_t()> Clock)
    : FLog(std::move(Log)), FInterval(IntervalMs < 0 ? 0 : IntervalMs), FClock(std::move(Clock)) {
  if (!FClock)
    FClock = [] {
      return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count());
    };
}

void TRefusalLog::Line(const std::string& Many, TKind& K, int64_t Now) {
  std::string Text = Many;
  if (const size_t At = Text.find('#'); At != std::string::npos) Text.replace(At, 1, std::to_string(K.Count));
  // Rounded up, at least 1: 10001 ms gives 11 s, 0 ms gives 1 s.
  const int64_t Seconds = std::max<int64_t>(1, (Now - K.LastLine + 999) / 1000);
  if (FLog) FLog(Text + " in the last " + std::to_string(Seconds) + " s");
  K.LastLine = Now;
  K.Count = 0;
}

void TRefusalLog::Note(const std::string& Many, const std::string& First) {
  // Held during FLog and FClock too, so neither may call back into this object: the mutex is not
  // recursive.
  std::lock_guard L(FLock);
  const int64_t Now = FClock();
  auto It = FKinds.find(Many);
  // With a count still open, even a late event joins it, so the earlier ones are not lost.
  if (It == FKinds.end() || (It->second.Count == 0 && Now - It->second.LastLine >= FInterval)) {
    FKinds[Many] = TKind{Now, 0};
    if (FLog) FLog(First);
    return;
  }
  TKind& K = It->second;
  ++K.Count;
  if (Now - K.LastLine >= FInterval) Line(Many, K, Now);
}

void TRefusalLog::Flush(bool All) {
  std::lock_guard L(FLock);
  const int64_t Now = FClock();
  for (auto It = FKinds.begin(); It != FKinds.end();) {
    TKind& K = It->second;
    const bool Over = Now - K.LastLine >= FInterval;
    // Line resets LastLine, so a kind just reported stays for another interval.
    if (K.Count > 0 && (Over || All)) Line(It->first, K, Now);
    // A kind quiet for a whole interval starts afresh: its next one gets a line of its own at once.
    else if (K.Count == 0 && Over) {
      It = FKinds.erase(It);
      continue;
    }
    ++It;
  }
}

}  // namespace kw::server
