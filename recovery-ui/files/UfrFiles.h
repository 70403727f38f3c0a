// The files page: the tree of found folders with tri-state check boxes, the contents of the chosen folder
// as a detail list or as thumbnails, the category filter, back/forward history, move up and find by name,
// the totals and the selection, preview, and the hand-over of the selection to saving. The selection lives
// in the engine's files model; the page's models read it directly while the job waits at the files
// position. The page leaves room for result tabs beside its Files tab and takes thumbnails from a provider.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "controls/QMStyledPageControl.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/files/UFilesTreeModel.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"
#include "recovery-ui/thumbnails/qmThumbnailList.h"



namespace kw {
class TKWClient;
class TEngine;
class TDiskStream;
class TKWFileStream;
}  // namespace kw

namespace kw::drisket {

class TfrFiles;

// The small find box of the page: a name, "Match Case", "Whole Word", Find Next and Close.
class TFindByNameBox : public QDialog {
  Q_OBJECT

public:
  explicit TFindByNameBox(QWidget* Owner);
  // The typed text, wrapped in "*" unless "Whole Word" is checked.
  std::u16string GetMaskText() const;
  bool GetMatchCase() const;

  QLineEdit* FileNameEdit;
  QCheckBox* MatchCaseCB;
  QCheckBox* WholeWordCB;
  QPushButton* FindButton;
  QPushButton* CloseButton;

signals:
  void findNext();
};

class TfrFiles : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrFiles(QWidget* Owner = nullptr);
  ~TfrFiles() override;

  void Init(TKWClient* Client);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;

  // ---- controls (object names as the page's resources name them) ----
  TQMStyledPageControl* PageControl;
  TTrTabSheet* FilesTabSheet;
  QSplitter* Splitter;
  QTreeView* FoldersList;
  QWidget* FilesListPanel;
  QWidget* ToolBarPanel;
  QToolButton* BackDDButton;
  QToolButton* BackDropDownButton;
  QToolButton* ForwardDDButton;
  QToolButton* ForwardDropDownButton;
  QToolButton* MoveUpButton;
  QToolButton* ColumnsButton;
  QToolButton* SelectAllButton;
  QToolButton* DeselectAllButton;
  QStackedWidget* ViewStack;
  TFilesListView* FilesList;
  TqmThumbsListView* ThumbsListView;
  QWidget* RightPanel;
  QLabel* TopHintLabel;
  TqmButton* ProcessButton;
  TqmButton* FindFileButton;
  TqmButton* SearchFilesButton;
  QLabel* PhotoHintLabel;
  TqmButton* ViewFileButton;
  QGroupBox* FilterGroup;
  QCheckBox* ShowNormalCB;
  QCheckBox* ShowLostCB;
  QCheckBox* ShowDelCB;
  TqmButton* ApplyFilterButton;
  TqmButton* LegendButton;
  TqmButton* BackButton;
  QWidget* BottomPanel;
  QLabel* TotalLabel;
  QLabel* SelectedLabel;
  QAction* AFindByName;
  QAction* AViewFile;
  QAction* ASearchFiles;
  QAction* AMoveUp;
  QAction* AMoveBack;
  QAction* AMoveForward;
  QMenu* ColumnsMenu;
  QAction* List1;
  QAction* Thumbnails1;
  QAction* mthSmall;
  QAction* mthMedium;
  QAction* mthLarge;
  QMenu* FilesPopupMenu;
  QAction* MFilePreview;
  QAction* MProperties;
  QMenu* FoldersPopupMenu;
  QAction* MFolderProperties;
  QMenu* BackPopupMenu;
  QMenu* ForwardPopupMenu;

  TFoldersTreeModel* FoldersModel() const { return FFoldersModel; }
  TFilesListModel* FilesModel() const { return FFilesModel; }

  // ---- state ----
  int32_t ModuleId() const { return FModuleId; }
  bool ListMode() const { return FListMode; }
  TST_Folder* CurrentFolder() const;
  QModelIndex CurrentFolderNode() const { return FCurrentFolderNode; }
  bool ChecksStale() const { return FChecksStale; }
  bool FilterChanged() const { return FFilterChanged; }
  const std::vector<std::pair<QString, TST_Folder*>>& History() const { return FHistory; }
  int HistoryIndex() const { return FHistoryIndex; }
  TFindByNameBox* FindDialog() const { return FFindDialog; }

  // ---- selection, filter and totals ----
  void UpdateFolderCheckState(const QModelIndex& Node);
  // Repaints the check boxes of Node's subtree (unless AncestorsOnly) and its ancestors; whether the
  // shown folder was among them.
  bool RefreshFolderChecks(const QModelIndex& Node, bool AncestorsOnly);
  void RefreshFileChecks();
  void UpdateSummaryLabels();
  void MarkChecksStale();
  void ApplyFilter(bool Normal, bool Deleted, bool Lost);
  void RefreshAfterFilter();
  void FoldersListChecked(const QModelIndex& Node);
  void ItemChecked(TStaticLeaf* Item);
  void SelectAllButtonClick();
  void DeselectAllButtonClick();
  void ApplyFilterButtonClick();
  void ProcessButtonClick();
  void BackButtonClick();

  // ---- views ----
  void ShowFolder(const QModelIndex& Node);
  void SetThumbnailsView(bool Thumbnails);
  TStaticLeaf* CurrentItem() const;
  void OpenItem(TStaticLeaf* Item, bool& Opened);
  void FilesListHeaderClick(int Column);
  void SetThumbnailSize(int Size);  // 0 small, 1 medium, 2 large
  int ThumbnailSizeIndex() const;
  bool ColumnVisible(int Column) const;
  void SetColumnVisible(int Column, bool Visible);
  void ViewFile(TSL_File* File);
  void ViewCurrentFile();

  // ---- navigation ----
  void ClearHistory();
  void NavigateToFolder(TST_Folder* Folder);
  void GoToItem(TStaticLeaf* Item);
  void MoveUp();
  void MoveBack();
  void MoveForward();
  void BackMenuItemClick(int Tag);
  void ForwardMenuItemClick(int Tag);
  void RebuildHistoryMenus();
  void FindByName();
  // The find box's Find Next: the next match of the typed mask; "No files found." or "No more files
  // found." closes the box with that message.
  void FindDialog1Find();
  void KeepFindBoxClearOfFound();
  bool FindNextByName(PFilterMasks Masks, const QModelIndex& StartNode, int StartIndex, TStaticLeaf* FileNode);

  // ---- seams for the result tabs and the thumbnails ----
  // The Files tab is page 0; result tabs are added after it and the page asks them through these.
  bool FilesTabActive() const;
  // The page control's active page changed: the find starts afresh, and the Files tab re-reads its check
  // boxes when the selection was changed on another tab.
  void PageControlActivePageChanged();
  // A viewer window the page owns: it is closed when the engine goes away.
  void AddViewer(QWidget* Viewer) { FViewers.emplace_back(Viewer); }
  // Asked of the active result tab (single owner: the page's tools).
  std::function<TStaticLeaf*(PFilterMasks)> OnFindInActiveTab;
  std::function<TStaticLeaf*()> OnActiveTabItem;    // the focused row of the active result tab
  // Thumbnails: the picture of an item (none: its icon is drawn).
  std::function<const QImage*(TStaticLeaf* Item, int ItemIndex)> ThumbnailProvider;
  // Repaints a thumbnail that has just arrived, if that item is still listed at ItemIndex.
  void ThumbnailReady(TStaticLeaf* Item, int ItemIndex);
  // Shows a found file's stream (the viewer keeps it) under the file's name; none: a plain text view.
  std::function<void(QWidget* Owner, std::unique_ptr<TKWFileStream> Stream, const QString& Name)> OnShowViewer;
  // The page's device stream and sector size while the engine is available (none without the device).
  TDiskStream* DeviceStream() const { return FDeviceStream.get(); }
  // The engine's files model while the engine is available.
  TFiles* Files() const;
  Cardinal SectorSize() const { return FSectorSize; }

  // The module's settings file ("UISETTINGS"); the library's own name with ".ini" unless set.
  static void SetSettingsFileName(const std::string& FileName);
  static std::string SettingsFileName();

signals:
  // The selection changed on the Files tab: result tabs re-read their check boxes when shown.
  void checksChanged();
  // The category filter changed: result tabs are stale, the active one refreshes now.
  void filterApplied();
  // The engine became available with the source device present (the thumbnail maker may start).
  void deviceReady();
  // The engine goes away: result tabs empty, readers of the device stop before its stream is freed.
  void engineGone();
  void searchFilesRequested();  // "Search Files"
  void propertiesRequested(kw::TStaticLeaf* Item);
  void legendRequested();
  // A folder is shown anew as thumbnails (pending requests may be dropped).
  void thumbsFolderShown();
  // The size of the thumbnail box after a size change.
  void thumbnailSizeChanged(int Width, int Height);
  // "Save Files" with something selected; with no one listening the job goes on to saving.
  void saveFilesRequested();

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // A message box: information (0), error (1) or question (2), opened window-modal; Yes runs once a
  // question is answered so, the page does not wait for it.
  virtual void Message(int Kind, const QString& Text, std::function<void()> Yes);
  void Message(int Kind, const QString& Text) { Message(Kind, Text, {}); }

private:
  // Whether anyone shows properties: the menu items are disabled otherwise.
  bool PropertiesShown() const;
  void CreateControls();
  void CreateRightPanel(QWidget* Parent);
  void CreateActionsAndMenus();
  void ConnectViews();
  void ReadSettings();
  void WriteSettings();
  void BuildFoldersTree();
  void ApplyRowVisibility(const QModelIndex& Parent, int First, int Last);
  void FoldersListCollapsed(const QModelIndex& Node);
  void FoldersListFocusChanged(const QModelIndex& Node);
  void UpdateHistoryActions();
  void UpdateHistory(TST_Folder* Previous, TST_Folder* Next);
  void FillThumbnails(TST_Folder* Folder, TST_Folder* Previous);
  bool FindNextInList(PFilterMasks Masks, int Row);
  bool FindNextInThumbs(PFilterMasks Masks, int Index);
  TST_Folder* DeepestFirstFolder(TST_Folder* F) const;
  TST_Folder* NextFolderToSearch(TST_Folder* F) const;
  void FocusListRow(int Row);
  void FilesPopup(const QPoint& At);
  void ColumnsMenuPopup();
  bool DeviceAvailable(Integer& DiskIndex) const;
  bool EngineReady() const { return FEngine != nullptr; }

  TKWClient* FClient = nullptr;
  TKWClient* FEngineClient = nullptr;  // set only while the engine is available
  TEngine* FEngine = nullptr;
  int32_t FModuleId = 0;
  bool FListMode = true;
  bool FShowingList = true;  // the view now holding the contents
  QPersistentModelIndex FCurrentFolderNode;
  TST_Folder* FShownFolder = nullptr;
  bool FChecksStale = false;
  bool FFilterChanged = false;
  bool FInRefresh = false;
  std::vector<std::pair<QString, TST_Folder*>> FHistory;
  int FHistoryIndex = -1;
  QPointer<TFindByNameBox> FFindDialog;
  std::u16string FLastFindText;
  TStaticLeaf* FFirstFoundItem = nullptr;
  TFoldersTreeModel* FFoldersModel;
  TFilesListModel* FFilesModel;
  std::unique_ptr<TDiskStream> FDeviceStream;
  Cardinal FSectorSize = 512;
  std::vector<QPointer<QWidget>> FViewers;
};

}  // namespace kw::drisket
