// The question when a device sector cannot be read: Abort (when the caller can abort), Retry or Ignore,
// and a box that silences every later read error of the recovery.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw::drisket {

class TfmReadErrorDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmReadErrorDlg(QWidget* Parent = nullptr);

  // The title names the sector (unsigned) and the device when DiskIndex is 0 or more.
  void Prepare(TDrives* Drives, int32_t DiskIndex, TSector Sector, bool CanAbort, const std::string& ErrorMsg);
  // The answer of a closed dialog.
  TOnReadSectorErrorAction Action() const;

  // A read on the GUI thread cannot wait for the loop it runs in: it has been answered with Ignore (the
  // question's default) at once, and this tells the user, window-modal over Parent without a loop of its
  // own. Closed gets whether the user asked not to be told again. While one notice is open, later ones
  // are not shown (none is returned).
  static QMessageBox* TellSkipped(TDrives* Drives, int32_t DiskIndex, TSector Sector, const std::string& ErrorMsg,
                                  QWidget* Parent, std::function<void(bool SkipAll)> Closed);

  QLabel* TitleLabel;
  QLabel* ErrorMsg;
  QLabel* AnswersLabel;
  QCheckBox* cbDontShowAnymore;
  QPushButton* AbortButton;
  QPushButton* RetryButton;
  QPushButton* IgnoreButton;

private:
  int FAnswer = 0;
};

}  // namespace kw::drisket
