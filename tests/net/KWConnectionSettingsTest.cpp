/*
 * Checks how connection settings are scrambled into hexadecimal text, split over numbered ini keys
 * and saved, with the FTP password kept outside the ini. The scramble tests encode and decode
 * directly; the FTP tests save through SaveFTPSettings, load the values back, and then look at the
 * ini keys and the password file themselves. Where a password lands depends on the session bus
 * address and the data home. Those are environment variables shared by the whole process, so the
 * ScopedEnv guards must exist before the first save and the tests cannot run side by side in one
 * process.
 */
#include "net/KWConnectionSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/KWScramble.h"
#include "common/Shell.h"
#include "platform/KWIniFile.h"

using namespace kw::net;

TEST(Scramble, TwoBytesAndTheirInverse) {
  uint8_t bytes[] = {0x00, 0x01};
  EncodeBuffer(bytes, 2);
  EXPECT_EQ(bytes[0], 0x07);
  EXPECT_EQ(bytes[1], 0x89);
  DecodeBuffer(bytes, 2);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);

  // All 256 byte values in one buffer, each at a position that differs from its value, so a step
  // that loses or merges values at some position shows up after the round trip.
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  EncodeBuffer(all, 256);
  DecodeBuffer(all, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(all[i], 255 - i);
}

TEST(Scramble, StoredTexts) {
  struct Case {
    std::string text;
    size_t digits;
    std::string back;
  };
  // The digit counts follow from 2 * (max(length, 100) + 4): short texts are padded to 100 bytes
  // and four more bytes are added. So 100 characters give 2 * 104 = 208 digits, and 101 give 2 *
  // 105 = 210.
  for (const Case& c : std::vector<Case>{
           {"", 208, ""},
           {"a", 208, "a"},
           {"abcd", 208, "abcd"},
           {std::string(100, 'x'), 208, std::string(100, 'x')},
           {std::string(101, 'y'), 210, std::string(101, 'y')},
           {std::string("pw\0\0", 4), 208, "pw"},  // trailing zero bytes go with the padding
           {"ftp://user@example.org/", 208, "ftp://user@example.org/"},
       }) {
    const std::string stored = proEncodeString(c.text);
    EXPECT_EQ(stored.size(), c.digits) << c.text;
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(proDecodeString(stored), c.back) << c.text;
    EXPECT_EQ(proDecodeString(stored + "7"), c.back) << "a trailing odd digit is ignored";
  }
  // Two random prefixes may happen to be equal, so one pair proves nothing; a single differing
  // pair out of eight is enough.
  int differ = 0;
  for (int i = 0; i < 8; ++i) differ += proEncodeString("same") != proEncodeString("same") ? 1 : 0;
  EXPECT_GT(differ, 0) << "the random prefix changes the stored form";
  EXPECT_EQ(proDecodeString(""), "");
  // The bad digit sits in the first pair while valid text follows, so the decoder has to throw
  // instead of skipping ahead. LoadFTPSettings is expected to turn the same input into an empty
  // value.
  EXPECT_THROW(proDecodeString("0G" + proEncodeString("x")), EConvertError);
}

TEST(Scramble, IniPieces) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwsettings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ini = (dir / "halvorn.ini").string();

  // 221 bytes of text scramble into 450 digits: pieces of 200, 200 and 50, then an empty end key.
  const std::string log(221, 'L');
  // The 450 digits come from 2 * (221 + 4), as the text is already longer than the 100-byte
  // padding.
  WriteSplitIniValue(ini, "CLOG", log);
  const kw::TIniFile file(ini);
  EXPECT_EQ(file.ReadString("CLOG", "1").size(), 200u);
  EXPECT_EQ(file.ReadString("CLOG", "2").size(), 200u);
  EXPECT_EQ(file.ReadString("CLOG", "3").size(), 50u);
  // ReadString alone cannot tell an empty value from a missing key, so the end key is checked with
  // KeyExists and then with a default that would show up if the key were absent.
  EXPECT_TRUE(file.KeyExists("CLOG", "4"));
  EXPECT_EQ(file.ReadString("CLOG", "4", "absent"), "");
  // The pieces are cuts of one scrambled text, so they are joined in key order first and decoded
  // once.
  EXPECT_EQ(proDecodeString(file.ReadString("CLOG", "1") + file.ReadString("CLOG", "2") + file.ReadString("CLOG", "3")),
            log);
}

namespace {

// Sets (or with nullptr removes) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not survive a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Guards nest: an inner one puts back what the outer one had set, provided they are destroyed in
  // reverse order, as block scope ensures.
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  // Tells a variable that was set to an empty text from one that was not set, so the destructor
  // restores the right one of the two.
  bool had_ = false;
};

// A missing file reads as an empty string, the same as an empty file. Callers therefore compare
// with a non-empty text, or check existence separately.
std::string WholeFile(const std::filesystem::path& p) {
  std::stringstream whole;
  whole << std::ifstream(p, std::ios::binary).rdbuf();
  return whole.str();
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type and keeps the permission bits, which lets callers compare with plain values such as
// 0600.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// No session bus here, so the password goes to the user's own file (the path CI takes).
TEST(FtpSettings, PasswordKeptOutOfTheIniFile) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwftpsettings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  const std::string ini = (dir / "halvorn.ini").string(), other = (dir / "other.ini").string();
  // Created before the ini exists and read after later saves, so the test depends on TIniFile
  // seeing the file's current content and not a copy taken at construction.
  const kw::TIniFile file(ini);

  // The three saves overlap on purpose: two sections in one ini, and one section name in two inis.
  // A password file named after the section alone would make the third save overwrite the first.
  EXPECT_EQ(SaveFTPSettings(ini, "HDDFTP", "ftp://host/dir", true, "s3cret", "me@home"), TPasswordStore::UserFile);
  EXPECT_EQ(SaveFTPSettings(ini, "PHOTOFTP", "ftp://p/", false, "photo-pw", "ph"), TPasswordStore::UserFile);
  EXPECT_EQ(SaveFTPSettings(other, "HDDFTP", "ftp://o/", false, "other-pw", "o"), TPasswordStore::UserFile);
  std::string address, password, user;
  bool option = false;
  LoadFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_EQ(address, "ftp://host/dir");
  EXPECT_TRUE(option);
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(user, "me@home");
  LoadFTPSettings(ini, "PHOTOFTP", address, option, password, user);
  EXPECT_EQ(password, "photo-pw") << "each section has its own password";
  LoadFTPSettings(other, "HDDFTP", address, option, password, user);
  EXPECT_EQ(password, "other-pw") << "each ini file has its own password";

  // Old readers find the scrambled empty text in key 3; the password is not in the ini in any form.
  EXPECT_EQ(proDecodeString(file.ReadString("HDDFTP", "3")), "");
  // An empty text still takes the full padded length, 208 digits, so the value has the usual shape
  // for a reader that expects a scrambled password here.
  EXPECT_EQ(file.ReadString("HDDFTP", "3").size(), 208u);
  const std::filesystem::path stored = FTPPasswordFileName(ini, "HDDFTP");
  EXPECT_EQ(stored.parent_path(), dir / "data" / "kestrelwyn" / "secrets");
  // The password file holds the plain text, with no scrambling and no line end. Its protection is
  // the modes checked next, on the file and on both folders above it.
  EXPECT_EQ(WholeFile(stored), "s3cret");
  EXPECT_EQ(Mode(stored), 0600u);
  EXPECT_EQ(Mode(stored.parent_path()), 0700u);
  EXPECT_EQ(Mode(dir / "data" / "kestrelwyn"), 0700u);
  {
    // With XDG_DATA_HOME unset the folder falls back to .local/share under HOME. Just the name is
    // computed in this block; the guards end with it, so the next save uses the data folder again.
    const ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    const ScopedEnv home("HOME", (dir / "home").c_str());
    EXPECT_EQ(std::filesystem::path(FTPPasswordFileName(ini, "HDDFTP")).parent_path(),
              dir / "home" / ".local" / "share" / "kestrelwyn" / "secrets");
  }

  // A looser folder left by someone's hand is made private again on the next save.
  std::filesystem::permissions(stored.parent_path(), std::filesystem::perms::all);
  SaveFTPSettings(ini, "HDDFTP", "ftp://host/dir", true, "s3cret", "me@home");
  EXPECT_EQ(Mode(stored.parent_path()), 0700u);

  // An empty password leaves nothing behind.
  EXPECT_EQ(SaveFTPSettings(ini, "PHOTOFTP", "ftp://p/", false, "", "ph"), TPasswordStore::None);
  EXPECT_FALSE(std::filesystem::exists(FTPPasswordFileName(ini, "PHOTOFTP")));
  LoadFTPSettings(ini, "PHOTOFTP", address, option, password, user);
  EXPECT_EQ(password, "");
  EXPECT_EQ(address, "ftp://p/");
}

TEST(FtpSettings, OlderIniFilesAndDamagedValues) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwftpolder";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  const std::string ini = (dir / "old.ini").string();
  const kw::TIniFile file(ini);

  // The earlier layout: the password scrambled in key 3. It is read, and the next save moves it.
  ASSERT_TRUE(file.WriteString("HDDFTP", "1", proEncodeString("ftp://old/")));
  ASSERT_TRUE(file.WriteString("HDDFTP", "2", proEncodeString("olduser")));
  ASSERT_TRUE(file.WriteString("HDDFTP", "3", proEncodeString("oldpass")));
  ASSERT_TRUE(file.WriteString("HDDFTP", "4", proEncodeString("yes")));
  std::string address, password, user;
  bool option = false;
  LoadFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_EQ(address, "ftp://old/");
  EXPECT_EQ(user, "olduser");
  EXPECT_EQ(password, "oldpass");
  EXPECT_TRUE(option);
  // Passes the loaded values straight back, as a program would on its next save; that is enough to
  // empty key 3 and create the password file.
  SaveFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_EQ(proDecodeString(file.ReadString("HDDFTP", "3")), "");
  EXPECT_EQ(WholeFile(FTPPasswordFileName(ini, "HDDFTP")), "oldpass");
  LoadFTPSettings(ini, "HDDFTP", address, option, password, user);
  EXPECT_EQ(password, "oldpass");

  // Values that are not hexadecimal read as empty, each on its own.
  struct Case {
    const char* key;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{{"1", "ZZ"}, {"2", "0G" + proEncodeString("x")}, {"3", "hello"}, {"4", "yes"}}) {
    // All four keys are rewritten with good values in each round before one is damaged, so a fault
    // from the previous round cannot hide or cause a failure in this one.
    ASSERT_TRUE(file.WriteString("BAD", "1", proEncodeString("ftp://bad/")));
    ASSERT_TRUE(file.WriteString("BAD", "2", proEncodeString("baduser")));
    ASSERT_TRUE(file.WriteString("BAD", "3", proEncodeString("badpass")));
    ASSERT_TRUE(file.WriteString("BAD", "4", proEncodeString("yes")));
    ASSERT_TRUE(file.WriteString("BAD", c.key, c.value));
    ASSERT_NO_THROW(LoadFTPSettings(ini, "BAD", address, option, password, user)) << c.key;
    // The variables still hold values from the previous load, so an empty result here also shows
    // that LoadFTPSettings overwrites its outputs when decoding fails.
    EXPECT_EQ(address, std::string(c.key) == "1" ? "" : "ftp://bad/") << c.key;
    EXPECT_EQ(user, std::string(c.key) == "2" ? "" : "baduser") << c.key;
    EXPECT_EQ(password, std::string(c.key) == "3" ? "" : "badpass") << c.key;
    // A damaged flag reads as false. In its case the value is the bare word yes, which is not
    // hexadecimal, while the good rounds store the same word scrambled.
    EXPECT_EQ(option, std::string(c.key) != "4") << c.key;
  }
}

TEST(FtpSettings, PasswordFileNeverFollowsLinks) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwftplinks";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "elsewhere");
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  const std::string ini = (dir / "a.ini").string();
  const std::filesystem::path bait = dir / "elsewhere" / "bait";
  std::ofstream(bait) << "untouched";

  // A link in place of the password file is neither read nor written through; the save replaces the link.
  SaveFTPSettings(ini, "S", "ftp://a/", false, "first", "u");
  const std::filesystem::path stored = FTPPasswordFileName(ini, "S");
  std::filesystem::remove(stored);
  std::filesystem::create_symlink(bait, stored);
  std::string address, password, user;
  bool option = false;
  // Following the link would return the bait's text as the password, so an empty password shows
  // that the link was not read.
  LoadFTPSettings(ini, "S", address, option, password, user);
  EXPECT_EQ(password, "");
  SaveFTPSettings(ini, "S", "ftp://a/", false, "second", "u");
  EXPECT_EQ(WholeFile(bait), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(stored));
  EXPECT_EQ(WholeFile(stored), "second");

  // A link in place of the folder is refused, and the ini keeps its old settings.
  std::filesystem::remove_all(stored.parent_path());
  std::filesystem::create_directory_symlink(dir / "elsewhere", stored.parent_path());
  EXPECT_THROW(SaveFTPSettings(ini, "S", "ftp://changed/", false, "third", "u"), kw::Exception);
  EXPECT_EQ(std::filesystem::directory_iterator(dir / "elsewhere")->path(), bait);
  EXPECT_EQ(WholeFile(bait), "untouched");
  LoadFTPSettings(ini, "S", address, option, password, user);
  EXPECT_EQ(address, "ftp://a/");
}

// A private session bus with an unlocked gnome-keyring: the path a desktop session takes.
TEST(FtpSettings, SecretServiceWhenOneAnswers) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "kwftpkeyring";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "run");
  // The XDG rules want the runtime directory to be accessible to its owner alone.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  ASSERT_TRUE(kwtest::HaveTool("dbus-run-session")) << "dbus-run-session is missing (dbus-daemon)";
  ASSERT_TRUE(kwtest::HaveTool("gnome-keyring-daemon")) << "gnome-keyring-daemon is missing (gnome-keyring)";
  const std::string home = kwtest::Quote(dir.string()), run = kwtest::Quote((dir / "run").string());
  // The single quotes leave $DBUS_SESSION_BUS_ADDRESS and $$ to the inner shell, which prints both
  // on two lines. Its exec then turns that shell into sleep under the same process id, so ending
  // the sleep ends the session. The 300 seconds limit how long a forgotten session can last.
  const std::string command = "HOME=" + home + " XDG_DATA_HOME=" + home + " XDG_RUNTIME_DIR=" + run +
                              " exec dbus-run-session -- sh -c 'printf keyring | gnome-keyring-daemon --unlock "
                              "--components=secrets >/dev/null 2>&1; echo \"$DBUS_SESSION_BUS_ADDRESS\"; echo $$; "
                              "exec sleep 300' 2>/dev/null";
  FILE* session = popen(command.c_str(), "r");
  ASSERT_NE(session, nullptr);
  char address[512] = {}, pid[32] = {};
  const bool started = fgets(address, sizeof address, session) && fgets(pid, sizeof pid, session);
  address[std::strcspn(address, "\n")] = 0;
  const pid_t sleeper = static_cast<pid_t>(std::atoi(pid));
  // Declared before the assertion below, so an early return from the test also ends the session.
  // The signal comes first because pclose waits for the command to finish; the check on sleeper
  // matters because kill with 0 would signal the test's own process group.
  struct Stop {
    FILE* session;
    pid_t sleeper;
    ~Stop() {
      if (sleeper > 0) kill(sleeper, SIGTERM);
      pclose(session);
    }
  } stop{session, sleeper};
  ASSERT_TRUE(started && *address && sleeper > 0) << "the private session bus did not start";

  const ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  const std::string ini = (dir / "desk.ini").string();
  std::string address_, password, user;
  bool option = false;
  {
    // Saved while no secret service ran: in the user's file.
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ASSERT_EQ(SaveFTPSettings(ini, "HDDFTP", "ftp://d/", true, "from-file", "u"), TPasswordStore::UserFile);
  }
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  // The bus now answers but its service has no entry yet, so the password must come from the file
  // saved a moment ago.
  LoadFTPSettings(ini, "HDDFTP", address_, option, password, user);
  EXPECT_EQ(password, "from-file") << "the file is read when the service holds nothing";
  ASSERT_EQ(SaveFTPSettings(ini, "HDDFTP", "ftp://d/", true, "in-keyring", "u"), TPasswordStore::SecretService);
  EXPECT_FALSE(std::filesystem::exists(FTPPasswordFileName(ini, "HDDFTP"))) << "no copy left beside the service";
  EXPECT_EQ(proDecodeString(kw::TIniFile(ini).ReadString("HDDFTP", "3")), "");
  LoadFTPSettings(ini, "HDDFTP", address_, option, password, user);
  EXPECT_EQ(password, "in-keyring");
  EXPECT_EQ(address_, "ftp://d/");
  EXPECT_EQ(SaveFTPSettings(ini, "OTHER", "ftp://o/", false, "other", "o"), TPasswordStore::SecretService);
  EXPECT_EQ(LoadStoredFTPPassword(ini, "OTHER"), "other");
  EXPECT_EQ(LoadStoredFTPPassword(ini, "HDDFTP"), "in-keyring") << "sections are kept apart";
  EXPECT_EQ(SaveFTPSettings(ini, "HDDFTP", "ftp://d/", true, "", "u"), TPasswordStore::None);
  EXPECT_EQ(LoadStoredFTPPassword(ini, "HDDFTP"), "") << "an empty password clears the service's entry";
}
