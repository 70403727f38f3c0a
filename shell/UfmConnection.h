// The modal connection dialog shown while a module connects to the server: a progress face with the
// stage of the connection and Cancel, and an error face with Cancel, Retry and the connection log. At
// most one exists; the module's callbacks reach it through the functions below while it is open.
#pragma once

#include <QDialog>
#include <QFrame>
#include <string>

#include "contract/KWModulesCommon.h"

class QLabel;
class QPushButton;

namespace kw::shell {

// Modal results of the connection dialog.
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrRetry = 4;

class TfrConnectionProgress : public QFrame {
  Q_OBJECT
 public:
  explicit TfrConnectionProgress(QWidget* Parent);
  QLabel* StatusLabel = nullptr;
  QPushButton* CancelButton = nullptr;
};

class TfrConnectionError : public QFrame {
  Q_OBJECT
 public:
  explicit TfrConnectionError(QWidget* Parent);
  QLabel* StatusLabel = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* RetryButton = nullptr;
  QPushButton* ShowLogButton = nullptr;
};

class TfmConnection : public QDialog {
  Q_OBJECT
 public:
  explicit TfmConnection(QWidget* Parent = nullptr);
  // The face shown now: the progress frame until an error replaced it.
  TfrConnectionProgress* Progress = nullptr;
  TfrConnectionError* Error = nullptr;
  void ShowError(const QString& Text);

 protected:
  bool event(QEvent* Event) override;
  void reject() override;
};

// The open connection dialog, or nullptr.
TfmConnection* ConnectionDialog();

// Asked on a worker thread, which waits while the dialog is open window-modal over Parent (see
// AskQuestion): its modal result (mrOk, mrCancel or mrRetry). mrCancel at once when one is already open,
// and on the GUI thread, which never runs a loop of its own for it.
int ShowConnectionDialog(QWidget* Parent = nullptr);
// What the module of Over tells its dialog. Between its connection's start (stage kwceStart) and the
// opening of its dialog, which the module asks for on a worker while the connection runs, the close,
// the error and the progress text are kept and shown once it opens; outside a sign-in an error with no
// dialog open is the module's to show.
// Ends the open dialog with Result: at once on the GUI thread, else posted.
void CloseConnectionDialog(int Result, QWidget* Over = nullptr);
// The stage's text (or Msg) on the progress face of the open dialog.
void SetConnectionStage(TkwConnectEvent Stage, QWidget* Over = nullptr);
void SetConnectionMessage(const std::string& Msg, QWidget* Over = nullptr);
// Turns the open dialog to its error face with "Msg (Code)"; False when no dialog is open or kept for.
bool ShowConnectionDialogError(int ErrorCode, const std::string& ErrorMsg, QWidget* Over = nullptr);
// The text of a stage, empty for those that leave the line as it is.
QString ConnectionStageText(TkwConnectEvent Stage);

}  // namespace kw::shell
