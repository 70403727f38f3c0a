/*
 * Draws a bar whose highlighted area marks part of a 64-bit range and lets the mouse drag either
 * edge of it. GetAreaBounds turns the stored values into pixel edges and PositionToValue turns a
 * mouse position back into a value; HitTest and paintEvent both start from GetAreaBounds, so the
 * mouse finds the edges where they are drawn. A press stores the zone that later moves drag, and
 * the new value passes through SetAreaMin or SetAreaMax. Starting from ordered values, the setters
 * keep Min <= AreaMin <= AreaMax <= Max, except while loading.
 */
#include "controls/QMAreaSelector.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

namespace kw {

namespace {

using Wide = __int128;

// Trunc(a x b / c) exactly: a 64-bit product could wrap on ranges of many sectors, so the product and
// the quotient are taken on 128 bits.
Wide MulDivTrunc(Wide a, Wide b, Wide c) { return a * b / c; }

// Values loaded unclamped may lie outside the range; their edges stay far outside the bar instead of
// wrapping into it.
int ToPixel(Wide v) {
  constexpr Wide limit = Wide(1) << 30;
  return static_cast<int>(v < -limit ? -limit : v > limit ? limit : v);
}

}  // namespace

TqmAreaSelector::TqmAreaSelector(QWidget* parent) : QWidget(parent) {
  resize(200, 40);
  setMouseTracking(true);
  FStyleLink.OnChange = [this](TqmButtonStyle*) { update(); };
}

// The style holds a bare pointer to FStyleLink, so the link must be unregistered before this
// object's members go.
TqmAreaSelector::~TqmAreaSelector() { SetqmStyle(nullptr); }

// The signal goes out even inside an update bracket; only the repaint waits for EndUpdate.
void TqmAreaSelector::Changed() {
  emit changed();
  if (FUpdateCount == 0) update();
}

// An EndUpdate without its BeginUpdate is ignored, and of nested brackets only the outermost
// repaints.
void TqmAreaSelector::EndUpdate() {
  if (FUpdateCount <= 0) return;
  if (--FUpdateCount == 0) repaint();
}

void TqmAreaSelector::SetAreaMin(int64_t value) {
  if (value == FAreaMin) return;
  if (!FLoading) {
    if (value < FMin) value = FMin;
    if (value > FAreaMax) value = FAreaMax;
    // Compared again after clamping, so a request that lands on the current value sends no signal:
    // with Min and AreaMin both 0, asking for -5 ends here.
    if (value == FAreaMin) return;
  }
  FAreaMin = value;
  Changed();
}

void TqmAreaSelector::SetAreaMax(int64_t value) {
  if (value == FAreaMax) return;
  if (!FLoading) {
    if (value > FMax) value = FMax;
    if (value < FAreaMin) value = FAreaMin;
    if (value == FAreaMax) return;
  }
  FAreaMax = value;
  Changed();
}

void TqmAreaSelector::SetMax(int64_t value) {
  if (value == FMax) return;
  FMax = value;
  if (!FLoading) {
    // A Max below Min collapses the whole range onto the new value. One that only cuts the area
    // pulls its edges in: with an area of 60 to 75, a Max of 50 leaves 50 to 50.
    if (FMax < FMin) {
      FMin = FAreaMin = FAreaMax = FMax;
    } else if (FMax < FAreaMax) {
      FAreaMax = FMax;
      if (FMax < FAreaMin) FAreaMin = FMax;
    }
  }
  Changed();
}

void TqmAreaSelector::SetMin(int64_t value) {
  if (value == FMin) return;
  FMin = value;
  if (!FLoading) {
    if (FMin > FMax) {
      FMax = FAreaMin = FAreaMax = FMin;
    } else if (FMin > FAreaMin) {
      FAreaMin = FMin;
      if (FMin > FAreaMax) FAreaMax = FMin;
    }
  }
  Changed();
}

void TqmAreaSelector::SetqmStyle(TqmButtonStyle* value) {
  if (value == FqmStyle) return;
  if (FqmStyle) {
    FqmStyle->UnRegisterChanges(&FStyleLink);
    disconnect(FqmStyle, nullptr, this, nullptr);
  }
  FqmStyle = value;
  if (value) {
    value->RegisterChanges(&FStyleLink);
    // FqmStyle is a QPointer and reads null once the style is gone, so this repaint falls back to
    // the palette colours.
    connect(value, &QObject::destroyed, this, [this] { update(); });
  }
  update();
}

void TqmAreaSelector::SetBkStyleFace(TButtonFace value) {
  if (value == FBkStyleFace) return;
  FBkStyleFace = value;
  update();
}

void TqmAreaSelector::SetAreaStyleFace(TButtonFace value) {
  if (value == FAreaStyleFace) return;
  FAreaStyleFace = value;
  update();
}

void TqmAreaSelector::SetAreaSpacingWidth(int value) {
  FAreaSpacingWidth = value;
  if (!FLoading) update();
}

void TqmAreaSelector::SetMinAreaWidthInPixels(int value) {
  if (value < 0) return;
  FMinAreaWidthInPixels = value;
  update();
}

void TqmAreaSelector::SetLeftSliderMargin(int value) {
  FLeftSliderMargin = value;
  update();
}

void TqmAreaSelector::SetRightSliderMargin(int value) {
  FRightSliderMargin = value;
  update();
}

void TqmAreaSelector::SetSlider(int index, const QImage& v) {
  FSliders[index] = v;
  update();
}

void TqmAreaSelector::SetTransparentSliders(bool value) {
  FTransparentSliders = value;
  update();
}

QImage TqmAreaSelector::SliderGraphic(int index) const {
  const QImage& img = FSliders[index];
  if (img.isNull() || !FTransparentSliders || img.hasAlphaChannel()) return img;
  // A transparent bitmap leaves out the colour of its bottom-left pixel.
  QImage out = img.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = img.pixel(0, img.height() - 1) | 0xFF000000u;
  for (int y = 0; y < out.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if ((line[x] | 0xFF000000u) == key) line[x] = 0;
  }
  return out;
}

void TqmAreaSelector::GetAreaBounds(int& left, int& right) const {
  if (FMax > FMin) {
    // The minimum width and both spacings are taken off before scaling, then added back to the
    // edges. Width 200, spacing 5 and minimum 10 leave 180 usable pixels; an area of 0 to 75 in a
    // range of 0 to 100 then runs from 5 to 135 + 5 + 10 = 150.
    const Wide usable = Wide(width()) - (Wide(FMinAreaWidthInPixels) + 2 * Wide(FAreaSpacingWidth));
    const Wide range = Wide(FMax) - FMin;
    left = ToPixel(MulDivTrunc(usable, Wide(FAreaMin) - FMin, range) + FAreaSpacingWidth);
    right = ToPixel(MulDivTrunc(usable, Wide(FAreaMax) - FMin, range) + FAreaSpacingWidth + FMinAreaWidthInPixels);
  } else {
    // An empty range cannot be divided by, so the area fills the whole bar.
    left = 0;
    right = width();
  }
}

int64_t TqmAreaSelector::PositionToValue(int x) const {
  const int64_t cw = width();
  const int64_t denom = (cw - FMinAreaWidthInPixels) - 2 * int64_t(FAreaSpacingWidth);
  if (denom <= 0 || x < FAreaSpacingWidth) return FMin;
  if (x >= cw - FAreaSpacingWidth) return FMax;
  int left, right;
  GetAreaBounds(left, right);
  int64_t px = x;
  // Undoes the minimum width that GetAreaBounds added to the right edge. In the example there, x =
  // 150 becomes 140, and 100 * (140 - 5) / 180 gives 75 again.
  if (px > left && px >= int64_t(left) + FMinAreaWidthInPixels) px -= FMinAreaWidthInPixels;
  const Wide v = Wide(FMin) + MulDivTrunc(Wide(FMax) - FMin, Wide(px) - FAreaSpacingWidth, denom);
  // Inside the minimum area width the quotient may pass Max; keep the value inside the range.
  if (v < FMin) return FMin;
  if (v > FMax) return FMax;
  return static_cast<int64_t>(v);
}

TqmAreaSelector::TDragZone TqmAreaSelector::HitTest(int x) const {
  int left, right;
  GetAreaBounds(left, right);
  // A slider is grabbed within half its picture's width on either side of its edge, or within 2
  // pixels when it has no picture.
  const int hl = FSliders[0].isNull() ? 2 : FSliders[0].width() / 2;
  const int hr = FSliders[2].isNull() ? 2 : FSliders[2].width() / 2;
  const int lp = left + FLeftSliderMargin, rp = right + FRightSliderMargin;
  const bool onLeft = lp - hl <= x && x <= lp + hl;
  const bool onRight = rp - hr <= x && x <= rp + hr;
  // Where the grab zones overlap, the middle of the overlap decides, so a collapsed area can still
  // be opened both ways: with both edges at 50 and equal half widths, 49 takes the left slider and
  // 50 the right.
  if (onLeft && onRight) return x >= (lp + rp + hr - hl) / 2 ? dzRightSlider : dzLeftSlider;
  if (onLeft) return dzLeftSlider;
  if (onRight) return dzRightSlider;
  if (x < left || x > right) return dzOutsideArea;
  return dzInsideArea;
}

void TqmAreaSelector::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  FDragZone = HitTest(event->position().toPoint().x());
}

void TqmAreaSelector::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  if (FReadOnly) return;
  const int x = event->position().toPoint().x();
  // Moves without a button arrive only because the constructor turned mouse tracking on. They just
  // set the cursor and return, so a zone left from an earlier drag moves nothing.
  if (event->buttons() == Qt::NoButton) {
    const TDragZone z = HitTest(x);
    if (z == dzLeftSlider || z == dzRightSlider)
      setCursor(Qt::SizeHorCursor);
    else
      unsetCursor();
    return;
  }
  if (FDragZone == dzLeftSlider) {
    SetAreaMin(PositionToValue(x));
    repaint();
  } else if (FDragZone == dzRightSlider) {
    SetAreaMax(PositionToValue(x));
    repaint();
  }
}

void TqmAreaSelector::paintEvent(QPaintEvent*) {
  if (FUpdateCount > 0) return;
  ++FPaintCount;
  QPainter p(this);
  int left, right;
  GetAreaBounds(left, right);
  const QRect bar(0, 0, width(), height());
  const QRect area(left, 0, right - left, height());
  if (FqmStyle) {
    FqmStyle->DrawButton(p, this, 0, 0, -1, blGlyphLeft, 0, QString(), FBkStyleFace, bar);
    FqmStyle->DrawButton(p, this, 0, 0, -1, blGlyphLeft, 0, QString(), FAreaStyleFace, area);
  } else {
    p.setPen(palette().color(QPalette::ButtonText));
    p.setBrush(palette().color(QPalette::Button));
    // QPainter draws a one-pixel outline just past the rectangle's right and bottom, hence the
    // shrink by one.
    p.drawRect(bar.adjusted(0, 0, -1, -1));
    if (area.width() > 0) {
      p.setPen(palette().color(QPalette::HighlightedText));
      p.setBrush(palette().color(QPalette::Highlight));
      p.drawRect(area.adjusted(0, 0, -1, -1));
    }
  }
  const TDragZone z = HitTest(mapFromGlobal(QCursor::pos()).x());
  // A slider without a hot picture keeps its normal one while hot, and one with neither is not
  // drawn.
  auto slider = [&](int normal, int hot, bool isHot, int pos) {
    QImage img;
    if (isHot && !FSliders[hot].isNull())
      img = SliderGraphic(hot);
    else if (!FSliders[normal].isNull())
      img = SliderGraphic(normal);
    if (!img.isNull()) p.drawImage(pos - img.width() / 2, (height() - img.height()) / 2, img);
  };
  slider(0, 1, z == dzLeftSlider, left + FLeftSliderMargin);
  slider(2, 3, z == dzRightSlider, right + FRightSliderMargin);
}

}  // namespace kw
