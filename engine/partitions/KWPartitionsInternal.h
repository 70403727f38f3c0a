// Helpers shared by the units of the partition analysis; not part of its interface.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/partitions/KWPartitions.h"

namespace kw::partitions_detail {

inline bool SameNameI(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i]))) return false;
  return true;
}

// One published property of class T: a getter, and a setter (none when read only) that refuses a value
// of the wrong kind.
template <class T>
struct TPropertyEntry {
  const char* Name;
  TPropertyValue (*Get)(const T&);
  bool (*Set)(T&, const TPropertyValue&);
};

template <class T, size_t N>
const TPropertyEntry<T>* FindProperty(const TPropertyEntry<T> (&Table)[N], std::string_view Name) {
  for (const auto& e : Table)
    if (SameNameI(e.Name, Name)) return &e;
  return nullptr;
}

template <class T, size_t N>
void AppendNames(const TPropertyEntry<T> (&Table)[N], std::vector<TPropertyInfo>& Names) {
  for (const auto& e : Table) Names.push_back({e.Name, e.Set == nullptr});
}

template <class V, class T>
bool Assign(const TPropertyValue& Value, T& Object, void (T::*Setter)(V)) {
  const V* v = std::get_if<V>(&Value);
  if (!v) return false;
  (Object.*Setter)(*v);
  return true;
}

// A sector as a property: a Cardinal while it fits, so that a 32-bit reader of the property sees what it did.
inline TPropertyValue SectorValue(TSector Sector) {
  if (FitsIn<Cardinal>(Sector)) return TPropertyValue(static_cast<Cardinal>(Sector));
  return TPropertyValue(UInt64(Sector));
}

// Takes a sector given as either number kind.
template <class T>
bool AssignSector(const TPropertyValue& Value, T& Object, void (T::*Setter)(TSector)) {
  if (const Cardinal* c = std::get_if<Cardinal>(&Value)) (Object.*Setter)(*c);
  else if (const UInt64* u = std::get_if<UInt64>(&Value)) (Object.*Setter)(*u);
  else return false;
  return true;
}

// A record of a scan list with its whole sector: the record itself keeps only the low 32 bits, its leaf the
// rest. Reads like a pointer to the record.
template <class T>
struct TListRecord {
  const T* Item = nullptr;
  TSector Sector = 0;
  const T* operator->() const { return Item; }
  const T& operator*() const { return *Item; }
};

// The records of a list in its order, each with its whole sector.
template <class T>
std::vector<TListRecord<T>> ListRecords(TSR_Nodes* List) {
  std::vector<TListRecord<T>> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi))
    out.push_back({static_cast<const T*>(p), ScanResultFindItemSector(fi)});
  return out;
}

// The whole sector of a record of List known by its address; its own 32 bits when List does not hold it.
template <class T>
TSector RecordSector(TSR_Nodes* List, const T* Item) {
  if (!Item) return 0;
  const auto at = reinterpret_cast<std::uintptr_t>(Item);
  for (Integer i = 0, n = List ? List->GetChildrensCount() : 0; i < n; ++i) {
    auto* node = dynamic_cast<TST_IntermediateNode*>(List->GetChildren(i));
    TSL_Array* leaf = node ? node->Leaf() : nullptr;
    if (!leaf || leaf->GetCount() == 0) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(leaf->GetItems(0));
    if (at < base || at >= base + sizeof(T) * size_t(leaf->GetCount())) continue;
    return leaf->GetSector(Integer((at - base) / sizeof(T)));
  }
  return Item->Sector;
}

// An entry of a partition table in 64 bits. The record keeps the low 32 bits of its own sector and entries
// computed from them (absolute, possibly wrapped); the table's whole sector gives them back: the entry's start is
// the table's sector plus its 32-bit offset, its end that start plus its 32-bit size.
struct TTableEntry {
  TSector Start = 0, End = 0;
  bool Used() const { return Start != End; }
};
inline std::array<TTableEntry, 4> TableEntries(const TPartitionTable& T, TSector TableSector) {
  const std::pair<Cardinal, Cardinal> raw[] = {{T.S1, T.E1}, {T.S2, T.E2}, {T.S3, T.E3}, {T.S4, T.E4}};
  std::array<TTableEntry, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (raw[i].first == raw[i].second) continue;  // empty, or a link to the next table
    out[i].Start = TableSector + Cardinal(raw[i].first - T.Sector);
    out[i].End = out[i].Start + Cardinal(raw[i].second - raw[i].first);
  }
  return out;
}

// Holds a root's change bracket for a scope.
class TChangeBracket {
public:
  explicit TChangeBracket(TStaticRoot& Root) : FRoot(Root) { FRoot.BeginChanging(); }
  ~TChangeBracket() { FRoot.EndChanging(); }
  TChangeBracket(const TChangeBracket&) = delete;
  TChangeBracket& operator=(const TChangeBracket&) = delete;

private:
  TStaticRoot& FRoot;
};

inline UInt64 CeilDiv(UInt64 A, UInt64 B) { return B == 0 ? 0 : (A + B - 1) / B; }

// The standard diskette sizes in sectors.
inline bool IsDisketteSize(TSector DiskSectors) {
  switch (DiskSectors) {
    case 320: case 360: case 640: case 720: case 1440: case 2400: case 2880: case 5760: return true;
    default: return false;
  }
}


// One vote for a placement: the sector of cluster 0 and the cluster size (its base-2 logarithm while the
// FAT file search votes).
struct TTempPartition {
  Cardinal SectPerClust = 0;
  TSector ZeroLCN = 0;
  Integer Weight = 0;
};
using TTempPartitions = std::vector<TTempPartition>;
using TPartitionsPoll = std::vector<TTempPartitions>;

// Vote lists are merged every this many lists; above this many merged entries the weight floor rises.
inline constexpr size_t VOTE_LISTS_PER_MERGE = 6;
inline constexpr size_t VOTE_LIST_TARGET = 64;
// Winners taken from a vote list, and the radius in clusters within which a winner silences its neighbours.
inline constexpr size_t MAX_VOTE_WINNERS = 12;
inline constexpr Int64 VOTE_WINNER_RADIUS = 1000;

// Merges the non-empty lists of the pool (each sorted by ZeroLCN, then SectPerClust) into one; a distinct
// entry whose weight stays below Floor is overwritten by the next one. The pool then holds that list.
void MergeVoteLists(TPartitionsPoll& Pool, Integer Floor);
// The next floor after a merge: up when the merged list is long, down towards 1 otherwise.
inline Integer NextVoteFloor(const TPartitionsPoll& Pool, Integer Floor) {
  if (!Pool.empty() && Pool.front().size() > VOTE_LIST_TARGET) return Floor + 1;
  return Floor > 1 ? Floor - 1 : Floor;
}
// Takes up to MAX_VOTE_WINNERS heaviest entries, each silencing the entries of its cluster size that lie
// a whole number of clusters and fewer than VOTE_WINNER_RADIUS clusters away. Clears the weights it used.
TTempPartitions SelectBestVotes(TTempPartitions& Votes);

inline std::string UpperAscii(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return S;
}

// A data stream that places clusters on the disk from VCN 0: not resident, not damaged, not an attribute
// list or index allocation, with at least one run.
bool IsUsableStream(const TNTFSReaderDataStream& S);
// The first usable data stream of a system file; none when there is none.
const TNTFSReaderDataStream* FirstUsableStream(const TNTFSSysFile& Item);
// The disk sector of file sector Sector along Runs (file order) placed at Zero with SPC sectors per
// cluster; false when the runs end before it.
bool FileSectorPosition(const TRunList& Runs, Cardinal SPC, Int64 Zero, UInt64 Sector, Int64& Position);
// The number of found sectors (ascending) that fall inside the runs (start order) placed at Zero.
Cardinal FoundSectorsInRuns(const TRunList& Runs, Cardinal SPC, Int64 Zero, const std::vector<TSector>& Sectors);

}  // namespace kw::partitions_detail
