/*
 * Builds the pages that collect the settings of a disk copy and show its result, with helpers for
 * choosing a file and formatting numbers. A page's constructor lays out the widgets, a later call
 * such as Init, Fill or SetFileName puts in the values, and the wizard reads the choices back
 * through getters when Next is pressed. Settings travel as plain numbers: compression 0 to 3, and
 * a slice size in bytes with 0 for no splitting. The region page shows one selection in a slider
 * and two number fields, and a shared flag stops them from answering each other's changes.
 */
#include "recovery-ui/imaging/UfrImgCopyPages.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "engine/foundation/KWUtils.h"
#include "recovery-ui/UdmCommon.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace {
const char* const SFilter = "Kestrelwyn Disk Image (*.kwi)";

QString DriveSize(int64_t Bytes) { return QString::fromStdString(FormatDriveSize(Bytes)); }
}  // namespace

// Returns at once; Chosen gets the file name later, or an empty string when the dialog was
// cancelled, so callers must test for that.
void ChooseSaveFile(QWidget* Parent, const QString& Start, const QString& DefaultSuffix, const QString& Filter,
                    TFileChosen Chosen) {
  auto* Dialog = new QFileDialog(Parent, QString(), Start, Filter);
  Dialog->setAcceptMode(QFileDialog::AcceptSave);
  Dialog->setFileMode(QFileDialog::AnyFile);
  // Qt adds this to a name typed without a suffix, so "disk" comes back as "disk.kwi" when the
  // suffix is "kwi".
  Dialog->setDefaultSuffix(DefaultSuffix);
  Dialog->selectFile(Start);
  // The callback is moved into the closure because the parameter is gone by the time the dialog
  // closes.
  OpenWindowModal(Dialog, [Dialog, Chosen = std::move(Chosen)](int Result) {
    const QStringList Files = Dialog->selectedFiles();
    Chosen(Result == QDialog::Accepted && !Files.isEmpty() ? Files.first() : QString());
  });
}

// Zero and any unknown code read as "None". The names match the entries of the destination page's
// list, where the code is the list index plus one.
QString CompressionText(int Code) {
  switch (Code) {
    case 1: return QStringLiteral("Fastest");
    case 2: return QStringLiteral("Normal");
    case 3: return QStringLiteral("Maximum");
    default: return QStringLiteral("None");
  }
}

// Grouping follows the default locale: 1234567 becomes 1,234,567 in US English. The text is for
// display, not for parsing back.
QString GroupedNumber(int64_t Value) { return QLocale().toString(qlonglong(Value)); }

// ---- welcome ---------------------------------------------------------------------------------------------

TfriwcsWelcome::TfriwcsWelcome(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Copy Wizard."), Owner) {
  setObjectName(QStringLiteral("friwcsWelcome"));
  AddText(QStringLiteral("Welcome to Kestrelwyn\u2122 Disk Copy Wizard."), true);
  Body->addSpacing(6);
  AddText(QStringLiteral("This Wizard helps you to create Disk Image of a disk device."));
  AddText(QStringLiteral("A Disk Image is a sector-by-sector copy of the data on disk device stored in files. You can "
                         "open created Disk Image in Kestrelwyn\u2122 Client and work with it the same way as with "
                         "disk device."));
  Body->addSpacing(6);
  // Added empty to hold its place in the layout; SetDiskName fills it.
  SelectedDiskLabel = AddText(QString());
  SelectedDiskLabel->setObjectName(QStringLiteral("SelectedDiskLabel"));
  SelectedDiskLabel->setTextFormat(Qt::RichText);
  AdvModeCB = new QCheckBox(QStringLiteral("Advanced Wizard mode."), this);
  AdvModeCB->setObjectName(QStringLiteral("AdvModeCB"));
  Body->addWidget(AdvModeCB);
  Body->addStretch(1);
  AddText(QStringLiteral("To continue, click Next."));
}

void TfriwcsWelcome::SetDiskName(const QString& Name) {
  // The label is rich text for the bold name, so the name is escaped; a less-than sign or
  // ampersand in it would otherwise be taken as markup.
  SelectedDiskLabel->setText(QStringLiteral("Selected disk to copy: <b>%1</b>").arg(Name.toHtmlEscaped()));
}

// ---- destination -----------------------------------------------------------------------------------------

TfriwcsDestination::TfriwcsDestination(QWidget* Owner)
    : TfrImgBase(QStringLiteral("Disk Image Destination File."), Owner) {
  setObjectName(QStringLiteral("friwcsDestination"));
  HintLabel = AddText(QString());
  HintLabel->setObjectName(QStringLiteral("HintLabel"));
  Body->addSpacing(4);
  AddText(QStringLiteral("Disk Image file name:"));
  auto* Row = new QHBoxLayout;
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  SelectButton = new QToolButton(this);
  SelectButton->setObjectName(QStringLiteral("SelectButton"));
  SelectButton->setText(QStringLiteral("..."));
  Row->addWidget(FileNameEdit, 1);
  Row->addWidget(SelectButton);
  Body->addLayout(Row);
  Body->addSpacing(6);
  SettingsLabel = AddText(QStringLiteral("Settings:"));
  auto* Grid = new QGridLayout;
  CompressCB = new QCheckBox(QStringLiteral("Compress Disk Image files, compression level:"), this);
  CompressCB->setObjectName(QStringLiteral("CompressCB"));
  CompressCB->setChecked(true);
  CompressCombo = new QComboBox(this);
  CompressCombo->setObjectName(QStringLiteral("CompressCombo"));
  // The order matters: Compression() returns the index plus one, so Fastest, Normal and Maximum
  // must stay 1, 2 and 3.
  CompressCombo->addItems({QStringLiteral("Fastest"), QStringLiteral("Normal"), QStringLiteral("Maximum")});
  SplitCB = new QCheckBox(QStringLiteral("Split Disk Image on slices, maximum size of a slice file:"), this);
  SplitCB->setObjectName(QStringLiteral("SplitCB"));
  SplitCombo = new QComboBox(this);
  SplitCombo->setObjectName(QStringLiteral("SplitCombo"));
  // These entries run parallel to SLICE_SIZES. Adding or moving one means changing that table and
  // the limit of 4 used in Init and SliceSize().
  SplitCombo->addItems({QStringLiteral("640 Mb"), QStringLiteral("1 Gb"), QStringLiteral("2 Gb"), QStringLiteral("4.7 Gb")});
  // The split box starts unchecked and toggled fires only on a change, so the matching disabled
  // state has to be set by hand.
  SplitCombo->setEnabled(false);
  Grid->addWidget(CompressCB, 0, 0);
  Grid->addWidget(CompressCombo, 0, 1);
  Grid->addWidget(SplitCB, 1, 0);
  Grid->addWidget(SplitCombo, 1, 1);
  Grid->setColumnStretch(0, 1);
  Body->addLayout(Grid);
  Body->addStretch(1);
  connect(SelectButton, &QToolButton::clicked, this, &TfriwcsDestination::SelectButtonClick);
  connect(CompressCB, &QCheckBox::toggled, CompressCombo, &QWidget::setEnabled);
  connect(SplitCB, &QCheckBox::toggled, SplitCombo, &QWidget::setEnabled);
}

// Can be called with values from an earlier visit: the page is rebuilt when the user comes back,
// and this restores the choices the wizard stored.
void TfriwcsDestination::Init(bool AdvancedMode, const QString& DiskName, int64_t SliceSize, int Compression,
                              const QString& FileName) {
  HintLabel->setText(QStringLiteral("Specify file name and path where you would like to store Disk Image of the "
                                    "\"%1\" disk and click Next.")
                         .arg(DiskName));
  // Hidden controls keep their values and are still read by Compression() and SliceSize(), so
  // basic mode uses whatever is passed in here: with the wizard's defaults, Fastest and no
  // splitting. The casts give the list one common pointer type.
  for (QWidget* W : {static_cast<QWidget*>(SettingsLabel), static_cast<QWidget*>(CompressCB),
                     static_cast<QWidget*>(CompressCombo), static_cast<QWidget*>(SplitCB),
                     static_cast<QWidget*>(SplitCombo)})
    W->setVisible(AdvancedMode);
  // No drive letters here: the proposal is the disk's name in the home folder.
  if (FileName.isEmpty()) {
    // A slash in the disk's name would be taken as a folder: "Disk 1/Data" is proposed as "Disk
    // 1_Data.kwi" in the home folder.
    QString Safe = DiskName;
    Safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    FileNameEdit->setText(QDir::homePath() + QLatin1Char('/') + Safe + QStringLiteral(".kwi"));
  } else {
    FileNameEdit->setText(FileName);
  }
  CompressCB->setChecked(Compression != 0);
  // Codes 2 and 3 select entries 1 and 2; anything else selects Fastest. For code 0 that entry is
  // merely shown, since the list is disabled.
  CompressCombo->setCurrentIndex(Compression == 2 ? 1 : Compression == 3 ? 2 : 0);
  // Set directly, because toggled does not fire when setChecked leaves the box as it was.
  CompressCombo->setEnabled(CompressCB->isChecked());
  SplitCB->setChecked(SliceSize > 0);
  // A size that is not in the table, 0 included, falls back to the first entry, which is why the
  // search can begin at 1.
  int Item = 0;
  for (int i = 1; i < 4; ++i)
    if (SliceSize == SLICE_SIZES[i]) Item = i;
  SplitCombo->setCurrentIndex(Item);
  SplitCombo->setEnabled(SplitCB->isChecked());
}

// An unchecked box gives 0 whatever the list shows; with the box checked, Maximum at index 2 gives
// 3.
int TfriwcsDestination::Compression() const {
  if (!CompressCB->isChecked()) return 0;
  return CompressCombo->currentIndex() + 1;
}

int64_t TfriwcsDestination::SliceSize() const {
  if (!SplitCB->isChecked()) return 0;
  const int I = SplitCombo->currentIndex();
  // The index is -1 when nothing is selected; the range test turns that into 0, no splitting,
  // instead of reading outside the table.
  return I >= 0 && I < 4 ? SLICE_SIZES[I] : 0;
}

void TfriwcsDestination::SelectButtonClick() {
  ChooseSaveFile(this, FileNameEdit->text(), QStringLiteral("kwi"), QString::fromLatin1(SFilter),
                 [this](const QString& Name) {
                   // An empty name means the dialog was cancelled, and the typed path is kept.
                   if (!Name.isEmpty()) FileNameEdit->setText(Name);
                 });
}

// ---- disk area -------------------------------------------------------------------------------------------

TfriwcsDiskArea::TfriwcsDiskArea(QWidget* Owner) : TfrImgBase(QStringLiteral("Source Disk Region."), Owner) {
  setObjectName(QStringLiteral("friwcsDiskArea"));
  AddText(QStringLiteral("Select region on the source disk which you want to store in the Disk Image and click Next."));
  DiskLabel = AddText(QString());
  DiskLabel->setObjectName(QStringLiteral("DiskLabel"));
  SelectedSizeLabel = AddText(QString());
  SelectedSizeLabel->setObjectName(QStringLiteral("SelectedSizeLabel"));
  qmAreaSelector = new TqmAreaSelector(this);
  qmAreaSelector->setObjectName(QStringLiteral("qmAreaSelector"));
  qmAreaSelector->SetqmStyle(dmCommon()->ProgressBarStyle);
  qmAreaSelector->SetAreaStyleFace(bfHot);
  qmAreaSelector->SetBkStyleFace(bfNormal);
  qmAreaSelector->SetMinAreaWidthInPixels(6);
  qmAreaSelector->SetLeftSliderMargin(1);
  qmAreaSelector->SetRightSliderMargin(-1);
  qmAreaSelector->SetTransparentSliders(true);
  qmAreaSelector->SetReadOnly(false);
  qmAreaSelector->setFixedHeight(40);
  qmAreaSelector->setMinimumWidth(433);
  Body->addWidget(qmAreaSelector);
  auto* Ends = new QHBoxLayout;
  Ends->addWidget(new QLabel(QStringLiteral("0"), this));
  Ends->addStretch(1);
  LastSectorLabel = new QLabel(this);
  LastSectorLabel->setObjectName(QStringLiteral("LastSectorLabel"));
  LastSectorLabel->setAlignment(Qt::AlignRight);
  Ends->addWidget(LastSectorLabel);
  Body->addLayout(Ends);
  auto* Edits = new QHBoxLayout;
  auto MakeEdit = [&](const char* Name, const char* Caption) {
    Edits->addWidget(new QLabel(QString::fromLatin1(Caption), this));
    // A QSpinBox holds an int and would stop at 2,147,483,647, which is about 1 TiB in 512-byte
    // sectors. A double holds whole numbers exactly up to 2^53, so with no decimals it serves as a
    // wide integer field.
    auto* E = new QDoubleSpinBox(this);
    E->setObjectName(QLatin1String(Name));
    E->setDecimals(0);
    E->setGroupSeparatorShown(true);
    E->setMinimumWidth(150);
    Edits->addWidget(E, 1);
    return E;
  };
  StartSectorEdit = MakeEdit("StartSectorEdit", "Start sector:");
  Edits->addSpacing(12);
  LastSectorEdit = MakeEdit("LastSectorEdit", "Last sector:");
  Body->addLayout(Edits);
  Body->addStretch(1);
  // Each control has its own handler, and all three leave at once while FSyncing is set; otherwise
  // an update made by one would come back through another.
  connect(qmAreaSelector, &TqmAreaSelector::changed, this, [this] { SelectorChanged(); });
  connect(StartSectorEdit, &QDoubleSpinBox::valueChanged, this, [this] { StartChanged(); });
  connect(LastSectorEdit, &QDoubleSpinBox::valueChanged, this, [this] { LastChanged(); });
}

// The sector size is stored first because UpdateSize needs it. Sector numbers start at 0, so a
// disk of 1,000 sectors gets the range 0 - 999.
void TfriwcsDiskArea::Init(TDrives* Drives, Integer DeviceIndex, int64_t LastSector, int64_t StartSector) {
  FSectorSize = Drives->GetSectorSize(DeviceIndex);
  const int64_t Count = Drives->GetSectorsCount(DeviceIndex);
  DiskLabel->setText(QStringLiteral("Source Disk: %1, size: %2")
                         .arg(QString::fromStdString(Drives->GetFriendlyName(DeviceIndex)),
                              DriveSize(Count * int64_t(FSectorSize))));
  // Held over the whole setup, so that signals from half-set controls do not overwrite the region
  // being loaded.
  FSyncing = true;
  qmAreaSelector->BeginUpdate();
  qmAreaSelector->SetMin(0);
  qmAreaSelector->SetMax(Count - 1);
  qmAreaSelector->EndUpdate();
  LastSectorLabel->setText(GroupedNumber(qmAreaSelector->Max()));
  // The range must be set before the values: a spin box clamps to its current range, and its
  // default upper limit is 99.99.
  for (QDoubleSpinBox* E : {StartSectorEdit, LastSectorEdit}) E->setRange(double(qmAreaSelector->Min()), double(qmAreaSelector->Max()));
  qmAreaSelector->SetAreaMin(StartSector);
  qmAreaSelector->SetAreaMax(LastSector);
  StartSectorEdit->setValue(double(StartSector));
  LastSectorEdit->setValue(double(LastSector));
  FSyncing = false;
  // The handlers were muted above, so the size text has to be refreshed by hand.
  UpdateSize();
}

// Carries both ends from the slider to the number fields, as either may have moved.
void TfriwcsDiskArea::SelectorChanged() {
  if (FSyncing) return;
  FSyncing = true;
  StartSectorEdit->setValue(double(qmAreaSelector->AreaMin()));
  LastSectorEdit->setValue(double(qmAreaSelector->AreaMax()));
  FSyncing = false;
  UpdateSize();
}

void TfriwcsDiskArea::StartChanged() {
  if (FSyncing) return;
  FSyncing = true;
  // Only this end is passed on, and the slider's own signal is ignored meanwhile, so the
  // last-sector field is left as typed. The order of the two is judged by RegionProblem when Next
  // is pressed.
  qmAreaSelector->SetAreaMin(int64_t(StartSectorEdit->value()));
  FSyncing = false;
  UpdateSize();
}

void TfriwcsDiskArea::LastChanged() {
  if (FSyncing) return;
  FSyncing = true;
  qmAreaSelector->SetAreaMax(int64_t(LastSectorEdit->value()));
  FSyncing = false;
  UpdateSize();
}

void TfriwcsDiskArea::UpdateSize() {
  // Both ends count, so 10 - 10 is one sector. While the user is typing, the start may lie after
  // the end: 100 and 50 give -49, which is shown as a size of 0.
  const int64_t Sectors = std::max<int64_t>(0, LastSector() - StartSector() + 1);
  SelectedSizeLabel->setText(
      QStringLiteral("Selected region size: %1").arg(DriveSize(Sectors * int64_t(FSectorSize))));
}

// ---- summary ---------------------------------------------------------------------------------------------

TfriwcsSummary::TfriwcsSummary(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Image Summary Information."), Owner) {
  setObjectName(QStringLiteral("friwcsSummary"));
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setBackgroundRole(QPalette::Window);
  // The viewport paints no background of its own, so the text appears to lie directly on the page.
  Memo1->viewport()->setAutoFillBackground(false);
  Body->addWidget(Memo1, 1);
  AddText(QStringLiteral("Disk Copy Wizard is ready to start copy data, click Next to continue."));
}

// Note the order of the last parameters: last sector, start sector, then the size of the whole
// disk in bytes. The region's size is worked out here: 0 - 2047 at 512 bytes is 2,048 sectors, or
// 1,048,576 bytes.
void TfriwcsSummary::Fill(const QString& DiskName, Cardinal SectorSize, int64_t SliceSize, int Compression,
                          const QString& FileName, int64_t LastSector, int64_t StartSector, int64_t DiskBytes) {
  QStringList L;
  L << QStringLiteral("Summary Disk Image Information:") << QString();
  L << QStringLiteral("     Source Disk: %1;").arg(DiskName);
  L << QStringLiteral("     Source Disk Size: %1;").arg(DriveSize(DiskBytes));
  L << QStringLiteral("     Source Disk Region: %1 - %2 sectors;").arg(GroupedNumber(StartSector), GroupedNumber(LastSector));
  L << QStringLiteral("     Source Disk Region Size: %1;").arg(DriveSize((LastSector - StartSector + 1) * int64_t(SectorSize)));
  L << QString();
  L << QStringLiteral("     Destination File: %1;").arg(FileName);
  L << QStringLiteral("     Compression Level: %1;").arg(CompressionText(Compression));
  // Left out for an unsplit image, where the slice size is 0.
  if (SliceSize > 0) L << QStringLiteral("     Maximum Slice File Size: %1 bytes;").arg(GroupedNumber(SliceSize));
  Memo1->setPlainText(L.join(QLatin1Char('\n')));
}

// ---- done ------------------------------------------------------------------------------------------------

TfriwcsDone::TfriwcsDone(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Copy Wizard."), Owner) {
  setObjectName(QStringLiteral("friwcsDone"));
  AddText(QStringLiteral("Disk Image has been successfully created."), true);
  Body->addSpacing(6);
  AddText(QStringLiteral("Disk Image file:"));
  FileNameEdit = new QLineEdit(this);
  FileNameEdit->setObjectName(QStringLiteral("FileNameEdit"));
  FileNameEdit->setReadOnly(true);
  // Hidden and not placed in the layout; it only carries the exact name, while the label shows a
  // form that can wrap.
  FileNameEdit->hide();
  FileNameLabel = AddText(QString());
  FileNameLabel->setObjectName(QStringLiteral("FileNameLabel"));
  FileNameLabel->setWordWrap(true);
  FileNameLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  BadSectorsLabel = AddText(QString());
  BadSectorsLabel->setObjectName(QStringLiteral("BadSectorsLabel"));
  BadSectorsLabel->hide();
  CheckBox1 = new QCheckBox(QStringLiteral("Open this Disk Image  in Kestrelwyn\u2122 Client."), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  // Opening the new image is the default; the wizard reads the box when Finish is pressed.
  CheckBox1->setChecked(true);
  Body->addWidget(CheckBox1);
  Body->addStretch(1);
  AddText(QStringLiteral("Click Finish to close wizard."));
}

// The edit and the tooltip get the name unchanged. Only the label's text gets the added invisible
// characters, so read the name from the edit and not from the label.
void TfriwcsDone::SetFileName(const QString& Name) {
  FileNameEdit->setText(Name);
  QString Shown = Name;
  Shown.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));  // a break opportunity after each separator
  // Plain text keeps Qt from guessing the format and treating part of a file name as markup.
  FileNameLabel->setTextFormat(Qt::PlainText);
  FileNameLabel->setText(Shown);
  FileNameLabel->setToolTip(Name);
}

// Zero hides the line, so a copy without read errors shows no warning. The text is set either way,
// which does no harm while the label is hidden.
void TfriwcsDone::SetBadSectors(int64_t Count) {
  BadSectorsLabel->setVisible(Count > 0);
  BadSectorsLabel->setText(
      QStringLiteral("%1 sectors of the disk could not be read; the Disk Image holds zeros in their place and "
                     "remembers them: files recovered from it that they hit are named as saved damaged.")
          .arg(GroupedNumber(Count)));
}

}  // namespace kw::drisket
