#include "engine/filesystems/KWLDM.h"

#include <cstring>

namespace kw {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

TGUID ParseGUIDText(const std::string& Text) {
  if (Text.size() != 36) throw EConvertError("Error - GUID not valid");
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? Text[i] != '-' : HexValue(Text[i]) < 0) throw EConvertError("Error - GUID not valid");
  }
  auto hex = [&](size_t from, size_t n) {
    uint64_t v = 0;
    for (size_t i = from; i < from + n; ++i) v = (v << 4) | static_cast<uint64_t>(HexValue(Text[i]));
    return v;
  };
  TGUID g{};
  g.D1 = static_cast<uint32_t>(hex(0, 8));
  g.D2 = static_cast<uint16_t>(hex(9, 4));
  g.D3 = static_cast<uint16_t>(hex(14, 4));
  // Groups 4 and 5 read as one 64-bit number, stored little-endian.
  const uint64_t tail = (hex(19, 4) << 48) | hex(24, 12);
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(tail >> (8 * i));
  return g;
}

TGUID SwapGUIDFields(const TGUID& G) {
  uint8_t in[16], out[16];
  std::memcpy(in, &G, 16);
  std::memcpy(out, in + 8, 8);
  out[8] = in[6];
  out[9] = in[7];
  out[10] = in[4];
  out[11] = in[5];
  std::memcpy(out + 12, in, 4);
  TGUID r;
  std::memcpy(&r, out, 16);
  return r;
}

Cardinal SwapDWord(Cardinal V) { return __builtin_bswap32(V); }
Word SwapWord(Word V) { return static_cast<Word>(__builtin_bswap16(V)); }
Int64 SwapInt64(Cardinal FirstAsStored, Cardinal SecondAsStored) {
  return static_cast<Int64>((uint64_t(SwapDWord(FirstAsStored)) << 32) | SwapDWord(SecondAsStored));
}

}  // namespace kw
