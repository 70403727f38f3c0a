// Lost volumes found by a full scan and the partition analysis. A 4 GiB sparse image holds NTFS (4 KiB
// clusters), FAT32, NTFS (8 KiB clusters) and FAT16 volumes; its partition table and every boot sector (the
// FAT32 backup and the NTFS copies at the volumes' ends too) are zeroed: our scan and analysis beside a plain
// sequential read of the same bytes, the floor of any scan. gpart reads every sector and takes minutes on
// such a disk, so it runs on a 96 MiB image of the same four kinds whose table alone is zeroed (gpart needs
// the boot sectors): our scan and analysis of that image beside gpart as a fresh process. Rounds turn the
// order; the page cache is warm for all. A volume counts as found when a layer-1 node (or a guessed
// partition) starts within its first 64 sectors of where sfdisk put it.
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

#include "bench/BenchPeers.h"
#include "bench/BenchRounds.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"
#include "engine/startup/KWEngineUnits.h"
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

struct TDisk {
  const char* Name;
  uint64_t Sectors;
  std::vector<TVolume> Volumes;
  bool BootsWiped;  // the boot sectors too, not only the table
};

const TDisk kLarge = {
    "lost-volumes-4g.img",
    8388608,
    {{"NTFS", 2048, 2097152, "mkntfs -F -Q -q -c 4096 -p 2048 -H 255 -S 63 v", ""},
     {"FAT32", 2099200, 2097152, "mkfs.fat -F 32 -s 8 -h 2099200 v", "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"},
     {"NTFS", 4196352, 2097152, "mkntfs -F -Q -q -c 8192 -p 4196352 -H 255 -S 63 v", ""},
     {"FAT16", 6293504, 1048576, "mkfs.fat -F 16 -s 16 -h 6293504 v", "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"}},
    true};

const TDisk kSmall = {
    "lost-volumes-96m.img",
    196608,
    {{"NTFS", 2048, 32768, "mkntfs -F -Q -q -c 4096 -p 2048 -H 255 -S 63 v", ""},
     {"FAT32", 34816, 69632, "mkfs.fat -F 32 -s 1 -h 34816 v", "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"},
     {"NTFS", 104448, 32768, "mkntfs -F -Q -q -c 8192 -p 104448 -H 255 -S 63 v", ""},
     {"FAT16", 137216, 32768, "mkfs.fat -F 16 -s 4 -h 137216 v", "for d in A B C D; do mmd -i v ::/$d ::/$d/In; done"}},
    false};

std::string Recipe(const TDisk& D) {
  std::string s = "set -e\ntruncate -s " + std::to_string(D.Sectors * 512) + " \"$OUT\"\n";
  s += "printf 'label: dos\\n";
  for (const auto& v : D.Volumes)
    s += "start=" + std::to_string(v.Start) + ", size=" + std::to_string(v.Size) + ", type=" +
         (std::string(v.Kind) == "NTFS" ? "7" : std::string(v.Kind) == "FAT32" ? "c" : "e") + "\\n";
  s += "' | sfdisk -q \"$OUT\"\n";
  std::vector<uint64_t> wiped{0};
  for (const auto& v : D.Volumes) {
    s += "rm -f v && truncate -s " + std::to_string(v.Size * 512) + " v && " + v.Make + " >/dev/null 2>&1\n";
    if (*v.Fill) s += std::string(v.Fill) + "\n";
    s += "dd if=v of=\"$OUT\" bs=1M seek=" + std::to_string(v.Start * 512) +
         " oflag=seek_bytes conv=notrunc,sparse status=none\n";
    if (!D.BootsWiped) continue;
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

fs::path MakeImage(const fs::path& Folder, const TDisk& D, std::string& Error) {
  const std::string recipe = Recipe(D);
  return kwtest::CachedFixture(
      Folder, D.Name, recipe,
      [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
        const fs::path script = Work / "make.sh";
        std::ofstream(script) << recipe;
        return kwtest::ShellStep("cd " + kwtest::Quote(Work.string()) + " && OUT=" + kwtest::Quote(Out.string()) +
                                     " bash " + kwtest::Quote(script.string()),
                                 Why);
      },
      &Error);
}

// Which volumes start within 64 sectors after one of Starts.
std::vector<bool> Found(const TDisk& D, const std::vector<uint64_t>& Starts) {
  std::vector<bool> found(D.Volumes.size(), false);
  for (uint64_t s : Starts)
    for (size_t v = 0; v < D.Volumes.size(); ++v)
      if (s >= D.Volumes[v].Start && s - D.Volumes[v].Start < 64) found[v] = true;
  return found;
}

// The starts of the analysis' layer-1 nodes.
std::vector<uint64_t> Layer1Starts(const TPartitions& P) {
  std::vector<uint64_t> out;
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i)
      if (list->GetPartitions(i)->GetLayer() & LayerBit(plLayer1)) out.push_back(list->GetPartitions(i)->VolumeStart());
  return out;
}

// The starts of the partitions gpart guesses ("   size: 16mb #s(32768) s(2048-34815)"); unused rows have none.
std::vector<uint64_t> GpartStarts(const std::string& Out) {
  std::vector<uint64_t> starts;
  const std::regex row(R"(#s\((\d+)\) s\((\d+)-\d+\))");
  for (auto it = std::sregex_iterator(Out.begin(), Out.end(), row); it != std::sregex_iterator(); ++it)
    if (std::stoull((*it)[1]) > 0) starts.push_back(std::stoull((*it)[2]));
  return starts;
}

std::string Names(const TDisk& D, const std::vector<bool>& Found) {
  std::string s;
  size_t n = 0;
  for (size_t v = 0; v < D.Volumes.size(); ++v)
    if (Found[v]) {
      ++n;
      s += std::string(s.empty() ? "" : ", ") + D.Volumes[v].Kind + " at " + std::to_string(D.Volumes[v].Start);
    }
  return std::to_string(n) + " of " + std::to_string(D.Volumes.size()) + " (" + (s.empty() ? "none" : s) + ")";
}

// Our scan and analysis of a disk image: the scan and analysis times, and the layer-1 starts.
struct TOurs {
  TSamples Scan, Analysis;
  std::vector<uint64_t> Starts;
  double Run(const fs::path& Image, uint64_t Sectors) {
    TFileStream64 stream(Image.string(), fmOpenRead);
    TScanResult scan;
    const auto t0 = Clock::now();
    scan.Scan(Int64(Sectors), 512, {1}, "bench image", 0xF8, false, stream, true, true, nullptr, {}, {}, 0, 0xFFFFFFFF);
    const double scanned = SecondsSince(t0);
    if (!scan.WholeDiskScanned()) return -1.0;
    TPartitions partitions;
    const auto t1 = Clock::now();
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    const double analysed = SecondsSince(t1);
    Scan.Add(scanned);
    Analysis.Add(analysed);
    Starts = Layer1Starts(partitions);
    return scanned + analysed;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path folder = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "kw-bench-lost-volumes";
  fs::create_directories(folder);
  if (!HaveTool("gpart")) {
    std::printf("gpart is needed for the comparison\n");
    return 1;
  }
  std::string error;
  const fs::path large = MakeImage(folder, kLarge, error);
  const fs::path small = large.empty() ? fs::path() : MakeImage(folder, kSmall, error);
  if (large.empty() || small.empty()) {
    std::printf("cannot build the images (sfdisk, mkntfs, mkfs.fat, mtools needed): %s\n", error.c_str());
    return 1;
  }
  RegisterEngineUnits();
  bool ok = true;

  std::printf("lost volumes: 4 GiB sparse image, NTFS x2, FAT32, FAT16, table and boot sectors zeroed\n");
  TOurs ours;
  std::vector<TSide> floor = {{"sequential read of the image", [&] { return SequentialRead(large); }}};
  ok = CompareSides(rounds, "our scan + analysis", [&] { return ours.Run(large, kLarge.Sectors); }, floor,
                    double(kLarge.Sectors) * 512 / 1e6, "MB/s") && ok;
  PrintTimes("  of which the scan", ours.Scan, double(kLarge.Sectors) * 512 / 1e6, "MB/s");
  PrintTimes("  of which the analysis", ours.Analysis);
  std::printf("  found by us: %s\n", Names(kLarge, Found(kLarge, ours.Starts)).c_str());

  std::printf("lost volumes: 96 MiB image of the same kinds, table zeroed, beside gpart\n");
  TOurs oursSmall;
  std::string guess;
  std::vector<TSide> peer = {{"gpart", [&] {
                                const TRun r = RunCommand({"gpart", small.string()}, true);
                                guess = r.Out;
                                return r.Ok() ? r.Seconds : -1.0;
                              }}};
  ok = CompareSides(rounds, "our scan + analysis", [&] { return oursSmall.Run(small, kSmall.Sectors); }, peer,
                    double(kSmall.Sectors) * 512 / 1e6, "MB/s") && ok;
  std::printf("  found by us:    %s\n", Names(kSmall, Found(kSmall, oursSmall.Starts)).c_str());
  std::printf("  found by gpart: %s\n", Names(kSmall, Found(kSmall, GpartStarts(guess))).c_str());
  std::printf("  target: every volume found on both images, faster than gpart, the scan near the sequential read\n");
  UnregisterEngineUnits();
  return ok ? 0 : 1;
}
