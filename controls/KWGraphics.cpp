#include "controls/KWGraphics.h"

namespace kw {

TCustomImageList::TCustomImageList(int width, int height, QObject* parent)
    : QObject(parent), FWidth(width), FHeight(height) {}

void TCustomImageList::SetSize(int width, int height) {
  if (width == FWidth && height == FHeight) return;
  FWidth = width;
  FHeight = height;
  FImages.clear();  // glyphs of the old size no longer fit
  emit Changed();
}

int TCustomImageList::Add(const QImage& image) {
  FImages.push_back(image.scaled(FWidth, FHeight).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  emit Changed();
  return Count() - 1;
}

void TCustomImageList::Replace(int index, const QImage& image) {
  if (index < 0 || index >= static_cast<int>(FImages.size())) return;
  FImages[static_cast<size_t>(index)] =
      image.scaled(FWidth, FHeight).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  emit Changed();
}

void TCustomImageList::Clear() {
  if (FImages.empty()) return;
  FImages.clear();
  emit Changed();
}

QImage TCustomImageList::Image(int index) const {
  if (index < 0 || index >= static_cast<int>(FImages.size())) return {};
  return FImages[static_cast<size_t>(index)];
}

void TCustomImageList::Draw(QPainter& painter, int x, int y, int index, bool enabled) const {
  QImage img = Image(index);
  if (img.isNull()) return;
  if (!enabled) img = img.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
  painter.drawImage(x, y, img);
}

}  // namespace kw
