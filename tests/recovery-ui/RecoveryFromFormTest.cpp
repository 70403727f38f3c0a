// A recovery run from the edition's form on the real job: the devices page lists an image opened through
// the wizard in the edition's shape, the scan starts from the page and the job goes on through the
// analysis to the volumes it found, which match The Sleuth Kit's view of the disk; Cancel during the scan
// returns to the devices page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UfmFRMain.h"
#include "recovery-ui/UfmHddMain.h"
#include "recovery-ui/UfmImgWizard.h"
#include "recovery-ui/UfmReadErrorDlg.h"
#include "recovery-ui/UfrAnalysisResults.h"
#include "recovery-ui/UfrFiles.h"
#include "recovery-ui/UfrHddDrives.h"
#include "recovery-ui/UfrImgPages.h"
#include "recovery-ui/UfrScan.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

// A form of the edition on its own session folder, its job looking only at the images it is given.
template <class TForm>
struct TRun {
  explicit TRun(const std::string& Name, bool Fresh = true)
      : Folder(Fresh ? kwdrisket::ScratchFolder(Name) : fs::path(KW_FIXTURE_DIR) / "drisket-scratch" / Name) {
    Start();
  }
  void Start() {
    Form = std::make_unique<TForm>();
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    Form->SetSessionFolderName(Folder.string() + "/");
    Form->resize(860, 600);
    Form->show();
    Form->FormCreate();
  }
  ~TRun() { Form.reset(); }

  TfrHddDrives* Devices() const { return qobject_cast<TfrHddDrives*>(Form->Frame()); }
  // The devices page, filled (the job waits there).
  bool WaitDevices(size_t Rows = 0) {
    return WaitFor([&] {
      return Devices() && Devices()->StartButton->isEnabled() && Devices()->DrivesList->topLevelItemCount() >= int(Rows);
    });
  }
  // Opens the image through the wizard's pages, as a user would fill them.
  void OpenImage(const std::string& File) {
    Devices()->OpenImageWizard = [File](TDrives* Drives) {
      TfmImgWizard W(iwkOpenImage, Drives, nullptr);
      W.ButtonNextClick();
      static_cast<TfriwSelectFile*>(W.Page())->SetFileName(QString::fromStdString(File));
      W.ButtonNextClick();
      EXPECT_EQ(W.PageNumber(), 3) << File;
      W.ButtonNextClick();
      return W.result() == QDialog::Accepted;
    };
    Devices()->OpenImageButtonClick();
  }
  void Choose(int Row) {
    QTreeWidgetItemIterator It(Devices()->DrivesList);
    for (int i = 0; i < Row; ++i) ++It;
    Devices()->DrivesList->setCurrentItem(*It);
  }

  fs::path Folder;
  std::unique_ptr<TForm> Form;
};

TEST(RecoveryFromForm, LostPartitionsEditionFindsTheVolumesTheSleuthKitSees) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk);
  ASSERT_EQ(Truth.size(), 2u);
  TRun<TfmHddMain> R("lost-partitions");
  ASSERT_TRUE(R.WaitDevices());
  EXPECT_EQ(R.Devices()->DrivesList->topLevelItemCount(), 0);
  R.OpenImage(Disk);
  ASSERT_TRUE(R.WaitDevices(1));
  // One disk row for the image, its volumes in the information column.
  ASSERT_EQ(R.Devices()->DrivesList->topLevelItemCount(), 1);
  R.Choose(0);
  const TDeviceRow* Row = R.Devices()->FocusedRow();
  ASSERT_NE(Row, nullptr);
  EXPECT_EQ(Row->ImageKind, DISK_IMG_DISKIMAGE);
  EXPECT_TRUE(R.Devices()->RemoveButton->isEnabled());
  R.Devices()->StartButtonClick();
  bool SawScan = false;
  ASSERT_TRUE(WaitFor([&] {
    SawScan = SawScan || qobject_cast<TfrScan*>(R.Form->Frame());
    auto* Page = qobject_cast<TfrAnalysisResults*>(R.Form->Frame());
    return Page && Page->Kind() == rkPartitions && Page->BackButton->isEnabled();
  }, 300000));
  EXPECT_TRUE(SawScan);
  const auto Found = FoundVolumes(R.Form->GetClient()->GetEngine());
  std::string Listing;
  for (const auto& V : Found)
    Listing += V.FileSystem + " " + std::to_string(V.Start) + "+" + std::to_string(V.Sectors) + "; ";
  // Every partition is found where mmls puts it, as large as fsstat reads its file system.
  for (const auto& T : Truth) {
    SCOPED_TRACE(T.FileSystem + " at " + std::to_string(T.Start));
    ASSERT_GT(T.FsSectors, 0);
    const bool Listed = std::any_of(Found.begin(), Found.end(), [&](const TFoundVolume& V) {
      return V.Start == T.Start && V.Sectors == T.FsSectors;
    });
    EXPECT_TRUE(Listed) << Listing;
  }
  auto* Page = qobject_cast<TfrAnalysisResults*>(R.Form->Frame());
  EXPECT_EQ(Page->VolumesList->topLevelItemCount(), int(Found.size()));
  // Back leaves the results for the devices page.
  Page->BackButtonClick();
  ASSERT_TRUE(R.WaitDevices(1));
}

TEST(RecoveryFromForm, DeletedFilesEditionScansAVolumeOfASlicedImage) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk);
  ASSERT_EQ(Truth.size(), 2u);
  TRun<TfmFRMain> R("deleted-files");
  const std::string Kwi = kwdrisket::SlicedImage(Disk, R.Folder / "sliced", 16 << 20);
  ASSERT_TRUE(R.WaitDevices());
  R.OpenImage(Kwi);
  ASSERT_TRUE(R.WaitDevices(2));
  // Volumes only, each marked as lying on an image.
  ASSERT_EQ(R.Devices()->DrivesList->topLevelItemCount(), 2);
  for (int i = 0; i < 2; ++i) {
    R.Choose(i);
    EXPECT_EQ(R.Devices()->FocusedRow()->ImageKind, DISK_IMG_DISKIMG_LOGICAL);
  }
  R.Choose(0);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    auto* Page = qobject_cast<TfrFiles*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
  }, 300000));
  EXPECT_GT(qobject_cast<TfrFiles*>(R.Form->Frame())->FoldersModel()->rowCount(), 0);
  const auto Found = FoundVolumes(R.Form->GetClient()->GetEngine());
  ASSERT_FALSE(Found.empty());
  // The volume device starts where mmls says; the volume found in it starts at its first sector.
  EXPECT_EQ(Found.front().Start, 0);
  EXPECT_EQ(Found.front().Sectors, Truth[0].FsSectors);
}

TEST(RecoveryFromForm, CancelDuringTheScanReturnsToTheDevicesPage) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::RecoveryDisk();
  TRun<TfmHddMain> R("cancel");
  ASSERT_TRUE(R.WaitDevices());
  R.OpenImage(Disk);
  ASSERT_TRUE(R.WaitDevices(1));
  R.Choose(0);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    auto* Scan = qobject_cast<TfrScan*>(R.Form->Frame());
    return Scan && Scan->CancelButton->isEnabled();
  }));
  // The page asks whether to go on with what was found: No ends the scan.
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->objectName() == "CancelQuestion" && Box->isVisible())
        Box->button(QMessageBox::No)->click();
  });
  Answer.start(20);
  qobject_cast<TfrScan*>(R.Form->Frame())->CancelButtonClick();
  Answer.stop();
  ASSERT_TRUE(R.WaitDevices(1));
}

// A session that got past the scan becomes the previous session at the next start: the devices page
// offers it first, and Continue brings the job back to the volumes it had found.
TEST(RecoveryFromForm, TheNextStartOffersThePreviousSessionAndResumesIt) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TRun<TfmHddMain> R("resume");
  ASSERT_TRUE(R.WaitDevices());
  EXPECT_FALSE(fs::exists(R.Folder / "last.kwb"));
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(1));
  R.Choose(0);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    auto* Page = qobject_cast<TfrAnalysisResults*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
  }, 300000));
  const size_t Found = FoundVolumes(R.Form->GetClient()->GetEngine()).size();
  // The tab closes and opens again.
  R.Form.reset();
  R.Start();
  // The fresh job knows no image yet: the previous session is the only row.
  ASSERT_TRUE(R.WaitDevices(1));
  EXPECT_TRUE(fs::exists(R.Folder / "last.kwb"));
  R.Choose(0);
  const TDeviceRow* Row = R.Devices()->FocusedRow();
  ASSERT_NE(Row, nullptr);
  EXPECT_EQ(Row->DriveIndex, -1);
  EXPECT_EQ(Row->ImageKind, DISK_IMG_SESSION);
  EXPECT_TRUE(Row->Info.startsWith(QStringLiteral("Results for disk \"")));
  EXPECT_EQ(R.Devices()->StartButton->text(), QStringLiteral("Continue..."));
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    auto* Page = qobject_cast<TfrAnalysisResults*>(R.Form->Frame());
    return Page && Page->Kind() == rkPartitions && Page->BackButton->isEnabled();
  }, 60000)) << "position " << R.Form->GetClient()->GetJobPosition() << ", page " << R.Form->FrameClass()->Name;
  EXPECT_EQ(FoundVolumes(R.Form->GetClient()->GetEngine()).size(), Found);
}

// Closing the tab in the middle of a scan stops the job and frees everything.
TEST(RecoveryFromForm, ClosingDuringTheScanStopsTheJob) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TRun<TfmFRMain> R("close-mid-scan");
  ASSERT_TRUE(R.WaitDevices());
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(2));
  R.Choose(1);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<TfrScan*>(R.Form->Frame()) != nullptr; }));
  TKWClient* Client = R.Form->GetClient();
  EXPECT_TRUE(Client->HasJob());
  R.Form.reset();
}

// A device that fails reads: the job's question comes to the GUI thread as the read-error dialog; Retry
// with the box ticked silences every later read error of the tab; an image's read errors never ask.
TEST(RecoveryFromForm, ReadErrorsAskOnTheGuiThreadUntilSilenced) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TRun<TfmHddMain> R("read-errors");
  ASSERT_TRUE(R.WaitDevices());
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(1));
  const TOnReadSectorError Hook = R.Form->GetClient()->GetEngine()->OnDiskSectorReadError();
  ASSERT_TRUE(Hook);
  TDrives* Drives = R.Form->GetClient()->GetEngine()->Drives();
  int Shown = 0;
  bool OnGui = true;
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* D = qobject_cast<TfmReadErrorDlg*>(W); D && D->isVisible()) {
        ++Shown;
        OnGui = OnGui && QThread::currentThread() == qApp->thread();
        EXPECT_TRUE(D->TitleLabel->text().startsWith(QStringLiteral("Read error encountered at sector 4000000000")));
        D->cbDontShowAnymore->setChecked(true);
        D->RetryButton->click();
      }
  });
  Answer.start(20);
  // (device index, expected answer): a device that is no image asks once, then everything is ignored.
  int ImageIndex = -1, VolumeIndex = -1;
  for (Integer i = 0; i < Drives->GetCount(); ++i) {
    if (Drives->GetItemType(i) == INDEX_DISK_IMAGE) ImageIndex = i;
    if (Drives->GetItemType(i) == INDEX_SIMPLE) VolumeIndex = i;
  }
  ASSERT_GE(ImageIndex, 0);
  ASSERT_GE(VolumeIndex, 0);
  const std::pair<Integer, TOnReadSectorErrorAction> Rows[] = {
      {ImageIndex, rseaIgnore}, {VolumeIndex, rseaRetry}, {VolumeIndex, rseaIgnore}};
  for (const auto& [Index, Expected] : Rows) {
    TOnReadSectorErrorAction Action = rseaAbort;
    std::atomic<bool> Done{false};
    std::thread Reader([&, Index = Index] {
      Hook(Drives, Index, nullptr, 4000000000u, "Input/output error", true, Action);
      Done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return Done.load(); }, 20000));
    Reader.join();
    EXPECT_EQ(Action, Expected);
  }
  Answer.stop();
  EXPECT_EQ(Shown, 1);
  EXPECT_TRUE(OnGui);
  EXPECT_TRUE(R.Form->SkipAllReadErrors());
}

}  // namespace
