// The found-files list of a carving type, its leaf of 13-byte items with their run blocks, and the legacy
// lists of older sessions that loading turns into found-files lists.
#include <cstring>
#include <limits>
#include <utility>

#include "engine/scan/KWScanRawFiles.h"

namespace kw {

// Keeps the carved files of one type as small fixed-size records, with the runs of fragmented
// files in a byte storage shared by the leaves of a list. AddRecord and LoadFromStream both go
// through AppendItem, which writes the run block and stores its offset in the record; reading goes
// back through Block, which checks that offset. A leaf binds to its list's storage when it is
// constructed under the list or moved there. Only low sector words are kept, and whole sectors are
// rebuilt from the leaf's high word and the disk size. Legacy lists replace their leaves by these
// after loading.
const TStaticClass TSL_RawFilesListArray::Class = {"TSL_RawFilesListArray", CLSCD_RawFilesListArray, 1,
                                                   "Raw Files List Array", &TSL_Array::Class,
                                                   &CreateStaticObject<TSL_RawFilesListArray>};
// Uses the same factory as Class, so a leaf loaded under either class is the same kind of object.
// Which class it is saved under is decided anew by GetStaticClass from its present contents.
const TStaticClass TSL_RawFilesListArray::WideClass = {"TSL_RawFilesListArray", CLSCD_RawFilesListArrayWide, 0,
                                                       "Raw Files List Array", &TSL_RawFilesListArray::Class,
                                                       &CreateStaticObject<TSL_RawFilesListArray>};
const TStaticClass TSR_RawFilesList::Class = {"TSR_RawFilesList", CLSCD_RawFilesList, 0, "Files List",
                                              &TSR_Nodes::Class, &CreateStaticObject<TSR_RawFilesList>};
const TStaticClass TSL_RawFileSignaturesWithLengthArray_Old::Class = {
    "TSL_RawFileSignaturesWithLengthArray_Old", CLSCD_RawFileSignaturesWithLengthArray_Old, 0,
    "RAW files array (have length) old", &TSL_Array::Class,
    &CreateStaticObject<TSL_RawFileSignaturesWithLengthArray_Old>};
const TStaticClass TSR_RawFileSignatures_Old::Class = {"TSR_RawFileSignatures_Old", CLSCD_RawFileSignatures_Old, 0,
                                                       "File Signatures Old", &TSR_RawFilesList::Class,
                                                       &CreateStaticObject<TSR_RawFileSignatures_Old>};
const TStaticClass TSR_RawFileSignatures_WithLength_Old::Class = {
    "TSR_RawFileSignatures_WithLength_Old", CLSCD_RawFileSignatures_WithLength_Old, 0, "RAW files (have length) Old",
    &TSR_RawFilesList::Class, &CreateStaticObject<TSR_RawFileSignatures_WithLength_Old>};

namespace {

// Swaps whole 13-byte records. A run-list item carries only an offset, so its run block stays
// where it is; this holds only between leaves that share one storage.
void ExchangeListItems(void* A, void* B) {
  TRawFileListItem t;
  std::memcpy(&t, A, sizeof t);
  std::memcpy(A, B, sizeof t);
  std::memcpy(B, &t, sizeof t);
}

// Three 32-bit fields per run. Blocks are copied straight into arrays of TRawItemRunListRecord, so
// this must stay equal to that record's size.
constexpr size_t RunRecordBytes = 12;
constexpr size_t RunCountBytes = 4;

// Copies the bytes instead of casting the pointer, so P needs no alignment.
Cardinal ReadCardinal(const Byte* P) {
  Cardinal v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

// The list a leaf belongs to: its owner, or its intermediate node's owner.
TSR_RawFilesList* OwningList(TStaticTree* Owner) {
  if (!Owner) return nullptr;
  if (auto* list = dynamic_cast<TSR_RawFilesList*>(Owner)) return list;
  // Looks just one level above an intermediate node; a leaf placed deeper would count as belonging
  // to no list.
  if (dynamic_cast<TST_IntermediateNode*>(Owner)) return dynamic_cast<TSR_RawFilesList*>(Owner->Owner());
  return nullptr;
}

}  // namespace

const TSL_ArrayClass TSL_RawFilesListArray::ArrayClass = {&TSL_RawFilesListArray::Class, sizeof(TRawFileListItem),
                                                          &ExchangeListItems};
const TSL_ArrayClass TSL_RawFileSignaturesWithLengthArray_Old::ArrayClass = {
    &TSL_RawFileSignaturesWithLengthArray_Old::Class, sizeof(TSignWithLength_Old),
    &TSL_RawFileSignaturesWithLengthArray_Old::ExchangeRecords};

// ---- TSL_RawFilesListArray ----------------------------------------------------------------------

TSL_RawFilesListArray::TSL_RawFilesListArray(TStaticTree* Owner) : TSL_Array(Owner) {
  TSR_RawFilesList* list = OwningList(Owner);
  // A leaf outside a list gets a storage of its own, so FRuns is not null and Block can use it
  // unchecked. SetOwner later moves the runs if the leaf joins a list.
  FRuns = list ? list->RunStorage() : std::make_shared<TRawRunStorage>();
}

void TSL_RawFilesListArray::SetOwner(TStaticTree* NewOwner) {
  TSL_Array::SetOwner(NewOwner);
  // With no list above the new owner the leaf keeps its present storage, so the runs of a detached
  // leaf stay readable.
  if (TSR_RawFilesList* list = OwningList(NewOwner)) BindRuns(list->RunStorage());
}

// Rebuilds every item against the new storage, because an offset means nothing outside the storage
// it was made in. The old blocks stay in the old storage, which other leaves may still use.
void TSL_RawFilesListArray::BindRuns(std::shared_ptr<TRawRunStorage> Storage) {
  if (Storage == FRuns) return;
  auto moved = std::move(FRuns);
  FRuns = std::move(Storage);
  std::vector<TRawFileListItem> items;
  // Emptied first, since AppendItem adds each item back to FItems in the old order.
  items.swap(FItems);
  for (TRawFileListItem item : items) {
    Integer count = 0;
    const Byte* runs = nullptr;
    if (item.Kind != rikRunListAndLength) {
      FItems.push_back(item);
      continue;
    }
    // Run blocks are read from the storage the item was made in.
    std::swap(FRuns, moved);
    // The runs are copied out while FRuns is still the old storage, then appended after the swap
    // back. An item whose block does not lie whole in the old storage arrives with an empty block.
    const bool whole = Block(item, count, runs);
    std::vector<TRawItemRunListRecord> copy(static_cast<size_t>(whole ? count : 0));
    if (whole && count > 0) std::memcpy(copy.data(), runs, copy.size() * RunRecordBytes);
    std::swap(FRuns, moved);
    AppendItem(item, copy.data(), Integer(copy.size()));
  }
}

// The caller must check the kind first: for other kinds the same four bytes are a sector, not an
// offset. Runs points into the shared storage and is valid only until the next append to it.
bool TSL_RawFilesListArray::Block(const TRawFileListItem& Item, Integer& Count, const Byte*& Runs) const {
  Count = 0;
  Runs = nullptr;
  const std::vector<Byte>& bytes = FRuns->Bytes;
  const size_t at = Item.fRunList;
  // The comparison with the size comes first, so that the unsigned subtraction cannot wrap.
  if (at > bytes.size() || bytes.size() - at < RunCountBytes) return false;
  const auto n = static_cast<Integer>(ReadCardinal(bytes.data() + at));
  // The product is taken in 64 bits so that a large count cannot wrap. In a storage of 40 bytes, a
  // block at 12 has 24 bytes left after its count: 2 runs fit, 3 would need 36 and are refused.
  if (n < 0 || static_cast<UInt64>(n) * RunRecordBytes > bytes.size() - at - RunCountBytes) return false;
  Count = n;
  Runs = bytes.data() + at + RunCountBytes;
  return true;
}

Cardinal TSL_RawFilesListArray::GetItemSector(const TRawFileListItem& Item) const {
  switch (Item.Kind) {
    case rikBeginningOnly:
    case rikBeginningAndLength: return Item.tSector;
    case rikRunListAndLength: {
      Integer count = 0;
      const Byte* runs = nullptr;
      // A block without runs has no first run to be keyed by.
      if (!Block(Item, count, runs) || count == 0) return 0;
      return ReadCardinal(runs + offsetof(TRawItemRunListRecord, Sector));
    }
    default: return 0;
  }
}

Cardinal TSL_RawFilesListArray::HighWordOf(const TRawFileListItem& Item) const {
  // Membership is decided by address, so a copy of an item gets 0 even when the original has a
  // high word. Pass a reference obtained from the leaf itself.
  if (!HasHighWords() || FItems.empty() || &Item < FItems.data() || &Item >= FItems.data() + FItems.size()) return 0;
  return static_cast<Cardinal>(GetSector(static_cast<Integer>(&Item - FItems.data())) >> 32);
}

// Returns a copy, which stays valid when the storage grows. A damaged block gives an empty list,
// the same as a block without runs.
std::vector<TRawItemRunListRecord> TSL_RawFilesListArray::GetItemRuns(const TRawFileListItem& Item) const {
  Integer count = 0;
  const Byte* runs = nullptr;
  if (Item.Kind != rikRunListAndLength || !Block(Item, count, runs)) return {};
  std::vector<TRawItemRunListRecord> result(static_cast<size_t>(count));
  if (count > 0) std::memcpy(result.data(), runs, result.size() * RunRecordBytes);
  return result;
}

std::vector<TRawItemRun> TSL_RawFilesListArray::GetItemWholeRuns(const TRawFileListItem& Item) const {
  Integer count = 0;
  const Byte* runs = nullptr;
  if (Item.Kind != rikRunListAndLength || !Block(Item, count, runs)) return {};
  // On a disk of more than 2^32 sectors a run lies near the file's first sector, on either side of a multiple
  // of 2^32; on a smaller one every sector is its low word.
  const TSector first = GetItemWholeSector(Item);
  // Nearness must not be used on a smaller disk. With the first run at 0xF0000000 and a later one
  // at 0x10, it would give 0x100000010, past the disk's end, while the run really lies back at
  // sector 16. On a large disk a first sector of 0x100000010 and a low word of 0xFFFFFFF0 rightly
  // give 0xFFFFFFF0.
  const bool large = OnLargeDisk();
  std::vector<TRawItemRun> result(static_cast<size_t>(count));
  for (size_t i = 0; i < result.size(); ++i) {
    const Byte* r = runs + i * RunRecordBytes;
    result[i] = {ReadCardinal(r + offsetof(TRawItemRunListRecord, OffsetInFile)),
                 large ? TSR_RawFiles::NearestWhole(first, ReadCardinal(r + offsetof(TRawItemRunListRecord, Sector)))
                       : TSector(HighWordOf(Item)) << 32 | ReadCardinal(r + offsetof(TRawItemRunListRecord, Sector)),
                 ReadCardinal(r + offsetof(TRawItemRunListRecord, Count))};
  }
  return result;
}

// Climbs the owners to the nearest scan result; a disk of exactly 2^32 sectors already counts as
// large. A leaf not yet under a result answers false, so its class and whole runs can change once
// it is attached.
bool TSL_RawFilesListArray::OnLargeDisk() const {
  for (const TStaticTree* node = Owner(); node; node = node->Owner())
    if (const auto* result = dynamic_cast<const TScanResult*>(node)) return result->DiskSectors() > 0xFFFFFFFFu;
  return false;
}

// Looks only for crossings upwards. A crossing downwards needs a first sector past 2^32, and then
// HasHighWords already selects the wide class.
bool TSL_RawFilesListArray::Wraps() const {
  if (!OnLargeDisk()) return false;
  for (const TRawFileListItem& item : FItems) {
    Integer count = 0;
    const Byte* runs = nullptr;
    if (item.Kind != rikRunListAndLength || !Block(item, count, runs) || count < 2) continue;
    const Cardinal first = ReadCardinal(runs + offsetof(TRawItemRunListRecord, Sector));
    for (Integer i = 1; i < count; ++i) {
      // The run's nearest whole sector lies past the next multiple of 2^32 above the first one's.
      const Cardinal low = ReadCardinal(runs + size_t(i) * RunRecordBytes + offsetof(TRawItemRunListRecord, Sector));
      // A first run at 0xFFFFFFF0 and a later one at 0x10 differ by 0xFFFFFFE0, more than half the
      // range, so the later one lies past the multiple. With 0x5000 and 0x4000 the difference is
      // 0x1000, which is just a fragment placed earlier on the disk.
      if (low < first && first - low > 0x80000000u) return true;
    }
  }
  return false;
}

Integer TSL_RawFilesListArray::GetItemRunsCount(const TRawFileListItem& Item) const {
  Integer count = 0;
  const Byte* runs = nullptr;
  if (Item.Kind != rikRunListAndLength || !Block(Item, count, runs)) return 0;
  return count;
}

// Adds one record and, for a run-list item, a new block at the end of the shared storage. From an
// empty storage, an item with 2 runs takes bytes 0 to 27 and the next block starts at 28. Runs
// must not point into this storage, because the resize may move it.
void TSL_RawFilesListArray::AppendItem(const TRawFileListItem& Item, const TRawItemRunListRecord* Runs,
                                       Integer RunsCount) {
  // Checked before the storage grows, so a refused item leaves no block behind.
  CheckRoomForOneMore();
  TRawFileListItem item = Item;
  if (item.Kind == rikRunListAndLength) {
    std::vector<Byte>& bytes = FRuns->Bytes;
    const size_t count = RunsCount > 0 ? size_t(RunsCount) : 0;
    const size_t at = bytes.size();
    // Computed in 64 bits, so that the limit check below sees the true end and not a wrapped one.
    const UInt64 end = UInt64(at) + RunCountBytes + UInt64(count) * RunRecordBytes;
    // Offsets are 32-bit.
    if (end > std::numeric_limits<Cardinal>::max()) throw Exception("Too many runs in a found-files list");
    bytes.resize(static_cast<size_t>(end));
    const auto n = static_cast<Cardinal>(count);
    std::memcpy(bytes.data() + at, &n, RunCountBytes);
    if (count > 0) std::memcpy(bytes.data() + at + RunCountBytes, Runs, count * RunRecordBytes);
    item.fRunList = static_cast<Cardinal>(at);
  }
  FItems.push_back(item);
}

void TSL_RawFilesListArray::AddRecord(TSector, Cardinal, const void* Data) {
  const auto& raw = *static_cast<const TRawItem*>(Data);
  // Zeroed first, so an item of an unknown kind has defined sector and length fields.
  TRawFileListItem item{};
  item.Kind = raw.Kind;
  switch (raw.Kind) {
    case rikBeginningOnly:
      item.tSector = raw.Beginning;
      item.tLength = 0;
      break;
    case rikBeginningAndLength:
      item.tSector = raw.Beginning;
      item.tLength = raw.FileSize;
      break;
    case rikRunListAndLength:
      item.fLength = raw.FileSize;
      // The runs are copied into the storage, so the caller keeps ownership of raw.RunList. A null
      // list is stored as a block with count 0, whatever RunsCount says.
      AppendItem(item, raw.RunList, raw.RunList ? raw.RunsCount : 0);
      return;
    default: break;  // an unknown kind keeps only its kind
  }
  AppendItem(item, nullptr, 0);
}

// Writes the inherited part, then the payload in the order LoadFromStream reads it. The payload is
// gathered in memory and written in one piece. An item with a file size and 2 runs takes 1 + 8 + 4
// + 24 = 37 bytes.
void TSL_RawFilesListArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  // The count is stored as a 16-bit word, so a leaf over the limit is refused before any of its
  // payload is written.
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  TMemoryStream out;
  StreamWriteWord(out, static_cast<Word>(FItems.size()));
  for (const TRawFileListItem& item : FItems) {
    StreamWriteByte(out, item.Kind);
    switch (item.Kind) {
      case rikBeginningOnly: StreamWriteInteger(out, Cardinal{item.tSector}); break;
      case rikBeginningAndLength:
        StreamWriteInteger(out, Cardinal{item.tSector});
        StreamWriteInt64(out, Int64{item.tLength});
        break;
      case rikRunListAndLength: {
        StreamWriteInt64(out, Int64{item.fLength});
        // Low words: each run is the whole sector nearest to the item's, whose high word the leaf's node keeps.
        const std::vector<TRawItemRunListRecord> runs = GetItemRuns(item);
        // The count comes from the runs actually read, so an item with a damaged block is saved
        // with 0 runs and the stream stays consistent.
        StreamWriteInteger(out, static_cast<Integer>(runs.size()));
        for (const TRawItemRunListRecord& r : runs) {
          StreamWriteInteger(out, r.OffsetInFile);
          StreamWriteInteger(out, r.Sector);
          StreamWriteInteger(out, r.Count);
        }
        break;
      }
      default: break;
    }
  }
  Stream.WriteBuffer(out.Data().data(), static_cast<Integer>(out.Data().size()));
}

void TSL_RawFilesListArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  // Asked for Class even when the leaf was stored as wide. WideClass has version 0, and under that
  // number a kind 0 item would be read with an extra 8-byte size.
  const Word version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
  FItems.clear();
  const Word n = StreamReadWord(Stream);
  CheckBytesLeft(Stream, n);  // at least the kind byte of each item
  FItems.reserve(n);
  std::vector<TRawItemRunListRecord> runs;
  for (Word i = 0; i < n; ++i) {
    TRawFileListItem item{};
    item.Kind = static_cast<TRawItemKind>(StreamReadByte(Stream));
    runs.clear();
    switch (item.Kind) {
      case rikBeginningOnly:
        item.tSector = static_cast<Cardinal>(StreamReadInteger(Stream));
        if (version == 0) StreamReadInt64(Stream);  // a size older streams kept for every item
        break;
      case rikBeginningAndLength:
        item.tSector = static_cast<Cardinal>(StreamReadInteger(Stream));
        item.tLength = StreamReadInt64(Stream);
        break;
      case rikRunListAndLength: {
        item.fLength = StreamReadInt64(Stream);
        const Integer count = StreamReadInteger(Stream);
        if (count < 0) throw EStreamError(READ_ERROR_STR);
        // Checked before the runs are allocated, and in 64 bits: 400,000,000 runs would be
        // 4,800,000,000 bytes, which a 32-bit product could not hold.
        CheckBytesLeft(Stream, Int64{count} * Int64(RunRecordBytes));
        const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{count} * Int64(RunRecordBytes));
        runs.resize(static_cast<size_t>(count));
        if (count > 0) std::memcpy(runs.data(), bytes.data(), bytes.size());
        break;
      }
      default: break;  // an unknown kind keeps only its kind
    }
    // Offsets are not part of the stream; each block gets a new one in whatever storage the leaf
    // is bound to now.
    AppendItem(item, runs.data(), Integer(runs.size()));
  }
}

// ---- TSR_RawFilesList ---------------------------------------------------------------------------

TSR_RawFilesList::TSR_RawFilesList(TStaticTree* Owner) : TSR_Nodes(Owner) {
  // Only the pointer is passed on, as the list is still under construction here. If several lists
  // are made under one type, the last one is kept.
  if (auto* type = dynamic_cast<TSR_RawFileType*>(Owner)) type->SignaturesListCreated(this);
}

const std::shared_ptr<TRawRunStorage>& TSR_RawFilesList::RunStorage() {
  // Made on first request, normally by the first leaf; after Clear the next request starts a new,
  // empty storage with offsets from 0.
  if (!FRunStorage) FRunStorage = std::make_shared<TRawRunStorage>();
  return FRunStorage;
}

void TSR_RawFilesList::Clear() {
  TSR_Nodes::Clear();
  FRunStorage.reset();  // leaves still alive keep the storage they share
}

void TSR_RawFilesList::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  // The cast is unchecked and relies on the list holding leaves of the class that GetSubNodesClass
  // names.
  const auto* leaf = static_cast<const TSL_RawFilesListArray*>(Item.ItemsArray);
  // Must stay a reference: GetItemWholeSector finds the high word by the item's address, so a copy
  // would be reported at its low word.
  const TRawFileListItem& r = leaf->Item(Item.ItemIndex);
  Report.WriteLn("<RawFileListItem>");
  switch (r.Kind) {
    case rikBeginningOnly:
      Report.WriteLn("<sector>" + std::to_string(leaf->GetItemWholeSector(r)) + "</sector>");
      break;
    case rikBeginningAndLength:
      Report.WriteLn("<sector>" + std::to_string(leaf->GetItemWholeSector(r)) + "</sector>");
      Report.WriteLn("<file_size>" + std::to_string(Int64{r.tLength}) + "</file_size>");
      break;
    case rikRunListAndLength:
      Report.WriteLn("<file_size>" + std::to_string(Int64{r.fLength}) + "</file_size>");
      Report.WriteLn("<runlist>");
      for (const TRawItemRun& run : leaf->GetItemWholeRuns(r)) {
        Report.WriteLn("<run>");
        Report.WriteLn("<lcn>" + std::to_string(run.Sector) + "</lcn>");
        Report.WriteLn("<size>" + std::to_string(run.Count) + "</size>");
        Report.WriteLn("</run>");
      }
      Report.WriteLn("</runlist>");
      break;
    default: break;
  }
  Report.WriteLn("</RawFileListItem>");
}

// ---- Legacy lists -------------------------------------------------------------------------------

void TSL_RawFileSignaturesWithLengthArray_Old::AddRecord(TSector ASector, Cardinal, const void* Data) {
  // Null Data is accepted and records a size of 0.
  Int64 size = 0;
  if (Data) std::memcpy(&size, Data, sizeof size);
  Append({SectorLowWord(ASector), size});
}

void TSL_RawFileSignaturesWithLengthArray_Old::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  if (!FItems.empty())
    Stream.WriteBuffer(FItems.data(), static_cast<Int64>(FItems.size() * sizeof(TSignWithLength_Old)));
}

void TSL_RawFileSignaturesWithLengthArray_Old::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{n} * Int64(sizeof(TSignWithLength_Old)));
  FItems.resize(n);
  if (n > 0) std::memcpy(FItems.data(), bytes.data(), bytes.size());
}

namespace {

// Replaces every OldLeaf below Node (through every sub-tree) by a found-files leaf holding Convert's items.
template <class OldLeaf, class Convert>
void ConvertLegacyLeaves(TStaticTree& Node, Convert ToItem) {
  // The count is read again on each pass, because leaves are added and deleted during the walk.
  // With old leaves A and B the children go from A, B to B, A' and then A', B', so the order is
  // kept. The new leaves are met later, are not of type OldLeaf and are stepped over, which ends
  // the loop.
  for (Integer i = 0; i < Node.GetChildrensCount();) {
    TStaticLeaf* child = Node.GetChildren(i);
    auto* old = dynamic_cast<OldLeaf*>(child);
    if (!old) {
      if (auto* tree = dynamic_cast<TStaticTree*>(child)) ConvertLegacyLeaves<OldLeaf>(*tree, ToItem);
      ++i;
      continue;
    }
    // Constructed under Node, so the leaf belongs to the tree at once and uses the list's run
    // storage if Node is the list or its intermediate node.
    auto* leaf = new TSL_RawFilesListArray(&Node);
    for (Integer k = 0, n = old->GetCount(); k < n; ++k) {
      const TRawItem item = ToItem(*old, k);
      // The 512 has no effect on the record, as AddRecord ignores the sector size; the key comes
      // from the item itself.
      leaf->Add(item.Beginning, 512, &item);
    }
    delete old;  // the new leaf takes its place at the end; the next child is now at i
  }
}

}  // namespace

// Old pointers hold no size, so they become items with only a beginning. Conversion comes before
// the inherited step, which then finds the new leaves in place.
void TSR_RawFileSignatures_Old::OnAfterLoad() {
  ConvertLegacyLeaves<TSL_DiskPointersArray>(*this, [](TSL_DiskPointersArray& Old, Integer K) {
    return TRawItem{rikBeginningOnly, Old.GetLowSector(K), 0, 0, nullptr};
  });
  TSR_RawFilesList::OnAfterLoad();
}

void TSR_RawFileSignatures_WithLength_Old::OnAfterLoad() {
  ConvertLegacyLeaves<TSL_RawFileSignaturesWithLengthArray_Old>(
      *this, [](TSL_RawFileSignaturesWithLengthArray_Old& Old, Integer K) {
        // The record is packed, so its fields are copied out by value into the new item.
        const TSignWithLength_Old& r = Old.Item(K);
        return TRawItem{rikBeginningAndLength, Cardinal{r.Sector}, Int64{r.Size}, 0, nullptr};
      });
  TSR_RawFilesList::OnAfterLoad();
}

}  // namespace kw
