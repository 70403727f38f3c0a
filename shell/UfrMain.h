// The modules page: a column of recovery-kind tabs and a page area that shows, for the selected tab,
// the module itself or the page that offers, downloads or explains it. Module and download pages the
// user leaves stay alive in the background and are resumed when the user comes back.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/KWModuleContainer.h"
#include "shell/UfrBaseFrame.h"

class QLabel;

namespace kw {
class TqmButtonStyle;
class TqmSpeedButton;
class TqmPathLabel;
class TCustomImageList;
}  // namespace kw

namespace kw::shell {

class TqmImgButton;
class TfrModuleContainer;

// Page kinds of the page area.
enum TPageState : uint8_t {
  psModuleNotAvailable = 0,
  psModuleNotInstalled = 1,
  psNewVersion = 2,
  psModuleDownload = 3,
  psDownloadInProgress = 4,
  psModuleContainer = 5
};

// The events an offer or download page raises; the modules page binds them when it makes the page.
struct TOfferPageEvents {
  std::function<void(TfrBaseFrame*)> OnInstall;
  std::function<void(TfrBaseFrame*)> OnDecline;
  std::function<void(TfrBaseFrame*)> OnSuccess;
  std::function<void(TfrBaseFrame*)> OnFailure;
};
// Makes the page of kind State (any but psModuleContainer) as a child of Owner.
using TOfferPageFactory = std::function<TfrBaseFrame*(TPageState State, QWidget* Owner, const TOfferPageEvents&)>;

class TfrMain : public QWidget {
  Q_OBJECT
public:
  explicit TfrMain(QWidget* Parent = nullptr);
  ~TfrMain() override;

  static constexpr int TabCount = 7;

  bool PageActive = false;
  uint8_t CurrentTab = 0;
  uint8_t PageState = 0;
  QPointer<TfrBaseFrame> CurrentPage;
  bool IgnoreNewVersion = false;
  QList<TfrBaseFrame*> RetainedDownloads;
  QList<TfrBaseFrame*> RetainedModules;
  std::function<void(QObject* Sender)> OnMainMenu;

  // Makes the offer and download pages; set before the first tab is chosen.
  TOfferPageFactory CreateOfferPage;
  // Error messages of the page ("Cannot start module..."); by default a message box.
  std::function<void(const QString&)> ShowError;
  // Opens a web address (by default with the desktop's browser).
  std::function<void(const QString& Url)> OpenUrl;

  void TabButtonClick(QObject* Sender);
  void SelectTab(int Row);
  bool LeavePage();
  void StartDownload(TfrBaseFrame* Page);
  void DownloadFailed(TfrBaseFrame* Page);
  void PageFinished(TfrBaseFrame* Page);
  void WMReloadPage();
  bool IsShortCut(TWMKey& Msg);
  void ApplicationIdle();
  void ChangeMainWindow(HWND H);
  void ConnectNow();
  void SetHint(const QString& Text);
  // Stores a sign-in for the shell and tells every other loaded module.
  bool BroadcastConnected(TKWModuleContainer* Sender, TConnectionProperties* Properties);

  kw::TqmSpeedButton* TabButton(int Row) const { return FTabs[size_t(Row)]; }
  // The tab that carries the selected-tab style; -1 when none.
  int SelectedTab() const;
  // The module page shown, or none.
  TfrModuleContainer* CurrentModulePage() const;
  QWidget* PageArea() const { return pnlPages; }
  QString HintText() const;

protected:
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  TfrBaseFrame* NewPage(int Row);
  void PlacePage(TfrBaseFrame* Page);
  void ReleasePage(TfrBaseFrame* Page);
  TOfferPageEvents PageEvents();
  TModuleContainerEvents ContainerEvents();
  bool SameSection(int RowA, int RowB) const;

  QWidget* pnlLeft;
  QWidget* pnlModules;
  QWidget* pnlPages;
  kw::TqmSpeedButton* btnMainMenu;
  QLabel* lbDataRecovery;
  std::array<kw::TqmSpeedButton*, TabCount> FTabs{};
  kw::TqmSpeedButton* btnSupport;
  kw::TqmSpeedButton* btnAccount;
  TqmImgButton* btnGuide;
  kw::TqmPathLabel* lbHint;
  QLabel* imLogo;
  kw::TqmButtonStyle* qmsSubCatNormalStyle;
  kw::TqmButtonStyle* qmsSubCatDownStyle;
  kw::TqmButtonStyle* qmsTabs;
  kw::TCustomImageList* FKindImages;
  kw::TCustomImageList* FGuideImages;
  kw::TCustomImageList* FLinkImages;
};

// The offer and download pages, bound to Events.
TfrBaseFrame* CreateStandardOfferPage(TPageState State, QWidget* Owner, const TOfferPageEvents& Events);

}  // namespace kw::shell
