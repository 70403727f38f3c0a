// The read-only device layer on a real block device: a loop device with 4096-byte logical sectors (needs root;
// skipped elsewhere), read through a physical-drive entry with 512-byte engine sectors.
#include "DevicesTestSupport.h"
#include "platform/KWDeviceIO.h"

using namespace kw;
using namespace kwtest;

namespace {
struct LoopDevice {
  std::string Node, Why;
  explicit LoopDevice(const fs::path& File) {
    const fs::path out = File.string() + ".loop";
    if (Shell("losetup -f --show -r --sector-size 4096 " + Quote(File.string()) + " > " + Quote(out.string()) +
              " 2>&1") == 0) {
      auto text = ReadFile(out);
      Node.assign(text.begin(), text.end());
      while (!Node.empty() && (Node.back() == '\n' || Node.back() == ' ')) Node.pop_back();
    } else {
      Why = "losetup failed: " + ReadTextFile(out);
    }
  }
  ~LoopDevice() {
    if (!Node.empty()) Shell("losetup -d " + Quote(Node));
  }
};
}  // namespace

TEST(PlatformDevice, LoopDeviceWith4096ByteSectors) {
  const fs::path dir = ScratchDir();
  const fs::path file = dir / "medium.bin";
  ASSERT_EQ(Shell("head -c 8388608 /dev/urandom > " + Quote(file.string())), 0);
  LoopDevice loop(file);
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("losetup");
  ASSERT_FALSE(loop.Node.empty()) << loop.Why;
  TReadOnlyDevice dev;
  std::string err;
  ASSERT_TRUE(dev.Open(loop.Node, err)) << err;
  EXPECT_TRUE(dev.IsBlockDevice());
  EXPECT_EQ(dev.SizeInBytes(), 8388608u);
  EXPECT_EQ(dev.LogicalSectorSize(), 4096u);
  EXPECT_GE(dev.PhysicalSectorSize(), 4096u);
  const auto whole = ReadFile(file);
  TDrives d;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
  drive->NTInterface = loop.Node;
  drive->DeviceSectorSize = Integer(dev.LogicalSectorSize());
  drive->SectorSize = 512;
  drive->SectCnt = Int64(dev.SizeInBytes() / dev.LogicalSectorSize());
  d.CreateIndex(false);
  EXPECT_EQ(d.GetSectorsCount(0), 16384);
  for (auto [first, count] : std::vector<std::pair<Cardinal, Cardinal>>{{9, 3}, {6, 10}, {0, 600}, {16383, 1}}) {
    std::vector<uint8_t> buf(size_t(count) * 512);
    ASSERT_TRUE(d.ReadSectors(0, first, count, buf.data(), nullptr)) << first;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), whole.begin() + long(first) * 512)) << first;
  }
  // Past the end of the medium: refused with the range message.
  std::string message;
  d.OnReadSectorError = AbortReads(&message);
  bool cancel = false;
  std::vector<uint8_t> buf(1024);
  EXPECT_FALSE(d.ReadSectors(0, 16383, 2, buf.data(), &cancel));
  EXPECT_EQ(message, "Out of range read attempt.");
}
