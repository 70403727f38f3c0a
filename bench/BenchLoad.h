// A figure measured per round, printed with each round's value, their median and range, beside its goal and
// the machine's load: on a shared machine a ratio means little without the load it was taken under.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"

namespace kwbench {

// The 1-, 5- and 15-minute load averages as /proc/loadavg gives them, and the processors online.
inline std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load average unknown";
  char s[96];
  std::snprintf(s, sizeof s, "load average %.2f %.2f %.2f on %ld processors", l[0], l[1], l[2],
                sysconf(_SC_NPROCESSORS_ONLN));
  return s;
}

// Processor time, user and system, of this process (Who = RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN: the peers run as processes), in seconds.
inline double ProcessorSeconds(int Who) {
  rusage u{};
  getrusage(Who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes read from storage, not the page cache, by this process (RUSAGE_SELF) or its waited-for children.
inline double StorageReadBytes(int Who) {
  rusage u{};
  getrusage(Who, &u);
  return double(u.ru_inblock) * 512;
}

// The part of a file's pages that sit in the page cache (mincore of a mapping), 0 to 1; -1 when unknown.
inline double CachedFraction(const std::filesystem::path& File) {
  const int fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t size = lseek(fd, 0, SEEK_END);
  void* map = size > 0 ? mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return -1;
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (size_t(size) + page - 1) / page;
  std::vector<unsigned char> in(pages);
  double fraction = -1;
  if (mincore(map, size_t(size), in.data()) == 0) {
    size_t resident = 0;
    for (unsigned char b : in) resident += b & 1;
    fraction = double(resident) / double(pages);
  }
  munmap(map, size_t(size));
  return fraction;
}

// A file, or every regular file under a folder.
inline std::vector<std::filesystem::path> SourceFiles(const std::filesystem::path& Source) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(Source)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(Source))
      if (e.is_regular_file()) files.push_back(e.path());
  } else {
    files.push_back(Source);
  }
  return files;
}

// The bytes of a file, or of every file under a folder, that are not in the page cache (a file that cannot
// be mapped counts whole).
inline double UncachedBytes(const std::filesystem::path& Source) {
  double missing = 0;
  for (const auto& f : SourceFiles(Source))
    missing += (1 - std::max(0.0, CachedFraction(f))) * double(std::filesystem::file_size(f));
  return missing;
}

// Reads every byte of a file, or of every regular file under a folder, so that a run after it finds its
// source in the page cache, whatever the kernel took back of it meanwhile. Answers the bytes that were not
// cached before, or -1 when something could not be read.
inline double WarmSource(const std::filesystem::path& Source) {
  const double missing = UncachedBytes(Source);
  std::vector<char> buf(1 << 20);
  for (const auto& f : SourceFiles(Source)) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
    }
    close(fd);
    if (n < 0) return -1;
  }
  return missing;
}

// Drops a file's, or every file's under a folder, pages from the page cache, so that a run after it reads
// its source from storage, as a recovery does. Only clean pages go: sync before. Answers the bytes not cached
// after, or -1 when something could not be opened.
inline double DropSource(const std::filesystem::path& Source) {
  for (const auto& f : SourceFiles(Source)) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    if (rc != 0) return -1;
  }
  return UncachedBytes(Source);
}

// "Label: goal ...", then each round's value (with the load after it when given), the median and the range.
// Unit follows each value ("x", " %").
inline void PrintRounds(const char* Label, const TSamples& Values, const char* Unit, const char* Goal,
                        const TSamples* Load = nullptr) {
  std::printf("  %s (goal: %s)\n   per round:", Label, Goal);
  const auto& v = Values.Values();
  for (size_t i = 0; i < v.size(); ++i) {
    std::printf(" %.3f%s", v[i], Unit);
    if (Load && i < Load->Count()) std::printf(" (load %.1f)", Load->Values()[i]);
  }
  std::printf("\n   median %.3f%s, range %.3f%s to %.3f%s over %zu rounds; %s\n", Values.Median(), Unit, Values.Min(),
              Unit, Values.Max(), Unit, Values.Count(), LoadAverage().c_str());
}

}  // namespace kwbench
