// The question after the server link broke while files were being saved: Retry (also by itself after a
// countdown of 60 seconds, while its box stays checked) or Cancel.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw::drisket {

class TfmConnectionLostDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmConnectionLostDlg(QWidget* Parent = nullptr);

  void CounterTimerTimer();
  void CounterCheckBoxClick();
  int Counter() const { return FCounter; }
  void SetCounter(int Value);

  QCheckBox* CounterCheckBox;
  QPushButton* RetryButton;
  QPushButton* CancelButton;
  QTimer* CounterTimer;

private:
  int FCounter = 60;
};

}  // namespace kw::drisket
