// Saving recovered files through the local server: the recovery job (the one the window drives, its pages
// answered at once) signed in to kwserver's library, sending its To Save List and following the server's
// save log, saves every file of a FAT32 volume to a folder; against `cp -r` of the same files from the
// folder the volume was made of. Both until `sync`; the ratio is cp's time over the job's, for each count of
// files, twice: each side's source read whole just before (untimed), so that both start from a cached source,
// then each side's source dropped from the page cache just before, so that both read their file data from
// storage, as a recovery does. The drop covers file data only: the file system's metadata (directory entries,
// inodes) stays cached on both sides, so the from-storage ratio is not one of cold caches.
//   bench_local_server_saving [counts, default 10000,40000] [rounds, default 3] [fixture folder, default <build>/fixtures]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "bench/BenchUnits.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "server/KWServer.h"
#include "tests/jobs/HeadlessJob.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// COUNT files of 50 to 150 KB (random bytes, 100 KB on average: 1 GB for 10,000), 500 to a folder, into OUT.
const char* const kFiles = R"PY(
import os, random, sys
count, out = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(42)
for i in range(count):
    d = os.path.join(out, "DIR%03d" % (i // 500))
    if i % 500 == 0: os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "F%05d.BIN" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randrange(50 * 1024, 150 * 1024)))
)PY";

// A disk with one FAT32 partition holding the files, written by mtools.
std::string MakeScript() {
  return std::string("set -e\nout=\"$1\"; files=\"$2\"; work=\"$3\"\ncd \"$work\"\nexport MTOOLS_SKIP_CHECK=1\n"
                     "/usr/bin/python3 - \"$files\" src <<'PY'\n") +
         kFiles +
         "PY\n"
         "size=$(du -sm src | cut -f1); sectors=$(( (size * 13 / 10 + 64) * 2048 ))\n"
         "truncate -s $((sectors * 512)) fat.img && mkfs.fat -F 32 -h 2048 -n SAVEBENCH fat.img >/dev/null\n"
         "mcopy -s -i fat.img src/* ::/\n"
         "truncate -s $(( (sectors + 2048) * 512 )) \"$out\"\n"
         "printf 'label: dos\\nstart=2048, size=%s, type=c\\n' $sectors | sfdisk -q \"$out\"\n"
         "dd if=fat.img of=\"$out\" bs=1M seek=1 conv=notrunc status=none\n";
}

double Sync(Clock::time_point T0) {
  sync();
  return SecondsSince(T0);
}

constexpr double kGoal = 0.9;

// The two ways a run finds its source: read whole just before (cached), or its file data dropped from the
// page cache. The drop cannot take the metadata (directory entries, inodes): that stays cached on both sides.
constexpr const char* ModeName(bool Cached) {
  return Cached ? "sources cached"
                : "sources' file data read from storage, metadata (directory entries, inodes) cached";
}

struct TRatios {
  double Cached = -1, Uncached = -1;  // median ratios; negative when the pass failed
};

// One count of files: the median ratio of its rounds in each mode.
TRatios RunCount(unsigned long files, int rounds, const fs::path& cache) {
  const std::string script = MakeScript();
  const auto made = Clock::now();
  const fs::path image = ScriptedBenchDisk(cache, "saving-bench-disk.img", script.c_str(), files);
  if (image.empty()) return {};
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  const fs::path work = fs::temp_directory_path() / ("kwbench-saving-" + std::to_string(getpid()));
  fs::create_directories(work);
  // The same files for cp, from the same generator.
  {
    const fs::path py = work / "files.py";
    std::ofstream(py) << kFiles;
    if (!RunCommand({"/usr/bin/python3", py.string(), std::to_string(files), (work / "src").string()}).Ok()) {
      std::printf("the source files could not be made\n");
      return {};
    }
  }
  server::TServerOptions O;
  O.Folder = work / "server";
  O.Account = server::TServerAccount{"bench@localhost", "bench", server::RandomPassword()};
  auto Server = server::StartServer(O);
  kwjobtest::TTestDispatcher D;
  net::TKWCommonClientConnection Conn(D);
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Server->Port());
  Conn.SetAutoProxy(false);
  Conn.SetUserEmail(O.Account->Email);
  Conn.SetUserPassword(O.Account->Password);
  Conn.Open();
  if (!D.RunUntil([&] { return Conn.GetAuthenticated(); }, 30000)) {
    std::printf("no sign-in at the local server\n");
    return {};
  }
  auto C = std::make_unique<TKWClient>(D, &Conn);
  C->SetJobExchanges(std::make_shared<TKWServerExchanges>());
  kwjobtest::THeadlessDriver Pages(*C, D);
  bool Ok = C->StartSession((work / "session").string() + "/") && Pages.ChooseDevice(image.string(), 0) &&
            D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 3600000);
  if (Ok && Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
  Ok = Ok && Pages.WaitPage(jpFilesPage, 3600000);
  if (!Ok) {
    std::printf("the job did not reach the files page\n");
    return {};
  }
  TEngine& E = *C->GetEngine();
  for (TSR_Volume* V : E.Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
  const Int64 bytes = E.Files()->GetCFilesSize();
  const Integer count = E.Files()->GetCFilesCount();
  C->ProceedToSaving();
  Pages.WaitingAt = 0;
  if (!Pages.WaitPage(jpSaveTargetPage, 600000)) return {};

  std::printf("saving %d files (%.0f MB) of a FAT32 volume through the local server against cp -r, each until sync\n",
              int(count), double(bytes) / 1e6);
  const fs::path target = work / "target";
  // Cached: each side's source is read whole before its run. The runs fill the memory with written files, and
  // the kernel takes back pages of both sources meanwhile: of the image scattered ones, which the job then reads
  // from storage a few pages at a time (seen: 110 MB of them doubling a run), so without this the ratio measured
  // which pages happened to be left. Uncached: each side's source file data is dropped from the page cache after
  // the sync that ends the last run's writes (only clean pages can go); directory entries and inodes stay cached.
  bool cached = true;
  auto Ready = [&](const fs::path& Source) {
    sync();
    return cached ? WarmSource(Source) : DropSource(Source);
  };
  // Per run: what was not cached before the reading (cached) or after the drop (uncached), what the run read
  // from storage, and when the job's done page came or cp ended.
  std::vector<double> oursMissing, peerMissing, oursRead, peerRead, oursDone, peerDone;
  auto Ours = [&]() -> double {
    fs::remove_all(target);
    fs::create_directories(target);
    oursMissing.push_back(Ready(image));
    if (oursMissing.back() < 0) return -1;
    const double read0 = StorageReadBytes(RUSAGE_SELF);
    const auto t0 = Clock::now();
    C->StartSaving(false, true, false, sdDisk, target.string());
    Pages.WaitingAt = 0;
    if (!Pages.WaitPage(jpDonePage, 3600000) || !Pages.Errors.empty()) return -1;
    oursDone.push_back(SecondsSince(t0));
    const double s = Sync(t0);
    oursRead.push_back(StorageReadBytes(RUSAGE_SELF) - read0);
    C->GoBack();
    Pages.WaitingAt = 0;
    if (!Pages.WaitPage(jpSaveTargetPage, 600000)) return -1;
    return s;
  };
  auto Peer = [&]() -> double {
    fs::remove_all(target);
    peerMissing.push_back(Ready(work / "src"));
    if (peerMissing.back() < 0) return -1;
    const double read0 = StorageReadBytes(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    if (!RunCommand({"cp", "-r", (work / "src").string(), target.string()}).Ok()) return -1;
    peerDone.push_back(SecondsSince(t0));
    const double s = Sync(t0);
    peerRead.push_back(StorageReadBytes(RUSAGE_CHILDREN) - read0);
    return s;
  };
  TRatios ratios;
  for (const bool mode : {true, false}) {
    cached = mode;
    for (auto* v : {&oursMissing, &peerMissing, &oursRead, &peerRead, &oursDone, &peerDone}) v->clear();
    const TComparison c = Alternate(rounds, Ours, Peer);
    std::printf(" %s:\n", ModeName(mode));
    PrintComparison(c, "job through the local server", "cp -r", "cp time / job time", double(bytes) / 1e6, "MB/s");
    for (size_t r = 0; r < c.Ratio.Count(); ++r)
      std::printf("  round %zu: job %.3f s (done page at %.3f s), cp -r %.3f s (ended at %.3f s), %.3fx; load %.1f\n"
                  "    not cached %s: image %.1f MB, files %.1f MB; "
                  "read from storage in the run: job %.1f MB, cp %.1f MB\n",
                  r + 1, c.Ours.Values()[r], oursDone[r], c.Peer.Values()[r], peerDone[r], c.Ratio.Values()[r],
                  c.Load.Values()[r], mode ? "before reading it whole" : "after the drop", oursMissing[r] / 1e6,
                  peerMissing[r] / 1e6, oursRead[r] / 1e6, peerRead[r] / 1e6);
    std::printf("  median ratio at %lu files, %s, %.3fx beside the target of at least %.2fx: %s\n", files,
                ModeName(mode), c.Ratio.Median(), kGoal, c.Ratio.Median() >= kGoal ? "met" : "missed");
    (mode ? ratios.Cached : ratios.Uncached) = c.Failed ? -1 : c.Ratio.Median();
    if (c.Failed) break;
  }
  C->StopThread();
  C.reset();
  Conn.Close();
  Server.reset();
  fs::remove_all(work);
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned long> counts;
  for (std::string list = argc > 1 ? argv[1] : "10000,40000"; !list.empty();) {
    const size_t comma = list.find(',');
    counts.push_back(std::strtoul(list.substr(0, comma).c_str(), nullptr, 10));
    list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path cache = argc > 3 ? fs::path(argv[3]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  RegisterBenchUnits(TBenchUnits::Files);
  RegisterKWEngine();
  std::vector<TRatios> ratios;
  for (const unsigned long files : counts) ratios.push_back(RunCount(files, rounds, cache));
  bool ok = true;
  std::printf("median ratios (cp time / job time):");
  for (size_t i = 0; i < counts.size(); ++i) {
    std::printf(" %lu files %.3fx cached, %.3fx from storage;", counts[i], ratios[i].Cached, ratios[i].Uncached);
    ok = ok && ratios[i].Cached >= 0 && ratios[i].Uncached >= 0;
  }
  std::printf(" target at least %.2fx at each; from storage means file data only, metadata (directory entries, "
              "inodes) cached on both sides\n",
              kGoal);
  return ok ? 0 : 1;
}
