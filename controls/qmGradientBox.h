// A panel filled with a two-colour gradient, and the gradient fills the tool bar's logo shares.
#pragma once

#include <QColor>
#include <QWidget>
#include <functional>

class QPainter;

namespace kw {

// Rect is taken with an exclusive right and bottom edge, as the fills count lines from Top to Bottom
// inclusive: Bottom - Top + 1 lines top to bottom (vertical) or Right - Left + 1 columns (horizontal),
// each in the colour rounded to nearest (ties to even) at its fraction of the way; fewer than two
// lines draw nothing.
void GradientFillVertical(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor);
void GradientFillHorizontal(QPainter& Canvas, const QRect& Rect, const QColor& StartColor, const QColor& EndColor);

enum TGradientOrientation { goLeftToRight, goTopToBottom };

class TqmGradientBox : public QWidget {
  Q_OBJECT
 public:
  explicit TqmGradientBox(QWidget* parent = nullptr);
  QColor StartColor() const { return FStartColor; }
  void SetStartColor(const QColor& value);
  QColor EndColor() const { return FEndColor; }
  void SetEndColor(const QColor& value);
  TGradientOrientation Gradient() const { return FGradient; }
  void SetGradient(TGradientOrientation value);
  std::function<void(TqmGradientBox* Sender)> OnPaint;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor FStartColor{Qt::blue};
  QColor FEndColor{Qt::red};
  TGradientOrientation FGradient = goTopToBottom;
};

}  // namespace kw
