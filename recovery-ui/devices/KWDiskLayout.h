// The disk layout view of the partitions page: a gutter with the disk's picture and caption, and right of
// it the disk from sector 0 to its end, each chosen partition a bar with a coloured header at its start and
// length. Overlapping partitions stack on separate rows, so conflicting candidates show at a glance. The
// view only draws plain numbers and texts; it keeps no engine objects.
#pragma once

#include <QAbstractScrollArea>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

namespace kw::drisket {

struct TKWDiskLayoutItem {
  uint8_t Kind = 0;  // header face: 0 NTFS, RAW and HFS, 1 FAT 32, 2 FAT 16, 3 FAT 12
  QString Caption;
  QString Hint;
  int64_t Start = 0;
  int64_t Count = 0;
  int32_t ImageIndex = -1;
  double StartFraction = 0;
  double EndFraction = 0;
  int32_t Row = 0;
  QRect Bounds;  // of the last paint, for the tooltip
};
using TKWDiskLayoutItems = std::vector<TKWDiskLayoutItem>;

class TKWDiskLayout : public QAbstractScrollArea {
  Q_OBJECT

public:
  explicit TKWDiskLayout(QWidget* Parent = nullptr);
  ~TKWDiskLayout() override;

  // Drops every item; a positive DiskSize becomes the disk's size, any other keeps the old one.
  void Clear(int64_t DiskSize);
  // Ignored once arranged, until the next Clear.
  void AddItem(uint8_t Kind, const QString& Caption, const QString& Hint, int64_t Start, int64_t Count,
               int32_t ImageIndex);
  // Sorts the items by start (longer first among equal starts), stacks overlapping ones on rows and
  // computes their places on the disk.
  void Arrange();

  const TKWDiskLayoutItems& Items() const { return FItems; }
  bool Arranged() const { return FArranged; }
  int64_t DiskSize() const { return FDiskSize; }
  int ContentHeight() const { return FContentHeight; }
  // The bar rectangle of an item in viewport pixels at the current size and scroll positions.
  QRect ItemRect(const TKWDiskLayoutItem& Item) const;
  // The first item (array order) whose bar holds the viewport point; -1 for none.
  int ItemAt(const QPoint& Point) const;

  QString Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  // The gutter's picture, a device kind of the device pictures.
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int Value);
  // The picture drawn before each item's caption (items with an image index >= 0).
  void SetItemImage(const QPixmap& Value);
  int GutterWidth() const { return FGutterWidth; }
  void SetGutterWidth(int Value);
  int ItemHeaderHeight() const { return FItemHeaderHeight; }
  void SetItemHeaderHeight(int Value);
  // The body height asked for; the body grows when the font needs more for the caption and two hint lines.
  int ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int Value);
  int ItemBorderWidth() const { return FItemBorderWidth; }
  void SetItemBorderWidth(int Value);
  int Margin() const { return FMargin; }
  void SetMargin(int Value);
  // The body height in use: ItemHeight or what the font needs.
  int BodyHeight() const;

  // The wheel: Delta in eighths of a degree as Qt gives it; answers whether the position changed.
  bool DoMouseWheel(int Delta, bool Ctrl);

  // The height every row of bars needs (and the gutter's width plus a bar's); the view does not ask for
  // more, so that no empty band opens under the bars. At least up to three rows show; more scroll.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  bool viewportEvent(QEvent* Event) override;
  void changeEvent(QEvent* Event) override;

private:
  void UpdateContentHeight();
  void UpdateScrollRanges();
  int AreaLeft() const;
  int AreaRight() const;
  int MinimumContentWidth() const;
  // The gutter as painted: the width set, widened to its caption so that the disk's size shows whole.
  int Gutter() const;

  TKWDiskLayoutItems FItems;
  bool FArranged = false;
  int64_t FDiskSize = 1000;
  int FContentHeight = 0;
  QString FCaption;
  int FImageIndex = 0;
  QPixmap FItemImage;
  int FGutterWidth = 120;
  int FItemHeaderHeight = 15;
  int FItemHeight = 60;
  int FItemBorderWidth = 6;
  int FMargin = 2;
  bool FNeedsHBar = false;
};

}  // namespace kw::drisket
