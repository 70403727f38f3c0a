// Signature matcher over arbitrary sector bytes: the input's head describes a few keys (any-byte
// positions included), the rest is searched at every length; the result must equal a plain comparison.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/foundation/TernaryTree.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const size_t KeysCount = 1 + Data[0] % 16;
  size_t At = 1;
  std::vector<std::vector<Word>> Keys;
  for (size_t K = 0; K < KeysCount && At < Size; ++K) {
    const size_t Length = 1 + Data[At++] % 12;
    std::vector<Word> Key;
    // Byte values 0xF0..0xFF of the description become any-byte positions.
    for (size_t I = 0; I < Length && At < Size; ++I, ++At) Key.push_back(Data[At] >= 0xF0 ? ANY_CHAR : Data[At]);
    if (Key.empty()) break;
    if (Key.back() == ANY_CHAR) Key.back() = 0;
    Keys.push_back(Key);
  }
  TTernarySearchTree Tree;
  for (size_t K = 0; K < Keys.size(); ++K)
    Tree.AddKey(Keys[K].data(), Integer(Keys[K].size()), reinterpret_cast<void*>(uintptr_t(K + 1)));
  Tree.BuildMatchTree(16, false, true);

  const std::vector<uint8_t> Rest(Data + At, Data + Size);
  for (size_t Length = 0; Length <= Rest.size() && Length <= 24; ++Length) {
    // An exact-size copy, so that a read past the buffer is caught.
    std::vector<uint8_t> Buffer(Rest.begin(), Rest.begin() + Length);
    Buffer.shrink_to_fit();
    void* const* Items;
    Integer Count;
    Tree.FindMatches(Buffer.empty() ? nullptr : Buffer.data(), Integer(Length), Items, Count);
    size_t Expected = 0;
    for (const auto& Key : Keys) {
      bool Match = Key.size() <= Length;
      for (size_t I = 0; Match && I < Key.size(); ++I) Match = Key[I] == ANY_CHAR || Key[I] == Buffer[I];
      Expected += Match;
    }
    if (size_t(Count) != Expected) std::abort();
    for (Integer I = 0; I < Count; ++I) {
      const auto& Key = Keys[uintptr_t(Items[I]) - 1];
      if (Key.size() > Length) std::abort();
      for (size_t J = 0; J < Key.size(); ++J)
        if (Key[J] != ANY_CHAR && Key[J] != Buffer[J]) std::abort();
      if (I > 0 && Keys[uintptr_t(Items[I - 1]) - 1].size() > Key.size()) std::abort();
    }
  }
  return 0;
}
