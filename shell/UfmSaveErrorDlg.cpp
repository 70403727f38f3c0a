/*
 * Builds the question shown when a file cannot be saved and brings the answer back to the caller.
 * Six buttons each store one action in Answer and close the dialog. Execute passes AskQuestion a
 * builder that creates the dialog, fills it and greys out the actions not offered, then receives
 * the action and the edited name together once the dialog has finished. The caller's FileName is
 * written only after that, and only for a retry.
 */
#include "shell/UfmSaveErrorDlg.h"

#include "shell/KWHostQuestion.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kw::shell {

TfmSaveErrorDlg::TfmSaveErrorDlg(QWidget* Parent) : QDialog(Parent) {
  auto* layout = new QVBoxLayout(this);
  // The dialog takes the size of what is visible, also after the size group is hidden.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // The buttons are created before the other widgets but placed last. Qt's tab order follows
  // creation order, so they come ahead of the name field, with Retry first.
  auto* row = new QHBoxLayout;
  RetryButton = AddButton(row, "Retry", TOnErrorAction::eaRetry);
  OverwriteButton = AddButton(row, "Overwrite", TOnErrorAction::eaOverwrite);
  OverwriteAllButton = AddButton(row, "Overwrite All", TOnErrorAction::eaOverwriteAll);
  SkipButton = AddButton(row, "Skip", TOnErrorAction::eaSkip);
  SkipAllButton = AddButton(row, "Skip All", TOnErrorAction::eaSkipAll);
  CancelButton = AddButton(row, "Cancel", TOnErrorAction::eaAbort);
  RetryButton->setDefault(true);

  // As desktop dialogs read: the icon and the message first, the details, the buttons at the bottom.
  auto* message = new QHBoxLayout;
  Icon = new QLabel(this);
  Icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  Icon->setAlignment(Qt::AlignTop);
  OneLabel = new QLabel(this);
  OneLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  OneLabel->setWordWrap(true);
  message->addWidget(Icon);
  message->addWidget(OneLabel, 1);
  layout->addLayout(message);

  auto* header = new QFormLayout;
  Edit = new QLineEdit(this);
  Edit->setMinimumWidth(360);
  TwoLabel = new QLineEdit(this);
  TwoLabel->setReadOnly(true);
  TwoLabel->setFrame(false);
  header->addRow("Name", Edit);
  header->addRow("Path", TwoLabel);
  layout->addLayout(header);

  FilesInfo = new QGroupBox(this);
  auto* sizes = new QFormLayout(FilesInfo);
  SourceSizeLabel = new QLabel(FilesInfo);
  DestSizeLabel = new QLabel(FilesInfo);
  SourceSizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  DestSizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sizes->addRow("Source Size:", SourceSizeLabel);
  sizes->addRow("Destination Size:", DestSizeLabel);
  layout->addWidget(FilesInfo);
  layout->addSpacing(6);
  row->insertStretch(0);
  layout->addLayout(row);
}

// The action is stored before accept(), because accept() emits finished and the handler connected
// in Execute reads Answer there. Cancel accepts too: the outcome is told by Answer, not by the
// dialog's result code.
QPushButton* TfmSaveErrorDlg::AddButton(QHBoxLayout* Row, const char* Text, TOnErrorAction Action) {
  auto* b = new QPushButton(Text, this);
  Row->addWidget(b);
  connect(b, &QPushButton::clicked, this, [this, Action] {
    Answer = Action;
    accept();
  });
  return b;
}

QString TfmSaveErrorDlg::SizeText(int64_t Size) {
  QLocale locale;
  // The pattern always groups digits, also where the locale (the C locale) would leave them bare.
  locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
  return locale.toString(qlonglong(Size)) + " bytes";
}

TOnErrorAction TfmSaveErrorDlg::Execute(const std::string& Caption, const std::string& Msg, const std::string& Path,
                                        std::u16string& FileName, bool FileNameReadOnly, bool ShowSizes,
                                        int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons,
                                        QWidget* Parent) {
  // Both parts of the answer travel together. The default, abort with an empty name, is what
  // AskQuestion is given for the case that no dialog answers.
  struct TAnswer {
    TOnErrorAction Action = TOnErrorAction::eaAbort;
    std::u16string Name;
  };
  // The builder captures by value, so it works on copies of the name and texts and leaves the
  // caller's string alone.
  const std::u16string Name = FileName;
  const TAnswer Given = AskQuestion<TAnswer>(
      Parent, TAnswer{},
      [=](QWidget* Over, std::function<void(TAnswer)> Answer) -> QDialog* {
        auto* dlg = new TfmSaveErrorDlg(Over);
        dlg->setWindowTitle(QString::fromStdString(Caption));
        dlg->OneLabel->setText(QString::fromStdString(Msg));
        dlg->TwoLabel->setText(QString::fromStdString(Path));
        // The name stays Unicode: narrowing it to an 8-bit code page would save a retried file under a
        // damaged name.
        dlg->Edit->setText(QString::fromStdU16String(Name));
        dlg->Edit->setReadOnly(FileNameReadOnly);
        dlg->FilesInfo->setVisible(ShowSizes);
        if (ShowSizes) {
          dlg->SourceSizeLabel->setText(SizeText(SourceSize));
          dlg->DestSizeLabel->setText(SizeText(DestinationSize));
        }
        // Buttons is a bit set with one bit per action. With only the skip and abort bits set,
        // Skip and Cancel can be clicked and the other four stay visible but grey.
        const auto has = [Buttons](TOnErrorAction A) { return (Buttons & ErrorActionBit(A)) != 0; };
        dlg->SkipButton->setEnabled(has(TOnErrorAction::eaSkip));
        dlg->SkipAllButton->setEnabled(has(TOnErrorAction::eaSkipAll));
        dlg->OverwriteButton->setEnabled(has(TOnErrorAction::eaOverwrite));
        dlg->OverwriteAllButton->setEnabled(has(TOnErrorAction::eaOverwriteAll));
        dlg->RetryButton->setEnabled(has(TOnErrorAction::eaRetry));
        dlg->CancelButton->setEnabled(has(TOnErrorAction::eaAbort));
        dlg->adjustSize();
        // Qt emits finished for a button, for Escape and for closing the window, so one connection
        // covers each ending. It is made before the dialog is handed over, so no ending can be
        // missed.
        connect(dlg, &QDialog::finished, dlg, [dlg, Answer] { Answer({dlg->Answer, dlg->Edit->text().toStdU16String()}); });
        return dlg;
      });
  // The edited text comes back with whatever action was chosen; for anything but a retry it is
  // dropped here.
  if (Given.Action == TOnErrorAction::eaRetry) FileName = Given.Name;
  return Given.Action;
}

}  // namespace kw::shell
