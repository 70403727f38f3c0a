// How a structure test tells which of its checks failed, so that a damaged disk can be diagnosed: an optional
// out-parameter that receives a short static text naming the failed check (null when the structure passed).
// Nothing is allocated on either path, so the scan can ask on every sector.
#pragma once

#include <cstddef>
#include <span>

#include "engine/foundation/KWTypes.h"

namespace kw {

class TCheckReason {
public:
  explicit TCheckReason(const char** Why) : FWhy(Why) {}
  // Refuses with Reason, a text that lives as long as the program (a string literal).
  bool Fail(const char* Reason) const {
    if (FWhy) *FWhy = Reason;
    return false;
  }
  bool Pass() const {
    if (FWhy) *FWhy = nullptr;
    return true;
  }

private:
  const char** FWhy;
};

// The N bytes at P, for a caller that holds a whole structure there; empty for a null pointer.
inline std::span<const Byte> BytesAt(const void* P, size_t N) {
  return P ? std::span<const Byte>(static_cast<const Byte*>(P), N) : std::span<const Byte>();
}

}  // namespace kw
