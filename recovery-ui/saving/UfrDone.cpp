/*
 * Shows how a saving ended, worded from what the client's exchanges recorded about it. Init does
 * the reading in one pass: it fills the title, the target text, the counts and the list of file
 * names, and that text stays until Init runs again. FrameResize then places the widgets by hand,
 * since the page has no layout. It has to follow every change of text or visibility, and it runs
 * again on resizing because wrapped text changes height with width. The back button follows the
 * engine's availability and acts through the client Init stored.
 */
#include "recovery-ui/saving/UfrDone.h"

#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <QScrollBar>

#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "controls/QMSpeedButton.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/saving/UfrSaving.h"

namespace kw::drisket {

namespace {

// Why the file at the typed name was kept, in the user's words: each reason the saving gives its own sentence.
QString KeptText(const std::string& Kept, TSavingInfo::TKept Why, const std::string& Detail) {
  using enum TSavingInfo::TKept;
  const QString File = QString::fromStdString(Kept), Reason = QString::fromStdString(Detail);
  const QString Was = QStringLiteral("\"%1\" was to be replaced by the new image, but ").arg(File);
  // WasThere leaves the switch for the general sentence below, which speaks of no agreement to
  // replace; the other reasons all start from Was, because there the user had agreed.
  switch (Why) {
    case WasThere: break;
    case SavingNotEnded: return Was + QStringLiteral("the saving did not end: it is left as it was.");
    case ImageNotFinished: return Was + QStringLiteral("the image could not be finished: it is left as it was.");
    case NotReplaced:
      return Was + QStringLiteral("the image could not take its place (%1): it is left as it was.").arg(Reason);
    case OtherFile:
      return Was + QStringLiteral("another file took its name after you agreed to replace it: that file is kept as it "
                                  "is.");
    case Changed: return Was + QStringLiteral("it was changed after you agreed to replace it: it is kept as it is.");
    case NotLookedAt:
      return Was + QStringLiteral("it could not be looked at again to make sure it is still the file you agreed to "
                                  "replace (%1): it is kept as it is.")
                       .arg(Reason);
  }
  return QStringLiteral("\"%1\" was there already and is kept as it was, with any files saved into it before.").arg(File);
}

}  // namespace

TfrDone::TfrDone(QWidget* Owner) : TfrBaseFrame(Owner) {
  TitleLabel = new QLabel(QStringLiteral("Saving is complete."), this);
  TitleLabel->setObjectName("TitleLabel");
  TitleLabel->setAlignment(Qt::AlignCenter);
  QFont Big = TitleLabel->font();
  Big.setBold(true);
  Big.setPointSizeF(Big.pointSizeF() * 1.4);
  TitleLabel->setFont(Big);
  TargetLabel = new QLabel(this);
  TargetLabel->setObjectName("TargetLabel");
  TargetLabel->setAlignment(Qt::AlignCenter);
  TargetLabel->setWordWrap(true);
  // Plain text, so that a path holding "<" or "&" is shown as it is and not read as markup.
  TargetLabel->setTextFormat(Qt::PlainText);
  SummaryLabel = new QLabel(this);
  SummaryLabel->setObjectName("SummaryLabel");
  SummaryLabel->setAlignment(Qt::AlignCenter);
  SummaryLabel->setWordWrap(true);
  SummaryLabel->setTextFormat(Qt::PlainText);
  DamagedList = new QListWidget(this);
  DamagedList->setObjectName("DamagedList");
  DamagedList->hide();
  // The blue button of every other page.
  auto* Back = new TqmButton(this);
  Back->setText(QStringLiteral("Back to Files List"));
  Back->SetqmStyle(dmCommon()->ButtonStyle);
  Back->SetImageIndex(8);
  Back->SetSpacing(6);
  BackButton = Back;
  BackButton->setObjectName("BackButton");
  BackButton->setEnabled(false);
  // The size is taken from the text first, then raised to at least 150 by 31: a text needing 170
  // pixels keeps its 170.
  BackButton->adjustSize();
  BackButton->resize(std::max(BackButton->width(), 150), std::max(BackButton->height(), 31));
  connect(BackButton, &QPushButton::clicked, this, [this] { BackButtonClick(); });
  resize(600, 400);
  FrameResize();
}

TfrDone::~TfrDone() = default;

void TfrDone::Init(TKWClient* Client) {
  FClient = Client;
  auto* Exchanges = Client ? dynamic_cast<TKWServerExchanges*>(Client->JobExchanges().get()) : nullptr;
  QString Target = ShownSaveTarget(Client);
  // Null without a client or when its exchanges are of another kind; the page then shows the
  // target alone, with no counts and no list. A set Info also means that Client is set, which the
  // image branch relies on.
  const TSavingInfo* Info = Exchanges ? &Exchanges->SavingInfo() : nullptr;
  const std::string Stopped = Info ? Info->GetStopped() : std::string();
  bool Complete = Stopped.empty();
  auto Quoted = [](const std::vector<std::string>& Paths) {
    QStringList L;
    for (const std::string& P : Paths) L << QStringLiteral("\"%1\"").arg(QString::fromStdString(P));
    return L.join(QStringLiteral(", "));
  };
  // An image names every image the saving made (in a typed folder, under a free name; none when no image got
  // a name, so none holds files), the file of the typed name it kept, and the images its earlier runs made,
  // which hold what they saved.
  QString Text;
  if (Info && Client->FLastSaveDirection == sdDMG) {
    std::vector<std::string> Images;
    if (const std::string First = Info->GetImage(); !First.empty()) Images.push_back(First);
    for (const std::string& Part : Info->GetImageParts()) Images.push_back(Part);
    const std::string Failure = Info->GetImageFailure();
    const std::vector<std::string> Earlier = Info->GetEarlierImages();
    // Every image path is quoted, as the lists of them are.
    const TSavingInfo::TUnsynced Unsynced = Info->GetReplacedUnsynced();
    // The order of the cases decides the sentence: a named image wins over everything, then a
    // replacement whose folder could not be synced, then a failure, and the earlier images count
    // only when none of these apply.
    if (!Images.empty())
      Text = QStringLiteral("Files saved to: %1").arg(Quoted(Images));
    else if (!Unsynced.Image.empty())
      Text = QStringLiteral("No file counts as saved: the new image took the name \"%1\" in place of the file you "
                            "agreed to replace, but its folder could not be synced (%2), so after a power loss either "
                            "of the two may be at that name.")
                 .arg(QString::fromStdString(Unsynced.Image), QString::fromStdString(Unsynced.Why));
    else if (!Failure.empty() && Info->GetTotalFilesFoundSaved() > 0)
      // The files found in earlier images are saved all the same.
      Text = QStringLiteral("No file was saved into a new image: it could not be finished (%1).")
                 .arg(QString::fromStdString(Failure));
    else if (!Failure.empty())
      Text = QStringLiteral("No file was saved: the image could not be finished (%1).").arg(QString::fromStdString(Failure));
    else if (!Earlier.empty())
      Text = QStringLiteral("No new image was needed: the files are in the images this saving made before: %1").arg(Quoted(Earlier));
    else
      Text = QStringLiteral("No image was made: no file was saved into one.");
    // A failure ends the title's "complete" only when no image got a name. With one image named
    // and a failure noted the title still says complete, unless the saving was stopped.
    Complete = Complete && (!Images.empty() || Failure.empty());
    const std::string Kept = Info->GetKeptImage();
    if (!Kept.empty()) Text += QStringLiteral("\r\n\r\n") + KeptText(Kept, Info->GetKeptWhy(), Info->GetKeptDetail());
    // The kept file, when it is one of them, is told above.
    std::vector<std::string> Others = Earlier;
    std::erase(Others, Kept);
    // Without the second half of this test, the sentence that no new image was needed would be
    // followed by the same list once more.
    if (!Others.empty() && (!Images.empty() || !Failure.empty()))
      Text += QStringLiteral("\r\n\r\nFiles this saving saved before are in: %1").arg(Quoted(Others));
  } else {
    Text = QStringLiteral("Files saved to: %1").arg(Target);
  }
  if (Client && Client->FLastSaveDirection == sdFTC)
    Text += QStringLiteral("\r\n\r\nYou can retrieve files on the \"Remote Storage\" main page.");
  if (!Stopped.empty()) Text += QStringLiteral("\r\n\r\n") + QString::fromStdString(Stopped);
  TitleLabel->setText(Complete ? QStringLiteral("Saving is complete.") : QStringLiteral("Saving stopped."));
  TargetLabel->setText(Text);
  // The counts of the saving that just ended, with every file saved with unreadable parts and every file not
  // saved by name.
  SummaryLabel->clear();
  // Init can run again on the same page, so the rows of the saving before have to go first.
  DamagedList->clear();
  DamagedList->hide();
  if (Info) {
    const std::string Summary = SavingSummary(*Info);
    // The first line is the counts; the damaged files go into the list.
    SummaryLabel->setText(QString::fromStdString(Summary.substr(0, Summary.find('\n'))));
    for (const std::u16string& Path : Info->GetDamagedFiles())
      DamagedList->addItem(QString::fromStdU16String(Path));
    const Integer Damaged = Info->GetTotalFilesDamaged();
    // Counted while the list holds damaged files only, so this has to stay ahead of the rows for
    // files not saved. With 120 damaged and 100 named, the last row reads "... and 20 more".
    if (Damaged > DamagedList->count())
      DamagedList->addItem(QStringLiteral("... and %1 more").arg(Damaged - DamagedList->count()));
    const Integer NotSaved = Info->GetTotalFilesNotSaved();
    const auto NotSavedPaths = Info->GetNotSavedFiles();
    // Both kinds share one list; the prefix is what tells a file not saved from a damaged one.
    for (const std::u16string& Path : NotSavedPaths)
      DamagedList->addItem(QString::fromUtf8(NOT_SAVED_PREFIX) + QString::fromStdU16String(Path));
    // Compared with the number of names and not with the list's count, which includes the damaged
    // rows by now.
    if (NotSaved > Integer(NotSavedPaths.size()))
      DamagedList->addItem(QStringLiteral("... and %1 more").arg(NotSaved - Integer(NotSavedPaths.size())));
    DamagedList->setVisible(Damaged > 0 || NotSaved > 0);
  }
  // Last, because the heights depend on the texts and on whether the list is shown.
  FrameResize();
}

void TfrDone::EngineAvailable(int32_t JobPosition, TEngine* Engine) {
  TfrBaseFrame::EngineAvailable(JobPosition, Engine);
  BackButton->setEnabled(true);
}

void TfrDone::EngineIsNotAvailable() {
  TfrBaseFrame::EngineIsNotAvailable();
  BackButton->setEnabled(false);
}

void TfrDone::BackButtonClick() {
  // Without a client from Init a click does nothing.
  if (FClient) FClient->LeaveDonePage();
}

void TfrDone::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  FrameResize();
}

// Up to eight rows, and room for the scroll bar below them when a path is wider than the list: it would hide the
// only row otherwise.
int TfrDone::DamagedListHeight(int Width) const {
  const QFontMetrics Fm = DamagedList->fontMetrics();
  const int Rows = std::min(8, DamagedList->count());
  int Widest = 0;
  // All rows are measured, not just the eight in sight, since one wide row further down also
  // brings up the scroll bar.
  for (int I = 0; I < DamagedList->count(); ++I)
    Widest = std::max(Widest, Fm.horizontalAdvance(DamagedList->item(I)->text()));
  const int Frame = 2 * DamagedList->frameWidth();
  // With a font 16 pixels high, three rows give 3 * 16 + 8 = 56, and twenty rows stop at 8 * 16 +
  // 8 = 136.
  int H = Rows * Fm.height() + 8;
  if (Widest + Frame + 8 > Width) H += DamagedList->horizontalScrollBar()->sizeHint().height();
  return H;
}

void TfrDone::FrameResize() {
  // The gap is 24 pixels at 96 dots per inch and grows with the screen: 36 at 144.
  const int G = 24 * ScreenPixelsPerInch() / 96;
  const int W = width(), H = height();
  const int TitleH = TitleLabel->sizeHint().height();
  const int TargetH = TargetLabel->heightForWidth(W - 2 * G);
  const int SummaryH = SummaryLabel->text().isEmpty() ? 0 : SummaryLabel->heightForWidth(W - 2 * G);
  // isVisibleTo asks whether the list would show once the page does; isVisible would be false
  // while the page itself is still hidden, and the list would get no room. The width must be the
  // one given to setGeometry below.
  const int ListH = DamagedList->isVisibleTo(this) ? DamagedListHeight(W - 4 * G) : 0;
  int Block = TitleH + G + TargetH + G + BackButton->height();
  // Block has to add up exactly what Y steps over below, or the group is off centre. With a gap of
  // 24, a title of 30, a target of 20 and a button of 31 it is 129; a summary of 20 adds 20 + 12
  // and makes it 161.
  if (SummaryH) Block += SummaryH + G / 2;
  if (ListH) Block += ListH + G / 2;
  // Content taller than the page starts at the top edge, so the title stays in sight.
  int Y = std::max(0, (H - Block) / 2);
  TitleLabel->setGeometry(0, Y, W, TitleH);
  Y += TitleH + G;
  TargetLabel->setGeometry(G, Y, W - 2 * G, TargetH);
  Y += TargetH;
  if (SummaryH) {
    SummaryLabel->setGeometry(G, Y + G / 2, W - 2 * G, SummaryH);
    Y += G / 2 + SummaryH;
  }
  if (ListH) {
    DamagedList->setGeometry(2 * G, Y + G / 2, W - 4 * G, ListH);
    Y += G / 2 + ListH;
  }
  BackButton->move((W - BackButton->width()) / 2, Y + G);
}

}  // namespace kw::drisket
