// HFS and HFS+ B-tree node recognition, salvage and the record getters over hostile bytes. The node bytes
// are an exact-size heap copy, so a read past what the caller holds shows under the address sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/hfs/structures/KWHFSBTree.h"

using namespace kw;

namespace {

void ReadAll(const THFSBTreeNode& Node, Cardinal SectorSize) {
  (void)Node.MaxRunListLCN();
  (void)Node.GetSectorsPerCluster(SectorSize);
  Integer total = 0;
  for (Integer i = 0; i < Node.RecordsCount(); ++i) {
    total += Node.RecordSize(i);
    if (Node.RecordOffset(i) + Node.RecordSize(i) > Node.DataSize()) __builtin_trap();
  }
  if (total > Node.DataSize()) __builtin_trap();
  TForkStream f;
  TRunList rl;
  const Integer n = Node.RecordsCount() + 1;  // one index past the end as well
  if (auto* h = dynamic_cast<const THFSBTHeaderNode*>(&Node)) {
    (void)h->GetbthNodeSize();
    (void)h->GetbthRoot();
  }
  if (auto* c = dynamic_cast<const THFSBTCommnCatIndexNode*>(&Node))
    for (Integer i = 0; i < n; ++i) {
      (void)c->GetKey(i);
      (void)c->GetParentNodeId(i);
      (void)c->GetNodePointer(i);
    }
  if (auto* c = dynamic_cast<const THFSBTCatCmmnLeafNode*>(&Node))
    for (Integer i = 0; i < n; ++i) {
      (void)c->GetItemType(i);
      (void)c->GetaccessDate(i);
      (void)c->GetattributeModDate(i);
      (void)c->GetbackupDate(i);
      (void)c->GetcontentModDate(i);
      (void)c->GetcreateDate(i);
      c->GetfileDataFork(i, f);
      c->GetfileResFork(i, f);
      (void)c->GetfolderValence(i);
      (void)c->GetitemID(i);
      (void)c->GetkeyName(i);
      (void)c->GetkeyParentID(i);
      (void)c->GettextEncoding(i);
      (void)c->GetthdNodeName(i);
      (void)c->GetthdParentID(i);
      (void)c->GetFileInfo(i);
      (void)c->GetBSDInfo(i);
      (void)c->GetfolderInfo(i);
      (void)c->GetfolderExInfo(i);
      (void)c->GetfileExInfo(i);
    }
  if (auto* e = dynamic_cast<const THFSBTCommonExtIndexNode*>(&Node))
    for (Integer i = 0; i < n; ++i) {
      (void)e->GetFileId(i);
      (void)e->GetForkType(i);
      (void)e->GetStartCluster(i);
      (void)e->GetDataId(i);
    }
  if (auto* e = dynamic_cast<const THFSBTCommonExtLeafNode*>(&Node))
    for (Integer i = 0; i < n; ++i) {
      (void)e->GetFileId(i);
      (void)e->GetForkType(i);
      (void)e->GetStartCluster(i);
      e->GetRunList(i, rl);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  // The first two bytes pick the sector size and the device size; the rest is what the caller holds.
  const Cardinal ss = 512u << (Data[0] & 3);
  const Int64 dev = Int64(1) << (Data[1] % 48);
  const std::vector<Byte> held(Data + 2, Data + Size);
  const std::span<const Byte> buf(held);

  const char* why = nullptr;
  auto node = HFSRecognizeBTreeNode(buf, ss, dev, &why);
  if (!node == (why == nullptr)) __builtin_trap();
  if (node) {
    if (size_t(node->NodeSize()) > held.size()) __builtin_trap();
    ReadAll(*node, ss);
  }
  bool recognized = false;
  if (auto s = HFSScanBTreeNode(buf, ss, recognized, dev)) ReadAll(*s, ss);

  // Loose records in a sector that is no node, the sector being the first half of what is held.
  THFSPlusBTCatLeafNode records;
  if (records.PopulateFromSector(buf, Integer(std::max<size_t>(held.size() / 2, 1)), dev)) ReadAll(records, ss);
  THFSBTCatLeafNode hfsRecords;
  if (hfsRecords.PopulateFromSector(buf, Integer(held.size()), dev)) ReadAll(hfsRecords, ss);
  return 0;
}
