#include "parttools/UfrMbrPages.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QPointer>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmScanProgress.h"

namespace kw::morrowcap {

TUfrMbrRecoveryToolStep2::TUfrMbrRecoveryToolStep2(QWidget* Parent)
    : TBasicPage("oMbrBootBlockSelection", "Boot Block Selection", Parent) {
  auto* G = Group("  Select the Boot Block  ");
  auto* F = new QFormLayout(G);
  OsNameEdit = new QComboBox(G);
  OsNameEdit->setObjectName("OsNameEdit");
  BootNameEdit = new QComboBox(G);
  BootNameEdit->setObjectName("BootNameEdit");
  BootNameEdit->setMaxVisibleItems(15);
  F->addRow("OS Type:", OsNameEdit);
  F->addRow("Boot Type:", BootNameEdit);
  connect(OsNameEdit, &QComboBox::currentIndexChanged, this, [this] { FillBootNames(); });
}

void TUfrMbrRecoveryToolStep2::FillBootNames() {
  BootNameEdit->clear();
  if (OsNameEdit->currentIndex() < 0 || !g_GetBootName) return;
  for (int32_t i = 0; i <= 32; ++i) {
    char Buffer[257] = {};
    if (!g_GetBootName(OsNameEdit->currentIndex(), i, Buffer, 256)) break;
    BootNameEdit->addItem(QString::fromLocal8Bit(Buffer, int(strnlen(Buffer, 256))));
  }
}

TUfrMbrScan::TUfrMbrScan(QWidget* Parent) : TBasicPage("oMbrScan", "Partition table", Parent) {
  auto* G = Group("  Partition Table  ");
  auto* L = new QGridLayout(G);
  RadioButton1 = new QRadioButton("Use the existing Table", G);
  RadioButton1->setObjectName("RadioButton1");
  RadioButton1->setChecked(true);
  RadioButton2 = new QRadioButton("Recover Partition Table", G);
  RadioButton2->setObjectName("RadioButton2");
  Label4 = new QLabel("Choose the Precision of Recovery", G);
  Label4->setObjectName("Label4");
  EditSearchPrecision = new QComboBox(G);
  EditSearchPrecision->setObjectName("EditSearchPrecision");
  EditSearchPrecision->addItems({"Basic precision", "Middle precision", "Highest precision"});
  EditSearchPrecision->setCurrentIndex(-1);
  qmStartScan = MakeButton("qmStartScan", "Start Scan", "system-search", G);
  qmButton3 = MakeButton("qmButton3", "Show the Table", "view-list", G);
  L->addWidget(RadioButton1, 0, 0, 1, 2);
  L->addWidget(RadioButton2, 1, 0, 1, 2);
  L->addWidget(Label4, 2, 0, 1, 2);
  L->addWidget(EditSearchPrecision, 3, 0);
  L->addWidget(qmStartScan, 3, 1);
  L->addWidget(qmButton3, 4, 1);
  L->setRowStretch(5, 1);
  connect(qmButton3, &QPushButton::clicked, this, [this] { ShowTable(); });
  connect(RadioButton1, &QRadioButton::toggled, this, [this] { UpdateState(); });
  connect(RadioButton2, &QRadioButton::toggled, this, [this] { UpdateState(); });
  connect(qmStartScan, &QPushButton::clicked, this, [this] {
    if (EditSearchPrecision->currentIndex() < 0) {
      ShowMessage(this, AppTitle(), "The precision of Search isn`t defined");
      return;
    }
    g_oScanParam.iPrecigionType = uint32_t(EditSearchPrecision->currentIndex() + 1);
    RunSearch();
  });
  UpdateState();
}

void TUfrMbrScan::UpdateState() {
  const bool Recover = RadioButton2->isChecked();
  EditSearchPrecision->setEnabled(Recover);
  qmStartScan->setEnabled(Recover);
  Label4->setEnabled(Recover);
  ContinueButton()->setEnabled(!Recover || bIsPartitionFound);
}

void TUfrMbrScan::RunSearch() {
  auto* Dlg = new TScanProgress(this);
  OpenModal(Dlg, [this, Dlg](int) {
    const bool Found = Dlg->IsScanDone();
    // The recovered table is shown before it can be written.
    if (Found) ShowTable();
    bIsPartitionFound = Found;
    UpdateState();
  });
}

void TUfrMbrScan::ShowTable() {
  auto* Viewer = new TPartitionTableViewer(this);
  if (!Viewer->LoadPartitionTable(RadioButton2->isChecked() ? 2 : 1)) {
    delete Viewer;
    return;
  }
  OpenModal(Viewer, {});
}

namespace {
enum TRunState : int { rsRunning, rsWriting, rsCancelled, rsEnded };
}  // namespace

// Whichever of Cancel and the write comes first wins the state.
struct TUfrMbrWrite::TRun {
  std::atomic<int> State{rsRunning};
};

namespace {

// The workers of every page, also those a closed page left behind: the module's end cancels and joins
// them. Never freed, since a worker stuck in the library may outlive the statics of the program.
struct TWorkerList {
  std::mutex Lock;
  std::condition_variable Left;
  std::vector<std::pair<std::shared_ptr<TUfrMbrWrite::TRun>, std::thread>> Orphans;
};

TWorkerList& Workers() {
  static auto* List = new TWorkerList;
  return *List;
}

// The worker's last act in the chain; what it still does afterwards is only leaving the thread.
void MarkEnded(TUfrMbrWrite::TRun& Run) {
  TWorkerList& W = Workers();
  {
    std::lock_guard L(W.Lock);
    Run.State = rsEnded;
  }
  W.Left.notify_all();
}

void CancelIfRunning(TUfrMbrWrite::TRun& Run) {
  int Running = rsRunning;
  Run.State.compare_exchange_strong(Running, rsCancelled);
}

// The library's entries the chain calls, taken once when it starts so a rebinding never reaches it midway.
struct TMbrEntries {
  TSelectBootId Select = g_SelectBootType;
  TReadBootRecord Read = g_ReadBootRecord;
  TSaveBackup Save = g_SaveBackup;
  TLoadBackupFile Load = g_LoadBackupFile;
  TCompileMbr Compile = g_CompileMbr;
  TWriteMbr Write = g_WriteMbr;
};

}  // namespace

TUfrMbrWrite::TUfrMbrWrite(QWidget* Parent) : TBasicPage("oMbrBootRecordUpdate", "Update the Master Boot Record", Parent) {
  auto* G = Group("  Update the Boot Record  ");
  auto* L = new QGridLayout(G);
  const char* Names[5] = {"Read Current Boot Record:", "Save Backup file:", "Read MBR Template:",
                          "Compile Partition Table:", "Update the Boot Record:"};
  for (int i = 0; i < 5; ++i) {
    L->addWidget(new QLabel(Names[i], G), i, 0);
    lblResult[size_t(i)] = new QLabel(G);
    lblResult[size_t(i)]->setObjectName(QString("lblResultStep%1").arg(i + 1));
    lblResult[size_t(i)]->setFrameShape(QFrame::Panel);
    lblResult[size_t(i)]->setFrameShadow(QFrame::Sunken);
    lblResult[size_t(i)]->setWordWrap(true);
    L->addWidget(lblResult[size_t(i)], i, 1);
  }
  qmCancel = MakeButton("qmCancel", "Cancel", "process-stop", G);
  qmCancel->setToolTip("Stop before the Boot Record is written");
  qmCancel->hide();
  L->addWidget(qmCancel, 5, 1, Qt::AlignRight);
  L->setColumnStretch(1, 1);
  L->setRowStretch(6, 1);
  connect(qmCancel, &QPushButton::clicked, this, [this] { CancelWrite(); });
  // The write button stands in the place of Continue.
  qmButton2 = ContinueButton();
  qmButton2->setText("Write");
  qmButton2->setToolTip("Perform the write process");
}

TUfrMbrWrite::~TUfrMbrWrite() {
  if (FLastRun) CancelIfRunning(*FLastRun);
  if (!FWorker.joinable()) return;
  if (FLastRun && FLastRun->State == rsEnded) {
    FWorker.join();
    return;
  }
  // A step stuck in the library (a backup place that never answers) must not hold the window's end:
  // the worker goes to the module's list, which joins it before the module's code goes away.
  TWorkerList& W = Workers();
  std::lock_guard L(W.Lock);
  W.Orphans.emplace_back(FLastRun, std::move(FWorker));
}

bool TUfrMbrWrite::OutwaitWorkers(std::chrono::milliseconds Bound) {
  TWorkerList& W = Workers();
  std::vector<std::thread> Ended;
  bool AllEnded = false;
  {
    std::unique_lock L(W.Lock);
    for (auto& [Run, Thread] : W.Orphans) CancelIfRunning(*Run);
    AllEnded = W.Left.wait_for(L, Bound, [&W] {
      return std::all_of(W.Orphans.begin(), W.Orphans.end(), [](const auto& O) { return O.first->State == rsEnded; });
    });
    auto Stuck = std::stable_partition(W.Orphans.begin(), W.Orphans.end(),
                                       [](const auto& O) { return O.first->State == rsEnded; });
    for (auto It = W.Orphans.begin(); It != Stuck; ++It) Ended.push_back(std::move(It->second));
    W.Orphans.erase(W.Orphans.begin(), Stuck);
  }
  for (std::thread& T : Ended) T.join();
  // Their last answers, queued to the GUI thread, are run (and dropped) while their code is still here.
  if (qApp) QCoreApplication::sendPostedEvents(qApp, QEvent::MetaCall);
  return AllEnded;
}

bool TUfrMbrWrite::WorkerRunning() const { return FWorker.joinable() && FLastRun && FLastRun->State != rsEnded; }

void TUfrMbrWrite::ClearResults() {
  for (QLabel* L : lblResult) L->clear();
}

void TUfrMbrWrite::SetRunning(bool On) {
  qmCancel->setVisible(On);
  qmCancel->setEnabled(On);
  qmButton2->setEnabled(!On);
  BackButton()->setEnabled(!On);
}

bool TUfrMbrWrite::StartWrite(const TMbrWriteParams& Params) {
  if (WorkerRunning()) return false;
  if (FWorker.joinable()) FWorker.join();
  auto Run = std::make_shared<TRun>();
  FRun = FLastRun = Run;
  SetRunning(true);
  QPointer<TUfrMbrWrite> Self(this);
  // Each step's answer goes to the page on the GUI thread; a page gone or a run cancelled takes none.
  auto Report = [Self, Run](int Line, const QString& Text) {
    QMetaObject::invokeMethod(
        qApp, [Self, Run, Line, Text] {
          if (Self) Self->StepEnded(Run, Line, Text);
        },
        Qt::QueuedConnection);
  };
  FWorker = std::thread([Run, Report, P = Params, E = TMbrEntries{}] {
    char Msg[256] = {};
    auto Step = [&](int Line, int32_t Result) {
      Report(Line, Result ? QString("Done") : Msg255(Msg, 255));
      std::memset(Msg, 0, sizeof Msg);
      return Result != 0 && Run->State == rsRunning;
    };
    [&] {
      int32_t Start = 0, Count = 0;
      if (!Step(3, E.Select ? E.Select(int32_t(P.OsId), int32_t(P.BootId), &Start, &Count, Msg, 255) : 0))
        return;
      if (!Step(1, E.Read(P.Drive, Msg, 255))) return;
      if (!Step(2, E.Save(P.Drive, uint64_t(uint32_t(Start)), uint64_t(uint32_t(Count)), P.BackupAddress.c_str(),
                                "Backup of Boot Block with MBR", P.BackupType, P.UserName.c_str(),
                                P.UserPasswd.c_str(), Msg, 255)))
        return;
      const int32_t Compiled = P.WriteType == 2 ? E.Load(P.BackupFileName.c_str(), Msg, 255)
                                               : E.Compile(int32_t(P.CompilationType), Msg, 255);
      if (!Step(4, Compiled)) return;
      // The last moment Cancel is honoured: once writing, the write runs to its end.
      int Running = rsRunning;
      if (!Run->State.compare_exchange_strong(Running, rsWriting)) return;
      Step(5, E.Write(P.Drive, Msg, 255));
    }();
    Report(0, QString());
    MarkEnded(*Run);
  });
  return true;
}

void TUfrMbrWrite::StepEnded(const std::shared_ptr<TRun>& Run, int Line, const QString& Text) {
  if (Run != FRun) return;
  if (Line > 0) {
    lblResult[size_t(Line - 1)]->setText(Text);
    return;
  }
  FRun.reset();
  SetRunning(false);
  emit writeEnded();
}

void TUfrMbrWrite::CancelWrite() {
  if (!FRun) return;
  int Running = rsRunning;
  // Too late once the write has begun: the run ends by itself.
  if (!FRun->State.compare_exchange_strong(Running, rsCancelled)) return;
  FRun.reset();
  for (QLabel* L : lblResult)
    if (L->text().isEmpty()) L->setText("Cancelled");
  SetRunning(false);
  emit writeEnded();
}

}  // namespace kw::morrowcap
