// The one pool of the names found on disks: file system readers put a name there as they parse it, and the
// files tree takes the same block over when it makes the node, so a name is neither copied nor held twice.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// A wide-string pool safe to share between threads.
class TMTWideStringStorage : public TWideStringStorage {
public:
  explicit TMTWideStringStorage(Integer HeapSize);
  char16_t* MTNewWideString(const std::u16string& S);
  char16_t* MTNewWideString(const char16_t* S, std::size_t Length);
  void MTFreeWideString(const char16_t* P);
  Integer MTHeapsCount();

private:
  std::recursive_mutex FLock;
};

inline constexpr Integer NAMES_POOL_HEAP_SIZE = 0x1FFFF0;

// The process's pool of found names, made on first use and never destroyed: a name may outlive the statics
// of the unit that made it.
TMTWideStringStorage& NamesPool();

// One name in the names pool, owned: given back when replaced or destroyed, or handed over whole by
// Release. An empty name takes no block.
class TPooledName {
public:
  TPooledName() = default;
  ~TPooledName() { Clear(); }
  // A copy is a block of its own.
  TPooledName(const TPooledName& Other) { Assign(Other.View()); }
  TPooledName& operator=(const TPooledName& Other) {
    if (this != &Other) Assign(Other.View());
    return *this;
  }
  TPooledName(TPooledName&& Other) noexcept : FText(Other.Release()) {}
  TPooledName& operator=(TPooledName&& Other) noexcept {
    if (this != &Other) Adopt(Other.Release());
    return *this;
  }
  TPooledName& operator=(std::u16string_view Text) {
    Assign(Text);
    return *this;
  }
  friend bool operator==(const TPooledName& A, std::u16string_view B) { return A.View() == B; }

  void Assign(std::u16string_view Text);
  void Clear() noexcept;
  // Takes a block of the names pool (or none) as its own.
  void Adopt(char16_t* Block) noexcept;
  // Hands the block over; the name is empty afterwards.
  char16_t* Release() noexcept {
    char16_t* P = FText;
    FText = nullptr;
    return P;
  }
  // Zero-terminated; null when empty.
  const char16_t* Get() const { return FText; }
  std::u16string_view View() const { return FText ? std::u16string_view(FText) : std::u16string_view(); }
  operator std::u16string_view() const { return View(); }
  std::u16string Str() const { return std::u16string(View()); }
  bool Empty() const { return !FText || !FText[0]; }
  explicit operator bool() const { return FText != nullptr; }

private:
  char16_t* FText = nullptr;
};

}  // namespace kw
