// A records pool per type for the readers of the file-system structures, which a tree build holds by the
// hundred thousand at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// The instances of one type in a records pool, safe to share between threads, for the type's own operator
// new and delete (a derived class's size goes to the general allocator, and so does everything in a sanitizer
// build, which must see every instance). A heap is mapped apart from the general heap and goes back to the
// system with its last record, so a builder's records leave as it drops them, with no trim. Never destroyed:
// an instance may outlive the statics of its unit.
template <class T>
class TInstancePool {
public:
  static void* New(std::size_t Size) {
    if (Size != sizeof(T) || KW_ADDRESS_SANITIZER) return ::operator new(Size);
    TInstancePool& P = Get();
    std::lock_guard<std::mutex> L(P.FLock);
    return P.FRecords.Alloc();
  }
  static void Free(void* Ptr, std::size_t Size) {
    if (!Ptr) return;
    if (Size != sizeof(T) || KW_ADDRESS_SANITIZER) return ::operator delete(Ptr);
    TInstancePool& P = Get();
    std::lock_guard<std::mutex> L(P.FLock);
    P.FRecords.Delete(Ptr);
  }

private:
  TInstancePool() = default;
  static TInstancePool& Get() {
    static auto* Pool = new TInstancePool;
    return *Pool;
  }
  std::mutex FLock;
  TRecordsStorage FRecords{Integer(0x1FFFF0 / sizeof(T)), Integer(sizeof(T))};
};

}  // namespace kw
