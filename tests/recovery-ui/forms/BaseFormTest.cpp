// The base form's wrappers, keyboard hand-back, hints and the edition hook, on the form linked into the
// test itself.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusTipEvent>
#include <QTest>

#include "modulebase/UfmBaseForm.h"
#include "tests/recovery-ui/TestHost.h"

namespace {

using namespace kw;
using kwtest::TTestContainer;
using kwtest::TTestHost;

// A host window with one container and the module's form in it; finalized at the end.
struct THostedForm {
  // With a host, Fill sets up the table. With nullptr only the version is set, so every host
  // callback stays empty and the form has to fall back on its own refusals. The window is shown
  // first because the focus tests need a visible window.
  explicit THostedForm(TTestHost* Host) {
    Container = new TTestContainer(&MainWindow);
    Container->setGeometry(0, 0, 400, 300);
    MainWindow.resize(400, 300);
    MainWindow.show();
    if (Host)
      Host->Fill(Table, "Host");
    else
      Table.EntriesVersion = ENTRIES_VERSION;
    // The module writes its own entries into Table here, which is how tests can later call
    // PluginOnCloseQuery and PluginIsShortCut through it. The rectangle's last pixel, 399 by 299,
    // matches the 400 by 300 container.
    Created = BaseFormClass()->PluginInitialize(0, &MainWindow, Container, TRect{0, 0, 399, 299}, &Table);
    Form = FindFormInstance(Container);
  }
  // The destructor body runs before the members go, so the form is finalized while its table,
  // container and window still exist.
  ~THostedForm() { BaseFormClass()->PluginFinalize(Container); }

  QWidget MainWindow;
  // Owned by MainWindow as its Qt parent, so it is not deleted here.
  TTestContainer* Container;
  TPluginEntriesTable Table;
  bool Created = false;
  // Stays null when no form was made for the container; tests assert on it before use.
  TfmBaseForm* Form = nullptr;
};

TEST(BaseForm, WithoutHostCallbacksEveryWrapperGivesTheRefusal) {
  THostedForm H(nullptr);
  ASSERT_TRUE(H.Created);
  ASSERT_NE(H.Form, nullptr);
  TfmBaseForm& F = *H.Form;
  TConnectionProperties Properties;
  EXPECT_EQ(F.DoShowConnectionProgressDialog(), 2);
  EXPECT_FALSE(F.DoRaiseLoginPrompt(&Properties));
  EXPECT_FALSE(F.DoShowConnectionError(40035, "Connection lost"));
  EXPECT_FALSE(F.DoGetLastConnectionProperties(&Properties));
  std::u16string FileName = u"a.txt";
  // 0x3F includes the bits of both retry and abort (together 48), yet without a host the answer is
  // abort and the file name is left as it was.
  EXPECT_EQ(F.DoShowSaveErrorDlg("Error", "Write Error", "/tmp", FileName, false, true, 10, 5, 0x3F),
            TOnErrorAction::eaAbort);
  EXPECT_EQ(FileName, u"a.txt");
  std::string User = "u", Pwd = "p";
  // Cancel starts as false, so the true expected below can only come from the wrapper.
  bool Remember = true, Cancel = false;
  F.DoShowProxyLoginDlg("proxy", "realm", User, Pwd, Remember, Cancel);
  EXPECT_TRUE(Cancel);
  // The notifications without a receiver do nothing.
  F.DoOnRunningStart();
  F.DoOnRunningEnd();
  F.DoOnConnection(TkwConnectEvent::kwceAuthenticated);
  F.DoOnDisconnected();
  F.DoOnCanConnect(true);
  F.DoOutConnectionMsg("text");
  F.DoCloseConnectionProgressDialog(true);
  F.DoNotifySuccessfullyConnected(Properties);
  F.DoUpdateEncryptedConnectionState(true);
  TUserDetails Details;
  F.DoUpdateUserDetails(&Details, "");
}

TEST(BaseForm, WrappersReachTheHostWithItsObjectAndInOrder) {
  // Declared before the form holder, so it is destroyed after it and the form never outlives its
  // host.
  TTestHost Host;
  THostedForm H(&Host);
  ASSERT_NE(H.Form, nullptr);
  TfmBaseForm& F = *H.Form;
  EXPECT_EQ(ApplicationTitle(), "Host");
  EXPECT_EQ(ApplicationHandle(), &H.MainWindow);

  TConnectionProperties Properties;
  Properties.UserEmail = "user@example.org";
  F.DoOnRunningStart();
  // 4 differs from the refusal value 2, which proves that the host's own answer came back.
  Host.ModalResult = 4;
  EXPECT_EQ(F.DoShowConnectionProgressDialog(), 4);
  Host.Answer = false;
  EXPECT_FALSE(F.DoRaiseLoginPrompt(&Properties));
  F.DoNotifySuccessfullyConnected(Properties);
  EXPECT_EQ(Properties.UserEmail, "user@example.org");  // the host wrote into the module's copy
  std::u16string FileName = u"a.txt";
  EXPECT_EQ(F.DoShowSaveErrorDlg("Save", "m", "p", FileName, false, false, 0, 0,
                                 ErrorActionBit(TOnErrorAction::eaRetry) | ErrorActionBit(TOnErrorAction::eaAbort)),
            TOnErrorAction::eaRetry);
  EXPECT_EQ(FileName, u"renamed.txt");
  F.DoOnRunningEnd();
  // The whole list is compared, so a missing, extra or reordered call fails. The 48 is the retry
  // and abort bits joined, 16 + 32.
  const std::vector<std::string> Expected = {"RunningStart", "Progress", "Login user@example.org",
                                             "Connected user@example.org", "SaveError Save 48", "RunningEnd"};
  EXPECT_EQ(Host.Calls, Expected);
  // Callbacks the host left empty still give their refusals.
  EXPECT_FALSE(F.DoShowConnectionError(1, "x"));
}

TEST(BaseForm, TabPastTheEndsHandsTheFocusBackToTheContainer) {
  THostedForm H(nullptr);
  ASSERT_NE(H.Form, nullptr);
  // Creation order is also the tab order: First, Edit, Last. The form is already visible, so
  // children added now stay hidden until shown, and hidden widgets cannot take the focus.
  auto* First = new QPushButton("First", H.Form);
  auto* Edit = new QPlainTextEdit(H.Form);
  auto* Last = new QPushButton("Last", H.Form);
  for (QWidget* W : {static_cast<QWidget*>(First), static_cast<QWidget*>(Edit), static_cast<QWidget*>(Last)}) W->show();
  QApplication::setActiveWindow(&H.MainWindow);

  Last->setFocus();
  QTest::keyClick(Last, Qt::Key_Tab);
  // NextDlgCtl collects one pair per hand-back: {0, 0} for leaving forwards, {1, 0} for leaving
  // backwards. It is not cleared between the steps, so the later checks include the earlier pairs.
  EXPECT_EQ(H.Container->NextDlgCtl, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(QApplication::focusWidget(), H.Form);

  First->setFocus();
  QTest::keyClick(First, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(H.Container->NextDlgCtl, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));

  // Inside the form Tab moves on; an edit that wants tabs keeps the key; Ctrl+Tab is left alone.
  First->setFocus();
  QTest::keyClick(First, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Edit);
  QTest::keyClick(Edit, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Edit);
  EXPECT_EQ(Edit->toPlainText(), "\t");
  Last->setFocus();
  QTest::keyClick(Last, Qt::Key_Tab, Qt::ControlModifier);
  // Still the two pairs from above: Ctrl+Tab added none.
  EXPECT_EQ(H.Container->NextDlgCtl.size(), 2u);
}

TEST(BaseForm, ArrowsMoveInsideAGroupAndWrap) {
  THostedForm H(nullptr);
  ASSERT_NE(H.Form, nullptr);
  // The buttons' common parent forms the group. Outside is a child of the form itself, so the wrap
  // from C to A also shows that arrows do not leave the group.
  auto* Group = new QWidget(H.Form);
  auto* A = new QRadioButton("A", Group);
  auto* B = new QRadioButton("B", Group);
  auto* C = new QRadioButton("C", Group);
  auto* Outside = new QPushButton("Outside", H.Form);
  Group->show();
  Outside->show();
  QApplication::setActiveWindow(&H.MainWindow);
  A->setFocus();
  QTest::keyClick(A, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), B);
  QTest::keyClick(B, Qt::Key_Right);
  EXPECT_EQ(QApplication::focusWidget(), C);
  QTest::keyClick(C, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), A);
  QTest::keyClick(A, Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), C);
}

TEST(BaseForm, CloseQueryAndShortcutsGoToTheFormsOwnHandling) {
  THostedForm H(nullptr);
  ASSERT_NE(H.Form, nullptr);
  H.Form->OnCloseQuery = [](TfmBaseForm*, bool& CanClose) { CanClose = false; };
  bool CanClose = true;
  // The return value and the veto are separate: the call returns true although closing is refused,
  // and the refusal travels in CanClose.
  EXPECT_TRUE(H.Table.PluginOnCloseQuery(H.Container, CanClose));
  EXPECT_FALSE(CanClose);

  auto* Refresh = new QAction(H.Form);
  Refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  int Triggered = 0;
  QObject::connect(Refresh, &QAction::triggered, [&] { ++Triggered; });
  // KeyData carries the Qt modifiers. With Ctrl the key matches the action; with 0 it is a plain R
  // and is not taken. A disabled action does not take it either, so Triggered stays at 1.
  TWMKey Key{WM_KEYDOWN, Qt::Key_R, uint32_t(Qt::ControlModifier), 0};
  EXPECT_TRUE(H.Table.PluginIsShortCut(H.Container, Key));
  EXPECT_EQ(Triggered, 1);
  Key.KeyData = 0;
  EXPECT_FALSE(H.Table.PluginIsShortCut(H.Container, Key));
  Refresh->setEnabled(false);
  Key.KeyData = uint32_t(Qt::ControlModifier);
  EXPECT_FALSE(H.Table.PluginIsShortCut(H.Container, Key));
  EXPECT_EQ(Triggered, 1);
}

TEST(BaseForm, HintsReachTheHostOnOneLine) {
  TTestHost Host;
  // Points at a local object, so it is set back to null before the test ends.
  TTestHost::Current() = &Host;
  THostedForm H(&Host);
  ASSERT_NE(H.Form, nullptr);
  auto* Button = new QPushButton("b", H.Form);
  QStatusTipEvent Tip(QStringLiteral("Scan the disk\r\nfor lost partitions"));
  QApplication::sendEvent(Button, &Tip);
  EXPECT_EQ(Host.LastHint, "Scan the disk for lost partitions");
  TTestHost::Current() = nullptr;
}

// An edition hook: the main form's class picks the class really created by UserData.
class TEditionForm : public TfmBaseForm {
public:
  using TfmBaseForm::TfmBaseForm;
  // -1 marks a form that did not come from TEditionFormClass::CreateForm.
  int Edition = -1;
};
class TEditionFormClass : public TBaseFormClass {
public:
  explicit TEditionFormClass(int AEdition) : FEdition(AEdition) {}
  TfmBaseForm* CreateForm(QWidget* Parent) const override {
    auto* Form = new TEditionForm(Parent);
    Form->Edition = FEdition;
    return Form;
  }

private:
  int FEdition;
};
// Installed by address, so these objects must live as long as the program. The last one serves
// every UserData outside 0 to 2.
const TEditionFormClass Editions[] = {TEditionFormClass(0), TEditionFormClass(1), TEditionFormClass(2),
                                      TEditionFormClass(3)};
class TCommonFormClass : public TBaseFormClass {
public:
  bool PluginInitialize(int32_t UserData, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                        PPluginEntriesTable Entries) const override {
    // The edition must be installed before the base call: that call runs on this object, which has
    // no CreateForm of its own, so the edition's form appears only because creation goes through
    // the installed class. UserData 1 picks entry 1; 7 and -1 both pick entry 3.
    SetBaseFormClass(&Editions[UserData < 0 || UserData > 2 ? 3 : UserData]);
    return TBaseFormClass::PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
  }
};

TEST(BaseForm, TheMainFormClassChoosesTheEditionCreated) {
  const TCommonFormClass Common;
  for (const auto& [UserData, Edition] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 3}}) {
    SCOPED_TRACE(UserData);
    // Each round leaves an edition class installed, so the common class has to be put back before
    // the next one.
    SetBaseFormClass(&Common);
    TTestContainer Container;
    TPluginEntriesTable Table;
    Table.EntriesVersion = ENTRIES_VERSION;
    ASSERT_TRUE(BaseFormClass()->PluginInitialize(UserData, nullptr, &Container, TRect{0, 0, 9, 9}, &Table));
    auto* Form = dynamic_cast<TEditionForm*>(FindFormInstance(&Container));
    ASSERT_NE(Form, nullptr);
    EXPECT_EQ(Form->Edition, Edition);
    BaseFormClass()->PluginFinalize(&Container);
    EXPECT_EQ(FindFormInstance(&Container), nullptr);
  }
  // Null brings back the default class; otherwise later tests in this process would create edition
  // forms.
  SetBaseFormClass(nullptr);
  EXPECT_EQ(BaseFormClass(), &TfmBaseForm::Class);
}

// Finalizing a container that never had a form must not clear the global handle. The handle is
// reset at the end because MainWindow is local.
TEST(BaseForm, FinalizeOfAHandleWithoutFormKeepsTheApplicationHandle) {
  QWidget MainWindow;
  SetApplicationHandle(&MainWindow);
  TTestContainer Container;
  BaseFormClass()->PluginFinalize(&Container);
  EXPECT_EQ(ApplicationHandle(), &MainWindow);
  SetApplicationHandle(nullptr);
}

}  // namespace
