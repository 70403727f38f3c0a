// The drive map: a whole device drawn as a grid of small cells while it is scanned. Unreached cells keep
// the control's colour, scanned cells without findings take the empty colour, and a cell with findings
// the colour of the category with the most sectors in it. Findings are only counted per category and
// cell; painting goes to an off-screen image, so a repaint never touches scan data.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QWidget>

#include <array>
#include <vector>

#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

using TCellDimension = Byte;

struct TCategories {
  Byte Category = 0;
  QColor Color;
  std::vector<Cardinal> Items;  // sectors of the category per cell, plus one spare
};
using PCategories = TCategories*;

class TKWDriveMap : public QWidget {
  Q_OBJECT
public:
  explicit TKWDriveMap(QWidget* Parent = nullptr);
  ~TKWDriveMap() override;

  TCellDimension CellWidth() const { return FCellWidth; }
  TCellDimension CellHeight() const { return FCellHeight; }
  void SetCellWidth(TCellDimension Value);
  void SetCellHeight(TCellDimension Value);
  QColor EmptyColor() const { return FEmptyColor; }
  void SetEmptyColor(const QColor& Value);
  // The control's own colour: the background and the cells not scanned yet.
  QColor Color() const { return FColor; }
  void SetColor(const QColor& Value);
  // The screen the cell limit is taken from; an empty size means the primary screen.
  void SetScreenSize(const QSize& Value) { FScreenSize = Value; }

  void AddCategory(Byte Category, const QColor& Color);
  void StartWorking(Int64 Size);
  void StopWorking() { FWorking = false; }
  void Clear();
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  void AddCategoryItem(Byte Category, Int64 Sector);
  void AddCategoryItems(Byte Category, Int64 Count, Int64 FirstSector);
  // Every run as sectors: count and start shifted left by Shift, the start added to Base.
  void AddCategoryRuns(Byte Category, Int64 Base, const TRunList& RunList, Integer Shift);
  void SetMaxEmptySector(Int64 Sector);
  Int64 PointToSector(Integer X, Integer Y) const;
  QColor GetCellColor(Integer DisplayCell, Byte& Category) const;
  void PaintSingleCell(Integer DisplayCell, const QColor& Color);
  // Draws the picture again from the cells: now on screen, else at the next paint or read of Bitmap().
  void RefreshBitmap();
  void UpdateCurrentCellsCount();

  // State for the page and for checks.
  bool Working() const { return FWorking; }
  bool GotData() const { return FGotData; }
  Integer MaxCellsCount() const { return FMaxCellsCount; }
  Int64 DeviceSize() const { return FSize; }
  Int64 SectorsPerCell() const { return FSectorsPerCell; }
  bool ConstSectorsPerCell() const { return FConstSectorsPerCell; }
  Integer CurCellsCount() const { return FCurCellsCount; }
  Integer CellsInRow() const { return FCellsInRow; }
  Integer LastEmptyCell() const { return FLastEmptyCell; }
  Integer LastEmptyVCell() const { return FLastEmptyVCell; }
  Integer CategoriesCount() const { return static_cast<Integer>(FCategories.size()); }
  // Sectors counted for a category in a cell; 0 for an unknown category or cell.
  Int64 CellCount(Byte Category, Integer Cell) const;
  // The picture as the next paint shows it.
  const QImage& Bitmap() const;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

private:
  Integer CellOfSector(Int64 Sector) const;  // limited to the cells
  Integer CellOfDisplayCell(Integer DisplayCell) const;
  Integer LimitDisplayCell(Int64 DisplayCell) const;
  Integer FirstDisplayCellOf(Integer Cell) const;
  Integer LastDisplayCellOf(Integer Cell) const;
  void PaintCellOfCell(Integer Cell, const QColor& Color);
  // Moves the scan front to FLastEmptySector; paints the cells it passes when Paint is set.
  void AdvanceScanFront(Int64 Sector, bool Paint);
  QRect DisplayCellRect(Integer DisplayCell) const;
  void AddToCell(Integer Index, Integer Cell, Int64 Count);
  QSize ScreenSize() const;
  // Repaints R now, or at the end of the update batch.
  void Changed(const QRect& R);
  // Draws the picture from the cells if a resize or a refresh left it stale.
  void EnsureBitmap() const;

  bool FWorking = false;
  bool FGotData = false;
  TCellDimension FCellWidth = 2;
  TCellDimension FCellHeight = 2;
  Integer FMaxCellsCount = 0;
  Int64 FSize = 0;
  QColor FEmptyColor = QColor(0, 0, 255);
  Int64 FLastEmptySector = -1;
  Integer FLastEmptyCell = -1;
  Integer FLastEmptyVCell = -1;
  Integer FCurCellsCount = 0;
  Integer FCellsInRow = 0;
  Int64 FSectorsPerCell = 0;
  bool FConstSectorsPerCell = false;
  double FCellK = 0;
  double FVCellK = 0;
  double FVCellKS = 0;
  std::vector<TCategories> FCategories;
  std::array<Integer, 256> FCatIdIndex{};  // -1: no such category
  Integer FUpdateCount = 0;
  QRect FDirty;  // what the current update batch changed
  Byte FLastCategory = 255;
  Integer FLastCellNo = -1;
  // Drawn when needed after a resize: a page being laid out resizes the map several times in one event, and
  // each fresh picture of the map's size costs the GUI thread a fill of new memory.
  mutable QImage FBitmap;
  mutable bool FStale = true;
  QColor FColor;
  QSize FScreenSize;
};

}  // namespace kw
