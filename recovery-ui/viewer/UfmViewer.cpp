#include "recovery-ui/viewer/UfmViewer.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

#include "engine/carving/OleDoc.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/thumbnails/UThumbsExtractor.h"
#include "modulebase/UfmBaseForm.h"
#include "modulebase/KWWorkerBridge.h"
#include "recovery-ui/viewer/ViewerFormats.h"

namespace kw::drisket {

namespace {
const char* const NOT_PREVIEWABLE = "This file format is not previewable. Displaying RAW file format only.";
const char* const CAPTION = "File Viewer";
// The first bytes every load waits for: enough to tell pictures, documents and text apart.
constexpr Int64 HEAD_BYTES = 4096;
// A picture is decoded from memory; larger ones show as raw bytes only.
constexpr Int64 MAX_PICTURE_BYTES = Int64(256) << 20;
// The window starts at this share of the screen's free area (and never below its design size, 589 x 414),
// so that a preview is not a small box over the page where no window manager places it.
constexpr int SCREEN_SHARE_PERCENT = 70;
constexpr int NAME_IN_TITLE = 255;

// The picture decoder by the content's first bytes, as a file name whose extension selects it; else by the
// file's own name.
std::u16string PictureNameByContent(TStream64& Stream, const QString& FileName) {
  Byte Head[8] = {};
  Stream.Seek64(0, soFromBeginning);
  const Int64 Got = Stream.Read64(Head, sizeof Head);
  Stream.Seek64(0, soFromBeginning);
  if (Got >= 3 && Head[0] == 0xFF && Head[1] == 0xD8 && Head[2] == 0xFF) return u"x.jpg";
  if (Got >= 4 && ((std::memcmp(Head, "II*\0", 4) == 0) || std::memcmp(Head, "MM\0*", 4) == 0)) return u"x.tif";
  if (Got >= 8 && std::memcmp(Head, "\x89PNG\r\n\x1a\n", 8) == 0) return u"x.png";
  if (Got >= 4 && std::memcmp(Head, "GIF8", 4) == 0) return u"x.gif";
  if (Got >= 2 && Head[0] == 'B' && Head[1] == 'M') return u"x.bmp";
  return FileName.toStdU16String();
}

// Plain text by its first bytes: no control bytes but the usual white space and escape. Text of any
// 8-bit code page passes, as the formatted view shows it in the chosen one.
bool LooksLikeText(TStream64& Stream) {
  Byte Head[HEAD_BYTES];
  Stream.Seek64(0, soFromBeginning);
  const Int64 Got = std::max<Int64>(0, Stream.Read64(Head, sizeof Head));
  Stream.Seek64(0, soFromBeginning);
  if (Got == 0) return false;
  for (Int64 I = 0; I < Got; ++I) {
    const Byte B = Head[I];
    if (B < 0x20 && B != '\t' && B != '\n' && B != '\r' && B != '\f' && B != 0x1B) return false;
    if (B == 0x7F) return false;
  }
  return true;
}
}  // namespace

TfmViewer::TfmViewer(QObject* Owner) : QWidget(nullptr, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("fmViewer");
  setWindowTitle(CAPTION);
  setWindowIcon(QIcon::fromTheme("document-preview", QIcon::fromTheme("text-x-generic")));
  // A window of its own on the task bar, yet gone at the latest with its owner.
  if (Owner) connect(Owner, &QObject::destroyed, this, [this] { delete this; });
  FormCreate();
  resize(589, 414);
  PlaceOnScreen();
}

TfmViewer::~TfmViewer() {
  FUTV->Clear();
  FStream.reset();
}

void TfmViewer::FormCreate() {
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  FPages = new QTabWidget(this);
  FPages->setObjectName("Pages");
  Layout->addWidget(FPages, 1);

  FtsText = new QWidget;
  FtsText->setObjectName("tsText");
  auto* TextLayout = new QVBoxLayout(FtsText);
  TextLayout->setContentsMargins(0, 0, 0, 0);
  auto* Bar = new QToolBar(FtsText);
  Bar->setIconSize(QSize(31, 20));
  auto MakeBtn = [&](const char* Name, const char* Hint, const char* Icon, QStyle::StandardPixmap Fallback) {
    auto* B = new QToolButton(Bar);
    B->setObjectName(Name);
    B->setToolTip(Hint);
    B->setIcon(QIcon::fromTheme(Icon, style()->standardIcon(Fallback)));
    B->setAutoRaise(true);
    B->setMinimumSize(38, 28);
    Bar->addWidget(B);
    return B;
  };
  FFontBtn = MakeBtn("FontBtn", "Select Font", "preferences-desktop-font", QStyle::SP_FileDialogContentsView);
  Bar->addSeparator();
  FFormatBtn = MakeBtn("FormatBtn", "View Formats", "view-list-text", QStyle::SP_FileDialogDetailedView);
  FCPBtn = MakeBtn("CPBtn", "Code Pages", "preferences-desktop-locale", QStyle::SP_FileDialogListView);
  Bar->addSeparator();
  FCancelBtn = MakeBtn("CancelBtn", "Cancel", "process-stop", QStyle::SP_BrowserStop);
  Bar->addSeparator();
  FMIFormats = new QMenu("Formats", this);
  FMICPs = new QMenu("Code Pages", this);
  FFormatBtn->setMenu(FMIFormats);
  FFormatBtn->setPopupMode(QToolButton::MenuButtonPopup);
  FCPBtn->setMenu(FMICPs);
  FCPBtn->setPopupMode(QToolButton::MenuButtonPopup);
  connect(FFormatBtn, &QToolButton::clicked, FFormatBtn, &QToolButton::showMenu);
  connect(FCPBtn, &QToolButton::clicked, FCPBtn, &QToolButton::showMenu);
  connect(FFontBtn, &QToolButton::clicked, this, [this] { FontBtnClick(); });
  connect(FCancelBtn, &QToolButton::clicked, this, [this] { CancelBtnClick(); });
  TextLayout->addWidget(Bar);
  FLabel1 = new QLabel(NOT_PREVIEWABLE, FtsText);
  FLabel1->setObjectName("NotPreviewableLabel1");
  FLabel1->setWordWrap(true);
  TextLayout->addWidget(FLabel1);
  FUTV = new TUnicodeTextViewer(FtsText);
  FUTV->setObjectName("UTV");
  QFont Mono("Courier New");
  Mono.setStyleHint(QFont::Monospace);
  Mono.setPixelSize(12);
  if (!QFontInfo(Mono).fixedPitch()) {
    Mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    Mono.setPixelSize(12);
  }
  FUTV->setFont(Mono);
  TextLayout->addWidget(FUTV, 1);
  FLabel2 = new QLabel(NOT_PREVIEWABLE, FtsText);
  FLabel2->setObjectName("NotPreviewableLabel2");
  FLabel2->setWordWrap(true);
  TextLayout->addWidget(FLabel2);
  FPages->addTab(FtsText, "Text");

  FtsPicture = new QWidget;
  FtsPicture->setObjectName("tsPicture");
  auto* PicLayout = new QVBoxLayout(FtsPicture);
  PicLayout->setContentsMargins(0, 0, 0, 0);
  FScrollBox = new QScrollArea(FtsPicture);
  FScrollBox->setObjectName("ScrollBox");
  FImage = new QLabel;
  FImage->setObjectName("Image");
  FImage->setFrameShape(QFrame::Box);
  FImage->setAutoFillBackground(true);
  FImage->setBackgroundRole(QPalette::Base);
  FScrollBox->setWidget(FImage);
  FScrollBox->setAlignment(Qt::AlignCenter);
  PicLayout->addWidget(FScrollBox);
  FPages->addTab(FtsPicture, "Picture");

  FtsAdditional = new QWidget;
  FtsAdditional->setObjectName("tsAdditional");
  auto* DocLayout = new QVBoxLayout(FtsAdditional);
  DocLayout->setContentsMargins(0, 0, 0, 0);
  FDocument = new QTextEdit(FtsAdditional);
  FDocument->setObjectName("RichView");
  FDocument->setReadOnly(true);
  FDocument->setTextInteractionFlags(Qt::NoTextInteraction);
  FDocument->setFocusPolicy(Qt::NoFocus);
  DocLayout->addWidget(FDocument);
  FPages->addTab(FtsAdditional, "Document");

  FStatusBar = new QStatusBar(this);
  const int Widths[3] = {300, 100, 50};
  for (int I = 0; I < 3; ++I) {
    FPanels[I] = new QLabel(FStatusBar);
    FPanels[I]->setMinimumWidth(Widths[I]);
    FStatusBar->addWidget(FPanels[I], I == 0 ? 1 : 0);
  }
  // A long name is elided in its panel and never widens the window.
  FPanels[0]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  FPanels[0]->installEventFilter(this);
  Layout->addWidget(FStatusBar);

  // Formats, then code pages: "Unicode" first, then the pages this system converts, ascending.
  auto* FormatGroup = new QActionGroup(this);
  const auto& Formats = TextFormats();
  for (size_t I = 0; I < Formats.size(); ++I) {
    QAction* A = FMIFormats->addAction(QString::fromStdString(Formats[I].Name));
    A->setCheckable(true);
    A->setData(int(I));
    FormatGroup->addAction(A);
    connect(A, &QAction::triggered, this, [this, I] { SetFormat(Integer(I)); });
  }
  auto* CPGroup = new QActionGroup(this);
  auto AddCP = [&](Integer Number, const QString& Caption) {
    QAction* A = FMICPs->addAction(Caption);
    A->setCheckable(true);
    A->setData(Number);
    CPGroup->addAction(A);
    connect(A, &QAction::triggered, this, [this, Number] {
      SetLastChosenCodePage(Number);
      SetCodePage(Number);
    });
  };
  AddCP(-1, "Unicode");
  for (Integer Number : InstalledCodePages()) {
    QString Name;
    for (const auto& [N, Text] : CodePageNames())
      if (N == Number) Name = QString::fromLatin1(Text);
    AddCP(Number, QString::number(Number) + "       " + Name);
  }
}

bool TfmViewer::PictureTabVisible() const { return FPages->isTabVisible(FPages->indexOf(FtsPicture)); }
bool TfmViewer::DocumentTabVisible() const { return FPages->isTabVisible(FPages->indexOf(FtsAdditional)); }

void TfmViewer::CheckMenus() {
  for (QAction* A : FMIFormats->actions()) A->setChecked(A->data().toInt() == FFormatIndex);
  for (QAction* A : FMICPs->actions()) A->setChecked(A->data().toInt() == FCodePage);
}

void TfmViewer::ShowFile(std::unique_ptr<TStream64> Stream, const QString& FileName) {
  FSource = new TViewerSource(std::move(Stream), this);
  FStream = std::make_unique<TViewerCacheStream>(*FSource);
  connect(FSource, &TViewerSource::blockArrived, this, [this] { BlockArrived(); });
  FFileName = FileName;
  // The name comes from the disk: outside input.
  FShownName = SafeDisplayName(FileName.toStdU16String(), NAME_IN_TITLE);
  setWindowTitle(FShownName.isEmpty() ? QString(CAPTION) : QString(CAPTION) + " - " + FShownName);
  FFormatIndex = 0;
  FCodePage = LastChosenCodePage();
  CheckMenus();
  ShowNameInStatus();
  // Until the content is known: the text sheet alone, no labels.
  FLabel1->hide();
  FLabel2->hide();
  FPages->setTabVisible(FPages->indexOf(FtsPicture), false);
  FPages->setTabVisible(FPages->indexOf(FtsAdditional), false);
  FPages->setCurrentWidget(FtsText);
  show();
  FitHexLines();
  StartLoad(true);
}

void TfmViewer::StartLoad(bool First) {
  FFirstLoad = First;
  FCancel = false;
  SetLoadingButtons(true);
  FPanels[1]->setText("Loading 0%");
  if (First) {
    FLoadStage = lsHead;
    FSource->Fetch(0, HEAD_BYTES, true);
  } else {
    // Only the formatted text reads the whole file; the other formats read what they show.
    const bool Whole = FFormatIndex >= 0 && size_t(FFormatIndex) < TextFormats().size() &&
                       TextFormats()[size_t(FFormatIndex)].Class == &TFormatedTextFormat::Create &&
                       FSource->Size() <= TFormatedTextFormat::MaxFileSize;
    FLoadStage = lsBody;
    FSource->Fetch(0, Whole ? FSource->Size() : 0, true);
  }
  BlockArrived();
}

void TfmViewer::BlockArrived() {
  if (TFormat* F = FUTV->ActiveFormat()) {
    F->DropCache();
    FUTV->viewport()->update();
  }
  if (FLoadStage == lsHead) {
    if (!FSource->Present(0, HEAD_BYTES)) return;
    // What the first view needs besides the head: a picture or a rich-text document whole, a text file
    // up to the formatted text's limit.
    const Int64 Size = FSource->Size();
    Byte Head[5] = {};
    FStream->Seek64(0, soFromBeginning);
    FStream->Read64(Head, sizeof Head);
    // A text file by its name or its content (scripts, sources, logs) opens as text with its line ends.
    FShowAsText = FFileName.toUpper().endsWith(".TXT") || LooksLikeText(*FStream);
    Int64 Need = 0;
    if (GraphicClassByFileName(PictureNameByContent(*FStream, FFileName)) != TPictureKind::None)
      Need = std::min(Size, MAX_PICTURE_BYTES);
    else if (std::memcmp(Head, "{\\rtf", 5) == 0)
      Need = std::min(Size, TFormatedTextFormat::MaxFileSize * 4);
    else if (FShowAsText && Size < TFormatedTextFormat::MaxFileSize)
      Need = Size;
    FLoadStage = lsBody;
    FSource->Fetch(0, Need, true);
  }
  if (FLoadStage != lsBody) return;
  const Int64 Total = FSource->PinnedSize();
  if (FSource->PinnedDone() < Total) {
    FPanels[1]->setText(QString("Loading %1%").arg(FSource->PinnedDone() * 100 / Total));
    return;
  }
  FLoadStage = lsIdle;
  FSource->DropRequests();
  if (FFirstLoad)
    FinishShow();
  else
    LoadContent(false);
}

void TfmViewer::FinishShow() {
  setUpdatesEnabled(false);
  LoadContent(true);
  const bool Shown = FPages->currentWidget() == FtsPicture || FPages->currentWidget() == FtsAdditional;
  if (Shown || FShowAsText) {
    FLabel1->hide();
    FLabel2->hide();
    if (!Shown && FSource->Size() < TFormatedTextFormat::MaxFileSize) {
      const auto& Formats = TextFormats();
      for (size_t I = 0; I < Formats.size(); ++I)
        if (Formats[I].Class == &TFormatedTextFormat::Create) SetFormat(Integer(I));
    }
  } else {
    FLabel1->show();
    FLabel2->show();
  }
  FitHexLines();
  if (PictureTabVisible()) FitToPicture();
  setUpdatesEnabled(true);
  update();
}

void TfmViewer::CancelBtnClick() {
  FCancel = true;
  if (FLoadStage == lsIdle) return;
  // Waiting for the disk ends here: the raw view shows what has come, the rest as it arrives.
  FLoadStage = lsIdle;
  FSource->DropRequests();
  FFormatIndex = 0;
  CheckMenus();
  LoadContent(false);
  FPanels[1]->setText("Cancelled.");
}

void TfmViewer::SetFormat(Integer Index) {
  if (Index == FFormatIndex) {
    CheckMenus();
    return;
  }
  FFormatIndex = Index;
  CheckMenus();
  StartLoad(false);
}

void TfmViewer::SetCodePage(Integer CodePage) {
  FCodePage = CodePage;
  CheckMenus();
  StartLoad(false);
}

void TfmViewer::SetLoadingButtons(bool Loading) {
  FCancelBtn->setEnabled(Loading);
  FFontBtn->setEnabled(!Loading);
  FFormatBtn->setEnabled(!Loading);
  FCPBtn->setEnabled(!Loading);
}

void TfmViewer::Progress(bool& Cancel, Int64 Total, Int64 Position) {
  // The bytes are all fetched by now: the load runs from memory and needs no event processing.
  if (Position < Total) {
    FPanels[1]->setText(QString("Loading %1%").arg(Total > 0 ? Position * 100 / Total : 0));
    Cancel = FCancel;
  } else {
    FPanels[1]->setText("Done.");
    SetLoadingButtons(false);
  }
}

void TfmViewer::LoadContent(bool First) {
  if (!FStream) return;
  FCancel = false;
  SetLoadingButtons(true);
  try {
    FUTV->LoadFromStream(*FStream, FFormatIndex,
                         [this](void*, bool& Cancel, Int64 Total, Int64 Position) { Progress(Cancel, Total, Position); },
                         FCodePage);
  } catch (const std::exception& E) {
    // The formatted text refused for size: the view stays empty and the buttons are back.
    const QString Title = ApplicationTitle().empty() ? QApplication::applicationDisplayName()
                                                     : QString::fromStdString(ApplicationTitle());
    QMessageBox* Box = new QMessageBox(QMessageBox::Critical, Title, E.what(),
                                       QMessageBox::Ok, this);
    Box->setAttribute(Qt::WA_DeleteOnClose);
    Box->open();
  }
  // Lines whose bytes are still on their way say so, and fill in when they come.
  if (TFormat* F = FUTV->ActiveFormat()) {
    QPointer<TViewerSource> Source(FSource);
    F->Present = [Source](Int64 Offset, Int64 Count) { return !Source || Source->Present(Offset, Count); };
  }
  if (!First) return;
  FPages->setCurrentWidget(FtsText);
  LoadPicture();
  if (!PictureTabVisible()) LoadDocument();
}

void TfmViewer::LoadPicture() {
  const std::u16string Name = PictureNameByContent(*FStream, FFileName);
  // A picture too large to be fetched whole shows as raw bytes only.
  if (GraphicClassByFileName(Name) == TPictureKind::None || !FSource->Present(0, FSource->Size())) {
    FImage->clear();
    FPages->setTabVisible(FPages->indexOf(FtsPicture), false);
    return;
  }
  QImage Picture;
  bool Known = false;
  int W = 0, H = 0;
  FStream->Seek64(0, soFromBeginning);
  if (!LoadPictureByFileName(Name, *FStream, Picture, Known, W, H)) {
    auto* Box = new QMessageBox(QMessageBox::Critical, "Error", "Invalid file format.", QMessageBox::Ok, this);
    Box->setAttribute(Qt::WA_DeleteOnClose);
    Box->open();
    FImage->clear();
    FPages->setTabVisible(FPages->indexOf(FtsPicture), false);
    FStream->Seek64(0, soFromBeginning);
    return;
  }
  FStream->Seek64(0, soFromBeginning);
  FImage->setPixmap(QPixmap::fromImage(Picture));
  FImage->resize(Picture.size() + QSize(2, 2));
  FPages->setTabVisible(FPages->indexOf(FtsPicture), true);
  FPages->setCurrentWidget(FtsPicture);
  FPages->setTabVisible(FPages->indexOf(FtsAdditional), false);
}

int TfmViewer::HexLineWidth() const {
  // The widest hex line: the address (one hexadecimal digit per four bits of the size), two blanks, 16
  // bytes of three characters, a blank and the 16 characters of a code page's text; and the one column
  // more the view's horizontal bar counts.
  uint64_t Size = FSource ? uint64_t(FSource->Size()) : 0;
  int Digits = 1;
  for (; Size >= 16; Size >>= 4) ++Digits;
  return (Digits + 2 + 16 * 3 + 1 + 16 + 1) * FUTV->CharWidth();
}

QRect TfmViewer::AvailableArea() const {
  QScreen* S = screen() ? screen() : QGuiApplication::primaryScreen();
  return S ? S->availableGeometry() : QRect(0, 0, 1024, 768);
}

void TfmViewer::PlaceOnScreen() {
  // A share of the screen's free area, at least the design size, centred with its frame.
  const QRect Avail = AvailableArea();
  const QSize Frame = frameGeometry().size() - size();
  QSize Size(std::max(589, Avail.width() * SCREEN_SHARE_PERCENT / 100),
             std::max(414, Avail.height() * SCREEN_SHARE_PERCENT / 100));
  Size = Size.boundedTo(Avail.size() - Frame);
  resize(Size);
  FTextSize = Size;
  move(Avail.center() - QRect(QPoint(0, 0), Size + Frame).center());
}

void TfmViewer::FitHexLines() {
  // Measured once shown, when the layouts have placed the text view: the window widens (within the
  // screen) until a whole hex line shows, and stays centred.
  QWidget* Current = FPages->currentWidget();
  FPages->setCurrentWidget(FtsText);
  FtsText->layout()->activate();
  const int Missing = HexLineWidth() - FUTV->viewport()->width();
  FPages->setCurrentWidget(Current);
  const QRect Avail = AvailableArea();
  const QSize Frame = frameGeometry().size() - size();
  QSize Size = size();
  if (Missing > 0) Size.setWidth(width() + Missing);
  Size = Size.boundedTo(Avail.size() - Frame);
  resize(Size);
  // Centred again now that the frame is known.
  move(Avail.center() - QRect(QPoint(0, 0), Size + Frame).center());
  FTextSize = Size;
}

void TfmViewer::ShowNameInStatus() {
  QLabel* P = FPanels[0];
  P->setToolTip(FShownName);
  P->setText(P->fontMetrics().horizontalAdvance(FShownName) <= P->width() || !P->testAttribute(Qt::WA_Resized)
                 ? FShownName
                 : P->fontMetrics().elidedText(FShownName, Qt::ElideMiddle, P->width()));
}

bool TfmViewer::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FPanels[0] && Event->type() == QEvent::Resize) ShowNameInStatus();
  return QWidget::eventFilter(Watched, Event);
}

void TfmViewer::FitToPicture() {
  // The window grows to the picture, never past the screen's right and bottom edges, and never shrinks
  // below the size that shows whole hex lines (a small picture sits centred); measured once the layouts
  // have placed the scroll box (the picture tab has just been shown: its tab widget lays out first).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  layout()->activate();
  FPages->setCurrentWidget(FtsPicture);
  FtsPicture->layout()->activate();
  const QSize Extra = FImage->size() - FScrollBox->viewport()->size();
  QSize NewSize = (size() + Extra).expandedTo(FTextSize);
  if (QScreen* S = screen()) {
    const QRect Avail = S->availableGeometry();
    const QRect Frame = frameGeometry();
    NewSize.setWidth(std::min(NewSize.width(), Avail.right() + 1 - Frame.x() - (Frame.width() - width())));
    NewSize.setHeight(std::min(NewSize.height(), Avail.bottom() + 1 - Frame.y() - (Frame.height() - height())));
  }
  resize(NewSize);
}

void TfmViewer::LoadDocument() {
  Byte Head[512] = {};
  FStream->Seek64(0, soFromBeginning);
  FStream->Read64(Head, sizeof Head);
  FStream->Seek64(0, soFromBeginning);
  const Int64 Size = FStream->GetSize();
  const Int64 Sectors = (Size + 511) / 512;
  QString Text;
  if (Sectors <= 0xFFFFFFFFLL && IsOleDocHeaderValid(Head, Cardinal(Sectors), 512)) {
    // No Word import converters on this system: a compound document shows its raw bytes only.
  } else if (std::memcmp(Head, "{\\rtf", 5) == 0) {
    // Rich text is read whole, up to the formatted text's limit.
    std::string Data(size_t(std::min<Int64>(Size, TFormatedTextFormat::MaxFileSize * 4)), '\0');
    const Int64 Got = FStream->Read64(Data.data(), Int64(Data.size()));
    Data.resize(size_t(std::max<Int64>(Got, 0)));
    FStream->Seek64(0, soFromBeginning);
    Text = RichTextToPlain(Data);
  }
  if (Text.isEmpty()) {
    FPages->setTabVisible(FPages->indexOf(FtsAdditional), false);
    return;
  }
  FDocument->setPlainText(Text);
  FPages->setTabText(FPages->indexOf(FtsAdditional), "Document");
  FPages->setTabVisible(FPages->indexOf(FtsAdditional), true);
  FPages->setCurrentWidget(FtsAdditional);
}

void TfmViewer::FontBtnClick() {
  const QFont Before = FUTV->font();
  auto* Dlg = new QFontDialog(Before, this);
  Dlg->setOption(QFontDialog::MonospacedFonts, false);
  // Each choice shows at once, as the dialog's Apply did; Cancel returns to the font of before.
  connect(Dlg, &QFontDialog::currentFontChanged, this, [this](const QFont& F) {
    FUTV->setFont(F);
    FUTV->FontChanged();
  });
  OpenWindowModal(Dlg, [this, Dlg, Before](int Result) {
    FUTV->setFont(Result == QDialog::Accepted ? Dlg->selectedFont() : Before);
    FUTV->FontChanged();
  });
}

void TfmViewer::closeEvent(QCloseEvent* Event) {
  // A load runs: the window stays until it ends or is cancelled.
  if (FCancelBtn->isEnabled() && FStream) {
    Event->ignore();
    return;
  }
  Event->accept();
}

void TfmViewer::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(Event);
}

}  // namespace kw::drisket
