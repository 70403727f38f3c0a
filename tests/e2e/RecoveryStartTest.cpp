// A recovery started from the shell's window, as a user does it: the deleted-files row opens the recovery
// tab, the open-image wizard adds a disk made by sfdisk with a FAT32 and an NTFS volume, the FAT32 volume
// is scanned and the job goes on through the analysis. The job's session file then holds what it found,
// checked against The Sleuth Kit. Every page is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/XSession.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "engine/session/KWSessionFile.h"
#include "recovery-ui/UfrAnalysisResults.h"
#include "tests/common/Require.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwtest {
namespace {

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
constexpr unsigned PageArea = 0xE9EEF6;

// Window-relative places of the recovery tab's controls under the pinned font (800 pixels wide window).
constexpr int OpenImageX = 707, OpenImageY = 215;
constexpr int RecoverX = 707, RecoverY = 75;
constexpr int FirstRowX = 300, FirstRowY = 71;

class RecoveryStart : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    // The tab's session files go to a folder of this test.
    Sessions = std::filesystem::path(KW_FIXTURE_DIR) / ("e2e-sessions-" + std::to_string(getpid()));
    std::filesystem::remove_all(Sessions);
    setenv("KW_SESSION_FOLDER", Sessions.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KW_SESSION_FOLDER");
    std::filesystem::remove_all(Sessions);
  }
  // The job's position as its session file says; -1 before there is one.
  int Position() {
    kw::Integer P = 0, Id = 0;
    std::string Description;
    return kw::GetSessionFileInfo((Sessions / "frtemp.kwb").string(), P, Id, Description) ? P : -1;
  }
  // Types Text with xdotool's key names.
  void Type(TDesktop& D, const std::string& Text) {
    for (char C : Text) {
      std::string K(1, C);
      if (C == '/') K = "slash";
      else if (C == '-') K = "minus";
      else if (C == '.') K = "period";
      else if (C == '_') K = "underscore";
      D.Key(K);
    }
  }
  void Run(const std::string& Disk, const std::string& Name, const std::vector<kwdrisket::TTruthVolume>& Truth);
  TXSession Session;
  std::filesystem::path Sessions;
};

TEST_F(RecoveryStart, DeletedFilesRowOpensAnImageScansItsFat32VolumeAndReachesTheAnalysisResults) {
  const std::string Raw = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Raw);
  ASSERT_EQ(Truth.size(), 2u);
  std::string Sliced;
  {
    const kwdrisket::TDrisketUnits Units;
    Sliced = kwdrisket::SlicedImage(Raw, Sessions.parent_path() / ("e2e-sliced-" + std::to_string(getpid())), 16 << 20);
  }
  // The plain disk dump, then the same disk as an image of 16 MB slices.
  for (const auto& [Disk, Name] : {std::pair{Raw, std::string("plain")}, std::pair{Sliced, std::string("sliced")}}) {
    SCOPED_TRACE(Name);
    std::filesystem::remove_all(Sessions);
    Run(Disk, Name, Truth);
  }
  std::filesystem::remove_all(std::filesystem::path(Sliced).parent_path());
}

void RecoveryStart::Run(const std::string& Disk, const std::string& Name,
                        const std::vector<kwdrisket::TTruthVolume>& Truth) {
  auto Shot = [&](const std::string& Page) { return "recovery-" + Name + "-" + Page; };

  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);
  auto Main = D.WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Shell.Output();
  usleep(700 * 1000);
  // "Deleted Files" on the start page's picture.
  const int X0 = (Main->Width - 673) / 2;
  D.Click(*Main, X0 + 143 + 45, 185 + 38);
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  EXPECT_EQ(D.WaitForPixel(Main->X + Main->Width - 100, Main->Y + 300, PageArea), PageArea);
  // The job enumerates the devices and waits at the devices page.
  for (int i = 0; i < 300 && Position() != 5; ++i) usleep(100 * 1000);
  ASSERT_EQ(Position(), 5) << Shell.Output();
  usleep(800 * 1000);
  D.Screenshot(Shot("01-devices-page"));

  // The wizard: welcome, file name, done.
  D.Click(*Main, OpenImageX, OpenImageY);
  auto Wizard = D.WaitForWindow(TitleIs("Open Disk Image Wizard"), 20000);
  ASSERT_TRUE(Wizard) << Shell.Output();
  usleep(500 * 1000);
  D.Screenshot(Shot("02-wizard-welcome"));
  const int NextX = Wizard->Width - 149, NextY = Wizard->Height - 23;
  D.Click(*Wizard, NextX, NextY);
  usleep(500 * 1000);
  Type(D, Disk);
  usleep(300 * 1000);
  D.Screenshot(Shot("03-wizard-file-name"));
  D.Click(*Wizard, NextX, NextY);
  usleep(800 * 1000);
  D.Screenshot(Shot("04-wizard-done"));
  D.Click(*Wizard, NextX, NextY);
  ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Open Disk Image Wizard"), 10000)) << "the wizard did not finish";

  // The list again, with the image's two volumes; the first one is the FAT32 volume.
  for (int i = 0; i < 100 && Position() != 5; ++i) usleep(100 * 1000);
  usleep(1500 * 1000);
  D.Screenshot(Shot("05-devices-with-image"));
  D.Click(*Main, FirstRowX, FirstRowY);
  usleep(300 * 1000);
  D.Click(*Main, RecoverX, RecoverY);

  bool ScanShot = false;
  for (int i = 0; i < 3000 && Position() < 12; ++i) {
    if (!ScanShot && Position() == 7) {
      usleep(300 * 1000);
      D.Screenshot(Shot("06-scan-page"));
      ScanShot = true;
    }
    usleep(100 * 1000);
  }
  ASSERT_GE(Position(), 12) << Shell.Output();
  usleep(1500 * 1000);
  D.Screenshot(Shot("07-analysis-results"));

  // What the job found, from its session file.
  const kwdrisket::TDrisketUnits Units;
  kw::TSessionLoad Load;
  Load.FileName = (Sessions / "frtemp.kwb").string();
  Load.ClientType = 1;
  kw::TSessionLoadResult R = kw::LoadSessionFile(Load);
  ASSERT_EQ(R.ErrorCode, 0);
  ASSERT_TRUE(R.Engine);
  // Both volumes of the image are devices where mmls puts them.
  kw::TDrives* Drives = R.Engine->Drives();
  for (const auto& T : Truth) {
    SCOPED_TRACE(T.FileSystem);
    bool Listed = false;
    for (kw::Integer i = 0; i < Drives->GetCount(); ++i)
      if (auto* V = dynamic_cast<kw::TSL_SimpleVolume*>(Drives->GetItem(i)))
        Listed = Listed || (V->VolumeStart == T.Start && V->VolumeSize == T.Sectors);
    EXPECT_TRUE(Listed);
  }
  // The analysis of the FAT32 volume found its file system at its first sector, as large as fsstat reads it.
  const auto Found = kw::drisket::FoundVolumes(R.Engine.get());
  ASSERT_FALSE(Found.empty());
  EXPECT_EQ(Found.front().Start, 0);
  EXPECT_EQ(Found.front().Sectors, Truth[0].FsSectors);
  R.Engine.reset();
}

}  // namespace
}  // namespace kwtest
