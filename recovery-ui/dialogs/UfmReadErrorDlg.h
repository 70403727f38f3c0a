// The question when a device sector cannot be read: Abort (when the caller can abort), Retry or Ignore,
// and a box that silences every later read error of the recovery.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw::drisket {

class TfmReadErrorDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmReadErrorDlg(QWidget* Parent = nullptr);

  // The title names the sector (unsigned) and the device when DiskIndex is 0 or more.
  void Prepare(TDrives* Drives, int32_t DiskIndex, Cardinal Sector, bool CanAbort, const std::string& ErrorMsg);
  // The answer of a closed dialog.
  TOnReadSectorErrorAction Action() const;

  static bool Execute(TDrives* Drives, int32_t DiskIndex, Cardinal Sector, bool& SkipAll,
                      TOnReadSectorErrorAction& Action, bool CanAbort, const std::string& ErrorMsg,
                      QWidget* Parent = nullptr);

  QLabel* TitleLabel;
  QLabel* ErrorMsg;
  QCheckBox* cbDontShowAnymore;
  QPushButton* AbortButton;
  QPushButton* RetryButton;
  QPushButton* IgnoreButton;

private:
  int FAnswer = 0;
};

}  // namespace kw::drisket
