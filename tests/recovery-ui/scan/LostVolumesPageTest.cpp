// The lost volumes page over two disks made by sfdisk and mkfs: each volume keeps the disk it lies on, so
// Show Files and Full Scan go to the right disk even when the volumes of two disks are listed together, a
// disk that is gone refuses only its own volumes, names from the disks show escaped; offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/scan/UfrLostVolumes.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/SecondDiskSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;

using kwdrisket::SecondDisk;

struct TStart {
  int DeviceIndex;
  uint8_t Mode;
  bool operator==(const TStart&) const = default;
};

// The page with its messages and its hand-over to the job written down instead.
class TRecordingLostVolumes : public TfrLostVolumes {
public:
  TRecordingLostVolumes(std::vector<std::pair<QString, bool>>& Messages, std::vector<TStart>& Starts)
      : FMessages(Messages), FStarts(Starts) {}

protected:
  void Tell(const QString& Text, bool Error) override { FMessages.push_back({Text, Error}); }
  void StartRecovery(int DeviceIndex, uint8_t Mode) override { FStarts.push_back({DeviceIndex, Mode}); }

private:
  std::vector<std::pair<QString, bool>>& FMessages;
  std::vector<TStart>& FStarts;
};

class LostVolumesPage : public testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
    Disks = {kwdrisket::RecoveryDisk(), SecondDisk()};
    TEnumOptions O;
    O.DiscoverDrives = false;
    Engine.SetEnumOptions(O);
    TDrives& D = *Engine.Drives();
    for (const std::string& Disk : Disks) {
      TST_DiskImage* Image = D.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Disk), false);
      std::string Error;
      ASSERT_TRUE(Image->Open(Error)) << Error;
    }
    D.CreateIndex(false);
    for (Integer i = 0; i < D.GetCount(); ++i)
      if (D.GetItemType(i) == INDEX_DISK_IMAGE) DiskIds.push_back(D.GetItemIdByIndex(i));
    ASSERT_EQ(DiskIds.size(), 2u);
    // The volumes the quick searches found, where mmls places them on each disk.
    auto* Lost = new TST_LostVolumes(&D);
    for (size_t d = 0; d < Disks.size(); ++d)
      for (const auto& T : kwdrisket::SleuthKitVolumes(Disks[d])) {
        auto* V = new TSL_SimpleVolume(Lost);
        V->GUIDName = "{lost-" + std::to_string(d) + "-" + std::to_string(T.Start) + "}";
        // A label with an escape sequence, as a hostile disk could carry it.
        V->Name = d == 1 ? "SECOND\x1b[2JFAT" : T.FileSystem;
        V->Sys = T.FileSystem;
        V->VolumeStart = T.Start;
        V->VolumeSize = T.Sectors;
        V->NotMounted = true;
        V->DiskId = DiskIds[d];
        V->DiskAssigned = true;
      }
    D.CreateIndex(false);
    D.UpdateLostVolumes();
    Page.resize(760, 420);
    Page.Init(nullptr);
    Page.show();
    Page.EngineAvailable(22, &Engine);
    QApplication::processEvents();
  }
  void Focus(int Row) { Page.DrivesList->setCurrentItem(Page.DrivesList->topLevelItem(Row)); }
  int DiskIndex(size_t d) const { return Engine.Drives()->GetItemIndexById(DiskIds[d]); }
  // The first row on the disk.
  int RowOn(size_t d) const {
    for (size_t r = 0; r < Page.Rows().size(); ++r)
      if (Page.Rows()[r].DiskIndex == DiskIndex(d)) return int(r);
    return -1;
  }

  const kwdrisket::TDrisketUnits Units;
  std::vector<std::string> Disks;
  std::vector<TItemID> DiskIds;
  TEngine Engine;
  std::vector<std::pair<QString, bool>> Messages;
  std::vector<TStart> Starts;
  TRecordingLostVolumes Page{Messages, Starts};
};

TEST_F(LostVolumesPage, VolumesOfTwoDisksEachKeepTheirOwnDisk) {
  ASSERT_EQ(Page.DrivesList->topLevelItemCount(), 3);  // FAT32 and NTFS of the first disk, FAT16 of the second
  EXPECT_EQ(Page.Rows()[0].DiskIndex, DiskIndex(0));
  EXPECT_EQ(Page.Rows()[1].DiskIndex, DiskIndex(0));
  EXPECT_EQ(Page.Rows()[2].DiskIndex, DiskIndex(1));
  // Both disks are named; each row says which disk it is on.
  EXPECT_TRUE(Page.MainTopLabel->text().startsWith(
      QStringLiteral("The following lost partitions were found during the quick scan on disks ")));
  EXPECT_TRUE(Page.MainTopLabel->text().contains(QStringLiteral("drisket-second-fat16")));
  EXPECT_TRUE(Page.DrivesList->topLevelItem(2)->text(0).contains(QStringLiteral("drisket-second-fat16")));
  // The label's escape character shows as text.
  EXPECT_TRUE(Page.Rows()[2].Name.startsWith(QStringLiteral("SECOND\\x1b[2JFAT (Lost, ")));
  EXPECT_EQ(Page.Rows()[2].Capacity, QString::fromStdString(FormatDriveSize(40960 * 512)));

  // Show Files opens the volume itself; Full Scan scans the disk of the focused volume, whichever it is.
  for (size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    Starts.clear();
    Focus(RowOn(d));
    Page.ScanButtonClick();
    Page.FullScanButtonClick();
    const std::vector<TStart> Want = {{Page.Rows()[size_t(RowOn(d))].DriveIndex, 1}, {DiskIndex(d), 0}};
    EXPECT_EQ(Starts, Want);
  }
  EXPECT_TRUE(Messages.empty());
  // Without a focused row, with volumes on two disks and no searched disk known, Full Scan cannot choose.
  Page.DrivesList->setCurrentItem(nullptr);
  Starts.clear();
  Page.FullScanButtonClick();
  EXPECT_TRUE(Starts.empty());
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_TRUE(Messages[0].second);
  Page.ScanButtonClick();
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Messages[1], std::make_pair(QStringLiteral("Select lost partition please."), false));

  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  Focus(0);
  Page.DrivesList->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(Page.grab().save(Dir + QStringLiteral("/lost-volumes-two-disks.png")));
}

TEST_F(LostVolumesPage, ADiskThatIsGoneRefusesOnlyItsOwnVolumes) {
  // The second disk is unplugged: its image leaves the device list.
  TDrives& D = *Engine.Drives();
  TST_DiskImage* Second = dynamic_cast<TST_DiskImage*>(D.GetItem(DiskIndex(1)));
  ASSERT_NE(Second, nullptr);
  Page.EngineIsNotAvailable();
  D.RemoveDiskImage(Second);
  D.CreateIndex(false);
  D.UpdateLostVolumes();
  Page.EngineAvailable(22, &Engine);
  ASSERT_EQ(Page.Rows().size(), 3u);
  EXPECT_EQ(Page.Rows()[2].DiskIndex, -1);
  // One disk left: the page names it and scans it without a focused row.
  EXPECT_EQ(Page.SourceDiskIndex(), DiskIndex(0));
  EXPECT_TRUE(Page.MainTopLabel->text().startsWith(
      QStringLiteral("The following lost partitions were found during the quick scan on disk \"")));
  Focus(2);
  Page.ScanButtonClick();
  Page.FullScanButtonClick();
  EXPECT_TRUE(Starts.empty());
  ASSERT_EQ(Messages.size(), 2u);
  for (const auto& M : Messages)
    EXPECT_EQ(M, std::make_pair(QStringLiteral("Source disk for the following lost partition is not found, make sure "
                                               "it is still exists in the system."),
                                true));
  Focus(0);
  Page.ScanButtonClick();
  ASSERT_EQ(Starts.size(), 1u);
  EXPECT_EQ(Starts[0], (TStart{Page.Rows()[0].DriveIndex, 1}));
  Page.DrivesList->setCurrentItem(nullptr);
  Page.FullScanButtonClick();
  ASSERT_EQ(Starts.size(), 2u);
  EXPECT_EQ(Starts[1], (TStart{DiskIndex(0), 0}));

  // Both disks gone: the top line says so and Full Scan refuses.
  Page.EngineIsNotAvailable();
  TST_DiskImage* First = dynamic_cast<TST_DiskImage*>(D.GetItem(DiskIndex(0)));
  D.RemoveDiskImage(First);
  D.CreateIndex(false);
  D.UpdateLostVolumes();
  Page.EngineAvailable(22, &Engine);
  EXPECT_EQ(Page.MainTopLabel->text(), QStringLiteral("Source disk for the following lost partitions is not found, "
                                                      "make sure it is still exists in the system."));
  EXPECT_EQ(Page.SourceDiskIndex(), -1);
  Page.FullScanButtonClick();
  EXPECT_EQ(Starts.size(), 2u);
  EXPECT_EQ(Messages.size(), 3u);
}

TEST_F(LostVolumesPage, PopupAndButtonsFollowTheList) {
  EXPECT_TRUE(Page.ScanButton->isEnabled());
  Page.DrivesList->setCurrentItem(nullptr);
  Page.PopupMenuPopup();
  EXPECT_FALSE(Page.MProperties->isEnabled());
  EXPECT_FALSE(Page.MShowFiles->isEnabled());
  Focus(1);
  Page.PopupMenuPopup();
  EXPECT_TRUE(Page.MProperties->isEnabled());
  EXPECT_TRUE(Page.MShowFiles->isEnabled());
  Page.EngineIsNotAvailable();
  EXPECT_EQ(Page.DrivesList->topLevelItemCount(), 0);
  for (TqmButton* B : {Page.ScanButton, Page.FullScanButton, Page.BackButton, Page.OptionsButton})
    EXPECT_FALSE(B->isEnabled());
  Page.PopupMenuPopup();
  EXPECT_FALSE(Page.MShowFiles->isEnabled());
}

TEST_F(LostVolumesPage, AVeryLongLabelWrapsInsideThePage) {
  Page.EngineIsNotAvailable();
  TDrives& D = *Engine.Drives();
  for (Integer i = 0; i < D.GetCount(); ++i)
    if (auto* V = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i)); V && D.GetItemType(i) == INDEX_LOST_VOLUME)
      V->Name = std::string(300, 'W');
  Page.EngineAvailable(22, &Engine);
  QApplication::processEvents();
  EXPECT_LE(Page.minimumSizeHint().width(), Page.width());
  EXPECT_LE(Page.MainTopLabel->geometry().right(), Page.RightPanel->geometry().left());
  const QString Shown = Page.Rows()[0].Name;
  EXPECT_TRUE(Shown.contains(QChar(0x2026)));  // cut at its length limit
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  EXPECT_TRUE(Page.grab().save(Dir + QStringLiteral("/lost-volumes-long-names.png")));
}

TEST(LostVolumesNames, DiskTextsShowSafely) {
  const struct {
    std::string In;
    QString Out;
  } Cases[] = {
      {"DATA", QStringLiteral("DATA")},
      {"A\tB\nC\x1b", QStringLiteral("A\\x09B\\x0aC\\x1b")},
      {"bad \xff\xfe utf8", QStringLiteral("bad \uFFFD\uFFFD utf8")},
      {"r\xe2\x80\xaetl", QStringLiteral("r\\x202etl")},  // a direction override
      {"caf\xc3\xa9", QStringLiteral("caf\u00e9")},
  };
  for (const auto& C : Cases) EXPECT_EQ(SafeDiskText(C.In), C.Out) << C.In;
  const QString Long = SafeDiskText(std::string(500, 'x'), 128);
  EXPECT_EQ(Long.count(QLatin1Char('x')), 128);
  EXPECT_TRUE(Long.endsWith(QChar(0x2026)));
  EXPECT_GE(Long.count(QChar(0x200B)), 5);  // break opportunities in the long run
}

TEST(LostVolumesCheckers, EveryRegisteredCheckerButMP3) {
  const kwdrisket::TDrisketUnits Units;
  const TRawFilesCheckersArray& All = RawFileCheckers();
  TRawFilesCheckersArray MP3;
  for (TRawFileChecker* C : All)
    if (std::string_view(C->ClassName()) == "TMP3Checker") MP3.push_back(C);
  ASSERT_EQ(MP3.size(), 1u);
  EXPECT_TRUE(BuildCheckersList(MP3).empty());
  const TRawFilesCheckersArray Built = BuildCheckersList();
  EXPECT_EQ(Built.size(), All.size() - 1);
  EXPECT_EQ(std::find(Built.begin(), Built.end(), MP3[0]), Built.end());
  // Registry order is kept.
  EXPECT_TRUE(std::is_sorted(Built.begin(), Built.end(), [&](TRawFileChecker* A, TRawFileChecker* B) {
    return std::find(All.begin(), All.end(), A) < std::find(All.begin(), All.end(), B);
  }));
}

}  // namespace
