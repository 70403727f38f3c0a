// The whole recovery job on a 4 GiB disk (full scan, analysis with the shipped weights, the files tree of
// every volume) played through the headless pages, against the same stages called directly on an engine;
// each stage's time, the session file's save and load times and its size.
// Each side starts from a trimmed heap, so that the trim at the end of the tree build gives back only that
// side's own freed memory, not what the other side left behind. Beside the wall times, the processor time
// of all threads of each side, which a busy machine disturbs less.
//   bench_recovery_job [files, default 20000] [rounds, default 7] [fixture folder, default <build>/fixtures]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "bench/BenchUnits.h"
#include "bench/MixedBenchDisk.h"
#include "engine/session/KWSessionFile.h"
#include "tests/jobs/HeadlessJob.h"

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// Files and folders of a tree.
Int64 CountEntries(const TStaticTree& Node) {
  Int64 N = 0;
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* Child = Node.GetChildren(i);
    N += dynamic_cast<TSL_File*>(Child) != nullptr || dynamic_cast<TST_Folder*>(Child) != nullptr;
    if (auto* T = dynamic_cast<TStaticTree*>(Child)) N += CountEntries(*T);
  }
  return N;
}

// Processor time of the whole process (every thread's).
double ProcessCpu() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

struct TStageTimes {
  double Scan = 0, Analysis = 0, Build = 0, Saves = 0, Work = 0;
  double Cpu = 0;  // processor time of the stages, session saves apart
  Int64 Entries = 0;
  double Sum() const { return Scan + Analysis + Build; }
};

void SelectAll(TEngine& E) {
  if (auto* List = E.Partitions()->PartitionsList())
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
}

// The stages on an engine of this thread, as the job calls them, without progress receivers.
TStageTimes Direct(const fs::path& Image, TSamples& Save, TSamples& Load, uintmax_t& Size, Int64& Files) {
  malloc_trim(0);
  TStageTimes T;
  TEngine E;
  TEnumOptions O;
  O.DiscoverDrives = false;
  E.SetEnumOptions(O);
  E.Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Image.string()), false);
  E.EnumerateDrives({});
  const TItemID Id = E.Drives()->GetItemIdByIndex(0);
  bool Cancel = false;
  const double c = ProcessCpu();
  auto t = Clock::now();
  if (!E.ScanDrive(Id, {}, Cancel, {}, {})) std::printf("the scan found no device\n");
  T.Scan = SecondsSince(t);
  TMemoryStream Physical(std::vector<Byte>(PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()));
  TMemoryStream Logical(std::vector<Byte>(LOGICAL_NNF.begin(), LOGICAL_NNF.end()));
  t = Clock::now();
  E.SearchPartitions(&Physical, &Logical, {});
  T.Analysis = SecondsSince(t);
  SelectAll(E);
  t = Clock::now();
  E.ProcessPartitions({}, Cancel);
  T.Build = SecondsSince(t);
  T.Cpu = ProcessCpu() - c;
  Files = E.Files()->GetChildrensCount();
  T.Entries = CountEntries(*E.Files());

  const fs::path File = fs::temp_directory_path() / ("kwbench-session-" + std::to_string(getpid()) + ".kwb");
  TSessionSave S;
  S.FileName = File.string();
  S.Position = 15;
  S.Description = "bench";
  S.IsCancelled = [] { return false; };
  t = Clock::now();
  if (SaveSessionFile(E, S) != TSessionSaveResult::Saved) std::printf("the session could not be saved\n");
  Save.Add(SecondsSince(t));
  Size = fs::file_size(File);
  TSessionLoad L;
  L.FileName = File.string();
  L.ClientType = 1;
  L.IsCancelled = [] { return false; };
  t = Clock::now();
  const TSessionLoadResult R = LoadSessionFile(L);
  Load.Add(SecondsSince(t));
  if (R.ErrorCode != 0) std::printf("the session could not be loaded: %d\n", R.ErrorCode);
  fs::remove(File);
  return T;
}

// The job on its thread, the pages answered at once; stage times from the position changes.
TStageTimes Job(const fs::path& Image) {
  malloc_trim(0);
  TStageTimes T;
  const fs::path Folder = fs::temp_directory_path() / ("kwbench-job-" + std::to_string(getpid()));
  fs::create_directories(Folder);
  kwjobtest::TTestDispatcher D;
  TKWClient C(D);
  kwjobtest::THeadlessDriver Pages(C, D);
  struct TMark {
    Integer Position;
    Clock::time_point At;
    double Cpu;
  };
  std::vector<TMark> Marks;
  const auto Record = C.OnNewJobPosition;
  C.OnNewJobPosition = [&](TKWClient* S, Integer P) {
    Marks.push_back({P, Clock::now(), ProcessCpu()});
    Record(S, P);
  };
  Clock::time_point Start, AtPartitions, Accepted, AtFiles;
  double StartCpu = 0, AtPartitionsCpu = 0, AcceptedCpu = 0, AtFilesCpu = 0;
  Pages.BeforeStart = [&](TEngine&) {
    Start = Clock::now();
    StartCpu = ProcessCpu();
  };
  bool Ok = C.StartSession(Folder.string() + "/") && Pages.ChooseDevice(Image.string(), 0) &&
            Pages.WaitPage(jpPartitionsPage, 3600000);
  AtPartitions = Clock::now();
  AtPartitionsCpu = ProcessCpu();
  if (Ok) {
    Accepted = Clock::now();
    AcceptedCpu = ProcessCpu();
    Pages.AcceptPartitions();
    Ok = Pages.WaitPage(jpFilesPage, 3600000);
    AtFiles = Clock::now();
    AtFilesCpu = ProcessCpu();
    if (Ok) T.Entries = CountEntries(*C.GetEngine()->Files());
  }
  C.StopThread();
  fs::remove_all(Folder);
  if (!Ok) {
    std::printf("the job did not reach the files page\n");
    return T;
  }
  double SavesCpu = 0;
  // Only the stages and saves within the timed work count: the device page saves the session too, before
  // the recovery starts.
  auto Timed = [&](Clock::time_point At) {
    return (At >= Start && At < AtPartitions) || (At >= Accepted && At < AtFiles);
  };
  for (size_t i = 0; i + 1 < Marks.size(); ++i) {
    if (!Timed(Marks[i].At)) continue;
    const double S = std::chrono::duration<double>(Marks[i + 1].At - Marks[i].At).count();
    switch (Marks[i].Position) {
      case jpScan: T.Scan += S; break;
      case jpAnalysePartitions: T.Analysis += S; break;
      case jpBuildFiles: T.Build += S; break;
      case jpSaveSession:
        T.Saves += S;
        SavesCpu += Marks[i + 1].Cpu - Marks[i].Cpu;
        break;
      default: break;
    }
  }
  T.Work = std::chrono::duration<double>(AtPartitions - Start).count() +
           std::chrono::duration<double>(AtFiles - Accepted).count();
  T.Cpu = (AtPartitionsCpu - StartCpu) + (AtFilesCpu - AcceptedCpu) - SavesCpu;
  return T;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const fs::path cache = argc > 3 ? fs::path(argv[3]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const auto made = Clock::now();
  const fs::path image = MixedBenchDisk(cache, files);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  RegisterBenchUnits(TBenchUnits::Files);
  RegisterKWEngine();

  std::printf("recovery job on a %.0f MB disk (NTFS and FAT32, %lu files written): the job through the headless "
              "pages against its stages called directly\n",
              double(fs::file_size(image)) / 1e6, files);
  double load0[1] = {0};
  getloadavg(load0, 1);
  TSamples dCpu, jCpu, dScan, dAnalysis, dBuild, dSum, jScan, jAnalysis, jBuild, jSaves, jWork, jNoSaves, save, load;
  TSamples overhead, cpuOverhead, loads;  // per round, from that round's two runs
  uintmax_t size = 0;
  Int64 volumes = 0;
  Direct(image, save, load, size, volumes);  // warms the page cache
  for (int r = 0; r < rounds; ++r) {
    // The sides take turns at going first, so that neither always finds the caches as the other left them.
    TStageTimes d, j;
    if (r % 2 == 0) {
      d = Direct(image, save, load, size, volumes);
      j = Job(image);
    } else {
      j = Job(image);
      d = Direct(image, save, load, size, volumes);
    }
    dScan.Add(d.Scan);
    dAnalysis.Add(d.Analysis);
    dBuild.Add(d.Build);
    dSum.Add(d.Sum());
    dCpu.Add(d.Cpu);
    jScan.Add(j.Scan);
    jAnalysis.Add(j.Analysis);
    jBuild.Add(j.Build);
    jSaves.Add(j.Saves);
    jWork.Add(j.Work);
    jNoSaves.Add(j.Work - j.Saves);
    jCpu.Add(j.Cpu);
    overhead.Add(((j.Work - j.Saves) / d.Sum() - 1) * 100);
    cpuOverhead.Add(d.Cpu > 0 ? (j.Cpu / d.Cpu - 1) * 100 : 0);
    double l = 0;
    getloadavg(&l, 1);
    loads.Add(l);
    std::printf("  round %d: stages directly %.3f s, job %.3f s (%.3f s of it session saves), job without the "
                "saves %+.2f %%; %lld and %lld files and folders\n",
                r + 1, d.Sum(), j.Work, j.Saves, ((j.Work - j.Saves) / d.Sum() - 1) * 100,
                static_cast<long long>(d.Entries), static_cast<long long>(j.Entries));
  }
  std::printf("stages called directly\n");
  PrintTimes("full scan", dScan);
  PrintTimes("partition analysis", dAnalysis);
  PrintTimes("files tree", dBuild);
  PrintTimes("sum of the stages", dSum);
  std::printf("the job (its position changes)\n");
  PrintTimes("full scan", jScan);
  PrintTimes("partition analysis", jAnalysis);
  PrintTimes("files tree", jBuild);
  PrintTimes("session saves (4 per job)", jSaves);
  PrintTimes("whole job, pages answered at once", jWork);
  PrintTimes("whole job without the session saves", jNoSaves);
  std::printf("session file of the whole engine at the files page (%lld volumes): %.1f MB\n",
              static_cast<long long>(volumes), double(size) / 1e6);
  PrintTimes("save", save);
  PrintTimes("load", load);
  std::printf("processor time of all threads, session saves apart\n");
  PrintTimes("stages called directly", dCpu);
  PrintTimes("the job", jCpu);
  PrintRounds("the job's processor time over the stages'", cpuOverhead, " %", "none stated", &loads);
  std::printf("%d rounds, load average %.1f before\n", rounds, load0[0]);
  PrintRounds("job overhead over the stages, session saves apart", overhead, " %", "at most 5 %", &loads);
  kw::DrainTreeFreeing();
  return 0;
}
