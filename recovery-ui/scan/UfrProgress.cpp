#include "recovery-ui/scan/UfrProgress.h"

#include <QFrame>
#include <QGuiApplication>
#include <QMessageBox>
#include <QIcon>
#include <QPainter>
#include <QScreen>

#include <mutex>

#include "engine/jobs/KWClient.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "modulebase/UfmBaseForm.h"

namespace kw {

namespace {

struct TStepText {
  int32_t Step;
  const char* Text;
};

constexpr TStepText STEP_TEXTS[] = {
    {1, "Searching FAT volumes: processing folders..."},
    {2, "Searching FAT volumes: processing boot records..."},
    {3, "Searching FAT volumes: analyzing..."},
    {4, "Searching FAT volumes: determining volumes relevancy..."},
    {5, "Searching NTFS volumes: processing boot records..."},
    {6, "Searching NTFS volumes: processing $MFT..."},
    {7, "Searching NTFS volumes: processing folders..."},
    {8, "Searching NTFS volumes: processing log files..."},
    {9, "Searching NTFS volumes: processing files..."},
    {10, "Searching NTFS volumes: analyzing..."},
    {11, "Detemining volumes layout..."},
    {12, "NTFS: Reading files..."},
    {13, "NTFS: Searching crosslinks..."},
    {14, "Reading FATs from disk..."},
    {15, "FAT: Reading folders from disk..."},
    {16, "FAT: Building files tree..."},
    {17, "FAT: Validating FATs from disk..."},
    {18, "FAT: Processing RAW files..."},
    {19, "FAT: Determining files layout..."},
    {20, "FAT: Building tree, sorting files..."},
    {21, "FAT: Searching folder names..."},
    {22, "NTFS: Processing folders..."},
    {23, "NTFS: Processing files..."},
    {24, "NTFS: Searching files layout..."},
    {25, "NTFS: Building files tree..."},
    {26, "NTFS: Processing RAW files..."},
    {27, "NTFS: Building tree, sorting files..."},
    {29, "Saving recovery session state ..."},
    {30, "Loading recovery session state ..."},
    {31, "Saving recovery session state ..."},
    {32, "Saving recovery session state ..."},
    {33, "Saving recovery session state ..."},
    {34, "Saving recovery session state ..."},
    {35, "Checking maximal path..."},
    {36, "Preparing list of files to save ..."},
    {43, "Enumerating hardware components ..."},
    {44, "Waiting for data from Kestrelwyn Server, please be patient ..."},
    {46, "Searching FAT volumes: processing files..."},
    {50, "Searching lost partitions..."},
    {52, "Searching HFS volumes: processing Master Directory Blocks..."},
    {53, "Searching HFS+ volumes: processing journal files..."},
    {54, "Searching HFS+ volumes: processing B-Tree records..."},
    {55, "Searching HFS+ volumes: processing files..."},
    {56, "Searching HFS+ volumes: determining volumes relevancy..."},
    {57, "Searching HFS+ volumes: processing HFS wrappers..."},
    {58, "Searching HFS+ volumes: processing partition map..."},
    {59, "HFS+: Reading extents records..."},
    {60, "HFS+: Removing duplicated extents records..."},
    {61, "HFS+: Reading catalog records..."},
    {62, "HFS+: Removing duplicated catalog items..."},
    {63, "HFS+: Processing files..."},
    {64, "HFS+: Processing lost files..."},
    {65, "HFS+: Checking files layout..."},
    {66, "HFS+: Building files tree..."},
    {67, "HFS+: Searching crosslinks..."},
    {68, "HFS+: Processing RAW files..."},
    {69, "HFS+: Building tree, sorting files..."},
};

constexpr const char* SAVING_INFO = "Kestrelwyn is saving recovery session state now.";

// What Init does at a position: the step to show (-1 none), the bar's position, Cancel (-1 unchanged,
// 0 off, 1 on) and the explanation (null: the panel stays as it is).
struct TPositionRow {
  int32_t Position, Step;
  int64_t BarPosition;
  int Cancel;
  const char* Info;
};

constexpr TPositionRow POSITION_ROWS[] = {
    {0, -1, 0, -1, nullptr},
    {1, 29, 0, 0, SAVING_INFO},
    {2, 30, 0, 0, "Kestrelwyn is loading recovery session state now."},
    {3, 43, 30, 0, "Kestrelwyn is searching for attached devices and their parameters."},
    {4, 31, 0, 0, SAVING_INFO},
    {6, 0, 0, 0, nullptr},
    {8, 32, 0, 0, SAVING_INFO},
    {9, 44, 0, 0,
     "Kestrelwyn is waiting for data from the Server which helps to find lost partitions on your device."},
    {10, 0, 0, 1,
     "Kestrelwyn is analyzing data collected during scan and searching lost partitions based on this data."},
    {11, 33, 0, 0, SAVING_INFO},
    {13, 0, 0, 1, "Kestrelwyn is building virtual file system in memory."},
    {14, 34, 0, 0, SAVING_INFO},
    {17, 36, 0, 1, nullptr},
    {21, 50, 0, 1, "Searching lost partitions on the device."},
};

constexpr int32_t LOST_PARTITIONS_POSITION = 21;

// The theme's information sign, 48 by 49 as the page places it.
QImage InformationPicture() {
  QImage Picture(48, 49, QImage::Format_ARGB32);
  Picture.fill(Qt::transparent);
  UseDesktopIconTheme();
  QPainter P(&Picture);
  P.drawPixmap(0, 0, QIcon::fromTheme("dialog-information").pixmap(48, 48));
  return Picture;
}

}  // namespace

TfrProgress::TfrProgress(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  ProgressBar = new TqmAreaSelector(this);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->SetqmStyle(Common->ProgressBarStyle);
  ProgressBar->SetAreaStyleFace(bfHot);
  ProgressBar->SetBkStyleFace(bfNormal);
  ProgressBar->SetAreaSpacingWidth(3);
  ProgressBar->SetMinAreaWidthInPixels(3);
  ProgressBar->SetLeftSliderMargin(0);
  ProgressBar->SetRightSliderMargin(0);
  ProgressBar->SetTransparentSliders(false);
  ProgressBar->SetReadOnly(true);
  ProgressBar->setFixedHeight(23);

  CancelButton = new TqmButton(this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setText(QStringLiteral("Cancel"));
  CancelButton->SetqmStyle(Common->ButtonsBoldStyle);
  CancelButton->SetImageIndex(5);
  CancelButton->resize(113, 31);
  CancelButton->SetMargin(16);
  CancelButton->SetSpacing(8);
  CancelButton->SetHoldFocus(true);
  CancelButton->SetDrawFocusRectangle(false);
  CancelButton->setEnabled(false);
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });

  StepLabel = new QLabel(this);
  StepLabel->setObjectName("StepLabel");
  CommentLabel = new QLabel(this);
  CommentLabel->setObjectName("CommentLabel");
  InfoImage = new QLabel(this);
  InfoImage->setObjectName("InfoImage");
  InfoImage->setPixmap(QPixmap::fromImage(InformationPicture()));
  InfoImage->resize(48, 49);
  InfoImage->hide();
  InfoBevel = new QFrame(this);
  InfoBevel->setObjectName("InfoBevel");
  InfoBevel->setFrameShape(QFrame::HLine);
  InfoBevel->setFrameShadow(QFrame::Sunken);
  InfoBevel->hide();
  InfoLabel = new QLabel(QStringLiteral("Information"), this);
  InfoLabel->setObjectName("InfoLabel");
  QFont Bold = InfoLabel->font();
  Bold.setBold(true);
  InfoLabel->setFont(Bold);
  QPalette P = InfoLabel->palette();
  P.setColor(QPalette::WindowText, QColor(34, 70, 117));
  InfoLabel->setPalette(P);
  InfoLabel->hide();
  InfoTextLabel = new QLabel(this);
  InfoTextLabel->setObjectName("InfoTextLabel");
  InfoTextLabel->setWordWrap(true);
  InfoTextLabel->hide();

  // The panel's place at 96 pixels per inch; the resize stretches the line and the text.
  InfoImage->move(16, 16);
  InfoLabel->move(72, 16);
  InfoLabel->adjustSize();
  InfoBevel->setGeometry(72, 16 + InfoLabel->height() + 2, 200, 2);
  InfoTextLabel->move(72, InfoBevel->y() + 8);

  for (QLabel* L : {StepLabel, CommentLabel, InfoTextLabel}) L->clear();
  // Qt widgets are double-buffered already.
  resize(600, 400);
  FrameResize();
}

TfrProgress::~TfrProgress() = default;

QString TfrProgress::StepText(int32_t Step) {
  for (const auto& Row : STEP_TEXTS)
    if (Row.Step == Step) return QString::fromLatin1(Row.Text);
  return {};
}

void TfrProgress::ShowInformation(const QString& Text) {
  InfoTextLabel->setText(Text);
  InfoTextLabel->setFixedWidth(InfoBevel->width());
  InfoTextLabel->adjustSize();
  for (QWidget* W : {static_cast<QWidget*>(InfoImage), static_cast<QWidget*>(InfoBevel),
                     static_cast<QWidget*>(InfoLabel), static_cast<QWidget*>(InfoTextLabel)})
    W->show();
}

void TfrProgress::Init(TKWClient* Client, int32_t Position) {
  FClient = Client;
  ProgressBar->SetMin(0);
  ProgressBar->SetAreaMin(0);
  FJobPosition = Position;
  FStartTick = GetTickCount();
  const TPositionRow* Found = nullptr;
  for (const auto& Row : POSITION_ROWS)
    if (Row.Position == Position) Found = &Row;
  if (!Found) {
    for (QWidget* W : {static_cast<QWidget*>(InfoImage), static_cast<QWidget*>(InfoBevel),
                       static_cast<QWidget*>(InfoLabel), static_cast<QWidget*>(InfoTextLabel)})
      W->hide();
  } else {
    if (Found->Step >= 0) UpdateProgress(Found->Step, QString(), 100, Found->BarPosition);
    if (Found->Cancel >= 0) CancelButton->setEnabled(Found->Cancel == 1);
    if (Found->Info) ShowInformation(QString::fromLatin1(Found->Info));
  }
  if (Position == LOST_PARTITIONS_POSITION)
    CommentLabel->setText(EstimatedTimeLeftText(FStartTick, 0));
  else
    CommentLabel->clear();
}

void TfrProgress::UpdateProgress(int32_t Step, const QString&, int64_t Maximum, int64_t Position) {
  if (Step != FLastStep || Position == 0) {
    StepLabel->setText(StepText(Step));
    FLastStep = Step;
  }
  ProgressBar->BeginUpdate();
  ProgressBar->SetMax(Maximum);
  ProgressBar->SetAreaMin(0);
  ProgressBar->SetAreaMax(Position);
  ProgressBar->EndUpdate();
  if (FJobPosition == LOST_PARTITIONS_POSITION) {
    // No fraction without a total: the estimate waits.
    const double Done = Maximum > 0 ? double(Position) / double(Maximum) : -1;
    CommentLabel->setText(EstimatedTimeLeftText(FStartTick, Done));
  }
}

void TfrProgress::CancelButtonClick() {
  if (!FClient) return;
  TKWClient* Client = FClient;
  const QString Caption = QString::fromStdString(ApplicationTitle());
  const bool Lost = FJobPosition == LOST_PARTITIONS_POSITION;
  auto* Box = Lost ? new QMessageBox(QMessageBox::Question, Caption,
                                     QStringLiteral("Continue recovery using collected data?"),
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this)
                   : new QMessageBox(QMessageBox::Question, Caption, QStringLiteral("Cancel?"),
                                     QMessageBox::Yes | QMessageBox::No, this);
  Box->setObjectName("CancelQuestion");
  // The job cannot move on while the user decides.
  OpenQuestion(Box, [this, Client, Lost](int Answer) {
    if (!Lost) {
      if (Answer == QMessageBox::Yes) Client->CancelJob();
      return;
    }
    if (Answer == QMessageBox::Yes) Client->SkipJobStep();
    if (Answer == QMessageBox::No) Client->CancelJob();
    if (Answer == QMessageBox::Yes || Answer == QMessageBox::No) CancelButton->setEnabled(false);
  }, PauseJob());
}

void TfrProgress::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  FrameResize();
}

void TfrProgress::FrameResize() {
  const int M = 16 * ScreenPixelsPerInch() / 96;
  const int Half = M / 2;
  const int W = width(), H = height();
  CancelButton->move(W - M - CancelButton->width(), H - M - CancelButton->height());
  ProgressBar->setGeometry(M, CancelButton->y() - M - ProgressBar->height(), W - 2 * M, ProgressBar->height());
  const int LineHeight = StepLabel->fontMetrics().height();
  StepLabel->setGeometry(M, ProgressBar->y() - Half - LineHeight, W - 2 * M, LineHeight);
  CommentLabel->setGeometry(M, ProgressBar->y() + ProgressBar->height() + Half, W - 2 * M, LineHeight);
  InfoBevel->setGeometry(InfoBevel->x(), InfoBevel->y(), W - M - InfoBevel->x(), InfoBevel->height());
  InfoTextLabel->setFixedWidth(InfoBevel->width() > 0 ? InfoBevel->width() : 1);
  InfoTextLabel->adjustSize();
}

}  // namespace kw
