// Saving from the window, as a user on one machine does it: the start script starts the local server and
// the shell signed in to it, the deleted-files row opens a disk made by sfdisk with a FAT32 and an NTFS
// volume, its files are shown, the root folder of the FAT32 volume (deleted files in it and below it) is
// checked and saved: to a local folder, again with skip-saved, to an FTP server (pyftpdlib on 127.0.0.1,
// held while the saving page is pictured) and to the server's storage. Every saved file has the bytes of
// the file that was written into the image (cross-checked with icat); the second saving writes nothing
// new. The Mac edition saves the volume's files into a DMG that The Sleuth Kit reads back, over an earlier
// file of that name only once the user agreed, as a new file. Controls are
// clicked where the page dump says they are, once it says they are enabled; every page is saved as a picture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
#include "engine/jobs/KWClientThread.h"
#include "jobs/FtpTestServer.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/WindowSandbox.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;
using TLine = std::vector<std::string>;

// The start page's tiles, from the left of its box (the shell has no page dump; the module's controls are
// clicked by name).
constexpr int DeletedFilesTile = 143 + 45, MacDrivesTile = 241 + 45;
// Job positions: the partitions, files, save target, saving and done pages.

// What the files of the FAT32 volume were when they went into the image (the same commands as the image's
// making): the deleted ones, or All of them.
std::map<std::string, std::string> OriginalSums(const fs::path& Dir, bool All = false) {
  fs::create_directories(Dir);
  ShellOut("cd " + Quote(Dir.string()) +
           " && seq 1 40000 > numbers.txt && seq 5 7 90000 > odd.txt && printf 'short note\\n' > note.txt");
  std::map<std::string, std::string> R{{"GONE.TXT", Md5(Dir / "odd.txt")}, {"PHOTOS/LOST.TXT", Md5(Dir / "note.txt")}};
  if (All)
    R.insert({{"NOTE.TXT", Md5(Dir / "note.txt")},
              {"PHOTOS/NUMBERS.TXT", Md5(Dir / "numbers.txt")},
              {"PHOTOS/OLD/ODD.TXT", Md5(Dir / "odd.txt")}});
  return R;
}

// Whether Name is Original's name, or the name a deleted short entry keeps (its first letter lost).
bool SameName(const std::string& Name, const std::string& Original) {
  return Name == Original || (Name.size() == Original.size() && Name.substr(1) == Original.substr(1));
}

// The saved file for an original path: the same name in a folder that ends with the original's folder
// (the saving may put the volume's own folder on top).
std::optional<std::string> SavedFor(const std::map<std::string, std::string>& Saved, const std::string& Original) {
  const fs::path O(Original);
  const std::string Want = O.parent_path().string();
  for (const auto& [Path, Sum] : Saved) {
    const fs::path P(Path);
    const std::string Folder = P.parent_path().string();
    const bool SameFolder =
        Want.empty() ? Folder.find('/') == std::string::npos
                     : Folder == Want || (Folder.size() > Want.size() && Folder.ends_with("/" + Want));
    if (SameFolder && SameName(P.filename().string(), O.filename().string())) return Sum;
  }
  return std::nullopt;
}

// Every original found among the saved files with its bytes.
void ExpectSaved(const std::map<std::string, std::string>& Originals, const fs::path& Dir, const std::string& Where) {
  const auto Saved = SavedSums(Dir);
  for (const auto& [Path, Sum] : Originals) {
    const auto Got = SavedFor(Saved, Path);
    EXPECT_TRUE(Got) << Path << " was not saved to " << Where;
    if (Got) EXPECT_EQ(*Got, Sum) << Path << " saved to " << Where;
  }
}

std::map<std::string, fs::file_time_type> Times(const fs::path& Dir) {
  std::map<std::string, fs::file_time_type> R;
  for (const auto& E : fs::recursive_directory_iterator(Dir)) R[E.path().string()] = E.last_write_time();
  return R;
}

class RecoverySave : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "fls", "icat", "md5sum");
    KW_REQUIRE(MissingFtpServer());
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    Dir = Sandbox.Sessions.parent_path() / ("e2e-save-" + std::to_string(getpid()));
    MakeOwnShell(Dir.string());
  }
  void TearDown() override {
    EndSuite(Desk, Suite);
    fs::remove_all(Dir);
  }

  // The page once Ready accepts it, asked again until then; empty on time-out.
  std::string WaitPage(const std::function<bool(const std::string&)>& Ready, int TimeoutMs) {
    return Sandbox.WaitForPage(Ready, TimeoutMs, 150);
  }
  std::string WaitPosition(int P, int TimeoutMs) {
    return WaitPage([P](const std::string& T) { return TWindowSandbox::Position(T) == P; }, TimeoutMs);
  }
  int Position() { return TWindowSandbox::Position(Sandbox.Page("")); }
  // A named control of the page: name, x, y, width, height, enabled, checked (-1: not checkable), text.
  static std::optional<TLine> Widget(const std::string& Text, const std::string& Name) {
    for (const auto& W : TWindowSandbox::Lines(Text, "widget"))
      if (W.size() >= 7 && W[1] == Name) return W;
    return std::nullopt;
  }
  static bool Enabled(const std::string& Text, const std::string& Name) {
    const auto W = Widget(Text, Name);
    return W && (*W)[6] == "1";
  }
  static int Checked(const std::string& Text, const std::string& Name) {
    const auto W = Widget(Text, Name);
    return W ? std::stoi((*W)[7]) : -1;
  }
  static std::string TextOf(const std::string& Text, const std::string& Name) {
    const auto W = Widget(Text, Name);
    return W && W->size() >= 9 ? (*W)[8] : std::string();
  }
  // Clicks the middle of the named control once the page shows it enabled; false when it never did.
  bool Click(TDesktop& D, const std::string& Name, int TimeoutMs = 20000) {
    const std::string Text = WaitPage([&](const std::string& T) { return Enabled(T, Name); }, TimeoutMs);
    const auto W = Widget(Text, Name);
    if (!W) return false;
    D.Click(std::stoi((*W)[2]) + std::stoi((*W)[4]) / 2, std::stoi((*W)[3]) + std::stoi((*W)[5]) / 2);
    return true;
  }
  // Clicks a check box or radio button until the page shows it as Want.
  bool SetChecked(TDesktop& D, const std::string& Name, bool Want) {
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      if (Checked(Sandbox.Page(""), Name) == int(Want)) return true;
      if (!Click(D, Name)) return false;
      if (!WaitPage([&](const std::string& T) { return Checked(T, Name) == int(Want); }, 3000).empty()) return true;
    }
    return false;
  }
  std::string Shot(TDesktop& D, const std::string& Page) {
    return D.Screenshot(ShotPrefix + "-" + StepNumber(++Step) + "-" + Page);
  }
  // The suite as a user starts it (the script starts the server and the shell signed in to it), the start
  // page's tile at Tile clicked.
  void StartSuite(int Tile);
  // The image's first row scanned up to the files page, the root folder of its FAT32 volume checked.
  void ShowFilesChecked(const std::string& Raw);
  void CloseSuite();
  void OpenImage(TDesktop& D, const TWindow& Main, const std::string& File);
  // From the files page through the target page (Choose picks the target there) to the done page and back
  // to the files page; the done page's text is kept in Done.
  // Hold(true) makes the target stop answering before the start, Hold(false) lets it go on.
  void Save(TDesktop& D, const std::string& Name, const std::function<void()>& Choose, bool Skip,
            const std::function<void(bool)>& Hold = {});

  // Answers what the target page asks once Start Saving is clicked, when set.
  std::function<void()> AfterStart;

  TXSession Session;
  TWindowSandbox Sandbox{"e2e-save"};
  std::unique_ptr<TDesktopProgram> Suite;
  std::unique_ptr<TDesktop> Desk;
  std::optional<TWindow> Main;
  fs::path Dir;
  int Step = 0;
  std::string ShotPrefix = "recovery-save", Done, HeldSaving;
};

void RecoverySave::OpenImage(TDesktop& D, const TWindow&, const std::string& File) {
  TPageDriver P(D, Sandbox);
  ASSERT_TRUE(P.Click("OpenImageButton")) << Sandbox.Page("");
  ASSERT_TRUE(P.WalkOpenImageWizard(File)) << "the wizard did not finish";
  // The devices page lists the image on its first row.
  const std::string Name = fs::path(File).filename().string();
  ASSERT_FALSE(WaitPage([&](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpDevicesPage && T.find(Name) != std::string::npos;
               }, 30000).empty())
      << "the devices page does not list the image:\n" << Sandbox.Page("");
}

void RecoverySave::Save(TDesktop& D, const std::string& Name, const std::function<void()>& Choose, bool Skip,
                        const std::function<void(bool)>& Hold) {
  ASSERT_TRUE(Click(D, "ProcessButton")) << "no Save Files button";
  // The target page takes clicks once the job has handed it the selection: its buttons are enabled then.
  const std::string Target = WaitPage([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && Enabled(T, "StartButton") && Enabled(T, "DiskRadioButton");
  }, 60000);
  if (Target.empty()) {
    Shot(D, Name + "-no-target-page");
    FAIL() << "no target page; the job is at " << Position();
  }
  Choose();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SetChecked(D, "SkipSavedCheckBox", Skip));
  Shot(D, Name + "-target-page");
  if (Hold) Hold(true);
  ASSERT_TRUE(Click(D, "StartButton"));
  if (AfterStart) {
    AfterStart();
    if (HasFatalFailure()) return;
  }
  const std::string Saving = WaitPage([](const std::string& T) {
    const int P = TWindowSandbox::Position(T);
    return P == kw::jpSaving || P == kw::jpDonePage;
  }, 60000);
  if (Hold) {
    // The target holds the saving: the saving page stays while it is pictured.
    EXPECT_EQ(TWindowSandbox::Position(Saving), kw::jpSaving);
    // One more turn of the window's event loop: the page is painted and filled (the job may have reached
    // the saving before the page took its target).
    HeldSaving = Sandbox.Page("");
    Shot(D, Name + "-saving-page");
    EXPECT_EQ(Position(), kw::jpSaving);
    Hold(false);
  }
  ASSERT_FALSE(Saving.empty()) << "the saving did not start; the job is at " << Position();
  Done = WaitPage([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDonePage && Enabled(T, "BackButton");
  }, 300000);
  ASSERT_FALSE(Done.empty()) << "the saving did not finish; the job is at " << Position();
  Shot(D, Name + "-done-page");
  ASSERT_TRUE(Click(D, "BackButton"));
  ASSERT_FALSE(WaitPosition(kw::jpFilesPage, 60000).empty()) << "no way back to the files";
}

void RecoverySave::StartSuite(int Tile) {
  StartShell(Session, Dir.string(), Sandbox, Suite, Desk, Main);
  if (HasFatalFailure()) return;
  TDesktop& D = *Desk;
  Shot(D, "shell-signed-in");
  D.Click(*Main, (Main->Width - 673) / 2 + Tile, 185 + 38);
  WaitForModule(D, *Suite, Main);
  if (HasFatalFailure()) return;
  // The module starts, signs in to the local server and lists the machine's disks: slow on a loaded machine.
  ASSERT_FALSE(WaitPosition(kw::jpDevicesPage, 90000).empty()) << "position " << Position() << "\n" << Suite->Output();
}

void RecoverySave::ShowFilesChecked(const std::string& Raw) {
  TDesktop& D = *Desk;
  OpenImage(D, *Main, Raw);
  if (HasFatalFailure()) return;
  TPageDriver Driver(D, Sandbox);
  ASSERT_TRUE(Driver.SelectRowAt("DrivesList", 0)) << Sandbox.Page("");
  ASSERT_TRUE(Click(D, "StartButton"));
  // The deleted-files row goes from the scan's results straight on to the files; a partitions page on the
  // way is passed with Show Files.
  std::string Page = WaitPage([](const std::string& T) {
    const int P = TWindowSandbox::Position(T);
    return P == kw::jpPartitionsPage || P == kw::jpFilesPage;
  }, 120000);
  ASSERT_FALSE(Page.empty()) << Suite->Output();
  if (TWindowSandbox::Position(Page) == kw::jpPartitionsPage) ASSERT_TRUE(Click(D, "ProcessButton"));  // "Show Files"
  Page = WaitPage([](const std::string& T) {
    if (TWindowSandbox::Position(T) != kw::jpFilesPage) return false;
    for (const auto& P : TWindowSandbox::Lines(T, "place"))
      if (P.size() >= 7 && P[1] == "FoldersList") return true;
    return false;
  }, 120000);
  ASSERT_FALSE(Page.empty()) << "no folders shown\n" << Suite->Output();

  // The root folder of the FAT32 volume, checked with the keyboard as a user may do it.
  ASSERT_TRUE(TWindowSandbox::Row(Page, "FoldersList", "FAT32")) << "no FAT32 volume in the folders";
  ASSERT_TRUE(Driver.SelectRow("FoldersList", "FAT32")) << Sandbox.Page("");
  D.Key("space");
  ASSERT_FALSE(WaitPage([](const std::string& T) { return Enabled(T, "ProcessButton"); }, 10000).empty());
  Shot(D, "files-page");
}

void RecoverySave::CloseSuite() { CloseShell(*Desk, *Main, *Suite); }

TEST_F(RecoverySave, DeletedFilesAreSavedByteExactToAFolderFtpAndTheServerStorageAndSkipSavedWritesNothingNew) {
  const std::string Raw = kwdrisket::RecoveryDisk();
  const auto Originals = OriginalSums(Dir / "originals");
  // The Sleuth Kit reads the same bytes for every deleted file.
  {
    std::istringstream Fls(ShellOut("fls -r -p -o 2048 " + Quote(Raw)));
    std::set<std::string> Checked;
    for (std::string L; std::getline(Fls, L);) {
      const size_t Tab = L.find('\t');
      if (Tab == std::string::npos || L.rfind("r/r", 0) != 0) continue;
      const fs::path Path = L.substr(Tab + 1);
      std::string Inode = L.substr(L.find_first_of("0123456789"));
      Inode = Inode.substr(0, Inode.find(':'));
      for (const auto& [P, Sum] : Originals)
        if (fs::path(P).parent_path() == Path.parent_path() && SameName(Path.filename().string(), fs::path(P).filename().string())) {
          Checked.insert(P);
          EXPECT_EQ(ShellOut("icat -o 2048 " + Quote(Raw) + " " + Inode + " | md5sum").substr(0, 32), Sum) << P;
        }
    }
    EXPECT_EQ(Checked.size(), Originals.size()) << "fls lists every deleted file";
  }
  std::string Why;
  TFtpTestServer Ftp("saver", "ftp-secret-7");
  ASSERT_TRUE(Ftp.Start(Why)) << Why;

  StartSuite(DeletedFilesTile);
  if (HasFatalFailure()) return;
  ShowFilesChecked(Raw);
  if (HasFatalFailure()) return;
  TDesktop& D = *Desk;

  // A folder that takes no files (a read-only mount) is refused on the target page itself, with the reason;
  // the typed path stays for the user to mend.
  {
    const fs::path ReadOnly = Dir / "read-only";
    fs::create_directories(ReadOnly);
    ASSERT_EQ(::mount("tmpfs", ReadOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
    struct TUnmount {
      fs::path P;
      ~TUnmount() { ::umount2(P.c_str(), MNT_DETACH); }
    } Unmount{ReadOnly};
    ASSERT_TRUE(Click(D, "ProcessButton"));
    ASSERT_FALSE(WaitPage([](const std::string& T) {
                   return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && Enabled(T, "StartButton");
                 }, 60000).empty());
    ASSERT_TRUE(SetChecked(D, "DiskRadioButton", true));
    const std::string Typed = ReadOnly.string() + "/";
    ASSERT_TRUE(Click(D, "PathEdit"));
    D.Key("ctrl+a");
    D.Type(Typed);
    ASSERT_FALSE(WaitPage([&](const std::string& T) { return TextOf(T, "PathEdit") == Typed; }, 5000).empty());
    ASSERT_TRUE(Click(D, "StartButton"));
    auto Box = D.WaitForWindow([&](const TWindow& W) { return W.Id != Main->Id && W.Pid == Main->Pid; }, 20000);
    ASSERT_TRUE(Box) << "no message about the read-only folder";
    ASSERT_FALSE(WaitPage([](const std::string& T) { return TWindowSandbox::HasDialog(T, "PathMessage"); }, 20000).empty());
    Shot(D, "read-only-target");
    D.Key(*Box, "Return");
    const std::string After = WaitPage([](const std::string& T) { return Enabled(T, "StartButton"); }, 10000);
    EXPECT_EQ(TWindowSandbox::Position(After), kw::jpSaveTargetPage) << "the saving started on a read-only folder";
    EXPECT_EQ(TextOf(After, "PathEdit"), Typed);
    ASSERT_TRUE(Click(D, "BackButton"));
    ASSERT_FALSE(WaitPosition(kw::jpFilesPage, 60000).empty()) << "no way back to the files";
  }

  // To a local folder: the path typed, the page showing it before the start.
  const fs::path Folder = Dir / "saved";
  fs::create_directories(Folder);
  const std::string Typed = Folder.string() + "/";
  auto ToFolder = [&] {
    ASSERT_TRUE(SetChecked(D, "DiskRadioButton", true));
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      ASSERT_TRUE(Click(D, "PathEdit"));
      D.Key("ctrl+a");
      D.Type(Typed);
      if (!WaitPage([&](const std::string& T) { return TextOf(T, "PathEdit") == Typed; }, 3000).empty()) return;
    }
    FAIL() << "the path field does not take the path";
  };
  Save(D, "folder", ToFolder, false);
  if (HasFatalFailure()) return;
  EXPECT_NE(TextOf(Done, "TargetLabel").find(Folder.string()), std::string::npos) << TextOf(Done, "TargetLabel");
  ExpectSaved(Originals, Folder, "the folder");
  // The session file lives in the user's state folder, never beside the program.
  EXPECT_TRUE(fs::exists(Dir / "state" / "kestrelwyn" / "frtemp.kwb"));
  for (const auto& E : fs::directory_iterator(Dir / "shell")) EXPECT_NE(E.path().extension(), ".kwb") << E.path();

  // Again with skip-saved: nothing new, nothing rewritten.
  const auto Before = Times(Folder);
  Save(D, "skip-saved", ToFolder, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Times(Folder), Before);

  // To FTP: the account typed into the FTP dialog; the page shows the address without it.
  const std::string FtpHost = "ftp://127.0.0.1:" + std::to_string(Ftp.Port()) + "/recovered/";
  fs::create_directories(Ftp.Root() / "recovered");
  auto ToFtp = [&] {
    ASSERT_TRUE(SetChecked(D, "FTPRadioButton", true));
    ASSERT_TRUE(Click(D, "FTPEditSpeedButton"));
    auto Dialog = D.WaitForWindow(TitleIs("Edit"), 20000);
    ASSERT_TRUE(Dialog) << "no FTP dialog";
    ASSERT_FALSE(WaitPage([](const std::string& T) { return TWindowSandbox::HasDialog(T, "fmFTPDialog"); }, 20000).empty());
    // Host, user and password fields in their tab order, then the passive mode box.
    D.Key(*Dialog, "ctrl+a");
    D.Type(FtpHost);
    D.Key("Tab");
    D.Key("ctrl+a");
    D.Type("saver");
    D.Key("Tab");
    D.Key("ctrl+a");
    D.Type("ftp-secret-7");
    Shot(D, "ftp-dialog");
    D.Key("Return");
    ASSERT_TRUE(D.WaitForNoWindow(TitleIs("Edit"), 10000));
    const std::string T = WaitPage([&](const std::string& T) { return !TextOf(T, "FTPEdit").empty(); }, 10000);
    EXPECT_EQ(TextOf(T, "FTPEdit"), FtpHost);
    EXPECT_EQ(T.find("ftp-secret-7"), std::string::npos) << "the FTP password is on the page";
  };
  Save(D, "ftp", ToFtp, false, [&](bool Paused) { Ftp.Pause(Paused); });
  if (HasFatalFailure()) return;
  EXPECT_NE(TextOf(HeldSaving, "TargetLabel").find(FtpHost), std::string::npos) << TextOf(HeldSaving, "TargetLabel");
  EXPECT_EQ(HeldSaving.find("ftp-secret-7"), std::string::npos) << "the FTP password is on the saving page";
  EXPECT_EQ(Done.find("ftp-secret-7"), std::string::npos) << "the FTP password is on the done page";
  ExpectSaved(Originals, Ftp.Root() / "recovered", "FTP");

  // To the server's storage: the files land in its folder.
  const fs::path Storage = Dir / "data" / "kestrelwyn" / "server" / "storage";
  auto ToServer = [&] { ASSERT_TRUE(SetChecked(D, "FTCRadioButton", true)); };
  Save(D, "server-storage", ToServer, false);
  if (HasFatalFailure()) return;
  ExpectSaved(Originals, Storage, "the server's storage");

  CloseSuite();
}

// The Mac edition shows every file of the volume, deleted or not, and saves them into a DMG file: The
// Sleuth Kit reads the same bytes back out of it.
TEST_F(RecoverySave, TheMacEditionSavesDeletedFilesIntoADmgThatTheSleuthKitReadsBack) {
  const std::string Raw = kwdrisket::RecoveryDisk();
  const auto Originals = OriginalSums(Dir / "originals", true);
  ShotPrefix = "recovery-save-mac";
  StartSuite(MacDrivesTile);
  if (HasFatalFailure()) return;
  ShowFilesChecked(Raw);
  if (HasFatalFailure()) return;
  TDesktop& D = *Desk;
  const fs::path Image = Dir / "mac" / "Recovered.dmg";
  fs::create_directories(Image.parent_path());
  // An earlier file of the image's name, held open: the saving asks before it replaces it, with a new file.
  const std::string Earlier(1 << 20, 'e');
  { std::ofstream(Image, std::ios::binary) << Earlier; }
  struct stat EarlierSt {};
  ASSERT_EQ(::stat(Image.c_str(), &EarlierSt), 0);
  const int EarlierFd = ::open(Image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(EarlierFd, 0);
  AfterStart = [&] {
    auto Box = D.WaitForWindow([&](const TWindow& W) { return W.Id != Main->Id && W.Pid == Main->Pid; }, 20000);
    ASSERT_TRUE(Box) << "no question about the earlier file";
    const std::string Asked =
        WaitPage([](const std::string& T) { return TWindowSandbox::HasDialog(T, "PathMessage"); }, 20000);
    ASSERT_FALSE(Asked.empty());
    EXPECT_NE(Asked.find("exists. Replace it with the new image?"), std::string::npos) << Asked;
    Shot(D, "mac-dmg-replace-question");
    D.Key(*Box, "alt+y");
  };
  auto ToDmg = [&] {
    ASSERT_TRUE(SetChecked(D, "DiskRadioButton", true));
    ASSERT_TRUE(SetChecked(D, "chkSaveToDMG", true));
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      ASSERT_TRUE(Click(D, "PathEdit"));
      D.Key("ctrl+a");
      D.Type(Image.string());
      if (!WaitPage([&](const std::string& T) { return TextOf(T, "PathEdit") == Image.string(); }, 3000).empty()) return;
    }
    FAIL() << "the path field does not take the path";
  };
  Save(D, "mac-dmg", ToDmg, false);
  AfterStart = {};
  std::string Was(Earlier.size(), '\0');
  EXPECT_EQ(::pread(EarlierFd, Was.data(), Was.size(), 0), ssize_t(Earlier.size()));
  ::close(EarlierFd);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Was == Earlier) << "the earlier file was written into";
  struct stat ImageSt {};
  ASSERT_EQ(::stat(Image.c_str(), &ImageSt), 0) << "no DMG";
  EXPECT_NE(ImageSt.st_ino, EarlierSt.st_ino) << "not a new file";
  // Every file fls lists in the image, by its path, with what icat reads for it.
  std::map<std::string, std::string> Read;
  std::istringstream Fls(ShellOut("fls -r -p -o 64 " + Quote(Image.string())));
  for (std::string L; std::getline(Fls, L);) {
    const size_t Tab = L.find('\t');
    if (Tab == std::string::npos || L.rfind("r/r", 0) != 0 || L.find(" $") != std::string::npos) continue;
    std::string Inode = L.substr(L.find_first_of("0123456789"));
    Inode = Inode.substr(0, Inode.find_first_of(":-("));
    Read[L.substr(Tab + 1)] = ShellOut("icat -o 64 " + Quote(Image.string()) + " " + Inode + " | md5sum").substr(0, 32);
  }
  ASSERT_FALSE(Read.empty()) << ShellOut("fls -r -p -o 64 " + Quote(Image.string()) + " 2>&1");
  for (const auto& [Path, Sum] : Originals) {
    const auto Got = SavedFor(Read, Path);
    std::string Listed;
    for (const auto& R : Read) Listed += "\n  " + R.first;
    EXPECT_TRUE(Got) << Path << " is not in the DMG, which holds:" << Listed;
    if (Got) EXPECT_EQ(*Got, Sum) << Path << " in the DMG";
  }
  CloseSuite();
}

}  // namespace
}  // namespace kwtest
