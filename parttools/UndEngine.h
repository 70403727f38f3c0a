// What is left of the optical-disc client's engine that the live parts use: the queue of engine log lines
// that the session client's log sender sends to the server. The engine itself never loads its file-system
// library, so it never lists a drive nor scans.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// A scan's progress as the engine reports it.
struct TProgressInfo {
  int64_t iMin = 0, iCurr = 0, iMax = 0;
  uint32_t iCurrPassId = 0, iMaxPassesCnt = 0;
  std::string Msg;
};

// Smooths the engine's progress reports: the first pass over a drive that is not NTFS moves fast at first
// and slows down, so its position is damped and its end stretched alike.
class TScanProgressSmoother {
 public:
  // False once after SkipStep was set (the scan skips its current step), else true.
  bool OnScanProgress(const TProgressInfo& Info, bool IsNtfs);
  TProgressInfo Progress, RealProgress;
  uint64_t CallBackCnt = 0;
  bool SkipStep = false;
};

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
  // Notifications of a scan; nothing raises them while the library is not loaded.
  std::function<bool(const TProgressInfo&, bool IsNtfs)> OnScanProgress;
  std::function<void()> OnScanVolumeBegin, OnScanVolumeEnd;

 private:
  bool FInitialized = false;
  int FDriveCount = 0;
};

}  // namespace kw::morrowcap
