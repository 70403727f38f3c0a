/*
 * Runs a partition search behind a modal dialog and shows the four entries of a partition table in
 * a viewer, both through the module's one record g_oScanParam. Making the dialog clears that
 * record and starts the search; a timer then reads the progress from it, and the first tick that
 * finds the search ended settles whether its result may be used. The viewer has the library fill
 * the same record and copies the entries into labels. A new search dialog therefore wipes the
 * entries an earlier search left there.
 */
#include "parttools/UfmScanProgress.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include <cstring>

#include "parttools/RecoveryLibrary.h"
#include "modulebase/KWWorkerBridge.h"
#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

// The static is made at the first call. Callers assign through the returned reference, and an
// empty function turns the hook off again.
TExecFunc& ExecHook() {
  static TExecFunc Hook;
  return Hook;
}

void OpenModal(QDialog* Dialog, std::function<void(int Result)> Done) {
  // Done runs before the delete because it may still read the dialog's widgets. On this path the
  // dialog is gone when the call returns, so a caller must not touch it afterwards.
  if (ExecHook()) {
    const int Result = ExecHook()(Dialog);
    if (Done) Done(Result);
    delete Dialog;
    return;
  }
  kw::drisket::OpenWindowModal(Dialog, std::move(Done));
}

TScanProgress::TScanProgress(QWidget* Parent) : QDialog(Parent) {
  setObjectName("ScanProgress");
  setWindowTitle("ScanProgress");
  auto* Outer = new QVBoxLayout(this);
  auto* G = new QGroupBox("Scan progress information", this);
  auto* L = new QVBoxLayout(G);
  lblProgressInfo = new QLabel("Scan: ", G);
  lblProgressInfo->setObjectName("lblProgressInfo");
  lblProgressInfo->setWordWrap(true);
  // A word-wrapped label can shrink to a narrow column; the minimum keeps room for about 40
  // characters.
  lblProgressInfo->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
  L->addWidget(lblProgressInfo);
  Outer->addWidget(G);
  qmScanTerminate = MakeButton("qmScanTerminate", "Terminate the Scan Process", "process-stop", this);
  qmScanTerminate->setToolTip("Terminate the scan process and reject the search result");
  Outer->addWidget(qmScanTerminate);
  connect(qmScanTerminate, &QPushButton::clicked, this, [this] { Terminate(); });

  // The record outlives the dialog, so the stop request, positions, count and entries of an
  // earlier search are cleared before the library gets its address. Clearing them after the start
  // would overwrite the new search's own values.
  TScanThreadParams& P = g_oScanParam;
  P.bRequestForStop = 0;
  P.bIsThreadActive = 0;
  P.hThread = nullptr;
  P.iCurrPos = 0;
  P.iMaxPos = 0;
  P.iFoundItems = 0;
  std::memset(&P.oPartitionInfo, 0, sizeof P.oPartitionInfo);
  if (g_oStartScan) g_oStartScan(&P);

  oScanTimer = new QTimer(this);
  oScanTimer->setInterval(1000);
  connect(oScanTimer, &QTimer::timeout, this, [this] { Tick(); });
  oScanTimer->start();
}

void TScanProgress::Tick() {
  const TScanThreadParams& P = g_oScanParam;
  if (P.bIsThreadActive) {
    // With iMaxPos 5000 and iCurrPos 1234, D is 50 and the label shows 24.7. An iMaxPos of 0 gives
    // 0.0 instead of a division by zero.
    const double D = double(P.iMaxPos) / 100.0;
    const double Progress = D != 0 ? double(P.iCurrPos) / D : 0.0;
    lblProgressInfo->setText(QString("Done: %1 % ").arg(Progress, 0, 'f', 1));
    return;
  }
  // From here on the button only closes the window, since Terminate() leaves an ended search
  // alone.
  SetButtonIcon(qmScanTerminate, P.iErrorCode == 0 ? "emblem-ok-symbolic" : "dialog-error-symbolic");
  qmScanTerminate->setText("The scan is finished");
  // The length is bounded by the buffer, so a message that fills it without a final zero is not
  // read past its end.
  lblProgressInfo->setText(QString::fromLocal8Bit(P.oNotifyMsg, int(strnlen(P.oNotifyMsg, sizeof P.oNotifyMsg))));
  // A failed search or one that found nothing would compile an empty table over the drive's.
  bScanResult = P.bRequestForStop == 0 && P.iErrorCode == 0 && P.iFoundItems > 0;
}

// Stops a running search without a question, unlike Escape and the close box. The dialog result is
// Accepted in either case, so a caller has to ask IsScanDone() whether there is a table to use.
void TScanProgress::Terminate() {
  // Once the search has ended the button only closes; its result stays.
  if (g_oScanParam.bIsThreadActive) {
    if (g_oTerminateScan) g_oTerminateScan(&g_oScanParam);
    bScanResult = false;
  }
  done(QDialog::Accepted);
}

void TScanProgress::reject() {
  // QDialog's own reject hides the window without a close event: the search would go on unseen.
  if (AskToStop()) QDialog::reject();
}

void TScanProgress::closeEvent(QCloseEvent* Event) {
  if (!AskToStop()) {
    Event->ignore();
    return;
  }
  // QDialog's own handler would go through reject() and so through AskToStop() again; accepting
  // here keeps it to one question.
  Event->accept();
}

// True means the caller may close now: nothing was running, or the message hook answered Yes
// inside the call. False means No or a question still open; a later Yes stops the search and
// closes the dialog from the callback.
bool TScanProgress::AskToStop() {
  if (!g_oScanParam.bIsThreadActive) return true;
  const auto Stop = [this] {
    if (g_oTerminateScan) g_oTerminateScan(&g_oScanParam);
    bScanResult = false;
  };
  // Answered later: the dialog closes then.
  if (!Confirmed(this, AppTitle(), "Do you want to terminate the scan process?", [this, Stop] {
        if (g_oScanParam.bIsThreadActive) Stop();  // else the search ended meanwhile and keeps its result
        // The base version, because the override would ask again if the search still counts as
        // active.
        QDialog::reject();
      }))
    return false;
  // Reached when the Yes came inside the call; the callback above did not run then, so the stop is
  // made here.
  Stop();
  return true;
}

TPartitionTableViewer::TPartitionTableViewer(QWidget* Parent) : QDialog(Parent) {
  setObjectName("PartitionTableViewer");
  setWindowTitle("PartitionTableViewer");
  auto* Outer = new QGridLayout(this);
  for (int N = 0; N < 4; ++N) {
    auto* G = new QGroupBox(QString("Partition %1").arg(N + 1), this);
    auto* L = new QGridLayout(G);
    auto Value = [&](const char* Prefix, const char* Initial) {
      auto* V = new QLabel(Initial, G);
      // Object names count from 0 and captions from 1: "SC2" is the starting cylinder of
      // "Partition 3".
      V->setObjectName(QString("%1%2").arg(Prefix).arg(N));
      return V;
    };
    TEntryLabels& E = Entries[size_t(N)];
    E.Type = Value("Type", "  Unknown");
    E.Boot = Value("Boot", " No");
    E.SC = Value("SC", " 0");
    E.SH = Value("SH", " 0");
    E.SS = Value("SS", " 0");
    E.EC = Value("EC", " 0");
    E.EH = Value("EH", " 0");
    E.ES = Value("ES", " 0");
    E.Offset = Value("Offset", " 0");
    E.Length = Value("Length", " 0");
    L->addWidget(new QLabel("Partition Type:", G), 0, 0);
    L->addWidget(E.Type, 0, 1, 1, 3);
    L->addWidget(new QLabel("Bootable:", G), 1, 0);
    L->addWidget(E.Boot, 1, 1, 1, 3);
    L->addWidget(new QLabel("Cyl", G), 2, 1);
    L->addWidget(new QLabel("Head", G), 2, 2);
    L->addWidget(new QLabel("Sector", G), 2, 3);
    L->addWidget(new QLabel("Starting", G), 3, 0);
    L->addWidget(E.SC, 3, 1);
    L->addWidget(E.SH, 3, 2);
    L->addWidget(E.SS, 3, 3);
    L->addWidget(new QLabel("Ending", G), 4, 0);
    L->addWidget(E.EC, 4, 1);
    L->addWidget(E.EH, 4, 2);
    L->addWidget(E.ES, 4, 3);
    L->addWidget(new QLabel("Offset:", G), 5, 0);
    L->addWidget(E.Offset, 5, 1, 1, 3);
    L->addWidget(new QLabel("Total Sectors:", G), 6, 0);
    L->addWidget(E.Length, 6, 1, 1, 3);
    // Two groups to a row: N = 2 gives row 1, column 0.
    Outer->addWidget(G, N / 2, N % 2);
  }
}

// On failure the labels keep what they showed before.
bool TPartitionTableViewer::LoadPartitionTable(int Source) {
  TScanThreadParams& P = g_oScanParam;
  // The record carries the choice to the library; any other Source leaves the previous choice in
  // place.
  if (Source == 1 || Source == 2) P.iPartitionType = uint32_t(Source);
  if (!g_oGetPartitionInfo || !g_oGetPartitionInfo(&P)) {
    // The viewer is not shown: the message stands over the page that asked.
    ShowMessage(parentWidget(), AppTitle(),
                QString::fromLocal8Bit(P.oNotifyMsg, int(strnlen(P.oNotifyMsg, sizeof P.oNotifyMsg))));
    return false;
  }
  for (int N = 0; N < 4; ++N) {
    const TPartitionRawInfo& R = P.oPartitionInfo.PartitionItem[N];
    TEntryLabels& E = Entries[size_t(N)];
    // Unpacks a three-byte CHS address: the head, then the sector in the low six bits with the
    // cylinder's top two bits above it, then the cylinder's low eight bits. Bytes 1, 0x41, 5 give
    // cylinder 256 + 5 = 261, head 1, sector 1.
    auto Chs = [](const uint8_t* B, QLabel* C, QLabel* H, QLabel* S) {
      C->setText(QString::number(((B[1] & 0xC0) << 2) | B[2]));
      H->setText(QString::number(B[0]));
      S->setText(QString::number(B[1] & 0x3F));
    };
    // Only the search makes wide entries: a drive's own table is shown as it is, whatever its flag byte.
    const bool Wide = Source == 2 && EntryBeyondMbr(R);
    if (Wide) {
      // A partition the search found past an MBR's reach: its own start and length, and the CHS an MBR
      // gives past 8 GiB.
      const uint8_t Beyond[3] = {254, 0xFF, 0xFF};
      // Such an entry is shown as not bootable without a look at its flag byte. The fixed bytes
      // come out as cylinder 1023, head 254, sector 63 for both start and end.
      E.Boot->setText(" No");
      Chs(Beyond, E.SC, E.SH, E.SS);
      Chs(Beyond, E.EC, E.EH, E.ES);
    } else {
      // Any nonzero flag counts as bootable, not just the usual 0x80.
      E.Boot->setText(R.IsActive ? " Bootable" : " No");
      Chs(R.oStartPos, E.SC, E.SH, E.SS);
      Chs(R.oEndPos, E.EC, E.EH, E.ES);
    }
    E.Offset->setText(QString::number(Wide ? EntryStart(R) : R.iStartOffset));
    E.Length->setText(QString::number(Wide ? EntryLength(R) : R.iLength));
    E.Type->setText(QString::fromStdString(PartitionIdToString(R.iType)));
  }
  return true;
}

}  // namespace kw::morrowcap
