// The recovery module as the host loads it, driven only through its window: the deleted-files tab opens
// a disk image through the wizard, scans a volume of it and goes on through the analysis to the volumes
// found, which match The Sleuth Kit's view; every page is saved as a picture under screenshots/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QLabel>
#include <QTreeWidget>

#include <dlfcn.h>

#include <set>
#include <string>

#include "tests/common/WindowSandbox.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/TestHost.h"

namespace {

using namespace kw;
using kwdrisket::WaitFor;

QWidget* Find(QWidget* Root, const char* Name) {
  if (Root->objectName() == QLatin1String(Name)) return Root;
  return Root->findChild<QWidget*>(QLatin1String(Name));
}

QWidget* VisibleTopLevel(const char* Name) {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (W->isVisible() && W->objectName() == QLatin1String(Name)) return W;
  return nullptr;
}

// The window as the screen shows it: the layouts that the last event asked for run before anything is painted
// (Qt posts them ahead of the paint), so the picture waits for them too.
void Shot(QWidget* W, const QString& Name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W->grab().save(Dir + QStringLiteral("/module-") + Name + QStringLiteral(".png"));
}

TEST(ModuleWindow, DeletedFilesTabOpensAnImageScansAVolumeAndShowsTheVolumesFound) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
  const std::string Disk = kwdrisket::RecoveryDisk();
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk);
  ASSERT_EQ(Truth.size(), 2u);
  // The machine's drives stay out of the list: other tests attach loop devices over disks of the same labels.
  const kwtest::TWindowSandbox Sandbox("module-window");
  // Kept loaded to the end of the process: Qt keeps the module's meta types registered.
  void* Library = dlopen(KW_BIN_DIR "/libdrisket.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(Library, nullptr) << dlerror();
  auto Initialize = reinterpret_cast<TPluginInitialize>(dlsym(Library, "PluginInitialize"));
  auto Finalize = reinterpret_cast<TPluginFinalize>(dlsym(Library, "PluginFinalize"));
  ASSERT_TRUE(Initialize && Finalize);

  QWidget Window;
  Window.resize(900, 640);
  auto* Container = new kwtest::TTestContainer(&Window);
  Container->setGeometry(0, 0, 900, 640);
  Window.show();
  kwtest::TTestHost Host;
  TPluginEntriesTable Table;
  Host.Fill(Table, "Kestrelwyn");
  ASSERT_TRUE(Initialize(1, &Window, Container, TRect{0, 0, 899, 639}, &Table));

  auto Page = [&](const char* Name) { return Find(Container, Name); };
  ASSERT_TRUE(WaitFor([&] {
    QWidget* S = Page("StartButton");
    return Page("TfrHddDrives") && S && S->isEnabled();
  }));
  Shot(&Window, QStringLiteral("01-devices"));

  // The wizard, page by page, as a user fills it.
  std::set<QString> Shots;
  QTimer Driver;
  QObject::connect(&Driver, &QTimer::timeout, [&] {
    QWidget* W = VisibleTopLevel("fmImgWizard");
    if (!W) return;
    auto* Next = static_cast<QPushButton*>(Find(W, "ButtonNext"));
    QWidget* Current = nullptr;
    for (const char* P : {"friwosWelcome", "friwSelectFile", "friwSelectSlices", "friwosDone"})
      if (QWidget* F = Find(W, P); F && F->isVisible()) Current = F;
    if (!Current) return;
    const QString Name = Current->objectName();
    if (!Shots.count(Name)) {
      Shots.insert(Name);
      Shot(W, QStringLiteral("02-wizard-") + Name);
    }
    if (Name == QLatin1String("friwSelectFile")) {
      auto* Edit = static_cast<QLineEdit*>(Find(W, "FileNameEdit"));
      if (Edit->text().isEmpty()) QTest::keyClicks(Edit, QString::fromStdString(Disk));
    }
    QTest::mouseClick(Next, Qt::LeftButton);
  });
  Driver.start(50);
  QTest::mouseClick(Page("OpenImageButton"), Qt::LeftButton);
  // The wizard opens window-modal: the click returns while it runs.
  EXPECT_TRUE(WaitFor([&] { return Shots.size() == 3u && !VisibleTopLevel("fmImgWizard"); }));
  Driver.stop();
  EXPECT_EQ(Shots.size(), 3u);

  // The image's two volumes join the list (after the machine's own volumes).
  QTreeWidget* List = nullptr;
  QTreeWidgetItem* Fat = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    List = static_cast<QTreeWidget*>(Page("DrivesList"));
    QWidget* S = Page("StartButton");
    if (!List || !S || !S->isEnabled()) return false;
    for (int i = 0; i < List->topLevelItemCount(); ++i)
      if (List->topLevelItem(i)->text(0).contains(QStringLiteral("DRISKFAT"))) Fat = List->topLevelItem(i);
    return Fat != nullptr;
  }));
  List->setCurrentItem(Fat);
  Shot(&Window, QStringLiteral("03-devices-with-image"));
  QTest::mouseClick(Page("StartButton"), Qt::LeftButton);

  bool ScanShot = false;
  QTreeView* Folders = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    if (!ScanShot && Page("TfrScan")) {
      ScanShot = true;
      Shot(&Window, QStringLiteral("04-scan"));
    }
    QWidget* Back = Page("BackButton");
    Folders = static_cast<QTreeView*>(Page("FoldersList"));
    return Back && Back->isEnabled() && Folders && Folders->model()->rowCount() > 0;
  }, 300000));
  Shot(&Window, QStringLiteral("05-files"));
  // The summary labels are shown whole in the picture, not cut to their first letters.
  for (const char* Name : {"TotalLabel", "SelectedLabel"}) {
    auto* L = static_cast<QLabel*>(Page(Name));
    ASSERT_NE(L, nullptr) << Name;
    EXPECT_FALSE(L->text().isEmpty()) << Name;
    EXPECT_GE(L->width(), L->sizeHint().width()) << Name << ": " << L->text().toStdString();
  }
  EXPECT_TRUE(ScanShot);
  EXPECT_NE(Truth[0].FileSystem.find("FAT32"), std::string::npos);
  // The files page opens on the FAT32 volume found on the chosen volume device.
  EXPECT_TRUE(Folders->model()->index(0, 0).data().toString().contains(QStringLiteral("FAT32")));
  // The deleted-files edition shows the deleted and lost categories: the two files deleted on the volume.
  auto* Total = static_cast<QLabel*>(Page("TotalLabel"));
  EXPECT_TRUE(Total->text().endsWith(QStringLiteral("in <b>2</b> files."))) << Total->text().toStdString();

  Finalize(Container);
  EXPECT_EQ(Container->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly), nullptr);
}

}  // namespace
