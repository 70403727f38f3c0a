/*
 * Asks what to do about an unreadable sector, or merely reports one that was already skipped. For
 * the question, Prepare fills in the error, the buttons close the dialog with their own codes, and
 * Action translates the stored code into the engine's answer. TellSkipped is independent of the
 * dialog: it puts up a plain message box and reports through a callback. Both take their headline
 * from TitleText and share the wording of the check box.
 */
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include "modulebase/KWWorkerBridge.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

namespace {
// Codes passed to done(). They leave out 0, the code QDialog gives for Escape or closing the
// window, so that case stays distinct from a button.
constexpr int ANSWER_ABORT = 1, ANSWER_RETRY = 2, ANSWER_IGNORE = 3;

QString DontShowText() { return QStringLiteral("Don't show this message again during this recovery."); }

// Names the sector (unsigned) and the device when DiskIndex is 0 or more.
QString TitleText(TDrives* Drives, int32_t DiskIndex, TSector Sector) {
  if (DiskIndex < 0) return QStringLiteral("Read error encountered:");
  // Without a device list the sector is still named and the quotes for the disk stay empty.
  const QString Name = Drives ? QString::fromStdString(Drives->GetFriendlyName(DiskIndex)) : QString();
  // Both values go into one arg call, which fills the places in a single pass. A disk name that
  // contains "%1" is thus shown as it is and not replaced.
  return QStringLiteral("Read error encountered at sector %1 on the disk \"%2\"")
      .arg(QString::number(quint64(Sector)), Name);
}
}  // namespace

TfmReadErrorDlg::TfmReadErrorDlg(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName(QStringLiteral("fmReadErrorDlg"));
  setWindowTitle(QString::fromStdString(ApplicationTitle()));
  auto* Root = new QVBoxLayout(this);
  auto* Top = new QHBoxLayout;
  auto* Icon = new QLabel(this);
  Icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  Icon->setAlignment(Qt::AlignTop);
  Top->addWidget(Icon);
  auto* Texts = new QVBoxLayout;
  TitleLabel = new QLabel(QStringLiteral("Read error encountered:"), this);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  QFont Bold = TitleLabel->font();
  Bold.setBold(true);
  TitleLabel->setFont(Bold);
  TitleLabel->setWordWrap(true);
  ErrorMsg = new QLabel(this);
  ErrorMsg->setObjectName(QStringLiteral("ErrorMsg"));
  ErrorMsg->setWordWrap(true);
  // What the answers do: a failing disk makes Retry slow.
  AnswersLabel = new QLabel(QStringLiteral("Retry reads the unreadable sectors again, one at a time, which can take "
                                           "long on a failing disk. Ignore goes on with zeros in their place, and "
                                           "the files holding them are named damaged."),
                            this);
  AnswersLabel->setObjectName(QStringLiteral("AnswersLabel"));
  AnswersLabel->setWordWrap(true);
  Texts->addWidget(TitleLabel);
  Texts->addWidget(ErrorMsg);
  Texts->addWidget(AnswersLabel);
  Top->addLayout(Texts, 1);
  Root->addLayout(Top);
  cbDontShowAnymore = new QCheckBox(DontShowText(), this);
  cbDontShowAnymore->setObjectName(QStringLiteral("cbDontShowAnymore"));
  Root->addWidget(cbDontShowAnymore);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  AbortButton = new QPushButton(QStringLiteral("Abort"), this);
  AbortButton->setObjectName(QStringLiteral("AbortButton"));
  RetryButton = new QPushButton(QStringLiteral("Retry"), this);
  RetryButton->setObjectName(QStringLiteral("RetryButton"));
  IgnoreButton = new QPushButton(QStringLiteral("Ignore"), this);
  IgnoreButton->setObjectName(QStringLiteral("IgnoreButton"));
  Buttons->addWidget(AbortButton);
  Buttons->addWidget(RetryButton);
  Buttons->addWidget(IgnoreButton);
  Root->addLayout(Buttons);
  // Ignore comes first and holds the focus.
  setTabOrder(IgnoreButton, AbortButton);
  setTabOrder(AbortButton, RetryButton);
  // Enter gives the same answer as closing the window: the read is ignored.
  IgnoreButton->setDefault(true);
  IgnoreButton->setFocus();
  connect(AbortButton, &QPushButton::clicked, this, [this] { done(ANSWER_ABORT); });
  connect(RetryButton, &QPushButton::clicked, this, [this] { done(ANSWER_RETRY); });
  connect(IgnoreButton, &QPushButton::clicked, this, [this] { done(ANSWER_IGNORE); });
  // finished carries the code of every way to close the dialog, whether done() from a button or
  // reject() from Escape, so this one connection is enough to record the answer.
  connect(this, &QDialog::finished, this, [this](int R) { FAnswer = R; });
  setMinimumWidth(420);
}

// Fills in the texts for one error and has to run before the dialog is shown. A negative DiskIndex
// gives the general title. Without CanAbort the Abort button stays visible but greyed.
void TfmReadErrorDlg::Prepare(TDrives* Drives, int32_t DiskIndex, TSector Sector, bool CanAbort,
                              const std::string& Message) {
  TitleLabel->setText(TitleText(Drives, DiskIndex, Sector));
  ErrorMsg->setText(QString::fromStdString(Message));
  AbortButton->setEnabled(CanAbort);
}

// Meaningful after the dialog has closed. FAnswer starts at 0, so asking earlier yields rseaIgnore
// as well.
TOnReadSectorErrorAction TfmReadErrorDlg::Action() const {
  if (FAnswer == ANSWER_ABORT) return rseaAbort;
  if (FAnswer == ANSWER_RETRY) return rseaRetry;
  return rseaIgnore;  // Ignore, or the window closed
}

QMessageBox* TfmReadErrorDlg::TellSkipped(TDrives* Drives, int32_t DiskIndex, TSector Sector,
                                          const std::string& Message, QWidget* Parent,
                                          std::function<void(bool SkipAll)> Closed) {
  // A failing device fails many reads in a row: one notice tells of them all.
  static QPointer<QMessageBox> Open;
  // A notice that is dropped here does not call Closed, so the caller cannot count on one callback
  // per error. QPointer turns null when the box is destroyed, and only then can the next notice
  // appear.
  if (Open) return nullptr;
  auto* Box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(ApplicationTitle()),
                              TitleText(Drives, DiskIndex, Sector), QMessageBox::Ok, Parent);
  Box->setObjectName(QStringLiteral("ReadErrorNotice"));
  Box->setInformativeText(QString::fromStdString(Message) +
                          QStringLiteral("\n\nThe data that could not be read was skipped."));
  Box->setCheckBox(new QCheckBox(DontShowText(), Box));
  // Recorded before the box is opened, so that a read error arriving while it opens already finds
  // it.
  Open = Box;
  // The check box belongs to Box and is read inside the callback, so the box must still exist when
  // the callback runs. The button's result is unused because there is only Ok.
  OpenWindowModal(Box, [Box, Closed = std::move(Closed)](int) {
    if (Closed) Closed(Box->checkBox()->isChecked());
  });
  return Box;
}

}  // namespace kw::drisket
