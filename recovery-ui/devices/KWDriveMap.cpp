/*
 * Keeps, for each category, how many sectors fall into each of a fixed number of cells, and shows
 * the cells as a grid of squares coloured by the strongest category. Categories must be added
 * before StartWorking, which fixes the cell count and allocates the counters. Findings then raise
 * the counters, and SetMaxEmptySector moves the scan front that separates empty squares from those
 * not reached yet. The grid follows the widget's size while the counters stay, so a resize only
 * recomputes the mapping. The picture is a cached image, rebuilt when marked stale;
 * AddCategoryItem paints into it directly, whereas AddCategoryItems only counts.
 */
#include "recovery-ui/devices/KWDriveMap.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace kw {

namespace {
// Halves go to the even neighbour (the default rounding mode).
Int64 RoundK(double X) { return static_cast<Int64>(std::nearbyint(X)); }
Int64 CeilK(double X) { return static_cast<Int64>(std::ceil(X)); }

// The first sixty primes in ascending order, tried by StartWorking as divisors of the disk size.
constexpr Integer kPrimes[60] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,
                                 53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113,
                                 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197,
                                 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281};
}  // namespace

TKWDriveMap::TKWDriveMap(QWidget* Parent) : QWidget(Parent), FColor(palette().color(QPalette::Window)) {
  FCatIdIndex.fill(-1);
  // paintEvent covers the whole widget, so Qt need not erase it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

TKWDriveMap::~TKWDriveMap() = default;

QSize TKWDriveMap::ScreenSize() const {
  if (FScreenSize.isValid() && !FScreenSize.isEmpty()) return FScreenSize;
  if (const QScreen* S = QGuiApplication::primaryScreen()) return S->size();
  return QSize(1024, 768);
}

void TKWDriveMap::SetCellWidth(TCellDimension Value) {
  // Locked while there is data, because StartWorking derived the cell count from these dimensions.
  if (FGotData) return;
  FCellWidth = Value;
  UpdateCurrentCellsCount();
  RefreshBitmap();
}

void TKWDriveMap::SetCellHeight(TCellDimension Value) {
  if (FGotData) return;
  FCellHeight = Value;
  UpdateCurrentCellsCount();
  RefreshBitmap();
}

void TKWDriveMap::SetEmptyColor(const QColor& Value) {
  FEmptyColor = Value;
  RefreshBitmap();
}

void TKWDriveMap::SetColor(const QColor& Value) {
  FColor = Value;
  RefreshBitmap();
}

void TKWDriveMap::AddCategory(Byte Category, const QColor& Color) {
  // A category added after StartWorking would have no counters, and GetCellColor reads them
  // without a check.
  if (FGotData) return;
  FCategories.push_back({Category, Color, {}});
  FCatIdIndex[Category] = static_cast<Integer>(FCategories.size()) - 1;
}

void TKWDriveMap::StartWorking(Int64 Size) {
  if (FWorking) return;
  if (Size <= 0) Size = 1;
  const QSize Screen = ScreenSize();
  const Int64 Across = FCellWidth ? Screen.width() / FCellWidth : Screen.width();
  // Below two cells the halving below would never end.
  const Int64 L = std::max<Int64>(2, Across * (Screen.height() / (FCellHeight + 1)) / 4);
  // R is the number of cells and E the sectors in each; R * E equals Size throughout. With a limit
  // of 6480, a size of 1000000 is halved six times to 15625 and divided once by 5, which leaves
  // 3125 cells of 320 sectors.
  Int64 R = Size, E = 1;
  for (const Integer P : kPrimes) {
    while (L < R && R % P == 0) {
      R /= P;
      E *= P;
    }
  }
  // Rounds the size up so that it stays R times E with R below the limit.
  while (L <= R) {
    if (R % 2 == 0) {
      R /= 2;
      E *= 2;
    } else {
      // Adding one cell means adding E sectors, which keeps the product exact. With a limit of
      // 100, a size of 293 has no divisor in the table: 293 becomes 294, then 147, 148 and 74,
      // ending as 74 cells of 4 sectors and a size of 296.
      ++R;
      Size += E;
    }
  }
  FSize = Size;
  FMaxCellsCount = static_cast<Integer>(R);
  FCellK = static_cast<double>(R) / static_cast<double>(Size);
  FSectorsPerCell = Size / R;
  FConstSectorsPerCell = Size % R == 0;
  for (auto& C : FCategories) C.Items.assign(static_cast<size_t>(R) + 1, 0);
  FWorking = true;
  FGotData = true;
  FLastEmptyCell = -1;
  FLastEmptyVCell = -1;
  FLastEmptySector = -1;
  FLastCellNo = -1;
  FLastCategory = 255;
  // Comes last, because without FGotData and the cell count it would stop before computing the
  // scale factors.
  UpdateCurrentCellsCount();
}

void TKWDriveMap::Clear() {
  FGotData = false;
  // The categories go as well, so they have to be added again before new data can be counted.
  FCategories.clear();
  FCatIdIndex.fill(-1);
  FLastCellNo = -1;
  RefreshBitmap();
}

// Only what changed in the batch is repainted.
void TKWDriveMap::EndUpdate() {
  // Batches may nest; only the outermost end repaints, and a surplus call leaves the counter at
  // zero.
  if (FUpdateCount > 0 && --FUpdateCount == 0 && !FDirty.isEmpty()) {
    update(FDirty);
    FDirty = QRect();
  }
}

void TKWDriveMap::Changed(const QRect& R) {
  if (FUpdateCount == 0)
    update(R);
  else
    FDirty |= R;
}

Integer TKWDriveMap::CellOfSector(Int64 Sector) const {
  // Rounds to the nearest cell, so the second half of the last cell would land one past the end
  // without the limit: at 320 sectors per cell, sector 999999 gives 3125 and is held at 3124.
  return static_cast<Integer>(std::clamp<Int64>(RoundK(static_cast<double>(Sector) * FCellK), 0, FMaxCellsCount - 1));
}

Integer TKWDriveMap::CellOfDisplayCell(Integer DisplayCell) const {
  return static_cast<Integer>(std::clamp<Int64>(RoundK(DisplayCell / FVCellK), 0, FMaxCellsCount - 1));
}

Integer TKWDriveMap::LimitDisplayCell(Int64 DisplayCell) const {
  // The inner maximum keeps the bounds in order when the grid has no squares; the result is then
  // 0.
  return static_cast<Integer>(std::clamp<Int64>(DisplayCell, 0, std::max(FCurCellsCount - 1, 0)));
}

Int64 TKWDriveMap::CellCount(Byte Category, Integer Cell) const {
  const Integer I = FCatIdIndex[Category];
  if (I < 0 || Cell < 0 || Cell >= static_cast<Integer>(FCategories[I].Items.size())) return 0;
  return FCategories[I].Items[Cell];
}

void TKWDriveMap::AddToCell(Integer Index, Integer Cell, Int64 Count) {
  Cardinal& N = FCategories[Index].Items[Cell];
  // Added in 64 bits and held at the largest 32-bit value, since a wrapped counter would suddenly
  // lose to weaker categories.
  N = static_cast<Cardinal>(std::min<Int64>(Int64(N) + Count, UINT32_MAX));
}

// Squares up to the scan front start from the empty colour, later ones from the background; a
// single counted sector overrides either. Category returns the winner, or 255 if nothing was
// found.
QColor TKWDriveMap::GetCellColor(Integer DisplayCell, Byte& Category) const {
  QColor Result = DisplayCell > FLastEmptyVCell ? FColor : FEmptyColor;
  Category = 255;
  if (!FGotData || FMaxCellsCount <= 0 || FVCellK <= 0) return Result;
  Int64 First, Last;
  if (FVCellK >= 1) {
    First = Last = RoundK(DisplayCell / FVCellK);
  } else {
    // Several cells share a square here, and the rounding splits them without gap or overlap. With
    // 1000 squares for 3125 cells the factor is 0.32: square 1 covers cells 4 to 6 and square 2
    // starts at 7.
    First = CeilK(DisplayCell / FVCellK);
    Last = CeilK((DisplayCell + 1) / FVCellK) - 1;
  }
  First = std::clamp<Int64>(First, 0, FMaxCellsCount - 1);
  Last = std::clamp<Int64>(Last, 0, FMaxCellsCount - 1);
  Int64 Best = 0;
  for (const auto& C : FCategories) {
    Int64 Sum = 0;
    for (Int64 I = First; I <= Last; ++I) Sum += C.Items[I];
    // Strictly greater, so on a tie the category added first keeps the square.
    if (Sum > Best) {
      Best = Sum;
      Result = C.Color;
      Category = C.Category;
    }
  }
  return Result;
}

QRect TKWDriveMap::DisplayCellRect(Integer DisplayCell) const {
  if (FCellsInRow <= 0) return {};
  const Integer Row = DisplayCell / FCellsInRow, Col = DisplayCell % FCellsInRow;
  // Rows are one pixel further apart than a square is high, while columns touch. With 8 by 9
  // squares and 100 in a row, square 205 lies in row 2, column 5, at x 40 and y 20.
  return QRect(Col * FCellWidth, Row * (FCellHeight + 1), FCellWidth, FCellHeight);
}

void TKWDriveMap::PaintSingleCell(Integer DisplayCell, const QColor& Color) {
  if (FStale) return;  // the whole picture is drawn from the cells anyway
  // Cut to the image, because the loop below writes to its memory without bounds checks. The cast
  // relies on the 32-bit format that EnsureBitmap creates.
  const QRect R = DisplayCellRect(DisplayCell) & FBitmap.rect();
  if (R.isEmpty()) return;
  // A cell is a few pixels: written straight into the image, without a painter per cell.
  const QRgb Pixel = Color.rgb();
  for (int Y = R.top(); Y <= R.bottom(); ++Y) {
    auto* Line = reinterpret_cast<QRgb*>(FBitmap.scanLine(Y));
    std::fill(Line + R.left(), Line + R.right() + 1, Pixel);
  }
  Changed(R);
}

// The display cells of a cell are those whose colour is read from it (round(d / FVCellK), limited). Starting
// at ceiling(Cell * FVCellK) alone would miss the first one when it rounds up into the cell.
Integer TKWDriveMap::FirstDisplayCellOf(Integer Cell) const {
  // With a factor of 2.5, cell 1 starts the search at square 3, but square 2 reads 0.8 and rounds
  // to cell 1 too, so the loop steps back to 2. LastDisplayCellOf then ends at 3, since square 4
  // reads cell 2.
  Int64 D = std::min<Int64>(CeilK(Cell * FVCellK), FCurCellsCount);
  while (D > 0 && CellOfDisplayCell(static_cast<Integer>(D - 1)) >= Cell) --D;
  return static_cast<Integer>(D);
}

Integer TKWDriveMap::LastDisplayCellOf(Integer Cell) const {
  Int64 D = FirstDisplayCellOf(Cell);
  while (D + 1 < FCurCellsCount && CellOfDisplayCell(static_cast<Integer>(D + 1)) <= Cell) ++D;
  return static_cast<Integer>(D);
}

void TKWDriveMap::PaintCellOfCell(Integer Cell, const QColor& Color) {
  for (Integer D = FirstDisplayCellOf(Cell); D < FCurCellsCount && CellOfDisplayCell(D) == Cell; ++D)
    PaintSingleCell(D, Color);
}

void TKWDriveMap::AddCategoryItem(Byte Category, Int64 Sector) {
  if (!FWorking || Sector < 0 || Sector >= FSize) return;
  const Integer Index = FCatIdIndex[Category];
  if (Index < 0) return;
  Byte Dummy;
  // With more squares than cells FLastCellNo holds a cell, otherwise a square.
  // UpdateCurrentCellsCount resets it whenever the grid changes, so the two meanings do not mix.
  if (FCurCellsCount > FMaxCellsCount) {
    const Integer V = LimitDisplayCell(RoundK(static_cast<double>(Sector) * FVCellKS));
    // The cell is found through the square, not by CellOfSector, so that the square examined reads
    // the very counter being raised.
    const Integer C = CellOfDisplayCell(V);
    // FLastCategory is the winner of the last look, not the category last added. Raising a
    // winner's own counter cannot change the colour, so repeated hits skip the colour lookup.
    if (C != FLastCellNo || Category != FLastCategory) {
      const QColor Before = GetCellColor(V, Dummy);
      AddToCell(Index, C, 1);
      const QColor After = GetCellColor(V, FLastCategory);
      if (Before != After) PaintCellOfCell(C, After);
      FLastCellNo = C;
    } else {
      AddToCell(Index, C, 1);
    }
  } else if (FCurCellsCount <= 0) {
    AddToCell(Index, CellOfSector(Sector), 1);
  } else {
    const Integer C = CellOfSector(Sector);
    // The display cell whose range of cells holds C, as the colour reads it.
    const Integer V = LimitDisplayCell(Int64(C) * FCurCellsCount / FMaxCellsCount);
    if (V != FLastCellNo || Category != FLastCategory) {
      const QRect R = DisplayCellRect(V);
      // The old colour is taken from the picture itself, and only when the picture is current and
      // the square lies inside it.
      const bool HasPixel = !FStale && FBitmap.rect().contains(R.topLeft());
      const QRgb Pixel = HasPixel ? FBitmap.pixel(R.topLeft()) : 0;
      AddToCell(Index, C, 1);
      const QColor Now = GetCellColor(V, FLastCategory);
      if (!HasPixel || Pixel != Now.rgb() || V != FLastCellNo) PaintSingleCell(V, Now);
      FLastCellNo = V;
    } else {
      AddToCell(Index, C, 1);
    }
  }
}

void TKWDriveMap::AddCategoryItems(Byte Category, Int64 Count, Int64 FirstSector) {
  // A range that does not fit entirely is dropped, not trimmed. Comparing with the remaining size
  // avoids an overflow of FirstSector + Count.
  if (!FWorking || FirstSector < 0 || FirstSector >= FSize || Count <= 0 || Count > FSize - FirstSector) return;
  const Integer Index = FCatIdIndex[Category];
  if (Index < 0) return;
  const Integer A = CellOfSector(FirstSector);
  const Int64 B = RoundK(static_cast<double>(FirstSector + Count - 1) * FCellK);
  // These counts can change which category wins, so the shortcut in AddCategoryItem must not trust
  // its last result.
  FLastCellNo = -1;
  if (A == B) {
    AddToCell(Index, A, Count);
    return;
  }
  // Each cell takes the sectors up to its upper edge, the last one what is left, so the shares always add
  // up to Count (also when the range ends exactly on a cell edge).
  Int64 Pos = FirstSector, Left = Count;
  // With 320 sectors per cell, 600 sectors from 200 start in cell 1: its edge is 640, so it takes
  // 440, and cell 2 takes the other 160.
  for (Integer C = A; Left > 0; ++C) {
    if (C >= FMaxCellsCount - 1) {
      AddToCell(Index, FMaxCellsCount - 1, Left);
      break;
    }
    const Int64 Edge = FConstSectorsPerCell ? (Int64(C) + 1) * FSectorsPerCell : CeilK((C + 1) / FCellK);
    const Int64 Share = std::min(Left, std::max<Int64>(Edge - Pos, 0));
    AddToCell(Index, C, Share);
    Pos += Share;
    Left -= Share;
  }
}

void TKWDriveMap::AddCategoryRuns(Byte Category, Int64 Base, const TRunList& RunList, Integer Shift) {
  for (const auto& Run : RunList)
    AddCategoryItems(Category, Int64(Run.Size) << Shift, Base + (Int64(Run.LCN) << Shift));
}

void TKWDriveMap::AdvanceScanFront(Int64 Sector, bool Paint) {
  if (FCurCellsCount > FMaxCellsCount) {
    const Integer V = LimitDisplayCell(RoundK(static_cast<double>(Sector) * FVCellKS));
    const Integer C = CellOfDisplayCell(V);
    // The front only moves forward; a sector at or behind it changes nothing.
    if (FLastEmptyVCell >= V || FLastEmptyCell >= C) return;
    const Integer Old = FLastEmptyVCell;
    FLastEmptyCell = C;
    // Moves to the last square of the cell, so squares that show the same cell change together.
    FLastEmptyVCell = LastDisplayCellOf(C);
    if (!Paint) return;
    Byte Cat;
    for (Integer D = Old + 1; D < FCurCellsCount && CellOfDisplayCell(D) <= FLastEmptyCell; ++D)
      if (GetCellColor(D, Cat) == FEmptyColor) PaintSingleCell(D, FEmptyColor);
  } else {
    const Integer C = CellOfSector(Sector);
    const Integer V = LimitDisplayCell(RoundK(C * FVCellK));
    if (C <= FLastEmptyCell || V <= FLastEmptyVCell) return;
    const Integer Old = FLastEmptyVCell;
    FLastEmptyVCell = V;
    FLastEmptyCell = C;
    if (!Paint) return;
    Byte Cat;
    for (Integer D = Old + 1; D <= V; ++D)
      if (GetCellColor(D, Cat) == FEmptyColor) PaintSingleCell(D, FEmptyColor);
  }
}

void TKWDriveMap::SetMaxEmptySector(Int64 Sector) {
  if (!FWorking || FCurCellsCount <= 0 || Sector > FSize) return;
  // Remembered as a sector because square numbers lose their meaning when the grid changes;
  // UpdateCurrentCellsCount finds the front again from it.
  FLastEmptySector = std::max(FLastEmptySector, Sector);
  AdvanceScanFront(Sector, true);
}

void TKWDriveMap::UpdateCurrentCellsCount() {
  FCellsInRow = FCellWidth ? width() / FCellWidth : 0;
  // Only whole squares count: 805 by 104 pixels with 8 by 9 squares gives 100 per row in 10 rows,
  // 1000 in all.
  FCurCellsCount = (height() / (FCellHeight + 1)) * FCellsInRow;
  if (!FGotData || FMaxCellsCount <= 0) return;
  FVCellK = static_cast<double>(FCurCellsCount) / FMaxCellsCount;
  FVCellKS = static_cast<double>(FCurCellsCount) / static_cast<double>(FSize);
  FLastEmptyCell = -1;
  FLastEmptyVCell = -1;
  FLastCellNo = -1;
  // Restores the front for the new grid without painting; the callers see to the picture
  // themselves.
  if (FLastEmptySector > 0 && FCurCellsCount > 0) AdvanceScanFront(FLastEmptySector, false);
}

void TKWDriveMap::RefreshBitmap() {
  // A hidden map is only marked here, and its picture is built when next painted or asked for.
  FStale = true;
  // A map on screen draws now, so that the findings that follow paint into a current picture.
  if (isVisible()) EnsureBitmap();
  Changed(rect());
}

const QImage& TKWDriveMap::Bitmap() const {
  EnsureBitmap();
  return FBitmap;
}

void TKWDriveMap::EnsureBitmap() const {
  if (!FStale) return;
  FStale = false;
  if (size().isEmpty()) {
    // A widget without area gets a null image, which paintEvent recognises and replaces by a plain
    // fill.
    FBitmap = QImage();
    return;
  }
  if (FBitmap.size() != size()) FBitmap = QImage(size(), QImage::Format_RGB32);
  FBitmap.fill(FColor);
  if (FGotData && FCellsInRow > 0) {
    QPainter P(&FBitmap);
    Byte Cat;
    for (Integer Row = 0; Row * FCellsInRow < FCurCellsCount; ++Row) {
      const Integer First = Row * FCellsInRow, End = std::min(First + FCellsInRow, FCurCellsCount);
      Integer RunStart = First;
      QColor RunColor = GetCellColor(First, Cat);
      for (Integer D = First + 1; D <= End; ++D) {
        // Neighbouring squares of one colour are filled as a single rectangle. The extra step at
        // End carries no square; it only flushes the last run of the row.
        const QColor C = D < End ? GetCellColor(D, Cat) : QColor();
        if (D < End && C == RunColor) continue;
        P.fillRect((RunStart - First) * FCellWidth, Row * (FCellHeight + 1), (D - RunStart) * FCellWidth,
                   FCellHeight, RunColor);
        RunStart = D;
        RunColor = C;
      }
    }
  }
}

Int64 TKWDriveMap::PointToSector(Integer X, Integer Y) const {
  if (!FWorking || FCellWidth == 0 || FCellHeight == 0 || FSize <= 0) return -1;
  const Int64 Cells = Int64(height() / (FCellHeight + 1)) * FCellsInRow;
  if (Cells <= 0) return -1;
  // Turns the point into a square and scales that to the disk: at x 40, y 20 on 1000 squares, 100
  // per row, square 205 of a 1000000 sector disk starts at 205000.
  const Int64 D = X / FCellWidth + Int64(Y / (FCellHeight + 1)) * FCellsInRow;
  return RoundK(static_cast<double>(FSize) * static_cast<double>(D) / static_cast<double>(Cells));
}

void TKWDriveMap::paintEvent(QPaintEvent*) {
  EnsureBitmap();
  QPainter P(this);
  if (FBitmap.isNull())
    P.fillRect(rect(), FColor);
  else
    P.drawImage(0, 0, FBitmap);
}

// A page being laid out resizes the map several times in one event: the picture waits for the next paint.
void TKWDriveMap::resizeEvent(QResizeEvent*) {
  // The mapping is renewed at once, since findings may arrive before the next paint and are
  // counted through it.
  UpdateCurrentCellsCount();
  FStale = true;
  update();
}

}  // namespace kw
