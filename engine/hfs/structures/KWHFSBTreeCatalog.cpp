// Catalog index and leaf nodes of HFS and HFS+.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/hfs/structures/KWHFSBTreeInternal.h"

namespace kw {

using namespace hfsbt;

namespace {

// ---- record tests on raw bytes -----------------------------------------------------------------------

bool HFSCatIndexRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64, Int64 NodeLimit) {
  // Length is cleared before any test, so a rejected record leaves 0 there and not a value from an
  // earlier call.
  Length = 0;
  Integer ks = 0;
  if (!HFSIsCatKeyValid(Data, true, Remaining, ks)) return false;
  // An index record is its key followed by a four-byte child node number, so with a key of 38
  // bytes it needs 42 and Length becomes 42.
  if (Remaining < ks + 4) return false;
  // The child number must lie below NodeLimit. It is widened to Int64 before the comparison, so
  // numbers from 0x80000000 up stay positive and are refused like other large ones.
  if (Int64(BE32(Data + ks)) >= NodeLimit) return false;
  Length = ks + 4;
  return true;
}

// Gives the shared HFS+ test the five-parameter form that AllRecordsValid takes for its record
// tests; the device size is not used.
bool HFSPlusCatIndexRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64, Int64 NodeLimit) {
  return HFSPlusCatIndexRecordValid(Data, Remaining, Length, NodeLimit);
}

// Accepts one leaf record by its type and works out its length from that type. Leaf records hold
// no child node number, so the last two parameters are ignored.
bool HFSCatLeafRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64, Int64) {
  Length = 0;
  Integer ks = 0;
  if (!HFSIsCatKeyValid(Data, false, Remaining, ks)) return false;
  // At least two bytes must follow the key, which makes the read of the type byte below stay
  // inside the record.
  if (!(Remaining > ks + 1)) return false;
  const Byte* r = Data + ks;
  const Integer left = Remaining - ks;
  // The type is a single byte and is compared as a signed value; the conversion and GetItemType
  // cast it the same way, so the three must stay alike.
  switch (static_cast<int8_t>(r[0])) {
    case cdrDirRec:
      // The size test comes first, because the ID at offset 6 may only be read once the whole
      // folder record is known to fit. A folder ID of 0 is refused.
      if (left < Integer(sizeof(THFSBTCatDirRec)) || BE32(r + 6) == 0) return false;
      Length = ks + Integer(sizeof(THFSBTCatDirRec));
      return true;
    case cdrFilRec:
      // A file record must fit whole and have a zero byte at offset 3.
      if (left < Integer(sizeof(THFSBTCatFileRec)) || r[3] != 0) return false;
      Length = ks + Integer(sizeof(THFSBTCatFileRec));
      return true;
    case cdrThdRec:
    case cdrFThdRec: {
      // The fixed part of a thread is 15 bytes: the parent ID is at offset 10 and the name's
      // length byte at 14. A zero parent ID or an empty name is refused.
      if (left < 15 || BE32(r + 10) == 0 || r[14] == 0) return false;
      if (!HFSIsStr31Valid(std::span(r + 14, size_t(left - 14)))) return false;
      // A thread is as long as its name, not as long as the full structure: with a five-character
      // name it takes 20 bytes after the key.
      Length = ks + 15 + r[14];
      return true;
    }
    default: return false;
  }
}

bool HFSPlusCatLeafRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64, Int64) {
  return HFSPlusCatLeafRecordValid(Data, Remaining, Length);
}

// Key bytes of an HFS catalog key (length byte, padded to even), capped at the record.
Integer HFSKeySize(const Byte* P, Integer Size) {
  if (!P || Size < 1) return 0;
  // Adding 2 and clearing the low bit counts the length byte itself and rounds up to even: a
  // stored length of 7 gives 8, and 6 also gives 8, the last byte being padding. A length that
  // runs past the record is cut to Size.
  return std::min<Integer>((P[0] + 2) & ~1, Size);
}

// ---- HFS+ key conversion (raw bytes: lengths are read before they are swapped) ----------------------

// Converts the key at P in place; returns its size (as it was on disk), capped at Size.
Integer ConvertPlusKey(Byte* P, Integer Size) {
  if (Size < 2) return 0;
  // The size is taken while the length word is still big-endian; after the swap on the next line
  // BE16 would misread it. Callers use the returned value to find the data behind the key.
  const Integer ks = std::min<Integer>(BE16(P) + 2, Size);
  Swap16At(P);
  // Each field is swapped only if the key reaches its end: the parent ID takes bytes 2 to 5, the
  // name length bytes 6 and 7. A key cut short keeps its remaining bytes as they were.
  if (ks >= 6) Swap32At(P + 2);
  if (ks >= 8) {
    // The character count is limited by the room in the key, and is read before its own swap. A
    // key of 14 bytes has room for (14 - 8) / 2 = 3 characters, even if the stored count says 200.
    const Integer n = std::min<Integer>(BE16(P + 6), (ks - 8) / 2);
    Swap16At(P + 6);
    for (Integer i = 0; i < n; ++i) Swap16At(P + 8 + 2 * i);
  }
  return ks;
}

// HFS+ key name characters (host order) of a converted key.
std::u16string PlusKeyName(const Byte* P, Integer KeySize) {
  if (!P || KeySize < 8) return {};
  // The same limit as in ConvertPlusKey, but the count is now read in host order, so the key must
  // have been converted first.
  const Integer n = std::min<Integer>(HostAt<Word>(P + 6), (KeySize - 8) / 2);
  return WideName(P + 8, n, true);
}

}  // namespace

// ---- HFS catalog index -------------------------------------------------------------------------------

bool THFSBTCatIndexNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  // HFS nodes are 512 bytes, so the sector size plays no part here. Index records are held to a
  // tighter limit, DeviceSize / 4, than the DeviceSize / 2 passed for leaves.
  return Node.NodeType() == ntIndex && Node.NodeSize() == 512 &&
         AllRecordsValid(Node, HFSCatIndexRecord, DeviceSize, DeviceSize / 4);
}

bool THFSBTCatIndexNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  // The checks run on the source node first; if they fail, InitScannable is not called.
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSBTCatIndexNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

// Uses the same record test as CanInitFromObject, so a record is judged alike whether the node is
// being accepted or already exists.
bool THFSBTCatIndexNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                       Int64 NodeLimit) const {
  return HFSCatIndexRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

void THFSBTCatIndexNode::RecordsToIntelByteOrder(Integer FromIndex) {
  // Swapping is its own inverse, so a record converted twice is big-endian again. FromIndex lets
  // the caller pass over records already done; a negative value starts at the first.
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    if (s >= 2) p[1] = 0;  // the reserved byte carries nothing
    if (s >= 6) Swap32At(p + 2);
    // The HFS key length is one byte and is not touched by the swaps, so the key size can be
    // worked out before or after conversion with the same result.
    const Integer ks = HFSKeySize(p, s);
    if (ks + 4 <= s) Swap32At(p + ks);
  }
}

std::u16string THFSBTCatIndexNode::GetKey(Integer I) const {
  const Integer s = GetRecordSize(I);
  // The name starts with its length byte at offset 6. The size passed on reaches to the end of the
  // record and so takes in the node pointer behind the key; it is an upper bound, not the name's
  // length.
  return s > 6 ? HFSStr31ToWide(GetRecordRawData(I) + 6, s - 6) : std::u16string();
}

Cardinal THFSBTCatIndexNode::GetParentNodeId(Integer I) const {
  return GetRecordSize(I) >= 6 ? HostAt<Cardinal>(GetRecordRawData(I) + 2) : 0;
}

Cardinal THFSBTCatIndexNode::GetNodePointer(Integer I) const {
  const Byte* p = GetRecordRawData(I);
  const Integer s = GetRecordSize(I), ks = HFSKeySize(p, s);
  // The pointer sits directly behind the padded key. A record too short to hold it gives 0, which
  // callers have to tell apart from a real node number.
  return ks + 4 <= s ? HostAt<Cardinal>(p + ks) : 0;
}

// ---- HFS+ catalog index ------------------------------------------------------------------------------

bool THFSPlusBTCatIndexNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  // HFS+ nodes start at 4096 bytes here. The node limit depends on the sector and node sizes,
  // unlike the plain fraction of the device used for HFS.
  return Node.NodeType() == ntIndex && Node.NodeSize() >= 4096 &&
         AllRecordsValid(Node, HFSPlusCatIndexRecord, DeviceSize,
                         QuarterDeviceNodes(DeviceSize, SectorSize, Node.NodeSize()));
}

bool THFSPlusBTCatIndexNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSPlusBTCatIndexNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSPlusBTCatIndexNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                           Int64 NodeLimit) const {
  return HFSPlusCatIndexRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

void THFSPlusBTCatIndexNode::RecordsToIntelByteOrder(Integer FromIndex) {
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    // The size comes back as it was before the length word was swapped, so it can still be used to
    // find the node pointer. With a stored length of 12 the key takes 14 bytes and the pointer
    // bytes 14 to 17.
    const Integer ks = ConvertPlusKey(p, s);
    if (ks >= 2 && ks + 4 <= s) Swap32At(p + ks);
  }
}

std::u16string THFSPlusBTCatIndexNode::GetKey(Integer I) const {
  const Byte* p = GetRecordRawData(I);
  const Integer s = GetRecordSize(I);
  if (s < 2) return {};
  // The length word is read in host order, so this works on converted records only: a big-endian
  // 12 left unswapped would read as 3072 on a little-endian machine and then be cut to the record
  // size.
  return PlusKeyName(p, std::min<Integer>(HostAt<Word>(p) + 2, s));
}

Cardinal THFSPlusBTCatIndexNode::GetParentNodeId(Integer I) const {
  return GetRecordSize(I) >= 6 ? HostAt<Cardinal>(GetRecordRawData(I) + 2) : 0;
}

Cardinal THFSPlusBTCatIndexNode::GetNodePointer(Integer I) const {
  const Byte* p = GetRecordRawData(I);
  const Integer s = GetRecordSize(I);
  if (s < 2) return 0;
  // The key size is not capped here, so a key claiming more than the record holds fails the next
  // test and gives 0 rather than bytes from a wrong place.
  const Integer ks = HostAt<Word>(p) + 2;
  return ks + 4 <= s ? HostAt<Cardinal>(p + ks) : 0;
}

// ---- catalog leaves: common --------------------------------------------------------------------------

const Byte* THFSBTCatCmmnLeafNode::GetData(Integer I, Integer* Size) const {
  // Size is cleared first, so it is 0 whenever the result is null. The pointer leads into the
  // record itself, behind the key, and must not outlive the node's bytes.
  if (Size) *Size = 0;
  const Integer s = GetRecordSize(I), ks = KeySize(I);
  // A key that fills the whole record leaves no data, which counts as failure just like a missing
  // key.
  if (ks <= 0 || ks >= s) return nullptr;
  if (Size) *Size = s - ks;
  return GetRecordRawData(I) + ks;
}

Cardinal THFSBTCatCmmnLeafNode::GetMaxRunListLCN() const {
  Cardinal best = 0;
  // One fork object serves the whole loop. The fork getters empty it before filling it but keep
  // its run list's memory, so there is no new allocation for each file.
  TForkStream f;
  for (Integer i = 0; i < FRecordsCount; ++i) {
    if (GetItemType(i) != itFile) continue;
    GetfileDataFork(i, f);
    best = std::max(best, ForkMaxRunListLCN(f));
    GetfileResFork(i, f);
    best = std::max(best, ForkMaxRunListLCN(f));
  }
  return best;
}

// ---- HFS catalog leaf --------------------------------------------------------------------------------

bool THFSBTCatLeafNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  // A limit is passed because the shared check expects one; HFSCatLeafRecord does not look at it.
  return Node.NodeType() == ntLeaf && Node.NodeSize() == 512 &&
         AllRecordsValid(Node, HFSCatLeafRecord, DeviceSize, DeviceSize / 2);
}

bool THFSBTCatLeafNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSBTCatLeafNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSBTCatLeafNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                      Int64 NodeLimit) const {
  return HFSCatLeafRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

Integer THFSBTCatLeafNode::KeySize(Integer I) const { return HFSKeySize(GetRecordRawData(I), GetRecordSize(I)); }

void THFSBTCatLeafNode::RecordsToIntelByteOrder(Integer FromIndex) {
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    if (s >= 6) Swap32At(p + 2);
    const Integer ks = HFSKeySize(p, s);
    // Without data behind the key there is no type byte to read; only the parent ID has been
    // converted by then.
    if (ks >= s) continue;
    Byte* r = p + ks;
    const Integer left = s - ks;
    switch (static_cast<int8_t>(r[0])) {
      case cdrDirRec: ConvertAt<THFSBTCatDirRec>(r, left); break;
      case cdrFilRec: ConvertAt<THFSBTCatFileRec>(r, left); break;
      case cdrThdRec:
      // Thread records are usually shorter than the structure because they end with the name, so
      // the bytes left in the record are passed along.
      case cdrFThdRec: ConvertAt<THFSBTCatThdRec>(r, left); break;
      default: break;
    }
  }
}

namespace {
// Returns a copy of the record's data laid out as T. Nothing here compares T with the record's
// type, so callers test GetItemType first.
template <class T>
T HFSLeafData(const THFSBTCatCmmnLeafNode& Node, Integer I) {
  Integer n = 0;
  const Byte* d = Node.GetData(I, &n);
  return RecordAt<T>(d, n);
}

// One fork of an HFS+ file record, read alone (the scan reads the forks of every file it meets); zeros
// past the record's end, as in the whole record.
THFSPlusForkData HFSPlusFileFork(const THFSBTCatCmmnLeafNode& Node, Integer I, size_t At) {
  Integer n = 0;
  const Byte* d = Node.GetData(I, &n);
  // The offset is compared with the data size before it is added, so a record that ends ahead of
  // the fork gives an empty fork and no pointer past its end.
  return d && Integer(At) < n ? RecordAt<THFSPlusForkData>(d + At, n - Integer(At)) : THFSPlusForkData{};
}

// Empties a fork and keeps its run list's room for the next one.
void ClearFork(TForkStream& Fork) {
  Fork.Size = 0;
  Fork.ClustersCnt = 0;
  Fork.RunList.clear();
}
}  // namespace

TCatLeafItemType THFSBTCatLeafNode::GetItemType(Integer I) const {
  const Byte* d = GetData(I);
  // Missing data counts as type 0 and falls to the default together with unknown types. A result
  // of itFileThd therefore does not prove that a thread is there, and the thread getters must
  // check sizes themselves.
  switch (d ? static_cast<int8_t>(d[0]) : 0) {
    case cdrDirRec: return itDir;
    case cdrFilRec: return itFile;
    case cdrThdRec: return itDirThd;
    default: return itFileThd;
  }
}

// The date is returned as the number the record holds, with no change of epoch or time zone.
// Threads have no dates and give 0, as in the two getters that follow.
Cardinal THFSBTCatLeafNode::GetcreateDate(Integer I) const {
  switch (GetItemType(I)) {
    case itDir: return HFSLeafData<THFSBTCatDirRec>(*this, I).dirCrDat;
    case itFile: return HFSLeafData<THFSBTCatFileRec>(*this, I).filCrDat;
    default: return 0;
  }
}

Cardinal THFSBTCatLeafNode::GetcontentModDate(Integer I) const {
  switch (GetItemType(I)) {
    case itDir: return HFSLeafData<THFSBTCatDirRec>(*this, I).dirMdDat;
    case itFile: return HFSLeafData<THFSBTCatFileRec>(*this, I).filMdDat;
    default: return 0;
  }
}

Cardinal THFSBTCatLeafNode::GetbackupDate(Integer I) const {
  switch (GetItemType(I)) {
    case itDir: return HFSLeafData<THFSBTCatDirRec>(*this, I).dirBkDat;
    case itFile: return HFSLeafData<THFSBTCatFileRec>(*this, I).filBkDat;
    default: return 0;
  }
}

void THFSBTCatLeafNode::GetfileDataFork(Integer I, TForkStream& Fork) const {
  // Emptied before the type test, so a caller reusing one fork object does not see the previous
  // file's runs when this record is not a file.
  ClearFork(Fork);
  if (GetItemType(I) != itFile) return;
  const auto f = HFSLeafData<THFSBTCatFileRec>(*this, I);
  ConvertHFSFork(f.filLgLen, f.filExtRec, Fork);
}

void THFSBTCatLeafNode::GetfileResFork(Integer I, TForkStream& Fork) const {
  ClearFork(Fork);
  if (GetItemType(I) != itFile) return;
  const auto f = HFSLeafData<THFSBTCatFileRec>(*this, I);
  ConvertHFSFork(f.filRLgLen, f.filRExtRec, Fork);
}

Cardinal THFSBTCatLeafNode::GetfolderValence(Integer I) const {
  return GetItemType(I) == itDir ? HFSLeafData<THFSBTCatDirRec>(*this, I).dirVal : 0;
}

Cardinal THFSBTCatLeafNode::GetitemID(Integer I) const {
  switch (GetItemType(I)) {
    case itDir: return HFSLeafData<THFSBTCatDirRec>(*this, I).dirDirID;
    case itFile: return HFSLeafData<THFSBTCatFileRec>(*this, I).filFlNum;
    // Threads carry no ID of their own in the data; the ID of the item they stand for is the
    // parent ID in their key, given by GetkeyParentID.
    default: return 0;
  }
}

std::u16string THFSBTCatLeafNode::GetkeyName(Integer I) const {
  const Integer ks = KeySize(I);
  // Bytes 0 to 5 hold the lengths and parent ID, so a name needs a key longer than 6 bytes. The
  // bound stops at the key's end and keeps the record data out.
  return ks > 6 ? HFSStr31ToWide(GetRecordRawData(I) + 6, ks - 6) : std::u16string();
}

Cardinal THFSBTCatLeafNode::GetkeyParentID(Integer I) const {
  return GetRecordSize(I) >= 6 ? HostAt<Cardinal>(GetRecordRawData(I) + 2) : 0;
}

std::u16string THFSBTCatLeafNode::GetthdNodeName(Integer I) const {
  const TCatLeafItemType t = GetItemType(I);
  if (t != itDirThd && t != itFileThd) return {};
  Integer n = 0;
  const Byte* d = GetData(I, &n);
  // The name's length byte is at offset 14, so at least 15 bytes of data are needed to read it.
  return n > 14 ? HFSStr31ToWide(d + 14, n - 14) : std::u16string();
}

Cardinal THFSBTCatLeafNode::GetthdParentID(Integer I) const {
  const TCatLeafItemType t = GetItemType(I);
  if (t != itDirThd && t != itFileThd) return 0;
  return HFSLeafData<THFSBTCatThdRec>(*this, I).thdParID;
}

THFSFInfo THFSBTCatLeafNode::GetFileInfo(Integer I) const {
  return GetItemType(I) == itFile ? HFSLeafData<THFSBTCatFileRec>(*this, I).filUsrWds : THFSFInfo{};
}

THFSDInfo THFSBTCatLeafNode::GetfolderInfo(Integer I) const {
  return GetItemType(I) == itDir ? HFSLeafData<THFSBTCatDirRec>(*this, I).dirUsrInfo : THFSDInfo{};
}

// The HFS+ form of the extended Finder information: its extended flags marked as not valid.
THFSPlusDXInfo THFSBTCatLeafNode::GetfolderExInfo(Integer I) const {
  THFSPlusDXInfo x{};
  if (GetItemType(I) != itDir) return x;
  const THFSDXInfo d = HFSLeafData<THFSBTCatDirRec>(*this, I).dirFndrInfo;
  // Both halves go through Word first so that a negative coordinate is not sign-extended: v = 1
  // and h = -1 give 0x0001FFFF, while an h widened directly would set the upper half to ones as
  // well.
  x.frReserved1 = (Cardinal(Word(d.frScrollY)) << 16) | Word(d.frScrollX);  // the scroll position, v then h
  x.frFlags = 0x8000;
  x.frPutAway = Cardinal(d.frPutAway);
  return x;
}

THFSPlusFXInfo THFSBTCatLeafNode::GetfileExInfo(Integer I) const {
  THFSPlusFXInfo x{};
  if (GetItemType(I) != itFile) return x;
  x.fdFinderFlags = 0x8000;
  x.fdPutAway = Cardinal(HFSLeafData<THFSBTCatFileRec>(*this, I).filFndrInfo.fdPutAway);
  return x;
}

// ---- HFS+ catalog leaf -------------------------------------------------------------------------------

bool THFSPlusBTCatLeafNode::CanInitFromObject(const THFSBTreeNode& Node, Cardinal, Int64 DeviceSize) {
  return Node.NodeType() == ntLeaf && Node.NodeSize() >= 4096 &&
         AllRecordsValid(Node, HFSPlusCatLeafRecord, DeviceSize, DeviceSize / 2);
}

bool THFSPlusBTCatLeafNode::InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) {
  return CanInitFromObject(Node, SectorSize, DeviceSize) && InitScannable(Node);
}

bool THFSPlusBTCatLeafNode::InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  return InitClassFromBuffer(*this, Buffer, SectorSize, DeviceSize);
}

bool THFSPlusBTCatLeafNode::IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                                          Int64 NodeLimit) const {
  return HFSPlusCatLeafRecord(Data, Remaining, Length, DeviceSize, NodeLimit);
}

Integer THFSPlusBTCatLeafNode::KeySize(Integer I) const {
  const Integer s = GetRecordSize(I);
  // The length is read in host order, and GetData relies on this size, so the getters of this
  // class give sensible results only after RecordsToIntelByteOrder.
  return s >= 2 ? std::min<Integer>(HostAt<Word>(GetRecordRawData(I)) + 2, s) : 0;
}

void THFSPlusBTCatLeafNode::RecordsToIntelByteOrder(Integer FromIndex) {
  for (Integer i = std::max(FromIndex, 0); i < FRecordsCount; ++i) {
    Byte* p = MutableRecord(i);
    const Integer s = GetRecordSize(i);
    const Integer ks = ConvertPlusKey(p, s);
    // The record's type word must fit behind the key, or there is nothing to choose the conversion
    // by.
    if (ks < 2 || ks + 2 > s) continue;
    Byte* r = p + ks;
    const Integer left = s - ks;
    // Only the key has been converted at this point, so the type is still big-endian; GetItemType
    // later reads the same word in host order.
    switch (BE16(r)) {
      case 1: ConvertAt<THFSPlusBTCatDirRec>(r, left); break;
      case 2: ConvertAt<THFSPlusBTCatFileRec>(r, left); break;
      case 3:
      case 4: {
        // Only the name characters the record holds are converted.
        if (left >= 10) {
          // The count is read before the length word is swapped. With 15 bytes left there is room
          // for (15 - 10) / 2 = 2 characters, whatever the length word claims.
          const Integer n = std::min<Integer>(BE16(r + 8), (left - 10) / 2);
          Swap16At(r);
          Swap16At(r + 2);
          Swap32At(r + 4);
          Swap16At(r + 8);
          for (Integer k = 0; k < n; ++k) Swap16At(r + 10 + 2 * k);
        }
        break;
      }
      default: break;
    }
  }
}

TCatLeafItemType THFSPlusBTCatLeafNode::GetItemType(Integer I) const {
  Integer n = 0;
  const Byte* d = GetData(I, &n);
  // As in the HFS leaf, missing data and unknown types end up as itFileThd.
  switch (n >= 2 ? HostAt<int16_t>(d) : 0) {
    case 1: return itDir;
    case 2: return itFile;
    case 3: return itDirThd;
    default: return itFileThd;
  }
}

namespace {
// A field folder and file records hold at the same offset (dates, permissions, text encoding).
Cardinal PlusCommonField(const THFSBTCatCmmnLeafNode& Node, Integer I, Cardinal THFSPlusBTCatDirRec::*Field) {
  const TCatLeafItemType t = Node.GetItemType(I);
  if (t != itDir && t != itFile) return 0;
  // File records are read through the folder structure as well, which is right only for fields at
  // the same offset in both. A new field used this way needs that property too.
  return HFSLeafData<THFSPlusBTCatDirRec>(Node, I).*Field;
}
// These checks turn a layout change that would make PlusCommonField or GetBSDInfo read the wrong
// bytes of a file record into a build error.
static_assert(offsetof(THFSPlusBTCatDirRec, createDate) == offsetof(THFSPlusBTCatFileRec, createDate));
static_assert(offsetof(THFSPlusBTCatDirRec, backupDate) == offsetof(THFSPlusBTCatFileRec, backupDate));
static_assert(offsetof(THFSPlusBTCatDirRec, textEncoding) == offsetof(THFSPlusBTCatFileRec, textEncoding));
static_assert(offsetof(THFSPlusBTCatDirRec, permissions) == offsetof(THFSPlusBTCatFileRec, permissions));
}  // namespace

Cardinal THFSPlusBTCatLeafNode::GetaccessDate(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::accessDate);
}
Cardinal THFSPlusBTCatLeafNode::GetattributeModDate(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::attributeModDate);
}
Cardinal THFSPlusBTCatLeafNode::GetbackupDate(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::backupDate);
}
Cardinal THFSPlusBTCatLeafNode::GetcontentModDate(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::contentModDate);
}
Cardinal THFSPlusBTCatLeafNode::GetcreateDate(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::createDate);
}
Cardinal THFSPlusBTCatLeafNode::GettextEncoding(Integer I) const {
  return PlusCommonField(*this, I, &THFSPlusBTCatDirRec::textEncoding);
}

void THFSPlusBTCatLeafNode::GetfileDataFork(Integer I, TForkStream& Fork) const {
  ClearFork(Fork);
  // Only the fork's own part of the record is copied out, found by its offset, and not the whole
  // file record.
  if (GetItemType(I) == itFile)
    ConvertHFSPlusFork(HFSPlusFileFork(*this, I, offsetof(THFSPlusBTCatFileRec, dataFork)), Fork);
}

void THFSPlusBTCatLeafNode::GetfileResFork(Integer I, TForkStream& Fork) const {
  ClearFork(Fork);
  if (GetItemType(I) == itFile)
    ConvertHFSPlusFork(HFSPlusFileFork(*this, I, offsetof(THFSPlusBTCatFileRec, resourceFork)), Fork);
}

Cardinal THFSPlusBTCatLeafNode::GetfolderValence(Integer I) const {
  return GetItemType(I) == itDir ? HFSLeafData<THFSPlusBTCatDirRec>(*this, I).valence : 0;
}

Cardinal THFSPlusBTCatLeafNode::GetitemID(Integer I) const {
  switch (GetItemType(I)) {
    case itDir: return HFSLeafData<THFSPlusBTCatDirRec>(*this, I).folderID;
    case itFile: return HFSLeafData<THFSPlusBTCatFileRec>(*this, I).fileID;
    default: return 0;
  }
}

std::u16string THFSPlusBTCatLeafNode::GetkeyName(Integer I) const {
  return PlusKeyName(GetRecordRawData(I), KeySize(I));
}

Cardinal THFSPlusBTCatLeafNode::GetkeyParentID(Integer I) const {
  return GetRecordSize(I) >= 6 ? HostAt<Cardinal>(GetRecordRawData(I) + 2) : 0;
}

std::u16string THFSPlusBTCatLeafNode::GetthdNodeName(Integer I) const {
  const TCatLeafItemType t = GetItemType(I);
  if (t != itDirThd && t != itFileThd) return {};
  Integer n = 0;
  const Byte* d = GetData(I, &n);
  if (n < 10) return {};
  // The name follows 10 fixed bytes and is cut to what the record holds: 16 bytes of data with a
  // stored count of 5 give 3 characters.
  const Integer count = std::min<Integer>(HostAt<Word>(d + 8), (n - 10) / 2);
  return WideName(d + 10, count, true);
}

Cardinal THFSPlusBTCatLeafNode::GetthdParentID(Integer I) const {
  const TCatLeafItemType t = GetItemType(I);
  if (t != itDirThd && t != itFileThd) return 0;
  Integer n = 0;
  const Byte* d = GetData(I, &n);
  // The parent ID takes bytes 4 to 7 of the data, so it can be returned even where the name is
  // missing.
  return n >= 8 ? HostAt<Cardinal>(d + 4) : 0;
}

THFSFInfo THFSPlusBTCatLeafNode::GetFileInfo(Integer I) const {
  return GetItemType(I) == itFile ? HFSLeafData<THFSPlusBTCatFileRec>(*this, I).userInfo : THFSFInfo{};
}

THFSPlusBSDInfo THFSPlusBTCatLeafNode::GetBSDInfo(Integer I) const {
  const TCatLeafItemType t = GetItemType(I);
  if (t != itDir && t != itFile) return {};
  // The folder structure serves for files too, because permissions lie at the same offset in both
  // records.
  return HFSLeafData<THFSPlusBTCatDirRec>(*this, I).permissions;
}

THFSDInfo THFSPlusBTCatLeafNode::GetfolderInfo(Integer I) const {
  return GetItemType(I) == itDir ? HFSLeafData<THFSPlusBTCatDirRec>(*this, I).FolderInfo : THFSDInfo{};
}

THFSPlusDXInfo THFSPlusBTCatLeafNode::GetfolderExInfo(Integer I) const {
  return GetItemType(I) == itDir ? HFSLeafData<THFSPlusBTCatDirRec>(*this, I).finderInfo : THFSPlusDXInfo{};
}

THFSPlusFXInfo THFSPlusBTCatLeafNode::GetfileExInfo(Integer I) const {
  return GetItemType(I) == itFile ? HFSLeafData<THFSPlusBTCatFileRec>(*this, I).finderInfo : THFSPlusFXInfo{};
}

// As the common leaf's, read from the forks' extents in place: the scan asks it of every catalog leaf it
// keeps, and a run list built for each fork of each file only to be measured cost as much as the rest.
Cardinal THFSPlusBTCatLeafNode::GetMaxRunListLCN() const {
  // Holds the block after the last one seen, in 64 bits, so that a start block near 0xFFFFFFFF
  // plus its count does not wrap to a small number.
  UInt64 best = 0;
  for (Integer i = 0; i < FRecordsCount; ++i) {
    if (GetItemType(i) != itFile) continue;
    for (const size_t at : {offsetof(THFSPlusBTCatFileRec, dataFork), offsetof(THFSPlusBTCatFileRec, resourceFork)}) {
      const THFSPlusForkData f = HFSPlusFileFork(*this, i, at);
      if (f.totalBlocks == 0) continue;
      UInt64 blocks = 0;
      for (const auto& e : f.extents.Extents) {
        // For extents (100, 10) and (200, 5) the ends are 110 and 205, so the method returns 204.
        best = std::max<UInt64>(best, UInt64(e.startBlock) + e.blockCount);
        blocks += e.blockCount;
        // Once the extents cover totalBlocks the rest of the list is not part of the fork and must
        // not raise the maximum. For longer forks only the extents in the record itself are
        // counted.
        if (blocks >= f.totalBlocks) break;
      }
    }
  }
  // The end is turned into the last block. With no extents found best is still 0, and subtracting
  // 1 would give the largest block number instead of none.
  return best == 0 ? 0 : Cardinal(best - 1);
}

// Estimates the cluster size from the files of this leaf: each data fork votes with its size
// divided by its cluster count, and the most common value wins. The result is 0 if no file can
// vote.
Cardinal THFSPlusBTCatLeafNode::GetSectorsPerCluster(Cardinal SectorSize) const {
  if (SectorSize == 0) return 0;
  // Every estimate is a power of two from 1 to 2^31: counted by its exponent, no list to sort.
  std::array<Cardinal, 32> counts{};
  bool any = false;
  for (Integer i = 0; i < FRecordsCount; ++i) {
    if (GetItemType(i) != itFile) continue;
    const THFSPlusForkData f = HFSPlusFileFork(*this, i, offsetof(THFSPlusBTCatFileRec, dataFork));
    const Cardinal clusters = HFSPlusForkClustersCount(f);
    // A fork of one cluster may be almost empty and says little about the cluster size; this also
    // keeps 0 out of the division. With two or more, all but the last cluster are normally full,
    // so the rounded-up quotient lies above half the true size and rounds up to it.
    if (clusters <= 1) continue;
    const UInt64 per = UInt64(SectorSize) * clusters;
    // With 512-byte sectors, 3 clusters and 10000 bytes, per is 1536 and the quotient rounds up to
    // 7. The loop below raises that to 8 sectors, a cluster of 4096 bytes.
    const UInt64 q = (UInt64(f.logicalSize) + per - 1) / per;
    // Starting from 1 gives an empty fork the value 1. The bound in the loop stops at 2^31, since
    // one more shift would make c 0 and the loop endless.
    Cardinal c = 1;
    while (c < q && c < 0x80000000u) c <<= 1;
    // The position of the single set bit is the index: 8 sectors are counted at 3.
    ++counts[size_t(std::countr_zero(c))];
    any = true;
  }
  if (!any) return 0;
  // The most frequent value; between equally frequent ones the larger.
  size_t best = 0;
  // The exponents rise, so accepting an equal count lets the later, larger one win: two votes each
  // for 8 and 16 sectors give 16.
  for (size_t e = 1; e < counts.size(); ++e)
    if (counts[e] != 0 && counts[e] >= counts[best]) best = e;
  return Cardinal(1) << best;
}

}  // namespace kw
