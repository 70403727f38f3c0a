/*
 * Holds glyphs as images of one size, converted to premultiplied ARGB when stored and drawn by
 * index in colour or in grey. Separately, it sets up the process-wide icon theme lookup.
 */
#include "controls/KWGraphics.h"

#include <QDir>
#include <QIcon>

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

// Other indexes keep their images; an index outside the list changes nothing and emits nothing.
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
  if (!enabled) {  // grey, keeping the glyph's alpha
    // With straight alpha the grey comes from the true colour and is written back without scaling
    // by alpha: opaque red gives 255 * 11 / 32 = 87 in each channel. Writing detaches img, so the
    // stored glyph keeps its colours.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        const int g = qGray(line[x]);
        line[x] = qRgba(g, g, g, qAlpha(line[x]));
      }
    }
  }
  painter.drawImage(x, y, img);
}

void UseDesktopIconTheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QStringList paths = QIcon::themeSearchPaths();
  QStringList dirs = {QDir::homePath() + "/.local/share"};
  // The default list applies only when the variable is unset. Existing icon directories go after
  // Qt's own paths, the home one first.
  dirs += qEnvironmentVariable("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(':', Qt::SkipEmptyParts);
  for (const QString& d : dirs) {
    const QString icons = d + "/icons";
    if (!paths.contains(icons) && QDir(icons).exists()) paths << icons;
  }
  QIcon::setThemeSearchPaths(paths);
  // A theme name that is already set stays; the fallback is set either way.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName("Adwaita");
  QIcon::setFallbackThemeName("Adwaita");
}

}  // namespace kw
