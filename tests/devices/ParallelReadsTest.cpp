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
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, Cardinal, const std::string&, bool,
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
