// Helpers the node classes share: host-order loads from record bytes, in-place conversion of a record that
// may be shorter than its structure, and the common shape of the classes' buffer initialisation.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/hfs/structures/KWHFSBTree.h"

namespace kw::hfsbt {

// A value in host order at P (record bytes already converted); P may be misaligned.
template <class T>
T HostAt(const Byte* P) {
  T v;
  std::memcpy(&v, P, sizeof(T));
  return v;
}

inline void Swap16At(Byte* P) {
  Word v = HostAt<Word>(P);
  v = __builtin_bswap16(v);
  std::memcpy(P, &v, 2);
}
inline void Swap32At(Byte* P) {
  Cardinal v = HostAt<Cardinal>(P);
  v = __builtin_bswap32(v);
  std::memcpy(P, &v, 4);
}

// The structure at P of which Avail bytes are there, zero-filled beyond them.
template <class T>
T RecordAt(const Byte* P, Integer Avail) {
  T v{};
  if (P && Avail > 0) std::memcpy(&v, P, std::min<size_t>(sizeof(T), size_t(Avail)));
  return v;
}

// Converts the structure at P in place; only the Avail bytes that are there are written back.
template <class T>
void ConvertAt(Byte* P, Integer Avail) {
  if (!P || Avail <= 0) return;
  T v = RecordAt<T>(P, Avail);
  ToIntelByteOrder(v);
  std::memcpy(P, &v, std::min<size_t>(sizeof(T), size_t(Avail)));
}

// Count host-order UTF-16 characters; with Underscores, leading U+0000 become "_".
inline std::u16string WideName(const Byte* P, Integer Count, bool Underscores) {
  std::u16string s;
  if (!P || Count <= 0) return s;
  s.resize(size_t(Count));
  std::memcpy(s.data(), P, size_t(Count) * 2);
  if (Underscores)
    for (size_t i = 0; i < s.size() && s[i] == 0; ++i) s[i] = u'_';
  return s;
}

// Nodes that fit in a quarter of the device, as a bound for child node numbers.
inline Int64 QuarterDeviceNodes(Int64 DeviceSize, Cardinal SectorSize, Integer NodeSize) {
  if (DeviceSize <= 0 || NodeSize <= 0) return 0;
  const __int128 v = static_cast<__int128>(DeviceSize / 4) * SectorSize / NodeSize;
  return v > INT64_MAX ? INT64_MAX : static_cast<Int64>(v);
}

// A class's record test: raw record bytes, the bytes readable there, Length on success.
using TRecordTest = bool (*)(const Byte* Data, Integer Remaining, Integer& Length, Int64 DeviceSize, Int64 NodeLimit);

// At least one record, and every record passes Test.
inline bool AllRecordsValid(const THFSBTreeNode& Node, TRecordTest Test, Int64 DeviceSize, Int64 NodeLimit) {
  if (Node.RecordsCount() < 1) return false;
  for (Integer i = 0; i < Node.RecordsCount(); ++i) {
    Integer len = 0;
    if (!Test(Node.RecordRawData(i), Node.RecordSize(i), len, DeviceSize, NodeLimit)) return false;
  }
  return true;
}

// A class's InitFromBuffer: read the node as a base node, then take it into the class.
template <class C>
[[nodiscard]] bool InitClassFromBuffer(C& Self, std::span<const Byte> Buffer, Cardinal SectorSize, Int64 DeviceSize) {
  THFSBTreeNode base;
  if (!base.InitFromBuffer(Buffer, SectorSize, DeviceSize)) return false;
  return Self.InitFromObject(base, SectorSize, DeviceSize);
}

}  // namespace kw::hfsbt
