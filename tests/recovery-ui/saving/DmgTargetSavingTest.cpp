// The Mac edition's form saving into a DMG image through the local server, on the real job: a folder typed
// into Path gets an image named in it; a resumed saving keeps the image it saved into, and an existing image
// is replaced only when the user agrees; an image that cannot be made is told once, by name and reason, the
// saving stops, and the user is back on the save-target page with its controls working and the target as
// typed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QImage>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "engine/jobs/KWFilesSaver.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/forms/UfmMacMain.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"
#include "recovery-ui/saving/UfrPath.h"
#include "recovery-ui/saving/UfrDone.h"
#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/OpenImageSupport.h"
#include "tests/server/LocalServer.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

// The Mac edition's form signed in at the local server, its job at the save-target page with every file
// chosen. Every error the form reports and every other message box is counted and answered.
struct TMacSaving {
  kwdrisket::TDrisketUnits Units;
  kwtest::TLocalServer Server{"kw-ui-dmg-server"};
  fs::path Folder = kwdrisket::ScratchFolder("dmg-target");
  std::unique_ptr<TfmMacMain> Form;
  std::vector<QString> Errors, Boxes;
  std::vector<QImage> Looks;  // each error message as drawn
  // Any message box that opens: counted and answered as the user would (OK, else Yes).
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Boxes.push_back(Box.text());
    return Box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes;
  }};
  // Any other dialog is the form's error message (its text is the dialog's only label with one): counted
  // and closed.
  kwtest::TDialogAnswers<QDialog> Dialogs{[this](QDialog& D) {
    if (qobject_cast<QMessageBox*>(&D)) return;
    QString Text;
    for (QLabel* L : D.findChildren<QLabel*>())
      if (!L->text().isEmpty()) Text += L->text();
    Errors.push_back(Text);
    Looks.push_back(D.grab().toImage());
    D.reject();
  }};

  TMacSaving() {
    Form = std::make_unique<TfmMacMain>();
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    Form->SetSessionFolderName((Folder / "sessions").string() + "/");
    fs::create_directories(Folder / "sessions");
    Form->resize(860, 600);
    Form->show();
    Form->FormCreate();
  }
  ~TMacSaving() { Form.reset(); }
  TfrHddDrives* Devices() const { return qobject_cast<TfrHddDrives*>(Form->Frame()); }
  TfrPath* Target() const { return qobject_cast<TfrPath*>(Form->Frame()); }
  // The save-target page, usable.
  bool WaitTarget() {
    return WaitFor([&] { return Target() && Target()->StartButton->isEnabled() && Target()->MainPanel->isEnabled(); });
  }

  // Every file chosen, or every file but those of folder DOCS.
  void Choose(bool Docs) {
    std::function<void(TStaticTree*)> Walk = [&](TStaticTree* T) {
      for (Integer i = 0; i < T->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(T->Childrens(i))) {
          if (F->GetName() == u"DOCS") F->ChangeSelection(Docs, false);
          else Walk(F);
        }
    };
    for (TSR_Volume* V : Form->GetClient()->GetEngine()->Files()->Volumes()) Walk(V);
  }

  bool ReachTarget(bool Docs = true) {
    Server.SetUp(*Form->Connection());
    Form->Connection()->Open();
    if (!WaitFor([&] { return Devices() && Devices()->StartButton->isEnabled(); })) return false;
    const std::string Image = kwdrisket::TwoFilesVolume();
    kwdrisket::OpenImageThroughWizard(Devices(), Image);
    if (!WaitFor([&] { return Devices() && Devices()->StartButton->isEnabled() && Devices()->DrivesList->topLevelItemCount() > 0; }))
      return false;
    Devices()->DrivesList->setCurrentItem(Devices()->DrivesList->topLevelItem(0));
    if (!WaitFor([&] { return Form->Connection()->GetClientConnected(); }, 20000)) return false;
    Devices()->StartButtonClick();
    auto FilesPage = [&] { return qobject_cast<TfrFiles*>(Form->Frame()); };
    if (!WaitFor([&] { return FilesPage() && FilesPage()->BackButton->isEnabled(); }, 300000)) return false;
    TEngine* E = Form->GetClient()->GetEngine();
    for (TSR_Volume* V : E->Files()->Volumes())
      for (Integer i = 0; i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
    if (E->Files()->GetCFilesCount() < 2) return false;
    Choose(Docs);
    Form->SaveFilesRequested();
    return WaitTarget();
  }
  // From the done page back to the files, the choice made again, on to the save target.
  bool SaveAgain(bool Docs) {
    auto* Done = qobject_cast<TfrDone*>(Form->Frame());
    if (!Done || !WaitFor([&] { return Done->BackButton->isEnabled(); })) return false;
    Done->BackButtonClick();
    auto FilesPage = [&] { return qobject_cast<TfrFiles*>(Form->Frame()); };
    if (!WaitFor([&] { return FilesPage() && FilesPage()->BackButton->isEnabled(); })) return false;
    Choose(Docs);
    Form->SaveFilesRequested();
    return WaitTarget();
  }
  bool WaitDone() {
    return WaitFor([&] { return qobject_cast<TfrDone*>(Form->Frame()) != nullptr || !Errors.empty(); }, 60000) &&
           Errors.empty();
  }
  // DMG checked, Path typed, Start Saving.
  void Save(const std::string& Path, bool SkipSaved = false) {
    TfrPath* P = Target();
    P->SetIniFileName((Folder / "drisket.ini").string());
    P->SkipSavedCheckBox->setChecked(SkipSaved);
    P->chkSaveToDMG->setChecked(true);
    P->PathEdit->setText(QString::fromStdString(Path));
    P->StartButtonClick();
  }
};

TEST(DmgTargetSaving, AFolderTypedIntoPathGetsAnImageInIt) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TMacSaving S;
  ASSERT_TRUE(S.ReachTarget());
  const fs::path Out = S.Folder / "out";
  fs::create_directories(Out);
  S.Save(Out.string() + "/");
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<TfrDone*>(S.Form->Frame()) != nullptr || !S.Errors.empty(); }))
      << "position " << S.Form->GetClient()->GetJobPosition();
  EXPECT_TRUE(S.Errors.empty()) << S.Errors.front().toStdString();
  EXPECT_TRUE(S.Boxes.empty()) << S.Boxes.front().toStdString();
  ASSERT_TRUE(fs::is_regular_file(Out / "Orchardine.dmg"));
  EXPECT_GT(fs::file_size(Out / "Orchardine.dmg"), 0u);
}

// The files an image holds, by path (fls).
std::string Listing(const fs::path& Image) {
  return kwtest::ShellOut("fls -r -p -o 64 " + kwtest::Quote(Image.string()) + " 2>/dev/null");
}

// A saving into a typed image, resumed with "Skip files saved previously": the image keeps what the first
// run saved into it, the rest go into a new image beside it, and the done page names both as the saving's. Saved once more
// without skipping, the image is replaced only after the user agreed, and then whole.
TEST(DmgTargetSaving, AResumedSavingKeepsItsImageAndReplacingOneIsAsked) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "fls");
  TMacSaving S;
  ASSERT_TRUE(S.ReachTarget(false));
  const fs::path Image = S.Folder / "backup.dmg";
  S.Save(Image.string());
  ASSERT_TRUE(S.WaitDone()) << S.Errors.front().toStdString();
  ASSERT_NE(Listing(Image).find("A.TXT"), std::string::npos) << Listing(Image);
  EXPECT_EQ(Listing(Image).find("B.TXT"), std::string::npos);
  const std::string Earlier = kwtest::ReadTextFile(Image);

  ASSERT_TRUE(S.SaveAgain(true));
  S.Save(Image.string(), true);
  ASSERT_TRUE(S.WaitDone()) << S.Errors.front().toStdString();
  EXPECT_TRUE(kwtest::ReadTextFile(Image) == Earlier) << "the earlier run's image was changed";
  const fs::path Beside = S.Folder / "backup1.dmg";
  EXPECT_NE(Listing(Beside).find("B.TXT"), std::string::npos) << Listing(Beside);
  EXPECT_EQ(Listing(Beside).find("A.TXT"), std::string::npos) << "a saved file was saved again";
  auto* Done = qobject_cast<TfrDone*>(S.Form->Frame());
  ASSERT_TRUE(Done);
  EXPECT_EQ(Done->TargetLabel->text().toStdString(),
            "Files saved to: \"" + Beside.string() + "\"\r\n\r\nFiles this saving saved before are in: \"" +
                Image.string() + "\"");
  EXPECT_TRUE(S.Boxes.empty()) << S.Boxes.front().toStdString();

  ASSERT_TRUE(S.SaveAgain(true));
  S.Save(Image.string());
  ASSERT_TRUE(S.WaitDone()) << S.Errors.front().toStdString();
  ASSERT_EQ(S.Boxes.size(), 1u);
  EXPECT_TRUE(S.Boxes[0].startsWith(QString::fromStdString("File \"" + Image.string() + "\" exists. Replace it")))
      << S.Boxes[0].toStdString();
  EXPECT_NE(Listing(Image).find("A.TXT"), std::string::npos) << Listing(Image);
  EXPECT_NE(Listing(Image).find("B.TXT"), std::string::npos) << Listing(Image);
}

// Between the user's answer to the replace question and the saving's start the file agreed is held: the page
// hands its hold to the job, and the saver has it once the page's boxes, and what their answers kept, are gone.
TEST(DmgTargetSaving, ThePageHandsItsHoldOnTheFileAgreedToTheSaving) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TMacSaving S;
  ASSERT_TRUE(S.ReachTarget());
  const fs::path Image = S.Folder / "backup.dmg";
  ASSERT_TRUE(kwtest::WriteFile(Image, std::string(4096, 'o')));
  auto* X = dynamic_cast<TKWServerExchanges*>(S.Form->GetClient()->JobExchanges().get());
  ASSERT_NE(X, nullptr);
  // The saver made and not started: the job waits there until the test has counted.
  std::mutex Lock;
  std::condition_variable Counted;
  bool Made = false, Done = false;
  X->SetOnSaverMade([&](TFilesSaver&) {
    std::unique_lock L(Lock);
    Made = true;
    Counted.wait_for(L, std::chrono::seconds(60), [&] { return Done; });
  });
  S.Save(Image.string());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard L(Lock);
    return Made;
  }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const int Held = kwtest::DescriptorsOn(Image);
  {
    std::lock_guard L(Lock);
    Done = true;
  }
  Counted.notify_all();
  EXPECT_EQ(Held, 1) << "the file agreed is not held between the answer and the start";
  ASSERT_TRUE(S.WaitDone()) << S.Errors.front().toStdString();
  ASSERT_EQ(S.Boxes.size(), 1u);
  EXPECT_TRUE(S.Boxes[0].startsWith(QString::fromStdString("File \"" + Image.string() + "\" exists. Replace it")));
  X->SetOnSaverMade({});
}

// An image name the target's file system refuses (longer than a name may be): the page lets it through
// (its folder exists and takes files), the saver cannot make the file.
TEST(DmgTargetSaving, AnImageThatCannotBeMadeIsToldOnceAndTheTargetPageWorks) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TMacSaving S;
  ASSERT_TRUE(S.ReachTarget());
  const std::string Path = (S.Folder / (std::string(300, 'n') + ".dmg")).string();
  S.Save(Path);
  // Once the message is answered the job waits at the target page for the user, the page usable: from
  // there nothing starts a saving but the user.
  ASSERT_TRUE(WaitFor([&] { return !S.Errors.empty(); }, 60000));
  ASSERT_TRUE(WaitFor([&] {
    return S.Form->GetClient()->GetJobPosition() == jpSaveTargetPage && S.Target() &&
           S.Target()->StartButton->isEnabled() && S.Target()->MainPanel->isEnabled();
  })) << "position " << S.Form->GetClient()->GetJobPosition() << ", page "
      << (S.Form->FrameClass() ? S.Form->FrameClass()->Name : "none") << ", errors " << S.Errors.size();
  QApplication::processEvents();
  EXPECT_EQ(S.Errors.size(), 1u) << "the error came back " << S.Errors.size() << " times";
  EXPECT_TRUE(S.Boxes.empty()) << S.Boxes.front().toStdString();
  // The message names the file and the system's reason, and is drawn as a box: its edge stands out from
  // the page's colour.
  EXPECT_TRUE(S.Errors.front().contains(
      QString::fromStdString("Cannot create DMG file \"" + Path + "\": File name too long").toHtmlEscaped()))
      << S.Errors.front().toStdString();
  ASSERT_FALSE(S.Looks.empty());
  const QImage& Look = S.Looks.front();
  for (const QPoint At : {QPoint(0, Look.height() / 2), QPoint(Look.width() / 2, Look.height() - 1)})
    EXPECT_NE(Look.pixel(At), PAGE_BACKGROUND) << At.x() << "," << At.y();
  Look.save(QStringLiteral(KW_BIN_DIR "/../screenshots/dmg-cannot-create-box.png"));
  ASSERT_TRUE(S.Target());
  EXPECT_TRUE(S.Target()->PathEdit->isEnabled());
  EXPECT_TRUE(S.Target()->BackButton->isEnabled());
  EXPECT_EQ(S.Target()->PathEdit->text().toStdString(), Path) << "the target as the user typed it";
  std::error_code E;
  EXPECT_FALSE(fs::exists(Path, E));
}

}  // namespace
