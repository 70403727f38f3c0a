// The scan-result lists of Apple disk structures: their classes, leaves, stored form and report.
#include "engine/hfs/scan/KWHFSScanResult.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/structures/KWHFSBTree.h"

namespace kw {

// ---- Classes ----

#define KW_HFS_CLASS(Name, Code, Description, Parent) \
  const TStaticClass Name::Class = {#Name, Code, 0, Description, &Parent::Class, &CreateStaticObject<Name>};
// Each use defines the class's static record with its name as text, code, description, parent and
// a function that creates an object. The parent is given by address, so the order of these lines
// does not matter, and a parent such as TSR_CommonHFSBTreeNodes may be defined further down.
KW_HFS_CLASS(TSR_AppleDriversDescriptors, CLSCD_AppleDriversDescriptors, "Apple Drivers Descriptors", TSR_DPSectors)
KW_HFS_CLASS(TSL_ApplePartitionsArray, CLSCD_ApplePartitionsArray, "Apple Partitions Array", TSL_Array)
KW_HFS_CLASS(TSR_ApplePartitions, CLSCD_ApplePartitions, "Apple Partitions", TSR_Nodes)
KW_HFS_CLASS(TSL_HFSMDBsArray, CLSCD_HFSMDBsArray, "HFS Master Directory Blocks Array", TSL_Array)
KW_HFS_CLASS(TSR_HFSMDBs, CLSCD_HFSMDBs, "HFS Master Directory Blocks", TSR_Nodes)
KW_HFS_CLASS(TSL_HFSPlusVHsArray, CLSCD_HFSPlusVolumeHeadersArray, "HFS+ Volume Headers Array", TSL_Array)
KW_HFS_CLASS(TSR_HFSPlusVHs, CLSCD_HFSPlusVolumeHeaders, "HFS+ Volume Headers", TSR_Nodes)
KW_HFS_CLASS(TSR_HFSPlusJournalHeaders, CLSCD_HFSPlusJournalHeaders, "HFS+ Journal Headers", TSR_DPSectors)
KW_HFS_CLASS(TSR_HFSPlusJournalClusters, CLSCD_HFSPlusJournalClusters, "HFS+ Journal Start Clusters",
             TSR_RawFileHFSFiles)
KW_HFS_CLASS(TSL_HFSBTreeNodesArray, CLSCD_HFSBTreeNodesArray, "HFS(+) B-Tree Nodes Array", TSL_Array)
KW_HFS_CLASS(TSR_HFSBTHeaderNodes, CLSCD_HFSBTHeaderNodes, "HFS(+) B-Tree Header Nodes", TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSBTMapNodes, CLSCD_HFSBTMapNodes, "HFS(+) B-Tree Map Nodes", TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSBTCatalogNodes, CLSCD_HFSBTCatalogNodes, "HFS B-Tree Catalog Nodes", TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSBTCatalogIndexNodes, CLSCD_HFSBTCatalogIndexNodes, "HFS B-Tree Catalog Index Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSBTExtentsNodes, CLSCD_HFSBTExtentsNodes, "HFS B-Tree Extents Nodes", TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSBTExtentsIndexNodes, CLSCD_HFSBTExtentsIndexNodes, "HFS B-Tree Extents Index Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSPlusBTCatalogNodes, CLSCD_HFSPlusBTCatalogNodes, "HFS+ B-Tree Catalog Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSPlusBTCatalogIndexNodes, CLSCD_HFSPlusBTCatalogIndexNodes, "HFS+ B-Tree Catalog Index Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSPlusBTCatalogRecords, CLSCD_HFSPlusBTCatalogRecords,
             "HFS+ B-Tree Additional Recognized Catalog Items", TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSPlusBTExtentsNodes, CLSCD_HFSPlusBTExtentsNodes, "HFS+ B-Tree Extents Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSR_HFSPlusBTExtentsIndexNodes, CLSCD_HFSPlusBTExtentsIndexNodes, "HFS+ B-Tree Extents Index Nodes",
             TSR_CommonHFSBTreeNodes)
KW_HFS_CLASS(TSL_RAWFilesHFSFilesArray, CLSCD_HFSRawFilesClustersArray, "HFS(+) Files Array", TSL_Array)
KW_HFS_CLASS(TSR_RawFileHFSFiles, CLSCD_HFSRawFilesClusters, "HFS(+) Files", TSR_Nodes)
KW_HFS_CLASS(TSL_HFSQuickScanInfo, CLSCD_HFSQuickScanInfo, "HFS(+) Partition information", TSL_AdapterQuickScanInfo)
#undef KW_HFS_CLASS
// Abstract: it has no code of its own and is never registered.
const TStaticClass TSR_CommonHFSBTreeNodes::Class = {"TSR_CommonHFSBTreeNodes", CLSCD_Nodes, 0, "Static Root",
                                                     &TSR_Nodes::Class, nullptr};

// The record sizes of the stored forms, as the lists report them.
const TSL_ArrayClass TSL_ApplePartitionsArray::ArrayClass = {&TSL_ApplePartitionsArray::Class, 32,
                                                             &TSL_ApplePartitionsArray::ExchangeRecords};
// This size is a plain number and not a sizeof, so a change to what StreamWrite_MDB writes has to
// be carried over here by hand.
const TSL_ArrayClass TSL_HFSMDBsArray::ArrayClass = {&TSL_HFSMDBsArray::Class, 60, &TSL_HFSMDBsArray::ExchangeRecords};
const TSL_ArrayClass TSL_HFSPlusVHsArray::ArrayClass = {&TSL_HFSPlusVHsArray::Class, sizeof(THFSPlusVHRecord),
                                                        &TSL_HFSPlusVHsArray::ExchangeRecords};
// Here sizeof is exactly the stored size, because SavePacked writes these records as they lie in
// memory.
const TSL_ArrayClass TSL_HFSBTreeNodesArray::ArrayClass = {&TSL_HFSBTreeNodesArray::Class, sizeof(THFSBTreeNodeRecord),
                                                           &TSL_HFSBTreeNodesArray::ExchangeRecords};
const TSL_ArrayClass TSL_RAWFilesHFSFilesArray::ArrayClass = {
    &TSL_RAWFilesHFSFilesArray::Class, sizeof(TRAWFileHFSFileRecord), &TSL_RAWFilesHFSFilesArray::ExchangeRecords};

// ---- Leaves ----

void TSL_ApplePartitionsArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  // Data is a plain byte address that may not be aligned for the structure, so the entry is copied
  // before its fields are used.
  TApplePartition entry;
  std::memcpy(&entry, Data, sizeof entry);
  TApplePartitionSRRecord r;
  // The record receives only the result of SectorLowWord. When a list item is reported, its sector
  // therefore comes from ScanResultFindItemSector and not from the record.
  AssignApplePartition(SectorLowWord(ASector), r, entry);
  Append(r);
}

// Writes the base part, a 16-bit count and then the records one by one. LoadFromStream reads in
// the same order, so the two must change together.
void TSL_ApplePartitionsArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  // Checked before the count is cut to a Word; a larger list would otherwise be stored with a
  // wrong count and could not be read back. The base part has already been written when this
  // throws.
  if (FItems.size() > size_t(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, Word(FItems.size()));
  for (const auto& r : FItems) StreamWrite_ApplePartition(Stream, r);
}

void TSL_ApplePartitionsArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  // The records are read into a local list and moved in at the end, so an exception on a short or
  // damaged stream leaves FItems as it was.
  std::vector<TApplePartitionSRRecord> items(n);
  for (auto& r : items) StreamRead_ApplePartition(Stream, r);
  FItems = std::move(items);
}

// Data is the raw block as it lies on the disk. AssignMDB takes the sector size as well, because
// the record keeps the cluster size in sectors.
void TSL_HFSMDBsArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  THFSMasterDirectoryBlock mdb;
  std::memcpy(&mdb, Data, sizeof mdb);
  THFSMDBRecord r;
  AssignMDB(SectorLowWord(ASector), ABytesPerSector, r, mdb);
  Append(r);
}

// The stored form is the base part, a 16-bit count and the records field by field, so the layout
// of THFSMDBRecord in memory does not affect it.
void TSL_HFSMDBsArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  if (FItems.size() > size_t(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, Word(FItems.size()));
  for (const auto& r : FItems) StreamWrite_MDB(Stream, r);
}

void TSL_HFSMDBsArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  // The count is a Word, so even a damaged stream cannot ask for more than 65535 records here.
  std::vector<THFSMDBRecord> items(n);
  for (auto& r : items) StreamRead_MDB(Stream, r);
  FItems = std::move(items);
}

void TSL_HFSPlusVHsArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  THFSPlusVolumeHeader vh;
  std::memcpy(&vh, Data, sizeof vh);
  // Zeroed first, so that a field AssignVH might not set has a defined value when the record is
  // saved.
  THFSPlusVHRecord r{};
  AssignVH(SectorLowWord(ASector), ABytesPerSector, r, vh);
  Append(r);
}

void TSL_HFSPlusVHsArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  // The limit must hold before the cast to Word, which would silently drop the upper bits of a
  // larger count.
  if (FItems.size() > size_t(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, Word(FItems.size()));
  for (const auto& r : FItems) StreamWrite_VH(Stream, r);
}

void TSL_HFSPlusVHsArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  std::vector<THFSPlusVHRecord> items(n);
  for (auto& r : items) StreamRead_VH(Stream, r);
  // FItems changes only after every record has been read; the base part has been replaced by then.
  FItems = std::move(items);
}

// Data must point to a THFSBTreeNode object and not to raw sector bytes as in the header lists
// above. Passing a raw buffer would make the calls below run on something that is not a node.
void TSL_HFSBTreeNodesArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  auto& node = *static_cast<THFSBTreeNode*>(const_cast<void*>(Data));
  // A sector size of 0 would divide by zero below, so 512 takes its place.
  const Cardinal bps = ABytesPerSector ? ABytesPerSector : 512;
  // The sector count is held in one byte. An 8192-byte node on 512-byte sectors gives 16; a
  // 512-byte node on 4096-byte sectors gives 0, which is raised to 1 so that a node covers at
  // least one sector. Larger results stop at 255 and do not wrap.
  THFSBTreeNodeRecord r{SectorLowWord(ASector), Byte(std::clamp<Cardinal>(node.NodeSize() / bps, 1, 255)), 0, 0};
  const THFSBTNodeClass c = node.NodeClass();
  // Only HFS+ catalog leaves yield a cluster size here; for the other node classes SPC stays 0.
  if (c == btnCatLeafPlus) r.SPC = Word(node.GetSectorsPerCluster(bps));
  // The highest cluster comes from the run lists in catalog leaves of either format. It stays 0
  // for the other node classes.
  if (c == btnCatLeafPlus || c == btnCatLeaf) r.MaxLCN = node.GetMaxRunListLCN();
  Append(r);
}

// Data is already a finished record, so it is copied whole. The sector and sector size passed in
// are ignored, and the caller has to fill in the record's own fields beforehand.
void TSL_RAWFilesHFSFilesArray::AddRecord(TSector, Cardinal, const void* Data) {
  TRAWFileHFSFileRecord r;
  std::memcpy(&r, Data, sizeof r);
  Append(r);
}

namespace {

// Writes a 16-bit count and then the records as one block of memory. TRecord must therefore be
// plain data without pointers, and any change to its fields, their order or their packing changes
// the stored form.
template <class TRecord>
void SavePacked(TStream& Stream, const std::vector<TRecord>& Items) {
  if (Items.size() > size_t(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, Word(Items.size()));
  // An empty list is stored as its count alone; its data pointer may be null and is not handed on.
  if (!Items.empty()) Stream.WriteBuffer(Items.data(), Int64(Items.size() * sizeof(TRecord)));
}

// Reverses SavePacked. The size of TRecord must be the same as when the list was saved, or the
// records and whatever follows them in the stream are read from the wrong places.
template <class TRecord>
std::vector<TRecord> LoadPacked(TStream& Stream) {
  const Word n = StreamReadWord(Stream);
  // The length is multiplied in 64 bits. Reading all the bytes first means that a failed read
  // throws before a list is built.
  const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{n} * Int64{sizeof(TRecord)});
  std::vector<TRecord> items(n);
  // With no records both pointers may be null, which memcpy does not allow even for a length of 0.
  if (n > 0) std::memcpy(items.data(), bytes.data(), bytes.size());
  return items;
}

}  // namespace

void TSL_HFSBTreeNodesArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  SavePacked(Stream, FItems);
}

void TSL_HFSBTreeNodesArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  // The assignment happens only after LoadPacked has returned, so a read that throws keeps the old
  // items.
  FItems = LoadPacked<THFSBTreeNodeRecord>(Stream);
}

void TSL_RAWFilesHFSFilesArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  SavePacked(Stream, FItems);
}

void TSL_RAWFilesHFSFilesArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  FItems = LoadPacked<TRAWFileHFSFileRecord>(Stream);
}

// ---- Report ----

namespace {

// The value is a number, so it needs no escaping; text from the disk has to go through DiskText.
std::string Line(const char* Name, unsigned long long Value) {
  return std::string("<") + Name + ">" + std::to_string(Value) + "</" + Name + ">";
}

// Digits is the least width, filled with zeros on the left, in capitals. The value 0x2B with 4
// digits becomes 002B. A 32-bit value takes at most 8 digits, so the buffer is large enough for
// the widths used here.
std::string Hex(const char* Name, Cardinal Value, int Digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", Digits, Value);
  return std::string("<") + Name + ">" + b + "</" + Name + ">";
}

// Lists only the extents held in the header record. Runs of the file that are kept in the extents
// file do not appear.
void WriteHFSRunList(TStaticReport& Report, const THFSExtDataRec16& Extents) {
  Report.WriteLn("<runlist>");
  for (const auto& e : Extents.Extents) {
    // The first extent without blocks ends the list; what follows it is unused space and not a
    // run.
    if (e.xdrNumABlks == 0) break;
    Report.WriteLn("<run>");
    Report.WriteLn(Line("lcn", e.xdrStABN));
    Report.WriteLn(Line("size", e.xdrNumABlks));
    Report.WriteLn("</run>");
  }
  Report.WriteLn("</runlist>");
}

// Name serves as both the opening and the closing element, so it must be a valid XML name.
// ClustersCount is the fork's own total and can exceed the sum of the runs listed, because a fork
// with more than eight extents keeps the rest in the extents file.
void WriteHFSPlusFork(TStaticReport& Report, const char* Name, const THFSPlusForkData& Fork) {
  Report.WriteLn(std::string("<") + Name + ">");
  Report.WriteLn(Line("FileSize", Fork.logicalSize));
  Report.WriteLn(Line("ClustersCount", Fork.totalBlocks));
  Report.WriteLn("<runlist>");
  for (const auto& e : Fork.extents.Extents) {
    if (e.blockCount == 0) break;
    Report.WriteLn("<run>");
    Report.WriteLn(Line("lcn", e.startBlock));
    Report.WriteLn(Line("size", e.blockCount));
    Report.WriteLn("</run>");
  }
  Report.WriteLn("</runlist>");
  Report.WriteLn(std::string("</") + Name + ">");
}

// Names from the disk may hold characters with a meaning in XML or none in Unicode as they stand.
// They are first converted from Mac Roman and then made valid for the report.
std::string DiskText(const std::string& Text) { return TStaticReport::XMLValidateStr(MacRomanToWide(Text)); }

}  // namespace

std::u16string MacRomanToWide(const std::string& Text) {
  std::u16string w;
  w.reserve(Text.size());
  // Each byte becomes one UTF-16 unit, so the length stays the same. The loop variable is unsigned
  // because a byte of 0x80 or above could otherwise turn negative.
  for (unsigned char c : Text) w.push_back(MacRomanCharToWide(c));
  return w;
}

// Splits the seconds into whole days and a rest, then turns the days into a date. For 2082844800
// the days are 24107, and 24107 + 1462 - 25569 = 0, which is 1970-01-01 00:00:00. A value of 0 is
// not treated as missing but prints as 1904-01-01. The largest 32-bit value falls in 2040.
std::string HFSDateToReportStr(Cardinal Seconds) {
  // HFS seconds count from 1904-01-01; the civil calendar is computed directly, no locale involved.
  const Int64 days = Int64(Seconds / 86400) + 1462 - 25569;  // days from 1970-01-01
  const Cardinal rest = Seconds % 86400;
  // Moves the count to start at 1 March of year 0. With years that begin in March the leap day
  // comes last, so it does not shift the months before it. Day 0 becomes 719468.
  Int64 z = days + 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. For 719468 the era is 4
  // and 135080 days remain in it.
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const Int64 doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // count as the next year. For 135080 this gives (135080 - 92 + 3 - 0) / 365 = 369.
  const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days together, which gives the month without a table; 0 is
  // March and 11 is February. Day 306 of the year gives month 10, and the next two lines turn that
  // into day 1 of January.
  const Int64 mp = (5 * doy + 2) / 153;
  const Int64 d = doy - (153 * mp + 2) / 5 + 1;
  const Int64 m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, so one is added: 369 + 4 x 400 + 1 =
  // 1970.
  const Int64 y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02u:%02u:%02u", (long long)y, (long long)m, (long long)d,
                rest / 3600, rest / 60 % 60, rest % 60);
  return b;
}

// For a record that stands alone and holds its own sector. List items use the overload with a
// sector, because their record has only the low part of it.
void WriteReport_ApplePartition(TStaticReport& Report, const TApplePartitionSRRecord& P) {
  WriteReport_ApplePartition(Report, P, P.Sector);
}

void WriteReport_ApplePartition(TStaticReport& Report, const TApplePartitionSRRecord& P, TSector Sector) {
  Report.WriteLn("<ApplePartition>");
  Report.WriteLn(Line("sector", Sector));
  Report.WriteLn(Line("PrtMapSectorsCnt", P.PrtMapSectorsCnt));
  Report.WriteLn(Line("PrtStart", P.PrtStart));
  Report.WriteLn(Line("PrtSectorsCnt", P.PrtSectorsCnt));
  // The name and type are text from the disk and could break the report's XML if they were written
  // as they are.
  Report.WriteLn("<PrtName>" + DiskText(P.PrtName) + "</PrtName>");
  Report.WriteLn("<PrtType>" + DiskText(P.PrtType) + "</PrtType>");
  Report.WriteLn(Line("PrtLgStart", P.PrtLgStart));
  Report.WriteLn(Line("PrtLgSize", P.PrtLgSize));
  Report.WriteLn("</ApplePartition>");
}

// Used for a block outside a list, as in the quick-scan record, where the sector stored in the
// record is the one to show.
void WriteReport_HFSMDB(TStaticReport& Report, const THFSMDBRecord& M) { WriteReport_HFSMDB(Report, M, M.Sector); }

void WriteReport_HFSMDB(TStaticReport& Report, const THFSMDBRecord& M, TSector Sector) {
  Report.WriteLn("<HFSMDB>");
  Report.WriteLn(Line("sector", Sector));
  Report.WriteLn("<CreationDate>" + HFSDateToReportStr(M.CreationDate) + "</CreationDate>");
  Report.WriteLn(Line("SPC", M.SectPerCluster));
  Report.WriteLn(Line("ZeroCluster", M.ZeroCluster));
  Report.WriteLn(Line("TotalClusters", M.TotalClusters));
  // The signature is shown in hex because it is a pair of letters: an embedded HFS+ volume shows
  // as 482B, the codes of H and +.
  Report.WriteLn(Hex("EmbeddedSig", M.EmbedSigWord, 4));
  Report.WriteLn(Line("EmbeddedC", M.EmbedExtent.xdrStABN));
  Report.WriteLn(Line("EmbeddedSz", M.EmbedExtent.xdrNumABlks));
  Report.WriteLn("<CatalogFile>");
  Report.WriteLn(Line("FileSize", M.CatalogFileSize));
  WriteHFSRunList(Report, M.CatalogRunList);
  Report.WriteLn("</CatalogFile>");
  Report.WriteLn("<ExtentsFile>");
  Report.WriteLn(Line("FileSize", M.ExtentsFileSize));
  WriteHFSRunList(Report, M.ExtentsRunList);
  Report.WriteLn("</ExtentsFile>");
  Report.WriteLn("</HFSMDB>");
}

void WriteReport_HFSPlusVolumeHeader(TStaticReport& Report, const THFSPlusVHRecord& V) {
  WriteReport_HFSPlusVolumeHeader(Report, V, V.Sector);
}

// The sector comes from the caller and V.Sector is ignored, so a list item can be shown with its
// full sector number.
void WriteReport_HFSPlusVolumeHeader(TStaticReport& Report, const THFSPlusVHRecord& V, TSector Sector) {
  Report.WriteLn("<HFSPlusVolumeHeader>");
  Report.WriteLn(Line("sector", Sector));
  Report.WriteLn(Hex("signature", V.Signature, 4));
  Report.WriteLn(Line("version", V.Version));
  Report.WriteLn("<CreationDate>" + HFSDateToReportStr(V.CreationDate) + "</CreationDate>");
  Report.WriteLn(Line("SPC", V.SectPerCluster));
  Report.WriteLn(Line("TotalClusters", V.TotalClusters));
  Report.WriteLn(Hex("Attr", V.Attributes, 8));
  Report.WriteLn(Line("FilesCount", V.FilesCount));
  Report.WriteLn(Line("FoldersCount", V.FoldersCount));
  // Copied out so that WriteHFSPlusFork gets references to separate, aligned objects, however the
  // fields lie in the record.
  const THFSPlusForkData catalog = V.CatalogFile, extents = V.ExtentsFile;
  WriteHFSPlusFork(Report, "CatalogFile", catalog);
  WriteHFSPlusFork(Report, "ExtentsFile", extents);
  Report.WriteLn("</HFSPlusVolumeHeader>");
}

// The cast relies on the item's array being a TSL_ApplePartitionsArray, since GetItems does not
// give the record's type. Attaching another kind of array to this class would read its records
// wrongly.
void TSR_ApplePartitions::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& p = *static_cast<const TApplePartitionSRRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  WriteReport_ApplePartition(Report, p, ScanResultFindItemSector(Item));
}

// Needs items whose array holds THFSMDBRecord. The sector is worked out from the item because
// AddRecord kept only its low part.
void TSR_HFSMDBs::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  WriteReport_HFSMDB(Report, *static_cast<const THFSMDBRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex)),
                     ScanResultFindItemSector(Item));
}

void TSR_HFSPlusVHs::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& vh = *static_cast<const THFSPlusVHRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  WriteReport_HFSPlusVolumeHeader(Report, vh, ScanResultFindItemSector(Item));
}

// Serves all the B-tree node classes that have this class as their parent, as they share one
// record type. SPC is 0 unless the node is an HFS+ catalog leaf, and MaxLCN is stored but not
// reported.
void TSR_CommonHFSBTreeNodes::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const THFSBTreeNodeRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<BTreeNode>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("sectorsCnt", r.SectorsCount));
  Report.WriteLn(Line("SPC", r.SPC));
  Report.WriteLn("</BTreeNode>");
}

// The journal clusters class has this one as its parent, so its items must hold the same record
// type.
void TSR_RawFileHFSFiles::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const TRAWFileHFSFileRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<HFSFileRec>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("clust_size", r.ClustSize));
  Report.WriteLn(Line("first_lcn", r.FirstLCN));
  Report.WriteLn("</HFSFileRec>");
}

// ---- The quick-scan record ----

void TSL_HFSQuickScanInfo::SaveToStream(TStream& Stream) const {
  // The order of these writes is the stored form, and LoadFromStream must follow it step by step.
  // All three header records are written even if the volume uses only one, so the reader needs no
  // test of the flags to find its place.
  TSL_AdapterQuickScanInfo::SaveToStream(Stream);
  StreamWriteInteger(Stream, ZeroLCN);
  StreamWriteInteger(Stream, SPC);
  StreamWriteByte(Stream, HFSPlus ? 1 : 0);
  StreamWriteByte(Stream, HasWrapper ? 1 : 0);
  StreamWriteInteger(Stream, CreationDate);
  StreamWriteInteger(Stream, TotalClusters);
  StreamWrite_MDB(Stream, WrapperMDB);
  StreamWrite_MDB(Stream, FirstMDB);
  StreamWrite_VH(Stream, FirstVH);
}

// Fills the fields directly, unlike the lists, so an exception halfway leaves the object partly
// changed.
void TSL_HFSQuickScanInfo::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_AdapterQuickScanInfo::LoadFromStream(Stream, OnGetVersion);
  // The numbers are unsigned but are stored as signed integers; the cast back restores values of
  // 0x80000000 and above.
  ZeroLCN = Cardinal(StreamReadInteger(Stream));
  SPC = Cardinal(StreamReadInteger(Stream));
  HFSPlus = StreamReadByte(Stream) != 0;
  HasWrapper = StreamReadByte(Stream) != 0;
  CreationDate = Cardinal(StreamReadInteger(Stream));
  TotalClusters = Cardinal(StreamReadInteger(Stream));
  StreamRead_MDB(Stream, WrapperMDB);
  StreamRead_MDB(Stream, FirstMDB);
  StreamRead_VH(Stream, FirstVH);
}

void TSL_HFSQuickScanInfo::WriteReport(TStaticReport& Report) const {
  Report.WriteLn(std::string("<TSL_HFSQuickScanInfo name=\"") + Class.Description + "\">");
  Report.WriteLn(Line("ZeroLCN", ZeroLCN));
  Report.WriteLn(Line("SPC", SPC));
  Report.WriteLn(Line("TotalClusters", TotalClusters));
  Report.WriteLn("<CrDate>" + HFSDateToReportStr(CreationDate) + "</CrDate>");
  // Only a wrapped HFS+ volume has this block filled in by the scan; for others it holds nothing
  // worth showing.
  if (HasWrapper) {
    Report.WriteLn("<WrapperMDB>");
    WriteReport_HFSMDB(Report, WrapperMDB);
    Report.WriteLn("</WrapperMDB>");
  }
  // The scan fills either FirstVH or FirstMDB, and HFSPlus tells which one to report.
  if (HFSPlus) WriteReport_HFSPlusVolumeHeader(Report, FirstVH);
  else WriteReport_HFSMDB(Report, FirstMDB);
  Report.WriteLn("</TSL_HFSQuickScanInfo>");
}

// ---- Registry ----

namespace {

// A new class that can be created has to be added here as well as to the definitions above,
// because registration goes by this list alone.
const TStaticClass* const HFSScanResultClasses[] = {
    &TSR_AppleDriversDescriptors::Class,    &TSL_ApplePartitionsArray::Class,     &TSR_ApplePartitions::Class,
    &TSL_HFSMDBsArray::Class,               &TSR_HFSMDBs::Class,                  &TSL_HFSPlusVHsArray::Class,
    &TSR_HFSPlusVHs::Class,                 &TSR_HFSPlusJournalHeaders::Class,    &TSR_HFSPlusJournalClusters::Class,
    &TSL_HFSBTreeNodesArray::Class,         &TSR_HFSBTHeaderNodes::Class,         &TSR_HFSBTMapNodes::Class,
    &TSR_HFSBTCatalogNodes::Class,          &TSR_HFSBTCatalogIndexNodes::Class,   &TSR_HFSBTExtentsNodes::Class,
    &TSR_HFSBTExtentsIndexNodes::Class,     &TSR_HFSPlusBTCatalogNodes::Class,    &TSR_HFSPlusBTCatalogIndexNodes::Class,
    &TSR_HFSPlusBTCatalogRecords::Class,    &TSR_HFSPlusBTExtentsNodes::Class,    &TSR_HFSPlusBTExtentsIndexNodes::Class,
    &TSL_RAWFilesHFSFilesArray::Class,      &TSR_RawFileHFSFiles::Class,          &TSL_HFSQuickScanInfo::Class,
};

}  // namespace

void RegisterKWHFSScanResult() {
  for (const auto* c : HFSScanResultClasses) RegisterStaticClass(*c);
}

// Runs through the same list as the registration, so the two cannot drift apart.
void UnregisterKWHFSScanResult() {
  for (const auto* c : HFSScanResultClasses) UnregisterStaticClass(*c);
}

}  // namespace kw
