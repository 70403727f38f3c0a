// The page shown while the chosen device is scanned: what is found drawn on the drive map as it arrives,
// the counters of the structures found, the bar with the time left, the current phase, and Cancel and
// Skip, which end the scan or its free-space part early while keeping what was found.
#pragma once

#include <QLabel>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "controls/QMAreaSelector.h"
#include "controls/QMSpeedButton.h"
#include "engine/scan/KWScanResult.h"
#include "recovery-ui/devices/KWDriveMap.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

class QFrame;

namespace kw {

class TKWClient;
class TKWTimeLeftClock;
namespace drisket {
class TKWJobAdapter;
}

class TfrScan : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrScan(QWidget* Owner = nullptr);
  ~TfrScan() override;

  // The page hears the scan's map from Adapter's signal while it stands.
  void Init(TKWClient* Client, drisket::TKWJobAdapter* Adapter = nullptr);
  void UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position);
  // The client's found-data event: the sectors of found file data of a kind.
  void FoundData(TFileRunListType Kind, Cardinal Value, const TRunList& RunList);
  void Release() override;

  void CancelButtonClick();
  void SkipButtonClick();
  // The hint texts of the map and the bar for a point (empty: no hint); the mouse handlers show them.
  QString DriveMapHint(const QPoint& Point, Qt::KeyboardModifiers Modifiers) const;
  QString ProgressBarHint(Qt::KeyboardModifiers Modifiers) const;
  void FrameResize();

  // Fills, in place, the categories of Findings (255 = nothing) so that they lie evenly over the array;
  // the first entry stays where it is.
  static void SpreadFindings(std::vector<Byte>& Findings, Integer Filled);
  // Where SpreadFindings puts each of the first Filled entries of Count, in order, computed without the array.
  static std::vector<Int64> SpreadPlaces(Int64 Count, Int64 Filled);
  // The sector a free-space scan report's comment names: two or four UTF-16 units, lowest 16 bits first;
  // -1 for any other comment.
  static Int64 FrontSector(const QString& Comment);
  // Findings of a report over more than this many sectors are placed without a byte per sector.
  static constexpr Int64 MAX_SPREAD_SECTORS = Int64(1) << 22;

  TqmAreaSelector* ProgressBar;
  TqmButton* CancelButton;
  QLabel* TimeLeftLabel;
  QLabel* TopLabel;
  QFrame* DriveMapPanel;
  TKWDriveMap* KWDriveMap;
  QLabel* DataFoundLabel;
  QFrame* CountersPanel;
  QLabel *Image2, *Image3, *Image4, *Image5, *Image6, *Image7;
  QLabel *Label6, *Label3, *Label1, *Label7, *Label4, *Label2, *Label15, *Label5;
  QLabel *Label8, *Label9, *Label10, *Label11, *Label12, *Label13, *Label16, *Label14;
  QFrame* LegendPanel;
  QLabel *Label18, *Image8, *Image1, *Label17;
  TqmButton* SkipButton;
  QFrame* pnlMac;
  QLabel *lbl2, *lbl1, *lbl3, *img2, *img1, *img3;
  QLabel *lblHFSPM, *lblHFSMDBVH, *lblHFSBTree;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  // What the page asks the client; a check may answer for it.
  virtual Integer ModuleId() const;
  virtual Byte ScanMode() const;
  virtual Integer ScanCounter(Integer Index) const;
  virtual Integer HFSCounter(Integer Index) const;
  // The scanned device's size in sectors and display name.
  virtual void DeviceInfo(Int64& Sectors, std::string& Name) const;

private:
  void DrawSpread(const std::pair<Int64, Byte>* Fill, size_t FillCount, Int64 Found, Int64 Span, Int64 Position);
  void DrawSpreadEvenly(const std::pair<Int64, Byte>* Fill, size_t FillCount, Int64 Found, Int64 Span, Int64 Position);
  void ShowDirectCounters();
  QString TotalText(Integer Counter10) const;
  void SetTopText(const char* Format);

  TKWClient* FClient = nullptr;
  drisket::TKWJobAdapter* FAdapter = nullptr;
  // Keeps the time left true while a read holds the scan up.
  TKWTimeLeftClock* FTimeLeft = nullptr;
  uint32_t FStartTick = 0;
  uint32_t FLastRefreshTick = 0;
  QString FDeviceName;
  Int64 FDeviceSize = 0;
  Int64 FLastPosition = 0;
  // Client counters 0, 1, 2, 3, 7, 6 and 10 as last drawn.
  Integer FPartTables = 0, FFATBoots = 0, FFATFolders = 0, FFATFolderParts = 0, FNTFSBoots = 0,
          FNTFSRecords = 0, FIdentified = 0;
  std::array<Integer, 5> FHFSSums{};
};

}  // namespace kw
