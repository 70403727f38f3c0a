// FAT boot-record recovery on a 32 GiB sparse image with one FAT32 partition holding 10,000 files of about
// 36 KB in 20 first-level folders, its boot sector zeroed; then the same on a 300 MiB volume. (Files of one
// cluster each leave FAT sectors that begin with two end markers, which read as the start of a FAT.) Our side
// is the recovery job on the image opened as the job opens its drive (read-only disk object, the partition
// decoded from the table), timed from the start of the job to the rebuilt sector, beside a plain sequential
// read of the partition's bytes. The rebuilt sector is held to the one mkfs.fat writes for the same
// geometry over the BPB (mkfs.fat rounds the total down to whole tracks, the rebuilt sector takes the
// partition's length). Turning rounds, min and median of both and of the ratio.
//   bench_fat_boot_recovery [rounds, default 5]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchDisk.h"
#include "bench/BenchPeers.h"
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
    {"fat32-300m.img", "300 MiB FAT32 partition (512-byte clusters), 10,000 files of about 1.5 KB",
     "set -e\nout=$1; count=$2; work=$3\ndisk=$(( (600012 + 4096) * 512 )); mkfs='-s 1'; filesize=1500\n"},
};

double RunOurs(const fs::path& image, bool print, std::vector<uint8_t>* rebuilt = nullptr) {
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
  if (rebuilt && st.pNewBootContent) rebuilt->assign(st.pNewBootContent, st.pNewBootContent + 512);
  delete partition;
  free_disk(0, disk);
  return built ? seconds : -1;
}

// The boot sector mkfs.fat writes for the image's geometry: the same script's table and mkfs.fat run on a
// sparse copy of the disk size, before any file goes in.
std::vector<uint8_t> MkfsBootSector(const TBenchImage& b, const fs::path& folder) {
  const fs::path out = folder / "mkfs-only.img";
  const std::string script = std::string(b.Head) +
                             "truncate -s $disk \"$out\"\nprintf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q \"$out\"\n"
                             "mkfs.fat -F 32 $mkfs --offset 2048 -h 2048 -g 255/63 \"$out\" >/dev/null\n";
  std::vector<uint8_t> sector;
  if (kwbench::RunCommand({"bash", "-c", script, "mkfs", out.string(), "0", folder.string()}).Ok()) {
    std::ifstream in(out, std::ios::binary);
    in.seekg(2048 * 512);
    sector.resize(512);
    if (!in.read(reinterpret_cast<char*>(sector.data()), 512)) sector.clear();
  }
  fs::remove(out);
  return sector;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The BPB offsets (11 to 63: sizes, counts, FAT32 fields) where two boot sectors differ.
std::string BpbDifferences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() < 64 || b.size() < 64) return "a sector is missing";
  std::string out;
  for (size_t i = 11; i < 64; ++i)
    if (a[i] != b[i]) out += " " + std::to_string(i);
  return out.empty() ? "none" : "at" + out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!kwbench::HaveTool("mkfs.fat") || !kwbench::HaveTool("mcopy") || !kwbench::HaveTool("sfdisk")) {
    std::fprintf(stderr, "needs mkfs.fat, sfdisk and mtools\n");
    return 1;
  }
  const fs::path cache = fs::temp_directory_path() / "kw-bench-fat-boot-recovery";
  bool failed = false;
  for (const auto& b : kImages) {
    const std::string script = std::string(b.Head) + kScriptTail;
    const fs::path image = kwbench::ScriptedBenchDisk(cache, b.Name, script.c_str(), 10000);
    if (image.empty()) return 1;
    std::printf("FAT boot-record recovery, %s, boot sector zeroed (%d rounds)\n", b.Title, rounds);
    std::vector<uint8_t> rebuilt;
    RunOurs(image, true, &rebuilt);
    const std::vector<uint8_t> mkfs = MkfsBootSector(b, cache);
    std::printf("  BPB bytes that differ from the sector mkfs.fat writes: %s\n", BpbDifferences(mkfs, rebuilt).c_str());
    // mkfs.fat rounds the volume down to whole tracks; the rebuilt sector takes the partition's length.
    if (mkfs.size() == 512 && rebuilt.size() == 512)
      std::printf("  total sectors: ours %u, mkfs.fat's %u\n", Le32(rebuilt.data() + 32), Le32(mkfs.data() + 32));
    std::vector<kwbench::TSide> floor = {{"sequential read of the partition", [&] {
                                            return kwbench::SequentialRead(image, 2048 * 512, fs::file_size(image) - 2048 * 512);
                                          }}};
    failed = !kwbench::CompareSides(rounds, "recovery job", [&] { return RunOurs(image, false); }, floor) || failed;
  }
  return failed ? 1 : 0;
}
