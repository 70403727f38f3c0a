// The devices page: the job has enumerated the devices and waits for the user to pick one. It lists them
// in the shape the edition wants (disks and volumes, volumes only, or volumes under their disks), offers
// the previous session's results as the first row, opens, removes and copies disk images, opens the
// advanced settings and a device's properties, and starts the recovery with the edition's adapters and
// file checkers.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QString>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "engine/session/KWEngine.h"
#include "engine/startup/KWEngineUnits.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {
class TKWClient;
class TDrives;
}  // namespace kw

namespace kw::drisket {

// One row of the device list: its texts, picture, device index (-1: the previous session) and the row it
// hangs under (-1: a root row).
struct TDeviceRow {
  QString Name, Capacity, Info;
  int ImageKind = 0;
  int DriveIndex = -1;
  int ParentRow = -1;
};
// The device rows of an edition (a TKWModuleId) over a device tree, in list order.
std::vector<TDeviceRow> DeviceRows(int ModuleId, const TDrives& Drives);
// The drives the enumeration could not read, one line each with the reason; empty when there are none.
QString UnreadableDrivesText(const TDrives& Drives);
// The file checkers and adapters a recovery of the edition runs with (the engine's lists), and whether it
// searches lost partitions first (scan mode 2) or goes straight to the scan (1).
using kw::EditionAdapters;
using kw::EditionCheckers;
Byte EditionScanMode(int ModuleId);

class TfrHddDrives : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrHddDrives(QWidget* Owner = nullptr);
  ~TfrHddDrives() override;

  void Init(TKWClient* Client, const std::string& LastSessionFileName);
  void SetSessionFolder(const std::string& Folder) { FSessionFolder = Folder; }
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;

  void StartButtonClick();
  void RefreshButtonClick();
  void OptionsButtonClick();
  void OpenImageButtonClick();
  void RemoveButtonClick();
  void CopyDiskButtonClick();
  void MRemoveClick();
  void MPropertiesClick();
  void PopupMenuPopup();
  void DrivesListFocusChanged();
  void UpdateRowHeights();

  // The focused row's data; none without a focused row.
  const TDeviceRow* FocusedRow() const;
  // The module id of the client (1 without one).
  int ModuleId() const;

  QLabel* MainTopLabel;
  QWidget* RightPanel;
  QLabel* TopHintLabel;
  TqmButton* StartButton;
  TqmButton* RefreshButton;
  TqmButton* OptionsButton;
  TqmButton* RemoveButton;
  TqmButton* OpenImageButton;
  TqmButton* CopyDiskButton;
  QTreeWidget* DrivesList;
  QLabel* UnreadableLabel;
  QMenu* PopupMenu;
  QAction* MStart;
  QAction* MRemove;
  QAction* MProperties;

signals:
  // The user starts recovery on the previous-session row.
  void continueLastSessionRequested();

private:
  // A copy the wizard wrote opens as a device when the user chose so.
  void CopyDone(TDrives* Drives, bool OpenAfter, const std::string& FileName);
  void AddRow(const TDeviceRow& Row, std::vector<QTreeWidgetItem*>& Items);

  TKWClient* FClient = nullptr;
  TEngine* FEngine = nullptr;
  std::string FLastSessionFileName;
  std::string FSessionFolder;
  std::vector<TDeviceRow> FRows;
};

}  // namespace kw::drisket
