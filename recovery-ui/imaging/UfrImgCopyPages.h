// The pages of the disk image wizard's copy kind that only show and collect values: the welcome page with
// the advanced-mode choice, the destination file with compression and splitting, the sector region of the
// source disk, the summary and the done page. The progress page, which runs the copy, is UfriwcsProgress.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include <cstdint>
#include <functional>

#include "controls/QMAreaSelector.h"
#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/imaging/UfrImgPages.h"

namespace kw::drisket {

// The slice sizes of the split choice, in the order of its items; 0 is no splitting.
inline constexpr int64_t SLICE_SIZES[4] = {640000000LL, 1073737728LL, 2147475456LL, 4705989120LL};

// Opens the pages' save dialog window-modal over Parent and returns at once; Chosen runs when it closes.
void ChooseSaveFile(QWidget* Parent, const QString& Start, const QString& DefaultSuffix, const QString& Filter,
                    TFileChosen Chosen);

// "Fastest", "Normal" and "Maximum" for codes 1 to 3, "None" for 0.
QString CompressionText(int Code);
// A number with the locale's thousands separators.
QString GroupedNumber(int64_t Value);

class TfriwcsWelcome : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcsWelcome(QWidget* Owner = nullptr);
  bool AdvancedMode() const { return AdvModeCB->isChecked(); }
  void SetAdvancedMode(bool Value) { AdvModeCB->setChecked(Value); }
  void SetDiskName(const QString& Name);
  QLabel* SelectedDiskLabel;
  QCheckBox* AdvModeCB;
};

class TfriwcsDestination : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcsDestination(QWidget* Owner = nullptr);
  void Init(bool AdvancedMode, const QString& DiskName, int64_t SliceSize, int Compression, const QString& FileName);
  QString FileName() const { return FileNameEdit->text().trimmed(); }
  int Compression() const;
  int64_t SliceSize() const;
  void SelectButtonClick();

  QLabel* HintLabel;
  QLineEdit* FileNameEdit;
  QToolButton* SelectButton;
  QLabel* SettingsLabel;
  QCheckBox* CompressCB;
  QComboBox* CompressCombo;
  QCheckBox* SplitCB;
  QComboBox* SplitCombo;
};

class TfriwcsDiskArea : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcsDiskArea(QWidget* Owner = nullptr);
  void Init(TDrives* Drives, Integer DeviceIndex, int64_t LastSector, int64_t StartSector);
  int64_t StartSector() const { return int64_t(StartSectorEdit->value()); }
  int64_t LastSector() const { return int64_t(LastSectorEdit->value()); }

  QLabel* DiskLabel;
  QLabel* SelectedSizeLabel;
  TqmAreaSelector* qmAreaSelector;
  QLabel* LastSectorLabel;
  QDoubleSpinBox* StartSectorEdit;
  QDoubleSpinBox* LastSectorEdit;

private:
  void SelectorChanged();
  void StartChanged();
  void LastChanged();
  void UpdateSize();
  Cardinal FSectorSize = 512;
  bool FSyncing = false;
};

class TfriwcsSummary : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcsSummary(QWidget* Owner = nullptr);
  void Fill(const QString& DiskName, Cardinal SectorSize, int64_t SliceSize, int Compression, const QString& FileName,
            int64_t LastSector, int64_t StartSector, int64_t DiskBytes);
  QPlainTextEdit* Memo1;
};

class TfriwcsDone : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcsDone(QWidget* Owner = nullptr);
  // The whole path is shown, wrapped at its separators: a long one never runs past the page.
  void SetFileName(const QString& Name);
  // How many sectors could not be read and were written as zeros; the line is hidden when there were none.
  void SetBadSectors(int64_t Count);
  [[nodiscard]] bool OpenAfter() const { return CheckBox1->isChecked(); }
  QLineEdit* FileNameEdit;
  QLabel* FileNameLabel;
  QLabel* BadSectorsLabel;
  QCheckBox* CheckBox1;
};

}  // namespace kw::drisket
