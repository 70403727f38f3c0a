/*
 * Paints a two-colour gradient as a run of one-pixel lines, and has a widget that fills itself
 * with one. Both fill functions turn their rectangle into a distance and a line-drawing callback;
 * a shared helper walks the distance, works out each line's colour and calls back. The widget's
 * setters store a value and ask for a repaint, which picks the direction and then runs the owner's
 * hook.
 */
#include "controls/qmGradientBox.h"

#include <QPainter>
#include <cmath>

namespace kw {

namespace {

QColor Between(const QColor& s, const QColor& e, float t) {
  // Round to nearest, ties to even, as the fraction is a single-precision value.
  auto ch = [t](int a, int b) { return static_cast<int>(std::nearbyint(double(t) * (b - a) + a)); };
  return QColor(ch(s.red(), e.red()), ch(s.green(), e.green()), ch(s.blue(), e.blue()));
}

// Lines from `from` to `from + n - 1`; `line` draws one in the pen's colour.
template <class Line>
void Fill(QPainter& Canvas, int span, const QColor& s, const QColor& e, Line line) {
  // A span of 10 gives 11 lines, and the last has the fraction 10 / 10, so it is exactly the end
  // colour. A span of 0 leaves here, before the division by it.
  const int n = span + 1;
  if (n < 2) return;
  Canvas.save();
  Canvas.setRenderHint(QPainter::Antialiasing, false);
  QColor current;
  for (int k = 0; k < n; ++k) {
    const QColor c = Between(s, e, float(k) / float(span));
    // The default QColor is invalid and so differs from the first line's colour, which gets the
    // pen set before anything is drawn.
    if (c != current) {
      Canvas.setPen(QPen(c, 1));
      current = c;
    }
    line(k);
  }
  Canvas.restore();
}

}  // namespace

void GradientFillVertical(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor) {
  const int left = Rect.x(), right = Rect.x() + Rect.width(), top = Rect.y(), bottom = Rect.y() + Rect.height();
  if (right <= left) return;
  Fill(Canvas, bottom - top, StartColor, EndColor,
       [&](int k) { Canvas.drawLine(left, top + k, right - 1, top + k); });  // end point excluded
}

void GradientFillHorizontal(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor) {
  const int left = Rect.x(), right = Rect.x() + Rect.width(), top = Rect.y(), bottom = Rect.y() + Rect.height();
  if (bottom <= top) return;
  Fill(Canvas, right - left, StartColor, EndColor,
       [&](int k) { Canvas.drawLine(left + k, top, left + k, bottom - 1); });
}

TqmGradientBox::TqmGradientBox(QWidget* parent) : QWidget(parent) {}

void TqmGradientBox::SetStartColor(const QColor& value) {
  FStartColor = value;
  update();
}

void TqmGradientBox::SetEndColor(const QColor& value) {
  FEndColor = value;
  update();
}

void TqmGradientBox::SetGradient(TGradientOrientation value) {
  FGradient = value;
  update();
}

void TqmGradientBox::paintEvent(QPaintEvent*) {
  {
    QPainter p(this);
    if (FGradient == goLeftToRight)
      GradientFillHorizontal(p, rect(), FStartColor, FEndColor);
    else
      GradientFillVertical(p, rect(), FStartColor, FEndColor);
  }
  // The inner block has ended the painter by now, so the handler can open its own on the widget.
  if (OnPaint) OnPaint(this);
}

}  // namespace kw
