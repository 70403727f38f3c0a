// The start script's server logic, with a waiting command in place of the shell: it starts kwserver on
// 127.0.0.1, points the shell's ini at it with a local account the real session client signs in with, a
// second start finds it running and leaves it be, and it stops with the "shell".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "tests/common/Shell.h"
#include "tests/common/TestDispatcher.h"
#include "tests/net/NetTestSupport.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

std::string Script(const fs::path& Dir, const std::string& Program, const std::string& Log = "script.log") {
  const fs::path Build = fs::path(KW_BIN_DIR).parent_path();
  return "KW_SUITE_SKIP_BUILD=1 BUILD_DIR=" + Quote(Build.string()) + " KW_SUITE_INI=" +
         Quote((Dir / "halvorn.ini").string()) + " XDG_DATA_HOME=" + Quote((Dir / "data").string()) +
         " KW_SUITE_PROGRAM=" + Quote(Program) + " bash " + Quote(std::string(KW_SOURCE_DIR) + "/scripts/run-suite.sh") +
         " >" + Quote((Dir / Log).string()) + " 2>&1";
}

}  // namespace

TEST(RunSuite, TheScriptStartsTheLocalServerSignsTheShellInAndStopsItWithTheShell) {
  TempDir Dir("kw-run-suite");
  const fs::path Ini = Dir.Path() / "halvorn.ini", Stop = Dir.Path() / "stop";
  auto First = std::async(std::launch::async, [&] {
    return std::system(Script(Dir.Path(), "while [ ! -e " + Quote(Stop.string()) + " ]; do sleep 0.1; done").c_str());
  });
  const TIniFile F(Ini.string());
  int Port = 0;
  for (int i = 0; i < 600 && Port == 0; ++i) {
    const std::string P = TIniFile(Ini.string()).ReadString("USER", "9");
    if (!P.empty() && Listening(std::stoi(P))) Port = std::stoi(P);
    else usleep(50000);
  }
  ASSERT_NE(Port, 0) << ReadTextFile(Dir.Path() / "script.log");
  EXPECT_EQ(F.ReadString("USER", "4"), "127.0.0.1");
  const std::string Email = net::proDecodeString(F.ReadString("USER", "3"));
  const std::string Password = net::proDecodeString(F.ReadString("USER", "2"));
  EXPECT_EQ(Password.size(), 16u);
  EXPECT_EQ(ReadTextFile(Ini).find(Password), std::string::npos) << "scrambled in the file";
  struct stat St {};
  ASSERT_EQ(stat(Ini.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u) << "no other user reads the account";
  EXPECT_TRUE(fs::is_directory(Dir.Path() / "data" / "kestrelwyn" / "server" / "storage"));

  auto SignIn = [&] {
    TTestDispatcher D;
    net::TKWCommonClientConnection C(D);
    C.SetHost(F.ReadString("USER", "4"));
    C.SetPort(std::stoi(F.ReadString("USER", "9")));
    C.SetAutoProxy(false);
    C.SetUserEmail(Email);
    C.SetUserPassword(Password);
    C.Open();
    const bool Ok = D.RunUntil([&] { return C.GetAuthenticated(); }, 20000);
    C.Close();
    return Ok;
  };
  EXPECT_TRUE(SignIn());

  // A second start finds the server running, uses it and leaves it running when its "shell" ends.
  EXPECT_EQ(std::system(Script(Dir.Path(), "true", "second.log").c_str()), 0) << ReadTextFile(Dir.Path() / "second.log");
  EXPECT_EQ(TIniFile(Ini.string()).ReadString("USER", "9"), std::to_string(Port));
  EXPECT_TRUE(Listening(Port));
  EXPECT_TRUE(SignIn()) << "the account is unchanged";

  WriteFile(Stop, std::string());
  ASSERT_EQ(First.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(First.get(), 0) << ReadTextFile(Dir.Path() / "script.log");
  EXPECT_FALSE(Listening(Port)) << "the server stopped with the shell";
  EXPECT_FALSE(fs::exists(Dir.Path() / "data" / "kestrelwyn" / "server" / "kwserver.port"));
}

TEST(RunSuite, AnotherServerIsOnlyNamedInTheShellsSettings) {
  TempDir Dir("kw-run-suite");
  const std::string Cmd = "KW_SERVER=link.example.org:8443 " + Script(Dir.Path(), "true");
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << ReadTextFile(Dir.Path() / "script.log");
  const TIniFile F((Dir.Path() / "halvorn.ini").string());
  EXPECT_EQ(F.ReadString("USER", "4"), "link.example.org");
  EXPECT_EQ(F.ReadString("USER", "9"), "8443");
  EXPECT_EQ(F.ReadString("USER", "2"), "") << "no account is made for it";
  EXPECT_EQ(net::proDecodeString(F.ReadString("USER", "0")), "stored") << "the shell loads the section";
  EXPECT_FALSE(fs::exists(Dir.Path() / "data" / "kestrelwyn" / "server"));
}

// The build step with a recording cmake in place of the real one: the suite's start builds the four
// deliverables and the server only (tests and benchmarks have their own commands), configures a build
// folder once, and a second start goes straight to the build check.
TEST(RunSuite, TheStartBuildsOnlyTheDeliverablesAndTheServerAndConfiguresOnce) {
  TempDir Dir("kw-run-suite");
  const fs::path Fake = Dir.Path() / "fake", Build = Dir.Path() / "build", Calls = Dir.Path() / "cmake-calls";
  fs::create_directories(Fake);
  WriteFile(Fake / "cmake",
            "#!/bin/sh\necho \"$*\" >>" + Quote(Calls.string()) +
                "\ncase \"$1\" in\n"
                "  -S) mkdir -p " + Quote(Build.string()) + " && : >" + Quote((Build / "build.ninja").string()) + ";;\n"
                "  --build) mkdir -p " + Quote((Build / "bin").string()) + " && ln -sf " +
                Quote(std::string(KW_BIN_DIR) + "/kwserver") + " " + Quote((Build / "bin" / "kwserver").string()) +
                ";;\nesac\n");
  fs::permissions(Fake / "cmake", fs::perms::owner_all);
  const std::string Cmd = "PATH=" + Quote(Fake.string()) + ":\"$PATH\" BUILD_DIR=" + Quote(Build.string()) +
                          " KW_SUITE_INI=" + Quote((Dir.Path() / "halvorn.ini").string()) + " XDG_DATA_HOME=" +
                          Quote((Dir.Path() / "data").string()) + " KW_SUITE_PROGRAM=true bash " +
                          Quote(std::string(KW_SOURCE_DIR) + "/scripts/run-suite.sh") + " >" +
                          Quote((Dir.Path() / "script.log").string()) + " 2>&1";
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << ReadTextFile(Dir.Path() / "script.log");
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << ReadTextFile(Dir.Path() / "script.log");
  const std::string Build1 = "--build " + Build.string() + " --target halvorn drisket morrowcap tessivar kwserver\n";
  EXPECT_EQ(ReadTextFile(Calls),
            "-S . -B " + Build.string() + " -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF\n" + Build1 + Build1);
}

// The program as the end-to-end tests start it: up on a free port, the shell's ini pointed at it with an
// account that signs in, and a clean stop on SIGTERM.
TEST(RunSuite, TheServerProgramForTestsComesUpAndStops) {
  TempDir Dir("kw-server-program");
  const fs::path Ini = Dir.Path() / "halvorn.ini";
  TServerProgram P(Dir.Path(), Ini);
  ASSERT_NE(P.Port(), 0);
  const TIniFile F(Ini.string());
  EXPECT_EQ(F.ReadString("USER", "9"), std::to_string(P.Port()));
  TTestDispatcher D;
  net::TKWCommonClientConnection C(D);
  C.SetHost("127.0.0.1");
  C.SetPort(P.Port());
  C.SetAutoProxy(false);
  C.SetUserEmail(net::proDecodeString(F.ReadString("USER", "3")));
  C.SetUserPassword(net::proDecodeString(F.ReadString("USER", "2")));
  C.Open();
  EXPECT_TRUE(D.RunUntil([&] { return C.GetAuthenticated(); }, 20000));
  C.Close();
  EXPECT_EQ(P.Stop(), 0);
  EXPECT_FALSE(Listening(P.Port()));
}

// Whatever lies at the port file's temporary name, the program comes up and names its port through a new
// file of its own: a FIFO there does not hold up its start, and a file linked there keeps its bytes and mode.
TEST(RunSuite, TheServerProgramComesUpWhateverLiesAtItsPortFilesTemporaryName) {
  const std::string Bytes = "another file's bytes\n";
  for (const bool Fifo : {false, true}) {
    SCOPED_TRACE(Fifo ? "a FIFO" : "a hard link to another file");
    TempDir Dir("kw-server-port");
    const fs::path Folder = Dir.Path() / "server", Temp = Folder / "kwserver.port.new", Other = Dir.Path() / "other";
    ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
    if (Fifo) {
      ASSERT_EQ(mkfifo(Temp.c_str(), 0600), 0);
    } else {
      ASSERT_TRUE(WriteFile(Other, Bytes));
      ASSERT_EQ(chmod(Other.c_str(), 0644), 0);
      fs::create_hard_link(Other, Temp);
    }
    TServerProgram P(Dir.Path(), Dir.Path() / "halvorn.ini");
    // One held up in its start takes no TERM yet.
    if (P.Port() == 0) P.Kill();
    ASSERT_NE(P.Port(), 0) << "the program did not come up: " << ReadTextFile(Dir.Path() / "kwserver.out");
    EXPECT_EQ(ReadTextFile(Folder / "kwserver.port"), std::to_string(P.Port()) + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temp))) << "nothing stays at the temporary name";
    if (!Fifo) {
      EXPECT_EQ(ReadTextFile(Other), Bytes) << "the other file keeps its bytes";
      struct stat St {};
      ASSERT_EQ(stat(Other.c_str(), &St), 0);
      EXPECT_EQ(St.st_mode & 07777, 0644u) << "and its mode";
    }
    EXPECT_EQ(P.Stop(), 0);
  }
}
