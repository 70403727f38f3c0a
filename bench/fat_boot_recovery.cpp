// FAT boot-record recovery on a 32 GiB sparse image with one FAT32 partition holding 10,000 files of about
// 36 KB in 20 first-level folders, its boot sector zeroed; then the same on a 300 MiB volume, the size
// where TestDisk still finds both FATs (on the 32 GiB one it finds one and gives up at once). (Files of one cluster each leave FAT sectors that
// begin with two end markers, which read as the start of a FAT: then neither side finds the FAT length.) Our side is the recovery job on the image opened as the job
// opens its drive (read-only disk object, the partition decoded from the table), timed from the start of
// the job to the rebuilt sector; TestDisk's FAT boot-sector rebuild of the same partition runs as a fresh
// process. Alternating rounds, min and median of both and of the ratio.
//   bench_fat_boot_recovery [rounds, default 5]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/BenchDisk.h"
#include "bench/BenchRounds.h"
#include "partaccess/DiskObject.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/PcPartition.h"

namespace fs = std::filesystem;
using namespace kw::tessivar;

namespace {

// OUT COUNT WORK: one FAT32 partition from sector 2048 with COUNT files in 20 folders, boot sector zeroed;
// the disk size, the mkfs.fat options and the file size come first in the script.
const char* kScriptTail = R"(
truncate -s $disk "$out"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$out"
mkfs.fat -F 32 $mkfs --offset 2048 -h 2048 -g 255/63 "$out" >/dev/null
mkdir -p "$work/tree"
seq 1 9000 > "$work/base"
per=$((count / 20))
for d in $(seq 1 20); do
  mkdir -p "$work/tree/DIR$d"
  for f in $(seq 1 $per); do head -c $((filesize + f * 7)) "$work/base" > "$work/tree/DIR$d/F$f.TXT"; done
done
mcopy -s -i "$out@@1048576" "$work"/tree/* ::/
dd if=/dev/zero of="$out" bs=512 seek=2048 count=1 conv=notrunc status=none
)";

struct TBenchImage {
  const char* Name;
  const char* Title;
  const char* Head;  // the script's first lines
};

const TBenchImage kImages[] = {
    {"fat32-32g.img", "32 GiB FAT32 partition (16 KiB clusters), 10,000 files of about 36 KB",
     "set -e\nout=$1; count=$2; work=$3\ndisk=32G; mkfs=''; filesize=36000\n"},
    // TestDisk 7.1 finds the second FAT of small volumes only: this one it rebuilds.
    {"fat32-300m.img", "300 MiB FAT32 partition (512-byte clusters), 10,000 files of about 1.5 KB",
     "set -e\nout=$1; count=$2; work=$3\ndisk=$(( (600012 + 4096) * 512 )); mkfs='-s 1'; filesize=1500\n"},
};

double RunOurs(const fs::path& image, bool print) {
  const auto t0 = kwbench::Clock::now();
  disk_record* disk = FileTestAvailability(0, image.c_str(), 0, &i386_arch, kFatRecoveryAccessMode);
  if (!disk) return -1;
  uint8_t mbr[512];
  partition_record* partition = alloc_partition(&i386_arch);
  pc_partition_entry entry;
  const bool read = disk->pread(0, disk, 512, mbr, 0) == 0;
  memcpy(&entry, mbr + 446, sizeof entry);
  if (read) i386_entry2partition(0, disk, 0, partition, &entry, STATUS_PRIM_BOOT, 1, 0, 0);
  TFatRecoveryThreadState st{};
  const int built = read ? FatBootRecordRecoveryProcess(0, &st, disk, partition) : 0;
  const double seconds = kwbench::SecondsSince(t0);
  if (print)
    std::printf("  ours: %s | %s | %s | %s; sectors per cluster %u, reserved %u, FAT length %u, root cluster %u\n",
                st.oMsgStep1, st.oMsgStep2, st.oMsgStep3, st.oMsgStep4, st.pNewBootContent ? st.pNewBootContent[13] : 0,
                st.pNewBootContent ? st.pNewBootContent[14] | (st.pNewBootContent[15] << 8) : 0,
                st.pNewBootContent ? st.pNewBootContent[36] | (st.pNewBootContent[37] << 8) | (st.pNewBootContent[38] << 16) : 0,
                st.pNewBootContent ? st.pNewBootContent[44] | (st.pNewBootContent[45] << 8) : 0);
  delete partition;
  free_disk(0, disk);
  return built ? seconds : -1;
}

double RunTestDisk(const fs::path& image, const fs::path& folder, bool print) {
  // TestDisk asks about the root directory it lists; every question is answered yes.
  const kwbench::TRun r = kwbench::RunCommand(
      {"sh", "-c", "rm -f testdisk.log; yes y | testdisk /log /cmd '" + image.string() + "' advanced,1,boot,rebuildbs"},
      false, folder.string());
  if (print)
    std::printf("  TestDisk:\n%s",
                kwbench::RunCommand({"sh", "-c", "sed -n '/New \\/ Current/,/boot sector are/p' testdisk.log | "
                                                 "grep -E 'cluster_size|reserved|fat32_length|root_cluster|boot sector are'"},
                                    true, folder.string())
                    .Out.c_str());
  return r.Ok() ? r.Seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!kwbench::HaveTool("testdisk") || !kwbench::HaveTool("mkfs.fat") || !kwbench::HaveTool("mcopy")) {
    std::fprintf(stderr, "needs testdisk, mkfs.fat and mtools\n");
    return 1;
  }
  const fs::path cache = fs::temp_directory_path() / "kw-bench-fat-boot-recovery";
  bool failed = false;
  for (const auto& b : kImages) {
    const std::string script = std::string(b.Head) + kScriptTail;
    const fs::path image = kwbench::ScriptedBenchDisk(cache, b.Name, script.c_str(), 10000);
    if (image.empty()) return 1;
    const fs::path folder = cache / (std::string(b.Name) + "-testdisk");
    fs::create_directories(folder);
    std::printf("FAT boot-record recovery, %s, boot sector zeroed (%d rounds)\n", b.Title, rounds);
    RunOurs(image, true);
    RunTestDisk(image, folder, true);
    const kwbench::TComparison c = kwbench::Alternate(
        rounds, [&] { return RunOurs(image, false); }, [&] { return RunTestDisk(image, folder, false); });
    kwbench::PrintComparison(c, "recovery job", "TestDisk rebuild", "TestDisk / ours");
    failed = failed || c.Failed;
  }
  return failed ? 1 : 0;
}
