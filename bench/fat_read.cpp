// Reads a FAT32 volume with many files the way the product does for a user: the volume scan (boot sector,
// FATs and folders, then the free space), the analysis and the files tree, then writes every entry's full
// path as "fls -r -p" of The Sleuth Kit prints it; beside fls on the same image. Both sides run as fresh
// processes in alternating rounds (this program re-runs itself for one read), so each pays process start
// and its own cold caches; the page cache is warmed once for both. Also the memory the read keeps per entry
// and its allocations.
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

// Paths of a files tree as fls -r -p writes them; Entries counts them.
void WritePaths(const TStaticTree& Node, const std::string& Prefix, FILE* Out, size_t& Entries) {
  for (Integer i = 0, n = Node.GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* child = Node.GetChildren(i);
    if (auto* f = dynamic_cast<TSL_File*>(child)) {
      std::fprintf(Out, "r/r %s: %s%s\n", f->Deleted() ? "*" : "", Prefix.c_str(), WideToUtf8(f->Name()).c_str());
      ++Entries;
    } else if (auto* d = dynamic_cast<TST_Folder*>(child)) {
      const std::string path = Prefix + WideToUtf8(d->Name());
      std::fprintf(Out, "d/d %s: %s\n", d->GetDeleted() ? "*" : "", path.c_str());
      ++Entries;
      WritePaths(*d, path + "/", Out, Entries);
    } else if (auto* t = dynamic_cast<TStaticTree*>(child)) {
      WritePaths(*t, Prefix, Out, Entries);
    }
  }
}

// One read, as the child process: the report goes to standard output as "key=value" words.
int ReadOnce(const std::string& Img) {
  const auto t0 = kwbench::Clock::now();
  const kwbench::TMemory m0 = kwbench::MemoryNow();
  kwbench::RegisterTreeBenchClasses();
  size_t entries = 0;
  double scanSeconds = 0, analysisSeconds = 0, buildSeconds = 0;
  {
    TDrives drives;
    TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Img), false);
    std::string err;
    if (!img->Open(err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    drives.CreateIndex(false);
    TScanResult scan;
    bool cancelled = false;
    auto t = kwbench::Clock::now();
    if (scan.QuickScanDrive(drives, drives.GetItemIdByIndex(img->FInternalIndex), true, true, nullptr, nullptr,
                            cancelled, {}, {}) != qsdrOk) {
      std::fprintf(stderr, "the volume scan did not read %s as a volume\n", Img.c_str());
      return 1;
    }
    scanSeconds = kwbench::SecondsSince(t);
    t = kwbench::Clock::now();
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    analysisSeconds = kwbench::SecondsSince(t);
    t = kwbench::Clock::now();
    TFiles files;
    bool cancel = false;
    if (!files.ExtractFiles(drives, &scan, &partitions, true, true, true, false, 1000000, nullptr, cancel)) {
      std::fprintf(stderr, "the files tree was not built\n");
      return 1;
    }
    buildSeconds = kwbench::SecondsSince(t);
    FILE* out = std::fopen("/dev/null", "w");
    if (!out) return 1;
    for (TSR_Volume* v : files.Volumes()) WritePaths(*v, "", out, entries);
    std::fclose(out);
    const double seconds = kwbench::SecondsSince(t0);
    const kwbench::TMemory m1 = kwbench::MemoryNow();
    std::printf("entries=%zu seconds=%.6f scan=%.6f analysis=%.6f build=%.6f %s\n", entries, seconds, scanSeconds,
                analysisSeconds, buildSeconds, kwbench::MemoryWords("", m0, m1, double(entries)).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--read") return ReadOnce(argv[2]);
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
  kwbench::TRun last;
  auto ours = [&] {
    last = kwbench::RunSelf({"--read", img});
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
  const kwbench::TComparison c = kwbench::Alternate(rounds, oursNoted, fls);
  if (!last.Ok() || c.Failed) {
    std::printf("the read failed (exit %d)\n", last.Status);
    return 1;
  }
  const std::string& rep = last.Out;
  const double entries = kwbench::ReportValue(rep, "entries");
  std::printf("image            %s\n", img.c_str());
  std::printf("entries          %.0f (files and folders)\n", entries);
  const kwbench::TRun lines = kwbench::RunCommand({"sh", "-c", "fls -r -p " + Quote(img) + " | wc -l"}, true);
  std::printf("fls lines        %s", lines.Out.c_str());
  std::printf("fresh processes, alternating, %d rounds; volume scan + analysis + files tree + full paths written:\n",
              rounds);
  kwbench::PrintComparison(c, "reader (whole process)", "fls -r -p (whole process)", "ratio fls / reader", entries,
                           "entries/s");
  kwbench::PrintRounds("fls time / reader time", c.Ratio, "x", "above 1, faster than fls", &c.Load);
  kwbench::PrintTimes("reader (inside the process)", inner, entries, "entries/s");
  std::printf("  of the last read: volume scan %.3f s, analysis %.3f s, files tree %.3f s\n",
              kwbench::ReportValue(rep, "scan"), kwbench::ReportValue(rep, "analysis"),
              kwbench::ReportValue(rep, "build"));
  std::printf("memory kept by the read per entry (last run):\n");
  if (!kwbench::kHeapMeasured)
    std::printf("  (heap bytes read zero in a sanitizer build: its allocator is not malloc's)\n");
  std::printf("  heap %.0f bytes, resident growth %.0f bytes; live allocations %.2f, allocations made %.2f\n",
              kwbench::ReportValue(rep, "heap"), kwbench::ReportValue(rep, "rss"), kwbench::ReportValue(rep, "live"),
              kwbench::ReportValue(rep, "news"));
  return 0;
}
