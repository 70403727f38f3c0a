// Saving 10,000 files (1 GiB) into a DMG image beside `cp -r` of the same files: each file is read in
// 64 KB blocks and written through the image's fork streams, as the files saver does, and the image is
// finalized. Usage: bench_save_dmg [scratch folder] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRounds.h"
#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWDMGWriter.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
// The 64-bit cast comes first so that this total and the sums built on it are worked out in
// uint64_t.
constexpr uint64_t kTotalBytes = uint64_t(1) << 30;

// 100 folders of 100 files whose sizes spread around 107 KB and add up to 1 GiB.
uint64_t MakeSource(const fs::path& Root) {
  std::vector<char> block(1 << 20);
  uint32_t x = 12345;
  for (char& c : block) {
    // The fixed seed and the wrap of uint32_t arithmetic give the same bytes on every run; the
    // byte is taken from bits 16 to 23, as the low bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  const uint64_t files = uint64_t(kFolders) * kFilesPerFolder;
  const uint64_t average = kTotalBytes / files;
  uint64_t total = 0;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = Root / ("folder" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const uint64_t n = uint64_t(f) * kFilesPerFolder + i;
      // Pairs of sizes below and above the average, so the total stays exact.
      const uint64_t spread = (n * 7919) % average;
      // The average is 107374 and the spread stays below it, so no size here is zero or negative:
      // file 0 gets 107374 bytes, file 1 gets 107374 + 7919 = 115293, file 2 gets 107374 - 15838 =
      // 91536.
      uint64_t size = n % 2 ? average + spread : average - spread;
      // The last file takes whatever is left, which makes the sum exactly kTotalBytes; main relies
      // on that equality to tell success from the 0 returned on failure.
      if (n + 1 == files) size = kTotalBytes - total;
      const int fd = ::open((folder / ("file" + std::to_string(i) + ".bin")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 0;
      for (uint64_t done = 0; done < size;) {
        const size_t chunk = size_t(std::min<uint64_t>(size - done, block.size()));
        if (::write(fd, block.data() + (done % 4096), chunk) != ssize_t(chunk)) {
          ::close(fd);
          return 0;
        }
        done += chunk;
      }
      ::close(fd);
      total += size;
    }
  }
  return total;
}

// Our side: the whole tree into one image; answers seconds, or -1 on a failure.
double SaveIntoImage(const fs::path& Source, const fs::path& Image) {
  // The clock covers reading the sources, building the image, Finalize and the writer's
  // destruction, since the writer's scope ends with the try block.
  const auto t0 = kwbench::Clock::now();
  try {
    TDMGWriter writer(Image.string(), "Recovered Files");
    std::vector<char> buffer(65536);
    for (int f = 0; f < kFolders; ++f) {
      const std::u16string folder = Utf8ToWide("folder" + std::to_string(f));
      if (!writer.CreateFolder(folder) || !writer.SetCurrentFolder(folder)) return -1;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        const int fd = ::open((Source / ("folder" + std::to_string(f)) / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        auto stream = writer.CreateFileStream(Utf8ToWide(name), fkData, 0, 0);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
          if (stream->Write64(buffer.data(), n) != n) {
            ::close(fd);
            return -1;
          }
        ::close(fd);
      }
      // Back to the parent, so that the next folder is created beside this one and not inside it.
      if (!writer.SetCurrentFolder(u"..")) return -1;
    }
    writer.Finalize();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "saving failed: %s\n", e.what());
    return -1;
  }
  return kwbench::SecondsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // This folder is wiped here and removed again at the end, so the argument must name one that
  // holds nothing worth keeping.
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kw-bench-save-dmg";
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  const fs::path source = scratch / "source";
  fs::create_directories(source);
  std::printf("Saving %d files (%.0f MiB) into a DMG image, beside cp -r of the same files\n",
              kFolders * kFilesPerFolder, double(kTotalBytes) / (1 << 20));
  const uint64_t total = MakeSource(source);
  if (total != kTotalBytes) {
    std::fprintf(stderr, "cannot make the source files in %s\n", source.c_str());
    return 1;
  }
  ::sync();
  const fs::path image = scratch / "Recovered.dmg";
  const fs::path copy = scratch / "copy";
  const kwbench::TComparison c = kwbench::Alternate(
      rounds,
      [&] {
        // The old image goes and pending writes are flushed before the clock starts, so a round
        // does not pay for the one before it.
        fs::remove(image, ec);
        ::sync();
        const double s = SaveIntoImage(source, image);
        return s;
      },
      [&] {
        // With the old copy still there, cp -r would put the tree inside it as copy/source.
        fs::remove_all(copy, ec);
        ::sync();
        const kwbench::TRun r = kwbench::RunCommand({"cp", "-r", source.string(), copy.string()});
        return r.Ok() ? r.Seconds : -1;
      });
  // Decimal megabytes: the 1024 MiB announced above count as about 1073.7 MB here.
  const double mb = double(total) / 1e6;
  kwbench::PrintComparison(c, "DMG image (writer)", "cp -r", "speed of the writer / cp -r", mb, "MB/s");
  // Each round deletes the image only at its start, so the last one is still there to measure
  // until the scratch folder goes.
  std::printf("  image size %.1f MB for %.1f MB of files\n", double(fs::file_size(image, ec)) / 1e6, mb);
  fs::remove_all(scratch, ec);
  return c.Failed ? 1 : 0;
}
