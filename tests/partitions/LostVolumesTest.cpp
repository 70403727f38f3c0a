// Lost volumes: a disk of five FAT and NTFS volumes made by sfdisk, mkfs.fat, mkntfs, mtools and ntfs-3g,
// its partition tables wiped and then its boot sectors too; the device scan fills the lists.
// Layer 1 must hold every volume where sfdisk placed it (its layout dumped with `sfdisk -d` before the
// wipe) and fsstat of the intact disk reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"
#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TLostVolume {
  std::string Kind;  // "FAT12", "FAT16", "FAT32", "NTFS"
  Cardinal Start, Length;
};

// Three primaries and an extended partition with two logicals; every volume holds folders and files.
const char* const LostVolumesRecipe = R"SH(
truncate -s 256M "$OUT"
sfdisk -q "$OUT" <<'T'
label: dos
start=2048, size=65536, type=6
start=67584, size=131072, type=7
start=198656, size=139264, type=c
start=337920, size=184320, type=5
start=339968, size=102400, type=7
start=444416, size=16384, type=1
T
fillfat() {
  for d in Alpha Beta Gamma Delta Epsilon Zeta; do
    mmd -i "$1" "::/$d" "::/$d/Inner"
    for f in 1 2 3; do head -c $((f * 3000)) /dev/urandom > f.bin; mcopy -i "$1" f.bin "::/$d/file$f.bin"; done
  done
}
fillntfs() {
  mkdir -p mnt
  ntfs-3g -o no_detach "$1" mnt & pid=$!
  for _ in $(seq 200); do mountpoint -q mnt && break; sleep 0.05; done
  mountpoint -q mnt
  for d in Alpha Beta Gamma; do
    mkdir "mnt/$d"
    for f in $(seq 60); do head -c 3000 /dev/urandom > "mnt/$d/a file with a long name $f.bin"; done
  done
  umount mnt; wait $pid
}
truncate -s $((65536*512)) p1 && mkfs.fat -F 16 -s 4 -h 2048 -i 11111111 p1 >/dev/null && fillfat p1
truncate -s $((131072*512)) p2 && mkntfs -F -f -q -c 4096 -p 67584 -H 255 -S 63 p2 2>/dev/null && fillntfs p2
truncate -s $((139264*512)) p3 && mkfs.fat -F 32 -s 2 -h 198656 -i 33333333 p3 >/dev/null && fillfat p3
truncate -s $((102400*512)) p4 && mkntfs -F -f -q -c 1024 -p 339968 -H 255 -S 63 p4 2>/dev/null && fillntfs p4
truncate -s $((16384*512)) p5 && mkfs.fat -F 12 -s 8 -h 444416 -i 55555555 p5 >/dev/null && fillfat p5
dd if=p1 of="$OUT" bs=512 seek=2048 conv=notrunc status=none
dd if=p2 of="$OUT" bs=512 seek=67584 conv=notrunc status=none
dd if=p3 of="$OUT" bs=512 seek=198656 conv=notrunc status=none
dd if=p4 of="$OUT" bs=512 seek=339968 conv=notrunc status=none
dd if=p5 of="$OUT" bs=512 seek=444416 conv=notrunc status=none
)SH";

const std::vector<TLostVolume> LostVolumes = {{"FAT16", 2048, 65536},
                                              {"NTFS", 67584, 131072},
                                              {"FAT32", 198656, 139264},
                                              {"NTFS", 339968, 102400},
                                              {"FAT12", 444416, 16384}};
// The sectors of the master and extended boot records.
const std::vector<Cardinal> TableSectors = {0, 337920, 442368};


void Zero(std::vector<Byte>& Image, Cardinal Sector) { std::fill_n(Image.begin() + std::ptrdiff_t(Sector) * 512, 512, 0); }

// The sectors a volume's boot records occupy: the boot sector, the FAT32 backup, the NTFS backup at the end.
std::vector<Cardinal> BootSectors(const TLostVolume& V, const std::vector<Byte>& Image) {
  std::vector<Cardinal> out{V.Start};
  if (V.Kind == "FAT32") out.push_back(V.Start + 6);
  if (V.Kind == "NTFS") {
    Int64 total = 0;
    std::memcpy(&total, Image.data() + size_t(V.Start) * 512 + 0x28, 8);
    out.push_back(Cardinal(V.Start + total));
  }
  return out;
}

// The layer-1 node that starts inside the volume's first Reserved sectors.
TSR_Partition* Layer1At(const TPartitions& P, Cardinal Start, Cardinal Reserved) {
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) {
      TSR_Partition* n = list->GetPartitions(i);
      if ((n->GetLayer() & LayerBit(plLayer1)) && n->VolumeStart() >= Start && n->VolumeStart() - Start < Reserved)
        return n;
    }
  return nullptr;
}

// Every node of the analysis, one a line, for failure messages.
std::string Dump(const TPartitions& P) {
  std::ostringstream out;
  if (auto* list = P.PartitionsList())
    for (Integer i = 0; i < list->ChildrensCount(); ++i) {
      const TSR_Partition* n = list->GetPartitions(i);
      out << (dynamic_cast<const TSR_FATPartition*>(n) ? "FAT " : "NTFS ") << std::hex << n->Flags() << std::dec
          << " data " << n->GetDataAreaStartSector() << " start " << n->VolumeStart() << " size " << n->VolumeSize()
          << " layers " << int(n->GetLayer()) << " weight " << n->VisibleWeight();
      if (auto* f = dynamic_cast<const TSR_FATPartition*>(n))
        out << " spc " << f->SectPerClust() << " fats " << f->FirstFat() << "," << f->SecondFat() << " max "
            << f->MaxClustersFromFATs() << " folders " << f->FoldersWeight();
      if (auto* t = dynamic_cast<const TSR_NTFSPartition*>(n))
        out << " spc " << t->SectPerClust() << " index " << t->FoldersWeight() << " log " << t->LogWeight() << " attrdef "
            << t->AttrDefWeight() << " upcase " << t->UpCaseWeight() << " from files " << t->VolumeSizeFromFiles();
      out << " bitmap index " << n->CriterionsBitmapIndex() << "\n";
    }
  if (auto* c = P.Criterions())
    for (Integer i = 0; i < c->CriterionsCount(); ++i) {
      const auto& r = c->Criterions(i);
      if (getenv("KW_DUMP_CRITERIA"))
        out << std::hex << r.Bitmap << std::dec << ": " << r.A << " " << r.B << " " << r.C << " " << r.D << " " << r.E
            << " " << r.F << " " << r.J << "\n";
    }
  return out.str();
}

// The volume as fsstat reads it on the intact disk; BootsLost: the FAT size is then estimated from the FATs.
void ExpectVolume(const std::string& Intact, const TSR_Partition& Node, const TLostVolume& V, bool BootsLost,
                  UInt64 Limit) {
  SCOPED_TRACE(V.Kind + " at " + std::to_string(V.Start));
  const std::string fs = ToolOut("fsstat -o " + std::to_string(V.Start) + " " + Quote(Intact));
  const Cardinal spc = FsstatNumber(fs, "Cluster Size") / 512;
  const Cardinal clusters = FsstatRange(fs, "Total Cluster Range").second + 1;
  if (auto* n = dynamic_cast<const TSR_NTFSPartition*>(&Node)) {
    ASSERT_EQ(V.Kind, "NTFS");
    EXPECT_EQ(n->ZeroLCN(), V.Start);
    EXPECT_EQ(n->SectPerClust(), spc);
    EXPECT_EQ(n->TotalClusters(), clusters);
    EXPECT_EQ(n->VolumeSize(), clusters * spc);
    return;
  }
  auto* f = dynamic_cast<const TSR_FATPartition*>(&Node);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetFileSystemStr(), V.Kind == "FAT32" ? "FAT 32" : V.Kind == "FAT16" ? "FAT 16" : "FAT 12");
  EXPECT_EQ(f->SectPerClust(), spc);
  EXPECT_EQ(f->SecondClust(), V.Start + FsstatRange(fs, "Cluster Area").first);
  EXPECT_EQ(f->FirstFat(), V.Start + FsstatRange(fs, "FAT 0").first);
  EXPECT_EQ(f->SecondFat(), V.Start + FsstatRange(fs, "FAT 1").first);
  EXPECT_TRUE(f->GetFoundFAT1() && f->GetFoundFAT2());
  if (!BootsLost) {
    EXPECT_EQ(f->VolumeStart(), V.Start);
    EXPECT_EQ(f->VolumeSize(), FsstatRange(fs, "Total Range").second + 1);
    EXPECT_LE(f->VolumeSize(), V.Length);
    EXPECT_EQ(f->TotalClusters(), clusters);
    return;
  }
  // Without a boot sector the reserved sectors are unknown: the start lies in front of the first FAT, and
  // the FATs tell the cluster count only up to the room in their last sector.
  EXPECT_GE(f->VolumeStart(), V.Start);
  EXPECT_LT(f->VolumeStart(), f->FirstFat());
  EXPECT_GE(f->TotalClusters(), clusters);
  EXPECT_LE(UInt64(f->VolumeStart()) + f->VolumeSize(), Limit) << "runs into the next volume";
}

// The partitions sfdisk wrote, as `sfdisk -d` dumps the intact disk: start and size of each one that is
// not an extended container. The dump goes to the test output.
std::vector<std::pair<Cardinal, Cardinal>> SfdiskVolumes(const std::string& Image) {
  const std::string dump = ToolOut("sfdisk -d " + Quote(Image));
  std::cout << "sfdisk -d of the intact disk:\n" << dump;
  std::vector<std::pair<Cardinal, Cardinal>> out;
  std::istringstream in(dump);
  const std::regex line(R"(start=\s*(\d+),\s*size=\s*(\d+),\s*type=(\w+))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line) && m[3] != "5" && m[3] != "f" && m[3] != "85")
      out.push_back({Cardinal(std::stoul(m[1])), Cardinal(std::stoul(m[2]))});
  }
  return out;
}

}  // namespace

TEST(LostVolumes, TablesWipedThenBootSectorsWiped) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs", "ntfs-3g", "mountpoint", "mmd", "mcopy", "fsstat", "mmls");
  const std::string intact = Fixture("partitions-lost-volumes", LostVolumesRecipe);
  const std::string mmls = ToolOut("mmls -a " + Quote(intact));
  for (const auto& v : LostVolumes) EXPECT_NE(mmls.find(std::to_string(v.Start)), std::string::npos) << mmls;
  // The truth the search is held to: where sfdisk put each volume, kept before the wipe.
  const auto kept = SfdiskVolumes(intact);
  ASSERT_EQ(kept.size(), LostVolumes.size());
  std::vector<TLostVolume> volumes;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].first, LostVolumes[i].Start);
    EXPECT_EQ(kept[i].second, LostVolumes[i].Length);
    volumes.push_back({LostVolumes[i].Kind, kept[i].first, kept[i].second});
  }

  const std::vector<Byte> original = ReadImage(intact);
  std::vector<Byte> image = original;
  for (Cardinal s : TableSectors) Zero(image, s);
  for (bool bootsLost : {false, true}) {
    SCOPED_TRACE(bootsLost ? "tables and boot sectors wiped" : "tables wiped");
    if (bootsLost)
      for (const auto& v : volumes)
        for (Cardinal s : BootSectors(v, original)) Zero(image, s);
    TScanResult scan;
    ScanImage(scan, image);
    ASSERT_TRUE(scan.WholeDiskScanned());
    EXPECT_EQ(scan.CounterPartitionTables(), 0);
    EXPECT_EQ(scan.PartitionTables(), nullptr) << "a list the scan left empty is dropped";
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    Integer layer1 = 0;
    for (Integer i = 0; i < partitions.PartitionsList()->ChildrensCount(); ++i)
      if (partitions.PartitionsList()->GetPartitions(i)->GetLayer() & LayerBit(plLayer1)) ++layer1;
    EXPECT_EQ(layer1, Integer(volumes.size())) << "nothing but the real volumes in layer 1\n" << Dump(partitions);
    for (size_t i = 0; i < volumes.size(); ++i) {
      const TLostVolume& v = volumes[i];
      const UInt64 limit = i + 1 < volumes.size() ? volumes[i + 1].Start : scan.DiskSectors();
      TSR_Partition* node = Layer1At(partitions, v.Start, bootsLost ? 64 : 1);
      ASSERT_NE(node, nullptr) << v.Kind << " at " << v.Start << " is not in layer 1\n" << Dump(partitions);
      ExpectVolume(intact, *node, v, bootsLost, limit);
    }
  }
}

// DFTT test 1: six FAT16 volumes in a two-level extended chain, the master boot record zeroed.
TEST(LostVolumes, DfttExtendedChainWithItsTableZeroed) {
  const std::string zip = std::string(KW_TESTDATA_DIR) + "/dftt/1-extend-part.zip";
  KW_REQUIRE(MissingSample(zip));
  KW_REQUIRE_TOOLS("mmls", "fsstat");
  const auto intact = UnpackedSample(zip, "1-extend-part/ext-part-test-2.dd", KW_FIXTURE_DIR, "dftt-1-extend-part.dd");
  ASSERT_FALSE(intact.empty());
  std::vector<TLostVolume> volumes;
  {
    std::istringstream in(ToolOut("mmls -t dos " + Quote(intact.string())));
    const std::regex row(R"(^\d+:\s+\d+:\d+\s+(\d+)\s+\d+\s+(\d+)\s)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, row)) volumes.push_back({"FAT16", Cardinal(std::stoul(m[1])), Cardinal(std::stoul(m[2]))});
  }
  ASSERT_EQ(volumes.size(), 6u);
  std::vector<Byte> image = ReadImage(intact.string());
  Zero(image, 0);
  TScanResult scan;
  ScanImage(scan, image);
  ASSERT_TRUE(scan.WholeDiskScanned());
  TPartitions partitions;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  for (size_t i = 0; i < volumes.size(); ++i) {
    const UInt64 limit = i + 1 < volumes.size() ? volumes[i + 1].Start : scan.DiskSectors();
    TSR_Partition* node = Layer1At(partitions, volumes[i].Start, 1);
    ASSERT_NE(node, nullptr) << "FAT16 at " << volumes[i].Start << " is not in layer 1\n" << Dump(partitions);
    ExpectVolume(intact.string(), *node, volumes[i], false, limit);
  }
}

// A FAT16 whose FATs have room for more clusters than FAT16 allows, followed by free space: without its
// boot sector the FATs still make it a FAT16 that starts in front of them, not a FAT32 running on.
TEST(LostVolumes, AFullFAT16InFrontOfFreeSpace) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mmd", "fsstat");
  const std::string intact = Fixture("partitions-full-fat16", R"SH(
truncate -s 40M "$OUT"
printf 'start=2048, size=66000, type=6\n' | sfdisk -q "$OUT"
truncate -s $((66000*512)) p1 && mkfs.fat -F 16 -s 1 -h 2048 -i 16161616 p1 >/dev/null
for d in Alpha Beta Gamma; do mmd -i p1 "::/$d" "::/$d/Inner"; done
dd if=p1 of="$OUT" bs=512 seek=2048 conv=notrunc status=none
)SH");
  const TLostVolume volume{"FAT16", 2048, 66000};
  EXPECT_EQ(FsstatRange(ToolOut("fsstat -o 2048 " + Quote(intact)), "FAT 0"), (std::pair<Cardinal, Cardinal>{1, 256}));
  std::vector<Byte> image = ReadImage(intact);
  Zero(image, 0);
  Zero(image, volume.Start);
  TScanResult scan;
  ScanImage(scan, image);
  ASSERT_TRUE(scan.WholeDiskScanned());
  TPartitions partitions;
  partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
  TSR_Partition* node = Layer1At(partitions, volume.Start, 64);
  ASSERT_NE(node, nullptr) << Dump(partitions);
  ExpectVolume(intact, *node, volume, true, scan.DiskSectors());
}
