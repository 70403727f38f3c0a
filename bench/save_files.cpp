// Saving found files to a local folder: 10,000 files (1 GiB) of the files tree of a FAT32 volume, saved by the
// files saver under the obvious save log (read through the device layer from the image), beside `cp -r` of the
// same files from a copy of them made with mcopy. Both write into a fresh folder on the same file system, read a
// warm source, and are timed until sync(2) has put their files on the disk; the saver also syncs as the job does
// before it reports files as saved. Target: at least 0.8 of cp's rate.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_save_files
//   build-rel/bin/bench_save_files [files, default 10000] [fixture folder, default build-rel/fixtures]
//                                  [rounds, default 5] [work folder, default the fixture folder]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchRounds.h"
#include "bench/TreeBenchSupport.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWFilesSaver.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// A 1.2 GiB FAT32 volume (4 KiB clusters) with no partition table: folders of 100 files of 80 to 135 KB
// (1 GiB in all for 10,000 files), each file its own bytes.
const char* const kMakeScript = R"SH(set -e
out=$(realpath -m "$1"); files="$2"; work="$3"
cd "$work"
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1
tree=$(mktemp -d /dev/shm/save-tree.XXXXXX)
trap 'rm -rf "$tree"' EXIT
/usr/bin/python3 - "$files" "$tree" <<'PY'
import os, random, sys
count, tree = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(7)
blob = rnd.randbytes(1 << 20)
for i in range(count):
    rel = "Folder %03d" % (i // 100)
    if i % 100 == 0: os.makedirs(os.path.join(tree, rel))
    size = rnd.randrange(80000, 135000)
    at = rnd.randrange(0, len(blob) - size)
    with open(os.path.join(tree, rel, "file %05d.bin" % i), "wb") as f: f.write(blob[at:at + size])
PY
total=$(du -sm "$tree" | cut -f1)
truncate -s $(( total * 12 / 10 + 64 ))M vol.img
mkfs.fat -F 32 -s 8 -S 512 -n SAVEBENCH vol.img >/dev/null
mcopy -s -i vol.img "$tree"/* ::/
mv vol.img "$out"
)SH";

std::vector<Byte> ObviousSaveLog(TFiles& Files) {
  TMemoryStream m;
  TKWToSaveListWriter w;
  std::vector<Byte> log;
  // The list's walk, as the server answers it: enter every folder, save every stream.
  std::function<void(TST_Folder&)> walk = [&](TST_Folder& F) {
    if (F.GetCFilesCount() == 0) {
      log.push_back(slcSkipFolder);
      return;
    }
    log.push_back(slcEnterFolder);
    for (Integer i = 0; i < F.ChildrensCount(); ++i) {
      if (auto* Sub = dynamic_cast<TST_Folder*>(F.Childrens(i))) {
        walk(*Sub);
      } else if (auto* File = dynamic_cast<TSL_File*>(F.Childrens(i))) {
        if (!File->GetSelected()) {
          log.push_back(slcSkipFile);
          continue;
        }
        log.push_back(slcBeginFile);
        for (Integer s = 0; s < File->GetStreamsCount(); ++s) log.push_back(slcSaveStream);
        log.push_back(slcEndFile);
      }
    }
    log.push_back(slcLeaveFolder);
  };
  for (TSR_Volume* V : Files.Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) walk(*F);
  log.push_back(slcEndOfSaving);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long fileCount = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path work = argc > 4 ? fs::path(argv[4]) : cache;
  const auto made = Clock::now();
  const fs::path image = ScriptedBenchDisk(cache, "save-files.img", kMakeScript, fileCount);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  int rc = 0;
  {
    TAnalysedImage A;
    if (!ScanAndAnalyse(image.string(), A)) return 1;
    if (TSR_PartitionsList* list = A.Partitions.PartitionsList())
      for (Integer i = 0; i < list->ChildrensCount(); ++i) {
        TSR_Partition* p = list->GetPartitions(i);
        p->SetSelected(dynamic_cast<TSR_FATPartition*>(p) && (p->GetLayer() & LayerBit(plLayer1)));
      }
    TFiles files;
    bool cancel = false;
    if (!files.ExtractFiles(A.Drives, &A.Scan, &A.Partitions, true, true, true, false, 0, {}, cancel)) {
      std::fprintf(stderr, "the files tree could not be built\n");
      return 1;
    }
    Int64 bytes = 0;
    Integer count = 0;
    for (TSR_Volume* V : files.Volumes())
      if (V->RootFolder()) {
        V->RootFolder()->ChangeSelection(true, false);
        bytes += V->RootFolder()->GetCFilesSize();
        count += Integer(V->RootFolder()->GetCFilesCount());
      }
    for (TSR_Volume* V : files.Volumes())
      if (V->RawRoot()) V->RawRoot()->ChangeSelection(false, false);
    const std::vector<Byte> log = ObviousSaveLog(files);
    const Integer index = A.Drives.GetItemIndexById(files.DiskId());
    const double mb = double(bytes) / 1e6;
    std::printf("volume %s: %d files selected, %.0f MB\n", image.filename().c_str(), count, mb);

    // cp's source: the same files copied out of the image once.
    const fs::path source = work / "save-files-source";
    if (!fs::exists(source / "done")) {
      fs::remove_all(source);
      fs::create_directories(source);
      const TRun m = RunCommand({"mcopy", "-s", "-n", "-i", image.string(), "::/", source.string()});
      if (!m.Ok()) {
        std::fprintf(stderr, "mcopy failed\n");
        return 1;
      }
      std::ofstream(source / "done") << "1";
    }
    const fs::path target = work / "save-files-target";
    auto fresh = [&] {
      fs::remove_all(target);
      fs::create_directories(target);
      ::sync();
    };
    Int64 savedBytes = 0;
    auto save = [&](TSavingDirection Direction) {
      fresh();
      const auto t = Clock::now();
      TDiskStream disk(&A.Drives, index);
      TSavingInfo info;
      TFilesSaver saver;
      bool cancelled = false;
      saver.SetCanceled(&cancelled);
      saver.SetResolveDupNames(true);
      const fs::path to = target / (Direction == sdDMG ? "ours.dmg" : "ours");
      if (saver.StartSaving(&disk, disk.BytesPerSector(), &info, &files, to.string(), false, "", Direction) != 0)
        return -1.0;
      Int64 v = 0;
      for (Byte cmd : log) {
        TSaveLogRecord r{};
        if (saver.PerformCommand(cmd, r, ++v) != 0 || (cmd == slcSaveStream && r.Result != SLR_DONE)) {
          std::fprintf(stderr, "saving failed: %s\n", saver.LastError().c_str());
          return -1.0;
        }
        // As the job does after every command but the last: ended files are made durable as the saving goes on.
        Integer durable = 0;
        if (cmd != slcEndOfSaving && saver.AskDurable(durable) != 0) {
          std::fprintf(stderr, "saving failed: %s\n", saver.LastError().c_str());
          return -1.0;
        }
      }
      if (Integer durable = 0; saver.WaitDurable(durable) != 0) {
        std::fprintf(stderr, "saving failed: %s\n", saver.LastError().c_str());
        return -1.0;
      }
      savedBytes = info.GetTotalSavedSize();
      ::sync();  // until the files are on the disk, as for cp
      return SecondsSince(t);
    };
    const TComparison c = Alternate(
        rounds, [&] { return save(sdDisk); },
        [&] {
          fresh();
          const auto t = Clock::now();
          const TRun r = RunCommand({"cp", "-r", "--preserve=timestamps", source.string(), (target / "cp").string()});
          ::sync();
          return r.Ok() ? SecondsSince(t) : -1.0;
        });
    // Into a DMG image on the same file system, beside cp's median.
    TSamples dmg;
    for (int r = 0; r < rounds; ++r) dmg.Add(save(sdDMG));
    fs::remove_all(target);
    if (savedBytes != bytes) {
      std::fprintf(stderr, "saved %lld bytes of %lld\n", (long long)savedBytes, (long long)bytes);
      rc = 1;
    }
    PrintComparison(c, "files saver (local folder)", "cp -r of the mcopy'd files", "cp time / saver time", mb,
                    "MB/s");
    std::printf("ratio (saver rate / cp rate) at the median: %.2f (target at least 0.8)\n",
                c.Ours.Median() > 0 ? c.Peer.Median() / c.Ours.Median() : 0.0);
    PrintTimes("files saver (DMG image)", dmg, mb, "MB/s");
    std::printf("ratio (DMG rate / cp rate) at the median: %.2f\n", dmg.Median() > 0 ? c.Peer.Median() / dmg.Median() : 0.0);
    if (c.Failed || dmg.Min() < 0) rc = 1;
  }
  return rc;
}
