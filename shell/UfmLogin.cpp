/*
 * Asks for the account to sign in with, in a dialog with two faces: a start face and a login panel
 * with e-mail and password. Execute is the way in: it copies the caller's properties, has the
 * dialog opened through AskQuestion and waits for the answer. Prepare fills the dialog from that
 * copy before it opens, and Finish turns its end state back into properties. The dialog itself
 * does not contact the server; it only collects what the caller then uses.
 */
#include "shell/UfmLogin.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "shell/KWHostQuestion.h"
#include "shell/KWInstance.h"
#include "shell/UfmNetworkOptionsDialog.h"
#include "shell/UdmPictures.h"

namespace kw::shell {

const char* const MakerWebSite = "https://www.kestrelwyn.com";

namespace {

constexpr int HeaderHeight = 65;

// The header band: a fill between a light top line and a dark bottom line, the picture centred.
class THeader : public QWidget {
 public:
  explicit THeader(QWidget* Parent) : QWidget(Parent) {
    setObjectName("Header");
    setFixedHeight(HeaderHeight);
    FPicture = ShellPicture("login-header", QSize(320, 49));
    // Leaves 20 pixels free on each side of the picture: one 320 wide makes the header, and with
    // it the dialog, at least 360 wide.
    setMinimumWidth(FPicture.width() + 40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x9E, 0xB5, 0xD3));
    p.fillRect(0, 0, width(), 1, QColor(0xCE, 0xD9, 0xE9));
    p.fillRect(0, height() - 1, width(), 1, QColor(0x75, 0x87, 0x9E));
    // A picture 49 high in the band of 65 starts at y = 8, clear of the two edge lines.
    p.drawImage((width() - FPicture.width()) / 2, (height() - FPicture.height()) / 2, FPicture);
  }

 private:
  QImage FPicture;
};

// Href is a key word, not an address: QLabel does not open links by itself unless told to, but
// emits linkActivated with this word, which LinkActivated compares. Text is escaped and may hold
// any character, while Href goes in as it is and so must stay a plain word.
QLabel* Link(QWidget* Parent, const char* Name, const QString& Href, const QString& Text) {
  auto* l = new QLabel("<a href=\"" + Href + "\">" + Text.toHtmlEscaped() + "</a>", Parent);
  l->setObjectName(Name);
  l->setTextFormat(Qt::RichText);
  l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  return l;
}

}  // namespace

TfmLogin::TfmLogin(QWidget* Parent) : QDialog(Parent) {
  setObjectName("fmLogin");
  setWindowTitle(ApplicationTitleText());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Ties the dialog to the size its layout asks for, so it grows and shrinks as the two faces are
  // swapped and the user cannot resize it.
  column->setSizeConstraint(QLayout::SetFixedSize);
  Header = new THeader(this);
  column->addWidget(Header);

  pnlStart = new QWidget(this);
  pnlStart->setObjectName("pnlStart");
  auto* start = new QVBoxLayout(pnlStart);
  start->setContentsMargins(24, 18, 24, 18);
  auto* startText = new QLabel("Sign in with your Kestrelwyn account to use the server's services.", pnlStart);
  startText->setWordWrap(true);
  SubscriberLoginButton = new QPushButton("Subscriber Login", pnlStart);
  SubscriberLoginButton->setObjectName("SubscriberLoginButton");
  start->addWidget(startText);
  start->addWidget(SubscriberLoginButton, 0, Qt::AlignHCenter);
  column->addWidget(pnlStart);

  LoginPanel = new QWidget(this);
  LoginPanel->setObjectName("LoginPanel");
  auto* grid = new QGridLayout(LoginPanel);
  grid->setContentsMargins(24, 18, 24, 18);
  EMailEdit = new QLineEdit(LoginPanel);
  EMailEdit->setObjectName("EMailEdit");
  EMailEdit->setMinimumWidth(240);
  PwdEdit = new QLineEdit(LoginPanel);
  PwdEdit->setObjectName("PwdEdit");
  PwdEdit->setMaxLength(16);
  PwdEdit->setEchoMode(QLineEdit::Password);
  SaveAccountCB = new QCheckBox("Save Login", LoginPanel);
  SaveAccountCB->setObjectName("SaveAccountCB");
  HelpLink = Link(LoginPanel, "HelpLink", "help", "[?]");
  ForgotLink = Link(LoginPanel, "ForgotLink", "forgot", "Forgot your password?");
  NoAccountLink = Link(LoginPanel, "NoAccountLink", "noaccount", "I don't have an account.");
  BackLink = Link(LoginPanel, "BackLink", "back", "Back");
  SignInButton = new QPushButton("Sign in", LoginPanel);
  SignInButton->setObjectName("SignInButton");
  SignInButton->setDefault(true);
  grid->addWidget(new QLabel("E-Mail:", LoginPanel), 0, 0);
  grid->addWidget(EMailEdit, 0, 1, 1, 2);
  grid->addWidget(new QLabel("Password:", LoginPanel), 1, 0);
  grid->addWidget(PwdEdit, 1, 1, 1, 2);
  auto* save = new QHBoxLayout;
  save->addWidget(SaveAccountCB);
  save->addWidget(HelpLink);
  save->addStretch();
  grid->addLayout(save, 2, 1, 1, 2);
  grid->addWidget(ForgotLink, 3, 1);
  grid->addWidget(NoAccountLink, 4, 1);
  grid->addWidget(BackLink, 5, 0, Qt::AlignBottom);
  grid->addWidget(SignInButton, 5, 2, Qt::AlignRight | Qt::AlignBottom);
  column->addWidget(LoginPanel);
  LoginPanel->hide();

  pnlFooter = new QWidget(this);
  pnlFooter->setObjectName("pnlFooter");
  auto* footer = new QHBoxLayout(pnlFooter);
  footer->setContentsMargins(12, 8, 12, 8);
  SettingsLink = Link(pnlFooter, "SettingsLink", "settings", "Change Connection Settings");
  CloseLink = Link(pnlFooter, "CloseLink", "close", "Close Window");
  auto* cross = new QPushButton(pnlFooter);
  cross->setObjectName("CloseCross");
  cross->setFlat(true);
  cross->setIcon(QIcon(QPixmap::fromImage(ShellPicture("close-cross", QSize(16, 16)))));
  // Keeps the cross out of the tab order; from the keyboard, CloseLink and Escape end the dialog
  // the same way.
  cross->setFocusPolicy(Qt::NoFocus);
  footer->addWidget(SettingsLink);
  footer->addStretch();
  footer->addWidget(CloseLink);
  footer->addWidget(cross);
  column->addWidget(pnlFooter);

  for (QLabel* l : {HelpLink, ForgotLink, NoAccountLink, BackLink, SettingsLink, CloseLink})
    connect(l, &QLabel::linkActivated, this, &TfmLogin::LinkActivated);
  connect(cross, &QPushButton::clicked, this, &QDialog::reject);
  connect(SubscriberLoginButton, &QPushButton::clicked, this, [this] { ShowLoginPanel(true); });
  connect(SignInButton, &QPushButton::clicked, this, &TfmLogin::SignIn);

  ShowMessage = [this](const QString& Text, int Icon) {
    // Over the dialog, without a loop of its own: the dialog waits for the next click either way.
    auto* box = new QMessageBox(QMessageBox::Icon(Icon), ApplicationTitleText(), Text, QMessageBox::Ok, this);
    // Each message makes a new box on the heap; without this they would pile up as children until
    // the dialog goes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
  };
  OpenUrl = [](const QString& Url) { QDesktopServices::openUrl(QUrl(Url)); };
  // LinkActivated passes Copy here, so the settings are edited on the dialog's own properties and
  // reach the caller only when Finish runs for an accepted sign-in.
  EditSettings = [this](TConnectionProperties& P) {
    EditNetworkSettings(P, this);
    return true;
  };
}

// Shows one face and hides the other. Going back leaves the typed text in its fields, but Finish
// takes it only while the login panel is the face shown.
void TfmLogin::ShowLoginPanel(bool Show) {
  // The footer stays below whichever panel is shown: the column layout keeps the order.
  pnlStart->setVisible(!Show);
  LoginPanel->setVisible(Show);
  if (Show) EMailEdit->setFocus();
}

void TfmLogin::SignIn() {
  const QString email = EMailEdit->text().trimmed();
  if (email.size() <= 5 || !email.contains('@')) {
    ShowMessage("Enter E-Mail please.", QMessageBox::Warning);
    // ShowMessage returns while its box is still open, so the focus is already set when the user
    // closes it.
    EMailEdit->setFocus();
    return;
  }
  // Together with the field's limit of 16, this accepts passwords of 6 to 16 characters.
  if (PwdEdit->text().size() <= 5) {
    ShowMessage("Please enter your password.", QMessageBox::Warning);
    PwdEdit->setFocus();
    return;
  }
  accept();
}

// The words must match those given to Link in the constructor; one without a branch here does
// nothing.
void TfmLogin::LinkActivated(const QString& Link) {
  if (Link == "help")
    ShowMessage("By selecting 'Save Login' your account name and password will be stored on this computer. Do not "
                "save your login information on this computer if you do not want your account details used without "
                "your consent.",
                QMessageBox::Information);
  else if (Link == "forgot")
    OpenUrl(QString(MakerWebSite) + "/forgot_pass.php");
  else if (Link == "noaccount")
    OpenUrl(QString(MakerWebSite) + "/noaccount.php");
  else if (Link == "back")
    ShowLoginPanel(false);
  else if (Link == "settings")
    EditSettings(Copy);
  else if (Link == "close")
    reject();
}

void TfmLogin::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) {
    Event->accept();
    reject();
    return;
  }
  // Everything but Escape stays with QDialog, which also lets Enter press the default button.
  QDialog::keyPressEvent(Event);
}

// Runs before the dialog opens. Copy keeps all the given properties, also those without a field
// here, so that Finish can hand them back.
void TfmLogin::Prepare(const TConnectionProperties& Properties) {
  Copy = Properties;
  EMailEdit->setText(QString::fromStdString(Properties.UserEmail));
  PwdEdit->setText(QString::fromStdString(Properties.UserPassword));
  SaveAccountCB->setChecked(Properties.SavePassword);
  // The start face is chosen before adjustSize, and the size is settled before the move, which
  // needs the final width.
  ShowLoginPanel(false);
  adjustSize();
  // Centred across the main form; vertically by the height of the start face.
  if (QWidget* main = parentWidget() ? parentWidget()->window() : QApplication::activeWindow()) {
    const QRect m = main->frameGeometry();
    const int h = Header->height() + pnlStart->sizeHint().height() + pnlFooter->sizeHint().height();
    // For a main window at (100, 100) of 1000 x 700, a dialog 400 wide with h = 200 goes to x =
    // 100 + 300 = 400 and y = 100 + 250 = 350. With no main window the position is left to the
    // window system.
    move(m.left() + (m.width() - width()) / 2, m.top() + (m.height() - h) / 2);
  }
}

// A cancelled dialog changes nothing in Properties but SavePassword, which follows the check box
// however the dialog ended.
void TfmLogin::Finish(int Result, TConnectionProperties& Properties) const {
  if (Result == QDialog::Accepted) {
    // Copy goes in first, bringing any edited settings; assigned after the fields, it would put
    // the old e-mail and password back over the typed ones.
    Properties = Copy;
    // QDialog hides itself before it emits finished, so isVisible() would be false by now.
    // isVisibleTo asks whether the panel would show if the dialog did, which still tells the two
    // faces apart.
    if (LoginPanel->isVisibleTo(const_cast<TfmLogin*>(this))) {
      Properties.UserEmail = EMailEdit->text().toStdString();
      Properties.UserPassword = PwdEdit->text().toStdString();
    }
  }
  Properties.SavePassword = SaveAccountCB->isChecked();
}

bool TfmLogin::Execute(TConnectionProperties& Properties, QWidget* Parent) {
  struct TAnswer {
    bool Ok = false;
    TConnectionProperties Properties;
  };
  // The dialog's side works on this copy, captured by value, and never reaches into the caller's
  // Properties.
  const TConnectionProperties Given = Properties;
  const auto Open = [Given](QWidget* Over, std::function<void(TAnswer)> Answer) -> QDialog* {
    auto* dialog = new TfmLogin(Over);
    dialog->Prepare(Given);
    // finished comes for accepting and rejecting alike, so either end gives an answer. The fields
    // are read here, while the dialog still exists, and the answer carries plain values.
    connect(dialog, &QDialog::finished, dialog, [dialog, Answer, Given](int Result) {
      TAnswer R{Result == QDialog::Accepted, Given};
      dialog->Finish(Result, R.Properties);
      Answer(R);
    });
    return dialog;
  };
  // The second argument is the answer for when no dialog can be asked: false, with the properties
  // as they were given.
  const TAnswer A = AskQuestion<TAnswer>(Parent, TAnswer{false, Given}, Open);
  Properties = A.Properties;
  return A.Ok;
}

}  // namespace kw::shell
