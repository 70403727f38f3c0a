// Disk objects over image files and loop devices, the disk list and the sector cache.
#include "partaccess/DiskObject.h"

#include <dirent.h>

#include <cstring>

#include "partaccess/DiskList.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"
#include "PaTestUtil.h"

#include <gtest/gtest.h>

using namespace kw::tessivar;
using namespace patest;

namespace {

// The trace log of this test process, written into a folder of its own.
class TraceCapture {
 public:
  TraceCapture() {
    setenv("XDG_STATE_HOME", FHome.Path().c_str(), 1);
    FOpen = OpenTraceLog();
  }
  ~TraceCapture() { CloseTraceLog(); }
  bool Open() const { return FOpen; }
  std::string Text() const { return ReadFile(TraceFilePath()); }

 private:
  TempDir FHome;
  bool FOpen = false;
};

// Bytes that differ from sector to sector and within a sector.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + i / 509) & 0xFF);
  return s;
}

int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

struct DiskCloser {
  void operator()(disk_record* d) const { free_disk(0, d); }
};
using DiskPtr = std::unique_ptr<disk_record, DiskCloser>;

DiskPtr Open(const fs::path& path, uint32_t mode) {
  return DiskPtr(FileTestAvailability(0, path.c_str(), 0, &i386_arch, mode));
}

std::string ReadAt(disk_record* d, uint64_t offset, uint32_t count, int* result = nullptr) {
  std::string out(count, '\x55');
  const int r = d->pread(0, d, count, out.data(), offset);
  if (result) *result = r;
  return out;
}

class DiskObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    image = dir.Path() / "disk.img";
    content = Pattern(64 * 1024);
    ASSERT_TRUE(WriteFile(image, content));
  }
  TempDir dir;
  fs::path image;
  std::string content;
};

}  // namespace

TEST_F(DiskObjectTest, ImageFileOpensWithItsSizeAndAssumedGeometry) {
  DiskPtr d = Open(image, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->disk_real_size, content.size());
  EXPECT_EQ(d->disk_size, content.size());
  EXPECT_EQ(d->sector_size, 512u);
  EXPECT_EQ(d->last_head, 254u);
  EXPECT_EQ(d->sectors_per_track, 63u);
  EXPECT_EQ(d->device, image.string());
  EXPECT_TRUE(d->model.empty());
  EXPECT_EQ(d->arch, &i386_arch);
  // 128 sectors are less than one cylinder of 255 x 63: the cylinder count stays as it was.
  EXPECT_EQ(d->last_cylinder, 0u);
  EXPECT_EQ(std::string(d->description(d.get())),
            "Disk " + image.string() + " - 65 KB / 64 KiB - CHS 1 255 63 (RO)");
  EXPECT_EQ(std::string(d->description_short(d.get())), "Disk " + image.string() + " - 65 KB / 64 KiB (RO)");
  DiskPtr rw = Open(image, kDiskReadWrite);
  ASSERT_TRUE(rw);
  EXPECT_EQ(std::string(rw->description_short(rw.get())), "Disk " + image.string() + " - 65 KB / 64 KiB");
}

TEST_F(DiskObjectTest, ReadsAlignedUnalignedAtAndPastTheEnd) {
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  DiskPtr d = Open(image, 0);
  ASSERT_TRUE(d);
  const uint64_t size = content.size();
  struct Case {
    uint64_t Offset;
    uint32_t Count;
    int Result;
    std::string Expected;
    bool Bounce;  // passes through the read bounce buffer
  } cases[] = {
      {700, 100, 0, content.substr(700, 100), true},          // sector 1, its bytes 188..287
      {1024, 1024, 0, content.substr(1024, 1024), false},     // whole sectors go straight to the device
      {size - 512, 512, 0, content.substr(size - 512), false},  // the last sector
      {size - 10, 10, 0, content.substr(size - 10), true},
      // Past the end: the missing tail reads as zeros.
      {size - 512, 1024, 0, content.substr(size - 512) + std::string(512, '\0'), false},
      {size - 100, 300, 0, content.substr(size - 100) + std::string(200, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Count));
    d->rbuffer.clear();
    int r = 9;
    EXPECT_EQ(ReadAt(d.get(), c.Offset, c.Count, &r), c.Expected);
    EXPECT_EQ(r, c.Result);
    EXPECT_EQ(d->rbuffer.size(), c.Bounce ? 65536u : 0u);
  }
  // Short reads are told in the trace and counted.
  EXPECT_EQ(d->short_reads, 2u);
  EXPECT_NE(trace.Text().find("Partial read"), std::string::npos) << trace.Text();

  // Wholly beyond the end: -1 without a trace line.
  const std::string before = trace.Text();
  int r = 0;
  ReadAt(d.get(), size, 512, &r);
  EXPECT_EQ(r, -1);
  ReadAt(d.get(), size + 4096, 10, &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(trace.Text(), before);
  EXPECT_EQ(d->short_reads, 2u);
}

TEST_F(DiskObjectTest, BounceBufferGrowsByDoubling) {
  DiskPtr d = Open(image, 0);
  ASSERT_TRUE(d);
  // 40,000 bytes from byte 1 span 79 sectors (40,448 bytes): the 64 KiB buffer holds them.
  EXPECT_EQ(ReadAt(d.get(), 1, 40000), content.substr(1, 40000));
  EXPECT_EQ(d->rbuffer.size(), 65536u);
  std::string big = Pattern(300 * 1024);
  ASSERT_TRUE(WriteFile(image, big));
  DiskPtr b = Open(image, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadAt(b.get(), 3, 200000), big.substr(3, 200000));
  EXPECT_EQ(b->rbuffer.size(), 262144u);
}

TEST_F(DiskObjectTest, WritesAndTheirRefusals) {
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  // Read-only: every write is refused with its trace line and nothing changes.
  DiskPtr ro = Open(image, 0);
  ASSERT_TRUE(ro);
  const std::string bytes(100, 'W');
  EXPECT_EQ(ro->pwrite(0, ro.get(), 100, bytes.data(), 700), -1);
  EXPECT_EQ(ro->pwrite(0, ro.get(), 512, content.data(), 512), -1);
  EXPECT_NE(trace.Text().find("file_nowrite(" ), std::string::npos);
  EXPECT_NE(trace.Text().find("write refused\n"), std::string::npos);
  EXPECT_EQ(ReadFile(image), content);

  // Read/write: an unaligned write keeps the bytes around it.
  DiskPtr rw = Open(image, kDiskReadWrite);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->pwrite(0, rw.get(), 100, bytes.data(), 700), 0);
  EXPECT_EQ(rw->write_used, 1u);
  EXPECT_EQ(rw->sync(0, rw.get()), 0);
  std::string expected = content;
  expected.replace(700, 100, bytes);
  EXPECT_EQ(ReadFile(image), expected);
  // Nothing is written beyond the end: the image would grow.
  EXPECT_EQ(rw->pwrite(0, rw.get(), 1024, bytes.data(), content.size() - 512), -1);
  EXPECT_EQ(fs::file_size(image), content.size());
}

// An image whose last sector is cut short: the read that surrounds an unaligned write comes up short, and
// its zeros must not be written over the device.
TEST_F(DiskObjectTest, ShortReadNeverReachesAWrite) {
  const std::string odd = Pattern(1000);
  ASSERT_TRUE(WriteFile(image, odd));
  DiskPtr rw = Open(image, kDiskReadWrite);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->disk_size, 1000u);
  // Reading still completes the sector with zeros, as the FAT analysis expects.
  int r = 9;
  EXPECT_EQ(ReadAt(rw.get(), 512, 512, &r), odd.substr(512) + std::string(24, '\0'));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(rw->short_reads, 1u);
  const std::string bytes(10, 'W');
  EXPECT_EQ(rw->pwrite(0, rw.get(), 10, bytes.data(), 600), -1);
  EXPECT_EQ(ReadFile(image), odd);
  // The whole sectors before it are still writable.
  EXPECT_EQ(rw->pwrite(0, rw.get(), 10, bytes.data(), 100), 0);
  std::string expected = odd;
  expected.replace(100, 10, bytes);
  EXPECT_EQ(ReadFile(image), expected);
}

TEST_F(DiskObjectTest, OpenRefusals) {
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  EXPECT_FALSE(Open(dir.Path() / "missing.img", 0));
  EXPECT_NE(trace.Text().find("file_test_availability RO failed: "), std::string::npos);
  EXPECT_FALSE(Open(dir.Path() / "missing.img", kDiskReadWrite));
  EXPECT_NE(trace.Text().find("file_test_availability RW failed: "), std::string::npos);
  // A folder is no disk; an empty file has no size.
  EXPECT_FALSE(Open(dir.Path(), 0));
  const fs::path empty = dir.Path() / "empty.img";
  ASSERT_TRUE(WriteFile(empty, std::string()));
  EXPECT_FALSE(Open(empty, 0));
  EXPECT_NE(trace.Text().find("Warning: can't get size for " + empty.string() + "\n"), std::string::npos);
}

TEST(DiskTextTest, SizeUnitsAtTheirBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {10239, "10239 B"},
      {10240, "10 KB / 10 KiB"},
      {10485759, "10485 KB / 10239 KiB"},
      {10485760, "10 MB / 10 MiB"},
      {10737418239ull, "10737 MB / 10239 MiB"},
      {10737418240ull, "10 GB / 10 GiB"},
      {10995116277759ull, "10995 GB / 10239 GiB"},
      {10995116277760ull, "10 TB / 10 TiB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(size_units_text(size), text) << size;
}

TEST(DiskTextTest, ModelFromVendorAndProduct) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ATA     ", "Samsung SSD 860     ", "ATA Samsung SSD 860"},
      {"        ", "QEMU HARDDISK   ", "QEMU HARDDISK"},
      {"", "WDC WD10EZEX", "WDC WD10EZEX"},
      {"", "", ""},
  };
  for (const auto& [vendor, product, model] : cases) EXPECT_EQ(DiskModelText(vendor, product), model) << vendor;
}

TEST(DiskGeometryTest, CylindersFollowTheSize) {
  disk_record d;
  d.last_head = 254;
  d.sectors_per_track = 63;
  d.sector_size = 512;
  d.last_cylinder = 1023;
  d.disk_real_size = 20971520000ull;  // 2549 whole cylinders and a part of one
  update_disk_car_fields(0, &d);
  EXPECT_EQ(d.last_cylinder, 2549u);
  d.disk_real_size = 2549ull * 16065 * 512;
  update_disk_car_fields(0, &d);
  EXPECT_EQ(d.last_cylinder, 2548u);
  EXPECT_EQ(d.disk_size, d.disk_real_size);
  // No size: CHS gives it.
  disk_record chs;
  chs.last_cylinder = 9;
  chs.last_head = 15;
  chs.sectors_per_track = 63;
  chs.sector_size = 512;
  update_disk_car_fields(0, &chs);
  EXPECT_EQ(chs.disk_size, 10ull * 16 * 63 * 512);
}

TEST_F(DiskObjectTest, ListKeepsTheFirstObjectOfAPath) {
  const int fds = OpenFdCount();
  disk_list_node* list = OpenDriveEx(0, nullptr, image.c_str(), 1, &i386_arch, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->prev, nullptr);
  disk_record* first = list->disk;
  EXPECT_EQ(OpenDriveEx(0, list, image.c_str(), 1, &i386_arch, 0), list);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->disk, first);
  EXPECT_EQ(OpenFdCount(), fds + 1) << "the second object is released at once";
  // A device that does not open leaves the list as it is.
  EXPECT_EQ(OpenDriveEx(0, list, (dir.Path() / "none").c_str(), 1, &i386_arch, 0), list);
  EXPECT_EQ(OpenDriveEx(0, nullptr, (dir.Path() / "none").c_str(), 1, &i386_arch, 0), nullptr);
  // A second path is appended.
  const fs::path other = dir.Path() / "other.img";
  ASSERT_TRUE(WriteFile(other, content));
  EXPECT_EQ(OpenDriveEx(0, list, other.c_str(), 1, &i386_arch, kDiskReadWrite), list);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->prev, list);
  EXPECT_EQ(list->next->disk->device, other.string());
  EXPECT_EQ(delete_list_disk(0, list), 0);
  EXPECT_EQ(OpenFdCount(), fds);
  list = OpenDriveEx(0, nullptr, other.c_str(), 1, &i386_arch, kDiskReadWrite);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->disk->pwrite(0, list->disk, 4, "abcd", 0), 0);
  EXPECT_EQ(delete_list_disk(0, list), 1);
}

TEST_F(DiskObjectTest, CacheReadsWhatThePlainObjectReads) {
  const std::string big = Pattern(200 * 1024 + 300);  // the last sector is cut short
  ASSERT_TRUE(WriteFile(image, big));
  for (uint32_t flags : {0u, kCacheSmallReadAhead, kCacheLargeReadAhead}) {
    SCOPED_TRACE(flags);
    DiskPtr plain = Open(image, 0);
    DiskPtr cached(cache_create(Open(image, kDiskReadWrite).release(), flags));
    ASSERT_TRUE(plain && cached);
    EXPECT_EQ(cached->disk_size, plain->disk_size);
    EXPECT_EQ(cached->sector_size, 512u);
    const std::pair<uint64_t, uint32_t> reads[] = {
        {0, 512},     {700, 100},   {600, 9000},  {512, 512},  {40000, 70000}, {30000, 5000},
        {8000, 600},  {204700, 200}, {204000, 1000}, {204800, 300}, {100, 204000}, {0, 512},
    };
    for (const auto& [offset, count] : reads) {
      int rp = 9, rc = 9;
      EXPECT_EQ(ReadAt(cached.get(), offset, count, &rc), ReadAt(plain.get(), offset, count, &rp))
          << offset << "+" << count;
      EXPECT_EQ(rc, rp) << offset << "+" << count;
    }
    int rc = 0;
    ReadAt(cached.get(), big.size() + 1000, 512, &rc);
    EXPECT_EQ(rc, -1);
    // A write drops the cached lines it touches.
    EXPECT_EQ(ReadAt(cached.get(), 1000, 16), big.substr(1000, 16));
    EXPECT_EQ(cached->pwrite(0, cached.get(), 8, "WRITTEN!", 1004), 0);
    EXPECT_EQ(cached->write_used, 1u);
    EXPECT_EQ(ReadAt(cached.get(), 1000, 16), big.substr(1000, 4) + "WRITTEN!" + big.substr(1012, 4));
    EXPECT_EQ(ReadAt(plain.get(), 1000, 16), big.substr(1000, 4) + "WRITTEN!" + big.substr(1012, 4));
    EXPECT_EQ(std::string(cached->description_short(cached.get())), "Disk " + image.string() + " - 205 KB / 200 KiB");
    EXPECT_EQ(cached->pwrite(0, cached.get(), 8, big.data() + 1004, 1004), 0);
  }
}

// Loop devices: the block-device queries and a device that refuses writes.
TEST(DiskLoopTest, LoopDevicesOfTwoSectorSizes) {
  KW_REQUIRE(kwtest::MissingRoot());
  TempDir dir;
  const fs::path image = dir.Path() / "loop.img";
  const std::string content = Pattern(4 * 1024 * 1024);
  ASSERT_TRUE(WriteFile(image, content));
  struct Case {
    const char* Options;
    uint32_t SectorSize;
  } cases[] = {{"", 512}, {"-b 4096", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Options);
    LoopDevice loop(image, c.Options);
    KW_REQUIRE(loop.Missing());
    ASSERT_TRUE(loop.Ok()) << loop.Why();
    DiskPtr d = Open(loop.Device(), 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sector_size, c.SectorSize);
    EXPECT_EQ(d->disk_size, content.size());
    EXPECT_EQ(d->last_head + 1, 255u);
    EXPECT_EQ(d->sectors_per_track, 63u);
    EXPECT_EQ(ReadAt(d.get(), 700, 100), content.substr(700, 100));
    EXPECT_EQ(ReadAt(d.get(), 8192, 8192), content.substr(8192, 8192));
    int r = 0;
    EXPECT_EQ(ReadAt(d.get(), content.size() - 100, 300, &r), content.substr(content.size() - 100) + std::string(200, '\0'));
    EXPECT_EQ(r, 0);
    ReadAt(d.get(), content.size(), 512, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(d->pwrite(0, d.get(), 4, "abcd", 0), -1);
  }
  // A read-only device gives no read/write object at all.
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  LoopDevice ro(image, "-r");
  KW_REQUIRE(ro.Missing());
  ASSERT_TRUE(ro.Ok()) << ro.Why();
  EXPECT_FALSE(Open(ro.Device(), kDiskReadWrite));
  EXPECT_NE(trace.Text().find("file_test_availability RW failed: " + ro.Device()), std::string::npos);
  DiskPtr d = Open(ro.Device(), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(ReadAt(d.get(), 700, 100), content.substr(700, 100));
}
