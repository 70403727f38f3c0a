// Ten files of a FAT volume saved into a folder, for the tests of savings the server interrupts: the volume,
// each file's name and contents, and which of them are whole on disk.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "jobs/SaverTestSupport.h"
#include "tests/jobs/JobTestSupport.h"

namespace kwjobtest {

// A FAT16 volume without a partition table holding ten files of different sizes in one folder: file I is the
// numbers 1 to Scale * I, one a line (Scale 20000 makes every file larger than one copy block).
inline std::string TenFilesDevice(int Scale = 1000) {
  const std::string Recipe = "truncate -s " + std::string(Scale > 1000 ? "32M" : "16M") +
                             " \"$OUT\" && mkfs.fat -F 16 -s 2 -n TEN \"$OUT\" >/dev/null\n"
                             "mmd -i \"$OUT\" ::TEN\n"
                             "for i in 01 02 03 04 05 06 07 08 09 10; do seq 1 $((" +
                             std::to_string(Scale) +
                             " * ${i#0})) > F$i.TXT; "
                             "mcopy -i \"$OUT\" F$i.TXT ::TEN/F$i.TXT; done\n";
  return kwtest::Fixture(Scale == 1000 ? "jobs-ten-files-volume" : "jobs-ten-larger-files-volume", Recipe);
}

inline std::string NameOf(int I) {
  char N[16];
  std::snprintf(N, sizeof N, "F%02d.TXT", I);
  return N;
}

inline std::string Original(int I, int Scale = 1000) {
  std::string S;
  for (int N = 1; N <= Scale * I; ++N) S += std::to_string(N) + "\n";
  return S;
}

// The chosen files whole on disk below Root, by number.
inline std::set<int> WholeOnDisk(const fs::path& Root, int Scale = 1000) {
  std::set<int> Out;
  for (const auto& [P, B] : kwtest::SavedTree(Root))
    for (int I = 1; I <= 10; ++I)
      if (P.ends_with("/TEN/" + NameOf(I)) && B == Original(I, Scale)) Out.insert(I);
  return Out;
}

// Waits on a condition another thread makes true, from an event the job waits on.
inline bool SpinUntil(const std::function<bool()>& Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Done())
    if (std::chrono::steady_clock::now() > Deadline) return false;
    else std::this_thread::yield();
  return true;
}

}  // namespace kwjobtest
