/*
 * Covers several small widgets: gradient fills and the box that paints with them, a label that
 * shortens paths, a scroll box that can refuse to follow the focus, a toolbar with a still or
 * animated logo, and a notice that opens without blocking. The gradient and toolbar tests read
 * pixels from images, while the others look at text, focus, signals or window state. Tests that
 * send keys or clicks show the widget first and wait until it is exposed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "controls/KWNotice.h"
#include "controls/QMPathLabel.h"
#include "controls/qmGradientBox.h"
#include "controls/qmScrollBox.h"
#include "controls/qmXPToolBar.h"

using namespace kw;

TEST(GradientFill, LinesRoundToNearestEven) {
  struct Case {
    bool vertical;
    QRect rect;
    int probe;       // line index probed
    QRgb expected;   // 0: nothing drawn
  } cases[] = {
      {true, QRect(0, 0, 4, 2), 0, qRgb(0, 0, 255)},
      {true, QRect(0, 0, 4, 2), 1, qRgb(128, 0, 128)},  // 127.5 rounds to even
      {false, QRect(0, 0, 2, 4), 2, qRgb(255, 0, 0)},
      {false, QRect(0, 0, 4, 4), 1, qRgb(64, 0, 191)},  // 63.75 and 191.25
      {true, QRect(0, 0, 4, 0), 0, 0},                  // a single line: nothing
  };
  for (const auto& c : cases) {
    // Line indexes run from 0 up to and including the width or height, where the end colour sits:
    // for a width of 2 that is x = 2, one past the rectangle. The 6 x 6 image leaves room for that
    // last line.
    QImage img(6, 6, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    if (c.vertical)
      GradientFillVertical(p, c.rect, Qt::blue, Qt::red);
    else
      GradientFillHorizontal(p, c.rect, Qt::blue, Qt::red);
    p.end();
    const QRgb got = c.vertical ? img.pixel(1, c.probe) : img.pixel(c.probe, 1);
    // qRgb sets alpha to 255, so 0 can't be a real colour and is free to mean that the black
    // background has to remain.
    EXPECT_EQ(got, c.expected ? c.expected : qRgb(0, 0, 0)) << c.vertical << " " << c.probe;
  }
}

TEST(GradientBox, PaintsTopToBottomThenFiresOnPaint) {
  TqmGradientBox box;
  box.resize(10, 11);
  int painted = 0;
  box.OnPaint = [&](TqmGradientBox*) { ++painted; };
  QImage shot = box.grab().toImage();
  // No colours were set before this grab, so blue at the top is the default start colour.
  EXPECT_EQ(shot.pixel(5, 0), qRgb(0, 0, 255));
  EXPECT_EQ(painted, 1);
  box.SetGradient(goLeftToRight);
  box.SetStartColor(Qt::green);
  shot = box.grab().toImage();
  EXPECT_EQ(shot.pixel(0, 5), qRgb(0, 255, 0));
}

TEST(PathLabel, ShortensTheMiddleOrTheEnd) {
  TqmPathLabel label;
  const QString path = "/media/recovered/photos/2024/holiday/very/deep/folder/IMG_0001.JPG";
  label.setText(path);
  // Room for the shortened form plus 2 pixels, measured in the label's own font, so the result
  // doesn't depend on which font is installed.
  label.resize(label.fontMetrics().horizontalAdvance("/media/re.../IMG_0001.JPG") + 2, 20);
  label.SetEndEllipsis(true);
  EXPECT_EQ(label.DisplayText(), path);  // Ellipsis off ignores EndEllipsis
  label.SetEllipsis(true);
  EXPECT_TRUE(label.DisplayText().startsWith("/media/re"));
  // Cutting at the end keeps the start of the path and loses the file name; cutting in the middle,
  // below, keeps both.
  EXPECT_FALSE(label.DisplayText().endsWith("IMG_0001.JPG"));
  label.SetEndEllipsis(false);
  const QString middle = label.DisplayText();
  EXPECT_TRUE(middle.endsWith("/IMG_0001.JPG")) << middle.toStdString();
  EXPECT_TRUE(middle.contains("...")) << middle.toStdString();
  EXPECT_LE(label.fontMetrics().horizontalAdvance(middle), label.contentsRect().width());
  // A name wider than the label keeps its end.
  const QFontMetrics fm(label.font());
  const QString narrow = PathEllipsis(path, fm, fm.horizontalAdvance("0001.JPG") + 4);
  EXPECT_TRUE(narrow.endsWith("01.JPG") && !narrow.contains("media")) << narrow.toStdString();
}

TEST(ScrollBox, AutoScrollCanBeRefusedAndScrollingIsReported) {
  for (bool allow : {true, false}) {
    TqmScrollBox box;
    box.resize(100, 100);
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    auto* top = new QLineEdit;
    auto* spacer = new QWidget;
    // With 600 pixels between the edits and a box 100 high, the lower edit lies far outside the
    // view.
    spacer->setFixedHeight(600);
    auto* bottom = new QLineEdit;
    layout->addWidget(top);
    layout->addWidget(spacer);
    layout->addWidget(bottom);
    box.setWidget(inner);
    box.SetAllowAutoScroll(allow);
    QSignalSpy vscrolls(&box, &TqmScrollBox::vScrolled);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Focus is only given to widgets of the active window, and the Tab key below depends on it.
    QApplication::setActiveWindow(&box);
    top->setFocus();
    QTest::keyClick(top, Qt::Key_Tab);
    EXPECT_TRUE(bottom->hasFocus());
    // Focus moves in both rounds; only the scrolling that would follow it is refused.
    EXPECT_EQ(box.verticalScrollBar()->value() > 0, allow);
    EXPECT_EQ(vscrolls.count() > 0, allow);
  }
}

namespace {
// GIF89a, 1 x 1, one white pixel, one frame.
const unsigned char kOneFrameGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                      0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00,
                                      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
}  // namespace

TEST(XPToolBar, LogoAreaGeometryPaintAndClick) {
  TqmXPToolBar bar;
  bar.resize(200, 30);
  EXPECT_TRUE(bar.LogoRect().isEmpty());  // no list yet: nothing reserved, nothing drawn
  TCustomImageList list(24, 16);
  QImage glyph(24, 16, QImage::Format_RGB32);
  glyph.fill(qRgb(0, 200, 0));
  list.Add(glyph);
  bar.SetLogoImageList(&list);
  EXPECT_EQ(bar.contentsMargins().right(), 25);
  // The 24-pixel logo plus 1; without a picture, at index -1, only that 1 remains.
  EXPECT_EQ(bar.contentsMargins().left(), 6);
  bar.SetLogoImageIndex(-1);
  EXPECT_EQ(bar.contentsMargins().right(), 1);
  EXPECT_TRUE(bar.LogoRect().isEmpty());
  bar.SetLogoImageIndex(0);
  // With both background colours equal, a pixel has the same known colour wherever it is read.
  bar.SetLogoBkColor1(QColor(10, 20, 30));
  bar.SetLogoBkColor2(QColor(10, 20, 30));
  // The logo sits at the right end over the full height: 200 - 24 = 176.
  EXPECT_EQ(bar.LogoRect(), QRect(176, 0, 24, 30));
  const QImage logo = bar.RenderLogo();
  EXPECT_EQ(logo.pixel(0, 2), bar.palette().color(QPalette::Light).rgb());
  EXPECT_EQ(logo.pixel(1, 2), bar.palette().color(QPalette::Dark).rgb());
  EXPECT_EQ(logo.pixel(2, 1), qRgb(10, 20, 30));   // background above the picture
  // A picture 16 high in a bar of 30 starts at row (30 - 16) / 2 = 7, so row 15 hits it and row 1
  // doesn't.
  EXPECT_EQ(logo.pixel(5, 15), qRgb(0, 200, 0));   // picture at x 2, centred
  bar.SetLogoTransparent(true);
  EXPECT_EQ(qAlpha(bar.RenderLogo().pixel(2, 1)), 0);
  QSignalSpy clicks(&bar, &TqmXPToolBar::logoClicked);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(190, 10));
  // Column 190 lies in the logo area, 176 to 199, and column 100 doesn't, so one signal is
  // expected from two clicks.
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_EQ(clicks.count(), 1);
}

TEST(XPToolBar, OneFrameGifNeverChanges) {
  TqmXPToolBar bar;
  bar.SetGIFImage(QByteArray(reinterpret_cast<const char*>(kOneFrameGif), sizeof kOneFrameGif));
  bar.SetGIFLogo(true);
  EXPECT_EQ(bar.LogoWidth(), 1);
  bar.SetAnimated(true);
  EXPECT_EQ(bar.TimerInterval(), 100);
  // Frames are advanced by hand, so the test doesn't have to wait for the 100 ms timer.
  bar.NextFrame();
  const QImage first = bar.FrameBitmap();
  ASSERT_FALSE(first.isNull());
  // Setting the alpha bits on the pixel read leaves only its colour to compare, whatever alpha the
  // frame carries.
  EXPECT_EQ(first.pixel(0, 0) | 0xFF000000u, qRgb(255, 255, 255));
  bar.NextFrame();
  bar.NextFrame();
  EXPECT_EQ(bar.FrameNumber(), 1);
  EXPECT_EQ(bar.FrameBitmap(), first);
  bar.SetAnimated(false);
  EXPECT_FALSE(bar.Animated());
}

TEST(Notice, OpensOverItsWindowWithoutALoopOfItsOwnAndGoesWhenClosed) {
  QWidget Window;
  Window.show();
  // The same steps run with a parent and without one; the parent decides whether the box blocks
  // just its window or the whole application.
  for (QWidget* Parent : {&Window, static_cast<QWidget*>(nullptr)}) {
    // A box that ran a loop of its own would not return until closed: the guard closes it and says so.
    bool Returned = false, RanALoop = false;
    QTimer::singleShot(3000, [&] {
      if (Returned) return;
      RanALoop = true;
      if (QWidget* W = QApplication::activeModalWidget()) W->close();
    });
    // A QPointer turns null when its object is deleted, so it can show that closing the box also
    // frees it.
    QPointer<QMessageBox> Box = ShowNotice(Parent, QMessageBox::Information, "Title", "Text");
    Returned = true;
    EXPECT_FALSE(RanALoop);
    ASSERT_TRUE(Box);
    EXPECT_TRUE(Box->isVisible());
    EXPECT_EQ(Box->windowModality(), Parent ? Qt::WindowModal : Qt::ApplicationModal);
    EXPECT_EQ(Box->parentWidget(), Parent);
    EXPECT_EQ(Box->text(), "Text");
    Box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!Box);
  }
}
