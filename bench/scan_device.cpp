// The full device scan against a plain sequential read of the same image (page cache warm), the allocations
// a scan makes, and a slow device showing that reading and classifying overlap.
//   bench_scan_device [image size in MiB, default 1024] [scratch folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanResult.h"

KW_BENCH_COUNT_ALLOCATIONS()

using namespace kw;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// Random, zeros and text in turn, 1 MiB each.
void MakeImage(const fs::path& Path, uint64_t Size) {
  if (fs::exists(Path) && fs::file_size(Path) == Size) return;
  FILE* f = fopen(Path.c_str(), "wb");
  if (!f) {
    perror("create image");
    exit(1);
  }
  std::mt19937_64 gen(11);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0, k = 0; done < Size; done += chunk.size(), ++k) {
    if (k % 3 == 0) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = gen();
        std::memcpy(&chunk[i], &v, 8);
      }
    } else if (k % 3 == 1) {
      std::fill(chunk.begin(), chunk.end(), 0);
    } else {
      const char* text = "A line of text in a sector of the scanned image, nothing the classifier knows. ";
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(text[(i + k) % 80]);
    }
    fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), Size - done), f);
  }
  fclose(f);
}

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
  bool RecognizeSector(Cardinal, Cardinal, TRecognitionContextData&) override {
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
    [](TStream64&, Cardinal, Cardinal, Cardinal, bool, std::u16string&, std::u16string&) { return false; }};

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
  bool ReadSectors_Physical(Integer, Cardinal First, Cardinal Count, void* Buffer) override {
    std::this_thread::sleep_for(Delay);
    std::memcpy(Buffer, Medium.data() + size_t(First) * 512, size_t(Count) * 512);
    return true;
  }
};

// The scan's reads alone through the device tree, in its block sizes.
double DeviceReadSeconds(TDrives& Drives, int Index, Cardinal Sectors) {
  std::vector<uint8_t> buf(BLOCK_READ_LENGTH * 512);
  const auto t = Clock::now();
  Drives.ReadSectors(Index, 0, std::min(Sectors, SCAN_LOOKAHEAD_SECTORS), buf.data(), nullptr);
  for (Cardinal p = 0; p + SCAN_LOOKAHEAD_SECTORS < Sectors; p += BLOCK_READ_LENGTH)
    if (!Drives.ReadSectors(Index, p + SCAN_LOOKAHEAD_SECTORS,
                            std::min<Cardinal>(BLOCK_READ_LENGTH, Sectors - p - SCAN_LOOKAHEAD_SECTORS), buf.data(),
                            nullptr))
      return -1;
  return SecondsSince(t);
}

double ScanSeconds(TDrives& Drives, int Index, const TScanAdapterClasses& Adapters) {
  TScanResult r;
  bool cancelled = false;
  const auto t = Clock::now();
  r.ScanDrive(Drives, Drives.GetItemIdByIndex(Index), true, true, nullptr, cancelled, {}, Adapters);
  const double s = SecondsSince(t);
  if (!r.WholeDiskScanned()) return -1;
  return s;
}

void SlowDevice() {
  constexpr Cardinal kSectors = 65536;  // 32 MiB: 256 blocks
  const auto delay = std::chrono::microseconds(4000);
  TBusyAdapter::PerSector = std::chrono::duration_cast<std::chrono::nanoseconds>(delay) / BLOCK_READ_LENGTH;
  const TScanAdapterClasses busy = {&TBusyAdapter::Info};

  TSlowDrives slow;
  const int index = slow.AddDrive(kSectors);
  slow.Delay = delay;
  // The reads alone, in the loop's sizes.
  std::vector<uint8_t> buf(BLOCK_READ_LENGTH * 512);
  auto t = Clock::now();
  slow.ReadSectors(index, 0, SCAN_LOOKAHEAD_SECTORS, buf.data(), nullptr);
  for (Cardinal p = 0; p + SCAN_LOOKAHEAD_SECTORS < kSectors; p += BLOCK_READ_LENGTH)
    slow.ReadSectors(index, p + SCAN_LOOKAHEAD_SECTORS,
                     std::min<Cardinal>(BLOCK_READ_LENGTH, kSectors - p - SCAN_LOOKAHEAD_SECTORS), buf.data(), nullptr);
  const double readsAlone = SecondsSince(t);
  // The classifying alone, on the same device without the wait.
  slow.Delay = std::chrono::microseconds(0);
  const double classifyAlone = ScanSeconds(slow, index, busy);
  slow.Delay = delay;
  TSamples scans;
  for (int i = 0; i < 3; ++i) scans.Add(ScanSeconds(slow, index, busy));

  std::printf("slow device: %u sectors, %lld us per read, %lld ns of work per sector\n", kSectors,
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
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  const uint64_t size = mib << 20;
  const fs::path image = folder / ("kw-scan-bench-" + std::to_string(mib) + "m.img");
  MakeImage(image, size);

  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  RegisterKWScanResult();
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

    PlainRead(image);  // warm the page cache
    std::printf("full scan of a %llu MiB image (no carving, no adapters) against read() of 128 KiB blocks\n",
                (unsigned long long)mib);
    const TComparison c =
        Alternate(5, [&] { return ScanSeconds(drives, index, {}); }, [&] { return PlainRead(image); });
    PrintComparison(c, "full scan", "plain read", "scan speed / read speed", double(size) / 1e6, "MB/s");
    std::printf("  target: scan speed at least half the read speed (ratio >= 0.5)\n");
    const TComparison d = Alternate(5, [&] { return ScanSeconds(drives, index, {}); },
                                    [&] { return DeviceReadSeconds(drives, index, Cardinal(size / 512)); });
    PrintComparison(d, "full scan", "the scan's reads alone (TDrives)", "scan speed / device-read speed",
                    double(size) / 1e6, "MB/s");

    const TMemory before = MemoryNow();
    ScanSeconds(drives, index, {});
    const TMemory after = MemoryNow();
    std::printf("  allocations during one scan: %llu for %llu sectors (none per sector)\n",
                (unsigned long long)(after.News - before.News), (unsigned long long)(size / 512));
  }
  SlowDevice();
  UnregisterKWScanResult();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return 0;
}
