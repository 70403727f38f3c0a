// A recovery started from the shell's window, as a user does it: the deleted-files row opens the recovery
// tab, the open-image wizard adds a disk made by sfdisk with a FAT32 and an NTFS volume, the FAT32 volume
// is scanned and the job goes on through the analysis. The job's session file then holds what it found,
// checked against The Sleuth Kit. A second, large disk is opened beside it for the scans that are stopped
// in the middle: closing the window asks first and No lets the scan go on, Cancel returns to the devices
// page, and Yes ends the program cleanly. Every page is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>

#include "e2e/XSession.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "engine/session/KWSessionFile.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/WindowSandbox.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/FoundVolumes.h"

namespace kwtest {
namespace {

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
constexpr unsigned PageArea = 0xE9EEF6;
// The top of the shell's start page, painted.
constexpr unsigned PageTop = 0xEFEEEA;

class RecoveryStart : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }
  // The job's position as its session file says; -1 before there is one.
  int Position() {
    kw::Integer P = 0, Id = 0;
    std::string Description;
    return kw::GetSessionFileInfo((Sessions / SessionName).string(), P, Id, Description) ? P : -1;
  }
  bool WaitPosition(int P, int TimeoutMs) {
    return WaitOnPrograms([&] { return Position() == P; }, TimeoutMs);
  }
  // When the session file was last written: the job writes it at each page, also when it comes back to
  // the page it left (the positions of the device listing in between are not written).
  std::filesystem::file_time_type Written() {
    std::error_code E;
    return std::filesystem::last_write_time(Sessions / SessionName, E);
  }
  bool WaitWrittenAfter(std::filesystem::file_time_type Before, int P, int TimeoutMs) {
    return WaitOnPrograms([&] { return Written() != Before && Position() == P; }, TimeoutMs);
  }
  // The wizard's three pages: welcome, file name, done; a picture of each when Shot names them.
  void OpenImage(TDesktop& D, const TWindow& Main, const std::string& File,
                 const std::function<std::string(const std::string&)>& Shot);
  // Chooses a row of the devices page and starts its recovery.
  void Recover(TDesktop& D, const TWindow&, int Row) {
    TPageDriver P(D, Sandbox);
    ASSERT_FALSE(P.WaitForPage("TfrHddDrives").empty()) << Sandbox.Page();
    ASSERT_TRUE(P.SelectRowAt("DrivesList", Row)) << Sandbox.Page();
    ASSERT_TRUE(P.Click("StartButton")) << Sandbox.Page();
  }
  // Waits until the window shows the page Name (with Control enabled, when given): what its picture shows.
  void WaitShown(TDesktop& D, const std::string& Name, const std::string& Control = "") {
    ASSERT_FALSE(TPageDriver(D, Sandbox).WaitForPage(Name, Control).empty()) << Name << "\n" << Sandbox.Page();
  }
  // A question box of the program over its main window, waited for up to TimeoutMs. (The module's boxes
  // take their title from the host, which hands over the product's title.)
  static std::function<bool(const TWindow&)> QuestionOver(const TWindow& Main) {
    return [Main](const TWindow& W) { return W.Id != Main.Id && W.Pid == Main.Pid; };
  }
  std::optional<TWindow> Question(TDesktop& D, const TWindow& Main, int TimeoutMs) {
    return D.WaitForWindow(QuestionOver(Main), TimeoutMs);
  }
  // Back on the files page and on the partitions page, each question answered Yes: the devices page.
  void BackToDevices(TDesktop& D, const TWindow& Main, const std::string& Shot) {
    TPageDriver P(D, Sandbox);
    auto Confirm = [&](const std::string& Picture) {
      auto Q = Question(D, Main, 5000);
      ASSERT_TRUE(Q) << "Back asked nothing";
      EXPECT_EQ(Q->Title, Title) << "the module's question is not captioned with the program's title";
      // The box is shown once the window has answered a page request over it.
      ASSERT_FALSE(P.WaitForDialog("").empty()) << Sandbox.Page();
      if (!Picture.empty()) D.Screenshot(Picture);
      D.Key(*Q, "alt+y");
    };
    const auto Before = Written();
    ASSERT_TRUE(P.Click("BackButton")) << Sandbox.Page();
    Confirm(Shot);
    if (HasFatalFailure()) return;
    // The partitions page where the edition shows one, else the devices page at once.
    (void)WaitOnPrograms([&] {
      return Written() != Before && (Position() == kw::jpPartitionsPage || Position() == kw::jpDevicesPage);
    }, 60000);
    if (Position() == kw::jpPartitionsPage) {
      ASSERT_FALSE(P.WaitForPage("TfrPartitions", "BackButton").empty()) << Sandbox.Page();
      ASSERT_TRUE(P.Click("BackButton")) << Sandbox.Page();
      Confirm("");
    }
    ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 60000)) << "position " << Position();
  }
  void Run(const std::string& Disk, const std::string& Name, const std::vector<kwdrisket::TTruthVolume>& Truth);
  // What the page shows, as the module writes it on request (KW_PAGE_DUMP): one line a row.
  std::vector<std::vector<std::string>> PageLines(const std::string& Kind) {
    return TWindowSandbox::Lines(Sandbox.Page(), Kind);
  }
  std::string PageText() {
    std::ifstream In(Sandbox.Dump);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  TXSession Session;
  TWindowSandbox Sandbox{"e2e-start"};
  const std::filesystem::path& Sessions = Sandbox.Sessions;
  std::string LongDisk;
  std::string SessionName = "frtemp.kwb";
};

TEST_F(RecoveryStart, DeletedFilesRowOpensAnImageScansItsFat32VolumeAndReachesItsFiles) {
  const std::string Raw = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Raw);
  ASSERT_EQ(Truth.size(), 2u);
  LongDisk = kwdrisket::LongScanDisk();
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

void RecoveryStart::OpenImage(TDesktop& D, const TWindow&, const std::string& File,
                              const std::function<std::string(const std::string&)>& Shot) {
  TPageDriver P(D, Sandbox);
  ASSERT_TRUE(P.Click("OpenImageButton")) << Sandbox.Page();
  std::filesystem::file_time_type Before;
  const bool Walked = P.WalkOpenImageWizard(File, [&](const std::string& Page) {
    if (Shot) D.Screenshot(Shot(Page));
    if (Page == "wizard-done") Before = Written();
  });
  ASSERT_TRUE(Walked) << "the wizard did not finish";
  // The job lists the devices again and waits at the page.
  ASSERT_TRUE(WaitWrittenAfter(Before, 5, 30000)) << "the devices page did not come back";
}

void RecoveryStart::Run(const std::string& Disk, const std::string& Name,
                        const std::vector<kwdrisket::TTruthVolume>& Truth) {
  int Step = 0;
  auto Shot = [&](const std::string& Page) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%02d", ++Step);
    return "recovery-" + Name + "-" + Number + "-" + Page;
  };

  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);
  auto Main = D.WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Shell.Output();
  EXPECT_EQ(D.WaitForPixel(Main->X + 4, Main->Y + 4, PageTop), PageTop) << "no start page";
  // "Deleted Files" on the start page.
  ASSERT_TRUE(TPageDriver(D, Sandbox).Click("btnDividedeButton")) << Sandbox.Page();
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  EXPECT_EQ(D.WaitForPixel(Main->X + Main->Width - 100, Main->Y + 300, PageArea), PageArea);
  // The job enumerates the devices and waits at the devices page.
  ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  D.Screenshot(Shot("devices-page"));

  // The disk through the wizard's pages, then the large disk: its volume is the third row.
  OpenImage(D, *Main, Disk, Shot);
  if (HasFatalFailure()) return;
  OpenImage(D, *Main, LongDisk, nullptr);
  if (HasFatalFailure()) return;
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  D.Screenshot(Shot("devices-with-images"));

  const bool Plain = Name == "plain";
  if (Plain) {
    // The large volume's scan: the page shows it running.
    Recover(D, *Main, 2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitPosition(kw::jpScan, 30000)) << Shell.Output();
    WaitShown(D, "TfrScan", "CancelButton");
    D.Screenshot(Shot("scan-page"));
    // Closing the window asks first; No keeps the window and the scan runs on.
    D.Close(*Main);
    auto Close = Question(D, *Main, 10000);
    ASSERT_TRUE(Close) << "no close question";
    // The question is the shell's, named, listed once the window has answered a page request over it.
    ASSERT_FALSE(TPageDriver(D, Sandbox).WaitForDialog("dlgExitNow").empty()) << Sandbox.Page();
    D.Screenshot(Shot("close-question"));
    D.Key(*Close, "alt+n");
    ASSERT_TRUE(D.WaitForNoWindow(QuestionOver(*Main), 5000));
    EXPECT_TRUE(Shell.Running());
    EXPECT_EQ(Position(), kw::jpScan);
    // Cancel asks whether to go on with what was found; No ends the scan and the devices page comes back.
    TPageDriver P(D, Sandbox);
    ASSERT_TRUE(P.Click("CancelButton")) << Sandbox.Page();
    ASSERT_FALSE(P.WaitForDialog("CancelQuestion").empty()) << "Cancel asked nothing\n" << Sandbox.Page();
    const auto Cancel = Question(D, *Main, 10000);
    ASSERT_TRUE(Cancel) << "Cancel asked nothing";
    D.Screenshot(Shot("cancel-question"));
    D.Key(*Cancel, "alt+n");
    ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
    WaitShown(D, "TfrHddDrives", "OpenImageButton");
    D.Screenshot(Shot("devices-after-cancel"));
  }

  // The FAT32 volume, the first row, through the scan and the analysis.
  Recover(D, *Main, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitPosition(kw::jpFilesPage, 300000)) << Shell.Output();
  WaitShown(D, "TfrFiles", "BackButton");
  D.Screenshot(Shot("files-page"));

  // What the job found, from its session file.
  {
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
    const auto Found = kwdrisket::FoundVolumes(R.Engine.get());
    ASSERT_FALSE(Found.empty());
    EXPECT_EQ(Found.front().Start, 0);
    EXPECT_EQ(Found.front().Sectors, Truth[0].FsSectors);
  }

  if (!Plain) {
    // Back to the devices page, the large volume's scan again, and the window closed in its middle: Yes
    // stops the job and ends the program without a fault.
    BackToDevices(D, *Main, "");
    if (HasFatalFailure()) return;
    Recover(D, *Main, 2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitPosition(kw::jpScan, 30000)) << Shell.Output();
    WaitShown(D, "TfrScan", "CancelButton");
    D.Close(*Main);
    auto Close = Question(D, *Main, 10000);
    ASSERT_TRUE(Close) << "no close question";
    EXPECT_EQ(Position(), kw::jpScan);
    D.Key(*Close, "alt+y");
    EXPECT_EQ(Shell.Wait(30000), 0) << Shell.Output();
    const std::string Output = Shell.Output();
    EXPECT_EQ(Output.find("Sanitizer"), std::string::npos) << Output;
    EXPECT_EQ(Output.find("runtime error"), std::string::npos) << Output;
  }
}

// One line of a files listing: kind, deleted mark, size, path.
std::string Line(std::string Path, bool Folder, bool Deleted, long long Bytes, bool Fat) {
  const size_t Slash = Path.rfind('/');
  if (Fat && Deleted) Path[Slash == std::string::npos ? 0 : Slash + 1] = '?';
  return (Folder ? "d " : "f ") + std::string(Deleted ? "* " : "  ") + (Folder ? std::string("-") : std::to_string(Bytes)) +
         " " + Path + "\n";
}
std::string Sorted(const std::string& Lines) {
  std::vector<std::string> L;
  std::istringstream In(Lines);
  for (std::string Each; std::getline(In, Each);) L.push_back(Each);
  std::sort(L.begin(), L.end());
  std::string Out;
  for (const auto& Each : L) Out += Each + "\n";
  return Out;
}

// The lost-partitions row on the same disk: the partitions page lists both volumes where mmls puts them,
// Show Files gives each volume's tree as The Sleuth Kit lists it (paths, sizes, deleted flags), and the
// same disk with its partition table zeroed has both volumes found again where sfdisk -d had them.
TEST_F(RecoveryStart, LostPartitionsRowListsBothVolumesShowsTheirFilesAndFindsThemWithoutTheTable) {
  KW_REQUIRE_TOOLS("fls");
  const std::string Raw = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Raw);
  ASSERT_EQ(Truth.size(), 2u);
  SessionName = "temp.kwb";
  int Step = 0;
  auto Shot = [&](const std::string& Page) {
    char Number[8];
    std::snprintf(Number, sizeof Number, "%02d", ++Step);
    return "browse-" + std::string(Number) + "-" + Page;
  };
  // The machine's disks as the window sees them: the disk on a real loop device (its own sysfs entry copied
  // into the window's system folder) and a disk whose node cannot be opened.
  TLoopDevice Loop(Raw, "-r");
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  const std::filesystem::path LoopEntry = Sandbox.SysRoot / "block" / Loop.Name(),
                              Unopened = Sandbox.SysRoot / "block" / "vdz";
  for (const char* F : {"dev", "size", "removable", "queue/logical_block_size", "queue/physical_block_size",
                        "queue/max_hw_sectors_kb", "loop/backing_file"}) {
    std::filesystem::create_directories((LoopEntry / F).parent_path());
    std::ifstream In(std::filesystem::path("/sys/block") / Loop.Name() / F);
    std::ofstream(LoopEntry / F) << In.rdbuf();
  }
  std::filesystem::create_directories(Unopened);
  std::ofstream(Unopened / "dev") << "254:250\n";
  std::ofstream(Unopened / "size") << "2048\n";

  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);
  auto Main = D.WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Shell.Output();
  EXPECT_EQ(D.WaitForPixel(Main->X + 4, Main->Y + 4, PageTop), PageTop) << "no start page";
  ASSERT_TRUE(TPageDriver(D, Sandbox).Click("btnDividedeButton")) << Sandbox.Page();
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  // The first tab's devices page is up before the shell's tab is clicked.
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  ASSERT_TRUE(TPageDriver(D, Sandbox).Click("btnTabHdd")) << Sandbox.Page();
  ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  {
    const std::string Devices = Sandbox.Page();
    EXPECT_NE(Devices.find("Loop device " + Loop.Name() + " ("), std::string::npos) << Devices;
    EXPECT_NE(Devices.find("/dev/vdz (Virtio disk vdz, "), std::string::npos) << "the unopened disk is not named\n" << Devices;
    D.Screenshot(Shot("devices-with-loop-device"));
  }
  // The rest of the test works on the image alone.
  std::filesystem::remove_all(LoopEntry);
  std::filesystem::remove_all(Unopened);
  OpenImage(D, *Main, Raw, nullptr);
  if (HasFatalFailure()) return;
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  D.Screenshot(Shot("devices-page"));
  Recover(D, *Main, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitPosition(kw::jpPartitionsPage, 120000)) << Shell.Output();
  WaitShown(D, "TfrPartitions", "ProcessButton");
  D.Screenshot(Shot("partitions-page"));
  const auto Partitions = PageLines("partition");
  EXPECT_EQ(Partitions.size(), Truth.size()) << PageText();
  for (const auto& T : Truth) {
    bool Listed = false;
    for (const auto& P : Partitions)
      Listed = Listed || (P.size() >= 4 && std::stoll(P[2]) == T.Start && std::stoll(P[3]) == T.FsSectors);
    EXPECT_TRUE(Listed) << T.FileSystem << " at " << T.Start << "+" << T.FsSectors << "\n" << PageText();
  }

  // Show Files, both volumes checked: the files page.
  ASSERT_TRUE(TPageDriver(D, Sandbox).Click("ProcessButton")) << Sandbox.Page();
  ASSERT_TRUE(WaitPosition(kw::jpFilesPage, 120000)) << Shell.Output();
  WaitShown(D, "TfrFiles", "BackButton");
  D.Screenshot(Shot("files-page"));
  // The page's folders and what its list shows in each, against fls -r -p -l of each volume: one line a
  // path with its kind, deleted mark and size (a deleted FAT entry has lost its first character: each
  // tool puts its own mark there).
  std::map<std::string, std::string> Shown;
  std::string Folder;
  for (const auto& L : PageLines("")) {
    if (L[0] == "folder" && L.size() == 2) Folder = L[1];
    if (L[0] != "item" || L.size() != 6) continue;
    const std::string Path = Folder + "/" + L[5];
    // "/<volume>/<path in the volume>"
    const size_t Second = Path.find('/', 1);
    const std::string Volume = Path.substr(1, Second - 1), Inside = Path.substr(Second + 1);
    Shown[Volume] += Line(Inside, L[1] == "folder", L[2] == "#808080", L[1] == "folder" ? -1 : std::stoll(L[3]),
                          Volume.find("FAT") != std::string::npos);
  }
  ASSERT_EQ(Shown.size(), Truth.size()) << PageText();
  for (const auto& T : Truth) {
    SCOPED_TRACE(T.FileSystem);
    const bool Fat = T.FileSystem.find("FAT") != std::string::npos;
    std::string Listed;
    std::istringstream Lines(ShellOut("fls -r -p -l -o " + std::to_string(T.Start) + " " + Quote(Raw)));
    for (std::string L; std::getline(Lines, L);) {
      std::vector<std::string> F;
      std::istringstream Fields(L);
      for (std::string Field; std::getline(Fields, Field, '\t');) F.push_back(Field);
      // The file system's own entries ($...), the volume label and orphan folders are not files of the page.
      if (F.size() < 7 || F[1][0] == '$' || F[1].find("/$") != std::string::npos || L.rfind("v/v", 0) == 0 ||
          F[1].find("(Volume Label") != std::string::npos)
        continue;
      const bool Dir = L.rfind("d/d", 0) == 0;
      Listed += Line(F[1], Dir, F[0].find("* ") == 4, Dir ? -1 : std::stoll(F[6]), Fat);
    }
    std::string Page;
    for (const auto& [Volume, Text] : Shown)
      if ((Volume.find("FAT") != std::string::npos) == Fat) Page = Text;
    EXPECT_EQ(Sorted(Page), Sorted(Listed));
    if (Fat) EXPECT_NE(Listed.find(" * "), std::string::npos) << "no deleted entry to compare";
  }

  // Back to the devices list, and the same disk with its partition table zeroed: the job finds both
  // volumes again where the table had them.
  const std::string Zeroed = kwtest::Fixture(
      "drisket-zeroed-table", "cp " + Quote(Raw) + " \"$OUT\"\n"
      "sfdisk -d \"$OUT\" > table.txt\n"
      "dd if=/dev/zero of=\"$OUT\" bs=1 seek=446 count=64 conv=notrunc status=none\n");
  BackToDevices(D, *Main, Shot("back-question"));
  if (HasFatalFailure()) return;
  OpenImage(D, *Main, Zeroed, nullptr);
  if (HasFatalFailure()) return;
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  D.Screenshot(Shot("devices-with-zeroed-disk"));
  Recover(D, *Main, 1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitPosition(kw::jpPartitionsPage, 120000)) << Shell.Output();
  WaitShown(D, "TfrPartitions", "ProcessButton");
  D.Screenshot(Shot("partitions-page-without-table"));
  // The truth kept before the table was zeroed: sfdisk -d of the intact disk.
  std::vector<long long> Starts;
  std::istringstream Table(ShellOut("sfdisk -d " + Quote(Raw)));
  for (std::string L; std::getline(Table, L);)
    if (const size_t At = L.find("start="); At != std::string::npos) Starts.push_back(std::stoll(L.substr(At + 6)));
  ASSERT_EQ(Starts.size(), Truth.size());
  const auto Again = PageLines("partition");
  EXPECT_EQ(Again.size(), Truth.size()) << PageText();
  for (size_t i = 0; i < Truth.size(); ++i) {
    bool Found = false;
    for (const auto& P : Again)
      Found = Found || (P.size() >= 4 && std::stoll(P[2]) == Starts[i] && std::stoll(P[3]) == Truth[i].FsSectors);
    EXPECT_TRUE(Found) << "sfdisk start " << Starts[i] << "\n" << PageText();
  }
}

// A text file opened as a disk image holds no file system: the partitions page says that nothing was
// found and names the ways on, and "Show Files" goes on to the files found by their contents.
TEST_F(RecoveryStart, ATextFileOpenedAsAnImageSaysNothingWasFoundAndShowFilesGoesOn) {
  SessionName = "temp.kwb";
  const std::filesystem::path Text = Sessions.parent_path() / ("e2e-notes-" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream Out(Text);
    for (int i = 0; i < 20000; ++i) Out << "Line " << i << " of a plain text file, no file system here.\n";
  }
  TDesktopProgram Shell(Session, Halvorn);
  TDesktop D(Session);
  auto Main = D.WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Shell.Output();
  // "Deleted Files" on the start page, then the shell's tab of the lost partitions, each by its name.
  TPageDriver P(D, Sandbox);
  ASSERT_FALSE(P.WaitForPage("frHome").empty()) << "the shell does not answer";
  ASSERT_TRUE(P.Click("btnDividedeButton")) << Sandbox.Page();
  Main = D.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  ASSERT_TRUE(P.Click("btnTabHdd")) << Sandbox.Page();
  ASSERT_TRUE(WaitPosition(kw::jpDevicesPage, 30000)) << Shell.Output();
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  OpenImage(D, *Main, Text.string(), nullptr);
  if (HasFatalFailure()) return;
  WaitShown(D, "TfrHddDrives", "OpenImageButton");
  Recover(D, *Main, 0);
  ASSERT_TRUE(WaitPosition(kw::jpPartitionsPage, 120000)) << Shell.Output();
  const std::string Page = P.WaitForPage("TfrPartitions", "ProcessButton");
  ASSERT_FALSE(Page.empty()) << Sandbox.Page();
  D.Screenshot("nothing-found-01-partitions-page");
  EXPECT_TRUE(TWindowSandbox::Lines(Page, "partition").empty()) << Page;
  bool Said = false;
  for (const auto& W : TWindowSandbox::Lines(Page, "widget"))
    Said = Said || (W.size() >= 9 && W[1] == "TopHintLabel" &&
                    W[8].rfind("No partition or file system was found on this device.", 0) == 0);
  EXPECT_TRUE(Said) << Page;
  // Show Files asks for no selection: the files page comes.
  ASSERT_TRUE(P.Click("ProcessButton")) << Page;
  ASSERT_TRUE(WaitPosition(kw::jpFilesPage, 120000)) << Shell.Output();
  WaitShown(D, "TfrFiles", "BackButton");
  D.Screenshot("nothing-found-02-files-page");
  std::filesystem::remove(Text);
}

}  // namespace
}  // namespace kwtest
