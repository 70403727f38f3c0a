/*
 * Keeps pixmaps at one common size and paints them by index. Calls that alter the list emit
 * Changed after the alteration, so a directly connected slot reads the new state.
 */
#include "ImgList.h"

#include <QPainter>

TCustomImageList::TCustomImageList(int width, int height, QObject* parent)
    : QObject(parent), FWidth(width), FHeight(height) {}

void TCustomImageList::SetSize(int width, int height) {
  if (width == FWidth && height == FHeight) return;
  FWidth = width;
  FHeight = height;
  FImages.clear();
  emit Changed();
}

int TCustomImageList::Add(const QPixmap& image) {
  QPixmap sized = image;
  // A null pixmap is stored unscaled and still takes an index. A 32x16 image in a 16x16 list is
  // squeezed to 16x16.
  if (!image.isNull() && (image.width() != FWidth || image.height() != FHeight))
    sized = image.scaled(FWidth, FHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  FImages.push_back(sized);
  emit Changed();
  return Count() - 1;
}

QPixmap TCustomImageList::Image(int index) const {
  if (index < 0 || index >= Count()) return {};
  return FImages[index];
}

void TCustomImageList::Clear() {
  if (FImages.isEmpty()) return;
  FImages.clear();
  emit Changed();
}

void TCustomImageList::Draw(QPainter& painter, int x, int y, int index) const {
  if (index < 0 || index >= Count()) return;
  painter.drawPixmap(x, y, FImages[index]);
}
