// The modules page: which page each tab shows for the catalog's state, pages kept in the background and
// resumed, downloads that share a library, a running module that will not close, load failures, hints,
// the recovery module's form painting its background inside the page, a sign-in passed on to the other
// modules, and no idle time for a module while the shell is minimised.
#include <gtest/gtest.h>

#include <QPushButton>

#include <QTimer>

#include <QMessageBox>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QStatusTipEvent>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "shell/KWModuleContainer.h"
#include "shell/KWConnectionIni.h"
#include "shell/UdmResources.h"
#include "shell/UfmMain.h"
#include "shell/UfrMain.h"
#include "shell/UfrModuleContainer.h"
#include "tests/shell/ShellIdentity.h"

namespace {

using namespace kw;
using namespace kw::shell;

// An offer or download page that remembers its kind, its Init calls and the events it was given.
class TRecordedPage : public TfrBaseFrame {
public:
  TRecordedPage(TPageState S, QWidget* Owner, const TOfferPageEvents& E) : TfrBaseFrame(Owner), State(S), Events(E) {}
  bool Init(uint8_t ARow) override {
    ++Inits;
    return TfrBaseFrame::Init(ARow);
  }
  TPageState State;
  TOfferPageEvents Events;
  int Inits = 0;
};

void Settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void SetVersion(int32_t V[4], int A, int B, int C, int D) { V[0] = A, V[1] = B, V[2] = C, V[3] = D; }

// Every row of Section installed from FileName (or not installed with Url), versions 5.0.0.0.
void SetSection(const std::string& Section, bool Installed, const std::string& FileName, const std::string& Url = {}) {
  for (TModuleInfo& M : Modules)
    if (M.Section == Section) {
      M.Installed = Installed;
      M.FileName = FileName;
      M.URL = Url;
      SetVersion(M.InstalledVersion, 5, 0, 0, 0);
      SetVersion(M.LatestVersion, 5, 0, 0, 0);
    }
}
void SetLatest(const std::string& Section, int A, int B, int C, int D) {
  for (TModuleInfo& M : Modules)
    if (M.Section == Section) SetVersion(M.LatestVersion, A, B, C, D);
}

const std::string Drisket = KW_BIN_DIR "/libdrisket.so";
const std::string Refusing = KW_BIN_DIR "/librefusing.so";
const std::string Recording = KW_BIN_DIR "/librecording.so";
constexpr int CdRow = 2;
constexpr int EmailRow = 3;

// What the recording module's form shows in the current tab.
QLabel* RecordedLabel(TfrMain& Page) {
  TfrModuleContainer* M = Page.CurrentModulePage();
  return M ? M->findChild<QLabel*>("lbRecorded") : nullptr;
}

// Runs the event loop for Ms, woken every few milliseconds, so that it goes idle again and again.
void RunLoop(int Ms) {
  QEventLoop Loop;
  QTimer Tick;
  Tick.start(3);
  QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
  Loop.exec();
}

class ModulesPage : public ::testing::Test {
protected:
  void SetUp() override {
    SetShellFileName(KW_BIN_DIR "/halvorn");
    ResetModules();
    SetSection("MODULE_HDD", true, Drisket);
    Page.CreateOfferPage = [this](TPageState S, QWidget* Owner, const TOfferPageEvents& E) {
      auto* P = new TRecordedPage(S, Owner, E);
      Made.push_back(P);
      return P;
    };
    Page.ShowError = [this](const QString& Text) { Errors.push_back(Text.toStdString()); };
    Page.resize(800, 600);
    Page.show();
  }
  void TearDown() override { ResetModules(); }

  void Click(int Row) { Page.TabButton(Row)->click(); }
  TRecordedPage* Recorded() const { return dynamic_cast<TRecordedPage*>(Page.CurrentPage.data()); }

  TfrMain Page;
  std::vector<TRecordedPage*> Made;
  std::vector<std::string> Errors;
};

TEST_F(ModulesPage, EachTabShowsThePageTheCatalogCallsFor) {
  struct TCase {
    const char* Name;
    std::function<void(TfrMain&)> Arrange;
    int Row;
    TPageState Expected;
  };
  const TCase Cases[] = {
      {"installed, versions agree", [](TfrMain&) {}, 1, psModuleContainer},
      {"newer version in a valid list",
       [](TfrMain&) {
         UpdateInfoValid = true;
         SetLatest("MODULE_HDD", 5, 0, 1, 0);
       },
       1, psNewVersion},
      {"only the fourth number differs",
       [](TfrMain&) {
         UpdateInfoValid = true;
         SetLatest("MODULE_HDD", 5, 0, 0, 7);
       },
       4, psModuleContainer},
      {"newer version, list not valid", [](TfrMain&) { SetLatest("MODULE_HDD", 6, 0, 0, 0); }, 5, psModuleContainer},
      {"newer version, told to ignore it",
       [](TfrMain& P) {
         UpdateInfoValid = true;
         SetLatest("MODULE_HDD", 6, 0, 0, 0);
         P.IgnoreNewVersion = true;
       },
       0, psModuleContainer},
      {"not installed, no address", [](TfrMain&) {}, 2, psModuleNotAvailable},
      {"not installed, address known", [](TfrMain&) { Modules[3].URL = "https://127.0.0.1/email.tar.gz"; }, 3,
       psModuleNotInstalled},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TfrMain P;
    P.CreateOfferPage = Page.CreateOfferPage;
    P.ShowError = Page.ShowError;
    P.resize(800, 600);
    C.Arrange(P);
    P.SelectTab(C.Row);
    EXPECT_EQ(P.PageState, C.Expected);
    EXPECT_TRUE(P.PageActive);
    EXPECT_EQ(P.SelectedTab(), C.Row);
    ASSERT_NE(P.CurrentPage, nullptr);
    if (C.Expected == psModuleContainer) {
      auto* M = qobject_cast<TfrModuleContainer*>(P.CurrentPage.data());
      ASSERT_NE(M, nullptr);
      EXPECT_TRUE(M->Container() && M->Container()->IsLoaded());
    } else {
      EXPECT_EQ(dynamic_cast<TRecordedPage*>(P.CurrentPage.data())->State, C.Expected);
    }
    ResetModules();
    SetSection("MODULE_HDD", true, Drisket);
  }
  EXPECT_TRUE(Errors.empty());
}

TEST_F(ModulesPage, ModulePagesAreKeptInTheBackgroundAndResumedWithoutReloading) {
  EXPECT_EQ(Page.SelectedTab(), 0);  // the first tab carries the selected look from the start
  Page.SelectTab(1);
  TfrModuleContainer* First = Page.CurrentModulePage();
  ASSERT_NE(First, nullptr);
  TKWModuleContainer* Container = First->Container();
  ASSERT_EQ(PluginControlsAtoms().size(), 1u);

  // Clicking the selected tab again changes nothing.
  Click(1);
  EXPECT_EQ(Page.CurrentModulePage(), First);

  Click(2);  // not available: an offer page; the module stays loaded behind it
  EXPECT_EQ(Page.PageState, psModuleNotAvailable);
  EXPECT_FALSE(First->isVisible());
  EXPECT_TRUE(Page.RetainedModules.contains(First));
  EXPECT_EQ(Page.SelectedTab(), 2);
  TRecordedPage* Offer = Recorded();

  Click(1);
  Settle();
  EXPECT_EQ(Page.CurrentModulePage(), First);
  EXPECT_EQ(First->Container(), Container);
  EXPECT_TRUE(First->isVisible());
  EXPECT_TRUE(Page.RetainedModules.isEmpty());
  EXPECT_EQ(PluginControlsAtoms().size(), 1u) << "the library was loaded again";
  EXPECT_EQ(std::find(Made.begin(), Made.end(), Offer), Made.end() - 1);  // the offer page was released, not kept
  EXPECT_TRUE(Page.RetainedDownloads.isEmpty());

  // The module's form covers the page with the pages' background.
  const QImage Shot = Page.PageArea()->grab().toImage();
  EXPECT_EQ(Shot.pixelColor(Shot.width() / 2, Shot.height() / 2), QColor(0xE9, 0xEE, 0xF6));
  EXPECT_NE(Shot.pixelColor(5, 5), QColor(Qt::red));

  // Hints of the module's controls reach the hint line.
  QStatusTipEvent Tip("Choose the drive to search");
  QApplication::sendEvent(Container, &Tip);
  EXPECT_EQ(Page.HintText(), "Choose the drive to search");
}

TEST_F(ModulesPage, DownloadsRunInTheBackgroundAndShareTheirLibraryWithOtherTabs) {
  SetSection("MODULE_HDD", false, {}, "https://127.0.0.1/hdd.tar.gz");
  Page.SelectTab(1);
  ASSERT_EQ(Page.PageState, psModuleNotInstalled);
  Recorded()->Events.OnInstall(Recorded());
  ASSERT_EQ(Page.PageState, psModuleDownload);
  TRecordedPage* Download = Recorded();
  EXPECT_EQ(Download->Inits, 1);

  Click(4);  // the photos tab needs the same library: it is being downloaded already
  EXPECT_EQ(Page.PageState, psDownloadInProgress);
  EXPECT_TRUE(Page.RetainedDownloads.contains(Download));
  Click(2);
  EXPECT_EQ(Page.PageState, psModuleNotAvailable);

  Click(1);
  EXPECT_EQ(Recorded(), Download);
  EXPECT_EQ(Download->Inits, 1) << "a resumed page is not started again";
  EXPECT_EQ(Page.PageState, psModuleDownload);

  // A failed download brings the offer back.
  Download->Events.OnFailure(Download);
  Settle();
  EXPECT_EQ(Page.PageState, psModuleNotInstalled);
  EXPECT_EQ(Page.SelectedTab(), 1);

  // A finished setup for a tab in the background is dropped; for the current tab it loads the module.
  Recorded()->Events.OnInstall(Recorded());
  TRecordedPage* Second = Recorded();
  SetSection("MODULE_HDD", true, Drisket);
  UpdateInfoValid = true;
  SetLatest("MODULE_HDD", 9, 0, 0, 0);  // the list names yet another version: loaded all the same
  Second->Events.OnSuccess(Second);
  Settle();
  EXPECT_EQ(Page.PageState, psModuleContainer);
  EXPECT_FALSE(Page.IgnoreNewVersion);
  ASSERT_NE(Page.CurrentModulePage(), nullptr);
  EXPECT_TRUE(Page.CurrentModulePage()->Container()->IsLoaded());
}

TEST_F(ModulesPage, AnUpgradeUnloadsTheLibraryKeptForAnotherTab) {
  Page.SelectTab(1);
  ASSERT_EQ(Page.PageState, psModuleContainer);
  TfrModuleContainer* Kept = Page.CurrentModulePage();
  UpdateInfoValid = true;
  SetLatest("MODULE_HDD", 5, 1, 0, 0);
  Click(4);
  ASSERT_EQ(Page.PageState, psNewVersion);
  EXPECT_TRUE(Page.RetainedModules.contains(Kept));
  Recorded()->Events.OnInstall(Recorded());
  Settle();
  EXPECT_EQ(Page.PageState, psModuleDownload);
  EXPECT_TRUE(Page.RetainedModules.isEmpty());
  EXPECT_TRUE(PluginControlsAtoms().empty()) << "the library about to be replaced is still loaded";

  // Declining an upgrade loads the installed module at once.
  Recorded()->Events.OnFailure(Recorded());
  Settle();
  ASSERT_EQ(Page.PageState, psNewVersion);
  Recorded()->Events.OnDecline(Recorded());
  Settle();
  EXPECT_EQ(Page.PageState, psModuleContainer);
}

TEST_F(ModulesPage, ARunningModuleThatWillNotCloseKeepsItsTab) {
  Page.SelectTab(1);
  TfrModuleContainer* M = Page.CurrentModulePage();
  ASSERT_NE(M, nullptr);
  M->Container()->Running = true;
  // The recovery tab asks whether to close; No keeps it.
  QString Asked;
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->isVisible() && Box->text().startsWith("Close ")) {
        Asked = Box->text();
        Box->button(QMessageBox::No)->click();
      }
  });
  Answer.start(20);
  Click(2);
  Answer.stop();
  EXPECT_EQ(Page.SelectedTab(), 1);
  EXPECT_EQ(Page.CurrentModulePage(), M);
  EXPECT_TRUE(M->isVisible());
  M->Container()->Running = false;
}

TEST_F(ModulesPage, AModuleThatCannotStartIsReportedAndOfferedAnUpgradeOnlyWithAValidList) {
  SetSection("MODULE_HDD", true, Refusing);
  Page.SelectTab(1);
  Settle();
  ASSERT_EQ(Errors, std::vector<std::string>{SModuleNotSupported});
  EXPECT_FALSE(Page.PageActive);
  EXPECT_EQ(Page.SelectedTab(), 1);
  EXPECT_TRUE(Made.empty()) << "a tab was selected again without a valid list";

  // With a valid list naming another version the tab comes back with the upgrade offer.
  Errors.clear();
  UpdateInfoValid = true;
  SetLatest("MODULE_HDD", 5, 2, 0, 0);
  Page.WMReloadPage();
  Settle();
  EXPECT_EQ(Errors, std::vector<std::string>{SModuleNotSupported});
  EXPECT_EQ(Page.PageState, psNewVersion);
  EXPECT_TRUE(Page.PageActive);
}

TEST_F(ModulesPage, ASignInIsKeptInTheShellsSettings) {
  QTemporaryDir Folder;
  ASSERT_TRUE(Folder.isValid());
  SetShellFileName(Folder.filePath("halvorn").toStdString());
  TConnectionProperties Signed;
  Signed.Host = "127.0.0.1";
  Signed.Port = 8443;
  Signed.UserEmail = "user@example.org";
  EXPECT_TRUE(Page.BroadcastConnected(nullptr, &Signed));
  TConnectionProperties Stored;
  ASSERT_TRUE(LoadConnectionProperties("USER", Stored, ShellIniFileName()));
  EXPECT_EQ(Stored.UserEmail, "user@example.org");
  EXPECT_EQ(Stored.Port, 8443);
  SetShellFileName(KW_BIN_DIR "/halvorn");
}

TEST_F(ModulesPage, ASignInInOneModuleIsShownByTheOtherLoadedModulesOnly) {
  SetSection("MODULE_CD", true, Recording);
  SetSection("MODULE_EMAIL", true, Recording);
  Page.SelectTab(CdRow);
  QLabel* Cd = RecordedLabel(Page);
  ASSERT_NE(Cd, nullptr);
  Page.SelectTab(EmailRow);  // the first tab's module stays loaded behind it
  QLabel* Email = RecordedLabel(Page);
  ASSERT_NE(Email, nullptr);
  ASSERT_NE(Email, Cd);
  ASSERT_EQ(PluginControlsAtoms().size(), 2u);

  // The sign-in is stored in a settings file of the test's own.
  QTemporaryDir Folder;
  ASSERT_TRUE(Folder.isValid());
  SetShellFileName(Folder.filePath("halvorn").toStdString());
  void* Library = dlopen(Recording.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(Library, nullptr);
  const auto SignIn = reinterpret_cast<bool (*)(HWND, const char*)>(dlsym(Library, "StubSignIn"));
  ASSERT_NE(SignIn, nullptr);
  EXPECT_TRUE(SignIn(Page.CurrentModulePage()->Container(), "ann@example.org"));
  dlclose(Library);
  SetShellFileName(KW_BIN_DIR "/halvorn");

  EXPECT_TRUE(Cd->text().endsWith("Signed in: ann@example.org")) << Cd->text().toStdString();
  // The module that signed in is not told its own sign-in.
  EXPECT_TRUE(Email->text().endsWith("Signed in: nobody")) << Email->text().toStdString();
  Page.SelectTab(CdRow);
  EXPECT_EQ(RecordedLabel(Page), Cd);
  EXPECT_TRUE(Cd->isVisible());
}

TEST_F(ModulesPage, AMinimisedShellGivesTheModuleNoIdleTimeUntilItIsRestored) {
  SetSection("MODULE_CD", true, Recording);
  TfmMain Form;
  Form.frMain()->ShowError = [](const QString&) {};
  Form.show();
  Form.ShowModulesPage(nullptr, CdRow);
  QLabel* Shown = RecordedLabel(*Form.frMain());
  ASSERT_NE(Shown, nullptr);
  auto Idles = [&] { return Shown->text().section('\n', 0, 0).toStdString(); };
  RunLoop(40);
  EXPECT_NE(Idles(), "Idle calls: 0");

  Form.showMinimized();
  const std::string Minimised = Idles();
  RunLoop(40);
  EXPECT_EQ(Idles(), Minimised);

  Form.showNormal();
  RunLoop(40);
  EXPECT_NE(Idles(), Minimised);
}

}  // namespace
