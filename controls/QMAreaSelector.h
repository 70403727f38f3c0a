// A horizontal bar showing a sub-range [AreaMin, AreaMax] of a 64-bit range [Min, Max]: the progress
// bar of the working pages and, with its two sliders, the sector-range picker of the image wizard.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "controls/QMSpeedButton.h"

namespace kw {

class TqmAreaSelector : public QWidget {
  Q_OBJECT
 public:
  enum TDragZone { dzLeftSlider, dzRightSlider, dzInsideArea, dzOutsideArea };

  explicit TqmAreaSelector(QWidget* parent = nullptr);
  ~TqmAreaSelector() override;

  int64_t Min() const { return FMin; }
  int64_t Max() const { return FMax; }
  int64_t AreaMin() const { return FAreaMin; }
  int64_t AreaMax() const { return FAreaMax; }
  void SetMin(int64_t value);
  void SetMax(int64_t value);
  void SetAreaMin(int64_t value);
  void SetAreaMax(int64_t value);

  TqmButtonStyle* qmStyle() const { return FqmStyle; }
  void SetqmStyle(TqmButtonStyle* value);
  TButtonFace BkStyleFace() const { return FBkStyleFace; }
  void SetBkStyleFace(TButtonFace value);
  TButtonFace AreaStyleFace() const { return FAreaStyleFace; }
  void SetAreaStyleFace(TButtonFace value);
  int AreaSpacingWidth() const { return FAreaSpacingWidth; }
  void SetAreaSpacingWidth(int value);
  int MinAreaWidthInPixels() const { return FMinAreaWidthInPixels; }
  void SetMinAreaWidthInPixels(int value);  // negative values are refused
  int LeftSliderMargin() const { return FLeftSliderMargin; }
  void SetLeftSliderMargin(int value);
  int RightSliderMargin() const { return FRightSliderMargin; }
  void SetRightSliderMargin(int value);
  const QImage& SliderImageLeft() const { return FSliders[0]; }
  const QImage& SliderImageLeftHot() const { return FSliders[1]; }
  const QImage& SliderImageRight() const { return FSliders[2]; }
  const QImage& SliderImageRightHot() const { return FSliders[3]; }
  void SetSliderImageLeft(const QImage& v) { SetSlider(0, v); }
  void SetSliderImageLeftHot(const QImage& v) { SetSlider(1, v); }
  void SetSliderImageRight(const QImage& v) { SetSlider(2, v); }
  void SetSliderImageRightHot(const QImage& v) { SetSlider(3, v); }
  bool TransparentSliders() const { return FTransparentSliders; }
  void SetTransparentSliders(bool value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // Between BeginLoading and Loaded values are stored as given, unclamped.
  void BeginLoading() { FLoading = true; }
  void Loaded() { FLoading = false; }

  // Area edges in client pixels: left and right (right exclusive).
  void GetAreaBounds(int& left, int& right) const;
  int64_t PositionToValue(int x) const;
  TDragZone HitTest(int x) const;
  TDragZone DragZone() const { return FDragZone; }
  // Paints done so far (the update bracket's repaint is counted here).
  int PaintCount() const { return FPaintCount; }

 signals:
  // The area moved or changed size.
  void changed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void Changed();
  void SetSlider(int index, const QImage& v);
  QImage SliderGraphic(int index) const;

  int64_t FMin = 0, FMax = 100, FAreaMin = 0, FAreaMax = 75;
  QPointer<TqmButtonStyle> FqmStyle;
  TqmButtonStyleChangeLink FStyleLink;
  TButtonFace FBkStyleFace = bfNormal;
  TButtonFace FAreaStyleFace = bfHot;
  int FAreaSpacingWidth = 0;
  int FMinAreaWidthInPixels = 0;
  int FLeftSliderMargin = 0;
  int FRightSliderMargin = 0;
  QImage FSliders[4];
  bool FTransparentSliders = false;
  bool FReadOnly = false;
  bool FLoading = false;
  int FUpdateCount = 0;
  TDragZone FDragZone = dzOutsideArea;
  int FPaintCount = 0;
};

}  // namespace kw
