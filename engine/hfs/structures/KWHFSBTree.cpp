/*
 * Turns raw bytes of HFS and HFS+ B-tree nodes into node objects. The normal path finds the node
 * size from the offset table, copies descriptor and records into a plain base node, then asks the
 * candidate classes for that node type in turn; the first to accept takes over the buffers and
 * converts the records to host order. Those class tests read records as they are on disk, so they
 * must run before any conversion. The salvage path instead walks the bytes in even steps, collects
 * whatever a class recognises as a record, and keeps the class that found the most.
 */
#include "engine/hfs/structures/KWHFSBTree.h"

#include "engine/hfs/structures/KWHFSBTreeInternal.h"

#include <type_traits>

namespace kw {

using namespace hfsbt;

// ---- base node ---------------------------------------------------------------------------------------

bool THFSBTreeNode::CanInitFromObject(const THFSBTreeNode&, Cardinal, Int64) { return true; }

// The base class has no conversion, so the copied records keep whatever byte order Node had.
bool THFSBTreeNode::InitFromObject(const THFSBTreeNode& Node, Cardinal, Int64) {
  CopyFrom(Node);
  return true;
}

// Zero means that the node cannot tell; a class that can estimate the value overrides this.
Cardinal THFSBTreeNode::GetSectorsPerCluster(Cardinal) const { return 0; }

// The size is not stored in the descriptor, so it is found by trying the powers of two from 512 to
// 32768. The last word of a node is the offset of record 0, which directly follows the 14-byte
// descriptor, so a candidate size must have 14 there. NodeSize stays 0 on every failure.
bool THFSBTreeNode::CanInitFromBuffer(std::span<const Byte> Buffer, Integer& NodeSize, Int64 DeviceSize,
                                      const char** Why) {
  const TCheckReason r(Why);
  NodeSize = 0;
  if (Buffer.size() < size_t(kHFSNodeDescriptorSize)) return r.Fail("shorter than a node descriptor");
  const Byte* b = Buffer.data();
  const Byte kind = b[8];
  if (kind > 2 && kind != 0xFF) return r.Fail("kind byte not 0, 1, 2 or 255");
  if (Int64(BE32(b)) >= DeviceSize) return r.Fail("forward link beyond the device");
  if (Int64(BE32(b + 4)) >= DeviceSize) return r.Fail("backward link beyond the device");
  const Integer n = BE16(b + 10);
  if (n < 1 || n > kHFSMaxNodeRecords) return r.Fail("record count not 1 to 8187");
  if (BE16(b + 12) != 0) return r.Fail("reserved word not zero");
  if (Buffer.size() < size_t(kHFSMinNodeSize)) return r.Fail("shorter than the smallest node");
  // Holds the reason from the latest size that got past the 14 test, so a later size that fails
  // that test does not hide a more telling failure.
  const char* last = "no node size ends with the offset of the first record";
  // Sizes past the bytes the caller holds are never looked at.
  for (Integer N = kHFSMinNodeSize; N <= kHFSMaxNodeSize && size_t(N) <= Buffer.size(); N *= 2) {
    if (BE16(b + N - 2) != kHFSNodeDescriptorSize) continue;
    // Leaves room for the descriptor, n + 1 two-byte offsets and at least two bytes per record.
    // With N = 512, 124 records pass (510 < 511) and 125 do not (514).
    if (!(4 * n + 14 < N - 1)) {
      last = "offset table larger than the node";
      continue;
    }
    // Offsets must rise strictly from 14, so every record has at least one byte and the length
    // subtraction in InitFromCheckedBuffer cannot go negative.
    Integer prev = kHFSNodeDescriptorSize;
    bool ok = true;
    for (Integer k = 1; k <= n; ++k) {
      const Integer off = BE16(b + N - 2 - 2 * k);
      if (off <= prev || off > N - 2 * n) {
        ok = false;
        last = "record offsets out of order or past the offset table";
        break;
      }
      prev = off;
    }
    if (ok) {
      // The smallest size that satisfies all tests wins; larger ones are not tried.
      NodeSize = N;
      return r.Pass();
    }
  }
  return r.Fail(last);
}

// Leaves the records alone, which lets the salvage walks call it after they have added theirs. A
// buffer too short for a descriptor gives zero links, level 0 and type index.
void THFSBTreeNode::InitHeader(std::span<const Byte> Buffer, Integer NodeSize) {
  FNodeSize = NodeSize;
  if (Buffer.size() < size_t(kHFSNodeDescriptorSize)) {
    FForwardLink = FBackwardLink = 0;
    FNodeType = ntIndex;
    FNodeLevel = 0;
    return;
  }
  const Byte* b = Buffer.data();
  FForwardLink = BE32(b);
  FBackwardLink = BE32(b + 4);
  switch (b[8]) {
    case 0: FNodeType = ntIndex; break;
    case 1: FNodeType = ntHeader; break;
    case 2: FNodeType = ntMap; break;
    // Leaf nodes carry 0xFF on disk, but any other value above 2 ends up here as well.
    default: FNodeType = ntLeaf; break;
  }
  FNodeLevel = b[9];
}

// The check comes before any field is written, so a rejected buffer leaves this node as it was.
bool THFSBTreeNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal, Int64 DeviceSize) {
  Integer ns = 0;
  if (!CanInitFromBuffer(Buffer, ns, DeviceSize)) return false;
  InitFromCheckedBuffer(Buffer, ns);
  return true;
}

// Precondition: ns is the size CanInitFromBuffer returned for this same Buffer. Nothing is
// bounds-checked here, and the records stay in disk byte order.
void THFSBTreeNode::InitFromCheckedBuffer(std::span<const Byte> Buffer, Integer ns) {
  const Byte* b = Buffer.data();
  InitHeader(Buffer, ns);
  const Integer n = BE16(b + 10);
  // The offsets run backwards from the node's end; entry n is the start of the free space.
  auto offset = [&](Integer k) { return Integer(BE16(b + ns - 2 - 2 * k)); };
  const Integer freeAt = offset(n);
  // Only the bytes from the end of the descriptor to the start of the free space are kept, so
  // stored offsets are 14 less than those on disk.
  FData.assign(b + kHFSNodeDescriptorSize, b + freeAt);
  FDataSize = freeAt - kHFSNodeDescriptorSize;
  FRecords.resize(size_t(n));
  for (Integer i = 0; i < n; ++i) {
    const Integer o = offset(i), len = offset(i + 1) - o;
    // With offsets 14 and 120 on disk, record 0 is stored as offset 0 and length 106, packed as
    // 0x006A0000.
    FRecords[size_t(i)] = Cardinal(o - kHFSNodeDescriptorSize) | (Cardinal(len) << 16);
  }
  FRecordsCount = n;
}

// Afterwards Node still has its old counts but holds this node's former buffers, so it must be
// filled again before its records are read.
void THFSBTreeNode::TakeFrom(THFSBTreeNode& Node) {
  // Without this return a node taking from itself would convert its records a second time and swap
  // them back to disk order.
  if (&Node == this) return;
  FForwardLink = Node.FForwardLink;
  FBackwardLink = Node.FBackwardLink;
  FNodeType = Node.FNodeType;
  FNodeLevel = Node.FNodeLevel;
  FNodeSize = Node.FNodeSize;
  FData.swap(Node.FData);
  FDataSize = Node.FDataSize;
  FRecords.swap(Node.FRecords);
  FRecordsCount = Node.FRecordsCount;
  // Virtual, so the conversion of the receiving class runs. The records must still be raw at this
  // point.
  ConvertRecordsToHost();
}

bool THFSBTreeNode::AddRecord(const void* Data, Integer Length) {
  // The offset is packed into 16 bits, so the record area may not grow past 65535 bytes. A refused
  // record changes nothing.
  if (Length <= 0 || !Data || FDataSize + Length > 0xFFFF) return false;
  const Byte* p = static_cast<const Byte*>(Data);
  FData.insert(FData.end(), p, p + Length);
  FRecords.push_back(Cardinal(FDataSize) | (Cardinal(Length) << 16));
  FDataSize += Length;
  ++FRecordsCount;
  return true;
}

// The pointer leads into FData, so adding a record or refilling the node can invalidate it.
const Byte* THFSBTreeNode::GetRecordRawData(Integer I) const {
  if (I < 0 || I >= FRecordsCount) return nullptr;
  return FData.data() + (FRecords[size_t(I)] & 0xFFFF);
}

Byte* THFSBTreeNode::MutableRecord(Integer I) {
  if (I < 0 || I >= FRecordsCount) return nullptr;
  return FData.data() + (FRecords[size_t(I)] & 0xFFFF);
}

Integer THFSBTreeNode::GetRecordSize(Integer I) const {
  if (I < 0 || I >= FRecordsCount) return 0;
  return Integer(FRecords[size_t(I)] >> 16);
}

// For a node read through its offset table, adding 14 gives the record's place in the node.
// Salvaged records are packed end to end, so their original place is not kept. An index out of
// range also gives 0, the same as the first record.
Integer THFSBTreeNode::RecordOffset(Integer I) const {
  if (I < 0 || I >= FRecordsCount) return 0;
  return Integer(FRecords[size_t(I)] & 0xFFFF);
}

// A deep copy without conversion: Node stays usable, and a class that needs host order must
// convert afterwards.
void THFSBTreeNode::CopyFrom(const THFSBTreeNode& Node) {
  if (&Node == this) return;
  FForwardLink = Node.FForwardLink;
  FBackwardLink = Node.FBackwardLink;
  FNodeType = Node.FNodeType;
  FNodeLevel = Node.FNodeLevel;
  FNodeSize = Node.FNodeSize;
  FData = Node.FData;
  FDataSize = Node.FDataSize;
  FRecords = Node.FRecords;
  FRecordsCount = Node.FRecordsCount;
}

// ---- header node -------------------------------------------------------------------------------------

bool THFSBTHeaderNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  if (Node.NodeType() != ntHeader || Node.NodeSize() <= 0) return false;
  if (Node.RecordsCount() < 3 || Node.RecordSize(0) < Integer(sizeof(THFSBTHeaderRec))) return false;
  // The byte order is changed in this local record only, so the base node stays raw for the
  // conversion that follows acceptance.
  THFSBTHeaderRec h = RecordAt<THFSBTHeaderRec>(Node.RecordRawData(0), Node.RecordSize(0));
  ToIntelByteOrder(h);
  const Int64 limit = QuarterDeviceNodes(DeviceSize, SectorSize, Node.NodeSize());
  const Cardinal nodes = h.bthNNodes;
  // Failing this test does not reject the node. It only means that the leaf links are not compared
  // with the record count, and type, record count and record length have already decided.
  const bool plausible = h.bthNodeSize == Node.NodeSize() && nodes > 0 && h.bthNRecs < nodes &&
                         h.bthFNode < nodes && h.bthLNode < nodes && h.bthFree < nodes && h.bthRoot < nodes &&
                         Int64(nodes) < limit;
  if (!plausible) return true;
  // A header that is sound in every other field must also agree about its leaves.
  if (h.bthNRecs != 0) return h.bthFNode != 0 && h.bthLNode != 0;
  // An empty tree has no leaves: with bthNRecs 0, a first leaf of 5 in an otherwise plausible
  // header rejects the node.
  return h.bthFNode == 0 && h.bthLNode == 0;
}

bool THFSBTHeaderNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  if (!CanInitFromObject(Node, SectorSize, DeviceSize)) return false;
  CopyFrom(Node);
  ConvertRecordsToHost();
  return true;
}

// Only record 0 is converted; the other records of a header node stay as they are on disk.
void THFSBTHeaderNode::ConvertRecordsToHost() { ConvertAt<THFSBTHeaderRec>(MutableRecord(0), GetRecordSize(0)); }

bool THFSBTHeaderNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

// Expects the record in host order already, so it is meaningful only after InitFromObject,
// InitFromBuffer or TakeFrom.
THFSBTHeaderRec THFSBTHeaderNode::GetHeaderRec() const {
  return RecordAt<THFSBTHeaderRec>(GetRecordRawData(0), GetRecordSize(0));
}

Word THFSBTHeaderNode::GetbthNodeSize() const { return GetHeaderRec().bthNodeSize; }

Cardinal THFSBTHeaderNode::GetbthRoot() const { return GetHeaderRec().bthRoot; }

// ---- map node ----------------------------------------------------------------------------------------

bool THFSBTreeMapNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64) {
  // The 20 bytes are the descriptor (14), two offsets (4) and 2 bytes left over. A 512-byte node
  // must therefore hold a single record of 492 bytes.
  return Node.NodeType() == ntMap && Node.RecordsCount() == 1 && Node.RecordSize(0) + 20 == Node.NodeSize();
}

bool THFSBTreeMapNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  if (!CanInitFromObject(Node, SectorSize, DeviceSize)) return false;
  // No conversion follows, so the map record keeps its bytes exactly as on disk.
  CopyFrom(Node);
  return true;
}

bool THFSBTreeMapNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

// ---- scannable nodes ---------------------------------------------------------------------------------

bool THFSBTreeScannableNode::InitScannable(const THFSBTreeNode& Node) {
  // Makes no test of its own and always succeeds, so the caller must have accepted Node first.
  CopyFrom(Node);
  ConvertRecordsToHost();
  return true;
}

bool THFSBTreeScannableNode::PopulateFromScan(std::span<const Byte> Buffer, Integer NodeSize, Integer Start,
                                              Int64 DeviceSize) {
  // The walk covers the whole node, free space included, so leftover bytes there that still look
  // like a record are collected too.
  const Integer end = Integer(std::min<size_t>(size_t(std::max(NodeSize, 0)), Buffer.size()));
  // Records already in the node stay and are in host order; only those added from this index on
  // may be converted below.
  const Integer from = FRecordsCount;
  const Byte* b = Buffer.data();
  bool found = false;
  for (Integer p = std::max(Start, 0) & ~1; p < end;) {
    Integer len = 0;
    if (IsValidRecord(b + p, end - p, len, DeviceSize, DeviceSize / 2) && len > 0 && len <= end - p) {
      // A refusal means that the record area is full. The walk ends, but the records found so far
      // are kept.
      if (!AddRecord(b + p, len)) break;
      found = true;
      // A record of 37 bytes at 14 ends at 51, so the next try is at 52; one of 36 bytes ends at
      // 50 and the walk goes on right there.
      p = (p + len + 1) & ~1;  // records start at even offsets; a thread record's length may be odd
    } else {
      p += 2;
    }
  }
  // Without a record the node keeps its former descriptor fields.
  if (!found) return false;
  InitHeader(Buffer, NodeSize);
  RecordsToIntelByteOrder(from);
  return true;
}

bool THFSBTreeScannableNode::PopulateFromSector(std::span<const Byte> Buffer, Integer Size, Int64 DeviceSize) {
  if (Size <= 0) return false;
  // A record may run on into the next sector, but never past the bytes the caller holds.
  const Integer limit = Integer(std::min<size_t>(size_t(2) * size_t(Size), Buffer.size()));
  // With Size 512 and a large buffer, records may start at 0 to 510 and reach up to byte 1023;
  // starts in the second half are left out.
  const Integer starts = std::min(Size, limit);
  const Integer from = FRecordsCount;
  const Byte* b = Buffer.data();
  bool found = false;
  for (Integer p = 0; p < starts;) {
    Integer len = 0;
    if (IsValidRecord(b + p, limit - p, len, DeviceSize, DeviceSize / 2) && len > 0 && len <= limit - p) {
      if (!AddRecord(b + p, len)) break;
      found = true;
      p = (p + len + 1) & ~1;  // records start at even offsets; a thread record's length may be odd
    } else {
      p += 2;
    }
  }
  if (!found) return false;
  InitHeader(Buffer, Size);
  RecordsToIntelByteOrder(from);
  return true;
}

// ---- recognition -------------------------------------------------------------------------------------

namespace {

// The classes a node of each kind may be, in the order they are asked: the first that accepts the base
// node takes it.
template <class TVisit>
auto WithClasses(THFSBTreeNodeType Type, TVisit&& Visit) {
  switch (Type) {
    case ntIndex:
      return Visit.template operator()<THFSPlusBTCatIndexNode, THFSBTCatIndexNode, THFSPlusBTExtIndexNode,
                                      THFSBTExtIndexNode>();
    case ntHeader: return Visit.template operator()<THFSBTHeaderNode>();
    case ntMap: return Visit.template operator()<THFSBTreeMapNode>();
    default:
      return Visit.template operator()<THFSPlusBTCatLeafNode, THFSBTCatLeafNode, THFSPlusBTExtLeafNode,
                                      THFSBTExtLeafNode>();
  }
}

// On success Base is replaced by the new typed node; on refusal it is untouched and can be offered
// to the next class.
template <class C>
bool TakeIntoNew(std::unique_ptr<THFSBTreeNode>& Base, Cardinal SectorSize, Int64 DeviceSize) {
  if (!C::CanInitFromObject(*Base, SectorSize, DeviceSize)) return false;
  auto node = std::make_unique<C>();
  node->TakeFrom(*Base);
  Base = std::move(node);
  return true;
}

// Swaps buffers with a long-lived slot instead of creating a node, so both sides keep their
// allocated room.
template <class C>
bool TakeIntoSlot(THFSBTreeNode& Base, C& Slot, Cardinal SectorSize, Int64 DeviceSize, THFSBTreeNode*& Out) {
  if (!C::CanInitFromObject(Base, SectorSize, DeviceSize)) return false;
  Slot.TakeFrom(Base);
  Out = &Slot;
  return true;
}

// Each candidate class walks the bytes into its own fresh node, because a walk adds to the records
// already there and converts them its own way.
template <class C>
std::unique_ptr<THFSBTreeNode> InitNode(std::span<const Byte> Buffer, Integer NodeSize, Int64 DeviceSize) {
  auto node = std::make_unique<C>();
  if (!node->PopulateFromScan(Buffer, NodeSize, kHFSNodeDescriptorSize, DeviceSize)) return nullptr;
  return node;
}

// More records wins; a tie keeps the first.
std::unique_ptr<THFSBTreeNode> ChooseNode(std::unique_ptr<THFSBTreeNode> A, std::unique_ptr<THFSBTreeNode> B) {
  if (!A) return B;
  if (!B) return A;
  return B->RecordsCount() > A->RecordsCount() ? std::move(B) : std::move(A);
}

// Null results lose to any node, and ties go to the earlier class. Counts of 3, 5, 5 and none give
// C2: it beats C1, then holds its tie against C3.
template <class C1, class C2, class C3, class C4>
std::unique_ptr<THFSBTreeNode> ScanCandidates(std::span<const Byte> Buffer, Integer NodeSize, Int64 DeviceSize) {
  auto a = ChooseNode(InitNode<C1>(Buffer, NodeSize, DeviceSize), InitNode<C2>(Buffer, NodeSize, DeviceSize));
  auto b = ChooseNode(InitNode<C3>(Buffer, NodeSize, DeviceSize), InitNode<C4>(Buffer, NodeSize, DeviceSize));
  return ChooseNode(std::move(a), std::move(b));
}

}  // namespace

std::unique_ptr<THFSBTreeNode> HFSRecognizeBTreeNode(std::span<const Byte> Buffer, Cardinal SectorSize,
                                                     Int64 DeviceSize, const char** Why) {
  Integer ns = 0;
  if (!THFSBTreeNode::CanInitFromBuffer(Buffer, ns, DeviceSize, Why)) return nullptr;
  std::unique_ptr<THFSBTreeNode> node = std::make_unique<THFSBTreeNode>();
  node->InitFromCheckedBuffer(Buffer, ns);
  // The fold stops at the first class that accepts. That matters because node is then a converted
  // object that no further class may test. If all refuse, the plain node remains.
  WithClasses(node->NodeType(), [&]<class... C>() { (void)(TakeIntoNew<C>(node, SectorSize, DeviceSize) || ...); });
  return node;
}

THFSBTreeNode* THFSBTreeNodeSlots::Recognize(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize,
                                             const char** Why) {
  Integer ns = 0;
  if (!THFSBTreeNode::CanInitFromBuffer(Buffer, ns, DeviceSize, Why)) return nullptr;
  FBase.InitFromCheckedBuffer(Buffer, ns);
  THFSBTreeNode* out = &FBase;
  // Maps a class to its slot at compile time. A class added to WithClasses without a branch here
  // fails to compile, since FExtLeaf cannot bind to its reference type.
  auto slot = [this]<class C>() -> C& {
    if constexpr (std::is_same_v<C, THFSBTHeaderNode>) return FHeader;
    else if constexpr (std::is_same_v<C, THFSBTreeMapNode>) return FMap;
    else if constexpr (std::is_same_v<C, THFSPlusBTCatIndexNode>) return FPlusCatIndex;
    else if constexpr (std::is_same_v<C, THFSBTCatIndexNode>) return FCatIndex;
    else if constexpr (std::is_same_v<C, THFSPlusBTExtIndexNode>) return FPlusExtIndex;
    else if constexpr (std::is_same_v<C, THFSBTExtIndexNode>) return FExtIndex;
    else if constexpr (std::is_same_v<C, THFSPlusBTCatLeafNode>) return FPlusCatLeaf;
    else if constexpr (std::is_same_v<C, THFSBTCatLeafNode>) return FCatLeaf;
    else if constexpr (std::is_same_v<C, THFSPlusBTExtLeafNode>) return FPlusExtLeaf;
    else return FExtLeaf;
  };
  WithClasses(FBase.NodeType(), [&]<class... C>() {
    (void)(TakeIntoSlot(FBase, slot.template operator()<C>(), SectorSize, DeviceSize, out) || ...);
  });
  // Still points to FBase, with raw records, when no class accepted the node.
  return out;
}

std::unique_ptr<THFSBTreeNode> HFSScanBTreeNode(std::span<const Byte> Buffer, Cardinal SectorSize, bool& Recognized,
                                                Int64 DeviceSize) {
  Recognized = false;
  if (Buffer.size() < size_t(kHFSNodeDescriptorSize)) return nullptr;
  const Byte* b = Buffer.data();
  const Byte kind = b[8];
  Integer ns = 0;
  if (THFSBTreeNode::CanInitFromBuffer(Buffer, ns, DeviceSize)) {
    // Says only that the offset table was intact; the result can still be null if no class finds a
    // record in the walk below.
    Recognized = true;
  } else {
    // Header and map nodes have no record walk, so with a damaged table they are given up.
    if (kind != 0 && kind != 0xFF) return nullptr;
    // The offset of record 0 at the end of the node still tells its size.
    for (Integer N = kHFSMinNodeSize; N <= kHFSMaxNodeSize && size_t(N) <= Buffer.size(); N *= 2)
      if (BE16(b + N - 2) == kHFSNodeDescriptorSize) {
        // The first size with 14 in its last word is taken without testing the other offsets, as
        // those may be the damaged part.
        ns = N;
        break;
      }
    if (ns == 0) return nullptr;
  }
  // Index and leaf nodes are walked record by record even when their table is intact; the table
  // then supplies only the node size.
  if (kind == 0)
    return ScanCandidates<THFSPlusBTCatIndexNode, THFSBTCatIndexNode, THFSPlusBTExtIndexNode, THFSBTExtIndexNode>(
        Buffer, ns, DeviceSize);
  if (kind == 0xFF)
    return ScanCandidates<THFSPlusBTCatLeafNode, THFSBTCatLeafNode, THFSPlusBTExtLeafNode, THFSBTExtLeafNode>(
        Buffer, ns, DeviceSize);
  // Only intact header and map nodes get this far, as every other kind has already returned.
  return HFSRecognizeBTreeNode(Buffer, SectorSize, DeviceSize);
}

// ---- names -------------------------------------------------------------------------------------------

char16_t MacRomanCharToWide(Byte C) {
  static const char16_t kHigh[128] = {
      0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
      0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
      0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
      0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
      0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
      0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
      0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
      0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
      0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
      0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};
  // Bytes below 0x80 are ASCII and map to themselves; 0x80 picks entry 0 of the table and 0xFF
  // entry 127.
  return C < 0x80 ? char16_t(C) : kHigh[C - 0x80];
}

std::u16string HFSStr31ToWide(const Byte* Str, Integer Avail) {
  std::u16string s;
  if (!Str || Avail <= 0) return s;
  // Avail counts the length byte, hence the minus one. A length byte of 40 with 20 bytes available
  // yields 19 characters, and Avail of 1 yields an empty name.
  const Integer n = std::min<Integer>({Integer(Str[0]), 31, Avail - 1});
  s.reserve(size_t(std::max(n, 0)));
  for (Integer i = 1; i <= n; ++i) s.push_back(MacRomanCharToWide(Str[i]));
  return s;
}

}  // namespace kw
