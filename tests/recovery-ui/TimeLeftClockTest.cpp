// The time left of the scan, lost-partition search and saving pages while a read of a failing disk holds
// the job up and no report comes: the line is re-computed from the last report on the page's own clock,
// so the estimate grows while the position stands; the clock stops when the job fails and when the page goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "engine/scan/KWEngineProgress.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/pagebase/KWTimeLeftClock.h"
#include "recovery-ui/saving/UfrSaving.h"
#include "recovery-ui/scan/UfrProgress.h"
#include "recovery-ui/scan/UfrScan.h"
#include "tests/recovery-ui/SavingTestSupport.h"

namespace kwtimeleft {

using kw::TfrBaseFrame;
using kw::drisket::TKWJobAdapter;

// The pages' clock reads this tick count while the test lives.
struct TFakeTicks {
  uint32_t Now = 1000;
  TFakeTicks() { kw::SetTickCountSource([this] { return Now; }); }
  ~TFakeTicks() { kw::SetTickCountSource(nullptr); }
};

// The scan page of a 1000-sector disk, without an engine.
class TDiskScan : public kw::TfrScan {
public:
  explicit TDiskScan(QWidget* Owner) : TfrScan(Owner) { KWDriveMap->SetScreenSize(QSize(1024, 768)); }

protected:
  void DeviceInfo(kw::Int64& Sectors, std::string& Name) const override {
    Sectors = 1000;
    Name = "Disk 1";
  }
};

struct TPageCase {
  const char* Name;
  // The page on Owner, shown for Job as the main form shows it, at the start of its step.
  std::function<TfrBaseFrame*(QWidget* Owner, kw::TKWClient& Client, TKWJobAdapter& Job)> Start;
  // A report of Position out of Maximum.
  std::function<void(TfrBaseFrame* Page, int64_t Position, int64_t Maximum)> Report;
  std::function<QLabel*(TfrBaseFrame* Page)> Line;
};

QTimer* Clock(TfrBaseFrame* Page) { return Page->findChild<QTimer*>(QStringLiteral("TimeLeftClock")); }

TEST(TimeLeftClock, TheEstimateGrowsWhileAReadHoldsTheJobUp) {
  using namespace kw;
  TFakeTicks Ticks;
  kwsaving::TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  TKWJobAdapter Job;
  const TPageCase Cases[] = {
      {"scan",
       [](QWidget* Owner, TKWClient& C, TKWJobAdapter& J) {
         auto* Page = new TDiskScan(Owner);
         Page->Init(&C, &J);
         return static_cast<TfrBaseFrame*>(Page);
       },
       [](TfrBaseFrame* P, int64_t Position, int64_t Maximum) {
         static_cast<TfrScan*>(P)->UpdateProgress(EP_DISK_SCAN, {}, Maximum, Position);
       },
       [](TfrBaseFrame* P) { return static_cast<TfrScan*>(P)->TimeLeftLabel; }},
      {"lost-partition search",
       [](QWidget* Owner, TKWClient& C, TKWJobAdapter& J) {
         auto* Page = new TfrProgress(Owner);
         Page->SetJob(&J);
         Page->Init(&C, jpSearchLostVolumes);
         return static_cast<TfrBaseFrame*>(Page);
       },
       [](TfrBaseFrame* P, int64_t Position, int64_t Maximum) {
         static_cast<TfrProgress*>(P)->UpdateProgress(EP_SCAN_LOST_VOLUMES, {}, Maximum, Position);
       },
       [](TfrBaseFrame* P) { return static_cast<TfrProgress*>(P)->CommentLabel; }},
      {"saving",
       [](QWidget* Owner, TKWClient& C, TKWJobAdapter& J) {
         auto* Page = new drisket::TfrSaving(Owner);
         Page->SetJob(&J);
         Page->Init(&C);
         Page->UpdateProgress(drisket::EP_SAVING_TOTAL, {}, 100, 0);
         return static_cast<TfrBaseFrame*>(Page);
       },
       [](TfrBaseFrame* P, int64_t Position, int64_t Maximum) {
         static_cast<drisket::TfrSaving*>(P)->UpdateProgress(drisket::EP_SAVING_FILE, "PHOTO.JPG", Maximum, Position);
       },
       [](TfrBaseFrame* P) { return static_cast<drisket::TfrSaving*>(P)->CommentLabel; }},
  };
  QWidget Owner;
  std::vector<QPointer<TfrBaseFrame>> Pages;
  for (const TPageCase& C : Cases) Pages.emplace_back(C.Start(&Owner, Client, Job));
  // Half done in ten seconds.
  Ticks.Now += 10000;
  for (size_t I = 0; I < Pages.size(); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    Cases[I].Report(Pages[I], 50, 100);
    EXPECT_EQ(Cases[I].Line(Pages[I])->text().toStdString(), "Estimated Time Left: 00:00:10");
  }
  // A read holds the job up for a minute: no report, and the clock ticks on its own.
  Ticks.Now += 60000;
  const std::string Grown = "Estimated Time Left: 00:01:10";
  (void)QTest::qWaitFor(
      [&] {
        for (size_t I = 0; I < Pages.size(); ++I)
          if (Cases[I].Line(Pages[I])->text().toStdString() != Grown) return false;
        return true;
      },
      5 * TKWTimeLeftClock::INTERVAL);
  for (size_t I = 0; I < Pages.size(); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    EXPECT_EQ(Cases[I].Line(Pages[I])->text().toStdString(), Grown);
  }
  // The job fails: while the window shows its error no estimate goes on growing; a job that goes on
  // after it reports again, and that report runs the clock.
  emit Job.failed(1, jpScan);
  for (size_t I = 0; I < Pages.size(); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    ASSERT_NE(Clock(Pages[I]), nullptr);
    EXPECT_FALSE(Clock(Pages[I])->isActive());
    Cases[I].Report(Pages[I], 60, 100);
    EXPECT_TRUE(Clock(Pages[I])->isActive());
    // The page goes: its clock stops at once, before the page is freed.
    Pages[I]->Release();
    EXPECT_FALSE(Clock(Pages[I])->isActive());
  }
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto& Page : Pages) EXPECT_TRUE(Page.isNull());
}

}  // namespace kwtimeleft
