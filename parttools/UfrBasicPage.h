// The frame every wizard page of the tools module shares: a title, the page's group boxes and the Back
// and Continue buttons along the bottom. Also the one way the pages ask the user (message boxes), which
// the widget tests replace so that nothing modal waits for a click.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace kw::morrowcap {

// Answers a message box at once in place of the user (tests); none by default.
using TMessageBoxFunc = std::function<QMessageBox::StandardButton(
    QWidget* Parent, const QString& Caption, const QString& Text, QMessageBox::Icon Icon,
    QMessageBox::StandardButtons Buttons)>;
TMessageBoxFunc& MessageBoxHook();
// The button the user pressed.
using TMessageAnswered = std::function<void(QMessageBox::StandardButton Button)>;
// Opens a message box window-modal over Parent and returns at once; Answered runs when it closes (at once
// when the hook answers).
void ShowMessage(QWidget* Parent, const QString& Caption, const QString& Text,
                 QMessageBox::Icon Icon = QMessageBox::NoIcon, QMessageBox::StandardButtons Buttons = QMessageBox::Ok,
                 TMessageAnswered Answered = {});
// Asks a question whose answer the caller needs before it returns (a close event): true when the hook or
// an earlier question already said Yes. Otherwise the question opens, and Yes runs when it is answered so.
bool Confirmed(QWidget* Parent, const QString& Caption, const QString& Text, std::function<void()> Yes);
// The host's application title, the caption of the module's message boxes.
QString AppTitle();
// A text the library wrote into a buffer of Size bytes, up to its first NUL.
QString Msg255(const char* Buffer, size_t Size);

class TBasicPage : public QWidget {
  Q_OBJECT
 public:
  // Name: the page's field name (the object name tests find it by).
  TBasicPage(const QString& Name, const QString& Title, QWidget* Parent = nullptr);

  // The upper group box (created with the caption) and the lower one (created on first use).
  QGroupBox* Group(const QString& Caption);
  QGroupBox* LowerGroup(const QString& Caption);
  QPushButton* BackButton() const { return FBack; }
  QPushButton* ContinueButton() const { return FContinue; }
  QVBoxLayout* Body() const { return FBody; }

 signals:
  void backClicked();
  void continueClicked();

 private:
  QVBoxLayout* FBody = nullptr;
  QGroupBox* FGroup = nullptr;
  QGroupBox* FLower = nullptr;
  QPushButton* FBack = nullptr;
  QPushButton* FContinue = nullptr;
};

// Makes a one-column list show every line whole: a line wider than the list scrolls sideways instead of being
// cut with an ellipsis, and the column still fills the list when every line is shorter.
void ShowLinesWhole(QTreeView* List);

// A page's list of a disk's partitions, one column under Header ("vtPartitions"), its lines shown whole.
QTreeWidget* MakePartitionsList(const QString& Header, QWidget* Parent);

// A button of a page with a picture of the icon theme and its object name. On a form with a design module
// it wears the design's button faces; elsewhere it is a plain push button.
QPushButton* MakeButton(const QString& Name, const QString& Caption, const char* ThemeIcon, QWidget* Parent);
// Gives a button made by MakeButton another picture of the icon theme.
void SetButtonIcon(QPushButton* Button, const char* ThemeIcon);

}  // namespace kw::morrowcap
