/*
 * Paints the start page and turns clicks on it into module choices or web addresses. The picture
 * is centred horizontally over a gradient, and the buttons and hot boxes are placed from the same
 * left edge, so all of them move together when the page is resized. A child widget paints the
 * wallpaper and its mouse events are read by the page's event filter. Choices leave through the
 * OnModuleSelected and OpenUrl callbacks.
 */
#include "shell/UfrHome.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <cmath>

#include "controls/QMSpeedButton.h"
#include "shell/KWSelfUpdate.h"
#include "shell/UdmResources.h"

namespace kw::shell {

namespace {

constexpr QRgb PageTop = qRgb(0xEF, 0xEE, 0xEA);
constexpr QRgb PageBottom = qRgb(0x35, 0x61, 0x95);
constexpr int GradientTop = 65;
constexpr int ButtonsTop = 185;
// The hot boxes are in picture coordinates, and a QRect made from two points includes both
// corners: x runs from 18 to 322, which is 305 pixels.
const QRect AccountBox(QPoint(18, 362), QPoint(322, 449));
const QRect HelpBox(QPoint(361, 362), QPoint(666, 449));

// The paint box under the buttons: paints the page's wallpaper and reports the mouse to the page.
class TPaintBox : public QWidget {
public:
  TPaintBox(TfrHome* Page) : QWidget(Page), FPage(Page) {
    setObjectName("pbWallpaper");
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, FPage->PaintWallpaper(size())); }

private:
  TfrHome* FPage;
};

// Row is the catalog row the button raises; its place on the page is its index in KindButtons.
struct TKindButton {
  int Row;
  const char* Name;
  const char* Caption;
};
// Left to right as they stand on the picture.
constexpr TKindButton KindButtons[6] = {{0, "btnHddButton", "Partitions"}, {1, "btnDividedeButton", "Deleted Files"},
                                        {5, "btnMac", "Mac Drives"},      {3, "btnEmailButton", "E-mail"},
                                        {2, "btnCDRomButton", "CD and DVD"}, {4, "btnPhotoButton", "Photos"}};

}  // namespace

QString AccountUrl() { return QStringLiteral("https://%1/account/").arg(MakerWebHost); }
QString SupportUrl() { return QStringLiteral("https://%1/support/").arg(MakerWebHost); }
QString GuideUrl() { return QStringLiteral("https://%1/kwyn/guide/win/index.html").arg(MakerWebHost); }

void DrawVerticalGradient(QImage& Image, const QRect& Rect, QRgb Top, QRgb Bottom) {
  const QRect R = Rect.intersected(Image.rect());
  if (R.height() < 2) return;
  const int Span = Rect.height() - 1;
  auto Mix = [Span](int A, int B, int K) { return int(std::lround(A + double(B - A) * K / Span)); };
  for (int y = R.top(); y <= R.bottom(); ++y) {
    const int K = y - Rect.top();
    const QRgb C = qRgb(Mix(qRed(Top), qRed(Bottom), K), Mix(qGreen(Top), qGreen(Bottom), K),
                        Mix(qBlue(Top), qBlue(Bottom), K));
    auto* Line = reinterpret_cast<QRgb*>(Image.scanLine(y));
    std::fill(Line + R.left(), Line + R.right() + 1, C);
  }
}

TfrHome::TfrHome(QWidget* Parent) : QWidget(Parent) {
  setObjectName("frHome");
  setAttribute(Qt::WA_OpaquePaintEvent);
  FWallpaper = RenderPicture("WholeHome1", QSize(PictureWidth, PictureHeight));
  pbWallpaper = new TPaintBox(this);
  pbWallpaper->installEventFilter(this);
  OpenUrl = [](const QString& Url) { QDesktopServices::openUrl(QUrl(Url)); };

  TFont F;
  F.Font.setFamily("DejaVu Sans");
  F.Font.setPixelSize(11);
  F.Font.setBold(true);
  F.Color = QColor(0x1F, 0x3F, 0x6E);
  FStyle = MakeButtonStyle(this, "qmsHomeButtons", "HomeButtonFaces", 5, 90, 76, 45, 38, F);
  FKindImages = MakeKindImages(this, 40);
  // The same pictures serve every state; only the button faces change.
  FStyle->SetImages(FKindImages);
  FStyle->SetHotImages(FKindImages);
  FStyle->SetPressedImages(FKindImages);
  FStyle->SetDisabledImages(FKindImages);
  for (const TKindButton& K : KindButtons) {
    auto* B = new TqmSpeedButton(this);
    B->setObjectName(K.Name);
    B->setText(K.Caption);
    B->SetStyle(FStyle);
    B->SetImageIndex(K.Row);
    B->SetLayout(blGlyphTop);
    B->SetSpacing(6);
    B->setFixedSize(90, 76);
    B->setCursor(Qt::PointingHandCursor);
    const int Row = K.Row;
    connect(B, &QToolButton::clicked, this, [this, Row] {
      if (OnModuleSelected) OnModuleSelected(this, Row);
    });
    // Stored by catalog row and not by position, so Button(5) is the Mac button although it stands
    // third.
    FButtons[size_t(Row)] = B;
  }
  lbhtBottom = new QLabel(this);
  lbhtBottom->setObjectName("lbhtBottom");
  lbhtBottom->setTextFormat(Qt::RichText);
  lbhtBottom->setText("Kestrelwyn <u>never</u> transmits your recovered data over the internet unless you choose to "
                      "save to a remote location.");
  QPalette P = lbhtBottom->palette();
  P.setColor(QPalette::WindowText, Qt::white);
  lbhtBottom->setPalette(P);
}

// Null for a row without a button, such as 6, the system-tools row.
TqmSpeedButton* TfrHome::Button(int Row) const {
  return Row >= 0 && Row < int(FButtons.size()) ? FButtons[size_t(Row)] : nullptr;
}

// No button of the page raises the system-tools row.
void TfrHome::btnSystemButtonClick() {
  if (OnModuleSelected) OnModuleSelected(this, 6);
}

TfrHome::THotBox TfrHome::HotBoxAt(const QPoint& Pos) const {
  // Only x is shifted, as the picture sits at the top of the page. On a page 873 wide the left
  // edge is 100, so x 118 becomes 18, the first column of the account box. On a narrower page the
  // left edge is negative and the shift goes the other way.
  const QPoint P(Pos.x() - PictureLeft(pbWallpaper->width()), Pos.y());
  if (AccountBox.contains(P)) return hbAccount;
  if (HelpBox.contains(P)) return hbHelp;
  return hbNone;
}

QImage TfrHome::PaintWallpaper(const QSize& Size) const {
  QImage Buffer(Size, QImage::Format_ARGB32);
  // An empty size gives a null image, which cannot be filled or drawn into.
  if (Buffer.isNull()) return Buffer;
  Buffer.fill(PageTop);
  DrawVerticalGradient(Buffer, QRect(0, GradientTop, Size.width(), Size.height() - GradientTop), PageTop,
                       PageBottom);
  // A wide page shows the whole picture centred; a narrow one shows its middle part. With a
  // picture 673 wide and a page 573 wide, the copy starts at picture column 50, which agrees with
  // PictureLeft's -50, so the hot boxes still match.
  if (Size.width() >= FWallpaper.width())
    SafeAlphaBlend(FWallpaper, Buffer, FWallpaper.rect(), QPoint((Size.width() - FWallpaper.width()) / 2, 0));
  else
    SafeAlphaBlend(FWallpaper, Buffer,
                   QRect((FWallpaper.width() - Size.width()) / 2, 0, Size.width(), FWallpaper.height()), QPoint(0, 0));
  return Buffer;
}

void TfrHome::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  LayoutPage();
}

void TfrHome::LayoutPage() {
  pbWallpaper->setGeometry(rect());
  const int X0 = PictureLeft(width());
  static constexpr int Offsets[6] = {45, 143, 241, 339, 437, 535};
  // Offsets go by position and the row finds the button: position 2 holds row 5 and lands at X0 +
  // 241. The step of 98 leaves 8 pixels between buttons 90 wide.
  for (int i = 0; i < 6; ++i) FButtons[size_t(KindButtons[i].Row)]->move(X0 + Offsets[i], ButtonsTop);
  // The label takes its text's size first, since both coordinates of the move depend on it.
  lbhtBottom->adjustSize();
  lbhtBottom->move((width() - lbhtBottom->width()) / 2, height() - 16 - lbhtBottom->height());
}

bool TfrHome::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == pbWallpaper) {
    if (Event->type() == QEvent::MouseMove) {
      const THotBox Box = HotBoxAt(static_cast<QMouseEvent*>(Event)->position().toPoint());
      pbWallpaper->setCursor(Box == hbNone ? Qt::ArrowCursor : Qt::PointingHandCursor);
    } else if (Event->type() == QEvent::MouseButtonPress) {
      const THotBox Box = HotBoxAt(static_cast<QMouseEvent*>(Event)->position().toPoint());
      if (Box != hbNone && OpenUrl) OpenUrl(Box == hbAccount ? AccountUrl() : SupportUrl());
    }
  }
  // The event is only observed here; the wallpaper widget still receives it.
  return QWidget::eventFilter(Watched, Event);
}

}  // namespace kw::shell
