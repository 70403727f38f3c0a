/*
 * Lays out a scrollable grid of thumbnails with captions and check boxes, and tracks the focused
 * and the selected item. Every cell has the same size, so rows and columns come from plain
 * division, and ItemRect derives the parts of an item from its cell. Setters that change the
 * geometry go through Relayout, which resets the scroll ranges; the others only repaint. Caption
 * layout is held for one item at a time in FTextInfo, which PrepareText refills on demand, so code
 * that changes the font, sizes or options must set its ItemIndex to -1.
 */
#include "recovery-ui/thumbnails/qmThumbnailList.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <memory>

namespace kw {

namespace {

// Rectangles are kept as left/top/right/bottom with exclusive right and bottom edges.
QRect LTRB(int L, int T, int R, int B) { return QRect(L, T, R - L, B - T); }

QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

// The platform's stock check marks in the usual 25-image order: blank; radio buttons unchecked
// (normal, hot, pressed, disabled), checked; check boxes unchecked, checked, mixed; push buttons.
}  // namespace

// Built at the first call from the application style, so a QApplication must exist by then; later
// calls return the same list. The images are 1 blank, 8 radio buttons, 12 check boxes and 4 push
// buttons. A checked, hot check box is thus at 1 + 8 + 4 + 1 = 14.
TCustomImageList* StockCheckImages() {
  static std::unique_ptr<TCustomImageList> list;
  if (list) return list.get();
  list = std::make_unique<TCustomImageList>(16, 16);
  QStyle* style = QApplication::style();
  auto make = [&](QStyle::PrimitiveElement pe, QStyle::State on, int variant) {
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    QStyleOptionButton opt;
    opt.rect = QRect(1, 1, 14, 14);
    // Variants 0 to 3 are normal, hot, pressed and disabled; only the last one lacks
    // State_Enabled.
    opt.state = on | (variant == 3 ? QStyle::State_None : QStyle::State_Enabled);
    if (variant == 1) opt.state |= QStyle::State_MouseOver;
    if (variant == 2) opt.state |= QStyle::State_Sunken;
    style->drawPrimitive(pe, &opt, &p);
    p.end();
    list->Add(img);
  };
  QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
  blank.fill(Qt::transparent);
  list->Add(blank);
  for (auto on : {QStyle::State_Off, QStyle::State_On})
    for (int v = 0; v < 4; ++v) make(QStyle::PE_IndicatorRadioButton, on, v);
  for (auto on : {QStyle::State_Off, QStyle::State_On, QStyle::State_NoChange})
    for (int v = 0; v < 4; ++v) make(QStyle::PE_IndicatorCheckBox, on, v);
  for (int v = 0; v < 4; ++v) make(QStyle::PE_PanelButtonBevel, QStyle::State_Raised, v);
  return list.get();
}

TqmThumbsListViewColors::TqmThumbsListViewColors() {
  const QPalette pal = QApplication::palette();
  const QColor border = Rgb(0x78, 0x78, 0x68), bk = Rgb(0xDD, 0xDE, 0xBA), inactive = Rgb(0xEE, 0xEE, 0xDC);
  const QColor hl = pal.color(QPalette::Highlight);
  // Position is the colour's index, so the order here must match the index constants of the class.
  const QColor values[Count] = {border, bk, border, hl, border, hl, inactive, border, bk, border, hl, border, hl,
                                inactive, hl, pal.color(QPalette::HighlightedText), pal.color(QPalette::Button),
                                pal.color(QPalette::ButtonText), Rgb(0x80, 0x80, 0x80)};
  std::copy(values, values + Count, FColors);
}

void TqmThumbsListViewColors::SetColor(int index, const QColor& value) {
  if (index < 0 || index >= Count || FColors[index] == value) return;
  FColors[index] = value;
  if (OnChange) OnChange();
}

void TqmThumbsListViewColors::Assign(const TqmThumbsListViewColors& source) {
  std::copy(source.FColors, source.FColors + Count, FColors);
  if (OnChange) OnChange();
}

void TThumbnailSize::SetValue(int index, int v) {
  // Sides below 16 are ignored, and an unchanged value raises no event, which spares a needless
  // relayout.
  if (v < 16 || FValues[index] == v) return;
  FValues[index] = v;
  if (OnChange) OnChange();
}

void TThumbnailSize::Assign(const TThumbnailSize& source) {
  FValues[0] = source.FValues[0];
  FValues[1] = source.FValues[1];
  // Raised once after both sides are copied, so the listener never lays out with one old and one
  // new side.
  if (OnChange) OnChange();
}

TqmCustomThumbsListView::TqmCustomThumbsListView(QWidget* parent) : QAbstractScrollArea(parent) {
  FColor = palette().color(QPalette::Base);
  FColors.OnChange = [this] { viewport()->update(); };
  FThumbSize.OnChange = [this] { Relayout(); };
  // A style that is still loading sends no repaint from here; a null style does.
  FStyleLink.OnChange = [this](TqmButtonStyle* s) {
    if (!s || !s->Loading()) viewport()->update();
  };
  FTextInfo.View = this;
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::Box);
  // Qt does not erase the viewport before painting, so the paint code has to cover every pixel of
  // the exposed area.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  // The line height must be known first, because the scroll ranges depend on CellHeight.
  MeasureLineHeight();
  UpdateScrollRanges();
}

TqmCustomThumbsListView::~TqmCustomThumbsListView() {
  // Passing nullptr disconnects each image list and unregisters FStyleLink, a member of this
  // object that the style would otherwise still refer to.
  for (int i = 0; i < 4; ++i) SetImageList(i, nullptr);
  SetqmStyle(nullptr);
}

void TqmCustomThumbsListView::SetImageList(int index, TCustomImageList* v) {
  if (FImages[index] == v) return;
  QObject::disconnect(FImageLinks[index]);
  FImages[index] = v;
  if (v) FImageLinks[index] = connect(v, &TCustomImageList::Changed, viewport(), [this] { viewport()->update(); });
  viewport()->update();
}

void TqmCustomThumbsListView::SetqmStyle(TqmButtonStyle* v) {
  if (FStyle == v) return;
  if (FStyle) FStyle->UnRegisterChanges(&FStyleLink);
  FStyle = v;
  if (v) {
    v->RegisterChanges(&FStyleLink);
    connect(v, &QObject::destroyed, viewport(), [this] { viewport()->update(); });
  }
  viewport()->update();
}

void TqmCustomThumbsListView::SetOptions(TqmThumbsListViewOptions v) {
  if (FOptions == v) return;
  FOptions = v;
  // The text option decides how captions are broken, so the cached lines are dropped. The cell
  // height does not depend on the options, so a repaint is enough.
  FTextInfo.ItemIndex = -1;
  viewport()->update();
}

void TqmCustomThumbsListView::SetCheckImageKind(TCheckImageKind v) {
  if (FCheckImageKind == v) return;
  FCheckImageKind = v;
  viewport()->update();
}

void TqmCustomThumbsListView::SetFace(int index, TButtonFace v) {
  if (index < 0 || index >= 8 || FFaces[index] == v) return;
  FFaces[index] = v;
  viewport()->update();
}

void TqmCustomThumbsListView::SetTextLinesCount(int v) {
  if (v < 1 || v > 16 || v == FTextLinesCount) return;
  FTextLinesCount = v;
  Relayout();
}

// The field is one of the spacing members, changed in place. Values outside 0..127 are ignored and
// leave the old spacing standing.
void TqmCustomThumbsListView::SetSpacing(int& field, int v) {
  if (v < 0 || v > 127 || v == field) return;
  field = v;
  Relayout();
}

void TqmCustomThumbsListView::SetColor(const QColor& v) {
  FColor = v;
  viewport()->update();
}

void TqmCustomThumbsListView::MeasureLineHeight() {
  const QFontMetrics fm(font());
  // A font that reports no height for the sample text falls back to its pixel size plus 2.
  FLineHeight = fm.boundingRect(QStringLiteral("Wgy")).height() > 0 ? fm.height() : std::abs(font().pixelSize()) + 2;
  FTextInfo.ItemIndex = -1;
}

// Room for the picture, the gap and a fixed number of text lines. With a height of 96, a gap of 4,
// text spacing of 2 and two lines of 15 this is 96 + 4 + 4 + 30 = 134. An expanded caption may be
// taller than its cell.
int TqmCustomThumbsListView::CellHeight() const {
  return FThumbSize.MaxHeight() + FSpacingIconText + 2 * FSpacingText + FLineHeight * FTextLinesCount;
}

int TqmCustomThumbsListView::ColumnCount() const {
  // One gap is added to the width because n cells have only n - 1 gaps. For a width of 500, gaps
  // of 10, borders of 5 and cells of 110: (500 + 10 - 10) / 120 = 4 columns. A viewport too narrow
  // for one cell still gets one column, which also keeps the divisions by this count valid.
  const int c = (viewport()->width() + FSpacingHorz - 2 * FSpacingBorder) / (CellWidth() + FSpacingHorz);
  return std::max(1, c);
}

int TqmCustomThumbsListView::VertRange() const {
  const int C = ColumnCount();
  // Rounds up: 9 items in 4 columns give (9 + 3) / 4 = 3 rows. The sum is done in 64 bits and
  // clamped, which also turns a negative result for an empty list into 0.
  const long long rows = (static_cast<long long>(Count()) + C - 1) / C;
  const long long r = rows * (CellHeight() + FSpacingVert) + 2 * FSpacingBorder - FSpacingVert;
  return static_cast<int>(std::clamp<long long>(r, 0, INT_MAX));
}

void TqmCustomThumbsListView::UpdateScrollRanges() {
  const QSize client = viewport()->size();
  horizontalScrollBar()->setRange(0, std::max(0, HorzRange() - client.width()));
  horizontalScrollBar()->setPageStep(client.width());
  // Qt pulls the current position back into the new range, so a shrunken list does not stay
  // scrolled past its end.
  verticalScrollBar()->setRange(0, std::max(0, VertRange() - client.height()));
  verticalScrollBar()->setPageStep(client.height());
  verticalScrollBar()->setSingleStep(32);
}

void TqmCustomThumbsListView::Relayout() {
  // Indexes past the end are reset without the defocus and deselect events, as there is no item
  // left to pass to them. This happens even during an update block; only the scroll ranges and the
  // repaint wait for EndUpdate.
  if (FFocused >= Count()) FFocused = -1;
  if (FSelected >= Count()) FSelected = -1;
  FTextInfo.ItemIndex = -1;
  if (FUpdateCount > 0) return;
  UpdateScrollRanges();
  viewport()->update();
}

int TqmCustomThumbsListView::AddItem(void* Item) {
  FItems.push_back(Item);
  Relayout();
  return Count() - 1;
}

void TqmCustomThumbsListView::Clear() {
  // Selection and focus go first, while the items still exist, because the events they raise pass
  // the item pointer. OnFreeItem then sees each item before the list is emptied.
  SetSelectedIndex(-1);
  SetFocusedIndex(-1);
  for (int i = 0; i < Count(); ++i)
    if (OnFreeItem) OnFreeItem(this, i, FItems[i]);
  FItems.clear();
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
  Relayout();
}

void TqmCustomThumbsListView::EndUpdate() {
  // Only the outermost EndUpdate lays out again, and a surplus call leaves the count at 0.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Relayout();
}

void TqmCustomThumbsListView::SetFocusedIndex(int Index) {
  if (Index == FFocused || Index < -1 || Index >= Count()) return;
  if (FFocused >= 0) {
    if (OnBeforeDefocused) OnBeforeDefocused(this, FFocused, FItems[FFocused]);
    // Done while FFocused still names the old item, since InvalidateItem covers the area below an
    // item only for the focused one. The new item is likewise invalidated after the assignment.
    InvalidateItem(FFocused);
  }
  FFocused = Index;
  if (Index >= 0) {
    InvalidateItem(Index);
    ScrollIntoView(Index);
    if (OnAfterFocused) OnAfterFocused(this, Index, FItems[Index]);
  }
}

// Selection is kept apart from focus but follows the same order: the old item's event comes before
// the change, the new item's after it. An index of -1 clears the selection; one out of range or
// unchanged raises no event.
void TqmCustomThumbsListView::SetSelectedIndex(int Index) {
  if (Index == FSelected || Index < -1 || Index >= Count()) return;
  if (FSelected >= 0) {
    if (OnBeforeDeselected) OnBeforeDeselected(this, FSelected, FItems[FSelected]);
    InvalidateItem(FSelected);
  }
  FSelected = Index;
  if (Index >= 0) {
    InvalidateItem(Index);
    ScrollIntoView(Index);
    if (OnAfterSelected) OnAfterSelected(this, Index, FItems[Index]);
  }
}

int TqmCustomThumbsListView::GetItemPaintState(int Index) const {
  // Bit 1 is selected, bit 2 focused item, bit 4 control without focus. A selected and focused
  // item gives 3, or 7 once the control loses the focus.
  return (ControlFocused() ? 0 : 4) | (Index == FFocused ? 2 : 0) | (Index == FSelected ? 1 : 0);
}

// The cell in viewport coordinates: item 9 in 4 columns is in row 2, column 1. The top is computed
// in 64 bits and held to half the int range, so that offsets added later cannot overflow.
QRect TqmCustomThumbsListView::CellOrigin(int Index) const {
  const int C = ColumnCount();
  const int left = (CellWidth() + FSpacingHorz) * (Index % C) + FSpacingBorder - horizontalScrollBar()->value();
  const long long top = static_cast<long long>(Index / C) * (CellHeight() + FSpacingVert) + FSpacingBorder -
                        verticalScrollBar()->value();
  return QRect(left, static_cast<int>(std::clamp<long long>(top, INT_MIN / 2, INT_MAX / 2)), CellWidth(), CellHeight());
}

QRect TqmCustomThumbsListView::ItemRect(int Index, int Part) {
  const QRect cell = CellOrigin(Index);
  const int W = CellWidth(), MH = FThumbSize.MaxHeight(), MW = FThumbSize.MaxWidth(), ST = FSpacingText;
  const bool onBk = FOptions & tlvo(tlvoTextOnItemBackground);
  const int L0 = cell.left() + (W - MW) / 2 - ST;
  const QRect thumb(L0, cell.top(), MW + 2 * ST, onBk ? CellHeight() : MH);
  // Returned before PrepareText, so asking for the thumb or the check part neither calls
  // OnGetItemCaption nor replaces the cached text.
  if (Part == tpThumb) return thumb;
  TCustomImageList* checks = CheckImageSet();
  QRect check;
  if (checks) {
    const int cw = checks->Width(), ch = checks->Height();
    const int x = (FOptions & tlvo(tlvoCheckboxAtRight)) ? thumb.x() + thumb.width() - ST - cw : thumb.x() + ST;
    const int y = (FOptions & tlvo(tlvoCheckboxAtTop)) ? thumb.y() + ST : thumb.y() + thumb.height() - ST - ch;
    // Set whether or not tlvoCheckboxes is on, so callers test that option themselves. Without an
    // image list the rectangle stays null.
    check = QRect(x, y, cw, ch);
  }
  if (Part == tpCheck) return check;
  PrepareText(Index);
  const int top = cell.top() + MH + ST + FSpacingIconText;
  // Uses the real text height and not the cell's, which is how an expanded caption comes to reach
  // below its cell.
  const int bottom = top + FTextInfo.TotalHeight + ST;
  QRect caption;
  if (onBk) {
    int L = cell.left() + (W - MW) / 2, R = L + MW;
    // On the item background a check box at the bottom shares the space with the text, so the
    // caption gives way on that side.
    if ((FOptions & tlvo(tlvoCheckboxes)) && !(FOptions & tlvo(tlvoCheckboxAtTop)) && checks) {
      if (FOptions & tlvo(tlvoCheckboxAtRight))
        R = std::min(R, check.x());
      else
        L = std::max(L, check.x() + check.width() + ST);
    }
    caption = LTRB(L, top, R, bottom);
  } else {
    // The caption is as wide as its longest line and centred, up to the full cell. In a cell of
    // 110 a width of 60 starts 25 from the left.
    const int tw = FTextInfo.MaxWidth + 2 * ST;
    caption = tw < W ? LTRB(cell.left() + (W - tw) / 2, top, cell.left() + (W - tw) / 2 + tw, bottom)
                     : LTRB(cell.left(), top, cell.left() + W, bottom);
  }
  if (Part == tpCaption) return caption;
  return thumb.united(caption);
}

QRect TqmCustomThumbsListView::PictureRect(int Index, QSize Size) {
  const QRect thumb = ItemRect(Index, tpThumb);
  QRect room(thumb.left() + FSpacingText, thumb.top() + FSpacingText, FThumbSize.MaxWidth(), FThumbSize.MaxHeight());
  const QRect check = ItemRect(Index, tpCheck);
  // The picture's room ends where the check box begins. QRect edges are inclusive, hence the + 1
  // and - 1.
  if ((FOptions & tlvo(tlvoCheckboxes)) && check.isValid()) {
    if (FOptions & tlvo(tlvoCheckboxAtTop))
      room.setTop(std::max(room.top(), check.bottom() + 1));
    else
      room.setBottom(std::min(room.bottom(), check.top() - 1));
  }
  // Pictures are only ever shrunk: 200 x 100 in a room of 120 x 90 becomes 120 x 60. The lower
  // bound of 1 x 1 guards the scaling when the check box leaves no room.
  if (Size.width() > room.width() || Size.height() > room.height())
    Size = Size.scaled(room.size().expandedTo(QSize(1, 1)), Qt::KeepAspectRatio);
  return QRect(thumb.left() + (thumb.width() - Size.width()) / 2, room.top() + (room.height() - Size.height()) / 2,
               Size.width(), Size.height());
}

TThumbHitInfo TqmCustomThumbsListView::HitTest(int X, int Y) {
  TThumbHitInfo info;
  const long long row =
      (static_cast<long long>(verticalScrollBar()->value()) + Y - FSpacingBorder) / (CellHeight() + FSpacingVert);
  const int column = std::max(0, (horizontalScrollBar()->value() + X - FSpacingBorder) / (CellWidth() + FSpacingHorz));
  // A point right of the last column yields an item of the next row; the rectangle test below
  // turns that down, as it does for points in the gaps.
  const long long item = row * ColumnCount() + column;
  if (item < 0 || item >= Count()) return info;
  const int i = static_cast<int>(item);
  const QPoint p(X, Y);
  if (!ItemRect(i, tpItem).contains(p)) return info;
  info.Index = i;
  if (ItemRect(i, tpThumb).contains(p)) {
    // The check box lies inside the thumb, so it is tested within this branch.
    info.Part = ((FOptions & tlvo(tlvoCheckboxes)) && ItemRect(i, tpCheck).contains(p)) ? tpCheck : tpThumb;
  } else if (ItemRect(i, tpCaption).contains(p)) {
    info.Part = tpCaption;
  } else {
    // What remains is the part of the joined rectangle that neither holds, such as the space
    // beside a narrow caption.
    info.Part = tpItem;
  }
  return info;
}

void TqmCustomThumbsListView::InvalidateItem(int Index) {
  if (Index < 0 || Index >= Count()) return;
  InvalidateRect(ItemRect(Index, tpItem).adjusted(-FSpacingHorz, -FSpacingVert, FSpacingHorz, FSpacingVert));
  const int C = ColumnCount();
  // An expanded caption reaches into the next row.
  if (Index == FFocused) {
    // With no item directly below, everything down to the viewport's bottom edge is redrawn
    // instead.
    if (Index + C < Count()) {
      InvalidateRect(ItemRect(Index + C, tpItem).adjusted(-FSpacingHorz, -FSpacingVert, FSpacingHorz, FSpacingVert));
    } else {
      const QRect r = ItemRect(Index, tpItem);
      InvalidateRect(LTRB(r.left() - FSpacingHorz, r.top(), r.right() + 1 + FSpacingHorz, viewport()->height()));
    }
  } else if (FFocused >= 0 && Index - C == FFocused) {
    InvalidateRect(ItemRect(FFocused, tpItem).adjusted(-FSpacingHorz, -FSpacingVert, FSpacingHorz, FSpacingVert));
  }
}

void TqmCustomThumbsListView::ScrollIntoView(int Index) {
  if (Index < 0 || Index >= Count()) return;
  const QRect r = ItemRect(Index, tpItem).adjusted(-FSpacingBorder, -FSpacingBorder, FSpacingBorder, FSpacingBorder);
  const QSize client = viewport()->size();
  auto fit = [](QScrollBar* bar, int lo, int hi, int size) {
    // Taking the smaller value keeps the start visible when the item is larger than the view. For
    // a view of 300, an item at 250..400 scrolls by 100, but one at 50..450 scrolls by 50 and not
    // by 150.
    if (hi > size) bar->setValue(bar->value() + std::min(hi - size, lo));
    else if (lo < 0) bar->setValue(bar->value() + lo);
  };
  fit(verticalScrollBar(), r.top(), r.top() + r.height(), client.height());
  fit(horizontalScrollBar(), r.left(), r.left() + r.width(), client.width());
}

TCustomImageList* TqmCustomThumbsListView::CheckImageSet() const {
  // May be null when no custom list has been set; ItemRect checks for that.
  if (FCheckImageKind == ckCustom) return FImages[3];
  return StockCheckImages();
}

void TqmCustomThumbsListView::PrepareText(int Index) {
  const bool expanded = Index == FFocused && ControlFocused();
  QString text;
  // The caption is asked for on every call, even on a cache hit, because a changed text is
  // detected by comparing it.
  if (OnGetItemCaption) OnGetItemCaption(this, Index, FItems[Index], text);
  if (FTextInfo.ItemIndex == Index && FTextInfo.Expanded == expanded && FTextInfo.Text == text) return;
  FTextInfo.ItemIndex = Index;
  FTextInfo.Expanded = expanded;
  FTextInfo.Text = text;
  QString norm = text;
  // Pairs are replaced before single returns, or each pair would count as two line breaks.
  norm.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar('\r'), QChar('\n'));
  QStringList lines = norm.isEmpty() ? QStringList() : norm.split(QChar('\n'));
  const QFontMetrics fm(font());
  const int avail = CellWidth() - 2 * FSpacingText;
  // Characters of s that fit the width; at least one, so that a too narrow cell still makes progress.
  auto fitting = [&](const QString& s) {
    int n = 0;
    while (n < s.size() && fm.horizontalAdvance(s.left(n + 1)) <= avail) ++n;
    return std::max(1, n);
  };
  if (!(FOptions & tlvo(tlvoTextOnItemBackground))) {
    // An expanded caption wraps fully: the rest of a long line is inserted after it and examined
    // in the next pass. If 10 characters fit, 25 become 10, 10 and 5. A single character wider
    // than the cell stays as it is, so the loop ends.
    if (expanded) {
      for (int i = 0; i < lines.size(); ++i) {
        if (fm.horizontalAdvance(lines[i]) <= avail) continue;
        const int n = fitting(lines[i]);
        if (n >= lines[i].size()) continue;
        lines.insert(i + 1, lines[i].mid(n));
        lines[i].truncate(n);
      }
    } else {
      while (lines.size() > 2) lines[1] += QStringLiteral("\r\n") + lines.takeAt(2);
      // A collapsed caption keeps at most two entries. What does not fit in the first moves to the
      // front of the second, which is not cut here: 25 characters with room for 10 become 10 and
      // 15.
      if (!lines.isEmpty() && fm.horizontalAdvance(lines[0]) > avail) {
        const int n = fitting(lines[0]);
        if (n < lines[0].size()) {
          const QString rest = lines[0].mid(n);
          lines[0].truncate(n);
          if (lines.size() > 1)
            lines[1] = rest + QStringLiteral("\r\n") + lines[1];
          else
            lines.append(rest);
        }
      }
    }
  }
  FTextInfo.Lines = lines;
  FTextInfo.Extents.clear();
  FTextInfo.MaxWidth = 0;
  FTextInfo.TotalHeight = 0;
  for (const QString& l : lines) {
    // An empty line still takes up a line's height, so blank lines in a caption keep their place.
    const QSize ext = l.isEmpty() ? QSize(0, FLineHeight) : QSize(fm.horizontalAdvance(l), fm.height());
    FTextInfo.Extents.push_back(ext);
    FTextInfo.MaxWidth = std::max(FTextInfo.MaxWidth, ext.width());
    FTextInfo.TotalHeight += ext.height();
  }
}

}  // namespace kw
