#pragma once
// A list of equally sized images, drawn by index (tab images, file-type icons, overlay marks).
#include <QObject>
#include <QPixmap>
#include <QVector>

class QPainter;

class TCustomImageList : public QObject {
  Q_OBJECT
 public:
  explicit TCustomImageList(int width = 16, int height = 16, QObject* parent = nullptr);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // A new size empties the list: its images no longer fit.
  void SetSize(int width, int height);
  int Count() const { return static_cast<int>(FImages.size()); }
  // Appends an image (scaled to the list's size when it differs) and returns its index.
  int Add(const QPixmap& image);
  QPixmap Image(int index) const;
  void Clear();
  // Draws image index with its top-left at (x, y); nothing for an index outside the list.
  void Draw(QPainter& painter, int x, int y, int index) const;

 signals:
  void Changed();

 private:
  int FWidth;
  int FHeight;
  QVector<QPixmap> FImages;
};
