// The read-only device layer: every source is opened for reading only, whoever runs the test (the open flags
// are checked, not the refusal of a write, which root would not get); a real block device (a loop device with
// 4096-byte logical sectors, needs root) read through a physical-drive entry with 512-byte engine sectors.
#include <fcntl.h>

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

// Access modes (O_RDONLY, O_WRONLY or O_RDWR) of this process's open descriptors on Path.
std::vector<int> AccessModesOn(const fs::path& Path) {
  std::vector<int> modes;
  const fs::path want = fs::canonical(Path);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target != want) continue;
    const int flags = fcntl(std::stoi(e.path().filename().string()), F_GETFL);
    if (flags >= 0) modes.push_back(flags & O_ACCMODE);
  }
  return modes;
}

}  // namespace

TEST(PlatformDevice, SourcesAreOpenedForReadingOnly) {
  const fs::path dir = ScratchDir();
  const fs::path file = dir / "medium.bin";
  ASSERT_EQ(Shell("head -c 1048576 /dev/urandom > " + Quote(file.string())), 0);
  ASSERT_TRUE(AccessModesOn(file).empty());
  {
    TReadOnlyDevice dev;
    std::string err;
    ASSERT_TRUE(dev.Open(file.string(), err)) << err;
    EXPECT_EQ(AccessModesOn(file), std::vector<int>{O_RDONLY});
  }
  EXPECT_TRUE(AccessModesOn(file).empty());
  // The read path keeps the handle of a small drive open between reads: read-only too.
  TDrives d;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
  drive->NTInterface = file.string();
  drive->SectCnt = 2048;
  d.CreateIndex(false);
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(d.ReadSectors(0, 7, 1, buf.data(), nullptr));
  EXPECT_EQ(AccessModesOn(file), std::vector<int>{O_RDONLY});
  // So is a raw image read through the image reader.
  TDrives images;
  ASSERT_GE(OpenImage(images, TRawDiskImageReader::DeviceNameFor(file.string())), 0);
  for (int mode : AccessModesOn(file)) EXPECT_EQ(mode, O_RDONLY);
  EXPECT_EQ(AccessModesOn(file).size(), 2u);
}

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
  EXPECT_EQ(AccessModesOn(loop.Node), std::vector<int>{O_RDONLY});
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
