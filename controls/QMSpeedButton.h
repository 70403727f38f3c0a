// The button style: one skin (a strip of up to eight faces, fonts, glyph lists, a stretch point, a
// content rectangle and a caption shadow) that any number of controls share and paint themselves
// through; and the controls that paint with it: speed button, push button and styled box.
#pragma once

#include <QColor>
#include <QEvent>
#include <QMenu>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "controls/KWGraphics.h"

class QMenu;
class QPainter;

namespace kw {

// The face (visual state) of a button; the ordinal is the face's place in the strip.
enum TButtonFace { bfNormal, bfHot, bfPressed, bfPressedHot, bfDisabled, bfFocused, bfFocusedHot, bfDefault };

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

// Text flags are Qt alignment flags; Qt::AlignRight among them means right-to-left reading, which swaps
// a left and a right glyph.
inline constexpr int TextFlagRightToLeft = Qt::AlignRight;

class TqmButtonStyle;

// A control's registration with a style: the style calls Change on every change of the skin.
class TqmButtonStyleChangeLink {
 public:
  TqmButtonStyle* Sender() const { return FSender; }
  void SetSender(TqmButtonStyle* sender) { FSender = sender; }
  std::function<void(TqmButtonStyle* sender)> OnChange;
  void Change() {
    if (OnChange) OnChange(FSender);
  }

 private:
  TqmButtonStyle* FSender = nullptr;
};

// The stretch point inside a face, in face coordinates.
class TCenterPoint {
 public:
  int X() const { return FValues[0]; }
  int Y() const { return FValues[1]; }
  void SetX(int v) { SetCenterPoint(0, v); }
  void SetY(int v) { SetCenterPoint(1, v); }
  void SetCenterPoint(int index, int value);
  void AssignTo(TCenterPoint& dest) const;
  std::function<void()> OnChange;

 private:
  void Change() {
    if (OnChange) OnChange();
  }
  int FValues[2] = {0, 0};
};

// The content area inside a face as positions in face coordinates (not margins).
class TClientRectangle {
 public:
  int Left() const { return FValues[0]; }
  int Right() const { return FValues[1]; }
  int Top() const { return FValues[2]; }
  int Bottom() const { return FValues[3]; }
  void SetLeft(int v) { SetClientRectangle(0, v); }
  void SetRight(int v) { SetClientRectangle(1, v); }
  void SetTop(int v) { SetClientRectangle(2, v); }
  void SetBottom(int v) { SetClientRectangle(3, v); }
  void SetClientRectangle(int index, int value);
  void AssignTo(TClientRectangle& dest) const;
  std::function<void()> OnChange;

 private:
  void Change() {
    if (OnChange) OnChange();
  }
  int FValues[4] = {0, 0, 0, 0};
};

class TqmButtonStyle : public QObject {
  Q_OBJECT
 public:
  explicit TqmButtonStyle(QObject* owner = nullptr);
  ~TqmButtonStyle() override;

  TCenterPoint& Center() { return FCenter; }
  const TCenterPoint& Center() const { return FCenter; }
  TClientRectangle& ClientRect() { return FClientRect; }
  const TClientRectangle& ClientRect() const { return FClientRect; }

  const QImage& Graphics() const { return FGraphics; }
  // A picture with an alpha channel is kept as a 32-bit (alpha) skin; any other is taken opaque.
  void SetGraphics(const QImage& value);

  const TFont& FontNormal() const { return FFonts[0]; }
  const TFont& FontHot() const { return FFonts[1]; }
  const TFont& FontPressed() const { return FFonts[2]; }
  const TFont& FontPressedHot() const { return FFonts[3]; }
  const TFont& FontDisabled() const { return FFonts[4]; }
  void SetFontNormal(const TFont& v) { SetFont(0, v); }
  void SetFontHot(const TFont& v) { SetFont(1, v); }
  void SetFontPressed(const TFont& v) { SetFont(2, v); }
  void SetFontPressedHot(const TFont& v) { SetFont(3, v); }
  void SetFontDisabled(const TFont& v) { SetFont(4, v); }
  QColor FontDisabledBk() const { return FFontDisabledBk; }
  void SetFontDisabledBk(const QColor& v);

  TCustomImageList* Images() const { return FImages[0]; }
  TCustomImageList* HotImages() const { return FImages[1]; }
  TCustomImageList* PressedImages() const { return FImages[2]; }
  TCustomImageList* DisabledImages() const { return FImages[3]; }
  void SetImages(TCustomImageList* v) { SetImageList(0, v); }
  void SetHotImages(TCustomImageList* v) { SetImageList(1, v); }
  void SetPressedImages(TCustomImageList* v) { SetImageList(2, v); }
  void SetDisabledImages(TCustomImageList* v) { SetImageList(3, v); }

  QColor TransparentColor() const { return FTransparentColor; }  // invalid: none
  void SetTransparentColor(const QColor& v);
  int PixelsPerInch() const { return FPixelsPerInch; }
  void SetPixelsPerInch(int v) { FPixelsPerInch = v; }
  int FacesCount() const { return FFacesCount; }
  void SetFacesCount(int v);  // 1..8; other values are refused
  QColor FontShadowColor() const { return FFontShadowColor; }  // invalid: no shadow
  void SetFontShadowColor(const QColor& v);
  int FontShadowOffset() const { return FFontShadowOffset; }
  void SetFontShadowOffset(int v);
  bool ScaleFonts() const { return FScaleFonts; }
  void SetScaleFonts(bool v) { FScaleFonts = v; }
  bool ShiftWhenDown() const { return FShiftWhenDown; }
  void SetShiftWhenDown(bool v);

  int FaceWidth() const { return FFaceWidth; }
  int FaceHeight() const { return FFaceHeight; }
  bool FacesInColumn() const { return FFacesInColumn; }

  void RegisterChanges(TqmButtonStyleChangeLink* link);
  void UnRegisterChanges(TqmButtonStyleChangeLink* link);
  void DoChanged();

  // Loading bracket: between BeginLoading and Loaded values are stored as given and nobody is told;
  // Loaded scales the fonts to the screen, turns the strip into a column and notifies once.
  void BeginLoading() { FLoading = true; }
  void Loaded();
  bool Loading() const { return FLoading; }

  // Paints one button over Rect of the painter's device. Control is the control being painted (its
  // parent gives the background under transparent and alpha skins); ImageIndex -1 = no glyph;
  // Spacing and Margin -1 = automatic.
  void DrawButton(QPainter& DC, QWidget* Control, int Spacing, int Margin, int ImageIndex, TButtonLayout Layout,
                  int TextFlags, const QString& Caption, TButtonFace Face, const QRect& Rect);

  const TFont& SelectFace(TButtonFace Face, QPoint& FaceOffset, TCustomImageList*& ImageList, QPoint& Shift) const;
  // Places glyph and caption inside Client (positions relative to the painter's device).
  void CalcButtonLayout(const QFont& font, const QRect& Client, int TextFlags, QRect& TextBounds, QPoint& GlyphPos,
                        int Spacing, int Margin, TButtonLayout Layout, int ImageIndex, TCustomImageList* ImageList,
                        const QString& Caption, const QPoint& Offset) const;

 protected:
  // The screen resolution Loaded compares PixelsPerInch with.
  virtual int ScreenPixelsPerInch() const;

 private:
  void SetFont(int index, const TFont& v);
  void SetImageList(int index, TCustomImageList* v);
  void ImageListChange();
  void UpdateStateSizes();
  void UpdateMask();
  void DrawCaption(QPainter& canvas, bool Disabled, int TextFlags, const QString& Caption, const QRect& TextRect,
                   const QRect& ClipRect, const TFont& font) const;
  void DrawFace(QImage& buffer, const QPoint& faceOffset, int W, int H, bool is32) const;
  void CopyBackgroundToImageBuffer(QImage& buffer, QPainter& DC, QWidget* Control, const QRect& Rect) const;

  TCenterPoint FCenter;
  TClientRectangle FClientRect;
  QImage FGraphics;
  QImage FMask;  // pixels of TransparentColor in an opaque skin
  TFont FFonts[5];
  QColor FFontDisabledBk{Qt::white};
  QPointer<TCustomImageList> FImages[4];
  QMetaObject::Connection FImageLinks[4];
  QColor FTransparentColor;
  int FPixelsPerInch;
  int FFacesCount = 8;
  QColor FFontShadowColor;
  int FFontShadowOffset = 1;
  bool FScaleFonts = true;
  bool FShiftWhenDown = true;
  int FFaceWidth = 0;
  int FFaceHeight = 0;
  bool FFacesInColumn = false;
  bool FLoading = false;
  int FPaintDepth = 0;
  std::vector<TqmButtonStyleChangeLink*> FLinks;
  QImage FBuffer;  // grows only: repeated paints allocate nothing
};

// Per-pixel alpha blend of Source over Dest (both 32-bit): each of blue, green, red
// becomes dest + (alpha x (source - dest)) shr 8 with the source's own alpha (not premultiplied);
// the destination's alpha byte is untouched. Out-of-range rectangles draw nothing.
void SafeAlphaBlend(const QImage& Source, QImage& Dest, const QRect& SourceRect, const QPoint& DestPoint);
// Blends one colour with one alpha over Rect of a 32-bit image; alpha 255 fills solidly.
void SafeAlphaBlend_Color(QImage& Bitmap, const QRect& Rect, const QColor& Color, int Alpha);
// Paints Control's own background and painting (not its children) into Target with its origin at (X, Y).
void WinControlPaintTo(QWidget* Control, QImage& Target, int X, int Y);

// The leave notice a control sends through its window when the mouse enters it, so that every other
// control drops a stale hot look; Source is the control that was entered.
class TqmMouseLeaveEvent : public QEvent {
 public:
  static QEvent::Type EventType();
  explicit TqmMouseLeaveEvent(QWidget* source) : QEvent(EventType()), Source(source) {}
  QWidget* Source;
};

// Delivers Message to every child of Control in index order, descending into each before going on.
void BroadcastMsg(QWidget* Control, QEvent* Message);

// A flat tool button painted by a style; Down in a group (GroupIndex not 0) shows the pressed look.
class TqmSpeedButton : public QToolButton {
  Q_OBJECT
 public:
  explicit TqmSpeedButton(QWidget* parent = nullptr);
  ~TqmSpeedButton() override;

  TqmButtonStyle* Style() const { return FStyle; }
  void SetStyle(TqmButtonStyle* value);
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int value);
  QMenu* DropDownMenu() const { return FDropDownMenu; }
  void SetDropDownMenu(QMenu* value);
  int GroupIndex() const { return FGroupIndex; }
  void SetGroupIndex(int value);
  bool Down() const { return isChecked(); }
  void SetDown(bool value) { setChecked(value); }
  bool Flat() const { return FFlat; }
  TButtonLayout Layout() const { return FLayout; }
  void SetLayout(TButtonLayout value);
  int Margin() const { return FMargin; }
  void SetMargin(int value);
  int Spacing() const { return FSpacing; }
  void SetSpacing(int value);
  bool MouseInControl() const { return FMouseInControl; }

  // The face the next paint shows.
  TButtonFace CurrentFace() const;
  // With a drop-down menu: pops it up below the button instead of clicking.
  void Click();
  void UpdateTracking();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void StyleChanged(TqmButtonStyle*) { update(); }
  void MouseEnter();
  void MouseLeave(QWidget* source);

  QPointer<TqmButtonStyle> FStyle;
  TqmButtonStyleChangeLink FStyleLink;
  int FImageIndex = -1;
  QPointer<QMenu> FDropDownMenu;
  int FGroupIndex = 0;
  bool FFlat = true;
  TButtonLayout FLayout = blGlyphLeft;
  int FMargin = -1;
  int FSpacing = 4;
  bool FMouseInControl = false;
  bool FMenuDown = false;
};

// The push button of the dialogs and pages, painted by a style; it shows the focused faces when it
// holds the focus, and the default face when it is the dialog's default button.
class TqmButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TqmButton(QWidget* parent = nullptr);
  ~TqmButton() override;

  TqmButtonStyle* qmStyle() const { return FqmStyle; }
  void SetqmStyle(TqmButtonStyle* value);
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int value);
  bool HoldFocus() const { return FHoldFocus; }
  void SetHoldFocus(bool value);  // also the tab stop
  QMenu* DropDownMenu() const { return FDropDownMenu; }
  void SetDropDownMenu(QMenu* value);
  bool DrawFocusRectangle() const { return FDrawFocusRectangle; }
  void SetDrawFocusRectangle(bool value);
  TButtonLayout Layout() const { return FLayout; }
  void SetLayout(TButtonLayout value);
  int Margin() const { return FMargin; }
  void SetMargin(int value);
  int Spacing() const { return FSpacing; }
  void SetSpacing(int value);
  bool Hot() const { return FHot; }

  TButtonFace CurrentFace() const;
  void Click();
  void UpdateTracking();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void StyleChanged(TqmButtonStyle*) { update(); }
  void MouseEnter();
  void MouseLeave(QWidget* source);

  QPointer<TqmButtonStyle> FqmStyle;
  TqmButtonStyleChangeLink FStyleLink;
  int FImageIndex = -1;
  bool FHoldFocus = true;
  QPointer<QMenu> FDropDownMenu;
  bool FDrawFocusRectangle = false;
  TButtonLayout FLayout = blGlyphLeft;
  int FMargin = -1;
  int FSpacing = 4;
  bool FHot = false;
  bool FMenuOpen = false;
};

// A panel or header that always shows one chosen face with a caption and a glyph.
class TqmStyledBox : public QWidget {
  Q_OBJECT
 public:
  explicit TqmStyledBox(QWidget* parent = nullptr);
  ~TqmStyledBox() override;

  TqmButtonStyle* qmStyle() const { return FqmStyle; }
  void SetqmStyle(TqmButtonStyle* value);
  QString Caption() const { return FCaption; }
  void SetCaption(const QString& value);
  TButtonFace Face() const { return FFace; }
  void SetFace(TButtonFace value);
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int value);
  TButtonLayout Layout() const { return FLayout; }
  void SetLayout(TButtonLayout value);
  int Margin() const { return FMargin; }
  void SetMargin(int value);  // values below -1 are refused
  int Spacing() const { return FSpacing; }
  void SetSpacing(int value);

  // Painted over the box once it is drawn (single owner).
  std::function<void(TqmStyledBox* Sender)> OnAfterPaint;

 signals:
  void mouseEntered();
  void mouseLeft();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPointer<TqmButtonStyle> FqmStyle;
  TqmButtonStyleChangeLink FStyleLink;
  QString FCaption;
  TButtonFace FFace = bfNormal;
  int FImageIndex = -1;
  TButtonLayout FLayout = blGlyphLeft;
  int FMargin = -1;
  int FSpacing = 4;
};

// Re-checks, every Timeout milliseconds while Active, the hover state of every styled button of the
// window it belongs to: a mouse that left without a leave notice leaves no hot face behind.
class TQMButtonsReset : public QObject {
  Q_OBJECT
 public:
  explicit TQMButtonsReset(QObject* owner = nullptr);
  bool Active() const { return FTimer.isActive(); }
  void SetActive(bool value);
  unsigned Timeout() const { return static_cast<unsigned>(FTimer.interval()); }
  void SetTimeout(unsigned value) { FTimer.setInterval(static_cast<int>(value)); }
  void Tick();

 private:
  QTimer FTimer;
};

}  // namespace kw
