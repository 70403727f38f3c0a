#include "shell/UfrModuleDownload.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "controls/KWGraphics.h"
#include "controls/KWNotice.h"
#include "shell/KWInstance.h"
#include "shell/KWModuleSetup.h"
#include "shell/UdmResources.h"

namespace kw::shell {

namespace {

QString Name(uint8_t Row) { return QString::fromStdString(Modules[Row].DisplayName); }

// The freedesktop picture that stands for each recovery kind.
QImage ThemeLogo(int Index) {
  static const char* const names[] = {"drive-harddisk", "user-trash", "media-optical", "mail-unread",
                                      "camera-photo",   "computer",   "applications-system"};
  kw::UseDesktopIconTheme();
  const QIcon icon = QIcon::fromTheme(names[Index >= 0 && Index < 7 ? Index : 0]);
  return icon.pixmap(96, 96).toImage();
}

}  // namespace

TLogoSource& ModuleLogoSource() {
  static TLogoSource source = ThemeLogo;
  return source;
}

TfrBaseWithLogo::TfrBaseWithLogo(QWidget* Parent) : TfrBaseFrame(Parent) {
  auto* column = new QVBoxLayout(this);
  const int m = 16 * logicalDpiX() / 96;
  column->setContentsMargins(m, m, m, m);
  LogoImage = new QLabel(this);
  LogoImage->setObjectName("LogoImage");
  TextLabel = new QLabel(this);
  TextLabel->setObjectName("TextLabel");
  PromptLabel = new QLabel(this);
  PromptLabel->setObjectName("PromptLabel");
  for (QLabel* l : {LogoImage, TextLabel, PromptLabel}) l->setAlignment(Qt::AlignCenter);
  TextLabel->setWordWrap(true);
  PromptLabel->setWordWrap(true);
  QFont bold = TextLabel->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  TextLabel->setFont(bold);
  column->addStretch(2);
  column->addWidget(LogoImage);
  column->addSpacing(12);
  column->addWidget(TextLabel);
  column->addWidget(PromptLabel);
  Content = new QVBoxLayout;
  column->addLayout(Content, 3);
}

// A page without buttons keeps its texts in the upper middle, as the pages with buttons do.
void TfrBaseWithLogo::HoldTextsUp() {
  if (Content->isEmpty()) Content->addStretch();
}

void TfrBaseWithLogo::Setup(uint8_t ARow, const QString& Text, const QString& Prompt) {
  const QImage logo = ModuleLogoSource()(Modules[ARow].LogoIndex);
  LogoImage->setPixmap(QPixmap::fromImage(logo));
  LogoImage->setFixedHeight(logo.height());
  TextLabel->setText(Text);
  PromptLabel->setText(Prompt);
  PromptLabel->setVisible(!Prompt.isEmpty());
}

bool TfrModuleNotAvailable::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  HoldTextsUp();
  QString prompt;
  if (ARow == 1) prompt = "The Partition Recovery module also finds deleted files and can serve instead.";
  if (ARow == 4)
    prompt = "The Deleted File Recovery and Partition Recovery modules also find photos and music and can serve instead.";
  Setup(ARow, QString("%1 module is not available for download at this moment.").arg(Name(ARow)), prompt);
  return true;
}

bool TfrDownloadInProgress::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  HoldTextsUp();
  Setup(ARow, QString("Module %1 comes with another module you are downloading right now.").arg(Name(ARow)), "");
  return true;
}

TfrModuleNotInstalled::TfrModuleNotInstalled(QWidget* Parent) : TfrBaseWithLogo(Parent) {
  YesButton = new QPushButton("Yes, Install Module.", this);
  YesButton->setObjectName("YesButton");
  Content->addStretch();
  Content->addWidget(YesButton, 0, Qt::AlignHCenter);
  Content->addStretch();
  connect(YesButton, &QPushButton::clicked, this, [this] {
    if (OnInstall) OnInstall(this);
  });
}

bool TfrModuleNotInstalled::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  Setup(ARow, QString("%1 module is not installed.").arg(Name(ARow)),
        "Would you like to download and install this module now?");
  return true;
}

TfrNewVersion::TfrNewVersion(QWidget* Parent) : TfrBaseWithLogo(Parent) {
  YesButton = new QPushButton("Yes, Install.", this);
  NoButton = new QPushButton("No. Not this time.", this);
  YesButton->setObjectName("YesButton");
  NoButton->setObjectName("NoButton");
  auto* row = new QHBoxLayout;
  row->setSpacing(20);
  row->addStretch();
  row->addWidget(YesButton);
  row->addWidget(NoButton);
  row->addStretch();
  Content->addStretch();
  Content->addLayout(row);
  Content->addStretch();
  connect(YesButton, &QPushButton::clicked, this, [this] {
    if (OnInstall) OnInstall(this);
  });
  connect(NoButton, &QPushButton::clicked, this, [this] {
    if (OnDecline) OnDecline(this);
  });
}

bool TfrNewVersion::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  const int32_t* v = Modules[ARow].LatestVersion;
  Setup(ARow,
        QString("A newer version of the %1 module is available (version %2.%3.%4).")
            .arg(Name(ARow)).arg(v[0]).arg(v[1]).arg(v[2]),
        "Would you like to download and install this free upgrade now?");
  return true;
}

TfrModuleDownload::TfrModuleDownload(QWidget* Parent) : TfrBaseWithLogo(Parent) {
  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setTextVisible(false);
  TimeLabel = new QLabel("Estimated Time Left: Calculating...", this);
  TimeLabel->setObjectName("TimeLabel");
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  // M (16 pixels at 96 dots per inch) between the bar and the button line, as around the page.
  const int m = 16 * logicalDpiX() / 96;
  Content->setSpacing(0);
  Content->addStretch();
  Content->addWidget(ProgressBar);
  Content->addSpacing(m);
  auto* row = new QHBoxLayout;
  row->addWidget(TimeLabel, 1);
  row->addWidget(CancelButton);
  Content->addLayout(row);
  connect(CancelButton, &QPushButton::clicked, this, &TfrModuleDownload::CancelClicked);
  ProgramFolder = ShellFolder();
  // Over the window, not the page: the page may go as soon as the failure is told.
  ShowError = [this](const QString& Text) {
    ShowNotice(window(), QMessageBox::Critical, ApplicationTitleText(), Text);
  };
}

TfrModuleDownload::~TfrModuleDownload() { StopWorker(); }

void TfrModuleDownload::StopWorker() {
  if (FSetup) FSetup->Cancel();
  if (FWorker.joinable()) FWorker.join();
}

bool TfrModuleDownload::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  Setup(ARow, QString("Downloading %1 module...").arg(Name(ARow)), "");
  ProgressBar->setRange(0, 1);
  ProgressBar->setValue(0);
  RequestActivate();
  return true;
}

void TfrModuleDownload::Activate() {
  if (FWorker.joinable()) return;
  Finished = false;
  StartTick = std::chrono::steady_clock::now();
  FSetup = std::make_unique<TModuleSetup>(Modules[Row], ProgramFolder, ShellIniFileName());
  // Reports reach the page on its own thread; a page already gone drops them with itself.
  FSetup->OnProgress = [this](uint64_t Position, uint64_t Total) {
    QMetaObject::invokeMethod(this, [this, Position, Total] { Progress(Position, Total); }, Qt::QueuedConnection);
    return true;
  };
  TModuleSetup* setup = FSetup.get();
  FWorker = std::thread([this, setup] {
    std::string error;
    const bool ok = setup->Run(error);
    const std::string detail = setup->Detail;
    QMetaObject::invokeMethod(this, [this, ok, error, detail] { Done(ok, error, detail); }, Qt::QueuedConnection);
  });
}

void TfrModuleDownload::Progress(uint64_t Position, uint64_t TotalSize) {
  if (Finished) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - StartTick).count();
  const std::string left = ModuleTimeLeftText(uint32_t(std::min<int64_t>(elapsed, UINT32_MAX)), Position, TotalSize);
  if (!left.empty()) TimeLabel->setText(QString::fromStdString(left));
  // Kilobytes, so that sizes past 2 GB still fit the bar's range.
  ProgressBar->setRange(0, int(std::min<uint64_t>(std::max<uint64_t>(TotalSize / 1024, 1), INT32_MAX)));
  ProgressBar->setValue(int(std::min<uint64_t>(Position / 1024, INT32_MAX)));
}

void TfrModuleDownload::Done(bool Ok, const std::string& ErrorText, const std::string& Detail) {
  if (FWorker.joinable()) FWorker.join();
  emit workerEnded();
  if (Finished) return;
  Finished = true;
  // Nothing is left to cancel: the download's end answers the question.
  if (CancelQuestion) CancelQuestion->close();
  ErrorDetail = Detail;
  if (Ok) {
    ReloadInstalledModules();
    if (OnSuccess) OnSuccess(this);
    return;
  }
  ShowError(QString::fromStdString(ErrorText.empty() ? std::string(SetupRetrieveFailedText) : ErrorText));
  if (OnFailure) OnFailure(this);
}

void TfrModuleDownload::CancelClicked() {
  if (Finished || CancelQuestion) return;
  auto* Box = new QMessageBox(QMessageBox::Question, ApplicationTitleText(), "Cancel download?",
                              QMessageBox::Yes | QMessageBox::No, this);
  Box->setObjectName("dlgCancelDownload");
  Box->button(QMessageBox::Yes)->setObjectName("btnYes");
  Box->button(QMessageBox::No)->setObjectName("btnNo");
  Box->setAttribute(Qt::WA_DeleteOnClose);
  // Only Yes cancels; a question the download's end closed finds the page finished.
  connect(Box, &QMessageBox::finished, this, [this, Box] {
    if (Finished || Box->clickedButton() != Box->button(QMessageBox::Yes)) return;
    Finished = true;
    if (FSetup) FSetup->Cancel();
    if (OnFailure) OnFailure(this);
  });
  CancelQuestion = Box;
  OpenModal(Box);
}

void TfrModuleDownload::Release() {
  Finished = true;
  if (CancelQuestion) CancelQuestion->close();
  if (FSetup) FSetup->Cancel();
  TfrBaseFrame::Release();
}

}  // namespace kw::shell
