/*
 * Lays out and styles a background box and an indicator box inside one bar. The setters of range,
 * position and insets store their value and end in UpdateLayout, which derives both rectangles
 * from the bar's geometry. Resize and move events take the same path, so the stored bounds follow
 * the bar.
 */
#include "parttools/qmProgressBar.h"

#include <algorithm>
#include <cmath>

namespace kw {

TqmProgressBar::TqmProgressBar(QWidget* parent)
    : QWidget(parent), FBkgBox(std::make_unique<TqmStyledBox>(this)), FIndBox(std::make_unique<TqmStyledBox>(this)) {
  UpdateLayout();
}

TqmProgressBar::~TqmProgressBar() = default;

void TqmProgressBar::SetChecked(int& field, int value) {
  // The new value is stored first because Valid reads all three fields, and then rolled back if
  // they disagree. So order matters: to go from 0..100 at position 0 to 200..300, set the maximum,
  // then the position, then the minimum.
  const int previous = field;
  field = value;
  if (!Valid()) {
    field = previous;
    return;
  }
  UpdateLayout();
  update();
}

void TqmProgressBar::SetMin(int value) { SetChecked(FMin, value); }
void TqmProgressBar::SetMax(int value) { SetChecked(FMax, value); }
void TqmProgressBar::SetPosition(int value) { SetChecked(FPosition, value); }

void TqmProgressBar::SetIndLeft(int value) {
  FIndLeft = value;
  UpdateLayout();
  update();
}

void TqmProgressBar::SetIndTop(int value) {
  FIndTop = value;
  UpdateLayout();
  update();
}

TqmButtonStyle* TqmProgressBar::Style() const { return FBkgBox->qmStyle(); }

void TqmProgressBar::SetStyle(TqmButtonStyle* value) {
  // Both boxes share one style, which is why Style can read it from the background alone.
  FBkgBox->SetqmStyle(value);
  FIndBox->SetqmStyle(value);
  update();
}

TButtonFace TqmProgressBar::FaceInd() const { return FIndBox->Face(); }
TButtonFace TqmProgressBar::FaceBkg() const { return FBkgBox->Face(); }

void TqmProgressBar::SetFaceInd(TButtonFace value) {
  FIndBox->SetFace(value);
  update();
}

void TqmProgressBar::SetFaceBkg(TButtonFace value) {
  FBkgBox->SetFace(value);
  update();
}

void TqmProgressBar::SetDoubleBuffered(bool value) {
  FDoubleBuffered = value;
  update();
}

void TqmProgressBar::Loaded() { UpdateLayout(); }

void TqmProgressBar::UpdateLayout() {
  const QRect own = geometry();
  FBkgRect = QRect(own.left(), own.top(), own.width(), own.height());
  int indWidth = 0;
  if (FMax != FMin) {
    // In floating point and rounded half to even, so the width matches the stored layouts exactly.
    const double share = (double(FPosition) - double(FMin)) * 100.0 / (double(FMax) - double(FMin));
    // A width of 204 with insets of 2 gives 2 pixels per cent, so position 25 of 0..100 is 50
    // wide. At width 54 the same position gives 12.5, rounded to 12.
    const double pixelsPerCent = (double(own.width()) - 2.0 * FIndLeft) / 100.0;
    indWidth = int(std::nearbyint(share * pixelsPerCent));
  }
  FIndRect = QRect(own.left() + FIndLeft, own.top() + FIndTop, indWidth, own.height() - 2 * FIndTop + 1);
  // The boxes sit in the bar's own coordinates: the background at its origin, the indicator at the insets.
  FBkgBox->setGeometry(0, 0, std::max(0, FBkgRect.width()), std::max(0, FBkgRect.height()));
  // Insets larger than the bar make these sizes negative; FIndRect keeps them, while the widget
  // gets 0.
  FIndBox->setGeometry(FIndLeft, FIndTop, std::max(0, FIndRect.width()), std::max(0, FIndRect.height()));
  // An indicator squeezed to nothing by the insets (or at the minimum) is not painted.
  FIndBox->setVisible(FIndRect.width() > 0 && FIndRect.height() > 0);
  FIndBox->raise();
}

void TqmProgressBar::resizeEvent(QResizeEvent* event) {
  UpdateLayout();
  QWidget::resizeEvent(event);
}

void TqmProgressBar::moveEvent(QMoveEvent* event) {
  // The stored bounds are in the parent's coordinates, so a move changes them even at the same
  // size.
  UpdateLayout();
  QWidget::moveEvent(event);
}

}  // namespace kw
