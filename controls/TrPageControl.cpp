/*
 * Implements tab sheets and the control that holds them, lays out their tabs and switches between
 * them. A sheet joins through SetPageControl and InsertPage and leaves through RemovePage.
 * MeasureTab works out a content width for a tab, LayoutTabs turns the widths into rectangles in
 * FTabRect, and RecalcTabs settles which tab comes first and whether scroll buttons show. Hit
 * testing reads those rectangles, so a change that affects widths has to measure, then
 * recalculate, then repaint. Mouse events pass through UpdateMouseState, which compares the zone
 * under the mouse with the last one to set hot and pressed states and to act on clicks.
 */
#include "controls/TrPageControl.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

#include <algorithm>

namespace kw {

namespace {
// A page's place in the control's list, -1 for none; a control holds a handful of pages.
int PageIndexIn(const QVector<TTrTabSheet*>& Pages, const TTrTabSheet* Page) {
  // The cast only satisfies indexOf, whose argument has the list's pointer type; the page is not
  // modified.
  return static_cast<int>(Pages.indexOf(const_cast<TTrTabSheet*>(Page)));
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// TTrTabSheet

TTrTabSheet::TTrTabSheet(TTrPageControl* pageControl) {
  const QPalette pal = palette();
  FColor = FInactiveColor = FHighlightColor = FInactiveHighlightColor = pal.color(QPalette::Button);
  ButtonColor = ButtonColorHighlight = pal.color(QPalette::Button);
  ButtonBorderShadow = pal.color(QPalette::Dark);
  ButtonBorderHighlight = pal.color(QPalette::Light);
  ButtonBorderHighlighted = Qt::white;
  ButtonXColor = ButtonXHighlight = pal.color(QPalette::ButtonText);
  ButtonXDisabled = QColor(128, 128, 128);
  // The background is filled from the palette's Window colour, which SetColor keeps equal to
  // FColor.
  setAutoFillBackground(true);
  setFocusPolicy(Qt::NoFocus);
  // An explicit hide keeps Qt from showing the sheet along with its parent; SetActivePage decides
  // when it appears.
  hide();
  if (pageControl) SetPageControl(pageControl);
}

TTrTabSheet::~TTrTabSheet() {
  // Done while the sheet is still whole, because RemovePage may select another page, which hides
  // this one.
  if (FPageControl) FPageControl->RemovePage(this);
}

void TTrTabSheet::SetPageControl(TTrPageControl* value) {
  if (value == FPageControl) return;
  if (FPageControl) FPageControl->RemovePage(this);
  setParent(value);
  // Must be set before InsertPage: that may call SetActivePage, which refuses a page whose
  // FPageControl is another control or null.
  FPageControl = value;
  if (!value) return;
  value->InsertPage(this);
  value->MeasureTab(this);
  if (FParentButtonColors) ApplyButtonColors();
  if (FUsePageControlColors) ApplyPageControlColors();
}

void TTrTabSheet::SetCaption(const QString& value) {
  if (value == FCaption) return;
  FCaption = value;
  // A hidden tab is not measured here; SetTabVisible measures all tabs again when it is shown.
  if (FPageControl && FTabVisible) {
    FPageControl->MeasureTab(this);
    FPageControl->InvalidateTabs();
  }
}

int TTrTabSheet::PageIndex() const { return FPageControl ? PageIndexIn(FPageControl->FPages, this) : -1; }

void TTrTabSheet::SetPageIndex(int value) {
  if (!FPageControl) return;
  const int last = FPageControl->GetPageCount() - 1;
  // Negative positions are refused as well: they would index before the list.
  if (value > last || value < 0)
    throw EListError(QStringLiteral("%1 is an invalid PageIndex value.  PageIndex must be between 0 and %2")
                         .arg(value)
                         .arg(last)
                         .toStdString());
  FPageControl->MovePage(this, value);
}

void TTrTabSheet::SetImageIndex(int value) {
  if (value == FImageIndex) return;
  FImageIndex = value;
  if (FPageControl) {
    // MeasureTab reserves room for an image only when this index is 0 or more, so going from -1 to
    // an image widens the tab.
    FPageControl->MeasureTab(this);
    FPageControl->InvalidateTabs();
  }
}

void TTrTabSheet::SetHighlightImageIndex(int value) {
  // No measuring is needed: the tab's width depends on ImageIndex, not on the highlight or
  // disabled image.
  FHighlightImageIndex = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetDisabledImageIndex(int value) {
  FDisabledImageIndex = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetShowCloseButton(bool value) {
  if (value == FShowCloseButton) return;
  FShowCloseButton = value;
  if (FPageControl) {
    FPageControl->MeasureTab(this);
    FPageControl->InvalidateTabs();
  }
}

void TTrTabSheet::SetTabVisible(bool value) {
  if (value == FTabVisible) return;
  FTabVisible = value;
  if (!FPageControl) return;
  // The flag has already changed, and the search skips hidden tabs, so hiding the active page's
  // tab moves on to the next visible one. If there is none, the page stays active.
  if (FPageControl->FActivePage == this) FPageControl->SelectNextPage();
  FPageControl->MeasureTabs();
  FPageControl->RecalcTabs();
  FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetParentButtonColors(bool value) {
  FParentButtonColors = value;
  // The colours are copied at this moment and when joining a control. Passing false keeps the
  // values already copied.
  if (value && FPageControl) ApplyButtonColors();
}

void TTrTabSheet::SetUsePageControlColors(bool value) {
  FUsePageControlColors = value;
  if (value && FPageControl) ApplyPageControlColors();
}

void TTrTabSheet::SetColor(const QColor& value) {
  FColor = value;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, value);
  setPalette(pal);
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetInactiveColor(const QColor& value) {
  FInactiveColor = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetHighlightColor(const QColor& value) {
  FHighlightColor = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetInactiveHighlightColor(const QColor& value) {
  FInactiveHighlightColor = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

// Reads FPageControl without a check, so callers make sure that the sheet belongs to a control.
void TTrTabSheet::ApplyButtonColors() {
  const TTrPageControl* pc = FPageControl;
  ButtonColor = pc->ScrollColor();
  ButtonBorderHighlight = pc->ScrollBorderColorHighlight();
  ButtonXHighlight = pc->ScrollArrowColorHighlight();
  ButtonColorHighlight = pc->ScrollColorHighlight();
  ButtonBorderHighlighted = pc->ScrollBorderColorHighlighted();
  ButtonBorderShadow = pc->ScrollBorderColor();
  ButtonXColor = pc->ScrollArrowColor();
  ButtonXDisabled = pc->ScrollArrowDisabled();
}

void TTrTabSheet::ApplyPageControlColors() {
  const TTrPageControl* pc = FPageControl;
  // Goes through the setter so that the palette follows. The repaint it asks for is deferred, so
  // the colours assigned below are in place by then. FPageControl must not be null.
  SetColor(pc->Color());
  FHighlightColor = pc->TabHighlightColor();
  FInactiveHighlightColor = pc->TabInactiveHighlightColor();
  FInactiveColor = pc->TabInactiveColor();
}

void TTrTabSheet::SetTabState(unsigned char value) {
  // A disabled sheet ignores the mouse's hot and normal states and so keeps the tsDisabled that
  // changeEvent gave it.
  if (!isEnabled() || value == FTabState) return;
  FTabState = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

void TTrTabSheet::SetCloseState(unsigned char value) {
  if (!isEnabled() || value == FCloseState) return;
  FCloseState = value;
  if (FPageControl) FPageControl->InvalidateTabs();
}

// Deletes the sheet unless OnCloseQuery sets its flag to false; without a handler it closes at
// once. Callers must not touch the sheet afterwards.
void TTrTabSheet::DoClose() {
  if (!isEnabled()) return;
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  if (canClose) delete this;
}

void TTrTabSheet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit shown();
}

void TTrTabSheet::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  emit hidden();
}

// Asks the control to put the active sheet back in place after it was moved or resized. The event
// is posted, so the geometry is not changed from inside the move or resize handler, and Qt's queue
// deletes it. The cycle ends because UpdateSheetBounds does nothing once the bounds match.
void TTrTabSheet::PostRefit() {
  if (FPageControl && FPageControl->FActivePage == this)
    QCoreApplication::postEvent(FPageControl, new QEvent(QEvent::Type(WM_TRPAGECONTROL_REFIT)));
}

void TTrTabSheet::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  PostRefit();
}

void TTrTabSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PostRefit();
}

void TTrTabSheet::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::EnabledChange) return;
  const unsigned char state = isEnabled() ? tsNormal : tsDisabled;
  // Written directly because SetTabState and SetCloseState return early on a disabled sheet. Qt
  // also sends this event when a parent is enabled or disabled.
  FTabState = FCloseState = state;
  if (FPageControl) FPageControl->InvalidateTabs();
}

// ---------------------------------------------------------------------------------------------------
// TTrPageControl

bool TTrPageControl::FThemesActive = true;

bool TTrPageControl::ThemesActive() { return FThemesActive; }
// One flag shared by all page controls; setting it stores the value and does nothing more.
void TTrPageControl::SetThemesActive(bool value) { FThemesActive = value; }

TTrPageControl::TTrPageControl(QWidget* parent) : QWidget(parent) {
  const QPalette pal = palette();
  FColor = pal.color(QPalette::Button);
  FBorderShadow = pal.color(QPalette::Dark);
  FBorderHighlight = pal.color(QPalette::Light);
  FScrollColor = pal.color(QPalette::Button);
  FScrollColorHighlight = pal.color(QPalette::Light);
  FScrollArrowColor = pal.color(QPalette::ButtonText);
  FScrollArrowDisabled = QColor(128, 128, 128);
  FScrollArrowColorHighlight = pal.color(QPalette::ButtonText);
  FScrollBorderColor = pal.color(QPalette::Dark);
  FScrollBorderColorHighlight = pal.color(QPalette::Light);
  FScrollBorderColorHighlighted = Qt::white;
  FTabInactiveColor = FTabHighlightColor = FTabInactiveHighlightColor = pal.color(QPalette::Button);
  resize(200, 200);
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt reports moves only while a button is held, and tabs would not turn hot
  // under a passing mouse.
  setMouseTracking(true);
  // The strip is composed off-screen and covers its area; nothing is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Filtering the application lets eventFilter see keys pressed in controls on the pages, which do
  // not reach keyPressEvent here first.
  qApp->installEventFilter(this);
}

TTrPageControl::~TTrPageControl() {
  // Set first, so that RemovePage and SetImages skip selecting, measuring and layout during
  // teardown. The loop below ends because each sheet's destructor takes it out of FPages. The
  // sheets are deleted here because QWidget would delete them only after FPages is gone.
  FDestroying = true;
  SetImages(nullptr);
  while (!FPages.isEmpty()) delete FPages.last();
}

int TTrPageControl::StripOffset() const {
  // The strip's top in control coordinates: with a height of 200, tabs of 20 and a border of 1,
  // bottom tabs start at 179.
  return FTabPosition == ttpBottom ? height() - FTabHeight - FTabBorderWidth : 0;
}

// --- pages -----------------------------------------------------------------------------------------

void TTrPageControl::InsertPage(TTrTabSheet* sheet) {
  FPages.push_back(sheet);
  sheet->hide();
  if (sheet->TabVisible()) {
    // The sheet becomes active only if no other tab is visible; otherwise it stays hidden until it
    // is selected.
    bool other = false;
    for (TTrTabSheet* s : FPages)
      if (s != sheet && s->TabVisible()) other = true;
    if (!other) SetActivePage(sheet);
  }
  RecalcTabs();
  InvalidateTabs();
}

// Detaches a sheet without deleting it. During the control's destruction it only clears pointers
// and the list entry; otherwise it also picks a new active page and lays out the rest.
void TTrPageControl::RemovePage(TTrTabSheet* sheet) {
  if (FDestroying) {
    if (FActivePage == sheet) FActivePage = nullptr;
    if (FLastSheet == sheet) FLastSheet = nullptr;
    FPages.removeAll(sheet);
    return;
  }
  if (FActivePage == sheet) {
    // The sheet must still be in the list, since the search starts from its index. If no other tab
    // is visible the selection does not change, and the pointer is cleared below.
    SelectPrevPage();
    if (FActivePage == sheet) FActivePage = nullptr;
  }
  // Comes after SelectPrevPage, whose layout can record this sheet again if the mouse is over its
  // tab. Leaving it set would let UpdateMouseState use a deleted sheet.
  if (FLastSheet == sheet) FLastSheet = nullptr;
  FPages.removeAll(sheet);
  sheet->FPageControl = nullptr;
  RecalcTabs();
  InvalidateTabs();
}

void TTrPageControl::MovePage(TTrTabSheet* sheet, int index) {
  const int from = PageIndexIn(FPages, sheet);
  if (from < 0 || from == index) return;
  // The index must be within the list, which SetPageIndex checks. The selection follows the page,
  // as FActivePage is a pointer and not a position.
  FPages.move(from, index);
  RecalcTabs();
  InvalidateTabs();
}

// Null is accepted and leaves no page active; a page of another control is ignored.
void TTrPageControl::SetActivePage(TTrTabSheet* page) {
  if (page == FActivePage || (page && page->FPageControl != this)) return;
  if (page) {
    // The new page is fitted and shown before the old one is hidden, so the page area is not left
    // bare between the two.
    UpdateSheetBounds(page);
    page->show();
  }
  TTrTabSheet* old = FActivePage;
  if (old) old->hide();
  FActivePage = page;
  // The active caption may be bold, so the old and the new tab can both change width. This also
  // refreshes the rectangles tested below.
  MeasureTabs();
  if (page) {
    const int index = PageIndexIn(FPages, page);
    // LayoutTabs places tabs before FFirstVisible left of the strip. Such a page becomes the first
    // one shown.
    if (page->FTabRect.Right <= 0) {
      FFirstVisible = index;
      RecalcTabs();
    } else {
      // Scrolls until the tab clears the two scroll buttons, each FTabHeight wide: at width 200
      // and height 20, its right edge may reach 160. It stops early if the tab is already first or
      // ScrollTabs no longer moves.
      while (FScrollVisible && index != FFirstVisible && page->FTabRect.Right > width() - 2 * FTabHeight) {
        const int before = FFirstVisible;
        ScrollTabs(1);
        if (FFirstVisible == before) break;
      }
    }
    QWidget* focused = QApplication::focusWidget();
    if (isVisible() && isEnabled() && window()->isVisible() && window()->isEnabled() &&
        (focused == this || isAncestorOf(focused))) {
      // The control takes the focus first, so it has it even when the page offers no enabled child
      // that accepts focus.
      setFocus();
      for (QWidget* child : page->findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus && child->isEnabled()) {
          child->setFocus();
          break;
        }
    }
  }
  InvalidateTabs();
  emit activePageChanged();
}

// Selects the next visible tab after the active one, wrapping at the end, or the first visible tab
// if no page is active.
void TTrPageControl::SelectNextPage() {
  const int count = GetPageCount();
  if (count == 0) return;
  TTrTabSheet* found = nullptr;
  if (!FActivePage) {
    for (TTrTabSheet* s : FPages)
      if (s->TabVisible()) {
        found = s;
        break;
      }
  } else {
    const int start = PageIndexIn(FPages, FActivePage);
    // With three pages and the last one active, start is 2 and k = 1 gives (2 + 1) % 3 = 0.
    // Stopping before count leaves out the active page itself.
    for (int k = 1; k < count && !found; ++k) {
      TTrTabSheet* s = FPages[(start + k) % count];
      if (s->TabVisible()) found = s;
    }
  }
  if (!found) return;
  SetActivePage(found);
  RecalcTabs();
}

void TTrPageControl::SelectPrevPage() {
  const int count = GetPageCount();
  if (count == 0) return;
  TTrTabSheet* found = nullptr;
  if (!FActivePage) {
    for (TTrTabSheet* s : FPages)
      if (s->TabVisible()) {
        found = s;
        break;
      }
  } else {
    const int start = PageIndexIn(FPages, FActivePage);
    for (int k = 1; k < count && !found; ++k) {
      // Adding count keeps the left side of % from going negative: from page 0 of three, (0 - 1 +
      // 3) % 3 = 2.
      TTrTabSheet* s = FPages[(start - k + count) % count];
      if (s->TabVisible()) found = s;
    }
  }
  if (!found) return;
  SetActivePage(found);
  RecalcTabs();
}

// Fits a sheet into the area beside the strip. A 200 by 200 control with tabs of 20 on top and a
// border of 1 gives it (1, 21), 198 wide and 178 high.
void TTrPageControl::UpdateSheetBounds(TTrTabSheet* sheet) {
  if (!sheet) return;
  const int top = FTabPosition == ttpTop ? FTabBorderWidth + FTabHeight : FTabBorderWidth;
  const QRect bounds(FTabBorderWidth, top, width() - 2 * FTabBorderWidth,
                     height() - (FTabHeight + 2 * FTabBorderWidth));
  if (sheet->geometry() != bounds) sheet->setGeometry(bounds);
}

// --- properties ------------------------------------------------------------------------------------

void TTrPageControl::ChangeTabsMetric(int& field, int value) {
  // Negative values are ignored without an error.
  if (value < 0 || value == field) return;
  field = value;
  MeasureTabs();
  RecalcTabs();
  InvalidateTabs();
}

// This space and the one before the close button are part of FContentWidth; the next three act on
// the rectangles instead.
void TTrPageControl::SetTabTextImageSpace(int value) { ChangeTabsMetric(FTabTextImageSpace, value); }
void TTrPageControl::SetTabTextCloseBtnSpace(int value) { ChangeTabsMetric(FTabTextCloseBtnSpace, value); }
void TTrPageControl::SetTabActiveSpace(int value) { ChangeTabsMetric(FTabActiveSpace, value); }
void TTrPageControl::SetTabBorderSpace(int value) { ChangeTabsMetric(FTabBorderSpace, value); }
void TTrPageControl::SetTabActiveRaise(int value) { ChangeTabsMetric(FTabActiveRaise, value); }

// Shared by changes to tab height, style and position. Measuring is included because the close
// button's size, and so the content width, can depend on the tab height.
void TTrPageControl::ChangeShape() {
  UpdateSheetBounds(FActivePage);
  MeasureTabs();
  RecalcTabs();
  InvalidateTabs();
}

void TTrPageControl::SetTabHeight(int value) {
  if (value == FTabHeight) return;
  FTabHeight = value;
  ChangeShape();
}

void TTrPageControl::SetStyle(TTrPageControlStyle value) {
  if (value == FStyle) return;
  FStyle = value;
  ChangeShape();
}

void TTrPageControl::SetTabPosition(TTrTabPosition value) {
  if (value == FTabPosition) return;
  FTabPosition = value;
  ChangeShape();
}

void TTrPageControl::SetTabBorderWidth(int value) {
  // Out of range values are pulled in rather than refused: 15 becomes 10 and -3 becomes 0.
  value = std::clamp(value, 0, 10);
  if (value == FTabBorderWidth) return;
  FTabBorderWidth = value;
  // Same as a size change: the sheet and the tabs are fitted again.
  UpdateSheetBounds(FActivePage);
  RecalcTabs();
  update();
}

void TTrPageControl::SetImages(TCustomImageList* value) {
  if (value == FImages) return;
  // The old list must no longer trigger layouts here once it has been replaced.
  if (FImages) disconnect(FImages, nullptr, this, nullptr);
  FImages = value;
  if (value) {
    connect(value, &TCustomImageList::Changed, this, [this] {
      RecalcTabs();
      InvalidateTabs();
    });
    // A freed list is dropped by the guarded pointer; the tabs are measured without it.
    connect(value, &QObject::destroyed, this, [this] {
      MeasureTabs();
      RecalcTabs();
      InvalidateTabs();
    });
  }
  // During destruction the list is only detached; nothing is measured or laid out.
  if (FDestroying) return;
  MeasureTabs();
  RecalcTabs();
  InvalidateTabs();
}

void TTrPageControl::SetColour(QColor& field, const QColor& value) {
  field = value;
  InvalidateTabs();
}

void TTrPageControl::ApplyTabColours() {
  for (TTrTabSheet* s : FPages)
    if (s->UsePageControlColors()) s->ApplyPageControlColors();
  InvalidateTabs();
}

void TTrPageControl::SetColor(const QColor& value) {
  FColor = value;
  ApplyTabColours();
  update();
}
void TTrPageControl::SetTabInactiveColor(const QColor& value) {
  FTabInactiveColor = value;
  ApplyTabColours();
}
void TTrPageControl::SetTabHighlightColor(const QColor& value) {
  FTabHighlightColor = value;
  ApplyTabColours();
}
void TTrPageControl::SetTabInactiveHighlightColor(const QColor& value) {
  FTabInactiveHighlightColor = value;
  ApplyTabColours();
}
void TTrPageControl::SetBorderShadow(const QColor& v) { SetColour(FBorderShadow, v); }
void TTrPageControl::SetBorderHighlight(const QColor& v) { SetColour(FBorderHighlight, v); }
void TTrPageControl::SetScrollColor(const QColor& v) { SetColour(FScrollColor, v); }
void TTrPageControl::SetScrollColorHighlight(const QColor& v) { SetColour(FScrollColorHighlight, v); }
void TTrPageControl::SetScrollArrowColor(const QColor& v) { SetColour(FScrollArrowColor, v); }
void TTrPageControl::SetScrollArrowDisabled(const QColor& v) { SetColour(FScrollArrowDisabled, v); }
void TTrPageControl::SetScrollArrowColorHighlight(const QColor& v) { SetColour(FScrollArrowColorHighlight, v); }
void TTrPageControl::SetScrollBorderColor(const QColor& v) { SetColour(FScrollBorderColor, v); }
void TTrPageControl::SetScrollBorderColorHighlight(const QColor& v) { SetColour(FScrollBorderColorHighlight, v); }
void TTrPageControl::SetScrollBorderColorHighlighted(const QColor& v) {
  SetColour(FScrollBorderColorHighlighted, v);
}

void TTrPageControl::SetTracking(bool value) {
  FTracking = value;
  InvalidateTabs();
}
void TTrPageControl::SetUnderlinedTracking(bool value) {
  if (value == FUnderlinedTracking) return;
  FUnderlinedTracking = value;
  InvalidateTabs();
}
void TTrPageControl::SetActivePageBold(bool value) {
  FActivePageBold = value;
  InvalidateTabs();
}
void TTrPageControl::SetStandardUI(bool value) {
  FStandardUI = value;
  InvalidateTabs();
}

// --- measuring and layout --------------------------------------------------------------------------

QFont TTrPageControl::TabFont(const TTrTabSheet* sheet) const {
  // Measuring needs the font of the active caption, as bold text is usually wider.
  QFont f = font();
  if (FActivePageBold && sheet == FActivePage) f.setBold(true);
  return f;
}

// Sums the tab's content without borders, border space or slant. A caption of 50 with spaces of 4,
// an image of 16, and a close button of 14 with its space of 3 give 50 + 8 + 20 + 17 = 95. It lays
// out all tabs again at the end.
void TTrPageControl::MeasureTab(TTrTabSheet* sheet) {
  int w = QFontMetrics(TabFont(sheet)).horizontalAdvance(sheet->Caption()) + 2 * FTabTextImageSpace;
  if (sheet->ImageIndex() >= 0 && FImages) w += FImages->Width() + FTabTextImageSpace;
  if (sheet->ShowCloseButton()) w += GetCloseButtonSize() + FTabTextCloseBtnSpace;
  sheet->FContentWidth = w;
  RecalcTabs();
}

void TTrPageControl::MeasureTabs() {
  // With no pages this does nothing at all, so callers still run RecalcTabs to bring the scroll
  // state up to date.
  for (TTrTabSheet* s : FPages) MeasureTab(s);
}

// Distance from one tab's left edge to the next. Angled tabs are FTabHeight - FTabHeight / 2 wider
// than this, so at height 20 neighbours overlap by 10 pixels. Normal tabs touch, or stand 2 pixels
// apart where a gap is needed.
int TTrPageControl::AdvanceOf(const TTrTabSheet* sheet) const {
  if (FStyle == trpcNormal)
    return sheet->FContentWidth + 2 * (FTabBorderWidth + FTabBorderSpace) + (NeedsTabGap() ? 2 : 0);
  return sheet->FContentWidth + FTabBorderWidth + FTabHeight / 2 + 2 * FTabBorderSpace;
}

void TTrPageControl::SetTabRect(TTrTabSheet* sheet, int x, bool placed) {
  TTabRect& r = sheet->FTabRect;
  if (!sheet->TabVisible()) {
    // An empty rectangle drops any old position of a hidden tab.
    r = TTabRect{};
    return;
  }
  r.Left = x;
  r.Right = FStyle == trpcNormal ? x + sheet->FContentWidth + 2 * (FTabBorderWidth + FTabBorderSpace)
                                 : x + sheet->FContentWidth + FTabBorderWidth + FTabHeight + 2 * FTabBorderSpace;
  // The active tab grows on both sides over its neighbours, which do not move, as AdvanceOf leaves
  // this space out. Tabs scrolled out to the left are not widened, so their right edge stays
  // outside the strip, where SetActivePage looks for it.
  const bool active = placed && sheet == FActivePage;
  if (active) {
    r.Left -= FTabActiveSpace;
    r.Right += FTabActiveSpace;
  }
  if (FTabPosition == ttpTop) {
    r.Top = active ? 0 : FTabActiveRaise;
    r.Bottom = FTabHeight;
  } else {
    // With a height of 200, tabs of 20 and a raise of 2, the tab starts at 180 and ends at 199
    // when active, at 197 otherwise. Since this uses the control's height, a resize needs a new
    // layout.
    r.Top = height() - FTabHeight;
    r.Bottom = active ? height() - 1 : height() - FTabActiveRaise - 1;
  }
}

void TTrPageControl::LayoutTabs() {
  // Tabs before FFirstVisible are placed from right to left. In normal style without a gap, a tab
  // that advances 56 gets Left = -57 and Right = -1.
  int x = FStyle == trpcNormal ? -1 : -(FTabHeight / 2);
  for (int i = FFirstVisible - 1; i >= 0; --i) {
    TTrTabSheet* s = FPages[i];
    if (s->TabVisible()) x -= AdvanceOf(s);
    SetTabRect(s, x, false);
  }
  // Leaves room for the active tab to widen: if it comes first, its left edge is then exactly 0.
  x = FTabActiveSpace;
  for (int i = FFirstVisible; i < GetPageCount(); ++i) {
    TTrTabSheet* s = FPages[i];
    SetTabRect(s, x, true);
    if (s->TabVisible()) x += AdvanceOf(s);
  }
}

int TTrPageControl::FirstTabVisibleIndex() const {
  for (int i = 0; i < GetPageCount(); ++i)
    if (FPages[i]->TabVisible()) return i;
  return -1;
}

int TTrPageControl::LastTabVisibleIndex() const {
  for (int i = GetPageCount() - 1; i >= 0; --i)
    if (FPages[i]->TabVisible()) return i;
  return -1;
}

bool TTrPageControl::AnyTabVisible() const { return FirstTabVisibleIndex() >= 0; }

// Keeps FFirstVisible in range, lays out the tabs, pulls scrolled tabs back while there is room,
// then settles whether the scroll buttons show and which are disabled. It relies on FContentWidth
// being current.
void TTrPageControl::RecalcTabs() {
  const int count = GetPageCount();
  // Removing pages can leave the index past the end. The inner max keeps the upper bound from
  // being -1 on an empty list, which std::clamp does not allow.
  FFirstVisible = std::clamp(FFirstVisible, 0, std::max(0, count - 1));
  LayoutTabs();
  if (count == 0) {
    if (FScrollVisible) {
      FScrollVisible = false;
      update();
    }
    return;
  }
  const int last = LastTabVisibleIndex();
  const int limit = width() - 2 * FTabHeight;
  // Free room on the right pulls tabs scrolled out to the left back in.
  while (FFirstVisible > 0) {
    int prev = FFirstVisible - 1;
    while (prev >= 0 && !FPages[prev]->TabVisible()) --prev;
    // Stops when no visible tab is left to pull in, or when no visible tab lies at or after
    // FFirstVisible.
    if (prev < 0 || last < FFirstVisible) break;
    // At width 200 and tab height 20 the limit is 160. A last tab ending at 90 lets in a previous
    // one of 60, but not one of 70, which would reach the limit.
    if (FPages[last]->FTabRect.Right + FPages[prev]->FTabRect.Width() >= limit) break;
    FFirstVisible = prev;
    LayoutTabs();
  }
  const int first = FirstTabVisibleIndex();
  // Tested against the full width, not the limit, because room for the buttons matters only once
  // they show. A visible tab left of FFirstVisible also calls for them.
  const bool scroll = last >= 0 && (FPages[last]->FTabRect.Right > width() || first < FFirstVisible);
  if (scroll != FScrollVisible) {
    FScrollVisible = scroll;
    FRightScrollState = FLeftScrollState = tsNormal;
    update();
  }
  if (FScrollVisible) {
    if (first >= FFirstVisible) {
      FLeftScrollState = tsDisabled;
      // Skips hidden tabs at the front, so scrolling starts from a tab that can be seen.
      FFirstVisible = first;
    } else {
      FLeftScrollState = tsNormal;
    }
    FRightScrollState = FPages[last]->FTabRect.Right < limit ? tsDisabled : tsNormal;
  }
  // Tabs may have moved under a resting mouse, so the zone is worked out again, which also turns a
  // scroll button under it hot after the reset above. A plain move neither selects, closes nor
  // scrolls, so this does not lead back into RecalcTabs.
  UpdateMouseState(FMousePos.x(), FMousePos.y(), true, maMove);
}

// Moves one visible tab to the left for a negative direction, otherwise to the right. An unchanged
// FFirstVisible tells SetActivePage that there is nothing more to scroll.
void TTrPageControl::ScrollTabs(int direction) {
  if (direction < 0) {
    if (FFirstVisible == 0) return;
    --FFirstVisible;
    while (FFirstVisible > 0 && !FPages[FFirstVisible]->TabVisible()) --FFirstVisible;
    RecalcTabs();
  } else {
    if (FFirstVisible >= GetPageCount() - 1) return;
    // The test below reads the last tab's rectangle, so the layout is refreshed first.
    RecalcTabs();
    const int last = LastTabVisibleIndex();
    if (FScrollVisible && last > 0 && FPages[last]->FTabRect.Right > width() - 2 * FTabHeight) {
      int next = FFirstVisible + 1;
      while (next < GetPageCount() - 1 && !FPages[next]->TabVisible()) ++next;
      FFirstVisible = next;
      RecalcTabs();
    }
  }
  InvalidateTabs();
}

void TTrPageControl::InvalidateTabs() {
  if (FTabPosition == ttpTop)
    update(0, 0, width(), FTabHeight + 1);
  else
    update(0, height() - FTabHeight - 1, width(), FTabHeight + 1);
}

// --- hit testing and mouse -------------------------------------------------------------------------

TTrTabSheet* TTrPageControl::GetTabAt(int x, int y) const {
  if (!rect().contains(x, y)) return nullptr;
  // The scroll buttons cover this area, so tabs running beneath them cannot be hit.
  if (FScrollVisible && x > width() - 2 * FTabHeight) return nullptr;
  auto hit = [&](const TTrTabSheet* s) {
    const TTabRect& r = s->FTabRect;
    if (!s->TabVisible() || x < r.Left || x > r.Right || y < r.Top || y > r.Bottom) return false;
    // In angled style the last FTabHeight pixels slope at 45 degrees. For a top tab with Top 0,
    // height 20 and Right 100, a point at x = 90 hits only below y = 10. Bottom tabs mirror this.
    if (FStyle == trpcNormal || x < r.Right - FTabHeight) return true;
    if (FTabPosition == ttpTop) return x + r.Top + FTabHeight - r.Right < y;
    return y < r.Top + r.Right - x;
  };
  // Checked first because the active tab overlaps its neighbours; among the others, the earlier
  // page wins.
  if (FActivePage && hit(FActivePage)) return FActivePage;
  for (TTrTabSheet* s : FPages)
    if (s != FActivePage && hit(s)) return s;
  return nullptr;
}

TTrPageControl::THitZone TTrPageControl::GetHitZone(int x, int y) const {
  if (const TTrTabSheet* s = GetTabAt(x, y)) {
    if (s->ShowCloseButton()) {
      TTabRect c;
      GetCloseButtonRect(s, c);
      // Right and bottom are exclusive, so the empty rectangle given to tabs without room for a
      // button matches no point.
      if (x >= c.Left && x < c.Right && y >= c.Top && y < c.Bottom) return hzCloseButton;
    }
    return hzTab;
  }
  if (!rect().contains(x, y) || !FScrollVisible) return hzNothing;
  const bool inStrip = FTabPosition == ttpTop ? y <= FTabHeight : y >= height() - FTabHeight;
  if (!inStrip) return hzNothing;
  // At width 200 and tab height 20, the right button takes x from 180 and the left one 160 to 179.
  if (x >= width() - FTabHeight) return hzRightScroll;
  if (x >= width() - 2 * FTabHeight) return hzLeftScroll;
  return hzNothing;
}

void TTrPageControl::SetScrollState(bool right, unsigned char value) {
  unsigned char& state = right ? FRightScrollState : FLeftScrollState;
  if (state == value) return;
  state = value;
  InvalidateTabs();
}

// Compares the zone and sheet under the point with the last ones, resets what the mouse has left,
// then applies the new state and any click. With force, a move is handled even if nothing changed.
void TTrPageControl::UpdateMouseState(int x, int y, bool force, TMouseAction action) {
  const THitZone zone = GetHitZone(x, y);
  TTrTabSheet* sheet = GetTabAt(x, y);
  if (action == maMove && !force && zone == FLastZone && sheet == FLastSheet) return;

  // While a button is held the pressed look stays; the reset happens at release, after the capture
  // flag is cleared.
  if (!FMouseCaptured) {
    if (FLastZone == hzTab && FLastSheet &&
        (zone == hzRightScroll || zone == hzLeftScroll || zone == hzNothing || sheet != FLastSheet)) {
      FLastSheet->SetTabState(tsNormal);
      FLastSheet->SetCloseState(tsNormal);
    }
    if (FLastZone == hzCloseButton && FLastSheet && !(zone == hzCloseButton && sheet == FLastSheet)) {
      FLastSheet->SetCloseState(tsNormal);
      // Moving from the close button to the rest of the same tab keeps that tab hot.
      if (sheet != FLastSheet) FLastSheet->SetTabState(tsNormal);
    }
    if (FLastZone == hzRightScroll && zone != hzRightScroll && FRightScrollState != tsDisabled)
      SetScrollState(true, tsNormal);
    if (FLastZone == hzLeftScroll && zone != hzLeftScroll && FLeftScrollState != tsDisabled)
      SetScrollState(false, tsNormal);
  }

  switch (zone) {
    case hzTab:
      sheet->SetTabState(tsHot);
      // Counts as a click only if the last recorded zone and sheet match. Moves are not handled
      // during a press, so pressing on one tab and releasing on another selects neither.
      if (action == maUp && FLastZone == hzTab && FLastSheet == sheet) SetActivePage(sheet);
      break;
    case hzCloseButton:
      sheet->SetCloseState(action == maDown ? tsPressed : tsHot);
      if (action == maUp && FLastZone == hzCloseButton && FLastSheet == sheet) {
        sheet->DoClose();
        // The sheet may be gone: nothing of it is remembered.
        FLastZone = hzNothing;
        FLastSheet = nullptr;
        return;
      }
      break;
    case hzRightScroll:
    case hzLeftScroll: {
      const bool right = zone == hzRightScroll;
      // A disabled button takes no hot or pressed state and does not scroll.
      if ((right ? FRightScrollState : FLeftScrollState) == tsDisabled) break;
      SetScrollState(right, action == maDown ? tsPressed : tsHot);
      if (action == maUp && FLastZone == zone) ScrollTabs(right ? 1 : -1);
      break;
    }
    case hzNothing:
      break;
  }
  FLastZone = zone;
  FLastSheet = sheet;
}

void TTrPageControl::mouseMoveEvent(QMouseEvent* event) {
  // Stored even during a press, because RecalcTabs uses it to find the zone again after a layout.
  FMousePos = event->position().toPoint();
  if (!FMouseCaptured) UpdateMouseState(FMousePos.x(), FMousePos.y(), false, maMove);
}

void TTrPageControl::mousePressEvent(QMouseEvent* event) {
  FMousePos = event->position().toPoint();
  if (event->button() != Qt::LeftButton) return;
  FMouseCaptured = true;
  if (focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  UpdateMouseState(FMousePos.x(), FMousePos.y(), false, maDown);
}

void TTrPageControl::mouseReleaseEvent(QMouseEvent* event) {
  FMousePos = event->position().toPoint();
  if (event->button() != Qt::LeftButton) return;
  // Cleared before the update, so the tab or button where the press began is reset if the mouse
  // was released elsewhere.
  FMouseCaptured = false;
  UpdateMouseState(FMousePos.x(), FMousePos.y(), false, maUp);
}

void TTrPageControl::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // A point outside the control gives hzNothing, so later layouts do not turn a tab hot after the
  // mouse has left.
  FMousePos = QPoint(-1, -1);
  if (!FMouseCaptured) UpdateMouseState(-1, -1, false, maMove);
}

// --- keys and events -------------------------------------------------------------------------------

void TTrPageControl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Right && event->modifiers() == Qt::NoModifier) {
    SelectNextPage();
  } else if (event->key() == Qt::Key_Left && event->modifiers() == Qt::NoModifier) {
    SelectPrevPage();
  } else {
    QWidget::keyPressEvent(event);
  }
}

bool TTrPageControl::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+Tab and Ctrl+Shift+Tab from any control on the pages switch pages; the key still goes on.
  // Only its first receiver, the focused control, counts: the parents see the same key again.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() && watched == QApplication::focusWidget()) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* w = static_cast<QWidget*>(watched);
    const bool ctrl = key->modifiers() & Qt::ControlModifier;
    if (ctrl && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && w != this && isAncestorOf(w) &&
        !key->isAutoRepeat()) {
      // Qt usually reports Shift+Tab as Key_Backtab; testing the modifier covers a plain Key_Tab
      // with Shift as well.
      if (key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier))
        SelectPrevPage();
      else
        SelectNextPage();
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TTrPageControl::event(QEvent* event) {
  if (event->type() == QEvent::Type(WM_TRPAGECONTROL_REFIT)) {
    UpdateSheetBounds(FActivePage);
    // True marks the event posted by PostRefit as handled.
    return true;
  }
  return QWidget::event(event);
}

void TTrPageControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateSheetBounds(FActivePage);
  // Scroll limits, and the position of bottom tabs, depend on the control's size. Content widths
  // do not, so nothing is measured again.
  RecalcTabs();
}

void TTrPageControl::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    MeasureTabs();
    update();
  }
}

// --- metrics hooks ---------------------------------------------------------------------------------

bool TTrPageControl::NeedsTabGap() const { return !UsesThemes(); }

int TTrPageControl::GetCloseButtonSize() const {
  const int system = style()->pixelMetric(QStyle::PM_TabCloseIndicatorHeight, nullptr, this);
  // The system size is capped at about two thirds of the tab: at height 20 the cap is 20 - 6 = 14.
  return std::min(system, FTabHeight - FTabHeight / 3);
}

void TTrPageControl::GetCloseButtonRect(const TTrTabSheet* sheet, TTabRect& rect) const {
  const TTabRect& tab = sheet->FTabRect;
  if (!sheet->ShowCloseButton() || tab.Height() < 10) {
    rect = TTabRect{0, 0, 0, 0};
    return;
  }
  // The active tab was widened by FTabActiveSpace, which is taken off again. With Right at 100, a
  // text space of 4, and border and active spaces of 2 each, the button ends at 92.
  int right = tab.Right - (FTabTextImageSpace + FTabBorderSpace + (sheet == FActivePage ? FTabActiveSpace : 0));
  if (FStyle == trpcAngled) right -= FTabHeight;
  const int s = GetCloseButtonSize();
  // Centred in the tab plus its border: a tab from 0 to 20 with a border of 1 and a button of 14
  // gives 3 to 17.
  rect.Top = (tab.Top + tab.Bottom + FTabBorderWidth - s) / 2;
  rect.Bottom = rect.Top + s;
  rect.Right = right;
  rect.Left = right - s;
}

}  // namespace kw
