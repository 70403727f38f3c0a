// The engine session root: its option payload in both stored versions, Clear and the read-error handler, the
// detached files tree, the stages on a device that is gone, and the adapter registry feeding the partition
// search and the files root.
#include <gtest/gtest.h>

#include "files/FilesVolumesTestSupport.h"
#include "session/SessionTestSupport.h"

using namespace kw;
using namespace sessiontest;

namespace {

class EngineTest : public testing::Test {
protected:
  static void SetUpTestSuite() { RegisterSessionClasses(); }
  static void TearDownTestSuite() { UnregisterSessionClasses(); }
};

struct TOptions {
  bool Date, Time, Extensive, Boot, Estimated, NTFiles, PartTabs, Raw, WholeCluster;
  Int64 MaxRaw;
  bool FAT1, FAT2, MFT, MFTFilter, XP;
};

TOptions OptionsOf(const TEngine& E) {
  return {E.CheckDateOfFileDescriptors(), E.CheckTimeOfFileDescriptors(), E.ExtensiveSearch(), E.UseBootRecords(),
          E.CalcEstimatedFATPlaces(), E.UseNTFilesForVolumeSizeDetection(), E.UsePartTabsForVolumeSizeDetection(),
          E.ForceRAWRecovery(), E.FATReadWholeCluster(), E.MaxRAWFileSize(), E.DefaultUseFAT1(), E.DefaultUseFAT2(),
          E.DefaultUseMFT(), E.DefaultUseMFTAsFilesFilter(), E.FATSpecialXPDelFilesCase()};
}

void ExpectOptions(const TEngine& E, const TOptions& O) {
  const TOptions A = OptionsOf(E);
  EXPECT_EQ(A.Date, O.Date);
  EXPECT_EQ(A.Time, O.Time);
  EXPECT_EQ(A.Extensive, O.Extensive);
  EXPECT_EQ(A.Boot, O.Boot);
  EXPECT_EQ(A.Estimated, O.Estimated);
  EXPECT_EQ(A.NTFiles, O.NTFiles);
  EXPECT_EQ(A.PartTabs, O.PartTabs);
  EXPECT_EQ(A.Raw, O.Raw);
  EXPECT_EQ(A.WholeCluster, O.WholeCluster);
  EXPECT_EQ(A.MaxRaw, O.MaxRaw);
  EXPECT_EQ(A.FAT1, O.FAT1);
  EXPECT_EQ(A.FAT2, O.FAT2);
  EXPECT_EQ(A.MFT, O.MFT);
  EXPECT_EQ(A.MFTFilter, O.MFTFilter);
  EXPECT_EQ(A.XP, O.XP);
}

const TOptions kDefaults{true, true, false, true, false, true, false, false, true, 50000000,
                         true, true, true, true, false};

// Every option away from its default.
void SetAllOptions(TEngine& E) {
  E.SetCheckDateOfFileDescriptors(false);
  E.SetCheckTimeOfFileDescriptors(false);
  E.SetExtensiveSearch(true);
  E.SetUseBootRecords(false);
  E.SetCalcEstimatedFATPlaces(true);
  E.SetUseNTFilesForVolumeSizeDetection(false);
  E.SetUsePartTabsForVolumeSizeDetection(true);
  E.SetForceRAWRecovery(true);
  E.SetFATReadWholeCluster(false);
  E.SetMaxRAWFileSize(0x0102030405060708);
  E.SetDefaultUseFAT1(false);
  E.SetDefaultUseFAT2(false);
  E.SetDefaultUseMFT(false);
  E.SetDefaultUseMFTAsFilesFilter(false);
  E.SetFATSpecialXPDelFilesCase(true);
}

}  // namespace

// Version 0 has fourteen option fields and loads with the FAT XP option off; version 1 adds it, and saving
// always writes version 1.
TEST_F(EngineTest, PayloadOfBothVersions) {
  for (Word Version : {Word(0), Word(1)}) {
    SCOPED_TRACE("version " + std::to_string(Version));
    kwvoltest::TPayloadBytes B;
    B.U8(1).U32(0);                                        // root: completed flag, content id
    B.U8(0).U8(0).U8(1).U8(0).U8(1).U8(0).U8(1).U8(1).U8(0);  // options 1 to 9
    B.I64(0x0102030405060708);                             // largest carved file
    B.U8(0).U8(0).U8(0).U8(0);                             // default use of FATs and MFT
    if (Version == 1) B.U8(1);
    TEngine E;
    E.SetFATSpecialXPDelFilesCase(true);
    TMemoryStream S(B.Data());
    E.LoadFromStream(S, [&](const TStaticClass& C) -> Word { return &C == &TEngine::Class ? Version : 0; });
    EXPECT_EQ(S.GetPosition(), Int64(B.Data().size())) << "the whole payload and no more";
    TOptions Want{false, false, true, false, true, false, true, true, false, 0x0102030405060708,
                  false, false, false, false, Version == 1};
    ExpectOptions(E, Want);
    // The stream brings the children: the load leaves none of its own.
    EXPECT_EQ(E.GetChildrensCount(), 0);
    EXPECT_EQ(E.Drives(), nullptr);
    EXPECT_EQ(E.Files(), nullptr);
    if (Version == 1) {
      EXPECT_EQ(kwvoltest::PayloadOf(E), B.Data());
    }
  }
  EXPECT_EQ(TEngine::Class.Code, 63);
  EXPECT_EQ(TEngine::Class.Version, 1);
  EXPECT_STREQ(TEngine::Class.Description, "Engine");
  // A payload cut inside the options fails to load.
  kwvoltest::TPayloadBytes Cut;
  Cut.U8(1).U32(0).U8(1).U8(1).U8(1);
  TMemoryStream S(Cut.Data());
  TEngine E;
  EXPECT_THROW(E.LoadFromStream(S, [](const TStaticClass&) -> Word { return 1; }), EStreamError);
}

// A new engine holds the four trees in order and the defaults; Clear brings both back, keeps the read-error
// handler and hands it to the new device tree.
TEST_F(EngineTest, ClearMakesFreshTreesAndDefaults) {
  TEngine E;
  EXPECT_EQ(ChildCodes(E), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResult, CLSCD_Partitions, CLSCD_Files}));
  EXPECT_EQ(E.Drives(), E.GetChildren(0));
  EXPECT_EQ(E.Files(), E.GetChildren(3));
  ExpectOptions(E, kDefaults);
  int Calls = 0;
  E.SetOnDiskSectorReadError([&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                 TOnReadSectorErrorAction&) { ++Calls; });
  ASSERT_TRUE(E.Drives()->OnReadSectorError);
  SetAllOptions(E);
  TDrives* OldDrives = E.Drives();
  (void)OldDrives;
  new TSR_NTFSVolume(E.Files());
  E.Clear();
  ExpectOptions(E, kDefaults);
  EXPECT_EQ(ChildCodes(E), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResult, CLSCD_Partitions, CLSCD_Files}));
  EXPECT_EQ(E.Files()->GetChildrensCount(), 0);
  ASSERT_TRUE(E.OnDiskSectorReadError());
  ASSERT_TRUE(E.Drives()->OnReadSectorError) << "the new device tree reports its read errors too";
  TOnReadSectorErrorAction Action = rseaIgnore;
  E.Drives()->OnReadSectorError(E.Drives(), 0, nullptr, 0, "", false, Action);
  EXPECT_EQ(Calls, 1);
  EXPECT_TRUE(E.Ready());
}

// The files tree leaves the engine whole: no owner, no root; the engine gets an empty one in its place.
TEST_F(EngineTest, RecreateFilesDetachesTheTree) {
  TEngine E;
  auto* Volume = new TSR_NTFSVolume(E.Files());
  TFiles* Old = E.Files();
  std::unique_ptr<TFiles> Detached = E.RecreateFiles();
  ASSERT_EQ(Detached.get(), Old);
  EXPECT_EQ(Detached->Owner(), nullptr);
  EXPECT_EQ(Detached->Root(), nullptr);
  ASSERT_EQ(Detached->GetChildrensCount(), 1);
  EXPECT_EQ(Detached->GetChildren(0), Volume);
  EXPECT_EQ(Volume->Owner(), Old);
  ASSERT_NE(E.Files(), nullptr);
  EXPECT_NE(E.Files(), Old);
  EXPECT_EQ(E.Files()->GetChildrensCount(), 0);
  EXPECT_EQ(E.Files()->Owner(), &E);
  EXPECT_EQ(ChildCodes(E), (std::vector<Word>{CLSCD_Drives, CLSCD_ScanResult, CLSCD_Partitions, CLSCD_Files}));
  Detached.reset();  // freeing it later touches the engine no more
  EXPECT_EQ(E.GetChildrensCount(), 4);
}

// Every stage refuses a device that is not in the tree.
TEST_F(EngineTest, StagesOnAGoneDevice) {
  TEngine E;
  const TItemID Gone{1, 0, 9, 9, 9};
  bool Cancel = false;
  EXPECT_FALSE(E.LostVolumesSearch(Gone, {}));
  EXPECT_EQ(E.QuickScanDrive(Gone, {}, {}, Cancel, {}, {}), qsdrDriveNotFound);
  EXPECT_FALSE(E.ScanDrive(Gone, {}, Cancel, {}, {}));
  EXPECT_FALSE(E.ProcessPartitions({}, Cancel));
  EXPECT_FALSE(Cancel);
}

namespace {

const TPartitionsAdapterClassInfo kPartsA{"TPartsA", 11, nullptr};
const TPartitionsAdapterClassInfo kPartsB{"TPartsB", 12, nullptr};
const TFilesProcessingAdapterClassInfo kFilesA{"TFilesA", nullptr};

class TTestFSAdapter : public TCustomFSAdapter {
public:
  constexpr TTestFSAdapter(Cardinal Id, TPartitionsAdapterClass Parts, TFilesProcessingAdapterClass Files)
      : FId(Id), FParts(Parts), FFiles(Files) {}
  Cardinal AdapterId() const override { return FId; }
  std::string FileSystem() const override { return "Test FS " + std::to_string(FId); }
  TScanAdapterClass ScanAdapterClass() const override { return nullptr; }
  TPartitionsAdapterClass PartitionsAdapterClass() const override { return FParts; }
  TFilesProcessingAdapterClass FilesProcessingAdapterClass() const override { return FFiles; }

private:
  Cardinal FId;
  TPartitionsAdapterClass FParts;
  TFilesProcessingAdapterClass FFiles;
};

const TTestFSAdapter kAdapterA(11, &kPartsA, &kFilesA);
const TTestFSAdapter kAdapterB(12, &kPartsB, nullptr);

}  // namespace

// The registry answers for both adapter sources in registration order, twice-registered classes twice; the
// engine's shut-down empties it.
TEST_F(EngineTest, RegistryFeedsPartitionsAndFiles) {
  TPartitionsAdapterClasses Parts{&kPartsB};
  TFilesProcessingAdapterClasses Files{&kFilesA};
  GetPartitionsAdapterClasses(Parts);
  GetFilesProcessingAdapterClasses(Files);
  EXPECT_TRUE(Parts.empty());
  EXPECT_TRUE(Files.empty());

  RegisterFSAdapterClass(&kAdapterA);
  RegisterFSAdapterClass(&kAdapterB);
  RegisterFSAdapterClass(&kAdapterA);
  GetPartitionsAdapterClasses(Parts);
  GetFilesProcessingAdapterClasses(Files);
  EXPECT_EQ(Parts, (TPartitionsAdapterClasses{&kPartsA, &kPartsB, &kPartsA}));
  EXPECT_EQ(Files, (TFilesProcessingAdapterClasses{&kFilesA, nullptr, &kFilesA}));
  EXPECT_EQ(GetFSAdapterClasses().size(), 3u);

  UnregisterKWEngine();
  GetPartitionsAdapterClasses(Parts);
  GetFilesProcessingAdapterClasses(Files);
  EXPECT_TRUE(Parts.empty());
  EXPECT_TRUE(Files.empty());
  EXPECT_THROW(FindStaticClass(CLSCD_Engine), Exception);
  RegisterKWEngine();
  EXPECT_TRUE(GetFSAdapterClasses().empty());
  EXPECT_EQ(&FindStaticClass(CLSCD_Engine), &TEngine::Class);
}

// The engine's report is its children's reports in child order, with nothing of its own.
TEST_F(EngineTest, ReportIsTheChildrensReports) {
  TEngine E;
  new TSR_NTFSVolume(E.Files());
  TStaticReport Whole;
  E.WriteReport(Whole);
  TStaticReport Parts;
  for (Integer i = 0; i < E.GetChildrensCount(); ++i) E.GetChildren(i)->WriteReport(Parts);
  EXPECT_EQ(Whole.Strings(), Parts.Strings());
  EXPECT_GT(Whole.Strings().size(), 4u);
}
