// Helpers shared by the units of the partition analysis; not part of its interface.
#pragma once

#include <cctype>
#include <string_view>

#include "engine/partitions/KWPartitions.h"

namespace kw::partitions_detail {

inline bool SameNameI(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i]))) return false;
  return true;
}

// One published property of class T: a getter, and a setter (none when read only) that refuses a value
// of the wrong kind.
template <class T>
struct TPropertyEntry {
  const char* Name;
  TPropertyValue (*Get)(const T&);
  bool (*Set)(T&, const TPropertyValue&);
};

template <class T, size_t N>
const TPropertyEntry<T>* FindProperty(const TPropertyEntry<T> (&Table)[N], std::string_view Name) {
  for (const auto& e : Table)
    if (SameNameI(e.Name, Name)) return &e;
  return nullptr;
}

template <class T, size_t N>
void AppendNames(const TPropertyEntry<T> (&Table)[N], std::vector<TPropertyInfo>& Names) {
  for (const auto& e : Table) Names.push_back({e.Name, e.Set == nullptr});
}

template <class V, class T>
bool Assign(const TPropertyValue& Value, T& Object, void (T::*Setter)(V)) {
  const V* v = std::get_if<V>(&Value);
  if (!v) return false;
  (Object.*Setter)(*v);
  return true;
}

// Holds a root's change bracket for a scope.
class TChangeBracket {
public:
  explicit TChangeBracket(TStaticRoot& Root) : FRoot(Root) { FRoot.BeginChanging(); }
  ~TChangeBracket() { FRoot.EndChanging(); }
  TChangeBracket(const TChangeBracket&) = delete;
  TChangeBracket& operator=(const TChangeBracket&) = delete;

private:
  TStaticRoot& FRoot;
};

inline Cardinal CeilDiv(UInt64 A, UInt64 B) { return B == 0 ? 0 : static_cast<Cardinal>((A + B - 1) / B); }

// The standard diskette sizes in sectors.
inline bool IsDisketteSize(Cardinal DiskSectors) {
  switch (DiskSectors) {
    case 320: case 360: case 640: case 720: case 1440: case 2400: case 2880: case 5760: return true;
    default: return false;
  }
}

}  // namespace kw::partitions_detail
