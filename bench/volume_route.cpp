// The files of one intact volume, as a user waits for them, by the two routes the product has: the volume
// route (the volume picked as a device: its volume scan walks the MFT or the folders, then the free space;
// the analysis takes the one volume it describes; the files tree) and the whole-disk route (the disk picked:
// the full scan of every sector, the analysis of every candidate, the tree of that volume). Each route runs
// as a fresh process and is compared with The Sleuth Kit's fls -r -p on the same volume, round by round in
// turning order, with the load and the page cache checked before each round.
// Each route carves as the product's does: the engine units started as the module starts them, the volume
// route with the deleted-files edition's checkers and its HFS adapter (the edition that lists volumes), the
// whole-disk route with the lost-partitions edition's checkers (the lines say which).
// Goal: the volume route at least 1.5 times as fast as fls -r -p.
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF -DKW_BENCH=ON
//   cmake --build build --target bench_volume_route
//   build/bin/bench_volume_route [NTFS files, default 100000] [rounds, default 5] [fixture folder]
//   build/bin/bench_volume_route large [files, default 20000] [rounds, default 3] [fixture folder]   (root)
// The second form runs the volume route alone on one NTFS volume over a whole sparse disk, once just under
// 2^32 sectors and once of 3 TiB with its files, MFT records and free space past 2^32
// (tests/fixtures/make_large_volume.sh, with that many more small files), beside fls -r -p on each: the scan's
// rate and the memory per file must be the same on both sides of 2^32.
// The disk (an MBR with an NTFS volume of the given files, in folders of 100, and a FAT32 volume of a fifth
// as many) is made once by mkntfs, ntfs-3g, mkfs.fat and mtools, and kept in the fixture folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchEdition.h"
#include "bench/BenchLoad.h"
#include "bench/TreeBenchSupport.h"
#include "engine/devices/KWDrivesEnum.h"
#include "engine/foundation/KWUtils.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

constexpr Cardinal kNTFSStart = 2048;

// NTFS at sector 2048 (4 KiB clusters; files of 0 to 60 KB, sixteen of 8 MiB), then FAT32 (512-byte clusters,
// files of one to four clusters).
const char* const kMakeScript = R"SH(set -euo pipefail
out="$1"; count="$2"; work="$3"
cd "$work"
mnt=$work/mnt; pid=
cleanup() { if [[ -n $pid ]]; then umount "$mnt" 2>/dev/null || true; wait "$pid" || true; fi; }
trap cleanup EXIT
mkdir -p "$mnt"
ntfs=$(( (count * 24 / 1024 + 512) * 2048 ))
truncate -s $((ntfs * 512)) ntfs.img
mkntfs -F -f -q -c 4096 -p 2048 -H 255 -S 63 -L ROUTENTFS ntfs.img >/dev/null 2>&1
ntfs-3g -o no_detach,big_writes ntfs.img "$mnt" & pid=$!
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
/usr/bin/python3 - "$mnt" "$count" <<'PY'
import os, random, sys
m, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
blob = rnd.randbytes(1 << 16)
for i in range(n):
    d = os.path.join(m, 'd%03d' % (i // 1000 % 1000), 's%02d' % (i // 100 % 10))
    if i % 100 == 0: os.makedirs(d, exist_ok=True)
    size = rnd.choice((0, 50, 600, 3000, 9000, 20000, 60000))
    with open(os.path.join(d, 'file %06d.dat' % i), 'wb') as f:
        if size: f.write(blob[i % 1000: i % 1000 + size])
os.makedirs(os.path.join(m, 'big'))
for i in range(16):
    with open(os.path.join(m, 'big', 'big%02d.bin' % i), 'wb') as f:
        for k in range(128): f.write(blob)
PY
umount "$mnt"; wait "$pid"; pid=
fatfiles=$(( count / 5 ))
mkdir tree
for ((f=0; f*100<fatfiles; f++)); do
  d="top$((f/10))/folder with a long name $f"; mkdir -p "tree/$d"
  for ((i=0; i<100 && f*100+i<fatfiles; i++)); do printf '%*s' $(( (i%4)*512 + 100 )) '' > "tree/$d/file number $i.dat"; done
done
fat=$(( (64 + fatfiles * 3 / 1000) * 2048 ))
truncate -s $((fat * 512)) fat.img
mkfs.fat -F 32 -s 1 -h $((2048 + ntfs)) -n ROUTEFAT fat.img >/dev/null
mcopy -s -i fat.img tree/* ::/
truncate -s $(( (2048 + ntfs + fat + 2048) * 512 )) "$out"
printf 'label: dos\nstart=2048, size=%s, type=7\nstart=%s, size=%s, type=c\n' $ntfs $((2048 + ntfs)) $fat | sfdisk -q "$out"
dd if=ntfs.img of="$out" bs=1M seek=1 conv=notrunc,sparse status=none
dd if=fat.img of="$out" bs=512 seek=$((2048 + ntfs)) conv=notrunc,sparse status=none
)SH";

// The volume device that starts at Start, as the device enumeration lists the image's partitions; -1 if none.
Integer VolumeDevice(TDrives& Drives, Cardinal Start) {
  for (Integer i = 0; i < Drives.GetCount(); ++i)
    if (Drives.GetItemType(i) == INDEX_SIMPLE)
      if (auto* v = dynamic_cast<TSL_SimpleVolume*>(Drives.GetItem(i)); v && v->VolumeStart == Int64(Start)) return i;
  return -1;
}

// Only the partition of the volume at Start stays selected; false when the analysis did not find it.
bool SelectOnly(TPartitions& Partitions, Cardinal Start) {
  bool found = false;
  if (TSR_PartitionsList* list = Partitions.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) {
      TSR_Partition* p = list->GetPartitions(i);
      auto* n = dynamic_cast<TSR_NTFSPartition*>(p);
      const bool it = !found && !dynamic_cast<TSR_RAWPartition*>(p) &&
                      (p->VolumeStart() == Start || (n && n->ZeroLCN() == Start));
      found = found || it;
      if (p->GetSelected() != it) p->SetSelected(it);
    }
  return found;
}

// One route, as the child process; the report goes to standard output as "key=value" words.
int RouteOnce(bool Volume, const std::string& Img, Cardinal Start) {
  RegisterEngineUnits();
  const TBenchEdition edition = ProductEdition(Volume ? kDeletedFilesEdition : kLostPartitionsEdition);
  TDrives drives;
  drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Img), false);
  TEnumOptions options;
  options.DiscoverDrives = false;
  EnumDrives(drives, options);
  Integer device = -1;
  for (Integer i = 0; i < drives.GetCount() && !Volume; ++i)
    if (drives.GetItemType(i) == INDEX_DISK_IMAGE) device = i;
  if (Volume) device = VolumeDevice(drives, Start);
  if (device < 0) {
    std::fprintf(stderr, "no device for %s at sector %u\n", Img.c_str(), Start);
    return 1;
  }
  const TItemID id = drives.GetItemIdByIndex(device);
  const uint64_t atStart = MemoryNow().Resident;
  TScanResult scan;
  bool cancelled = false;
  auto t = Clock::now();
  // The volume scan's two steps: the walk of the file system's own metadata, then the free space.
  double walkSeconds = -1;
  const TEngineProgress steps = [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
    if (Code == EP_QUICK_SCAN_FREE_SPACE && walkSeconds < 0) walkSeconds = SecondsSince(t);
  };
  const bool scanned =
      Volume ? scan.QuickScanDrive(drives, id, true, true, steps, nullptr, cancelled, edition.Checkers,
                                   edition.ScanAdapters) == qsdrOk
             : scan.ScanDrive(drives, id, true, true, nullptr, cancelled, edition.Checkers, edition.ScanAdapters);
  if (!scanned || !scan.WholeDiskScanned()) {
    std::fprintf(stderr, "the %s scan failed\n", Volume ? "volume" : "whole-disk");
    return 1;
  }
  const double scanSeconds = SecondsSince(t);
  const uint64_t afterScan = MemoryNow().Resident;
  t = Clock::now();
  TPartitions partitions;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  // The volume route's analysis makes the one partition its scan describes; the whole disk's keeps every
  // candidate, and only the volume's is built.
  if (Volume ? !partitions.DoneQuickScan() : !SelectOnly(partitions, Start)) {
    std::fprintf(stderr, "the analysis did not give the volume\n");
    return 1;
  }
  const double analysisSeconds = SecondsSince(t);
  t = Clock::now();
  const uint64_t beforeTree = MemoryNow().Resident;
  TFiles files;
  bool cancel = false;
  if (!files.ExtractFiles(drives, &scan, &partitions, true, true, true, false, 1000000, nullptr, cancel)) {
    std::fprintf(stderr, "the files tree was not built\n");
    return 1;
  }
  const double buildSeconds = SecondsSince(t);
  const uint64_t afterTree = MemoryNow().Resident;
  size_t entries = 0;
  if (FILE* out = std::fopen("/dev/null", "w")) {
    for (TSR_Volume* v : files.Volumes()) WriteTreePaths(*v, "", out, entries);
    std::fclose(out);
  }
  std::printf("entries=%zu scan=%.6f walk=%.6f analysis=%.6f build=%.6f checkers=%zu scanmem=%.0f treemem=%.0f\n",
              entries, scanSeconds, walkSeconds < 0 ? scanSeconds : walkSeconds, analysisSeconds, buildSeconds,
              edition.Checkers.size(), double(afterScan - std::min(afterScan, atStart)),
              double(afterTree - std::min(afterTree, beforeTree)));
  return 0;
}

// The FAT32 volume's first sector, from the disk's table as mmls would read it (second entry of the MBR).
Cardinal SecondPartitionStart(const fs::path& Image) {
  const TRun r = RunCommand({"sfdisk", "-d", Image.string()}, true);
  size_t at = r.Out.find("start=");
  if (at != std::string::npos) at = r.Out.find("start=", at + 1);
  return at == std::string::npos ? 0 : Cardinal(std::strtoul(r.Out.c_str() + at + 6, nullptr, 10));
}

struct TRoute {
  const char* Name;
  bool Volume;
  TSamples Times, Ratio, Scan, Walk, Free, Analysis, Build, ScanMemory, TreeMemory;
  double Entries = 0, Checkers = 0;
};

// Rounds of the two routes (or, VolumeOnly, of the volume route) and fls on one volume, in turning order; false
// when a run failed.
bool CompareOnVolume(const char* Label, const fs::path& Image, Cardinal Start, int Rounds, bool VolumeOnly = false) {
  const std::string img = Image.string(), at = std::to_string(Start);
  TRoute routes[2] = {{"volume route", true}, {"whole-disk route", false}};
  const int sides = VolumeOnly ? 2 : 3;
  TSamples flsTimes, flsCpu, load, cached;
  const std::vector<std::string> fls = {"fls", "-r", "-p", "-o", at, img};
  const TRun listed = RunCommand(fls, true);
  if (!listed.Ok()) {
    std::fprintf(stderr, "fls failed on the %s volume\n", Label);
    return false;
  }
  const TFlsCounts fc = CountFls(listed.Out);
  for (int r = 0; r < Rounds; ++r) {
    // Every side reads from memory: a round on a disk read is no figure. Other work on the machine may push
    // pages out between rounds, so each round warms the image again first. A sparse disk of terabytes is warmed
    // by a run of fls and of the volume route, which read what it holds; its holes cost nothing to read.
    if (VolumeOnly) {
      RunCommand(fls);
      RunSelf({"--route", "volume", img, at});
    } else {
      RunCommand({"cat", img});
    }
    const double inCache = VolumeOnly ? 1.0 : CachedFraction(Image);
    cached.Add(inCache);
    if (inCache < 0.99) {
      std::fprintf(stderr, "round %d: only %.1f %% of the image is in the page cache\n", r + 1, inCache * 100);
      return false;
    }
    double t[3] = {-1, -1, -1};
    for (int k = 0; k < sides; ++k) {
      const int side = VolumeOnly ? (k + r) % 2 * 2 : (k + r) % 3;
      if (side < 2) {
        const TRun run = RunSelf({"--route", routes[side].Volume ? "volume" : "disk", img, at});
        if (!run.Ok()) return false;
        t[side] = run.Seconds;
        TRoute& route = routes[side];
        route.Entries = ReportValue(run.Out, "entries");
        route.Checkers = ReportValue(run.Out, "checkers");
        route.Scan.Add(ReportValue(run.Out, "scan"));
        route.Walk.Add(ReportValue(run.Out, "walk"));
        route.Free.Add(ReportValue(run.Out, "scan") - ReportValue(run.Out, "walk"));
        route.Analysis.Add(ReportValue(run.Out, "analysis"));
        route.Build.Add(ReportValue(run.Out, "build"));
        if (route.Entries > 0) {
          route.ScanMemory.Add(ReportValue(run.Out, "scanmem") / route.Entries);
          route.TreeMemory.Add(ReportValue(run.Out, "treemem") / route.Entries);
        }
      } else {
        const double cpu = ProcessorSeconds(RUSAGE_CHILDREN);
        const TRun run = RunCommand(fls);
        if (!run.Ok()) return false;
        flsCpu.Add(ProcessorSeconds(RUSAGE_CHILDREN) - cpu);
        t[2] = run.Seconds;
      }
    }
    flsTimes.Add(t[2]);
    for (int s = 0; s < (VolumeOnly ? 1 : 2); ++s) {
      routes[s].Times.Add(t[s]);
      routes[s].Ratio.Add(t[2] / t[s]);
    }
    load.Add(LoadNow());
  }
  std::printf("%s volume at sector %u: fls -r -p lists %llu entries (%llu deleted, %llu folders); ", Label, Start,
              (unsigned long long)fc.Entries, (unsigned long long)fc.Deleted, (unsigned long long)fc.Folders);
  if (VolumeOnly) std::printf("what the sparse disk holds warmed by a run of each before every round\n");
  else std::printf("page cache %.1f %% or more of the image before every round\n", cached.Min() * 100);
  for (const TRoute& route : routes) {
    if (VolumeOnly && !route.Volume) continue;
    std::printf("  %s (%.0f carving checkers): %.0f entries in its tree; inside the process, median: scan %.3f s",
                route.Name, route.Checkers, route.Entries, route.Scan.Median());
    if (route.Volume)
      std::printf(" (metadata walk %.3f s, free space %.3f s)", route.Walk.Median(),
                  route.Free.Median());
    std::printf(", analysis %.3f s, tree %.3f s; resident growth a file: scan %.0f bytes, tree %.0f bytes\n",
                route.Analysis.Median(), route.Build.Median(), route.ScanMemory.Median(), route.TreeMemory.Median());
    PrintTimes((std::string(route.Name) + " (whole process)").c_str(), route.Times);
  }
  PrintTimes("fls -r -p (whole process)", flsTimes);
  PrintTimes("fls processor time", flsCpu);
  PrintRounds("fls time / volume route time", routes[0].Ratio, "x", "at least 1.5x", &load);
  if (!VolumeOnly)
    PrintRounds("fls time / whole-disk route time", routes[1].Ratio, "x", "none: the figure the volume route saves",
                &load);
  return true;
}

}  // namespace

// The volume route below and past 2^32 sectors (the second form above).
int LargeVolumes(int argc, char** argv) {
  const unsigned long files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const fs::path cache = argc > 4 ? fs::path(argv[4]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_large_volume.sh";
  bool ok = true;
  for (const auto& [label, sectors] : {std::pair<const char*, uint64_t>{"just under 2^32 sectors", 0xFFFF0000ull},
                                       std::pair<const char*, uint64_t>{"3 TiB", 0x180000000ull}}) {
    const std::string kind = std::to_string(sectors) + " " + std::to_string(files);
    std::string error;
    const fs::path dir = kwtest::CachedFixture(
        cache, "large-volume-bench-" + std::to_string(sectors), kwtest::ReadTextFile(script) + "|" + kind,
        [&](const fs::path&, const fs::path& Out, std::string& Why) {
          return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " + kind, Why);
        },
        &error);
    if (dir.empty()) {
      std::fprintf(stderr, "cannot make the disk of %s: %s\n", label, error.c_str());
      return 1;
    }
    struct stat held {};
    stat((dir / "disk.img").c_str(), &held);
    std::printf("%s: %s, %.0f MB held on the file system (the holes cost nothing); %s\n", label,
                (dir / "disk.img").c_str(), double(held.st_blocks) * 512 / 1e6, LoadAverage().c_str());
    ok = CompareOnVolume(label, dir / "disk.img", 2048, rounds, true) && ok;
  }
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--route")
    return RouteOnce(std::string(argv[2]) == "volume", argv[3], Cardinal(std::strtoul(argv[4], nullptr, 10)));
  if (argc > 1 && std::string(argv[1]) == "large") {
    if (!HaveTool("fls")) {
      std::fprintf(stderr, "fls (The Sleuth Kit) is not installed: no comparison, no figure\n");
      return 1;
    }
    return LargeVolumes(argc, argv);
  }
  const unsigned long files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path cache = argc > 3 ? fs::path(argv[3]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  // Without its peer the benchmark has no figure to give: that is a failure, not a pass.
  if (!HaveTool("fls")) {
    std::fprintf(stderr, "fls (The Sleuth Kit) is not installed: no comparison, no figure\n");
    return 1;
  }
  const auto made = Clock::now();
  const fs::path image = ScriptedBenchDisk(cache, "volume-route.img", kMakeScript, files);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));
  const Cardinal fatStart = SecondPartitionStart(image);
  if (fatStart == 0) {
    std::fprintf(stderr, "the disk has no second partition\n");
    return 1;
  }
  std::printf("disk %s: %.0f MB; %s\n", image.filename().c_str(), double(fs::file_size(image)) / 1e6,
              LoadAverage().c_str());
  RegisterEngineUnits();
  std::printf("the volume route carves with %s\nthe whole-disk route carves with %s\n",
              DescribeEdition(ProductEdition(kDeletedFilesEdition)).c_str(),
              DescribeEdition(ProductEdition(kLostPartitionsEdition)).c_str());
  UnregisterEngineUnits();
  const bool ok = CompareOnVolume("NTFS", image, kNTFSStart, rounds) && CompareOnVolume("FAT32", image, fatStart, rounds);
  return ok ? 0 : 1;
}
