// The DMG volume's catalog: records in memory, ordered as HFS+ orders its catalog keys, and their
// serialisation as a B-tree of 4096-byte nodes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/hfs/structures/KWHFSUnicode.h"
#include "engine/jobs/KWDMGWriter.h"
#include "engine/jobs/KWDMGWriterInternal.h"

namespace kw {

namespace {

// Every node starts with this descriptor: forward link at byte 0, backward link at 4, kind at 8,
// height at 9 and record count at 10. Records follow from byte 14.
constexpr Integer kNodeDescriptorSize = 14;
constexpr Integer kHeaderMapBits = 3840 * 8;    // the header node's map record
constexpr Integer kMapNodeBits = 4076 * 8;      // a map node's record
constexpr Integer kFreeSpaceOffset = 4088;      // header node: after its three records
constexpr Word kFolderFileMode = 0x41FF;        // folder, rwxrwxrwx
constexpr Word kFileFileMode = 0x81FF;          // regular file, rwxrwxrwx
constexpr Word kHFSThreadExistsMask = 0x0002;
constexpr Word kExtendedFlagsAreInvalid = 0x8000;
constexpr Word kFinderFlagsKept = 0x040E;
// Includes the 0x8000 bit of kExtendedFlagsAreInvalid, so a caller's own setting of that bit
// survives the mask.
constexpr Word kFinderExtFlagsKept = 0x8100;

// Fills one big-endian fork descriptor as a single contiguous extent, so the block count goes in
// twice: as the fork's total and as the extent's length. A size of 1000 gives 2 blocks, a size of
// 0 gives none. Bytes 8 to 11, the clump size, are left as the caller zeroed them.
void PutFork(Byte* P, Cardinal FirstBlock, Int64 Size) {
  const Int64 blocks = (Size + kDMGBlockSize - 1) / kDMGBlockSize;
  PutBE64(P, static_cast<UInt64>(Size));
  PutBE32(P + 12, static_cast<Cardinal>(blocks));
  PutBE32(P + 16, FirstBlock);
  PutBE32(P + 20, static_cast<Cardinal>(blocks));
}

// Bits count from the high end of each byte, as HFS+ bitmaps do: 13 bits give FF F8. Only the
// bytes reached are written, so the caller must have zeroed the rest; a multiple of 8 touches no
// byte beyond the last full one.
void SetFirstBits(Byte* P, Int64 Bits) {
  const Int64 whole = Bits / 8;
  std::memset(P, 0xFF, static_cast<size_t>(whole));
  if (Bits % 8) P[whole] = static_cast<Byte>(0xFF00 >> (Bits % 8));
}

}  // namespace

// ---- TCatalogNode ------------------------------------------------------------------------------------

int TCatalogNode::Compare(const TAVLNode& Other) const {
  // The cast is unchecked, so the catalog's tree may hold nothing but TCatalogNode objects. Only
  // the key takes part; Data may change while a node is in the tree, the key may not.
  const auto& o = static_cast<const TCatalogNode&>(Other);
  if (FParentID != o.FParentID) return FParentID < o.FParentID ? -1 : 1;
  return HFSPlusCompareUnicode(FName.data(), o.FName.data(), static_cast<Integer>(FName.size()),
                               static_cast<Integer>(o.FName.size()));
}

void TCatalogNode::SetKey(Cardinal ParentID, const std::u16string& Name) {
  FParentID = ParentID;
  FName.assign(Name, 0, std::min<size_t>(Name.size(), kDMGMaxNameLength));
}

// The leading length does not count its own two bytes: a 5-unit name stores 16 and appends 18
// bytes. The longest name, 255 units, stores 516 and appends 518.
void TCatalogNode::GetKeyRecord(std::vector<Byte>& Bytes) const {
  AppendBE16(Bytes, static_cast<Word>(6 + 2 * FName.size()));
  AppendBE32(Bytes, FParentID);
  AppendBE16(Bytes, static_cast<Word>(FName.size()));
  for (char16_t c : FName) AppendBE16(Bytes, static_cast<Word>(c));
}

// The key comes first, then the content at fixed offsets from its end. Folder and file records are
// zero-filled to full size, so fields not set here read as zero. Each part has an even length,
// which keeps every record in a node on an even offset.
void TCatalogNode::GetLeafRecord(std::vector<Byte>& Bytes) const {
  GetKeyRecord(Bytes);
  const size_t at = Bytes.size();
  switch (Data.itemType) {
    case cdrDirRec: {
      Bytes.resize(at + sizeof(THFSPlusBTCatDirRec), 0);
      // Taken after the resize, because growing the vector may move its storage.
      Byte* r = Bytes.data() + at;
      PutBE16(r + 0, cdrDirRec);
      PutBE32(r + 4, Data.foldValence);
      PutBE32(r + 8, Data.itemID);
      PutBE32(r + 12, Data.itemCDate);
      PutBE32(r + 16, Data.itemMDate);
      PutBE16(r + 42, kFolderFileMode);
      PutBE16(r + 56, Data.itemFinderFlags);
      PutBE16(r + 72, Data.itemFinderExtFlags);
      break;
    }
    case cdrFilRec: {
      Bytes.resize(at + sizeof(THFSPlusBTCatFileRec), 0);
      Byte* r = Bytes.data() + at;
      PutBE16(r + 0, cdrFilRec);
      // HFS+ makes threads optional for files, so the record has to announce the one that
      // AddThread stores beside it.
      PutBE16(r + 2, kHFSThreadExistsMask);
      PutBE32(r + 8, Data.itemID);
      PutBE32(r + 12, Data.itemCDate);
      PutBE32(r + 16, Data.itemMDate);
      PutBE16(r + 42, kFileFileMode);
      PutBE32(r + 48, Data.fileType);
      PutBE32(r + 52, Data.fileCreator);
      PutBE16(r + 56, Data.itemFinderFlags);
      PutBE16(r + 72, Data.itemFinderExtFlags);
      PutFork(r + 88, Data.fileDataCluster, Data.fileDataSize);
      PutFork(r + 168, Data.fileResCluster, Data.fileResSize);
      break;
    }
    case cdrThdRec:
    case cdrFThdRec: {
      const size_t n = std::min<size_t>(Data.thdNodeName.size(), kDMGMaxNameLength);
      AppendBE16(Bytes, Data.itemType);
      AppendBE16(Bytes, 0);
      AppendBE32(Bytes, Data.thdParentID);
      AppendBE16(Bytes, static_cast<Word>(n));
      for (size_t i = 0; i < n; ++i) AppendBE16(Bytes, static_cast<Word>(Data.thdNodeName[i]));
      break;
    }
    default:
      // An itemType of 0, as in a freshly reset Data, ends here; the type must be set before a
      // record is serialised or measured.
      throw EStreamError("Catalog record of unknown type " + std::to_string(Data.itemType));
  }
}

void TCatalogNode::GetIndexRecord(Cardinal NodeIndex, std::vector<Byte>& Bytes) const {
  GetKeyRecord(Bytes);
  AppendBE32(Bytes, NodeIndex);
}

// ---- TCatalogWriter ----------------------------------------------------------------------------------

TCatalogWriter::TCatalogWriter(TStream64& Stream) : FStream(Stream) {
  // The tree may start anywhere in the stream. The zeroed header written here reserves node 0,
  // which is why FNodesCount starts at 1, and Finalize returns to this position to fill it in.
  FHeaderPos = FStream.GetPosition();
  FStream.WriteBuffer(FHeader.data(), FHeader.size());
  auto leaf = std::make_unique<TLevel>();
  ClearNode(*leaf, ndLeafNode, 1);
  FLevels.push_back(std::move(leaf));
}

// Resets the contents only. FirstNode, LastStreamPos and LastNodeIndex stay, because the next node
// of this level still has to be linked to the one just written.
void TCatalogWriter::ClearNode(TLevel& Level, int8_t Kind, Byte Height) {
  Level.Data.fill(0);
  Level.Data[8] = static_cast<Byte>(Kind);
  Level.Data[9] = Height;
  Level.FreeByte = kNodeDescriptorSize;
  Level.FreeOffsetRecord = kDMGCatalogNodeSize - 2;
  // The offset table grows down from the node's end, and its lowest entry gives the start of the
  // free space. An empty node thus has one entry, 14, at byte 4094.
  PutBE16(&Level.Data[Level.FreeOffsetRecord], static_cast<Word>(Level.FreeByte));
}

// A record costs its length plus 2 bytes for a new offset entry; false leaves the node unchanged.
// The old free-space entry becomes the record's own offset and a new one is put below it: a
// 100-byte record in an empty node leaves 14 at byte 4094 and 114 at 4092. An empty node has room
// for a record of at most 4078 bytes.
bool TCatalogWriter::PutRecordToNode(const std::vector<Byte>& Record, TLevel& Level) {
  const Integer len = static_cast<Integer>(Record.size());
  if (Level.FreeOffsetRecord - Level.FreeByte < len + 2) return false;
  std::memcpy(&Level.Data[Level.FreeByte], Record.data(), Record.size());
  Level.FreeOffsetRecord -= 2;
  Level.FreeByte += len;
  PutBE16(&Level.Data[Level.FreeOffsetRecord], static_cast<Word>(Level.FreeByte));
  PutBE16(&Level.Data[10], static_cast<Word>(BE16(&Level.Data[10]) + 1));
  return true;
}

// Patches the first four bytes of a node already on the stream, then goes back to where it was,
// since the callers append from the current position.
void TCatalogWriter::SetForwardLink(Cardinal NodeIndex, Int64 Position) {
  Byte link[4];
  PutBE32(link, NodeIndex);
  const Int64 back = FStream.GetPosition();
  if (FStream.Seek64(Position, soFromBeginning) != Position) throw EStreamError("Seek error in the catalog");
  FStream.WriteBuffer(link, sizeof link);
  if (FStream.Seek64(back, soFromBeginning) != back) throw EStreamError("Seek error in the catalog");
}

// Appends the node under the next free number and links it both ways with its level's previous
// node. That node's forward link can only be patched now, as nodes of different levels share one
// numbering: if leaf 9 fills an index node, that becomes node 10 and the next leaf is 11. A
// LastNodeIndex of 0 means no previous node, since 0 is the header.
void TCatalogWriter::WriteFullNode(TLevel& Level) {
  if (Level.LastNodeIndex != 0) SetForwardLink(FNodesCount, Level.LastStreamPos);
  PutBE32(&Level.Data[0], 0);
  PutBE32(&Level.Data[4], Level.LastNodeIndex);
  const Int64 pos = FStream.GetPosition();
  FStream.WriteBuffer(Level.Data.data(), Level.Data.size());
  Level.LastStreamPos = pos;
  Level.LastNodeIndex = FNodesCount++;
}

// Records must arrive in ascending key order, as nothing is sorted here. Each level keeps a
// pointer to the first record below it until its index entry is written, so the catalog nodes must
// outlive Finalize.
void TCatalogWriter::WriteNode(const TCatalogNode& Node) {
  FRecord.clear();
  Node.GetLeafRecord(FRecord);
  TLevel& leaf = *FLevels[0];
  const bool first = BE16(&leaf.Data[10]) == 0;
  if (PutRecordToNode(FRecord, leaf)) {
    if (first) leaf.FirstNode = &Node;
  } else {
    // The order matters: writing sets LastNodeIndex, UpdateIndex pairs it with the old FirstNode,
    // and only then may the leaf be emptied and given a new first record.
    WriteFullNode(leaf);
    UpdateIndex(1);
    ClearNode(leaf, ndLeafNode, 1);
    if (!PutRecordToNode(FRecord, leaf)) throw EStreamError("Catalog record larger than a node");
    leaf.FirstNode = &Node;
  }
  ++FLeafRecordsCount;
}

// Adds the node just written on the level below to this level's open index node, under the key of
// that node's first record. A full index node is written out and reported one level up in the same
// way, so the tree grows by recursion, and a missing level is created on demand.
void TCatalogWriter::UpdateIndex(size_t Level) {
  const TLevel& child = *FLevels[Level - 1];
  std::vector<Byte> record;
  child.FirstNode->GetIndexRecord(child.LastNodeIndex, record);
  if (Level == FLevels.size()) {
    auto created = std::make_unique<TLevel>();
    ClearNode(*created, ndIndxNode, static_cast<Byte>(Level + 1));
    created->FirstNode = child.FirstNode;
    FLevels.push_back(std::move(created));
  }
  // The reference stays valid when the recursion appends to FLevels, because the vector holds
  // pointers and the level itself does not move.
  TLevel& level = *FLevels[Level];
  if (BE16(&level.Data[10]) == 0) level.FirstNode = child.FirstNode;
  if (PutRecordToNode(record, level)) return;
  WriteFullNode(level);
  UpdateIndex(Level + 1);
  ClearNode(level, ndIndxNode, static_cast<Byte>(Level + 1));
  if (!PutRecordToNode(record, level)) throw EStreamError("Catalog index record larger than a node");
  level.FirstNode = child.FirstNode;
}

// Marks all nodes as used and appends map nodes when the header's 30,720 bits are not enough. Each
// map node needs a bit itself: with 30,730 nodes, 10 are left over, the map node makes it 11 bits,
// and FNodesCount ends at 30,731.
void TCatalogWriter::WriteMapNodes(Byte* HeaderMap) {
  if (FNodesCount <= static_cast<Cardinal>(kHeaderMapBits)) {
    SetFirstBits(HeaderMap, FNodesCount);
    return;
  }
  SetFirstBits(HeaderMap, kHeaderMapBits);
  // The header links to the first map node; each map node covers the next 32,608 nodes, itself included.
  PutBE32(&FHeader[0], FNodesCount);
  Int64 rest = static_cast<Int64>(FNodesCount) - kHeaderMapBits;
  Cardinal previous = 0;
  std::array<Byte, kDMGCatalogNodeSize> node;
  while (rest > 0) {
    const Cardinal self = FNodesCount;
    rest += 1;
    const Int64 bits = std::min<Int64>(rest, kMapNodeBits);
    rest -= kMapNodeBits;
    node.fill(0);
    // Map nodes are written back to back, so the next one's number is known in advance and needs
    // no later patch.
    PutBE32(&node[0], rest > 0 ? self + 1 : 0);
    PutBE32(&node[4], previous);
    node[8] = static_cast<Byte>(ndMapNode);
    PutBE16(&node[10], 1);
    SetFirstBits(&node[kNodeDescriptorSize], bits);
    PutBE16(&node[kDMGCatalogNodeSize - 2], kNodeDescriptorSize);
    PutBE16(&node[kDMGCatalogNodeSize - 4], kNodeDescriptorSize + kMapNodeBits / 8);
    FStream.WriteBuffer(node.data(), node.size());
    previous = self;
    ++FNodesCount;
  }
}

// Flushes the open node of every level from the leaves up. The catalog is complete on the stream
// only after this, and the stream is left at its end.
Int64 TCatalogWriter::Finalize() {
  THFSBTHeaderRec h{};
  if (FLeafRecordsCount > 0) {
    h.bthFNode = 1;
    // The last leaf is still open and is the first node written below, so it will get exactly this
    // number.
    h.bthLNode = FNodesCount;
    // The size is read again on each pass because UpdateIndex may add a level when an index node
    // overflows here. The topmost level is written last, which makes the last number used the
    // root.
    for (size_t i = 0; i < FLevels.size(); ++i) {
      WriteFullNode(*FLevels[i]);
      if (i + 1 < FLevels.size()) UpdateIndex(i + 1);
    }
    h.bthDepth = static_cast<Word>(FLevels.size());
    h.bthRoot = FNodesCount - 1;
  }
  h.bthNRecs = static_cast<Cardinal>(FLeafRecordsCount);
  h.bthNodeSize = kDMGCatalogNodeSize;
  h.bthKeyLen = kHFSPlusCatalogKeyMaximumLength;
  h.bthKeyCompareType = 0xCF;  // kHFSCaseFolding
  h.bthAttributes = 6;         // kBTBigKeysMask | kBTVariableIndexKeysMask
  // Has to come after the root is taken and before the node count is stored, since map nodes raise
  // FNodesCount. It also leaves the link to the first map node in FHeader, which the descriptor
  // picks up before it overwrites those bytes.
  WriteMapNodes(&FHeader[248]);
  h.bthNNodes = FNodesCount;

  THFSBTreeNodeDescriptor d{};
  d.ndFLink = BE32(&FHeader[0]);
  d.ndType = ndHdrNode;
  d.ndNRecs = 3;
  ToIntelByteOrder(d);
  ToIntelByteOrder(h);
  std::memcpy(&FHeader[0], &d, sizeof d);
  std::memcpy(&FHeader[kNodeDescriptorSize], &h, sizeof h);
  // Offsets of the three header records: the header record at 14, 128 reserved bytes at 120 and
  // the node map at 248, whose 3840 bytes end at 4088.
  PutBE16(&FHeader[4094], kNodeDescriptorSize);
  PutBE16(&FHeader[4092], 120);
  PutBE16(&FHeader[4090], 248);
  PutBE16(&FHeader[4088], kFreeSpaceOffset);

  const Int64 end = FStream.GetPosition();
  if (FStream.Seek64(FHeaderPos, soFromBeginning) != FHeaderPos) throw EStreamError("Seek error in the catalog");
  FStream.WriteBuffer(FHeader.data(), FHeader.size());
  if (FStream.Seek64(end, soFromBeginning) != end) throw EStreamError("Seek error in the catalog");
  return end - FHeaderPos;
}

// ---- TDMGCatalog -------------------------------------------------------------------------------------

TDMGCatalog::TDMGCatalog(const std::u16string& VolumeName) : FNode(std::make_unique<TCatalogNode>()) {
  // The root folder is an ordinary record under parent 1, named after the volume. It is not
  // counted in FTotalFoldersCount.
  const Cardinal now = DateTimeToHFSDate(UTCTimeFromLocalTime(CurrentLocalTime()));
  FNode->SetKey(kHFSRootParentID, VolumeName);
  FNode->Data = {};
  FNode->Data.itemType = cdrDirRec;
  FNode->Data.itemID = kHFSRootFolderID;
  FNode->Data.itemCDate = now;
  FNode->Data.itemMDate = now;
  FNode->Data.itemFinderExtFlags = kExtendedFlagsAreInvalid;
  bool added = false;
  FRootNode = InsertSpare(added);
  RecordAdded(*FRootNode);
  AddThread(kHFSRootFolderID, cdrThdRec, kHFSRootParentID, VolumeName);
}

// Uses the spare node as the search key, so each lookup overwrites the key in FNode. A new
// record's key must be set after the last lookup before its insertion.
TCatalogNode* TDMGCatalog::Find(Cardinal ParentID, const std::u16string& Name) {
  FNode->SetKey(ParentID, Name);
  return static_cast<TCatalogNode*>(FTree.Find(*FNode));
}

// When the key is new the tree takes over the spare and a fresh one replaces it. When it is taken
// the spare stays here with its data, so callers must go on with the returned node and reset Data
// before the next use.
TCatalogNode* TDMGCatalog::InsertSpare(bool& Added) {
  TCatalogNode* spare = FNode.get();
  auto* stored = static_cast<TCatalogNode*>(FTree.Insert(spare));
  Added = stored == spare;
  if (Added) {
    FNode.release();
    FNode = std::make_unique<TCatalogNode>();
  }
  return stored;
}

// Keeps the largest leaf and index record sizes and the record count for EstimatedExtraSize.
// Removals do not lower them, so the estimate then stays on the high side.
void TDMGCatalog::RecordAdded(const TCatalogNode& Node) {
  FScratch.clear();
  Node.GetLeafRecord(FScratch);
  FMaxRecordSize = std::max<Cardinal>(FMaxRecordSize, static_cast<Cardinal>(FScratch.size()));
  FScratch.clear();
  Node.GetIndexRecord(0, FScratch);
  FMaxIndexRecordSize = std::max<Cardinal>(FMaxIndexRecordSize, static_cast<Cardinal>(FScratch.size()));
  ++FTotalRecordsCount;
}

// The thread is keyed by the item's own CNID and an empty name and holds the parent and name,
// which together form the key of the item's main record. This is how an item is found by CNID
// alone.
void TDMGCatalog::AddThread(Cardinal ID, Byte Type, Cardinal ParentID, const std::u16string& Name) {
  FNode->SetKey(ID, std::u16string());
  FNode->Data = {};
  FNode->Data.itemType = Type;
  FNode->Data.itemID = ID;
  FNode->Data.thdParentID = ParentID;
  FNode->Data.thdNodeName.assign(Name, 0, std::min<size_t>(Name.size(), kDMGMaxNameLength));
  bool added = false;
  TCatalogNode* thread = InsertSpare(added);
  if (added) RecordAdded(*thread);
}

// Takes two lookups: the thread by CNID, then the folder under the parent and name it holds. Null
// for an unknown CNID or that of a file.
TCatalogNode* TDMGCatalog::FolderRecord(Cardinal FolderID) {
  if (FolderID == kHFSRootFolderID) return FRootNode;
  TCatalogNode* thread = Find(FolderID, std::u16string());
  if (!thread || thread->Data.itemType != cdrThdRec) return nullptr;
  const Cardinal parent = thread->Data.thdParentID;
  const std::u16string name = thread->Data.thdNodeName;
  TCatalogNode* folder = Find(parent, name);
  return folder && folder->Data.itemType == cdrDirRec ? folder : nullptr;
}

void TDMGCatalog::ChangeValence(Cardinal FolderID, int Delta) {
  // Adding -1 as unsigned wraps round to a decrement: 3 becomes 2. An unknown folder is passed
  // over silently.
  if (TCatalogNode* folder = FolderRecord(FolderID)) folder->Data.foldValence += static_cast<Cardinal>(Delta);
}

bool TDMGCatalog::CreateFolder(Cardinal ParentID, const std::u16string& Name, PHFSCommonInfo Info) {
  FNode->SetKey(ParentID, Name);
  FNode->Data = {};
  TCatalogSharedData& d = FNode->Data;
  d.itemType = cdrDirRec;
  d.itemID = FNextFreeID;
  if (Info) {
    d.itemCDate = Info->CrDate;
    d.itemMDate = Info->ModDate;
    d.itemFinderFlags = Info->FinderFlags & kFinderFlagsKept;
    d.itemFinderExtFlags = Info->FinderExtFlags & kFinderExtFlagsKept;
  } else {
    d.itemCDate = d.itemMDate = DateTimeToHFSDate(UTCTimeFromLocalTime(CurrentLocalTime()));
    d.itemFinderExtFlags = kExtendedFlagsAreInvalid;
  }
  bool added = false;
  TCatalogNode* folder = InsertSpare(added);
  if (!added) return true;
  RecordAdded(*folder);
  // The CNID is used up only when the record was really added, so asking again for an existing
  // folder leaves no gap.
  ++FNextFreeID;
  AddThread(folder->Data.itemID, cdrThdRec, ParentID, Name);
  ChangeValence(ParentID, +1);
  ++FTotalFoldersCount;
  return true;
}

bool TDMGCatalog::OpenFile(Cardinal ParentID, const std::u16string& Name, Cardinal Creator, Cardinal FileType,
                           PHFSCommonInfo Info, TForkType ForkType, Cardinal& NextBlock, TCatalogNode*& Node) {
  FNode->SetKey(ParentID, Name);
  FNode->Data = {};
  bool added = false;
  TCatalogNode* file = InsertSpare(added);
  TCatalogSharedData& d = file->Data;
  // The node went into the tree with empty data, which is fine as only the key orders it. The type
  // has to be set before RecordAdded, which serialises the record.
  if (added) {
    d.itemType = cdrFilRec;
    d.itemID = FNextFreeID++;
    (ForkType == fkData ? d.fileDataCluster : d.fileResCluster) = NextBlock;
    d.itemFinderExtFlags = kExtendedFlagsAreInvalid;
    RecordAdded(*file);
    AddThread(d.itemID, cdrFThdRec, ParentID, Name);
    ChangeValence(ParentID, +1);
    ++FTotalFilesCount;
  } else {
    if (d.itemType != cdrFilRec) return false;
    // For the other fork of an existing file both values are still 0, so it simply starts at
    // NextBlock.
    Cardinal& first = ForkType == fkData ? d.fileDataCluster : d.fileResCluster;
    Int64& size = ForkType == fkData ? d.fileDataSize : d.fileResSize;
    // A fork that ends where the next one would start is rewritten in place; any other old extent is
    // given up (its blocks stay allocated).
    const Int64 end = static_cast<Int64>(first) + (size + kDMGBlockSize - 1) / kDMGBlockSize;
    // A fork at block 100 with 1500 bytes takes 3 blocks and ends at 103. If NextBlock is 103 it
    // goes back to 100; if it is 110 the fork starts anew there.
    if (size > 0 && end == static_cast<Int64>(NextBlock)) NextBlock = first;
    else first = NextBlock;
    size = 0;
  }
  // The first non-zero type and creator stay, so opening the second fork cannot replace them.
  // Dates and flags in Info do replace the earlier ones.
  if (FileType != 0 && d.fileType == 0) d.fileType = FileType;
  if (Creator != 0 && d.fileCreator == 0) d.fileCreator = Creator;
  if (Info) {
    d.itemCDate = Info->CrDate;
    d.itemMDate = Info->ModDate;
    d.itemFinderFlags = Info->FinderFlags & kFinderFlagsKept;
    d.itemFinderExtFlags = Info->FinderExtFlags & kFinderExtFlagsKept;
  } else {
    if (d.itemCDate == 0) d.itemCDate = DateTimeToHFSDate(UTCTimeFromLocalTime(CurrentLocalTime()));
    if (d.itemMDate == 0) d.itemMDate = d.itemCDate;
  }
  Node = file;
  return true;
}

bool TDMGCatalog::FolderExists(Cardinal ParentID, const std::u16string& Name, Cardinal& FolderID) {
  const TCatalogNode* n = Find(ParentID, Name);
  if (!n || n->Data.itemType != cdrDirRec) return false;
  FolderID = n->Data.itemID;
  return true;
}

// The size is that of the data fork alone; a file with only a resource fork answers 0. Size is
// left alone on false.
bool TDMGCatalog::FileExists(Cardinal ParentID, const std::u16string& Name, Int64& Size) {
  const TCatalogNode* n = Find(ParentID, Name);
  if (!n || n->Data.itemType != cdrFilRec) return false;
  Size = n->Data.fileDataSize;
  return true;
}

Cardinal TDMGCatalog::ParentID(Cardinal ID) {
  const TCatalogNode* n = Find(ID, std::u16string());
  if (!n || (n->Data.itemType != cdrThdRec && n->Data.itemType != cdrFThdRec)) return 0;
  return n->Data.thdParentID;
}

// An empty folder has a valence of 0, so this relies on every creation and removal going through
// ChangeValence. The CNID is not given out again.
bool TDMGCatalog::DeleteFolder(Cardinal ParentID, const std::u16string& Name) {
  const TCatalogNode* n = Find(ParentID, Name);
  if (!n || n->Data.itemType != cdrDirRec || n->Data.foldValence != 0) return false;
  const Cardinal id = n->Data.itemID;
  FNode->SetKey(ParentID, Name);
  // Remove takes the node out of the tree, and the unique_ptr frees it on return.
  std::unique_ptr<TAVLNode> folder(FTree.Remove(*FNode));
  FNode->SetKey(id, std::u16string());
  std::unique_ptr<TAVLNode> thread(FTree.Remove(*FNode));
  ChangeValence(ParentID, -1);
  --FTotalFoldersCount;
  return true;
}

bool TDMGCatalog::DeleteFile(Cardinal ID, TCatalogSharedData& Data) {
  const TCatalogNode* thread = Find(ID, std::u16string());
  if (!thread || thread->Data.itemType != cdrFThdRec) return false;
  const Cardinal parent = thread->Data.thdParentID;
  const std::u16string name = thread->Data.thdNodeName;
  const TCatalogNode* file = Find(parent, name);
  if (!file || file->Data.itemType != cdrFilRec || file->Data.itemID != ID) return false;
  // Copied before the record is removed, so the caller still learns the start and size of both
  // forks; no blocks are given back here.
  Data = file->Data;
  FNode->SetKey(parent, name);
  std::unique_ptr<TAVLNode> record(FTree.Remove(*FNode));
  FNode->SetKey(ID, std::u16string());
  std::unique_ptr<TAVLNode> threadRecord(FTree.Remove(*FNode));
  ChangeValence(parent, -1);
  --FTotalFilesCount;
  return true;
}

void TDMGCatalog::IterateNodes(TCatalogNode* Node, TCatalogWriter& Writer, bool& Abort) {
  Writer.WriteNode(*Node);
  Abort = false;
}

Int64 TDMGCatalog::WriteCatalog(TStream64& Stream) {
  TCatalogWriter writer(Stream);
  FTree.Iterate(nullptr, [this, &writer](TAVLNode* Node, void*, bool& Stop) {
    IterateNodes(static_cast<TCatalogNode*>(Node), writer, Stop);
  });
  return writer.Finalize();
}

// The bitmap must also cover its own blocks, so the total grows while it is written. For 5000
// blocks the first bitmap block marks 4096, the second makes the total 5002 and marks the other
// 906. Only the last block can be partly filled, and every block counts as used.
Int64 TDMGCatalog::WriteAllocation(TStream64& Stream, Cardinal& TotalBlocks) {
  std::array<Byte, kDMGBlockSize> block;
  constexpr Int64 kBitsPerBlock = kDMGBlockSize * 8;
  Int64 total = TotalBlocks;
  Int64 covered = 0;
  Int64 written = 0;
  while (total > covered) {
    ++total;  // the bitmap block about to be written
    block.fill(0);
    SetFirstBits(block.data(), std::min(total - covered, kBitsPerBlock));
    Stream.WriteBuffer(block.data(), block.size());
    written += kDMGBlockSize;
    covered += kBitsPerBlock;
  }
  if (total > static_cast<Int64>(UINT32_MAX)) throw EStreamError("The HFS+ volume would exceed 2 TiB");
  TotalBlocks = static_cast<Cardinal>(total);
  return written;
}

// Treats every record as the largest seen. With records of 766 and 522 bytes, 5 fit a leaf and 7
// an index node: 1000 records give 200 leaves and the header, 29 index nodes, and a tenth more,
// 253 nodes in all.
Int64 TDMGCatalog::EstimatedExtraSize(Int64 Blocks) const {
  const Int64 perLeaf = std::max<Int64>(1, 4080 / (static_cast<Int64>(FMaxRecordSize) + 2));
  const Int64 perIndex = std::max<Int64>(2, 4080 / (static_cast<Int64>(FMaxIndexRecordSize) + 2));
  Int64 n = (FTotalRecordsCount + perLeaf - 1) / perLeaf + 1;
  n += (n + perIndex - 1) / perIndex;
  if (n > kHeaderMapBits) {
    Int64 rest = n - kHeaderMapBits;
    while (rest > 0) {
      ++n;
      // A map node covers 32,608 nodes but adds itself to the count, so each one settles 32,607.
      rest += 1 - kMapNodeBits;
    }
  }
  n += static_cast<Int64>(std::nearbyint(0.1 * static_cast<double>(n)));  // halves to even
  const Int64 bytes = Int64(kDMGCatalogNodeSize) * n;
  // One bit for each block, those of the catalog included, turned into bytes; not rounded up to
  // whole blocks.
  return bytes + (bytes / kDMGBlockSize + Blocks) / 8;
}

}  // namespace kw
