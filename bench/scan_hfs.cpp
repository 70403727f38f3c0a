// The full device scan of a 2 GiB disk holding an HFS+ volume with 50,000 files (xorriso, Apple partition
// map) and dense mixed data, with the HFS scan adapter and without it (page cache warm), and the adapter's quick scan of the
// volume beside The Sleuth Kit's fls -r on it.
//   bench_scan_hfs [files, default 50000] [fixture folder, default <build>/fixtures] [rounds, default 3]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchWindowStream.h"
#include "bench/BenchDisk.h"
#include "bench/BenchEdition.h"
#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "engine/carving/KWRawRecovery.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanResult.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// What the window hands a scan of a Mac drive (set once the engine units are started).
TBenchEdition gMacEdition;

// 50,000 files of 200 B to 16 KiB (texts and random bytes, 500 to a folder) in an HFS+ volume of xorriso
// with a 512-byte Apple partition map, at the start of a 2 GiB disk whose rest is dense mixed data: in each
// 128 MiB, 96 MiB of this system's own files (libraries, documentation, translations, packed and plain, as a
// tar stream) and 32 MiB of zeros, as used and empty space do.
const char* const kMakeScript = R"SH(set -e
out="$1"; files="$2"; work="$3"
cd "$work"
/usr/bin/python3 - "$files" <<'PY'
import os, random, sys
count = int(sys.argv[1])
rnd = random.Random(25)
text = b"A line of a document kept on a Mac volume, with some words in it.\n" * 300
for i in range(count):
    d = os.path.join("src", "dir%03d" % (i // 500))
    if i % 500 == 0: os.makedirs(d, exist_ok=True)
    size = rnd.randrange(200, 16384)
    name = ("Document %06d.txt" % i) if i % 3 == 0 else ("photo%06d.jpg" % i if i % 3 == 1 else "f%07d.bin" % i)
    with open(os.path.join(d, name), "wb") as f:
        f.write((text * (size // len(text) + 1))[:size] if i % 3 == 0 else rnd.randbytes(size))
PY
xorriso -as mkisofs -V BENCHHFS -hfsplus -apm-block-size 512 -o disk.iso src >/dev/null 2>&1
size=$(stat -c %s disk.iso)
truncate -s 2G "$out"
dd if=disk.iso of="$out" conv=notrunc status=none
{ tar -cf - -C /usr lib/x86_64-linux-gnu share/doc share/locale 2>/dev/null || true; } | head -c 1536M > mixed
mib=$(( (size + 134217727) / 134217728 * 128 ))
from=0
while [ $mib -lt 2048 ]; do
  dd if=mixed of="$out" bs=1M seek=$mib skip=$from count=96 conv=notrunc status=none
  mib=$((mib + 128))
  from=$((from + 96))
done
rm -f mixed
)SH";

// The Apple_HFS entry of the disk's partition map, in sectors.
bool HFSPartition(const fs::path& Disk, Cardinal& Start) {
  std::vector<Byte> s(512);
  const int fd = open(Disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  for (Cardinal i = 1; i < 64 && !found; ++i) {
    if (pread(fd, s.data(), 512, off_t(i) * 512) != 512 || s[0] != 'P' || s[1] != 'M') break;
    if (std::string(reinterpret_cast<const char*>(&s[48])) == "Apple_HFS") {
      Start = BE32(&s[8]);
      found = true;
    }
  }
  close(fd);
  return found;
}

// CPU time of the whole process (the scan's reading thread included), in seconds.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct TScanFigures {
  double Seconds = -1, Cpu = 0;
  UInt64 Nodes = 0, Files = 0;
};

TScanFigures FullScan(const fs::path& Disk, bool WithHFS) {
  TFileStream64 stream(Disk.string(), fmOpenRead | fmShareDenyNone);
  TScanResult r;
  TScanFigures f;
  const TScanAdapterClasses adapters =
      WithHFS ? TScanAdapterClasses{&THFSScanFSAdapter::Info} : TScanAdapterClasses{};
  TEngineProgress progress = [&](Integer, Int64, Int64, const std::u16string&, bool&) {
    f.Nodes = UInt64(r.GetCounterAdapter(HFS_ADAPTER_ID, hfsCntBTreeNodes));
    f.Files = UInt64(r.GetCounterAdapter(HFS_ADAPTER_ID, hfsCntFiles));
  };
  const auto t = Clock::now();
  const double cpu = CpuSeconds();
  r.Scan(Int64(fs::file_size(Disk) / 512), 512, {1}, "bench", 0xF8, false, stream, false, false, progress,
         gMacEdition.Checkers, adapters, 0, 0xFFFFFFFF);
  f.Seconds = SecondsSince(t);
  f.Cpu = CpuSeconds() - cpu;
  return f;
}

double QuickScanSeconds(const fs::path& Disk, Cardinal Start, UInt64& UsedSectors) {
  kwbench::TWindowStream volume(Disk, Int64(Start) * 512);
  TScanResult r;
  THFSScanFSAdapter adapter(r);
  adapter.CreateScanResultSubnodes();
  std::vector<Byte> buffer(BLOCK_READ_LENGTH * 512);
  bool cancel = false;
  TRunList used;
  const auto t = Clock::now();
  const bool ok = adapter.FileSystemScan(volume, volume.Size() / 512, 512, buffer.data(), Integer(buffer.size()),
                                         nullptr, nullptr, &cancel, used);
  const double s = SecondsSince(t);
  UsedSectors = 0;
  for (const auto& run : used) UsedSectors += run.Size;
  return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  RegisterEngineUnits();
  gMacEdition = ProductEdition(kMacEdition);

  const fs::path disk = ScriptedBenchDisk(cache / "bench", "scan-hfs-mixed-disk.img", kMakeScript, files);
  if (disk.empty()) return 1;
  Cardinal start = 0;
  if (!HFSPartition(disk, start)) {
    std::fprintf(stderr, "no Apple_HFS partition on %s\n", disk.c_str());
    return 1;
  }
  const double mb = double(fs::file_size(disk)) / 1e6;
  std::printf("HFS scan: %s, %.0f MB, HFS+ volume of %lu files at sector %u\n", disk.c_str(), mb, files, start);
  std::printf("full scans carve with %s; the scan without the adapter carves with the same checkers\n",
              DescribeEdition(gMacEdition).c_str());

  FullScan(disk, true);  // warms the page cache
  TScanFigures last;
  TSamples cpuWith, cpuWithout;
  const TComparison full = Alternate(
      rounds,
      [&] {
        last = FullScan(disk, true);
        cpuWith.Add(last.Cpu);
        return last.Seconds;
      },
      [&] {
        const TScanFigures f = FullScan(disk, false);
        cpuWithout.Add(f.Cpu);
        return f.Seconds;
      });
  std::printf("full scan (MB/s):\n");
  PrintComparison(full, "with the HFS adapter", "without it", "without / with", mb, "MB/s");
  // The cost of each round from that round's two scans: the medians of the two sides come from different
  // rounds, and on a shared machine their quotient swings with the load.
  TSamples cost, cpuCost;
  for (double r : full.Ratio.Values()) cost.Add((1 - r) * 100);
  for (size_t i = 0; i < cpuWith.Count() && i < cpuWithout.Count(); ++i)
    cpuCost.Add(cpuWith.Values()[i] > 0 ? (1 - cpuWithout.Values()[i] / cpuWith.Values()[i]) * 100 : 0);
  PrintRounds("adapter cost, % of the scan", cost, " %", "under 10 %", &full.Load);
  std::printf("  %llu nodes, %llu files counted\n", static_cast<unsigned long long>(last.Nodes),
              static_cast<unsigned long long>(last.Files));
  PrintTimes("CPU time with the HFS adapter", cpuWith);
  PrintTimes("CPU time without it", cpuWithout);
  PrintRounds("adapter cost in CPU time, %", cpuCost, " %", "under 10 %");
  if (full.Failed) return 1;
  UInt64 used = 0;
  const std::string image = disk.string();
  const TComparison quick = Alternate(
      rounds, [&] { return QuickScanSeconds(disk, start, used); },
      [&] {
        const TRun run = RunCommand({"fls", "-r", "-o", std::to_string(start), image});
        return run.Ok() ? run.Seconds : -1;
      });
  std::printf("quick scan of the volume (%llu sectors used):\n", static_cast<unsigned long long>(used));
  PrintComparison(quick, "HFS quick scan", "fls -r", "fls / quick scan");
  PrintRounds("fls -r time / quick scan time", quick.Ratio, "x", "above 1, faster than fls", &quick.Load);
  UnregisterEngineUnits();
  return quick.Failed ? 1 : 0;
}
