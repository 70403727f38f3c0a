// A block device with unreadable sectors (as root): an image served by the tests' FUSE program failing_disk,
// whose every read request touching a listed sector fails with EIO, attached read-only to a loop device.
// Every request that reaches the program is logged, so a test counts how often the "drive" was asked for
// its bad sectors. All is undone at the end of the scope: loop detached, FUSE unmounted, program reaped.
//
// The loop device reads its file with direct I/O (losetup --direct-io=on): each block request reaches the
// program as one read of the same offset and length, as a drive gets one command per request. Buffered, the
// loop re-splits requests through its own read path (516 KiB and 508 KiB pieces for 512 KiB requests), and
// the log would count those pieces instead. Neither the program's file (FUSE direct_io) nor the loop's
// backing keeps a cache: a read that failed once reaches the program again. The block device's own page cache
// stays, as on a real drive: buffered reads of it are what they are for a program reading a real disk.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

extern char** environ;

namespace kwtest {

// Where the test build put the program (KW_FAILING_DISK, set by tests/CMakeLists.txt where libfuse3 is found).
inline std::string FailingDiskProgram() {
#ifdef KW_FAILING_DISK
  return KW_FAILING_DISK;
#else
  return {};
#endif
}

class TFailingDisk {
 public:
  // Sectors of 512 bytes, inclusive.
  struct TRun {
    uint64_t First = 0, Last = 0;
  };
  struct TOptions {
    unsigned DelayMs = 0;    // each failing read answers after this long
    unsigned FailTimes = 0;  // a bad sector fails its first N reads only; 0: every read
  };
  // One request as the program logged it.
  struct TRead {
    uint64_t Offset = 0, Length = 0;
    bool Failed = false;
  };

  TFailingDisk(const std::filesystem::path& Image, std::vector<TRun> Bad)
      : TFailingDisk(Image, std::move(Bad), TOptions{}) {}
  TFailingDisk(const std::filesystem::path& Image, std::vector<TRun> Bad, TOptions Options)
      : FBad(std::move(Bad)) {
    FMissing = MissingRoot();
    if (FMissing.empty() && FailingDiskProgram().empty()) FMissing = "the failing_disk program was not built (libfuse3-dev)";
    if (FMissing.empty() && !std::filesystem::exists("/dev/fuse")) FMissing = "no /dev/fuse";
    if (FMissing.empty() && !HaveTool("losetup")) FMissing = "not installed: losetup";
    if (!FMissing.empty()) {
      FWhy = FMissing;
      return;
    }
    std::error_code E;
    std::filesystem::create_directories(Folder(), E);
    std::string List;
    for (const TRun& R : FBad) List += (List.empty() ? "" : ",") + std::to_string(R.First) + "-" + std::to_string(R.Last);
    std::vector<std::string> Args = {FailingDiskProgram(), "--image", Image.string(), "--log", Log().string(),
                                     "--delay-ms", std::to_string(Options.DelayMs), "--fail-times",
                                     std::to_string(Options.FailTimes)};
    if (!List.empty()) Args.insert(Args.end(), {"--bad", List});
    Args.push_back(Folder().string());
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, Errors().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    const int Spawned = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Spawned != 0) {
      FPid = -1;
      FWhy = "cannot start " + FailingDiskProgram() + ": " + std::strerror(Spawned);
      return;
    }
    if (!WaitMounted()) return;
    const std::string Attach = "losetup -f --show -r --direct-io=on " + Quote(File().string());
    const TShellResult R = ShellRun(Attach);
    const std::string Dev = R.Output.substr(0, R.Output.find('\n'));
    if (R.Status != 0 || Dev.rfind("/dev/loop", 0) != 0) {
      FWhy = FailureText(Attach, R);
      return;
    }
    FDevice = Dev;
    if (ReadTextFile(std::filesystem::path("/sys/block") / Name() / "loop" / "dio").rfind("1", 0) != 0)
      FWhy = "the loop device " + FDevice + " does not read its file with direct I/O";
  }
  ~TFailingDisk() {
    if (!FDevice.empty()) {
      ShellRun("losetup -d " + Quote(FDevice));
      // The loop lets go of the file once nobody holds the device any more.
      const std::filesystem::path Backing = std::filesystem::path("/sys/block") / Name() / "loop" / "backing_file";
      for (int i = 0; i < 100 && std::filesystem::exists(Backing); ++i) Nap(50);
    }
    if (FMounted && ShellRun("umount " + Quote(Folder().string())).Status != 0)
      ShellRun("umount -l " + Quote(Folder().string()));
    if (FPid > 0) {
      // The program ends when its folder is unmounted; a program that hangs is ended.
      if (!Reaped(5000)) {
        ::kill(FPid, SIGTERM);
        if (!Reaped(2000)) {
          ::kill(FPid, SIGKILL);
          (void)Reaped(-1);
        }
      }
    }
  }
  TFailingDisk(const TFailingDisk&) = delete;
  TFailingDisk& operator=(const TFailingDisk&) = delete;

  bool Ok() const { return FWhy.empty() && !FDevice.empty(); }
  // Root, /dev/fuse, the program or losetup that is missing (a case for KW_REQUIRE), or empty.
  const std::string& Missing() const { return FMissing; }
  // Why the device is not there: what is missing, or what failed with its output.
  const std::string& Why() const { return FWhy; }
  // "/dev/loopN", and "loopN" as /sys/block names it.
  const std::string& Device() const { return FDevice; }
  std::string Name() const { return std::filesystem::path(FDevice).filename().string(); }
  // The program's file: the same bytes and failures, for a reader that opens the image itself.
  std::filesystem::path File() const { return Folder() / "failing-disk.img"; }
  const std::vector<TRun>& Bad() const { return FBad; }

  // The requests logged since the last ResetCount.
  std::vector<TRead> Reads() const {
    std::vector<TRead> R;
    std::ifstream In(Log());
    In.seekg(std::streamoff(FMark));
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // A line the program is still writing has no end yet.
    Text.resize(Text.rfind('\n') == std::string::npos ? 0 : Text.rfind('\n') + 1);
    std::istringstream Lines(Text);
    for (std::string L; std::getline(Lines, L);) {
      std::istringstream F(L);
      TRead Read;
      std::string Result;
      if (F >> Read.Offset >> Read.Length >> Result) {
        Read.Failed = Result == "EIO";
        R.push_back(Read);
      }
    }
    return R;
  }
  // How many requests failed since the last ResetCount.
  size_t FailingReads() const {
    size_t N = 0;
    for (const TRead& R : Reads()) N += R.Failed;
    return N;
  }
  // For each bad sector that a failed request touched since the last ResetCount, how many did.
  std::map<uint64_t, unsigned> FailingReadsPerSector() const {
    std::map<uint64_t, unsigned> M;
    for (const TRead& R : Reads()) {
      if (!R.Failed || R.Length == 0) continue;
      const uint64_t First = R.Offset / 512, Last = (R.Offset + R.Length - 1) / 512;
      for (const TRun& B : FBad)
        for (uint64_t S = std::max(First, B.First); S <= std::min(Last, B.Last); ++S) ++M[S];
    }
    return M;
  }
  // Counts from here on.
  void ResetCount() {
    const std::string Text = ReadTextFile(Log());
    const size_t End = Text.rfind('\n');
    FMark = End == std::string::npos ? 0 : End + 1;
  }

 private:
  static void Nap(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }
  std::filesystem::path Folder() const { return FDir.Path() / "mnt"; }
  std::filesystem::path Log() const { return FDir.Path() / "reads.log"; }
  std::filesystem::path Errors() const { return FDir.Path() / "program.txt"; }
  bool WaitMounted() {
    for (int i = 0; i < 200; ++i) {
      struct statfs St {};
      constexpr long FuseMagic = 0x65735546;
      if (::statfs(Folder().c_str(), &St) == 0 && St.f_type == FuseMagic && std::filesystem::exists(File())) {
        FMounted = true;
        return true;
      }
      int Status = 0;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        FWhy = "failing_disk ended before it mounted: " + ReadTextFile(Errors());
        return false;
      }
      Nap(50);
    }
    FWhy = "failing_disk did not mount within 10 s: " + ReadTextFile(Errors());
    return false;
  }
  // Whether the program ended within TimeoutMs (-1: however long it takes).
  bool Reaped(int TimeoutMs) {
    for (int Waited = 0;; Waited += 50) {
      int Status = 0;
      const pid_t R = ::waitpid(FPid, &Status, TimeoutMs < 0 ? 0 : WNOHANG);
      if (R == FPid || (R < 0 && errno != EINTR)) {
        FPid = -1;
        return true;
      }
      if (TimeoutMs >= 0 && Waited >= TimeoutMs) return false;
      if (TimeoutMs >= 0) Nap(50);
    }
  }

  TempDir FDir{"kw-failing-disk"};
  std::vector<TRun> FBad;
  std::string FDevice, FMissing, FWhy;
  pid_t FPid = -1;
  bool FMounted = false;
  uint64_t FMark = 0;
};

}  // namespace kwtest
