// The splash window shown while the update list is fetched at start-up, and the wait that keeps it up
// for at least its 4-second timer and at most about 10 seconds of time not spent in message handling.
#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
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

// The splash's wait, on the GUI thread's event loop and never blocking it: a 10 ms tick counts the time
// waited, so time the loop spends handling messages does not count. It ends when the splash may close
// or more than 10,000 ms have been waited (the time before the wait counts too).
class TSplashWait : public QObject {
  Q_OBJECT
public:
  static constexpr int TickMs = 10;
  static constexpr uint32_t LimitMs = 10000;
  TSplashWait(const TfmSplash& Splash, uint32_t WaitedBefore, QObject* Parent = nullptr);
  void Start();
  // One tick of the timer; tests call it to play the clock.
  void Tick();
  bool Waiting() const { return !FEnded; }
  uint32_t Waited() const { return FWaited; }

signals:
  void finished();

private:
  const TfmSplash& FSplash;
  QTimer FTicker;
  uint32_t FWaited;
  bool FEnded = false;
};

// The address of the update list: "URL" of section "UPDATE" of the shell's ini file; empty when none.
std::string UpdateListAddress();

}  // namespace kw::shell
