// Builds MFT FILE records attribute by attribute, for cases no tool writes (damaged and unusual records).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ntfstest {

// Offsets need not be aligned, so these helpers copy with memcpy instead of casting pointers.
// Values go in and out in host byte order, which is the on-disk order on a little-endian machine.
// The caller must make sure the field fits in b.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { uint16_t v; std::memcpy(&v, &b[at], 2); return v; }
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { uint32_t v; std::memcpy(&v, &b[at], 4); return v; }

struct RecordBuilder {
  std::vector<std::vector<uint8_t>> attrs;
  uint16_t flags = 1;
  uint16_t seq = 1;
  uint32_t selfNo = 0;
  bool withSelfNo = true;
  uint32_t baseRecord = 0;

  static std::vector<uint8_t> Name16(const std::u16string& n) {
    std::vector<uint8_t> v(n.size() * 2);
    std::memcpy(v.data(), n.data(), v.size());
    return v;
  }

  // Lays out a 24-byte header, then the name, then the value, with the value offset and the total
  // rounded up to 8. Name "$I30" and a 48-byte value give valueOff (24 + 8 + 7) & ~7 = 32 and 80
  // bytes in all. Lengths are stored in 16 bits, so the attribute must stay below 64 KiB.
  RecordBuilder& Resident(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value) {
    const size_t nameOff = 24, valueOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    std::vector<uint8_t> a((valueOff + value.size() + 7) & ~size_t(7), 0);
    Put32(a, 0, type);
    Put16(a, 4, uint16_t(a.size()));
    a[8] = 0;
    a[9] = uint8_t(name.size());
    Put16(a, 10, uint16_t(nameOff));
    Put16(a, 16, uint16_t(value.size()));
    Put16(a, 20, uint16_t(valueOff));
    if (!name.empty()) std::memcpy(&a[nameOff], name.data(), name.size() * 2);
    if (!value.empty()) std::memcpy(&a[valueOff], value.data(), value.size());
    attrs.push_back(a);
    return *this;
  }

  // Numbers are stored as given and not checked against each other or against pairs, so a test can
  // build contradictory attributes. The cluster range is signed: first 0 with last -1 describes no
  // clusters.
  RecordBuilder& NonResident(uint32_t type, const std::u16string& name, int64_t first, int64_t last, int64_t allocated,
                             int64_t size, const std::vector<uint8_t>& pairs, uint16_t compUnit = 0,
                             uint8_t compressed = 0, uint8_t otherFlags = 0) {
    const size_t nameOff = 64, pairsOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    std::vector<uint8_t> a((pairsOff + pairs.size() + 7) & ~size_t(7), 0);
    Put32(a, 0, type);
    Put16(a, 4, uint16_t(a.size()));
    a[8] = 1;
    a[9] = uint8_t(name.size());
    Put16(a, 10, uint16_t(nameOff));
    a[12] = compressed;
    a[13] = otherFlags;
    Put64(a, 16, uint64_t(first));
    Put64(a, 24, uint64_t(last));
    Put16(a, 32, uint16_t(pairsOff));
    Put16(a, 34, compUnit);
    Put64(a, 40, uint64_t(allocated));
    // The one size argument fills both the data size and the initialized size.
    Put64(a, 48, uint64_t(size));
    Put64(a, 56, uint64_t(size));
    if (!name.empty()) std::memcpy(&a[nameOff], name.data(), name.size() * 2);
    if (!pairs.empty()) std::memcpy(&a[pairsOff], pairs.data(), pairs.size());
    attrs.push_back(a);
    return *this;
  }

  static std::vector<uint8_t> FileName(uint32_t parent, uint16_t parentSeq, uint8_t nameSpace,
                                       const std::u16string& name, uint64_t time = 0) {
    std::vector<uint8_t> v(66 + name.size() * 2, 0);
    // The parent reference is a 48-bit record number followed by a 16-bit sequence number. A
    // 32-bit parent therefore leaves bytes 4 and 5 zero.
    Put32(v, 0, parent);
    Put16(v, 6, parentSeq);
    for (int i = 0; i < 4; ++i) Put64(v, 8 + 8 * i, time);
    v[64] = uint8_t(name.size());
    v[65] = nameSpace;
    std::memcpy(&v[66], name.data(), name.size() * 2);
    return v;
  }

  static std::vector<uint8_t> StdInfo(uint64_t ctime, uint64_t mtime, uint64_t atime, uint32_t dosAttr) {
    std::vector<uint8_t> v(48, 0);
    Put64(v, 0, ctime);
    Put64(v, 8, mtime);
    // mtime is stored twice, the second time as the change time of the record itself.
    Put64(v, 16, mtime);
    Put64(v, 24, atime);
    Put32(v, 32, dosAttr);
    return v;
  }

  // A protected record of allocSize bytes: fixups written, like on disk.
  std::vector<uint8_t> Build(uint32_t allocSize = 1024, uint16_t usn = 0x0203) const {
    std::vector<uint8_t> r(allocSize, 0);
    // One slot for the update sequence number plus one per 512-byte stride, so 1024 bytes give 3.
    const uint16_t count = uint16_t(allocSize / 512 + 1);
    // Without a self number the update sequence starts at 42 and covers offset 44, which is why
    // selfNo is written only when withSelfNo is set.
    const uint16_t fixOff = withSelfNo ? 48 : 42;
    Put32(r, 0, 0x454C4946);
    Put16(r, 4, fixOff);
    Put16(r, 6, count);
    Put16(r, 16, seq);
    Put16(r, 18, 1);
    const size_t attrOff = (fixOff + 2 * count + 7) & ~size_t(7);
    Put16(r, 20, uint16_t(attrOff));
    Put16(r, 22, flags);
    Put32(r, 32, baseRecord);
    if (withSelfNo) Put32(r, 44, selfNo);
    size_t off = attrOff;
    // The attributes and the 8 bytes of the end marker must fit in allocSize; nothing here checks
    // that.
    for (const auto& a : attrs) {
      std::memcpy(&r[off], a.data(), a.size());
      off += a.size();
    }
    Put32(r, off, 0xFFFFFFFF);
    off += 8;
    Put32(r, 24, uint32_t(off));
    Put32(r, 28, allocSize);
    Put16(r, fixOff, usn);
    // This has to run last, as it swaps the final two bytes of each stride for usn and saves the
    // originals. With fixOff 48, bytes 1022 and 1023 go to offset 52.
    for (uint32_t i = 1; i <= allocSize / 512; ++i) {
      Put16(r, fixOff + 2 * i, Get16(r, i * 512 - 2));
      Put16(r, i * 512 - 2, usn);
    }
    return r;
  }
};

}  // namespace ntfstest
