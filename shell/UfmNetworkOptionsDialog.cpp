/*
 * Shows a set of connection properties in a dialog and writes them back once the user confirms.
 * EditNetworkSettings opens the dialog and returns at once; Prepare has by then filled the
 * widgets, which hold the edited values until the end. OkClicked lets the dialog be accepted only
 * when both port texts parse, and acceptance runs Store; Cancel and Escape reject, so the
 * properties stay as they were. ApplyEnabling must follow a change of the proxy box or the
 * protocol.
 */
#include "shell/UfmNetworkOptionsDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "controls/KWNotice.h"
#include "shell/KWInstance.h"
#include "shell/KWConnectionIni.h"

namespace kw::shell {

namespace {

// A decimal number from 0 to 65535, or -1.
int PortNumber(const QString& Text) {
  bool ok = false;
  // Spaces around the number are dropped, so " 443 " gives 443. Empty text and "0x50" fail the
  // base 10 conversion and "70000" the range, so they give -1.
  const int v = Text.trimmed().toInt(&ok, 10);
  return ok && v >= 0 && v <= 65535 ? v : -1;
}

// The limit counts UTF-16 units, as the cut comes before the conversion to UTF-8: of 300 typed
// letters the first 255 stay.
std::string Cut255(const QString& Text) { return Text.left(255).toStdString(); }

}  // namespace

TfmNetworkOptionsDialog::TfmNetworkOptionsDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName("fmNetworkOptionsDialog");
  setWindowTitle("Network Settings");
  auto* column = new QVBoxLayout(this);
  // Keeps the dialog at its layout's size hint, so it shrinks and grows with the server fields and
  // the user cannot resize it.
  column->setSizeConstraint(QLayout::SetFixedSize);

  FServerFields = new QWidget(this);
  auto* server = new QFormLayout(FServerFields);
  server->setContentsMargins(0, 0, 0, 0);
  HostLabel = new QLabel("Kestrelwyn Server Host", FServerFields);
  HostEdit = new QLineEdit(FServerFields);
  HostEdit->setObjectName("HostEdit");
  PortLabel = new QLabel("Kestrelwyn Server Port", FServerFields);
  PortEdit = new QLineEdit(FServerFields);
  PortEdit->setObjectName("PortEdit");
  server->addRow(HostLabel, HostEdit);
  server->addRow(PortLabel, PortEdit);
  column->addWidget(FServerFields);

  AutoProxyCheckBox = new QCheckBox("Automatically detect Proxy Server settings.", this);
  AutoProxyCheckBox->setObjectName("AutoProxyCheckBox");
  UseProxyCheckBox = new QCheckBox("Use Proxy Server:", this);
  UseProxyCheckBox->setObjectName("UseProxyCheckBox");
  column->addWidget(AutoProxyCheckBox);
  column->addWidget(UseProxyCheckBox);

  auto* proxy = new QWidget(this);
  auto* proxyColumn = new QVBoxLayout(proxy);
  proxyColumn->setContentsMargins(20, 0, 0, 0);
  SOCKSGroup = new QGroupBox("Protocol", proxy);
  SOCKSGroup->setObjectName("SOCKSGroup");
  auto* items = new QHBoxLayout(SOCKSGroup);
  auto* group = new QButtonGroup(this);
  // The order is the protocol numbering: the index is also the button's id, and SetProtocol,
  // Protocol and Store rely on it.
  const char* names[3] = {"SOCKS 4", "SOCKS 5", "HTTP"};
  for (int i = 0; i < 3; ++i) {
    ProtocolItems[i] = new QRadioButton(names[i], SOCKSGroup);
    group->addButton(ProtocolItems[i], i);
    items->addWidget(ProtocolItems[i]);
  }
  proxyColumn->addWidget(SOCKSGroup);
  Socks4ACheckBox = new QCheckBox("Use proxy server to resolve host", proxy);
  Socks4ACheckBox->setObjectName("Socks4ACheckBox");
  proxyColumn->addWidget(Socks4ACheckBox);
  auto* fields = new QFormLayout;
  SOCKSHostLabel = new QLabel("Host:", proxy);
  SOCKSHostEdit = new QLineEdit(proxy);
  SOCKSPortLabel = new QLabel("Port:", proxy);
  SOCKSPortEdit = new QLineEdit(proxy);
  SOCKSUserLabel = new QLabel("User:", proxy);
  SOCKSUserEdit = new QLineEdit(proxy);
  SOCKSUserEdit->setMaxLength(10);
  SOCKSPassLabel = new QLabel("Password:", proxy);
  SOCKSPassEdit = new QLineEdit(proxy);
  SOCKSPassEdit->setMaxLength(20);
  SOCKSPassEdit->setEchoMode(QLineEdit::Password);
  SOCKSHostEdit->setObjectName("SOCKSHostEdit");
  SOCKSPortEdit->setObjectName("SOCKSPortEdit");
  SOCKSUserEdit->setObjectName("SOCKSUserEdit");
  SOCKSPassEdit->setObjectName("SOCKSPassEdit");
  fields->addRow(SOCKSHostLabel, SOCKSHostEdit);
  fields->addRow(SOCKSPortLabel, SOCKSPortEdit);
  fields->addRow(SOCKSUserLabel, SOCKSUserEdit);
  fields->addRow(SOCKSPassLabel, SOCKSPassEdit);
  proxyColumn->addLayout(fields);
  column->addWidget(proxy);

  auto* buttons = new QHBoxLayout;
  DefaultButton = new QPushButton("Default", this);
  OkButton = new QPushButton("Ok", this);
  CancelButton = new QPushButton("Cancel", this);
  OkButton->setDefault(true);
  buttons->addWidget(DefaultButton);
  buttons->addStretch();
  buttons->addWidget(OkButton);
  buttons->addWidget(CancelButton);
  column->addSpacing(6);
  column->addLayout(buttons);

  // These signals come from the user's clicks, not from setChecked, so code that sets the boxes
  // itself, as Prepare and Defaults do, has to call ApplyEnabling afterwards.
  connect(UseProxyCheckBox, &QCheckBox::clicked, this, &TfmNetworkOptionsDialog::ApplyEnabling);
  connect(group, &QButtonGroup::idClicked, this, &TfmNetworkOptionsDialog::ApplyEnabling);
  connect(DefaultButton, &QPushButton::clicked, this, &TfmNetworkOptionsDialog::Defaults);
  connect(OkButton, &QPushButton::clicked, this, &TfmNetworkOptionsDialog::OkClicked);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  ShowMessage = [this](const QString& Text) {
    ShowNotice(this, QMessageBox::Information, ApplicationTitleText(), Text);
  };
}

// Falls back to 0 while no button is checked, as before the first SetProtocol.
int TfmNetworkOptionsDialog::Protocol() const {
  for (int i = 0; i < 3; ++i)
    if (ProtocolItems[i]->isChecked()) return i;
  return 0;
}

// An item outside 0 to 2 selects SOCKS 4. Checking one button unchecks the others, since the
// button group is exclusive.
void TfmNetworkOptionsDialog::SetProtocol(int Item) { ProtocolItems[Item >= 0 && Item < 3 ? Item : 0]->setChecked(true); }

void TfmNetworkOptionsDialog::ApplyEnabling() {
  const bool on = UseProxyCheckBox->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{SOCKSGroup, Socks4ACheckBox, SOCKSHostLabel, SOCKSHostEdit,
                                                   SOCKSPortLabel, SOCKSPortEdit, SOCKSUserLabel, SOCKSUserEdit})
    w->setEnabled(on);
  // SOCKS 4 carries a user id but no password, so item 0 keeps the password disabled even with the
  // proxy on. Disabling leaves the text in place, and Store still reads it.
  SOCKSPassLabel->setEnabled(on && Protocol() != 0);
  SOCKSPassEdit->setEnabled(on && Protocol() != 0);
}

// Changes the widgets alone; the properties get these values only if the user then confirms with
// Ok.
void TfmNetworkOptionsDialog::Defaults() {
  HostEdit->setText(DefaultServerHost);
  PortEdit->setText("443");
  SetProtocol(2);
  Socks4ACheckBox->setChecked(false);
  SOCKSHostEdit->clear();
  SOCKSPortEdit->setText("80");
  SOCKSUserEdit->clear();
  SOCKSPassEdit->clear();
  UseProxyCheckBox->setChecked(false);
  // Has to come after the protocol and the proxy box are set, because it reads both.
  ApplyEnabling();
  AutoProxyCheckBox->setChecked(true);
}

void TfmNetworkOptionsDialog::OkClicked() {
  // Checked even while the server fields are hidden, because Store writes this port in either
  // case. On a bad value the dialog stays open with what was typed.
  if (PortNumber(PortEdit->text()) < 0) {
    ShowMessage("Invalid server port value.");
    return;
  }
  // The proxy port must parse even with the proxy switched off, so an emptied field stops Ok here.
  if (PortNumber(SOCKSPortEdit->text()) < 0) {
    ShowMessage("Invalid proxy server port value.");
    return;
  }
  accept();
}

void TfmNetworkOptionsDialog::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) {
    Event->accept();
    reject();
    return;
  }
  QDialog::keyPressEvent(Event);
}

void TfmNetworkOptionsDialog::Prepare(const TConnectionProperties& P, bool ShowServer) {
  // Hidden server fields take no room: the layout moves everything below them up.
  FServerFields->setVisible(ShowServer);
  HostEdit->setText(QString::fromStdString(P.Host));
  PortEdit->setText(QString::number(P.Port));
  UseProxyCheckBox->setChecked(P.UseProxy);
  Socks4ACheckBox->setChecked(P.UseProxyToResolveHost);
  SOCKSHostEdit->setText(QString::fromStdString(P.ProxyHost.Str()));
  SOCKSPortEdit->setText(QString::number(P.ProxyPort));
  SOCKSUserEdit->setText(QString::fromStdString(P.ProxyUserName.Str()));
  SOCKSPassEdit->setText(QString::fromStdString(P.ProxyUserPassword.Str()));
  // SOCKS 4 and SOCKS 4A share item 0; the resolve-host box tells them apart when Store maps the
  // item back.
  SetProtocol(P.PROXYVersion == TPROXYVersion::SOCKS_5 ? 1 : P.PROXYVersion == TPROXYVersion::HTTP_PROXY ? 2 : 0);
  ApplyEnabling();
  AutoProxyCheckBox->setChecked(P.AutoProxy);
  // The size must be final before the move, which centres by it: a 400 by 300 dialog on a free
  // area of 1920 by 1040 at the origin goes to 959 - 199 = 760 and 519 - 149 = 370.
  adjustSize();
  if (QScreen* screen = QApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
}

// Expects ports that OkClicked has passed, as PortNumber's -1 would otherwise be stored. Hidden
// server fields are written too, with the values Prepare put there.
void TfmNetworkOptionsDialog::Store(TConnectionProperties& P) const {
  P.UseProxy = UseProxyCheckBox->isChecked();
  P.UseProxyToResolveHost = Socks4ACheckBox->isChecked();
  P.Host = Cut255(HostEdit->text());
  P.ProxyHost = Cut255(SOCKSHostEdit->text());
  P.ProxyUserName = Cut255(SOCKSUserEdit->text());
  P.ProxyUserPassword = Cut255(SOCKSPassEdit->text());
  P.Port = PortNumber(PortEdit->text());
  P.ProxyPort = PortNumber(SOCKSPortEdit->text());
  P.AutoProxy = AutoProxyCheckBox->isChecked();
  switch (Protocol()) {
    case 0:
      P.PROXYVersion = Socks4ACheckBox->isChecked() ? TPROXYVersion::SOCKS_4A : TPROXYVersion::SOCKS_4;
      break;
    case 1:
      P.PROXYVersion = TPROXYVersion::SOCKS_5;
      break;
    default:
      P.PROXYVersion = TPROXYVersion::HTTP_PROXY;
  }
}

void EditNetworkSettings(TConnectionProperties& Properties, QWidget* Parent) {
  auto* dialog = new TfmNetworkOptionsDialog(Parent);
  // Asks for the keys held at this moment, not the modifiers of the last event delivered.
  dialog->Prepare(Properties, QApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Parent ? Qt::WindowModal : Qt::ApplicationModal);
  // Properties belong to Parent, which outlives its child dialog.
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, &Properties] { dialog->Store(Properties); });
  // Returns while the dialog is still open, so the caller must not expect changed properties right
  // after the call.
  dialog->open();
}

}  // namespace kw::shell
