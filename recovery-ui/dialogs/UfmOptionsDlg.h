// The advanced settings of a recovery: the engine's FAT, NTFS, common and RAW options in four tabs. In
// locked mode (after the scan) the two options that only matter to the scan cannot be changed.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <functional>

#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw {
class TEngine;
}

namespace kw::drisket {

class TfmOptionsDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmOptionsDlg(QWidget* Parent = nullptr);

  void LoadFrom(const TEngine& Engine, bool Locked);
  void SaveTo(TEngine& Engine) const;
  void RecoverRAWFiles_cbClick();
  // Closes with OK unless the size is invalid (then the message and the dialog stays).
  void OkButtonClick();
  void DefaultButtonClick();

  QTabWidget* PageControl;
  QCheckBox *CheckD_cb, *CheckT_cb, *ReadWhole_cb, *UseFAT1_cb, *UseFAT2_cb;
  QCheckBox *UseNTFiles_cb, *UseMFT_cb, *MFTFilesOnly_cb;
  QCheckBox *UseBoot_cb, *UsePT_cb, *ExtSearch_cb;
  QCheckBox* RecoverRAWFiles_cb;
  QLineEdit* MaxSizeEdit;
  QLabel *MaxSizeLabel, *BytesLabel;
  QCheckBox* ForceRAW_cb;
  QPushButton *DefaultButton, *OkButton, *CancelButton;

private:
  QString FRememberedSize;
  bool FRememberedForceRAW = false;
};

// Opens the dialog window-modal over Parent with the engine's options and returns at once. Accepted runs
// when the user closes it with OK: the caller writes the options into the engine it still holds then.
TfmOptionsDlg* OpenOptionsDlg(const TEngine& Engine, bool Locked, QWidget* Parent,
                              std::function<void(const TfmOptionsDlg& Dialog)> Accepted);

}  // namespace kw::drisket
