// A 64-bit stream of any size whose byte at offset i is i & 0xFF, without holding any of it; it can
// claim more bytes than it delivers, as a file truncated under the viewer does.
#pragma once

#include <algorithm>
#include <cstring>

#include "engine/foundation/KWStreams64.h"

namespace kwtest {

class TPatternStream : public kw::TStream64 {
public:
  explicit TPatternStream(kw::Int64 Size, kw::Int64 Delivered = -1)
      : FSize(Size), FDelivered(Delivered < 0 ? Size : Delivered) {}

  kw::Int64 Read64(void* Buffer, kw::Int64 Count) override {
    const kw::Int64 Count0 = std::max<kw::Int64>(0, std::min(Count, FDelivered - FPosition));
    auto* Out = static_cast<kw::Byte*>(Buffer);
    for (kw::Int64 I = 0; I < Count0; ++I) Out[I] = static_cast<kw::Byte>((FPosition + I) & 0xFF);
    FPosition += Count0;
    return Count0;
  }
  kw::Int64 Write64(const void*, kw::Int64) override { return 0; }
  kw::Int64 Seek64(kw::Int64 Offset, kw::Word Origin) override {
    const kw::Int64 Base = Origin == kw::soFromBeginning ? 0 : Origin == kw::soFromCurrent ? FPosition : FSize;
    if (Base + Offset < 0) return -1;
    FPosition = Base + Offset;
    return FPosition;
  }

private:
  kw::Int64 FSize;
  kw::Int64 FDelivered;
  kw::Int64 FPosition = 0;
};

}  // namespace kwtest
