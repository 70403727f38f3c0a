// NTFS structure lists: $UpCase sectors, $LogFile pages and index buffers found by the scan.
#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// Turns NTFS structures met during a scan into compact list items and prints those items as XML.
// An AddRecord method decodes raw on-disk bytes at fixed offsets, keeps the low 32 bits of the
// sector and stores the item; the matching WriteItem later fetches it by index and asks
// ScanResultFindItemSector for the sector to print. Items of plain numbers go through Append,
// while folder items carry a run list, so that array fills FItems itself and adds its own save and
// load steps. The static descriptors tie each class to its parent and its factory.
const TStaticClass TSL_UpCaseTablesArray::Class = {"TSL_UpCaseTablesArray", CLSCD_UpCaseTablesArray, 0,
                                                   "$UpCase Tables array", &TSL_Array::Class,
                                                   &CreateStaticObject<TSL_UpCaseTablesArray>};
const TStaticClass TSR_UpCaseTables::Class = {"TSR_UpCaseTables", CLSCD_UpCaseTables, 0, "$UpCase Tables",
                                              &TSR_Nodes::Class, &CreateStaticObject<TSR_UpCaseTables>};
const TStaticClass TSL_LogRecordsArray::Class = {"TSL_LogRecordsArray", CLSCD_LogRecordsArray, 0,
                                                 "$LogFile Records array", &TSL_Array::Class,
                                                 &CreateStaticObject<TSL_LogRecordsArray>};
const TStaticClass TSR_RCRDRecords::Class = {"TSR_RCRDRecords", CLSCD_RCRDRecords, 0, "$RCRD Records",
                                             &TSR_Nodes::Class, &CreateStaticObject<TSR_RCRDRecords>};
const TStaticClass TSR_RSTRRecords::Class = {"TSR_RSTRRecords", CLSCD_RSTRRecords, 0, "$RSTR Records",
                                             &TSR_RCRDRecords::Class, &CreateStaticObject<TSR_RSTRRecords>};
const TStaticClass TSL_INDXArray::Class = {"TSL_INDXArray", CLSCD_INDXArray, 0, "$INDX array", &TSL_Array::Class,
                                           &CreateStaticObject<TSL_INDXArray>};
const TStaticClass TSR_INDXRecords::Class = {"TSR_INDXRecords", CLSCD_INDXRecords, 0, "$INDX Buffers",
                                             &TSR_Nodes::Class, &CreateStaticObject<TSR_INDXRecords>};

const TStaticClass TSL_NTFSFoldersArray::Class = {"TSL_NTFSFoldersArray", CLSCD_NTFSFoldersArray, 0,
                                                  "NTFS Folders array", &TSL_Array::Class,
                                                  &CreateStaticObject<TSL_NTFSFoldersArray>};
const TStaticClass TSR_NTFSFolders::Class = {"TSR_NTFSFolders", CLSCD_NTFSFolders, 0, "NTFS Folders",
                                             &TSR_Nodes::Class, &CreateStaticObject<TSR_NTFSFolders>};

// The sizeof must name the same struct that AddRecord stores and WriteItem casts back to, because
// GetItems hands out an untyped pointer.
const TSL_ArrayClass TSL_UpCaseTablesArray::ArrayClass = {&TSL_UpCaseTablesArray::Class, sizeof(TUpCaseSector),
                                                          &TSL_UpCaseTablesArray::ExchangeRecords};
const TSL_ArrayClass TSL_LogRecordsArray::ArrayClass = {&TSL_LogRecordsArray::Class, sizeof(TLogFileSector),
                                                        &TSL_LogRecordsArray::ExchangeRecords};
const TSL_ArrayClass TSL_INDXArray::ArrayClass = {&TSL_INDXArray::Class, sizeof(TINDXPointer),
                                                  &TSL_INDXArray::ExchangeRecords};

const TSL_ArrayClass TSL_NTFSFoldersArray::ArrayClass = {&TSL_NTFSFoldersArray::Class, sizeof(TNTFSFolder),
                                                         &TSL_NTFSFoldersArray::ExchangeRecords};

namespace {

// Builds the value byte by byte, so neither alignment nor host byte order matters: bytes 34 12
// give 0x1234. There is no bounds check; the caller must know that Offset + 1 is readable.
Word Le16(const Byte* P, size_t Offset) { return static_cast<Word>(P[Offset] | (P[Offset + 1] << 8)); }
// Each byte is widened to Cardinal before the shift. Left as int, a top byte of 0x80 or more would
// be shifted into the sign bit.
Cardinal Le32(const Byte* P, size_t Offset) {
  return static_cast<Cardinal>(P[Offset]) | static_cast<Cardinal>(P[Offset + 1]) << 8 |
         static_cast<Cardinal>(P[Offset + 2]) << 16 | static_cast<Cardinal>(P[Offset + 3]) << 24;
}

// Value is a number, so nothing here needs XML escaping. Name goes into both tags unchanged.
std::string Line(const char* Name, unsigned long long Value) {
  return std::string("<") + Name + ">" + std::to_string(Value) + "</" + Name + ">";
}

}  // namespace

// Looks at exactly 512 bytes whatever the sector size, so Data must hold at least that many.
void TSL_UpCaseTablesArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  Integer index = 0;
  // A sector that is not recognised is still listed, with table 0. The reset discards whatever the
  // failed call may have left in index.
  if (!RecognizeUpCaseSector(std::span<const Byte>(static_cast<const Byte*>(Data), 512), index)) index = 0;
  Append({SectorLowWord(ASector), static_cast<Word>(index)});
}

void TSL_LogRecordsArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  const auto* d = static_cast<const Byte*>(Data);
  TLogFileSector r{};
  r.Sector = SectorLowWord(ASector);
  // The update sequence count at offset 6 covers the sequence number itself plus one entry per 512
  // bytes, hence the minus one. A count of 9 means 8 * 512 = 4096 bytes, which is 8 sectors of 512
  // bytes or 1 sector of 4096.
  const Cardinal usaCount = Le16(d, 6);
  // A zero sector size never passes the page tests; should one slip through, it counts as nothing.
  r.SectorsCnt = ABytesPerSector ? static_cast<Byte>((usaCount - 1u) * 512u / ABytesPerSector) : 0;
  // AllocSize is worked out for restart pages alone; for other pages it keeps the zero from the
  // initialiser.
  if (std::equal(d, d + 4, "RSTR") && ABytesPerSector) {
    // The restart area and its file size field must lie inside the first sector.
    const Cardinal area = Le16(d, 0x18);
    // The four bytes read start at area + 0x18 and end at area + 0x1C. The largest offset accepted
    // is therefore 484, whose field ends exactly at byte 512.
    if (area + 0x1C <= 512) {
      const UInt64 size = Le32(d, area + 0x18);
      // Rounds the byte size up to whole sectors: 4097 bytes with 512-byte sectors give 4608 / 512
      // = 9. The sum is done in 64 bits so that a size near 2^32 cannot wrap.
      r.AllocSize = static_cast<Cardinal>((size + ABytesPerSector - 1) / ABytesPerSector);
    }
  }
  Append(r);
}

// Finds the folder an index buffer belongs to by letting its entries vote with the parent
// reference in their file names. Data must reach as far as the smaller of the two header lengths
// plus 24, since the walk reads up to there.
void TSL_INDXArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  const auto* d = static_cast<const Byte*>(Data);
  TINDXPointer r{};
  r.Sector = SectorLowWord(ASector);
  // The lengths in the index header count from offset 24, where that header starts, so 24 is added
  // to get a size from the start of the buffer: 4072 + 24 = 4096.
  r.Size = Le32(d, 0x20) + 24;
  r.vcn = Le32(d, 0x10);
  // The budget is the stated index length; every entry read must also lie inside that length and
  // inside the buffer's own allocated size, whichever ends first.
  const UInt64 limit = std::min<UInt64>(UInt64{Le32(d, 0x1C)} + 24, UInt64{Le32(d, 0x20)} + 24);
  std::vector<std::pair<Cardinal, Integer>> votes;
  UInt64 budget = UInt64{Le32(d, 0x1C)} + 24;
  UInt64 entry = 24 + UInt64{Le16(d, 0x18)};
  // 82 bytes are the 16-byte entry header plus the 66 fixed bytes of a file name attribute.
  // Testing for them first keeps the reads of length, flags and parent inside the limit.
  while (budget > 24 && entry + 82 <= limit) {
    const Word length = Le16(d, static_cast<size_t>(entry) + 8);
    // A length below 82 ends the walk. This also covers zero, which would leave both entry and
    // budget unchanged and loop forever.
    if (length < 82 || entry + length > limit) break;
    // Flag 0x02 marks the last entry of a node, which carries no file name and so has no parent to
    // count.
    if (d[entry + 12] & 0x02) break;
    const Cardinal parent = Le32(d, static_cast<size_t>(entry) + 16);
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& V) { return V.first == parent; });
    if (it == votes.end()) votes.push_back({parent, 1});
    else ++it->second;
    // The budget is unsigned, so the subtraction is capped at what is left; going below zero would
    // wrap to a huge value and keep the loop running.
    budget -= std::min<UInt64>(budget, length);
    entry += length;
  }
  Integer best = 0;
  // The strict comparison lets the parent seen first win a tie. Parents 5, 9, 5 give the votes 5:2
  // and 9:1, so Prior becomes 5; with no usable entry Prior stays 0.
  for (const auto& [value, count] : votes)
    if (count > best) {
      best = count;
      r.Prior = value;
    }
  Append(r);
}

void TSL_NTFSFoldersArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  // The item is pushed straight into FItems below, so the room check is made here, before any
  // parsing work.
  CheckRoomForOneMore();
  const auto* d = static_cast<const Byte*>(Data);
  TNTFSFileReader reader;
  // The record must already have passed validation. Its allocated size is read from offset 0x1C,
  // and the null argument means no attribute list is collected.
  reader.InitFromValidNTFSFileRecord(ASector, ABytesPerSector, Data, Le32(d, 0x1C), nullptr, false, false);
  FItems.push_back({SectorLowWord(ASector), reader.ClustSize(), reader.SelfNo(), reader.GetIndexBuffersRunList()});
}

// Writes the base part, then a 16-bit count, then the items. LoadFromStream reads the same fields
// in the same order, so the two must be changed together.
void TSL_NTFSFoldersArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  // Checked before the count is narrowed to a Word, but after the base part is written, so a throw
  // leaves a partly written stream.
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  for (const auto& f : FItems) {
    StreamWriteInteger(Stream, static_cast<Integer>(f.Sector));
    StreamWriteInteger(Stream, static_cast<Integer>(f.ClustSize));
    StreamWriteInteger(Stream, static_cast<Integer>(f.Self_number));
    StreamWriteRunList(Stream, f.INDX_buffers);
  }
}

void TSL_NTFSFoldersArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  // Items are read into a local vector and moved into FItems at the end, so a failed read leaves
  // the earlier FItems in place. The 16-bit count limits this allocation to 65535 items.
  std::vector<TNTFSFolder> items(n);
  for (auto& f : items) {
    f.Sector = static_cast<Cardinal>(StreamReadInteger(Stream));
    f.ClustSize = static_cast<Cardinal>(StreamReadInteger(Stream));
    f.Self_number = static_cast<Cardinal>(StreamReadInteger(Stream));
    StreamReadRunList(Stream, f.INDX_buffers);
  }
  FItems = std::move(items);
}

void TSR_NTFSFolders::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  // The cast is unchecked: Item.ItemsArray must be an array of TNTFSFolder.
  const auto& f = *static_cast<const TNTFSFolder*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<NTFSFolder>");
  // The sector is asked from the find item because f.Sector holds just the low 32 bits.
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("clust_size", f.ClustSize));
  Report.WriteLn(Line("mft_no", f.Self_number));
  // A folder without index buffers gets no indx element at all, rather than an empty one.
  if (!f.INDX_buffers.empty()) {
    Report.WriteLn("<indx>");
    for (const auto& run : f.INDX_buffers) {
      Report.WriteLn("<run>");
      Report.WriteLn(Line("lcn", run.LCN));
      Report.WriteLn(Line("size", run.Size));
      Report.WriteLn("</run>");
    }
    Report.WriteLn("</indx>");
  }
  Report.WriteLn("</NTFSFolder>");
}

void TSR_UpCaseTables::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const TUpCaseSector*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<UpCaseTable>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  // A value of 0 is also what AddRecord stores for a sector it could not recognise.
  Report.WriteLn(Line("table", r.Table));
  Report.WriteLn("</UpCaseTable>");
}

// Prints both derived counts in sectors, not bytes. The alloc_size value is 0 for pages that are
// not restart pages.
void TSR_RCRDRecords::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const TLogFileSector*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<LogRecord>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("fixup_cnt", r.SectorsCnt));
  Report.WriteLn(Line("alloc_size", r.AllocSize));
  Report.WriteLn("</LogRecord>");
}

void TSR_INDXRecords::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const TINDXPointer*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<IndexRecord>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("size", r.Size));
  // This is the parent that won the vote in AddRecord, or 0 if no entry could be counted.
  Report.WriteLn(Line("prior", r.Prior));
  Report.WriteLn(Line("vcn", r.vcn));
  Report.WriteLn("</IndexRecord>");
}

}  // namespace kw
