// Undo files in an FTP folder, against a pyftpdlib server the test starts on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "PaTestUtil.h"
#include "RecoveryImages.h"
#include "partaccess/BootRecord.h"
#include "partaccess/FtpTransfer.h"
#include "partaccess/TessivarExports.h"
#include "partaccess/datapreventer.h"
#include "tests/common/HostileFtpPeer.h"

// posix_spawn takes the environment as an argument, so the server process gets this one and sees
// the same variables as the test.
extern char** environ;

using namespace kw::tessivar;

namespace {

// Users: "writer" may store, "reader" may only list and read. With a certificate the server offers TLS
// (AUTH TLS) and logs every command it gets.
const char* kServerScript = R"(import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(filename=sys.argv[2], level=logging.DEBUG if len(sys.argv) > 3 else logging.INFO)
a = DummyAuthorizer()
a.add_user('writer', 'w-secret', sys.argv[1], perm='elradfmw')
a.add_user('reader', 'r-secret', sys.argv[1], perm='elr')
h = FTPHandler
if len(sys.argv) > 3:
    from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler
    # pyftpdlib closes a data connection that is readable before its command came; libcurl starts the
    # TLS handshake of a data connection at once, so the handshake must be let through.
    class DTP(TLS_DTPHandler):
        def readable(self):
            return True if self._ssl_accepting else super().readable()
        def writable(self):
            return True if self._ssl_accepting else super().writable()
    h = TLS_FTPHandler
    h.certfile = sys.argv[3]
    h.dtp_handler = DTP
h.authorizer = a
s = FTPServer(('127.0.0.1', 0), h)
print(s.address[1], flush=True)
s.serve_forever()
)";

// Runs one FTP server as a child process for the lifetime of the object. The constructor has no
// way to return a result, so every early return leaves m_iPort at 0 and Ok() false. Missing() is
// filled only when pyftpdlib cannot be imported. Other set-up problems, such as a missing openssl
// for TLS, go to Why() alone, so a test that hands Missing() to KW_REQUIRE still fails on them at
// its Ok() check.
class TFtpServer {
 public:
  // With bTls a self-signed certificate for 127.0.0.1 is made and the server offers TLS.
  explicit TFtpServer(bool bTls = false) {
    if (pa2::Sh("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      m_sMissing = m_sWhy = "not installed: python3-pyftpdlib";
      return;
    }
    // The shared plain server stays alive until the program ends, so a TLS server in the same run
    // needs its own root folder and log.
    const std::string sTag = bTls ? "ftps" : "ftp";
    m_oRoot = pa2::ScratchDir() / (sTag + "-root");
    // Files left by an earlier run would spoil the checks that expect an empty folder or exactly
    // one stored file.
    pa2::fs::remove_all(m_oRoot);
    pa2::fs::create_directories(m_oRoot / "undo");
    // The blank in this name makes the tests go through the escaping of folder names in URLs.
    pa2::fs::create_directories(m_oRoot / "undo files");
    const auto script = pa2::ScratchDir() / "ftpserver.py";
    std::ofstream(script) << kServerScript;
    m_oLog = pa2::ScratchDir() / (sTag + "server.log");
    // The script reads these by position: folder as argv[1], log as argv[2]. A third argument, the
    // certificate, is what switches it to TLS, so it may be added only when bTls is set.
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), m_oRoot.string(), m_oLog.string()};
    if (bTls) {
      if (pa2::Sh("/usr/bin/python3 -c 'import OpenSSL' 2>/dev/null") != 0 || pa2::Sh("command -v openssl >/dev/null") != 0) {
        m_sWhy = "Debian's python3-openssl or openssl is not installed";
        return;
      }
      m_oCert = pa2::ScratchDir() / "ftps.pem";
      const std::string q = kwtest::Quote(m_oCert.string());
      if (pa2::Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout " + q + " -out " + q + ".crt >/dev/null 2>&1 && cat " + q +
                  ".crt >> " + q) != 0) {
        m_sWhy = "openssl could not make the certificate";
        return;
      }
      args.push_back(m_oCert.string());
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    // The script prints its port to standard output, which becomes the write end of the pipe here.
    posix_spawn_file_actions_adddup2(&a, fds[1], 1);
    posix_spawn_file_actions_addclose(&a, fds[0]);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until
    // posix_spawn has returned.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int r = posix_spawn(&m_pid, argv[0], &a, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&a);
    // The parent has to drop its own write end. Otherwise the read loop below would never see the
    // end of the pipe if the child died before printing a port, and the test would hang.
    close(fds[1]);
    if (r != 0) {
      close(fds[0]);
      // After a failed spawn the value of m_pid is not to be relied on, and the destructor signals
      // any pid above 0.
      m_pid = -1;
      m_sWhy = "cannot start the FTP server";
      return;
    }
    // The zeroed buffer and the limit of 31 characters keep the text terminated. The script binds
    // to port 0, so the system picks a free port, and prints it only once the server object
    // exists. For "40123" and a newline the loop stops at n = 5 and atoi yields 40123, as it stops
    // at the newline. If the child ends without output the buffer stays empty and the port is 0.
    char line[32] = {};
    size_t n = 0;
    while (n < sizeof(line) - 1 && read(fds[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    close(fds[0]);
    m_iPort = atoi(line);
    if (m_iPort <= 0) m_sWhy = "the FTP server did not start";
  }
  ~TFtpServer() {
    if (m_pid > 0) {
      // The wait after the signal collects the child, so no zombie stays behind and the port is
      // released before the object is gone.
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Ok() const { return m_iPort > 0; }
  const std::string& Why() const { return m_sWhy; }
  const std::string& Missing() const { return m_sMissing; }
  // The folder goes in as it is, blanks included. Escaping is left to SplitFtpUrl, which is part
  // of what the tests check.
  std::string Url(const std::string& sFolder) const { return "ftp://127.0.0.1:" + std::to_string(m_iPort) + "/" + sFolder; }
  const pa2::fs::path& Root() const { return m_oRoot; }
  // Reads the log afresh on each call, so the length of one result can serve as a mark for what is
  // logged later.
  std::string Log() const { return kwtest::ReadTextFile(m_oLog); }
  // The certificate without its key, in the form SSL_CERT_FILE expects.
  std::string CertificateFile() const { return m_oCert.string() + ".crt"; }

 private:
  pid_t m_pid = -1;
  int m_iPort = 0;
  pa2::fs::path m_oRoot, m_oLog, m_oCert;
  std::string m_sWhy, m_sMissing;
};

// Started at the first call and stopped at program exit. The tests that use it share its folders,
// so they compare file counts before and after a step instead of expecting an empty folder.
TFtpServer& Server() {
  static TFtpServer s;
  return s;
}

// The order of a directory iterator is unspecified, so callers may use only the number of names,
// not their positions.
std::vector<std::string> FilesIn(const pa2::fs::path& p) {
  std::vector<std::string> v;
  for (const auto& e : pa2::fs::directory_iterator(p))
    if (e.is_regular_file()) v.push_back(e.path().filename().string());
  return v;
}

// Each test passes its own file name, because the tests overwrite sectors of the image and then
// compare it with a saved original.
pa2::fs::path TestImage(const std::string& sName) {
  return pa2::CopyOf(pa2::Disk("ftp", 8192, "label: dos\nstart=2048, size=4096, type=83\n", {}), sName);
}

}  // namespace

// Needs no server. The same w is filled again and again, so each successful call has to replace
// the values of the one before.
TEST(FtpUndo, SplitFtpUrl) {
  TFtpLocation w;
  ASSERT_TRUE(SplitFtpUrl("ftp://host.example/backups", "me", "pw", w));
  EXPECT_EQ(w.sServer, "host.example");
  EXPECT_EQ(w.iPort, 21);
  // The folder comes back with a slash at both ends, whether or not the URL had the last one, as
  // the next URL shows.
  EXPECT_EQ(w.sFolder, "/backups/");
  EXPECT_EQ(w.sUser, "me");
  EXPECT_EQ(w.sPassword, "pw");
  ASSERT_TRUE(SplitFtpUrl("ftp://host.example:2121/a/b/", "me", "pw", w));
  EXPECT_EQ(w.iPort, 2121);
  EXPECT_EQ(w.sFolder, "/a/b/");
  // Credentials in the URL win, even with an empty password.
  ASSERT_TRUE(SplitFtpUrl("ftp://url%20user:url-pw@h/x", "me", "pw", w));
  // User names are unescaped, %20 becoming a blank, whereas the folder further down stays in its
  // escaped form.
  EXPECT_EQ(w.sUser, "url user");
  EXPECT_EQ(w.sPassword, "url-pw");
  // No user anywhere: anonymous with the default password, whatever password the caller gave.
  ASSERT_TRUE(SplitFtpUrl("ftp://h/x", "", "ignored", w));
  EXPECT_EQ(w.sUser, "anonymous");
  EXPECT_EQ(w.sPassword, kDefaultFtpPassword);
  EXPECT_EQ(std::strlen(kDefaultFtpPassword), 15u);
  // This changes a setting of the whole process, so the built-in password is put back below for
  // the tests that follow.
  SetDefaultFtpPassword("other@example.org");
  ASSERT_TRUE(SplitFtpUrl("ftp://h/x", nullptr, nullptr, w));
  EXPECT_EQ(w.sPassword, "other@example.org");
  SetDefaultFtpPassword(kDefaultFtpPassword);
  // Blanks reach the server escaped; a backslash counts as a separator.
  ASSERT_TRUE(SplitFtpUrl("ftp://h/undo files", "u", "p", w));
  EXPECT_EQ(w.sFolder, "/undo%20files/");
  ASSERT_TRUE(SplitFtpUrl("ftp://h/dir\\", "u", "p", w));
  EXPECT_EQ(w.sFolder, "/dir/");
  // A refused URL must leave the caller's structure untouched, which the preset server name shows.
  TFtpLocation untouched;
  untouched.sServer = "keep";
  EXPECT_FALSE(SplitFtpUrl("", "u", "p", untouched));
  EXPECT_EQ(untouched.sServer, "keep");
}

// A full round trip in each folder: save as writer, list and describe as reader, damage the image,
// undo, compare. Listing and applying with the reader's login shows that an undo needs no right to
// store files.
TEST(FtpUndo, ReadWriteUserSavesListsDescribesAndApplies) {
  KW_REQUIRE(Server().Missing());
  ASSERT_TRUE(Server().Ok()) << Server().Why();
  for (const std::string sFolder : {"undo", "undo files"}) {
    SCOPED_TRACE(sFolder);
    const auto img = TestImage("ftp-rw.img");
    const auto original = pa2::ScratchDir() / "ftp-rw-original.img";
    // The reference for the cmp after the undo, taken before anything touches the image.
    pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
    pa2::TFileDrive d(img);
    std::string msg;
    const auto before = FilesIn(Server().Root() / sFolder);
    // Saves 4 sectors from sector 0. The 2 is the backup type that goes with an FTP URL, here and
    // in InitUndoFilesList.
    ASSERT_EQ(SaveBackupToPlace(d, 0, 0, 4, Server().Url(sFolder).c_str(), "Backup of Boot Block with MBR", 2,
                                "writer", "w-secret", msg),
              1)
        << msg;
    EXPECT_TRUE(LastVerifiedBackup().bValid);
    const auto after = FilesIn(Server().Root() / sFolder);
    ASSERT_EQ(after.size(), before.size() + 1);
    // The stored file is a good undo file.
    const auto& sName = LastVerifiedBackup().sFile;
    // One header sector comes before the saved ones, so 4 saved sectors make 5 * 512 = 2560 bytes.
    auto stored = pa2::ReadAt(Server().Root() / sFolder / sName, 0, 512 * 5);
    ASSERT_EQ(stored.size(), 512u * 5);
    EXPECT_EQ(CheckUndoFile(stored.data(), stored.size()), kUndoGood);

    InitUndoFilesList(2, Server().Url(sFolder).c_str(), "reader", "r-secret");
    const auto& names = UndoFileNames();
    const auto it = std::find(names.begin(), names.end(), sName);
    ASSERT_NE(it, names.end());
    // The position in the listing just fetched is the only handle that DescribeUndoFile and
    // ApplyUndoFile take. Another InitUndoFilesList call could make it point to a different file.
    const uint32_t idx = uint32_t(it - names.begin());
    TUndoInfo info;
    ASSERT_TRUE(DescribeUndoFile(idx, info, msg)) << msg;
    EXPECT_EQ(info.sCount, "4");
    EXPECT_EQ(info.sNotify, "Backup of Boot Block with MBR");

    // Damages exactly the four saved sectors. Without conv=notrunc dd would cut the image off
    // after them, and the undo could not make it equal to the original again.
    pa2::Sh("dd if=/dev/urandom of='" + img.string() + "' bs=512 count=4 conv=notrunc status=none");
    ASSERT_EQ(ApplyUndoFile(idx, &d, msg), 1) << msg;
    EXPECT_EQ(pa2::Sh("cmp '" + img.string() + "' '" + original.string() + "'"), 0);

    // A file removed between the listing and the download.
    pa2::fs::remove(Server().Root() / sFolder / sName);
    // The index is still in the list, so the failure can come only from fetching the file anew; an
    // answer kept from the first call would wrongly succeed.
    EXPECT_FALSE(DescribeUndoFile(idx, info, msg));
    EXPECT_EQ(msg, "Cannot read the Undo file");
  }
}

// Each way a save can fail has to leave no valid backup behind, and without one the boot record
// must not be written.
TEST(FtpUndo, ReadOnlyUserWrongPasswordAndMissingFolderStopTheMbrWrite) {
  KW_REQUIRE(Server().Missing());
  ASSERT_TRUE(Server().Ok()) << Server().Why();
  const auto img = TestImage("ftp-ro.img");
  const auto original = pa2::ScratchDir() / "ftp-ro-original.img";
  pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
  const auto tmpl = pa2::ScratchDir() / "ftp-template.bin";
  {
    // A template of one sector with a filler byte and the boot signature 55 AA in its last two
    // bytes, so that it differs from the image and a write that got through would show in the cmp.
    std::vector<uint8_t> t(512, 0xC3);
    t[510] = 0x55;
    t[511] = 0xAA;
    std::ofstream(tmpl, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), 512);
  }
  struct TCase {
    std::string sUrl, sUser, sPassword, sMessage;
  };
  // The rows fail at different stages: storing the file, logging in, changing the folder,
  // connecting. A refused login gives the same text as a refused connection. The last row counts
  // on nothing listening on port 1.
  const std::vector<TCase> cases = {
      {Server().Url("undo"), "reader", "r-secret", "Cannot write to the Undo File."},
      {Server().Url("undo"), "writer", "wrong", "Cannot connect to the FTP server"},
      {Server().Url("no-such-folder"), "writer", "w-secret", "Cannot change the Remote directory"},
      {"ftp://127.0.0.1:1/undo", "writer", "w-secret", "Cannot connect to the FTP server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sUrl + " " + c.sUser);
    // A new drive object for each case, so that its write counter tells about this case alone.
    pa2::TFileDrive d(img);
    const auto before = FilesIn(Server().Root() / "undo");
    std::string msg;
    EXPECT_EQ(SaveBackupToPlace(d, 0, 0, 1, c.sUrl.c_str(), "Backup of Boot Block with MBR", 2, c.sUser.c_str(),
                                c.sPassword.c_str(), msg),
              0);
    EXPECT_EQ(msg, c.sMessage);
    // An earlier test in the same process may have left a valid backup, so a failed save has to
    // clear that state and not just leave it alone.
    EXPECT_FALSE(LastVerifiedBackup().bValid);
    // No partly stored file may stay on the server either.
    EXPECT_EQ(FilesIn(Server().Root() / "undo").size(), before.size());
    // The boot-record sequence goes on as the tools module drives it, and the write is refused.
    ASSERT_TRUE(LoadBootTemplate(tmpl.string(), msg)) << msg;
    ASSERT_TRUE(ReadBootRecordFrom(d, msg)) << msg;
    ASSERT_TRUE(CompileBootImage(1));
    EXPECT_FALSE(WriteBootImage(d, 0, msg));
    EXPECT_EQ(msg, "No verified backup of the Boot Record. The MBR isn't updated.");
    // The counter shows that no write was even tried; the cmp below shows that the image itself is
    // unchanged.
    EXPECT_EQ(d.m_iWrites, 0);
    EXPECT_EQ(pa2::Sh("cmp -s '" + img.string() + "' '" + original.string() + "'"), 0);
  }
  // A listing with a wrong password is empty.
  InitUndoFilesList(2, Server().Url("undo").c_str(), "writer", "wrong");
  EXPECT_TRUE(UndoFileNames().empty());
}

// The same rule seen through the library's exported functions on a loop device. The first session
// backs up and writes the MBR, the second lists the folder and undoes the write. The checks inside
// a session collect their failures in a string, and an empty one means that all passed.
TEST(FtpUndo, ExportsBackUpToFtpBeforeTheMbrWriteAndUndoFromThere) {
  KW_REQUIRE(Server().Missing());
  ASSERT_TRUE(Server().Ok()) << Server().Why();
  const auto img = pa2::CopyOf(pa2::Disk("ftp-exports", 12345, "label: dos\nstart=2048, size=8192, type=83\n", {}),
                               "ftp-exports.img");
  const auto original = pa2::ScratchDir() / "ftp-exports-original.img";
  pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
  patest::LoopDevice loop(img);
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  patest::ProfileFolder profile;
  // The settings choose FTP as the place for backups and name the boot code file that
  // WriteTemplate creates next.
  profile.WriteIni("[Profile]\nBackupType=2\n[Test System]\nStandard boot code=pa2-ftp-mbr.bin\n");
  const std::string code = profile.WriteTemplate("pa2-ftp-mbr.bin", '\xB8');
  const std::string sUrl = Server().Url("undo");
  patest::TempDir state;

  const std::string err = patest::RunWithLibrary(state.Path(), [&](patest::Lib& lib, std::string& e) {
    const int32_t id = patest::InitAndFindLoopDrive(lib, loop, e);
    if (id < 0) return;
    char msg[256] = {};
    // SelectBootId fills iCount with the number of sectors, and that number is what the backups
    // below must cover.
    int32_t iStart = -1, iCount = -1;
    PA_CHECK(e, LIBFN(lib, SelectBootId)(0, 0, &iStart, &iCount, msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, ReadBootRecord)(id, msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, CompileMbr)(1, msg, sizeof msg) == 1);
    // The read-only user cannot store the undo file: the backup fails and so does the write.
    PA_CHECK(e, LIBFN(lib, SaveBackupFile)(id, 0, uint64_t(iCount), sUrl.c_str(), "Backup of Boot Block with MBR",
                                                 2, "reader", "r-secret", msg, sizeof msg) == 0);
    PA_CHECK(e, std::string(msg) == "Cannot write to the Undo File.");
    // The compiled image has to outlive this refusal: the second WriteMbr below succeeds without
    // another ReadBootRecord or CompileMbr.
    PA_CHECK(e, LIBFN(lib, WriteMbr)(id, msg, sizeof msg) == 0);
    // The read-write user can; then the write goes through.
    PA_CHECK(e, LIBFN(lib, SaveBackupFile)(id, 0, uint64_t(iCount), sUrl.c_str(), "Backup of Boot Block with MBR",
                                                 2, "writer", "w-secret", msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, WriteMbr)(id, msg, sizeof msg) == 1);
  });
  EXPECT_EQ(err, "");
  // Only the first 440 bytes are boot code. The disk signature and the partition table follow them
  // in the same sector and belong to the disk, so they are not compared with the template; the
  // next check sees that the partition entry is still there.
  EXPECT_EQ(pa2::ReadAt(img, 0, 440), std::vector<uint8_t>(code.begin(), code.begin() + 440));
  EXPECT_EQ(pa2::SfdiskEntries(img).size(), 1u);

  // List the FTP folder through the library and apply the newest undo file of this disk.
  const std::string err2 = patest::RunWithLibrary(state.Path(), [&](patest::Lib& lib, std::string& e) {
    const int32_t id = patest::InitAndFindLoopDrive(lib, loop, e);
    if (id < 0) return;
    char name[64];
    // Counts up until the library refuses an index. With three files, indexes 0 to 2 answer and k
    // ends as 3.
    uint32_t k = 0;
    while (LIBFN(lib, GetUndoFileName)(2, sUrl.c_str(), "reader", "r-secret", k, name, sizeof name) == 1) ++k;
    PA_CHECK(e, k >= 1);
    char msg[256];
    // Other tests store undo files in the same folder: find this disk's by its saved sector.
    bool bApplied = false;
    for (uint32_t i = 0; i < k && !bApplied; ++i) {
      LIBFN(lib, GetUndoFileName)(2, sUrl.c_str(), "reader", "r-secret", i, name, sizeof name);
      // Reads the stored file directly from the server's folder. Its first sector is the header,
      // so offset 512 holds the saved copy of sector 0.
      auto stored = pa2::ReadAt(Server().Root() / "undo" / name, 512, 512);
      auto orig = pa2::ReadAt(original, 0, 512);
      if (stored == orig) {
        // Type 0 with no URL, user or password: the index refers to the list that GetUndoFileName
        // has just fetched, so both calls have to be made in the same session.
        PA_CHECK(e, LIBFN(lib, AplyUndoFile)(0, nullptr, nullptr, nullptr, i, id, msg, sizeof msg) == 1);
        bApplied = true;
      }
    }
    PA_CHECK(e, bApplied);
  });
  EXPECT_EQ(err2, "");
  EXPECT_EQ(pa2::Sh("cmp '" + img.string() + "' '" + original.string() + "'"), 0);
}

// Both caps are inclusive limits on the bytes received, and going over one has to empty the
// caller's result so that no cut-off data is taken for a whole file.
TEST(FtpUndo, DownloadsAndListingsStopAtTheirCap) {
  KW_REQUIRE(Server().Missing());
  ASSERT_TRUE(Server().Ok()) << Server().Why();
  // A folder of its own, because the count of listed names has to be exact.
  const auto folder = Server().Root() / "capped";
  pa2::fs::remove_all(folder);
  pa2::fs::create_directories(folder);
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  kwtest::WriteFile(folder / "big.bin", big);
  for (int i = 0; i < 100; ++i)
    kwtest::WriteFile(folder / ("(2024 01 01) (00 00 00) (abcd" + std::to_string(10 + i) + ").undo"), std::string("x"));
  TFtpLocation w;
  ASSERT_TRUE(SplitFtpUrl(Server().Url("capped").c_str(), "reader", "r-secret", w));
  // The old content shows that a download replaces the buffer and does not append to it.
  std::vector<uint8_t> data = {1, 2, 3};
  std::string err;
  ASSERT_TRUE(FtpDownloadFile(w, "big.bin", data, err, big.size())) << err;
  EXPECT_EQ(data, big);
  // 10000 bytes pass with a cap of 10000 and fail with 9999.
  EXPECT_FALSE(FtpDownloadFile(w, "big.bin", data, err, big.size() - 1));
  EXPECT_EQ(err, kFtpTooLargeText);
  EXPECT_TRUE(data.empty());
  // The listing: a hundred names of 37 characters and a line end each.
  std::vector<std::string> names;
  ASSERT_TRUE(FtpListUndoFiles(w, names, err)) << err;
  EXPECT_EQ(names.size(), 100u);
  // A cap of 100 * 37 = 3700 bytes leaves no room for the line ends. The names still held from the
  // successful listing have to go as well.
  EXPECT_FALSE(FtpListUndoFiles(w, names, err, 100 * 37));
  EXPECT_EQ(err, kFtpTooLargeText);
  EXPECT_TRUE(names.empty());
  // The default cap has to hold at least 100000 lines of 40 bytes, which is 4000000 bytes.
  EXPECT_GE(kMaxFtpListingBytes, 100000u * 40);
  // An undo file may be as large as the format allows, not more.
  EXPECT_EQ(kMaxUndoFileBytes, (kMaxUndoSectors + 1) * 512);
}

// A server that drips 2 bytes a second: the listing behind GetUndoFileName, and the download behind
// GetUndoFileInfo and AplyUndoFile, fail within the profile's FTP time-outs with a text that says so.
TEST(FtpUndo, DrippingServersFailWithinTheProfileTimeOuts) {
  patest::ProfileFolder profile;
  // Less than 100 bytes a second for 1 second counts as too slow, and a transfer may take 3
  // seconds in all. At 2 bytes a second the peer breaks the first limit, and the 6 seconds allowed
  // below leave room for a slow machine.
  profile.WriteIni("[Profile]\nFtpLowSpeedLimit=100\nFtpLowSpeedTime=1\nFtpTimeout=3\n");
  patest::TempDir state;
  for (const auto mode : {kwtest::THostileFtp::Drip, kwtest::THostileFtp::DripDownload}) {
    // With DripDownload the listing arrives normally and only the file drips, so this flag is also
    // the expected result of GetUndoFileName.
    const bool bListed = mode == kwtest::THostileFtp::DripDownload;
    SCOPED_TRACE(bListed ? "dripping download" : "dripping listing");
    kwtest::THostileFtpPeer peer(mode);
    ASSERT_TRUE(peer.Running());
    const std::string sUrl = "ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/undo/";
    const auto run = patest::RunWithLibraryTimed(state.Path(), [&](patest::Lib& lib, std::string& e) {
      using Clock = std::chrono::steady_clock;
      auto start = Clock::now();
      // The lambda holds start by reference, so setting start again below restarts the stopwatch.
      auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
      char name[64] = {};
      PA_CHECK(e, LIBFN(lib, GetUndoFileName)(2, sUrl.c_str(), "peer", "secret", 0, name, sizeof name) == int(bListed));
      PA_CHECK(e, seconds() < 6);
      // With the listing failed there is no entry for the calls below to work on.
      if (!bListed) return;
      PA_CHECK(e, std::string(name) == "(2024 01 01) (00 00 00) (00000000).undo");
      char notify[64], date[64], drive[64], first[32], count[32], msg[256] = {};
      start = Clock::now();
      PA_CHECK(e, LIBFN(lib, GetUndoFileInfo)(0, notify, 64, date, 64, drive, 64, first, 32, count, 32, msg,
                                              sizeof msg) == 0);
      PA_CHECK(e, seconds() < 6);
      PA_CHECK(e, std::string(msg) == kFtpTooSlowText);
      start = Clock::now();
      // This session set up no drive. The expected text is still the one about the slow download,
      // not one about the drive.
      PA_CHECK(e, LIBFN(lib, AplyUndoFile)(0, nullptr, nullptr, nullptr, 0, 0, msg, sizeof msg) == 0);
      PA_CHECK(e, seconds() < 6);
      PA_CHECK(e, std::string(msg) == kFtpTooSlowText);
    }, false, 60);
    EXPECT_EQ(run.Error, "");
  }
}

TEST(FtpUndo, TlsIsUsedWhenTheServerOffersIt) {
  // A server of its own with a fresh root, so the folder can be checked for being empty and later
  // for holding exactly one file.
  TFtpServer tls(true);
  KW_REQUIRE(tls.Missing());
  ASSERT_TRUE(tls.Ok()) << tls.Why();
  const auto img = TestImage("ftps.img");
  pa2::TFileDrive d(img);
  std::string msg;
  // The server's certificate is its own: trusted only through SSL_CERT_FILE. Without it the transfer
  // fails instead of going on in plain text.
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(SaveBackupToPlace(d, 0, 0, 1, tls.Url("undo").c_str(), "Backup of Boot Block with MBR", 2, "writer",
                              "w-secret", msg),
            0);
  EXPECT_EQ(msg, "Cannot connect to the FTP server");
  EXPECT_TRUE(FilesIn(tls.Root() / "undo").empty());
  // The failed attempt above is cut out of the log, because a session that broke off before its
  // login would upset the equal counts below.
  const size_t iLogStart = tls.Log().size();

  // The variable holds for the whole process, so it is removed again after the last TLS transfer
  // of this test.
  setenv("SSL_CERT_FILE", tls.CertificateFile().c_str(), 1);
  ASSERT_EQ(SaveBackupToPlace(d, 0, 0, 1, tls.Url("undo").c_str(), "Backup of Boot Block with MBR", 2, "writer",
                              "w-secret", msg),
            1)
      << msg;
  InitUndoFilesList(2, tls.Url("undo").c_str(), "reader", "r-secret");
  ASSERT_EQ(UndoFileNames().size(), 1u);
  TUndoInfo info;
  EXPECT_TRUE(DescribeUndoFile(0, info, msg)) << msg;
  unsetenv("SSL_CERT_FILE");
  // Every session asked for TLS before its login and protected its data connection.
  const std::string log = tls.Log().substr(iLogStart);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t i = log.find(what); i != std::string::npos; i = log.find(what, i + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("<- USER "), 5u) << log;  // listing, upload and read-back of the save; listing; download
  // One AUTH, one accepting 234 reply and one PROT P for each USER: a single session that fell
  // back to plain text would make these counts differ.
  EXPECT_EQ(count("<- AUTH "), count("<- USER ")) << log;
  EXPECT_EQ(count("-> 234 AUTH"), count("<- USER ")) << log;
  EXPECT_EQ(count("<- PROT P"), count("<- USER ")) << log;
  EXPECT_EQ(count("522 SSL handshake failed"), 0u) << log;
}
