// The system tools as a user reaches them: only the start option opens their hidden tab, which shows the
// tools module's wizard.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/XSession.h"
#include "tests/common/Files.h"
#include "tests/common/FixtureLock.h"
#include "tests/common/Require.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
// The inside of the wizard page's group box on the pinned session's palette.
constexpr unsigned GroupBoxArea = 0xE6EBF3;

// The partition-access library's settings beside the program: locked against the other tests that use
// them and put back as they were.
class TKeptProfile {
 public:
  TKeptProfile() : FLock(fs::path(KW_FIXTURE_DIR) / "pa-profile"), FFolder(fs::path(KW_BIN_DIR) / "Dividede") {
    FHad = fs::exists(FFolder);
    if (FHad) fs::copy(FFolder, FKeep.Path() / "Dividede", fs::copy_options::recursive);
  }
  ~TKeptProfile() {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
    if (FHad) fs::copy(FKeep.Path() / "Dividede", FFolder, fs::copy_options::recursive, ec);
  }

 private:
  FixtureLock FLock;
  TempDir FKeep{"kw-e2e-profile"};
  fs::path FFolder;
  bool FHad = false;
};

class SystemTools : public ::testing::Test {
 protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  TWindow WaitForMain(TDesktop& D, int MinHeight) {
    auto W = D.WaitForWindow(
        [MinHeight](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= MinHeight; });
    EXPECT_TRUE(W) << "no main window";
    usleep(1000 * 1000);  // the first paint of a page
    return W.value_or(TWindow{});
  }
  TKeptProfile Profile;
  TXSession Session;
};

TEST_F(SystemTools, StartOptionOpensTheToolsWizard) {
  TDesktopProgram Shell(Session, Halvorn, {"--system-tools"});
  TDesktop D(Session);
  const TWindow Main = WaitForMain(D, 628);
  ASSERT_NE(Main.Id, 0u) << Shell.Output();
  // The wizard's first page with its group box; a failed binding would have shown its message box instead.
  EXPECT_EQ(D.WaitForPixel(Main.X + Main.Width - 60, Main.Y + 400, GroupBoxArea), GroupBoxArea) << Shell.Output();
  for (const TWindow& W : D.Windows()) EXPECT_TRUE(W.Title.rfind(Title + " v", 0) == 0) << "window " << W.Title;
  D.Screenshot("system-tools-wizard");
  // The first start wrote the boot-code template from the installed boot code.
  EXPECT_TRUE(fs::exists(fs::path(KW_BIN_DIR) / "Dividede" / "Morrowcap" / "syslinux-mbr.bin"));
  kill(Shell.Pid(), SIGTERM);
  Shell.Wait(10000);
}

}  // namespace
}  // namespace kwtest
