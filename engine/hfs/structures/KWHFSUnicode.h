// HFS+ names: the canonical decomposition HFS+ stores names in, and the case-insensitive order of its
// catalog keys (the folding table and comparison of Apple's volume format note).
#pragma once

#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

inline constexpr Integer HFS_DECOMPOSITION_CHARS_COUNT = 942;
inline constexpr Integer HFS_DECOMPOSITION_POOL_SIZE = 2154;
inline constexpr Integer HFS_LOWER_CASE_TABLE_SIZE = 2816;
inline constexpr char16_t HFS_DECOMPOSITION_FIRST = 0x00C0;
inline constexpr char16_t HFS_DECOMPOSITION_LAST = 0xFB4E;

struct THFSDecompositionEntry {
  char16_t Key;
  Cardinal Start;  // into HFSDecompositionPool; the entry after it gives the end
};

// Generated from the published tables. The decomposition keys ascend strictly and are followed by one
// terminating entry (key U+FFFF, start = the pool's length).
extern const Word HFSLowerCaseTable[HFS_LOWER_CASE_TABLE_SIZE];
extern const THFSDecompositionEntry HFSDecompositionChars[HFS_DECOMPOSITION_CHARS_COUNT + 1];
extern const char16_t HFSDecompositionPool[HFS_DECOMPOSITION_POOL_SIZE];

// One pass over Source: each character with a table entry becomes its (already fully decomposed)
// sequence; combining marks are not reordered.
void HFSPlusDecompose(const std::u16string& Source, std::u16string& Dest);
std::u16string HFSPlusDecompose(const std::u16string& Source);

// -1, 0 or 1 in the HFS+ case-insensitive order: characters that fold to 0 are skipped, U+0000 sorts
// after every other character.
Integer HFSPlusCompareStrings(const std::u16string& A, const std::u16string& B);
// The same over counted buffers (no terminator needed; a null pointer with length 0 is empty).
Integer HFSPlusCompareUnicode(const char16_t* A, const char16_t* B, Integer LengthA, Integer LengthB);

}  // namespace kw
