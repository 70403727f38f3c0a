// The NTFS system-file list: system files' MFT records with their extension records merged.
#include <algorithm>
#include <memory>
#include <string>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// Collects NTFS system files from their MFT records, saves and reloads them, and prints them as
// XML. AddRecord parses the base record, finds further records through the attribute list, merges
// those that truly belong to it and copies the result into one item. Saved streams carry just the
// low 32 bits of a sector, so OnHighRunsLoaded must run after LoadFromStream, once GetSector can
// return full sector numbers, to rebuild the upper half for resident data. WriteItem then reads
// the finished items without changing them.
const TStaticClass TSL_NTFSSysFilesArray::Class = {"TSL_NTFSSysFilesArray", CLSCD_NTFSSysFilesArray, 0,
                                                   "NTFS System Files array", &TSL_Array::Class,
                                                   &CreateStaticObject<TSL_NTFSSysFilesArray>};
const TStaticClass TSR_NTFSSysFiles::Class = {"TSR_NTFSSysFiles", CLSCD_NTFSSysFiles, 0, "NTFS Sytem Files",
                                              &TSR_Nodes::Class, &CreateStaticObject<TSR_NTFSSysFiles>};

namespace {

// Reads the record's allocated size, a little-endian field at offset 0x1C. The buffer must hold at
// least 32 bytes.
Cardinal RecordSize(const void* Record) {
  const auto* d = static_cast<const Byte*>(Record);
  return static_cast<Cardinal>(d[0x1C]) | static_cast<Cardinal>(d[0x1D]) << 8 | static_cast<Cardinal>(d[0x1E]) << 16 |
         static_cast<Cardinal>(d[0x1F]) << 24;
}

// Sectors per cluster from the first stream whose size and VCN span divide into a power of two.
Cardinal EstimateClusterSize(const std::vector<TNTFSReaderDataStream>& Streams, Cardinal BytesPerSector) {
  // Takes the first stream that gives a believable answer. With 512-byte sectors, a size of
  // 1048576 bytes is 2048 sectors; a last VCN of 255 means 256 clusters, so the result is 8
  // sectors per cluster.
  for (const auto& s : Streams) {
    if (s.Flags & (NTFS_DATA_STREAM_RESIDENT | NTFS_DATA_STREAM_CORRUPTED | NTFS_DATA_STREAM_ATTRLIST)) continue;
    if (BytesPerSector == 0) return 0;
    const UInt64 q = static_cast<UInt64>(s.RealSize()) / BytesPerSector;
    const UInt64 n = UInt64{s.LastVCN} + 1;  // a last VCN of -1 gives no estimate
    // Guards the division below. A last VCN of -1 becomes 0 here if the field is 64 bits wide and
    // 2^32 if it is 32 bits wide, and both are turned away.
    if (n == 0 || n > 0xFFFFFFFFull) continue;
    const UInt64 e = q / n;
    // The quotient must be exact and a power of two from 1 to 128. The bit test passes 8, as 8 & 7
    // is 0, and rejects 6, as 6 & 5 is 4.
    if (q % n == 0 && e >= 1 && e <= 128 && (e & (e - 1)) == 0) return static_cast<Cardinal>(e);
  }
  // Zero means unknown, the same value that AddRecord treats as a missing cluster size.
  return 0;
}

}  // namespace

const TSL_ArrayClass TSL_NTFSSysFilesArray::ArrayClass = {&TSL_NTFSSysFilesArray::Class, sizeof(TNTFSSysFile),
                                                          &TSL_NTFSSysFilesArray::ExchangeRecords};

// Data points to a TNTFSSysFileAddRecord here, not to raw sector bytes; the record itself is in
// its Buffer. DiskStream and pCancel may be null: without a stream no extension records are looked
// up.
void TSL_NTFSSysFilesArray::AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  CheckRoomForOneMore();
  const auto& add = *static_cast<const TNTFSSysFileAddRecord*>(Data);
  TNTFSSysFile rec;
  rec.Sector = SectorLowWord(ASector);
  bool allocated = true;
  auto reader = std::make_unique<TNTFSFileReader>();
  reader->InitFromValidNTFSFileRecord(ASector, ABytesPerSector, add.Buffer, RecordSize(add.Buffer), &rec.AttrList,
                                      allocated, false);
  const std::u16string upper = WideUpperCase(reader->Name());
  // These two keep their data size rather than their allocated size.
  const bool dataSized = upper == u"$BITMAP" || upper == u"$BADCLUS";
  // The name is known only after a first parse, yet it decides how sizes are to be taken. For
  // these two files the record is therefore parsed again with a fresh reader, and the attribute
  // list from the first pass is dropped. The changed flag also applies to the extension records
  // read later.
  if (dataSized) {
    allocated = false;
    rec.AttrList.clear();
    reader = std::make_unique<TNTFSFileReader>();
    reader->InitFromValidNTFSFileRecord(ASector, ABytesPerSector, add.Buffer, RecordSize(add.Buffer), &rec.AttrList,
                                        allocated, false);
  }
  Cardinal self = reader->SelfNo();
  // Record number 0 is either the real number of the first MFT record or a sign that none was
  // stored, so the name decides. If the name is not known either, self becomes 0xFFFFFFFF, which
  // turns off the extension search below, and the reader keeps its 0.
  if (self == 0) {
    self = static_cast<Cardinal>(GetSystemFileNumber(upper));
    if (self != 0xFFFFFFFFu) reader->SetSelfNo(self);
  }
  // A missing stream, a zero sector size or a negative stream size all give 0, and then every
  // extension candidate fails the range check.
  const UInt64 deviceSectors =
      add.DiskStream && ABytesPerSector ? static_cast<UInt64>(std::max<Int64>(add.DiskStream->GetSize(), 0)) / ABytesPerSector : 0;
  if (!rec.AttrList.empty() && self != 0xFFFFFFFFu && add.DiskStream) {
    // Extension records are located by their distance from this one. If record 3 lies at sector
    // 1006 and records take 2 sectors, record 24 is expected at 1006 + 2 * 21 = 1048.
    const Cardinal recordSectors = reader->FileRecSize();
    std::vector<TSector> sectors;
    for (const auto& a : rec.AttrList) {
      // Attributes held in the base record itself are already in the reader.
      if (a.FileRef == self) continue;
      // Records lie contiguously; one before the first sector of the disk is none.
      const Int64 s = Int64(ASector) + Int64(recordSectors) * (Int64(a.FileRef) - Int64(self));
      // The whole record must fit on the device, not just its first sector. The sign is tested
      // first because a negative s would turn into a huge unsigned number.
      if (s < 0 || UInt64(s) + recordSectors > deviceSectors) continue;
      // Several attributes can name the same extension record; without this test it would be read
      // and merged once for each.
      if (std::find(sectors.begin(), sectors.end(), TSector(s)) == sectors.end()) sectors.push_back(TSector(s));
    }
    for (TSector s : sectors) {
      // Cancelling stops further reads, but the item is still added with what has been merged so
      // far.
      if (add.pCancel && *add.pCancel) break;
      TNTFSFileReader ext;
      // The sector is computed, so what lies there may belong to another file. It is merged only
      // if its base reference matches both this file's number and its sequence number.
      if (ext.InitFromStream(s, ABytesPerSector, *add.DiskStream, nullptr, allocated, add.pCancel, false) &&
          ext.BASE_Seq() == reader->SeqNumber() && ext.BASE_File() == self)
        reader->AddExtendedRecord(ext);
    }
  }
  // Taken after the merge, so that runs held in extension records can be included.
  rec.INDX_buffers = reader->GetIndexBuffersRunList();
  // An unknown cluster size is passed as 128 sectors, the largest value EstimateClusterSize would
  // accept. This does not set rec.ClustSize.
  reader->CustomizeDataStreams(static_cast<Cardinal>(deviceSectors), reader->ClustSize() ? reader->ClustSize() : 128,
                               ABytesPerSector);
  rec.FileName = WideToUtf8(reader->Name());
  rec.SequenceNumber = reader->SeqNumber();
  rec.SectPerFile = reader->FileRecSize();
  rec.Flags = static_cast<Word>(reader->Flags());
  rec.ClustSize = reader->ClustSize();
  rec.Self_number = reader->SelfNo();
  rec.DataStreams = reader->Streams();
  // Has to wait until the streams are final. The two data-sized files are left out because their
  // sizes need not be a whole number of clusters, which the estimate relies on.
  if (!dataSized && rec.ClustSize == 0) rec.ClustSize = EstimateClusterSize(rec.DataStreams, ABytesPerSector);
  FItems.push_back(std::move(rec));
}

// The field order is the file format and must match LoadFromStream. Each variable-length list is
// preceded by its count.
void TSL_NTFSSysFilesArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  for (const auto& f : FItems) {
    StreamWriteInteger(Stream, f.Sector);
    StreamWriteString(Stream, f.FileName);
    StreamWriteWord(Stream, f.SequenceNumber);
    StreamWriteByte(Stream, f.SectPerFile);
    StreamWriteWord(Stream, f.Flags);
    StreamWriteInteger(Stream, f.ClustSize);
    StreamWriteInteger(Stream, f.Self_number);
    StreamWriteInteger(Stream, static_cast<Integer>(f.AttrList.size()));
    // Type and file reference are the only fields saved; after loading, the rest of an attribute
    // is zero.
    for (const auto& a : f.AttrList) {
      StreamWriteInteger(Stream, a.AttrType);
      StreamWriteInteger(Stream, a.FileRef);
    }
    StreamWriteInteger(Stream, static_cast<Integer>(f.DataStreams.size()));
    for (const auto& d : f.DataStreams) {
      // A stream with a nonzero upper sector half is written from a copy with that half cleared.
      // The stored item stays untouched, and OnHighRunsLoaded works the half out again for
      // resident streams.
      if (d.SectorHigh == 0) {
        StreamWriteReaderDataStream(Stream, d);
        continue;
      }
      TNTFSReaderDataStream low = d;
      low.SectorHigh = 0;
      StreamWriteReaderDataStream(Stream, low);
    }
    StreamWriteRunList(Stream, f.INDX_buffers);
  }
}

void TSL_NTFSSysFilesArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  std::vector<TNTFSSysFile> items(n);
  // Counts from the stream only bound loops of reads, so a false count ends in a read error, never a
  // large allocation.
  auto count = [&] {
    const Integer c = StreamReadInteger(Stream);
    // A negative count would otherwise just skip its loop, and the reads after it would go on from
    // a damaged position.
    if (c < 0) throw EStreamError("Read Error");
    return c;
  };
  for (auto& f : items) {
    f.Sector = static_cast<Cardinal>(StreamReadInteger(Stream));
    f.FileName = StreamReadString(Stream);
    f.SequenceNumber = StreamReadWord(Stream);
    f.SectPerFile = StreamReadByte(Stream);
    f.Flags = StreamReadWord(Stream);
    f.ClustSize = static_cast<Cardinal>(StreamReadInteger(Stream));
    f.Self_number = static_cast<Cardinal>(StreamReadInteger(Stream));
    // The count is read once, in the loop header, and so comes off the stream before the first
    // entry.
    for (Integer i = 0, c = count(); i < c; ++i) {
      TNTFSFileAttr a{};
      a.AttrType = static_cast<Cardinal>(StreamReadInteger(Stream));
      a.FileRef = static_cast<Cardinal>(StreamReadInteger(Stream));
      f.AttrList.push_back(a);
    }
    for (Integer i = 0, c = count(); i < c; ++i) {
      TNTFSReaderDataStream d;
      StreamReadReaderDataStream(Stream, d);
      f.DataStreams.push_back(std::move(d));
    }
    StreamReadRunList(Stream, f.INDX_buffers);
  }
  // Replaces the list only after every item has been read; an exception before this point leaves
  // FItems as it was.
  FItems = std::move(items);
}

// Relies on GetSector returning the full 64-bit sector of each record.
void TSL_NTFSSysFilesArray::OnHighRunsLoaded() {
  for (Integer i = 0, n = GetCount(); i < n; ++i) {
    const TSector record = GetSector(i);
    for (auto& d : FItems[static_cast<size_t>(i)].DataStreams) {
      // A non-resident stream is located by its run list, so there is no data sector to repair.
      if (!d.Resident()) continue;
      // Past the record's low word within the record, or wrapped past a multiple of 2^32 after it.
      const Cardinal low = SectorLowWord(d.Sector());
      // Resident data lies inside its own record, so a low word smaller than the record's means
      // that a 2^32 boundary was crossed. For a record at 0x1FFFFFFFE, a low word of 0xFFFFFFFF
      // keeps the upper half at 1, while a low word of 0 raises it to 2.
      const TSector high = (record >> 32) + (low < SectorLowWord(record) ? 1 : 0);
      d.SetResident(d.ResOffs(), high << 32 | low, d.ResSize());
    }
  }
}

namespace {

// Value is inserted as it stands, so free text must go through XMLValidateStr first, as the names
// in WriteItem do.
std::string Line(const char* Name, const std::string& Value) {
  return std::string("<") + Name + ">" + Value + "</" + Name + ">";
}

// Writes just the run elements; the caller supplies the enclosing element, which differs between
// data streams and index buffers.
void WriteRuns(TStaticReport& Report, const TRunList& Runs) {
  for (const auto& run : Runs) {
    Report.WriteLn("<run>");
    Report.WriteLn(Line("lcn", std::to_string(run.LCN)));
    Report.WriteLn(Line("size", std::to_string(run.Size)));
    Report.WriteLn("</run>");
  }
}

}  // namespace

void TSR_NTFSSysFiles::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& f = *static_cast<const TNTFSSysFile*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<NTFSSysFile>");
  Report.WriteLn(Line("sector", std::to_string(ScanResultFindItemSector(Item))));
  // The file name is kept as UTF-8 and must be widened for XMLValidateStr, whereas stream names
  // are passed on directly.
  Report.WriteLn(Line("name", TStaticReport::XMLValidateStr(Utf8ToWide(f.FileName))));
  Report.WriteLn(Line("sequence_no", std::to_string(f.SequenceNumber)));
  Report.WriteLn(Line("clust_size", std::to_string(f.ClustSize)));
  // Counted in sectors, not bytes.
  Report.WriteLn(Line("rec_size", std::to_string(f.SectPerFile)));
  Report.WriteLn(Line("mft_no", std::to_string(f.Self_number)));
  if (!f.AttrList.empty()) {
    Report.WriteLn("<attrlist>");
    for (const auto& a : f.AttrList) {
      Report.WriteLn("<attr>");
      Report.WriteLn(Line("attr_type", std::to_string(a.AttrType)));
      Report.WriteLn(Line("attr_rec", std::to_string(a.FileRef)));
      Report.WriteLn("</attr>");
    }
    Report.WriteLn("</attrlist>");
  }
  if (!f.DataStreams.empty()) {
    Report.WriteLn("<datastreams>");
    for (const auto& d : f.DataStreams) {
      Report.WriteLn("<stream>");
      // The main data stream of a file has no name, so a missing name element is normal.
      if (!d.Name.empty()) Report.WriteLn(Line("name", TStaticReport::XMLValidateStr(d.Name)));
      // Resident data sits in the record itself and has no clusters, so its size is all that is
      // printed; VCNs and runs apply to the other branch.
      if (d.Resident()) {
        Report.WriteLn(Line("resident_size", std::to_string(d.ResSize())));
      } else {
        Report.WriteLn(Line("nonresident_size", std::to_string(d.RealSize())));
        Report.WriteLn(Line("start_vcn", std::to_string(d.StartVCN)));
        Report.WriteLn(Line("last_vcn", std::to_string(d.LastVCN)));
        Report.WriteLn("<runlist>");
        WriteRuns(Report, d.RunList);
        Report.WriteLn("</runlist>");
      }
      Report.WriteLn("</stream>");
    }
    Report.WriteLn("</datastreams>");
  }
  if (!f.INDX_buffers.empty()) {
    Report.WriteLn("<indx>");
    WriteRuns(Report, f.INDX_buffers);
    Report.WriteLn("</indx>");
  }
  Report.WriteLn("</NTFSSysFile>");
}

}  // namespace kw
