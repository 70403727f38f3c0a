/*
 * Shows the progress of a drive check and starts the manager's next step from the event loop.
 * Execute posts an event to the frame, and the event handler turns it into one NextStep call. The
 * progress panel has no layout of its own: the frame watches its resize events and places the
 * labels and the bar by hand.
 */
#include "parttools/UfrUndCheckDrives.h"

#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

#include "parttools/UdmUndManager.h"

namespace kw::morrowcap {

namespace {
// Qt reserves event numbers from 1000 upwards for applications, so this one is 1000 + 1031 = 2031.
const QEvent::Type StepEvent = QEvent::Type(QEvent::User + TfrUndCheckDrives::StepMessage);
}

// ProgressPanel is declared ahead of the labels and the bar in the class, so it already exists
// when it is passed to them as parent.
TfrUndCheckDrives::TfrUndCheckDrives(TdmUndManager* Manager, QWidget* Owner)
    : TUndBasicFrame(Manager, Owner),
      ProgressPanel(new QWidget(this)),
      lbStep(new QLabel("Checking Drives ...", ProgressPanel)),
      lbEstimated(new QLabel(ProgressPanel)),
      pbProgress(new kw::TqmProgressBar(ProgressPanel)),
      InfoImage(new QLabel(this)),
      InfoBevel(new QFrame(this)),
      InfoLabel(new QLabel(this)),
      InfoTextLabel(new QLabel(this)) {
  setObjectName("frUndCheckDrives");
  ProgressPanel->setObjectName("ProgressPanel");
  lbStep->setObjectName("lbStep");
  lbEstimated->setObjectName("lbEstimated");
  pbProgress->setObjectName("pbProgress");
  InfoImage->setObjectName("InfoImage");
  InfoBevel->setObjectName("InfoBevel");
  InfoBevel->setFrameShape(QFrame::HLine);
  InfoLabel->setObjectName("InfoLabel");
  InfoTextLabel->setObjectName("InfoTextLabel");
  InfoTextLabel->setWordWrap(true);
  auto* L = new QVBoxLayout(this);
  L->addWidget(InfoImage);
  L->addWidget(InfoLabel);
  L->addWidget(InfoBevel);
  L->addWidget(InfoTextLabel);
  L->addWidget(ProgressPanel, 1);
  pbProgress->setFixedHeight(17);
  ProgressPanel->installEventFilter(this);
}

// Integer arithmetic rounds down: 96 dots per inch give 8, 120 give 10 and 144 give 12.
int TfrUndCheckDrives::Margin() const { return 8 * logicalDpiY() / 96; }

// The event queue takes ownership of the event. Each call posts its own event, so two calls lead
// to two steps.
void TfrUndCheckDrives::Execute() { QCoreApplication::postEvent(this, new QEvent(StepEvent)); }

bool TfrUndCheckDrives::event(QEvent* Event) {
  if (Event->type() == StepEvent) {
    // Posted after the frame's own paint: the frame shows before the step runs.
    if (FManager) FManager->NextStep();
    return true;
  }
  return TUndBasicFrame::event(Event);
}

bool TfrUndCheckDrives::eventFilter(QObject* Watched, QEvent* Event) {
  // The panel already has its new size when the resize event arrives, so LayOutPanel can read it
  // directly.
  if (Watched == ProgressPanel && Event->type() == QEvent::Resize) LayOutPanel();
  return TUndBasicFrame::eventFilter(Watched, Event);
}

// Each position builds on the one set before it, so the order matters. With margin 8, a panel of
// 400 by 200 and text heights of 16, the width is 384, the estimate sits at 168, the 17-pixel bar
// at 143 and the step text at 127.
void TfrUndCheckDrives::LayOutPanel() {
  // From the bottom: two margins, the estimate, one margin, the bar, and the step text on the bar.
  const int M = Margin(), W = ProgressPanel->width() - 2 * M, H = ProgressPanel->height();
  const int EstimatedH = lbEstimated->sizeHint().height(), StepH = lbStep->sizeHint().height();
  lbEstimated->setGeometry(M, H - 2 * M - EstimatedH, W, EstimatedH);
  pbProgress->setGeometry(M, lbEstimated->y() - M - pbProgress->height(), W, pbProgress->height());
  lbStep->setGeometry(M, pbProgress->y() - StepH, W, StepH);
}

}  // namespace kw::morrowcap
