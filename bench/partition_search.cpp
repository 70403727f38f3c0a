// Partition search over a 4 GiB sparse image with eight file systems (three primary, five logical) whose
// partition table is zeroed, attached as a loop device. Our side is the search the library exports: a fresh
// process loads libtessivar.so, calls Init, StartScan on the loop device's row and polls the job until it
// ends; a plain sequential read of the whole image is the floor beside it. Alternating rounds, min and
// median of both and of the ratio. A search that runs past the time limit is stopped and its full time
// projected from the part it covered. The search core without the job (RunPartitionSearch, no pauses) is
// timed too, and on a 50 MiB image of three primaries beside gpart, which reads every sector and would take
// minutes on the large one.
//   bench_partition_search [rounds, default 5] [time limit of one search in seconds, default 20]
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPeers.h"
#include "bench/BenchRounds.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "partaccess/DriveEnum.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/TessivarExports.h"

namespace fs = std::filesystem;
using namespace kw::tessivar;

namespace {

int Sh(const std::string& s) { return kwtest::Shell(s); }

struct TPart {
  const char* pKind;
  uint64_t iStart, iSize;
  const char* pType;
};

// 2048-aligned, as sfdisk places partitions; each logical partition has its table 2048 sectors before it.
const std::vector<TPart> kParts = {
    {"fat16", 2048, 262144, "e"},          {"ntfs", 264192, 1048576, "7"},        {"fat32", 1312768, 1048576, "c"},
    {"ext2", 2363392, 1048576, "83"},      {"fat16", 3414016, 524288, "e"},       {"ntfs", 3940352, 1048576, "7"},
    {"fat32", 4990976, 1048576, "c"},      {"ext2", 6041600, 524288, "83"},
};
constexpr uint64_t kDiskSectors = 8388608;  // 4 GiB
constexpr uint32_t kPrecision = 3;          // the highest: the only one that reaches 2048-aligned starts

fs::path MakeImage() {
  std::string script = "label: dos\n";
  for (size_t i = 0; i < 3; ++i)
    script += "start=" + std::to_string(kParts[i].iStart) + ", size=" + std::to_string(kParts[i].iSize) +
              ", type=" + kParts[i].pType + "\n";
  script += "start=2361344, size=" + std::to_string(kDiskSectors - 2361344 - 2048) + ", type=5\n";
  for (size_t i = 3; i < kParts.size(); ++i)
    script += "start=" + std::to_string(kParts[i].iStart) + ", size=" + std::to_string(kParts[i].iSize) +
              ", type=" + kParts[i].pType + "\n";
  return kwtest::CachedFixture(
      fs::temp_directory_path() / "kw-bench-partition-search", "disk.img", script + "v1",
      [&](const fs::path& Work, const fs::path& Out, std::string&) {
        const std::string q = kwtest::Quote(Out.string());
        if (Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + q) ||
            Sh("printf '" + script + "' | sfdisk -q " + q + " >/dev/null"))
          return false;
        const std::string v = kwtest::Quote((Work / "vol.img").string());
        for (const auto& p : kParts) {
          fs::remove(Work / "vol.img");
          std::string mk = "truncate -s " + std::to_string(p.iSize * 512) + " " + v + " && ";
          const std::string k = p.pKind, h = std::to_string(p.iStart);
          if (k == "fat16") mk += "mkfs.fat -F 16 -h " + h + " " + v;
          if (k == "fat32") mk += "mkfs.fat -F 32 -h " + h + " " + v;
          if (k == "ntfs") mk += "mkntfs -F -Q -q -p " + h + " -H 255 -S 63 " + v;
          if (k == "ext2") mk += "mke2fs -q -F -t ext2 " + v;
          if (Sh(mk + " >/dev/null 2>&1") ||
              Sh("dd if=" + v + " of=" + q + " bs=1M seek=" + std::to_string(p.iStart * 512) +
                 " oflag=seek_bytes conv=notrunc,sparse status=none"))
            return false;
        }
        // The lost table: sector 0 zeroed.
        return Sh("dd if=/dev/zero of=" + q + " bs=512 count=1 conv=notrunc status=none") == 0;
      });
}

// Three primaries on a disk small enough for gpart, its table zeroed.
constexpr uint64_t kSmallSectors = 102400;  // 50 MiB
fs::path MakeSmallImage() {
  const std::string script =
      "label: dos\nstart=2048, size=32768, type=e\nstart=34816, size=32768, type=7\nstart=67584, size=32768, type=83\n";
  return kwtest::CachedFixture(
      fs::temp_directory_path() / "kw-bench-partition-search", "small.img", script + "v1",
      [&](const fs::path& Work, const fs::path& Out, std::string&) {
        const std::string q = kwtest::Quote(Out.string()), v = kwtest::Quote((Work / "vol.img").string());
        const auto put = [&](const std::string& mk, uint64_t start) {
          fs::remove(Work / "vol.img");
          return Sh("truncate -s " + std::to_string(32768 * 512) + " " + v + " && " + mk + " " + v + " >/dev/null 2>&1") == 0 &&
                 Sh("dd if=" + v + " of=" + q + " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none") == 0;
        };
        return Sh("truncate -s " + std::to_string(kSmallSectors * 512) + " " + q) == 0 &&
               Sh("printf '" + script + "' | sfdisk -q " + q + " >/dev/null") == 0 &&
               put("mkfs.fat -F 16 -h 2048", 2048) && put("mkntfs -F -Q -q -p 34816 -H 255 -S 63", 34816) &&
               put("mke2fs -q -F -t ext2", 67584) &&
               Sh("dd if=/dev/zero of=" + q + " bs=512 count=1 conv=notrunc status=none") == 0;
      });
}

class TImageDrive : public ISectorDrive {
 public:
  TImageDrive(const fs::path& p, uint64_t Sectors) : m_fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)), m_iSectors(Sectors) {}
  ~TImageDrive() override { close(m_fd); }
  std::string DriveText() const override { return "bench image"; }
  uint64_t SizeInSectors() const override { return m_iSectors; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    ++m_iReads;
    return pread(m_fd, out, n * 512, off_t(s * 512)) == ssize_t(n * 512);
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }
  int m_fd;
  uint64_t m_iSectors;
  uint64_t m_iReads = 0;
};

template <class F>
F* Export(void* Lib, const char* Name) {
  return reinterpret_cast<F*>(dlsym(Lib, Name));
}
#define EXPORT(lib, name) Export<decltype(::name)>(lib, #name)

// One search through the library's exports, as the child process; the report goes to standard output.
int SearchOnce(const std::string& Device, double Limit) {
  const std::string lib = (fs::canonical("/proc/self/exe").parent_path() / "libtessivar.so").string();
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  const auto tInit = kwbench::Clock::now();
  if (EXPORT(h, Init)(0) != 1) return 1;
  const double init = kwbench::SecondsSince(tInit);
  // The row of the loop device: the library's table is built by the same enumeration, in the same order.
  EnumRoots roots;
  roots.ProbeDevices = false;
  const std::vector<tag_localdriveinfo> rows = EnumerateDrives(0, roots);
  int32_t id = -1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].iObjectType == 1 && fs::path(Device).filename() == rows[i].oSysName) id = int32_t(i);
  TDriveInfo info{};
  if (id < 0 || EXPORT(h, GetDriveInfo)(int32_t(rows.size()), &info) != 0 || EXPORT(h, GetDriveInfo)(id, &info) != 1 ||
      info.iDriveType != 1) {
    std::fprintf(stderr, "the loop device's row was not found (the drive list changed meanwhile?)\n");
    return 1;
  }
  TScanThreadParams p{};
  p.iDriveId = uint32_t(id);
  p.iPrecigionType = kPrecision;
  const auto t0 = kwbench::Clock::now();
  if (EXPORT(h, StartScan)(&p) != 1) return 1;
  bool stopped = false;
  uint32_t pos = 0, max = 0, last = ~0u, visited = 0;
  while (LoadField(p.bIsThreadActive) != 0) {
    // Each position is shown in iCurrPos for at least one stage pause; polled every millisecond, it is seen.
    const uint32_t cur = LoadField(p.iCurrPos);
    if (cur != last && LoadField(p.iMaxPos) != 0) ++visited, last = cur;
    if (kwbench::SecondsSince(t0) > Limit) {
      pos = LoadField(p.iCurrPos);
      max = LoadField(p.iMaxPos);
      stopped = true;
      EXPORT(h, TerminateScan)(&p);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = kwbench::SecondsSince(t0);
  std::printf("init=%.6f seconds=%.6f stopped=%d pos=%u max=%u visited=%u found=%u\n", init, seconds, stopped ? 1 : 0,
              pos, max, visited, LoadField(p.iFoundItems));
  std::printf("message: %s\n", p.oNotifyMsg);
  TScanThreadParams q{};
  q.iPartitionType = 2;
  if (!stopped && EXPORT(h, GetPartitionContent)(&q) == 1)
    for (const auto& e : q.oPartitionInfo.PartitionItem)
      if (e.iType)
        std::printf("    type 0x%02X at %llu, %llu sectors\n", e.iType, static_cast<unsigned long long>(EntryStart(e)),
                    static_cast<unsigned long long>(EntryLength(e)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--search") return SearchOnce(argv[2], std::atof(argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double limit = argc > 2 ? std::atof(argv[2]) : 20;
  const fs::path img = MakeImage();
  if (img.empty()) {
    std::printf("cannot build the image (sfdisk, mkfs.fat, mkntfs, mke2fs needed)\n");
    return 1;
  }
  std::printf("partition search, 4 GiB sparse image, 8 file systems, zeroed table, precision %u\n", kPrecision);

  // The search core alone, in this process, without the job around it.
  kwbench::TSamples core;
  std::vector<TPartitionRawInfo> hits;
  uint64_t positions = 0;
  for (int r = 0; r < rounds; ++r) {
    TScanThreadParams rec{};
    rec.iPrecigionType = kPrecision;
    TImageDrive d(img, kDiskSectors);
    TSearchOptions o;
    o.iStagePauseMs = 0;
    hits.clear();
    o.pAllHits = &hits;
    const auto t0 = kwbench::Clock::now();
    RunPartitionSearch(&rec, &d, o);
    core.Add(kwbench::SecondsSince(t0));
    positions = d.m_iReads;
  }
  std::printf("search core (RunPartitionSearch without pauses): %llu positions read, %zu hits\n",
              static_cast<unsigned long long>(positions), hits.size());
  kwbench::PrintTimes("search core", core);

  // The search core on the small image beside gpart, both guessing the zeroed table.
  const fs::path smallImg = MakeSmallImage();
  if (smallImg.empty() || !kwbench::HaveTool("gpart")) {
    std::printf("the comparison needs gpart, mkfs.fat, mkntfs and mke2fs\n");
    return 1;
  }
  std::vector<TPartitionRawInfo> smallHits;
  std::string guess;
  std::vector<kwbench::TSide> gpart = {{"gpart", [&] {
                                          const kwbench::TRun r = kwbench::RunCommand({"gpart", smallImg.string()}, true);
                                          guess = r.Out;
                                          return r.Ok() ? r.Seconds : -1.0;
                                        }}};
  std::printf("search core on a 50 MiB image of FAT16, NTFS and ext2 primaries, zeroed table, beside gpart:\n");
  kwbench::CompareSides(rounds, "search core", [&] {
    TScanThreadParams rec{};
    rec.iPrecigionType = kPrecision;
    TImageDrive d(smallImg, kSmallSectors);
    TSearchOptions o;
    o.iStagePauseMs = 0;
    smallHits.clear();
    o.pAllHits = &smallHits;
    const auto t0 = kwbench::Clock::now();
    RunPartitionSearch(&rec, &d, o);
    return kwbench::SecondsSince(t0);
  }, gpart);
  std::printf("  ours found:");
  for (const auto& h : smallHits)
    std::printf(" type 0x%02X at %llu+%llu", h.iType, static_cast<unsigned long long>(EntryStart(h)),
                static_cast<unsigned long long>(EntryLength(h)));
  std::printf("\n  gpart guessed:\n");
  std::istringstream rows(guess);
  for (std::string l; std::getline(rows, l);)
    if (l.find("#s(") != std::string::npos && l.find("#s(0)") == std::string::npos) std::printf("  %s\n", l.c_str());

  if (geteuid() != 0 || !kwbench::HaveTool("losetup")) {
    std::printf("the exported search needs root and losetup: not timed\n");
    return 0;
  }
  const kwbench::TRun attach = kwbench::RunCommand({"losetup", "-f", "--show", "-r", img.string()}, true);
  const std::string device = attach.Out.substr(0, attach.Out.find('\n'));
  if (!attach.Ok() || device.rfind("/dev/loop", 0) != 0) {
    std::printf("losetup failed: %s\n", attach.Out.c_str());
    return 1;
  }
  const fs::path state = img.parent_path() / "trace-state";
  fs::create_directories(state);
  setenv("XDG_STATE_HOME", state.c_str(), 1);  // the library's trace log stays in the scratch folder

  // Per round: our whole process and our search alone (StartScan to the job's end), a sequential read of
  // the whole image.
  kwbench::TSamples ours, inner, peer, ratio, innerRatio;
  std::string report;
  bool stopped = false;
  auto runOurs = [&] {
    const kwbench::TRun r = kwbench::RunSelf({"--search", device, std::to_string(limit)});
    if (!r.Ok()) return -1.0;
    report = r.Out;
    stopped = kwbench::ReportValue(report, "stopped") != 0;
    inner.Add(kwbench::ReportValue(report, "seconds"));
    return r.Seconds;
  };
  auto runPeer = [&] { return kwbench::SequentialRead(img); };
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    double o, t;
    if (r % 2 == 0) {
      o = runOurs();
      t = o < 0 ? -1 : runPeer();
    } else {
      t = runPeer();
      o = t < 0 ? -1 : runOurs();
    }
    ok = o >= 0 && t >= 0;
    if (!ok) break;
    ours.Add(o);
    peer.Add(t);
    ratio.Add(o / t);
    innerRatio.Add(kwbench::ReportValue(report, "seconds") / t);
    if (stopped) break;  // a search that outlasts the limit: one round shows it
  }
  kwbench::RunCommand({"losetup", "-d", device});
  if (!ok) {
    std::printf("a run failed (%s)\n", report.c_str());
    return 1;
  }
  std::printf("exported search (Init, StartScan, poll) on %s beside a sequential read of its image, %zu round(s):\n",
              device.c_str(), ours.Count());
  std::string shown = report;
  for (size_t at = shown.find('\n'); at != std::string::npos && at + 1 < shown.size(); at = shown.find('\n', at + 1))
    shown.insert(at + 1, "    ");
  std::printf("  ours (last round):\n    %s", shown.c_str());
  if (stopped) {
    const double visited = kwbench::ReportValue(report, "visited");
    const double projected = visited > 0 ? inner.Median() * double(positions) / visited : 0;
    std::printf("  the search was stopped at the %.0f s limit after %.0f of the %llu positions the full search "
                "reads (sector %.0f of %.0f):\n  the full search would take about %.0f s (projected from the "
                "positions covered)\n",
                limit, visited, static_cast<unsigned long long>(positions), kwbench::ReportValue(report, "pos"),
                kwbench::ReportValue(report, "max"), projected);
    std::printf("  projected ratio ours / sequential read: %.0fx\n", projected / peer.Median());
  }
  kwbench::PrintTimes("ours, whole process", ours);
  kwbench::PrintTimes("ours, StartScan to the job's end", inner);
  kwbench::PrintTimes("sequential read of the image", peer);
  if (!stopped) {
    kwbench::PrintRatio("ratio ours / sequential read (time)", ratio);
    kwbench::PrintRatio("ratio search alone / sequential read", innerRatio);
  }
  return 0;
}
