// Sorts with progress and binary searches over the engine's arrays.
#include "engine/foundation/KWUtils.h"

#include <algorithm>
#include <cstdint>

namespace kw {

// ===================================================================================================
// Sorts
// ===================================================================================================

namespace {

// Heap sort of A[0..N-1] over 1-based heap positions; Step is called after every sift.
template <class T, class Cmp, class StepFn>
void HeapSortRange(T* A, Int64 N, Cmp& C, StepFn&& Step) {
  auto Sift = [&](Int64 Root, Int64 Last) {  // 1-based positions
    while (true) {
      Int64 Child = Root * 2;
      if (Child > Last) break;
      if (Child < Last && C(A[Child - 1], A[Child]) < 0) ++Child;
      if (C(A[Root - 1], A[Child - 1]) >= 0) break;
      std::swap(A[Root - 1], A[Child - 1]);
      Root = Child;
    }
  };
  if (N < 2) return;
  for (Int64 i = N / 2; i >= 1; --i) {
    Sift(i, N);
    Step();
  }
  for (Int64 Last = N; Last >= 2; --Last) {
    std::swap(A[0], A[Last - 1]);
    Sift(1, Last - 1);
    Step();
  }
}

template <class T, class Cmp>
class TQuickSorter {
public:
  TQuickSorter(T* A, Int64 Len, Cmp& C, const TProgressEvent* P) : FA(A), FLen(Len), FC(C), FP(P) {}

  // False when the callback cancelled.
  bool Run(Int64 Lo, Int64 Hi, Integer Depth) {
    while (Lo < Hi) {
      if (Depth-- <= 0) {
        // Degenerate partitions: finish this range without deepening the stack.
        HeapSortRange(FA + Lo, Hi - Lo + 1, FC, [] {});
        return true;
      }
      Int64 I = Lo, J = Hi;
      T Pivot = FA[Lo + (Hi - Lo) / 2];
      do {
        // Bounds guard a comparison that is not consistent.
        while (I < Hi && FC(FA[I], Pivot) < 0) ++I;
        while (J > Lo && FC(FA[J], Pivot) > 0) --J;
        if (I <= J) {
          std::swap(FA[I], FA[J]);
          ++I;
          --J;
        }
      } while (I <= J);
      if (Lo < J && !Run(Lo, J, Depth)) return false;
      if (FP && *FP) {
        bool Cancel = false;
        (*FP)(FLen, J, Cancel);
        if (Cancel) return false;
      }
      Lo = I;
    }
    return true;
  }

private:
  T* FA;
  Int64 FLen;
  Cmp& FC;
  const TProgressEvent* FP;
};

template <class T, class Cmp>
void QuickSortImpl(T* A, Int64 N, Cmp C, const TProgressEvent* P) {
  if (N < 2 || !A) return;
  bool Report = P && *P;
  if (Report) {
    bool Cancel = false;
    (*P)(N, 0, Cancel);
    if (Cancel) return;
  }
  TQuickSorter<T, Cmp> S(A, N, C, P);
  if (!S.Run(0, N - 1, 2 * (64 - __builtin_clzll(uint64_t(N))) + 64)) return;
  if (Report) {
    bool Cancel = false;
    (*P)(N, N, Cancel);
  }
}

template <class T, class Cmp>
void HeapSortImpl(T* A, Int64 N, Cmp C, const TProgressEvent* P) {
  if (N < 2 || !A) return;
  if (P && *P) {
    Int64 Total = N + N / 2 - 1, Current = 0;
    bool Cancel = false;
    (*P)(Total, 0, Cancel);
    HeapSortRange(A, N, C, [&] {
      bool C2 = false;
      (*P)(Total, ++Current, C2);
    });
  } else {
    HeapSortRange(A, N, C, [] {});
  }
}

struct TCardinalCmp {
  Integer operator()(Cardinal A, Cardinal B) const { return A < B ? -1 : (A > B ? 1 : 0); }
};

struct TPointerCmp {
  const TOnCompareItems& F;
  Integer operator()(void* A, void* B) const { return F(A, B); }
};

}  // namespace

void QuickSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress) {
  QuickSortImpl(Array.data(), Int64(Array.size()), TCardinalCmp{}, &OnProgress);
}

void QuickSort_Cardinals(Cardinal* Data, Integer Count) { QuickSortImpl(Data, Count, TCardinalCmp{}, nullptr); }

void QuickSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare, const TProgressEvent& OnProgress) {
  if (!Compare) return;
  QuickSortImpl(Array.data(), Int64(Array.size()), TPointerCmp{Compare}, &OnProgress);
}

void HeapSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress) {
  HeapSortImpl(Array.data(), Int64(Array.size()), TCardinalCmp{}, &OnProgress);
}

void HeapSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare, const TProgressEvent& OnProgress) {
  if (!Compare) return;
  HeapSortImpl(Array.data(), Int64(Array.size()), TPointerCmp{Compare}, &OnProgress);
}

// Indexes of the searches are 32-bit.
static Integer CheckedLength(std::size_t N) { return N > std::size_t(INT32_MAX) ? INT32_MAX : Integer(N); }

bool BinarySearch_CardinalArray(const TCardinalArray& Array, Cardinal Value, Integer& Index) {
  Integer Lo = 0, Hi = CheckedLength(Array.size()) - 1;
  while (Lo <= Hi) {
    Integer Mid = Lo + (Hi - Lo) / 2;
    if (Array[Mid] < Value)
      Lo = Mid + 1;
    else if (Array[Mid] > Value)
      Hi = Mid - 1;
    else {
      Index = Mid;
      return true;
    }
  }
  Index = Lo;
  return false;
}

bool BinarySearch_PointersArray(const TPointersArray& Array, Integer Lo, Integer Hi, const TOnCompareItems& Compare,
                                Integer& Index, void* Item) {
  // Keep the range inside the array whatever the caller passes.
  Integer Last = CheckedLength(Array.size()) - 1;
  if (Lo < 0) Lo = 0;
  if (Hi > Last) Hi = Last;
  if (!Compare) {
    Index = Lo;
    return false;
  }
  while (Lo <= Hi) {
    Integer Mid = Lo + (Hi - Lo) / 2;
    Integer C = Compare(Item, Array[Mid]);
    if (C > 0)
      Lo = Mid + 1;
    else if (C < 0)
      Hi = Mid - 1;
    else {
      Index = Mid;
      return true;
    }
  }
  Index = Lo;
  return false;
}

bool BinarySearch_PointersArray(const TPointersArray& Array, void* Item, Integer& Index,
                                const TOnCompareItems& Compare) {
  return BinarySearch_PointersArray(Array, 0, CheckedLength(Array.size()) - 1, Compare, Index, Item);
}

}  // namespace kw
