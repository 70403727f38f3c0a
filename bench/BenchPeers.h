// Our side beside outside programs doing the same job and beside a plain sequential read of the same bytes
// (the floor of any scan): rounds in turning order, each side's times, and per round each other side's
// time over ours (above 1: we are faster).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"

namespace kwbench {

// Reads Bytes from Offset of a file in 1 MiB blocks and drops them; answers the seconds (-1 on failure).
inline double SequentialRead(const std::filesystem::path& File, uint64_t Offset = 0, uint64_t Bytes = UINT64_MAX) {
  const int fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  uint64_t done = 0;
  while (done < Bytes) {
    const size_t want = size_t(std::min<uint64_t>(buf.size(), Bytes - done));
    const ssize_t n = pread(fd, buf.data(), want, off_t(Offset + done));
    if (n <= 0) break;
    done += uint64_t(n);
  }
  const double s = SecondsSince(t0);
  close(fd);
  return s;
}

struct TSide {
  TSide(std::string AName, std::function<double()> ARun) : Name(std::move(AName)), Run(std::move(ARun)) {}
  std::string Name;
  std::function<double()> Run;  // seconds of one run; negative when it failed
  std::string Goal;             // of its ratio, printed beside the rounds
  TSamples Times, Ratio;
  TSamples Cpu;  // processor time of the processes a run started (the peer programs), per run
};

// Rounds of our side and every other side; the order turns each round so that none always runs first on
// a warm cache. Prints every side's times (a rate at each when Work is given) and each ratio. Answers
// false when a run failed, which stops the rounds.
inline bool CompareSides(int Rounds, const char* OursLabel, const std::function<double()>& Ours,
                         std::vector<TSide>& Others, double Work = 0, const char* RateUnit = "") {
  TSamples ours, load;
  bool failed = false;
  for (int r = 0; r < Rounds && !failed; ++r) {
    std::vector<double> t(Others.size() + 1, -1);
    for (size_t k = 0; k <= Others.size() && !failed; ++k) {
      const size_t side = (k + size_t(r)) % (Others.size() + 1);
      const double children = ProcessorSeconds(RUSAGE_CHILDREN);
      t[side] = side == 0 ? Ours() : Others[side - 1].Run();
      if (side > 0) Others[side - 1].Cpu.Add(ProcessorSeconds(RUSAGE_CHILDREN) - children);
      failed = t[side] < 0;
    }
    if (failed) break;
    ours.Add(t[0]);
    load.Add(LoadNow());
    for (size_t i = 0; i < Others.size(); ++i) {
      Others[i].Times.Add(t[i + 1]);
      Others[i].Ratio.Add(t[0] > 0 ? t[i + 1] / t[0] : 0);
    }
  }
  PrintTimes(OursLabel, ours, Work, RateUnit);
  for (const TSide& s : Others) PrintTimes(s.Name.c_str(), s.Times, Work, RateUnit);
  for (const TSide& s : Others) PrintRatio((s.Name + " time / ours").c_str(), s.Ratio);
  // A peer that works on several processors looks faster on an idle machine than on a loaded one.
  for (const TSide& s : Others)
    if (s.Cpu.Max() > 0) PrintTimes((s.Name + " processor time").c_str(), s.Cpu);
  for (const TSide& s : Others)
    PrintRounds((s.Name + " time / ours").c_str(), s.Ratio, "x", s.Goal.empty() ? "none stated" : s.Goal.c_str(),
                &load);
  if (failed) std::printf("  (a run failed: the rounds stopped early)\n");
  return !failed;
}

}  // namespace kwbench
