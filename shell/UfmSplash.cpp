/*
 * Shows the start-up picture with the version and the state of the update check, and decides when
 * the splash may go. The download thread's answer is queued to the GUI thread, where WMUpdateList
 * passes it to Check and refreshes the status text. FormCloseQuery needs both the window's own
 * timer to have stopped and the list to have arrived; TSplashWait polls it on each tick and emits
 * finished once.
 */
#include "shell/UfmSplash.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/KWIniFile.h"
#include "shell/UdmResources.h"

namespace kw::shell {

namespace {
constexpr int SplashWidth = 480;
constexpr int SplashHeight = 280;
}  // namespace

TfmSplash::TfmSplash(QWidget* Parent) : QWidget(Parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName("fmSplash");
  setWindowTitle("Kestrelwyn\u2122");
  FPicture = RenderPicture("Splash", QSize(SplashWidth, SplashHeight));
  setFixedSize(FPicture.size());
  VersionLabel = new QLabel(this);
  VersionLabel->setObjectName("VersionLabel");
  StatusLabel = new QLabel(this);
  StatusLabel->setObjectName("StatusLabel");
  for (QLabel* L : {VersionLabel, StatusLabel}) {
    QPalette P = L->palette();
    P.setColor(QPalette::WindowText, Qt::white);
    L->setPalette(P);
  }
  auto* Column = new QVBoxLayout(this);
  Column->setContentsMargins(20, 16, 20, 14);
  Column->addStretch(1);
  auto* Row = new QHBoxLayout;
  Row->addWidget(VersionLabel);
  Row->addStretch(1);
  Row->addWidget(StatusLabel);
  Column->addLayout(Row);

  // A version that cannot be read leaves the label empty.
  const std::string Version = ShellVersion();
  if (!Version.empty()) VersionLabel->setText(QString::fromStdString("v" + Version));
  ShowCheckStatus();
  Timer.setSingleShot(true);
  Timer.setInterval(4000);
  connect(&Timer, &QTimer::timeout, this, &TfmSplash::TimerTimer);
  Timer.start();
  if (const QScreen* Screen = QGuiApplication::primaryScreen())
    move(Screen->availableGeometry().center() - rect().center());
}

void TfmSplash::StartUpdateCheck(const std::string& Url) {
  if (Url.empty()) {
    // Takes the same path as a download's answer, so the status text is refreshed without a
    // thread.
    WMUpdateList({}, false);
    return;
  }
  // The guarded pointer is tested inside the queued call, on the GUI thread.
  QPointer<TfmSplash> Self(this);
  TDownloadDocThread::Create(Url, [Self](std::string Data, bool Succeeded) {
    // Handed to the GUI thread; a splash that is gone by then takes no answer.
    QMetaObject::invokeMethod(
        qApp, [Self, Data = std::move(Data), Succeeded] {
          if (Self) Self->WMUpdateList(Data, Succeeded);
        },
        Qt::QueuedConnection);
  });
}

void TfmSplash::WMUpdateList(const std::string& Data, bool Succeeded) {
  Check.WMUpdateList(Data, Succeeded);
  ShowCheckStatus();
}

void TfmSplash::ShowCheckStatus() { StatusLabel->setText(QString::fromStdString(Check.ShowCheckStatus())); }

// A direct call ends the minimum display time early.
void TfmSplash::TimerTimer() { Timer.stop(); }

void TfmSplash::paintEvent(QPaintEvent*) { QPainter(this).drawImage(0, 0, FPicture); }

// Keeps a reference to the splash, which must outlive the wait.
TSplashWait::TSplashWait(const TfmSplash& Splash, uint32_t WaitedBefore, QObject* Parent)
    : QObject(Parent), FSplash(Splash), FWaited(WaitedBefore) {
  FTicker.setInterval(TickMs);
  connect(&FTicker, &QTimer::timeout, this, &TSplashWait::Tick);
}

void TSplashWait::Start() {
  if (FEnded) return;
  FTicker.start();
}

void TSplashWait::Tick() {
  if (FEnded) return;
  FWaited += TickMs;
  // Starting from 0, tick 1000 reaches 10000 and still waits; tick 1001 reaches 10010 and ends the
  // wait.
  if (!FSplash.FormCloseQuery() && FWaited <= LimitMs) return;
  // Set before the signal, so a slot that calls Start or Tick again does nothing.
  FEnded = true;
  FTicker.stop();
  emit finished();
}

std::string UpdateListAddress() { return TIniFile(ShellIniFileName()).ReadString("UPDATE", "URL"); }

}  // namespace kw::shell
