/*
 * Joins the files page to what surrounds it, answering the page's callbacks and signals with
 * thumbnails, result tabs, dialogs and viewer windows. A thumbnail starts as a cache miss during
 * painting, goes to the extractor as a request and comes back into the cache, after which the page
 * is told to show it. Result tabs are found by walking the page control; a change of checks or
 * filter marks them stale, and PageControlActivePageChanged refreshes the one that comes to the
 * front. The extractor has to stop before the device goes, and once the destroying flag is up no
 * tab asks before closing.
 */
#include "recovery-ui/files/UFilesPageTools.h"

#include <QApplication>
#include <QMessageBox>
#include <QVBoxLayout>

#include "controls/TrPageControl.h"
#include "controls/KWNotice.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/files/UfmLegend.h"
#include "recovery-ui/files/UfmSearchDlg.h"
#include "recovery-ui/viewer/UfmViewer.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/files/UfrSearchResult.h"

namespace kw::drisket {

namespace {
// A sheet without the property, such as the Files tab, yields an invalid QVariant and so a null
// frame; callers can therefore walk all pages without telling them apart first.
TfrSearchResult* FrameOf(TTrTabSheet* Sheet) {
  return Sheet ? Sheet->property("kwResultFrame").value<TfrSearchResult*>() : nullptr;
}
}  // namespace

// The tools are a child of Page and their signal connections end with them, but the plain
// callbacks, such as ThumbnailProvider, hold a bare this. The tools must therefore not be deleted
// while the page can still call them.
TFilesPageTools::TFilesPageTools(TfrFiles* Page, TKWClient* Client) : QObject(Page), FPage(Page), FClient(Client) {
  setObjectName("FilesPageTools");
  FCache.SetCapacity(THUMBNAILS_CACHE_CAPACITY);
  Page->ThumbnailProvider = [this](TStaticLeaf* Item, int Index) { return GetItemThumbnail(Item, Index); };
  connect(Page, &TfrFiles::thumbsFolderShown, this, [this] {
    if (FExtractor) FExtractor->ClearRequests();
  });
  connect(Page, &TfrFiles::thumbnailSizeChanged, this, [this](int W, int H) {
    if (FExtractor) FExtractor->SetThumbSize(W, H);
    // Cached pictures were made for the old size; dropping them makes the next paint request new
    // ones.
    FCache.Clear();
  });
  Page->OnShowViewer = [](QWidget* Owner, std::unique_ptr<TKWFileStream> Stream, const QString& Name) {
    auto* V = new TfmViewer(Owner);
    V->ShowFile(std::move(Stream), Name);
  };
  connect(Page, &TfrFiles::searchFilesRequested, this, &TFilesPageTools::SearchFiles);
  connect(Page, &TfrFiles::propertiesRequested, this, &TFilesPageTools::ShowItemProperties);
  connect(Page, &TfrFiles::legendRequested, this, &TFilesPageTools::ShowLegend);
  connect(Page, &TfrFiles::checksChanged, this, [this] {
    // Marking is cheap, however many tabs are open; the repaint waits until a tab is activated.
    for (TfrSearchResult* F : ResultFrames()) F->ChecksStale = true;
  });
  connect(Page, &TfrFiles::filterApplied, this, [this] {
    for (TfrSearchResult* F : ResultFrames()) F->FilterStale = true;
    // The list in front gets no tab change that would refresh it later, so it is refreshed at
    // once.
    if (TfrSearchResult* F = ActiveResult()) F->RefreshFilter();
  });
  connect(Page, &TfrFiles::engineGone, this, [this] {
    // The engine goes away: the lists empty, the tabs stay; the thumbnails stop reading the device.
    for (TfrSearchResult* F : ResultFrames()) F->ClearList();
    StopThumbnails();
    // A search dialog walks the tree that is going away, a properties dialog shows an item of it: they close.
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* D = qobject_cast<TfmSearchDlg*>(W)) D->reject();
      else if (auto* P = qobject_cast<TfmFilePropertiesDlg*>(W)) P->reject();
  });
  Page->OnFindInActiveTab = [this](PFilterMasks Masks) -> TStaticLeaf* {
    TfrSearchResult* F = ActiveResult();
    return F ? F->FindNext(Masks) : nullptr;
  };
  Page->OnActiveTabItem = [this]() -> TStaticLeaf* {
    TfrSearchResult* F = ActiveResult();
    return F ? F->FocusedItem() : nullptr;
  };
  connect(Page->PageControl, &TTrPageControl::activePageChanged, this, &TFilesPageTools::PageControlActivePageChanged);
  // Qt emits destroyed before it deletes the children, so the flag is already up while the tabs
  // are torn down.
  connect(Page, &QObject::destroyed, this, [this] { FDestroying = true; });
}

TFilesPageTools::~TFilesPageTools() {
  FDestroying = true;
  StopThumbnails();
}

TFiles* TFilesPageTools::Files() const { return FPage->Files(); }

bool TFilesPageTools::Message(int Kind, const QString& Text) {
  const QString Title = QString::fromStdString(ApplicationTitle());
  if (Kind == 2) return QMessageBox::question(FPage, Title, Text) == QMessageBox::Yes;
  ShowNotice(FPage, QMessageBox::Information, Title, Text);
  return true;
}

// ---- thumbnails -----------------------------------------------------------------------------------------
void TFilesPageTools::StopThumbnails() {
  // Both engineGone and the destructor come here, so a second call must find nothing to do.
  if (!FExtractor) return;
  FExtractor->Stop();
  FExtractor.reset();
}

// Null means "no picture now": the paint goes on without waiting, and a request may be under way
// whose result ThumbnailReady puts into the cache for a later paint. The cache is asked before the
// device, so pictures already made still show when the device is absent.
const QImage* TFilesPageTools::GetItemThumbnail(TStaticLeaf* Item, int ItemIndex) {
  const QImage* Cached = nullptr;
  if (FCache.Get(reinterpret_cast<uintptr_t>(Item), Cached)) return Cached;
  auto* File = AsFile(Item);
  TDiskStream* Device = FPage->DeviceStream();
  if (!File || !Device || !Device->Drives()) return nullptr;
  if (!FExtractor) {
    // One thread per page, made when the first thumbnail is wanted with the device present.
    FExtractor = std::make_unique<TThumbsExtractor>();
    FExtractor->OnThumbnail = [this](TThumbsExtractor* S, TThumbnailInfo& I) { ThumbnailReady(S, I); };
    // The picture is 4 pixels smaller than its box each way: a box of 100 by 80 gives 96 by 76.
    const int Box = FPage->ThumbsListView->ThumbnailSize().MaxWidth();
    FExtractor->SetThumbSize(Box - 4, FPage->ThumbsListView->ThumbnailSize().MaxHeight() - 4);
  }
  // Painting asks again while the picture is on its way: no second stream for it.
  if (FExtractor->IsPending(Item)) return nullptr;
  // The thread reads through a device stream of its own: the page's stays with the GUI thread.
  auto Disk = std::make_unique<TDiskStream>(Device->Drives(), Device->DiskIndex());
  std::unique_ptr<TKWFileStream> S = File->GetDataStream(-1, Disk.get(), true, 0, 0, FPage->SectorSize());
  if (!S) return nullptr;
  // Disk keeps the device stream until a file stream has come back, so a failed open frees it on
  // return; from here on this function no longer deletes it.
  Disk.release();
  S->Seek64(0, soFromBeginning);
  std::unique_ptr<TStream64> Stream(std::move(S));
  FExtractor->Request(Item, ItemIndex, Stream, File->GetName());
  return nullptr;
}

// A result without a bitmap is not cached, so a later paint may ask for the item again. A known
// format that could not be finished gets the "no preview" picture, which counts as a cache hit and
// stops further requests while it stays cached.
void TFilesPageTools::ThumbnailReady(TThumbsExtractor*, TThumbnailInfo& Info) {
  if (!Info.Bitmap) return;
  const auto Key = reinterpret_cast<uintptr_t>(Info.Item);
  if (Info.KnownFormat && !Info.Done)
    FCache.Add(Key, dmResources()->JvPicClipNoPreview);
  else
    FCache.Add(Key, *Info.Bitmap);  // an unknown format leaves an empty picture: the icon is drawn
  // In list mode the picture is only stored; it is there when the page goes back to thumbnails.
  if (!FPage->ListMode()) FPage->ThumbnailReady(static_cast<TStaticLeaf*>(Info.Item), Info.ItemIndex);
}

// ---- result tabs -----------------------------------------------------------------------------------------
std::vector<TfrSearchResult*> TFilesPageTools::ResultFrames() const {
  std::vector<TfrSearchResult*> Out;
  for (int I = 0; I < FPage->PageControl->GetPageCount(); ++I)
    if (TfrSearchResult* F = FrameOf(FPage->PageControl->GetPage(I))) Out.push_back(F);
  return Out;
}

TfrSearchResult* TFilesPageTools::ActiveResult() const { return FrameOf(FPage->PageControl->ActivePage()); }

// The sheet becomes the frame's parent and so its owner: closing the tab ends the list too. The
// same wiring serves search results and crosslinks.
TTrTabSheet* TFilesPageTools::InstallResultTab(TfrSearchResult* Frame, const QString& Caption) {
  auto* Sheet = new TTrTabSheet(FPage->PageControl);
  auto* L = new QVBoxLayout(Sheet);
  L->setContentsMargins(0, 0, 0, 0);
  Frame->setObjectName(QString());
  Frame->setParent(Sheet);
  L->addWidget(Frame);
  // Changing a widget's parent hides it, so it has to be shown again.
  Frame->show();
  connect(Frame, &TfrSearchResult::previewRequested, this, [this](TStaticLeaf* Item) {
    if (auto* F = AsFile(Item)) FPage->ViewFile(F);
  });
  connect(Frame, &TfrSearchResult::selectionChanged, this, &TFilesPageTools::SelectionChanged);
  connect(Frame, &TfrSearchResult::locateRequested, this, [this](TStaticLeaf* Item) {
    FPage->PageControl->SetActivePage(FPage->FilesTabSheet);
    FPage->GoToItem(Item);
  });
  connect(Frame, &TfrSearchResult::propertiesRequested, this, &TFilesPageTools::ShowItemProperties);
  // Must be set before SetActivePage below: the page change it causes looks up the active frame
  // through this property.
  Sheet->setProperty("kwResultFrame", QVariant::fromValue(Frame));
  Sheet->OnCloseQuery = [this](QObject* S, bool& CanClose) {
    // During teardown a message box would have no living page to sit on, so the tab closes without
    // a question.
    if (FDestroying || FPage->Destroying()) {
      CanClose = true;
      return;
    }
    CanClose = Message(2, "Close \"" + static_cast<TTrTabSheet*>(S)->Caption() + "\" page?");
  };
  Sheet->SetShowCloseButton(true);
  FPage->PageControl->SetActivePage(Sheet);
  Sheet->SetCaption(Caption);
  return Sheet;
}

// The check was made in a result tab, so the Files tab's tree and list are only marked and catch
// up when that tab is activated; the summary is updated right away.
void TFilesPageTools::SelectionChanged() {
  FPage->MarkChecksStale();
  FPage->UpdateSummaryLabels();
}

void TFilesPageTools::SearchFiles() {
  // The dialog's callback may come after the tools are gone; the QPointer is null by then and no
  // call reaches a deleted object.
  QPointer<TFilesPageTools> Self(this);
  OpenSearchDialog(Files(), FPage->ModuleId(), FPage->CurrentFolder(), FPage,
                   [Self](TfrSearchResult* Frame, const QString& Query) {
                     if (Self && !Self->FDestroying) Self->SearchFound(Frame, Query);
                   });
}

void TFilesPageTools::SearchFound(TfrSearchResult* Frame, const QString& Query) {
  if (!Frame) return;
  InstallResultTab(Frame, QString("Search Result (%1)").arg(Query));
  SelectionChanged();
  // Cleared last, so that a mark set on the new frame during the steps above does not cost a
  // refresh at its next activation.
  Frame->ChecksStale = false;
}

// Collects the clusters of all the file's streams and lists the files of its volume that use any
// of them. A file without a volume leaves the list empty and ends in the notice.
void TFilesPageTools::FindCrosslinks(TfmFilePropertiesDlg*, TSL_File* File, bool& CloseDialog) {
  TRunList Runs;
  File->GetAllDataStreamsClusters(Runs);
  auto* Frame = new TfrSearchResult;
  Frame->BeginFill(FPage->ModuleId());
  if (TSR_Volume* V = File->FindVolume())
    V->FindItemsThatIntersectWithRunList(Runs, nullptr, [Frame](TSL_File* F, void*) { Frame->AddItem(F); });
  Frame->EndFill();
  // The search is given no file to leave out, so the file itself is expected among the hits: one
  // row means no other file, two rows are worth a tab.
  if (Frame->ItemCount() < 2) {
    delete Frame;
    CloseDialog = false;
    // The file's own crosslink marks choose the text: marked although no other file was found, the
    // overlap is put down to file system structures.
    const bool Any = File->GetCrosslinkWithNormalFile() || File->GetCrosslinkWithUnknownFile() ||
                     File->GetCrosslinkWithDeletedFile();
    Message(0, Any ? "File has crosslinks with file system stuctures only." : "File has no crosslinks with other files.");
    return;
  }
  InstallResultTab(Frame, QString("Search Result (Crosslinks with %1)").arg(ItemName(File)));
  CloseDialog = true;
}

TPropertiesSource TFilesPageTools::PropertiesSource() const {
  TPropertiesSource S;
  S.ModuleId = FPage->ModuleId();
  S.SectorSize = FPage->SectorSize();
  // What the files model keeps of its device (stored with the session): whether a quick scan described it,
  // and its name, which is all there is to show once the device is gone.
  if (TFiles* F = Files()) {
    S.DeviceFlag = F->DoneQuickScan();
    S.DeviceName = QString::fromStdString(F->DiskFriendlyName());
  }
  TDiskStream* Device = FPage->DeviceStream();
  if (Device && Device->Drives()) {
    TDrives* Drives = Device->Drives();
    const Integer Index = Device->DiskIndex();
    // Opens a new stream at each call, so the dialog never moves the position of the page's own
    // stream. Drives is captured as a bare pointer and has to outlive the function.
    S.OpenDevice = [Drives, Index]() -> std::unique_ptr<TStream64> { return std::make_unique<TDiskStream>(Drives, Index); };
    S.Drives = Drives;
    S.DeviceIndex = Index;
  }
  return S;
}

void TFilesPageTools::ShowItemProperties(TStaticLeaf* Item) {
  if (!Item || !Files()) return;
  const auto Crosslinks = [this](TfmFilePropertiesDlg* D, TSL_File* F, bool& Close) { FindCrosslinks(D, F, Close); };
  OpenFilePropertiesDlg(Item, PropertiesSource(), Crosslinks, FPage);
}

// Does the work that was put off while a tab was hidden. For either kind of tab a pending filter
// comes first and takes the place of the check refresh.
void TFilesPageTools::PageControlActivePageChanged() {
  if (FDestroying || FPage->Destroying()) return;
  if (TfrSearchResult* F = ActiveResult()) {
    if (F->FilterStale)
      F->RefreshFilter();
    else if (F->ChecksStale)
      F->RefreshChecks();
    return;
  }
  if (FPage->FilterChanged()) {
    FPage->RefreshAfterFilter();
  } else if (FPage->ChecksStale()) {
    FPage->RefreshFolderChecks(QModelIndex(), false);
    FPage->RefreshFileChecks();
  }
}

void TFilesPageTools::ShowLegend() {
  // The QPointer turns null when the legend window is deleted, so a new one is made only then; a
  // merely hidden one is shown again.
  if (FLegend) {
    FLegend->show();
    FLegend->raise();
    return;
  }
  FLegend = CreateLegend(FPage);
}

// The object name set in the constructor is the key of this lookup; change both together. When
// tools are found, Client is ignored.
TFilesPageTools* AttachFilesPageTools(TfrFiles* Page, TKWClient* Client) {
  if (auto* T = Page->findChild<TFilesPageTools*>("FilesPageTools", Qt::FindDirectChildrenOnly)) return T;
  return new TFilesPageTools(Page, Client);
}

}  // namespace kw::drisket
