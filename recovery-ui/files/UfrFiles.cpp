/*
 * Runs the page from job state to screen: the engine's files model holds filter, selection and
 * totals, and the methods here change it first and then bring tree, list or thumbnails and labels
 * into line. Init must come before EngineAvailable, because the module id picks the filter
 * defaults and the settings keys. EngineAvailable sets up the device stream and builds the tree;
 * EngineIsNotAvailable undoes this in an order that lets readers stop before the stream is freed.
 * A selection change runs through engine, tree boxes, item boxes, signal and totals. Previews read
 * through device streams of their own, and the find box only supplies a mask and signals the page.
 */
#include "recovery-ui/files/UfrFiles.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMetaMethod>
#include <QMessageBox>
#include <QVBoxLayout>

#include <filesystem>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "platform/KWIniFile.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/viewer/UViewer.h"

namespace kw::drisket {

namespace {

// Holds the name set by SetSettingsFileName. A static inside the function is built at first use,
// so the setter works even during static initialisation. Empty means that no name was set.
std::string& SettingsOverride() {
  static std::string Name;
  return Name;
}

const char* const UISETTINGS = "UISETTINGS";

// The plain viewer the page opens while no viewer window is installed: the file's bytes as hex, read
// from the device on demand; the window keeps the stream.
class TPlainViewerWindow : public QWidget {
public:
  // Takes the stream over. Owner is the Qt parent, but Qt::Window makes this a window of its own,
  // and it deletes itself on close, so no one may keep a bare pointer to it.
  TPlainViewerWindow(QWidget* Owner, std::unique_ptr<TKWFileStream> Stream, const QString& Name)
      : QWidget(Owner, Qt::Window), FStream(std::move(Stream)) {
    setObjectName(QStringLiteral("fmViewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("File Viewer - ") + Name);
    auto* L = new QVBoxLayout(this);
    L->setContentsMargins(0, 0, 0, 0);
    FView = new TCustomUnicodeTextViewer(this);
    L->addWidget(FView);
    resize(720, 480);
    try {
      FView->LoadFromStream(*FStream, 0, {}, 1252);
    } catch (...) {
      // A stream that fails to load leaves an empty viewer; no exception escapes the constructor.
      FView->Clear();
    }
  }
  // FStream is destroyed right after this body, while FView, a child widget, lives on until the
  // QWidget base destructor. The view has to let go of the stream here or it would point at freed
  // memory in between.
  ~TPlainViewerWindow() override { FView->Clear(); }

private:
  std::unique_ptr<TKWFileStream> FStream;
  TCustomUnicodeTextViewer* FView;
};

}  // namespace

void TfrFiles::SetSettingsFileName(const std::string& FileName) { SettingsOverride() = FileName; }

std::string TfrFiles::SettingsFileName() {
  // A name that was set wins; otherwise the module's path gets its extension swapped, so
  // "dir/page.dll" gives "dir/page.ini".
  if (!SettingsOverride().empty()) return SettingsOverride();
  return std::filesystem::path(GetThisModuleFileName()).replace_extension(".ini").string();
}

TfrFiles::TfrFiles(QWidget* Owner) : TfrBaseFrame(Owner) {
  setObjectName(QStringLiteral("frFiles"));
  FFoldersModel = new TFoldersTreeModel(this);
  FFilesModel = new TFilesListModel(this);
  CreateActionsAndMenus();
  CreateControls();
  ConnectViews();
  // Thumbnails fill the client area of their panel; the list is the view at first.
  ViewStack->setCurrentWidget(FilesList);
  PageControl->setVisible(true);
  UpdateHistoryActions();
}

TfrFiles::~TfrFiles() {
  // The tabs go with the page control below: no page-change handling while the page ends.
  disconnect(PageControl, &TTrPageControl::activePageChanged, nullptr, nullptr);
  // Settings are read from FListMode and the size actions, so they are written while those still
  // exist.
  WriteSettings();
  FHistory.clear();
  FDeviceStream.reset();
}

// Does not wait for an answer to a question: Kind 2 hands Yes on and returns, so code that depends
// on the answer belongs in Yes. For the other kinds Yes is dropped.
void TfrFiles::Message(int Kind, const QString& Text, std::function<void()> Yes) {
  if (Kind == 2) return AskYesNo(Text, std::move(Yes));
  Inform(Text, Kind == 1);
}

// ---- set-up and lifecycle ------------------------------------------------------------------------

void TfrFiles::Init(TKWClient* Client) {
  FClient = Client;
  // Set before ReadSettings, which builds its keys from this id. Without a client the id is 0.
  FModuleId = Client ? Client->GetClientType() : 0;
  const bool Filter = FModuleId == miLostPartitions || FModuleId == miMacDrives;
  FilterGroup->setVisible(Filter);
  FindFileButton->setVisible(FModuleId != miPhotos);
  SearchFilesButton->setVisible(FModuleId != miPhotos);
  AFindByName->setEnabled(FModuleId != miPhotos);
  ASearchFiles->setEnabled(FModuleId != miPhotos);
  PhotoHintLabel->setVisible(FModuleId == miPhotos);
  ReadSettings();
}

// Each module keeps its own view: with id 3 the keys are "ThumbsView3" and "ThumbsSize3". A
// missing entry means thumbnails, small.
void TfrFiles::ReadSettings() {
  try {
    const TIniFile Ini(SettingsFileName());
    const std::string Id = std::to_string(FModuleId);
    const bool Thumbs = Ini.ReadBool(UISETTINGS, "ThumbsView" + Id, true);
    const int64_t Size = Ini.ReadInteger(UISETTINGS, "ThumbsSize" + Id, 0);
    // A stored size outside 0 to 2 is ignored and the present size stays.
    if (Size >= 0 && Size <= 2) SetThumbnailSize(int(Size));
    SetThumbnailsView(Thumbs);
  } catch (...) {
    // The page stays as constructed.
  }
}

void TfrFiles::WriteSettings() {
  try {
    const TIniFile Ini(SettingsFileName());
    const std::string Id = std::to_string(FModuleId);
    Ini.WriteBool(UISETTINGS, ("ThumbsView" + Id).c_str(), !FListMode);
    // Stores the same 0, 1, 2 that SetThumbnailSize takes; large is the fallback when neither
    // small nor medium is checked.
    Ini.WriteInteger(UISETTINGS, "ThumbsSize" + Id, mthSmall->isChecked() ? 0 : mthMedium->isChecked() ? 1 : 2);
  } catch (...) {
  }
}

TFiles* TfrFiles::Files() const { return FEngine ? FEngine->Files() : nullptr; }

// DiskIndex is -1 when there is no model, no drives or no such device. It can also hold a valid
// index with a false result, when the device is known but can't be read now, so callers must test
// the result and not the index.
bool TfrFiles::DeviceAvailable(Integer& DiskIndex) const {
  DiskIndex = -1;
  TFiles* F = Files();
  if (!F || !FEngine->Drives()) return false;
  DiskIndex = FEngine->Drives()->GetItemIndexById(F->DiskId());
  return DiskIndex >= 0 && FEngine->Drives()->IsDeviceAvailableForRead(F->DiskId());
}

// Engine may be null; the client's engine is used then, and with neither the page stays as it is.
void TfrFiles::EngineAvailable(int32_t, TEngine* Engine) {
  FEngineClient = FClient;
  FEngine = Engine ? Engine : (FClient ? FClient->GetEngine() : nullptr);
  if (!FEngine) return;
  Integer Disk = -1;
  // Found files are listed even without the source device; there is then no new stream, no
  // deviceReady, and the sector size keeps its former value.
  if (DeviceAvailable(Disk)) {
    FDeviceStream = std::make_unique<TDiskStream>(FEngine->Drives(), Disk);
    FSectorSize = FEngine->Drives()->GetSectorSize(Disk);
  }
  if (FModuleId == miDeletedFiles) FilesTabSheet->SetCaption(QStringLiteral("Deleted and Lost Files"));
  TFiles* F = Files();
  // In these two modules the filter boxes are visible, so they take their state from the model,
  // with deleted files switched on first. One box stands for two engine flags: it is checked when
  // unknown or raw files are shown.
  if (FModuleId == miLostPartitions || FModuleId == miMacDrives) {
    F->SetFilterShowDeleted(true);
    ShowNormalCB->setChecked(F->GetFilterShowNormal());
    ShowDelCB->setChecked(F->GetFilterShowDeleted());
    ShowLostCB->setChecked(F->GetFilterShowUnknown() || F->GetFilterShowRaw());
  } else {
    // Init hides the filter group in the other modules, so the user can't change these values:
    // normal files are left out, deleted, unknown and raw ones are shown.
    ShowNormalCB->setChecked(false);
    ShowDelCB->setChecked(true);
    ShowLostCB->setChecked(true);
    F->SetFilterShowNormal(false);
    F->SetFilterShowDeleted(true);
    F->SetFilterShowUnknown(true);
    F->SetFilterShowRaw(true);
  }
  ProcessButton->setEnabled(true);
  BackButton->setEnabled(true);
  for (TqmSysImageList* L : {dmResources()->qmSysImageListSmall, dmResources()->qmSysImageListLarge,
                             dmResources()->qmSysImageListExtraLarge})
    L->Refresh();
  UpdateSummaryLabels();
  // Sent before the tree is built, so that a listener can be ready when the first folder is shown.
  if (FDeviceStream) emit deviceReady();
  BuildFoldersTree();
}

// The order matters. engineGone goes out first, while the stream and the engine still exist, so
// that readers can stop; the views and models let go of their items next, and the stream and
// engine pointers go last.
void TfrFiles::EngineIsNotAvailable() {
  emit engineGone();
  // The pointers are QPointers, so a viewer the user has already closed reads as null and is
  // skipped.
  for (auto& V : FViewers)
    if (V) V->deleteLater();
  FViewers.clear();
  ProcessButton->setEnabled(false);
  BackButton->setEnabled(false);
  ClearHistory();
  // Dropped before the models are cleared, so that CurrentFolder can't lead to a folder that is
  // going away.
  FCurrentFolderNode = QPersistentModelIndex();
  FShownFolder = nullptr;
  FFilesModel->Clear();
  ThumbsListView->Clear();
  FFoldersModel->Clear();
  FDeviceStream.reset();
  FEngine = nullptr;
  FEngineClient = nullptr;
}

void TfrFiles::BuildFoldersTree() {
  FInRefresh = true;
  FFoldersModel->Build(Files(), FModuleId == miLostPartitions || FModuleId == miMacDrives);
  // With no folders the last row is -1 and the loop inside does not run.
  ApplyRowVisibility(QModelIndex(), 0, FFoldersModel->TopLevelCount() - 1);
  FInRefresh = false;
  const QModelIndex First = FFoldersModel->index(0, 0);
  if (!First.isValid()) {
    // An empty tree still goes through ShowFolder, with an invalid index for "no folder".
    ShowFolder(QModelIndex());
    return;
  }
  FoldersList->setCurrentIndex(First);
  if (FFoldersModel->TopLevelCount() == 1) FoldersList->expand(First);
}

// Rows need hiding only when the model was built to hold filtered-out folders too; otherwise this
// returns at once. First and Last are both included.
void TfrFiles::ApplyRowVisibility(const QModelIndex& Parent, int First, int Last) {
  if (!FFoldersModel->AddHidden()) return;
  for (int r = First; r <= Last; ++r) {
    const QModelIndex I = FFoldersModel->index(r, 0, Parent);
    if (TST_Folder* F = FFoldersModel->FolderOf(I)) FoldersList->setRowHidden(r, Parent, !F->GetFilteredVisible());
  }
}

TST_Folder* TfrFiles::CurrentFolder() const {
  return FCurrentFolderNode.isValid() ? FFoldersModel->FolderOf(FCurrentFolderNode) : nullptr;
}

// ---- selection ------------------------------------------------------------------------------------

void TfrFiles::UpdateFolderCheckState(const QModelIndex& Node) { FFoldersModel->RefreshChecks(Node, true); }

// The result tells the caller whether the items in view need new check boxes as well. An invalid
// Node means the whole tree, so it gives true whenever a folder is shown. With A/B/C and B shown,
// a refresh of C reaches B as an ancestor and gives true; one of A gives true only with its
// subtree included.
bool TfrFiles::RefreshFolderChecks(const QModelIndex& Node, bool AncestorsOnly) {
  FFoldersModel->RefreshChecks(Node, AncestorsOnly);
  if (!FCurrentFolderNode.isValid()) return false;
  if (!Node.isValid()) return true;
  // The shown folder was visited when it is Node, an ancestor of Node, or (for a subtree) below it.
  for (QModelIndex A = Node; A.isValid(); A = A.parent())
    if (A == FCurrentFolderNode) return true;
  if (!AncestorsOnly)
    for (QModelIndex A = FCurrentFolderNode; A.isValid(); A = A.parent())
      if (A == Node) return true;
  return false;
}

void TfrFiles::RefreshFileChecks() {
  if (FShowingList)
    FFilesModel->RefreshChecks();
  else
    ThumbsListView->viewport()->update();
}

// The flag is up while directly connected slots of checksChanged run. Callers here have already
// refreshed the page's own boxes, so they lower it again right after updating the totals.
void TfrFiles::MarkChecksStale() {
  FChecksStale = true;
  emit checksChanged();
}

void TfrFiles::UpdateSummaryLabels() {
  TFiles* F = Files();
  if (!F) return;
  const QLocale L;
  // The labels show rich text, so the size text is escaped before it goes between the tags.
  SelectedLabel->setText(QStringLiteral("Selected <b>%1</b> in <b>%2</b> files.")
                             .arg(QString::fromStdString(FormatDriveSize(F->GetCFilesSize())).toHtmlEscaped(),
                                  L.toString(qulonglong(F->GetCFilesCount()))));
  TotalLabel->setText(QStringLiteral("Total <b>%1</b> in <b>%2</b> files.")
                          .arg(QString::fromStdString(FormatDriveSize(F->GetFilteredFilesSize())).toHtmlEscaped(),
                               L.toString(qulonglong(F->GetFilteredFilesCount()))));
}

void TfrFiles::FoldersListChecked(const QModelIndex& Node) {
  TST_Folder* F = FFoldersModel->FolderOf(Node);
  if (!F || !EngineReady()) return;
  // Only a fully selected folder is cleared. A partly selected one becomes selected at the first
  // click and cleared at the second.
  F->ChangeSelection(F->GetSelectedState() != ssSelected, true);
  if (RefreshFolderChecks(Node, false)) RefreshFileChecks();
  MarkChecksStale();
  UpdateSummaryLabels();
  FChecksStale = false;
}

// A folder's change reaches its subfolders, so the tree is refreshed from the shown folder
// downwards and upwards; a single file can alter only the shown folder and its ancestors.
void TfrFiles::ItemChecked(TStaticLeaf* Item) {
  if (!EngineReady()) return;
  if (auto* D = AsFolder(Item)) {
    D->ChangeSelection(D->GetSelectedState() != ssSelected, true);
    RefreshFolderChecks(FCurrentFolderNode, false);
  } else if (auto* F = AsFile(Item)) {
    F->SetSelected(!F->GetSelected());
    RefreshFolderChecks(FCurrentFolderNode, true);
  } else {
    return;
  }
  RefreshFileChecks();
  MarkChecksStale();
  UpdateSummaryLabels();
  FChecksStale = false;
}

void TfrFiles::SelectAllButtonClick() {
  TST_Folder* F = CurrentFolder();
  if (!F || !EngineReady()) return;
  F->ChangeSelection(true, true);
  RefreshFolderChecks(FCurrentFolderNode, false);
  RefreshFileChecks();
  MarkChecksStale();
  UpdateSummaryLabels();
  FChecksStale = false;
}

void TfrFiles::DeselectAllButtonClick() {
  TST_Folder* F = CurrentFolder();
  if (!F || !EngineReady()) return;
  F->ChangeSelection(false, true);
  RefreshFolderChecks(FCurrentFolderNode, false);
  RefreshFileChecks();
  MarkChecksStale();
  UpdateSummaryLabels();
  FChecksStale = false;
}

// ---- filter ---------------------------------------------------------------------------------------

void TfrFiles::ApplyFilterButtonClick() {
  ApplyFilter(ShowNormalCB->isChecked(), ShowDelCB->isChecked(), ShowLostCB->isChecked());
}

// FFilterChanged stays set when a result tab is active, since the tree and list are then not
// refreshed here; RefreshAfterFilter lowers it.
void TfrFiles::ApplyFilter(bool Normal, bool Deleted, bool Lost) {
  TFiles* F = Files();
  if (!F) return;
  F->SetFilterShowNormal(Normal);
  F->SetFilterShowDeleted(Deleted);
  F->SetFilterShowUnknown(Lost);
  F->SetFilterShowRaw(Lost);
  FFilterChanged = true;
  emit filterApplied();
  if (FilesTabActive()) RefreshAfterFilter();
  UpdateSummaryLabels();
  ClearHistory();
}

// Hides or shows every tree row, then settles what to list: the nearest visible ancestor if the
// shown folder is now hidden, the focused folder if it differs from the shown one, or else the
// same folder again.
void TfrFiles::RefreshAfterFilter() {
  FInRefresh = true;
  FFoldersModel->ForEachNode([this](const QModelIndex& I, TFolderNode* N) {
    N->HaveSubFolders = -1;
    FoldersList->setRowHidden(I.row(), I.parent(), !N->Folder->GetFilteredVisible());
  });
  FInRefresh = false;
  const QModelIndex Focused = FoldersList->currentIndex();
  if (FCurrentFolderNode.isValid() && FoldersList->isRowHidden(FCurrentFolderNode.row(), FCurrentFolderNode.parent())) {
    QModelIndex A = FCurrentFolderNode.parent();
    while (A.isValid() && FoldersList->isRowHidden(A.row(), A.parent())) A = A.parent();
    if (A.isValid())
      FoldersList->setCurrentIndex(A);
    else
      ShowFolder(QModelIndex());
  } else if (Focused != QModelIndex(FCurrentFolderNode)) {
    ShowFolder(Focused);
  } else {
    // The same folder again, listed under the new filter; the focused item stays when it is still shown.
    TStaticLeaf* Keep = CurrentItem();
    // A plain copy of the index, needed because the persistent one is cleared next. Clearing it
    // and FShownFolder lets ShowFolder treat the folder as a new one and not as the one already
    // shown.
    const QModelIndex Node = FCurrentFolderNode;
    FCurrentFolderNode = QPersistentModelIndex();
    FShownFolder = nullptr;
    ShowFolder(Node);
    if (Keep) {
      if (FListMode) {
        // A negative row means the new filter took the item out; the focus is then left as
        // ShowFolder set it.
        const int Row = FFilesModel->RowOf(Keep);
        if (Row >= 0) FocusListRow(Row);
      } else {
        for (int i = 0; i < ThumbsListView->Count(); ++i)
          if (ThumbsListView->Items(i) == Keep) {
            ThumbsListView->SetSelectedIndex(i);
            ThumbsListView->SetFocusedIndex(i);
          }
      }
    }
  }
  FoldersList->scrollTo(FoldersList->currentIndex());
  // The invalid index stands for the whole tree.
  RefreshFolderChecks(QModelIndex(), false);
  RefreshFileChecks();
  FFilterChanged = false;
}

// ---- preview, save and back ------------------------------------------------------------------------

void TfrFiles::ViewCurrentFile() {
  // On a result tab the page's own list is hidden: the tab's focused row is what the user means.
  TStaticLeaf* Item = FilesTabActive() ? CurrentItem() : OnActiveTabItem ? OnActiveTabItem() : nullptr;
  auto* File = AsFile(Item);
  if (!File) {
    Message(0, QStringLiteral("Select file to preview from the list at left."));
    return;
  }
  ViewFile(File);
}

// Opens a device stream for this view alone, so the viewer does not share FDeviceStream's position
// or lifetime. A file that yields no stream opens no viewer and shows no message.
void TfrFiles::ViewFile(TSL_File* File) {
  if (!File) return;
  Integer Disk = -1;
  if (!EngineReady() || !DeviceAvailable(Disk)) {
    Message(1, QStringLiteral("Can't view files. Source device is not found."));
    return;
  }
  std::unique_ptr<TKWFileStream> Stream;
  try {
    // The file's stream takes the device stream over only once it stands.
    auto Device = std::make_unique<TDiskStream>(FEngine->Drives(), Disk);
    const Cardinal SectorSize = FEngine->Drives()->GetSectorSize(Disk);
    Stream = File->GetDataStream(DEFAULT_STREAM, Device.get(), true, 0, 0, SectorSize);
    // From here the file's stream owns the device stream, and releasing it prevents a double
    // delete. On an exception or a null result Device keeps it and frees it.
    if (Stream) Device.release();
  } catch (...) {
    Stream.reset();
  }
  if (!Stream) return;
  Stream->Seek64(0, 0);
  const QString Name = SafeDisplayName(File->GetName());
  if (OnShowViewer) {
    // Ownership passes to the handler. Its window is not added to FViewers here; AddViewer does
    // that for windows which must close with the engine.
    OnShowViewer(this, std::move(Stream), Name);
    return;
  }
  auto* Viewer = new TPlainViewerWindow(this, std::move(Stream), Name);
  AddViewer(Viewer);
  Viewer->show();
}

void TfrFiles::ProcessButtonClick() {
  TFiles* F = Files();
  if (!F) return;
  if (F->GetCFilesSize() > 0) {
    // A connected listener takes over the saving step, and the job then does not move on from
    // here; without one the client proceeds by itself.
    if (isSignalConnected(QMetaMethod::fromSignal(&TfrFiles::saveFilesRequested)))
      emit saveFilesRequested();
    else if (FEngineClient)
      FEngineClient->ProceedToSaving();
  } else {
    Message(0, QStringLiteral("Select files to save please."));
  }
}

void TfrFiles::BackButtonClick() {
  if (!EngineReady() || !FEngineClient) return;
  const bool Devices = FModuleId == miPhotos;
  const QString Q = Devices ? QStringLiteral("Return back to devices list?")
                            : QStringLiteral("Return back to partitions list?");
  Message(2, Q, [this] {
    // The question is answered later, and the engine may have gone by then, which sets
    // FEngineClient to null; hence the second test.
    if (FEngineClient) FEngineClient->GoBack();
  });
}

// ---- the find box ------------------------------------------------------------------------------------

TFindByNameBox::TFindByNameBox(QWidget* Owner) : QDialog(Owner) {
  setObjectName(QStringLiteral("fmSearchByNameDlg"));
  setWindowTitle(QStringLiteral("Find file by name"));
  auto* Root = new QVBoxLayout(this);
  auto* Row = new QHBoxLayout;
  Row->addWidget(new QLabel(QStringLiteral("File Name:"), this));
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  Row->addWidget(FileNameEdit, 1);
  FindButton = new QPushButton(QStringLiteral("Find Next"), this);
  FindButton->setObjectName(QStringLiteral("FindButton"));
  // As the default button it also answers Enter in the name field.
  FindButton->setDefault(true);
  Row->addWidget(FindButton);
  Root->addLayout(Row);
  auto* Row2 = new QHBoxLayout;
  MatchCaseCB = new QCheckBox(QStringLiteral("Match Case"), this);
  MatchCaseCB->setObjectName(QStringLiteral("MatchCaseCB"));
  WholeWordCB = new QCheckBox(QStringLiteral("Whole Word"), this);
  WholeWordCB->setObjectName(QStringLiteral("WholeWordCB"));
  Row2->addWidget(MatchCaseCB);
  Row2->addWidget(WholeWordCB);
  Row2->addStretch(1);
  CloseButton = new QPushButton(QStringLiteral("Close"), this);
  CloseButton->setObjectName(QStringLiteral("CloseButton"));
  Row2->addWidget(CloseButton);
  Root->addLayout(Row2);
  // Find Next leaves the box open for the next match; only Close rejects it.
  connect(FindButton, &QPushButton::clicked, this, &TFindByNameBox::findNext);
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::reject);
}

// "rep" gives "*rep*", which also matches "report.doc"; with "Whole Word" it stays "rep".
// Wildcards the user typed go through unchanged, and an empty text gives "**".
std::u16string TFindByNameBox::GetMaskText() const {
  const std::u16string T = FileNameEdit->text().toStdU16String();
  return WholeWordCB->isChecked() ? T : u"*" + T + u"*";
}

bool TFindByNameBox::GetMatchCase() const { return MatchCaseCB->isChecked(); }

}  // namespace kw::drisket
