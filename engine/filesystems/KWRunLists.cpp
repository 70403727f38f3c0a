/*
 * Turns lists of cluster runs into the NTFS mapping-pairs bytes and back, and does interval
 * arithmetic on the plain lists. In the encoded form a run's LCN is a signed distance from the
 * last real run before it, so encoder and decoder both carry that LCN along and the bytes can only
 * be read from the front. The stream functions put a length before the encoded bytes. Merging,
 * intersecting and searching rely on ascending LCN order, which SortRunList gives, and they do not
 * check it.
 */
#include "engine/filesystems/KWRunLists.h"

#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"

#include <algorithm>
#include <cstring>

namespace kw {


// Drops top bytes that only repeat the sign, then gives one back if the sign bit would be lost. So
// 127 takes one byte, 128 is 80 hex and needs a second, zero byte, and -128 fits in one.
Integer MeaningBytesCount(Int64 Value) {
  const UInt64 u = static_cast<UInt64>(Value);
  Integer count = 8;
  auto byteAt = [u](Integer i) { return static_cast<Byte>(u >> (8 * i)); };
  const Byte fill = Value < 0 ? 0xFF : 0x00;
  while (count > 0 && byteAt(count - 1) == fill) --count;
  if (count > 0) {
    const bool top = (byteAt(count - 1) & 0x80) != 0;
    // The sign must survive in the top byte kept.
    if (Value < 0 ? !top : top) ++count;
  }
  return std::min(count, 8);
}

// Each run becomes a header byte (low half: length bytes, high half: offset bytes), then the
// length and the offset, low byte first. Runs {100, 5} and {50, 300} give 11 05 64, then 12 2C 01
// CE with CE being -50, then the 00 terminator.
void NTFS_EncodeRunList(const TRunList& RunList, bool Sparse, TEncodedRunList& Out) {
  Out.clear();
  if (RunList.empty()) {
    Out.push_back(0);
    return;
  }
  Out.reserve(RunList.size() * 4 + 1);
  Int64 prev = 0;
  for (const TRunListRecord& run : RunList) {
    const bool hole = Sparse && run.LCN == 0;
    Int64 delta = 0;
    Integer o = 0;
    if (!hole) {
      delta = static_cast<Int64>(run.LCN) - prev;
      // At least one byte even for a delta of 0, because a header without offset bytes means a
      // hole.
      o = std::max(MeaningBytesCount(delta), 1);
    }
    // The length is read back as a signed number, so a size of 200 takes the two bytes C8 00. A
    // size of 0 still takes one byte, as a header with no length bytes is invalid.
    const Integer l = std::max(MeaningBytesCount(static_cast<Int64>(run.Size)), 1);
    Out.push_back(static_cast<Byte>(l + 16 * o));
    for (Integer i = 0; i < l; ++i) Out.push_back(static_cast<Byte>(static_cast<UInt64>(run.Size) >> (8 * i)));
    for (Integer i = 0; i < o; ++i) Out.push_back(static_cast<Byte>(static_cast<UInt64>(delta) >> (8 * i)));
    // A hole leaves prev alone, so the next offset counts from the last real run, just as the
    // decoder does.
    if (!Sparse || !hole) prev = run.LCN;
  }
  Out.push_back(0);
}

TEncodedRunList NTFS_EncodeRunList(const TRunList& RunList, bool Sparse) {
  TEncodedRunList out;
  NTFS_EncodeRunList(RunList, Sparse, out);
  return out;
}

namespace {
// Little-endian two's complement of Count (1..8) bytes, sign-extended from the last byte.
Int64 ReadSigned(const Byte* p, Integer count) {
  UInt64 v = 0;
  for (Integer i = 0; i < count; ++i) v |= static_cast<UInt64>(p[i]) << (8 * i);
  // CE alone becomes -50 here. Eight-byte values already carry their sign and must skip this,
  // since a shift by 64 is undefined.
  if (count < 8 && (p[count - 1] & 0x80)) v |= ~UInt64(0) << (8 * count);
  return static_cast<Int64>(v);
}
}  // namespace

// When it returns 0, Pos and the three outputs are untouched. Sparse is not reset for a chunk with
// an offset, so it tells about the whole list so far and the caller must clear it first.
Integer ReadEncodedRunListChunk(const Byte*& Pos, Int64 BytesLeft, bool& Sparse, Int64& Length, Int64& Delta) {
  if (Pos == nullptr || BytesLeft < 1) return 0;
  const Byte h = Pos[0];
  if (h == 0) return 0;
  const Integer l = h & 0x0F;
  const Integer o = h >> 4;
  if (l == 0 || l > 8 || o > 8) return 0;
  // The header's own sizes are checked against the bytes left before any of the fields is read.
  if (BytesLeft < 1 + l + o) return 0;
  Length = ReadSigned(Pos + 1, l);
  if (o == 0) {
    Sparse = true;
    Delta = 0;
    Pos += 1 + l;
    return 1 + l;
  }
  Delta = ReadSigned(Pos + 1 + l, o);
  Pos += 1 + l + o;
  return 1 + l + o;
}

void NTFS_DecodeRunList(const Byte* Data, Int64 BytesAvailable, TRunList& RunList, bool& Sparse) {
  Sparse = false;
  RunList.clear();
  if (Data == nullptr) return;
  Int64 current = 0;
  const Byte* p = Data;
  Int64 left = BytesAvailable;
  while (left > 0) {
    Int64 length = 0, delta = 0;
    const Integer used = ReadEncodedRunListChunk(p, left, Sparse, length, delta);
    if (used == 0) break;
    // Stops at a length that is negative or does not fit the 32-bit Size; the runs decoded so far
    // stay in the list.
    if (length < 0 || length >= 0xFFFFFFFFLL) break;
    TRunListRecord run{0, static_cast<Cardinal>(length)};
    // A hole keeps LCN 0 and does not move current, so the following offset still counts from the
    // last real run.
    if (!(delta == 0 && Sparse)) {
      Int64 next;
      // The offset comes from the data and may be any 64-bit number, so the sum is checked for
      // overflow before its range. The LCN must be from 0 to FFFFFFFE hex.
      if (__builtin_add_overflow(current, delta, &next) || next < 0 || next >= 0xFFFFFFFFLL) break;
      current = next;
      run.LCN = static_cast<Cardinal>(current);
    }
    RunList.push_back(run);
    left -= used;
  }
}

void NTFS_DecodeRunList(const TEncodedRunList& Encoded, TRunList& RunList, bool& Sparse) {
  if (Encoded.empty()) {
    Sparse = false;
    RunList.clear();
    return;
  }
  NTFS_DecodeRunList(Encoded.data(), static_cast<Int64>(Encoded.size()), RunList, Sparse);
}

// Only LCN is compared, and runs with equal LCN may end up in any order.
void SortRunList(TRunList& RunList) {
  const size_t n = RunList.size();
  if (n < 2) return;
  // 1-based heap over the vector.
  auto at = [&RunList](size_t i) -> TRunListRecord& { return RunList[i - 1]; };
  // Moves the record at l down until no child in l..r has a larger LCN. The larger children move
  // up into the gap and x is written once at the end.
  auto sift = [&](size_t l, size_t r) {
    TRunListRecord x = at(l);
    size_t i = l, j = 2 * l;
    while (j <= r) {
      if (j < r && at(j).LCN < at(j + 1).LCN) ++j;
      if (at(j).LCN <= x.LCN) break;
      at(i) = at(j);
      i = j;
      j = 2 * i;
    }
    at(i) = x;
  };
  // Records after n / 2 have no children, so building the heap starts at the last parent and ends
  // with l at 1, which the second loop then keeps using as the top.
  size_t l = n / 2 + 1, r = n;
  while (l > 1) {
    --l;
    sift(l, r);
  }
  while (r > 1) {
    // The largest remaining LCN goes behind the shrinking heap, which fills the list from its end.
    std::swap(at(1), at(r));
    --r;
    sift(l, r);
  }
}

bool EqualRunLists(const TRunList& A, const TRunList& B) { return A == B; }

Integer FullCompareRunLists(const TRunList& A, const TRunList& B) {
  const Int64 d = static_cast<Int64>(B.size()) - static_cast<Int64>(A.size());
  if (d != 0) return d < 0 ? -1 : 1;
  for (size_t i = 0; i < A.size(); ++i) {
    if (A[i].LCN != B[i].LCN) return A[i].LCN < B[i].LCN ? -1 : 1;
    if (A[i].Size != B[i].Size) return A[i].Size < B[i].Size ? -1 : 1;
  }
  return 0;
}

Cardinal AddRunList(TRunList& Target, const TRunList& Source) {
  Cardinal sum = 0;
  Target.reserve(Target.size() + Source.size());
  for (const TRunListRecord& run : Source) {
    Target.push_back(run);
    sum += run.Size;
  }
  return sum;
}

// Run must not start before the last run. With {10, 5} at the end, {12, 6} stretches it to {10,
// 8}, {15, 2} touches it and gives {10, 7}, {11, 2} lies inside and changes nothing, and {20, 1}
// is appended.
void AddRunListRecord_Sorted(TRunList& RunList, const TRunListRecord& Run) {
  if (RunList.empty()) {
    RunList.push_back(Run);
    return;
  }
  TRunListRecord& last = RunList.back();
  const Cardinal end = last.LCN + last.Size;
  if (Run.LCN < end) {
    const Cardinal runEnd = Run.LCN + Run.Size;
    if (end < runEnd) last.Size = runEnd - last.LCN;
  } else if (Run.LCN == end) {
    last.Size += Run.Size;
  } else {
    RunList.push_back(Run);
  }
}

TRunList CopyRunList(const TRunList& RunList) { return RunList; }

// Walks both lists once, side by side. A = {10, 10} and B = {5, 8}, {15, 10} give {10, 3} and {15,
// 5}, total 8. R must be a different list from A and B, as it is cleared first.
Cardinal IntersectRunLists(const TRunList& A, const TRunList& B, TRunList& R) {
  R.clear();
  R.reserve(A.size());
  Cardinal total = 0;
  size_t a = 0, b = 0;
  while (a < A.size() && b < B.size()) {
    const TRunListRecord& x = A[a];
    const TRunListRecord& y = B[b];
    // Ends are 64-bit because LCN plus Size may pass the 32-bit range.
    const UInt64 xEnd = UInt64(x.LCN) + x.Size, yEnd = UInt64(y.LCN) + y.Size;
    const UInt64 start = std::max<UInt64>(x.LCN, y.LCN);
    const UInt64 end = std::min(xEnd, yEnd);
    if (start < end) {
      R.push_back({static_cast<Cardinal>(start), static_cast<Cardinal>(end - start)});
      total += static_cast<Cardinal>(end - start);
    }
    // Advance the run that ends first: the other one may still overlap the next run of this list.
    if (xEnd <= yEnd)
      ++a;
    else
      ++b;
  }
  return total;
}

// The checks against the first and last run settle V outside the list and prepare the search
// between them. For {10, 5}, {20, 5}, {30, 5}, V = 22 gives true with 1, V = 17 gives false with
// 1, and V = 35 gives false with 3.
bool FindBlockInSortedRunList(const TRunList& RunList, Cardinal V, Integer& Index) {
  const size_t n = RunList.size();
  auto start = [&](size_t i) { return UInt64(RunList[i].LCN); };
  auto end = [&](size_t i) { return UInt64(RunList[i].LCN) + RunList[i].Size; };
  if (n == 0) {
    Index = 0;
    return false;
  }
  if (V < start(0)) {
    Index = 0;
    return false;
  }
  if (V < end(0)) {
    Index = 0;
    return true;
  }
  if (n == 1) {
    Index = 1;
    return false;
  }
  if (V >= end(n - 1)) {
    Index = static_cast<Integer>(n);
    return false;
  }
  if (V >= start(n - 1)) {
    Index = static_cast<Integer>(n - 1);
    return true;
  }
  // Throughout the loop V lies at or after the end of run low and before the start of run high.
  // Once they are neighbours, V is in the gap between them and belongs at high.
  size_t low = 0, high = n - 1;
  while (high - low > 1) {
    const size_t mid = (high + low) / 2;
    if (V < start(mid))
      high = mid;
    else if (V < end(mid)) {
      Index = static_cast<Integer>(mid);
      return true;
    } else
      low = mid;
  }
  Index = static_cast<Integer>(high);
  return false;
}

// True when the range touches the list at all, not only when it is fully covered. If Start is in a
// gap, the next run decides: with {20, 5}, Start 15 and Count 5 give false, Count 6 gives true.
bool IsRangeInSortedRunList(const TRunList& RunList, Cardinal Start, Cardinal Count) {
  Integer index = 0;
  if (FindBlockInSortedRunList(RunList, Start, index)) return true;
  if (index >= 0 && static_cast<size_t>(index) < RunList.size())
    return UInt64(RunList[index].LCN) < UInt64(Start) + Count;
  return false;
}

UInt64 RunListClusters(const TRunList& RunList) {
  UInt64 sum = 0;
  for (const TRunListRecord& run : RunList) sum += run.Size;
  return sum;
}

// With Shift 3 and Zero 2048, the run {100, 4} becomes 32 sectors from 2848. A run at LCN 0 is
// mapped like any other, so holes must not be in Runs. A Shift above 31 gives an empty list.
TSectorRunList ClusterRunsToSectors(const TRunList& Runs, Cardinal Shift, TSector Zero) {
  TSectorRunList out;
  out.reserve(Runs.size());
  // Clusters are 32-bit, so a shift below 32 keeps every sector within 64 bits.
  if (Shift > 31) return out;
  for (const TRunListRecord& r : Runs)
    if (r.Size != 0) out.push_back({Zero + (TSector(r.LCN) << Shift), UInt64(r.Size) << Shift});
  return out;
}

void StreamWriteERunList(TStream& Stream, const TEncodedRunList& Encoded) {
  StreamWriteInteger(Stream, Integer(Encoded.size()));
  if (!Encoded.empty()) Stream.WriteBuffer(Encoded.data(), Int64(Encoded.size()));
}

TEncodedRunList StreamReadERunList(TStream& Stream) {
  const Integer n = StreamReadInteger(Stream);
  TEncodedRunList out;
  if (n <= 0) return out;
  CheckBytesLeft(Stream, n);  // a damaged length must not size a huge buffer
  out.resize(size_t(n));
  Stream.ReadBuffer(out.data(), n);
  return out;
}

// An empty list is stored as length 1 and a single 0 byte, which reads back as an empty list.
void StreamWriteRunList(TStream& Stream, const TRunList& RunList) {
  StreamWriteERunList(Stream, NTFS_EncodeRunList(RunList, true));
}

void StreamReadRunList(TStream& Stream, TRunList& RunList) {
  RunList.clear();
  const TEncodedRunList e = StreamReadERunList(Stream);
  if (e.empty()) return;
  bool sparse = false;
  NTFS_DecodeRunList(e, RunList, sparse);
}

}  // namespace kw
