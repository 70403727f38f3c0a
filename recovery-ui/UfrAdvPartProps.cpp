/*
 * Shows the facts of one partition as a two-column property tree and writes edited values back to
 * its node. ShowPartitionProperties clears the tree and Build fills it with categories chosen by
 * the node's dynamic type. Rows made by Prop carry a property name under PropertyRole; ItemChanged
 * uses that name to pass an edit to SetProperty, then reads the bound rows back from the node.
 * FBuilding must be up whenever code changes rows, or those changes would be taken for user edits.
 * FShown is a plain pointer to the node on display, shared by the editing methods.
 */
#include "recovery-ui/UfrAdvPartProps.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>

#include <cmath>

#include "engine/foundation/KWUtils.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UfmBaseForm.h"

namespace kw::drisket {

namespace {

constexpr int PropertyRole = Qt::UserRole + 10;  // the bound property's name

// Takes unsigned values. A signed -1 would widen to 18446744073709551615, so fields that can be
// negative go through QString::number(qint64(...)) at the call instead.
QString Num(UInt64 V) { return QString::number(V); }

// Digits is a minimum width: 0x1F with 8 digits gives 0000001F, while a longer value is not cut.
// Callers add the 0x prefix outside, since toUpper would turn it into 0X.
QString Hex(UInt64 V, int Digits) { return QStringLiteral("%1").arg(V, Digits, 16, QLatin1Char('0')).toUpper(); }

// A null Parent makes a top-level row of Tree. The row is created inside the tree first because
// spanning the first column has no effect on an item that belongs to no tree, so a given Parent
// must already be in one. Being enabled but not selectable, a category works as a heading.
QTreeWidgetItem* Category(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption) {
  auto* C = Parent ? new QTreeWidgetItem(Parent, QStringList{Caption}) : new QTreeWidgetItem(Tree, QStringList{Caption});
  QFont F = C->font(0);
  F.setBold(true);
  C->setFont(0, F);
  C->setFirstColumnSpanned(true);
  C->setFlags(Qt::ItemIsEnabled);
  C->setBackground(0, QColor(208, 219, 233));
  return C;
}

// A plain row without PropertyRole, so ItemChanged ignores it and a refresh leaves its text alone.
// Value is shown as passed: strings read from the disk have to go through SafeDiskText first. The
// tooltip repeats the value for when the column cuts it.
QTreeWidgetItem* Text(QTreeWidgetItem* Parent, const QString& Name, const QString& Value) {
  auto* I = new QTreeWidgetItem(Parent, QStringList{Name, Value});
  I->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  I->setToolTip(1, Value);
  return I;
}

// A row bound to a property of the node; editable rows in the editable colour.
QTreeWidgetItem* Prop(QTreeWidgetItem* Parent, const TSR_Partition& P, const char* Name, const QString& Caption,
                      bool Editable) {
  TPropertyValue V;
  P.GetProperty(Name, V);
  auto* I = new QTreeWidgetItem(Parent, QStringList{Caption});
  I->setData(0, PropertyRole, QString::fromLatin1(Name));
  Qt::ItemFlags Flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // The type held by the variant decides how the row can be edited. A bool gets a check box plus a
  // yes/no text and can be toggled but not typed over; a number can be typed over; a string stays
  // read-only even with Editable set. Without the checkable flag a read-only bool still shows its
  // box, but a click does not change it.
  if (const bool* B = std::get_if<bool>(&V)) {
    I->setCheckState(1, *B ? Qt::Checked : Qt::Unchecked);
    I->setText(1, BoolToYesNo(*B));
    if (Editable) Flags |= Qt::ItemIsUserCheckable;
  } else if (const Cardinal* C = std::get_if<Cardinal>(&V)) {
    I->setText(1, Num(*C));
    if (Editable) Flags |= Qt::ItemIsEditable;
  } else if (const std::string* S = std::get_if<std::string>(&V)) {
    I->setText(1, SafeDiskText(*S));
  }
  I->setFlags(Flags);
  if (Editable) I->setForeground(1, QColor(0, 128, 0));
  return I;
}

QString DateText(Cardinal HFSDate) {
  // TDateTime counts days from 30 December 1899.
  const double Days = HFSDateToDateTime(HFSDate);
  const QDateTime Base(QDate(1899, 12, 30), QTime(0, 0));
  // The whole part of Days is the date and the fraction the time: 1.5 gives 129600000 ms, which is
  // noon on 31 December 1899. Rounding matters because most times have no exact binary fraction,
  // and truncating could land a millisecond early and show the previous minute.
  const QDateTime T = Base.addMSecs(qint64(std::llround(Days * 86400000.0)));
  return QLocale().toString(T, QLocale::ShortFormat);
}

// The number beside a name is a bit position, not a mask. Flags 0x12 has bits 1 and 4 set, so
// those two rows say yes and the others get a dash. Clear bits keep their rows, and the rows
// follow the order of the list, not of the bits.
void AddFlags(QTreeWidgetItem* Parent, Cardinal Flags, std::initializer_list<std::pair<const char*, int>> Bits) {
  for (const auto& [Name, Bit] : Bits) Text(Parent, QString::fromLatin1(Name), BoolToYesDash((Flags >> Bit) & 1));
}

void AddPartitionTableCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TPartitionTable& T) {
  QTreeWidgetItem* C = Category(Parent, Tree, QStringLiteral("Partition table"));
  Text(C, QStringLiteral("Sector"), Num(T.Sector));
  const Cardinal SE[4][2] = {{T.S1, T.E1}, {T.S2, T.E2}, {T.S3, T.E3}, {T.S4, T.E4}};
  for (int i = 0; i < 4; ++i) {
    // Equal start and end mark an unused entry. The row names keep the slot number, so a table
    // using its first and third slots shows entries 1 and 3, not 1 and 2.
    if (SE[i][0] == SE[i][1]) continue;
    Text(C, QStringLiteral("Entry %1 start sector").arg(i + 1), Num(SE[i][0]));
    Text(C, QStringLiteral("Entry %1 end sector").arg(i + 1), Num(SE[i][1]));
  }
}

void AddNTFSBootRecordCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TNTFSBootRecord_& B) {
  QTreeWidgetItem* C = Category(Parent, Tree, QStringLiteral("NTFS boot record"));
  Text(C, QStringLiteral("Sector"), Num(B.Sector));
  Text(C, QStringLiteral("Sectors per cluster"), Num(B.SectPerCluster));
  Text(C, QStringLiteral("$MFT LCN"), QString::number(qint64(B.MFT_LCN)));
  Text(C, QStringLiteral("$MFTMirr LCN"), QString::number(qint64(B.MFTMirr_LCN)));
  Text(C, QStringLiteral("Clusters per file record"), Num(B.ClustPerFileRec));
  Text(C, QStringLiteral("Clusters per index block"), Num(B.ClustPerIndxBlock));
  Text(C, QStringLiteral("Sectors count"), QString::number(qint64(B.TotalSectors)));
  Text(C, QStringLiteral("Serial number"), Hex(UInt64(B.SerialNumber), 16));
}

void AddFATBootRecordCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TSR_FATPartition& P,
                              Cardinal SectorSize) {
  const Cardinal F = P.Flags();
  const bool Small = (F & (FAT_PRT_FROM_BOOT12 | FAT_PRT_FROM_BOOT16)) != 0;
  // The FAT 12 flag is tested first, so it wins if the FAT 16 flag is set too; with neither, the
  // record is shown as FAT 32. Small follows the same two flags, which keeps the caption and the
  // reading of the root field in step.
  const QString Caption = (F & FAT_PRT_FROM_BOOT12)   ? QStringLiteral("FAT 12 boot record")
                          : (F & FAT_PRT_FROM_BOOT16) ? QStringLiteral("FAT 16 boot record")
                                                      : QStringLiteral("FAT 32 boot record");
  const TFATBootRecord& B = P.Boot();
  QTreeWidgetItem* C = Category(Parent, Tree, Caption);
  Text(C, QStringLiteral("Sector"), Num(B.Sector));
  Text(C, QStringLiteral("Sectors per cluster"), Num(B.SectPerCluster));
  Text(C, QStringLiteral("Reserved sectors"), Num(B.ReservedSectors));
  if (Small) {
    const UInt64 Entries = B.Root & 0x7FFFFFFF;  // bit 31 marks a root entry count
    const UInt64 Bytes = SectorSize ? SectorSize : 512;
    // A root entry takes 32 bytes and the division rounds up: with 512-byte sectors, 512 entries
    // fill 32 sectors and 513 need 33. The 64-bit type keeps a damaged, huge count from
    // overflowing in the multiplication, and the fallback for Bytes prevents a division by zero.
    Text(C, QStringLiteral("Sectors per root"), Num((Entries * 32 + Bytes - 1) / Bytes));
  } else {
    Text(C, QStringLiteral("Root cluster"), Num(B.Root));
  }
  Text(C, QStringLiteral("Sectors per FAT"), Num(B.SectorsPerFAT));
  Text(C, QStringLiteral("Number of FATs"), Num(B.NofFAT));
  Text(C, QStringLiteral("Sectors count"), Num(B.SectorsCnt));
  Text(C, QStringLiteral("Serial number"), Hex(B.SerialNumber, 8));
}

void AddRunListCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Name, const TRunList& Runs) {
  QTreeWidgetItem* C = Category(Parent, Tree, Name + QStringLiteral(" (Cluster; Count)"));
  for (size_t i = 0; i < Runs.size(); ++i)
    Text(C, QString::number(i), QStringLiteral("( %1; %2 )").arg(Runs[i].LCN).arg(Runs[i].Size));
}

void AddHFSMDBCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption, const THFSMDBRecord& M) {
  QTreeWidgetItem* C = Category(Parent, Tree, Caption);
  Text(C, QStringLiteral("Sector"), Num(M.Sector));
  Text(C, QStringLiteral("Creation date"), DateText(M.CreationDate));
  Text(C, QStringLiteral("Sectors per cluster"), Num(M.SectPerCluster));
  Text(C, QStringLiteral("Total clusters"), Num(M.TotalClusters));
  Text(C, QStringLiteral("Data area offset"), Num(M.ZeroCluster));
  Text(C, QStringLiteral("Embed signature"), Num(M.EmbedSigWord));
  Text(C, QStringLiteral("Embed layout"),
       QStringLiteral("(%1, %2)").arg(M.EmbedExtent.xdrStABN).arg(M.EmbedExtent.xdrNumABlks));
  Text(C, QStringLiteral("Volume label"), SafeDiskText(M.VolumeLabel));
  Text(C, QStringLiteral("Extents file size"), Num(M.ExtentsFileSize));
  TForkStream Fork;
  ConvertHFSFork(M.ExtentsFileSize, M.ExtentsRunList, Fork);
  if (!Fork.RunList.empty()) AddRunListCategory(C, Tree, QStringLiteral("Extents file layout"), Fork.RunList);
  Text(C, QStringLiteral("Catalog file size"), Num(M.CatalogFileSize));
  // Fork is reused, so it is emptied before the second conversion; extents runs left in it could
  // otherwise turn up under the catalog file.
  Fork = {};
  ConvertHFSFork(M.CatalogFileSize, M.CatalogRunList, Fork);
  if (!Fork.RunList.empty()) AddRunListCategory(C, Tree, QStringLiteral("Catalog file layout"), Fork.RunList);
}

void AddHFSVolumeHeaderCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption,
                                const THFSPlusVHRecord& V) {
  QTreeWidgetItem* C = Category(Parent, Tree, Caption);
  Text(C, QStringLiteral("Sector"), Num(V.Sector));
  Text(C, QStringLiteral("Creation date"), DateText(V.CreationDate));
  Text(C, QStringLiteral("Sectors per cluster"), Num(V.SectPerCluster));
  Text(C, QStringLiteral("Total clusters"), Num(V.TotalClusters));
  Text(C, QStringLiteral("Attributes"), QString::fromStdString(HFSVolumeAttributesToStr(V.Attributes)));
  QTreeWidgetItem* A = Category(C, Tree, QStringLiteral("Attributes (0x") + Hex(V.Attributes, 8) + QStringLiteral(")"));
  static const std::pair<Cardinal, const char*> Bits[] = {
      {0x80, "kHFSVolumeHardwareLockBit"},     {0x100, "kHFSVolumeUnmountedBit"},
      {0x200, "kHFSVolumeSparedBlocksBit"},    {0x400, "kHFSVolumeNoCacheRequiredBit"},
      {0x800, "kHFSBootVolumeInconsistentBit"}, {0x1000, "kHFSCatalogNodeIDsReusedBit"},
      {0x2000, "kHFSVolumeJournaledBit"},      {0x8000, "kHFSVolumeSoftwareLockBit"}};
  // Lists just the bits that are set: 0x2100 gives the unmounted and journaled rows. A set bit
  // that the table does not name, such as 0x4000, is visible only in the hex value of the
  // category's caption.
  for (const auto& [Mask, Name] : Bits)
    if (V.Attributes & Mask) Text(A, QString::fromLatin1(Name), QStringLiteral("0x") + Hex(Mask, 8));
  Text(C, QStringLiteral("Files count"), Num(V.FilesCount));
  Text(C, QStringLiteral("Folders count"), Num(V.FoldersCount));
  // The low byte is the first character: 0x2B48 splits into 0x48 and 0x2B and reads H+. The bytes
  // come from the disk and may be damaged, hence SafeDiskText on the result.
  const char Sig[2] = {char(V.Signature & 0xFF), char(V.Signature >> 8)};
  Text(C, QStringLiteral("Signature"), SafeDiskText(std::string(Sig, 2)));
  Text(C, QStringLiteral("Version"), Num(V.Version));
  const std::pair<const char*, const THFSPlusForkData*> Forks[] = {{"Extents file", &V.ExtentsFile},
                                                                   {"Catalog file", &V.CatalogFile}};
  for (const auto& [Name, Data] : Forks) {
    TForkStream Fork;
    THFSPlusForkData Copy;
    // The conversion gets a local copy, so the header passed in stays unchanged whatever the
    // conversion does with its argument.
    std::memcpy(&Copy, Data, sizeof Copy);
    ConvertHFSPlusFork(Copy, Fork);
    const QString N = QString::fromLatin1(Name);
    Text(C, N + QStringLiteral(" size"), QString::number(qint64(Fork.Size)));
    Text(C, N + QStringLiteral(" clusters count"), Num(Fork.ClustersCnt));
    if (!Fork.RunList.empty()) AddRunListCategory(C, Tree, N + QStringLiteral(" layout"), Fork.RunList);
  }
}

void AddApplePartitionRecordCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TApplePartitionSRRecord& R) {
  QTreeWidgetItem* C = Category(Parent, Tree, QStringLiteral("Apple Partition Record"));
  Text(C, QStringLiteral("Sector"), Num(R.Sector));
  Text(C, QStringLiteral("Partition map sectors count"), Num(R.PrtMapSectorsCnt));
  Text(C, QStringLiteral("Start sector"), Num(R.PrtStart));
  Text(C, QStringLiteral("Sectors count"), Num(R.PrtSectorsCnt));
  Text(C, QStringLiteral("Partition name"), SafeDiskText(R.PrtName));
  Text(C, QStringLiteral("Partition type"), SafeDiskText(R.PrtType));
  Text(C, QStringLiteral("Logical start sector"), Num(R.PrtLgStart));
  Text(C, QStringLiteral("Logical sectors count"), Num(R.PrtLgSize));
}

// True when the volume has an MDB or volume header of its own. The wrapper MDB and the partition
// record do not count here; ValidateTotalClusters adds the wrapper itself.
bool HFSHasHeaders(THFSPrtValidItems V) {
  return HasValidItem(V, viFirstMDB) || HasValidItem(V, viLastMDB) || HasValidItem(V, viFirstVH) ||
         HasValidItem(V, viLastVH);
}

}  // namespace

// Makes a string from the disk fit for display. Control characters, line and paragraph separators
// and text direction controls become visible escapes, for instance \x07 or \x202e, because a raw
// one could break or reorder the text around it. The result is for showing only: with its escapes
// and inserted break marks it no longer matches the name on the disk.
QString SafeDiskText(const std::string& Text, int MaxChars) {
  const QString In = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
  QString Out;
  int Count = 0, Run = 0;
  for (QChar C : In) {
    // Count runs over UTF-16 units of the input, and an escape counts as one, so the result can be
    // longer than MaxChars. The check comes before a character is added, so a text of exactly
    // MaxChars gets no ellipsis.
    if (Count >= MaxChars) {
      Out += QChar(0x2026);
      break;
    }
    const ushort U = C.unicode();
    if (U < 0x20 || (U >= 0x7F && U < 0xA0) || U == 0x2028 || U == 0x2029 || (U >= 0x202A && U <= 0x202E) ||
        (U >= 0x2066 && U <= 0x2069))
      Out += QStringLiteral("\\x%1").arg(U, 2, 16, QLatin1Char('0'));
    else
      Out += C;
    ++Count;
    // A long run without spaces gets break opportunities, so that a wrapped label never grows wider than
    // its place.
    Run = C.isSpace() ? 0 : Run + 1;
    // A zero-width space goes in after 24 characters without a space, so an unbroken name of 50
    // gets one after the 24th and one after the 48th.
    if (Run >= 24) {
      Out += QChar(0x200B);
      Run = 0;
    }
  }
  return Out;
}

QString FormatRank(double Rank, int MaxDecimals, bool FixedDecimals) {
  QString T = QLocale().toString(Rank, 'f', MaxDecimals);
  if (!FixedDecimals) {
    const QChar Point = QLocale().decimalPoint().at(0);
    // Zeros are dropped only behind a decimal point: 12.340 becomes 12.34, and 50.000 becomes 50
    // once the bare point is removed too. Without this check, 100 formatted with no decimals would
    // shrink to 1. The point is the locale's, the same one toString has just used.
    if (T.contains(Point)) {
      while (T.endsWith(QLatin1Char('0'))) T.chop(1);
      if (T.endsWith(Point)) T.chop(1);
    }
  }
  return T + QLatin1Char('%');
}

TAdvPartProps::TAdvPartProps(QWidget* Parent) : QTreeWidget(Parent) {
  setObjectName(QStringLiteral("JvInspector"));
  setColumnCount(2);
  setHeaderHidden(true);
  setIndentation(10);
  setRootIsDecorated(true);
  setUniformRowHeights(false);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed);
  header()->setStretchLastSection(true);
  header()->resizeSection(0, 160);
  QPalette P = palette();
  P.setColor(QPalette::Base, Qt::white);
  P.setColor(QPalette::Highlight, QColor(192, 192, 192));
  P.setColor(QPalette::HighlightedText, Qt::black);
  setPalette(P);
  // This signal also fires when code changes a row, not just the user, which is why filling and
  // refreshing the tree raise FBuilding.
  connect(this, &QTreeWidget::itemChanged, this, &TAdvPartProps::ItemChanged);
  // Only the value column of a bound row is ever edited.
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* I, int) {
    if (I->flags() & Qt::ItemIsEditable) editItem(I, 1);
  });
}

TAdvPartProps::~TAdvPartProps() = default;

void TAdvPartProps::Tell(const QString& Text) {
  // With Message set, the text goes there and no modal box opens.
  if (Message) return Message(Text);
  QMessageBox::information(this, QString::fromStdString(ApplicationTitle()), Text);
}

// Showing the same node again returns at once and keeps the rows, so values changed elsewhere do
// not appear through this call. The pointer is kept and used by later edits and refreshes: pass
// null before the node is destroyed, which also empties the tree.
void TAdvPartProps::ShowPartitionProperties(TSR_Partition* Partition) {
  if (Partition == FShown && (Partition || topLevelItemCount() == 0)) return;
  // FShown still names the previous node until the end of this method. Without the guard, filling
  // a bound row would reach ItemChanged and could write the new node's value into the old one.
  FBuilding = true;
  setUpdatesEnabled(false);
  clear();
  if (Partition) Build(Partition);
  expandAll();
  FitNameColumn();
  setUpdatesEnabled(true);
  FBuilding = false;
  FShown = Partition;
}

// Expects a non-null node and an empty tree. A node of none of the four tested types adds no rows.
void TAdvPartProps::Build(TSR_Partition* P) {
  const TPartitions* Root = P->GetPartitions();
  // Falls back to 512 when the node has no partition list or the list reports no sector size.
  const Cardinal SectorSize = Root && Root->BytesPerSector() ? Root->BytesPerSector() : 512;
  const QString Number = QString::number(P->PartitionNumber());
  const Cardinal F = P->Flags();
  auto StartAndCount = [&](QTreeWidgetItem* C) {
    Text(C, QStringLiteral("Partition start sector"), Num(P->VolumeStart()));
    Text(C, QStringLiteral("Partition sectors count"), Num(P->VolumeSize()));
  };
  if (auto* Raw = dynamic_cast<TSR_RAWPartition*>(P)) {
    QTreeWidgetItem* C = Category(nullptr, this, QStringLiteral("RAW Partition ") + Number);
    StartAndCount(C);
    Text(C, QStringLiteral("Data Area start sector"), Num(Raw->ZeroLCN()));
    Text(C, QStringLiteral("Sectors per cluster"), Num(Raw->SectPerClust()));
    Prop(C, *Raw, "TotalClusters", QStringLiteral("Total clusters"), true);
  } else if (auto* N = dynamic_cast<TSR_NTFSPartition*>(P)) {
    QTreeWidgetItem* C = Category(nullptr, this, QStringLiteral("NTFS Partition ") + Number);
    Text(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    QTreeWidgetItem* Flags = Category(C, this, QStringLiteral("Flags"));
    AddFlags(Flags, F,
             {{"From first boot record", 0}, {"From last boot record", 1}, {"From $MFT files pair", 2},
              {"From single $MFT", 3}, {"From $MFTMirr", 4}, {"From INDX/Folders comparision", 5},
              {"From first RSTR", 6}, {"From second RSTR", 7}, {"From files analysis", 8}});
    StartAndCount(C);
    Text(C, QStringLiteral("Data Area start sector"), Num(N->ZeroLCN()));
    Text(C, QStringLiteral("Sectors per cluster"), Num(N->SectPerClust()));
    Prop(C, *N, "TotalClusters", QStringLiteral("Total clusters"), true);
    // Zero means that no $MFT position is known, so the options that depend on it are not offered.
    // The sector rows below leave out zero positions in the same way.
    if (N->MFT() != 0) {
      Prop(C, *N, "UseMFT", QStringLiteral("Use $MFT"), true);
      Prop(C, *N, "UseMFTasFilesFilter", QStringLiteral("Process files from $MFT only"), true);
    }
    Text(C, QStringLiteral("Folders match"), Num(N->FoldersWeight()));
    Text(C, QStringLiteral("Files match"), Num(N->FilesWeight()));
    Text(C, QStringLiteral("$LogFile match"), Num(N->LogWeight()));
    Text(C, QStringLiteral("$AttrDef match"), Num(N->AttrDefWeight()));
    Text(C, QStringLiteral("$UpCase match"), Num(N->UpCaseWeight()));
    if (N->MFT()) Text(C, QStringLiteral("$MFT sector"), Num(N->MFT()));
    if (N->LogFile()) Text(C, QStringLiteral("$LogFile sector"), Num(N->LogFile()));
    if (N->AttrDef()) Text(C, QStringLiteral("$AttrDef sector"), Num(N->AttrDef()));
    if (N->UpCase()) Text(C, QStringLiteral("$UpCase sector"), Num(N->UpCase()));
    Text(C, QStringLiteral("Sectors per $MFT file record"), Num(N->SectPerFile()));
    Text(C, QStringLiteral("Sectors count from system files"), Num(N->VolumeSizeFromFiles()));
    if (N->GetHaveBootRecord()) AddNTFSBootRecordCategory(C, this, N->Boot());
    if (N->GetHavePartitionTable()) AddPartitionTableCategory(C, this, N->PartTab());
  } else if (auto* A = dynamic_cast<TSR_FATPartition*>(P)) {
    QTreeWidgetItem* C = Category(nullptr, this, QStringLiteral("FAT Partition ") + Number);
    Text(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    Prop(C, *A, "FileSystemStr", QStringLiteral("File system"), false);
    QTreeWidgetItem* Flags = Category(C, this, QStringLiteral("Flags"));
    AddFlags(Flags, F,
             {{"From folders analysis", 0}, {"From FAT 32 boot record", 1}, {"From FAT 32 backup boot record", 4},
              {"From FAT 16 boot record", 2}, {"From FAT 12 boot record", 3}, {"From files analysis", 5}});
    // These bound rows sit inside the Flags category, not directly under the partition, so a
    // refresh reaches them only because RefreshPropertyRows descends into children.
    Prop(Flags, *A, "FoundFAT1", QStringLiteral("Found FAT1"), false);
    Prop(Flags, *A, "FoundFAT2", QStringLiteral("Found FAT2"), false);
    StartAndCount(C);
    Text(C, QStringLiteral("Data Area start ector"), Num(A->SecondClust()));
    Text(C, QStringLiteral("Sectors per cluster"), Num(A->SectPerClust()));
    Text(C, QStringLiteral("Sectors per FAT"), Num(A->FatSize()));
    Prop(C, *A, "UseFirstFAT", QStringLiteral("Use first FAT"), true);
    Prop(C, *A, "UseSecondFAT", QStringLiteral("Use second FAT"), true);
    Prop(C, *A, "FirstFat", QStringLiteral("First FAT sector"), true);
    Prop(C, *A, "SecondFat", QStringLiteral("Second FAT sector"), true);
    Prop(C, *A, "TotalClusters", QStringLiteral("Total clusters"), true);
    Text(C, QStringLiteral("Folders match"), Num(A->FoldersWeight()));
    Text(C, QStringLiteral("Files match"), Num(A->FilesWeight()));
    if (A->GetHaveBootRecord()) AddFATBootRecordCategory(C, this, *A, SectorSize);
    if (A->GetHavePartitionTable()) AddPartitionTableCategory(C, this, A->PartTab());
  } else if (auto* H = dynamic_cast<TSR_HFSPartition*>(P)) {
    const THFSPrtValidItems V = H->ValidItems();
    QTreeWidgetItem* C =
        Category(nullptr, this, QString::fromStdString(H->FSTypeStr()) + QStringLiteral(" Partition ") + Number);
    Text(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    QTreeWidgetItem* Flags = Category(C, this, QStringLiteral("Flags"));
    // Which bits are listed depends on the file system; bits 5 and 8 are shared and follow in a
    // separate call, in the same category.
    if (H->FSType() == ptHFSPlus)
      AddFlags(Flags, F,
               {{"From first volume header", 2}, {"From last volume header", 3}, {"From journal", 4},
                {"From files analysis", 6}, {"Has HFS wrapper", 7}});
    else
      AddFlags(Flags, F, {{"From first MDB", 0}, {"Has two MDB", 1}});
    AddFlags(Flags, F, {{"From B-Tree", 5}, {"From partition record", 8}});
    Text(C, QStringLiteral("Creation date"), DateText(H->CreationDate()));
    StartAndCount(C);
    Text(C, QStringLiteral("Data Area start sector"), Num(H->ZeroLCN()));
    Text(C, QStringLiteral("Sectors per cluster"), Num(H->SectorsPerCluster()));
    if (HFSHasHeaders(V)) Prop(C, *H, "TakeFilesFromBTreeOnly", QStringLiteral("Take files from catalog only"), true);
    Prop(C, *H, "TotalClusters", QStringLiteral("Total clusters"), true);
    Text(C, QStringLiteral("Files match"), Num(H->FilesMatch()));
    Text(C, QStringLiteral("Journal weight"), QString::number(H->JournalMatch()));
    Text(C, QStringLiteral("B-Tree weight"), QString::number(H->BTreeMatch()));
    Text(C, QStringLiteral("Max cluster number of file match"), Num(H->MaxFileLCN()));
    Text(C, QStringLiteral("Sectors count from boot record"), Num(H->VolumeSize_Boot()));
    Text(C, QStringLiteral("Sectors count from partitions map"), Num(H->VolumeSize_PrtTab()));
    Text(C, QStringLiteral("Sectors count from wrapper MDB"), Num(H->VolumeSize_WrapperMDB()));
    // A record is read only when its bit in V says it was found; the same test guards the headers
    // below.
    if (HasValidItem(V, viPrtRecord)) AddApplePartitionRecordCategory(C, this, H->PartitionRecord());
    if (HasValidItem(V, viWrapperMDB)) AddHFSMDBCategory(C, this, QStringLiteral("MDB wrapper"), H->WrapperMDB());
    if (HasValidItem(V, viFirstMDB)) AddHFSMDBCategory(C, this, QStringLiteral("First MDB"), H->FirstMDB());
    if (HasValidItem(V, viLastMDB)) AddHFSMDBCategory(C, this, QStringLiteral("Last MDB"), H->LastMDB());
    if (HasValidItem(V, viFirstVH))
      AddHFSVolumeHeaderCategory(C, this, QStringLiteral("First Volume Header"), H->FirstVH());
    if (HasValidItem(V, viLastVH)) AddHFSVolumeHeaderCategory(C, this, QStringLiteral("Last Volume Header"), H->LastVH());
  }
}

void TAdvPartProps::FitNameColumn() {
  // The names show whole while the values keep some room; a cut value has its tooltip.
  const int Names = sizeHintForColumn(0);
  const int Values = fontMetrics().horizontalAdvance(QStringLiteral("00 Dec 0000 00:00")) + 8;
  // With names 200 wide, a viewport of 300 and 130 for the values, the name column gets 170. In a
  // viewport of 180 only 50 would be left, so the minimum of 80 applies and the values are cut
  // instead.
  header()->resizeSection(0, std::max(80, std::min(Names, viewport()->width() - Values)));
}

void TAdvPartProps::resizeEvent(QResizeEvent* Event) {
  QTreeWidget::resizeEvent(Event);
  // The split depends on the viewport's width, so it is worked out again after the base has
  // handled the new size.
  FitNameColumn();
}

// Name may be a property name or a visible caption. The search runs from the top down and returns
// the first match, so for captions that repeat, such as Sector, it finds the uppermost. An empty
// name matches the first unbound row. Null when nothing matches.
QTreeWidgetItem* TAdvPartProps::FindRow(const QString& Name) const {
  QTreeWidgetItemIterator It(const_cast<TAdvPartProps*>(this));
  for (; *It; ++It)
    if ((*It)->data(0, PropertyRole).toString() == Name || (*It)->text(0) == Name) return *It;
  return nullptr;
}

// The result says only whether the text is an unsigned 32-bit number: abc, -5 and 4294967296 give
// false. The messages do not alter it, so after one of them ItemChanged still hands the value to
// the node. At most one message appears, for the first reason that applies, and none without a
// shown node and an engine.
bool TAdvPartProps::ValidateTotalClusters(const QString& NewText) {
  // A text that is no number is refused without a word.
  bool Ok = false;
  NewText.trimmed().toUInt(&Ok);
  if (!Ok) return false;
  if (FShown && FEngine) {
    bool HasBoot = false, InTable = FShown->GetHavePartitionTable(), NTFSFiles = false;
    if (auto* N = dynamic_cast<TSR_NTFSPartition*>(FShown)) {
      HasBoot = N->GetHaveBootRecord();
      NTFSFiles = N->VolumeSizeFromFiles() > 0;
    } else if (auto* A = dynamic_cast<TSR_FATPartition*>(FShown)) {
      HasBoot = A->GetHaveBootRecord();
    } else if (auto* H = dynamic_cast<TSR_HFSPartition*>(FShown)) {
      const THFSPrtValidItems V = H->ValidItems();
      HasBoot = HasValidItem(V, viWrapperMDB) || HFSHasHeaders(V);
      // For HFS, being in a partition table means having an Apple partition record, so this
      // replaces the general answer taken above.
      InTable = HasValidItem(V, viPrtRecord);
    }
    if (FEngine->UseBootRecords() && HasBoot)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because it has boot record and \"Use "
                          "Boot Records\" option is enabled in \"Advanced Settings\"."));
    else if (FEngine->UsePartTabsForVolumeSizeDetection() && InTable)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because it is found in partition table "
                          "and \"Use Partition Tables\" option is enabled in \"Advanced Settings\"."));
    else if (FEngine->UseNTFilesForVolumeSizeDetection() && NTFSFiles)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because \"Use NTFS Files for volume size "
                          "detection\" option is enabled in \"Advanced Settings\"."));
  }
  return true;
}

// Edits a row as a user would. setText runs ItemChanged before it returns, and that puts the
// node's own value back into the row, so the comparison tells whether the text was kept. A text
// such as 0500 is stored as 500 and therefore returns false. Row is read again after the
// callbacks, so they must not remove it.
bool TAdvPartProps::EditRow(QTreeWidgetItem* Row, const QString& Text) {
  if (!Row || !(Row->flags() & Qt::ItemIsEditable)) return false;
  Row->setText(1, Text);
  return Row->text(1) == Text;
}

// True means that the row could be toggled, not that the node took the value; the box shows that
// afterwards. A bare string literal as second argument would select this overload, because a
// pointer converts to bool in preference to QString, so text has to be passed as a QString.
bool TAdvPartProps::EditRow(QTreeWidgetItem* Row, bool Checked) {
  if (!Row || !(Row->flags() & Qt::ItemIsUserCheckable)) return false;
  Row->setCheckState(1, Checked ? Qt::Checked : Qt::Unchecked);
  return true;
}

// Call it with FBuilding raised: the setters below emit itemChanged and would otherwise lead back
// into ItemChanged. A property the node does not report leaves its row as it was.
void TAdvPartProps::RefreshPropertyRows(QTreeWidgetItem* Parent) {
  // The node's setters may refuse or adjust a value: every bound row shows what the node holds now.
  for (int i = 0; i < Parent->childCount(); ++i) {
    QTreeWidgetItem* I = Parent->child(i);
    const QString Name = I->data(0, PropertyRole).toString();
    if (!Name.isEmpty() && FShown) {
      TPropertyValue V;
      if (FShown->GetProperty(Name.toStdString(), V)) {
        if (const bool* B = std::get_if<bool>(&V)) {
          I->setCheckState(1, *B ? Qt::Checked : Qt::Unchecked);
          I->setText(1, BoolToYesNo(*B));
        } else if (const Cardinal* C = std::get_if<Cardinal>(&V)) {
          I->setText(1, Num(*C));
        }
      }
    }
    RefreshPropertyRows(I);
  }
}

void TAdvPartProps::ItemChanged(QTreeWidgetItem* Item, int Column) {
  if (FBuilding || Column != 1 || !FShown) return;
  const QString Name = Item->data(0, PropertyRole).toString();
  if (Name.isEmpty()) return;
  FBuilding = true;
  const std::string Key = Name.toStdString();
  TPropertyValue Old;
  FShown->GetProperty(Key, Old);
  // The type of the node's present value, not the row, decides whether the check box or the text
  // is read.
  if (std::holds_alternative<bool>(Old)) {
    const bool New = Item->checkState(1) == Qt::Checked;
    if (New != std::get<bool>(Old)) FShown->SetProperty(Key, New);
  } else if (std::holds_alternative<Cardinal>(Old)) {
    const QString T = Item->text(1);
    const bool IsTotal = Name == QLatin1String("TotalClusters");
    bool Ok = false;
    const uint V = T.trimmed().toUInt(&Ok);
    // V is valid in both cases, since ValidateTotalClusters parses the same trimmed text itself.
    // Other numbers need just a successful parse.
    if (IsTotal ? ValidateTotalClusters(T) : Ok) FShown->SetProperty(Key, Cardinal(V));
  }
  // Runs after a refused edit too: if abc is typed over 1000, the row goes back to 1000. Rows of
  // other properties are read again as well, as one setter may affect several values.
  for (int i = 0; i < topLevelItemCount(); ++i) RefreshPropertyRows(topLevelItem(i));
  FBuilding = false;
  // The callbacks come last, with the rows refreshed and FBuilding lowered, and work from the
  // copied Name, not from Item. They are called after a refused value too, so a handler must not
  // take the call as proof of a change.
  if (Name == QLatin1String("TotalClusters")) {
    if (OnTotalClustersChanged) OnTotalClustersChanged();
  } else if (OnOptionChanged) {
    OnOptionChanged();
  }
}

}  // namespace kw::drisket
