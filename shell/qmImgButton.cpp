#include "shell/qmImgButton.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kw::shell {

TqmImgButton::TqmImgButton(QWidget* Parent) : QPushButton(Parent) {
  setMouseTracking(true);
  FTimer.setInterval(50);
  connect(&FTimer, &QTimer::timeout, this, &TqmImgButton::UpdateHot);
  FTimer.start();
}

TqmImgButton::~TqmImgButton() {
  disconnect(FChangeLink);
  disconnect(FFreeLink);
}

void TqmImgButton::SetImages(TCustomImageList* Value) {
  disconnect(FChangeLink);
  disconnect(FFreeLink);
  FImages = Value;
  if (Value) {
    FChangeLink = connect(Value, &TCustomImageList::Changed, this, [this] {
      FitToImages();
      update();
    });
    FFreeLink = connect(Value, &QObject::destroyed, this, [this] { SetImages(nullptr); });
  }
  FitToImages();
  update();
}

void TqmImgButton::FitToImages() {
  if (FImages && size() != QSize(FImages->Width(), FImages->Height())) resize(FImages->Width(), FImages->Height());
  updateGeometry();
}

QSize TqmImgButton::sizeHint() const {
  return FImages ? QSize(FImages->Width(), FImages->Height()) : size();
}

void TqmImgButton::resizeEvent(QResizeEvent* Event) {
  QPushButton::resizeEvent(Event);
  FitToImages();
}

int TqmImgButton::FaceIndex() const {
  if (!FImages || FImages->Count() == 0) return -1;
  int index;
  if (!isEnabled()) {
    index = 4;
  } else {
    const bool focused = hasFocus() && TabStop();
    const bool pressedLook = FHot ? (FDown != FPressed) : FDown;
    if (pressedLook)
      index = focused ? (FHot ? 8 : 7) : (FHot ? 3 : 2);
    else if (focused)
      index = FHot ? 6 : 5;
    else if (isDefault())
      index = FHot ? 10 : 9;
    else
      index = FHot ? 1 : 0;
  }
  while (index >= FImages->Count()) {
    switch (index) {
      case 3: case 7: index = 2; break;
      case 6: case 10: index = 1; break;
      case 8: index = 3; break;
      default: index = 0; break;
    }
  }
  return index;
}

void TqmImgButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int index = FaceIndex();
  if (index < 0) {
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    return;
  }
  FImages->Draw(painter, 0, 0, index, true);
}

void TqmImgButton::UpdateHot() {
  if (!isEnabled()) return;
  const bool inside = rect().contains(mapFromGlobal(QCursor::pos()));
  if (inside == FHot) return;
  if (inside)
    MouseEnter();
  else
    MouseLeave();
}

void TqmImgButton::MouseEnter() {
  FHot = true;
  update();
  FTimer.start();
}

void TqmImgButton::MouseLeave() {
  if (!FHot) return;
  FHot = false;
  FTimer.stop();
  update();
}

void TqmImgButton::enterEvent(QEnterEvent* Event) {
  QPushButton::enterEvent(Event);
  if (isEnabled()) MouseEnter();
}

void TqmImgButton::leaveEvent(QEvent* Event) {
  QPushButton::leaveEvent(Event);
  MouseLeave();
}

void TqmImgButton::mouseMoveEvent(QMouseEvent* Event) {
  QPushButton::mouseMoveEvent(Event);
  UpdateHot();
}

void TqmImgButton::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton && isEnabled()) {
    FPressed = true;
    update();
  }
  QPushButton::mousePressEvent(Event);
}

void TqmImgButton::mouseReleaseEvent(QMouseEvent* Event) {
  const QPoint p = Event->position().toPoint();
  const bool inside = p.x() >= 0 && p.x() < width() && p.y() >= 0 && p.y() < height();
  if (!FAllowDown)
    FDown = false;
  else if (inside)
    FDown = !FDown;
  FPressed = false;
  update();
  // The base button runs the click event once for a release inside.
  QPushButton::mouseReleaseEvent(Event);
}

void TqmImgButton::changeEvent(QEvent* Event) {
  QPushButton::changeEvent(Event);
  if (Event->type() == QEvent::EnabledChange) {
    UpdateHot();
    update();
  }
}

}  // namespace kw::shell
