// Measurements shared by the files-tree benchmarks: processor time, page faults, the cost of a fresh page,
// the peak resident set, what a built tree holds and what fls lists.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/BenchRounds.h"
#include "engine/scan/KWFiles.h"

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

}  // namespace kwbench
