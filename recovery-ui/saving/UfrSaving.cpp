/*
 * Shows a running save job: its target, the current step and file, a progress bar and a time
 * estimate, with a button to cancel. Init ties the page to a client and clears the old texts;
 * UpdateProgress then turns the job's reports into label texts and bar values. EP_SAVING_TOTAL
 * reports store the base and total that later EP_SAVING_FILE reports are added to, so a total has
 * to arrive before the files it covers. The free functions prepare text for display: a target
 * without its account part, and the message for an error code.
 */
#include "recovery-ui/saving/UfrSaving.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <mutex>

#include "engine/foundation/KWErrors.h"
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/pagebase/KWTimeLeftClock.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

std::string ShownSaveTarget(const std::string& Target) {
  // The authority runs from the scheme's "//" (or the start) to the first "/" after it; its last "@"
  // ends the user-info part.
  const size_t Scheme = Target.find("://");
  const size_t Start = Scheme == std::string::npos ? 0 : Scheme + 3;
  // Without a "/" find gives npos, the largest size_t, so min picks the length of the string.
  const size_t End = std::min(Target.find('/', Start), Target.size());
  // Searching backwards from End skips an "@" in the path, and taking the last one removes a
  // password that itself holds an "@" whole.
  const size_t At = Target.rfind('@', End == 0 ? 0 : End - 1);
  // rfind can run left past Start, so a hit before the authority is turned down here; "/home/a@b"
  // has End 0 and comes back unchanged.
  if (At == std::string::npos || At < Start || At >= End) return Target;
  return Target.substr(0, Start) + Target.substr(At + 1);
}

// Falls back to the general text of the code when there is no client, its exchanges are of another
// type, or the saver left no message.
QString JobErrorText(TKWClient* Client, int32_t Code) {
  // The saver's own words name the target and the system's reason.
  if (Code == ERROR_CANNOT_CREATE_DMG_FILE || Code == ERROR_DMG_WRITE_FAILED || Code == ERROR_CREATE_SAVE_PATH_FAILED)
    if (auto* X = Client ? dynamic_cast<TKWServerExchanges*>(Client->JobExchanges().get()) : nullptr)
      if (const std::string Text = X->LastError(); !Text.empty()) return QString::fromStdString(Text);
  return QString::fromStdString(GetErrorString(Code));
}

QString ShownSaveTarget(const TKWClient* Client) {
  if (!Client) return {};
  return QString::fromStdString(ShownSaveTarget(Client->FLastSaveTarget));
}

TfrSaving::TfrSaving(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  auto MakeLabel = [this](const char* Name) {
    auto* L = new QLabel(this);
    L->setObjectName(QString::fromLatin1(Name));
    // File names and targets are shown literally, even when they contain something that looks like
    // markup.
    L->setTextFormat(Qt::PlainText);
    return L;
  };
  TargetLabel = MakeLabel("TargetLabel");
  QFont Bold = TargetLabel->font();
  Bold.setBold(true);
  TargetLabel->setFont(Bold);
  StepLabel = MakeLabel("StepLabel");
  FileNameLabel = MakeLabel("FileNameLabel");
  CommentLabel = MakeLabel("CommentLabel");
  FTimeLeft = new TKWTimeLeftClock(this, CommentLabel);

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
  ProgressBar->SetMin(0);
  ProgressBar->SetAreaMin(0);
  ProgressBar->SetAreaMax(0);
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
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });

  resize(600, 400);
  // Qt holds back the resize event of a widget that is not yet shown, so the first layout is done
  // by hand.
  FrameResize();
}

TfrSaving::~TfrSaving() = default;

void TfrSaving::Release() {
  FTimeLeft->Stop();
  TfrBaseFrame::Release();
}

void TfrSaving::Init(TKWClient* Client) {
  FClient = Client;
  StepLabel->clear();
  FileNameLabel->clear();
  CommentLabel->clear();
  TargetLabel->setText(QStringLiteral("Saving files to: %1").arg(ShownSaveTarget(Client)));
  FStartTick = GetTickCount();
  FTimeLeft->Stop();
}

// A and B are the bar's position and end. Steps that leave Bar false change only the labels, and
// the bar keeps its last values.
void TfrSaving::UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position) {
  int64_t A = Position, B = Maximum;
  bool Bar = false;
  switch (Step) {
    case EP_SAVING_FILE:
      if (FLastStep != EP_SAVING_FILE) StepLabel->setText(QStringLiteral("Saving file:"));
      // Every report names its file: the job lets only some of a quick saving's reports through.
      if (!Comment.isEmpty()) FileNameLabel->setText(Comment);
      // Position counts within the current file: with FBase 400, FTotal 1000 and Position 50 the
      // bar stands at 450 of 1000.
      A = FBase + Position;
      // If the files outgrow the announced total, the end moves along with the position, so the
      // bar cannot overrun it.
      B = std::max(FTotal, A);
      Bar = true;
      break;
    case EP_CONNECTING_FTP:
      StepLabel->setText(QStringLiteral("Connecting to FTP host ..."));
      FileNameLabel->clear();
      break;
    case EP_CONNECTED_FTP:
      StepLabel->setText(QStringLiteral("Connected to FTP host."));
      FileNameLabel->clear();
      break;
    case EP_CREATING_FOLDER:
      if (FLastStep != EP_CREATING_FOLDER) StepLabel->setText(QStringLiteral("Creating folder:"));
      FileNameLabel->setText(Comment);
      break;
    case EP_SAVING_TOTAL:
      // A total at position 0 marks the start of the data, so time spent connecting or preparing
      // before it does not distort the estimate.
      if (Position == 0) FStartTick = GetTickCount();
      FTotal = Maximum;
      FBase = Position;
      Bar = true;
      break;
    case EP_SERVER_PREPARING:
      StepLabel->setText(QStringLiteral("Kestrelwyn server is preparing to start saving ..."));
      FileNameLabel->clear();
      break;
    default:
      StepLabel->clear();
      FileNameLabel->clear();
      break;
  }
  if (Bar) {
    ProgressBar->BeginUpdate();
    ProgressBar->SetMax(B);
    ProgressBar->SetAreaMax(A);
    ProgressBar->EndUpdate();
    const uint32_t Now = GetTickCount();
    // The clock gets every report with a nonzero end, but the shown estimate changes at most once
    // a second to stay readable.
    if (B > 0) {
      FTimeLeft->Keep(FStartTick, A, B);
      if (Now - FLastEstimateTick >= 1000) {
        FTimeLeft->Show();
        FLastEstimateTick = Now;
      }
    }
  }
  FLastStep = Step;
}

void TfrSaving::CancelButtonClick() {
  if (!FClient) return;
  TKWClient* Client = FClient;
  auto* Box = new QMessageBox(QMessageBox::Question, QString::fromStdString(ApplicationTitle()),
                              QStringLiteral("Are you sure you want to Cancel saving?"),
                              QMessageBox::Yes | QMessageBox::No, this);
  Box->setObjectName("CancelQuestion");
  // The job's answer flags stay as they are while the user decides.
  OpenQuestion(Box, [this, Client](int Answer) {
    if (Answer != QMessageBox::Yes) return;
    Client->CancelJob();
    CancelButton->setEnabled(false);
  }, PauseJob());
}

void TfrSaving::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  FrameResize();
}

// Lays the page out from the bottom up, each row placed from the one below it, so the order of the
// calls matters. At 96 pixels per inch and 600 x 400, M is 8, a button 31 high sits at y 361 and
// the 23 high bar at 330; CommentLabel then starts at 361, level with the button.
void TfrSaving::FrameResize() {
  const int M = 8 * ScreenPixelsPerInch() / 96;
  const int W = width(), H = height();
  CancelButton->move(W - M - CancelButton->width(), H - M - CancelButton->height());
  ProgressBar->setGeometry(M, CancelButton->y() - M - ProgressBar->height(), W - 2 * M, ProgressBar->height());
  const int Line = StepLabel->fontMetrics().height();
  CommentLabel->setGeometry(M, ProgressBar->y() + ProgressBar->height() + M, W - 2 * M, Line);
  FileNameLabel->setGeometry(M, ProgressBar->y() - M - Line, W - 2 * M, Line);
  StepLabel->setGeometry(M, FileNameLabel->y() - M - Line, W - 2 * M, Line);
  const int TargetLine = TargetLabel->fontMetrics().height();
  TargetLabel->setGeometry(M, StepLabel->y() - 2 * M - TargetLine, W - 2 * M, TargetLine);
}

}  // namespace kw::drisket
