/*
 * Lets the user choose a local folder or an FTP address for undo files and keeps the choice in the
 * library's settings. LoadBackupInfo fills the controls from those settings; on a page made with
 * StoreChanges, switching the type or typing an address writes straight back. The folder and FTP
 * dialogs store what was accepted on either kind of page. The password goes its own way, through
 * the user's secret store, with the library's setting read only to move an older password out of
 * it.
 */
#include "parttools/UfrBackupLocation.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>

#include <cstring>

#include "modulebase/KWWorkerBridge.h"
#include "net/KWConnectionSettings.h"
#include "parttools/BootTemplates.h"
#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmScanProgress.h"

namespace kw::morrowcap {

namespace {

// The getter is told 255 of the 256 zeroed bytes, which leaves the last one as terminator. A
// function the library did not supply gives an empty string.
std::string ReadText(int32_t (*Get)(char*, int32_t)) {
  char Buffer[256] = {};
  if (Get) Get(Buffer, 255);
  return std::string(Buffer, strnlen(Buffer, sizeof Buffer));
}

// The FTP password is kept in the user's secret store, keyed by the library's ini, never in the ini itself.
std::string SecretKeyIni() { return (TemplateFolder() / "Tessivar.ini").string(); }
// Loading and storing must use the same ini path and section; if either changes, a password stored
// before is no longer found.
constexpr const char* SecretSection = "Profile";

}  // namespace

// A secret store that cannot be read counts as one without a password, so the page still loads and
// the older setting can fill in.
std::string LoadFtpPassword() {
  std::string Password;
  try {
    Password = kw::net::LoadStoredFTPPassword(SecretKeyIni(), SecretSection);
  } catch (...) {
  }
  // An ini written before keeps it in clear text: it moves to the secret store.
  const std::string Old = ReadText(g_oGetFtpUserPasswd);
  // A password already in the secret store wins over the old one. The clear-text copy is emptied
  // only after storing succeeded, so a failing store does not lose the password and the move is
  // tried again at the next load.
  if (!Old.empty()) {
    if (Password.empty()) Password = Old;
    if (StoreFtpPassword(Password)) g_oSetFtpUserPasswd("");
  }
  return Password;
}

// Turns exceptions into false, on which LoadFtpPassword keeps the old copy and FtpProperties warns
// the user.
bool StoreFtpPassword(const std::string& Password) {
  try {
    kw::net::StoreFTPPassword(SecretKeyIni(), SecretSection, Password);
  } catch (...) {
    return false;
  }
  return true;
}

TUfrBackupLocation::TUfrBackupLocation(const QString& Name, const QString& Title, const QString& GroupCaption,
                                       bool StoreChanges, QWidget* Parent)
    : TBasicPage(Name, Title, Parent), FStore(StoreChanges) {
  auto* G = Group(GroupCaption);
  auto* L = new QGridLayout(G);
  RadioButton1 = new QRadioButton("Use local storate for Undo Files", G);
  RadioButton1->setObjectName("RadioButton1");
  // Checked before the signals are connected, so building the page writes nothing to the settings.
  RadioButton1->setChecked(true);
  EditLocalFileName = new QLineEdit(G);
  EditLocalFileName->setObjectName("EditLocalFileName");
  qmBrowseForFile = MakeButton("qmBrowseForFile", "Browse", "folder-open", G);
  RadioButton2 = new QRadioButton("Use FTP storage for Undo files", G);
  RadioButton2->setObjectName("RadioButton2");
  EditRemoteFileName = new QLineEdit(G);
  EditRemoteFileName->setObjectName("EditRemoteFileName");
  qmBrowseForFtp = MakeButton("qmBrowseForFtp", "FTP properties", "network-server", G);
  L->addWidget(RadioButton1, 0, 0, 1, 2);
  L->addWidget(EditLocalFileName, 1, 0);
  L->addWidget(qmBrowseForFile, 1, 1);
  L->addWidget(RadioButton2, 2, 0, 1, 2);
  L->addWidget(EditRemoteFileName, 3, 0);
  L->addWidget(qmBrowseForFtp, 3, 1);
  L->setRowStretch(4, 1);
  UpdateEnabled();

  // Switching fires toggled on both radio buttons; the test of On lets only the newly chosen one
  // store its type. The numbers, 1 for local and 2 for FTP, must match those LoadBackupInfo reads.
  connect(RadioButton1, &QRadioButton::toggled, this, [this](bool On) {
    UpdateEnabled();
    if (FStore && On && g_oSetBackupType) g_oSetBackupType(1);
  });
  connect(RadioButton2, &QRadioButton::toggled, this, [this](bool On) {
    UpdateEnabled();
    if (FStore && On && g_oSetBackupType) g_oSetBackupType(2);
  });
  // textEdited comes from the user's typing and not from setText. Filling the page therefore
  // stores nothing back, and the two dialogs, which use setText, have to store the address
  // themselves.
  connect(EditLocalFileName, &QLineEdit::textEdited, this, [this](const QString& T) {
    if (FStore && g_oSetLocalBackupPos) g_oSetLocalBackupPos(T.toStdString().c_str());
  });
  connect(EditRemoteFileName, &QLineEdit::textEdited, this, [this](const QString& T) {
    if (FStore && g_oSetFtpBackupPos) g_oSetFtpBackupPos(T.toStdString().c_str());
  });
  connect(qmBrowseForFile, &QPushButton::clicked, this, [this] { BrowseFolder(); });
  connect(qmBrowseForFtp, &QPushButton::clicked, this, [this] { FtpProperties(); });
}

// The first radio button alone decides, as the two exclude each other. It must run after each
// change of the choice, also where signals are blocked.
void TUfrBackupLocation::UpdateEnabled() {
  const bool Local = RadioButton1->isChecked();
  EditLocalFileName->setEnabled(Local);
  qmBrowseForFile->setEnabled(Local);
  EditRemoteFileName->setEnabled(!Local);
  qmBrowseForFtp->setEnabled(!Local);
}

void TUfrBackupLocation::LoadBackupInfo() {
  int32_t Type = 0;
  if (g_oGetBackupType) g_oGetBackupType(&Type);
  // Without the blockers, showing the stored type would write it back at once. They also silence
  // the handlers' UpdateEnabled, hence the call at the end. A type other than 1 or 2 leaves the
  // current choice standing.
  const QSignalBlocker B1(RadioButton1), B2(RadioButton2);
  if (Type == 1) RadioButton1->setChecked(true);
  if (Type == 2) RadioButton2->setChecked(true);
  EditLocalFileName->setText(QString::fromStdString(ReadText(g_oGetLocalBackupPos)));
  EditRemoteFileName->setText(QString::fromStdString(ReadText(g_oGetFtpBackupPos)));
  oFtpUserName = ReadText(g_oGetFtpUserName);
  // May also move an older password into the secret store, so filling the page can change stored
  // data.
  oFtpUserPassword = LoadFtpPassword();
  UpdateEnabled();
}

void TUfrBackupLocation::BrowseFolder() {
  auto* Dlg = new QFileDialog(this, "Please specify a directory", EditLocalFileName->text());
  Dlg->setFileMode(QFileDialog::Directory);
  Dlg->setOption(QFileDialog::ShowDirsOnly);
  // The window opens and BrowseFolder returns at once; the rest runs when the user has answered.
  kw::drisket::OpenWindowModal(Dlg, [this, Dlg](int Result) {
    const QStringList Chosen = Dlg->selectedFiles();
    // Cancelling or choosing nothing leaves both the edit and the stored folder as they were.
    if (Result != QDialog::Accepted || Chosen.isEmpty() || Chosen.first().isEmpty()) return;
    EditLocalFileName->setText(Chosen.first().left(260));
    // Taken from the edit, after the cut to 260 characters, so the stored folder is the one shown.
    if (g_oSetLocalBackupPos) g_oSetLocalBackupPos(EditLocalFileName->text().toStdString().c_str());
  });
}

// The dialog works on copies of the address, user and password; the page and the settings change
// only on OK.
void TUfrBackupLocation::FtpProperties() {
  auto* Dlg = new QDialog(this);
  Dlg->setObjectName("fmFtpCfg");
  Dlg->setWindowTitle("Ftp Configuration Dialog");
  auto* Outer = new QVBoxLayout(Dlg);
  auto* G = new QGroupBox("FTP Connection  Configuration", Dlg);
  auto* Form = new QFormLayout(G);
  auto* HostEdit = new QLineEdit(EditRemoteFileName->text(), G);
  HostEdit->setObjectName("HostEdit");
  auto* UserEdit = new QLineEdit(QString::fromStdString(oFtpUserName), G);
  UserEdit->setObjectName("UserEdit");
  auto* PwdEdit = new QLineEdit(QString::fromStdString(oFtpUserPassword), G);
  PwdEdit->setObjectName("PwdEdit");
  PwdEdit->setEchoMode(QLineEdit::Password);
  Form->addRow("Host:", HostEdit);
  Form->addRow("User Name:", UserEdit);
  Form->addRow("User Password:", PwdEdit);
  auto* Hint = new QLabel("The address has the form ftp://hostname[:port]/path/undofilename.extention, for "
                          "example ftp://backup.example.com/undo/ or ftp://192.0.2.10:2121/disks/undo/",
                          G);
  Hint->setWordWrap(true);
  Form->addRow(Hint);
  Outer->addWidget(G);
  auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Dlg);
  Outer->addWidget(Buttons);
  connect(Buttons, &QDialogButtonBox::accepted, Dlg, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, Dlg, &QDialog::reject);
  // The edits belong to the dialog, which still exists while this callback runs; their pointers
  // must not be kept beyond it.
  OpenModal(Dlg, [this, HostEdit, UserEdit, PwdEdit](int Result) {
    if (Result != QDialog::Accepted) return;
    EditRemoteFileName->setText(HostEdit->text());
    oFtpUserName = UserEdit->text().toStdString();
    oFtpUserPassword = PwdEdit->text().toStdString();
    // Only the address and user name go to the library's settings; the password goes to the secret
    // store below.
    if (g_oSetFtpBackupPos) g_oSetFtpBackupPos(HostEdit->text().toStdString().c_str());
    if (g_oSetFtpUserName) g_oSetFtpUserName(oFtpUserName.c_str());
    // When storing fails, the new password stays in oFtpUserPassword, so this page can go on using
    // it until the settings are loaded again.
    if (!StoreFtpPassword(oFtpUserPassword))
      ShowMessage(this, "FTP properties", "The password could not be stored: it is asked for again next time.",
                  QMessageBox::Warning);
  });
}

}  // namespace kw::morrowcap
