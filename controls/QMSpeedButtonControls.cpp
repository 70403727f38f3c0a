// The controls that paint through a button style: speed button, push button, styled box, and the
// hover reset that keeps their hot looks honest.
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include "controls/QMSpeedButton.h"

namespace kw {

namespace {

// Moves a control's change link from its old style to the new one; a freed style repaints the control
// (the guarded pointer reads nil from then on).
bool MoveStyle(QWidget* control, QPointer<TqmButtonStyle>& field, TqmButtonStyle* value,
               TqmButtonStyleChangeLink& link) {
  // False means the style did not change, so callers skip the repaint. A style that has been freed
  // reads as null here, so clearing the field afterwards never touches the dead object.
  if (value == field) return false;
  if (field) {
    // Both ties to the old style must go before the field is overwritten: the change link, and the
    // destroyed connection made below. Otherwise the old style would go on repainting a control
    // that no longer uses it.
    field->UnRegisterChanges(&link);
    QObject::disconnect(field, nullptr, control, nullptr);
  }
  field = value;
  if (value) {
    value->RegisterChanges(&link);
    // Passing the control as context ends the connection when the control dies, so the lambda
    // cannot run on a dead pointer.
    QObject::connect(value, &QObject::destroyed, control, [control] { control->update(); });
  }
  return true;
}

int BiDiFlags(const QWidget* w) { return w->layoutDirection() == Qt::RightToLeft ? TextFlagRightToLeft : 0; }

// With a height of 24 the rows are 0 to 23, so local (0, 24) is the first row under the button and
// the menu does not cover it.
QPoint BelowLeft(const QWidget* w) { return w->mapToGlobal(QPoint(0, w->height())); }

// widgetAt gives the topmost widget at the cursor, so a button covered there by a child or another
// window counts as not hovered.
bool CursorOver(const QWidget* w) {
  return QApplication::widgetAt(QCursor::pos()) == w;
}

}  // namespace

QEvent::Type TqmMouseLeaveEvent::EventType() {
  // The static registers the number once. Registering on each call would give sender and receivers
  // different types, and the comparisons in the event handlers would never match.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void BroadcastMsg(QWidget* Control, QEvent* Message) {
  if (!Control) return;
  const QObjectList children = Control->children();  // a handler may add or remove children
  for (QObject* o : children) {
    if (!o->isWidgetType()) continue;
    QWidget* child = static_cast<QWidget*>(o);
    // sendEvent returns only after delivery, so callers can pass an event that lives on their
    // stack. Its result is ignored: a widget that handles the message does not stop it from
    // reaching the rest.
    QApplication::sendEvent(child, Message);
    BroadcastMsg(child, Message);
  }
}

// --- TqmSpeedButton -------------------------------------------------------------------------------

TqmSpeedButton::TqmSpeedButton(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  FStyleLink.OnChange = [this](TqmButtonStyle* s) { StyleChanged(s); };
}

// The style's list holds bare pointers to links, so this one must be taken out before the member
// is destroyed.
TqmSpeedButton::~TqmSpeedButton() { SetStyle(nullptr); }

void TqmSpeedButton::SetStyle(TqmButtonStyle* value) {
  if (MoveStyle(this, FStyle, value, FStyleLink)) StyleChanged(value);
}

void TqmSpeedButton::SetImageIndex(int value) {
  FImageIndex = value;
  update();
}

void TqmSpeedButton::SetDropDownMenu(QMenu* value) {
  if (value == FDropDownMenu) return;
  FDropDownMenu = value;
  // The direction is copied at this moment; a later change of the button's direction is not passed
  // on from here.
  if (value) value->setLayoutDirection(layoutDirection());
}

void TqmSpeedButton::SetGroupIndex(int value) {
  FGroupIndex = value;
  // Qt ignores setChecked on a button that is not checkable, so SetDown works only after a
  // non-zero group has been set.
  setCheckable(value != 0);
}

void TqmSpeedButton::SetLayout(TButtonLayout value) {
  if (value == FLayout) return;
  FLayout = value;
  update();
}

void TqmSpeedButton::SetMargin(int value) {
  // -1 asks for automatic placement and is the lowest value accepted; -2 leaves the old margin in
  // place.
  if (value == FMargin || value < -1) return;
  FMargin = value;
  update();
}

void TqmSpeedButton::SetSpacing(int value) {
  if (value == FSpacing) return;
  FSpacing = value;
  update();
}

// The order of the tests sets the priority. A checked button in group 3 under the mouse shows
// bfPressedHot, but while the mouse button is held on it isDown wins and it shows bfPressed.
TButtonFace TqmSpeedButton::CurrentFace() const {
  if (!isEnabled()) return bfDisabled;
  if (isDown() || FMenuDown) return bfPressed;
  if (FGroupIndex != 0 && isChecked()) return FMouseInControl ? bfPressedHot : bfPressed;
  return FMouseInControl ? bfHot : bfNormal;
}

void TqmSpeedButton::paintEvent(QPaintEvent* event) {
  if (!FStyle) {
    QToolButton::paintEvent(event);
    return;
  }
  QPainter p(this);
  FStyle->DrawButton(p, this, FSpacing, FMargin, FImageIndex, FLayout, BiDiFlags(this), text(), CurrentFace(),
                     rect());
}

void TqmSpeedButton::MouseEnter() {
  if (!FMouseInControl && isEnabled()) {
    FMouseInControl = true;
    update();
  }
  // This goes out even when the button is disabled and stays cold itself, so other buttons still
  // lose their hot look. The button receives its own notice too and ignores it by the source check
  // in MouseLeave.
  TqmMouseLeaveEvent leave(this);
  BroadcastMsg(window(), &leave);
}

void TqmSpeedButton::MouseLeave(QWidget* source) {
  // A null source stands for a real leave or a failed cursor check, and so always clears the hot
  // state.
  if (source == this) return;
  if (FMouseInControl) {
    FMouseInControl = false;
    update();
  }
}

void TqmSpeedButton::enterEvent(QEnterEvent* event) {
  QToolButton::enterEvent(event);
  MouseEnter();
}

void TqmSpeedButton::leaveEvent(QEvent* event) {
  QToolButton::leaveEvent(event);
  MouseLeave(nullptr);
}

bool TqmSpeedButton::event(QEvent* event) {
  if (event->type() == TqmMouseLeaveEvent::EventType()) {
    MouseLeave(static_cast<TqmMouseLeaveEvent*>(event)->Source);
    return true;
  }
  return QToolButton::event(event);
}

void TqmSpeedButton::Click() {
  if (!FDropDownMenu) {
    click();
    return;
  }
  // The flag keeps the pressed face while exec blocks until the menu closes, since the button
  // itself is no longer down. repaint draws at once, so the face is visible before the menu opens.
  FMenuDown = true;
  repaint();
  FDropDownMenu->exec(BelowLeft(this));
  FMenuDown = false;
  repaint();
}

void TqmSpeedButton::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the button goes to the base class, which raises the button without a click.
  // On the menu path the base is skipped, so the button must be raised here, and it neither emits
  // clicked nor toggles.
  if (FDropDownMenu && event->button() == Qt::LeftButton && isDown() && hitButton(event->position().toPoint())) {
    setDown(false);
    Click();  // the menu takes the place of the click
    return;
  }
  QToolButton::mouseReleaseEvent(event);
}

void TqmSpeedButton::UpdateTracking() {
  if (!FFlat || !isEnabled()) return;
  if (CursorOver(this))
    MouseEnter();
  else
    MouseLeave(nullptr);
}

// --- TqmButton ------------------------------------------------------------------------------------

TqmButton::TqmButton(QWidget* parent) : QPushButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, moves arrive only while a mouse button is held, and mouseMoveEvent could not
  // restore a lost hot state.
  setMouseTracking(true);
  FStyleLink.OnChange = [this](TqmButtonStyle* s) { StyleChanged(s); };
}

TqmButton::~TqmButton() { SetqmStyle(nullptr); }

void TqmButton::SetqmStyle(TqmButtonStyle* value) {
  if (MoveStyle(this, FqmStyle, value, FStyleLink)) repaint();
}

void TqmButton::SetImageIndex(int value) {
  FImageIndex = value;
  update();
}

void TqmButton::SetHoldFocus(bool value) {
  if (value == FHoldFocus) return;
  FHoldFocus = value;
  // ClickFocus leaves the tab order but a click can still give focus, which is why CurrentFace
  // also tests FHoldFocus.
  setFocusPolicy(value ? Qt::StrongFocus : Qt::ClickFocus);
}

void TqmButton::SetDropDownMenu(QMenu* value) {
  if (value == FDropDownMenu) return;
  FDropDownMenu = value;
  if (value) value->setLayoutDirection(layoutDirection());
}

void TqmButton::SetDrawFocusRectangle(bool value) {
  FDrawFocusRectangle = value;
  update();
}

void TqmButton::SetLayout(TButtonLayout value) {
  if (value == FLayout) return;
  FLayout = value;
  update();
}

void TqmButton::SetMargin(int value) {
  if (value == FMargin || value < -1) return;
  FMargin = value;
  update();
}

void TqmButton::SetSpacing(int value) {
  if (value == FSpacing) return;
  FSpacing = value;
  update();
}

// Focus outranks the default look: a default button holding the focus shows bfFocused, and
// bfDefault appears only without focus and without hover.
TButtonFace TqmButton::CurrentFace() const {
  if (!isEnabled()) return bfDisabled;
  if (isDown() || FMenuOpen) return bfPressed;
  if (!hasFocus() || !FHoldFocus) {
    if (FHot) return bfHot;
    return isDefault() ? bfDefault : bfNormal;
  }
  return FHot ? bfFocusedHot : bfFocused;
}

void TqmButton::paintEvent(QPaintEvent* event) {
  if (!FqmStyle) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter p(this);
  const TButtonFace face = CurrentFace();
  FqmStyle->DrawButton(p, this, FSpacing, FMargin, FImageIndex, FLayout, BiDiFlags(this), text(), face, rect());
  if ((face == bfFocused || face == bfFocusedHot) && FDrawFocusRectangle) {
    const TClientRectangle& cr = FqmStyle->ClientRect();
    QStyleOptionFocusRect opt;
    opt.initFrom(this);
    // The distance from the content area to the right and bottom face edges is kept as the button
    // grows. With a face 20 wide, Right 16 and a button 100 wide, the last column is 100 + 16 - 20
    // - 1 = 95, leaving the same 4 pixels free.
    opt.rect = QRect(QPoint(cr.Left(), cr.Top()), QPoint(width() + cr.Right() - FqmStyle->FaceWidth() - 1,
                                                         height() + cr.Bottom() - FqmStyle->FaceHeight() - 1));
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
  }
}

void TqmButton::MouseEnter() {
  FHot = true;
  repaint();
  TqmMouseLeaveEvent leave(this);
  BroadcastMsg(window(), &leave);
}

void TqmButton::MouseLeave(QWidget* source) {
  if (source == this || !FHot) return;
  FHot = false;
  repaint();
}

void TqmButton::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  MouseEnter();
}

void TqmButton::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  MouseLeave(nullptr);
}

bool TqmButton::event(QEvent* event) {
  if (event->type() == TqmMouseLeaveEvent::EventType()) {
    MouseLeave(static_cast<TqmMouseLeaveEvent*>(event)->Source);
    return true;
  }
  return QPushButton::event(event);
}

void TqmButton::mouseMoveEvent(QMouseEvent* event) {
  QPushButton::mouseMoveEvent(event);
  // A notice from another control may have cleared the hot state while the pointer stayed here;
  // the next move brings it back.
  if (!FHot) UpdateTracking();
}

void TqmButton::Click() {
  if (FDropDownMenu) {
    FMenuOpen = true;
    repaint();
    FDropDownMenu->exec(BelowLeft(this));
    FMenuOpen = false;
    repaint();
  } else {
    click();
  }
  // The pointer may have moved anywhere while the menu or a click handler ran, so the hover state
  // is read afresh.
  UpdateTracking();
}

void TqmButton::mouseReleaseEvent(QMouseEvent* event) {
  if (FDropDownMenu && event->button() == Qt::LeftButton && isDown() && hitButton(event->position().toPoint())) {
    setDown(false);
    Click();
    return;
  }
  // Must be worked out before the base call, which raises the button and so makes isDown false.
  const bool clicking = event->button() == Qt::LeftButton && isDown() && hitButton(event->position().toPoint());
  QPushButton::mouseReleaseEvent(event);
  if (clicking) UpdateTracking();
}

void TqmButton::keyReleaseEvent(QKeyEvent* event) {
  // Releasing Space is the keyboard click. Auto-repeat releases are left out so that holding the
  // key does not open the menu.
  if (FDropDownMenu && event->key() == Qt::Key_Space && !event->isAutoRepeat() && isDown()) {
    setDown(false);
    Click();
    return;
  }
  QPushButton::keyReleaseEvent(event);
}

void TqmButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    // Does nothing when the button has just been disabled; the repaint below then shows the
    // disabled face. On enabling it picks up a pointer already resting on the button.
    UpdateTracking();
    repaint();
  }
}

void TqmButton::UpdateTracking() {
  if (!isEnabled()) return;
  const bool inside = CursorOver(this);
  // Set to the opposite of the result on purpose: MouseLeave returns early on a cold button, so
  // with the cursor outside the flag goes true, then false, and the repaint always happens.
  FHot = !inside;
  if (inside)
    MouseEnter();
  else
    MouseLeave(nullptr);
}

// --- TqmStyledBox ---------------------------------------------------------------------------------

TqmStyledBox::TqmStyledBox(QWidget* parent) : QWidget(parent) {
  FStyleLink.OnChange = [this](TqmButtonStyle*) { update(); };
}

TqmStyledBox::~TqmStyledBox() { SetqmStyle(nullptr); }

void TqmStyledBox::SetqmStyle(TqmButtonStyle* value) {
  if (MoveStyle(this, FqmStyle, value, FStyleLink)) update();
}

void TqmStyledBox::SetCaption(const QString& value) {
  if (value == FCaption) return;
  FCaption = value;
  update();
}

void TqmStyledBox::SetFace(TButtonFace value) {
  if (value == FFace) return;
  FFace = value;
  update();
}

void TqmStyledBox::SetImageIndex(int value) {
  if (value == FImageIndex) return;
  FImageIndex = value;
  update();
}

void TqmStyledBox::SetLayout(TButtonLayout value) {
  if (value == FLayout) return;
  FLayout = value;
  update();
}

void TqmStyledBox::SetMargin(int value) {
  if (value == FMargin || value < -1) return;
  FMargin = value;
  update();
}

void TqmStyledBox::SetSpacing(int value) {
  if (value == FSpacing) return;
  FSpacing = value;
  update();
}

void TqmStyledBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (FqmStyle) {
    // Text flags are 0, so a right-to-left layout direction does not swap the glyph side here, and
    // the face is FFace whatever the hover or enabled state.
    FqmStyle->DrawButton(p, this, FSpacing, FMargin, FImageIndex, FLayout, 0, FCaption, FFace,
                         QRect(0, 0, width(), height()));
  } else {
    QPen pen(palette().color(QPalette::WindowText));
    pen.setStyle(Qt::DashLine);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline is drawn on the far edge as well, so a box 50 wide needs 49 to keep its
    // right line in the last column.
    p.drawRect(0, 0, width() - 1, height() - 1);
  }
  if (OnAfterPaint) OnAfterPaint(this);
}

void TqmStyledBox::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  emit mouseEntered();
}

void TqmStyledBox::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  emit mouseLeft();
}

// --- TQMButtonsReset ------------------------------------------------------------------------------

TQMButtonsReset::TQMButtonsReset(QObject* owner) : QObject(owner) {
  // Only the interval is set; ticks begin with SetActive(true), and calling that again while
  // running restarts the wait.
  FTimer.setInterval(3000);
  connect(&FTimer, &QTimer::timeout, this, &TQMButtonsReset::Tick);
}

void TQMButtonsReset::SetActive(bool value) {
  if (value)
    FTimer.start();
  else
    FTimer.stop();
}

namespace {

// Tests children and not the starting widget itself, then descends into each, so buttons nested in
// panels are reached.
void ResetTracking(QWidget* parent) {
  const QObjectList children = parent->children();
  for (QObject* o : children) {
    if (!o->isWidgetType()) continue;
    if (auto* b = qobject_cast<TqmButton*>(o)) b->UpdateTracking();
    if (auto* s = qobject_cast<TqmSpeedButton*>(o)) s->UpdateTracking();
    ResetTracking(static_cast<QWidget*>(o));
  }
}

}  // namespace

void TQMButtonsReset::Tick() {
  // Climbs from the owner, passing through owners that are not widgets, to the first one that is a
  // window. If there is none, the tick does nothing.
  QObject* o = parent();
  while (o && !(o->isWidgetType() && static_cast<QWidget*>(o)->isWindow())) o = o->parent();
  if (o) ResetTracking(static_cast<QWidget*>(o));
}

}  // namespace kw
