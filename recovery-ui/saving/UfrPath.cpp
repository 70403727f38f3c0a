/*
 * Lets the user choose where recovered files go (a folder or DMG image, the server's storage
 * account, or FTP) and starts the saving when the choice passes its checks. StartButtonClick leads
 * to one method per target; a failed check shows a message and returns, and a full pass ends in
 * the client's StartSaving. What depends on a user's answer is handed to Message as a function.
 * EngineAvailable brings the selection and the drives, and EngineIsNotAvailable drops the drives
 * and the client. The server's account answer comes on its own through SetAccountInfo or
 * AccountInfoFailed, and may resume a start that waits for it.
 */
#include "recovery-ui/saving/UfrPath.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QStringList>
#include <QLocale>
#include <QStorageInfo>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/files/KWFilesProcessing.h"
#include "engine/foundation/KWErrors.h"
#include "platform/KWIniFile.h"
#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWFilesSaver.h"
#include "engine/jobs/WinFTP.h"
#include "engine/session/KWEngine.h"
#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"
#include "net/KWConnectionSettings.h"
#include "modulebase/KWWorkerBridge.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/UdmCommon.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/saving/UfmFTPDialog.h"
#include "recovery-ui/saving/UfrSaving.h"

namespace kw::drisket {

namespace fs = std::filesystem;

namespace {

// A little under the 4294967295 bytes FAT32 allows for one file, so the warning starts slightly
// early.
constexpr int64_t FAT_FILE_LIMIT = 4000000000LL;
constexpr const char* SERVER_STORAGE = "Kestrelwyn Server";
// The storage account's result while the server has told nothing.
constexpr Cardinal ACCOUNT_UNKNOWN = 1;

// Only a certain match counts. An unknown relation and a source that is not found give false here;
// StartInFolder deals with both.
bool OnSource(int32_t R) { return R == DRCMP_SAME || R == DRCMP_INTERSECTION; }

QString OnSourceText() {
  return QStringLiteral("The destination is on the source drive. Saving there would overwrite the data being "
                        "recovered.\r\nPlease, choose a folder on another drive.");
}

// The nearest folder of Path that exists ("/" at worst).
std::string ExistingFolder(std::string Path) {
  struct stat St {};
  while (!Path.empty() && stat(Path.c_str(), &St) != 0) {
    // The search starts before a trailing slash, so each turn drops one name: "/mnt/a/b/" becomes
    // "/mnt/a/", then "/mnt/". A relative path whose first name does not exist has no slash left
    // and ends as "/".
    const size_t Slash = Path.find_last_of('/', Path.size() > 1 ? Path.size() - 2 : 0);
    Path = Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
  }
  return Path.empty() ? std::string("/") : Path;
}

// Whether a file can be made in Folder, tried for real: a read-only mount, permissions, ACLs and the
// powers of root all count. Why receives the system's reason.
bool FolderTakesFiles(const std::string& Folder, std::string& Why) {
  std::string Name = Folder + "/.kestrelwyn-write-test-XXXXXX";
  // mkstemp writes the final name into the buffer, which is why it gets Name.data() and why unlink
  // can use Name afterwards. It creates a new file and never opens an existing one, so no file of
  // the user is touched.
  const int Fd = mkstemp(Name.data());
  if (Fd < 0) {
    // Read at once, before another call can change errno.
    Why = std::strerror(errno);
    return false;
  }
  ::close(Fd);
  ::unlink(Name.c_str());
  return true;
}

}  // namespace

// Measures the nearest existing folder, so a path still to be made can be asked about too. When
// statvfs fails the result keeps its defaults; when only the storage information is missing, the
// free space is set but InfoKnown is not.
TTargetVolume QueryTargetVolume(const std::string& Path) {
  TTargetVolume V;
  const std::string Folder = ExistingFolder(Path);
  struct statvfs S {};
  if (statvfs(Folder.c_str(), &S) != 0) return V;
  // f_bavail leaves out the blocks reserved for root. Both factors are widened before multiplying,
  // so large volumes do not overflow: 1000 blocks of 4096 bytes give 4096000.
  V.FreeBytes = int64_t(S.f_bavail) * int64_t(S.f_frsize);
  const QStorageInfo Storage(QString::fromStdString(Folder));
  if (Storage.isValid()) {
    V.InfoKnown = true;
    V.MaxNameLength = S.f_namemax > 0 ? int32_t(S.f_namemax) : 260;
    V.FileSystem = Storage.fileSystemType().toStdString();
    // ntfs-3g and exFAT both mount as "fuseblk": the boot sector's name tells them apart, where it can be read.
    if (V.FileSystem == "fuseblk") {
      const int Fd = ::open(Storage.device().constData(), O_RDONLY | O_CLOEXEC);
      char Boot[11] = {};
      // The eight letters after the three-byte jump instruction are the name, such as "NTFS" or
      // "EXFAT" padded with spaces. All eleven bytes must arrive; without the right to read the
      // device BootName stays empty.
      if (Fd >= 0 && ::pread(Fd, Boot, sizeof Boot, 0) == ssize_t(sizeof Boot)) V.BootName.assign(Boot + 3, 8);
      if (Fd >= 0) ::close(Fd);
    }
  }
  return V;
}

QString NamesNotHeldQuestion(int64_t Count, const QStringList& Shown) {
  if (Count <= 0) return {};
  QString List;
  // A long name shows its start and its end, which tell it, in a line the box holds even of wide letters.
  constexpr qsizetype LONGEST_SHOWN = 44;
  // A name of 60 characters is shown as 24 + 3 + 16 = 43, so a shortened name stays under the
  // limit that called for shortening.
  for (const QString& N : Shown)
    List += QStringLiteral("\r\n    \"") +
            (N.size() > LONGEST_SHOWN ? N.left(24) + QStringLiteral("...") + N.right(16) : N) + QStringLiteral("\"");
  // Count covers all refused names and Shown only the first of them: 8 refused with 5 shown adds
  // "and 3 more".
  if (Count > Shown.size()) List += QStringLiteral("\r\n    and %1 more").arg(Count - Shown.size());
  // The number is filled in before List is joined on, so a "%1" inside a file name is left alone.
  return QStringLiteral("The selected destination cannot hold %1 of the names as they are:").arg(Count) + List +
         QStringLiteral("\r\n\r\nThey will be saved under names it can hold (characters it refuses become \"_\", "
                        "a name too long is shortened), each different from every other file's name.\r\n\r\n"
                        "Continue anyway?");
}

// Keeps the slash: "/a/b.dmg" and "/a/" both give "/a/", and a bare name gives an empty string.
std::string FolderPart(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

std::string FtpAddressWithAccount(const std::string& Address, const std::string& User, const std::string& Password) {
  std::string Lower = Address.substr(0, 6);
  for (char& C : Lower) C = char(std::tolower(static_cast<unsigned char>(C)));
  if (User.empty() || Lower != "ftp://") return Address;
  return "ftp://" + URLEncode(User) + ":" + URLEncode(Password) + "@" + Address.substr(6);
}

QString TfrPath::StorageInfoURL() { return QStringLiteral("https://www.kestrelwyn.com/storage"); }

TfrPath::TfrPath(QWidget* Owner) : TfrBaseFrame(Owner) {
  // The settings file lies beside the program under its name, with the extension replaced by
  // ".ini". It holds the DMG choice and the FTP settings.
  FIniFileName = fs::path(GetThisModuleFileName()).replace_extension(".ini").string();
  auto WordWrapped = [](QLabel* L) {
    L->setWordWrap(true);
    return L;
  };
  auto* Outer = new QHBoxLayout(this);

  // The main panel: three targets and the totals.
  MainPanel = new QWidget(this);
  MainPanel->setObjectName("MainPanel");
  MainPanel->setEnabled(false);
  auto* Main = new QVBoxLayout(MainPanel);
  Main->setContentsMargins(0, 0, 0, 0);

  DiskPanel = new QWidget(MainPanel);
  DiskPanel->setObjectName("DiskPanel");
  auto* Disk = new QVBoxLayout(DiskPanel);
  DiskRadioButton = new QRadioButton(QStringLiteral("Save files to local or network drive"), DiskPanel);
  DiskRadioButton->setObjectName("DiskRadioButton");
  DiskRadioButton->setAutoExclusive(false);
  DiskRadioButton->setChecked(true);
  Disk->addWidget(DiskRadioButton);
  auto* PathRow = new QHBoxLayout;
  PathRow->addWidget(new QLabel(QStringLiteral("Path:"), DiskPanel));
  PathEdit = new QLineEdit(DiskPanel);
  PathEdit->setObjectName("PathEdit");
  PathRow->addWidget(PathEdit, 1);
  Disk->addLayout(PathRow);
  ExplorerTree = new QTreeView(DiskPanel);
  ExplorerTree->setObjectName("ExplorerTree");
  FTreeModel = new QFileSystemModel(ExplorerTree);
  // Folders only; links to folders are left out, as the shell tree leaves shortcuts out.
  FTreeModel->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives | QDir::Hidden);
  FTreeModel->setResolveSymlinks(false);
  UseDesktopIconTheme();
  ExplorerTree->setModel(FTreeModel);
  ExplorerTree->setSortingEnabled(true);
  ExplorerTree->sortByColumn(0, Qt::AscendingOrder);
  // Column 0 is the name; the model's other columns are hidden.
  for (int C = 1; C < FTreeModel->columnCount(); ++C) ExplorerTree->hideColumn(C);
  ExplorerTree->header()->hide();
  Disk->addWidget(ExplorerTree, 1);
  Main->addWidget(DiskPanel, 1);

  FTCPanel = new QWidget(MainPanel);
  FTCPanel->setObjectName("FTCPanel");
  auto* FTC = new QVBoxLayout(FTCPanel);
  FTCRadioButton = new QRadioButton(QStringLiteral("Save files to Kestrelwyn Server"), FTCPanel);
  FTCRadioButton->setObjectName("FTCRadioButton");
  FTCRadioButton->setAutoExclusive(false);
  FTC->addWidget(FTCRadioButton);
  FTCHintLabel = WordWrapped(new QLabel(
      QStringLiteral("You can save selected files to temporary storage account on the Kestrelwyn Server. Later you "
                     "can retrieve saved files back on the 'Remote Storage' main page."),
      FTCPanel));
  FTCHintLabel->setObjectName("FTCHintLabel");
  FTC->addWidget(FTCHintLabel);
  FTCExpLabel = WordWrapped(new QLabel(FTCPanel));
  FTCExpLabel->setObjectName("FTCExpLabel");
  FTCExpLabel->setTextFormat(Qt::RichText);
  // The account texts use "more" and "info" as link targets; both are ignored and lead to the same
  // page.
  connect(FTCExpLabel, &QLabel::linkActivated, this, [](const QString&) {
    QDesktopServices::openUrl(QUrl(StorageInfoURL()));
  });
  FTC->addWidget(FTCExpLabel);
  Main->addWidget(FTCPanel);

  FTPPanel = new QWidget(MainPanel);
  FTPPanel->setObjectName("FTPPanel");
  auto* FTP = new QVBoxLayout(FTPPanel);
  FTPRadioButton = new QRadioButton(QStringLiteral("Save files to FTP"), FTPPanel);
  FTPRadioButton->setObjectName("FTPRadioButton");
  FTPRadioButton->setAutoExclusive(false);
  FTP->addWidget(FTPRadioButton);
  FTPHintLabel = WordWrapped(new QLabel(
      QStringLiteral("You can save selected files to some FTP server. Use 'Change FTP host' button to specify "
                     "server and FTP account details."),
      FTPPanel));
  FTPHintLabel->setObjectName("FTPHintLabel");
  FTP->addWidget(FTPHintLabel);
  auto* HostRow = new QHBoxLayout;
  HostRow->addWidget(new QLabel(QStringLiteral("FTP host:"), FTPPanel));
  FTPEdit = new QLineEdit(FTPPanel);
  FTPEdit->setObjectName("FTPEdit");
  // For showing only: the field holds the form ShownSaveTarget gives, while the saving uses
  // FFtpAddress and the account fields.
  FTPEdit->setReadOnly(true);
  HostRow->addWidget(FTPEdit, 1);
  FTP->addLayout(HostRow);
  // The button goes under the field, which keeps the panel's width for the address.
  auto* ButtonRow = new QHBoxLayout;
  ButtonRow->addStretch(1);
  auto* FtpEdit = new TqmButton(FTPPanel);
  FtpEdit->setText(QStringLiteral("Change FTP host..."));
  FtpEdit->SetqmStyle(dmCommon()->MinorButtonsStyle);
  FTPEditSpeedButton = FtpEdit;
  FTPEditSpeedButton->setObjectName("FTPEditSpeedButton");
  ButtonRow->addWidget(FTPEditSpeedButton);
  FTP->addLayout(ButtonRow);
  Main->addWidget(FTPPanel);
  // Item 3 of the layout, after the three panels. SetPanelCollapsed addresses it by that index, so
  // an item added before it means changing the numbers there.
  Main->addStretch(0);  // takes the room while the folder panel is collapsed

  InfoPanel = new QWidget(MainPanel);
  InfoPanel->setObjectName("InfoPanel");
  auto* Info = new QVBoxLayout(InfoPanel);
  TotalInfoLabel = new QLabel(InfoPanel);
  TotalInfoLabel->setObjectName("TotalInfoLabel");
  TotalInfoLabel->setTextFormat(Qt::RichText);
  TotalInfoLabel->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  Info->addWidget(TotalInfoLabel);
  Main->addWidget(InfoPanel);
  Outer->addWidget(MainPanel, 1);

  // The right panel: the hint, the buttons and the options.
  auto* Right = new QWidget(this);
  Right->setObjectName("RightPanel");
  Right->setFixedWidth(240);
  auto* R = new QVBoxLayout(Right);
  TopHintLabel = WordWrapped(
      new QLabel(QStringLiteral("Select location where you want to save files and click 'Start Saving' button."), Right));
  TopHintLabel->setObjectName("TopHintLabel");
  R->addWidget(TopHintLabel);
  // The buttons of every other page: the bold blue one goes on, the plain blue one goes back.
  TdmCommon* Common = dmCommon();
  auto* Start = new TqmButton(Right);
  Start->setText(QStringLiteral("Start Saving"));
  Start->SetqmStyle(Common->ButtonsBoldStyle);
  Start->setMinimumHeight(39);
  StartButton = Start;
  StartButton->setObjectName("StartButton");
  QFont Bold = StartButton->font();
  Bold.setBold(true);
  StartButton->setFont(Bold);
  // Stays off until SetSelection, because before that there is nothing to check the target
  // against.
  StartButton->setEnabled(false);
  R->addWidget(StartButton);
  SkipSavedCheckBox = new QCheckBox(QStringLiteral("Skip files saved previously."), Right);
  SkipSavedCheckBox->setObjectName("SkipSavedCheckBox");
  R->addWidget(SkipSavedCheckBox);
  Label1 = WordWrapped(new QLabel(
      QStringLiteral("Check this option if you don't want to save files that were saved previously.\r\nUncheck it if "
                     "you want to save all selected files even if you save them second time."),
      Right));
  Label1->setObjectName("Label1");
  R->addWidget(Label1);
  chkSaveToDMG = new QCheckBox(QStringLiteral("Save to DMG file."), Right);
  chkSaveToDMG->setObjectName("chkSaveToDMG");
  chkSaveToDMG->setFont(Bold);
  chkSaveToDMG->setChecked(true);
  chkSaveToDMG->setToolTip(QStringLiteral("Check this option to create a DMG file that's easily loaded on your Macintosh"));
  chkSaveToDMG->setVisible(false);
  R->addWidget(chkSaveToDMG);
  R->addStretch(1);
  auto* Back = new TqmButton(Right);
  Back->setText(QStringLiteral("Back To Files List"));
  Back->SetqmStyle(Common->ButtonStyle);
  Back->SetImageIndex(8);
  Back->SetSpacing(6);
  BackButton = Back;
  BackButton->setObjectName("BackButton");
  BackButton->setEnabled(false);
  BackButton->setMinimumHeight(31);
  R->addWidget(BackButton);
  Outer->addWidget(Right);

  connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(); });
  connect(BackButton, &QPushButton::clicked, this, [this] { BackButtonClick(); });
  connect(FTPEditSpeedButton, &QPushButton::clicked, this, [this] { FTPEditSpeedButtonClick(); });
  // clicked comes from the user and not from setChecked, so ChooseTarget can set all three buttons
  // without being called again.
  for (QRadioButton* B : {DiskRadioButton, FTCRadioButton, FTPRadioButton})
    connect(B, &QRadioButton::clicked, this, [this, B] { ChooseTarget(B); });
  connect(chkSaveToDMG, &QCheckBox::clicked, this, [this] { SaveToDMGClicked(); });
  // Has to come after setModel, which gives the view the selection model connected here.
  connect(ExplorerTree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { TreeFocusChanged(); });
  // A click on a target's line, not only on its words, chooses it.
  for (QRadioButton* B : {DiskRadioButton, FTCRadioButton, FTPRadioButton})
    B->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  resize(760, 520);
}

TfrPath::~TfrPath() = default;

// Ties the page to a client and its settings section. It has to run before the first SetSelection,
// which loads the FTP settings from that section. FClient is set ahead of SetAccountInfo because
// ShowAccountText does nothing without a client.
void TfrPath::Init(TKWClient* Client, const net::TFTCAccountInfo& AccountInfo, const std::string& FtpSection) {
  FFtpSection = FtpSection;
  FClient = Client;
  SetAccountInfo(AccountInfo);
  // Matches the disk button, which the constructor checked: its panel stays open and the other two
  // show only their buttons.
  SetPanelCollapsed(FTPPanel, true);
  SetPanelCollapsed(FTCPanel, true);
  const bool Mac = Client && Client->GetClientType() == miMacDrives;
  chkSaveToDMG->setVisible(Mac);
  if (Mac) {
    TIniFile IniFile(FIniFileName);
    // A missing entry counts as "yes"; any stored value other than "yes" unchecks the box.
    chkSaveToDMG->setChecked(IniFile.ReadString("SAVETODMG", "Value", "yes") == "yes");
  } else {
    // The box is hidden here but still read by StartInFolder and TreeFocusChanged, so it has to be
    // off as well as out of sight.
    chkSaveToDMG->setChecked(false);
  }
}

void TfrPath::SetAccountInfo(const net::TFTCAccountInfo& Info) {
  FAccountInfo = Info;
  // Only a real answer ends the waiting. While the result is still unknown the question stays
  // open, and a start that waits for it goes on waiting.
  if (Info.GetInfoResult != ACCOUNT_UNKNOWN) {
    FAccountAsked = false;
    FAccountFailure.clear();
  }
  ShowAccountText();
  if (!FStartWhenAnswered || FAccountAsked) return;
  FStartWhenAnswered = false;
  // The client may have gone or another target been chosen since the click; then the answer only
  // updates the text.
  if (!FClient || !FTCRadioButton->isChecked()) return;
  // Enabled before the checks run, so a refused start leaves the button usable; a start that
  // passes them disables it again.
  StartButton->setEnabled(true);
  StartServerStorage();
}

void TfrPath::AccountInfoFailed(const QString& Why) {
  FAccountAsked = false;
  FAccountFailure = QStringLiteral("The sign-in to Kestrelwyn Server failed: ") + Why;
  ShowAccountText();
  // The message box is for a user who clicked Start and is waiting. Otherwise the failure shows
  // only in the account text.
  if (!FStartWhenAnswered) return;
  FStartWhenAnswered = false;
  if (FClient) StartButton->setEnabled(true);
  Message(QMessageBox::Critical, QStringLiteral("Cannot save files to Kestrelwyn Server.\r\n") + FAccountFailure +
                                     QStringLiteral("."));
}

void TfrPath::AskAccountInfo() {
  // One question at a time, and none once the account is known. After a failure the flag is clear
  // again, so choosing the server or clicking Start asks anew.
  if (FAccountInfo.GetInfoResult != ACCOUNT_UNKNOWN || FAccountAsked) return;
  // Set before the signal: a slot connected directly can answer during emit, and its clearing of
  // the flag must come last.
  FAccountAsked = true;
  FAccountFailure.clear();
  ShowAccountText();
  emit accountInfoWanted();
}

void TfrPath::ShowAccountText() {
  if (!FClient) return;
  QString Text;
  // An open question hides an earlier failure, and a failure hides the stored result, so the label
  // tells the latest state.
  if (FAccountAsked) {
    Text = QStringLiteral("Asking Kestrelwyn Server for your storage account...");
  } else if (!FAccountFailure.isEmpty()) {
    QString Why = FAccountFailure;
    // The reason follows a colon, so "The sign-in ..." becomes "the sign-in ...". The branch makes
    // sure there is a first letter. It is escaped below because the label shows rich text.
    Why[0] = Why[0].toLower();
    Text = QStringLiteral("No information about your Kestrelwyn storage account: ") + Why.toHtmlEscaped() +
           QStringLiteral(".");
  } else {
    switch (FAccountInfo.GetInfoResult) {
      case 0: {
        std::string Email;
        if (auto* C = dynamic_cast<net::TKWCommonClientConnection*>(FClient->GetConnection())) Email = C->GetUserEmail();
        // Both values go in with one arg call, so a "%2" inside the address cannot be taken for
        // the place of the size. A connection of another type leaves the address empty.
        Text = QStringLiteral("Total space available for \"%1\" account: <b>%2</b>. <a href=\"more\">Click here if "
                              "you need more space.</a>")
                   .arg(QString::fromStdString(Email).toHtmlEscaped(),
                        QString::fromStdString(FormatDriveSize(FAccountInfo.RemainingDiskSpace)));
        break;
      }
      case 40122:
        Text = QStringLiteral("You have no storage account on the Kestrelwyn Server. <a href=\"info\">Click here for "
                              "more information.</a>");
        break;
      case 40123:
        Text = QStringLiteral("Your Kestrelwyn storage account is expired. <a href=\"info\">Click here for more "
                              "information.</a>");
        break;
      default:
        Text = QStringLiteral("No information about Kestrelwyn storage account available. You are not connected to "
                              "Kestrelwyn Server or client do not have information yet.");
    }
  }
  FTCExpLabel->setText(Text);
}

// Collects what the checks need from the engine's files. Without an engine or files the selection
// keeps its defaults and FDrives stays null, so SourceOf reports that the source is not found.
void TfrPath::EngineAvailable(int32_t JobPosition, TEngine* Engine) {
  TfrBaseFrame::EngineAvailable(JobPosition, Engine);
  TSaveSelection S;
  FDrives = nullptr;
  if (Engine && Engine->Files()) {
    TFiles* Files = Engine->Files();
    S.MaxFileSizeSelected = Files->GetMaxFileSizeSelected();
    S.EncryptedSelected = Files->GetEncryptedFilesSelected();
    S.SelectedSize = Files->GetCFilesSize();
    S.SelectedCount = Files->GetCFilesCount();
    // The names are walked at each call, not copied here. The function holds the engine's files by
    // pointer, so it may be called only while they exist.
    S.ForEachName = [Files](const std::function<void(const std::u16string&)>& Visit) {
      // Visits the selected files and the folders that have selected files below them, each folder
      // before its contents. A folder whose count is zero is left out with all below it, and the
      // volumes' own names are not visited.
      std::function<void(TStaticTree&)> Walk = [&](TStaticTree& T) {
        for (Integer i = 0; i < T.ChildrensCount(); ++i) {
          TStaticLeaf* C = T.Childrens(i);
          if (auto* F = dynamic_cast<TSL_File*>(C)) {
            if (F->GetSelected()) Visit(F->GetName());
          } else if (auto* D = dynamic_cast<TST_Folder*>(C); D && D->GetCFilesCount() > 0) {
            Visit(D->GetName());
            Walk(*D);
          }
        }
      };
      for (TSR_Volume* V : Files->Volumes())
        if (V) Walk(*V);
    };
    // The filter only hides: selected files it hides are saved as well, and the page says so.
    for (TSR_Volume* V : Files->Volumes())
      for (Integer i = 0; V && i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i)))
          S.HiddenSelectedCount += int64_t(F->GetCFilesCount()) - int64_t(F->GetFilteredCFilesCount());
    // The drive is remembered by its id; SourceOf looks up its index at each use, and so notices
    // when the drive is gone from the list.
    FSourceItemID = Files->DiskId();
    FDrives = Engine->Drives();
  }
  SetSelection(S);
}

void TfrPath::SetSelection(const TSaveSelection& Selection) {
  FSelection = Selection;
  StartButton->setEnabled(true);
  BackButton->setEnabled(true);
  MainPanel->setEnabled(true);
  // The tree is set up once, at the first selection; later calls refresh only the totals and the
  // FTP settings, and the tree stays where the user left it.
  if (!FTreeStarted) {
    FTreeStarted = true;
    // The user's home folder stands for the desktop at the root of the shell tree.
    ExplorerTree->setRootIndex(FTreeModel->setRootPath(QStringLiteral("/")));
    const QModelIndex Home = FTreeModel->index(QDir::homePath());
    // The folders open down to home as the model reads them.
    connect(FTreeModel, &QFileSystemModel::directoryLoaded, this, [this](const QString& Loaded) {
      const QString HomePath = QDir::homePath();
      // The model reports folders as it reads them. Those on the way to home, such as "/" and
      // "/home", go on to open the tree; "/usr" is ignored.
      if (!HomePath.startsWith(Loaded)) return;
      for (QModelIndex I = FTreeModel->index(HomePath).parent(); I.isValid(); I = I.parent()) ExplorerTree->expand(I);
      ExplorerTree->scrollTo(FTreeModel->index(HomePath));
    });
    // Showing home is not choosing it: the path stays as the user left it.
    const QString Typed = PathEdit->text();
    // Set ahead of setCurrentIndex, so the TreeFocusChanged it triggers sees no change and returns
    // without writing a path or suggesting an image name.
    FLastFocusedPath = FTreeModel->filePath(Home);
    ExplorerTree->setCurrentIndex(Home);
    PathEdit->setText(Typed);
  }
  QString Total = QStringLiteral("You have <b>%1</b> selected in <b>%2</b> files.")
                      .arg(QString::fromStdString(FormatDriveSize(std::max<int64_t>(0, FSelection.SelectedSize))),
                           QLocale(QLocale::English).toString(qlonglong(FSelection.SelectedCount)));
  if (FSelection.HiddenSelectedCount > 0)
    Total += QStringLiteral(" <b>%1</b> of them are hidden by the filter of the files list and are saved too.")
                 .arg(QLocale(QLocale::English).toString(qlonglong(FSelection.HiddenSelectedCount)));
  TotalInfoLabel->setText(Total);
  std::string Address, User, Password;
  bool Passive = false;
  // The password comes before the user here and in SaveFTPSettings. Both are strings, so swapping
  // them would compile without complaint.
  net::LoadFTPSettings(FIniFileName, FFtpSection, Address, Passive, Password, User);
  FFtpAddress = Address;
  FFtpUser = User;
  FFtpPassword = Password;
  FFtpPassive = Passive;
  FTPEdit->setText(QString::fromStdString(ShownSaveTarget(FFtpAddress)));
}

void TfrPath::EngineIsNotAvailable() {
  TfrBaseFrame::EngineIsNotAvailable();
  StartButton->setEnabled(false);
  BackButton->setEnabled(false);
  MainPanel->setEnabled(false);
  // Pointers into the engine's world are dropped here. From then on StartButtonClick,
  // BackButtonClick and a start waiting on a warning find no client and do nothing, until Init
  // gives one again.
  FDrives = nullptr;
  FClient = nullptr;
}

void TfrPath::BackButtonClick() {
  if (FClient) FClient->GoBack();
}

void TfrPath::SetPanelCollapsed(QWidget* Panel, bool Collapsed) {
  Panel->setProperty("Collapsed", Collapsed);
  // Direct children only: what lies deeper follows its parent. The radio button stays visible,
  // since it is what opens the panel again.
  const auto Children = Panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* W : Children)
    if (!qobject_cast<QRadioButton*>(W)) W->setVisible(!Collapsed);
  // The folder panel takes the room the other two leave.
  auto* Main = static_cast<QVBoxLayout*>(MainPanel->layout());
  // Read from the property and not from the arguments, because the call may be about one of the
  // other panels. With the disk panel open items 0 and 3 get shares 1 and 0; collapsed, they get 0
  // and 1 and the empty stretch takes the room.
  const bool DiskOpen = !DiskPanel->property("Collapsed").toBool();
  Main->setStretch(0, DiskOpen ? 1 : 0);
  Main->setStretch(3, DiskOpen ? 0 : 1);
}

void TfrPath::ChooseTarget(QRadioButton* Button) {
  struct TTarget {
    QRadioButton* Button;
    QWidget* Panel;
  };
  const TTarget Targets[] = {{DiskRadioButton, DiskPanel}, {FTCRadioButton, FTCPanel}, {FTPRadioButton, FTPPanel}};
  // The buttons sit on three panels, so they are kept exclusive here: exactly the chosen one is checked and its
  // panel open, whatever the buttons showed before.
  for (const TTarget& T : Targets) {
    // A click on the button already checked unchecks it, as auto-exclusion is off; this checks it
    // again.
    T.Button->setChecked(T.Button == Button);
    SetPanelCollapsed(T.Panel, T.Button != Button);
  }
  chkSaveToDMG->setEnabled(DiskRadioButton->isChecked());
  if (FTCRadioButton->isChecked()) {
    AskAccountInfo();
  } else if (FStartWhenAnswered) {
    // Another target: the answer no longer starts anything.
    FStartWhenAnswered = false;
    // The waiting start had disabled the button, and nothing else would enable it for the new
    // target.
    StartButton->setEnabled(FClient != nullptr);
  }
}

void TfrPath::TreeFocusChanged() {
  const QModelIndex Index = ExplorerTree->currentIndex();
  const QString Path = Index.isValid() ? FTreeModel->filePath(Index) : QString();
  // Returning to the same folder leaves the field alone, so a path the user typed since is not
  // overwritten.
  if (Path == FLastFocusedPath) return;
  FLastFocusedPath = Path;
  if (Path.isEmpty() || !FTreeModel->isDir(Index))
    PathEdit->clear();
  else
    PathEdit->setText(Path.endsWith('/') ? Path : Path + '/');
  if (chkSaveToDMG->isChecked()) SuggestDMG();
}

// Keeps the folder of the typed path and replaces the name after it, so "/a/old.dmg" becomes the
// suggested name in "/a/". A path without a slash has no folder and is left as typed.
void TfrPath::SuggestDMG() {
  const std::string Folder = FolderPart(PathEdit->text().toStdString());
  if (Folder.empty()) return;
  // The saver names an image in a folder target the same way.
  PathEdit->setText(QString::fromStdString(DMGFileNameInFolder(Folder)));
}

void TfrPath::SaveToDMGClicked() {
  if (DiskRadioButton->isChecked() && chkSaveToDMG->isChecked()) SuggestDMG();
  TIniFile IniFile(FIniFileName);
  // Stored at each click, for Init to read the next time; unchecking leaves the path in the field
  // unchanged.
  IniFile.WriteString("SAVETODMG", "Value", chkSaveToDMG->isChecked() ? "yes" : "no");
}

void TfrPath::FTPEditSpeedButtonClick() {
  TFtpTarget Target{FFtpAddress, FFtpUser, FFtpPassword, FFtpPassive};
  // The dialog is the page's child: it goes with the page, and then answers nothing.
  FTPDialogOpen(true, Target, this, [this](const TFtpTarget& Edited) { TakeFtpTarget(Edited); });
}

void TfrPath::TakeFtpTarget(const TFtpTarget& Target) {
  // Kept in memory for now; StartFtp writes the settings to the file when a saving is started.
  FFtpAddress = Target.Address;
  FFtpUser = Target.UserName;
  FFtpPassword = Target.Password;
  FFtpPassive = Target.Passive;
  FTPEdit->setText(QString::fromStdString(ShownSaveTarget(FFtpAddress)));
}

// Shows a box and passes the button clicked to Then, where callers put whatever depends on the
// answer. A given Default is also the Escape button, so dismissing the box by key counts as that
// answer.
void TfrPath::Message(QMessageBox::Icon Icon, const QString& Text, QMessageBox::StandardButtons Buttons,
                      std::function<void(QMessageBox::StandardButton)> Then, QMessageBox::StandardButton Default) {
  auto* Box = new QMessageBox(Icon, QString::fromStdString(ApplicationTitle()), Text, Buttons, this);
  Box->setObjectName("PathMessage");
  if (Default != QMessageBox::NoButton) {
    Box->setDefaultButton(Default);
    Box->setEscapeButton(Default);
  }
  // The functions passed as Then use the page directly. The guard turns null when the page is
  // destroyed, and the answer is then dropped.
  QPointer<TfrPath> Self(this);
  OpenWindowModal(Box, [Self, Box, Then = std::move(Then)](int) {
    const auto Answer = Box->standardButton(Box->clickedButton());
    if (Self && Then) Then(Answer);
  });
}

TTargetVolume TfrPath::QueryVolume(const std::string& Folder) const { return QueryTargetVolume(Folder); }

TDMGSavingRecord TfrPath::SavingRecord() {
  // Without a client the record is empty, so no typed file is known from it.
  return FClient ? TDMGSavingRecord::FromBytes(FClient->GetSavingRecord()) : TDMGSavingRecord{};
}

// Tells how Folder relates to the drive being recovered: a comparison result, or SOURCE_NOT_FOUND
// without drives or when the remembered id is no longer listed. StartInFolder treats the last as a
// refusal, not as a different drive.
int32_t TfrPath::SourceOf(const std::string& Folder) {
  if (!FDrives) return SOURCE_NOT_FOUND;
  const Integer Index = FDrives->GetItemIndexById(FSourceItemID);
  if (Index < 0) return SOURCE_NOT_FOUND;
  const Integer R = FDrives->ComparePathWithDrive(Folder, Index);
  if (R != DRCMP_UNKNOWN) return R;
  // A folder on no block device of its own (tmpfs, a network or FUSE file system) cannot be told apart;
  // only a source read from a block device can be under it.
  for (const std::string& F : FDrives->GetSourceFiles(Index)) {
    struct stat St {};
    if (stat(F.c_str(), &St) == 0 && S_ISBLK(St.st_mode)) return DRCMP_UNKNOWN;
  }
  return DRCMP_DIFFERENT;
}

void TfrPath::StartButtonClick() {
  if (!FClient) return;
  if (DiskRadioButton->isChecked())
    StartFolder();
  else if (FTCRadioButton->isChecked())
    StartServerStorage();
  else
    StartFtp();
}

void TfrPath::StartFolder() {
  const std::string Path = PathEdit->text().toStdString();
  if (Path.empty()) {
    Message(QMessageBox::Information, QStringLiteral("You have to choose destination where to save files."));
    return;
  }
  // For "/mnt/usb/out/pic.dmg" the folder is "/mnt/usb/out", once the loop below has cut the
  // slash. The loop stops at one character, so the root stays "/".
  std::string Folder = FolderPart(Path);
  if (Folder.empty()) Folder = Path;  // a bare name: the folder itself
  while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
  std::error_code E;
  // The form with an error code does not throw: a folder that cannot be examined counts as not
  // there and goes on to the checks below.
  if (fs::is_directory(Folder, E)) {
    StartInFolder(Path, Folder);
    return;
  }
  const QString ShownFolder = QString::fromStdString(Folder);
  // A file at the folder's name or above it: the folder cannot be made, whatever the user answers.
  for (fs::path Up = Folder; !Up.empty() && Up != Up.root_path(); Up = Up.parent_path()) {
    struct stat St {};
    if (::stat(Up.c_str(), &St) != 0) continue;
    if (!S_ISDIR(St.st_mode)) {
      Message(QMessageBox::Critical,
              QStringLiteral("Cannot create folder \"") + ShownFolder + QStringLiteral("\": the file \"") +
                  QString::fromStdString(Up.string()) + QStringLiteral("\" is in the way.\r\nPlease, choose another path."));
      return;
    }
    break;
  }
  // Making the folder is a write too: never on the source.
  if (OnSource(SourceOf(Folder))) {
    Message(QMessageBox::Critical, OnSourceText());
    return;
  }
  const QString Ask = QStringLiteral("Folder \"") + ShownFolder + QStringLiteral("\" does not exist. Create it?");
  Message(QMessageBox::Question, Ask,
          QMessageBox::Ok | QMessageBox::Cancel, [this, Path, Folder, ShownFolder](QMessageBox::StandardButton Answer) {
            if (Answer != QMessageBox::Ok) return;
            std::error_code E;
            // Makes the missing parents as well. The folder is then looked at again, so the saving
            // goes on only with a real folder.
            fs::create_directories(Folder, E);
            if (E || !fs::is_directory(Folder)) {
              const QString Why = E ? QStringLiteral(": ") + QString::fromStdString(E.message()) : QString();
              Message(QMessageBox::Critical, QStringLiteral("Cannot create folder \"") + ShownFolder + QStringLiteral("\"") + Why);
              return;
            }
            StartInFolder(Path, Folder);
          });
}

// Runs the refusals first and gathers the warnings after them, so the user is not asked to accept
// anything for a target that would be refused anyway. Path must not be empty, since its last
// character is read; StartFolder turns empty input away.
void TfrPath::StartInFolder(const std::string& Path, const std::string& Folder) {
  const QString ShownFolder = QString::fromStdString(Folder);
  const bool ToDMG = chkSaveToDMG->isChecked();
  struct stat St {};
  // The image goes into a folder typed as the target, else it is the typed file.
  const bool IntoFolder = Path.back() == '/' || (::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode));
  if (std::string Why; !FolderTakesFiles(Folder, Why)) {
    // The file that cannot be made is to blame, not the folder, which exists.
    const QString Image = QString::fromStdString(IntoFolder ? DMGFileNameInFolder(Path) : Path);
    const QString What = ToDMG ? QStringLiteral("Cannot create DMG file \"") + Image + QStringLiteral("\"")
                               : QStringLiteral("A file cannot be created in folder \"") + ShownFolder +
                                     QStringLiteral("\"");
    Message(QMessageBox::Critical, What + QStringLiteral(": ") + QString::fromStdString(Why) +
                                       QStringLiteral(".\r\nPlease, choose a folder you can write to."));
    return;
  }
  const TTargetVolume Volume = QueryVolume(Folder);
  // An exact fit passes: the check refuses only when the selection is larger than the free space.
  if (Volume.FreeBytes < FSelection.SelectedSize) {
    Message(QMessageBox::Critical,
            QStringLiteral("There is not enough free space to save selected files on target drive.\r\nClick \"Back to "
                           "Files\" and select fewer files to recover or choose a different target\r\ndrive with more "
                           "available space"));
    return;
  }
  // Encrypted files keep their raw form only on NTFS.
  const QString Fs = QString::fromStdString(Volume.FileSystem).toLower();
  const bool Ntfs = Fs.contains(QStringLiteral("ntfs")) || Fs == QStringLiteral("fuseblk");
  if (FSelection.EncryptedSelected && !(Volume.InfoKnown && Ntfs)) {
    Message(QMessageBox::Critical,
            QStringLiteral("Target disk file system must be NTFS in order to save selected encrypted files "
                           "properly.\r\nPlease, select another disk or click \"Back to Files\" and deselect encrypted "
                           "files (You can use \"Search files\" to locate them)."));
    return;
  }
  const int32_t Source = SourceOf(Folder);
  if (Source == SOURCE_NOT_FOUND) {
    Message(QMessageBox::Critical,
            QStringLiteral("Source drive is not found. Please, check that drive still exists in the system."));
    return;
  }
  if (OnSource(Source)) {
    Message(QMessageBox::Critical, OnSourceText());
    return;
  }
  // The warnings the user may accept, in their order.
  QList<TWarning> Warnings;
  // An existing file typed as the image is replaced (by a new file) only when the user agrees, as at the first
  // start also when the saving is continued, unless the session's record knows it for certain: the very file
  // the user agreed to lose (the saving replaces it as agreed), or an image the saving made (the saving looks
  // in it and never replaces it). The agreement is for the file as it is shown now: the saving replaces no
  // other, nor this one once it changed.
  TAgreedFile Replace;
  // lstat looks at the name itself, so a symbolic link is seen as a link and refused below as not
  // a regular file. The session's record is asked only when files saved before are to be skipped;
  // without that, an existing file leads to the question.
  if (ToDMG && !IntoFolder && ::lstat(Path.c_str(), &St) == 0 &&
      !(SkipSavedCheckBox->isChecked() && TypedImageOf(SavingRecord(), Path) != TTypedImage::Other)) {
    const QString Shown = QString::fromStdString(Path);
    if (!S_ISREG(St.st_mode)) {
      Message(QMessageBox::Critical, QStringLiteral("\"") + Shown +
                                         QStringLiteral("\" is not a regular file: the image cannot replace it.\r\n"
                                                        "Please, choose another name."));
      return;
    }
    if (St.st_uid != ::geteuid()) {
      Message(QMessageBox::Critical, QStringLiteral("File \"") + Shown +
                                         QStringLiteral("\" belongs to another user: the image cannot replace it.\r\n"
                                                        "Please, choose another name."));
      return;
    }
    // Held from the question on, as the user sees it; none when it went meanwhile: then nothing is replaced.
    TDMGSavingRecord::TFileAt::TSeen Seen;
    Replace = HoldTypedFile(Path, &Seen);
    // What it holds is how the saving tells it is still the file agreed: one it cannot read it never replaces.
    if (!Replace.At.Name.empty() && Replace.At.Content == 0) {
      Message(QMessageBox::Critical, QStringLiteral("File \"") + Shown + QStringLiteral("\" cannot be read (") +
                                         QString::fromStdString(Seen.Unread) +
                                         QStringLiteral("): the image cannot replace it.\r\nPlease, choose another "
                                                        "name."));
      return;
    }
    // Marked as able to lose a file, which makes No the default and Escape answer.
    Warnings << TWarning{QStringLiteral("File \"") + Shown +
                             QStringLiteral("\" exists. Replace it with the new image?\r\nWhat it holds now is lost."),
                         true};
  }
  // A certain match and a missing source have returned above, so this is the case where the drives
  // could not be told apart.
  if (Source != DRCMP_DIFFERENT)
    Warnings << TWarning{QStringLiteral("If the destination drive is the same as the source drive,\r\ndata can be "
                                        "overwritten, continue?"),
                         true};
  const std::string FsName = Volume.InfoKnown ? Volume.FileSystem : std::string();
  // Only the names the target cannot hold as they are: an image's HFS+ names, or the folder's file system's.
  const TNameRules Rules = ToDMG ? TNameRules::HFSPlus : NameRulesOfFileSystem(FsName, Volume.BootName);
  if (FSelection.ForEachName) {
    constexpr int SHOWN_NAMES = 5;
    int64_t Count = 0;
    QStringList Shown;
    FSelection.ForEachName([&](const std::u16string& Name) {
      if (TargetHoldsName(Name, Rules)) return;
      // The count goes on past the fifth name while the samples stop: with 8 refused names Count
      // is 8 and Shown holds 5.
      if (++Count <= SHOWN_NAMES) Shown << QString::fromStdU16String(Name);
    });
    if (Count > 0) Warnings << TWarning{NamesNotHeldQuestion(Count, Shown)};
  }
  if (QString::fromStdString(FsName).contains(QStringLiteral("fat"), Qt::CaseInsensitive) &&
      FSelection.MaxFileSizeSelected >= FAT_FILE_LIMIT)
    Warnings << TWarning{QStringLiteral("The maximum file size for FAT volumes is 4 Gb, you have files of greater size "
                                        "selected. Choose NTFS volume as the destination to save such files.\r\n\r\n"
                                        "You will have errors while saving files, continue anyway?")};
  ConfirmEach(Warnings, [this, Path, ToDMG, Replace] {
    // Checked again, because the engine may have gone while the user was reading the warnings.
    if (!FClient) return;
    StartButton->setEnabled(false);
    FClient->StartSaving(SkipSavedCheckBox->isChecked(), true, false, ToDMG ? sdDMG : sdDisk, Path, Replace);
  });
}

// Asks the warnings one by one and calls Then after the last Yes. Each turn removes the first and
// passes on the rest, so two warnings take two boxes, and an empty list calls Then at once. Any
// other answer drops the remaining warnings and Then with them, and nothing is started.
void TfrPath::ConfirmEach(QList<TWarning> Warnings, std::function<void()> Then) {
  if (Warnings.isEmpty()) {
    Then();
    return;
  }
  const TWarning First = Warnings.takeFirst();
  Message(
      QMessageBox::Warning, First.Text, QMessageBox::Yes | QMessageBox::No,
      [this, Warnings, Then = std::move(Then)](QMessageBox::StandardButton Answer) {
        if (Answer == QMessageBox::Yes) ConfirmEach(Warnings, Then);
      },
      First.MayLoseFile ? QMessageBox::No : QMessageBox::NoButton);
}

// Needs FClient set; both callers check it before calling. It runs from the button, and again from
// SetAccountInfo when a start has waited for the server's answer.
void TfrPath::StartServerStorage() {
  const QString Cannot = QStringLiteral("Cannot save files to Kestrelwyn Server.\r\n");
  switch (FAccountInfo.GetInfoResult) {
    case 0: break;
    case ACCOUNT_UNKNOWN:
      // A continued session has not signed in yet: judged once the server has answered.
      FStartWhenAnswered = true;
      StartButton->setEnabled(false);
      AskAccountInfo();
      return;
    case 40123:
      Message(QMessageBox::Critical, Cannot + QStringLiteral("Your storage account is expired."));
      return;
    case 40122:
      Message(QMessageBox::Critical, Cannot + QStringLiteral("You have no storage account."));
      return;
    default:
      Message(QMessageBox::Critical,
              Cannot + QStringLiteral("The server gave no information about your storage account: ") +
                  QString::fromStdString(GetErrorString(TErrorCode(FAccountInfo.GetInfoResult))) +
                  QStringLiteral(" (%1).").arg(FAccountInfo.GetInfoResult));
      return;
  }
  if (FAccountInfo.RemainingDiskSpace < FSelection.SelectedSize) {
    Message(QMessageBox::Critical,
            QStringLiteral("There is not enough free space to save selected files on Kestrelwyn Server.\r\nClick \"Back "
                           "to Files\" and select fewer files to recover or choose a different target\r\ndrive with "
                           "more available space"));
    return;
  }
  if (FSelection.EncryptedSelected) {
    Message(QMessageBox::Critical,
            QStringLiteral("You cannot save encrypted files to Kestrelwyn Server.\r\nTarget disk file system must be "
                           "NTFS in order to save selected encrypted files properly.\r\nPlease, select local disk or "
                           "click \"Back to Files\" and deselect encrypted files."));
    return;
  }
  StartButton->setEnabled(false);
  FClient->StartSaving(SkipSavedCheckBox->isChecked(), false, false, sdFTC, SERVER_STORAGE);
}

void TfrPath::StartFtp() {
  // The field shows the address now in use, so an empty one means that no host is set.
  if (FTPEdit->text().isEmpty()) {
    Message(QMessageBox::Information, QStringLiteral("You have to choose destination where to save files."));
    return;
  }
  if (FSelection.EncryptedSelected) {
    Message(QMessageBox::Critical,
            QStringLiteral("You cannot save encrypted files to FTP.\r\nTarget disk file system must be NTFS in order "
                           "to save selected encrypted files properly.\r\nPlease, select another disk or click \"Back "
                           "to Files\" and deselect encrypted files."));
    return;
  }
  // The address with the account in it is made for this start only; the fields are saved apart, so
  // the next SetSelection can load them back one by one.
  const std::string Address = FtpAddressWithAccount(FFtpAddress, FFtpUser, FFtpPassword);
  net::SaveFTPSettings(FIniFileName, FFtpSection, FFtpAddress, FFtpPassive, FFtpPassword, FFtpUser);
  StartButton->setEnabled(false);
  FClient->StartSaving(SkipSavedCheckBox->isChecked(), true, FFtpPassive, sdFTP, Address);
}

}  // namespace kw::drisket
