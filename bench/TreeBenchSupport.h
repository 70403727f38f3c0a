// Measurements shared by the files-tree benchmarks: processor time, page faults, the cost of a fresh page,
// the peak resident set, what a built tree holds and what fls lists; and a whole read of a volume image as
// a fresh process (volume scan, analysis, tree, every path written) beside fls -r -p, with both sides' peak
// memory per entry. That read starts the engine units as the module does and scans with what the deleted-files
// edition (the one that lists volumes) hands a scan: its carving checkers and the HFS adapter.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchEdition.h"
#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "bench/BenchUnits.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWScanResult.h"

namespace kwbench {

using namespace kw;

// Processor seconds (user and system) of this process or of its finished children.
inline double CpuSeconds(int Who) {
  struct rusage u {};
  getrusage(Who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline long MinorFaults() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// What touching a fresh page of memory costs here, in microseconds: on a virtual machine it can rule the
// time of a build that fills a few hundred megabytes.
inline double FreshPageMicroseconds() {
  constexpr size_t kBytes = size_t(64) << 20;
  void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  const auto t = Clock::now();
  for (size_t i = 0; i < kBytes; i += 4096) static_cast<volatile char*>(p)[i] = 1;
  const double s = SecondsSince(t);
  munmap(p, kBytes);
  return s / double(kBytes / 4096) * 1e6;
}

// Peak resident set of the process (VmHWM) in bytes; ResetPeak starts a new peak at the present size.
inline uint64_t PeakResident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

inline bool ResetPeak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// Entries of fls -r -p: all, deleted ("*"), folders ("d/d").
struct TFlsCounts {
  UInt64 Entries = 0, Deleted = 0, Folders = 0;
};

inline TFlsCounts CountFls(const std::string& Out) {
  TFlsCounts c;
  for (size_t at = 0; at < Out.size();) {
    size_t end = Out.find('\n', at);
    if (end == std::string::npos) end = Out.size();
    if (end > at) {
      ++c.Entries;
      if (Out.compare(at + 4, 2, "* ") == 0) ++c.Deleted;
      if (Out.compare(at, 3, "d/d") == 0) ++c.Folders;
    }
    at = end + 1;
  }
  return c;
}

// The start of one step of the build, as its first progress report tells it.
struct TStepMark {
  Integer Code = 0;
  double At = 0;  // seconds from the start of the build
  uint64_t Resident = 0;
};

// Files (carved ones among them), deleted files, folders and name units of a tree.
struct TTreeCounts {
  UInt64 Files = 0, Deleted = 0, Carved = 0, Folders = 0, NameUnits = 0;
};

inline void CountTree(const TStaticTree& Node, TTreeCounts& C) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* child = Node.GetChildren(i);
    if (auto* f = dynamic_cast<TSL_File*>(child)) {
      ++C.Files;
      C.Deleted += f->Deleted();
      C.Carved += f->GetRaw();
      C.NameUnits += f->Name().size();
    } else if (auto* d = dynamic_cast<TST_Folder*>(child)) {
      ++C.Folders;
      C.NameUnits += d->Name().size();
      CountTree(*d, C);
    } else if (auto* t = dynamic_cast<TStaticTree*>(child)) {
      CountTree(*t, C);
    }
  }
}

// Heaps of the model's pools of one file system: file nodes, folder nodes, names, packed streams.
struct TPoolHeaps {
  Integer Files = 0, Folders = 0, Names = 0, Streams = 0;
  Integer Sum() const { return Files + Folders + Names + Streams; }
};

// One build of the tree, measured; the tree is freed afterwards.
struct TBuild {
  double Seconds = -1, Cpu = 0;
  long Faults = 0;
  TMemory Before, After;
  uint64_t Peak = 0, TrimmedResident = 0, FreeKept = 0;
  TTreeCounts Counts;
  std::vector<TStepMark> Steps;
  TPoolHeaps PoolsBefore, PoolsAfter;
};

// The steps of the builds: each step's time in every build of the same steps, and the resident bytes a file
// (of PerFile files) at the step's start in the first build B.
inline void PrintBuildSteps(const std::vector<TBuild>& Builds, const TBuild& B, double PerFile,
                            const char* (*StepName)(Integer Code)) {
  std::printf("the steps (time of each build; resident bytes a file at the step's start in the first):\n");
  for (size_t i = 0; i < B.Steps.size(); ++i) {
    std::printf("  %-22s", StepName(B.Steps[i].Code));
    for (const TBuild& r : Builds) {
      if (r.Steps.size() != B.Steps.size()) continue;
      const double end = i + 1 < r.Steps.size() ? r.Steps[i + 1].At : r.Seconds;
      std::printf(" %7.3f s", end - r.Steps[i].At);
    }
    std::printf("  %8.1f bytes\n", (double(B.Steps[i].Resident) - double(B.Before.Resident)) / PerFile);
  }
}

// (The pools of the built file system count apart from the general heap.)
inline TBuild Build(TDrives& Drives, TScanResult& Scan, TPartitions& Partitions, TPoolHeaps (*PoolHeapsNow)()) {
  TBuild b;
  TFiles files;
  malloc_trim(0);
  ResetPeak();
  b.Before = MemoryNow();
  b.PoolsBefore = PoolHeapsNow();
  bool cancel = false;
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const long faults = MinorFaults();
  const auto t = Clock::now();
  const TEngineProgress marks = [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
    if (b.Steps.empty() || b.Steps.back().Code != Code)
      b.Steps.push_back({Code, SecondsSince(t), MemoryNow().Resident});
  };
  const bool ok = files.ExtractFiles(Drives, &Scan, &Partitions, true, true, true, false, 1000000, marks, cancel);
  b.Seconds = SecondsSince(t);
  b.Cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  b.Faults = MinorFaults() - faults;
  b.After = MemoryNow();
  b.PoolsAfter = PoolHeapsNow();
  b.Peak = PeakResident();
  malloc_trim(0);
  b.TrimmedResident = MemoryNow().Resident;
  b.FreeKept = mallinfo2().fordblks;
  if (!ok || cancel) b.Seconds = -1;
  for (TSR_Volume* v : files.Volumes()) CountTree(*v, b.Counts);
  return b;
}

// The image opened as a device, scanned whole and analysed.
struct TAnalysedImage {
  TDrives Drives;
  TScanResult Scan;
  TPartitions Partitions;
  double ScanSeconds = 0, AnalysisSeconds = 0;
};

// False, with a message, when the image does not open or the scan does not cover it.
inline bool ScanAndAnalyse(const std::string& Image, TAnalysedImage& A) {
  TST_DiskImage* img = A.Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Image), false);
  std::string err;
  if (!img->Open(err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return false;
  }
  A.Drives.CreateIndex(false);
  bool cancelled = false;
  auto t = Clock::now();
  if (!A.Scan.ScanDrive(A.Drives, A.Drives.GetItemIdByIndex(img->FInternalIndex), true, true, nullptr, cancelled, {},
                        {}) ||
      !A.Scan.WholeDiskScanned()) {
    std::fprintf(stderr, "the scan failed\n");
    return false;
  }
  A.ScanSeconds = SecondsSince(t);
  t = Clock::now();
  A.Partitions.SearchPartitions(&A.Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  A.AnalysisSeconds = SecondsSince(t);
  return true;
}

// Rounds of the build alternating with fls (the build first): every build kept, fls's processor time apart.
inline TComparison BuildsBesideFls(int Rounds, const std::vector<std::string>& Fls,
                                   const std::function<TBuild()>& BuildOnce, std::vector<TBuild>& Builds,
                                   TSamples& FlsCpu) {
  return Alternate(
      Rounds,
      [&] {
        Builds.push_back(BuildOnce());
        return Builds.back().Seconds;
      },
      [&] {
        const double cpu = CpuSeconds(RUSAGE_CHILDREN);
        const TRun r = RunCommand(Fls);
        FlsCpu.Add(CpuSeconds(RUSAGE_CHILDREN) - cpu);
        return r.Ok() ? r.Seconds : -1;
      });
}

// Paths of a files tree as fls -r -p writes them; Entries counts them.
inline void WriteTreePaths(const TStaticTree& Node, const std::string& Prefix, FILE* Out, size_t& Entries) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* child = Node.GetChildren(i);
    if (auto* f = dynamic_cast<TSL_File*>(child)) {
      std::fprintf(Out, "r/r %s: %s%s\n", f->Deleted() ? "*" : "", Prefix.c_str(), WideToUtf8(f->Name()).c_str());
      ++Entries;
    } else if (auto* d = dynamic_cast<TST_Folder*>(child)) {
      const std::string path = Prefix + WideToUtf8(d->Name());
      std::fprintf(Out, "d/d %s: %s\n", d->GetDeleted() ? "*" : "", path.c_str());
      ++Entries;
      WriteTreePaths(*d, path + "/", Out, Entries);
    } else if (auto* t = dynamic_cast<TStaticTree*>(child)) {
      WriteTreePaths(*t, Prefix, Out, Entries);
    }
  }
}

// One read of a volume image, as the child process: the volume scan, the analysis, the files tree and every
// path written to /dev/null. The report goes to standard output as "key=value" words.
inline int ReadTreeOnce(const std::string& Img) {
  const auto t0 = Clock::now();
  const TMemory m0 = MemoryNow();
  RegisterEngineUnits();
  const TBenchEdition edition = ProductEdition(kDeletedFilesEdition);
  size_t entries = 0;
  double scanSeconds = 0, analysisSeconds = 0, buildSeconds = 0;
  {
    TDrives drives;
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Img), false);
    std::string err;
    if (!img->Open(err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    drives.CreateIndex(false);
    TScanResult scan;
    bool cancelled = false;
    auto t = Clock::now();
    if (scan.QuickScanDrive(drives, drives.GetItemIdByIndex(img->FInternalIndex), true, true, nullptr, nullptr,
                            cancelled, edition.Checkers, edition.ScanAdapters) != qsdrOk) {
      std::fprintf(stderr, "the volume scan did not read %s as a volume\n", Img.c_str());
      return 1;
    }
    scanSeconds = SecondsSince(t);
    t = Clock::now();
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    analysisSeconds = SecondsSince(t);
    t = Clock::now();
    TFiles files;
    bool cancel = false;
    // Each step's start: milliseconds into the build, the resident set and the general heap in use, to tell
    // where the time goes, where the peak falls and how much of it the pools and mappings hold.
    std::string steps;
    Integer lastCode = -1;
    const auto built = Clock::now();
    const TEngineProgress marks = [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
      if (Code == lastCode) return;
      lastCode = Code;
      const TMemory now = MemoryNow();
      steps += " " + std::to_string(Code) + "@" + std::to_string(int(SecondsSince(built) * 1000)) + "ms:" +
               std::to_string(now.Resident >> 10) + "KiB(heap " + std::to_string(now.Heap >> 10) + ")";
    };
    if (!files.ExtractFiles(drives, &scan, &partitions, true, true, true, false, 1000000, marks, cancel)) {
      std::fprintf(stderr, "the files tree was not built\n");
      return 1;
    }
    buildSeconds = SecondsSince(t);
    FILE* out = std::fopen("/dev/null", "w");
    if (!out) return 1;
    for (TSR_Volume* v : files.Volumes()) WriteTreePaths(*v, "", out, entries);
    std::fclose(out);
    const double seconds = SecondsSince(t0);
    const TMemory m1 = MemoryNow();
    std::printf("entries=%zu seconds=%.6f scan=%.6f analysis=%.6f build=%.6f %s\nsteps (code@time:resident(general heap in use)):%s "
                "end@%dms:%lluKiB\ncarving: %s\n",
                entries, seconds, scanSeconds, analysisSeconds, buildSeconds,
                MemoryWords("", m0, m1, double(entries)).c_str(), steps.c_str(), int(buildSeconds * 1000),
                (unsigned long long)(MemoryNow().Resident >> 10), DescribeEdition(edition).c_str());
  }
  return 0;
}

// Rounds of ReadTreeOnce (this program re-run with ReadArg and the image) alternating with fls -r -p on the
// same image, each side a fresh process: the times, and each side's peak resident set per fls line.
struct TTreeReadRounds {
  TComparison Times;
  TSamples Inner;                         // our read's own time, inside the process
  TSamples OursPeak, FlsPeak, PeakRatio;  // bytes a line at the peak; ours / fls
  TRun Last;                              // our last read, with its report
  double FlsLines = 0;
};

inline TTreeReadRounds ReadTreeBesideFls(const std::string& Img, const std::string& ReadArg, int Rounds) {
  TTreeReadRounds r;
  const TRun listed = RunCommand({"fls", "-r", "-p", Img}, true);
  if (!listed.Ok()) {
    r.Times.Failed = true;
    return r;
  }
  r.FlsLines = double(std::max<UInt64>(1, CountFls(listed.Out).Entries));
  auto ours = [&] {
    r.Last = RunSelf({ReadArg, Img});
    if (!r.Last.Ok()) return -1.0;
    r.Inner.Add(ReportValue(r.Last.Out, "seconds"));
    r.OursPeak.Add(double(r.Last.PeakResident) / r.FlsLines);
    return r.Last.Seconds;
  };
  auto fls = [&] {
    const TRun f = RunCommand({"fls", "-r", "-p", Img});
    if (!f.Ok()) return -1.0;
    r.FlsPeak.Add(double(f.PeakResident) / r.FlsLines);
    return f.Seconds;
  };
  r.Times = Alternate(Rounds, ours, fls);
  for (size_t i = 0; i < r.Times.Ratio.Count(); ++i)
    r.PeakRatio.Add(r.OursPeak.Values()[i] / std::max(1.0, r.FlsPeak.Values()[i]));
  return r;
}

// The rounds' figures: times and their ratio, then the peak memory a line on each side and its ratio beside
// the goal, each per round with the load.
inline void PrintTreeReadRounds(const TTreeReadRounds& R, const char* OursLabel) {
  const double entries = ReportValue(R.Last.Out, "entries");
  // The read's scan carves as the product's: the child names what it carved with.
  const size_t carving = R.Last.Out.find("carving: ");
  if (carving != std::string::npos)
    std::printf("  the read's scan carves with %s\n",
                R.Last.Out.substr(carving + 9, R.Last.Out.find('\n', carving) - carving - 9).c_str());
  std::printf("  entries written %.0f, fls lines %.0f\n", entries, R.FlsLines);
  PrintComparison(R.Times, OursLabel, "fls -r -p (whole process)", "ratio fls / ours", entries, "entries/s");
  PrintRounds("fls time / our time", R.Times.Ratio, "x", "above 1, faster than fls", &R.Times.Load);
  PrintTimes("our read (inside the process)", R.Inner, entries, "entries/s");
  std::printf("  of the last read: volume scan %.3f s, analysis %.3f s, files tree %.3f s\n",
              ReportValue(R.Last.Out, "scan"), ReportValue(R.Last.Out, "analysis"), ReportValue(R.Last.Out, "build"));
  PrintRounds("peak resident set a line, ours", R.OursPeak, " B", "at most 2x fls's");
  PrintRounds("peak resident set a line, fls -r -p", R.FlsPeak, " B", "the peer's");
  PrintRounds("peak a line, ours / fls", R.PeakRatio, "x", "at most 2x", &R.Times.Load);
  std::printf("memory kept by the read per entry (last run):\n");
  if (!kHeapMeasured) std::printf("  (heap bytes read zero in a sanitizer build: its allocator is not malloc's)\n");
  std::printf("  heap %.0f bytes, resident growth %.0f bytes; live allocations %.2f, allocations made %.2f\n",
              ReportValue(R.Last.Out, "heap"), ReportValue(R.Last.Out, "rss"), ReportValue(R.Last.Out, "live"),
              ReportValue(R.Last.Out, "news"));
}

}  // namespace kwbench
