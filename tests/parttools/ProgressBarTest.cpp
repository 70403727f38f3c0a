/*
 * Checks how a progress bar guards its range, lays out and paints its two boxes, then how the
 * design module's skins and image lists come out. Most tests run a table of cases, building a new
 * bar for each so that no state carries over. The layout tests read the computed rectangles, while
 * the painting tests grab the widget and sample single pixels. The last two tests take styles and
 * lists from a TdmDesign instead of building their own.
 */
#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "parttools/UdmDesign.h"
#include "parttools/qmProgressBar.h"

namespace {

using namespace kw;

// Serves as the expected outcome in the first test and as the input to set up in the second.
struct Range {
  int Min, Max, Position;
};

TEST(TqmProgressBar, InvalidSetsKeepThePreviousValue) {
  struct Case {
    const char* Name;
    std::function<void(TqmProgressBar&)> Set;
    Range Expected;
  };
  const std::vector<Case> cases = {
      {"position above max", [](TqmProgressBar& b) { b.SetPosition(101); }, {0, 100, 50}},
      {"position below min", [](TqmProgressBar& b) { b.SetPosition(-1); }, {0, 100, 50}},
      {"position at max", [](TqmProgressBar& b) { b.SetPosition(100); }, {0, 100, 100}},
      {"min equal to max", [](TqmProgressBar& b) { b.SetMin(100); }, {0, 100, 50}},
      {"min above position", [](TqmProgressBar& b) { b.SetMin(51); }, {0, 100, 50}},
      {"min up to position", [](TqmProgressBar& b) { b.SetMin(50); }, {50, 100, 50}},
      {"max below position", [](TqmProgressBar& b) { b.SetMax(49); }, {0, 100, 50}},
      {"max equal to min", [](TqmProgressBar& b) { b.SetMax(0); }, {0, 100, 50}},
      {"negative min", [](TqmProgressBar& b) { b.SetMin(-1000); }, {-1000, 100, 50}},
  };
  for (const Case& c : cases) {
    TqmProgressBar bar;
    bar.resize(210, 20);
    // Starting from 50 inside 0 to 100 makes a refused call visible: the old numbers must all
    // still be there. Equality is the edge to watch: SetMin(50) is taken because the position may
    // sit on the minimum, while SetMin(51) would leave it outside.
    bar.SetPosition(50);
    c.Set(bar);
    EXPECT_EQ(bar.Min(), c.Expected.Min) << c.Name;
    EXPECT_EQ(bar.Max(), c.Expected.Max) << c.Name;
    EXPECT_EQ(bar.Position(), c.Expected.Position) << c.Name;
  }
}

TEST(TqmProgressBar, IndicatorFollowsPositionAndInsets) {
  struct Case {
    int Width, Height;
    Range R;
    int IndLeft, IndTop;
    int IndWidth, IndHeight;
  };
  // The width is the bar less both side insets, times the share of the range, rounded: (210 - 2 *
  // 5) * 50 / 100 = 100. The height is the bar less both top insets plus one: 20 - 2 * 2 + 1 = 17.
  // Neither is clamped, so 10 - 2 * 8 gives -6.
  const Case cases[] = {
      {210, 20, {0, 100, 50}, 5, 2, 100, 17},
      {210, 10, {0, 100, 50}, 5, 5, 100, 1},
      {210, 10, {0, 100, 50}, 5, 6, 100, -1},  // insets larger than the bar: nothing left to draw
      {210, 20, {0, 100, 0}, 5, 2, 0, 17},
      {100, 20, {0, 100, 100}, 2, 2, 96, 17},
      {210, 20, {-100, 100, 0}, 5, 2, 100, 17},
      {101, 20, {0, 100, 50}, 0, 2, 50, 17},  // 50.5: halves go to the even neighbour
      {103, 20, {0, 3, 1}, 0, 2, 34, 17},     // 34.33 rounds down
      {10, 20, {0, 100, 100}, 8, 2, -6, 17},  // left inset wider than half the bar
  };
  for (const Case& c : cases) {
    QWidget form;  // a hidden widget is told of its new size only when shown
    form.show();
    // The form is the parent and, by Qt's ownership, deletes the bar at the end of each pass.
    TqmProgressBar& bar = *new TqmProgressBar(&form);
    bar.show();
    bar.move(7, 9);
    bar.resize(c.Width, c.Height);
    bar.SetIndLeft(c.IndLeft);
    bar.SetIndTop(c.IndTop);
    // The order matters because each setter checks against the values held at that moment. For 0
    // to 3 at 1, the position goes in while the maximum is still 100, and 3 is then accepted
    // because it is not below 1.
    bar.SetMin(c.R.Min);
    bar.SetPosition(c.R.Position);
    bar.SetMax(c.R.Max);
    const QRect ind = bar.IndicatorBounds();
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " pos " << c.R.Position);
    // Bounds are in the form's coordinates, so the bar's own place is added: 7 + 5 = 12.
    EXPECT_EQ(ind.left(), 7 + c.IndLeft);
    EXPECT_EQ(ind.top(), 9 + c.IndTop);
    EXPECT_EQ(ind.width(), c.IndWidth);
    EXPECT_EQ(ind.height(), c.IndHeight);
    EXPECT_EQ(bar.BackgroundBounds(), QRect(7, 9, c.Width, c.Height));
    // Painting never fails, whatever the insets left.
    EXPECT_FALSE(bar.grab().isNull());
  }
}

TEST(TqmProgressBar, ResizeLaysOutAgain) {
  TqmProgressBar bar;
  bar.show();
  bar.SetIndLeft(5);
  bar.resize(210, 20);
  bar.SetPosition(50);
  EXPECT_EQ(bar.IndicatorBounds().width(), 100);
  // No setter follows, so the new width has to come from the resize alone: (410 - 10) / 2 = 200.
  bar.resize(410, 20);
  EXPECT_EQ(bar.IndicatorBounds().width(), 200);
}

// Red rises and blue falls with n, so the eight colours all differ and a sampled pixel names its
// face.
QRgb FaceColour(int n) { return qRgb(10 + n * 20, 100, 200 - n * 20); }

// Eight 10 x 8 faces, face n in colour n.
std::unique_ptr<TqmButtonStyle> EightFaces() {
  QImage img(80, 8, QImage::Format_RGB32);
  for (int n = 0; n < 8; ++n)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) img.setPixel(n * 10 + x, y, FaceColour(n));
  auto s = std::make_unique<TqmButtonStyle>();
  s->SetGraphics(img);
  return s;
}

// The background face fills the bar; the indicator face covers it from the insets over the share of the
// position, and not at all at the minimum.
TEST(TqmProgressBar, PaintsTheIndicatorFaceOverTheBackgroundFace) {
  // The bars get a plain pointer, so the style is kept outside the loops and outlives them all.
  auto style = EightFaces();
  struct Case {
    int Position;
    int X;  // a column of the bar
    int Face;
  };
  // With a left inset of 5, position 50 covers columns 5 to 104, so 60 is indicator and 150
  // background. Position 100 covers 5 to 204, which leaves 207 in the right inset.
  const Case cases[] = {
      {0, 60, bfDisabled}, {50, 60, bfPressed}, {50, 150, bfDisabled}, {100, 200, bfPressed}, {100, 207, bfDisabled},
  };
  for (bool buffered : {false, true}) {
    for (const Case& c : cases) {
      QWidget form;
      TqmProgressBar& bar = *new TqmProgressBar(&form);
      bar.resize(210, 20);
      bar.SetIndLeft(5);
      bar.SetIndTop(3);
      bar.SetDoubleBuffered(buffered);
      bar.SetStyle(style.get());
      bar.SetFaceBkg(bfDisabled);
      bar.SetFaceInd(bfPressed);
      bar.SetPosition(c.Position);
      const QImage image = bar.grab().toImage();
      EXPECT_EQ(image.pixel(c.X, 10), FaceColour(c.Face))
          << "buffered " << buffered << " position " << c.Position << " x " << c.X;
    }
  }
}

TEST(TqmProgressBar, StyleAndFacesReachBothBoxes) {
  TqmButtonStyle style;
  TqmProgressBar bar;
  bar.SetStyle(&style);
  bar.SetFaceInd(bfPressed);
  bar.SetFaceBkg(bfDisabled);
  EXPECT_EQ(bar.Style(), &style);
  EXPECT_EQ(bar.FaceInd(), bfPressed);
  EXPECT_EQ(bar.FaceBkg(), bfDisabled);
}

// The module's own skin: a light sunken trough, the done part filled blue, nowhere black; saved for a look.
TEST(TdmDesign, TheToolsProgressBarPaintsItsSkin) {
  TdmDesign design;
  for (TqmButtonStyle* style : {design.stButtons, design.stButtonsBold, design.stMinorButtons}) {
    QWidget form;
    form.resize(240, 40);
    TqmProgressBar& bar = *new TqmProgressBar(&form);
    bar.setGeometry(10, 10, 220, 20);
    bar.SetStyle(style);
    bar.SetFaceBkg(bfDisabled);
    bar.SetFaceInd(bfPressed);
    bar.SetPosition(40);
    form.show();
    const QImage image = bar.grab().toImage();
    int black = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) black += qGray(image.pixel(x, y)) < 24;
    EXPECT_EQ(black, 0);
    // At 40 of 100 the filled part ends near column 88 of 220, so column 40 lies well inside it
    // and 170 well beyond it.
    const QColor done(image.pixel(40, 10)), left(image.pixel(170, 10));
    // Grey and white have equal red and blue, so the margin of 60 demands a real blue.
    EXPECT_GT(done.blue(), done.red() + 60) << done.name().toStdString();
    EXPECT_GT(left.lightness(), 200) << left.name().toStdString();
    const QColor edge(image.pixel(0, 10));
    EXPECT_LT(edge.lightness(), left.lightness());  // the trough has a frame
    if (style == design.stMinorButtons) form.grab().save(QString(KW_BIN_DIR) + "/../screenshots/tools-progress-bar.png");
  }
  // The overlay marks are pictures in the lower left quarter, the rest of the icon left clear.
  for (TCustomImageList* list : {design.ilSmalOverlays, design.ilLargeOverlays}) {
    ASSERT_EQ(list->Count(), 4);
    for (int i = 0; i < 4; ++i) {
      const QImage mark = list->Image(i);
      // More than four different pixel values tell a drawn picture from a blank or flat patch.
      std::set<QRgb> colours;
      int outside = 0;
      for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) {
          const bool inQuarter = x < mark.width() / 2 && y >= mark.height() / 2;
          if (inQuarter) colours.insert(mark.pixel(x, y));
          else outside += qAlpha(mark.pixel(x, y)) > 64;  // an edge's smoothing may touch the next row
        }
      EXPECT_GT(colours.size(), 4u) << i;
      EXPECT_EQ(outside, 0) << i;
    }
  }
}

TEST(TdmDesign, SystemListsTakeTheirFirstFourAdditionalImagesAsOverlays) {
  TdmDesign design;
  EXPECT_EQ(design.ilSysLarge->Width(), 32);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(design.SmallOverlay(i), design.ilSysSmall->AdditionalImageIndex(i));
    EXPECT_EQ(design.LargeOverlay(i), design.ilSysLarge->AdditionalImageIndex(i));
    // Without this check, two lookups that both failed with -1 would pass as equal.
    EXPECT_GE(design.SmallOverlay(i), 0);
    EXPECT_LT(design.LargeOverlay(i), design.ilSysLarge->Count());
  }
  // Overlays are numbered 0 to 3, and an index past them gives -1.
  EXPECT_EQ(design.SmallOverlay(4), -1);
  EXPECT_EQ(design.stButtons->Images(), design.ilButtons);
}

}  // namespace
