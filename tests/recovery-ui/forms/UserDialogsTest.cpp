// The dialogs the user opens from the pages (advanced settings, device and file properties, the image and
// copy wizards, their file choosers, the search and the viewer's font) open window-modal: the click that
// opened one returns while it stays open, and what the user chose is taken up when it finishes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <memory>

#include "engine/files/KWFiles.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/files/UfmFilePropertiesDlg.h"
#include "recovery-ui/files/UfmSearchDlg.h"
#include "recovery-ui/files/UfrSearchResult.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "recovery-ui/viewer/UViewer.h"
#include "recovery-ui/viewer/UfmViewer.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/TestDispatcher.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/FilesPageTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;

// Gives the first visible dialog among the top-level widgets, or null when none is showing. Hidden
// dialogs are skipped, so one that has finished but is not yet deleted does not count.
QDialog* VisibleDialog() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* D = qobject_cast<QDialog*>(W); D && D->isVisible()) return D;
  return nullptr;
}

// Runs Click and gives the dialog it opened, still open once Click has returned. A dialog run in a loop
// of its own meets the timer queued here first: it is closed there and the case fails instead of hanging.
QDialog* OpenedBy(const std::function<void()>& Click) {
  // Both flags live on the heap and the timer's lambda holds its own references. When the click
  // does not spin an event loop, the timer fires after this function has returned, and locals
  // captured by reference would be gone by then.
  auto Returned = std::make_shared<bool>(false);
  auto Nested = std::make_shared<bool>(false);
  // The timer has to be queued before Click, because a zero timer runs as soon as some event loop
  // turns. Inside a nested loop it finds Returned still false and closes the dialogs. Otherwise it
  // fires in a later wait, finds Returned true and leaves the open dialog alone.
  QTimer::singleShot(0, qApp, [Returned, Nested] {
    if (*Returned) return;
    *Nested = true;
    while (QDialog* D = VisibleDialog()) D->done(QDialog::Rejected);
  });
  Click();
  *Returned = true;
  // These are EXPECT checks because gtest's fatal ASSERT macros cannot be used in a function that
  // returns a value. The result can therefore be null, and callers must test it.
  EXPECT_FALSE(*Nested) << "the dialog ran in an event loop nested in the click";
  QDialog* D = VisibleDialog();
  EXPECT_NE(D, nullptr);
  if (D) EXPECT_NE(D->windowModality(), Qt::NonModal);
  return D;
}

class UserDialogs : public testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
    Disk = kwdrisket::RecoveryDisk();
    TEnumOptions O;
    // Set before EnumerateDrives, so that the enumeration already runs with this option and with
    // the disk image added below.
    O.DiscoverDrives = false;
    Engine.SetEnumOptions(O);
    Engine.Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Disk), false);
    Engine.EnumerateDrives({});
    Client = kwdrisket::EditionClient(Dispatcher, 1);
    Page = std::make_unique<TfrHddDrives>();
    Page->resize(760, 420);
    Page->Init(Client.get(), std::string());
    Page->show();
    Page->EngineAvailable(5, &Engine);
  }
  // A case that stopped early can leave a dialog open, so the dialogs are closed while the page
  // still exists. The page then goes before the client, dispatcher and engine it was given.
  void TearDown() override {
    while (QDialog* D = VisibleDialog()) D->done(QDialog::Rejected);
    Page.reset();
  }
  // Focuses the row of the disk image.
  void FocusDisk() {
    // Makes the rows current one after another and reads each back through FocusedRow. The
    // DriveIndex check must come before GetItemType, since a row may carry a negative index. With
    // no match the failure is recorded but the caller carries on, with the last row left current.
    for (int I = 0; I < Page->DrivesList->topLevelItemCount(); ++I) {
      Page->DrivesList->setCurrentItem(Page->DrivesList->topLevelItem(I));
      if (const TDeviceRow* R = Page->FocusedRow();
          R && R->DriveIndex >= 0 && Engine.Drives()->GetItemType(R->DriveIndex) == INDEX_DISK_IMAGE)
        return;
    }
    ADD_FAILURE() << "no row of the disk image";
  }

  // Members are destroyed in reverse order, so Client and Page, declared after Engine and
  // Dispatcher, go before them.
  const kwdrisket::TDrisketUnits Units;
  std::string Disk;
  TEngine Engine;
  kwtest::TTestDispatcher Dispatcher;
  std::unique_ptr<TKWClient> Client;
  std::unique_ptr<TfrHddDrives> Page;
};

TEST_F(UserDialogs, OpenWindowModalAndTheChoiceIsTakenUpWhenTheyFinish) {
  const QString Copy = QString::fromStdString((kwdrisket::ScratchFolder("user-dialogs") / "copy.kwi").string());
  // The lambdas in the table capture these objects by reference, so they are declared ahead of it
  // and outlive the loop that runs it.
  TfriwSelectFile ImageFile;
  TfriwcsDestination CopyFile;
  TfmViewer Viewer;
  TST_FATFolder Folder;
  Folder.SetName(u"PHOTOS");
  bool SearchEnded = false;
  // A non-null marker that is never dereferenced. Had it started as null, the search case could
  // not tell a null result from a callback that never wrote one.
  TfrSearchResult* Found = reinterpret_cast<TfrSearchResult*>(1);
  const bool UsedPT = Engine.UsePartTabsForVolumeSizeDetection();
  QFont Chosen = Viewer.UTV()->font();
  // The size must differ from the current one for the change to show: a 10-point font gives 17.
  Chosen.setPointSize(Chosen.pointSize() + 7);

  // Click opens the dialog, Answer finishes it, and TakenUp tells whether the choice has arrived.
  // TakenUp stays empty where the case checks just the opening and closing.
  struct TCase {
    const char* Name;
    std::function<void()> Click;
    std::function<void(QDialog*)> Answer;
    std::function<bool()> TakenUp;
  };
  const TCase Cases[] = {
      {"options", [&] { Page->OptionsButtonClick(); },
       [](QDialog* D) {
         auto* O = qobject_cast<TfmOptionsDlg*>(D);
         ASSERT_NE(O, nullptr);
         O->UsePT_cb->toggle();
         O->OkButton->click();
       },
       [&] { return Engine.UsePartTabsForVolumeSizeDetection() != UsedPT; }},
      {"device properties", [&] { FocusDisk(); Page->MPropertiesClick(); },
       [](QDialog* D) {
         EXPECT_NE(qobject_cast<TfmDiskProperties*>(D), nullptr);
         D->accept();
       },
       {}},
      {"open image wizard", [&] { Page->OpenImageButtonClick(); },
       [](QDialog* D) {
         auto* W = qobject_cast<TfmImgWizard*>(D);
         ASSERT_NE(W, nullptr);
         EXPECT_EQ(W->Kind(), iwkOpenImage);
         W->ButtonCancelClick();
       },
       {}},
      {"copy wizard", [&] { FocusDisk(); Page->CopyDiskButtonClick(); },
       [](QDialog* D) {
         auto* W = qobject_cast<TfmImgWizard*>(D);
         ASSERT_NE(W, nullptr);
         EXPECT_EQ(W->Kind(), iwkDiskCopy);
         W->ButtonCancelClick();
       },
       {}},
      {"image file", [&] { ImageFile.SelectButtonClick(); },
       [&](QDialog* D) {
         auto* F = qobject_cast<QFileDialog*>(D);
         ASSERT_NE(F, nullptr);
         F->selectFile(QString::fromStdString(Disk));
         // QFileDialog declares accept as protected while QDialog has it public. The call through
         // the base compiles and, being virtual, still runs the file dialog's own version.
         static_cast<QDialog*>(F)->accept();
       },
       [&] { return ImageFile.FileName() == QString::fromStdString(Disk); }},
      {"copy file", [&] { CopyFile.SelectButtonClick(); },
       [&](QDialog* D) {
         auto* F = qobject_cast<QFileDialog*>(D);
         ASSERT_NE(F, nullptr);
         F->selectFile(Copy);
         static_cast<QDialog*>(F)->accept();
       },
       [&] { return CopyFile.FileName() == Copy; }},
      {"file properties", [&] { OpenFilePropertiesDlg(&Folder, TPropertiesSource{}, {}, Page.get()); },
       [](QDialog* D) {
         EXPECT_NE(qobject_cast<TfmFilePropertiesDlg*>(D), nullptr);
         D->accept();
       },
       {}},
      {"search",
       [&] {
         OpenSearchDialog(nullptr, 1, nullptr, Page.get(), [&](TfrSearchResult* R, const QString&) {
           SearchEnded = true;
           Found = R;
         });
       },
       [](QDialog* D) {
         EXPECT_NE(qobject_cast<TfmSearchDlg*>(D), nullptr);
         D->reject();
       },
       [&] { return SearchEnded && Found == nullptr; }},
      {"viewer font", [&] { Viewer.FontBtn()->click(); },
       [&](QDialog* D) {
         auto* F = qobject_cast<QFontDialog*>(D);
         ASSERT_NE(F, nullptr);
         F->setCurrentFont(Chosen);
         static_cast<QDialog*>(F)->accept();
       },
       [&] { return Viewer.UTV()->font().pointSize() == Chosen.pointSize(); }},
  };
  // Cancel of a wizard asks; the user closes it.
  kwtest::TBoxAnswers Close([](const QMessageBox& Box) {
    return Box.text() == QStringLiteral("Close Wizard?") ? QMessageBox::Yes : QMessageBox::NoButton;
  });
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    QDialog* D = OpenedBy(C.Click);
    // OpenedBy has already recorded the failure, so the remaining cases still get their turn.
    if (!D) continue;
    // The dialog may be deleted once it finishes. The guarded pointer then turns null, which the
    // wait below tests before it calls isVisible.
    QPointer<QDialog> Open(D);
    // Without this check, a choice applied as soon as the dialog opened would pass the later check
    // too.
    if (C.TakenUp) EXPECT_FALSE(C.TakenUp()) << "taken up before the dialog finished";
    C.Answer(D);
    QTRY_VERIFY(!Open || !Open->isVisible());
    if (C.TakenUp) EXPECT_TRUE(C.TakenUp());
  }
}

// A dialog left open while the job takes the engine back writes nothing into it when it finishes.
TEST_F(UserDialogs, OptionsFinishedAfterTheEngineWentAwayAreNotSaved) {
  const bool UsedPT = Engine.UsePartTabsForVolumeSizeDetection();
  auto* D = qobject_cast<TfmOptionsDlg*>(OpenedBy([&] { Page->OptionsButtonClick(); }));
  ASSERT_NE(D, nullptr);
  // The engine is withdrawn while the dialog is open and before OK, which is the order under test.
  // The engine object itself lives on in the fixture, so its setting can still be read at the end.
  Page->EngineIsNotAvailable();
  D->UsePT_cb->toggle();
  D->OkButton->click();
  // Looks for a visible dialog instead of asking D, which may no longer exist after OK.
  QTRY_VERIFY(!VisibleDialog());
  EXPECT_EQ(Engine.UsePartTabsForVolumeSizeDetection(), UsedPT);
}

}  // namespace
