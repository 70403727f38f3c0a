#include "parttools/UdmDesign.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace kw {

namespace {

// A picture of assets/ rendered into Target.
void Render(const char* Name, QPainter& Painter, const QRectF& Target) {
  QSvgRenderer svg(QString(":/parttools/") + Name + ".svg");
  svg.render(&Painter, Target);
}

// The four overlay marks (deleted, lost folder, lost file, raw file) in the lower left quarter of an
// icon of the list's size.
void FillOverlays(TCustomImageList& list) {
  for (const char* name : {"overlay-deleted", "overlay-lost-folder", "overlay-lost-file", "overlay-raw-file"}) {
    QImage mark(list.Width(), list.Height(), QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    QPainter p(&mark);
    const int s = list.Width() / 2;
    Render(name, p, QRectF(0, list.Height() - s, s, s));
    p.end();
    list.Add(mark);
  }
}

// The skin of the module's buttons and progress bar: eight faces of 16 x 22 pixels side by side.
QImage ButtonFaces() {
  QImage strip(128, 22, QImage::Format_ARGB32);
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  Render("button-faces", p, QRectF(0, 0, 128, 22));
  return strip;
}

void SetSkin(TqmButtonStyle& style, bool bold) {
  style.SetPixelsPerInch(96);
  style.BeginLoading();
  style.SetFacesCount(8);
  style.SetGraphics(ButtonFaces());
  style.Center().SetX(8);
  style.Center().SetY(11);
  style.ClientRect().SetLeft(3);
  style.ClientRect().SetRight(13);
  style.ClientRect().SetTop(3);
  style.ClientRect().SetBottom(19);
  TFont font;
  font.Font.setPixelSize(11);
  font.Font.setBold(bold);
  font.Color = QColor(0x1c, 0x2b, 0x40);
  style.SetFontNormal(font);
  style.SetFontHot(font);
  TFont pressed = font;
  pressed.Color = Qt::white;
  style.SetFontPressed(pressed);
  style.SetFontPressedHot(pressed);
  TFont disabled = font;
  disabled.Color = Qt::gray;
  style.SetFontDisabled(disabled);
  style.Loaded();
}

}  // namespace

TdmDesign::TdmDesign(QObject* owner)
    : QObject(owner),
      ilSmalOverlays(new TCustomImageList(16, 16, this)),
      ilSysSmall(new TqmSysImageList(this)),
      ilSysLarge(new TqmSysImageList(this)),
      ilLargeOverlays(new TCustomImageList(32, 32, this)),
      ilButtons(new TCustomImageList(16, 16, this)),
      ilButtonsHot(new TCustomImageList(16, 16, this)),
      ilButtonsDisabled(new TCustomImageList(16, 16, this)),
      stButtonsBold(new TqmButtonStyle(this)),
      stMinorButtons(new TqmButtonStyle(this)),
      stButtons(new TqmButtonStyle(this)) {
  FillOverlays(*ilSmalOverlays);
  FillOverlays(*ilLargeOverlays);
  SetSkin(*stButtons, false);
  SetSkin(*stButtonsBold, true);
  SetSkin(*stMinorButtons, false);
  ilSysLarge->SetIconSize(ilLargeIcons);
  ilSysSmall->SetAdditionalImages(ilSmalOverlays);
  ilSysLarge->SetAdditionalImages(ilLargeOverlays);
  stButtons->SetImages(ilButtons);
  stButtons->SetHotImages(ilButtonsHot);
  stButtons->SetDisabledImages(ilButtonsDisabled);
  stButtonsBold->SetImages(ilButtons);
  stButtonsBold->SetHotImages(ilButtonsHot);
  stButtonsBold->SetDisabledImages(ilButtonsDisabled);
  stMinorButtons->SetImages(ilButtons);
  stMinorButtons->SetHotImages(ilButtonsHot);
  stMinorButtons->SetDisabledImages(ilButtonsDisabled);
  // The first four additional images of each system list are its overlay marks.
  for (int i = 0; i < 4; ++i) {
    FSmallOverlays[size_t(i)] = ilSysSmall->AdditionalImageIndex(i);
    FLargeOverlays[size_t(i)] = ilSysLarge->AdditionalImageIndex(i);
  }
}

TdmDesign::~TdmDesign() = default;

}  // namespace kw
