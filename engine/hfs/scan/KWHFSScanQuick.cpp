// The HFS scan adapter's quick scan of a volume (its extents and catalog files, node by node) and its
// answer whether a partition holds an HFS or HFS+ volume.
#include <algorithm>
#include <cstring>

#include "engine/devices/KWFilesStreams.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/hfs/scan/KWHFSScanResult.h"

namespace kw {

namespace {

// Where a volume's header lies in the sector that holds its byte 1024.
size_t HeaderOffset(Cardinal BytesPerSector) { return BytesPerSector > 1024 ? 1024 : 0; }

// What ReadVolumeStart found. MDB and VH are both set when a wrapper's embedded header is valid
// too. Wrapper without VH means that the embedded header could not be read or did not pass. For a
// plain HFS volume Start stays 0, so its callers must supply the start themselves.
struct THFSVolumeStart {
  bool MDB = false;       // a valid master directory block at byte 1024
  bool Wrapper = false;   // it wraps an HFS+ volume
  bool VH = false;        // a valid volume header (the embedded one for a wrapper)
  THFSMasterDirectoryBlock Mdb{};  // raw
  THFSPlusVolumeHeader Vh{};       // raw
  UInt64 Start = 0;       // sector of the volume whose header is Vh (the embedded one for a wrapper)
  UInt64 Sectors = 0;     // the embedded volume's length, for a wrapper
};

// An empty result stands for a sector number beyond 32 bits. ReadVolumeStart needs no separate
// test for it, because its size check treats it like a short read.
std::vector<Byte> ReadHeaderSector(TStream64& Stream, UInt64 Sector, Cardinal BytesPerSector) {
  if (Sector > 0xFFFFFFFFull) return {};
  return ReadRecordSectors(Stream, Cardinal(Sector), BytesPerSector, BytesPerSector);
}

// Reads the master directory block or volume header of the volume starting at Start. An HFS wrapper's
// embedded volume starts at drAlBlSt + drAlBlkSiz / sector size x its first block, counted from Start.
THFSVolumeStart ReadVolumeStart(TStream64& Stream, UInt64 Start, Cardinal BytesPerSector, Int64 DeviceSize) {
  THFSVolumeStart v;
  const size_t off = HeaderOffset(BytesPerSector);
  // With 512-byte sectors this reads sector 2 at offset 0. With 4096-byte sectors it reads sector
  // 0, and the header lies at offset 1024 inside it.
  std::vector<Byte> s = ReadHeaderSector(Stream, Start + 1024 / BytesPerSector, BytesPerSector);
  if (s.size() < off + 512) return v;
  std::span<const Byte> header(s.data() + off, s.size() - off);
  // The master directory block is tried first because a wrapper starts with one, and only its
  // fields tell where the embedded HFS+ volume begins.
  if (IsHFSMDBValid(header, BytesPerSector, DeviceSize)) {
    v.MDB = true;
    std::memcpy(&v.Mdb, header.data(), sizeof v.Mdb);
    const Word embedded = BE16(&v.Mdb.drExFields.drEmbedSigWord);
    // A plain HFS volume ends here, with VH false and Start still 0.
    if (embedded != kHFSPlusSigWord && embedded != kHFSXSigWord) return v;
    v.Wrapper = true;
    // With 4096-byte blocks on 512-byte sectors spc is 8, so an embedded extent at block 10 with
    // drAlBlSt 16 starts 8 x 10 + 16 = 96 sectors after Start. The sum is made in 64 bits so that
    // it cannot wrap before ReadHeaderSector checks its range.
    const UInt64 spc = BE32(&v.Mdb.drAlBlkSiz) / BytesPerSector;
    v.Start = Start + spc * BE16(&v.Mdb.drExFields.drEmbedExtent.xdrStABN) + BE16(&v.Mdb.drAlBlSt);
    v.Sectors = spc * BE16(&v.Mdb.drExFields.drEmbedExtent.xdrNumABlks);
    s = ReadHeaderSector(Stream, v.Start + 1024 / BytesPerSector, BytesPerSector);
    if (s.size() < off + 512) return v;
    // The span has to be set again, because the assignment to s replaced the bytes it pointed to.
    header = std::span<const Byte>(s.data() + off, s.size() - off);
  } else {
    v.Start = Start;
  }
  // Reached with the header at Start or with the embedded one. The bytes are copied raw, and
  // callers swap the byte order in their own copy.
  if (IsHFSPlusVolumeHeaderValid(header, BytesPerSector, DeviceSize)) {
    v.VH = true;
    std::memcpy(&v.Vh, header.data(), sizeof v.Vh);
  }
  return v;
}

// Adds up in 64 bits and stops at 0xFFFFFFFF, so a damaged list with huge runs gives a large count
// and not a small wrapped one.
Cardinal RunListBlocks(const TRunList& Runs) {
  UInt64 n = 0;
  for (const auto& r : Runs) n += r.Size;
  return Cardinal(std::min<UInt64>(n, 0xFFFFFFFFull));
}

}  // namespace

// ---- Quick scan ----

bool THFSScanFSAdapter::QuickScanFile(TStream64& Stream, const TRunList& Blocks, Cardinal BytesPerSector,
                                      Int64 DeviceSize, Byte* Buffer, Integer BufferSize,
                                      const TEngineProgress& OnProgress, bool* Cancel, Int64& Done, Int64 Total) {
  // Steps through the file one sector at a time and offers RecognizeSector a window that begins at
  // each sector not skipped. FZC and FSPC must already describe the volume, since the stream maps
  // file positions to the disk with them. A false result means cancelled; unreadable places are
  // passed over.
  const Cardinal bps = BytesPerSector;
  const UInt64 sectors = UInt64(RunListBlocks(Blocks)) * FSPC;
  TKWRunListFileStream file(u"", 0, 0, 0, &Stream, false, FZC, FSPC, Blocks, TRunListHoles::None,
                            Int64(sectors * bps), bps);
  TBufferedReadStream64 cached(file, std::max<Integer>(BufferSize, Integer(NODE_WINDOW)));
  // The node window: what a read brings, zeros after it, so no test ever looks past it.
  const size_t window = std::max<size_t>(NODE_WINDOW, bps);
  // Stands in when the caller gives no buffer or one smaller than the window. It lives as long as
  // the loop, because buffer and context.pData point into it.
  std::vector<Byte> own;
  Byte* buffer = Buffer;
  if (!buffer || size_t(BufferSize) < window) {
    own.assign(window, 0);
    buffer = own.data();
  }
  std::memset(buffer, 0, window);
  TRecognitionContextData context;
  context.pData = buffer;
  // The size given is that of the whole window even when less was read near the end of the file;
  // the zeros behind the data make that valid.
  context.DataSizeInSectors = Integer(window / bps);
  context.DiskStream = &Stream;
  context.DiskStreamSectorsCnt = DeviceSize;
  bool cancel = Cancel && *Cancel;
  for (UInt64 i = 0; i < sectors && !cancel; ++i) {
    // A skipped sector is neither read nor tested, but it still counts in Done.
    if (FToSkipSectors > 0) {
      --FToSkipSectors;
    } else {
      const UInt64 pos = i * bps;
      const UInt64 left = sectors * bps - pos;
      // Reads FLastNodeSize bytes once that is set, otherwise the full window, and never past the
      // end of the file. With FLastNodeSize 4096 and only 512 bytes left, want is 512.
      const size_t want = size_t(std::min<UInt64>(FLastNodeSize ? std::max<Cardinal>(FLastNodeSize, bps) : window, left));
      cached.Seek64(Int64(pos), soFromBeginning);
      const Int64 got = cached.Read64(buffer, Int64(want));
      if (got == Int64(want)) {
        // Clears what an earlier, longer read left behind the new data, so that a test cannot mix
        // two nodes.
        if (want < window) std::memset(buffer + want, 0, window - want);
        // Results need the sector on the disk, which does not follow from pos alone when the file
        // is fragmented.
        const TSector sector = file.OffsetToSector(Int64(pos));
        context.DiskStreamSector = sector;
        if (RecognizeSector(sector, bps, context)) std::memset(buffer, 0, window);
      }
    }
    ++Done;
    if (OnProgress) OnProgress(EP_QUICK_SCAN_HFS_FILES, Total, Done, std::u16string(), cancel);
    // The flag works both ways: a cancel from the progress callback is passed on to the caller,
    // and one set by the caller during the scan is picked up here.
    if (Cancel) {
      if (cancel) *Cancel = true;
      cancel = *Cancel;
    }
  }
  return !cancel;
}

// Returns false when no usable volume is found or the scan is cancelled before it starts. Once a
// volume is found it returns true even if cancelled later, but then UsedSpace stays empty. The
// extents file must be scanned before the catalog, because it supplies the catalog's further runs
// in FCatRLs.
bool THFSScanFSAdapter::FileSystemScan(TStream64& Stream, Int64 SectorsCnt, Integer BytesPerSector, Byte* Buffer,
                                       Integer BufferSize, const TEngineProgress& OnProgress,
                                       const TOnGotRunListEvent& OnRunList, bool* Cancel, TRunList& UsedSpace) {
  UsedSpace.clear();
  FCatRLs.clear();
  FZC = 0;
  FSPC = 1;
  bool cancel = Cancel && *Cancel;
  // Gives the callback a chance to cancel before anything is read; the real total is not known
  // yet.
  if (OnProgress) OnProgress(EP_QUICK_SCAN_HFS_FILES, 10, 0, std::u16string(), cancel);
  if (Cancel && cancel) *Cancel = true;
  if (cancel || BytesPerSector <= 0) return false;
  const Cardinal bps = Cardinal(BytesPerSector);

  auto* info = new TSL_HFSQuickScanInfo(FOwner);
  const THFSVolumeStart v = ReadVolumeStart(Stream, 0, bps, SectorsCnt);
  TForkStream catalog, extents;
  bool found = false;
  if (v.MDB) {
    // The swap works on a copy, because AssignMDB below is given the raw block.
    THFSMasterDirectoryBlock m = v.Mdb;
    ToIntelByteOrder(m);
    // A wrapper is only recorded. found stays false, so the embedded volume is taken further down.
    if (v.Wrapper) {
      info->HasWrapper = true;
      AssignMDB(0, bps, info->WrapperMDB, v.Mdb);
    } else if (m.drAlBlkSiz / bps > 0) {
      found = true;
      FZC = m.drAlBlSt;
      FSPC = m.drAlBlkSiz / bps;
      info->ZeroLCN = FZC;
      info->SPC = FSPC;
      info->HFSPlus = false;
      info->CreationDate = m.drCrDate;
      info->TotalClusters = m.drNmAlBlks;
      AssignMDB(Cardinal(1024 / bps), bps, info->FirstMDB, v.Mdb);
      ConvertHFSFork(m.drCTFlSize, m.drCTExtRec, catalog);
      ConvertHFSFork(m.drXTFlSize, m.drXTExtRec, extents);
    }
  }
  // The start must fit in 32 bits because FZC is a Cardinal.
  if (!found && v.VH && v.Start <= 0xFFFFFFFFull) {
    THFSPlusVolumeHeader h = v.Vh;
    ToIntelByteOrder(h);
    if (h.vhBlockSize / bps > 0) {
      found = true;
      // A wrapped volume's blocks count from the embedded volume's start, not from the wrapper's.
      FZC = Cardinal(v.Start);
      FSPC = h.vhBlockSize / bps;
      info->ZeroLCN = FZC;
      info->SPC = FSPC;
      info->HFSPlus = true;
      info->CreationDate = h.vhDateCreated;
      info->TotalClusters = h.vhTotalBlocks;
      AssignVH(Cardinal(v.Start + 1024 / bps), bps, info->FirstVH, v.Vh);
      ConvertHFSPlusFork(h.vhCatalogFile, catalog);
      ConvertHFSPlusFork(h.vhExtentsFile, extents);
    }
  }
  if (!found) {
    delete info;
    return false;
  }

  FSpaceCollector = std::make_unique<TSpaceCollector>();
  FOnRunList = OnRunList;
  FQuickScan = true;
  // Its destructor ends quick-scan mode and frees the collector on every way out, including the
  // early returns on cancel and an exception. GetSpace therefore has to run before the function
  // returns.
  struct TLeave {
    THFSScanFSAdapter* A;
    ~TLeave() {
      A->FQuickScan = false;
      A->FSpaceCollector.reset();
    }
  } leave{this};

  // Counts sectors, not blocks, to match Done, which runs on through both files.
  const Int64 total = (Int64(RunListBlocks(extents.RunList)) + RunListBlocks(catalog.RunList)) * FSPC;
  Int64 done = 0;
  FToSkipSectors = 0;
  FLastNodeSize = 0;
  if (!extents.RunList.empty()) {
    // ProcessFileRunList gets a copy, so the list used for the scan below keeps its volume block
    // numbers.
    TRunList sectors = extents.RunList;
    ProcessFileRunList(sectors);
    if (!QuickScanFile(Stream, extents.RunList, bps, SectorsCnt, Buffer, BufferSize, OnProgress, Cancel, done, total))
      return true;
  }
  // The catalog's own extents past its first record, found in the extents file.
  TRunList catRuns = catalog.RunList;
  Cardinal blocks = RunListBlocks(catRuns);
  // Appends a piece only where it continues the file exactly. If the first record holds 100
  // blocks, a piece starting at block 100 with 20 blocks is added, and then one starting at 120
  // fits. Passes repeat until none adds anything, so the order of FCatRLs does not matter.
  // Clearing a used piece keeps it from being added twice.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [startBlock, runs] : FCatRLs) {
      const Cardinal n = RunListBlocks(runs);
      if (startBlock != blocks || n == 0) continue;
      catRuns.insert(catRuns.end(), runs.begin(), runs.end());
      blocks += n;
      runs.clear();
      grew = true;
    }
  }
  // Values left from the extents file must not skip or shorten the first reads of the catalog.
  FToSkipSectors = 0;
  FLastNodeSize = 0;
  if (!catRuns.empty()) {
    TRunList sectors = catRuns;
    ProcessFileRunList(sectors);
    if (!QuickScanFile(Stream, catRuns, bps, SectorsCnt, Buffer, BufferSize, OnProgress, Cancel, done, total))
      return true;
  }
  FSpaceCollector->GetSpace(UsedSpace);
  return true;
}

// ---- Is it an HFS volume? ----

bool THFSScanFSAdapter::IsYourPartition(TStream64& Stream, Cardinal BytesPerSector, TSector StartSector,
                                        TSector SectorsCnt, bool WantNames, std::u16string& VolumeName,
                                        std::u16string& FileSystemName) {
  if (BytesPerSector == 0) return false;
  const Cardinal bps = BytesPerSector;
  const Int64 device = Int64(StartSector) + SectorsCnt;
  // The start is a device sector here, whereas FileSystemScan passes 0, so v.Start and the sectors
  // below count from the start of the device.
  const THFSVolumeStart v = ReadVolumeStart(Stream, StartSector, bps, device);
  if (!v.MDB && !v.VH) return false;
  // The answer is settled here. Every later return is true, and a damaged catalog costs only the
  // name.
  if (!WantNames) return true;
  // The catalog's runs in device sectors.
  TRunList catalog;
  Cardinal spc = 0;
  UInt64 zero = 0;
  if (v.VH) {
    THFSPlusVolumeHeader h = v.Vh;
    ToIntelByteOrder(h);
    FileSystemName = u"HFS+";
    // The HFS+ header carries no volume name, so the name stays empty unless the catalog gives
    // one.
    VolumeName.clear();
    TForkStream f;
    ConvertHFSPlusFork(h.vhCatalogFile, f);
    catalog = f.RunList;
    spc = h.vhBlockSize / bps;
    zero = v.Start;
  } else {
    THFSMasterDirectoryBlock m = v.Mdb;
    ToIntelByteOrder(m);
    FileSystemName = u"HFS";
    // The name from the master directory block stays if the walk below does not reach the root
    // folder's record.
    VolumeName = MacRomanToWide(PascalStr(m.drVN, 27));
    TForkStream f;
    ConvertHFSFork(m.drCTFlSize, m.drCTExtRec, f);
    catalog = f.RunList;
    spc = m.drAlBlkSiz / bps;
    // v.Start is not set for plain HFS, so the partition's start is added here; in the HFS+ case
    // v.Start already includes it.
    zero = UInt64(StartSector) + m.drAlBlSt;
  }
  if (catalog.empty() || spc == 0 || zero > 0xFFFFFFFFull) return true;

  // The root folder's name: from the catalog's header node to its root, down the first index records to a
  // leaf, at most ten nodes.
  const Int64 size = Int64(RunListBlocks(catalog)) * spc * bps;
  TKWRunListFileStream file(u"", 0, 0, 0, &Stream, false, Cardinal(zero), spc, catalog, TRunListHoles::None, size, bps);
  // The node size is not known before the header node is read, so a whole window is read, or the
  // whole file if that is smaller.
  const size_t first = size_t(std::min<Int64>(std::max<Int64>(NODE_WINDOW, bps), size));
  std::vector<Byte> buffer(first, 0);
  file.Seek64(0, soFromBeginning);
  if (file.Read64(buffer.data(), Int64(first)) != Int64(first)) return true;
  auto header = HFSRecognizeBTreeNode(std::span<const Byte>(buffer), bps, device);
  if (!header || header->NodeClass() != btnHeader) return true;
  auto& h = static_cast<THFSBTHeaderNode&>(*header);
  const Cardinal nodeSize = h.GetbthNodeSize();
  // Keeps a damaged size from giving a zero step or a huge buffer.
  if (nodeSize < 512 || nodeSize > NODE_WINDOW) return true;
  Cardinal node = h.GetbthRoot();
  buffer.assign(nodeSize, 0);
  // A root of 0 means an empty tree. The limit on steps ends the walk if damaged index nodes point
  // back at each other.
  for (int step = 0; step < 10 && node != 0; ++step) {
    // Node numbers count whole nodes from the start of the file, so node 3 of 8192 bytes lies at
    // byte 24576.
    const Int64 at = Int64(node) * nodeSize;
    if (at + Int64(nodeSize) > size) break;
    file.Seek64(at, soFromBeginning);
    if (file.Read64(buffer.data(), nodeSize) != Int64(nodeSize)) break;
    auto n = HFSRecognizeBTreeNode(std::span<const Byte>(buffer), bps, device);
    if (!n) break;
    const THFSBTNodeClass c = n->NodeClass();
    if (c == btnCatIndex || c == btnCatIndexPlus) {
      auto& index = static_cast<THFSBTCommnCatIndexNode&>(*n);
      if (index.GetCount() == 0) break;
      // Catalog keys are sorted by parent ID first, and the root folder's parent ID of 1 is the
      // lowest, so the first pointer at each level leads to its leaf.
      node = index.GetNodePointer(0);
      continue;
    }
    if (c == btnCatLeaf || c == btnCatLeafPlus) {
      auto& leaf = static_cast<THFSBTCatCmmnLeafNode&>(*n);
      // The root folder is the directory with ID 2 and parent ID 1; its key holds the volume's
      // name.
      for (Integer i = 0, k = leaf.GetCount(); i < k; ++i)
        if (leaf.GetItemType(i) == itDir && leaf.GetkeyParentID(i) == 1 && leaf.GetitemID(i) == 2) {
          VolumeName = leaf.GetkeyName(i);
          break;
        }
    }
    break;
  }
  return true;
}

}  // namespace kw
