// The connection log the modules keep in the shell's ini file ("CLOG"), shown read-only, with a button
// that hands it to the user's mail program for the maker's support.
#pragma once

#include <QDialog>
#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace kw::shell {

extern const char* const SupportMailAddress;

class TfmConnectionLog : public QDialog {
  Q_OBJECT
 public:
  explicit TfmConnectionLog(QWidget* Parent = nullptr);
  QPlainTextEdit* Log = nullptr;
  QPushButton* CloseButton = nullptr;
  QPushButton* EmailButton = nullptr;
  // Opens the mail program's compose window (recipient, subject, body); replaceable for tests.
  std::function<bool(const QString&, const QString&, const QString&)> SendMail;
};

// Opens the log window-modal over Parent (the active window when none), without a loop of its own.
void ShowConnectionLog(QWidget* Parent = nullptr);

}  // namespace kw::shell
