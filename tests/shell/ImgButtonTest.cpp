// The image button: which picture each state paints, the fall-backs of a short list, its size, the hot
// polling and the clicks.
#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "shell/qmImgButton.h"

using namespace kw;
using namespace kw::shell;

namespace {

constexpr int W = 20, H = 12;

QColor FaceColor(int Index) { return QColor(20 + 20 * Index, 200 - 15 * Index, 90); }

// A list of Count one-colour pictures, picture i in FaceColor(i).
std::unique_ptr<TCustomImageList> Faces(int Count) {
  auto list = std::make_unique<TCustomImageList>(W, H);
  for (int i = 0; i < Count; ++i) {
    QImage img(W, H, QImage::Format_ARGB32);
    img.fill(FaceColor(i));
    list->Add(img);
  }
  return list;
}

QImage Paint(TqmImgButton& B) {
  QImage img(B.size(), QImage::Format_ARGB32);
  img.fill(Qt::white);
  B.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

// The face a painted button shows, by its centre pixel; -1 when it matches none.
int PaintedFace(TqmImgButton& B) {
  const QRgb c = Paint(B).pixel(W / 2, H / 2);
  for (int i = 0; i <= 10; ++i)
    if (c == FaceColor(i).rgb()) return i;
  return -1;
}

class ImgButton : public ::testing::Test {
 protected:
  void SetUp() override {
    Host.setGeometry(300, 300, 200, 100);
    // The window's first focus goes to the edit, and clicks leave the focus where it is.
    new QLineEdit(&Host);
    Button = new TqmImgButton(&Host);
    Button->setFocusPolicy(Qt::TabFocus);
    Button->move(10, 10);
    Host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Host));
    QCursor::setPos(0, 0);
  }
  void Hover() {
    QCursor::setPos(Button->mapToGlobal(QPoint(W / 2, H / 2)));
    Button->UpdateHot();
    ASSERT_TRUE(Button->Hot());
  }
  QPoint Centre() const { return QPoint(W / 2, H / 2); }

  QWidget Host;
  TqmImgButton* Button = nullptr;
};

TEST_F(ImgButton, EachStatePaintsItsPicture) {
  auto list = Faces(11);
  Button->SetImages(list.get());
  EXPECT_EQ(PaintedFace(*Button), 0);
  Hover();
  EXPECT_EQ(PaintedFace(*Button), 1);
  QTest::mousePress(Button, Qt::LeftButton, {}, Centre());
  EXPECT_TRUE(Button->Pressed());
  EXPECT_EQ(PaintedFace(*Button), 3);
  QTest::mouseRelease(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(PaintedFace(*Button), 1);
  Button->setDefault(true);
  EXPECT_EQ(PaintedFace(*Button), 10);
  QCursor::setPos(0, 0);
  Button->UpdateHot();
  EXPECT_EQ(PaintedFace(*Button), 9);
  Button->setDefault(false);
  Button->setEnabled(false);
  EXPECT_EQ(PaintedFace(*Button), 4);
  Button->setEnabled(true);
  Button->SetAllowDown(true);
  QTest::mouseClick(Button, Qt::LeftButton, {}, Centre());
  EXPECT_TRUE(Button->Down());
  EXPECT_EQ(PaintedFace(*Button), 2);  // toggled down, mouse away
  Hover();
  EXPECT_EQ(PaintedFace(*Button), 3);
  QTest::mousePress(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(PaintedFace(*Button), 1);  // down and pressed again: the look comes up while hot
  QTest::mouseRelease(Button, Qt::LeftButton, {}, Centre());
  EXPECT_FALSE(Button->Down());
  Button->SetAllowDown(false);

  Host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Host));
  Button->setFocus();
  ASSERT_TRUE(Button->hasFocus());
  EXPECT_EQ(PaintedFace(*Button), 6);
  QTest::mousePress(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(PaintedFace(*Button), 8);
  QTest::mouseRelease(Button, Qt::LeftButton, {}, Centre());
  QCursor::setPos(0, 0);
  Button->UpdateHot();
  EXPECT_EQ(PaintedFace(*Button), 5);
  Button->setFocusPolicy(Qt::ClickFocus);  // no tab stop: focus does not show
  ASSERT_TRUE(Button->hasFocus());
  EXPECT_EQ(PaintedFace(*Button), 0);
}

TEST_F(ImgButton, ShortListsFallBackAndAnEmptyListDrawsAFrame) {
  struct TCase {
    int Count;
    bool Hot, Pressed, Disabled;
    int Face;
  };
  const TCase cases[] = {
      {2, false, false, false, 0}, {2, true, false, false, 1}, {2, true, true, false, 0},
      {3, true, true, false, 2},   {4, true, true, false, 3},  {4, false, false, true, 0},
      {5, false, false, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Count << " pictures, face " << c.Face);
    auto list = Faces(c.Count);
    Button->SetImages(list.get());
    Button->setEnabled(true);
    QCursor::setPos(0, 0);
    Button->UpdateHot();
    if (c.Hot) Hover();
    if (c.Pressed) QTest::mousePress(Button, Qt::LeftButton, {}, Centre());
    Button->setEnabled(!c.Disabled);
    EXPECT_EQ(Button->FaceIndex(), c.Face);
    EXPECT_EQ(PaintedFace(*Button), c.Face);
    if (c.Pressed) QTest::mouseRelease(Button, Qt::LeftButton, {}, Centre());
  }
  Button->setEnabled(true);

  auto empty = Faces(0);
  Button->SetImages(empty.get());
  const QImage img = Paint(*Button);
  EXPECT_EQ(img.pixel(0, 0), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(W - 1, H - 1), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(W / 2, 0), QColor(Qt::black).rgb());
  EXPECT_EQ(img.pixel(W / 2, H / 2), QColor(Qt::white).rgb());
}

TEST_F(ImgButton, KeepsThePictureSizeAndDropsAFreedList) {
  auto list = Faces(1);
  Button->SetImages(list.get());
  EXPECT_EQ(Button->size(), QSize(W, H));
  Button->resize(100, 50);
  EXPECT_EQ(Button->size(), QSize(W, H));
  EXPECT_EQ(Button->sizeHint(), QSize(W, H));
  list->SetSize(30, 25);
  EXPECT_EQ(Button->size(), QSize(30, 25));
  list.reset();
  EXPECT_EQ(Button->Images(), nullptr);
  EXPECT_EQ(Button->FaceIndex(), -1);
}

TEST_F(ImgButton, ClicksAndTheToggledState) {
  auto list = Faces(11);
  Button->SetImages(list.get());
  QSignalSpy clicks(Button, &QPushButton::clicked);
  QTest::mouseClick(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(Button->Down());  // without AllowDown nothing stays down

  Button->SetAllowDown(true);
  // Released outside: no click, the toggled state stays.
  QTest::mousePress(Button, Qt::LeftButton, {}, Centre());
  QTest::mouseRelease(Button, Qt::LeftButton, {}, QPoint(W + 5, H / 2));
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(Button->Down());
  EXPECT_FALSE(Button->Pressed());
  // Released inside: toggles and clicks once.
  QTest::mouseClick(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(clicks.count(), 2);
  EXPECT_TRUE(Button->Down());
  QTest::mouseClick(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(clicks.count(), 3);
  EXPECT_FALSE(Button->Down());
  // A disabled button neither presses nor clicks.
  Button->setEnabled(false);
  QTest::mouseClick(Button, Qt::LeftButton, {}, Centre());
  EXPECT_EQ(clicks.count(), 3);
  EXPECT_FALSE(Button->Pressed());
}

TEST_F(ImgButton, HotClearsWithoutALeaveMessage) {
  auto list = Faces(11);
  Button->SetImages(list.get());
  // Told the mouse entered while the cursor is really elsewhere: the 50 ms poll sets it right.
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(Button, &enter);
  ASSERT_TRUE(Button->Hot());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Button->Hot(); }, 5000));
  EXPECT_EQ(PaintedFace(*Button), 0);
}

}  // namespace
