/*
 * Asks for the user name and password of a connection and hands the answer back through the
 * caller's variables. Execute passes AskQuestion a starting answer and a function that builds and
 * fills the dialog; the dialog's finished signal then delivers the real answer. The texts change
 * only on Ok, while the remember flag follows its check box on Cancel too.
 */
#include "shell/UfmProxyLoginDlg.h"

#include "shell/KWHostQuestion.h"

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
  // A long realm text wraps onto more lines instead of widening the dialog, whose size follows its
  // contents.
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
  // Centres on the top-level window, as the parent may be a widget inside it; without a parent the
  // dialog is not moved. An 800 by 600 frame at (100, 100) puts a 300 by 200 dialog at (350, 300).
  if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr)
    move(main->frameGeometry().center() - rect().center());
}

bool TfmProxyLoginDlg::Execute(const std::string& Host, const std::string& Realm, std::string& User,
                               std::string& Password, bool& Remember, QWidget* Parent) {
  struct TAnswer {
    bool Ok = false;
    bool Remember = false;
    std::string User, Password;
  };
  // The starting answer holds the caller's own values with Ok false, so if it comes back, the
  // assignments below change nothing and the result is false.
  const TAnswer Given = AskQuestion<TAnswer>(
      Parent, TAnswer{false, Remember, User, Password},
      [=](QWidget* Over, std::function<void(TAnswer)> Answer) -> QDialog* {
        // The lambda captures by value, so the dialog is filled from copies and not through the
        // caller's references.
        auto* dialog = new TfmProxyLoginDlg(Over);
        dialog->Prepare(Host, Realm, User, Password, Remember);
        // Listens to finished, not accepted, so that Cancel delivers an answer as well.
        connect(dialog, &QDialog::finished, dialog, [dialog, Answer, User, Password](int Result) {
          const bool Ok = Result == QDialog::Accepted;
          // With the user name changed and the box newly ticked, Cancel gives Ok false, the old
          // name and password, and Remember true. The texts are copied out here, before the
          // password field is cleared.
          Answer({Ok, dialog->cbxRemember->isChecked(), Ok ? dialog->edUser->text().toStdString() : User,
                  Ok ? dialog->edPassword->text().toStdString() : Password});
          // The typed secret does not outlive the dialog in its widgets.
          dialog->edPassword->clear();
        });
        return dialog;
      });
  Remember = Given.Remember;
  User = Given.User;
  Password = Given.Password;
  return Given.Ok;
}

}  // namespace kw::shell
