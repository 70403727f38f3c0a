// The shell program as a user meets it: splash, start page, a recovery module on the modules page, a
// module that is not installed, a second start, and closing with the exit question.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <string>

#include "e2e/XSession.h"
#include "tests/common/Require.h"

namespace kwtest {
namespace {

const std::string Title = "Kestrelwyn\u2122";
constexpr unsigned PageArea = 0xE9EEF6;
constexpr unsigned PageTop = 0xEFEEEA;

std::function<bool(const TWindow&)> MainWindow() { return TitleStartsWith(Title + " v"); }

// The module's own answer, not the shell's: its page is shown in the tab.
bool ModulePage(const std::string& Text) {
  const std::string Page = TWindowSandbox::PageName(Text);
  return !Page.empty() && Page != "frHome" && Page != "frMain";
}

class ShellStart : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  // The main window once it is up at least MinHeight pixels high and painted: the start page's top, or the
  // modules page's module background.
  TWindow WaitForMain(TDesktop& D, int MinHeight = 0) {
    auto W = D.WaitForWindow([MinHeight](const TWindow& W) { return MainWindow()(W) && W.Height >= MinHeight; });
    EXPECT_TRUE(W) << "no main window";
    if (!W) return TWindow{};
    if (MinHeight == 0)
      D.WaitForPixel(W->X + 4, W->Y + 4, PageTop);
    else
      D.WaitForPixel(W->X + W->Width - 100, W->Y + 300, PageArea);
    return *W;
  }
  // A program folder of the test's own: the shell and the recovery module copied beside an ini file of their
  // own, so that no other test's shell writing its window size into the build's ini changes what this one opens.
  std::string PrivateShell(const std::string& MoreSettings = {}) {
    namespace fs = std::filesystem;
    if (!Session.Error().empty()) return {};
    const fs::path Program = fs::path(Session.Folder()) / "program";
    std::error_code Failed;
    fs::create_directories(Program, Failed);
    for (const char* File : {"halvorn", "libdrisket.so"})
      fs::copy_file(fs::path(KW_BIN_DIR) / File, Program / File, fs::copy_options::skip_existing, Failed);
    std::ofstream(Program / "halvorn.ini") << "[MODULE_HDD]\nINSTALLED=1\nFILENAME=libdrisket.so\n" << MoreSettings;
    PresetShellWindow((Program / "halvorn.ini").string());
    return (Program / "halvorn").string();
  }
  TXSession Session;
  // The shell answers the page request by the dump file this sets up.
  TWindowSandbox Sandbox{"e2e-shell"};
  const std::string Halvorn = PrivateShell();
};

TEST_F(ShellStart, SplashStartPageModulesAndExitQuestion) {
  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);

  const auto Splash = D.WaitForWindow(TitleIs(Title));
  ASSERT_TRUE(Splash) << Shell.Output();
  EXPECT_EQ(Splash->Width, 480);
  EXPECT_EQ(Splash->Height, 280);
  D.Screenshot("splash");

  // The splash stays for its 4 seconds, then the start page comes.
  TWindow Main = WaitForMain(D);
  ASSERT_NE(Main.Id, 0u) << Shell.Output();
  EXPECT_TRUE(D.WaitForNoWindow(TitleIs(Title))) << "the splash did not go";
  EXPECT_EQ(Main.Width, 800);
  EXPECT_EQ(Main.Height, 532);
  EXPECT_EQ(D.WaitForPixel(Main.X + 4, Main.Y + 4, PageTop), PageTop);
  D.Screenshot("start-page");

  // A second start raises the first and ends at once, successfully.
  {
    TDesktopProgram Second(Session, Halvorn);
    EXPECT_EQ(Second.Wait(20000), 0) << Second.Output();
    EXPECT_TRUE(Shell.Running());
  }

  // "Deleted Files" on the picture: the modules page with the recovery module loaded in its tab.
  TPageDriver P(D, Sandbox);
  ASSERT_FALSE(P.WaitForPage("frHome").empty()) << "the shell does not answer";
  ASSERT_TRUE(P.Click("btnDividedeButton"));
  Main = WaitForMain(D, 628);
  EXPECT_EQ(D.WaitForPixel(Main.X + Main.Width - 100, Main.Y + 300, PageArea), PageArea)
      << "the module's form paints no background";
  EXPECT_FALSE(Sandbox.WaitForPage(ModulePage).empty()) << "the module does not show its page";
  D.Screenshot("modules-page-deleted-files");

  // The CD module is not installed: its page says so; the recovery module stays loaded behind it.
  ASSERT_TRUE(P.Click("btnTabCD"));
  EXPECT_FALSE(P.WaitForControl("frModuleNotAvailable", [](const TControl&) { return true; }).empty());
  D.Screenshot("modules-page-cd-not-available");
  ASSERT_TRUE(P.Click("btnTabDividede"));
  D.WaitForPixel(Main.X + Main.Width - 100, Main.Y + 300, PageArea);  // the module's page is back
  EXPECT_FALSE(Sandbox.WaitForPage(ModulePage).empty()) << "the module was not kept";

  // The main menu brings the start page back; a kind picked there returns to the kept module.
  ASSERT_TRUE(P.Click("btnMainMenu"));
  EXPECT_FALSE(P.WaitForPage("frHome").empty());
  EXPECT_EQ(D.WaitForPixel(Main.X + 4, Main.Y + 4, PageTop), PageTop) << "no start page";
  ASSERT_TRUE(P.Click("btnDividedeButton"));
  EXPECT_EQ(D.WaitForPixel(Main.X + Main.Width - 100, Main.Y + 300, PageArea), PageArea);
  EXPECT_FALSE(Sandbox.WaitForPage(ModulePage).empty());

  // Closing asks first; Yes ends the program with exit code 0.
  D.Close(Main);
  const auto Question = D.WaitForWindow(
      [](const TWindow& W) { return W.Title == Title && !(W.Width == 480 && W.Height == 280); }, 10000);
  ASSERT_TRUE(Question) << "no exit question";
  EXPECT_FALSE(P.WaitForControl("btnYes", [](const TControl&) { return true; }, "dlgExitNow").empty());
  D.Screenshot("exit-question");
  ASSERT_TRUE(P.Click("btnYes", "dlgExitNow"));
  EXPECT_EQ(Shell.Wait(20000), 0) << Shell.Output();
}

TEST_F(ShellStart, AnsweringNoKeepsTheShellAndACrashedShellDoesNotBlockTheNextStart) {
  {
    TDesktopProgram Shell(Session, Halvorn);
    TDesktop D(Session);
    const TWindow Main = WaitForMain(D);
    ASSERT_NE(Main.Id, 0u) << Shell.Output();
    D.Close(Main);
    const auto Question = D.WaitForWindow(TitleIs(Title), 10000);
    ASSERT_TRUE(Question);
    D.Key(*Question, "alt+n");
    EXPECT_TRUE(D.WaitForNoWindow(TitleIs(Title), 5000));
    EXPECT_TRUE(Shell.Running());
    // A crash leaves its lock file and socket behind.
    kill(Shell.Pid(), SIGKILL);
    Shell.Wait(5000);
  }
  TDesktopProgram Next(Session, Halvorn);
  TDesktop D(Session);
  const TWindow Main = WaitForMain(D);
  ASSERT_NE(Main.Id, 0u) << Next.Output();
  EXPECT_TRUE(Next.Running());
}

// The program folder's ini file names the address of an update list served on this machine.
TEST_F(ShellStart, TheUpdateListFromTheServerOffersAModuleThatIsNotInstalled) {
  KW_REQUIRE_TOOLS("python3");
  namespace fs = std::filesystem;
  const fs::path Web = fs::path(Session.Folder()) / "web";
  fs::create_directories(Web / "kwyn");
  std::ofstream(Web / "kwyn" / "autoupdate.txt") << "[V5_MAIN]\nVERSION=0.0.1.0\n[SERVERS]\nHost1=127.0.0.1\n"
                                                    "[MODULE_EMAIL]\nURL=https://127.0.0.1/email.tar.gz\n"
                                                    "VERSION=1.0.0.0\n";
  TDesktopProgram Server(Session, "python3", {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                              Web.string(), "0"});
  std::string Port;
  (void)WaitOnPrograms([&] {
    const std::string Log = Server.Output();
    std::smatch Match;
    if (std::regex_search(Log, Match, std::regex("port ([0-9]+)"))) Port = Match[1].str();
    return !Port.empty();
  }, 10000, 50);
  ASSERT_FALSE(Port.empty()) << Server.Output();

  const fs::path Program = fs::path(Session.Folder()) / "program";
  PrivateShell("[UPDATE]\nURL=http://127.0.0.1:" + Port + "/kwyn/autoupdate.txt\n");
  TDesktopProgram Shell(Session, (Program / "halvorn").string());
  TDesktop D(Session);
  const TWindow Main = WaitForMain(D);
  ASSERT_NE(Main.Id, 0u) << Shell.Output();
  EXPECT_NE(Server.Output().find("GET /kwyn/autoupdate.txt"), std::string::npos) << Server.Output();
  TPageDriver P(D, Sandbox);
  ASSERT_TRUE(P.Click("btnEmailButton"));
  WaitForMain(D, 628);
  // The e-mail module is not installed, but the list has its address: the tab offers to install it.
  ASSERT_TRUE(P.Click("btnTabEmail"));
  EXPECT_FALSE(P.WaitForControl("YesButton", [](const TControl& C) { return C.Enabled; }).empty());
  D.Screenshot("modules-page-email-not-installed");
  // The list's server is kept for the modules.
  std::ifstream Ini(Program / "halvorn.ini");
  const std::string Settings((std::istreambuf_iterator<char>(Ini)), std::istreambuf_iterator<char>());
  EXPECT_NE(Settings.find("4=127.0.0.1"), std::string::npos) << Settings;
}

}  // namespace
}  // namespace kwtest
