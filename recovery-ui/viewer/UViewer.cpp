/*
 * Keeps a view position in lines and columns and paints the text around it. Keys, the wheel, bar
 * actions and resizes hand a wanted position to SetTopLine or SetLeftCol, which clamp it, shift
 * the picture and have UpdateScrollBars write the result back to the bars. The bars therefore
 * mirror FTopLine and FLeftCol, and only a slider drag reads a position from them. LoadFromStream
 * replaces the active format, from which paintEvent then fetches just the lines under the clip.
 * Page sizes, bars and painting divide by the cell size, so MeasureFont must run before them.
 */
#include "recovery-ui/viewer/UViewer.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/viewer/UnicodeUtils.h"

namespace kw {

namespace {

// Sets a bar from a count of units: at most 65,000 bar units, each standing for Scale units.
void SetBar(QScrollBar* Bar, Int64 Count, double& Scale, int Pixels, Integer Cell, Int64 Position) {
  // Max is the last unit's index and Page the units in view. For example, 130,000 units with 600
  // pixels and 15-pixel cells give Scale 2, Max 65,000 and Page 20, so the range is 0 to 64,981
  // and position 1,000 sets the bar to 500.
  Int64 Max;
  Int64 Page;
  if (Count <= TCustomUnicodeTextViewer::ScrollLimit) {
    Scale = 1.0;
    Max = Count - 1;
    Page = std::llround(static_cast<double>(Pixels) / Cell);
  } else {
    Scale = static_cast<double>(Count) / TCustomUnicodeTextViewer::ScrollLimit;
    Max = TCustomUnicodeTextViewer::ScrollLimit;
    Page = std::llround(Pixels / (Cell * Scale));
  }
  // A view under half a cell, or a very large Scale, rounds the page to 0; the bar still needs one
  // unit.
  if (Page == 0) Page = 1;
  // Without the blocker, moving the slider could raise actionTriggered, whose handlers call
  // UpdateScrollBars and so come back here.
  const QSignalBlocker Blocker(Bar);
  // A Qt bar's maximum is the last position of the page's first unit.
  Bar->setRange(0, static_cast<int>(std::max<Int64>(0, Max - Page + 1)));
  Bar->setPageStep(static_cast<int>(std::min<Int64>(Page, TCustomUnicodeTextViewer::ScrollLimit + 1)));
  Bar->setSingleStep(1);
  Bar->setValue(static_cast<int>(std::llround(Position / Scale)));
  Bar->setSliderPosition(Bar->value());
  Bar->setEnabled(Max + 1 > Page);
}

}  // namespace

TCustomUnicodeTextViewer::TCustomUnicodeTextViewer(QWidget* Parent) : QAbstractScrollArea(Parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  viewport()->setCursor(Qt::ArrowCursor);
  viewport()->setAutoFillBackground(false);
  // Qt then erases nothing beforehand, so paintEvent has to fill the whole clip itself, including
  // the part below the last line.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  QFont Font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  Font.setPointSize(10);
  setFont(Font);
  resize(200, 150);
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &TCustomUnicodeTextViewer::VerticalAction);
  connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this, &TCustomUnicodeTextViewer::HorizontalAction);
  MeasureFont();
}

TCustomUnicodeTextViewer::~TCustomUnicodeTextViewer() = default;

void TCustomUnicodeTextViewer::LoadFromStream(TStream& Stream, Integer FormatIndex,
                                              const TFormatProgressEvent& OnProgress, Integer CodePage) {
  Clear();
  bool Cancel = false;
  auto Done = [&] {
    if (OnProgress) OnProgress(this, Cancel, 100, 100);
  };
  const auto& Formats = TextFormats();
  if (Formats.empty()) return Done();
  // An unknown format index falls back to the first format, whereas an unknown code page ends the
  // load with an empty view. A negative code page skips that lookup and is passed on as -1.
  if (FormatIndex < 0 || FormatIndex >= static_cast<Integer>(Formats.size())) FormatIndex = 0;
  if (CodePage < 0) {
    CodePage = -1;
  } else {
    Integer MaxCharSize = 0;
    if (!GetCodePageInfo(CodePage, MaxCharSize)) return Done();
  }
  try {
    auto* Stream64 = dynamic_cast<TStream64*>(&Stream);
    // A TStream64 is rewound through its own 64-bit call; other streams use the plain one.
    const bool Seeks = Stream64 ? Stream64->Seek64(0, soFromBeginning) == 0 : Stream.Seek(0, soFromBeginning) == 0;
    if (!Seeks || Stream.GetSize() <= 0) return Done();
    FActiveFormat = Formats[static_cast<size_t>(FormatIndex)].Class(Stream, OnProgress, CodePage);
    Done();
    MeasureFont();
    UpdateScrollBars();
  } catch (...) {
    Clear();
    Done();
    throw;
  }
}

// With no format the bars get a count of 1, which leaves them at 0 and disabled. The signal goes
// out even if the top line was already 0, unlike in SetTopLine.
void TCustomUnicodeTextViewer::Clear() {
  FActiveFormat.reset();
  FTopLine = 0;
  FLeftCol = 0;
  UpdateScrollBars();
  viewport()->update();
  emit vScrolled(0);
}

void TCustomUnicodeTextViewer::MeasureFont() {
  const QFontMetrics Metrics(font());
  // The cell width leans two to one towards the average character: average 7 and maximum 10 give
  // (14 + 10) / 3 = 8. The lower bound of 1 keeps later divisions valid.
  FCharWidth = std::max(1, (2 * Metrics.averageCharWidth() + Metrics.maxWidth()) / 3);
  FLineHeight = std::max(1, Metrics.height() + Metrics.leading());
}

// Counts whole lines only, so a partly visible last row is left out, and the result is 0 when the
// view is lower than one line.
Int64 TCustomUnicodeTextViewer::PageLines() const { return viewport()->height() / FLineHeight; }

Integer TCustomUnicodeTextViewer::PageColumns() const { return viewport()->width() / FCharWidth; }

void TCustomUnicodeTextViewer::UpdateScrollBars() {
  const int Width = viewport()->width();
  const int Height = viewport()->height();
  // Without an area there is no page to compute; bars and scales keep their values until a later
  // call, such as the one from resizeEvent.
  if (Width <= 0 || Height <= 0) return;
  const Int64 Lines = FActiveFormat ? FActiveFormat->GetLinesCount() : 0;
  const Int64 Columns = FActiveFormat ? FActiveFormat->GetMaxLineLength() : 0;
  // Both bars count one unit more than the content, so 79 columns need a page of 80 before the
  // horizontal bar is disabled. A bar that is switched off keeps its old scale.
  if (verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
    SetBar(verticalScrollBar(), Lines + 1, FVScale, Height, FLineHeight, FTopLine);
  if (horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
    SetBar(horizontalScrollBar(), Columns + 1, FHScale, Width, FCharWidth, FLeftCol);
  viewport()->update();
}

void TCustomUnicodeTextViewer::FontChanged() {
  MeasureFont();
  UpdateScrollBars();
}

void TCustomUnicodeTextViewer::SetTopLine(Int64 Value) {
  const Int64 Page = PageLines();
  if (!FActiveFormat) {
    Value = 0;
  } else {
    const Int64 Count = FActiveFormat->GetLinesCount();
    // The last page stays full: with 100 lines and a page of 20, a request for 95 becomes 80.
    // Content shorter than a page gives a negative number here, which the next line turns into 0.
    if (Value > 0 && Value > Count - Page) Value = Count - Page;
    if (Value < 0) Value = 0;
  }
  if (Value == FTopLine) return;
  const Int64 Moved = FTopLine - Value;
  FTopLine = Value;
  if (std::llabs(Moved) <= Page)
    viewport()->scroll(0, static_cast<int>(Moved * FLineHeight));
  else
    viewport()->update();
  UpdateScrollBars();
  emit vScrolled(FTopLine);
}

// Works as SetTopLine does, with the longest line as the limit, but emits no signal.
void TCustomUnicodeTextViewer::SetLeftCol(Integer Value) {
  const Integer Page = PageColumns();
  if (!FActiveFormat) {
    Value = 0;
  } else {
    const Integer Count = FActiveFormat->GetMaxLineLength();
    if (Value > 0 && Value > Count - Page) Value = Count - Page;
    if (Value < 0) Value = 0;
  }
  if (Value == FLeftCol) return;
  const Int64 Moved = static_cast<Int64>(FLeftCol) - Value;
  FLeftCol = Value;
  if (std::llabs(Moved) <= Page)
    viewport()->scroll(static_cast<int>(Moved * FCharWidth), 0);
  else
    viewport()->update();
  UpdateScrollBars();
}

// Steps are taken from FTopLine and not from the bar's own value, because at a scale of 2 one bar
// unit would skip a line.
void TCustomUnicodeTextViewer::VerticalAction(int Action) {
  const Int64 Page = PageLines();
  switch (Action) {
    case QAbstractSlider::SliderSingleStepSub: SetTopLine(FTopLine - 1); break;
    case QAbstractSlider::SliderSingleStepAdd: SetTopLine(FTopLine + 1); break;
    case QAbstractSlider::SliderPageStepSub: SetTopLine(FTopLine - Page); break;
    case QAbstractSlider::SliderPageStepAdd: SetTopLine(FTopLine + Page); break;
    case QAbstractSlider::SliderMove:
      SetTopLine(std::llround(verticalScrollBar()->sliderPosition() * FVScale));
      break;
    case QAbstractSlider::SliderToMinimum: SetTopLine(0); break;
    case QAbstractSlider::SliderToMaximum:
      // The count lies past the last valid top line; SetTopLine brings it back to the start of the
      // last page.
      SetTopLine(FActiveFormat ? FActiveFormat->GetLinesCount() : 0);
      break;
    default: break;
  }
  // The bar shows the clamped line, whatever position it computed itself.
  UpdateScrollBars();
}

void TCustomUnicodeTextViewer::HorizontalAction(int Action) {
  const Integer Page = PageColumns();
  switch (Action) {
    case QAbstractSlider::SliderSingleStepSub: SetLeftCol(FLeftCol - 1); break;
    case QAbstractSlider::SliderSingleStepAdd: SetLeftCol(FLeftCol + 1); break;
    case QAbstractSlider::SliderPageStepSub: SetLeftCol(FLeftCol - Page); break;
    case QAbstractSlider::SliderPageStepAdd: SetLeftCol(FLeftCol + Page); break;
    case QAbstractSlider::SliderMove:
      SetLeftCol(static_cast<Integer>(std::llround(horizontalScrollBar()->sliderPosition() * FHScale)));
      break;
    case QAbstractSlider::SliderToMinimum: SetLeftCol(0); break;
    case QAbstractSlider::SliderToMaximum:
      SetLeftCol(FActiveFormat ? FActiveFormat->GetMaxLineLength() : 0);
      break;
    default: break;
  }
  // SetLeftCol returns early when the column does not change, so the bar has to be reset here as
  // well.
  UpdateScrollBars();
}

// Qt passes distances in bar units, which are not lines or columns once a scale exceeds 1.
void TCustomUnicodeTextViewer::scrollContentsBy(int, int) {
  // The view scrolls itself from the bars' actions.
}

void TCustomUnicodeTextViewer::keyPressEvent(QKeyEvent* Event) {
  if (!FActiveFormat) return QAbstractScrollArea::keyPressEvent(Event);
  const Int64 Page = PageLines();
  switch (Event->key()) {
    case Qt::Key_PageUp: SetTopLine(FTopLine - Page); break;
    case Qt::Key_PageDown: SetTopLine(FTopLine + Page); break;
    case Qt::Key_Home: SetTopLine(0); break;
    case Qt::Key_End: SetTopLine(FActiveFormat->GetLinesCount()); break;
    case Qt::Key_Up: SetTopLine(FTopLine - 1); break;
    case Qt::Key_Down: SetTopLine(FTopLine + 1); break;
    case Qt::Key_Left: SetLeftCol(FLeftCol - 1); break;
    case Qt::Key_Right: SetLeftCol(FLeftCol + 1); break;
    // Keys not used here, such as Escape, go on to the base class, which lets them reach the
    // parent window.
    default: return QAbstractScrollArea::keyPressEvent(Event);
  }
  Event->accept();
}

void TCustomUnicodeTextViewer::wheelEvent(QWheelEvent* Event) {
  if (!FActiveFormat) return Event->ignore();
  // Qt reports 120 for one wheel notch, positive away from the user: 240 with three lines per
  // notch moves the view six lines up.
  const int Notches = Event->angleDelta().y() / 120;
  const Int64 Step = (Event->modifiers() & Qt::ControlModifier) ? PageLines() : QApplication::wheelScrollLines();
  SetTopLine(FTopLine - Notches * Step);
  viewport()->repaint();
  Event->accept();
}

void TCustomUnicodeTextViewer::mousePressEvent(QMouseEvent* Event) {
  if (focusPolicy() & Qt::TabFocus) setFocus(Qt::MouseFocusReason);
  QAbstractScrollArea::mousePressEvent(Event);
}

void TCustomUnicodeTextViewer::resizeEvent(QResizeEvent* Event) {
  QAbstractScrollArea::resizeEvent(Event);
  SetTopLine(FTopLine);
  SetLeftCol(FLeftCol);
  UpdateScrollBars();
}

void TCustomUnicodeTextViewer::changeEvent(QEvent* Event) {
  QAbstractScrollArea::changeEvent(Event);
  if (Event->type() == QEvent::FontChange) FontChanged();
}

void TCustomUnicodeTextViewer::DrawRow(QPainter& Painter, int X, int Y, const std::u16string& Chars) {
  for (size_t I = 0; I < Chars.size(); ++I) {
    // The advance comes from the cell and not the glyph, which keeps columns aligned in
    // proportional fonts; TextDontClip lets a wider glyph reach into the next cell.
    const int Width = I < Dx.size() ? Dx[I] : FCharWidth;
    if (Chars[I] != u' ')
      Painter.drawText(QRect(X, Y, Width, FLineHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
                       QString(QChar(Chars[I])));
    X += Width;
  }
}

void TCustomUnicodeTextViewer::paintEvent(QPaintEvent* Event) {
  QPainter Painter(viewport());
  const QRect Clip = Event->rect();
  const QColor Background = palette().color(QPalette::Base);
  if (!FActiveFormat) {
    Painter.fillRect(Clip, Background);
    return;
  }
  Painter.setFont(font());
  Painter.setPen(palette().color(QPalette::Text));
  MeasureFont();
  const size_t Columns = static_cast<size_t>((viewport()->width() + FCharWidth - 1) / FCharWidth);
  // The widths are refilled when the view needs more columns or the cell width has changed; the
  // list never shrinks.
  if (Dx.size() < Columns || (!Dx.empty() && Dx[0] != FCharWidth)) Dx.assign(std::max(Columns, Dx.size()), FCharWidth);

  const int ClipBottom = Clip.top() + Clip.height();
  const int ClipRight = Clip.left() + Clip.width();
  const Int64 First = Clip.top() / FLineHeight + FTopLine;
  // Rounding up makes Last one row past the clip unless the text ends sooner; the painter clips
  // the surplus.
  const Int64 Last = std::min<Int64>((ClipBottom + FLineHeight - 1) / FLineHeight + FTopLine,
                                     FActiveFormat->GetLinesCount() - 1);
  const Int64 FirstCol = static_cast<Int64>(FLeftCol) + Clip.left() / FCharWidth;
  // Drawing starts at the cell that holds the clip's left edge: for 20 pixels and a width of 8,
  // that is column 2 at X = 16.
  const int X = (Clip.left() / FCharWidth) * FCharWidth;
  const size_t MaxChars = static_cast<size_t>((ClipRight + FCharWidth - 1) / FCharWidth);
  // This value counts when the loop does not run, as for a clip below the last line; the final
  // fill then covers the whole clip.
  int Y = static_cast<int>((First - FTopLine) * FLineHeight);
  for (Int64 Line = First; Line <= Last; ++Line) {
    Y = static_cast<int>((Line - FTopLine) * FLineHeight);
    const QRect Row(Clip.left(), Y, Clip.width(), FLineHeight);
    Painter.fillRect(Row, Background);
    const std::u16string Text = FActiveFormat->GetLine(Line);
    // substr throws when its start lies beyond the end, so lines that stop left of the view are
    // skipped.
    if (static_cast<Int64>(Text.size()) > FirstCol) {
      std::u16string Chars = Text.substr(static_cast<size_t>(FirstCol), MaxChars);
      for (char16_t& C : Chars)
        if (drisket::UnsafeToShow(C)) C = u' ';
      DrawRow(Painter, X, Y, Chars);
    }
    Y += FLineHeight;
  }
  if (Y < ClipBottom) Painter.fillRect(QRect(Clip.left(), Y, Clip.width(), ClipBottom - Y), Background);
}

}  // namespace kw
