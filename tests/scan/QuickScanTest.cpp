// The NTFS and FAT quick scans on volumes made by real tools, checked against The Sleuth Kit on the same images.
#include <gtest/gtest.h>

#include <bit>

#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanRawFiles.h"
#include "scan/QuickScanTestSupport.h"

namespace {

using namespace kw;
using namespace scantest;

// What the volume scan learns from sector 0 before it runs a quick scan.
struct TVolumeScan {
  // Both stay false when no boot sector check accepts sector 0, so a test that asserts Result also
  // proves that the volume was recognised.
  bool Recognised = false, Result = false;
  bool NTFS = false;
  // Sector numbers here count from the start of the volume. On NTFS only SPC is filled; SecondFAT
  // stays 0 when the volume has a single FAT.
  Cardinal SPC = 0, FirstFAT = 0, SecondFAT = 0, FATSize = 0, FirstData = 0;
  TSectorRunList Used;
  std::vector<TMapRuns> Map;
  std::vector<std::pair<Integer, Int64>> Progress;  // code, position
};

// Recognises the file system at sector 0 the way the volume scan does and runs its quick scan.
TVolumeScan QuickScanVolume(TScanResult& R, TStream64& Volume, Cardinal Sectors,
                            const std::function<void(Integer, Int64, Int64, bool&)>& OnProgress = {}) {
  TVolumeScan v;
  TScanResultTestAccess::Begin(R, 512, Sectors);
  // The map's runs in sectors: an NTFS walk gives clusters (Shift their log2), the FAT walk sectors.
  TScanResultTestAccess::SetMapEvent(R, [&v](TFileRunListType Kind, Cardinal Value, const TRunList& Runs) {
    const Cardinal shift = DriveMapShift(Kind, Value);
    TRunList sectors;
    // With a shift of 3, a run at cluster 100 of 2 clusters becomes sector 800, 16 sectors long. A
    // hole at LCN 0 stays at 0, which Units relies on to tell holes from data.
    for (const auto& r : Runs) sectors.push_back({r.LCN << shift, r.Size << shift});
    v.Map.push_back({Kind, sectors});
  });
  std::vector<Byte> boot(512);
  Volume.Seek64(0, soFromBeginning);
  Volume.Read64(boot.data(), 512);
  std::vector<Byte> buffer(384 * 512);
  const TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool& Cancel) {
    // Recorded before the caller's callback runs, so the event that sets Cancel is itself the last
    // entry when the scan stops there.
    v.Progress.emplace_back(Code, Position);
    if (OnProgress) OnProgress(Code, Total, Position, Cancel);
  };
  const Byte spc = boot[13];
  v.SPC = spc;
  // NTFS is tried first and returns on its own, because the FAT fields read further down have no
  // meaning in an NTFS boot sector.
  if (IsNTFSBootSectorValid(boot.data(), 512, Sectors)) {
    v.Recognised = v.NTFS = true;
    Int64 total, mft, mirr;
    // Total sectors, the first cluster of the MFT and that of its mirror, each a 64-bit
    // little-endian field. They are copied rather than cast, so alignment does not matter.
    std::memcpy(&total, &boot[0x28], 8);
    std::memcpy(&mft, &boot[0x30], 8);
    std::memcpy(&mirr, &boot[0x38], 8);
    // The scan takes the cluster size as a shift: 8 sectors per cluster have three trailing zero
    // bits and give 3. This holds only for a power of two.
    v.Result = R.QuickScanNTFS(std::countr_zero(Cardinal(spc)), UInt64(total), mft, mirr, Volume, buffer.data(),
                               v.Used, progress);
    return v;
  }
  const Cardinal reserved = GetLE16(boot.data(), 14), fats = boot[16], rootEntries = GetLE16(boot.data(), 17);
  // Each check runs only if those before it failed, so at most one of the three flags is set and
  // the choices below are unambiguous.
  const bool fat12 = IsFAT12BootSectorValid(boot.data(), 512, Sectors);
  const bool fat16 = !fat12 && IsFAT16BootSectorValid(boot.data(), 512, Sectors);
  const bool fat32 = !fat12 && !fat16 && IsFAT32BootSectorValid(boot.data(), 512, Sectors);
  if (!fat12 && !fat16 && !fat32) return v;
  v.Recognised = true;
  // FAT32 keeps its FAT size in a 32-bit field at offset 36; the 16-bit field at 22 is zero there.
  v.FATSize = fat32 ? GetLE32(boot.data(), 36) : GetLE16(boot.data(), 22);
  v.FirstFAT = reserved;
  v.SecondFAT = fats > 1 ? reserved + v.FATSize : 0;
  const Cardinal rootOffset = fats * v.FATSize + reserved;
  // FAT12 and FAT16 have a fixed root directory of 32-byte entries between the FATs and the data,
  // rounded up to whole sectors: 512 entries take (16384 + 511) / 512 = 32 sectors. On FAT32 the
  // root is an ordinary cluster chain, so data starts right after the FATs.
  v.FirstData = fat32 ? rootOffset : (rootEntries * 32 + 511) / 512 + rootOffset;
  // The 16-bit total is zero when the count does not fit, as with 65536 sectors; the 32-bit field
  // at offset 32 then holds it.
  const Cardinal total = GetLE16(boot.data(), 19) ? GetLE16(boot.data(), 19) : GetLE32(boot.data(), 32);
  // The division drops a partial cluster at the end: 100 data sectors at 8 per cluster give 12
  // clusters, and the scan is told of 96 sectors.
  const Cardinal clusters = (total - v.FirstData) / spc;
  // The argument for the root has two meanings: a cluster number on FAT32, taken from offset 44,
  // and a sector number on FAT12 and FAT16.
  v.Result = R.QuickScanFAT(fat12 ? fkFAT12 : fat16 ? fkFAT16 : fkFAT32, v.FirstData, std::countr_zero(Cardinal(spc)),
                            clusters * spc, v.FirstFAT, v.SecondFAT, v.FATSize, 0xFFFFF8,
                            fat32 ? GetLE32(boot.data(), 44) : rootOffset, Volume, buffer.data(), v.Used, progress);
  return v;
}

// A unit is included as soon as one of its sectors lies in a run: sectors 6 to 9 with 4 sectors
// per unit give units 1 and 2.
std::set<Cardinal> UnitsOf(const TSectorRunList& Runs, Cardinal UnitSectors) {
  std::set<Cardinal> out;
  for (const auto& r : Runs)
    for (UInt64 s = r.First; s < r.First + r.Count; ++s) out.insert(Cardinal(s / UnitSectors));
  return out;
}

// std::set_difference needs sorted input, which the sets provide; the result is ascending and
// lists what is in A but not in B.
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
  // The strict comparison also rejects runs that merely touch: after a run at 10 of 5 sectors the
  // next may start at 16, not at 15, which should have been merged.
  for (size_t i = 1; i < v.Used.size(); ++i)
    ASSERT_GT(v.Used[i].First, v.Used[i - 1].First + v.Used[i - 1].Count) << "runs sorted, apart";
  // blkls numbers clusters on NTFS and sectors on FAT, so the used runs are converted to the same
  // unit before the sets are compared.
  const Cardinal unit = v.NTFS ? v.SPC : 1;
  const std::set<Cardinal> ours = UnitsOf(v.Used, unit);
  const std::set<Cardinal> tsk = AllocatedUnits(image, c.Volume.Start);
  // Sh discards error output, so a failed tool shows up only as an empty answer. Without this
  // guard the loop over what the scan left out would check nothing.
  ASSERT_FALSE(tsk.empty());
  EXPECT_EQ(Minus(ours, tsk), std::vector<Cardinal>()) << "used space that TSK calls free";
  // The rules of the quick scan: the reserved sectors and the first sector of each FAT, and the Windows swap
  // file, stay in the examined space; on NTFS only runs of data streams count, and the boot file at cluster 0
  // is no run.
  std::set<Cardinal> swap;
  if (!v.NTFS) {
    const std::string inode = InodeOf(image, c.Volume.Start, "WIN386.SWP");
    // Only an answer that starts with a digit is an inode; any other text from ifind means the
    // path was not found, and swap stays empty.
    if (!inode.empty() && isdigit(static_cast<unsigned char>(inode[0])))
      for (Cardinal s : IstatNumbers(image, c.Volume.Start, inode, "Sectors:")) swap.insert(s);
  }
  for (Cardinal u : swap) EXPECT_FALSE(ours.count(u)) << "WIN386.SWP sector " << u << " in the used space";
  for (Cardinal u : Minus(tsk, ours)) {
    if (v.NTFS) {
      const std::string owner = Owner(image, c.Volume.Start, u);
      const auto dash = owner.find('-');
      // The text between the first two dashes: "45-128-1" gives "128".
      const std::string type = owner.substr(dash + 1, owner.find('-', dash + 1) - dash - 1);
      // NTFS attribute types in decimal: $DATA, $INDEX_ALLOCATION, $LOGGED_UTILITY_STREAM and
      // $ATTRIBUTE_LIST. A cluster owned by one of these must be in the used space, save those of
      // inode 7, the boot file.
      const bool stream = type == "128" || type == "160" || type == "256" || type == "32";
      EXPECT_TRUE(owner.rfind("7-128-", 0) == 0 || !stream) << "cluster " << u << " owned by " << owner;
    } else {
      // With a single FAT, SecondFAT is 0, a reserved sector that the first condition already
      // admits, so no extra sector is excused.
      EXPECT_TRUE(u < v.FirstFAT || u == v.FirstFAT || u == v.SecondFAT || swap.count(u)) << "sector " << u << " left out";
    }
  }
  // The start sector identifies the FAT16 case. Its volume must hold the swap file, or the
  // exclusion of WIN386.SWP would go untested without any failure.
  if (c.Volume.Start == kFAT16.Start) EXPECT_FALSE(swap.empty());
}

// Googletest needs unique names within a suite, hence image and volume together, as in
// "disk_FAT16". The ntfsfrag image is a bare volume at sector 0, for which Tsk passes no offset.
INSTANTIATE_TEST_SUITE_P(Volumes, UsedSpace,
                         testing::Values(TUsedCase{"disk", kFAT12}, TUsedCase{"disk", kFAT16},
                                         TUsedCase{"disk", kFAT32}, TUsedCase{"disk", kNTFS},
                                         TUsedCase{"ntfsfrag", {"NTFSFRAG", 0, 16384}}),
                         [](const auto& I) { return std::string(I.param.Image) + "_" + I.param.Volume.Name; });

}  // namespace

namespace {

// Lines of fls output (type, inode, deleted flag, path).
struct TFls {
  std::string Type, Inode, Path;
  bool Deleted;
};
// A line such as "r/r * 45-128-1:", a tab and "Docs/deleted.bin" yields type r/r, Deleted set,
// inode 45-128-1 and the path. Lines without a tab are skipped.
std::vector<TFls> Fls(const std::string& Image, Cardinal Start, const std::string& Options) {
  std::vector<TFls> out;
  std::istringstream in(Sh("fls " + Options + " -p " + Tsk(Image, Start)));
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream head(line.substr(0, tab));
    TFls e{"", "", line.substr(tab + 1), false};
    std::string tok;
    head >> e.Type;
    while (head >> tok) {
      if (tok == "*") e.Deleted = true;
      else e.Inode = tok;
    }
    if (!e.Inode.empty() && e.Inode.back() == ':') e.Inode.pop_back();
    out.push_back(e);
  }
  return out;
}

// The comparison is exact: one single event must carry all units of the file in order, holes
// included. Runs spread over several events do not match.
bool HasReport(const TVolumeScan& V, TFileRunListType Kind, const std::vector<Cardinal>& Units_, Cardinal UnitSectors) {
  for (const auto& m : V.Map)
    if (m.Kind == Kind && Units(m.Runs, UnitSectors) == Units_) return true;
  return false;
}

TEST(QuickScanNTFS, MapRunsAreIstatsRunsAndTheBitmapAndBadClusFilesAreNotReported) {
  const std::string image = ScanImage("disk");
  TFileWindowStream volume(image, Int64(kNTFS.Start) * 512, Int64(kNTFS.Sectors) * 512);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, kNTFS.Sectors);
  ASSERT_TRUE(v.Result);
  // The header stops before the attribute id, which differs between files. IstatNumbers takes the
  // first block that matches, so this gives the first $DATA attribute listed.
  auto clusters = [&](const std::string& Inode) { return IstatNumbers(image, kNTFS.Start, Inode, "Type: $DATA (128-"); };
  // Docs/$BitmapX.bin must be reported: the exclusion tested below applies to the whole name, not
  // to names that begin with $Bitmap.
  for (const char* path : {"big.bin", "frag.bin", "sparse.bin", "Docs/$BitmapX.bin", "Docs/Sub Folder/nested.txt"}) {
    const std::string inode = InodeOf(image, kNTFS.Start, path);
    const auto want = clusters(inode);
    ASSERT_FALSE(want.empty()) << path;
    EXPECT_TRUE(HasReport(v, frltNTFSFile, want, v.SPC)) << path << " (inode " << inode << ")";
  }
  // A sparse file's holes are runs at sector 0.
  const auto sparse = clusters(InodeOf(image, kNTFS.Start, "sparse.bin"));
  // The file has exactly four allocated clusters; every other cluster istat lists is a hole,
  // printed as 0.
  EXPECT_EQ(std::count(sparse.begin(), sparse.end(), 0u), std::ptrdiff_t(sparse.size() - 4));
  // $Bitmap, $BadClus and a user file named $bitmap (any case) are left out of the map.
  for (const auto& [inode, header] : std::vector<std::pair<std::string, std::string>>{
           {"6", "Type: $DATA (128-"},
           {InodeOf(image, kNTFS.Start, "Docs/$bitmap"), "Type: $DATA (128-"}}) {
    const auto runs = IstatNumbers(image, kNTFS.Start, inode, header);
    ASSERT_FALSE(runs.empty()) << inode;
    EXPECT_FALSE(HasReport(v, frltNTFSFile, runs, v.SPC)) << inode;
  }
  // $BadClus:$Bad is one hole over the whole volume, which TSK lists no cluster of.
  const TRunList bad{{0, (kNTFS.Sectors - 1) / v.SPC * v.SPC}};
  // The expected hole covers whole clusters of the volume less its last sector: at 8 sectors per
  // cluster, 32767 / 8 * 8 = 32760 sectors from LCN 0.
  EXPECT_FALSE(std::any_of(v.Map.begin(), v.Map.end(), [&](const TMapRuns& m) { return m.Runs == bad; }));
  EXPECT_TRUE(std::any_of(v.Map.begin(), v.Map.end(), [&](const TMapRuns& m) {
    return m.Runs.size() > 1 && m.Runs.front().LCN == 0;
  })) << "the holes of sparse.bin";
  // The deleted file is reported as deleted, with the runs its record still holds.
  const auto deleted = Fls(image, kNTFS.Start, "-r -d");
  const auto it = std::find_if(deleted.begin(), deleted.end(), [](const TFls& e) { return e.Path == "Docs/deleted.bin"; });
  ASSERT_NE(it, deleted.end());
  EXPECT_TRUE(HasReport(v, frltNTFSDeletedFile, clusters(it->Inode), v.SPC));
}

struct TNTFSCountCase {
  const char* Image;
  TVolume Volume;
};
class NTFSCounters : public testing::TestWithParam<TNTFSCountCase> {};

TEST_P(NTFSCounters, MatchWhatTSKReadsOfTheMFT) {
  const auto& c = GetParam();
  const std::string image = ScanImage(c.Image);
  TFileWindowStream volume(image, Int64(c.Volume.Start) * 512, Int64(c.Volume.Sectors) * 512);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, c.Volume.Sectors);
  ASSERT_TRUE(v.Result);
  // The whole $MFT is walked, the pieces its attribute list names included.
  const std::string mft = Sh("icat " + Tsk(image, c.Volume.Start) + " 0");
  ASSERT_FALSE(mft.empty());
  // Its allocated clusters are walked, the slack after its data included.
  EXPECT_EQ(TScanResultTestAccess::LastSector(r), IstatNumbers(image, c.Volume.Start, "0", "Type: $DATA (128-").size() * v.SPC);
  // Records as TSK reads the $MFT: FILE records, and of those the base records of files not in use.
  size_t records = 0, deletedFiles = 0;
  // Steps by records of 1024 bytes; an incomplete one at the end is not read.
  for (size_t at = 0; at + 1024 <= mft.size(); at += 1024) {
    if (mft.compare(at, 4, "FILE") != 0) continue;
    ++records;
    const Byte* rec = reinterpret_cast<const Byte*>(mft.data() + at);
    // At 0x16, bit 0 means in use and bit 1 means folder, so both clear is a deleted file. The
    // fields at 0x20 and 0x26 belong to the reference to a base record; zero means the record is a
    // base record itself, so extension records do not count as files.
    deletedFiles += (GetLE16(rec, 0x16) & 3) == 0 && GetLE32(rec, 0x20) == 0 && GetLE16(rec, 0x26) == 0;
  }
  EXPECT_EQ(size_t(r.CounterNTFSFileRecords()), records);
  EXPECT_EQ(size_t(r.CounterNTFSDelFiles()), deletedFiles);
  size_t liveFolders = 0;
  // The path is compared whole, so only $Extend itself is left out of the expected count; folders
  // below it still count.
  for (const auto& e : Fls(image, c.Volume.Start, "-r -D -u")) liveFolders += e.Type == "d/d" && e.Path != "$Extend";
  ASSERT_NE(r.NTFSFolders(), nullptr);
  EXPECT_EQ(size_t(r.NTFSFolders()->GetTotalItemsCount()), liveFolders);
  EXPECT_EQ(r.CounterNTFSBootRecords(), 0) << "the walk stays inside the MFT";
}

// The image name alone labels a case, so each image can appear only once in this suite.
INSTANTIATE_TEST_SUITE_P(Volumes, NTFSCounters,
                         testing::Values(TNTFSCountCase{"disk", kNTFS}, TNTFSCountCase{"ntfsfrag", {"NTFSFRAG", 0, 16384}}),
                         [](const auto& I) { return std::string(I.param.Image); });

class FATQuickScan : public testing::TestWithParam<TVolume> {};

TEST_P(FATQuickScan, MapRunsAndCountersMatchTSK) {
  const TVolume& vol = GetParam();
  const std::string image = ScanImage("disk");
  TFileWindowStream volume(image, Int64(vol.Start) * 512, Int64(vol.Sectors) * 512);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, vol.Sectors);
  ASSERT_TRUE(v.Result);
  const auto all = Fls(image, vol.Start, "-r");
  size_t liveFolders = 0, entries = 0, deletedEntries = 0;
  for (const auto& e : all) {
    if (e.Type == "V/V" || e.Type == "v/v") continue;  // TSK's virtual files
    // Entries inside a deleted folder are not walked.
    const bool insideDeleted = std::any_of(all.begin(), all.end(), [&](const TFls& d) {
      // The added slash keeps a deleted "Docs" from claiming "Docs2/a.txt", and keeps the folder
      // from counting as inside itself.
      return d.Deleted && d.Type == "d/d" && e.Path.rfind(d.Path + "/", 0) == 0;
    });
    if (insideDeleted) continue;
    if (e.Type == "d/d") {
      liveFolders += !e.Deleted;
      continue;
    }
    ++entries;
    deletedEntries += e.Deleted;
    // A volume label counts as an entry but is not looked for on the map, and neither are deleted
    // files.
    if (e.Deleted || e.Path.find("Volume Label") != std::string::npos) continue;
    // TSK lists the sectors of whole clusters, those past the file's end as 0.
    auto sectors = IstatNumbers(image, vol.Start, e.Inode, "Sectors:");
    // Taken before the zeros are trimmed. With 4 sectors per cluster, a 600-byte file is listed as
    // two sectors and two zeros: the map must show 4 sectors, of which the first two are compared.
    const size_t listed = sectors.size();
    while (!sectors.empty() && sectors.back() == 0) sectors.pop_back();
    if (sectors.empty()) continue;
    bool found = false;
    for (const auto& m : v.Map) {
      const auto ours = Units(m.Runs, 1);
      // The length test comes first and keeps std::equal within ours, as the trimmed list is never
      // longer than listed.
      found |= m.Kind == frltFATFile && ours.size() == listed && std::equal(sectors.begin(), sectors.end(), ours.begin());
    }
    EXPECT_EQ(found, e.Path != "WIN386.SWP") << e.Path;
  }
  EXPECT_EQ(size_t(r.CounterFATFolders()), liveFolders);
  EXPECT_EQ(size_t(r.CounterFATFiles()), entries);
  EXPECT_EQ(size_t(r.CounterFATDelFiles()), deletedEntries);
  // Every walked folder is on the map: the root first, then Docs with its whole chain.
  ASSERT_FALSE(v.Map.empty());
  EXPECT_EQ(v.Map.front().Kind, frltFATFolder);
  // The root starts right after the last FAT: FirstFAT 4 and two FATs of 64 sectors give 132. On
  // FAT32 that is the first data sector, so the check expects the root chain to begin in cluster
  // 2.
  EXPECT_EQ(Units(v.Map.front().Runs, 1)[0], v.FATSize ? v.FirstFAT + (v.SecondFAT ? 2 : 1) * v.FATSize : 0);
  const auto docs = IstatNumbers(image, vol.Start, InodeOf(image, vol.Start, "Docs"), "Sectors:");
  EXPECT_TRUE(std::any_of(v.Map.begin(), v.Map.end(), [&](const TMapRuns& m) {
    return m.Kind == frltFATFolder && Units(m.Runs, 1) == docs;
  }));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FATQuickScan, testing::Values(kFAT12, kFAT16, kFAT32),
                         [](const auto& I) { return std::string(I.param.Name); });

TEST(QuickScanFAT, ARootChainLongerThanTheFolderLimitIsFollowedForItsFirstBytesOnly) {
  const std::string image = ScanImage("fatroot");
  const Cardinal sectors = Cardinal(std::filesystem::file_size(image) / 512);
  // A size of -1 extends the window to the end of the file; this image is a bare volume without a
  // partition table.
  TFileWindowStream volume(image, 0, -1);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, sectors);
  ASSERT_TRUE(v.Result);
  const auto tsk = IstatNumbers(image, 0, "2", "Sectors:");
  // Needed before the last check, which would otherwise step past the end of the list, and which
  // shows a cut only if the chain exceeds the limit. Inode 2 is the root directory in TSK's
  // numbering for FAT.
  ASSERT_GT(tsk.size(), size_t(MAX_FAT_FOLDER_SIZE / 512));
  ASSERT_FALSE(v.Map.empty());
  EXPECT_EQ(v.Map.front().Kind, frltFATFolder);
  EXPECT_EQ(Units(v.Map.front().Runs, 1), std::vector<Cardinal>(tsk.begin(), tsk.begin() + MAX_FAT_FOLDER_SIZE / 512));
}

// Cancel from the progress callback ends the walk at once: the quick scan still answers true, with no used space.
struct TCancelCase {
  const char* Name;
  TVolume Volume;
  Integer Code;
};
class QuickScanCancel : public testing::TestWithParam<TCancelCase> {};

TEST_P(QuickScanCancel, ThroughProgressLeavesNoUsedSpace) {
  const auto& c = GetParam();
  const std::string image = ScanImage("disk");
  TFileWindowStream volume(image, Int64(c.Volume.Start) * 512, Int64(c.Volume.Sectors) * 512);
  TScanResult whole, cut;
  // The uncancelled run proves that there is something to find, so the empty result below comes
  // from the cancel. Both runs can share the stream because QuickScanVolume seeks to its start.
  const TVolumeScan full = QuickScanVolume(whole, volume, c.Volume.Sectors);
  ASSERT_FALSE(full.Used.empty());
  int seen = 0;
  const TVolumeScan v = QuickScanVolume(cut, volume, c.Volume.Sectors, [&](Integer Code, Int64, Int64, bool& Cancel) {
    // Only the first event with this code cancels. Later ones would still raise seen, so the check
    // for 1 catches a scan that goes on reporting.
    if (Code == c.Code && ++seen == 1) Cancel = true;
  });
  EXPECT_TRUE(v.Result);
  EXPECT_TRUE(TScanResultTestAccess::Cancel(cut));
  EXPECT_TRUE(v.Used.empty());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(v.Progress.back().first, c.Code) << "nothing reported after the cancel";
  // Adding the two counters lets the same check serve the NTFS case and the FAT cases.
  EXPECT_GT(whole.CounterNTFSFileRecords() + whole.CounterFATFolders(), 0);
  EXPECT_EQ(cut.CounterNTFSFileRecords() + cut.CounterFATFolders(), 0) << "nothing walked after the cancel";
}

// The FAT cases cancel at different stages: FATLoad while the FAT itself is read, FATFolders
// during the folder walk.
INSTANTIATE_TEST_SUITE_P(Codes, QuickScanCancel,
                         testing::Values(TCancelCase{"NTFSWalk", kNTFS, EP_QUICK_SCAN_NTFS_FILES},
                                         TCancelCase{"FATFolders", kFAT16, EP_QUICK_SCAN_FAT_FOLDERS},
                                         TCancelCase{"FATLoad", kFAT32, EP_FILES_FAT_READING_DISK_FAT}),
                         [](const auto& I) { return std::string(I.param.Name); });

}  // namespace

namespace {

TEST(QuickScanFAT, ARecordAcrossTheEndOfAWalkedBlockIsReadFromTheDevice) {
  // The root of this FAT16 volume is 512 sectors, walked in two blocks; a 4096-byte MFT record lies at root
  // sectors 252..259, so only its first four sectors are in the first block.
  const std::string image = ScanImage("fatrec");
  const Cardinal sectors = Cardinal(std::filesystem::file_size(image) / 512);
  TFileWindowStream volume(image, 0, -1);
  TScanResult r;
  const TVolumeScan v = QuickScanVolume(r, volume, sectors);
  ASSERT_TRUE(v.Result);
  // Assumes two FATs, with the fixed root directory straight after them.
  const Cardinal root = v.FirstFAT + 2 * v.FATSize;
  // Exactly one: the record must be neither lost at the block boundary nor counted again from its
  // part in the second block.
  EXPECT_EQ(r.CounterNTFSFileRecords(), 1);
  ASSERT_NE(r.NTFSSysFiles(), nullptr);
  ASSERT_EQ(r.NTFSSysFiles()->GetTotalItemsCount(), 1);
  TScanResultFindItem fi;
  ScanResultFindFirstItem(r.NTFSSysFiles(), fi);
  // The item must point to the record's first sector, not to the start of the second block at root
  // + 256.
  EXPECT_EQ(ScanResultFindItemSector(fi), root + 252);
}

}  // namespace
