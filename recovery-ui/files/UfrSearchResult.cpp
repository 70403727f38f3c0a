/*
 * Shows the files and folders found by a search as a flat, sortable table with check marks, a
 * summary line and context menus. The model keeps the found items in FNodes, while FRows lists the
 * indexes of the visible ones, so a view row is reached through FRows; Rebuild derives FRows anew.
 * A search runs as BeginSearch, AddItem for each item, then EndSearch, which makes the rows
 * appear. Check marks are not stored here: they are read from the items and written back to them,
 * followed by a repaint. Preview, locate and properties requests leave the frame as signals.
 */
#include "recovery-ui/files/UfrSearchResult.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "controls/qmSysImageList.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {
struct TColumnDef {
  const char* Text;
  int Width;
  Qt::Alignment Align;
  bool Visible;
};
// Indexed directly by column number, so the entries must stay in the order of the sc constants.
// Visible sets just the initial state; the columns menu changes the view's header, not this table.
const TColumnDef COLUMNS[scCount] = {
    {"Files and Folders", 250, Qt::AlignLeft, true}, {"Size", 100, Qt::AlignRight, true},
    {"Files Count", 80, Qt::AlignRight, false},      {"Modification Time", 100, Qt::AlignHCenter, false},
    {"Creation Time", 100, Qt::AlignHCenter, false}, {"Last Access Time", 100, Qt::AlignHCenter, false},
    {"Location", 200, Qt::AlignLeft, true},
};
constexpr QRgb SELECTED_FOCUSED = 10646870;  // the list's selection colours, as BGR numbers
constexpr QRgb SELECTED_UNFOCUSED = 13553358;
// The lowest byte is red, the reverse of the usual QRgb layout, so these numbers can't go straight
// to QColor. For example 10646870 is 0xA27556, which gives red 86, green 117, blue 162.
QColor FromBgr(QRgb V) { return QColor(int(V & 0xFF), int((V >> 8) & 0xFF), int((V >> 16) & 0xFF)); }

// A column other than scMTime or scCTime yields the access time, so callers pass just the three
// time columns. An item that is neither file nor folder gives 0.
TDateTime TimeOf(TStaticLeaf* Item, int Column) {
  if (auto* F = AsFile(Item))
    return Column == scMTime ? F->GetMTime() : Column == scCTime ? F->GetCTime() : F->GetATime();
  if (auto* D = AsFolder(Item))
    return Column == scMTime ? D->GetMTime() : Column == scCTime ? D->GetCTime() : D->GetATime();
  return 0;
}
// A folder's size is its filtered total, so it follows the current filter, whereas a file reports
// its own size.
Int64 SizeOf(TStaticLeaf* Item) {
  if (auto* F = AsFile(Item)) return F->GetFileSize();
  if (auto* D = AsFolder(Item)) return D->GetFilteredFilesSize();
  return 0;
}
QString PathOf(TStaticLeaf* Item) {
  if (auto* F = AsFile(Item)) return SafeDisplayName(F->GetPath(false), 4096);
  if (auto* D = AsFolder(Item)) return SafeDisplayName(D->GetPath(false), 4096);
  return {};
}
bool FolderVisible(TST_Folder* D) {
  // A failed cast while the filter is evaluated counts as visible, so the folder stays in the list
  // instead of the exception reaching the search.
  try {
    return D->GetFilteredVisible();
  } catch (const EInvalidCast&) {
    return true;
  }
}
}  // namespace

// ---- TSearchResultModel ---------------------------------------------------------------------------------
TSearchResultModel::TSearchResultModel(TfrSearchResult* Page) : QAbstractTableModel(Page), FPage(Page) {}

// A valid parent means the tree view is asking for the children of a row; answering 0 keeps the
// list flat.
int TSearchResultModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : int(FRows.size()); }
int TSearchResultModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : scCount; }

QString TSearchResultModel::ColumnCaption(int Column) { return COLUMNS[Column].Text; }

// Row is a view row, translated through FRows into a node index. Out-of-range rows give null,
// including the -1 that an invalid QModelIndex reports, so callers can pass a current row
// unchecked.
TStaticLeaf* TSearchResultModel::ItemAt(int Row) const {
  return Row >= 0 && Row < int(FRows.size()) ? FNodes[size_t(FRows[size_t(Row)])].Item : nullptr;
}

// Linear scan over the visible rows, comparing pointers. The result is -1 for an item that is
// hidden by the filter as well as for one that isn't in the list.
int TSearchResultModel::RowOf(TStaticLeaf* Item) const {
  for (size_t R = 0; R < FRows.size(); ++R)
    if (FNodes[size_t(FRows[R])].Item == Item) return int(R);
  return -1;
}

QString TSearchResultModel::CellText(TStaticLeaf* Item, int Column) const {
  switch (Column) {
    case scName: return ItemName(Item);
    case scSize: return FormatKilobytes(double(SizeOf(Item)));
    case scFilesCount:
      if (auto* D = AsFolder(Item)) return FormatCount(D->GetFilteredFilesCount(), true);
      // Files have no count of their own, so their cell stays blank instead of showing 0.
      return {};
    case scMTime:
    case scCTime:
    case scATime: return FormatFileTime(TimeOf(Item, Column));
    case scLocation: return PathOf(Item);
    default: return {};
  }
}

QVariant TSearchResultModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= int(FRows.size())) return {};
  const TNode& N = FNodes[size_t(FRows[size_t(Index.row())])];
  TStaticLeaf* Item = N.Item;
  const int Col = Index.column();
  switch (Role) {
    case Qt::DisplayRole: return CellText(Item, Col);
    case Qt::TextAlignmentRole: return QVariant::fromValue(COLUMNS[Col].Align | Qt::AlignVCenter);
    case Qt::ForegroundRole:
      if (Col == scName) {
        const QColor C = ItemTextColor(Item);
        if (C.isValid()) return C;
      }
      // Black is given explicitly because the frame also forces a white base colour; with the
      // palette's own text colour, a dark theme could leave light text on white.
      return QColor(Qt::black);
    case Qt::CheckStateRole:
      if (Col != scName) return {};
      if (auto* F = AsFile(Item)) return F->GetSelected() ? Qt::Checked : Qt::Unchecked;
      if (auto* D = AsFolder(Item)) {
        // A folder has three states, so its mark can be partial, while a file is just checked or
        // unchecked.
        const auto S = D->GetSelectedState();
        return S == ssSelected ? Qt::Checked : S == ssPartiallySelected ? Qt::PartiallyChecked : Qt::Unchecked;
      }
      return {};
    case Qt::DecorationRole: {
      if (Col != scName && Col != scLocation) return {};
      // The name column draws the item's own icon, the location column that of the folder holding
      // it. An item without an owner gets no location icon.
      TStaticLeaf* Of = Col == scName ? Item : Item->Owner();
      auto* List = dmResources()->qmSysImageListSmall;
      if (!Of || !List) return {};
      int Image;
      if (auto* D = AsFolder(Of)) {
        // A folder whose owner isn't a folder is the top of its tree and gets an image of its own,
        // chosen by GetRaw; folders below it share SpecialImage(1).
        if (!AsFolder(D->Owner()))
          Image = D->GetRaw() ? List->AdditionalImageIndex(2) : List->SpecialImage(0);
        else
          Image = List->SpecialImage(1);
      } else if (AsFile(Of)) {
        Image = FileImageOf(List, Of);
      } else {
        return {};
      }
      // The state image applies to files in the name column; the location column and folders pass
      // 0.
      const int State = Col == scName && AsFile(Of) ? FileStateImageIndex(AsFile(Of)) : 0;
      return ItemPixmap(List, Image, OverlayImageIndex(Of), State, Col == scName);
    }
    default: return {};
  }
}

QVariant TSearchResultModel::headerData(int Section, Qt::Orientation O, int Role) const {
  if (O != Qt::Horizontal || Section < 0 || Section >= scCount) return {};
  if (Role == Qt::DisplayRole) return ColumnCaption(Section);
  if (Role == Qt::TextAlignmentRole) return QVariant::fromValue(COLUMNS[Section].Align | Qt::AlignVCenter);
  return {};
}

Qt::ItemFlags TSearchResultModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags F = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Qt's item delegate passes a click on the check box to setData only when this flag is set, so
  // without it the marks would be drawn but not respond.
  if (Index.column() == scName) F |= Qt::ItemIsUserCheckable;
  return F;
}

// The value offered by the view is ignored. ItemChecked works out the new state from the item
// itself and then repaints, so dataChanged is emitted there through ChangedAll.
bool TSearchResultModel::setData(const QModelIndex& Index, const QVariant&, int Role) {
  if (Role != Qt::CheckStateRole || !Index.isValid()) return false;
  FPage->ItemChecked(Index.row());
  return true;
}

// FRows holds positions in FNodes, so after FNodes is cleared, reordered or has its Visible flags
// changed, this must run before a row is read again. The model reset also makes the view drop its
// current row and selection; a caller that wants to keep the focus has to restore it, as
// HeaderClick does.
void TSearchResultModel::Rebuild() {
  beginResetModel();
  FRows.clear();
  for (size_t I = 0; I < FNodes.size(); ++I)
    if (FNodes[I].Visible) FRows.push_back(int(I));
  endResetModel();
}

void TSearchResultModel::ChangedAll() {
  // With no rows there is no valid bottom-right index to report, hence the check.
  if (!FRows.empty()) emit dataChanged(index(0, 0), index(int(FRows.size()) - 1, scCount - 1));
}

// Sorts the nodes themselves, hidden ones included, so an item that RefreshVisibility later
// reveals appears at its sorted place.
void TSearchResultModel::Sort(int Column, bool Ascending) {
  const int Dir = Ascending ? 1 : -1;
  auto Cmp = [&](const TNode& A, const TNode& B) -> int {
    const bool FA = AsFolder(A.Item) != nullptr, FB = AsFolder(B.Item) != nullptr;
    switch (Column) {
      case scName: {
        // Folders stay above files in either direction.
        if (FA != FB) return FA ? -1 : 1;
        return Dir * QString::compare(ItemName(A.Item), ItemName(B.Item), Qt::CaseInsensitive);
      }
      case scSize: {
        const Int64 a = SizeOf(A.Item), b = SizeOf(B.Item);
        return Dir * (a < b ? -1 : a > b ? 1 : 0);
      }
      case scFilesCount: {
        // Files count as -1, below an empty folder's 0. Ascending order therefore puts files
        // first, then folders from 0 upwards; descending order puts the files last.
        const Int64 a = FA ? Int64(AsFolder(A.Item)->GetFilteredFilesCount()) : -1;
        const Int64 b = FB ? Int64(AsFolder(B.Item)->GetFilteredFilesCount()) : -1;
        return Dir * (a < b ? -1 : a > b ? 1 : 0);
      }
      case scMTime:
      case scCTime:
      case scATime: {
        const double a = TimeOf(A.Item, Column), b = TimeOf(B.Item, Column);
        return Dir * (a < b ? -1 : a > b ? 1 : 0);
      }
      case scLocation: return Dir * QString::compare(PathOf(A.Item), PathOf(B.Item), Qt::CaseInsensitive);
      default: return 0;
    }
  };
  // Stability lets sorts combine: sorting by size and then by location leaves rows with the same
  // location in size order. Since descending order flips the comparison rather than reversing the
  // list, ties keep their earlier order there too.
  std::stable_sort(FNodes.begin(), FNodes.end(), [&](const TNode& A, const TNode& B) { return Cmp(A, B) < 0; });
  Rebuild();
}

// ---- TfrSearchResult -----------------------------------------------------------------------------------
TfrSearchResult::TfrSearchResult(QWidget* Owner) : TfrBaseFrame(Owner) {
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  auto* Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  auto* Top = new QHBoxLayout(Panel1);
  Top->setContentsMargins(4, 2, 4, 2);
  FoundLabel = new QLabel(Panel1);
  FoundLabel->setObjectName("FoundLabel");
  FoundLabel->setTextFormat(Qt::RichText);
  Top->addWidget(FoundLabel, 1);
  auto MakeBtn = [&](const char* Name, const char* Hint, QStyle::StandardPixmap Icon, const char* Theme) {
    auto* B = new QToolButton(Panel1);
    B->setObjectName(Name);
    B->setToolTip(Hint);
    B->setIcon(QIcon::fromTheme(Theme, style()->standardIcon(Icon)));
    B->setAutoRaise(true);
    B->setFocusPolicy(Qt::NoFocus);
    Top->addWidget(B);
    return B;
  };
  SynchronizeButton = MakeBtn("SynchronizeButton", "Locate selected item in the main files list.",
                              QStyle::SP_FileDialogContentsView, "edit-find");
  ColumnsButton = MakeBtn("qmButton3", "Specify files list columns to display.", QStyle::SP_FileDialogDetailedView,
                          "view-list-details");
  SelectAllButton = MakeBtn("SelectAllButton", "Select all.", QStyle::SP_DialogYesButton, "edit-select-all");
  DeselectAllButton = MakeBtn("DeselectAllButton", "Deselect all.", QStyle::SP_DialogNoButton, "edit-select-none");
  Layout->addWidget(Panel1);

  FModel = new TSearchResultModel(this);
  FilesList = new QTreeView(this);
  FilesList->setObjectName("FilesList");
  // The header has no sections until the model is set, so this must come before the column widths
  // and hidden flags below.
  FilesList->setModel(FModel);
  FilesList->setRootIsDecorated(false);
  FilesList->setIndentation(0);
  FilesList->setUniformRowHeights(true);
  FilesList->setSelectionBehavior(QAbstractItemView::SelectRows);
  FilesList->setSelectionMode(QAbstractItemView::SingleSelection);
  FilesList->setContextMenuPolicy(Qt::CustomContextMenu);
  FilesList->setAllColumnsShowFocus(true);
  FilesList->header()->setSectionsMovable(true);
  FilesList->header()->setSectionsClickable(true);
  FilesList->header()->setSortIndicatorShown(true);
  // Section -1 marks no column, as the list stays in the order the items were added until a header
  // is clicked.
  FilesList->header()->setSortIndicator(-1, Qt::AscendingOrder);
  FilesList->header()->setContextMenuPolicy(Qt::CustomContextMenu);
  {
    QPalette P = FilesList->palette();
    P.setColor(QPalette::Active, QPalette::Highlight, FromBgr(SELECTED_FOCUSED));
    P.setColor(QPalette::Inactive, QPalette::Highlight, FromBgr(SELECTED_UNFOCUSED));
    P.setColor(QPalette::Active, QPalette::HighlightedText, Qt::white);
    P.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    P.setColor(QPalette::Base, Qt::white);
    FilesList->setPalette(P);
  }
  for (int C = 0; C < scCount; ++C) {
    FilesList->header()->resizeSection(C, COLUMNS[C].Width);
    FilesList->setColumnHidden(C, !COLUMNS[C].Visible);
  }
  Layout->addWidget(FilesList, 1);

  ColumnsMenu = new QMenu(this);
  for (int C = 0; C < scCount; ++C) {
    QAction* A = ColumnsMenu->addAction(COLUMNS[C].Text);
    A->setCheckable(true);
    A->setData(C);
    // The name column carries the check marks and can't be hidden, so its entry is shown but
    // disabled.
    if (C == scName) A->setEnabled(false);
    connect(A, &QAction::triggered, this, [this, C](bool On) { SetColumnVisible(C, On); });
  }
  // The marks are refreshed from the header each time the menu opens. setChecked doesn't emit
  // triggered, so this doesn't call SetColumnVisible back.
  connect(ColumnsMenu, &QMenu::aboutToShow, this, [this] {
    for (QAction* A : ColumnsMenu->actions()) A->setChecked(ColumnVisible(A->data().toInt()));
  });
  ColumnsButton->setMenu(ColumnsMenu);
  ColumnsButton->setPopupMode(QToolButton::InstantPopup);
  connect(FilesList->header(), &QWidget::customContextMenuRequested, this,
          [this](const QPoint& P) { ColumnsMenu->popup(FilesList->header()->mapToGlobal(P)); });

  FilesPopupMenu = new QMenu(this);
  MFilePreview = FilesPopupMenu->addAction("File Preview");
  MFilePreview->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  MLocate = FilesPopupMenu->addAction("Locate in the main list");
  FilesPopupMenu->addSeparator();
  MProperties = FilesPopupMenu->addAction("Properties");
  connect(MFilePreview, &QAction::triggered, this, [this] {
    if (auto* F = GetFocusedFile()) emit previewRequested(F);
  });
  auto Locate = [this] {
    if (auto* I = FocusedItem()) emit locateRequested(I);
  };
  connect(MLocate, &QAction::triggered, this, Locate);
  connect(SynchronizeButton, &QToolButton::clicked, this, Locate);
  connect(MProperties, &QAction::triggered, this, [this] {
    if (auto* I = FocusedItem()) emit propertiesRequested(I);
  });
  connect(FilesList, &QWidget::customContextMenuRequested, this, [this](const QPoint& P) { FilesPopupMenuPopup(P); });
  connect(FilesList, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) {
    if (auto* F = GetFocusedFile()) emit previewRequested(F);
  });
  connect(FilesList->header(), &QHeaderView::sectionClicked, this, [this](int C) { HeaderClick(C); });
  connect(SelectAllButton, &QToolButton::clicked, this, [this] { SelectAllButtonClick(true); });
  connect(DeselectAllButton, &QToolButton::clicked, this, [this] { SelectAllButtonClick(false); });
  FilesList->installEventFilter(this);
  UpdateFoundLabel();
}

bool TfrSearchResult::FileVisible(TSL_File* F) {
  try {
    return F->GetFilteredVisible();
  } catch (const EInvalidCast&) {
    return true;
  }
}

// Starts a fresh result. While FUpdating is set, AddItem doesn't rebuild the rows, so EndSearch
// must follow for the items to show. The edition flag decides how UpdateFoundLabel words the
// hidden files.
void TfrSearchResult::BeginSearch(bool DeletedFilesEdition) {
  FDeletedFilesEdition = DeletedFilesEdition;
  FFilesCount = FFilesSize = FHiddenCount = FHiddenSize = 0;
  FUpdating = true;
  FModel->Nodes().clear();
  FModel->Rebuild();
}

// Stores the pointer, so the item must outlive its place in the list. Hidden files are counted in
// both the total and the hidden figures, making the hidden ones a subset; folders are listed but
// not counted.
void TfrSearchResult::AddItem(TStaticLeaf* Item) {
  TSearchResultModel::TNode N;
  N.Item = Item;
  if (auto* D = AsFolder(Item)) {
    N.Visible = FolderVisible(D);
  } else if (auto* F = AsFile(Item)) {
    N.Visible = FileVisible(F);
    ++FFilesCount;
    FFilesSize += F->GetFileSize();
    if (!N.Visible) {
      ++FHiddenCount;
      FHiddenSize += F->GetFileSize();
    }
  }
  FModel->Nodes().push_back(N);
  // Outside a search each added item triggers a full model reset. During one this is skipped,
  // which avoids rescanning all nodes per item; appending leaves the existing indexes in FRows
  // valid.
  if (!FUpdating) FModel->Rebuild();
}

void TfrSearchResult::EndSearch() {
  FUpdating = false;
  FModel->Rebuild();
  UpdateFoundLabel();
}

void TfrSearchResult::Clear() {
  FModel->Nodes().clear();
  FFilesCount = FFilesSize = FHiddenCount = FHiddenSize = 0;
  FModel->Rebuild();
  UpdateFoundLabel();
}

// The totals include hidden files, and the two wordings treat them differently. With 10 files of
// which 3 are hidden, the deleted files edition reports 7 files plus crosslinks with 3 normal
// files, while the other reports 10 files and 3 hidden.
void TfrSearchResult::UpdateFoundLabel() {
  auto Size = [](Int64 S) { return QString::fromStdString(FormatDriveSize(S)); };
  if (FHiddenCount == 0) {
    FoundLabel->setText(QString("Found <b>%1</b> in <b>%2</b> files.").arg(Size(FFilesSize), FormatCount(FFilesCount, false)));
  } else if (FDeletedFilesEdition) {
    FoundLabel->setText(QString("Found <b>%1</b> in <b>%2</b> files. Plus crosslinks with <b>%3</b> normal files.")
                            .arg(Size(FFilesSize - FHiddenSize), FormatCount(FFilesCount - FHiddenCount, false),
                                 FormatCount(FHiddenCount, false)));
  } else {
    FoundLabel->setText(QString("Found <b>%1</b> in <b>%2</b> files. <b>%3</b> files hidden, see Filter settings.")
                            .arg(Size(FFilesSize), FormatCount(FFilesCount, false), FormatCount(FHiddenCount, false)));
  }
}

TStaticLeaf* TfrSearchResult::FocusedItem() const { return FModel->ItemAt(FilesList->currentIndex().row()); }

TSL_File* TfrSearchResult::GetFocusedFile() const { return AsFile(FocusedItem()); }

void TfrSearchResult::FocusRow(int Row) {
  const QModelIndex I = FModel->index(Row, 0);
  FilesList->setCurrentIndex(I);
  FilesList->selectionModel()->select(I, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FilesList->scrollTo(I);
}

// Searches the visible rows after the focused one, then wraps to the top and ends with the focused
// row itself. With 5 rows and row 2 focused the order is 3, 4, 0, 1, 2. A sole match that already
// has the focus is thus returned again; null means that no visible row matches. The match is
// focused and scrolled into view.
TStaticLeaf* TfrSearchResult::FindNext(PFilterMasks Masks) {
  const int Rows = FModel->rowCount();
  const int Start = FilesList->currentIndex().isValid() ? FilesList->currentIndex().row() + 1 : 0;
  auto Try = [&](int From, int To) -> TStaticLeaf* {
    for (int R = From; R < To; ++R) {
      TStaticLeaf* I = FModel->ItemAt(R);
      if (MatchFilterMasks(Masks, ItemName(I).toStdU16String())) {
        FocusRow(R);
        return I;
      }
    }
    return nullptr;
  };
  if (TStaticLeaf* I = Try(Start, Rows)) return I;
  return Try(0, std::min(Start, Rows));
}

void TfrSearchResult::ItemChecked(int Row) {
  TStaticLeaf* Item = FModel->ItemAt(Row);
  if (auto* D = AsFolder(Item)) {
    // A partially selected folder becomes fully selected; just a fully selected one is cleared.
    D->ChangeSelection(D->GetSelectedState() != ssSelected, true);
  } else if (auto* F = AsFile(Item)) {
    F->SetSelected(!F->GetSelected());
  } else {
    return;
  }
  SyncCheckStates();
  emit selectionChanged();
}

void TfrSearchResult::SyncCheckStates() {
  // The marks are read from the model at paint time: a repaint of every row is the sync.
  FModel->ChangedAll();
}

// Works on visible items alone. The first pass looks for an item whose state differs, and if there
// is none the method returns without a repaint or a signal.
void TfrSearchResult::SelectAllButtonClick(bool Select) {
  bool Needed = false;
  for (const auto& N : FModel->Nodes()) {
    if (!N.Visible) continue;
    if (auto* F = AsFile(N.Item)) Needed |= F->GetSelected() != Select;
    if (auto* D = AsFolder(N.Item)) Needed |= D->GetSelectedState() != (Select ? ssSelected : ssNotSelected);
  }
  if (!Needed) return;
  for (const auto& N : FModel->Nodes()) {
    if (!N.Visible) continue;
    if (auto* F = AsFile(N.Item)) {
      if (F->GetSelected() != Select) F->SetSelected(Select);
    } else if (auto* D = AsFolder(N.Item)) {
      // The state is read again here since changing an earlier item may already have changed this
      // one. A partially selected folder differs from both targets, so it is changed either way.
      if (D->GetSelectedState() != (Select ? ssSelected : ssNotSelected)) D->ChangeSelection(Select, true);
    }
  }
  SyncCheckStates();
  emit selectionChanged();
}

// Unlike the Select all button, this takes in files hidden by the filter, leaves folders to
// reflect their contents, and doesn't emit selectionChanged itself.
void TfrSearchResult::SelectAllFound() {
  for (const auto& N : FModel->Nodes())
    if (auto* F = AsFile(N.Item); F && !F->GetSelected()) F->SetSelected(true);
  SyncCheckStates();
}

// Re-evaluates the filter for the items already found. Just the hidden figures are recounted, as
// the overall totals don't depend on visibility.
void TfrSearchResult::RefreshVisibility() {
  FHiddenCount = FHiddenSize = 0;
  for (auto& N : FModel->Nodes()) {
    if (auto* D = AsFolder(N.Item)) {
      N.Visible = FolderVisible(D);
    } else if (auto* F = AsFile(N.Item)) {
      N.Visible = FileVisible(F);
      if (!N.Visible) {
        ++FHiddenCount;
        FHiddenSize += F->GetFileSize();
      }
    }
  }
  FModel->Rebuild();
  SyncCheckStates();
  UpdateFoundLabel();
}

void TfrSearchResult::HeaderClick(int Column) {
  if (Column == FSortColumn)
    FSortAscending = !FSortAscending;
  else
    FSortColumn = Column, FSortAscending = true;
  // The focused item is remembered by pointer before sorting, because the reset in Sort clears the
  // current row and the item's row number changes.
  TStaticLeaf* Focused = FocusedItem();
  FModel->Sort(Column, FSortAscending);
  FilesList->header()->setSortIndicator(Column, FSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
  if (Focused) {
    const int R = FModel->RowOf(Focused);
    if (R >= 0) FocusRow(R);
  }
}

void TfrSearchResult::SetColumnVisible(int Column, bool Visible) {
  // The lower bound also rejects the name column, which must stay visible.
  if (Column <= scName || Column >= scCount) return;
  FilesList->setColumnHidden(Column, !Visible);
}

bool TfrSearchResult::ColumnVisible(int Column) const { return !FilesList->isColumnHidden(Column); }

bool TfrSearchResult::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FilesList && Event->type() == QEvent::KeyPress) {
    const auto* K = static_cast<QKeyEvent*>(Event);
    if (K->key() == Qt::Key_Return || K->key() == Qt::Key_Enter) {
      if (auto* F = GetFocusedFile()) emit previewRequested(F);
      // The key is consumed even when a folder or nothing has the focus, so neither the tree view
      // nor the base frame acts on it.
      return true;
    }
  }
  return TfrBaseFrame::eventFilter(Watched, Event);
}

void TfrSearchResult::FilesPopupMenuPopup(const QPoint& At) {
  const QModelIndex I = FilesList->indexAt(At);
  // A right click on a row focuses it first, so the menu acts on the row under the pointer. A
  // click on the empty area leaves the focus alone, and the menu then applies to the row focused
  // before.
  if (I.isValid()) FocusRow(I.row());
  MFilePreview->setEnabled(GetFocusedFile() != nullptr);
  MLocate->setEnabled(FocusedItem() != nullptr);
  MProperties->setEnabled(FocusedItem() != nullptr);
  // A scroll area reports this position in viewport coordinates, as indexAt above expects too;
  // mapping from the view itself would shift the menu by the header's height.
  FilesPopupMenu->popup(FilesList->viewport()->mapToGlobal(At));
}

}  // namespace kw::drisket
