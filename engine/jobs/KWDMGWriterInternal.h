// Shared by the DMG writer's two files: big-endian stores and the clock.
#pragma once

#include <vector>

#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

inline void PutBE16(Byte* P, Word V) {
  P[0] = static_cast<Byte>(V >> 8);
  P[1] = static_cast<Byte>(V);
}
inline void PutBE32(Byte* P, Cardinal V) {
  PutBE16(P, static_cast<Word>(V >> 16));
  PutBE16(P + 2, static_cast<Word>(V));
}
inline void PutBE64(Byte* P, UInt64 V) {
  PutBE32(P, static_cast<Cardinal>(V >> 32));
  PutBE32(P + 4, static_cast<Cardinal>(V));
}
inline void AppendBE16(std::vector<Byte>& B, Word V) {
  B.push_back(static_cast<Byte>(V >> 8));
  B.push_back(static_cast<Byte>(V));
}
inline void AppendBE32(std::vector<Byte>& B, Cardinal V) {
  AppendBE16(B, static_cast<Word>(V >> 16));
  AppendBE16(B, static_cast<Word>(V));
}

// The local date-time now.
TDateTime CurrentLocalTime();

}  // namespace kw
