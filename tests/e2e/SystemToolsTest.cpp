// The system tools as a user reaches them: only the start option opens their hidden tab, which shows the
// tools module's wizard. One start of the program walks the tools on loop devices over the test's own
// images, as a user clicks and types: a read-only FTP backup place that stops the boot-record write, the
// boot-record write with its undo file, the undo file offered to another drive, the partition table found
// again after it was wiped, and the FAT boot sector rebuilt. The test clicks the controls the wizard's page
// dump names where it places them, and waits after each step for the page, control or dialog the wizard says
// it shows. Every page is saved as a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

#include "e2e/XSession.h"
#include "partaccess/TessivarExports.h"
#include "tests/common/Files.h"
#include "tests/common/FixtureLock.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/WindowSandbox.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;

const std::string Halvorn = std::string(KW_BIN_DIR) + "/halvorn";
const std::string Title = "Kestrelwyn\u2122";
const char* const MbrCode = "/usr/lib/syslinux/mbr/mbr.bin";
// The inside of the wizard page's group box on the pinned session's palette.
constexpr unsigned GroupBoxArea = 0xE6EBF3;
// The wizard's first page; every tool ends on it.
const std::string ToolSelection = "oRecoveryToolSelection";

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
  // Starts from an ini that names the backup place alone; the module adds its boot-code template.
  void WriteIni(const std::string& Text) {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
    fs::create_directories(FFolder / "Morrowcap");
    WriteFile(FFolder / "Morrowcap" / "Tessivar.ini", Text);
  }

 private:
  FixtureLock FLock;
  TempDir FKeep{"kw-e2e-profile"};
  fs::path FFolder;
  bool FHad = false;
};

// The size text the drive pages show for a drive of Bytes bytes.
std::string SizeTextOf(uint64_t Bytes) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%3.1f MB", double(float(double(Bytes) / 1e6)));
  return Text;
}

// The size texts of the drive pages' rows, in their order: the physical drives of the partition-access
// library by their id, as the module lists them.
std::vector<std::string> DriveRows(std::string& Why) {
  std::vector<std::string> Rows;
  void* Library = dlopen((std::string(KW_BIN_DIR) + "/libtessivar.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* Get = Library ? reinterpret_cast<int32_t (*)(int32_t, TDriveInfo*)>(dlsym(Library, "GetDriveInfo")) : nullptr;
  if (!Get) {
    Why = std::string("libtessivar.so: ") + dlerror();
    return Rows;
  }
  for (int32_t i = 0; i < 32; ++i) {
    TDriveInfo Info{};
    if (Get(i, &Info) && Info.iDriveType == 1)
      Rows.push_back(std::string(Info.iDriveLength, strnlen(Info.iDriveLength, sizeof Info.iDriveLength)));
  }
  return Rows;
}

// An FTP server on 127.0.0.1 whose one user may only list and read; stopped with the object.
class TReadOnlyFtp {
 public:
  TReadOnlyFtp(const fs::path& Root, const fs::path& Script) {
    WriteFile(Script, std::string("import sys\n"
                                  "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                  "from pyftpdlib.handlers import FTPHandler\n"
                                  "from pyftpdlib.servers import FTPServer\n"
                                  "a = DummyAuthorizer()\n"
                                  "a.add_user('reader', 'r-secret', sys.argv[1], perm='elr')\n"
                                  "FTPHandler.authorizer = a\n"
                                  "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
                                  "print(s.address[1], flush=True)\n"
                                  "s.serve_forever()\n"));
    int Fds[2];
    if (pipe(Fds) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(Fds[1], 1);
      close(Fds[0]);
      const int Null = open("/dev/null", O_WRONLY);
      dup2(Null, 2);
      execl("/usr/bin/python3", "python3", Script.c_str(), Root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(Fds[1]);
    char Line[32] = {};
    size_t N = 0;
    while (N < sizeof Line - 1 && read(Fds[0], Line + N, 1) == 1 && Line[N] != '\n') ++N;
    close(Fds[0]);
    FPort = atoi(Line);
  }
  ~TReadOnlyFtp() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  int FPort = 0;
};

// One disk of the test: an image with a size of its own, a copy as it was, and its loop device.
struct TDisk {
  fs::path Image, Original;
  uint64_t Sectors = 0;
  std::unique_ptr<TLoopDevice> Loop;
  int Row = -1;
  std::string Q() const { return Quote(Image.string()); }
  std::string Device() const { return Quote(Loop->Device()); }
  bool SameAsOriginal() const { return Shell("cmp " + Device() + " " + Quote(Original.string())) == 0; }
};

std::string SfdiskEntries(const std::string& Device) {
  // The partition lines without the device names.
  return ShellOut("sfdisk -d " + Quote(Device) + " 2>/dev/null | grep 'start=' | sed 's/^[^:]*://'");
}

class SystemTools : public ::testing::Test {
 protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("sfdisk", "losetup", "cmp", "truncate", "dd", "mkfs.fat", "mkntfs", "mmd", "mcopy");
    KW_REQUIRE(MissingSample(MbrCode));
    KW_REQUIRE(Shell("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0
                   ? std::string() : std::string("not installed: python3-pyftpdlib"));
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
  }

  // Makes an image of Sectors sectors with Make (the image's quoted path follows each "@"), keeps a copy.
  void MakeDisk(TDisk& Disk, const std::string& Name, uint64_t Sectors, const std::string& Make) {
    Disk.Image = Work.Path() / (Name + ".img");
    Disk.Original = Work.Path() / (Name + "-original.img");
    Disk.Sectors = Sectors;
    std::string Command = "truncate -s " + std::to_string(Sectors * 512) + " " + Disk.Q();
    if (!Make.empty()) Command += " && " + std::regex_replace(Make, std::regex("@"), Disk.Q());
    std::string Why;
    ASSERT_TRUE(ShellStep(Command, Why)) << Why;
  }
  void Attach(TDisk& Disk) {
    ASSERT_EQ(Shell("cp --sparse=always " + Disk.Q() + " " + Quote(Disk.Original.string())), 0);
    Disk.Loop = std::make_unique<TLoopDevice>(Disk.Image);
    ASSERT_TRUE(Disk.Loop->Ok()) << Disk.Loop->Why();
  }
  // The drive-page row of each disk: its size text is its own among the machine's drives.
  void FindRows(std::vector<TDisk*> Disks) {
    std::string Why;
    const std::vector<std::string> Rows = DriveRows(Why);
    ASSERT_FALSE(Rows.empty()) << Why;
    for (TDisk* Disk : Disks) {
      const std::string Text = SizeTextOf(Disk->Sectors * 512);
      for (int i = 0; i < int(Rows.size()); ++i) {
        if (Rows[size_t(i)] != Text) continue;
        ASSERT_EQ(Disk->Row, -1) << "two drives show " << Text;
        Disk->Row = i;
      }
      ASSERT_GE(Disk->Row, 0) << Disk->Loop->Device() << " is not in the drive list";
    }
  }

  // The picture of the screen once the wizard has turned its event loop again (its last change painted).
  void Shot(const std::string& Page) {
    Sandbox.Page();
    D->Screenshot("system-tools-" + Page);
  }
  // A click on the named control of the shown page, then a wait for the page it leads to.
  void Go(const std::string& Control, const std::string& Page) {
    ASSERT_TRUE(Drive->Click(Control)) << Control << " not shown enabled\n" << Sandbox.Page();
    ASSERT_FALSE(Drive->WaitForPage(Page).empty()) << Control << " did not lead to " << Page << "\n" << Sandbox.Page();
  }
  // The disk's row of the drive tree, by the size text that is its own among the test's drives.
  void SelectDrive(const TDisk& Disk) {
    ASSERT_TRUE(Drive->SelectRow("vtDrives", "[" + SizeTextOf(Disk.Sectors * 512) + "]")) << Sandbox.Page();
  }
  // Text typed over the named line edit's, until the edit shows it.
  void TypeInto(const std::string& Edit, const std::string& Text, const std::string& Dialog = "") {
    ASSERT_TRUE(Drive->Click(Edit, Dialog)) << Sandbox.Page();
    D->Key("ctrl+a");
    D->Type(Text);
    ASSERT_FALSE(Drive->WaitForControl(Edit, [&](const TControl& C) { return C.Text == Text; }, Dialog).empty())
        << Edit << "\n" << Sandbox.Page();
  }
  // A click on the named check box or radio button, until it shows checked.
  void Check(const std::string& Control, const std::string& Dialog = "") {
    ASSERT_TRUE(Drive->Click(Control, Dialog)) << Sandbox.Page();
    ASSERT_FALSE(Drive->WaitForControl(Control, [](const TControl& C) { return C.Checked == 1; }, Dialog).empty())
        << Control << "\n" << Sandbox.Page();
  }
  // Opens the named combo box's list and picks the first row that contains Part, until the box shows it.
  void Pick(const std::string& Combo, const std::string& Part) {
    ASSERT_TRUE(Drive->Click(Combo)) << Sandbox.Page();
    ASSERT_TRUE(Drive->ClickRow(Combo, Part)) << Sandbox.Page();
    ASSERT_FALSE(Drive->WaitForControl(Combo, [&](const TControl& C) { return !C.Text.empty() && C.Text.find(Part) != std::string::npos; }).empty())
        << Combo << "\n" << Sandbox.Page();
  }
  // The write page's button once the write has ended: it then reads "Done".
  void WaitForWriteEnd() {
    ASSERT_FALSE(Drive->WaitForControl("qmContinue", [](const TControl& C) { return C.Enabled && C.Text == "Done"; },
                                       "", 300000).empty()) << Sandbox.Page();
  }
  // The X window of a dialog the page dump shows, for the keys sent to it.
  std::optional<TWindow> WaitForDialog(const std::string& Name, const std::string& DialogTitle) {
    if (Drive->WaitForDialog(Name).empty()) return std::nullopt;
    return D->WaitForWindow(TitleIs(DialogTitle), 20000);
  }
  // Waits until some pixel of a screen area has (or no pixel has any more) a colour that Match accepts;
  // false when that did not happen within TimeoutMs.
  bool WaitForArea(int X, int Y, int Width, int Height, const std::function<bool(unsigned)>& Match, bool Present,
                   int TimeoutMs) {
    return WaitOnPrograms([&] {
      const std::vector<unsigned> Area = D->Pixels(X, Y, Width, Height);
      return !Area.empty() && std::any_of(Area.begin(), Area.end(), Match) == Present;
    }, TimeoutMs);
  }
  // The Master Boot Record tool up to its write page, with the backup place set by SetPlace.
  void MbrToWritePage(const TDisk& Disk, const std::string& Case, const std::function<void()>& SetPlace) {
    Go("qmMbrTool", "oMbrDriveSelection");
    SelectDrive(Disk);
    Shot(Case + "-drive");
    Go("qmContinue", "oMbrBootBlockSelection");
    Shot(Case + "-boot-block");
    Go("qmContinue", "oMbrUndoFileSelection");
    SetPlace();
    if (HasFatalFailure()) return;
    Shot(Case + "-backup-place");
    Go("qmContinue", "oMbrScan");
  }

  TKeptProfile Profile;
  TXSession Session;
  TempDir Work{"kw-e2e-tools"};
  // The page dump, and the system folder of the test's own drives.
  TWindowSandbox Sandbox{"system-tools"};
  std::unique_ptr<TDesktop> D;
  std::unique_ptr<TPageDriver> Drive;
  TWindow Main;
};

TEST_F(SystemTools, StartOptionOpensTheToolsWizardWhoseToolsRepairLoopDevices) {
  // A: boot-record write and undo; B: another drive for the undo file; C: table search; D: FAT rebuild.
  // Sizes give each a size text of its own in the drive pages.
  TDisk A, B, C, Fat;
  MakeDisk(A, "mbr", 45 * 2048 + 26,
           "printf 'label: dos\\nstart=2048, size=40960, type=6\\nstart=43008, size=8192, type=83\\n' | sfdisk -q @ && "
           "dd if=/dev/urandom of=@ bs=444 count=1 conv=notrunc status=none");
  MakeDisk(B, "other", 27 * 2048 + 10, "dd if=/dev/urandom of=@ bs=512 count=" + std::to_string(27 * 2048 + 10) +
                                           " conv=notrunc status=none");
  const std::string Vol = Quote((Work.Path() / "vol.img").string());
  std::string Volumes;
  for (const auto& [Make, Start, Size] : std::vector<std::tuple<std::string, int, int>>{
           {"mkfs.fat -F 16 -h 2048", 2048, 65536},
           {"mkntfs -F -Q -q -p 67584 -H 255 -S 63", 67584, 65536},
           {"mkfs.fat -F 32 -s 1 -h 133120", 133120, 139264}})
    Volumes += " && rm -f " + Vol + " && truncate -s " + std::to_string(Size * 512) + " " + Vol + " && " + Make + " " +
               Vol + " >/dev/null && dd if=" + Vol + " of=@ bs=512 seek=" + std::to_string(Start) +
               " conv=notrunc status=none";
  MakeDisk(C, "search", 276480 + 18,
           "printf 'label: dos\\nstart=2048, size=65536, type=e\\nstart=67584, size=65536, type=7\\nstart=133120, "
           "size=139264, type=c\\n' | sfdisk -q @" + Volumes);
  const std::string Before = SfdiskEntries(C.Image.string());
  ASSERT_NE(Before, "");
  // The table is lost: sector 0 is zeroed.
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + C.Q() + " bs=512 count=1 conv=notrunc status=none"), 0);
  // A FAT32 volume whose boot sector is lost; folders with files lead the rebuild to its root directory.
  const uint64_t FatSectors = 600012;  // whole 63-sector tracks: mkfs.fat then uses the whole partition
  std::string Fill = "truncate -s " + std::to_string(FatSectors * 512) + " " + Vol + " && mkfs.fat -g 255/63 -h 2048 -F 32 -s 1 " +
                     Vol + " >/dev/null";
  const std::string File = Quote((Work.Path() / "data.txt").string());
  for (int i = 1; i <= 4; ++i) {
    Fill += " && mmd -i " + Vol + " ::/FOLDER" + std::to_string(i);
    for (int j = 1; j <= 3; ++j)
      Fill += " && seq 1 " + std::to_string(i * 1900 + j * 800) + " > " + File + " && mcopy -i " + Vol + " " + File +
              " ::/FOLDER" + std::to_string(i) + "/FILE" + std::to_string(j) + ".TXT";
  }
  MakeDisk(Fat, "fat", 2048 + FatSectors + 6144 + 30,
           "printf 'label: dos\\nstart=2048, size=" + std::to_string(FatSectors) + ", type=c\\n' | sfdisk -q @ && rm -f " +
               Vol + " && " + Fill + " && dd if=" + Vol + " of=@ bs=512 seek=2048 conv=notrunc,sparse status=none");
  const std::vector<uint8_t> KeptBoot = ReadFileAt(Fat.Image, 2048 * 512, 512);
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Fat.Q() + " bs=512 seek=2048 count=1 conv=notrunc status=none"), 0);
  for (TDisk* Disk : {&A, &B, &C, &Fat}) Attach(*Disk);
  if (HasFatalFailure()) return;

  // The library lists only the test's drives: a system folder of the test holds their entries alone, so the
  // loop devices other tests attach meanwhile never move a row.
  for (TDisk* Disk : {&A, &B, &C, &Fat}) Sandbox.AddBlockDevice(Disk->Loop->Name());
  // The library's trace goes to a folder of the test; the FTP password to a secret store of the test.
  setenv("XDG_STATE_HOME", (Work.Path() / "state-test").c_str(), 1);
  FindRows({&A, &B, &C, &Fat});
  if (HasFatalFailure()) return;
  setenv("XDG_STATE_HOME", (Work.Path() / "state").c_str(), 1);
  setenv("XDG_DATA_HOME", (Work.Path() / "data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path Undo = Work.Path() / "undo";
  fs::create_directories(Undo);
  fs::create_directories(Work.Path() / "ftp" / "undo");
  TReadOnlyFtp Ftp(Work.Path() / "ftp", Work.Path() / "ftpserver.py");
  ASSERT_GT(Ftp.Port(), 0) << "the FTP server did not start";
  Profile.WriteIni("[Profile]\nBackupType=1\nBackupLocalFolder=" + Undo.string() + "\n");

  D = std::make_unique<TDesktop>(Session);
  Drive = std::make_unique<TPageDriver>(*D, Sandbox);
  TDesktopProgram Program(Session, Halvorn, {"--system-tools"});
  auto W = D->WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(W) << "no main window " << Program.Output();
  Main = *W;
  ASSERT_FALSE(Drive->WaitForPage(ToolSelection).empty()) << Program.Output();
  // The wizard's first page with its group box; a failed binding would have shown its message box instead.
  EXPECT_EQ(D->WaitForPixel(Main.X + Main.Width - 60, Main.Y + 400, GroupBoxArea), GroupBoxArea) << Program.Output();
  for (const TWindow& Other : D->Windows()) EXPECT_TRUE(Other.Title.rfind(Title + " v", 0) == 0) << "window " << Other.Title;
  Shot("wizard");
  // The first start wrote the boot-code template from the installed boot code.
  EXPECT_TRUE(fs::exists(fs::path(KW_BIN_DIR) / "Dividede" / "Morrowcap" / "syslinux-mbr.bin"));

  {
    SCOPED_TRACE("a read-only FTP backup place");
    const std::string Url = "ftp://127.0.0.1:" + std::to_string(Ftp.Port()) + "/undo/";
    MbrToWritePage(A, "ftp", [&] {
      Check("RadioButton2");
      if (HasFatalFailure()) return;
      ASSERT_TRUE(Drive->Click("qmBrowseForFtp"));
      ASSERT_FALSE(Drive->WaitForDialog("fmFtpCfg").empty());
      TypeInto("HostEdit", Url, "fmFtpCfg");
      TypeInto("UserEdit", "reader", "fmFtpCfg");
      ASSERT_TRUE(Drive->Click("PwdEdit", "fmFtpCfg"));
      D->Type("r-secret");
      Shot("ftp-dialog");
      D->Key("Return");
      ASSERT_FALSE(Drive->WaitForNoDialog("fmFtpCfg").empty());
      ASSERT_FALSE(Drive->WaitForControl("EditRemoteFileName", [&](const TControl& C) { return C.Text == Url; }).empty());
    });
    if (HasFatalFailure()) return;
    Shot("ftp-table");
    Go("qmContinue", "oMbrBootRecordUpdate");
    Shot("ftp-write-page");
    ASSERT_TRUE(Drive->Click("qmContinue"));  // Write
    WaitForWriteEnd();
    Shot("ftp-write-stopped");
    EXPECT_TRUE(A.SameAsOriginal());
    EXPECT_TRUE(fs::is_empty(Work.Path() / "ftp" / "undo"));
    Go("qmContinue", ToolSelection);  // Done
  }

  {
    SCOPED_TRACE("the boot-record write");
    MbrToWritePage(A, "mbr", [&] {
      Check("RadioButton1");
      if (HasFatalFailure()) return;
      TypeInto("EditLocalFileName", Undo.string());
    });
    if (HasFatalFailure()) return;
    Check("RadioButton1");  // the existing table
    Shot("mbr-table");
    Go("qmContinue", "oMbrBootRecordUpdate");
    ASSERT_TRUE(Drive->Click("qmContinue"));  // Write
    WaitForWriteEnd();
    Shot("mbr-written");
    // Sector 0: the installed boot code, then the disk signature and table the drive had; the rest as it was.
    const std::vector<uint8_t> Code = ReadFile(MbrCode);
    std::vector<uint8_t> Expected = ReadFileAt(A.Original, 0, 512);
    ASSERT_EQ(Code.size(), 440u);
    std::copy(Code.begin(), Code.end(), Expected.begin());
    WriteFile(Work.Path() / "expected-sector0", Expected);
    EXPECT_EQ(Shell("cmp -n 512 " + A.Device() + " " + Quote((Work.Path() / "expected-sector0").string())), 0);
    EXPECT_EQ(Shell("cmp -i 512 " + A.Device() + " " + Quote(A.Original.string())), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(Undo), fs::directory_iterator()), 1);
    Go("qmContinue", ToolSelection);  // Done
  }

  // The undo tool up to its drive page, with the one undo file of the folder chosen.
  // The undo tool up to its drive page's Continue, with the one undo file of the folder chosen.
  auto UndoToDrivePage = [&](const TDisk& Disk, const std::string& Case) {
    Go("qmUndoTool", "oUndoUndoPositionSelection");
    Shot(Case + "-place");
    Go("qmContinue", "oUndoUndoFileSelection");
    Pick("ComboBox1", "");
    ASSERT_FALSE(Drive->WaitForPage("oUndoUndoFileSelection", "qmContinue").empty()) << Sandbox.Page();
    Shot(Case + "-file");
    Go("qmContinue", "oUndoUndoDriveSelection");
    SelectDrive(Disk);
    ASSERT_FALSE(Drive->WaitForPage("oUndoUndoDriveSelection", "qmContinue").empty()) << Sandbox.Page();
    Shot(Case + "-drive");
    ASSERT_TRUE(Drive->Click("qmContinue"));
  };
  const std::string AlertName = "fmAlertDialogType1";
  {
    SCOPED_TRACE("an undo file of another drive");
    UndoToDrivePage(B, "undo-other");
    if (HasFatalFailure()) return;
    auto Alert = WaitForDialog(AlertName, "Alert");
    ASSERT_TRUE(Alert);
    Shot("undo-other-alert");
    D->Key(*Alert, "Escape");
    EXPECT_TRUE(D->WaitForNoWindow(TitleIs("Alert")));
    ASSERT_FALSE(Drive->WaitForNoDialog(AlertName).empty());
    Shot("undo-other-declined");
    EXPECT_TRUE(B.SameAsOriginal());
    // Again, with the box ticked: the sectors of A's undo file go to B.
    ASSERT_TRUE(Drive->Click("qmContinue"));
    Alert = WaitForDialog(AlertName, "Alert");
    ASSERT_TRUE(Alert);
    Check("CheckBox1", AlertName);
    Shot("undo-other-ticked");
    ASSERT_TRUE(Drive->Click("qmButton1", AlertName));
    EXPECT_TRUE(D->WaitForNoWindow(TitleIs("Alert")));
    ASSERT_FALSE(Drive->WaitForPage("oUndoUndoDone").empty()) << Sandbox.Page();
    Shot("undo-other-applied");
    // The library writes an undo file only to a drive of the size it was made on: B stays as it was.
    EXPECT_TRUE(B.SameAsOriginal());
    Go("qmContinue", ToolSelection);  // Done
  }
  {
    SCOPED_TRACE("the undo file on its own drive");
    UndoToDrivePage(A, "undo");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(Drive->WaitForPage("oUndoUndoDone").empty()) << Sandbox.Page();
    Shot("undo-applied");
    EXPECT_FALSE(D->WaitForWindow(TitleIs("Alert"), 500));
    EXPECT_TRUE(A.SameAsOriginal());
    Go("qmContinue", ToolSelection);  // Done
  }

  {
    SCOPED_TRACE("the partition table found again");
    MbrToWritePage(C, "search", [&] {});
    if (HasFatalFailure()) return;
    Check("RadioButton2");  // the table recovered
    Pick("EditSearchPrecision", "Highest precision");
    Shot("search-precision");
    ASSERT_TRUE(Drive->Click("qmStartScan"));
    auto Scan = WaitForDialog("ScanProgress", "ScanProgress");
    ASSERT_TRUE(Scan);
    Shot("search-running");
    // The button's stop sign gives way to a tick when the search has ended.
    const auto Red = [](unsigned C) { return (C >> 16) > 180 && ((C >> 8) & 0xFF) < 60 && (C & 0xFF) < 60; };
    EXPECT_TRUE(WaitForArea(Scan->X, Scan->Y, Scan->Width, Scan->Height, Red, false, 300000));
    Shot("search-finished");
    D->Key(*Scan, "Return");
    auto Viewer = WaitForDialog("PartitionTableViewer", "PartitionTableViewer");
    ASSERT_TRUE(Viewer);
    Shot("search-table");
    D->Key(*Viewer, "Escape");
    EXPECT_TRUE(D->WaitForNoWindow(TitleIs("PartitionTableViewer")));
    ASSERT_FALSE(Drive->WaitForNoDialog("PartitionTableViewer").empty());
    Shot("search-found");
    Go("qmContinue", "oMbrBootRecordUpdate");
    ASSERT_TRUE(Drive->Click("qmContinue"));  // Write
    WaitForWriteEnd();
    Shot("search-written");
    EXPECT_EQ(SfdiskEntries(C.Loop->Device()), Before);
    Go("qmContinue", ToolSelection);  // Done
  }

  {
    SCOPED_TRACE("the FAT boot sector rebuilt");
    Go("qmFatTools", "oFatToolSelection");
    Shot("fat-tools");
    Go("qmButton13", "oFatToolDriveSelection");  // Rebuild FAT32 Boot Sector
    SelectDrive(Fat);
    Shot("fat-drive");
    Go("qmContinue", "oFatToolPartitionSelection");
    ASSERT_TRUE(Drive->SelectRowAt("vtPartitions", 0)) << Sandbox.Page();
    Shot("fat-partition");
    Go("qmContinue", "oFatToolUndoPosSelection");
    Shot("fat-undo-place");
    Go("qmContinue", "oFatToolBootRecovery");
    ASSERT_TRUE(Drive->Click("qmStartFatRecovery"));
    // The boot-block line turns green when the rebuilt sector has passed its test.
    const auto Line = TWindowSandbox::Control(
        Drive->WaitForControl("lblBootBlock", [](const TControl& C) { return !C.Text.empty(); }, "", 300000), "lblBootBlock");
    ASSERT_TRUE(Line) << Sandbox.Page();
    EXPECT_TRUE(WaitForArea(Line->X, Line->Y, Line->Width, Line->Height, [](unsigned C) { return C == 0x008000; }, true, 300000));
    ASSERT_FALSE(Drive->WaitForPage("oFatToolBootRecovery", "qmContinue").empty()) << Sandbox.Page();
    Shot("fat-recovered");
    // The library's trace names the fields of the rebuilt sector: those of the sector that was lost.
    const std::string Trace = ReadTextFile(Work.Path() / "state" / "kestrelwyn" / "kwyn.log.txt");
    std::smatch Fields;
    ASSERT_TRUE(std::regex_search(Trace, Fields, std::regex("CreateFatBootSectorEx; \\d+; Reserved=(\\d+), DirEnrties: \\d+, "
                                                            "Root Cluster: (\\d+), SectorsPerCluster: (\\d+), "
                                                            "FAT Length: (\\d+), FATs Cnt: (\\d+)")))
        << Trace.substr(0, 2000);
    auto Le = [&](size_t At, int Bytes) {
      uint32_t V = 0;
      for (int i = Bytes - 1; i >= 0; --i) V = (V << 8) | KeptBoot[At + size_t(i)];
      return std::to_string(V);
    };
    EXPECT_EQ(Fields[1].str(), Le(14, 2));  // reserved sectors
    EXPECT_EQ(Fields[2].str(), Le(44, 4));  // root directory cluster
    EXPECT_EQ(Fields[3].str(), Le(13, 1));  // sectors per cluster
    EXPECT_EQ(Fields[4].str(), Le(36, 4));  // sectors per FAT
    EXPECT_EQ(Fields[5].str(), Le(16, 1));  // FATs
    Go("qmContinue", "oFatToolBootWrite");
    Shot("fat-write-page");
    ASSERT_TRUE(Drive->Click("qmContinue"));  // Write
    ASSERT_FALSE(Drive->WaitForControl("qmContinue", [](const TControl& C) { return C.Text == "Done"; }).empty());
    Shot("fat-not-written");
    EXPECT_TRUE(Fat.SameAsOriginal());
    EXPECT_EQ(std::distance(fs::directory_iterator(Undo), fs::directory_iterator()), 3);
    Go("qmContinue", ToolSelection);  // Done
  }
}

}  // namespace
}  // namespace kwtest
