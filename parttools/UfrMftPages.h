// The NTFS repair chain's own pages: the partitions of the chosen drive with the check that only an NTFS
// (HPFS) entry or empty space of at least 1 GB is taken, the analysis page, and the dialog that follows the
// library's NTFS boot-record job. No page of the wizard leads here yet: the chain is laid out and filled,
// ready to be wired to the NTFS tool list.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <string>

#include <QDialog>

#include "partaccess/NtfsBootRecord.h"
#include "partaccess/TessivarExports.h"
#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

class TUfrMftPartitionSelection2 : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMftPartitionSelection2(QWidget* Parent = nullptr);
  // Lists the entries of the drive's partition table (at least four rows); Back waits for a choice.
  void LoadPartitions(uint32_t DriveId);
  // Why the chosen entry cannot be analysed, or empty.
  std::string CheckSelection() const;
  QTreeWidget* Tree = nullptr;
  TPartitionsList oPartitionsList{};
  uint32_t iActiveItemsCnt = 0;
  uint32_t iSelectedPartitionId = 0, iPartitionType = 0, iPartitionOffset = 0, iPartitionLength = 0;

 private:
  void FocusChanged();
};

// Follows the job record of one analysis; modal.
class TMftScanDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TMftScanDialog(QWidget* Parent = nullptr);
  // Starts the library's job on the record; false (with its text in oNotificationMsg) when it could not start.
  [[nodiscard]] bool Start(uint32_t DriveId, uint32_t PartitionId, uint32_t StartSector, uint32_t Length);
  QLabel* lblProgressInfo = nullptr;
  QPushButton* qmScanTerminate = nullptr;
  QTimer* oScanTimer = nullptr;
  kw::tessivar::TMftScanThreadParams oScanParams{};
  std::string oClusterSize, oMftRecordSize, oMftLcn, oNotificationMsg;
  uint32_t iScanResult = 0;

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void Tick();
  void ButtonClicked();
  // While the job runs: asks whether to stop it; Yes requests the stop. False when the dialog stays.
  bool MayClose();
};

class TUfrMftScan : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMftScan(QWidget* Parent = nullptr);
  void StartScan();
  QPushButton* qmStartScan = nullptr;
  QLineEdit *EditClusterSize = nullptr, *EditMftRecordSize = nullptr, *EditMftStarted = nullptr,
            *EditNotification = nullptr;
  uint32_t iDriveId = 0, iPartitionId = 0, iStartOffset = 0, iPartitionLength = 0;

 private:
  // The dialog's results go to the page once it has closed.
  void ScanEnded(const TMftScanDialog& Dlg);
};

}  // namespace kw::morrowcap
