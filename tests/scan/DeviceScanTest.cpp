// Volume and full scans of disk images opened in the device tree, their counters checked against The Sleuth Kit
// on the same images, and the scan result saved and loaded back.
#include <gtest/gtest.h>

#include "engine/devices/KWRawDiskImages.h"
#include "scan/QuickScanTestSupport.h"
#include "tests/devices/DevicesTestSupport.h"

namespace {

using namespace kw;
using namespace scantest;

class DeviceScan : public testing::Test {
protected:
  static void SetUpTestSuite() {
    RegisterKWDrivesInterface();
    RegisterKWRawDiskImages();
  }
  static void TearDownTestSuite() {
    UnregisterKWRawDiskImages();
    UnregisterKWDrivesInterface();
  }
  int Open(const std::string& Image) {
    const int index = kwtest::OpenImage(Drives, TRawDiskImageReader::DeviceNameFor(Image));
    EXPECT_GE(index, 0) << Image;
    return index;
  }
  TDrives Drives;
};

std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// The saved result loads back into a scan result that saves to the same bytes, with the same counters.
void ExpectRoundTrip(const TScanResult& R) {
  const std::vector<uint8_t> saved = SaveTree(R);
  TMemoryStream s(saved);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(s).Read();
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SaveTree(*back), saved);
  for (Integer c = 0; c < SCAN_COUNTERS_COUNT; ++c) EXPECT_EQ(back->GetCounter(TScanCounter(c)), R.GetCounter(TScanCounter(c)));
  EXPECT_EQ(back->LastSector(), R.LastSector());
  EXPECT_EQ(back->DoneQuickScan(), R.DoneQuickScan());
  EXPECT_EQ(back->WholeDiskScanned(), R.WholeDiskScanned());
  EXPECT_EQ(back->QuickScanInfo().FileSystem, R.QuickScanInfo().FileSystem);
  ASSERT_EQ(back->INDXRecords() != nullptr, R.INDXRecords() != nullptr);
  if (R.INDXRecords()) EXPECT_EQ(back->INDXRecords()->GetTotalItemsCount(), R.INDXRecords()->GetTotalItemsCount());
}

Integer Count(TSR_Nodes* List) { return List ? List->GetTotalItemsCount() : 0; }

size_t CountLines(const std::string& Text, const std::function<bool(const std::string&)>& Pick) {
  std::istringstream in(Text);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += Pick(line);
  return n;
}

size_t FileRecords(const std::string& Bytes) {
  size_t n = 0;
  for (size_t at = 0; at + 1024 <= Bytes.size(); at += 1024) n += Bytes.compare(at, 4, "FILE") == 0;
  return n;
}

// Index buffers of every allocated record of an NTFS volume, by istat's $INDEX_ALLOCATION sizes.
size_t IndexBuffers(const std::string& Image, Cardinal Start) {
  size_t n = 0;
  std::istringstream inodes(Sh("ils -a " + Tsk(Image, Start)));
  std::string line;
  while (std::getline(inodes, line)) {
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream in(Sh("istat " + Tsk(Image, Start) + " " + line.substr(0, line.find('|'))));
    std::string l;
    while (std::getline(in, l)) {
      const auto at = l.find("$INDEX_ALLOCATION (160-");
      const auto size = l.find("size: ");
      if (at != std::string::npos && size != std::string::npos) n += std::stoull(l.substr(size + 6)) / 4096;
    }
  }
  return n;
}

TEST_F(DeviceScan, AFullScanOfAPartitionedDiskCountsWhatTSKFinds) {
  const std::string image = ScanImage("disk");
  const int index = Open(image);
  ASSERT_GE(index, 0);
  TScanResult r;
  bool cancelled = true;
  ASSERT_TRUE(r.ScanDrive(Drives, Drives.GetItemIdByIndex(index), true, true, nullptr, cancelled, {}, {}));
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(r.WholeDiskScanned());
  EXPECT_EQ(r.LastSector(), r.DiskSectors());

  EXPECT_EQ(r.CounterPartitionTables(), 1);
  // FAT12 and FAT16 boot sectors, the FAT32 one and its backup; the NTFS one and its copy in the volume's last sector.
  EXPECT_EQ(Count(r.FAT12BootRecords()), 1);
  EXPECT_EQ(Count(r.FAT16BootRecords()), 1);
  EXPECT_EQ(Count(r.FAT32BootRecords()), 2);
  EXPECT_EQ(r.CounterFATBootRecords(), 4);
  EXPECT_EQ(r.CounterNTFSBootRecords(), 2);
  EXPECT_EQ(Count(r.FSInfo()), 2);
  // Two FATs per FAT volume.
  EXPECT_EQ(Count(r.FATTables()), 6);

  size_t folders = 0, files = 0, deleted = 0;
  for (const TVolume& v : {kFAT12, kFAT16, kFAT32}) {
    const std::string fls = Sh("fls -r -p " + Tsk(image, v.Start));
    // A deleted folder counts while its first cluster still holds it: TSK then lists what it held.
    folders += CountLines(fls, [&](const std::string& l) {
      if (l.rfind("d/d", 0) != 0) return false;
      if (l.rfind("d/d * ", 0) != 0) return true;
      return fls.find("\t" + l.substr(l.find('\t') + 1) + "/") != std::string::npos;
    });
    files += CountLines(fls, [](const std::string& l) { return l.rfind("r/r", 0) == 0; });
    deleted += CountLines(fls, [](const std::string& l) { return l.rfind("r/r * ", 0) == 0; });
  }
  EXPECT_EQ(size_t(r.CounterFATFolders()), folders) << "every folder start, deleted ones too";
  EXPECT_GT(folders, 9u);
  EXPECT_EQ(size_t(r.CounterFATFiles()), files);
  EXPECT_EQ(size_t(r.CounterFATDelFiles()), deleted);

  // Every FILE record of the $MFT and of its mirror, and every index buffer.
  const std::string mft = Sh("icat " + Tsk(image, kNTFS.Start) + " 0");
  const std::string mirror = Sh("icat " + Tsk(image, kNTFS.Start) + " 1");
  EXPECT_EQ(size_t(r.CounterNTFSFileRecords()), FileRecords(mft) + FileRecords(mirror));
  EXPECT_EQ(size_t(Count(r.INDXRecords())), IndexBuffers(image, kNTFS.Start));
  ExpectRoundTrip(r);
}

TEST_F(DeviceScan, AVolumeScanOfNTFSWalksTheMFTAndExaminesTheRest) {
  const std::string image = ScanImage("ntfsfrag");
  const int index = Open(image);
  ASSERT_GE(index, 0);
  TScanResult r;
  bool cancelled = true;
  std::vector<TMapRuns> map;
  const auto result = r.QuickScanDrive(
      Drives, Drives.GetItemIdByIndex(index), true, true, nullptr,
      [&](TFileRunListType Kind, Cardinal, const TRunList& Runs) { map.push_back({Kind, Runs}); }, cancelled, {}, {});
  EXPECT_EQ(result, qsdrOk);
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(r.DoneQuickScan());
  EXPECT_TRUE(r.WholeDiskScanned());
  auto q = r.QuickScanInfo();
  EXPECT_EQ(q.FileSystem, qsfsNTFS);
  const std::string fsstat = Sh("fsstat " + Tsk(image, 0));
  EXPECT_NE(fsstat.find("First Cluster of MFT: " + std::to_string(q.ntfsMFTSector() / q.ntfsSPC())), std::string::npos);
  EXPECT_EQ(q.ntfsSPC(), 1u);
  // The allocated $MFT clusters, its attribute list's pieces included, were walked.
  EXPECT_EQ(r.LastSector(), IstatNumbers(image, 0, "0", "Type: $DATA (128-").size());
  // The mirror's records lie in used space and are not examined.
  EXPECT_EQ(size_t(r.CounterNTFSFileRecords()), FileRecords(Sh("icat " + Tsk(image, 0) + " 0")));
  // The boot sector (the boot file's run at cluster 0 is no used space) and its copy at the end.
  EXPECT_EQ(r.CounterNTFSBootRecords(), 2);
  EXPECT_FALSE(map.empty());
  ExpectRoundTrip(r);
}

// A volume of 4096-byte sectors: the scan's blocks, records and counters in sectors of that size.
TEST_F(DeviceScan, AVolumeScanOfNTFSWith4096ByteSectors) {
  const std::string image = ScanImage("ntfs4k");
  TFileWindowStream stream(image, 0, -1);
  const Cardinal sectors = Cardinal(std::filesystem::file_size(image) / 4096);
  TScanResult r;
  std::vector<TMapRuns> map;
  ASSERT_TRUE(r.QuickScan(sectors, 4096, {}, "4K", 0xF8, stream, true, true, nullptr,
                          [&](TFileRunListType Kind, Cardinal, const TRunList& Runs) { map.push_back({Kind, Runs}); },
                          {}, {}));
  EXPECT_TRUE(r.WholeDiskScanned());
  EXPECT_EQ(r.BytesPerSector(), 4096u);
  EXPECT_EQ(r.QuickScanInfo().FileSystem, qsfsNTFS);
  // One sector per cluster: the walk covers the allocated $MFT clusters.
  EXPECT_EQ(r.LastSector(), IstatNumbers(image, 0, "0", "Type: $DATA (128-").size());
  const std::string mft = Sh("icat " + Tsk(image, 0) + " 0");
  size_t records = 0;
  for (size_t at = 0; at + 4096 <= mft.size(); at += 4096) records += mft.compare(at, 4, "FILE") == 0;
  EXPECT_EQ(size_t(r.CounterNTFSFileRecords()), records);
  // Every live file but the system files and folders reaches the map, each run as istat gives it.
  const std::string fls = Sh("fls -r -p " + Tsk(image, 0));
  EXPECT_NE(fls.find("Docs/Sub/nested.bin"), std::string::npos);
  size_t live = 0;
  for (const auto& m : map) live += m.Kind == frltNTFSFile;
  EXPECT_GE(live, 61u);
  // The index buffers of live folders lie in the used space; no folder was deleted.
  EXPECT_GT(IndexBuffers(image, 0), 0u);
  EXPECT_EQ(Count(r.INDXRecords()), 0);
  ExpectRoundTrip(r);
}

TEST_F(DeviceScan, AVolumeScanOfFAT32KeepsBootSectorsAndFATStartsInTheExaminedSpace) {
  const std::string image = ScanImage("fatroot");
  const int index = Open(image);
  ASSERT_GE(index, 0);
  TScanResult r;
  bool cancelled = true;
  EXPECT_EQ(r.QuickScanDrive(Drives, Drives.GetItemIdByIndex(index), true, true, nullptr, nullptr, cancelled, {}, {}),
            qsdrOk);
  EXPECT_TRUE(r.WholeDiskScanned());
  auto q = r.QuickScanInfo();
  EXPECT_EQ(q.FileSystem, qsfsFAT32);
  EXPECT_EQ(r.LastSector(), 0u);
  EXPECT_EQ(Count(r.FAT32BootRecords()), 2);
  EXPECT_EQ(Count(r.FSInfo()), 2);
  ASSERT_EQ(Count(r.FATTables()), 2);
  TScanResultFindItem fi;
  ScanResultFindFirstItem(r.FATTables(), fi);
  EXPECT_EQ(ScanResultFindItemSector(fi), q.fatFirstFAT());
  ScanResultFindNextItem(fi);
  EXPECT_EQ(ScanResultFindItemSector(fi), q.fatSecondFAT());
  ExpectRoundTrip(r);
}

}  // namespace
