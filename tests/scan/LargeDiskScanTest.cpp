// The full scan and its result lists on a disk of more than 2^32 sectors: volumes planted past the 32-bit
// sector numbers are found at their own sectors, the lists keep them through the sort, the search and the
// session stream, and a reader without the large-disk classes refuses such a stream instead of loading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "engine/devices/KWFilesStreams.h"
#include "engine/files/KWRawFilesProcessing.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"
#include "tests/carving/PhotoFiles.h"
#include "tests/common/Require.h"
#include "tests/devices/DevicesTestSupport.h"
#include "tests/scan/LargeDiskTestSupport.h"
#include "tests/scan/QuickScanTestSupport.h"
#include "tests/scan/ScanTestSupport.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

using namespace kw;
using namespace kwtest;

namespace {

std::vector<TSector> Sectors(TSR_Nodes* List) {
  std::vector<TSector> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  return out;
}

// Every list of a scan result by class name, with its sectors.
std::map<std::string, std::vector<TSector>> Lists(const TScanResult& R) {
  std::map<std::string, std::vector<TSector>> out;
  for (Integer i = 0; i < R.GetChildrensCount(); ++i)
    if (auto* list = dynamic_cast<TSR_Nodes*>(R.GetChildren(i))) out[list->GetStaticClass().ClassName] = Sectors(list);
  return out;
}

uint64_t FsstatNumber(const std::string& Text, const std::string& Name) {
  const size_t at = Text.find(Name + ":");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(Text.substr(at + Name.size() + 1), nullptr, 0);
}

// A FAT32 volume starting 2048 sectors past 2^32, an NTFS one after it; the scan covers the region around both
// on a 3 TiB disk, as it covers the whole disk.
struct TFarScan {
  TSector FATStart = kPast32 + 2048, NTFSStart = 0, FATSectors = 0, NTFSSectors = 0;
  std::string FATImage, NTFSImage;
  TPlantedDrives Drives;
  TScanResult Result;

  void Run() {
    FATImage = SmallFAT32Image();
    NTFSImage = SmallNTFSImage();
    std::vector<uint8_t> fat = ReadFile(FATImage), ntfs = ReadFile(NTFSImage);
    FATSectors = fat.size() / 512;
    NTFSSectors = ntfs.size() / 512;
    NTFSStart = FATStart + FATSectors + 2048;
    Drives.AddDisk(kLargeDiskSectors);
    Drives.Plant(FATStart, std::move(fat));
    Drives.Plant(NTFSStart, std::move(ntfs));
    TDiskStream stream(&Drives, 0);
    ResetRecorder().KeepBytes = false;
    Result.Scan(Int64(kLargeDiskSectors), 512, Drives.GetItemIdByIndex(0), "far", 0xF8, false, stream, true, true,
                nullptr, {}, {}, kPast32 - 256, NTFSStart + NTFSSectors + 256);
  }
};

}  // namespace

TEST(LargeDiskScan, VolumesPast32BitSectorsAtTheirOwnStart) {
  KW_REQUIRE_TOOLS("mkntfs", "mkfs.fat", "fsstat");
  TFarScan s;
  s.Run();
  const TScanResult& r = s.Result;
  EXPECT_EQ(r.DiskSectors(), kLargeDiskSectors);
  EXPECT_EQ(r.LastSector(), s.NTFSStart + s.NTFSSectors + 256);
  EXPECT_FALSE(r.WholeDiskScanned());
  // Boot sectors and their copies: FAT32 keeps one in its sector 6, NTFS in its last sector.
  EXPECT_EQ(Sectors(r.FAT32BootRecords()), (std::vector<TSector>{s.FATStart, s.FATStart + 6}));
  EXPECT_EQ(Sectors(r.NTFSBootRecords()), (std::vector<TSector>{s.NTFSStart, s.NTFSStart + s.NTFSSectors - 1}));
  // Where The Sleuth Kit puts the FATs and the MFT, counted from each volume's start.
  const std::string fatInfo = ShellOut("fsstat " + Quote(s.FATImage));
  const std::string ntfsInfo = ShellOut("fsstat " + Quote(s.NTFSImage));
  const TSector firstFAT = s.FATStart + FsstatNumber(fatInfo, "* FAT 0");
  const std::vector<TSector> tables = Sectors(r.FATTables());
  EXPECT_NE(std::find(tables.begin(), tables.end(), firstFAT), tables.end()) << fatInfo;
  const TSector mft = s.NTFSStart + FsstatNumber(ntfsInfo, "First Cluster of MFT") * 8;
  const std::vector<TSector> sys = Sectors(r.NTFSSysFiles());
  ASSERT_FALSE(sys.empty());
  EXPECT_EQ(sys.front(), mft) << ntfsInfo;
  // Nothing found lies outside the two volumes, and the search finds each volume's start.
  for (const auto& [name, sectors] : Lists(r))
    for (TSector v : sectors)
      EXPECT_TRUE((v >= s.FATStart && v < s.FATStart + s.FATSectors) ||
                  (v >= s.NTFSStart && v < s.NTFSStart + s.NTFSSectors))
          << name << " " << v;
  TScanResultFindItem fi;
  ASSERT_NE(ScanResultFindFirstItemFromSector(r.NTFSBootRecords(), kPast32, fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(fi), s.NTFSStart);
  // The record keeps the low word; the list gives the whole sector.
  EXPECT_EQ(static_cast<const TNTFSBootRecord_*>(fi.ItemsArray->GetItems(fi.ItemIndex))->Sector,
            Cardinal(s.NTFSStart & 0xFFFFFFFFu));
}

// The session stream of such a result carries the large-disk classes, comes back with the same sectors and
// the same bytes, and goes on taking items; without those classes the stream is refused.
TEST(LargeDiskScan, SessionStreamKeepsSectorsPast32Bits) {
  KW_REQUIRE_TOOLS("mkntfs", "mkfs.fat");
  TFarScan s;
  s.Run();
  const std::vector<uint8_t> bytes = SaveTree(s.Result);
  EXPECT_EQ(&s.Result.GetStaticClass(), &TScanResult::WideClass);

  TMemoryStream in(bytes);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->DiskSectors(), kLargeDiskSectors);
  EXPECT_EQ(back->LastSector(), s.Result.LastSector());
  EXPECT_EQ(Lists(*back), Lists(s.Result));
  EXPECT_EQ(SaveTree(*back), bytes);
  // The resident data of the system files is read from its own sector, past 2^32 like its record.
  auto residents = [](TScanResult& R) {
    std::vector<TSector> out;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(R.NTFSSysFiles(), fi); p; p = ScanResultFindNextItem(fi))
      for (const auto& d : static_cast<const TNTFSSysFile*>(p)->DataStreams)
        if (d.Resident()) out.push_back(d.Sector());
    return out;
  };
  const std::vector<TSector> resident = residents(s.Result);
  ASSERT_FALSE(resident.empty());
  for (TSector v : resident) EXPECT_GE(v, s.NTFSStart);
  EXPECT_EQ(residents(*back), resident);
  ASSERT_NE(back->FATTables(), nullptr);
  back->FATTables()->Add(kLargeDiskSectors - 1, 512, nullptr);
  EXPECT_EQ(Sectors(back->FATTables()).back(), kLargeDiskSectors - 1);

  // An older reader knows neither class: it stops at the first one.
  for (const TStaticClass* wide : {&TST_IntermediateNode::WideClass, &TScanResult::WideClass}) {
    UnregisterStaticClass(*wide);
    TMemoryStream again(bytes);
    EXPECT_ANY_THROW(TStaticReader(again).Read()) << wide->Code;
    RegisterStaticClass(*wide);
  }
}

// The carved JPEG images of a result: each one's whole sector, with its runs at their whole sectors.
std::vector<std::pair<TSector, std::vector<TRawItemRun>>> CarvedPictures(TScanResult& R) {
  std::vector<std::pair<TSector, std::vector<TRawItemRun>>> out;
  TSR_RawFileType* type = nullptr;
  for (Integer i = 0; R.RawFiles() && i < R.RawFiles()->GetChildrensCount(); ++i)
    if (auto* t = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i)); t && t->Description() == "JPEG images")
      type = t;
  if (!type || !type->SignaturesList()) return out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(type->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi)) {
    const auto* leaf = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray);
    const auto& item = *static_cast<const TRawFileListItem*>(p);
    EXPECT_EQ(leaf->GetItemWholeSector(item), ScanResultFindItemSector(fi));
    out.push_back({ScanResultFindItemSector(fi), leaf->GetItemWholeRuns(item)});
  }
  return out;
}

// One picture below 2^32 and the same one past it: the carvers are offered the sectors on both sides, the
// list keeps each at its own sector and runs, the session stream keeps them under the large-disk leaf class
// (refused without it), and the raw-files processing of a volume past 2^32 reads the picture's bytes back.
TEST(LargeDiskScan, CarvedFilesPast32BitSectorsAtTheirOwnSectors) {
  KW_REQUIRE_TOOLS("convert");
  SetUpCheckers();
  // The other tests here scan without carvers.
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } const unregister;
  const std::string jpeg = Fixture("large-disk-jpeg", JpegBaseline().Command);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<uint8_t> picture = ReadFile(jpeg);
  std::vector<uint8_t> planted = picture;
  planted.resize((planted.size() + 511) / 512 * 512, 0);
  const TSector below = kPast32 - 3000, far = kPast32 + 5000, end = far + planted.size() / 512 + 256;
  TPlantedDrives drives;
  drives.AddDisk(kLargeDiskSectors);
  drives.Plant(below, planted);
  drives.Plant(far, planted);
  TDiskStream stream(&drives, 0);
  ResetRecorder().KeepBytes = false;
  TScanResult r;
  r.Scan(Int64(kLargeDiskSectors), 512, drives.GetItemIdByIndex(0), "carved", 0xF8, false, stream, true, true,
         nullptr, {}, {}, below - 1000, end);

  const auto found = CarvedPictures(r);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, below);
  EXPECT_EQ(found[1].first, far);
  ASSERT_FALSE(found[0].second.empty());
  ASSERT_EQ(found[1].second.size(), found[0].second.size());
  for (size_t k = 0; k < found[0].second.size(); ++k) {
    const TRawItemRun &a = found[0].second[k], &b = found[1].second[k];
    EXPECT_EQ(b.Sector - far, a.Sector - below) << k;
    EXPECT_EQ(b.Count, a.Count) << k;
    EXPECT_EQ(b.OffsetInFile, a.OffsetInFile) << k;
  }

  const std::vector<uint8_t> bytes = SaveTree(r);
  std::unique_ptr<TStaticTree> loaded;
  {
    TMemoryStream in(bytes);
    loaded = TStaticReader(in).Read();
  }
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  const auto again = CarvedPictures(*back);
  ASSERT_EQ(again.size(), found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(again[i].first, found[i].first);
    ASSERT_EQ(again[i].second.size(), found[i].second.size());
    for (size_t k = 0; k < found[i].second.size(); ++k) EXPECT_EQ(again[i].second[k].Sector, found[i].second[k].Sector);
  }
  EXPECT_EQ(SaveTree(*back), bytes);
  UnregisterStaticClass(TSL_RawFilesListArray::WideClass);
  {
    TMemoryStream in(bytes);
    EXPECT_ANY_THROW(TStaticReader(in).Read());
  }
  RegisterStaticClass(TSL_RawFilesListArray::WideClass);

  // A volume of 4 KiB clusters from 4000 sectors before the far picture: it is its one carved file, at its cluster.
  const TSector zero = far - 4000;
  TRunList busy;
  bool cancel = false;
  TRawFilesProcessor p;
  p.Process(zero, 8, 512, 1u << 20, busy, back->RawFiles(), stream, Int64(64) << 20, nullptr, nullptr, cancel);
  ASSERT_EQ(p.GetFilesCount(), 1);
  const TRawFile file = p.GetFiles(0);
  ASSERT_FALSE(file.RunList.empty());
  EXPECT_EQ(file.RunList[0].LCN, 500u);
  ASSERT_GE(file.Size, Int64(picture.size()));
  TKWRunListFileStream read(u"", 0, 0, 0, &stream, false, zero, 8, file.RunList, TRunListHoles::None, file.Size, 512);
  std::vector<uint8_t> got(size_t(file.Size));
  ASSERT_EQ(read.Read64(got.data(), file.Size), file.Size);
  got.resize(picture.size());
  EXPECT_TRUE(got == picture) << "the bytes read through the volume differ from the picture";
}

// A result of a disk under 2^32 sectors stores none of the large-disk classes: its stream is as it always was.
TEST(LargeDiskScan, SmallDiskStreamHasNoLargeDiskClass) {
  TPlantedDrives drives;
  drives.AddDisk(0xFFFFFFFFull);
  std::vector<uint8_t> boot(512, 0);
  boot[0] = 0xF8;
  boot[1] = boot[2] = 0xFF;  // the start of a FAT
  drives.Plant(0xFFFFFF00ull, boot);
  TDiskStream stream(&drives, 0);
  ResetRecorder().KeepBytes = false;
  TScanResult r;
  r.Scan(0xFFFFFFFFll, 512, drives.GetItemIdByIndex(0), "small", 0xF8, false, stream, true, true, nullptr, {}, {},
         0xFFFFF000ull, ~TSector{0});
  EXPECT_TRUE(r.WholeDiskScanned());
  EXPECT_EQ(Sectors(r.FATTables()), (std::vector<TSector>{0xFFFFFF00ull}));
  EXPECT_EQ(&r.GetStaticClass(), &TScanResult::Class);
  const std::vector<uint8_t> bytes = SaveTree(r);
  for (Word code : {CLSCD_WideIntermediateNode, CLSCD_ScanResultWide}) {
    const uint8_t record[] = {0x01, 0x00, uint8_t(code & 0xFF), uint8_t(code >> 8)};
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(record), std::end(record)), bytes.end()) << code;
  }
}

// Records of three high words added out of order, across leaves: the sort puts each where its whole sector
// says, the search finds the lower bound of any sector, and the stream brings every sector back.
TEST(LargeDiskList, SortSearchAndStreamAcrossHighWords) {
  std::mt19937_64 rng(5);
  std::vector<TSector> values(3500);
  for (auto& v : values) v = (rng() % 3) << 32 | (rng() & 0xFFFFFFFFu);
  values[7] = values[3];  // a duplicate
  TSR_FATFolders list;
  std::vector<Byte> folder(512, 0);
  for (TSector v : values) list.Add(v, 512, folder.data());
  EXPECT_EQ(Sectors(&list), values);
  list.SortBySector();
  std::vector<TSector> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Sectors(&list), sorted);
  for (TSector probe : {TSector{0}, sorted[0], sorted[1000], sorted[1000] + 1, kPast32, kPast32 * 2 - 1,
                        sorted.back(), sorted.back() + 1}) {
    TScanResultFindItem fi;
    const auto lb = std::lower_bound(sorted.begin(), sorted.end(), probe);
    void* p = ScanResultFindFirstItemFromSector(&list, probe, fi);
    ASSERT_EQ(p == nullptr, lb == sorted.end()) << probe;
    if (p) EXPECT_EQ(ScanResultFindItemSector(fi), *lb) << probe;
  }
  const std::vector<uint8_t> bytes = SaveTree(list);
  TMemoryStream in(bytes);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* back = dynamic_cast<TSR_FATFolders*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Sectors(back), sorted);
  EXPECT_EQ(SaveTree(*back), bytes);
}

// A sparse file of 3 TiB holding a FAT32 volume across sector 2^32 and an NTFS one past it: the scan reads the
// sectors below 2^32 through several threads and those past it through the stream, and finds what the same
// disk of the tests' own gives.
TEST(LargeDiskScan, SparseFileAcrossTheBoundary) {
  KW_REQUIRE_TOOLS("mkntfs", "mkfs.fat", "dd");
  const std::string fat = SmallFAT32Image(), ntfs = SmallNTFSImage();
  const TSector fatStart = kPast32 - 40000, ntfsStart = kPast32 + 100000;
  const TSector ntfsSectors = ReadFile(ntfs).size() / 512, end = ntfsStart + ntfsSectors + 256;
  const fs::path file = ScratchDir() / "3t.img";
  ASSERT_EQ(Shell("truncate -s 3T " + Quote(file.string()) + " && dd if=" + Quote(fat) + " of=" +
                  Quote(file.string()) + " bs=512 seek=" + std::to_string(fatStart) +
                  " conv=notrunc status=none && dd if=" + Quote(ntfs) + " of=" + Quote(file.string()) +
                  " bs=512 seek=" + std::to_string(ntfsStart) + " conv=notrunc status=none"),
            0);
  TScanResult onFile;
  {
    TFileStream64 stream(file.string(), fmOpenRead);
    ResetRecorder().KeepBytes = false;
    onFile.Scan(Int64(kLargeDiskSectors), 512, {1}, "sparse", 0xF8, false, stream, true, true, nullptr, {}, {},
                kPast32 - 50000, end);
  }
  EXPECT_EQ(onFile.LastSector(), end);
  EXPECT_EQ(Sectors(onFile.FAT32BootRecords()), (std::vector<TSector>{fatStart, fatStart + 6}));
  EXPECT_EQ(Sectors(onFile.NTFSBootRecords()), (std::vector<TSector>{ntfsStart, ntfsStart + ntfsSectors - 1}));

  TPlantedDrives drives;
  drives.AddDisk(kLargeDiskSectors);
  drives.Plant(fatStart, ReadFile(fat));
  drives.Plant(ntfsStart, ReadFile(ntfs));
  TDiskStream stream(&drives, 0);
  TScanResult planted;
  planted.Scan(Int64(kLargeDiskSectors), 512, {1}, "planted", 0xF8, false, stream, true, true, nullptr, {}, {},
               kPast32 - 50000, end);
  EXPECT_EQ(Lists(onFile), Lists(planted));
}

namespace {

// One NTFS volume of more than 2^32 sectors over a whole disk, its files and MFT records past 2^32
// (tests/fixtures/make_large_volume.sh, cached with the end-to-end tests' fixtures).
TEST(LargeDiskScan, VolumeScanOfAnNTFSVolumePast32BitSectors) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("sgdisk", "mkntfs", "ntfs-3g", "ntfsfallocate", "ntfsinfo", "icat", "istat", "losetup");
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_large_volume.sh";
  const std::string kind = std::to_string(0x100001000ull);
  const fs::path dir = CachedFixture(KW_FIXTURE_DIR, "large-volume-" + kind, ReadTextFile(script) + "|" + kind,
                                     [&](const fs::path&, const fs::path& Out, std::string& Why) {
                                       return ShellStep("bash " + Quote(script) + " " + Quote(Out.string()) + " " + kind, Why);
                                     });
  KW_REQUIRE_BUILT(dir);
  // "NTFS <TAB> start <TAB> sectors"
  std::istringstream volume(ReadTextFile(dir / "volumes.txt"));
  std::string fs;
  uint64_t start = 0, sectors = 0;
  ASSERT_TRUE(volume >> fs >> start >> sectors);
  ASSERT_GT(sectors, kPast32);
  scantest::TFileWindowStream stream((dir / "disk.img").string(), Int64(start * 512), Int64(sectors * 512));
  TScanResult r;
  ASSERT_TRUE(r.QuickScan(Int64(sectors), 512, TItemID{}, "large volume", 0xF8, stream, true, true, nullptr, nullptr,
                          {}, {}));
  EXPECT_TRUE(r.DoneQuickScan());
  EXPECT_TRUE(r.WholeDiskScanned());
  // Every removed file's record is found: 116 files, their records past the 2^32 sectors of the disk too.
  EXPECT_GE(r.CounterNTFSDelFiles(), 116);
  const std::vector<uint8_t> bytes = SaveTree(r);
  TMemoryStream in(bytes);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->DiskSectors(), sectors);
  EXPECT_EQ(Lists(*back), Lists(r));
  EXPECT_EQ(SaveTree(*back), bytes);
}

}  // namespace

// The bytes of a carved file as its whole runs place them on the disk, cut to Size.
std::vector<uint8_t> CarvedBytes(TPlantedDrives& Drives, const std::vector<TRawItemRun>& Runs, Int64 Size) {
  std::vector<uint8_t> out(size_t(std::max<Int64>(Size, 0)), 0);
  for (const TRawItemRun& r : Runs) {
    std::vector<uint8_t> sectors(size_t(r.Count) * 512);
    if (!Drives.ReadSectors_Physical(0, r.Sector, r.Count, sectors.data())) return {};
    const size_t at = size_t(r.OffsetInFile) * 512;
    if (at < out.size()) std::memcpy(out.data() + at, sectors.data(), std::min(sectors.size(), out.size() - at));
  }
  return out;
}

// Three pictures around sector 2^32 (the followed JPEG format, and MP3, which wants every sector, among the
// carvers): one ending below it, one across it and one past it. Each is carved whole at its own sectors and its
// runs keep their whole sectors through the session stream.
TEST(LargeDiskScan, CarvedFileAcrossAMultipleOf2To32ComesOutWhole) {
  KW_REQUIRE_TOOLS("convert", "cjpeg");
  SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } const unregister;
  const std::vector<uint8_t> pictures[] = {PhotoFile(JpegBaseline()), PhotoFile(JpegProgressive()),
                                           PhotoFile(JpegRestarts())};
  for (const auto& p : pictures) ASSERT_GT(p.size(), 20u * 512);
  const TSector starts[] = {kPast32 - 3000, kPast32 - 40, kPast32 + 5000};
  TPlantedDrives drives;
  drives.AddDisk(kPast32 + 65536);
  for (size_t i = 0; i < 3; ++i) drives.Plant(starts[i], pictures[i]);
  TDiskStream stream(&drives, 0);
  ResetRecorder().KeepBytes = false;
  TScanResult r;
  r.Scan(Int64(kPast32 + 65536), 512, drives.GetItemIdByIndex(0), "across", 0xF8, false, stream, true, true, nullptr,
         {}, {}, kPast32 - 5000, kPast32 + 8000);

  auto check = [&](TScanResult& R, const char* Where) {
    SCOPED_TRACE(Where);
    TSR_RawFileType* type = nullptr;
    for (Integer i = 0; R.RawFiles() && i < R.RawFiles()->GetChildrensCount(); ++i)
      if (auto* t = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i)); t && t->Description() == "JPEG images")
        type = t;
    ASSERT_TRUE(type && type->SignaturesList());
    std::vector<TSector> firsts;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(type->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi)) {
      const auto* leaf = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray);
      const auto& item = *static_cast<const TRawFileListItem*>(p);
      const TSector first = leaf->GetItemWholeSector(item);
      firsts.push_back(first);
      const size_t k = size_t(std::find(std::begin(starts), std::end(starts), first) - std::begin(starts));
      ASSERT_LT(k, 3u) << first;
      ASSERT_EQ(item.Kind, rikRunListAndLength);
      const Int64 size = Int64{item.fLength};  // a packed field
      EXPECT_EQ(size, Int64(pictures[k].size())) << first;
      const std::vector<TRawItemRun> runs = leaf->GetItemWholeRuns(item);
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.front().Sector, first);
      EXPECT_TRUE(CarvedBytes(drives, runs, size) == pictures[k]) << "picture at " << first;
    }
    EXPECT_EQ(firsts, std::vector<TSector>(std::begin(starts), std::end(starts)));
  };
  check(r, "scanned");
  const std::vector<uint8_t> bytes = SaveTree(r);
  std::unique_ptr<TStaticTree> loaded;
  {
    TMemoryStream in(bytes);
    loaded = TStaticReader(in).Read();
  }
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  check(*back, "loaded");
  EXPECT_EQ(SaveTree(*back), bytes);
}

// A carved file of two runs on either side of sector 2^32, its first below: the list gives the second run past
// 2^32, keeps it so through the stream, and stores the leaf under the large-disk leaf class, which a reader
// without it refuses (it would take the low word for the whole sector).
TEST(LargeDiskList, FragmentedFileAcross2To32KeepsItsRuns) {
  // The result of a 3 TiB disk, of a few sectors scanned without carvers.
  TPlantedDrives drives;
  drives.AddDisk(kLargeDiskSectors);
  TDiskStream stream(&drives, 0);
  ResetRecorder().KeepBytes = false;
  TScanResult result;
  result.Scan(Int64(kLargeDiskSectors), 512, drives.GetItemIdByIndex(0), "runs", 0xF8, false, stream, true, true,
              nullptr, {}, {}, 0, 64);
  ASSERT_NE(result.RawFiles(), nullptr);
  auto* list = new TSR_RawFilesList(new TSR_RawFileType(result.RawFiles()));
  TRawItemRunListRecord runs[] = {{0, 0xFFFFFFF6u, 6}, {6, 0x20u, 4}};
  const TRawItem item{rikRunListAndLength, 0xFFFFFFF6u, 10 * 512, 2, runs};
  list->Add(kPast32 - 10, 512, &item);
  auto wholeRuns = [](TSR_RawFilesList& L) {
    std::vector<std::pair<TSector, Cardinal>> out;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(&L, fi); p; p = ScanResultFindNextItem(fi))
      for (const TRawItemRun& r :
           static_cast<TSL_RawFilesListArray*>(fi.ItemsArray)->GetItemWholeRuns(*static_cast<TRawFileListItem*>(p)))
        out.push_back({r.Sector, r.Count});
    return out;
  };
  const std::vector<std::pair<TSector, Cardinal>> want = {{kPast32 - 10, 6}, {kPast32 + 0x20, 4}};
  EXPECT_EQ(wholeRuns(*list), want);
  const std::vector<uint8_t> bytes = SaveTree(result);
  {
    TMemoryStream in(bytes);
    std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
    auto* back = dynamic_cast<TScanResult*>(loaded.get());
    ASSERT_TRUE(back && back->RawFiles());
    TSR_RawFilesList* again = nullptr;
    for (Integer i = 0; i < back->RawFiles()->GetChildrensCount(); ++i)
      if (auto* t = dynamic_cast<TSR_RawFileType*>(back->RawFiles()->GetChildren(i)); t && t->SignaturesList())
        again = t->SignaturesList();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(wholeRuns(*again), want);
  }
  UnregisterStaticClass(TSL_RawFilesListArray::WideClass);
  {
    TMemoryStream in(bytes);
    EXPECT_ANY_THROW(TStaticReader(in).Read());
  }
  RegisterStaticClass(TSL_RawFilesListArray::WideClass);
}

// TIFF pictures, which their checker parses by reading the disk from the picture's start: one across sector
// 2^32 and one past it read where they lie, and are carved whole.
TEST(LargeDiskScan, PicturesParsedFromTheDiskAcrossAndPast2To32) {
  KW_REQUIRE_TOOLS("convert", "tiffcp");
  SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } const unregister;
  const std::vector<uint8_t> pictures[] = {PhotoFile(TiffRecipe(0)), PhotoFile(TiffRecipe(1))};
  ASSERT_GT(pictures[0].size(), 200u * 512);
  const TSector starts[] = {kPast32 - 100, kPast32 + 20000};
  TPlantedDrives drives;
  drives.AddDisk(kLargeDiskSectors);
  for (size_t i = 0; i < 2; ++i) drives.Plant(starts[i], pictures[i]);
  TDiskStream stream(&drives, 0);
  ResetRecorder().KeepBytes = false;
  TScanResult r;
  r.Scan(Int64(kLargeDiskSectors), 512, drives.GetItemIdByIndex(0), "tiff", 0xF8, false, stream, true, true, nullptr,
         {}, {}, kPast32 - 1000, kPast32 + 21000);
  std::vector<int> whole(2, 0);
  for (Integer t = 0; t < r.RawFiles()->GetChildrensCount(); ++t) {
    auto* type = dynamic_cast<TSR_RawFileType*>(r.RawFiles()->GetChildren(t));
    if (!type || !type->SignaturesList()) continue;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(type->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi)) {
      const auto* leaf = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray);
      const auto& item = *static_cast<const TRawFileListItem*>(p);
      const TSector first = leaf->GetItemWholeSector(item);
      for (size_t k = 0; k < 2; ++k) {
        if (first != starts[k]) continue;
        const Int64 size = Int64{item.tLength};
        std::vector<TRawItemRun> runs = leaf->GetItemWholeRuns(item);
        if (item.Kind == rikBeginningAndLength) runs = {{0, first, Cardinal((size + 511) / 512)}};
        whole[k] += CarvedBytes(drives, runs, size) == pictures[k] ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(whole, std::vector<int>(2, 1));
}

// A carved file's runs are kept by their low words and taken back near its first sector: a run that would come
// back elsewhere than the carver read it is refused, whichever side of a multiple of 2^32 the file lies.
TEST(LargeDiskScan, CarvedRunsComeBackWhereTheCarverReadThem) {
  constexpr TSector Wrap = TSector(1) << 32;
  struct Case {
    TSector Offered, First;
    std::vector<Cardinal> Runs;
    bool Kept;
  };
  const Case Cases[] = {
      {Wrap + 100, Wrap + 90, {Cardinal(90), Cardinal(5000)}, true},
      {Wrap - 10, Wrap - 20, {Cardinal(-20), Cardinal(30)}, true},     // across the multiple
      {300, 200, {200, 0x70000000u}, true},                            // a small disk far ahead
      {Wrap + 100, 0x90000000u, {0x90000000u, 0x10000010u}, false},    // 2^31 from the file's first sector
  };
  for (const Case& C : Cases) {
    std::vector<TRawItemRunListRecord> Runs;
    for (Cardinal S : C.Runs) Runs.push_back({0, S, 8});
    TRawItem Item{rikRunListAndLength, Cardinal(C.First), 4096, Integer(Runs.size()), Runs.data()};
    EXPECT_EQ(TSR_RawFiles::RunsComeBack(C.Offered, C.First, Item), C.Kept) << C.Offered << " " << C.First;
  }
}
