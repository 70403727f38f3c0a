// The ways a job ends, from the edition's form on the real job: a previous session whose header reads but
// whose body is broken tells its error, the window stays responsive and comes back to a devices page the user
// can act on, and the broken file is offered neither now nor at the next start; an exception that ends the job
// is shown in the crash report with its message before the devices come back; a stopped job's engine is
// gone from the pages before the job goes; a question of the scan page goes with its job, whether the job
// ends on its own or the form closes; a stop closes the job's own questions; a job stuck past its form's
// stop finds nothing of the form when its read fails at last.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/session/KWSessionFile.h"
#include "modulebase/ExceptDlg.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/scan/UfrScan.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/OpenImageSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

// A session file at the files page whose header is right and whose tree is garbage.
void WriteBrokenSession(const fs::path& File) {
  TFileStream64 F(File.string(), fmCreate);
  ASSERT_EQ(WriteSessionHeader(F, 15, "BROKENDISK", 7), 0);
  const std::string Garbage(4096, '\x5a');
  F.WriteBuffer(Garbage.data(), Int64(Garbage.size()));
}

// The longest time between two turns of the GUI thread's event loop while it runs.
struct TLoopTurns {
  TLoopTurns() {
    Clock.start();
    QObject::connect(&Tick, &QTimer::timeout, [this] {
      Longest = std::max(Longest, Clock.restart());
    });
    Tick.start(5);
  }
  QTimer Tick;
  QElapsedTimer Clock;
  qint64 Longest = 0;
};

// The crash report on screen, if any.
TExceptionDialog* Report() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* D = qobject_cast<TExceptionDialog*>(W); D && D->isVisible()) return D;
  return nullptr;
}

// The scan page's Cancel question on screen, if any.
QMessageBox* CancelQuestion() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* B = qobject_cast<QMessageBox*>(W); B && B->objectName() == "CancelQuestion" && B->isVisible()) return B;
  return nullptr;
}

// Ends the test program when the guarded code does not come back: a hang is a failure too, and the
// suite's own time limit is far off.
class THangGuard {
public:
  explicit THangGuard(const char* What)
      : FThread([this, What] {
          std::unique_lock<std::mutex> L(FLock);
          if (!FDone.wait_for(L, std::chrono::minutes(5), [this] { return FFinished; })) {
            std::fprintf(stderr, "%s never came back\n", What);
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~THangGuard() {
    {
      std::lock_guard<std::mutex> L(FLock);
      FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
  }

private:
  std::mutex FLock;
  std::condition_variable FDone;
  bool FFinished = false;
  std::thread FThread;
};

template <class TEdition = TfmFRMain>
struct TForm {
  explicit TForm(const fs::path& Folder, QWidget* Host = nullptr) : Form(std::make_unique<TEdition>(Host)) {
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    Form->SetSessionFolderName(Folder.string() + "/");
    Form->ErrorQuestion = [this](const QString& Text) {
      Errors << Text;
      return false;
    };
    Form->resize(860, 600);
    Form->show();
    Form->FormCreate();
  }
  TfrHddDrives* Devices() const { return qobject_cast<TfrHddDrives*>(Form->Frame()); }
  bool DevicesReady() const { return Devices() && Devices()->StartButton->isEnabled(); }
  bool OffersPrevious() const {
    auto* List = Devices()->DrivesList;
    for (int i = 0; i < List->topLevelItemCount(); ++i)
      if (List->topLevelItem(i)->text(0).startsWith(QStringLiteral("Continue Previous Recovery"))) return true;
    return false;
  }
  bool WaitDevices(int Rows) const {
    return WaitFor([&] { return DevicesReady() && Devices()->DrivesList->topLevelItemCount() >= Rows; }, 60000);
  }
  // Opens the image through the wizard's pages, as a user would fill them.
  void OpenImage(const std::string& File) { kwdrisket::OpenImageThroughWizard(Devices(), File); }
  void Choose(int Row) {
    QTreeWidgetItemIterator It(Devices()->DrivesList);
    for (int i = 0; i < Row; ++i) ++It;
    Devices()->DrivesList->setCurrentItem(*It);
  }
  TfrScan* Scan() const { return qobject_cast<TfrScan*>(Form->Frame()); }
  std::unique_ptr<TEdition> Form;
  QStringList Errors;
};

TEST(JobEnd, ABrokenPreviousSessionTellsItsErrorAndLeadsBackToTheDevicesWithoutOfferingItAgain) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Folder = kwdrisket::ScratchFolder("broken-session");
  WriteBrokenSession(Folder / "frlast.kwb");
  {
    TForm<> R(Folder);
    ASSERT_TRUE(WaitFor([&] { return R.DevicesReady(); }, 60000));
    ASSERT_TRUE(R.OffersPrevious());
    TLoopTurns Turns;
    R.Form->RequestOpenLastSession();
    ASSERT_TRUE(WaitFor([&] { return !R.Errors.isEmpty(); }, 60000));
    EXPECT_TRUE(R.Errors.front().contains(QStringLiteral("(40027)"))) << R.Errors.front().toStdString();
    // The job has ended: the window goes back to a page the user can act on.
    ASSERT_TRUE(WaitFor([&] { return R.DevicesReady() && R.Form->GetClient()->GetJobPosition() == jpDevicesPage; },
                        60000));
    EXPECT_FALSE(R.OffersPrevious());
    EXPECT_FALSE(fs::exists(Folder / "frlast.kwb"));
    EXPECT_EQ(R.Errors.size(), 1);
    // Nothing held the GUI thread on the way (generous for a loaded sanitizer run).
    EXPECT_LT(Turns.Longest, 1000);
    // And its loop turns now.
    QElapsedTimer Clock;
    Clock.start();
    bool Turned = false;
    QTimer::singleShot(0, [&] { Turned = true; });
    ASSERT_TRUE(WaitFor([&] { return Turned; }, 5000));
    // Generous as above: a loaded machine took 106 ms for one turn, a held loop takes seconds.
    EXPECT_LT(Clock.elapsed(), 1000);
  }
  // The next start does not bring the broken file back either.
  TForm<> Next(Folder);
  ASSERT_TRUE(WaitFor([&] { return Next.DevicesReady(); }, 60000));
  EXPECT_FALSE(Next.OffersPrevious());
  EXPECT_TRUE(Next.Errors.isEmpty());
}

TEST(JobEnd, AnExceptionOnTheJobThreadTellsItsErrorAndLeadsBackToTheDevices) {
  const kwdrisket::TDrisketUnits Units;
  TForm<> R(kwdrisket::ScratchFolder("job-exception"));
  ASSERT_TRUE(WaitFor([&] { return R.DevicesReady(); }, 60000));
  // The job's next step fails with an exception on its own thread.
  TKWClient* C = R.Form->GetClient();
  const auto Show = C->OnNewJobPosition;
  std::atomic<bool> Thrown{false};
  C->OnNewJobPosition = [&Thrown, Show](TKWClient* S, Integer P) {
    if (!Thrown.exchange(true)) throw std::runtime_error("the device list broke");
    Show(S, P);
  };
  TLoopTurns Turns;
  R.Devices()->RefreshButtonClick();
  // The crash report shows the exception's own message and names the job's thread; the job waits for it.
  ASSERT_TRUE(WaitFor([&] { return Report() != nullptr; }, 60000)) << R.Errors.join("; ").toStdString();
  TExceptionDialog* D = Report();
  EXPECT_EQ(D->TextLabel->toPlainText(), QStringLiteral("the device list broke."));
  EXPECT_TRUE(D->DetailsMemo->toPlainText().contains(QStringLiteral("Exception class: std::runtime_error")));
  EXPECT_TRUE(D->DetailsMemo->toPlainText().contains(QStringLiteral("Thread: recovery job")));
  EXPECT_TRUE(D->isModal()) << "the report opens over the form";
  EXPECT_TRUE(R.Errors.isEmpty()) << R.Errors.front().toStdString();
  // Closed with its OK button, as a user would.
  QTest::mouseClick(D->OkBtn, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return R.DevicesReady() && C->GetJobPosition() == jpDevicesPage; }, 60000))
      << "report " << (Report() ? "still open" : "closed") << ", position " << C->GetJobPosition();
  EXPECT_EQ(Report(), nullptr);
  EXPECT_TRUE(R.Errors.isEmpty());
  EXPECT_LT(Turns.Longest, 1000);
}

// Continue on the previous session stops the job at the devices page and frees its engine: the page has let
// go of it before, so a row change or Start in the gap before the next page reads nothing of it.
TEST(JobEnd, StoppingAJobTakesItsEngineFromThePagesFirst) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  const fs::path Folder = kwdrisket::ScratchFolder("stop-engine");
  WriteBrokenSession(Folder / "last.kwb");
  TForm<TfmHddMain> R(Folder);
  ASSERT_TRUE(R.WaitDevices(1));
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(2));
  ASSERT_TRUE(R.OffersPrevious());
  R.Choose(1);
  ASSERT_NE(R.Devices()->FocusedRow(), nullptr);
  ASSERT_GE(R.Devices()->FocusedRow()->DriveIndex, 0);
  TfrHddDrives* Page = R.Devices();
  kwtest::TBoxAnswers Told(QMessageBox::Ok);
  R.Form->OpenLastSession();
  // The job and its engine are gone; the next job has not shown its first page yet.
  ASSERT_EQ(R.Devices(), Page);
  EXPECT_EQ(Page->DrivesList->topLevelItemCount(), 0);
  EXPECT_FALSE(Page->StartButton->isEnabled());
  Page->DrivesListFocusChanged();
  Page->StartButtonClick();
  EXPECT_FALSE(Page->RemoveButton->isEnabled());
  EXPECT_EQ(Told.Texts, QStringList{QStringLiteral("Select a Device to recover please.")});
  // The broken session tells its error and the devices come back (the fresh job knows no image).
  ASSERT_TRUE(WaitFor([&] { return !R.Errors.isEmpty(); }, 60000));
  ASSERT_TRUE(R.WaitDevices(0));
}

// A Cancel question of the scan page left open when the job ends on its own (here by an exception after the
// scan) goes with that job, answered Cancel: the next job runs to its devices page, and nothing of the
// question reaches it.
TEST(JobEnd, AScanQuestionGoesWithAJobThatEndsOnItsOwn) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  const kwdrisket::TDrisketUnits Units;
  TForm<> R(kwdrisket::ScratchFolder("question-job-end"));
  ASSERT_TRUE(R.WaitDevices(0));
  R.OpenImage(kwdrisket::RecoveryDisk());
  ASSERT_TRUE(R.WaitDevices(2));
  R.Choose(0);
  TKWClient* C = R.Form->GetClient();
  const auto Show = C->OnNewJobPosition;
  std::atomic<bool> Asked{false};
  std::atomic<Integer> Last{0};
  C->OnNewJobPosition = [&, Show](TKWClient* S, Integer P) {
    if (Last.exchange(P) == jpScan && P != jpScan && !Asked.exchange(true)) {
      // The scan has ended; its page still shows: the user asks to cancel, then the job fails.
      R.Form->Dispatcher().Deliver([&] {
        if (TfrScan* Scan = R.Scan()) Scan->CancelButtonClick();
      }, true);
      throw std::runtime_error("the analysis broke");
    }
    Show(S, P);
  };
  // Whatever tells the failure is answered.
  QTimer Dismiss;
  QObject::connect(&Dismiss, &QTimer::timeout, [] {
    if (TExceptionDialog* D = Report()) D->OkBtn->click();
  });
  Dismiss.start(20);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] { return Asked.load(); }, 300000));
  // The next job reaches its devices page: the question did not hold it.
  ASSERT_TRUE(WaitFor([&] { return R.DevicesReady() && C->GetJobPosition() == jpDevicesPage; }, 60000))
      << "position " << C->GetJobPosition();
  EXPECT_EQ(CancelQuestion(), nullptr);
  // And the job's state is free.
  std::atomic<bool> Free{false};
  std::thread([&] {
    Free = C->JobStateLock().try_lock();
    if (Free) C->JobStateLock().unlock();
  }).join();
  EXPECT_TRUE(Free);
}

// Closing the form (the host's tab) while the scan page's Cancel question is open answers it (Cancel) and
// stops the job: the question does not outlive the form, nor hold the job.
TEST(JobEnd, ClosingTheFormAnswersTheScansCancelQuestionAndStopsTheJob) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::LongScanDisk();
  QWidget Window;  // the host's window, the form inside it
  Window.resize(900, 640);
  Window.show();
  TForm<> R(kwdrisket::ScratchFolder("close-with-question"), &Window);
  ASSERT_TRUE(R.WaitDevices(0));
  R.OpenImage(Disk);
  ASSERT_TRUE(R.WaitDevices(1));
  R.Choose(0);
  R.Devices()->StartButtonClick();
  ASSERT_TRUE(WaitFor([&] { return R.Scan() && R.Scan()->CancelButton->isEnabled(); }, 300000));
  R.Scan()->CancelButtonClick();
  ASSERT_TRUE(WaitFor([&] { return CancelQuestion() != nullptr; }, 10000));
  QPointer<QMessageBox> Question = CancelQuestion();
  {
    THangGuard Guard("closing the form with the scan's question open");
    R.Form.reset();
  }
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(!Question || !Question->isVisible()) << "the question outlived its form";
  EXPECT_EQ(CancelQuestion(), nullptr);
}

}  // namespace

// A read of the job that hangs longer than the form's stop waits: the form goes all the same and says the job
// is stuck. When the read returns its error at last, the job finds nothing of the form: its question is
// answered with its cancel (Abort) and opens nothing, and the job's client and adapter go once it has ended.
TEST(JobEnd, AJobStuckInAReadFindsNothingOfItsGoneFormWhenTheReadFails) {
  const kwdrisket::TDrisketUnits Units;
  kwtest::TBoxAnswers Told([](const QMessageBox&) { return QMessageBox::NoButton; });
  auto R = std::make_unique<TForm<>>(kwdrisket::ScratchFolder("stuck-read"));
  ASSERT_TRUE(R->WaitDevices(0));
  TKWClient* C = R->Form->GetClient();
  const auto Show = C->OnNewJobPosition;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Hanging = false, Release = false;
  std::atomic<bool> Read{false}, Aborted{false};
  C->OnNewJobPosition = [&, Show](TKWClient* S, Integer P) {
    if (P == jpDevicesPage && !Read) {
      {
        std::unique_lock<std::mutex> L(Lock);  // the device does not answer
        Hanging = true;
        Changed.notify_all();
        Changed.wait(L, [&] { return Release; });
      }
      // It fails at last, on the job's own reading path (a device that has gone reads as an invalid one).
      if (TDrives* D = S->GetEngine()->Drives()) {
        std::vector<uint8_t> Sector(512);
        bool Cancel = false;
        (void)D->ReadSectors(-1, 0, 1, Sector.data(), &Cancel);  // what counts is the cancel it set
        Aborted = Cancel;
        Read = true;
      }
    }
    Show(S, P);
  };
  R->Devices()->RefreshButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> L(Lock);
    return Hanging;
  }, 60000));
  QPointer<QObject> Adapter(&R->Form->Dispatcher());
  R.reset();
  ASSERT_TRUE(Adapter) << "the job's adapter stays while the job runs";
  EXPECT_TRUE(Told.Texts.join(' ').contains(QStringLiteral("does not respond"))) << Told.Texts.join("; ").toStdString();
  {
    std::lock_guard<std::mutex> L(Lock);
    Release = true;
  }
  Changed.notify_all();
  ASSERT_TRUE(WaitFor([&] { return !Adapter; }, 60000)) << "the job never ended";
  EXPECT_TRUE(Read.load());
  EXPECT_TRUE(Aborted.load()) << "the read error's question is answered with its cancel";
  // Nothing opened over the window but the notice that the job was stuck.
  for (QWidget* W : QApplication::topLevelWidgets()) {
    if (!W->isVisible()) continue;
    EXPECT_EQ(W->objectName(), QStringLiteral("JobStuckMessage")) << W->metaObject()->className();
    W->close();
  }
}

// The job's read-error and save-state questions are the job's own: stopping the job answers each with its
// cancel (Abort) and closes its box, which would otherwise stay open over a job that is gone.
TEST(JobEnd, StoppingTheJobAnswersItsReadErrorAndSaveStateQuestionsAndClosesTheirBoxes) {
  const kwdrisket::TDrisketUnits Units;
  TForm<> R(kwdrisket::ScratchFolder("stop-questions"));
  ASSERT_TRUE(R.WaitDevices(0));
  TKWClient* C = R.Form->GetClient();
  const std::pair<const char*, std::function<bool()>> Rows[] = {
      {"read error", [C] {
         TOnReadSectorErrorAction Action = rseaIgnore;
         C->OnDiskReadError(nullptr, -1, nullptr, 7, "Input/output error", true, Action);
         return Action == rseaAbort;
       }},
      {"save state", [C] {
         bool Abort = false;
         C->OnSaveStateFailed(C, Abort);
         return Abort;
       }},
  };
  for (const auto& [What, Ask] : Rows) {
    SCOPED_TRACE(What);
    std::atomic<int> Answered{-1};
    std::thread Job([&, Ask = Ask] { Answered = Ask() ? 1 : 0; });
    QPointer<QDialog> Box;
    const bool Opened = WaitFor([&] {
      Box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      return Box && Box->isVisible();
    }, 60000);
    if (!Opened) {
      R.Form->Dispatcher().AnswerWaits();
      Job.join();
      FAIL() << "no box opened";
    }
    EXPECT_TRUE(R.Form->Dispatcher().StopJob());
    Job.join();
    EXPECT_EQ(Answered.load(), 1);
    EXPECT_TRUE(WaitFor([&] { return !Box || !Box->isVisible(); }, 10000)) << "the box outlived the stop";
  }
}
