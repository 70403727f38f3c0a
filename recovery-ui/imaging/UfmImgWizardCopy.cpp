// The copy kind of the disk image wizard: its page sequence, the checks before the copy starts, and the
// answers to the copy's end.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <filesystem>

#include "engine/devices/KWDiskImages.h"
#include "engine/foundation/KWUtils.h"
#include "platform/KWDeviceIO.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"
#include "recovery-ui/imaging/UfriwcsProgress.h"

namespace kw::drisket {

namespace {
const char* const SCopyTitle = "Disk Copy Wizard";

QString CopyCaption() { return QString::fromLatin1(SCopyTitle); }

// A bare file name has an empty parent path, so it maps to "." and the checks look at the current
// directory: "disk.kwi" gives ".", while "/home/u/disk.kwi" gives "/home/u".
std::string FolderOf(const std::string& FileName) {
  const std::filesystem::path P = std::filesystem::path(FileName).parent_path();
  return P.empty() ? std::string(".") : P.string();
}
}  // namespace

// Accepts 0 to 3. The message names only three levels because 0 means no compression, which the
// destination page returns when its compression box is off.
QString TfmImgWizard::CompressionProblem(int Compression) {
  if (Compression < 0 || Compression > 3)
    return QStringLiteral("Compression level %1 is unknown: choose Fastest, Normal or Maximum.").arg(Compression);
  return QString();
}

// Zero means one unsplit image and passes. The minimum grows with the sector size, and a sector
// size below 512 counts as 512; a negative slice size falls below the minimum and is refused.
QString TfmImgWizard::SliceSizeProblem(int64_t SliceSize, Cardinal SectorSize) {
  if (SliceSize == 0) return QString();
  // A slice must take at least one block after its header and index, or the writer would make empty slices.
  const int64_t Least = int64_t(SECTORS_PER_COMPRESSION_BLOCK) * std::max<Cardinal>(SectorSize, 512) + 2048;
  if (SliceSize < Least)
    return QStringLiteral("Maximum size of a slice file must be at least %1 bytes.").arg(GroupedNumber(Least));
  return QString();
}

// Both ends are inclusive. With 1,000 sectors, 0 - 999 is the whole disk, 5 - 5 is a single sector
// and 0 - 1000 is refused; with a count of 0 no region passes. The bounds are tested first, so the
// order message speaks only of sectors that exist.
QString TfmImgWizard::RegionProblem(int64_t StartSector, int64_t LastSector, int64_t SectorsCount) {
  if (StartSector < 0 || LastSector < 0 || StartSector >= SectorsCount || LastSector >= SectorsCount)
    return QStringLiteral("The region %1 - %2 lies outside the disk: its sectors are 0 - %3.")
        .arg(GroupedNumber(StartSector), GroupedNumber(LastSector), GroupedNumber(SectorsCount - 1));
  if (StartSector > LastSector)
    return QStringLiteral("Start sector %1 lies after last sector %2.").arg(GroupedNumber(StartSector), GroupedNumber(LastSector));
  return QString();
}

QString TfmImgWizard::DestinationProblem(const std::string& FileName) const {
  const std::string Folder = FolderOf(FileName);
  std::error_code E;
  // The error_code overload returns false instead of throwing, so a folder that cannot be examined
  // gets the same answer as a missing one.
  if (!std::filesystem::is_directory(Folder, E))
    return QStringLiteral("Folder \"%1\" does not exist.").arg(QString::fromStdString(Folder));
  if (std::filesystem::is_directory(FileName, E))
    return QStringLiteral("Cannot create file %1.").arg(QString::fromStdString(FileName));
  // The folder is compared, not the file, because the image need not exist yet. A partial overlap
  // is refused like a full match, or the copy could write to the disk it is reading.
  const Integer Same = FDrives->ComparePathWithDrive(Folder, FDeviceIndex);
  if (Same == DRCMP_SAME || Same == DRCMP_INTERSECTION)
    return QStringLiteral("Disk Image cannot be stored on the disk being copied. Select a folder on another disk "
                          "please.");
  return QString();
}

// Works from the stored file name, region, slice size and compression, so it is asked only at the
// summary step, once those are settled.
QString TfmImgWizard::FreeSpaceProblem() const {
  const TVolumeSpaceInfo Space = QueryVolumeSpace(FolderOf(FFileName));
  // An unknown amount of free space is not treated as a shortage: the copy may start.
  if (!Space.Ok) return QString();
  const int64_t S = std::max<Cardinal>(FDrives->GetSectorSize(FDeviceIndex), 512);
  const int64_t Bytes = (FLastSector - FStartSector + 1) * S;
  // The writer stops a slice when less than MIN_FREE_SPACE is left. Raw slices need every byte; how small a
  // compressed image gets is known only after the copy, so it needs room for one block to start.
  const int64_t Slices = FSliceSize > 0 ? Bytes / FSliceSize + 1 : 1;
  // For an uncompressed, unsplit copy of sectors 0 - 2047 at 512 bytes, Bytes is 1,048,576 and
  // Slices is 1, so Need is MIN_FREE_SPACE + 4,096 + 1,048,576 + 512. When splitting, the + 1 in
  // Slices covers a partly filled last slice and counts one too many on an exact multiple, which
  // errs towards asking for more.
  const int64_t Need = int64_t(MIN_FREE_SPACE) + 4096 +
                       (FCompression == 0 ? Bytes + Slices * 512 : int64_t(SECTORS_PER_COMPRESSION_BLOCK) * S + 1536);
  if (int64_t(Space.FreeBytes) >= Need) return QString();
  // An uncompressed copy leaves the first argument empty, so its last line would begin with a
  // space; the final replace removes it.
  return QStringLiteral("There is no enough free space on the disk to save Disk Image data.\r\n\r\n%1 %2 needed, "
                        "%3 free.")
      .arg(FCompression == 0 ? QString() : QStringLiteral("At least"),
           QString::fromStdString(FormatDriveSize(Need)), QString::fromStdString(FormatDriveSize(Int64(Space.FreeBytes))))
      .replace(QStringLiteral("\n "), QStringLiteral("\n"));
}

// The device index must be set before the first page is shown, since ShowDiskCopyPage asks for the
// disk's name by it. The region starts as the whole disk, which the area page then offers as its
// first selection.
bool TfmImgWizard::PrepareCopy(const TItemID& ItemId) {
  FDeviceIndex = ItemId.empty() ? -1 : FDrives->GetItemIndexById(ItemId);
  if (FDeviceIndex < 0) {
    Error(QStringLiteral("Select disk please."), QString::fromStdString(ApplicationTitle()));
    return false;
  }
  FStartSector = 0;
  FLastSector = FDrives->GetSectorsCount(FDeviceIndex) - 1;
  FCompression = 1;
  FSliceSize = 0;
  ShowDiskCopyPage(0);
  return true;
}

// Builds a new page on each call and fills it from the wizard's fields, so whatever was not stored
// there before the move is not shown again. Page 4 is only put up here; StartCopy sets it running.
void TfmImgWizard::ShowDiskCopyPage(int N) {
  const QString DiskName = QString::fromStdString(FDrives->GetFriendlyName(FDeviceIndex));
  switch (N) {
    case 0: {
      auto* Page = new TfriwcsWelcome(FramesPanel);
      Page->SetDiskName(DiskName);
      Page->SetAdvancedMode(FAdvancedMode);
      ShowPage(Page);
      break;
    }
    case 1: {
      auto* Page = new TfriwcsDestination(FramesPanel);
      Page->Init(FAdvancedMode, DiskName, FSliceSize, FCompression, QString::fromStdString(FFileName));
      ShowPage(Page);
      Page->FileNameEdit->setFocus();
      break;
    }
    case 2: {
      auto* Page = new TfriwcsDiskArea(FramesPanel);
      // The last sector goes before the start sector, here and in Fill below. Both are int64_t, so
      // the compiler would accept them swapped.
      Page->Init(FDrives, FDeviceIndex, FLastSector, FStartSector);
      ShowPage(Page);
      break;
    }
    case 3: {
      auto* Page = new TfriwcsSummary(FramesPanel);
      const Cardinal S = FDrives->GetSectorSize(FDeviceIndex);
      Page->Fill(DiskName, S, FSliceSize, FCompression, QString::fromStdString(FFileName), FLastSector, FStartSector,
                 FDrives->GetSectorsCount(FDeviceIndex) * int64_t(S));
      ShowPage(Page);
      break;
    }
    case 4: {
      auto* Page = new TfriwcsProgress(FramesPanel);
      ShowPage(Page);
      break;
    }
    default: {
      auto* Page = new TfriwcsDone(FramesPanel);
      Page->SetFileName(QString::fromStdString(FFileName));
      Page->SetBadSectors(FCopyOutcome.BadSectors);
      ShowPage(Page);
      break;
    }
  }
  FPageNumber = N;
  // Back works only on pages 1 to 3: the welcome page has nothing before it, and a running or
  // finished copy cannot be stepped back from. Next is off while copying, and Cancel is off once
  // the image is done.
  ButtonBack->setEnabled(N >= 1 && N <= 3);
  ButtonNext->setEnabled(N != 4);
  ButtonCancel->setEnabled(N != 5);
  ButtonNext->setText(N == 5 ? QStringLiteral("Finish") : QStringLiteral("Next >"));
}

void TfmImgWizard::ShowSummary() { ShowDiskCopyPage(3); }

// The casts rely on FPageNumber and FPage being changed together by ShowDiskCopyPage. A failed
// check leaves the page up with its input intact, so the user can correct it and press Next again.
void TfmImgWizard::DiskCopyNext() {
  switch (FPageNumber) {
    case 0:
      FAdvancedMode = static_cast<TfriwcsWelcome*>(FPage)->AdvancedMode();
      ShowDiskCopyPage(1);
      break;
    case 1: {
      auto* Page = static_cast<TfriwcsDestination*>(FPage);
      FFileName = Page->FileName().toStdString();
      FCompression = Page->Compression();
      FSliceSize = Page->SliceSize();
      if (FFileName.empty()) {
        Error(QStringLiteral("Select Disk Image file name please."), CopyCaption());
        break;
      }
      // The extension is appended, not exchanged: "disk.img" keeps its own suffix and gets ours
      // after it, while "disk.KWI" is left alone because case is ignored.
      if (QFileInfo(Page->FileName()).suffix().compare(QStringLiteral("kwi"), Qt::CaseInsensitive) != 0)
        FFileName += DiskImageFileExtension;
      // Made absolute so that the later checks and the copy do not depend on the current
      // directory: "../a/disk.kwi" typed with /home/u current becomes /home/a/disk.kwi.
      FFileName = QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(FFileName))).toStdString();
      QString Problem = CompressionProblem(FCompression);
      if (Problem.isEmpty()) Problem = SliceSizeProblem(FSliceSize, FDrives->GetSectorSize(FDeviceIndex));
      if (Problem.isEmpty()) Problem = DestinationProblem(FFileName);
      if (!Problem.isEmpty()) {
        Error(Problem, CopyCaption());
        break;
      }
      if (FAdvancedMode) {
        ShowDiskCopyPage(2);
      } else {
        // Basic mode copies the whole disk.
        FStartSector = 0;
        // An earlier pass in advanced mode may have left a smaller region here, which Back does
        // not reset.
        FLastSector = FDrives->GetSectorsCount(FDeviceIndex) - 1;
        ShowSummary();
      }
      break;
    }
    case 2: {
      auto* Page = static_cast<TfriwcsDiskArea*>(FPage);
      // The values stay local until they pass, so a refused region does not replace the stored
      // one.
      const int64_t Start = Page->StartSector(), Last = Page->LastSector();
      if (const QString Problem = RegionProblem(Start, Last, FDrives->GetSectorsCount(FDeviceIndex)); !Problem.isEmpty()) {
        Error(Problem, CopyCaption());
        break;
      }
      FStartSector = Start;
      FLastSector = Last;
      ShowSummary();
      break;
    }
    case 3: {
      // Region and destination are checked again because the disk or the folder may have changed
      // while the summary was open.
      QString Problem = RegionProblem(FStartSector, FLastSector, FDrives->GetSectorsCount(FDeviceIndex));
      if (Problem.isEmpty()) Problem = DestinationProblem(FFileName);
      if (Problem.isEmpty()) Problem = FreeSpaceProblem();
      if (!Problem.isEmpty()) {
        Error(Problem, CopyCaption());
        break;
      }
      StartCopy();
      break;
    }
    case 5:
      FOpenAfterCopy = static_cast<TfriwcsDone*>(FPage)->OpenAfter();
      FClosing = true;
      accept();
      break;
    default: break;
  }
}

void TfmImgWizard::DiskCopyBack() {
  switch (FPageNumber) {
    case 1:
      // Basic mode hides the compression and slice controls but still reads them, so the defaults
      // are restored here; otherwise an earlier advanced choice would apply unseen.
      FFileName.clear();
      FCompression = 1;
      FSliceSize = 0;
      ShowDiskCopyPage(0);
      break;
    case 2: ShowDiskCopyPage(1); break;
    case 3: ShowDiskCopyPage(FAdvancedMode ? 2 : 1); break;
    default: break;
  }
}

void TfmImgWizard::StartCopy() {
  // The progress page has to be in place first, because FPage is cast to it below.
  ShowDiskCopyPage(4);
  FCopyCancelled = false;
  FCopyOutcome = TDiskCopyOutcome{};
  TDiskCopyRequest R;
  R.Drives = FDrives;
  R.DeviceIndex = FDeviceIndex;
  R.SliceSize = FSliceSize;
  R.Compression = FCompression;
  R.FileName = FFileName;
  R.LastSector = FLastSector;
  R.StartSector = FStartSector;
  // The answer comes after the page's own handler has returned: the done page replaces it.
  static_cast<TfriwcsProgress*>(FPage)->Run(R, [this](const TDiskCopyOutcome& Outcome) {
    // The outcome is copied into the queued call, since the reference may be gone by the time it
    // runs.
    QMetaObject::invokeMethod(this, [this, Outcome] { CopyFinished(Outcome); }, Qt::QueuedConnection);
  });
}

// Ends the run in one of three ways: the done page after success, a silent close after the user's
// Cancel, or a message followed by the close.
void TfmImgWizard::CopyFinished(const TDiskCopyOutcome& Outcome) {
  FCopyOutcome = Outcome;
  // The copy may report its own name for the image; the done page and FileName() then give that
  // one.
  if (!Outcome.FileName.empty()) FFileName = Outcome.FileName;
  if (Outcome.Result == cdrOk && !FCopyCancelled) {
    ShowDiskCopyPage(5);
    return;
  }
  // The wizard closes; its message stays over the window below.
  FClosing = true;
  // A confirmed Cancel wins even if the copy finished with cdrOk in the meantime. The base
  // reject() is called directly, passing by the wizard's own override.
  if (FCopyCancelled) return TfmBaseDlg::reject();
  switch (Outcome.Result) {
    case sdrDiskNotFound: Error(QStringLiteral("Error: Source disk is not found in the devices list."), CopyCaption()); break;
    case cdrCanceled:
      // Stopped by an answer to one of the copy's questions: say what became of the image.
      Error(Outcome.ReadAborted
                ? QStringLiteral("Disk copy has been aborted at sector %1, which cannot be read. The unfinished Disk "
                                 "Image has been removed.")
                      .arg(GroupedNumber(Outcome.AbortSector))
                : QStringLiteral("Disk copy has been stopped. The unfinished Disk Image has been removed."),
            CopyCaption());
      break;
    default:
      Error(QStringLiteral("Failed to create Disk Image. Try to select another Disk Image file location."), CopyCaption());
      break;
  }
  TfmBaseDlg::reject();
}

// Only asks the copy to stop. The wizard stays open until the copy's answer reaches CopyFinished,
// which closes it.
void TfmImgWizard::CancelCopy() {
  auto* Page = dynamic_cast<TfriwcsProgress*>(FPage);
  if (!Page || !Page->Running() || FCopyCancelled) return;
  Ask(QStringLiteral("Cancel Disk Copy?"), CopyCaption(), [this, Page] {
    // The copy may have ended while the question was open.
    if (FPageNumber != 4 || FPage != Page || FCopyCancelled || !Page->Running()) return;
    // Set before Stop() so that CopyFinished finds it, and so that another Cancel is ignored.
    FCopyCancelled = true;
    ButtonCancel->setEnabled(false);
    Page->HintLabel->setText(QStringLiteral("Stopping the copy..."));
    Page->Stop();
  });
}

}  // namespace kw::drisket
