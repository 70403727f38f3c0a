// Partition search over a 4 GiB sparse image with eight file systems (three primary, five logical)
// whose partition table is zeroed; the same search by TestDisk on the same image for the ratio.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "partaccess/PartitionSearch.h"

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

class TImageDrive : public ISectorDrive {
 public:
  explicit TImageDrive(const fs::path& p) : m_fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TImageDrive() override { close(m_fd); }
  std::string DriveText() const override { return "bench image"; }
  uint64_t SizeInSectors() const override { return kDiskSectors; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    ++m_iReads;
    return pread(m_fd, out, n * 512, off_t(s * 512)) == ssize_t(n * 512);
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }
  int m_fd;
  uint64_t m_iReads = 0;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path img = MakeImage();
  if (img.empty()) {
    std::printf("cannot build the image (sfdisk, mkfs.fat, mkntfs, mke2fs needed)\n");
    return 1;
  }
  const int32_t iPrecision = 3;  // the highest: the only one that reaches 2048-aligned starts
  const int iRuns = 5;
  double best = 1e9;
  TScanThreadParams rec{};
  uint64_t iPositions = 0;
  std::vector<TPartitionRawInfo> hits;
  for (int r = 0; r < iRuns; ++r) {
    rec = TScanThreadParams{};
    rec.iPrecigionType = uint32_t(iPrecision);
    TImageDrive d(img);
    TSearchOptions o;
    o.iStagePauseMs = 0;
    hits.clear();
    o.pAllHits = &hits;
    const auto t0 = std::chrono::steady_clock::now();
    RunPartitionSearch(&rec, &d, o);
    best = std::min(best, Seconds(t0));
    iPositions = d.m_iReads;
  }
  std::printf("partition search, 4 GiB sparse image, 8 file systems, zeroed table, precision %d\n", iPrecision);
  std::printf("  our search:  %.4f s (best of %d), %llu positions read, result \"%s\"\n", best, iRuns,
              static_cast<unsigned long long>(iPositions), rec.oNotifyMsg);
  for (const auto& h : hits)
    std::printf("    hit: type 0x%02X at %u, %u sectors\n", h.iType, unsigned(h.iStartOffset), unsigned(h.iLength));
  // The job the tools module starts pauses 250 ms after each stage code (three per position).
  std::printf("  with the job's 250 ms stage pauses it takes about %.0f s\n", double(iPositions) * 0.75 + 1.5);

  if (Sh("command -v testdisk >/dev/null") != 0) {
    std::printf("  testdisk is not installed: no ratio\n");
    return 0;
  }
  const fs::path dir = img.parent_path() / "testdisk-run";
  fs::create_directories(dir);
  double tdBest = 1e9;
  for (int r = 0; r < iRuns; ++r) {
    fs::remove(dir / "testdisk.log");
    const auto t0 = std::chrono::steady_clock::now();
    Sh("cd '" + dir.string() + "' && testdisk /log /cmd '" + img.string() +
       "' partition_i386,analyze,search >/dev/null 2>&1");
    tdBest = std::min(tdBest, Seconds(t0));
  }
  std::printf("  TestDisk:    %.4f s (best of %d, analyze + search)\n", tdBest, iRuns);
  std::printf("  ratio ours / TestDisk: %.3f\n", best / tdBest);
  return 0;
}
