// The files page's controls and its two views of the shown folder: the detail list and the thumbnails,
// the columns menu, the view switch, opening an item and the context menus.
#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

#include "controls/qmSysImageList.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/files/UfrFiles.h"

namespace kw::drisket {

namespace {

constexpr int OPEN_ICON_ROLE = Qt::UserRole + 1;
constexpr int THUMB_SIZES[3] = {82, 130, 220};

// Rows of the tree and the list: a selected row's text is white while its view has the focus and black
// otherwise; an expanded or selected folder below the top level shows the open-folder picture.
class TFilesItemDelegate : public QStyledItemDelegate {
public:
  explicit TFilesItemDelegate(QAbstractItemView* View)
      : QStyledItemDelegate(View), FView(View), FTree(qobject_cast<QTreeView*>(View)) {}

protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::initStyleOption(Option, Index);
    if (Index.parent().isValid()) {
      const QVariant Open = Index.data(OPEN_ICON_ROLE);
      if (Open.isValid() && ((Option->state & QStyle::State_Selected) || (FTree && FTree->isExpanded(Index))))
        Option->icon = QIcon(Open.value<QPixmap>());
    }
    if (Option->state & QStyle::State_Selected) {
      const QColor Text = FView->hasFocus() ? Qt::white : Qt::black;
      Option->palette.setColor(QPalette::HighlightedText, Text);
      Option->palette.setColor(QPalette::Inactive, QPalette::HighlightedText, Text);
    }
  }

private:
  QAbstractItemView* FView;
  QTreeView* FTree;
};

// A folder opened with names wider than the tree widens the tree, up to half of the room it shares with
// the files list; past that its column scrolls sideways. A width the user gave the tree is never narrowed.
void FitTreeToNames(QTreeView* Tree, QSplitter* Splitter) {
  QHeaderView* Header = Tree->header();
  Header->resizeSections(QHeaderView::ResizeToContents);
  // The vertical scroll bar is counted whether it shows yet or not: the rows just added may bring it.
  const int Wanted =
      Header->sectionSize(0) + 2 * Tree->frameWidth() + Tree->verticalScrollBar()->sizeHint().width();
  const QList<int> Sizes = Splitter->sizes();
  if (Sizes.size() != 2 || Wanted <= Sizes[0]) return;
  const int Room = Sizes[0] + Sizes[1];
  const int Width = std::min(Wanted, Room / 2);
  if (Width > Sizes[0]) Splitter->setSizes({Width, Room - Width});
}

QToolButton* ToolButton(QWidget* Parent, const char* Name, const char* Icon, const QString& Hint) {
  auto* B = new QToolButton(Parent);
  B->setObjectName(QLatin1String(Name));
  B->setIcon(QIcon::fromTheme(QLatin1String(Icon)));
  B->setToolTip(Hint);
  B->setAutoRaise(true);
  B->setIconSize(QSize(16, 16));
  B->setFocusPolicy(Qt::NoFocus);
  return B;
}

QToolButton* ArrowButton(QWidget* Parent, const char* Name, QMenu* Menu) {
  auto* B = new QToolButton(Parent);
  B->setObjectName(QLatin1String(Name));
  B->setArrowType(Qt::DownArrow);
  B->setAutoRaise(true);
  B->setFixedWidth(14);
  B->setMenu(Menu);
  B->setPopupMode(QToolButton::InstantPopup);
  B->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  B->setFocusPolicy(Qt::NoFocus);
  return B;
}

}  // namespace

void TfrFiles::CreateActionsAndMenus() {
  auto MakeAction = [this](const char* Name, const QString& Text, const QKeySequence& Key) {
    auto* A = new QAction(Text, this);
    A->setObjectName(QLatin1String(Name));
    A->setShortcut(Key);
    A->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(A);
    return A;
  };
  AFindByName = MakeAction("AFindByName", QStringLiteral("Find file by name"), QKeySequence(Qt::CTRL | Qt::Key_F));
  AViewFile = MakeAction("AViewFile", QStringLiteral("Preview"), QKeySequence(Qt::CTRL | Qt::Key_Return));
  ASearchFiles = MakeAction("ASearchFiles", QStringLiteral("Search Files"),
                            QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F));
  AMoveUp = MakeAction("AMoveUp", QStringLiteral("Up"), QKeySequence(Qt::Key_Backspace));
  AMoveUp->setToolTip(QStringLiteral("Move up to the parent folder (Backspace)."));
  AMoveBack = MakeAction("AMoveBack", QStringLiteral("Back"), QKeySequence(Qt::ALT | Qt::Key_Left));
  AMoveForward = MakeAction("AMoveForward", QStringLiteral("Forward"), QKeySequence(Qt::ALT | Qt::Key_Right));
  ASearchFiles->setToolTip(QStringLiteral("Generate list of files matching specific criterions (Ctrl+Alt+F)."));
  AMoveUp->setEnabled(false);
  AMoveBack->setEnabled(false);
  AMoveForward->setEnabled(false);
  connect(AFindByName, &QAction::triggered, this, &TfrFiles::FindByName);
  connect(AViewFile, &QAction::triggered, this, &TfrFiles::ViewCurrentFile);
  connect(ASearchFiles, &QAction::triggered, this, [this] {
    if (EngineReady()) emit searchFilesRequested();
  });
  connect(AMoveUp, &QAction::triggered, this, [this] {
    if (FilesTabActive()) MoveUp();
  });
  connect(AMoveBack, &QAction::triggered, this, [this] {
    if (FilesTabActive()) MoveBack();
  });
  connect(AMoveForward, &QAction::triggered, this, [this] {
    if (FilesTabActive()) MoveForward();
  });

  ColumnsMenu = new QMenu(this);
  ColumnsMenu->setObjectName(QStringLiteral("ColumnsMenu"));
  for (int c = 0; c < fcCount; ++c) {
    QAction* A = ColumnsMenu->addAction(TFilesListModel::ColumnCaption(c));
    A->setCheckable(true);
    A->setData(c);
    if (c == 0) {
      A->setChecked(true);
      A->setEnabled(false);
    } else {
      connect(A, &QAction::triggered, this, [this, c](bool On) { SetColumnVisible(c, On); });
    }
  }
  ColumnsMenu->addSeparator();
  auto* Views = new QActionGroup(this);
  List1 = ColumnsMenu->addAction(QStringLiteral("List"));
  List1->setObjectName(QStringLiteral("List1"));
  Thumbnails1 = ColumnsMenu->addAction(QStringLiteral("Thumbnails"));
  Thumbnails1->setObjectName(QStringLiteral("Thumbnails1"));
  for (QAction* A : {List1, Thumbnails1}) {
    A->setCheckable(true);
    Views->addAction(A);
  }
  List1->setChecked(true);
  connect(List1, &QAction::triggered, this, [this] { SetThumbnailsView(false); });
  connect(Thumbnails1, &QAction::triggered, this, [this] { SetThumbnailsView(true); });
  ColumnsMenu->addSeparator();
  QMenu* Sizes = ColumnsMenu->addMenu(QStringLiteral("Thumbnail Size"));
  auto* SizeGroup = new QActionGroup(this);
  mthSmall = Sizes->addAction(QStringLiteral("Small"));
  mthMedium = Sizes->addAction(QStringLiteral("Medium"));
  mthLarge = Sizes->addAction(QStringLiteral("Large"));
  int Tag = 0;
  for (QAction* A : {mthSmall, mthMedium, mthLarge}) {
    A->setCheckable(true);
    SizeGroup->addAction(A);
    const int S = Tag++;
    connect(A, &QAction::triggered, this, [this, S] { SetThumbnailSize(S); });
  }
  mthMedium->setChecked(true);
  connect(ColumnsMenu, &QMenu::aboutToShow, this, &TfrFiles::ColumnsMenuPopup);

  FilesPopupMenu = new QMenu(this);
  FilesPopupMenu->setObjectName(QStringLiteral("FilesPopupMenu"));
  MFilePreview = FilesPopupMenu->addAction(QStringLiteral("Preview"));
  connect(MFilePreview, &QAction::triggered, this, &TfrFiles::ViewCurrentFile);
  FilesPopupMenu->addSeparator();
  MProperties = FilesPopupMenu->addAction(QStringLiteral("Properties"));
  connect(MProperties, &QAction::triggered, this, [this] {
    if (CurrentItem()) emit propertiesRequested(CurrentItem());
  });
  FoldersPopupMenu = new QMenu(this);
  MFolderProperties = FoldersPopupMenu->addAction(QStringLiteral("Properties"));
  connect(MFolderProperties, &QAction::triggered, this, [this] {
    if (TST_Folder* F = FFoldersModel->FolderOf(FoldersList->currentIndex())) emit propertiesRequested(F);
  });
  BackPopupMenu = new QMenu(this);
  BackPopupMenu->setObjectName(QStringLiteral("BackPopupMenu"));
  ForwardPopupMenu = new QMenu(this);
  ForwardPopupMenu->setObjectName(QStringLiteral("ForwardPopupMenu"));
  connect(BackPopupMenu, &QMenu::aboutToShow, this, &TfrFiles::RebuildHistoryMenus);
  connect(ForwardPopupMenu, &QMenu::aboutToShow, this, &TfrFiles::RebuildHistoryMenus);
}

void TfrFiles::CreateControls() {
  TdmCommon* Common = dmCommon();
  setAutoFillBackground(true);
  QPalette Pal = palette();
  Pal.setColor(QPalette::Window, QColor::fromRgb(PAGE_BACKGROUND));
  setPalette(Pal);
  auto* Root = new QHBoxLayout(this);
  Root->setContentsMargins(8, 8, 0, 0);
  Root->setSpacing(8);
  auto* Left = new QVBoxLayout;
  Left->setSpacing(4);
  Root->addLayout(Left, 1);

  PageControl = new TQMStyledPageControl(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  PageControl->SetActiveTabStyle(Common->PageControlActiveTab);
  PageControl->SetTabStyle(Common->PageControlInactiveTab);
  PageControl->SetScrollBtnStyle(Common->PageControlScroll);
  PageControl->SetBorderStyle(Common->PageControlPageArea);
  FilesTabSheet = new TTrTabSheet(PageControl);
  FilesTabSheet->setObjectName(QStringLiteral("FilesTabSheet"));
  FilesTabSheet->SetCaption(QStringLiteral("Files"));
  Left->addWidget(PageControl, 1);

  auto* SheetLayout = new QHBoxLayout(FilesTabSheet);
  SheetLayout->setContentsMargins(2, 2, 2, 2);
  Splitter = new QSplitter(Qt::Horizontal, FilesTabSheet);
  Splitter->setObjectName(QStringLiteral("Splitter"));
  SheetLayout->addWidget(Splitter);
  FoldersList = new QTreeView(Splitter);
  FoldersList->setObjectName(QStringLiteral("FoldersList"));
  FoldersList->setModel(FFoldersModel);
  FoldersList->setHeaderHidden(true);
  FoldersList->setUniformRowHeights(true);
  FoldersList->setTextElideMode(Qt::ElideRight);
  FoldersList->setContextMenuPolicy(Qt::CustomContextMenu);
  FoldersList->setItemDelegate(new TFilesItemDelegate(FoldersList));
  FoldersList->header()->setStretchLastSection(false);
  FoldersList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  FoldersList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  FilesListPanel = new QWidget(Splitter);
  FilesListPanel->setObjectName(QStringLiteral("FilesListPanel"));
  auto* PanelLayout = new QVBoxLayout(FilesListPanel);
  PanelLayout->setContentsMargins(0, 0, 0, 0);
  PanelLayout->setSpacing(2);
  ToolBarPanel = new QWidget(FilesListPanel);
  ToolBarPanel->setObjectName(QStringLiteral("ToolBarPanel"));
  auto* Bar = new QHBoxLayout(ToolBarPanel);
  Bar->setContentsMargins(0, 0, 0, 0);
  Bar->setSpacing(0);
  BackDDButton = ToolButton(ToolBarPanel, "BackDDButton", "go-previous", QString());
  BackDDButton->setDefaultAction(AMoveBack);
  BackDropDownButton = ArrowButton(ToolBarPanel, "BackDropDownButton", BackPopupMenu);
  ForwardDDButton = ToolButton(ToolBarPanel, "ForwardDDButton", "go-next", QString());
  ForwardDDButton->setDefaultAction(AMoveForward);
  ForwardDropDownButton = ArrowButton(ToolBarPanel, "ForwardDropDownButton", ForwardPopupMenu);
  AMoveBack->setIcon(QIcon::fromTheme(QStringLiteral("go-previous")));
  AMoveForward->setIcon(QIcon::fromTheme(QStringLiteral("go-next")));
  AMoveUp->setIcon(QIcon::fromTheme(QStringLiteral("go-up")));
  MoveUpButton = ToolButton(ToolBarPanel, "MoveUpButton", "go-up", AMoveUp->toolTip());
  MoveUpButton->setDefaultAction(AMoveUp);
  ColumnsButton = ToolButton(ToolBarPanel, "ColumnsButton", "format-justify-fill", QStringLiteral("Columns and view"));
  ColumnsButton->setMenu(ColumnsMenu);
  ColumnsButton->setPopupMode(QToolButton::InstantPopup);
  SelectAllButton = ToolButton(ToolBarPanel, "SelectAllButton", "edit-select-all",
                               QStringLiteral("Select all files of the folder"));
  DeselectAllButton = ToolButton(ToolBarPanel, "DeselectAllButton", "edit-clear",
                                 QStringLiteral("Deselect all files of the folder"));
  for (QWidget* W : std::initializer_list<QWidget*>{BackDDButton, BackDropDownButton, ForwardDDButton,
                                                    ForwardDropDownButton, MoveUpButton, ColumnsButton,
                                                    SelectAllButton, DeselectAllButton})
    Bar->addWidget(W);
  Bar->addStretch(1);
  PanelLayout->addWidget(ToolBarPanel);

  ViewStack = new QStackedWidget(FilesListPanel);
  ViewStack->setObjectName(QStringLiteral("ViewStack"));
  FilesList = new TFilesListView(ViewStack);
  FilesList->setObjectName(QStringLiteral("FilesList"));
  FilesList->setModel(FFilesModel);
  FilesList->setTextElideMode(Qt::ElideRight);
  FilesList->setSelectionMode(QAbstractItemView::SingleSelection);
  FilesList->setContextMenuPolicy(Qt::CustomContextMenu);
  FilesList->setItemDelegate(new TFilesItemDelegate(FilesList));
  FilesList->setHeader(new TKWListHeader(FilesList));
  FilesList->header()->setSectionsClickable(true);
  FilesList->header()->setSortIndicatorShown(true);
  FilesList->header()->setSortIndicator(fcName, Qt::AscendingOrder);
  FilesList->header()->setContextMenuPolicy(Qt::CustomContextMenu);
  FilesList->header()->setStretchLastSection(false);
  // The list's widths, widened where the font's texts would not fit (times with their seconds).
  static const int Widths[fcCount] = {200, 100, 80, 100, 80, 100, 100, 100};
  const QFontMetrics Fm(FilesList->font());
  const int TimeWidth = Fm.horizontalAdvance(FormatFileTime(46000.5) + QStringLiteral("MM")) + 8;
  for (int c = 0; c < fcCount; ++c)
    FilesList->header()->resizeSection(
        c, std::max({Widths[c], c >= fcMTime ? TimeWidth : 0,
                     Fm.horizontalAdvance(TFilesListModel::ColumnCaption(c)) + 24}));
  for (int c : {int(fcSelectedSize), int(fcSelectedFilesCount), int(fcCTime), int(fcATime)})
    FilesList->header()->setSectionHidden(c, true);
  ViewStack->addWidget(FilesList);
  ThumbsListView = new TqmThumbsListView(ViewStack);
  ThumbsListView->setObjectName(QStringLiteral("ThumbsListView"));
  ThumbsListView->SetLargeImages(dmResources()->qmSysImageListExtraLarge);
  ThumbsListView->SetSmallImages(dmResources()->qmSysImageListSmall);
  ThumbsListView->SetStateImages(dmResources()->ilKWFilesStates);
  ThumbsListView->SetOptions(ThumbsListView->Options() | tlvo(tlvoShowSmallIconWithLarge));
  ThumbsListView->ThumbnailSize().SetMaxWidth(THUMB_SIZES[1]);
  ThumbsListView->ThumbnailSize().SetMaxHeight(THUMB_SIZES[1]);
  ThumbsListView->setContextMenuPolicy(Qt::CustomContextMenu);
  ViewStack->addWidget(ThumbsListView);
  PanelLayout->addWidget(ViewStack, 1);
  Splitter->addWidget(FoldersList);
  Splitter->addWidget(FilesListPanel);
  Splitter->setStretchFactor(0, 0);
  Splitter->setStretchFactor(1, 1);
  Splitter->setSizes({209, 600});

  BottomPanel = new QWidget(this);
  BottomPanel->setObjectName(QStringLiteral("BottomPanel"));
  auto* Bottom = new QHBoxLayout(BottomPanel);
  Bottom->setContentsMargins(0, 4, 0, 8);
  TotalLabel = new QLabel(BottomPanel);
  TotalLabel->setObjectName(QStringLiteral("TotalLabel"));
  SelectedLabel = new QLabel(BottomPanel);
  SelectedLabel->setObjectName(QStringLiteral("SelectedLabel"));
  for (QLabel* L : {TotalLabel, SelectedLabel}) L->setTextFormat(Qt::RichText);
  Bottom->addWidget(TotalLabel);
  Bottom->addStretch(1);
  Bottom->addWidget(SelectedLabel);
  Left->addWidget(BottomPanel);

  RightPanel = new QWidget(this);
  RightPanel->setObjectName(QStringLiteral("RightPanel"));
  RightPanel->setFixedWidth(170);
  CreateRightPanel(RightPanel);
  Root->addWidget(RightPanel);
}

void TfrFiles::CreateRightPanel(QWidget* Parent) {
  TdmCommon* Common = dmCommon();
  auto* Panel = new QVBoxLayout(Parent);
  Panel->setContentsMargins(0, 0, 8, 8);
  Panel->setSpacing(6);
  auto MakeButton = [&](const char* Name, const QString& Caption, const QString& Hint, bool Major, int Image) {
    auto* B = new TqmButton(Parent);
    B->setObjectName(QLatin1String(Name));
    B->setText(Caption);
    B->setToolTip(Hint);
    B->SetqmStyle(Major ? Common->ButtonsBoldStyle : Common->MinorButtonsStyle);
    B->setFixedHeight(Major ? 39 : 24);
    B->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    B->SetImageIndex(Image);
    if (Major) {
      B->SetMargin(12);
      B->SetSpacing(12);
    } else {
      B->setFocusPolicy(Qt::NoFocus);
    }
    return B;
  };
  TopHintLabel = new QLabel(QStringLiteral("Select files to recover"), Parent);
  TopHintLabel->setObjectName(QStringLiteral("TopHintLabel"));
  TopHintLabel->setWordWrap(true);
  Panel->addWidget(TopHintLabel);
  ProcessButton = MakeButton("ProcessButton", QStringLiteral("Save Files"),
                             QStringLiteral("Save the selected files"), true, 1);
  ProcessButton->setEnabled(false);
  Panel->addWidget(ProcessButton);
  Panel->addSpacing(6);
  FindFileButton = MakeButton("FindFileButton", QStringLiteral("Find file by name"),
                              QStringLiteral("Find file by name (Ctrl+F)."), false, 0);
  SearchFilesButton = MakeButton("SearchFilesButton", QStringLiteral("Search Files"), ASearchFiles->toolTip(), false, 0);
  PhotoHintLabel = new QLabel(
      QStringLiteral("The other recovery modules may give other results for files that are not pictures."), Parent);
  PhotoHintLabel->setObjectName(QStringLiteral("PhotoHintLabel"));
  PhotoHintLabel->setWordWrap(true);
  PhotoHintLabel->hide();
  ViewFileButton = MakeButton("ViewFileButton", QStringLiteral("Preview"),
                              QStringLiteral("Preview the file (Ctrl+Enter)."), false, 5);
  for (QWidget* W : std::initializer_list<QWidget*>{FindFileButton, SearchFilesButton, PhotoHintLabel, ViewFileButton})
    Panel->addWidget(W);
  connect(FindFileButton, &QPushButton::clicked, AFindByName, &QAction::trigger);
  connect(SearchFilesButton, &QPushButton::clicked, ASearchFiles, &QAction::trigger);
  connect(ViewFileButton, &QPushButton::clicked, AViewFile, &QAction::trigger);

  FilterGroup = new QGroupBox(QStringLiteral("Filter"), Parent);
  FilterGroup->setObjectName(QStringLiteral("FilterGroup"));
  auto* Filter = new QVBoxLayout(FilterGroup);
  ShowNormalCB = new QCheckBox(QStringLiteral("Show normal files"), FilterGroup);
  ShowNormalCB->setObjectName(QStringLiteral("ShowNormalCB"));
  ShowLostCB = new QCheckBox(QStringLiteral("Show lost files"), FilterGroup);
  ShowLostCB->setObjectName(QStringLiteral("ShowLostCB"));
  ShowDelCB = new QCheckBox(QStringLiteral("Show deleted files"), FilterGroup);
  ShowDelCB->setObjectName(QStringLiteral("ShowDelCB"));
  ApplyFilterButton = MakeButton("ApplyFilterButton", QStringLiteral("Apply Filter"), QString(), false, 6);
  ApplyFilterButton->setParent(FilterGroup);
  for (QWidget* W : std::initializer_list<QWidget*>{ShowNormalCB, ShowLostCB, ShowDelCB, ApplyFilterButton})
    Filter->addWidget(W);
  Panel->addWidget(FilterGroup);
  connect(ApplyFilterButton, &QPushButton::clicked, this, &TfrFiles::ApplyFilterButtonClick);
  Panel->addStretch(1);
  LegendButton = MakeButton("LegendButton", QStringLiteral("Icons Legend"), QStringLiteral("What the marks mean"),
                            false, 4);
  BackButton = MakeButton("BackButton", QStringLiteral("Back"), QStringLiteral("Return to the previous page"), false, 6);
  BackButton->setEnabled(false);
  Panel->addWidget(LegendButton);
  Panel->addWidget(BackButton);
  connect(ProcessButton, &QPushButton::clicked, this, &TfrFiles::ProcessButtonClick);
  connect(BackButton, &QPushButton::clicked, this, &TfrFiles::BackButtonClick);
  connect(LegendButton, &QPushButton::clicked, this, &TfrFiles::legendRequested);
}

void TfrFiles::ConnectViews() {
  connect(FFoldersModel, &TFoldersTreeModel::FolderChecked, this, &TfrFiles::FoldersListChecked);
  connect(FFilesModel, &TFilesListModel::ItemChecked, this, &TfrFiles::ItemChecked);
  connect(FFoldersModel, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& Parent, int First, int Last) { ApplyRowVisibility(Parent, First, Last); });
  connect(FoldersList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current) { FoldersListFocusChanged(Current); });
  connect(FoldersList, &QTreeView::collapsed, this, &TfrFiles::FoldersListCollapsed);
  connect(FoldersList, &QTreeView::expanded, this, [this] { FitTreeToNames(FoldersList, Splitter); });
  connect(FoldersList, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    MFolderProperties->setEnabled(FoldersList->currentIndex().isValid() && PropertiesShown());
    FoldersPopupMenu->popup(FoldersList->viewport()->mapToGlobal(At));
  });
  FoldersList->viewport()->installEventFilter(this);
  connect(FilesList->header(), &QHeaderView::sectionClicked, this, &TfrFiles::FilesListHeaderClick);
  connect(FilesList->header(), &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { ColumnsMenu->popup(FilesList->header()->mapToGlobal(At)); });
  connect(FilesList, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& I) {
    bool Opened = false;
    OpenItem(FFilesModel->Item(I.row()), Opened);
  });
  connect(FilesList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { FilesPopup(FilesList->viewport()->mapToGlobal(At)); });
  connect(ThumbsListView, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { FilesPopup(ThumbsListView->viewport()->mapToGlobal(At)); });
  FilesList->installEventFilter(this);
  ThumbsListView->installEventFilter(this);
  ThumbsListView->viewport()->installEventFilter(this);
  connect(PageControl, &TTrPageControl::activePageChanged, this, &TfrFiles::PageControlActivePageChanged);
  connect(SelectAllButton, &QToolButton::clicked, this, &TfrFiles::SelectAllButtonClick);
  connect(DeselectAllButton, &QToolButton::clicked, this, &TfrFiles::DeselectAllButtonClick);

  TqmThumbsListView* T = ThumbsListView;
  auto ItemOf = [](void* P) { return static_cast<TStaticLeaf*>(P); };
  T->OnGetItemCaption = [ItemOf](TqmCustomThumbsListView*, int, void* P, QString& Text) { Text = ItemName(ItemOf(P)); };
  T->OnGetItemCheckType = [ItemOf](TqmCustomThumbsListView*, int, void* P, TCheckType& Type) {
    Type = AsFolder(ItemOf(P)) ? ctTriStateCheckBox : ctCheckBox;
  };
  T->OnGetItemCheckState = [ItemOf](TqmCustomThumbsListView*, int, void* P, TCheckState& State) {
    if (auto* D = AsFolder(ItemOf(P))) {
      const auto S = D->GetSelectedState();
      State = S == ssSelected ? csCheckedNormal : S == ssPartiallySelected ? csMixedNormal : csUncheckedNormal;
    } else if (auto* F = AsFile(ItemOf(P))) {
      State = F->GetSelected() ? csCheckedNormal : csUncheckedNormal;
    }
  };
  auto Image = [ItemOf](TqmSysImageList* L, void* P, int& Index, int& Overlay) {
    Index = FileImageOf(L, ItemOf(P));
    const int O = OverlayImageIndex(ItemOf(P));
    Overlay = O >= 0 ? L->AdditionalImageIndex(O) : -1;
  };
  T->OnGetItemLargeImage = [Image](TqmCustomThumbsListView*, int, void* P, int& Index, int& Overlay) {
    Image(dmResources()->qmSysImageListExtraLarge, P, Index, Overlay);
  };
  T->OnGetItemSmallImage = [Image](TqmCustomThumbsListView*, int, void* P, int& Index, int& Overlay) {
    Image(dmResources()->qmSysImageListSmall, P, Index, Overlay);
  };
  T->OnGetItemStateImage = [ItemOf](TqmCustomThumbsListView*, int, void* P, int& Index, int&) {
    if (auto* F = AsFile(ItemOf(P))) {
      const int S = FileStateImageIndex(F);
      Index = S ? S : -1;
    }
  };
  T->OnGetItemThumbnail = [this, ItemOf](TqmCustomThumbsListView*, int Index, void* P, const QImage*& Thumb) {
    if (!ThumbnailProvider || !EngineReady()) return;
    const QImage* I = ThumbnailProvider(ItemOf(P), Index);
    if (I && I->width() > 0 && I->height() > 0) Thumb = I;
  };
  T->OnItemChecked = [this, ItemOf](TqmCustomThumbsListView*, int, void* P) { ItemChecked(ItemOf(P)); };
  // Captions are drawn here: deleted, lost, compressed and encrypted items in their colours (not while
  // selected). A caption breaks only between words and is elided in the middle, keeping its extension;
  // the focused caption of the focused view shows whole, over as many lines as the view made room for.
  T->OnBeforePaintItemText = [ItemOf](TqmCustomThumbsListView* V, QPainter& Painter, QRect& R, int Index, void* P,
                                      const TTextPaintInfo& Info, bool& DefaultDraw) {
    using C = TqmThumbsListViewColors;
    DefaultDraw = false;
    QColor Back = V->Color().isValid() ? V->Color() : V->palette().color(QPalette::Base);
    QColor Text = V->palette().color(QPalette::Text);
    if (Index == V->FocusedIndex() && Index == V->SelectedIndex()) {
      Back = V->Colors().Color(V->hasFocus() ? C::TextFocusedBk : C::TextInactiveBk);
      Text = V->Colors().Color(V->hasFocus() ? C::TextFocused : C::TextInactive);
    } else if (Index != V->SelectedIndex() && Index != V->FocusedIndex()) {
      const QColor Mark = ItemTextColor(ItemOf(P));
      if (Mark.isValid()) Text = Mark;
    }
    if (!(V->Options() & tlvo(tlvoTextOnItemBackground))) Painter.fillRect(R, Back);
    Painter.setPen(Text);
    Painter.setFont(V->font());
    const QFontMetrics Fm(V->font());
    const QRect Box = R.adjusted(V->SpacingText(), 0, -V->SpacingText(), 0);
    const int Flags = Qt::TextSingleLine | Qt::AlignVCenter |
                      ((V->Options() & tlvo(tlvoTextHCenter)) ? Qt::AlignHCenter : Qt::AlignLeft);
    int Y = R.top();
    QString Caption = Info.Text;
    Caption.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Expanded, the caption keeps the lines the view made room for; broken between words when they do.
    const QStringList Lines = Info.Expanded
                                  ? ThumbCaptionWrap(Caption, Fm, Box.width(), int(Info.Lines.size()))
                                  : ThumbCaptionLines(Caption, Fm, Box.width(), std::clamp(int(Info.Lines.size()), 1, 2));
    if (!Lines.isEmpty()) {
      for (const QString& Line : Lines) {
        Painter.drawText(QRect(Box.left() - 1, Y, Box.width() + 2, Fm.height()), Flags, Line);
        Y += Fm.height();
      }
      return;
    }
    for (int i = 0; i < Info.Lines.size() && size_t(i) < Info.Extents.size(); ++i) {
      QString Line = Info.Lines[i];
      Line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
      const int H = Info.Extents[size_t(i)].height();
      if (Fm.horizontalAdvance(Line) > Box.width()) Line = Fm.elidedText(Line, Qt::ElideRight, Box.width());
      Painter.drawText(QRect(Box.left() - 1, Y, Box.width() + 2, H), Flags, Line);
      Y += H;
    }
  };
}

void TfrFiles::PageControlActivePageChanged() {
  FLastFindText.clear();
  FFirstFoundItem = nullptr;
  if (FilesTabActive() && FChecksStale && EngineReady()) {
    RefreshFolderChecks(QModelIndex(), false);
    RefreshFileChecks();
    FChecksStale = false;
  }
}

bool TfrFiles::FilesTabActive() const { return PageControl->ActivePage() == FilesTabSheet || !PageControl->ActivePage(); }

bool TfrFiles::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FoldersList->viewport()) {
    // A folder clicked with the mouse opens when it gets the focus; moves by keyboard do not open folders.
    if (Event->type() == QEvent::MouseButtonPress) FoldersList->setProperty("kwMouseDown", true);
    if (Event->type() == QEvent::MouseButtonRelease) FoldersList->setProperty("kwMouseDown", false);
    return false;
  }
  if (Event->type() == QEvent::KeyPress) {
    auto* K = static_cast<QKeyEvent*>(Event);
    const bool Enter = (K->key() == Qt::Key_Return || K->key() == Qt::Key_Enter) && !(K->modifiers() & Qt::ControlModifier);
    if (Enter && (Watched == FilesList || Watched == ThumbsListView)) {
      bool Opened = false;
      TStaticLeaf* I = Watched == FilesList ? FFilesModel->Item(FilesList->currentIndex().row())
                       : ThumbsListView->SelectedIndex() >= 0
                           ? static_cast<TStaticLeaf*>(ThumbsListView->Items(ThumbsListView->SelectedIndex()))
                           : nullptr;
      OpenItem(I, Opened);
      return true;
    }
  }
  if (Watched == ThumbsListView->viewport() && Event->type() == QEvent::MouseButtonDblClick) {
    const int S = ThumbsListView->SelectedIndex();
    if (S >= 0) {
      bool Opened = false;
      OpenItem(static_cast<TStaticLeaf*>(ThumbsListView->Items(S)), Opened);
    }
    return true;
  }
  return TfrBaseFrame::eventFilter(Watched, Event);
}

void TfrFiles::FoldersListFocusChanged(const QModelIndex& Node) {
  if (FInRefresh) return;
  if (Node.isValid() && FoldersList->property("kwMouseDown").toBool()) FoldersList->expand(Node);
  ShowFolder(Node);
}

void TfrFiles::FoldersListCollapsed(const QModelIndex& Node) {
  // The shown folder inside the collapsed one: the collapsed folder is shown instead.
  for (QModelIndex A = FoldersList->currentIndex().parent(); A.isValid(); A = A.parent())
    if (A == Node) {
      FoldersList->setCurrentIndex(Node);
      break;
    }
  FFoldersModel->Unpopulate(Node);
}

// ---- showing a folder --------------------------------------------------------------------------------

void TfrFiles::ShowFolder(const QModelIndex& Node) {
  TST_Folder* F = FFoldersModel->FolderOf(Node);
  if (Node == QModelIndex(FCurrentFolderNode) && F == FShownFolder && FShowingList == FListMode && Node.isValid())
    return;
  TST_Folder* P = FShownFolder;
  if (F != P) {
    AMoveUp->setEnabled(F && AsFolder(F->Owner()));
    UpdateHistory(P, F);
  }
  FCurrentFolderNode = Node;
  FShownFolder = F;
  if (FListMode) {
    FShowingList = true;
    FFilesModel->Fill(F);
    const int Row = FFilesModel->RowOf(P);
    if (Row >= 0) FocusListRow(Row);
  } else {
    FShowingList = false;
    FillThumbnails(F, P);
  }
}

void TfrFiles::FillThumbnails(TST_Folder* Folder, TST_Folder* Previous) {
  emit thumbsFolderShown();
  ThumbsListView->BeginUpdate();
  ThumbsListView->Clear();
  int Index = -1;
  if (Folder)
    for (Integer i = 0, n = Folder->GetChildrensCount(); i < n; ++i) {
      TStaticLeaf* C = Folder->GetChildren(i);
      const auto* D = AsFolder(C);
      const auto* Fi = D ? nullptr : AsFile(C);
      if ((D && D->GetFilteredVisible()) || (Fi && Fi->GetFilteredVisible())) {
        const int At = ThumbsListView->AddItem(C);
        if (C == Previous) Index = At;
      }
    }
  ThumbsListView->EndUpdate();
  ThumbsListView->SetSelectedIndex(Index);
  ThumbsListView->SetFocusedIndex(Index);
}

void TfrFiles::FocusListRow(int Row) {
  const QModelIndex I = FFilesModel->index(Row, 0);
  if (!I.isValid()) return;
  FilesList->selectionModel()->setCurrentIndex(I, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FilesList->scrollTo(I);
}

void TfrFiles::ThumbnailReady(TStaticLeaf* Item, int ItemIndex) {
  if (FShowingList || ItemIndex < 0 || ItemIndex >= ThumbsListView->Count()) return;
  if (ThumbsListView->Items(ItemIndex) == Item) ThumbsListView->InvalidateItem(ItemIndex);
}

TStaticLeaf* TfrFiles::CurrentItem() const {
  if (FShowingList) {
    const QModelIndex I = FilesList->currentIndex();
    return I.isValid() ? FFilesModel->Item(I.row()) : nullptr;
  }
  const int F = ThumbsListView->FocusedIndex();
  return F >= 0 && F < ThumbsListView->Count() ? static_cast<TStaticLeaf*>(ThumbsListView->Items(F)) : nullptr;
}

void TfrFiles::SetThumbnailsView(bool Thumbnails) {
  if (FListMode == !Thumbnails && FShowingList == FListMode) return;
  TStaticLeaf* Keep = CurrentItem();
  (Thumbnails ? Thumbnails1 : List1)->setChecked(true);
  FListMode = !Thumbnails;
  ViewStack->setCurrentWidget(Thumbnails ? static_cast<QWidget*>(ThumbsListView) : FilesList);
  if (Thumbnails)
    FFilesModel->Clear();
  else
    ThumbsListView->Clear();
  ShowFolder(FCurrentFolderNode);
  if (Keep) GoToItem(Keep);
}

void TfrFiles::OpenItem(TStaticLeaf* Item, bool& Opened) {
  Opened = false;
  if (auto* D = AsFolder(Item)) {
    if (!FCurrentFolderNode.isValid()) return;
    const QModelIndex Node = FCurrentFolderNode;
    FoldersList->expand(Node);
    if (FFoldersModel->canFetchMore(Node)) FFoldersModel->fetchMore(Node);
    const QModelIndex Child = FFoldersModel->ChildIndexOf(Node, D);
    if (!Child.isValid()) return;
    FoldersList->setCurrentIndex(Child);
    if (FListMode)
      FocusListRow(0);
    else if (ThumbsListView->Count() > 0) {
      ThumbsListView->SetSelectedIndex(0);
      ThumbsListView->SetFocusedIndex(0);
    }
    Opened = true;
  } else if (auto* F = AsFile(Item)) {
    ViewFile(F);
    Opened = true;
  }
}

void TfrFiles::FilesListHeaderClick(int Column) {
  if (!TFilesListModel::Sortable(Column)) {
    FilesList->header()->setSortIndicator(FFilesModel->SortColumn(), FFilesModel->SortOrder());
    return;
  }
  Qt::SortOrder Order = FFilesModel->SortOrder();
  if (Column == FFilesModel->SortColumn())
    Order = Order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  FFilesModel->SortBy(Column, Order);
  FilesList->header()->setSortIndicator(Column, Order);
  const QModelIndexList Selected = FilesList->selectionModel()->selectedRows();
  if (!Selected.isEmpty()) FilesList->scrollTo(Selected.first(), QAbstractItemView::PositionAtCenter);
}

int TfrFiles::ThumbnailSizeIndex() const { return mthSmall->isChecked() ? 0 : mthMedium->isChecked() ? 1 : 2; }

void TfrFiles::SetThumbnailSize(int Size) {
  if (Size < 0 || Size > 2) return;
  QAction* A = Size == 0 ? mthSmall : Size == 1 ? mthMedium : mthLarge;
  A->setChecked(true);
  ThumbsListView->BeginUpdate();
  ThumbsListView->ThumbnailSize().SetMaxWidth(THUMB_SIZES[Size]);
  ThumbsListView->ThumbnailSize().SetMaxHeight(THUMB_SIZES[Size]);
  ThumbsListView->EndUpdate();
  emit thumbnailSizeChanged(THUMB_SIZES[Size] - 4, THUMB_SIZES[Size] - 4);
}

bool TfrFiles::ColumnVisible(int Column) const { return !FilesList->header()->isSectionHidden(Column); }

void TfrFiles::SetColumnVisible(int Column, bool Visible) {
  if (Column <= 0 || Column >= fcCount) return;
  FilesList->header()->setSectionHidden(Column, !Visible);
}

void TfrFiles::ColumnsMenuPopup() {
  for (QAction* A : ColumnsMenu->actions()) {
    bool Ok = false;
    const int Tag = A->data().toInt(&Ok);
    if (!Ok || Tag <= 0 || Tag >= fcCount) continue;
    A->setChecked(ColumnVisible(Tag));
    A->setEnabled(FListMode);
  }
}

bool TfrFiles::PropertiesShown() const {
  return isSignalConnected(QMetaMethod::fromSignal(&TfrFiles::propertiesRequested));
}

void TfrFiles::FilesPopup(const QPoint& At) {
  TStaticLeaf* I = CurrentItem();
  MFilePreview->setEnabled(AsFile(I) != nullptr);
  MProperties->setEnabled(I != nullptr && PropertiesShown());
  FilesPopupMenu->popup(At);
}

}  // namespace kw::drisket
