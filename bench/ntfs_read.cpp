// NTFS reading speed on a volume with many files in nested folders, beside The Sleuth Kit on the same image.
// Every comparison runs both sides as fresh processes (this program re-runs itself for one pass) in
// alternating rounds, the page cache warmed once for both:
//  0. the files tree as a user gets it (volume scan, analysis, tree, every path written), with each side's peak
//     resident set per entry, per round (goal: ours at most twice fls's);
//  1. read and validate every MFT record, build every file reader and write every file's full path, as
//     `fls -r -p` prints them; with the memory the readers keep per file and their allocations;
//  2. one large file per process to standard output, beside `icat` of the same file;
//  3. every allocated file written out under its path, beside `tsk_recover -a`; the two trees are compared.
// usage: bench_ntfs_read [file count, default 100000] [cache folder, default <build>/fixtures] [rounds, default 5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/TreeBenchSupport.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWFilesStreams.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWUtils.h"

using namespace kw;
namespace fs = std::filesystem;

KW_BENCH_COUNT_ALLOCATIONS()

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

constexpr Cardinal kSector = 512;
constexpr Cardinal kRoot = 5;

// The volume as the boot sector and the $MFT record describe it.
struct TVolume {
  std::unique_ptr<TFileStream64> Disk;
  Int64 DevSectors = 0;
  Cardinal Spc = 0, ClusterBytes = 0, Clusters = 0, RecordBytes = 0;
  TRunList MftRuns;

  bool Open(const std::string& Img) {
    Disk = std::make_unique<TFileStream64>(Img, fmOpenRead);
    DevSectors = Disk->GetSize() / kSector;
    std::vector<Byte> boot(kSector);
    Disk->Seek64(0, soFromBeginning);
    if (Disk->Read64(boot.data(), kSector) != kSector || !IsNTFSBootSectorValid(boot.data(), kSector, DevSectors))
      return false;
    Spc = boot[13];
    ClusterBytes = Spc * kSector;
    Int64 total, mftLcn;
    std::memcpy(&total, &boot[40], 8);
    std::memcpy(&mftLcn, &boot[48], 8);
    Clusters = Cardinal(total / Spc);
    const auto perRecord = static_cast<signed char>(boot[64]);
    RecordBytes = perRecord > 0 ? Cardinal(perRecord) * ClusterBytes : Cardinal(1) << -perRecord;
    if (RecordBytes < kSector || RecordBytes % kSector) return false;
    TNTFSFileReader mft;
    if (!mft.InitFromStream(Cardinal(mftLcn * Spc), kSector, *Disk, nullptr, false, nullptr, false)) return false;
    mft.CustomizeDataStreams(Clusters, Spc, kSector);
    for (const auto& s : mft.Streams())
      if (s.Name.empty() && !s.Resident()) MftRuns = s.RunList;
    return !MftRuns.empty();
  }

  // First sector of record No; 0 when the $MFT's runs do not reach it.
  Int64 RecordSector(Cardinal No) const {
    const UInt64 at = UInt64(No) * RecordBytes;
    UInt64 vcn = at / ClusterBytes;
    for (const auto& r : MftRuns) {
      if (vcn < r.Size) return Int64((r.LCN + vcn) * Spc + at % ClusterBytes / kSector);
      vcn -= r.Size;
    }
    return 0;
  }

  // The data of one stream, with the sparse switch from the stream's own flag.
  std::unique_ptr<TKWFileStream> StreamOf(const TNTFSReaderDataStream& S) const {
    if (S.Resident())
      return std::make_unique<TKWResidentFileStream>(u"", 0, 0, 0, Disk.get(), false, S.Sector(), S.ResOffs(),
                                                     S.ResSize(), kSector);
    if (S.Flags & NTFS_DATA_STREAM_COMPRESSED)
      return std::make_unique<TKWCompressedFileStream>(u"", 0, 0, 0, Disk.get(), false, 0, Spc, S.CompressBase(),
                                                       S.RunList, S.RealSize(), kSector);
    return std::make_unique<TKWRunListFileStream>(u"", 0, 0, 0, Disk.get(), false, 0, Spc, S.RunList,
                                                  RunListHolesOf(S), S.RealSize(), kSector);
  }
};

std::optional<TNTFSReaderDataStream> UnnamedData(const TNTFSFileReader& R) {
  std::optional<TNTFSReaderDataStream> found;
  R.ForEachStream([&](const TNTFSReaderDataStream& s) {
    if (!s.Name.empty() || (s.Flags & (NTFS_DATA_STREAM_INDEX_ALLOCATION | NTFS_DATA_STREAM_EFS_KEY))) return true;
    found = s;
    return false;
  });
  return found;
}

// Every MFT record read and validated; a reader per valid record, extension records merged into their base.
struct TRecords {
  std::vector<std::unique_ptr<TNTFSFileReader>> Readers;  // by record number
  size_t Records = 0, Valid = 0, Files = 0;

  void Load(const TVolume& V) {
    std::vector<Byte> chunk(1 << 20);
    const UInt64 perChunk = chunk.size() / V.ClusterBytes;
    Cardinal recNo = 0;
    for (const auto& run : V.MftRuns) {
      for (UInt64 c = 0; c < run.Size;) {
        const UInt64 n = std::min<UInt64>(run.Size - c, perChunk);
        // Without a cancel flag the read always ends.
        (void)ReadSectors(*V.Disk, Int64((run.LCN + c) * V.Spc), kSector, Cardinal(n * V.Spc), chunk.data(), 1, nullptr);
        for (size_t off = 0; off + V.RecordBytes <= n * V.ClusterBytes; off += V.RecordBytes, ++recNo) {
          ++Records;
          Byte* rec = chunk.data() + off;
          if (!IsNTFILERecordValid(rec, V.RecordBytes, V.DevSectors)) continue;
          ++Valid;
          if (Readers.size() <= recNo) Readers.resize(std::max<size_t>(recNo + 1, Readers.size() * 2));
          auto r = std::make_unique<TNTFSFileReader>();
          r->InitFromValidNTFSFileRecord(Cardinal((run.LCN + c) * V.Spc + off / kSector), kSector, rec,
                                         V.RecordBytes, nullptr, false, false);
          Readers[recNo] = std::move(r);
        }
        c += n;
      }
    }
    for (auto& r : Readers) {
      if (!r) continue;
      const Cardinal base = r->BASE_File();
      if (base != 0 && base < Readers.size() && Readers[base] && Readers[base].get() != r.get()) {
        Readers[base]->AddExtendedRecord(*r);
        r.reset();
      }
    }
    for (auto& r : Readers)
      if (r) {
        r->CustomizeDataStreams(V.Clusters, V.Spc, kSector);
        ++Files;
      }
  }
};

// Full paths from the root down, as fls prints them ("d000/s00/file 000001.dat"); a file whose parent chain
// does not reach the root sits under "$OrphanFiles". Folder paths are kept, file paths made on demand.
class TPaths {
public:
  explicit TPaths(const TRecords& R) : FR(R), FFolders(R.Readers.size()), FState(R.Readers.size(), 0) {}

  // Path of the folder holding record No's entry, with a trailing "/" (empty for the root).
  const std::string& ParentPath(Cardinal No) { return FolderPath(Parent(No), 0); }
  std::string Path(Cardinal No) { return ParentPath(No) + WideToUtf8(FR.Readers[No]->Name()); }

private:
  Cardinal Parent(Cardinal No) const {
    const Cardinal p = FR.Readers[No]->ParentFile();
    return p < FR.Readers.size() && FR.Readers[p] && FR.Readers[p]->Folder() && p != No ? p : Cardinal(-1);
  }
  const std::string& FolderPath(Cardinal No, int Depth) {
    static const std::string kRootPath, kOrphans = "$OrphanFiles/";
    if (No == kRoot) return kRootPath;
    if (No == Cardinal(-1) || Depth > 255 || FState[No] == 1) return kOrphans;
    if (FState[No] == 0) {
      FState[No] = 1;
      std::string p = FolderPath(Parent(No), Depth + 1);
      FFolders[No] = p + WideToUtf8(FR.Readers[No]->Name()) + "/";
      FState[No] = 2;
    }
    return FFolders[No];
  }

  const TRecords& FR;
  std::vector<std::string> FFolders;
  std::vector<char> FState;
};

// Pass 1 in a child: records, readers and every path written out as fls's lines.
int PathsOnce(const std::string& Img) {
  const auto t0 = kwbench::Clock::now();
  const kwbench::TMemory m0 = kwbench::MemoryNow();
  TVolume v;
  if (!v.Open(Img)) {
    std::fprintf(stderr, "not an NTFS volume: %s\n", Img.c_str());
    return 1;
  }
  TRecords recs;
  recs.Load(v);
  const kwbench::TMemory m1 = kwbench::MemoryNow();
  FILE* out = std::fopen("/dev/null", "w");
  if (!out) return 1;
  TPaths paths(recs);
  size_t lines = 0;
  for (Cardinal no = 0; no < recs.Readers.size(); ++no) {
    const TNTFSFileReader* r = recs.Readers[no].get();
    if (!r || no == kRoot || !r->GetPWCName()) continue;
    const std::string path = paths.Path(no);
    const char* type = r->Folder() ? "d/d" : "r/r";
    const char* del = r->Deleted() ? " *" : "";
    std::fprintf(out, "%s%s %u-128-1:\t%s\n", type, del, no, path.c_str());
    ++lines;
    for (const auto& s : r->Streams())
      if (!s.Name.empty() && !(s.Flags & (NTFS_DATA_STREAM_INDEX_ALLOCATION | NTFS_DATA_STREAM_EFS_KEY))) {
        std::fprintf(out, "%s%s %u-128-2:\t%s:%s\n", type, del, no, path.c_str(), WideToUtf8(s.Name).c_str());
        ++lines;
      }
  }
  std::fclose(out);
  const double seconds = kwbench::SecondsSince(t0);
  const kwbench::TMemory m2 = kwbench::MemoryNow();
  const double files = double(recs.Files);
  std::printf("records=%zu valid=%zu files=%zu lines=%zu seconds=%.6f %s %s\n", recs.Records, recs.Valid, recs.Files,
              lines, seconds, kwbench::MemoryWords("", m0, m1, files).c_str(),
              kwbench::MemoryWords("paths_", m1, m2, files).c_str());
  return 0;
}

bool WriteAll(int Fd, const Byte* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t n = ::write(Fd, Data, Size);
    if (n <= 0) return false;
    Data += n;
    Size -= size_t(n);
  }
  return true;
}

// Copies a stream to a file descriptor; answers the bytes copied.
UInt64 CopyStream(TKWFileStream& S, int Fd, std::vector<Byte>& Buf) {
  UInt64 bytes = 0;
  for (Int64 n; (n = S.Read64(Buf.data(), Int64(Buf.size()))) > 0;) {
    if (Fd >= 0 && !WriteAll(Fd, Buf.data(), size_t(n))) break;
    bytes += UInt64(n);
  }
  return bytes;
}

// Pass 2 in a child: one record's unnamed data to standard output, as icat does.
int CatOnce(const std::string& Img, Cardinal No) {
  TVolume v;
  if (!v.Open(Img)) return 1;
  const Int64 sector = v.RecordSector(No);
  TNTFSFileReader r;
  if (sector == 0 || !r.InitFromStream(Cardinal(sector), kSector, *v.Disk, nullptr, false, nullptr, false)) return 1;
  r.CustomizeDataStreams(v.Clusters, v.Spc, kSector);
  const std::optional<TNTFSReaderDataStream> s = UnnamedData(r);
  if (!s) return 1;
  std::vector<Byte> buf(1 << 20);
  CopyStream(*v.StreamOf(*s), 1, buf);
  return 0;
}

// Pass 3 in a child: every allocated file's unnamed data written under its path below Out.
int RecoverOnce(const std::string& Img, const fs::path& Out) {
  const auto t0 = kwbench::Clock::now();
  TVolume v;
  if (!v.Open(Img)) return 1;
  TRecords recs;
  recs.Load(v);
  TPaths paths(recs);
  std::vector<char> made(recs.Readers.size(), 0);
  std::vector<Byte> buf(1 << 20);
  UInt64 bytes = 0;
  size_t files = 0;
  for (Cardinal no = 0; no < recs.Readers.size(); ++no) {
    const TNTFSFileReader* r = recs.Readers[no].get();
    if (!r || r->Folder() || r->Deleted() || !r->GetPWCName()) continue;
    const Cardinal parent = r->ParentFile();
    const std::string path = paths.Path(no);
    if (path.empty() || path[0] == '$' || path.find("/$") != std::string::npos) continue;
    // Empty files are left out, as tsk_recover does.
    const std::optional<TNTFSReaderDataStream> s = UnnamedData(*r);
    if (!s || (s->Resident() ? s->ResSize() == 0 : s->RealSize() == 0)) continue;
    if (parent < made.size() && !made[parent]) {
      fs::create_directories((Out / path).parent_path());
      made[parent] = 1;
    }
    const int fd = ::open((Out / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) continue;
    bytes += CopyStream(*v.StreamOf(*s), fd, buf);
    ::close(fd);
    ++files;
  }
  std::printf("files=%zu bytes=%llu seconds=%.6f\n", files, static_cast<unsigned long long>(bytes),
              kwbench::SecondsSince(t0));
  return 0;
}

// Record numbers of the large files, for pass 2, from a paths child's view of the volume.
std::vector<Cardinal> LargeFiles(const std::string& Img, UInt64& Bytes) {
  std::vector<Cardinal> big;
  Bytes = 0;
  TVolume v;
  if (!v.Open(Img)) return big;
  TRecords recs;
  recs.Load(v);
  for (Cardinal no = 64; no < recs.Readers.size(); ++no) {
    const TNTFSFileReader* r = recs.Readers[no].get();
    if (!r || r->Folder() || r->Deleted()) continue;
    const std::optional<TNTFSReaderDataStream> s = UnnamedData(*r);
    if (s && !s->Resident() && s->RealSize() >= (Int64(1) << 23)) {
      big.push_back(no);
      Bytes += UInt64(s->RealSize());
    }
  }
  return big;
}

std::string BuildImage(long Count, const fs::path& Cache) {
  std::string error;
  const auto t0 = kwbench::Clock::now();
  bool built = false;
  const std::string img =
      kwtest::CachedFixture(
          Cache, "ntfs-bench-" + std::to_string(Count) + ".img", std::string(kMakeScript) + std::to_string(Count),
          [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
            std::printf("building %s with %ld files...\n", Out.filename().c_str(), Count);
            built = true;
            const fs::path script = Work / "make_ntfs_bench.sh";
            if (FILE* f = std::fopen(script.c_str(), "w")) {
              std::fputs(kMakeScript, f);
              std::fclose(f);
            }
            Why = "could not build the image (mkntfs and ntfs-3g as root are needed)";
            return kwtest::Shell("bash " + kwtest::Quote(script.string()) + " " + kwtest::Quote(Out.string()) + " " +
                                 std::to_string(Count)) == 0;
          },
          &error)
          .string();
  if (img.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  if (built) std::printf("built in %.1f s\n", kwbench::SecondsSince(t0));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--paths") return PathsOnce(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--tree") return kwbench::ReadTreeOnce(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--cat")
    return CatOnce(argv[2], Cardinal(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 4 && std::string(argv[1]) == "--recover") return RecoverOnce(argv[2], argv[3]);
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const fs::path cache =
      argc > 2 ? fs::path(argv[2]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "fixtures";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  fs::create_directories(cache);
  const std::string img = BuildImage(count, cache);
  if (img.empty()) return 1;
  kwbench::RunCommand({"cat", img});  // the page cache warm for both sides
  for (const char* tool : {"fls", "icat", "tsk_recover"})
    if (!kwbench::HaveTool(tool)) {
      std::printf("%s is not installed: no comparison\n", tool);
      return 1;
    }
  std::printf("image %s, %d rounds, fresh processes, alternating\n", img.c_str(), rounds);

  // 0. The files tree.
  const kwbench::TTreeReadRounds t = kwbench::ReadTreeBesideFls(img, "--tree", rounds);
  if (!t.Last.Ok() || t.Times.Failed) {
    std::printf("the tree read failed (exit %d)\n", t.Last.Status);
    return 1;
  }
  std::printf("0. the files tree: volume scan + analysis + files tree + full paths written:\n");
  kwbench::PrintTreeReadRounds(t, "tree read (whole process)");

  // 1. Records and paths.
  kwbench::TRun last;
  kwbench::TSamples inner;
  auto paths = [&] {
    last = kwbench::RunSelf({"--paths", img});
    if (!last.Ok()) return -1.0;
    inner.Add(kwbench::ReportValue(last.Out, "seconds"));
    return last.Seconds;
  };
  auto fls = [&] { return kwbench::RunCommand({"fls", "-r", "-p", img}).Seconds; };
  const kwbench::TComparison c1 = kwbench::Alternate(rounds, paths, fls);
  if (!last.Ok()) {
    std::printf("the records pass failed (exit %d)\n", last.Status);
    return 1;
  }
  const std::string& rep = last.Out;
  const double records = kwbench::ReportValue(rep, "records"), files = kwbench::ReportValue(rep, "files");
  const kwbench::TRun flsLines =
      kwbench::RunCommand({"sh", "-c", "fls -r -p " + kwtest::Quote(img) + " | wc -l"}, true);
  std::printf("1. MFT records: %.0f (%.0f valid, %.0f files after extension records); lines written %.0f, "
              "fls lines %s",
              records, kwbench::ReportValue(rep, "valid"), files, kwbench::ReportValue(rep, "lines"),
              flsLines.Out.c_str());
  kwbench::PrintComparison(c1, "records + paths (whole process)", "fls -r -p (whole process)", "ratio fls / ours",
                           records, "records/s");
  kwbench::PrintTimes("records + paths (inside the process)", inner, records, "records/s");
  if (!kwbench::kHeapMeasured)
    std::printf("  (heap bytes read zero in a sanitizer build: its allocator is not malloc's)\n");
  std::printf("  memory per file: readers heap %.0f bytes, resident growth %.0f bytes, live allocations %.2f, "
              "allocations made %.2f\n",
              kwbench::ReportValue(rep, "heap"), kwbench::ReportValue(rep, "rss"), kwbench::ReportValue(rep, "live"),
              kwbench::ReportValue(rep, "news"));
  std::printf("                   folder paths kept %.0f bytes, allocations made for the paths %.2f\n",
              kwbench::ReportValue(rep, "paths_heap"), kwbench::ReportValue(rep, "paths_news"));

  // 2. Large files, one process per file on each side.
  UInt64 bigBytes = 0;
  const std::vector<Cardinal> big = LargeFiles(img, bigBytes);
  auto catOurs = [&] {
    double s = 0;
    for (Cardinal no : big) {
      const kwbench::TRun r = kwbench::RunCommand({kwbench::SelfPath(), "--cat", img, std::to_string(no)});
      if (!r.Ok()) return -1.0;
      s += r.Seconds;
    }
    return s;
  };
  auto catIcat = [&] {
    double s = 0;
    for (Cardinal no : big) {
      const kwbench::TRun r = kwbench::RunCommand({"icat", img, std::to_string(no)});
      if (!r.Ok()) return -1.0;
      s += r.Seconds;
    }
    return s;
  };
  const kwbench::TComparison c2 = kwbench::Alternate(rounds, catOurs, catIcat);
  std::printf("2. %zu large files (%.1f MB), one process per file, data to /dev/null:\n", big.size(), bigBytes / 1e6);
  kwbench::PrintComparison(c2, "found-file streams", "icat", "ratio icat / ours", bigBytes / 1e6, "MB/s");

  // 3. Every allocated file written out, to memory where a tmpfs is at hand: the figures are about reading and
  // making files, not about the disk's write-back (and removing the trees between rounds stays quick).
  const fs::path scratch =
      (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : cache) / ("kw-bench-recover-" + std::to_string(getpid()));
  const fs::path oursDir = scratch / "ours", tskDir = scratch / "tsk";
  kwbench::TRun lastRecover;
  fs::create_directories(scratch);
  auto recoverOurs = [&] {
    fs::remove_all(oursDir);
    lastRecover = kwbench::RunSelf({"--recover", img, oursDir.string()});
    return lastRecover.Ok() ? lastRecover.Seconds : -1.0;
  };
  auto recoverTsk = [&] {
    fs::remove_all(tskDir);
    const kwbench::TRun r = kwbench::RunCommand({"tsk_recover", "-a", img, tskDir.string()});
    return r.Ok() ? r.Seconds : -1.0;
  };
  const kwbench::TComparison c3 = kwbench::Alternate(rounds, recoverOurs, recoverTsk);
  const double allBytes = kwbench::ReportValue(lastRecover.Out, "bytes");
  const kwbench::TRun diff =
      kwbench::RunCommand({"sh", "-c", "diff -r -q " + kwtest::Quote(oursDir.string()) + " " +
                                           kwtest::Quote(tskDir.string()) + " | wc -l"},
                          true);
  std::printf("3. every allocated file written out under %s: %.0f files, %.1f MB; lines of diff -r -q against "
              "tsk_recover: %s",
              scratch.c_str(), kwbench::ReportValue(lastRecover.Out, "files"), allBytes / 1e6, diff.Out.c_str());
  kwbench::PrintComparison(c3, "found-file streams", "tsk_recover -a", "ratio tsk_recover / ours", allBytes / 1e6,
                           "MB/s");
  fs::remove_all(scratch);
  return 0;
}
