#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "parttools/RecoveryLibrary.h"
#include "tests/common/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace kw;

// Captures what the binding would show the user instead of a modal box.
class RecoveryLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real library writes its trace log under the state folder: keep it out of the user's.
    setenv("XDG_STATE_HOME", FState.Path().c_str(), 1);
    g_ReportRecoveryLibraryFailure = [this](const std::string& text) { FReports.push_back(text); };
  }
  static fs::path Stub(const char* variant) { return fs::path(KW_TESSIVAR_STUBS) / variant; }
  static void ExpectNothingBound() {
    EXPECT_EQ(g_GetDriveInfo, nullptr);
    EXPECT_EQ(g_oGetScanInfo, nullptr);
    EXPECT_EQ(g_pFatRecoverBootRecord, nullptr);
    EXPECT_EQ(g_SelectBootType, nullptr);
    for (uint32_t i = 0; i < 32; ++i) {
      EXPECT_EQ(g_oLocalDrivesList[i].iId, i);
      EXPECT_TRUE(g_oLocalDrivesList[i].oNameShort.empty()) << "row " << i;
    }
  }

  kwtest::TempDir FState{"parttools-state"};
  std::vector<std::string> FReports;
};

// The module (here the test program in the program folder) finds the built library beside itself, binds
// every exported entry and copies the library's drive table; calls go through the bound entries.
TEST_F(RecoveryLibraryTest, BindsTheBuiltLibraryBesideTheModule) {
  ASSERT_EQ(TLibRecovery::ModuleFolder(), fs::canonical(KW_BIN_DIR));
  ASSERT_TRUE(TLibRecovery::LoadRecoveryLibrary()) << g_RecoveryLibraryError;
  EXPECT_TRUE(FReports.empty());
  EXPECT_NE(g_RecoveryLibHandle, nullptr);
  EXPECT_NE(g_SelectBootType, nullptr);
  EXPECT_EQ(g_oStartMftScan, nullptr);  // the library offers no such entry

  ASSERT_EQ(g_RecoveryLibraryInit(0), 1);
  for (uint32_t i = 0; i < 32; ++i) {
    TDriveInfo info{};
    const bool present = g_GetDriveInfo(int32_t(i), &info) != 0;
    const TDriveInfoLocal& row = g_oLocalDrivesList[i];
    EXPECT_EQ(row.iId, i);
    EXPECT_EQ(row.oNameShort, present ? std::string(info.oNameShort) : std::string()) << "row " << i;
    if (!present) continue;
    EXPECT_EQ(row.oNameLong, info.oNameLong);
    EXPECT_EQ(row.oDriveLength, info.iDriveLength);
    EXPECT_EQ(row.iDriveType, info.iDriveType);
  }
  int32_t type = -1;
  EXPECT_EQ(g_oGetBackupType(&type), 1);
  EXPECT_TRUE(type == 1 || type == 2) << type;
}

// Rows come from every index the library answers, gaps included; names are cut at their first NUL or at
// the field's end; an unchecked entry may be missing.
TEST_F(RecoveryLibraryTest, StandInWithoutSelectBootIdBindsAndFillsTheAnsweredRows) {
  ASSERT_TRUE(TLibRecovery::LoadRecoveryLibraryFrom(Stub("without-selectbootid"))) << g_RecoveryLibraryError;
  EXPECT_TRUE(FReports.empty());
  EXPECT_EQ(g_SelectBootType, nullptr);
  EXPECT_EQ(g_oLocalDrivesList[0].oNameShort, std::string(256, 'A'));
  EXPECT_EQ(g_oLocalDrivesList[0].oNameLong, "Key: Drive: Stub0");
  EXPECT_EQ(g_oLocalDrivesList[0].iDriveType, 1u);
  EXPECT_EQ(g_oLocalDrivesList[5].oNameShort, "Physical drive 5");
  EXPECT_EQ(g_oLocalDrivesList[5].oDriveLength, "5.0 MB");
  EXPECT_EQ(g_oLocalDrivesList[5].iDriveType, 3u);
  EXPECT_EQ(g_oLocalDrivesList[31].oNameShort, "Last drive");
  EXPECT_EQ(g_oLocalDrivesList[31].oNameLong, "");
  for (uint32_t i : {1u, 4u, 6u, 30u}) EXPECT_TRUE(g_oLocalDrivesList[i].oNameShort.empty()) << "row " << i;
  EXPECT_EQ(g_IsDriveSystemDrive(5), 1);
}

// A missing library or checked entry is reported once, with the file and the entry, and leaves no entry
// bound and the drive table empty, even after an earlier binding had filled it.
TEST_F(RecoveryLibraryTest, MissingLibraryOrEntryIsReportedAndBindsNothing) {
  kwtest::TempDir empty("parttools-nolib");
  struct Case {
    fs::path Folder;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {empty.Path(), "Cannot load the partition access library \"" + (empty.Path() / "libtessivar.so").string() + "\": "},
      {"relative/folder", "Cannot load the partition access library \"relative/folder/libtessivar.so\": "},
      {Stub("without-getscaninfo"), "The partition access library \"" +
                                        (Stub("without-getscaninfo") / "libtessivar.so").string() +
                                        "\" has no entry \"GetScanInfo\"."},
      {Stub("without-init"), "The partition access library \"" + (Stub("without-init") / "libtessivar.so").string() +
                                 "\" has no entry \"Init\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Folder.string());
    ASSERT_TRUE(TLibRecovery::LoadRecoveryLibraryFrom(Stub("without-selectbootid")));
    ASSERT_FALSE(g_oLocalDrivesList[5].oNameShort.empty());
    FReports.clear();
    EXPECT_FALSE(TLibRecovery::LoadRecoveryLibraryFrom(c.Folder));
    ASSERT_EQ(FReports.size(), 1u);
    EXPECT_EQ(FReports[0], g_RecoveryLibraryError);
    EXPECT_EQ(FReports[0].substr(0, c.Expected.size()), c.Expected) << FReports[0];
    ExpectNothingBound();
  }
}

TEST(PartitionTypes, NamesAndFatFamily) {
  struct Case {
    uint32_t Type;
    const char* Name;
    bool Fat;
  };
  const Case cases[] = {
      {0, "Freespace", false},       {1, "FAT12", true},
      {2, " Unknown", false},        {5, "Extended", false},
      {6, "FAT16 More than 32 MB", true}, {7, "NTFS, HPFS", false},
      {11, "FAT32", true},           {12, "FAT32 Extended", true},
      {15, "Extended X", false},     {0x1E, "Hidden FAT16X", true},
      {0x83, "Linux EXT2FS", false}, {199, "Disabled NT IFS volume set", false},
      {0xEE, " Unknown", false},     {0x10000 + 6, " Unknown", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PartitionIdToString(c.Type), c.Name) << c.Type;
    EXPECT_EQ(IsPartiotionFat(c.Type), c.Fat) << c.Type;
  }
  int fat = 0;
  for (uint32_t t = 0; t < 256; ++t) fat += IsPartiotionFat(t);
  EXPECT_EQ(fat, 12);
}

}  // namespace
