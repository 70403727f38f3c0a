#include "recovery-ui/partitions/UfrPartitions.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <numeric>

#include "controls/qmGradientBox.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/jobs/KWClient.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/devices/KWDiskLayout.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"
#include "recovery-ui/partitions/UfrAdvPartProps.h"

namespace kw::drisket {

namespace {

constexpr int COL_OPTIONS = 3;
constexpr int PartitionRole = Qt::UserRole + 1;  // the row's index into the partitions list
constexpr uint32_t ANIMATION_MS = 100;

const QColor Mark1Color(0, 160, 0);
const QColor Mark2Color(160, 109, 0);

QString Thousands(UInt64 V) { return QLocale().toString(qulonglong(V)); }

bool HFSHasHeaders(const TSR_HFSPartition* H) {
  const THFSPrtValidItems V = H->ValidItems();
  return HasValidItem(V, viFirstMDB) || HasValidItem(V, viLastMDB) || HasValidItem(V, viFirstVH) ||
         HasValidItem(V, viLastVH);
}

bool BoolProperty(const TSR_Partition* P, const char* Name) {
  TPropertyValue V;
  return P->GetProperty(Name, V) && std::holds_alternative<bool>(V) && std::get<bool>(V);
}

// A row whose check goes through the page first, so that the limit can refuse it.
class TPartitionItem : public QTreeWidgetItem {
public:
  TPartitionItem(QTreeWidget* List, TfrPartitions* Page) : QTreeWidgetItem(List), FPage(Page) {}
  void setData(int Column, int Role, const QVariant& Value) override {
    if (Column == 0 && Role == Qt::CheckStateRole && FPage && FArmed) {
      const bool Checked = Value.toInt() == Qt::Checked;
      const bool Was = data(0, Qt::CheckStateRole).toInt() == Qt::Checked;
      if (Checked != Was && !FPage->PartitionsListChecking(this, Checked)) return;
    }
    QTreeWidgetItem::setData(Column, Role, Value);
  }
  bool FArmed = false;

private:
  QPointer<TfrPartitions> FPage;
};

// Draws the option boxes of the Options column and the mark colours of the partition column.
class TPartitionsDelegate : public QStyledItemDelegate {
public:
  TPartitionsDelegate(TfrPartitions* Page) : QStyledItemDelegate(Page), FPage(Page) {}
  void paint(QPainter* Painter, const QStyleOptionViewItem& Given, const QModelIndex& Index) const override {
    // No focus rectangle: the selection shows the focused row.
    QStyleOptionViewItem Option(Given);
    Option.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(Painter, Option, Index);
    if (Index.column() != COL_OPTIONS) return;
    const TSR_Partition* P = FPage->PartitionOfRow(Index.row());
    if (!P) return;
    const bool Selected = Option.state & QStyle::State_Selected;
    const bool Focused = Option.state & QStyle::State_Active;
    Painter->save();
    Painter->setFont(Option.font);
    Painter->setPen(Selected && Focused ? Qt::white : Qt::black);
    for (const TOptionCell& C : OptionCells(P, Option.rect, Option.fontMetrics)) {
      QStyleOptionButton B;
      B.rect = C.Box;
      B.state = QStyle::State_Enabled | (C.Checked ? QStyle::State_On : QStyle::State_Off);
      QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &B, Painter, Option.widget);
      const bool Fits = Option.fontMetrics.horizontalAdvance(C.Text) <= C.Label.width();
      Painter->drawText(C.Label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                        Fits ? C.Text : Option.fontMetrics.elidedText(C.Text, Qt::ElideRight, C.Label.width()));
    }
    Painter->restore();
  }

private:
  TfrPartitions* FPage;
};

}  // namespace

QString PartitionFileSystemText(const TSR_Partition* P) {
  // RAW first: a RAW partition is a kind of NTFS partition.
  if (dynamic_cast<const TSR_RAWPartition*>(P)) return QStringLiteral("RAW");
  if (dynamic_cast<const TSR_NTFSPartition*>(P)) return QStringLiteral("NTFS");
  if (auto* H = dynamic_cast<const TSR_HFSPartition*>(P)) return QString::fromStdString(H->FSTypeStr());
  if (auto* F = dynamic_cast<const TSR_FATPartition*>(P)) return QString::fromStdString(F->GetFileSystemStr());
  return QStringLiteral("Unknown");
}

QString PartitionColumnText(const TSR_Partition* P, int Column, uint32_t SectorSize) {
  switch (Column) {
    case 0: return QStringLiteral("Partition %1 %2").arg(P->PartitionNumber()).arg(PartitionFileSystemText(P));
    case 1: return QString::fromStdString(FormatDriveSize(Int64(P->VolumeSize()) * Int64(SectorSize)));
    case 2: return FormatRank(P->GetRank(), 2, true);
    case 4:
      if (auto* F = dynamic_cast<const TSR_FATPartition*>(P)) return Thousands(F->FilesWeight());
      if (auto* N = dynamic_cast<const TSR_NTFSPartition*>(P)) return Thousands(N->FilesWeight());
      if (auto* H = dynamic_cast<const TSR_HFSPartition*>(P)) return Thousands(H->FilesMatch());
      return QString();
    case 5:
      if (auto* F = dynamic_cast<const TSR_FATPartition*>(P)) return Thousands(F->FoldersWeight());
      if (auto* N = dynamic_cast<const TSR_NTFSPartition*>(P)) return Thousands(N->FoldersWeight());
      return QString();
    default: return QString();
  }
}

std::vector<TOptionCell> OptionCells(const TSR_Partition* P, const QRect& Cell, const QFontMetrics& Metrics) {
  std::vector<TOptionCell> Cells;
  QRect R = Cell;
  auto Add = [&](const char* Label, const char* Property) {
    const int H = R.height();
    const int Shrink = H / 5;
    TOptionCell C;
    C.Box = QRect(R.left(), R.top(), H, H).adjusted(Shrink, Shrink, -Shrink, -Shrink);
    R.setLeft(R.left() + H);
    C.Text = QString::fromLatin1(Label);
    C.Property = Property;
    C.Checked = BoolProperty(P, Property);
    C.Label = QRect(R.left(), R.top(), std::max(0, R.right() - R.left() + 1), R.height());
    Cells.push_back(C);
  };
  if (auto* F = dynamic_cast<const TSR_FATPartition*>(P)) {
    if (F->FirstFat() != 0) {
      Add("FAT1", "UseFirstFAT");
      // The FAT2 box follows the label directly.
      const int W = Metrics.horizontalAdvance(QStringLiteral("FAT1"));
      Cells.back().Label.setWidth(std::min(W, Cells.back().Label.width()));
      R.setLeft(R.left() + W);
    }
    if (F->SecondFat() != 0) Add("FAT2", "UseSecondFAT");
  } else if (auto* N = dynamic_cast<const TSR_NTFSPartition*>(P)) {
    if (!dynamic_cast<const TSR_RAWPartition*>(P) && N->MFT() != 0) Add("$MFT Only", "UseMFTasFilesFilter");
  } else if (auto* H = dynamic_cast<const TSR_HFSPartition*>(P)) {
    if (HFSHasHeaders(H)) Add("Catalog only", "TakeFilesFromBTreeOnly");
  }
  return Cells;
}

TfrPartitions::TfrPartitions(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(8, 8, 0, 0);
  Root->setSpacing(8);

  // The list with the advanced panel at its right, above the layout view.
  Splitter1 = new QSplitter(Qt::Vertical, this);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setHandleWidth(3);
  TopPanel = new QWidget(Splitter1);
  TopPanel->setObjectName(QStringLiteral("TopPanel"));
  auto* Top = new QHBoxLayout(TopPanel);
  Top->setContentsMargins(0, 0, 0, 0);
  Top->setSpacing(0);
  PartitionsList = new QTreeWidget(TopPanel);
  PartitionsList->setObjectName(QStringLiteral("PartitionsList"));
  PartitionsList->setColumnCount(6);
  PartitionsList->setHeader(new TKWListHeader(PartitionsList));
  PartitionsList->setHeaderLabels({QStringLiteral("Partition"), QStringLiteral("Size"), QStringLiteral("Suggested"),
                                   QStringLiteral("Options"), QStringLiteral("Files Match"),
                                   QStringLiteral("Folders Match")});
  const QFontMetrics M(font());
  // The options column holds two boxes with their labels, or one with the longest label.
  const int RowH = std::max(22, M.height() + 6);
  const int OptionsW = std::max({98, 2 * RowH + M.horizontalAdvance(QStringLiteral("FAT1FAT2")) + 8,
                                 RowH + M.horizontalAdvance(QStringLiteral("Catalog only")) + 8});
  const int Widths[6] = {150, 68, 64, OptionsW, 76, 76};
  for (int c = 0; c < 6; ++c)
    PartitionsList->header()->resizeSection(
        c, std::max(Widths[c], M.horizontalAdvance(PartitionsList->headerItem()->text(c)) + 16));
  PartitionsList->header()->setStretchLastSection(false);
  PartitionsList->header()->setMinimumSectionSize(8);
  PartitionsList->setRootIsDecorated(false);
  PartitionsList->setIndentation(2);
  PartitionsList->setIconSize(QSize(23, 22));
  PartitionsList->setUniformRowHeights(true);
  PartitionsList->setSelectionBehavior(QAbstractItemView::SelectRows);
  PartitionsList->setFrameShape(QFrame::NoFrame);
  PartitionsList->setItemDelegate(new TPartitionsDelegate(this));
  // Its selection turns grey, not pale blue, when the list loses the focus.
  SetDeviceListPalette(PartitionsList, QColor(206, 206, 206));
  PartitionsList->viewport()->installEventFilter(this);
  Top->addWidget(PartitionsList, 1);

  // The user may widen or narrow the open panel by dragging its left edge.
  AdvPanelSplitter = new QWidget(TopPanel);
  AdvPanelSplitter->setObjectName(QStringLiteral("AdvPanelSplitter"));
  AdvPanelSplitter->setFixedWidth(3);
  AdvPanelSplitter->setCursor(Qt::SplitHCursor);
  AdvPanelSplitter->installEventFilter(this);
  AdvPanelSplitter->hide();
  Top->addWidget(AdvPanelSplitter);
  AdvPanel = new QWidget(TopPanel);
  AdvPanel->setObjectName(QStringLiteral("AdvPanel"));
  auto* Adv = new QVBoxLayout(AdvPanel);
  Adv->setContentsMargins(0, 0, 0, 0);
  Adv->setSpacing(0);
  AdvHeader = new TqmGradientBox(AdvPanel);
  AdvHeader->setObjectName(QStringLiteral("AdvHeader"));
  AdvHeader->SetStartColor(QColor(159, 173, 201));
  AdvHeader->SetEndColor(QColor(231, 236, 245));
  AdvHeader->OnPaint = [](TqmGradientBox* B) {
    QPainter Pn(B);
    Pn.setPen(Qt::black);
    Pn.drawLine(0, 0, B->width() - 1, 0);
    Pn.drawLine(0, 0, 0, B->height() - 1);
  };
  auto* HeaderLayout = new QHBoxLayout(AdvHeader);
  HeaderLayout->setContentsMargins(6, 2, 4, 2);
  auto* AdvCaption = new QLabel(QStringLiteral("Advanced Properties"), AdvHeader);
  QFont Bold = AdvCaption->font();
  Bold.setBold(true);
  AdvCaption->setFont(Bold);
  HeaderLayout->addWidget(AdvCaption);
  AdvHeader->setMinimumHeight(std::max(20, QFontMetrics(Bold).height() + 4));
  Adv->addWidget(AdvHeader);
  JvInspector = new TAdvPartProps(AdvPanel);
  Adv->addWidget(JvInspector, 1);
  ResetSettingsButton = new TqmButton(AdvPanel);
  ResetSettingsButton->setObjectName(QStringLiteral("ResetSettingsButton"));
  ResetSettingsButton->setText(QStringLiteral("Reset All Changes"));
  ResetSettingsButton->setToolTip(QStringLiteral("Reset all parameters for all partitions to default values."));
  ResetSettingsButton->SetqmStyle(Common->MinorButtonsStyle);
  ResetSettingsButton->setFixedHeight(std::max(24, M.height() + 8));
  ResetSettingsButton->setEnabled(false);
  Adv->addWidget(ResetSettingsButton);
  AdvPanel->setFixedWidth(0);
  AdvPanel->hide();
  Top->addWidget(AdvPanel);

  CollapseButton = new QToolButton(TopPanel);
  CollapseButton->setObjectName(QStringLiteral("CollapseButton"));
  CollapseButton->setAutoRaise(true);
  CollapseButton->setFixedWidth(9);
  CollapseButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  CollapseButton->setIconSize(QSize(5, 7));
  CollapseButton->setIcon(QIcon(AssetPicture("arrow-left")));
  CollapseButton->setToolTip(QStringLiteral("Click to Open/Close Advanced Partition properties."));
  Top->addWidget(CollapseButton);

  BottomPanel = new QWidget(Splitter1);
  BottomPanel->setObjectName(QStringLiteral("BottomPanel"));
  auto* Bottom = new QVBoxLayout(BottomPanel);
  Bottom->setContentsMargins(0, 4, 0, 8);
  Bottom->setSpacing(4);
  PartitionsLayoutLabel = new QLabel(BottomPanel);
  PartitionsLayoutLabel->setObjectName(QStringLiteral("PartitionsLayoutLabel"));
  PartitionsLayoutLabel->setWordWrap(true);
  Bottom->addWidget(PartitionsLayoutLabel);
  PartitionsLayout = new TKWDiskLayout(BottomPanel);
  PartitionsLayout->setObjectName(QStringLiteral("PartitionsLayout"));
  PartitionsLayout->SetItemHeight(60);
  PartitionsLayout->SetItemBorderWidth(6);
  PartitionsLayout->SetItemHeaderHeight(15);
  PartitionsLayout->SetGutterWidth(100);
  PartitionsLayout->SetMargin(2);
  PartitionsLayout->SetItemImage(AssetPicture("partition", 23, 22));
  PartitionsLayout->SetCaption(QStringLiteral("Size: 0 Mb"));
  Bottom->addWidget(PartitionsLayout);
  Bottom->addStretch(1);
  BottomPanel->installEventFilter(this);
  Splitter1->addWidget(TopPanel);
  Splitter1->addWidget(BottomPanel);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  Root->addWidget(Splitter1, 1);

  RightPanel = new QWidget(this);
  RightPanel->setObjectName(QStringLiteral("RightPanel"));
  RightPanel->setFixedWidth(184);
  auto* Panel = new QVBoxLayout(RightPanel);
  Panel->setContentsMargins(7, 0, 8, 8);
  TopHintLabel = new QLabel(QStringLiteral("Select partitions (place a check mark) that may contain your data and "
                                           "click \"Show Files\" to prepare list of files on them."),
                            RightPanel);
  TopHintLabel->setObjectName(QStringLiteral("TopHintLabel"));
  TopHintLabel->setAlignment(Qt::AlignCenter);
  TopHintLabel->setWordWrap(true);
  Panel->addWidget(TopHintLabel);
  auto MakeButton = [&](const char* Name, const char* Caption, const char* Hint, TqmButtonStyle* Style, int H,
                        int Glyph) {
    auto* B = new TqmButton(RightPanel);
    B->setObjectName(QLatin1String(Name));
    B->setText(QString::fromLatin1(Caption));
    B->setToolTip(QString::fromLatin1(Hint));
    B->SetqmStyle(Style);
    B->setFixedSize(169, std::max(H, M.height() + 8));
    if (Glyph >= 0) B->SetImageIndex(Glyph);
    B->setEnabled(false);
    Panel->addWidget(B);
    return B;
  };
  ProcessButton = MakeButton("ProcessButton", "Show Files",
                             "Click \"Show Files\" to prepare files list on the selected partitions.",
                             Common->ButtonsBoldStyle, 39, 7);
  ProcessButton->SetMargin(12);
  ProcessButton->SetSpacing(12);
  Panel->addSpacing(12);
  OptionsButton = MakeButton("OptionsButton", "Advanced Settings",
                             "Tune recovery settings in \"Advanced Settings\" dialog.", Common->MinorButtonsStyle, 24, -1);
  OptionsButton->setFocusPolicy(Qt::NoFocus);
  Panel->addStretch(1);
  BackButton = MakeButton("BackButton", "Back To Devices List", "Click this button to return back to devices list.",
                          Common->ButtonStyle, 31, 8);
  BackButton->SetSpacing(6);
  Root->addWidget(RightPanel);

  CollapseTimer = new QTimer(this);
  CollapseTimer->setInterval(10);

  connect(ProcessButton, &QPushButton::clicked, this, [this] { ProcessButtonClick(); });
  connect(OptionsButton, &QPushButton::clicked, this, [this] { OptionsButtonClick(); });
  connect(BackButton, &QPushButton::clicked, this, [this] { BackButtonClick(); });
  connect(ResetSettingsButton, &QPushButton::clicked, this, [this] { ResetSettingsButtonClick(); });
  connect(CollapseButton, &QToolButton::clicked, this, [this] { CollapseButtonClick(); });
  connect(CollapseTimer, &QTimer::timeout, this, [this] { CollapseTimerTimer(); });
  connect(PartitionsList, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* Item) {
    ShowPartitionProperties(Item ? PartitionOfRow(PartitionsList->indexOfTopLevelItem(Item)) : nullptr);
  });
  connect(JvInspector, &TAdvPartProps::optionChanged, this, [this] { PartitionsList->viewport()->update(); });
  connect(JvInspector, &TAdvPartProps::totalClustersChanged, this, [this] {
    RefreshRows();
    UpdateLayout();
  });
  JvInspector->Message = [this](const QString& T) { Inform(T); };
}

TfrPartitions::~TfrPartitions() = default;

uint32_t TfrPartitions::Now() const { return GetTickCount(); }

void TfrPartitions::Init(TKWClient* Client) {
  FMaxSelected = 6;
  FClient = Client;
  const qreal Dpi = screen() ? screen()->logicalDotsPerInch() : 96;
  // Wide enough for the inspector's longest row names at the font in use.
  const QFontMetrics IM = JvInspector->fontMetrics();
  int Names = 0;
  for (const char* N : {"Max cluster number of file match", "Sectors count from partitions map",
                        "Sectors count from system files", "Process files from $MFT only"})
    Names = std::max(Names, IM.horizontalAdvance(QLatin1String(N)));
  const int Values = IM.horizontalAdvance(QStringLiteral("00 Dec 0000 00:00")) + 16;
  FAdvWidth = std::max(int(250 * Dpi / 96), Names + 3 * JvInspector->indentation() + Values + 24);
  SetAdvPanelWidth(0);
  FAdvState = 3;
}

TSR_Partition* TfrPartitions::PartitionOfRow(int Row) const {
  if (!FPartitions || !FPartitions->PartitionsList() || Row < 0 || Row >= PartitionsList->topLevelItemCount())
    return nullptr;
  const int Index = PartitionsList->topLevelItem(Row)->data(0, PartitionRole).toInt();
  return FPartitions->PartitionsList()->GetPartitions(Index);
}

void TfrPartitions::EngineAvailable(int32_t, TEngine* Engine) {
  FEngine = Engine ? Engine : FClient ? FClient->GetEngine() : nullptr;
  FPartitions = FEngine ? FEngine->Partitions() : nullptr;
  JvInspector->SetEngine(FEngine);
  FDiskSectors = FPartitions ? FPartitions->DiskSectors() : 0;
  FSectorSize = FPartitions && FPartitions->BytesPerSector() ? FPartitions->BytesPerSector() : 512;
  const QString Disk = FPartitions ? SafeDiskText(FPartitions->DiskFriendlyName()) : QString();
  PartitionsLayoutLabel->setText(QStringLiteral("Partitions layout on the disk \"%1\":").arg(Disk));
  PartitionsLayout->SetCaption(QStringLiteral("Size: ") +
                               QString::fromStdString(FormatDriveSize(FDiskSectors * Int64(FSectorSize))));
  int Picture = DISK_IMG_HDD;
  if (FEngine && FClient) {
    const TDrives* D = FEngine->Drives();
    const Integer I = FClient->GetDeviceIndex();
    switch (D->GetItemType(I)) {
      case INDEX_PHYSICAL: Picture = D->GetIsRemovable(I) ? DISK_IMG_REMOVABLE : DISK_IMG_HDD; break;
      case INDEX_SIMPLE: Picture = D->GetIsRemovable(I) ? DISK_IMG_REMOVABLE : DISK_IMG_LOGICAL; break;
      case INDEX_LDM: case INDEX_FTNT4: Picture = DISK_IMG_LOGICAL; break;
      case INDEX_USER: Picture = DISK_IMG_USER; break;
      case INDEX_LOST_VOLUME: Picture = DISK_IMG_LOST; break;
      case INDEX_DISK_IMAGE: Picture = DISK_IMG_DISKIMAGE; break;
      default: Picture = DISK_IMG_HDD; break;
    }
  }
  PartitionsLayout->SetImageIndex(DISK_IMG_PRT_LAYOUT_OFFSET + Picture);
  FillPartitionsList();
  ShowWhetherAnythingWasFound(Disk);
  UpdateLayout();
  for (TqmButton* B : {OptionsButton, BackButton, ProcessButton, ResetSettingsButton}) B->setEnabled(true);
}

void TfrPartitions::EngineIsNotAvailable() {
  ShowPartitionProperties(nullptr);
  PartitionsList->clear();
  FEngine = nullptr;
  FPartitions = nullptr;
  JvInspector->SetEngine(nullptr);
  for (TqmButton* B : {OptionsButton, BackButton, ProcessButton, ResetSettingsButton}) B->setEnabled(false);
}

void TfrPartitions::FillPartitionsList() {
  FFilling = true;
  PartitionsList->setUpdatesEnabled(false);
  PartitionsList->clear();
  TSR_PartitionsList* List = FPartitions ? FPartitions->PartitionsList() : nullptr;
  FSelectedCount = 0;
  if (List) {
    const Integer Count = List->ChildrensCount();
    std::vector<bool> Remembered(size_t(std::max<Integer>(Count, 0)));
    bool NoneChecked = true;
    for (Integer i = 0; i < Count; ++i)
      if (TSR_Partition* P = List->GetPartitions(i)) {
        Remembered[size_t(i)] = P->GetSelected();
        NoneChecked = NoneChecked && !P->GetSelected();
      }
    // Unselects every node and recomputes its parameters, so edited values return to the computed ones.
    FPartitions->LockPartitionsParams();
    const QIcon Icon(AssetPicture("partition", 23, 22));
    for (Integer i = 0; i < Count; ++i) {
      TSR_Partition* P = List->GetPartitions(i);
      if (!P) continue;
      auto* Item = new TPartitionItem(PartitionsList, this);
      Item->setData(0, PartitionRole, int(i));
      Item->setIcon(0, Icon);
      if (NoneChecked && (P->GetLayer() & LayerBit(plLayer1))) Remembered[size_t(i)] = true;
      P->SetSelected(Remembered[size_t(i)]);
      Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
      Item->setCheckState(0, Remembered[size_t(i)] ? Qt::Checked : Qt::Unchecked);
      if (Remembered[size_t(i)]) ++FSelectedCount;
      Item->FArmed = true;
    }
  }
  if (FSelectedCount > FMaxSelected) FMaxSelected = FSelectedCount;
  RefreshRows();
  PartitionsList->setUpdatesEnabled(true);
  FFilling = false;
}

void TfrPartitions::RefreshRows() {
  // Selecting recomputes the selected partitions, so every row's texts are read again.
  for (int r = 0; r < PartitionsList->topLevelItemCount(); ++r) {
    QTreeWidgetItem* Item = PartitionsList->topLevelItem(r);
    const TSR_Partition* P = PartitionOfRow(r);
    if (!P) continue;
    for (int c = 0; c < 6; ++c) {
      Item->setText(c, PartitionColumnText(P, c, FSectorSize));
      // A text elided in a narrow column shows whole under the pointer.
      if (c != COL_OPTIONS) Item->setToolTip(c, Item->text(c));
    }
    Item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    for (int c : {2, 4, 5}) Item->setTextAlignment(c, Qt::AlignCenter);
    const TPartitionsLayer Marks = P->GetLayer();
    Item->setForeground(0, (Marks & LayerBit(plLayer1))   ? Mark1Color
                           : (Marks & LayerBit(plLayer2)) ? Mark2Color
                                                          : QColor(Qt::black));
  }
  FitColumns();
}

bool TfrPartitions::PartitionsListChecking(QTreeWidgetItem* Node, bool Checked) {
  if (FFilling) return true;
  TSR_Partition* P = PartitionOfRow(PartitionsList->indexOfTopLevelItem(Node));
  if (!P) return false;
  if (Checked && FSelectedCount >= FMaxSelected) {
    Inform(QStringLiteral("You can select up to %1 partitions.").arg(FMaxSelected));
    return false;
  }
  P->SetSelected(Checked);
  FSelectedCount += P->GetSelected() ? 1 : -1;
  RefreshRows();
  UpdateLayout();
  return true;
}

bool TfrPartitions::PartitionsListMouseDown(const QPoint& Point) {
  const QModelIndex Index = PartitionsList->indexAt(Point);
  if (!Index.isValid() || Index.column() != COL_OPTIONS) return false;
  TSR_Partition* P = PartitionOfRow(Index.row());
  if (!P) return false;
  const QRect Cell = PartitionsList->visualRect(Index);
  for (const TOptionCell& C : OptionCells(P, Cell, PartitionsList->fontMetrics()))
    if (C.Box.adjusted(0, 0, 1, 1).contains(Point)) {
      // A refused change shows as it was: the cell is drawn again from the partition.
      (void)P->SetProperty(C.Property, !C.Checked);
      PartitionsList->viewport()->update();
      JvInspector->ShowPartitionProperties(nullptr);
      if (QTreeWidgetItem* Current = PartitionsList->currentItem())
        JvInspector->ShowPartitionProperties(PartitionOfRow(PartitionsList->indexOfTopLevelItem(Current)));
      return true;
    }
  return false;
}

void TfrPartitions::FitColumns() {
  // Each column wants its design width, its caption and its longest text. When the room is short the
  // captions elide first; the texts never do: when they alone are wider than the list, each column keeps its
  // texts' width and the list scrolls sideways (the partition, its size and rank stay first in view). The
  // Options column always keeps its boxes and labels whole. Room left over goes to the partition column.
  QHeaderView* H = PartitionsList->header();
  const int N = H->count();
  if (N != 6) return;
  const QFontMetrics M = PartitionsList->fontMetrics();
  const QFontMetrics HM = H->fontMetrics();
  const int Avail = PartitionsList->viewport()->width();
  const int Rows = PartitionsList->topLevelItemCount();
  const int RowH = Rows > 0 ? PartitionsList->visualItemRect(PartitionsList->topLevelItem(0)).height()
                            : std::max(22, M.height() + 6);
  static const int Design[6] = {150, 68, 64, 98, 76, 76};
  auto* View = static_cast<QAbstractItemView*>(PartitionsList);
  std::array<int, 6> Want{}, Need{};
  for (int c = 0; c < N; ++c) {
    int Text = 0;
    for (int r = 0; r < Rows; ++r) Text = std::max(Text, M.horizontalAdvance(PartitionsList->topLevelItem(r)->text(c)));
    // The cell's pictures and margins come with the delegate's own measure.
    const int Cell = Rows > 0 ? View->sizeHintForColumn(c) : 0;
    if (c == COL_OPTIONS) {
      int Boxes = RowH + M.horizontalAdvance(QStringLiteral("Catalog only"));
      for (int r = 0; r < Rows; ++r)
        if (const TSR_Partition* P = PartitionOfRow(r)) {
          const auto Cells = OptionCells(P, QRect(0, 0, 4096, RowH), M);
          if (!Cells.empty()) Boxes = std::max(Boxes, Cells.back().Label.left() + M.horizontalAdvance(Cells.back().Text));
        }
      Need[c] = Boxes + 8;
    } else {
      Need[c] = Text + std::max(Cell - Text, 12);
    }
    Want[c] = std::max({Design[c], Need[c], HM.horizontalAdvance(PartitionsList->headerItem()->text(c)) + 16});
  }
  auto Sum = [](const std::array<int, 6>& A) { return std::accumulate(A.begin(), A.end(), 0); };
  std::array<int, 6> W = Need;
  if (Sum(Want) <= Avail) {
    W = Want;
    W[0] += Avail - Sum(Want);
  } else if (Sum(Need) <= Avail) {
    // Captions elide: the room beyond the texts goes to the columns by what their captions still want.
    const int Extra = Avail - Sum(Need), Short = Sum(Want) - Sum(Need);
    int Given = 0;
    for (int c = 0; c < N; ++c) {
      const int Add = int(int64_t(Extra) * (Want[c] - Need[c]) / std::max(1, Short));
      W[c] += Add;
      Given += Add;
    }
    W[0] += Extra - Given;
  }
  for (int c = 0; c < N; ++c)
    if (H->sectionSize(c) != W[c]) H->resizeSection(c, W[c]);
}

bool TfrPartitions::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == PartitionsList->viewport() && Event->type() == QEvent::Resize) FitColumns();
  // The label re-wraps at a new width; the view asks for other rows.
  if (Watched == BottomPanel && ((Event->type() == QEvent::Resize &&
                                  static_cast<QResizeEvent*>(Event)->oldSize().width() != BottomPanel->width()) ||
                                 Event->type() == QEvent::LayoutRequest))
    FitBottomPanel();
  if (Watched == AdvPanelSplitter && AdvPanelSplitter->isEnabled()) {
    switch (Event->type()) {
      case QEvent::MouseButtonPress:
        FDragX = int(static_cast<QMouseEvent*>(Event)->globalPosition().x());
        FDragWidth = AdvPanel->width();
        return true;
      case QEvent::MouseMove:
        if (FDragX >= 0 && FAdvState == 0) {
          const int Max = std::max(50, TopPanel->width() - 100);
          const int X = int(static_cast<QMouseEvent*>(Event)->globalPosition().x());
          FAdvWidth = std::clamp(FDragWidth - (X - FDragX), 50, Max);
          SetAdvPanelWidth(FAdvWidth);
        }
        return true;
      case QEvent::MouseButtonRelease: FDragX = -1; return true;
      default: break;
    }
  }
  if (Watched == PartitionsList->viewport() && Event->type() == QEvent::MouseButtonPress) {
    auto* M = static_cast<QMouseEvent*>(Event);
    if (M->button() == Qt::LeftButton && PartitionsListMouseDown(M->position().toPoint())) return true;
  }
  return TfrBaseFrame::eventFilter(Watched, Event);
}

void TfrPartitions::UpdateLayout() {
  PartitionsLayout->Clear(FDiskSectors);
  for (int r = 0; r < PartitionsList->topLevelItemCount(); ++r) {
    const TSR_Partition* P = PartitionOfRow(r);
    if (!P || !P->GetSelected()) continue;
    uint8_t Kind = 0;
    if (auto* F = dynamic_cast<const TSR_FATPartition*>(P)) {
      const std::string FS = F->GetFileSystemStr();
      Kind = FS == "FAT 32" ? 1 : FS == "FAT 16" ? 2 : FS == "FAT 12" ? 3 : 0;
    }
    const QString Hint = QString::fromStdString(FormatDriveSize(Int64(P->VolumeSize()) * Int64(FSectorSize))) +
                         QStringLiteral(", ") + PartitionFileSystemText(P) + QStringLiteral(",\r\nRank: ") +
                         FormatRank(P->GetRank(), 2, true);
    PartitionsLayout->AddItem(Kind, QStringLiteral("Partition %1").arg(P->PartitionNumber()), Hint,
                              Int64(P->VolumeStart()), Int64(P->VolumeSize()), 0);
  }
  PartitionsLayout->Arrange();
  FitBottomPanel();
}

void TfrPartitions::FitBottomPanel() {
  // The panel under the splitter is never taller than its label, the view's rows and its margins: the
  // view takes the height its bars need and no empty band opens under them.
  QBoxLayout* L = static_cast<QBoxLayout*>(BottomPanel->layout());
  const QMargins Margins = L->contentsMargins();
  const int W = std::max(1, BottomPanel->width() - Margins.left() - Margins.right());
  int LabelH = PartitionsLayoutLabel->heightForWidth(W);
  if (LabelH < 0) LabelH = PartitionsLayoutLabel->sizeHint().height();
  const int Around = Margins.top() + LabelH + L->spacing() + Margins.bottom();
  const int Most = Around + PartitionsLayout->sizeHint().height();
  const int Least = Around + PartitionsLayout->minimumSizeHint().height();
  // The wrapped label's height is known here only, so both bounds are set by hand.
  if (BottomPanel->minimumHeight() != Least) BottomPanel->setMinimumHeight(Least);
  if (BottomPanel->maximumHeight() != Most) BottomPanel->setMaximumHeight(Most);
}

void TfrPartitions::ShowPartitionProperties(TSR_Partition* Partition) { JvInspector->ShowPartitionProperties(Partition); }

void TfrPartitions::ShowWhetherAnythingWasFound(const QString& Disk) {
  const bool Nothing = PartitionsList->topLevelItemCount() == 0;
  TopHintLabel->setText(
      Nothing ? QStringLiteral("No partition or file system was found on this device. Click \"Show Files\" to see "
                               "the files found by their contents, or go back to the devices list to choose another "
                               "device.")
              : QStringLiteral("Select partitions (place a check mark) that may contain your data and click \"Show "
                               "Files\" to prepare list of files on them."));
  if (Nothing)
    PartitionsLayoutLabel->setText(QStringLiteral("No partition or file system was found on the disk \"%1\".").arg(Disk));
}

void TfrPartitions::ProcessButtonClick() {
  // With nothing found there is nothing to select: the files come from the search by contents.
  if (PartitionsList->topLevelItemCount() == 0) {
    if (FClient) FClient->ShowFiles();
    return;
  }
  if (FSelectedCount <= 0) {
    Inform(QStringLiteral("Select partitions."));
    return;
  }
  if (FClient) FClient->ShowFiles();
}

void TfrPartitions::BackButtonClick() {
  AskYesNo(QStringLiteral("Return back to devices list?"), [this] {
    if (FClient) FClient->GoBack();
  });
}

void TfrPartitions::OptionsButtonClick() {
  if (!FEngine) return;
  OpenOptionsDlg(*FEngine, true, this, [this, Opened = FEngine](const TfmOptionsDlg& Dialog) {
    // The job may have taken the engine back while the dialog was open.
    if (FEngine != Opened) return;
    Dialog.SaveTo(*FEngine);
    OptionsChanged();
  });
}

void TfrPartitions::OptionsChanged() {
  if (!FEngine || !FPartitions) return;
  TEngine* E = FEngine;
  FPartitions->SetUseBootRecords(E->UseBootRecords());
  FPartitions->SetUseNTFilesForVolumeSizeDetection(E->UseNTFilesForVolumeSizeDetection());
  FPartitions->SetUsePartTabsForVolumeSizeDetection(E->UsePartTabsForVolumeSizeDetection());
  FPartitions->SetNeedToCheckDateOfFileDescriptors(E->CheckDateOfFileDescriptors());
  FPartitions->SetNeedToCheckTimeOfFileDescriptors(E->CheckTimeOfFileDescriptors());
  FPartitions->SetDefaultUseFAT1(E->DefaultUseFAT1());
  FPartitions->SetDefaultUseFAT2(E->DefaultUseFAT2());
  FPartitions->SetDefaultUseMFT(E->DefaultUseMFT());
  FPartitions->SetDefaultUseMFTAsFilesFilter(E->DefaultUseMFTAsFilesFilter());
  FillPartitionsList();
  UpdateLayout();
  ShowPartitionProperties(nullptr);
}

void TfrPartitions::ResetSettingsButtonClick() {
  ShowPartitionProperties(nullptr);
  FillPartitionsList();
  UpdateLayout();
}

void TfrPartitions::CollapseButtonClick() {
  if (FAdvState == 2 || FAdvState == 3)
    ExpandAdvPanel();
  else
    CollapseAdvPanel();
}

void TfrPartitions::ExpandAdvPanel() {
  if (FAdvState != 2 && FAdvState != 3) return;
  CollapseButton->setIcon(QIcon(AssetPicture("arrow-right")));
  const uint32_t T = Now();
  if (FAdvState == 2) {
    // Reversing a running animation: continue from the current width.
    const uint32_t Back = 2 * T - FAdvStartTick - ANIMATION_MS;
    FAdvStartTick = int32_t(Back - T) > 0 ? T : Back;
  } else {
    FAdvStartTick = T;
  }
  AdvPanel->show();
  AdvPanelSplitter->show();
  AdvPanelSplitter->setEnabled(false);
  FAdvState = 1;
  CollapseTimer->start();
}

void TfrPartitions::CollapseAdvPanel() {
  if (FAdvState != 0 && FAdvState != 1) return;
  CollapseButton->setIcon(QIcon(AssetPicture("arrow-left")));
  const uint32_t T = Now();
  if (FAdvState == 1) {
    const uint32_t Back = 2 * T - FAdvStartTick - ANIMATION_MS;
    FAdvStartTick = int32_t(Back - T) > 0 ? T : Back;
  } else {
    FAdvStartTick = T;
  }
  AdvPanelSplitter->setEnabled(false);
  FAdvState = 2;
  CollapseTimer->start();
}

void TfrPartitions::SetAdvPanelWidth(int Width) {
  AdvPanel->setFixedWidth(Width);
  AdvPanel->setVisible(Width > 0);
  // Laid out at once, so that the list and the panel never overlap between two steps.
  TopPanel->layout()->activate();
}

void TfrPartitions::CollapseTimerTimer() {
  if (FAdvState == 0 || FAdvState == 3) {
    CollapseTimer->stop();
    return;
  }
  const uint32_t Elapsed = Now() - FAdvStartTick;
  if (FAdvState == 2) {
    const int W = Elapsed <= ANIMATION_MS ? int((ANIMATION_MS - Elapsed) * uint32_t(FAdvWidth) / ANIMATION_MS) : 0;
    SetAdvPanelWidth(W);
    if (W == 0) {
      AdvPanelSplitter->hide();
      CollapseTimer->stop();
      FAdvState = 3;
    }
  } else {
    const int W = Elapsed <= ANIMATION_MS ? int(Elapsed * uint32_t(FAdvWidth) / ANIMATION_MS) : FAdvWidth;
    SetAdvPanelWidth(W);
    if (W == FAdvWidth) {
      CollapseTimer->stop();
      FAdvState = 0;
      AdvPanelSplitter->setEnabled(true);
    }
  }
}

}  // namespace kw::drisket
