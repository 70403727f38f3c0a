// The optical-disc client's drive check frame: a step text over a progress bar and the time estimate,
// and an information area. Executed, it lets the server-link manager take its next job step.
#pragma once

#include <QFrame>
#include <QLabel>

#include "parttools/UfrUndBasicFrame.h"
#include "parttools/qmProgressBar.h"

namespace kw::morrowcap {

class TfrUndCheckDrives : public TUndBasicFrame {
  Q_OBJECT
 public:
  TfrUndCheckDrives(TdmUndManager* Manager, QWidget* Owner = nullptr);
  // Posts the frame its step message; the step runs once control is back in the event loop.
  void Execute();
  // The panel's margin: 8 pixels at 96 pixels per inch.
  int Margin() const;

  QWidget* ProgressPanel;
  QLabel* lbStep;
  QLabel* lbEstimated;
  kw::TqmProgressBar* pbProgress;
  QLabel* InfoImage;
  QFrame* InfoBevel;
  QLabel* InfoLabel;
  QLabel* InfoTextLabel;

  // The step message (WM_USER + 7).
  static constexpr int StepMessage = 1031;

 protected:
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void LayOutPanel();
};

}  // namespace kw::morrowcap
