// The text view: loading through the registry, scroll ranges scaled for huge files, keys and wheel, and
// the characters each row paints.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <string>
#include <vector>

#include "recovery-ui/viewer/UViewer.h"
#include "tests/recovery-ui/ViewerStreams.h"

namespace {

using namespace kw;
using kwtest::TPatternStream;

// Records the rows the view paints instead of drawing them.
class TRecordingViewer : public TUnicodeTextViewer {
public:
  using TUnicodeTextViewer::TUnicodeTextViewer;
  struct TRow {
    int X, Y;
    std::u16string Chars;
  };
  std::vector<TRow> Rows;

protected:
  void DrawRow(QPainter&, int X, int Y, const std::u16string& Chars) override { Rows.push_back({X, Y, Chars}); }
};

class TextViewer : public ::testing::Test {
protected:
  void SetUp() override {
    UnregisterTextFormats();
    RegisterViewerFormats();
    Viewer.resize(400, 300);
    Viewer.show();
  }
  void TearDown() override { UnregisterTextFormats(); }

  // The bar's last unit as the view set it: Qt's maximum is the first unit of the last page.
  static int LastUnit(QScrollBar* Bar) { return Bar->maximum() + Bar->pageStep() - 1; }

  std::vector<Int64> Reports;
  TFormatProgressEvent Progress = [this](void*, bool&, Int64 Total, Int64 Position) {
    if (Total == 100 && Position == 100) Reports.push_back(Position);
  };
  TRecordingViewer Viewer;
};

TEST_F(TextViewer, VerticalRangeIsScaledAbove65000Units) {
  // 64,999 hex lines: one unit a line; 65,000 lines: 65,001 lines over 65,000 units.
  TPatternStream Small(64999 * 16);
  Viewer.LoadFromStream(Small, 0, Progress, 1252);
  EXPECT_EQ(LastUnit(Viewer.verticalScrollBar()), 64999);
  EXPECT_EQ(Viewer.VScale(), 1.0);
  TPatternStream Large(65000 * 16);
  Viewer.LoadFromStream(Large, 0, Progress, 1252);
  EXPECT_EQ(LastUnit(Viewer.verticalScrollBar()), 65000);
  EXPECT_DOUBLE_EQ(Viewer.VScale(), 65001.0 / 65000.0);
  EXPECT_EQ(Reports.size(), 2u);
}

TEST_F(TextViewer, HugeFileScrollsEndToEnd) {
  TPatternStream Huge(10000000000LL);
  Viewer.LoadFromStream(Huge, 0, nullptr, 1252);
  const Int64 Lines = Viewer.ActiveFormat()->GetLinesCount();
  const Int64 Page = Viewer.viewport()->height() / Viewer.LineHeight();
  std::vector<Int64> Scrolled;
  QObject::connect(&Viewer, &TCustomUnicodeTextViewer::vScrolled, &Viewer, [&](qint64 Line) { Scrolled.push_back(Line); });
  QTest::keyClick(&Viewer, Qt::Key_End);
  EXPECT_EQ(Viewer.TopLine(), Lines - Page);
  EXPECT_EQ(Scrolled, std::vector<Int64>{Lines - Page});
  QScrollBar* Bar = Viewer.verticalScrollBar();
  EXPECT_EQ(Bar->value(), Bar->maximum());
  // Dragging the thumb halfway lands halfway through the file.
  Bar->setSliderPosition(32500);
  EXPECT_NEAR(static_cast<double>(Viewer.TopLine()), Lines / 2.0, Viewer.VScale());
  QTest::keyClick(&Viewer, Qt::Key_Home);
  EXPECT_EQ(Viewer.TopLine(), 0);
  QTest::keyClick(&Viewer, Qt::Key_Down);
  EXPECT_EQ(Viewer.TopLine(), 1);
  QTest::keyClick(&Viewer, Qt::Key_Up);
  QTest::keyClick(&Viewer, Qt::Key_Up);
  EXPECT_EQ(Viewer.TopLine(), 0);
  QTest::keyClick(&Viewer, Qt::Key_Right);
  EXPECT_EQ(Viewer.LeftCol(), 1);
}

TEST_F(TextViewer, EndOnShortFileAndCtrlWheel) {
  TPatternStream Short(40);
  Viewer.LoadFromStream(Short, 0, nullptr, 1252);
  QTest::keyClick(&Viewer, Qt::Key_End);
  EXPECT_EQ(Viewer.TopLine(), 0);

  TPatternStream Long(16 * 1000);
  Viewer.LoadFromStream(Long, 0, nullptr, 1252);
  const Int64 Page = Viewer.viewport()->height() / Viewer.LineHeight();
  const QPointF Where(10, 10);
  QWheelEvent Down(Where, Viewer.mapToGlobal(Where), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(Viewer.viewport(), &Down);
  EXPECT_EQ(Viewer.TopLine(), Page);
  QWheelEvent Up(Where, Viewer.mapToGlobal(Where), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(Viewer.viewport(), &Up);
  EXPECT_EQ(Viewer.TopLine(), Page - QApplication::wheelScrollLines());
}

TEST_F(TextViewer, RefusedAndFailedLoadsLeaveTheViewEmpty) {
  TPatternStream Data(100);
  Viewer.LoadFromStream(Data, 7, Progress, 1252);  // unknown format: the first one
  ASSERT_NE(Viewer.ActiveFormat(), nullptr);
  EXPECT_NE(dynamic_cast<THexFormat*>(Viewer.ActiveFormat()), nullptr);
  Viewer.LoadFromStream(Data, 1, Progress, 12345);  // no such code page
  EXPECT_EQ(Viewer.ActiveFormat(), nullptr);
  TPatternStream Empty(0);
  Viewer.LoadFromStream(Empty, 1, Progress, 1252);
  EXPECT_EQ(Viewer.ActiveFormat(), nullptr);
  TPatternStream TooBig(2000001);
  EXPECT_THROW(Viewer.LoadFromStream(TooBig, 2, Progress, 1252), EFormatNonHardException);
  EXPECT_EQ(Viewer.ActiveFormat(), nullptr);
  EXPECT_EQ(Reports.size(), 4u);  // every load ends with its final report
  Viewer.LoadFromStream(Data, 1, Progress, -5);
  ASSERT_NE(Viewer.ActiveFormat(), nullptr);
  EXPECT_EQ(Viewer.ActiveFormat()->CodePage(), -1);
}

TEST_F(TextViewer, PaintsControlCharactersAsBlankCellsOnTheGrid) {
  TMemoryStream Stream(std::vector<Byte>{'A', '\t', 'B', '\n', 'C', 0xE9});
  Viewer.LoadFromStream(Stream, 1, nullptr, 1252);
  Viewer.Rows.clear();
  Viewer.viewport()->grab();
  ASSERT_EQ(Viewer.Rows.size(), 1u);
  EXPECT_EQ(Viewer.Rows[0].Chars, u"0  A B C\u00E9");
  EXPECT_EQ(Viewer.Rows[0].X, 0);
  EXPECT_EQ(Viewer.Rows[0].Y, 0);

  // Scrolled right by two columns, a repaint of a region starts at the cell under its left edge.
  TPatternStream Hex(16 * 100);
  Viewer.LoadFromStream(Hex, 0, nullptr, 1252);
  Viewer.SetLeftCol(2);
  Viewer.SetTopLine(3);
  Viewer.Rows.clear();
  const int Cell = Viewer.CharWidth();
  Viewer.viewport()->grab(QRect(Cell * 4 + 1, 0, Cell * 3, Viewer.LineHeight()));
  ASSERT_GE(Viewer.Rows.size(), 1u);
  EXPECT_EQ(Viewer.Rows[0].X, Cell * 4);
  EXPECT_EQ(Viewer.Rows[0].Chars.substr(0, 4), u"0 31");  // "030  30 31 ..." from column 2 + 4
}

// Drawn raw, DEL and the C1 controls show as boxes, and direction and separator characters as nothing.
TEST_F(TextViewer, PaintsDeleteC1AndDirectionCharactersAsBlankCells) {
  const std::string Utf8 = "A\x7F" "B\xC2\x85" "C\xE2\x80\xAE" "D\xE2\x80\xA8" "E";
  TMemoryStream Stream(std::vector<Byte>(Utf8.begin(), Utf8.end()));
  Viewer.LoadFromStream(Stream, 1, nullptr, 65001);
  Viewer.Rows.clear();
  Viewer.viewport()->grab();
  ASSERT_EQ(Viewer.Rows.size(), 1u);
  EXPECT_EQ(Viewer.Rows[0].Chars, u"0  A B C D E");
}

}  // namespace
