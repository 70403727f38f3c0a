// Painting of the page control: the strip is composed off-screen through the hooks, then copied once.
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionTab>
#include <QStyleOptionTabWidgetFrame>

#include <cmath>
#include <cstdlib>

#include "controls/TrPageControl.h"

namespace kw {

namespace {

// Right and bottom are excluded, as in TTabRect. Empty or reversed areas are dropped, so callers
// may pass a computed width of zero, as the first row of an angled tab does.
void Fill(QPainter& p, int left, int top, int right, int bottom, const QColor& color) {
  if (right > left && bottom > top) p.fillRect(QRect(left, top, right - left, bottom - top), color);
}

// A line as a device line runs: from the first point up to, not including, the last.
void Line(QPainter& p, const QColor& color, int x0, int y0, int x1, int y1) {
  // Bresenham's method with one error term for both axes; dy is kept negative so that the two
  // tests below mirror each other. Pixels are set with fillRect, so the painter's pen has no
  // influence. Equal end points draw nothing.
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  while (x0 != x1 || y0 != y1) {
    p.fillRect(x0, y0, 1, 1, color);
    const int e2 = 2 * err;
    // Both tests use the same e2, taken before err changes, so one pass may step in x and y
    // together. From (0,0) to (3,1) this paints (0,0), (1,0) and (2,1).
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Passes width and height because QRect's own right and bottom edges are inclusive and would be
// one too large if taken from TTabRect.
QRect ToQRect(const TTabRect& r) { return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top); }

}  // namespace

void TTrPageControl::DrawBevel(QPainter& canvas, const TTabRect& rect, int width, const QColor& topLeft,
                               const QColor& bottomRight) {
  // Works on a copy that shrinks by one on each side per ring, and stops early once no area is
  // left.
  TTabRect r = rect;
  for (int k = 0; k < width && r.Right > r.Left && r.Bottom > r.Top; ++k) {
    Line(canvas, topLeft, r.Left, r.Bottom, r.Left, r.Top);
    Line(canvas, topLeft, r.Left, r.Top, r.Right, r.Top);
    Line(canvas, bottomRight, r.Right, r.Top, r.Right, r.Bottom);
    // Runs to Left - 1 because Line leaves out its last point. It repaints the bottom left corner,
    // so that corner ends in the bottomRight colour. For {0,0,3,3} the four lines close a ring of
    // 4 by 4 pixels.
    Line(canvas, bottomRight, r.Right, r.Bottom, r.Left - 1, r.Bottom);
    ++r.Left, ++r.Top, --r.Right, --r.Bottom;
  }
}

void TTrPageControl::paintEvent(QPaintEvent*) {
  QPainter page(this);
  const int w = width(), h = height();
  // Without any visible tab there is no strip at all, and the border encloses the whole control.
  if (!AnyTabVisible()) {
    page.fillRect(rect(), FColor);
    DrawBevel(page, TTabRect{0, 0, w - 1, h - 1}, 1, FBorderHighlight, FBorderShadow);
    return;
  }
  const int stripHeight = StripHeight();
  // At least one pixel each way, because a QImage of size zero is null and cannot be painted on.
  // The pixels start undefined and the format has no transparency, so the background hook must
  // come first.
  QImage strip(std::max(w, 1), std::max(stripHeight, 1), QImage::Format_RGB32);
  {
    // The inner scope ends this painter before the strip is copied to the widget below.
    QPainter canvas(&strip);
    canvas.setFont(font());
    DrawTabsBackground(canvas, TTabRect{0, 0, w, stripHeight});
    DrawPageBorder(page, canvas, stripHeight);
    // Taken once and used on copies, so the sheets keep control coordinates for hit testing.
    const int offset = StripOffset();
    auto stripRect = [&](const TTrTabSheet* s) {
      TTabRect r = s->TabRect();
      r.Top -= offset;
      r.Bottom -= offset;
      return r;
    };
    // Goes from last to first so that, where neighbours overlap, the tab further left lies on top.
    // The active tab is left out and drawn after the others.
    for (int i = GetPageCount() - 1; i >= 0; --i) {
      TTrTabSheet* s = FPages[i];
      if (s != FActivePage && s->TabVisible()) DrawTab(canvas, stripRect(s), s);
    }
    // Must come after the inactive tabs and before the active one: the line runs across the
    // former, and the latter covers it, so that it seems joined to its page.
    DrawTabsBottomLine(canvas, stripHeight);
    if (FActivePage && FActivePage->TabVisible()) DrawTab(canvas, stripRect(FActivePage), FActivePage);
    // Drawn last, since the buttons have to cover tabs that reach below them.
    if (FScrollVisible) {
      TTabRect clip{0, 0, w, stripHeight};
      if (FTabPosition == ttpTop) {
        clip.Bottom -= FTabBorderWidth;
      } else {
        clip.Bottom -= 1;
        clip.Top += FTabBorderWidth;
      }
      // Each button is FTabHeight wide with one free column to its right. With w 200 and the
      // defaults for top tabs, the right one spans columns 179 to 198 and the left one 158 to 177.
      // Hit testing must use the same numbers.
      const TTabRect right{clip.Right - FTabHeight - 1, clip.Top, clip.Right - 1, clip.Bottom};
      const TTabRect left{right.Left - FTabHeight - 1, clip.Top, right.Left - 1, clip.Bottom};
      DrawScrollButton(canvas, right, 1, FRightScrollState);
      DrawScrollButton(canvas, left, -1, FLeftScrollState);
    }
  }
  // One copy of the finished strip avoids showing half-drawn tabs.
  page.drawImage(0, FTabPosition == ttpTop ? 0 : h - stripHeight, strip);
}

void TTrPageControl::DrawTab(QPainter& canvas, const TTabRect& r, TTrTabSheet* sheet) {
  if (r.IsEmpty()) return;
  const bool active = sheet == FActivePage;
  const unsigned char state = sheet->TabState();
  const bool top = FTabPosition == ttpTop;
  QColor fill;
  // With tracking on, hot wins over the plain colour, and a disabled active tab takes the inactive
  // one. The themed branch below does not use this colour.
  if (!FTracking)
    fill = sheet->Color();
  else if (active)
    fill = state == tsHot ? sheet->HighlightColor() : state == tsDisabled ? sheet->InactiveColor() : sheet->Color();
  else
    fill = state == tsHot ? sheet->InactiveHighlightColor() : sheet->InactiveColor();

  if (FStyle == trpcNormal && UsesThemes()) {
    QStyleOptionTab opt;
    opt.initFrom(this);
    opt.shape = top ? QTabBar::RoundedNorth : QTabBar::RoundedSouth;
    opt.rect = ToQRect(r);
    // initFrom copies the state of the whole control, which says nothing about this tab, so these
    // flags are cleared and set again from the sheet's state.
    opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_Enabled);
    if (state != tsDisabled) opt.state |= QStyle::State_Enabled;
    if (active) {
      opt.state |= QStyle::State_Selected;
      // The selected tab grows two rows towards the page to cover the frame's edge. Bottom tabs
      // are then moved up by two, so a tab on rows 1 to 20 becomes -1 to 20 and its outer edge
      // stays in place.
      opt.rect.setHeight(opt.rect.height() + 2);
      if (!top) opt.rect.translate(0, -2);
    } else if (state == tsHot) {
      opt.state |= QStyle::State_MouseOver;
    }
    style()->drawControl(QStyle::CE_TabBarTabShape, &opt, &canvas, this);
  } else if (FStyle == trpcNormal) {
    Fill(canvas, r.Left, r.Top, r.Right, r.Bottom, fill);
    if (top) {
      Line(canvas, FBorderHighlight, r.Left, r.Bottom + (active ? 1 : 0), r.Left, r.Top);
      Line(canvas, FBorderHighlight, r.Left, r.Top, r.Right, r.Top);
      Line(canvas, FBorderShadow, r.Right - 1, r.Top + 1, r.Right - 1, r.Bottom);
      // Row Bottom lies just outside the tab. Painting it in the fill colour opens the line there
      // between the side edges, which joins tab and page; bottom tabs do the same at Top - 1.
      if (active) Line(canvas, fill, r.Left + 1, r.Bottom, r.Right - 1, r.Bottom);
    } else {
      Line(canvas, FBorderHighlight, r.Left, r.Top, r.Left, r.Bottom);
      Line(canvas, FBorderShadow, r.Left, r.Bottom - 1, r.Right, r.Bottom - 1);
      Line(canvas, FBorderShadow, r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1);
      if (active) Line(canvas, fill, r.Left + 1, r.Top - 1, r.Right - 1, r.Top - 1);
    }
  } else {
    // Angled: a rectangle up to Right - h, then the slanted part row by row.
    const int hgt = FTabHeight;
    Fill(canvas, r.Left, r.Top, r.Right - hgt, r.Bottom, fill);
    for (int y = r.Top; y < r.Bottom; ++y) {
      // The slant moves one column per row, so it is as wide as FTabHeight. With Right 100, height
      // 20 and top tabs, the first row ends before column 80 and the last before 99; for bottom
      // tabs the rows run from 100 down to 81.
      const int slant = top ? r.Right - hgt + (y - r.Top) : r.Right - (y - r.Top);
      Fill(canvas, r.Right - hgt, y, slant, y + 1, fill);
    }
    if (top) {
      Line(canvas, FBorderHighlight, r.Left, r.Bottom, r.Left, r.Top);
      Line(canvas, FBorderHighlight, r.Left, r.Top, r.Right - hgt, r.Top);
      Line(canvas, FBorderHighlight, r.Right - hgt, r.Top, r.Right, r.Top + hgt);
      // Runs beside the highlight diagonal, one column to the right, and so reaches past Right.
      // This is one place where a tab paints over its neighbour.
      Line(canvas, FBorderShadow, r.Right - hgt + 1, r.Top, r.Right + 1, r.Top + hgt);
    } else {
      Line(canvas, FBorderHighlight, r.Left, r.Top, r.Left, r.Bottom);
      Line(canvas, FBorderShadow, r.Left, r.Bottom - 1, r.Right - hgt, r.Bottom - 1);
      Line(canvas, FBorderShadow, r.Right, r.Top, r.Right - hgt, r.Top + hgt);
    }
  }

  // With the defaults this is 1 + 2 + 2 = 5 columns from the left edge, or 9 for the active tab.
  int textX = r.Left + FTabBorderWidth + FTabBorderSpace + FTabTextImageSpace + (active ? FTabActiveSpace : 0);
  if (sheet->ImageIndex() >= 0 && FImages) {
    int index = sheet->ImageIndex();
    if (FTracking && state == tsHot) index = sheet->HighlightImageIndex();
    if (FTracking && state == tsDisabled) index = sheet->DisabledImageIndex();
    if (index >= 0) {
      canvas.save();
      // Cuts an image that is taller than the tab, leaving the top and bottom row to the border.
      canvas.setClipRect(QRect(textX, r.Top + 1, FImages->Width(), r.Height() - 2));
      FImages->Draw(canvas, textX, (r.Top + r.Bottom - FImages->Height()) / 2, index);
      canvas.restore();
    }
    // Advances even if no image was drawn for this state, so the caption stays put when the state
    // changes.
    textX += FImages->Width() + FTabTextImageSpace;
  }
  QFont f = TabFont(sheet);
  if (FUnderlinedTracking && state == tsHot) f.setUnderline(true);
  canvas.save();
  canvas.setFont(f);
  canvas.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  const QFontMetrics fm(f);
  // Height 20 and a font of 14 give 3 rows above the text. Division rounds towards zero, so a font
  // one row too tall still gives 0 and is drawn; from two rows on dy is negative and the caption
  // is left out.
  const int dy = (r.Height() - fm.height()) / 2;
  if (dy >= 0) {
    if (FStyle == trpcAngled)
      canvas.setClipRect(QRect(textX, r.Top + 1, fm.horizontalAdvance(sheet->Caption()), r.Height() - 2));
    // drawText takes the baseline, hence the ascent on top of the upper margin.
    canvas.drawText(textX, r.Top + dy + fm.ascent(), sheet->Caption());
  }
  // Drops the clip, font and pen, which would otherwise cut or restyle the cross and the tabs that
  // follow.
  canvas.restore();
  if (sheet->ShowCloseButton()) DrawCloseButton(canvas, sheet);
}

void TTrPageControl::DrawCloseButton(QPainter& canvas, TTrTabSheet* sheet) {
  TTabRect r;
  GetCloseButtonRect(sheet, r);
  if (r.IsEmpty()) return;
  // The hook answers in control coordinates, but this painter works on the strip image.
  r.Top -= StripOffset();
  r.Bottom -= StripOffset();
  const unsigned char state = sheet->CloseState();
  // FStandardUI alone decides here, without ThemesActive(), so the cross may come from the style
  // while the tabs have the classic look.
  if (FStandardUI) {
    QStyleOption opt;
    opt.initFrom(this);
    opt.rect = ToQRect(r);
    opt.state &= ~(QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_Enabled | QStyle::State_Raised);
    if (state != tsDisabled) opt.state |= QStyle::State_Enabled;
    if (state == tsPressed) opt.state |= QStyle::State_Sunken;
    if (state == tsHot) opt.state |= QStyle::State_MouseOver | QStyle::State_Raised;
    style()->drawPrimitive(QStyle::PE_IndicatorTabClose, &opt, &canvas, this);
    return;
  }
  Fill(canvas, r.Left, r.Top, r.Right, r.Bottom, sheet->ButtonColor);
  // DrawBevel paints its Right and Bottom, so both are reduced to stay inside the button.
  const TTabRect frame{r.Left, r.Top, r.Right - 1, r.Bottom - 1};
  switch (state) {
    case tsPressed:
      // The same two colours in swapped order make the button look pushed in.
      DrawBevel(canvas, frame, 1, sheet->ButtonBorderShadow, sheet->ButtonBorderHighlight);
      break;
    case tsHot:
      DrawBevel(canvas, frame, 1, sheet->ButtonBorderHighlighted, sheet->ButtonBorderHighlighted);
      break;
    default:
      DrawBevel(canvas, frame, 1, sheet->ButtonBorderHighlight, sheet->ButtonBorderShadow);
  }
  const QColor x = state == tsHot ? sheet->ButtonXHighlight
                   : state == tsDisabled ? sheet->ButtonXDisabled
                                         : sheet->ButtonXColor;
  const TTabRect in{r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1};
  const int h = in.Height(), w = in.Width();
  const int q = h / 4, x0 = in.Left + w / 6;
  // Halves and sixths round to the nearest, ties to even.
  const int n = static_cast<int>(std::nearbyint(w / 6.0));
  const int g = static_cast<int>(std::nearbyint(w / 2.0));
  // Too small for a readable cross: a quarter of the height or a sixth of the width would be zero,
  // so only the frame remains.
  if (h < 4 || w / 6 < 1 || g < 1) return;
  // Each pass draws both diagonals one column further right, which thickens the strokes to n + 1
  // columns. For a 14 by 14 button w and h are 12, so q is 3, n is 2 and g is 6: three strokes
  // each way, over the same 7 rows.
  for (int k = 0; k <= n; ++k) {
    Line(canvas, x, x0 + k, in.Top + q, x0 + k + g + 1, in.Top + q + g + 1);
    Line(canvas, x, x0 + k, in.Top + q + g, x0 + k + g + 1, in.Top + q - 1);
  }
}

void TTrPageControl::DrawArrow(QPainter& canvas, const TTabRect& r, int direction) {
  // The colour comes from the pen, so callers must set it before the call.
  const QColor color = canvas.pen().color();
  const int h = r.Height();
  const int q = h / 4;
  int i = r.Top + q, j = r.Bottom - q + 1;
  if (h <= 3 || i >= j) return;
  // Centres the triangle, whose width is about half its height. In a 20 by 20 square i is 5, j is
  // 16 and f is (20 - 5) / 2 = 7.
  const int f = (r.Width() - (j - i) / 2) / 2;
  int x = direction > 0 ? r.Left + f : r.Right - f;
  // Each column is two pixels shorter than the one before: 11, 9, 7, 5, 3 and 1 in that square,
  // with the tip on the side of direction.
  while (i < j) {
    Line(canvas, color, x, i, x, j);
    x += direction;
    ++i;
    --j;
  }
}

void TTrPageControl::DrawScrollButton(QPainter& canvas, const TTabRect& r, int direction, unsigned char state) {
  if (r.IsEmpty()) return;
  // Only the hot state changes the fill; pressed and disabled buttons differ by frame or arrow
  // colour.
  Fill(canvas, r.Left, r.Top, r.Right, r.Bottom, state == tsHot ? FScrollColorHighlight : FScrollColor);
  const TTabRect frame{r.Left, r.Top, r.Right - 1, r.Bottom - 1};
  switch (state) {
    case tsPressed:
      DrawBevel(canvas, frame, 1, FScrollBorderColor, FScrollBorderColorHighlight);
      break;
    case tsHot:
      DrawBevel(canvas, frame, 1, FScrollBorderColorHighlighted, FScrollBorderColorHighlighted);
      break;
    default:
      DrawBevel(canvas, frame, 1, FScrollBorderColorHighlight, FScrollBorderColor);
  }
  // Has to come before DrawArrow, which reads its colour from the pen.
  canvas.setPen(state == tsHot ? FScrollArrowColorHighlight
                : state == tsDisabled ? FScrollArrowDisabled
                                      : FScrollArrowColor);
  DrawArrow(canvas, r, direction);
}

void TTrPageControl::DrawTabsBackground(QPainter& canvas, const TTabRect& r) {
  // Fills every pixel of the strip, which the image needs because it starts undefined.
  Fill(canvas, r.Left, r.Top, r.Right, r.Bottom, FColor);
  // The style's base is added only while the colour equals the palette's button colour, so a
  // colour chosen by the user stays plain.
  if (UsesThemes() && FColor == palette().color(QPalette::Button) && FStyle == trpcNormal) {
    QStyleOptionTabBarBase opt;
    opt.initFrom(this);
    opt.rect = ToQRect(r);
    opt.shape = FTabPosition == ttpTop ? QTabBar::RoundedNorth : QTabBar::RoundedSouth;
    style()->drawPrimitive(QStyle::PE_FrameTabBarBase, &opt, &canvas, this);
  }
}

void TTrPageControl::DrawPageBorder(QPainter& pageCanvas, QPainter& stripCanvas, int stripHeight) {
  const int w = width(), h = height();
  const bool top = FTabPosition == ttpTop;
  if (UsesThemes() && FStyle == trpcNormal) {
    QStyleOptionTabWidgetFrame opt;
    opt.initFrom(this);
    opt.shape = top ? QTabBar::RoundedNorth : QTabBar::RoundedSouth;
    opt.rect = top ? QRect(0, stripHeight, w, h - stripHeight) : QRect(0, 0, w, h - stripHeight);
    pageCanvas.save();
    // Keeps the style's frame out of the strip area of the widget.
    pageCanvas.setClipRect(opt.rect);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &opt, &pageCanvas, this);
    pageCanvas.restore();
    // A frame 10 rows high is placed so that only its border rows fall inside the image. With the
    // defaults it starts at row 20 of 21 for top tabs, and at -9 for bottom tabs, where only row 0
    // shows.
    opt.rect = top ? QRect(0, stripHeight - FTabBorderWidth, w, 10) : QRect(0, FTabBorderWidth - 10, w, 10);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &opt, &stripCanvas, this);
    return;
  }
  if (FTabBorderWidth <= 0) return;
  if (top) {
    // A wider border leaves a band around the page, which is filled before the rings are drawn
    // over it.
    if (FTabBorderWidth > 1) Fill(pageCanvas, 0, stripHeight, w, h, FColor);
    // Each ring is open towards the strip; the line drawn into the strip image closes it. Every
    // ring lies one pixel further in than the last.
    for (int k = 0; k < FTabBorderWidth; ++k) {
      Line(pageCanvas, FBorderHighlight, k, stripHeight, k, h - 1 - k);
      Line(pageCanvas, FBorderShadow, w - 1 - k, stripHeight, w - 1 - k, h - 1 - k);
      Line(pageCanvas, FBorderShadow, k, h - 1 - k, w - k, h - 1 - k);
    }
    Line(stripCanvas, FBorderHighlight, 0, stripHeight - 1, w, stripHeight - 1);
  } else {
    // First row of the strip, so the side lines, which leave out their last point, end right above
    // it.
    const int bottom = h - stripHeight;
    if (FTabBorderWidth > 1) Fill(pageCanvas, 0, 0, w, bottom, FColor);
    for (int k = 0; k < FTabBorderWidth; ++k) {
      Line(pageCanvas, FBorderHighlight, k, k, w - 1 - k, k);
      Line(pageCanvas, FBorderHighlight, k, k, k, bottom);
      Line(pageCanvas, FBorderShadow, w - 1 - k, k, w - 1 - k, bottom);
    }
    Line(stripCanvas, FBorderShadow, 0, 0, w, 0);
  }
}

void TTrPageControl::DrawTabsBottomLine(QPainter& canvas, int stripHeight) {
  // Sits one row above the highlight line from DrawPageBorder, rows 19 and 20 with the defaults,
  // so the two form a two-colour edge. With themes on the style's frame stands in for it.
  if (FTabPosition == ttpTop && !UsesThemes()) Line(canvas, FBorderShadow, 0, stripHeight - 2, width(), stripHeight - 2);
}

}  // namespace kw
