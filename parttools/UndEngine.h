// What is left of the optical-disc client's engine that the live parts use: the queue of engine log lines
// that the session client's log sender sends to the server. The engine itself never loads its file-system
// library, so it never lists a drive nor scans.
#pragma once

#include <deque>
#include <mutex>
#include <string>

namespace kw::morrowcap {

class TEngineLog {
 public:
  void Add(std::string Line);
  // The oldest line, taken out of the queue; false when it is empty.
  bool Take(std::string& Line);
  void Clear();

 private:
  std::mutex FLogLock;
  std::deque<std::string> FLines;
};

// The module's one queue.
TEngineLog& EngineLog();

// The optical-disc engine as far as it runs: its file-system library is never loaded, so its drive list
// stays empty and it never scans.
class TDividedeEngine {
 public:
  void InitLib() { FInitialized = true; }
  void CloseLib() { FInitialized = false; }
  bool Initialized() const { return FInitialized; }
  // Without the library's drive functions there is nothing to list.
  void InitDriveList() { FDriveCount = 0; }
  void DeInitDriveList() { FDriveCount = 0; }
  int DriveCount() const { return FDriveCount; }

 private:
  bool FInitialized = false;
  int FDriveCount = 0;
};

}  // namespace kw::morrowcap
