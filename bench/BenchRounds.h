// Shared helpers of the benchmarks: samples with their minimum and median, rounds that alternate our side
// and a peer with the ratio of each round, commands run as fresh processes (no shell) and timed from start
// to exit, this program re-run as a child for one measured pass, and the memory a pass keeps.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

extern char** environ;

namespace kwbench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point T0) { return std::chrono::duration<double>(Clock::now() - T0).count(); }

// The 1-minute load average now, printed beside each round's figure.
inline double LoadNow() {
  double l = 0;
  getloadavg(&l, 1);
  return l;
}

// Measurements of one quantity; every sample counts, the first one included.
class TSamples {
public:
  void Add(double V) { FValues.push_back(V); }
  bool Empty() const { return FValues.empty(); }
  size_t Count() const { return FValues.size(); }
  const std::vector<double>& Values() const { return FValues; }
  double Min() const { return FValues.empty() ? 0 : *std::min_element(FValues.begin(), FValues.end()); }
  double Max() const { return FValues.empty() ? 0 : *std::max_element(FValues.begin(), FValues.end()); }
  double Median() const {
    if (FValues.empty()) return 0;
    std::vector<double> v = FValues;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

private:
  std::vector<double> FValues;
};

// One line: a label, then min and median of times in seconds, with a rate at each when Work is given
// (Work units per second, e.g. entries or MB).
inline void PrintTimes(const char* Label, const TSamples& S, double Work = 0, const char* RateUnit = "") {
  std::printf("  %-38s min %9.4f s  median %9.4f s", Label, S.Min(), S.Median());
  if (Work > 0 && S.Min() > 0)
    std::printf("   (%.1f %s at min, %.1f at median)", Work / S.Min(), RateUnit, Work / S.Median());
  std::printf("   [%zu samples]\n", S.Count());
}

// One line for a ratio measured per round.
inline void PrintRatio(const char* Label, const TSamples& S) {
  std::printf("  %-38s min %8.3fx  median %8.3fx  max %8.3fx\n", Label, S.Min(), S.Median(), S.Max());
}

// Our side and a peer measured in alternating order, Rounds times; each side answers its time in seconds
// (a negative time marks a failed run and stops the rounds). Ratio: peer time / our time, per round.
struct TComparison {
  TSamples Ours, Peer, Ratio, Load;  // Load: the 1-minute load average after each round
  bool Failed = false;
};

inline TComparison Alternate(int Rounds, const std::function<double()>& Ours, const std::function<double()>& Peer) {
  TComparison c;
  for (int r = 0; r < Rounds; ++r) {
    double o, p;
    if (r % 2 == 0) {
      o = Ours();
      p = o < 0 ? -1 : Peer();
    } else {
      p = Peer();
      o = p < 0 ? -1 : Ours();
    }
    if (o < 0 || p < 0) {
      c.Failed = true;
      break;
    }
    c.Ours.Add(o);
    c.Peer.Add(p);
    c.Ratio.Add(o > 0 ? p / o : 0);
    c.Load.Add(LoadNow());
  }
  return c;
}

inline void PrintComparison(const TComparison& C, const char* OursLabel, const char* PeerLabel,
                            const char* RatioLabel, double Work = 0, const char* RateUnit = "") {
  PrintTimes(OursLabel, C.Ours, Work, RateUnit);
  PrintTimes(PeerLabel, C.Peer, Work, RateUnit);
  PrintRatio(RatioLabel, C.Ratio);
  if (C.Failed) std::printf("  (a run failed: the rounds stopped early)\n");
}

// A finished child process.
struct TRun {
  double Seconds = -1;  // from spawn to exit
  int Status = -1;      // exit code, -1 when it did not exit normally or did not start
  std::string Out;      // standard output when captured
  uint64_t PeakResident = 0;  // the child's peak resident set (ru_maxrss), bytes
  bool Ok() const { return Status == 0; }
};

// Runs Argv[0] (looked up on PATH) with its arguments, without a shell, in folder Dir when one is given.
// Standard input is /dev/null; standard output is captured or goes to /dev/null; standard error stays the
// benchmark's own.
inline TRun RunCommand(const std::vector<std::string>& Argv, bool Capture = false, const std::string& Dir = {}) {
  TRun r;
  std::vector<char*> args;
  for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (Capture && pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, Dir.c_str());
  if (Capture)
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (Capture) close(pipefd[1]);
  if (rc != 0) {
    if (Capture) close(pipefd[0]);
    return r;
  }
  if (Capture) {
    char buf[65536];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) != 0;) {
      if (n < 0) break;
      r.Out.append(buf, size_t(n));
    }
    close(pipefd[0]);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  r.Seconds = SecondsSince(t0);
  r.PeakResident = uint64_t(usage.ru_maxrss) * 1024;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string SelfPath() { return std::filesystem::canonical("/proc/self/exe").string(); }

// This program again, as a fresh process, with the given arguments; its standard output is captured.
inline TRun RunSelf(const std::vector<std::string>& Args) {
  std::vector<std::string> argv{SelfPath()};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return RunCommand(argv, true);
}

// The value after "Key=" in a child's report lines ("key=value" words); Default when missing.
inline double ReportValue(const std::string& Report, const std::string& Key, double Default = 0) {
  const std::string k = Key + "=";
  for (size_t at = Report.find(k); at != std::string::npos; at = Report.find(k, at + 1))
    if (at == 0 || Report[at - 1] == ' ' || Report[at - 1] == '\n')
      return std::strtod(Report.c_str() + at + k.size(), nullptr);
  return Default;
}

inline bool HaveTool(const char* Name) {
  const TRun r = RunCommand({"sh", "-c", std::string("command -v ") + Name});
  return r.Ok();
}

// Allocations through operator new, counted by the replacement that KW_BENCH_COUNT_ALLOCATIONS defines.
inline std::atomic<uint64_t> gNews{0}, gDeletes{0};

// malloc's own count is that of glibc; a sanitizer's allocator replaces it and mallinfo2 then reads zero.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kHeapMeasured = false;
#else
inline constexpr bool kHeapMeasured = true;
#endif
#else
inline constexpr bool kHeapMeasured = true;
#endif

// What the process holds at one moment: heap bytes in use (malloc's own count, chunk overhead
// included), resident pages, and the allocation counters.
struct TMemory {
  uint64_t Heap = 0, Resident = 0, News = 0, Deletes = 0;
  uint64_t Live() const { return News - Deletes; }
};

inline TMemory MemoryNow() {
  TMemory m;
  const struct mallinfo2 mi = mallinfo2();
  m.Heap = mi.uordblks + mi.hblkhd;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
      m.Resident = uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  m.News = gNews.load(std::memory_order_relaxed);
  m.Deletes = gDeletes.load(std::memory_order_relaxed);
  return m;
}

// Growth from A to B per item, as "heap=... rss=... live=... news=..." words of a child's report.
inline std::string MemoryWords(const std::string& Prefix, const TMemory& A, const TMemory& B, double Items) {
  if (Items <= 0) Items = 1;
  auto per = [&](uint64_t a, uint64_t b) { return (double(b) - double(a)) / Items; };
  char s[256];
  std::snprintf(s, sizeof s, "%sheap=%.1f %srss=%.1f %slive=%.2f %snews=%.2f", Prefix.c_str(), per(A.Heap, B.Heap),
                Prefix.c_str(), per(A.Resident, B.Resident), Prefix.c_str(), per(A.Live(), B.Live()),
                Prefix.c_str(), per(A.News, B.News));
  return s;
}

}  // namespace kwbench

// Counting replacements of the global operator new and delete; place once, at file scope, in the one
// source file of a benchmark that reports allocations.
#define KW_BENCH_COUNT_ALLOCATIONS()                                                                   \
  void* operator new(std::size_t N) {                                                                  \
    kwbench::gNews.fetch_add(1, std::memory_order_relaxed);                                            \
    if (void* p = std::malloc(N ? N : 1)) return p;                                                    \
    throw std::bad_alloc();                                                                            \
  }                                                                                                    \
  void* operator new[](std::size_t N) { return ::operator new(N); }                                    \
  void* operator new(std::size_t N, const std::nothrow_t&) noexcept {                                  \
    kwbench::gNews.fetch_add(1, std::memory_order_relaxed);                                            \
    return std::malloc(N ? N : 1);                                                                     \
  }                                                                                                    \
  void* operator new[](std::size_t N, const std::nothrow_t& T) noexcept { return ::operator new(N, T); } \
  void operator delete(void* P) noexcept {                                                             \
    if (P) kwbench::gDeletes.fetch_add(1, std::memory_order_relaxed);                                  \
    std::free(P);                                                                                      \
  }                                                                                                    \
  void operator delete[](void* P) noexcept { ::operator delete(P); }                                   \
  void operator delete(void* P, std::size_t) noexcept { ::operator delete(P); }                        \
  void operator delete[](void* P, std::size_t) noexcept { ::operator delete(P); }                      \
  void operator delete(void* P, const std::nothrow_t&) noexcept { ::operator delete(P); }              \
  void operator delete[](void* P, const std::nothrow_t&) noexcept { ::operator delete(P); }
