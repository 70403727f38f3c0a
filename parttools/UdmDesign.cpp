#include "parttools/UdmDesign.h"

#include <QImage>
#include <QPainter>

namespace kw {

namespace {

// The four overlay marks (deleted, lost folder, lost file, raw file), drawn at the list's size.
void FillOverlays(TCustomImageList& list) {
  const QColor colours[4] = {QColor(200, 0, 0), QColor(220, 140, 0), QColor(0, 120, 200), QColor(110, 110, 110)};
  for (const QColor& colour : colours) {
    QImage mark(list.Width(), list.Height(), QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    QPainter p(&mark);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const int s = list.Width() / 2;
    p.drawEllipse(0, list.Height() - s, s, s);
    p.end();
    list.Add(mark);
  }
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
