/*
 * Paints TqmButtonStyle into small off-screen images and reads single pixels back to learn which
 * face was drawn, how it was stretched and how it was blended. The helpers give the faces of a
 * strip different colours, so one pixel names its face. Other tests skip painting and ask
 * SelectFace, CalcButtonLayout or the free blend functions for their results. The styles are local
 * to their tests, so no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "controls/QMSpeedButton.h"

using namespace kw;

namespace {

// A strip of `faces` faces of 10 x 8, face n filled with colour n; opaque unless `alpha`.
QImage Strip(int faces, bool alpha = false, int a = 255) {
  QImage img(10 * faces, 8, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // Red rises and blue falls by 20 a face: face 0 is (10, 100, 200), face 7 is (150, 100, 60).
  // Blue reaches 0 at face 10, so a longer strip would need another formula.
  for (int n = 0; n < faces; ++n)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) img.setPixel(n * 10 + x, y, qRgba(10 + n * 20, 100, 200 - n * 20, a));
  return img;
}

// Has to stay the same formula as in Strip. qRgb gives alpha 255, so a comparison also demands an
// opaque result.
QRgb FaceColour(int n) { return qRgb(10 + n * 20, 100, 200 - n * 20); }

// A new QImage has undefined pixels; the fill is what lets a test tell that nothing was drawn.
QImage Canvas(int w, int h, QRgb fill = qRgb(0, 0, 0)) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(fill);
  return img;
}

// The null image list and empty caption leave only the face to draw. The painter is destroyed on
// return, which ends painting before the caller reads the target.
void Paint(TqmButtonStyle& s, QImage& target, TButtonFace face, const QRect& r) {
  QPainter p(&target);
  s.DrawButton(p, nullptr, 0, 0, -1, blGlyphLeft, 0, QString(), face, r);
}

}  // namespace

TEST(ButtonStyle, FaceFallbacksFollowFacesCount) {
  struct Case {
    int faces;
    TButtonFace face;
    int drawn;
  } cases[] = {{8, bfNormal, 0},  {8, bfHot, 1},      {8, bfPressedHot, 3}, {8, bfDefault, 7},
               {1, bfHot, 0},     {1, bfDisabled, 0}, {3, bfPressedHot, 2}, {3, bfDisabled, 0},
               {5, bfFocused, 0}, {4, bfDisabled, 0}};
  // A face beyond the strip falls back to one the strip has: with 3 faces bfPressedHot draws face
  // 2, but bfDisabled drops to face 0.
  for (const auto& c : cases) {
    TqmButtonStyle s;
    s.SetFacesCount(c.faces);
    s.SetGraphics(Strip(c.faces));
    // The picture has to be the same before and after Loaded. A fresh canvas per pass keeps the
    // first result from hiding a second pass that draws nothing, and its size of one face avoids
    // stretching.
    for (bool column : {false, true}) {
      if (column) s.Loaded();
      QImage t = Canvas(10, 8);
      Paint(s, t, c.face, QRect(0, 0, 10, 8));
      EXPECT_EQ(t.pixel(5, 4), FaceColour(c.drawn)) << c.faces << " faces, face " << c.face << " column " << column;
    }
  }
}

TEST(ButtonStyle, NewGraphicsResetCenterAndClientRectOnlyWhenFaceSizeChanges) {
  TqmButtonStyle s;
  int changes = 0;
  TqmButtonStyleChangeLink link;
  link.OnChange = [&](TqmButtonStyle* sender) {
    EXPECT_EQ(sender, &s);
    ++changes;
  };
  s.RegisterChanges(&link);
  // No face count was set, so the default of 8 splits the 80-pixel strip into faces 80 / 8 = 10
  // wide. The centre becomes half a face: 10 / 2 = 5 and 8 / 2 = 4.
  s.SetGraphics(Strip(8));
  EXPECT_EQ(s.FaceWidth(), 10);
  EXPECT_EQ(s.Center().X(), 5);
  EXPECT_EQ(s.Center().Y(), 4);
  EXPECT_EQ(s.ClientRect().Right(), 10);
  EXPECT_GT(changes, 0);
  s.Center().SetX(3);
  s.ClientRect().SetLeft(2);
  s.SetGraphics(Strip(8));  // same face size: kept
  EXPECT_EQ(s.Center().X(), 3);
  EXPECT_EQ(s.ClientRect().Left(), 2);
  s.UnRegisterChanges(&link);
  EXPECT_EQ(link.Sender(), nullptr);
  // Counting starts afresh, so the zero below shows that a property change after unregistering
  // reaches the link no more.
  changes = 0;
  s.SetShiftWhenDown(false);
  EXPECT_EQ(changes, 0);
}

TEST(ButtonStyle, StretchesNinePartsAndShrinksToCorners) {
  // One face 10 x 8 with a distinct colour per quadrant around the stretch point (5, 4) and a marked
  // stretch row and column.
  QImage face(10, 8, QImage::Format_RGB32);
  // Red tells left from right, green top from bottom, and blue marks column 5 and row 4. So (0, 0)
  // is (50, 50, 0) and the stretch point is (150, 150, 255).
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) face.setPixel(x, y, qRgb(x < 5 ? 50 : 150, y < 4 ? 50 : 150, (x == 5 || y == 4) ? 255 : 0));
  TqmButtonStyle s;
  s.SetFacesCount(1);
  s.SetGraphics(face);
  // The centre (5, 4) leaves corners 5 wide and 4 high. In a width of 30 the left corner covers
  // columns 0 to 4, the right one 25 to 29, and the columns between repeat face column 5.
  QImage big = Canvas(30, 20);
  Paint(s, big, bfNormal, QRect(0, 0, 30, 20));
  EXPECT_EQ(big.pixel(0, 0), face.pixel(0, 0));        // top-left corner
  EXPECT_EQ(big.pixel(29, 19), face.pixel(9, 7));      // bottom-right corner
  EXPECT_EQ(big.pixel(25, 0), face.pixel(5, 0));       // top-right corner starts at W - R
  EXPECT_EQ(big.pixel(12, 0), face.pixel(5, 0));       // top band repeats column 5
  EXPECT_EQ(big.pixel(0, 10), face.pixel(0, 4));       // left band repeats row 4
  EXPECT_EQ(big.pixel(15, 10), face.pixel(5, 4));      // middle: the stretch-point colour
  QImage small = Canvas(6, 4);
  Paint(s, small, bfNormal, QRect(0, 0, 6, 4));
  // w 6, h 4: cx = 5 * 6 / 10 = 3, cy = 2; corners only.
  EXPECT_EQ(small.pixel(0, 0), face.pixel(0, 0));
  EXPECT_EQ(small.pixel(2, 1), face.pixel(2, 1));
  // The right corner is counted from the far edge: 10 - 3 = 7, so target columns 3 to 5 show face
  // columns 7 to 9. Rows follow suit with 8 - 2 = 6, and the middle of the face is left out.
  EXPECT_EQ(small.pixel(3, 0), face.pixel(7, 0));
  EXPECT_EQ(small.pixel(5, 3), face.pixel(9, 7));
  EXPECT_EQ(small.pixel(0, 2), face.pixel(0, 6));
}

TEST(ButtonStyle, EmptyRectDrawsNothingAndTransparentColourLeavesBackground) {
  TqmButtonStyle s;
  s.SetFacesCount(1);
  QImage face(10, 8, QImage::Format_RGB32);
  face.fill(qRgb(255, 0, 255));
  face.setPixel(0, 0, qRgb(1, 2, 3));
  s.SetGraphics(face);
  QImage t = Canvas(12, 10, qRgb(9, 9, 9));
  Paint(s, t, bfNormal, QRect(0, 0, 0, 5));
  EXPECT_EQ(t.pixel(0, 0), qRgb(9, 9, 9));
  s.SetTransparentColor(QColor(255, 0, 255));
  // The one differing pixel of the face lands on (1, 1), while (5, 5) shows face pixel (4, 4),
  // which now lets the background through. The colour is set after the graphics, so it has to act
  // on a strip already in place.
  Paint(s, t, bfNormal, QRect(1, 1, 10, 8));
  EXPECT_EQ(t.pixel(1, 1), qRgb(1, 2, 3));
  EXPECT_EQ(t.pixel(5, 5), qRgb(9, 9, 9));
}

TEST(ButtonStyle, AlphaBlendFollowsTheIntegerFormula) {
  struct Case {
    int a, src, dst;
  } cases[] = {{128, 0, 200}, {255, 0, 255}, {255, 255, 0}, {0, 255, 7}, {77, 200, 13}};
  for (const auto& c : cases) {
    QImage src(1, 1, QImage::Format_ARGB32), dst(1, 1, QImage::Format_ARGB32);
    src.setPixel(0, 0, qRgba(c.src, c.src, c.src, c.a));
    dst.setPixel(0, 0, qRgba(c.dst, c.dst, c.dst, 42));
    SafeAlphaBlend(src, dst, QRect(0, 0, 1, 1), QPoint(0, 0));
    // The shift rounds down, also below zero. 255 over 0 at alpha 255 gives 65025 shr 8 = 254, yet
    // 0 over 255 gives 255 - 255 = 0. For {77, 200, 13}: 77 x 187 = 14399, shr 8 is 56, and 13 +
    // 56 = 69.
    const int want = (c.dst + ((c.a * (c.src - c.dst)) >> 8)) & 0xFF;
    EXPECT_EQ(qRed(dst.pixel(0, 0)), want) << c.a << " " << c.src << " " << c.dst;
    // Only the colours are blended; the destination keeps its own alpha.
    EXPECT_EQ(qAlpha(dst.pixel(0, 0)), 42);
  }
  // Out-of-range rectangles and non-32-bit images draw nothing.
  QImage src(2, 2, QImage::Format_ARGB32), dst(2, 2, QImage::Format_ARGB32);
  src.fill(qRgba(255, 255, 255, 255));
  dst.fill(qRgba(0, 0, 0, 255));
  SafeAlphaBlend(src, dst, QRect(-1, 0, 2, 2), QPoint(0, 0));
  SafeAlphaBlend(src, dst, QRect(0, 0, 2, 2), QPoint(2, 0));
  // An RGB32 target is refused as well, although its pixels also take 32 bits.
  QImage rgb(2, 2, QImage::Format_RGB32);
  rgb.fill(qRgb(0, 0, 0));
  SafeAlphaBlend(src, rgb, QRect(0, 0, 2, 2), QPoint(0, 0));
  EXPECT_EQ(dst.pixel(0, 0), qRgba(0, 0, 0, 255));
  EXPECT_EQ(rgb.pixel(0, 0), qRgb(0, 0, 0));
  // Clipped so that it fits at the destination point.
  SafeAlphaBlend(src, dst, QRect(0, 0, 5, 5), QPoint(1, 1));
  EXPECT_EQ(dst.pixel(1, 1), qRgba(254, 254, 254, 255));
  EXPECT_EQ(dst.pixel(0, 1), qRgba(0, 0, 0, 255));
  QImage c(3, 1, QImage::Format_ARGB32);
  c.fill(qRgba(100, 100, 100, 255));
  // Alpha 128 moves each channel halfway: red 100 + 50 = 150, green 100 - 50 = 50, blue stays 100.
  // The rectangle is 2 wide, so the third pixel keeps its colour.
  SafeAlphaBlend_Color(c, QRect(0, 0, 2, 1), QColor(200, 0, 100), 128);
  EXPECT_EQ(c.pixel(0, 0), qRgba(150, 50, 100, 255));
  EXPECT_EQ(c.pixel(2, 0), qRgba(100, 100, 100, 255));
}

TEST(ButtonStyle, AlphaSkinBlendsOverWhatLiesUnderTheButton) {
  TqmButtonStyle s;
  s.SetFacesCount(1);
  QImage face(10, 8, QImage::Format_ARGB32);
  face.fill(qRgba(255, 255, 255, 128));
  s.SetGraphics(face);
  QImage t = Canvas(40, 30, qRgb(0, 0, 0));
  // The target is larger than the face, so it has both corners and a stretched middle. Both have
  // to come to 127, or the half-transparent button would show a seam.
  Paint(s, t, bfNormal, QRect(5, 5, 30, 20));
  EXPECT_EQ(qRed(t.pixel(5, 5)), 127);    // corner: (128 x 255) shr 8
  EXPECT_EQ(qRed(t.pixel(20, 15)), 127);  // middle: 255 x 128 div 256
  EXPECT_EQ(qRed(t.pixel(0, 0)), 0);
}

TEST(ButtonStyle, LayoutPlacesGlyphAndCaption) {
  TqmButtonStyle s;
  TCustomImageList list(16, 16);
  list.Add(QImage(16, 16, QImage::Format_ARGB32));
  QRect text;
  QPoint glyph;
  // The client area starts at (2, 3) rather than at the origin, so a result that ignores its
  // position fails.
  const QRect client(2, 3, 100, 30);
  // Glyph only, automatic margin: centred.
  s.CalcButtonLayout(QFont(), client, 0, text, glyph, 4, -1, blGlyphLeft, 0, &list, QString(), QPoint(1, 1));
  // 85 / 2 = 42 and 15 / 2 = 7 in whole numbers; with the client origin and the offset (1, 1) the
  // glyph lands at (45, 11).
  EXPECT_EQ(glyph, QPoint(2 + (100 - 16 + 1) / 2 + 1, 3 + (30 - 16 + 1) / 2 + 1));
  // Right-to-left swaps left and right.
  s.CalcButtonLayout(QFont(), client, TextFlagRightToLeft, text, glyph, 0, 5, blGlyphLeft, 0, &list, QString(),
                     QPoint());
  EXPECT_EQ(glyph.x(), 2 + 100 - 5 - 16);
  // Glyph and caption with margin and spacing: text follows the glyph.
  s.CalcButtonLayout(QFont(), client, 0, text, glyph, 4, 3, blGlyphLeft, 0, &list, "Scan", QPoint());
  EXPECT_EQ(glyph.x(), 2 + 3);
  EXPECT_EQ(text.left(), 2 + 3 + 16 + 4);
  // Top layout: glyph at the margin from the top, centred across.
  s.CalcButtonLayout(QFont(), client, 0, text, glyph, 0, 2, blGlyphTop, 0, &list, QString(), QPoint());
  EXPECT_EQ(glyph, QPoint(2 + (100 - 16 + 1) / 2, 3 + 2));
}

TEST(ButtonStyle, PressedHotFallsBackToHotImages) {
  TqmButtonStyle s;
  // Both lists are declared after the style and so are destroyed before it, which relies on the
  // style letting go of freed lists, as the end of this test checks.
  TCustomImageList normal, hot;
  s.SetImages(&normal);
  s.SetHotImages(&hot);
  QPoint off, shift;
  TCustomImageList* list = nullptr;
  s.SelectFace(bfPressedHot, off, list, shift);
  EXPECT_EQ(list, &hot);
  EXPECT_EQ(shift, QPoint(1, 1));
  s.SelectFace(bfDisabled, off, list, shift);
  EXPECT_EQ(list, &normal);
  s.SetShiftWhenDown(false);
  s.SelectFace(bfPressed, off, list, shift);
  EXPECT_EQ(shift, QPoint(0, 0));
  {
    TCustomImageList gone;
    s.SetPressedImages(&gone);
  }
  EXPECT_EQ(s.PressedImages(), nullptr);  // a freed list is detached
}

namespace {
// Fixes the screen at 120 pixels per inch, so the scaled sizes don't depend on the display the
// tests run on.
class FixedScreenStyle : public TqmButtonStyle {
 protected:
  int ScreenPixelsPerInch() const override { return 120; }
};
}  // namespace

TEST(ButtonStyle, LoadedScalesFontsToTheScreen) {
  FixedScreenStyle s;
  s.BeginLoading();
  s.SetPixelsPerInch(96);
  TFont f;
  f.Font.setPixelSize(13);
  s.SetFontNormal(f);
  s.SetFontHot(f);
  s.Loaded();
  // 13 x 120 / 96 is 16.25, cut to 16. The scaling happens in Loaded, from the pixels per inch set
  // between BeginLoading and Loaded.
  EXPECT_EQ(s.FontNormal().Font.pixelSize(), 13 * 120 / 96);
  EXPECT_EQ(s.FontHot().Font.pixelSize(), 16);
  FixedScreenStyle t;
  t.BeginLoading();
  t.SetPixelsPerInch(96);
  t.SetScaleFonts(false);
  t.SetFontNormal(f);
  t.Loaded();
  EXPECT_EQ(t.FontNormal().Font.pixelSize(), 13);
}

TEST(ButtonStyle, ShadowAndEmbossColoursAppear) {
  TqmButtonStyle s;
  s.SetFacesCount(8);
  s.SetGraphics(Strip(8));
  TFont f;
  f.Font.setPixelSize(14);
  f.Color = QColor(0, 0, 0);
  s.SetFontNormal(f);
  f.Color = QColor(0, 255, 0);
  s.SetFontDisabled(f);
  // Pure red and yellow can't come from the strip, whose faces all have green 100, so finding them
  // proves that the text effect was drawn.
  s.SetFontShadowColor(QColor(255, 0, 0));
  s.SetFontDisabledBk(QColor(255, 255, 0));
  auto has = [](const QImage& img, QRgb c) {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) == c) return true;
    return false;
  };
  auto draw = [&](TButtonFace face) {
    QImage t = Canvas(80, 30);
    QPainter p(&t);
    // Smoothed edges would mix the text colours with the face, and the search for an exact colour
    // could miss thin strokes.
    p.setRenderHint(QPainter::TextAntialiasing, false);
    s.DrawButton(p, nullptr, 0, -1, -1, blGlyphLeft, 0, "HHHH", face, QRect(0, 0, 80, 30));
    p.end();
    return t;
  };
  QImage normal = draw(bfNormal);
  EXPECT_TRUE(has(normal, qRgb(255, 0, 0)));
  QImage disabled = draw(bfDisabled);
  // A disabled caption gets the FontDisabledBk colour in place of the shadow.
  EXPECT_FALSE(has(disabled, qRgb(255, 0, 0)));
  EXPECT_TRUE(has(disabled, qRgb(255, 255, 0)));
  s.SetFontShadowOffset(0);
  EXPECT_FALSE(has(draw(bfNormal), qRgb(255, 0, 0)));
}
