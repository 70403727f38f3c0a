// The pages of the Master Boot Record tool after its drive page: the boot block, the partition table to
// keep (the drive's own or one recovered by a search) and the write page with its five result lines.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QRadioButton>

#include <array>

#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

class TUfrMbrRecoveryToolStep2 : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMbrRecoveryToolStep2(QWidget* Parent = nullptr);
  // Refills the boot list for the chosen operating system.
  void FillBootNames();
  QComboBox* OsNameEdit = nullptr;
  QComboBox* BootNameEdit = nullptr;
};

class TUfrMbrScan : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMbrScan(QWidget* Parent = nullptr);
  void UpdateState();
  // Runs the search dialog on the chosen drive; true when the search ended by itself, without an error,
  // and found at least one partition (a failed or empty search must never become the table written).
  // The table found is shown at once.
  bool RunSearch();
  // The viewer of the recovered table (recovering) or of the drive's own.
  void ShowTable();
  QPushButton* qmButton3 = nullptr;
  QRadioButton* RadioButton1 = nullptr;  // use the existing table
  QRadioButton* RadioButton2 = nullptr;  // recover the table
  QComboBox* EditSearchPrecision = nullptr;
  QPushButton* qmStartScan = nullptr;
  QLabel* Label4 = nullptr;
  bool bIsPartitionFound = false;
};

class TUfrMbrWrite : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrMbrWrite(QWidget* Parent = nullptr);
  void ClearResults();
  // lblResultStep1 .. lblResultStep5.
  std::array<QLabel*, 5> lblResult{};
  QPushButton* qmButton2 = nullptr;
};

}  // namespace kw::morrowcap
