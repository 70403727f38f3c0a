// Reads every folder of a FAT32 volume with many files and builds every run list; prints entries per
// second and the time of The Sleuth Kit's "fls -r -p" on the same image, with the ratio.
//   bench_fat_read [file count, default 100000] [repeats, default 3]
// The image is made once by mkfs.fat and mtools and cached in the build tree's fixtures folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#ifndef KW_FIXTURE_DIR
#define KW_FIXTURE_DIR ""
#endif
#include "tests/filesystems/FATTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

std::string FixtureDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::filesystem::temp_directory_path().string();
  buf[n] = 0;
  return (std::filesystem::path(buf).parent_path().parent_path() / "fixtures").string();
}

double Seconds(std::chrono::steady_clock::duration D) { return std::chrono::duration<double>(D).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // Folders of 100 files, ten sub-folders per top folder; sizes of 1 to 4 clusters.
  const long perFolder = 100, folders = (files + perFolder - 1) / perFolder;
  const long megabytes = 64 + files * 3 / 1000;
  std::string script = "mkdir -p tree && cd tree\n"
                       "for ((f=0; f<" + std::to_string(folders) + "; f++)); do\n"
                       "  d=\"top$((f/10))/folder with a long name $f\"; mkdir -p \"$d\"\n"
                       "  for ((i=0; i<" + std::to_string(perFolder) + " && f*" + std::to_string(perFolder) +
                       "+i<" + std::to_string(files) + "; i++)); do\n"
                       "    truncate -s $(( (i%4)*512 + 100 )) \"$d/file number $i.dat\"\n"
                       "  done\n"
                       "done\ncd ..\n"
                       "truncate -s " + std::to_string(megabytes) + "M \"$OUT\"\n"
                       "mkfs.fat -F 32 -s 1 \"$OUT\" >/dev/null\n"
                       "mcopy -s -i \"$OUT\" tree/* ::/\n";
  std::printf("making or finding the image (%ld files)...\n", files);
  std::fflush(stdout);
  std::string img;
  try {
    img = Fixture("bench-fat32-" + std::to_string(files), script, FixtureDir());
  } catch (const std::exception& e) {
    std::printf("cannot make the image: %s\n", e.what());
    return 1;
  }
  TImageSectors disk(img, 0);
  TFATGeometry g;
  if (!ReadGeometry(disk, 512, Int64(std::filesystem::file_size(img) / 512), g)) {
    std::printf("not a FAT volume: %s\n", img.c_str());
    return 1;
  }
  double best = 1e30;
  size_t entries = 0, runs = 0;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    TFATWalk w(disk, g);
    w.Run();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0));
    entries = w.Entries.size();
    runs = 0;
    for (auto& e : w.Entries)
      if (e.D) runs += e.D->RunList.size();
  }
  double fls = 1e30;
  bool haveFls = HaveTool("fls");
  for (int r = 0; haveFls && r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    ShellOut("fls -r -p '" + img + "' > /dev/null");
    fls = std::min(fls, Seconds(std::chrono::steady_clock::now() - t0));
  }
  std::printf("image            %s\n", img.c_str());
  std::printf("clusters         %u\n", g.T - 2);
  std::printf("entries          %zu (files and folders), %zu runs\n", entries, runs);
  std::printf("reader           %.3f s  %.0f entries/s (best of %d, folders + FAT copies + run lists)\n", best,
              entries / best, repeats);
  if (haveFls) {
    std::printf("fls -r -p        %.3f s  %.0f entries/s\n", fls, entries / fls);
    std::printf("ratio            %.1f x faster than fls\n", fls / best);
  } else {
    std::printf("fls not installed: no comparison\n");
  }
  return 0;
}
