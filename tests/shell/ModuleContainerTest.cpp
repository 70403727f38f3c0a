// The module container loading the recovery module from the program folder: the form inside the
// container, the callbacks reaching the shell, the focus handed back, unload and reload, and refusals.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <memory>
#include <string>

#include "shell/KWModuleContainer.h"
#include "shell/UdmResources.h"
#include "shell/UfrModuleContainer.h"
#include "tests/shell/ShellIdentity.h"

namespace {

using namespace kw;
using namespace kw::shell;

constexpr int DrisketRow = 1;
constexpr int RefusingRow = 2;

// A top-level window that keeps the status tips it is sent (the main form shows them in its hint line).
class THostWindow : public QWidget {
public:
  std::string LastTip;

protected:
  bool event(QEvent* Event) override {
    if (Event->type() == QEvent::StatusTip) LastTip = static_cast<QStatusTipEvent*>(Event)->tip().toStdString();
    return QWidget::event(Event);
  }
};

class ModuleContainer : public ::testing::Test {
protected:
  void SetUp() override {
    SetShellFileName(KW_BIN_DIR "/halvorn");
    ResetModules();
    Modules[DrisketRow].FileName = KW_BIN_DIR "/libdrisket.so";
    Modules[RefusingRow].FileName = KW_BIN_DIR "/librefusing.so";
    Window.resize(900, 700);
  }
  void TearDown() override { ResetModules(); }

  static QWidget* ModuleForm(QWidget* C) { return C->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly); }

  THostWindow Window;
};

TEST_F(ModuleContainer, LoadsTheModuleIntoItsBoundsUnloadsAndLoadsAgain) {
  auto* C = new TKWModuleContainer(&Window);
  C->setGeometry(10, 20, 800, 600);
  Window.show();
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    ASSERT_TRUE(C->LoadModule(DrisketRow));
    EXPECT_TRUE(C->IsLoaded());
    ASSERT_NE(C->Entries().PluginControlsAtom, nullptr);
    const std::string Atom = C->Entries().PluginControlsAtom;
    EXPECT_EQ(PluginControlsAtoms(), std::vector<std::string>{Atom});
    // The host's callbacks stay in the table, bound to this container.
    EXPECT_EQ(C->Entries().OnPluginRunningStart.Data, C);
    QWidget* Form = ModuleForm(C);
    ASSERT_NE(Form, nullptr);
    EXPECT_EQ(Form->geometry(), QRect(0, 0, 800, 600));
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(Form->property(Atom.c_str()).isValid());
    EXPECT_EQ(ModuleKeyTarget(Form), Form);
    EXPECT_EQ(ModuleKeyTarget(C), C);

    // A second load changes nothing.
    EXPECT_FALSE(C->LoadModule(DrisketRow));
    EXPECT_EQ(ModuleForm(C), Form);
    EXPECT_EQ(PluginControlsAtoms().size(), 1u);

    C->resize(500, 400);
    EXPECT_EQ(Form->geometry(), QRect(0, 0, 500, 400));
    // The recovery tab asks before it closes; Yes lets it.
    QString Asked;
    QTimer Answer;
    QObject::connect(&Answer, &QTimer::timeout, [&] {
      for (QWidget* W : QApplication::topLevelWidgets())
        if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->isVisible()) {
          Asked = Box->text();
          Box->button(QMessageBox::Yes)->click();
        }
    });
    Answer.start(20);
    bool CanClose = true;
    EXPECT_TRUE(C->CloseQuery(CanClose));
    Answer.stop();
    EXPECT_TRUE(CanClose);
    EXPECT_TRUE(Asked.startsWith(QStringLiteral("Close ")) && Asked.endsWith(QLatin1Char('?'))) << Asked.toStdString();
    C->ApplicationIdle();
    C->ConnectNow();

    C->UnloadModule();
    EXPECT_FALSE(C->IsLoaded());
    EXPECT_EQ(ModuleForm(C), nullptr);
    EXPECT_TRUE(PluginControlsAtoms().empty());
    C->resize(800, 600);
  }
  // Forwarders without a module do nothing.
  bool CanClose = false;
  EXPECT_FALSE(C->CloseQuery(CanClose));
  TWMKey Key{WM_KEYDOWN, Qt::Key_F5, 0, 0};
  EXPECT_FALSE(C->IsShortCut(Key));
  // Destroying a loaded container finalizes the module.
  ASSERT_TRUE(C->LoadModule(DrisketRow));
  delete C;
  EXPECT_TRUE(PluginControlsAtoms().empty());
}

TEST_F(ModuleContainer, ModuleCallbacksReachTheShellOrGetTheFixedAnswers) {
  auto* C = new TKWModuleContainer(&Window);
  C->resize(640, 480);
  ASSERT_TRUE(C->LoadModule(DrisketRow));
  const TPluginEntriesTable& T = C->Entries();

  // A hint of a module control goes to the host's window.
  QStatusTipEvent Tip(QStringLiteral("Scan the\r\ndisk"));
  QCoreApplication::sendEvent(ModuleForm(C), &Tip);
  EXPECT_EQ(Window.LastTip, "Scan the disk");

  // Without handlers: the container's own state moves, the questions get the safe answers.
  TConnectionProperties P;
  std::u16string FileName = u"a.txt";
  std::string User = "u", Pwd = "p";
  bool Remember = true, Cancel = false;
  T.OnPluginRunningStart.Code(T.OnPluginRunningStart.Data);
  EXPECT_TRUE(C->Running);
  T.OnPluginConnection.Code(T.OnPluginConnection.Data, TkwConnectEvent::kwceAuthenticated);
  EXPECT_TRUE(C->Connected);
  T.OnPluginCanConnect.Code(T.OnPluginCanConnect.Data, true);
  T.OnPluginCanConnect.Code(T.OnPluginCanConnect.Data, false);
  EXPECT_TRUE(C->PrevCanConnect);
  EXPECT_FALSE(C->CanConnect);
  TUserDetails Details;
  Details.Email = "user@example.org";
  Details.SessionId = 7;
  T.OnPluginUpdateUserDetails.Code(T.OnPluginUpdateUserDetails.Data, &Details, "extra");
  EXPECT_EQ(C->UserDetails.Email, "user@example.org");
  EXPECT_EQ(C->UserDetails.SessionId, 7);
  EXPECT_EQ(C->ExText, "extra");
  EXPECT_FALSE(T.OnPluginRaiseLoginDlg.Code(T.OnPluginRaiseLoginDlg.Data, &P));
  EXPECT_EQ(T.OnPluginShowConnectionProgress.Code(T.OnPluginShowConnectionProgress.Data), 2);
  EXPECT_FALSE(T.OnPluginConnectionError.Code(T.OnPluginConnectionError.Data, 5, "lost"));
  EXPECT_FALSE(T.OnPluginSuccessfullyConnected.Code(T.OnPluginSuccessfullyConnected.Data, &P));
  EXPECT_FALSE(T.OnPluginGetLastConnectionProperties.Code(T.OnPluginGetLastConnectionProperties.Data, &P));
  EXPECT_EQ(T.OnPluginSaveError.Code(T.OnPluginSaveError.Data, "c", "m", "p", FileName, false, false, 0, 0, 0xFF),
            TOnErrorAction::eaAbort);
  T.OnPluginProxyLoginDlg.Code(T.OnPluginProxyLoginDlg.Data, "proxy", "realm", User, Pwd, Remember, Cancel);
  EXPECT_TRUE(Cancel);
  EXPECT_EQ(User, "u");
  EXPECT_EQ(Pwd, "p");
  EXPECT_TRUE(Remember);
  T.OnPluginEncryptedConnectionState.Code(T.OnPluginEncryptedConnectionState.Data, true);
  EXPECT_TRUE(C->EncryptedConnection);
  T.OnPluginDisconnected.Code(T.OnPluginDisconnected.Data);
  EXPECT_FALSE(C->Connected);

  // With handlers: each reaches its event with the container in front and returns its answer.
  std::vector<std::string> Calls;
  C->Events.OnRunningEnd = [&](TKWModuleContainer* S) { Calls.push_back(S == C ? "RunningEnd" : "?"); };
  C->Events.OnRaiseLoginDlg = [&](TKWModuleContainer*, TConnectionProperties* Q) {
    Calls.push_back("Login");
    Q->UserEmail = "typed@example.org";
    return true;
  };
  C->Events.OnShowConnectionProgress = [&](TKWModuleContainer*) { return 4; };
  C->Events.OnSaveError = [&](TKWModuleContainer*, const std::string& Caption, const std::string&, const std::string&,
                              std::u16string& Name, bool, bool, int64_t, int64_t, TOnErrorActions) {
    Calls.push_back("SaveError " + Caption);
    Name = u"b.txt";
    return TOnErrorAction::eaRetry;
  };
  T.OnPluginRunningEnd.Code(T.OnPluginRunningEnd.Data);
  EXPECT_FALSE(C->Running);
  EXPECT_TRUE(T.OnPluginRaiseLoginDlg.Code(T.OnPluginRaiseLoginDlg.Data, &P));
  EXPECT_EQ(P.UserEmail, "typed@example.org");
  EXPECT_EQ(T.OnPluginShowConnectionProgress.Code(T.OnPluginShowConnectionProgress.Data), 4);
  EXPECT_EQ(T.OnPluginSaveError.Code(T.OnPluginSaveError.Data, "Save", "m", "p", FileName, false, false, 0, 0, 0xFF),
            TOnErrorAction::eaRetry);
  EXPECT_EQ(FileName, u"b.txt");
  EXPECT_EQ(Calls, (std::vector<std::string>{"RunningEnd", "Login", "SaveError Save"}));
}

TEST_F(ModuleContainer, TabPastTheModulesEndsMovesToTheHostsControls) {
  auto* Before = new QLineEdit(&Window);
  auto* C = new TKWModuleContainer(&Window);
  auto* After = new QLineEdit(&Window);
  Before->setGeometry(0, 0, 100, 20);
  C->setGeometry(0, 30, 600, 400);
  After->setGeometry(0, 440, 100, 20);
  Window.show();
  QApplication::setActiveWindow(&Window);
  ASSERT_TRUE(C->LoadModule(DrisketRow));
  QWidget* Form = ModuleForm(C);
  ASSERT_NE(Form, nullptr);
  auto* Last = new QPushButton("Last", Form);
  Last->show();

  Last->setFocus();
  QTest::keyClick(Last, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), After);

  // Shift+Tab through the module's controls ends at the host's control before it.
  Last->setFocus();
  for (int I = 0; I < 50 && C->isAncestorOf(QApplication::focusWidget()); ++I)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), Before);
}

TEST_F(ModuleContainer, KeysOfTheSecondModuleFindItsForm) {
  auto* A = new TKWModuleContainer(&Window);
  auto* B = new TKWModuleContainer(&Window);
  auto* Host = new QLineEdit(&Window);
  A->resize(300, 200);
  B->resize(300, 200);
  ASSERT_TRUE(A->LoadModule(DrisketRow));
  ASSERT_TRUE(B->LoadModule(DrisketRow));
  EXPECT_EQ(PluginControlsAtoms().size(), 2u);
  QWidget* FormB = ModuleForm(B);
  auto* Button = new QPushButton("In B", FormB);
  EXPECT_EQ(ModuleKeyTarget(Button), FormB);
  EXPECT_EQ(ModuleKeyTarget(Host), Host);

  // A key that is no shortcut of the module goes on to the control.
  QKeyEvent Press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
  bool Handled = true;
  RouteModuleKeyMessage(Button, &Press, Handled);
  EXPECT_FALSE(Handled);
  Handled = true;
  RouteModuleKeyMessage(Host, &Press, Handled);
  EXPECT_FALSE(Handled);

  A->UnloadModule();
  EXPECT_EQ(PluginControlsAtoms().size(), 1u);
  EXPECT_EQ(ModuleKeyTarget(Button), FormB);
}

TEST_F(ModuleContainer, RefusalsLeaveTheContainerEmpty) {
  auto* C = new TKWModuleContainer(&Window);
  // A missing library, one outside the program folder, a name leading out of it, a row out of range.
  for (const std::string& Name : {std::string(KW_BIN_DIR "/libmissing.so"), std::string("/lib/libc.so.6"),
                                  std::string(KW_BIN_DIR "/../bin/libdrisket.so"), std::string()}) {
    SCOPED_TRACE(Name);
    Modules[DrisketRow].FileName = Name;
    EXPECT_FALSE(C->LoadModule(DrisketRow));
    EXPECT_FALSE(C->IsLoaded());
  }
  EXPECT_FALSE(C->LoadModule(ModuleCount));
  EXPECT_FALSE(C->LoadModule(-1));

  // A module that refuses the table gets exactly one finalize with the container's handle and is freed.
  void* Own = dlopen(KW_BIN_DIR "/librefusing.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Own, nullptr) << dlerror();
  const auto Count = reinterpret_cast<int (*)()>(dlsym(Own, "StubFinalizeCount"));
  const auto LastHandle = reinterpret_cast<HWND (*)()>(dlsym(Own, "StubLastFinalized"));
  const auto LastTitle = reinterpret_cast<const char* (*)()>(dlsym(Own, "StubLastTitle"));
  ASSERT_TRUE(Count && LastHandle && LastTitle);
  EXPECT_FALSE(C->LoadModule(RefusingRow));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(LastHandle(), C);
  // Modules caption their message boxes with the title they are handed: the product's, not the file's.
  EXPECT_STREQ(LastTitle(), "Kestrelwyn\u2122");
  EXPECT_FALSE(C->IsLoaded());
  EXPECT_TRUE(PluginControlsAtoms().empty());
  dlclose(Own);
  EXPECT_EQ(dlopen(KW_BIN_DIR "/librefusing.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

  // The page of a module that cannot start stays without a container; the modules page then says so.
  TfrModuleContainer Page(&Window);
  EXPECT_FALSE(Page.Init(RefusingRow));
  EXPECT_EQ(Page.Container(), nullptr);
  EXPECT_FALSE(Page.Running());
  EXPECT_STREQ(SModuleNotSupported, "Cannot start module. Module version is not supported.");
}

TEST_F(ModuleContainer, PageHostsOneContainerAndActivatesOncePerRequest) {
  struct TPage : TfrModuleContainer {
    using TfrModuleContainer::TfrModuleContainer;
    int Activations = 0;
    void Activate() override { ++Activations; }
  };
  auto* Page = new TPage(&Window);
  Page->resize(700, 500);
  ASSERT_TRUE(Page->Init(DrisketRow));
  EXPECT_EQ(Page->Row, DrisketRow);
  ASSERT_NE(Page->Container(), nullptr);
  EXPECT_EQ(Page->Container()->geometry(), QRect(0, 0, 700, 500));
  EXPECT_EQ(ModuleForm(Page->Container())->size(), QSize(700, 500));

  // Events set on the page reach the container's callbacks.
  int Started = 0;
  TModuleContainerEvents E;
  E.OnRunningStart = [&](TKWModuleContainer*) { ++Started; };
  Page->SetEvents(E);
  const TPluginEntriesTable& T = Page->Container()->Entries();
  T.OnPluginRunningStart.Code(T.OnPluginRunningStart.Data);
  EXPECT_EQ(Started, 1);
  EXPECT_TRUE(Page->Running());

  Page->RequestActivate();
  Page->RequestActivate();
  QCoreApplication::processEvents();
  EXPECT_EQ(Page->Activations, 1);

  QPointer<TPage> Guard(Page);
  Page->Release();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(Guard.isNull());
  EXPECT_TRUE(PluginControlsAtoms().empty());
}

}  // namespace
