// The process's resident set, for tests that check what a structure keeps in memory.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace kwtest {

inline std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace kwtest
