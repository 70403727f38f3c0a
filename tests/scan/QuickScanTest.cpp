// The NTFS and FAT quick scans on volumes made by real tools, checked against The Sleuth Kit on the same images.
#include <gtest/gtest.h>

#include <bit>

#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanRawFiles.h"
#include "scan/ScanTestSupport.h"

namespace {

using namespace kw;
using namespace scantest;

// What the volume scan learns from sector 0 before it runs a quick scan.
struct TVolumeScan {
  bool Recognised = false, Result = false;
  bool NTFS = false;
  Cardinal SPC = 0, FirstFAT = 0, SecondFAT = 0, FATSize = 0, FirstData = 0;
  TRunList Used;
  std::vector<TMapRuns> Map;
  std::vector<std::pair<Integer, Int64>> Progress;  // code, position
};

// Recognises the file system at sector 0 the way the volume scan does and runs its quick scan.
TVolumeScan QuickScanVolume(TScanResult& R, TStream64& Volume, Cardinal Sectors,
                            const std::function<void(Integer, Int64, Int64, bool&)>& OnProgress = {}) {
  TVolumeScan v;
  TScanResultTestAccess::Begin(R, 512, Sectors);
  TScanResultTestAccess::SetMapEvent(R, [&v](TFileRunListType Kind, Cardinal, const TRunList& Runs) {
    v.Map.push_back({Kind, Runs});
  });
  std::vector<Byte> boot(512);
  Volume.Seek64(0, soFromBeginning);
  Volume.Read64(boot.data(), 512);
  std::vector<Byte> buffer(384 * 512);
  const TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool& Cancel) {
    v.Progress.emplace_back(Code, Position);
    if (OnProgress) OnProgress(Code, Total, Position, Cancel);
  };
  const Byte spc = boot[13];
  v.SPC = spc;
  if (IsNTFSBootSectorValid(boot.data(), 512, Sectors)) {
    v.Recognised = v.NTFS = true;
    Int64 total, mft, mirr;
    std::memcpy(&total, &boot[0x28], 8);
    std::memcpy(&mft, &boot[0x30], 8);
    std::memcpy(&mirr, &boot[0x38], 8);
    v.Result = R.QuickScanNTFS(0, std::countr_zero(Cardinal(spc)), Cardinal(total), mft, mirr, Volume, buffer.data(),
                               v.Used, progress);
    return v;
  }
  const Cardinal reserved = GetLE16(boot.data(), 14), fats = boot[16], rootEntries = GetLE16(boot.data(), 17);
  const bool fat12 = IsFAT12BootSectorValid(boot.data(), 512, Sectors);
  const bool fat16 = !fat12 && IsFAT16BootSectorValid(boot.data(), 512, Sectors);
  const bool fat32 = !fat12 && !fat16 && IsFAT32BootSectorValid(boot.data(), 512, Sectors);
  if (!fat12 && !fat16 && !fat32) return v;
  v.Recognised = true;
  v.FATSize = fat32 ? GetLE32(boot.data(), 36) : GetLE16(boot.data(), 22);
  v.FirstFAT = reserved;
  v.SecondFAT = fats > 1 ? reserved + v.FATSize : 0;
  const Cardinal rootOffset = fats * v.FATSize + reserved;
  v.FirstData = fat32 ? rootOffset : (rootEntries * 32 + 511) / 512 + rootOffset;
  const Cardinal total = GetLE16(boot.data(), 19) ? GetLE16(boot.data(), 19) : GetLE32(boot.data(), 32);
  const Cardinal clusters = (total - v.FirstData) / spc;
  v.Result = R.QuickScanFAT(fat12 ? fkFAT12 : fat16 ? fkFAT16 : fkFAT32, v.FirstData, std::countr_zero(Cardinal(spc)),
                            clusters * spc, v.FirstFAT, v.SecondFAT, v.FATSize, 0xFFFFF8,
                            fat32 ? GetLE32(boot.data(), 44) : rootOffset, Volume, buffer.data(), v.Used, progress);
  return v;
}

std::set<Cardinal> UnitsOf(const TRunList& Runs, Cardinal UnitSectors) {
  std::set<Cardinal> out;
  for (const auto& r : Runs)
    for (UInt64 s = r.LCN; s < UInt64(r.LCN) + r.Size; ++s) out.insert(Cardinal(s / UnitSectors));
  return out;
}

std::vector<Cardinal> Minus(const std::set<Cardinal>& A, const std::set<Cardinal>& B) {
  std::vector<Cardinal> out;
  std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(out));
  return out;
}

// ---- Used space against blkls ----

struct TUsedCase {
  const char* Image;
  TVolume Volume;
};

class UsedSpace : public testing::TestWithParam<TUsedCase> {};

TEST_P(UsedSpace, IsWhatBlklsCallsAllocatedSaveTheRulesOfTheQuickScan) {
  const auto& c = GetParam();
  const std::string image = ScanImage(c.Image);
  TFileWindowStream volume(image, Int64(c.Volume.Start) * 512, Int64(c.Volume.Sectors) * 512);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, c.Volume.Sectors);
  ASSERT_TRUE(v.Recognised && v.Result);
  for (size_t i = 1; i < v.Used.size(); ++i)
    ASSERT_GT(v.Used[i].LCN, v.Used[i - 1].LCN + v.Used[i - 1].Size) << "runs sorted, apart";
  const Cardinal unit = v.NTFS ? v.SPC : 1;
  const std::set<Cardinal> ours = UnitsOf(v.Used, unit);
  const std::set<Cardinal> tsk = AllocatedUnits(image, c.Volume.Start);
  ASSERT_FALSE(tsk.empty());
  EXPECT_EQ(Minus(ours, tsk), std::vector<Cardinal>()) << "used space that TSK calls free";
  // The rules of the quick scan: the reserved sectors and the first sector of each FAT, and the Windows swap
  // file, stay in the examined space; on NTFS only runs of data streams count, and the boot file at cluster 0
  // is no run.
  std::set<Cardinal> swap;
  if (!v.NTFS) {
    const std::string inode = InodeOf(image, c.Volume.Start, "WIN386.SWP");
    if (!inode.empty() && isdigit(static_cast<unsigned char>(inode[0])))
      for (Cardinal s : IstatNumbers(image, c.Volume.Start, inode, "Sectors:")) swap.insert(s);
  }
  for (Cardinal u : swap) EXPECT_FALSE(ours.count(u)) << "WIN386.SWP sector " << u << " in the used space";
  for (Cardinal u : Minus(tsk, ours)) {
    if (v.NTFS) {
      const std::string owner = Owner(image, c.Volume.Start, u);
      const auto dash = owner.find('-');
      const std::string type = owner.substr(dash + 1, owner.find('-', dash + 1) - dash - 1);
      const bool stream = type == "128" || type == "160" || type == "256" || type == "32";
      EXPECT_TRUE(owner.rfind("7-128-", 0) == 0 || !stream) << "cluster " << u << " owned by " << owner;
    } else {
      EXPECT_TRUE(u < v.FirstFAT || u == v.FirstFAT || u == v.SecondFAT || swap.count(u)) << "sector " << u << " left out";
    }
  }
  if (c.Volume.Start == kFAT16.Start) EXPECT_FALSE(swap.empty());
}

INSTANTIATE_TEST_SUITE_P(Volumes, UsedSpace,
                         testing::Values(TUsedCase{"disk", kFAT12}, TUsedCase{"disk", kFAT16},
                                         TUsedCase{"disk", kFAT32}, TUsedCase{"disk", kNTFS},
                                         TUsedCase{"ntfsfrag", {"NTFSFRAG", 0, 16384}}),
                         [](const auto& I) { return std::string(I.param.Image) + "_" + I.param.Volume.Name; });

}  // namespace
