// Helpers of the partition-access tests: temporary folders, shell commands, loop devices and a
// forked child that loads libtessivar.so fresh.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace patest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pa-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) FPath = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!FPath.empty()) fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

struct CommandResult {
  int Status = -1;
  std::string Output;
};

// Runs a shell command line built by the test itself (never from outside input).
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
  int st = pclose(p);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveTool(const std::string& tool) { return Run("command -v " + tool).Status == 0; }

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A loop device over an image made by the test; detached again at the end of the scope.
class LoopDevice {
 public:
  LoopDevice(const fs::path& image, const std::string& extra = {}) {
    if (geteuid() != 0 || !HaveTool("losetup")) {
      FWhy = "loop devices need root and losetup";
      return;
    }
    CommandResult r = Run("losetup -f --show " + extra + " '" + image.string() + "'");
    std::string dev = r.Output.substr(0, r.Output.find('\n'));
    if (r.Status != 0 || dev.rfind("/dev/loop", 0) != 0) {
      FWhy = "losetup failed: " + r.Output;
      return;
    }
    FDevice = dev;
  }
  ~LoopDevice() {
    if (FDevice.empty()) return;
    if (FPartitions) Run("partx -d '" + FDevice + "'");
    Run("losetup -d '" + FDevice + "'");
  }
  // Asks the kernel for the partition nodes; retried, since udev or a neighbour may hold the device.
  bool AddPartitions() {
    FPartitions = true;
    fs::path first = fs::path("/sys/block") / Name() / (Name() + "p1");
    for (int attempt = 0; attempt < 5; ++attempt) {
      Run("partx -a '" + FDevice + "'");
      if (fs::exists(first)) return true;
      usleep(200000);
    }
    return false;
  }
  bool Ok() const { return !FDevice.empty(); }
  const std::string& Device() const { return FDevice; }
  std::string Name() const { return fs::path(FDevice).filename().string(); }
  const std::string& Why() const { return FWhy; }

 private:
  std::string FDevice;
  std::string FWhy;
  bool FPartitions = false;
};

// Tests that change the profile folder beside the test program hold this lock: CTest runs them in
// parallel processes.
class ProfileFolderLock {
 public:
  ProfileFolderLock() {
    FFd = open((std::string(KW_FIXTURE_DIR) + "/pa-profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd >= 0) flock(FFd, LOCK_EX);
  }
  ~ProfileFolderLock() {
    if (FFd >= 0) close(FFd);
  }
  ProfileFolderLock(const ProfileFolderLock&) = delete;
  ProfileFolderLock& operator=(const ProfileFolderLock&) = delete;

 private:
  int FFd = -1;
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

// Forks; the child points the trace folder at stateHome, loads the library and runs body, which
// reports problems by appending to its error text. Answers the child's error text ("" when fine).
// With normalExit the child ends through exit(), so the library's unload code runs as at the end
// of a real program.
inline std::string RunWithLibrary(const fs::path& stateHome, const std::function<void(Lib&, std::string&)>& body,
                                  bool normalExit = false) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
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
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) err += " (child did not exit normally)";
  else if (WEXITSTATUS(status) != 0 && err.empty()) err = "child exit status " + std::to_string(WEXITSTATUS(status));
  return err;
}

#define PA_CHECK(err, cond)                                                         \
  do {                                                                              \
    if (!(cond)) (err) += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)

}  // namespace patest

namespace patest {

// A disk image partitioned by sfdisk from the recipe, cached in the fixture folder by the recipe.
// Answers an empty path when sfdisk is missing or fails.
inline fs::path SfdiskImage(const std::string& recipe, unsigned sizeMiB) {
  if (!HaveTool("sfdisk")) return {};
  std::string key = std::to_string(std::hash<std::string>{}(recipe + "/" + std::to_string(sizeMiB)));
  fs::path image = fs::path(KW_FIXTURE_DIR) / ("pa-sfdisk-" + key + ".img");
  if (fs::exists(image)) return image;
  fs::path tmp = image.string() + ".tmp" + std::to_string(getpid());
  fs::path script = tmp.string() + ".txt";
  WriteFile(script, recipe);
  CommandResult r = Run("truncate -s " + std::to_string(sizeMiB) + "M '" + tmp.string() + "' && sfdisk -q '" +
                        tmp.string() + "' < '" + script.string() + "'");
  fs::remove(script);
  if (r.Status != 0) {
    fs::remove(tmp);
    return {};
  }
  fs::rename(tmp, image);
  return image;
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
