/*
 * Lets the user repair the set of slice files of a disk image until the image can be opened. Init
 * does the central work: it rebuilds the list, reads the slice headers, tries to open the image
 * and reports the result through the callback. The button handlers change FSliceFiles and then
 * call Rerun, which goes through Init again with the same callback. FSliceFiles, FHeaderRead and
 * the list rows share one index, so a change to the files must be followed by such a rebuild.
 */
#include "recovery-ui/imaging/UfriwSelectSlices.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "engine/devices/KWDiskImages.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw::drisket {

// Tests the two ends and not the whole image, so the cost stays at two sector reads whatever the
// size. With a start of 2048 and a count of 100 it reads sectors 2048 and 2147; with a count of 1
// it reads the same sector twice. Failures are thrown, and Init turns them into the page's error
// text.
void CheckDiskImageEnds(TAbstractDiskImageReader& Reader) {
  const TSector Count = Reader.SectorsCount();
  // Must come before the arithmetic below, since with a count of 0 the last sector would lie
  // before the first.
  if (Count == 0) throw EDiskImageOpenError("The disk image holds no sectors.");
  std::vector<uint8_t> Sector(size_t(Reader.DiskBytesPerSector() ? Reader.DiskBytesPerSector() : 512));
  for (const TSector S : {Reader.StartSector(), Reader.StartSector() + Count - 1})
    if (!Reader.ReadSectors(Sector.data(), S, 1))
      throw EDiskImageOpenError("The disk image is incomplete: sector " + std::to_string(S) + " cannot be read (" +
                                Reader.LastReadError + "). A slice file may be truncated.");
}

TfriwSelectSlices::TfriwSelectSlices(QWidget* Owner)
    : TfrImgBase(QStringLiteral("Correct errors in Disk Image Configuration."), Owner) {
  setObjectName(QStringLiteral("friwSelectSlices"));
  auto* Top = new QHBoxLayout;
  wImage = new QLabel(this);
  wImage->setPixmap(AssetPicture("warning", 25, 25));
  wImage->setFixedSize(25, 25);
  TopLabel = new QLabel(this);
  TopLabel->setObjectName(QStringLiteral("TopLabel"));
  TopLabel->setWordWrap(true);
  QFont Bold = TopLabel->font();
  Bold.setBold(true);
  TopLabel->setFont(Bold);
  Top->addWidget(wImage);
  Top->addWidget(TopLabel, 1);
  // Replaces the wider margins set by the base constructor, which leaves more room for the list.
  Body->setContentsMargins(16, 8, 16, 4);
  Body->addLayout(Top);
  ErrorLabel = new QLabel(this);
  ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
  ErrorLabel->setWordWrap(true);
  Body->addWidget(ErrorLabel);
  WhatToDoLabel = new QLabel(this);
  WhatToDoLabel->setObjectName(QStringLiteral("WhatToDoLabel"));
  Body->addWidget(WhatToDoLabel);
  auto* Row = new QHBoxLayout;
  SlicesList = new QTreeWidget(this);
  SlicesList->setObjectName(QStringLiteral("SlicesList"));
  SlicesList->setHeader(new TKWListHeader(SlicesList));
  SlicesList->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Slice"), QStringLiteral("Location")});
  SlicesList->header()->resizeSection(0, 40);
  SlicesList->header()->resizeSection(1, 140);
  SlicesList->setRootIsDecorated(false);
  SlicesList->setFrameShape(QFrame::NoFrame);
  Row->addWidget(SlicesList, 1);
  auto* Buttons = new QVBoxLayout;
  AddButton = new QPushButton(QStringLiteral("Add Slice"), this);
  AddButton->setObjectName(QStringLiteral("AddButton"));
  RemoveButton = new QPushButton(QStringLiteral("Remove Slice"), this);
  RemoveButton->setObjectName(QStringLiteral("RemoveButton"));
  LocateButton = new QPushButton(QStringLiteral("Locate Slice"), this);
  LocateButton->setObjectName(QStringLiteral("LocateButton"));
  for (QPushButton* B : {AddButton, RemoveButton, LocateButton}) {
    B->setMinimumWidth(85);
    Buttons->addWidget(B);
  }
  Buttons->addStretch(1);
  Row->addLayout(Buttons);
  Body->addLayout(Row, 1);
  IgnoreErrorsCB = new QCheckBox(QStringLiteral("Ignore Disk Image integrity errors."), this);
  IgnoreErrorsCB->setObjectName(QStringLiteral("IgnoreErrorsCB"));
  Body->addWidget(IgnoreErrorsCB);
  connect(AddButton, &QPushButton::clicked, this, &TfriwSelectSlices::AddButtonClick);
  connect(RemoveButton, &QPushButton::clicked, this, &TfriwSelectSlices::RemoveButtonClick);
  connect(LocateButton, &QPushButton::clicked, this, &TfriwSelectSlices::LocateButtonClick);
  // Uses clicked because setChecked does not emit it: Init sets this box itself, and with toggled
  // that could start another run from inside Init.
  connect(IgnoreErrorsCB, &QCheckBox::clicked, this, [this] { Rerun(); });
  connect(SlicesList, &QTreeWidget::currentItemChanged, this, [this] { FocusChanged(); });
}

// The callback runs before Init returns, for a good and a bad result alike, so whatever it touches
// must be ready before the call.
void TfriwSelectSlices::Init(const std::string& FileName, const std::vector<std::string>& SliceFiles,
                             TCallback Callback, bool IgnoreErrors) {
  FFileName = FileName;
  const std::vector<std::string> Files = SliceFiles;  // SliceFiles may be our own list
  FSliceFiles = Files;
  FHeaderRead.clear();
  SlicesList->setUpdatesEnabled(false);
  SlicesList->clear();
  const QIcon Warning(AssetPicture("warning", 16, 16));
  for (const std::string& Slice : FSliceFiles) {
    TDiskImageVolumeInfo Info;
    const bool Read = TDiskImageReader::GetVolumeInfo(Slice, Info);
    FHeaderRead.push_back(Read);
    auto* Item = new QTreeWidgetItem(SlicesList);
    const QFileInfo F(QString::fromStdString(Slice));
    // A VolumeNumber of 0 shows as 1. The rows keep the order of FSliceFiles and are not sorted by
    // this number.
    if (Read)
      Item->setText(0, QString::number(Info.VolumeNumber + 1));
    else
      Item->setIcon(0, Warning);
    Item->setText(1, F.fileName());
    Item->setText(2, F.path() + QLatin1Char('/'));
  }
  SlicesList->setUpdatesEnabled(true);
  // Has to follow the clearing of the list, because losing the current row runs FocusChanged,
  // which disables both buttons. Until a row becomes current, Remove depends on the list having
  // entries and Locate on the first slice's header.
  RemoveButton->setEnabled(!FSliceFiles.empty());
  LocateButton->setEnabled(!FHeaderRead.empty() && !FHeaderRead[0]);
  IgnoreErrorsCB->setChecked(IgnoreErrors);
  FCallback = std::move(Callback);
  try {
    // Opens the image just to learn whether that works; the reader is gone at the end of the try
    // block. Ignoring errors skips the check of the ends, but an exception from the constructor
    // still makes the page invalid.
    TDiskImageReader Reader(FSliceFiles, IgnoreErrors);
    if (!IgnoreErrors) CheckDiskImageEnds(Reader);
    ErrorLabel->clear();
    WhatToDoLabel->clear();
    TopLabel->setText(QStringLiteral("Disk Image can be opened now, click Next to continue."));
    wImage->hide();
    FValid = true;
  } catch (const std::exception& E) {
    ErrorLabel->setText(QString::fromStdString(E.what()));
    WhatToDoLabel->setText(QStringLiteral("You may cancel wizard or correct error here:"));
    TopLabel->setText(QStringLiteral("Disk Image cannot be opened, the following error occured:"));
    wImage->show();
    FValid = false;
  }
  update();
  if (FCallback) FCallback(FValid);
}

void TfriwSelectSlices::Rerun() {
  const std::vector<std::string> Files = FSliceFiles;
  Init(FFileName, Files, FCallback, IgnoreErrorsCB->isChecked());
}

// All rows are top level and in file order, so the result can index FSliceFiles directly; it is -1
// when no row is current.
int TfriwSelectSlices::FocusedSlice() const {
  QTreeWidgetItem* I = SlicesList->currentItem();
  return I ? SlicesList->indexOfTopLevelItem(I) : -1;
}

// Locate is offered for a slice whose header could not be read. The size test keeps the lookup
// inside FHeaderRead, which Init empties before it clears the rows.
void TfriwSelectSlices::FocusChanged() {
  const int I = FocusedSlice();
  RemoveButton->setEnabled(I >= 0);
  LocateButton->setEnabled(I >= 0 && size_t(I) < FHeaderRead.size() && !FHeaderRead[size_t(I)]);
}

void TfriwSelectSlices::AddButtonClick() {
  ChooseFile(this, QStringLiteral("Open Disk Image"), QString(), QStringLiteral("Kestrelwyn Disk Image slice (*.kwv)"),
             [this](const QString& Name) {
               if (Name.isEmpty()) return;
               // The new slice goes to the front, so adding a to b and c gives a, b, c. It becomes
               // row 0, whose header decides in Init whether Locate is enabled.
               FSliceFiles.insert(FSliceFiles.begin(), Name.toStdString());
               Rerun();
             });
}

// The row number is used at once, with no dialog in between, so it still fits FSliceFiles. Without
// a current row the click does nothing.
void TfriwSelectSlices::RemoveButtonClick() {
  const int I = FocusedSlice();
  if (I < 0) return;
  FSliceFiles.erase(FSliceFiles.begin() + I);
  Rerun();
}

void TfriwSelectSlices::LocateButtonClick() {
  const int I = FocusedSlice();
  if (I < 0) return;
  ChooseFile(this, QStringLiteral("Open Disk Image"), QString::fromStdString(FSliceFiles[size_t(I)]),
             QStringLiteral("Kestrelwyn Disk Image slice (*.kwv)"), [this, I](const QString& Name) {
               // The list may have changed while the chooser was open.
               if (Name.isEmpty() || size_t(I) >= FSliceFiles.size()) return;
               FSliceFiles[size_t(I)] = Name.toStdString();
               Rerun();
             });
}

}  // namespace kw::drisket
