/*
 * Runs the modules page: a column of tabs on the left and one current page on the right, either a
 * module's container or an offer page. TabButtonClick is the centre: it asks a running module,
 * retires the old page, then brings back a retained page or has NewPage choose one from the
 * catalog. Offer pages report back through PageEvents, which leads to a download, a retry or a
 * reload. CurrentTab, CurrentPage and PageState describe the shown page and must change together;
 * PageActive tells whether that page counts as entered.
 */
#include "shell/UfrMain.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QStatusTipEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "controls/KWNotice.h"
#include "controls/QMPathLabel.h"
#include "controls/QMSpeedButton.h"
#include "shell/KWInstance.h"
#include "shell/KWModuleCallbacks.h"
#include "shell/UdmResources.h"
#include "shell/UfrHome.h"
#include "shell/UfrModuleContainer.h"
#include "shell/qmImgButton.h"

namespace kw::shell {

namespace {

constexpr QRgb TabPanelColour = qRgb(0xA5, 0xB8, 0xD6);
constexpr QRgb PageAreaColour = qRgb(0xE9, 0xEE, 0xF6);
constexpr int BottomStripHeight = 41;

struct TTab {
  const char* Name;
  const char* Caption;
};
// The index is the catalog row; the icon, the tag, CurrentTab and the Modules entry all follow it.
constexpr TTab Tabs[TfrMain::TabCount] = {
    {"btnTabHdd", "Lost Partitions"}, {"btnTabDividede", "Deleted Files"}, {"btnTabCD", "CD and DVD"},
    {"btnTabEmail", "E-mail"},         {"btnTabPhotos", "Photos and Music"}, {"btnTabMac", "Mac Drives"},
    {"btnTabSystem", "System Tools"}};

void Fill(QWidget* W, QRgb Colour) {
  W->setAutoFillBackground(true);
  QPalette P = W->palette();
  P.setColor(QPalette::Window, QColor(Colour));
  W->setPalette(P);
}

// Redraws of a widget are held while a page is exchanged and resumed whatever happens.
struct TSuspendDrawing {
  explicit TSuspendDrawing(QWidget* W) : FWidget(W) { W->setUpdatesEnabled(false); }
  ~TSuspendDrawing() { FWidget->setUpdatesEnabled(true); }
  QWidget* FWidget;
};

TFont PanelFont(bool Bold, int Pixels = 12) {
  TFont F;
  F.Font.setFamily("DejaVu Sans");
  F.Font.setPixelSize(Pixels);
  F.Font.setBold(Bold);
  F.Color = QColor(0x1F, 0x3F, 0x6E);
  return F;
}

// Cuts one wide picture into square images, so an index in the list is a place in the strip: with
// Size 24, image 2 starts at x 48. The list belongs to Owner.
TCustomImageList* ListOf(QObject* Owner, const QString& Picture, int Count, int Size) {
  auto* L = new TCustomImageList(Size, Size, Owner);
  const QImage Strip = RenderPicture(Picture, QSize(Size * Count, Size));
  for (int i = 0; i < Count; ++i) L->Add(Strip.copy(i * Size, 0, Size, Size));
  return L;
}

// The guide button's faces: normal, hot (lighter), pressed (shifted), pressed and hot, disabled (grey).
TCustomImageList* GuideFaces(QObject* Owner) {
  const QImage Guide = RenderPicture("Guide", QSize(132, 30));
  // Only blue is raised, by 24 and capped: 200 becomes 224, while 240 becomes 255.
  QImage Hot = Guide;
  for (int y = 0; y < Hot.height(); ++y) {
    auto* Line = reinterpret_cast<QRgb*>(Hot.scanLine(y));
    for (int x = 0; x < Hot.width(); ++x)
      Line[x] = qRgba(qRed(Line[x]), qGreen(Line[x]), std::min(255, qBlue(Line[x]) + 24), qAlpha(Line[x]));
  }
  QImage Pressed(Guide.size(), QImage::Format_ARGB32);
  Pressed.fill(Qt::transparent);
  // Shifted by one pixel each way; the last row and column fall outside the image.
  QPainter(&Pressed).drawImage(1, 1, Guide);
  // The greyscale format has no alpha channel, so the loop below takes each pixel's alpha from the
  // original face.
  QImage Disabled = Guide.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < Disabled.height(); ++y)
    for (int x = 0; x < Disabled.width(); ++x) {
      const QRgb c = Disabled.pixel(x, y);
      Disabled.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), qAlpha(Guide.pixel(x, y))));
    }
  auto* L = new TCustomImageList(Guide.width(), Guide.height(), Owner);
  for (const QImage& I : {Guide, Hot, Pressed, Pressed, Disabled}) L->Add(I);
  return L;
}

}  // namespace

TfrMain::TfrMain(QWidget* Parent) : QWidget(Parent) {
  setObjectName("frMain");
  CreateOfferPage = &CreateStandardOfferPage;
  ShowError = [this](const QString& Text) { ShowNotice(this, QMessageBox::Critical, ApplicationTitle, Text); };
  OpenUrl = [](const QString& Url) { QDesktopServices::openUrl(QUrl(Url)); };

  // The tab styles double as the selection state. qmsSubCatNormalStyle marks the selected tab and
  // qmsSubCatDownStyle the others, whatever their names suggest; SelectedTab and TabButtonClick
  // compare style pointers, so a tab given another style would no longer be recognised.
  qmsSubCatNormalStyle = MakeButtonStyle(this, "qmsSubCatNormalStyle", "TabSelectedFaces", 5, 40, 44, 20, 22,
                                         PanelFont(true));
  qmsSubCatDownStyle = MakeButtonStyle(this, "qmsSubCatDownStyle", "TabFaces", 5, 40, 44, 20, 22, PanelFont(false));
  qmsTabs = MakeButtonStyle(this, "qmsTabs", "TabFaces", 5, 40, 44, 20, 22, PanelFont(false));
  qmsTabs->SetShiftWhenDown(false);
  FKindImages = MakeKindImages(this, 32);
  FLinkImages = ListOf(this, "Links", 3, 24);
  for (TqmButtonStyle* S : {qmsSubCatNormalStyle, qmsSubCatDownStyle}) {
    S->SetImages(FKindImages);
    S->SetHotImages(FKindImages);
    S->SetPressedImages(FKindImages);
    S->SetDisabledImages(FKindImages);
  }
  qmsTabs->SetImages(FLinkImages);
  qmsTabs->SetHotImages(FLinkImages);
  qmsTabs->SetPressedImages(FLinkImages);
  qmsTabs->SetDisabledImages(FLinkImages);

  // The tab panel.
  pnlLeft = new QWidget(this);
  pnlLeft->setObjectName("pnlLeft");
  Fill(pnlLeft, TabPanelColour);
  pnlLeft->setFixedWidth(200);
  auto* Column = new QVBoxLayout(pnlLeft);
  Column->setContentsMargins(8, 8, 0, 8);
  Column->setSpacing(2);
  // Links are added to the column in the order of the calls, so moving a call moves the link.
  auto MakeLink = [this, Column](const char* Name, const char* Caption, int Image) {
    auto* B = new TqmSpeedButton(pnlLeft);
    B->setObjectName(Name);
    B->setText(Caption);
    B->SetStyle(qmsTabs);
    B->SetImageIndex(Image);
    B->SetMargin(8);
    B->setFixedHeight(36);
    B->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    B->setCursor(Qt::PointingHandCursor);
    Column->addWidget(B);
    return B;
  };
  btnMainMenu = MakeLink("btnMainMenu", "Main Menu", 0);
  // The callback is tested at the click, so it may be set after construction.
  connect(btnMainMenu, &QToolButton::clicked, this, [this] {
    if (OnMainMenu) OnMainMenu(this);
  });
  Column->addSpacing(10);
  lbDataRecovery = new QLabel("Data Recovery", pnlLeft);
  lbDataRecovery->setObjectName("btnDataRecovery");
  lbDataRecovery->setFont(PanelFont(true, 14).Font);
  {
    QPalette P = lbDataRecovery->palette();
    P.setColor(QPalette::WindowText, PanelFont(true).Color);
    lbDataRecovery->setPalette(P);
  }
  lbDataRecovery->setContentsMargins(8, 0, 0, 4);
  Column->addWidget(lbDataRecovery);
  for (int i = 0; i < TabCount; ++i) {
    auto* B = new TqmSpeedButton(pnlLeft);
    B->setObjectName(Tabs[i].Name);
    B->setText(Tabs[i].Caption);
    // The tag is the row plus one; TabButtonClick subtracts it again.
    B->setProperty("tag", i + 1);
    B->SetStyle(qmsSubCatDownStyle);
    B->SetImageIndex(i);
    B->SetMargin(10);
    B->SetSpacing(10);
    B->setFixedHeight(46);
    B->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(B, &QToolButton::clicked, this, [this, B] { TabButtonClick(B); });
    Column->addWidget(B);
    FTabs[size_t(i)] = B;
  }
  // Marks the first tab only; its page is not created here. TabButtonClick ignores a marked tab
  // only while PageActive is set, so the first click on it still opens a page.
  FTabs[0]->SetStyle(qmsSubCatNormalStyle);
  // Nothing in the shell shows the system tools.
  FTabs[6]->hide();
  Column->addStretch(1);
  btnSupport = MakeLink("btnSupportCenter", "Support Center", 1);
  connect(btnSupport, &QToolButton::clicked, this, [this] {
    if (OpenUrl) OpenUrl(SupportUrl());
  });
  btnAccount = MakeLink("btnMyAccount", "My Account", 2);
  connect(btnAccount, &QToolButton::clicked, this, [this] {
    if (OpenUrl) OpenUrl(AccountUrl());
  });

  // The page area and its bottom strip.
  pnlModules = new QWidget(this);
  pnlModules->setObjectName("pnlModules");
  Fill(pnlModules, PageAreaColour);
  auto* Area = new QVBoxLayout(pnlModules);
  Area->setContentsMargins(0, 0, 0, 0);
  Area->setSpacing(0);
  pnlPages = new QWidget(pnlModules);
  pnlPages->setObjectName("pnlPages");
  // Pages are not in a layout; the filter resizes the current one with this panel.
  pnlPages->installEventFilter(this);
  Area->addWidget(pnlPages, 1);
  auto* Strip = new QWidget(pnlModules);
  Strip->setObjectName("pnlBottom");
  Strip->setFixedHeight(BottomStripHeight);
  auto* Bottom = new QHBoxLayout(Strip);
  Bottom->setContentsMargins(8, 0, 8, 0);
  Bottom->setSpacing(4);
  btnGuide = new TqmImgButton(Strip);
  btnGuide->setObjectName("btnGuide");
  FGuideImages = GuideFaces(this);
  btnGuide->SetImages(FGuideImages);
  connect(btnGuide, &QPushButton::clicked, this, [this] {
    if (OpenUrl) OpenUrl(GuideUrl());
  });
  Bottom->addWidget(btnGuide, 0, Qt::AlignVCenter);
  lbHint = new TqmPathLabel(Strip);
  lbHint->setObjectName("lbHint");
  lbHint->SetEndEllipsis(true);
  // With the width ignored, a long hint is shortened and does not widen the window.
  lbHint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Bottom->addWidget(lbHint, 1, Qt::AlignVCenter);
  imLogo = new QLabel(Strip);
  imLogo->setObjectName("imLogo");
  imLogo->setPixmap(QPixmap::fromImage(RenderPicture("Logo", QSize(120, 26))));
  Bottom->addWidget(imLogo, 0, Qt::AlignBottom);
  Bottom->setContentsMargins(8, 0, 8, 8);
  Area->addWidget(Strip);

  auto* Row = new QHBoxLayout(this);
  Row->setContentsMargins(0, 0, 0, 0);
  Row->setSpacing(0);
  Row->addWidget(pnlLeft);
  Row->addWidget(pnlModules, 1);
}

TfrMain::~TfrMain() {
  // Every page, retained or shown, is a child: destroying them unloads their modules.
  RetainedDownloads.clear();
  RetainedModules.clear();
}

// Gives -1 when no tab carries the selected style.
int TfrMain::SelectedTab() const {
  for (int i = 0; i < TabCount; ++i)
    if (FTabs[size_t(i)]->Style() == qmsSubCatNormalStyle) return i;
  return -1;
}

// Null unless the shown page is a module container; the cast also passes on a null CurrentPage.
TfrModuleContainer* TfrMain::CurrentModulePage() const {
  return PageState == psModuleContainer ? qobject_cast<TfrModuleContainer*>(CurrentPage.data()) : nullptr;
}

QString TfrMain::HintText() const { return lbHint->text(); }

bool TfrMain::SameSection(int RowA, int RowB) const {
  return Modules[size_t(RowA)].Section == Modules[size_t(RowB)].Section;
}

// Accepts null. The page leaves both retained lists before its deletion is scheduled, because they
// would otherwise keep a dangling pointer. CurrentPage is not touched, so a caller that releases
// the shown page clears it first.
void TfrMain::ReleasePage(TfrBaseFrame* Page) {
  if (!Page) return;
  RetainedDownloads.removeAll(Page);
  RetainedModules.removeAll(Page);
  Page->hide();
  // Freed once control is back in the event loop, and its module with it.
  Page->Release();
}

void TfrMain::TabButtonClick(QObject* Sender) {
  auto* Button = qobject_cast<TqmSpeedButton*>(Sender);
  if (!Button) return;
  // A click on the open tab does nothing, but after LeavePage the same tab can be clicked again to
  // load its page.
  if (Button->Style() == qmsSubCatNormalStyle && PageActive) return;
  bool LoadOk = true;
  bool Release = false;
  if (TfrModuleContainer* M = PageActive ? CurrentModulePage() : nullptr; M && M->Running()) {
    bool CanClose = false;
    // The module must both raise its question and allow closing. Nothing has been changed yet, so
    // a refusal leaves tab, page and state as they were.
    if (!(M->CloseQuery(this, CanClose) && CanClose)) return;
    Release = true;  // a running module that agreed is unloaded, never retained
  }
  for (TqmSpeedButton* B : FTabs)
    if (B->Style() == qmsSubCatNormalStyle) {
      B->SetStyle(qmsSubCatDownStyle);
      break;
    }
  Button->SetStyle(qmsSubCatNormalStyle);
  dmResources()->PlayNavigationSound();
  {
    TSuspendDrawing Suspend(pnlModules);
    if (TfrBaseFrame* Old = CurrentPage) {
      // Cleared first, so that nothing reached from here takes the outgoing page for the current
      // one.
      CurrentPage = nullptr;
      // Downloads and idle module containers are hidden and kept, so returning to their tab finds
      // them as they were. Other offer pages are freed and built anew from the catalog. A page
      // already left, with PageActive false, is freed whatever its kind.
      if (Release || !PageActive) {
        ReleasePage(Old);
      } else if (PageState == psModuleDownload) {
        Old->hide();
        RetainedDownloads.append(Old);
      } else if (PageState == psModuleContainer) {
        Old->hide();
        RetainedModules.append(Old);
      } else {
        ReleasePage(Old);
      }
    }
    CurrentTab = uint8_t(Button->property("tag").toInt() - 1);
    // A retained page of the same row is reused without a new Init, downloads being searched
    // first. PageState is restored from the list it was found in. Removing an entry inside the
    // loop is allowed only because the loop is left right after.
    for (auto [List, State] : {std::pair{&RetainedDownloads, psModuleDownload}, {&RetainedModules, psModuleContainer}}) {
      if (CurrentPage) break;
      for (TfrBaseFrame* P : *List)
        if (P->Row == CurrentTab) {
          List->removeAll(P);
          PageState = State;
          CurrentPage = P;
          // Hidden pages miss the panel's resizes, since the filter adjusts only CurrentPage.
          P->setGeometry(pnlPages->rect());
          P->show();
          break;
        }
    }
    if (!CurrentPage) {
      TfrBaseFrame* Page = NewPage(CurrentTab);
      // Set before Init, so code that Init calls back into already finds the new page.
      CurrentPage = Page;
      PlacePage(Page);
      LoadOk = Page->Init(CurrentTab);
    }
  }
  pnlModules->update();
  PageActive = true;
  // Reached after drawing has resumed, so the message does not appear over a frozen panel.
  // LeavePage then clears PageActive, unless a running module refuses, and the next tab click
  // frees the failed page.
  if (!LoadOk) {
    if (ShowError) ShowError(SModuleNotSupported);
    LeavePage();
    const TModuleInfo& M = Modules[CurrentTab];
    if (UpdateInfoValid && CompareVersions3(M.InstalledVersion, M.LatestVersion) != 0) {
      const int Row = CurrentTab;
      // Queued so that WMReloadPage, if it led here, has reset IgnoreNewVersion first. NewPage
      // then offers the newer version of an installed module and does not load the failing one
      // again.
      QMetaObject::invokeMethod(this, [this, Row] { SelectTab(Row); }, Qt::QueuedConnection);
    }
  }
}

// Chooses the page for a row and sets PageState to match. A retained download in the same section
// comes first: its library is being replaced, so no module of that section may load. An installed
// module opens when its version is the latest, when there is no valid update information, or when
// IgnoreNewVersion is set. With 2.1.0 installed and 2.2.0 listed, valid information gives the
// new-version offer, and invalid information opens 2.1.0. A module that is not installed needs a
// URL to be offered.
TfrBaseFrame* TfrMain::NewPage(int Row) {
  for (TfrBaseFrame* P : RetainedDownloads)
    if (SameSection(P->Row, Row)) {
      PageState = psDownloadInProgress;
      return CreateOfferPage(psDownloadInProgress, pnlPages, PageEvents());
    }
  const TModuleInfo& M = Modules[size_t(Row)];
  if (M.Installed) {
    if (CompareVersions3(M.InstalledVersion, M.LatestVersion) == 0 || !UpdateInfoValid || IgnoreNewVersion) {
      PageState = psModuleContainer;
      auto* Page = new TfrModuleContainer(pnlPages);
      Page->SetEvents(ContainerEvents());
      return Page;
    }
    PageState = psNewVersion;
  } else {
    PageState = M.URL.empty() ? psModuleNotAvailable : psModuleNotInstalled;
  }
  return CreateOfferPage(TPageState(PageState), pnlPages, PageEvents());
}

void TfrMain::PlacePage(TfrBaseFrame* Page) {
  Page->setGeometry(pnlPages->rect());
  Page->show();
}

TOfferPageEvents TfrMain::PageEvents() {
  TOfferPageEvents E;
  E.OnInstall = [this](TfrBaseFrame* P) { StartDownload(P); };
  // Declining ends like a finished download: the tab is reloaded with IgnoreNewVersion, so an
  // installed older module opens after the user turns the update down.
  E.OnDecline = [this](TfrBaseFrame* P) { PageFinished(P); };
  E.OnSuccess = [this](TfrBaseFrame* P) { PageFinished(P); };
  E.OnFailure = [this](TfrBaseFrame* P) { DownloadFailed(P); };
  return E;
}

// Ignores rows outside the tabs and the tab already open. Callers that want the same tab rebuilt
// clear PageActive first.
void TfrMain::SelectTab(int Row) {
  if (Row < 0 || Row >= TabCount) return;
  if (PageActive && Row == SelectedTab()) return;
  TabButtonClick(FTabs[size_t(Row)]);
}

// Returns false only when a running module refuses. Unlike in TabButtonClick, a module that raises
// no question counts as agreeing. Its page then stays in CurrentPage with PageActive false and is
// freed at the next tab click, while a module that was asked and agreed is released here.
bool TfrMain::LeavePage() {
  bool Result = true;
  if (TfrModuleContainer* M = PageActive ? CurrentModulePage() : nullptr; M && M->Running()) {
    bool CanClose = true;
    if (M->CloseQuery(this, CanClose)) {
      Result = CanClose;
      if (Result) {
        CurrentPage = nullptr;
        ReleasePage(M);
      }
    }
  }
  if (Result) PageActive = false;
  return Result;
}

// Exchanges the offer for a download page on the same tab, so the tab styles stay as they are.
// Retained modules of the same section are released afterwards; that loop walks a copy of the list
// because ReleasePage removes entries from the original.
void TfrMain::StartDownload(TfrBaseFrame*) {
  {
    TSuspendDrawing Suspend(pnlModules);
    if (TfrBaseFrame* Old = CurrentPage) {
      CurrentPage = nullptr;
      ReleasePage(Old);
    }
    TfrBaseFrame* Page = CreateOfferPage(psModuleDownload, pnlPages, PageEvents());
    PageState = psModuleDownload;
    CurrentPage = Page;
    PlacePage(Page);
    Page->Init(CurrentTab);
  }
  pnlModules->update();
  // The library about to be replaced must not stay loaded for another tab.
  for (TfrBaseFrame* P : QList<TfrBaseFrame*>(RetainedModules))
    if (SameSection(P->Row, CurrentTab)) ReleasePage(P);
}

void TfrMain::DownloadFailed(TfrBaseFrame* Page) {
  // A download that fails behind another tab is dropped without disturbing the shown page; its tab
  // gets a new offer when next opened.
  if (Page != CurrentPage) {
    ReleasePage(Page);
    return;
  }
  {
    TSuspendDrawing Suspend(pnlModules);
    CurrentPage = nullptr;
    ReleasePage(Page);
    // Without this SelectTab would return at once, as the tab is still selected. With it, NewPage
    // decides again from the catalog.
    PageActive = false;
    SelectTab(CurrentTab);
  }
  pnlModules->update();
}

// The reload is queued because the call comes from the page's own handler and the reload frees
// that page. A download finishing behind another tab is only released, so the next click on its
// tab builds the page afresh.
void TfrMain::PageFinished(TfrBaseFrame* Page) {
  if (Page->Row == CurrentTab)
    QMetaObject::invokeMethod(this, &TfrMain::WMReloadPage, Qt::QueuedConnection);
  else if (RetainedDownloads.contains(Page))
    ReleasePage(Page);
}

void TfrMain::WMReloadPage() {
  // The result needs no test: if a module refuses, PageActive stays true and SelectTab below
  // returns without doing anything.
  LeavePage();
  IgnoreNewVersion = true;
  // Clears the flag on every way out. SelectTab runs directly, so NewPage still sees it set.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } Reset{IgnoreNewVersion};
  SelectTab(CurrentTab);
}

bool TfrMain::IsShortCut(TWMKey& Msg) {
  TfrModuleContainer* M = CurrentModulePage();
  // isVisible is also false while a parent is hidden, so a module out of sight takes no keys.
  return M && M->isVisible() && M->IsShortCut(Msg);
}

void TfrMain::ApplicationIdle() {
  if (TfrModuleContainer* M = CurrentModulePage(); M && M->isVisible()) M->ApplicationIdle();
}

// Retained modules stay loaded while hidden, so they are told of the new window as well.
void TfrMain::ChangeMainWindow(HWND H) {
  if (TfrModuleContainer* M = CurrentModulePage()) M->ChangeMainWindow(H);
  for (TfrBaseFrame* P : RetainedModules)
    if (auto* M = qobject_cast<TfrModuleContainer*>(P)) M->ChangeMainWindow(H);
}

void TfrMain::ConnectNow() {
  if (TfrModuleContainer* M = CurrentModulePage()) M->ConnectNow();
}

void TfrMain::SetHint(const QString& Text) { lbHint->setText(Text); }

// Collects the containers of the shown page and then of the retained ones, skipping pages that
// have none. Properties is dereferenced and must not be null.
bool TfrMain::BroadcastConnected(TKWModuleContainer* Sender, TConnectionProperties* Properties) {
  std::vector<TKWModuleContainer*> Loaded;
  if (TfrModuleContainer* M = CurrentModulePage(); M && M->Container()) Loaded.push_back(M->Container());
  for (TfrBaseFrame* P : RetainedModules)
    if (auto* M = qobject_cast<TfrModuleContainer*>(P); M && M->Container()) Loaded.push_back(M->Container());
  return kw::shell::BroadcastConnected(Sender, *Properties, ShellIniFileName(), Loaded);
}

TModuleContainerEvents TfrMain::ContainerEvents() {
  return ModuleDialogHandlers(ShellIniFileName(), [this](TKWModuleContainer* Sender, TConnectionProperties* P) {
    return BroadcastConnected(Sender, P);
  });
}

bool TfrMain::event(QEvent* Event) {
  // Hints of a module's controls arrive as status tips through the container.
  if (Event->type() == QEvent::StatusTip) {
    // An empty tip clears the hint. Returning true ends the event here, so it does not travel on
    // to the parent window.
    SetHint(static_cast<QStatusTipEvent*>(Event)->tip());
    return true;
  }
  return QWidget::event(Event);
}

bool TfrMain::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == pnlPages && Event->type() == QEvent::Resize && CurrentPage) CurrentPage->setGeometry(pnlPages->rect());
  return QWidget::eventFilter(Watched, Event);
}

}  // namespace kw::shell
