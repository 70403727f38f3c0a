/*
 * Builds the scan page's widgets and keeps them in step with a running job. Init binds a client
 * and an adapter, resets the map and the remembered counters, and picks the panels for the module
 * and scan mode. From then on data comes in two ways: UpdateProgress reads the client's counters
 * and, during the disk scan, draws their growth since the last report, while FoundData draws exact
 * sector runs sent by the adapter. Both write to the same drive map. Cancel and Skip ask the user
 * first and pass the answer to the client. Release cuts the page off from both sources.
 */
#include "recovery-ui/scan/UfrScan.h"

#include <QGridLayout>

#include <QFrame>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QScrollArea>
#include <QToolTip>

#include <mutex>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/jobs/KWClient.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/pagebase/KWTimeLeftClock.h"
#include "modulebase/UfmBaseForm.h"

namespace kw {

namespace {

// Marks a slot that holds no finding in the array SpreadFindings works on; it lies outside the
// categories 1 to 8, so it cannot be taken for one.
constexpr Byte EMPTY_FINDING = 255;

struct TCategoryColor {
  Byte Category;
  QRgb Color;
};
// The lookup goes by position, so the entries must stay in category order without gaps: category 1
// is entry 0, category 8 is entry 7.
constexpr TCategoryColor CATEGORY_COLORS[] = {
    {1, qRgb(25, 107, 159)}, {2, qRgb(218, 37, 51)}, {3, qRgb(66, 160, 255)}, {4, qRgb(255, 158, 0)},
    {5, qRgb(0, 188, 0)},    {6, qRgb(61, 60, 0)},   {7, qRgb(170, 0, 207)},  {8, qRgb(120, 0, 11)},
};
// Category must be 1 to 8. Category 0, which FoundData uses for "draw nothing", would index before
// the table and must not get here.
QColor CategoryColor(Byte Category) { return QColor(CATEGORY_COLORS[Category - 1].Color); }

QLabel* Square(QWidget* Parent, const char* Name, Byte Category, int) {
  auto* L = new QLabel(Parent);
  L->setObjectName(Name);
  L->setFixedSize(16, 16);
  // A QLabel does not paint its palette's window colour by itself; without this the square would
  // stay invisible.
  L->setAutoFillBackground(true);
  QPalette P = L->palette();
  P.setColor(QPalette::Window, CategoryColor(Category));
  L->setPalette(P);
  return L;
}

QLabel* Text(QWidget* Parent, const char* Name, const QString& Caption, int, int) {
  auto* L = new QLabel(Caption, Parent);
  L->setObjectName(Name);
  L->setTextFormat(Qt::PlainText);  // "MDB & HFS+ Headers" shows its ampersand
  return L;
}

// One row a counter: colour square, caption, value (right-aligned, wide enough for nine-digit counts).
// The grid takes its sizes from the font, so no caption runs into its number at any font or scale.
struct TCounterRow {
  QLabel* Square;
  QLabel* Caption;
  QLabel* Value;
};
// Square and Value may be null, Caption may not. The rows get their numbers from their order in
// the list, and the layout becomes the panel's own, so call this once for a panel.
void LayOutRows(QFrame* Panel, std::initializer_list<TCounterRow> Rows) {
  auto* Grid = new QGridLayout(Panel);
  Grid->setContentsMargins(8, 8, 8, 4);
  Grid->setHorizontalSpacing(8);
  Grid->setVerticalSpacing(4);
  // Spare width goes to the captions, which pushes the values against the right edge of the panel.
  Grid->setColumnStretch(1, 1);
  int Row = 0;
  for (const TCounterRow& R : Rows) {
    if (R.Square) Grid->addWidget(R.Square, Row, 0, Qt::AlignVCenter);
    Grid->addWidget(R.Caption, Row, 1);
    if (R.Value) {
      R.Value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // Measured in the label's own font, so the column does not change its width as a counter
      // grows from one digit to nine.
      R.Value->setMinimumWidth(R.Value->fontMetrics().horizontalAdvance(QStringLiteral("000000000")) + 4);
      Grid->addWidget(R.Value, Row, 2);
    }
    ++Row;
  }
  // Keeps the colour column open even beside rows without a square, so all captions start at the
  // same x.
  Grid->setColumnMinimumWidth(0, 16);
}

QString Number(Integer Value) { return QString::number(Value); }

// "###,###,###,###,##0": digits grouped by commas.
QString GroupedNumber(Int64 Value) {
  QString Digits = QString::number(Value < 0 ? -Value : Value);
  // Walks from the right in steps of three, so an insertion never shifts a place still to come:
  // 1234567 becomes 1234,567 at index 4 and then 1,234,567 at index 1. The loop stops above 0, so
  // 123456 gets no leading comma.
  for (qsizetype I = Digits.size() - 3; I > 0; I -= 3) Digits.insert(I, QLatin1Char(','));
  return Value < 0 ? QStringLiteral("-") + Digits : Digits;
}

}  // namespace

TfrScan::TfrScan(QWidget* Owner) : TfrBaseFrame(Owner) {
  TdmCommon* Common = dmCommon();
  ProgressBar = new TqmAreaSelector(this);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->SetqmStyle(Common->ProgressBarStyle);
  ProgressBar->SetAreaStyleFace(bfHot);
  ProgressBar->SetAreaSpacingWidth(3);
  ProgressBar->SetMinAreaWidthInPixels(3);
  ProgressBar->SetLeftSliderMargin(0);
  ProgressBar->SetRightSliderMargin(0);
  ProgressBar->SetReadOnly(true);
  ProgressBar->setFixedHeight(23);
  // Without tracking Qt sends mouse moves only while a button is held, and the hints in
  // eventFilter would not follow the pointer.
  ProgressBar->setMouseTracking(true);
  ProgressBar->installEventFilter(this);

  CancelButton = new TqmButton(this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setText(QStringLiteral("Cancel"));
  CancelButton->SetqmStyle(Common->ButtonsBoldStyle);
  CancelButton->SetImageIndex(5);
  CancelButton->resize(113, 31);
  // Stays disabled until Init or the start of a cancellable step in UpdateProgress enables it.
  CancelButton->setEnabled(false);
  connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });

  TimeLeftLabel = new QLabel(this);
  TimeLeftLabel->setObjectName("TimeLeftLabel");
  // The clock is handed the label it works with, so the label has to be created first.
  FTimeLeft = new TKWTimeLeftClock(this, TimeLeftLabel);
  TopLabel = new QLabel(this);
  TopLabel->setObjectName("TopLabel");
  TopLabel->setWordWrap(true);

  DriveMapPanel = new QFrame(this);
  DriveMapPanel->setObjectName("DriveMapPanel");
  DriveMapPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  DriveMapPanel->setLineWidth(1);
  DriveMapPanel->setContentsMargins(3, 3, 3, 3);
  KWDriveMap = new TKWDriveMap(DriveMapPanel);
  KWDriveMap->setObjectName("KWDriveMap");
  KWDriveMap->SetCellWidth(3);
  KWDriveMap->SetCellHeight(3);
  KWDriveMap->SetColor(QColor(250, 250, 251));
  KWDriveMap->setMouseTracking(true);
  KWDriveMap->installEventFilter(this);

  DataFoundLabel = new QLabel(QStringLiteral("Data as its being found on disk:"), this);
  DataFoundLabel->setObjectName("DataFoundLabel");

  CountersPanel = new QFrame(this);
  CountersPanel->setObjectName("CountersPanel");
  Image2 = Square(CountersPanel, "Image2", 1, 0);
  Image3 = Square(CountersPanel, "Image3", 2, 1);
  Image4 = Square(CountersPanel, "Image4", 3, 2);
  Image5 = Square(CountersPanel, "Image5", 3, 3);
  // Shares category 3 with Image4 on purpose of the drawing: UpdateProgress puts both FAT folders
  // and FAT folder parts on the map in that one colour.
  Image6 = Square(CountersPanel, "Image6", 4, 4);
  Image7 = Square(CountersPanel, "Image7", 5, 5);
  Label6 = Text(CountersPanel, "Label6", QStringLiteral("PartitionTables"), 32, 0);
  Label3 = Text(CountersPanel, "Label3", QStringLiteral("FAT Boot Records"), 32, 1);
  Label1 = Text(CountersPanel, "Label1", QStringLiteral("FAT Folders"), 32, 2);
  Label7 = Text(CountersPanel, "Label7", QStringLiteral("FAT Folder Parts"), 32, 3);
  Label4 = Text(CountersPanel, "Label4", QStringLiteral("NTFS Boot Records"), 32, 4);
  Label2 = Text(CountersPanel, "Label2", QStringLiteral("NTFS File Records"), 32, 5);
  Label15 = Text(CountersPanel, "Label15", QStringLiteral("Files Identified"), 32, 6);
  Label5 = Text(CountersPanel, "Label5", QStringLiteral("Total Files Found"), 32, 7);
  Label8 = Text(CountersPanel, "Label8", QStringLiteral("0"), 160, 0);
  Label9 = Text(CountersPanel, "Label9", QStringLiteral("0"), 160, 1);
  Label10 = Text(CountersPanel, "Label10", QStringLiteral("0"), 160, 2);
  Label11 = Text(CountersPanel, "Label11", QStringLiteral("0"), 160, 3);
  Label12 = Text(CountersPanel, "Label12", QStringLiteral("0"), 160, 4);
  Label13 = Text(CountersPanel, "Label13", QStringLiteral("0"), 160, 5);
  Label16 = Text(CountersPanel, "Label16", QStringLiteral("0"), 160, 6);
  Label14 = Text(CountersPanel, "Label14", QStringLiteral("0"), 160, 7);
  // This pairing fixes what each value label means to UpdateProgress and ShowDirectCounters:
  // Label8 to Label11 take client counters 0 to 3, Label12 takes 7, Label16 takes 10, and Label13
  // and Label14 depend on the module.
  LayOutRows(CountersPanel, {{Image2, Label6, Label8},
                             {Image3, Label3, Label9},
                             {Image4, Label1, Label10},
                             {Image5, Label7, Label11},
                             {Image6, Label4, Label12},
                             {Image7, Label2, Label13},
                             {nullptr, Label15, Label16},
                             {nullptr, Label5, Label14}});

  LegendPanel = new QFrame(this);
  LegendPanel->setObjectName("LegendPanel");
  // Categories 2 and 5 have a second meaning here. In the disk scan they are FAT boot records and
  // NTFS file records; for the runs FoundData draws they are deleted NTFS files and file data.
  Image8 = Square(LegendPanel, "Image8", 2, 0);
  Label18 = Text(LegendPanel, "Label18", QStringLiteral("NTFS deleted files."), 32, 0);
  Image1 = Square(LegendPanel, "Image1", 5, 1);
  Label17 = Text(LegendPanel, "Label17", QStringLiteral("Files data."), 32, 1);
  LayOutRows(LegendPanel, {{Image8, Label18, nullptr}, {Image1, Label17, nullptr}});

  SkipButton = new TqmButton(this);
  SkipButton->setObjectName("SkipButton");
  SkipButton->setText(QStringLiteral("Skip"));
  SkipButton->SetqmStyle(Common->ButtonsBoldStyle);
  SkipButton->resize(113, 31);
  SkipButton->hide();
  connect(SkipButton, &QPushButton::clicked, this, [this] { SkipButtonClick(); });

  pnlMac = new QFrame(this);
  pnlMac->setObjectName("pnlMac");
  img2 = Square(pnlMac, "img2", 6, 0);
  img1 = Square(pnlMac, "img1", 7, 1);
  img3 = Square(pnlMac, "img3", 8, 2);
  lbl2 = Text(pnlMac, "lbl2", QStringLiteral("Apple Partition Map"), 32, 0);
  lbl1 = Text(pnlMac, "lbl1", QStringLiteral("MDB & HFS+ Headers"), 32, 1);
  lbl3 = Text(pnlMac, "lbl3", QStringLiteral("B-Tree Sectors"), 32, 2);
  lblHFSPM = Text(pnlMac, "lblHFSPM", QStringLiteral("0"), 160, 0);
  lblHFSMDBVH = Text(pnlMac, "lblHFSMDBVH", QStringLiteral("0"), 160, 1);
  lblHFSBTree = Text(pnlMac, "lblHFSBTree", QStringLiteral("0"), 160, 2);
  LayOutRows(pnlMac, {{img2, lbl2, lblHFSPM}, {img1, lbl1, lblHFSMDBVH}, {img3, lbl3, lblHFSBTree}});
  pnlMac->hide();
  // The side panels share one width, the widest any of them needs, so their columns line up.
  int SideWidth = 0;
  for (QFrame* Panel : {CountersPanel, LegendPanel, pnlMac}) SideWidth = std::max(SideWidth, Panel->sizeHint().width());
  // 248 is the lower limit of the width. The height is each panel's own, and FrameResize later
  // relies on these sizes when it stacks the panels.
  for (QFrame* Panel : {CountersPanel, LegendPanel, pnlMac})
    Panel->resize(std::max(SideWidth, 248), Panel->sizeHint().height());

  // Qt widgets are double-buffered already.
  resize(640, 480);
  // Qt holds back the resize event of a widget that is not shown yet, so the first layout is done
  // by hand.
  FrameResize();
}

TfrScan::~TfrScan() = default;

// Once the client is null the counter queries answer 0 and FoundData returns at once, so anything
// that still arrives for this page has no effect.
void TfrScan::Release() {
  FTimeLeft->Stop();
  if (FAdapter) disconnect(FAdapter, nullptr, this, nullptr);
  FAdapter = nullptr;
  FClient = nullptr;
  TfrBaseFrame::Release();
}

// Without a client these queries answer 0 instead of failing, so the page can be built, laid out
// and asked for hints before Init and after Release.
Integer TfrScan::ModuleId() const { return FClient ? FClient->GetClientType() : 0; }
Byte TfrScan::ScanMode() const { return FClient ? FClient->GetScanMode() : 0; }
Integer TfrScan::ScanCounter(Integer Index) const { return FClient ? FClient->GetScanCounter(Index) : 0; }
Integer TfrScan::HFSCounter(Integer Index) const {
  return FClient ? FClient->GetAdapterCounterValue(HFS_ADAPTER_ID, Index) : 0;
}

void TfrScan::DeviceInfo(Int64& Sectors, std::string& Name) const {
  // The outputs are cleared first, so each early return leaves a size of 0 and an empty name
  // rather than the caller's old values.
  Sectors = 0;
  Name.clear();
  if (!FClient) return;
  TEngine* Engine = FClient->GetEngine();
  const Integer Index = FClient->GetDeviceIndex();
  if (!Engine || !Engine->Drives() || Index < 0) return;
  Sectors = Engine->Drives()->GetSectorsCount(Index);
  Name = Engine->Drives()->GetFriendlyName(Index);
}

void TfrScan::SetTopText(const char* Format) {
  // Format must be Latin-1 text with %1 where the device name goes. The label's height may change
  // with the text, so callers run FrameResize afterwards.
  TopLabel->setText(QString::fromLatin1(Format).arg(FDeviceName));
}

void TfrScan::Init(TKWClient* Client, drisket::TKWJobAdapter* Adapter) {
  // Set before anything else, because ModuleId, ScanMode and DeviceInfo below all ask this client.
  FClient = Client;
  // Dropping the old connection first matters when Init runs again with the same adapter: a second
  // connection would deliver each report twice.
  if (FAdapter) disconnect(FAdapter, nullptr, this, nullptr);
  FAdapter = Adapter;
  if (Adapter) SetJob(Adapter);
  // The adapter queues the job's map for the GUI thread.
  if (FAdapter) connect(FAdapter, &drisket::TKWJobAdapter::scanMap, this, &TfrScan::FoundData);
  FStartTick = GetTickCount();
  FLastRefreshTick = FStartTick;
  FTimeLeft->Stop();
  std::string Name;
  DeviceInfo(FDeviceSize, Name);
  FDeviceName = QString::fromStdString(Name);
  FLastPosition = 0;
  // These are the baselines UpdateProgress subtracts from. At zero, with the last position also 0,
  // the first disk scan report draws everything counted so far over the sectors from 0 up to its
  // position.
  FPartTables = FFATBoots = FFATFolders = FFATFolderParts = FNTFSBoots = FNTFSRecords = FIdentified = 0;
  FHFSSums = {};

  const Integer Module = ModuleId();
  KWDriveMap->StopWorking();
  KWDriveMap->Clear();
  KWDriveMap->SetEmptyColor(QColor(208, 207, 214));
  // Categories 6 to 8 come only from the HFS counters, which UpdateProgress reads for miMacDrives
  // alone, so other modules need just the first five.
  for (Byte C = 1; C <= (Module == miMacDrives ? 8 : 5); ++C) KWDriveMap->AddCategory(C, CategoryColor(C));
  KWDriveMap->StartWorking(FDeviceSize);

  // Image4 and Image5 are left out because their category 3 is also what FoundData uses for FAT
  // folders, so it keeps its meaning in both modes.
  QLabel* const FirstSquares[] = {Image2, Image3, Image6, Image7};
  if (ScanMode() == 1) {
    const bool Deleted = Module == miDeletedFiles || Module == miPhotos;
    Image8->setVisible(Deleted);
    Label18->setVisible(Deleted);
    LegendPanel->show();
    for (QLabel* L : FirstSquares) L->hide();
    // No phase is known yet. UpdateProgress sets the text when a step reports position 0, and
    // until then FrameResize gives the empty label no height.
    TopLabel->clear();
  } else {
    LegendPanel->hide();
    pnlMac->setVisible(Module == miMacDrives);
    for (QLabel* L : FirstSquares) L->show();
    CancelButton->setEnabled(true);
    SetTopText(
        "Drive \"%1\" is now being scanned for files and folders. Please wait till the end of scan, canceling "
        "the scan early may result in an incomplete file list.");
  }
  SkipButton->hide();
  // Panels were shown or hidden and the top text changed, and neither causes a resize event of the
  // page itself.
  FrameResize();
}

void TfrScan::SpreadFindings(std::vector<Byte>& Findings, Integer Filled) {
  const Int64 Count = Int64(Findings.size());
  // With one finding or none there is nothing to spread, as the first entry stays put, and a full
  // array has no free slot to move into.
  if (Filled <= 1 || Filled >= Count) return;
  const Int64 Empty = Count - Filled;
  // An integer error term paces the moves, as in line drawing, so no fractions are needed. With 10
  // slots and 3 findings Empty is 7 and Error runs 1, 4, 7: the last finding moves to slot 7, then
  // Error runs 0, 3, 6, 9 and the second one moves to slot 3. The result is 0, 3, 7.
  Int64 Error = Filled / 2;
  Int64 Next = Filled - 1;  // the last entry not moved yet
  for (Int64 I = Count - 1; I > Next && Next > 0; --I) {
    if (Error >= Empty) {
      Findings[size_t(I)] = Findings[size_t(Next)];
      Findings[size_t(Next)] = EMPTY_FINDING;
      --Next;
      Error -= Empty;
    } else {
      Error += Filled;
    }
  }
}

// A report that moved over more sectors than a byte each can sensibly hold: the findings go to evenly spaced
// sectors (the k-th of N at k * Span / N, where the spread above puts them too), without a byte per sector.
void TfrScan::DrawSpreadEvenly(const std::pair<Int64, Byte>* Fill, size_t FillCount, Int64 Found, Int64 Span,
                               Int64 Position) {
  // The caller passes a Found of at least 1, so N is not zero in the division below. The cap also
  // bounds the number of map calls for a single report.
  const Int64 N = std::min(Found, MAX_SPREAD_SECTORS);
  KWDriveMap->BeginUpdate();
  Int64 K = 0, Last = -1;
  for (size_t F = 0; F < FillCount && K < N; ++F)
    for (Int64 I = 0; I < Fill[F].first && K < N; ++I, ++K) {
      // The product is taken in 128 bits because K can come near 2^22, and a long span would then
      // overflow 64 bits. Span is larger than N here, so each At is greater than the one before
      // and no sector is used twice.
      const Int64 At = Int64((__int128(K) * Span) / N);
      if (At > Last + 1) KWDriveMap->SetMaxEmptySector(FLastPosition + At - 1);
      KWDriveMap->AddCategoryItem(Fill[F].second, FLastPosition + At);
      Last = At;
    }
  if (Last < Span - 1) KWDriveMap->SetMaxEmptySector(Position);
  KWDriveMap->EndUpdate();
}

Int64 TfrScan::FrontSector(const QString& Comment) {
  if (Comment.size() != 2 && Comment.size() != 4) return -1;
  UInt64 Sector = 0;
  // The last unit is the highest, so it is shifted in first: the units 0x0002, 0x0001 give
  // 0x00010002, which is sector 65538.
  for (qsizetype I = Comment.size(); I-- > 0;) Sector = Sector << 16 | Comment[I].unicode();
  // A four-unit value with its top bit set does not fit a signed sector number and is treated like
  // any other comment.
  return Sector > UInt64(INT64_MAX) ? -1 : Int64(Sector);
}

std::vector<Int64> TfrScan::SpreadPlaces(Int64 Count, Int64 Filled) {
  // Clamping makes a negative Filled give an empty list and keeps the list from being longer than
  // Count.
  std::vector<Int64> Places(size_t(std::clamp<Int64>(Filled, 0, Count)));
  for (size_t J = 0; J < Places.size(); ++J) Places[J] = Int64(J);
  if (Filled <= 1 || Filled >= Count) return Places;
  // The walk of SpreadFindings from the last entry down, in closed form: its k-th move (the entry Filled - k)
  // happens at step ceil((k * Count - Error) / Filled) - 1, counted from the end; the entries it never
  // reaches keep their places.
  const Int64 Error = Filled / 2;
  for (Int64 K = 1; K < Filled; ++K) {
    const Int64 J = Filled - K;
    // Adding Filled - 1 before dividing rounds up. For Count 10 and Filled 3, Error is 1: K = 1
    // gives 11 / 3 - 1 = 2, so place 7, and K = 2 gives 21 / 3 - 1 = 6, so place 3, the same as
    // the walk.
    const Int64 Step = (K * Count - Error + Filled - 1) / Filled - 1;
    const Int64 Place = Count - 1 - Step;
    // The walk has met the entries not moved yet. This entry and the ones before it keep the index
    // they were given at the start.
    if (Place <= J) break;
    Places[size_t(J)] = Place;
  }
  return Places;
}

// The findings of a report in their categories' order, at the places SpreadFindings gives them, without a
// byte per sector; more findings than sectors: the surplus is dropped, each sector shows one.
void TfrScan::DrawSpread(const std::pair<Int64, Byte>* Fill, size_t FillCount, Int64 Found, Int64 Span,
                         Int64 Position) {
  // Places come in rising order, which the gap handling below depends on. If Found is above Span,
  // the categories late in Fill lose out: 12 of the first and 3 of the second over 10 sectors show
  // ten of the first.
  const std::vector<Int64> Places = SpreadPlaces(Span, std::min(Found, Span));
  KWDriveMap->BeginUpdate();
  Int64 Last = -1;
  size_t F = 0;
  Int64 LeftInFill = FillCount ? Fill[0].first : 0;
  for (Int64 Place : Places) {
    while (LeftInFill == 0 && F + 1 < FillCount) LeftInFill = Fill[++F].first;
    // There are never more places than findings, so after the loop above skips the used-up and
    // zero categories at least one finding is left to take.
    --LeftInFill;
    // The sectors between two findings are reported as empty up to the one before this finding.
    // From position 1000 with places 0, 3 and 7, the gaps end at 1002 and 1006.
    if (Place > Last + 1) KWDriveMap->SetMaxEmptySector(FLastPosition + Place - 1);
    KWDriveMap->AddCategoryItem(Fill[F].second, FLastPosition + Place);
    Last = Place;
  }
  if (Last < Span - 1) KWDriveMap->SetMaxEmptySector(Position);
  KWDriveMap->EndUpdate();
}

QString TfrScan::TotalText(Integer Counter10) const {
  if (ModuleId() == miPhotos) return Number(Counter10);
  // Uses the NTFS and HFS values stored by the current report, so UpdateProgress has to update
  // FNTFSRecords and FHFSSums before it calls this.
  return Number(ScanCounter(4) + FNTFSRecords + Counter10 + FHFSSums[0] - ScanCounter(5) - ScanCounter(9));
}

// Used for the steps other than the disk scan. It writes the labels straight from the client and
// leaves the baselines alone, so what a later disk scan report draws is still measured from the
// last one drawn.
void TfrScan::ShowDirectCounters() {
  const Integer Module = ModuleId();
  Label8->setText(Number(ScanCounter(0)));
  Label9->setText(Number(ScanCounter(1)));
  Label10->setText(Number(ScanCounter(2)));
  Label11->setText(Number(ScanCounter(3)));
  Label12->setText(Number(ScanCounter(7)));
  Label16->setText(Number(ScanCounter(10)));
  const Integer C4 = ScanCounter(4), C5 = ScanCounter(5), C6 = ScanCounter(6), C8 = ScanCounter(8),
                C9 = ScanCounter(9), C10 = ScanCounter(10);
  switch (Module) {
    case miDeletedFiles:
      Label13->setText(Number(C9));
      // Here the total is built from what this module lists: with counters 5, 9 and 10 at 2, 40
      // and 5, Label13 shows 40 and Label14 shows 47.
      Label14->setText(Number(C5 + C9 + C10));
      break;
    case miPhotos:
      Label13->setText(Number(C6));
      Label14->setText(Number(C10));
      break;
    default:
      Label13->setText(Number(C6 - C9));
      Label14->setText(Number(C4 + C8 + C10 + (Module == miMacDrives ? HFSCounter(0) : 0) - C5 - C9));
      break;
  }
  if (Module == miMacDrives) {
    lblHFSPM->setText(Number(HFSCounter(3)));
    lblHFSMDBVH->setText(Number(HFSCounter(1) + HFSCounter(2)));
    lblHFSBTree->setText(Number(HFSCounter(4)));
  }
}

void TfrScan::UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position) {
  const Integer Module = ModuleId();
  if (Step == EP_DISK_SCAN) {
    // A report that has not moved forward draws nothing and leaves the baselines as they are, so
    // findings counted meanwhile are drawn with the next report that does move.
    if (Position > FLastPosition) {
      // The order is not the counters' own: C[4] is client counter 7 and C[5] is counter 6. The
      // differences and the baselines below follow this order.
      const Integer C[] = {ScanCounter(0), ScanCounter(1), ScanCounter(2), ScanCounter(3), ScanCounter(7),
                           ScanCounter(6)};
      const Integer D0 = C[0] - FPartTables, D1 = C[1] - FFATBoots, D2 = C[2] - FFATFolders,
                    D3 = C[3] - FFATFolderParts, D7 = C[4] - FNTFSBoots, D6 = C[5] - FNTFSRecords;
      std::array<Integer, 5> H{};
      if (Module == miMacDrives)
        for (Integer I = 0; I < 5; ++I) H[size_t(I)] = HFSCounter(I) - FHFSSums[size_t(I)];
      // A counter that went back (a new pass) draws nothing.
      auto Pos = [](Integer V) { return V > 0 ? Int64(V) : Int64(0); };
      // The counters tell how many structures were found but not where, so the new ones are spread
      // over the sectors passed since the last report. If counter 0 goes from 10 to 13 while the
      // position goes from 1000 to 1010, three items of category 1 land on 1000, 1003 and 1007.
      const std::pair<Int64, Byte> Fill[] = {{Pos(D0), 1},          {Pos(D1), 2},   {Pos(D2), 3},
                                             {Pos(D3), 3},          {Pos(D7), 4},   {Pos(D6), 5},
                                             {Pos(H[1]) + Pos(H[2]), 7}, {Pos(H[3]), 6}, {Pos(H[4]), 8}};
      Int64 Found = 0;
      for (const auto& F : Fill) Found += F.first;
      if (Found < 1) {
        KWDriveMap->SetMaxEmptySector(Position);
      } else {
        const Int64 Span = Position - FLastPosition;
        if (Span > MAX_SPREAD_SECTORS)
          DrawSpreadEvenly(Fill, std::size(Fill), Found, Span, Position);
        else
          DrawSpread(Fill, std::size(Fill), Found, Span, Position);
      }
      // The baselines take the new values even if a counter fell, so after a drop growth is
      // measured from the lower value.
      FPartTables = C[0];
      FFATBoots = C[1];
      FFATFolders = C[2];
      FFATFolderParts = C[3];
      FNTFSBoots = C[4];
      FNTFSRecords = C[5];
      // H holds the unclamped differences, so adding them makes each sum equal to the counter just
      // read, also after a drop: 10 with a difference of -4 becomes 6. For other modules H is
      // zero.
      for (size_t I = 0; I < 5; ++I) FHFSSums[I] += H[I];
      Label8->setText(Number(C[0]));
      Label9->setText(Number(C[1]));
      Label10->setText(Number(C[2]));
      Label11->setText(Number(C[3]));
      Label12->setText(Number(C[4]));
      Label13->setText(Number(C[5]));
      if (Module == miMacDrives) {
        lblHFSPM->setText(Number(FHFSSums[3]));
        lblHFSMDBVH->setText(Number(FHFSSums[1] + FHFSSums[2]));
        lblHFSBTree->setText(Number(FHFSSums[4]));
      }
      const Integer C10 = ScanCounter(10);
      Label14->setText(TotalText(C10));
      if (C10 != FIdentified) {
        FIdentified = C10;
        Label16->setText(Number(C10));
        Label14->setText(TotalText(C10));
      }
      // Must come after the drawing, since DrawSpread and DrawSpreadEvenly count their sectors
      // from the old position.
      FLastPosition = Position;
    }
  } else {
    ShowDirectCounters();
    switch (Step) {
      case EP_QUICK_SCAN_FREE_SPACE:
        // Position 0 marks the start of a step, so the buttons, the text and the layout are set up
        // then and not on each report.
        if (Position == 0) {
          if (Module != miPhotos) {
            SkipButton->show();
            SkipButton->setEnabled(true);
          }
          SetTopText(
              "Searching lost files on the disk \"%1\": Now performing an exhaustive scan of the unused space on "
              "the device.");
          // The time left is worked out from this tick, so the free-space scan is timed on its
          // own, without the steps before it.
          FStartTick = GetTickCount();
          CancelButton->setEnabled(true);
          FrameResize();
          KWDriveMap->RefreshBitmap();
        }
        // Four or eight bytes of text: the sector the free-space scan has reached, lowest 16 bits first; a
        // disk past 2^32 sectors needs the longer form.
        if (const Int64 Front = FrontSector(Comment); Front >= 0) KWDriveMap->SetMaxEmptySector(Front);
        break;
      case EP_FILES_FAT_READING_DISK_FAT:
        if (Position == 0) {
          CancelButton->setEnabled(true);
          SetTopText("Searching lost files on the disk \"%1\": Now reading File Allocation Tables.");
          FrameResize();
        }
        break;
      case EP_QUICK_SCAN_NTFS_FILES:
      case EP_QUICK_SCAN_FAT_FOLDERS:
      case EP_QUICK_SCAN_HFS_FILES:
        if (Position == 0) {
          CancelButton->setEnabled(true);
          SetTopText("Searching lost files on the disk \"%1\": Now reading file system information.");
          FrameResize();
        }
        break;
      default:
        // During any other step the scan cannot be cancelled. The button comes back when one of
        // the steps above reports position 0.
        CancelButton->setEnabled(false);
        break;
    }
  }
  ProgressBar->BeginUpdate();
  ProgressBar->SetMax(Maximum);
  ProgressBar->SetAreaMin(0);
  ProgressBar->SetAreaMax(Position);
  ProgressBar->EndUpdate();
  FTimeLeft->Keep(FStartTick, Position, Maximum);
  FTimeLeft->Show();
}

void TfrScan::FoundData(TFileRunListType Kind, Cardinal Value, const TRunList& RunList) {
  // A report queued before Release cut the connection can still be delivered afterwards, and is
  // dropped here.
  if (Destroying() || !FClient) return;
  try {
    Byte Category = 5;
    if (Kind == frltNTFSDeletedFile)
      Category = ModuleId() == miLostPartitions ? 0 : 2;
    else if (Kind == frltFATFolder)
      Category = 3;
    // An NTFS walk's runs are clusters, from the volume's sector 0.
    if (Category) KWDriveMap->AddCategoryRuns(Category, 0, RunList, Integer(DriveMapShift(Kind, Value)));
  } catch (const std::exception& E) {
    // The map is only a picture of the scan: a failure to draw must not stop the job.
    qWarning("Drive map: %s", E.what());
  }
  const uint32_t Now = GetTickCount();
  // Redraws at most about once a second, however fast the runs arrive. The unsigned subtraction
  // also holds when the tick count wraps: from 0xFFFFFFF0 to 5 gives 21.
  if (Now - FLastRefreshTick > 1000) {
    KWDriveMap->RefreshBitmap();
    FLastRefreshTick = Now;
  }
}

void TfrScan::CancelButtonClick() {
  if (!FClient) return;
  // Copied because the answer may come after this page is gone, when FClient can no longer be
  // read.
  TKWClient* Client = FClient;
  // Owned by the form, the question stays when the job's next page replaces this one while it is open; it
  // is the job's, and goes with it (answered Cancel) when the job ends or the form closes first.
  auto* Box = new QMessageBox(QMessageBox::Question, QString::fromStdString(ApplicationTitle()),
                              QStringLiteral("Continue recovery using collected data?"),
                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, Form());
  Box->setObjectName("CancelQuestion");
  QPointer<TfrScan> Self(this);
  // The job cannot move on while the user decides.
  auto Answered = [Self, Client, Keep = PauseJob()](int Answer) mutable {
    // Moved into a local so that the job's pause lasts until this handler returns, after the
    // client has been given the answer.
    const auto Held = std::move(Keep);
    // Yes and No both end the scan and differ only in whether the collected data is used. Cancel,
    // or closing the box, lets the scan go on.
    if (Answer != QMessageBox::Yes && Answer != QMessageBox::No) return;
    // The job may have ended the scan while the question was open: the answer still holds.
    Client->CancelScan(Answer == QMessageBox::Yes);
    // The page may have been replaced while the question was open; then there are no buttons left
    // to disable.
    if (!Self) return;
    Self->CancelButton->setEnabled(false);
    Self->SkipButton->setEnabled(false);
  };
  if (drisket::TKWJobAdapter* J = Job())
    J->OpenQuestion(Box, QMessageBox::Cancel, std::move(Answered));
  else
    drisket::OpenWindowModal(Box, std::move(Answered));
}

void TfrScan::SkipButtonClick() {
  if (!FClient) return;
  TKWClient* Client = FClient;
  // Unlike the cancel question this box is a child of the page, so Qt deletes it together with the
  // page, and the handler works with the page itself.
  auto* Box = new QMessageBox(QMessageBox::Question, QString::fromStdString(ApplicationTitle()),
                              QStringLiteral("Skip free space scan?\n\nWarning: less files may be found if free "
                                             "space is not scanned."),
                              QMessageBox::Yes | QMessageBox::No, this);
  Box->setObjectName("SkipQuestion");
  OpenQuestion(Box, [this, Client](int Answer) {
    if (Answer != QMessageBox::Yes) return;
    Client->SkipJobStep();
    CancelButton->setEnabled(false);
    SkipButton->setEnabled(false);
  }, PauseJob());
}

QString TfrScan::DriveMapHint(const QPoint& Point, Qt::KeyboardModifiers Modifiers) const {
  if (!(Modifiers & Qt::ShiftModifier)) return {};
  // A negative sector means the point is not on a sector of the map, and gives no hint.
  const Int64 Sector = KWDriveMap->PointToSector(Point.x(), Point.y());
  return Sector < 0 ? QString() : GroupedNumber(Sector);
}

QString TfrScan::ProgressBarHint(Qt::KeyboardModifiers Modifiers) const {
  // The check of Max also keeps the division below from dividing by zero before the first report
  // has set a range.
  if (!(Modifiers & Qt::ShiftModifier) || ProgressBar->Max() <= 0) return {};
  return QString::number(qRound64(100.0 * double(ProgressBar->AreaMax()) / double(ProgressBar->Max()))) +
         QLatin1Char('%');
}

bool TfrScan::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::MouseMove && (Watched == KWDriveMap || Watched == ProgressBar)) {
    auto* Move = static_cast<QMouseEvent*>(Event);
    const QString Hint = Watched == KWDriveMap ? DriveMapHint(Move->position().toPoint(), Move->modifiers())
                                               : ProgressBarHint(Move->modifiers());
    if (Hint.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(Move->globalPosition().toPoint(), Hint, static_cast<QWidget*>(Watched));
  }
  // The event is passed on in every case: showing a hint does not take the mouse move away from
  // the map or the bar.
  return TfrBaseFrame::eventFilter(Watched, Event);
}

void TfrScan::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  FrameResize();
}

void TfrScan::FrameResize() {
  // The margin follows the screen's resolution: 16 pixels at 96 per inch, 24 at 144.
  const int M = 16 * ScreenPixelsPerInch() / 96;
  const int Half = M / 2;
  const int W = width(), H = height();
  const int TextWidth = std::max(1, W - 2 * M);
  TopLabel->setFixedWidth(TextWidth);
  TopLabel->setFixedHeight(TopLabel->text().isEmpty() ? 0 : TopLabel->heightForWidth(TextWidth));
  TopLabel->move(M, M);
  DataFoundLabel->adjustSize();
  DataFoundLabel->move(M, TopLabel->y() + TopLabel->height() + Half);
  // isVisibleTo tells whether the panel would show along with the page, so the layout is also
  // right before the page itself is shown. The legend comes first if both panels are on.
  QFrame* Side = LegendPanel->isVisibleTo(this) ? LegendPanel : pnlMac->isVisibleTo(this) ? pnlMac : nullptr;
  const int MapTop = DataFoundLabel->y() + DataFoundLabel->height() + Half;
  const int MinHeight = CountersPanel->height() + (Side ? Side->height() : 0);
  // The map takes the height left over by the bar and the buttons but never less than the stacked
  // side panels. With H 480, margin 16, button 31, bar 23 and MapTop 60, that is 480 - 16 - 31 -
  // 23 - 60 - 8 = 342. In a low window the bar and the buttons move down instead of covering the
  // panels.
  const int MapHeight =
      std::max(MinHeight, H - M - CancelButton->height() - ProgressBar->height() - MapTop - Half);
  const int MapWidth = std::max(1, W - CountersPanel->width() - M - Half - M);
  DriveMapPanel->setGeometry(M, MapTop, MapWidth, MapHeight);
  KWDriveMap->setGeometry(DriveMapPanel->contentsRect());
  const int SideX = DriveMapPanel->x() + DriveMapPanel->width() + Half;
  if (Side) {
    Side->move(SideX, MapTop);
    CountersPanel->move(SideX, MapTop + Side->height());
  } else {
    CountersPanel->move(SideX, MapTop);
  }
  ProgressBar->setGeometry(M, MapTop + MapHeight, TextWidth, ProgressBar->height());
  const int Below = ProgressBar->y() + ProgressBar->height() + Half;
  CancelButton->move(W - M - CancelButton->width(), Below);
  SkipButton->move(CancelButton->x() - Half - SkipButton->width(), Below);
  // Ends before the Skip button's place even while that button is hidden, so the text does not
  // jump when it appears.
  TimeLeftLabel->setGeometry(M, Below, std::max(1, SkipButton->x() - Half - M), CancelButton->height());
}

}  // namespace kw
