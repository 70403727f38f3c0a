// The drive table of a real machine, checked on loop devices made by the test (root only) against
// lsblk and The Sleuth Kit's mmls.
#include "partaccess/TessivarExports.h"

#include "partaccess/DriveAccess.h"
#include "partaccess/DriveEnum.h"
#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

using namespace patest;
using namespace kw::tessivar;

namespace {

// One device as lsblk reports it, with the size in bytes. Model stays empty for a device that has
// none.
struct LsblkRow {
  std::string Name, Model, Type;
  uint64_t Size = 0;
};

// The -P form prints KEY="value" pairs, so empty models and models with spaces still parse. The
// disk comes first and its partitions after it, which lets callers take row 0 as the disk. The
// exit status is not looked at: output without a NAME pair simply gives no rows.
std::vector<LsblkRow> Lsblk(const std::string& device) {
  std::vector<LsblkRow> rows;
  CommandResult r = patest::Run("lsblk -b -P -o NAME,SIZE,MODEL,TYPE '" + device + "'");
  // The pattern itself contains a parenthesis followed by a quote, so the raw string needs the
  // delimiter "re" to avoid ending early.
  std::regex pair(R"re((\w+)="([^"]*)")re");
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    LsblkRow row;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it) {
      std::string key = (*it)[1], value = (*it)[2];
      if (key == "NAME") row.Name = value;
      if (key == "SIZE") row.Size = strtoull(value.c_str(), nullptr, 10);
      if (key == "MODEL") row.Model = value;
      if (key == "TYPE") row.Type = value;
    }
    if (!row.Name.empty()) rows.push_back(row);
  }
  return rows;
}

// Start and length in 512-byte sectors; callers multiply by 512 to compare them with byte values.
struct MmlsEntry {
  uint64_t Start = 0, Length = 0;
};

// Allocated entries of mmls (slots "nnn:nnn"), in table order.
std::vector<MmlsEntry> Mmls(const fs::path& image) {
  std::vector<MmlsEntry> entries;
  CommandResult r = patest::Run("mmls -t dos '" + image.string() + "'");
  // The slot column must be digits, a colon and digits, which drops the rows for metadata and
  // unallocated space, the extended container among them. The three numbers are start, end and
  // length, so a row with 2048, 20479 and 18432 is stored as {2048, 18432}.
  std::regex row(R"(^\d+:\s+\d+:\d+\s+(\d+)\s+(\d+)\s+(\d+)\s)");
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      entries.push_back({std::stoull(m[1].str()), std::stoull(m[3].str())});
  }
  return entries;
}

class LoopDeviceTest : public testing::Test {
 protected:
  // Virtual so that a derived fixture can bring its own partition table; SetUp runs after
  // construction and therefore reaches the override.
  virtual const char* Recipe() const { return kFourPartitionRecipe; }
  void SetUp() override {
    KW_REQUIRE(kwtest::MissingRoot());
    KW_REQUIRE_TOOLS("partx", "lsblk", "mmls");
    fs::path cached = SfdiskImage(Recipe(), 64);
    KW_REQUIRE_BUILT(cached);
    image = dir.Path() / "disk.img";
    // The test works on a copy, because a file system may be written to the loop device and the
    // cached image must stay as it was built.
    ASSERT_EQ(patest::Run("cp --sparse=always '" + cached.string() + "' '" + image.string() + "'").Status, 0);
    loop = std::make_unique<LoopDevice>(image);
    KW_REQUIRE(loop->Missing());
    ASSERT_TRUE(loop->Ok()) << loop->Why();
    ASSERT_TRUE(loop->AddPartitions()) << loop->Why();
    // The four 16-byte entries of the MBR partition table, which start at byte 446 of sector 0.
    mbr = ReadFile(image).substr(446, 64);
  }

  // Members are destroyed in reverse order, so the loop device goes before the folder that holds
  // its image.
  TempDir dir;
  fs::path image;
  std::unique_ptr<LoopDevice> loop;
  std::string mbr;
};

// The export test finds its drive by the partition table it shows, so its table differs from the
// one of the test running beside it.
class LoopExportsTest : public LoopDeviceTest {
 protected:
  const char* Recipe() const override {
    // The primaries touch: 2048 + 18432 = 20480 and 20480 + 22528 = 43008, where the extended
    // partition starts and, having no size, takes the rest. The logical partitions leave gaps
    // before them for their own boot records and are numbered from 5.
    return "label: dos\n"
           "start=2048, size=18432, type=6, bootable\n"
           "start=20480, size=22528, type=7\n"
           "start=43008, type=5\n"
           "start=45056, size=6144, type=b\n"
           "start=53248, size=10240, type=83\n";
  }
};

}  // namespace

TEST_F(LoopDeviceTest, TableAgreesWithLsblkAndMmls) {
  auto lsblk = Lsblk(loop->Device());
  auto mmls = Mmls(image);
  ASSERT_EQ(mmls.size(), 4u) << "two primaries and two logicals";
  ASSERT_FALSE(lsblk.empty());
  std::map<std::string, uint64_t> sizes;
  for (const auto& r : lsblk) sizes[r.Name] = r.Size;

  EnumRoots roots;
  auto rows = EnumerateDrives(0, roots);
  // Partition rows carry the same oIntName as their drive, so the object type is needed to pick
  // the drive's own row.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const tag_localdriveinfo& r) {
    return r.iObjectType == 1 && loop->Device() == r.oIntName;
  });
  ASSERT_NE(it, rows.end()) << loop->Device() << " is not in the table";
  EXPECT_EQ(it->iLength, sizes[loop->Name()]);
  EXPECT_EQ(it->iLogicalSectorSize, 512u);
  std::string model = lsblk[0].Model;
  if (model.empty()) {
    EXPECT_STREQ(it->oExtName, "Drive: Generic Drive; Serial: Unknown; FW: Undefined");
    EXPECT_STREQ(it->oDriveKey, "Generic Drive");
  } else {
    EXPECT_NE(std::string(it->oExtName).find(model), std::string::npos);
  }
  // Partition rows follow their drive: the extended container is left out, numbers run on.
  const char* names[] = {"p1", "p2", "p5", "p6"};
  // The title counts rows while the key keeps the kernel's number: at k = 2 the row is "Partition
  // 3 on ..." with a key ending in p5. The mmls entries leave out the container as well, so index
  // k means the same partition in both lists.
  for (size_t k = 0; k < 4; ++k) {
    const auto& part = *(it + 1 + long(k));
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(part.iObjectType, 3);
    EXPECT_EQ(part.oIntName, loop->Device());
    EXPECT_EQ(part.oDriveKey, loop->Device() + names[k]);
    EXPECT_EQ(std::string(part.oExtName), "Partition " + std::to_string(k + 1) + " on " + it->oExtName);
    EXPECT_EQ(part.iOffset, mmls[k].Start * 512);
    EXPECT_EQ(part.iLength, mmls[k].Length * 512);
    EXPECT_EQ(part.iLength, sizes[loop->Name() + names[k]]);
  }
  // Whatever follows the four partitions must be another whole drive, which rules out a fifth
  // partition row.
  if (it + 5 != rows.end()) {
    EXPECT_EQ((it + 5)->iObjectType, 1);
  }

  // Every other listed disk agrees with lsblk on size and model.
  for (const auto& r : rows) {
    // Other loop devices are skipped, since a test running alongside may attach or detach its own
    // between the enumeration and the lsblk call.
    if (r.iObjectType != 1 || std::string(r.oIntName).rfind("/dev/loop", 0) == 0) continue;
    auto l = Lsblk(std::string("/dev/") + r.oSysName);
    if (l.empty()) continue;
    EXPECT_EQ(r.iLength, l[0].Size) << r.oIntName;
    if (!l[0].Model.empty()) {
      EXPECT_NE(std::string(r.oExtName).find(l[0].Model), std::string::npos) << r.oIntName;
    }
  }
}

TEST_F(LoopExportsTest, ExportsReadTheLoopDevice) {
  auto lsblk = Lsblk(loop->Device());
  std::map<std::string, uint64_t> sizes;
  for (const auto& r : lsblk) sizes[r.Name] = r.Size;
  std::string device = loop->Device(), name = loop->Name(), table = mbr;
  bool canMount = HaveTool("mke2fs") && HaveTool("mount");
  fs::path mountPoint = dir.Path() / "mnt";
  fs::create_directories(mountPoint);

  TempDir home;
  std::string err = RunWithLibrary(home.Path(), [&](Lib& lib, std::string& err) {
    PA_CHECK(err, LIBFN(lib, Init)(0) == 1);
    // Find the drive by the partition table it shows.
    int32_t id = -1;
    // Rows are tried until GetDriveInfo refuses an index. A matching table alone could belong to
    // another disk with the same layout, so the next row must also be this device's p1. If that
    // second call fails, the zeroed info holds an empty name and does not match.
    for (int32_t i = 0; id < 0; ++i) {
      TDriveInfo info{};
      if (!LIBFN(lib, GetDriveInfo)(i, &info)) break;
      if (info.iDriveType != 1) continue;
      TScanThreadParams scan{};
      scan.iDriveId = uint32_t(i);
      scan.iPartitionType = 1;
      if (LIBFN(lib, GetPartitionContent)(&scan) == 1 && memcmp(&scan.oPartitionInfo, table.data(), 64) == 0) {
        TDriveInfo first{};
        LIBFN(lib, GetDriveInfo)(i + 1, &first);
        if (device + "p1" == first.oNameLong) id = i;
      }
    }
    PA_CHECK(err, id >= 0);
    // The row numbers below are all counted from id, so nothing further can be checked without it.
    if (id < 0) return;
    TDriveInfo drive{};
    PA_CHECK(err, LIBFN(lib, GetDriveInfo)(id, &drive) == 1);
    PA_CHECK(err, drive.iDriveType == 1);
    // The export gives the size as text, so the byte count from lsblk goes through the same
    // formatter before the comparison.
    PA_CHECK(err, std::string(drive.iDriveLength) == FormatSizeText(sizes[name]));
    const char* parts[] = {"p1", "p2", "p5", "p6"};
    for (int k = 0; k < 4; ++k) {
      TDriveInfo part{};
      PA_CHECK(err, LIBFN(lib, GetDriveInfo)(id + 1 + k, &part) == 1);
      PA_CHECK(err, part.iDriveType == 3);
      PA_CHECK(err, std::string(part.oNameShort) == "Partition " + std::to_string(k + 1) + " on " + drive.oNameShort);
      PA_CHECK(err, std::string(part.oNameLong) == device + parts[k]);
      PA_CHECK(err, std::string(part.iDriveLength) == FormatSizeText(sizes[name + parts[k]]));
    }
    // A partition row reads its whole drive.
    TScanThreadParams scan{};
    // Row id + 2 is p2, yet the result must be the table in the disk's first sector, not anything
    // read from the start of p2.
    scan.iDriveId = uint32_t(id + 2);
    scan.iPartitionType = 1;
    PA_CHECK(err, LIBFN(lib, GetPartitionContent)(&scan) == 1 && memcmp(&scan.oPartitionInfo, table.data(), 64) == 0);

    // Not in use: no warning. Mounted: the drive and its partitions count as system drives.
    PA_CHECK(err, LIBFN(lib, IsDriveSystemDrive)(id) == 0);
    PA_CHECK(err, LIBFN(lib, IsDriveSystemDrive)(id + 1) == 0);
    // Only p5 is mounted while the questions are about the drive and p1, so a mount on one
    // partition must mark its siblings too.
    if (canMount && patest::Run("mke2fs -q -t ext4 -F '" + device + "p5'").Status == 0 &&
        patest::Run("mount '" + device + "p5' '" + mountPoint.string() + "'").Status == 0) {
      // Both answers are taken while the volume is mounted but checked after umount, so a failed
      // check cannot leave the mount behind and keep the loop device busy.
      int32_t whole = LIBFN(lib, IsDriveSystemDrive)(id);
      int32_t part = LIBFN(lib, IsDriveSystemDrive)(id + 1);
      patest::Run("umount '" + mountPoint.string() + "'");
      PA_CHECK(err, whole == 1);
      PA_CHECK(err, part == 1);
    } else {
      fprintf(stderr, "mounting the loop partition was not possible here; the in-use case was not checked\n");
    }
  });
  EXPECT_EQ(err, "");
}
