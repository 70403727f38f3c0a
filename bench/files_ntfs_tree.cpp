// The files tree of an NTFS volume holding a million files: the time of the build (TFiles::ExtractFiles,
// after the device scan and the partition analysis) beside The Sleuth Kit's fls -r -p on the same volume, and
// the whole path a user pays (scan, analysis and build) beside the same fls,
// and the memory the tree keeps per file (resident set after the build with the tree alive, minus before),
// with the peak during the build. Targets: faster than fls, at most 256 bytes a file, names included.
// Each build starts from a trimmed heap, as a fresh process would, and the rounds alternate with fls.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_files_ntfs_tree
//   build-rel/bin/bench_files_ntfs_tree [files, default 1000000] [fixture folder, default build-rel/fixtures]
//                                       [rounds, default 3]
// The disk is made once per file count by the script below (mkntfs, then one python process writing through
// the ntfs-3g mount; about five minutes for a million files) and kept in the fixture folder as
// files-ntfs-tree-<hash of the script and the count>.img.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchRounds.h"
#include "bench/TreeBenchSupport.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/scan/KWScanResult.h"
#include "tests/common/Fixture.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

constexpr Cardinal kVolumeStart = 2048;

// A 6 GiB NTFS volume (4 KiB clusters) in an MBR disk: folders of 1000 files each, half of them at the
// root and half in "Archive <n>" folders; names of 10 to 30 characters, some with accents; 85 % of the
// files under 600 bytes (resident), the rest 1 to 16 KB (non-resident); one file in 997 deleted at the end.
const char* const kMakeScript = R"SH(set -e
out="$1"; files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8
start=2048; sectors=$(( 6 * 1024 * 1024 * 2 ))
truncate -s $((sectors * 512)) vol.img
mkntfs -F -f -q -c 4096 -p $start -H 255 -S 63 -L TREEBENCH vol.img 2>/dev/null
mkdir mnt
ntfs-3g -o no_detach,big_writes vol.img mnt & pid=$!
until mountpoint -q mnt; do kill -0 $pid; sleep 0.05; done
/usr/bin/python3 - mnt "$files" <<'PY'
import os, random, sys
m, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(21)
words = ["report", "invoice", "photo", "Summer", "holiday", "budget", "draft", "final", "notes", "meeting",
         "Projekt", "scan", "letter", "backup", "music", "track", "readme", "config", "\u00dcbersicht", "r\u00e9sum\u00e9"]
exts = [".txt", ".doc", ".jpg", ".pdf", ".xlsx", ".mp3", ".png", ".dat"]
blob = rnd.randbytes(65536)
gone = []
for i in range(count):
    if i % 1000 == 0:
        d = os.path.join(m, "%s %04d" % (rnd.choice(words), i // 1000))
        if i % 50000 >= 25000: d = os.path.join(m, "Archive %d" % (i // 50000), os.path.basename(d))
        os.makedirs(d)
    w = rnd.choice(words)
    name = (w + "%06d" % i if i % 3 == 0 else "%s %s %06d" % (w, rnd.choice(words), i)) + rnd.choice(exts)
    size = rnd.randrange(0, 600) if rnd.random() < 0.85 else rnd.randrange(1000, 16000)
    fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT, 0o644)
    if size: os.write(fd, blob[:size])
    os.close(fd)
    if i % 997 == 500: gone.append(os.path.join(d, name))
for p in gone: os.remove(p)
PY
umount mnt
wait $pid
truncate -s $(( (start + sectors + 2048) * 512 )) "$out"
printf 'label: dos\nstart=%s, size=%s, type=7\n' $start $sectors | sfdisk -q "$out"
dd if=vol.img of="$out" bs=1M seek=1 conv=notrunc,sparse status=none
)SH";

fs::path BenchDisk(const fs::path& Cache, unsigned long Files) {
  return ScriptedBenchDisk(Cache, "files-ntfs-tree.img", kMakeScript, Files);
}

TPoolHeaps PoolHeapsNow() {
  return {NTFSFilesStg->GetHeapsCount(), NTFSFoldersStg->GetHeapsCount(), FileNamesStorage->MTHeapsCount(),
          FileStreamsStorage->MTHeapsCount()};
}

const char* StepName(Integer Code) {
  switch (Code) {
    case EP_FILES_NTFS_READING_FILES: return "reading records";
    case EP_FILES_NTFS_SEARCHING_SELFNUMBERS: return "record numbers";
    case EP_FILES_NTFS_PROCESSING_EXT_RECORDS: return "extension records";
    case EP_FILES_NTFS_PROCESSING_DATASTREAMS: return "data streams";
    case EP_FILES_NTFS_BUILDING_FILES_TREE: return "linking";
    case EP_FILES_NTFS_SEARCHING_CROSSLINKS: return "crosslinks";
    case EP_FILES_NTFS_PROCESSING_RAW_FILES: return "raw files";
    case EP_FILES_NTFS_SORTING_FILES: return "creating the tree";
    case EP_FILES_CHECKING_MAX_PATH: return "names, then the trim";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto made = Clock::now();
  const fs::path image = BenchDisk(cache, fileCount);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  int rc = 0;
  {
    TAnalysedImage analysed;
    if (!ScanAndAnalyse(image.string(), analysed)) return 1;
    TDrives& drives = analysed.Drives;
    TScanResult& scan = analysed.Scan;
    TPartitions& partitions = analysed.Partitions;
    const double scanSeconds = analysed.ScanSeconds, analysisSeconds = analysed.AnalysisSeconds;
    // The NTFS volume at its table's place alone is built.
    TSR_NTFSPartition* chosen = nullptr;
    if (TSR_PartitionsList* list = partitions.PartitionsList())
      for (Integer i = 0; i < list->ChildrensCount(); ++i) {
        TSR_Partition* p = list->GetPartitions(i);
        auto* n = dynamic_cast<TSR_NTFSPartition*>(p);
        const bool it = n && !dynamic_cast<TSR_RAWPartition*>(p) && n->ZeroLCN() == kVolumeStart && !chosen;
        if (it) chosen = n;
        if (p->GetSelected() != it) p->SetSelected(it);
      }
    if (!chosen) {
      std::fprintf(stderr, "the analysis found no NTFS volume at sector %u\n", kVolumeStart);
      return 1;
    }
    std::printf("disk %s: %.0f MB, %lu files written; scan %.1f s (%d NTFS file records, %d deleted), "
                "analysis %.2f s\n",
                image.filename().c_str(), double(fs::file_size(image)) / 1e6, fileCount, scanSeconds,
                scan.CounterNTFSFileRecords(), scan.CounterNTFSDelFiles(), analysisSeconds);

    const std::vector<std::string> fls = {"fls", "-r", "-p", "-o", std::to_string(kVolumeStart), image.string()};
    const TRun listed = RunCommand(fls, true);
    if (!listed.Ok()) {
      std::fprintf(stderr, "fls failed\n");
      return 1;
    }
    const TFlsCounts fc = CountFls(listed.Out);

    std::vector<TBuild> builds;
    TSamples flsCpu;
    const TComparison c =
        BuildsBesideFls(rounds, fls, [&] { return Build(drives, scan, partitions, &PoolHeapsNow); }, builds, flsCpu);
    if (builds.empty() || builds.front().Seconds < 0) {
      std::fprintf(stderr, "the build failed\n");
      rc = 1;
    } else {
      const TBuild& b = builds.front();
      const TTreeCounts& n = b.Counts;
      std::printf("tree: %llu files (%llu deleted), %llu folders, %.1f name characters a node; fls -r -p: %llu "
                  "entries (%llu deleted), %llu folders\n",
                  (unsigned long long)n.Files, (unsigned long long)n.Deleted, (unsigned long long)n.Folders,
                  double(n.NameUnits) / double(std::max<UInt64>(1, n.Files + n.Folders)),
                  (unsigned long long)fc.Entries, (unsigned long long)fc.Deleted, (unsigned long long)fc.Folders);
      PrintComparison(c, "tree build (ExtractFiles)", "fls -r -p > /dev/null", "fls time / build time",
                      double(n.Files), "files/s");
      // What a user waits for before the tree shows: the device scan and the analysis come first.
      const double paid = scanSeconds + analysisSeconds + c.Ours.Median();
      std::printf("  the path a user pays: scan %.2f s + analysis %.2f s + tree %.2f s (median) = %.2f s; "
                  "fls -r -p %.2f s (median); fls time / our time %.3f\n",
                  scanSeconds, analysisSeconds, c.Ours.Median(), paid, c.Peer.Median(),
                  paid > 0 ? c.Peer.Median() / paid : 0.0);
      TSamples buildCpu;
      for (const TBuild& r : builds) buildCpu.Add(r.Cpu);
      PrintTimes("processor time of the build", buildCpu);
      PrintTimes("processor time of fls", flsCpu);
      std::printf("  page faults of the first build: %ld (%.3f a file); a fresh page costs %.2f us on this machine\n",
                  b.Faults, double(b.Faults) / double(std::max<UInt64>(1, n.Files)), FreshPageMicroseconds());
      const double per = double(std::max<UInt64>(1, n.Files));
      auto bytes = [&](uint64_t From, uint64_t To) { return (double(To) - double(From)) / per; };
      std::printf("memory a file, first build (target: resident <= 256 bytes):\n");
      std::printf("  resident with the tree alive  %8.1f bytes  (%.1f after malloc_trim)\n",
                  bytes(b.Before.Resident, b.After.Resident), bytes(b.Before.Resident, b.TrimmedResident));
      const TPoolHeaps& p0 = b.PoolsBefore;
      const TPoolHeaps& p1 = b.PoolsAfter;
      auto pool = [&](Integer From, Integer To) { return double(To - From) * FILES_STORAGE_HEAP_SIZE / per; };
      // Pool heaps of this size are mapped apart from the general heap.
      std::printf("  in use with the tree          %8.1f bytes  (pool heaps %.1f, the general heap %.1f)\n",
                  pool(p0.Sum(), p1.Sum()) + bytes(b.Before.Heap, b.After.Heap), pool(p0.Sum(), p1.Sum()),
                  bytes(b.Before.Heap, b.After.Heap));
      std::printf("  peak during the build         %8.1f bytes  (%.0f MB above the start)\n",
                  bytes(b.Before.Resident, b.Peak), (double(b.Peak) - double(b.Before.Resident)) / 1e6);
      std::printf("  of the pools: file nodes %.1f, folder nodes %.1f, names %.1f, packed streams %.1f (in heaps "
                  "of %d bytes); the general heap holds the children arrays and the rest\n",
                  pool(p0.Files, p1.Files), pool(p0.Folders, p1.Folders), pool(p0.Names, p1.Names),
                  pool(p0.Streams, p1.Streams), FILES_STORAGE_HEAP_SIZE);
      PrintBuildSteps(builds, b, per, StepName);
      std::printf("  node sizes: file %zu bytes, folder %zu bytes\n", sizeof(TSL_NTFSFile), sizeof(TST_NTFSFolder));
    }
  }
  UnregisterKWFilesProcessing();
  UnregisterKWFiles();
  UnregisterKWPartitions();
  UnregisterKWScanResult();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return rc;
}
