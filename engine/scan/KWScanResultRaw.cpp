// MFT records that matched a raw file type, and the quick-scan record of a volume's file system.
#include <string>

#include "engine/filesystems/KWSectorReader.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

const TStaticClass TSL_RAWFilesNTFSFilesArray::Class = {"TSL_RAWFilesNTFSFilesArray", CLSCD_RawFilesNTFSFilesArray, 0,
                                                        "NTFS Files Array", &TSL_Array::Class,
                                                        &CreateStaticObject<TSL_RAWFilesNTFSFilesArray>};
const TStaticClass TSR_RawFileNTFSFiles::Class = {"TSR_RawFileNTFSFiles", CLSCD_RawFilesNTFSFiles, 0, "NTFS Files",
                                                  &TSR_Nodes::Class, &CreateStaticObject<TSR_RawFileNTFSFiles>};
// The element size must be that of the record AddRecord appends, because WriteItem casts stored
// items straight back to that type.
const TSL_ArrayClass TSL_RAWFilesNTFSFilesArray::ArrayClass = {
    &TSL_RAWFilesNTFSFilesArray::Class, sizeof(TRAWFileNTFSFileRecord), &TSL_RAWFilesNTFSFilesArray::ExchangeRecords};

// Data must point to a TNTFSFileReader; the cast is unchecked. One record is appended per call
// even if no stream qualifies, so every match stays in the list. Only the low word of the sector
// goes into the record.
void TSL_RAWFilesNTFSFilesArray::AddRecord(TSector ASector, Cardinal, const void* Data) {
  const auto& reader = *static_cast<const TNTFSFileReader*>(Data);
  // 0xFFFFFFFF stands for "no first cluster" and stays when the walk below finds nothing.
  TRAWFileNTFSFileRecord r{SectorLowWord(ASector), reader.ClustSize(), 0xFFFFFFFFu};
  // The unnamed stream's piece at VCN 0; alternate streams never count.
  reader.ForEachStream([&](const TNTFSReaderDataStream& d) {
    // A resident stream keeps its data inside the MFT record and has no cluster to note. A piece
    // with StartVCN above 0 continues a stream, so its first run is not where the file begins. The
    // empty test must come before front() is called below.
    if ((d.Flags & (NTFS_DATA_STREAM_RESIDENT | NTFS_DATA_STREAM_ATTRLIST)) || d.StartVCN != 0 || !d.Name.empty() ||
        d.RunList.empty())
      return true;
    r.FirstLCN = d.RunList.front().LCN;
    return false;
  });
  Append(r);
}

namespace {

// The value is taken at 64 bits, so sectors past 2^32 print in full. Name is written unescaped and
// must be a valid element name.
std::string Line(const char* Name, unsigned long long Value) {
  return std::string("<") + Name + ">" + std::to_string(Value) + "</" + Name + ">";
}

}  // namespace

// The sector comes from ScanResultFindItemSector, not from the record, which holds only its low
// word. A file without a known first cluster shows first_lcn as 4294967295.
void TSR_RawFileNTFSFiles::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  const auto& r = *static_cast<const TRAWFileNTFSFileRecord*>(Item.ItemsArray->GetItems(Item.ItemIndex));
  Report.WriteLn("<NTFileRec>");
  Report.WriteLn(Line("sector", ScanResultFindItemSector(Item)));
  Report.WriteLn(Line("clust_size", r.ClustSize));
  Report.WriteLn(Line("first_lcn", r.FirstLCN));
  Report.WriteLn("</NTFileRec>");
}

// Compares a single position with a whole run, so a tree of TRunListNode can be searched for the
// run that covers it. The run is half open: with Value 100 and Size 8, positions 100 to 107 give 0
// and 108 gives 1.
int TRunListSearchNode::Compare(const TAVLNode& Other) const {
  const auto& run = static_cast<const TRunListNode&>(Other);
  if (Value < run.Value) return -1;
  if (Value >= static_cast<Cardinal>(run.Value + run.Size)) return 1;
  return 0;
}

// Returns whole sectors, so the buffer may be longer than ByteCount: 1000 bytes at 512 per sector
// give 2 sectors, 1024 bytes. A zero sector size or a zero ByteCount gives an empty buffer without
// a read.
std::vector<Byte> ReadRecordSectors(TStream64& Stream, TSector ASector, Cardinal ABytesPerSector, Cardinal ByteCount) {
  if (ABytesPerSector == 0) return {};
  // Widened to 64 bits first, since rounding up a ByteCount close to 2^32 would wrap in 32 bits.
  const UInt64 n = (UInt64{ByteCount} + ABytesPerSector - 1) / ABytesPerSector;
  std::vector<Byte> buffer(static_cast<size_t>(n * ABytesPerSector), 0);
  if (n > 0)
    // Without a cancel flag the read always ends, unreadable sectors as zeros.
    (void)ReadSectors(Stream, ASector, ABytesPerSector, static_cast<Cardinal>(n), buffer.data(), BAD_SECTOR_READ_REPEAT,
                      nullptr);
  return buffer;
}

// No count of Values is stored, so changing the size of that array changes the stream layout.
void StreamWrite_QSInfo(TStream& Stream, const TQSFileSystemInfo& QSInfo) {
  StreamWriteInteger(Stream, static_cast<Integer>(QSInfo.FileSystem));
  for (Cardinal v : QSInfo.Values) StreamWriteInteger(Stream, v);
}

void StreamRead_QSInfo(TStream& Stream, TQSFileSystemInfo& QSInfo) {
  // Just the low byte is kept and its range is not checked here; WriteReport_QSInfo copes with a
  // value that has no name.
  QSInfo.FileSystem = static_cast<TQSFileSystem>(static_cast<Byte>(StreamReadInteger(Stream)));
  for (Cardinal& v : QSInfo.Values) v = static_cast<Cardinal>(StreamReadInteger(Stream));
}

void StreamWrite_NTFSBootRecord(TStream& Stream, const TNTFSBootRecord_& Boot) {
  StreamWriteInteger(Stream, Boot.Sector);
  StreamWriteByte(Stream, Boot.SectPerCluster);
  StreamWriteInt64(Stream, Boot.TotalSectors);
  StreamWriteInt64(Stream, Boot.MFT_LCN);
  StreamWriteInt64(Stream, Boot.MFTMirr_LCN);
  StreamWriteInteger(Stream, Boot.ClustPerFileRec);
  StreamWriteInteger(Stream, Boot.ClustPerIndxBlock);
  StreamWriteInt64(Stream, Boot.SerialNumber);
}

// Reads the fields in the order and widths StreamWrite_NTFSBootRecord uses; a change to one needs
// the same change in the other.
TNTFSBootRecord_ StreamRead_NTFSBootRecord(TStream& Stream) {
  TNTFSBootRecord_ B{};
  B.Sector = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.SectPerCluster = StreamReadByte(Stream);
  B.TotalSectors = StreamReadInt64(Stream);
  B.MFT_LCN = StreamReadInt64(Stream);
  B.MFTMirr_LCN = StreamReadInt64(Stream);
  B.ClustPerFileRec = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.ClustPerIndxBlock = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.SerialNumber = StreamReadInt64(Stream);
  return B;
}

void StreamWrite_FATBootRecord(TStream& Stream, const TFATBootRecord& Boot) {
  StreamWriteInteger(Stream, Boot.Sector);
  StreamWriteByte(Stream, Boot.SectPerCluster);
  StreamWriteWord(Stream, Boot.ReservedSectors);
  StreamWriteInteger(Stream, Boot.Root);
  StreamWriteInteger(Stream, Boot.SectorsPerFAT);
  StreamWriteByte(Stream, Boot.NofFAT);
  StreamWriteInteger(Stream, Boot.SectorsCnt);
  StreamWriteInteger(Stream, Boot.SerialNumber);
}

// The counterpart of StreamWrite_FATBootRecord, again field by field, so the padding of the
// structure never reaches the stream.
TFATBootRecord StreamRead_FATBootRecord(TStream& Stream) {
  TFATBootRecord B{};
  B.Sector = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.SectPerCluster = StreamReadByte(Stream);
  B.ReservedSectors = StreamReadWord(Stream);
  B.Root = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.SectorsPerFAT = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.NofFAT = StreamReadByte(Stream);
  B.SectorsCnt = static_cast<Cardinal>(StreamReadInteger(Stream));
  B.SerialNumber = static_cast<Cardinal>(StreamReadInteger(Stream));
  return B;
}

void WriteReport_QSInfo(TStaticReport& Report, const TQSFileSystemInfo& QSInfo) {
  // Indexed by the FileSystem value, so the order here must follow the enumeration.
  static const char* const kNames[] = {"NTFS", "FAT 32", "FAT 16", "FAT 12", "Adapter"};
  auto q = QSInfo;
  Report.WriteLn("<quickScanInfo>");
  // A value read from a stream may lie past the last name; the element is then left out.
  if (q.FileSystem <= qsfsAdapter)
    Report.WriteLn(std::string("<fileSystem>") + kNames[q.FileSystem] + "</fileSystem>");
  if (q.FileSystem == qsfsNTFS) {
    Report.WriteLn(Line("ntfsZLCN", q.ntfsZeroLCN()));
    Report.WriteLn(Line("ntfsSPC", q.ntfsSPC()));
    Report.WriteLn(Line("ntfsClusters", q.ntfsTotalClusters()));
  } else if (q.FileSystem == qsfsFAT32 || q.FileSystem == qsfsFAT16 || q.FileSystem == qsfsFAT12) {
    Report.WriteLn(Line("fatSC", q.fatSecondCluster()));
    Report.WriteLn(Line("fatSPC", q.fatSPC()));
    Report.WriteLn(Line("fatFF", q.fatFirstFAT()));
    Report.WriteLn(Line("fatSF", q.fatSecondFAT()));
    // FAT entries, the two reserved ones included.
    Report.WriteLn(Line("fatClusters", UInt64{q.fatTotalClusters()} + 2));
    Report.WriteLn(Line("fatFATSize", q.fatFATSize()));
    // FAT32 keeps its root folder in a cluster chain, so a cluster number locates it; on FAT12 and
    // FAT16 the root has a fixed place of its own.
    if (q.FileSystem == qsfsFAT32) Report.WriteLn(Line("fatRootCluster", q.fat32RootCluster()));
    else Report.WriteLn(Line("fatRootOffset", q.fatRootOffset()));
  }
  Report.WriteLn("</quickScanInfo>");
}

}  // namespace kw
