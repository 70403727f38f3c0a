// A label that shortens a long path to fit: its middle (keeping the file name) or its end.
#pragma once

#include <QLabel>

namespace kw {

// Shortens Text to fit Width as a path: as much of the start as fits, "...", then the part after the
// last path separator (itself shortened at its start when even that is too wide).
QString PathEllipsis(const QString& Text, const QFontMetrics& Metrics, int Width);

class TqmPathLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TqmPathLabel(QWidget* parent = nullptr);
  bool Ellipsis() const { return FEllipsis; }
  void SetEllipsis(bool value);
  bool EndEllipsis() const { return FEndEllipsis; }
  void SetEndEllipsis(bool value);
  // The text as the next paint shows it.
  QString DisplayText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool FEllipsis = false;
  bool FEndEllipsis = false;
};

}  // namespace kw
