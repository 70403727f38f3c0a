#pragma once
// The page control whose tab strip is painted with button styles: one for the active tab, one for the
// other tabs, one for the scroll buttons, one for the page area's border and one (or a plain colour)
// for the strip background, plus an optional strip of four close-button faces.
#include <QColor>
#include <QImage>
#include <QPointer>

#include "controls/QMSpeedButton.h"
#include "controls/TrPageControl.h"

namespace kw {

class TQMStyledPageControl : public TTrPageControl {
  Q_OBJECT
 public:
  explicit TQMStyledPageControl(QWidget* parent = nullptr);
  ~TQMStyledPageControl() override;

  TqmButtonStyle* ActiveTabStyle() const { return FActiveTabStyle; }
  void SetActiveTabStyle(TqmButtonStyle* value) { SetLinkedStyle(FActiveTabStyle, value, FLinks[0]); }
  TqmButtonStyle* TabStyle() const { return FTabStyle; }
  void SetTabStyle(TqmButtonStyle* value) { SetLinkedStyle(FTabStyle, value, FLinks[1]); }
  TqmButtonStyle* ScrollBtnStyle() const { return FScrollBtnStyle; }
  void SetScrollBtnStyle(TqmButtonStyle* value) { SetLinkedStyle(FScrollBtnStyle, value, FLinks[2]); }
  TqmButtonStyle* BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TqmButtonStyle* value) { SetLinkedStyle(FBorderStyle, value, FLinks[3]); }
  TqmButtonStyle* TabsBkStyle() const { return FTabsBkStyle; }
  void SetTabsBkStyle(TqmButtonStyle* value);
  QColor TabsBkColor() const { return FTabsBkColor; }
  void SetTabsBkColor(const QColor& value);
  // Four square faces side by side: normal, hot, pressed, disabled.
  const QImage& CloseButton() const { return FCloseButton; }
  void SetCloseButton(const QImage& value);

  static TButtonFace StateToFace(unsigned char state);

  bool NeedsTabGap() const override;
  int GetCloseButtonSize() const override;
  void DrawTab(QPainter& canvas, const TTabRect& tabRect, TTrTabSheet* sheet) override;
  void DrawScrollButton(QPainter& canvas, const TTabRect& rect, int direction, unsigned char state) override;
  void DrawTabsBackground(QPainter& canvas, const TTabRect& rect) override;
  void DrawPageBorder(QPainter& pageCanvas, QPainter& stripCanvas, int stripHeight) override;
  void DrawTabsBottomLine(QPainter& canvas, int stripHeight) override;

 private:
  void SetLinkedStyle(QPointer<TqmButtonStyle>& field, TqmButtonStyle* value, TqmButtonStyleChangeLink& link);
  void DrawCloseFace(QPainter& canvas, TTrTabSheet* sheet);

  QPointer<TqmButtonStyle> FActiveTabStyle, FTabStyle, FScrollBtnStyle, FBorderStyle, FTabsBkStyle;
  TqmButtonStyleChangeLink FLinks[4];
  QColor FTabsBkColor;
  QImage FCloseButton;
};

}  // namespace kw
