// Partition-table and boot-record lists: the records built from raw sectors, their leaf payloads and
// their report writers.
#include <cstdio>
#include <cstring>

#include "engine/scan/KWScanResult.h"

namespace kw {

// Parses partition tables and FAT and NTFS boot sectors into small fixed-size records, keeps them
// in list leaves, saves and reloads those leaves, and prints single records as tagged text. An
// AddRecord picks fields out of the raw sector and appends one record; SaveToStream and
// LoadFromStream then move the whole leaf as a memory image. For a report, WriteItem fetches a
// record by its index and passes it on with the item's own sector number, because the record keeps
// only the low 32 bits. The parsers test no signatures, so a sector has to be validated before it
// is added.
const TStaticClass TSL_PartitionTablesArray::Class = {"TSL_PartitionTablesArray", CLSCD_PartitionTablesArray, 0,
                                                      "Partition Tables array", &TSL_Array::Class,
                                                      &CreateStaticObject<TSL_PartitionTablesArray>};
const TStaticClass TSR_PartitionTables::Class = {"TSR_PartitionTables", CLSCD_PartitionTables, 0, "Partition Tables",
                                                 &TSR_Nodes::Class, &CreateStaticObject<TSR_PartitionTables>};
const TStaticClass TSL_FATBootRecordsArray::Class = {"TSL_FATBootRecordsArray", CLSCD_FATBootRecordsArray, 0,
                                                     "FAT boot records array", &TSL_Array::Class,
                                                     &CreateStaticObject<TSL_FATBootRecordsArray>};
// The creator is null, unlike in the three classes below that name this one as their parent: a
// list is created as FAT12, FAT16 or FAT32.
const TStaticClass TSR_FATBootRecords::Class = {"TSR_FATBootRecords", CLSCD_FATBootRecords, 0, "FAT Boot Records",
                                                &TSR_Nodes::Class, nullptr};
const TStaticClass TSR_FAT12BootRecords::Class = {"TSR_FAT12BootRecords", CLSCD_FAT12BootRecords, 0,
                                                  "FAT12 Boot Records", &TSR_FATBootRecords::Class,
                                                  &CreateStaticObject<TSR_FAT12BootRecords>};
const TStaticClass TSR_FAT16BootRecords::Class = {"TSR_FAT16BootRecords", CLSCD_FAT16BootRecords, 0,
                                                  "FAT16 Boot Records", &TSR_FATBootRecords::Class,
                                                  &CreateStaticObject<TSR_FAT16BootRecords>};
const TStaticClass TSR_FAT32BootRecords::Class = {"TSR_FAT32BootRecords", CLSCD_FAT32BootRecords, 0,
                                                  "FAT32 Boot Records", &TSR_FATBootRecords::Class,
                                                  &CreateStaticObject<TSR_FAT32BootRecords>};
const TStaticClass TSL_NTFSBootRecordsArray::Class = {"TSL_NTFSBootRecordsArray", CLSCD_NTFSBootRecordsArray, 0,
                                                      "NTFS boot records array", &TSL_Array::Class,
                                                      &CreateStaticObject<TSL_NTFSBootRecordsArray>};
const TStaticClass TSR_NTFSBootRecords::Class = {"TSR_NTFSBootRecords", CLSCD_NTFSBootRecords, 0,
                                                 "NTFS Boot Records", &TSR_Nodes::Class,
                                                 &CreateStaticObject<TSR_NTFSBootRecords>};

const TSL_ArrayClass TSL_PartitionTablesArray::ArrayClass = {
    &TSL_PartitionTablesArray::Class, sizeof(TPartitionTable), &TSL_PartitionTablesArray::ExchangeRecords};
const TSL_ArrayClass TSL_FATBootRecordsArray::ArrayClass = {
    &TSL_FATBootRecordsArray::Class, sizeof(TFATBootRecord), &TSL_FATBootRecordsArray::ExchangeRecords};
const TSL_ArrayClass TSL_NTFSBootRecordsArray::ArrayClass = {
    &TSL_NTFSBootRecordsArray::Class, sizeof(TNTFSBootRecord_), &TSL_NTFSBootRecordsArray::ExchangeRecords};

// ---- Record leaves --------------------------------------------------------------------------------

template <class TRecord>
void TSL_RecordArray<TRecord>::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  // The count goes out as a 16-bit Word, so the size is tested before the cast. The base part is
  // already written by then, and an exception leaves the stream incomplete.
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  // Records are written as they lie in memory, so the size, field order and padding of TRecord are
  // the stored format; changing the struct breaks the reading of leaves saved before.
  if (!FItems.empty()) Stream.WriteBuffer(FItems.data(), static_cast<Int64>(FItems.size() * sizeof(TRecord)));
}

// Reads in the order SaveToStream writes: base part, count, records. The records are built in a
// local vector and moved in last, so a failed read of them leaves FItems as it was.
template <class TRecord>
void TSL_RecordArray<TRecord>::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{n} * Int64{sizeof(TRecord)});
  std::vector<TRecord> items(n);
  if (n > 0) std::memcpy(items.data(), bytes.data(), bytes.size());
  FItems = std::move(items);
}

// The member bodies live in this source file, so a new record type needs its own instantiation
// here or its users will not link.
template class TSL_RecordArray<TPartitionTable>;
template class TSL_RecordArray<TFATBootRecord>;
template class TSL_RecordArray<TNTFSBootRecord_>;
template class TSL_RecordArray<TUpCaseSector>;
template class TSL_RecordArray<TLogFileSector>;
template class TSL_RecordArray<TINDXPointer>;
template class TSL_RecordArray<TRAWFileNTFSFileRecord>;

namespace {

Word Le16(const Byte* P, size_t Offset) { return static_cast<Word>(P[Offset] | (P[Offset + 1] << 8)); }
// Each byte is widened before the shift, which keeps the arithmetic unsigned even when the top
// byte is 0x80 or more. Reading byte by byte also allows odd offsets such as 0x27.
Cardinal Le32(const Byte* P, size_t Offset) {
  return static_cast<Cardinal>(P[Offset]) | static_cast<Cardinal>(P[Offset + 1]) << 8 |
         static_cast<Cardinal>(P[Offset + 2]) << 16 | static_cast<Cardinal>(P[Offset + 3]) << 24;
}

}  // namespace

// Reads the four 16-byte entries from 0x1BE up to 0x1FE, so Data must hold at least 510 bytes.
// Entry starts count from the table's own sector: in a table at sector 63, an entry with start 1
// and length 100 is kept as 64 to 164, the end being one past the last sector.
void TSL_PartitionTablesArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  const auto* d = static_cast<const Byte*>(Data);
  TPartitionTable pt{};
  // Starts and ends as the 32-bit fields hold them: past 2^32 they wrap, and the whole sector of the table
  // restores them (end - low word of the table sector is the entry's own value).
  const Cardinal low = SectorLowWord(ASector);
  pt.Sector = low;
  Cardinal* ends[4][2] = {{&pt.S1, &pt.E1}, {&pt.S2, &pt.E2}, {&pt.S3, &pt.E3}, {&pt.S4, &pt.E4}};
  for (size_t k = 0; k < 4; ++k) {
    const size_t e = 0x1BE + 16 * k;
    const Byte type = d[e + 4];
    // Equal start and end mark an entry without a partition of its own, and the report leaves it
    // out. An all-zero entry takes the other branch and ends up the same, with both values at low.
    if (type == 0x05 || type == 0x0F) {
      *ends[k][0] = *ends[k][1] = low;  // a link to the next extended table
    } else {
      *ends[k][0] = low + Le32(d, e + 8);
      *ends[k][1] = low + Le32(d, e + 8) + Le32(d, e + 12);
    }
  }
  Append(pt);
}

void TSL_FATBootRecordsArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  const auto* d = static_cast<const Byte*>(Data);
  // A zero in the 16-bit field means that the value is in the 32-bit one; the total on the next
  // line follows the same rule.
  const Cardinal fatSize = Le16(d, 0x16) != 0 ? Le16(d, 0x16) : Le32(d, 0x24);
  const Cardinal total = Le16(d, 0x13) != 0 ? Le16(d, 0x13) : Le32(d, 0x20);
  // With 512 entries and 512-byte sectors the formula below gives (16384 + 512) / 512 = 33, where
  // the folder itself fills 32.
  const Cardinal rootEntries = Le16(d, 0x11);
  // Not the rounded-up quotient: a root folder of whole sectors counts one more. The checks before
  // Add rule out a zero sector size or cluster size; should one slip through, it counts as nothing.
  const Cardinal rootSectors = ABytesPerSector ? (rootEntries * 32 + ABytesPerSector) / ABytesPerSector : 0;
  // Sectors ahead of the data area. With 1 reserved sector, 2 FATs of 250 and 33 root sectors this
  // is 534; a total of 204800 at 4 sectors per cluster then gives 51066 clusters, which selects
  // the FAT12/16 layout below.
  const Cardinal used = Le16(d, 0x0E) + Cardinal{d[0x10]} * fatSize + rootSectors;
  const Cardinal clusters = d[0x0D] ? (total - used) / d[0x0D] : 0;  // a negative difference wraps
  TFATBootRecord br{};
  br.Sector = SectorLowWord(ASector);
  br.SectPerCluster = d[0x0D];
  br.ReservedSectors = Le16(d, 0x0E);
  br.NofFAT = d[0x10];
  // The cluster count alone chooses the layout, whichever of the FAT lists the record goes to. The
  // two layouts keep the root location and the serial number at different offsets.
  if (clusters < 65525) {
    // The top bit tells a number of root entries from a root cluster: 512 entries are stored as
    // 0x80000200. Readers must mask it off, as the report does.
    br.Root = rootEntries | 0x80000000u;
    br.SectorsPerFAT = Le16(d, 0x16);
    br.SectorsCnt = total;
    br.SerialNumber = Le32(d, 0x27);
  } else {
    br.Root = Le32(d, 0x2C);
    br.SectorsPerFAT = Le32(d, 0x24);
    br.SectorsCnt = Le32(d, 0x20);
    br.SerialNumber = Le32(d, 0x43);
  }
  Append(br);
}

void TSL_NTFSBootRecordsArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  const auto* d = static_cast<const Byte*>(Data);
  TNTFSBootRecord_ br{};
  br.Sector = SectorLowWord(ASector);
  br.SectPerCluster = d[0x0D];
  // The copy below fills everything from TotalSectors to the end of the struct with the 40 bytes
  // at 0x28 to 0x4F. The assertion catches a change of size but not a swap of fields, so they must
  // stay in on-disk order.
  static_assert(sizeof(TNTFSBootRecord_) - offsetof(TNTFSBootRecord_, TotalSectors) == 0x50 - 0x28);
  std::memcpy(&br.TotalSectors, d + 0x28, 0x50 - 0x28);
  Append(br);
}

// ---- Reports ----------------------------------------------------------------------------------------

namespace {

// The value is inserted unescaped, which suits the numbers passed here; text containing markup
// characters would have to be escaped first.
std::string Tag(const char* Name, const std::string& Value) {
  return std::string("<") + Name + ">" + Value + "</" + Name + ">";
}

// Digits is a minimum width: 0x1A2B with 8 gives 00001A2B, while a longer value is not cut. The
// buffer has room for the 16 digits of a 64-bit value and the terminator.
std::string Hex(unsigned long long Value, int Digits) {
  char s[24];
  std::snprintf(s, sizeof s, "%0*llX", Digits, Value);
  return s;
}

}  // namespace

void WriteReport_PartitionTable(TStaticReport& Report, const TPartitionTable& PT) {
  WriteReport_PartitionTable(Report, PT, PT.Sector);
}

// Sector replaces only the printed table position; the entries are printed as stored. For a table
// at 2^32 + 10 with an entry start of 5, the sector reads 4294967306 and the start 15.
void WriteReport_PartitionTable(TStaticReport& Report, const TPartitionTable& PT, TSector Sector) {
  Report.WriteLn("<PartitionTable>");
  Report.WriteLn(Tag("sector", std::to_string(Sector)));
  const Cardinal entries[4][2] = {{PT.S1, PT.E1}, {PT.S2, PT.E2}, {PT.S3, PT.E3}, {PT.S4, PT.E4}};
  for (const auto& e : entries) {
    if (e[0] == e[1]) continue;
    Report.WriteLn("<partition>");
    Report.WriteLn(Tag("start", std::to_string(e[0])));
    Report.WriteLn(Tag("end", std::to_string(e[1])));
    Report.WriteLn("</partition>");
  }
  Report.WriteLn("</PartitionTable>");
}

void WriteReport_FATBootRecord(TStaticReport& Report, const TFATBootRecord& BR, bool FAT32) {
  WriteReport_FATBootRecord(Report, BR, FAT32, BR.Sector);
}

void WriteReport_FATBootRecord(TStaticReport& Report, const TFATBootRecord& BR, bool FAT32, TSector Sector) {
  Report.WriteLn("<BootRecord>");
  Report.WriteLn(Tag("sector", std::to_string(Sector)));
  Report.WriteLn(Tag("sector_per_cluster", std::to_string(BR.SectPerCluster)));
  Report.WriteLn(Tag("reserved", std::to_string(BR.ReservedSectors)));
  Report.WriteLn(Tag("sectors_per_fat", std::to_string(BR.SectorsPerFAT)));
  Report.WriteLn(Tag("fat_cnt", std::to_string(BR.NofFAT)));
  Report.WriteLn(Tag("sectors_cnt", std::to_string(BR.SectorsCnt)));
  Report.WriteLn(Tag("serial", Hex(BR.SerialNumber, 8)));
  // FAT32 decides only the tag name, not how the value is read. The mask removes the marker set by
  // AddRecord, so 0x80000200 prints as 512.
  Report.WriteLn(Tag(FAT32 ? "root_cluster" : "root_entries", std::to_string(BR.Root & 0x7FFFFFFFu)));
  Report.WriteLn("</BootRecord>");
}

void WriteReport_NTFSBootRecord(TStaticReport& Report, const TNTFSBootRecord_& BR) {
  WriteReport_NTFSBootRecord(Report, BR, BR.Sector);
}

void WriteReport_NTFSBootRecord(TStaticReport& Report, const TNTFSBootRecord_& BR, TSector Sector) {
  Report.WriteLn("<BootRecord>");
  Report.WriteLn(Tag("sector", std::to_string(Sector)));
  Report.WriteLn(Tag("sector_per_cluster", std::to_string(BR.SectPerCluster)));
  Report.WriteLn(Tag("sectors_cnt", std::to_string(BR.TotalSectors)));
  Report.WriteLn(Tag("MFT_lcn", std::to_string(BR.MFT_LCN)));
  Report.WriteLn(Tag("MFTMirr_lcn", std::to_string(BR.MFTMirr_LCN)));
  // In NTFS this byte is not always a cluster count: with the top bit set it is a negative
  // exponent, so F6 is -10 and means records of 2^10 = 1024 bytes.
  Report.WriteLn(Tag("clust_per_file_rec", Hex(BR.ClustPerFileRec, 2)));
  Report.WriteLn(Tag("clust_per_index", std::to_string(BR.ClustPerIndxBlock)));
  Report.WriteLn(Tag("serial", Hex(static_cast<UInt64>(BR.SerialNumber), 16)));
  Report.WriteLn("</BootRecord>");
}

// GetItems hands back an untyped pointer, so the cast holds only while the leaves of this list
// store TPartitionTable records. The FAT and NTFS versions below depend on their own record types
// in the same way.
void TSR_PartitionTables::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  WriteReport_PartitionTable(Report, *static_cast<const TPartitionTable*>(Item.ItemsArray->GetItems(Item.ItemIndex)),
                             ScanResultFindItemSector(Item));
}

void TSR_FATBootRecords::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  WriteReport_FATBootRecord(Report, *static_cast<const TFATBootRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex)),
                            IsFAT32(), ScanResultFindItemSector(Item));
}

void TSR_NTFSBootRecords::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  WriteReport_NTFSBootRecord(Report, *static_cast<const TNTFSBootRecord_*>(Item.ItemsArray->GetItems(Item.ItemIndex)),
                             ScanResultFindItemSector(Item));
}

}  // namespace kw
