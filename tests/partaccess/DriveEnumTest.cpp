#include "partaccess/DriveEnum.h"

#include "PaTestUtil.h"

#include <gtest/gtest.h>

using namespace kw::tessivar;
using namespace patest;

namespace {

// A made-up /sys, /dev and /proc for the enumeration.
class FakeMachine {
 public:
  FakeMachine() {
    roots.Sys = dir.Path() / "sys";
    roots.Dev = dir.Path() / "dev";
    roots.Proc = dir.Path() / "proc";
    roots.ProbeDevices = false;
    fs::create_directories(roots.Proc / "self");
    WriteFile(roots.Proc / "self" / "mountinfo", "");
    WriteFile(roots.Proc / "swaps", "Filename\tType\tSize\tUsed\tPriority\n");
  }
  fs::path Disk(const std::string& name, uint64_t size, const std::string& dev) {
    fs::path d = roots.Sys / "block" / name;
    fs::create_directories(d / "queue");
    fs::create_directories(d / "holders");
    WriteFile(d / "size", std::to_string(size) + "\n");
    WriteFile(d / "dev", dev + "\n");
    WriteFile(d / "queue" / "logical_block_size", "512\n");
    return d;
  }
  void Partition(const std::string& disk, const std::string& name, int number, uint64_t start, uint64_t size,
                 const std::string& dev) {
    fs::path p = roots.Sys / "block" / disk / name;
    fs::create_directories(p / "holders");
    WriteFile(p / "partition", std::to_string(number) + "\n");
    WriteFile(p / "start", std::to_string(start) + "\n");
    WriteFile(p / "size", std::to_string(size) + "\n");
    WriteFile(p / "dev", dev + "\n");
  }
  void Device(const std::string& disk, const std::string& file, const std::string& text) {
    fs::path d = roots.Sys / "block" / disk / "device";
    fs::create_directories(d);
    WriteFile(d / file, text + "\n");
  }

  TempDir dir;
  EnumRoots roots;
};

}  // namespace

TEST(DriveEnumTest, TableFromSysfs) {
  FakeMachine m;
  m.Disk("sda", 1000215216, "8:0");
  m.Device("sda", "vendor", "ATA     ");
  m.Device("sda", "model", "Samsung SSD 860 ");
  m.Device("sda", "rev", "4B6Q");
  m.Partition("sda", "sda1", 1, 2048, 1000000, "8:1");
  m.Partition("sda", "sda2", 2, 1002048, 2, "8:2");  // extended container
  m.Partition("sda", "sda5", 5, 1004096, 4096, "8:5");
  m.Partition("sda", "sda10", 10, 1010000, 8192, "8:10");
  m.Disk("nvme0n1", 2000409264, "259:0");
  m.Device("nvme0n1", "model", "Samsung SSD 970 EVO Plus 1TB");
  m.Device("nvme0n1", "firmware_rev", "2B2QEXM7");
  m.Disk("vdb", 41943040, "252:16");
  m.Device("vdb", "vendor", "0x1af4");  // a virtio bus id, no model
  m.Disk("sdb", 0, "8:16");  // card reader without a card
  m.Disk("ram0", 8192, "1:0");
  m.Disk("zram0", 8192, "251:0");
  m.Disk("dm-0", 8192, "253:0");
  m.Disk("md0", 8192, "9:0");
  m.Disk("sr0", 2097151, "11:0");
  m.Disk("fd0", 2880, "2:0");
  WriteFile(m.Disk("nvme1c1n1", 2000409264, "259:9") / "hidden", "1\n");  // a multipath path, not a disk
  m.Disk("loop0", 0, "7:0");  // unused
  m.Disk("loop3", 4096, "7:3");  // partscan-less loop without backing file is skipped too
  fs::path loop10 = m.Disk("loop10", 131072, "7:10");
  fs::create_directories(loop10 / "loop");
  WriteFile(loop10 / "loop" / "backing_file", "/images/disk.img\n");
  fs::path loop2 = m.Disk("loop2", 2048, "7:2");
  fs::create_directories(loop2 / "loop");
  WriteFile(loop2 / "loop" / "backing_file", "/images/small.img\n");

  auto rows = EnumerateDrives(0, m.roots);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.oExtName);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Samsung SSD 970 EVO Plus 1TB, 2B2QEXM7",
                       "ATA, Samsung SSD 860, 4B6Q",
                       "Partition 1 on ATA, Samsung SSD 860, 4B6Q",
                       "Partition 2 on ATA, Samsung SSD 860, 4B6Q",
                       "Partition 3 on ATA, Samsung SSD 860, 4B6Q",
                       "Drive: Generic Drive; Serial: Unknown; FW: Undefined",
                       "Drive: Generic Drive; Serial: Unknown; FW: Undefined",
                       "Drive: Generic Drive; Serial: Unknown; FW: Undefined",
                   }));
  ASSERT_EQ(rows.size(), 8u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].iIndex, int32_t(i));
  std::string dev = m.roots.Dev.string();
  EXPECT_EQ(rows[1].iObjectType, 1);
  EXPECT_EQ(rows[1].oIntName, dev + "/sda");
  EXPECT_STREQ(rows[1].oDriveKey, "ATA, Samsung SSD 860, 4B6Q");
  EXPECT_EQ(rows[1].iLength, 1000215216ull * 512);
  EXPECT_EQ(rows[1].iOffset, 0u);
  EXPECT_EQ(rows[3].iObjectType, 3);
  EXPECT_EQ(rows[3].oIntName, dev + "/sda");  // a partition row opens its whole drive
  EXPECT_EQ(rows[3].oDriveKey, dev + "/sda5");
  EXPECT_EQ(rows[3].iOffset, 1004096ull * 512);
  EXPECT_EQ(rows[3].iLength, 4096ull * 512);
  EXPECT_STREQ(rows[3].oSysName, "sda");
  EXPECT_EQ(rows[5].oIntName, dev + "/vdb");
  EXPECT_STREQ(rows[5].oDriveKey, "Generic Drive");
  EXPECT_EQ(rows[6].oIntName, dev + "/loop2");  // loop devices last, in number order
  EXPECT_EQ(rows[7].oIntName, dev + "/loop10");
  EXPECT_EQ(rows[7].iLength, 131072ull * 512);

  EnumRoots missing = m.roots;
  missing.Sys = m.dir.Path() / "nothing";
  EXPECT_TRUE(EnumerateDrives(0, missing).empty());
}

TEST(DriveEnumTest, DisksInUse) {
  FakeMachine m;
  m.Disk("sda", 1000000, "8:0");
  m.Partition("sda", "sda1", 1, 2048, 100000, "8:1");
  m.Disk("sdb", 1000000, "8:16");
  m.Partition("sdb", "sdb1", 1, 2048, 100000, "8:17");
  m.Disk("sdc", 1000000, "8:32");
  m.Disk("sdd", 1000000, "8:48");
  m.Partition("sdd", "sdd2", 2, 2048, 100000, "8:50");
  m.Disk("sde", 1000000, "8:64");
  m.Disk("sdf", 1000000, "8:80");
  m.Partition("sdf", "sdf3", 3, 2048, 100000, "8:83");
  WriteFile(m.roots.Proc / "self" / "mountinfo",
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "30 22 0:25 / /proc rw - proc proc rw\n"
            "31 22 0:42 /@home /home rw,relatime - btrfs " + (m.roots.Dev / "sdf3").string() + " rw,space_cache\n");
  WriteFile(m.roots.Proc / "swaps",
            "Filename\tType\tSize\tUsed\tPriority\n" + (m.roots.Dev / "sdc").string() + "\tpartition\t1000\t0\t-2\n");
  // sdd2 is a member of a device-mapper target.
  fs::create_directories(m.roots.Sys / "block" / "sdd" / "sdd2" / "holders" / "dm-0");

  EXPECT_TRUE(DiskInUse(m.roots, "sda"));   // mounted partition
  EXPECT_FALSE(DiskInUse(m.roots, "sdb"));  // 8:17 is not 8:1
  EXPECT_TRUE(DiskInUse(m.roots, "sdc"));   // active swap on the whole disk
  EXPECT_TRUE(DiskInUse(m.roots, "sdd"));   // holder on a partition
  EXPECT_FALSE(DiskInUse(m.roots, "sde"));
  EXPECT_TRUE(DiskInUse(m.roots, "sdf"));   // btrfs: anonymous number, named by its source
  EXPECT_FALSE(DiskInUse(m.roots, ""));
}

TEST(DriveEnumTest, ThisMachinesRootDiskIsInUse) {
  EnumRoots roots;
  roots.ProbeDevices = false;
  // The disk that holds "/" (when it is a block device) must answer in use.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string majmin;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream f(line);
    std::string id, parent, mm, root, point;
    f >> id >> parent >> mm >> root >> point;
    if (point == "/") majmin = mm;
  }
  std::string disk;
  std::error_code ec;
  if (!majmin.empty() && majmin.rfind("0:", 0) != 0) {
    fs::path link = fs::canonical("/sys/dev/block/" + majmin, ec);
    if (!ec) disk = fs::exists(link / "partition") ? link.parent_path().filename().string() : link.filename().string();
    if (!IsListedDisk(roots, disk)) disk.clear();
  }
  // Where "/" is on no listed disk (an overlay, a network or LVM root), a disk of the test's own stands in:
  // a loop device, in use once its volume is mounted.
  TempDir dir;
  std::unique_ptr<LoopDevice> loop;
  std::unique_ptr<kwtest::TMount> mount;
  if (disk.empty()) {
    KW_REQUIRE(kwtest::MissingRoot());
    KW_REQUIRE_TOOLS("losetup", "mke2fs", "mount");
    const fs::path image = dir.Path() / "disk.img";
    CommandResult r = patest::Run("truncate -s 8M '" + image.string() + "' && mke2fs -q -F -t ext2 '" + image.string() + "'");
    ASSERT_EQ(r.Status, 0) << r.Output;
    loop = std::make_unique<LoopDevice>(image);
    ASSERT_TRUE(loop->Ok()) << loop->Why();
    disk = loop->Name();
    ASSERT_TRUE(IsListedDisk(roots, disk)) << disk;
    EXPECT_FALSE(DiskInUse(roots, disk)) << disk << " before its volume is mounted";
    mount = std::make_unique<kwtest::TMount>(loop->Device(), dir.Path() / "mnt");
    ASSERT_TRUE(mount->Ok()) << mount->Why();
  }
  EXPECT_TRUE(DiskInUse(roots, disk)) << disk;
}
