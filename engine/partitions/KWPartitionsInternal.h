// Helpers shared by the units of the partition analysis; not part of its interface.
#pragma once

#include <cctype>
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

inline Cardinal CeilDiv(UInt64 A, UInt64 B) { return B == 0 ? 0 : static_cast<Cardinal>((A + B - 1) / B); }

// The standard diskette sizes in sectors.
inline bool IsDisketteSize(Cardinal DiskSectors) {
  switch (DiskSectors) {
    case 320: case 360: case 640: case 720: case 1440: case 2400: case 2880: case 5760: return true;
    default: return false;
  }
}


// One vote for a placement: the sector of cluster 0 and the cluster size (its base-2 logarithm while the
// FAT file search votes).
struct TTempPartition {
  Cardinal SectPerClust = 0;
  Cardinal ZeroLCN = 0;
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
Cardinal FoundSectorsInRuns(const TRunList& Runs, Cardinal SPC, Int64 Zero, const std::vector<Cardinal>& Sectors);

}  // namespace kw::partitions_detail
