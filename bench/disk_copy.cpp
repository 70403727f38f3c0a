// Imaging a 4 GiB device through the disk copy wizard's progress page (its worker thread, its progress
// reports to the window, the engine's image writer) beside `dd bs=1M` of the same device for an
// uncompressed image and beside `gzip -1` of it for a compressed one ("Fastest"). The device is a loop
// device over a file of mixed content (zeros, text, random bytes) when run as root, else the file itself
// opened as a plain disk dump. Each round's ratios are printed with the load they were taken under.
// Usage: bench_disk_copy [scratch folder] [rounds] [device MiB, default 4096]
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchLoad.h"
#include "BenchRounds.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "recovery-ui/DrisketUnits.h"
#include "recovery-ui/imaging/UfriwcsProgress.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

uint64_t kDeviceBytes = uint64_t(4) << 30;  // the third argument gives another size, in MiB

// Each MiB: 256 KiB of zeros, 512 KiB of words, 256 KiB of pseudo-random bytes.
bool MakeDevice(const fs::path& File) {
  const int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char* const Words[] = {"sector ", "volume ", "cluster ", "record ", "index ", "folder ", "file ", "data "};
  std::vector<char> block(1 << 20);
  uint32_t x = 2463534242u;
  bool ok = true;
  for (uint64_t done = 0; done < kDeviceBytes && ok; done += block.size()) {
    std::fill(block.begin(), block.begin() + (256 << 10), 0);
    for (size_t i = 256 << 10; i < (768u << 10);) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      for (const char* w = Words[x & 7]; *w && i < (768u << 10); ++w) block[i++] = *w;
    }
    for (size_t i = 768u << 10; i < block.size(); ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      block[i] = char(x);
    }
    ok = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
  }
  ::close(fd);
  return ok;
}

std::string Trim(std::string S) {
  while (!S.empty() && (S.back() == '\n' || S.back() == ' ')) S.pop_back();
  return S;
}

// The source as a device of a tree: the loop device as a drive, or the file as a dump.
struct TSource {
  TDrives Drives;
  int Index = -1;
  std::string Node;
};

// Our side: the progress page runs the copy on its worker while this thread runs the window's events.
double ImageThroughThePage(TSource& S, const fs::path& Kwi, int Compression) {
  std::error_code ec;
  fs::remove(Kwi, ec);
  for (int i = 1; i < 16; ++i) fs::remove(Kwi.parent_path() / (Kwi.stem().string() + ".part" + std::to_string(i) + ".kwv"), ec);
  ::sync();
  drisket::TfriwcsProgress Page;
  drisket::TDiskCopyRequest R;
  R.Drives = &S.Drives;
  R.DeviceIndex = S.Index;
  R.Compression = Compression;
  R.FileName = Kwi.string();
  R.StartSector = 0;
  R.LastSector = S.Drives.GetSectorsCount(S.Index) - 1;
  bool Done = false;
  int Result = -1;
  const auto t0 = kwbench::Clock::now();
  Page.Run(R, [&](const drisket::TDiskCopyOutcome& O) {
    Done = true;
    Result = O.Result;
  });
  while (!Done) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const double s = kwbench::SecondsSince(t0);
  if (Result != cdrOk) std::fprintf(stderr, "the copy failed with result %d\n", Result);
  return Result == cdrOk ? s : -1;
}

double Command(const std::string& Line) {
  ::sync();
  const kwbench::TRun r = kwbench::RunCommand({"sh", "-c", Line});
  return r.Ok() ? r.Seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication App(argc, argv);
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kw-bench-disk-copy";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (argc > 3) kDeviceBytes = std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10)) << 20;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const fs::path file = scratch / "device.img";
  std::printf("Imaging a %.0f MiB device through the disk copy wizard's progress page\n", double(kDeviceBytes) / (1 << 20));
  if (!MakeDevice(file)) {
    std::fprintf(stderr, "cannot make %s\n", file.c_str());
    return 1;
  }
  RegisterDrisketUnits();
  int status = 0;
  {
    TSource S;
    S.Node = geteuid() == 0 ? Trim(kwbench::RunCommand({"losetup", "-f", "--show", file.string()}, true).Out) : "";
    if (!S.Node.empty()) {
      auto* list = new TST_PhysicalDrives(&S.Drives);
      auto* d = new TST_PhysicalDrive(list);
      d->Name = "Benchmark loop device";
      d->NTInterface = S.Node;
      d->DeviceSectorSize = 512;
      d->SectorSize = 512;
      d->SectCnt = Int64(kDeviceBytes / 512);
      S.Drives.CreateIndex(false);
      S.Index = S.Drives.GetCount() - 1;
      std::printf("  source: %s (loop device over the file)\n", S.Node.c_str());
    } else {
      TST_DiskImage* image = S.Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(file.string()), false);
      std::string error;
      if (!image->Open(error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), error.c_str());
        return 1;
      }
      S.Drives.CreateIndex(false);
      S.Index = image->FInternalIndex;
      S.Node = file.string();
      std::printf("  source: %s (plain file, not root)\n", S.Node.c_str());
    }
    const double mb = double(kDeviceBytes) / 1e6;
    const fs::path kwi = scratch / "copy.kwi";
    const std::string out = (scratch / "peer.out").string();

    std::printf("\nUncompressed image beside dd bs=1M (target: ratio at least 0.9)\n");
    const kwbench::TComparison raw = kwbench::Alternate(
        rounds, [&] { return ImageThroughThePage(S, kwi, 0); },
        [&] { return Command("dd if='" + S.Node + "' of='" + out + "' bs=1M status=none"); });
    kwbench::PrintComparison(raw, "image (page worker, no compression)", "dd bs=1M", "dd time / ours", mb, "MB/s");
    kwbench::PrintRounds("dd time / ours", raw.Ratio, "x", "at least 0.9", &raw.Load);
    std::printf("  target 0.900x: median %.3fx %s\n", raw.Ratio.Median(), raw.Ratio.Median() >= 0.9 ? "met" : "NOT MET");

    std::printf("\nCompressed image (Fastest) beside gzip -1 (target: ratio at least 1)\n");
    const kwbench::TComparison packed = kwbench::Alternate(
        rounds, [&] { return ImageThroughThePage(S, kwi, 1); },
        [&] { return Command("gzip -1 -c < '" + S.Node + "' > '" + out + "'"); });
    kwbench::PrintComparison(packed, "image (page worker, Fastest)", "gzip -1", "gzip -1 time / ours", mb, "MB/s");
    kwbench::PrintRounds("gzip -1 time / ours", packed.Ratio, "x", "at least 1", &packed.Load);
    std::printf("  target 1.000x: median %.3fx %s\n", packed.Ratio.Median(), packed.Ratio.Median() >= 1 ? "met" : "NOT MET");
    std::printf("  sizes: image %.1f MB, gzip -1 %.1f MB\n",
                double(fs::file_size(scratch / "copy.part1.kwv", ec)) / 1e6, double(fs::file_size(out, ec)) / 1e6);
    status = raw.Failed || packed.Failed ? 1 : 0;
    if (geteuid() == 0 && S.Node != file.string()) kwbench::RunCommand({"losetup", "-d", S.Node});
  }
  UnregisterDrisketUnits();
  fs::remove_all(scratch, ec);
  return status;
}
