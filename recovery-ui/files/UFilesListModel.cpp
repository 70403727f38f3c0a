/*
 * Presents the contents of one recovered folder as a sortable table with check boxes, icons and
 * tooltips. Fill turns the folder's visible children into rows, SortRows orders them, and data
 * answers the view's requests from the row and the tree item behind it. The rows hold no copies of
 * sizes, dates or selection, so a change in the tree shows up at the next repaint. A click on a
 * check box does not alter the tree here: it goes out as ItemChecked, and RefreshChecks makes the
 * view read the states again. The free functions supply captions, colours, icons and texts.
 */
#include "recovery-ui/files/UFilesListModel.h"

#include <QDateTime>
#include <QHash>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "controls/qmSysImageList.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {

// The position of a category bit in the fixed order (normal, deleted, unknown, raw).
int CategoryIndex(Cardinal Bit) {
  for (int k = 0; k < 4; ++k)
    if (FOLDER_CATEGORY_BITS[k] == Bit) return k;
  // A value that matches none of the four bits is treated like the first category, which keeps the
  // result usable as an array index.
  return 0;
}

}  // namespace

QString ItemName(TStaticLeaf* Item) {
  if (auto* F = AsFolder(Item)) return SafeDisplayName(F->GetName());
  if (auto* F = AsFile(Item)) return SafeDisplayName(F->GetName());
  return QString();
}

namespace {
// A caption may break after a blank, '_' or '-', and before a '.' that follows no other '.'.
bool CaptionBreak(const QString& Text, int At) {
  const QChar Before = Text[At - 1], After = Text[At];
  return Before == QLatin1Char(' ') || Before == QLatin1Char('_') || Before == QLatin1Char('-') ||
         (After == QLatin1Char('.') && Before != QLatin1Char('.'));
}
}  // namespace

// Breaks a caption into lines and returns an empty list if it needs more than MaxLines. With room
// for 6 equally wide characters, "IMG_2041.JPG" becomes "IMG_", "2041" and ".JPG"; a limit of 2
// gives the empty list.
QStringList ThumbCaptionWrap(const QString& Text, const QFontMetrics& Metrics, int Width, int MaxLines) {
  QStringList Lines;
  const int N = int(Text.size());
  int From = 0;
  // The loop may add one line beyond the limit. That extra line is how the return statement
  // recognises a caption that is too long.
  while (From < N && Lines.size() <= MaxLines) {
    // The most characters that fit, at least one, then the last break among them.
    int Fit = 1;
    while (From + Fit < N && Metrics.horizontalAdvance(Text.mid(From, Fit + 1)) <= Width) ++Fit;
    // The cut stays here, inside a word, if the search below finds no break. A following blank
    // needs no search, since the line already ends at a word.
    int To = From + Fit;
    if (To < N && Text[To] != QLatin1Char(' '))
      for (int At = To; At > From; --At)
        if (CaptionBreak(Text, At) && !Text.mid(From, At - From).trimmed().isEmpty()) {
          To = At;
          break;
        }
    Lines.append(Text.mid(From, To - From).trimmed());
    // To is always past From because at least one character is taken, so the loop ends even when a
    // single character is wider than the line.
    From = To;
    while (From < N && Text[From] == QLatin1Char(' ')) ++From;
  }
  return Lines.size() <= MaxLines ? Lines : QStringList();
}

// Gives one or two lines and never more, however large MaxLines is. Unlike ThumbCaptionWrap it
// shortens text that does not fit. At 8 equally wide characters, "IMG_2041.JPG" becomes "IMG_2041"
// and ".JPG".
QStringList ThumbCaptionLines(const QString& Text, const QFontMetrics& Metrics, int Width, int MaxLines) {
  Width = std::max(1, Width);
  if (Text.isEmpty() || Metrics.horizontalAdvance(Text) <= Width) return {Text};
  if (MaxLines >= 2) {
    // The last break whose first part fits.
    for (int At = int(Text.size()) - 1; At > 0; --At) {
      // The search runs from the end, so the first part that fits is also the longest one and
      // leaves the least for the second line.
      if (!CaptionBreak(Text, At)) continue;
      const QString First = Text.left(At).trimmed();
      if (First.isEmpty() || Metrics.horizontalAdvance(First) > Width) continue;
      const QString Rest = Text.mid(At).trimmed();
      // Only blanks follow this break, so a second line would be empty; the text is shortened to
      // one line instead.
      if (Rest.isEmpty()) break;
      return {First, Metrics.horizontalAdvance(Rest) <= Width ? Rest : Metrics.elidedText(Rest, Qt::ElideMiddle, Width)};
    }
  }
  // Reached when one line is allowed or no usable break exists. Cutting in the middle keeps the
  // start of the name and its extension readable.
  return {Metrics.elidedText(Text, Qt::ElideMiddle, Width)};
}

// The first match wins: deleted or unknown hides compressed, and compressed hides encrypted. An
// invalid colour means that the view's normal text colour applies.
QColor ItemTextColor(TStaticLeaf* Item) {
  if (auto* D = AsFolder(Item)) return D->GetDeleted() || D->GetUnknown() ? QColor(DELETED_ITEM_COLOR) : QColor();
  if (auto* F = AsFile(Item)) {
    if (F->GetDeleted() || F->GetUnknown()) return QColor(DELETED_ITEM_COLOR);
    if (F->GetCompressed()) return QColor(COMPRESSED_ITEM_COLOR);
    if (F->GetEncrypted()) return QColor(ENCRYPTED_ITEM_COLOR);
  }
  return QColor();
}

// Returns an overlay number for ItemPixmap, or -1 for none. Deleted is tested first. A raw folder
// gets its mark only if its owner is a folder too.
int OverlayImageIndex(TStaticLeaf* Item) {
  if (auto* D = AsFolder(Item)) {
    if (D->GetDeleted()) return 0;
    if (D->GetUnknown()) return 1;
    if (D->GetRaw() && AsFolder(D->Owner())) return 3;
    return -1;
  }
  if (auto* F = AsFile(Item)) {
    if (F->GetDeleted()) return 0;
    if (F->GetUnknown()) return 3;
  }
  return -1;
}

// Only one state fits in the icon, so corruption outranks the crosslinks, and among those a normal
// file comes first. Null gives 0, which data relies on when the row is a folder.
int FileStateImageIndex(const TSL_File* File) {
  if (!File) return 0;
  if (File->GetCorrupted()) return 4;
  if (File->GetCrosslinkWithNormalFile()) return 1;
  if (File->GetCrosslinkWithUnknownFile()) return 2;
  if (File->GetCrosslinkWithDeletedFile()) return 3;
  return 0;
}

// Composes the state mark, the icon and its overlay into one pixmap and caches it, because the
// view asks for it at each repaint. As it works with pixmaps and an unguarded static cache, it
// belongs on the GUI thread.
QPixmap ItemPixmap(TqmSysImageList* List, int Image, int Overlay, int State, bool WithState) {
  static QHash<quint64, QPixmap> Cache;
  if (!List) return QPixmap();
  // The parts occupy separate bits: state in 0 to 3, overlay plus one in 4 to 6, the state switch
  // in 7, the image in 8 to 23 and the list above. Image 5, overlay 0 and state 4 with the switch
  // on give 0x594 in the low bits. A state above 15 or an overlay above 6 would run into the
  // neighbouring part.
  const quint64 Key = (quint64(quintptr(List)) << 24) ^ (quint64(Image & 0xFFFF) << 8) ^
                      (quint64(Overlay + 1) << 4) ^ quint64(State) ^ (WithState ? 0x80 : 0);
  if (auto It = Cache.constFind(Key); It != Cache.constEnd()) return *It;
  const int W = List->Width(), H = List->Height();
  TCustomImageList* States = dmResources()->ilKWFilesStates;
  // The room for the state mark is kept even when State is 0 and nothing is drawn there, so the
  // icons of all rows line up.
  const int Sw = WithState ? States->Width() + 2 : 0;
  QPixmap P(Sw + W, std::max(H, WithState ? States->Height() : 0));
  P.fill(Qt::transparent);
  {
    QPainter G(&P);
    if (WithState && State > 0) States->Draw(G, 0, (P.height() - States->Height()) / 2, State);
    List->Draw(G, Sw, (P.height() - H) / 2, Image);
    if (Overlay >= 0) {
      const int A = List->AdditionalImageIndex(Overlay);
      if (A >= 0) List->Draw(G, Sw, (P.height() - H) / 2, A);
    }
  }
  // The cache is emptied as a whole once it has grown past 4096 entries. Pixmaps already handed
  // out stay valid, since QPixmap shares its data.
  if (Cache.size() > 4096) Cache.clear();
  Cache.insert(Key, P);
  return P;
}

// A file whose name yields no image falls back to a special one. The result is -1 only without a
// list or if the list has no such image, and data then asks again next time.
int FileImageOf(TqmSysImageList* List, TStaticLeaf* Item) {
  if (!List) return -1;
  if (AsFolder(Item)) return List->SpecialImage(1);
  const int I = List->FileImageByName(ItemName(Item));
  return I >= 0 ? I : List->SpecialImage(3);
}

// The whole part counts days from 30 December 1899 and the fraction is the time of day. 2.25 gives
// 1 January 1900 and 21600000 ms, which is 06:00. The text follows the default locale.
QString FormatFileTime(TDateTime T) {
  // Zero stands for a missing time. The range test also keeps damaged values away from the
  // conversion to integers below.
  if (T == 0 || !std::isfinite(T) || std::fabs(T) > 3.0e6) return QString();
  const double Days = std::floor(T);
  const qint64 Ms = qint64(std::llround((T - Days) * 86400000.0));
  const QDate D = QDate(1899, 12, 30).addDays(qint64(Days));
  const QLocale L;
  QString Text = L.toString(D, QLocale::ShortFormat);
  // At exact midnight the date stands alone. 86400000, which rounding can produce, lies outside
  // the range of QTime.
  if (Ms > 0 && Ms < 86400000) {
    // The long time format without its time zone: the found times carry none.
    QString F = L.timeFormat(QLocale::LongFormat);
    F.remove(QLatin1Char('t'));
    Text += QLatin1Char(' ') + QTime::fromMSecsSinceStartOfDay(int(Ms)).toString(F.trimmed());
  }
  return Text;
}

QString FormatCount(Int64 N, bool EmptyIfZero) {
  if (N == 0 && EmptyIfZero) return QString();
  return QLocale().toString(qlonglong(N));
}

TFilesListView::TFilesListView(QWidget* Parent) : QTableView(Parent) {
  setShowGrid(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setTabKeyNavigation(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The row height follows the font but is at least 20 pixels.
  verticalHeader()->setDefaultSectionSize(std::max(fontMetrics().height() + 4, 20));
  verticalHeader()->setMinimumSectionSize(1);
}

// Narrows the name column so that the size column stays in view, and widens it again up to its own
// width when there is room.
void TFilesListView::resizeEvent(QResizeEvent* Event) {
  QTableView::resizeEvent(Event);
  QHeaderView* H = horizontalHeader();
  // Before a model is set the header has no such sections, and with a hidden size column there is
  // nothing to keep in view.
  if (H->count() <= fcSize || H->isSectionHidden(fcSize)) return;
  // A width this fit did not set is the column's own (the design's or the user's).
  if (H->sectionSize(fcName) != FNameSet) FNameWidth = H->sectionSize(fcName);
  const int Floor = std::min(FNameWidth, 80);
  // With an own width of 300 and a size column of 90, a viewport of 350 gives 260, one of 150
  // gives the floor of 80, and one of 500 gives 300. The floor is never above the own width, as
  // std::clamp requires.
  FNameSet = std::clamp(viewport()->width() - H->sectionSize(fcSize), Floor, FNameWidth);
  H->resizeSection(fcName, FNameSet);
}

// ---- the list model -----------------------------------------------------------------------------

TFilesListModel::TFilesListModel(QObject* Parent) : QAbstractTableModel(Parent) {}
TFilesListModel::~TFilesListModel() = default;

// The rows point at items of the tree, so the model has to be cleared or refilled before those
// items are destroyed.
void TFilesListModel::Clear() {
  beginResetModel();
  FFolder = nullptr;
  FRows.clear();
  FRows.shrink_to_fit();
  endResetModel();
}

// Null is allowed and leaves an empty table. The reset makes the views drop their indexes and
// selection, so callers who want to keep a row must find it again with RowOf.
void TFilesListModel::Fill(TST_Folder* Folder) {
  beginResetModel();
  FFolder = Folder;
  FRows.clear();
  if (Folder) {
    const Integer N = Folder->GetChildrensCount();
    FRows.reserve(size_t(std::max<Integer>(N, 0)));
    // The volume's category switches, read once: with every category shown nothing needs a test.
    const TSR_Volume* V = Folder->Volume();
    bool Shows[4] = {true, true, true, true};
    if (V)
      for (int k = 0; k < 4; ++k) Shows[k] = V->ShowsCategory(FOLDER_CATEGORY_BITS[k]);
    const bool All = Shows[0] && Shows[1] && Shows[2] && Shows[3];
    // The position key holds both kind and order: files get i + 1 and folders i - N. With 5
    // children a folder at 0 gets -5, one at 4 gets -1, and a file at 2 gets 3. The last member,
    // -1, marks the icon as not yet looked up.
    for (Integer i = 0; i < N; ++i) {
      TStaticLeaf* C = Folder->GetChildren(i);
      if (auto* F = AsFile(C)) {
        if (All || Shows[CategoryIndex(F->SelectionCategory())])
          FRows.push_back({C, i + 1, -1});
      } else if (auto* D = AsFolder(C)) {
        if (All || D->GetFilteredVisible()) FRows.push_back({C, i - N, -1});
      }
    }
    FRows.shrink_to_fit();
    // The last chosen column and direction carry over to the new folder.
    SortRows();
  }
  endResetModel();
}

TStaticLeaf* TFilesListModel::Item(int Row) const {
  return Row >= 0 && size_t(Row) < FRows.size() ? FRows[size_t(Row)].Item : nullptr;
}

// A linear search, and -1 for null or for an item the filter left out.
int TFilesListModel::RowOf(const TStaticLeaf* Item) const {
  if (!Item) return -1;
  for (size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Item == Item) return int(i);
  return -1;
}

void TFilesListModel::SortRows() {
  const int Column = FSortColumn;
  const bool Desc = FSortOrder == Qt::DescendingOrder;
  auto Less = [Column, Desc](const TFileNodeData& A, const TFileNodeData& B) {
    const bool FA = A.PositionKey < 0, FB = B.PositionKey < 0;
    if (FA != FB) return FA;  // folders above files in both directions
    Integer C = 0;
    // A column without a case here leaves C at 0, so its rows are ordered by position alone.
    switch (Column) {
      case fcSize: C = CompareFileFolder_Size(A.Item, B.Item, 1); break;
      case fcFilesCount: C = CompareFileFolder_FilesCount(A.Item, B.Item, 1); break;
      case fcMTime: C = CompareFileFolder_MTime(A.Item, B.Item, 1); break;
      case fcCTime: C = CompareFileFolder_CTime(A.Item, B.Item, 1); break;
      case fcATime: C = CompareFileFolder_ATime(A.Item, B.Item, 1); break;
      default: break;
    }
    // Equal values fall back to the position in the folder. Keys are unique within a filled table,
    // so no two rows compare as equal and the order is the same each time.
    if (C == 0) C = A.PositionKey < B.PositionKey ? -1 : (A.PositionKey > B.PositionKey ? 1 : 0);
    // Descending order turns the tie-break round as well, but not the rule about folders, which
    // has already returned.
    return Desc ? C > 0 : C < 0;
  };
  // Rows that are already in order are left alone, which saves the sort when a folder is filled in
  // tree order.
  if (!std::is_sorted(FRows.begin(), FRows.end(), Less)) std::stable_sort(FRows.begin(), FRows.end(), Less);
}

// Sorts without a reset, so that the selection and the current row stay with their items.
void TFilesListModel::SortBy(int Column, Qt::SortOrder Order) {
  if (!Sortable(Column) || Column < 0 || Column >= fcCount) return;
  emit layoutAboutToBeChanged();
  // Taken after layoutAboutToBeChanged, because views may create persistent indexes in answer to
  // that signal.
  const QModelIndexList Old = persistentIndexList();
  // Row numbers lose their meaning in the sort, so the items behind the old indexes are noted
  // first and looked up again afterwards.
  std::vector<TStaticLeaf*> Items;
  Items.reserve(size_t(Old.size()));
  for (const QModelIndex& I : Old) Items.push_back(Item(I.row()));
  FSortColumn = Column;
  FSortOrder = Order;
  SortRows();
  QModelIndexList New;
  New.reserve(Old.size());
  for (int i = 0; i < Old.size(); ++i) {
    const int R = RowOf(Items[size_t(i)]);
    New.append(R >= 0 ? index(R, Old[i].column()) : QModelIndex());
  }
  // Old and New must match entry by entry; an item that is not found gets an invalid index to keep
  // the lists the same length.
  changePersistentIndexList(Old, New);
  emit layoutChanged();
}

// DisplayRole is included because the selected size and count columns change with the check marks.
// The empty table returns early, as there is no last row to name.
void TFilesListModel::RefreshChecks() {
  if (FRows.empty()) return;
  emit dataChanged(index(0, 0), index(int(FRows.size()) - 1, fcCount - 1),
                   {Qt::CheckStateRole, Qt::DisplayRole});
}

int TFilesListModel::rowCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : int(FRows.size());
}

int TFilesListModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : fcCount; }

QString TFilesListModel::ColumnCaption(int Column) {
  // The captions are picked by column number, so their order has to follow the fc constants.
  static const char* const Captions[fcCount] = {"Files and Folders", "Size",          "Files Count",
                                                "Selected Size",     "Selected Files Count", "Modification Time",
                                                "Creation Time",     "Last Access Time"};
  return Column >= 0 && Column < fcCount ? QString::fromLatin1(Captions[Column]) : QString();
}

// Folders show totals of the filtered files, files their own size. The count and selection columns
// stay blank for files, and a folder's zero is blank there too.
QString TFilesListModel::CellText(const TFileNodeData& Row, int Column) const {
  TST_Folder* D = AsFolder(Row.Item);
  TSL_File* F = D ? nullptr : AsFile(Row.Item);
  switch (Column) {
    case fcName: return ItemName(Row.Item);
    case fcSize:
      if (D) return FormatKilobytes(double(D->GetFilteredFilesSize()));
      return F ? FormatKilobytes(double(F->GetFileSize())) : QString();
    case fcFilesCount: return D ? FormatCount(D->GetFilteredFilesCount(), true) : QString();
    case fcSelectedSize: {
      const Int64 S = D ? D->GetFilteredCFilesSize() : 0;
      return S ? FormatKilobytes(double(S)) : QString();
    }
    case fcSelectedFilesCount: return D ? FormatCount(D->GetFilteredCFilesCount(), true) : QString();
    case fcMTime: return FormatFileTime(D ? D->GetMTime() : F ? F->GetMTime() : 0);
    case fcCTime: return FormatFileTime(D ? D->GetCTime() : F ? F->GetCTime() : 0);
    case fcATime: return FormatFileTime(D ? D->GetATime() : F ? F->GetATime() : 0);
    default: return QString();
  }
}

QVariant TFilesListModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || size_t(Index.row()) >= FRows.size()) return QVariant();
  const TFileNodeData& Row = FRows[size_t(Index.row())];
  const int Column = Index.column();
  switch (Role) {
    case Qt::DisplayRole: return CellText(Row, Column);
    case Qt::ToolTipRole:
      return Column == fcName ? QVariant(SafeDisplayName(AsFolder(Row.Item) ? AsFolder(Row.Item)->GetName()
                                                                         : AsFile(Row.Item)->GetName(),
                                                         2048))
                              : QVariant();
    case Qt::TextAlignmentRole:
      if (Column == fcName) return int(Qt::AlignLeft | Qt::AlignVCenter);
      // All columns from fcMTime on are treated as times, here and in headerData; a new column
      // placed after it would be centred as well.
      if (Column >= fcMTime) return int(Qt::AlignHCenter | Qt::AlignVCenter);
      return int(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
      if (Column != fcName) return QVariant();
      const QColor C = ItemTextColor(Row.Item);
      return C.isValid() ? QVariant(C) : QVariant();
    }
    case Qt::DecorationRole: {
      if (Column != fcName) return QVariant();
      TqmSysImageList* L = dmResources()->qmSysImageListSmall;
      // The icon is looked up when a row is first painted and not in Fill, so opening a large
      // folder stays quick. The cast lets this const method store the result in the row.
      auto& Cached = const_cast<TFileNodeData&>(Row).ImageIndex;
      if (Cached < 0) Cached = FileImageOf(L, Row.Item);
      return ItemPixmap(L, Cached, OverlayImageIndex(Row.Item), FileStateImageIndex(AsFile(Row.Item)), true);
    }
    case Qt::CheckStateRole: {
      if (Column != fcName) return QVariant();
      if (auto* D = AsFolder(Row.Item)) {
        // A folder can also be partly selected; a file below knows only the two plain states.
        switch (D->GetSelectedState()) {
          case ssSelected: return Qt::Checked;
          case ssPartiallySelected: return Qt::PartiallyChecked;
          default: return Qt::Unchecked;
        }
      }
      auto* F = AsFile(Row.Item);
      return F && F->GetSelected() ? Qt::Checked : Qt::Unchecked;
    }
    default: return QVariant();
  }
}

// The new value is ignored and only the item is reported, so the receiver decides what the click
// means. No dataChanged is sent here; that is the part of RefreshChecks.
bool TFilesListModel::setData(const QModelIndex& Index, const QVariant&, int Role) {
  if (Role != Qt::CheckStateRole || !Index.isValid() || Index.column() != fcName) return false;
  if (TStaticLeaf* I = Item(Index.row())) emit ItemChecked(I);
  return true;
}

Qt::ItemFlags TFilesListModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags F = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  // Only the name column carries the check box, matching the column test in data and setData.
  if (Index.column() == fcName) F |= Qt::ItemIsUserCheckable;
  return F;
}

QVariant TFilesListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal) return QVariant();
  if (Role == Qt::DisplayRole) return ColumnCaption(Section);
  if (Role == Qt::TextAlignmentRole)
    return int((Section == fcName ? Qt::AlignLeft : Section >= fcMTime ? Qt::AlignHCenter : Qt::AlignRight) |
               Qt::AlignVCenter);
  return QVariant();
}

}  // namespace kw::drisket
