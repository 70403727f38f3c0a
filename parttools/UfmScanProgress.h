// The two modal windows of the partition-table page: the search dialog, which starts the library's
// partition search on the module's one search record and polls it once a second, and the viewer of a
// partition table (the drive's own or the one the search found).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <functional>

namespace kw::morrowcap {

class TScanProgress : public QDialog {
  Q_OBJECT
 public:
  explicit TScanProgress(QWidget* Parent = nullptr);
  // The search ended by itself, without an error, and found at least one partition: only such a result
  // may become the table that is written.
  bool IsScanDone() const { return bScanResult; }
  QLabel* lblProgressInfo = nullptr;
  QPushButton* qmScanTerminate = nullptr;
  QTimer* oScanTimer = nullptr;

 public slots:
  // Escape closes the dialog the way the close box does: a running search is stopped only after its question.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Tick();
  void Terminate();
  // While the search runs: asks whether to stop it and stops it on Yes. False when it goes on.
  bool AskToStop();
  bool bScanResult = false;
};

class TPartitionTableViewer : public QDialog {
  Q_OBJECT
 public:
  explicit TPartitionTableViewer(QWidget* Parent = nullptr);
  // Source 1: the drive's existing table, 2: the recovered one. False (after its message) when the
  // library cannot give it.
  [[nodiscard]] bool LoadPartitionTable(int Source);
  struct TEntryLabels {
    QLabel *Type, *Boot, *SC, *SH, *SS, *EC, *EH, *ES, *Offset, *Length;
  };
  std::array<TEntryLabels, 4> Entries{};
};

// Answers a dialog at once in place of the user (tests drive the dialog); none by default.
using TExecFunc = std::function<int(QDialog* Dialog)>;
TExecFunc& ExecHook();
// Opens Dialog (made with new) window-modal and returns at once; Done gets its result when it closes, and
// the dialog goes then (at once when the hook answers).
void OpenModal(QDialog* Dialog, std::function<void(int Result)> Done);

}  // namespace kw::morrowcap
