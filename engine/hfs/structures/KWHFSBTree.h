// B-tree nodes of HFS and HFS+ catalog and extents files: one object per node holding its descriptor and a
// copy of its records (host order), one class per kind of node, the recognition of intact nodes through
// their offset table and the record-by-record salvage of nodes whose table is lost.
//
// Every test reads only the bytes it is handed: a node near the end of a scan buffer or of a device is
// measured against what the buffer really holds, never against the size the node claims.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/hfs/structures/KWHFS.h"

namespace kw {

enum THFSBTreeNodeType : Byte { ntIndex = 0, ntHeader = 1, ntMap = 2, ntLeaf = 3 };

// Stored in scan results: the numbers never change.
enum THFSBTNodeClass : Byte {
  btnUnknown = 0,
  btnHeader = 1,
  btnMap = 2,
  btnCatIndex = 3,
  btnCatIndexPlus = 4,
  btnCatLeaf = 5,
  btnCatLeafPlus = 6,
  btnExtIndex = 7,
  btnExtIndexPlus = 8,
  btnExtLeaf = 9,
  btnExtLeafPlus = 10,
};

enum TCatLeafItemType : Byte { itDir = 0, itFile = 1, itDirThd = 2, itFileThd = 3 };
enum TForkType : Byte { fkData = 0, fkResource = 1 };

// One entry per record: low 16 bits the record's offset in the record area, high 16 bits its length.
using TOffsetsArray = std::vector<Cardinal>;

inline constexpr Integer kHFSNodeDescriptorSize = 14;
inline constexpr Integer kHFSMinNodeSize = 512;
inline constexpr Integer kHFSMaxNodeSize = 32768;
inline constexpr Integer kHFSMaxNodeRecords = 8187;

class THFSBTreeNode {
public:
  THFSBTreeNode() = default;
  virtual ~THFSBTreeNode() = default;
  THFSBTreeNode(const THFSBTreeNode&) = delete;
  THFSBTreeNode& operator=(const THFSBTreeNode&) = delete;

  // Copies a base node fresh from InitFromBuffer (raw records) into this class when the class accepts it;
  // the classes then hold their records in host order. False leaves this node unchanged.
  [[nodiscard]] virtual bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  // Whether this class takes the base node Node (each class has its own; the base takes every node).
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  virtual Cardinal GetMaxRunListLCN() const { return 0; }
  virtual Cardinal GetSectorsPerCluster(Cardinal SectorSize) const;
  // Reads an intact node from the start of Buffer (what the caller holds from there on).
  [[nodiscard]] virtual bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize);
  virtual THFSBTNodeClass NodeClass() const { return btnUnknown; }

  // Is Buffer's start an intact node, and how large? DeviceSize in sectors. Why, when given, names the
  // failed check (null on success).
  static bool CanInitFromBuffer(std::span<const Byte> Buffer, Integer& NodeSize, Int64 DeviceSize,
                                const char** Why = nullptr);
  // InitFromBuffer of a Buffer that CanInitFromBuffer passed with NodeSize: nothing is checked twice.
  void InitFromCheckedBuffer(std::span<const Byte> Buffer, Integer NodeSize);
  // InitFromObject of a base node the class's CanInitFromObject took: Node's fields and buffers are
  // exchanged for this node's (Node keeps their room for its next use) and converted to host order.
  void TakeFrom(THFSBTreeNode& Node);
  // Links, node type, height and size from the descriptor at Buffer's start (at least 14 bytes).
  void InitHeader(std::span<const Byte> Buffer, Integer NodeSize);
  // Appends one record to the record area; false when the area would pass 65535 bytes.
  bool AddRecord(const void* Data, Integer Length);
  const Byte* GetRecordRawData(Integer I) const;
  Integer GetRecordSize(Integer I) const;

  Cardinal ForwardLink() const { return FForwardLink; }
  Cardinal BackwardLink() const { return FBackwardLink; }
  THFSBTreeNodeType NodeType() const { return FNodeType; }
  Byte NodeLevel() const { return FNodeLevel; }
  Integer NodeSize() const { return FNodeSize; }
  Cardinal MaxRunListLCN() const { return GetMaxRunListLCN(); }
  Integer RecordsCount() const { return FRecordsCount; }
  Integer RecordSize(Integer I) const { return GetRecordSize(I); }
  const Byte* RecordRawData(Integer I) const { return GetRecordRawData(I); }
  Integer RecordOffset(Integer I) const;
  Integer DataSize() const { return FDataSize; }

protected:
  // Copies every field and both buffers of Node.
  void CopyFrom(const THFSBTreeNode& Node);
  // The class's conversion of records as they are on disk to host order, once they are in this node.
  virtual void ConvertRecordsToHost() {}
  Byte* MutableRecord(Integer I);

  Cardinal FForwardLink = 0;
  Cardinal FBackwardLink = 0;
  THFSBTreeNodeType FNodeType = ntIndex;
  Byte FNodeLevel = 0;
  Integer FNodeSize = 0;
  std::vector<Byte> FData;
  Integer FDataSize = 0;
  TOffsetsArray FRecords;
  Integer FRecordsCount = 0;
};

class THFSBTHeaderNode : public THFSBTreeNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnHeader; }

  Word GetbthNodeSize() const;
  Cardinal GetbthRoot() const;
  // The whole header record, host order.
  THFSBTHeaderRec GetHeaderRec() const;

protected:
  void ConvertRecordsToHost() override;
};

class THFSBTreeMapNode : public THFSBTreeNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnMap; }
};

// Nodes whose records can be told apart one by one, so that a node with a lost offset table can be
// salvaged by walking its bytes.
class THFSBTreeScannableNode : public THFSBTreeNode {
public:
  // Records FromIndex .. RecordsCount-1 from disk to host order.
  virtual void RecordsToIntelByteOrder(Integer FromIndex) = 0;
  // Whether raw record bytes at Data (Remaining of them readable) are a record of this class; Length on
  // success.
  virtual bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                             Int64 NodeLimit) const = 0;
  // Walks Buffer from Start (rounded down to even) to NodeSize, taking every valid record and going on at
  // the next even offset after it (records start at even offsets); bounded by Buffer's size. True when a
  // record was found.
  bool PopulateFromScan(std::span<const Byte> Buffer, Integer NodeSize, Integer Start, Int64 DeviceSize);
  // The same walk over record starts 0 .. Size-1 of a sector that is no node; a record may run on into the
  // following bytes of Buffer, up to twice Size and never past Buffer's end.
  bool PopulateFromSector(std::span<const Byte> Buffer, Integer Size, Int64 DeviceSize);

protected:
  // Copies Node and converts all its records to host order.
  [[nodiscard]] bool InitScannable(const THFSBTreeNode& Node);
  void ConvertRecordsToHost() override { RecordsToIntelByteOrder(0); }
};

// ---- catalog index nodes ------------------------------------------------------------------------------

class THFSBTCommnCatIndexNode : public THFSBTreeScannableNode {
public:
  Integer GetCount() const { return FRecordsCount; }
  virtual std::u16string GetKey(Integer I) const = 0;
  virtual Cardinal GetParentNodeId(Integer I) const = 0;
  virtual Cardinal GetNodePointer(Integer I) const = 0;
};

class THFSBTCatIndexNode : public THFSBTCommnCatIndexNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnCatIndex; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  std::u16string GetKey(Integer I) const override;
  Cardinal GetParentNodeId(Integer I) const override;
  Cardinal GetNodePointer(Integer I) const override;
};

class THFSPlusBTCatIndexNode : public THFSBTCommnCatIndexNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnCatIndexPlus; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  std::u16string GetKey(Integer I) const override;
  Cardinal GetParentNodeId(Integer I) const override;
  Cardinal GetNodePointer(Integer I) const override;
};

// ---- catalog leaf nodes -------------------------------------------------------------------------------

// Getters take a record index; a record of another item type (or an index out of range) gives the neutral
// value: 0, an empty name, an empty fork, zeroed Finder information.
class THFSBTCatCmmnLeafNode : public THFSBTreeScannableNode {
public:
  Integer GetCount() const { return FRecordsCount; }
  // The data record after the key (host order), with the bytes of it the record holds.
  const Byte* GetData(Integer I, Integer* Size = nullptr) const;

  virtual TCatLeafItemType GetItemType(Integer I) const = 0;
  virtual Cardinal GetaccessDate(Integer I) const = 0;
  virtual Cardinal GetattributeModDate(Integer I) const = 0;
  virtual Cardinal GetbackupDate(Integer I) const = 0;
  virtual Cardinal GetcontentModDate(Integer I) const = 0;
  virtual Cardinal GetcreateDate(Integer I) const = 0;
  virtual void GetfileDataFork(Integer I, TForkStream& Fork) const = 0;
  virtual void GetfileResFork(Integer I, TForkStream& Fork) const = 0;
  virtual Cardinal GetfolderValence(Integer I) const = 0;
  virtual Cardinal GetitemID(Integer I) const = 0;
  virtual std::u16string GetkeyName(Integer I) const = 0;
  virtual Cardinal GetkeyParentID(Integer I) const = 0;
  virtual Cardinal GettextEncoding(Integer I) const = 0;
  virtual std::u16string GetthdNodeName(Integer I) const = 0;
  virtual Cardinal GetthdParentID(Integer I) const = 0;
  virtual THFSFInfo GetFileInfo(Integer I) const = 0;
  virtual THFSPlusBSDInfo GetBSDInfo(Integer I) const = 0;
  virtual THFSDInfo GetfolderInfo(Integer I) const = 0;
  virtual THFSPlusDXInfo GetfolderExInfo(Integer I) const = 0;
  virtual THFSPlusFXInfo GetfileExInfo(Integer I) const = 0;

  // Over all file records, the largest last allocation block of the data and resource forks.
  Cardinal GetMaxRunListLCN() const override;

protected:
  // Bytes of the key of record I (host order), 0 when the record is too short to hold one.
  virtual Integer KeySize(Integer I) const = 0;
};

class THFSBTCatLeafNode : public THFSBTCatCmmnLeafNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnCatLeaf; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;

  TCatLeafItemType GetItemType(Integer I) const override;
  Cardinal GetaccessDate(Integer) const override { return 0; }
  Cardinal GetattributeModDate(Integer) const override { return 0; }
  Cardinal GetbackupDate(Integer I) const override;
  Cardinal GetcontentModDate(Integer I) const override;
  Cardinal GetcreateDate(Integer I) const override;
  void GetfileDataFork(Integer I, TForkStream& Fork) const override;
  void GetfileResFork(Integer I, TForkStream& Fork) const override;
  Cardinal GetfolderValence(Integer I) const override;
  Cardinal GetitemID(Integer I) const override;
  std::u16string GetkeyName(Integer I) const override;
  Cardinal GetkeyParentID(Integer I) const override;
  Cardinal GettextEncoding(Integer) const override { return 0; }
  std::u16string GetthdNodeName(Integer I) const override;
  Cardinal GetthdParentID(Integer I) const override;
  THFSFInfo GetFileInfo(Integer I) const override;
  THFSPlusBSDInfo GetBSDInfo(Integer) const override { return {}; }
  THFSDInfo GetfolderInfo(Integer I) const override;
  THFSPlusDXInfo GetfolderExInfo(Integer I) const override;
  THFSPlusFXInfo GetfileExInfo(Integer I) const override;

protected:
  Integer KeySize(Integer I) const override;
};

class THFSPlusBTCatLeafNode : public THFSBTCatCmmnLeafNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnCatLeafPlus; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  // Sectors per allocation block estimated from the files of this node; 0 when no file tells.
  Cardinal GetSectorsPerCluster(Cardinal SectorSize) const override;
  Cardinal GetMaxRunListLCN() const override;

  TCatLeafItemType GetItemType(Integer I) const override;
  Cardinal GetaccessDate(Integer I) const override;
  Cardinal GetattributeModDate(Integer I) const override;
  Cardinal GetbackupDate(Integer I) const override;
  Cardinal GetcontentModDate(Integer I) const override;
  Cardinal GetcreateDate(Integer I) const override;
  void GetfileDataFork(Integer I, TForkStream& Fork) const override;
  void GetfileResFork(Integer I, TForkStream& Fork) const override;
  Cardinal GetfolderValence(Integer I) const override;
  Cardinal GetitemID(Integer I) const override;
  std::u16string GetkeyName(Integer I) const override;
  Cardinal GetkeyParentID(Integer I) const override;
  Cardinal GettextEncoding(Integer I) const override;
  std::u16string GetthdNodeName(Integer I) const override;
  Cardinal GetthdParentID(Integer I) const override;
  THFSFInfo GetFileInfo(Integer I) const override;
  THFSPlusBSDInfo GetBSDInfo(Integer I) const override;
  THFSDInfo GetfolderInfo(Integer I) const override;
  THFSPlusDXInfo GetfolderExInfo(Integer I) const override;
  THFSPlusFXInfo GetfileExInfo(Integer I) const override;

protected:
  Integer KeySize(Integer I) const override;
};

// ---- extents nodes ------------------------------------------------------------------------------------

class THFSBTCommonExtIndexNode : public THFSBTreeScannableNode {
public:
  Integer GetCount() const { return FRecordsCount; }
  virtual Cardinal GetFileId(Integer I) const = 0;
  // True for the resource fork.
  virtual bool GetForkType(Integer I) const = 0;
  virtual Cardinal GetStartCluster(Integer I) const = 0;
  // The child node number.
  virtual Cardinal GetDataId(Integer I) const = 0;
};

class THFSBTExtIndexNode : public THFSBTCommonExtIndexNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnExtIndex; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  Cardinal GetFileId(Integer I) const override;
  bool GetForkType(Integer I) const override;
  Cardinal GetStartCluster(Integer I) const override;
  Cardinal GetDataId(Integer I) const override;
};

class THFSPlusBTExtIndexNode : public THFSBTCommonExtIndexNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnExtIndexPlus; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  Cardinal GetFileId(Integer I) const override;
  bool GetForkType(Integer I) const override;
  Cardinal GetStartCluster(Integer I) const override;
  Cardinal GetDataId(Integer I) const override;
};

class THFSBTCommonExtLeafNode : public THFSBTreeScannableNode {
public:
  Integer GetCount() const { return FRecordsCount; }
  virtual Cardinal GetFileId(Integer I) const = 0;
  virtual bool GetForkType(Integer I) const = 0;
  virtual Cardinal GetStartCluster(Integer I) const = 0;
  // The record's extents in allocation blocks.
  virtual void GetRunList(Integer I, TRunList& RunList) const = 0;
};

class THFSBTExtLeafNode : public THFSBTCommonExtLeafNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnExtLeaf; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  Cardinal GetFileId(Integer I) const override;
  bool GetForkType(Integer I) const override;
  Cardinal GetStartCluster(Integer I) const override;
  void GetRunList(Integer I, TRunList& RunList) const override;
};

class THFSPlusBTExtLeafNode : public THFSBTCommonExtLeafNode {
public:
  [[nodiscard]] bool InitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize) override;
  static bool CanInitFromObject(const THFSBTreeNode& Node, Cardinal SectorSize, Int64 DeviceSize);
  [[nodiscard]] bool InitFromBuffer(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) override;
  THFSBTNodeClass NodeClass() const override { return btnExtLeafPlus; }
  void RecordsToIntelByteOrder(Integer FromIndex) override;
  bool IsValidRecord(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize,
                     Int64 NodeLimit) const override;
  Cardinal GetFileId(Integer I) const override;
  bool GetForkType(Integer I) const override;
  Cardinal GetStartCluster(Integer I) const override;
  void GetRunList(Integer I, TRunList& RunList) const override;
};

// ---- recognition and salvage --------------------------------------------------------------------------

// Buffer: the bytes the caller holds from the candidate node's start on (a node larger than Buffer is never
// taken). SectorSize in bytes, DeviceSize in sectors. Null when Buffer's start is no intact node (Why, when
// given, names the failed check); otherwise the most specific class that takes the node, or a plain node
// (btnUnknown).
std::unique_ptr<THFSBTreeNode> HFSRecognizeBTreeNode(std::span<const Byte> Buffer, Cardinal SectorSize,
                                                     Int64 DeviceSize, const char** Why = nullptr);
// Recognition into node objects kept from one call to the next, one of each class: their buffers keep
// their room, so a scan meeting thousands of nodes allocates nothing per node.
class THFSBTreeNodeSlots {
public:
  // As HFSRecognizeBTreeNode; the node returned belongs to this object and is valid until the next call.
  THFSBTreeNode* Recognize(std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize,
                           const char** Why = nullptr);

private:
  THFSBTreeNode FBase;
  THFSBTHeaderNode FHeader;
  THFSBTreeMapNode FMap;
  THFSPlusBTCatIndexNode FPlusCatIndex;
  THFSBTCatIndexNode FCatIndex;
  THFSPlusBTExtIndexNode FPlusExtIndex;
  THFSBTExtIndexNode FExtIndex;
  THFSPlusBTCatLeafNode FPlusCatLeaf;
  THFSBTCatLeafNode FCatLeaf;
  THFSPlusBTExtLeafNode FPlusExtLeaf;
  THFSBTExtLeafNode FExtLeaf;
};

// Recognition, or, for an index or leaf node whose offset table is damaged, the class whose record walk
// finds the most records. Recognized tells whether the offset table was intact. Null when nothing was found.
std::unique_ptr<THFSBTreeNode> HFSScanBTreeNode(std::span<const Byte> Buffer, Cardinal SectorSize,
                                                bool& Recognized, Int64 DeviceSize);

// ---- names --------------------------------------------------------------------------------------------

// Classic HFS names are 8-bit MacRoman, the encoding the volumes are written in.
char16_t MacRomanCharToWide(Byte C);
// A length-prefixed name (Str31) of at most Avail bytes, length byte included; the length is capped at 31
// and at what Avail holds.
std::u16string HFSStr31ToWide(const Byte* Str, Integer Avail);

}  // namespace kw
