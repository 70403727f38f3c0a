#include "shell/UfmConnection.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "shell/KWHostQuestion.h"
#include "shell/UfmConnectionLog.h"

namespace kw::shell {

namespace {

QPointer<TfmConnection> gConnection;
// WM_USER + 1: ends the modal loop with the result set before it was posted.
const QEvent::Type CloseEventType = QEvent::Type(QEvent::registerEventType());

class TCloseEvent : public QEvent {
 public:
  explicit TCloseEvent(int Result) : QEvent(CloseEventType), Result(Result) {}
  int Result;
};

QLabel* Title(const char* Text, QWidget* Parent) {
  auto* l = new QLabel(Text, Parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

TfrConnectionProgress::TfrConnectionProgress(QWidget* Parent) : QFrame(Parent) {
  setObjectName("frConnectionProgress");
  auto* column = new QVBoxLayout(this);
  column->addWidget(Title("Connecting to Kestrelwyn Server ...", this));
  StatusLabel = new QLabel(this);
  StatusLabel->setObjectName("StatusLabel");
  StatusLabel->setMinimumWidth(320);
  column->addWidget(StatusLabel);
  column->addStretch();
  CancelButton = new QPushButton("Cancel", this);
  column->addWidget(CancelButton, 0, Qt::AlignRight);
}

TfrConnectionError::TfrConnectionError(QWidget* Parent) : QFrame(Parent) {
  setObjectName("frConnectionError");
  auto* column = new QVBoxLayout(this);
  column->addWidget(Title("Connection Error:", this));
  StatusLabel = new QLabel(this);
  StatusLabel->setObjectName("StatusLabel");
  StatusLabel->setWordWrap(true);
  StatusLabel->setMinimumWidth(320);
  column->addWidget(StatusLabel);
  column->addStretch();
  auto* buttons = new QHBoxLayout;
  ShowLogButton = new QPushButton("Show Log", this);
  RetryButton = new QPushButton("Retry", this);
  CancelButton = new QPushButton("Cancel", this);
  buttons->addWidget(ShowLogButton);
  buttons->addStretch();
  buttons->addWidget(RetryButton);
  buttons->addWidget(CancelButton);
  column->addLayout(buttons);
}

TfmConnection::TfmConnection(QWidget* Parent) : QDialog(Parent) {
  setObjectName("fmConnection");
  setWindowTitle("Connection");
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  Progress = new TfrConnectionProgress(this);
  column->addWidget(Progress);
  connect(Progress->CancelButton, &QPushButton::clicked, this, [this] {
    Progress->CancelButton->setEnabled(false);
    done(mrCancel);
  });
}

void TfmConnection::ShowError(const QString& Text) {
  if (Error) return;
  layout()->removeWidget(Progress);
  Progress->hide();
  Progress->deleteLater();
  Progress = nullptr;
  Error = new TfrConnectionError(this);
  Error->StatusLabel->setText(Text);
  layout()->addWidget(Error);
  connect(Error->CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  connect(Error->RetryButton, &QPushButton::clicked, this, [this] { done(mrRetry); });
  connect(Error->ShowLogButton, &QPushButton::clicked, this, [this] { ShowConnectionLog(this); });
  Error->RetryButton->setDefault(true);
  // A child added to a shown dialog stays hidden until shown, and a hidden one takes no room.
  Error->show();
  adjustSize();
}

bool TfmConnection::event(QEvent* Event) {
  if (Event->type() == CloseEventType) {
    done(static_cast<TCloseEvent*>(Event)->Result);
    return true;
  }
  return QDialog::event(Event);
}

void TfmConnection::reject() { done(mrCancel); }

TfmConnection* ConnectionDialog() { return gConnection.data(); }

int ShowConnectionDialog(QWidget* Parent) {
  if (QThread::currentThread() == qApp->thread()) {
    // The modules' sign-in still runs on the GUI thread, in a modal run of the dialog's own.
    if (gConnection && gConnection->isVisible()) return mrCancel;
    TfmConnection dialog(Parent ? Parent : QApplication::activeWindow());
    gConnection = &dialog;
    const int result = dialog.exec();
    gConnection = nullptr;
    return result == mrOk || result == mrRetry ? result : mrCancel;
  }
  return AskQuestion<int>(Parent, mrCancel, [](QWidget* Over, std::function<void(int)> Answer) -> QDialog* {
    // One that has finished stays reachable until it goes, as the module's last calls may still reach it.
    if (gConnection && gConnection->isVisible()) return nullptr;
    auto* dialog = new TfmConnection(Over);
    gConnection = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [Answer](int Result) { Answer(Result == mrOk || Result == mrRetry ? Result : mrCancel); });
    return dialog;
  });
}

void CloseConnectionDialog(int Result) {
  if (gConnection) QApplication::postEvent(gConnection.data(), new TCloseEvent(Result));
}

QString ConnectionStageText(TkwConnectEvent Stage) {
  static const char* const texts[] = {"Connecting ...",
                                      "Host lookup ...",
                                      "Connecting to proxy server ...",
                                      "Connected to proxy server ...",
                                      "Authentication on proxy server ...",
                                      "Authenticated on proxy server ...",
                                      "Connecting to Kestrelwyn server ...",
                                      "Connected to Kestrelwyn server ...",
                                      "Establishing secure connection ...",
                                      "Authentication ...",
                                      "Authenticated ..."};
  const int i = int(Stage);
  return i >= 0 && i <= int(TkwConnectEvent::kwceAuthenticated) ? QString(texts[i]) : QString();
}

void SetConnectionStage(TkwConnectEvent Stage) {
  const QString text = ConnectionStageText(Stage);
  if (gConnection && gConnection->Progress && !text.isEmpty()) gConnection->Progress->StatusLabel->setText(text);
}

void SetConnectionMessage(const std::string& Msg) {
  if (gConnection && gConnection->Progress)
    gConnection->Progress->StatusLabel->setText(QString::fromStdString(Msg));
}

bool ShowConnectionDialogError(int ErrorCode, const std::string& ErrorMsg) {
  if (!gConnection) return false;
  gConnection->ShowError(QString("%1 (%2)").arg(QString::fromStdString(ErrorMsg)).arg(ErrorCode));
  return true;
}

}  // namespace kw::shell
