/*
 * Checks that TQMStyledPageControl draws its tabs, scroll buttons, strip, border and close crosses
 * from button styles, and that it falls back to the inherited look when no style is set.
 * MakeControl builds and shows a control with fixed font and colours; the tests attach styles,
 * move the mouse and compare pixels of a grabbed picture. Red in a strip's colour names the style
 * and green and blue name the face, so one pixel tells both.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <memory>

#include "controls/QMStyledPageControl.h"

using namespace kw;

namespace {

const QColor kFace(200, 200, 200), kShadow(100, 100, 100), kLight(250, 250, 250), kStripBk(30, 60, 90);

// Eight solid faces, face n in colour n of the given base.
QImage Strip(int base) {
  // Only red depends on the base, so strips with the bases 10, 60, 110 and 160 can't be mistaken
  // for one another whichever face is drawn.
  QImage img(80, 8, QImage::Format_RGB32);
  for (int n = 0; n < 8; ++n)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) img.setPixel(n * 10 + x, y, qRgb(base, 10 + n * 20, 200 - n * 20));
  return img;
}

QColor FaceColour(int base, TButtonFace n) { return QColor(base, 10 + n * 20, 200 - n * 20); }

std::unique_ptr<TQMStyledPageControl> MakeControl(int width, int pages) {
  auto pc = std::make_unique<TQMStyledPageControl>();
  pc->setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  // The fixed colours below only show in the classic look, so the standard one is switched off
  // first.
  pc->SetStandardUI(false);
  pc->SetColor(kFace);
  pc->SetBorderShadow(kShadow);
  pc->SetBorderHighlight(kLight);
  pc->SetTabsBkColor(kStripBk);
  pc->resize(width, 200);
  // The control is the parent of the sheets and deletes them. The captions W, WW, WWW and so on
  // give the tabs different widths.
  for (int i = 0; i < pages; ++i) (new TTrTabSheet(pc.get()))->SetCaption(QString(i + 1, QLatin1Char('W')));
  pc->show();
  // A failed expectation in this helper marks the test as failed but doesn't stop it; the control
  // is returned all the same.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(pc.get()));
  return pc;
}

QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

TEST(StyledPageControl, WithoutStylesPaintsTheInheritedLookWithoutGapOrBottomLine) {
  auto pc = MakeControl(400, 2);
  const QColor inactive(180, 0, 0);
  pc->SetTabInactiveColor(inactive);
  const TTabRect a = pc->GetPage(0)->TabRect(), b = pc->GetPage(1)->TabRect();
  const int cw0 = QFontMetrics(pc->font()).horizontalAdvance("W") + 4;
  // Tab 0 starts at 4 and takes its content plus 6 pixels of border and padding, and tab 1 follows
  // directly.
  EXPECT_EQ(b.Left, 4 + cw0 + 6);  // tabs touch: no 2-pixel gap
  const QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(b.Right - 3, 19), inactive);  // no shadow line under the inactive tab
  EXPECT_EQ(img.pixelColor(b.Right - 3, 20), kLight);
  EXPECT_EQ(img.pixelColor(a.Left + 2, 20), kFace);
  EXPECT_EQ(img.pixelColor(390, 5), kStripBk);
}

TEST(StyledPageControl, StylesPaintTabsScrollButtonsAndBackground) {
  // Eight tabs don't fit into 150 pixels, which is what brings up the scroll buttons checked
  // below.
  auto pc = MakeControl(150, 8);
  TqmButtonStyle active, inactive, scroll, background;
  active.SetGraphics(Strip(10));
  inactive.SetGraphics(Strip(60));
  scroll.SetGraphics(Strip(110));
  background.SetGraphics(Strip(160));
  for (TqmButtonStyle* s : {&active, &inactive, &scroll, &background}) s->Loaded();
  pc->SetActiveTabStyle(&active);
  pc->SetTabStyle(&inactive);
  pc->SetScrollBtnStyle(&scroll);
  pc->SetTabsBkStyle(&background);
  const QColor arrow(0, 0, 250), disabled(0, 250, 0);
  pc->SetScrollArrowColor(arrow);
  pc->SetScrollArrowDisabled(disabled);
  const TTabRect a = pc->GetPage(0)->TabRect(), b = pc->GetPage(1)->TabRect();
  QTest::mouseMove(pc.get(), QPoint(b.Right - 3, 15));
  // The hot face is only drawn while the mouse is over the tab, so there is no point in reading
  // pixels if the state is wrong.
  ASSERT_EQ(pc->GetPage(1)->TabState(), tsHot);
  const QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(a.Left + 1, 1), FaceColour(10, bfNormal));
  EXPECT_EQ(img.pixelColor(a.Left + 1, a.Bottom), FaceColour(10, bfNormal));  // one pixel taller
  EXPECT_EQ(img.pixelColor(b.Right - 3, b.Top + 1), FaceColour(60, bfHot));
  // The inactive tab starts below the top of the strip, so the row above it shows the background
  // style.
  EXPECT_EQ(img.pixelColor(b.Right - 3, b.Top - 1), FaceColour(160, bfNormal));
  const int w = pc->width();
  EXPECT_EQ(img.pixelColor(w - 2, 1), FaceColour(110, bfNormal));       // right button
  EXPECT_EQ(img.pixelColor(w - 23, 1), FaceColour(110, bfDisabled));    // left button at the start
  // The arrows start 7 pixels into their buttons: at a width of 150 the right one is read at
  // column 136, the left one at 121.
  EXPECT_EQ(img.pixelColor(w - 21 + 7, 10), arrow);
  EXPECT_EQ(img.pixelColor(w - 22 - 7, 10), disabled);
}

TEST(StyledPageControl, CloseButtonFacesSizeTheCrossAndFollowItsState) {
  auto pc = MakeControl(400, 2);
  TqmButtonStyle inactive;
  inactive.SetGraphics(Strip(60));
  inactive.Loaded();
  pc->SetTabStyle(&inactive);
  TTrTabSheet* s = pc->GetPage(1);
  s->SetShowCloseButton(true);
  // The qualified call goes past the override to the inherited cross size. Taking that off leaves
  // the width of the tab without its cross, to which the new size is added below.
  const int before = s->ContentWidth() - pc->TTrPageControl::GetCloseButtonSize();
  const QColor faces[4] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(90, 90, 90)};
  QImage close(64, 16, QImage::Format_RGB32);
  for (int k = 0; k < 4; ++k) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) close.setPixelColor(k * 16 + x, y, faces[k]);
    // The bottom-left pixel of each face sets the see-through colour; at that spot the tab's own
    // face has to appear.
    close.setPixelColor(k * 16, 15, QColor(255, 0, 255));  // the see-through colour
  }
  pc->SetCloseButton(close);
  // The picture is split into four faces, so 64 / 4 = 16.
  EXPECT_EQ(pc->GetCloseButtonSize(), 16);
  EXPECT_EQ(s->ContentWidth(), before + 16);
  TTabRect c;
  pc->GetCloseButtonRect(s, c);
  EXPECT_EQ(c.Right - c.Left, 16);
  const QPoint mid((c.Left + c.Right) / 2, (c.Top + c.Bottom) / 2);
  QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(mid), faces[0]);
  EXPECT_EQ(img.pixelColor(c.Left, c.Bottom - 1), FaceColour(60, bfNormal));
  QTest::mouseMove(pc.get(), mid);
  img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(mid), faces[1]);
  // The mouse still rests on the cross, so this also shows that the disabled face wins over the
  // hot one.
  s->setEnabled(false);
  img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(mid), faces[3]);
}

TEST(StyledPageControl, FreedStyleFallsBackToTheInheritedLook) {
  auto pc = MakeControl(400, 2);
  // Held by pointer so that the style can be freed while the control still uses it.
  auto border = std::make_unique<TqmButtonStyle>();
  border->SetGraphics(Strip(220));
  border->Loaded();
  pc->SetBorderStyle(border.get());
  QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(0, 150), FaceColour(220, bfNormal));  // the sheet covers the rest
  EXPECT_EQ(img.pixelColor(390, 20), FaceColour(220, bfNormal));  // under the tabs in the strip
  border.reset();
  // Freeing the style has to clear the control's pointer without a call to SetBorderStyle; the
  // next paint would otherwise use a dead object.
  EXPECT_EQ(pc->BorderStyle(), nullptr);
  img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(0, 150), kLight);
  EXPECT_EQ(img.pixelColor(399, 150), kShadow);
}
