/*
 * Shows the connection log kept in the shell's ini file in a read-only window and hands it to the
 * desktop's mail composer on request. The text is read once, while the window is built, so what is
 * logged later shows only in a newly opened one. ShowConnectionLog returns as soon as the window
 * is open, and the window deletes itself when closed.
 */
#include "shell/UfmConnectionLog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/KWInstance.h"
#include "shell/KWConnectionIni.h"
#include "shell/UdmResources.h"

namespace kw::shell {

const char* const SupportMailAddress = "support@kestrelwyn.com";

TfmConnectionLog::TfmConnectionLog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("fmConnectionLog");
  setWindowTitle("Connection Log");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(9, 9, 9, 9);  // "Close Window" keeps 9 pixels from the right edge
  Log = new QPlainTextEdit(this);
  Log->setObjectName("Log");
  Log->setReadOnly(true);
  Log->setLineWrapMode(QPlainTextEdit::NoWrap);
  Log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  column->addWidget(Log, 1);
  auto* buttons = new QHBoxLayout;
  EmailButton = new QPushButton("Email...", this);
  CloseButton = new QPushButton("Close Window", this);
  buttons->addWidget(EmailButton);
  buttons->addStretch();
  buttons->addWidget(CloseButton);
  column->addLayout(buttons);
  resize(560, 380);

  std::string text;
  ReadSplitIniValue(ShellIniFileName(), "CLOG", text);
  Log->setPlainText(QString::fromStdString(text));

  connect(CloseButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(EmailButton, &QPushButton::clicked, this, [this] {
    // SendMail is looked up at the click, so it may be set after this connection is made. False
    // means the mail program did not start.
    if (!SendMail(SupportMailAddress, "connection log", Log->toPlainText()))
    {
      auto* box = new QMessageBox(QMessageBox::Critical, ApplicationTitleText(), "Cannot start the mail program.",
                                  QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowModality(Qt::WindowModal);
      box->open();
    }
  });
  // The desktop's mail composer shows the message before anything is sent.
  SendMail = [](const QString& To, const QString& Subject, const QString& Body) {
    // The arguments go to the program as a list, with no shell between, so quotes and line breaks
    // in the log need no escaping.
    return QProcess::startDetached("xdg-email", {"--subject", Subject, "--body", Body, To});
  };
}

void ShowConnectionLog(QWidget* Parent) {
  auto* dialog = new TfmConnectionLog(Parent ? Parent : QApplication::activeWindow());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // With neither Parent nor an active window there is no window to be modal to, so the dialog
  // blocks the whole application.
  dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->open();
}

}  // namespace kw::shell
