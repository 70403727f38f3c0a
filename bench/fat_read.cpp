// Reads a FAT32 volume with many files the way the product does for a user: the volume scan (boot sector,
// FATs and folders, then the free space), the analysis and the files tree, then writes every entry's full
// path as "fls -r -p" of The Sleuth Kit prints it; beside fls on the same image. Both sides run as fresh
// processes in alternating rounds (this program re-runs itself for one read), so each pays process start
// and its own cold caches; the page cache is warmed once for both. Also each side's peak resident set per
// entry, per round (goal: ours at most twice fls's), the memory the read keeps per entry and its allocations.
//   bench_fat_read [file count, default 100000] [rounds, default 5]
// The image is made once by mkfs.fat and mtools and cached in the build tree's fixtures folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#ifndef KW_FIXTURE_DIR
#define KW_FIXTURE_DIR ""
#endif
#include "bench/BenchLoad.h"
#include "bench/TreeBenchSupport.h"
#include "tests/filesystems/FATTestSupport.h"

using namespace kw;
using namespace kwtest;

KW_BENCH_COUNT_ALLOCATIONS()

namespace {

std::string FixtureDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::filesystem::temp_directory_path().string();
  buf[n] = 0;
  return (std::filesystem::path(buf).parent_path().parent_path() / "fixtures").string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read") return kwbench::ReadTreeOnce(argv[2]);
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Folders of 100 files, ten sub-folders per top folder; sizes of 1 to 4 clusters (written by the shell's
  // own printf: a process per file would take most of the image's making).
  const long perFolder = 100, folders = (files + perFolder - 1) / perFolder;
  const long megabytes = 64 + files * 3 / 1000;
  std::string script = "mkdir -p tree && cd tree\n"
                       "for ((f=0; f<" + std::to_string(folders) + "; f++)); do\n"
                       "  d=\"top$((f/10))/folder with a long name $f\"; mkdir -p \"$d\"\n"
                       "  for ((i=0; i<" + std::to_string(perFolder) + " && f*" + std::to_string(perFolder) +
                       "+i<" + std::to_string(files) + "; i++)); do\n"
                       "    printf '%*s' $(( (i%4)*512 + 100 )) '' > \"$d/file number $i.dat\"\n"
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
  kwbench::RunCommand({"cat", img});  // the page cache warm for both sides
  // Without its peer the benchmark has no figure to give: that is a failure, not a pass.
  if (!kwbench::HaveTool("fls")) {
    std::fprintf(stderr, "fls (The Sleuth Kit) is not installed: no comparison, no figure\n");
    return 1;
  }
  const kwbench::TTreeReadRounds r = kwbench::ReadTreeBesideFls(img, "--read", rounds);
  if (!r.Last.Ok() || r.Times.Failed) {
    std::printf("the read failed (exit %d)\n", r.Last.Status);
    return 1;
  }
  std::printf("image            %s\n", img.c_str());
  std::printf("fresh processes, alternating, %d rounds; volume scan + analysis + files tree + full paths written:\n",
              rounds);
  kwbench::PrintTreeReadRounds(r, "reader (whole process)");
  return 0;
}
