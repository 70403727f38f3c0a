// The base of every page the main form shows one at a time: it frees itself the Qt way (deleteLater), so that
// a page may be replaced from inside its own handlers, and it hears when the job lets it read the engine.
#pragma once

#include <QColor>
#include <QHeaderView>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QMessageBox;
class QPainter;

namespace kw {

class TEngine;
namespace drisket {
class TKWJobAdapter;
}

// The page colour of the recovery pages and dialogs.
inline constexpr QRgb PAGE_BACKGROUND = 0xFFE9EEF6;  // red 233, green 238, blue 246
// The pages' and dialogs' look: the page colour behind black text, in the pages' font.
void ApplyPageLook(QWidget* W);
class TfrBaseFrame : public QWidget {
  Q_OBJECT

public:
  explicit TfrBaseFrame(QWidget* Owner = nullptr);
  ~TfrBaseFrame() override;

  // Detaches the frame and frees it once control is back in the event loop that released it (a dialog
  // loop of one of its handlers ends first); a second call does nothing.
  virtual void Release();
  // The job waits at JobPosition and the page may read the engine.
  virtual void EngineAvailable(int32_t JobPosition, TEngine* Engine);
  // The job works again: the page drops its engine references.
  virtual void EngineIsNotAvailable();

  bool Destroying() const { return FDestroying; }
  // The job the page shows: a question that holds the job's state is the job's, and goes with it.
  void SetJob(drisket::TKWJobAdapter* Job);
  drisket::TKWJobAdapter* Job() const;
  // The form the page stands on (its window when it stands alone): a question that must outlive the page
  // belongs to it.
  QWidget* Form() const;
  // The screen's logical resolution; the pages scale their margins by it (tests give their own).
  virtual int ScreenPixelsPerInch() const;

  // The colours of the pages' lists: a blue selection, InactiveHighlight without the focus.
  static void SetDeviceListPalette(QWidget* List, const QColor& InactiveHighlight = QColor(207, 217, 233));

  // Paints a device list's header section: the gradient, the two bottom lines and, with RightBorder,
  // the column divider.
  static void DrawHeaderBackground(QPainter& Canvas, const QRect& Rect, bool RightBorder);

protected:
  // Opens Box window-modal without a nested event loop (the handler returns at once); Done gets the button
  // that answered it, only while this page stands. Keep (a lock, say) lives until it is answered
  // or goes; a question with Keep is the job's (see SetJob): the job's end answers it with Cancel, or No
  // where it has no Cancel.
  void OpenQuestion(QMessageBox* Box, std::function<void(int Answer)> Done, std::shared_ptr<void> Keep = {});
  // What a question answers when its job ends first: Cancel where it has one, else No.
  static int UnansweredResult(const QMessageBox* Box);
  // Pauses the page's job until the last copy of the result goes (none without a job): a question keeps it
  // while open, and the job waits at its next event.
  std::shared_ptr<void> PauseJob() const;
  // The application's Yes/No question over this page: Yes runs once it is answered so.
  void AskYesNo(const QString& Text, std::function<void()> Yes);
  // The application's information (or, with Error, error) box over this page; nobody waits for it.
  void Inform(const QString& Text, bool Error = false);

private:
  bool FDestroying = false;
  QPointer<drisket::TKWJobAdapter> FJob;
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
