// NTFS reading speed on a volume with many files in nested folders:
//  1. read and validate every MFT record and build every file reader (records per second), beside
//     `fls -r -p` of The Sleuth Kit on the same image;
//  2. stream every file through the found-file streams (MB/s), beside `icat` of a sample of the same files.
// usage: bench_ntfs_read [file count, default 100000] [cache folder, default <build>/fixtures]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWFilesStreams.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"

using namespace kw;
using Clock = std::chrono::steady_clock;

namespace {

const char* kMakeScript = R"SH(
set -euo pipefail
out=$1 count=$2
work=$(mktemp -d "${out}.work.XXXXXX"); mnt=$work/mnt; pid=
cleanup() { if [[ -n $pid ]]; then umount "$mnt" 2>/dev/null || true; wait "$pid" || true; fi; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$mnt"
mib=$(( count * 24 / 1024 + 512 ))
truncate -s "${mib}M" "$work/vol.img"
mkntfs -F -f -q -c 4096 "$work/vol.img" >/dev/null 2>&1
ntfs-3g -o no_detach,big_writes "$work/vol.img" "$mnt" & pid=$!
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
/usr/bin/python3 - "$mnt" "$count" <<'PY'
import os, random, sys
m, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
blob = os.urandom(1 << 16)
per = 100
for i in range(n):
    d = os.path.join(m, 'd%03d' % (i // (per * 10) % 1000), 's%02d' % (i // per % 10))
    if i % per == 0: os.makedirs(d, exist_ok=True)
    size = rnd.choice((0, 50, 600, 3000, 9000, 20000, 60000))
    with open(os.path.join(d, 'file %06d.dat' % i), 'wb') as f:
        if size: f.write(blob[i % 1000: i % 1000 + size])
# A few large files, where reading is about data rather than process start-up.
os.makedirs(os.path.join(m, 'big'))
for i in range(16):
    with open(os.path.join(m, 'big', 'big%02d.bin' % i), 'wb') as f:
        for k in range(128): f.write(blob)
PY
umount "$mnt"; wait "$pid"; pid=
mv "$work/vol.img" "$out"
)SH";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using kwtest::Shell;

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  std::filesystem::path cache = argc > 2 ? std::filesystem::path(argv[2])
                                         : std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                               "fixtures";
  std::filesystem::create_directories(cache);
  std::string error;
  bool built = false;
  const auto tBuild = Clock::now();
  const std::string img =
      kwtest::CachedFixture(
          cache, "ntfs-bench-" + std::to_string(count) + ".img", std::string(kMakeScript) + std::to_string(count),
          [&](const std::filesystem::path& Work, const std::filesystem::path& Out, std::string& Why) {
            std::printf("building %s with %ld files...\n", Out.filename().c_str(), count);
            built = true;
            const std::filesystem::path script = Work / "make_ntfs_bench.sh";
            if (FILE* f = std::fopen(script.c_str(), "w")) {
              std::fputs(kMakeScript, f);
              std::fclose(f);
            }
            Why = "could not build the image (mkntfs and ntfs-3g as root are needed)";
            return Shell("bash " + kwtest::Quote(script.string()) + " " + kwtest::Quote(Out.string()) + " " +
                         std::to_string(count)) == 0;
          },
          &error)
          .string();
  if (img.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (built) std::printf("built in %.1f s\n", Seconds(tBuild, Clock::now()));
  Shell("cat '" + img + "' > /dev/null");  // warm cache for both readers

  TFileStream64 disk(img, fmOpenRead);
  const Int64 devSectors = disk.GetSize() / 512;
  std::vector<Byte> boot(512);
  disk.Seek64(0, soFromBeginning);
  disk.Read64(boot.data(), 512);
  if (!IsNTFSBootSectorValid(boot.data(), 512, devSectors)) return 1;
  const Cardinal spc = boot[13];
  Int64 total, mftLcn;
  std::memcpy(&total, &boot[40], 8);
  std::memcpy(&mftLcn, &boot[48], 8);
  const Cardinal cs = spc * 512;
  const Cardinal clusters = Cardinal(total / spc);

  // 1. Records.
  const auto t0 = Clock::now();
  TNTFSFileReader r0;
  r0.InitFromStream(Cardinal(mftLcn * spc), 512, disk, nullptr, false, nullptr, false);
  r0.CustomizeDataStreams(clusters, spc, 512);
  TRunList mftRuns;
  for (const auto& s : r0.Streams())
    if (s.Name.empty() && !s.Resident()) mftRuns = s.RunList;
  std::map<Cardinal, std::unique_ptr<TNTFSFileReader>> readers;
  std::vector<Byte> chunk(1 << 20);
  Cardinal recNo = 0;
  size_t records = 0, valid = 0;
  for (const auto& run : mftRuns) {
    for (UInt64 c = 0; c < run.Size;) {
      const UInt64 n = std::min<UInt64>(run.Size - c, chunk.size() / cs);
      ReadSectors(disk, Int64((run.LCN + c) * spc), 512, Cardinal(n * spc), chunk.data(), 1, nullptr);
      for (size_t off = 0; off + 1024 <= n * cs; off += 1024, ++recNo) {
        ++records;
        Byte* rec = chunk.data() + off;
        if (!IsNTFILERecordValid(rec, 1024, devSectors)) continue;
        ++valid;
        auto r = std::make_unique<TNTFSFileReader>();
        r->InitFromValidNTFSFileRecord(Cardinal((run.LCN + c) * spc + off / 512), 512, rec, 1024, nullptr, false,
                                       false);
        readers[recNo] = std::move(r);
      }
      c += n;
    }
  }
  for (auto it = readers.begin(); it != readers.end();) {
    const Cardinal base = it->second->BASE_File();
    if (base != 0 && readers.count(base)) {
      readers[base]->AddExtendedRecord(*it->second);
      it = readers.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [no, r] : readers) r->CustomizeDataStreams(clusters, spc, 512);
  const double ours = Seconds(t0, Clock::now());
  const auto f0 = Clock::now();
  Shell("fls -r -p '" + img + "' > /dev/null");
  const double fls = Seconds(f0, Clock::now());
  std::printf("MFT records: %zu (%zu valid, %zu readers) in %.3f s = %.0f records/s\n", records, valid,
              readers.size(), ours, records / ours);
  std::printf("fls -r -p: %.3f s; ratio fls/ours = %.1fx\n", fls, fls / ours);

  // 2. Streams: every file's unnamed data stream.
  std::vector<Byte> buf(1 << 20);
  auto streamOf = [&](const TNTFSReaderDataStream& s) -> std::unique_ptr<TKWFileStream> {
    if (s.Resident())
      return std::make_unique<TKWResidentFileStream>(u"", 0, 0, 0, &disk, false, s.Sector(), s.ResOffs(),
                                                     s.ResSize(), 512);
    if (s.Flags & NTFS_DATA_STREAM_COMPRESSED)
      return std::make_unique<TKWCompressedFileStream>(u"", 0, 0, 0, &disk, false, 0, spc, s.CompressBase(),
                                                       s.RunList, s.RealSize(), 512);
    return std::make_unique<TKWRunListFileStream>(u"", 0, 0, 0, &disk, false, 0, spc, s.RunList, true, s.RealSize(),
                                                  512);
  };
  std::vector<std::pair<Cardinal, const TNTFSReaderDataStream*>> files;
  for (auto& [no, r] : readers)
    if (no >= 64 && !r->Folder() && !r->Deleted())
      for (const auto& s : r->Streams())
        if (s.Name.empty() && !(s.Flags & (NTFS_DATA_STREAM_INDEX_ALLOCATION | NTFS_DATA_STREAM_EFS_KEY)))
          files.push_back({no, &s});
  auto readFiles = [&](size_t step) {
    UInt64 bytes = 0;
    for (size_t i = 0; i < files.size(); i += step) {
      auto st = streamOf(*files[i].second);
      for (Int64 n; (n = st->Read64(buf.data(), Int64(buf.size()))) > 0;) bytes += UInt64(n);
    }
    return bytes;
  };
  const auto s0 = Clock::now();
  const UInt64 allBytes = readFiles(1);
  const double tAll = Seconds(s0, Clock::now());
  std::printf("streams: %zu files, %.1f MB in %.3f s = %.1f MB/s (%.0f files/s)\n", files.size(), allBytes / 1e6,
              tAll, allBytes / 1e6 / tAll, files.size() / tAll);
  // Beside The Sleuth Kit: icat on the large files (one process each, data-bound), and tsk_recover writing out
  // every allocated file in one process (its figure includes writing the files).
  std::vector<std::pair<Cardinal, const TNTFSReaderDataStream*>> big;
  for (const auto& f : files)
    if (!f.second->Resident() && f.second->RealSize() >= (Int64(1) << 23)) big.push_back(f);
  std::swap(files, big);
  const auto s1 = Clock::now();
  const UInt64 bigBytes = readFiles(1);
  const double tOurs = Seconds(s1, Clock::now());
  std::swap(files, big);
  const std::string list = (cache / "bench-icat.sh").string();
  if (FILE* f = std::fopen(list.c_str(), "w")) {
    for (const auto& b : big) std::fprintf(f, "icat '%s' %u\n", img.c_str(), b.first);
    std::fclose(f);
  }
  const auto i0 = Clock::now();
  Shell("bash '" + list + "' > /dev/null");
  const double tIcat = Seconds(i0, Clock::now());
  std::printf("%zu large files (%.1f MB): streams %.3f s = %.1f MB/s; icat %.3f s = %.1f MB/s; ratio %.1fx\n",
              big.size(), bigBytes / 1e6, tOurs, bigBytes / 1e6 / tOurs, tIcat, bigBytes / 1e6 / tIcat,
              tIcat / tOurs);
  const std::string outDir = (cache / "bench-tsk-recover").string();
  Shell("rm -rf '" + outDir + "'");
  const auto r0t = Clock::now();
  Shell("tsk_recover -a '" + img + "' '" + outDir + "' > /dev/null 2>&1");
  const double tRec = Seconds(r0t, Clock::now());
  Shell("rm -rf '" + outDir + "'");
  std::printf("tsk_recover -a (all files, written out): %.3f s = %.1f MB/s; ratio %.1fx\n", tRec,
              allBytes / 1e6 / tRec, tRec / tAll);
  return 0;
}
