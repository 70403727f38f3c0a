// Extents index and leaf nodes of HFS and HFS+.
#include <algorithm>

#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/hfs/structures/KWHFSBTreeInternal.h"

namespace kw {

using namespace hfsbt;

namespace {

// ---- record tests on raw bytes -----------------------------------------------------------------------

bool HFSExtIndexRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize, Int64 NodeLimit) {
  // Length stays 0 on every rejection, so 12 is seen only together with true.
  Length = 0;
  if (!HFSIsExtKeyValid(Data, Remaining, DeviceSize)) return false;  // 12 bytes: the child is there
  const Int64 child = BE32(Data + 8);
  // Node 0 holds the tree's header, so it can never be a child. The bound is inclusive: a child
  // equal to NodeLimit passes.
  if (child == 0 || child > NodeLimit) return false;
  Length = 12;
  return true;
}

bool HFSPlusExtIndexRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                           Int64 NodeLimit) {
  Length = 0;
  if (!HFSPlusIsExtKeyValid(Data, Remaining, DeviceSize)) return false;  // 16 bytes: the child is there
  const Int64 child = BE32(Data + 12);
  if (child == 0 || child > NodeLimit) return false;
  Length = 16;
  return true;
}

// The unnamed last parameter is the node limit. A leaf record has no child to bound, but the
// signature must match TRecordTest for AllRecordsValid to take it.
bool HFSExtLeafRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize, Int64) {
  Length = 0;
  // An 8-byte key and three 4-byte extents make 20 bytes. The size is tested first, which keeps
  // the reads at offsets 8 and 10 inside the record.
  if (Remaining < 20 || !HFSIsExtKeyValid(Data, Remaining, DeviceSize)) return false;
  if (BE16(Data + 8) == 0 || BE16(Data + 10) == 0) return false;
  Length = 20;
  return true;
}

bool HFSPlusExtLeafRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize, Int64) {
  Length = 0;
  // A 12-byte key and eight 8-byte extents: 12 + 8 * 8 = 76.
  if (Remaining < 76 || !HFSPlusIsExtKeyValid(Data, Remaining, DeviceSize)) return false;
  // Only the first extent is tested. The later ones may be empty, since a count of 0 ends the
  // list.
  const Int64 start = BE32(Data + 12), count = BE32(Data + 16);
  if (start <= 1 || start > DeviceSize || count == 0 || count > DeviceSize) return false;
  Length = 76;
  return true;
}

// The key fields an HFS+ extents node's class test reads (recognition of intact nodes).
bool PlusExtKeyFields(const Byte* P, Integer Size, Integer MinSize, Int64 DeviceSize) {
  // MinSize must be at least 12, because the fields below reach up to offset 11; the callers pass
  // 16 and 76.
  if (!P || Size < MinSize) return false;
  // The key length, 10, leaves out its own two bytes, so the whole key takes 12. The fork byte is
  // 0 for the data fork and 0xFF for the resource fork.
  if (BE16(P) != 10 || (P[2] != 0 && P[2] != 0xFF) || BE32(P + 4) == 0) return false;
  return Int64(BE32(P + 8)) < DeviceSize;
}

// The fork is a single byte, so this works before and after byte order conversion. A record too
// short to hold it counts as the data fork.
bool ForkFlag(const THFSBTreeNode& Node, Integer I, Integer At) {
  return Node.RecordSize(I) > At && Node.RecordRawData(I)[At] != 0;
}

// Reads a value in host order, so the records must already have been through
// RecordsToIntelByteOrder. A record too short gives 0: a Cardinal at offset 8 needs 12 bytes.
template <class T>
T FieldAt(const THFSBTreeNode& Node, Integer I, Integer At) {
  return Node.RecordSize(I) >= At + Integer(sizeof(T)) ? HostAt<T>(Node.RecordRawData(I) + At) : T(0);
}

}  // namespace

// ---- HFS extents index -------------------------------------------------------------------------------

bool THFSBTExtIndexNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  // HFS nodes are always 512 bytes. The record tests read big-endian values, so Node must still
  // hold its bytes as they are on disk.
  return Node.NodeType() == ntIndex && Node.NodeSize() == 512 &&
         AllRecordsValid(Node, HFSExtIndexRecord, DeviceSize, DeviceSize / 2);
}

bool THFSBTExtIndexNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSBTExtIndexNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSBTExtIndexNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                       Int64 NodeLimit) const {
  return HFSExtIndexRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

// Converts the records from FromIndex to the end, a negative index meaning all of them. It must
// run once per record, as a second pass would swap the bytes back.
void THFSBTExtIndexNode::RecordsToIntelByteOrder(Integer FromIndex) {
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i)
    ConvertAt<THFSBTExtentKey>(MutableRecord(i), GetRecordSize(i));
}

Cardinal THFSBTExtIndexNode::GetFileId(Integer I) const { return FieldAt<Cardinal>(*this, I, 2); }
bool THFSBTExtIndexNode::GetForkType(Integer I) const { return ForkFlag(*this, I, 1); }
Cardinal THFSBTExtIndexNode::GetStartCluster(Integer I) const { return FieldAt<Word>(*this, I, 6); }
Cardinal THFSBTExtIndexNode::GetDataId(Integer I) const { return FieldAt<Cardinal>(*this, I, 8); }

// ---- HFS+ extents index ------------------------------------------------------------------------------

bool THFSPlusBTExtIndexNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  if (Node.NodeType() != ntIndex || Node.NodeSize() < 512 || Node.RecordsCount() < 1) return false;
  for (Integer i = 0; i < Node.RecordsCount(); ++i) {
    const Byte* p = Node.RecordRawData(i);
    // This also turns away a null pointer and anything under 16 bytes, which the read of the child
    // at offset 12 relies on.
    if (!PlusExtKeyFields(p, Node.RecordSize(i), 16, DeviceSize)) return false;
    const Int64 child = BE32(p + 12);
    // The bound is exclusive here: with a DeviceSize of 1000, child 499 passes and 500 does not,
    // while the HFS index node accepts 500.
    if (child == 0 || child >= DeviceSize / 2) return false;
  }
  return true;
}

bool THFSPlusBTExtIndexNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSPlusBTExtIndexNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSPlusBTExtIndexNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                           Int64 NodeLimit) const {
  return HFSPlusExtIndexRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

void THFSPlusBTExtIndexNode::RecordsToIntelByteOrder(Integer FromIndex) {
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i)
    ConvertAt<THFSPlusBTExtentKey>(MutableRecord(i), GetRecordSize(i));
}

Cardinal THFSPlusBTExtIndexNode::GetFileId(Integer I) const { return FieldAt<Cardinal>(*this, I, 4); }
bool THFSPlusBTExtIndexNode::GetForkType(Integer I) const { return ForkFlag(*this, I, 2); }
Cardinal THFSPlusBTExtIndexNode::GetStartCluster(Integer I) const { return FieldAt<Cardinal>(*this, I, 8); }
Cardinal THFSPlusBTExtIndexNode::GetDataId(Integer I) const { return FieldAt<Cardinal>(*this, I, 12); }

// ---- HFS extents leaf --------------------------------------------------------------------------------

bool THFSBTExtLeafNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  return Node.NodeType() == ntLeaf && Node.NodeSize() == 512 &&
         AllRecordsValid(Node, HFSExtLeafRecord, DeviceSize, DeviceSize / 2);
}

bool THFSBTExtLeafNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSBTExtLeafNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

// NodeLimit is passed on only to fit the common signature; the leaf test ignores it.
bool THFSBTExtLeafNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                      Int64 NodeLimit) const {
  return HFSExtLeafRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

void THFSBTExtLeafNode::RecordsToIntelByteOrder(Integer FromIndex) {
  // The 8-byte key (no child pointer in a leaf), then three extents.
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    // The swaps below touch bytes 2 to 7, so a shorter record is left wholly unconverted.
    if (s < 8) continue;
    Swap32At(p + 2);
    Swap16At(p + 6);
    // Extents are swapped as 16-bit halves. Converting with the index key instead would swap the
    // first extent as one 32-bit child number: start 5, count 3 (00 05 00 03) would become 03 00
    // 05 00 and read as start 3, count 5.
    ConvertAt<THFSExtDataRec16>(p + 8, s - 8);
  }
}

Cardinal THFSBTExtLeafNode::GetFileId(Integer I) const { return FieldAt<Cardinal>(*this, I, 2); }
bool THFSBTExtLeafNode::GetForkType(Integer I) const { return ForkFlag(*this, I, 1); }
Cardinal THFSBTExtLeafNode::GetStartCluster(Integer I) const { return FieldAt<Word>(*this, I, 6); }

// Gives the runs of this one record, in order, up to the first empty extent. The record must
// already be converted; one with nothing after its key gives an empty list.
void THFSBTExtLeafNode::GetRunList(Integer I, TRunList& RunList) const {
  RunList.clear();
  const Integer s = GetRecordSize(I);
  if (s <= 8) return;
  // Bytes the record lacks read as 0 and so end the list: with s = 14, the first extent is whole,
  // the second has a start but count 0, and one run results.
  const THFSExtDataRec16 rec = RecordAt<THFSExtDataRec16>(GetRecordRawData(I) + 8, s - 8);
  const auto& e = rec.Extents;
  if (e[0].xdrNumABlks == 0) return;
  RunList.push_back({e[0].xdrStABN, e[0].xdrNumABlks});
  if (e[1].xdrNumABlks == 0) return;
  RunList.push_back({e[1].xdrStABN, e[1].xdrNumABlks});
  if (e[2].xdrNumABlks != 0) RunList.push_back({e[2].xdrStABN, e[2].xdrNumABlks});
}

// ---- HFS+ extents leaf -------------------------------------------------------------------------------

bool THFSPlusBTExtLeafNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  if (Node.NodeType() != ntLeaf || Node.NodeSize() < 512 || Node.RecordsCount() < 1) return false;
  for (Integer i = 0; i < Node.RecordsCount(); ++i) {
    const Byte* p = Node.RecordRawData(i);
    if (!PlusExtKeyFields(p, Node.RecordSize(i), 76, DeviceSize)) return false;
    // The first eight extents of a fork are kept outside this tree and each covers at least one
    // block, so a record here cannot start before block 8 of its fork.
    if (BE32(p + 8) < 8) return false;
  }
  return true;
}

bool THFSPlusBTExtLeafNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSPlusBTExtLeafNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSPlusBTExtLeafNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                          Int64 NodeLimit) const {
  return HFSPlusExtLeafRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

// The fork and pad bytes at offsets 2 and 3 are single bytes and stay as they are. A record of
// exactly 12 bytes has its key converted and nothing more.
void THFSPlusBTExtLeafNode::RecordsToIntelByteOrder(Integer FromIndex) {
  // The 12-byte key (no child pointer in a leaf), then eight extents.
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    if (s < 12) continue;
    Swap16At(p);
    Swap32At(p + 4);
    Swap32At(p + 8);
    ConvertAt<THFSPlusExtentRecord>(p + 12, s - 12);
  }
}

Cardinal THFSPlusBTExtLeafNode::GetFileId(Integer I) const { return FieldAt<Cardinal>(*this, I, 4); }
bool THFSPlusBTExtLeafNode::GetForkType(Integer I) const { return ForkFlag(*this, I, 2); }
// The position inside the fork, in allocation blocks, of the record's first extent, not a place on
// the volume.
Cardinal THFSPlusBTExtLeafNode::GetStartCluster(Integer I) const { return FieldAt<Cardinal>(*this, I, 8); }

void THFSPlusBTExtLeafNode::GetRunList(Integer I, TRunList& RunList) const {
  RunList.clear();
  const Integer s = GetRecordSize(I);
  if (s <= 12) return;
  // A cut record is filled up with zeros: s = 30 leaves 18 bytes, two whole extents and part of a
  // third start, so two runs come out.
  const auto r = RecordAt<THFSPlusExtentRecord>(GetRecordRawData(I) + 12, s - 12);
  for (const auto& e : r.Extents) {
    // Extents are packed from the front, so the first empty one ends the list; a full record ends
    // after eight.
    if (e.blockCount == 0) break;
    RunList.push_back({e.startBlock, e.blockCount});
  }
}

}  // namespace kw
