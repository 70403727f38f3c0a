// The disk image wizard: opening an image file (a sliced image of our own or a plain sector dump) as a
// new device, copying a device (or a sector region of it) into a new image, and correcting an image that
// failed to open. It owns the run's state, shows one page at a time and moves between them on Back and
// Next; the pages only show and collect values. The copy runs on the progress page's worker thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"
#include "recovery-ui/imaging/UfriwcsProgress.h"

namespace kw::drisket {

enum TImgWizardKind { iwkOpenImage = 0, iwkDiskCopy = 1, iwkCorrectImage = 2 };

class TfmImgWizard : public TfmBaseDlg {
  Q_OBJECT

public:
  TfmImgWizard(TImgWizardKind Kind, TDrives* Drives, TST_DiskImage* DiskImage, QWidget* Parent = nullptr);
  ~TfmImgWizard() override;

  // What the wizard ended with: Ok when it closed with OK (the image opens, was removed when correcting, or
  // was written by a copy: then FileName() and OpenAfterCopy() give the image and the done page's choice).
  using TDone = std::function<void(const TfmImgWizard& Wizard, bool Ok)>;
  // Makes the wizard, ready to open; nullptr (after "Select disk please.") when a copy's device is not in the
  // tree any more.
  static TfmImgWizard* Create(TImgWizardKind Kind, TDrives* Drives, const TItemID& ItemId, TST_DiskImage* DiskImage,
                              QWidget* Parent);
  // Opens it window-modal over Parent and returns at once; Done runs when it closes, and the wizard goes then.
  static TfmImgWizard* Open(TImgWizardKind Kind, TDrives* Drives, const TItemID& ItemId, TST_DiskImage* DiskImage,
                            QWidget* Parent, TDone Done);

  void ButtonNextClick();
  void ButtonBackClick();
  void ButtonCancelClick();
  void SetNextEnabled(bool Value);
  // The copy kind's start: the source device by its item id. False (after "Select disk please.") when the
  // device is not in the tree any more; the dialog is then not shown.
  [[nodiscard]] bool PrepareCopy(const TItemID& ItemId);

  // What a copy checks before it starts; an empty text when the value may be used.
  static QString CompressionProblem(int Compression);
  static QString SliceSizeProblem(int64_t SliceSize, Cardinal SectorSize);
  static QString RegionProblem(int64_t StartSector, int64_t LastSector, int64_t SectorsCount);
  // The destination: never on the source device, and (before starting) room for the copy.
  QString DestinationProblem(const std::string& FileName) const;
  QString FreeSpaceProblem() const;

  TImgWizardKind Kind() const { return FKind; }
  int PageNumber() const { return FPageNumber; }
  QWidget* Page() const { return FPage; }
  const std::string& FileName() const { return FFileName; }
  bool AdvancedMode() const { return FAdvancedMode; }
  int Compression() const { return FCompression; }
  int64_t SliceSize() const { return FSliceSize; }
  int64_t StartSector() const { return FStartSector; }
  int64_t LastSector() const { return FLastSector; }
  [[nodiscard]] bool OpenAfterCopy() const { return FOpenAfterCopy; }
  bool CopyCancelled() const { return FCopyCancelled; }
  const TDiskCopyOutcome& CopyOutcome() const { return FCopyOutcome; }

  // The device name under which the file opens: the file itself for our images, the dump prefix for
  // any other file.
  static std::string ImageDeviceName(const std::string& FileName);
  // Why a file cannot be opened as an image before any reader is asked (missing, unreadable, a folder,
  // shorter than one sector); empty when it may be tried.
  static QString FileProblem(const std::string& FileName);

  QWidget* FramesPanel;
  TqmButton* ButtonBack;
  TqmButton* ButtonNext;
  TqmButton* ButtonCancel;

protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;

private:
  void ShowPage(QWidget* NewPage);
  void ShowOpenImagePage(int N);
  void ShowCorrectImagePage(int N);
  void ShowDiskCopyPage(int N);
  void DiskCopyNext();
  void DiskCopyBack();
  void ShowSummary();
  void StartCopy();
  void CopyFinished(const TDiskCopyOutcome& Outcome);
  void CancelCopy();
  QString Title() const;
  // The message stays over the window below when the wizard is closing or not shown yet.
  void Error(const QString& Text, const QString& Caption);
  // Yes runs once the question has been answered so; the caller does not wait for it.
  void Ask(const QString& Text, const QString& Caption, std::function<void()> Yes);
  bool LastPage() const { return FPageNumber == (FKind == iwkDiskCopy ? 5 : 3); }
  // Opens FFileName for the open kind: 3 when it opens, 2 for the slice page, -1 when refused.
  int TryOpen(bool IgnoreErrors);

  TImgWizardKind FKind;
  TDrives* FDrives;
  TST_DiskImage* FDiskImage;
  int FPageNumber = 0;
  QWidget* FPage = nullptr;
  std::string FFileName;
  std::vector<std::string> FSliceFiles;
  bool FClosing = false;
  // The copy kind.
  bool FAdvancedMode = false;
  Integer FDeviceIndex = -1;
  int FCompression = 1;
  int64_t FSliceSize = 0;
  int64_t FStartSector = 0;
  int64_t FLastSector = 0;
  bool FOpenAfterCopy = false;
  bool FCopyCancelled = false;
  TDiskCopyOutcome FCopyOutcome;
};

}  // namespace kw::drisket
