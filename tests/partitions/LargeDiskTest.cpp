// Disks of more than 2^32 sectors: volumes made by mkfs.fat and mkntfs planted past 2 TiB on a test medium whose
// holes cost nothing, found by the scan and the analysis at their own start and size; the nodes' wide payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"
#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace large_disk {

constexpr TSector kTwoTiB = TSector(1) << 32;
constexpr TSector kDiskSectors = 3 * (TSector(1) << 31);  // 3 TiB of 512-byte sectors

// A disk of zeros but for the images planted on it.
class TPlantedDisk : public TStream64 {
public:
  explicit TPlantedDisk(TSector Sectors) : FSize(Int64(Sectors * 512)) {}
  void Plant(TSector Sector, const std::vector<Byte>& Bytes) { FPieces.push_back({Int64(Sector * 512), &Bytes}); }

  Int64 Read64(void* Buffer, Int64 Count) override {
    if (FPosition >= FSize || Count <= 0) return 0;
    Count = std::min(Count, FSize - FPosition);
    auto* out = static_cast<Byte*>(Buffer);
    std::memset(out, 0, size_t(Count));
    for (const auto& p : FPieces) {
      const Int64 from = std::max(FPosition, p.Offset);
      const Int64 to = std::min(FPosition + Count, p.Offset + Int64(p.Bytes->size()));
      if (from < to) std::memcpy(out + (from - FPosition), p.Bytes->data() + (from - p.Offset), size_t(to - from));
    }
    FPosition += Count;
    return Count;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    FPosition = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FPosition + Offset : FSize + Offset;
    return FPosition;
  }

private:
  struct TPiece {
    Int64 Offset;
    const std::vector<Byte>* Bytes;
  };
  Int64 FSize;
  Int64 FPosition = 0;
  std::vector<TPiece> FPieces;
};

// A FAT32 volume at the image's start and an NTFS volume 65 MiB on, as the tools make them.
constexpr TSector kNTFSOffset = 133120;
constexpr TSector kFATSectors = 131072, kNTFSSectors = 65536;
const char* const TwoVolumesRecipe =
    "truncate -s $((131072*512)) p1 && mkfs.fat -F 32 -s 1 -n BIGFAT -i 33333333 p1\n"
    "truncate -s $((65536*512)) p2 && mkntfs -F -f -q -c 4096 -L BIGNTFS p2\n"
    "truncate -s $((133120*512 + 65536*512)) \"$OUT\"\n"
    "dd if=p1 of=\"$OUT\" bs=512 conv=notrunc status=none\n"
    "dd if=p2 of=\"$OUT\" bs=512 seek=133120 conv=notrunc status=none\n";

// An extended boot record whose one entry, a FAT32 partition, starts Offset sectors after it.
std::vector<Byte> ExtendedBootRecord(Cardinal Offset, Cardinal Sectors) {
  std::vector<Byte> b(512, 0);
  Byte* e = b.data() + 0x1BE;
  e[4] = 0x0C;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = Byte(Offset >> (8 * i));
    e[12 + i] = Byte(Sectors >> (8 * i));
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<TSR_Partition*> DiskNodes(const TPartitions& P) {
  std::vector<TSR_Partition*> out;
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) out.push_back(list->GetPartitions(i));
  return out;
}

std::vector<Byte> StoredTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// Whether a class code's version record is in a stored tree: the writer puts one before a class's first use.
bool HoldsClass(const std::vector<Byte>& Stream, Word Code) {
  const Byte record[4] = {Byte(CLSCD_ClassVersion), Byte(CLSCD_ClassVersion >> 8), Byte(Code), Byte(Code >> 8)};
  return std::search(Stream.begin(), Stream.end(), std::begin(record), std::end(record)) != Stream.end();
}

}  // namespace large_disk

using namespace large_disk;

// The same two volumes below and past 2 TiB of one 3 TiB disk: the scan of their region and the analysis place
// them at their own 64-bit start with the geometry fsstat reads; a session of the larger stores its nodes under
// the wide classes and loads them back at the same sectors. The FAT volume is the partition of an extended boot
// record 4096 sectors before it, whose start a 32-bit sum would wrap when the record lies below 2^32 and the
// volume past it: the table sizes the volume from the 64-bit sum.
TEST(PartitionAnalysis, VolumesPastTwoTiBAtTheirOwnStart) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mkntfs", "fsstat");
  const std::string image = Fixture("partitions-two-volumes-for-large-disks", TwoVolumesRecipe);
  const std::vector<Byte> bytes = ReadImage(image);
  ASSERT_EQ(bytes.size(), (kNTFSOffset + kNTFSSectors) * 512);
  const std::string fatStat = ToolOut("fsstat " + Quote(image));
  const std::string ntfsStat = ToolOut("fsstat -o " + std::to_string(kNTFSOffset) + " " + Quote(image));
  const TSector fatData = FsstatRange(fatStat, "Cluster Area").first;
  const Cardinal fatClusters = FsstatRange(fatStat, "Total Cluster Range").second + 1;
  const Cardinal ntfsClusters = FsstatRange(ntfsStat, "Total Cluster Range").second + 1;

  struct TCase {
    const char* Name;
    TSector Base;
    bool Wide;
  };
  const TCase cases[] = {{"below 2 TiB", 8192, false},
                         {"past 2 TiB", kTwoTiB + 2048, true},
                         {"across 2 TiB: NTFS past it", kTwoTiB - kNTFSOffset + 8, true}};
  TPartitionsLayer fatLayer = 0, ntfsLayer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPlantedDisk disk(kDiskSectors);
    disk.Plant(c.Base, bytes);
    const std::vector<Byte> ebr = ExtendedBootRecord(4096, Cardinal(kFATSectors));
    disk.Plant(c.Base - 4096, ebr);
    TScanResult scan;
    scan.Scan(Int64(kDiskSectors), 512, {1}, "planted", 0xF8, false, disk, true, true, nullptr, {}, {},
              c.Base - 8192, c.Base + kNTFSOffset + kNTFSSectors + 2048);
    EXPECT_EQ(scan.DiskSectors(), kDiskSectors);
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    EXPECT_EQ(partitions.DiskSectors(), kDiskSectors);

    // One node of each kind, in the layers the analysis gives them wherever the disk holds them.
    const TSR_FATPartition* fat = nullptr;
    const TSR_NTFSPartition* ntfs = nullptr;
    for (auto* n : DiskNodes(partitions)) {
      if (auto* f = dynamic_cast<TSR_FATPartition*>(n)) fat = f;
      else if (auto* t = dynamic_cast<TSR_NTFSPartition*>(n); t && !dynamic_cast<TSR_RAWPartition*>(n)) ntfs = t;
    }
    ASSERT_EQ(DiskNodes(partitions).size(), 2u);
    ASSERT_NE(fat, nullptr);
    ASSERT_NE(ntfs, nullptr);
    if (&c == &cases[0]) {
      fatLayer = fat->GetLayer();
      ntfsLayer = ntfs->GetLayer();
    }
    EXPECT_EQ(fat->GetLayer(), fatLayer);
    EXPECT_EQ(ntfs->GetLayer(), ntfsLayer);
    EXPECT_EQ(fat->VolumeStart(), c.Base);
    EXPECT_EQ(fat->VolumeSize(), kFATSectors);
    EXPECT_EQ(fat->BootSector(), c.Base);
    EXPECT_EQ(fat->SecondClust(), c.Base + fatData);
    EXPECT_EQ(fat->TotalClusters(), fatClusters);
    EXPECT_TRUE(fat->GetFoundFAT1() && fat->GetFoundFAT2());
    EXPECT_TRUE(fat->GetHavePartitionTable()) << "the entry in 64 bits matches the volume";
    EXPECT_EQ(fat->FirstFat(), c.Base + FsstatRange(fatStat, "FAT 0").first);
    EXPECT_EQ(ntfs->ZeroLCN(), c.Base + kNTFSOffset);
    EXPECT_EQ(ntfs->VolumeStart(), c.Base + kNTFSOffset);
    EXPECT_EQ(ntfs->VolumeSize(), TSector(ntfsClusters) * ntfs->SectPerClust());
    EXPECT_EQ(ntfs->TotalClusters(), ntfsClusters);
    EXPECT_EQ(ntfs->BootSector(), c.Base + kNTFSOffset);
    if (ntfs->MFT() != 0) EXPECT_GT(ntfs->MFT(), ntfs->ZeroLCN()) << "the $MFT record at its own sector";

    // Without the boot records, the table's entry gives the volume.
    {
      TPartitionsOptions byTable;
      byTable.UseBootRecords = false;
      byTable.UsePartTabsForVolumeSizeDetection = true;
      TPartitions tabled;
      tabled.SearchPartitions(&scan, byTable, nullptr, nullptr, {});
      const TSR_FATPartition* f = nullptr;
      for (auto* n : DiskNodes(tabled))
        if (auto* x = dynamic_cast<TSR_FATPartition*>(n)) f = x;
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(f->GetHavePartitionTable());
      EXPECT_EQ(f->VolumeStart(), c.Base);
      EXPECT_EQ(f->VolumeSize(), kFATSectors);
    }

    // The session: the wide classes exactly where a sector needs them, and the same sectors loaded back.
    const std::vector<Byte> stored = StoredTree(partitions);
    EXPECT_EQ(HoldsClass(stored, CLSCD_PartitionsWide), true) << "the disk itself is past 2^32";
    EXPECT_EQ(HoldsClass(stored, CLSCD_FATPartitionWide), c.Base + kFATSectors > kTwoTiB);
    EXPECT_EQ(HoldsClass(stored, CLSCD_NTFSPartitionWide), c.Wide);
    TMemoryStream in(stored);
    auto loaded = TStaticReader(in).Read();
    auto* copy = dynamic_cast<TPartitions*>(loaded.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->DiskSectors(), kDiskSectors);
    EXPECT_EQ(StoredTree(*copy), stored);
    const auto before = DiskNodes(partitions), after = DiskNodes(*copy);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i]->VolumeStart(), before[i]->VolumeStart());
      EXPECT_EQ(after[i]->VolumeSize(), before[i]->VolumeSize());
      EXPECT_EQ(after[i]->GetDataAreaStartSector(), before[i]->GetDataAreaStartSector());
    }
  }
}

// Every node kind keeps its 32-bit payload while its sectors fit and takes its wide class beyond; the wide
// payload loads back the same node, and a reader without the wide classes refuses it rather than take a sector
// for another.
TEST(PartitionNodes, SectorsPast32BitsTakeTheWideClass) {
  RegisterKWHFSPartitions();
  struct TCase {
    const char* Name;
    std::function<TSR_Partition*(TSR_PartitionsList&, TSector)> Make;
    const TStaticClass& Narrow;
    const TStaticClass& Wide;
  };
  const TCase cases[] = {
      {"FAT",
       [](TSR_PartitionsList& L, TSector Start) {
         TFATPossiblePartition r;
         r.SC = Start + 600;
         r.SPC = 8;
         r.FAT1 = Start + 32;
         r.FAT2 = Start + 300;
         r.BootSector = Start;
         r.Boot.Sector = Cardinal(Start);
         auto* n = new TSR_FATPartition(&L);
         n->InitializeFromPossiblePartition(r, 1);
         return n;
       },
       TSR_FATPartition::Class, TSR_FATPartition::WideClass},
      {"NTFS",
       [](TSR_PartitionsList& L, TSector Start) {
         TNTFSPossiblePartition r;
         r.ZC = Start;
         r.SPC = 8;
         r.BootSector = Start;
         r.VolumeSizeFromFiles = 1000000;
         auto* n = new TSR_NTFSPartition(&L);
         n->InitializeFromPossiblePartition(r, 2);
         return n;
       },
       TSR_NTFSPartition::Class, TSR_NTFSPartition::WideClass},
      {"RAW",
       [](TSR_PartitionsList& L, TSector Start) {
         auto* n = new TSR_RAWPartition(&L);
         n->InitValues(3, PRT_RAW_PARTITION, {}, Start, 5000, 9, -1);
         return n;
       },
       TSR_RAWPartition::Class, TSR_RAWPartition::WideClass},
      {"HFS+",
       [](TSR_PartitionsList& L, TSector Start) {
         THFSTempPartition p;
         p.fsType = ptHFSPlus;
         p.startSector = Start;
         p.zeroLCN = Start;
         p.sectorsPerCluster = 8;
         p.totalClusters = 4096;
         p.volumeSize_Boot = 32768;
         auto* n = new TSR_HFSPartition(&L);
         n->InitializeFromTempPrt(p, 4);
         return n;
       },
       TSR_HFSPartition::Class, TSR_HFSPartition::WideClass},
  };
  for (const auto& c : cases)
    for (TSector start : {TSector(2048), kTwoTiB - 4096, kTwoTiB + 2048, kDiskSectors - 100000}) {
      SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(start));
      TSR_PartitionsList list;
      TSR_Partition* node = c.Make(list, start);
      const std::vector<Byte> stored = StoredTree(list);
      const bool wide = start + 600 > 0xFFFFFFFFu;
      EXPECT_EQ(&node->GetStaticClass(), wide ? &c.Wide : &c.Narrow);
      EXPECT_EQ(HoldsClass(stored, c.Wide.Code), wide);

      TMemoryStream in(stored);
      auto loaded = TStaticReader(in).Read();
      ASSERT_NE(loaded, nullptr);
      auto* copy = dynamic_cast<TSR_PartitionsList*>(loaded.get());
      ASSERT_NE(copy, nullptr);
      ASSERT_EQ(copy->ChildrensCount(), 1);
      const TSR_Partition* back = copy->GetPartitions(0);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(&back->GetStaticClass(), &node->GetStaticClass());
      EXPECT_EQ(back->VolumeStart(), node->VolumeStart());
      EXPECT_EQ(back->GetDataAreaStartSector(), node->GetDataAreaStartSector());
      EXPECT_EQ(StoredTree(*copy), stored) << "stored again byte for byte";

      if (wide) {
        // A reader of the 32-bit layout only: the wide class is unknown to it.
        UnregisterStaticClass(c.Wide);
        TMemoryStream old(stored);
        EXPECT_ANY_THROW(TStaticReader(old).Read());
        RegisterStaticClass(c.Wide);
      }
    }
  UnregisterKWHFSPartitions();
}
