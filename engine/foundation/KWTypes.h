// Basic integer types, the exception base and small shared records of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// 1 in a build whose allocator is AddressSanitizer's: code that bypasses the allocator (pools, heap trims) then
// leaves the checking to it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KW_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KW_ADDRESS_SANITIZER)
#define KW_ADDRESS_SANITIZER 1
#endif
#ifndef KW_ADDRESS_SANITIZER
#define KW_ADDRESS_SANITIZER 0
#endif

namespace kw {

using Integer = int32_t;
using Cardinal = uint32_t;
using DWORD = uint32_t;
using Word = uint16_t;
using SmallInt = int16_t;
using Byte = uint8_t;
using Int64 = int64_t;
using UInt64 = uint64_t;

// Base of every exception the engine raises; the message is the system's own text.
class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  const char* Message() const noexcept { return what(); }
};

#pragma pack(push, 1)
struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
  bool operator==(const TGUID&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TGUID) == 16);

// Progress of the tree writer, the tree reader and the long sorts.
using TProgressEvent = std::function<void(Int64 Total, Int64 Current, bool& Cancel)>;

// Progress of every long engine operation: code, total, position, text, cancel flag.
using TEngineProgress =
    std::function<void(Integer Code, Int64 Total, Int64 Position, const std::u16string& Text, bool& Cancel)>;

}  // namespace kw
