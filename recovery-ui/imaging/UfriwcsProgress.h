// The progress page of the disk copy wizard. The copy runs on a worker thread of its own, so that the window
// keeps painting and Cancel keeps working. The worker reaches the page through a bridge: its progress (at
// most every 100 ms) comes by queued signal, and its questions (read errors, a full or unwritable
// destination) open window-modal while the worker waits on the bridge for the answer. The window never
// waits for the worker: closing the page stops the copy, answers its open question and waits a bounded time.
#pragma once

#include <QLabel>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  size_t BadRuns = 0;          // the areas of them the image records
  bool ReadAborted = false;    // the user chose Abort at a read error
  TSector AbortSector = 0;
};

class TKWWorkerBridge;

class TfriwcsProgress : public TfrImgBase {
  Q_OBJECT

public:
  explicit TfriwcsProgress(QWidget* Owner = nullptr);
  // Stops a running copy: its open question is answered, and the worker is waited for a bounded time (a
  // worker stuck in a read is left to end on its own).
  ~TfriwcsProgress() override;

  // Starts the copy and returns at once; OnDone runs on the GUI thread once the worker has ended.
  void Run(const TDiskCopyRequest& Request, std::function<void(const TDiskCopyOutcome&)> OnDone);
  // Takes effect at the writer's next progress report (or read-error question).
  void Stop();
  bool Running() const;

  QLabel* HintLabel;
  TqmPathLabel* FileLabel;
  TqmAreaSelector* ProgressBar;
  QLabel* TimeLeftLabel;
  QLabel* DiskFreeSpaceLabel;

signals:
  // The worker's progress, queued to the GUI thread: sectors done of Total, the file written, its free room.
  void progress(qint64 Total, qint64 Position, const QString& FileName, quint64 FreeBytes);

private:
  // What the worker uses; it outlives the page while a stuck worker still runs.
  struct TRun;
  // Worker side.
  static void Report(TRun& Run, int64_t Total, int64_t Position, const std::string& FileName);
  static void AskDestination(TRun& Run, bool NoSpace, std::string& FileName, TDiskCopyErrorAction& Action);
  static void ReadError(TRun& Run, TDrives* Drives, Integer Index, TSector Sector, const std::string& Message,
                        bool CanAbort, TOnReadSectorErrorAction& Action);
  // GUI side.
  void Show(int64_t Total, int64_t Position, const QString& FileName, uint64_t FreeBytes);
  void Finish(const TDiskCopyOutcome& Outcome);
  // The destination question and the chooser after it; Answer gets the new name, or an empty one to abort.
  void OpenDestinationQuestion(const QString& Text, const std::string& FileName,
                               std::function<void(const std::string& Name)> Answer);
  void OpenReadErrorQuestion(TDrives* Drives, Integer Index, TSector Sector, const std::string& Message,
                             bool CanAbort, std::function<void(TOnReadSectorErrorAction, bool SkipAll)> Answer);
  // A question's time is left out of the estimate.
  void QuestionAnswered(uint32_t OpenedAt);
  void RestoreReadError();

  std::shared_ptr<TRun> FRun;
  TKWWorkerBridge* FBridge = nullptr;
  TDiskCopyRequest FRequest;
  // The tree's handler while the copy has its own.
  std::optional<TOnReadSectorError> FSavedReadError;
  std::function<void(const TDiskCopyOutcome&)> FOnDone;
  uint32_t FStartTick = 0;
  uint32_t FLastShownTick = 0;
};

}  // namespace kw::drisket
