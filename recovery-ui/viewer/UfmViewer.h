// The file viewer window: one found file's content as hex, text or formatted text in any code page,
// and, when the content is a picture or a rich-text document, that picture or document too. The file is
// read from the device on a worker, on demand, so a file of any size opens at once and a disk whose reads
// stall never holds the window.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "recovery-ui/viewer/UViewer.h"
#include "recovery-ui/viewer/ViewerSource.h"

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QStatusBar;
class QTabWidget;
class QTextEdit;
class QToolButton;

namespace kw::drisket {

// Code page number and display name (a leading space), in the fixed order.
const std::vector<std::pair<Integer, const char*>>& CodePageNames();
// The code pages this system converts from, of the table, ascending.
std::vector<Integer> InstalledCodePages();
// The code page the next viewer starts with; the system's ANSI code page at start-up.
Integer LastChosenCodePage();
void SetLastChosenCodePage(Integer CodePage);
// The plain text of a rich-text document (paragraphs, escapes, Unicode; tables of fonts, colours, styles
// and pictures left out); empty when Data does not start with "{\rtf".
QString RichTextToPlain(const std::string& Data);

class TfmViewer : public QWidget {
  Q_OBJECT

public:
  // A top-level window of its own; it closes when Owner is destroyed and frees itself when closed.
  explicit TfmViewer(QObject* Owner = nullptr);
  ~TfmViewer() override;

  // Takes Stream (positioned at 0) and shows the window at once; the content follows as its bytes arrive.
  void ShowFile(std::unique_ptr<TStream64> Stream, const QString& FileName);
  // Bytes the shown view needs are still on their way (Cancel stops waiting for them).
  bool Loading() const { return FLoadStage != lsIdle; }

  // The parts tests and callers look at.
  TUnicodeTextViewer* UTV() const { return FUTV; }
  QTabWidget* Pages() const { return FPages; }
  QWidget* tsText() const { return FtsText; }
  QWidget* tsPicture() const { return FtsPicture; }
  QWidget* tsAdditional() const { return FtsAdditional; }
  QLabel* Image() const { return FImage; }
  QTextEdit* DocumentView() const { return FDocument; }
  QLabel* NotPreviewableLabel1() const { return FLabel1; }
  QLabel* NotPreviewableLabel2() const { return FLabel2; }
  QLabel* StatusPanel(int Index) const { return FPanels[Index]; }
  QToolButton* CancelBtn() const { return FCancelBtn; }
  QToolButton* FontBtn() const { return FFontBtn; }
  QToolButton* FormatBtn() const { return FFormatBtn; }
  QToolButton* CPBtn() const { return FCPBtn; }
  QMenu* FormatsMenu() const { return FMIFormats; }
  QMenu* CodePagesMenu() const { return FMICPs; }
  Integer FormatIndex() const { return FFormatIndex; }
  Integer CodePage() const { return FCodePage; }
  bool PictureTabVisible() const;
  bool DocumentTabVisible() const;
  // The file's name as shown in the title and the status bar: control characters replaced.
  QString ShownName() const { return FShownName; }
  // The text view's width (viewport pixels) a whole hex line of this file needs at the current font.
  int HexLineWidth() const;

  void SetFormat(Integer Index);
  void SetCodePage(Integer CodePage);
  void CancelBtnClick();

protected:
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

private:
  enum TLoadStage { lsIdle, lsHead, lsBody };
  void FormCreate();
  // Fetches what the load needs (the head, then the whole file where a picture, a document or the
  // formatted text needs it) and loads once it is there.
  void StartLoad(bool First);
  void BlockArrived();
  void FinishShow();
  void SetLoadingButtons(bool Loading);
  void LoadContent(bool First);
  void LoadPicture();
  void LoadDocument();
  void FitToPicture();
  QRect AvailableArea() const;
  void PlaceOnScreen();
  void FitHexLines();
  void ShowNameInStatus();
  void Progress(bool& Cancel, Int64 Total, Int64 Position);
  void FontBtnClick();
  void CheckMenus();

  TViewerSource* FSource = nullptr;
  std::unique_ptr<TViewerCacheStream> FStream;
  TLoadStage FLoadStage = lsIdle;
  bool FFirstLoad = false;
  bool FShowAsText = false;
  QString FFileName;
  QString FShownName;
  QSize FTextSize;  // the size that shows whole hex lines; a picture only ever grows the window
  Integer FCodePage = -1;
  Integer FFormatIndex = 0;
  bool FCancel = false;

  QTabWidget* FPages = nullptr;
  QWidget* FtsText = nullptr;
  QWidget* FtsPicture = nullptr;
  QWidget* FtsAdditional = nullptr;
  TUnicodeTextViewer* FUTV = nullptr;
  QLabel* FLabel1 = nullptr;
  QLabel* FLabel2 = nullptr;
  QScrollArea* FScrollBox = nullptr;
  QLabel* FImage = nullptr;
  QTextEdit* FDocument = nullptr;
  QStatusBar* FStatusBar = nullptr;
  QLabel* FPanels[3] = {};
  QToolButton* FFontBtn = nullptr;
  QToolButton* FFormatBtn = nullptr;
  QToolButton* FCPBtn = nullptr;
  QToolButton* FCancelBtn = nullptr;
  QMenu* FMIFormats = nullptr;
  QMenu* FMICPs = nullptr;
};

}  // namespace kw::drisket
