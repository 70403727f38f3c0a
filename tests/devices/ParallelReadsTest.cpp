// Positional reads that several threads make at once: the bytes of the file a device's sectors lie in, for a
// plain dump, a drive's node and a volume on either; a read that fails asks no one and leaves no error
// behind; devices only the tree's path can read have no such reader.
#include "DevicesTestSupport.h"
#include "engine/devices/KWParallelReads.h"

using namespace kw;
using namespace kwtest;

TEST(ParallelReads, TheFilesBytesWithoutAskingAboutFailures) {
  const fs::path dir = ScratchDir();
  const fs::path file = dir / "medium.bin";
  ASSERT_EQ(Shell("head -c " + std::to_string(3000 * 512) + " /dev/urandom > " + Quote(file.string())), 0);
  TDrives d;
  auto* drives = new TST_PhysicalDrives(&d);
  auto* drive = new TST_PhysicalDrive(drives);
  drive->NTInterface = file.string();
  drive->Name = "file drive";
  drive->SectCnt = 2000;  // fewer than the file holds
  auto* absent = new TST_PhysicalDrive(drives);
  absent->NTInterface = (dir / "absent").string();
  absent->SectCnt = 100;
  auto* realigned = new TST_PhysicalDrive(drives);
  realigned->NTInterface = file.string();
  realigned->SectorSize = 4096;
  realigned->DeviceSectorSize = 512;
  realigned->SectCnt = 3000;
  const int image = OpenImage(d, TRawDiskImageReader::DeviceNameFor(file.string()));
  ASSERT_GE(image, 0);
  auto* volumes = new TST_SimpleVolumes(&d);
  auto* volume = new TSL_SimpleVolume(volumes);
  volume->DiskAssigned = true;
  volume->DiskIndex = image;
  volume->VolumeStart = 1000;
  volume->VolumeSize = 1000;
  auto* far = new TSL_SimpleVolume(volumes);
  far->DiskAssigned = true;
  far->DiskIndex = image;
  far->VolumeStart = (Int64(1) << 32) + 10;
  far->VolumeSize = 100;
  d.CreateIndex(false);
  ASSERT_EQ(d.GetItem(image), d.GetItem(volume->DiskIndex));
  int questions = 0;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                            TOnReadSectorErrorAction&) { ++questions; };
  d.LastReadError = "untouched";

  struct Case {
    Integer Index;
    Cardinal First, Count;
    uint64_t FileSector;  // where First lies in the file; none when the read must fail
  };
  constexpr uint64_t kFails = UINT64_MAX;
  const auto indexOf = [&](const TStaticLeaf* Node) {
    for (Integer i = 0; i < d.GetCount(); ++i)
      if (d.GetItem(i) == Node) return i;
    return Integer(-1);
  };
  const Integer drv = indexOf(drive), vol = indexOf(volume);
  const Case cases[] = {
      {image, 0, 3000, 0},        {image, 2990, 20, kFails},   // past the file's end
      {drv, 100, 50, 100},        {drv, 1990, 20, kFails},     // past the drive's size, though the file goes on
      {vol, 5, 100, 1005},        {vol, 1990, 20, kFails},     // past the disk's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("device " + std::to_string(c.Index) + " at " + std::to_string(c.First));
    std::unique_ptr<TParallelSectorReader> reader = OpenParallelReader(d, c.Index);
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> buf(size_t(c.Count) * 512);
    ASSERT_EQ(reader->ReadSectors(c.First, c.Count, buf.data()), c.FileSector != kFails);
    if (c.FileSector != kFails) EXPECT_EQ(buf, DdRead(file, c.FileSector * 512, buf.size()));
  }
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(d.LastReadError, "untouched");

  for (const Integer none : {indexOf(absent), indexOf(realigned), indexOf(far), Integer(99)})
    EXPECT_EQ(OpenParallelReader(d, none), nullptr) << "device " << none;
  TFaultyDrives memory;
  EXPECT_EQ(OpenParallelReader(memory, memory.AddDrive(100, 512, 512)), nullptr) << "a medium without a node";
}

// Positions along a run list of a device's sectors (the free space a volume scan reads): the sectors of the
// runs one after another, a read crossing runs taken piece by piece; a read past the list's end, or into a
// run past the device's end, fails.
TEST(ParallelReads, AlongARunListTheRunsSectorsInTurn) {
  const fs::path file = ScratchDir() / "medium.bin";
  ASSERT_EQ(Shell("head -c " + std::to_string(1000 * 512) + " /dev/urandom > " + Quote(file.string())), 0);
  TDrives d;
  const int image = OpenImage(d, TRawDiskImageReader::DeviceNameFor(file.string()));
  ASSERT_GE(image, 0);
  const TSectorRunList map = {{10, 5}, {100, 1}, {40, 20}, {990, 10}, {1200, 4}};
  std::unique_ptr<TParallelSectorReader> reader = OpenRunListParallelReader(OpenParallelReader(d, image), map, 512);
  ASSERT_NE(reader, nullptr);
  struct Case {
    Cardinal First, Count;
    std::vector<std::pair<uint64_t, uint64_t>> FileSectors;  // (first, count) pieces of the file; none: fails
  };
  const Case cases[] = {
      {0, 5, {{10, 5}}},
      {2, 10, {{12, 3}, {100, 1}, {40, 6}}},  // across three runs
      {5, 1, {{100, 1}}},
      {25, 11, {{59, 1}, {990, 10}}},         // ends with the last readable run
      {30, 10, {}},                           // into the run past the file's end
      {40, 1, {}},                            // past the list's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.First) + ", " + std::to_string(c.Count) + " sectors");
    std::vector<uint8_t> buf(size_t(c.Count) * 512), want;
    ASSERT_EQ(reader->ReadSectors(c.First, c.Count, buf.data()), !c.FileSectors.empty());
    for (const auto& [first, count] : c.FileSectors) {
      const std::vector<uint8_t> piece = DdRead(file, first * 512, count * 512);
      want.insert(want.end(), piece.begin(), piece.end());
    }
    if (!c.FileSectors.empty()) EXPECT_EQ(buf, want);
  }
  EXPECT_EQ(OpenRunListParallelReader(nullptr, map, 512), nullptr) << "no reader of the device, none along its runs";
}
