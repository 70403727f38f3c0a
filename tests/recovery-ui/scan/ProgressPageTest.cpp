// The progress page: what each job position shows, the step line and bar of the progress reports, the
// time left of the lost-partition search, the Cancel question answered through the real dialog, and the
// page's layout.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include "engine/jobs/KWClient.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/scan/UfrProgress.h"

namespace {

using namespace kw;

// The client's events run on this thread at once; the page never waits for the job.
class TInlineDispatcher : public TMainThreadDispatcher {
public:
  void Synchronize(const std::function<void()>& Call) override { Call(); }
  void Post(std::function<void()> Call) override { Call(); }
  void ProcessPending() override {}
  bool IsMainThread() const override { return true; }
};

const char* const SAVING = "Kestrelwyn is saving recovery session state now.";

TEST(ProgressPage, WhatEachPositionShows) {
  struct Row {
    int32_t Before, Position;
    const char* Step;
    int64_t BarPosition;
    bool Cancel;
    const char* Info;  // null: the panel is hidden
  };
  const char* const SEARCHING = "Kestrelwyn is searching for attached devices and their parameters.";
  const Row Rows[] = {
      {-1, 1, "Saving recovery session state ...", 0, false, SAVING},
      {-1, 2, "Loading recovery session state ...", 0, false, "Kestrelwyn is loading recovery session state now."},
      {-1, 3, "Enumerating hardware components ...", 30, false, SEARCHING},
      {-1, 9, "Waiting for data from Kestrelwyn Server, please be patient ...", 0, false,
       "Kestrelwyn is waiting for data from the Server which helps to find lost partitions on your device."},
      {-1, 10, "", 0, true,
       "Kestrelwyn is analyzing data collected during scan and searching lost partitions based on this data."},
      {-1, 13, "", 0, true, "Kestrelwyn is building virtual file system in memory."},
      {-1, 14, "Saving recovery session state ...", 0, false, SAVING},
      {-1, 21, "Searching lost partitions...", 0, true, "Searching lost partitions on the device."},
      // What a position leaves alone stays as the previous one left it.
      {3, 0, "Enumerating hardware components ...", 30, false, SEARCHING},
      {10, 0, "", 0, true,
       "Kestrelwyn is analyzing data collected during scan and searching lost partitions based on this data."},
      {3, 6, "", 0, false, SEARCHING},
      {3, 17, "Preparing list of files to save ...", 0, true, SEARCHING},
      {3, 5, "Enumerating hardware components ...", 30, false, nullptr},
      {21, 12, "Searching lost partitions...", 0, true, nullptr},
  };
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Before) + " then " + std::to_string(R.Position));
    TfrProgress Page;
    Page.show();
    if (R.Before >= 0) Page.Init(&Client, R.Before);
    Page.Init(&Client, R.Position);
    EXPECT_EQ(Page.StepLabel->text().toStdString(), R.Step);
    EXPECT_EQ(Page.ProgressBar->Max(), 100);
    EXPECT_EQ(Page.ProgressBar->AreaMin(), 0);
    EXPECT_EQ(Page.ProgressBar->AreaMax(), R.BarPosition);
    EXPECT_EQ(Page.CancelButton->isEnabled(), R.Cancel);
    EXPECT_EQ(Page.InfoTextLabel->isVisible(), R.Info != nullptr);
    EXPECT_EQ(Page.InfoImage->isVisible(), R.Info != nullptr);
    EXPECT_EQ(Page.InfoLabel->isVisible(), R.Info != nullptr);
    if (R.Info) EXPECT_EQ(Page.InfoTextLabel->text().toStdString(), R.Info);
    EXPECT_EQ(Page.CommentLabel->text().toStdString(),
              R.Position == 21 ? "Estimated Time Left: calculating..." : "");
  }
}

TEST(ProgressPage, StepLineAndBar) {
  struct Report {
    int32_t Step;
    int64_t Max, Position;
    const char* Step_;  // the line after the report
  };
  const Report Reports[] = {
      {5, 1000, 0, "Searching NTFS volumes: processing boot records..."},
      {5, 1000, 400, "(kept)"},  // same step, not at 0: the line is not rewritten
      {5, 1000, 0, "Searching NTFS volumes: processing boot records..."},
      {11, 1000, 10, "Detemining volumes layout..."},
      {28, 50, 5, ""},
      {45, 50, 5, ""},
      {33, 50, 5, "Saving recovery session state ..."},
      {69, 5000000000000LL, 4000000000000LL, "HFS+: Building tree, sorting files..."},
  };
  TfrProgress Page;
  for (const Report& R : Reports) {
    SCOPED_TRACE(R.Step);
    Page.StepLabel->setText("(kept)");
    Page.UpdateProgress(R.Step, "not shown", R.Max, R.Position);
    EXPECT_EQ(Page.StepLabel->text().toStdString(), R.Step_);
    EXPECT_EQ(Page.ProgressBar->Max(), R.Max);
    EXPECT_EQ(Page.ProgressBar->AreaMax(), R.Position);
    EXPECT_NE(Page.CommentLabel->text(), "not shown");
  }
  // Every step code with a line, and a few without.
  for (int32_t Step : {0, 28, 37, 42, 45, 47, 48, 49, 51, 70, -1}) EXPECT_TRUE(TfrProgress::StepText(Step).isEmpty());
  for (int32_t Step : {29, 31, 32, 33, 34}) EXPECT_EQ(TfrProgress::StepText(Step), "Saving recovery session state ...");
}

TEST(ProgressPage, OneRepaintPerReport) {
  TfrProgress Page;
  Page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Page));
  QApplication::processEvents();
  for (int i = 1; i <= 5; ++i) {
    const int Before = Page.ProgressBar->PaintCount();
    Page.UpdateProgress(12, {}, 1000, i * 100);
    QApplication::processEvents();
    // Maximum and filled area change together, under one update bracket.
    EXPECT_EQ(Page.ProgressBar->PaintCount() - Before, 1) << i;
  }
}

TEST(ProgressPage, TimeLeftDuringTheLostPartitionSearch) {
  uint32_t Now = 1000;
  SetTickCountSource([&] { return Now; });
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  struct Row {
    int32_t Position;
    uint32_t Elapsed;
    int64_t Max, Done;
    const char* Want;
  };
  const Row Rows[] = {
      {21, 10000, 100, 50, "Estimated Time Left: 00:00:10"},
      {21, 10000, 0, 0, "Estimated Time Left: calculating..."},  // no total yet
      {21, 10000, 0, 7, "Estimated Time Left: calculating..."},
      {21, 3000, 100, 50, "Estimated Time Left: calculating..."},
      {21, 20000, 100, 100, "Estimated Time Left: 00:00:00"},
      {10, 10000, 100, 50, ""},  // elsewhere the comment line stays empty
  };
  for (const Row& R : Rows) {
    TfrProgress Page;
    Now = 1000;
    Page.Init(&Client, R.Position);
    Now += R.Elapsed;
    Page.UpdateProgress(50, {}, R.Max, R.Done);
    EXPECT_EQ(Page.CommentLabel->text().toStdString(), R.Want) << R.Elapsed << " " << R.Max << " " << R.Done;
  }
  SetTickCountSource(nullptr);
}

// Answers the page's question with Button once it is open.
struct TAnswer {
  TAnswer(QMessageBox::StandardButton Button, std::function<void()> WhileOpen = {}) {
    QTimer::singleShot(0, [=, this] { Answer(Button, WhileOpen); });
  }
  void Answer(QMessageBox::StandardButton Button, const std::function<void()>& WhileOpen) {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box) {  // not open yet
      QTimer::singleShot(5, [=, this] { Answer(Button, WhileOpen); });
      return;
    }
    Asked = true;
    Text = Box->text();
    Title = Box->windowTitle();
    Buttons = Box->standardButtons();
    Icon = Box->icon();
    if (WhileOpen) WhileOpen();
    QTest::mouseClick(Box->button(Button), Qt::LeftButton);
    Answered = true;
  }
  // The question opens without a loop of its own: its answer comes once the test's loop turns.
  void Wait() {
    (void)QTest::qWaitFor([this] { return Answered; }, 10000);
  }
  bool Asked = false, Answered = false;
  QString Text, Title;
  QMessageBox::StandardButtons Buttons;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

TEST(ProgressPage, CancelQuestion) {
  struct Row {
    int32_t Position;
    QMessageBox::StandardButton Answer;
    bool CancelAfter;
  };
  const Row Rows[] = {
      {21, QMessageBox::Yes, false},   // go on with what was found
      {21, QMessageBox::No, false},    // cancel the job
      {21, QMessageBox::Cancel, true}, // neither
      {10, QMessageBox::Yes, true},
      {10, QMessageBox::No, true},
      {13, QMessageBox::Yes, true},
  };
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Position) + " answer " + std::to_string(int(R.Answer)));
    drisket::TKWJobAdapter Adapter;
    TfrProgress Page;
    Page.SetJob(&Adapter);
    Page.show();
    Page.Init(&Client, R.Position);
    ASSERT_TRUE(Page.CancelButton->isEnabled());
    bool PausedMeanwhile = false, LockedMeanwhile = true;
    TAnswer Answer(R.Answer, [&] {
      // The job cannot move on while the user decides: the window pauses it, and holds no lock of the
      // job's across the loop's turns.
      PausedMeanwhile = Adapter.Paused();
      std::thread Job([&] {
        LockedMeanwhile = !Client.JobStateLock().try_lock();
        if (!LockedMeanwhile) Client.JobStateLock().unlock();
      });
      Job.join();
    });
    QTest::mouseClick(Page.CancelButton, Qt::LeftButton);
    EXPECT_FALSE(Answer.Answered) << "the click waited for the answer in a loop of its own";
    Answer.Wait();
    ASSERT_TRUE(Answer.Asked);
    EXPECT_TRUE(PausedMeanwhile);
    EXPECT_FALSE(LockedMeanwhile);
    EXPECT_FALSE(Adapter.Paused());
    EXPECT_EQ(Answer.Title.toStdString(), ApplicationTitle());
    EXPECT_EQ(Answer.Icon, QMessageBox::Question);
    if (R.Position == 21) {
      EXPECT_EQ(Answer.Text, "Continue recovery using collected data?");
      EXPECT_EQ(Answer.Buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    } else {
      EXPECT_EQ(Answer.Text, "Cancel?");
      EXPECT_EQ(Answer.Buttons, QMessageBox::Yes | QMessageBox::No);
    }
    EXPECT_EQ(Page.CancelButton->isEnabled(), R.CancelAfter);
    // The lock is given back with the answer.
    std::thread Job([&] {
      EXPECT_TRUE(Client.JobStateLock().try_lock());
      Client.JobStateLock().unlock();
    });
    Job.join();
  }
  // Without a client nothing is asked.
  TfrProgress Alone;
  Alone.CancelButtonClick();
}

TEST(ProgressPage, ReleasedWhileTheQuestionIsOpen) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  QWidget Owner;
  auto* Page = new TfrProgress(&Owner);
  QPointer<TfrProgress> Alive(Page);
  Page->Init(&Client, 21);
  // The job moves on meanwhile and the main form replaces the page while the question is open.
  TAnswer Answer(QMessageBox::No, [&] {
    Page->Release();
    QApplication::sendPostedEvents();
    EXPECT_TRUE(Alive);
  });
  Page->CancelButtonClick();
  EXPECT_TRUE(Alive);  // the handler has returned without waiting for the answer
  Answer.Wait();
  ASSERT_TRUE(Answer.Asked);
  QApplication::processEvents();
  EXPECT_FALSE(Alive);
  // The question went with the page and the job's lock with it.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  std::thread Job([&] {
    EXPECT_TRUE(Client.JobStateLock().try_lock());
    Client.JobStateLock().unlock();
  });
  Job.join();
}

// A screen of 144 pixels per inch.
class TScaledProgress : public TfrProgress {
public:
  explicit TScaledProgress(int Dpi) : FDpi(Dpi) {}
  int ScreenPixelsPerInch() const override { return FDpi; }
  int FDpi;
};

TEST(ProgressPage, Layout) {
  struct Row {
    int Dpi, Margin, Half;
  };
  for (const Row& R : {Row{96, 16, 8}, Row{144, 24, 12}, Row{120, 20, 10}, Row{108, 18, 9}}) {
    SCOPED_TRACE(R.Dpi);
    TScaledProgress Page(R.Dpi);
    Page.resize(640, 480);
    Page.FrameResize();
    const QRect Cancel = Page.CancelButton->geometry(), Bar = Page.ProgressBar->geometry();
    EXPECT_EQ(640 - (Cancel.x() + Cancel.width()), R.Margin);
    EXPECT_EQ(480 - (Cancel.y() + Cancel.height()), R.Margin);
    EXPECT_EQ(Cancel.size(), QSize(113, 31));
    EXPECT_EQ(Bar.x(), R.Margin);
    EXPECT_EQ(Bar.width(), 640 - 2 * R.Margin);
    EXPECT_EQ(Bar.height(), 23);
    EXPECT_EQ(Cancel.y() - (Bar.y() + Bar.height()), R.Margin);
    EXPECT_EQ(Page.StepLabel->x(), R.Margin);
    EXPECT_EQ(Bar.y() - (Page.StepLabel->y() + Page.StepLabel->height()), R.Half);
    EXPECT_EQ(Page.CommentLabel->x(), R.Margin);
    EXPECT_EQ(Page.CommentLabel->y() - (Bar.y() + Bar.height()), R.Half);
    EXPECT_EQ(640 - (Page.InfoBevel->x() + Page.InfoBevel->width()), R.Margin);
    EXPECT_EQ(Page.InfoTextLabel->width(), Page.InfoBevel->width());
  }
}

}  // namespace
