// A tool bar that paints its own background, a gripper at its left end and a logo area at its right
// end: an image-list picture or an animated GIF over a plain or gradient background.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QMovie>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <functional>
#include <memory>

#include "controls/KWGraphics.h"

namespace kw {

enum TtbGradientDirection { gdLeftToRight, gdTopToBottom };

class TqmXPToolBar : public QToolBar {
  Q_OBJECT
 public:
  explicit TqmXPToolBar(QWidget* parent = nullptr);
  ~TqmXPToolBar() override;

  TCustomImageList* LogoImageList() const { return FLogoImageList; }
  void SetLogoImageList(TCustomImageList* value);
  int LogoImageIndex() const { return FLogoImageIndex; }
  void SetLogoImageIndex(int value);
  bool LogoTransparent() const { return FLogoTransparent; }
  void SetLogoTransparent(bool value);
  QColor LogoBkColor1() const { return FLogoBkColor1; }
  void SetLogoBkColor1(const QColor& value);
  QColor LogoBkColor2() const { return FLogoBkColor2; }
  void SetLogoBkColor2(const QColor& value);
  Qt::CursorShape LogoCursor() const { return FLogoCursor; }
  void SetLogoCursor(Qt::CursorShape value) { FLogoCursor = value; }
  TtbGradientDirection LogoGradient() const { return FLogoGradient; }
  void SetLogoGradient(TtbGradientDirection value);
  // The GIF file's bytes (copied); empty for none.
  const QByteArray& GIFImage() const { return FGIFData; }
  void SetGIFImage(const QByteArray& value);
  bool GIFLogo() const { return FGIFLogo; }
  void SetGIFLogo(bool value);
  bool Animated() const { return FTimer != nullptr; }
  void SetAnimated(bool value);
  bool SmoothRebar() const { return FSmoothRebar; }
  void SetSmoothRebar(bool value);

  // Fired after the background is painted, with the painter and the area painted.
  std::function<void(TqmXPToolBar* Sender, QPainter& Canvas, const QRect& ARect)> OnCustomDraw;

  // Width of the logo picture; 0 without a logo.
  int LogoWidth() const;
  // The logo area in client coordinates (empty without a logo).
  QRect LogoRect() const;
  int FrameNumber() const { return FFrame; }
  const QImage& FrameBitmap() const { return FFrameBitmap; }
  int TimerInterval() const { return FTimer ? FTimer->interval() : 0; }
  void NextFrame();
  void RecalcFrame();
  // Paints the logo area as it is shown, into a picture of its size.
  QImage RenderLogo() const;

 signals:
  void logoClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool HasImageLogo() const;
  QImage GIFFrame(int n) const;
  void DrawBackground(QPainter& p, const QRect& r) const;
  void UpdateLogoCursor(const QPoint& pos);

  QPointer<TCustomImageList> FLogoImageList;
  QMetaObject::Connection FLogoLink;
  int FLogoImageIndex = 0;
  bool FLogoTransparent = false;
  QColor FLogoBkColor1;
  QColor FLogoBkColor2{Qt::black};
  Qt::CursorShape FLogoCursor = Qt::PointingHandCursor;
  TtbGradientDirection FLogoGradient = gdLeftToRight;
  QByteArray FGIFData;
  std::unique_ptr<QBuffer> FGIFBuffer;
  std::unique_ptr<QMovie> FGIF;
  bool FGIFLogo = false;
  bool FSmoothRebar = true;
  std::unique_ptr<QTimer> FTimer;
  int FFrame = 0;
  QImage FFrameBitmap;
  bool FLogoCursorSet = false;
};

}  // namespace kw
