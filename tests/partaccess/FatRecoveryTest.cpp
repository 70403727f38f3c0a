// The FAT boot-record recovery job on volumes made by mkfs.fat and filled by mtools: the boot sector is
// zeroed, the job rebuilds it, and every BPB field must equal the one mkfs.fat wrote. The rebuilt sector
// written into a copy makes the volume readable again for fsck.fat and mdir; the sector mkfs.fat wrote is
// printed beside ours.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "FatImages.h"
#include "PaTestUtil.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/DriveAccess.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/TessivarExports.h"

namespace {

using fatimg::TFatCase;
namespace fs = std::filesystem;

// Partition types: 01 FAT12, 06 FAT16, 0C FAT32. Sizes are whole tracks of 63 sectors: mkfs.fat leaves a
// partial last track out of the volume, while a rebuilt sector counts the whole partition.
const TFatCase kCases[] = {
    {"fat12-s1", 4032, "-F 12 -s 1", 0x01, 4, 2},
    {"fat12-s4", 16002, "-F 12 -s 4", 0x01, 4, 2},
    {"fat16-s4", 100044, "-F 16 -s 4", 0x06, 4, 2},
    {"fat16-s16", 400050, "-F 16 -s 16", 0x06, 5, 1},
    {"fat32-s1", 600012, "-F 32 -s 1", 0x0C, 4, 1},
    {"fat32-s8", 2100042, "-F 32 -s 8", 0x0C, 6, 2},
    {"fat32-r36", 600012, "-F 32 -R 36 -s 2", 0x0C, 3, 1},
    {"fat12-r224", 5040, "-F 12 -r 224 -s 2", 0x01, 4, 1},
};

// The same volumes with what the job must work out on its own besides the boot sector.
const TFatCase kFat16R1 = {"fat16-r1", 100044, "-F 16 -a -R 1 -s 4", 0x06, 4, 2};
const TFatCase kFat12R224 = {"fat12-r1-r224", 5040, "-F 12 -R 1 -r 224 -s 2", 0x01, 4, 1};
const TFatCase kFat12OneFat = {"fat12-f1", 8001, "-F 12 -f 1 -s 2", 0x01, 4, 2};

// Zeroes the boot sector and both FAT copies as the kept sector describes them.
void ZeroBootAndFats(const fs::path& image, const std::vector<uint8_t>& kept) {
  const uint64_t reserved = fatimg::Field(kept.data(), 14, 2), length = fatimg::Field(kept.data(), 22, 2);
  const uint64_t fats = kept[16];
  kwtest::Shell("dd if=/dev/zero of=" + kwtest::Quote(image.string()) + " bs=512 seek=" +
                std::to_string(fatimg::kPartStart) + " count=" + std::to_string(reserved + fats * length) +
                " conv=notrunc status=none");
}

std::string RunInside(const fs::path& image, TFatRecoveryThreadState& st) {
  if (getenv("PA_TRACE")) EXPECT_TRUE(kw::tessivar::OpenTraceLog());
  fatimg::TOpenedPartition opened(image);
  if (!opened.Partition) return "cannot open " + image.string();
  kw::tessivar::FatBootRecordRecoveryProcess(0, &st, opened.Disk, opened.Partition);
  return {};
}

std::string Texts(const TFatRecoveryThreadState& st) {
  return std::string("[") + st.oMsgStep1 + "] [" + st.oMsgStep2 + "] [" + st.oMsgStep3 + "] [" + st.oMsgStep4 + "]";
}

TFatRecoveryThreadState RunOnCopy(const TFatCase& c, bool zeroFats, std::vector<uint8_t>& kept, std::string& err) {
  TFatRecoveryThreadState st{};
  const fs::path source = fatimg::FatDisk(c);
  if (source.empty()) {
    err = "fixture " + std::string(c.Name) + " not built";
    return st;
  }
  patest::TempDir tmp;
  const fs::path image = fatimg::CopyOf(source, tmp.Path() / "zeroed.img");
  kept = kwtest::ReadFileAt(image, fatimg::kPartStart * 512, 512);
  if (zeroFats)
    ZeroBootAndFats(image, kept);
  else
    fatimg::ZeroBootSector(image);
  err = RunInside(image, st);
  std::printf("%s: ours %s\n", c.Name, Texts(st).c_str());
  return st;
}


// The lines of a read-only fsck.fat run that report more than what a rebuilt sector cannot know: the
// template's label (not in the root directory), the FAT32 backup sector holding the old boot code, the
// free-cluster count left unset. Differences from the backup are fine outside the BPB (bytes 11 to 63).
std::string FsckProblems(const std::string& output) {
  static const char* const kRemarks[] = {"fsck.fat ", "Label ", "  Auto-removing label", "Leaving filesystem unchanged",
                                         "Free cluster summary uninitialized", "There are differences between boot sector and its backup",
                                         "This is mostly harmless", "Differences: (offset:original/backup)",
                                         "  Not automatically fixing this.", "/"};
  std::string problems;
  size_t at = 0;
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? output.size() : end + 1;
    if (line.empty()) continue;
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && (std::isdigit(uint8_t(line[2])) || line[2] == ',')) {
      for (size_t k = 2; k < line.size();) {
        while (k < line.size() && !std::isdigit(uint8_t(line[k]))) ++k;
        size_t stop = k;
        while (stop < line.size() && std::isdigit(uint8_t(line[stop]))) ++stop;
        if (stop == k) break;
        const int offset = std::stoi(line.substr(k, stop - k));
        if (offset >= 11 && offset < 64) problems += "backup differs in the BPB at " + std::to_string(offset) + "\n";
        k = line.find(',', stop);
        if (k == std::string::npos) break;
      }
      continue;
    }
    bool known = false;
    for (const char* r : kRemarks) known = known || line.rfind(r, 0) == 0;
    if (!known) problems += line + "\n";
  }
  return problems;
}

class FatRecoveryCase : public ::testing::TestWithParam<TFatCase> {};

// Runs the job through the loaded library on the drive row of the loop device and keeps the rebuilt
// sectors in rebuiltFile. Also shows the refusals of a slot past the list and of a drive id past the table.
void RunThroughExports(patest::Lib& lib, const patest::LoopDevice& loop, uint32_t fsType, const fs::path& rebuiltFile,
                       std::string& e) {
  const int32_t id = patest::InitAndFindLoopDrive(lib, loop, e);
  if (id < 0) return;
  auto recover = LIBFN(lib, FatRecoverBootRecord);

  TFatRecoveryThreadState bad{};
  bad.iDriveId = uint32_t(id);
  bad.iPartitionId = 32;
  PA_CHECK(e, recover(&bad) == 0);
  PA_CHECK(e, bad.iRecoveryDone == 101 && bad.iIsThreadActive == 0);
  PA_CHECK(e, std::string(bad.oMsgStep1) == "Error: Internal: 0x2073" && bad.iStep1Color == 2);
  TFatRecoveryThreadState unlisted{};
  unlisted.iDriveId = uint32_t(id);
  unlisted.iPartitionId = 1;
  PA_CHECK(e, recover(&unlisted) == 0);
  PA_CHECK(e, unlisted.iRecoveryDone == 101 && std::string(unlisted.oMsgStep1) == "Error: Internal: 0x2073");
  PA_CHECK(e, recover(nullptr) == 0);

  TFatRecoveryThreadState st{};
  st.iDriveId = uint32_t(id);
  st.iPartitionId = 0;
  PA_CHECK(e, recover(&st) == 0);
  PA_CHECK(e, kw::tessivar::LoadField(st.iIsThreadActive) == 1);
  for (int i = 0; i < 1200 && kw::tessivar::LoadField(st.iRecoveryDone) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (st.iRecoveryDone != 100 || !st.pNewBootContent) {
    e += "job ended with " + std::to_string(st.iRecoveryDone) + " " + Texts(st) + "\n";
    return;
  }
  PA_CHECK(e, st.iAllocSize == 3 * 512);
  PA_CHECK(e, st.iStep1Color == 3 && st.iStep3Color == 3 && st.iStep4Color == 3);
  // The FATs were found: no cluster-size search.
  PA_CHECK(e, std::string(st.oMsgStep2) == "Not required" && st.iStep2Color == 3);
  PA_CHECK(e, st.iFsType == fsType);
  const char* kinds[] = {"FAT12", "FAT16", "FAT32"};
  PA_CHECK(e, std::string(st.oMsgStep4) == std::string("The boot block for the ") + kinds[fsType - 100] + " is created");
  kwtest::WriteFile(rebuiltFile, st.pNewBootContent, st.iAllocSize);
}

TEST_P(FatRecoveryCase, RebuildsEveryBpbFieldThroughTheExports) {
  const TFatCase& c = GetParam();
  KW_REQUIRE_TOOLS("fsck.fat", "mdir");
  const fs::path source = fatimg::FatDisk(c);
  KW_REQUIRE_BUILT(source);
  patest::TempDir tmp;
  const fs::path image = fatimg::CopyOf(source, tmp.Path() / "zeroed.img");
  const std::vector<uint8_t> kept = kwtest::ReadFileAt(image, fatimg::kPartStart * 512, 512);
  fatimg::ZeroBootSector(image);
  const std::string before = kwtest::ShellOut("md5sum < " + kwtest::Quote(image.string()));

  // A read-only loop device: the job must not need write access.
  patest::LoopDevice loop(image, "-r");
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  const fs::path rebuiltFile = tmp.Path() / "rebuilt.bin";
  const std::string mkfs = c.Mkfs;
  const uint32_t fsType = mkfs.find("-F 12") != std::string::npos ? 100 : mkfs.find("-F 16") != std::string::npos ? 101 : 102;
  const std::string err = patest::RunWithLibrary(tmp.Path(), [&](patest::Lib& lib, std::string& e) {
    RunThroughExports(lib, loop, fsType, rebuiltFile, e);
  }, true);
  ASSERT_EQ(err, "");
  EXPECT_EQ(kwtest::ShellOut("md5sum < " + kwtest::Quote(image.string())), before) << "the job wrote to the drive";

  const std::vector<uint8_t> rebuilt = kwtest::ReadFile(rebuiltFile);
  ASSERT_EQ(rebuilt.size(), 3u * 512);
  const bool fat32 = std::string(c.Mkfs).find("-F 32") != std::string::npos;
  EXPECT_EQ(fatimg::BpbDifferences(kept.data(), rebuilt.data(), fat32), "");

  // The rebuilt sectors written into a copy make the volume readable again.
  const fs::path repaired = fatimg::CopyOf(image, tmp.Path() / "repaired.img");
  kwtest::WriteFileAt(repaired, fatimg::kPartStart * 512, rebuilt.data(), fat32 ? rebuilt.size() : 512);
  const fs::path volume = tmp.Path() / "volume.img";
  ASSERT_EQ(kwtest::Shell("dd if=" + kwtest::Quote(repaired.string()) + " of=" + kwtest::Quote(volume.string()) +
                          " bs=512 skip=" + std::to_string(fatimg::kPartStart) + " count=" + std::to_string(c.Sectors) +
                          " conv=sparse status=none"),
            0);
  const std::string fsck = kwtest::ShellOut("fsck.fat -n " + kwtest::Quote(volume.string()) + " 2>&1");
  EXPECT_EQ(FsckProblems(fsck), "") << fsck;
  const std::string files = ": " + std::to_string(c.Folders * 4 + c.RootFiles) + " files, ";
  EXPECT_NE(fsck.find(files), std::string::npos) << fsck;
  int status = -1;
  const std::string mdir = kwtest::ShellOut("mdir -i " + kwtest::Quote(repaired.string()) + "@@" +
                                                std::to_string(fatimg::kPartStart * 512) + " ::/FOLDER2 2>&1",
                                            &status);
  EXPECT_EQ(status, 0) << mdir;
  EXPECT_NE(mdir.find("FILE3    TXT"), std::string::npos) << mdir;
  std::printf("%s: our rebuilt sector (it passes fsck.fat and mdir):\n%sthe boot sector mkfs.fat wrote:\n%s",
              c.Name, fatimg::BpbListing(rebuilt.data(), fat32).c_str(), fatimg::BpbListing(kept.data(), fat32).c_str());
}

// Without FATs the job takes the cluster size and the data start from the directories, and the root
// directory's size from the entries below the data area: a standard root of 512 entries is counted whole.
TEST(FatRecoveryJob, WithoutItsFatsTakesTheGeometryFromTheDirectories) {
  std::vector<uint8_t> kept;
  std::string err;
  const TFatRecoveryThreadState st = RunOnCopy(kFat16R1, true, kept, err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(std::string(st.oMsgStep1), "Recovery is required.");
  EXPECT_EQ(st.iStep1Color, 1u);
  EXPECT_EQ(std::string(st.oMsgStep2), "Done");
  ASSERT_EQ(st.iRecoveryDone, 100u) << Texts(st);
  EXPECT_EQ(st.iFsType, 101u);
  EXPECT_EQ(fatimg::BpbDifferences(kept.data(), st.pNewBootContent, false), "");
}

// The root size the directories give is accepted only when it is 512 entries: a 224-entry root fails on
// that path, while with its FATs intact the same volume is rebuilt.
TEST(FatRecoveryJob, A224EntryRootIsRefusedWhereTheDirectoriesMustTellItsSize) {
  std::vector<uint8_t> kept;
  std::string err;
  TFatRecoveryThreadState st = RunOnCopy(kFat12R224, true, kept, err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(st.iRecoveryDone, 101u);
  EXPECT_EQ(std::string(st.oMsgStep2), "Error: The Root Directory isn't located correctly.");
  EXPECT_EQ(st.iStep2Color, 2u);
  EXPECT_EQ(st.oMsgStep3[0], '\0');
  st = RunOnCopy(kFat12R224, false, kept, err);
  ASSERT_EQ(st.iRecoveryDone, 100u) << Texts(st);
  EXPECT_EQ(fatimg::BpbDifferences(kept.data(), st.pNewBootContent, false), "");
}

// A volume made with one FAT: a lone table is taken for the second copy of two, so the rebuilt sector
// describes two FATs of half the length.
TEST(FatRecoveryJob, OneFatVolume) {
  std::vector<uint8_t> kept;
  std::string err;
  const TFatRecoveryThreadState st = RunOnCopy(kFat12OneFat, false, kept, err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(st.iRecoveryDone, 100u) << Texts(st);
  EXPECT_EQ(fatimg::BpbDifferences(kept.data(), st.pNewBootContent, false), "cluster_size 2 4\nfats 1 2\nfat_length 12 6\n");
}

// A stop request ends the job at the next check point with "Canceled" in that step.
TEST(FatRecoveryJob, StopRequestCancels) {
  const fs::path source = fatimg::FatDisk(kCases[0]);
  KW_REQUIRE_BUILT(source);
  patest::TempDir tmp;
  const fs::path image = fatimg::CopyOf(source, tmp.Path() / "zeroed.img");
  fatimg::ZeroBootSector(image);
  TFatRecoveryThreadState st{};
  st.iRequestForStop = 1;
  ASSERT_EQ(RunInside(image, st), "");
  EXPECT_EQ(st.iRecoveryDone, 102u);
  EXPECT_EQ(std::string(st.oMsgStep1), "Canceled");
  EXPECT_EQ(st.iStep1Color, 2u);
  EXPECT_EQ(st.oMsgStep2[0], '\0');
  EXPECT_EQ(st.oMsgStep4[0], '\0');
  EXPECT_EQ(st.pNewBootContent, nullptr);
}

// Each run's buffers belong to the library until the next run, which frees them: runs in a row keep only
// the last pair (AddressSanitizer reports a pair freed twice or lost).
TEST(FatRecoveryJob, BuffersOfAPreviousRunAreFreed) {
  const fs::path source = fatimg::FatDisk(kCases[0]);
  KW_REQUIRE_BUILT(source);
  patest::TempDir tmp;
  const fs::path image = fatimg::CopyOf(source, tmp.Path() / "zeroed.img");
  fatimg::ZeroBootSector(image);
  uint8_t* last[2] = {};
  for (int run = 0; run < 3; ++run) {
    TFatRecoveryThreadState st{};
    ASSERT_EQ(RunInside(image, st), "");
    ASSERT_EQ(st.iRecoveryDone, 100u);
    uint8_t* kept[2] = {};
    kw::tessivar::FatRecoveryKeptBuffers(&kept[0], &kept[1]);
    EXPECT_EQ(kept[0], st.pOrgBootContent);
    EXPECT_EQ(kept[1], st.pNewBootContent);
    if (run > 0) EXPECT_NE(kept[1], nullptr);
    last[0] = kept[0];
    last[1] = kept[1];
  }
  EXPECT_NE(last[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatRecoveryCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.Name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
