/*
 * Shows parsed volume records as rows of a two-column property tree. Each record function opens a
 * category with PropertyCategory and fills it with name and value rows through PropertyText; run
 * lists and HFS+ attributes become categories nested inside it. The functions only read the
 * records and keep no state between calls, so rows appear in the order of the calls, and a
 * repeated call adds a second category instead of refreshing the first.
 */
#include "recovery-ui/partitions/VolumeRecordRows.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <cstring>

#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"
#include "recovery-ui/KWDisplayTexts.h"

namespace kw::drisket {

namespace {

// Everything passed here is widened to unsigned 64 bits, so a negative value would print as a huge
// number. Fields that are to keep their sign go through QString::number(qint64(...)) instead.
QString Num(UInt64 V) { return QString::number(V); }

// Digits is a minimum width: 0x2000 with 8 digits gives 00002000, and a longer value is not cut.
// The upper-casing covers the whole text, so callers put "0x" in front afterwards, or it would
// turn into "0X".
QString Hex(UInt64 V, int Digits) { return QStringLiteral("%1").arg(V, Digits, 16, QLatin1Char('0')).toUpper(); }

// Bits holds bit numbers, not masks, and each listed bit gets a row whether set or clear. With
// Flags = 5 (binary 101), bits 0 and 2 show as set and the others as clear. A set bit that is not
// listed stays invisible.
void AddFlags(QTreeWidgetItem* Parent, Cardinal Flags, std::initializer_list<std::pair<const char*, int>> Bits) {
  for (const auto& [Name, Bit] : Bits) PropertyText(Parent, QString::fromLatin1(Name), BoolToYesDash((Flags >> Bit) & 1));
}

// Rows are named by the run's zero-based position, in list order; a run at cluster 100 with 8
// clusters reads "( 100; 8 )". Callers skip empty lists, which would otherwise leave a heading
// with nothing below it.
void AddRunListRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Name, const TRunList& Runs) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, Name + QStringLiteral(" (Cluster; Count)"));
  for (size_t i = 0; i < Runs.size(); ++i)
    PropertyText(C, QString::number(i), QStringLiteral("( %1; %2 )").arg(Runs[i].LCN).arg(Runs[i].Size));
}

}  // namespace

// Tree is used only when Parent is null; otherwise the category lands in whatever tree Parent
// belongs to.
QTreeWidgetItem* PropertyCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption) {
  auto* C = Parent ? new QTreeWidgetItem(Parent, QStringList{Caption}) : new QTreeWidgetItem(Tree, QStringList{Caption});
  QFont F = C->font(0);
  F.setBold(true);
  C->setFont(0, F);
  // Spanning and expanding are states of the view, not of the item, so they take effect only
  // because the constructor has already inserted the item. Under a Parent that is not yet in a
  // tree both calls would be lost.
  C->setFirstColumnSpanned(true);
  // Without the selectable flag a heading cannot become the selected row; only value rows can.
  C->setFlags(Qt::ItemIsEnabled);
  C->setBackground(0, QColor(208, 219, 233));
  C->setExpanded(true);
  return C;
}

// There is no fallback to the root as in PropertyCategory, so Parent must not be null. The tooltip
// is set on each row without measuring the text, which keeps a value readable when its column is
// narrow.
QTreeWidgetItem* PropertyText(QTreeWidgetItem* Parent, const QString& Name, const QString& Value) {
  auto* I = new QTreeWidgetItem(Parent, QStringList{Name, Value});
  I->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  I->setToolTip(1, Value);
  return I;
}

// Rows follow the meaning, not the bit order: bit 4 comes right after bit 1 to keep the two FAT 32
// boot records together.
QTreeWidgetItem* AddFATFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal F) {
  QTreeWidgetItem* Flags = PropertyCategory(Parent, Tree, QStringLiteral("Flags"));
  AddFlags(Flags, F,
           {{"From folders analysis", 0}, {"From FAT 32 boot record", 1}, {"From FAT 32 backup boot record", 4},
            {"From FAT 16 boot record", 2}, {"From FAT 12 boot record", 3}, {"From files analysis", 5}});
  return Flags;
}

QTreeWidgetItem* AddNTFSFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal F) {
  QTreeWidgetItem* Flags = PropertyCategory(Parent, Tree, QStringLiteral("Flags"));
  AddFlags(Flags, F,
           {{"From first boot record", 0}, {"From last boot record", 1}, {"From $MFT files pair", 2},
            {"From single $MFT", 3}, {"From $MFTMirr", 4}, {"From INDX/Folders comparision", 5},
            {"From first RSTR", 6}, {"From second RSTR", 7}, {"From files analysis", 8}});
  return Flags;
}

// HFS+ and plain HFS are proven by different structures, so each shows only its own bits; bits 5
// and 8 apply to both and are appended to the same category afterwards.
QTreeWidgetItem* AddHFSFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal F, bool HFSPlus) {
  QTreeWidgetItem* Flags = PropertyCategory(Parent, Tree, QStringLiteral("Flags"));
  if (HFSPlus)
    AddFlags(Flags, F,
             {{"From first volume header", 2}, {"From last volume header", 3}, {"From journal", 4},
              {"From files analysis", 6}, {"Has HFS wrapper", 7}});
  else
    AddFlags(Flags, F, {{"From first MDB", 0}, {"Has two MDB", 1}});
  AddFlags(Flags, F, {{"From B-Tree", 5}, {"From partition record", 8}});
  return Flags;
}

QString HFSDateText(Cardinal HFSDate) {
  // TDateTime counts days from 30 December 1899.
  const double Days = HFSDateToDateTime(HFSDate);
  const QDateTime Base(QDate(1899, 12, 30), QTime(0, 0));
  // The day count carries the time as its fraction: 1.5 becomes 129600000 ms, which is noon on 31
  // December 1899. Rounding matters because most times have no exact binary fraction, and
  // truncating could fall a millisecond short and show the previous minute.
  const QDateTime T = Base.addMSecs(qint64(std::llround(Days * 86400000.0)));
  return QLocale().toString(T, QLocale::ShortFormat);
}

void AddPartitionTableRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TPartitionTable& T) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, QStringLiteral("Partition table"));
  PropertyText(C, QStringLiteral("Sector"), Num(T.Sector));
  const Cardinal SE[4][2] = {{T.S1, T.E1}, {T.S2, T.E2}, {T.S3, T.E3}, {T.S4, T.E4}};
  for (int i = 0; i < 4; ++i) {
    // Equal start and end mark an unused entry, both being zero included. The number shown stays
    // that of the slot, so with entry 2 unused the rows go from entry 1 straight to entry 3.
    if (SE[i][0] == SE[i][1]) continue;
    PropertyText(C, QStringLiteral("Entry %1 start sector").arg(i + 1), Num(SE[i][0]));
    PropertyText(C, QStringLiteral("Entry %1 end sector").arg(i + 1), Num(SE[i][1]));
  }
}

void AddNTFSBootRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TNTFSBootRecord_& B) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, QStringLiteral("NTFS boot record"));
  PropertyText(C, QStringLiteral("Sector"), Num(B.Sector));
  PropertyText(C, QStringLiteral("Sectors per cluster"), Num(B.SectPerCluster));
  PropertyText(C, QStringLiteral("$MFT LCN"), QString::number(qint64(B.MFT_LCN)));
  PropertyText(C, QStringLiteral("$MFTMirr LCN"), QString::number(qint64(B.MFTMirr_LCN)));
  PropertyText(C, QStringLiteral("Clusters per file record"), Num(B.ClustPerFileRec));
  PropertyText(C, QStringLiteral("Clusters per index block"), Num(B.ClustPerIndxBlock));
  PropertyText(C, QStringLiteral("Sectors count"), QString::number(qint64(B.TotalSectors)));
  PropertyText(C, QStringLiteral("Serial number"), Hex(UInt64(B.SerialNumber), 16));
}

void AddFATBootRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal F, const TFATBootRecord& B,
                          Cardinal SectorSize) {
  const bool Small = (F & (FAT_PRT_FROM_BOOT12 | FAT_PRT_FROM_BOOT16)) != 0;
  // The FAT 12 flag wins if both small-FAT flags are set, and with neither the record is taken as
  // FAT 32.
  const QString Caption = (F & FAT_PRT_FROM_BOOT12)   ? QStringLiteral("FAT 12 boot record")
                          : (F & FAT_PRT_FROM_BOOT16) ? QStringLiteral("FAT 16 boot record")
                                                      : QStringLiteral("FAT 32 boot record");
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, Caption);
  PropertyText(C, QStringLiteral("Sector"), Num(B.Sector));
  PropertyText(C, QStringLiteral("Sectors per cluster"), Num(B.SectPerCluster));
  PropertyText(C, QStringLiteral("Reserved sectors"), Num(B.ReservedSectors));
  // FAT 12 and 16 keep the root folder in a fixed area sized by its entry count, while FAT 32
  // keeps it in a cluster chain, so Root means a count in one case and a cluster number in the
  // other.
  if (Small) {
    const UInt64 Entries = B.Root & 0x7FFFFFFF;  // bit 31 marks a root entry count
    // A sector size of zero would divide by zero below, so 512 stands in for it.
    const UInt64 Bytes = SectorSize ? SectorSize : 512;
    // A directory entry takes 32 bytes and a partly filled sector counts as whole: 512 entries
    // make 16384 bytes, which is 32 sectors of 512 bytes or 4 of 4096.
    PropertyText(C, QStringLiteral("Sectors per root"), Num((Entries * 32 + Bytes - 1) / Bytes));
  } else {
    PropertyText(C, QStringLiteral("Root cluster"), Num(B.Root));
  }
  PropertyText(C, QStringLiteral("Sectors per FAT"), Num(B.SectorsPerFAT));
  PropertyText(C, QStringLiteral("Number of FATs"), Num(B.NofFAT));
  PropertyText(C, QStringLiteral("Sectors count"), Num(B.SectorsCnt));
  PropertyText(C, QStringLiteral("Serial number"), Hex(B.SerialNumber, 8));
}

void AddHFSMDBRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption, const THFSMDBRecord& M) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, Caption);
  PropertyText(C, QStringLiteral("Sector"), Num(M.Sector));
  PropertyText(C, QStringLiteral("Creation date"), HFSDateText(M.CreationDate));
  PropertyText(C, QStringLiteral("Sectors per cluster"), Num(M.SectPerCluster));
  PropertyText(C, QStringLiteral("Total clusters"), Num(M.TotalClusters));
  PropertyText(C, QStringLiteral("Data area offset"), Num(M.ZeroCluster));
  PropertyText(C, QStringLiteral("Embed signature"), Num(M.EmbedSigWord));
  PropertyText(C, QStringLiteral("Embed layout"),
       QStringLiteral("(%1, %2)").arg(M.EmbedExtent.xdrStABN).arg(M.EmbedExtent.xdrNumABlks));
  PropertyText(C, QStringLiteral("Volume label"), SafeDiskText(M.VolumeLabel));
  PropertyText(C, QStringLiteral("Extents file size"), Num(M.ExtentsFileSize));
  TForkStream Fork;
  ConvertHFSFork(M.ExtentsFileSize, M.ExtentsRunList, Fork);
  if (!Fork.RunList.empty()) AddRunListRows(C, Tree, QStringLiteral("Extents file layout"), Fork.RunList);
  PropertyText(C, QStringLiteral("Catalog file size"), Num(M.CatalogFileSize));
  // Fork is reused, so it is emptied first; no run of the extents file may show up in the catalog
  // layout.
  Fork = {};
  ConvertHFSFork(M.CatalogFileSize, M.CatalogRunList, Fork);
  if (!Fork.RunList.empty()) AddRunListRows(C, Tree, QStringLiteral("Catalog file layout"), Fork.RunList);
}

void AddHFSVolumeHeaderRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption,
                                const THFSPlusVHRecord& V) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, Caption);
  PropertyText(C, QStringLiteral("Sector"), Num(V.Sector));
  PropertyText(C, QStringLiteral("Creation date"), HFSDateText(V.CreationDate));
  PropertyText(C, QStringLiteral("Sectors per cluster"), Num(V.SectPerCluster));
  PropertyText(C, QStringLiteral("Total clusters"), Num(V.TotalClusters));
  PropertyText(C, QStringLiteral("Attributes"), QString::fromStdString(HFSVolumeAttributesToStr(V.Attributes)));
  QTreeWidgetItem* A = PropertyCategory(C, Tree, QStringLiteral("Attributes (0x") + Hex(V.Attributes, 8) + QStringLiteral(")"));
  static const std::pair<Cardinal, const char*> Bits[] = {
      {0x80, "kHFSVolumeHardwareLockBit"},     {0x100, "kHFSVolumeUnmountedBit"},
      {0x200, "kHFSVolumeSparedBlocksBit"},    {0x400, "kHFSVolumeNoCacheRequiredBit"},
      {0x800, "kHFSBootVolumeInconsistentBit"}, {0x1000, "kHFSCatalogNodeIDsReusedBit"},
      {0x2000, "kHFSVolumeJournaledBit"},      {0x8000, "kHFSVolumeSoftwareLockBit"}};
  // Unlike the discovery flags, only set bits get a row: 0x2100 lists the unmounted and journaled
  // bits. A set bit missing from the table, such as 0x4000, shows only in the heading's hex value.
  for (const auto& [Mask, Name] : Bits)
    if (V.Attributes & Mask) PropertyText(A, QString::fromLatin1(Name), QStringLiteral("0x") + Hex(Mask, 8));
  PropertyText(C, QStringLiteral("Files count"), Num(V.FilesCount));
  PropertyText(C, QStringLiteral("Folders count"), Num(V.FoldersCount));
  // The low byte comes first, so a value of 0x2B48 reads "H+". The array has no terminating zero,
  // hence the explicit length of 2 below.
  const char Sig[2] = {char(V.Signature & 0xFF), char(V.Signature >> 8)};
  PropertyText(C, QStringLiteral("Signature"), SafeDiskText(std::string(Sig, 2)));
  PropertyText(C, QStringLiteral("Version"), Num(V.Version));
  const std::pair<const char*, const THFSPlusForkData*> Forks[] = {{"Extents file", &V.ExtentsFile},
                                                                   {"Catalog file", &V.CatalogFile}};
  for (const auto& [Name, Data] : Forks) {
    TForkStream Fork;
    THFSPlusForkData Copy;
    // The conversion gets a local copy, so the caller's record stays as it was, and a byte copy
    // does not depend on how the fork data is aligned inside the record.
    std::memcpy(&Copy, Data, sizeof Copy);
    ConvertHFSPlusFork(Copy, Fork);
    const QString N = QString::fromLatin1(Name);
    PropertyText(C, N + QStringLiteral(" size"), QString::number(qint64(Fork.Size)));
    PropertyText(C, N + QStringLiteral(" clusters count"), Num(Fork.ClustersCnt));
    if (!Fork.RunList.empty()) AddRunListRows(C, Tree, N + QStringLiteral(" layout"), Fork.RunList);
  }
}

void AddApplePartitionRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TApplePartitionSRRecord& R) {
  QTreeWidgetItem* C = PropertyCategory(Parent, Tree, QStringLiteral("Apple Partition Record"));
  PropertyText(C, QStringLiteral("Sector"), Num(R.Sector));
  PropertyText(C, QStringLiteral("Partition map sectors count"), Num(R.PrtMapSectorsCnt));
  PropertyText(C, QStringLiteral("Start sector"), Num(R.PrtStart));
  PropertyText(C, QStringLiteral("Sectors count"), Num(R.PrtSectorsCnt));
  // Name and type are text read from the disk, so they pass through SafeDiskText like the volume
  // label of an MDB.
  PropertyText(C, QStringLiteral("Partition name"), SafeDiskText(R.PrtName));
  PropertyText(C, QStringLiteral("Partition type"), SafeDiskText(R.PrtType));
  PropertyText(C, QStringLiteral("Logical start sector"), Num(R.PrtLgStart));
  PropertyText(C, QStringLiteral("Logical sectors count"), Num(R.PrtLgSize));
}

}  // namespace kw::drisket
