/*
 * Checks which face the styled buttons and the styled box show in each state, and that this face
 * reaches the screen. Most tests set a state, compare CurrentFace or a hot flag, and some then
 * grab the control and compare a pixel with the colour of the expected face. Hover is mostly
 * simulated by sending enter events straight to a control, so the real cursor matters only where a
 * test places it. Styles are owned by the tests and merely lent to the controls.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

#include "controls/QMSpeedButton.h"

using namespace kw;

namespace {

// Red rises and blue falls by 20 a face, so faces 0 to 7 all differ and stay within 0..255; face 3
// is (70, 100, 140).
QRgb FaceColour(int n) { return qRgb(10 + n * 20, 100, 200 - n * 20); }

// Eight 10 x 8 faces, face n in colour n.
std::unique_ptr<TqmButtonStyle> EightFaces() {
  // The width is eight faces of 10 pixels. No face count is set, so the callers rely on a new
  // style splitting its image into eight.
  QImage img(80, 8, QImage::Format_RGB32);
  for (int n = 0; n < 8; ++n)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) img.setPixel(n * 10 + x, y, FaceColour(n));
  auto s = std::make_unique<TqmButtonStyle>();
  s->SetGraphics(img);
  return s;
}

void Enter(QWidget* w) {
  // Sent directly, so it works on hidden widgets too, and the control entered before gets no leave
  // event.
  QEnterEvent e(QPointF(2, 2), w->mapTo(w->window(), QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(StyledButtons, SpeedButtonFacesFollowState) {
  QWidget form;
  TqmSpeedButton b(&form);
  b.SetGroupIndex(1);
  EXPECT_EQ(b.CurrentFace(), bfNormal);
  Enter(&b);
  EXPECT_EQ(b.CurrentFace(), bfHot);
  b.SetDown(true);
  EXPECT_EQ(b.CurrentFace(), bfPressedHot);
  b.setEnabled(false);
  EXPECT_EQ(b.CurrentFace(), bfDisabled);
  b.setEnabled(true);  // down in a group: back to the exclusive look
  // Being down and being hot are separate: the leave event takes the hot part away and the button
  // stays down.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_EQ(b.CurrentFace(), bfPressed);
}

TEST(StyledButtons, PushButtonFacesAndPaint) {
  auto style = EightFaces();
  QWidget form;
  form.resize(200, 100);
  TqmButton b(&form);
  b.resize(60, 24);
  b.SetqmStyle(style.get());
  // Without focus and with the cursor far off, the button starts in its normal face; otherwise
  // showing the form could make it focused or hot.
  b.setFocusPolicy(Qt::NoFocus);
  QCursor::setPos(QPoint(1000, 1000));
  form.move(300, 300);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto centre = [&] { return b.grab().toImage().pixel(30, 12); };
  EXPECT_EQ(b.CurrentFace(), bfNormal);
  EXPECT_EQ(centre(), FaceColour(bfNormal));
  b.setDefault(true);
  EXPECT_EQ(b.CurrentFace(), bfDefault);
  // The button stays the default one from here on, so the next faces also show that focus outranks
  // default.
  b.setFocusPolicy(Qt::StrongFocus);
  b.setFocus();
  form.activateWindow();
  QApplication::setActiveWindow(&form);
  // Activation and focus may arrive through the event loop, hence the wait before the face is
  // read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.hasFocus(); }));
  EXPECT_EQ(b.CurrentFace(), bfFocused);
  EXPECT_EQ(centre(), FaceColour(bfFocused));
  Enter(&b);
  EXPECT_EQ(b.CurrentFace(), bfFocusedHot);
  b.SetHoldFocus(false);  // focused but not holding it: never a focused face
  EXPECT_EQ(b.CurrentFace(), bfHot);
  // The mouse is still inside, yet a push button shows the plain pressed face, where the speed
  // button has a hot one.
  b.setDown(true);
  EXPECT_EQ(b.CurrentFace(), bfPressed);
  b.setDown(false);
  b.setEnabled(false);
  EXPECT_EQ(centre(), FaceColour(bfDisabled));
  style.reset();  // a freed style: the button paints as a plain push button
  // There is nothing to compare: the grab passes by painting without the freed style.
  b.grab();
}

TEST(StyledButtons, EnteringOneButtonClearsTheOthersHotLook) {
  QWidget form;
  auto* panel = new QWidget(&form);
  // The buttons differ in parent and in class, so the hot look has to be cleared across both.
  TqmButton a(panel), c(&form);
  TqmSpeedButton s(&form);
  Enter(&a);
  Enter(&s);
  EXPECT_TRUE(s.MouseInControl());
  EXPECT_FALSE(a.Hot());  // no leave message came, the broadcast cleared it
  Enter(&c);
  EXPECT_TRUE(c.Hot());
  EXPECT_FALSE(s.MouseInControl());
}

TEST(StyledButtons, DropDownMenuReplacesTheClick) {
  QWidget form;
  form.resize(200, 100);
  TqmButton b(&form);
  b.resize(60, 24);
  QMenu menu;
  menu.addAction("Open");
  b.SetDropDownMenu(&menu);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QSignalSpy clicks(&b, &QAbstractButton::clicked);
  bool pressedWhileOpen = false;
  // Armed before the click, because the open menu holds up mouseClick. The timer fires in the
  // menu's own event loop, notes the face and closes the menu so that the click can return.
  QTimer::singleShot(50, &menu, [&] {
    pressedWhileOpen = b.CurrentFace() == bfPressed;
    menu.close();
  });
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(pressedWhileOpen);
  EXPECT_EQ(clicks.count(), 0);
  b.SetDropDownMenu(nullptr);
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks.count(), 1);
}

TEST(StyledButtons, StyledBoxPaintsItsFaceAndRefusesBadMargin) {
  auto style = EightFaces();
  QWidget form;
  TqmStyledBox box(&form);
  box.resize(40, 20);
  EXPECT_EQ(box.Margin(), -1);
  box.SetMargin(-2);
  EXPECT_EQ(box.Margin(), -1);
  // Starting from 3 shows that a refused value keeps the present margin and does not reset it to
  // -1.
  box.SetMargin(3);
  box.SetMargin(-2);
  EXPECT_EQ(box.Margin(), 3);
  int painted = 0;
  box.OnAfterPaint = [&](TqmStyledBox*) { ++painted; };
  box.SetqmStyle(style.get());
  box.SetFace(bfDefault);
  EXPECT_EQ(box.grab().toImage().pixel(20, 10), FaceColour(bfDefault));
  EXPECT_GT(painted, 0);
  // A change of the skin reaches the box through its link.
  int linked = 0;
  // A second link beside the box's own counts the notices: one setter call, one notice. It is
  // taken off again because the style outlives it.
  TqmButtonStyleChangeLink probe;
  probe.OnChange = [&](TqmButtonStyle*) { ++linked; };
  style->RegisterChanges(&probe);
  style->SetFontShadowOffset(3);
  EXPECT_EQ(linked, 1);
  style->UnRegisterChanges(&probe);
}

TEST(StyledButtons, ButtonsResetClearsHotLooksTheMouseLeftBehind) {
  QWidget form;
  form.resize(200, 100);
  form.move(100, 100);
  TqmButton b(&form);
  b.resize(60, 24);
  TqmSpeedButton s(&form);
  s.setGeometry(100, 0, 40, 24);
  TQMButtonsReset reset(&form);
  EXPECT_EQ(reset.Timeout(), 3000u);
  EXPECT_FALSE(reset.Active());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  Enter(&b);
  Enter(&s);
  // Entering s cleared the hot look of b, as in the broadcast test, so b has to be hot again once
  // the cursor stands over it, while s, which the cursor is not over, loses its look.
  QCursor::setPos(b.mapToGlobal(QPoint(5, 5)));
  reset.Tick();
  EXPECT_TRUE(b.Hot());
  EXPECT_FALSE(s.MouseInControl());
  QCursor::setPos(QPoint(0, 0));
  // A short interval replaces the 3000 ms, so the timer itself clears b well within the wait.
  reset.SetTimeout(10);
  reset.SetActive(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !b.Hot(); }, 2000));
}

TEST(StyledButtons, AlphaSkinShowsTheParentUnderTheControl) {
  TqmButtonStyle s;
  s.SetFacesCount(1);
  QImage face(10, 8, QImage::Format_ARGB32);
  face.fill(qRgba(255, 255, 255, 128));
  s.SetGraphics(face);
  QWidget form;
  form.resize(100, 60);
  QPalette pal = form.palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 200));
  form.setPalette(pal);
  form.setAutoFillBackground(true);
  TqmStyledBox box(&form);
  box.setGeometry(10, 10, 40, 20);
  box.SetqmStyle(&s);
  // The form is grabbed, not the box, so that the parent's background lies under the
  // half-transparent face. Pixel (30, 20) is the middle of the box; (5, 5) lies outside it and
  // shows the bare parent.
  const QImage shot = form.grab().toImage();
  // Half white over the parent's blue: (128 x 255) shr 8 on red and green, blue 200 + (128 x 55) shr 8.
  EXPECT_EQ(shot.pixel(30, 20), qRgb(127, 127, 227));
  EXPECT_EQ(shot.pixel(5, 5), qRgb(0, 0, 200));
}
