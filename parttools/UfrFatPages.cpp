/*
 * Checks a drive's partition entries, runs the library's boot-sector rebuild and shows the results
 * on three wizard pages. The first page fills its tree from a partition list and copies the chosen
 * entry's values into its own fields. The second hands one state block to the library and then
 * learns about progress only by reading that block from a timer, so the block has to stay in place
 * until the job reports its end. From the rebuilt sector it makes two text lines of FAT
 * parameters. The last page displays two such lines beside three step labels. A page object is
 * reusable: LoadPartitions or Init prepares it for the next drive or partition.
 */
#include "parttools/UfrFatPages.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QPalette>

#include <cstring>

#include "parttools/RecoveryLibrary.h"

namespace kw::morrowcap {

namespace {

// Holds the entry's index in oPartitionsList, so a node can be traced back without parsing its
// text.
constexpr int RoleEntry = Qt::UserRole + 1;

// Changes only the text colour: the label's current palette is copied, altered and set back, which
// keeps its other colours.
void Colour(QLabel* L, QColor C) {
  QPalette P = L->palette();
  P.setColor(QPalette::WindowText, C);
  L->setPalette(P);
}

// Built byte by byte, so B needs no alignment and the host's byte order plays no part: bytes 00 02
// give 0x0200, which is 512.
uint16_t Le16(const uint8_t* B) { return uint16_t(B[0] | (B[1] << 8)); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Le32(const uint8_t* B) { return uint32_t(B[0]) | (uint32_t(B[1]) << 8) | (uint32_t(B[2]) << 16) | (uint32_t(B[3]) << 24); }

}  // namespace

// The first matching test decides, and the comma operator returns the number after setting Text.
// Length comes before type, so an entry of type 0 and length 0 is refused with 3, while type 0
// with length 512 gives 2. Text stays empty for state 1.
int FatCheckPartition(uint32_t Index, uint32_t Type, uint32_t Length, std::string& Text) {
  Text.clear();
  if (Index >= 32) return Text = "System error. Cannot process the partition", 3;
  if (Length <= 511) return Text = "The size of partition is too small for FAT File System", 3;
  if (Type != 0 && IsPartiotionFat(Type)) return 1;
  if (Type != 0) return Text = "The type of partition is wrong.", 3;
  return Text = "The type of partition isn't defined", 2;
}

TUfrFatToolPartitionSelection::TUfrFatToolPartitionSelection(QWidget* Parent)
    : TBasicPage("oFatToolPartitionSelection", "Partitions list on the selected drive", Parent) {
  auto* G = Group("  Partitions list  ");
  auto* L = new QVBoxLayout(G);
  Tree = MakePartitionsList("Partitions", G);
  L->addWidget(Tree);
  lblErrorState = new QLabel(G);
  lblErrorState->setObjectName("lblErrorState");
  lblErrorState->setWordWrap(true);
  L->addWidget(lblErrorState);
  // Follows the current item rather than clicks, so moving by keyboard updates the choice as well.
  connect(Tree, &QTreeWidget::currentItemChanged, this, [this] { FocusChanged(); });
}

// Continue is disabled first and comes back only through FocusChanged, once an acceptable entry of
// the new list is current.
void TUfrFatToolPartitionSelection::LoadPartitions(uint32_t DriveId) {
  ContinueButton()->setEnabled(false);
  oPartitionsList = TPartitionsList{};
  if (!g_oGetPartitionsList || !g_oGetPartitionsList(int32_t(DriveId), &oPartitionsList)) return;
  iActiveItemsCnt = 0;
  // Any nonzero flag counts as one, whatever its value. The sum is the number of leading entries
  // to list, with a floor of four: two flags set still give four rows, six give six.
  for (uint8_t V : oPartitionsList.iIsDataValid) iActiveItemsCnt += V ? 1 : 0;
  if (iActiveItemsCnt < 4) iActiveItemsCnt = 4;
  Tree->clear();
  for (uint32_t i = 0; i < iActiveItemsCnt && i < 32; ++i) {
    const std::string Text = PartitionIdToString(oPartitionsList.iPartititionType[i]) + "; Started at: " +
                             std::to_string(oPartitionsList.iStartOffset[i]) + "; Length: " +
                             std::to_string(oPartitionsList.iPartitionLength[i]);
    std::string Why;
    // Only the state is used here, for the icon; the reason in Why is dropped because FocusChanged
    // runs the same check again for the chosen entry.
    const int State = FatCheckPartition(i, oPartitionsList.iPartititionType[i], oPartitionsList.iPartitionLength[i], Why);
    auto* Node = new QTreeWidgetItem(Tree, {QString::fromStdString(Text)});
    Node->setData(0, RoleEntry, i);
    Node->setIcon(0, QIcon::fromTheme(State == 1 ? "emblem-ok-symbolic" : State == 2 ? "dialog-question-symbolic"
                                                                                    : "dialog-error-symbolic"));
  }
}

// The stored index is looked up in oPartitionsList, so that list must still be the one the tree
// was filled from. With no current item, the earlier selection and the button stay as they were.
void TUfrFatToolPartitionSelection::FocusChanged() {
  const QTreeWidgetItem* Node = Tree->currentItem();
  if (!Node) return;
  const uint32_t i = Node->data(0, RoleEntry).toUInt();
  iSelectedPartitionId = i;
  iPartitionType = oPartitionsList.iPartititionType[i];
  iPartitionOffset = oPartitionsList.iStartOffset[i];
  iPartitionLength = oPartitionsList.iPartitionLength[i];
  std::string Text;
  const int State = FatCheckPartition(i, iPartitionType, iPartitionLength, Text);
  lblErrorState->setText(QString::fromStdString(Text));
  // State 2, an undefined type, shows its notice in green and still lets the user continue; only
  // state 3 blocks.
  Colour(lblErrorState, State == 3 ? QColor(0xFF, 0, 0) : QColor(0, 0x80, 0));
  ContinueButton()->setEnabled(State != 3);
}

TUfrFatBootRecovery::TUfrFatBootRecovery(QWidget* Parent)
    : TBasicPage("oFatToolBootRecovery", "Recovery of Boot Record", Parent) {
  auto* G = Group("  Recovery of Boot Record  ");
  auto* L = new QGridLayout(G);
  qmStartFatRecovery = MakeButton("qmStartFatRecovery", "Start the Recovery of Boot Block", "media-playback-start", G);
  qmStartFatRecovery->setToolTip("Start / Stop the Recovery process");
  L->addWidget(qmStartFatRecovery, 0, 0, 1, 2);
  const char* Names[4] = {"Analyzing:", "Recovery:", "Testing:", "Boot Block:"};
  const char* Objects[4] = {"lblAnalyzingState", "lblRecoveryState", "lblTestingResult", "lblBootBlock"};
  // Grid row 0 holds the start button, hence i + 1. The label order must match the order of the
  // step messages in Tick.
  for (int i = 0; i < 4; ++i) {
    L->addWidget(new QLabel(Names[i], G), i + 1, 0);
    lblState[size_t(i)] = new QLabel(G);
    lblState[size_t(i)]->setObjectName(Objects[i]);
    lblState[size_t(i)]->setWordWrap(true);
    L->addWidget(lblState[size_t(i)], i + 1, 1);
  }
  L->setColumnStretch(1, 1);
  L->setRowStretch(5, 1);
  oTmrRecoveryState = new QTimer(this);
  oTmrRecoveryState->setInterval(500);
  connect(oTmrRecoveryState, &QTimer::timeout, this, [this] { Tick(); });
  connect(qmStartFatRecovery, &QPushButton::clicked, this, [this] { StartStop(); });
}

// Call it only while no job runs, since it overwrites the state block through which a running job
// reports.
void TUfrFatBootRecovery::Init(uint32_t DriveId, uint32_t PartitionId) {
  iDriveId = DriveId;
  iPartitionId = PartitionId;
  oRecoveryState = TFatRecoveryThreadState{};
  iScanSate = 0;
  qmStartFatRecovery->setEnabled(true);
  qmStartFatRecovery->setText("Start the Recovery of Boot Block");
  ContinueButton()->setEnabled(false);
  for (QLabel* L : lblState) L->clear();
  oInfoLine1.clear();
  oInfoLine2.clear();
}

// iScanSate is 0 when idle and 1 during a run, so the same button starts and cancels.
void TUfrFatBootRecovery::StartStop() {
  if (iScanSate == 0) {
    // A fresh block clears the previous run's iRecoveryDone, which would otherwise end the new run
    // at its first tick. The ids are filled in after this reset and before the library gets the
    // address.
    oRecoveryState = TFatRecoveryThreadState{};
    oTmrRecoveryState->start();
    BackButton()->setEnabled(false);
    ContinueButton()->setEnabled(false);
    oRecoveryState.iDriveId = iDriveId;
    oRecoveryState.iPartitionId = iPartitionId;
    if (g_pFatRecoverBootRecord) g_pFatRecoverBootRecord(&oRecoveryState);
    qmStartFatRecovery->setText("Cancel the Recovery process");
    iScanSate = 1;
  } else {
    // Cancelling is only a request: the button stays disabled and the timer keeps running until
    // Tick sees iRecoveryDone.
    qmStartFatRecovery->setEnabled(false);
    oRecoveryState.iRequestForStop = 1;
  }
}

// The labels are refreshed before the end is tested, so the last messages of a finished job still
// appear.
void TUfrFatBootRecovery::Tick() {
  const TFatRecoveryThreadState& R = oRecoveryState;
  const char* Texts[4] = {R.oMsgStep1, R.oMsgStep2, R.oMsgStep3, R.oMsgStep4};
  const uint32_t Colours[4] = {R.iStep1Color, R.iStep2Color, R.iStep3Color, R.iStep4Color};
  for (int i = 0; i < 4; ++i) {
    // At most 128 bytes are read, even if a message has no terminating NUL.
    lblState[size_t(i)]->setText(QString::fromLocal8Bit(Texts[i], int(strnlen(Texts[i], 128))));
    const uint32_t C = Colours[i];
    Colour(lblState[size_t(i)], C == 1 ? QColor(0x80, 0x80, 0) : C == 2 ? QColor(0xFF, 0, 0)
                                : C == 3 ? QColor(0, 0x80, 0) : QColor(Qt::black));
  }
  if (!R.iRecoveryDone) return;
  iScanSate = 0;
  oTmrRecoveryState->stop();
  qmStartFatRecovery->setText("Start the Recovery of Boot Block");
  qmStartFatRecovery->setEnabled(true);
  BackButton()->setEnabled(true);
  ContinueButton()->setEnabled(false);
  // Any nonzero iRecoveryDone ends the run, but only 100 with a sector of at least 512 bytes
  // enables Continue. The size test also covers the reads below, which reach byte 39.
  if (R.iRecoveryDone != 100 || !R.pNewBootContent || R.iAllocSize < 512) return;
  const uint8_t* B = R.pNewBootContent;
  // An iFsType outside 100 to 102 just leaves the name out. The numbers come from the boot
  // sector's standard fields; bytes 20 00 (hex) at offset 14, for example, print as 32 reserved
  // sectors.
  oInfoLine1 = R.iFsType == 100 ? "FAT12; " : R.iFsType == 101 ? "FAT16; " : R.iFsType == 102 ? "FAT32; " : "";
  oInfoLine1 += "Sectors Per Cluster: " + std::to_string(B[13]) + "; Reserved Sectors: " + std::to_string(Le16(B + 14)) + "; ";
  oInfoLine2 = "FATs Counter: " + std::to_string(B[16]) + "; ";
  if (Le16(B + 22)) oInfoLine2 += "Sectors Per FAT: " + std::to_string(Le16(B + 22)) + "; ";
  if (Le32(B + 36)) oInfoLine2 += "Sectors per FAT: " + std::to_string(Le32(B + 36)) + "; ";
  ContinueButton()->setEnabled(true);
}

TUfrFatBootWrite::TUfrFatBootWrite(QWidget* Parent)
    : TBasicPage("oFatToolBootWrite", "Update the Boot Block of FAT File System", Parent) {
  auto* G = Group("  FAT Parameters  ");
  auto* Column = new QVBoxLayout(G);
  auto* F = new QFormLayout;
  Column->addLayout(F);
  lblDetalization1 = new QLabel(G);
  lblDetalization1->setObjectName("lblDetalization1");
  lblDetalization2 = new QLabel(G);
  lblDetalization2->setObjectName("lblDetalization2");
  lblDetalization1->setWordWrap(true);
  lblDetalization2->setWordWrap(true);
  F->addRow("Detalisation:", lblDetalization1);
  F->addRow("Detalisation:", lblDetalization2);
  const char* Names[3] = {"Read the Original Boot Block:", "Backup of Original Boot Block:", "Update the Boot Block:"};
  // Object names count from 1 and the array from 0: lblStep[0] is found as "lblStep1".
  for (int i = 0; i < 3; ++i) {
    lblStep[size_t(i)] = new QLabel(G);
    lblStep[size_t(i)]->setObjectName(QString("lblStep%1").arg(i + 1));
    lblStep[size_t(i)]->setWordWrap(true);
    F->addRow(Names[i], lblStep[size_t(i)]);
  }
  lblNotWritten = new QLabel(G);
  lblNotWritten->setObjectName("lblNotWritten");
  lblNotWritten->setWordWrap(true);
  Column->addWidget(lblNotWritten);
  Column->addStretch(1);
  ContinueButton()->setText("Write");
}

// Clears what an earlier visit left, including the step texts, the notice and iWriteState, and
// sets the button caption again in case it was changed since construction.
void TUfrFatBootWrite::Init(const std::string& Line1, const std::string& Line2) {
  lblDetalization1->setText(QString::fromStdString(Line1));
  lblDetalization2->setText(QString::fromStdString(Line2));
  for (QLabel* L : lblStep) L->clear();
  lblNotWritten->clear();
  iWriteState = 0;
  ContinueButton()->setText("Write");
  ContinueButton()->setToolTip("Perform the Update of FAT Boot Block");
}

}  // namespace kw::morrowcap
