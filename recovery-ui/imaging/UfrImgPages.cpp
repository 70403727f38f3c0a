/*
 * Builds the wizard pages for opening a disk image and for correcting one that failed to open. The
 * base constructor lays out a title strip and an empty body column, and the derived constructors
 * then fill that column from top to bottom. The pages keep no separate copy of what the user
 * enters, as the accessors read the widgets directly. Both file pages send their browse button
 * through ChooseFile, whose answer arrives later in a callback and goes into the edit field.
 */
#include "recovery-ui/imaging/UfrImgPages.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "recovery-ui/UdmResources.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace {
// Shared by the strip widget's fixed height and the band drawn in paintEvent; if the two differed,
// the title and picture would not sit squarely on the gradient. The picture needs 36 pixels plus
// margins of 4 above and below, 44 in all, so 55 leaves room.
constexpr int TITLE_STRIP = 55;
const QColor PageColour(251, 252, 253);
}  // namespace

// The file name is read from the dialog inside the callback, so the dialog must still exist then
// and cannot be a local variable. An accepted dialog without a file gives the same empty name as a
// cancelled one, so callers have one case to test.
void ChooseFile(QWidget* Parent, const QString& Title, const QString& Start, const QString& Filter, TFileChosen Chosen) {
  auto* Dialog = new QFileDialog(Parent, Title, Start, Filter);
  Dialog->setAcceptMode(QFileDialog::AcceptOpen);
  Dialog->setFileMode(QFileDialog::ExistingFile);
  Dialog->setOption(QFileDialog::ReadOnly);
  OpenWindowModal(Dialog, [Dialog, Chosen = std::move(Chosen)](int Result) {
    const QStringList Files = Dialog->selectedFiles();
    Chosen(Result == QDialog::Accepted && !Files.isEmpty() ? Files.first() : QString());
  });
}

QString ImageFilesFilter() {
  // Qt splits the string at the double semicolons, and the first entry is the one preselected.
  return QStringLiteral("Kestrelwyn Disk Image (*.kwi);;Disk dumps (*.img *.dd *.raw *.bin *.ima);;All files (*)");
}

TfrImgBase::TfrImgBase(const QString& Title, QWidget* Owner) : QWidget(Owner) {
  setMinimumSize(500, 295);
  // The automatic fill uses the palette's Window colour, so the page colour needs both this flag
  // and the palette change below.
  setAutoFillBackground(true);
  QPalette P = palette();
  P.setColor(QPalette::Window, PageColour);
  setPalette(P);
  auto* Root = new QVBoxLayout(this);
  // Without margins the strip widget starts at the page's top left corner, exactly over the band
  // that paintEvent draws from there.
  Root->setContentsMargins(0, 0, 0, 0);
  Root->setSpacing(0);
  auto* Strip = new QWidget(this);
  Strip->setFixedHeight(TITLE_STRIP);
  auto* StripLayout = new QHBoxLayout(Strip);
  StripLayout->setContentsMargins(16, 4, 8, 4);
  TitleLabel = new QLabel(Title, Strip);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  QFont Bold = TitleLabel->font();
  Bold.setBold(true);
  TitleLabel->setFont(Bold);
  StripLayout->addWidget(TitleLabel, 1);
  Image1 = new QLabel(Strip);
  Image1->setPixmap(AssetPicture("wizard", 54, 36));
  Image1->setFixedSize(54, 36);
  StripLayout->addWidget(Image1);
  Root->addWidget(Strip);
  // Takes the height the strip leaves: at the minimum page height of 295 that is 240, or 218
  // between the top and bottom margins.
  auto* BodyWidget = new QWidget(this);
  Body = new QVBoxLayout(BodyWidget);
  Body->setContentsMargins(24, 14, 24, 8);
  Root->addWidget(BodyWidget, 1);
}

// The strip widget does not fill its own background, so the gradient drawn here shows behind the
// title and picture. The closing line lies at 54, the last row of a strip that covers rows 0 to
// 54.
void TfrImgBase::paintEvent(QPaintEvent*) {
  QPainter G(this);
  QLinearGradient Strip(0, 0, 0, TITLE_STRIP);
  Strip.setColorAt(0, Qt::white);
  Strip.setColorAt(1, QColor(222, 232, 245));
  G.fillRect(0, 0, width(), TITLE_STRIP, Strip);
  G.setPen(QColor(145, 145, 163));
  G.drawLine(0, TITLE_STRIP - 1, width(), TITLE_STRIP - 1);
}

// Appends to the end of Body, so the order of calls is the order on the page. The label is
// returned for pages that change its text later, as TfriwcrsDone does.
QLabel* TfrImgBase::AddText(const QString& Text, bool Bold) {
  auto* L = new QLabel(Text, this);
  L->setWordWrap(true);
  if (Bold) {
    QFont F = L->font();
    F.setBold(true);
    L->setFont(F);
  }
  Body->addWidget(L);
  return L;
}

TfriwosWelcome::TfriwosWelcome(QWidget* Owner) : TfrImgBase(QStringLiteral("Open Disk Image Wizard."), Owner) {
  setObjectName(QStringLiteral("friwosWelcome"));
  AddText(QStringLiteral("Welcome to Kestrelwyn\u2122 Open Disk Image Wizard."), true);
  Body->addSpacing(8);
  AddText(QStringLiteral("This Wizard helps you to open Disk Images created using Kestrelwyn Client."));
  // The stretch takes up the spare height and so keeps the closing hint at the bottom of the page.
  Body->addStretch(1);
  AddText(QStringLiteral("To continue, click Next."));
}

TfriwSelectFile::TfriwSelectFile(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Image File."), Owner) {
  setObjectName(QStringLiteral("friwSelectFile"));
  AddText(QStringLiteral("Specify Disk Image file you want to open."), true);
  AddText(QStringLiteral("To open Disk Image specify its file name with path and click Next."));
  Body->addSpacing(12);
  AddText(QStringLiteral("Disk Image file name:"));
  auto* Row = new QHBoxLayout;
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  SelectButton = new QToolButton(this);
  SelectButton->setObjectName(QStringLiteral("SelectButton"));
  SelectButton->setText(QStringLiteral("..."));
  Row->addWidget(FileNameEdit, 1);
  Row->addWidget(SelectButton);
  Body->addLayout(Row);
  Body->addStretch(1);
  connect(SelectButton, &QToolButton::clicked, this, &TfriwSelectFile::SelectButtonClick);
}

// The dialog starts from the current entry. An empty answer must not reach SetFileName, or
// cancelling would wipe the path already entered.
void TfriwSelectFile::SelectButtonClick() {
  ChooseFile(this, QStringLiteral("Open Disk Image"), FileName(), ImageFilesFilter(), [this](const QString& Name) {
    if (!Name.isEmpty()) SetFileName(Name);
  });
}

TfriwosDone::TfriwosDone(QWidget* Owner) : TfrImgBase(QStringLiteral("Open Disk Image Wizard."), Owner) {
  setObjectName(QStringLiteral("friwosDone"));
  AddText(QStringLiteral("Disk Image has been successfully opened."), true);
  Body->addSpacing(8);
  AddText(QStringLiteral("You can start working with opened Disk Image  in the Kestrelwyn\u2122 Client."));
  Body->addStretch(1);
  AddText(QStringLiteral("Click Finish to close wizard."));
}

TfriwcrsWelcome::TfriwcrsWelcome(QWidget* Owner) : TfrImgBase(QStringLiteral("Open Disk Image Wizard."), Owner) {
  setObjectName(QStringLiteral("friwcrsWelcome"));
  AddText(QStringLiteral("Kestrelwyn\u2122 Client has encountered error while opening Disk Image."), true);
  Body->addSpacing(8);
  AddText(QStringLiteral("This Wizard helps you to correct errors and open Disk Image."));
  Body->addStretch(1);
  AddText(QStringLiteral("To continue, click Next."));
}

TfriwcrsSelectFile::TfriwcrsSelectFile(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Image File."), Owner) {
  setObjectName(QStringLiteral("friwcrsSelectFile"));
  AddText(QStringLiteral("Specify what action to perform with Disk Image."), true);
  AddText(QStringLiteral("You can try to reopen Disk Image or remove it from the Disk Images list. Please, choose "
                         "appropriate action and click Next."));
  OpenRB = new QRadioButton(QStringLiteral("Open Disk Image:"), this);
  OpenRB->setObjectName(QStringLiteral("OpenRB"));
  // Matches the file fields, which start enabled. Both radio buttons end up under the same parent
  // widget, so Qt unchecks one when the other is chosen.
  OpenRB->setChecked(true);
  Body->addWidget(OpenRB);
  FileNameLabel = new QLabel(QStringLiteral("Disk Image file name:"), this);
  Body->addWidget(FileNameLabel);
  auto* Row = new QHBoxLayout;
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  SelectButton = new QToolButton(this);
  SelectButton->setObjectName(QStringLiteral("SelectButton"));
  SelectButton->setText(QStringLiteral("..."));
  Row->addWidget(FileNameEdit, 1);
  Row->addWidget(SelectButton);
  Body->addLayout(Row);
  RemoveRB = new QRadioButton(QStringLiteral("Don't try to open this Disk Image anymore."), this);
  RemoveRB->setObjectName(QStringLiteral("RemoveRB"));
  Body->addWidget(RemoveRB);
  Body->addStretch(1);
  // The clicked signal comes from the user and not from setChecked, so code that switches the
  // choice itself must also call the matching handler to keep the file fields in step.
  connect(OpenRB, &QRadioButton::clicked, this, &TfriwcrsSelectFile::OpenRBClick);
  connect(RemoveRB, &QRadioButton::clicked, this, &TfriwcrsSelectFile::RemoveRBClick);
  connect(SelectButton, &QToolButton::clicked, this, &TfriwcrsSelectFile::SelectButtonClick);
}

void TfriwcrsSelectFile::OpenRBClick() {
  // The casts give the braced list a single element type, which three different pointer types
  // would not have.
  for (QWidget* W : {static_cast<QWidget*>(FileNameEdit), static_cast<QWidget*>(FileNameLabel),
                     static_cast<QWidget*>(SelectButton)})
    W->setEnabled(true);
}

// Disabling leaves the text in place, so going back to OpenRB finds the same file name. FileName
// still returns it meanwhile, so RemoveChosen is what tells the two choices apart.
void TfriwcrsSelectFile::RemoveRBClick() {
  for (QWidget* W : {static_cast<QWidget*>(FileNameEdit), static_cast<QWidget*>(FileNameLabel),
                     static_cast<QWidget*>(SelectButton)})
    W->setEnabled(false);
}

void TfriwcrsSelectFile::SelectButtonClick() {
  ChooseFile(this, QStringLiteral("Open Disk Image"), FileName(), ImageFilesFilter(), [this](const QString& Name) {
    if (!Name.isEmpty()) SetFileName(Name);
  });
}

TfriwcrsDone::TfriwcrsDone(QWidget* Owner) : TfrImgBase(QStringLiteral("Correct Disk Image Wizard."), Owner) {
  setObjectName(QStringLiteral("friwcrsDone"));
  // Empty because the outcome is not known at construction; SetOpened has to run before the page
  // is shown, or the heading stays blank.
  Label1 = AddText(QString(), true);
  Label1->setObjectName(QStringLiteral("Label1"));
  Body->addStretch(1);
  AddText(QStringLiteral("Click Finish to close wizard."));
}

// False stands for an image removed from the list, not for a failed attempt to open it.
void TfriwcrsDone::SetOpened(bool Opened) {
  Label1->setText(Opened ? QStringLiteral("Disk Image has been successfully opened.")
                         : QStringLiteral("Disk Image has been successfully removed."));
}

}  // namespace kw::drisket
