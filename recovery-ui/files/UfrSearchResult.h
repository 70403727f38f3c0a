// The search results page: a flat list of found files and folders matched by a search (or sharing clusters
// with a file) with check boxes that select them for recovery, a summary line, column choice, sorting,
// select all / none and the commands that hand an item back to the files page.
#pragma once

#include <QAbstractTableModel>
#include <QTreeView>

#include <functional>
#include <vector>

#include "engine/files/KWFiles.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

class QLabel;
class QMenu;
class QToolButton;

namespace kw::drisket {

class TfrSearchResult;

enum TSearchColumn { scName, scSize, scFilesCount, scMTime, scCTime, scATime, scLocation, scCount };

// The list's rows: every added item; hidden ones (the volume filters do not show them) are left out of the view.
class TSearchResultModel : public QAbstractTableModel {
  Q_OBJECT

public:
  struct TNode {
    TStaticLeaf* Item = nullptr;
    int ImageIndex = -1;
    bool Visible = true;
  };

  explicit TSearchResultModel(TfrSearchResult* Page);
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation O, int Role) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;

  static QString ColumnCaption(int Column);
  QString CellText(TStaticLeaf* Item, int Column) const;
  TStaticLeaf* ItemAt(int Row) const;
  int RowOf(TStaticLeaf* Item) const;
  std::vector<TNode>& Nodes() { return FNodes; }
  // Rebuilds the visible rows after nodes were added, re-sorted or their visibility changed.
  void Rebuild();
  void Sort(int Column, bool Ascending);
  void ChangedAll();

private:
  TfrSearchResult* FPage;
  std::vector<TNode> FNodes;
  std::vector<int> FRows;  // visible nodes in order
};

class TfrSearchResult : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrSearchResult(QWidget* Owner = nullptr);

  void BeginSearch(bool DeletedFilesEdition);
  void AddItem(TStaticLeaf* Item);
  void EndSearch();
  // Same as BeginSearch / EndSearch, for lists filled from elsewhere (crosslinks).
  void BeginFill(int ModuleId) { BeginSearch(ModuleId == miDeletedFiles); }
  void EndFill() { EndSearch(); }
  void Clear();
  void ClearList() { Clear(); }
  TStaticLeaf* FindNext(PFilterMasks Masks);
  TSL_File* GetFocusedFile() const;
  TStaticLeaf* FocusedItem() const;
  void SelectAllFound();
  void RefreshVisibility();
  void SyncCheckStates();
  // The files page's names for the two refreshes.
  void RefreshFilter() { RefreshVisibility(); FilterStale = false; }
  void RefreshChecks() { SyncCheckStates(); ChecksStale = false; }
  int ItemCount() const { return int(FModel->Nodes().size()); }

  void SelectAllButtonClick(bool Select);
  void ItemChecked(int Row);
  void HeaderClick(int Column);
  void SetColumnVisible(int Column, bool Visible);
  bool ColumnVisible(int Column) const;

  QLabel* FoundLabel;
  QToolButton* SynchronizeButton;
  QToolButton* ColumnsButton;
  QToolButton* SelectAllButton;
  QToolButton* DeselectAllButton;
  QTreeView* FilesList;
  QMenu* ColumnsMenu;
  QMenu* FilesPopupMenu;
  QAction* MFilePreview;
  QAction* MLocate;
  QAction* MProperties;
  TSearchResultModel* Model() const { return FModel; }

  bool ChecksStale = false;
  bool FilterStale = false;

  Int64 FilesCount() const { return FFilesCount; }
  Int64 HiddenCount() const { return FHiddenCount; }

signals:
  // The user checked or unchecked rows here: the Files tab's marks are stale.
  void selectionChanged();
  void previewRequested(kw::TStaticLeaf* Item);
  // "Locate": show the item on the Files tab.
  void locateRequested(kw::TStaticLeaf* Item);
  void propertiesRequested(kw::TStaticLeaf* Item);

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void UpdateFoundLabel();
  void FocusRow(int Row);
  void FilesPopupMenuPopup(const QPoint& At);
  static bool FileVisible(TSL_File* F);

  TSearchResultModel* FModel;
  bool FDeletedFilesEdition = false;
  bool FUpdating = false;
  Int64 FFilesCount = 0, FFilesSize = 0, FHiddenCount = 0, FHiddenSize = 0;
  int FSortColumn = -1;
  bool FSortAscending = true;
};

}  // namespace kw::drisket
