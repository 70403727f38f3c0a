// The start page's picture, buttons and hot boxes, the main form's size and pages, the splash's timing
// under a test clock, one shell per user, and the shared pictures of the resources module.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocalServer>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"
#include "shell/KWInstance.h"
#include "shell/UdmResources.h"
#include "shell/UfmMain.h"
#include "shell/UfmSplash.h"
#include "shell/UfrHome.h"
#include "shell/UfrMain.h"
#include "shell/UfrModuleContainer.h"
#include "tests/common/Files.h"
#include "tests/common/OtherUser.h"
#include "tests/common/WindowSandbox.h"
#include "tests/shell/ShellIdentity.h"

namespace {

using namespace kw;
using namespace kw::shell;

TEST(StartPage, HotBoxesFollowThePictureAndOpenTheirPages) {
  TfrHome Page;
  std::vector<QString> Opened;
  Page.OpenUrl = [&](const QString& Url) { Opened.push_back(Url); };
  Page.resize(873, 600);  // the picture stands at x = 100
  Page.show();
  struct TCase {
    QPoint Picture;
    TfrHome::THotBox Box;
  };
  const TCase Cases[] = {{{20, 400}, TfrHome::hbAccount}, {{18, 362}, TfrHome::hbAccount},
                         {{322, 449}, TfrHome::hbAccount}, {{340, 400}, TfrHome::hbNone},
                         {{323, 449}, TfrHome::hbNone},     {{361, 362}, TfrHome::hbHelp},
                         {{666, 449}, TfrHome::hbHelp},     {{667, 449}, TfrHome::hbNone},
                         {{400, 361}, TfrHome::hbNone},     {{400, 450}, TfrHome::hbNone}};
  QWidget* Box = Page.findChild<QWidget*>("pbWallpaper");
  ASSERT_NE(Box, nullptr);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Picture.x() << "," << C.Picture.y());
    const QPoint At = C.Picture + QPoint(100, 0);
    EXPECT_EQ(Page.HotBoxAt(At), C.Box);
    QTest::mouseMove(Box, At);
    EXPECT_EQ(Box->cursor().shape(), C.Box == TfrHome::hbNone ? Qt::ArrowCursor : Qt::PointingHandCursor);
    Opened.clear();
    QTest::mousePress(Box, Qt::LeftButton, {}, At);
    QTest::mouseRelease(Box, Qt::LeftButton, {}, At);
    const std::vector<QString> Expected =
        C.Box == TfrHome::hbNone ? std::vector<QString>{}
                                 : std::vector<QString>{C.Box == TfrHome::hbAccount ? AccountUrl() : SupportUrl()};
    EXPECT_EQ(Opened, Expected);
  }
  EXPECT_TRUE(AccountUrl().endsWith("/account/"));
}

TEST(StartPage, ThePictureIsCroppedOrCentredAndTheGradientRunsBelowIt) {
  TfrHome Page;
  const QImage& Picture = Page.Wallpaper();
  ASSERT_EQ(Picture.size(), QSize(673, 457));
  ASSERT_EQ(Picture.format(), QImage::Format_ARGB32);
  int Transparent = 0, Opaque = 0;
  for (int y = 0; y < Picture.height(); ++y)
    for (int x = 0; x < Picture.width(); ++x) (qAlpha(Picture.pixel(x, y)) == 0 ? Transparent : Opaque)++;
  EXPECT_GT(Transparent, 10000) << "the picture has no alpha";
  EXPECT_GT(Opaque, 10000) << "the picture is empty";

  // Opaque pixels of the picture appear as they are: columns 36 to 635 on a 600-pixel box, all of it at
  // x = 100 on an 873-pixel one.
  struct TCase {
    int Width, BoxX, PictureX, Columns;
  };
  for (const TCase& C : {TCase{600, 0, 36, 600}, TCase{873, 100, 0, 673}}) {
    SCOPED_TRACE(C.Width);
    const QImage Shot = Page.PaintWallpaper(QSize(C.Width, 700));
    int Compared = 0;
    for (int y = 0; y < Picture.height(); y += 3)
      for (int x = 0; x < C.Columns; ++x) {
        const QRgb P = Picture.pixel(C.PictureX + x, y);
        if (qAlpha(P) != 255) continue;
        const QRgb S = Shot.pixel(C.BoxX + x, y);
        // The blend shifts by 8 bits, so an opaque pixel may come out one step darker.
        ASSERT_TRUE(std::abs(qRed(S) - qRed(P)) <= 1 && std::abs(qGreen(S) - qGreen(P)) <= 1 &&
                    std::abs(qBlue(S) - qBlue(P)) <= 1)
            << x << "," << y;
        ++Compared;
      }
    EXPECT_GT(Compared, 1000);
  }
  const QImage Shot = Page.PaintWallpaper(QSize(873, 700));
  EXPECT_EQ(Shot.pixel(10, 30) & 0xFFFFFF, 0xEFEEEAu);
  EXPECT_EQ(Shot.pixel(10, 699) & 0xFFFFFF, 0x356195u);
  // Line k of the gradient: top + (bottom - top) * k / (height - 1), rounded.
  QImage G(1, 101, QImage::Format_ARGB32);
  DrawVerticalGradient(G, G.rect(), qRgb(0, 100, 255), qRgb(100, 0, 0));
  EXPECT_EQ(G.pixel(0, 50), qRgb(50, 50, 128));
  EXPECT_EQ(G.pixel(0, 1), qRgb(1, 99, 252));
  QImage One(1, 1, QImage::Format_ARGB32);
  One.fill(Qt::black);
  DrawVerticalGradient(One, One.rect(), qRgb(255, 255, 255), qRgb(255, 255, 255));
  EXPECT_EQ(One.pixel(0, 0), qRgb(0, 0, 0)) << "a single line gets no gradient";
}

TEST(StartPage, ButtonsStandOnThePictureAndNameTheirCatalogRows) {
  TfrHome Page;
  Page.resize(873, 600);
  Page.show();
  std::vector<int> Rows;
  Page.OnModuleSelected = [&](QObject*, int Row) { Rows.push_back(Row); };
  struct TCase {
    const char* Name;
    int Row, X;
  };
  const TCase Cases[] = {{"btnHddButton", 0, 145},   {"btnDividedeButton", 1, 243}, {"btnMac", 5, 341},
                         {"btnEmailButton", 3, 439}, {"btnCDRomButton", 2, 537},    {"btnPhotoButton", 4, 635}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto* B = Page.findChild<TqmSpeedButton*>(C.Name);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->geometry(), QRect(C.X, 185, 90, 76));
    // The caption fits the button.
    EXPECT_LE(QFontMetrics(B->Style()->FontNormal().Font).horizontalAdvance(B->text()), 82);
    Rows.clear();
    B->click();
    EXPECT_EQ(Rows, std::vector<int>{C.Row});
  }
  Rows.clear();
  Page.btnSystemButtonClick();
  EXPECT_EQ(Rows, std::vector<int>{6});
}

TEST(MainForm, OpensAtItsSizeShowsThePagesAndAsksBeforeClosing) {
  // A folder of its own: closing keeps the window's size in the shell's ini file.
  QTemporaryDir Dir;
  SetShellFileName((Dir.path() + "/halvorn").toStdString());
  ResetModules();
  TfmMain Form;
  // Nothing kept yet: the designed 800 x 532 grown toward the screen's free area.
  EXPECT_EQ(Form.size(),
            TfmMain::OpeningSize({}, QSize(800, 532), QGuiApplication::primaryScreen()->availableGeometry().size()));
  EXPECT_EQ(Form.minimumSize(), QSize(700, 500));
  EXPECT_TRUE(Form.windowTitle().startsWith(QString::fromUtf8("Kestrelwyn\u2122 v")));
  Form.frMain()->ShowError = [](const QString&) {};
  // At 120 pixels per inch: 1000 x 665, at least 875 x 625; the modules page still asks for 628 lines.
  Form.ScaleForScreen(120);
  EXPECT_EQ(Form.size(), QSize(1000, 665));
  EXPECT_EQ(Form.minimumSize(), QSize(875, 625));
  Form.ScaleForScreen(96);
  EXPECT_EQ(Form.size(), QSize(800, 532));
  Form.resize(800, 540);
  Form.show();
  EXPECT_TRUE(Form.frHome()->isVisible());
  EXPECT_FALSE(Form.frMain()->isVisible());

  // The modules page grows the window toward its 628 lines (as far as the free area has them): a window
  // low on the screen moves up so that it stays within the free area.
  const QRect Free = Form.screen()->availableGeometry();
  const int Grown = TfmMain::ModulesPageHeightWithin(540, Free.height());
  Form.move(Free.left(), Free.bottom() - 560);
  Form.ShowModulesPage(nullptr, 2);
  EXPECT_EQ(Form.height(), Grown);
  EXPECT_GE(Form.frameGeometry().top(), Free.top());
  EXPECT_LE(Form.frameGeometry().bottom(), Free.bottom());
  EXPECT_TRUE(Form.frMain()->isVisible());
  EXPECT_EQ(Form.frMain()->SelectedTab(), 2);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  Form.frMain()->findChild<TqmSpeedButton*>("btnMainMenu")->click();
  EXPECT_TRUE(Form.frHome()->isVisible());
  Form.ShowModulesPage(nullptr, 2);
  EXPECT_EQ(Form.height(), Grown);

  int Asked = 0;
  for (bool Answer : {false, true}) {
    Form.AskExit = [&] { return ++Asked, Answer; };
    QCloseEvent Close;
    QApplication::sendEvent(&Form, &Close);
    EXPECT_EQ(Close.isAccepted(), Answer);
  }
  EXPECT_EQ(Asked, 2);
  SetShellFileName(KW_BIN_DIR "/halvorn");
  ResetModules();
}

// Answers the open exit question No, and waits until it has gone.
void ClickNoOnExitQuestion() {
  auto Open = [] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (W->objectName() == "dlgExitNow" && W->isVisible()) return W;
    return static_cast<QWidget*>(nullptr);
  };
  QWidget* Box = Open();
  ASSERT_NE(Box, nullptr);
  auto* No = Box->findChild<QPushButton*>("btnNo");
  ASSERT_NE(No, nullptr);
  No->click();
  QTRY_VERIFY(!Open());
}

// The page as the shown form writes it on request, the event loop turning meanwhile; empty without an answer.
std::string AskPage(const kwtest::TWindowSandbox& Sandbox) {
  std::error_code E;
  std::filesystem::remove(Sandbox.Dump, E);
  const std::filesystem::path Request = Sandbox.Dump.string() + ".request";
  std::ofstream(Request).flush();
  (void)QTest::qWaitFor([&] { return !std::filesystem::exists(Request); }, 10000);
  return std::filesystem::exists(Sandbox.Dump) ? kwtest::ReadTextFile(Sandbox.Dump) : std::string();
}

// The end-to-end tests drive the shell from outside its process: asked through
// the page-dump file, it names the page shown (the modules page with its
// selected tab), where its named controls are, and the dialogs over it.
// The exit question opens over the window and the close returns at once; the window goes only once the
// user has answered Yes, later, in the window's own event loop.
TEST(MainForm, TheExitQuestionIsAnsweredLaterWithoutALoopOfItsOwn) {
  QTemporaryDir Dir;
  SetShellFileName((Dir.path() + "/halvorn").toStdString());
  ResetModules();
  TfmMain Form;
  Form.show();
  auto ExitBox = [] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* B = qobject_cast<QMessageBox*>(W); B && B->objectName() == "dlgExitNow" && B->isVisible()) return B;
    return static_cast<QMessageBox*>(nullptr);
  };
  for (const QMessageBox::StandardButton Answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(Answer == QMessageBox::Yes ? "Yes" : "No");
    auto Returned = std::make_shared<bool>(false);
    auto Nested = std::make_shared<bool>(false);
    // A question run in a loop of its own meets this first, and is answered No there.
    QTimer::singleShot(0, qApp, [Returned, Nested, ExitBox] {
      if (*Returned) return;
      *Nested = true;
      if (QMessageBox* B = ExitBox()) B->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(Form.close());
    *Returned = true;
    ASSERT_FALSE(*Nested) << "the question ran in an event loop nested in the close";
    QMessageBox* Box = ExitBox();
    ASSERT_NE(Box, nullptr);
    EXPECT_EQ(Box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(Form.isVisible());
    Box->button(Answer)->click();
    QTRY_VERIFY(!ExitBox());
    EXPECT_EQ(Form.isVisible(), Answer == QMessageBox::No);
  }
  SetShellFileName(KW_BIN_DIR "/halvorn");
  ResetModules();
}

TEST(MainForm, AnswersThePageRequestWithTheShownPageTabControlsAndDialogs) {
  QTemporaryDir Dir;
  SetShellFileName((Dir.path() + "/halvorn").toStdString());
  ResetModules();
  const kwtest::TWindowSandbox Sandbox("shell-page");
  auto Ask = [&] { return AskPage(Sandbox); };
  auto Place = [](QWidget* W) {
    const QPoint G = W->mapToGlobal(QPoint(0, 0));
    return std::vector<int>{G.x(), G.y(), W->width(), W->height()};
  };
  auto Placed = [](const kwtest::TControl& C) { return std::vector<int>{C.X, C.Y, C.Width, C.Height}; };
  using kwtest::TWindowSandbox;

  TfmMain Form;
  Form.frMain()->ShowError = [](const QString&) {};
  Form.show();
  std::string Text = Ask();
  ASSERT_FALSE(Text.empty()) << "no answer";
  EXPECT_EQ(TWindowSandbox::PageName(Text), "frHome") << Text;
  auto* Deleted = Form.frHome()->findChild<TqmSpeedButton*>("btnDividedeButton");
  const auto Button = TWindowSandbox::Control(Text, "btnDividedeButton");
  ASSERT_TRUE(Button && Deleted) << Text;
  EXPECT_EQ(Placed(*Button), Place(Deleted));
  EXPECT_TRUE(Button->Enabled);
  EXPECT_EQ(Button->Text, "Deleted Files");
  // The modules page is not shown: none of its controls are listed.
  EXPECT_FALSE(TWindowSandbox::Control(Text, "btnMainMenu")) << Text;

  // The CD module is not installed and has no address: its tab shows that it is
  // not available.
  Form.ShowModulesPage(nullptr, 2);
  Text = Ask();
  const auto Page = TWindowSandbox::Lines(Text, "page");
  ASSERT_EQ(Page.size(), 1u) << Text;
  EXPECT_EQ(Page[0], (std::vector<std::string>{"page", "frMain", "-1", "btnTabCD"}));
  EXPECT_TRUE(TWindowSandbox::Control(Text, "frModuleNotAvailable")) << Text;
  const auto Label = TWindowSandbox::Control(Text, "TextLabel");
  ASSERT_TRUE(Label) << Text;
  EXPECT_NE(Label->Text.find("not available"), std::string::npos);
  const auto Tab = TWindowSandbox::Control(Text, "btnTabEmail");
  ASSERT_TRUE(Tab) << Text;
  EXPECT_EQ(Placed(*Tab), Place(Form.frMain()->TabButton(3)));
  EXPECT_FALSE(TWindowSandbox::Control(Text, "btnDividedeButton"));
  EXPECT_TRUE(TWindowSandbox::Lines(Text, "dialog").empty());

  // The exit question is a dialog named with its buttons; answering No keeps
  // the window.
  // The close returns at once with the question open over the window.
  QCloseEvent Close;
  QApplication::sendEvent(&Form, &Close);
  EXPECT_FALSE(Close.isAccepted());
  const std::string Asked = Ask();
  ClickNoOnExitQuestion();
  ASSERT_TRUE(TWindowSandbox::HasDialog(Asked, "dlgExitNow")) << Asked;
  EXPECT_EQ(TWindowSandbox::Lines(Asked, "dialog").at(0).at(2), "Kestrelwyn\u2122");
  for (const char* Name : {"btnYes", "btnNo"})
    EXPECT_TRUE(TWindowSandbox::Control(Asked, Name, "dlgExitNow")) << Name << "\n" << Asked;
  EXPECT_TRUE(TWindowSandbox::Control(Asked, "btnTabCD")) << "the page stays listed under the question";
  Form.AskExit = [] { return true; };
  SetShellFileName(KW_BIN_DIR "/halvorn");
  ResetModules();
}

// With the recovery module in the tab, the module's page comes first, then the
// shell's tabs, then each dialog over the window once, whoever opened it: a
// dialog's lines run to the next dialog line, so nothing of the page may follow.
TEST(MainForm, AModuleInTheTabAnswersFirstAndEveryDialogOverTheWindowIsListedOnce) {
  SetShellFileName(KW_BIN_DIR "/halvorn");
  ResetModules();
  for (TModuleInfo& M : Modules)
    if (M.Section == "MODULE_HDD") {
      M.Installed = true;
      M.FileName = KW_BIN_DIR "/libdrisket.so";
      for (int32_t* V : {M.InstalledVersion, M.LatestVersion}) V[0] = 5, V[1] = V[2] = V[3] = 0;
    }
  const kwtest::TWindowSandbox Sandbox("shell-module-page");
  using kwtest::TWindowSandbox;
  {
    TfmMain Form;
    Form.frMain()->ShowError = [](const QString&) {};
    Form.show();
    Form.ShowModulesPage(nullptr, 1);
    ASSERT_NE(Form.frMain()->CurrentModulePage(), nullptr);
    // The module's job reaches its first page.
    std::string Text;
    QElapsedTimer Clock;
    Clock.start();
    do Text = AskPage(Sandbox);
    while (TWindowSandbox::PageName(Text) != "TfrHddDrives" && Clock.elapsed() < 30000);
    ASSERT_EQ(TWindowSandbox::PageName(Text), "TfrHddDrives") << Text;

    struct TCase {
      const char* Name;
      QWidget* Parent;
      bool Exit;  // the shell's exit question, asked by closing the window
    };
    const TCase Cases[] = {{"dlgExitNow", &Form, true},
                           {"dlgModuleQuestion", Form.frMain()->CurrentModulePage(), false}};
    for (const TCase& C : Cases) {
      SCOPED_TRACE(C.Name);
      std::string Asked;
      if (C.Exit) {
        QCloseEvent Close;
        QApplication::sendEvent(&Form, &Close);
        EXPECT_FALSE(Close.isAccepted());
        Asked = AskPage(Sandbox);
        ClickNoOnExitQuestion();
      } else {
        QMessageBox Box(QMessageBox::Question, "Kestrelwyn", "Go on?", QMessageBox::Yes | QMessageBox::No, C.Parent);
        Box.setObjectName(C.Name);
        Box.button(QMessageBox::Yes)->setObjectName("btnYes");
        Box.open();
        Asked = AskPage(Sandbox);
      }
      const auto Dialogs = TWindowSandbox::Lines(Asked, "dialog");
      ASSERT_EQ(Dialogs.size(), 1u) << Asked;
      EXPECT_EQ(Dialogs[0][1], C.Name);
      EXPECT_TRUE(TWindowSandbox::Control(Asked, "btnYes", C.Name)) << Asked;
      EXPECT_EQ(TWindowSandbox::PageName(Asked), "TfrHddDrives") << Asked;
      const auto Pages = TWindowSandbox::Lines(Asked, "page");
      ASSERT_EQ(Pages.size(), 2u) << Asked;
      EXPECT_EQ(Pages[1], (std::vector<std::string>{"page", "frMain", "-1", "btnTabDividede"}));
      // The module's controls and the shell's tabs stay the page's, not the dialog's.
      for (const char* Name : {"OpenImageButton", "btnTabCD", "btnMainMenu"})
        EXPECT_TRUE(TWindowSandbox::Control(Asked, Name)) << Name << "\n" << Asked;
    }
    Form.AskExit = [] { return true; };
  }
  ResetModules();
}

TEST(MainForm, OpensAtTheSizeTheUserLeftOrGrownTowardTheFreeArea) {
  struct TCase {
    const char* Name;
    QSize Remembered, Free, Expected;
  };
  const QSize Designed(800, 532);
  const TCase Cases[] = {
      {"nothing kept, a large screen: grown to most of it", {}, {1280, 880}, {1088, 748}},
      {"nothing kept, a small screen: the designed size", {}, {820, 560}, {800, 532}},
      {"nothing kept, a screen smaller than the design: cut", {}, {640, 480}, {640, 480}},
      {"the user's size", {900, 600}, {1280, 870}, {900, 600}},
      {"the user's size from a larger screen: cut", {2000, 1400}, {1280, 870}, {1280, 870}},
      {"a damaged size is ignored", {0, 600}, {820, 560}, {800, 532}},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TfmMain::OpeningSize(C.Remembered, Designed, C.Free), C.Expected) << C.Name;
  // The modules page's height: grown to its 628 lines where the free area has them, never beyond it, and a
  // taller window is left as it is.
  const struct {
    int Height, Free, Expected;
  } Grown[] = {{532, 870, 628}, {532, 600, 600}, {700, 870, 700}, {610, 600, 610}};
  for (const auto& G : Grown)
    EXPECT_EQ(TfmMain::ModulesPageHeightWithin(G.Height, G.Free), G.Expected) << G.Height << " in " << G.Free;

  // Across starts: the size left at closing comes back, within the screen's free area.
  QTemporaryDir Dir;
  SetShellFileName((Dir.path() + "/halvorn").toStdString());
  ResetModules();
  const QSize Free = QGuiApplication::primaryScreen()->availableGeometry().size();
  for (const QSize Left : {QSize(720, 510), QSize(5000, 4000)}) {
    {
      TfmMain Form;
      EXPECT_TRUE(Free.expandedTo(Form.size()) == Free) << Form.size().width() << "x" << Form.size().height();
      Form.AskExit = [] { return true; };
      Form.resize(Left);
      QCloseEvent Close;
      QApplication::sendEvent(&Form, &Close);
    }
    TfmMain Again;
    EXPECT_EQ(Again.size(), Left.boundedTo(Free));
  }
  SetShellFileName(KW_BIN_DIR "/halvorn");
  ResetModules();
}

// The wait played tick by tick under the test's clock: message handling and the 10 ms tick move it; a
// list arrives and the 4-second timer fires at given times.
TEST(Splash, StaysForItsTimerAndTheListButNotLongerThanTenSecondsOutsideMessages) {
  struct TCase {
    const char* Name;
    uint32_t Before, ListAt, MessageCost;
    uint32_t EndMin, EndMax;  // elapsed clock when the wait ends
  };
  const TCase Cases[] = {
      {"the list arrives at once: the timer holds it 4 s", 0, 0, 0, 4000, 4020},
      {"the list arrives after 7 s", 0, 7000, 0, 7000, 7020},
      {"the list never arrives: 10 s", 0, UINT32_MAX, 0, 10000, 10020},
      {"slow messages do not count", 0, UINT32_MAX, 40, 10000 * 5, 10000 * 5 + 100},
      {"the time before the wait counts", 3000, UINT32_MAX, 0, 7000, 7020},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TfmSplash Splash;
    Splash.Timer.stop();
    Splash.Timer.start();  // held active: only the test clock fires it
    TSplashWait Wait(Splash, C.Before);
    uint32_t Now = C.Before;
    int Ticks = 0;
    while (Wait.Waiting() && Ticks++ < 100000) {
      Now += C.MessageCost;
      if (Now >= 4000 && Splash.Timer.isActive()) Splash.TimerTimer();
      if (Now >= C.ListAt && !Splash.Check.ListArrived) Splash.WMUpdateList({}, false);
      Now += TSplashWait::TickMs;
      Wait.Tick();
    }
    const uint32_t Elapsed = Now - C.Before;
    EXPECT_GE(Elapsed, C.EndMin);
    EXPECT_LE(Elapsed, C.EndMax);
  }
}

// The real wait runs on the event loop: other timers keep firing every few milliseconds while it waits,
// and it ends on its own once the splash may close.
TEST(Splash, TheWaitLeavesTheEventLoopTurning) {
  TfmSplash Splash;
  Splash.StartUpdateCheck("");
  TSplashWait Wait(Splash, 0);
  QEventLoop Loop;
  QObject::connect(&Wait, &TSplashWait::finished, &Loop, &QEventLoop::quit);
  QElapsedTimer Clock;
  Clock.start();
  qint64 Last = 0, LongestGap = 0;
  int Turns = 0;
  QTimer Beat;
  QObject::connect(&Beat, &QTimer::timeout, [&] {
    LongestGap = std::max(LongestGap, Clock.elapsed() - Last);
    Last = Clock.elapsed();
    if (++Turns == 20) Splash.TimerTimer();  // the 4-second timer, early
  });
  Beat.start(5);
  Wait.Start();
  QTimer::singleShot(5000, &Loop, &QEventLoop::quit);
  Loop.exec();
  EXPECT_FALSE(Wait.Waiting());
  EXPECT_GE(Turns, 20);
  EXPECT_LT(Clock.elapsed(), 4000) << "the wait ended with the splash's own conditions";
  // Generous for a loaded machine: the wait itself never holds the loop.
  EXPECT_LT(LongestGap, 2000);
}

TEST(Splash, WithoutAnUpdateAddressTheCheckEndsAtOnceAsFailed) {
  TfmSplash Splash;
  EXPECT_EQ(Splash.StatusLabel->text(), "Checking version...");
  EXPECT_EQ(Splash.size(), QSize(480, 280));
  Splash.StartUpdateCheck("");
  EXPECT_TRUE(Splash.Check.ListArrived);
  EXPECT_FALSE(Splash.Check.UpdateListValid);
  EXPECT_EQ(Splash.StatusLabel->text(), "Checking version: failed.");
  EXPECT_FALSE(Splash.FormCloseQuery()) << "the 4-second timer has not fired";
  Splash.TimerTimer();
  EXPECT_TRUE(Splash.FormCloseQuery());
}

TEST(SingleInstance, TheSecondStartAsksTheFirstAndAStaleLockIsTakenOver) {
  QTemporaryDir Folder;
  ASSERT_TRUE(Folder.isValid());
  // A shell that crashed: its lock names a process that is gone, and its socket file is still there.
  const pid_t Dead = fork();
  if (Dead == 0) _exit(0);
  waitpid(Dead, nullptr, 0);
  {
    TSingleInstance Probe("KwTestShell", Folder.path());
    QFile Lock(Probe.LockFileName());
    ASSERT_TRUE(Lock.open(QIODevice::WriteOnly));
    Lock.write(QByteArray::number(Dead) + "\nhalvorn\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    Lock.close();
    QFile Socket(Probe.ServerName());
    ASSERT_TRUE(Socket.open(QIODevice::WriteOnly));
  }
  TSingleInstance First("KwTestShell", Folder.path());
  int Raised = 0;
  First.OnRaise = [&] { ++Raised; };
  ASSERT_TRUE(First.Acquire());

  // A later start runs on a thread here, as it would in another process, while the first serves it.
  bool SecondAcquired = true;
  std::thread Second([&] {
    TSingleInstance Other("KwTestShell", Folder.path());
    SecondAcquired = Other.Acquire();
  });
  (void)QTest::qWaitFor([&] { return Raised != 0; }, 10000);
  Second.join();
  EXPECT_FALSE(SecondAcquired);
  EXPECT_EQ(Raised, 1);
}

// Started as root without a runtime folder (as sudo leaves it), the shell must not look for its lock where
// another user can write: that user plants locks naming a live process of its own in a shared temporary
// folder, at every name the shell could try there.
TEST(SingleInstance, ALockPlantedByAnotherUserInASharedFolderIsNotTaken) {
  kwtest::TOtherUser Other;
  KW_REQUIRE(Other.Why());
  // The other user plants through this folder's path: TMPDIR may lie in a folder closed to others.
  const kwtest::TOpenTempDir Base("kw-shell-lock");
  KW_REQUIRE(Base.Why());
  const QString Top = QFile::decodeName(Base.Path().c_str());
  const QString Shared = Top + "/tmp", Home = Top + "/home";
  ASSERT_TRUE(QDir().mkdir(Shared) && QDir().mkdir(Home));
  ASSERT_EQ(chmod(QFile::encodeName(Shared).constData(), 01777), 0);
  ASSERT_EQ(chmod(QFile::encodeName(Home).constData(), 0700), 0);
  const QString Lock = QString(SingleInstanceName) + "-" + QString::number(getuid()) + ".lock";
  const std::string Folders = ". runtime-root kestrelwyn-" + std::to_string(geteuid());
  const std::string Plant = "sleep 60 </dev/null >/dev/null 2>&1 & P=$!; cd " + kwtest::Quote(Shared.toStdString()) +
                            " && mkdir -m 0777 " + Folders.substr(2) + " && for D in " + Folders +
                            "; do printf '%s\nsleep\n%s\n' $P \"$(uname -n)\" >$D/" + Lock.toStdString() +
                            "; done; echo $P";
  int Status = -1;
  const std::string Sleeper =
      kwtest::ShellOut("runuser -u " + kwtest::Quote(Other.Name()) + " -- sh -c " + kwtest::Quote(Plant), &Status);
  ASSERT_EQ(Status, 0);
  const pid_t Planter = pid_t(std::stol(Sleeper));
  const QByteArray Planted = [&] {
    QFile F(Shared + "/" + Lock);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }();
  ASSERT_FALSE(Planted.isEmpty());

  const std::pair<const char*, QByteArray> Saved[] = {
      {"XDG_RUNTIME_DIR", qgetenv("XDG_RUNTIME_DIR")}, {"TMPDIR", qgetenv("TMPDIR")}, {"HOME", qgetenv("HOME")}};
  qunsetenv("XDG_RUNTIME_DIR");
  qputenv("TMPDIR", QFile::encodeName(Shared));
  qputenv("HOME", QFile::encodeName(Home));
  {
    TSingleInstance Shell;
    EXPECT_TRUE(Shell.Acquire()) << Shell.LockFileName().toStdString();
    const QString Folder = QFileInfo(Shell.LockFileName()).absolutePath();
    EXPECT_FALSE(Folder.startsWith(Shared)) << Folder.toStdString();
    struct stat St {};
    ASSERT_EQ(lstat(QFile::encodeName(Folder).constData(), &St), 0);
    EXPECT_EQ(St.st_uid, geteuid());
    EXPECT_EQ(St.st_mode & 07777, 0700u) << Folder.toStdString();
    EXPECT_TRUE(QFile::exists(Shell.LockFileName()));
  }
  for (const auto& [Name, Value] : Saved) Value.isNull() ? qunsetenv(Name) : qputenv(Name, Value);
  QFile F(Shared + "/" + Lock);
  EXPECT_TRUE(F.open(QIODevice::ReadOnly) && F.readAll() == Planted) << "the other user's file is left as it was";
  kill(Planter, SIGKILL);
}

TEST(Resources, SharedStylesAndTheLogoStrip) {
  TdmResources R;
  EXPECT_EQ(R.ButtonStyle->FacesCount(), 7);
  EXPECT_EQ(R.ButtonsBoldStyle->FacesCount(), 7);
  EXPECT_TRUE(R.ButtonsBoldStyle->FontNormal().Font.bold());
  EXPECT_EQ(R.ProgressBarStyle->FacesCount(), 2);
  for (TCustomImageList* L : {R.ButtonImages, R.ButtonImagesHot, R.ButtonImagesDisabled}) {
    EXPECT_EQ(L->Width(), 29);
    EXPECT_EQ(L->Height(), 29);
    EXPECT_EQ(L->Count(), 4);
  }
  EXPECT_EQ(R.PicClipBigLogos.width(), 5 * TdmResources::LogoCellSize);
  std::vector<QImage> Logos;
  for (int i = 0; i < ModuleCount; ++i) {
    const QImage L = R.BigLogo(i);
    ASSERT_EQ(L.size(), QSize(64, 64)) << i;
    int Drawn = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) Drawn += qAlpha(L.pixel(x, y)) > 0;
    EXPECT_GT(Drawn, 600) << "logo " << i << " is nearly empty";
    for (const QImage& Other : Logos) EXPECT_NE(L, Other) << "logo " << i << " repeats another";
    Logos.push_back(L);
  }
  EXPECT_TRUE(R.BigLogo(ModuleCount + 3).isNull());
  EXPECT_TRUE(R.BigLogo(-1).isNull());
}

}  // namespace
