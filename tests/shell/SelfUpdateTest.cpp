// The module catalog and the update check against a web server on 127.0.0.1: installed rows and their
// versions, the update list, checked downloads and the hand-over to the updater.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <fstream>

#include "platform/KWIniFile.h"
#include "shell/KWConnectionIni.h"
#include "shell/KWSelfUpdate.h"
#include "shell/UfmDownloadProgres.h"
#include "shell/UdmResources.h"
#include "tests/common/Files.h"
#include "tests/net/NetTestSupport.h"
#include "tests/shell/ShellIdentity.h"

using namespace kw;
using namespace kw::shell;
namespace fs = std::filesystem;

namespace {

// Gives the lowercase hex form in which the tests pass a checksum: two digits a byte, high half
// first, 64 in all. A byte 0x3f becomes hex[3] and hex[15], "3f".
std::string Sha256Hex(const std::string& Data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), d);
  std::string s;
  for (unsigned char b : d) {
    static const char* hex = "0123456789abcdef";
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// A library stand-in: a small ELF program carrying a version section, as our libraries do.
void MakeVersionedLibrary(const fs::path& Path, const std::string& Version) {
  // objcopy takes the section's content from a file, so the version is written to one beside the
  // library and removed afterwards.
  const fs::path text = Path.string() + ".version";
  kwtest::WriteFile(text, Version);
  const std::string cmd = "objcopy --add-section .kwversion=" + text.string() + " /bin/true " + Path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove(text);
}

// The shell's program folder and a web server serving a folder of its own, both fresh for each test.
class ShellUpdate : public testing::Test {
 protected:
  // The module catalog and the shell's name and version are global, so each test sets them anew.
  // The name puts the program folder inside FProgram; the version matters to the list tests, which
  // compare its first three numbers, 5.1.0.
  void SetUp() override {
    ResetModules();
    SetShellFileName((FProgram.Path() / "halvorn").string());
    SetShellVersion("5.1.0.300");
    FPort = kwtest::FreePort();
    // The log file lies beside the program folder, not in it, so the folder's contents stay the
    // test's own; TearDown has to delete it by hand.
    FServer = std::make_unique<kwtest::TChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(FPort), "--bind", "127.0.0.1",
                                 "--directory", FWeb.Path().string()},
        FProgram.Path().parent_path() / (FProgram.Path().filename().string() + ".http.log"));
    ASSERT_TRUE(kwtest::WaitForListener(FPort)) << "python3 -m http.server did not start";
  }
  void TearDown() override {
    FServer.reset();
    fs::remove(FProgram.Path().parent_path() / (FProgram.Path().filename().string() + ".http.log"));
    ResetModules();
  }
  std::string Url(const std::string& Name) const { return "http://127.0.0.1:" + std::to_string(FPort) + "/" + Name; }
  void Serve(const std::string& Name, const std::string& Data) { kwtest::WriteFile(FWeb.Path() / Name, Data); }
  std::string Ini() const { return ShellIniFileName(); }

  kwtest::TempDir FProgram{"kw-shell-program"};
  kwtest::TempDir FWeb{"kw-shell-web"};
  int FPort = 0;
  std::unique_ptr<kwtest::TChildProcess> FServer;
};

// ProgramFolderPath answers with an empty string for whatever is not a plain relative path: a ..
// at any depth, a leading slash, an empty part as in a//b.so. Backslashes count as separators,
// which is why modules\libdrisket.so passes and a climb written with backslashes fails like its
// slash form.
TEST(ModuleCatalog, LibraryNamesNeverLeadOutOfTheProgramFolder) {
  struct TCase {
    const char* Name;
    const char* Expected;
  } cases[] = {
      {"libdrisket.so", "/opt/kw/libdrisket.so"},
      {"modules/libdrisket.so", "/opt/kw/modules/libdrisket.so"},
      {"modules\\libdrisket.so", "/opt/kw/modules/libdrisket.so"},
      {"../libdrisket.so", ""},
      {"..\\..\\etc\\passwd", ""},
      {"modules/../../x.so", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {".", ""},
      {"a//b.so", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ProgramFolderPath("/opt/kw/", c.Name), c.Expected) << c.Name;
  // The explicit length 3 keeps the zero byte in the string. C file functions would stop there and
  // open "a", so such a name is refused.
  EXPECT_EQ(ProgramFolderPath("/opt/kw/", std::string("a\0b", 3)), "");
}

TEST_F(ShellUpdate, InstalledRowsAndTheUpdateListFillTheCatalog) {
  MakeVersionedLibrary(FProgram.Path() / "libdrisket.so", "5.1.2.7");
  // This library exists and carries a version, so its row can only be refused for lying outside
  // the program folder.
  MakeVersionedLibrary(FProgram.Path().parent_path() / (FProgram.Path().filename().string() + "-outside.so"), "9.9.9.9");
  const TIniFile ini(Ini());
  ini.WriteString("MODULE_HDD", "INSTALLED", "1");
  ini.WriteString("MODULE_HDD", "FILENAME", "libdrisket.so");
  ini.WriteString("MODULE_CD", "INSTALLED", "1");
  ini.WriteString("MODULE_CD", "FILENAME", "libmissing.so");
  ini.WriteString("MODULE_EMAIL", "INSTALLED", "1");
  ini.WriteString("MODULE_EMAIL", "FILENAME", "../" + FProgram.Path().filename().string() + "-outside.so");
  ini.WriteString("MODULE_SYSTEM", "INSTALLED", "0");
  ini.WriteString("MODULE_SYSTEM", "FILENAME", "libmorrowcap.so");
  LoadInstalledModules(true);

  // Rows 0, 1, 4 and 5 all read MODULE_HDD, hence the same version; row 2 reads MODULE_CD. A row
  // that is not installed has version zero, not a stale number.
  struct TRow {
    bool Installed;
    int Version[3];
  } expected[ModuleCount] = {{true, {5, 1, 2}}, {true, {5, 1, 2}}, {false, {0, 0, 0}}, {false, {0, 0, 0}},
                             {true, {5, 1, 2}}, {true, {5, 1, 2}}, {false, {0, 0, 0}}};
  for (int i = 0; i < ModuleCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Modules[i].Installed, expected[i].Installed);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Modules[i].InstalledVersion[k], expected[i].Version[k]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(Modules[i].LatestVersion[k], Modules[i].InstalledVersion[k]);
  }
  EXPECT_EQ(Modules[0].FileName, (FProgram.Path() / "libdrisket.so").string());
  EXPECT_EQ(Modules[0].InstalledVersion[3], 7);

  // The list: a newer library for the shared section, none for the system tools; this client's version
  // in its first three numbers.
  const std::string list =
      "[V5_MAIN]\r\nVERSION=5.1.0.400\r\nURL=https://www.example.org/kwsetup.exe\r\n"
      "[module_hdd]\r\nurl=https://www.example.org/hdd.exe\r\nVERSION=5.2.0.1\r\n"
      "[MODULE_CD]\r\nURL=https://www.example.org/cd.exe\r\nVERSION=5.2\r\n";
  Serve("autoupdate.txt", list);
  std::string data;
  ASSERT_TRUE(DownloadDocument(Url("autoupdate.txt"), data)) << data;
  TMemIniFile doc;
  doc.SetText(data);
  // The list writes [module_hdd] and url in lower case and VERSION in upper case, and ends lines
  // with CR LF; the lookups must find the entries all the same.
  LoadModulesUpdateInfo(doc);
  EXPECT_TRUE(UpdateInfoValid);
  for (int i : {0, 1, 4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Modules[i].URL, "https://www.example.org/hdd.exe");
    EXPECT_EQ(Modules[i].LatestVersion[1], 2);
    // Rows of one library agree in all but their own mode, logo and name.
    EXPECT_EQ(Modules[i].Installed, Modules[0].Installed);
    EXPECT_EQ(Modules[i].FileName, Modules[0].FileName);
  }
  EXPECT_EQ(Modules[1].UserData, 1);
  EXPECT_EQ(Modules[5].UserData, 3);
  // "5.2" is no version: the newest stays the installed one.
  EXPECT_EQ(Modules[2].URL, "https://www.example.org/cd.exe");
  EXPECT_EQ(Modules[2].LatestVersion[1], Modules[2].InstalledVersion[1]);
  EXPECT_EQ(Modules[6].URL, "");
  EXPECT_EQ(CompareVersions3(Modules[6].LatestVersion, Modules[6].InstalledVersion), 0);

  // The library going missing makes the row not installed at the next load.
  fs::remove(FProgram.Path() / "libdrisket.so");
  ReloadInstalledModules();
  EXPECT_FALSE(Modules[0].Installed);
  EXPECT_FALSE(Modules[4].Installed);
}

TEST_F(ShellUpdate, UpdateListOutcomesAndTheServerHostTheyStore) {
  struct TCase {
    const char* Name;
    const char* List;
    int Status;
    bool Valid;
    const char* Host;
    const char* Text;
  } cases[] = {
      {"fourth number differs", "[V5_MAIN]\nVERSION=5.1.0.400\n[SERVERS]\nHost1=h1.example.org\n", 1, true,
       "h1.example.org", "Checking version: ok, up-to-date."},
      {"newer third number", "[V5_MAIN]\nVERSION=5.1.1\nURL=https://x/setup\n[SERVERS]\nHost1=h2.example.org\n", 3,
       true, "h2.example.org", "Checking version: new version is available."},
      {"older client listed", "[V5_MAIN]\nVERSION=5.0.9.999\n", 1, true, DefaultServerHost,
       "Checking version: ok, up-to-date."},
      {"two numbers", "[V5_MAIN]\nVERSION=5.2\n[SERVERS]\nHost1=h3.example.org\n", 2, false, "h3.example.org",
       "Checking version: failed."},
      {"empty answer", "", 2, false, DefaultServerHost, "Checking version: failed."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this the host stored by the previous case could satisfy the check below.
    fs::remove(Ini());
    Serve("autoupdate.txt", c.List);
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<std::string, bool>> answer;
    TDownloadDocThread::Create(Url("autoupdate.txt"), [&](std::string Data, bool Ok) {
      // The result is handed over under the lock. Notifying while still holding it matters here,
      // as cv is a local: the waiter cannot go on and destroy it before notify_all has returned.
      std::lock_guard<std::mutex> lock(m);
      answer.emplace(std::move(Data), Ok);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The answer may be there before the wait starts; the predicate catches that and spurious
    // wake-ups, and the 30 seconds keep a lost answer from hanging the run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->second) << answer->first;
    TUpdateCheck check;
    EXPECT_EQ(check.ShowCheckStatus(), "Checking version...");
    check.WMUpdateList(answer->first, answer->second);
    EXPECT_TRUE(check.ListArrived);
    EXPECT_EQ(check.CheckStatus, c.Status);
    EXPECT_EQ(check.UpdateListValid, c.Valid);
    EXPECT_EQ(check.NewVersionAvailable, c.Status == 3);
    EXPECT_EQ(check.ShowCheckStatus(), c.Text);
    EXPECT_EQ(TIniFile(Ini()).ReadString("USER", "4"), c.Host);
  }

  // A list that is not there: failed, with the server's status in the error text, and no host stored.
  fs::remove(Ini());
  std::string data;
  EXPECT_FALSE(DownloadDocument(Url("missing.txt"), data));
  EXPECT_NE(data.find("InternetOpenUrl: "), std::string::npos) << data;
  EXPECT_NE(data.find("(404)"), std::string::npos) << data;
  TUpdateCheck check;
  // An unsuccessful transfer differs from an empty list: the status text is the same, but here no
  // ini file may be written, whereas the empty list above stores the default host.
  check.WMUpdateList(data, false);
  EXPECT_EQ(check.ShowCheckStatus(), "Checking version: failed.");
  EXPECT_FALSE(fs::exists(Ini()));
}

TEST(SelfUpdate, TimeLeftLine) {
  struct TCase {
    uint32_t Elapsed;
    uint64_t Position, Total;
    const char* Text;
  } cases[] = {
      {8000, 8000, 3000000, ""},  // 3,000,000 bytes at 1,000 a second: no estimate for 8 seconds
      {9000, 9000, 3000000, "49 min. remaining..."},
      {60000, 500000, 1000000, "1 min. remaining..."},
      {60000, 0, 1000000, "less than a minute remaining..."},
      {60000, 100000, 100000, "less than a minute remaining..."},
      {60000, 1000, 76000, "1 hr. 15 min. remaining..."},  // not minutes past the hour only
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RemainingTimeText(c.Elapsed, c.Position, c.Total), c.Text) << c.Elapsed << " " << c.Position;
}

TEST(SelfUpdate, OnlySecureAddressesMayDeliverCode) {
  struct TCase {
    const char* Url;
    bool Trusted;
  } cases[] = {
      {"https://www.example.org/setup.exe", true}, {"HTTPS://www.example.org/setup.exe", true},
      {"http://www.example.org/setup.exe", false}, {"http://127.0.0.1:8000/setup.exe", true},
      {"http://localhost/setup.exe", true},        {"http://127.0.0.1.evil.org/setup.exe", false},
      {"http://127.0.0.1@evil.org/setup.exe", false}, {"ftp://www.example.org/setup.exe", false},
      {"setup.exe", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsTrustedDownloadUrl(c.Url), c.Trusted) << c.Url;
}

TEST_F(ShellUpdate, DownloadsAreKeptOnlyWithTheirPublishedChecksum) {
  const std::string setup = "#!/bin/sh\necho setup\n" + std::string(200000, '#');
  Serve("setup.bin", setup);
  const fs::path target = FProgram.Path() / "setup.download";
  std::string error;
  uint64_t lastPosition = 0, lastTotal = 0;
  ASSERT_TRUE(DownloadVerified(Url("setup.bin"), Sha256Hex(setup), target,
                               [&](uint64_t p, uint64_t t) {
                                 lastPosition = p, lastTotal = t;
                                 return true;
                               },
                               error))
      << error;
  EXPECT_EQ(kwtest::ReadTextFile(target), setup);
  EXPECT_EQ(lastPosition, setup.size());
  EXPECT_EQ(lastTotal, setup.size());
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct TCase {
    const char* Name;
    std::string Url, Sha256, Error;
  } refused[] = {
      {"wrong checksum", Url("setup.bin"), Sha256Hex(setup + "x"), "does not match its published checksum"},
      {"no checksum", Url("setup.bin"), "", "names no checksum"},
      {"short checksum", Url("setup.bin"), Sha256Hex(setup).substr(1), "names no checksum"},
      {"plain HTTP elsewhere", "http://www.example.org/setup.bin", Sha256Hex(setup), "not a secure"},
      {"missing file", Url("none.bin"), Sha256Hex(setup), "(404)"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Name);
    // Each case needs a file to lose: without one, a refusal that kept the old file could not be
    // told from one that removed it.
    kwtest::WriteFile(target, "old");
    error.clear();
    EXPECT_FALSE(DownloadVerified(c.Url, c.Sha256, target, {}, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    // A refused download leaves nothing behind that could be run later; a refusal before the transfer
    // leaves the old file alone.
    EXPECT_EQ(fs::exists(target), c.Error == "names no checksum" || c.Error == "not a secure");
  }
  // A stop from the progress callback ends the transfer and removes the part.
  EXPECT_FALSE(DownloadVerified(Url("setup.bin"), Sha256Hex(setup), target, [](uint64_t, uint64_t) { return false; },
                                error));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ShellUpdate, ClientUpdateHandsTheCheckedSetupToTheUpdater) {
  const std::string setup = "client setup " + std::string(5000, 's');
  Serve("kwsetup.exe", setup);
  // The script writes to a .part file and renames it when done, so once this path exists its
  // content is complete. ${2%% *} in the script cuts the second argument at its first blank, which
  // leaves the path of the setup to append.
  const fs::path record = FProgram.Path() / "updater-args.txt";
  // The updater stand-in records its arguments, one a line, and the setup it was handed.
  kwtest::WriteFile(FProgram.Path() / "kwupd.exe",
                    "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record.string() + ".part'\n"
                    "cat \"${2%% *}\" >> '" + record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                        record.string() + "'\n");
  fs::permissions(FProgram.Path() / "kwupd.exe", fs::perms::owner_all);

  std::string error;
  bool started = false;
  EXPECT_FALSE(InstallNewVersion(Url("kwsetup.exe"), Sha256Hex("other"), "Kestrelwyn", "Mutex", error,
                                 [&] { started = true; }));
  EXPECT_FALSE(started);
  EXPECT_NE(error.find("does not match its published checksum"), std::string::npos) << error;

  ASSERT_TRUE(InstallNewVersion(Url("kwsetup.exe"), Sha256Hex(setup), "Kestrelwyn",
                                "QuillmontKestrelwynProClient5Mutex", error, [&] { started = true; }))
      << error;
  EXPECT_TRUE(started);
  // The updater runs as a process of its own and may finish after InstallNewVersion returns; 500
  // waits of 10 ms give it up to 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) usleep(10000);
  const std::string args = kwtest::ReadTextFile(record);
  const size_t line = args.find('\n');
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(args.substr(0, line), "QuillmontKestrelwynProClient5Mutex");
  // The second line is the setup command. Its length is the position of the next line break less
  // line less 1: with breaks at 10 and 50, 39 characters from 11.
  const std::string command = args.substr(line + 1, args.find('\n', line + 1) - line - 1);
  EXPECT_TRUE(command.ends_with("/kwupdstp.exe /SP- /SILENT /NOCANCEL")) << command;
  EXPECT_NE(args.find(setup), std::string::npos);
  // The setup outlives the call so that the updater can use it, and the test has to delete it: the
  // path ends at the first blank, and its parent folder goes with everything in it.
  fs::remove_all(fs::path(command.substr(0, command.find(' '))).parent_path());

  // No updater beside the shell: the setup is removed and the error reported.
  fs::remove(FProgram.Path() / "kwupd.exe");
  started = false;
  EXPECT_FALSE(InstallNewVersion(Url("kwsetup.exe"), Sha256Hex(setup), "Kestrelwyn", "Mutex", error,
                                 [&] { started = true; }));
  EXPECT_FALSE(started);
  EXPECT_EQ(error, "Cannot execute downloaded setup file.");
}

}  // namespace

namespace {

TEST_F(ShellUpdate, DownloadDialogKeepsOnlyACheckedSetup) {
  const std::string setup = std::string(300000, 'k');
  Serve("kwsetup.exe", setup);
  const fs::path target = FProgram.Path() / "kwupdstp.exe";
  struct TCase {
    const char* Name;
    std::string Sha256;
    bool Ok;
    const char* Error;
  } cases[] = {
      {"matching checksum", Sha256Hex(setup), true, ""},
      {"wrong checksum", Sha256Hex("x"), false, "does not match its published checksum"},
  };
  // The order of the cases matters: the first leaves its setup at target, so the second also
  // proves that a failed check removes the file already there.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TfmDownloadProgres dialog;
    std::string shown, error;
    // The hook catches the text that the dialog would show, so the run needs no user.
    dialog.ShowError = [&](const std::string& Text) { shown = Text; };
    EXPECT_EQ(dialog.Execute(Url("kwsetup.exe"), c.Sha256, 0, target, "Kestrelwyn 5.1.1", error), c.Ok) << error;
    EXPECT_EQ(dialog.windowTitle(), "Downloading...");
    EXPECT_EQ(dialog.TitleLabel->text(), "Kestrelwyn 5.1.1");
    EXPECT_FALSE(dialog.Downloading);
    EXPECT_EQ(fs::exists(target), c.Ok);
    EXPECT_NE(shown.find(c.Error), std::string::npos) << shown;
    if (c.Ok) EXPECT_EQ(kwtest::ReadTextFile(target), setup);
  }
}

}  // namespace

namespace {

// No transfer runs here: setting Downloading by hand is enough, since that flag decides whether
// closing asks. ConfirmCancel gives the answer chosen by the test and counts how often the
// question comes.
TEST(SelfUpdate, ClosingTheDownloadDialogAsksWhileItRuns) {
  TfmDownloadProgres dialog;
  int asked = 0;
  bool answer = false;
  dialog.ConfirmCancel = [&] {
    ++asked;
    return answer;
  };
  dialog.show();
  dialog.Downloading = true;
  dialog.close();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(dialog.isVisible());  // No keeps it open
  answer = true;
  dialog.Cancel->click();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(dialog.isVisible());
  // After the download ended nothing is asked.
  dialog.show();
  dialog.Downloading = false;
  dialog.close();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
