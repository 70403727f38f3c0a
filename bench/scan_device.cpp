// The full device scan of a 4 GiB disk holding an NTFS and a FAT32 volume with 100,000 files made by real
// tools, against dd bs=1M of the same image (page cache warm, then cold), and the scan's read path alone
// against it; the allocations a scan makes;
// the volume scan of each volume beside The Sleuth Kit's blkls -a on it; and a slow device showing that
// reading and classifying overlap. Scans carve as the product's do: the engine units started as the module
// starts them, a disk scanned with the lost-partitions edition's checkers, a volume with the deleted-files
// edition's checkers and its HFS adapter (the lines say which).
//   bench_scan_device [files, default 100000 | random:MiB] [fixture folder, default <build>/fixtures] [quick|scans|reads|cold|processes|device ROUNDS]
// With random:MiB, the disk is that many MiB of random bytes (2048 for the figure of record) instead. A fifth
// argument "one-reader" makes the scans and the read path read through one thread, as they did before reading
// in parallel, so that both can be measured in turn on one machine.
// With "quick", only the full scan and the read path beside dd, in ROUNDS alternating rounds; with "scans",
// only ROUNDS full scans (for profiles, and for two builds run in turn); with "reads", ROUNDS runs of the read
// path, of the read path with the taker reading every byte, and of dd, in turn; with "cold", the read path, dd and
// the scan each from a dropped page cache, ROUNDS times; with "processes", the full scan as a whole process of
// its own (with every registered checker, with every one but the MP3 checker, with none chosen) beside dd as a process,
// alternating, ROUNDS times each, on the cores the benchmark may run on (taskset sets them), with the scan's peak
// resident memory; with "device" (as root), the same scan process of the disk attached read-only to a loop device,
// read through the page cache alone (nothing remembered of unreadable sectors) and with careful reads, beside dd
// of the device node, ROUNDS rounds of the three in turn.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchWindowStream.h"
#include "bench/BenchDisk.h"
#include "bench/BenchEdition.h"
#include "bench/MixedBenchDisk.h"
#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/devices/KWFilesStreams.h"
#include "engine/devices/KWMediumReads.h"
#include "engine/devices/KWUnreadableSectors.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanReadAhead.h"
#include "engine/scan/KWScanResult.h"
#include "tests/common/Fixture.h"

KW_BENCH_COUNT_ALLOCATIONS()

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// Random bytes from a fixed key, COUNT MiB of them: nothing for the classifiers to find, every sector examined.
const char* const kRandomScript = R"SH(set -e
head -c $(($2 << 20)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:scan-bench -pbkdf2 > "$1"
)SH";

// Whether the scans and the read path go through one reading thread (see OneReaderStream).
bool gOneReader = false;

// What the window hands a scan of a disk and of a volume (set once the engine units are started).
TBenchEdition gDiskEdition, gVolumeEdition;

// A stream handing every call to another: a scan over it does not see the device behind, so it reads
// through one thread and the shared seek-and-read lock.
class TPassStream : public TSectorStream {
public:
  explicit TPassStream(TStream64& Source) : FSource(Source) {}
  Int64 Read64(void* Buffer, Int64 Count) override { return FSource.Read64(Buffer, Count); }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override { return FSource.Seek64(Offset, Origin); }

private:
  TStream64& FSource;
};

// read() of 128 KiB blocks, the size of the scan's reads.
double PlainRead(const fs::path& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(BLOCK_READ_LENGTH * 512);
  const auto t = Clock::now();
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  const double s = SecondsSince(t);
  close(fd);
  return s;
}

// dd bs=1M of the image to /dev/null, the floor a scan reads at.
double DdSeconds(const fs::path& Path) {
  const TRun run = RunCommand({"dd", "if=" + Path.string(), "of=/dev/null", "bs=1M", "status=none"});
  return run.Ok() ? run.Seconds : -1;
}

// A run timed on a warm cache counts only when the whole image is in the page cache before it: a run that
// reads from the disk makes the ratio lie. Answers the run's seconds, or -1 when the image is not cached. Pages the
// kernel reclaimed meanwhile (some machines page out what has not been read for a few seconds) are read in again
// once.
double WarmRun(const fs::path& Path, const std::function<double()>& Run) {
  double cached = CachedFraction(Path);
  if (cached < 0.999) {
    PlainRead(Path);
    cached = CachedFraction(Path);
  }
  if (cached < 0.999) {
    std::fprintf(stderr, "the image is not in the page cache before a warm run (%.1f %% of its pages): no figure\n",
                 cached * 100);
    return -1;
  }
  return Run();
}

// Drops the image's pages from the page cache, so that the next read comes from the disk.
void DropCache(const fs::path& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The scan's read path alone: its reading thread and hand-over through the device tree, nothing classified.
// With Touch, the taker reads every byte of each chunk, as the least a classifier does on its own core.
double ReadPathSeconds(TDrives& Drives, int Index, Cardinal Sectors, bool Touch = false) {
  TDiskStream disk(&Drives, Index);
  TPassStream pass(disk);
  TStream64& stream = gOneReader ? static_cast<TStream64&>(pass) : disk;
  std::mutex lock;
  bool readCancel = false;
  TSharedStreamView view(stream, lock, &readCancel);
  uint64_t seen = 0;
  const auto t = Clock::now();
  {
    TScanReadAhead reads(view, &readCancel, 0, 512, Sectors);
    while (reads.TakenEnd() < Sectors) {
      const UInt64 from = reads.TakenEnd();
      if (!reads.TakeNext()) return -1;
      if (Touch) {
        const UInt64 to = reads.TakenEnd();
        const Byte* p = reads.Sector(from);
        for (size_t at = 0, n = size_t(to - from) * 512; at < n; at += 8) {
          uint64_t v;
          std::memcpy(&v, p + at, 8);
          seen |= v;
        }
      }
      reads.ReleaseBefore(reads.TakenEnd());
    }
  }
  const double s = SecondsSince(t);
  volatile uint64_t keep = seen;  // the reads of the data are not optimised away
  (void)keep;
  return s;
}

// A scan adapter that spends a fixed time on every sector, standing in for a classifier that works.
class TBusyAdapter : public TCustomScanAdapter {
public:
  static const TScanAdapterClassInfo Info;
  static inline std::chrono::nanoseconds PerSector{0};
  explicit TBusyAdapter(TScanResult& Owner) : TCustomScanAdapter(Owner) {}
  const TScanAdapterClassInfo& GetAdapterClass() const override { return Info; }
  std::string GetCounterName(Integer) const override { return "busy"; }
  Integer GetCountersCount() const override { return 0; }
  Cardinal GetCounterValue(Integer) const override { return 0; }
  std::string GetCounterXMLTag(Integer) const override { return "busy"; }
  void CreateScanResultSubnodes() override {}
  bool RecognizeSector(TSector, Cardinal, TRecognitionContextData&) override {
    const auto until = Clock::now() + PerSector;
    while (Clock::now() < until) {
    }
    return false;
  }
  bool FileSystemScan(TStream64&, Int64, Integer, Byte*, Integer, const TEngineProgress&, const TOnGotRunListEvent&,
                      bool*, TRunList&) override {
    return false;
  }
};
const TScanAdapterClassInfo TBusyAdapter::Info = {
    "TBusyAdapter", 0x5E5E0002,
    [](TScanResult& Owner) -> std::unique_ptr<TCustomScanAdapter> { return std::make_unique<TBusyAdapter>(Owner); },
    [](TStream64&, Cardinal, TSector, TSector, bool, std::u16string&, std::u16string&) { return false; }};

// A device in memory whose every read waits a fixed time, as a disk's seek and transfer would.
class TSlowDrives : public TDrives {
public:
  std::vector<uint8_t> Medium;
  std::chrono::microseconds Delay{0};
  int AddDrive(Cardinal Sectors) {
    Medium.assign(size_t(Sectors) * 512, 0x5A);
    auto* drives = new TST_PhysicalDrives(this);
    auto* d = new TST_PhysicalDrive(drives);
    d->Name = "Slow drive";
    d->DeviceSectorSize = 512;
    d->SectorSize = 512;
    d->SectCnt = Sectors;
    CreateIndex(false);
    return GetCount() - 1;
  }
  bool ReadSectors_Physical(Integer, TSector First, Cardinal Count, void* Buffer) override {
    std::this_thread::sleep_for(Delay);
    std::memcpy(Buffer, Medium.data() + size_t(First) * 512, size_t(Count) * 512);
    return true;
  }
};

// A full scan with the disk edition's checkers, and its adapters unless others are given.
double ScanSeconds(TDrives& Drives, int Index, const TScanAdapterClasses* Adapters = nullptr) {
  const TScanAdapterClasses& adapters = Adapters ? *Adapters : gDiskEdition.ScanAdapters;
  TScanResult r;
  bool cancelled = false;
  const auto t = Clock::now();
  if (gOneReader) {
    TDiskStream disk(&Drives, Index);
    TPassStream pass(disk);
    r.Scan(Drives.GetSectorsCount(Index), Drives.GetSectorSize(Index), Drives.GetItemIdByIndex(Index), "one reader",
           Drives.GetMediaDescriptor(Index), false, pass, true, true, nullptr, gDiskEdition.Checkers, adapters, 0,
           0xFFFFFFFF);
  } else {
    r.ScanDrive(Drives, Drives.GetItemIdByIndex(Index), true, true, nullptr, cancelled, gDiskEdition.Checkers, adapters);
  }
  const double s = SecondsSince(t);
  if (!r.WholeDiskScanned()) return -1;
  return s;
}

// The checkers of a whole-process scan by name: "every" registered one, "but-mp3" every one but the MP3
// checker, "none" chosen (the scan still runs those that every scan runs, which are not for recovery).
TRawFilesCheckersArray CheckersNamed(const std::string& Name, bool& Known) {
  Known = true;
  TRawFilesCheckersArray out;
  if (Name == "none") return out;
  for (TRawFileChecker* c : RawFileCheckers())
    if (Name == "every" || std::string_view(c->ClassName()) != "TMP3Checker") out.push_back(c);
  Known = Name == "every" || Name == "but-mp3";
  return out;
}

// One full scan in this process, as the child of the "processes" mode runs it; prints its time and what it
// carved. With no checker at all the scan is given the one checker that carves nothing, since an empty
// selection means every checker.
int OneScan(TDrives& Drives, int Index, const std::string& Kind) {
  bool known = false;
  TRawFilesCheckersArray checkers = CheckersNamed(Kind, known);
  if (!known) {
    std::fprintf(stderr, "unknown checkers: %s\n", Kind.c_str());
    return 2;
  }
  TScanResult r;
  bool cancelled = false;
  // What the scan itself adds to the process: its peak resident set above what the process held before it
  // (the libraries this program links, which the window has loaded anyway, are not the scan's).
  const TMemory before = MemoryNow();
  const auto t = Clock::now();
  r.ScanDrive(Drives, Drives.GetItemIdByIndex(Index), true, true, nullptr, cancelled,
              checkers.empty() ? TRawFilesCheckersArray{nullptr} : checkers, gDiskEdition.ScanAdapters);
  const double s = SecondsSince(t);
  if (!r.WholeDiskScanned()) return 1;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double added = (double(usage.ru_maxrss) * 1024 - double(before.Resident)) / double(1 << 20);
  std::printf("seconds=%.4f carved=%d scanpeak=%.2f\n", s, r.CounterFileSignatures(), added);
  return 0;
}

// The cores this process may run on.
int ProcessCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
}

// The full scan as a process of its own beside dd, for each selection of checkers.
int Processes(const fs::path& Image, const std::string& What, const fs::path& Cache, int Rounds) {
  const double mb = double(fs::file_size(Image)) / 1e6;
  std::printf("full scan of %s as a whole process against dd bs=1M, alternating, page cache warm (checked before "
              "each run), on %d cores\n",
              Image.filename().c_str(), ProcessCores());
  int failed = 0;
  for (const char* kind : {"every", "but-mp3", "none"}) {
    TSamples peak, scanPeak, carved;
    auto scan = [&] {
      const TRun run = RunSelf({What, Cache.string(), "one-scan", kind});
      if (!run.Ok()) return -1.0;
      peak.Add(double(run.PeakResident) / double(1 << 20));
      scanPeak.Add(ReportValue(run.Out, "scanpeak"));
      carved.Add(ReportValue(run.Out, "carved"));
      return run.Seconds;
    };
    const TComparison c = Alternate(Rounds, [&] { return WarmRun(Image, scan); },
                                    [&] { return WarmRun(Image, [&] { return DdSeconds(Image); }); });
    const std::string label = std::string("scan process, ") +
                              (std::string(kind) == "every"     ? "every checker"
                               : std::string(kind) == "but-mp3" ? "every checker but MP3"
                                                                : "no checker chosen");
    PrintComparison(c, label.c_str(), "dd bs=1M > /dev/null", "scan speed / dd speed", mb, "MB/s");
    PrintRounds(("full scan speed / dd speed, " + label.substr(14)).c_str(), c.Ratio, "x", "at least 0.9", &c.Load);
    if (peak.Count())
      std::printf("  peak resident memory of the scan process: median %.1f MiB, largest %.1f MiB; of it the scan's "
                  "own, above what the process held before it: median %.1f MiB, largest %.1f MiB; files carved %.0f\n",
                  peak.Median(), peak.Max(), scanPeak.Median(), scanPeak.Max(), carved.Median());
    failed |= c.Failed;
  }
  return failed ? 1 : 0;
}

// An image attached read-only to a free loop device. The kernel detaches it once its last holder closes it
// (autoclear), so that it goes however the benchmark ends, even killed; this object holds it until destroyed.
class TReadOnlyLoop {
public:
  explicit TReadOnlyLoop(const fs::path& Image) {
    const TRun run = RunCommand({"losetup", "-f", "--show", "-r", Image.string()}, true);
    const std::string node = run.Out.substr(0, run.Out.find('\n'));
    if (!run.Ok() || node.rfind("/dev/loop", 0) != 0) return;
    FFd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    if (FFd >= 0 && ioctl(FFd, LOOP_GET_STATUS64, &info) == 0) {
      info.lo_flags |= LO_FLAGS_AUTOCLEAR;
      if (ioctl(FFd, LOOP_SET_STATUS64, &info) == 0) {
        FNode = node;
        return;
      }
    }
    if (FFd >= 0) close(FFd);
    FFd = -1;
    (void)RunCommand({"losetup", "-d", node});
  }
  ~TReadOnlyLoop() {
    if (FFd >= 0) close(FFd);
  }
  TReadOnlyLoop(const TReadOnlyLoop&) = delete;
  TReadOnlyLoop& operator=(const TReadOnlyLoop&) = delete;
  // The device node, empty when the image could not be attached.
  const std::string& Node() const { return FNode; }

private:
  int FFd = -1;
  std::string FNode;
};

// One full scan with every checker in this process of a block device, with cache-only reads or careful reads; prints
// what OneScan prints and whether the device was taken for a failing one (its reads then go around the cache).
int OneDeviceScan(const std::string& Node, const std::string& Way) {
  TReadOnlyDevice dev;
  std::string error;
  if ((Way != "cache-only" && Way != "careful") || !dev.Open(Node, error) || dev.SizeInBytes() < 512) {
    std::fprintf(stderr, "cannot scan %s the %s way: %s\n", Node.c_str(), Way.c_str(), error.c_str());
    return 2;
  }
  SetCarefulMediumReads(Way == "careful");
  TDrives drives;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&drives));
  drive->NTInterface = Node;
  drive->Name = "bench loop device";
  drive->SectCnt = Int64(dev.SizeInBytes() / 512);
  drives.CreateIndex(false);
  const int rc = OneScan(drives, 0, "every");
  std::printf("failing=%d\n", TUnreadableSectors::Global().IsFailing(dev.MediumKey()) ? 1 : 0);
  return rc;
}

// The full scan with every checker as a whole process, of the disk attached read-only to a loop device, read
// through the cache alone and with careful reads, beside dd of the node: each round runs the three in turn, each first in its turn, with
// the node's pages all cached before each run. Ratios are per round; speed ratios, so above 1 is faster.
int DeviceWays(const fs::path& Image, const std::string& What, const fs::path& Cache, int Rounds) {
  const TReadOnlyLoop loop(Image);
  if (loop.Node().empty()) {
    std::fprintf(stderr, "cannot attach %s read-only to a loop device (root and losetup are needed)\n",
                 Image.c_str());
    return 1;
  }
  const std::string& node = loop.Node();
  const double mb = double(fs::file_size(Image)) / 1e6;
  std::printf("full scan with every checker of %s, attached read-only to %s, as a whole process, with cache-only reads "
              "and with careful reads, against dd bs=1M of %s, in turn, page cache warm (checked before each run), on %d "
              "cores\n",
              Image.filename().c_str(), node.c_str(), node.c_str(), ProcessCores());
  PlainRead(node);
  TSamples today, fresh, dd, todayScan, freshScan, todayCpu, freshCpu;
  TSamples newOverToday, newOverTodayScan, newOverTodayCpu, todayOverDd, newOverDd, load;
  bool failing = false;
  // Processor time as well as the wall clock's: on a busy machine it is the steadier measure of the work done.
  auto scan = [&](const char* Way, TSamples& Process, TSamples& Own, TSamples& Cpu) {
    return [&, Way] {
      const double cpu = ProcessorSeconds(RUSAGE_CHILDREN);
      const TRun run = RunSelf({What, Cache.string(), "device-scan", node, Way});
      if (!run.Ok()) return -1.0;
      failing |= ReportValue(run.Out, "failing") != 0;
      Process.Add(run.Seconds);
      Own.Add(ReportValue(run.Out, "seconds"));
      Cpu.Add(ProcessorSeconds(RUSAGE_CHILDREN) - cpu);
      return run.Seconds;
    };
  };
  const std::function<double()> runs[3] = {scan("cache-only", today, todayScan, todayCpu),
                                           scan("careful", fresh, freshScan, freshCpu), [&] {
                                              const double s = DdSeconds(node);
                                              if (s > 0) dd.Add(s);
                                              return s;
                                            }};
  for (int r = 0; r < Rounds; ++r) {
    for (int k = 0; k < 3; ++k)
      if (WarmRun(node, runs[(r + k) % 3]) < 0) {
        std::fprintf(stderr, "a run failed: the rounds stop\n");
        return 1;
      }
    const double t = today.Values().back(), n = fresh.Values().back(), d = dd.Values().back();
    newOverToday.Add(t / n);
    newOverTodayScan.Add(todayScan.Values().back() / freshScan.Values().back());
    newOverTodayCpu.Add(todayCpu.Values().back() / freshCpu.Values().back());
    todayOverDd.Add(d / t);
    newOverDd.Add(d / n);
    load.Add(LoadNow());
  }
  PrintTimes("scan process, cache-only reads", today, mb, "MB/s");
  PrintTimes("scan process, careful reads", fresh, mb, "MB/s");
  PrintTimes("dd bs=1M of the node > /dev/null", dd, mb, "MB/s");
  PrintTimes("  the scan alone, cache-only reads", todayScan, mb, "MB/s");
  PrintTimes("  the scan alone, careful reads", freshScan, mb, "MB/s");
  PrintTimes("  processor time, cache-only reads", todayCpu);
  PrintTimes("  processor time, careful reads", freshCpu);
  std::printf("  medians: cache-only reads %.3f s, careful reads %.3f s, dd %.3f s; careful reads speed / cache-only reads speed "
              "%.3fx (the scan alone %.3fx, processor time %.3fx)\n",
              today.Median(), fresh.Median(), dd.Median(), newOverToday.Median(), newOverTodayScan.Median(),
              newOverTodayCpu.Median());
  PrintRounds("careful reads speed / cache-only reads speed, whole process", newOverToday, "x", "no slower: 1 within the noise",
              &load);
  PrintRounds("careful reads speed / cache-only reads speed, the scan alone", newOverTodayScan, "x", "no slower", &load);
  PrintRounds("cache-only reads processor time / careful reads'", newOverTodayCpu, "x", "no more work", &load);
  PrintRounds("cache-only reads speed / dd speed", todayOverDd, "x", "none stated", &load);
  PrintRounds("careful reads speed / dd speed", newOverDd, "x", "none stated", &load);
  if (failing) {
    std::printf("  careful reads took the intact device for a failing one: it read it around the page cache\n");
    return 1;
  }
  return 0;
}

// A primary partition of the disk's MBR, in sectors.
struct TPartition {
  Cardinal Start = 0, Sectors = 0;
  Byte Type = 0;
};

std::vector<TPartition> Partitions(const fs::path& Disk) {
  std::vector<Byte> mbr(512);
  std::vector<TPartition> out;
  std::ifstream in(Disk, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(mbr.data()), 512) || mbr[510] != 0x55 || mbr[511] != 0xAA) return out;
  for (int i = 0; i < 4; ++i) {
    const Byte* e = &mbr[0x1BE + 16 * i];
    auto le32 = [&](int At) { return Cardinal(e[At] | e[At + 1] << 8 | e[At + 2] << 16 | Cardinal(e[At + 3]) << 24); };
    TPartition p{le32(8), le32(12), Byte(e[4])};
    if (p.Type && p.Sectors) out.push_back(p);
  }
  return out;
}

// Items of every list of a scan result, the raw files' lists included.
UInt64 ItemsFound(const TStaticTree& Node) {
  UInt64 n = 0;
  for (Integer i = 0, c = Node.GetChildrensCount(); i < c; ++i) {
    TStaticLeaf* child = Node.GetChildren(i);
    if (auto* list = dynamic_cast<TSR_Nodes*>(child)) n += UInt64(list->GetTotalItemsCount());
    else if (auto* tree = dynamic_cast<TStaticTree*>(child)) n += ItemsFound(*tree);
  }
  return n;
}

// One volume scan: the whole of it, the part spent learning the used space from the file system (up to the
// first report of the free-space loop), and the sectors it then examined.
struct TVolumeScan {
  double Seconds = -1, UsedSpaceSeconds = 0;
  Int64 Examined = 0;
  bool Ok = false;
};

TVolumeScan VolumeScan(const fs::path& Disk, const TPartition& P) {
  kwbench::TWindowStream volume(Disk, Int64(P.Start) * 512, Int64(P.Sectors) * 512);
  TScanResult r;
  TVolumeScan v;
  const auto t = Clock::now();
  const TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool&) {
    if (Code == EP_QUICK_SCAN_FREE_SPACE && Position == 0 && v.UsedSpaceSeconds == 0) {
      v.UsedSpaceSeconds = SecondsSince(t);
      v.Examined = Total;
    }
  };
  v.Ok = r.QuickScan(P.Sectors, 512, {1}, "volume", 0xF8, volume, true, true, progress, nullptr,
                     gVolumeEdition.Checkers, gVolumeEdition.ScanAdapters);
  v.Seconds = SecondsSince(t);
  if (!v.Ok || !r.WholeDiskScanned()) v.Seconds = -1;
  return v;
}

// blkls -a on the volume, its output (the allocated units' contents, or their list with -l) thrown away.
double Blkls(const fs::path& Disk, const TPartition& P, bool List) {
  std::vector<std::string> argv{"blkls", "-a"};
  if (List) argv.push_back("-l");
  for (const std::string& a : {std::string("-o"), std::to_string(P.Start), Disk.string()}) argv.push_back(a);
  const TRun run = RunCommand(argv);
  return run.Ok() ? run.Seconds : -1;
}

// Units blkls -a -l calls allocated, and the bytes of a unit.
std::pair<UInt64, UInt64> AllocatedUnits(const fs::path& Disk, const TPartition& P) {
  const TRun run = RunCommand({"blkls", "-a", "-l", "-o", std::to_string(P.Start), Disk.string()}, true);
  UInt64 units = 0, unitSize = 0;
  for (size_t at = 0; at < run.Out.size();) {
    size_t end = run.Out.find('\n', at);
    if (end == std::string::npos) end = run.Out.size();
    const std::string line = run.Out.substr(at, end - at);
    if (line.find("|Sector") != std::string::npos) unitSize = 512;
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.find("|a") != std::string::npos)
      ++units;
    at = end + 1;
  }
  if (unitSize == 0) {  // clusters: their size from fsstat
    const TRun fsstat = RunCommand({"fsstat", "-o", std::to_string(P.Start), Disk.string()}, true);
    const size_t at = fsstat.Out.find("Cluster Size: ");
    if (at != std::string::npos) unitSize = std::strtoull(fsstat.Out.c_str() + at + 14, nullptr, 10);
  }
  return {units, unitSize};
}

void VolumeScans(const fs::path& Disk) {
  std::printf("volume scans carve with %s\n", DescribeEdition(gVolumeEdition).c_str());
  for (const TPartition& p : Partitions(Disk)) {
    const char* name = p.Type == 0x07 ? "NTFS" : "FAT32";
    const double mb = double(p.Sectors) * 512 / 1e6;
    TVolumeScan last;
    TSamples usedSpace;
    const TComparison c = Alternate(
        5,
        [&] {
          last = VolumeScan(Disk, p);
          if (last.Seconds > 0) usedSpace.Add(last.UsedSpaceSeconds);
          return last.Seconds;
        },
        [&] { return Blkls(Disk, p, false); });
    const auto [units, unitSize] = AllocatedUnits(Disk, p);
    std::printf("volume scan of the %s volume (%.0f MB at sector %u) beside blkls -a on it\n", name, mb, p.Start);
    PrintComparison(c, "volume scan (used space + free space)", "blkls -a > /dev/null", "blkls time / our time", mb,
                    "MB/s");
    PrintTimes("  of which learning the used space", usedSpace);
    TSamples listing;
    for (int i = 0; i < 3; ++i) listing.Add(Blkls(Disk, p, true));
    PrintTimes("blkls -a -l (the list alone)", listing);
    std::printf("  examined free space: %.0f MB; blkls allocated: %llu units of %llu bytes (%.0f MB); sum %.0f of %.0f MB\n",
                double(last.Examined) * 512 / 1e6, (unsigned long long)units, (unsigned long long)unitSize,
                double(units * unitSize) / 1e6, (double(last.Examined) * 512 + double(units * unitSize)) / 1e6, mb);
  }
}

void SlowDevice() {
  constexpr Cardinal kSectors = 65536;  // 32 MiB
  const auto delay = std::chrono::microseconds(4000);
  TSlowDrives slow;
  const int index = slow.AddDrive(kSectors);
  slow.Delay = delay;
  // The reads alone, in the read path's sizes; the classifier then gets as much time per sector.
  const double readsAlone = ReadPathSeconds(slow, index, kSectors);
  TBusyAdapter::PerSector = std::chrono::nanoseconds(Int64(readsAlone * 1e9 / kSectors));
  const TScanAdapterClasses busy = {&TBusyAdapter::Info};
  // The classifying alone, on the same device without the wait.
  slow.Delay = std::chrono::microseconds(0);
  const double classifyAlone = ScanSeconds(slow, index, &busy);
  slow.Delay = delay;
  TSamples scans;
  for (int i = 0; i < 3; ++i) scans.Add(ScanSeconds(slow, index, &busy));

  std::printf("slow device: %u sectors, %lld us per read, %lld ns of work per sector (a stand-in adapter in place "
              "of the file systems' beside the disk edition's checkers)\n",
              kSectors,
              (long long)delay.count(), (long long)TBusyAdapter::PerSector.count());
  std::printf("  %-38s %9.3f s\n", "reads alone", readsAlone);
  std::printf("  %-38s %9.3f s\n", "classifying alone", classifyAlone);
  std::printf("  %-38s %9.3f s\n", "the two one after the other", readsAlone + classifyAlone);
  PrintTimes("overlapped scan", scans);
  std::printf("  %-38s %9.3f  (about 1 when reading and classifying overlap; 2 when they do not)\n",
              "overlapped / max(reads, classifying)", scans.Median() / std::max(readsAlone, classifyAlone));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "100000";
  const bool random = what.rfind("random", 0) == 0;
  const unsigned long files = std::strtoul(random ? what.c_str() + std::min<size_t>(what.size(), 7) : what.c_str(),
                                           nullptr, 10);
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  const auto made = Clock::now();
  const fs::path image = random ? ScriptedBenchDisk(cache, "scan-bench-random.img", kRandomScript, files ? files : 2048)
                                : MixedBenchDisk(cache, files);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));
  const uint64_t size = fs::file_size(image);
  const std::string mode = argc > 4 ? argv[3] : "";
  const fs::path cacheArg = argc > 2 ? fs::path(argv[2]) : fs::path();
  gOneReader = argc > 5 && std::string(argv[5]) == "one-reader";
  if (gOneReader) std::printf("scans and the read path through one reading thread\n");
  const int quickRounds =
      mode == "quick" || mode == "scans" || mode == "reads" || mode == "cold" || mode == "processes" || mode == "device"
          ? std::max(1, std::atoi(argv[4]))
          : 0;

  RegisterEngineUnits();
  gDiskEdition = ProductEdition(kLostPartitionsEdition);
  gVolumeEdition = ProductEdition(kDeletedFilesEdition);
  if (mode == "device-scan") {
    const int rc = OneDeviceScan(argv[4], argc > 5 ? argv[5] : "");
    UnregisterEngineUnits();
    return rc;
  }
  if (mode != "one-scan") std::printf("disk scans carve with %s\n", DescribeEdition(gDiskEdition).c_str());
  if (mode == "device") {
    const int rc = DeviceWays(image, what, cacheArg.empty() ? cache : cacheArg, quickRounds);
    UnregisterEngineUnits();
    return rc;
  }
  {
    TDrives drives;
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(image.string()), false);
    std::string err;
    if (!img->Open(err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    drives.CreateIndex(false);
    const int index = img->FInternalIndex;

    if (!HaveTool("dd")) {
      std::fprintf(stderr, "dd is missing: the scan has no floor to be measured against\n");
      return 1;
    }
    if (mode == "one-scan") return OneScan(drives, index, argv[4]);
    PlainRead(image);  // warm the page cache
    if (mode == "processes") {
      const int rc = Processes(image, what, cacheArg.empty() ? cache : cacheArg, quickRounds);
      UnregisterEngineUnits();
      return rc;
    }
    if (mode == "cold") {
      TSamples scanRatio, readRatio, load;
      for (int i = 0; i < quickRounds; ++i) {
        DropCache(image);
        const double reads = ReadPathSeconds(drives, index, Cardinal(size / 512));
        DropCache(image);
        const double dd = DdSeconds(image);
        DropCache(image);
        const double scan = ScanSeconds(drives, index);
        std::printf("cold: read path %.3f s, dd %.3f s, scan %.3f s\n", reads, dd, scan);
        if (reads <= 0 || dd <= 0 || scan <= 0) return 1;
        scanRatio.Add(dd / scan);
        readRatio.Add(dd / reads);
        load.Add(LoadNow());
      }
      PrintRounds("cold scan speed / dd speed", scanRatio, "x", "at least 0.95", &load);
      PrintRounds("cold read path speed / dd speed", readRatio, "x", "none stated", &load);
      return 0;
    }
    if (mode == "scans") {
      TSamples scans;
      for (int i = 0; i < quickRounds; ++i) scans.Add(ScanSeconds(drives, index));
      PrintTimes("full scan", scans);
      return 0;
    }
    if (mode == "reads") {
      TSamples reads, touched, dd, readRatio, touchedRatio, load;
      for (int i = 0; i < quickRounds; ++i) {
        reads.Add(ReadPathSeconds(drives, index, Cardinal(size / 512)));
        touched.Add(ReadPathSeconds(drives, index, Cardinal(size / 512), true));
        dd.Add(DdSeconds(image));
        const double r = reads.Values().back(), t = touched.Values().back(), d = dd.Values().back();
        if (r <= 0 || t <= 0 || d <= 0) return 1;
        readRatio.Add(d / r);
        touchedRatio.Add(d / t);
        load.Add(LoadNow());
      }
      PrintTimes("read path", reads);
      PrintTimes("read path, every byte read by the taker", touched);
      PrintTimes("dd bs=1M > /dev/null", dd);
      PrintRounds("read path speed / dd speed", readRatio, "x", "at least 0.95", &load);
      PrintRounds("read path with every byte read / dd speed", touchedRatio, "x", "none stated", &load);
      return 0;
    }
    const double mb = double(size) / 1e6;
    if (random)
      std::printf("full scan of a %.0f MB disk of random bytes (carving with the %s edition's %zu checkers) against "
                  "dd bs=1M, page cache warm (checked before each run)\n",
                  mb, EditionName(gDiskEdition.ModuleId), gDiskEdition.Checkers.size());
    else
      std::printf("full scan of a %.0f MB disk (NTFS and FAT32, %lu files written, carving with the %s edition's %zu "
                  "checkers) against dd bs=1M, page cache warm (checked before each run)\n",
                  mb, files, EditionName(gDiskEdition.ModuleId), gDiskEdition.Checkers.size());
    const int rounds = quickRounds > 0 ? quickRounds : 5;
    auto warm = [&](const std::function<double()>& Run) { return [&image, Run] { return WarmRun(image, Run); }; };
    const TComparison c = Alternate(rounds, warm([&] { return ScanSeconds(drives, index); }),
                                    warm([&] { return DdSeconds(image); }));
    PrintComparison(c, "full scan", "dd bs=1M > /dev/null", "scan speed / dd speed", mb, "MB/s");
    PrintRounds("full scan speed / dd speed", c.Ratio, "x", "at least 0.9", &c.Load);
    if (c.Failed) return 1;
    const TComparison rp = Alternate(rounds, warm([&] { return ReadPathSeconds(drives, index, Cardinal(size / 512)); }),
                                     warm([&] { return DdSeconds(image); }));
    PrintComparison(rp, "the scan's read path alone", "dd bs=1M > /dev/null", "read path speed / dd speed", mb,
                    "MB/s");
    PrintRounds("read path speed / dd speed", rp.Ratio, "x", "at least 0.95", &rp.Load);
    if (rp.Failed) return 1;
    if (mode == "quick") return 0;
    const TComparison d = Alternate(5, warm([&] { return ScanSeconds(drives, index); }),
                                    warm([&] { return PlainRead(image); }));
    PrintComparison(d, "full scan", "read() of 128 KiB blocks", "scan speed / read speed", mb, "MB/s");
    PrintRounds("full scan speed / read() speed", d.Ratio, "x", "none, the floor of a scan", &d.Load);
    if (d.Failed) return 1;
    // Cold: every run starts with the image out of the page cache.
    std::printf("full scan against dd bs=1M, page cache dropped before each run\n");
    const TComparison cold = Alternate(
        3,
        [&] {
          DropCache(image);
          return ScanSeconds(drives, index);
        },
        [&] {
          DropCache(image);
          return DdSeconds(image);
        });
    PrintComparison(cold, "full scan (cold)", "dd bs=1M (cold)", "scan speed / dd speed", mb, "MB/s");
    PrintRounds("cold scan speed / dd speed (disk-bound)", cold.Ratio, "x", "at least 0.95", &cold.Load);
    const TComparison coldReads = Alternate(
        3,
        [&] {
          DropCache(image);
          return ReadPathSeconds(drives, index, Cardinal(size / 512));
        },
        [&] {
          DropCache(image);
          return DdSeconds(image);
        });
    PrintComparison(coldReads, "the scan's read path (cold)", "dd bs=1M (cold)", "read path speed / dd speed", mb,
                    "MB/s");
    PrintRounds("cold read path speed / dd speed", coldReads.Ratio, "x", "none stated", &coldReads.Load);
    PlainRead(image);  // warm again for what follows

    // Allocations: those of the whole scan against what it found, and those of a scan of 512 MiB of the FAT32
    // volume's files (their folders among them), where the classifier finds little.
    TScanResult r;
    bool cancelled = false;
    TMemory before = MemoryNow();
    r.ScanDrive(drives, drives.GetItemIdByIndex(index), true, true, nullptr, cancelled, gDiskEdition.Checkers,
                gDiskEdition.ScanAdapters);
    TMemory after = MemoryNow();
    const UInt64 found = ItemsFound(r);
    std::printf("  found: %d NTFS file records (%d files, %d deleted), %d FAT folders, %d FAT files (%d deleted), "
                "%llu list items in all\n",
                r.CounterNTFSFileRecords(), r.CounterNTFSFiles(), r.CounterNTFSDelFiles(), r.CounterFATFolders(),
                r.CounterFATFiles(), r.CounterFATDelFiles(), (unsigned long long)found);
    std::printf("  allocations during one scan: %llu for %llu sectors (%.4f a sector, %.3f a list item)\n",
                (unsigned long long)(after.News - before.News), (unsigned long long)(size / 512),
                double(after.News - before.News) / double(size / 512),
                found ? double(after.News - before.News) / double(found) : 0.0);
    const std::vector<TPartition> parts = Partitions(image);
    if (!parts.empty()) {
      const TPartition& last = parts.back();
      const Cardinal n = 1u << 20, from = last.Start + last.Sectors / 8;
      TFileStream64 stream(image.string(), fmOpenRead);
      TScanResult contents;
      before = MemoryNow();
      contents.Scan(Int64(size / 512), 512, {1}, "bench", 0xF8, false, stream, true, true, nullptr,
                    gDiskEdition.Checkers, gDiskEdition.ScanAdapters, from, from + n);
      after = MemoryNow();
      std::printf("  allocations of a scan of %u sectors of FAT32 file data: %llu (%llu list items found)\n", n,
                  (unsigned long long)(after.News - before.News), (unsigned long long)ItemsFound(contents));
    }
  }
  VolumeScans(image);
  SlowDevice();
  UnregisterEngineUnits();
  return 0;
}
