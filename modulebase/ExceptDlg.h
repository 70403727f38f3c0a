// The crash report: an exception that reaches the module's event handling opens a modal dialog with the
// message, a details pane (stack, system, loaded modules, active controls) that Ctrl+C copies, and Send,
// which hands the report to the user's mail client or saves it as a mail file. It opens with open(): the
// code that failed goes on at once, and no loop of the report's own turns.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

class QFrame;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace kw::drisket {

enum TExcDialogSystemInfo { siStackList = 1, siOsInfo = 2, siModuleList = 4, siActiveControls = 8 };

class TExceptionDialog : public QDialog {
  Q_OBJECT

public:
  explicit TExceptionDialog(QWidget* Parent = nullptr);
  ~TExceptionDialog() override;

  // The application's exception handler: a report, or the plain message box while one is showing; both
  // open application-modal and return at once.
  static void ExceptionHandler(QObject* Sender, std::exception_ptr E);
  // A worker thread's exception, shown on the GUI thread: the report opens window-modal over Parent without
  // a loop of its own, its details name Thread where a main-thread report names the address, Stack is the
  // worker's, and Closed runs once the report has been closed (never when it goes with its parent).
  static void ExceptionThreadHandler(const QString& Thread, std::exception_ptr E, const QStringList& Stack,
                                     QWidget* Parent, std::function<void()> Closed);
  // The report of one exception: its message, its class and the stack where it was caught; shows until
  // closed, and frees itself then.
  static void ShowException(const QString& Message, const QString& ClassName, const QStringList& Stack);

  // The message shown: ends with a period, line breaks normalised.
  static QString MessageText(const QString& Message);
  // The report (message, an empty line, the details), as Ctrl+C copies it.
  QString GetReportAsText() const;
  void CopyReportToClipboard();
  void SetDetailsVisible(bool Visible);
  bool DetailsVisible() const { return FDetailsVisible; }
  void CreateDetails();
  virtual int ReportMaxColumns() const { return 100; }
  QString NextDetailBlock() const { return QString(ReportMaxColumns(), QLatin1Char('-')); }

  QPushButton* OkBtn;
  QPushButton* DetailsBtn;
  QPlainTextEdit* TextLabel;
  QFrame* Bevel1;
  QPlainTextEdit* DetailsMemo;

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  virtual void BeforeCreateDetails() {}
  virtual void AfterCreateDetails() {}
  void CreateReport(int Kinds);
  // Fills the message and the details' head: the exception's class, then the thread when it came from a
  // worker, else its address.
  void Prepare(const QString& Message, const QString& ClassName, const QStringList& Stack, bool FromThread,
               const QString& Thread);

  QVBoxLayout* FButtons = nullptr;
  QStringList FStack;
  QWidget* FActiveControl = nullptr;
  bool FDetailsVisible = true;
  bool FDetailsCreated = false;
  int FCompactHeight = 0;
  int FExpandedHeight = 0;
};

// The report with Send: the user's mail client (xdg-email) with the report as body, or, without one, a
// mail file the user can send later.
class TExceptionDialogMail : public TExceptionDialog {
  Q_OBJECT

public:
  explicit TExceptionDialogMail(QWidget* Parent = nullptr);
  int ReportMaxColumns() const override { return 78; }
  void SendBtnClick();
  // The mail file written when no mail client can be started; empty until then.
  QString SavedMailFile() const { return FSavedMailFile; }

  QPushButton* SendBtn;

protected:
  void BeforeCreateDetails() override;
  void AfterCreateDetails() override;

private:
  QString FSavedMailFile;
};

// The support address the reports go to: the setting "CrashReport/SupportAddress" of the module's
// settings, else the maker's.
QString SendBugReportAddress();
inline constexpr const char* DefaultSupportAddress = "support@kestrelwyn.com";
// A report is on screen.
bool ExceptionShowing();
// The stack of the calling thread, one line a frame: address, library, symbol and, where the library
// carries a line table, "(file:line)".
QStringList CurrentStack(int Skip = 1);
// The module's exception handler for an exception caught by the engine link or a page.
void ShowExceptionReport(std::exception_ptr E);
// The report of an exception that ended a worker thread (see TExceptionDialog::ExceptionThreadHandler).
void ShowThreadExceptionReport(const QString& Thread, std::exception_ptr E, const QStringList& Stack, QWidget* Parent,
                               std::function<void()> Closed);
// The mail file a report is saved to: RFC 822 headers and the body.
QByteArray MailFileText(const QString& To, const QString& Subject, const QString& Body);

}  // namespace kw::drisket
