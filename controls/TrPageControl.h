/*
 * Holds a set of tab sheets, gives each one a place in a strip and draws that strip along the
 * upper or lower edge. Layout results and mouse states are kept in the sheets themselves, and the
 * two classes are friends so that each can reach the other's private part. paintEvent only reads
 * these stored values, so measuring and placing must be finished before a repaint. Tab rectangles
 * are kept in control coordinates, while the strip is drawn in an image of its own, and
 * StripOffset() converts between the two. Descendants change the look by overriding the virtual
 * hooks that paintEvent calls in a fixed order.
 */
#pragma once
// A page control that lays out and paints its own tab strip: normal or angled tabs on top or at the
// bottom, a close cross per tab, scroll buttons when the tabs do not fit, hover tracking. All strip
// painting goes through virtual hooks so that a descendant can restyle it.
#include <QColor>
#include <QEvent>
#include <QPointer>
#include <QVector>
#include <QWidget>

#include <functional>
#include <stdexcept>

#include "controls/KWGraphics.h"

class QPainter;

namespace kw {

class TTrPageControl;

// Only trpcNormal can be drawn by the platform style; trpcAngled tabs are drawn by hand even when
// themes are in use.
enum TTrPageControlStyle { trpcNormal, trpcAngled };
enum TTrTabPosition { ttpTop, ttpBottom };

// Edges as the strip arithmetic uses them: Right and Bottom lie just outside the area.
struct TTabRect {
  // All four edges start equal, so a fresh rectangle has no area and IsEmpty() holds. A sheet that
  // has not been placed is therefore skipped by the drawing code.
  int Left = -1, Top = -1, Right = -1, Bottom = -1;
  // No +1 is needed, because Right is outside: Left 10 and Right 60 cover columns 10 to 59, which
  // is 50 columns.
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  // Reversed edges count as empty too, so a rectangle shrunk past zero needs no extra test.
  bool IsEmpty() const { return Left >= Right || Top >= Bottom; }
  // Compares the raw edges, so two empty rectangles with different edges are not equal.
  bool operator==(const TTabRect&) const = default;
};

// States of tabs, close crosses and scroll buttons.
constexpr unsigned char tsNormal = 0, tsPressed = 1, tsHot = 2, tsDisabled = 3;

// The re-fit request the active sheet posts when its window moves or resizes.
constexpr int WM_TRPAGECONTROL_REFIT = 1124;

class EListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One page and the data for its tab. The sheet is the page widget itself, while its tab is no
// widget at all but is painted by the control from the values stored here.
class TTrTabSheet : public QWidget {
  Q_OBJECT
  friend class TTrPageControl;

 public:
  // The page control may be left out, so code that goes through FPageControl has to allow for
  // null.
  explicit TTrTabSheet(TTrPageControl* pageControl = nullptr);
  ~TTrTabSheet() override;

  TTrPageControl* PageControl() const { return FPageControl; }
  void SetPageControl(TTrPageControl* value);
  QString Caption() const { return FCaption; }
  void SetCaption(const QString& value);
  int PageIndex() const;
  void SetPageIndex(int value);

  // A negative index means no image in any state: DrawTab tests this index first and looks at the
  // highlight and disabled ones only when it is 0 or more.
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int value);
  // Replaces ImageIndex while the tab is hot and Tracking is on. If it is negative the hot tab
  // shows no image, but the image's width stays reserved, so the caption does not jump.
  int HighlightImageIndex() const { return FHighlightImageIndex; }
  void SetHighlightImageIndex(int value);
  // Works like HighlightImageIndex, but for a tab in the tsDisabled state.
  int DisabledImageIndex() const { return FDisabledImageIndex; }
  void SetDisabledImageIndex(int value);
  bool ShowCloseButton() const { return FShowCloseButton; }
  void SetShowCloseButton(bool value);
  bool TabVisible() const { return FTabVisible; }
  void SetTabVisible(bool value);

  bool ParentButtonColors() const { return FParentButtonColors; }
  void SetParentButtonColors(bool value);
  bool UsePageControlColors() const { return FUsePageControlColors; }
  void SetUsePageControlColors(bool value);
  // Fill of the active tab. With Tracking off it fills the inactive tabs as well, and the three
  // colours below go unused in DrawTab.
  QColor Color() const { return FColor; }
  void SetColor(const QColor& value);
  // Also fills the active tab when that tab is disabled.
  QColor InactiveColor() const { return FInactiveColor; }
  void SetInactiveColor(const QColor& value);
  QColor HighlightColor() const { return FHighlightColor; }
  void SetHighlightColor(const QColor& value);
  QColor InactiveHighlightColor() const { return FInactiveHighlightColor; }
  void SetInactiveHighlightColor(const QColor& value);
  // Close-cross colours; they only take effect at the next paint.
  QColor ButtonColor, ButtonColorHighlight, ButtonBorderShadow, ButtonBorderHighlight,
      ButtonBorderHighlighted, ButtonXColor, ButtonXHighlight, ButtonXDisabled;

  // Asked before the sheet closes; the owner may keep it open.
  std::function<void(QObject*, bool& canClose)> OnCloseQuery;

  // Layout results kept for painting and hit testing.
  TTabRect TabRect() const { return FTabRect; }
  // DrawTab gives only tsHot and tsDisabled a look of their own; tsPressed is painted like
  // tsNormal.
  unsigned char TabState() const { return FTabState; }
  // Kept apart from the tab's state, so the cross can be hot or pressed on its own. Here tsPressed
  // does show, as a sunken frame.
  unsigned char CloseState() const { return FCloseState; }
  int ContentWidth() const { return FContentWidth; }

  // Asks OnCloseQuery and frees the sheet when it may close; a disabled sheet stays.
  void DoClose();

 signals:
  void shown();
  void hidden();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void ApplyButtonColors();
  void ApplyPageControlColors();
  void SetTabState(unsigned char value);
  void SetCloseState(unsigned char value);
  void PostRefit();

  // Null while the sheet belongs to no page control.
  TTrPageControl* FPageControl = nullptr;
  QString FCaption;
  int FImageIndex = -1, FHighlightImageIndex = -1, FDisabledImageIndex = -1;
  bool FShowCloseButton = false;
  bool FTabVisible = true;
  bool FParentButtonColors = true;
  bool FUsePageControlColors = true;
  QColor FColor, FInactiveColor, FHighlightColor, FInactiveHighlightColor;
  // In control coordinates. It stays empty until a layout pass writes it, and paintEvent shifts a
  // copy into the strip, never this field.
  TTabRect FTabRect;
  int FContentWidth = 0;
  unsigned char FTabState = tsNormal;
  unsigned char FCloseState = tsNormal;
};

// Owns the layout, the mouse state and the painting of the strip. A setter that changes the size
// of tabs has to bring the rectangles up to date, since paintEvent does no measuring and would
// draw the old places.
class TTrPageControl : public QWidget {
  Q_OBJECT
  friend class TTrTabSheet;

 public:
  enum THitZone { hzTab, hzCloseButton, hzRightScroll, hzLeftScroll, hzNothing };
  enum TMouseAction { maMove, maDown, maUp };

  explicit TTrPageControl(QWidget* parent = nullptr);
  ~TTrPageControl() override;

  // Whether the platform's themed look is in use at all (the desktop's style); StandardUI asks for it.
  static bool ThemesActive();
  // The flag is static, so one call applies to every page control in the program.
  static void SetThemesActive(bool value);

  int TabHeight() const { return FTabHeight; }
  void SetTabHeight(int value);
  TTrPageControlStyle Style() const { return FStyle; }
  void SetStyle(TTrPageControlStyle value);
  TTrTabPosition TabPosition() const { return FTabPosition; }
  void SetTabPosition(TTrTabPosition value);
  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* value);
  TTrTabSheet* ActivePage() const { return FActivePage; }
  void SetActivePage(TTrTabSheet* page);
  int TabTextImageSpace() const { return FTabTextImageSpace; }
  void SetTabTextImageSpace(int value);
  int TabTextCloseBtnSpace() const { return FTabTextCloseBtnSpace; }
  void SetTabTextCloseBtnSpace(int value);
  int TabActiveSpace() const { return FTabActiveSpace; }
  void SetTabActiveSpace(int value);
  int TabBorderSpace() const { return FTabBorderSpace; }
  void SetTabBorderSpace(int value);
  int TabBorderWidth() const { return FTabBorderWidth; }
  void SetTabBorderWidth(int value);  // 0..10
  int TabActiveRaise() const { return FTabActiveRaise; }
  void SetTabActiveRaise(int value);
  // Underlines the caption of a hot tab. DrawTab tests it separately from Tracking, so it works
  // with Tracking off as well.
  bool UnderlinedTracking() const { return FUnderlinedTracking; }
  void SetUnderlinedTracking(bool value);
  // When off, hot and disabled tabs keep the plain colour and the plain image.
  bool Tracking() const { return FTracking; }
  void SetTracking(bool value);
  bool ActivePageBold() const { return FActivePageBold; }
  void SetActivePageBold(bool value);
  bool StandardUI() const { return FStandardUI; }
  void SetStandardUI(bool value);
  QColor Color() const { return FColor; }
  void SetColor(const QColor& value);

  // Colours of the classic look.
  QColor BorderShadow() const { return FBorderShadow; }
  void SetBorderShadow(const QColor& value);
  QColor BorderHighlight() const { return FBorderHighlight; }
  void SetBorderHighlight(const QColor& value);
  QColor ScrollColor() const { return FScrollColor; }
  void SetScrollColor(const QColor& value);
  QColor ScrollColorHighlight() const { return FScrollColorHighlight; }
  void SetScrollColorHighlight(const QColor& value);
  QColor ScrollArrowColor() const { return FScrollArrowColor; }
  void SetScrollArrowColor(const QColor& value);
  QColor ScrollArrowDisabled() const { return FScrollArrowDisabled; }
  void SetScrollArrowDisabled(const QColor& value);
  QColor ScrollArrowColorHighlight() const { return FScrollArrowColorHighlight; }
  void SetScrollArrowColorHighlight(const QColor& value);
  QColor ScrollBorderColor() const { return FScrollBorderColor; }
  void SetScrollBorderColor(const QColor& value);
  QColor ScrollBorderColorHighlight() const { return FScrollBorderColorHighlight; }
  void SetScrollBorderColorHighlight(const QColor& value);
  QColor ScrollBorderColorHighlighted() const { return FScrollBorderColorHighlighted; }
  void SetScrollBorderColorHighlighted(const QColor& value);
  QColor TabInactiveColor() const { return FTabInactiveColor; }
  void SetTabInactiveColor(const QColor& value);
  QColor TabHighlightColor() const { return FTabHighlightColor; }
  void SetTabHighlightColor(const QColor& value);
  QColor TabInactiveHighlightColor() const { return FTabInactiveHighlightColor; }
  void SetTabInactiveHighlightColor(const QColor& value);

  // QVector::value returns a null pointer for an index out of range, so callers test the result
  // instead of checking the index first.
  TTrTabSheet* GetPage(int index) const { return FPages.value(index); }
  // Counts sheets whose tab is hidden too, so loops over the strip must still test TabVisible().
  int GetPageCount() const { return static_cast<int>(FPages.size()); }
  void SelectNextPage();
  void SelectPrevPage();

  // Layout state, for painting and for callers that need the strip's geometry.
  int FirstVisibleTab() const { return FFirstVisible; }
  bool ScrollButtonsVisible() const { return FScrollVisible; }
  unsigned char RightScrollState() const { return FRightScrollState; }
  unsigned char LeftScrollState() const { return FLeftScrollState; }
  TTrTabSheet* GetTabAt(int x, int y) const;
  THitZone GetHitZone(int x, int y) const;
  void ScrollTabs(int direction);
  void MeasureTabs();
  void RecalcTabs();
  void InvalidateTabs();

  // Painting hooks; the base versions draw the classic or themed look.
  virtual bool NeedsTabGap() const;
  virtual int GetCloseButtonSize() const;
  // The rectangle is already in strip coordinates, so an override must not subtract StripOffset()
  // again.
  virtual void DrawTab(QPainter& canvas, const TTabRect& tabRect, TTrTabSheet* sheet);
  virtual void DrawScrollButton(QPainter& canvas, const TTabRect& rect, int direction, unsigned char state);
  // Called first, on an image whose pixels are not yet set. An override has to cover the whole
  // rectangle, or leftovers show between the tabs.
  virtual void DrawTabsBackground(QPainter& canvas, const TTabRect& rect);
  // Receives two painters because the border crosses both surfaces: the page area is drawn
  // straight on the widget, the edge facing the page goes into the strip image.
  virtual void DrawPageBorder(QPainter& pageCanvas, QPainter& stripCanvas, int stripHeight);
  virtual void DrawTabsBottomLine(QPainter& canvas, int stripHeight);
  // Answers in control coordinates, unlike the rectangle DrawTab receives; DrawCloseButton does
  // the shift. An empty result means no cross is drawn.
  virtual void GetCloseButtonRect(const TTrTabSheet* sheet, TTabRect& rect) const;

  // Drawing helpers the hooks share (also for descendants).
  void DrawCloseButton(QPainter& canvas, TTrTabSheet* sheet);
  // A filled triangle in the painter's pen colour pointing in direction (+1 right, -1 left).
  static void DrawArrow(QPainter& canvas, const TTabRect& rect, int direction);
  // Right and Bottom are painted here, against the usual rule of TTabRect, so callers pass both
  // reduced by one.
  static void DrawBevel(QPainter& canvas, const TTabRect& rect, int width, const QColor& topLeft,
                        const QColor& bottomRight);

 signals:
  void activePageChanged();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Both the control's own wish and the program-wide flag must be on.
  bool UsesThemes() const { return FStandardUI && ThemesActive(); }
  // The border line on the page side is part of the strip: with the defaults it is 1 + 20 = 21
  // rows high.
  int StripHeight() const { return FTabBorderWidth + FTabHeight; }
  // Offset that moves a tab rectangle of bottom tabs into strip coordinates.
  int StripOffset() const;

 private:
  void InsertPage(TTrTabSheet* sheet);
  void RemovePage(TTrTabSheet* sheet);
  void MovePage(TTrTabSheet* sheet, int index);
  void UpdateSheetBounds(TTrTabSheet* sheet);
  void MeasureTab(TTrTabSheet* sheet);
  void LayoutTabs();
  void SetTabRect(TTrTabSheet* sheet, int x, bool placed);
  int AdvanceOf(const TTrTabSheet* sheet) const;
  int FirstTabVisibleIndex() const;
  int LastTabVisibleIndex() const;
  bool AnyTabVisible() const;
  void UpdateMouseState(int x, int y, bool force, TMouseAction action);
  void SetScrollState(bool right, unsigned char value);
  void ChangeTabsMetric(int& field, int value);
  void ChangeShape();
  void ApplyTabColours();
  void SetColour(QColor& field, const QColor& value);
  QFont TabFont(const TTrTabSheet* sheet) const;

  static bool FThemesActive;
  QVector<TTrTabSheet*> FPages;
  // A plain pointer, as are the entries of FPages and FLastSheet. None of them turns null by
  // itself, so a sheet must be taken out of all three before it is gone.
  TTrTabSheet* FActivePage = nullptr;
  // A QPointer turns null when the list is destroyed, so the control may outlive its images; it
  // has to be tested before each use.
  QPointer<TCustomImageList> FImages;
  int FTabHeight = 20;
  TTrPageControlStyle FStyle = trpcNormal;
  TTrTabPosition FTabPosition = ttpTop;
  // TabActiveSpace is added to the left inset of the active tab only, so its caption starts
  // further in than the others.
  int FTabTextImageSpace = 2, FTabTextCloseBtnSpace = 2, FTabActiveSpace = 4, FTabBorderSpace = 2;
  int FTabBorderWidth = 1, FTabActiveRaise = 2;
  bool FUnderlinedTracking = false, FTracking = true, FActivePageBold = false, FStandardUI = true;
  QColor FColor, FBorderShadow, FBorderHighlight, FScrollColor, FScrollColorHighlight, FScrollArrowColor,
      FScrollArrowDisabled, FScrollArrowColorHighlight, FScrollBorderColor, FScrollBorderColorHighlight,
      FScrollBorderColorHighlighted, FTabInactiveColor, FTabHighlightColor, FTabInactiveHighlightColor;

  int FFirstVisible = 0;
  bool FScrollVisible = false;
  unsigned char FRightScrollState = tsNormal, FLeftScrollState = tsNormal;
  THitZone FLastZone = hzNothing;
  TTrTabSheet* FLastSheet = nullptr;
  bool FMouseCaptured = false;
  // Starts at a point outside the control, so no tab lies under it before the first mouse event.
  QPoint FMousePos{-1, -1};
  bool FDestroying = false;
};

}  // namespace kw
