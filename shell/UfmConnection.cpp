#include "shell/UfmConnection.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <functional>
#include <vector>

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

namespace {

// What a module told its dialog before it opened, per module (its container), from the connection's
// start on: replayed on the dialog once it opens.
struct TEarly {
  QWidget* Over;
  std::vector<std::function<void(TfmConnection*)>> Told;
};
std::vector<TEarly> gEarly;

bool DialogOpen() { return gConnection && gConnection->isVisible(); }

TEarly* EarlyOf(QWidget* Over) {
  for (TEarly& E : gEarly)
    if (E.Over == Over) return &E;
  return nullptr;
}

// Kept for the dialog to come when the module of Over is between its start and its dialog.
bool Keep(QWidget* Over, std::function<void(TfmConnection*)> Tell) {
  if (DialogOpen()) return false;
  TEarly* E = EarlyOf(Over);
  if (!E) return false;
  E->Told.push_back(std::move(Tell));
  return true;
}

std::vector<std::function<void(TfmConnection*)>> TakeEarly(QWidget* Over) {
  std::vector<std::function<void(TfmConnection*)>> Told;
  if (TEarly* E = EarlyOf(Over)) Told = std::move(E->Told);
  std::erase_if(gEarly, [Over](const TEarly& E) { return E.Over == Over; });
  return Told;
}

}  // namespace

int ShowConnectionDialog(QWidget* Parent) {
  return AskQuestion<int>(Parent, mrCancel, [Parent](QWidget* Over, std::function<void(int)> Answer) -> QDialog* {
    const auto Told = TakeEarly(Parent);
    // One that has finished stays reachable until it goes, as the module's last calls may still reach it.
    if (gConnection && gConnection->isVisible()) return nullptr;
    auto* dialog = new TfmConnection(Over);
    gConnection = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [Answer](int Result) { Answer(Result == mrOk || Result == mrRetry ? Result : mrCancel); });
    // A close among them is posted, so it ends the dialog once it is open.
    for (const auto& Tell : Told) Tell(dialog);
    return dialog;
  });
}

void CloseConnectionDialog(int Result, QWidget* Over) {
  if (Keep(Over, [Result](TfmConnection* D) { QApplication::postEvent(D, new TCloseEvent(Result)); })) return;
  // An open one ends now: a module that goes waits for its worker's answer.
  if (DialogOpen() && QThread::currentThread() == qApp->thread()) {
    gConnection->done(Result);
    return;
  }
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

void SetConnectionStage(TkwConnectEvent Stage, QWidget* Over) {
  // A start while the dialog is open is a retry shown in it; otherwise the dialog is still to come.
  if (Stage == TkwConnectEvent::kwceStart && !DialogOpen()) {
    TakeEarly(Over);
    gEarly.push_back({Over, {}});
  }
  const QString text = ConnectionStageText(Stage);
  if (text.isEmpty()) return;
  const auto Show = [text](TfmConnection* D) {
    if (D->Progress) D->Progress->StatusLabel->setText(text);
  };
  if (Keep(Over, Show)) return;
  if (gConnection) Show(gConnection);
}

void SetConnectionMessage(const std::string& Msg, QWidget* Over) {
  const auto Show = [text = QString::fromStdString(Msg)](TfmConnection* D) {
    if (D->Progress) D->Progress->StatusLabel->setText(text);
  };
  if (Keep(Over, Show)) return;
  if (gConnection) Show(gConnection);
}

bool ShowConnectionDialogError(int ErrorCode, const std::string& ErrorMsg, QWidget* Over) {
  const QString text = QString("%1 (%2)").arg(QString::fromStdString(ErrorMsg)).arg(ErrorCode);
  if (Keep(Over, [text](TfmConnection* D) { D->ShowError(text); })) return true;
  if (!gConnection) return false;
  gConnection->ShowError(text);
  return true;
}

}  // namespace kw::shell
