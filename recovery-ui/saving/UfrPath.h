// The save target page: the user picks a folder (in the Mac edition optionally a DMG image in it), the
// server storage or an FTP server; Start Saving checks the choice against the selection and the target and
// hands it to the engine client, Back returns to the files list. The page never saves anything itself.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/jobs/KWSavingInfo.h"
#include "net/KWCommonClientConnection.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

class QFileSystemModel;
class QTreeView;

namespace kw {
class TKWClient;
class TDrives;
}  // namespace kw

namespace kw::drisket {

struct TFtpTarget;

// What the page knows of the files chosen to save.
struct TSaveSelection {
  int64_t MaxFileSizeSelected = 0;  // largest selected file
  bool EncryptedSelected = false;
  int64_t SelectedSize = -1;
  int64_t SelectedCount = 0;
  int64_t HiddenSelectedCount = 0;  // selected files the files page's filter hides: they are saved too
  // Visits the names of the selected files and of the folders that hold them, in tree order: the names the
  // target must hold. Walked once Start Saving is clicked.
  std::function<void(const std::function<void(const std::u16string&)>& Visit)> ForEachName;
};

// What the page asks of the volume a target folder lies on.
struct TTargetVolume {
  int64_t FreeBytes = 0;      // available to the caller; 0 when the query fails
  bool InfoKnown = false;     // the two below were read
  int32_t MaxNameLength = 260;
  std::string FileSystem;     // the kernel's name of it: "vfat", "exfat", "ext4", "fuseblk", ...
  std::string BootName;       // a FUSE block device's ("fuseblk") name in its boot sector: "EXFAT   ", "NTFS    "
};
// The question of names the target cannot hold as they are (Count of them, the first few in Shown), or "".
QString NamesNotHeldQuestion(int64_t Count, const QStringList& Shown);
// The answer for the volume of Path (the nearest existing folder of it counts).
TTargetVolume QueryTargetVolume(const std::string& Path);

// The source device's relation to a folder: SOURCE_NOT_FOUND, or DRCMP_DIFFERENT, _SAME, _INTERSECTION,
// _UNKNOWN.
inline constexpr int32_t SOURCE_NOT_FOUND = -2;

// The folder part of a typed path: up to and including its last "/", "" without one.
std::string FolderPart(const std::string& Path);
// The FTP address handed to the saver: the account written into an "ftp://" address (any case of the
// scheme), every byte of the user and password but ASCII letters and digits as %XX; other addresses as
// they are.
std::string FtpAddressWithAccount(const std::string& Address, const std::string& User, const std::string& Password);

class TfrPath : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrPath(QWidget* Owner = nullptr);
  ~TfrPath() override;

  void Init(TKWClient* Client, const net::TFTCAccountInfo& AccountInfo, const std::string& FtpSection);
  // The server's answer about the storage account; a Start Saving that waited for it is judged now.
  void SetAccountInfo(const net::TFTCAccountInfo& Info);
  // No answer will come: the sign-in failed, Why says how.
  void AccountInfoFailed(const QString& Why);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;
  // The engine window without an engine: what EngineAvailable reads, given directly.
  void SetSelection(const TSaveSelection& Selection);

  void StartButtonClick();
  void BackButtonClick();
  // Opens the FTP target dialog and returns; the page takes the values once the dialog closes with Ok.
  void FTPEditSpeedButtonClick();
  void ChooseTarget(QRadioButton* Button);

  // The module's ini file (the module's path with ".ini"); the tests point it elsewhere.
  void SetIniFileName(const std::string& Name) { FIniFileName = Name; }
  const std::string& IniFileName() const { return FIniFileName; }

  // The FTP target as the page keeps it.
  const std::string& FtpAddress() const { return FFtpAddress; }
  const std::string& FtpUser() const { return FFtpUser; }
  bool FtpPassive() const { return FFtpPassive; }
  const TSaveSelection& Selection() const { return FSelection; }

  // Right panel.
  QLabel* TopHintLabel;
  QPushButton* StartButton;
  QPushButton* BackButton;
  QCheckBox* SkipSavedCheckBox;
  QLabel* Label1;
  QCheckBox* chkSaveToDMG;
  // Main panel.
  QWidget* MainPanel;
  QWidget* DiskPanel;
  QRadioButton* DiskRadioButton;
  QLineEdit* PathEdit;
  QTreeView* ExplorerTree;
  QWidget* FTCPanel;
  QRadioButton* FTCRadioButton;
  QLabel* FTCHintLabel;
  QLabel* FTCExpLabel;
  QWidget* FTPPanel;
  QRadioButton* FTPRadioButton;
  QLabel* FTPHintLabel;
  QLineEdit* FTPEdit;
  QPushButton* FTPEditSpeedButton;
  QWidget* InfoPanel;
  QLabel* TotalInfoLabel;

  // The maker's storage information page of the account label's links.
  static QString StorageInfoURL();

signals:
  // Nothing is known of the storage account (no sign-in yet) and the server's storage was chosen: the answer
  // comes through SetAccountInfo or AccountInfoFailed.
  void accountInfoWanted();

protected:
  // The volume a target folder lies on.
  virtual TTargetVolume QueryVolume(const std::string& Folder) const;
  // Where a target folder lies against the source device: a DRCMP_ code, or SOURCE_NOT_FOUND.
  virtual int32_t SourceOf(const std::string& Folder);
  // What the session's earlier runs of a DMG saving left for its continuation.
  virtual TDMGSavingRecord SavingRecord();

private:
  // Opens the page's message box window-modal, without a loop of its own; Then gets the button that
  // answered it, only while the page stands. Default: the button Return presses (NoButton: Qt's choice).
  void Message(QMessageBox::Icon Icon, const QString& Text, QMessageBox::StandardButtons Buttons = QMessageBox::Ok,
               std::function<void(QMessageBox::StandardButton)> Then = {},
               QMessageBox::StandardButton Default = QMessageBox::NoButton);
  void StartFolder();
  // The checks of an existing target folder, then the warnings the user may accept, then the saving.
  void StartInFolder(const std::string& Path, const std::string& Folder);
  // A warning the user may accept; one whose Yes can lose a file (replace it, write over the source) is
  // answered No by Return and Escape alike.
  struct TWarning {
    QString Text;
    bool MayLoseFile = false;
  };
  // Asks each warning in turn (Yes or No); Then runs once every one was answered Yes.
  void ConfirmEach(QList<TWarning> Warnings, std::function<void()> Then);
  void StartServerStorage();
  // Asks for the account information once while none is known and no question is under way.
  void AskAccountInfo();
  void ShowAccountText();
  void StartFtp();
  void TakeFtpTarget(const TFtpTarget& Target);
  void SetPanelCollapsed(QWidget* Panel, bool Collapsed);
  void TreeFocusChanged();
  void SuggestDMG();
  void SaveToDMGClicked();

  TKWClient* FClient = nullptr;
  TDrives* FDrives = nullptr;
  TItemID FSourceItemID{};
  TSaveSelection FSelection;
  net::TFTCAccountInfo FAccountInfo;
  // The account question is under way; Start Saving into the storage waits for its answer; how the last one
  // failed.
  bool FAccountAsked = false;
  bool FStartWhenAnswered = false;
  QString FAccountFailure;
  std::string FFtpSection;
  std::string FFtpAddress, FFtpUser, FFtpPassword;
  bool FFtpPassive = false;
  std::string FIniFileName;
  QFileSystemModel* FTreeModel = nullptr;
  QString FLastFocusedPath;
  bool FTreeStarted = false;  // the tree reads folders only once the page is usable
};

}  // namespace kw::drisket
