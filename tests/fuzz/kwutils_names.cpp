// Fuzz target: recovered names through the name cleaning and the UTF-8 edge, masks built from hostile text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/foundation/KWUtils.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Mode = Data[0];
  ++Data;
  --Size;
  std::u16string W;
  for (size_t i = 0; i + 1 < Size; i += 2) W += char16_t(Data[i] | (Data[i + 1] << 8));

  // Cleaning: the result is always one safe host name, and cleaning it again changes nothing.
  std::string Clean = MakeValidHostFileName(W);
  if (!IsSafeHostFileName(Clean)) abort();
  std::u16string Once = W;
  MakeValidFileNameW(Once);
  std::u16string Twice = Once;
  MakeValidFileNameW(Twice);
  if (Twice != Once) abort();

  // UTF-8 edge: decoding what we encode is stable.
  std::string U = WideToUtf8(W);
  if (WideToUtf8(Utf8ToWide(U)) != U) abort();
  (void)Utf8ToWide(std::string(reinterpret_cast<const char*>(Data), Size));

  // Masks: the first half is a mask list, the rest a name.
  size_t Half = W.size() / 2;
  try {
    PFilterMasks M = CreateFilterMasks(W.substr(0, Half), Mode & 1);
    (void)MatchFilterMasks(M, W.substr(Half));
    FreeFilterMasks(M);
  } catch (const EMaskException&) {
  } catch (const ERangeError&) {
  }
  return 0;
}
