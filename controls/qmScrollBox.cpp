#include "controls/qmScrollBox.h"

#include <QScrollBar>

namespace kw {

TqmScrollBox::TqmScrollBox(QWidget* parent) : QScrollArea(parent) {
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TqmScrollBox::vScrolled);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &TqmScrollBox::hScrolled);
}

bool TqmScrollBox::focusNextPrevChild(bool next) {
  // The scroll area brings the newly focused child into view; without auto-scroll only the focus moves.
  if (FAllowAutoScroll) return QScrollArea::focusNextPrevChild(next);
  return QWidget::focusNextPrevChild(next);
}

}  // namespace kw
