// The page shown while the recovery job works at a position without a page of its own: the step line,
// the progress bar, the time left during the lost-partition search, a fixed explanation per position and
// Cancel, which during the lost-partition search offers to go on with what was found.
#pragma once

#include <QLabel>
#include <QString>

#include <cstdint>

#include "controls/QMAreaSelector.h"
#include "controls/QMSpeedButton.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

class QFrame;
class QMessageBox;

namespace kw {

class TKWClient;
class TKWTimeLeftClock;

class TfrProgress : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrProgress(QWidget* Owner = nullptr);
  ~TfrProgress() override;

  void Release() override;
  // The job now works at Position; the same page may be told several positions in a row.
  void Init(TKWClient* Client, int32_t Position);
  // One progress report of the client; the comment is not shown.
  void UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position);
  void CancelButtonClick();
  void FrameResize();

  // The line for a step code; empty for codes without one.
  static QString StepText(int32_t Step);

  TqmAreaSelector* ProgressBar;
  TqmButton* CancelButton;
  QLabel* StepLabel;
  QLabel* CommentLabel;
  QLabel* InfoImage;
  QFrame* InfoBevel;
  QLabel* InfoLabel;
  QLabel* InfoTextLabel;

  int32_t LastStep() const { return FLastStep; }
  int32_t JobPosition() const { return FJobPosition; }

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  void ShowInformation(const QString& Text);

  int32_t FLastStep = 0;
  uint32_t FStartTick = 0;
  int32_t FJobPosition = 0;
  TKWClient* FClient = nullptr;
  // Keeps the lost-partition search's time left true while a read holds it up.
  TKWTimeLeftClock* FTimeLeft = nullptr;
};

}  // namespace kw
