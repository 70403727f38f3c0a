/*
 * Checks how the area selector keeps its values in order, turns them into pixels and back, and
 * lets the mouse move them. Each test builds its own widget and shares nothing with the others,
 * but several lean on the state of a fresh one: range 0..100, area 0..75, 200 pixels wide. Values
 * go in through the clamping setters, or unclamped inside a BeginLoading/Loaded bracket, and come
 * out through the getters, the changed signal, the pixel mapping and the painted image. A new
 * default would shift expected numbers in more than one test.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <limits>

#include "controls/QMAreaSelector.h"

using namespace kw;

TEST(AreaSelector, SettersClampAndNotify) {
  // Each row calls one setter on a fresh selector, after startAreaMin has placed the left edge.
  // Moving a range end pushes everything else along: SetMax(50) with the area at 60..75 gives
  // 50..50, and SetMin(300) takes Max and both edges to 300.
  struct Case {
    const char* what;
    void (TqmAreaSelector::*set)(int64_t);
    int64_t startAreaMin, value;
    int64_t min, max, areaMin, areaMax;
  } cases[] = {
      {"AreaMin above AreaMax", &TqmAreaSelector::SetAreaMin, 0, 80, 0, 100, 75, 75},
      {"AreaMin below Min", &TqmAreaSelector::SetAreaMin, 10, -3, 0, 100, 0, 75},
      {"AreaMax above Max", &TqmAreaSelector::SetAreaMax, 0, 150, 0, 100, 0, 100},
      {"Max below both area edges", &TqmAreaSelector::SetMax, 60, 50, 0, 50, 50, 50},
      {"Max below Min", &TqmAreaSelector::SetMax, 0, -5, -5, -5, -5, -5},
      {"Min above Max", &TqmAreaSelector::SetMin, 0, 300, 300, 300, 300, 300},
      {"Min between the area edges", &TqmAreaSelector::SetMin, 0, 70, 70, 100, 70, 75},
  };
  for (const auto& c : cases) {
    TqmAreaSelector a;
    a.SetAreaMin(c.startAreaMin);
    // Made after the starting SetAreaMin, so that its signal is not counted.
    QSignalSpy changes(&a, &TqmAreaSelector::changed);
    (a.*c.set)(c.value);
    EXPECT_EQ(a.Min(), c.min) << c.what;
    EXPECT_EQ(a.Max(), c.max) << c.what;
    EXPECT_EQ(a.AreaMin(), c.areaMin) << c.what;
    EXPECT_EQ(a.AreaMax(), c.areaMax) << c.what;
    // One call may move up to four values and must still signal once at most.
    EXPECT_LE(changes.count(), 1) << c.what;
  }
  TqmAreaSelector a;
  QSignalSpy changes(&a, &TqmAreaSelector::changed);
  a.SetAreaMax(75);  // unchanged
  a.SetAreaMin(-1);  // clamps to the value it already has
  EXPECT_EQ(changes.count(), 0);
  // Between BeginLoading and Loaded the setters do not clamp, and Loaded does not clamp
  // afterwards: 500 stays although Max is 100.
  a.BeginLoading();
  a.SetAreaMax(500);  // stored as streamed
  a.Loaded();
  EXPECT_EQ(a.AreaMax(), 500);
}

TEST(AreaSelector, UpdateBracketPaintsOnceAtTheEnd) {
  TqmAreaSelector a;
  a.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
  QSignalSpy changes(&a, &TqmAreaSelector::changed);
  const int before = a.PaintCount();
  // The brackets nest. The first EndUpdate closes only the inner one, so even with events
  // processed nothing is painted; the changed signals are not held back.
  a.BeginUpdate();
  a.BeginUpdate();
  a.SetAreaMax(50);
  a.SetAreaMin(10);
  a.EndUpdate();
  QCoreApplication::processEvents();
  EXPECT_EQ(a.PaintCount(), before);
  EXPECT_EQ(changes.count(), 2);
  a.EndUpdate();
  // No events are processed after the outer EndUpdate, so the paint has to happen inside that
  // call.
  EXPECT_EQ(a.PaintCount(), before + 1);
}

TEST(AreaSelector, MapsPixelsOnWideRanges) {
  TqmAreaSelector a;
  a.resize(1000, 20);
  // Pixels round down on a bar of 1000: an edge one below 2^40 gives 999, and a quarter of the
  // largest value gives 249. In the row from lowest to highest int64_t the span itself does not
  // fit a signed 64-bit value.
  struct Case {
    int64_t min, max, areaMin, areaMax;
    int left, right;
  } cases[] = {
      {0, 100, 0, 75, 0, 750},
      {0, int64_t(1) << 40, int64_t(1) << 39, (int64_t(1) << 40) - 1, 500, 999},
      // The 64-bit product of width and offset would wrap here.
      {0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 4,
       std::numeric_limits<int64_t>::max() / 2, 249, 499},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, 0, 500, 500},
      {5, 5, 5, 5, 0, 1000},  // empty range: the area covers the bar
  };
  for (const auto& c : cases) {
    // Loading mode takes the four values in any order. With clamping, the second row's
    // SetAreaMin(2^39) would stop at the 75 left by the first row.
    a.BeginLoading();
    a.SetMin(c.min);
    a.SetMax(c.max);
    a.SetAreaMin(c.areaMin);
    a.SetAreaMax(c.areaMax);
    a.Loaded();
    int left, right;
    a.GetAreaBounds(left, right);
    EXPECT_EQ(left, c.left) << c.max;
    EXPECT_EQ(right, c.right) << c.max;
    const int64_t v = a.PositionToValue(500);
    EXPECT_GE(v, c.min);
    EXPECT_LE(v, c.max);
  }
  a.BeginLoading();
  a.SetMin(0);
  a.SetMax(int64_t(1) << 40);
  a.Loaded();
  EXPECT_EQ(a.PositionToValue(250), int64_t(1) << 38);
  // The division is split into quotient and remainder, which gives 2^40 x 999 / 1000 rounded down.
  EXPECT_EQ(a.PositionToValue(999), (int64_t(1) << 40) / 1000 * 999 + ((int64_t(1) << 40) % 1000) * 999 / 1000);
  // Spacing and a minimum area width.
  a.SetAreaSpacingWidth(10);
  // Positions near the ends, 5 and 990, now answer Min and Max exactly.
  a.SetMinAreaWidthInPixels(80);
  EXPECT_EQ(a.PositionToValue(5), 0);
  EXPECT_EQ(a.PositionToValue(990), int64_t(1) << 40);
  a.resize(100, 20);
  EXPECT_EQ(a.PositionToValue(50), 0);  // no usable width left
}

TEST(AreaSelector, HitZonesSplitOverlappingSliders) {
  TqmAreaSelector a;  // 200 wide, area 0..75 of 0..100: edges at 0 and 150
  struct Case {
    int x;
    TqmAreaSelector::TDragZone zone;
  } cases[] = {{2, TqmAreaSelector::dzLeftSlider},  {3, TqmAreaSelector::dzInsideArea},
               {148, TqmAreaSelector::dzRightSlider}, {152, TqmAreaSelector::dzRightSlider},
               {153, TqmAreaSelector::dzOutsideArea}, {80, TqmAreaSelector::dzInsideArea}};
  // The default sliders reach less than three pixels from their edge: 2 still grabs the left one
  // at 0, and 152 the right one at 150, while 3 and 153 miss.
  for (const auto& c : cases) EXPECT_EQ(a.HitTest(c.x), c.zone) << c.x;
  a.SetAreaMin(50);
  a.SetAreaMax(51);  // edges at 100 and 102: the sliders overlap, split at 101
  EXPECT_EQ(a.HitTest(100), TqmAreaSelector::dzLeftSlider);
  EXPECT_EQ(a.HitTest(101), TqmAreaSelector::dzRightSlider);
  QImage wide(20, 10, QImage::Format_RGB32);
  // The reach follows the image: 95 is five pixels from the edge at 100, too far for the default
  // slider but within the new half width.
  a.SetSliderImageLeft(wide);  // half width 10
  EXPECT_EQ(a.HitTest(95), TqmAreaSelector::dzLeftSlider);
}

TEST(AreaSelector, DraggingMovesTheGrabbedSliderUnlessReadOnly) {
  TqmAreaSelector a;
  a.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
  QTest::mousePress(&a, Qt::LeftButton, {}, QPoint(150, 20));
  EXPECT_EQ(a.DragZone(), TqmAreaSelector::dzRightSlider);
  // The move carries the left button as held, not as its cause, as in a real drag. Pixel 100 of
  // 200 on a range of 0..100 is value 50.
  QMouseEvent move(QEvent::MouseMove, QPointF(100, 20), a.mapToGlobal(QPointF(100, 20)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&a, &move);
  EXPECT_EQ(a.AreaMax(), 50);
  QMouseEvent cross(QEvent::MouseMove, QPointF(-30, 20), a.mapToGlobal(QPointF(-30, 20)), Qt::NoButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&a, &cross);
  EXPECT_EQ(a.AreaMax(), a.AreaMin());  // sliders never cross
  QTest::mouseRelease(&a, Qt::LeftButton, {}, QPoint(0, 20));

  // Parts the sliders again, since the crossing drag left both at 0 and the press at pixel 1 has
  // to meet the left one.
  a.SetAreaMax(75);
  a.SetReadOnly(true);
  QTest::mousePress(&a, Qt::LeftButton, {}, QPoint(1, 20));
  // Read-only still reports the grabbed zone; it is the value and the cursor that stay as they
  // were.
  EXPECT_EQ(a.DragZone(), TqmAreaSelector::dzLeftSlider);
  QMouseEvent drag(QEvent::MouseMove, QPointF(60, 20), a.mapToGlobal(QPointF(60, 20)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&a, &drag);
  EXPECT_EQ(a.AreaMin(), 0);
  EXPECT_EQ(a.cursor().shape(), Qt::ArrowCursor);
}

TEST(AreaSelector, PaintsBarAndAreaInStyleFaces) {
  QWidget parent;
  parent.resize(220, 60);
  TqmAreaSelector a(&parent);
  a.move(0, 0);
  TqmButtonStyle s;
  QImage strip(20, 4, QImage::Format_RGB32);
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 4; ++y) strip.setPixel(x, y, x < 10 ? qRgb(0, 0, 255) : qRgb(255, 0, 0));
  // Two faces split the 20-pixel strip into a blue face 0 and a red face 1. The area ends at pixel
  // 150, so the samples at 20 and 180 fall on either side of that edge.
  s.SetFacesCount(2);
  s.SetGraphics(strip);
  a.SetqmStyle(&s);
  QImage shot = a.grab().toImage();
  EXPECT_EQ(shot.pixel(20, 20), qRgb(255, 0, 0));   // area: bfHot (face 1)
  EXPECT_EQ(shot.pixel(180, 20), qRgb(0, 0, 255));  // bar: bfNormal (face 0)
}
