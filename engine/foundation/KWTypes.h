// Basic integer types, the exception base and small shared records of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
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

// A sector number or count of a disk: disks of 3 TB and more hold over 2^32 sectors of 512 bytes.
using TSector = UInt64;

// Base of every exception the engine raises; the message is the system's own text.
class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  const char* Message() const noexcept { return what(); }
};

// True when Value survives the conversion to To unchanged.
template <class To, class From>
constexpr bool FitsIn(From Value) noexcept {
  static_assert(std::numeric_limits<To>::is_integer && std::numeric_limits<From>::is_integer);
  if constexpr (std::numeric_limits<From>::is_signed && !std::numeric_limits<To>::is_signed) {
    if (Value < 0) return false;
  }
  if constexpr (!std::numeric_limits<From>::is_signed && std::numeric_limits<To>::is_signed) {
    return static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()) >= Value;
  } else if constexpr (std::numeric_limits<From>::is_signed && !std::numeric_limits<To>::is_signed) {
    return static_cast<std::make_unsigned_t<From>>(Value) <= std::numeric_limits<To>::max();
  } else {
    return Value >= std::numeric_limits<To>::min() && Value <= std::numeric_limits<To>::max();
  }
}

// The one way a sector number, count or offset is narrowed: Value as To, or Exception naming What when it does
// not fit (a read of the wrong place would follow otherwise).
template <class To, class From>
To CheckedNarrow(From Value, const char* What) {
  if (!FitsIn<To>(Value))
    throw Exception(std::string(What) + " " + std::to_string(Value) + " is out of range of this field");
  return static_cast<To>(Value);
}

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
