// The disk copy wizard's pages: their sequence and buttons, the values they carry back and forth, the checks
// before a copy starts, and the copy itself on its worker thread (progress, read errors, Cancel), over a test
// drive whose medium lives in memory and fails chosen sectors.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "devices/DevicesTestSupport.h"
#include "engine/devices/KWDiskImages.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"
#include "recovery-ui/imaging/UfriwcsProgress.h"
#include "tests/common/OpenDialogs.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

using namespace kw;
using namespace kw::drisket;

namespace {

namespace fs = std::filesystem;

struct TWizardRun {
  explicit TWizardRun(Cardinal Sectors) { Index = Drives.AddDrive(Sectors, 512, 512); }
  std::unique_ptr<TfmImgWizard> Open() {
    auto W = std::make_unique<TfmImgWizard>(iwkDiskCopy, &Drives, nullptr);
    EXPECT_TRUE(W->PrepareCopy(Drives.GetItemIdByIndex(Index)));
    return W;
  }
  kwtest::TFaultyDrives Drives;
  int Index = -1;
  QStringList Errors;
  // The wizard's error boxes, read and closed as they open; its questions are the test's.
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    if (Box.icon() != QMessageBox::Critical) return QMessageBox::NoButton;
    Errors.push_back(Box.windowTitle() + ": " + Box.text());
    return QMessageBox::Ok;
  }};
  // Until every error box that opened is closed.
  bool Settled() { return kwdrisket::WaitFor([this] { return Told.Answered == int(Errors.size()); }, 10000); }
};

template <class T>
T* PageOf(TfmImgWizard& W) {
  auto* P = qobject_cast<T*>(W.Page());
  EXPECT_NE(P, nullptr) << W.Page()->metaObject()->className();
  return P;
}

// Back, Next and Cancel enabled, and the caption of Next.
std::string Buttons(const TfmImgWizard& W) {
  return std::string(W.ButtonBack->isEnabled() ? "B" : "-") + (W.ButtonNext->isEnabled() ? "N" : "-") +
         (W.ButtonCancel->isEnabled() ? "C " : "- ") + W.ButtonNext->text().toStdString();
}

}  // namespace

TEST(DiskCopyWizard, BasicAndAdvancedPageSequences) {
  const fs::path Dir = kwdrisket::ScratchFolder("copy-pages");
  TWizardRun R(1000);
  auto W = R.Open();
  EXPECT_EQ(W->windowTitle(), QStringLiteral("Disk Copy Wizard"));
  EXPECT_EQ(W->PageNumber(), 0);
  EXPECT_EQ(Buttons(*W), "-NC Next >");
  EXPECT_TRUE(PageOf<TfriwcsWelcome>(*W)->SelectedDiskLabel->text().contains(QStringLiteral("<b>Faulty test drive</b>")));

  // Basic mode: the settings are hidden, the whole disk is copied with the fastest compression.
  W->ButtonNextClick();
  auto* Dest = PageOf<TfriwcsDestination>(*W);
  EXPECT_EQ(Buttons(*W), "BNC Next >");
  EXPECT_TRUE(Dest->CompressCB->isHidden());
  EXPECT_TRUE(Dest->FileNameEdit->text().endsWith(QStringLiteral("Faulty test drive.kwi")));
  Dest->FileNameEdit->setText(QString());
  W->ButtonNextClick();
  ASSERT_EQ(R.Errors.size(), 1);
  EXPECT_EQ(R.Errors[0], QStringLiteral("Disk Copy Wizard: Select Disk Image file name please."));
  EXPECT_EQ(W->PageNumber(), 1);
  Dest->FileNameEdit->setText(QString::fromStdString((Dir / "basic").string()));
  W->ButtonNextClick();
  ASSERT_EQ(W->PageNumber(), 3);
  EXPECT_EQ(W->FileName(), (Dir / "basic.kwi").string());
  const QStringList Summary = PageOf<TfriwcsSummary>(*W)->Memo1->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(Summary.size(), 9);
  EXPECT_EQ(Summary[0], QStringLiteral("Summary Disk Image Information:"));
  EXPECT_EQ(Summary[2], QStringLiteral("     Source Disk: Faulty test drive;"));
  EXPECT_EQ(Summary[4], QStringLiteral("     Source Disk Region: 0 - 999 sectors;"));
  EXPECT_EQ(Summary[8], QStringLiteral("     Compression Level: Fastest;"));
  EXPECT_EQ(Buttons(*W), "BNC Next >");

  // Back twice: the welcome page again, the destination's settings reset.
  W->ButtonBackClick();
  EXPECT_EQ(W->PageNumber(), 1);
  W->ButtonBackClick();
  EXPECT_EQ(W->PageNumber(), 0);
  EXPECT_TRUE(W->FileName().empty());
  EXPECT_EQ(W->Compression(), 1);
  EXPECT_EQ(W->SliceSize(), 0);

  // Advanced mode: maximum compression, 1 GB slices, a region typed into the edits.
  PageOf<TfriwcsWelcome>(*W)->AdvModeCB->setChecked(true);
  W->ButtonNextClick();
  Dest = PageOf<TfriwcsDestination>(*W);
  EXPECT_FALSE(Dest->CompressCB->isHidden());
  EXPECT_FALSE(Dest->SplitCombo->isEnabled());
  Dest->CompressCombo->setCurrentIndex(2);
  Dest->SplitCB->setChecked(true);
  EXPECT_TRUE(Dest->SplitCombo->isEnabled());
  Dest->SplitCombo->setCurrentIndex(1);
  Dest->FileNameEdit->setText(QString::fromStdString((Dir / "ADV.KWI").string()));
  W->ButtonNextClick();
  ASSERT_EQ(W->PageNumber(), 2);
  EXPECT_EQ(W->FileName(), (Dir / "ADV.KWI").string());  // an extension in capitals stays as typed
  auto* Area = PageOf<TfriwcsDiskArea>(*W);
  EXPECT_EQ(Area->LastSectorLabel->text(), QStringLiteral("999"));
  EXPECT_EQ(Area->qmAreaSelector->AreaMax(), 999);
  // The edits move the selector and the selector moves the edits.
  Area->StartSectorEdit->setValue(100);
  EXPECT_EQ(Area->qmAreaSelector->AreaMin(), 100);
  Area->qmAreaSelector->SetAreaMax(899);
  EXPECT_EQ(Area->LastSector(), 899);
  EXPECT_TRUE(Area->SelectedSizeLabel->text().startsWith(QStringLiteral("Selected region size: ")));
  W->ButtonNextClick();
  ASSERT_EQ(W->PageNumber(), 3);
  const QStringList Adv = PageOf<TfriwcsSummary>(*W)->Memo1->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(Adv.size(), 10);
  EXPECT_EQ(Adv[4], QStringLiteral("     Source Disk Region: 100 - 899 sectors;"));
  EXPECT_EQ(Adv[8], QStringLiteral("     Compression Level: Maximum;"));
  EXPECT_EQ(Adv[9], QStringLiteral("     Maximum Slice File Size: %1 bytes;").arg(GroupedNumber(1073737728)));
  // Back from the summary goes to the region in advanced mode, and the destination keeps its choices.
  W->ButtonBackClick();
  EXPECT_EQ(W->PageNumber(), 2);
  EXPECT_EQ(PageOf<TfriwcsDiskArea>(*W)->StartSector(), 100);
  W->ButtonBackClick();
  Dest = PageOf<TfriwcsDestination>(*W);
  EXPECT_EQ(Dest->Compression(), 3);
  EXPECT_EQ(Dest->SliceSize(), 1073737728);
}

TEST(DiskCopyWizard, SliceSizesReadBackIntoTheChoice) {
  TfriwcsDestination Page;
  for (const auto& [Size, Item, Ticked] : std::vector<std::tuple<int64_t, int, bool>>{
           {640000000, 0, true}, {2147475456, 2, true}, {4705989120, 3, true}, {12345, 0, true}, {0, 0, false}}) {
    Page.Init(true, QStringLiteral("disk"), Size, 2, QStringLiteral("/tmp/x.kwi"));
    EXPECT_EQ(Page.SplitCombo->currentIndex(), Item) << Size;
    EXPECT_EQ(Page.SplitCB->isChecked(), Ticked) << Size;
    EXPECT_EQ(Page.Compression(), 2);
  }
}

TEST(DiskCopyWizard, RefusesWhatCannotBeCopied) {
  // Values outside what the pages offer, and regions outside the disk.
  EXPECT_TRUE(TfmImgWizard::CompressionProblem(3).isEmpty());
  EXPECT_TRUE(TfmImgWizard::CompressionProblem(4).startsWith(QStringLiteral("Compression level 4 is unknown")));
  EXPECT_TRUE(TfmImgWizard::SliceSizeProblem(0, 512).isEmpty());
  EXPECT_TRUE(TfmImgWizard::SliceSizeProblem(640000000, 4096).isEmpty());
  EXPECT_TRUE(TfmImgWizard::SliceSizeProblem(100000, 512).startsWith(QStringLiteral("Maximum size of a slice file")));
  struct TCase {
    int64_t Start, Last, Count;
    const char* Text;
  };
  for (const TCase& C : std::vector<TCase>{{0, 999, 1000, ""},
                                           {999, 999, 1000, ""},
                                           {0, 1000, 1000, "lies outside the disk"},
                                           {-1, 5, 1000, "lies outside the disk"},
                                           {500, 499, 1000, "lies after last sector"},
                                           // Past 2^32 sectors, as on a 3 TB disk.
                                           {int64_t(1) << 32, (int64_t(1) << 33) - 1, int64_t(1) << 33, ""}}) {
    const QString P = TfmImgWizard::RegionProblem(C.Start, C.Last, C.Count);
    if (*C.Text == 0)
      EXPECT_TRUE(P.isEmpty()) << P.toStdString();
    else
      EXPECT_TRUE(P.contains(QLatin1String(C.Text))) << P.toStdString();
  }

  // The region page refuses a start after the last sector and keeps the user there.
  const fs::path Dir = kwdrisket::ScratchFolder("copy-refusals");
  TWizardRun R(1000);
  auto W = R.Open();
  PageOf<TfriwcsWelcome>(*W)->AdvModeCB->setChecked(true);
  W->ButtonNextClick();
  PageOf<TfriwcsDestination>(*W)->FileNameEdit->setText(QString::fromStdString((Dir / "missing" / "x.kwi").string()));
  W->ButtonNextClick();
  ASSERT_EQ(R.Errors.size(), 1);
  EXPECT_TRUE(R.Errors[0].contains(QStringLiteral("does not exist"))) << R.Errors[0].toStdString();
  PageOf<TfriwcsDestination>(*W)->FileNameEdit->setText(QString::fromStdString((Dir / "x.kwi").string()));
  W->ButtonNextClick();
  ASSERT_EQ(W->PageNumber(), 2);
  PageOf<TfriwcsDiskArea>(*W)->StartSectorEdit->setValue(700);
  PageOf<TfriwcsDiskArea>(*W)->LastSectorEdit->setValue(600);
  PageOf<TfriwcsDiskArea>(*W)->StartSectorEdit->setValue(700);
  W->ButtonNextClick();
  if (W->PageNumber() == 2) {
    ASSERT_EQ(R.Errors.size(), 2);
    EXPECT_TRUE(R.Errors[1].contains(QStringLiteral("lies after last sector"))) << R.Errors[1].toStdString();
  } else {
    // The selector keeps its area ordered; then the region is whatever it kept.
    EXPECT_LE(W->StartSector(), W->LastSector());
  }

  // A disk larger than the free space is refused, uncompressed, before anything is written.
  TWizardRun Big(1000);
  auto* Drive = dynamic_cast<TST_PhysicalDrive*>(Big.Drives.GetItem(Big.Index));
  ASSERT_NE(Drive, nullptr);
  Drive->SectCnt = Int64(UINT32_MAX);  // 2 TiB; nothing is read before the copy starts
  auto B = Big.Open();
  PageOf<TfriwcsWelcome>(*B)->AdvModeCB->setChecked(true);
  B->ButtonNextClick();
  PageOf<TfriwcsDestination>(*B)->CompressCB->setChecked(false);
  PageOf<TfriwcsDestination>(*B)->FileNameEdit->setText(QString::fromStdString((Dir / "big.kwi").string()));
  B->ButtonNextClick();
  B->ButtonNextClick();
  ASSERT_EQ(B->PageNumber(), 3);
  B->ButtonNextClick();
  EXPECT_EQ(B->PageNumber(), 3);
  ASSERT_EQ(Big.Errors.size(), 1);
  EXPECT_TRUE(Big.Errors[0].contains(QStringLiteral("There is no enough free space on the disk to save Disk Image data.")))
      << Big.Errors[0].toStdString();
  EXPECT_FALSE(fs::exists(Dir / "big.kwi"));
}

TEST(DiskCopyWizard, MissingDeviceIsRefusedWithoutADialog) {
  kwtest::TFaultyDrives Drives;
  TfmImgWizard W(iwkDiskCopy, &Drives, nullptr);
  QStringList Errors;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    Errors << Box.text();
    return QMessageBox::Ok;
  });
  EXPECT_FALSE(W.PrepareCopy(TItemID{1, 1, 9, 9, 9}));
  EXPECT_EQ(Errors, QStringList{QStringLiteral("Select disk please.")});
  EXPECT_FALSE(W.isVisible());
}

namespace {

// Runs a copy of the whole drive in basic mode to Dir/copy.kwi; the wizard stops on the progress page.
std::unique_ptr<TfmImgWizard> StartCopy(TWizardRun& R, const fs::path& Dir) {
  auto W = R.Open();
  W->show();
  W->ButtonNextClick();
  PageOf<TfriwcsDestination>(*W)->FileNameEdit->setText(QString::fromStdString((Dir / "copy.kwi").string()));
  W->ButtonNextClick();
  EXPECT_EQ(W->PageNumber(), 3);
  W->ButtonNextClick();
  EXPECT_EQ(W->PageNumber(), 4);
  return W;
}

std::vector<uint8_t> ReadImage(const fs::path& Kwi, Cardinal Sectors) {
  TDrives Back;
  const int I = kwtest::OpenImage(Back, Kwi.string());
  EXPECT_GE(I, 0);
  std::vector<uint8_t> Data(size_t(Sectors) * 512);
  EXPECT_TRUE(Back.ReadSectors(I, 0, Sectors, Data.data(), nullptr));
  return Data;
}

}  // namespace

TEST(DiskCopyWizard, CopyRunsOnItsOwnThreadAndCountsTheSectorsItCouldNotRead) {
  const fs::path Dir = kwdrisket::ScratchFolder("copy-read-errors");
  TWizardRun R(20000);
  R.Drives.BadSectors = {1000, 1001, 15000};
  R.Drives.DelayMicroseconds = 2000;
  bool Earlier = false;
  R.Drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                   TOnReadSectorErrorAction&) { Earlier = true; };
  std::vector<std::pair<Cardinal, bool>> Asked;
  kwtest::TDialogAnswers<TfmReadErrorDlg> Answers([&](TfmReadErrorDlg& D) {
    EXPECT_EQ(QThread::currentThread(), qApp->thread());
    EXPECT_TRUE(D.AbortButton->isEnabled());
    EXPECT_EQ(D.ErrorMsg->text().toStdString(), "Input/output error");
    const QRegularExpressionMatch Sector = QRegularExpression("at sector (\\d+)").match(D.TitleLabel->text());
    EXPECT_TRUE(Sector.hasMatch()) << D.TitleLabel->text().toStdString();
    Asked.emplace_back(Sector.captured(1).toUInt(), false);
    // Retry the first time (the sector stays bad), then ignore: the sector is written as zeros.
    EXPECT_FALSE(D.cbDontShowAnymore->isChecked());
    QTest::mouseClick(Asked.size() == 1 ? D.RetryButton : D.IgnoreButton, Qt::LeftButton);
  });
  auto W = StartCopy(R, Dir);
  auto* Page = PageOf<TfriwcsProgress>(*W);
  EXPECT_EQ(Buttons(*W), "--C Next >");
  // The window keeps handling its events while the worker copies.
  int Ticks = 0;
  bool SawProgress = false;
  ASSERT_TRUE(kwdrisket::WaitFor([&] {
    ++Ticks;
    SawProgress = SawProgress || (W->PageNumber() == 4 && Page->ProgressBar->AreaMax() > 0 &&
                                  Page->ProgressBar->AreaMax() < Page->ProgressBar->Max());
    return W->PageNumber() == 5;
  }));
  EXPECT_GT(Ticks, 20);
  EXPECT_TRUE(SawProgress);
  EXPECT_EQ(Buttons(*W), "-N- Finish");
  // Asked for the failing block and again for each of its bad sectors.
  ASSERT_GE(Asked.size(), 4u);
  EXPECT_EQ(Asked[0].first, 1000u);
  EXPECT_EQ(W->CopyOutcome().BadSectors, 3);
  auto* Done = qobject_cast<TfriwcsDone*>(W->Page());
  ASSERT_NE(Done, nullptr);
  EXPECT_TRUE(Done->BadSectorsLabel->isVisibleTo(Done));
  EXPECT_TRUE(Done->BadSectorsLabel->text().startsWith(QStringLiteral("3 sectors of the disk could not be read")));
  W->ButtonNextClick();
  EXPECT_EQ(W->result(), QDialog::Accepted);
  EXPECT_TRUE(W->OpenAfterCopy());
  // The earlier handler of the tree is back and was never called by the copy.
  EXPECT_FALSE(Earlier);
  ASSERT_TRUE(R.Drives.OnReadSectorError);

  std::vector<uint8_t> Expected = R.Drives.Expected(0, 20000, 512);
  for (Cardinal S : {1000u, 1001u, 15000u}) std::fill_n(Expected.begin() + size_t(S) * 512, 512, uint8_t(0));
  EXPECT_TRUE(ReadImage(Dir / "copy.kwi", 20000) == Expected);
}

TEST(DiskCopyWizard, AbortAtAReadErrorOrCancelLeavesNoImage) {
  for (const bool Abort : {true, false}) {
    SCOPED_TRACE(Abort ? "abort at a read error" : "cancel");
    const fs::path Dir = kwdrisket::ScratchFolder(Abort ? "copy-abort" : "copy-cancel");
    TWizardRun R(40000);
    R.Drives.BadSectors = {3000};
    R.Drives.DelayMicroseconds = 3000;
    QStringList Asked;
    kwtest::TDialogAnswers<TfmReadErrorDlg> Answers([&](TfmReadErrorDlg& D) {
      QTest::mouseClick(Abort ? D.AbortButton : D.IgnoreButton, Qt::LeftButton);
    });
    auto W = StartCopy(R, Dir);
    auto* Page = PageOf<TfriwcsProgress>(*W);
    kwtest::TBoxAnswers Yes([&](const QMessageBox& Box) {
      if (Box.icon() != QMessageBox::Question) return QMessageBox::NoButton;
      Asked << Box.text();
      return QMessageBox::Yes;
    });
    if (!Abort) {
      ASSERT_TRUE(kwdrisket::WaitFor([&] { return Page->ProgressBar->AreaMax() > 0; }));
      W->ButtonCancelClick();
      EXPECT_EQ(Asked, QStringList{QStringLiteral("Cancel Disk Copy?")});
    }
    ASSERT_TRUE(kwdrisket::WaitFor([&] { return !W->isVisible(); }));
    EXPECT_EQ(W->result(), QDialog::Rejected);
    if (Abort) {
      ASSERT_EQ(R.Errors.size(), 1);
      EXPECT_TRUE(R.Errors[0].contains(QStringLiteral("aborted at sector 3,000"))) << R.Errors[0].toStdString();
    } else {
      EXPECT_TRUE(W->CopyCancelled());
      EXPECT_TRUE(R.Errors.isEmpty());
    }
    EXPECT_FALSE(fs::exists(Dir / "copy.kwi"));
    EXPECT_FALSE(fs::exists(Dir / "copy.part1.kwv"));
  }
}

// The wizard goes (its window closes) while the copy waits for the answer to a read error: the stop answers
// the open question itself, the copy ends and leaves no image, and the tree's own handler is back.
TEST(DiskCopyWizard, ClosedWhileAReadErrorQuestionIsOpen) {
  const fs::path Dir = kwdrisket::ScratchFolder("copy-closed-at-question");
  TWizardRun R(40000);
  R.Drives.BadSectors = {3000};
  R.Drives.DelayMicroseconds = 1000;
  bool Earlier = false;
  R.Drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                   TOnReadSectorErrorAction&) { Earlier = true; };
  auto W = StartCopy(R, Dir);
  QPointer<QDialog> Question;
  bool Nested = false;
  // Looks for the question at every turn of the window's events.
  QTimer Watch;
  Watch.setInterval(5);
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    auto* D = qobject_cast<TfmReadErrorDlg*>(QApplication::activeModalWidget());
    if (!D || !W) return;
    if (QThread::currentThread()->loopLevel() > 0) {
      // The question runs in a loop of its own, which a closing wizard could not end: answered here instead.
      Nested = true;
      D->done(QDialog::Rejected);
      return;
    }
    Question = D;
    W.reset();
  });
  Watch.start();
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return !W || !W->isVisible() || W->PageNumber() == 5; }));
  Watch.stop();
  EXPECT_FALSE(Nested) << "the question ran in an event loop nested in the copy's call";
  W.reset();
  EXPECT_TRUE(!Question || !Question->isVisible());
  ASSERT_TRUE(R.Settled());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(fs::exists(Dir / "copy.kwi"));
  EXPECT_FALSE(fs::exists(Dir / "copy.part1.kwv"));
  EXPECT_TRUE(R.Drives.OnReadSectorError);
  EXPECT_FALSE(Earlier);
}

// The wizard goes while the copy is stuck in a read past the stop's bound: the window goes on, and once the
// read returns (failing) the worker ends without reaching the freed page (neither its progress nor its end)
// nor the tree's own read-error handler, which would ask the window about a copy that is gone.
TEST(DiskCopyWizard, ClosedWhileTheCopyIsStuckInAReadThatFailsLater) {
  const fs::path Dir = kwdrisket::ScratchFolder("copy-stuck-read");
  TWizardRun R(40000);
  R.Drives.DelayMicroseconds = 200;
  R.Drives.BadSectors = {20000};
  std::atomic<bool> Earlier{false};
  R.Drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                   TOnReadSectorErrorAction&) { Earlier = true; };
  std::mutex Lock;
  std::condition_variable Changed;
  bool Hanging = false, Release = false;
  pid_t Reader = 0;
  R.Drives.BeforeRead = [&](Cardinal First, Cardinal Count) {
    if (First > 20000 || First + Count <= 20000) return;
    std::unique_lock<std::mutex> L(Lock);
    Hanging = true;
    Reader = pid_t(::syscall(SYS_gettid));
    Changed.notify_all();
    Changed.wait(L, [&] { return Release; });
  };
  auto W = StartCopy(R, Dir);
  auto* Page = PageOf<TfriwcsProgress>(*W);
  ASSERT_TRUE(kwdrisket::WaitFor([&] {
    std::lock_guard<std::mutex> L(Lock);
    return Hanging;
  }));
  ASSERT_TRUE(Page->Running());
  W.reset();
  {
    std::lock_guard<std::mutex> L(Lock);
    Release = true;
  }
  Changed.notify_all();
  // The worker's thread ends; then whatever it queued has its turn.
  const fs::path Task = "/proc/self/task/" + std::to_string(Reader);
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return !fs::exists(Task); }, 60000));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(fs::exists(Dir / "copy.kwi"));
  EXPECT_TRUE(R.Errors.isEmpty()) << R.Errors.join("; ").toStdString();
  EXPECT_FALSE(Earlier.load());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
