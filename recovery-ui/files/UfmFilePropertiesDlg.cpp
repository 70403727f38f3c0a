/*
 * Shows the properties of one found file, folder or volume in a dialog with two tabs. The
 * constructor builds the widgets and fills the Properties tab at once; the Advanced tab's tree is
 * filled the first time that tab is shown. Both tabs read the same item, which the dialog only
 * points to, and the rows on offer depend on the item's concrete class. Selecting a row inside a
 * stream's branch sets the stream index that the data stream button later opens in a viewer, over
 * a device obtained from the source's callback.
 */
#include "recovery-ui/files/UfmFilePropertiesDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

#include "controls/qmSysImageList.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/partitions/VolumeRecordRows.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "modulebase/UfmBaseForm.h"
#include "modulebase/KWWorkerBridge.h"
#include "recovery-ui/viewer/UfmViewer.h"

namespace kw::drisket {

namespace {
QString Num(Int64 N) { return QLocale().toString(qlonglong(N)); }
QString YesNo(bool B) { return B ? "Yes" : "No"; }
QString Quoted(const QString& S) { return "\"" + S + "\""; }
// Turns a day count from 30 December 1899 into text: the whole part is the date, the fraction the
// time of day. 2.5 gives 1 January 1900, 12:00. DateFormat affects the date only; the time takes
// the locale's long form. With DropMidnight, a time of exactly zero milliseconds is left out.
QString DateText(TDateTime T, QLocale::FormatType DateFormat, bool DropMidnight) {
  // Values that are not finite or lie more than three million days from the base yield an empty
  // string, which keeps the integer conversions below within range.
  if (!std::isfinite(T) || std::fabs(T) > 3.0e6) return {};
  const double Days = std::floor(T);
  const qint64 Ms = qint64(std::llround((T - Days) * 86400000.0));
  const QLocale L;
  QString Text = L.toString(QDate(1899, 12, 30).addDays(qint64(Days)), DateFormat);
  if (!(DropMidnight && Ms == 0)) {
    QString F = L.timeFormat(QLocale::LongFormat);
    // The long time format can hold a time zone field, written with the letter t, but a bare QTime
    // has no zone to put there. The trim further down removes the blank that this may leave at the
    // end.
    F.remove(QLatin1Char('t'));
    // A fraction within half a millisecond of the next midnight rounds up to 86400000, which is no
    // valid time of day. The clamp turns it into the last millisecond of the same day, so the date
    // already printed still fits.
    Text += ' ' + QTime::fromMSecsSinceStartOfDay(int(std::clamp<qint64>(Ms, 0, 86399999))).toString(F.trimmed());
  }
  return Text;
}
// Makes a bold heading row that spans both columns. Tree is used only when Parent is null, to make
// a top-level row; otherwise the heading goes under Parent.
QTreeWidgetItem* Category(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption, bool Expanded) {
  auto* C = Parent ? new QTreeWidgetItem(Parent, QStringList{Caption}) : new QTreeWidgetItem(Tree, QStringList{Caption});
  C->setFlags(C->flags() & ~Qt::ItemIsEditable);
  QFont F = C->font(0);
  F.setBold(true);
  C->setFont(0, F);
  // Spanning and expansion are kept by the view, so they take effect only for an item already in a
  // tree. The constructors above insert it, and Parent must itself be in the tree by then.
  C->setFirstColumnSpanned(true);
  C->setExpanded(Expanded);
  return C;
}
// A folder counts as the volume's root when its owner is not a folder. The top folder of raw files
// has no folder above it either, so the raw test keeps it out and it is shown as an ordinary
// folder.
bool FolderIsVolumeRoot(TST_Folder* F) { return F && !AsFolder(F->Owner()) && !F->GetRaw(); }
}  // namespace

// Gives the code as eight upper-case hex digits, padded with zeros, then its four characters in
// quotes: 0x54455854 becomes 54455854 "TEXT". The string is built with an explicit length of 4, so
// a zero byte in the code does not cut it short.
QString FinderCodeText(Cardinal Code) {
  // The disk stores the code big-endian and the engine holds its value, so the characters read from the top
  // byte down, as the Finder and istat show them ('TEXT', not 'TXET').
  const char Bytes[4] = {char(Code >> 24), char(Code >> 16), char(Code >> 8), char(Code)};
  return QStringLiteral("%1").arg(Code, 8, 16, QLatin1Char('0')).toUpper() + " " +
         Quoted(SafeDiskText(std::string(Bytes, 4)));
}

QString BytesText(Int64 N) { return Num(N) + " bytes"; }
QString InspectorTime(TDateTime T) { return DateText(T, QLocale::ShortFormat, true); }
// A time of exactly 0 stands for a missing one here and shows as n/a. A value that DateText
// rejects still comes out as an empty string.
QString PropertiesTime(TDateTime T) { return T == 0 ? QString("n/a") : DateText(T, QLocale::LongFormat, false); }

// Item is kept as a plain pointer and read again on box clicks, on the first visit to the Advanced
// tab and by its buttons, so it must outlive the dialog. Source is taken by value and moved into
// the member.
TfmFilePropertiesDlg::TfmFilePropertiesDlg(TStaticLeaf* Item, TPropertiesSource Source, QWidget* Parent)
    : TfmBaseDlg(Parent), FItem(Item), FSource(std::move(Source)) {
  setObjectName("fmFilePropertiesDlg");
  setWindowTitle("Properties");
  setSizeGripEnabled(true);
  setMinimumSize(368, 450);
  auto* Main = new QVBoxLayout(this);
  TrPageControl1 = new QTabWidget(this);
  TrPageControl1->setObjectName("TrPageControl1");
  Main->addWidget(TrPageControl1, 1);

  // The page is made without a parent; addTab hands it to the tab control, which then owns it
  // together with everything created on it.
  PropTabSheet = new QWidget;
  PropTabSheet->setObjectName("PropTabSheet");
  auto* Form = new QFormLayout(PropTabSheet);
  Image1 = new QLabel(PropTabSheet);
  Image1->setObjectName("Image1");
  Image1->setFixedSize(36, 36);
  FileNameEdit = new QLineEdit(PropTabSheet);
  FileNameEdit->setObjectName("FileNameEdit");
  FileNameEdit->setReadOnly(true);
  Form->addRow(Image1, FileNameEdit);
  // Adds a captioned row with a value label whose text can be selected with the mouse and copied.
  // The form makes the caption as a separate label, so hiding the value later does not hide its
  // caption.
  auto AddLabel = [&](const char* Caption, const char* Name) {
    auto* L = new QLabel(PropTabSheet);
    L->setObjectName(Name);
    L->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Form->addRow(Caption, L);
    return L;
  };
  FileTypeLabel = AddLabel("Type:", "FileTypeLabel");
  LocationEdit = new QLineEdit(PropTabSheet);
  LocationEdit->setObjectName("LocationEdit");
  LocationEdit->setReadOnly(true);
  LocationEdit->setFrame(false);
  Form->addRow("Location:", LocationEdit);
  SizeLabel = AddLabel("Size:", "SizeLabel");
  ContainsLabel = AddLabel("Contains:", "ContainsLabel");
  ContainsDelLabel = new QLabel(PropTabSheet);
  ContainsLostLabel = new QLabel(PropTabSheet);
  Form->addRow("", ContainsDelLabel);
  Form->addRow("", ContainsLostLabel);
  CreatedAtLabel = AddLabel("Created:", "CreatedAtLabel");
  ModifiedAtLabel = AddLabel("Modified:", "ModifiedAtLabel");
  AccessedAtLabel = AddLabel("Accessed:", "AccessedAtLabel");
  // Tag is the number AttributeValue switches on, and the table at the end of FillProperties
  // repeats the same pairs. A new box needs the same tag in all three places.
  auto MakeBox = [&](const char* Name, const char* Text, int Tag) {
    auto* B = new QCheckBox(Text, PropTabSheet);
    B->setObjectName(Name);
    // This listens to clicked, not toggled: clicked is emitted for user action but not for
    // setChecked, so the handler can put the state back without calling itself again.
    connect(B, &QCheckBox::clicked, this, [this, B, Tag] { AttributeClicked(B, Tag); });
    return B;
  };
  auto* Attr = new QWidget(PropTabSheet);
  auto* AttrL = new QGridLayout(Attr);
  AttrL->setContentsMargins(0, 0, 0, 0);
  cbDeleted = MakeBox("cbDeleted", "Deleted", 1);
  cbLost = MakeBox("cbLost", "Lost", 2);
  cbEncrypted = MakeBox("cbEncrypted", "Encrypted", 3);
  cbCompressed = MakeBox("cbCompressed", "Compressed", 4);
  AttrL->addWidget(cbDeleted, 0, 0);
  AttrL->addWidget(cbLost, 0, 1);
  AttrL->addWidget(cbEncrypted, 1, 0);
  AttrL->addWidget(cbCompressed, 1, 1);
  AttributesLabel = new QLabel("Attributes:", PropTabSheet);
  Form->addRow(AttributesLabel, Attr);
  auto* State = new QWidget(PropTabSheet);
  auto* StateL = new QVBoxLayout(State);
  StateL->setContentsMargins(0, 0, 0, 0);
  cbCorrupted = MakeBox("cbCorrupted", "Corrupted", 5);
  cbCrosslinked = MakeBox("cbCrosslinked", "Crosslinked with normal file", 6);
  cbCrosslinkedDel = MakeBox("cbCrosslinkedDel", "Crosslinked with deleted file", 7);
  cbCrosslinkedLost = MakeBox("cbCrosslinkedLost", "Crosslinked with lost file", 8);
  for (QCheckBox* B : {cbCorrupted, cbCrosslinked, cbCrosslinkedDel, cbCrosslinkedLost}) StateL->addWidget(B);
  FileStateLabel = new QLabel("File state:", PropTabSheet);
  Form->addRow(FileStateLabel, State);
  // These rows start hidden because they suit only one kind of item. FillProperties shows the file
  // state boxes for a file and the three Contains lines for a folder.
  for (QWidget* W : std::initializer_list<QWidget*>{ContainsLabel, ContainsDelLabel, ContainsLostLabel, FileStateLabel,
                                                   cbCorrupted, cbCrosslinked, cbCrosslinkedDel, cbCrosslinkedLost})
    W->setVisible(false);
  // Only the first Contains row has a caption of its own; the deleted and lost rows were added
  // with an empty one.
  Form->labelForField(ContainsLabel)->setVisible(false);
  TrPageControl1->addTab(PropTabSheet, "Properties");

  AdvTabSheet = new QWidget;
  AdvTabSheet->setObjectName("AdvTabSheet");
  auto* Adv = new QVBoxLayout(AdvTabSheet);
  JvInspector = new QTreeWidget(AdvTabSheet);
  JvInspector->setObjectName("JvInspector");
  JvInspector->setColumnCount(2);
  JvInspector->setHeaderHidden(true);
  JvInspector->header()->resizeSection(0, 160);
  // With uniform heights the view need not measure each row, which counts when a fragmented file
  // lists many runs.
  JvInspector->setUniformRowHeights(true);
  Adv->addWidget(JvInspector, 1);
  FindCrosslinksButton = new QPushButton("Find crosslinked files", AdvTabSheet);
  FindCrosslinksButton->setObjectName("FindCrosslinksButton");
  ShowDataStreamButton = new QPushButton("Show main data stream", AdvTabSheet);
  ShowDataStreamButton->setObjectName("ShowDataStreamButton");
  Adv->addWidget(FindCrosslinksButton);
  Adv->addWidget(ShowDataStreamButton);
  TrPageControl1->addTab(AdvTabSheet, "Advanced");
  // Connected after both addTab calls, because adding the first tab already changes the current
  // one. The handler compares the page, not an index, so the order of the tabs can change without
  // breaking it.
  connect(TrPageControl1, &QTabWidget::currentChanged, this, [this](int) {
    if (TrPageControl1->currentWidget() == AdvTabSheet) ShowAdvanced();
  });
  connect(JvInspector, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* Current, QTreeWidgetItem*) { SelectInspectorItem(Current); });
  connect(ShowDataStreamButton, &QPushButton::clicked, this, [this] { ShowDataStreamButtonClick(); });
  connect(FindCrosslinksButton, &QPushButton::clicked, this, [this] { FindCrosslinksButtonClick(); });

  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  OkButton = new QPushButton("Ok", this);
  OkButton->setObjectName("OkButton");
  OkButton->setDefault(true);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  Buttons->addWidget(OkButton);
  Buttons->addWidget(CancelButton);
  Main->addLayout(Buttons);
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // This must stay last in the constructor, since it writes to widgets from all over the
  // Properties tab.
  FillProperties();
}

// Reads the value behind a check box straight from the item. A folder can answer only tags 1 and
// 2; tags 3 to 8 exist for files alone and are false for a folder, as is an unknown tag.
bool TfmFilePropertiesDlg::AttributeValue(int Tag) const {
  auto* F = AsFile(FItem);
  auto* D = AsFolder(FItem);
  switch (Tag) {
    case 1: return F ? F->GetDeleted() : D && D->GetDeleted();
    // Lost covers two engine states, raw and unknown. The Lost rows and the lost totals elsewhere
    // in the dialog join the same two, so they should be changed together.
    case 2: return F ? (F->GetRaw() || F->GetUnknown()) : D && (D->GetRaw() || D->GetUnknown());
    case 3: return F && F->GetEncrypted();
    case 4: return F && F->GetCompressed();
    case 5: return F && F->GetCorrupted();
    case 6: return F && F->GetCrosslinkWithNormalFile();
    case 7: return F && F->GetCrosslinkWithDeletedFile();
    case 8: return F && F->GetCrosslinkWithUnknownFile();
    default: return false;
  }
}

// By the time of the click the box has already flipped, so this sets it back to the item's value.
// The boxes thus act as read-only while keeping the look of enabled ones.
void TfmFilePropertiesDlg::AttributeClicked(QCheckBox* Box, int Tag) { Box->setChecked(AttributeValue(Tag)); }

// Fills the Properties tab according to what the item is: a file, a volume root or another folder.
// If it is neither a file nor a folder, the texts stay empty, the picture is a plain square and
// the boxes are unchecked.
void TfmFilePropertiesDlg::FillProperties() {
  auto* Large = dmResources()->qmSysImageListLarge;
  // -1 means no picture; the drawing step below is then skipped and the label shows just the
  // window colour.
  int Image = -1;
  QPixmap Icon(36, 36);
  Icon.fill(palette().color(QPalette::Window));
  auto* F = AsFile(FItem);
  auto* D = AsFolder(FItem);
  if (F) {
    for (QWidget* W : std::initializer_list<QWidget*>{FileStateLabel, cbCorrupted, cbCrosslinked, cbCrosslinkedDel,
                                                     cbCrosslinkedLost})
      W->setVisible(true);
    Image = FileImageOf(Large, F);
    FileNameEdit->setText(ItemName(F));
    QString Type;
    // The type is looked up from the file's name, not its content, and an empty result falls back
    // to the word File.
    Large->FileTypeByName(ItemName(F), Type);
    FileTypeLabel->setText(Type.isEmpty() ? "File" : Type);
    LocationEdit->setText(SafeDisplayName(F->GetPath(false), 4096));
    SizeLabel->setText(Num(F->GetFileSize()) + " bytes.");
    CreatedAtLabel->setText(PropertiesTime(F->GetCTime()));
    ModifiedAtLabel->setText(PropertiesTime(F->GetMTime()));
    AccessedAtLabel->setText(PropertiesTime(F->GetATime()));
  } else if (D) {
    const bool VolumeRoot = FolderIsVolumeRoot(D);
    // A volume root has no attributes or times to show, so those rows are hidden. Their values are
    // still written further down, which has no visible effect.
    if (VolumeRoot) {
      Image = Large->SpecialImage(0);
      FileTypeLabel->setText("Partition");
      for (QWidget* W : std::initializer_list<QWidget*>{AttributesLabel, cbDeleted, cbLost, cbEncrypted, cbCompressed,
                                                       CreatedAtLabel, ModifiedAtLabel, AccessedAtLabel})
        W->setVisible(false);
      // The captions of the time rows are labels owned by the form, so each must be found through
      // its field and hidden separately, or it would stand beside an empty space.
      auto* Form = static_cast<QFormLayout*>(PropTabSheet->layout());
      for (QWidget* W : {CreatedAtLabel, ModifiedAtLabel, AccessedAtLabel})
        if (QWidget* L = Form->labelForField(W)) L->setVisible(false);
    } else {
      Image = Large->SpecialImage(1);
      FileTypeLabel->setText("Folder");
    }
    for (QWidget* W : {ContainsLabel, ContainsDelLabel, ContainsLostLabel}) W->setVisible(true);
    static_cast<QFormLayout*>(PropTabSheet->layout())->labelForField(ContainsLabel)->setVisible(true);
    FileNameEdit->setText(ItemName(D));
    LocationEdit->setText(SafeDisplayName(D->GetPath(false), 4096));
    // Size comes from the folder's plain total, while the Total line below uses the filtered size
    // and count, so the two need not agree.
    SizeLabel->setText(QString::fromStdString(FormatDriveSize(D->GetFilesSize())));
    ContainsLabel->setText(QString("Total %1 bytes in %2 files.").arg(Num(D->GetFilteredFilesSize()), Num(D->GetFilteredFilesCount())));
    ContainsDelLabel->setText(QString("Deleted %1 bytes in %2 files.").arg(Num(D->GetDeletedFilesSize()), Num(D->GetDeletedFilesCount())));
    // Lost is the sum of raw and unknown files. One count is widened to Int64 before the addition,
    // so the sum is made in 64 bits.
    ContainsLostLabel->setText(QString("Lost %1 bytes in %2 files.")
                                   .arg(Num(D->GetRawFilesSize() + D->GetUnknownFilesSize()),
                                        Num(Int64(D->GetRawFilesCount()) + D->GetUnknownFilesCount())));
    CreatedAtLabel->setText(PropertiesTime(D->GetCTime()));
    ModifiedAtLabel->setText(PropertiesTime(D->GetMTime()));
    AccessedAtLabel->setText(PropertiesTime(D->GetATime()));
  }
  // The painter lives only inside this block: it has to finish with the pixmap before the pixmap
  // is copied into the label. The offsets centre the picture, so one 32 pixels wide starts at (36
  // - 32) / 2 = 2.
  if (Image >= 0) {
    QPainter P(&Icon);
    Large->Draw(P, (36 - Large->Width()) / 2, (36 - Large->Height()) / 2, Image);
  }
  Image1->setPixmap(Icon);
  const std::pair<QCheckBox*, int> Boxes[] = {{cbDeleted, 1},     {cbLost, 2},        {cbEncrypted, 3},
                                              {cbCompressed, 4},  {cbCorrupted, 5},   {cbCrosslinked, 6},
                                              {cbCrosslinkedDel, 7}, {cbCrosslinkedLost, 8}};
  for (const auto& [B, Tag] : Boxes) B->setChecked(AttributeValue(Tag));
  // -1 means that no stream is chosen; the data stream button then asks for the main one.
  ShowDataStreamTag = -1;
}

// Runs at each switch to the Advanced tab but does its work once, so expanded branches and the
// selection survive going back and forth. The crosslink search is enabled only for a file with at
// least one of the three crosslink marks.
void TfmFilePropertiesDlg::ShowAdvanced() {
  if (FInspectorFilled) return;
  FillInspector();
  auto* F = AsFile(FItem);
  ShowDataStreamButton->setEnabled(F != nullptr);
  FindCrosslinksButton->setEnabled(F && (F->GetCrosslinkWithNormalFile() || F->GetCrosslinkWithDeletedFile() ||
                                         F->GetCrosslinkWithUnknownFile()));
}

void TfmFilePropertiesDlg::FillInspector() {
  FInspectorFilled = true;
  JvInspector->clear();
  if (auto* F = AsFile(FItem)) {
    FillFileRows(Category(nullptr, JvInspector, "File " + Quoted(ItemName(F)), true), F);
  } else if (auto* D = AsFolder(FItem)) {
    if (FolderIsVolumeRoot(D)) {
      // The volume is reached through the root folder's owner. If that is not a TSR_Volume, the
      // tree stays empty.
      if (auto* V = dynamic_cast<TSR_Volume*>(D->Owner())) FillVolumeRows(V);
    } else {
      FillFolderRows(Category(nullptr, JvInspector, "Folder " + Quoted(ItemName(D)), true), D);
    }
  }
  // The design's divider, wider where the captions need it.
  JvInspector->resizeColumnToContents(0);
  // Fitting to the contents can also make the column narrower than its starting width, so 160 is
  // put back as the lower limit.
  JvInspector->setColumnWidth(0, std::max(JvInspector->columnWidth(0), 160));
}

void TfmFilePropertiesDlg::FillFileRows(QTreeWidgetItem* Top, TSL_File* F) {
  // At most the rows that fit the concrete class are added: a file that is neither of these two
  // types gets no Sector row, and the compression and encryption rows appear for NTFS files only.
  auto* Ntfs = dynamic_cast<TSL_NTFSFile*>(F);
  auto* Hfs = dynamic_cast<TSL_HFSFile*>(F);
  if (Ntfs) AddInspectorString(Top, "Sector", QString::number(Ntfs->GetSector()));
  if (Hfs) AddInspectorString(Top, "Sector", QString::number(Hfs->GetSector()));
  AddInspectorString(Top, "Name", ItemName(F));
  AddInspectorString(Top, "File size", BytesText(F->GetFileSize()));
  AddInspectorString(Top, "Location", SafeDisplayName(F->GetPath(false), 4096));
  AddInspectorString(Top, "Deleted", YesNo(F->GetDeleted()));
  AddInspectorString(Top, "Raw", YesNo(F->GetRaw()));
  AddInspectorString(Top, "Lost", YesNo(F->GetRaw() || F->GetUnknown()));
  if (Ntfs) {
    AddInspectorString(Top, "Compressed", YesNo(F->GetCompressed()));
    AddInspectorString(Top, "Encrypted", YesNo(F->GetEncrypted()));
  }
  AddInspectorString(Top, "Created", InspectorTime(F->GetCTime()));
  AddInspectorString(Top, "Modified", InspectorTime(F->GetMTime()));
  AddInspectorString(Top, "Accessed", InspectorTime(F->GetATime()));
  if (Hfs) {
    AddInspectorString(Top, "Backed up", InspectorTime(Hfs->GetBackupDate()));
    AddInspectorString(Top, "File Id", QString::number(Hfs->GetFileId()));
    AddInspectorString(Top, "Parent Id", QString::number(Hfs->GetParentId()));
    AddInspectorString(Top, "File type", FinderCodeText(Hfs->GetfileType()));
    AddInspectorString(Top, "File creator", FinderCodeText(Hfs->GetfileCreator()));
  }
  AddInspectorString(Top, "Crosslinked", YesNo(F->GetCrosslinkWithNormalFile()));
  AddInspectorString(Top, "Crosslinked with deleted file", YesNo(F->GetCrosslinkWithDeletedFile()));
  AddInspectorString(Top, "Crosslinked with lost file", YesNo(F->GetCrosslinkWithUnknownFile()));
  AddInspectorString(Top, "Corruption detected", YesNo(F->GetCorrupted()));
  const Integer Count = F->GetStreamsRealCount();
  AddInspectorString(Top, "Data streams count", QString::number(Count));
  if (Count <= 0) return;
  auto* Streams = Category(Top, JvInspector, "Data Streams", true);
  // The -2 marks this heading as the parent of the stream headings, and SelectInspectorItem
  // searches for it. It cannot be 0, because a row without data also reads as 0, nor a positive
  // number, because those are stream indexes.
  Streams->setData(0, Qt::UserRole, -2);
  for (Integer I = 0; I < Count; ++I) {
    TStreamInfo S;
    F->GetRealDataStreamInfo(I, S);
    const QString Name = SafeDisplayName(S.Name);
    auto* C = Category(Streams, JvInspector, Name.isEmpty() ? "Main Stream" : "Stream " + Quoted(Name), false);
    // The index kept here is the one later passed to GetRealDataStreamName and GetRealDataStream,
    // so it must be the engine's stream index, not a row position.
    C->setData(0, Qt::UserRole, int(I));
    AddInspectorString(C, "Name", Name);
    // A resident stream keeps its bytes inside the file's record, so its size is taken from
    // ResSize and its place is given as a sector plus a byte offset. It has no clusters to list,
    // hence the continue below.
    const bool Resident = S.Flags & sfResident;
    AddInspectorString(C, "Size", BytesText(Resident ? S.ResSize : S.RealSize));
    QStringList Flags;
    if (S.Flags & sfResident) Flags << "Resident";
    if (S.Flags & sfSparse) Flags << "Sparse";
    if (S.Flags & sfCompressed) Flags << "Compressed";
    if (S.Flags & sfEncrypted) Flags << "Encrypted";
    AddInspectorString(C, "Flags", Flags.join(", "));
    if (Resident) {
      if (S.ResSize > 0) {
        AddInspectorString(C, "Sector", QString::number(S.Sector));
        AddInspectorString(C, "Start offset", QString::number(S.ResOffs) + " bytes");
      }
      continue;
    }
    auto* Layout = Category(C, JvInspector, "Layout (Cluster; Count)", false);
    // Vcn is the running position inside the stream, in clusters. Runs of 8, 16 and 4 clusters are
    // therefore captioned 0, 8 and 24.
    Int64 Vcn = 0;
    const bool Sparse = S.Flags & sfSparse;
    for (const TRunListRecord& R : S.RunList) {
      // In a sparse stream a run with LCN 0 is a hole with no place on the disk, shown as -1. A
      // 16-cluster hole reads "-1; 16". In a stream without the sparse flag 0 is printed
      // unchanged, as it can be a real cluster number.
      const QString Start = Sparse && R.LCN == 0 ? QString("-1") : QString::number(R.LCN);
      AddInspectorString(Layout, QString::number(Vcn), Start + "; " + QString::number(R.Size));
      Vcn += R.Size;
    }
  }
}

void TfmFilePropertiesDlg::FillFolderRows(QTreeWidgetItem* Top, TST_Folder* D) {
  AddInspectorString(Top, "Sector", QString::number(D->GetSector()));
  AddInspectorString(Top, "Cluster", QString::number(D->GetCluster()));
  AddInspectorString(Top, "Name", ItemName(D));
  AddInspectorString(Top, "Location", SafeDisplayName(D->GetPath(false), 4096));
  AddInspectorString(Top, "Deleted", YesNo(D->GetDeleted()));
  AddInspectorString(Top, "Raw", YesNo(D->GetRaw()));
  AddInspectorString(Top, "Lost", YesNo(D->GetRaw() || D->GetUnknown()));
  AddInspectorString(Top, "Created", InspectorTime(D->GetCTime()));
  AddInspectorString(Top, "Modified", InspectorTime(D->GetMTime()));
  AddInspectorString(Top, "Accessed", InspectorTime(D->GetATime()));
  if (auto* Hfs = dynamic_cast<TST_HFSFolder*>(D)) {
    AddInspectorString(Top, "Backed up", InspectorTime(Hfs->GetBackupDate()));
    AddInspectorString(Top, "Folder Id", QString::number(Hfs->GetFolderId()));
    AddInspectorString(Top, "Parent Id", QString::number(Hfs->GetParentId()));
  }
  // For these two modules the four total rows count every file in the folder; for the others they
  // follow the filter. The deleted and lost rows below do not depend on this choice.
  const bool All = FSource.ModuleId == miLostPartitions || FSource.ModuleId == miMacDrives;
  AddInspectorString(Top, "Total files", Num(All ? D->GetFilesCount() : D->GetFilteredFilesCount()));
  AddInspectorString(Top, "Total size", BytesText(All ? D->GetFilesSize() : D->GetFilteredFilesSize()));
  AddInspectorString(Top, "Total selected files", Num(All ? D->GetCFilesCount() : D->GetFilteredCFilesCount()));
  AddInspectorString(Top, "Total selected size", BytesText(All ? D->GetCFilesSize() : D->GetFilteredCFilesSize()));
  AddInspectorString(Top, "Deleted files", Num(D->GetDeletedFilesCount()));
  AddInspectorString(Top, "Deleted files size", BytesText(D->GetDeletedFilesSize()));
  AddInspectorString(Top, "Selected deleted files", Num(D->GetCDeletedFilesCount()));
  AddInspectorString(Top, "Selected deleted files size", BytesText(D->GetCDeletedFilesSize()));
  AddInspectorString(Top, "Lost files", Num(Int64(D->GetRawFilesCount()) + D->GetUnknownFilesCount()));
  AddInspectorString(Top, "Lost files size", BytesText(D->GetRawFilesSize() + D->GetUnknownFilesSize()));
  AddInspectorString(Top, "Selected lost files", Num(Int64(D->GetCRawFilesCount()) + D->GetCUnknownFilesCount()));
  AddInspectorString(Top, "Selected lost files size", BytesText(D->GetCRawFilesSize() + D->GetCUnknownFilesSize()));
}

// Chooses the rows by the volume's class, with one branch for FAT, one shared by NTFS and RAW, and
// one for HFS. Each branch sets Top, and the source disk's rows are then added beneath it.
void TfmFilePropertiesDlg::FillVolumeRows(TSR_Volume* V) {
  const QString Number = QString::number(V->PartitionNumber());
  const QString Rank = FormatRank(V->Rank(), 3, false);
  // D is true when the source's DeviceFlag is not set. It switches on the flag rows and the match
  // and weight figures in all three branches.
  const bool D = !FSource.DeviceFlag;
  // Device stays null without a drive list or with a negative index. The sector size from the
  // source is used only when the device was found and the size is not zero; otherwise 512 is
  // assumed.
  TStaticLeaf* Device =
      FSource.Drives && FSource.DeviceIndex >= 0 ? FSource.Drives->GetItem(FSource.DeviceIndex) : nullptr;
  const Cardinal SectorSize = Device && FSource.SectorSize ? FSource.SectorSize : 512;
  // Sector numbers and counts of a disk past 2^32 sectors pass whole.
  auto U = [](UInt64 N) { return QString::number(N); };
  QTreeWidgetItem* Top = nullptr;
  if (auto* Fat = dynamic_cast<TSR_FATVolume*>(V)) {
    Top = Category(nullptr, JvInspector, "FAT Partition " + Number, true);
    AddInspectorString(Top, "Rank", Rank);
    AddInspectorString(Top, "File system", QString::fromStdString(Fat->GetFileSystemStr()));
    if (D) AddFATFlagsRows(Top, JvInspector, V->Flags());
    AddInspectorString(Top, "Partition start sector", U(V->VolumeStart()));
    AddInspectorString(Top, "Partition sectors count", U(V->VolumeSize()));
    AddInspectorString(Top, "Data Area start ector", U(Fat->SecondCluster()));
    AddInspectorString(Top, "Sectors per cluster", U(Fat->SectorsPerCluster()));
    AddInspectorString(Top, "Sectors per FAT", U(Fat->FatSize()));
    AddInspectorString(Top, "Use First FAT", YesNo(Fat->GetUseFirstFAT()));
    AddInspectorString(Top, "First FAT sector", U(Fat->FirstFat()));
    AddInspectorString(Top, "First FAT errors count", U(Fat->FAT1ErrorsCount()));
    AddInspectorString(Top, "Use Second FAT", YesNo(Fat->GetUseSecondFAT()));
    AddInspectorString(Top, "Second FAT sector", U(Fat->SecondFat()));
    AddInspectorString(Top, "Second FAT errors count", U(Fat->FAT2ErrorsCount()));
    AddInspectorString(Top, "Total Clusters", U(Fat->TotalClusters()));
    if (D) {
      AddInspectorString(Top, "Folders match", U(Fat->FoldersWeight()));
      AddInspectorString(Top, "Files match", U(Fat->FilesWeight()));
    }
    if (Fat->GetHaveBootRecord()) AddFATBootRecordRows(Top, JvInspector, V->Flags(), Fat->Boot(), SectorSize);
    if (V->GetHavePartitionTable()) AddPartitionTableRows(Top, JvInspector, V->PartTab());
  } else if (auto* Ntfs = dynamic_cast<TSR_NTFSVolume*>(V)) {
    // RAW volumes are handled here because they also pass the cast to TSR_NTFSVolume. This second
    // cast tells them apart, and everything that needs real NTFS structures is skipped for them
    // below.
    const bool Raw = dynamic_cast<TSR_RAWVolume*>(V) != nullptr;
    Top = Category(nullptr, JvInspector, (Raw ? "RAW Partition " : "NTFS Partition ") + Number, true);
    if (D) {
      AddInspectorString(Top, "Rank", Rank);
      AddNTFSFlagsRows(Top, JvInspector, V->Flags());
    }
    AddInspectorString(Top, "Partition start sector", U(V->VolumeStart()));
    AddInspectorString(Top, "Partition sectors count", U(V->VolumeSize()));
    AddInspectorString(Top, "Data Area start sector", U(Ntfs->ZeroLCN()));
    AddInspectorString(Top, "Sectors per cluster", U(Ntfs->SectPerCluster()));
    AddInspectorString(Top, "Total clusters", U(Ntfs->TotalClusters()));
    if (!Raw) {
      // An $MFT sector of 0 means there is none, so the rows about its use and position are
      // dropped.
      if (Ntfs->MFT() != 0) {
        AddInspectorString(Top, "Use $MFT", YesNo(Ntfs->GetUseMFT()));
        AddInspectorString(Top, "Process files from $MFT only", YesNo(Ntfs->GetUseMFTasFilesFilter()));
      }
      if (D) {
        AddInspectorString(Top, "Folders match", U(Ntfs->FoldersWeight()));
        AddInspectorString(Top, "Files match", U(Ntfs->FilesWeight()));
        AddInspectorString(Top, "$LogFile match", U(Ntfs->LogWeight()));
        AddInspectorString(Top, "$AttrDef match", U(Ntfs->AttrDefWeight()));
        AddInspectorString(Top, "$UpCase match", U(Ntfs->UpCaseWeight()));
      }
      if (Ntfs->MFT() != 0) AddInspectorString(Top, "$MFT sector", U(Ntfs->MFT()));
      if (Ntfs->GetHaveBootRecord()) AddNTFSBootRecordRows(Top, JvInspector, Ntfs->Boot());
      if (V->GetHavePartitionTable()) AddPartitionTableRows(Top, JvInspector, V->PartTab());
    }
  } else if (auto* Hfs = dynamic_cast<TSR_HFSVolume*>(V)) {
    Top = Category(nullptr, JvInspector, QString::fromStdString(Hfs->GetFSTypeStr()) + " Partition " + Number, true);
    if (D) {
      AddInspectorString(Top, "Rank", Rank);
      AddHFSFlagsRows(Top, JvInspector, V->Flags(), Hfs->FSType() == ptHFSPlus);
    }
    AddInspectorString(Top, "Creation date", HFSDateText(Hfs->CreationDate()));
    AddInspectorString(Top, "Partition start sector", U(V->VolumeStart()));
    AddInspectorString(Top, "Partition sectors count", U(V->VolumeSize()));
    AddInspectorString(Top, "Data Area start sector", U(Hfs->ZeroLCN()));
    AddInspectorString(Top, "Sectors per cluster", U(Hfs->SectorsPerCluster()));
    AddInspectorString(Top, "Total clusters", U(Hfs->TotalClusters()));
    if (D) {
      AddInspectorString(Top, "Files match", U(Hfs->FilesMatch()));
      AddInspectorString(Top, "Journal weight", QString::number(Hfs->JournalMatch()));
      AddInspectorString(Top, "B-Tree weight", QString::number(Hfs->BTreeMatch()));
      AddInspectorString(Top, "Max cluster number of file match", U(Hfs->MaxFileLCN()));
    }
    AddInspectorString(Top, "Files from catalog only", YesNo(Hfs->TakeFilesFromBTreeOnly()));
    // Valid says which of the on-disk records the volume holds. Each record is read only after its
    // own bit has been checked, so a volume with just one header shows just that one.
    const THFSPrtValidItems Valid = Hfs->GetValidItems();
    if (HasValidItem(Valid, viPrtRecord)) AddApplePartitionRecordRows(Top, JvInspector, Hfs->PartitionRecord());
    if (HasValidItem(Valid, viWrapperMDB)) AddHFSMDBRows(Top, JvInspector, "MDB wrapper", Hfs->WrapperMDB());
    if (HasValidItem(Valid, viFirstMDB)) AddHFSMDBRows(Top, JvInspector, "First MDB", Hfs->FirstMDB());
    if (HasValidItem(Valid, viLastMDB)) AddHFSMDBRows(Top, JvInspector, "Last MDB", Hfs->LastMDB());
    if (HasValidItem(Valid, viFirstVH)) AddHFSVolumeHeaderRows(Top, JvInspector, "First Volume Header", Hfs->FirstVH());
    if (HasValidItem(Valid, viLastVH)) AddHFSVolumeHeaderRows(Top, JvInspector, "Last Volume Header", Hfs->LastVH());
  }
  // A volume of another class leaves Top null. There is then no heading to put the disk rows
  // under, and the tree stays empty.
  if (!Top) return;
  if (Device)
    AddDeviceRows(JvInspector, Top, FSource.Drives, true, Device);
  else
    AddInspectorString(Top, "Source Disk", "Disk is not found in the system: " + FSource.DeviceName);
}

// Works out which data stream the selected row belongs to and adapts the button to it. Item may be
// null, as when the tree is cleared; the loop then does not run and the main stream stays chosen.
void TfmFilePropertiesDlg::SelectInspectorItem(QTreeWidgetItem* Item) {
  ShowDataStreamTag = -1;
  auto* F = AsFile(FItem);
  if (!F) {
    ShowDataStreamButton->setEnabled(false);
    return;
  }
  // A stream's category or anything inside it selects that stream.
  for (QTreeWidgetItem* I = Item; I; I = I->parent())
    if (I->parent() && I->parent()->data(0, Qt::UserRole).toInt() == -2) {
      ShowDataStreamTag = I->data(0, Qt::UserRole).toInt();
      break;
    }
  const QString Name = ShowDataStreamTag >= 0 ? SafeDisplayName(F->GetRealDataStreamName(ShowDataStreamTag)) : QString();
  ShowDataStreamButton->setText(Name.isEmpty() ? "Show main data stream" : "Show stream " + Quoted(Name));
  ShowDataStreamButton->setEnabled(true);
}

void TfmFilePropertiesDlg::ShowDataStreamButtonClick() {
  auto* F = AsFile(FItem);
  if (!F) return;
  const Integer Index = ShowDataStreamTag < 0 ? -1 : ShowDataStreamTag;
  // The callback may be unset or may return nothing; both end in the same message. Until the
  // stream accepts the device, this pointer owns it.
  std::unique_ptr<TStream64> Device = FSource.OpenDevice ? FSource.OpenDevice() : nullptr;
  if (!Device) {
    const QString Text = "Can't view files. Source device is not found.";
    OpenWindowModal(new QMessageBox(QMessageBox::Critical, QString::fromStdString(ApplicationTitle()), Text,
                                    QMessageBox::Ok, this),
                    {});
    return;
  }
  // The stream gets the bare device pointer and owns it once creation succeeds. On failure the
  // early return lets the unique_ptr free the device. Calling release before the null check would
  // leak it, and leaving release out would free it twice.
  std::unique_ptr<TKWFileStream> S = F->GetRealDataStream(Index, Device.get(), true, 0, 0, FSource.SectorSize);
  if (!S) return;  // the stream did not take the device over
  Device.release();
  // The caption is read from the stream here because the stream is moved away in the last line. An
  // unnamed stream is shown under the file's own name.
  const QString Caption = S->StreamName().empty() ? ItemName(F) : SafeDisplayName(S->StreamName());
  S->Seek64(0, soFromBeginning);
  ShowStream(std::move(S), Caption);
}

void TfmFilePropertiesDlg::ShowStream(std::unique_ptr<TStream64> Stream, const QString& Caption) {
  auto* V = new TfmViewer(this);
  V->ShowFile(std::move(Stream), Caption);
}

// The search itself is done by the handler the opener supplied. It reports through Close whether
// the dialog should go away, and accept then closes it as the Ok button would.
void TfmFilePropertiesDlg::FindCrosslinksButtonClick() {
  auto* F = AsFile(FItem);
  if (!F || !OnFindCrosslinks) return;
  bool Close = false;
  OnFindCrosslinks(this, F, Close);
  if (Close) accept();
}

// The handler is set before the dialog opens, since the button does nothing without one. The
// caller gets the dialog pointer back.
TfmFilePropertiesDlg* OpenFilePropertiesDlg(TStaticLeaf* Item, const TPropertiesSource& Source,
                                            const TFindCrosslinksEvent& OnFind, QWidget* Parent) {
  auto* Dlg = new TfmFilePropertiesDlg(Item, Source, Parent);
  Dlg->OnFindCrosslinks = OnFind;
  // The starting size is scaled from 96 dpi: at 144 dpi the factor is 1.5 and the dialog opens at
  // 552 by 675. The minimum size set in the constructor is not scaled.
  const double Scale = Dlg->logicalDpiX() / 96.0;
  Dlg->resize(int(368 * Scale), int(450 * Scale));
  OpenWindowModal(Dlg, {});
  return Dlg;
}

}  // namespace kw::drisket
