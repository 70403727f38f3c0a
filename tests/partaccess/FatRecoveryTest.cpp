// The FAT boot-record recovery job on volumes made by mkfs.fat and filled by mtools: the boot sector is
// zeroed, the job rebuilds it, and every BPB field must equal the one mkfs.fat wrote. The rebuilt sector
// written into a copy makes the volume readable again for fsck.fat and mdir; TestDisk's own rebuild of
// the same image is printed beside ours.
#include <gtest/gtest.h>

#include <cstring>

#include "FatImages.h"
#include "PaTestUtil.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/LogTrace.h"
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
};

std::string RunInside(const fs::path& image, TFatRecoveryThreadState& st) {
  if (getenv("PA_TRACE")) kw::tessivar::OpenTraceLog();
  fatimg::TOpenedPartition opened(image);
  if (!opened.Partition) return "cannot open " + image.string();
  kw::tessivar::FatBootRecordRecoveryProcess(0, &st, opened.Disk, opened.Partition);
  return {};
}

std::string Texts(const TFatRecoveryThreadState& st) {
  return std::string("[") + st.oMsgStep1 + "] [" + st.oMsgStep2 + "] [" + st.oMsgStep3 + "] [" + st.oMsgStep4 + "]";
}

class FatRecoveryCase : public ::testing::TestWithParam<TFatCase> {};

TEST_P(FatRecoveryCase, RebuildsEveryBpbField) {
  const TFatCase& c = GetParam();
  const fs::path source = fatimg::FatDisk(c);
  KW_REQUIRE_BUILT(source);
  patest::TempDir tmp;
  const fs::path image = fatimg::CopyOf(source, tmp.Path() / "zeroed.img");
  const std::vector<uint8_t> kept = kwtest::ReadFileAt(image, fatimg::kPartStart * 512, 512);
  fatimg::ZeroBootSector(image);

  TFatRecoveryThreadState st{};
  ASSERT_EQ(RunInside(image, st), "");
  ASSERT_EQ(st.iRecoveryDone, 100u) << Texts(st);
  const bool fat32 = std::string(c.Mkfs).find("-F 32") != std::string::npos;
  EXPECT_EQ(fatimg::BpbDifferences(kept.data(), st.pNewBootContent, fat32), "") << Texts(st);
  std::printf("%s: ours %s\n%s", c.Name, Texts(st).c_str(), fatimg::TestDiskRebuild(image).c_str());
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatRecoveryCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.Name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
