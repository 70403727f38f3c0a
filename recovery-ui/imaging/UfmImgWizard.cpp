/*
 * Runs one dialog for three jobs: opening a disk image, correcting one and copying a disk. The
 * buttons act on the job and the current page number, which must match the page shown, because
 * handlers cast the page by that number. Open and correct go from a welcome page to a file page,
 * where a trial open leads to the done page, directly or through a page for choosing slices. The
 * file name and slices live in the wizard, as each page is deleted when the next appears. Copying
 * has its own handlers.
 */
#include "recovery-ui/imaging/UfmImgWizard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "recovery-ui/UdmCommon.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "recovery-ui/imaging/UfriwSelectSlices.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace fs = std::filesystem;

namespace {

const char* const SOpenTitle = "Open Disk Image Wizard";
const char* const SCorrectTitle = "Correct Disk Image";
const char* const SCopyTitle = "Disk Copy Wizard";

bool IsOwnImage(const std::string& FileName) {
  return QString::fromStdString(fs::path(FileName).extension().string()).compare(QLatin1String(DiskImageFileExtension),
                                                                                Qt::CaseInsensitive) == 0;
}

QString NotAnImage(const std::string& FileName) {
  return QStringLiteral("Cannot open file \"%1\", or this is not a disk image file").arg(QString::fromStdString(FileName));
}

// Compares FMainFile as an exact string, so one file reached through two path spellings counts as
// two images. Items that are not disk images fail the cast and are skipped.
bool AlreadyListed(TDrives* Drives, const std::string& DeviceName) {
  for (Integer i = 0; i < Drives->GetCount(); ++i)
    if (auto* I = dynamic_cast<TST_DiskImage*>(Drives->GetItem(i)); I && I->FMainFile == DeviceName) return true;
  return false;
}

}  // namespace

// An own image goes by its plain file name; any other file gets the raw reader's device name,
// which the reader lookup and the drive list expect.
std::string TfmImgWizard::ImageDeviceName(const std::string& FileName) {
  return IsOwnImage(FileName) ? FileName : TRawDiskImageReader::DeviceNameFor(FileName);
}

QString TfmImgWizard::FileProblem(const std::string& FileName) {
  const QString Name = QString::fromStdString(FileName);
  std::error_code E;
  const fs::file_status S = fs::status(FileName, E);
  if (FileName.empty()) return QStringLiteral("Select Disk Image file name please.");
  if (E || !fs::exists(S)) return QStringLiteral("File \"%1\" does not exist.").arg(Name);
  if (fs::is_directory(S)) return NotAnImage(FileName);
  if (access(FileName.c_str(), R_OK) != 0)
    return QStringLiteral("Cannot open file \"%1\": you have no permission to read it.").arg(Name);
  // A dump shorter than one sector holds no disk; our images' descriptors are small text files.
  if (!IsOwnImage(FileName) && fs::is_regular_file(S) && fs::file_size(FileName, E) < 512) return NotAnImage(FileName);
  return QString();
}

TfmImgWizard::TfmImgWizard(TImgWizardKind Kind, TDrives* Drives, TST_DiskImage* DiskImage, QWidget* Parent)
    : TfmBaseDlg(Parent), FKind(Kind), FDrives(Drives), FDiskImage(DiskImage) {
  setObjectName(QStringLiteral("fmImgWizard"));
  setWindowTitle(Title());
  QPalette P = palette();
  P.setColor(QPalette::Window, QColor(251, 252, 253));
  setPalette(P);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(0, 0, 0, 0);
  Root->setSpacing(0);
  FramesPanel = new QWidget(this);
  FramesPanel->setObjectName(QStringLiteral("FramesPanel"));
  FramesPanel->setMinimumSize(500, 295);
  auto* Frames = new QVBoxLayout(FramesPanel);
  Frames->setContentsMargins(0, 0, 0, 0);
  Root->addWidget(FramesPanel, 1);
  auto* Panel1 = new QWidget(this);
  Panel1->setFixedHeight(44);
  auto* Buttons = new QHBoxLayout(Panel1);
  Buttons->setContentsMargins(8, 6, 12, 8);
  Buttons->addStretch(1);
  auto Make = [&](const char* Name, const char* Caption) {
    auto* B = new TqmButton(Panel1);
    B->setObjectName(QLatin1String(Name));
    B->setText(QString::fromUtf8(Caption));
    B->SetqmStyle(dmCommon()->ButtonStyle);
    B->setFixedSize(86, 29);
    Buttons->addWidget(B);
    return B;
  };
  ButtonBack = Make("ButtonBack", "< Back");
  ButtonNext = Make("ButtonNext", "Next >");
  Buttons->addSpacing(8);
  ButtonCancel = Make("ButtonCancel", "Cancel");
  Root->addWidget(Panel1);
  connect(ButtonBack, &QPushButton::clicked, this, &TfmImgWizard::ButtonBackClick);
  connect(ButtonNext, &QPushButton::clicked, this, &TfmImgWizard::ButtonNextClick);
  connect(ButtonCancel, &QPushButton::clicked, this, &TfmImgWizard::ButtonCancelClick);
  // A disk copy shows no page here; Create calls PrepareCopy for it, which can still refuse.
  if (Kind == iwkCorrectImage)
    ShowCorrectImagePage(0);
  else if (Kind == iwkOpenImage)
    ShowOpenImagePage(0);
}

QString TfmImgWizard::Title() const {
  return QString::fromLatin1(FKind == iwkCorrectImage ? SCorrectTitle : FKind == iwkDiskCopy ? SCopyTitle : SOpenTitle);
}

TfmImgWizard::~TfmImgWizard() = default;

// Returns null without a drive list or when PrepareCopy refuses; the unique_ptr then frees the
// wizard. On success the caller gets the bare pointer.
TfmImgWizard* TfmImgWizard::Create(TImgWizardKind Kind, TDrives* Drives, const TItemID& ItemId,
                                   TST_DiskImage* DiskImage, QWidget* Parent) {
  if (!Drives) return nullptr;
  auto Wizard = std::make_unique<TfmImgWizard>(Kind, Drives, DiskImage, Parent);
  if (Kind == iwkDiskCopy && !Wizard->PrepareCopy(ItemId)) return nullptr;
  return Wizard.release();
}

// Done hears the result when the dialog finishes, with true for acceptance, and can read the
// wizard then. A null return means Done will not be called.
TfmImgWizard* TfmImgWizard::Open(TImgWizardKind Kind, TDrives* Drives, const TItemID& ItemId, TST_DiskImage* DiskImage,
                                 QWidget* Parent, TDone Done) {
  TfmImgWizard* Wizard = Create(Kind, Drives, ItemId, DiskImage, Parent);
  if (!Wizard) return nullptr;
  OpenWindowModal(Wizard, [Wizard, Done = std::move(Done)](int Result) {
    if (Done) Done(*Wizard, Result == QDialog::Accepted);
  });
  return Wizard;
}

namespace {

QString SlicesNotWritten(const std::string& Image) {
  return QStringLiteral("The list of the image's slices could not be written into %1.").arg(QString::fromStdString(Image));
}

}  // namespace

// A closing or hidden wizard is no visible window for a box to sit on, so the parent carries it
// instead.
void TfmImgWizard::Error(const QString& Text, const QString& Caption) {
  QWidget* Over = FClosing || !isVisible() ? parentWidget() : this;
  OpenWindowModal(new QMessageBox(QMessageBox::Critical, Caption, Text, QMessageBox::Ok, Over), {});
}

void TfmImgWizard::Ask(const QString& Text, const QString& Caption, std::function<void()> Yes) {
  auto* Box = new QMessageBox(QMessageBox::Question, Caption, Text, QMessageBox::Yes | QMessageBox::No, this);
  OpenWindowModal(Box, [Box, Yes = std::move(Yes)](int) {
    if (Box->standardButton(Box->clickedButton()) == QMessageBox::Yes) Yes();
  });
}

// The old page is deleted at once, so a caller must take what it needs from it before switching.
// Updates stay off during the exchange so that no half-changed panel is painted.
void TfmImgWizard::ShowPage(QWidget* NewPage) {
  FramesPanel->setUpdatesEnabled(false);
  delete FPage;
  FPage = NewPage;
  FramesPanel->layout()->addWidget(NewPage);
  NewPage->show();
  FramesPanel->setUpdatesEnabled(true);
  FramesPanel->update();
}

void TfmImgWizard::SetNextEnabled(bool Value) { ButtonNext->setEnabled(Value); }

// Back works on pages 1 and 2. Next is off on page 2 until the slices page enables it through its
// callback, and on page 3 it becomes Finish, with Cancel off.
void TfmImgWizard::ShowOpenImagePage(int N) {
  switch (N) {
    case 0: ShowPage(new TfriwosWelcome(FramesPanel)); break;
    case 1: {
      auto* Page = new TfriwSelectFile(FramesPanel);
      Page->SetFileName(QString::fromStdString(FFileName));
      ShowPage(Page);
      Page->FileNameEdit->setFocus();
      break;
    }
    case 2: ShowPage(new TfriwSelectSlices(FramesPanel)); break;
    default: ShowPage(new TfriwosDone(FramesPanel)); break;
  }
  FPageNumber = N;
  ButtonBack->setEnabled(N == 1 || N == 2);
  ButtonNext->setEnabled(N != 2);
  ButtonCancel->setEnabled(N != 3);
  ButtonNext->setText(N == 3 ? QStringLiteral("Finish") : QStringLiteral("Next >"));
}

void TfmImgWizard::ShowCorrectImagePage(int N) {
  switch (N) {
    case 0: ShowPage(new TfriwcrsWelcome(FramesPanel)); break;
    case 1: {
      auto* Page = new TfriwcrsSelectFile(FramesPanel);
      Page->SetFileName(QString::fromStdString(FFileName));
      ShowPage(Page);
      break;
    }
    case 2: ShowPage(new TfriwSelectSlices(FramesPanel)); break;
    default: ShowPage(new TfriwcrsDone(FramesPanel)); break;
  }
  FPageNumber = N;
  ButtonBack->setEnabled(N == 1 || N == 2);
  ButtonNext->setEnabled(N != 2);
  ButtonCancel->setEnabled(N != 3);
  ButtonNext->setText(N == 3 ? QStringLiteral("Finish") : QStringLiteral("Next >"));
}

// Opens the image as a trial and returns the number of the page to show: 3 when it opens, 2 when
// the slices must be chosen by hand, -1 after an error box, which keeps the current page. The
// reader is dropped on return; only FSliceFiles stays, for the slices page.
int TfmImgWizard::TryOpen(bool IgnoreErrors) {
  const QString Caption = QString::fromLatin1(FKind == iwkCorrectImage ? SCorrectTitle : SOpenTitle);
  if (const QString Problem = FileProblem(FFileName); !Problem.isEmpty()) {
    Error(Problem, Caption);
    return -1;
  }
  const std::string Device = ImageDeviceName(FFileName);
  const TDiskImageReaderClass* Class = GetDiskImageReaderClass(Device);
  std::string Reason;
  FSliceFiles.clear();
  if (!Class || !Class->ReadFilesList(Device, FSliceFiles, Reason)) {
    Error(NotAnImage(FFileName), Caption);
    return -1;
  }
  try {
    std::unique_ptr<TAbstractDiskImageReader> Reader = Class->Create(FSliceFiles, IgnoreErrors);
    if (!Reader) throw EDiskImageOpenError("The disk image holds no sectors.");
    if (!IgnoreErrors) CheckDiskImageEnds(*Reader);
    return 3;
  } catch (const std::exception& E) {
    // A failure of this class leads to the slices page, whose result ReplaceFilesList can write
    // back; any other class gets the error box with the reason.
    if (Class == &TDiskImageReader::Class) return 2;
    Error(NotAnImage(FFileName) + QStringLiteral("\n\n") + QString::fromStdString(E.what()), Caption);
    return -1;
  }
}

void TfmImgWizard::ButtonNextClick() {
  if (FKind == iwkDiskCopy) return DiskCopyNext();
  if (FKind == iwkOpenImage) {
    switch (FPageNumber) {
      case 0: ShowOpenImagePage(1); break;
      case 1: {
        FFileName = static_cast<TfriwSelectFile*>(FPage)->FileName().toStdString();
        const int Next = TryOpen(false);
        if (Next == 3) {
          const std::string Device = ImageDeviceName(FFileName);
          if (!AlreadyListed(FDrives, Device)) FDrives->AddDiskImage(Device, false);
          ShowOpenImagePage(3);
        } else if (Next == 2) {
          ShowOpenImagePage(2);
          // Init must follow the switch: showing page 2 turns Next off, which would overwrite a
          // state the page had already reported through this callback.
          static_cast<TfriwSelectSlices*>(FPage)->Init(FFileName, FSliceFiles,
                                                       [this](bool V) { SetNextEnabled(V); }, false);
        }
        break;
      }
      case 2: {
        auto* Page = static_cast<TfriwSelectSlices*>(FPage);
        if (!Page->Valid()) break;
        FSliceFiles = Page->SliceFiles();
        // The slices are written before the drive list changes, so a failed write keeps the page
        // open and adds no image.
        if (!TDiskImageReader::ReplaceFilesList(FFileName, FSliceFiles)) {
          Error(SlicesNotWritten(FFileName), windowTitle());
          break;
        }
        if (!AlreadyListed(FDrives, FFileName)) FDrives->AddDiskImage(FFileName, Page->IgnoreErrors());
        ShowOpenImagePage(3);
        break;
      }
      default: FClosing = true; accept(); break;
    }
    return;
  }
  switch (FPageNumber) {
    case 0:
      if (FDiskImage) FFileName = FDiskImage->FMainFile;
      ShowCorrectImagePage(1);
      break;
    case 1: {
      auto* Page = static_cast<TfriwcrsSelectFile*>(FPage);
      // Removal needs no file, so it is settled before the name is read and checked, and the done
      // page is told that nothing was opened.
      if (Page->RemoveChosen()) {
        if (FDiskImage) FDrives->RemoveDiskImage(FDiskImage);
        ShowCorrectImagePage(3);
        static_cast<TfriwcrsDone*>(FPage)->SetOpened(false);
        break;
      }
      FFileName = Page->FileName().toStdString();
      // The image's own setting is kept, so one that was opened despite integrity errors is tried
      // by the same rule; without an image the check is strict.
      const bool Ignore = FDiskImage && FDiskImage->FIgnoreIntegrityErrors;
      const int Next = TryOpen(Ignore);
      if (Next == 3) {
        if (FDiskImage) FDiskImage->FMainFile = ImageDeviceName(FFileName);
        ShowCorrectImagePage(3);
        static_cast<TfriwcrsDone*>(FPage)->SetOpened(true);
      } else if (Next == 2) {
        ShowCorrectImagePage(2);
        static_cast<TfriwSelectSlices*>(FPage)->Init(FFileName, FSliceFiles, [this](bool V) { SetNextEnabled(V); },
                                                     Ignore);
      }
      break;
    }
    case 2: {
      auto* Page = static_cast<TfriwSelectSlices*>(FPage);
      if (!Page->Valid()) break;
      FSliceFiles = Page->SliceFiles();
      if (!TDiskImageReader::ReplaceFilesList(FFileName, FSliceFiles)) {
        Error(SlicesNotWritten(FFileName), windowTitle());
        break;
      }
      if (FDiskImage) {
        FDiskImage->FMainFile = FFileName;
        FDiskImage->FIgnoreIntegrityErrors = Page->IgnoreErrors();
      }
      ShowCorrectImagePage(3);
      static_cast<TfriwcrsDone*>(FPage)->SetOpened(true);
      break;
    }
    default: FClosing = true; accept(); break;
  }
}

// Going back from page 1 drops the file name when opening but keeps it when correcting. Going back
// from page 2 drops the slices, which TryOpen reads afresh.
void TfmImgWizard::ButtonBackClick() {
  if (FKind == iwkDiskCopy) return DiskCopyBack();
  if (FPageNumber == 1) {
    if (FKind == iwkOpenImage) {
      FFileName.clear();
      ShowOpenImagePage(0);
    } else {
      ShowCorrectImagePage(0);
    }
  } else if (FPageNumber == 2) {
    FSliceFiles.clear();
    if (FKind == iwkOpenImage)
      ShowOpenImagePage(1);
    else
      ShowCorrectImagePage(1);
  }
}

void TfmImgWizard::ButtonCancelClick() { reject(); }

// Cancel and the window's close button both end here. A closing wizard goes straight to the base,
// a copy on page 4 is handed to CancelCopy, a done page is accepted, and the rest ask first.
void TfmImgWizard::reject() {
  if (FClosing) return TfmBaseDlg::reject();
  if (FKind == iwkDiskCopy && FPageNumber == 4) return CancelCopy();
  if (LastPage()) {
    // Closing a done page counts as success.
    FClosing = true;
    accept();
    return;
  }
  Ask(QStringLiteral("Close Wizard?"), windowTitle(), [this] {
    // The answer comes through a callback, so the wizard may already be closing by another route,
    // and a second close must not follow.
    if (FClosing) return;
    FClosing = true;
    TfmBaseDlg::reject();
  });
}

// The event is refused so that the window stays until reject decides; otherwise it could vanish
// before the question is answered.
void TfmImgWizard::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  reject();
}

}  // namespace kw::drisket
