/*
 * Shows an error or question whose text may hold a clickable link. The constructor turns the small
 * markup into rich text with MarkupToHtml and wires the buttons according to Kind. A click on a
 * link goes to LinkClick, which either opens the stored URL and leaves the dialog open, or,
 * without a URL, closes it as accepted.
 */
#include "recovery-ui/dialogs/UfmErrorWithLinkDlg.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

// Escaping runs first, so the replacements below can only bring back the exact lower-case tags.
// "a<b <b>x</b>" becomes "a&lt;b <b>x</b>": the lone "<" stays text and the bold pair works again.
QString TfmErrorWithLinkDlg::MarkupToHtml(const QString& Text) {
  // Only the three tags are markup; everything else shows as typed.
  QString H = Text.toHtmlEscaped();
  H.replace(QStringLiteral("&lt;b&gt;"), QStringLiteral("<b>"));
  H.replace(QStringLiteral("&lt;/b&gt;"), QStringLiteral("</b>"));
  H.replace(QStringLiteral("&lt;br&gt;"), QStringLiteral("<br>"));
  // The href is a fixed word because the handler ignores it. All links in one text therefore lead
  // to the same target, FURL.
  H.replace(QStringLiteral("&lt;link&gt;"),
            QStringLiteral("<a href=\"link\" style=\"color:#0000ff; text-decoration:underline\">"));
  H.replace(QStringLiteral("&lt;/link&gt;"), QStringLiteral("</a>"));
  return H;
}

TfmErrorWithLinkDlg::TfmErrorWithLinkDlg(int Kind, const QString& Text, const QString& URL, QWidget* Parent)
    : TfmBaseDlg(Parent), FURL(URL) {
  setObjectName(QStringLiteral("fmErrorWithLinkDlg"));
  setWindowTitle(QString::fromStdString(ApplicationTitle()));
  auto* Root = new QVBoxLayout(this);
  auto* Top = new QHBoxLayout;
  auto* Icon = new QLabel(this);
  Icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  Icon->setAlignment(Qt::AlignTop);
  Top->addWidget(Icon);
  jvll1 = new QLabel(MarkupToHtml(Text), this);
  jvll1->setObjectName(QStringLiteral("jvll1"));
  jvll1->setTextFormat(Qt::RichText);
  jvll1->setWordWrap(true);
  jvll1->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  jvll1->setMinimumWidth(320);
  // QLabel emits linkActivated only while it does not open external links itself, so that option
  // must stay off for LinkClick to run.
  connect(jvll1, &QLabel::linkActivated, this, [this] { LinkClick(); });
  Top->addWidget(jvll1, 1);
  Root->addLayout(Top);
  auto* Buttons = new QHBoxLayout;
  btnYesOk = new QPushButton(this);
  btnYesOk->setObjectName(QStringLiteral("btnYesOk"));
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  Buttons->addStretch();
  Buttons->addWidget(btnYesOk);
  Buttons->addWidget(btnCancel);
  if (Kind != 1 && Kind != 2) Buttons->addStretch();  // the lone Ok sits in the middle
  Root->addLayout(Buttons);
  btnYesOk->setDefault(true);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Kind decides which result the left button gives: accept for 1 and 2, reject otherwise. In the
  // last case the hidden Cancel button stays connected but cannot be clicked.
  if (Kind == 1) {
    btnYesOk->setText(QStringLiteral("Yes"));
    btnCancel->setText(QStringLiteral("No"));
    connect(btnYesOk, &QPushButton::clicked, this, &QDialog::accept);
  } else if (Kind == 2) {
    btnYesOk->setText(QStringLiteral("Ok"));
    connect(btnYesOk, &QPushButton::clicked, this, &QDialog::accept);
  } else {
    btnYesOk->setText(QStringLiteral("Ok"));
    btnCancel->hide();
    connect(btnYesOk, &QPushButton::clicked, this, &QDialog::reject);
  }
}

void TfmErrorWithLinkDlg::LinkClick() {
  // With a URL the dialog stays open after the browser is asked to show it, so the user still has
  // to answer with a button.
  if (!FURL.isEmpty()) {
    OpenedURL = FURL;
    QDesktopServices::openUrl(QUrl(FURL));
    return;
  }
  accept();
}

}  // namespace kw::drisket
