/*
 * Keeps one process-wide table of drives and does sector I/O on the devices its rows name.
 * Initialize fills the table from EnumerateDrives, and a row's position in it is the id that
 * DriveRow, InitDriveInfo and ReadHddSector take. OpenDriveRow turns a row into a descriptor,
 * which InitDriveInfo stores in a tag_driveinfo with size and geometry; ReadBlocks and ReadSectors
 * then work on that record until CloseDriveInfo. Positions are passed explicitly to pread and
 * pwrite, so the descriptor's own file position plays no part.
 */
#include "partaccess/DriveAccess.h"

#include "partaccess/DriveEnum.h"
#include "partaccess/LogTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::tessivar {

namespace {

// The table lives on the heap and is freed by the library's unload code, not by a static destructor:
// those run before the unload code at process exit.
using DriveTable = std::vector<std::unique_ptr<tag_localdriveinfo>>;
// Guards the pointer and the vector behind it, but not the rows that DriveRow hands out.
std::mutex g_tableLock;
DriveTable* g_pDrivesList = nullptr;

// The caller must hold g_tableLock, since the test and the allocation are not guarded here. After
// ClearDriveTable the next call builds a new, empty table.
DriveTable& Table() {
  if (!g_pDrivesList) g_pDrivesList = new DriveTable;
  return *g_pDrivesList;
}

// Largest sector number whose byte offset still fits in 64 bits: 2^55 - 1. Sector numbers are
// checked against it before they are multiplied by 512.
constexpr uint64_t kMaxSector = UINT64_MAX / kSectorSize;

// Logical sector size of an open device; plain files count as 512.
uint32_t LogicalSectorSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return kSectorSize;
  int size = 0;
  if (ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return kSectorSize;
  return uint32_t(size);
}

// A block device reports its size through the ioctl, as st_size is not its capacity. 0 stands for
// a failed query as well as for other kinds of file.
uint64_t DeviceSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    return ioctl(fd, BLKGETSIZE64, &size) == 0 ? size : 0;
  }
  return S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

// Repeats pread until n bytes have arrived, the data ends or an error occurs. The end of the data
// still answers true, so callers must compare got with n: 2,048 bytes wanted 1,024 before the end
// give true with got = 1024.
bool PreadAll(int fd, uint8_t* out, size_t n, uint64_t offset, ssize_t& got) {
  got = 0;
  while (size_t(got) < n) {
    ssize_t r = pread(fd, out + got, n - size_t(got), off_t(offset + uint64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += r;
  }
  return true;
}

}  // namespace

bool Initialize(int32_t depth) {
  static ExceptionInfo info{"Initialize", __LINE__};
  return RunFramed(info, false, [&] {
    // Held during the whole enumeration, so other threads never see a half-filled table. The mutex
    // is not recursive: nothing called from here may use the table functions.
    std::lock_guard lock(g_tableLock);
    DriveTable& g_oDrivesList = Table();
    // Rows put in earlier by AddObjectInfo also count, and then no enumeration takes place.
    if (!g_oDrivesList.empty()) {
      LogPrintf(depth, "The Drives list isn't empty. Exit");
      return true;
    }
    EnumRoots roots;
    // Tests name a system folder of their own, so that only their drives are listed.
    if (const char* sys = std::getenv("KW_SYSFS_ROOT"); sys && *sys) roots.Sys = sys;
    for (auto& row : EnumerateDrives(depth, roots)) {
      row.iIndex = int32_t(g_oDrivesList.size());
      g_oDrivesList.push_back(std::make_unique<tag_localdriveinfo>(row));
    }
    return true;
  });
}

// Appends a copy and leaves the caller's row untouched. Its bFlag and iIndex are replaced: with
// three rows in the table the new one gets index 3.
bool AddObjectInfo(const tag_localdriveinfo& row) {
  static ExceptionInfo info{"AddObjectInfo", __LINE__};
  return RunFramed(info, false, [&] {
    std::lock_guard lock(g_tableLock);
    DriveTable& g_oDrivesList = Table();
    auto copy = std::make_unique<tag_localdriveinfo>(row);
    copy->bFlag = 0;
    copy->iIndex = int32_t(g_oDrivesList.size());
    g_oDrivesList.push_back(std::move(copy));
    return true;
  });
}

size_t DriveCount() {
  std::lock_guard lock(g_tableLock);
  return g_pDrivesList ? g_pDrivesList->size() : 0;
}

// The pointer outlives the lock: each row is an allocation of its own, so a growing vector moves
// only the owning pointers. It becomes invalid with ClearDriveTable.
const tag_localdriveinfo* DriveRow(int64_t id) {
  std::lock_guard lock(g_tableLock);
  if (!g_pDrivesList || id < 0 || uint64_t(id) >= g_pDrivesList->size()) return nullptr;
  return (*g_pDrivesList)[size_t(id)].get();
}

void ClearDriveTable() {
  std::lock_guard lock(g_tableLock);
  delete g_pDrivesList;
  g_pDrivesList = nullptr;
}

void AllignBuffer(int32_t depth) {
  int32_t counter = depth;
  CallTracer scope(&counter, "AllignBuffer");
}

// Answers a descriptor the caller must close, or -1 with why filled. The flag tells a refused
// sector size from a failed open.
int OpenDriveRow(const tag_localdriveinfo& row, bool writable, std::string& why, bool* sectorSizeRefused) {
  if (sectorSizeRefused) *sectorSizeRefused = false;
  int fd = open(row.oIntName, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("Cannot open ") + row.oIntName + ": " + strerror(errno);
    return -1;
  }
  uint32_t sectorSize = LogicalSectorSize(fd);
  if (sectorSize != kSectorSize) {
    char text[200];
    snprintf(text, sizeof text,
             "The drive has %u-byte sectors; only drives with 512-byte sectors are supported.", sectorSize);
    why = text;
    if (sectorSizeRefused) *sectorSizeRefused = true;
    close(fd);
    return -1;
  }
  return fd;
}

bool InitDriveInfo(int32_t depth, int32_t id, tag_driveinfo* d) {
  static ExceptionInfo info{"InitDriveInfo", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "InitDriveInfo");
    d->iBytesPerSector = kSectorSize;
    d->iCurrentSector = 0;
    // Set before the first early return, so that CloseDriveInfo can follow a failed call.
    d->handle = -1;
    const tag_localdriveinfo* row = DriveRow(id);
    if (!row) return false;
    std::string why;
    d->handle = OpenDriveRow(*row, false, why);
    if (d->handle < 0) {
      LogPrintf(counter, "%s \r\n", why.c_str());
      return false;
    }
    d->iSizeBytes = GetDriveSize(d);
    d->iSizeSectors = d->iSizeBytes / kSectorSize;
    // Fallback geometry for image files and devices that report none. Both values are non-zero,
    // which the division below needs.
    uint64_t heads = 255, sectors = 63;
    struct hd_geometry geo {};
    if (ioctl(d->handle, HDIO_GETGEO, &geo) == 0 && geo.heads > 0 && geo.sectors > 0) {
      heads = geo.heads;
      sectors = geo.sectors;
    }
    // The kernel's cylinder field is 16 bits wide: derive the count from the size instead.
    uint64_t cylinders = d->iSizeSectors / (heads * sectors);
    // Holds the last index, not the count: 1,953,525,168 sectors / (255 * 63) give 121,601
    // cylinders, so 121,600 is stored. A disk smaller than one cylinder gets 0 instead of wrapping
    // around.
    d->iLastCylinder = cylinders ? cylinders - 1 : 0;
    d->iLastHead = heads - 1;
    d->iSectorsPerTrack = sectors;
    d->iProgress = 0;
    memset(d->name, 0, sizeof d->name);
    PutText(d->name, sizeof d->name, row->oExtName[0] ? row->oExtName : row->oDriveKey);
    return true;
  });
}

void CloseDriveInfo(int32_t depth, tag_driveinfo* d) {
  int32_t counter = depth;
  CallTracer scope(&counter, "CloseDriveInfo");
  if (d->handle >= 0) close(d->handle);
  d->handle = -1;
}

uint64_t GetDriveSize(const tag_driveinfo* d) { return d->handle < 0 ? 0 : DeviceSize(d->handle); }

// Only records the position; no seek is made. A refused sector leaves the old position in place.
bool MoveHeadsTo(int32_t depth, tag_driveinfo* d, uint64_t sector) {
  int32_t counter = depth;
  CallTracer scope(&counter, "MoveHeadsTo");
  LogPrintf(counter, "Move to: %llu \r\n", static_cast<unsigned long long>(sector));
  if (sector > kMaxSector) return false;
  d->iCurrentSector = sector;
  return true;
}

// Does not advance iCurrentSector, so a second call reads the same four sectors. On failure out
// holds 2,048 zeros.
bool ReadBlocks(int32_t depth, tag_driveinfo* d, uint8_t* out) {
  static ExceptionInfo info{"ReadBlocks", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "ReadBlocks");
    memset(out, 0, 2048);
    if (d->handle < 0 || d->iCurrentSector > kMaxSector - 4) return false;
    // Each read has a buffer of its own; the caller's output is filled only by a complete read.
    alignas(64) uint8_t buf[2048];
    ssize_t got = 0;
    if (!PreadAll(d->handle, buf, sizeof buf, d->iCurrentSector * kSectorSize, got)) {
      LogPrintf(counter, "IO Error \r\n");
      return false;
    }
    if (got < 2048) {
      LogPrintf(counter, "Cannot read the data \r\n");
      return false;
    }
    memcpy(out, buf, sizeof buf);
    // Traces the first 512 bytes only, as 16 lines of 32. Each "XX " takes three characters, and
    // its terminator is overwritten by the next one, so a line needs 97 of the 99 bytes.
    for (int line = 0; line < 16; ++line) {
      char text[32 * 3 + 3];
      char* p = text;
      for (int i = 0; i < 32; ++i) p += snprintf(p, 4, "%.2X ", out[line * 32 + i]);
      LogPrintf(counter, "%s\r\n", text);
    }
    return true;
  });
}

bool ReadSectorsAt(int fd, uint64_t start, uint64_t count, uint8_t* out) {
  // Compared by subtraction, because start + count could wrap around.
  if (fd < 0 || start > kMaxSector || count > kMaxSector - start) return false;
  uint64_t done = 0;
  while (done < count) {
    // At most 2,048 bytes per read: ten sectors go as 4, 4 and 2. When a later piece fails, out
    // already holds the earlier ones.
    uint64_t n = std::min<uint64_t>(count - done, 4);
    ssize_t got = 0;
    if (!PreadAll(fd, out + done * kSectorSize, size_t(n * kSectorSize), (start + done) * kSectorSize, got) ||
        uint64_t(got) < n * kSectorSize)
      return false;
    done += n;
  }
  return true;
}

bool ReadSectors(int32_t depth, tag_driveinfo* d, uint64_t start, uint64_t count, uint8_t* out) {
  static ExceptionInfo info{"ReadSectors", __LINE__};
  return RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "ReadSectors");
    if (!MoveHeadsTo(counter, d, start)) return false;
    if (!ReadSectorsAt(d->handle, start, count, out)) return false;
    // The position moves past the sectors just read, so a following ReadBlocks continues there.
    // After a failed read it stays at start.
    d->iCurrentSector = start + count;
    return true;
  });
}

// A failure part way leaves the earlier bytes written. Success means the kernel took all bytes;
// nothing is synced here.
bool WriteSectors(int fd, uint64_t start, uint64_t count, const uint8_t* data) {
  if (fd < 0 || start > kMaxSector || count > kMaxSector - start) return false;
  uint64_t total = count * kSectorSize;
  uint64_t done = 0;
  while (done < total) {
    ssize_t w = pwrite(fd, data + done, size_t(std::min<uint64_t>(total - done, 1u << 30)),
                       off_t(start * kSectorSize + done));
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could repeat without progress.
    if (w <= 0) return false;
    done += uint64_t(w);
  }
  return true;
}

// Sectors count from 1, cylinders and heads from 0. With 255 heads and 63 sectors, 1/2/3 gives (1
// * 255 + 2) * 63 + 2 = 16193.
uint64_t ChsToLba(uint32_t c, int32_t h, int32_t s, const tag_driveinfo* d) {
  int64_t sector = s > 0 ? s - 1 : s;
  return (uint64_t(c) * (d->iLastHead + 1) + uint64_t(int64_t(h))) * d->iSectorsPerTrack + uint64_t(sector);
}

void LbaToChs(const tag_driveinfo* d, uint64_t x, ChsTriple* out) {
  // 16450559 is 1024 * 255 * 63 - 1, the last sector that cylinder 1023 reaches with 255 heads and
  // 63 sectors. Anything beyond gets the fixed end triple. Below it, 16193 gives sector 3, head 2,
  // cylinder 1.
  if (x > 16450559 || d->iSectorsPerTrack == 0) {
    *out = {1023, 254, 63};
    return;
  }
  out->Sector = x % d->iSectorsPerTrack + 1;
  uint64_t t = x / d->iSectorsPerTrack;
  out->Head = t % (d->iLastHead + 1);
  out->Cylinder = t / (d->iLastHead + 1);
}

// Units are decimal and the limits exclusive: 1000 gives "1000.0 Bytes", 1500 gives "1.5 KB".
// Answers the characters stored without the terminator, also when the text was cut.
int FormatSizeText(const uint64_t* size, char* buffer, int length) {
  const char* unit = "Bytes";
  double divisor = 1;
  uint64_t s = *size;
  if (s > 1000000000000ull) {
    unit = "TB";
    divisor = 1e12;
  } else if (s > 1000000000ull) {
    unit = "GB";
    divisor = 1e9;
  } else if (s > 1000000ull) {
    unit = "MB";
    divisor = 1e6;
  } else if (s > 1000ull) {
    unit = "KB";
    divisor = 1e3;
  }
  float value = float(double(s) / divisor);
  if (!buffer || length <= 0) return 0;
  int n = snprintf(buffer, size_t(length), "%3.1f %s", double(value), unit);
  return n < 0 ? 0 : std::min(n, length - 1);
}

std::string FormatSizeText(uint64_t size) {
  char text[64];
  FormatSizeText(&size, text, sizeof text);
  return text;
}

// Opens and closes the device for this one read. out is written only on success, msg only on
// failure.
bool ReadHddSector(int32_t id, uint64_t sector, uint8_t* out, char* msg, int32_t capacity) {
  const tag_localdriveinfo* row = DriveRow(id);
  if (!row) {
    PutText(msg, capacity, "Bad Physical Drive Id");
    return false;
  }
  std::string why;
  bool refused = false;
  int fd = OpenDriveRow(*row, false, why, &refused);
  if (fd < 0) {
    // A refused sector size is its own reason; an open failure keeps the library's text.
    PutText(msg, capacity, refused ? why.c_str() : "Can't get an access to the physical drive.");
    return false;
  }
  alignas(64) uint8_t buf[kSectorSize];
  bool ok = ReadSectorsAt(fd, sector, 1, buf);
  close(fd);
  if (!ok) {
    PutText(msg, capacity, "Can't read an original Boot Record.");
    return false;
  }
  memcpy(out, buf, kSectorSize);
  return true;
}

}  // namespace kw::tessivar
