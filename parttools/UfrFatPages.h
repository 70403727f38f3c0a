// The FAT tools' own pages: the partitions of the chosen drive with a check of each entry, the boot-sector
// rebuild run by the library's FAT job (polled every 500 ms), and the page that saves the backup of the
// boot block and says plainly that the rebuilt sector is not written.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <string>

#include "partaccess/TessivarExports.h"
#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

// The check of one entry of a drive's partition list: state 1 (a FAT type), 2 (no type) or 3 (refused).
int FatCheckPartition(uint32_t Index, uint32_t Type, uint32_t Length, std::string& Text);

class TUfrFatToolPartitionSelection : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrFatToolPartitionSelection(QWidget* Parent = nullptr);
  // Lists the entries of the drive's partition table (at least four rows).
  void LoadPartitions(uint32_t DriveId);
  QTreeWidget* Tree = nullptr;
  QLabel* lblErrorState = nullptr;
  uint32_t iSelectedPartitionId = 0, iPartitionType = 0, iPartitionOffset = 0, iPartitionLength = 0;
  TPartitionsList oPartitionsList{};
  uint32_t iActiveItemsCnt = 0;

 private:
  void FocusChanged();
};

class TUfrFatBootRecovery : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrFatBootRecovery(QWidget* Parent = nullptr);
  void Init(uint32_t DriveId, uint32_t PartitionId);
  QPushButton* qmStartFatRecovery = nullptr;
  std::array<QLabel*, 4> lblState{};  // analyzing, recovery, testing, boot block
  QTimer* oTmrRecoveryState = nullptr;
  int iScanSate = 0;
  uint32_t iDriveId = 0, iPartitionId = 0;
  TFatRecoveryThreadState oRecoveryState{};
  std::string oInfoLine1, oInfoLine2;

 private:
  void StartStop();
  void Tick();
};

class TUfrFatBootWrite : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUfrFatBootWrite(QWidget* Parent = nullptr);
  void Init(const std::string& Line1, const std::string& Line2);
  QLabel* lblDetalization1 = nullptr;
  QLabel* lblDetalization2 = nullptr;
  std::array<QLabel*, 3> lblStep{};
  QLabel* lblNotWritten = nullptr;
  int iWriteState = 0;
};

}  // namespace kw::morrowcap
