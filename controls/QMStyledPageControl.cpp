/*
 * Paints a tabbed page control with assignable button styles in place of the base class's drawing.
 * Each Draw override picks the style for its part and passes it a rectangle and a face. Where no
 * style is set, tabs, scroll buttons and page border fall back to the base class, and the strip
 * background to a plain colour. The styles are held by guarded pointers and not owned, so one
 * freed elsewhere reads as null at the next repaint.
 */
#include "controls/QMStyledPageControl.h"

#include <QPainter>

namespace kw {

namespace {

// Right and bottom are exclusive: (0, 0, 10, 5) becomes 10 wide and 5 high.
QRect ToQRect(int left, int top, int right, int bottom) { return QRect(left, top, right - left, bottom - top); }

}  // namespace

TQMStyledPageControl::TQMStyledPageControl(QWidget* parent)
    : TTrPageControl(parent), FTabsBkColor(palette().color(QPalette::Button)) {
  // The callbacks are in place before a setter can register a link, so a change inside a linked
  // style repaints the control.
  for (auto& link : FLinks) link.OnChange = [this](TqmButtonStyle*) { update(); };
}

TQMStyledPageControl::~TQMStyledPageControl() {
  // Assigning null unregisters each link. The styles were given the addresses of FLinks, which
  // dies with this object, so a style that lives longer must not keep them.
  SetActiveTabStyle(nullptr);
  SetTabStyle(nullptr);
  SetScrollBtnStyle(nullptr);
  SetBorderStyle(nullptr);
  SetTabsBkStyle(nullptr);
}

void TQMStyledPageControl::SetLinkedStyle(QPointer<TqmButtonStyle>& field, TqmButtonStyle* value,
                                          TqmButtonStyleChangeLink& link) {
  if (value == field) return;
  if (field) {
    field->UnRegisterChanges(&link);
    disconnect(field, nullptr, this, nullptr);
  }
  field = value;
  if (value) {
    value->RegisterChanges(&link);
    // A freed style reads nil from then on: the inherited look returns.
    connect(value, &QObject::destroyed, this, [this] { update(); });
  }
  update();
}

void TQMStyledPageControl::SetTabsBkStyle(TqmButtonStyle* value) {
  if (value == FTabsBkStyle) return;
  if (FTabsBkStyle) disconnect(FTabsBkStyle, nullptr, this, nullptr);
  FTabsBkStyle = value;
  // No FLinks entry is used here, as the other styles take all four; after the assignment, the
  // signal watched is the style's destruction.
  if (value) connect(value, &QObject::destroyed, this, [this] { update(); });
  update();
}

void TQMStyledPageControl::SetTabsBkColor(const QColor& value) {
  if (value == FTabsBkColor) return;
  FTabsBkColor = value;
  update();
}

void TQMStyledPageControl::SetCloseButton(const QImage& value) {
  // DrawCloseFace reads scan lines as QRgb, which needs this 32-bit format.
  FCloseButton = value.isNull() ? QImage() : value.convertToFormat(QImage::Format_ARGB32);
  // The cross's size is part of every tab's width.
  MeasureTabs();
  RecalcTabs();
  update();
}

TButtonFace TQMStyledPageControl::StateToFace(unsigned char state) {
  switch (state) {
    case tsPressed:
      return bfPressed;
    case tsHot:
      return bfHot;
    case tsDisabled:
      return bfDisabled;
    default:
      return bfNormal;
  }
}

bool TQMStyledPageControl::NeedsTabGap() const { return false; }

int TQMStyledPageControl::GetCloseButtonSize() const {
  // A strip 64 pixels wide gives faces of 16. MeasureTab reserves this same size, so the tab has
  // room for the face that is drawn.
  return FCloseButton.isNull() ? TTrPageControl::GetCloseButtonSize() : FCloseButton.width() / 4;
}

void TQMStyledPageControl::DrawTab(QPainter& canvas, const TTabRect& r, TTrTabSheet* sheet) {
  const bool active = sheet == ActivePage();
  TqmButtonStyle* style = active ? FActiveTabStyle.data() : FTabStyle.data();
  if (!style) {
    TTrPageControl::DrawTab(canvas, r, sheet);
    return;
  }
  const int margin =
      TabBorderWidth() + TabBorderSpace() + TabTextImageSpace() + (active ? TabActiveSpace() : 0);
  style->DrawButton(canvas, this, TabTextImageSpace(), margin, sheet->ImageIndex(), blGlyphLeft, 0, sheet->Caption(),
                    StateToFace(sheet->TabState()), ToQRect(r.Left, r.Top, r.Right, r.Bottom + 1));
  if (!sheet->ShowCloseButton()) return;
  if (FCloseButton.isNull())
    DrawCloseButton(canvas, sheet);
  else
    DrawCloseFace(canvas, sheet);
}

void TQMStyledPageControl::DrawCloseFace(QPainter& canvas, TTrTabSheet* sheet) {
  TTabRect r;
  GetCloseButtonRect(sheet, r);
  if (r.IsEmpty()) return;
  const int w = FCloseButton.width() / 4;
  // A strip narrower than four pixels has no whole face to copy.
  if (w <= 0) return;
  int index = 0;
  switch (sheet->CloseState()) {
    case tsHot:
      index = 1;
      break;
    case tsPressed:
      index = 2;
      break;
    case tsDisabled:
      index = 3;
      break;
    default:
      break;
  }
  QImage face = FCloseButton.copy(index * w, 0, w, w);
  // Drawn transparently: the strip's bottom-left colour is see-through, as is any transparent pixel.
  const QRgb key = FCloseButton.pixel(0, FCloseButton.height() - 1) | 0xff000000u;
  // Alpha is forced on in both the key and the pixel, so the match is by colour alone.
  for (int y = 0; y < face.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(face.scanLine(y));
    for (int x = 0; x < face.width(); ++x)
      if ((line[x] | 0xff000000u) == key) line[x] = 0;
  }
  // The button's rectangle is in control coordinates, while the strip's canvas starts at
  // StripOffset, which is 0 for top tabs.
  canvas.drawImage(r.Left, r.Top - StripOffset(), face);
}

void TQMStyledPageControl::DrawScrollButton(QPainter& canvas, const TTabRect& r, int direction, unsigned char state) {
  if (r.IsEmpty()) return;
  if (!FScrollBtnStyle) {
    TTrPageControl::DrawScrollButton(canvas, r, direction, state);
    return;
  }
  FScrollBtnStyle->DrawButton(canvas, this, 0, -1, -1, blGlyphLeft, 0, QString(), StateToFace(state),
                              ToQRect(r.Left, r.Top, r.Right + 1, r.Bottom + 1));
  // Set after the face is drawn, so the arrow lands on top of it; hot and pressed share the
  // highlight colour.
  canvas.setPen(state == tsNormal     ? ScrollArrowColor()
                : state == tsDisabled ? ScrollArrowDisabled()
                                      : ScrollArrowColorHighlight());
  DrawArrow(canvas, r, direction);
}

void TQMStyledPageControl::DrawTabsBackground(QPainter& canvas, const TTabRect& r) {
  if (FTabsBkStyle)
    FTabsBkStyle->DrawButton(canvas, this, 0, 0, -1, blGlyphLeft, 0, QString(), bfNormal,
                             ToQRect(r.Left, r.Top, r.Right, r.Bottom));
  else
    canvas.fillRect(ToQRect(r.Left, r.Top, r.Right, r.Bottom), FTabsBkColor);
}

void TQMStyledPageControl::DrawPageBorder(QPainter& pageCanvas, QPainter& stripCanvas, int stripHeight) {
  if (!FBorderStyle) {
    TTrPageControl::DrawPageBorder(pageCanvas, stripCanvas, stripHeight);
    return;
  }
  const int w = width(), h = height();
  const bool top = TabPosition() == ttpTop;
  pageCanvas.save();
  // The border is drawn for the whole control but clipped to the area outside the strip; restore
  // then lifts the clip for later drawing.
  pageCanvas.setClipRect(top ? QRect(0, stripHeight, w, h - stripHeight) : QRect(0, 0, w, h - stripHeight));
  FBorderStyle->DrawButton(pageCanvas, this, 0, 0, -1, blGlyphLeft, 0, QString(), bfNormal, QRect(0, 0, w, h));
  pageCanvas.restore();
  // The page area's edge shows under the tabs: its top for top tabs, its bottom for bottom tabs.
  const int faceHeight = FBorderStyle->FaceHeight();
  // With a strip of 21 and a border of 1, the rectangle for top tabs starts at row 20, so just the
  // first row of the face falls inside the strip. For bottom tabs it ends at row 1, leaving the
  // last row of the face at row 0.
  const QRect under = top ? ToQRect(0, stripHeight - TabBorderWidth(), w, stripHeight + faceHeight)
                          : ToQRect(0, TabBorderWidth() - faceHeight, w, TabBorderWidth());
  FBorderStyle->DrawButton(stripCanvas, this, 0, 0, -1, blGlyphLeft, 0, QString(), bfNormal, under);
}

// An empty override: a virtual call draws no line here, whether or not a border style is set.
void TQMStyledPageControl::DrawTabsBottomLine(QPainter&, int) {}

}  // namespace kw
