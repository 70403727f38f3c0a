// The text view: a scrolling grid of character cells painted from a viewer format line by line, with
// 64-bit line numbers and scroll bars scaled to at most 65,000 units. Display and scrolling only.
#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recovery-ui/viewer/ViewerFormats.h"

class QPainter;

namespace kw {


class TCustomUnicodeTextViewer : public QAbstractScrollArea {
  Q_OBJECT
public:
  static constexpr Integer ScrollLimit = 65000;

  explicit TCustomUnicodeTextViewer(QWidget* Parent = nullptr);
  ~TCustomUnicodeTextViewer() override;

  // Shows Stream (not owned; it must outlive the load) through registry format FormatIndex. Refused
  // loads leave the view empty; every load ends with the report (100, 100); errors clear and pass on.
  void LoadFromStream(TStream& Stream, Integer FormatIndex, const TFormatProgressEvent& OnProgress, Integer CodePage);
  void Clear();

  Int64 TopLine() const { return FTopLine; }
  void SetTopLine(Int64 Value);
  Integer LeftCol() const { return FLeftCol; }
  void SetLeftCol(Integer Value);
  TFormat* ActiveFormat() const { return FActiveFormat.get(); }
  Integer CharWidth() const { return FCharWidth; }
  Integer LineHeight() const { return FLineHeight; }
  double HScale() const { return FHScale; }
  double VScale() const { return FVScale; }

  void UpdateScrollBars();
  void FontChanged();

signals:
  // The top line changed.
  void vScrolled(qint64 Line);

protected:
  // One row of characters from (X, Y), each advancing by its cell width.
  virtual void DrawRow(QPainter& Painter, int X, int Y, const std::u16string& Chars);

  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

private:
  void MeasureFont();
  void VerticalAction(int Action);
  void HorizontalAction(int Action);
  Int64 PageLines() const;
  Integer PageColumns() const;

  Int64 FTopLine = 0;
  Integer FLeftCol = 0;
  std::unique_ptr<TFormat> FActiveFormat;
  Integer FCharWidth = 8;
  std::vector<Integer> Dx;
  Integer FLineHeight = 1;
  double FHScale = 1.0;
  double FVScale = 1.0;
  bool FSettingBars = false;
};

class TUnicodeTextViewer : public TCustomUnicodeTextViewer {
  Q_OBJECT
public:
  using TCustomUnicodeTextViewer::TCustomUnicodeTextViewer;
};

}  // namespace kw
