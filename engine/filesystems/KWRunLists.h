// Run lists: the engine's one cluster-map type, shared by every file-system reader and the scan.
#pragma once

#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw {

class TStream;

#pragma pack(push, 1)
struct TRunListRecord {
  Cardinal LCN;   // first cluster of the run; 0 marks a sparse run where the list allows them
  Cardinal Size;  // clusters in the run
  bool operator==(const TRunListRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRunListRecord) == 8);

using TRunList = std::vector<TRunListRecord>;

// A run of device sectors at their whole 64-bit numbers: the maps of a volume of any size.
struct TSectorRun {
  TSector First;
  UInt64 Count;
  bool operator==(const TSectorRun&) const = default;
};
using TSectorRunList = std::vector<TSectorRun>;
// Runs of clusters of 2^Shift sectors, cluster 0 at sector Zero, as device sector runs (empty runs dropped).
TSectorRunList ClusterRunsToSectors(const TRunList& Runs, Cardinal Shift, TSector Zero);
// A run list in the NTFS mapping-pairs form, always ending with a 0 byte.
using TEncodedRunList = std::vector<Byte>;

// Fewest bytes whose two's complement holds Value (0 for 0 and -1).
Integer MeaningBytesCount(Int64 Value);
// Encodes a run list in file order; with Sparse, runs at LCN 0 are written as holes.
void NTFS_EncodeRunList(const TRunList& RunList, bool Sparse, TEncodedRunList& Out);
TEncodedRunList NTFS_EncodeRunList(const TRunList& RunList, bool Sparse);
// Reads one mapping-pairs chunk at Pos (advanced past it). Returns the bytes consumed, 0 at the end of the
// list, on an invalid header or when the chunk does not fit in BytesLeft. Sparse is only ever set here.
Integer ReadEncodedRunListChunk(const Byte*& Pos, Int64 BytesLeft, bool& Sparse, Int64& Length, Int64& Delta);
// Decodes until the terminator, an invalid chunk or the end of the bytes; never fails.
void NTFS_DecodeRunList(const Byte* Data, Int64 BytesAvailable, TRunList& RunList, bool& Sparse);
void NTFS_DecodeRunList(const TEncodedRunList& Encoded, TRunList& RunList, bool& Sparse);

void SortRunList(TRunList& RunList);  // in-place heap sort by LCN
bool EqualRunLists(const TRunList& A, const TRunList& B);
// Three-way compare: the list with more runs sorts first, then LCN and Size run by run.
Integer FullCompareRunLists(const TRunList& A, const TRunList& B);
// Appends Source to Target; returns the sum of Source's counts (32-bit, wraps).
Cardinal AddRunList(TRunList& Target, const TRunList& Source);
// Appends or merges Run at the end of a list kept in ascending LCN order.
void AddRunListRecord_Sorted(TRunList& RunList, const TRunListRecord& Run);
TRunList CopyRunList(const TRunList& RunList);
// Overlaps of two sorted lists into R; returns the sum of R's counts.
Cardinal IntersectRunLists(const TRunList& A, const TRunList& B, TRunList& R);
// True with the index of the run holding V, or false with the index where a run starting at V would go.
bool FindBlockInSortedRunList(const TRunList& RunList, Cardinal V, Integer& Index);
bool IsRangeInSortedRunList(const TRunList& RunList, Cardinal Start, Cardinal Count);
// Sum of the run counts (64-bit, no wrap).
UInt64 RunListClusters(const TRunList& RunList);

// Stored form: a signed 32-bit length N, then N encoded bytes. Short writes raise EStreamError "Write Error",
// short reads "Read Error".
void StreamWriteERunList(TStream& Stream, const TEncodedRunList& Encoded);
TEncodedRunList StreamReadERunList(TStream& Stream);
void StreamWriteRunList(TStream& Stream, const TRunList& RunList);  // encoded with sparse runs
void StreamReadRunList(TStream& Stream, TRunList& RunList);

}  // namespace kw
