/*
 * Turns the engine's device tree into a flat list of rows, shows them in a tree widget and acts on
 * the focused one. DeviceRows picks one of three shapes by module id and links nested rows by
 * index. EngineAvailable puts the previous session's row in front, keeps the result in FRows and
 * gives each tree item its index there, which FocusedRow reads back for the handlers. Init and
 * SetSessionFolder must run before EngineAvailable, which reads what they set. Dialogs answer
 * later through callbacks, so these check FEngine again before they touch the engine.
 */
#include "recovery-ui/devices/UfrHddDrives.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "engine/carving/KWRawRecovery.h"
#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/jobs/KWClient.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"

namespace kw::drisket {

namespace {

// The least height of a row in pixels: the 40-pixel picture plus 8. UpdateRowHeights goes above it
// only for long Information texts.
constexpr int DEFAULT_NODE_HEIGHT = 48;

const char* const SStartHint = "Click Recover button when you have the device selected";
const char* const SContinueHint = "Click the Continue button to load previous recovery results";

QString Q(const std::string& S) { return QString::fromStdString(S); }

// DeviceRows leaves out a physical disk for which this holds, since the disk copy gets a row of
// its own. An item that is not a tree has no children, so the answer is false.
bool HasDiskCopyChild(const TStaticLeaf* Item) {
  auto* Tree = dynamic_cast<const TStaticTree*>(Item);
  if (!Tree) return false;
  for (Integer i = 0; i < Tree->ChildrensCount(); ++i)
    if (dynamic_cast<const TST_DiskCopy*>(Tree->Childrens(i))) return true;
  return false;
}

// One-component, one-partition LDM volume: the disk of that partition (-1 none); Multi when it is a
// multi-part volume.
int LDMSingleDisk(const TDrives& Drives, const TST_LDMVolume* V, bool& Multi) {
  // Multi is the real answer for several callers, so it is set on each path. No volume or no
  // components gives -1 with Multi false, which the nested list treats as a volume without a known
  // disk.
  Multi = false;
  if (!V) return -1;
  const Integer C = V->GetComponentsCount();
  if (C > 1) {
    Multi = true;
    return -1;
  }
  // Two components, or one component with three partitions, count as multi-part; one component
  // with one partition goes on to the disk lookup.
  if (C == 1) {
    const TST_LDMComponent* Comp = V->GetComponents(0);
    const Integer P = Comp ? Comp->GetPartitionsCount() : 0;
    if (P >= 2) {
      Multi = true;
      return -1;
    }
    // DiskItemId is read only when a disk is assigned; otherwise the result stays -1 and the
    // volume becomes a root row.
    if (P == 1 && Comp->GetPartitions(0)->DiskAssigned)
      return Drives.GetItemIndexById(Comp->GetPartitions(0)->DiskItemId);
  }
  return -1;
}

QString DiskInfo(const TDrives& Drives, int Index) {
  QString S = Q(Drives.GetVolumesStr(Index));
  // Each entry gets its own line in the Information column; UpdateRowHeights then makes the row
  // tall enough for them.
  S.replace(QStringLiteral("; "), QStringLiteral(";\n"));
  return S;
}

QString VolumeInfo(const TDrives& Drives, int Index) {
  QString S = Q(Drives.GetLocationStr(Index));
  S.replace(QStringLiteral("; "), QStringLiteral(";\n"));
  return S;
}

QString Capacity(const TDrives& Drives, int Index) {
  // The cast makes the product 64 bits wide: 8,388,608 sectors of 512 bytes are already
  // 4,294,967,296 bytes, one more than an unsigned 32-bit number holds.
  return Q(FormatDriveSize(Drives.GetSectorsCount(Index) * Int64(Drives.GetSectorSize(Index))));
}

int SimpleVolumeKind(const TDrives& Drives, int Index, bool ByCarrier) {
  const int Parent = Drives.GetItemParent(Index);
  // With ByCarrier, a parent that is a disk copy or an image decides the picture before the
  // removable flag is asked. A volume without a parent, or on another kind of parent, falls
  // through to that flag.
  if (ByCarrier && Parent >= 0) {
    if (Drives.GetItemType(Parent) == INDEX_DISK_COPY) return DISK_IMG_DISKCPY_LOGICAL;
    if (Drives.GetItemType(Parent) == INDEX_DISK_IMAGE) return DISK_IMG_DISKIMG_LOGICAL;
  }
  return Drives.GetIsRemovable(Index) ? DISK_IMG_REMOVABLE : DISK_IMG_LOGICAL;
}

// The last Count parts of a path ("b/disk.img" for 2), the whole path when it has fewer.
QString PathTail(const std::filesystem::path& Path, size_t Count) {
  std::vector<std::string> Parts;
  // Iterating an absolute path yields "/" first, and a trailing slash yields an empty part.
  // Neither is a name, so they must not use up Count.
  for (const auto& P : Path)
    if (!P.empty() && P != "/") Parts.push_back(P.string());
  const size_t From = Parts.size() > Count ? Parts.size() - Count : 0;
  // The leading slash returns only when nothing was cut: "/a/disk.img" stays whole for Count 2,
  // while "/a/b/disk.img" becomes "b/disk.img".
  QString Tail = From == 0 && Path.is_absolute() ? QStringLiteral("/") : QString();
  for (size_t i = From; i < Parts.size(); ++i) Tail += (i > From ? QStringLiteral("/") : QString()) + Q(Parts[i]);
  return Tail;
}

// Disk images of the same name would be identical rows: each such row names as much of its file's path
// as tells it from the others.
void DistinguishImageRows(std::vector<TDeviceRow>& Rows, const TDrives& Drives) {
  // Row numbers are collected by displayed name, so the rows can be renamed in place without
  // changing their order or the ParentRow links.
  std::map<QString, std::vector<size_t>> ByName;
  for (size_t r = 0; r < Rows.size(); ++r)
    if (Rows[r].DriveIndex >= 0 && Drives.GetItemType(Rows[r].DriveIndex) == INDEX_DISK_IMAGE)
      ByName[Rows[r].Name].push_back(r);
  for (const auto& [Name, Same] : ByName) {
    if (Same.size() < 2) continue;
    // Files runs parallel to Same: Files[k] is the path of row Same[k]. A failed cast still adds
    // an empty path to keep the two in step.
    std::vector<std::filesystem::path> Files;
    for (size_t r : Same) {
      auto* Image = dynamic_cast<const TST_DiskImage*>(Drives.GetItem(Rows[r].DriveIndex));
      // The first file of the image: the main name of a raw image carries its reader's prefix.
      const std::string File = !Image ? std::string() : Image->FFilesList.empty() ? Image->FMainFile : Image->FFilesList[0];
      Files.push_back(File);
    }
    // The tail grows until it differs for each file. "/mnt/a/x/disk.img" and "/mnt/b/x/disk.img"
    // both give "x/disk.img" for 2, but "a/x/disk.img" and "b/x/disk.img" for 3.
    size_t Count = 2;
    for (;; ++Count) {
      std::set<QString> Tails;
      size_t Longest = 0;
      for (const auto& F : Files) {
        Tails.insert(PathTail(F, Count));
        Longest = std::max<size_t>(Longest, size_t(std::distance(F.begin(), F.end())));
      }
      // The second condition ends the loop when the same path occurs twice: once Count covers the
      // longest path, the tails are whole paths and more parts cannot tell them apart.
      if (Tails.size() == Files.size() || Count >= Longest) break;
    }
    for (size_t k = 0; k < Same.size(); ++k) {
      auto* Image = dynamic_cast<const TST_DiskImage*>(Drives.GetItem(Rows[Same[k]].DriveIndex));
      // A friendly name that is just the file name is replaced, because the tail already ends with
      // it. Another name is kept and gets the tail in brackets, as in "Backup (b/disk.img)".
      const QString Tail = PathTail(Files[k], Count);
      if (Image && Image->FDiskFriendlyName == Files[k].filename().string())
        Rows[Same[k]].Name = QStringLiteral("Image, ") + Tail;
      else
        Rows[Same[k]].Name += QStringLiteral(" (") + Tail + QStringLiteral(")");
    }
  }
}

}  // namespace

QString UnreadableDrivesText(const TDrives& Drives) {
  // The empty text is what tells EngineAvailable to hide the label or to use its own note instead.
  if (Drives.UnreadableDrives.empty()) return {};
  QString Text = QStringLiteral("These drives cannot be read and are not listed:");
  // The four texts go into one arg call, which fills the places in a single pass, so a "%1" inside
  // a device name is not taken for a place to fill.
  for (const TUnreadableDrive& U : Drives.UnreadableDrives)
    Text += QStringLiteral("\n%1 (%2, %3): %4")
                .arg(Q(U.DevNode), Q(U.Name), Q(FormatDriveSize(U.SizeInBytes)), Q(U.Reason));
  return Text;
}

std::vector<TDeviceRow> DeviceRows(int ModuleId, const TDrives& Drives) {
  std::vector<TDeviceRow> Rows;
  const int Count = Drives.GetCount();
  // Disk rows are always root rows. Info is false for the nested list, where the volumes below the
  // disk take the place of the text.
  auto Disk = [&](int i, int Kind, bool Info) {
    Rows.push_back({Q(Drives.GetFriendlyName(i)), Capacity(Drives, i), Info ? DiskInfo(Drives, i) : QString(), Kind,
                    i, -1});
  };
  // Only a root volume tells its location; for a nested one the row above it already shows the
  // disk.
  auto Volume = [&](int i, int Kind, int ParentRow) {
    Rows.push_back({Q(Drives.GetFriendlyName(i)), Capacity(Drives, i),
                    ParentRow < 0 ? VolumeInfo(Drives, i) : QString(), Kind, i, ParentRow});
  };
  // Disks and multi-part volumes: the whole list of modules 1 and 12 and the first pass of module 9.
  auto DisksAndSets = [&](bool WithSimpleVolumes, bool Info) {
    // Rows are appended in device index order, and the second pass of the nested list relies on
    // these rows being present before it looks for parents.
    for (int i = 0; i < Count; ++i) {
      TStaticLeaf* Item = Drives.GetItem(i);
      bool Multi = false;
      switch (Drives.GetItemType(i)) {
        case INDEX_PHYSICAL:
          if (!HasDiskCopyChild(Item)) Disk(i, Drives.GetIsRemovable(i) ? DISK_IMG_REMOVABLE : DISK_IMG_HDD, Info);
          break;
        case INDEX_SIMPLE:
          // A simple volume with a parent gets no row in this pass. As only parentless ones arrive
          // here, there is no carrier to ask for the picture.
          if (WithSimpleVolumes && Drives.GetItemParent(i) < 0) Volume(i, SimpleVolumeKind(Drives, i, false), -1);
          break;
        case INDEX_LDM:
          // Only Multi matters here; the disk index is dropped. A single-part volume is skipped,
          // and the nested list adds it in its second pass.
          LDMSingleDisk(Drives, dynamic_cast<TST_LDMVolume*>(Item), Multi);
          if (Multi) Volume(i, DISK_IMG_LOGICAL, -1);
          break;
        case INDEX_FTNT4:
          // The nested list's second pass takes sets with exactly one member, so a set is not
          // listed twice. A set with no members gets no row in either pass.
          if (auto* V = dynamic_cast<TST_NT4FTVolume*>(Item); V && V->GetMembersCount() > 1)
            Volume(i, DISK_IMG_LOGICAL, -1);
          break;
        case INDEX_USER:
          // The flat list takes each user volume. The nested list takes just the multi-part ones
          // now and the others in its second pass, so each has one row.
          if (WithSimpleVolumes) {
            Volume(i, DISK_IMG_USER, -1);
          } else {
            LDMSingleDisk(Drives, dynamic_cast<TST_LDMVolume*>(Item), Multi);
            if (Multi) Volume(i, DISK_IMG_USER, -1);
          }
          break;
        case INDEX_DISK_IMAGE: Disk(i, DISK_IMG_DISKIMAGE, Info); break;
        case INDEX_DISK_COPY: Disk(i, DISK_IMG_DISKCOPY, Info); break;
        default: break;  // lost volumes are never listed here
      }
    }
  };
  if (ModuleId == miLostPartitions || ModuleId == miMacDrives) {
    DisksAndSets(true, true);
  } else if (ModuleId == miDeletedFiles) {
    // This shape has volumes only, each as a root row. Disks, images and copies get no row, but a
    // volume's picture still shows that it lies on an image or a copy.
    for (int i = 0; i < Count; ++i) {
      switch (Drives.GetItemType(i)) {
        case INDEX_SIMPLE: Volume(i, SimpleVolumeKind(Drives, i, true), -1); break;
        case INDEX_LDM: case INDEX_FTNT4: Volume(i, DISK_IMG_LOGICAL, -1); break;
        case INDEX_USER: Volume(i, DISK_IMG_USER, -1); break;
        default: break;
      }
    }
  } else {
    // Disks and multi-part volumes come first because the volumes below refer to their rows by
    // index, and AddRow can hang a row only under one that was added before it.
    DisksAndSets(false, false);
    // Only root rows can be parents. The result is -1 for a disk that has no row, such as a
    // physical disk left out in favour of its copy, and its volume then becomes a root row.
    auto RowOf = [&](int DriveIndex) {
      for (size_t r = 0; r < Rows.size(); ++r)
        if (Rows[r].DriveIndex == DriveIndex && Rows[r].ParentRow < 0) return int(r);
      return -1;
    };
    for (int i = 0; i < Count; ++i) {
      TStaticLeaf* Item = Drives.GetItem(i);
      bool Multi = false;
      switch (Drives.GetItemType(i)) {
        case INDEX_SIMPLE: {
          // ParentRow is a position in Rows, not a device index: if the disk with device index 3
          // is in row 1, its volumes get 1.
          const int Parent = RowOf(Drives.GetItemParent(i));
          Volume(i, SimpleVolumeKind(Drives, i, true), Drives.GetItemParent(i) >= 0 ? Parent : -1);
          break;
        }
        case INDEX_LDM:
        case INDEX_USER: {
          const int DiskIndex = LDMSingleDisk(Drives, dynamic_cast<TST_LDMVolume*>(Item), Multi);
          // Multi-part volumes already have their row from the first pass.
          if (!Multi)
            Volume(i, Drives.GetItemType(i) == INDEX_USER ? DISK_IMG_USER : DISK_IMG_LOGICAL,
                   DiskIndex >= 0 ? RowOf(DiskIndex) : -1);
          break;
        }
        case INDEX_FTNT4:
          if (auto* V = dynamic_cast<TST_NT4FTVolume*>(Item); V && V->GetMembersCount() == 1)
            Volume(i, DISK_IMG_LOGICAL, -1);
          break;
        default: break;
      }
    }
  }
  // This comes last, when the image rows are complete. It changes names only, so the ParentRow
  // indexes stay valid.
  DistinguishImageRows(Rows, Drives);
  return Rows;
}

Byte EditionScanMode(int ModuleId) { return ModuleId == miLostPartitions || ModuleId == miMacDrives ? 2 : 1; }

TfrHddDrives::TfrHddDrives(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(8, 8, 0, 0);
  auto* Left = new QVBoxLayout;
  MainTopLabel = new QLabel(QStringLiteral("Select the Device you want to recover:"), this);
  MainTopLabel->setObjectName(QStringLiteral("MainTopLabel"));
  QFont Bold = MainTopLabel->font();
  Bold.setBold(true);
  MainTopLabel->setFont(Bold);
  Left->addWidget(MainTopLabel);
  DrivesList = new QTreeWidget(this);
  DrivesList->setObjectName(QStringLiteral("DrivesList"));
  DrivesList->setColumnCount(3);
  DrivesList->setHeader(new TKWListHeader(DrivesList));
  DrivesList->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Capacity"), QStringLiteral("Information")});
  DrivesList->header()->resizeSection(0, 170);
  DrivesList->header()->resizeSection(1, 72);
  DrivesList->header()->setStretchLastSection(true);
  DrivesList->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  DrivesList->setIconSize(QSize(40, 40));
  DrivesList->setIndentation(4);
  DrivesList->setRootIsDecorated(false);
  DrivesList->setWordWrap(true);
  // UpdateRowHeights gives rows different heights, which the list would ignore if it took them as
  // uniform.
  DrivesList->setUniformRowHeights(false);
  DrivesList->setSelectionBehavior(QAbstractItemView::SelectRows);
  // This policy makes the list emit customContextMenuRequested, which is connected below to open
  // PopupMenu.
  DrivesList->setContextMenuPolicy(Qt::CustomContextMenu);
  SetDeviceListPalette(DrivesList);
  Left->addWidget(DrivesList, 1);
  UnreadableLabel = new QLabel(this);
  UnreadableLabel->setObjectName(QStringLiteral("UnreadableLabel"));
  UnreadableLabel->setWordWrap(true);
  // The text can be selected so that the user can copy device names and reasons.
  UnreadableLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  UnreadableLabel->hide();
  Left->addWidget(UnreadableLabel);
  Root->addLayout(Left, 1);

  RightPanel = new QWidget(this);
  RightPanel->setObjectName(QStringLiteral("RightPanel"));
  RightPanel->setFixedWidth(184);
  auto* Panel = new QVBoxLayout(RightPanel);
  Panel->setContentsMargins(7, 0, 8, 8);
  TopHintLabel = new QLabel(QString::fromLatin1(SStartHint), RightPanel);
  TopHintLabel->setObjectName(QStringLiteral("TopHintLabel"));
  TopHintLabel->setAlignment(Qt::AlignCenter);
  TopHintLabel->setWordWrap(true);
  Panel->addWidget(TopHintLabel);
  // Builds either the large main button or a small one. Each starts disabled, since no engine is
  // present until EngineAvailable.
  auto MakeButton = [&](const char* Name, const char* Caption, const char* Hint, bool Major) {
    auto* B = new TqmButton(RightPanel);
    B->setObjectName(QLatin1String(Name));
    B->setText(QString::fromLatin1(Caption));
    B->setToolTip(QString::fromLatin1(Hint));
    B->SetqmStyle(Major ? Common->ButtonsBoldStyle : Common->MinorButtonsStyle);
    B->setFixedSize(169, Major ? 39 : 24);
    if (Major) {
      B->SetImageIndex(BTN_IMAGES_SCAN);
      B->SetMargin(12);
      B->SetSpacing(12);
    } else {
      // A click on a small button leaves the keyboard focus where it was, for instance in the
      // list.
      B->setFocusPolicy(Qt::NoFocus);
    }
    B->setEnabled(false);
    Panel->addWidget(B);
    return B;
  };
  StartButton = MakeButton("StartButton", "Recover", "Scan Device to search lost partitions and files", true);
  Panel->addSpacing(12);
  RefreshButton = MakeButton("RefreshButton", "Refresh List",
                             "Click \"Refresh List\" to search for attached devices again.", false);
  OptionsButton = MakeButton("OptionsButton", "Advanced Settings",
                             "Tune recovery settings in \"Advanced Settings\" dialog.", false);
  RemoveButton = MakeButton("RemoveButton", "Remove Disk Image", "Remove Disk Image from devices list.", false);
  OpenImageButton = MakeButton("OpenImageButton", "Open Disk Image",
                               "Add Disk Image file to devices list and retrieve data from it.", false);
  CopyDiskButton = MakeButton("CopyDiskButton", "Image Disk", "Copy disk content into Disk Image.", false);
  // These three stay hidden until Init knows the edition and shows those that apply.
  RemoveButton->hide();
  OpenImageButton->hide();
  CopyDiskButton->hide();
  Panel->addStretch(1);
  Root->addWidget(RightPanel);

  PopupMenu = new QMenu(this);
  MStart = PopupMenu->addAction(QStringLiteral("Recover"));
  MRemove = PopupMenu->addAction(QStringLiteral("Remove"));
  PopupMenu->addSeparator();
  MProperties = PopupMenu->addAction(QStringLiteral("Properties"));
  PopupMenu->setDefaultAction(MStart);

  connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
  connect(RefreshButton, &QPushButton::clicked, this, [this] { RefreshButtonClick(); });
  connect(OptionsButton, &QPushButton::clicked, this, [this] { OptionsButtonClick(); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });
  connect(OpenImageButton, &QPushButton::clicked, this, [this] { OpenImageButtonClick(); });
  connect(CopyDiskButton, &QPushButton::clicked, this, [this] { CopyDiskButtonClick(); });
  // The menu entry and the double click share the button's handler, so its checks hold for all
  // three ways to start.
  connect(MStart, &QAction::triggered, this, [this] { StartButtonClick(); });
  connect(MRemove, &QAction::triggered, this, [this] { MRemoveClick(); });
  connect(MProperties, &QAction::triggered, this, [this] { MPropertiesClick(); });
  connect(DrivesList, &QTreeWidget::itemDoubleClicked, this, [this] { StartButtonClick(); });
  connect(DrivesList, &QTreeWidget::currentItemChanged, this, [this] { DrivesListFocusChanged(); });
  connect(DrivesList, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    // The menu's actions work on the focused row, so the row under the pointer has to become
    // current first. A click on empty space keeps the current row.
    if (QTreeWidgetItem* I = DrivesList->itemAt(At)) DrivesList->setCurrentItem(I);
    // The entries must be set for that row before the menu appears.
    PopupMenuPopup();
    PopupMenu->popup(DrivesList->viewport()->mapToGlobal(At));
  });
  connect(DrivesList->header(), &QHeaderView::sectionResized, this, [this](int Section) {
    // Only the Information column is wrapped text whose height depends on its width. As the last
    // section stretches, resizing the window or another column can lead here too.
    if (Section == 2) UpdateRowHeights();
  });
}

TfrHddDrives::~TfrHddDrives() = default;

int TfrHddDrives::ModuleId() const { return FClient ? FClient->GetClientType() : miLostPartitions; }

void TfrHddDrives::Init(TKWClient* Client, const std::string& LastSessionFileName) {
  FClient = Client;
  FLastSessionFileName = LastSessionFileName;
  const int Module = ModuleId();
  const bool Devices = Module == miLostPartitions || Module == miMacDrives;
  DrivesList->headerItem()->setText(0, Devices ? QStringLiteral("Device") : QStringLiteral("Disk"));
  MainTopLabel->setText(Devices ? QStringLiteral("Select the Device you want to recover:")
                                : QStringLiteral("Select disk to recover files from:"));
  // Opening images matters to every edition on Linux, where images are the usual way to work on a copy.
  RemoveButton->setVisible(true);
  OpenImageButton->setVisible(true);
  CopyDiskButton->setVisible(Devices);
  OptionsButton->setVisible(Module != miPhotos);
}

void TfrHddDrives::AddRow(const TDeviceRow& Row, std::vector<QTreeWidgetItem*>& Items) {
  // A parent must come before its children in FRows. An index of -1, or one not yet in Items,
  // makes a root item.
  QTreeWidgetItem* Item = Row.ParentRow >= 0 && size_t(Row.ParentRow) < Items.size()
                              ? new QTreeWidgetItem(Items[size_t(Row.ParentRow)])
                              : new QTreeWidgetItem(DrivesList);
  Item->setText(0, Row.DriveIndex < 0 ? QStringLiteral("Continue Previous Recovery...") : Row.Name);
  Item->setText(1, Row.Capacity);
  Item->setText(2, Row.Info);
  Item->setTextAlignment(1, Qt::AlignCenter);
  Item->setIcon(0, QIcon(DevicePicture(Row.ImageKind, 40)));
  Item->setToolTip(0, Row.Name);
  Item->setToolTip(2, Row.Info);
  // Items grows by one for each row, so its size before the push is this row's index in FRows.
  // FocusedRow depends on this number.
  Item->setData(0, Qt::UserRole, int(Items.size()));
  Items.push_back(Item);
}

void TfrHddDrives::EngineAvailable(int32_t, TEngine* Engine) {
  FEngine = Engine;
  StartButton->setEnabled(true);
  RefreshButton->setEnabled(true);
  OptionsButton->setEnabled(true);
  OpenImageButton->setEnabled(true);
  RemoveButton->setEnabled(false);
  const int Module = ModuleId();
  // Painting is off while the list is rebuilt, so that half-filled states do not show.
  DrivesList->setUpdatesEnabled(false);
  DrivesList->clear();
  FRows.clear();
  DrivesList->setIndentation(Module == miPhotos ? 20 : 4);
  DrivesList->setRootIsDecorated(Module == miPhotos);
  // The two strings are simply joined, so the session folder has to end with its own separator.
  // MRemoveClick builds the same path.
  const std::string SessionFile = FSessionFolder + FLastSessionFileName;
  Integer Position = 0, SessionId = 0;
  std::string Description;
  // Without a file name the path would be the folder itself, so that is tested first. The row is
  // offered only if the file exists and its details can be read.
  if (!FLastSessionFileName.empty() && std::filesystem::exists(SessionFile) &&
      GetSessionFileInfo(SessionFile, Position, SessionId, Description))
    FRows.push_back({QStringLiteral(" "), QString(),
                     QStringLiteral("Results for disk \"%1\"").arg(QString::fromStdString(Description)),
                     Module == miLostPartitions || Module == miMacDrives ? DISK_IMG_SESSION : DISK_IMG_SESSION_FR,
                     -1, -1});
  // DeviceRows counts parent rows from 0, but the session row may stand in front. With it First is
  // 1, so ParentRow 0 becomes 1; -1 for a root row is left alone.
  const size_t First = FRows.size();
  if (Engine && Engine->Drives())
    for (TDeviceRow R : DeviceRows(Module, *Engine->Drives())) {
      if (R.ParentRow >= 0) R.ParentRow += int(First);
      FRows.push_back(R);
    }
  std::vector<QTreeWidgetItem*> Items;
  for (const TDeviceRow& R : FRows) AddRow(R, Items);
  // A disk of terabytes ("3298.53 Gb") keeps its size on one line: the column grows to the widest.
  int CapacityWidth = 72;
  for (const TDeviceRow& R : FRows)
    CapacityWidth = std::max(CapacityWidth, DrivesList->fontMetrics().horizontalAdvance(R.Capacity) + 14);
  DrivesList->header()->resizeSection(1, CapacityWidth);
  QString Note = Engine && Engine->Drives() ? UnreadableDrivesText(*Engine->Drives()) : QString();
  // A session row counts as a row, so this note appears only when the list is quite empty and
  // there are no unreadable drives to name.
  if (FRows.empty() && Note.isEmpty())
    Note = QStringLiteral("No drive was found. Open a disk image to recover files from it.");
  UnreadableLabel->setText(Note);
  UnreadableLabel->setVisible(!Note.isEmpty());
  DrivesList->expandAll();
  DrivesList->setUpdatesEnabled(true);
  // This follows the change of the Capacity column, which alters the width left for the wrapped
  // text.
  UpdateRowHeights();
  // Called directly because a refilled list may have no current item and so send no signal; the
  // hint and the buttons must still match.
  DrivesListFocusChanged();
}

void TfrHddDrives::EngineIsNotAvailable() {
  // The items and rows refer to devices of the engine that is going away, so they are dropped
  // together with FEngine. Callbacks of open dialogs then see a null engine and do nothing to it.
  DrivesList->clear();
  UnreadableLabel->hide();
  FRows.clear();
  FEngine = nullptr;
  for (TqmButton* B : {StartButton, RefreshButton, OptionsButton, OpenImageButton, RemoveButton}) B->setEnabled(false);
}

void TfrHddDrives::UpdateRowHeights() {
  // The item's own margins (the focus frame's on both sides) narrow the text: measured without them, a
  // row of several volumes came a line short and lost its last one to the ellipsis.
  const int Margins = 2 * (DrivesList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, DrivesList) + 1);
  // The width is kept at 20 pixels or more, so a very narrow column still gives a usable rectangle
  // for measuring.
  const int Width = std::max(20, DrivesList->header()->sectionSize(2) - Margins - 4);
  const QFontMetrics M(DrivesList->font());
  QTreeWidgetItemIterator It(DrivesList);
  for (; *It; ++It) {
    // The rectangle's height is only generous room for wrapping; the result holds the height the
    // text really needs.
    const QRect R = M.boundingRect(QRect(0, 0, Width, 10000), Qt::TextWordWrap, (*It)->text(2));
    // Text 44 pixels high keeps the row at 48, while text 60 pixels high makes it 64.
    const int H = R.height() > DEFAULT_NODE_HEIGHT ? R.height() + 4 : DEFAULT_NODE_HEIGHT;
    // A hint of no width (-1) is an invalid size, which the item takes as no hint at all.
    for (int c = 0; c < 3; ++c) (*It)->setSizeHint(c, QSize(0, H));
  }
  DrivesList->doItemsLayout();
}

const TDeviceRow* TfrHddDrives::FocusedRow() const {
  QTreeWidgetItem* I = DrivesList->currentItem();
  if (!I) return nullptr;
  // The returned pointer leads into FRows and is good only until that is cleared or refilled. Code
  // that waits for an answer has to copy what it needs, as RemoveButtonClick does.
  const int R = I->data(0, Qt::UserRole).toInt();
  return R >= 0 && size_t(R) < FRows.size() ? &FRows[size_t(R)] : nullptr;
}

void TfrHddDrives::DrivesListFocusChanged() {
  const TDeviceRow* Row = FocusedRow();
  // The previous session is not a device, so this branch returns before the code below uses
  // DriveIndex to ask for an item type.
  if (Row && Row->DriveIndex < 0) {
    TopHintLabel->setText(QString::fromLatin1(SContinueHint));
    StartButton->setText(QStringLiteral("Continue..."));
    StartButton->setToolTip(QStringLiteral("Load previous scan results or select some Device to start a new recovery"));
    StartButton->SetImageIndex(BTN_IMAGES_CONTINUE);
    RemoveButton->setEnabled(false);
    CopyDiskButton->setEnabled(false);
    return;
  }
  TopHintLabel->setText(QString::fromLatin1(SStartHint));
  StartButton->setText(QStringLiteral("Recover"));
  StartButton->setToolTip(QStringLiteral("Scan Device to search lost partitions and files"));
  StartButton->SetImageIndex(BTN_IMAGES_SCAN);
  const bool IsImage = Row && FEngine && FEngine->Drives()->GetItemType(Row->DriveIndex) == INDEX_DISK_IMAGE;
  // Remove and Image Disk exclude each other: an image can be removed, another device can be
  // copied, and without a focused row both are off.
  RemoveButton->setEnabled(Row && FEngine && IsImage);
  CopyDiskButton->setEnabled(Row && FEngine && !IsImage);
}

void TfrHddDrives::StartButtonClick() {
  const TDeviceRow* Row = FocusedRow();
  if (!Row) {
    Inform(QStringLiteral("Select a Device to recover please."));
    return;
  }
  // Continuing a session is handled before the engine check, since it only emits a signal.
  if (Row->DriveIndex < 0) {
    emit continueLastSessionRequested();
    return;
  }
  if (!FEngine || !FClient) return;
  const int Module = ModuleId();
  // The flag has to be set on the engine before StartRecovery launches the job.
  if (Module == miPhotos) FEngine->SetForceRAWRecovery(true);
  FClient->StartRecovery(Row->DriveIndex, EditionScanMode(Module), EditionAdapters(Module), EditionCheckers(Module));
}

void TfrHddDrives::RefreshButtonClick() {
  // The list is not rebuilt here; the rows change when EngineAvailable is called again.
  if (FClient) FClient->GoBack();
}

void TfrHddDrives::OptionsButtonClick() {
  if (!FEngine) return;
  OpenOptionsDlg(*FEngine, false, this, [this, Opened = FEngine](const TfmOptionsDlg& Dialog) {
    // The job may have taken the engine back while the dialog was open.
    if (FEngine == Opened) Dialog.SaveTo(*FEngine);
  });
}

void TfrHddDrives::OpenImageButtonClick() {
  if (!FEngine || !FClient) return;
  TfmImgWizard::Open(iwkOpenImage, FEngine->Drives(), {}, nullptr, this,
                     [this, Opened = FEngine](const TfmImgWizard&, bool Ok) {
                       // The job may have taken the engine back while the wizard was open.
                       if (Ok && FEngine == Opened && FClient) FClient->GoBack();
                     });
}

void TfrHddDrives::RemoveButtonClick() {
  const TDeviceRow* Row = FocusedRow();
  if (!Row || !FEngine || FEngine->Drives()->GetItemType(Row->DriveIndex) != INDEX_DISK_IMAGE) {
    Inform(QStringLiteral("Select Disk Image to remove please."));
    return;
  }
  // The index is copied because the row pointer may no longer be valid when the user answers.
  const int32_t Index = Row->DriveIndex;
  AskYesNo(QStringLiteral("Remove Disk Image from the list?"), [this, Index] {
    // The job may have taken the engine back while the user decided.
    if (!FEngine || !FClient) return;
    auto* Image = dynamic_cast<TST_DiskImage*>(FEngine->Drives()->GetItem(Index));
    // The items and rows hold device indexes, so they go before the device list changes under
    // them. If the item is no longer an image, nothing is removed, but the client still goes back.
    DrivesList->clear();
    FRows.clear();
    if (Image) FEngine->Drives()->RemoveDiskImage(Image);
    FClient->GoBack();
  });
}

void TfrHddDrives::CopyDiskButtonClick() {
  if (!FEngine || !FClient) return;
  TDrives* Drives = FEngine->Drives();
  const TDeviceRow* Row = FocusedRow();
  // Without a focused device the wizard opens with a default id, so the copy can be started with
  // no row selected.
  const TItemID Id = Row && Row->DriveIndex >= 0 ? Drives->GetItemIdByIndex(Row->DriveIndex) : TItemID{};
  // Drives is captured so that CopyDone can compare it with the engine's current device tree.
  TfmImgWizard::Open(iwkDiskCopy, Drives, Id, nullptr, this, [this, Drives](const TfmImgWizard& W, bool Ok) {
    if (Ok) CopyDone(Drives, W.OpenAfterCopy(), W.FileName());
  });
}

void TfrHddDrives::CopyDone(TDrives* Drives, bool OpenAfter, const std::string& FileName) {
  // The job may have taken the engine back while the wizard was open: the image is not added then.
  if (!OpenAfter || FileName.empty() || !FEngine || FEngine->Drives() != Drives || !FClient) return;
  // The image is added to the device tree before the client goes back, the same order as for
  // removal.
  Drives->AddDiskImage(FileName, false);
  FClient->GoBack();
}

void TfrHddDrives::MRemoveClick() {
  const TDeviceRow* Row = FocusedRow();
  // This entry concerns only the previous session's row; disk images are removed by
  // RemoveButtonClick.
  if (!Row || Row->DriveIndex >= 0) return;
  AskYesNo(QStringLiteral("Delete last scan result?"), [this] {
    std::error_code E;
    // With the error code a failed deletion does not throw out of the callback.
    std::filesystem::remove(FSessionFolder + FLastSessionFileName, E);
    // The list may have been filled again while the user decided: the scan result's row goes, wherever it is.
    for (int i = DrivesList->topLevelItemCount() - 1; i >= 0; --i) {
      // Going backwards keeps the positions still to be visited valid after a deletion. Only the
      // tree item goes: taking the entry out of FRows would shift the indexes stored in the other
      // items.
      const int R = DrivesList->topLevelItem(i)->data(0, Qt::UserRole).toInt();
      if (R >= 0 && size_t(R) < FRows.size() && FRows[size_t(R)].DriveIndex < 0) delete DrivesList->topLevelItem(i);
    }
  });
}

void TfrHddDrives::MPropertiesClick() {
  const TDeviceRow* Row = FocusedRow();
  // The previous session's row has no device whose properties could be shown.
  if (!Row || Row->DriveIndex < 0 || !FEngine) return;
  ShowDiskProperties(FEngine->Drives(), Row->DriveIndex, this);
}

void TfrHddDrives::PopupMenuPopup() {
  const TDeviceRow* Row = FocusedRow();
  MProperties->setEnabled(Row && Row->DriveIndex >= 0);
  MStart->setEnabled(Row != nullptr);
  MStart->setText(Row && Row->DriveIndex < 0 ? QStringLiteral("Continue...") : QStringLiteral("Recover"));
  // Remove is on only for the previous session's row, exactly where Properties is off; without a
  // focused row each entry set here is off.
  MRemove->setEnabled(Row && Row->DriveIndex < 0);
}

}  // namespace kw::drisket
