// The progress page of the disk copy wizard. The copy runs on a worker thread of its own, so that the window
// keeps painting and Cancel keeps working; the worker hands its progress to the page at most every 100 ms,
// and asks the user (read errors, a full or unwritable destination) through blocking calls to the GUI thread.
#pragma once

#include <QLabel>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "controls/QMAreaSelector.h"
#include "controls/QMPathLabel.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/imaging/UfrImgPages.h"

namespace kw::drisket {

struct TDiskCopyRequest {
  TDrives* Drives = nullptr;
  Integer DeviceIndex = -1;
  int64_t SliceSize = 0;
  int Compression = 1;
  std::string FileName;
  int64_t LastSector = 0;
  int64_t StartSector = 0;
};

struct TDiskCopyOutcome {
  int Result = cdrFailed;      // the writer's result
  std::string FileName;        // the descriptor, as a question may have changed it
  int64_t BadSectors = 0;      // sectors written as zeros because they could not be read
  bool ReadAborted = false;    // the user chose Abort at a read error
  Cardinal AbortSector = 0;
};

class TfriwcsProgress : public TfrImgBase {
  Q_OBJECT

public:
  explicit TfriwcsProgress(QWidget* Owner = nullptr);
  // Waits for a running copy (stopping it first); the wizard never leaves the page while one runs.
  ~TfriwcsProgress() override;

  // Starts the copy and returns at once; OnDone runs on the GUI thread once the worker has ended.
  void Run(const TDiskCopyRequest& Request, std::function<void(const TDiskCopyOutcome&)> OnDone);
  // Takes effect at the writer's next progress report (or read-error question).
  void Stop() { FStop = true; }
  bool Running() const { return FRunning; }

  // The questions of the copy; the tests answer them. DestinationQuestion: OK (true) or Cancel.
  std::function<bool(const QString& Text)> DestinationQuestion;
  std::function<void(Cardinal Sector, const std::string& Message, bool CanAbort, bool& SkipAll,
                     TOnReadSectorErrorAction& Action)>
      ReadErrorQuestion;

  QLabel* HintLabel;
  TqmPathLabel* FileLabel;
  TqmAreaSelector* ProgressBar;
  QLabel* TimeLeftLabel;
  QLabel* DiskFreeSpaceLabel;

private:
  // Worker side.
  void Report(int64_t Total, int64_t Position, const std::string& FileName);
  void AskDestination(bool NoSpace, std::string& FileName, TDiskCopyErrorAction& Action);
  void ReadError(TDrives* Drives, Integer Index, Cardinal Sector, const std::string& Message, bool CanAbort,
                 TOnReadSectorErrorAction& Action);
  // GUI side.
  void Show(int64_t Total, int64_t Position, const QString& FileName, uint64_t FreeBytes);
  void Finish(const TDiskCopyOutcome& Outcome);
  // Runs Call on the GUI thread and waits; the time it takes is left out of the estimate.
  void AskOnGuiThread(const std::function<void()>& Call);

  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FSkipAllReadErrors{false};
  std::atomic<int64_t> FLastPost{-1000};
  TDiskCopyRequest FRequest;
  TDiskCopyOutcome FOutcome;
  TOnReadSectorError FSavedReadError;
  std::function<void(const TDiskCopyOutcome&)> FOnDone;
  uint32_t FStartTick = 0;
  uint32_t FLastShownTick = 0;
};

}  // namespace kw::drisket
