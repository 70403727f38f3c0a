// The disk image wizard: opening an image file (a sliced image of our own or a plain sector dump) as a
// new device, and correcting an image that failed to open. It owns the run's state, shows one page at a
// time and moves between them on Back and Next; the pages only show and collect values.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/UfmBaseDlg.h"

namespace kw::drisket {

enum TImgWizardKind { iwkOpenImage = 0, iwkDiskCopy = 1, iwkCorrectImage = 2 };

class TfmImgWizard : public TfmBaseDlg {
  Q_OBJECT

public:
  TfmImgWizard(TImgWizardKind Kind, TDrives* Drives, TST_DiskImage* DiskImage, QWidget* Parent = nullptr);
  ~TfmImgWizard() override;

  // Runs the wizard; true when it ended with OK (the image opens, or was removed when correcting).
  static bool Execute(TImgWizardKind Kind, TDrives* Drives, const TItemID& ItemId, bool* OpenAfterCopy,
                      std::string* FileName, TST_DiskImage* DiskImage, QWidget* Parent = nullptr);

  void ButtonNextClick();
  void ButtonBackClick();
  void ButtonCancelClick();
  void SetNextEnabled(bool Value);

  TImgWizardKind Kind() const { return FKind; }
  int PageNumber() const { return FPageNumber; }
  QWidget* Page() const { return FPage; }
  const std::string& FileName() const { return FFileName; }

  // The device name under which the file opens: the file itself for our images, the dump prefix for
  // any other file.
  static std::string ImageDeviceName(const std::string& FileName);
  // Why a file cannot be opened as an image before any reader is asked (missing, unreadable, a folder,
  // shorter than one sector); empty when it may be tried.
  static QString FileProblem(const std::string& FileName);

  // The message boxes and questions; the tests answer them.
  std::function<void(const QString& Text, const QString& Caption)> ErrorBox;
  std::function<bool(const QString& Text)> Question;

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
  void Error(const QString& Text, const QString& Caption);
  bool Ask(const QString& Text);
  bool LastPage() const { return FPageNumber == 3; }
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
};

}  // namespace kw::drisket
