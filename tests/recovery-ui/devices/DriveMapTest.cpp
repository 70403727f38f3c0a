#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <filesystem>
#include <numeric>

#include "engine/scan/KWScanResult.h"
#include "recovery-ui/devices/KWDriveMap.h"
#include "scan/QuickScanTestSupport.h"

namespace kw {
namespace {

const QColor kBack(250, 250, 251), kEmpty(208, 207, 214), kRed(255, 0, 0), kGreen(0, 160, 0);

// A shown map of the given client size; 2 by 2 cells on a 200 by 200 screen allow 1650 cells.
void Prepare(TKWDriveMap& Map, int W, int H, QSize Screen = QSize(200, 200)) {
  Map.SetScreenSize(Screen);
  Map.SetColor(kBack);
  Map.SetEmptyColor(kEmpty);
  Map.resize(W, H);
  Map.show();
}

// Colour of the top-left pixel of a display cell of a 2 by 2 grid with CellsInRow columns.
QColor CellPixel(const TKWDriveMap& Map, int D) {
  const int X = (D % Map.CellsInRow()) * 2, Y = (D / Map.CellsInRow()) * 3;
  return Map.Bitmap().pixelColor(X, Y);
}

TEST(DriveMap, CellsFromDeviceSizeAndScreen) {
  struct Case {
    Int64 Sectors;
    QSize Screen;
    TCellDimension Cell;
    Integer Cells;
    Int64 Size, PerCell;
  };
  const Case Cases[] = {
      // a quarter of (341 * 192) is 16368: 1 000 000 halves six times to 15625
      {1000000, {1024, 768}, 3, 15625, 1000000, 64},
      // a prime above the limit: rounded up to 100004 and 25002, so 12501 cells of 8
      {100003, {1024, 768}, 3, 12501, 100008, 8},
      {Int64(1) << 40, {1024, 768}, 3, 8192, Int64(1) << 40, Int64(1) << 27},
      {(Int64(1) << 62) + 1, {1024, 768}, 3, 13108, 4611967493404098560LL, 351843720888320LL},
      {123456789, {1920, 1080}, 2, 53584, 123457536, 2304},
      {0, {1024, 768}, 3, 1, 1, 1},
      {-5, {1024, 768}, 3, 1, 1, 1},
      // a screen too small for two cells still ends
      {5, {4, 4}, 2, 1, 5, 5},
  };
  for (const auto& C : Cases) {
    TKWDriveMap Map;
    Map.SetScreenSize(C.Screen);
    Map.SetCellWidth(C.Cell);
    Map.SetCellHeight(C.Cell);
    Map.StartWorking(C.Sectors);
    SCOPED_TRACE(C.Sectors);
    EXPECT_EQ(Map.MaxCellsCount(), C.Cells);
    EXPECT_EQ(Map.DeviceSize(), C.Size);
    EXPECT_EQ(Map.SectorsPerCell(), C.PerCell);
    EXPECT_TRUE(Map.ConstSectorsPerCell());
  }
}

TEST(DriveMap, LifecycleLocksCategoriesAndCellSizes) {
  TKWDriveMap Map;
  Prepare(Map, 20, 9);
  Map.AddCategory(1, kRed);
  Map.StartWorking(30);
  Map.AddCategory(2, kGreen);  // after the start: ignored
  Map.SetCellWidth(5);
  Map.StartWorking(1000);  // already working: ignored
  EXPECT_EQ(Map.CategoriesCount(), 1);
  EXPECT_EQ(Map.CellWidth(), 2);
  EXPECT_EQ(Map.MaxCellsCount(), 30);
  Map.AddCategoryItem(2, 4);  // unknown category: nothing counted, nothing broken
  EXPECT_EQ(Map.CellCount(2, 4), 0);

  Map.StopWorking();
  Map.AddCategoryItem(1, 4);
  EXPECT_EQ(Map.CellCount(1, 4), 0);
  EXPECT_EQ(Map.PointToSector(4, 0), -1);
  Map.Clear();
  EXPECT_EQ(Map.CategoriesCount(), 0);
  Map.AddCategory(2, kGreen);
  Map.StartWorking(30);
  Map.AddCategoryItem(2, 4);
  EXPECT_EQ(Map.CellCount(2, 4), 1);
}

TEST(DriveMap, DisplayCellsFollowTheSize) {
  struct Case {
    int W, H;
    Integer InRow, Cells;
  };
  const Case Cases[] = {{20, 9, 10, 30}, {21, 11, 10, 30}, {40, 12, 20, 80}, {1, 9, 0, 0}, {20, 2, 10, 0}};
  TKWDriveMap Map;
  Prepare(Map, 20, 9);
  Map.AddCategory(1, kRed);
  Map.StartWorking(30);
  for (const auto& C : Cases) {
    Map.resize(C.W, C.H);
    SCOPED_TRACE(C.W * 100 + C.H);
    EXPECT_EQ(Map.CellsInRow(), C.InRow);
    EXPECT_EQ(Map.CurCellsCount(), C.Cells);
    EXPECT_EQ(Map.Bitmap().size(), QSize(C.W, C.H));
  }
  // The scan front is kept as a sector and mapped again onto the new grid.
  Map.resize(20, 9);
  Map.SetMaxEmptySector(15);
  EXPECT_EQ(Map.LastEmptyCell(), 15);
  EXPECT_EQ(Map.LastEmptyVCell(), 15);
  Map.resize(40, 9);  // 60 display cells, two per cell
  EXPECT_EQ(Map.LastEmptyCell(), 15);
  EXPECT_EQ(CellPixel(Map, Map.LastEmptyVCell()), kEmpty);
  EXPECT_EQ(CellPixel(Map, Map.LastEmptyVCell() + 1), kBack);
}

// Findings and scan progress that arrive between a resize and the next paint (a page laying out the map)
// show in what the map paints on screen, at the new size.
TEST(DriveMap, WhatArrivesBeforeThePaintAfterAResizeIsPainted) {
  TKWDriveMap Map;
  Prepare(Map, 20, 9);
  Map.AddCategory(1, kRed);
  Map.StartWorking(30);
  Map.RefreshBitmap();
  Map.resize(40, 9);  // 60 display cells, two per cell
  Map.SetMaxEmptySector(10);
  Map.AddCategoryItem(1, 20);
  Map.resize(40, 12);  // 80 display cells
  Map.AddCategoryItem(1, 25);
  const QImage Screen = Map.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(Screen.size(), QSize(40, 12));
  EXPECT_EQ(Screen, Map.Bitmap());
  // 80 display cells over 30 cells, 20 to a row of 3 pixels: cell 20 starts at display cell 54, cell 25 at 67.
  EXPECT_EQ(Screen.pixelColor((54 % 20) * 2, (54 / 20) * 3), kRed);
  EXPECT_EQ(Screen.pixelColor((67 % 20) * 2, (67 / 20) * 3), kRed);
  EXPECT_EQ(Screen.pixelColor(0, 0), kEmpty);
  EXPECT_EQ(Screen.pixelColor((79 % 20) * 2, (79 / 20) * 3), kBack);
}

TEST(DriveMap, RangesShareTheirSectorsOverCells) {
  // 64000 sectors: 1000 cells of 64.
  struct Case {
    Int64 First, Count;
    std::vector<std::pair<Integer, Int64>> Cells;  // cell, sectors
  };
  const Case Cases[] = {
      {0, 64, {{0, 64}, {1, 0}}},
      {0, 100, {{0, 64}, {1, 36}, {2, 0}}},  // ends short of the rounded-up last cell
      {40, 200, {{0, 0}, {1, 88}, {2, 64}, {3, 48}, {4, 0}}},
      {0, 192, {{0, 64}, {1, 64}, {2, 64}, {3, 0}}},  // ends on a cell edge
      {63936, 64, {{999, 64}}},
      {63990, 20, {{999, 0}}},  // runs past the end: ignored
      {64000, 1, {{999, 0}}},
      {5, 0, {{0, 0}}},
  };
  for (const auto& C : Cases) {
    TKWDriveMap Map;
    Prepare(Map, 20, 9);
    Map.AddCategory(7, kRed);
    Map.StartWorking(64000);
    ASSERT_EQ(Map.SectorsPerCell(), 64);
    Map.AddCategoryItems(7, C.Count, C.First);
    SCOPED_TRACE(C.First);
    for (const auto& [Cell, N] : C.Cells) EXPECT_EQ(Map.CellCount(7, Cell), N) << "cell " << Cell;
    Int64 Total = 0;
    for (Integer I = 0; I < Map.MaxCellsCount(); ++I) Total += Map.CellCount(7, I);
    EXPECT_EQ(Total, C.First + C.Count <= 64000 ? C.Count : 0);
  }
}

TEST(DriveMap, RunListsFromTheScanAreCounted) {
  // What the engine's run-list event delivers: runs of clusters, here 8 sectors each (shift 3).
  TKWDriveMap Map;
  Prepare(Map, 20, 9);
  Map.AddCategory(3, kGreen);
  Map.StartWorking(64000);
  const TRunList Runs = {{2, 16}, {100, 1}, {7999, 1}, {8000, 4}};  // the last one lies past the device
  TOnGotRunListEvent OnScanMap = [&](TFileRunListType, Cardinal, const TRunList& R) {
    Map.AddCategoryRuns(3, 0, R, 3);
  };
  OnScanMap(frltFATFile, 0, Runs);
  EXPECT_EQ(Map.CellCount(3, 0), 48);  // sectors 16..63
  EXPECT_EQ(Map.CellCount(3, 1), 64);
  EXPECT_EQ(Map.CellCount(3, 2), 16);
  EXPECT_EQ(Map.CellCount(3, 12), 8);  // sectors 800..807
  EXPECT_EQ(Map.CellCount(3, 999), 8);
  Int64 Total = 0;
  for (Integer I = 0; I < Map.MaxCellsCount(); ++I) Total += Map.CellCount(3, I);
  EXPECT_EQ(Total, 8 * 18);
  // A base moves every run.
  Map.AddCategoryRuns(3, 640, {{0, 8}}, 3);
  EXPECT_EQ(Map.CellCount(3, 10), 64);
  Map.RefreshBitmap();
  EXPECT_EQ(Map.Bitmap().pixelColor(0, 0), kGreen);  // 30 display cells show 1000 cells
}

// A volume scan of a real NTFS image feeds the map as the scan page does; every sector it reports colours
// its cell, and the $MFT's first cluster (as The Sleuth Kit reads it) is among them.
TEST(DriveMap, AVolumeScanColoursTheCellsOfWhatItWalks) {
  const std::string image = scantest::ScanImage("ntfsfrag");
  const Int64 sectors = Int64(std::filesystem::file_size(image) / 512);
  TKWDriveMap Map;
  Prepare(Map, 64, 30);  // 320 display cells
  Map.AddCategory(5, kRed);
  Map.StartWorking(sectors);
  ASSERT_EQ(Map.MaxCellsCount(), 1024);
  Int64 Reported = 0;
  std::vector<Int64> Starts;
  scantest::TFileWindowStream stream(image, 0, -1);
  TScanResult r;
  ASSERT_TRUE(r.QuickScan(Cardinal(sectors), 512, {}, "map", 0xF8, stream, true, true, nullptr,
                          [&](TFileRunListType, Cardinal, const TRunList& Runs) {
                            for (const auto& Run : Runs)
                              if (Run.Size && Int64(Run.LCN) + Run.Size <= sectors) {
                                Reported += Run.Size;
                                Starts.push_back(Run.LCN);
                              }
                            Map.AddCategoryRuns(5, 0, Runs, 0);
                          },
                          {}, {}));
  ASSERT_FALSE(Starts.empty());
  Int64 Counted = 0;
  for (Integer I = 0; I < Map.MaxCellsCount(); ++I) Counted += Map.CellCount(5, I);
  EXPECT_EQ(Counted, Reported);
  Map.SetMaxEmptySector(sectors);
  Map.RefreshBitmap();
  const auto DisplayCellOf = [&](Int64 Sector) {
    const Int64 Cell = std::min<Int64>(Int64(std::nearbyint(Sector * 1024.0 / sectors)), 1023);
    return int(Cell * Map.CurCellsCount() / 1024);
  };
  for (const Int64 S : Starts) EXPECT_EQ(CellPixel(Map, DisplayCellOf(S)), kRed) << "sector " << S;
  const std::string fsstat = scantest::Sh("fsstat " + scantest::Tsk(image, 0));
  const auto at = fsstat.find("First Cluster of MFT: ");
  ASSERT_NE(at, std::string::npos);
  const Int64 mft = std::stoll(fsstat.substr(at + 22));  // one sector per cluster
  EXPECT_EQ(CellPixel(Map, DisplayCellOf(mft)), kRed);
}

TEST(DriveMap, CellsArePaintedByScanAndFindings) {
  TKWDriveMap Map;
  Prepare(Map, 20, 9);  // 30 display cells for 30 cells
  Map.AddCategory(1, kRed);
  Map.AddCategory(2, kGreen);
  Map.StartWorking(30);
  Map.RefreshBitmap();
  for (int D = 0; D < 30; ++D) ASSERT_EQ(CellPixel(Map, D), kBack) << D;

  Map.SetMaxEmptySector(10);
  EXPECT_EQ(CellPixel(Map, 10), kEmpty);
  EXPECT_EQ(CellPixel(Map, 11), kBack);
  EXPECT_EQ(Map.Bitmap().pixelColor(0, 2), kBack);  // the line between rows
  Map.SetMaxEmptySector(31);  // beyond the device: ignored
  EXPECT_EQ(CellPixel(Map, 11), kBack);

  Map.AddCategoryItem(2, 3);
  Map.AddCategoryItem(1, 3);  // a tie: the category added first wins
  EXPECT_EQ(CellPixel(Map, 3), kRed);
  Map.AddCategoryItem(2, 3);
  EXPECT_EQ(CellPixel(Map, 3), kGreen);
  Map.AddCategoryItem(1, 20);  // found ahead of the scan
  EXPECT_EQ(CellPixel(Map, 20), kRed);
  EXPECT_EQ(CellPixel(Map, 19), kBack);
  Map.AddCategoryItem(1, 30);
  Map.AddCategoryItem(1, -1);
  EXPECT_EQ(Map.CellCount(1, 29), 0);

  const QImage Painted = Map.Bitmap().copy();
  Map.RefreshBitmap();
  EXPECT_EQ(Map.Bitmap(), Painted);

  EXPECT_EQ(Map.PointToSector(6, 0), 3);
  EXPECT_EQ(Map.PointToSector(1, 7), 20);
}

TEST(DriveMap, SingleFindingsRepaintLikeAFullRefresh) {
  // More display cells than cells (three each) and fewer (two cells each).
  for (const Int64 Sectors : {10, 60}) {
    TKWDriveMap Map;
    Prepare(Map, 20, 9);
    Map.AddCategory(1, kRed);
    Map.AddCategory(2, kGreen);
    Map.StartWorking(Sectors);
    Map.RefreshBitmap();
    SCOPED_TRACE(Sectors);
    Map.SetMaxEmptySector(Sectors / 2);
    for (const Int64 S : {Int64(0), Sectors / 3, Sectors / 2 + 1, Sectors - 1}) {
      Map.AddCategoryItem(S % 2 ? 2 : 1, S);
      const QImage Painted = Map.Bitmap().copy();
      Map.RefreshBitmap();
      EXPECT_EQ(Map.Bitmap(), Painted) << "after sector " << S;
    }
    int Red = 0, Green = 0, Empty = 0;
    for (int D = 0; D < 30; ++D) {
      const QColor C = CellPixel(Map, D);
      Red += C == kRed;
      Green += C == kGreen;
      Empty += C == kEmpty;
    }
    EXPECT_GT(Red, 0);
    EXPECT_GT(Green, 0);
    EXPECT_GT(Empty, 0);
  }
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// A disk of 3 TiB in 512-byte sectors: findings and the scan front past sector 2^32 colour the cells at
// their place, and a point there names its own sector.
TEST(DriveMap, SectorsPastTwoTerabytesLandInTheirCells) {
  const Int64 Disk = Int64(3) << 31;
  const Int64 Far = (Int64(1) << 32) + 2048;
  TKWDriveMap Map;
  Prepare(Map, 64, 30);  // 320 display cells
  Map.AddCategory(1, kRed);
  Map.AddCategory(2, kGreen);
  Map.StartWorking(Disk);
  ASSERT_EQ(Map.MaxCellsCount(), 1536);
  ASSERT_EQ(Map.SectorsPerCell(), Int64(1) << 22);
  Map.AddCategoryItem(2, 2048);
  Map.AddCategoryItems(1, Int64(1) << 30, Far);
  EXPECT_EQ(Map.CellCount(2, 0), 1);
  EXPECT_EQ(Map.CellCount(1, 0), 0);
  EXPECT_EQ(Map.CellCount(1, 1023), 0);
  EXPECT_EQ(Map.CellCount(1, 1024), (Int64(1) << 22) - 2048);
  EXPECT_EQ(Map.CellCount(1, 1280), 2048);
  Int64 Total = 0;
  for (Integer I = 0; I < Map.MaxCellsCount(); ++I) Total += Map.CellCount(1, I);
  EXPECT_EQ(Total, Int64(1) << 30);
  Map.SetMaxEmptySector(Far);
  EXPECT_EQ(Map.LastEmptyCell(), 1024);
  Map.RefreshBitmap();
  // 320 display cells over 1536 cells: display cell 213 holds cells 1023 to 1027.
  EXPECT_EQ(CellPixel(Map, 212), kEmpty);
  EXPECT_EQ(CellPixel(Map, 213), kRed);
  EXPECT_EQ(CellPixel(Map, 214), kRed);
  EXPECT_EQ(CellPixel(Map, 0), kGreen);
  // Display cell 214 is column 22 of row 6.
  EXPECT_EQ(Map.PointToSector(22 * 2, 6 * 3), Int64(std::nearbyint(double(Disk) * 214 / 320)));
  EXPECT_GT(Map.PointToSector(22 * 2, 6 * 3), Int64(UINT32_MAX));
}

}  // namespace
}  // namespace kw
