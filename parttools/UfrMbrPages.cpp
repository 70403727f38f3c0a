#include "parttools/UfrMbrPages.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>

#include <cstring>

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
    bIsPartitionFound = RunSearch();
    UpdateState();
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

bool TUfrMbrScan::RunSearch() {
  bool Found = false;
  {
    TScanProgress Dlg(this);
    ExecModal(&Dlg);
    Found = Dlg.IsScanDone();
  }
  // The recovered table is shown before it can be written.
  if (Found) ShowTable();
  return Found;
}

void TUfrMbrScan::ShowTable() {
  TPartitionTableViewer Viewer(this);
  if (!Viewer.LoadPartitionTable(RadioButton2->isChecked() ? 2 : 1)) return;
  ExecModal(&Viewer);
}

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
  L->setColumnStretch(1, 1);
  L->setRowStretch(5, 1);
  // The write button stands in the place of Continue.
  qmButton2 = ContinueButton();
  qmButton2->setText("Write");
  qmButton2->setToolTip("Perform the write process");
}

void TUfrMbrWrite::ClearResults() {
  for (QLabel* L : lblResult) L->clear();
}

}  // namespace kw::morrowcap
