// The files tree of an HFS+ volume holding 100,000 files: the time of the build (TFiles::ExtractFiles with
// the HFS files adapter, after the device scan and the partition analysis) beside The Sleuth Kit's
// fls -r -p on the same volume, and the memory the tree keeps per file (resident set after the build with
// the tree alive, minus before), with the peak during the build. Targets: faster than fls, at most 256
// bytes a file, names included. Each build starts from a trimmed heap; the rounds alternate with fls.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_files_hfs_tree
//   build-rel/bin/bench_files_hfs_tree [files, default 100000] [fixture folder, default build-rel/fixtures]
//                                      [rounds, default 3]
// The volume is made once per file count by the script below (python writes the files, xorriso the HFS+
// volume, which is cut out of its Apple map) and kept in the fixture folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchRounds.h"
#include "bench/TreeBenchSupport.h"
#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/session/KWEngine.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// Folders of 1000 files each, a tenth of them one level deeper; names of 10 to 30 characters, some with
// accents; sizes 0 to 6000 bytes.
const char* const kMakeScript = R"SH(set -e
out="$1"; files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8
mkdir root
/usr/bin/python3 - root "$files" <<'PY'
import os, random, sys
m, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(26)
words = ["report", "invoice", "photo", "Summer", "holiday", "budget", "draft", "final", "notes", "meeting",
         "Projekt", "scan", "letter", "backup", "music", "track", "readme", "config", "\u00dcbersicht", "r\u00e9sum\u00e9"]
exts = [".txt", ".doc", ".jpg", ".pdf", ".xlsx", ".mp3", ".png", ".dat"]
blob = rnd.randbytes(8192)
for i in range(count):
    if i % 1000 == 0:
        d = os.path.join(m, "%s %04d" % (rnd.choice(words), i // 1000))
        if i % 10000 >= 9000: d = os.path.join(m, "Archive %d" % (i // 10000), os.path.basename(d))
        os.makedirs(d)
    w = rnd.choice(words)
    name = (w + "%06d" % i if i % 3 == 0 else "%s %s %06d" % (w, rnd.choice(words), i)) + rnd.choice(exts)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob[:rnd.randrange(0, 6000)])
PY
xorriso -as mkisofs -V HFSBENCH -hfsplus -apm-block-size 512 -o disk.iso root >/dev/null 2>&1
set -- $(mmls -t mac disk.iso | awk '/Apple_HFS/{print $3+0, $5+0}')
dd if=disk.iso of="$out" bs=512 skip=$1 count=$2 status=none
)SH";

TPoolHeaps PoolHeapsNow() {
  return {HFSFilesStg->GetHeapsCount(), HFSFoldersStg->GetHeapsCount(), FileNamesStorage->MTHeapsCount(),
          FileStreamsStorage->MTHeapsCount()};
}

const char* StepName(Integer Code) {
  switch (Code) {
    case EP_FILES_HFS_READING_EXT_RECORDS: return "extents records";
    case EP_FILES_HFS_CLEANUP_EXT_RECORDS: return "extents cleanup";
    case EP_FILES_HFS_READING_CAT_RECORDS: return "catalog records";
    case EP_FILES_HFS_CLEANUP_CAT_RECORDS: return "catalog cleanup";
    case EP_FILES_HFS_ATTACHING_EXT_RECORDS: return "attaching extents";
    case EP_FILES_HFS_PROCESSING_THREAD_RECORDS: return "thread records";
    case EP_FILES_HFS_CHECKING_RUNLISTS: return "run lists";
    case EP_FILES_HFS_BUILDING_TREE: return "linking";
    case EP_FILES_HFS_SEARCHING_CROSSLINKS: return "crosslinks";
    case EP_FILES_HFS_PROCESSING_RAW_FILES: return "raw files";
    case EP_FILES_HFS_SORTING_FILES: return "creating the tree";
    case EP_FILES_CHECKING_MAX_PATH: return "names";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto made = Clock::now();
  const fs::path image = ScriptedBenchDisk(cache, "files-hfs-tree.img", kMakeScript, fileCount);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  RegisterKWHFSScanResult();
  RegisterKWEngine();
  RegisterKWHFSPartitions();
  RegisterKWHFSFiles();
  RegisterKWHFSAdapter();
  int rc = 0;
  {
    TDrives drives;
    TScanResult scan;
    TPartitions partitions;
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(image.string()), false);
    std::string err;
    if (!img->Open(err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    drives.CreateIndex(false);
    bool cancelled = false;
    auto t = Clock::now();
    if (!scan.ScanDrive(drives, drives.GetItemIdByIndex(img->FInternalIndex), true, true, nullptr, cancelled, {},
                        {&THFSScanFSAdapter::Info})) {
      std::fprintf(stderr, "the scan failed\n");
      return 1;
    }
    const double scanSeconds = SecondsSince(t);
    t = Clock::now();
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    const double analysisSeconds = SecondsSince(t);
    TSR_HFSPartition* chosen = nullptr;
    if (TSR_PartitionsList* list = partitions.PartitionsList())
      for (Integer i = 0; i < list->ChildrensCount(); ++i) {
        TSR_Partition* p = list->GetPartitions(i);
        auto* h = dynamic_cast<TSR_HFSPartition*>(p);
        const bool it = h && h->ZeroLCN() == 0 && !chosen;
        if (it) chosen = h;
        if (p->GetSelected() != it) p->SetSelected(it);
      }
    if (!chosen) {
      std::fprintf(stderr, "the analysis found no HFS+ volume at sector 0\n");
      return 1;
    }
    std::printf("volume %s: %.0f MB, %lu files written; scan %.1f s, analysis %.2f s\n", image.filename().c_str(),
                double(fs::file_size(image)) / 1e6, fileCount, scanSeconds, analysisSeconds);

    const std::vector<std::string> fls = {"fls", "-r", "-p", image.string()};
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
      std::printf("tree: %llu files, %llu folders, %.1f name characters a node; fls -r -p: %llu entries, %llu "
                  "folders\n",
                  (unsigned long long)n.Files, (unsigned long long)n.Folders,
                  double(n.NameUnits) / double(std::max<UInt64>(1, n.Files + n.Folders)),
                  (unsigned long long)fc.Entries, (unsigned long long)fc.Folders);
      PrintComparison(c, "tree build (ExtractFiles)", "fls -r -p > /dev/null", "fls time / build time",
                      double(n.Files), "files/s");
      TSamples buildCpu;
      for (const TBuild& r : builds) buildCpu.Add(r.Cpu);
      PrintTimes("processor time of the build", buildCpu);
      PrintTimes("processor time of fls", flsCpu);
      const double per = double(std::max<UInt64>(1, n.Files));
      auto bytes = [&](uint64_t From, uint64_t To) { return (double(To) - double(From)) / per; };
      std::printf("memory a file, first build (target: resident <= 256 bytes):\n");
      std::printf("  resident with the tree alive  %8.1f bytes  (%.1f after malloc_trim)\n",
                  bytes(b.Before.Resident, b.After.Resident), bytes(b.Before.Resident, b.TrimmedResident));
      const TPoolHeaps& p0 = b.PoolsBefore;
      const TPoolHeaps& p1 = b.PoolsAfter;
      auto pool = [&](Integer From, Integer To) { return double(To - From) * FILES_STORAGE_HEAP_SIZE / per; };
      std::printf("  in use with the tree          %8.1f bytes  (pool heaps %.1f, the general heap %.1f)\n",
                  pool(p0.Sum(), p1.Sum()) + bytes(b.Before.Heap, b.After.Heap), pool(p0.Sum(), p1.Sum()),
                  bytes(b.Before.Heap, b.After.Heap));
      std::printf("  peak during the build         %8.1f bytes  (%.0f MB above the start)\n",
                  bytes(b.Before.Resident, b.Peak), (double(b.Peak) - double(b.Before.Resident)) / 1e6);
      PrintBuildSteps(builds, b, per, StepName);
      std::printf("  node sizes: file %zu bytes, folder %zu bytes\n", sizeof(TSL_HFSFile), sizeof(TST_HFSFolder));
    }
  }
  UnregisterKWEngine();
  UnregisterKWHFSFiles();
  UnregisterKWHFSPartitions();
  UnregisterKWHFSScanResult();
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
