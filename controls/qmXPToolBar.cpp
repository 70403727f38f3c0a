/*
 * Draws the tool bar by hand: background and gripper first, then the owner's drawing hook, then
 * the logo, which is rendered into a picture of its own. Changes to the logo's source or colours
 * go through RecalcFrame, which reserves margins for the gripper and the logo and repaints. A
 * timer steps the GIF, and the current frame is held as a separate image, since measuring the logo
 * moves the shared movie back to its first frame. The mouse handlers use the same logo rectangle
 * for the cursor and for clicks.
 */
#include "controls/qmXPToolBar.h"

#include <QMouseEvent>
#include <QPainter>

#include "controls/qmGradientBox.h"

namespace kw {

namespace {
constexpr int GripperWidth = 6;
const QColor LogoKey(255, 0, 255);  // clFuchsia: the logo bitmap's "nothing here" colour
}  // namespace

TqmXPToolBar::TqmXPToolBar(QWidget* parent) : QToolBar(parent) {
  FLogoBkColor1 = palette().color(QPalette::Button);
  setMovable(false);
  // Without tracking, move events come only while a button is held, and the logo cursor would not
  // change on hover.
  setMouseTracking(true);
  RecalcFrame();
}

TqmXPToolBar::~TqmXPToolBar() { QObject::disconnect(FLogoLink); }

bool TqmXPToolBar::HasImageLogo() const { return FLogoImageIndex >= 0 && FLogoImageList && !FGIFLogo; }

int TqmXPToolBar::LogoWidth() const {
  if (FGIFLogo) return GIFFrame(0).width();
  if (HasImageLogo()) return FLogoImageList->Width();
  return 0;
}

QRect TqmXPToolBar::LogoRect() const {
  if (!FGIFLogo && !HasImageLogo()) return {};
  const int w = LogoWidth();
  return QRect(width() - w, 0, w, height());
}

void TqmXPToolBar::RecalcFrame() {
  // The gripper and the logo area lie outside the area the tool buttons are laid out in.
  setContentsMargins(GripperWidth, 0, LogoWidth() + 1, 0);
  update();
}

void TqmXPToolBar::SetLogoImageList(TCustomImageList* value) {
  QObject::disconnect(FLogoLink);
  FLogoImageList = value;  // guarded: a freed list reads as nil
  if (value) {
    FLogoLink = connect(value, &TCustomImageList::Changed, this, &TqmXPToolBar::RecalcFrame);
    // A deleted list brings an image logo's width to 0, so the margin must be worked out again;
    // the queued call does it once the destruction is over.
    connect(value, &QObject::destroyed, this, &TqmXPToolBar::RecalcFrame, Qt::QueuedConnection);
  }
  RecalcFrame();
}

void TqmXPToolBar::SetLogoImageIndex(int value) {
  FLogoImageIndex = value;
  RecalcFrame();
}

void TqmXPToolBar::SetLogoTransparent(bool value) {
  FLogoTransparent = value;
  RecalcFrame();
}

void TqmXPToolBar::SetLogoBkColor1(const QColor& value) {
  FLogoBkColor1 = value;
  RecalcFrame();
}

void TqmXPToolBar::SetLogoBkColor2(const QColor& value) {
  FLogoBkColor2 = value;
  RecalcFrame();
}

void TqmXPToolBar::SetLogoGradient(TtbGradientDirection value) {
  if (value == FLogoGradient) return;
  FLogoGradient = value;
  RecalcFrame();
}

void TqmXPToolBar::SetGIFImage(const QByteArray& value) {
  // The movie reads from the buffer and the buffer from FGIFData, so they are taken down in that
  // order before the bytes change.
  FGIF.reset();
  FGIFBuffer.reset();
  FGIFData = value;
  FFrameBitmap = QImage();
  if (!value.isEmpty()) {
    FGIFBuffer = std::make_unique<QBuffer>(&FGIFData);
    FGIFBuffer->open(QIODevice::ReadOnly);
    FGIF = std::make_unique<QMovie>(FGIFBuffer.get(), QByteArray("gif"));
    FGIF->setCacheMode(QMovie::CacheAll);
    FGIF->jumpToFrame(0);
  }
  RecalcFrame();
}

void TqmXPToolBar::SetGIFLogo(bool value) {
  FGIFLogo = value;
  RecalcFrame();
}

void TqmXPToolBar::SetSmoothRebar(bool value) {
  if (value == FSmoothRebar) return;
  FSmoothRebar = value;
  RecalcFrame();
}

void TqmXPToolBar::SetAnimated(bool value) {
  if (value && !FTimer) {
    FTimer = std::make_unique<QTimer>();
    FTimer->setInterval(100);
    connect(FTimer.get(), &QTimer::timeout, this, &TqmXPToolBar::NextFrame);
    FFrame = 0;
    FTimer->start();
  } else if (!value) {
    // With the held frame gone as well, RenderLogo falls back to the first frame.
    FTimer.reset();
    FFrameBitmap = QImage();
  }
  update(LogoRect());
}

QImage TqmXPToolBar::GIFFrame(int n) const {
  // The reader composes each frame over the ones before it.
  if (!FGIF || n < 0) return {};
  if (!FGIF->jumpToFrame(n)) return {};
  return FGIF->currentImage();
}

void TqmXPToolBar::NextFrame() {
  if (!FGIF) return;
  const int count = std::max(FGIF->frameCount(), 1);
  if (FFrameBitmap.isNull()) FFrameBitmap = GIFFrame(0);
  ++FFrame;
  // A single-frame GIF goes from 0 to 1, is set to 1 again here and shows frame 0; the next test,
  // 1 < 1, then fails and the picture stays.
  if (FFrame >= count) {
    FFrame = 1;
    FFrameBitmap = GIFFrame(0);
  }
  if (FFrame < count) {
    FFrameBitmap = GIFFrame(FFrame);
    // The delay is read before LogoRect below, which can jump the movie to frame 0 through
    // LogoWidth. A delay of 0 or less leaves the interval as it is.
    const int delay = FGIF->nextFrameDelay();
    if (FTimer && delay > 0) FTimer->setInterval(delay);
  }
  update(LogoRect());
}

void TqmXPToolBar::DrawBackground(QPainter& p, const QRect& r) const {
  p.fillRect(r, palette().color(QPalette::Window));
  if (r.left() < -3) return;
  const int bw = 0;  // no border
  p.setPen(palette().color(QPalette::Light));
  p.drawLine(r.left() + 3, r.top() + bw, r.left() + 3, r.bottom() - bw);
  p.setPen(palette().color(QPalette::Dark));
  p.drawLine(r.left() + 4, r.top() + bw, r.left() + 4, r.bottom() - bw);
}

QImage TqmXPToolBar::RenderLogo() const {
  const QRect area = LogoRect();
  if (area.isEmpty()) return {};
  QImage bmp(area.size(), QImage::Format_ARGB32);
  // What is not painted over keeps the key colour, which the last pass turns clear for a
  // transparent logo. Otherwise the two lines and the background cover it.
  bmp.fill(LogoKey);
  QPainter p(&bmp);
  p.setPen(palette().color(QPalette::Light));
  p.drawLine(0, 0, 0, bmp.height() - 1);
  p.setPen(palette().color(QPalette::Dark));
  p.drawLine(1, 0, 1, bmp.height() - 1);
  if (!FLogoTransparent) {
    const QRect bk(2, 0, bmp.width() - 2, bmp.height());
    if (FLogoBkColor1 == FLogoBkColor2)
      p.fillRect(bk, FLogoBkColor1);
    else if (FLogoGradient == gdLeftToRight)
      GradientFillHorizontal(p, bk, FLogoBkColor1, FLogoBkColor2);
    else
      GradientFillVertical(p, bk, FLogoBkColor1, FLogoBkColor2);
  }
  if (FGIFLogo) {
    QImage gif = (FTimer && !FFrameBitmap.isNull()) ? FFrameBitmap : GIFFrame(0);
    if (!gif.isNull()) {
      gif = gif.convertToFormat(QImage::Format_ARGB32);
      // Forcing the alpha makes the compare go by colour only; white in that corner clears every
      // white pixel of the frame, inside the drawing too.
      const QRgb key = gif.pixel(0, gif.height() - 1) | 0xFF000000u;  // bottom-left pixel is transparent
      for (int y = 0; y < gif.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(gif.scanLine(y));
        for (int x = 0; x < gif.width(); ++x)
          if ((line[x] | 0xFF000000u) == key) line[x] = 0;
      }
      // A 20-pixel GIF on a 30-pixel bar starts at (30 - 20) / 2 = 5; a 40-pixel one starts at -5
      // and is cut at both ends.
      p.drawImage(2, (bmp.height() - gif.height()) / 2, gif);
    }
  } else if (HasImageLogo()) {
    FLogoImageList->Draw(p, 2, (bmp.height() - FLogoImageList->Height()) / 2, FLogoImageIndex);
  }
  // The painter must be finished before the pixels are edited directly.
  p.end();
  if (FLogoTransparent) {
    for (int y = 0; y < bmp.height(); ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(bmp.scanLine(y));
      for (int x = 0; x < bmp.width(); ++x)
        if ((line[x] | 0xFF000000u) == LogoKey.rgb()) line[x] = 0;
    }
  }
  return bmp;
}

void TqmXPToolBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawBackground(p, rect());
  if (OnCustomDraw) OnCustomDraw(this, p, rect());
  const QRect area = LogoRect();
  if (!area.isEmpty()) p.drawImage(area.topLeft(), RenderLogo());
}

void TqmXPToolBar::UpdateLogoCursor(const QPoint& pos) {
  const bool inside = LogoRect().contains(pos);
  // The flag limits the calls to the moments the pointer crosses the logo's edge, so a shape set
  // by SetLogoCursor while it is inside shows at the next entry.
  if (inside && !FLogoCursorSet) {
    setCursor(FLogoCursor);
    FLogoCursorSet = true;
  } else if (!inside && FLogoCursorSet) {
    unsetCursor();
    FLogoCursorSet = false;
  }
}

void TqmXPToolBar::mouseMoveEvent(QMouseEvent* event) {
  QToolBar::mouseMoveEvent(event);
  UpdateLogoCursor(event->position().toPoint());
}

void TqmXPToolBar::leaveEvent(QEvent* event) {
  QToolBar::leaveEvent(event);
  // The logo area starts at y 0, so a y of -1 is outside it at any width, and leaving the bar
  // drops the logo cursor.
  UpdateLogoCursor(QPoint(-1, -1));
}

void TqmXPToolBar::mouseReleaseEvent(QMouseEvent* event) {
  QToolBar::mouseReleaseEvent(event);
  if (LogoRect().contains(event->position().toPoint())) emit logoClicked();
}

}  // namespace kw
