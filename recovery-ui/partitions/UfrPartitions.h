// The partitions page: the job has reconstructed the lost partitions of the scanned device and waits. The
// page lists the found partitions with check marks, ranks and match counts, draws the checked ones on the
// disk layout view, lets the user tune per-partition options in the list and in the advanced-properties
// panel, and hands the choice back to the job with "Show Files". The choice is never copied: the page
// writes it straight into the partition nodes while the job waits.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {
class TKWClient;
class TEngine;
class TPartitions;
class TSR_Partition;
class TqmGradientBox;
}  // namespace kw

namespace kw::drisket {

class TKWDiskLayout;
class TAdvPartProps;

// "RAW", "NTFS", "HFS"/"HFS+", "FAT 32"/"FAT 16"/"FAT 12", else "Unknown".
QString PartitionFileSystemText(const TSR_Partition* P);
// The list's texts of a partition, by column (0 to 5), for disks of SectorSize-byte sectors.
QString PartitionColumnText(const TSR_Partition* P, int Column, uint32_t SectorSize);

// One option box of the Options column: its square, the label after it, the node's property it shows.
struct TOptionCell {
  QRect Box;
  QRect Label;
  QString Text;
  const char* Property = nullptr;
  bool Checked = false;
};
// The option boxes of a partition laid out in the cell rectangle, left to right.
std::vector<TOptionCell> OptionCells(const TSR_Partition* P, const QRect& Cell, const QFontMetrics& Metrics);

class TfrPartitions : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrPartitions(QWidget* Owner = nullptr);
  ~TfrPartitions() override;

  void Init(TKWClient* Client);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;

  void ProcessButtonClick();
  void BackButtonClick();
  void OptionsButtonClick();
  void ResetSettingsButtonClick();
  void CollapseButtonClick();
  void FillPartitionsList();
  // The hint and the layout caption say when the search found no partition at all.
  void ShowWhetherAnythingWasFound(const QString& Disk);
  void UpdateLayout();
  void ShowPartitionProperties(TSR_Partition* Partition);
  // The check of a row is about to change; answers whether it may.
  bool PartitionsListChecking(QTreeWidgetItem* Node, bool Checked);
  // A click at a point of the list's viewport: toggles the option box under it; answers whether one was hit.
  bool PartitionsListMouseDown(const QPoint& Point);
  void ExpandAdvPanel();
  void CollapseAdvPanel();
  void CollapseTimerTimer();

  TSR_Partition* PartitionOfRow(int Row) const;
  int MaxSelected() const { return FMaxSelected; }
  int SelectedCount() const { return FSelectedCount; }
  // 0 open, 1 opening, 2 closing, 3 closed.
  int AdvState() const { return FAdvState; }
  int AdvWidth() const { return FAdvWidth; }

  QWidget* RightPanel = nullptr;
  QLabel* TopHintLabel = nullptr;
  TqmButton* ProcessButton = nullptr;
  TqmButton* OptionsButton = nullptr;
  TqmButton* BackButton = nullptr;
  QSplitter* Splitter1 = nullptr;
  QWidget* TopPanel = nullptr;
  QWidget* BottomPanel = nullptr;
  QTreeWidget* PartitionsList = nullptr;
  QWidget* AdvPanelSplitter = nullptr;
  QWidget* AdvPanel = nullptr;
  TqmGradientBox* AdvHeader = nullptr;
  TAdvPartProps* JvInspector = nullptr;
  TqmButton* ResetSettingsButton = nullptr;
  QToolButton* CollapseButton = nullptr;
  QLabel* PartitionsLayoutLabel = nullptr;
  TKWDiskLayout* PartitionsLayout = nullptr;
  QTimer* CollapseTimer = nullptr;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // The engine's options as the dialog left them go into the partitions and the list.
  void OptionsChanged();
  void RefreshRows();
  void FitColumns();
  void FitBottomPanel();
  void SetAdvPanelWidth(int Width);
  uint32_t Now() const;

  TKWClient* FClient = nullptr;
  TEngine* FEngine = nullptr;
  TPartitions* FPartitions = nullptr;
  int FMaxSelected = 6;
  int FSelectedCount = 0;
  int64_t FDiskSectors = 0;
  uint32_t FSectorSize = 512;
  int FAdvState = 3;
  uint32_t FAdvStartTick = 0;
  int FAdvWidth = 250;
  bool FFilling = false;
  int FDragX = -1;  // where a drag of the panel's splitter started (global x); -1 while none
  int FDragWidth = 0;
};

}  // namespace kw::drisket
