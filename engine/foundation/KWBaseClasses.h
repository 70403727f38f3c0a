// The persistent object tree: node classes with class codes, the class registry, the stream
// primitives every node payload uses, the tree stream writer and reader, and the XML report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/AVLTree.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// Class codes of every persistent class. Stored in session files: a code is never reused.
inline constexpr Word CLSCD_ClassVersion = 1;  // TClassVersion
inline constexpr Word CLSCD_StaticLeaf = 2;  // TStaticLeaf
inline constexpr Word CLSCD_StaticTree = 3;  // TStaticTree
inline constexpr Word CLSCD_StaticRoot = 4;  // TStaticRoot
inline constexpr Word CLSCD_LDMPartition = 5;  // TSL_LDMPartition
inline constexpr Word CLSCD_LDMComponent = 6;  // TST_LDMComponent
inline constexpr Word CLSCD_LDMVolume = 7;  // TST_LDMVolume
inline constexpr Word CLSCD_LDMGroup = 8;  // TST_LDMGroup
inline constexpr Word CLSCD_NT4FTMember = 9;  // TSL_NT4FTMember
inline constexpr Word CLSCD_NT4FTVolume = 10;  // TST_NT4FTVolume
inline constexpr Word CLSCD_SimpleVolume = 11;  // TSL_SimpleVolume
inline constexpr Word CLSCD_PhysicalDrive = 12;  // TST_PhysicalDrive
inline constexpr Word CLSCD_PhysicalDrives = 13;  // TST_PhysicalDrives
inline constexpr Word CLSCD_NT4RegistryVolumes = 14;  // TST_NT4RegistryVolumes
inline constexpr Word CLSCD_SimpleVolumes = 15;  // TST_SimpleVolumes
inline constexpr Word CLSCD_UserGroups = 16;  // TST_UserGroups
inline constexpr Word CLSCD_LDMGroups = 17;  // TST_LDMGroups
inline constexpr Word CLSCD_Drives = 18;  // TDrives
inline constexpr Word CLSCD_RawFiles = 19;  // TSR_RawFiles
inline constexpr Word CLSCD_Array = 20;  // TSL_Array
inline constexpr Word CLSCD_IntermediateNode = 21;  // TST_IntermediateNode
inline constexpr Word CLSCD_Nodes = 22;  // TSR_Nodes
inline constexpr Word CLSCD_DiskPointersArray = 23;  // TSL_DiskPointersArray
inline constexpr Word CLSCD_DPSectors = 24;  // TSR_DPSectors
inline constexpr Word CLSCD_FSInfo = 25;  // TSR_FSInfo
inline constexpr Word CLSCD_PartitionTablesArray = 26;  // TSL_PartitionTablesArray
inline constexpr Word CLSCD_PartitionTables = 27;  // TSR_PartitionTables
inline constexpr Word CLSCD_FATBootRecordsArray = 28;  // TSL_FATBootRecordsArray
inline constexpr Word CLSCD_FATBootRecords = 29;  // TSR_FATBootRecords
inline constexpr Word CLSCD_FAT12BootRecords = 30;  // TSR_FAT12BootRecords
inline constexpr Word CLSCD_FAT16BootRecords = 31;  // TSR_FAT16BootRecords
inline constexpr Word CLSCD_FAT32BootRecords = 32;  // TSR_FAT32BootRecords
inline constexpr Word CLSCD_NTFSBootRecordsArray = 33;  // TSL_NTFSBootRecordsArray
inline constexpr Word CLSCD_NTFSBootRecords = 34;  // TSR_NTFSBootRecords
inline constexpr Word CLSCD_RawFilesNTFSFiles = 35;  // TSR_RawFileNTFSFiles
inline constexpr Word CLSCD_NTFSFiles = 36;  // TSR_NTFSFiles
inline constexpr Word CLSCD_NTFSExtendedRecords = 37;  // TSR_NTFSExtendedRecords
inline constexpr Word CLSCD_FATFoldersArray = 38;  // TSL_FATFoldersArray
inline constexpr Word CLSCD_FATFolders = 39;  // TSR_FATFolders
inline constexpr Word CLSCD_FATTables = 40;  // TSR_FATTables
inline constexpr Word CLSCD_FATFoldersMeat = 41;  // TSR_FATFoldersMeat
inline constexpr Word CLSCD_AttrDefParts = 42;  // TSR_AttrDefParts
inline constexpr Word CLSCD_UpCaseTablesArray = 43;  // TSL_UpCaseTablesArray
inline constexpr Word CLSCD_UpCaseTables = 44;  // TSR_UpCaseTables
inline constexpr Word CLSCD_LogRecordsArray = 45;  // TSL_LogRecordsArray
inline constexpr Word CLSCD_RCRDRecords = 46;  // TSR_RCRDRecords
inline constexpr Word CLSCD_RSTRRecords = 47;  // TSR_RSTRRecords
inline constexpr Word CLSCD_INDXArray = 48;  // TSL_INDXArray
inline constexpr Word CLSCD_INDXRecords = 49;  // TSR_INDXRecords
inline constexpr Word CLSCD_NTFSFoldersArray = 50;  // TSL_NTFSFoldersArray
inline constexpr Word CLSCD_NTFSFolders = 51;  // TSR_NTFSFolders
inline constexpr Word CLSCD_NTFSSysFilesArray = 52;  // TSL_NTFSSysFilesArray
inline constexpr Word CLSCD_NTFSSysFiles = 53;  // TSR_NTFSSysFiles
inline constexpr Word CLSCD_RawFileFATClusters = 54;  // TSR_RawFileFATClusters
inline constexpr Word CLSCD_RawFileSignatures_Old = 55;  // TSR_RawFileSignatures_Old
inline constexpr Word CLSCD_RawFileSignaturesWithLengthArray_Old = 56;  // TSL_RawFileSignaturesWithLengthArray_Old
inline constexpr Word CLSCD_RawFileSignatures_WithLength_Old = 57;  // TSR_RawFileSignatures_WithLength_Old
inline constexpr Word CLSCD_RawFileType = 58;  // TSR_RawFileType
inline constexpr Word CLSCD_ScanResult = 59;  // TScanResult
inline constexpr Word CLSCD_FATPartition = 60;  // TSR_FATPartition
inline constexpr Word CLSCD_NTFSPartition = 61;  // TSR_NTFSPartition
inline constexpr Word CLSCD_Partitions = 62;  // TPartitions
inline constexpr Word CLSCD_Engine = 63;  // TEngine
inline constexpr Word CLSCD_RawFilesNTFSFilesArray = 64;  // TSL_RAWFilesNTFSFilesArray
inline constexpr Word CLSCD_Partition = 65;  // TSR_Partition
inline constexpr Word CLSCD_LayerCriterions = 66;  // TSL_LayerCriterions
inline constexpr Word CLSCD_PartitionsList = 67;  // TSR_PartitionsList
inline constexpr Word CLSCD_RawPartition = 68;  // TSR_RAWPartition
inline constexpr Word CLSCD_Files = 69;  // TFiles
inline constexpr Word CLSCD_File = 70;  // TSL_File
inline constexpr Word CLSCD_Folder = 71;  // TST_Folder
inline constexpr Word CLSCD_NTFSFile = 72;  // TSL_NTFSFile
inline constexpr Word CLSCD_NTFSFolder = 73;  // TST_NTFSFolder
inline constexpr Word CLSCD_FATFile = 74;  // TSL_FATFile
inline constexpr Word CLSCD_FATFolder = 75;  // TST_FATFolder
inline constexpr Word CLSCD_Volume = 76;  // TSR_Volume
inline constexpr Word CLSCD_NTFSVolume = 77;  // TSR_NTFSVolume
inline constexpr Word CLSCD_FATVolume = 78;  // TSR_FATVolume
inline constexpr Word CLSCD_RAWVolume = 79;  // TSR_RAWVolume
inline constexpr Word CLSCD_RawFilesListArray = 80;  // TSL_RawFilesListArray
inline constexpr Word CLSCD_RawFilesList = 81;  // TSR_RawFilesList
inline constexpr Word CLSCD_LostVolumes = 82;  // TST_LostVolumes
inline constexpr Word CLSCD_DiskImage = 83;  // TST_DiskImage
inline constexpr Word CLSCD_DiskCopy = 84;  // TST_DiskCopy
inline constexpr Word CLSCD_AppleDriversDescriptors = 85;  // TSR_AppleDriversDescriptors
inline constexpr Word CLSCD_ApplePartitionsArray = 86;  // TSL_ApplePartitionsArray
inline constexpr Word CLSCD_ApplePartitions = 87;  // TSR_ApplePartitions
inline constexpr Word CLSCD_AppleRaidRecordsArray = 88;  // reserved
inline constexpr Word CLSCD_AppleRaidRecords = 89;  // reserved
inline constexpr Word CLSCD_HFSMDBsArray = 90;  // TSL_HFSMDBsArray
inline constexpr Word CLSCD_HFSMDBs = 91;  // TSR_HFSMDBs
inline constexpr Word CLSCD_HFSPlusVolumeHeadersArray = 92;  // TSL_HFSPlusVHsArray
inline constexpr Word CLSCD_HFSPlusVolumeHeaders = 93;  // TSR_HFSPlusVHs
inline constexpr Word CLSCD_HFSPlusJournalHeaders = 94;  // TSR_HFSPlusJournalHeaders
inline constexpr Word CLSCD_HFSPlusJournalClusters = 95;  // TSR_HFSPlusJournalClusters
inline constexpr Word CLSCD_HFSBTreeNodesArray = 96;  // TSL_HFSBTreeNodesArray
inline constexpr Word CLSCD_HFSBTHeaderNodes = 97;  // TSR_HFSBTHeaderNodes
inline constexpr Word CLSCD_HFSBTMapNodes = 98;  // TSR_HFSBTMapNodes
inline constexpr Word CLSCD_HFSBTCatalogNodes = 99;  // TSR_HFSBTCatalogNodes
inline constexpr Word CLSCD_HFSBTCatalogIndexNodes = 100;  // TSR_HFSBTCatalogIndexNodes
inline constexpr Word CLSCD_HFSBTExtentsNodes = 101;  // TSR_HFSBTExtentsNodes
inline constexpr Word CLSCD_HFSBTExtentsIndexNodes = 102;  // TSR_HFSBTExtentsIndexNodes
inline constexpr Word CLSCD_HFSPlusBTCatalogNodes = 103;  // TSR_HFSPlusBTCatalogNodes
inline constexpr Word CLSCD_HFSPlusBTCatalogIndexNodes = 104;  // TSR_HFSPlusBTCatalogIndexNodes
inline constexpr Word CLSCD_HFSPlusBTCatalogRecords = 105;  // TSR_HFSPlusBTCatalogRecords
inline constexpr Word CLSCD_HFSPlusBTExtentsNodes = 106;  // TSR_HFSPlusBTExtentsNodes
inline constexpr Word CLSCD_HFSPlusBTExtentsIndexNodes = 107;  // TSR_HFSPlusBTExtentsIndexNodes
inline constexpr Word CLSCD_HFSRawFilesClustersArray = 108;  // TSL_RAWFilesHFSFilesArray
inline constexpr Word CLSCD_HFSRawFilesClusters = 109;  // TSR_RawFileHFSFiles
inline constexpr Word CLSCD_HFSPartition = 110;  // TSR_HFSPartition
inline constexpr Word CLSCD_HFSFile = 111;  // TSL_HFSFile
inline constexpr Word CLSCD_HFSFolder = 112;  // TST_HFSFolder
inline constexpr Word CLSCD_HFSVolume = 113;  // TSR_HFSVolume
inline constexpr Word CLSCD_AdapterQuickScanInfo = 114;  // TSL_AdapterQuickScanInfo
inline constexpr Word CLSCD_HFSQuickScanInfo = 115;  // TSL_HFSQuickScanInfo
inline constexpr Word CLSCD_RAIDReconstruction = 116;  // TRAIDReconstruction
inline constexpr Word MAX_CLSCDCODE_FOR_THIS_MOMENT = 116;

// ---- Stream primitives (little-endian). Short writes raise EStreamError "Write Error", short reads
// "Read Error". Lengths read are checked against the bytes the stream really holds before use.
void StreamWriteWord(TStream& Stream, Word Value);
void StreamWriteInteger(TStream& Stream, Integer Value);
void StreamWriteInteger(TStream& Stream, Cardinal Value);
void StreamWriteInt64(TStream& Stream, Int64 Value);
void StreamWriteString(TStream& Stream, const std::string& Value);
// Compact wide string: 0 | -n and n low bytes (all units < 256) | n and 2n bytes UTF-16LE. The
// text ends at its first zero unit.
void StreamWriteWideString(TStream& Stream, const std::u16string& Value);
void StreamWriteWideChar(TStream& Stream, const char16_t* Value);  // Value may be null
void StreamWriteBoolean(TStream& Stream, bool Value);
void StreamWriteGUID(TStream& Stream, const TGUID& Value);
void StreamWriteByte(TStream& Stream, Byte Value);
void StreamWriteDouble(TStream& Stream, double Value);

Word StreamReadWord(TStream& Stream);
Integer StreamReadInteger(TStream& Stream);
Int64 StreamReadInt64(TStream& Stream);
std::string StreamReadString(TStream& Stream);  // length <= 0 reads as empty
std::u16string StreamReadWideString(TStream& Stream);
// A zero-terminated copy of v units, or none when the stored string is empty.
std::unique_ptr<char16_t[]> StreamReadWideChar(TStream& Stream);
bool StreamReadBoolean(TStream& Stream);  // any non-zero byte is true
TGUID StreamReadGUID(TStream& Stream);
Byte StreamReadByte(TStream& Stream);
double StreamReadDouble(TStream& Stream);

// Raises EStreamError "Read Error" unless the stream may still hold Count bytes (streams that
// cannot tell what is left pass; their readers take data in bounded chunks instead).
void CheckBytesLeft(TStream& Stream, Int64 Count);
// Exactly Count bytes of outside data: checked against the bytes left, then taken in bounded
// pieces, so a damaged length never allocates more than the stream really holds.
std::vector<Byte> StreamReadBytes(TStream& Stream, Int64 Count);

// ---- Classes ------------------------------------------------------------------------------------
class TStaticLeaf;
class TStaticTree;
class TStaticRoot;
class TStaticReport;

// Virtual constructor of a persistent class: a new object made the last child of Owner.
using TStaticFactory = TStaticLeaf* (*)(TStaticTree* Owner);

// Static descriptor of a persistent class: what the class answers without an instance.
// Every field is the class's own final answer; a class that inherits an answer repeats its parent's.
struct TStaticClass {
  const char* ClassName;        // "TStaticLeaf"; used in messages
  Word Code;                    // GetClassCode
  Word Version;                 // GetVersion: layout version of the payload
  const char* Description;      // GetClassDescription
  const TStaticClass* Parent;   // none for TStaticLeaf
  TStaticFactory Factory;       // none for abstract classes, which are never registered

  Word GetClassCode() const { return Code; }
  Word GetVersion() const { return Version; }
  const char* GetClassDescription() const { return Description; }
  // This class or one derived from Ancestor.
  bool InheritsFrom(const TStaticClass& Ancestor) const;
  bool IsTree() const;  // derived from TStaticTree
  // Creates an object through the factory; raises when the class is abstract.
  TStaticLeaf* Create(TStaticTree* Owner) const;
};

template <class T>
TStaticLeaf* CreateStaticObject(TStaticTree* Owner) {
  return new T(Owner);
}

// How a persistent class joins (all constant-initialised; nothing runs before main):
//
//   class TSL_Thing : public TStaticLeaf {                      // or TStaticTree, TStaticRoot...
//   public:
//     static const TStaticClass Class;
//     explicit TSL_Thing(TStaticTree* Owner) : TStaticLeaf(Owner) {}
//     const TStaticClass& GetStaticClass() const override { return Class; }
//     void SaveToStream(TStream& S) const override;             // write fields with StreamWrite...
//     void LoadFromStream(TStream& S, const TOnGetClassVersion& V) override;  // V(Class) = stored version
//   };
//   const TStaticClass TSL_Thing::Class = {"TSL_Thing", CLSCD_Thing, 1, "Thing",
//                                          &TStaticLeaf::Class, &CreateStaticObject<TSL_Thing>};
//
//   void RegisterThings() { RegisterStaticClass(TSL_Thing::Class); }     // called at start-up,
//   void UnregisterThings() { UnregisterStaticClass(TSL_Thing::Class); } // after RegisterKWBaseClasses
//
// A class that raises its Version reads older payloads by asking V(Class) and filling defaults.
// A C++ subclass without its own Class counts as its parent's class when stored. Other class
// families whose classes are chosen by value (checkers, adapters) use the same shape: a static
// descriptor per class, a virtual accessor returning it, explicit Register.../Unregister... calls.

// The stored payload version of a class in the stream being read.
using TOnGetClassVersion = std::function<Word(const TStaticClass& AClass)>;

// ---- Registry (process-wide; written only at start-up and shut-down) -----------------------------
// Registers the four base classes: TStaticLeaf, TStaticTree, TStaticRoot, TClassVersion.
void RegisterKWBaseClasses();
void UnregisterKWBaseClasses();
// Raises "Can't register X class. Class Code already in use by Y class"; the first stays.
void RegisterStaticClass(const TStaticClass& AClass);
// Removes whatever class holds AClass's code; nothing when absent.
void UnregisterStaticClass(const TStaticClass& AClass);
// The class's code when that code is registered, else 0.
Word GetStoredClassCode(const TStaticClass& AClass);
// Raises "Class not found, code N".
const TStaticClass& FindStaticClass(Word Code);

// Registry entry, ordered by Code as a signed 16-bit value.
class TClassCodeNode : public TAVLNode {
public:
  int Compare(const TAVLNode& Other) const override;
  const TStaticClass* TreeClass = nullptr;
  Word Code = 0;
};

// Version table entry of a stream being read, ordered like TClassCodeNode.
class TClassVersionNode : public TAVLNode {
public:
  int Compare(const TAVLNode& Other) const override;
  const TStaticClass* ClassType = nullptr;
  Word Version = 0;
  Word Code = 0;
};

// ---- Nodes -------------------------------------------------------------------------------------
// The base node. An object is owned by its owner tree (or by the caller when it has none);
// destroying it detaches it from its owner. Destructors of node classes must not use Owner/Root.
class TStaticLeaf {
public:
  static const TStaticClass Class;
  // Constructs and makes the object the last child of Owner.
  explicit TStaticLeaf(TStaticTree* Owner = nullptr);
  TStaticLeaf(const TStaticLeaf&) = delete;
  TStaticLeaf& operator=(const TStaticLeaf&) = delete;
  virtual ~TStaticLeaf();

  // The class descriptor; every persistent class overrides it.
  virtual const TStaticClass& GetStaticClass() const { return Class; }
  Word GetClassCode() const { return GetStaticClass().Code; }
  Word GetVersion() const { return GetStaticClass().Version; }
  const char* GetClassDescription() const { return GetStaticClass().Description; }
  Word GetStoredClassCode() const { return kw::GetStoredClassCode(GetStaticClass()); }

  // Moves the object: the old owner gets RemoveChild, the new one InsertChild.
  virtual void SetOwner(TStaticTree* NewOwner);
  TStaticTree* Owner() const { return FOwner; }
  virtual TStaticLeaf* GetChildren(Integer Index) const;
  virtual Integer GetChildrensCount() const;
  TStaticLeaf* Childrens(Integer Index) const { return GetChildren(Index); }
  Integer ChildrensCount() const { return GetChildrensCount(); }

  virtual void SaveToStream(TStream& Stream) const;
  virtual void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion);
  virtual void WriteReport(TStaticReport& Report) const;

  // The first child that is an AClass (or derived), or none.
  TStaticLeaf* FindDirectChild(const TStaticClass& AClass) const;
  template <class T>
  T* FindDirectChild() const {
    for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
      if (auto* c = dynamic_cast<T*>(GetChildren(i))) return c;
    return nullptr;
  }

protected:
  TStaticTree* FOwner = nullptr;
  friend class TStaticTree;
};

// A node with owned children in insertion order.
class TStaticTree : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TStaticTree(TStaticTree* Owner = nullptr);
  ~TStaticTree() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  // As the leaf, then the root becomes none, the owner (when a root) or the owner's root.
  void SetOwner(TStaticTree* NewOwner) override;
  TStaticLeaf* GetChildren(Integer Index) const override;
  Integer GetChildrensCount() const override;
  // Clears the tree.
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  // Sets the root here and in every tree below (a root below keeps its own children's root).
  virtual void SetRoot(TStaticRoot* Root);
  // Appends (the child's owner is set by SetOwner); returns the new index.
  virtual Integer InsertChild(TStaticLeaf* Child);
  // Takes the child out without freeing it; searched from the last child.
  virtual void RemoveChild(TStaticLeaf* Child);
  // Hooks around reading the children of this node.
  virtual void OnBeforeLoad();
  virtual void OnAfterLoad();
  // Frees every child (first to last).
  virtual void Clear();

  // This node and all nodes below it.
  Integer GetTotalItemsCount() const;
  Integer TotalItemsCount() const { return GetTotalItemsCount(); }
  TStaticRoot* Root() const { return FRoot; }

protected:
  TStaticRoot* FRoot = nullptr;
  std::vector<std::unique_ptr<TStaticLeaf>> FChildrens;
};

// Roots a sub-tree (engine session, device tree, scan result, volumes, ...). Its owner must be a
// root or none: "Parent Class is not TStaticRoot".
class TStaticRoot : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TStaticRoot(TStaticTree* Owner = nullptr);
  const TStaticClass& GetStaticClass() const override { return Class; }

  void SetOwner(TStaticTree* NewOwner) override;
  void SetRoot(TStaticRoot* Root) override;  // own root only; the children's root is this node
  void Clear() override;                      // inside a change bracket; the root turns virtual
  // Payload: Ready flag byte, content id (written 0).
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  void BeginChanging();
  bool EndChanging();  // answers Ready
  void TurnToNonVirtual() { FVirtual = false; }

  bool _Virtual() const { return FVirtual; }
  bool Ready() const { return FReady; }
  Cardinal VirtualContentId() const { return FVirtualContentId; }

protected:
  bool FVirtual = true;
  bool FReady = true;
  Cardinal FContentId = 0;
  Cardinal FVirtualContentId = 0;
  Integer FChangingCounter = 0;
};

// One version record of the tree stream: payload class code, then version.
class TClassVersion : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TClassVersion(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  // Registered code of AClass (0 when not registered) and its version.
  void SetClass(const TStaticClass& AClass);
  // The class registered under ClassCode; raises "Class not found, code N".
  const TStaticClass& GetClass() const;
  const TStaticClass& StaticTreeClass() const { return GetClass(); }
  Word ClassCode() const { return FClassCode; }
  Word Version() const { return FVersion; }
  void SetClassCode(Word Value) { FClassCode = Value; }
  void SetVersion(Word Value) { FVersion = Value; }

private:
  Word FClassCode = 0;
  Word FVersion = 0;
};

// ---- Tree stream ---------------------------------------------------------------------------------
// Writes the node count, then the tree in pre-order with version records before first use.
// The stream is not owned. A cancelled or failed write leaves a truncated stream.
class TStaticWriter {
public:
  TStaticWriter(TStream& Stream, TProgressEvent OnProgress = {});
  ~TStaticWriter();
  void Write(const TStaticLeaf& Tree);
  bool Cancelled() const { return FCancel; }

private:
  void WriteItem(const TStaticLeaf& Item);

  TStream& FStream;
  TProgressEvent FOnProgress;
  Integer FMax = 0;
  Integer FPosition = 0;
  bool FCancel = false;
  TAVLTree FStoredClasses;  // of TCardinalAVLNode: codes whose version record is written
  TCardinalAVLNode FTempClassCode;
};

// Reads one tree stream. On any failure everything built so far is freed and detached, and the
// exception leaves Read ("Read Error", "Class not found, code N", the version error, ...).
class TStaticReader {
public:
  TStaticReader(TStream& Stream, TProgressEvent OnProgress = {});
  ~TStaticReader();
  // The top node, created as the last child of Parent (owned by Parent), when it is a tree; none
  // when the top item is a leaf. When cancelled, the top node as far as it was read.
  TStaticTree* Read(TStaticTree* Parent);
  // Same without a parent: the caller owns the top node; a leaf at the top is freed.
  std::unique_ptr<TStaticTree> Read();
  // The version stored in this stream for AClass's code; raises "\"X\" Class version is not found".
  Word GetVersion(const TStaticClass& AClass) const;
  const TOnGetClassVersion& OnGetVersion() const { return FOnGetVersion; }
  bool Cancelled() const { return FCancel; }
  Integer Max() const { return FMax; }

private:
  TStaticLeaf* ReadTop(TStaticTree* Parent);
  const TStaticClass& ReadClass();

  TStream& FStream;
  TProgressEvent FOnProgress;
  TOnGetClassVersion FOnGetVersion;
  Integer FMax = 0;
  Integer FPosition = 0;
  bool FCancel = false;
  TAVLTree FClassVersions;  // of TClassVersionNode
  mutable TClassVersionNode FTempVersionNode;
};

// ---- Report ---------------------------------------------------------------------------------------
// XML text lines; the first is "<?xml version=\"1.0\"?>".
class TStaticReport {
public:
  TStaticReport();
  void WriteLn(const std::string& Line);
  // Bytes of the text, each line followed by CR LF.
  Int64 ReportSize() const;
  void SaveToStream(TStream& Stream) const;
  const std::vector<std::string>& Strings() const { return FStrings; }
  // Escapes a wide text for XML (entities kept, other units outside 32..126 as &#N;).
  static std::string XMLValidateStr(const std::u16string& Text);

private:
  std::vector<std::string> FStrings;
};

}  // namespace kw
