/*
 * Keeps disks in a doubly linked list that owns them, and wraps a disk in a second disk record
 * that caches its reads. The wrapper keeps its state behind the data pointer and forwards to the
 * wrapped record's own functions. A read is served from a cached line where one covers its first
 * byte, otherwise it loads the next line in rotation; a write drops the lines it overlaps and goes
 * straight to the disk. Releasing the wrapper releases the wrapped disk with it.
 */
#include "partaccess/DiskList.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "partaccess/DiskObject.h"
#include "partaccess/LogTrace.h"

namespace kw::tessivar {

disk_list_node* OpenDriveEx(int32_t depth, disk_list_node* list, const char* device, int32_t verbose,
                            const part_arch* arch, uint32_t mode) {
  return insert_new_disk(depth, list, FileTestAvailability(depth, device, verbose, arch, mode));
}

disk_list_node* insert_new_disk(int32_t depth, disk_list_node* list, disk_record* disk) {
  if (disk == nullptr) return list;
  disk_list_node* last = nullptr;
  for (disk_list_node* node = list; node != nullptr; node = node->next) {
    // Disks without a device path are never taken for duplicates, so several of them can be listed
    // together.
    if (!node->disk->device.empty() && !disk->device.empty() && node->disk->device == disk->device) {
      free_disk(depth, disk);
      return list;
    }
    last = node;
  }
  auto* node = new disk_list_node{disk, last, nullptr};
  if (last == nullptr) return node;
  last->next = node;
  return list;
}

int delete_list_disk(int32_t depth, disk_list_node* list) {
  int written = 0;
  while (list != nullptr) {
    disk_list_node* next = list->next;
    // The flag has to be read before free_disk deletes the record. For a cached disk it is the
    // wrapper's own flag, which cache_write sets.
    if (list->disk != nullptr && list->disk->write_used) written = 1;
    free_disk(depth, list->disk);
    delete list;
    list = next;
  }
  return written;
}

namespace {

constexpr size_t kCacheLines = 128;
constexpr size_t kMinLineSize = 32768;

// The line holds valid bytes of the disk from start on. A valid of 0 marks it unused or dropped
// while its buffer stays allocated for the next load. A kept line with a failed result holds zeros
// and gives the same failure again.
struct cache_line {
  std::vector<uint8_t> buffer;
  uint32_t valid = 0;
  uint64_t start = 0;
  int result = 0;
};

struct disk_cache {
  disk_record* disk = nullptr;
  cache_line lines[kCacheLines];
  uint64_t bytes_requested = 0;
  uint64_t bytes_read = 0;
  uint64_t read_calls = 0;
  uint64_t device_reads = 0;
  size_t last = 0;
  uint32_t read_ahead = 0;
};

disk_cache* Cache(const disk_record* disk) { return static_cast<disk_cache*>(disk->data); }

// Copies the parts of the cache record that the underlying record describes itself with.
void CopyGeometryDown(const disk_record* from, disk_record* to) {
  to->disk_size = from->disk_size;
  to->last_cylinder = from->last_cylinder;
  to->last_head = from->last_head;
  to->sectors_per_track = from->sectors_per_track;
}

int CacheReadAux(int32_t depth, disk_record* disk, uint32_t count, uint8_t* buffer, uint64_t offset, bool readAhead);

// Reads a request sector by sector after a longer read failed: 0 when any sector came.
int ReadSectorBySector(int32_t depth, disk_record* disk, uint32_t count, uint8_t* buffer, uint64_t offset) {
  const uint32_t ss = disk->sector_size;
  bool any = false;
  for (uint32_t done = 0; done < count;) {
    // The last piece may be shorter than a sector, when count is not a multiple of the sector
    // size.
    const uint32_t n = std::min(ss, count - done);
    if (CacheReadAux(depth, disk, n, buffer + done, offset + done, false) == 0) any = true;
    done += n;
  }
  return any ? 0 : -1;
}

int CacheReadAux(int32_t depth, disk_record* disk, uint32_t count, uint8_t* buffer, uint64_t offset, bool readAhead) {
  disk_cache* c = Cache(disk);
  if (count == 0) return 0;
  ++c->read_calls;
  c->bytes_requested += count;
  for (size_t k = 0; k < kCacheLines; ++k) {
    cache_line& line = c->lines[(c->last + 2 * kCacheLines - 1 - k) % kCacheLines];
    if (line.buffer.empty() || line.valid == 0 || offset < line.start || offset - line.start >= line.valid) continue;
    const uint64_t within = offset - line.start;
    // For a line at 4096 with 8192 valid bytes, a request for 1024 bytes at 11776 starts 7680
    // bytes in. Only 512 bytes are left there, so these are copied and the other 512 are requested
    // at 12288.
    const uint64_t here = std::min<uint64_t>(count, line.valid - within);
    memcpy(buffer, line.buffer.data() + within, here);
    if (here == count) return line.result;
    const int rest = CacheReadAux(depth, disk, uint32_t(count - here), buffer + here, offset + here, readAhead);
    // A request split over two sources succeeds only when both parts do, and the failure of the
    // first part takes precedence.
    return line.result < 0 ? line.result : rest;
  }
  disk_record* under = c->disk;
  uint32_t size = count;
  // Only the device read grows, not what the caller gets. Near the end of the disk the request
  // keeps its own size, so reading ahead cannot turn a good read into a short one.
  if (readAhead && count < c->read_ahead && offset + c->read_ahead < under->disk_real_size) size = c->read_ahead;
  c->last = (c->last + 1) % kCacheLines;
  cache_line& line = c->lines[c->last];
  if (line.buffer.size() < size) {
    // Clearing first frees the old block before the larger one is allocated and saves copying
    // bytes that are about to be overwritten.
    line.buffer.clear();
    line.buffer.shrink_to_fit();
    line.buffer.resize(std::max<size_t>(size, kMinLineSize));
  }
  ++c->device_reads;
  c->bytes_read += size;
  line.result = under->pread(depth, under, size, line.buffer.data(), offset);
  disk->short_reads = under->short_reads;
  line.start = offset;
  line.valid = size;
  if (line.result == 0) {
    memcpy(buffer, line.buffer.data(), count);
    return 0;
  }
  if (count <= disk->sector_size || disk->sector_size == 0) {
    memset(line.buffer.data(), 0, size);
    memset(buffer, 0, count);
    return line.result;
  }
  // After a failed long read the buffer's contents are not reliable, so the line is dropped before
  // the retry, whose single sectors load lines of their own.
  line.valid = 0;
  return ReadSectorBySector(depth, disk, count, buffer, offset);
}

int cache_read(int32_t depth, disk_record* disk, uint32_t count, void* buffer, uint64_t offset) {
  return CacheReadAux(depth, disk, count, static_cast<uint8_t*>(buffer), offset, true);
}

int cache_write(int32_t depth, disk_record* disk, uint32_t count, const void* buffer, uint64_t offset) {
  disk_cache* c = Cache(disk);
  // Lines are dropped before the write, so even a failed or partial write leaves no old bytes to
  // be served later.
  for (cache_line& line : c->lines) {
    if (line.valid == 0 || count == 0) continue;
    // Lines that share a byte with [offset, offset + count - 1] are dropped.
    if (line.start <= offset + count - 1 && offset <= line.start + line.valid - 1) line.valid = 0;
  }
  disk->write_used = 1;
  return c->disk->pwrite(depth, c->disk, count, buffer, offset);
}

int cache_sync(int32_t depth, disk_record* disk) { return Cache(disk)->disk->sync(depth, Cache(disk)->disk); }

void cache_clean(int32_t depth, disk_record* disk) {
  disk_cache* c = Cache(disk);
  if (c == nullptr) return;
  free_disk(depth, c->disk);
  delete c;
  disk->data = nullptr;
}

const char* cache_description(disk_record* disk) {
  disk_record* under = Cache(disk)->disk;
  // The wrapped record writes the text from its own fields, so geometry changed on the wrapper has
  // to be copied down first.
  CopyGeometryDown(disk, under);
  return under->description(under);
}

const char* cache_description_short(disk_record* disk) {
  disk_record* under = Cache(disk)->disk;
  CopyGeometryDown(disk, under);
  return under->description_short(under);
}

}  // namespace

disk_record* cache_create(disk_record* disk, uint32_t flags) {
  if (disk == nullptr) return nullptr;
  auto* c = new disk_cache;
  c->disk = disk;
  // The small size wins when both flags are given. With neither, 0 turns reading ahead off, since
  // no count is below it.
  c->read_ahead = (flags & kCacheSmallReadAhead) ? 8192 : (flags & kCacheLargeReadAhead) ? 32768 : 0;
  auto* r = new disk_record;
  r->disk_size = disk->disk_size;
  r->last_cylinder = disk->last_cylinder;
  r->last_head = disk->last_head;
  r->sectors_per_track = disk->sectors_per_track;
  r->autodetect = disk->autodetect;
  r->access_mode = disk->access_mode;
  r->sector_size = disk->sector_size;
  r->device = disk->device;
  r->model = disk->model;
  r->arch = disk->arch;
  r->disk_real_size = disk->disk_real_size;
  r->offset = disk->offset;
  r->description = cache_description;
  r->description_short = cache_description_short;
  r->pread = cache_read;
  r->pwrite = cache_write;
  r->sync = cache_sync;
  r->clean = cache_clean;
  r->data = c;
  return r;
}

}  // namespace kw::tessivar
