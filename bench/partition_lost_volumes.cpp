// Lost volumes found by a full scan and the partition analysis, beside TestDisk's deeper search of the same
// image. A 4 GiB sparse image holds NTFS (4 KiB clusters), FAT32, NTFS (8 KiB clusters) and FAT16 volumes;
// its partition table and every boot sector (the FAT32 backup and the NTFS copies at the volumes' ends
// too) are zeroed. Our side scans the image file and analyses the scan; TestDisk runs as a fresh process
// (`testdisk /log /cmd IMG partition_i386,analyze,search`). Rounds alternate the two; the page cache is
// warm for both. A volume counts as found when a layer-1 node starts within its first 64 sectors.
//   bench_partition_lost_volumes [rounds, default 3] [scratch folder, default the temporary folder]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

struct TVolume {
  const char* Kind;
  uint64_t Start, Size;
  const char* Make;  // the command that formats the volume file v
  const char* Fill;  // what goes into it afterwards
};

constexpr uint64_t kDiskSectors = 8388608;  // 4 GiB
const std::vector<TVolume> kVolumes = {
    {"NTFS", 2048, 2097152, "mkntfs -F -Q -q -c 4096 -p 2048 -H 255 -S 63 v", ""},
    {"FAT32", 2099200, 2097152, "mkfs.fat -F 32 -s 8 -h 2099200 v",
     "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"},
    {"NTFS", 4196352, 2097152, "mkntfs -F -Q -q -c 8192 -p 4196352 -H 255 -S 63 v", ""},
    {"FAT16", 6293504, 1048576, "mkfs.fat -F 16 -s 16 -h 6293504 v",
     "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"},
};

std::string Recipe() {
  std::string s = "set -e\ntruncate -s " + std::to_string(kDiskSectors * 512) + " \"$OUT\"\n";
  s += "printf 'label: dos\\n";
  for (const auto& v : kVolumes)
    s += "start=" + std::to_string(v.Start) + ", size=" + std::to_string(v.Size) + ", type=" +
         (std::string(v.Kind) == "NTFS" ? "7" : std::string(v.Kind) == "FAT32" ? "c" : "e") + "\\n";
  s += "' | sfdisk -q \"$OUT\"\n";
  std::vector<uint64_t> wiped{0};
  for (const auto& v : kVolumes) {
    s += "rm -f v && truncate -s " + std::to_string(v.Size * 512) + " v && " + v.Make + " >/dev/null 2>&1\n";
    if (*v.Fill) s += std::string(v.Fill) + "\n";
    s += "dd if=v of=\"$OUT\" bs=1M seek=" + std::to_string(v.Start * 512) +
         " oflag=seek_bytes conv=notrunc,sparse status=none\n";
    wiped.push_back(v.Start);
    if (std::string(v.Kind) == "FAT32") wiped.push_back(v.Start + 6);
    // mkntfs counts one sector less than the volume: the copy of the boot sector is the last one.
    if (std::string(v.Kind) == "NTFS") wiped.push_back(v.Start + v.Size - 1);
  }
  s += "rm -f v\nfor s in";
  for (uint64_t w : wiped) s += " " + std::to_string(w);
  s += "; do dd if=/dev/zero of=\"$OUT\" bs=512 seek=$s count=1 conv=notrunc status=none; done\n";
  return s;
}

fs::path MakeImage(const fs::path& Folder, std::string& Error) {
  const std::string recipe = Recipe();
  return kwtest::CachedFixture(
      Folder, "lost-volumes-4g.img", recipe,
      [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
        const fs::path script = Work / "make.sh";
        std::ofstream(script) << recipe;
        return kwtest::ShellStep("cd " + kwtest::Quote(Work.string()) + " && OUT=" + kwtest::Quote(Out.string()) +
                                     " bash " + kwtest::Quote(script.string()),
                                 Why);
      },
      &Error);
}

// Which volumes a layer-1 node of the analysis places within their first 64 sectors.
std::vector<bool> FoundByUs(const TPartitions& P) {
  std::vector<bool> found(kVolumes.size(), false);
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) {
      const TSR_Partition* n = list->GetPartitions(i);
      if (!(n->GetLayer() & LayerBit(plLayer1))) continue;
      for (size_t v = 0; v < kVolumes.size(); ++v)
        if (n->VolumeStart() >= kVolumes[v].Start && n->VolumeStart() - kVolumes[v].Start < 64) found[v] = true;
    }
  return found;
}

// The volume starts in TestDisk's log (partition lines give the first cylinder, head and sector).
std::set<uint64_t> TestDiskStarts(const fs::path& Log) {
  std::ifstream in(Log);
  std::set<uint64_t> starts;
  const std::regex line(R"(^\s+(?:\d+ [*PLE] )?[A-Za-z].*?\s(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (l.find("xtended") == std::string::npos && std::regex_search(l, m, line))
      starts.insert((std::stoull(m[1]) * 255 + std::stoull(m[2])) * 63 + std::stoull(m[3]) - 1);
  }
  return starts;
}

std::string Names(const std::vector<bool>& Found) {
  std::string s;
  for (size_t v = 0; v < kVolumes.size(); ++v)
    if (Found[v]) s += std::string(s.empty() ? "" : ", ") + kVolumes[v].Kind + " at " + std::to_string(kVolumes[v].Start);
  return s.empty() ? "none" : s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path folder = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "kw-bench-lost-volumes";
  fs::create_directories(folder);
  std::string error;
  const fs::path image = MakeImage(folder, error);
  if (image.empty()) {
    std::printf("cannot build the image (sfdisk, mkntfs, mkfs.fat, mtools needed): %s\n", error.c_str());
    return 1;
  }
  RegisterKWBaseClasses();
  RegisterKWScanResult();
  RegisterKWPartitions();

  std::printf("lost volumes: 4 GiB sparse image, NTFS x2, FAT32, FAT16, table and boot sectors zeroed\n");
  TSamples scanTimes, analysisTimes;
  std::vector<double> analysisList, peerList;
  std::vector<bool> ours(kVolumes.size(), false);
  auto runOurs = [&] {
    TFileStream64 stream(image.string(), fmOpenRead);
    TScanResult scan;
    const auto t0 = Clock::now();
    scan.Scan(Int64(kDiskSectors), 512, {1}, "bench image", 0xF8, false, stream, true, true, nullptr, {}, {}, 0,
              0xFFFFFFFF);
    const double scanned = SecondsSince(t0);
    if (!scan.WholeDiskScanned()) return -1.0;
    TPartitions partitions;
    const auto t1 = Clock::now();
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    const double analysed = SecondsSince(t1);
    scanTimes.Add(scanned);
    analysisTimes.Add(analysed);
    analysisList.push_back(analysed);
    ours = FoundByUs(partitions);
    return scanned + analysed;
  };

  const bool peerThere = HaveTool("testdisk");
  const fs::path peerDir = folder / "testdisk-run";
  fs::create_directories(peerDir);
  std::set<uint64_t> peerStarts;
  auto runPeer = [&] {
    fs::remove(peerDir / "testdisk.log");
    const TRun r = RunCommand({"testdisk", "/log", "/cmd", image.string(), "partition_i386,analyze,search"}, false,
                              peerDir.string());
    if (!r.Ok()) return -1.0;
    peerStarts = TestDiskStarts(peerDir / "testdisk.log");
    peerList.push_back(r.Seconds);
    return r.Seconds;
  };

  if (!peerThere) {
    for (int r = 0; r < rounds; ++r)
      if (runOurs() < 0) return 1;
    std::printf("  testdisk is not installed: no comparison\n");
  }
  const TComparison c = peerThere ? Alternate(rounds, runOurs, runPeer) : TComparison{};
  PrintTimes("our full scan", scanTimes, double(kDiskSectors) * 512 / 1e6, "MB/s");
  PrintTimes("our analysis", analysisTimes);
  if (peerThere) {
    PrintComparison(c, "our scan + analysis", "TestDisk analyze + deeper search",
                    "TestDisk / (our scan + analysis)");
    // Both lists grow once per finished round, so entry i of each belongs to round i.
    TSamples analysisRatio;
    for (size_t i = 0; i < analysisList.size() && i < peerList.size(); ++i)
      if (analysisList[i] > 0) analysisRatio.Add(peerList[i] / analysisList[i]);
    PrintRatio("TestDisk / our analysis", analysisRatio);
  }
  size_t oursFound = 0;
  for (bool f : ours) oursFound += f;
  std::printf("  found by us:      %zu of %zu (%s)\n", oursFound, kVolumes.size(), Names(ours).c_str());
  if (peerThere) {
    std::vector<bool> peer(kVolumes.size(), false);
    for (uint64_t s : peerStarts)
      for (size_t v = 0; v < kVolumes.size(); ++v)
        if (s >= kVolumes[v].Start && s - kVolumes[v].Start < 64) peer[v] = true;
    size_t peerFound = 0;
    for (bool f : peer) peerFound += f;
    std::printf("  found by TestDisk: %zu of %zu (%s)\n", peerFound, kVolumes.size(), Names(peer).c_str());
  }
  std::printf("  target: all four found, the analysis faster than TestDisk's deeper search\n");
  UnregisterKWPartitions();
  UnregisterKWScanResult();
  UnregisterKWBaseClasses();
  return 0;
}
