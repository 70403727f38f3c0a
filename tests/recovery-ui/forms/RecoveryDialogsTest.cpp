// The recovery form's helpers: the GUI-thread dispatcher the job talks through, the read-error, error-
// with-link and connection-lost dialogs, the advanced settings, the crash report, the device listing rules
// of each edition and the device properties over a real image, and the image wizard's pages and refusals.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTimer>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/devices/KWDrivesEnum.h"
#include "engine/foundation/KWUtils.h"
#include "engine/session/KWEngine.h"
#include "modulebase/ExceptDlg.h"
#include "modulebase/KWWorkerBridge.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/dialogs/UfmConnectionLostDlg.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "recovery-ui/dialogs/UfmErrorWithLinkDlg.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "recovery-ui/imaging/UfriwSelectSlices.h"
#include "tests/common/Files.h"
#include "tests/common/OpenDialogs.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
namespace fs = std::filesystem;

// ---- dispatcher -----------------------------------------------------------------------------------------

TEST(QtDispatcher, JobCallsRunOnTheGuiThreadAndExceptionsGoBack) {
  TKWWorkerBridge D;
  const auto Gui = std::this_thread::get_id();
  // Both threads touch these flags, so they are atomic: Done is polled here while the job still
  // runs. It is set last, which means that the other two hold their final values once the wait
  // sees it.
  std::atomic<bool> RanOnGui{false}, Rethrown{false}, Done{false};
  std::thread Job([&] {
    D.Synchronize([&] { RanOnGui = std::this_thread::get_id() == Gui; });
    try {
      // The lambda throws on the GUI thread, yet the catch stands around Synchronize on the job's
      // thread. Rethrown therefore turns true only if the exception crossed back with its type and
      // its text.
      D.Synchronize([] { throw std::runtime_error("page failed"); });
    } catch (const std::runtime_error& E) {
      Rethrown = std::string(E.what()) == "page failed";
    }
    Done = true;
  });
  // The wait comes before the join because Synchronize needs this thread to serve the job's calls.
  // Joining first would block the GUI thread on a job that is itself waiting for the GUI thread.
  EXPECT_TRUE(kwdrisket::WaitFor([&] { return Done.load(); }, 20000));
  Job.join();
  EXPECT_TRUE(RanOnGui);
  EXPECT_TRUE(Rethrown);
}

TEST(QtDispatcher, PostsRunLaterInOrderAndTheirExceptionsReachTheCrashReport) {
  TKWWorkerBridge D;
  std::vector<int> Order;
  QString Reported;
  // The report opens over the window; whoever reads it closes it.
  QTimer Reader;
  // The bridge opens the report itself and hands out no pointer to it, so the timer looks for it
  // among the top-level windows. Text is collected from memos and labels alike, so the check does
  // not depend on which widget carries the message.
  QObject::connect(&Reader, &QTimer::timeout, [&] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* R = qobject_cast<TExceptionDialog*>(W); R && R->isVisible()) {
        for (auto* T : R->findChildren<QPlainTextEdit*>()) Reported += T->toPlainText();
        for (auto* L : R->findChildren<QLabel*>()) Reported += L->text();
        R->reject();
      }
  });
  Reader.start(20);
  D.Post([&] { Order.push_back(1); });
  D.Post([] { throw std::runtime_error("event failed"); });
  D.Post([&] { Order.push_back(2); });
  // Post queues even when it is called on the GUI thread: nothing has run yet, because no event
  // loop has turned since the three calls.
  EXPECT_TRUE(Order.empty());
  // The throwing call sits between the two that count, so a size of 2 shows that the queue went on
  // after the exception. Waiting for the report to close as well means that Reported has been
  // filled before it is read.
  EXPECT_TRUE(kwdrisket::WaitFor([&] { return Order.size() == 2 && !ExceptionShowing(); }, 20000));
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Reported.contains("event failed")) << Reported.toStdString();
}

TEST(QtDispatcher, WaitingForAJobDeliversOnlyItsCalls) {
  TKWWorkerBridge D;
  std::atomic<bool> Finished{false};
  bool Other = false;
  // This queued call stands for any ordinary event of the window. Other can be a plain bool
  // because it is written and read on the GUI thread alone.
  QMetaObject::invokeMethod(qApp, [&] { Other = true; }, Qt::QueuedConnection);
  std::thread Job([&] {
    // An empty call is enough: Synchronize holds the job until the GUI thread has served it, so
    // Finished can become true only after ProcessPending has delivered it.
    D.Synchronize([] {});
    Finished = true;
  });
  // The GUI thread ends a job the way a stop does: only the bridge's own calls run meanwhile.
  while (!Finished) {
    D.ProcessPending();
    // The short sleep keeps the loop from spinning at full speed while the job thread gets on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Job.join();
  EXPECT_FALSE(Other);  // the window's own events wait
  // A normal turn of the loop now runs the queued call, which shows that it was held back and not
  // lost.
  QApplication::processEvents();
  EXPECT_TRUE(Other);
}

// ---- read error, error with link, connection lost ------------------------------------------------------

TEST(ReadErrorDialog, ButtonsAnswerAndTheBoxSilences) {
  // The button is a pointer to member, so one table can name the button to press on a dialog that
  // is built anew for each row. Silencing and the answer are independent: the box is ticked for
  // Retry and for closing, and left clear for the other two.
  struct TRow {
    QPushButton* TfmReadErrorDlg::*Button;  // none: the window is closed
    bool Tick;
    TOnReadSectorErrorAction Action;
  };
  const TRow Rows[] = {{&TfmReadErrorDlg::AbortButton, false, rseaAbort},
                       {&TfmReadErrorDlg::RetryButton, true, rseaRetry},
                       {&TfmReadErrorDlg::IgnoreButton, false, rseaIgnore},
                       {nullptr, true, rseaIgnore}};
  for (const TRow& R : Rows) {
    TfmReadErrorDlg D;
    // The sector lies above 2147483647, so a signed 32-bit number would print it as -1294967296.
    // With no drive list there is no name to show, and the title keeps an empty pair of quotes.
    D.Prepare(nullptr, 0, 3000000000u, true, "Input/output error");
    EXPECT_EQ(D.TitleLabel->text().toStdString(),
              "Read error encountered at sector 3000000000 on the disk \"\"");
    EXPECT_EQ(D.ErrorMsg->text(), QStringLiteral("Input/output error"));
    D.cbDontShowAnymore->setChecked(R.Tick);
    D.show();
    if (R.Button)
      (D.*R.Button)->click();
    else
      D.close();
    EXPECT_EQ(D.Action(), R.Action);
  }
  TfmReadErrorDlg NoAbort;
  // Index -1 stands for no particular drive: the title then leaves out both sector and disk. The
  // false before the message is what disables Abort.
  NoAbort.Prepare(nullptr, -1, 7, false, "gone");
  EXPECT_EQ(NoAbort.TitleLabel->text(), QStringLiteral("Read error encountered:"));
  EXPECT_FALSE(NoAbort.AbortButton->isEnabled());
}

TEST(ErrorWithLinkDialog, KindsAndLinks) {
  // (kind, Yes/Ok caption, Cancel caption or empty when hidden, the OK button answers)
  struct TRow {
    int Kind;
    const char* Ok;
    const char* Cancel;
    bool OkAnswers;
  };
  for (const TRow& R : {TRow{1, "Yes", "No", true}, TRow{2, "Ok", "Cancel", true}, TRow{0, "Ok", "", false}}) {
    SCOPED_TRACE(R.Kind);
    TfmErrorWithLinkDlg D(R.Kind, QStringLiteral("Failed <b>badly</b><br>see <link>support</link>"), QString());
    EXPECT_EQ(D.btnYesOk->text().toStdString(), R.Ok);
    // The dialog has not been shown yet, so isVisible would be false for both buttons. isVisibleTo
    // tells whether the button would appear once its dialog does.
    EXPECT_EQ(D.btnCancel->isVisibleTo(&D), *R.Cancel != 0);
    if (*R.Cancel) EXPECT_EQ(D.btnCancel->text().toStdString(), R.Cancel);
    D.show();
    D.btnYesOk->click();
    // Kind 0 merely informs, so its OK button closes the dialog without the Accepted result. A
    // caller that tests for Accepted must not expect it from that kind.
    EXPECT_EQ(D.result() == QDialog::Accepted, R.OkAnswers);
    TfmErrorWithLinkDlg L(R.Kind, QStringLiteral("x <link>support</link>"), QString());
    L.show();
    L.LinkClick();
    EXPECT_EQ(L.result(), QDialog::Accepted);  // a link without a URL answers true
  }
  // The address names a file that does not exist, since the test needs just the recorded OpenedURL
  // and the dialog's state, not a page that really opens.
  TfmErrorWithLinkDlg U(0, QStringLiteral("<link>page</link>"), QStringLiteral("file:///nonexistent-kw-page"));
  U.show();
  U.LinkClick();
  EXPECT_TRUE(U.isVisible());  // with a URL the dialog stays open
  EXPECT_EQ(U.OpenedURL, QStringLiteral("file:///nonexistent-kw-page"));
  // Bold markup passes through while other tags and the ampersand are escaped: the i tags come out
  // as visible text, the b tags stay markup.
  EXPECT_TRUE(TfmErrorWithLinkDlg::MarkupToHtml(QStringLiteral("<i>a</i> & <b>b</b>"))
                  .startsWith(QStringLiteral("&lt;i&gt;a&lt;/i&gt; &amp; <b>b</b>")));
}

TEST(ConnectionLostDialog, CountsDownAndRetriesAtZeroUnlessStopped) {
  TfmConnectionLostDlg D;
  EXPECT_EQ(D.CounterCheckBox->text(), QStringLiteral("Retry in 60 seconds."));
  D.show();
  // The tick is called by hand, so the test need not wait for a real second. No event loop turns
  // in this test, so the running timer cannot slip in a tick of its own between the checks.
  D.CounterTimerTimer();
  EXPECT_EQ(D.CounterCheckBox->text(), QStringLiteral("Retry in 59 seconds."));
  D.CounterCheckBox->click();  // stops where it is
  EXPECT_FALSE(D.CounterTimer->isActive());
  D.CounterCheckBox->click();
  EXPECT_TRUE(D.CounterTimer->isActive());
  // From 1, a single tick reaches zero, and the dialog accepts and closes by itself; the caller
  // sees the same result as for a retry chosen by the user.
  D.SetCounter(1);
  D.CounterTimerTimer();
  EXPECT_EQ(D.result(), QDialog::Accepted);
  EXPECT_FALSE(D.isVisible());
}

// ---- advanced settings --------------------------------------------------------------------------------

TEST(OptionsDialog, RawSizeRulesLockedModeAndSaving) {
  TEngine Engine;
  // A size other than zero is what makes LoadFrom tick the RAW box: the engine is given a size and
  // no separate switch for it here.
  Engine.SetMaxRAWFileSize(1234);
  Engine.SetForceRAWRecovery(true);
  Engine.SetExtensiveSearch(true);
  {
    TfmOptionsDlg D;
    D.LoadFrom(Engine, false);
    EXPECT_TRUE(D.RecoverRAWFiles_cb->isChecked());
    EXPECT_EQ(D.MaxSizeEdit->text(), QStringLiteral("1234"));
    D.RecoverRAWFiles_cb->click();  // off: 0, "only" greyed and cleared
    EXPECT_EQ(D.MaxSizeEdit->text(), QStringLiteral("0"));
    EXPECT_FALSE(D.ForceRAW_cb->isEnabled());
    EXPECT_FALSE(D.ForceRAW_cb->isChecked());
    D.RecoverRAWFiles_cb->click();  // on again: the earlier values come back
    EXPECT_EQ(D.MaxSizeEdit->text(), QStringLiteral("1234"));
    EXPECT_TRUE(D.ForceRAW_cb->isChecked());
    // (size text, RAW checked, accepted)
    const std::tuple<const char*, bool, bool> Sizes[] = {
        {"0", true, false}, {"abc", true, false}, {"-5", true, false}, {"5000000000", true, true}, {"0", false, true}};
    // Zero is refused while RAW recovery is ticked and accepted once it is not; text and negative
    // numbers are refused too. 5000000000 is beyond 4294967296, so it passes only if the size is
    // held in more than 32 bits.
    for (const auto& [Text, Checked, Accepted] : Sizes) {
      SCOPED_TRACE(Text);
      QString Error;
      kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
        Error = Box.text();
        return QMessageBox::Ok;
      });
      D.RecoverRAWFiles_cb->setChecked(Checked);
      D.MaxSizeEdit->setEnabled(true);
      D.MaxSizeEdit->setText(QString::fromLatin1(Text));
      // One dialog serves all rows and show does not clear an earlier result. Without the reset, a
      // row could read the Accepted left by the row before it.
      D.setResult(0);
      D.show();
      D.OkButtonClick();
      EXPECT_EQ(D.result() == QDialog::Accepted, Accepted);
      // Refusal and message go together: a refused size must tell the user why, and an accepted
      // one must open no box.
      EXPECT_EQ(Error.isEmpty(), Accepted);
    }
    // The last row left the RAW box unticked, but the size is written from the edit's text all the
    // same, so the full 64-bit value reaches the engine.
    D.MaxSizeEdit->setText(QStringLiteral("5000000000"));
    D.SaveTo(Engine);
    EXPECT_EQ(Engine.MaxRAWFileSize(), 5000000000LL);
  }
  {
    TfmOptionsDlg D;
    // The same engine is loaded in the locked mode. Extensive search was switched on at the start
    // and is still on, which lets the next checks tell a kept setting from a reset one.
    D.LoadFrom(Engine, true);
    EXPECT_FALSE(D.ExtSearch_cb->isEnabled());
    EXPECT_FALSE(D.ForceRAW_cb->isEnabled());
    D.DefaultButtonClick();
    EXPECT_TRUE(D.ExtSearch_cb->isChecked());  // locked: Default leaves it
    EXPECT_FALSE(D.UsePT_cb->isChecked());
    // The lock covers part of the dialog: Default leaves the greyed extensive search as it was,
    // but still puts the size back to its default, here from 5000000000 to 50000000.
    EXPECT_EQ(D.MaxSizeEdit->text(), QStringLiteral("50000000"));
  }
}

// ---- crash report -------------------------------------------------------------------------------------

TEST(CrashReport, MessageDetailsCopyAndMailFile) {
  const std::pair<const char*, const char*> Texts[] = {
      {"Disk gone", "Disk gone."}, {"Disk gone.", "Disk gone."}, {"Line one\r\nline two", "Line one\nline two."}};
  // MessageText ends the message with exactly one full stop and turns CR LF into a bare line feed;
  // "Disk gone" and "Disk gone." therefore give the same text.
  for (const auto& [In, Out] : Texts) EXPECT_EQ(TExceptionDialog::MessageText(QString::fromLatin1(In)).toStdString(), Out);

  const fs::path Home = kwdrisket::ScratchFolder("crash-report");
  // The settings folder is redirected before the address is first asked for, so the address comes
  // from the file written below and not from the settings of whoever runs the test.
  setenv("XDG_CONFIG_HOME", (Home / "config").c_str(), 1);
  setenv("HOME", Home.c_str(), 1);
  fs::create_directories(Home / "config" / "Kestrelwyn");
  std::ofstream(Home / "config" / "Kestrelwyn" / "Drisket.ini") << "[CrashReport]\nSupportAddress=help@example.org\n";
  EXPECT_EQ(SendBugReportAddress(), QStringLiteral("help@example.org"));

  TExceptionDialogMail D;
  D.TextLabel->setPlainText(TExceptionDialog::MessageText(QStringLiteral("Page failed")));
  // Send stays off until CreateDetails has run, so a report cannot go out without its details.
  EXPECT_FALSE(D.SendBtn->isEnabled());
  D.CreateDetails();
  EXPECT_TRUE(D.SendBtn->isEnabled());
  const QString Details = D.DetailsMemo->toPlainText();
  EXPECT_TRUE(Details.contains(QStringLiteral("System   : ")));
  EXPECT_TRUE(Details.contains(QStringLiteral("List of loaded modules:")));
  EXPECT_TRUE(Details.contains(QString(78, QLatin1Char('-'))));
  // The text report puts the message first and a blank line after it, and takes the message from
  // TextLabel, which must therefore be filled beforehand.
  EXPECT_TRUE(D.GetReportAsText().startsWith(QStringLiteral("Page failed.\n\n")));
  D.SetDetailsVisible(true);
  EXPECT_TRUE(D.DetailsMemo->isVisibleTo(&D));
  D.SetDetailsVisible(false);
  EXPECT_FALSE(D.DetailsMemo->isVisibleTo(&D));

  // No mail program on the path: the report becomes a mail file.
  const QByteArray OldPath = qgetenv("PATH");
  // The scratch folder becomes the whole search path, and it holds no programs. The old path is
  // restored straight after the click, because later tests look up their tools through it.
  qputenv("PATH", Home.string().c_str());
  QString Notice;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    Notice = Box.text();
    return QMessageBox::Ok;
  });
  D.SendBtnClick();
  qputenv("PATH", OldPath);
  ASSERT_FALSE(D.SavedMailFile().isEmpty()) << Notice.toStdString();
  QFile Mail(D.SavedMailFile());
  ASSERT_TRUE(Mail.open(QIODevice::ReadOnly));
  const QByteArray Text = Mail.readAll();
  // Mail headers end in CR LF, so the file is compared as raw bytes. The recipient is the address
  // from the settings file written above.
  EXPECT_TRUE(Text.startsWith("To: help@example.org\r\nSubject: Bug Report\r\n"));
  EXPECT_TRUE(Text.contains("Page failed."));
  unsetenv("XDG_CONFIG_HOME");
}

// The report opens compact, the details hidden: the message, OK, Send and Details stay whole.
TEST(CrashReport, TheCompactReportKeepsEveryButtonWhole) {
  TExceptionDialogMail D;
  D.TextLabel->setPlainText(TExceptionDialog::MessageText(QStringLiteral("Page failed")));
  D.show();
  // Geometry is settled only after the layout has run, so pending events are handled before sizes
  // are measured.
  QApplication::processEvents();
  EXPECT_FALSE(D.DetailsVisible());
  for (QPushButton* B : {D.OkBtn, D.SendBtn, D.DetailsBtn}) {
    SCOPED_TRACE(B->objectName().toStdString());
    EXPECT_GE(B->height(), B->sizeHint().height());
    // A button's geometry is given in its parent's coordinates and is compared with the dialog's
    // own rectangle: a button cut off at an edge fails here even if its height is sufficient.
    EXPECT_TRUE(D.rect().contains(B->geometry()));
  }
  EXPECT_GE(D.TextLabel->height(), D.fontMetrics().lineSpacing());
  QDir().mkpath(QStringLiteral(KW_BIN_DIR "/../screenshots"));
  D.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/crash-report.png"));
}

TEST(CrashReport, TheStackNamesItsFunctions) {
  // With 0 no frame is left out, so the list still holds CurrentStack itself, whose name can then
  // be searched for.
  const QStringList Stack = CurrentStack(0);
  ASSERT_FALSE(Stack.isEmpty());
  EXPECT_TRUE(Stack.join(QLatin1Char('\n')).contains(QStringLiteral("CurrentStack")));
}

// Pairs a stack with the source line it was taken on, so that the expected line follows the code
// when it moves and no number has to be kept up to date.
struct TStackAt {
  QStringList Stack;
  int Line = 0;
};

// A frame of this file: the stack is taken on the line it records.
[[gnu::noinline]] TStackAt StackOfThisFile() {
  TStackAt At;
  // The comma keeps the call and __LINE__ in one statement on one source line. Split over two
  // lines, the recorded number would no longer be the one in the stack frame.
  At.Stack = CurrentStack(0), At.Line = __LINE__;
  At.Stack << QString();  // work after the call: it stays a call, never a jump
  return At;
}

TEST(CrashReport, TheStackNamesSourceFilesAndLines) {
  const TStackAt At = StackOfThisFile();
  const QString Where = QStringLiteral("RecoveryDialogsTest.cpp:%1").arg(At.Line);
  bool Found = false;
  // Function name and file position must appear in the same stack entry; finding them in two
  // different entries would not prove that the frame was resolved.
  for (const QString& Line : At.Stack) Found = Found || (Line.contains(QStringLiteral("StackOfThisFile")) && Line.contains(Where));
  EXPECT_TRUE(Found) << Where.toStdString() << " in\n" << At.Stack.join(QLatin1Char('\n')).toStdString();
}

// ---- device listing and properties --------------------------------------------------------------------

struct TImageTree {
  // Adds one raw image and enumerates it. Discovery of the machine's own drives is off, so the
  // rows depend on the image alone; the image must be added before EnumDrives, which then finds
  // the volumes on it.
  explicit TImageTree(const std::string& Raw) {
    Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Raw), false);
    TEnumOptions O;
    O.DiscoverDrives = false;
    EnumDrives(Drives, O);
  }
  TDrives Drives;
};

TEST(DeviceRows, EachEditionListsTheImageInItsShape) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TImageTree T(kwdrisket::RecoveryDisk());
  struct TExpected {
    int Kind;
    int ParentRow;
  };
  // The key is the edition's number. ParentRow is a position in the same list, with -1 for a top
  // row: editions 1 and 12 show just the disk, 8 shows just its two volumes, and 9 shows the disk
  // at row 0 with both volumes beneath it.
  const std::pair<int, std::vector<TExpected>> Rows[] = {
      {1, {{DISK_IMG_DISKIMAGE, -1}}},
      {12, {{DISK_IMG_DISKIMAGE, -1}}},
      {8, {{DISK_IMG_DISKIMG_LOGICAL, -1}, {DISK_IMG_DISKIMG_LOGICAL, -1}}},
      {9, {{DISK_IMG_DISKIMAGE, -1}, {DISK_IMG_DISKIMG_LOGICAL, 0}, {DISK_IMG_DISKIMG_LOGICAL, 0}}},
  };
  for (const auto& [Module, Expected] : Rows) {
    SCOPED_TRACE(Module);
    const auto Got = DeviceRows(Module, T.Drives);
    // The sizes must match before the loop, which uses the same index into both lists.
    ASSERT_EQ(Got.size(), Expected.size());
    for (size_t i = 0; i < Got.size(); ++i) {
      EXPECT_EQ(Got[i].ImageKind, Expected[i].Kind);
      EXPECT_EQ(Got[i].ParentRow, Expected[i].ParentRow);
      EXPECT_FALSE(Got[i].Capacity.isEmpty());
    }
    // A disk row names its volumes (not in the photo edition); a child row has no information.
    if (Module == 1) {
      // One line per volume, in disk order, each with the label and file system the tools wrote.
      const QStringList Volumes = Got[0].Info.split(QStringLiteral(";\n"));
      ASSERT_EQ(Volumes.size(), 2);
      EXPECT_TRUE(Volumes[0].startsWith(QStringLiteral("DRISKFAT (")) && Volumes[0].endsWith(QStringLiteral(", FAT32)")))
          << Volumes[0].toStdString();
      EXPECT_TRUE(Volumes[1].startsWith(QStringLiteral("DRISKNTFS (")) && Volumes[1].endsWith(QStringLiteral(", NTFS)")))
          << Volumes[1].toStdString();
    }
    if (Module == 9) {
      EXPECT_TRUE(Got[0].Info.isEmpty());
      EXPECT_TRUE(Got[1].Info.isEmpty());
    }
  }
  EXPECT_EQ(EditionScanMode(1), 2);
  EXPECT_EQ(EditionScanMode(8), 1);
  EXPECT_TRUE(EditionAdapters(1).empty());
  EXPECT_EQ(EditionAdapters(8).size(), 1u);
  for (TRawFileChecker* C : EditionCheckers(8)) EXPECT_STRNE(C->ClassName(), "TMP3Checker");
  const auto Photo = EditionCheckers(9);
  ASSERT_FALSE(Photo.empty());
  // The order of the list counts here: the photo edition has the JPEG checker in first place.
  // Class names are compared as text, not as pointers.
  EXPECT_STREQ(Photo.front()->ClassName(), "TJPEGChecker");
}

// A disk of 3 TiB with FAT32 at 1 MiB and NTFS past sector 2^32: the disk's size is its own, and both
// volumes are named, in the disk's row of the lost-partitions edition and as rows of the deleted-files one.
TEST(DeviceRows, ADiskPastTwoTerabytesShowsItsSizeAndEveryVolume) {
  KW_REQUIRE_TOOLS("sgdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TImageTree T(kwdrisket::LargeDisk());
  // 3 << 40 is 3298534883328 bytes. Sizes are shown in decimal units, so the text starts with 3298
  // and not with 3072.
  const QString DiskSize = QString::fromStdString(FormatDriveSize(Int64(3) << 40));
  EXPECT_TRUE(DiskSize.startsWith(QStringLiteral("3298"))) << DiskSize.toStdString();
  const auto Lost = DeviceRows(1, T.Drives);
  ASSERT_EQ(Lost.size(), 1u);
  EXPECT_EQ(Lost[0].Capacity, DiskSize);
  const QStringList Volumes = Lost[0].Info.split(QStringLiteral(";\n"));
  ASSERT_EQ(Volumes.size(), 2) << Lost[0].Info.toStdString();
  EXPECT_TRUE(Volumes[0].startsWith(QStringLiteral("BIGFAT (")) && Volumes[0].endsWith(QStringLiteral(", FAT32)")))
      << Volumes[0].toStdString();
  EXPECT_TRUE(Volumes[1].startsWith(QStringLiteral("BIGNTFS (")) && Volumes[1].endsWith(QStringLiteral(", NTFS)")))
      << Volumes[1].toStdString();
  const auto Deleted = DeviceRows(8, T.Drives);
  ASSERT_EQ(Deleted.size(), 2u);
  EXPECT_TRUE(Deleted[0].Name.startsWith(QStringLiteral("BIGFAT ("))) << Deleted[0].Name.toStdString();
  EXPECT_TRUE(Deleted[1].Name.startsWith(QStringLiteral("BIGNTFS ("))) << Deleted[1].Name.toStdString();
  // Each volume's size is its partition's, far below the disk's.
  EXPECT_EQ(Deleted[0].Capacity, QString::fromStdString(FormatDriveSize(Int64(70000) * 512)));
  EXPECT_TRUE(Deleted[1].Capacity.endsWith(QStringLiteral(" Mb"))) << Deleted[1].Capacity.toStdString();
  // DriveIndex leads from a row back to its entry in the drive list. The cast also proves that the
  // row stands for a volume, whose start can then be read.
  auto* Ntfs = dynamic_cast<TSL_SimpleVolume*>(T.Drives.GetItem(Deleted[1].DriveIndex));
  ASSERT_NE(Ntfs, nullptr);
  // 4294967296 + 2048 is 4294969344, the number that the properties must show below. Cut to 32
  // bits it would become 2048, which is where the FAT32 volume at 1 MiB starts, so the mistake
  // would point at a real volume.
  EXPECT_EQ(Ntfs->VolumeStart, (Int64(1) << 32) + 2048);
  // Its properties name its own start.
  TfmDiskProperties Volume;
  Volume.Fill(&T.Drives, Deleted[1].DriveIndex);
  QString Start;
  for (QTreeWidgetItemIterator It(Volume.JvInspector); *It && Start.isEmpty(); ++It)
    if ((*It)->text(0) == QStringLiteral("Start sector")) Start = (*It)->text(1);
  EXPECT_EQ(Start, QStringLiteral("4294969344"));
}

TEST(DeviceRows, ImagesOfOneFileNameShowEnoughOfTheirPathsToTellThemApart) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Root = kwdrisket::ScratchFolder("same-name-images");
  // (folder of each image under Root); the rows show the shortest tail of the path that differs.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> Cases = {
      {{"a", "b"}, {"Image, a/disk.img", "Image, b/disk.img"}},
      {{"x/same", "y/same"}, {"Image, x/same/disk.img", "Image, y/same/disk.img"}},
      {{"only"}, {"Image, disk.img"}},
  };
  for (const auto& [Folders, Names] : Cases) {
    // Each case gets its own list, since a name depends on the other images in it: a lone image
    // needs no folder, while x/same and y/same differ one level further up than a and b.
    TDrives Drives;
    for (const std::string& F : Folders) {
      fs::create_directories(Root / F);
      std::ofstream(Root / F / "disk.img", std::ios::binary) << std::string(64 * 512, '\0');
      Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor((Root / F / "disk.img").string()), false);
    }
    TEnumOptions O;
    O.DiscoverDrives = false;
    EnumDrives(Drives, O);
    std::vector<std::string> Got;
    for (const TDeviceRow& R : DeviceRows(1, Drives)) Got.push_back(R.Name.toStdString());
    EXPECT_EQ(Got, Names);
  }
}

TEST(DeviceRows, DrivesThatCannotBeReadAreNamedWithTheReason) {
  TDrives Drives;
  EXPECT_TRUE(UnreadableDrivesText(Drives).isEmpty());
  // The record is put in by hand, so no real drive has to fail. Its 256000000000 bytes appear as
  // 256 Gb, and its path, name and reason land on one line of the text.
  Drives.UnreadableDrives.push_back({"/dev/vda", "Virtio disk vda", 256000000000, "Operation not permitted"});
  const QString Text = UnreadableDrivesText(Drives);
  EXPECT_TRUE(Text.startsWith(QStringLiteral("These drives cannot be read and are not listed:"))) << Text.toStdString();
  EXPECT_TRUE(Text.endsWith(QStringLiteral("\n/dev/vda (Virtio disk vda, 256 Gb): Operation not permitted")))
      << Text.toStdString();
}

TEST(DiskProperties, ImageAndVolumeRows) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Raw = kwdrisket::RecoveryDisk();
  TImageTree T(Raw);
  int ImageIndex = -1, VolumeIndex = -1;
  for (Integer i = 0; i < T.Drives.GetCount(); ++i) {
    if (T.Drives.GetItemType(i) == INDEX_DISK_IMAGE) ImageIndex = i;
    // The test on VolumeIndex keeps the first volume, the one the properties below expect at
    // sector 2048; later volumes do not replace it.
    if (T.Drives.GetItemType(i) == INDEX_SIMPLE && VolumeIndex < 0) VolumeIndex = i;
  }
  ASSERT_GE(ImageIndex, 0);
  ASSERT_GE(VolumeIndex, 0);
  // A row that is missing gives a text of its own, so it cannot be mistaken for a row whose value
  // is empty.
  auto RowValue = [](QTreeWidget* I, const QString& Name) {
    QTreeWidgetItemIterator It(I);
    for (; *It; ++It)
      if ((*It)->text(0) == Name) return (*It)->text(1);
    return QStringLiteral("<none>");
  };
  TfmDiskProperties Image;
  Image.Fill(&T.Drives, ImageIndex);
  EXPECT_EQ(Image.JvInspector->topLevelItem(0)->text(0), QStringLiteral("Disk Image"));
  EXPECT_EQ(RowValue(Image.JvInspector, QStringLiteral("File 1")), QString::fromStdString(Raw));
  EXPECT_EQ(RowValue(Image.JvInspector, QStringLiteral("Ignore integrity errors")), QStringLiteral("No"));

  TfmDiskProperties Volume;
  Volume.Fill(&T.Drives, VolumeIndex);
  EXPECT_EQ(Volume.DescriptionLabel->text(), QStringLiteral("Logical Partition"));
  EXPECT_EQ(RowValue(Volume.JvInspector, QStringLiteral("Start sector")), QStringLiteral("2048"));
  EXPECT_EQ(RowValue(Volume.JvInspector, QStringLiteral("Sectors count")), QStringLiteral("70000"));
  // The image it lies on comes nested, collapsed.
  QTreeWidgetItem* Top = Volume.JvInspector->topLevelItem(0);
  bool Nested = false;
  // Nested starts false and is set only when the child is found, so both a missing image and an
  // expanded one fail the check.
  for (int i = 0; i < Top->childCount(); ++i)
    if (Top->child(i)->text(0) == QStringLiteral("Disk Image")) Nested = !Top->child(i)->isExpanded();
  EXPECT_TRUE(Nested);
  // The first three groups are stored little-endian and the last eight bytes in order: 01 02 03 04
  // reads 04030201, 05 06 reads 0605, and 09 0A stays 090A.
  EXPECT_EQ(GUIDText("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"),
            QStringLiteral("{04030201-0605-0807-090A-0B0C0D0E0F10}"));
}

// ---- image wizard ---------------------------------------------------------------------------------------

struct TWizardRun {
  TWizardRun(TImgWizardKind Kind, TDrives* Drives, TST_DiskImage* Image = nullptr) : W(Kind, Drives, Image) {}
  void Next() { W.ButtonNextClick(); }
  // The order of the members matters. Errors comes before the handler that writes to it, and the
  // handler before the wizard, so boxes are answered from the wizard's construction until after it
  // has been destroyed.
  QStringList Errors;
  // The wizard's error boxes are read and closed, its questions answered Yes, as they open.
  kwtest::TBoxAnswers Answers{[this](const QMessageBox& Box) {
    if (Box.icon() == QMessageBox::Question) return QMessageBox::Yes;
    Errors << Box.text();
    return QMessageBox::Ok;
  }};
  TfmImgWizard W;
};

TEST(ImageWizard, OpenRefusesWhatIsNoImageAndAcceptsPlainAndSlicedImages) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Raw = kwdrisket::RecoveryDisk();
  const fs::path Dir = kwdrisket::ScratchFolder("wizard-open");
  const std::string Kwi = kwdrisket::SlicedImage(Raw, Dir / "good", 16 << 20);
  // The bad files fail in different ways: a descriptor's extension over plain text, a file shorter
  // than one 512-byte sector, and a folder with an image's name. The table adds a missing file and
  // an empty name.
  std::ofstream(Dir / "notes.kwi") << "just some notes\n";
  std::ofstream(Dir / "tiny.img") << "short";
  fs::create_directories(Dir / "folder.img");
  // (file, the page reached: 3 done, 1 refused with a message)
  const std::pair<std::string, int> Rows[] = {
      {Raw, 3},
      {Kwi, 3},
      {(Dir / "notes.kwi").string(), 1},
      {(Dir / "tiny.img").string(), 1},
      {(Dir / "folder.img").string(), 1},
      {(Dir / "missing.img").string(), 1},
      {"", 1},
  };
  for (const auto& [File, Page] : Rows) {
    SCOPED_TRACE(File);
    TDrives Drives;
    TWizardRun R(iwkOpenImage, &Drives);
    EXPECT_FALSE(R.W.ButtonBack->isEnabled());
    R.Next();
    ASSERT_EQ(R.W.PageNumber(), 1);
    EXPECT_TRUE(R.W.ButtonBack->isEnabled());
    static_cast<TfriwSelectFile*>(R.W.Page())->SetFileName(QString::fromStdString(File));
    R.Next();
    // A good image goes from page 1 straight to 3. Page 2, the slices page, comes up only when the
    // slices need attention, so it is not expected for any file here.
    EXPECT_EQ(R.W.PageNumber(), Page) << R.Errors.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(R.Errors.isEmpty(), Page == 3) << R.Errors.join(QLatin1Char('|')).toStdString();
    if (Page == 3) {
      EXPECT_EQ(R.W.ButtonNext->text(), QStringLiteral("Finish"));
      EXPECT_FALSE(R.W.ButtonCancel->isEnabled());
      EXPECT_EQ(Drives.ChildrensCount(), 1);
      R.Next();
      EXPECT_EQ(R.W.result(), QDialog::Accepted);
    } else {
      // A refused file must leave nothing behind in the drive list, or the devices page would show
      // an image that cannot be read.
      EXPECT_EQ(Drives.ChildrensCount(), 0);
    }
  }
  // FileProblem is a check made before the reader runs. It passes notes.kwi, which the wizard
  // still refuses above, so an empty answer does not mean that the file is a valid image.
  EXPECT_TRUE(TfmImgWizard::FileProblem((Dir / "notes.kwi").string()).isEmpty());  // the reader decides
  EXPECT_TRUE(TfmImgWizard::FileProblem((Dir / "tiny.img").string()).contains(QStringLiteral("not a disk image")));
}

TEST(ImageWizard, AFileWithoutReadPermissionIsRefusedByName) {
  // Where the ordinary user below reaches the file: the build tree may lie in a folder closed to others.
  const kwtest::TOpenTempDir Dir("kw-wizard-permission");
  KW_REQUIRE(Dir.Why());
  const fs::path File = Dir.Path() / "locked.img";
  std::ofstream(File) << std::string(4096, 'x');
  fs::permissions(File, fs::perms::owner_write);
  // Checked as an ordinary user: the superuser reads everything.
  const pid_t Child = fork();
  if (Child == 0) {
    // The group is dropped first, because after setuid the process may no longer change it. Status
    // 3 means that the switch failed, 1 that the message was wrong. _exit leaves without running
    // the exit handlers inherited from the test process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const QString P = TfmImgWizard::FileProblem(File.string());
    _exit(P.contains(QStringLiteral("no permission to read")) ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  // The child's answer counts only for root. An ordinary user is not allowed to switch, so the
  // child ends with 3; the parent then has no right to read the file either and checks the message
  // itself.
  if (geteuid() == 0)
    EXPECT_EQ(WEXITSTATUS(Status), 0);
  else
    EXPECT_TRUE(TfmImgWizard::FileProblem(File.string()).contains(QStringLiteral("no permission to read")));
}

TEST(ImageWizard, SlicePageRepairsAMissingSliceAndRefusesATruncatedOne) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Raw = kwdrisket::RecoveryDisk();
  const fs::path Dir = kwdrisket::ScratchFolder("wizard-slices");
  const std::string Kwi = kwdrisket::SlicedImage(Raw, Dir / "img", 16 << 20);
  std::vector<std::string> Slices;
  ASSERT_TRUE(TDiskImageReader::ReadFilesList(Kwi, Slices));
  // Three slices or more make index 1 a middle one, so the slice that goes missing is neither the
  // first nor the last.
  ASSERT_GE(Slices.size(), 3u);
  const fs::path Moved = Dir / "moved.kwv";
  fs::rename(Slices[1], Moved);

  TDrives Drives;
  TWizardRun R(iwkOpenImage, &Drives);
  R.Next();
  static_cast<TfriwSelectFile*>(R.W.Page())->SetFileName(QString::fromStdString(Kwi));
  R.Next();
  ASSERT_EQ(R.W.PageNumber(), 2);
  auto* Page = static_cast<TfriwSelectSlices*>(R.W.Page());
  // A missing slice is no refusal on page 1: the wizard moves on to the slices page and holds Next
  // back until the list can be opened.
  EXPECT_FALSE(Page->Valid());
  EXPECT_FALSE(R.W.ButtonNext->isEnabled());
  EXPECT_EQ(Page->TopLabel->text(), QStringLiteral("Disk Image cannot be opened, the following error occured:"));
  EXPECT_FALSE(Page->ErrorLabel->text().isEmpty());
  EXPECT_TRUE(Page->SlicesList->topLevelItem(1)->text(0).isEmpty());  // no header: no number
  // Locate the moved slice.
  Page->SlicesList->setCurrentItem(Page->SlicesList->topLevelItem(1));
  EXPECT_TRUE(Page->LocateButton->isEnabled());
  // The click returns with the chooser still open, which is why it can be looked up and filled in
  // afterwards.
  Page->LocateButtonClick();
  auto* Chooser = kwtest::OpenDialog<QFileDialog>(Page);
  ASSERT_NE(Chooser, nullptr);
  Chooser->selectFile(QString::fromStdString(Moved.string()));
  // QFileDialog declares accept as protected; through the base class it can be called, and the
  // call still reaches the chooser's own version.
  static_cast<QDialog*>(Chooser)->accept();
  EXPECT_TRUE(Page->Valid());
  EXPECT_TRUE(R.W.ButtonNext->isEnabled());
  EXPECT_EQ(Page->TopLabel->text(), QStringLiteral("Disk Image can be opened now, click Next to continue."));
  R.Next();
  EXPECT_EQ(R.W.PageNumber(), 3);
  // The descriptor now names the slice where it is.
  std::vector<std::string> Now;
  // The descriptor is read again from disk, so this proves that the repair was written to the file
  // and does not live in the wizard alone.
  ASSERT_TRUE(TDiskImageReader::ReadFilesList(Kwi, Now));
  EXPECT_EQ(fs::path(Now[1]), Moved);

  // A truncated last slice: the page shows the reader's error and Next stays off; removing every slice
  // leaves the reader's "no files" error.
  fs::resize_file(Now.back(), fs::file_size(Now.back()) / 2);
  // A second list and a second wizard start clean. The descriptor already names the moved slice,
  // so the truncated one is the remaining trouble.
  TDrives Drives2;
  TWizardRun T(iwkOpenImage, &Drives2);
  T.Next();
  static_cast<TfriwSelectFile*>(T.W.Page())->SetFileName(QString::fromStdString(Kwi));
  T.Next();
  ASSERT_EQ(T.W.PageNumber(), 2);
  auto* Bad = static_cast<TfriwSelectSlices*>(T.W.Page());
  EXPECT_FALSE(Bad->Valid());
  EXPECT_FALSE(T.W.ButtonNext->isEnabled());
  while (Bad->SlicesList->topLevelItemCount() > 0) {
    // RemoveButtonClick works on the current row, so the top row is selected before each removal;
    // the loop ends when the list is empty.
    Bad->SlicesList->setCurrentItem(Bad->SlicesList->topLevelItem(0));
    Bad->RemoveButtonClick();
  }
  EXPECT_FALSE(Bad->Valid());
  EXPECT_FALSE(Bad->ErrorLabel->text().isEmpty());
  // Back returns to the file page with the name kept.
  T.W.ButtonBackClick();
  EXPECT_EQ(T.W.PageNumber(), 1);
  EXPECT_EQ(static_cast<TfriwSelectFile*>(T.W.Page())->FileName().toStdString(), Kwi);
}

TEST(ImageWizard, CorrectKindReopensOrRemovesTheImage) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const std::string Raw = kwdrisket::RecoveryDisk();
  for (const bool Remove : {false, true}) {
    TDrives Drives;
    // The image is in the list although its file does not exist. That is the state this kind of
    // wizard is meant for: an entry to be pointed at another file or taken out.
    TST_DiskImage* Image = Drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor("/nonexistent/disk.img"), false);
    TWizardRun R(iwkCorrectImage, &Drives, Image);
    EXPECT_EQ(R.W.windowTitle(), QStringLiteral("Correct Disk Image"));
    R.Next();
    auto* Page = static_cast<TfriwcrsSelectFile*>(R.W.Page());
    if (Remove) {
      Page->RemoveRB->click();
      EXPECT_FALSE(Page->FileNameEdit->isEnabled());
    } else {
      Page->SetFileName(QString::fromStdString(Raw));
    }
    R.Next();
    ASSERT_EQ(R.W.PageNumber(), 3) << R.Errors.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(static_cast<TfriwcrsDone*>(R.W.Page())->Label1->text(),
              Remove ? QStringLiteral("Disk Image has been successfully removed.")
                     : QStringLiteral("Disk Image has been successfully opened."));
    EXPECT_EQ(Drives.ChildrensCount(), Remove ? 0 : 1);
    // Correcting changes the entry in place: the count stays 1 and the same object carries the new
    // file. After a removal the pointer is not used any more, since its entry has left the list.
    if (!Remove) EXPECT_EQ(Image->FMainFile, TRawDiskImageReader::DeviceNameFor(Raw));
  }
}

TEST(ImageWizard, CancelAsksExceptOnTheDonePage) {
  TDrives Drives;
  TfmImgWizard W(iwkOpenImage, &Drives, nullptr);
  kwtest::TBoxAnswers No(QMessageBox::No);
  W.show();
  W.ButtonCancelClick();
  // The question is already recorded when the click returns, but Answered rises later, once the
  // event loop has turned; hence the wait before the window is checked.
  EXPECT_EQ(No.Texts, QStringList{QStringLiteral("Close Wizard?")});
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return No.Answered == 1; }, 10000));
  EXPECT_TRUE(W.isVisible());  // No keeps it open
}

}  // namespace
