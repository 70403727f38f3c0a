// Module setups fetched from an HTTPS server on 127.0.0.1 whose self-signed certificate only this test
// trusts: archives made by tar and Python's tarfile, checked, unpacked beside the program and put in
// place, or refused with the installed module left exactly as it was.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QCoreApplication>
#include <openssl/sha.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/KWIniFile.h"
#include "shell/KWMemIniFile.h"
#include "shell/KWModuleSetup.h"
#include "shell/UdmResources.h"
#include "shell/UfrMain.h"
#include "shell/UfrModuleDownload.h"
#include "tests/common/Files.h"
#include "tests/common/QtWait.h"
#include "tests/net/NetTestSupport.h"
#include "tests/shell/ShellIdentity.h"

using namespace kw;
using namespace kw::shell;
namespace fs = std::filesystem;

namespace {

std::string Sha256Of(const std::string& Data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), d);
  std::string s;
  for (unsigned char b : d) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  return s;
}

void Shell(const std::string& Command) { ASSERT_EQ(std::system(Command.c_str()), 0) << Command; }

// A library stand-in: a small ELF file carrying a version section, as our libraries do.
void MakeLibrary(const fs::path& Path, const std::string& Version) {
  kwtest::WriteFile(Path.string() + ".version", Version);
  Shell("objcopy --add-section .kwversion=" + Path.string() + ".version /bin/true " + Path.string());
  fs::remove(Path.string() + ".version");
}

// Serves a folder over HTTPS on a port of the system's choice; "/cut/<name>" promises the whole file but sends half and hangs up,
// "/slow/<name>" sends it in small pieces a tenth of a second apart.
const char* const ServerScript = R"(
import functools, http.server, os, ssl, sys, time
portfile, root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        path = self.path.split('?')[0]
        for kind in ('/cut/', '/slow/'):
            if path.startswith(kind):
                data = open(os.path.join(root, path[len(kind):]), 'rb').read()
                self.send_response(200)
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                if kind == '/cut/':
                    self.wfile.write(data[:len(data) // 2])
                    self.wfile.flush()
                    self.connection.close()
                    return
                for at in range(0, len(data), 4096):
                    self.wfile.write(data[at:at + 4096])
                    self.wfile.flush()
                    time.sleep(0.1)
                return
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
# The port the system chose, written once the server listens: no other program can take it meanwhile.
with open(portfile + '.part', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.part', portfile)
server.serve_forever()
)";

class ModuleSetup : public testing::Test {
 protected:
  void SetUp() override {
    ResetModules();
    SetShellFileName((FProgram.Path() / "halvorn").string());
    SetShellVersion("5.1.0.300");
    const fs::path tls = FTls.Path();
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1"
        " -keyout " + (tls / "key.pem").string() + " -out " + (tls / "cert.pem").string() + " 2>/dev/null");
    kwtest::WriteFile(tls / "server.py", ServerScript);
    const fs::path portFile = tls / "port";
    FServer = std::make_unique<kwtest::TChildProcess>(
        std::vector<std::string>{"python3", (tls / "server.py").string(), portFile.string(), FWeb.Path().string(),
                                 (tls / "cert.pem").string(), (tls / "key.pem").string()},
        tls / "server.log");
    for (int i = 0; i < 3000 && !fs::exists(portFile) && FServer->Running(); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(portFile)) << kwtest::ReadTextFile(tls / "server.log");
    FPort = std::stoi(kwtest::ReadTextFile(portFile));
    FSavedLimits = TransferLimits();
    TransferLimits().CaFile = (tls / "cert.pem").string();
  }
  void TearDown() override {
    TransferLimits() = FSavedLimits;
    FServer.reset();
    ResetModules();
  }
  std::string Url(const std::string& Name) const { return "https://127.0.0.1:" + std::to_string(FPort) + "/" + Name; }

  // Packs the files of a folder with tar, as a publisher would.
  std::string TarOf(const fs::path& Folder, const std::string& Name) {
    const fs::path out = FWeb.Path() / Name;
    Shell("tar -czf " + out.string() + " -C " + Folder.string() + " .");
    return kwtest::ReadTextFile(out);
  }

  kwtest::TempDir FProgram{"kw-setup-program"};
  kwtest::TempDir FWeb{"kw-setup-web"};
  kwtest::TempDir FTls{"kw-setup-tls"};
  kwtest::TempDir FBuild{"kw-setup-build"};
  int FPort = 0;
  std::unique_ptr<kwtest::TChildProcess> FServer;
  TTransferLimits FSavedLimits;
};

// Every file of a folder with its bytes, names relative.
std::map<std::string, std::string> Snapshot(const fs::path& Folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    files[fs::relative(e.path(), Folder).string()] = e.is_regular_file() ? kwtest::ReadTextFile(e.path()) : "<dir>";
  return files;
}

TEST_F(ModuleSetup, SetupsInstallOrLeaveTheInstalledModuleAsItWas) {
  // Installed today: version 5.1.0.1 with its row.
  MakeLibrary(FProgram.Path() / "libdrisket.so", "5.1.0.1");
  const TIniFile ini(ShellIniFileName());
  ini.WriteString("MODULE_HDD", "INSTALLED", "1");
  ini.WriteString("MODULE_HDD", "FILENAME", "libdrisket.so");

  // The new module: library, a data file in a folder of its own.
  const fs::path good = FBuild.Path() / "good";
  fs::create_directories(good / "share");
  MakeLibrary(good / "libdrisket.so", "5.2.0.0");
  std::string data(200000, '\0');
  std::mt19937 random(38);
  for (char& ch : data) ch = char(random());  // does not compress: the slow transfer takes a while
  kwtest::WriteFile(good / "share" / "drisket.dat", data);
  const std::string archive = TarOf(good, "good.tar.gz");
  kwtest::WriteFile(FWeb.Path() / "cut.tar.gz", archive.substr(0, archive.size() * 2 / 3));
  const std::string cut = kwtest::ReadTextFile(FWeb.Path() / "cut.tar.gz");
  // An entry that climbs out of the folder, and a link pointing out of it: Python's tarfile writes both.
  const fs::path victim = FProgram.Path().parent_path() / (FProgram.Path().filename().string() + "-victim.so");
  Shell("cd " + good.string() + " && python3 -c \"import tarfile; t = tarfile.open('" + (FWeb.Path() / "climb.tar.gz").string() +
      "', 'w:gz'); t.add('libdrisket.so'); t.add('libdrisket.so', arcname='../" + victim.filename().string() +
      "'); t.close()\"");
  Shell("cd " + good.string() + " && python3 -c \"import tarfile; t = tarfile.open('" + (FWeb.Path() / "link.tar.gz").string() +
      "', 'w:gz'); i = tarfile.TarInfo('evil.so'); i.type = tarfile.SYMTYPE; i.linkname = '/etc/passwd'; t.addfile(i);"
      " t.add('libdrisket.so'); t.close()\"");
  Shell("cd " + good.string() + " && python3 -c \"import tarfile, io; t = tarfile.open('" +
        (FWeb.Path() / "settings.tar.gz").string() + "', 'w:gz'); t.add('libdrisket.so');"
        " i = tarfile.TarInfo('halvorn.ini'); i.size = 3; t.addfile(i, io.BytesIO(b'[x]')); t.close()\"");
  const std::string settings = kwtest::ReadTextFile(FWeb.Path() / "settings.tar.gz");
  const std::string climb = kwtest::ReadTextFile(FWeb.Path() / "climb.tar.gz");
  const std::string link = kwtest::ReadTextFile(FWeb.Path() / "link.tar.gz");
  // Libraries without a version: a 4-byte ELF stub, and a program whose file has no version section.
  std::map<std::string, std::string> unversioned;
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"stub", "\x7F" "ELF"},
                                    {"program", kwtest::ReadTextFile("/bin/true")}}) {
    const fs::path pack = FBuild.Path() / name;
    fs::create_directories(pack);
    kwtest::WriteFile(pack / "libdrisket.so", bytes);
    unversioned[name] = TarOf(pack, name + ".tar.gz");
  }
  // The good archive with 256 MiB of zeros after its end blocks, inside the one compressed stream: a few
  // hundred KiB that would inflate on (an 8 MiB setup would give 8 GiB).
  Shell("(tar -cf - -C " + good.string() + " . && head -c 256M /dev/zero) | gzip -1 > " +
        (FWeb.Path() / "trailing.tar.gz").string());
  const std::string trailing = kwtest::ReadTextFile(FWeb.Path() / "trailing.tar.gz");
  const auto before = Snapshot(FProgram.Path());

  struct TCase {
    const char* Name;
    std::string Url, Sha256;
    uint64_t Size;
    bool Cancel;
    const char* Error;   // what the page shows; empty: installed
    const char* Detail;  // part of the reason given for the log
  } cases[] = {
      {"wrong SHA-256", Url("good.tar.gz"), Sha256Of(archive + "x"), 0, false, "does not match its published checksum", ""},
      {"truncated body", Url("cut/good.tar.gz"), Sha256Of(archive), 0, false, "InternetOpenUrl: ", ""},
      {"truncated body, size listed", Url("cut/good.tar.gz"), Sha256Of(archive), archive.size(), false,
       "InternetOpenUrl: ", ""},
      {"truncated archive", Url("cut.tar.gz"), Sha256Of(cut), cut.size(), false, SetupInstallFailedText, "truncated"},
      {"entry outside the folder", Url("climb.tar.gz"), Sha256Of(climb), 0, false, SetupInstallFailedText,
       "outside the folder"},
      {"link entry", Url("link.tar.gz"), Sha256Of(link), 0, false, SetupInstallFailedText, "not a plain file"},
      {"the shell's settings", Url("settings.tar.gz"), Sha256Of(settings), 0, false, SetupInstallFailedText,
       "would replace the shell's own file"},
      {"missing setup", Url("none.tar.gz"), Sha256Of(archive), 0, false, "(404)", ""},
      {"zeros past the archive's end", Url("trailing.tar.gz"), Sha256Of(trailing), 0, false, SetupInstallFailedText,
       "runs on past the archive's end"},
      {"library of 4 bytes", Url("stub.tar.gz"), Sha256Of(unversioned["stub"]), 0, false, SetupInstallFailedText,
       "carries no version"},
      {"library without a version", Url("program.tar.gz"), Sha256Of(unversioned["program"]), 0, false,
       SetupInstallFailedText, "carries no version"},
      {"cancelled", Url("slow/good.tar.gz"), Sha256Of(archive), 0, true, "", ""},
      {"installs", Url("good.tar.gz"), Sha256Of(archive), archive.size(), false, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TModuleInfo row = Modules[1];
    row.URL = c.Url;
    row.Sha256 = c.Sha256;
    row.Size = c.Size;
    TModuleSetup setup(row, FProgram.Path().string(), ShellIniFileName());
    uint64_t seen = 0;
    setup.OnProgress = [&](uint64_t Position, uint64_t) {
      seen = Position;
      if (c.Cancel && Position > 0) setup.Cancel();
      return true;
    };
    std::string error;
    const bool installed = setup.Run(error);
    const bool expectInstalled = std::string(c.Name) == "installs";
    EXPECT_EQ(installed, expectInstalled) << error << " / " << setup.Detail;
    EXPECT_EQ(setup.Cancelled(), c.Cancel);
    if (!expectInstalled && !c.Cancel) {
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
      EXPECT_NE(setup.Detail.find(c.Detail), std::string::npos) << setup.Detail;
    }
    if (c.Cancel) EXPECT_LT(seen, archive.size());
    if (!expectInstalled) {
      EXPECT_EQ(Snapshot(FProgram.Path()), before);
      EXPECT_FALSE(fs::exists(victim));
    }
    // Nothing is left beside the program, and no temporary setup stays behind.
    for (const auto& e : fs::directory_iterator(FProgram.Path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kwsetup")) << e.path();
  }

  // The installed module: new files in place, the row written, the catalog sees the new version.
  EXPECT_EQ(kwtest::ReadTextFile(FProgram.Path() / "libdrisket.so"), kwtest::ReadTextFile(good / "libdrisket.so"));
  EXPECT_EQ(kwtest::ReadTextFile(FProgram.Path() / "share" / "drisket.dat"), data);
  EXPECT_EQ(TIniFile(ShellIniFileName()).ReadString("MODULE_HDD", "FILENAME"), "libdrisket.so");
  ReloadInstalledModules();
  for (int i : {0, 1, 4, 5}) {
    EXPECT_TRUE(Modules[i].Installed);
    EXPECT_EQ(Modules[i].InstalledVersion[1], 2);
  }
}

// Every pass over the archive asks between its blocks whether to stop; the first yes ends the unpacking
// there (at its start, half-way, or just before the files go in place), and nothing of the program folder
// has changed.
TEST_F(ModuleSetup, ACancelEndsTheUnpackingAtOnceAndChangesNothing) {
  MakeLibrary(FProgram.Path() / "libdrisket.so", "5.1.0.1");
  const fs::path pack = FBuild.Path() / "big";
  fs::create_directories(pack);
  MakeLibrary(pack / "libdrisket.so", "5.2.0.0");
  Shell("head -c 32M /dev/zero > " + (pack / "drisket.dat").string());
  const std::string archive = (FBuild.Path() / "big.tar.gz").string();
  Shell("tar -czf " + archive + " -C " + pack.string() + " .");
  fs::remove(pack / "drisket.dat");
  const auto before = Snapshot(FProgram.Path());

  uint32_t asks = 0, cancelAt = 0;
  TArchiveLimits limits;
  limits.Cancelled = [&] { return ++asks == cancelAt; };
  std::string library, detail;
  {
    kwtest::TempDir scratch{"kw-setup-scratch"};
    ASSERT_TRUE(UnpackModuleArchive(archive, scratch.Path().string(), "", library, detail, limits)) << detail;
  }
  const uint32_t all = asks;
  ASSERT_GT(all, 3u * 32 * 1024 * 1024 / (1 << 17)) << "three passes over 32 MiB ask every block or so";
  for (const uint32_t at : {1u, all / 2, all}) {
    SCOPED_TRACE(at);
    asks = 0;
    cancelAt = at;
    EXPECT_FALSE(UnpackModuleArchive(archive, FProgram.Path().string(), "", library, detail, limits));
    EXPECT_EQ(detail, "cancelled");
    EXPECT_EQ(asks, at) << "the unpacking goes on after it was told to stop";
    EXPECT_EQ(Snapshot(FProgram.Path()), before);
    for (const auto& e : fs::directory_iterator(FProgram.Path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".kwsetup")) << e.path();
  }
}

// Counts the peak of this process's resident memory afresh from now.
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}
// A size of /proc/self/status ("VmRSS:", "VmHWM:" for the peak), in bytes.
uint64_t ResidentMemory(const char* Field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(Field)) return std::stoull(line.substr(std::strlen(Field))) * 1024;
  return 0;
}

// Gzip streams that read on without giving the archive's bytes: 64 MiB of empty members after the archive
// or between two members of it, or a gzip comment as long. Each is refused once it has read a little more
// than gzip's framing may take, holding none of it in memory. Where the bounds are raised so that it reads
// on, a Cancel ends the unpacking within half a second, whatever the stream gives meanwhile.
TEST(ModuleArchive, StreamsThatReadOnWithoutGivingBytesAreRefusedAndEndAtACancel) {
  kwtest::TempDir build{"kw-setup-streams"};
  const fs::path pack = build.Path() / "pack";
  fs::create_directories(pack);
  MakeLibrary(pack / "libdrisket.so", "5.2.0.0");
  std::string data(300000, '\0');
  std::mt19937 random(7);
  for (char& ch : data) ch = char(random());
  kwtest::WriteFile(pack / "drisket.dat", data);
  const fs::path tar = build.Path() / "pack.tar";
  ASSERT_NO_FATAL_FAILURE(Shell("tar -cf " + tar.string() + " -C " + pack.string() + " ."));
  const std::string plain = kwtest::ReadTextFile(tar);
  // Members as gzip writes them; -n keeps the header at its 10 bytes, without a name.
  const auto gzip = [&](const std::string& Bytes) {
    kwtest::WriteFile(build.Path() / "member", Bytes);
    Shell("gzip -n -c < " + (build.Path() / "member").string() + " > " + (build.Path() / "member.gz").string());
    return kwtest::ReadTextFile(build.Path() / "member.gz");
  };
  const std::string whole = gzip(plain), empty = gzip(""), first = gzip(plain.substr(0, plain.size() / 2)),
                    second = gzip(plain.substr(plain.size() / 2));
  ASSERT_EQ(empty.size(), 20u);
  ASSERT_EQ(whole[3], 0) << "a header without optional fields";
  // How often the archive alone asks whether to stop: a Cancel at more asks than that comes in the junk.
  int archiveAsks = 0;
  {
    kwtest::WriteFile(build.Path() / "whole.tar.gz", whole);
    kwtest::TempDir scratch{"kw-setup-streams-scratch"};
    TArchiveLimits counting;
    counting.Cancelled = [&] { return ++archiveAsks < 0; };
    std::string library, detail;
    ASSERT_TRUE(UnpackModuleArchive((build.Path() / "whole.tar.gz").string(), scratch.Path().string(), "", library,
                                    detail, counting))
        << detail;
  }
  // FCOMMENT: a zero-ended comment comes before the deflated data.
  std::string commented = whole.substr(0, 10);
  commented[3] = 0x10;
  struct TCase {
    const char* Name;
    std::string Before, Junk, After;  // the junk's unit, repeated
    const char* Detail;
  } cases[] = {
      {"empty members after the archive", whole, empty, "", "the compressed stream runs on past the archive's end"},
      {"empty members inside the archive", first, empty, second, "the compressed stream reads on without giving"},
      {"a long comment", commented, "c", std::string(1, '\0') + whole.substr(10),
       "the compressed stream reads on without giving"},
  };
  // A case's setup with Size bytes of its junk, written a MiB at a time.
  const auto writeSetup = [](const fs::path& Path, const TCase& C, size_t Size) {
    std::ofstream f(Path, std::ios::binary | std::ios::trunc);
    f << C.Before;
    const size_t perBlock = std::max<size_t>(1, (1 << 20) / C.Junk.size());
    std::string block;
    for (size_t i = 0; i < perBlock; ++i) block += C.Junk;
    for (size_t left = Size / C.Junk.size(); left > 0;) {
      const size_t n = std::min(left, perBlock);
      f.write(block.data(), std::streamsize(n * C.Junk.size()));
      left -= n;
    }
    f << C.After;
    return bool(f);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // What gzip itself reads as the archive, made the same way with a little of the junk.
    const fs::path file = build.Path() / "setup.tar.gz";
    ASSERT_TRUE(writeSetup(file, c, 4000));
    ASSERT_NO_FATAL_FAILURE(Shell("gzip -dc < " + file.string() + " | cmp -s - " + tar.string()));
    ASSERT_TRUE(writeSetup(file, c, 64 << 20));

    kwtest::TempDir program{"kw-setup-streams-program"};
    MakeLibrary(program.Path() / "libdrisket.so", "5.1.0.1");
    const auto before = Snapshot(program.Path());
    std::string library, detail;
    ASSERT_TRUE(ResetPeakMemory());
    const uint64_t resident = ResidentMemory("VmRSS:");
    EXPECT_FALSE(UnpackModuleArchive(file.string(), program.Path().string(), "", library, detail));
    EXPECT_NE(detail.find(c.Detail), std::string::npos) << detail;
    EXPECT_LT(ResidentMemory("VmHWM:"), resident + (8 << 20)) << "the stream's junk is held in memory";
    EXPECT_TRUE(Snapshot(program.Path()) == before) << "the program folder changed";

    // Bounds raised: the stream reads on until the Cancel, given from another thread as the page's Cancel
    // is, once the unpacking has asked more often than the archive alone does, or 200 ms after its start.
    // From the Cancel to the end: half a second of this thread's own work, and twice that on the clock,
    // which also counts the waits of a sanitized build for one of two busy cores.
    using Clock = std::chrono::steady_clock;
    clockid_t worker;
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &worker), 0);
    const auto workDone = [&] {
      timespec t{};
      clock_gettime(worker, &t);
      return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    TArchiveLimits limits;
    limits.TrailingBytes = limits.FramingBytes = uint64_t(1) << 40;
    std::mutex lock;
    std::condition_variable asked;
    int asks = 0;
    std::atomic<bool> cancel{false};
    limits.Cancelled = [&] {
      {
        std::lock_guard<std::mutex> l(lock);
        ++asks;
      }
      asked.notify_all();
      return cancel.load();
    };
    const Clock::time_point start = Clock::now();
    Clock::time_point cancelledAt;
    double workAtCancel = 0;
    std::thread canceller([&] {
      std::unique_lock<std::mutex> l(lock);
      asked.wait_until(l, start + std::chrono::milliseconds(200), [&] { return asks > archiveAsks + 10; });
      cancelledAt = Clock::now();
      workAtCancel = workDone();
      cancel = true;
    });
    const bool installed = UnpackModuleArchive(file.string(), program.Path().string(), "", library, detail, limits);
    const Clock::time_point endedAt = Clock::now();
    const double workAtEnd = workDone();
    canceller.join();
    EXPECT_FALSE(installed);
    EXPECT_EQ(detail, "cancelled");
    EXPECT_LT(workAtEnd - workAtCancel, 0.5) << "the unpacking's own work from the Cancel to its end";
    EXPECT_LT(std::chrono::duration<double>(endedAt - cancelledAt).count(), 2 * 0.5) << "from the Cancel to the end";
    EXPECT_TRUE(Snapshot(program.Path()) == before) << "the program folder changed";
  }
}

TEST_F(ModuleSetup, TheUpdateListNamesSizeAndLibraryOfASetup) {
  const fs::path pack = FBuild.Path() / "pack";
  fs::create_directories(pack);
  MakeLibrary(pack / "libmorrowcap.so", "5.3.0.2");
  MakeLibrary(pack / "libhelper.so", "1.0.0.0");
  const std::string archive = TarOf(pack, "system.tar.gz");
  TMemIniFile list;
  list.SetText("[V5_MAIN]\nVERSION=5.1.0.1\nSHA256=" + Sha256Of("x") + "\nSIZE=4096\n[MODULE_SYSTEM]\nURL=" +
               Url("system.tar.gz") + "\nVERSION=5.3.0.2\nSHA256=" + Sha256Of(archive) +
               "\nSIZE=" + std::to_string(archive.size()) + "\nFILENAME=libmorrowcap.so\n"
               "[MODULE_CD]\nURL=" + Url("system.tar.gz") + "\nSHA256=" + Sha256Of(archive) + "\n");
  LoadModulesUpdateInfo(list);
  EXPECT_EQ(Modules[6].Size, archive.size());
  EXPECT_EQ(Modules[6].SetupFileName, "libmorrowcap.so");
  EXPECT_EQ(Modules[2].Size, 0u);  // an older list without sizes still reads
  TUpdateCheck check;
  check.ParseUpdateList("[V5_MAIN]\nVERSION=5.1.0.1\nSIZE=4096\n");
  EXPECT_EQ(check.ClientSetupSize, 4096u);

  // Two libraries and no name in the list: which one the row should name is unknown, so nothing happens.
  std::string error;
  TModuleSetup ambiguous(Modules[2], FProgram.Path().string(), ShellIniFileName());
  EXPECT_FALSE(ambiguous.Run(error));
  EXPECT_EQ(error, SetupInstallFailedText);
  EXPECT_NE(ambiguous.Detail.find("more than one library"), std::string::npos) << ambiguous.Detail;
  EXPECT_FALSE(fs::exists(FProgram.Path() / "libmorrowcap.so"));

  TModuleSetup named(Modules[6], FProgram.Path().string(), ShellIniFileName());
  ASSERT_TRUE(named.Run(error)) << error << " / " << named.Detail;
  EXPECT_EQ(named.Library, "libmorrowcap.so");
  ReloadInstalledModules();
  EXPECT_TRUE(Modules[6].Installed);
  EXPECT_EQ(Modules[6].InstalledVersion[1], 3);
}

// Runs the event loop until Done or 60 seconds.
void RunUntil(const std::function<bool()>& Done) { (void)QTest::qWaitFor(Done, 60000); }

TEST_F(ModuleSetup, TheDownloadPageEndsOnceInSuccessOrFailure) {
  const fs::path pack = FBuild.Path() / "pack";
  fs::create_directories(pack);
  MakeLibrary(pack / "libdrisket.so", "5.2.0.0");
  std::string big(100000, '\0');
  std::mt19937 random(7);
  for (char& ch : big) ch = char(random());
  kwtest::WriteFile(pack / "data.bin", big);
  const std::string archive = TarOf(pack, "hdd.tar.gz");

  struct TCase {
    const char* Name;
    std::string Url, Sha256;
    int CancelAnswers;  // 0: no cancel; 1: asked and declined, then the setup ends; 2: declined, then agreed
    bool Success;
    const char* Shown;
  } cases[] = {
      {"installs", Url("hdd.tar.gz"), Sha256Of(archive), 0, true, ""},
      {"wrong checksum", Url("hdd.tar.gz"), Sha256Of("x"), 0, false, "does not match its published checksum"},
      {"cancel declined", Url("slow/hdd.tar.gz"), Sha256Of(archive), 1, true, ""},
      {"cancelled", Url("slow/hdd.tar.gz"), Sha256Of(archive), 2, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(ShellIniFileName());
    fs::remove(FProgram.Path() / "libdrisket.so");
    ReloadInstalledModules();
    Modules[1].URL = c.Url;
    Modules[1].Sha256 = c.Sha256;
    Modules[1].Size = 0;
    int successes = 0, failures = 0, asked = 0;
    QString shown;
    {
      TfrModuleDownload page;
      page.resize(640, 420);
      page.OnSuccess = [&](TfrBaseFrame*) { ++successes; };
      page.OnFailure = [&](TfrBaseFrame*) { ++failures; };
      page.ShowError = [&](const QString& Text) { shown = Text; };
      QSignalSpy ended(&page, &TfrModuleDownload::workerEnded);
      ASSERT_TRUE(page.Init(1));
      EXPECT_EQ(page.TextLabel->text(), "Downloading Deleted File Recovery module...");
      EXPECT_EQ(page.TimeLabel->text(), "Estimated Time Left: Calculating...");
      page.show();
      // The real question is answered: No first, then Yes.
      for (int k = 0; k < c.CancelAnswers; ++k) {
        RunUntil([&] { return page.ProgressBar->value() > 0 || successes + failures > 0; });
        page.CancelButton->click();
        QMessageBox* question = page.CancelQuestion;
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->text(), "Cancel download?");
        ++asked;
        question->button(k == 1 ? QMessageBox::Yes : QMessageBox::No)->click();
      }
      RunUntil([&] { return successes + failures > 0; });
      // The worker's own end reaches the page too; after a cancel the page has finished and ignores it.
      KW_TRY_EQ(ended.count(), 1, 60000);
      if (c.Success) page.grab().save(QString(KW_BIN_DIR) + "/../screenshots/module-download-page.png");
    }  // the page stops and waits for its worker; a late outcome reaches nobody
    QCoreApplication::processEvents();
    EXPECT_EQ(successes, c.Success ? 1 : 0);
    EXPECT_EQ(failures, c.Success ? 0 : 1);
    EXPECT_EQ(asked, std::min(c.CancelAnswers, 2));
    EXPECT_NE(shown.toStdString().find(c.Shown), std::string::npos) << shown.toStdString();
    EXPECT_EQ(shown.isEmpty(), *c.Shown == 0);
    // The page reloaded the catalog: the module is there exactly after a good setup.
    EXPECT_EQ(Modules[1].Installed, c.Success);
    EXPECT_EQ(fs::exists(FProgram.Path() / "libdrisket.so"), c.Success);
  }
}

// The shell's own modules page downloads a module; Cancel is clicked and the download ends before the
// question is answered. The page goes when its module loads, and its question with it: nothing is left
// open for a late answer, and nothing runs on in a freed question.
TEST_F(ModuleSetup, ADownloadEndingWhileItsCancelQuestionIsOpenTakesTheQuestionAlong) {
  const fs::path pack = FBuild.Path() / "pack";
  fs::create_directories(pack);
  MakeLibrary(pack / "libdrisket.so", "5.2.0.0");
  std::string data(60000, '\0');
  std::mt19937 random(11);
  for (char& ch : data) ch = char(random());  // the slow transfer takes a while
  kwtest::WriteFile(pack / "data.bin", data);
  const std::string archive = TarOf(pack, "hdd.tar.gz");
  // The shell's pages take its resources' logos; the other tests here keep their own.
  struct TKeepLogos {
    TLogoSource Saved = ModuleLogoSource();
    ~TKeepLogos() { ModuleLogoSource() = Saved; }
  } keepLogos;
  fs::remove(ShellIniFileName());
  ReloadInstalledModules();
  Modules[1].URL = Url("slow/hdd.tar.gz");
  Modules[1].Sha256 = Sha256Of(archive);
  Modules[1].Size = 0;

  TfrMain main;
  QStringList errors;
  main.ShowError = [&](const QString& Text) { errors << Text; };
  main.resize(800, 600);
  main.show();
  main.SelectTab(1);
  ASSERT_EQ(main.PageState, psModuleNotInstalled);
  auto* offer = qobject_cast<TfrModuleNotInstalled*>(main.CurrentPage.data());
  ASSERT_NE(offer, nullptr);
  offer->YesButton->click();
  ASSERT_EQ(main.PageState, psModuleDownload);
  QPointer<TfrModuleDownload> page = qobject_cast<TfrModuleDownload*>(main.CurrentPage.data());
  ASSERT_FALSE(page.isNull());
  RunUntil([&] { return !page || page->ProgressBar->value() > 0; });
  ASSERT_FALSE(page.isNull()) << "the download ended before Cancel could be clicked";

  // A user who answers only after the download has ended: any "Cancel download?" still open then is
  // answered No.
  bool answeredLate = false;
  QTimer late;
  QObject::connect(&late, &QTimer::timeout, [&] {
    if (page) return;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text() == "Cancel download?") {
        answeredLate = true;
        box->button(QMessageBox::No)->click();
      }
  });
  late.start(10);
  page->CancelButton->click();
  QPointer<QMessageBox> question = page ? page->findChild<QMessageBox*>() : nullptr;
  ASSERT_FALSE(question.isNull());
  EXPECT_TRUE(question->isVisible());
  RunUntil([&] { return !page; });
  ASSERT_TRUE(page.isNull()) << "the download did not end";
  QCoreApplication::processEvents();
  late.stop();
  EXPECT_TRUE(question.isNull());
  EXPECT_FALSE(answeredLate);
  // The download was not cancelled: the module is installed and its tab moved on from the download.
  EXPECT_TRUE(Modules[1].Installed);
  EXPECT_TRUE(fs::exists(FProgram.Path() / "libdrisket.so"));
  EXPECT_NE(main.PageState, psModuleDownload);
}

TEST(ModulePages, TextsOfTheOfferPages) {
  ResetModules();
  Modules[4].LatestVersion[0] = 5, Modules[4].LatestVersion[1] = 3, Modules[4].LatestVersion[2] = 1;
  TfrModuleNotAvailable none;
  TfrModuleNotInstalled offer;
  TfrNewVersion upgrade;
  TfrDownloadInProgress busy;
  struct TCase {
    TfrBaseWithLogo* Page;
    uint8_t Row;
    const char* Text;
    const char* Prompt;
  } cases[] = {
      {&none, 2, "CD and DVD Recovery module is not available for download at this moment.", ""},
      {&offer, 3, "E-mail Recovery module is not installed.", "Would you like to download and install this module now?"},
      {&upgrade, 4, "A newer version of the Photo and Music Recovery module is available (version 5.3.1).",
       "Would you like to download and install this free upgrade now?"},
      {&busy, 5, "Module Mac Partition Recovery comes with another module you are downloading right now.", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_TRUE(c.Page->Init(c.Row));
    EXPECT_EQ(c.Page->Row, c.Row);
    EXPECT_EQ(c.Page->TextLabel->text().toStdString(), c.Text);
    EXPECT_EQ(c.Page->PromptLabel->text().toStdString(), c.Prompt);
    // A real picture from the icon theme: many colours, not a blank.
    const QImage logo = c.Page->LogoImage->pixmap().toImage();
    ASSERT_FALSE(logo.isNull());
    std::set<QRgb> colours;
    for (int y = 0; y < logo.height(); y += 2)
      for (int x = 0; x < logo.width(); x += 2) colours.insert(logo.pixel(x, y));
    EXPECT_GT(colours.size(), 20u);
  }
  ASSERT_TRUE(none.Init(1));
  EXPECT_FALSE(none.PromptLabel->text().isEmpty());
  // Install and decline raise their events.
  int installs = 0, declines = 0;
  offer.OnInstall = upgrade.OnInstall = [&](TfrBaseFrame*) { ++installs; };
  upgrade.OnDecline = [&](TfrBaseFrame*) { ++declines; };
  offer.YesButton->click();
  upgrade.YesButton->click();
  upgrade.NoButton->click();
  EXPECT_EQ(installs, 2);
  EXPECT_EQ(declines, 1);
  upgrade.resize(640, 420);
  upgrade.show();
  // Nothing overlaps: logo, text, prompt and buttons follow one another down the page.
  const int logoBottom = upgrade.LogoImage->geometry().bottom();
  EXPECT_LT(logoBottom, upgrade.TextLabel->geometry().top());
  EXPECT_LT(upgrade.TextLabel->geometry().bottom(), upgrade.PromptLabel->geometry().top());
  EXPECT_LT(upgrade.PromptLabel->geometry().bottom(), upgrade.YesButton->mapTo(&upgrade, QPoint(0, 0)).y());
  upgrade.grab().save(QString(KW_BIN_DIR) + "/../screenshots/module-upgrade-offer.png");
  // The download page: Cancel M from the right and bottom, the bar M from both sides and M above the
  // button's line, the time text at the bar's left on that line.
  TfrModuleDownload download;
  download.resize(640, 420);
  download.show();
  QCoreApplication::processEvents();
  const int m = 16 * download.logicalDpiX() / 96;
  const QRect bar = download.ProgressBar->geometry(), cancel = download.CancelButton->geometry(),
              time = download.TimeLabel->geometry();
  EXPECT_EQ(cancel.right(), 640 - m - 1);
  EXPECT_EQ(cancel.bottom(), 420 - m - 1);
  EXPECT_EQ(bar.left(), m);
  EXPECT_EQ(bar.right(), 640 - m - 1);
  EXPECT_EQ(bar.bottom() + 1 + m, cancel.top());
  EXPECT_EQ(time.left(), bar.left());
  EXPECT_LT(time.right(), cancel.left());
  EXPECT_EQ(time.center().y(), cancel.center().y());
  ResetModules();
}

TEST(ModuleSetupText, TimeLeftShowsHoursPastFiftyNineMinutes) {
  struct TCase {
    uint32_t Elapsed;
    uint64_t Position, Total;
    const char* Text;
  } cases[] = {
      {8000, 100, 1000000, ""},
      {60000, 500000, 1000000, "Estimated Time Left: 1 min. remaining..."},
      {60000, 1000000, 1000000, "Estimated Time Left: less than one minute remaining..."},
      {60000, 1000, 60000, "Estimated Time Left: 59 min. remaining..."},
      {60000, 1000, 61000, "Estimated Time Left: 1 hr. 0 min. remaining..."},
      {60000, 1000, 76000, "Estimated Time Left: 1 hr. 15 min. remaining..."},
      {60000, 1, 1000000, "Estimated Time Left: 16666 hr. 39 min. remaining..."},
  };
  for (const TCase& c : cases) EXPECT_EQ(ModuleTimeLeftText(c.Elapsed, c.Position, c.Total), c.Text) << c.Total;
}

}  // namespace
