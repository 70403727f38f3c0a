// The design data module of the tools module: the image lists and button styles its pages share.
#pragma once

#include <QObject>

#include <array>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"
#include "controls/qmSysImageList.h"

namespace kw {

class TdmDesign : public QObject {
  Q_OBJECT
 public:
  explicit TdmDesign(QObject* owner = nullptr);
  ~TdmDesign() override;

  TCustomImageList* ilSmalOverlays;
  TqmSysImageList* ilSysSmall;
  TqmSysImageList* ilSysLarge;
  TCustomImageList* ilLargeOverlays;
  TCustomImageList* ilButtons;
  TCustomImageList* ilButtonsHot;
  TCustomImageList* ilButtonsDisabled;
  TqmButtonStyle* stButtonsBold;
  TqmButtonStyle* stMinorButtons;
  TqmButtonStyle* stButtons;

  // Image index of overlay mark `overlay` (0..3) of ilSysSmall / ilSysLarge; -1 when there is none.
  int SmallOverlay(int overlay) const { return OverlayOf(FSmallOverlays, overlay); }
  int LargeOverlay(int overlay) const { return OverlayOf(FLargeOverlays, overlay); }

 private:
  static int OverlayOf(const std::array<int, 4>& table, int overlay) {
    return overlay >= 0 && overlay < 4 ? table[size_t(overlay)] : -1;
  }
  std::array<int, 4> FSmallOverlays{-1, -1, -1, -1};
  std::array<int, 4> FLargeOverlays{-1, -1, -1, -1};
};

}  // namespace kw
