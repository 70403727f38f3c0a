#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <set>

#include "recovery-ui/thumbnails/qmThumbnailList.h"

namespace kw {
namespace {

// A view of N items (item i is the pointer i + 1) with a fixed viewport width; checked items kept aside.
struct Grid {
  TqmThumbsListView View;
  std::set<int> Checked;
  Grid(int N, int Width, int Height = 400) {
    View.setFrameShape(QFrame::NoFrame);
    View.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    View.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    View.resize(Width, Height);
    View.BeginUpdate();
    for (int i = 0; i < N; ++i) View.AddItem(reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
    View.EndUpdate();
    View.OnGetItemCaption = [](TqmCustomThumbsListView*, int i, void*, QString& t) { t = QString("f%1").arg(i); };
    View.OnItemChecked = [this](TqmCustomThumbsListView*, int i, void*) {
      if (!Checked.erase(i)) Checked.insert(i);
    };
    View.OnGetItemCheckState = [this](TqmCustomThumbsListView*, int i, void*, TCheckState& s) {
      s = Checked.count(i) ? csCheckedNormal : csUncheckedNormal;
    };
    View.show();
  }
};

// Defaults: cell 132 wide, spacing 10 between, 2 at the border.
TEST(ThumbnailList, GridArithmeticFollowsWidthAndCount) {
  struct Case { int Width, Count, Columns; } cases[] = {
      {50, 3, 1},     // narrower than one cell: still one column
      {135, 3, 1},    // exactly one cell and both borders
      {277, 5, 1},    // one pixel short of two cells
      {278, 5, 2},    // two cells exactly
      {1000, 0, 7},   // empty list
      {1000, 14, 7},  // full rows
      {1000, 15, 7},  // one item on a new row
  };
  for (const auto& c : cases) {
    Grid g(c.Count, c.Width);
    TqmThumbsListView& v = g.View;
    SCOPED_TRACE(c.Width);
    EXPECT_EQ(v.CellWidth(), 132);
    EXPECT_EQ(v.CellHeight(), 128 + 2 + 4 + 2 * v.LineHeight());
    EXPECT_EQ(v.ColumnCount(), c.Columns);
    const int rows = (c.Count + c.Columns - 1) / c.Columns;
    EXPECT_EQ(v.VertRange(), std::max(0, rows * (v.CellHeight() + 8) + 4 - 8));
    EXPECT_EQ(v.HorzRange(), 152);
    if (c.Count > 0) {
      const int last = c.Count - 1;
      EXPECT_EQ(v.ItemRect(last, tpThumb).topLeft(),
                QPoint(2 + 142 * (last % c.Columns), 2 + (last / c.Columns) * (v.CellHeight() + 8)));
    }
  }
}

TEST(ThumbnailList, HitTestFindsPartsAndCheckBox) {
  Grid g(5, 300);  // two columns
  TqmThumbsListView& v = g.View;
  const QRect thumb = v.ItemRect(3, tpThumb), check = v.ItemRect(3, tpCheck), caption = v.ItemRect(3, tpCaption);
  EXPECT_EQ(check.size(), QSize(16, 16));
  EXPECT_EQ(check.topLeft(), QPoint(thumb.left() + 2, thumb.top() + 128 - 2 - 16));
  struct Case { QPoint P; int Index, Part; } cases[] = {
      {thumb.center(), 3, tpThumb},
      {check.center(), 3, tpCheck},
      {caption.center(), 3, tpCaption},
      {QPoint(caption.left() - 1, caption.center().y()), 3, tpItem},  // beside a narrow caption
      {QPoint(thumb.right() + 5, thumb.center().y()), -1, tpNowhere},  // the gap between columns
      {QPoint(1, 1), -1, tpNowhere},                                   // the border
      {v.ItemRect(4, tpThumb).center() + QPoint(142, 0), -1, tpNowhere},  // where item 5 would be
  };
  for (const auto& c : cases) {
    const TThumbHitInfo hit = v.HitTest(c.P.x(), c.P.y());
    EXPECT_EQ(hit.Index, c.Index) << c.P.x() << "," << c.P.y();
    EXPECT_EQ(hit.Part, c.Part) << c.P.x() << "," << c.P.y();
  }
}

// A picture as large as the room, or wider, never lies under the check box, wherever the box sits.
TEST(ThumbnailList, CheckBoxNeverCoversThePicture) {
  Grid g(2, 300);
  TqmThumbsListView& v = g.View;
  const TqmThumbsListViewOptions Plain = v.Options();
  for (const TqmThumbsListViewOptions Options :
       {Plain, Plain | tlvo(tlvoCheckboxAtTop), Plain | tlvo(tlvoCheckboxAtRight)}) {
    v.SetOptions(Options);
    for (const QSize Size : {QSize(128, 128), QSize(128, 96), QSize(40, 128)}) {
      const QRect Picture = v.PictureRect(1, Size);
      EXPECT_FALSE(Picture.intersects(v.ItemRect(1, tpCheck))) << Size.width() << "x" << Size.height();
      EXPECT_TRUE(v.ItemRect(1, tpItem).contains(Picture));
    }
  }
  // Without check boxes the picture keeps its size.
  v.SetOptions(Plain & ~tlvo(tlvoCheckboxes));
  EXPECT_EQ(v.PictureRect(1, QSize(128, 128)).size(), QSize(128, 128));
}

TEST(ThumbnailList, ClicksAndSpaceToggleCheckMarks) {
  Grid g(10, 300);
  TqmThumbsListView& v = g.View;
  const QPoint check = v.ItemRect(1, tpCheck).center();
  QTest::mouseClick(v.viewport(), Qt::LeftButton, {}, check);
  EXPECT_EQ(g.Checked, std::set<int>{1});
  EXPECT_EQ(v.FocusedIndex(), 1);
  EXPECT_EQ(v.SelectedIndex(), 1);
  QTest::mouseDClick(v.viewport(), Qt::LeftButton, {}, check);  // a double click is two toggles
  EXPECT_EQ(g.Checked, std::set<int>{1});
  QTest::mouseClick(v.viewport(), Qt::LeftButton, {}, v.ItemRect(2, tpThumb).center());  // no toggle
  EXPECT_EQ(g.Checked, std::set<int>{1});
  QTest::keyClick(&v, Qt::Key_Space);
  EXPECT_EQ(g.Checked, (std::set<int>{1, 2}));
  QTest::mouseClick(v.viewport(), Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(v.SelectedIndex(), -1);
  EXPECT_EQ(v.FocusedIndex(), 2);
}

TEST(ThumbnailList, KeysMoveFocusThroughTheGrid) {
  Grid g(7, 300, 2 * 200);  // two columns, four rows
  TqmThumbsListView& v = g.View;
  struct Step { Qt::Key Key; int Focused; } steps[] = {
      {Qt::Key_Down, 0}, {Qt::Key_Right, 1}, {Qt::Key_Down, 3}, {Qt::Key_Left, 2}, {Qt::Key_Up, 0},
      {Qt::Key_Up, 0},   {Qt::Key_End, 6},   {Qt::Key_Down, 6}, {Qt::Key_Home, 0}, {Qt::Key_Right, 1},
      {Qt::Key_Down, 3}, {Qt::Key_Down, 5},  {Qt::Key_Down, 6},  // past the end: the last item
      {Qt::Key_Right, 6},
  };
  for (const auto& s : steps) {
    QTest::keyClick(&v, s.Key);
    EXPECT_EQ(v.FocusedIndex(), s.Focused) << s.Key;
    EXPECT_EQ(v.SelectedIndex(), s.Focused);
  }
  v.SetFocusedIndex(1);
  QTest::keyClick(&v, Qt::Key_PageDown);  // back to its own column at the end
  EXPECT_EQ(v.FocusedIndex(), 5);
  QTest::keyClick(&v, Qt::Key_PageUp);
  EXPECT_EQ(v.FocusedIndex(), 1);
}

TEST(ThumbnailList, PaintsCellsInTheirColours) {
  Grid g(4, 300);
  TqmThumbsListView& v = g.View;
  v.SetOptions(v.Options() | tlvo(tlvoFramedThumbImage));
  QImage thumb(40, 30, QImage::Format_RGB32);
  thumb.fill(QColor(0, 0, 255));
  v.OnGetItemThumbnail = [&](TqmCustomThumbsListView*, int i, void*, const QImage*& t) {
    t = i == 0 ? &thumb : nullptr;
  };
  v.SetSelectedIndex(1);  // selected in an unfocused control: the inactive colour
  QImage img(v.viewport()->size(), QImage::Format_RGB32);
  v.viewport()->render(&img);
  const QRect c0 = v.ItemRect(0, tpThumb), c1 = v.ItemRect(1, tpThumb), c2 = v.ItemRect(2, tpThumb);
  EXPECT_EQ(img.pixelColor(c0.topLeft()), QColor(0x78, 0x78, 0x68));                  // border
  EXPECT_EQ(img.pixelColor(c0.topLeft() + QPoint(3, 3)), QColor(0xDD, 0xDE, 0xBA));   // thumbnail background
  const QPoint t(c0.left() + (132 - 40) / 2, c0.top() + 2 + (128 - 30) / 2);
  EXPECT_EQ(img.pixelColor(t + QPoint(5, 5)), QColor(0, 0, 255));                     // the thumbnail
  EXPECT_EQ(img.pixelColor(t - QPoint(1, 1)), QColor(0x80, 0x80, 0x80));              // its frame
  EXPECT_EQ(img.pixelColor(c1.topLeft() + QPoint(3, 3)), QColor(0xEE, 0xEE, 0xDC));   // inactive selection
  EXPECT_EQ(img.pixelColor(c1.topLeft()), QColor(0xEE, 0xEE, 0xDC));                  // and its border
  EXPECT_EQ(img.pixelColor(c2.topLeft() + QPoint(3, 3)), QColor(0xDD, 0xDE, 0xBA));   // no thumbnail, plain
  EXPECT_EQ(img.pixelColor(QPoint(1, 1)), v.Color());                                 // the rest
  EXPECT_EQ(img.pixelColor(img.width() - 1, img.height() - 1), v.Color());
}

// A view that counts as focused without a window system focus, so captions of the focused item expand.
class FocusedView : public TqmThumbsListView {
 protected:
  bool ControlFocused() const override { return true; }
};

TEST(ThumbnailList, CaptionsWrapOrFoldIntoTwoLines) {
  FocusedView v;
  QFont f = v.font();
  f.setPixelSize(40);
  v.setFont(f);
  v.ThumbnailSize().SetMaxWidth(16);  // narrower than one "W" of this font
  v.resize(300, 300);
  QString caption = "WWW";
  v.OnGetItemCaption = [&](TqmCustomThumbsListView*, int, void*, QString& t) { t = caption; };
  v.AddItem(nullptr);
  v.AddItem(nullptr);
  v.SetFocusedIndex(0);
  v.ItemRect(0, tpCaption);  // expanded: every character on its own line, and no endless cutting
  EXPECT_EQ(v.TextPaintInfo().Lines, (QStringList{"W", "W", "W"}));
  caption = "WW\nx\ny";
  v.ItemRect(1, tpCaption);  // folded: the rest of the first line and the later lines share the second
  EXPECT_EQ(v.TextPaintInfo().Lines, (QStringList{"W", "W\r\nx\r\ny"}));
  EXPECT_EQ(v.TextPaintInfo().TotalHeight, 2 * QFontMetrics(f).height());
}

TEST(ThumbnailList, MillionsOfItemsScrollAndClear) {
  Grid g(0, 1000, 300);
  TqmThumbsListView& v = g.View;
  v.BeginUpdate();
  for (int i = 0; i < 3000000; ++i) v.AddItem(reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
  v.EndUpdate();
  QTest::keyClick(&v, Qt::Key_End);
  EXPECT_EQ(v.FocusedIndex(), 2999999);
  const QRect r = v.ItemRect(2999999, tpItem);
  EXPECT_TRUE(v.viewport()->rect().contains(r)) << r.top();
  EXPECT_EQ(v.HitTest(r.left() + 3, r.top() + 3).Index, 2999999);
  QImage img(v.viewport()->size(), QImage::Format_RGB32);
  v.viewport()->render(&img);
  EXPECT_EQ(img.pixelColor(r.topLeft()), QColor(0xEE, 0xEE, 0xDC));  // selected, control not focused
  std::vector<intptr_t> freed;
  v.OnFreeItem = [&](TqmCustomThumbsListView*, int, void* item) { freed.push_back(reinterpret_cast<intptr_t>(item)); };
  v.Clear();
  ASSERT_EQ(freed.size(), 3000000u);
  EXPECT_EQ(freed.front(), 1);
  EXPECT_EQ(freed.back(), 3000000);
  EXPECT_EQ(v.Count(), 0);
  EXPECT_EQ(v.FocusedIndex(), -1);
  EXPECT_EQ(v.verticalScrollBar()->value(), 0);
}

TEST(ThumbnailList, StyleFacesReplaceBorderUntilTheStyleGoes) {
  Grid g(2, 300);
  TqmThumbsListView& v = g.View;
  QImage strip(80, 8, QImage::Format_RGB32);
  for (int n = 0; n < 8; ++n)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) strip.setPixel(n * 10 + x, y, qRgb(10 + n * 20, 100, 200 - n * 20));
  auto style = std::make_unique<TqmButtonStyle>();
  style->SetGraphics(strip);
  v.SetqmStyle(style.get());
  v.SetFace(4, bfPressed);  // the no-thumbnail face of plain items
  QImage img(v.viewport()->size(), QImage::Format_RGB32);
  const QPoint corner = v.ItemRect(0, tpThumb).topLeft();
  v.viewport()->render(&img);
  EXPECT_EQ(img.pixel(corner), qRgb(10 + 2 * 20, 100, 200 - 2 * 20));
  style.reset();  // freed elsewhere: the view draws its own border again
  EXPECT_EQ(v.qmStyle(), nullptr);
  v.viewport()->render(&img);
  EXPECT_EQ(img.pixelColor(corner), QColor(0x78, 0x78, 0x68));
}

}  // namespace
}  // namespace kw
