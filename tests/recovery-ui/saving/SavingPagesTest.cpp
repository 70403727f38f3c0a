// The saving and done pages: the target line without an FTP account, the step lines and the bar of the
// saver's reports, the time left at most once a second, the Cancel question answered through the real
// dialog, and the done page's target, counts and damaged files.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <thread>

#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/saving/UfrDone.h"
#include "recovery-ui/saving/UfrSaving.h"
#include "tests/recovery-ui/SavingTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwsaving::TInlineDispatcher;
using kwsaving::TAnswer;

TEST(SavingPages, ShownTargetsNeverCarryTheAccount) {
  const std::pair<const char*, const char*> Rows[] = {
      {"ftp://user:p%40ss@127.0.0.1:2121/saved/", "ftp://127.0.0.1:2121/saved/"},
      {"ftp://anon@host/x@y", "ftp://host/x@y"},
      {"FTP://a:b@HOST", "FTP://HOST"},
      {"user:secret@host/path", "host/path"},
      {"ftp://host/path", "ftp://host/path"},
      {"/home/user/Saved files/", "/home/user/Saved files/"},
      {"/media/a@b/folder/", "/media/a@b/folder/"},
      {"Kestrelwyn Server", "Kestrelwyn Server"},
      {"", ""},
  };
  for (const auto& [Target, Shown] : Rows) EXPECT_EQ(ShownSaveTarget(Target), Shown) << Target;
}

TEST(SavingPages, ProgressLinesBarAndTimeLeft) {
  uint32_t Now = 100000;
  SetTickCountSource([&] { return Now; });
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  Client.StartSaving(false, true, true, sdFTP, "ftp://me:secret@127.0.0.1:2121/out/");
  TfrSaving Page;
  Page.resize(640, 300);
  Page.show();
  Page.Init(&Client);
  EXPECT_EQ(Page.TargetLabel->text(), "Saving files to: ftp://127.0.0.1:2121/out/");
  EXPECT_TRUE(Page.StepLabel->text().isEmpty());

  struct Row {
    int32_t Step;
    int64_t Max, Position;
    const char* Comment;
    uint32_t Advance;  // milliseconds before the report
    const char* StepText;
    const char* FileName;
    int64_t BarMax, BarArea;  // -1: unchanged
    const char* TimeLeft;     // null: unchanged
  };
  const Row Rows[] = {
      {42, 100, 0, "", 0, "Kestrelwyn server is preparing to start saving ...", "", -1, -1, nullptr},
      {38, 10, 0, "", 0, "Connecting to FTP host ...", "", -1, -1, nullptr},
      {39, 10, 10, "", 0, "Connected to FTP host.", "", -1, -1, nullptr},
      {40, 0, 0, "/out/PHOTOS", 0, "Creating folder:", "/out/PHOTOS", -1, -1, nullptr},
      {41, 1000, 0, "", 0, "Creating folder:", "/out/PHOTOS", 1000, 0, "Estimated Time Left: calculating..."},
      {37, 600, 0, "NUMBERS.TXT", 500, "Saving file:", "NUMBERS.TXT", 1000, 0, nullptr},
      {37, 600, 300, "NUMBERS.TXT", 600, "Saving file:", "NUMBERS.TXT", 1000, 300, "Estimated Time Left: calculating..."},
      // Under a second since the last estimate: the line stays.
      {37, 600, 600, "NUMBERS.TXT", 300, "Saving file:", "NUMBERS.TXT", 1000, 600, "Estimated Time Left: calculating..."},
      {41, 1000, 600, "", 3300, "Saving file:", "NUMBERS.TXT", 1000, 600, "Estimated Time Left: 00:00:04"},
      {37, 900, 0, "ODD.TXT", 100, "Saving file:", "ODD.TXT", 1000, 600, "Estimated Time Left: 00:00:04"},
      // A file that runs past the total widens the bar instead of overfilling it.
      {37, 900, 700, "ODD.TXT", 2000, "Saving file:", "ODD.TXT", 1300, 1300, "Estimated Time Left: 00:00:00"},
      {7, 0, 0, "", 0, "", "", 1300, 1300, nullptr},
  };
  QString LastTime;
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Step) + " at " + std::to_string(R.Position));
    Now += R.Advance;
    Page.UpdateProgress(R.Step, QString::fromLatin1(R.Comment), R.Max, R.Position);
    EXPECT_EQ(Page.StepLabel->text(), R.StepText);
    EXPECT_EQ(Page.FileNameLabel->text(), R.FileName);
    if (R.BarMax >= 0) {
      EXPECT_EQ(Page.ProgressBar->Max(), R.BarMax);
      EXPECT_EQ(Page.ProgressBar->AreaMax(), R.BarArea);
    }
    if (R.TimeLeft) EXPECT_EQ(Page.CommentLabel->text().toStdString(), R.TimeLeft);
  }
  Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/saving-page.png"));
  SetTickCountSource({});
}

TEST(SavingPages, CancelAsksWhileTheJobIsPaused) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (auto Button : {QMessageBox::No, QMessageBox::Yes}) {
    TKWJobAdapter Adapter;
    TfrSaving Page;
    Page.SetJob(&Adapter);
    Page.show();
    Page.Init(&Client);
    // The job is held by the window's pause, not by a lock the GUI thread keeps across the loop's turns.
    bool PausedMeanwhile = false, LockedMeanwhile = true;
    TAnswer Answer(Button, [&] {
      PausedMeanwhile = Adapter.Paused();
      std::thread Job([&] {
        LockedMeanwhile = !Client.JobStateLock().try_lock();
        if (!LockedMeanwhile) Client.JobStateLock().unlock();
      });
      Job.join();
    });
    QTest::mouseClick(Page.CancelButton, Qt::LeftButton);
    EXPECT_FALSE(Answer.Answered) << "the click waited for the answer in a loop of its own";
    Answer.Wait();
    ASSERT_TRUE(Answer.Asked);
    EXPECT_TRUE(PausedMeanwhile);
    EXPECT_FALSE(LockedMeanwhile);
    EXPECT_FALSE(Adapter.Paused());
    EXPECT_EQ(Answer.Text, "Are you sure you want to Cancel saving?");
    EXPECT_EQ(Answer.Title.toStdString(), ApplicationTitle());
    EXPECT_EQ(Answer.Icon, QMessageBox::Question);
    EXPECT_EQ(Answer.Buttons, QMessageBox::Yes | QMessageBox::No);
    // No leaves the job running and the button usable.
    EXPECT_EQ(Page.CancelButton->isEnabled(), Button == QMessageBox::No);
    std::thread Job([&] {
      EXPECT_TRUE(Client.JobStateLock().try_lock());
      Client.JobStateLock().unlock();
    });
    Job.join();
  }
}

TEST(SavingPages, DonePageNamesTheTargetAndTheDamagedFiles) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  auto Exchanges = std::make_shared<TKWServerExchanges>();
  Client.SetJobExchanges(Exchanges);
  TSavingInfo& Info = Exchanges->SavingInfo();
  Info.IncTotalFilesToSave(5);
  Info.IncTotalFilesSaved(3);
  Info.AddDamagedFile(u"/saved/PHOTOS/BROKEN.JPG");
  Info.AddDamagedFile(u"/saved/Ünïcödé.txt");

  struct Row {
    TSavingDirection Kind;
    const char* Target;
    const char* Text;
    const char* Image = "";  // the image the saver made, and the file of the typed name it kept
    const char* Kept = "";
    TSavingInfo::TKept Why = TSavingInfo::TKept::WasThere;
    const char* Detail = "";
  };
  // Each reason a file agreed to be replaced was kept, in its own words.
  auto Kept = [](const char* Because) {
    return std::string("Files saved to: \"/saved/backup1.dmg\"\r\n\r\n\"/saved/backup.dmg\" was to be replaced by the "
                       "new image, but ") +
           Because;
  };
  const std::string NotFinished = Kept("the image could not be finished: it is left as it was."),
                    NotReplaced = Kept("the image could not take its place (Read-only file system): it is left as it was."),
                    Other = Kept("another file took its name after you agreed to replace it: that file is kept as it is."),
                    Changed = Kept("it was changed after you agreed to replace it: it is kept as it is."),
                    NotLookedAt = Kept("it could not be looked at again to make sure it is still the file you agreed to "
                                       "replace (Input/output error): it is kept as it is.");
  const Row Rows[] = {
      {sdDisk, "/saved/", "Files saved to: /saved/"},
      {sdDMG, "/saved/Orchardine.dmg", "Files saved to: \"/saved/Orchardine.dmg\"", "/saved/Orchardine.dmg"},
      // A typed folder: the image made in it.
      {sdDMG, "/saved/", "Files saved to: \"/saved/Orchardine1.dmg\"", "/saved/Orchardine1.dmg"},
      {sdDMG, "/saved/backup.dmg",
       "Files saved to: \"/saved/backup1.dmg\"\r\n\r\n\"/saved/backup.dmg\" was there already and is kept as it was, "
       "with any files saved into it before.",
       "/saved/backup1.dmg", "/saved/backup.dmg"},
      {sdDMG, "/saved/backup.dmg",
       "Files saved to: \"/saved/backup1.dmg\"\r\n\r\n\"/saved/backup.dmg\" was to be replaced by the new image, but the "
       "saving did not end: it is left as it was.",
       "/saved/backup1.dmg", "/saved/backup.dmg", TSavingInfo::TKept::SavingNotEnded},
      {sdDMG, "/saved/backup.dmg", NotFinished.c_str(), "/saved/backup1.dmg", "/saved/backup.dmg",
       TSavingInfo::TKept::ImageNotFinished},
      {sdDMG, "/saved/backup.dmg", NotReplaced.c_str(), "/saved/backup1.dmg", "/saved/backup.dmg",
       TSavingInfo::TKept::NotReplaced, "Read-only file system"},
      {sdDMG, "/saved/backup.dmg", Other.c_str(), "/saved/backup1.dmg", "/saved/backup.dmg",
       TSavingInfo::TKept::OtherFile},
      {sdDMG, "/saved/backup.dmg", Changed.c_str(), "/saved/backup1.dmg", "/saved/backup.dmg",
       TSavingInfo::TKept::Changed},
      {sdDMG, "/saved/backup.dmg", NotLookedAt.c_str(), "/saved/backup1.dmg", "/saved/backup.dmg",
       TSavingInfo::TKept::NotLookedAt, "Input/output error"},
      // No image got a name: the typed one is not shown as holding files.
      {sdDMG, "/saved/backup.dmg",
       "No image was made: no file was saved into one.\r\n\r\n\"/saved/backup.dmg\" was to be replaced by the new "
       "image, but the saving did not end: it is left as it was.",
       "", "/saved/backup.dmg", TSavingInfo::TKept::SavingNotEnded},
      {sdDMG, "/saved/", "No image was made: no file was saved into one."},
      {sdFTP, "ftp://me:secret@127.0.0.1/out/", "Files saved to: ftp://127.0.0.1/out/"},
      {sdFTC, "Kestrelwyn Server",
       "Files saved to: Kestrelwyn Server\r\n\r\nYou can retrieve files on the \"Remote Storage\" main page."},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Target);
    Info.SetImage(R.Image, R.Kept, R.Why, R.Detail);
    Client.StartSaving(false, true, false, R.Kind, R.Target);
    TfrDone Page;
    Page.resize(640, 420);
    Page.show();
    Page.Init(&Client);
    EXPECT_EQ(Page.TitleLabel->text(), "Saving is complete.");
    EXPECT_EQ(Page.TargetLabel->text(), R.Text);
    EXPECT_FALSE(Page.TargetLabel->text().contains("secret"));
    EXPECT_EQ(Page.SummaryLabel->text(),
              "Saved 3 of 5 files. 2 files were saved damaged: sectors that could not be read were written as zeros.");
    ASSERT_EQ(Page.DamagedList->count(), 2);
    EXPECT_EQ(Page.DamagedList->item(1)->text(), QString::fromUtf8("/saved/Ünïcödé.txt"));
    EXPECT_TRUE(Page.DamagedList->isVisible());
    // Back works only while the job waits at the done page.
    EXPECT_FALSE(Page.BackButton->isEnabled());
    Page.EngineAvailable(20, nullptr);
    EXPECT_TRUE(Page.BackButton->isEnabled());
    Page.EngineIsNotAvailable();
    EXPECT_FALSE(Page.BackButton->isEnabled());
    // Nothing overlaps: title, target, counts, list and button are stacked.
    EXPECT_LE(Page.TitleLabel->geometry().bottom(), Page.TargetLabel->geometry().top());
    EXPECT_LE(Page.TargetLabel->geometry().bottom(), Page.SummaryLabel->geometry().top());
    EXPECT_LE(Page.SummaryLabel->geometry().bottom(), Page.DamagedList->geometry().top());
    EXPECT_LE(Page.DamagedList->geometry().bottom(), Page.BackButton->geometry().top());
    if (R.Kind == sdFTC) Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/done-page-damaged.png"));
    if (R.Why == TSavingInfo::TKept::NotLookedAt)
      Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/done-page-kept-not-looked-at.png"));
  }
  // A saving without damage shows no list.
  Info.Clear();
  Info.IncTotalFilesToSave(2);
  Info.IncTotalFilesSaved(2);
  TfrDone Page;
  Page.show();
  Page.Init(&Client);
  EXPECT_EQ(Page.SummaryLabel->text(), "Saved 2 of 2 files.");
  EXPECT_FALSE(Page.DamagedList->isVisible());
  // A continued saving that found files of an earlier run whole in the target counts them among the saved.
  for (const auto& [Found, Text] : {std::pair{151, "Saved 450 of 450 files. 151 of them were found already saved "
                                                   "in the target."},
                                    std::pair{1, "Saved 450 of 450 files. 1 of them was found already saved in "
                                                 "the target."}}) {
    Info.Clear();
    Info.IncTotalFilesToSave(450);
    Info.IncTotalFilesSaved(450);
    Info.IncTotalFilesFoundSaved(Found);
    TfrDone Continued;
    Continued.show();
    Continued.Init(&Client);
    EXPECT_EQ(Continued.SummaryLabel->text(), QString::fromUtf8(Text));
    EXPECT_FALSE(Continued.DamagedList->isVisible());
  }
  // A file the saving could not write counts as not saved and is listed by name.
  Info.Clear();
  Info.IncTotalFilesToSave(3);
  Info.IncTotalFilesSaved(2);
  Info.AddNotSavedFile(u"DOCS\\report.doc");
  TfrDone Failed;
  Failed.show();
  Failed.Init(&Client);
  EXPECT_EQ(Failed.SummaryLabel->text(), "Saved 2 of 3 files. 1 file was not saved.");
  ASSERT_EQ(Failed.DamagedList->count(), 1);
  EXPECT_EQ(Failed.DamagedList->item(0)->text(), "Not saved: DOCS\\report.doc");
  EXPECT_TRUE(Failed.DamagedList->isVisible());
  // A path wider than the list: its scroll bar comes below the row, never over it.
  Info.Clear();
  Info.IncTotalFilesToSave(2);
  Info.IncTotalFilesSaved(1);
  Info.AddDamagedFile(u"/saved/" + std::u16string(40, u'f') + u"/" + std::u16string(60, u'g') + u"/damaged.bin");
  TfrDone Wide;
  Wide.resize(640, 420);
  Wide.show();
  Wide.Init(&Client);
  ASSERT_TRUE(Wide.DamagedList->horizontalScrollBar()->isVisible());
  EXPECT_GE(Wide.DamagedList->viewport()->height(), Wide.DamagedList->visualItemRect(Wide.DamagedList->item(0)).bottom());
}

// What the target kept, said without contradiction: an image that could not be finished holds no file, a
// saving stopped by its disk says so in its title, and every image made or found holding files is named.
TEST(SavingPages, DonePageSaysWhatTheTargetKept) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  auto Exchanges = std::make_shared<TKWServerExchanges>();
  Client.SetJobExchanges(Exchanges);
  TSavingInfo& Info = Exchanges->SavingInfo();
  const std::string Full = "Cannot write to DMG file \"/saved/backup.dmg\": No space left on device";
  const std::string Stopped = "Cannot save files to \"/media/stick/\": its disk failed to write them (Input/output error)";
  struct Row {
    const char* Name;
    TSavingDirection Kind;
    std::function<void()> Set;
    QString Title, Text, Summary;
  };
  const Row Rows[] = {
      {"an image that could not be finished", sdDMG,
       [&] {
         Info.SetImage("", "");
         Info.SetImageFailure(Full);
         for (const char16_t* F : {u"A.TXT", u"B.TXT", u"C.TXT"}) {
           Info.IncTotalFilesSaved(1);
           Info.Unsave(F, 10, false, false, u" (the image could not be finished)");
         }
       },
       "Saving stopped.",
       QString::fromStdString("No file was saved: the image could not be finished (" + Full + ")."),
       "Saved 0 of 3 files. 3 files were not saved."},
      {"an image that could not be finished, with files found in an earlier one", sdDMG,
       [&] {
         Info.SetImage("", "");
         Info.SetImageFailure(Full);
         Info.AddEarlierImage("/saved/backup.dmg");
         Info.IncTotalFilesSaved(1);
         Info.IncTotalFilesFoundSaved(1);
         Info.IncTotalFilesSaved(1);
         Info.Unsave(u"B.TXT", 10, false, false, u" (the image could not be finished)");
       },
       "Saving stopped.",
       QString::fromStdString("No file was saved into a new image: it could not be finished (" + Full +
                              ").\r\n\r\nFiles this saving saved before are in: \"/saved/backup.dmg\""),
       "Saved 1 of 3 files. 1 of them was found already saved in the target. 1 file was not saved."},
      {"an image that took the place of the file agreed, its folder not synced", sdDMG,
       [&] {
         Info.SetImage("", "");
         Info.SetImageFailure("DMG file \"/saved/backup.dmg\" took the place of the file you agreed to replace, but "
                              "its folder could not be synced (Input/output error): after a power loss either of the "
                              "two may be there");
         Info.SetReplacedUnsynced({"/saved/backup.dmg", "Input/output error"});
         for (const char16_t* F : {u"A.TXT", u"B.TXT", u"C.TXT"}) {
           Info.IncTotalFilesSaved(1);
           Info.Unsave(F, 10, false, false, u" (the image could not be finished)");
         }
       },
       "Saving stopped.",
       "No file counts as saved: the new image took the name \"/saved/backup.dmg\" in place of the file you agreed "
       "to replace, but its folder could not be synced (Input/output error), so after a power loss either of the two "
       "may be at that name.",
       "Saved 0 of 3 files. 3 files were not saved."},
      {"a disk that failed its writes", sdDisk,
       [&] {
         Info.IncTotalFilesSaved(1);
         Info.IncTotalFilesSaved(1);
         Info.Unsave(u"/media/stick/B.TXT", 10, false, false, u" (the disk did not keep it: Input/output error)");
         Info.SetStopped(Stopped);
       },
       "Saving stopped.", QString::fromStdString("Files saved to: /media/stick/\r\n\r\n" + Stopped),
       "Saved 1 of 3 files. 1 file was not saved."},
      {"split images, and an earlier one that held files", sdDMG,
       [&] {
         Info.SetImage("/saved/backup2.dmg", "/saved/backup.dmg");
         Info.AddImagePart("/saved/backup2.part1.dmg");
         Info.AddEarlierImage("/saved/backup.dmg");
         Info.AddEarlierImage("/saved/backup1.dmg");
         Info.IncTotalFilesSaved(3);
         Info.IncTotalFilesFoundSaved(1);
       },
       "Saving is complete.",
       "Files saved to: \"/saved/backup2.dmg\", \"/saved/backup2.part1.dmg\"\r\n\r\n\"/saved/backup.dmg\" was there "
       "already and is kept as it was, with any files saved into it before.\r\n\r\nFiles this saving saved before "
       "are in: \"/saved/backup1.dmg\"",
       "Saved 3 of 3 files. 1 of them was found already saved in the target."},
      {"every file found in the images the saving made before", sdDMG,
       [&] {
         Info.AddEarlierImage("/saved/backup1.dmg");
         Info.AddEarlierImage("/saved/backup2.dmg");
         Info.IncTotalFilesSaved(3);
         Info.IncTotalFilesFoundSaved(3);
       },
       "Saving is complete.",
       "No new image was needed: the files are in the images this saving made before: \"/saved/backup1.dmg\", "
       "\"/saved/backup2.dmg\"",
       "Saved 3 of 3 files. 3 of them were found already saved in the target."},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Info.Clear();
    Info.IncTotalFilesToSave(3);
    R.Set();
    Client.StartSaving(true, true, false, R.Kind, R.Kind == sdDisk ? "/media/stick/" : "/saved/backup.dmg");
    TfrDone Page;
    Page.resize(640, 420);
    Page.show();
    Page.Init(&Client);
    EXPECT_EQ(Page.TitleLabel->text(), R.Title);
    EXPECT_EQ(Page.TargetLabel->text(), R.Text);
    EXPECT_EQ(Page.SummaryLabel->text(), R.Summary);
    EXPECT_LE(Page.TargetLabel->geometry().bottom(), Page.SummaryLabel->geometry().top());
    const QWidget* Above = Page.DamagedList->isVisible() ? static_cast<QWidget*>(Page.DamagedList) : Page.SummaryLabel;
    if (Above == Page.DamagedList) EXPECT_LE(Page.SummaryLabel->geometry().bottom(), Page.DamagedList->geometry().top());
    EXPECT_LE(Above->geometry().bottom(), Page.BackButton->geometry().top());
    Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/done-page-kept-%1.png").arg(&R - Rows + 1));
  }
}

}  // namespace
