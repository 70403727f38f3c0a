// The session file of a whole recovery: a 1 GiB disk with a FAT32 volume of N files and an NTFS volume of N/2
// files (a fifth of each deleted) goes through the engine's stages (enumeration, full scan, partition analysis
// with the shipped weights, files tree of both volumes); then the session is saved (deflate level 1, synced
// temporary file, rename) and loaded back. Printed: each stage's time, the save and load times, the file's
// size beside the tree's inflated size, and save + load as a share of the stages' sum.
//   cmake --build build-rel --target bench_session_file
//   build-rel/bin/bench_session_file [files, default 40000] [fixture folder, default build-rel/fixtures]
//                                    [rounds, default 3]
// The disk is made once per file count (mtools for FAT, the ntfs-3g FUSE mount for NTFS) and kept in the
// fixture folder as session-bench-<hash of the script and the count>.img.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchDisk.h"
#include "bench/BenchRounds.h"
#include "bench/TreeBenchSupport.h"
#include "engine/session/KWEngine.h"
#include "engine/session/KWSessionFile.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

const char* const kMakeScript = R"SH(set -e
out=$(realpath -m "$1"); files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 PATH=$PATH:/usr/sbin:/sbin
tree=$(mktemp -d /dev/shm/session-bench.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then umount "$work/mnt" 2>/dev/null || fusermount -u "$work/mnt" 2>/dev/null || true; wait "$pid" || true; fi
  rm -rf "$tree"
}
trap cleanup EXIT
truncate -s 1G disk.img
printf 'start=2048, size=1048576, type=c\nstart=1050624, size=1046528, type=7\n' | sfdisk -q disk.img
truncate -s $((1048576*512)) fat.img
mkfs.fat -F 32 -s 8 -n SESSBENCH fat.img >/dev/null
gen() {  # gen ROOT COUNT SEED: folders of 500 files, names and sizes varied; prints the fifth to delete
/usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
words = ["report", "invoice", "photo", "Summer", "holiday", "budget", "draft", "final", "notes", "meeting"]
exts = [".txt", ".doc", ".jpg", ".pdf", ".xlsx", ".mp3", ".png", ".dat"]
blob = rnd.randbytes(16384)
for i in range(count):
    if i % 500 == 0:
        rel = "%s %04d" % (rnd.choice(words), i // 500)
        os.makedirs(os.path.join(root, rel))
    name = "%s %s %06d%s" % (rnd.choice(words), rnd.choice(words), i, rnd.choice(exts))
    size = rnd.randrange(0, 4000) if rnd.random() < 0.9 else rnd.randrange(4000, 16384)
    with open(os.path.join(root, rel, name), "wb") as f: f.write(blob[:size])
    if rnd.random() < 0.2: print(rel + "/" + name)
PY
}
gen "$tree/fat" "$files" 1 > fat-gone.txt
mcopy -s -i fat.img "$tree"/fat/* ::/
/usr/bin/python3 - fat.img fat-gone.txt <<'PY'
import subprocess, sys
names = [l.rstrip("\n") for l in open(sys.argv[2]) if l.strip()]
for i in range(0, len(names), 200):
    subprocess.run(["mdel", "-i", sys.argv[1]] + ["::/" + n for n in names[i:i + 200]], check=True)
PY
truncate -s $((1046528*512)) ntfs.img
mkntfs -F -f -q -c 4096 -p 1050624 -H 255 -S 63 -L SESSNTFS ntfs.img >/dev/null 2>&1
mkdir -p mnt
ntfs-3g -o no_detach ntfs.img mnt & pid=$!
for _ in $(seq 200); do mountpoint -q mnt && break; sleep 0.05; done
mountpoint -q mnt
gen "$tree/ntfs" $((files / 2)) 2 > ntfs-gone.txt
cp -r "$tree"/ntfs/* mnt/
while IFS= read -r n; do rm "mnt/$n"; done < ntfs-gone.txt
umount mnt 2>/dev/null || fusermount -u mnt
wait "$pid"; pid=
dd if=fat.img of=disk.img bs=1M seek=1 conv=notrunc status=none
dd if=ntfs.img of=disk.img bs=512 seek=1050624 conv=notrunc status=none
mv disk.img "$out"
)SH";

struct TRound {
  double Enumerate = 0, Scan = 0, Analyse = 0, Files = 0, Save = 0, Load = 0;
  double Deflate = 0;
  double Plain = 0;  // the tree written into memory as it is  // the tree written and deflated into memory, without the file and its sync
  Int64 FileSize = 0, TreeSize = 0;
  size_t FilesCount = 0;  // volumes
  Int64 Found = 0;        // files in the tree
};

bool RunRound(const std::string& Image, const std::string& SessionFile, TRound& R) {
  TEngine E;
  TEnumOptions Options;
  Options.DiscoverDrives = false;
  E.SetEnumOptions(Options);
  E.Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Image), false);
  auto T = Clock::now();
  E.EnumerateDrives({});
  R.Enumerate = SecondsSince(T);
  TItemID Id;
  for (Integer i = 0; i < E.Drives()->GetCount(); ++i)
    if (dynamic_cast<TST_DiskImage*>(E.Drives()->GetItem(i))) Id = E.Drives()->GetItemIdByIndex(i);
  bool Cancel = false;
  T = Clock::now();
  if (!E.ScanDrive(Id, {}, Cancel, {}, {})) return false;
  R.Scan = SecondsSince(T);
  T = Clock::now();
  E.SearchPartitions(nullptr, nullptr, {});
  R.Analyse = SecondsSince(T);
  if (auto* List = E.Partitions()->PartitionsList())
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
  T = Clock::now();
  if (!E.ProcessPartitions({}, Cancel)) return false;
  R.Files = SecondsSince(T);
  R.FilesCount = E.Files()->Volumes().size();
  for (TSR_Volume* V : E.Files()->Volumes())
    if (V->RootFolder()) R.Found += V->RootFolder()->GetFilesCount();

  TSessionSave S;
  S.FileName = SessionFile;
  S.Position = 15;
  S.Description = "bench";
  T = Clock::now();
  if (SaveSessionFile(E, S) != TSessionSaveResult::Saved) return false;
  R.Save = SecondsSince(T);
  R.FileSize = Int64(fs::file_size(SessionFile));
  TMemoryStream Packed;
  T = Clock::now();
  if (WriteSessionTree(Packed, E, {}) != 0) return false;
  R.Deflate = SecondsSince(T);
  TMemoryStream Plain;
  T = Clock::now();
  TStaticWriter(Plain).Write(E);
  R.Plain = SecondsSince(T);
  R.TreeSize = Int64(Plain.Data().size());

  TSessionLoad L;
  L.FileName = SessionFile;
  T = Clock::now();
  TSessionLoadResult Back = LoadSessionFile(L);
  R.Load = SecondsSince(T);
  return Back.ErrorCode == 0 && Back.Engine && Back.Engine->Files()->Volumes().size() == R.FilesCount;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto made = Clock::now();
  const fs::path image = ScriptedBenchDisk(cache, "session-bench.img", kMakeScript, fileCount);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  RegisterKWEngine();
  const std::string sessionFile = (fs::temp_directory_path() / ("kw-session-bench-" + std::to_string(getpid()) + ".kwb")).string();
  TSamples enumerate, scan, analyse, files, save, load, deflate, plain;
  TRound last;
  for (int r = 0; r < rounds; ++r) {
    TRound R;
    if (!RunRound(image.string(), sessionFile, R)) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      fs::remove(sessionFile);
      return 1;
    }
    enumerate.Add(R.Enumerate);
    scan.Add(R.Scan);
    analyse.Add(R.Analyse);
    files.Add(R.Files);
    save.Add(R.Save);
    load.Add(R.Load);
    deflate.Add(R.Deflate);
    plain.Add(R.Plain);
    last = R;
    std::printf("round %d: stages %.2f s, save %.3f s, load %.3f s\n", r + 1,
                R.Enumerate + R.Scan + R.Analyse + R.Files, R.Save, R.Load);
  }
  fs::remove(sessionFile);
  const double stages = enumerate.Median() + scan.Median() + analyse.Median() + files.Median();
  std::printf("disk: 1 GiB, FAT32 with %lu files and NTFS with %lu files, a fifth of each deleted\n", fileCount,
              fileCount / 2);
  std::printf("files tree: %zu volumes, %lld files\n", last.FilesCount, static_cast<long long>(last.Found));
  std::printf("medians of %d rounds (s): enumerate %.3f  scan %.3f  analyse %.3f  files tree %.3f  = %.3f\n", rounds,
              enumerate.Median(), scan.Median(), analyse.Median(), files.Median(), stages);
  std::printf("session file: save %.3f s, load %.3f s, %.1f MB on disk from a %.1f MB tree (%.1f : 1)\n",
              save.Median(), load.Median(), double(last.FileSize) / 1e6, double(last.TreeSize) / 1e6,
              last.FileSize ? double(last.TreeSize) / double(last.FileSize) : 0.0);
  std::printf("of the save: %.3f s writing and deflating the tree in memory (%.3f s writing it plainly), the rest"
              " the file and its syncs\n",
              deflate.Median(), plain.Median());
  std::printf("save + load: %.1f %% of the stages\n", stages > 0 ? 100.0 * (save.Median() + load.Median()) / stages : 0.0);
  return 0;
}
