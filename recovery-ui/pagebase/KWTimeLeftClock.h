// The time-left line of a page that shows a job's progress. A failing disk holds a read for seconds and
// the job for minutes with no report meanwhile: between reports a clock re-computes the line from the last
// report's values, so that the estimate grows while the position stands. It never asks the job anything.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>

class QLabel;
class QTimer;

namespace kw {

class TfrBaseFrame;
namespace drisket {
class TKWJobAdapter;
}

class TKWTimeLeftClock : public QObject {
public:
  // Milliseconds between two re-computations of the line.
  static constexpr int INTERVAL = 1000;

  // Writes Label, a label of Page; it stops when Page's job fails or ends.
  TKWTimeLeftClock(TfrBaseFrame* Page, QLabel* Label);

  // The last report: the job's start tick, position and maximum (none yet: no estimate). Runs the clock.
  void Keep(uint32_t StartTick, int64_t Position, int64_t Maximum);
  // Writes the line from the last report.
  void Show();
  // Until the next report: the page leaves the job's step, or goes.
  void Stop();

private:
  void Follow(drisket::TKWJobAdapter* Job);

  TfrBaseFrame* FPage;
  QLabel* FLabel;
  QTimer* FTimer;
  QPointer<drisket::TKWJobAdapter> FJob;
  uint32_t FStartTick = 0;
  bool FStarted = false;
  uint64_t FBadAreaAtStart = 0;  // the reads' time in bad areas when the job started
  int64_t FPosition = 0;
  int64_t FMaximum = 0;
};

}  // namespace kw
