// The page shown while the files saver writes the selected files: the target, the current step and file,
// a bar over all bytes to save with the time left, and Cancel.
#pragma once

#include <QLabel>
#include <QString>

#include <cstdint>
#include <string>

#include "controls/QMAreaSelector.h"
#include "controls/QMSpeedButton.h"
#include "engine/jobs/KWSavingTypes.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {
class TKWClient;
class TKWTimeLeftClock;
}

namespace kw::drisket {

// A save target as the pages show it: an FTP address loses its user-info part, so that the account and
// its password written into it never reach the screen.
std::string ShownSaveTarget(const std::string& Target);
// The engine client's last save target, shown that way.
QString ShownSaveTarget(const TKWClient* Client);
// The text of a job's error: for the image's failures the saver's own words, which name the file and the
// system's reason; else the code's text.
QString JobErrorText(TKWClient* Client, int32_t Code);

// The saver's progress codes.
inline constexpr int32_t EP_SAVING_FILE = 37;
inline constexpr int32_t EP_CONNECTING_FTP = 38;
inline constexpr int32_t EP_CONNECTED_FTP = 39;
inline constexpr int32_t EP_CREATING_FOLDER = 40;
inline constexpr int32_t EP_SAVING_TOTAL = 41;
inline constexpr int32_t EP_SERVER_PREPARING = 42;

class TfrSaving : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrSaving(QWidget* Owner = nullptr);
  ~TfrSaving() override;

  void Release() override;
  void Init(TKWClient* Client);
  void UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position);
  void CancelButtonClick();
  void FrameResize();

  QLabel* TargetLabel;
  QLabel* StepLabel;
  QLabel* FileNameLabel;
  QLabel* CommentLabel;
  TqmAreaSelector* ProgressBar;
  TqmButton* CancelButton;

  int64_t Total() const { return FTotal; }
  int64_t Base() const { return FBase; }

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  TKWClient* FClient = nullptr;
  int32_t FLastStep = 0;
  int64_t FTotal = 0;
  int64_t FBase = 0;
  uint32_t FStartTick = 0;
  uint32_t FLastEstimateTick = 0;
  // Keeps the time left true while a read holds the saving up.
  TKWTimeLeftClock* FTimeLeft = nullptr;
};

}  // namespace kw::drisket
