// An HFS+ volume past sector 2^32: its files read from their own sectors, and the volume, folder and file nodes
// stored under their wide classes only where a sector needs them, loaded back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/hfs/files/HFSTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace hfs_large_disk {

// Numbered sectors from First on, zeros before: a disk whose holes cost nothing.
class TNumberedDisk : public TStream64 {
public:
  // The product is formed in TSector, which must be 64 bits wide: the test's 3 * 2^31 sectors make
  // 3 TiB.
  TNumberedDisk(TSector Sectors, TSector First) : FSize(Int64(Sectors * 512)), FFirst(First) {}
  Int64 Read64(void* Buffer, Int64 Count) override {
    if (FPosition >= FSize || Count <= 0) return 0;
    // A read across the end is cut short; one that starts at or past the end returns 0 above.
    Count = std::min(Count, FSize - FPosition);
    auto* out = static_cast<Byte*>(Buffer);
    for (Int64 i = 0; i < Count; ++i) {
      const TSector sector = TSector(FPosition + i) / 512;
      // Numbering starts at 1 so that the sector First differs from the zeros before it: First + 4
      // reads as 5 and First + 9 as 10. The byte wraps, so First + 255 reads as 0 again.
      out[i] = sector < FFirst ? 0 : Byte(sector - FFirst + 1);
    }
    FPosition += Count;
    return Count;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    // An origin other than the two named counts from the end. The position is not clamped; past
    // the end, Read64 simply returns 0.
    FPosition = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FPosition + Offset : FSize + Offset;
    return FPosition;
  }

private:
  Int64 FSize;
  TSector FFirst;
  Int64 FPosition = 0;
};

std::vector<Byte> StoredTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// Looks for the class version mark followed by the class code, both low byte first, at any offset.
// It knows nothing of record borders, so the same four bytes inside other data would match as
// well.
bool HoldsClass(const std::vector<Byte>& Stream, Word Code) {
  const Byte record[4] = {Byte(CLSCD_ClassVersion), Byte(CLSCD_ClassVersion >> 8), Byte(Code), Byte(Code >> 8)};
  return std::search(Stream.begin(), Stream.end(), std::begin(record), std::end(record)) != Stream.end();
}

}  // namespace hfs_large_disk

using namespace hfs_large_disk;

TEST(HFSLargeDisk, VolumePastTwoTiBReadsAndStoresItsOwnSectors) {
  RegisterHFSTreeClasses();
  constexpr TSector kTwoTiB = TSector(1) << 32;
  // Below 2 TiB; across it (block 4 below, block 9 and the records past it); past it.
  for (TSector zero : {TSector(2048), kTwoTiB - 8, kTwoTiB + 2048}) {
    SCOPED_TRACE(zero);
    // The two limits are crossed separately. With zero at 2^32 - 8 the volume start still fits 32
    // bits, while the folder record at zero + 20 is 2^32 + 12, so the volume stays narrow and its
    // records go wide.
    const bool wideVolume = zero > 0xFFFFFFFFu, wideRecords = zero + 20 > 0xFFFFFFFFu;
    TNumberedDisk disk(3 * kTwoTiB / 2, zero);
    TFiles files;
    auto* volume = new TSR_HFSVolume(&files);
    THFSTempPartition t;
    t.fsType = ptHFSPlus;
    t.startSector = t.zeroLCN = zero;
    // One sector per block makes block numbers equal to sector offsets from zero, which the
    // expected values below rely on.
    t.sectorsPerCluster = 1;
    t.totalClusters = 64;
    t.volumeSize_Boot = 64;
    TSR_HFSPartition prt;
    prt.InitializeFromTempPrt(t, 1);
    volume->InitializeFromHFSPartition(prt);
    EXPECT_EQ(volume->ZeroLCN(), zero);
    EXPECT_EQ(volume->VolumeStart(), zero);
    auto* folder = new TST_HFSFolder(volume);
    THFSDirRecord dr{};
    dr.dSector = zero + 20;
    folder->InitializeFromTempFolderRecord(dr);
    volume->UpdatePointers();
    THFSFileRecord fr{};
    fr.fSector = zero + 21;
    fr.fDataFork.Size = 2 * 512;
    // With zero at 2^32 - 8, block 4 lies at 2^32 - 4 and block 9 at 2^32 + 1, so one file reads
    // from both sides of the limit.
    fr.fDataFork.RunList = {{4, 1}, {9, 1}};
    auto* file = new TSL_HFSFile(folder);
    file->InitializeFromTempFileRecord(fr);
    file->SetName(u"f");
    EXPECT_EQ(file->GetSector(), zero + 21);
    EXPECT_EQ(folder->GetSector(), zero + 20);
    EXPECT_EQ(folder->GetCluster(), 20u);

    // Blocks 4 and 9 of the volume, at their own sectors past the volume's 64-bit start.
    auto data = file->GetDataStream(0, &disk, false, 0, 0, 512);
    std::string got(2 * 512, '\0');
    ASSERT_EQ(data->Read64(got.data(), Int64(got.size())), Int64(got.size()));
    // The escapes are octal: '\5' is block 4's fill byte, and '\12' is 10, the fill byte of block
    // 9.
    EXPECT_EQ(got, std::string(512, '\5') + std::string(512, '\12'));

    const std::vector<Byte> stored = StoredTree(files);
    EXPECT_EQ(HoldsClass(stored, CLSCD_HFSVolumeWide), wideVolume);
    EXPECT_EQ(HoldsClass(stored, CLSCD_HFSFolderWide), wideRecords);
    EXPECT_EQ(HoldsClass(stored, CLSCD_HFSFileWide), wideRecords);
    TMemoryStream in(stored);
    auto loaded = TStaticReader(in).Read();
    ASSERT_NE(loaded, nullptr);
    // Comparing bytes also covers fields the checks below don't name, and shows that loading a
    // wide class leads to the same class being stored again.
    EXPECT_EQ(StoredTree(*loaded), stored) << "stored again byte for byte";
    auto* v = dynamic_cast<TSR_HFSVolume*>(loaded->Childrens(0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ZeroLCN(), zero);
    EXPECT_EQ(v->VolumeStart(), zero);
    EXPECT_EQ(v->VolumeSize_Boot(), 64u);
    auto* f = dynamic_cast<TST_HFSFolder*>(v->Childrens(0));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetSector(), zero + 20);
    auto* l = dynamic_cast<TSL_HFSFile*>(f->Childrens(0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->GetSector(), zero + 21);
    // Checked in all three rounds, so the bit must be clear after narrow and wide loads alike.
    EXPECT_EQ(l->HFSFlags() & FILES_NODE_LOAD_WIDE, 0u) << "the loading mark never stays";
  }
}
