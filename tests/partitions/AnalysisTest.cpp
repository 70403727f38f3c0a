// The whole analysis on disks made by sfdisk, mkfs.fat and mkntfs, with the scan's lists filled from the
// images' real sectors; layers and geometry checked against mmls and fsstat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"
#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Returns exactly 512 bytes, so callers can pass data() with that length. The buffer starts
// zeroed, and a short read past the image's end is reported as a test failure while the
// zero-filled rest is still returned. Sector is 64 bits wide, so the multiplication to a byte
// offset does not wrap at 4 GiB.
std::vector<Byte> ReadSector(const std::string& Path, uint64_t Sector) {
  std::vector<Byte> b(512, 0);
  std::ifstream f(Path, std::ios::binary);
  f.seekg(std::streamoff(Sector * 512));
  f.read(reinterpret_cast<char*>(b.data()), 512);
  EXPECT_EQ(f.gcount(), 512) << Path << " sector " << Sector;
  return b;
}


// Start and Length count 512-byte sectors from the beginning of the image. Kind is matched as
// text: FillLists picks the boot record list by it, and any text other than the three it tests for
// lands in the FAT12 list.
struct TVolume {
  std::string Kind;  // "FAT16", "FAT32", "NTFS", "FAT12"
  Cardinal Start, Length;
};

// The start sectors appear three times and must change together: in the sfdisk table, in the -h or
// -p value written into the boot sector, and in dd's seek. The volumes leave gaps of 2048 sectors,
// as 2048 + 40960 + 2048 = 45056, and the last ends at 395264, inside the 409600 sectors of 200M.
// Without conv=notrunc, dd would cut the image off behind the volume it had just copied.
const char* const MultiVolumeRecipe =
    "truncate -s 200M \"$OUT\"\n"
    "printf 'start=2048, size=40960, type=6\\nstart=45056, size=143360, type=c\\nstart=190464, size=204800, type=7\\n'"
    " | sfdisk -q \"$OUT\"\n"
    "truncate -s $((40960*512)) p1 && mkfs.fat -F 16 -n FAT16 -i 11111111 -h 2048 p1\n"
    "truncate -s $((143360*512)) p2 && mkfs.fat -F 32 -s 1 -n FAT32 -i 22222222 -h 45056 p2\n"
    "truncate -s $((204800*512)) p3 && mkntfs -F -f -q -p 190464 -H 255 -S 63 -c 4096 -L NTFS p3\n"
    "dd if=p1 of=\"$OUT\" bs=512 seek=2048 conv=notrunc status=none\n"
    "dd if=p2 of=\"$OUT\" bs=512 seek=45056 conv=notrunc status=none\n"
    "dd if=p3 of=\"$OUT\" bs=512 seek=190464 conv=notrunc status=none\n";

// The scan's lists as the classifier fills them from these volumes: the master boot record, each boot
// sector (with the FAT32 and NTFS backups) and the first sector of every FAT copy.
void FillLists(TScanResult& Scan, const std::string& Image, const std::vector<TVolume>& Volumes, bool WithTable) {
  // The table is the only evidence that WithTable controls; the boot records and FAT sectors below
  // are added either way.
  if (WithTable) Scan.PartitionTables()->Add(0, 512, ReadSector(Image, 0).data());
  std::vector<Cardinal> fatStarts;
  for (const auto& v : Volumes) {
    const auto boot = ReadSector(Image, v.Start);
    if (v.Kind == "NTFS") {
      Int64 total = 0;
      // Offset 0x28 of an NTFS boot sector holds the volume's sector count as a 64-bit value. The
      // count leaves out the backup boot sector, which therefore lies at Start + total: a count of
      // 204799 at 190464 puts it at 395263, the last sector of that partition.
      std::memcpy(&total, boot.data() + 0x28, 8);
      Scan.NTFSBootRecords()->Add(v.Start, 512, boot.data());
      Scan.NTFSBootRecords()->Add(Cardinal(v.Start + total), 512, ReadSector(Image, v.Start + total).data());
      // NTFS has no FAT copies, so the fsstat lookups below would find no ranges to read.
      continue;
    }
    if (v.Kind == "FAT32") {
      Scan.FAT32BootRecords()->Add(v.Start, 512, boot.data());
      // mkfs.fat keeps the FAT32 backup boot sector six sectors into the volume, so the volume at
      // 45056 has its copy at 45062.
      Scan.FAT32BootRecords()->Add(v.Start + 6, 512, ReadSector(Image, v.Start + 6).data());
    } else if (v.Kind == "FAT16") {
      Scan.FAT16BootRecords()->Add(v.Start, 512, boot.data());
    } else {
      Scan.FAT12BootRecords()->Add(v.Start, 512, boot.data());
    }
    const std::string fs = ToolOut("fsstat -o " + std::to_string(v.Start) + " " + Quote(Image));
    // With -o, fsstat numbers sectors from the volume's start, while the scan's lists hold sectors
    // of the whole disk, hence the added Start.
    fatStarts.push_back(v.Start + FsstatRange(fs, "FAT 0").first);
    fatStarts.push_back(v.Start + FsstatRange(fs, "FAT 1").first);
  }
  // Sorting after the loop gives the list ascending sectors, as a scan from front to back would,
  // even if the caller names the volumes in another order.
  std::sort(fatStarts.begin(), fatStarts.end());
  for (Cardinal s : fatStarts) Scan.FATTables()->Add(s, 512, nullptr);
}

// The device scan of the disk, once per process: through the device tree with its table, over a stream of a
// copy whose master boot record is zeroed without.
TScanResult* ScanOf(const std::string& Image, bool WithTable) {
  // The map owns the scans until the process ends, so the returned pointers stay valid across
  // tests. Several tests share one object, so a test must not add to its lists or change it in
  // another way. The table flag is part of the key because the two scans of one image differ.
  static std::map<std::pair<std::string, bool>, std::unique_ptr<TScanResult>> scans;
  auto& scan = scans[{Image, WithTable}];
  // A first request has just created an empty entry through operator[], so null here means the
  // scan has not been made yet.
  if (scan) return scan.get();
  scan = std::make_unique<TScanResult>();
  if (WithTable) {
    TImageDrive drive(Image);
    EXPECT_GE(drive.Index, 0) << Image;
    // Starts as true so that the check after the scan proves ScanDrive wrote the result itself.
    bool cancelled = true;
    EXPECT_TRUE(scan->ScanDrive(drive.Drives, drive.Id(), true, true, nullptr, cancelled, {}, {}));
    EXPECT_FALSE(cancelled);
  } else {
    std::vector<Byte> bytes = ReadImage(Image);
    // The wipe touches the copy in memory alone. The image file keeps its table for the scans made
    // with it and for mmls.
    std::fill_n(bytes.begin(), 512, 0);
    ScanImage(*scan, bytes);
  }
  EXPECT_TRUE(scan->WholeDiskScanned());
  return scan.get();
}

// Reads the volumes from mmls rather than from the recipe's numbers, so the expected layout comes
// from an independent reader of the partition table.
std::vector<TVolume> MmlsVolumes(const std::string& Image) {
  std::vector<TVolume> out;
  std::istringstream in(ToolOut("mmls -a " + Quote(Image)));
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, end = 0, length = 0;
    char desc[64] = {};
    // The slot number and slot name are skipped with %* and do not count, so a complete row yields
    // 4 and header lines, which do not start with a number, are dropped. A row for the first
    // volume gives start 2048, end 43007 and length 40960; %lu reads zero-padded columns as
    // decimal.
    if (std::sscanf(line.c_str(), "%*d: %*s %lu %lu %lu %63[^\n]", &start, &end, &length, desc) != 4) continue;
    const std::string d = desc;
    // A description naming neither NTFS nor FAT32 is taken as FAT16. That is enough for the
    // recipe's types 6, c and 7, but a recipe with another type needs a new branch here.
    out.push_back({d.find("NTFS") != std::string::npos    ? "NTFS"
                   : d.find("FAT32") != std::string::npos ? "FAT32"
                                                           : "FAT16",
                   Cardinal(start), Cardinal(length)});
  }
  return out;
}

// Returns pointers into the analysis, not copies, so P must outlive the result. An analysis
// without a partitions list gives an empty vector, which lets callers check the count without a
// null test.
std::vector<TSR_Partition*> Nodes(const TPartitions& P) {
  std::vector<TSR_Partition*> out;
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) out.push_back(list->GetPartitions(i));
  return out;
}

// The serialized form serves as the equality test: two trees count as equal when their streams
// match byte for byte. A null node gives no bytes, so two missing nodes also compare equal; tests
// that need a node check for it separately.
std::vector<Byte> Saved(const TStaticLeaf* Node) {
  TMemoryStream s;
  if (Node) TStaticWriter(s).Write(*Node);
  return s.Data();
}

// Every node's geometry as fsstat reads the volume at its start.
void ExpectGeometryOfFsstat(const std::string& Image, const TSR_Partition& Node, const TVolume& V) {
  SCOPED_TRACE(V.Kind + " at " + std::to_string(V.Start));
  const std::string fs = ToolOut("fsstat -o " + std::to_string(V.Start) + " " + Quote(Image));
  // fsstat gives the cluster size in bytes, the nodes in sectors: 4096 bytes become 8.
  const Cardinal clusterSectors = FsstatNumber(fs, "Cluster Size") / 512;
  if (auto* n = dynamic_cast<const TSR_NTFSPartition*>(&Node)) {
    ASSERT_EQ(V.Kind, "NTFS");
    EXPECT_EQ(n->ZeroLCN(), V.Start);
    EXPECT_EQ(n->SectPerClust(), clusterSectors);
    // The range is inclusive and starts at cluster 0, so its last number plus one is the count.
    EXPECT_EQ(n->TotalClusters(), FsstatRange(fs, "Total Cluster Range").second + 1);
    EXPECT_EQ(n->VolumeStart(), V.Start);
    // The boot sector's count excludes the backup boot sector, so an NTFS volume may be smaller
    // than its partition and equality would be too strict.
    EXPECT_LE(n->VolumeSize(), V.Length);
    return;
  }
  auto* f = dynamic_cast<const TSR_FATPartition*>(&Node);
  // A fatal assertion leaves this helper but not the test that called it, so the caller goes on
  // with its next volume.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetFileSystemStr(), V.Kind == "FAT32" ? "FAT 32" : V.Kind == "FAT16" ? "FAT 16" : "FAT 12");
  EXPECT_EQ(f->VolumeStart(), V.Start);
  EXPECT_EQ(f->VolumeSize(), V.Length);
  EXPECT_EQ(f->SectPerClust(), clusterSectors);
  EXPECT_EQ(f->FirstFat(), V.Start + FsstatRange(fs, "FAT 0").first);
  EXPECT_EQ(f->SecondFat(), V.Start + FsstatRange(fs, "FAT 1").first);
  EXPECT_TRUE(f->GetFoundFAT1() && f->GetFoundFAT2());
  EXPECT_EQ(f->SecondClust(), V.Start + FsstatRange(fs, "Cluster Area").first);
  // FAT clusters are numbered from 2, so last + 1 is the number of FAT entries, including the two
  // reserved ones, and not the number of data clusters.
  EXPECT_EQ(f->TotalClusters(), FsstatRange(fs, "Total Cluster Range").second + 1);
  EXPECT_TRUE(f->GetParamsLocked());
}

}  // namespace

// Layer 1 is the real layout, with and without the partition table: the boot records alone place it.
TEST(PartitionAnalysis, MultiVolumeDiskAsMmlsAndFsstatReadIt) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "mmls", "fsstat");
  const std::string image = Fixture("partitions-three-volumes", MultiVolumeRecipe);
  const auto volumes = MmlsVolumes(image);
  ASSERT_EQ(volumes.size(), 3u);
  for (bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "with the partition table" : "partition table wiped");
    TScanResult& scan = *ScanOf(image, withTable);
    TPartitions partitions;
    std::vector<Integer> codes;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr,
                                [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
                                  // A stage may report its progress many times in a row. Repeats
                                  // are folded into one, so the list compared below shows the
                                  // order of the stages and not the number of reports.
                                  if (codes.empty() || codes.back() != Code) codes.push_back(Code);
                                });
    // Every source reports, empty or not, except the folder indexes, which need folders besides the system
    // files: a fresh mkntfs volume has none, and the scan drops the lists it left empty. The log evidence of
    // the merge runs without the extensive search.
    EXPECT_EQ(scan.NTFSFolders(), nullptr);
    EXPECT_NE(scan.INDXRecords(), nullptr);
    EXPECT_EQ(codes, (std::vector<Integer>{EP_PRT_FROM_FAT_FOLDERS, EP_PRT_FROM_FAT_BOOTR, EP_PRT_FROM_FAT_FILES,
                                           EP_PRT_FAT_MERGE, EP_PRT_FROM_NTFS_BOOTR, EP_PRT_FROM_NTFS_MFT,
                                           EP_PRT_NTFS_MERGE, EP_PRT_FROM_NTFS_LOG_FILES,
                                           EP_PRT_SEARCHING_COMBINATION}));
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), 3u);
    // Keyed by start sector, so two layer 1 nodes at the same place would collapse into one entry
    // and fail the count of three below.
    std::map<Cardinal, TSR_Partition*> layer1;
    for (auto* n : nodes) {
      EXPECT_FALSE(n->GetSelected()) << "the choice is the user's";
      EXPECT_TRUE(n->GetParamsLocked());
      EXPECT_EQ(n->GetHavePartitionTable(), withTable);
      // GetLayer is a bit mask in which a node can belong to several layers, so the bit is tested
      // instead of comparing the value.
      if (n->GetLayer() & LayerBit(plLayer1)) layer1[n->VolumeStart()] = n;
    }
    ASSERT_EQ(layer1.size(), 3u);
    for (const auto& v : volumes) {
      // Must precede the lookup below, where operator[] would insert a null pointer for a missing
      // start and the dereference would crash.
      ASSERT_TRUE(layer1.count(v.Start)) << v.Start;
      ExpectGeometryOfFsstat(image, *layer1[v.Start], v);
    }
    ASSERT_NE(partitions.Criterions(), nullptr);
    // Three single volumes, three pairs and the full set make 7.
    EXPECT_EQ(partitions.Criterions()->CriterionsCount(), 7) << "every non-empty subset of three that fit";
    ASSERT_NE(partitions.FATTables(), nullptr);

    // The same scan gives the same answer; the session stream brings it back byte for byte.
    TPartitions again;
    again.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    EXPECT_EQ(Saved(again.PartitionsList()), Saved(partitions.PartitionsList()));
    EXPECT_EQ(Saved(again.Criterions()), Saved(partitions.Criterions()));
    // Saving, loading and saving again compares whatever the writer stores without naming fields,
    // so fields added to the stream later are covered too.
    const auto bytes = Saved(&partitions);
    TMemoryStream in(bytes);
    auto loaded = TStaticReader(in).Read();
    EXPECT_EQ(Saved(loaded.get()), bytes);
  }
}

// A garbage weight stream from a server picks the same layers as the shipped weights.
TEST(PartitionAnalysis, UnusableWeightStreamsChangeNothing) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "mmls", "fsstat");
  const std::string image = Fixture("partitions-three-volumes", MultiVolumeRecipe);
  // Uses the scan without a partition table, so the layers have to be chosen from the volumes' own
  // evidence.
  TScanResult& scan = *ScanOf(image, false);
  TPartitions shipped;
  shipped.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  // One stream is long with meaningless content, the other ends after four bytes; neither may
  // alter the result or stop the analysis.
  for (const auto& bytes : {std::vector<Byte>(275, 0x41), std::vector<Byte>{3, 0, 0, 0}}) {
    TMemoryStream weights(bytes);
    TPartitions other;
    other.SearchPartitions(&scan, TPartitionsOptions{}, &weights, &weights, {});
    EXPECT_EQ(Saved(other.PartitionsList()), Saved(shipped.PartitionsList()));
  }
}

// The lists are filled by hand, without a scan. With the boot sector the geometry can be read;
// without it, the disk size and the two FAT sectors must lead to the same partition.
TEST(PartitionAnalysis, Diskettes) {
  KW_REQUIRE_TOOLS("mkfs.fat", "fsstat");
  const std::string image = Fixture("partitions-floppy", "mkfs.fat -C \"$OUT\" 1440");
  const std::string fs = ToolOut("fsstat " + Quote(image));
  for (bool bootSectorKept : {true, false}) {
    SCOPED_TRACE(bootSectorKept ? "boot sector found" : "boot sector lost: the standard diskette candidate");
    TScanResult scan;
    // 1440 KiB are 2880 sectors of 512 bytes, the size at which the standard diskette layout is
    // proposed.
    TScanResultTestAccess::Prepare(scan, 2880, 512, 0xF0);
    if (bootSectorKept) scan.FAT12BootRecords()->Add(0, 512, ReadSector(image, 0).data());
    scan.FATTables()->Add(FsstatRange(fs, "FAT 0").first, 512, nullptr);
    scan.FATTables()->Add(FsstatRange(fs, "FAT 1").first, 512, nullptr);
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0]->GetLayer() & LayerBit(plLayer1));
    ExpectGeometryOfFsstat(image, *nodes[0], {"FAT12", 0, 2880});
  }
  // One sector more is no diskette: nothing is proposed from nothing.
  TScanResult scan;
  TScanResultTestAccess::Prepare(scan, 2881, 512, 0xF0);
  TPartitions partitions;
  TFATPossiblePartitions none;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  // Asks the source of standard layouts directly. An empty final list alone would not show whether
  // a candidate had been proposed and dropped later.
  partitions.PredefinedCases(none, &scan);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(partitions.PartitionsList(), nullptr);
}

// A volume scan: its single partition, from the quick scan's description or from single layouts.
TEST(PartitionAnalysis, VolumeScans) {
  KW_REQUIRE_TOOLS("mkfs.fat", "fsstat");
  const std::string image = Fixture("partitions-fat16-volume", "truncate -s 20M \"$OUT\" && mkfs.fat -F 16 \"$OUT\"");
  const std::string fs = ToolOut("fsstat " + Quote(image));
  // 20M are 40960 sectors, and the volume fills the whole image, so fsstat's sectors need no
  // offset in this test.
  const Cardinal sectors = 40960, spc = FsstatNumber(fs, "Cluster Size") / 512;
  {
    TScanResult scan;
    TScanResultTestAccess::Prepare(scan, sectors, 512, 0xF8, true);
    TQSFileSystemInfo qs;
    qs.FileSystem = qsfsFAT16;
    qs.fatSecondCluster() = FsstatRange(fs, "Cluster Area").first;
    qs.fatSPC() = spc;
    qs.fatFirstFAT() = FsstatRange(fs, "FAT 0").first;
    // The volume does have a second FAT. Leaving it out of the description shows that the analysis
    // takes the description as given and does not look the copy up.
    qs.fatSecondFAT() = 0;
    // Data clusters run from 2 to the last, so their count is last - 1: a range of 2 to 10 holds 9
    // clusters. The node adds the two reserved entries back and would report 11.
    qs.fatTotalClusters() = FsstatRange(fs, "Total Cluster Range").second - 1;
    // Both ends of the range belong to the FAT, hence the + 1.
    qs.fatFATSize() = FsstatRange(fs, "FAT 0").second - FsstatRange(fs, "FAT 0").first + 1;
    TScanResultTestAccess::SetQuickScan(scan, qs);
    scan.FAT16BootRecords()->Add(0, 512, ReadSector(image, 0).data());  // no search runs after a quick scan
    TPartitions partitions;
    std::vector<Integer> codes;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr,
                                [&](Integer Code, Int64, Int64, const std::u16string&, bool&) { codes.push_back(Code); });
    // No stage reported, so the boot record added above did not start a candidate search.
    EXPECT_TRUE(codes.empty());
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), 1u);
    auto* f = dynamic_cast<TSR_FATPartition*>(nodes[0]);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->PartitionNumber(), 1);
    EXPECT_TRUE(f->GetSelected());
    EXPECT_TRUE(f->GetParamsLocked());
    EXPECT_TRUE(f->GetFoundFAT1());
    EXPECT_FALSE(f->GetFoundFAT2()) << "the quick scan reported no second FAT";
    EXPECT_EQ(f->FirstFat(), qs.fatFirstFAT());
    EXPECT_EQ(f->FatSize(), qs.fatFATSize());
    EXPECT_EQ(f->TotalClusters(), qs.fatTotalClusters() + 2);
  }
  {
    TScanResult scan;
    TScanResultTestAccess::Prepare(scan, sectors, 512, 0xF8, true);
    // Without a quick scan's description the volume has to be found from its lists. Its own boot
    // sector is at sector 0, so there is no partition table to add.
    FillLists(scan, image, {{"FAT16", 0, sectors}}, false);
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0]->GetLayer() & LayerBit(plLayer1));
    ExpectGeometryOfFsstat(image, *nodes[0], {"FAT16", 0, sectors});
    EXPECT_EQ(partitions.Criterions()->CriterionsCount(), 1);
  }
}

// The volume scan of a device holding one file system, through the device tree: its single partition,
// selected and locked, as fsstat reads the volume, with no candidate search run.
TEST(PartitionAnalysis, VolumeScanOfADeviceGivesItsSingleLockedPartition) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mkntfs", "fsstat");
  // The FAT16 row shares its fixture name and recipe with VolumeScans; keep the two recipes the
  // same, since both tests ask for the image by that name.
  const struct {
    const char* Kind;
    const char* Fixture;
    // The FAT32 recipe needs -s 1: 48M are 98304 sectors, and FAT32 takes at least 65,525
    // clusters, while clusters of two sectors would give fewer than 49,152.
    const char* Recipe;
    TQSFileSystem FileSystem;
  } cases[] = {
      {"FAT16", "partitions-fat16-volume", "truncate -s 20M \"$OUT\" && mkfs.fat -F 16 \"$OUT\"", qsfsFAT16},
      {"FAT32", "partitions-fat32-volume", "truncate -s 48M \"$OUT\" && mkfs.fat -F 32 -s 1 \"$OUT\"", qsfsFAT32},
      {"NTFS", "partitions-ntfs-volume",
       "truncate -s 24M \"$OUT\" && mkntfs -F -f -q -c 2048 -p 0 -H 255 -S 63 \"$OUT\"", qsfsNTFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    const std::string image = Fixture(c.Fixture, c.Recipe);
    TImageDrive drive(image);
    ASSERT_GE(drive.Index, 0) << image;
    TScanResult scan;
    // Starts as true so that the check below shows the quick scan cleared it.
    bool cancelled = true;
    ASSERT_EQ(scan.QuickScanDrive(drive.Drives, drive.Id(), true, true, nullptr, nullptr, cancelled, {}, {}), qsdrOk);
    EXPECT_FALSE(cancelled);
    ASSERT_TRUE(scan.DoneQuickScan());
    ASSERT_EQ(scan.QuickScanInfo().FileSystem, c.FileSystem);
    TPartitions partitions;
    std::vector<Integer> codes;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr,
                                [&](Integer Code, Int64, Int64, const std::u16string&, bool&) { codes.push_back(Code); });
    EXPECT_TRUE(codes.empty()) << "the quick scan's description is taken as it is";
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->PartitionNumber(), 1);
    EXPECT_TRUE(nodes[0]->GetSelected());
    EXPECT_TRUE(nodes[0]->GetParamsLocked());
    EXPECT_TRUE(nodes[0]->GetLayer() & LayerBit(plLayer1));
    // The file system fills the image, so the file's size gives the volume's length. For NTFS the
    // helper treats it as an upper limit.
    ExpectGeometryOfFsstat(image, *nodes[0], {c.Kind, 0, Cardinal(std::filesystem::file_size(image) / 512)});
  }
}

TEST(PartitionAnalysis, RawFallback) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "mmls", "fsstat");
  const std::string image = Fixture("partitions-three-volumes", MultiVolumeRecipe);
  // Evidence fills the lists with the three real volumes, Force sets the option, and CarvedFiles
  // adds a carving type. Nodes is the expected count: the raw partition replaces found file
  // systems when forced and is left out when nothing was carved.
  struct Case {
    const char* What;
    bool Evidence, Force, CarvedFiles;
    size_t Nodes;
  } cases[] = {
      {"nothing found, carved files", false, false, true, 1},
      {"forced, with file systems found", true, true, true, 1},
      {"nothing found, nothing carved", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TScanResult scan;
    // 409600 sectors match the 200M image, so the evidence fits the device. The raw partition
    // below has to cover the whole of it, at one sector per cluster.
    TScanResultTestAccess::Prepare(scan, 409600);
    if (c.Evidence) FillLists(scan, image, MmlsVolumes(image), true);
    // An empty child of the raw files node is enough to count as carved files.
    if (c.CarvedFiles) new TStaticRoot(scan.RawFiles());  // one carving type
    TPartitionsOptions o;
    o.ForceRAWRecovery = c.Force;
    TPartitions partitions;
    partitions.SearchPartitions(&scan, o, nullptr, nullptr, {});
    // Holds in the cases without the option too: the analysis sets the flag itself when it finds
    // no file system, even if it then has no partition to offer.
    EXPECT_TRUE(partitions.ForceRAWRecovery());
    const auto nodes = Nodes(partitions);
    ASSERT_EQ(nodes.size(), c.Nodes);
    // The case without carved files ends here, because the checks below need a first node.
    if (c.Nodes == 0) continue;
    auto* raw = dynamic_cast<TSR_RAWPartition*>(nodes[0]);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->GetSelected());
    EXPECT_EQ(raw->VolumeStart(), 0u);
    EXPECT_EQ(raw->TotalClusters(), 409600u);
    TMemoryStream in(Saved(&partitions));
    auto loaded = TStaticReader(in).Read();
    // The cast to a reference throws if another class was loaded, so a wrong type fails the test
    // instead of giving a null pointer.
    EXPECT_TRUE(dynamic_cast<TPartitions&>(*loaded).ForceRAWRecovery());
  }
}

// Cancels in an early stage, at the NTFS merge and in the final combination search, so that
// partial results of different kinds exist when the analysis stops.
TEST(PartitionAnalysis, CancelLeavesNoHalfBuiltAnalysis) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "mmls", "fsstat");
  const std::string image = Fixture("partitions-three-volumes", MultiVolumeRecipe);
  TScanResult& scan = *ScanOf(image, true);
  for (Integer stopAt : {EP_PRT_FROM_FAT_BOOTR, EP_PRT_NTFS_MERGE, EP_PRT_SEARCHING_COMBINATION}) {
    for (int report : {1, 2}) {
      SCOPED_TRACE(std::to_string(stopAt) + " report " + std::to_string(report));
      TPartitions partitions;
      int seen = 0;
      partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr,
                                  [&](Integer Code, Int64, Int64, const std::u16string&, bool& Cancel) {
                                    // The counter moves only on reports of the chosen stage,
                                    // because && skips the increment for other codes. With report
                                    // 2, the first match makes seen 1 and continues, and the
                                    // second makes it 2 and cancels. A stage chosen for stopAt
                                    // must therefore report at least twice.
                                    if (Code == stopAt && ++seen == report) Cancel = true;
                                  });
      EXPECT_TRUE(partitions.Cancel());
      EXPECT_EQ(partitions.PartitionsList(), nullptr);
      EXPECT_EQ(partitions.Criterions(), nullptr);
      EXPECT_EQ(partitions.FATTables(), nullptr);
    }
  }
  // A missing scan gives no partitions, yet the analysis still carries an identifier that is not
  // all zeros.
  TPartitions none;
  none.SearchPartitions(nullptr, TPartitionsOptions{}, nullptr, nullptr, {});
  EXPECT_EQ(none.PartitionsList(), nullptr);
  EXPECT_FALSE(none.PartitionsId() == TGUID{});
}

TEST(PartitionAnalysis, LockPartitionsParamsLeavesEveryNodeUnselected) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "mmls", "fsstat");
  const std::string image = Fixture("partitions-three-volumes", MultiVolumeRecipe);
  TScanResult& scan = *ScanOf(image, true);
  TPartitions partitions;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  auto nodes = Nodes(partitions);
  ASSERT_EQ(nodes.size(), 3u);
  // The search leaves nodes unselected and locked, so both states are reversed first. Otherwise
  // the checks after the call would pass even if it did nothing.
  for (auto* n : nodes) n->SetSelected(true);
  for (auto* n : nodes) n->SetParamsLocked(false);
  // The user's edit of a selected node is recomputed with the others.
  partitions.LockPartitionsParams();
  for (auto* n : nodes) {
    EXPECT_FALSE(n->GetSelected());
    EXPECT_TRUE(n->GetParamsLocked());
  }
  // A second call on locked nodes must change nothing, so locking can be repeated without the
  // parameters drifting.
  const auto before = Saved(partitions.PartitionsList());
  partitions.LockPartitionsParams();
  EXPECT_EQ(Saved(partitions.PartitionsList()), before);
}
