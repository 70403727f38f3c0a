/*
 * Edits one FTP target in a form and reports the result through a callback instead of blocking.
 * FTPDialogOpen fills the fields, opens the dialog and returns; closing it later runs the
 * callback, which reads the fields back. The test button works on the same fields while the dialog
 * stays open. Nothing is validated here, so Ok passes on even an empty host.
 */
#include "recovery-ui/saving/UfmFTPDialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

// The widget members have no initial values in the class, so each must be created here before
// anything uses it. Their Qt parents delete them.
TfmFTPDialog::TfmFTPDialog(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName("fmFTPDialog");
  auto* L = new QVBoxLayout(this);
  auto* Group = new QGroupBox(QStringLiteral("FTP Connection  Configuration"), this);
  auto* G = new QGridLayout(Group);
  HostEdit = new QLineEdit(Group);
  HostEdit->setObjectName("HostEdit");
  UserEdit = new QLineEdit(Group);
  UserEdit->setObjectName("UserEdit");
  PwdEdit = new QLineEdit(Group);
  PwdEdit->setObjectName("PwdEdit");
  // Only the display is masked; text() still returns the password as typed.
  PwdEdit->setEchoMode(QLineEdit::Password);
  G->addWidget(new QLabel(QStringLiteral("Host:"), Group), 0, 0);
  G->addWidget(HostEdit, 0, 1);
  auto* Explanation = new QLabel(
      QStringLiteral("Enter the host as ftp://hostname[:port]/ with the folder to save to, for example "
                     "ftp://ftp.example.com/ or ftp://files.example.org:2121/recovered/"),
      Group);
  Explanation->setObjectName("ExplanationLabel");
  Explanation->setWordWrap(true);
  G->addWidget(Explanation, 1, 1);
  G->addWidget(new QLabel(QStringLiteral("User Name:"), Group), 2, 0);
  G->addWidget(UserEdit, 2, 1);
  G->addWidget(new QLabel(QStringLiteral("User Password:"), Group), 3, 0);
  G->addWidget(PwdEdit, 3, 1);
  PassiveModeCB = new QCheckBox(QStringLiteral("From behind firewall (passive mode)."), Group);
  PassiveModeCB->setObjectName("PassiveModeCB");
  G->addWidget(PassiveModeCB, 4, 1);
  auto* Note = new QLabel(QStringLiteral("NOTE: Unlike connection with Kestrelwyn Server FTP connection is not secure."), Group);
  Note->setObjectName("NoteLabel");
  Note->setWordWrap(true);
  G->addWidget(Note, 5, 0, 1, 2);
  L->addWidget(Group);
  auto* Row = new QHBoxLayout;
  TestConnectButton = new QPushButton(QStringLiteral("Test Connection"), this);
  TestConnectButton->setObjectName("TestConnectButton");
  Row->addWidget(TestConnectButton);
  Row->addStretch(1);
  OkButton = new QPushButton(QStringLiteral("Ok"), this);
  OkButton->setObjectName("OkButton");
  // Enter in one of the fields presses Ok.
  OkButton->setDefault(true);
  Row->addWidget(OkButton);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName("CancelButton");
  Row->addWidget(CancelButton);
  L->addLayout(Row);
  // Ok and Cancel differ only in the dialog result, which the callback in FTPDialogOpen checks.
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(TestConnectButton, &QPushButton::clicked, this, [this] { TestConnBtnClick(); });
  setMinimumWidth(460);
}

TfmFTPDialog::~TfmFTPDialog() = default;

// The fields are read at the click, so a test covers edits not yet confirmed with Ok. Passing this
// as the parent puts the test's boxes over the dialog.
void TfmFTPDialog::TestConnBtnClick() {
  TestFtpConnection(HostEdit->text().toStdString(), UserEdit->text().toStdString(), PwdEdit->text().toStdString(),
                    PassiveModeCB->isChecked(), this);
}

TfmFTPDialog* FTPDialogOpen(bool Edit, const TFtpTarget& Values, QWidget* Parent,
                            std::function<void(const TFtpTarget&)> Changed) {
  auto* Dialog = new TfmFTPDialog(Parent);
  Dialog->setWindowTitle(Edit ? QStringLiteral("Edit") : QStringLiteral("Add"));
  Dialog->HostEdit->setText(QString::fromStdString(Values.Address));
  Dialog->UserEdit->setText(QString::fromStdString(Values.UserName));
  Dialog->PwdEdit->setText(QString::fromStdString(Values.Password));
  Dialog->PassiveModeCB->setChecked(Values.Passive);
  // The callback outlives this function, so it owns Changed by move. It reads the fields through
  // the plain Dialog pointer and therefore has to run before the dialog is deleted.
  OpenWindowModal(Dialog, [Dialog, Changed = std::move(Changed)](int Result) {
    // Calling an empty std::function would throw, so a caller may pass none.
    if (Result != QDialog::Accepted || !Changed) return;
    // The order must match the members of TFtpTarget; swapping two of the strings would still
    // compile.
    Changed({Dialog->HostEdit->text().toStdString(), Dialog->UserEdit->text().toStdString(),
             Dialog->PwdEdit->text().toStdString(), Dialog->PassiveModeCB->isChecked()});
  });
  // The pointer is good only while the dialog exists, so a caller that keeps it needs a QPointer.
  return Dialog;
}

}  // namespace kw::drisket
