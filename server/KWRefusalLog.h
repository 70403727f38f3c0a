// The server's lines about connections it refused or let go, at most one a kind in each interval: the first
// of a quiet spell at once, the rest as a count once the interval is over ("refused 4711 connection(s) of
// user 1001 in the last 10 s"). A loop of refused connections then costs the log a line every interval
// instead of a line each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kw::server {

class TRefusalLog {
public:
  // Clock gives milliseconds (the steady clock unless set).
  TRefusalLog(std::function<void(const std::string&)> Log, int IntervalMs, std::function<int64_t()> Clock = {});
  // One more of the kind Many names, with '#' where the count goes ("refused # connection(s) of user 1001");
  // First is the line when it is the first of its kind within the interval.
  void Note(const std::string& Many, const std::string& First);
  // Logs the counts whose interval is over; All: every count still open (when the server stops).
  void Flush(bool All = false);

private:
  struct TKind {
    int64_t LastLine = 0;  // when the kind's last line went out
    int64_t Count = 0;     // of the kind since then, not yet in a line
  };
  void Line(const std::string& Many, TKind& K, int64_t Now);

  std::function<void(const std::string&)> FLog;
  int64_t FInterval;
  std::function<int64_t()> FClock;
  std::mutex FLock;
  std::map<std::string, TKind> FKinds;
};

}  // namespace kw::server
