#include "recovery-ui/pagebase/KWTimeLeftClock.h"

#include <QLabel>
#include <QTimer>

#include "engine/devices/KWMediumReads.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {

TKWTimeLeftClock::TKWTimeLeftClock(TfrBaseFrame* Page, QLabel* Label)
    : QObject(Page), FPage(Page), FLabel(Label), FTimer(new QTimer(this)) {
  FTimer->setObjectName(QStringLiteral("TimeLeftClock"));
  FTimer->setInterval(INTERVAL);
  connect(FTimer, &QTimer::timeout, this, [this] { Show(); });
}

void TKWTimeLeftClock::Keep(uint32_t StartTick, int64_t Position, int64_t Maximum) {
  if (!FStarted || StartTick != FStartTick) FBadAreaAtStart = BadAreaMilliseconds();
  FStarted = true;
  FStartTick = StartTick;
  FPosition = Position;
  FMaximum = Maximum;
  // The page is given its job after it is made.
  Follow(FPage->Job());
  if (!FTimer->isActive()) FTimer->start();
}

void TKWTimeLeftClock::Show() {
  // The time the reads spent on a disk's bad areas says nothing of the rate over the rest: the estimate
  // starts that much later.
  const auto badArea = uint32_t(BadAreaMilliseconds() - FBadAreaAtStart);
  // No fraction without a total: the estimate waits.
  FLabel->setText(
      EstimatedTimeLeftText(FStartTick + badArea, FMaximum > 0 ? double(FPosition) / double(FMaximum) : -1));
}

void TKWTimeLeftClock::Stop() { FTimer->stop(); }

void TKWTimeLeftClock::Follow(drisket::TKWJobAdapter* Job) {
  if (Job == FJob) return;
  if (FJob) disconnect(FJob, nullptr, this, nullptr);
  FJob = Job;
  if (!Job) return;
  // A job that failed or ended makes no progress: its last estimate stands (a later report runs the clock).
  connect(Job, &drisket::TKWJobAdapter::failed, this, [this] { Stop(); });
  connect(Job, &drisket::TKWJobAdapter::crashed, this, [this] { Stop(); });
  connect(Job, &drisket::TKWJobAdapter::finished, this, [this] { Stop(); });
}

}  // namespace kw
