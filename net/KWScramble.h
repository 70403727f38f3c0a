// The byte scramble of early packets and of the values the modules keep in ini files. It hides texts from
// a casual look only; it is what stored files and the server already use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::net {

constexpr uint8_t kScrambleStart = 7;

// Each byte b becomes (63 * b + s) mod 256, then s := (s + b + 67) mod 256, s starting at 7.
inline void EncodeBuffer(uint8_t* Buffer, size_t Count) {
  uint8_t s = kScrambleStart;
  for (size_t i = 0; i < Count; ++i) {
    const uint8_t b = Buffer[i];
    Buffer[i] = static_cast<uint8_t>(63 * b + s);
    s = static_cast<uint8_t>(s + b + 67);
  }
}

// Inverts one step; the caller then continues with s := (s + byte + 67) mod 256.
inline uint8_t DecodeSymbol(uint8_t c, uint8_t s) {
  unsigned d = static_cast<uint8_t>(c - s);
  while (d % 63 != 0) d += 256;
  return static_cast<uint8_t>(d / 63);
}

inline void DecodeBuffer(uint8_t* Buffer, size_t Count) {
  uint8_t s = kScrambleStart;
  for (size_t i = 0; i < Count; ++i) {
    Buffer[i] = DecodeSymbol(Buffer[i], s);
    s = static_cast<uint8_t>(s + Buffer[i] + 67);
  }
}

}  // namespace kw::net
