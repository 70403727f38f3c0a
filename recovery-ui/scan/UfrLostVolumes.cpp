/*
 * Lets the user pick one of the lost partitions that a quick search turned up, and hands the
 * choice to the job as a device index and a scan mode. Init supplies the client first;
 * EngineAvailable then turns the engine's device list into rows, fills the tree and settles the
 * source disk, and EngineIsNotAvailable takes rows and engine away again. Tree items carry a row
 * number that FocusedRow resolves against FRows, and Show Files, Full Scan and Properties start
 * from that row. Without a client, starting a recovery and going back do nothing.
 */
#include "recovery-ui/scan/UfrLostVolumes.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"

namespace kw::drisket {

namespace {

// Least row height in pixels, enough for the 40 pixel device pictures; EngineAvailable goes above
// it when the font needs more.
constexpr int DEFAULT_NODE_HEIGHT = 48;

// Heading used when no row has a listed source disk; the singular text below answers a click on
// Show Files or Full Scan.
const char* const SNoSourceDisk =
    "Source disk for the following lost partitions is not found, make sure it is still exists in the system.";
const char* const SNoSourceDiskOne =
    "Source disk for the following lost partition is not found, make sure it is still exists in the system.";

// Device kinds accepted as the source of a lost volume. LostVolumeRows treats an id that leads to
// an item of another kind like a disk that is not listed.
bool IsDiskKind(Integer Kind) {
  return Kind == INDEX_PHYSICAL || Kind == INDEX_LDM || Kind == INDEX_USER || Kind == INDEX_DISK_IMAGE ||
         Kind == INDEX_DISK_COPY;
}

}  // namespace

// Filters by class name and copies pointers, so the result shares its checker objects with the
// registry.
TRawFilesCheckersArray BuildCheckersList(const TRawFilesCheckersArray& Registry) {
  TRawFilesCheckersArray Result;
  for (TRawFileChecker* C : Registry)
    if (std::string_view(C->ClassName()) != "TMP3Checker") Result.push_back(C);
  return Result;
}

TRawFilesCheckersArray BuildCheckersList() { return BuildCheckersList(RawFileCheckers()); }

// The rows hold indexes into Drives, so they fit just the list they were built from and
// EngineAvailable builds them anew on each call. A volume without a usable disk still gets a row,
// with DiskIndex left at -1 and DiskName empty.
std::vector<TLostVolumeRow> LostVolumeRows(const TDrives& Drives) {
  std::vector<TLostVolumeRow> Rows;
  for (Integer i = 0; i < Drives.GetCount(); ++i) {
    if (Drives.GetItemType(i) != INDEX_LOST_VOLUME) continue;
    TLostVolumeRow R;
    R.Name = SafeDiskText(Drives.GetFriendlyName(i));
    // The sector size is widened so that the product is computed in 64 bits: 8388608 sectors of
    // 512 bytes make 4294967296 bytes, one more than the largest unsigned 32-bit value.
    R.Capacity = QString::fromStdString(FormatDriveSize(Drives.GetSectorsCount(i) * Int64(Drives.GetSectorSize(i))));
    R.DriveIndex = i;
    // Each volume names its own disk; a disk no longer listed leaves the volume without a source.
    if (auto* V = dynamic_cast<const TSL_SimpleVolume*>(Drives.GetItem(i)); V && V->DiskAssigned) {
      const Integer Disk = Drives.GetItemIndexById(V->DiskId);
      if (Disk >= 0 && IsDiskKind(Drives.GetItemType(Disk))) {
        R.DiskIndex = Disk;
        R.DiskName = SafeDiskText(Drives.GetFriendlyName(Disk));
      }
    }
    Rows.push_back(R);
  }
  return Rows;
}

// Creates the widgets and connects the signals but loads no data: the list stays empty and the
// buttons disabled until EngineAvailable runs.
TfrLostVolumes::TfrLostVolumes(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(8, 8, 0, 0);
  Root->setSpacing(8);
  auto* Left = new QVBoxLayout;
  MainTopLabel = new QLabel(QStringLiteral("The following lost partitions were found during the quick scan on disk"),
                            this);
  MainTopLabel->setObjectName(QStringLiteral("MainTopLabel"));
  MainTopLabel->setWordWrap(true);
  QFont Bold = MainTopLabel->font();
  Bold.setBold(true);
  MainTopLabel->setFont(Bold);
  Left->addWidget(MainTopLabel);
  DrivesList = new QTreeWidget(this);
  DrivesList->setObjectName(QStringLiteral("DrivesList"));
  DrivesList->setColumnCount(2);
  // The header is replaced before it is set up, because resize modes and section sizes belong to
  // the header object and would be lost with the old one.
  DrivesList->setHeader(new TKWListHeader(DrivesList));
  DrivesList->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Capacity")});
  DrivesList->header()->setStretchLastSection(false);
  DrivesList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Room for a wide capacity text plus 12 pixels, but at least 68: a text 70 pixels wide gives 82,
  // one of 50 gives 68.
  DrivesList->header()->resizeSection(1, std::max(68, fontMetrics().horizontalAdvance(QStringLiteral("999.99 Gb")) + 12));
  DrivesList->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  DrivesList->setIconSize(QSize(40, 40));
  DrivesList->setIndentation(4);
  DrivesList->setRootIsDecorated(false);
  DrivesList->setSelectionBehavior(QAbstractItemView::SelectRows);
  DrivesList->setContextMenuPolicy(Qt::CustomContextMenu);
  SetDeviceListPalette(DrivesList);
  Left->addWidget(DrivesList, 1);
  Root->addLayout(Left, 1);

  RightPanel = new QWidget(this);
  RightPanel->setObjectName(QStringLiteral("RightPanel"));
  RightPanel->setFixedWidth(184);
  auto* Panel = new QVBoxLayout(RightPanel);
  Panel->setContentsMargins(7, 0, 8, 8);
  auto MakeLabel = [&](const char* Name, const char* Text) {
    auto* L = new QLabel(QString::fromLatin1(Text), RightPanel);
    L->setObjectName(QLatin1String(Name));
    L->setAlignment(Qt::AlignCenter);
    L->setWordWrap(true);
    Panel->addWidget(L);
    return L;
  };
  const QFontMetrics M(font());
  // Appends to the panel's layout, so the order of the calls is the order on screen. H is a
  // minimum that grows with the font: with a line height of 20, a button asked for at 24 becomes
  // 28 high. A negative Glyph means no picture.
  auto MakeButton = [&](const char* Name, const char* Caption, TqmButtonStyle* Style, int H, int Glyph) {
    auto* B = new TqmButton(RightPanel);
    B->setObjectName(QLatin1String(Name));
    B->setText(QString::fromLatin1(Caption));
    B->SetqmStyle(Style);
    B->setFixedSize(169, std::max(H, M.height() + 8));
    if (Glyph >= 0) B->SetImageIndex(Glyph);
    B->setEnabled(false);
    Panel->addWidget(B);
    return B;
  };
  TopHintLabel = MakeLabel("TopHintLabel",
                           "Select a partition on the left and click \"Show Files\" to view the list of found files.");
  ScanButton = MakeButton("ScanButton", "Show Files", Common->ButtonsBoldStyle, 39, 7);
  ScanButton->SetMargin(12);
  ScanButton->SetSpacing(12);
  Panel->addSpacing(8);
  Label1 = MakeLabel("Label1", "To find other missing partitions and possibly more files, click \"Full Scan\" to "
                               "search the entire disk.");
  FullScanButton = MakeButton("FullScanButton", "Full Scan", Common->ButtonsBoldStyle, 39, 9);
  FullScanButton->SetMargin(12);
  FullScanButton->SetSpacing(12);
  Panel->addSpacing(8);
  OptionsButton = MakeButton("OptionsButton", "Advanced Settings", Common->MinorButtonsStyle, 24, -1);
  OptionsButton->setToolTip(QStringLiteral("Tune recovery settings in \"Advanced Settings\" dialog."));
  OptionsButton->setFocusPolicy(Qt::NoFocus);
  Panel->addStretch(1);
  BackButton = MakeButton("BackButton", "Back To Devices List", Common->ButtonStyle, 31, 8);
  BackButton->SetSpacing(6);
  Root->addWidget(RightPanel);

  PopupMenu = new QMenu(this);
  MShowFiles = PopupMenu->addAction(QStringLiteral("Show Files"));
  PopupMenu->addSeparator();
  MProperties = PopupMenu->addAction(QStringLiteral("Properties"));

  connect(ScanButton, &QPushButton::clicked, this, [this] { ScanButtonClick(); });
  connect(FullScanButton, &QPushButton::clicked, this, [this] { FullScanButtonClick(); });
  connect(BackButton, &QPushButton::clicked, this, [this] { BackButtonClick(); });
  connect(OptionsButton, &QPushButton::clicked, this, [this] { OptionsButtonClick(); });
  connect(MShowFiles, &QAction::triggered, this, [this] { ScanButtonClick(); });
  connect(MProperties, &QAction::triggered, this, [this] { MPropertiesClick(); });
  connect(DrivesList, &QTreeWidget::itemDoubleClicked, this, [this] { ScanButtonClick(); });
  connect(DrivesList, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // The menu's actions work on the current item, not on the click position, so a right click on
    // a row must make it current first. A click on empty space leaves the current row as it was.
    if (QTreeWidgetItem* I = DrivesList->itemAt(At)) DrivesList->setCurrentItem(I);
    PopupMenuPopup();
    // For a scroll area Qt gives this position in viewport coordinates; mapping it through the
    // list itself would miss the header's height.
    PopupMenu->popup(DrivesList->viewport()->mapToGlobal(At));
  });
}

TfrLostVolumes::~TfrLostVolumes() = default;

void TfrLostVolumes::Tell(const QString& Text, bool Error) {
  Inform(Text, Error);
}

void TfrLostVolumes::Init(TKWClient* Client) { FClient = Client; }

void TfrLostVolumes::EngineAvailable(int32_t, TEngine* Engine) {
  FEngine = Engine ? Engine : FClient ? FClient->GetEngine() : nullptr;
  for (TqmButton* B : {ScanButton, FullScanButton, BackButton, OptionsButton}) B->setEnabled(true);
  DrivesList->setUpdatesEnabled(false);
  DrivesList->clear();
  // FRows is replaced before the items are made, since each item stores an index into it. Without
  // an engine or a device list it becomes empty.
  FRows = FEngine && FEngine->Drives() ? LostVolumeRows(*FEngine->Drives()) : std::vector<TLostVolumeRow>{};
  // The disks the rows lie on, in the order first seen.
  std::vector<int> Disks;
  for (const TLostVolumeRow& R : FRows)
    if (R.DiskIndex >= 0 && std::find(Disks.begin(), Disks.end(), R.DiskIndex) == Disks.end())
      Disks.push_back(R.DiskIndex);
  // With rows on disks 2, 5 and 2, Disks is {2, 5}, and each row then gets a second text line that
  // names its disk.
  const bool Several = Disks.size() > 1;
  for (size_t r = 0; r < FRows.size(); ++r) {
    const TLostVolumeRow& R = FRows[r];
    auto* Item = new QTreeWidgetItem(DrivesList);
    QString Name = R.Name;
    if (Several) Name += QStringLiteral("\n") + (R.DiskIndex >= 0 ? QStringLiteral("on \"%1\"").arg(R.DiskName)
                                                                  : QStringLiteral("source disk not found"));
    Item->setText(0, Name);
    Item->setText(1, R.Capacity);
    Item->setTextAlignment(1, Qt::AlignCenter);
    Item->setIcon(0, QIcon(DevicePicture(DISK_IMG_LOST, 40)));
    Item->setToolTip(0, Name);
    Item->setData(0, Qt::UserRole, int(r));
    const int Lines = Several ? 2 : 1;
    // Two lines of a 24 pixel font need 2 * 24 + 8 = 56, while two lines of a 16 pixel font need
    // 40 and so get the minimum of 48.
    const int H = std::max(DEFAULT_NODE_HEIGHT, Lines * DrivesList->fontMetrics().height() + 8);
    for (int c = 0; c < 2; ++c) Item->setSizeHint(c, QSize(0, H));
  }
  DrivesList->setUpdatesEnabled(true);
  // The source disk: the disk the job searched when volumes lie on it, else the one listed disk of the volumes.
  FSourceDiskIndex = -1;
  // With Disks {2, 5}, a searched disk 5 is taken, while a searched disk 7 leaves -1, as nothing
  // decides between 2 and 5. With Disks {2} the result is 2 whichever disk was searched.
  const int Searched = FClient ? FClient->GetDeviceIndex() : -1;
  if (std::find(Disks.begin(), Disks.end(), Searched) != Disks.end())
    FSourceDiskIndex = Searched;
  else if (Disks.size() == 1)
    FSourceDiskIndex = Disks[0];
  // This test also guards the branches below, which use FEngine unchecked: a disk in Disks comes
  // from a row, and rows exist only when there is an engine with a device list.
  if (Disks.empty()) {
    MainTopLabel->setText(QString::fromLatin1(SNoSourceDisk));
  } else if (!Several) {
    MainTopLabel->setText(QStringLiteral("The following lost partitions were found during the quick scan on disk "
                                         "\"%1\"")
                              .arg(SafeDiskText(FEngine->Drives()->GetFriendlyName(Disks[0]))));
  } else {
    QStringList Names;
    for (int D : Disks) Names << QStringLiteral("\"%1\"").arg(SafeDiskText(FEngine->Drives()->GetFriendlyName(D)));
    MainTopLabel->setText(QStringLiteral("The following lost partitions were found during the quick scan on disks ") +
                          Names.join(QStringLiteral(", ")));
  }
}

// Clearing FEngine also makes an options dialog that is still open drop its settings, because its
// callback compares FEngine with the engine it was opened for.
void TfrLostVolumes::EngineIsNotAvailable() {
  DrivesList->clear();
  FRows.clear();
  FEngine = nullptr;
  for (TqmButton* B : {ScanButton, FullScanButton, BackButton, OptionsButton}) B->setEnabled(false);
}

// The result points into FRows, so it must not be kept across EngineAvailable or
// EngineIsNotAvailable. It is null when no item is current or the stored index is out of range.
const TLostVolumeRow* TfrLostVolumes::FocusedRow() const {
  QTreeWidgetItem* I = DrivesList->currentItem();
  if (!I) return nullptr;
  const int R = I->data(0, Qt::UserRole).toInt();
  return R >= 0 && size_t(R) < FRows.size() ? &FRows[size_t(R)] : nullptr;
}

// Common way to the job for both scans: mode 1 comes with a lost volume's index from Show Files,
// mode 0 with a disk's index from Full Scan.
void TfrLostVolumes::StartRecovery(int DeviceIndex, uint8_t Mode) {
  if (FClient) FClient->StartRecovery(DeviceIndex, Mode, {&HFSAdapter}, BuildCheckersList());
}

void TfrLostVolumes::ScanButtonClick() {
  const TLostVolumeRow* Row = FocusedRow();
  if (!Row) {
    Tell(QStringLiteral("Select lost partition please."), false);
    return;
  }
  // The volume's own disk decides, not the disk of another row.
  if (Row->DiskIndex < 0) {
    Tell(QString::fromLatin1(SNoSourceDiskOne), true);
    return;
  }
  // The volume's own index is passed on; its disk index was needed just to tell that the source is
  // there.
  StartRecovery(Row->DriveIndex, 1);
}

void TfrLostVolumes::FullScanButtonClick() {
  const TLostVolumeRow* Row = FocusedRow();
  // A focused row decides even when its disk is missing: if other rows lie on disk 2, the user
  // gets the message and not an unexpected scan of disk 2.
  const int Disk = Row ? Row->DiskIndex : FSourceDiskIndex;
  if (Disk < 0) {
    Tell(QString::fromLatin1(SNoSourceDiskOne), true);
    return;
  }
  StartRecovery(Disk, 0);
}

void TfrLostVolumes::BackButtonClick() {
  if (FClient) FClient->GoBack();
}

void TfrLostVolumes::OptionsButtonClick() {
  if (!FEngine) return;
  // Opened keeps the engine the dialog started with, while FEngine is read through this when the
  // callback runs, so the two differ once the engine was withdrawn or replaced.
  OpenOptionsDlg(*FEngine, false, this, [this, Opened = FEngine](const TfmOptionsDlg& Dialog) {
    // The job may have taken the engine back while the dialog was open.
    if (FEngine == Opened) Dialog.SaveTo(*FEngine);
  });
}

void TfrLostVolumes::MPropertiesClick() {
  const TLostVolumeRow* Row = FocusedRow();
  if (!Row || Row->DriveIndex < 0 || !FEngine) return;
  ShowDiskProperties(FEngine->Drives(), Row->DriveIndex, this);
}

void TfrLostVolumes::PopupMenuPopup() {
  const TLostVolumeRow* Row = FocusedRow();
  MProperties->setEnabled(Row && Row->DriveIndex >= 0);
  // Show Files stays enabled for a volume whose source disk is missing, so that ScanButtonClick
  // can tell the user why it cannot be opened.
  MShowFiles->setEnabled(MProperties->isEnabled());
}

}  // namespace kw::drisket
