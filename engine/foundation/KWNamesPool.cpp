// The shared pool of found names.
#include "engine/foundation/KWNamesPool.h"

namespace kw {

TMTWideStringStorage::TMTWideStringStorage(Integer HeapSize) : TWideStringStorage(HeapSize) {}

char16_t* TMTWideStringStorage::MTNewWideString(const std::u16string& S) {
  return MTNewWideString(S.data(), S.size());
}

char16_t* TMTWideStringStorage::MTNewWideString(const char16_t* S, std::size_t Length) {
  // Empty text yields null before the lock is taken, so a name without characters holds no block.
  if (!S || Length == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> L(FLock);
  return NewWideString(S, Length);
}

void TMTWideStringStorage::MTFreeWideString(const char16_t* P) {
  if (!P) return;
  std::lock_guard<std::recursive_mutex> L(FLock);
  FreeWideString(P);
}

Integer TMTWideStringStorage::MTHeapsCount() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return GetHeapsCount();
}

TMTWideStringStorage& NamesPool() {
  static auto* Pool = new TMTWideStringStorage(NAMES_POOL_HEAP_SIZE);
  return *Pool;
}

void TPooledName::Assign(std::u16string_view Text) {
  // The new block is obtained before Adopt gives the old one back, so Text may be a view into this
  // same name.
  char16_t* P = NamesPool().MTNewWideString(Text.data(), Text.size());
  Adopt(P);
}

void TPooledName::Clear() noexcept {
  if (FText) NamesPool().MTFreeWideString(FText);
  FText = nullptr;
}

void TPooledName::Adopt(char16_t* Block) noexcept {
  // Adopting the block already held must do nothing: Clear would free it and FText would then
  // point at freed memory.
  if (Block == FText) return;
  Clear();
  FText = Block;
}

}  // namespace kw
