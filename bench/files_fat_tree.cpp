// The files tree of a FAT32 volume holding 200,000 files, a fifth of them deleted, and 5,000 JPEG files in its
// free clusters that only carving finds: the time of the build (TFiles::ExtractFiles, after the device scan
// with the JPEG checkers registered and the partition analysis) beside The Sleuth Kit's fls -r -d -p on the
// same volume, and the memory the tree keeps per file (resident set after the build with the tree alive, minus
// before), with the peak during the build. Targets: faster than fls, at most 256 bytes a file, names included.
// Each build starts from a trimmed heap, as a fresh process would, and the rounds alternate with fls.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_files_fat_tree
//   build-rel/bin/bench_files_fat_tree [files, default 200000] [fixture folder, default build-rel/fixtures]
//                                      [rounds, default 3]
// The volume is made once per file count by the script below (one python run writing the folder tree to a
// scratch folder, mkfs.fat and one mcopy -s of it, then one mdel per folder for the deleted fifth, and the
// JPEG files written by python straight into free clusters past the used ones) and kept in the fixture folder
// as files-fat-tree-<hash of the script and the count>.img.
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
#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/RJPG.h"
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

// A 512 MiB FAT32 volume (1 KiB clusters, so that the image stays near 300 MB) with no partition table: folders
// of 1000 files each, half of them at the root and half in "Archive <n>" folders; long names of 10 to 30
// characters; 90 % of the files under 1000 bytes, the rest 1 to 4 KB; one file in five deleted (mdel, so its
// clusters are free and its entry marked); then 5,000 JPEG files of 1 to 35 KB written into free clusters past
// the last used one, a free cluster apart.
const char* const kMakeScript = R"SH(set -e
out=$(realpath -m "$1"); files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1
# The folder tree to copy is many small files: it goes to memory, not to the disk.
tree=$(mktemp -d /dev/shm/fat-tree.XXXXXX)
trap 'rm -rf "$tree"' EXIT
truncate -s 512M vol.img
mkfs.fat -F 32 -s 2 -S 512 -n FATBENCH vol.img >/dev/null
/usr/bin/python3 - vol.img "$files" "$tree" <<'PY'
import os, random, struct, subprocess, sys
img, count, tree = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(21)
words = ["report", "invoice", "photo", "Summer", "holiday", "budget", "draft", "final", "notes", "meeting",
         "Projekt", "scan", "letter", "backup", "music", "track", "readme", "config", "Overview", "resume"]
exts = [".txt", ".doc", ".jpg", ".pdf", ".xlsx", ".mp3", ".png", ".dat"]
blob = rnd.randbytes(4096)
gone = {}
for i in range(count):
    if i % 1000 == 0:
        rel = "%s %04d" % (rnd.choice(words), i // 1000)
        if i % 50000 >= 25000: rel = "Archive %d/%s" % (i // 50000, rel)
        os.makedirs(os.path.join(tree, rel))
    w = rnd.choice(words)
    name = (w + "%06d" % i if i % 3 == 0 else "%s %s %06d" % (w, rnd.choice(words), i)) + rnd.choice(exts)
    size = rnd.randrange(0, 1000) if rnd.random() < 0.9 else rnd.randrange(1000, 4096)
    with open(os.path.join(tree, rel, name), "wb") as f: f.write(blob[:size])
    if rnd.random() < 0.2: gone.setdefault(rel, []).append(name)
subprocess.run(["mcopy", "-s", "-i", img] + [os.path.join(tree, n) for n in sorted(os.listdir(tree))] + ["::/"], check=True)
for rel, names in gone.items():
    subprocess.run(["mdel", "-i", img] + ["::/%s/%s" % (rel, n) for n in names], check=True)
# JPEG files of a few sizes, each with its own picture.
jpegs = []
for k in range(16):
    wd, ht = 48 + 16 * k, 40 + 12 * k
    px = bytearray()
    for y in range(ht):
        for x in range(wd): px += bytes(((x * 7 + k * 31) & 255, (y * 5 + x * k) & 255, (x ^ y ^ k * 17) & 255))
    ppm = b"P6\n%d %d\n255\n" % (wd, ht) + bytes(px)
    jpegs.append(subprocess.run(["cjpeg", "-quality", "90"], input=ppm, capture_output=True, check=True).stdout)
with open(img, "r+b") as f:
    bs = f.read(512)
    sect, spc, res = struct.unpack_from("<HBH", bs, 11)
    nfats = bs[16]; fatsz = struct.unpack_from("<I", bs, 36)[0]
    csize = sect * spc; data = (res + nfats * fatsz) * sect
    f.seek(res * sect); fat = f.read(fatsz * sect)
    entries = struct.unpack("<%dI" % (len(fat) // 4), fat)
    last = max(c for c in range(2, len(entries)) if entries[c] & 0x0FFFFFFF)
    total = struct.unpack_from("<I", bs, 32)[0] // spc
    cl = last + 2
    for n in range(5000):
        j = jpegs[n % len(jpegs)]
        need = (len(j) + csize - 1) // csize
        assert cl + need < total
        f.seek(data + (cl - 2) * csize); f.write(j)
        cl += need + 1
PY
mv vol.img "$out"
)SH";

fs::path BenchDisk(const fs::path& Cache, unsigned long Files) {
  return ScriptedBenchDisk(Cache, "files-fat-tree.img", kMakeScript, Files);
}

TPoolHeaps PoolHeapsNow() {
  return {FATFilesStg->GetHeapsCount(), FATFoldersStg->GetHeapsCount(), FileNamesStorage->MTHeapsCount(),
          FileStreamsStorage->MTHeapsCount()};
}

const char* StepName(Integer Code) {
  switch (Code) {
    case EP_FILES_FAT_READING_DISK_FAT: return "reading the FAT";
    case EP_FILES_FAT_READING_FOLDERS: return "reading folders";
    case EP_FILES_FAT_BUILDING_TREE: return "linking";
    case EP_FILES_FAT_CHECKING_DISK_FATS: return "checking the FATs";
    case EP_FILES_FAT_PROCESSING_RAW_FILES: return "carved files";
    case EP_FILES_FAT_BUILDING_FILES: return "building files";
    case EP_FILES_FAT_SORTING_FILES: return "creating the tree";
    case EP_FILES_FAT_SEARCHING_NAMES: return "searching names";
    case EP_FILES_CHECKING_MAX_PATH: return "names, then the trim";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto made = Clock::now();
  const fs::path image = BenchDisk(cache, fileCount);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  // The carving types as a program registers them: the built-in checkers and the JPEG ones.
  RegisterKWRawRecovery();
  RegisterRJPG();
  int rc = 0;
  {
    TAnalysedImage analysed;
    if (!ScanAndAnalyse(image.string(), analysed)) return 1;
    TDrives& drives = analysed.Drives;
    TScanResult& scan = analysed.Scan;
    TPartitions& partitions = analysed.Partitions;
    const double scanSeconds = analysed.ScanSeconds, analysisSeconds = analysed.AnalysisSeconds;
    // The FAT volume at the disk's start alone is built.
    TSR_FATPartition* chosen = nullptr;
    if (TSR_PartitionsList* list = partitions.PartitionsList())
      for (Integer i = 0; i < list->ChildrensCount(); ++i) {
        TSR_Partition* p = list->GetPartitions(i);
        auto* f = dynamic_cast<TSR_FATPartition*>(p);
        const bool it = f && (p->GetLayer() & LayerBit(plLayer1)) && !chosen;
        if (it) chosen = f;
        if (p->GetSelected() != it) p->SetSelected(it);
      }
    if (!chosen) {
      std::fprintf(stderr, "the analysis found no FAT volume\n");
      return 1;
    }
    std::printf("disk %s: %.0f MB, %lu files written (a fifth deleted), 5000 JPEG files in free clusters; scan "
                "%.1f s, analysis %.2f s\n",
                image.filename().c_str(), double(fs::file_size(image)) / 1e6, fileCount, scanSeconds,
                analysisSeconds);

    const std::vector<std::string> fls = {"fls", "-r", "-d", "-p", image.string()};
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
      std::printf("tree: %llu files (%llu deleted, %llu carved), %llu folders, %.1f name characters a node; "
                  "fls -r -d -p: %llu entries (%llu deleted), %llu folders\n",
                  (unsigned long long)n.Files, (unsigned long long)n.Deleted, (unsigned long long)n.Carved,
                  (unsigned long long)n.Folders,
                  double(n.NameUnits) / double(std::max<UInt64>(1, n.Files + n.Folders)),
                  (unsigned long long)fc.Entries, (unsigned long long)fc.Deleted, (unsigned long long)fc.Folders);
      PrintComparison(c, "tree build (ExtractFiles)", "fls -r -d -p > /dev/null", "fls time / build time",
                      double(n.Files), "files/s");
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
      std::printf("  general heap in use           %8.1f bytes  (free blocks malloc keeps after the trim: %.1f)\n",
                  bytes(b.Before.Heap, b.After.Heap), double(b.FreeKept) / per);
      std::printf("  peak during the build         %8.1f bytes  (%.0f MB above the start)\n",
                  bytes(b.Before.Resident, b.Peak), (double(b.Peak) - double(b.Before.Resident)) / 1e6);
      const TPoolHeaps& p0 = b.PoolsBefore;
      const TPoolHeaps& p1 = b.PoolsAfter;
      auto pool = [&](Integer From, Integer To) { return double(To - From) * FILES_STORAGE_HEAP_SIZE / per; };
      // The pool heaps are mapped apart from the general heap.
      std::printf("  pool heaps: file nodes %.1f, folder nodes %.1f, names %.1f, run lists %.1f (heaps of %d bytes)\n",
                  pool(p0.Files, p1.Files), pool(p0.Folders, p1.Folders), pool(p0.Names, p1.Names),
                  pool(p0.Streams, p1.Streams), FILES_STORAGE_HEAP_SIZE);
      PrintBuildSteps(builds, b, per, StepName);
      std::printf("  node sizes: file %zu bytes, folder %zu bytes\n", sizeof(TSL_FATFile), sizeof(TST_FATFolder));
    }
  }
  UnregisterKWRawRecovery();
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
