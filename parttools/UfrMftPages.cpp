/*
 * Lets the user pick a partition, runs the library's scan on it and shows the figures that come
 * back. The selection page copies the focused row's table entry into its own fields, and
 * CheckSelection judges that copy. The scan page opens a dialog whose parameter record is handed
 * to the job; a timer polls the record each second, and a non-zero result code means the job has
 * ended. The button, Escape and the close box go through the same test, so a running job keeps the
 * dialog open. The scan page's drive and sector fields have to be set from outside before
 * StartScan.
 */
#include "parttools/UfrMftPages.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QIcon>

#include <cstring>

#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmScanProgress.h"

namespace kw::morrowcap {

namespace {
// Item data role that holds a row's index in oPartitionsList, so FocusChanged can find the entry
// without parsing the row's text.
constexpr int RoleEntry = Qt::UserRole + 1;
// 1 GiB of 512-byte sectors: the analysis needs room for the MFT and its mirror.
constexpr uint32_t MinimumSectors = 0x200000;
const char* const StopQuestion = "Do you want to terminate the scan process?";
}  // namespace

TUfrMftPartitionSelection2::TUfrMftPartitionSelection2(QWidget* Parent)
    : TBasicPage("oMftPartitionSelection", "Select the Partition to Repair the MFT", Parent) {
  auto* G = Group("  Partitions list  ");
  auto* L = new QVBoxLayout(G);
  auto* Hint = new QLabel("The partition must be NTFS (HPFS) or empty space, and at least 1 GB.", G);
  Hint->setWordWrap(true);
  L->addWidget(Hint);
  Tree = MakePartitionsList("Partitions list", G);
  L->addWidget(Tree);
  connect(Tree, &QTreeWidget::currentItemChanged, this, [this] { FocusChanged(); });
}

void TUfrMftPartitionSelection2::LoadPartitions(uint32_t DriveId) {
  BackButton()->setEnabled(false);
  Tree->clear();
  oPartitionsList = TPartitionsList{};
  iActiveItemsCnt = 0;
  if (!g_oGetPartitionsList || !g_oGetPartitionsList(int32_t(DriveId), &oPartitionsList)) {
    // With no rows there is nothing to choose, so Back is given back here instead of waiting for
    // FocusChanged.
    BackButton()->setEnabled(true);
    return;
  }
  for (uint8_t V : oPartitionsList.iIsDataValid) iActiveItemsCnt += V ? 1 : 0;
  // At least four rows are shown: two valid entries still give four, while six give six. The loop
  // below stops at 32 rows whatever the count is.
  if (iActiveItemsCnt < 4) iActiveItemsCnt = 4;
  for (uint32_t i = 0; i < iActiveItemsCnt && i < 32; ++i) {
    const std::string Text = PartitionIdToString(oPartitionsList.iPartititionType[i]) + "; Started at: " +
                             std::to_string(oPartitionsList.iStartOffset[i]) + "; Length: " +
                             std::to_string(oPartitionsList.iPartitionLength[i]);
    auto* Node = new QTreeWidgetItem(Tree, {QString::fromStdString(Text)});
    Node->setData(0, RoleEntry, i);
    Node->setIcon(0, QIcon::fromTheme(oPartitionsList.iPartitionLength[i] ? "drive-harddisk" : "list-remove-symbolic"));
  }
  // No entry is chosen until the user chooses one.
  Tree->setCurrentIndex(QModelIndex());
}

// Runs when the current row changes, also when it changes to none. In that case the fields keep
// the values of the row chosen before.
void TUfrMftPartitionSelection2::FocusChanged() {
  BackButton()->setEnabled(true);
  const QTreeWidgetItem* Node = Tree->currentItem();
  if (!Node) return;
  const uint32_t i = Node->data(0, RoleEntry).toUInt();
  iSelectedPartitionId = i;
  iPartitionType = oPartitionsList.iPartititionType[i];
  iPartitionOffset = oPartitionsList.iStartOffset[i];
  iPartitionLength = oPartitionsList.iPartitionLength[i];
}

std::string TUfrMftPartitionSelection2::CheckSelection() const {
  // Tested first because the fields outlive the row they came from: after the list is loaded again
  // they may still describe an earlier choice.
  if (!Tree->currentItem()) return "Choose the partition to repair";
  // Type 7 is the partition table's code for NTFS and HPFS, and 0 marks an unused entry. An unused
  // entry of zero length passes here and is refused by the size test.
  if (iPartitionType != 0 && iPartitionType != 7) return "Wrong Type of Partition.";
  // Lengths are in sectors: 2,097,151 is refused and 2,097,152, exactly 1 GiB, is accepted.
  if (iPartitionLength < MinimumSectors) return "Partition is too small.";
  return {};
}

TMftScanDialog::TMftScanDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("MftScanDialog");
  setWindowTitle("MFT Scan Process...");
  auto* Outer = new QVBoxLayout(this);
  auto* G = new QGroupBox("Progress information", this);
  auto* L = new QVBoxLayout(G);
  lblProgressInfo = new QLabel(G);
  lblProgressInfo->setObjectName("lblProgressInfo");
  lblProgressInfo->setWordWrap(true);
  lblProgressInfo->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
  L->addWidget(lblProgressInfo);
  Outer->addWidget(G);
  qmScanTerminate = MakeButton("qmScanTerminate", "Terminate the Scan Process", "process-stop", this);
  Outer->addWidget(qmScanTerminate);
  connect(qmScanTerminate, &QPushButton::clicked, this, [this] { ButtonClicked(); });
  oScanTimer = new QTimer(this);
  oScanTimer->setInterval(1000);
  connect(oScanTimer, &QTimer::timeout, this, [this] { Tick(); });
}

// Hands the library a pointer to oScanParams, through which the job reports and takes the stop
// request. The record is a member, so the dialog has to live as long as the job runs.
bool TMftScanDialog::Start(uint32_t DriveId, uint32_t PartitionId, uint32_t StartSector, uint32_t Length) {
  // A fresh record clears the result code, the positions and the stop request of an earlier run; a
  // leftover result would make the first Tick believe the job had already ended.
  oScanParams = kw::tessivar::TMftScanThreadParams{};
  oScanParams.iDriveId = DriveId;
  oScanParams.iPartitionId = PartitionId;
  oScanParams.iStartOffset = StartSector;
  oScanParams.iPartitionLength = Length;
  iScanResult = 0;
  // The library exports no NTFS analysis: an unbound entry is a start that failed, never a call.
  if (!g_oStartMftScan || !g_oStartMftScan(&oScanParams)) {
    oNotificationMsg = "The analysis of the partition could not be started: the partition access library has no "
                       "NTFS analysis.";
    return false;
  }
  // Started only after the job has been accepted. MayClose takes an inactive timer to mean that no
  // job runs, so after a failed start the dialog can close freely.
  oScanTimer->start();
  return true;
}

// Polls the job's record. While the result code is zero it only updates the percentage; the first
// non-zero code copies the results, changes the button and stops the timer.
void TMftScanDialog::Tick() {
  const auto& P = oScanParams;
  if (P.iScanResult == 0) {
    // The total may still be zero early in the run; the label is then left alone, which avoids a
    // division by zero. Position 50 of 200 shows 25.0.
    if (P.iMaxPos)
      lblProgressInfo->setText(QString("Done: %1 % ").arg(double(P.iCurrPos) * 100.0 / double(P.iMaxPos), 0, 'f', 1));
    return;
  }
  // The job's results become the dialog's, so that the page shows them and the dialog may close.
  iScanResult = P.iScanResult;
  oClusterSize = std::to_string(P.iClusterSize);
  oMftRecordSize = std::to_string(P.iMftRecordSize);
  oMftLcn = std::to_string(P.iMftLcn);
  // The length is capped at the size of the field, so a message that fills it without a closing
  // zero is still read within its bounds.
  oNotificationMsg.assign(P.oNotifyMsg, strnlen(P.oNotifyMsg, sizeof P.oNotifyMsg));
  lblProgressInfo->setText(QString::fromStdString(oNotificationMsg));
  // Code 1 is the one clean ending; any other non-zero code is shown as finished with alerts.
  const bool Clean = P.iScanResult == 1;
  SetButtonIcon(qmScanTerminate, Clean ? "emblem-ok-symbolic" : "dialog-warning-symbolic");
  qmScanTerminate->setText(Clean ? "Done" : "Done with alerts");
  // A stop request disabled the button; it has to work again to close the dialog.
  qmScanTerminate->setEnabled(true);
  // The results are final, so no further tick should copy them again.
  oScanTimer->stop();
  // A user who asked for the stop has already chosen to leave. Otherwise the dialog stays open so
  // that the notification can be read.
  if (P.iUserRequestForStop) accept();
}

void TMftScanDialog::ButtonClicked() {
  if (iScanResult != 0 || oScanParams.iScanResult != 0) {
    accept();
    return;
  }
  MayClose();
}

// Returns true when no job is running or the job has a result. Otherwise it returns false, even
// after the user agrees to stop: the request is only a flag in the record, and Tick closes the
// dialog once the job has reported its end.
bool TMftScanDialog::MayClose() {
  if (iScanResult != 0 || oScanParams.iScanResult != 0 || !oScanTimer->isActive()) return true;
  if (oScanParams.iUserRequestForStop) return false;  // the job ends soon and closes the dialog
  const auto Stop = [this] {
    // The job may have ended while the question was open: it closes on the button then.
    if (iScanResult != 0 || oScanParams.iScanResult != 0 || oScanParams.iUserRequestForStop) return;
    oScanParams.iUserRequestForStop = 1;
    qmScanTerminate->setEnabled(false);
  };
  // Stop is passed to Confirmed and also run when that returns true. A second run changes nothing,
  // because Stop returns early once the request flag is set.
  if (Confirmed(this, AppTitle(), StopQuestion, Stop)) Stop();
  return false;
}

// Qt sends Escape here and the window's close box to closeEvent, so both need the same test.
void TMftScanDialog::reject() {
  if (MayClose()) QDialog::reject();
}

void TMftScanDialog::closeEvent(QCloseEvent* Event) {
  if (MayClose()) Event->accept();
  else Event->ignore();
}

TUfrMftScan::TUfrMftScan(QWidget* Parent) : TBasicPage("oMftPartitionScan", "Analysis of the partition", Parent) {
  auto* G = Group("  Partition content  ");
  auto* L = new QFormLayout(G);
  qmStartScan = MakeButton("qmStartScan", "Analyze the partition Content", "system-search", G);
  L->addRow(qmStartScan);
  auto Edit = [&](const char* Name, const char* Label) {
    auto* E = new QLineEdit(G);
    E->setObjectName(Name);
    E->setReadOnly(true);
    L->addRow(Label, E);
    return E;
  };
  EditClusterSize = Edit("EditClusterSize", "Cluster size:");
  EditMftRecordSize = Edit("EditMftRecordSize", "MFT record size:");
  EditMftStarted = Edit("EditMftStarted", "MFT starts at cluster:");
  EditNotification = Edit("EditNotification", "Notification:");
  connect(qmStartScan, &QPushButton::clicked, this, [this] { StartScan(); });
}

// A dialog whose start failed is never shown: its message is copied to the page and it is deleted
// at once. One that started hands over its results when it finishes.
void TUfrMftScan::StartScan() {
  auto* Dlg = new TMftScanDialog(this);
  if (!Dlg->Start(iDriveId, iPartitionId, iStartOffset, iPartitionLength)) {
    ScanEnded(*Dlg);
    delete Dlg;
    return;
  }
  OpenModal(Dlg, [this, Dlg](int) { ScanEnded(*Dlg); });
}

void TUfrMftScan::ScanEnded(const TMftScanDialog& Dlg) {
  // The result is still zero after a failed start; Back is enabled again, and the notification
  // field gives the reason while the other three are blank.
  if (Dlg.iScanResult == 0) BackButton()->setEnabled(true);
  EditClusterSize->setText(QString::fromStdString(Dlg.oClusterSize));
  EditMftRecordSize->setText(QString::fromStdString(Dlg.oMftRecordSize));
  EditMftStarted->setText(QString::fromStdString(Dlg.oMftLcn));
  EditNotification->setText(QString::fromStdString(Dlg.oNotificationMsg));
}

}  // namespace kw::morrowcap
