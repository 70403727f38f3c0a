#include "platform/KWDeviceIO.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// The disk's sequence number (Linux 5.15); older kernels refuse it and the device number alone is the key.
#ifndef BLKGETDISKSEQ
#define KW_BLKGETDISKSEQ _IOR(0x12, 128, uint64_t)
#else
#define KW_BLKGETDISKSEQ BLKGETDISKSEQ
#endif

namespace kw {

std::string SystemErrorText(int Err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(Err, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error ") + std::to_string(Err);
}

void* AllocAlignedBuffer(size_t Size) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, Size ? Size : 1) != 0) return nullptr;
  return p;
}

void FreeAlignedBuffer(void* P) { free(P); }

TReadOnlyDevice::~TReadOnlyDevice() { Close(); }

bool TReadOnlyDevice::Open(const std::string& Path, std::string& ErrorText) {
  Close();
  const int fd = OpenInputFile(Path, true, ErrorText);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ErrorText = SystemErrorText(errno);
    ::close(fd);
    return false;
  }
  FIsBlockDevice = S_ISBLK(st.st_mode);
  FLogicalSectorSize = 512;
  FPhysicalSectorSize = 512;
  if (FIsBlockDevice) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      ErrorText = SystemErrorText(errno);
      ::close(fd);
      return false;
    }
    FSize = bytes;
    int lss = 0;
    if (ioctl(fd, BLKSSZGET, &lss) == 0 && lss >= 512) FLogicalSectorSize = static_cast<uint32_t>(lss);
    unsigned int pss = 0;
    if (ioctl(fd, BLKPBSZGET, &pss) == 0 && pss >= FLogicalSectorSize) FPhysicalSectorSize = pss;
    else FPhysicalSectorSize = FLogicalSectorSize;
  } else if (S_ISREG(st.st_mode)) {
    FSize = static_cast<uint64_t>(st.st_size);
  } else {
    ErrorText = "Not a block device or a regular file";
    ::close(fd);
    return false;
  }
  FFd = fd;
  FPath = Path;
  FMediumKey = TMediumKey{};
  if (FIsBlockDevice) {
    FMediumKey.Device = st.st_rdev;
    uint64_t seq = 0;
    if (ioctl(fd, KW_BLKGETDISKSEQ, &seq) == 0) FMediumKey.Sequence = seq;
  } else {
    // A file removed and another made takes its inode again, and a file system mounted anew its device
    // number: the status-change time tells such a file from the one remembered.
    FMediumKey.Device = st.st_dev;
    FMediumKey.Inode = st.st_ino;
    FMediumKey.Sequence = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
  }
  return true;
}

void TReadOnlyDevice::Close() {
  if (FFd >= 0) ::close(FFd);
  if (const int d = FDirectFd.exchange(-2); d >= 0) ::close(d);
  if (const int d = FCachedFd.exchange(-2); d >= 0) ::close(d);
  FFd = -1;
  FPath.clear();
  FSize = 0;
}

namespace {
size_t ReadFully(int Fd, void* Buffer, size_t Count, uint64_t Offset, int& Err) {
  Err = 0;
  if (Fd < 0) {
    Err = EBADF;
    return 0;
  }
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t r = ::pread(Fd, p + done, Count - done, static_cast<off_t>(Offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      Err = errno;
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}
}  // namespace

size_t TReadOnlyDevice::ReadAt(void* Buffer, size_t Count, uint64_t Offset, int& Err) const {
  return ReadFully(FFd, Buffer, Count, Offset, Err);
}

size_t TReadOnlyDevice::ReadAt(void* Buffer, size_t Count, uint64_t Offset, std::string& ErrorText) const {
  int err = 0;
  const size_t done = ReadFully(FFd, Buffer, Count, Offset, err);
  if (done < Count) ErrorText = err ? SystemErrorText(err) : std::string("Reached the end of the device");
  return done;
}

int TReadOnlyDevice::OpenAgain(std::atomic<int>& Fd, int Flags, bool NoReadAhead) const {
  int fd = Fd.load(std::memory_order_acquire);
  if (fd != -2 || FFd < 0) return fd;
  std::lock_guard<std::mutex> g(FDirectLock);
  fd = Fd.load(std::memory_order_acquire);
  if (fd == -2) {
    // Opened again through the descriptor, not the path, so that both name the same file.
    const std::string self = "/proc/self/fd/" + std::to_string(FFd);
    fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | Flags);
    // The hint belongs to this descriptor alone: the other reads of the device keep their read-ahead.
    if (fd >= 0 && NoReadAhead && ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) != 0) {
      ::close(fd);
      fd = -1;
    }
    Fd.store(fd >= 0 ? fd : -1, std::memory_order_release);
  }
  return fd;
}

size_t TReadOnlyDevice::ReadDirectAt(void* Buffer, size_t Count, uint64_t Offset, int& Err) const {
  const int fd = OpenAgain(FDirectFd, O_DIRECT, false);
  return ReadFully(fd >= 0 ? fd : FFd, Buffer, Count, Offset, Err);
}

size_t TReadOnlyDevice::ReadCachedAt(void* Buffer, size_t Count, uint64_t Offset, int& Err, bool* Warm) const {
  if (Warm) *Warm = false;
  // A file's reads are its file system's (which may deliver less at a time): they go on as ReadAt's do.
  if (!FIsBlockDevice) return ReadFully(FFd, Buffer, Count, Offset, Err);
  Err = 0;
  const int own = OpenAgain(FCachedFd, 0, true);
  const int fd = own >= 0 ? own : FFd;
  if (fd < 0) {
    Err = EBADF;
    return 0;
  }
  // Asked of the cache alone first: the kernel starts reading what it lacks and gives back what it has, and
  // the read below waits for the rest, so the disk is asked nothing more.
  size_t done = 0;
  if (Warm) {
    iovec v{Buffer, Count};
    const ssize_t r = ::preadv2(fd, &v, 1, static_cast<off_t>(Offset), RWF_NOWAIT);
    if (r > 0) done = static_cast<size_t>(r);
    if (done == Count) {
      *Warm = true;
      return done;
    }
  }
  // Once: the kernel ends a read early at a block that failed, and asking again would ask the disk again.
  for (;;) {
    const ssize_t r = ::pread(fd, static_cast<char*>(Buffer) + done, Count - done, static_cast<off_t>(Offset + done));
    if (r >= 0) return done + static_cast<size_t>(r);
    if (errno != EINTR) {
      Err = errno;
      return done;
    }
  }
}

void TReadOnlyDevice::ExpectCachedAt(uint64_t Offset, size_t Count) const {
  if (!FIsBlockDevice || Count == 0) return;
  const int fd = OpenAgain(FCachedFd, 0, true);
  if (fd >= 0) (void)::posix_fadvise(fd, static_cast<off_t>(Offset), static_cast<off_t>(Count), POSIX_FADV_WILLNEED);
}

namespace {
// The kernel's page cache census of a range (Linux 6.5), which the C library may not wrap yet.
struct TCacheStatRange {
  uint64_t Off, Len;
};
struct TCacheStat {
  uint64_t Cache, Dirty, Writeback, Evicted, RecentlyEvicted;
};
#if defined(__x86_64__)
constexpr long kCacheStatCall = 451;
#else
constexpr long kCacheStatCall = -1;
#endif
std::atomic<bool> gNoCacheStat{kCacheStatCall < 0};
}  // namespace

bool TReadOnlyDevice::CachedWhole(uint64_t Offset, size_t Count) const {
  if (!FIsBlockDevice || FFd < 0 || Count == 0 || gNoCacheStat.load(std::memory_order_relaxed)) return false;
  const uint64_t page = 4096, first = Offset / page * page, end = (Offset + Count + page - 1) / page * page;
  TCacheStatRange range{first, end - first};
  TCacheStat stat{};
  if (::syscall(kCacheStatCall, FFd, &range, &stat, 0u) != 0) {
    if (errno == ENOSYS) gNoCacheStat.store(true, std::memory_order_relaxed);
    return false;
  }
  return stat.Cache >= (end - first) / page;
}

TWritableFile::~TWritableFile() { Close(); }

bool TWritableFile::Create(const std::string& Path, TCreateDisposition Disposition, std::string& ErrorText) {
  Close();
  const int fd = CreateOutputFile(Path, Disposition, KW_MODE_PRIVATE, ErrorText);
  if (fd < 0) return false;
  FFd = fd;
  return true;
}

void TWritableFile::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TWritableFile::WriteAt(const void* Buffer, size_t Count, uint64_t Offset, std::string& ErrorText) {
  if (FFd < 0) {
    ErrorText = SystemErrorText(EBADF);
    return false;
  }
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t r = ::pwrite(FFd, p + done, Count - done, static_cast<off_t>(Offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      ErrorText = SystemErrorText(errno);
      return false;
    }
    if (r == 0) {
      ErrorText = SystemErrorText(ENOSPC);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

uint64_t TWritableFile::Size() const {
  struct stat st {};
  if (FFd < 0 || fstat(FFd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

TVolumeSpaceInfo QueryVolumeSpace(const std::string& Path) {
  TVolumeSpaceInfo r;
  struct statvfs sv {};
  if (statvfs(Path.c_str(), &sv) != 0) return r;
  r.Ok = true;
  r.FreeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  struct statfs sf {};
  if (statfs(Path.c_str(), &sf) == 0) r.IsFAT = (sf.f_type == MSDOS_SUPER_MAGIC);
  return r;
}

bool SameFile(const std::string& A, const std::string& B) {
  struct stat a {}, b {};
  if (stat(A.c_str(), &a) != 0 || stat(B.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kw
