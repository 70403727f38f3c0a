// The file list of the files page: a table over the children of one found folder, read from the files
// model at paint time (a row is the item, its order key and its cached icon number), with the columns,
// texts, colours, marks and sort orders of the list; and the item helpers the folder tree, the list and
// the thumbnails share (safe names, colours, overlay and state marks, composed row pictures).
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPixmap>
#include <QTableView>
#include <QString>
#include <QStringList>

#include <string>
#include <typeinfo>
#include <vector>

#include "engine/files/KWFiles.h"

namespace kw {
class TqmSysImageList;
class TCustomImageList;
}  // namespace kw

namespace kw::drisket {

// The kind of a node; the built-in node classes are told apart by their exact type (a million rows
// are asked at every fill), any other class through the class hierarchy.
inline TSL_File* AsFile(TStaticLeaf* Item) {
  if (!Item) return nullptr;
  const std::type_info& T = typeid(*Item);
  if (T == typeid(TSL_FATFile) || T == typeid(TSL_NTFSFile)) return static_cast<TSL_File*>(Item);
  if (T == typeid(TST_FATFolder) || T == typeid(TST_NTFSFolder)) return nullptr;
  return dynamic_cast<TSL_File*>(Item);
}
inline TST_Folder* AsFolder(TStaticLeaf* Item) {
  if (!Item) return nullptr;
  const std::type_info& T = typeid(*Item);
  if (T == typeid(TST_FATFolder) || T == typeid(TST_NTFSFolder)) return static_cast<TST_Folder*>(Item);
  if (T == typeid(TSL_FATFile) || T == typeid(TSL_NTFSFile)) return nullptr;
  return dynamic_cast<TST_Folder*>(Item);
}
QString ItemName(TStaticLeaf* Item);
// A thumbnail's caption in lines of at most Width pixels, never more than MaxLines: whole on one line when
// it fits; else, with two lines, broken after a blank, '_' or '-' or before a '.' where the first part
// fits, the rest elided in the middle (its end, the extension, stays); a name without such a break is
// elided in the middle on one line. A name is never broken inside a word.
QStringList ThumbCaptionLines(const QString& Text, const QFontMetrics& Metrics, int Width, int MaxLines);
// The whole caption (of the focused thumbnail) in lines of at most Width pixels, broken where
// ThumbCaptionLines breaks, inside a word only where the word alone is wider than a line; empty when it
// needs more than MaxLines lines.
QStringList ThumbCaptionWrap(const QString& Text, const QFontMetrics& Metrics, int Width, int MaxLines);

// The colour of an item's name: grey for deleted or lost items, blue for compressed and green for
// encrypted files; invalid for the default colour.
QColor ItemTextColor(TStaticLeaf* Item);
inline constexpr QRgb DELETED_ITEM_COLOR = 0xFF808080;
inline constexpr QRgb COMPRESSED_ITEM_COLOR = 0xFF0000FF;
inline constexpr QRgb ENCRYPTED_ITEM_COLOR = 0xFF008000;

// The additional image (0 deleted, 1 lost folder, 3 lost or raw file) marking an item, or -1.
int OverlayImageIndex(TStaticLeaf* Item);
// 4 corrupted, 1 crosslinked with a normal file, 2 with a lost file, 3 with a deleted file, else 0.
int FileStateImageIndex(const TSL_File* File);

// The picture of an item in List (its file-type icon, or the folder picture, with its overlay mark);
// with WithState the file state picture is put before it (an empty one for folders and plain files).
// Pictures are cached by their parts.
QPixmap ItemPixmap(TqmSysImageList* List, int Image, int Overlay, int State, bool WithState);
// The file-type icon number of a name, through the list's cache.
int FileImageOf(TqmSysImageList* List, TStaticLeaf* Item);

// Times: the locale's short date and long time (without the time when it is midnight); empty for 0.
QString FormatFileTime(TDateTime T);
// A count as "###,###,###,##0"; empty for 0 when EmptyIfZero.
QString FormatCount(Int64 N, bool EmptyIfZero);

// A row of the list: the item, its order key (i - n for the folder at i of n children, i + 1 for a
// file) and its cached icon number (-1 until looked up).
struct TFileNodeData {
  TStaticLeaf* Item = nullptr;
  Integer PositionKey = 0;
  Integer ImageIndex = -1;
};
static_assert(sizeof(TFileNodeData) == 16);

enum TFilesColumn {
  fcName, fcSize, fcFilesCount, fcSelectedSize, fcSelectedFilesCount, fcMTime, fcCTime, fcATime, fcCount
};

class TFilesListModel : public QAbstractTableModel {
  Q_OBJECT

public:
  explicit TFilesListModel(QObject* Parent = nullptr);
  ~TFilesListModel() override;

  // Lists the children of Folder that the filter shows (none: empty), sorted by the current order.
  void Fill(TST_Folder* Folder);
  void Clear();
  TST_Folder* Folder() const { return FFolder; }
  TStaticLeaf* Item(int Row) const;
  int RowOf(const TStaticLeaf* Item) const;
  const std::vector<TFileNodeData>& Rows() const { return FRows; }

  // Sorting: column 0 by the order keys, the others by the files model's comparers; folders always
  // come first and equal values keep the model order.
  int SortColumn() const { return FSortColumn; }
  Qt::SortOrder SortOrder() const { return FSortOrder; }
  void SortBy(int Column, Qt::SortOrder Order);
  static bool Sortable(int Column) { return Column != fcSelectedSize && Column != fcSelectedFilesCount; }

  // Tells the view that the check boxes and counters of every row may have changed.
  void RefreshChecks();

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

  static QString ColumnCaption(int Column);
  QString CellText(const TFileNodeData& Row, int Column) const;

signals:
  // The user clicked the check box of a row.
  void ItemChecked(TStaticLeaf* Item);

private:
  void SortRows();
  TST_Folder* FFolder = nullptr;
  std::vector<TFileNodeData> FRows;
  int FSortColumn = fcName;
  Qt::SortOrder FSortOrder = Qt::AscendingOrder;
};

// The detail list's view: a table without grid or row header whose rows all have one height, so a folder
// of a million files costs the view no memory per row (a tree view keeps an item for every row).
class TFilesListView : public QTableView {
public:
  explicit TFilesListView(QWidget* Parent = nullptr);
  QHeaderView* header() const { return horizontalHeader(); }
  void setHeader(QHeaderView* Header) { setHorizontalHeader(Header); }

protected:
  // A narrow list narrows the Name column (down to a floor) so that Size stays in view; wider again, Name
  // gets back the width it had.
  void resizeEvent(QResizeEvent* Event) override;

private:
  int FNameWidth = 0, FNameSet = -1;
};

}  // namespace kw::drisket
