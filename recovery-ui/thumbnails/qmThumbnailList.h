// A virtual grid of thumbnail cells with captions, check boxes and small icons. It holds only opaque
// item pointers and asks for everything it shows through events at paint time, so millions of items
// cost one pointer each and no widget.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <vector>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"

namespace kw {

class TqmCustomThumbsListView;

// The platform's stock check marks (25 images of 16 by 16).
TCustomImageList* StockCheckImages();

class TqmThumbsListViewColors {
 public:
  // PaintItem finds per-state colours by arithmetic, so this order must hold. Seven Thumb entries
  // are mirrored by seven NoThumb entries, each group laid out as border, background, selected
  // pair, focused pair, inactive background. A selected item without a thumbnail takes its
  // background from NoThumbBorder (7) plus 3, which is 10, NoThumbSelectedBk. Moving an entry in
  // one group but not the other paints wrong colours. Count must stay last because it sizes
  // FColors.
  enum Index {
    ThumbBorder, ThumbBk, ThumbSelectedBorder, ThumbSelectedBk, ThumbFocusedBorder, ThumbFocusedBk, ThumbInactiveBk,
    NoThumbBorder, NoThumbBk, NoThumbSelectedBorder, NoThumbSelectedBk, NoThumbFocusedBorder, NoThumbFocusedBk,
    NoThumbInactiveBk, TextFocusedBk, TextFocused, TextInactiveBk, TextInactive, ThumbImageFrame, Count
  };
  TqmThumbsListViewColors();
  QColor Color(int index) const { return FColors[index]; }
  void SetColor(int index, const QColor& value);
  void Assign(const TqmThumbsListViewColors& source);
  std::function<void()> OnChange;

 private:
  QColor FColors[Count];
};

class TThumbnailSize {
 public:
  int MaxHeight() const { return FValues[0]; }
  int MaxWidth() const { return FValues[1]; }
  // Values below 16 are refused.
  void SetMaxHeight(int v) { SetValue(0, v); }
  void SetMaxWidth(int v) { SetValue(1, v); }
  void Assign(const TThumbnailSize& source);
  std::function<void()> OnChange;

 private:
  void SetValue(int index, int v);
  // Height comes first and width second, so the accessors must keep indexes 0 and 1 straight.
  int FValues[2] = {128, 128};
};

// Text measurements for one item at a time, kept by the view in FTextInfo and handed to
// OnBeforePaintItemText. Lines and Extents run in parallel: PaintItem reads Extents[i] for each
// Lines[i] and moves down by its height, so no line may lack an extent.
struct TTextPaintInfo {
  int ItemIndex = -1;
  bool Expanded = false;
  TqmCustomThumbsListView* View = nullptr;
  QString Text;
  QStringList Lines;
  std::vector<QSize> Extents;
  int MaxWidth = 0;
  int TotalHeight = 0;
};

// These are bit positions, not masks, and tlvo() turns one into its bit: tlvoCheckboxes is 5 and
// gives 32, tlvoTextHCenter is 10 and gives 1024. Reordering the names changes what an options
// value means.
enum TqmThumbsListViewOption {
  tlvoGhostedSmallIcons, tlvoGhostedLargeIcons, tlvoShowSmallIconWithLarge, tlvoBkForThumbnailsOnly,
  tlvoShowIconFocus, tlvoCheckboxes, tlvoCheckboxAtTop, tlvoFramedThumbImage, tlvoDrawFocusRect,
  tlvoTextOnItemBackground, tlvoTextHCenter, tlvoCheckboxAtRight
};
using TqmThumbsListViewOptions = unsigned;
constexpr unsigned tlvo(TqmThumbsListViewOption o) { return 1u << o; }

enum TCheckType { ctNone, ctTriStateCheckBox, ctCheckBox, ctRadioButton, ctButton };
enum TCheckState {
  csUncheckedNormal, csUncheckedPressed, csCheckedNormal, csCheckedPressed, csMixedNormal, csMixedPressed
};
// Every stock kind draws the platform's own check marks; ckCustom uses CheckImages.
enum TCheckImageKind {
  ckLightCheck, ckDarkCheck, ckLightTick, ckDarkTick, ckFlat, ckXP, ckCustom, ckSystemFlat, ckSystem
};

// Parts of a cell; HitTest answers tpNowhere off every item.
enum TThumbPart { tpThumb = 0, tpCaption = 1, tpCheck = 2, tpItem = 3, tpNowhere = 4 };
// The defaults describe a miss. mousePressEvent counts on the numeric order of the parts: on an
// item, values up to tpCheck select it, while tpItem and tpNowhere clear the selection.
struct TThumbHitInfo {
  int Index = -1;
  int Part = tpNowhere;
};

// Keeps item pointers, one focused index and one selected index, and pulls the rest from its
// owner: paintEvent picks the items to show, and PaintItem raises the OnGet events for each and
// draws the answers. Mouse and keyboard handlers move the two indexes and report checks through
// OnItemChecked. The view stores no check state, so the owner must update its own before the
// repaint asks for it again.
class TqmCustomThumbsListView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  using TOnItemEvent = std::function<void(TqmCustomThumbsListView*, int, void*)>;
  using TOnGetText = std::function<void(TqmCustomThumbsListView*, int, void*, QString&)>;
  using TOnGetImage = std::function<void(TqmCustomThumbsListView*, int, void*, int&, int&)>;

  explicit TqmCustomThumbsListView(QWidget* parent = nullptr);
  ~TqmCustomThumbsListView() override;

  int AddItem(void* Item);
  void* Items(int Index) const { return FItems[Index]; }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear();
  // Calls nest and each needs its EndUpdate: while the count is above zero, paintEvent returns
  // without drawing.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();

  int FocusedIndex() const { return FFocused; }
  int SelectedIndex() const { return FSelected; }
  void SetFocusedIndex(int Index);
  void SetSelectedIndex(int Index);
  void InvalidateItem(int Index);
  void ScrollIntoView(int Index);
  TThumbHitInfo HitTest(int X, int Y);
  int GetItemPaintState(int Index) const;

  // Geometry, in viewport coordinates.
  int LineHeight() const { return FLineHeight; }
  // With the default width of 128 and text spacing of 2 this is 132; HorzRange then adds 10 on
  // each side for 152.
  int CellWidth() const { return FThumbSize.MaxWidth() + 2 * FSpacingText; }
  int CellHeight() const;
  int ColumnCount() const;
  int HorzRange() const { return CellWidth() + 2 * FSpacingHorz; }
  int VertRange() const;
  QRect ItemRect(int Index, int Part);
  // Where a picture of Size shows: centred in the picture room, shrunk (keeping its shape) so that the
  // check box never covers it.
  QRect PictureRect(int Index, QSize Size);

  TqmThumbsListViewColors& Colors() { return FColors; }
  TThumbnailSize& ThumbnailSize() { return FThumbSize; }
  TqmThumbsListViewOptions Options() const { return FOptions; }
  void SetOptions(TqmThumbsListViewOptions v);
  TCustomImageList* LargeImages() const { return FImages[0]; }
  TCustomImageList* SmallImages() const { return FImages[1]; }
  TCustomImageList* StateImages() const { return FImages[2]; }
  TCustomImageList* CheckImages() const { return FImages[3]; }
  void SetLargeImages(TCustomImageList* v) { SetImageList(0, v); }
  void SetSmallImages(TCustomImageList* v) { SetImageList(1, v); }
  void SetStateImages(TCustomImageList* v) { SetImageList(2, v); }
  void SetCheckImages(TCustomImageList* v) { SetImageList(3, v); }
  TCheckImageKind CheckImageKind() const { return FCheckImageKind; }
  void SetCheckImageKind(TCheckImageKind v);
  int TextLinesCount() const { return FTextLinesCount; }
  void SetTextLinesCount(int v);  // 1..16
  TqmButtonStyle* qmStyle() const { return FStyle; }
  void SetqmStyle(TqmButtonStyle* v);
  // Faces by index: Thumb, ThumbSelected, ThumbFocused, ThumbInactive, NoThumb, NoThumbSelected,
  // NoThumbFocused, NoThumbInactive.
  TButtonFace Face(int index) const { return FFaces[index]; }
  void SetFace(int index, TButtonFace v);
  int SpacingBorder() const { return FSpacingBorder; }
  int SpacingHorz() const { return FSpacingHorz; }
  int SpacingVert() const { return FSpacingVert; }
  int SpacingIconText() const { return FSpacingIconText; }
  int SpacingText() const { return FSpacingText; }
  void SetSpacingBorder(int v) { SetSpacing(FSpacingBorder, v); }
  void SetSpacingHorz(int v) { SetSpacing(FSpacingHorz, v); }
  void SetSpacingVert(int v) { SetSpacing(FSpacingVert, v); }
  void SetSpacingIconText(int v) { SetSpacing(FSpacingIconText, v); }
  void SetSpacingText(int v) { SetSpacing(FSpacingText, v); }
  QColor Color() const { return FColor; }
  void SetColor(const QColor& v);
  const TTextPaintInfo& TextPaintInfo() const { return FTextInfo; }

  TOnGetText OnGetItemCaption;
  std::function<void(TqmCustomThumbsListView*, int, void*, TCheckType&)> OnGetItemCheckType;
  std::function<void(TqmCustomThumbsListView*, int, void*, TCheckState&)> OnGetItemCheckState;
  // The two int references are the image and the overlay index. Both arrive as -1, and an image
  // left below zero draws nothing.
  TOnGetImage OnGetItemLargeImage, OnGetItemSmallImage, OnGetItemStateImage;
  // The handler gives a pointer, not a copy, so the image must stay alive while the item is
  // painted. A null pointer or a null image makes PaintItem fall back to the large icon.
  std::function<void(TqmCustomThumbsListView*, int, void*, const QImage*&)> OnGetItemThumbnail;
  TOnItemEvent OnItemChecked, OnFreeItem, OnBeforeDeselected, OnAfterSelected, OnBeforeDefocused, OnAfterFocused;
  // Called just before the caption is drawn. The handler may change the rectangle, which the
  // standard drawing then uses, or set the last argument to false to draw the caption itself.
  std::function<void(TqmCustomThumbsListView*, QPainter&, QRect&, int, void*, const TTextPaintInfo&, bool&)>
      OnBeforePaintItemText;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void changeEvent(QEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  // Whether the control counts as focused for painting and caption expansion.
  virtual bool ControlFocused() const { return hasFocus(); }

 private:
  void SetImageList(int index, TCustomImageList* v);
  void SetSpacing(int& field, int v);
  void MeasureLineHeight();
  void Relayout();
  void UpdateScrollRanges();
  void PrepareText(int Index);
  TCustomImageList* CheckImageSet() const;
  void PaintItem(QPainter& P, int Index, QRegion& Clip);
  void InvalidateRect(QRect R) { viewport()->update(R); }
  QRect CellOrigin(int Index) const;
  static int CheckImageIndex(int row, TCheckState cs, bool enabled);

  std::vector<void*> FItems;
  TqmThumbsListViewColors FColors;
  TThumbnailSize FThumbSize;
  TqmThumbsListViewOptions FOptions = tlvo(tlvoCheckboxes) | tlvo(tlvoTextHCenter);
  // Slots are 0 large, 1 small, 2 state and 3 check. A QPointer turns null when its list is
  // destroyed, so PaintItem's null tests skip a list that has gone.
  QPointer<TCustomImageList> FImages[4];
  QMetaObject::Connection FImageLinks[4];
  TCheckImageKind FCheckImageKind = ckSystem;
  QPointer<TqmButtonStyle> FStyle;
  TqmButtonStyleChangeLink FStyleLink;
  TButtonFace FFaces[8] = {bfNormal, bfNormal, bfNormal, bfNormal, bfNormal, bfNormal, bfNormal, bfNormal};
  int FSpacingBorder = 2, FSpacingHorz = 10, FSpacingVert = 8, FSpacingIconText = 2, FSpacingText = 2;
  int FTextLinesCount = 2;
  int FUpdateCount = 0;
  // -1 means none. The two can differ: a press on empty space clears the selection and leaves the
  // focus where it was.
  int FFocused = -1, FSelected = -1;
  int FLineHeight = 0;
  QColor FColor;
  QImage FCell;
  TTextPaintInfo FTextInfo;
};

class TqmThumbsListView : public TqmCustomThumbsListView {
 public:
  using TqmCustomThumbsListView::TqmCustomThumbsListView;
};

}  // namespace kw
