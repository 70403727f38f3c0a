/*
 * Shows the progress of a job and lets the user cancel it. Init is told the job's position, looks
 * it up in a table and sets up the step line, bar, Cancel button and explanation; UpdateProgress
 * then moves the bar and changes the step line as reports come in. Both share FJobPosition and
 * FStartTick, which decide whether a time left is shown and from when it is measured. The
 * lost-partition search is the special case throughout: it runs the clock, and its cancel question
 * offers to go on with the data collected so far.
 */
#include "recovery-ui/scan/UfrProgress.h"

#include <QFrame>
#include <QGuiApplication>
#include <QMessageBox>
#include <QIcon>
#include <QPainter>
#include <QScreen>

#include <mutex>

#include "engine/jobs/KWClient.h"
#include "engine/scan/KWEngineProgress.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/pagebase/KWTimeLeftClock.h"

namespace kw {

namespace {

// Pairs a progress code with its step line; StepText searches the pairs from the top and takes the
// first match.
struct TStepText {
  int32_t Step;
  const char* Text;
};

// Several codes may share one text: saving the state and the four report codes show the same line,
// so the user sees no change between them. A code without an entry gives an empty step line.
constexpr TStepText STEP_TEXTS[] = {
    {EP_PRT_FROM_FAT_FOLDERS, "Searching FAT volumes: processing folders..."},
    {EP_PRT_FROM_FAT_BOOTR, "Searching FAT volumes: processing boot records..."},
    {EP_PRT_FAT_MERGE, "Searching FAT volumes: analyzing..."},
    {EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE, "Searching FAT volumes: determining volumes relevancy..."},
    {EP_PRT_FROM_NTFS_BOOTR, "Searching NTFS volumes: processing boot records..."},
    {EP_PRT_FROM_NTFS_MFT, "Searching NTFS volumes: processing $MFT..."},
    {EP_PRT_FROM_NTFS_FILES_INDX, "Searching NTFS volumes: processing folders..."},
    {EP_PRT_FROM_NTFS_LOG_FILES, "Searching NTFS volumes: processing log files..."},
    {EP_PRT_FROM_NTFS_FILES, "Searching NTFS volumes: processing files..."},
    {EP_PRT_NTFS_MERGE, "Searching NTFS volumes: analyzing..."},
    {EP_PRT_SEARCHING_COMBINATION, "Detemining volumes layout..."},
    {EP_FILES_NTFS_READING_FILES, "NTFS: Reading files..."},
    {EP_FILES_NTFS_SEARCHING_CROSSLINKS, "NTFS: Searching crosslinks..."},
    {EP_FILES_FAT_READING_DISK_FAT, "Reading FATs from disk..."},
    {EP_FILES_FAT_READING_FOLDERS, "FAT: Reading folders from disk..."},
    {EP_FILES_FAT_BUILDING_TREE, "FAT: Building files tree..."},
    {EP_FILES_FAT_CHECKING_DISK_FATS, "FAT: Validating FATs from disk..."},
    {EP_FILES_FAT_PROCESSING_RAW_FILES, "FAT: Processing RAW files..."},
    {EP_FILES_FAT_BUILDING_FILES, "FAT: Determining files layout..."},
    {EP_FILES_FAT_SORTING_FILES, "FAT: Building tree, sorting files..."},
    {EP_FILES_FAT_SEARCHING_NAMES, "FAT: Searching folder names..."},
    {EP_FILES_NTFS_SEARCHING_SELFNUMBERS, "NTFS: Processing folders..."},
    {EP_FILES_NTFS_PROCESSING_EXT_RECORDS, "NTFS: Processing files..."},
    {EP_FILES_NTFS_PROCESSING_DATASTREAMS, "NTFS: Searching files layout..."},
    {EP_FILES_NTFS_BUILDING_FILES_TREE, "NTFS: Building files tree..."},
    {EP_FILES_NTFS_PROCESSING_RAW_FILES, "NTFS: Processing RAW files..."},
    {EP_FILES_NTFS_SORTING_FILES, "NTFS: Building tree, sorting files..."},
    {EP_SAVING_STATE, "Saving recovery session state ..."},
    {EP_LOADING_STATE, "Loading recovery session state ..."},
    {EP_KW_SENDING_DRIVES_LIST_REPORT, "Saving recovery session state ..."},
    {EP_KW_SENDING_SCAN_RESULT_REPORT, "Saving recovery session state ..."},
    {EP_KW_SENDING_PARTITIONS_REPORT, "Saving recovery session state ..."},
    {EP_KW_SENDING_FILES_REPORT, "Saving recovery session state ..."},
    {EP_FILES_CHECKING_MAX_PATH, "Checking maximal path..."},
    {EP_KW_PREPARING_TOSAVE_LIST, "Preparing list of files to save ..."},
    {EP_KW_DRIVES_ENUM, "Enumerating hardware components ..."},
    {EP_KW_WAITING_FOR_DATA_FROM_SERVER, "Waiting for data from Kestrelwyn Server, please be patient ..."},
    {EP_PRT_FROM_FAT_FILES, "Searching FAT volumes: processing files..."},
    {EP_SCAN_LOST_VOLUMES, "Searching lost partitions..."},
    {EP_PRT_HFS_FROM_MDB, "Searching HFS volumes: processing Master Directory Blocks..."},
    {EP_PRT_HFS_FROM_JOURNAL, "Searching HFS+ volumes: processing journal files..."},
    {EP_PRT_HFS_FROM_BTREE, "Searching HFS+ volumes: processing B-Tree records..."},
    {EP_PRT_HFS_FROM_RAW_FILES, "Searching HFS+ volumes: processing files..."},
    {EP_PRT_HFS_WEIGHT_FROM_FILES, "Searching HFS+ volumes: determining volumes relevancy..."},
    {EP_PRT_HFS_FIND_HFS_WRAPPERS, "Searching HFS+ volumes: processing HFS wrappers..."},
    {EP_PRT_HFS_FIND_PRT_RECORDS, "Searching HFS+ volumes: processing partition map..."},
    {EP_FILES_HFS_READING_EXT_RECORDS, "HFS+: Reading extents records..."},
    {EP_FILES_HFS_CLEANUP_EXT_RECORDS, "HFS+: Removing duplicated extents records..."},
    {EP_FILES_HFS_READING_CAT_RECORDS, "HFS+: Reading catalog records..."},
    {EP_FILES_HFS_CLEANUP_CAT_RECORDS, "HFS+: Removing duplicated catalog items..."},
    {EP_FILES_HFS_ATTACHING_EXT_RECORDS, "HFS+: Processing files..."},
    {EP_FILES_HFS_PROCESSING_THREAD_RECORDS, "HFS+: Processing lost files..."},
    {EP_FILES_HFS_CHECKING_RUNLISTS, "HFS+: Checking files layout..."},
    {EP_FILES_HFS_BUILDING_TREE, "HFS+: Building files tree..."},
    {EP_FILES_HFS_SEARCHING_CROSSLINKS, "HFS+: Searching crosslinks..."},
    {EP_FILES_HFS_PROCESSING_RAW_FILES, "HFS+: Processing RAW files..."},
    {EP_FILES_HFS_SORTING_FILES, "HFS+: Building tree, sorting files..."},
};

// Shared by the position that saves the session and the four upload positions, which also keep
// Cancel off.
constexpr const char* SAVING_INFO = "Kestrelwyn is saving recovery session state now.";

// What Init does at a position: the step to show (-1 none), the bar's position, Cancel (-1 unchanged,
// 0 off, 1 on) and the explanation (null: the panel stays as it is).
struct TPositionRow {
  int32_t Position, Step;
  int64_t BarPosition;
  int Cancel;
  const char* Info;
};

// A position listed here with a null Info keeps the panel of the position before it, whereas a
// position not listed at all makes Init hide the panel. A step of 0 is still passed to
// UpdateProgress; just -1 skips it.
constexpr TPositionRow POSITION_ROWS[] = {
    {drisket::jpNone, -1, 0, -1, nullptr},
    {jpSaveSession, EP_SAVING_STATE, 0, 0, SAVING_INFO},
    {jpLoadSession, EP_LOADING_STATE, 0, 0, "Kestrelwyn is loading recovery session state now."},
    {jpEnumerateDevices, EP_KW_DRIVES_ENUM, 30, 0,
     "Kestrelwyn is searching for attached devices and their parameters."},
    {jpUploadDevices, EP_KW_SENDING_DRIVES_LIST_REPORT, 0, 0, SAVING_INFO},
    {jpStartScan, 0, 0, 0, nullptr},
    {jpUploadScanResult, EP_KW_SENDING_SCAN_RESULT_REPORT, 0, 0, SAVING_INFO},
    {jpGetPartitionWeights, EP_KW_WAITING_FOR_DATA_FROM_SERVER, 0, 0,
     "Kestrelwyn is waiting for data from the Server which helps to find lost partitions on your device."},
    {jpAnalysePartitions, 0, 0, 1,
     "Kestrelwyn is analyzing data collected during scan and searching lost partitions based on this data."},
    {jpUploadPartitions, EP_KW_SENDING_PARTITIONS_REPORT, 0, 0, SAVING_INFO},
    {jpBuildFiles, 0, 0, 1, "Kestrelwyn is building virtual file system in memory."},
    {jpUploadFiles, EP_KW_SENDING_FILES_REPORT, 0, 0, SAVING_INFO},
    {jpSendToSaveList, EP_KW_PREPARING_TOSAVE_LIST, 0, 1, nullptr},
    {jpSearchLostVolumes, EP_SCAN_LOST_VOLUMES, 0, 1, "Searching lost partitions on the device."},
};

// The theme's information sign, 48 by 49 as the page places it.
QImage InformationPicture() {
  // A new QImage has undefined pixels, so it is filled before painting. The icon covers at most 48
  // of the 49 rows and the rest stays transparent, as does the whole picture when the theme has no
  // such icon.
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
  // Cancel stays off until Init meets a position whose table row turns it on.
  CancelButton->setEnabled(false);
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });

  StepLabel = new QLabel(this);
  StepLabel->setObjectName("StepLabel");
  CommentLabel = new QLabel(this);
  CommentLabel->setObjectName("CommentLabel");
  // The clock is given CommentLabel to work with, so the label has to be created before it.
  FTimeLeft = new TKWTimeLeftClock(this, CommentLabel);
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
  // FrameResize keeps the x and y set here and replaces the width of 200, so that the line ends at
  // the page's right margin.
  InfoBevel->setGeometry(72, 16 + InfoLabel->height() + 2, 200, 2);
  InfoTextLabel->move(72, InfoBevel->y() + 8);

  for (QLabel* L : {StepLabel, CommentLabel, InfoTextLabel}) L->clear();
  // Qt widgets are double-buffered already.
  resize(600, 400);
  // Qt holds back the resize event of a hidden widget until it is shown, so the first layout is
  // done by hand. It has to come last, because FrameResize touches children created above.
  FrameResize();
}

TfrProgress::~TfrProgress() = default;

// The clock is stopped first, so that it no longer runs when the base class releases the page.
void TfrProgress::Release() {
  FTimeLeft->Stop();
  TfrBaseFrame::Release();
}

QString TfrProgress::StepText(int32_t Step) {
  for (const auto& Row : STEP_TEXTS)
    if (Row.Step == Step) return QString::fromLatin1(Row.Text);
  return {};
}

// The width is fixed before adjustSize, because the height of a word-wrapped label follows from
// its width. FrameResize repeats both steps when the page changes size.
void TfrProgress::ShowInformation(const QString& Text) {
  InfoTextLabel->setText(Text);
  InfoTextLabel->setFixedWidth(InfoBevel->width());
  InfoTextLabel->adjustSize();
  for (QWidget* W : {static_cast<QWidget*>(InfoImage), static_cast<QWidget*>(InfoBevel),
                     static_cast<QWidget*>(InfoLabel), static_cast<QWidget*>(InfoTextLabel)})
    W->show();
}

// Callable again on the same page for each new position. What the table leaves open, such as a
// Cancel of -1 or a null Info, carries over from the position before.
void TfrProgress::Init(TKWClient* Client, int32_t Position) {
  FClient = Client;
  ProgressBar->SetMin(0);
  ProgressBar->SetAreaMin(0);
  // Position and start tick are set before the table is applied, since the UpdateProgress call
  // below reads both. The new tick makes the time left count from the start of this position, not
  // of the whole job.
  FJobPosition = Position;
  FStartTick = GetTickCount();
  const TPositionRow* Found = nullptr;
  for (const auto& Row : POSITION_ROWS)
    if (Row.Position == Position) Found = &Row;
  // An unlisted position hides the explanation, which would describe earlier work, and leaves step
  // line, bar and Cancel as they are.
  if (!Found) {
    for (QWidget* W : {static_cast<QWidget*>(InfoImage), static_cast<QWidget*>(InfoBevel),
                       static_cast<QWidget*>(InfoLabel), static_cast<QWidget*>(InfoTextLabel)})
      W->hide();
  } else {
    // The maximum of 100 makes BarPosition a percentage: device enumeration starts with the bar at
    // 30 of 100, the other positions at 0.
    if (Found->Step >= 0) UpdateProgress(Found->Step, QString(), 100, Found->BarPosition);
    if (Found->Cancel >= 0) CancelButton->setEnabled(Found->Cancel == 1);
    if (Found->Info) ShowInformation(QString::fromLatin1(Found->Info));
  }
  // UpdateProgress has just given the clock 0 of 100 from the table; this replaces it with 0 of 0,
  // as the search has not reported a real total yet. At other positions the clock is stopped
  // before the label is cleared, so that no old time stays on the page.
  if (Position == jpSearchLostVolumes) {
    FTimeLeft->Keep(FStartTick, 0, 0);
    FTimeLeft->Show();
  } else {
    FTimeLeft->Stop();
    CommentLabel->clear();
  }
}

// Called for the client's reports and by Init for a position's first display. Maximum and Position
// share one unit, and their ratio gives the filled part of the bar.
void TfrProgress::UpdateProgress(int32_t Step, const QString&, int64_t Maximum, int64_t Position) {
  // The label is rewritten on a new step, not on each report. Position 0 is let through as well,
  // because FLastStep starts at 0 and a first report with step 0 would otherwise look unchanged.
  if (Step != FLastStep || Position == 0) {
    StepLabel->setText(StepText(Step));
    FLastStep = Step;
  }
  // Maximum and area change together between BeginUpdate and EndUpdate, so that the bar is not
  // left with a new maximum and the old position, such as 30 of 5000 after 30 of 100.
  ProgressBar->BeginUpdate();
  ProgressBar->SetMax(Maximum);
  ProgressBar->SetAreaMin(0);
  ProgressBar->SetAreaMax(Position);
  ProgressBar->EndUpdate();
  if (FJobPosition == jpSearchLostVolumes) {
    FTimeLeft->Keep(FStartTick, Position, Maximum);
    FTimeLeft->Show();
  }
}

// Asks before anything is stopped, and does nothing until Init has supplied a client. PauseJob()
// is evaluated as an argument, thus before OpenQuestion opens the box.
void TfrProgress::CancelButtonClick() {
  if (!FClient) return;
  TKWClient* Client = FClient;
  const QString Caption = QString::fromStdString(ApplicationTitle());
  // Taken once at the click, so that the buttons offered and the meaning of the answer agree: Yes
  // means cancel in the ordinary question, but go on with the collected data in the lost-partition
  // one.
  const bool Lost = FJobPosition == jpSearchLostVolumes;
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
    // Yes ends the search step and keeps its data, No cancels the job, and Cancel or closing the
    // box lets the search run on. After Yes or No the button is disabled, so that a second click
    // cannot send another request for the same search.
    if (Answer == QMessageBox::Yes) Client->SkipJobStep();
    if (Answer == QMessageBox::No) Client->CancelJob();
    if (Answer == QMessageBox::Yes || Answer == QMessageBox::No) CancelButton->setEnabled(false);
  }, PauseJob());
}

void TfrProgress::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  FrameResize();
}

// Places the widgets from the bottom up, each from the one before: Cancel, bar, then the lines
// around the bar. At 96 pixels per inch a page of 600 by 400 puts Cancel at 471, 353 and the 23
// pixel bar at y 314 with a width of 568.
void TfrProgress::FrameResize() {
  // Margins scale with the screen: 16 pixels at 96 per inch become 24 at 144, and Half becomes 12.
  const int M = 16 * ScreenPixelsPerInch() / 96;
  const int Half = M / 2;
  const int W = width(), H = height();
  CancelButton->move(W - M - CancelButton->width(), H - M - CancelButton->height());
  ProgressBar->setGeometry(M, CancelButton->y() - M - ProgressBar->height(), W - 2 * M, ProgressBar->height());
  const int LineHeight = StepLabel->fontMetrics().height();
  StepLabel->setGeometry(M, ProgressBar->y() - Half - LineHeight, W - 2 * M, LineHeight);
  CommentLabel->setGeometry(M, ProgressBar->y() + ProgressBar->height() + Half, W - 2 * M, LineHeight);
  InfoBevel->setGeometry(InfoBevel->x(), InfoBevel->y(), W - M - InfoBevel->x(), InfoBevel->height());
  // On a very narrow page no width is left for the line, so the text gets at least 1 pixel; Qt
  // does not accept a negative fixed width.
  InfoTextLabel->setFixedWidth(InfoBevel->width() > 0 ? InfoBevel->width() : 1);
  InfoTextLabel->adjustSize();
}

}  // namespace kw
