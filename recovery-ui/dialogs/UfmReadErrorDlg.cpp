#include "recovery-ui/dialogs/UfmReadErrorDlg.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

namespace {
constexpr int ANSWER_ABORT = 1, ANSWER_RETRY = 2, ANSWER_IGNORE = 3;
}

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
  Texts->addWidget(TitleLabel);
  Texts->addWidget(ErrorMsg);
  Top->addLayout(Texts, 1);
  Root->addLayout(Top);
  cbDontShowAnymore = new QCheckBox(QStringLiteral("Don't show this message again during this recovery."), this);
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
  IgnoreButton->setDefault(true);
  IgnoreButton->setFocus();
  connect(AbortButton, &QPushButton::clicked, this, [this] { done(ANSWER_ABORT); });
  connect(RetryButton, &QPushButton::clicked, this, [this] { done(ANSWER_RETRY); });
  connect(IgnoreButton, &QPushButton::clicked, this, [this] { done(ANSWER_IGNORE); });
  connect(this, &QDialog::finished, this, [this](int R) { FAnswer = R; });
  setMinimumWidth(420);
}

void TfmReadErrorDlg::Prepare(TDrives* Drives, int32_t DiskIndex, Cardinal Sector, bool CanAbort,
                              const std::string& Message) {
  if (DiskIndex >= 0) {
    const QString Name = Drives ? QString::fromStdString(Drives->GetFriendlyName(DiskIndex)) : QString();
    TitleLabel->setText(QStringLiteral("Read error encountered at sector %1 on the disk \"%2\"")
                            .arg(QString::number(quint32(Sector)), Name));
  }
  ErrorMsg->setText(QString::fromStdString(Message));
  AbortButton->setEnabled(CanAbort);
}

TOnReadSectorErrorAction TfmReadErrorDlg::Action() const {
  if (FAnswer == ANSWER_ABORT) return rseaAbort;
  if (FAnswer == ANSWER_RETRY) return rseaRetry;
  return rseaIgnore;  // Ignore, or the window closed
}

bool TfmReadErrorDlg::Execute(TDrives* Drives, int32_t DiskIndex, Cardinal Sector, bool& SkipAll,
                              TOnReadSectorErrorAction& Action, bool CanAbort, const std::string& Message,
                              QWidget* Parent) {
  TfmReadErrorDlg Dialog(Parent);
  Dialog.Prepare(Drives, DiskIndex, Sector, CanAbort, Message);
  Dialog.exec();
  Action = Dialog.Action();
  SkipAll = Dialog.cbDontShowAnymore->isChecked();
  return true;
}

}  // namespace kw::drisket
