// Helpers of the partition-access tests: loop devices and a forked child that loads libtessivar.so fresh;
// the shell, file and fixture helpers are the shared ones of tests/common under the names these tests use.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/FixtureLock.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "partaccess/TessivarExports.h"

namespace patest {

namespace fs = std::filesystem;

// A temporary folder removed with its contents.
class TempDir : public kwtest::TempDir {
 public:
  TempDir() : kwtest::TempDir("pa-test") {}
};

struct CommandResult {
  int Status = -1;
  std::string Output;
};

// Runs a shell command line built by the test itself (never from outside input); output holds both streams.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  r.Output = kwtest::ShellOut(command + " 2>&1", &r.Status);
  return r;
}

using kwtest::HaveTool;
using kwtest::WriteFile;

inline std::string ReadFile(const fs::path& path) { return kwtest::ReadTextFile(path); }

// A loop device over an image made by the test; detached again at the end of the scope.
using LoopDevice = kwtest::TLoopDevice;

// Tests that change the profile folder beside the test program hold this lock: CTest runs them in
// parallel processes.
class ProfileFolderLock : public kwtest::FixtureLock {
 public:
  ProfileFolderLock() : kwtest::FixtureLock(fs::path(KW_FIXTURE_DIR) / "pa-profile") {}
};

// The profile folder beside the test program ("Dividede/Morrowcap" with Tessivar.ini), where the library
// finds its settings and boot-code templates. Locked while a test changes it; the ini text, the
// templates written and a folder made are put back as they were however the test ends.
class ProfileFolder {
 public:
  ProfileFolder()
      : FFolder(fs::path(KW_BIN_DIR) / "Dividede" / "Morrowcap"), FIni(FFolder / "Tessivar.ini"),
        FHadFolder(fs::exists(FFolder)), FHadIni(fs::exists(FIni)),
        FOldIni(FHadIni ? kwtest::ReadTextFile(FIni) : std::string()) {}
  ~ProfileFolder() {
    std::error_code ec;
    if (FHadIni)
      kwtest::WriteFile(FIni, FOldIni);
    else
      fs::remove(FIni, ec);
    for (const auto& t : FTemplates) fs::remove(t, ec);
    if (!FHadFolder) fs::remove_all(fs::path(KW_BIN_DIR) / "Dividede", ec);
  }
  ProfileFolder(const ProfileFolder&) = delete;
  ProfileFolder& operator=(const ProfileFolder&) = delete;

  const fs::path& Folder() const { return FFolder; }
  const fs::path& Ini() const { return FIni; }
  bool HadFolder() const { return FHadFolder; }
  void Create() const { fs::create_directories(FFolder); }
  void WriteIni(const std::string& text) const {
    Create();
    kwtest::WriteFile(FIni, text);
  }
  // A 512-byte boot-code template filled with one byte and signed 55 AA; answers its bytes.
  std::string WriteTemplate(const std::string& name, char fill) {
    Create();
    std::string code(512, fill);
    code[510] = '\x55';
    code[511] = '\xAA';
    FTemplates.push_back(FFolder / name);
    kwtest::WriteFile(FTemplates.back(), code);
    return code;
  }

 private:
  ProfileFolderLock FLock;
  fs::path FFolder, FIni;
  bool FHadFolder, FHadIni;
  std::string FOldIni;
  std::vector<fs::path> FTemplates;
};

inline std::string LibraryPath() { return std::string(KW_BIN_DIR) + "/libtessivar.so"; }

// The library opened in a child process. Every call looks a name up in the freshly loaded library.
struct Lib {
  void* Handle = nullptr;
  template <class F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(Handle, name));
  }
};

// How a child that loaded the library ended.
struct ChildRun {
  std::string Error;          // the child's error text, or why it did not end well ("" when fine)
  double ExitSeconds = 0;     // from the end of the body (the child closes its pipe) to the child's end
};

// Forks; the child points the trace folder at stateHome, loads the library and runs body, which
// reports problems by appending to its error text. With normalExit the child ends through exit(), so
// the library's unload code runs as at the end of a real program. A child still alive timeoutSeconds
// after the fork is killed and reported.
inline ChildRun RunWithLibraryTimed(const fs::path& stateHome, const std::function<void(Lib&, std::string&)>& body,
                                    bool normalExit, int timeoutSeconds) {
  ChildRun run;
  int pipefd[2];
  if (pipe(pipefd) != 0) return {"pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return {"fork failed"};
  if (pid == 0) {
    close(pipefd[0]);
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    std::string err;
    Lib lib;
    lib.Handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.Handle) {
      err = std::string("dlopen: ") + dlerror();
    } else {
      body(lib, err);
    }
    ssize_t w = write(pipefd[1], err.data(), err.size());
    (void)w;
    close(pipefd[1]);
    if (normalExit) exit(err.empty() ? 0 : 1);
    _exit(err.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  auto left = [&] { return int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()); };
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    pollfd pfd{pipefd[0], POLLIN, 0};
    const int ms = left();
    if (ms <= 0 || poll(&pfd, 1, ms) <= 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    run.Error.append(buf, size_t(n));
  }
  close(pipefd[0]);
  const auto bodyEnd = Clock::now();
  int status = 0;
  while (!timedOut && waitpid(pid, &status, WNOHANG) == 0) {
    if (left() <= 0) timedOut = true;
    else usleep(10000);
  }
  run.ExitSeconds = std::chrono::duration<double>(Clock::now() - bodyEnd).count();
  if (timedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.Error += " (child still running after " + std::to_string(timeoutSeconds) + " s: killed)";
  } else if (!WIFEXITED(status)) {
    run.Error += " (child did not exit normally)";
  } else if (WEXITSTATUS(status) != 0 && run.Error.empty()) {
    run.Error = "child exit status " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

// The same without a time limit worth speaking of; answers the child's error text ("" when fine).
inline std::string RunWithLibrary(const fs::path& stateHome, const std::function<void(Lib&, std::string&)>& body,
                                  bool normalExit = false) {
  return RunWithLibraryTimed(stateHome, body, normalExit, 800).Error;
}

// An export of the loaded library, typed by its declaration in TessivarExports.h.
#define LIBFN(lib, name) (lib).Get<decltype(::name)>(#name)

#define PA_CHECK(err, cond)                                                         \
  do {                                                                              \
    if (!(cond)) (err) += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)

// Loads the drive table with the test's loop device as the one drive the library is shown, then answers its
// row: no other drive of the machine, of whatever size, can take it. -1, with a note in err, when Init fails
// or the device is not listed alone.
inline int32_t InitAndFindLoopDrive(const Lib& lib, const LoopDevice& loop, std::string& err) {
  {
    const kwtest::TOwnDrives own({loop.Name()});
    if (!own.Why().empty()) {
      err += own.Why() + "\n";
      return -1;
    }
    if (LIBFN(lib, Init)(0) != 1) {
      err += "Init failed\n";
      return -1;
    }
  }
  int32_t id = -1;
  int n = 0;
  for (int32_t i = 0; i < 64; ++i) {
    TDriveInfo info{};
    if (!LIBFN(lib, GetDriveInfo)(i, &info)) break;
    if (info.iDriveType == 1) id = i, ++n;
  }
  if (n != 1) {
    err += "the library lists " + std::to_string(n) + " drives where it was shown " + loop.Device() + " alone\n";
    return -1;
  }
  return id;
}

}  // namespace patest

namespace patest {

// A disk image partitioned by sfdisk from the recipe, cached in the fixture folder by the recipe.
// Answers an empty path when sfdisk is missing or fails (Error and the fixture note tell which).
inline fs::path SfdiskImage(const std::string& recipe, unsigned sizeMiB, std::string* Error = nullptr) {
  if (!HaveTool("sfdisk")) {
    kwtest::NoteFixtureMissing("not installed: sfdisk");
    if (Error) *Error = "not installed: sfdisk";
    return {};
  }
  return kwtest::CachedFixture(KW_FIXTURE_DIR, "pa-sfdisk.img", recipe + "/" + std::to_string(sizeMiB),
                               [&](const fs::path& work, const fs::path& out, std::string& why) {
                                 const fs::path script = work / "table.txt";
                                 WriteFile(script, recipe);
                                 return kwtest::ShellStep("truncate -s " + std::to_string(sizeMiB) + "M " +
                                                              kwtest::Quote(out.string()) + " && sfdisk -q " +
                                                              kwtest::Quote(out.string()) + " < " +
                                                              kwtest::Quote(script.string()),
                                                          why);
                               },
                               Error);
}

// The recipe of the main test disk: two primaries, an extended container with two logicals.
inline const char* kFourPartitionRecipe =
    "label: dos\n"
    "label-id: 0x12345678\n"
    "start=2048, size=20480, type=6, bootable\n"
    "start=22528, size=20480, type=7\n"
    "start=43008, type=5\n"
    "start=45056, size=8192, type=b\n"
    "start=55296, size=8192, type=83\n";

}  // namespace patest
