// The base of every page the main form shows one at a time: it frees itself asynchronously, so that a page
// may be replaced from inside its own handlers, and it hears when the job lets it read the engine.
#pragma once

#include <QColor>
#include <QEvent>
#include <QHeaderView>
#include <QWidget>

#include <cstdint>

class QPainter;

namespace kw {

class TEngine;

// The page colour of the recovery pages and dialogs.
inline constexpr QRgb PAGE_BACKGROUND = 0xFFE9EEF6;  // red 233, green 238, blue 246
// The notification a released frame posts to itself.
inline constexpr int CM_RELEASE = 0xB021;

class TfrBaseFrame : public QWidget {
  Q_OBJECT

public:
  explicit TfrBaseFrame(QWidget* Owner = nullptr);
  ~TfrBaseFrame() override;

  // Detaches the frame and frees it once the current message has returned; a second call does nothing.
  virtual void Release();
  // The job waits at JobPosition and the page may read the engine.
  virtual void EngineAvailable(int32_t JobPosition, TEngine* Engine);
  // The job works again: the page drops its engine references.
  virtual void EngineIsNotAvailable();

  bool Destroying() const { return FDestroying; }
  // The screen's logical resolution; the pages scale their margins by it (tests give their own).
  virtual int ScreenPixelsPerInch() const;

  // The colours of the pages' lists: a blue selection, InactiveHighlight without the focus.
  static void SetDeviceListPalette(QWidget* List, const QColor& InactiveHighlight = QColor(207, 217, 233));

  // Paints a device list's header section: the gradient, the two bottom lines and, with RightBorder,
  // the column divider.
  static void DrawHeaderBackground(QPainter& Canvas, const QRect& Rect, bool RightBorder);

protected:
  bool event(QEvent* Event) override;
  // A modal question of a handler is open: a release meanwhile waits until it is answered, so the
  // handler's frame outlives it.
  void BeginModal() { ++FModalDepth; }
  void EndModal();
  // The application's Yes/No question and information box over this page, as modal questions of a handler.
  bool AskYesNo(const QString& Text);
  void Inform(const QString& Text);

private:
  bool FDestroying = false;
  bool FReleasePending = false;
  int FModalDepth = 0;
};


// The header of the pages' device lists: the page paints each section's background itself (the look of
// DrawHeaderBackground, the divider on every column but the last) and the caption over it.
class TKWListHeader : public QHeaderView {
  Q_OBJECT

public:
  explicit TKWListHeader(QWidget* Parent = nullptr);

protected:
  void paintSection(QPainter* Painter, const QRect& Rect, int LogicalIndex) const override;
};

}  // namespace kw
