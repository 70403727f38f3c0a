/*
 * Shortens a label's text to the width at hand each time it is asked for, so text() keeps the full
 * path; DisplayText picks the way of shortening and paintEvent draws its result.
 */
#include "controls/QMPathLabel.h"

#include <QPainter>
#include <QStyle>

namespace kw {

QString PathEllipsis(const QString& Text, const QFontMetrics& Metrics, int Width) {
  if (Metrics.horizontalAdvance(Text) <= Width) return Text;
  const QString dots = QStringLiteral("...");
  const qsizetype sep = std::max(Text.lastIndexOf(QLatin1Char('/')), Text.lastIndexOf(QLatin1Char('\\')));
  const QString tail = sep >= 0 ? Text.mid(sep) : Text;
  QString head = sep >= 0 ? Text.left(sep) : QString();
  // Drops one character at a time from the end of the folder part, so the first candidate that
  // fits is the longest: "/home/docs/a.txt" may become "/home/d.../a.txt". Text without a
  // separator skips the loop.
  while (!head.isEmpty()) {
    head.chop(1);
    const QString candidate = head + dots + tail;
    if (Metrics.horizontalAdvance(candidate) <= Width) return candidate;
  }
  // Even the last part is too wide: keep its end.
  return Metrics.elidedText(tail, Qt::ElideLeft, Width);
}

TqmPathLabel::TqmPathLabel(QWidget* parent) : QLabel(parent) {}

void TqmPathLabel::SetEllipsis(bool value) {
  if (value == FEllipsis) return;
  FEllipsis = value;
  update();
}

void TqmPathLabel::SetEndEllipsis(bool value) {
  if (value == FEndEllipsis) return;
  FEndEllipsis = value;
  update();
}

QString TqmPathLabel::DisplayText() const {
  if (!FEllipsis) return text();
  const int w = contentsRect().width();
  if (FEndEllipsis) return fontMetrics().elidedText(text(), Qt::ElideRight, w);
  return PathEllipsis(text(), fontMetrics(), w);
}

void TqmPathLabel::paintEvent(QPaintEvent* event) {
  if (!FEllipsis) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter p(this);
  // QLabel's own painting is bypassed here, so the frame has to be drawn separately.
  drawFrame(&p);
  style()->drawItemText(&p, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), DisplayText(),
                        foregroundRole());
}

}  // namespace kw
