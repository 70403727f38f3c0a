// The HFS scan adapter's sector recognition: Apple partition-map entries, driver descriptors, master
// directory blocks, volume headers, journal headers, B-tree nodes and loose HFS+ catalog records.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

namespace {

std::unique_ptr<TCustomScanAdapter> CreateHFSScanAdapter(TScanResult& Owner) {
  return std::make_unique<THFSScanFSAdapter>(Owner);
}

struct TCounterText {
  const char* Name;
  const char* Tag;
};
constexpr TCounterText kCounters[] = {
    {"HFS Files", "CNT_HFS_Files"},
    {"HFS MDB", "CNT_HFS_MDB"},
    {"HFS+ Volume Headers", "CNT_HFS_Volume_Headers"},
    {"Apple Partitions", "CNT_Apple_Partitions"},
    {"HFS(+) B-Tree Nodes", "CNT_HFS_BTree_Nodes"},
};

Cardinal LE32(const Byte* P) {
  return Cardinal(P[0]) | Cardinal(P[1]) << 8 | Cardinal(P[2]) << 16 | Cardinal(P[3]) << 24;
}

bool IsCatalogLeaf(THFSBTNodeClass C) { return C == btnCatLeaf || C == btnCatLeafPlus; }

// The first raw-file HFS list under a carving type node.
TSR_RawFileHFSFiles* TypeHFSFiles(TStaticLeaf* Type) {
  if (!Type) return nullptr;
  for (Integer i = 0, n = Type->GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* c = Type->GetChildren(i);
    if (c->GetClassCode() == CLSCD_HFSRawFilesClusters) return dynamic_cast<TSR_RawFileHFSFiles*>(c);
  }
  return nullptr;
}

}  // namespace

const TScanAdapterClassInfo THFSScanFSAdapter::Info = {"THFSScanFSAdapter", HFS_ADAPTER_ID, &CreateHFSScanAdapter,
                                                      &THFSScanFSAdapter::IsYourPartition};

std::string THFSScanFSAdapter::GetCounterName(Integer Index) const {
  return Index >= 0 && Index < 5 ? kCounters[Index].Name : "";
}

std::string THFSScanFSAdapter::GetCounterXMLTag(Integer Index) const {
  return Index >= 0 && Index < 5 ? kCounters[Index].Tag : "";
}

Cardinal THFSScanFSAdapter::GetCounterValue(Integer Index) const {
  switch (Index) {
    case hfsCntFiles: return FFilesCount.load(std::memory_order_relaxed);
    case hfsCntMDB: return FMDBSCount.load(std::memory_order_relaxed);
    case hfsCntVolumeHeaders: return FVHCount.load(std::memory_order_relaxed);
    case hfsCntPartitionStructs: return FPrtsCount.load(std::memory_order_relaxed);
    case hfsCntBTreeNodes: return FNodesCount.load(std::memory_order_relaxed);
    default: return 0;
  }
}

void THFSScanFSAdapter::CreateScanResultSubnodes() {
  TScanResult* r = FOwner;
  FAppleDriversDescriptors = new TSR_AppleDriversDescriptors(r);
  FApplePartitions = new TSR_ApplePartitions(r);
  FMDBs = new TSR_HFSMDBs(r);
  FVHs = new TSR_HFSPlusVHs(r);
  FJournalHeaders = new TSR_HFSPlusJournalHeaders(r);
  FJournalClusters = new TSR_HFSPlusJournalClusters(r);
  FHeaderNodes = new TSR_HFSBTHeaderNodes(r);
  FMapNodes = new TSR_HFSBTMapNodes(r);
  FCatalogNodes = new TSR_HFSBTCatalogNodes(r);
  FCatalogIndexNodes = new TSR_HFSBTCatalogIndexNodes(r);
  FExtentsNodes = new TSR_HFSBTExtentsNodes(r);
  FExtentsIndexNodes = new TSR_HFSBTExtentsIndexNodes(r);
  FPlusCatalogNodes = new TSR_HFSPlusBTCatalogNodes(r);
  FPlusCatalogIndexNodes = new TSR_HFSPlusBTCatalogIndexNodes(r);
  FPlusCatalogRecords = new TSR_HFSPlusBTCatalogRecords(r);
  FPlusExtentsNodes = new TSR_HFSPlusBTExtentsNodes(r);
  FPlusExtentsIndexNodes = new TSR_HFSPlusBTExtentsIndexNodes(r);
  if (TSR_RawFiles* raw = r->RawFiles())
    for (Integer i = 0, n = raw->GetChildrensCount(); i < n; ++i)
      if (auto* type = dynamic_cast<TSR_RawFileType*>(raw->GetChildren(i))) new TSR_RawFileHFSFiles(type);
}

// ---- Structures ----

namespace {

// The first bytes of the words the adapter tells structures by at a sector's start (and at byte 1024 of a
// large sector): "H+", "HX", "BD", "PM", "JN", "xL", "ER".
constexpr std::array<bool, 256> kSignatureFirstBytes = [] {
  std::array<bool, 256> first{};
  for (const char c : {'H', 'B', 'P', 'J', 'x', 'E'}) first[Byte(c)] = true;
  return first;
}();

}  // namespace

bool THFSScanFSAdapter::RecognizeStructure(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Size,
                                           Int64 DeviceSize) {
  if (Size < 2) return false;
  const std::span<const Byte> bytes(Data, Size);
  switch (BE16(Data)) {
    case kHFSPlusSigWord:
    case kHFSXSigWord:
      if (!IsHFSPlusVolumeHeaderValid(bytes, BytesPerSector, DeviceSize)) return false;
      FVHs->Add(Sector, BytesPerSector, Data);
      ++FVHCount;
      return true;
    case kHFSSigWord:
      if (!IsHFSMDBValid(bytes, BytesPerSector, DeviceSize)) return false;
      FMDBs->Add(Sector, BytesPerSector, Data);
      ++FMDBSCount;
      return true;
    default: return false;
  }
}

// Most sectors hold no structure and no node descriptor, and are not passed over: they go straight to the
// record search. The others take every test in order.
bool THFSScanFSAdapter::RecognizeSector(TSector Sector, Cardinal BytesPerSector, TRecognitionContextData& Context) {
  const Byte* data = Context.pData;
  const Cardinal bps = BytesPerSector;
  if (!data || bps < kHFSNodeDescriptorSize || Context.DataSizeInSectors <= 0 || FToSkipSectors > 0 || FQuickScan)
    return RecognizeSectorInOrder(Sector, BytesPerSector, Context);
  const size_t held = size_t(Context.DataSizeInSectors) * bps;
  const bool structure = kSignatureFirstBytes[data[0]] || (bps > 1024 && kSignatureFirstBytes[data[1024]]);
  // A node descriptor's kind is -1 to 2 and it counts 1 to mdMaxRecordsCount records: one branch for both,
  // which data sectors take or not at random.
  const bool descriptor = held >= NODE_WINDOW &&
                          ((Byte(data[8] + 1) < 4) & (Word(BE16(data + 10) - 1) < mdMaxRecordsCount));
  if (structure || descriptor) return RecognizeSectorInOrder(Sector, BytesPerSector, Context);
  FLastNodeSize = 0;
  // The record search's pre-check without a call between: most sectors end at it.
  const size_t count = held >= 8 ? std::min<size_t>(held - 7, bps - 1) : 0;
  if (!Context.Uniform && count >= HFS_KEY_GROUP_BYTES)
    return FKeys.AnyCatalogKeyCandidate(data, count) &&
           TryCatalogKeyGroups({Sector, bps, data, held, Context.DiskStreamSectorsCnt, count});
  return SearchCatalogRecords(Sector, bps, data, held, Context.DiskStreamSectorsCnt, Context.Uniform);
}

// A sector the triage left unmarked holds no structure, node or catalog key start: RecognizeSector forgets the
// last node and counts it off the node's sectors to skip, and that is all.
void THFSScanFSAdapter::PassSectors(Cardinal Count) {
  if (Count == 0) return;
  FLastNodeSize = 0;
  FToSkipSectors -= std::min(FToSkipSectors, Count);
}

bool THFSScanFSAdapter::RecognizeSectorInOrder(TSector Sector, Cardinal BytesPerSector,
                                               TRecognitionContextData& Context) {
  FLastNodeSize = 0;
  const Byte* data = Context.pData;
  const Cardinal bps = BytesPerSector;
  if (!data || bps == 0 || Context.DataSizeInSectors <= 0) return false;
  const Int64 device = Context.DiskStreamSectorsCnt;
  // Every test below is bounded by what the scan buffer really holds from this sector on.
  const size_t held = size_t(Context.DataSizeInSectors) * bps;
  const size_t sector = std::min<size_t>(bps, held);

  switch (BE16(data)) {
    case kHFSPlusSigWord:
    case kHFSXSigWord:
    case kHFSSigWord:
      if (RecognizeStructure(Sector, bps, data, sector, device)) return true;
      break;
    case kApplePMSigWord:
      if (IsApplePartitionValid(std::span<const Byte>(data, sector), device)) {
        FApplePartitions->Add(Sector, bps, data);
        ++FPrtsCount;
        return true;
      }
      break;
    case 0x4A4E:  // "JN": a journal written big-endian
    case 0x784C:  // "xL": the same written little-endian, as Intel Macs write their journals
      if (sector >= 8 && (BE32(data) == kHFSJournalMagic ? BE32(data + 4) == kHFSJournalEndian
                                                         : LE32(data) == kHFSJournalMagic &&
                                                               LE32(data + 4) == kHFSJournalEndian)) {
        FJournalHeaders->Add(Sector, bps, nullptr);
        return true;
      }
      break;
    case kAppleDDSigWord:
      if (IsAppleDriversDescriptorValid(std::span<const Byte>(data, sector), bps, device)) {
        FAppleDriversDescriptors->Add(Sector, bps, nullptr);
        return true;
      }
      break;
    default: break;
  }
  // A sector larger than 1 KB holds a volume's header at byte 1024 of its first sector.
  if (bps > 1024 && sector > 1024 && RecognizeStructure(Sector, bps, data + 1024, sector - 1024, device)) return true;

  if (FToSkipSectors > 0) {
    --FToSkipSectors;
    return false;
  }

  const Byte kind = data[8];
  const Word records = BE16(data + 10);
  if (sector >= size_t(kHFSNodeDescriptorSize) && (kind < 3 || kind == 0xFF) && records >= 1 &&
      records <= mdMaxRecordsCount && held >= NODE_WINDOW) {
    THFSBTreeNode* node = FNodeSlots.Recognize(std::span<const Byte>(data, NODE_WINDOW), bps, device);
    if (node) {
      if (FQuickScan) QuickScanProcessNode(*node);
      if (node->NodeClass() != btnUnknown) {
        TakeNode(Sector, bps, *node);
        const Cardinal size = Cardinal(node->NodeSize());
        if (size >= bps || held - bps < NODE_WINDOW) return true;
        // Small nodes packed in a large sector: counted, not stored.
        size_t pos = size;
        // A node that runs on past the sector ends the walk; no window reaches past the bytes held.
        while (pos + 512 <= bps && pos + NODE_WINDOW <= held) {
          // The node before is done with: the slots may take the next one into it.
          THFSBTreeNode* next = FNodeSlots.Recognize(std::span<const Byte>(data + pos, NODE_WINDOW), bps, device);
          if (!next || next->NodeClass() == btnUnknown) break;
          if (IsCatalogLeaf(next->NodeClass())) ProcessFileNames(Sector, bps, *next);
          if (FQuickScan) QuickScanProcessNode(*next);
          ++FNodesCount;
          FToSkipSectors = 0;
          FLastNodeSize = Cardinal(next->NodeSize());
          pos += size_t(next->NodeSize());
        }
        return true;
      }
    }
  }
  if (FQuickScan) return false;
  return SearchCatalogRecords(Sector, bps, data, held, device, Context.Uniform);
}

void THFSScanFSAdapter::TakeNode(TSector Sector, Cardinal BytesPerSector, THFSBTreeNode& Node) {
  TSR_Nodes* list = nullptr;
  switch (Node.NodeClass()) {
    case btnHeader: list = FHeaderNodes; break;
    case btnMap: list = FMapNodes; break;
    case btnCatIndex: list = FCatalogIndexNodes; break;
    case btnCatIndexPlus: list = FPlusCatalogIndexNodes; break;
    case btnCatLeaf: list = FCatalogNodes; break;
    case btnCatLeafPlus: list = FPlusCatalogNodes; break;
    case btnExtIndex: list = FExtentsIndexNodes; break;
    case btnExtIndexPlus: list = FPlusExtentsIndexNodes; break;
    case btnExtLeaf: list = FExtentsNodes; break;
    case btnExtLeafPlus: list = FPlusExtentsNodes; break;
    default: return;
  }
  list->Add(Sector, BytesPerSector, &Node);
  if (IsCatalogLeaf(Node.NodeClass())) ProcessFileNames(Sector, BytesPerSector, Node);
  ++FNodesCount;
  const Cardinal size = Cardinal(Node.NodeSize());
  FToSkipSectors = size > BytesPerSector ? size / BytesPerSector - 1 : 0;
  FLastNodeSize = size;
}

// HFS+ catalog leaf records in a sector that is no node: a key whose name length fits its key length, and
// two records in a row that pass the record test. Records may run into the sectors after this one, never
// past the bytes held. Keys may start at the even offsets below min(Held - 7, bps - 1), tried in order.
bool THFSScanFSAdapter::SearchCatalogRecords(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Held,
                                             Int64 DeviceSize, bool Uniform) {
  const size_t bps = BytesPerSector;
  if (Held < 8 || bps < 2) return false;
  const TKeySearch search{Sector, BytesPerSector, Data, Held, DeviceSize, std::min(Held - 7, bps - 1)};
  // In a sector of one byte value a key's byte 6 is that byte, so 0, and its length 0 instead of at least 6,
  // unless byte 6 lies in the next sector.
  if (Uniform) return TryCatalogKeys(search, (bps > 6 ? bps - 6 : 0) & ~size_t(1), search.Count);
  if (search.Count < HFS_KEY_GROUP_BYTES) return TryCatalogKeys(search, 0, search.Count);
  // Most sectors end here.
  return FKeys.AnyCatalogKeyCandidate(Data, search.Count) && TryCatalogKeyGroups(search);
}

// Only the groups where the pre-check passed get the exact tests.
bool THFSScanFSAdapter::TryCatalogKeyGroups(const TKeySearch& Search) {
  const size_t groups = (Search.Count + HFS_KEY_GROUP_BYTES - 1) / HFS_KEY_GROUP_BYTES;
  for (size_t first = 0; first < groups; first += 64) {
    for (uint64_t found = FKeys.CatalogKeyCandidateGroups(Search.Data, Search.Count, first); found != 0;
         found &= found - 1) {
      // A last group that overlaps the one before it adds only its own offsets: the others were tried
      // with that group, or passed nowhere.
      const size_t from = (first + size_t(std::countr_zero(found))) * HFS_KEY_GROUP_BYTES;
      if (TryCatalogKeys(Search, from, std::min(from + HFS_KEY_GROUP_BYTES, Search.Count))) return true;
    }
  }
  return false;
}

bool THFSScanFSAdapter::TryCatalogKeys(const TKeySearch& Search, size_t From, size_t To) {
  const Byte* data = Search.Data;
  const size_t bps = Search.BytesPerSector;
  for (size_t o = From; o < To; o += 2) {
    if (!HFSCatalogKeyAt(data, o) || !HFSCatalogRecordTypeAt(data, o, std::min(bps, Search.Held - o))) continue;
    if (TryCatalogRecordsAt(Search.Sector, Search.BytesPerSector, data, Search.Held, Search.DeviceSize, o))
      return true;
  }
  return false;
}

// The exact tests at offset o, where a key starts: two records in a row.
bool THFSScanFSAdapter::TryCatalogRecordsAt(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Held,
                                            Int64 DeviceSize, size_t o) {
  const size_t bps = BytesPerSector;
  Integer first = 0, second = 0;
  if (!HFSPlusCatLeafRecordValid(Data + o, Integer(std::min(bps, Held - o)), first)) return false;
  const size_t next = o + size_t(first);
  if (next >= Held || !HFSPlusCatLeafRecordValid(Data + next, Integer(std::min(bps, Held - next)), second))
    return false;
  THFSPlusBTCatLeafNode node;
  if (!node.PopulateFromSector(std::span<const Byte>(Data, std::min(Held, 2 * bps)), Integer(bps), DeviceSize) ||
      node.RecordsCount() == 0)
    return false;
  ProcessFileNames(Sector, BytesPerSector, node);
  FPlusCatalogRecords->Add(Sector, BytesPerSector, &node);
  return true;
}

// ---- Files of catalog leaves ----

namespace {

// The kept record of a data fork; false when the fork has no runs.
bool FileRecord(TSector Sector, Cardinal BytesPerSector, const TForkStream& Fork, bool Estimate,
                TRAWFileHFSFileRecord& Rec) {
  if (Fork.RunList.empty()) return false;
  Rec.Sector = static_cast<Cardinal>(Sector & 0xFFFFFFFFu);  // the list's leaf keeps the high word
  Rec.FirstLCN = Fork.RunList.front().LCN;
  Cardinal maxLCN = 0;
  for (const auto& r : Fork.RunList)
    if (r.Size) maxLCN = std::max<Cardinal>(maxLCN, Cardinal(UInt64(r.LCN) + r.Size - 1));
  Rec.MaxLCN = maxLCN;
  Rec.ClustSize = 0;
  if (Estimate && Fork.ClustersCnt >= 2 && Fork.Size > 0) {
    const UInt64 per = UInt64(BytesPerSector) * Fork.ClustersCnt;
    const UInt64 need = (UInt64(Fork.Size) + per - 1) / per;
    const UInt64 pow = std::bit_ceil(std::max<UInt64>(need, 1));
    Rec.ClustSize = pow <= 0x8000 ? Word(pow) : 0;
  }
  return true;
}

}  // namespace

void THFSScanFSAdapter::ProcessFileNames(TSector Sector, Cardinal BytesPerSector, THFSBTreeNode& Node) {
  auto* leaf = dynamic_cast<THFSBTCatCmmnLeafNode*>(&Node);
  if (!leaf) return;
  const bool plus = Node.NodeClass() != btnCatLeaf;
  TFileTypeCheckers types;
  TForkStream fork;
  for (Integer i = 0, n = leaf->GetCount(); i < n; ++i) {
    if (leaf->GetItemType(i) != itFile) continue;
    ++FFilesCount;
    const std::u16string name = leaf->GetkeyName(i);
    leaf->GetfileDataFork(i, fork);
    const bool hasBlocks = fork.ClustersCnt > 0 && !fork.RunList.empty();
    TRAWFileHFSFileRecord rec{};
    if (plus && leaf->GetkeyParentID(i) == 2 && name == u".journal") {
      // The volume's journal: kept for the partition search, never offered to the carving types.
      if (hasBlocks && FileRecord(Sector, BytesPerSector, fork, true, rec)) FJournalClusters->Add(Sector, BytesPerSector, &rec);
      continue;
    }
    if (plus && !hasBlocks) continue;
    if (!FileRecord(Sector, BytesPerSector, fork, plus, rec)) continue;
    if (!FindRawFileTypes(name, types)) continue;
    for (const TFileTypeChecker& t : types)
      if (TSR_RawFileHFSFiles* list = TypeHFSFiles(static_cast<TStaticLeaf*>(t.Data)))
        list->Add(Sector, BytesPerSector, &rec);
  }
}

// ---- Quick scan helpers ----

void THFSScanFSAdapter::ProcessFileRunList(TRunList& RunList) {
  // Runs whose sectors would pass 32 bits are dropped rather than wrapped onto the wrong sectors.
  TRunList converted;
  converted.reserve(RunList.size());
  for (const auto& r : RunList) {
    const UInt64 start = UInt64(r.LCN) * FSPC + FZC;
    const UInt64 count = UInt64(r.Size) * FSPC;
    if (start + count > 0xFFFFFFFFull) continue;
    converted.push_back({Cardinal(start), Cardinal(count)});
  }
  RunList = std::move(converted);
  if (FSpaceCollector) FSpaceCollector->AddRunList(RunList);
  if (FOnRunList) FOnRunList(frltAdapterFile, AdapterId(), RunList);
}

void THFSScanFSAdapter::QuickScanProcessNode(THFSBTreeNode& Node) {
  const THFSBTNodeClass c = Node.NodeClass();
  if (IsCatalogLeaf(c)) {
    auto& leaf = static_cast<THFSBTCatCmmnLeafNode&>(Node);
    TForkStream fork;
    for (Integer i = 0, n = leaf.GetCount(); i < n; ++i) {
      if (leaf.GetItemType(i) != itFile) continue;
      leaf.GetfileDataFork(i, fork);
      ProcessFileRunList(fork.RunList);
      leaf.GetfileResFork(i, fork);
      ProcessFileRunList(fork.RunList);
    }
  } else if (c == btnExtLeaf || c == btnExtLeafPlus) {
    auto& leaf = static_cast<THFSBTCommonExtLeafNode&>(Node);
    TRunList runs;
    for (Integer i = 0, n = leaf.GetCount(); i < n; ++i) {
      leaf.GetRunList(i, runs);
      if (leaf.GetFileId(i) == 4) FCatRLs.emplace_back(leaf.GetStartCluster(i), runs);
      ProcessFileRunList(runs);
    }
  }
}

}  // namespace kw
