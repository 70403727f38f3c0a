// The pages of the Master Boot Record tool after its drive page: the boot block, the partition table to
// keep (the drive's own or one recovered by a search) and the write page with its five result lines.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QRadioButton>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

class TUfrMbrRecoveryToolStep2 : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMbrRecoveryToolStep2(QWidget* Parent = nullptr);
  // Refills the boot list for the chosen operating system.
  void FillBootNames();
  QComboBox* OsNameEdit = nullptr;
  QComboBox* BootNameEdit = nullptr;
};

class TUfrMbrScan : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMbrScan(QWidget* Parent = nullptr);
  void UpdateState();
  // Opens the search dialog on the chosen drive and returns at once. Once it closes, Continue may be used
  // only when the search ended by itself, without an error, and found at least one partition (a failed or
  // empty search must never become the table written); the table found is shown then.
  void RunSearch();
  // The viewer of the recovered table (recovering) or of the drive's own.
  void ShowTable();
  QPushButton* qmButton3 = nullptr;
  QRadioButton* RadioButton1 = nullptr;  // use the existing table
  QRadioButton* RadioButton2 = nullptr;  // recover the table
  QComboBox* EditSearchPrecision = nullptr;
  QPushButton* qmStartScan = nullptr;
  QLabel* Label4 = nullptr;
  bool bIsPartitionFound = false;
};

// What the write chain needs, copied for its worker.
struct TMbrWriteParams {
  int32_t Drive = 0;
  uint32_t OsId = 0, BootId = 0, WriteType = 1, CompilationType = 1;
  int32_t BackupType = 1;
  std::string BackupAddress, UserName, UserPasswd, BackupFileName;
};

class TUfrMbrWrite : public TBasicPage {
  Q_OBJECT
 public:
  // One run of the chain, shared by the page, its worker and the module's list of workers.
  struct TRun;
  explicit TUfrMbrWrite(QWidget* Parent = nullptr);
  ~TUfrMbrWrite() override;
  void ClearResults();
  // Runs the chain (template, read, backup, table, write) on a worker; each step reports on its line as it
  // ends and the first failure ends the run, so nothing is written unless the undo file was saved.
  // False (and nothing started) while a cancelled run is still inside the library.
  [[nodiscard]] bool StartWrite(const TMbrWriteParams& Params);
  // Honoured until the write starts: the page is usable at once, the steps not reached say so, and a
  // step still running is left to end alone with its answer dropped.
  void CancelWrite();
  bool Writing() const { return FRun != nullptr; }
  // The worker is still inside the library (also after a Cancel).
  bool WorkerRunning() const;
  // For the module's end, with its windows gone: cancels every run not yet writing (also those of pages
  // already closed) and waits up to Bound for every worker to finish. False when one is still inside
  // the library; the module's code must then stay loaded.
  static bool OutwaitWorkers(std::chrono::milliseconds Bound);
  // lblResultStep1 .. lblResultStep5.
  std::array<QLabel*, 5> lblResult{};
  QPushButton* qmButton2 = nullptr;
  QPushButton* qmCancel = nullptr;

 signals:
  void writeEnded();

 private:
  void StepEnded(const std::shared_ptr<TRun>& Run, int Line, const QString& Text);
  void SetRunning(bool On);

  std::shared_ptr<TRun> FRun;
  std::shared_ptr<TRun> FLastRun;  // the worker's run, also after a Cancel
  std::thread FWorker;
};

}  // namespace kw::morrowcap
