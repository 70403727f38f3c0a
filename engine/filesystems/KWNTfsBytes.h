// Little-endian reads of NTFS buffers shared by the units of the NTFS reader. Not part of its interface.
#pragma once

#include <cstring>

#include "engine/foundation/KWTypes.h"

namespace kw::ntfs {

// A copy of the T at P: buffers from a disk carry no alignment.
template <class T>
T Load(const void* P) {
  T t;
  std::memcpy(&t, P, sizeof(T));
  return t;
}
inline Word Rd16(const Byte* P) { return Word(P[0] | (P[1] << 8)); }
inline void Wr16(Byte* P, Word V) {
  P[0] = Byte(V);
  P[1] = Byte(V >> 8);
}

}  // namespace kw::ntfs
