// Reading a raw disk image through the device tree against a plain read loop of the same block size, and
// writing it as a compressed image against gzip -1.
//   bench_devices_read [size in MiB, default 1024] [scratch folder, default /tmp]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// Measures throughput in MB/s: raw sector reads through TDrives against plain read() calls, then
// compressed image writing against the gzip command. The program makes or reuses a test image,
// registers the engine classes, opens the image as a device and indexes the tree; the resulting
// index is what the sector scan and the image writer both work from. An untimed plain pass comes
// first, so the read rounds compare code paths on cached data and not the disk itself. The raw
// image stays in the scratch folder for later runs, while the compressed outputs are deleted.
constexpr Cardinal kScanBlockSectors = 128;  // the scan reads 128 sectors at a time
constexpr size_t kBlock = kScanBlockSectors * 512;

double Seconds(std::chrono::steady_clock::time_point Since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

// Mixed content so compression has something to do: random, zeros and text in turn, 1 MiB each.
void MakeImage(const fs::path& Path, uint64_t Size) {
  // A file of the right size is reused without a look at its content, so a change to the pattern
  // below takes effect only after the old image is deleted.
  if (fs::exists(Path) && fs::file_size(Path) == Size) return;
  FILE* f = fopen(Path.c_str(), "wb");
  if (!f) {
    perror("create image");
    exit(1);
  }
  // The fixed seed repeats the same random bytes whenever the image is rebuilt, which keeps
  // compressed sizes comparable between runs.
  std::mt19937_64 gen(7);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0, k = 0; done < Size; done += chunk.size(), ++k) {
    if (k % 3 == 0) {
      // The chunk length, 1,048,576, is a multiple of 8, so the last 8-byte copy ends exactly at
      // the end of the buffer.
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = gen();
        std::memcpy(&chunk[i], &v, 8);
      }
    } else if (k % 3 == 1) {
      std::fill(chunk.begin(), chunk.end(), 0);
    } else {
      const char* text = "The quick brown fox jumps over the lazy dog; sector data for the benchmark. ";
      // The modulus is the text's 76 characters plus its terminating NUL. Adding k shifts the
      // phase: chunk 2 starts at text[2], chunk 5 at text[5].
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(text[(i + k) % 77]);
    }
    fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), Size - done), f);
  }
  fclose(f);
}

double PlainLoop(const fs::path& Path, uint64_t Size) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kBlock);
  // The clock starts after the open and the buffer allocation, so only the read loop is timed.
  const auto t = std::chrono::steady_clock::now();
  uint64_t total = 0;
  ssize_t r;
  while ((r = read(fd, buf.data(), buf.size())) > 0) total += uint64_t(r);
  const double s = Seconds(t);
  close(fd);
  if (total != Size) fprintf(stderr, "short plain read\n");
  return double(Size) / s / 1e6;
}

double ThroughDevices(TDrives& Drives, int Index, uint64_t Size) {
  std::vector<uint8_t> buf(kBlock);
  const Cardinal sectors = Cardinal(Size / 512);
  const auto t = std::chrono::steady_clock::now();
  // Each MiB is 2,048 sectors and so takes 16 calls; the min shortens the last call when the count
  // is not a multiple of 128.
  for (Cardinal s = 0; s < sectors; s += kScanBlockSectors)
    if (!Drives.ReadSectors(Index, s, std::min(kScanBlockSectors, sectors - s), buf.data(), nullptr)) {
      fprintf(stderr, "read failed at %u\n", s);
      exit(1);
    }
  return double(Size) / Seconds(t) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  const uint64_t size = mib << 20;
  const fs::path image = folder / ("kw-bench-" + std::to_string(mib) + "m.img");
  MakeImage(image, size);

  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  {
    // The inner scope destroys the tree and the writer before the classes they use are
    // unregistered below.
    TDrives drives;
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(image.string()), false);
    std::string err;
    if (!img->Open(err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    drives.CreateIndex(false);
    // Read after CreateIndex has run; this is the position by which ReadSectors and
    // GetItemIdByIndex address the image.
    const int index = img->FInternalIndex;

    PlainLoop(image, size);  // warm the page cache
    double plain = 0, ours = 0;
    for (int round = 0; round < 3; ++round) {
      // The two sides alternate within a round, and each keeps its highest rate, so one disturbed
      // round does not decide the ratio.
      plain = std::max(plain, PlainLoop(image, size));
      ours = std::max(ours, ThroughDevices(drives, index, size));
    }
    printf("image: %llu MiB, block %zu bytes (%u sectors), page cache warm, best of 3\n", (unsigned long long)mib,
           kBlock, kScanBlockSectors);
    printf("plain read loop        : %9.1f MB/s\n", plain);
    printf("TDrives::ReadSectors   : %9.1f MB/s\n", ours);
    printf("ratio (ours / plain)   : %9.3f  (target >= 0.8)\n", ours / plain);

    const fs::path kwi = folder / "kw-bench.kwi";
    TDiskImageWriter writer;
    auto t = std::chrono::steady_clock::now();
    const auto result =
        writer.CopyDisk(kwi.string(), 1, 0, Cardinal(size / 512), 0, drives.GetItemIdByIndex(index), &drives);
    const double writeMBs = double(size) / Seconds(t) / 1e6;
    uint64_t written = 0;
    // The output may span several files, so the compressed size is the sum over the writer's list.
    for (const auto& f : writer.LastImageFiles) written += fs::file_size(f);
    t = std::chrono::steady_clock::now();
    const std::string gzip = "gzip -1 -c '" + image.string() + "' > '" + (folder / "kw-bench.gz").string() + "'";
    const int rc = std::system(gzip.c_str());
    const double gzipMBs = double(size) / Seconds(t) / 1e6;
    const uint64_t gz = rc == 0 ? fs::file_size(folder / "kw-bench.gz") : 0;
    printf("compressed image (lvl 1): %8.1f MB/s, %llu bytes (result %d)\n", writeMBs, (unsigned long long)written,
           int(result));
    printf("gzip -1 -c              : %8.1f MB/s, %llu bytes\n", gzipMBs, (unsigned long long)gz);
    printf("ratio (ours / gzip)     : %8.3f\n", writeMBs / gzipMBs);
    for (const auto& f : writer.LastImageFiles) fs::remove(f);
    // fs::remove returns false for a missing file, so this is harmless if the loop above has
    // already deleted it.
    fs::remove(kwi);
    fs::remove(folder / "kw-bench.gz");
  }
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return 0;
}
