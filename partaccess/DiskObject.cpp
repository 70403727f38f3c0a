/*
 * Gives a block device or an image file the function-pointer interface of a disk record. Opening
 * it probes sector size, geometry, byte size and model, settles the cylinder count, and installs
 * either a working write or one that refuses. Reads and writes take byte offsets; a request that
 * does not cover whole sectors goes through a bounce buffer kept in the record, and such a write
 * first reads the sectors around it. The descriptor and buffers last until free_disk calls the
 * record's clean function. Descriptions are also built inside the record, so a returned text is
 * overwritten by the next call.
 */
#include "partaccess/DiskObject.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"
#include "platform/KWSysBlock.h"

namespace kw::tessivar {

namespace {

constexpr uint32_t kFirstBounceSize = 65536;

file_disk_data* Data(const disk_record* disk) { return static_cast<file_disk_data*>(disk->data); }
// Once File_Clean has cleared the data pointer this gives -1, which the system calls reject as a
// bad descriptor.
int Fd(const disk_record* disk) { return Data(disk) ? Data(disk)->fd : -1; }

// "(fd,count in sectors,buffer,position in sectors(c/h/s))" as the I/O trace lines show a request.
void TraceIo(int32_t depth, const char* name, const disk_record* disk, uint32_t count, uint64_t pos, const char* tail) {
  // A record whose sector size is not set yet is traced in bytes instead of dividing by zero.
  const uint32_t ss = disk->sector_size ? disk->sector_size : 1;
  chs_t chs;
  offset_to_chs(disk, pos, &chs);
  LogPrintf(depth, "%s(%d,%u,buffer,%lu(%u/%u/%u)) %s", name, Fd(disk), count / ss, (unsigned long)(pos / ss),
            chs.cylinder, chs.head, chs.sector, tail);
}

// Reads count bytes at pos, as many as the device gives.
size_t ReadFully(int fd, uint8_t* buffer, size_t count, uint64_t pos, int& error) {
  size_t done = 0;
  error = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, count - done, off_t(pos + done));
    // A signal that arrives before any byte was moved is no device error, so the same piece is
    // asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    // A result of 0 is the end of the file or device. The error then stays 0, which is how
    // file_read tells the end from a real failure.
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// Positioned read of whole sectors. Without fill, anything short of count fails. With fill, a read that
// comes up short is completed with zeros, traced and counted, and answers 0; nothing read fails (silently
// at or beyond the end of the disk).
int file_read(int32_t depth, disk_record* disk, void* buffer, uint32_t count, uint64_t pos, bool fill) {
  int error = 0;
  const size_t got = ReadFully(Fd(disk), static_cast<uint8_t*>(buffer), count, pos, error);
  if (got == count) return 0;
  if (got != 0 || pos < disk->disk_size) {
    char tail[160];
    snprintf(tail, sizeof tail, "read err: %s\n",
             got == 0 ? (error ? strerror(error) : "read after end of file") : "Partial read");
    TraceIo(depth, "file_read", disk, count, pos, tail);
  }
  // A read that got nothing fails even with fill, so a wholly unreadable range is never passed off
  // as zeros.
  if (got == 0 || !fill) return -1;
  memset(static_cast<uint8_t*>(buffer) + got, 0, count - got);
  ++disk->short_reads;
  return 0;
}

int file_write_aux(int32_t depth, disk_record* disk, const void* buffer, uint32_t count, uint64_t pos) {
  // Set before the first byte goes out, because a write that fails halfway may already have
  // changed the disk.
  disk->write_used = 1;
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::pwrite(Fd(disk), p + done, count - done, off_t(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done == count) return 0;
  TraceIo(depth, "file_write", disk, count, pos, "write err\n");
  return -1;
}

// Grows a bounce buffer from 64 KiB by doubling until it holds need bytes.
void GrowBounce(std::vector<uint8_t>& buffer, uint64_t need) {
  // Starting from an empty buffer, a need of 200000 bytes goes from 65536 over 131072 to 262144.
  // The buffer never shrinks here, and growing discards its contents, so callers must fill it
  // afterwards.
  uint64_t size = buffer.empty() ? kFirstBounceSize : buffer.size();
  while (size < need) size *= 2;
  if (size != buffer.size()) {
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(size);
  }
}

bool Aligned(const void* p, uint32_t ss) { return ss != 0 && reinterpret_cast<uintptr_t>(p) % ss == 0; }

// Sector size, geometry and size of an open block device or image file.
void ProbeDevice(int32_t depth, disk_record* disk, int fd, const struct stat& st) {
  const bool block = S_ISBLK(st.st_mode);
  int ss = 0;
  // Image files, and devices that do not answer the query, are taken to have 512-byte sectors.
  disk->sector_size = block && ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0 ? uint32_t(ss) : 512;
  struct hd_geometry geo {};
  if (block && ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.sectors != 0) {
    // Cylinders and heads are kept as the highest index, not as a count, so 255 heads are stored
    // as 254. A count of 0 stays 0 rather than wrapping round.
    disk->last_cylinder = geo.cylinders > 0 ? geo.cylinders - 1u : 0;
    disk->last_head = geo.heads > 0 ? geo.heads - 1u : 0;
    disk->sectors_per_track = geo.sectors;
  } else {
    // Loop devices and image files have no geometry; 255 heads of 63 sectors is what partitioning tools
    // assume for them, so their partition entries agree with it.
    disk->last_cylinder = 0;
    disk->last_head = 254;
    disk->sectors_per_track = 63;
  }
  uint64_t size = 0;
  if (block && ioctl(fd, BLKGETSIZE64, &size) == 0) {
    LogPrintf(depth, "disk_get_size BLKGETSIZE64(%s)=%" PRIu64 "\n", disk->device.c_str(), size);
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size = uint64_t(st.st_size);
    LogPrintf(depth, "file_getfilesize(%s)=%" PRIu64 "\n", disk->device.c_str(), size);
  } else {
    // Reached by an empty file or a device that refuses the size query. If seeking fails too, size
    // stays 0, and update_disk_car_fields can then only derive it from the geometry.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
      LogPrintf(depth, "file_setfilepointer(%s) lseek err %s\n", disk->device.c_str(), strerror(errno));
    } else {
      size = uint64_t(end);
      LogPrintf(depth, "file_setfilepointer(%s)=%" PRIu64 "\n", disk->device.c_str(), size);
    }
  }
  disk->disk_real_size = size;
}

// Vendor and product of a block device from sysfs (a partition takes its disk's).
std::string ProbeModel(const struct stat& st) {
  if (!S_ISBLK(st.st_mode)) return {};
  std::string dir = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // Only a partition's sysfs directory has an entry named partition. Its parent directory is the
  // whole disk, where the device directory with vendor and model is found.
  if (access((dir + "/partition").c_str(), F_OK) == 0) dir += "/..";
  return DiskModelText(ReadSysText(dir + "/device/vendor"), ReadSysText(dir + "/device/model"));
}

const char* ReadOnlySuffix(const disk_record* disk) {
  return Data(disk) && (Data(disk)->granted & 2) ? "" : " (RO)";
}

}  // namespace

std::string DiskModelText(const std::string& vendor, const std::string& product) {
  // The sysfs texts come padded with blanks and end in a newline. A vendor of "ABC     " and a
  // product of "Disk 1  \n" give "ABC Disk 1", and a vendor of blanks alone adds no leading space.
  auto trimmed = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
  };
  if (vendor.empty() && product.empty()) return {};
  std::string v = trimmed(vendor);
  std::string model = v.empty() ? std::string() : v + " ";
  model += trimmed(product);
  return model;
}

char* size_units_text(uint64_t s, char* buffer) {
  constexpr size_t kSize = 40;
  // Each unit starts at ten of its binary size, so small values keep at least two digits: 10239
  // gives "10239 B", 10240 gives "10 KB / 10 KiB", and 1073741824 gives "1073 MB / 1024 MiB". The
  // buffer must hold at least 40 bytes.
  if (s < 10240)
    snprintf(buffer, kSize, "%u B", unsigned(s));
  else if (s < 10485760ull)
    snprintf(buffer, kSize, "%u KB / %u KiB", unsigned(s / 1000), unsigned(s / 1024));
  else if (s < 10737418240ull)
    snprintf(buffer, kSize, "%u MB / %u MiB", unsigned(s / 1000 / 1000), unsigned(s / 1024 / 1024));
  else if (s < 10995116277760ull)
    snprintf(buffer, kSize, "%u GB / %u GiB", unsigned(s / 1000 / 1000 / 1000), unsigned(s / 1024 / 1024 / 1024));
  else
    snprintf(buffer, kSize, "%u TB / %u TiB", unsigned(s / 1000 / 1000 / 1000 / 1000),
             unsigned(s / 1024 / 1024 / 1024 / 1024));
  return buffer;
}

std::string size_units_text(uint64_t size) {
  char text[40];
  return size_units_text(size, text);
}

void update_disk_car_fields(int32_t depth, disk_record* disk) {
  const uint64_t heads = uint64_t(disk->last_head) + 1;
  const uint64_t spt = disk->sectors_per_track, ss = disk->sector_size;
  if (disk->disk_real_size == 0) {
    // With neither a size nor more than one cylinder there is nothing to calculate from. The size
    // stays 0, and FileTestAvailability then gives the disk up.
    if (disk->last_cylinder > 0) {
      LogPrintf(depth, "Fix disk size using CHS\n");
      disk->disk_real_size = (uint64_t(disk->last_cylinder) + 1) * heads * spt * ss;
    }
  } else if (spt != 0 && ss != 0) {
    // A partial last cylinder counts: partitioning tools let the last partition end in it.
    const uint64_t perCylinder = heads * spt * ss;
    // Rounds up. With 255 heads, 63 sectors and 512 bytes a cylinder has 8225280 bytes, so an
    // image of 1073741824 bytes fills 130 cylinders and part of another: n is 131 and
    // last_cylinder becomes 130.
    const uint64_t n = (disk->disk_real_size + perCylinder - 1) / perCylinder;
    if (n > 0 && n != uint64_t(disk->last_cylinder) + 1) {
      // Capped so that the count fits the 32-bit field even on a very large disk with a tiny
      // geometry.
      const uint32_t cylinders = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
      LogPrintf(depth, "Fix cylinder count for %s: number of cylinders %u !=  %u (calculated)\n",
                disk->device.c_str(), disk->last_cylinder + 1, cylinders);
      disk->last_cylinder = cylinders - 1;
    }
  }
  disk->disk_size = disk->disk_real_size;
}

disk_record* FileTestAvailability(int32_t depth, const char* device, int32_t, const part_arch* arch, uint32_t mode) {
  if (device == nullptr) return nullptr;
  const bool rw = (mode & kDiskReadWrite) != 0;
  const int fd = open(device, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    LogPrintf(depth, "file_test_availability %s failed: %s: %s\n", rw ? "RW" : "RO", device, strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    LogPrintf(depth, "file_test_availability %s: neither a block device nor a file\n", device);
    close(fd);
    return nullptr;
  }
  // A read-only block device opens for writing as well; it only refuses the writes.
  int readOnly = 0;
  if (rw && S_ISBLK(st.st_mode) && ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
    LogPrintf(depth, "file_test_availability RW failed: %s: %s\n", device, strerror(EROFS));
    close(fd);
    return nullptr;
  }
  auto* disk = new disk_record;
  auto* data = new file_disk_data;
  data->fd = fd;
  // Bit 1 stands for reading and bit 2 for writing. ReadOnlySuffix looks at bit 2 to add "(RO)" to
  // the descriptions.
  data->granted = rw ? 3 : 1;
  disk->data = data;
  disk->arch = arch;
  disk->device = device;
  disk->access_mode = mode;
  disk->description = File_DiskDescription;
  disk->description_short = File_DiskDescriptionShort;
  disk->pread = File_Read;
  // A disk opened for reading gets a write function that refuses, so callers can call pwrite
  // without checking for null.
  disk->pwrite = rw ? File_Write : File_NoWrite;
  disk->sync = File_Sync;
  disk->clean = File_Clean;
  // Device path and data are set by now, since the probe logs the path and free_disk needs the
  // descriptor to close it. The cylinder count can be settled only after the probe has found size,
  // heads and sectors.
  ProbeDevice(depth, disk, fd, st);
  disk->model = ProbeModel(st);
  update_disk_car_fields(depth, disk);
  if (disk->disk_real_size == 0) {
    LogPrintf(depth, "Warning: can't get size for %s\n", device);
    free_disk(depth, disk);
    return nullptr;
  }
  return disk;
}

int File_Read(int32_t depth, disk_record* disk, uint32_t count, void* buffer, uint64_t offset) {
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  const uint64_t p = offset + disk->offset;
  const uint64_t within = p % ss;
  // Length of the whole sectors that cover the request. With 512-byte sectors, 100 bytes at 1000
  // start 488 bytes into a sector and reach into the next, so a is 1024 and the read starts at
  // 512. It equals count only for whole sectors from a sector boundary.
  const uint64_t a = (within + count + ss - 1) / ss * ss;
  const bool fits = a == count;
  if (fits && (!(disk->access_mode & kDiskNeedsAlignment) || Aligned(buffer, ss) ||
               (buffer == disk->rbuffer.data() && disk->rbuffer.size() >= a)))
    return file_read(depth, disk, buffer, count, p, true);
  // Rounding up can pass 32 bits, which is all file_read takes: a count of 4294967295 becomes
  // 4294967296 and is refused here instead of being cut to 0.
  if (a > UINT32_MAX) return -1;
  GrowBounce(disk->rbuffer, a);
  if (file_read(depth, disk, disk->rbuffer.data(), uint32_t(a), p - within, true) != 0) return -1;
  memcpy(buffer, disk->rbuffer.data() + within, count);
  return 0;
}

int File_Write(int32_t depth, disk_record* disk, uint32_t count, const void* buffer, uint64_t offset) {
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  // The caller's offset is relative to the record's own offset, while the range check below works
  // on the absolute position.
  const uint64_t p = offset + disk->offset;
  const uint64_t within = p % ss;
  const uint64_t a = (within + count + ss - 1) / ss * ss;
  // An image file would grow; a device has nothing there.
  if (p > disk->disk_size || count > disk->disk_size - p) {
    TraceIo(depth, "file_write", disk, count, p, "write beyond the end refused\n");
    return -1;
  }
  // Whole sectors replace everything they touch, so they need no read beforehand.
  if (a == count && (!(disk->access_mode & kDiskNeedsAlignment) || Aligned(buffer, ss)))
    return file_write_aux(depth, disk, buffer, count, p);
  if (a > UINT32_MAX) return -1;
  GrowBounce(disk->wbuffer, a);
  // The sectors around the bytes are written back as they were read: a read that fails or comes up short
  // would write zeros over data, so it refuses the write.
  if (file_read(depth, disk, disk->wbuffer.data(), uint32_t(a), p - within, false) != 0) {
    disk->write_used = 1;
    TraceIo(depth, "file_write", disk, count, p, "read of the surrounding sectors failed, write refused\n");
    return -1;
  }
  // Only the caller's bytes change in the buffer. The rest of the first and last sector goes back
  // as it was just read.
  memcpy(disk->wbuffer.data() + within, buffer, count);
  return file_write_aux(depth, disk, disk->wbuffer.data(), uint32_t(a), p - within);
}

int File_NoWrite(int32_t depth, disk_record* disk, uint32_t count, const void*, uint64_t offset) {
  // The refused request is traced at its absolute position, as a real write would be.
  TraceIo(depth, "file_nowrite", disk, count, offset + disk->offset, "write refused\n");
  return -1;
}

int File_Sync(int32_t, disk_record* disk) {
  if (fsync(Fd(disk)) == 0) {
    errno = 0;
    return 0;
  }
  // Callers see EINVAL for every failed sync, whatever fsync itself reported.
  errno = EINVAL;
  return -1;
}

void File_Clean(int32_t, disk_record* disk) {
  // The descriptor is closed before the data that holds it is deleted. The record itself stays,
  // because free_disk deletes it after this returns.
  if (Data(disk) != nullptr && Data(disk)->fd >= 0) close(Data(disk)->fd);
  delete Data(disk);
  disk->data = nullptr;
  disk->rbuffer.clear();
  disk->rbuffer.shrink_to_fit();
  disk->wbuffer.clear();
  disk->wbuffer.shrink_to_fit();
}

const char* File_DiskDescription(disk_record* disk) {
  // The stored highest indexes become counts again by adding 1. Sectors per track is already a
  // count.
  snprintf(disk->description_txt, sizeof disk->description_txt, "Disk %s - %s - CHS %u %u %u%s",
           disk->device.c_str(), size_units_text(disk->disk_size).c_str(), disk->last_cylinder + 1,
           disk->last_head + 1, disk->sectors_per_track, ReadOnlySuffix(disk));
  return disk->description_txt;
}

const char* File_DiskDescriptionShort(disk_record* disk) {
  const std::string size = size_units_text(disk->disk_size);
  // The model goes last and is left out when empty, so an image file's text does not end in a
  // dangling dash.
  if (disk->model.empty())
    snprintf(disk->description_short_txt, sizeof disk->description_short_txt, "Disk %s - %s%s",
             disk->device.c_str(), size.c_str(), ReadOnlySuffix(disk));
  else
    snprintf(disk->description_short_txt, sizeof disk->description_short_txt, "Disk %s - %s%s - %s",
             disk->device.c_str(), size.c_str(), ReadOnlySuffix(disk), disk->model.c_str());
  return disk->description_short_txt;
}

void free_disk(int32_t depth, disk_record* disk) {
  if (disk == nullptr) return;
  // The clean function must run while the record still exists, as it reaches its data through it.
  // For a cache wrapper it also frees the wrapped disk, so only the outer record may be passed
  // here.
  if (disk->clean != nullptr) disk->clean(depth, disk);
  delete disk;
}

void log_partition(int32_t depth, const disk_record* disk, const partition_record* partition) {
  char line[200];
  aff_part_aux(line, 3, disk, partition);
  // The info text goes on a second line with the size, limited to 79 characters; without one, a
  // single line is logged.
  if (partition->info[0] != '\0')
    LogPrintf(depth, "%s\n     %.79s, %s\n", line, partition->info, size_units_text(partition->part_size).c_str());
  else
    LogPrintf(depth, "%s\n", line);
}

}  // namespace kw::tessivar
