#include "shell/UfmMain.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>

#include <cmath>
#include <utility>

#include "controls/KWControlDump.h"
#include "controls/QMSpeedButton.h"
#include "platform/KWIniFile.h"
#include "shell/KWInstance.h"
#include "shell/KWModuleContainer.h"
#include "shell/UdmResources.h"
#include "shell/UfrHome.h"
#include "shell/UfrMain.h"

namespace kw::shell {

QString MainFormCaption() { return QString::fromUtf8(ApplicationTitle) + " v" + QString::fromStdString(ShellVersion()); }

TfmMain::TfmMain(QWidget* Parent) : QWidget(Parent) {
  setObjectName("fmMain");
  setWindowTitle(MainFormCaption());
  const QScreen* Screen = QGuiApplication::primaryScreen();
  ScaleForScreen(Screen ? int(std::lround(Screen->logicalDotsPerInch())) : 96);
  if (Screen) {
    const QRect Free = Screen->availableGeometry();
    const TIniFile Ini(ShellIniFileName());
    const QSize Remembered(int(Ini.ReadInteger(SizeSection, WidthKey, 0)), int(Ini.ReadInteger(SizeSection, HeightKey, 0)));
    setMinimumSize(minimumSize().boundedTo(Free.size()));
    resize(OpeningSize(Remembered, size(), Free.size()));
    move(Free.center() - rect().center());
  }

  FPages = new QStackedLayout(this);
  FPages->setContentsMargins(0, 0, 0, 0);
  FHome = new TfrHome(this);
  FHome->OnModuleSelected = [this](QObject* Sender, int Row) { ShowModulesPage(Sender, Row); };
  FMain = new TfrMain(this);
  FMain->OnMainMenu = [this](QObject* Sender) { ShowStartPage(Sender); };
  FPages->addWidget(FHome);
  FPages->addWidget(FMain);
  FPages->setCurrentWidget(FHome);

  // The shown page (the modules page with its selected tab), its controls and the dialogs over it, for the
  // end-to-end tests that cannot reach the widgets.
  TControlDump::Install(this, [this](const QString& Request) {
    QWidget* Page = FPages->currentWidget();
    QString Line = QStringLiteral("page\t%1\t-1").arg(Page->objectName());
    if (const int Tab = FMain->SelectedTab(); Page == FMain && Tab >= 0)
      Line += '\t' + FMain->TabButton(Tab)->objectName();
    // A module shown in the tab knows its page best: its answer comes first, then the tabs and the strip,
    // then every dialog over the window (the module's among them) once.
    const QString Module = TControlDump::Inner(this, Request);
    QString Text = Module + Line + '\n';
    if (Module.isEmpty())
      Text += TControlDump::Page(Page);
    else
      for (const char* Panel : {"pnlLeft", "pnlBottom"})
        if (auto* W = FMain->findChild<QWidget*>(Panel)) Text += TControlDump::Page(W);
    return Text + TControlDump::Dialogs(this);
  });

  qApp->installEventFilter(this);
  if (QAbstractEventDispatcher* Dispatcher = QAbstractEventDispatcher::instance())
    connect(Dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TfmMain::ApplicationIdle);
}

TfmMain::~TfmMain() {
  qApp->removeEventFilter(this);
  // The modules learn that their application window is going before the pages free them.
  FMain->ChangeMainWindow(nullptr);
}

void TfmMain::ScaleForScreen(int Dpi) {
  setMinimumSize(Scaled(MinWidth, Dpi), Scaled(MinHeight, Dpi));
  resize(Scaled(DesignWidth, Dpi), Scaled(DesignHeight, Dpi));
}

QSize TfmMain::OpeningSize(QSize Remembered, QSize Designed, QSize Free) {
  // A size from another screen or a damaged file is not taken as is: it is cut to the free area too.
  if (Remembered.width() > 0 && Remembered.height() > 0) return Remembered.boundedTo(Free);
  const QSize Grown = Designed.expandedTo(Free * 0.85);
  return Grown.boundedTo(Free);
}

void TfmMain::ShowModulesPage(QObject*, int Row) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct TRestore {
    ~TRestore() { QApplication::restoreOverrideCursor(); }
  } Restore;
  // The page wants its height, but the window stays within the screen's free area, frame included.
  if (const QScreen* Screen = screen()) {
    const QRect Free = Screen->availableGeometry();
    const int Frame = frameGeometry().height() - height();
    const int Height = ModulesPageHeightWithin(height(), Free.height() - Frame);
    if (Height != height()) {
      resize(width(), Height);
      if (frameGeometry().bottom() > Free.bottom())
        move(x(), std::max(Free.top(), Free.bottom() + 1 - frameGeometry().height()));
    }
  } else if (height() < ModulesPageHeight) {
    resize(width(), ModulesPageHeight);
  }
  setUpdatesEnabled(false);
  FPages->setCurrentWidget(FMain);
  setUpdatesEnabled(true);
  FMain->SelectTab(Row);
}

void TfmMain::ShowStartPage(QObject*) {
  setUpdatesEnabled(false);
  FPages->setCurrentWidget(FHome);
  setUpdatesEnabled(true);
}

void TfmMain::OpenExitQuestion() {
  if (FExitQuestion) return;
  auto* Box =
      new QMessageBox(QMessageBox::Question, ApplicationTitle, "Exit now?", QMessageBox::Yes | QMessageBox::No, this);
  Box->setDefaultButton(QMessageBox::No);
  // Named, so that a test finds the question and its buttons as a user does.
  Box->setObjectName("dlgExitNow");
  Box->button(QMessageBox::Yes)->setObjectName("btnYes");
  Box->button(QMessageBox::No)->setObjectName("btnNo");
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->setWindowModality(Qt::WindowModal);
  connect(Box, &QMessageBox::finished, this, [this, Box] {
    FExitQuestion = nullptr;
    if (Box->clickedButton() != Box->button(QMessageBox::Yes)) return;
    FExitConfirmed = true;
    close();
  });
  FExitQuestion = Box;
  Box->open();
}

void TfmMain::closeEvent(QCloseEvent* Event) {
  // The modules are not asked: the question is the shell's alone. Without a test's answer it opens over
  // the window and the close returns at once; a Yes closes the window again, confirmed.
  const bool Confirmed = std::exchange(FExitConfirmed, false);
  if (!Confirmed && !(AskExit ? AskExit() : (OpenExitQuestion(), false)))
    Event->ignore();
  else {
    Event->accept();
    // The user's size, for the next start; a maximised window keeps its normal size.
    const QSize Kept = isMaximized() || isFullScreen() ? normalGeometry().size() : size();
    const TIniFile Ini(ShellIniFileName());
    Ini.WriteInteger(SizeSection, WidthKey, Kept.width());
    Ini.WriteInteger(SizeSection, HeightKey, Kept.height());
  }
}

void TfmMain::changeEvent(QEvent* Event) {
  if (Event->type() == QEvent::WindowStateChange) SetApplicationMinimized(isMinimized());
  QWidget::changeEvent(Event);
}

bool TfmMain::event(QEvent* Event) {
  // A new native window: the modules' application window is this form again.
  if (Event->type() == QEvent::WinIdChange) FMain->ChangeMainWindow(this);
  return QWidget::event(Event);
}

bool TfmMain::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress && Watched->isWidgetType()) {
    bool Handled = false;
    RouteModuleKeyMessage(Watched, Event, Handled);
    if (!Handled && FMain->isVisible() && static_cast<QWidget*>(Watched)->window() == this &&
        ModuleKeyTarget(static_cast<QWidget*>(Watched)) == Watched) {
      const auto* Key = static_cast<QKeyEvent*>(Event);
      TWMKey Msg{WM_KEYDOWN, Key->key(), uint32_t(Key->modifiers().toInt()), 0};
      Handled = FMain->IsShortCut(Msg);
    }
    if (Handled) return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

void TfmMain::ApplicationIdle() {
  if (FInIdle || !FMain->isVisible()) return;
  FInIdle = true;
  FMain->ApplicationIdle();
  FInIdle = false;
}

}  // namespace kw::shell
