/*
 * Drives TTrPageControl through layout, mouse, keyboard and painting. MakeControl builds a shown
 * control with fixed colours and captions of growing length; the tests then compare tab rectangles
 * with sums written out by hand, send clicks to points taken from those rectangles, or read pixels
 * from a grabbed picture. Pages are the control's child sheets, reached by index, so deleting,
 * hiding or moving one changes what later indexes mean.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "controls/TrPageControl.h"

using namespace kw;

namespace {

// Three greys that differ clearly, so a pixel tells face, shadow and highlight apart.
const QColor kFace(200, 200, 200), kShadow(100, 100, 100), kLight(250, 250, 250);

// A classic-look control with fixed colours, shown so that mouse events reach it.
std::unique_ptr<TTrPageControl> MakeControl(int width, int pages, TTrPageControlStyle style = trpcNormal,
                                            TTrTabPosition position = ttpTop) {
  auto pc = std::make_unique<TTrPageControl>();
  pc->setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  // The colours set below belong to the classic look; the themed one takes its look from the Qt
  // style.
  pc->SetStandardUI(false);
  pc->SetColor(kFace);
  pc->SetBorderShadow(kShadow);
  pc->SetBorderHighlight(kLight);
  pc->SetStyle(style);
  pc->SetTabPosition(position);
  pc->resize(width, 200);
  // The sheets are children of the control, which deletes them. The first gets the caption W, the
  // next WW, so no two tabs have the same width.
  for (int i = 0; i < pages; ++i) (new TTrTabSheet(pc.get()))->SetCaption(QString(i + 1, QLatin1Char('W')));
  pc->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(pc.get()));
  return pc;
}

// The middle of the tab as laid out now; the point has to be fetched again after scrolling or
// resizing.
QPoint Inside(const TTrTabSheet* s) {
  const TTabRect r = s->TabRect();
  return QPoint((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
}

QImage Grab(TTrPageControl& pc) { return pc.grab().toImage().convertToFormat(QImage::Format_RGB32); }

int TextWidth(const TTrPageControl& pc, const QString& s) { return QFontMetrics(pc.font()).horizontalAdvance(s); }

}  // namespace

// Tab rectangles of the first two tabs (the first one active) for both shapes and positions.
TEST(TrPageControl, TabRectanglesFollowShapeAndPosition) {
  struct Case {
    TTrPageControlStyle style;
    TTrTabPosition position;
  };
  for (const Case c : {Case{trpcNormal, ttpTop}, Case{trpcNormal, ttpBottom}, Case{trpcAngled, ttpTop},
                       Case{trpcAngled, ttpBottom}}) {
    SCOPED_TRACE(testing::Message() << "style " << c.style << " position " << c.position);
    auto pc = MakeControl(400, 2, c.style, c.position);
    // A tab's content is its text plus 4 pixels.
    const int cw0 = TextWidth(*pc, "W") + 4, cw1 = TextWidth(*pc, "WW") + 4;
    const bool angled = c.style == trpcAngled;
    // Width of a tab beyond its content, and the step to the next tab (gap 2 in the classic look).
    const int extra = angled ? 1 + 20 + 4 : 2 * (1 + 2);
    // An angled tab takes 25 pixels beyond its content but the next one starts after only 15, so
    // angled neighbours overlap. Classic tabs take 6 and leave a gap of 2.
    const int step0 = angled ? cw0 + 1 + 10 + 4 : cw0 + 6 + 2;
    const TTabRect t0 = pc->GetPage(0)->TabRect(), t1 = pc->GetPage(1)->TabRect();
    EXPECT_EQ(t0.Left, 0);
    // The active tab grows by 4 on both sides: it starts at 0 instead of 4 and ends 4 further
    // right. Tab 1 isn't active and has no such addition.
    EXPECT_EQ(t0.Right, 4 + cw0 + extra + 4);
    EXPECT_EQ(t1.Left, 4 + step0);
    EXPECT_EQ(t1.Right, 4 + step0 + cw1 + extra);
    if (c.position == ttpTop) {
      EXPECT_EQ(t0.Top, 0);
      // An inactive tab is 2 pixels lower than the active one; at the bottom position the 2 pixels
      // come off its lower end.
      EXPECT_EQ(t1.Top, 2);
      EXPECT_EQ(t0.Bottom, 20);
      EXPECT_EQ(t1.Bottom, 20);
      // The sheet leaves one pixel of frame around it: 1 + 398 = 399 across and 21 + 178 = 199
      // down, in a control of 400 x 200.
      EXPECT_EQ(pc->GetPage(0)->geometry(), QRect(1, 21, 398, 178));
    } else {
      EXPECT_EQ(t0.Top, 180);
      EXPECT_EQ(t0.Bottom, 199);
      EXPECT_EQ(t1.Bottom, 197);
      EXPECT_EQ(pc->GetPage(0)->geometry(), QRect(1, 1, 398, 178));
    }
    EXPECT_FALSE(pc->ScrollButtonsVisible());
    // Hit testing: inside a tab, and the angled tab's cut-off corner belongs to no tab.
    EXPECT_EQ(pc->GetTabAt(Inside(pc->GetPage(1)).x(), Inside(pc->GetPage(1)).y()), pc->GetPage(1));
    if (angled) {
      const int cornerY = c.position == ttpTop ? t1.Top + 1 : t1.Bottom - 1;
      // The sloping side cuts the corner away from the page, so a point inside the rectangle can
      // still miss the tab.
      EXPECT_NE(pc->GetTabAt(t1.Right - 1, cornerY), pc->GetPage(1));
    }
  }
}

TEST(TrPageControl, CloseCrossWidensTheTabAndShrinksWithTheTab) {
  auto pc = MakeControl(400, 2);
  TTrTabSheet* s = pc->GetPage(1);
  const int before = s->ContentWidth();
  s->SetShowCloseButton(true);
  EXPECT_EQ(s->ContentWidth(), before + pc->GetCloseButtonSize() + 2);
  // In whole numbers 20 / 3 is 6, so the cross may take at most 14 of the 20 pixels.
  EXPECT_LE(pc->GetCloseButtonSize(), 20 - 20 / 3);
  TTabRect c;
  pc->GetCloseButtonRect(s, c);
  const int size = pc->GetCloseButtonSize();
  EXPECT_EQ(c.Right, s->TabRect().Right - 4);
  // Centred between the tab's top at 2 and its bottom at 20: a cross of 13, say, would start at
  // row (23 - 13) / 2 = 5.
  EXPECT_EQ(c.Top, (2 + 20 + 1 - size) / 2);
  EXPECT_EQ(c.Right - c.Left, size);
  pc->SetTabHeight(11);  // inactive tab 9 pixels high: no cross
  pc->GetCloseButtonRect(s, c);
  // The zero rectangle is how the control reports that a tab has no cross.
  EXPECT_EQ(c, (TTabRect{0, 0, 0, 0}));
}

TEST(TrPageControl, ClicksActivateOnlyOnReleaseOverTheSameTab) {
  auto pc = MakeControl(400, 3);
  QSignalSpy changes(pc.get(), &TTrPageControl::activePageChanged);
  TTrTabSheet *a = pc->GetPage(1), *b = pc->GetPage(2);
  QTest::mousePress(pc.get(), Qt::LeftButton, {}, Inside(a));
  // Pressing on one tab and releasing on another counts for neither, so the first page stays
  // active.
  QTest::mouseRelease(pc.get(), Qt::LeftButton, {}, Inside(b));
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(0));
  QTest::mouseClick(pc.get(), Qt::LeftButton, {}, Inside(b));
  EXPECT_EQ(pc->ActivePage(), b);
  EXPECT_TRUE(b->isVisible());
  EXPECT_FALSE(pc->GetPage(0)->isVisible());
  // Two gestures, but only the complete click changed the page.
  EXPECT_EQ(changes.count(), 1);
}

TEST(TrPageControl, CloseCrossAsksAndClosesOnlyEnabledSheets) {
  auto pc = MakeControl(400, 3);
  // Guarded, so that the test can see the sheet being deleted by its own cross.
  QPointer<TTrTabSheet> s = pc->GetPage(1);
  s->SetShowCloseButton(true);
  auto clickCross = [&] {
    // Fetched anew for each click, because the cross moves whenever the layout does.
    TTabRect c;
    pc->GetCloseButtonRect(s, c);
    QTest::mouseClick(pc.get(), Qt::LeftButton, {}, QPoint((c.Left + c.Right) / 2, (c.Top + c.Bottom) / 2));
  };
  bool allow = false;
  // The flag is captured by reference, so the answer can change between clicks without a new
  // handler.
  s->OnCloseQuery = [&](QObject*, bool& canClose) { canClose = allow; };
  clickCross();
  ASSERT_TRUE(s);
  s->setEnabled(false);
  allow = true;
  // The query would now agree, so it is the disabled state alone that keeps the sheet.
  clickCross();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CloseState(), tsDisabled);
  s->setEnabled(true);
  clickCross();
  EXPECT_FALSE(s);
  EXPECT_EQ(pc->GetPageCount(), 2);
}

TEST(TrPageControl, RemovingOrHidingTheActiveSheetMovesOn) {
  auto pc = MakeControl(400, 4);
  pc->SetActivePage(pc->GetPage(2));
  // Deleting a sheet takes it out of the control at once, so index 2 now means the former fourth
  // page.
  delete pc->GetPage(2);
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(1));  // the previous page
  pc->SetActivePage(pc->GetPage(0));
  delete pc->GetPage(0);
  // Two pages are left, so index 1 is the last one.
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(1));  // the first one gone: the last page
  pc->GetPage(1)->SetTabVisible(false);
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(0));  // hiding moves to the next, wrapping round
  // A hidden tab gets an empty rectangle, so no mouse position can fall on it.
  EXPECT_EQ(pc->GetPage(1)->TabRect(), TTabRect{});
}

TEST(TrPageControl, PageIndexOutsideTheListIsRefused) {
  auto pc = MakeControl(400, 3);
  // Caught by hand because the text of the error is checked as well as its type.
  try {
    pc->GetPage(0)->SetPageIndex(3);
    FAIL() << "no error";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "3 is an invalid PageIndex value.  PageIndex must be between 0 and 2");
  }
  EXPECT_THROW(pc->GetPage(0)->SetPageIndex(-1), EListError);
  TTrTabSheet* s = pc->GetPage(0);
  s->SetPageIndex(2);
  // The refused values left the order as it was, so page 0 is still the sheet that moves to the
  // end here.
  EXPECT_EQ(pc->GetPage(2), s);
}

TEST(TrPageControl, ScrollButtonsScrollOneTabAndWideningPullsTabsBack) {
  auto pc = MakeControl(150, 8);
  ASSERT_TRUE(pc->ScrollButtonsVisible());
  EXPECT_EQ(pc->LeftScrollState(), tsDisabled);
  EXPECT_EQ(pc->RightScrollState(), tsNormal);
  // Both buttons stand at the right end, together about 40 pixels wide: 5 from the edge hits the
  // right one, 30 hits the left one.
  const QPoint right(pc->width() - 5, 10), left(pc->width() - 30, 10);
  EXPECT_EQ(pc->GetHitZone(right.x(), right.y()), TTrPageControl::hzRightScroll);
  EXPECT_EQ(pc->GetHitZone(left.x(), left.y()), TTrPageControl::hzLeftScroll);
  QTest::mouseClick(pc.get(), Qt::LeftButton, {}, right);
  EXPECT_EQ(pc->FirstVisibleTab(), 1);
  EXPECT_EQ(pc->LeftScrollState(), tsNormal);
  // Tabs scrolled out to the left keep a rectangle, but it lies wholly at negative positions.
  EXPECT_LT(pc->GetPage(0)->TabRect().Right, 0);
  // Ten clicks are more than eight tabs can need; the limit turns a button that fails to become
  // disabled into a failed test instead of an endless loop.
  for (int i = 0; i < 10 && pc->RightScrollState() != tsDisabled; ++i)
    QTest::mouseClick(pc.get(), Qt::LeftButton, {}, right);
  ASSERT_EQ(pc->RightScrollState(), tsDisabled);
  // Scrolling ends as soon as the last tab fits in front of the 40 pixels kept for the buttons.
  EXPECT_LT(pc->GetPage(7)->TabRect().Right, pc->width() - 40);
  const int first = pc->FirstVisibleTab();
  QTest::mouseClick(pc.get(), Qt::LeftButton, {}, right);  // disabled: nothing
  EXPECT_EQ(pc->FirstVisibleTab(), first);
  QTest::mouseClick(pc.get(), Qt::LeftButton, {}, left);
  EXPECT_EQ(pc->FirstVisibleTab(), first - 1);
  // At 1000 pixels all tabs fit, so the scroll position has to return to 0 and the buttons go.
  pc->resize(1000, 200);
  EXPECT_EQ(pc->FirstVisibleTab(), 0);
  EXPECT_FALSE(pc->ScrollButtonsVisible());
  // Activating a tab scrolled out to the left brings it back in.
  pc->resize(150, 200);
  // Activating a page beyond the right end scrolls forward until its tab shows.
  pc->SetActivePage(pc->GetPage(7));
  EXPECT_GT(pc->FirstVisibleTab(), 0);
  EXPECT_LE(pc->GetPage(7)->TabRect().Right, pc->width() - 40 + 20);
  pc->SetActivePage(pc->GetPage(0));
  EXPECT_EQ(pc->FirstVisibleTab(), 0);
}

TEST(TrPageControl, CtrlTabFromAPageControlSwitchesPages) {
  auto pc = MakeControl(400, 3);
  auto* edit = new QLineEdit(pc->GetPage(0));
  edit->show();
  pc->activateWindow();
  // The edit can only take the focus in an active window, and the keys below are meant to come
  // from it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(pc.get()));
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(1));
  QTest::keyClick(pc.get(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  // The key went to the page control itself, so page 1 stays although Ctrl+Shift+Tab would lead
  // back.
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(1));  // only keys from the pages' controls
  pc->setFocus();
  // With the focus on the control, the plain arrow key does switch pages.
  QTest::keyClick(pc.get(), Qt::Key_Left);
  EXPECT_EQ(pc->ActivePage(), pc->GetPage(0));
}

// --- painting --------------------------------------------------------------------------------------

TEST(TrPageControlPaint, WithoutVisibleTabsOnlyColourAndFrame) {
  auto pc = MakeControl(120, 0);
  const QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(0, 0), kLight);
  EXPECT_EQ(img.pixelColor(60, 0), kLight);
  EXPECT_EQ(img.pixelColor(0, 100), kLight);
  // Where the edges meet, the bottom-right corner belongs to the shadow and the top-left one to
  // the highlight.
  EXPECT_EQ(img.pixelColor(119, 199), kShadow);
  EXPECT_EQ(img.pixelColor(119, 100), kShadow);
  EXPECT_EQ(img.pixelColor(60, 199), kShadow);
  EXPECT_EQ(img.pixelColor(60, 100), kFace);
}

TEST(TrPageControlPaint, ActiveTabOpensIntoThePageAndIsDrawnLast) {
  auto pc = MakeControl(400, 2);
  const QColor inactive(180, 0, 0);
  // Red sets the inactive tab off from the face colour, which the active tab and the page share.
  pc->SetTabInactiveColor(inactive);
  const QImage img = Grab(*pc);
  const TTabRect a = pc->GetPage(0)->TabRect(), b = pc->GetPage(1)->TabRect();
  EXPECT_EQ(img.pixelColor(b.Left + 2, b.Top + 2), inactive);
  EXPECT_EQ(img.pixelColor(b.Left + 2, 19), kShadow);  // the bottom line under inactive tabs
  EXPECT_EQ(img.pixelColor(b.Left + 2, 20), kLight);   // the page's top edge
  EXPECT_EQ(img.pixelColor(a.Left + 2, 19), kFace);    // the active tab covers both
  EXPECT_EQ(img.pixelColor(a.Left + 2, 20), kFace);
  EXPECT_EQ(img.pixelColor(a.Left, 20), kLight);       // its left edge one pixel longer
  EXPECT_EQ(img.pixelColor(a.Right - 1, 5), kShadow);
  EXPECT_EQ(img.pixelColor(a.Left + 3, 0), kLight);
  // The active tab overlaps its neighbour and is drawn over it.
  EXPECT_EQ(img.pixelColor(a.Right - 2, 10), img.pixelColor(a.Left + 2, 10));
}

TEST(TrPageControlPaint, HotTabColourOnlyWithTracking) {
  for (const bool tracking : {true, false}) {
    SCOPED_TRACE(tracking);
    auto pc = MakeControl(400, 2);
    const QColor hot(0, 160, 0);
    pc->SetTabInactiveHighlightColor(hot);
    pc->SetTracking(tracking);
    TTrTabSheet* s = pc->GetPage(1);
    // Starts on the page, outside the tabs, so that the next move really enters the tab.
    QTest::mouseMove(pc.get(), QPoint(tracking ? 5 : 6, 150));
    QTest::mouseMove(pc.get(), Inside(s));
    // The tab counts as hot in both rounds; tracking only decides whether the hot colour is
    // painted.
    ASSERT_EQ(s->TabState(), tsHot);
    const QImage img = Grab(*pc);
    EXPECT_EQ(img.pixelColor(s->TabRect().Left + 2, s->TabRect().Top + 2), tracking ? hot : kFace);
  }
}

TEST(TrPageControlPaint, TallImageIsCutToTheTabRows) {
  auto pc = MakeControl(400, 2);
  TCustomImageList images(16, 30);
  QImage red(16, 30, QImage::Format_ARGB32);
  red.fill(Qt::red);
  images.Add(red);
  pc->SetImages(&images);
  pc->GetPage(0)->SetImageIndex(0);
  const TTabRect a = pc->GetPage(0)->TabRect();
  // Adds up to 12 pixels from the tab's left edge, a column inside the 16-pixel image.
  const int x = a.Left + 1 + 2 + 2 + 4 + 3;
  const QImage img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(x, a.Top + 1), QColor(Qt::red));
  // The image is 30 high and the tab 20: only rows 1 to 18 show it, leaving the highlight in row 0
  // and the face in row 19.
  EXPECT_EQ(img.pixelColor(x, a.Bottom - 2), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(x, a.Top), kLight);
  EXPECT_EQ(img.pixelColor(x, a.Bottom - 1), kFace);
  // The list was declared after the control and is destroyed first, so it is taken off before the
  // test ends.
  pc->SetImages(nullptr);
}

TEST(TrPageControlPaint, ArrowIsATriangleOfShrinkingColumns) {
  QImage img(20, 20, QImage::Format_RGB32);
  img.fill(Qt::white);
  {
    // The braces end the painter before the image is read.
    QPainter p(&img);
    p.setPen(Qt::black);
    TTrPageControl::DrawArrow(p, TTabRect{0, 0, 20, 20}, 1);
  }
  // h 20: rows 5..15 in column 7, then two rows fewer per column.
  for (int x = 0; x < 20; ++x) {
    int count = 0;
    for (int y = 0; y < 20; ++y) count += img.pixelColor(x, y) == QColor(Qt::black);
    // Columns 7 to 12 hold 11, 9, 7, 5, 3 and 1 black pixels, and the other columns none. Counting
    // all twenty columns also catches stray pixels outside the arrow.
    const int expected = x >= 7 && x <= 12 ? 11 - 2 * (x - 7) : 0;
    EXPECT_EQ(count, expected) << "column " << x;
  }
}

TEST(TrPageControlPaint, DisabledScrollArrowAndCloseCrossColours) {
  auto pc = MakeControl(150, 8);
  const QColor arrow(0, 0, 200), disabled(0, 200, 0);
  pc->SetScrollArrowColor(arrow);
  pc->SetScrollArrowDisabled(disabled);
  TTrTabSheet* s = pc->GetPage(0);
  s->SetParentButtonColors(true);  // the cross takes the new scroll colours
  s->SetShowCloseButton(true);
  QImage img = Grab(*pc);
  const int w = pc->width();
  EXPECT_EQ(img.pixelColor(w - 21 + 7, 10), arrow);     // right button, first arrow column
  EXPECT_EQ(img.pixelColor(w - 22 - 7, 10), disabled);  // left button at the start
  // The cross: rectangle shrunk by one, q = h div 4, x0 = Left + w div 6, g = w / 2.
  TTabRect c;
  pc->GetCloseButtonRect(s, c);
  const int iw = c.Right - c.Left - 2, ih = c.Bottom - c.Top - 2;
  // With a cross of 13 pixels, for example, iw and ih are 11, so the stroke starts at c.Left + 2,
  // c.Top + 3, and g is 5.5 rounded to 6.
  const int x0 = c.Left + 1 + iw / 6, y0 = c.Top + 1 + ih / 4, g = qRound(iw / 2.0);
  EXPECT_EQ(img.pixelColor(x0, y0), arrow);
  // The far end of the falling diagonal, g - 1 steps right and down from its start.
  EXPECT_EQ(img.pixelColor(x0 + g - 1, y0 + g - 1), arrow);
  EXPECT_EQ(img.pixelColor(c.Left, c.Top), pc->ScrollBorderColorHighlight());
  s->setEnabled(false);
  // The picture is a copy taken at one moment, so the change of state needs a new grab.
  img = Grab(*pc);
  EXPECT_EQ(img.pixelColor(x0, y0), disabled);
}

// The themed look comes from the Qt style; here only that every hook runs for both positions.
TEST(TrPageControlPaint, ThemedLookPaintsTabsCrossesAndScrollButtons) {
  for (const TTrTabPosition position : {ttpTop, ttpBottom}) {
    auto pc = MakeControl(150, 8, trpcNormal, position);
    pc->SetStandardUI(true);
    // Crosses widen the tabs further, so the scroll buttons checked next are still needed at 150
    // pixels.
    for (int i = 0; i < pc->GetPageCount(); ++i) pc->GetPage(i)->SetShowCloseButton(true);
    ASSERT_TRUE(pc->ScrollButtonsVisible());
    const QImage img = Grab(*pc);
    // Colours depend on the style in use, so only the size is compared; the point is that painting
    // runs to its end.
    EXPECT_EQ(img.size(), QSize(150, 200));
  }
}
