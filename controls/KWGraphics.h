// Small stand-ins for the drawing objects the styled controls share: a font with its colour and an
// image list of equal-sized glyphs that tells its users when it changes.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <vector>

namespace kw {

// An invalid colour stands for "no colour" (clNone).
inline bool IsNoneColor(const QColor& c) { return !c.isValid(); }

// A caption font: Qt keeps the colour in the pen, so it travels beside the font.
struct TFont {
  QFont Font;
  QColor Color{Qt::black};
  bool operator==(const TFont& o) const { return Font == o.Font && Color == o.Color; }
};

// Glyphs of one size, indexed from 0. Derived lists (the system image list) may fill it lazily.
class TCustomImageList : public QObject {
  Q_OBJECT
 public:
  explicit TCustomImageList(int width = 16, int height = 16, QObject* parent = nullptr);
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetSize(int width, int height);
  virtual int Count() const { return static_cast<int>(FImages.size()); }
  // Scales the picture to the list's size; returns its index.
  int Add(const QImage& image);
  void Replace(int index, const QImage& image);
  void Clear();
  virtual QImage Image(int index) const;
  // Draws glyph `index` with its top-left at (x, y); an index outside the list draws nothing.
  virtual void Draw(QPainter& painter, int x, int y, int index, bool enabled = true) const;

 signals:
  void Changed();

 protected:
  int FWidth;
  int FHeight;
  std::vector<QImage> FImages;
};

// Makes the freedesktop icon theme reachable through QIcon::fromTheme on every platform plug-in (the
// offscreen and minimal ones search no system folder): the folders of XDG_DATA_DIRS are added, and
// Adwaita stands in where the desktop names no theme or lacks a picture.
void UseDesktopIconTheme();

}  // namespace kw
