// Big-endian stores for the hand-made HFS structures of the tests.
#pragma once

#include <cstdint>

inline void PutBE16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void PutBE32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutBE64(void* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(static_cast<uint8_t*>(p) + 4, uint32_t(v));
}
