// Painting and input of the thumbnail grid.
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWheelEvent>
#include <algorithm>

#include "recovery-ui/thumbnails/qmThumbnailList.h"

namespace kw {

namespace {

// initFrom must come first: it sets the option's rect to the whole widget, and the next assignment
// replaces that with R.
void DrawFocusRect(QPainter& P, const QRect& R, QWidget* w) {
  QStyleOptionFocusRect opt;
  opt.initFrom(w);
  opt.rect = R;
  w->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &P, w);
}

}  // namespace

// Paints one item and takes the area it covered out of Clip, which paintEvent shares across its
// loop. The cell is composed in FCell and copied out in one step, while the caption goes straight
// to P. Positions inside FCell are relative to part0, so rectangles in viewport coordinates are
// shifted by its top left corner.
void TqmCustomThumbsListView::PaintItem(QPainter& P, int Index, QRegion& Clip) {
  using C = TqmThumbsListViewColors;
  void* item = FItems[Index];
  const bool focused = ControlFocused();
  const QRect part0 = ItemRect(Index, tpThumb);
  const QImage* thumb = nullptr;
  if (OnGetItemThumbnail) OnGetItemThumbnail(this, Index, item, thumb);
  if (thumb && thumb->isNull()) thumb = nullptr;
  const bool bkOnly = (FOptions & tlvo(tlvoBkForThumbnailsOnly)) && !thumb;
  // State: 0 plain, 1 selected, 2 focused, 3 inactive (selected item of an unfocused control).
  int state = 0;
  if (focused) state = Index == FFocused ? 2 : Index == FSelected ? 1 : 0;
  else state = Index == FSelected ? 3 : 0;
  const int base = thumb ? C::ThumbBorder : C::NoThumbBorder;
  // Offsets from base, indexed by state. The inactive state has no border colour of its own, so
  // both tables give 6 there and the border matches the background.
  static const int kBkOffset[4] = {1, 3, 5, 6};
  static const int kBorderOffset[4] = {0, 2, 4, 6};
  const QColor bk = bkOnly ? FColor : FColors.Color(base + kBkOffset[state]);
  const QColor border = FColors.Color(base + kBorderOffset[state]);

  // 1-2: background and face, composed offscreen.
  if (FCell.size() != part0.size()) FCell = QImage(part0.size(), QImage::Format_RGB32);
  FCell.fill(bk);
  QPainter B(&FCell);
  const int W = part0.width(), MH = FThumbSize.MaxHeight();
  if (FStyle) {
    // Faces 0 to 3 serve thumbnails and 4 to 7 the rest, in state order: a focused item without a
    // thumbnail takes 4 + 2 = 6, NoThumbFocused.
    const int face = bkOnly ? 0 : (thumb ? 0 : 4) + state;
    FStyle->DrawButton(B, nullptr, -1, -1, -1, blGlyphLeft, 0, QString(), FFaces[face], FCell.rect());
  }
  // 3: thumbnail or large icon.
  auto ghosted = [&](TqmThumbsListViewOption o) { return (FOptions & tlvo(o)) && (state == 1 || state == 2); };
  if (thumb) {
    const QRect pic = PictureRect(Index, thumb->size()).translated(-part0.topLeft());
    B.drawImage(pic, *thumb);
    if (FOptions & tlvo(tlvoFramedThumbImage)) {
      B.setPen(FColors.Color(C::ThumbImageFrame));
      B.setBrush(Qt::NoBrush);
      // The right and bottom lines fall at x + width and y + height, so the frame lies just
      // outside the picture: one covering columns 10 to 109 gets lines at 9 and 110.
      B.drawRect(pic.x() - 1, pic.y() - 1, pic.width() + 1, pic.height() + 1);
    }
  } else if (LargeImages()) {
    int image = -1, overlay = -1;
    if (OnGetItemLargeImage) OnGetItemLargeImage(this, Index, item, image, overlay);
    if (image >= 0) {
      TCustomImageList* l = LargeImages();
      // Ghosting applies to states 1 and 2, so the selected item of an unfocused control keeps
      // solid icons. Opacity goes back to 1.0 afterwards, or the later layers would fade too.
      B.setOpacity(ghosted(tlvoGhostedLargeIcons) ? 0.5 : 1.0);
      B.drawImage((W - l->Width()) / 2, FSpacingText + (MH - l->Height()) / 2, l->Image(image));
      if (overlay >= 0) B.drawImage((W - l->Width()) / 2, FSpacingText + (MH - l->Height()) / 2, l->Image(overlay));
      B.setOpacity(1.0);
    }
  }
  // 4: small and state images.
  if (SmallImages() && (thumb || (FOptions & tlvo(tlvoShowSmallIconWithLarge)))) {
    int image = -1, overlay = -1;
    if (OnGetItemSmallImage) OnGetItemSmallImage(this, Index, item, image, overlay);
    if (image >= 0) {
      B.setOpacity(ghosted(tlvoGhostedSmallIcons) ? 0.5 : 1.0);
      B.drawImage(W - 3 - SmallImages()->Width(), 2, SmallImages()->Image(image));
      B.setOpacity(1.0);
    }
  }
  if (StateImages()) {
    int image = -1, overlay = -1;
    if (OnGetItemStateImage) OnGetItemStateImage(this, Index, item, image, overlay);
    if (image >= 0) {
      const int y = (FOptions & tlvo(tlvoCheckboxAtTop)) ? FCell.height() - 2 - StateImages()->Height() : 2;
      StateImages()->Draw(B, 2, y, image);
    }
  }
  // 5: check mark.
  TCustomImageList* checks = CheckImageSet();
  if ((FOptions & tlvo(tlvoCheckboxes)) && checks) {
    TCheckType type = ctCheckBox;
    TCheckState cs = csUncheckedNormal;
    if (OnGetItemCheckType) OnGetItemCheckType(this, Index, item, type);
    if (OnGetItemCheckState) OnGetItemCheckState(this, Index, item, cs);
    if (type != ctNone) {
      const int row = type == ctRadioButton ? 1 : type == ctButton ? 2 : 0;
      const int image = CheckImageIndex(row, cs, isEnabled());
      const QRect r = ItemRect(Index, tpCheck).translated(-part0.topLeft());
      checks->Draw(B, r.x(), r.y(), image);
    }
  }
  // 6: border and focus.
  if (!bkOnly && !FStyle) {
    B.setPen(state == 3 ? FColors.Color(base + 6) : border);
    B.setBrush(Qt::NoBrush);
    B.drawRect(0, 0, W - 1, FCell.height() - 1);
  }
  if ((FOptions & tlvo(tlvoShowIconFocus)) && focused && Index == FFocused)
    DrawFocusRect(B, FCell.rect().adjusted(1, 1, -1, -1), this);
  B.end();

  // 7: copy and clip out.
  const QRect part1 = ItemRect(Index, tpCaption);
  P.setClipRegion(Clip);
  P.drawImage(part0.topLeft(), FCell);
  // Taking the cell out of Clip stops later items and the closing fill in paintEvent from painting
  // over it. When text lies on the item background the caption area stays in, because the caption
  // still has to be drawn there.
  Clip -= (FOptions & tlvo(tlvoTextOnItemBackground)) ? QRegion(part0).subtracted(part1) : QRegion(part0);
  P.setClipRegion(Clip);

  // 8: caption.
  if (part1.width() <= 2 * FSpacingText || part1.height() <= 2 * FSpacingText) return;
  QColor textBk = FColor, text = palette().color(QPalette::Text);
  if (Index == FFocused && Index == FSelected) {
    textBk = FColors.Color(focused ? C::TextFocusedBk : C::TextInactiveBk);
    text = FColors.Color(focused ? C::TextFocused : C::TextInactive);
  }
  QRect R = part1;
  bool defaultDraw = true;
  if (OnBeforePaintItemText) OnBeforePaintItemText(this, P, R, Index, item, FTextInfo, defaultDraw);
  if (defaultDraw) {
    if (!(FOptions & tlvo(tlvoTextOnItemBackground))) P.fillRect(R, textBk);
    P.setPen(text);
    P.setFont(font());
    const QFontMetrics fm(font());
    int y = R.top();
    const int flags = Qt::TextSingleLine | Qt::AlignVCenter |
                      ((FOptions & tlvo(tlvoTextHCenter)) ? Qt::AlignHCenter : Qt::AlignLeft);
    const QRect lineBox = R.adjusted(FSpacingText, 0, -FSpacingText, 0);
    for (int i = 0; i < FTextInfo.Lines.size(); ++i) {
      QString line = FTextInfo.Lines[i];
      line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
      const int h = FTextInfo.Extents[i].height();
      P.drawText(QRect(lineBox.left(), y, lineBox.width(), h), flags,
                 fm.elidedText(line, Qt::ElideRight, lineBox.width()));
      y += h;
    }
    if ((FOptions & tlvo(tlvoDrawFocusRect)) && focused && Index == FFocused) DrawFocusRect(P, R, this);
  }
  Clip -= QRegion(part1);
  P.setClipRegion(Clip);
}

// Each check state owns four columns; a disabled control uses the first of them and an enabled one
// the third. An enabled, checked check box is row 0, column 2 * 4 + 2 = 10, image 13; disabled, it
// is column 8, image 16. Results go up to 24, the last of the 25 stock images.
int TqmCustomThumbsListView::CheckImageIndex(int row, TCheckState cs, bool enabled) {
  static const int table[3][24] = {
      {12, 12, 9, 10, 12, 12, 11, 11, 16, 16, 13, 14, 16, 16, 15, 15, 20, 20, 17, 18, 20, 20, 19, 19},
      {4, 4, 1, 2, 4, 4, 3, 3, 8, 8, 5, 6, 8, 8, 7, 7, 20, 20, 17, 18, 20, 20, 19, 19},
      {24, 24, 21, 22, 24, 24, 23, 23, 24, 24, 21, 22, 24, 24, 23, 23, 20, 20, 17, 18, 20, 20, 19, 19}};
  // The view tracks no press of its own, so the "pressed" column is never taken.
  return table[row][static_cast<int>(cs) * 4 + (enabled ? 2 : 0)];
}

// Items are painted in ascending order and each takes its area out of clip, so where two overlap
// the lower index wins. What is left at the end is filled as background.
void TqmCustomThumbsListView::paintEvent(QPaintEvent* e) {
  if (FUpdateCount > 0) return;
  QPainter P(viewport());
  QRegion clip = e->region();
  const int n = Count();
  if (n > 0) {
    const int C = ColumnCount(), rowH = CellHeight() + FSpacingVert, vpos = verticalScrollBar()->value();
    // Starts at or before the first row that shows. With cells 140 high, rows of 148, border 2,
    // scroll position 500 and 4 columns, (500 - 2 - 140) / 148 = 2, so first is 8. The intersects
    // test below drops items that need no painting.
    long long first = std::max(0LL, static_cast<long long>((vpos - FSpacingBorder - CellHeight()) / rowH) * C);
    // The focused item's caption can expand, so it may reach into view from a row before first;
    // the loop then starts at that item.
    if (FFocused >= 0 && FFocused < first && ItemRect(FFocused, tpItem).bottom() >= 0) first = FFocused;
    // Rounds up to count a partly visible row. With the same numbers and a viewport 600 high, (600
    // + 500 - 2 + 147) / 148 = 8 rows, so last is 32, one item past those rows.
    const long long rows = (static_cast<long long>(viewport()->height()) + vpos - FSpacingBorder + rowH - 1) / rowH;
    const long long last = std::min(rows * C, static_cast<long long>(n - 1));
    for (long long i = first; i <= last; ++i) {
      if (clip.isEmpty()) break;
      if (clip.intersects(ItemRect(static_cast<int>(i), tpItem))) PaintItem(P, static_cast<int>(i), clip);
    }
  }
  P.setClipRegion(clip);
  P.fillRect(viewport()->rect(), FColor);
}

void TqmCustomThumbsListView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  Relayout();
  ScrollIntoView(FFocused);
}

void TqmCustomThumbsListView::scrollContentsBy(int, int) { viewport()->update(); }

void TqmCustomThumbsListView::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) {
    MeasureLineHeight();
    Relayout();
  }
  QAbstractScrollArea::changeEvent(e);
}

void TqmCustomThumbsListView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  InvalidateItem(FFocused);
}

void TqmCustomThumbsListView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  InvalidateItem(FFocused);
}

void TqmCustomThumbsListView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  const QPoint p = e->position().toPoint();
  const TThumbHitInfo hit = HitTest(p.x(), p.y());
  if (hit.Index >= 0 && hit.Part <= tpCheck) {
    SetSelectedIndex(hit.Index);
    SetFocusedIndex(hit.Index);
    if (e->button() == Qt::LeftButton && hit.Part == tpCheck) {
      if (OnItemChecked) OnItemChecked(this, hit.Index, FItems[hit.Index]);
      InvalidateItem(hit.Index);
    }
  } else {
    SetSelectedIndex(-1);
  }
}

void TqmCustomThumbsListView::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click already came as a press; swallowing the double click keeps it
  // from acting twice, so each click on a check box toggles once however fast they come.
  e->accept();
}

void TqmCustomThumbsListView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

void TqmCustomThumbsListView::wheelEvent(QWheelEvent* e) {
  const int dy = e->angleDelta().y();
  QScrollBar* bar = verticalScrollBar();
  const int old = bar->value();
  if (dy != 0) bar->setValue(old + (dy > 0 ? -32 : 32));
  if (bar->value() == old) QAbstractScrollArea::wheelEvent(e);
}

// Works out a target N from the focused index F, which is -1 when nothing is focused, then moves
// focus and selection together if N is valid. ColumnCount must be at least 1, since it is a
// divisor here.
void TqmCustomThumbsListView::keyPressEvent(QKeyEvent* e) {
  const int F = FFocused, C = ColumnCount(), n = Count();
  const int perPage = std::max(1, viewport()->height() / (CellHeight() + FSpacingVert));
  int N = F;
  switch (e->key()) {
    case Qt::Key_Space:
      if (F >= 0) {
        if (OnItemChecked) OnItemChecked(this, F, FItems[F]);
        InvalidateItem(F);
      }
      return;
    case Qt::Key_Left: if (F > 0) N = F - 1; break;
    case Qt::Key_Right: N = F + 1; break;
    case Qt::Key_Up: if (F >= C) N = F - C; break;
    case Qt::Key_Down:
      // With nothing focused, Down goes to item 0. If the cell below is past the end but a further
      // row exists, it goes to the last item: with 10 items in 4 columns, 7 goes to 9, while 9
      // stays.
      if (F < 0) N = 0;
      else if (F + C < n) N = F + C;
      else if ((n - 1) / C != F / C) N = n - 1;
      break;
    case Qt::Key_Home: N = 0; break;
    case Qt::Key_End: N = n - 1; break;
    case Qt::Key_PageUp:
      // Going above the top keeps the column: with 4 columns and 2 rows a page, 6 gives -2 and
      // lands on 6 % 4 = 2.
      N = F - std::max(1, C * perPage);
      if (N < 0) N = F % C;
      break;
    case Qt::Key_PageDown:
      N = F + C * perPage;
      if (N >= n) {
        N = n - 1;
        // Avoids ending right of the starting column: with 10 items, 4 columns and 2 rows a page,
        // 4 gives 12, is cut to 9 (column 1) and steps back to 8 (column 0).
        if (F >= 0 && N % C > F % C) N -= N % C - F % C;
      }
      break;
    default:
      QAbstractScrollArea::keyPressEvent(e);
      return;
  }
  // Catches targets the cases leave unchecked, such as Right on the last item or Home in an empty
  // list.
  if (N != F && N >= 0 && N < n) {
    SetFocusedIndex(N);
    SetSelectedIndex(N);
  }
}

}  // namespace kw
