// Reads every folder of a FAT32 volume with many files, builds every run list and writes every entry's
// full path as "fls -r -p" of The Sleuth Kit prints it; beside fls on the same image. Both sides run as
// fresh processes in alternating rounds (this program re-runs itself for one walk), so each pays process
// start and its own cold caches; the page cache is warmed once for both. Also the memory the walk keeps
// per entry and its allocations.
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
#include "bench/BenchRounds.h"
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

// One walk, as the child process: the report goes to standard output as "key=value" words.
int WalkOnce(const std::string& Img) {
  const auto t0 = kwbench::Clock::now();
  const kwbench::TMemory m0 = kwbench::MemoryNow();
  TImageSectors disk(Img, 0);
  TFATGeometry g;
  if (!ReadGeometry(disk, 512, Int64(std::filesystem::file_size(Img) / 512), g)) {
    std::fprintf(stderr, "not a FAT volume: %s\n", Img.c_str());
    return 1;
  }
  auto w = std::make_unique<TFATWalk>(disk, g);
  const kwbench::TMemory mTables = kwbench::MemoryNow();  // FAT copies and the virtual FAT, per cluster
  w->Run();
  // The lines fls prints: type, entry and full path.
  FILE* out = std::fopen("/dev/null", "w");
  if (!out) return 1;
  size_t runs = 0;
  for (const auto& e : w->Entries) {
    std::fprintf(out, "%s %s: %s\n", e.Folder ? "d/d" : "r/r",
                 e.D && (e.D->Attr & FAT_FILE_DELETED) ? "*" : "", e.Path.c_str());
    if (e.D) runs += e.D->RunList.size();
  }
  std::fclose(out);
  const double seconds = kwbench::SecondsSince(t0);
  const kwbench::TMemory m1 = kwbench::MemoryNow();
  const double entries = double(w->Entries.size());
  // The walk's path list is the benchmark's, not the reader's: its share is what freeing it gives back.
  std::vector<TWalkEntry>().swap(w->Entries);
  const kwbench::TMemory m2 = kwbench::MemoryNow();
  std::printf("entries=%.0f runs=%zu clusters=%u seconds=%.6f %s ", entries, runs, g.T - 2, seconds,
              kwbench::MemoryWords("", m0, m1, entries).c_str());
  std::printf("tables_heap=%.1f paths_heap=%.1f paths_live=%.2f\n", (double(mTables.Heap) - double(m0.Heap)) / entries,
              (double(m1.Heap) - double(m2.Heap)) / entries, (double(m2.Deletes) - double(m1.Deletes)) / entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--walk") return WalkOnce(argv[2]);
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
  const bool haveFls = kwbench::HaveTool("fls");
  kwbench::TRun last;
  auto ours = [&] {
    last = kwbench::RunSelf({"--walk", img});
    return last.Ok() ? last.Seconds : -1.0;
  };
  kwbench::TSamples inner;
  auto oursNoted = [&] {
    const double s = ours();
    if (s >= 0) inner.Add(kwbench::ReportValue(last.Out, "seconds"));
    return s;
  };
  auto fls = [&] {
    const kwbench::TRun r = kwbench::RunCommand({"fls", "-r", "-p", img});
    return r.Ok() ? r.Seconds : -1.0;
  };
  kwbench::TComparison c;
  if (haveFls) {
    c = kwbench::Alternate(rounds, oursNoted, fls);
  } else {
    for (int r = 0; r < rounds; ++r) c.Ours.Add(oursNoted());
  }
  if (!last.Ok()) {
    std::printf("the walk failed (exit %d)\n", last.Status);
    return 1;
  }
  const std::string& rep = last.Out;
  const double entries = kwbench::ReportValue(rep, "entries");
  std::printf("image            %s\n", img.c_str());
  std::printf("clusters         %.0f\n", kwbench::ReportValue(rep, "clusters"));
  std::printf("entries          %.0f (files and folders), %.0f runs\n", entries, kwbench::ReportValue(rep, "runs"));
  if (haveFls) {
    const kwbench::TRun lines = kwbench::RunCommand({"sh", "-c", "fls -r -p " + Quote(img) + " | wc -l"}, true);
    std::printf("fls lines        %s", lines.Out.c_str());
  }
  std::printf("fresh processes, alternating, %d rounds; folders + FAT copies + run lists + full paths written:\n",
              rounds);
  if (haveFls)
    kwbench::PrintComparison(c, "reader (whole process)", "fls -r -p (whole process)", "ratio fls / reader", entries,
                             "entries/s");
  else
    kwbench::PrintTimes("reader (whole process)", c.Ours, entries, "entries/s");
  if (!haveFls) std::printf("  fls not installed: no comparison\n");
  kwbench::PrintTimes("reader (walk inside the process)", inner, entries, "entries/s");
  std::printf("memory kept by the walk per entry (last run):\n");
  if (!kwbench::kHeapMeasured)
    std::printf("  (heap bytes read zero in a sanitizer build: its allocator is not malloc's)\n");
  const double heap = kwbench::ReportValue(rep, "heap"), tables = kwbench::ReportValue(rep, "tables_heap"),
               pathList = kwbench::ReportValue(rep, "paths_heap");
  std::printf("  heap %.0f bytes: folder readers, entries and run lists %.0f, FAT copies and virtual FAT %.0f, the "
              "path list %.0f; resident growth %.0f bytes\n",
              heap, heap - tables - pathList, tables, pathList, kwbench::ReportValue(rep, "rss"));
  std::printf("  live allocations %.2f (of which the path list %.2f), allocations made %.2f\n",
              kwbench::ReportValue(rep, "live"), kwbench::ReportValue(rep, "paths_live"),
              kwbench::ReportValue(rep, "news"));
  return 0;
}
