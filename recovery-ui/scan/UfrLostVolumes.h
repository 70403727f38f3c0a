// The lost volumes page: the quick search for lost partitions on a disk found some, and the job waits for
// the user to open one of them, to scan the whole disk instead, or to go back. Each listed volume keeps the
// disk it was found on, so volumes of two disks never share one source disk.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QString>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "engine/carving/KWRawRecovery.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {
class TKWClient;
class TEngine;
class TDrives;
}  // namespace kw

namespace kw::drisket {

// Every registered file checker in registry order but the MP3 checker.
TRawFilesCheckersArray BuildCheckersList();
TRawFilesCheckersArray BuildCheckersList(const TRawFilesCheckersArray& Registry);

// One row of the list: the lost volume's texts, its device index and the device index of the disk it lies
// on (-1 when that disk is not in the device list).
struct TLostVolumeRow {
  QString Name, Capacity, DiskName;
  int DriveIndex = -1;
  int DiskIndex = -1;
};
std::vector<TLostVolumeRow> LostVolumeRows(const TDrives& Drives);

class TfrLostVolumes : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrLostVolumes(QWidget* Owner = nullptr);
  ~TfrLostVolumes() override;

  void Init(TKWClient* Client);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;

  void ScanButtonClick();
  void FullScanButtonClick();
  void BackButtonClick();
  void OptionsButtonClick();
  void MPropertiesClick();
  void PopupMenuPopup();

  const TLostVolumeRow* FocusedRow() const;
  // The disk Full Scan scans without a focused row: the searched disk, or the one listed disk the rows lie
  // on; -1 when there is none or several.
  int SourceDiskIndex() const { return FSourceDiskIndex; }
  const std::vector<TLostVolumeRow>& Rows() const { return FRows; }

  QLabel* MainTopLabel;
  QTreeWidget* DrivesList;
  QWidget* RightPanel;
  QLabel* TopHintLabel;
  QLabel* Label1;
  TqmButton* ScanButton;
  TqmButton* FullScanButton;
  TqmButton* BackButton;
  TqmButton* OptionsButton;
  QMenu* PopupMenu;
  QAction* MShowFiles;
  QAction* MProperties;

protected:
  // A message of the page (Error: the error icon), opened window-modal.
  virtual void Tell(const QString& Text, bool Error);
  // What the buttons hand to the job: device index and scan mode.
  virtual void StartRecovery(int DeviceIndex, uint8_t Mode);

private:

  TKWClient* FClient = nullptr;
  TEngine* FEngine = nullptr;
  std::vector<TLostVolumeRow> FRows;
  int FSourceDiskIndex = -1;
};

}  // namespace kw::drisket
