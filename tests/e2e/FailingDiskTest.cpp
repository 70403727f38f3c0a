// A recovery from a drive with unreadable sectors, through the real window: a disk of 36 known files (an NTFS
// volume, or a FAT32 one), served by the tests' failing_disk program under a loop device whose listed sectors
// fail every read (tests/common/FailingDisk.h). The suite is started as a user starts it, the device picked on
// the devices page of the partitions row, scanned, its files shown and all of them saved to a folder; every
// read-error box is answered Ignore. Then:
//  - every file outside the unreadable sectors is saved byte-exact under its name; at least as many as The
//    Sleuth Kit reads from the same device, and as the same window saves from the program's file opened as
//    an image;
//  - a file whose data the sectors hit comes out whole, with zeros in those sectors alone, and the done page
//    lists it;
//  - the device was asked at most twice for each unreadable sector over the whole recovery, counted over all of
//    them, and for each bad sector alone once: the first failure of a disk that looked intact comes through the
//    page cache, whose read-ahead and retry of the page reach the sectors of the blocks it hit again;
//  - one box per unreadable area (a run of bad sectors), each naming a sector of it.
// The NTFS disk loses four MFT records besides the data (a folder's among them), the FAT32 disk a sector of its
// first FAT. A slow drive (each failing read answered after 100 ms) repeats the FAT32 case and prints how long
// each step took against the time the failing reads cost. Large areas, on a drive answering each failing read
// after 20 ms: two solid areas of 2,048 sectors (one in a file's data, one in free space) cost the scan a few
// failing reads each, and every sector around them is read; Retry on the first reads every sector of it again;
// a zone where every fourth cluster of a file fails gives every readable cluster between. Every step is saved as
// a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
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

// Where the volume starts on the fixture's disk.
constexpr uint64_t VolumeStart = 2048;
// Read-error boxes answered one by one before the test gives up counting them and asks for no more (the
// count has failed by then): a read path that asks thousands of times would take the test's whole time.
constexpr int MaxBoxes = 60;

// A label's text without its bold marks.
std::string Plain(std::string Text) {
  for (const char* Mark : {"<b>", "</b>"})
    for (size_t At; (At = Text.find(Mark)) != std::string::npos;) Text.erase(At, std::string(Mark).size());
  return Text;
}

// What the fixture holds and what a variant makes unreadable (tests/fixtures/make_failing_disk.sh).
struct TLayout {
  fs::path Disk;
  struct TFile {
    std::string Path, Md5;
    int64_t Size = 0;
  };
  std::vector<TFile> Files;
  std::vector<TRun> Bad;
  // By path: the md5 of the file with zeros in its unreadable sectors.
  std::map<std::string, std::string> Damaged;
  std::set<std::string> Lost;
  // The files outside the unreadable sectors.
  std::vector<TFile> Intact() const {
    std::vector<TFile> R;
    for (const TFile& F : Files)
      if (!Damaged.count(F.Path) && !Lost.count(F.Path)) R.push_back(F);
    return R;
  }
};

// Empty Disk when the fixture failed (the failure is noted for KW_REQUIRE_BUILT).
TLayout Layout(const std::string& Kind, const std::string& Variant) {
  const std::string Script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_failing_disk.sh";
  const fs::path Dir = CachedFixture(
      KW_FIXTURE_DIR, "failing-disk-" + Kind, ReadTextFile(Script) + "|" + Kind,
      [&](const fs::path&, const fs::path& Out, std::string& Why) {
        return ShellStep("bash " + Quote(Script) + " " + Quote(Out.string()) + " " + Kind, Why);
      });
  TLayout L;
  if (Dir.empty()) return L;
  L.Disk = Dir / "disk.img";
  for (const auto& F : TabLines(ReadTextFile(Dir / "manifest.txt")))
    if (F.size() == 3) L.Files.push_back({F[2], F[0], std::stoll(F[1])});
  for (const auto& F : TabLines(ReadTextFile(Dir / ("bad-" + Variant + ".txt"))))
    if (F.size() == 2) L.Bad.push_back({std::stoull(F[0]), std::stoull(F[1])});
  for (const auto& F : TabLines(ReadTextFile(Dir / ("damaged-" + Variant + ".txt"))))
    if (F.size() == 3) L.Damaged[F[0]] = F[1];
  for (const auto& F : TabLines(ReadTextFile(Dir / ("lost-" + Variant + ".txt")))) L.Lost.insert(F[0]);
  return L;
}

// The unreadable areas: runs of bad sectors with no readable sector between them.
std::vector<TRun> Areas(std::vector<TRun> Bad) {
  std::sort(Bad.begin(), Bad.end(), [](const TRun& A, const TRun& B) { return A.First < B.First; });
  std::vector<TRun> R;
  for (const TRun& B : Bad)
    if (!R.empty() && B.First <= R.back().Last + 1) R.back().Last = std::max(R.back().Last, B.Last);
    else R.push_back(B);
  return R;
}
uint64_t SectorCount(const std::vector<TRun>& Bad) {
  uint64_t N = 0;
  for (const TRun& B : Bad) N += B.Last - B.First + 1;
  return N;
}
std::string RunsText(const std::vector<TRun>& Runs) {
  std::string S;
  for (const TRun& R : Runs) S += (S.empty() ? "" : ", ") + std::to_string(R.First) + "-" + std::to_string(R.Last);
  return S;
}

// Every regular file under Dir by its name: md5 and size of each file of that name.
std::multimap<std::string, std::pair<std::string, int64_t>> SavedByName(const fs::path& Dir) {
  std::multimap<std::string, std::pair<std::string, int64_t>> R;
  std::error_code E;
  if (!fs::exists(Dir, E)) return R;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir, E))
    if (Entry.is_regular_file())
      R.insert({Entry.path().filename().string(), {Md5(Entry.path()), int64_t(Entry.file_size())}});
  return R;
}
bool HasCopy(const std::multimap<std::string, std::pair<std::string, int64_t>>& Saved, const std::string& Name,
             const std::string& Sum) {
  const auto [From, To] = Saved.equal_range(Name);
  for (auto I = From; I != To; ++I)
    if (I->second.first == Sum) return true;
  return false;
}

// The files The Sleuth Kit reads byte-exact from Device, by name: what tsk_recover writes of every file it
// finds there (deleted and orphan ones too) into Out.
std::set<std::string> SleuthKitIntact(const std::string& Device, const TLayout& L, const fs::path& Out) {
  (void)ShellOut("tsk_recover -e -o " + std::to_string(VolumeStart) + " " + Quote(Device) + " " + Quote(Out.string()) +
                 " 2>&1");
  const auto Saved = SavedByName(Out);
  std::set<std::string> R;
  for (const auto& F : L.Files)
    if (HasCopy(Saved, BaseName(F.Path), F.Md5)) R.insert(BaseName(F.Path));
  return R;
}

struct TCase {
  const char* Name;
  const char* Kind;
  const char* Variant;
  unsigned DelayMs;
  bool WithImage;  // the same file opened as an image too, in the same window
  // The most failing reads the scan may cost, bad areas however large (0: two per bad sector, as for all).
  size_t ScanFailingMost = 0;
  // The first box is answered Retry, which reads every sector of its area again, one at a time.
  bool RetryFirst = false;
};
void PrintTo(const TCase& C, std::ostream* Os) { *Os << C.Name; }

// What one recovery measured.
struct TMeasure {
  std::vector<std::string> Boxes;     // the titles of the read-error boxes, in order
  std::vector<uint64_t> BoxSectors;   // the sectors they name
  int Notices = 0;                    // of them, the notices of reads of the window itself
  bool Silenced = false;              // more boxes came than MaxBoxes: the last was told to show no more
  std::set<unsigned long> Answered;   // the boxes' windows
  double ScanSeconds = 0, FilesSeconds = 0, SaveSeconds = 0;
  size_t ScanFailing = 0, FilesFailing = 0, SaveFailing = 0;  // the device's failing reads by the end of each
  std::string Shown;                  // what the files page counts ("Total ... in N files")
  std::string Done;                   // the done page
  std::multimap<std::string, std::pair<std::string, int64_t>> Saved;
};

class FailingDiskRecovery : public ::testing::TestWithParam<TCase> {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mmd", "mdir", "fls", "istat", "ifind",
                     "fsstat", "tsk_recover", "md5sum", "losetup");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    Dir = Sandbox.Sessions.parent_path() / ("e2e-failing-" + std::to_string(getpid()));
    MakeOwnShell(Dir.string());
    // The pictures of an earlier run go: how many boxes come decides the numbers.
    std::error_code E;
    for (const auto& F : fs::directory_iterator(KW_SCREENSHOT_DIR, E))
      if (F.path().filename().string().rfind(ShotPrefix(), 0) == 0) fs::remove(F.path(), E);
  }
  void TearDown() override {
    EndSuite(Desk, Suite);
    Failing.reset();
    fs::remove_all(Dir);
  }

  std::string Page() { return Sandbox.Page(""); }
  static std::optional<std::string> ShownDialog(const std::string& Text) {
    for (const auto& L : TWindowSandbox::Lines(Text, "dialog")) return L.size() > 1 ? L[1] : std::string();
    return std::nullopt;
  }
  std::string ShotPrefix() const { return "failing-disk-" + std::string(GetParam().Name) + "-"; }
  std::string Shot(const std::string& Page) {
    return Desk->Screenshot(ShotPrefix() + StepNumber(++Step) + "-" + Run + "-" + Page);
  }

  // The page once Ready accepts it, answering meanwhile every read-error box with Ignore and counting it in M;
  // empty after TimeoutMs.
  std::string Until(const std::function<bool(const std::string&)>& Ready, int TimeoutMs, TMeasure& M);
  // Clicks the named control of the page once it is enabled (boxes answered meanwhile).
  bool Click(const std::string& Name, TMeasure& M, int TimeoutMs = 30000) {
    const std::string Text = Until([&](const std::string& T) { return Enabled(T, Name); }, TimeoutMs, M);
    const auto W = Widget(Text, Name);
    if (!W) return false;
    Desk->Click(W->CentreX(), W->CentreY());
    return true;
  }
  // "Partitions" on the start page: the recovery that scans a whole device.
  void StartSuite() { StartOnDevicesPage(Session, Dir.string(), Sandbox, Suite, Desk, Main, "btnHddButton"); }
  // The waits and clicks of the shared steps, every read-error box answered meanwhile.
  TPageSteps PageSteps(TMeasure& M) {
    return {[this, &M](const std::function<bool(const std::string&)>& Ready, int TimeoutMs) { return Until(Ready, TimeoutMs, M); },
            [this, &M](const std::string& Name) { return Click(Name, M); }};
  }
  // From the devices page: the row IsRow accepts (RowName says which) recovered, its files saved to Target.
  void Recover(const std::function<bool(const std::string&)>& IsRow, const std::string& RowName,
               const fs::path& Target, TMeasure& M);
  void BackToDevices(TMeasure& M) { kwtest::BackToDevices(*Desk, *Main, Sandbox, PageSteps(M)); }
  void OpenImage(const fs::path& File, TMeasure& M);
  void CloseSuite() { CloseShell(*Desk, *Main, *Suite); }

  TXSession Session;
  TWindowSandbox Sandbox{"e2e-failing"};
  std::unique_ptr<TDesktopProgram> Suite;
  std::unique_ptr<TDesktop> Desk;
  std::unique_ptr<TFailingDisk> Failing;
  std::optional<TWindow> Main;
  fs::path Dir;
  int Step = 0;
  std::string Run = "device";  // which recovery the pictures show
  int RetryLeft = 0;           // boxes still to answer Retry
  // The waits of a run that hangs or asks thousands of times end here, before CTest's time-out (900 s) would
  // end the test without its counts.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
};

std::string FailingDiskRecovery::Until(const std::function<bool(const std::string&)>& Ready, int TimeoutMs,
                                       TMeasure& M) {
  // Within the test's own time, whatever the step asks for.
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  TimeoutMs = int(std::max<int64_t>(0, std::min<int64_t>(TimeoutMs, Left.count())));
  std::set<unsigned long>& Answered = M.Answered;
  std::string Found;
  (void)WaitOnPrograms(
      [&] {
        const std::string Text = Page();
        if (Text.empty()) return false;
        const auto Dialog = ShownDialog(Text);
        if (!Dialog) {
          if (!Ready(Text)) return false;
          Found = Text;
          return true;
        }
        // Other dialogs (the link to the server, a progress) are the program's to close.
        if (*Dialog != "fmReadErrorDlg" && *Dialog != "ReadErrorNotice") return false;
        // The box's own window among the program's windows not answered yet: titled as the program is (a
        // tooltip has no title).
        std::optional<TWindow> Box;
        for (const TWindow& W : Desk->Windows())
          if (W.Pid == Main->Pid && W.Id != Main->Id && !Answered.count(W.Id) && !W.Title.empty()) Box = W;
        if (!Box) return false;
        const bool Notice = *Dialog == "ReadErrorNotice";
        const auto Label = Widget(Text, Notice ? "qt_msgbox_label" : "TitleLabel", *Dialog);
        const std::string Title = Label ? Label->Text : std::string("(no title)");
        M.Boxes.push_back(Title);
        M.Notices += Notice;
        const size_t At = Title.find("at sector ");
        M.BoxSectors.push_back(At == std::string::npos ? ~0ull : std::stoull(Title.substr(At + 10)));
        if (M.Boxes.size() <= 6) Shot("read-error-" + std::to_string(M.Boxes.size()));
        if (Notice) {
          Desk->Key(*Box, "Return");
        } else if (RetryLeft > 0 && Widget(Text, "RetryButton", *Dialog)) {
          --RetryLeft;
          const auto Retry = Widget(Text, "RetryButton", *Dialog);
          Desk->Click(Retry->CentreX(), Retry->CentreY());
        } else {
          const auto Ignore = Widget(Text, "IgnoreButton", *Dialog);
          const auto Quiet = Widget(Text, "cbDontShowAnymore", *Dialog);
          if (int(M.Boxes.size()) >= MaxBoxes && Quiet && !M.Silenced) {
            M.Silenced = true;
            Desk->Click(Quiet->X + 8, Quiet->CentreY());
            (void)WaitOnPrograms([&] {
              const auto Now = Widget(Page(), "cbDontShowAnymore", *Dialog);
              return !Now || Now->Checked == 1;
            }, 5000);
          }
          if (Ignore) Desk->Click(Ignore->CentreX(), Ignore->CentreY());
        }
        Answered.insert(Box->Id);
        const unsigned long Id = Box->Id;
        (void)Desk->WaitForNoWindow([Id](const TWindow& W) { return W.Id == Id; }, 10000);
        return false;
      },
      TimeoutMs, 100);
  return Found;
}

void FailingDiskRecovery::Recover(const std::function<bool(const std::string&)>& IsRow, const std::string& RowName,
                                  const fs::path& Target, TMeasure& M) {
  using Clock = std::chrono::steady_clock;
  auto Seconds = [](Clock::time_point From) { return std::chrono::duration<double>(Clock::now() - From).count(); };
  // The shown row of the devices list that IsRow accepts.
  auto RowOf = [&](const std::string& T) { return DrivesRow(T, IsRow); };
  const std::string Devices = Until([&](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDevicesPage && RowOf(T) >= 0;
  }, 60000, M);
  if (Devices.empty()) {
    Shot("no-row");
    FAIL() << "no row of " << RowName << " on the devices page:\n" << Page();
  }
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).SelectRowAt("DrivesList", RowOf(Devices))) << Page();
  Shot("devices-page");
  ASSERT_TRUE(Click("StartButton", M));
  const auto ScanStart = Clock::now();
  // A small disk's scan may be over before its page is seen.
  std::string Text = Until([](const std::string& T) {
    const int P = TWindowSandbox::Position(T);
    return P == kw::jpScan || P == kw::jpPartitionsPage || P == kw::jpFilesPage;
  }, 30000, M);
  if (TWindowSandbox::Position(Text) == kw::jpScan) Shot("scan-page");
  Text = Until([](const std::string& T) {
    const int P = TWindowSandbox::Position(T);
    return P == kw::jpPartitionsPage || P == kw::jpFilesPage;
  }, 240000, M);
  M.ScanSeconds = Seconds(ScanStart);
  M.ScanFailing = Failing->FailingReads();
  if (Text.empty()) {
    Shot("scan-did-not-end");
    FAIL() << "the scan did not end within 4 minutes; " << M.Boxes.size() << " boxes so far\n" << Page();
  }
  const auto FilesStart = Clock::now();
  if (TWindowSandbox::Position(Text) == kw::jpPartitionsPage) {
    Text = Until([](const std::string& T) { return Enabled(T, "ProcessButton"); }, 60000, M);
    Shot("partitions-page");
    ASSERT_TRUE(Click("ProcessButton", M));  // "Show Files"
  }
  Text = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpFilesPage && Enabled(T, "BackButton") && Widget(T, "TotalLabel");
  }, 180000, M);
  M.FilesSeconds = Seconds(FilesStart);
  M.FilesFailing = Failing->FailingReads();
  if (Text.empty()) {
    Shot("no-files-page");
    FAIL() << "no files page within 3 minutes; " << M.Boxes.size() << " boxes so far\n" << Page();
  }
  // Every folder of the volume: its root checked. A volume whose files were not found shows no files to check
  // (nothing is saved then: the counts tell).
  const std::string Kind = GetParam().Kind == std::string("ntfs") ? "NTFS" : "FAT32";
  Text = Until([&](const std::string& T) { return TWindowSandbox::Row(T, "FoldersList", Kind).has_value(); }, 5000, M);
  M.Shown = TextOf(Text.empty() ? Page() : Text, "TotalLabel");
  if (Text.empty() || M.Shown.find("in <b>0</b> files") != std::string::npos) {
    Shot("files-page-without-files");
    return;
  }
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).SelectRow("FoldersList", Kind)) << Page();
  Desk->Key("space");
  ASSERT_FALSE(Until([](const std::string& T) {
                 return Enabled(T, "ProcessButton") && TextOf(T, "SelectedLabel").find("in <b>0</b> files") == std::string::npos;
               }, 10000, M).empty())
      << "checking the volume selected no files\n" << Page();
  Shot("files-page");

  // To the folder Target, typed on the target page.
  ASSERT_TRUE(Click("ProcessButton", M)) << "no Save Files button";
  ASSERT_FALSE(Until([](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && Enabled(T, "StartButton") &&
                        Enabled(T, "DiskRadioButton");
               }, 60000, M).empty())
      << "no target page\n" << Page();
  TypeTarget(*Desk, PageSteps(M), Target);
  if (HasFatalFailure()) return;
  Shot("target-page");
  ASSERT_TRUE(Click("StartButton", M));
  const auto SaveStart = Clock::now();
  M.Done = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDonePage && Enabled(T, "BackButton");
  }, 240000, M);
  M.SaveSeconds = Seconds(SaveStart);
  M.SaveFailing = Failing->FailingReads();
  if (M.Done.empty()) {
    Shot("saving-did-not-end");
    FAIL() << "the saving did not end within 4 minutes; " << M.Boxes.size() << " boxes so far\n" << Page();
  }
  Shot("done-page");
  M.Saved = SavedByName(Target);
}

void FailingDiskRecovery::OpenImage(const fs::path& File, TMeasure& M) {
  ASSERT_TRUE(Click("OpenImageButton", M)) << Page();
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).WalkOpenImageWizard(File.string())) << "the wizard did not finish";
  Shot("opened");
}

std::string Listed(const std::set<std::string>& Names) {
  std::string S;
  for (const auto& N : Names) S += "\n  " + N;
  return S;
}

TEST_P(FailingDiskRecovery, SavesEveryReadableByteAndAsksOncePerUnreadableArea) {
  const TCase& C = GetParam();
  const TLayout L = Layout(C.Kind, C.Variant);
  KW_REQUIRE_BUILT(L.Disk);
  ASSERT_EQ(L.Files.size(), 36u);
  ASSERT_FALSE(L.Damaged.empty());
  const std::vector<TRun> AreaList = Areas(L.Bad);
  // A member: it goes after the window, which holds the device open.
  Failing = std::make_unique<TFailingDisk>(L.Disk, L.Bad, TFailingDisk::TOptions{C.DelayMs, 0});
  TFailingDisk& Disk = *Failing;
  KW_REQUIRE(Disk.Missing());
  ASSERT_TRUE(Disk.Ok()) << Disk.Why();

  // What The Sleuth Kit reads from the failing device.
  const std::set<std::string> Tsk = SleuthKitIntact(Disk.Device(), L, Dir / "tsk");
  const size_t TskFailing = Disk.FailingReads();

  // The device as the only drive of the machine the window sees.
  Sandbox.AddBlockDevice(Disk.Name());
  Disk.ResetCount();
  StartSuite();
  if (HasFatalFailure()) return;
  RetryLeft = C.RetryFirst ? 1 : 0;
  TMeasure Device;
  const std::string Loop = "Loop device " + Disk.Name() + " ";
  Recover([&](const std::string& Row) { return Row.rfind(Loop, 0) == 0; }, Loop, Dir / "saved-device", Device);
  const size_t Failing = Disk.FailingReads(), Requests = Disk.Reads().size();
  const auto PerSector = Disk.FailingReadsPerSector();
  std::map<uint64_t, unsigned> Alone;
  for (const auto& R : Disk.Reads())
    if (R.Failed && R.Length == 512) ++Alone[R.Offset / 512];
  // The failing requests as sectors ("first+count"), the first of them, for a failure's message.
  std::string FailedRequests;
  int Kept = 0;
  for (const auto& R : Disk.Reads())
    if (R.Failed && Kept++ < 200) FailedRequests += " " + std::to_string(R.Offset / 512) + "+" + std::to_string(R.Length / 512);
  const bool Recovered = !HasFatalFailure();

  // The same bytes opened as an image, in the same window.
  TMeasure Image;
  size_t ImageFailing = 0, ImageRequests = 0;
  if (C.WithImage && !HasFatalFailure()) {
    BackToDevices(Device);
    Run = "image";
    if (!HasFatalFailure()) OpenImage(Disk.File(), Image);
    Disk.ResetCount();
    // "Image, <file name>"; the loop device's row names the file too, after the device.
    const std::string File = Disk.File().filename().string();
    if (!HasFatalFailure())
      Recover([&](const std::string& Row) { return Row.rfind(Loop, 0) != 0 && Row.find(File) != std::string::npos; },
              File, Dir / "saved-image", Image);
    ImageFailing = Disk.FailingReads();
    ImageRequests = Disk.Reads().size();
  }
  if (!HasFatalFailure()) CloseSuite();

  // What the run measured, failing or not: the numbers the read path is judged by.
  std::set<std::string> DeviceIntact, ImageIntact, Expected;
  for (const auto& F : L.Intact()) {
    Expected.insert(BaseName(F.Path));
    if (HasCopy(Device.Saved, BaseName(F.Path), F.Md5)) DeviceIntact.insert(BaseName(F.Path));
    if (HasCopy(Image.Saved, BaseName(F.Path), F.Md5)) ImageIntact.insert(BaseName(F.Path));
  }
  unsigned MostPerSector = 0;
  for (const auto& [S, N] : PerSector) MostPerSector = std::max(MostPerSector, N);
  std::printf("[ measured ] %s: %zu bad sectors in %zu areas; intact files %zu, saved byte-exact from the device %zu, "
              "from the image %zu, by The Sleuth Kit %zu\n"
              "[ measured ] failing reads: recovery from the device %zu of %zu requests (most on one sector %u; by the "
              "end of the scan %zu, of the files %zu, of the saving %zu), from the image %zu of %zu, The Sleuth Kit "
              "%zu; read-error boxes %zu (%d notices)%s, over the image %zu\n"
              "[ measured ] seconds: scan %.1f, files %.1f, saving %.1f, of which the failing reads' delays %.1f; the "
              "files page showed: %s\n",
              C.Name, size_t(SectorCount(L.Bad)), AreaList.size(), Expected.size(), DeviceIntact.size(),
              ImageIntact.size(), Tsk.size(), Failing, Requests, MostPerSector, Device.ScanFailing, Device.FilesFailing,
              Device.SaveFailing, ImageFailing, ImageRequests, TskFailing,
              Device.Boxes.size(), Device.Notices, Device.Silenced ? ", then told to show no more" : "",
              Image.Boxes.size(), Device.ScanSeconds, Device.FilesSeconds, Device.SaveSeconds,
              double(Failing) * C.DelayMs / 1000, Plain(Device.Shown).c_str());
  // A recovery that did not end has no files to judge; the numbers above say how far it went.
  if (!Recovered) return;

  // Every file outside the unreadable sectors, byte-exact under its name.
  for (const auto& F : L.Intact())
    EXPECT_TRUE(DeviceIntact.count(BaseName(F.Path))) << F.Path << " is not saved byte-exact from the device";
  std::set<std::string> TskOnly, ImageOnly;
  std::set_difference(Tsk.begin(), Tsk.end(), DeviceIntact.begin(), DeviceIntact.end(), std::inserter(TskOnly, TskOnly.end()));
  EXPECT_TRUE(TskOnly.empty()) << "The Sleuth Kit reads these from the device, the recovery did not:" << Listed(TskOnly);
  if (C.WithImage) {
    std::set_difference(ImageIntact.begin(), ImageIntact.end(), DeviceIntact.begin(), DeviceIntact.end(),
                        std::inserter(ImageOnly, ImageOnly.end()));
    EXPECT_TRUE(ImageOnly.empty()) << "saved from the image, not from the device:" << Listed(ImageOnly);
  }

  // Damaged files whole, zeros where their sectors failed, named on the done page.
  std::string DoneRows;
  for (const auto& P : TWindowSandbox::Lines(Device.Done, "place"))
    if (P.size() >= 7 && P[1] == "DamagedList") DoneRows += P[6] + "\n";
  for (const auto& [Path, Sum] : L.Damaged) {
    const std::string Name = BaseName(Path);
    int64_t Size = 0;
    for (const auto& F : L.Files)
      if (F.Path == Path) Size = F.Size;
    EXPECT_TRUE(Device.Saved.count(Name)) << Path << " was not saved";
    const auto [From, To] = Device.Saved.equal_range(Name);
    for (auto I = From; I != To; ++I) {
      EXPECT_EQ(I->second.second, Size) << Path << " is not saved at its full size";
      EXPECT_EQ(I->second.first, Sum) << Path << " does not hold its readable bytes with zeros in its unreadable sectors";
    }
    EXPECT_NE(DoneRows.find(Name), std::string::npos) << Path << " is not listed as damaged on the done page:\n" << DoneRows;
  }

  // The device asked at most twice for each unreadable sector, over all of them, and for each bad sector alone
  // once. Beside that only the page cache's requests of the first failure reach a sector again: its read-ahead,
  // and a retry of the page for each reader that was in it.
  // The area the first box named, when it was answered Retry: every sector of it read alone again.
  std::optional<TRun> Retried;
  if (C.RetryFirst && !Device.BoxSectors.empty())
    for (const TRun& A : AreaList)
      if (Device.BoxSectors[0] >= A.First && Device.BoxSectors[0] <= A.Last) Retried = A;
  std::string Often;
  for (const auto& [S, N] : Alone)
    if (N > (Retried && S >= Retried->First && S <= Retried->Last ? 2u : 1u))
      Often += " " + std::to_string(S) + "x" + std::to_string(N);
  EXPECT_TRUE(Often.empty()) << "bad sectors asked for alone more than once:" << Often
                             << "\nfailing requests in order:" << FailedRequests;
  EXPECT_LE(Failing, 2 * SectorCount(L.Bad)) << "failing requests in order:" << FailedRequests;
  // However large its bad areas, the scan costs a few failing reads each; the sectors between them are read.
  if (C.ScanFailingMost)
    EXPECT_LE(Device.ScanFailing, C.ScanFailingMost) << "failing requests in order:" << FailedRequests;
  if (C.RetryFirst) {
    ASSERT_TRUE(Retried) << "the first box names no unreadable area";
    uint64_t Read = 0;
    for (uint64_t S = Retried->First; S <= Retried->Last; ++S) Read += Alone.count(S);
    EXPECT_EQ(Read, Retried->Last - Retried->First + 1) << "Retry did not read every sector of " << RunsText({*Retried});
  }

  // One box per unreadable area, each naming a sector of its area.
  std::map<size_t, int> PerArea;
  std::string Stray;
  for (size_t i = 0; i < Device.Boxes.size(); ++i) {
    const uint64_t S = Device.BoxSectors[i];
    size_t Area = AreaList.size();
    for (size_t a = 0; a < AreaList.size(); ++a)
      if (S >= AreaList[a].First && S <= AreaList[a].Last) Area = a;
    if (Area == AreaList.size()) Stray += "\n  " + Device.Boxes[i];
    else ++PerArea[Area];
  }
  EXPECT_TRUE(Stray.empty()) << "boxes naming a readable sector:" << Stray;
  // A retried area is asked about again once its sectors were read.
  for (size_t a = 0; a < AreaList.size(); ++a)
    EXPECT_EQ(PerArea[a], Retried && Retried->First == AreaList[a].First ? 2 : 1)
        << "boxes for the unreadable area " << RunsText({AreaList[a]});
  EXPECT_FALSE(Device.Silenced) << "more than " << MaxBoxes << " read-error boxes";
}

INSTANTIATE_TEST_SUITE_P(Disks, FailingDiskRecovery,
                         ::testing::Values(TCase{"Ntfs", "ntfs", "mft", 0, true}, TCase{"Fat32", "fat32", "fat", 0, true},
                                           TCase{"Fat32SlowDrive", "fat32", "fat", 100, false},
                                           TCase{"NtfsSolidAreas", "ntfs", "solid", 20, false, 64},
                                           TCase{"NtfsDegradingZone", "ntfs", "degrading", 20, false},
                                           TCase{"NtfsSolidAreaRetried", "ntfs", "solid", 20, false, 0, true}),
                         [](const ::testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kwtest
