// A recovery run from the edition's form on the real job: the devices page lists an image opened through
// the wizard in the edition's shape, the scan starts from the page and the job goes on through the
// analysis to the volumes it found, which match The Sleuth Kit's view of the disk; Cancel during the scan
// returns to the devices page; a disk whose storage goes away in the middle of its scan asks through the
// read-error dialog and leaves a job that scans the next device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "recovery-ui/scan/UfrScan.h"
#include "tests/common/LoopDevice.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/FoundVolumes.h"
#include "tests/recovery-ui/OpenImageSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::FoundVolumes;
using kwdrisket::TFoundVolume;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

// A form of the edition on its own session folder, its job looking only at the images it is given.
template <class TForm>
struct TRun {
  explicit TRun(const std::string& Name, bool Fresh = true, std::function<void(TEnumOptions&)> Options = {})
      : Folder(Fresh ? kwdrisket::ScratchFolder(Name) : fs::path(KW_FIXTURE_DIR) / "drisket-scratch" / Name),
        Enum(std::move(Options)) {
    Start();
  }
  void Start() {
    Form = std::make_unique<TForm>();
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    if (Enum) Enum(Form->GetClient()->EnumOptions);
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
  void OpenImage(const std::string& File) { EXPECT_EQ(kwdrisket::OpenImageThroughWizard(Devices(), File), 3) << File; }
  void Choose(int Row) {
    QTreeWidgetItemIterator It(Devices()->DrivesList);
    for (int i = 0; i < Row; ++i) ++It;
    Devices()->DrivesList->setCurrentItem(*It);
  }

  fs::path Folder;
  std::function<void(TEnumOptions&)> Enum;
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
    auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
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
  auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
  EXPECT_EQ(Page->PartitionsList->topLevelItemCount(), int(Found.size()));
  QDir().mkpath(QStringLiteral(KW_BIN_DIR "/../screenshots"));
  EXPECT_TRUE(R.Form->grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/form-partitions-page.png")));
  // Show Files builds the files trees of the checked partitions and the job goes on to the files page.
  ASSERT_EQ(Page->SelectedCount(), int(Truth.size()));
  Page->ProcessButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    TKWClient* C = R.Form->GetClient();
    return C->GetJobPosition() == 15 && qobject_cast<TfrFiles*>(R.Form->Frame()) && C->GetEngine() &&
           C->GetEngine()->Files()->Volumes().size() == Truth.size();
  }, 300000)) << "position " << R.Form->GetClient()->GetJobPosition();
  // Back from the files goes to the partitions again, the choice kept.
  ASSERT_TRUE(WaitFor([&] {
    // Back acts once the job waits at the files page.
    if (R.Form->GetClient()->GetJobPosition() == 15) R.Form->GetClient()->GoBack();
    auto* P = qobject_cast<TfrPartitions*>(R.Form->Frame());
    return P && P->BackButton->isEnabled();
  }, 120000));
  Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
  EXPECT_EQ(Page->SelectedCount(), int(Truth.size()));
  // Back, refused, keeps the page; confirmed, it leaves the partitions for the devices page.
  {
    kwtest::TBoxAnswers No(QMessageBox::No);
    Page->BackButtonClick();
    ASSERT_TRUE(WaitFor([&] { return No.Answered == 1; }, 10000));
    EXPECT_EQ(R.Form->Frame(), Page);
  }
  kwtest::TBoxAnswers Yes([](const QMessageBox& Box) {
    return Box.text() == QStringLiteral("Return back to devices list?") ? QMessageBox::Yes : QMessageBox::No;
  });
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
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy");
  const kwdrisket::TDrisketUnits Units;
  // A volume whose free-space scan lasts long enough that Cancel always lands in its middle.
  const std::string Disk = kwdrisket::LongScanDisk();
  TRun<TfmFRMain> R("cancel");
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
  ASSERT_TRUE(R.WaitDevices(1)) << "position " << R.Form->GetClient()->GetJobPosition() << ", page "
                                << (R.Form->FrameClass() ? R.Form->FrameClass()->Name : "none");
}

// The scan page's Cancel answered only once the scan has ended (the click is handled while the job already
// shows its next position): No still returns to the devices page without the analysis; Yes and the question's
// own Cancel let the job go on to the files.
TEST(RecoveryFromForm, ACancelAnsweredAfterTheScanEndedStillCounts) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::RecoveryDisk();
  for (auto [Answer, Back] : {std::pair{QMessageBox::No, true}, {QMessageBox::Yes, false}, {QMessageBox::Cancel, false}}) {
    SCOPED_TRACE(Answer == QMessageBox::No ? "No" : Answer == QMessageBox::Yes ? "Yes" : "Cancel");
    TRun<TfmFRMain> R("late-cancel");
    ASSERT_TRUE(R.WaitDevices());
    R.OpenImage(Disk);
    ASSERT_TRUE(R.WaitDevices(2));
    R.Choose(0);
    TKWClient* C = R.Form->GetClient();
    const auto Show = C->OnNewJobPosition;
    std::vector<Integer> After;  // the positions from the one that ended the scan on
    bool Asked = false;
    Integer Last = 0;
    QTimer Answering;
    QObject::connect(&Answering, &QTimer::timeout, [Answer = Answer] {
      for (QWidget* W : QApplication::topLevelWidgets())
        if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->objectName() == "CancelQuestion" && Box->isVisible())
          Box->button(Answer)->click();
    });
    // The job raises its positions on its own thread: this runs on the GUI thread while the job waits.
    C->OnNewJobPosition = [&](TKWClient* S, Integer P) {
      R.Form->Dispatcher().Deliver([&, S, P] {
        if (Last == jpScan && P != jpScan && !Asked) {
          // The job has ended the scan and waits for this position to show; the scan page still shows.
          Asked = true;
          auto* Scan = qobject_cast<TfrScan*>(R.Form->Frame());
          EXPECT_NE(Scan, nullptr);
          Answering.start(20);
          if (Scan) Scan->CancelButtonClick();
        }
        if (Asked) After.push_back(P);
        Last = P;
        Show(S, P);
      }, true);
    };
    R.Devices()->StartButtonClick();
    if (Back) {
      ASSERT_TRUE(WaitFor([&] { return Asked && R.Devices() && C->GetJobPosition() == jpDevicesPage; }))
          << "position " << C->GetJobPosition();
      EXPECT_EQ(std::count(After.begin(), After.end(), jpAnalysePartitions), 0);
      EXPECT_EQ(std::count(After.begin(), After.end(), jpFilesPage), 0);
    } else {
      ASSERT_TRUE(WaitFor([&] {
        auto* Page = qobject_cast<TfrFiles*>(R.Form->Frame());
        return Page && Page->BackButton->isEnabled();
      }, 300000)) << "position " << C->GetJobPosition();
      EXPECT_TRUE(Asked);
    }
  }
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
    auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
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
    auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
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

// A page's read on the GUI thread cannot wait for the loop it runs in: its read error is answered at once
// with the question's default (Ignore), no loop turns inside the read, and a window-modal notice tells the
// user; one notice stands for a burst, and its box silences later read errors of the tab.
TEST(RecoveryFromForm, AReadErrorOnTheGuiThreadSkipsAtOnceAndTellsTheUser) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TRun<TfmHddMain> R("gui-read-errors");
  ASSERT_TRUE(R.WaitDevices());
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(1));
  const TOnReadSectorError Hook = R.Form->GetClient()->GetEngine()->OnDiskSectorReadError();
  ASSERT_TRUE(Hook);
  TDrives* Drives = R.Form->GetClient()->GetEngine()->Drives();
  Integer VolumeIndex = -1;
  for (Integer i = 0; i < Drives->GetCount(); ++i)
    if (Drives->GetItemType(i) == INDEX_SIMPLE) VolumeIndex = i;
  ASSERT_GE(VolumeIndex, 0);
  // Runs only when a loop turns: inside the read only if it ran one of its own, which it then answers, so
  // that a read that waits fails here instead of hanging.
  bool LoopTurned = false;
  QTimer Closer;
  QObject::connect(&Closer, &QTimer::timeout, [&] {
    LoopTurned = true;
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* D = qobject_cast<QDialog*>(W); D && D->isVisible()) D->reject();
  });
  Closer.start(10);
  for (const bool CanAbort : {true, false}) {
    TOnReadSectorErrorAction Action = rseaRetry;
    Hook(Drives, VolumeIndex, nullptr, 4000000000u, "Input/output error", CanAbort, Action);
    EXPECT_EQ(Action, rseaIgnore);
  }
  Closer.stop();
  EXPECT_FALSE(LoopTurned);
  std::vector<QMessageBox*> Notices;
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* B = qobject_cast<QMessageBox*>(W); B && B->isVisible() && B->objectName() == "ReadErrorNotice")
      Notices.push_back(B);
  ASSERT_EQ(Notices.size(), 1u);
  QPointer<QMessageBox> Notice = Notices[0];
  EXPECT_EQ(Notice->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(Notice->text().startsWith(QStringLiteral("Read error encountered at sector 4000000000")))
      << Notice->text().toStdString();
  EXPECT_TRUE(Notice->informativeText().contains(QStringLiteral("Input/output error")));
  EXPECT_FALSE(R.Form->SkipAllReadErrors());
  ASSERT_NE(Notice->checkBox(), nullptr);
  Notice->checkBox()->setChecked(true);
  Notice->accept();
  ASSERT_TRUE(WaitFor([&] { return !Notice; }, 20000));
  EXPECT_TRUE(R.Form->SkipAllReadErrors());
}

// An NTFS volume image served by ntfs-3g on a folder until Stop (the server ends: the files it served
// fail every read that the page cache does not answer).
class TNtfsMount {
public:
  TNtfsMount(const fs::path& Volume, const fs::path& Folder) : FFolder(Folder) {
    fs::create_directories(Folder);
    const std::string V = Volume.string(), F = Folder.string();
    const char* Argv[] = {"ntfs-3g", "-o", "no_detach", V.c_str(), F.c_str(), nullptr};
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&FPid, "ntfs-3g", &Actions, nullptr, const_cast<char* const*>(Argv), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
    for (int i = 0; i < 200 && FPid > 0 && !Mounted(); ++i) usleep(25 * 1000);
  }
  ~TNtfsMount() {
    Stop();
    kwtest::ShellRun("umount -l " + kwtest::Quote(FFolder.string()));
  }
  bool Mounted() const { return kwtest::ShellRun("mountpoint -q " + kwtest::Quote(FFolder.string())).Status == 0; }
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

private:
  fs::path FFolder;
  pid_t FPid = -1;
};

// The disk lies in a file of an NTFS volume that ntfs-3g serves, seen through a loop device. When its scan
// has begun the server ends, so the loop device fails its reads as a drive does that was pulled out. The
// job asks on the GUI thread: Retry asks again, Abort ends the scan; then the job still opens an image and
// scans it to the volumes it holds.
TEST(RecoveryFromForm, ADiskThatGoesAwayDuringItsScanAsksAndTheJobScansTheNextDevice) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("losetup", "ntfs-3g", "mountpoint", "sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls",
                   "fsstat");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::RecoveryDisk();
  const fs::path Work = kwdrisket::ScratchFolder("gone-disk");
  // Removed after the loop device and the mount have gone.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> Cleanup(&Work, [](const fs::path* P) {
    std::error_code E;
    fs::remove_all(*P, E);
  });
  // The disk grown to 2 GiB of holes, so that its scan runs for a while, copied sparse onto the volume.
  const std::string Make = "cd " + kwtest::Quote(Work.string()) + " && cp --sparse=always " + kwtest::Quote(Disk) +
                           " disk.img && truncate -s 2G disk.img && truncate -s 2100M host.img && "
                           "mkntfs -F -f -q -c 4096 host.img 2>/dev/null";
  ASSERT_EQ(kwtest::ShellRun(Make).Status, 0);
  TNtfsMount Mount(Work / "host.img", Work / "mnt");
  ASSERT_TRUE(Mount.Mounted());
  ASSERT_EQ(kwtest::ShellRun("cp --sparse=always " + kwtest::Quote((Work / "disk.img").string()) + " " +
                             kwtest::Quote((Work / "mnt" / "disk.img").string())).Status,
            0);
  kwtest::TLoopDevice Loop(Work / "mnt" / "disk.img", "-r");
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  // The job sees the machine's drives through a system folder that holds only this loop device.
  fs::create_directories(Work / "sys" / "block");
  fs::create_directory_symlink(fs::path("/sys/block") / Loop.Name(), Work / "sys" / "block" / Loop.Name());
  TRun<TfmHddMain> R("gone-disk-job", true, [&](TEnumOptions& O) {
    O.DiscoverDrives = true;
    O.Roots.SysRoot = (Work / "sys").string();
  });
  ASSERT_TRUE(R.WaitDevices(1));
  ASSERT_EQ(R.Devices()->DrivesList->topLevelItemCount(), 1);
  R.Choose(0);
  ASSERT_NE(R.Devices()->FocusedRow(), nullptr);

  // The read-error dialog: Retry the first time, Abort after that while the scan runs; once it has ended, the
  // devices list read again may meet the gone disk once more (its pages no longer come from the cache), and
  // is let go.
  std::vector<std::pair<QString, QString>> Asked;
  bool OnGui = true, ScanEnded = false;
  size_t AskedAfterScan = 0;
  std::optional<kwtest::TDialogAnswers<TfmReadErrorDlg>> Answer;
  Answer.emplace([&](TfmReadErrorDlg& D) {
    OnGui = OnGui && QThread::currentThread() == qApp->thread();
    Asked.emplace_back(D.TitleLabel->text(), D.ErrorMsg->text());
    if (ScanEnded) ++AskedAfterScan;
    (ScanEnded ? D.IgnoreButton : Asked.size() == 1 ? D.RetryButton : D.AbortButton)->click();
  });
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<TfrScan*>(R.Form->Frame()) != nullptr; }));
  Mount.Stop();
  // The job leaves the scan for a page that waits for the user (Abort ends the scan with what it found).
  ASSERT_TRUE(WaitFor([&] {
    if (R.Devices() && R.Devices()->StartButton->isEnabled()) return true;
    auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
  }, 180000)) << "position " << R.Form->GetClient()->GetJobPosition();
  ScanEnded = true;
  ASSERT_GE(Asked.size(), 2u);
  EXPECT_TRUE(OnGui);
  for (const auto& [Title, Message] : Asked) {
    EXPECT_TRUE(Title.startsWith(QStringLiteral("Read error encountered at sector "))) << Title.toStdString();
    EXPECT_TRUE(Title.contains(QString::fromStdString(Loop.Name()))) << Title.toStdString();
    EXPECT_TRUE(Message.startsWith(QStringLiteral("Input/output error"))) << Message.toStdString();
  }

  // The job goes on with the next device: an image opened through the wizard, scanned to its volumes.
  {
    kwtest::TBoxAnswers Yes(QMessageBox::Yes);
    if (auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame())) Page->BackButtonClick();
    ASSERT_TRUE(R.WaitDevices(1));
  }
  R.OpenImage(Disk);
  ASSERT_TRUE(R.WaitDevices(2));
  Answer.reset();
  // A question per area the list reads of the gone disk (its table and boot places), never one per sector.
  EXPECT_LE(AskedAfterScan, 4u) << [&] {
    std::string Text;
    for (size_t i = Asked.size() - AskedAfterScan; i < Asked.size(); ++i)
      Text += Asked[i].first.toStdString() + ": " + Asked[i].second.toStdString() + "\n";
    return Text;
  }();
  R.Choose(1);
  ASSERT_EQ(R.Devices()->FocusedRow()->ImageKind, DISK_IMG_DISKIMAGE);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    auto* Page = qobject_cast<TfrPartitions*>(R.Form->Frame());
    return Page && Page->BackButton->isEnabled();
  }, 300000));
  const auto Found = FoundVolumes(R.Form->GetClient()->GetEngine());
  for (const auto& T : kwdrisket::SleuthKitVolumes(Disk))
    EXPECT_TRUE(std::any_of(Found.begin(), Found.end(), [&](const TFoundVolume& V) {
      return V.Start == T.Start && V.Sectors == T.FsSectors;
    })) << T.FileSystem;
}

}  // namespace
