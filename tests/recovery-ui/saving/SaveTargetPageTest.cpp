// The save target page: every check of the folder target in its order (through the page's seams for the
// volume and the source device, and once on a real small tmpfs), the server storage and FTP checks, the
// account texts, the DMG name suggestion and its setting, and the FTP address that goes to the saver.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWErrors.h"
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWDMGWriter.h"
#include "engine/jobs/KWFilesSaver.h"
#include "tests/common/Capabilities.h"
#include "tests/jobs/DMGTestSupport.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/saving/UfrDone.h"
#include "recovery-ui/saving/UfmFTPDialog.h"
#include "recovery-ui/saving/UfrPath.h"
#include "tests/common/Files.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/Require.h"
#include "tests/common/SilentListener.h"
#include "tests/recovery-ui/SavingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kw;
using namespace kw::drisket;
using kwsaving::TAnswer;
using kwsaving::TInlineDispatcher;

// One message box the page showed.
struct TShown {
  QMessageBox::Icon Icon;
  QString Text;
};

// The page with the target folder's volume and its place against the source in the test's hands (the
// real answers where they are not set).
class TTestPath : public TfrPath {
public:
  std::function<TTargetVolume(const std::string& Path)> VolumeQuery;
  std::function<int32_t(const std::string& Folder)> SourceDevice;
  TDMGSavingRecord Record;  // what the session's earlier runs of the saving left

protected:
  TTargetVolume QueryVolume(const std::string& Folder) const override {
    return VolumeQuery ? VolumeQuery(Folder) : TfrPath::QueryVolume(Folder);
  }
  int32_t SourceOf(const std::string& Folder) override {
    return SourceDevice ? SourceDevice(Folder) : TfrPath::SourceOf(Folder);
  }
  TDMGSavingRecord SavingRecord() override { return Record; }
};

// A page in its engine window whose message boxes get scripted answers as they open; every message is kept.
struct TPageFixture {
  TInlineDispatcher Dispatcher;
  TKWClient Client{Dispatcher};
  kwtest::TempDir Dir{"kw-path-page"};
  TTestPath Page;
  std::vector<TShown> Shown;
  std::vector<QMessageBox::StandardButton> Answers;  // in order; Yes/OK when they run out
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Shown.push_back({Box.icon(), Box.text()});
    QMessageBox::StandardButton A = Box.standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok;
    if (!Answers.empty()) {
      A = Answers.front();
      Answers.erase(Answers.begin());
    }
    return A;
  }};

  explicit TPageFixture(const TSaveSelection& Selection = {}) {
    Page.SetIniFileName((Dir.Path() / "drisket.ini").string());
    Page.Init(&Client, net::TFTCAccountInfo{1, 0, 0, 0}, "FRFTP");
    Page.SetSelection(Selection);
  }
  bool Started() const { return !Page.StartButton->isEnabled(); }
  // Until every box that opened is answered, and what the answers started has run.
  void Settle() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return Told.Answered == int(Told.Texts.size()); }, 10000));
  }
  void Start() {
    Page.StartButtonClick();
    Settle();
  }
  // The FTP target dialog through its button, closed with Ok on these values.
  void EditFtp(const QString& Address, const QString& User, const QString& Password, bool Passive) {
    QTest::mouseClick(Page.FTPEditSpeedButton, Qt::LeftButton);
    auto* Dialog = kwtest::OpenDialog<TfmFTPDialog>(&Page);
    ASSERT_NE(Dialog, nullptr);
    Dialog->HostEdit->setText(Address);
    Dialog->UserEdit->setText(User);
    Dialog->PwdEdit->setText(Password);
    Dialog->PassiveModeCB->setChecked(Passive);
    QTest::mouseClick(Dialog->OkButton, Qt::LeftButton);
  }
};

const QString NO_TARGET = "You have to choose destination where to save files.";
const QString NO_SPACE =
    "There is not enough free space to save selected files on target drive.\r\nClick \"Back to Files\" and select "
    "fewer files to recover or choose a different target\r\ndrive with more available space";
const QString ENCRYPTED =
    "Target disk file system must be NTFS in order to save selected encrypted files properly.\r\nPlease, select "
    "another disk or click \"Back to Files\" and deselect encrypted files (You can use \"Search files\" to locate "
    "them).";
const QString NO_SOURCE = "Source drive is not found. Please, check that drive still exists in the system.";
const QString SAME_DEVICE = "If the destination drive is the same as the source drive,\r\ndata can be overwritten, continue?";
const QString ON_SOURCE =
    "The destination is on the source drive. Saving there would overwrite the data being recovered.\r\nPlease, "
    "choose a folder on another drive.";
const QString FAT_LIMIT =
    "The maximum file size for FAT volumes is 4 Gb, you have files of greater size selected. Choose NTFS volume as "
    "the destination to save such files.\r\n\r\nYou will have errors while saving files, continue anyway?";
// The question about an existing file typed as the image.
QString ReplaceQuestion(const std::string& Path) {
  return QString::fromStdString("File \"" + Path + "\" exists. Replace it with the new image?\r\nWhat it holds now is lost.");
}
// The question of the names a target cannot hold, naming them.
QString NotHeld(int Count, const QStringList& Names) {
  QString List;
  for (const QString& N : Names) List += "\r\n    \"" + N + "\"";
  if (Count > Names.size()) List += "\r\n    and " + QString::number(Count - Names.size()) + " more";
  return "The selected destination cannot hold " + QString::number(Count) + " of the names as they are:" + List +
         "\r\n\r\nThey will be saved under names it can hold (characters it refuses become \"_\", a name too long is "
         "shortened), each different from every other file's name.\r\n\r\nContinue anyway?";
}
// A selection whose files and folders have Names.
TSaveSelection WithNames(TSaveSelection S, std::vector<std::u16string> Names) {
  S.ForEachName = [Names](const std::function<void(const std::u16string&)>& Visit) {
    for (const auto& N : Names) Visit(N);
  };
  return S;
}
// 404 bytes in UTF-8; shown by its start and end.
const std::u16string kLongName = std::u16string(200, u'\u0416') + u".txt";

TEST(SaveTargetPage, FolderChecksInTheirOrder) {
  struct Row {
    const char* Name;
    std::string Path;  // "@" stands for the test's folder
    TSaveSelection Selection;
    TTargetVolume Volume;
    int32_t Source;
    std::vector<QMessageBox::StandardButton> Answers;
    std::vector<QString> Messages;
    bool Starts;
  };
  const TTargetVolume Ext4{1'000'000'000, true, 255, "ext4"};
  const TTargetVolume Vfat{50'000'000'000, true, 255, "vfat"};
  const TSaveSelection Small{1000, false, 5000, 3};
  const auto Yes = QMessageBox::Yes, No = QMessageBox::No, Cancel = QMessageBox::Cancel;
  const std::vector<Row> Rows = {
      {"empty path", "", Small, Ext4, DRCMP_DIFFERENT, {}, {NO_TARGET}, false},
      {"all well", "@/out/", Small, Ext4, DRCMP_DIFFERENT, {}, {}, true},
      {"a typed name is checked on its folder", "@/Saved", Small, Ext4, DRCMP_DIFFERENT, {}, {}, true},
      {"missing folder, cancelled", "@/new/deeper/", Small, Ext4, DRCMP_DIFFERENT, {Cancel},
       {"Folder \"@/new/deeper\" does not exist. Create it?"}, false},
      {"missing folder, created", "@/new/deeper/", Small, Ext4, DRCMP_DIFFERENT, {QMessageBox::Ok},
       {"Folder \"@/new/deeper\" does not exist. Create it?"}, true},
      // A file in the way is told, never asked about as a missing folder.
      {"a file in the way above the folder", "@/file.bin/sub/", Small, Ext4, DRCMP_DIFFERENT, {},
       {"Cannot create folder \"@/file.bin/sub\": the file \"@/file.bin\" is in the way.\r\nPlease, choose another "
        "path."},
       false},
      {"a file in the way at the folder's name", "@/file.bin/", Small, Ext4, DRCMP_DIFFERENT, {},
       {"Cannot create folder \"@/file.bin\": the file \"@/file.bin\" is in the way.\r\nPlease, choose another "
        "path."},
       false},
      {"missing folder on the source is never made", "@/onsource/", Small, Ext4, DRCMP_SAME, {}, {ON_SOURCE}, false},
      {"free space exactly enough", "@/out/", {1000, false, 1'000'000'000, 3}, Ext4, DRCMP_DIFFERENT, {}, {}, true},
      {"free space one byte short", "@/out/", {1000, false, 1'000'000'001, 3}, Ext4, DRCMP_DIFFERENT, {},
       {NO_SPACE}, false},
      {"failed volume query counts as no space", "@/out/", Small, TTargetVolume{}, DRCMP_DIFFERENT, {}, {NO_SPACE},
       false},
      {"encrypted files need NTFS", "@/out/", {1000, true, 5000, 3}, Ext4, DRCMP_DIFFERENT, {}, {ENCRYPTED}, false},
      {"encrypted files on an NTFS volume", "@/out/", {1000, true, 5000, 3},
       TTargetVolume{1'000'000'000, true, 255, "fuseblk"}, DRCMP_DIFFERENT, {}, {}, true},
      {"source gone", "@/out/", Small, Ext4, SOURCE_NOT_FOUND, {}, {NO_SOURCE}, false},
      {"same device refused", "@/out/", Small, Ext4, DRCMP_SAME, {}, {ON_SOURCE}, false},
      {"overlapping device refused", "@/out/", Small, Ext4, DRCMP_INTERSECTION, {}, {ON_SOURCE}, false},
      {"unknown device, No", "@/out/", Small, Ext4, DRCMP_UNKNOWN, {No}, {SAME_DEVICE}, false},
      {"unknown device, Yes", "@/out/", Small, Ext4, DRCMP_UNKNOWN, {Yes}, {SAME_DEVICE}, true},
      // Long paths are no question: only names the target cannot hold as they are, each named.
      {"names ext4 holds, deep folders", "@/out/",
       WithNames({1000, false, 5000, 3}, {u"\u0423\u0434\u0430\u043b.txt", u"what?.txt", u"trail ", std::u16string(255, u'L')}),
       Ext4, DRCMP_DIFFERENT, {}, {}, true},
      {"a name over 255 bytes, No", "@/out/", WithNames(Small, {u"ok.txt", kLongName}), Ext4, DRCMP_DIFFERENT, {No},
       {NotHeld(1, {QString(24, QChar(0x416)) + "..." + QString(12, QChar(0x416)) + ".txt"})}, false},
      {"names exFAT refuses, Yes", "@/out/", WithNames(Small, {u"what?.txt", u"ok.txt", u"\u0416.txt", u"q*x", u"a\\b"}),
       TTargetVolume{50'000'000'000, true, 255, "fuseblk", "EXFAT   "}, DRCMP_DIFFERENT, {Yes},
       {NotHeld(3, {"what?.txt", "q*x", "a\\b"})}, true},
      {"an NTFS FUSE volume holds them", "@/out/", WithNames(Small, {u"what?.txt", u"q*x"}),
       TTargetVolume{50'000'000'000, true, 255, "fuseblk", "NTFS    "}, DRCMP_DIFFERENT, {}, {}, true},
      {"a FAT driver without Unicode names, six shown as five", "@/out/",
       WithNames(Small, {u"\u0416", u"\u5831", u"\ubcf4", u"\u00e9", u"x?", u"\U0001F600", u"ok"}),
       TTargetVolume{50'000'000'000, true, 255, "fuse.fusefat"}, DRCMP_DIFFERENT, {No},
       {NotHeld(6, {"\u0416", "\u5831", "\ubcf4", "\u00e9", "x?"})}, false},
      {"FAT with a 4,000,000,000-byte file, No", "@/out/", {4'000'000'000, false, 4'000'000'000, 1}, Vfat,
       DRCMP_DIFFERENT, {No}, {FAT_LIMIT}, false},
      {"FAT with a 4,000,000,000-byte file, Yes", "@/out/", {4'000'000'000, false, 4'000'000'000, 1}, Vfat,
       DRCMP_DIFFERENT, {Yes}, {FAT_LIMIT}, true},
      {"FAT with 3,999,999,999 bytes", "@/out/", {3'999'999'999, false, 3'999'999'999, 1}, Vfat,
       DRCMP_DIFFERENT, {}, {}, true},
      {"exFAT counts as FAT", "@/out/", {5'000'000'000, false, 5'000'000'000, 1},
       TTargetVolume{50'000'000'000, true, 255, "exfat"}, DRCMP_DIFFERENT, {No}, {FAT_LIMIT}, false},
      {"NTFS takes big files", "@/out/", {5'000'000'000, false, 5'000'000'000, 1},
       TTargetVolume{50'000'000'000, true, 255, "fuseblk"}, DRCMP_DIFFERENT, {}, {}, true},
      {"names then FAT, both asked", "@/out/", WithNames({4'000'000'000, false, 4'000'000'000, 1}, {u"a:b"}), Vfat,
       DRCMP_DIFFERENT, {Yes, Yes}, {NotHeld(1, {"a:b"}), FAT_LIMIT}, true},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TPageFixture F(R.Selection);
    const std::string Root = F.Dir.Path().string();
    fs::create_directories(F.Dir.Path() / "out");
    kwtest::WriteFile(F.Dir.Path() / "file.bin", "x", 1);
    auto Expand = [&](std::string S) {
      for (size_t At; (At = S.find('@')) != std::string::npos;) S.replace(At, 1, Root);
      return S;
    };
    std::vector<std::string> Queried;
    F.Page.VolumeQuery = [&](const std::string& P) {
      Queried.push_back(P);
      return R.Volume;
    };
    F.Page.SourceDevice = [&](const std::string&) { return R.Source; };
    F.Answers = R.Answers;
    const std::string Path = Expand(R.Path);
    F.Page.PathEdit->setText(QString::fromStdString(Path));
    QTest::mouseClick(F.Page.StartButton, Qt::LeftButton);
    F.Settle();
    ASSERT_EQ(F.Shown.size(), R.Messages.size());
    for (size_t I = 0; I < R.Messages.size(); ++I) EXPECT_EQ(F.Shown[I].Text, QString::fromStdString(Expand(R.Messages[I].toStdString())));
    EXPECT_EQ(F.Started(), R.Starts);
    if (R.Starts) {
      // The typed text goes to the saver unchanged.
      EXPECT_EQ(F.Client.FLastSaveTarget, Path);
      EXPECT_EQ(F.Client.FLastSaveDirection, sdDisk);
      EXPECT_TRUE(fs::is_directory(fs::path(Path).parent_path()));
    }
    // The volume asked about is that of the folder part of the typed text.
    if (!Queried.empty()) EXPECT_EQ(Queried.front() + "/", FolderPart(Path));
  }
}

// The real volume query on a small tmpfs: a selection larger than its free space is refused, a smaller
// one goes; a read-only mount cannot take a new folder.
TEST(SaveTargetPage, RealVolumeQueries) {
  KW_REQUIRE(kwtest::MissingRoot());
  kwtest::TempDir Dir("kw-path-tmpfs");
  const fs::path Mnt = Dir.Path() / "mnt";
  fs::create_directories(Mnt);
  ASSERT_EQ(::mount("tmpfs", Mnt.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct TUnmount {
    fs::path P;
    ~TUnmount() { ::umount2(P.c_str(), MNT_DETACH); }
  } Unmount{Mnt};
  const TTargetVolume V = QueryTargetVolume((Mnt / "not" / "yet").string() + "/");
  EXPECT_TRUE(V.InfoKnown);
  EXPECT_EQ(V.FileSystem, "tmpfs");
  EXPECT_EQ(V.MaxNameLength, 255);
  EXPECT_GT(V.FreeBytes, 900'000);
  EXPECT_LE(V.FreeBytes, 1 << 20);
  {
    TPageFixture F({100, false, 2'000'000, 2});
    F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    F.Page.PathEdit->setText(QString::fromStdString(Mnt.string() + "/"));
    F.Start();
    ASSERT_EQ(F.Shown.size(), 1u);
    EXPECT_EQ(F.Shown[0].Text, NO_SPACE);
    EXPECT_FALSE(F.Started());
  }
  {
    TPageFixture F({100, false, 200'000, 2});
    F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    F.Page.PathEdit->setText(QString::fromStdString(Mnt.string() + "/"));
    F.Start();
    EXPECT_TRUE(F.Shown.empty());
    EXPECT_TRUE(F.Started());
  }
  ASSERT_EQ(::mount(nullptr, Mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  {
    TPageFixture F({100, false, 1000, 2});
    F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    F.Page.PathEdit->setText(QString::fromStdString(Mnt.string() + "/new/"));
    F.Start();
    ASSERT_EQ(F.Shown.size(), 2u);
    EXPECT_EQ(F.Shown[1].Text,
              QString::fromStdString("Cannot create folder \"" + Mnt.string() + "/new\": Read-only file system"));
    EXPECT_FALSE(F.Started());
    EXPECT_FALSE(fs::exists(Mnt / "new"));
  }
  {
    // A folder that exists but takes no files is refused on the page, with the reason, before any saving;
    // what the user typed stays.
    TPageFixture F({100, false, 1000, 2});
    F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    const QString Typed = QString::fromStdString(Mnt.string() + "/");
    F.Page.PathEdit->setText(Typed);
    F.Start();
    ASSERT_EQ(F.Shown.size(), 1u);
    EXPECT_EQ(F.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(F.Shown[0].Text, QString::fromStdString("A file cannot be created in folder \"" + Mnt.string() +
                                                      "\": Read-only file system.\r\nPlease, choose a folder you can "
                                                      "write to."));
    EXPECT_FALSE(F.Started());
    EXPECT_EQ(F.Page.PathEdit->text(), Typed);
  }
}

TEST(SaveTargetPage, ServerStorageChecks) {
  const QString Cannot = "Cannot save files to Kestrelwyn Server.\r\n";
  struct Row {
    Cardinal Result;
    int64_t Remaining;
    bool Encrypted;
    QString Message;  // empty: saving starts
  };
  const Row Rows[] = {
      {40123, 1 << 30, false, Cannot + "Your storage account is expired."},
      {40122, 1 << 30, false, Cannot + "You have no storage account."},
      {40001, 1 << 30, false,
       Cannot + "The server gave no information about your storage account: " +
           QString::fromStdString(GetErrorString(40001)) + " (40001)."},
      {0, 4999, false,
       "There is not enough free space to save selected files on Kestrelwyn Server.\r\nClick \"Back to Files\" and "
       "select fewer files to recover or choose a different target\r\ndrive with more available space"},
      {0, 5000, true,
       "You cannot save encrypted files to Kestrelwyn Server.\r\nTarget disk file system must be NTFS in order to "
       "save selected encrypted files properly.\r\nPlease, select local disk or click \"Back to Files\" and deselect "
       "encrypted files."},
      {0, 5000, false, ""},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Result);
    TPageFixture F({100, R.Encrypted, 5000, 2});
    F.Page.SetAccountInfo({R.Result, 0, R.Remaining, 0});
    QTest::mouseClick(F.Page.FTCRadioButton, Qt::LeftButton);
    EXPECT_FALSE(F.Page.DiskRadioButton->isChecked());
    EXPECT_FALSE(F.Page.chkSaveToDMG->isEnabled());
    F.Start();
    if (R.Message.isEmpty()) {
      EXPECT_TRUE(F.Shown.empty());
      EXPECT_TRUE(F.Started());
      EXPECT_EQ(F.Client.FLastSaveTarget, "Kestrelwyn Server");
      EXPECT_EQ(F.Client.FLastSaveDirection, sdFTC);
    } else {
      ASSERT_EQ(F.Shown.size(), 1u);
      EXPECT_EQ(F.Shown[0].Text, R.Message);
      EXPECT_EQ(F.Shown[0].Icon, QMessageBox::Critical);
      EXPECT_FALSE(F.Started());
    }
  }
}

// Nothing known of the storage account, as in a session continued before any sign-in: choosing the server's
// storage asks for it once and says so, Start Saving waits for the answer and then judges it, and a sign-in
// that failed is told with its reason. Another target meanwhile drops the waiting start.
TEST(SaveTargetPage, TheServerStorageAsksForTheAccountAndJudgesTheAnswer) {
  const QString Cannot = "Cannot save files to Kestrelwyn Server.\r\n";
  struct Row {
    const char* Name;
    std::function<void(TfrPath&)> Answer;
    QString Message;  // empty: saving starts
    QString Label;    // how the account text starts afterwards
  };
  const Row Rows[] = {
      {"an account", [](TfrPath& P) { P.SetAccountInfo({0, 0, 1 << 30, 0}); }, "", "Total space available"},
      {"no account", [](TfrPath& P) { P.SetAccountInfo({40122, 0, 0, 0}); }, Cannot + "You have no storage account.",
       "You have no storage account"},
      {"a failed sign-in", [](TfrPath& P) { P.AccountInfoFailed("Connection refused (10061)"); },
       Cannot + "The sign-in to Kestrelwyn Server failed: Connection refused (10061).",
       "No information about your Kestrelwyn storage account: the sign-in to Kestrelwyn Server failed: Connection "
       "refused (10061)."},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TPageFixture F({100, false, 5000, 2});
    int Asked = 0;
    QObject::connect(&F.Page, &TfrPath::accountInfoWanted, [&] { ++Asked; });
    QTest::mouseClick(F.Page.FTCRadioButton, Qt::LeftButton);
    EXPECT_EQ(Asked, 1);
    EXPECT_TRUE(F.Page.FTCExpLabel->text().startsWith("Asking Kestrelwyn Server for your storage account"))
        << F.Page.FTCExpLabel->text().toStdString();
    F.Start();
    EXPECT_TRUE(F.Shown.empty()) << F.Shown.front().Text.toStdString();
    EXPECT_EQ(Asked, 1) << "asked again while the first question is under way";
    EXPECT_FALSE(F.Page.StartButton->isEnabled()) << "the start waits for the answer";
    EXPECT_EQ(F.Client.FLastSaveTarget, "");
    R.Answer(F.Page);
    F.Settle();
    EXPECT_TRUE(F.Page.FTCExpLabel->text().startsWith(R.Label)) << F.Page.FTCExpLabel->text().toStdString();
    if (R.Message.isEmpty()) {
      EXPECT_TRUE(F.Shown.empty()) << F.Shown.front().Text.toStdString();
      EXPECT_EQ(F.Client.FLastSaveTarget, "Kestrelwyn Server");
      EXPECT_EQ(F.Client.FLastSaveDirection, sdFTC);
    } else {
      ASSERT_EQ(F.Shown.size(), 1u);
      EXPECT_EQ(F.Shown[0].Text, R.Message);
      EXPECT_EQ(F.Shown[0].Icon, QMessageBox::Critical);
      EXPECT_TRUE(F.Page.StartButton->isEnabled());
      EXPECT_EQ(F.Client.FLastSaveTarget, "");
    }
  }
  // The folder chosen while the answer is awaited: the answer starts nothing.
  TPageFixture F({100, false, 5000, 2});
  QTest::mouseClick(F.Page.FTCRadioButton, Qt::LeftButton);
  F.Start();
  QTest::mouseClick(F.Page.DiskRadioButton, Qt::LeftButton);
  EXPECT_TRUE(F.Page.StartButton->isEnabled());
  F.Page.SetAccountInfo({0, 0, 1 << 30, 0});
  F.Settle();
  EXPECT_TRUE(F.Shown.empty());
  EXPECT_EQ(F.Client.FLastSaveTarget, "");
}

// The files page's filter only hides files: hidden files that stay selected are saved, and the page says
// how many of the selected files that is.
TEST(SaveTargetPage, SelectedFilesTheFilterHidesAreNamedAsSavedToo) {
  const std::pair<int64_t, QString> Rows[] = {
      {0, "You have <b>5 Kb</b> selected in <b>36</b> files."},
      {18, "You have <b>5 Kb</b> selected in <b>36</b> files. <b>18</b> of them are hidden by the filter of the "
           "files list and are saved too."},
  };
  for (const auto& [Hidden, Text] : Rows) {
    TSaveSelection S{1000, false, 5000, 36};
    S.HiddenSelectedCount = Hidden;
    TPageFixture F(S);
    EXPECT_EQ(F.Page.TotalInfoLabel->text(), Text);
  }
}

// The target and done pages wear the blue buttons of every other page, and their texts are spelt right.
TEST(SaveTargetPage, TheTargetAndDonePagesUseTheButtonsOfEveryOtherPage) {
  TPageFixture F;
  for (QPushButton* B : {F.Page.StartButton, F.Page.BackButton, F.Page.FTPEditSpeedButton})
    EXPECT_NE(qobject_cast<TqmButton*>(B), nullptr) << B->objectName().toStdString();
  EXPECT_EQ(F.Page.SkipSavedCheckBox->text(), QStringLiteral("Skip files saved previously."));
  EXPECT_FALSE(F.Page.Label1->text().contains(QStringLiteral("previousely")));
  TfrDone Done;
  EXPECT_NE(qobject_cast<TqmButton*>(Done.BackButton), nullptr);
}

TEST(SaveTargetPage, AccountTexts) {
  TPageFixture F;
  const std::pair<Cardinal, const char*> Rows[] = {
      {40122, "You have no storage account on the Kestrelwyn Server."},
      {40123, "Your Kestrelwyn storage account is expired."},
      {1, "No information about Kestrelwyn storage account available. You are not connected to Kestrelwyn Server or "
          "client do not have information yet."},
      {0, "Total space available for \"\" account: <b>"},
  };
  for (const auto& [Result, Text] : Rows) {
    F.Page.SetAccountInfo({Result, 0, 2'000'000'000, 0});
    EXPECT_TRUE(F.Page.FTCExpLabel->text().startsWith(Text)) << F.Page.FTCExpLabel->text().toStdString();
  }
}

TEST(SaveTargetPage, FtpAddressCarriesTheAccountAndTheIniKeepsThePlainOne) {
  const std::tuple<const char*, const char*, const char*, const char*> Rows[] = {
      {"ftp://host/dir/", "me", "pw", "ftp://me:pw@host/dir/"},
      {"FTP://Host/Dir/", "my user", "p@ss:w/d", "ftp://my%20user:p%40ss%3Aw%2Fd@Host/Dir/"},
      {"host/dir/", "me", "pw", "host/dir/"},
      {"ftp://host/", "", "", "ftp://host/"},
      {"ftp://host/", "ü", "x", "ftp://%C3%BC:x@host/"},
  };
  for (const auto& [Address, User, Password, Sent] : Rows)
    EXPECT_EQ(FtpAddressWithAccount(Address, User, Password), Sent) << Address;

  TPageFixture F({100, false, 5000, 2});
  QTest::mouseClick(F.Page.FTPRadioButton, Qt::LeftButton);
  F.Start();
  ASSERT_EQ(F.Shown.size(), 1u);
  EXPECT_EQ(F.Shown[0].Text, NO_TARGET);
  F.EditFtp("ftp://127.0.0.1:2121/out/", "saver", "s3cret pass", true);
  EXPECT_EQ(F.Page.FTPEdit->text(), "ftp://127.0.0.1:2121/out/");
  F.Start();
  EXPECT_TRUE(F.Started());
  EXPECT_EQ(F.Client.FLastSaveTarget, "ftp://saver:s3cret%20pass@127.0.0.1:2121/out/");
  EXPECT_EQ(F.Client.FLastSaveDirection, sdFTP);
  EXPECT_TRUE(F.Client.FLastSavePassive);
  // The ini keeps the plain address, never the password in the clear.
  const std::string Ini = kwtest::ReadTextFile(F.Page.IniFileName());
  EXPECT_EQ(Ini.find("s3cret"), std::string::npos);
  std::string A, U, P;
  bool Passive = false;
  net::LoadFTPSettings(F.Page.IniFileName(), "FRFTP", A, Passive, P, U);
  EXPECT_EQ(A, "ftp://127.0.0.1:2121/out/");
  EXPECT_EQ(U, "saver");
  EXPECT_EQ(P, "s3cret pass");
  EXPECT_TRUE(Passive);
  // A new page reads it back; the password never shows.
  TPageFixture Again;
  Again.Page.SetIniFileName(F.Page.IniFileName());
  Again.Page.SetSelection({});
  EXPECT_EQ(Again.Page.FTPEdit->text(), "ftp://127.0.0.1:2121/out/");
  for (QLineEdit* E : Again.Page.findChildren<QLineEdit*>()) EXPECT_FALSE(E->text().contains("s3cret"));
  // An account typed into the address itself is used but never shown.
  TPageFixture Typed({100, false, 5000, 2});
  QTest::mouseClick(Typed.Page.FTPRadioButton, Qt::LeftButton);
  Typed.EditFtp("ftp://inline:hidden@127.0.0.1/out/", "", "", Typed.Page.FtpPassive());
  EXPECT_EQ(Typed.Page.FTPEdit->text(), "ftp://127.0.0.1/out/");
  Typed.Start();
  EXPECT_EQ(Typed.Client.FLastSaveTarget, "ftp://inline:hidden@127.0.0.1/out/");
  // Encrypted files never go to FTP.
  TPageFixture Enc({100, true, 5000, 2});
  QTest::mouseClick(Enc.Page.FTPRadioButton, Qt::LeftButton);
  Enc.EditFtp("ftp://127.0.0.1:2121/out/", "saver", "s3cret pass", true);
  Enc.Start();
  ASSERT_EQ(Enc.Shown.size(), 1u);
  EXPECT_TRUE(Enc.Shown[0].Text.startsWith("You cannot save encrypted files to FTP."));
}

// Without the test's seam the FTP target dialog opens window-modal over the page and the click returns at
// once: no loop turns inside it. The page takes the values once the dialog closes with Ok; a page closed
// while the dialog and its connection test are open takes nothing and leaves nothing waiting.
TEST(SaveTargetPage, TheFtpDialogAnswersThePageLaterAndGoesWithIt) {
  // Counts a loop that turns inside a click, and ends what it opened, so that a dialog that waits in a
  // loop of its own fails here instead of hanging.
  bool InClick = false;
  int LoopsInClick = 0;
  QTimer Closer;
  QObject::connect(&Closer, &QTimer::timeout, [&] {
    if (!InClick) return;
    ++LoopsInClick;
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* D = qobject_cast<QDialog*>(W); D && D->isVisible()) D->reject();
  });
  Closer.start(10);
  auto Click = [&](QAbstractButton* B) {
    InClick = true;
    QTest::mouseClick(B, Qt::LeftButton);
    InClick = false;
  };
  auto Shown = [](QWidget* Over) -> QDialog* {
    for (QDialog* D : Over->findChildren<QDialog*>())
      if (D->isVisible()) return D;
    return nullptr;
  };

  TPageFixture F({100, false, 5000, 2});
  F.Page.show();
  QTest::mouseClick(F.Page.FTPRadioButton, Qt::LeftButton);
  Click(F.Page.FTPEditSpeedButton);
  EXPECT_EQ(LoopsInClick, 0);
  QPointer<TfmFTPDialog> Dialog = qobject_cast<TfmFTPDialog*>(Shown(&F.Page));
  ASSERT_TRUE(Dialog);
  EXPECT_EQ(Dialog->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(F.Page.FTPEdit->text().isEmpty());
  Dialog->HostEdit->setText("ftp://127.0.0.1:2121/later/");
  Dialog->UserEdit->setText("saver");
  Dialog->PwdEdit->setText("later pass");
  Dialog->PassiveModeCB->setChecked(true);
  QTest::mouseClick(Dialog->OkButton, Qt::LeftButton);
  EXPECT_EQ(F.Page.FTPEdit->text(), "ftp://127.0.0.1:2121/later/");
  EXPECT_EQ(F.Page.FtpUser(), "saver");
  EXPECT_TRUE(F.Page.FtpPassive());
  QTRY_VERIFY_WITH_TIMEOUT(!Dialog, 20000);

  // A listener that accepts and never greets: the connection test stays open.
  const kwtest::TSilentListener Silent;
  ASSERT_NE(Silent.Port(), 0);
  TInlineDispatcher Dispatcher;
  TKWClient Client{Dispatcher};
  kwtest::TempDir Dir{"kw-path-closed"};
  QPointer<TfrPath> Page = new TfrPath;
  Page->SetIniFileName((Dir.Path() / "drisket.ini").string());
  Page->Init(&Client, net::TFTCAccountInfo{1, 0, 0, 0}, "FRFTP");
  Page->SetSelection({100, false, 5000, 2});
  Page->show();
  QTest::mouseClick(Page->FTPRadioButton, Qt::LeftButton);
  Click(Page->FTPEditSpeedButton);
  Dialog = qobject_cast<TfmFTPDialog*>(Shown(Page));
  ASSERT_TRUE(Dialog);
  Dialog->HostEdit->setText(QString("ftp://127.0.0.1:%1/").arg(Silent.Port()));
  Dialog->UserEdit->setText("saver");
  Dialog->PwdEdit->setText("pw");
  Click(Dialog->TestConnectButton);
  EXPECT_EQ(LoopsInClick, 0);
  QPointer<TfmTestConnectDlg> Box = qobject_cast<TfmTestConnectDlg*>(Shown(Dialog));
  ASSERT_TRUE(Box);
  EXPECT_EQ(Box->windowModality(), Qt::WindowModal);
  delete Page;
  EXPECT_FALSE(Dialog);
  EXPECT_FALSE(Box);
}

TEST(SaveTargetPage, DmgNameAndSetting) {
  kwtest::TempDir Dir("kw-dmg-name");
  const std::string Folder = Dir.Path().string() + "/";
  EXPECT_EQ(DMGFileNameInFolder(Folder), Folder + "Orchardine.dmg");
  kwtest::WriteFile(Dir.Path() / "Orchardine.dmg", "x", 1);
  kwtest::WriteFile(Dir.Path() / "Orchardine1.dmg", "x", 1);
  EXPECT_EQ(DMGFileNameInFolder(Folder), Folder + "Orchardine2.dmg");
  fs::create_directory(Dir.Path() / "Orchardine2.dmg");  // a folder of that name counts as taken
  EXPECT_EQ(DMGFileNameInFolder(Folder), Folder + "Orchardine3.dmg");

  // Only the Mac edition shows the box; its state comes from and goes to the ini file.
  TInlineDispatcher Dispatcher;
  TKWOrchardine Mac(Dispatcher);
  TTestPath Page;
  Page.SetIniFileName((Dir.Path() / "drisket.ini").string());
  Page.Init(&Mac, {1, 0, 0, 0}, "MCFTP");
  Page.show();
  EXPECT_TRUE(Page.chkSaveToDMG->isVisible());
  EXPECT_TRUE(Page.chkSaveToDMG->isChecked());  // "yes" by default
  Page.SetSelection({});
  Page.PathEdit->setText(QString::fromStdString(Folder + "whatever"));
  QTest::mouseClick(Page.chkSaveToDMG, Qt::LeftButton);  // off
  EXPECT_EQ(TIniFile(Page.IniFileName()).ReadString("SAVETODMG", "Value"), "no");
  QTest::mouseClick(Page.chkSaveToDMG, Qt::LeftButton);  // on: the name is suggested
  EXPECT_EQ(TIniFile(Page.IniFileName()).ReadString("SAVETODMG", "Value"), "yes");
  EXPECT_EQ(Page.PathEdit->text().toStdString(), Folder + "Orchardine3.dmg");
  kwtest::TBoxAnswers Yes(QMessageBox::Yes);
  Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
  Page.StartButtonClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Yes.Answered == int(Yes.Texts.size()); }, 10000));
  EXPECT_EQ(Mac.FLastSaveDirection, sdDMG);
  EXPECT_EQ(Mac.FLastSaveTarget, Folder + "Orchardine3.dmg");

  TKWWrenfall Other(Dispatcher);
  TfrPath OtherPage;
  OtherPage.SetIniFileName(Page.IniFileName());
  OtherPage.Init(&Other, {1, 0, 0, 0}, "FRFTP");
  OtherPage.show();
  EXPECT_FALSE(OtherPage.chkSaveToDMG->isVisible());
  EXPECT_FALSE(OtherPage.chkSaveToDMG->isChecked());
}

// An existing file typed as the image is asked about before the saving, and replaced only when the user
// agrees, also when the saving is continued ("skip saved"), unless the session's record knows it for certain:
// the very file the user agreed to lose, unchanged (the saving replaces it as agreed), or an image the saving
// made (it is looked in, never replaced). A file that is not the user's own, or no regular file, is refused; a
// typed folder gets the next free name. A file that cannot be made in an existing folder is blamed, not the
// folder.
TEST(SaveTargetPage, AnExistingFileTypedAsTheImageIsAskedAbout) {
  const auto Yes = QMessageBox::Yes, No = QMessageBox::No;
  kwtest::TempDir Dir("kw-dmg-typed-page");
  const std::string Typed = (Dir.Path() / "backup.dmg").string();
  ASSERT_TRUE(kwtest::WriteFile(Typed, std::string(1 << 20, 'o')));
  fs::create_directory(Dir.Path() / "folder");
  kwtest::WriteFile(Dir.Path() / "folder" / "Orchardine.dmg", "x", 1);
  ::mkfifo((Dir.Path() / "pipe.dmg").c_str(), 0600);
  // The records a continued saving may have: one that agreed to replace backup.dmg as it is now, and one of
  // the saving that made own.dmg.
  TDMGSavingRecord Agreed, Made;
  {
    const int Folder = ::open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Folder, 0);
    const auto There = TDMGSavingRecord::TFileAt::Of(Folder, "backup.dmg");
    ::close(Folder);
    ASSERT_TRUE(There.has_value());
    Agreed.Replaces = *There;
    TDMGWriter Own((Dir.Path() / "own.dmg").string(), "Recovered Files");
    Own.Finalize();
    Made.Images = {{"own.dmg", Own.VolumeIdentifier()}};
  }
  const std::string OwnImage = (Dir.Path() / "own.dmg").string();
  TDMGSavingRecord Changed = Agreed;  // the file agreed, had it not been changed since
  ++Changed.Replaces.Changed;
  const QString Replace = ReplaceQuestion(Typed);
  struct Row {
    const char* Name;
    std::string Path;
    bool SkipSaved;
    std::vector<QMessageBox::StandardButton> Answers;
    std::vector<QString> Messages;
    bool Starts, Replaces;
    TDMGSavingRecord Record = {};
    bool WithoutOverrides = false;  // the page judges as root without the capabilities that override permissions
  };
  std::vector<Row> Rows = {
      {"No keeps the file", Typed, false, {No}, {Replace}, false, false},
      {"Yes replaces it", Typed, false, {Yes}, {Replace}, true, true},
      {"a continued saving asks too, and No keeps the file", Typed, true, {No}, {Replace}, false, false},
      {"a continued saving asks too, and Yes replaces it", Typed, true, {Yes}, {Replace}, true, true},
      // Only where the kernel tells one mount from the next is the very file certain; elsewhere it is asked about.
      dmgtest::AgreedFileKnownForCertain(Dir.Path())
          ? Row{"a continued saving goes on unasked with the very file agreed", Typed, true, {}, {}, true, false, Agreed}
          : Row{"a continued saving asks about the file agreed, not certain here", Typed, true, {No}, {Replace}, false,
                false, Agreed},
      {"a new saving asks about the file agreed before", Typed, false, {No}, {Replace}, false, false, Agreed},
      {"a continued saving asks about a file changed since it was agreed", Typed, true, {No}, {Replace}, false, false,
       Changed},
      {"a continued saving goes on unasked with an image it made", OwnImage, true, {}, {}, true, false, Made},
      {"a continued saving asks about an image another saving made", OwnImage, true, {No},
       {ReplaceQuestion(OwnImage)},
       false, false, Agreed},
      {"a typed folder is never asked about", (Dir.Path() / "folder").string(), false, {}, {}, true, false},
      {"no regular file", (Dir.Path() / "pipe.dmg").string(), false, {},
       {QString::fromStdString("\"" + (Dir.Path() / "pipe.dmg").string() +
                               "\" is not a regular file: the image cannot replace it.\r\nPlease, choose another name.")},
       false, false},
      {"a file in a folder that takes none", "/proc/recovered.dmg", false, {},
       {"Cannot create DMG file \"/proc/recovered.dmg\": No such file or directory.\r\nPlease, choose a folder you "
        "can write to."},
       false, false},
  };
  if (geteuid() == 0) {
    const std::string Theirs = (Dir.Path() / "theirs.dmg").string();
    kwtest::WriteFile(Theirs, "x", 1);
    ASSERT_EQ(::chown(Theirs.c_str(), 65534, 65534), 0);
    Rows.push_back({"another user's file", Theirs, false, {},
                    {QString::fromStdString("File \"" + Theirs +
                                            "\" belongs to another user: the image cannot replace it.\r\nPlease, "
                                            "choose another name.")},
                    false, false});
    // What it holds cannot be read, so the saving could never tell that it is still the file agreed.
    const std::string Unreadable = (Dir.Path() / "unreadable.dmg").string();
    kwtest::WriteFile(Unreadable, "x", 1);
    ASSERT_EQ(::chmod(Unreadable.c_str(), 0200), 0);
    Rows.push_back({"an own file that cannot be read", Unreadable, false, {},
                    {QString::fromStdString("File \"" + Unreadable +
                                            "\" cannot be read (Permission denied): the image cannot replace it.\r\n"
                                            "Please, choose another name.")},
                    false, false, {}, true});
  }
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TPageFixture F({100, false, 1000, 2});
    TKWOrchardine Mac(F.Dispatcher);
    F.Page.Init(&Mac, {1, 0, 0, 0}, "MCFTP");
    F.Page.SetSelection({100, false, 1000, 2});
    F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    F.Page.chkSaveToDMG->setChecked(true);
    F.Page.SkipSavedCheckBox->setChecked(R.SkipSaved);
    F.Page.Record = R.Record;
    F.Page.PathEdit->setText(QString::fromStdString(R.Path));
    F.Answers = R.Answers;
    {
      std::optional<kwtest::TWithoutPermissionOverrides> NoOverrides;
      if (R.WithoutOverrides) {
        NoOverrides.emplace();
        ASSERT_EQ(NoOverrides->Why(), "");
      }
      F.Start();
    }
    ASSERT_EQ(F.Shown.size(), R.Messages.size());
    for (size_t I = 0; I < R.Messages.size(); ++I) EXPECT_EQ(F.Shown[I].Text, R.Messages[I]);
    EXPECT_EQ(F.Started(), R.Starts);
    if (R.Starts) {
      EXPECT_EQ(Mac.FLastSaveDirection, sdDMG);
      EXPECT_EQ(Mac.FLastSaveTarget, R.Path);
      // The agreement is for the file as the page showed it, and only then.
      EXPECT_EQ(!Mac.FLastSaveReplaces.Name.empty(), R.Replaces);
      if (R.Replaces) EXPECT_TRUE(Mac.FLastSaveReplaces == HoldTypedFile(R.Path).At);
    }
  }
  // A folder target that takes no files blames the file it cannot make.
  TPageFixture F({100, false, 1000, 2});
  F.Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
  F.Page.PathEdit->setText("/proc/");
  F.Start();
  ASSERT_EQ(F.Shown.size(), 1u);
  EXPECT_EQ(F.Shown[0].Text, "A file cannot be created in folder \"/proc\": No such file or directory.\r\nPlease, "
                             "choose a folder you can write to.");
}

// A question whose Yes can lose a file (the file at the typed name replaced, the source written over) is
// answered No by Return and by Escape alike: the file stays and the saving does not start.
TEST(SaveTargetPage, ReturnAndEscapeAnswerNoToAQuestionThatWouldLoseAFile) {
  kwtest::TempDir Dir("kw-path-keys");
  const std::string Typed = (Dir.Path() / "backup.dmg").string(), Folder = (Dir.Path() / "folder").string() + "/";
  const std::string Old(4096, 'o');
  ASSERT_TRUE(kwtest::WriteFile(Typed, Old));
  fs::create_directory(Folder);
  const QString Replace = ReplaceQuestion(Typed);
  struct TRow {
    const char* Name;
    std::string Path;
    int32_t Source;
    Qt::Key Key;
    QString Text;
  };
  const TRow Rows[] = {
      {"the file at the typed name, Return", Typed, DRCMP_DIFFERENT, Qt::Key_Return, Replace},
      {"the file at the typed name, Escape", Typed, DRCMP_DIFFERENT, Qt::Key_Escape, Replace},
      {"the source's drive, Return", Folder, DRCMP_UNKNOWN, Qt::Key_Return, SAME_DEVICE},
      {"the source's drive, Escape", Folder, DRCMP_UNKNOWN, Qt::Key_Escape, SAME_DEVICE},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.Name);
    TInlineDispatcher Dispatcher;
    TKWOrchardine Mac(Dispatcher);
    TTestPath Page;
    Page.SetIniFileName((Dir.Path() / "drisket.ini").string());
    Page.Init(&Mac, {1, 0, 0, 0}, "MCFTP");
    Page.SetSelection({100, false, 1000, 2});
    Page.SourceDevice = [&](const std::string&) { return R.Source; };
    Page.show();
    Page.chkSaveToDMG->setChecked(true);
    Page.PathEdit->setText(QString::fromStdString(R.Path));
    QString Asked;
    bool DefaultNo = false, EscapeNo = false, Pressed = false;
    kwtest::TBoxAnswers Keys([&](const QMessageBox& Shown) {
      Asked = Shown.text();
      DefaultNo = Shown.defaultButton() && Shown.defaultButton() == Shown.button(QMessageBox::No);
      EscapeNo = Shown.escapeButton() && Shown.escapeButton() == Shown.button(QMessageBox::No);
      QTimer::singleShot(0, [Box = QPointer<QMessageBox>(const_cast<QMessageBox*>(&Shown)), &R, &Pressed] {
        if (!Box) return;
        // Where the user's key goes: the button that has the focus, else the box.
        QWidget* Focus = Box->focusWidget();
        QTest::keyClick(Focus ? Focus : Box.data(), R.Key);
        Pressed = true;
      });
      return QMessageBox::NoButton;
    });
    Page.StartButtonClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Pressed; }, 10000));
    QApplication::processEvents();
    EXPECT_EQ(Asked, R.Text);
    EXPECT_TRUE(DefaultNo) << "Return does not answer No";
    EXPECT_TRUE(EscapeNo) << "Escape does not answer No";
    EXPECT_TRUE(Page.StartButton->isEnabled()) << "the saving started";
    EXPECT_EQ(Mac.FLastSaveTarget, "");
    EXPECT_TRUE(kwtest::ReadTextFile(Typed) == Old);
    for (const QMessageBox* Box : Page.findChildren<QMessageBox*>())
      EXPECT_FALSE(Box->isVisible()) << "the key left the question open";
  }
}

TEST(SaveTargetPage, EngineWindowAndBack) {
  TPageFixture F;
  EXPECT_TRUE(F.Page.StartButton->isEnabled());
  EXPECT_TRUE(F.Page.MainPanel->isEnabled());
  EXPECT_FALSE(F.Page.SkipSavedCheckBox->isChecked());
  F.Page.SetSelection({100, false, 1'234'567, 1234});
  EXPECT_EQ(F.Page.TotalInfoLabel->text(), "You have <b>1.23 Mb</b> selected in <b>1,234</b> files.");
  F.Page.EngineIsNotAvailable();
  EXPECT_FALSE(F.Page.StartButton->isEnabled());
  EXPECT_FALSE(F.Page.BackButton->isEnabled());
  EXPECT_FALSE(F.Page.MainPanel->isEnabled());
  // Without a client nothing happens.
  F.Start();
  F.Page.BackButtonClick();
  EXPECT_TRUE(F.Shown.empty());
}

// Without a test's answer the questions are real message boxes with the application's title.
TEST(SaveTargetPage, RealMessageBoxes) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  kwtest::TempDir Dir("kw-path-boxes");
  TTestPath Page;
  Page.SetIniFileName((Dir.Path() / "drisket.ini").string());
  Page.Init(&Client, {1, 0, 0, 0}, "FRFTP");
  Page.SetSelection({100, false, 100, 1});
  Page.show();
  {
    TAnswer Answer(QMessageBox::Ok);
    QTest::mouseClick(Page.StartButton, Qt::LeftButton);
    EXPECT_FALSE(Answer.Answered) << "the click waited for the answer in a loop of its own";
    Answer.Wait();
    ASSERT_TRUE(Answer.Asked);
    EXPECT_EQ(Answer.Text, NO_TARGET);
    EXPECT_EQ(Answer.Icon, QMessageBox::Information);
    EXPECT_EQ(Answer.Title.toStdString(), ApplicationTitle());
  }
  {
    Page.PathEdit->setText(QString::fromStdString((Dir.Path() / "new").string() + "/"));
    Page.SourceDevice = [](const std::string&) { return DRCMP_DIFFERENT; };
    TAnswer Answer(QMessageBox::Cancel);
    QTest::mouseClick(Page.StartButton, Qt::LeftButton);
    EXPECT_FALSE(Answer.Answered) << "the click waited for the answer in a loop of its own";
    Answer.Wait();
    ASSERT_TRUE(Answer.Asked);
    EXPECT_EQ(Answer.Buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(Answer.Icon, QMessageBox::Question);
    EXPECT_FALSE(fs::exists(Dir.Path() / "new"));
    EXPECT_TRUE(Page.StartButton->isEnabled());
  }
  {
    // Ok goes on with the checks once it is given: the folder is made, and the next question follows.
    Page.SourceDevice = [](const std::string&) { return DRCMP_UNKNOWN; };
    TAnswer Create(QMessageBox::Ok);
    QTest::mouseClick(Page.StartButton, Qt::LeftButton);
    EXPECT_FALSE(Create.Answered) << "the click waited for the answer in a loop of its own";
    Create.Wait();
    ASSERT_TRUE(Create.Asked);
    EXPECT_TRUE(fs::is_directory(Dir.Path() / "new"));
    TAnswer SameDrive(QMessageBox::No);
    SameDrive.Wait();
    ASSERT_TRUE(SameDrive.Asked);
    EXPECT_EQ(SameDrive.Icon, QMessageBox::Warning);
    EXPECT_EQ(SameDrive.Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(Page.StartButton->isEnabled());
  }
}

TEST(SaveTargetPage, Screenshot) {
  TPageFixture F({100, false, 52'428'800, 17});
  F.Page.resize(860, 560);
  F.Page.show();
  F.Page.PathEdit->setText("/home/user/Recovered/");
  // The folder tree is read on the model's own thread.
  QAbstractItemModel* Tree = F.Page.ExplorerTree->model();
  // The tree is shown once it lists the root's folders and has opened down to home.
  auto* Folders = qobject_cast<QFileSystemModel*>(Tree);
  ASSERT_NE(Folders, nullptr);
  const QModelIndex Home = Folders->index(QDir::homePath());
  (void)QTest::qWaitFor([&] {
    if (Tree->rowCount(F.Page.ExplorerTree->rootIndex()) == 0) return false;
    for (QModelIndex I = Home.parent(); I.isValid(); I = I.parent())
      if (!F.Page.ExplorerTree->isExpanded(I)) return false;
    return true;
  }, 10000);
  // The folder target is open: the typed path stays, the tree lists the root's folders, and the summary
  // counts the selection.
  EXPECT_TRUE(F.Page.DiskRadioButton->isChecked());
  EXPECT_TRUE(F.Page.ExplorerTree->isVisible());
  EXPECT_EQ(F.Page.PathEdit->text(), "/home/user/Recovered/");
  EXPECT_GT(Tree->rowCount(F.Page.ExplorerTree->rootIndex()), 0);
  EXPECT_EQ(F.Page.TotalInfoLabel->text(), "You have <b>52.43 Mb</b> selected in <b>17</b> files.");
  EXPECT_FALSE(F.Page.FTPEdit->isVisible());
  EXPECT_TRUE(F.Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/save-target-page.png")));
  // The FTP target closes the folder panel and opens its own; the account text is the server's answer.
  QTest::mouseClick(F.Page.FTPRadioButton, Qt::LeftButton);
  F.Page.FTPEdit->setText("ftp://127.0.0.1:2121/out/");
  F.Page.SetAccountInfo({40122, 0, 0, 0});
  QApplication::processEvents();
  EXPECT_TRUE(F.Page.FTPRadioButton->isChecked());
  EXPECT_FALSE(F.Page.DiskRadioButton->isChecked());
  EXPECT_FALSE(F.Page.ExplorerTree->isVisible());
  EXPECT_FALSE(F.Page.PathEdit->isVisible());
  EXPECT_TRUE(F.Page.FTPEdit->isVisible());
  EXPECT_FALSE(F.Page.chkSaveToDMG->isEnabled());
  EXPECT_TRUE(F.Page.FTCExpLabel->text().startsWith("You have no storage account on the Kestrelwyn Server."));
  EXPECT_TRUE(F.Page.grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/save-target-page-ftp.png")));
}

}  // namespace
