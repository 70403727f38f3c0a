// The exports, exercised through libtessivar.so loaded afresh in a child process per test.
#include "partaccess/TessivarExports.h"

#include "partaccess/DriveAccess.h"
#include "partaccess/DriveEnum.h"
#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace patest;

namespace {

const std::vector<std::string> kExportNames = {
    "Init", "StartScan", "TerminateScan", "GetScanInfo", "GetPartitionsList", "GetPartitionContent",
    "GetDriveInfo", "IsDriveSystemDrive", "WriteMbr", "WriteMasterBootRecord", "CompileMbr", "BuildBootRecord",
    "ReadBootRecord", "FatRecoverBootRecord", "SelectBootId", "GetSupportedBootType", "GetSupportedOsName",
    "GetBootblockNameName", "SaveBackupFile", "LoadBackupFile", "AplyUndoFile", "GetUndoFileInfo",
    "GetUndoFileName", "GetBackupType", "SetBackupType", "GetBackupLocalFolder", "SetBackupLocalFolder",
    "GetBackupFtpFolder", "SetBackupFtpFolder", "GetFtpUserName", "SetFtpUserName", "GetFtpUserPassword",
    "SetFtpUserPassword"};

std::string TraceText(const TempDir& home) { return ReadFile(home.Path() / "kestrelwyn" / "kwyn.log.txt"); }

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// Rows of the library's table as GetDriveInfo gives them.
std::vector<TDriveInfo> DriveInfos(Lib& lib) {
  std::vector<TDriveInfo> rows;
  for (int32_t id = 0;; ++id) {
    TDriveInfo info{};
    if (!LIBFN(lib, GetDriveInfo)(id, &info)) break;
    rows.push_back(info);
  }
  return rows;
}

}  // namespace

TEST(ExportsTest, ExactlyTheThirtyThreeNamesLeaveTheLibrary) {
  ASSERT_TRUE(fs::exists(LibraryPath()));
  KW_REQUIRE_TOOLS("nm");
  CommandResult r = patest::Run("nm -D --defined-only --format=posix '" + LibraryPath() + "'");
  ASSERT_EQ(r.Status, 0) << r.Output;
  std::set<std::string> exported;
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.empty()) exported.insert(name);
  }
  EXPECT_EQ(exported, std::set<std::string>(kExportNames.begin(), kExportNames.end()));

  // It stands alone: only the C and C++ runtime libraries are needed, and libcurl for the FTP transfer
  // of undo files.
  if (HaveTool("readelf")) {
    CommandResult d = patest::Run("readelf -d '" + LibraryPath() + "'");
    std::regex needed(R"(\(NEEDED\).*\[([^\]]+)\])");
    std::istringstream dl(d.Output);
    int count = 0;
    for (std::string line; std::getline(dl, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, needed)) continue;
      ++count;
      std::string lib = m[1];
      bool runtime = lib.rfind("libstdc++", 0) == 0 || lib.rfind("libc.", 0) == 0 || lib.rfind("libm.", 0) == 0 ||
                     lib.rfind("libgcc_s", 0) == 0 || lib.rfind("ld-linux", 0) == 0 || lib.rfind("libpthread", 0) == 0 ||
                     lib.rfind("libdl", 0) == 0 || lib.rfind("libclang_rt", 0) == 0 ||
                     lib.rfind("libcurl", 0) == 0;
      EXPECT_TRUE(runtime) << lib;
    }
    EXPECT_GT(count, 0) << d.Output;
  }

  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
    for (const auto& name : kExportNames)
      if (!dlsym(lib.Handle, name.c_str())) err += "missing " + name + "\n";
    if (dlsym(lib.Handle, "BuildNtfsBootBlock")) err += "BuildNtfsBootBlock must not be exported\n";
  });
  EXPECT_EQ(err, "");
}

TEST(ExportsTest, FirstGetDriveInfoBuildsTheTable) {
  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
    std::vector<TDriveInfo> rows = DriveInfos(lib);
    TDriveInfo untouched{};
    PA_CHECK(err, LIBFN(lib, GetDriveInfo)(int32_t(rows.size()), &untouched) == 0);
    PA_CHECK(err, AllZero(&untouched, sizeof untouched));
    PA_CHECK(err, LIBFN(lib, GetDriveInfo)(-1, &untouched) == 0);
    PA_CHECK(err, LIBFN(lib, GetDriveInfo)(0, nullptr) == 0);
    for (const auto& r : rows) {
      PA_CHECK(err, r.iDriveType == 1 || r.iDriveType == 3);
      PA_CHECK(err, r.oNameShort[0] != '\0');
      PA_CHECK(err, r.iDriveLength[0] != '\0');
    }
    // A second Init adds nothing.
    PA_CHECK(err, LIBFN(lib, Init)(0) == 1);
    PA_CHECK(err, DriveInfos(lib).size() == rows.size());
  });
  EXPECT_EQ(err, "");
  std::string trace = TraceText(home);
  size_t enter = trace.find("    Enter: GetDriveInfo \n");
  size_t notInited = trace.find("        The List isn't inited \r\n");
  size_t init = trace.find("Enter: Init \n");
  ASSERT_NE(enter, std::string::npos) << trace;
  EXPECT_LT(enter, notInited);
  EXPECT_LT(notInited, init);
  EXPECT_NE(trace.find("    Enter: XpGetPhysicalDrivesList \n"), std::string::npos);
  EXPECT_NE(trace.find("The Drives list isn't empty. Exit"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((home.Path() / "kestrelwyn" / "kwyn.log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ExportsTest, ProgramEndsCleanlyAfterUse) {
  TempDir home;
  std::string err = RunWithLibrary(
      home.Path(),
      [](Lib& lib, std::string& err) {
        TDriveInfo info{};
        LIBFN(lib, GetDriveInfo)(0, &info);
        PA_CHECK(err, LIBFN(lib, Init)(0) == 1);
      },
      true);
  EXPECT_EQ(err, "");
  std::string trace = TraceText(home);
  EXPECT_NE(trace.find("Leave: Init \n"), std::string::npos);
}

TEST(ExportsTest, TraceIsRecreatedAtEveryLoadAndHidesThePassword) {
  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
    char msg[256] = {};
    PA_CHECK(err, LIBFN(lib, SaveBackupFile)(3, 0x100000005ull, 1, "/backups", "note", 1, "anna", "hunter2", msg,
                                             sizeof msg) == 0);
    PA_CHECK(err, std::string(msg) == "Bad Physical Drive Id");  // no drive table yet
  });
  EXPECT_EQ(err, "");
  std::string trace = TraceText(home);
  // The whole sector number, not its low 32 bits: a trace of a disk over 2 TiB names the sector it read.
  EXPECT_EQ(trace,
            "SaveBackupFile: iDriveId: 3, iStartSector: 4294967301, iSectorsCnt: 1, pPathToFiles: /backups, "
            "pNotifyMsg: note, "
            "iBackupType: 1, pFtpUserName: anna, pFtpUserPasswd: *** \r\n");
  err = RunWithLibrary(home.Path(), [](Lib& lib, std::string&) { LIBFN(lib, IsDriveSystemDrive)(77); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(TraceText(home), "IsDriveSystemDrive: DriveId: 77 \r\n");
  // A password inside an FTP folder URL is hidden as well.
  err = RunWithLibrary(home.Path(), [](Lib& lib, std::string&) {
    char msg[64];
    LIBFN(lib, SaveBackupFile)(3, 0, 1, "ftp://anna:hunter2@host/undo/", "note", 2, "", "", msg, sizeof msg);
  });
  EXPECT_EQ(err, "");
  trace = TraceText(home);
  EXPECT_NE(trace.find("pPathToFiles: ftp://anna:***@host/undo/,"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("hunter2"), std::string::npos);
}

TEST(ExportsTest, InitTracesAtTheCallersDepth) {
  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
    PA_CHECK(err, LIBFN(lib, Init)(2) == 1);
  });
  EXPECT_EQ(err, "");
  std::string trace = TraceText(home);
  EXPECT_EQ(trace.rfind("        Enter: Init \n            Enter: AllignBuffer \n", 0), 0u) << trace;
  EXPECT_NE(trace.find("            Enter: XpGetPhysicalDrivesList \n"), std::string::npos);
  std::string last = "\n        Leave: Init \n";
  ASSERT_GE(trace.size(), last.size());
  EXPECT_EQ(trace.substr(trace.size() - last.size()), last) << trace;
}

TEST(ExportsTest, WithoutATraceFolderEverythingStillWorks) {
  TempDir home;
  fs::path blocker = home.Path() / "not-a-folder";
  WriteFile(blocker, "x");
  std::string err = RunWithLibrary(blocker, [](Lib& lib, std::string& err) {
    PA_CHECK(err, LIBFN(lib, Init)(0) == 1);
    char buf[8];
    PA_CHECK(err, LIBFN(lib, GetSupportedBootType)(5, buf, sizeof buf) == 1);
    TDriveInfo info{};
    PA_CHECK(err, LIBFN(lib, GetDriveInfo)(-1, &info) == 0);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(blocker), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.Path()), fs::directory_iterator()), 1);
}

TEST(ExportsTest, FixedAnswersAndFailuresOfTheSearchBootRecordAndUndoEntries) {
  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    PA_CHECK(err, LIBFN(lib, GetSupportedBootType)(1023, buf, sizeof buf) == 1);
    PA_CHECK(err, AllZero(buf, sizeof buf));
    memset(buf, 'x', sizeof buf);
    PA_CHECK(err, LIBFN(lib, GetSupportedBootType)(1024, buf, sizeof buf) == 0);
    PA_CHECK(err, AllZero(buf, sizeof buf));
    PA_CHECK(err, LIBFN(lib, GetSupportedBootType)(-3, nullptr, 0) == 1);
    PA_CHECK(err, LIBFN(lib, GetScanInfo)(nullptr) == 1);
    PA_CHECK(err, LIBFN(lib, BuildBootRecord)(0, 0) == 1);
    size_t rows = DriveInfos(lib).size();
    PA_CHECK(err, LIBFN(lib, WriteMasterBootRecord)(int32_t(rows)) == 0);
    PA_CHECK(err, LIBFN(lib, WriteMasterBootRecord)(-1) == 1);
    PA_CHECK(err, LIBFN(lib, IsDriveSystemDrive)(int32_t(rows)) == 0);

    TScanThreadParams scan{};
    scan.iPartitionType = 0;
    PA_CHECK(err, LIBFN(lib, GetPartitionContent)(&scan) == 0);
    PA_CHECK(err, std::string(scan.oNotifyMsg) == "Bad parameters");
    scan = {};
    scan.iPartitionType = 2;
    memset(&scan.oPartitionInfo, 0xCC, sizeof scan.oPartitionInfo);
    PA_CHECK(err, LIBFN(lib, GetPartitionContent)(&scan) == 1);  // no search yet: 64 zero bytes
    PA_CHECK(err, AllZero(&scan.oPartitionInfo, sizeof scan.oPartitionInfo));
    scan = {};
    scan.iPartitionType = 1;
    scan.iDriveId = uint32_t(rows);
    PA_CHECK(err, LIBFN(lib, GetPartitionContent)(&scan) == 0);
    PA_CHECK(err, std::string(scan.oNotifyMsg) == "Bad Physical Drive Id");
    PA_CHECK(err, LIBFN(lib, GetPartitionContent)(nullptr) == 0);

    // The search, boot-record and undo entries on a drive id outside the table: each failure says what.
    scan = {};
    scan.iDriveId = uint32_t(rows);
    scan.iPrecigionType = 1;
    PA_CHECK(err, LIBFN(lib, StartScan)(&scan) == 1);
    for (int i = 0; i < 200 && __atomic_load_n(&scan.bIsThreadActive, __ATOMIC_ACQUIRE) != 0; ++i) usleep(50000);
    PA_CHECK(err, scan.bIsThreadActive == 0 && scan.iErrorCode == 1);
    PA_CHECK(err, std::string(scan.oNotifyMsg) == "General Error: 0xA50062");
    PA_CHECK(err, LIBFN(lib, TerminateScan)(&scan) == 1);
    PA_CHECK(err, LIBFN(lib, StartScan)(nullptr) == 0);
    TPartitionsList list;
    memset(&list, 0xAB, sizeof list);
    PA_CHECK(err, LIBFN(lib, GetPartitionsList)(int32_t(rows), &list) == 0);
    PA_CHECK(err, AllZero(&list, sizeof list));
    // A drive id equal to the row count: failed, every text empty, no job started.
    TFatRecoveryThreadState fat{};
    fat.iDriveId = uint32_t(rows);
    PA_CHECK(err, LIBFN(lib, FatRecoverBootRecord)(&fat) == 0);
    PA_CHECK(err, fat.iRecoveryDone == 101 && fat.iIsThreadActive == 0);
    PA_CHECK(err, fat.oMsgStep1[0] == 0 && fat.oMsgStep2[0] == 0 && fat.oMsgStep3[0] == 0 && fat.oMsgStep4[0] == 0);
    PA_CHECK(err, LIBFN(lib, CompileMbr)(1, nullptr, 0) == 0);  // nothing read yet

    auto fails = [&](int32_t result, const char* msg, const char* text) {
      PA_CHECK(err, result == 0);
      PA_CHECK(err, std::string(msg) == text);
    };
    char msg[256];
    int32_t start = -1, count = -1;
    fails(LIBFN(lib, SelectBootId)(126, 0, &start, &count, msg, sizeof msg), msg, "Wrong Operating System");
    fails(LIBFN(lib, ReadBootRecord)(int32_t(rows), msg, sizeof msg), msg, "Bad Physical Drive Id");
    fails(LIBFN(lib, WriteMbr)(int32_t(rows), msg, sizeof msg), msg, "Bad Physical Drive Id");
    fails(LIBFN(lib, LoadBackupFile)("/nonexistent", msg, sizeof msg), msg, "Can't open the Backup file");
    fails(LIBFN(lib, AplyUndoFile)(1, "", "", "", 0, 0, msg, sizeof msg), msg, "Internal Error. Cannot read the Undo File");
    char a[8], b[8], c[8], d[8], e[8];
    fails(LIBFN(lib, GetUndoFileInfo)(0, a, 8, b, 8, c, 8, d, 8, e, 8, msg, sizeof msg), msg,
          "Internal Error. Cannot read the Undo File");
    TempDir empty;
    PA_CHECK(err, LIBFN(lib, GetUndoFileName)(1, empty.Path().c_str(), "", "", 0, a, sizeof a) == 0);
    // A message buffer of one byte still ends with its terminator.
    char one[1] = {'x'};
    PA_CHECK(err, LIBFN(lib, WriteMbr)(int32_t(rows), one, 1) == 0 && one[0] == '\0');
  });
  EXPECT_EQ(err, "");
}

// Profile settings live beside the test program (the program that loads the library).
TEST(ExportsTest, ProfileSettingsAndCatalogue) {
  ProfileFolder profile;
  const fs::path ini = profile.Ini();
  std::error_code ec;
  TempDir home;

  if (!profile.HadFolder()) {
    std::string err = RunWithLibrary(home.Path(), [](Lib& lib, std::string& err) {
      // Without the folder nothing can be written, and the setters say so.
      PA_CHECK(err, LIBFN(lib, SetBackupType)(2) == 0);
      PA_CHECK(err, LIBFN(lib, SetBackupLocalFolder)("/x") == 0);
      int32_t type = 7;
      PA_CHECK(err, LIBFN(lib, GetBackupType)(&type) == 1 && type == 1);
      char buf[32] = "junk";
      PA_CHECK(err, LIBFN(lib, GetBackupLocalFolder)(buf, sizeof buf) == 1 && buf[0] == '\0');
      PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(0, buf, sizeof buf) == 0);
    });
    EXPECT_EQ(err, "");
  }
  profile.Create();
  fs::remove(ini, ec);

  std::string err = RunWithLibrary(home.Path(), [&](Lib& lib, std::string& err) {
    // A new file is created private: it holds the FTP password.
    PA_CHECK(err, LIBFN(lib, SetFtpUserPassword)("s3cret") == 1);
    struct stat st {};
    PA_CHECK(err, stat(ini.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    char buf[128];
    PA_CHECK(err, LIBFN(lib, GetFtpUserPassword)(buf, sizeof buf) == 1 && std::string(buf) == "s3cret");
    PA_CHECK(err, LIBFN(lib, SetFtpUserName)("anna") == 1);
    PA_CHECK(err, LIBFN(lib, SetBackupFtpFolder)("ftp://127.0.0.1/undo") == 1);
    PA_CHECK(err, LIBFN(lib, SetBackupLocalFolder)(nullptr) == 1);
    PA_CHECK(err, LIBFN(lib, GetFtpUserName)(buf, sizeof buf) == 1 && std::string(buf) == "anna");
    PA_CHECK(err, LIBFN(lib, GetBackupFtpFolder)(buf, sizeof buf) == 1 && std::string(buf) == "ftp://127.0.0.1/undo");
    PA_CHECK(err, LIBFN(lib, GetBackupLocalFolder)(buf, sizeof buf) == 1 && buf[0] == '\0');
    char small[5];
    PA_CHECK(err, LIBFN(lib, GetBackupFtpFolder)(small, sizeof small) == 1 && std::string(small) == "ftp:");

    struct TypeCase {
      int32_t Set;
      const char* Stored;
    } types[] = {{20, "20"}, {0, "0"}, {21, "1"}, {-1, "1"}, {2, "2"}};
    for (const auto& t : types) {
      PA_CHECK(err, LIBFN(lib, SetBackupType)(t.Set) == 1);
      PA_CHECK(err, ReadFile(ini).find(std::string("BackupType=") + t.Stored + "\r\n") != std::string::npos);
    }
    int32_t type = 0;
    PA_CHECK(err, LIBFN(lib, GetBackupType)(&type) == 1 && type == 2);
    std::string text = ReadFile(ini);
    PA_CHECK(err, text.rfind("[Profile]\r\n", 0) == 0);

    // The catalogue: [Profile] first, then one section per operating system.
    WriteFile(ini,
              "[Profile]\n"
              "BackupType=abc\n"
              "[Windows XP]\n"
              "  Standard MBR  = std.bin\n"
              "=orphan\n"
              "no key here\n"
              "Grub=grub.bin\n"
              "[Linux]\n"
              "Syslinux=sys.bin\n");
    type = 5;
    PA_CHECK(err, LIBFN(lib, GetBackupType)(&type) == 1 && type == 5);  // "abc" leaves the caller's value
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(0, buf, sizeof buf) == 1 && std::string(buf) == "Windows XP");
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(1, buf, sizeof buf) == 1 && std::string(buf) == "Linux");
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(2, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(-1, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(127, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(0, nullptr, 0) == 1);
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(0, 0, buf, sizeof buf) == 1 && std::string(buf) == "Standard MBR");
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(0, 1, buf, sizeof buf) == 1 && std::string(buf) == "Grub");
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(0, 2, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(1, 0, buf, sizeof buf) == 1 && std::string(buf) == "Syslinux");
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(0, 128, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(0, -1, buf, sizeof buf) == 0);
    PA_CHECK(err, LIBFN(lib, GetBootblockNameName)(2, 0, buf, sizeof buf) == 0);

    // A file whose first section is an operating system never offers it.
    WriteFile(ini, "[Windows XP]\nStandard=std.bin\n[Profile]\nBackupType=2\n[Linux]\nSyslinux=sys.bin\n");
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(0, buf, sizeof buf) == 1 && std::string(buf) == "Profile");
    PA_CHECK(err, LIBFN(lib, GetSupportedOsName)(1, buf, sizeof buf) == 1 && std::string(buf) == "Linux");
  });
  EXPECT_EQ(err, "");
}

TEST(ExportsTest, ProfileHoldingTheFtpPasswordBecomesPrivateWhenWritten) {
  ProfileFolder profile;
  const fs::path ini = profile.Ini();
  auto mode = [&] {
    struct stat st {};
    return stat(ini.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  struct Case {
    const char* Text;       // the profile before the write
    const char* Key;        // the setting written
    unsigned ModeAfter;
  } cases[] = {
      {"[Profile]\r\nFtpUser=anna\r\n", "FtpUser", 0644},                        // no password: left alone
      {"[Profile]\r\nFtpUser=anna\r\n", "FtpPassword", 0600},                    // the password is written
      {"[Profile]\r\nftppassword=old\r\n", "BackupLocalFolder", 0600},           // the password is there
      {"[Linux]\r\nSyslinux=sys.bin\r\n[Profile]\r\nFtpPassword=\r\n", "FtpUser", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " on " + c.Text);
    profile.WriteIni(c.Text);
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    TempDir home;
    const std::string key = c.Key;
    std::string err = RunWithLibrary(home.Path(), [&](Lib& lib, std::string& err) {
      if (key == "FtpUser") PA_CHECK(err, LIBFN(lib, SetFtpUserName)("bert") == 1);
      if (key == "FtpPassword") PA_CHECK(err, LIBFN(lib, SetFtpUserPassword)("s3cret") == 1);
      if (key == "BackupLocalFolder") PA_CHECK(err, LIBFN(lib, SetBackupLocalFolder)("/backups") == 1);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(mode(), c.ModeAfter);
  }
}
