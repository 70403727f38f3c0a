// A Disk Image of a failing drive, through the real window: the suite started as a user starts it, a disk of 36
// known files (NTFS) served by the tests' failing_disk program under a loop device whose listed sectors fail every
// read (56 sectors in the data of three files), recovered on the devices page of the partitions row, then imaged by
// the Disk Copy Wizard from the same page, every read-error box answered Ignore; the image the wizard opens is then
// recovered the same way. The image remembers what it could not read: its recovery asks nothing and names on its
// done page the same damaged files, saved with the same bytes, as the recovery from the drive. Every step is saved
// as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/jobs/KWClientThread.h"
#include "tests/common/FailingDisk.h"
#include "tests/common/Fixture.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/WindowSandbox.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;
using TRun = TFailingDisk::TRun;

const std::string Wizard = "fmImgWizard";

// The fixture of the failing-disk recovery (tests/fixtures/make_failing_disk.sh) and its "data" variant: the disk,
// the unreadable runs, and by path the md5 of each damaged file with zeros in its unreadable sectors.
struct TLayout {
  fs::path Disk;
  std::vector<TRun> Bad;
  std::map<std::string, std::string> Damaged;
};
TLayout Layout() {
  const std::string Script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_failing_disk.sh";
  const fs::path Dir = CachedFixture(
      KW_FIXTURE_DIR, "failing-disk-ntfs", ReadTextFile(Script) + "|ntfs",
      [&](const fs::path&, const fs::path& Out, std::string& Why) {
        return ShellStep("bash " + Quote(Script) + " " + Quote(Out.string()) + " ntfs", Why);
      });
  TLayout L;
  if (Dir.empty()) return L;
  L.Disk = Dir / "disk.img";
  for (const auto& F : TabLines(ReadTextFile(Dir / "bad-data.txt")))
    if (F.size() == 2) L.Bad.push_back({std::stoull(F[0]), std::stoull(F[1])});
  for (const auto& F : TabLines(ReadTextFile(Dir / "damaged-data.txt")))
    if (F.size() == 3) L.Damaged[F[0]] = F[1];
  return L;
}

// What one recovery showed.
struct TMeasure {
  int Boxes = 0;                                  // read-error boxes answered
  std::string Done;                               // the done page
  std::set<std::string> DamagedRows;              // the done page's list of files saved damaged, in the target
  std::string Summary;                            // its counts
  std::multimap<std::string, std::string> Saved;  // md5 of every saved file by name
};

class FailingDiskCopy : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("sfdisk", "mkntfs", "ntfs-3g", "md5sum", "losetup");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    Dir = Sandbox.Sessions.parent_path() / ("e2e-failing-copy-" + std::to_string(getpid()));
    MakeOwnShell(Dir.string());
  }
  void TearDown() override {
    EndSuite(Desk, Suite);
    Failing.reset();
    fs::remove_all(Dir);
  }

  std::string Page() { return Sandbox.Page(""); }
  void Shot(const std::string& Name) {
    Desk->Screenshot("diskcopy-failing-" + StepNumber(++Step) + "-" + Name);
  }
  // The page once Ready accepts it, answering meanwhile every read-error box with Ignore, whatever other dialog
  // (the wizard) is open under it; empty after TimeoutMs.
  std::string Until(const std::function<bool(const std::string&)>& Ready, int TimeoutMs, TMeasure& M) {
    std::string Found;
    (void)WaitOnPrograms(
        [&] {
          const std::string Text = Page();
          if (Text.empty()) return false;
          bool Box = false;
          for (const auto& L : TWindowSandbox::Lines(Text, "dialog")) Box = Box || (L.size() > 1 && L[1] == "fmReadErrorDlg");
          if (!Box) {
            if (!Ready(Text)) return false;
            Found = Text;
            return true;
          }
          const auto Ignore = Widget(Text, "IgnoreButton", "fmReadErrorDlg");
          if (!Ignore || !Ignore->Enabled) return false;
          if (++M.Boxes <= 3) Shot(Run + "-read-error-" + std::to_string(M.Boxes));
          Desk->Click(Ignore->CentreX(), Ignore->CentreY());
          (void)WaitOnPrograms([&] { return !TWindowSandbox::HasDialog(Page(), "fmReadErrorDlg"); }, 10000, 100);
          return false;
        },
        TimeoutMs, 100);
    return Found;
  }
  bool Click(const std::string& Name, TMeasure& M, const std::string& Dialog = "", int TimeoutMs = 60000) {
    const std::string Text = Until([&](const std::string& T) {
      const auto W = Widget(T, Name, Dialog);
      return W && W->Enabled;
    }, TimeoutMs, M);
    const auto W = Widget(Text, Name, Dialog);
    if (!W) return false;
    Desk->Click(W->CentreX(), W->CentreY());
    return true;
  }
  // The devices list's shown row that IsRow accepts, selected.
  bool SelectRow(const std::function<bool(const std::string&)>& IsRow, TMeasure& M) {
    auto RowOf = [&](const std::string& T) { return DrivesRow(T, IsRow); };
    const std::string Text = Until([&](const std::string& T) {
      return TWindowSandbox::Position(T) == kw::jpDevicesPage && RowOf(T) >= 0 && Widget(T, "StartButton") &&
             Widget(T, "StartButton")->Enabled;
    }, 120000, M);
    return !Text.empty() && TPageDriver(*Desk, Sandbox).SelectRowAt("DrivesList", RowOf(Text));
  }
  void StartSuite() { StartOnDevicesPage(Session, Dir.string(), Sandbox, Suite, Desk, Main, "btnHddButton"); }
  // The waits and clicks of the shared steps, every read-error box answered meanwhile.
  TPageSteps PageSteps(TMeasure& M) {
    return {[this, &M](const std::function<bool(const std::string&)>& Ready, int TimeoutMs) { return Until(Ready, TimeoutMs, M); },
            [this, &M](const std::string& Name) { return Click(Name, M); }};
  }
  void Recover(const std::function<bool(const std::string&)>& IsRow, const fs::path& Target, TMeasure& M);
  void BackToDevices(TMeasure& M) { kwtest::BackToDevices(*Desk, *Main, Sandbox, PageSteps(M)); }
  void CopyDisk(const fs::path& Kwi, TMeasure& M);

  TXSession Session;
  TWindowSandbox Sandbox{"e2e-failing-copy"};
  std::unique_ptr<TDesktopProgram> Suite;
  std::unique_ptr<TDesktop> Desk;
  std::unique_ptr<TFailingDisk> Failing;
  std::optional<TWindow> Main;
  fs::path Dir;
  int Step = 0;
  std::string Run = "device";
};

void FailingDiskCopy::Recover(const std::function<bool(const std::string&)>& IsRow, const fs::path& Target,
                              TMeasure& M) {
  ASSERT_TRUE(SelectRow(IsRow, M)) << "no such row on the devices page\n" << Page();
  Shot(Run + "-devices-page");
  ASSERT_TRUE(Click("StartButton", M));
  std::string Text = Until([](const std::string& T) {
    const int P = TWindowSandbox::Position(T);
    return P == kw::jpPartitionsPage || P == kw::jpFilesPage;
  }, 300000, M);
  ASSERT_FALSE(Text.empty()) << "the scan did not end\n" << Page();
  if (TWindowSandbox::Position(Text) == kw::jpPartitionsPage) {
    ASSERT_FALSE(Until([](const std::string& T) { return Widget(T, "ProcessButton") && Widget(T, "ProcessButton")->Enabled; },
                       60000, M)
                     .empty());
    Shot(Run + "-partitions-page");
    ASSERT_TRUE(Click("ProcessButton", M));  // "Show Files"
  }
  Text = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpFilesPage && Widget(T, "BackButton") && Widget(T, "BackButton")->Enabled &&
           TWindowSandbox::Row(T, "FoldersList", "NTFS").has_value();
  }, 180000, M);
  ASSERT_FALSE(Text.empty()) << "no files page with the volume\n" << Page();
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).SelectRow("FoldersList", "NTFS")) << Page();
  Desk->Key("space");
  ASSERT_FALSE(Until([](const std::string& T) {
                 const auto P = Widget(T, "ProcessButton");
                 const auto S = Widget(T, "SelectedLabel");
                 return P && P->Enabled && S && S->Text.find("in <b>0</b> files") == std::string::npos;
               }, 10000, M).empty())
      << "checking the volume selected no files\n" << Page();
  Shot(Run + "-files-page");
  ASSERT_TRUE(Click("ProcessButton", M)) << "no Save Files button";
  ASSERT_FALSE(Until([](const std::string& T) {
                 const auto S = Widget(T, "StartButton");
                 const auto R = Widget(T, "DiskRadioButton");
                 return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && S && S->Enabled && R && R->Enabled;
               }, 60000, M).empty())
      << "no target page\n" << Page();
  TypeTarget(*Desk, PageSteps(M), Target);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Click("StartButton", M));
  M.Done = Until([](const std::string& T) {
    const auto B = Widget(T, "BackButton");
    return TWindowSandbox::Position(T) == kw::jpDonePage && B && B->Enabled;
  }, 240000, M);
  ASSERT_FALSE(M.Done.empty()) << "the saving did not end\n" << Page();
  Shot(Run + "-done-page");
  if (const auto S = Widget(M.Done, "SummaryLabel")) M.Summary = S->Text;
  const std::string In = Target.string() + "/";
  for (const auto& P : TWindowSandbox::Lines(M.Done, "place"))
    if (P.size() >= 7 && P[1] == "DamagedList") M.DamagedRows.insert(P[6].rfind(In, 0) == 0 ? P[6].substr(In.size()) : P[6]);
  std::error_code E;
  for (const auto& Entry : fs::recursive_directory_iterator(Target, E))
    if (Entry.is_regular_file()) M.Saved.insert({Entry.path().filename().string(), Md5(Entry.path())});
}

// The Disk Copy Wizard from the devices page on the selected row: the whole disk into Kwi, compressed as it
// proposes; the image opened as it closes.
void FailingDiskCopy::CopyDisk(const fs::path& Kwi, TMeasure& M) {
  TPageDriver Driver(*Desk, Sandbox);
  ASSERT_TRUE(Click("CopyDiskButton", M)) << Page();
  ASSERT_FALSE(Driver.WaitForControl("friwcsWelcome", [](const TControl&) { return true; }, Wizard).empty()) << Page();
  Shot("copy-welcome");
  ASSERT_TRUE(Click("ButtonNext", M, Wizard));
  ASSERT_FALSE(Driver.WaitForControl("friwcsDestination", [](const TControl&) { return true; }, Wizard).empty());
  ASSERT_TRUE(Click("FileNameEdit", M, Wizard));
  Desk->Key("ctrl+a");
  Desk->Type(Kwi.string());
  ASSERT_FALSE(Driver.WaitForControl("FileNameEdit", [&](const TControl& C) { return C.Text == Kwi.string(); }, Wizard)
                   .empty());
  Shot("copy-destination");
  ASSERT_TRUE(Click("ButtonNext", M, Wizard));
  // The region page comes in the advanced mode only: the whole disk otherwise.
  const std::string Next = Until([](const std::string& T) {
    return Widget(T, "friwcsDiskArea", Wizard) || Widget(T, "friwcsSummary", Wizard);
  }, 60000, M);
  ASSERT_FALSE(Next.empty()) << Page();
  if (Widget(Next, "friwcsDiskArea", Wizard)) {
    Shot("copy-region");
    ASSERT_TRUE(Click("ButtonNext", M, Wizard));
  }
  ASSERT_FALSE(Driver.WaitForControl("friwcsSummary", [](const TControl&) { return true; }, Wizard).empty());
  Shot("copy-summary");
  ASSERT_TRUE(Click("ButtonNext", M, Wizard));
  // The copy's read errors come as boxes over the progress page.
  bool Shown = false;
  const std::string Done = Until([&](const std::string& T) {
    if (!Shown && Widget(T, "friwcsProgress", Wizard)) {
      Shot("copy-progress");
      Shown = true;
    }
    return Widget(T, "friwcsDone", Wizard).has_value();
  }, 300000, M);
  ASSERT_FALSE(Done.empty()) << "the copy did not end\n" << Page();
  Shot("copy-done");
  const auto Bad = Widget(Done, "BadSectorsLabel", Wizard);
  ASSERT_TRUE(Bad);
  EXPECT_EQ(Bad->Text.rfind("56 sectors of the disk could not be read;", 0), 0u) << Bad->Text;
  const auto Open = Widget(Done, "CheckBox1", Wizard);
  ASSERT_TRUE(Open);
  EXPECT_EQ(Open->Checked, 1) << "the image is not opened after the copy";
  ASSERT_TRUE(Click("ButtonNext", M, Wizard));  // "Finish"
  ASSERT_FALSE(Driver.WaitForNoDialog(Wizard).empty());
}

TEST_F(FailingDiskCopy, TheImageOfAFailingDiskNamesTheSameDamagedFilesAsTheDisk) {
  const TLayout L = Layout();
  KW_REQUIRE_BUILT(L.Disk);
  ASSERT_EQ(L.Damaged.size(), 3u);
  Failing = std::make_unique<TFailingDisk>(L.Disk, L.Bad);
  KW_REQUIRE(Failing->Missing());
  ASSERT_TRUE(Failing->Ok()) << Failing->Why();
  Sandbox.AddBlockDevice(Failing->Name());
  StartSuite();
  if (HasFatalFailure()) return;
  const std::string Loop = "Loop device " + Failing->Name() + " ";
  auto IsLoop = [&](const std::string& Row) { return Row.rfind(Loop, 0) == 0; };

  TMeasure Device;
  Recover(IsLoop, Dir / "saved-device", Device);
  if (HasFatalFailure()) return;
  BackToDevices(Device);
  if (HasFatalFailure()) return;

  Run = "copy";
  TMeasure Copy;
  const fs::path Kwi = Dir / "image" / "failing.kwi";
  fs::create_directories(Kwi.parent_path());
  ASSERT_TRUE(SelectRow(IsLoop, Copy));
  CopyDisk(Kwi, Copy);
  if (HasFatalFailure()) return;
  // The copy reads the areas the recovery let go as zeros without asking again; the descriptor keeps them, in a
  // section of its own: the runs of the drive.
  const std::string Descriptor = ReadTextFile(Kwi);
  EXPECT_NE(Descriptor.find("[UNREADABLE]"), std::string::npos) << Descriptor;
  std::vector<kw::TUnreadableSectorRun> Runs;
  for (const TRun& R : L.Bad) Runs.push_back({R.First, R.Last - R.First + 1});
  std::sort(Runs.begin(), Runs.end(), [](const auto& A, const auto& B) { return A.First < B.First; });
  EXPECT_EQ(kw::TDiskImageReader::ReadUnreadableRuns(Kwi.string()), Runs) << Descriptor;

  Run = "image";
  TMeasure Image;
  Recover([](const std::string& Row) { return Row.rfind("Image, ", 0) == 0; }, Dir / "saved-image", Image);
  if (HasFatalFailure()) return;

  // The same damaged files, named the same way, saved with the same bytes (zeros in their unreadable sectors);
  // the image asks nothing.
  std::set<std::string> Names;
  for (const auto& [Path, Sum] : L.Damaged) Names.insert(BaseName(Path));
  for (const std::string& Name : Names) {
    bool OnDevice = false, OnImage = false;
    for (const auto& R : Device.DamagedRows) OnDevice = OnDevice || R.find(Name) != std::string::npos;
    for (const auto& R : Image.DamagedRows) OnImage = OnImage || R.find(Name) != std::string::npos;
    EXPECT_TRUE(OnDevice) << Name << " is not named damaged by the recovery from the drive";
    EXPECT_TRUE(OnImage) << Name << " is not named damaged by the recovery from the image";
  }
  EXPECT_EQ(Image.DamagedRows, Device.DamagedRows);
  EXPECT_NE(Image.Summary.find("3 files were saved damaged"), std::string::npos) << Image.Summary;
  EXPECT_EQ(Image.Summary, Device.Summary);
  for (const auto& [Path, Sum] : L.Damaged) {
    const auto [From, To] = Image.Saved.equal_range(BaseName(Path));
    EXPECT_NE(From, To) << Path << " was not saved from the image";
    for (auto I = From; I != To; ++I) EXPECT_EQ(I->second, Sum) << Path;
  }
  EXPECT_EQ(Image.Saved, Device.Saved);
  EXPECT_EQ(Image.Boxes, 0);
}

}  // namespace
}  // namespace kwtest
