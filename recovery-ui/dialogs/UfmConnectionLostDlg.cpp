/*
 * Asks whether to go on after a lost server connection and answers Retry by itself when a
 * countdown runs out. The constructor builds the widgets and starts a one-second timer; each tick
 * lowers the counter through SetCounter, which also rewrites the check box caption. Reaching zero
 * ends in the same accept() as the Retry button, so the caller sees one result for both.
 */
#include "recovery-ui/dialogs/UfmConnectionLostDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace kw::drisket {

TfmConnectionLostDlg::TfmConnectionLostDlg(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName(QStringLiteral("fmConnectionLostDlg"));
  setWindowTitle(QStringLiteral("Error"));
  auto* Root = new QVBoxLayout(this);
  auto* Top = new QHBoxLayout;
  auto* Icon = new QLabel(this);
  Icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  Icon->setAlignment(Qt::AlignTop);
  Top->addWidget(Icon);
  auto* Text = new QLabel(
      QStringLiteral("Connection with Kestrelwyn server is lost.\r\n\r\nClick \"Cancel\" to abort or \"Retry\" to "
                     "continue saving files."),
      this);
  Text->setWordWrap(true);
  Top->addWidget(Text, 1);
  Root->addLayout(Top);
  CounterCheckBox = new QCheckBox(this);
  CounterCheckBox->setObjectName(QStringLiteral("CounterCheckBox"));
  CounterCheckBox->setChecked(true);
  Root->addWidget(CounterCheckBox);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  RetryButton = new QPushButton(QStringLiteral("Retry"), this);
  RetryButton->setObjectName(QStringLiteral("RetryButton"));
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  Buttons->addWidget(RetryButton);
  Buttons->addWidget(CancelButton);
  Root->addLayout(Buttons);
  connect(RetryButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  CounterTimer = new QTimer(this);
  CounterTimer->setInterval(1000);
  connect(CounterTimer, &QTimer::timeout, this, &TfmConnectionLostDlg::CounterTimerTimer);
  // clicked fires for the user's action only, so the setChecked(true) above does not run the
  // handler; the constructor starts the timer itself.
  connect(CounterCheckBox, &QCheckBox::clicked, this, &TfmConnectionLostDlg::CounterCheckBoxClick);
  SetCounter(60);
  CounterTimer->start();
}

void TfmConnectionLostDlg::SetCounter(int Value) {
  FCounter = Value;
  CounterCheckBox->setText(QStringLiteral("Retry in %1 seconds.").arg(FCounter));
}

void TfmConnectionLostDlg::CounterTimerTimer() {
  // The counter stops at 0. From 60 the first tick shows 59, and the sixtieth takes 1 to 0, stops
  // the timer and accepts.
  SetCounter(FCounter > 0 ? FCounter - 1 : 0);
  if (FCounter == 0) {
    CounterTimer->stop();
    accept();
  }
}

// Unchecking pauses the countdown without resetting FCounter: paused at 42, it goes on from 42
// when checked again, after a fresh full second.
void TfmConnectionLostDlg::CounterCheckBoxClick() {
  if (CounterCheckBox->isChecked())
    CounterTimer->start();
  else
    CounterTimer->stop();
}

}  // namespace kw::drisket
