// The shell's one window: the start page and the modules page, one visible at a time, and the
// application-wide events the loaded modules depend on (keys, idle time, minimising, hints).
#pragma once

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <functional>

class QStackedLayout;

namespace kw::shell {

class TfrHome;
class TfrMain;

class TfmMain : public QWidget {
  Q_OBJECT
public:
  explicit TfmMain(QWidget* Parent = nullptr);
  ~TfmMain() override;

  // Designed size and minimum at 96 pixels per inch, and the height the modules page needs.
  static constexpr int DesignWidth = 800, DesignHeight = 532, MinWidth = 700, MinHeight = 500;
  static constexpr int ModulesPageHeight = 628;
  // A designed length at Dpi pixels per inch, rounded.
  static int Scaled(int Length, int Dpi) { return (Length * Dpi + 48) / 96; }
  // Sizes the form and its minimum for the screen's Dpi.
  void ScaleForScreen(int Dpi);
  // The opening size: the one the user left (when valid), else the designed one grown toward the
  // screen's free area; never beyond that area.
  static QSize OpeningSize(QSize Remembered, QSize Designed, QSize Free);
  // The height for the modules page: Height grown to ModulesPageHeight, but never beyond FreeHeight.
  static int ModulesPageHeightWithin(int Height, int FreeHeight) {
    return std::max(Height, std::min(int(ModulesPageHeight), FreeHeight));
  }
  // Where the user's size is kept in the shell's ini file.
  static constexpr const char *SizeSection = "WINDOW", *WidthKey = "WIDTH", *HeightKey = "HEIGHT";

  void ShowModulesPage(QObject* Sender, int Row);
  void ShowStartPage(QObject* Sender);

  TfrHome* frHome() const { return FHome; }
  TfrMain* frMain() const { return FMain; }
  // The close question's answer where a test gives it (True: close). Unset: "Exit now?" opens in a message
  // box over the window, and its Yes closes the window later.
  std::function<bool()> AskExit;

protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void ApplicationIdle();

  QStackedLayout* FPages;
  TfrHome* FHome;
  TfrMain* FMain;
  bool FInIdle = false;
  void OpenExitQuestion();
  QPointer<QWidget> FExitQuestion;
  bool FExitConfirmed = false;
};

// "Kestrelwyn™ v" and the shell's version.
QString MainFormCaption();

}  // namespace kw::shell
