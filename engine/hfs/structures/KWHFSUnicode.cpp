/*
 * Decomposes names through a sorted table and compares them without regard to case. Decomposition
 * looks up each character by binary search and copies its sequence from a shared pool. Comparison
 * folds both sides one character at a time and does not decompose, so both names must already be
 * in the same form.
 */
#include "engine/hfs/structures/KWHFSUnicode.h"

#include <algorithm>

namespace kw {

namespace {

// The next character of the buffer that does not fold to 0, folded; 0 when the buffer is exhausted.
inline Word NextFolded(const char16_t*& P, Integer& Left) {
  while (Left > 0) {
    Word c = static_cast<Word>(*P++);
    --Left;
    // The high byte picks a subtable; 0 means that none of its 256 characters change.
    const Word sub = HFSLowerCaseTable[c >> 8];
    if (sub != 0) c = HFSLowerCaseTable[sub + (c & 0xFF)];
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

void HFSPlusDecompose(const std::u16string& Source, std::u16string& Dest) {
  // Source and Dest must be different strings, or this would empty the input.
  Dest.clear();
  Dest.reserve(Source.size() * 4);
  const THFSDecompositionEntry* first = HFSDecompositionChars;
  const THFSDecompositionEntry* last = HFSDecompositionChars + HFS_DECOMPOSITION_CHARS_COUNT;
  for (char16_t c : Source) {
    if (c >= HFS_DECOMPOSITION_FIRST && c <= HFS_DECOMPOSITION_LAST) {
      const THFSDecompositionEntry* e =
          std::lower_bound(first, last, c, [](const THFSDecompositionEntry& E, char16_t K) { return E.Key < K; });
      if (e != last && e->Key == c) {
        Dest.append(HFSDecompositionPool + e->Start, HFSDecompositionPool + e[1].Start);
        continue;
      }
    }
    Dest.push_back(c);
  }
}

std::u16string HFSPlusDecompose(const std::u16string& Source) {
  std::u16string r;
  HFSPlusDecompose(Source, r);
  return r;
}

Integer HFSPlusCompareUnicode(const char16_t* A, const char16_t* B, Integer LengthA, Integer LengthB) {
  for (;;) {
    const Word a = NextFolded(A, LengthA);
    const Word b = NextFolded(B, LengthB);
    // An exhausted name yields 0, so a prefix sorts before the longer name.
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

Integer HFSPlusCompareStrings(const std::u16string& A, const std::u16string& B) {
  return HFSPlusCompareUnicode(A.data(), B.data(), static_cast<Integer>(A.size()), static_cast<Integer>(B.size()));
}

}  // namespace kw
