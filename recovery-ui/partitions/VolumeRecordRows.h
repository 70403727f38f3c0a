// The rows of the structures that prove a found volume (its discovery flags, boot records, partition
// table, Apple partition record, HFS master directory blocks and volume headers), as categories of a
// property list; shared by the partitions page and the file properties dialog.
#pragma once

#include <QString>
#include <QTreeWidget>

#include "engine/foundation/KWTypes.h"

namespace kw {
struct TPartitionTable;
struct TNTFSBootRecord_;
struct TFATBootRecord;
struct TApplePartitionSRRecord;
struct THFSMDBRecord;
struct THFSPlusVHRecord;
}  // namespace kw

namespace kw::drisket {

// A category (bold, on the category colour, expanded) under Parent, or at the list's root.
QTreeWidgetItem* PropertyCategory(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption);
// A read-only text row; a value too long to show has its tooltip.
QTreeWidgetItem* PropertyText(QTreeWidgetItem* Parent, const QString& Name, const QString& Value);
// An HFS date (seconds since 1904) in the short date-time form.
QString HFSDateText(Cardinal HFSDate);

// "Flags" categories of the volume's discovery flags; each answers its category.
QTreeWidgetItem* AddFATFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal Flags);
QTreeWidgetItem* AddNTFSFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal Flags);
QTreeWidgetItem* AddHFSFlagsRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal Flags, bool HFSPlus);

void AddPartitionTableRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TPartitionTable& Table);
void AddNTFSBootRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TNTFSBootRecord_& Boot);
// Flags tell FAT 12, 16 or 32; SectorSize counts a small FAT's root sectors.
void AddFATBootRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, Cardinal Flags, const TFATBootRecord& Boot,
                          Cardinal SectorSize);
void AddApplePartitionRecordRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const TApplePartitionSRRecord& Record);
void AddHFSMDBRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption, const THFSMDBRecord& MDB);
void AddHFSVolumeHeaderRows(QTreeWidgetItem* Parent, QTreeWidget* Tree, const QString& Caption,
                            const THFSPlusVHRecord& Header);

}  // namespace kw::drisket
