/*
 * Draws a disk as a strip with one bar per partition and scrolls it when the bars need more room.
 * The expected order is Clear, AddItem for each partition, then Arrange, which sorts the items,
 * assigns rows and stores each place as a fraction of the disk. ItemRect turns these fractions
 * into pixels for the current size and scroll position, and both painting and hit testing go
 * through it, so they agree. Changes to fonts, the item picture or bar sizes run through
 * UpdateContentHeight, which renews the scroll ranges and the size asked of the layout.
 */
#include "recovery-ui/devices/KWDiskLayout.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {

// Header colours by kind: NTFS and the rest, FAT 32, FAT 16, FAT 12.
const QColor HeaderColors[4][2] = {{QColor(120, 156, 214), QColor(52, 86, 150)},
                                   {QColor(120, 196, 120), QColor(44, 120, 52)},
                                   {QColor(226, 186, 96), QColor(170, 116, 20)},
                                   {QColor(214, 132, 132), QColor(150, 52, 52)}};

// Rounds half to even, as the bars were always placed.
int RoundEven(double V) { return int(std::nearbyint(V)); }

}  // namespace

TKWDiskLayout::TKWDiskLayout(QWidget* Parent) : QAbstractScrollArea(Parent) {
  // Takes focus by Tab as well as by click, which the arrow keys need to reach keyPressEvent.
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  viewport()->setMouseTracking(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  horizontalScrollBar()->setSingleStep(16);
  verticalScrollBar()->setSingleStep(10);
  QPalette P = palette();
  P.setColor(QPalette::Base, Qt::white);
  setPalette(P);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  resize(200, 80);
  UpdateContentHeight();
}

TKWDiskLayout::~TKWDiskLayout() = default;

void TKWDiskLayout::Clear(int64_t DiskSize) {
  FItems.clear();
  // Reopens the list for AddItem. Until the next Arrange no bar is painted or hit, and the content
  // counts as one row high.
  FArranged = false;
  // Arrange divides by this size, so only a positive value may replace it.
  if (DiskSize > 0) FDiskSize = DiskSize;
  UpdateContentHeight();
}

void TKWDiskLayout::AddItem(uint8_t Kind, const QString& Caption, const QString& Hint, int64_t Start, int64_t Count,
                            int32_t ImageIndex) {
  if (FArranged) return;
  TKWDiskLayoutItem I;
  I.Kind = Kind;
  I.Caption = Caption;
  I.Hint = Hint;
  I.Start = Start;
  I.Count = Count;
  I.ImageIndex = ImageIndex;
  FItems.push_back(std::move(I));
}

void TKWDiskLayout::Arrange() {
  // Start ascending; the longer first among equal starts, so that the shorter stacks below it.
  std::stable_sort(FItems.begin(), FItems.end(), [](const TKWDiskLayoutItem& A, const TKWDiskLayoutItem& B) {
    return A.Start != B.Start ? A.Start < B.Start : A.Count > B.Count;
  });
  // Each entry is the end, exclusive, of the last bar on that row. As the items come by start, a
  // row is free once its end is not past the new start. With (start, count) of (0, 100), (50, 20)
  // and (100, 50), the first takes row 0, the second finds 100 > 50 and opens row 1, and the third
  // fits row 0 again, since bars that merely touch may share a row.
  std::vector<int64_t> RowEnds;
  for (TKWDiskLayoutItem& I : FItems) {
    size_t Row = 0;
    while (Row < RowEnds.size() && RowEnds[Row] > I.Start) ++Row;
    if (Row == RowEnds.size()) RowEnds.push_back(0);
    RowEnds[Row] = I.Start + I.Count;
    I.Row = int32_t(Row);
    // Fractions do not depend on the widget's size, so a resize needs no new arrangement. On a
    // disk of 1000 sectors an item at 250 with 250 sectors spans 0.25 to 0.5.
    I.StartFraction = double(I.Start) / double(FDiskSize);
    I.EndFraction = double(I.Start + I.Count) / double(FDiskSize);
  }
  // Set before the height is computed, because UpdateContentHeight looks at the rows only when
  // arranged.
  FArranged = true;
  UpdateContentHeight();
}

int TKWDiskLayout::BodyHeight() const {
  // Caption, two hint lines, the margins and the bottom border must fit.
  const QFontMetrics M(font());
  QFont Bold = font();
  Bold.setBold(true);
  // A picture taller than the bold text raises every bar, including those whose item shows no
  // picture, so that all rows keep one height.
  const int Line = std::max(QFontMetrics(Bold).height(), FItemImage.isNull() ? 0 : FItemImage.height());
  // With margin 2, border 6 and both fonts 18 high this needs 4 + 18 + 36 + 6 + 2 = 66, which wins
  // over an item height of 60.
  const int Need = 2 * FMargin + Line + 2 * M.height() + FItemBorderWidth + 2;
  return std::max(FItemHeight, Need);
}

// Run this after any change that affects row count or row height. An empty view still counts one
// row. The extra 4 pixels leave 2 above the first row, matching the offset in ItemRect, and 2
// below the last: two rows of 60 + 15 need 154.
void TKWDiskLayout::UpdateContentHeight() {
  int Rows = 1;
  if (FArranged)
    for (const TKWDiskLayoutItem& I : FItems) Rows = std::max(Rows, I.Row + 1);
  FContentHeight = (BodyHeight() + FItemHeaderHeight) * Rows + 4;
  UpdateScrollRanges();
  updateGeometry();
  viewport()->update();
}

QSize TKWDiskLayout::sizeHint() const {
  const int Frame = 2 * frameWidth();
  return QSize(MinimumContentWidth() + Frame,
               FContentHeight + Frame + (FNeedsHBar ? horizontalScrollBar()->sizeHint().height() : 0));
}

QSize TKWDiskLayout::minimumSizeHint() const {
  // Up to three rows of bars show whole; more rows scroll.
  const int Frame = 2 * frameWidth();
  // Deliberately narrower than MinimumContentWidth, by FItemHeight: with a gutter of 120 it is 135
  // against 195 before the frame. A view squeezed below the latter gets a horizontal scroll bar.
  return QSize(Gutter() + FItemHeaderHeight + Frame,
               std::min(FContentHeight, 3 * (BodyHeight() + FItemHeaderHeight) + 4) + Frame +
                   (FNeedsHBar ? horizontalScrollBar()->sizeHint().height() : 0));
}

int TKWDiskLayout::MinimumContentWidth() const {
  // The gutter and room for a bar's caption.
  return Gutter() + FItemHeaderHeight + FItemHeight;
}

int TKWDiskLayout::Gutter() const {
  // A width of zero switches the gutter off, however long the caption is.
  if (FGutterWidth <= 0) return 0;
  return std::max(FGutterWidth, fontMetrics().horizontalAdvance(FCaption) + FItemBorderWidth + 2 * FMargin);
}

void TKWDiskLayout::UpdateScrollRanges() {
  const QSize V = viewport()->size();
  // setRange pulls the current position back into the new range, so shrinking content cannot leave
  // the view scrolled past its end.
  verticalScrollBar()->setRange(0, std::max(0, FContentHeight - V.height()));
  verticalScrollBar()->setPageStep(std::max(1, V.height()));
  horizontalScrollBar()->setRange(0, std::max(0, MinimumContentWidth() - V.width()));
  horizontalScrollBar()->setPageStep(std::max(1, V.width()));
  // The height asked for includes the horizontal bar only while the view is too narrow for a bar.
  const bool NeedsHBar = width() - 2 * frameWidth() < MinimumContentWidth();
  if (NeedsHBar != FNeedsHBar) {
    FNeedsHBar = NeedsHBar;
    updateGeometry();
  }
}

// The gutter scrolls along with the bars, so this falls below Gutter() and can turn negative.
int TKWDiskLayout::AreaLeft() const { return Gutter() - horizontalScrollBar()->value(); }

int TKWDiskLayout::AreaRight() const {
  const int W = viewport()->width();
  const int Range = MinimumContentWidth();
  // In a narrow view the area keeps its minimum width and moves with the scroll position: a
  // viewport of 150 with a minimum of 195, scrolled fully by 45, ends at 150.
  return W < Range ? Range - horizontalScrollBar()->value() : W;
}

QRect TKWDiskLayout::ItemRect(const TKWDiskLayoutItem& I) const {
  const int Left = AreaLeft(), Right = AreaRight();
  const int W = Right - Left;
  const int Top = (FItemHeaderHeight + BodyHeight()) * I.Row - verticalScrollBar()->value() + 2;
  const int Bottom = Top + FItemHeaderHeight + BodyHeight();
  // With an area from 120 to 920, fractions 0.25 and 0.5 give 320 and 520. A bar ending where the
  // next starts rounds to the same pixel, so neither a gap nor an overlap appears between them.
  const int X0 = RoundEven(W * I.StartFraction) + Left;
  int X1 = RoundEven(W * I.EndFraction) + Left;
  if (X1 - X0 < 4) X1 = X0 + 4;  // every bar stays visible
  // QRect takes inclusive corners, hence the two subtractions.
  return QRect(QPoint(X0, Top), QPoint(X1 - 1, Bottom - 1));
}

int TKWDiskLayout::ItemAt(const QPoint& Point) const {
  if (!FArranged || Point.x() <= AreaLeft()) return -1;
  // Narrow bars widened by ItemRect can overlap on a row; the one earlier in the sorted order then
  // answers.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (ItemRect(FItems[i]).contains(Point)) return int(i);
  return -1;
}

void TKWDiskLayout::paintEvent(QPaintEvent*) {
  QPainter P(viewport());
  // The viewport's automatic background is off, so whatever gutter and disk area leave free gets
  // its colour here.
  P.fillRect(viewport()->rect(), palette().color(QPalette::Base));
  const int H = std::min(FContentHeight, viewport()->height());
  const int HPos = horizontalScrollBar()->value();
  // Gutter: the disk's picture above its caption.
  if (FGutterWidth > 0) {
    const QRect G(-HPos, 0, Gutter(), H);
    QLinearGradient Grad(G.topLeft(), G.bottomLeft());
    Grad.setColorAt(0, QColor(246, 248, 252));
    Grad.setColorAt(1, QColor(214, 223, 238));
    P.fillRect(G, Grad);
    P.setPen(QColor(160, 174, 200));
    P.drawLine(G.topRight(), G.bottomRight());
    const QPixmap Pic = DevicePicture(FImageIndex, 32);
    const QFontMetrics M(font());
    const int TextH = M.height();
    const int Block = Pic.height() + FMargin + TextH;
    // Centres picture and caption, but never starts above half a border when the view is too low
    // for both.
    const int Y = std::max(FItemBorderWidth / 2, (H - Block) / 2);
    P.drawPixmap(G.left() + (G.width() - Pic.width()) / 2, Y, Pic);
    P.setPen(Qt::black);
    const QRect TextR(G.left() + FItemBorderWidth / 2, Y + Pic.height() + FMargin, G.width() - FItemBorderWidth, TextH);
    P.drawText(TextR, Qt::AlignHCenter | Qt::AlignVCenter, M.elidedText(FCaption, Qt::ElideRight, TextR.width()));
  }
  // The disk area.
  int Left = AreaLeft();
  const int Right = AreaRight();
  QRect Area(QPoint(Left, 0), QPoint(Right - 1, H - 1));
  P.fillRect(Area, QColor(236, 240, 247));
  P.setPen(QColor(190, 200, 218));
  P.drawRect(Area.adjusted(0, 0, -1, -1));
  Area.adjust(0, 2, 0, -2);
  // Before Arrange the items have no rows or fractions yet, so the empty disk area is all there is
  // to draw.
  if (!FArranged || Left >= Right) return;
  QFont Bold = font();
  Bold.setBold(true);
  for (TKWDiskLayoutItem& I : FItems) {
    const QRect R = ItemRect(I);
    I.Bounds = R;
    const QRect Header(R.left(), R.top(), R.width(), FItemHeaderHeight);
    // Kinds above 3 share the last pair of colours, which keeps the index inside the table.
    const auto& C = HeaderColors[std::min<int>(I.Kind, 3)];
    QLinearGradient HG(Header.topLeft(), Header.bottomLeft());
    HG.setColorAt(0, C[0]);
    HG.setColorAt(1, C[1]);
    // Keeps bars that are scrolled partly away, or that reach past the end of the disk, from
    // drawing over the gutter and the frame.
    P.setClipRect(Area);
    P.fillRect(Header, HG);
    QRect Body(R.left(), R.top() + FItemHeaderHeight, R.width(), R.height() - FItemHeaderHeight);
    Body = Body.intersected(Area);
    if (Body.isEmpty()) {
      P.setClipping(false);
      continue;
    }
    QLinearGradient BG(Body.topLeft(), Body.bottomLeft());
    BG.setColorAt(0, QColor(255, 255, 255));
    BG.setColorAt(1, QColor(222, 230, 244));
    P.fillRect(Body, BG);
    P.setPen(C[1]);
    P.drawRect(QRect(R.left(), R.top(), R.width() - 1, R.height() - 1));
    QRect Text = Body.adjusted(FItemBorderWidth, 0, -FItemBorderWidth, -FItemBorderWidth).intersected(Area);
    if (!Text.isEmpty()) {
      P.setClipRect(Text);
      const QFontMetrics BM(Bold);
      // The index only decides whether a picture shows; every item that has one gets the same
      // FItemImage.
      const bool Image = I.ImageIndex >= 0 && !FItemImage.isNull();
      const int Line = std::max(BM.height(), Image ? FItemImage.height() : 0);
      int CapLeft = Text.left() + FMargin;
      if (Image) {
        P.drawPixmap(Text.left() + FMargin, Text.top() + FMargin + (Line - FItemImage.height()) / 2, FItemImage);
        CapLeft = Text.left() + FItemImage.width() + 2 * FMargin;
      }
      const QRect Cap(CapLeft, Text.top() + FMargin, std::max(0, Text.right() - CapLeft), Line);
      P.setFont(Bold);
      P.setPen(Qt::black);
      P.drawText(Cap, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 BM.elidedText(I.Caption, Qt::ElideRight, Cap.width()));
      P.setFont(font());
      const QFontMetrics M(font());
      int Y = Cap.bottom() + 1;
      // BodyHeight reserves room for two hint lines; further ones are cut by the clip rectangle.
      // Carriage returns are removed, so texts with either line ending look alike.
      for (const QString& L : I.Hint.split(QLatin1Char('\n'))) {
        const QString Line1 = QString(L).remove(QLatin1Char('\r'));
        const QRect LR(Text.left() + FMargin, Y, Text.width() - FMargin, M.height());
        P.drawText(LR, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   M.elidedText(Line1, Qt::ElideRight, LR.width()));
        Y += M.height();
      }
    }
    P.setClipping(false);
  }
}

void TKWDiskLayout::resizeEvent(QResizeEvent* Event) {
  QAbstractScrollArea::resizeEvent(Event);
  UpdateScrollRanges();
}

// One wheel notch is 120 and moves 10 pixels; Ctrl multiplies that by the system's wheel lines. A
// Delta of -240 gives -2 steps and moves down by 20, or by 60 with Ctrl and 3 lines.
bool TKWDiskLayout::DoMouseWheel(int Delta, bool Ctrl) {
  if (!verticalScrollBar()->isVisible()) return false;
  int Steps = Delta / 120;
  if (Ctrl) Steps *= QApplication::wheelScrollLines();
  const int Old = verticalScrollBar()->value();
  const int New = std::max(0, Old - 10 * Steps);
  verticalScrollBar()->setValue(New);
  // Read back from the bar, which limits the value to its range. At either end nothing moves, and
  // the false makes wheelEvent ignore the event, so that an enclosing scroll area can take it.
  if (verticalScrollBar()->value() == Old) return false;
  viewport()->update();
  return true;
}

void TKWDiskLayout::wheelEvent(QWheelEvent* Event) {
  if (DoMouseWheel(Event->angleDelta().y(), Event->modifiers() & Qt::ControlModifier))
    Event->accept();
  else
    Event->ignore();
}

void TKWDiskLayout::keyPressEvent(QKeyEvent* Event) {
  QScrollBar* H = horizontalScrollBar();
  QScrollBar* V = verticalScrollBar();
  switch (Event->key()) {
    case Qt::Key_Left: H->setValue(H->value() - H->singleStep()); break;
    case Qt::Key_Right: H->setValue(H->value() + H->singleStep()); break;
    case Qt::Key_Up: V->setValue(std::max(0, V->value() - V->singleStep())); break;
    case Qt::Key_Down: V->setValue(V->value() + V->singleStep()); break;
    // Leaves before the accept below, so the base class decides about keys not handled here.
    default: QAbstractScrollArea::keyPressEvent(Event); return;
  }
  viewport()->update();
  Event->accept();
}

void TKWDiskLayout::mousePressEvent(QMouseEvent* Event) {
  setFocus(Qt::MouseFocusReason);
  QAbstractScrollArea::mousePressEvent(Event);
}

bool TKWDiskLayout::viewportEvent(QEvent* Event) {
  if (Event->type() == QEvent::ToolTip) {
    auto* Help = static_cast<QHelpEvent*>(Event);
    // The viewport's events arrive here with viewport coordinates, which is what ItemAt expects.
    const int i = ItemAt(Help->pos());
    if (i >= 0) {
      const TKWDiskLayoutItem& I = FItems[size_t(i)];
      QToolTip::showText(Help->globalPos(), I.Caption + QStringLiteral(",\n") + I.Hint, viewport());
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QAbstractScrollArea::viewportEvent(Event);
}

void TKWDiskLayout::changeEvent(QEvent* Event) {
  QAbstractScrollArea::changeEvent(Event);
  // Text heights feed into BodyHeight, so a new font can change the height of every row.
  if (Event->type() == QEvent::FontChange) UpdateContentHeight();
}

void TKWDiskLayout::SetCaption(const QString& Value) {
  FCaption = Value;
  // A longer caption can widen the gutter and with it the minimum width: at 130 pixels of text it
  // grows from 120 to 130 + 6 + 4 = 140. Row heights do not depend on it.
  UpdateScrollRanges();
  updateGeometry();
  viewport()->update();
}

void TKWDiskLayout::SetImageIndex(int Value) {
  FImageIndex = Value;
  viewport()->update();
}

void TKWDiskLayout::SetItemImage(const QPixmap& Value) {
  FItemImage = Value;
  UpdateContentHeight();
}

void TKWDiskLayout::SetGutterWidth(int Value) {
  FGutterWidth = std::max(0, Value);
  UpdateScrollRanges();
  viewport()->update();
}

void TKWDiskLayout::SetItemHeaderHeight(int Value) {
  // Negative sizes count as zero, here and in the setters that follow.
  FItemHeaderHeight = std::max(0, Value);
  UpdateContentHeight();
}

void TKWDiskLayout::SetItemHeight(int Value) {
  FItemHeight = std::max(0, Value);
  UpdateContentHeight();
}

void TKWDiskLayout::SetItemBorderWidth(int Value) {
  FItemBorderWidth = std::max(0, Value);
  UpdateContentHeight();
}

void TKWDiskLayout::SetMargin(int Value) {
  FMargin = std::max(0, Value);
  UpdateContentHeight();
}

}  // namespace kw::drisket
