// The start page: the suite's picture over a gradient, one button per recovery kind, and two hot boxes
// of the picture that lead to the maker's web site.
#pragma once

#include <QImage>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;

namespace kw {
class TqmButtonStyle;
class TqmSpeedButton;
class TCustomImageList;
}  // namespace kw

namespace kw::shell {

// Draws Top to Bottom over the lines of Rect of a 32-bit image: line k gets top + (bottom - top) * k /
// (height - 1) per channel, rounded; nothing when Rect is less than two lines high.
void DrawVerticalGradient(QImage& Image, const QRect& Rect, QRgb Top, QRgb Bottom);

class TfrHome : public QWidget {
  Q_OBJECT
public:
  explicit TfrHome(QWidget* Parent = nullptr);

  static constexpr int PictureWidth = 673;
  static constexpr int PictureHeight = 457;
  enum THotBox { hbNone, hbAccount, hbHelp };

  // The picture's left edge in the page: (width - picture width) div 2, rounded towards zero.
  static int PictureLeft(int BoxWidth) { return (BoxWidth - PictureWidth) / 2; }
  // The box under a point of the page.
  THotBox HotBoxAt(const QPoint& Pos) const;
  // The wallpaper as the page paints it at Size.
  QImage PaintWallpaper(const QSize& Size) const;

  const QImage& Wallpaper() const { return FWallpaper; }
  kw::TqmSpeedButton* Button(int Row) const;

  // Raised by the kind buttons with the catalog row.
  std::function<void(QObject* Sender, int Row)> OnModuleSelected;
  // Opens a web address (by default with the desktop's browser).
  std::function<void(const QString& Url)> OpenUrl;

  void btnSystemButtonClick();

protected:
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void LayoutPage();

  QWidget* pbWallpaper;
  QLabel* lbhtBottom;
  QImage FWallpaper;
  kw::TqmButtonStyle* FStyle;
  kw::TCustomImageList* FKindImages;
  // In catalog row order 0 to 5.
  std::array<kw::TqmSpeedButton*, 6> FButtons{};
};

// Addresses on the maker's web site.
QString AccountUrl();
QString SupportUrl();
QString GuideUrl();

}  // namespace kw::shell
