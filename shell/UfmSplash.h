// The splash window shown while the update list is fetched at start-up, and the loop that keeps it up
// for at least its 4-second timer and at most about 10 seconds of time not spent in message handling.
#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "shell/KWSelfUpdate.h"

class QLabel;

namespace kw::shell {

class TfmSplash : public QWidget {
  Q_OBJECT
public:
  explicit TfmSplash(QWidget* Parent = nullptr);

  // Fetches the update list from Url on its own thread; an empty Url ends the check at once as failed.
  void StartUpdateCheck(const std::string& Url);
  // The list thread's answer, on the GUI thread.
  void WMUpdateList(const std::string& Data, bool Succeeded);
  void ShowCheckStatus();
  void TimerTimer();
  bool FormCloseQuery() const { return !Timer.isActive() && Check.ListArrived; }

  QLabel* VersionLabel;
  QLabel* StatusLabel;
  QTimer Timer;
  TUpdateCheck Check;

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QImage FPicture;
};

// The clock of the splash loop: milliseconds, a sleep and one round of message processing.
struct TSplashClock {
  std::function<uint32_t()> Tick;
  std::function<void(uint32_t)> Sleep;
  std::function<void()> ProcessMessages;
};
// The real clock: a monotonic millisecond count, a thread sleep and the application's event processing.
TSplashClock SystemSplashClock();

// Runs until the splash may close or more than 10,000 ms have passed since StartTick outside message
// processing (all counts unsigned 32-bit, so a wrap of the tick count does not end it early).
void RunSplashLoop(const TfmSplash& Splash, uint32_t StartTick, const TSplashClock& Clock);

// The address of the update list: "URL" of section "UPDATE" of the shell's ini file; empty when none.
std::string UpdateListAddress();

}  // namespace kw::shell
