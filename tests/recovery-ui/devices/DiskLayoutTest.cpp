// The disk layout view: how partitions are sorted and stacked, where their bars fall on the disk, and
// how the wheel scrolls; offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <vector>

#include "recovery-ui/devices/KWDiskLayout.h"

namespace {

using namespace kw::drisket;

struct TBar {
  int64_t Start, Count;
};

TEST(DiskLayout, ArrangeSortsByStartLongestFirstAndStacksOverlaps) {
  struct TCase {
    const char* Name;
    std::vector<TBar> Bars;
    std::vector<TBar> Sorted;
    std::vector<int> Rows;
  };
  const TCase Cases[] = {
      {"the third overlaps both", {{100, 50}, {100, 200}, {120, 10}}, {{100, 200}, {100, 50}, {120, 10}}, {0, 1, 2}},
      {"an end equal to the next start fits", {{0, 100}, {100, 50}}, {{0, 100}, {100, 50}}, {0, 0}},
      {"a freed row is taken again", {{0, 10}, {5, 10}, {12, 3}}, {{0, 10}, {5, 10}, {12, 3}}, {0, 1, 0}},
      {"disjoint in any order", {{500, 10}, {0, 10}, {200, 10}}, {{0, 10}, {200, 10}, {500, 10}}, {0, 0, 0}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TKWDiskLayout L;
    L.Clear(1000);
    for (const TBar& B : C.Bars) L.AddItem(0, QStringLiteral("P"), QString(), B.Start, B.Count, -1);
    L.Arrange();
    ASSERT_EQ(L.Items().size(), C.Sorted.size());
    for (size_t i = 0; i < C.Sorted.size(); ++i) {
      EXPECT_EQ(L.Items()[i].Start, C.Sorted[i].Start) << i;
      EXPECT_EQ(L.Items()[i].Count, C.Sorted[i].Count) << i;
      EXPECT_EQ(L.Items()[i].Row, C.Rows[i]) << i;
      EXPECT_DOUBLE_EQ(L.Items()[i].StartFraction, double(C.Sorted[i].Start) / 1000);
      EXPECT_DOUBLE_EQ(L.Items()[i].EndFraction, double(C.Sorted[i].Start + C.Sorted[i].Count) / 1000);
    }
  }
}

TEST(DiskLayout, ClearAddAndHeights) {
  TKWDiskLayout L;
  L.SetItemHeaderHeight(15);
  L.SetItemHeight(60);
  EXPECT_EQ(L.DiskSize(), 1000);
  // No items: one row.
  L.Arrange();
  EXPECT_EQ(L.ContentHeight(), L.BodyHeight() + 15 + 4);
  EXPECT_GE(L.BodyHeight(), 60);
  // Items after Arrange wait for the next Clear.
  L.AddItem(0, QStringLiteral("late"), QString(), 0, 10, -1);
  EXPECT_TRUE(L.Items().empty());
  L.Clear(5000);
  EXPECT_EQ(L.DiskSize(), 5000);
  L.Clear(0);
  EXPECT_EQ(L.DiskSize(), 5000);
  L.Clear(-3);
  EXPECT_EQ(L.DiskSize(), 5000);
  L.AddItem(1, QStringLiteral("a"), QString(), 0, 100, -1);
  L.AddItem(2, QStringLiteral("b"), QString(), 50, 100, -1);
  L.Arrange();
  EXPECT_EQ(L.ContentHeight(), 2 * (L.BodyHeight() + 15) + 4);
}

TEST(DiskLayout, BarsFollowTheDiskAndStayVisible) {
  TKWDiskLayout L;
  L.SetGutterWidth(100);
  L.resize(600, 200);
  L.show();
  QApplication::processEvents();
  const int64_t Disk = 2000000000;
  L.Clear(Disk);
  L.AddItem(0, QStringLiteral("half"), QString(), Disk / 2, Disk / 4, -1);
  L.AddItem(0, QStringLiteral("one sector"), QString(), 7, 1, -1);
  L.Arrange();
  const int Area = L.viewport()->width() - 100;
  const QRect Tiny = L.ItemRect(L.Items()[0]);
  const QRect Half = L.ItemRect(L.Items()[1]);
  EXPECT_EQ(Tiny.width(), 4);
  EXPECT_EQ(Tiny.left(), 100);
  EXPECT_NEAR(Half.left(), 100 + Area / 2, 1);
  EXPECT_NEAR(Half.width(), Area / 4, 1);
  // The tooltip hit test finds the bar, not the gutter.
  EXPECT_EQ(L.ItemAt(Half.center()), 1);
  EXPECT_EQ(L.ItemAt(QPoint(50, Half.center().y())), -1);
}

TEST(DiskLayout, WheelScrollsOnlyWhenThereIsSomewhereToGo) {
  TKWDiskLayout L;
  L.resize(400, 120);
  L.show();
  L.Clear(1000);
  for (int i = 0; i < 5; ++i) L.AddItem(0, QStringLiteral("P"), QString(), 0, 100 - i, -1);  // five rows
  L.Arrange();
  QApplication::processEvents();
  ASSERT_TRUE(L.verticalScrollBar()->isVisible());
  // At the top, upward: the position stays 0 and the wheel is not taken.
  EXPECT_FALSE(L.DoMouseWheel(120, false));
  EXPECT_EQ(L.verticalScrollBar()->value(), 0);
  // Downward one notch: ten pixels.
  EXPECT_TRUE(L.DoMouseWheel(-120, false));
  EXPECT_EQ(L.verticalScrollBar()->value(), 10);
  // With Ctrl, the system's wheel lines times ten.
  EXPECT_TRUE(L.DoMouseWheel(-120, true));
  EXPECT_EQ(L.verticalScrollBar()->value(),
            std::min(L.verticalScrollBar()->maximum(), 10 + 10 * QApplication::wheelScrollLines()));
  // Upward past the top stops at 0.
  EXPECT_TRUE(L.DoMouseWheel(120 * 50, false));
  EXPECT_EQ(L.verticalScrollBar()->value(), 0);
  // The arrow keys move by a step; Up stops at the top.
  QTest::keyClick(&L, Qt::Key_Down);
  EXPECT_EQ(L.verticalScrollBar()->value(), L.verticalScrollBar()->singleStep());
  QTest::keyClick(&L, Qt::Key_Up);
  QTest::keyClick(&L, Qt::Key_Up);
  EXPECT_EQ(L.verticalScrollBar()->value(), 0);
  // Without a vertical scroll bar the wheel is never taken.
  L.Clear(1000);
  L.AddItem(0, QStringLiteral("P"), QString(), 0, 10, -1);
  L.Arrange();
  L.resize(400, 400);
  QApplication::processEvents();
  EXPECT_FALSE(L.verticalScrollBar()->isVisible());
  EXPECT_FALSE(L.DoMouseWheel(-120, false));
}

}  // namespace

// A disk's size wider than the gutter set widens the gutter: the caption shows whole, the bars start after it.
TEST(DiskLayout, GutterWidensToItsCaption) {
  TKWDiskLayout L;
  L.SetGutterWidth(100);
  L.resize(600, 200);
  L.show();
  L.Clear(1000);
  L.AddItem(0, QStringLiteral("p"), QString(), 0, 100, -1);
  L.Arrange();
  QApplication::processEvents();
  EXPECT_EQ(L.ItemRect(L.Items()[0]).left(), 100);
  const QString Caption = QStringLiteral("Size: 931.51 Gb (a long caption)");
  L.SetCaption(Caption);
  QApplication::processEvents();
  EXPECT_GT(L.ItemRect(L.Items()[0]).left(), L.fontMetrics().horizontalAdvance(Caption));
  EXPECT_EQ(L.GutterWidth(), 100);
}

// A disk of 3 TiB in 512-byte sectors has more than 2^32 of them: a partition past sector 2^32 is drawn at
// its place and length, not wrapped to the disk's start.
TEST(DiskLayout, PartitionsPastTwoTerabytesAreDrawnToScale) {
  const int64_t Disk = int64_t(3) << 31;  // 3 TiB
  const int64_t Far = (int64_t(1) << 32) + 2048, FarCount = int64_t(1) << 30;
  TKWDiskLayout L;
  L.SetGutterWidth(100);
  L.resize(900, 200);
  L.show();
  L.Clear(Disk);
  L.AddItem(0, QStringLiteral("NTFS"), QString(), Far, FarCount, -1);
  L.AddItem(1, QStringLiteral("FAT32"), QString(), 2048, 409600000, -1);
  L.Arrange();
  QApplication::processEvents();
  ASSERT_EQ(L.Items().size(), 2u);
  const TKWDiskLayoutItem& Fat = L.Items()[0];
  const TKWDiskLayoutItem& Ntfs = L.Items()[1];
  EXPECT_EQ(Fat.Caption, QStringLiteral("FAT32"));
  EXPECT_EQ(Ntfs.Start, Far);
  EXPECT_EQ(Ntfs.Count, FarCount);
  EXPECT_EQ(Ntfs.Row, 0);  // no overlap with the first partition
  EXPECT_DOUBLE_EQ(Ntfs.StartFraction, double(Far) / double(Disk));
  EXPECT_DOUBLE_EQ(Ntfs.EndFraction, double(Far + FarCount) / double(Disk));
  const int Area = L.viewport()->width() - 100;
  const QRect R = L.ItemRect(Ntfs);
  // Two thirds into the disk, a sixth of it long.
  EXPECT_NEAR(R.left(), 100 + 2 * Area / 3, 1);
  EXPECT_NEAR(R.width(), Area / 6, 1);
  EXPECT_LT(L.ItemRect(Fat).right(), R.left());
  EXPECT_EQ(L.ItemAt(R.center()), 1);
}
