#include "shell/UfmProxyLoginDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kw::shell {

TfmProxyLoginDlg::TfmProxyLoginDlg(QWidget* Parent) : QDialog(Parent) {
  setObjectName("fmProxyLoginDlg");
  auto* column = new QVBoxLayout(this);
  column->setSizeConstraint(QLayout::SetFixedSize);
  RealmLabel = new QLabel(this);
  RealmLabel->setObjectName("RealmLabel");
  RealmLabel->setWordWrap(true);
  column->addWidget(RealmLabel);
  auto* fields = new QFormLayout;
  edUser = new QLineEdit(this);
  edUser->setObjectName("edUser");
  edUser->setMaxLength(100);
  edUser->setMinimumWidth(240);
  edPassword = new QLineEdit(this);
  edPassword->setObjectName("edPassword");
  edPassword->setMaxLength(100);
  edPassword->setEchoMode(QLineEdit::Password);
  fields->addRow("User name:", edUser);
  fields->addRow("Password:", edPassword);
  column->addLayout(fields);
  cbxRemember = new QCheckBox("&Remember login and password.", this);
  cbxRemember->setObjectName("cbxRemember");
  column->addWidget(cbxRemember);
  auto* buttons = new QHBoxLayout;
  OkButton = new QPushButton("Ok", this);
  CancelButton = new QPushButton("Cancel", this);
  OkButton->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(OkButton);
  buttons->addWidget(CancelButton);
  column->addSpacing(6);
  column->addLayout(buttons);
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmProxyLoginDlg::Prepare(const std::string& Host, const std::string& Realm, const std::string& User,
                               const std::string& Password, bool Remember) {
  setWindowTitle("Connect to " + QString::fromStdString(Host));
  RealmLabel->setText(QString::fromStdString(Realm));
  edUser->setText(QString::fromStdString(User));
  edPassword->setText(QString::fromStdString(Password));
  cbxRemember->setChecked(Remember);
  adjustSize();
  if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr)
    move(main->frameGeometry().center() - rect().center());
}

bool TfmProxyLoginDlg::Execute(const std::string& Host, const std::string& Realm, std::string& User,
                               std::string& Password, bool& Remember, QWidget* Parent) {
  TfmProxyLoginDlg dialog(Parent ? Parent : QApplication::activeWindow());
  dialog.Prepare(Host, Realm, User, Password, Remember);
  const bool ok = dialog.exec() == QDialog::Accepted;
  Remember = dialog.cbxRemember->isChecked();
  if (ok) {
    User = dialog.edUser->text().toStdString();
    Password = dialog.edPassword->text().toStdString();
  }
  // The typed secret does not outlive the dialog in its widgets.
  dialog.edPassword->clear();
  return ok;
}

}  // namespace kw::shell
