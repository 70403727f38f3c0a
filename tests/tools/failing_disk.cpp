// A disk with unreadable sectors for the tests: a FUSE file system of one file, "failing-disk.img", whose bytes
// are those of an image file, except that every read request touching a listed sector fails with EIO. The tests attach
// the file to a loop device and recover from it as from a failing drive. Every request is logged, so a test
// counts how often the device was asked for its bad sectors.
//
// usage: failing_disk --image FILE --log FILE [--bad LIST] [--delay-ms N] [--fail-times N] MOUNT-FOLDER
//   LIST        512-byte sectors of the image, "100,200-207,4096" (ranges inclusive)
//   --delay-ms  each failing read answers after this delay, as a drive retrying its sector does
//   --fail-times  a listed sector fails the first N reads that touch it only, then reads fine (0: always)
// Log lines: "<offset> <length> ok" or "<offset> <length> EIO", in bytes, one a request, flushed at once.
// Runs in the foreground, single-threaded, until unmounted (or SIGTERM).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
constexpr const char* kFileName = "failing-disk.img";

struct TBadRange {
  uint64_t First, Last;  // sectors, inclusive
};

struct TDisk {
  int Image = -1;
  uint64_t Size = 0;
  struct stat Times {};  // the image's
  FILE* Log = nullptr;
  std::vector<TBadRange> Bad;  // sorted, not overlapping
  unsigned DelayMs = 0;
  unsigned FailTimes = 0;                 // 0: always
  std::map<uint64_t, unsigned> Failures;  // per bad sector, how many requests it failed
};

TDisk Disk;

bool ParseList(const char* Text, std::vector<TBadRange>& Out) {
  std::string S(Text);
  size_t At = 0;
  while (At < S.size()) {
    const size_t Comma = std::min(S.find(',', At), S.size());
    const std::string Item = S.substr(At, Comma - At);
    At = Comma + 1;
    if (Item.empty()) continue;
    char* End = nullptr;
    const unsigned long long First = strtoull(Item.c_str(), &End, 10);
    unsigned long long Last = First;
    if (*End == '-') Last = strtoull(End + 1, &End, 10);
    if (*End != '\0' || Last < First) return false;
    Out.push_back({First, Last});
  }
  std::sort(Out.begin(), Out.end(), [](const TBadRange& A, const TBadRange& B) { return A.First < B.First; });
  return true;
}

// The listed sectors in [First, Last] that still fail.
std::vector<uint64_t> FailingIn(uint64_t First, uint64_t Last) {
  std::vector<uint64_t> R;
  for (const TBadRange& B : Disk.Bad) {
    if (B.First > Last) break;
    for (uint64_t S = std::max(B.First, First); S <= std::min(B.Last, Last); ++S)
      if (Disk.FailTimes == 0 || Disk.Failures[S] < Disk.FailTimes) R.push_back(S);
  }
  return R;
}

void Note(off_t Offset, size_t Length, bool Failed) {
  fprintf(Disk.Log, "%lld %zu %s\n", static_cast<long long>(Offset), Length, Failed ? "EIO" : "ok");
  fflush(Disk.Log);
}

void* Init(fuse_conn_info*, fuse_config* Config) {
  // Nothing kept by the kernel: every read of the loop device comes here.
  Config->direct_io = 1;
  Config->kernel_cache = 0;
  Config->auto_cache = 0;
  Config->entry_timeout = Config->attr_timeout = Config->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char* Path, struct stat* St, fuse_file_info*) {
  memset(St, 0, sizeof *St);
  // The image's own times, as a file system keeps a file's: they stay put while it is read.
  St->st_mtim = Disk.Times.st_mtim;
  St->st_atim = Disk.Times.st_atim;
  St->st_ctim = Disk.Times.st_ctim;
  if (strcmp(Path, "/") == 0) {
    St->st_mode = S_IFDIR | 0755;
    St->st_nlink = 2;
    return 0;
  }
  if (Path[0] == '/' && strcmp(Path + 1, kFileName) == 0) {
    St->st_mode = S_IFREG | 0444;
    St->st_nlink = 1;
    St->st_size = off_t(Disk.Size);
    St->st_blksize = kSector;
    St->st_blocks = off_t(Disk.Size / 512);
    return 0;
  }
  return -ENOENT;
}

int ReadDir(const char* Path, void* Buffer, fuse_fill_dir_t Fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (strcmp(Path, "/") != 0) return -ENOENT;
  Fill(Buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  Fill(Buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  Fill(Buffer, kFileName, nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int Open(const char* Path, fuse_file_info* Info) {
  if (Path[0] != '/' || strcmp(Path + 1, kFileName) != 0) return -ENOENT;
  if ((Info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  Info->direct_io = 1;
  Info->keep_cache = 0;
  return 0;
}

int Read(const char*, char* Buffer, size_t Length, off_t Offset, fuse_file_info*) {
  if (Offset < 0) return -EINVAL;
  if (uint64_t(Offset) >= Disk.Size || Length == 0) {
    Note(Offset, Length, false);
    return 0;
  }
  Length = size_t(std::min<uint64_t>(Length, Disk.Size - uint64_t(Offset)));
  const std::vector<uint64_t> Failing =
      FailingIn(uint64_t(Offset) / kSector, (uint64_t(Offset) + Length - 1) / kSector);
  if (!Failing.empty()) {
    for (uint64_t S : Failing) ++Disk.Failures[S];
    if (Disk.DelayMs) usleep(useconds_t(Disk.DelayMs) * 1000);
    Note(Offset, Length, true);
    return -EIO;
  }
  size_t Done = 0;
  while (Done < Length) {
    const ssize_t N = pread(Disk.Image, Buffer + Done, Length - Done, Offset + off_t(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += size_t(N);
  }
  Note(Offset, Length, false);
  return int(Done);
}

int Usage(const char* Why) {
  fprintf(stderr,
          "failing_disk: %s\nusage: failing_disk --image FILE --log FILE [--bad LIST] [--delay-ms N] "
          "[--fail-times N] MOUNT-FOLDER\n",
          Why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char *Image = nullptr, *LogFile = nullptr, *Mount = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string A = argv[i];
    const bool HasValue = i + 1 < argc;
    if (A == "--image" && HasValue) Image = argv[++i];
    else if (A == "--log" && HasValue) LogFile = argv[++i];
    else if (A == "--bad" && HasValue) {
      if (!ParseList(argv[++i], Disk.Bad)) return Usage("a bad sector list reads \"100,200-207\"");
    } else if (A == "--delay-ms" && HasValue) Disk.DelayMs = unsigned(strtoul(argv[++i], nullptr, 10));
    else if (A == "--fail-times" && HasValue) Disk.FailTimes = unsigned(strtoul(argv[++i], nullptr, 10));
    else if (!A.empty() && A[0] != '-' && !Mount) Mount = argv[i];
    else return Usage(("unknown argument " + A).c_str());
  }
  if (!Image || !LogFile || !Mount) return Usage("the image, the log and the mount folder are needed");
  Disk.Image = open(Image, O_RDONLY | O_CLOEXEC);
  if (Disk.Image < 0) return Usage((std::string("cannot open ") + Image + ": " + strerror(errno)).c_str());
  struct stat St {};
  if (fstat(Disk.Image, &St) != 0) return Usage(strerror(errno));
  Disk.Size = uint64_t(St.st_size);
  Disk.Times = St;
  Disk.Log = fopen(LogFile, "we");
  if (!Disk.Log) return Usage((std::string("cannot write ") + LogFile + ": " + strerror(errno)).c_str());

  fuse_operations Ops{};
  Ops.init = Init;
  Ops.getattr = GetAttr;
  Ops.readdir = ReadDir;
  Ops.open = Open;
  Ops.read = Read;
  // Foreground, one thread: requests are answered (and logged) in the order they come.
  std::string Prog = argv[0], Fg = "-f", Single = "-s", O = "-o", Opts = "ro,fsname=failing_disk,subtype=failing_disk";
  std::string Where = Mount;
  char* Args[] = {Prog.data(), Fg.data(), Single.data(), O.data(), Opts.data(), Where.data(), nullptr};
  const int R = fuse_main(6, Args, &Ops, nullptr);
  fclose(Disk.Log);
  close(Disk.Image);
  return R;
}
