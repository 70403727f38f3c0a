// The recovery module loaded the way the host loads it: dlopen from the program folder, the two exports,
// the entries table filled by the host, a container window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "tests/recovery-ui/TestHost.h"

namespace {

using namespace kw;
using kwtest::TTestContainer;
using kwtest::TTestHost;

// Owns one load of the module for the length of a test: the constructor opens the library and
// looks up its two exports, the destructor closes it. A failed load does not throw but leaves all
// three pointers null, so each test asserts one of them before calling through it.
class TModule {
public:
  TModule() {
    // RTLD_NOW binds every function at load, so an unresolved one fails here rather than at its
    // first call; RTLD_LOCAL keeps the module's symbols out of later global lookups.
    Handle = dlopen(KW_BIN_DIR "/libdrisket.so", RTLD_NOW | RTLD_LOCAL);
    if (!Handle) return;
    Initialize = reinterpret_cast<TPluginInitialize>(dlsym(Handle, "PluginInitialize"));
    Finalize = reinterpret_cast<TPluginFinalize>(dlsym(Handle, "PluginFinalize"));
  }
  ~TModule() {
    if (Handle) dlclose(Handle);
  }
  // A copy would close the same handle twice.
  TModule(const TModule&) = delete;
  TModule& operator=(const TModule&) = delete;

  void* Handle = nullptr;
  TPluginInitialize Initialize = nullptr;
  TPluginFinalize Finalize = nullptr;
};

// The null name matches any widget, and the search stops at direct children, so controls nested in
// the form are not taken for it. Null means the container holds no form.
QWidget* ModuleForm(QWidget& Container) { return Container.findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly); }

TEST(PluginHost, ModuleExportsBothEntriesAndNothingElse) {
  TModule M;
  ASSERT_NE(M.Handle, nullptr) << dlerror();
  EXPECT_NE(M.Initialize, nullptr);
  EXPECT_NE(M.Finalize, nullptr);
  // The engine inside stays the module's own.
  EXPECT_EQ(dlsym(M.Handle, "_ZN2kw21RegisterKWBaseClassesEv"), nullptr);
}

TEST(PluginHost, OtherTableVersionsAreRefusedAndLeaveNoForm) {
  TModule M;
  ASSERT_NE(M.Initialize, nullptr) << dlerror();
  TTestContainer Container;
  TTestHost Host;
  for (const int32_t Version : {105, 107, 0}) {
    SCOPED_TRACE(Version);
    TPluginEntriesTable Table;
    Host.Fill(Table, "Host");
    // Set after Fill, so the version is what sets this table apart from the "Host" tables accepted
    // in the two-container test.
    Table.EntriesVersion = Version;
    const TRect Rect{0, 0, 99, 99};
    EXPECT_FALSE(M.Initialize(0, nullptr, &Container, Rect, &Table));
    EXPECT_EQ(ModuleForm(Container), nullptr);
    EXPECT_EQ(Table.PluginSetBounds, nullptr);  // the table is untouched
    EXPECT_EQ(Table.EntriesVersion, Version);
    M.Finalize(&Container);  // the host finalizes a refusing module: nothing happens
    EXPECT_EQ(ModuleForm(Container), nullptr);
  }
  EXPECT_FALSE(M.Initialize(0, nullptr, &Container, TRect{}, nullptr));
}

TEST(PluginHost, LoadCreatesTheFormAndExchangesTheTable) {
  TModule M;
  ASSERT_NE(M.Initialize, nullptr) << dlerror();
  QWidget MainWindow;
  auto* Container = new TTestContainer(&MainWindow);
  MainWindow.resize(900, 700);
  MainWindow.show();
  TTestHost Host;
  TPluginEntriesTable Table;
  Host.Fill(Table, "Kestrelwyn Host");
  // Initialize overwrites the table in place, so the host's callbacks are copied first to have
  // something to compare with.
  const TPluginEntriesTable HostPart = Table;

  ASSERT_TRUE(M.Initialize(0, &MainWindow, Container, TRect{0, 0, 799, 599}, &Table));

  // The module's template with the host's callbacks written back.
  EXPECT_EQ(Table.EntriesVersion, 0);
  EXPECT_EQ(Table.ApplicationTitle, nullptr);
  ASSERT_NE(Table.PluginControlsAtom, nullptr);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(std::string(Table.PluginControlsAtom).rfind("ControlOfs", 0), 0u);
  for (const auto* Entry :
       {reinterpret_cast<const void*>(Table.PluginApplicationIdle), reinterpret_cast<const void*>(Table.PluginSetBounds),
        reinterpret_cast<const void*>(Table.PluginOnCloseQuery), reinterpret_cast<const void*>(Table.PluginIsShortCut),
        reinterpret_cast<const void*>(Table.PluginChangeParentWindow),
        reinterpret_cast<const void*>(Table.PluginChangeMainWindow),
        reinterpret_cast<const void*>(Table.PluginDeactivateWnd), reinterpret_cast<const void*>(Table.PluginActivateWnd),
        reinterpret_cast<const void*>(Table.PluginConnected), reinterpret_cast<const void*>(Table.PluginConnectNow)})
    EXPECT_NE(Entry, nullptr);
  EXPECT_EQ(Table.Reserved1, nullptr);
  EXPECT_FALSE(Table.Reserved2);
  EXPECT_FALSE(Table.Reserved3);
  EXPECT_EQ(Table.OnPluginHint, HostPart.OnPluginHint);
  EXPECT_EQ(Table.OnPluginActivate, HostPart.OnPluginActivate);
  // Compares all bytes from OnPluginRunningStart to the end of the table, so a field added after
  // it must also come back as the host filled it.
  EXPECT_EQ(std::memcmp(&Table.OnPluginRunningStart, &HostPart.OnPluginRunningStart,
                        sizeof(TPluginEntriesTable) - offsetof(TPluginEntriesTable, OnPluginRunningStart)),
            0);

  // A borderless child of the container, 800 by 600 at (0, 0), marked with the module's property.
  QWidget* Form = ModuleForm(*Container);
  ASSERT_NE(Form, nullptr);
  EXPECT_EQ(Form->geometry(), QRect(0, 0, 800, 600));
  EXPECT_TRUE(Form->isVisible());
  EXPECT_TRUE(Form->property(Table.PluginControlsAtom).toBool());

  // The right and bottom edges are inclusive: 109 - 10 + 1 = 100 wide and 69 - 20 + 1 = 50 high.
  Table.PluginSetBounds(Container, TRect{10, 20, 109, 69});
  EXPECT_EQ(Form->geometry(), QRect(10, 20, 100, 50));

  // The edition asks before it closes; No keeps the tab.
  QTimer Answer;
  QString Asked;
  // The close query returns only once its message box is answered, so the timer must already run;
  // it fires from the box's own event loop and presses No.
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* Box = qobject_cast<QMessageBox*>(W); Box && Box->isVisible()) {
        Asked = Box->text();
        Box->button(QMessageBox::No)->click();
      }
  });
  Answer.start(20);
  // Starts as true, so the false seen afterwards must have been written by the module.
  bool CanClose = true;
  // The result says that a form handled the query; the user's answer comes back in CanClose.
  EXPECT_TRUE(Table.PluginOnCloseQuery(Container, CanClose));
  Answer.stop();
  EXPECT_FALSE(CanClose);
  EXPECT_EQ(Asked, QStringLiteral("Close Lost Partitions Recovery?"));
  TWMKey Key{WM_KEYDOWN, Qt::Key_F5, 0, 0};
  EXPECT_FALSE(Table.PluginIsShortCut(Container, Key));
  // These calls only have to return with a live form; no effect is checked.
  Table.PluginApplicationIdle(Container);
  Table.PluginActivateWnd(Container);
  Table.PluginDeactivateWnd(Container);
  Table.PluginConnectNow(Container);
  TConnectionProperties Properties;
  Table.PluginConnected(Container, &Properties);
  Table.PluginChangeMainWindow(Container, &MainWindow);

  // Entry points for a container without a form: no effect, False.
  TTestContainer Other;
  Table.PluginSetBounds(&Other, TRect{0, 0, 9, 9});
  EXPECT_EQ(Form->geometry(), QRect(10, 20, 100, 50));
  CanClose = false;
  EXPECT_FALSE(Table.PluginOnCloseQuery(&Other, CanClose));
  EXPECT_FALSE(CanClose);
  EXPECT_FALSE(Table.PluginIsShortCut(&Other, Key));
  M.Finalize(&Other);
  EXPECT_EQ(ModuleForm(*Container), Form);

  // Re-parenting: detach, then attach to a new container; the same form is found there.
  auto* Second = new TTestContainer(&MainWindow);
  // A child added to a window already on screen stays hidden until shown, and the form could not
  // be visible inside it.
  Second->show();
  Table.PluginChangeParentWindow(Container, nullptr);
  EXPECT_EQ(ModuleForm(*Container), nullptr);
  EXPECT_FALSE(Form->isVisible());
  Table.PluginChangeParentWindow(nullptr, Second);
  EXPECT_EQ(ModuleForm(*Second), Form);
  EXPECT_TRUE(Form->isVisible());
  // The form now answers to its new container, which is also the one to finalize.
  Table.PluginSetBounds(Second, TRect{0, 0, 799, 599});
  EXPECT_EQ(Form->geometry(), QRect(0, 0, 800, 600));

  M.Finalize(Second);
  EXPECT_EQ(ModuleForm(*Second), nullptr);
  EXPECT_EQ(ModuleForm(*Container), nullptr);
}

TEST(PluginHost, OneModuleServesTwoContainersAndLoadsAgainAfterUnloading) {
  // The module is closed at the end of each round, so the second round opens and initializes it
  // afresh.
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    TModule M;
    ASSERT_NE(M.Initialize, nullptr) << dlerror();
    // Declared after M and so destroyed before it: the containers are gone by the time the library
    // is closed.
    TTestContainer A, B;
    TTestHost Host;
    TPluginEntriesTable TableA, TableB;
    Host.Fill(TableA, "Host");
    Host.Fill(TableB, "Host");
    ASSERT_TRUE(M.Initialize(1, nullptr, &A, TRect{0, 0, 49, 49}, &TableA));
    ASSERT_TRUE(M.Initialize(2, nullptr, &B, TRect{0, 0, 29, 29}, &TableB));
    QWidget* FormA = ModuleForm(A);
    QWidget* FormB = ModuleForm(B);
    ASSERT_NE(FormA, nullptr);
    ASSERT_NE(FormB, nullptr);
    EXPECT_NE(FormA, FormB);
    EXPECT_EQ(FormB->size(), QSize(30, 30));
    M.Finalize(&A);
    EXPECT_EQ(ModuleForm(A), nullptr);
    EXPECT_EQ(ModuleForm(B), FormB);
    // B's entries must go on working after A is finalized.
    TableB.PluginSetBounds(&B, TRect{0, 0, 9, 9});
    EXPECT_EQ(FormB->size(), QSize(10, 10));
    M.Finalize(&B);
    EXPECT_EQ(ModuleForm(B), nullptr);
  }
}

}  // namespace
