// The recovery editions' main form: which page each job position shows (and which page it keeps), where
// progress goes, what each edition answers, its close question, the deleted-files edition's hint for a
// volume that needs a full scan, and where the session files live.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "recovery-ui/forms/UfmCmnMain.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/forms/UfmMacMain.h"
#include "recovery-ui/forms/UfmPhotoMain.h"
#include "recovery-ui/saving/UfrPath.h"
#include "recovery-ui/scan/UfrProgress.h"
#include "recovery-ui/saving/UfrSaving.h"
#include "recovery-ui/scan/UfrScan.h"
#include "tests/common/OpenDialogs.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
namespace fs = std::filesystem;

// Drives the main form of each recovery edition through the calls its client makes, with no real
// job behind them, and looks at the page, the question or the text that results. This factory
// turns a user data number into a form; the tests then send job positions, progress and errors
// straight to it. A change of position may replace the page, and the old one is deleted only when
// events are processed, so page pointers must not be used after that. The last test needs no form:
// it redirects environment variables to a scratch folder and asks for the session folder.
std::unique_ptr<TfmCmnMain> MakeEdition(int32_t UserData) {
  switch (UserData) {
    case 0: return std::make_unique<TfmHddMain>();
    case 1: return std::make_unique<TfmFRMain>();
    case 2: return std::make_unique<TfmPhotoMain>();
    default: return std::make_unique<TfmMacMain>();
  }
}

TEST(EditionForm, EachUserDataPicksItsEditionWithItsAnswers) {
  struct TRow {
    int32_t UserData;
    const char* ClassName;
    Integer ClientType;
    const char* Ftp;
    const char* Temp;
    const char* Last;
  };
  // Numbers other than 0, 1 and 2 fall back to the Mac edition, above the range (7) as well as
  // below it (-1).
  const TRow Rows[] = {
      {0, "TfmHddMain", 1, "HDDFTP", "temp.kwb", "last.kwb"},
      {1, "TfmFRMain", 8, "FRFTP", "frtemp.kwb", "frlast.kwb"},
      {2, "TfmPhotoMain", 9, "PHOTOFTP", "phtemp.kwb", "phlast.kwb"},
      {3, "TfmMacMain", 12, "MCFTP", "mctemp.kwb", "mclast.kwb"},
      {7, "TfmMacMain", 12, "MCFTP", "mctemp.kwb", "mclast.kwb"},
      {-1, "TfmMacMain", 12, "MCFTP", "mctemp.kwb", "mclast.kwb"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.UserData);
    EXPECT_STREQ(EditionClass(R.UserData)->ClassName(), R.ClassName);
    auto Form = MakeEdition(R.UserData);
    EXPECT_EQ(Form->GetClient()->GetClientType(), R.ClientType);
    EXPECT_EQ(Form->GetFtpSettingsSection(), R.Ftp);
    EXPECT_EQ(Form->GetTempSessionFileName(), R.Temp);
    EXPECT_EQ(Form->GetLastSessionFileName(), R.Last);
    // The client must call back through the dispatcher of its own form. The cast brings both
    // pointers to the same base type, so that the addresses can be compared.
    EXPECT_EQ(&Form->GetClient()->Dispatcher(), static_cast<TMainThreadDispatcher*>(&Form->Dispatcher()));
  }
}

// Every position, in a job's order, with the page it must show; "=" keeps the page instance before it.
struct TStep {
  int32_t Position;
  const char* Page;
  bool SameInstance;
};
// The order matters, because some positions only keep what is shown: 6 leaves the drives page
// after 5 but the scan page after 7. Unknown numbers such as -1 and 99 keep the page too.
// Consecutive positions with the same page class reuse the instance, as 8 to 11 do.
const TStep Steps[] = {
    {0, "TfrProgress", false}, {1, "TfrProgress", true},  {2, "TfrProgress", true},  {3, "TfrProgress", true},
    {4, "TfrProgress", true},  {5, "TfrHddDrives", false}, {6, "TfrHddDrives", true}, {7, "TfrScan", false},
    {6, "TfrScan", true},      {8, "TfrProgress", false}, {9, "TfrProgress", true},  {10, "TfrProgress", true},
    {11, "TfrProgress", true}, {12, "TfrPartitions", false}, {13, "TfrProgress", false}, {14, "TfrProgress", true},
    {15, "TfrFiles", false},   {16, "TfrFiles", true},    {17, "TfrProgress", false}, {18, "TfrPath", false},
    {19, "TfrSaving", false},  {20, "TfrDone", false},    {21, "TfrProgress", false}, {22, "TfrLostVolumes", false},
    {23, "TfrLostVolumes", true}, {-1, "TfrLostVolumes", true}, {5, "TfrHddDrives", false},
    {99, "TfrHddDrives", true},
};

TEST(EditionForm, PagesFollowThePositionsInEveryEdition) {
  for (int32_t UserData : {0, 1, 2, 3}) {
    SCOPED_TRACE(UserData);
    auto Form = MakeEdition(UserData);
    Form->resize(800, 560);
    Form->show();
    // Null before the first step, so position 0 must create a page to differ from it.
    TfrBaseFrame* Before = nullptr;
    for (const TStep& S : Steps) {
      SCOPED_TRACE(S.Position);
      Form->KWClientNewJobPosition(Form->GetClient(), S.Position);
      // Stops the test here, since the checks below use the page.
      ASSERT_NE(Form->Frame(), nullptr);
      EXPECT_STREQ(Form->FrameClass()->Name, S.Page);
      EXPECT_EQ(Form->Frame()->objectName().toStdString(), S.Page);
      if (S.SameInstance)
        EXPECT_EQ(Form->Frame(), Before);
      else
        EXPECT_NE(Form->Frame(), Before);
      // The page fills the whole client area of the form.
      EXPECT_EQ(Form->Frame()->geometry(), Form->rect());
      // A kept progress page must still be told of the new position: steps 0 to 4 share one
      // instance, yet each has its own number.
      if (auto* P = qobject_cast<TfrProgress*>(Form->Frame())) EXPECT_EQ(P->JobPosition(), S.Position);
      // Taken before the events run. At the next step this page is still allocated when the
      // addresses are compared, since its deletion is deferred, so a new page cannot get the same
      // address and look like the old one.
      Before = Form->Frame();
      QApplication::processEvents();  // released pages go
    }
  }
}

TEST(EditionForm, ProgressGoesOnlyToThePageThatShowsIt) {
  // One edition is enough here, as the test before this one shows that all four give the same
  // pages for the same positions.
  auto Form = MakeEdition(1);
  Form->resize(800, 560);
  Form->show();
  // (position, the page takes the report)
  const std::pair<int32_t, bool> Rows[] = {{3, true}, {5, false}, {7, true}, {10, true}, {12, false},
                                           {15, false}, {18, false}, {19, true}, {20, false}, {22, false}};
  for (const auto& [Position, Takes] : Rows) {
    SCOPED_TRACE(Position);
    Form->KWClientNewJobPosition(Form->GetClient(), Position);
    QApplication::processEvents();
    TfrBaseFrame* Page = Form->Frame();
    // The saver's overall report: every progress page draws it.
    Form->KWClientProgress(Form->GetClient(), 41, 1000, 500, u"half");
    // Stays false for a page that is none of the three progress-showing classes. Where one
    // matches, the values sent, step 41 and 500 as the bar's maximum, show that the report
    // arrived.
    bool Took = false;
    if (auto* P = qobject_cast<TfrProgress*>(Page)) Took = P->LastStep() == 41;
    if (auto* S = qobject_cast<TfrSaving*>(Page)) Took = S->ProgressBar->AreaMax() == 500;
    if (auto* S = qobject_cast<TfrScan*>(Page)) Took = S->ProgressBar->AreaMax() == 500;
    EXPECT_EQ(Took, Takes);
    EXPECT_EQ(Form->Frame(), Page);  // a report never changes the page
  }
}

TEST(EditionForm, ASaveTargetPositionDuringARetriedSavingKeepsThePage) {
  // A null class tells the form to keep its page. The flag alone makes the difference: the same
  // position gives the path page when no saving is being retried.
  EXPECT_EQ(FrameClassOfPosition(jpSaveTargetPage, true), nullptr);
  EXPECT_EQ(FrameClassOfPosition(jpSaveTargetPage, false), &TfrPathClass);
  EXPECT_EQ(FrameClassOfPosition(jpStartScan, false), nullptr);
  EXPECT_EQ(FrameClassOfPosition(jpFilesPageStep, false), nullptr);
}

TEST(EditionForm, TheTypedTargetComesBackWhenTheSaveTargetPageIsMadeAgain) {
  auto Form = MakeEdition(1);
  Form->resize(800, 560);
  Form->show();
  Form->KWClientNewJobPosition(Form->GetClient(), 18);
  auto* First = qobject_cast<TfrPath*>(Form->Frame());
  ASSERT_NE(First, nullptr);
  First->PathEdit->setText(QStringLiteral("/srv/recovered/"));
  // The saving starts, is cancelled or fails, and the job comes back to the target.
  Form->KWClientNewJobPosition(Form->GetClient(), 19);
  // The first path page is deleted here, so First dangles from now on. The text expected below
  // must therefore have been kept outside the page.
  QApplication::processEvents();
  Form->KWClientNewJobPosition(Form->GetClient(), 18);
  auto* Again = qobject_cast<TfrPath*>(Form->Frame());
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(Again->PathEdit->text(), QStringLiteral("/srv/recovered/"));
}

TEST(EditionForm, CloseQuestionNamesTheEditionAndNoKeepsTheTab) {
  const std::pair<int32_t, const char*> Rows[] = {{0, "Close Lost Partitions Recovery?"},
                                                  {1, "Close Deleted Files Recovery?"},
                                                  {2, "Close Photo and Media Recovery?"},
                                                  {3, "Close Mac Volumes Recovery?"}};
  for (const auto& [UserData, Text] : Rows) {
    // Both answers are tried, so a form that ignores the answer fails one of the two rounds.
    for (const bool Answer : {false, true}) {
      auto Form = MakeEdition(UserData);
      QString Asked;
      // Stands in for the message box: it records the question and answers at once, so no dialog
      // waits for a user.
      auto Ask = [&](const QString& Q) {
        Asked = Q;
        return Answer;
      };
      // CloseQuestion is set through the concrete edition class, so each cast is tried and those
      // that do not fit give null and are skipped.
      if (auto* F = dynamic_cast<TfmHddMain*>(Form.get())) F->CloseQuestion = Ask;
      if (auto* F = dynamic_cast<TfmFRMain*>(Form.get())) F->CloseQuestion = Ask;
      if (auto* F = dynamic_cast<TfmPhotoMain*>(Form.get())) F->CloseQuestion = Ask;
      if (auto* F = dynamic_cast<TfmMacMain*>(Form.get())) F->CloseQuestion = Ask;
      // Starts as true, so a No has to be written back by the handler to keep the form open.
      bool CanClose = true;
      ASSERT_TRUE(Form->OnCloseQuery);
      Form->OnCloseQuery(Form.get(), CanClose);
      EXPECT_EQ(Asked.toStdString(), Text);
      EXPECT_EQ(CanClose, Answer);
    }
  }
}

TEST(EditionForm, AVolumeThatNeedsAFullScanGetsTheHintOnlyInTheDeletedFilesEdition) {
  for (int32_t UserData : {0, 1, 2, 3}) {
    SCOPED_TRACE(UserData);
    auto Form = MakeEdition(UserData);
    QString Hint, Error;
    // Errors and hints come by different ways: this callback gets the general error question and
    // declines it, while the hint is a message box that the answerer below closes with Ok.
    Form->ErrorQuestion = [&](const QString& Text) {
      Error = Text;
      return false;
    };
    kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
      Hint = Box.text();
      return QMessageBox::Ok;
    });
    // The same code goes to every edition; only the form decides whether it becomes a hint or an
    // error question.
    Form->KWClientError(Form->GetClient(), 40129);
    // The hint's box is closed before the form goes, as the user would.
    if (!Hint.isEmpty()) ASSERT_TRUE(kwdrisket::WaitFor([&] { return Told.Answered == 1; }, 10000));
    if (UserData == 1) {
      // The hint replaces the error question, so the user is not asked twice about one volume.
      EXPECT_TRUE(Error.isEmpty());
      // What is true of such a volume, and what works: the scan of the disk it lies on, in this edition.
      EXPECT_TRUE(Hint.contains(QStringLiteral("Select the disk that holds the volume")));
      EXPECT_FALSE(Hint.contains(QStringLiteral("corrupted")));
      EXPECT_FALSE(Hint.contains(QStringLiteral("Lost Partitions Recovery")));
    } else {
      EXPECT_TRUE(Error.startsWith(QStringLiteral("No file system that can be read was found at the start of this volume")));
      // The general form of an error text: the cause, the code in parentheses, then the support
      // line with its link markup.
      EXPECT_TRUE(Error.contains(QStringLiteral("(40129)<br><br>Please contact <link>support</link>")));
    }
  }
}

TEST(EditionForm, SessionFilesGoToTheUsersStateFolderNeverBesideTheProgram) {
  const fs::path Root = kwdrisket::ScratchFolder("session-folder");
  // getenv returns null for a variable that is not set, and a std::string must not be built from
  // null, hence the empty text.
  const std::string OldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string OldChosen = std::getenv("KW_SESSION_FOLDER") ? std::getenv("KW_SESSION_FOLDER") : "";
  // Cleared so that a value from the surrounding shell cannot take part in the result; it is put
  // back at the end.
  unsetenv("KW_SESSION_FOLDER");
  // HOME points into the scratch folder, so the fallback folders are made there and not in the
  // real home of whoever runs the test.
  setenv("HOME", (Root / "home").c_str(), 1);
  // (XDG_STATE_HOME, expected folder); a relative XDG_STATE_HOME is ignored as the base directory rules say.
  const std::pair<std::string, fs::path> Rows[] = {
      {(Root / "state").string(), Root / "state" / "kestrelwyn"},
      {"relative/state", Root / "home" / ".local" / "state" / "kestrelwyn"},
      {"", Root / "home" / ".local" / "state" / "kestrelwyn"},
  };
  for (const auto& [Xdg, Expected] : Rows) {
    SCOPED_TRACE(Xdg);
    // An empty entry in the table means that the variable is not set at all, not that it is set to
    // an empty text.
    if (Xdg.empty()) unsetenv("XDG_STATE_HOME");
    else setenv("XDG_STATE_HOME", Xdg.c_str(), 1);
    const std::string Got = SessionFolder();
    // Appending an empty path adds a trailing separator, and path comparison tells "a/b" from
    // "a/b/". The returned folder must therefore end with a slash, so that a file name can be
    // added to it directly.
    EXPECT_EQ(fs::path(Got), Expected / "");
    // The call has to leave an existing folder behind, with its parents, because nothing in this
    // test creates the expected ones. The last row finds the folder of the row before it, so an
    // existing one must be accepted too.
    EXPECT_TRUE(fs::is_directory(Got));
  }
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", OldHome.c_str(), 1);
  if (!OldChosen.empty()) setenv("KW_SESSION_FOLDER", OldChosen.c_str(), 1);
}

}  // namespace
