#include "engine/scan/KWScanSectorTriage.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"

namespace kw {

namespace {

constexpr Cardinal SIGN_RCRD = 0x44524352;
constexpr Cardinal SIGN_FILE = 0x454C4946;
constexpr Cardinal SIGN_RSTR = 0x52545352;
constexpr Cardinal SIGN_INDX = 0x58444E49;

}  // namespace

// The classifier fixes up records of at most 64 KiB, in the scan's buffer when they lie whole in it.
Cardinal SectorsChangedInPlace(const Byte* Data, Cardinal BytesPerSector) {
  const Cardinal sign = GetLE32(Data, 0);
  UInt64 size = 0;
  if (sign == SIGN_FILE) size = GetLE32(Data, 0x1C);
  else if (sign == SIGN_INDX) size = UInt64(GetLE32(Data, 0x20)) + 24;
  size = std::min<UInt64>(size, 65536);
  return std::max<Cardinal>(1, Cardinal((size + BytesPerSector - 1) / BytesPerSector));
}

// Most sectors differ within their first word; the others are read 256 bytes at a time in vector lanes, folded
// into one lane before a single test: the free space of a volume is mostly such sectors.
using TLanes = UInt64 __attribute__((vector_size(16)));

bool UniformSector(const Byte* Data, Cardinal Size) {
  const UInt64 want = UInt64(Data[0]) * 0x0101010101010101ull;
  UInt64 first;
  std::memcpy(&first, Data, 8);
  if (first != want) return false;
  const TLanes w = {want, want};
  Cardinal at = 0;
  for (; at + 256 <= Size; at += 256) {
    TLanes x = {0, 0};
    for (Cardinal k = 0; k < 256; k += 16) {
      TLanes a;
      std::memcpy(&a, Data + at + k, 16);
      x |= a ^ w;
    }
    if ((x[0] | x[1]) != 0) return false;
  }
  for (; at < Size; ++at)
    if (Data[at] != Data[0]) return false;
  return true;
}

// The conditions the classifier enters its tests on; for a folder and $AttrDef, what every sector they
// accept has in its first bytes, far cheaper than the tests; the $UpCase test itself stops at the first byte
// that differs. A sector marked here takes every test on the scan thread.
bool TSectorTriage::StructurePossible(const Byte* Data) const {
  if (GetLE16(Data, 510) == FAT_BOOT_SIGN) return true;
  const Cardinal sign = GetLE32(Data, 0);
  if (sign == SIGN_RCRD || sign == SIGN_FILE || sign == SIGN_RSTR || sign == SIGN_INDX) return true;
  if ((sign & 0xFFFFFF) == FATBeginning) return true;
  // Every entry of a folder sector is an end mark, a long-name part, or a short entry whose attribute byte
  // is below 0x40. A random entry passes one time in four, so a branch per entry mispredicts often: the
  // first four are tested together, and the rest only in the few sectors whose first four all pass.
  const auto entryFits = [](const Byte* e) { return (e[0] == 0) | (e[11] == ATTR_LONG_NAME) | (e[11] < 0x40); };
  if (entryFits(Data) & entryFits(Data + 32) & entryFits(Data + 64) & entryFits(Data + 96)) {
    bool folder = true;
    for (const Byte* e = Data + 128; folder && e + 32 <= Data + BytesPerSector; e += 32) folder = entryFits(e);
    if (folder) return true;
  }
  // An $AttrDef sector holds an entry whose name starts with "$" in UTF-16 at one of its first 12 entries.
  bool attrDef = false;
  for (Cardinal at = 0; at <= 352; at += 32) attrDef |= GetLE16(Data, at) == 0x0024;
  if (attrDef) return true;
  Integer upCaseIndex = 0;
  return RecognizeUpCaseSector(std::span<const Byte>(Data, 512), upCaseIndex);
}

Byte TSectorTriage::Triage(const Byte* Data, size_t Available, size_t Held) const {
  Byte marks = 0;
  if (UniformSkip[Data[0]] && UniformSector(Data, BytesPerSector))
    marks = stUniform;
  else if (StructurePossible(Data))
    marks = stStructure;
  if (Identifier) {
    const size_t size = std::min<size_t>(Available, 0x7FFFFFFF);
    if (Held < size && Held < size_t(Identifier->DispatchReach()))
      marks |= stFileStart;
    else if (Identifier->MayMatch(Data, Integer(size)))
      marks |= stFileStart;
  }
  return marks;
}

// The adapters look at the sectors in groups small enough that the triage above left them in the cache.
void TSectorTriage::TriageSectors(const Byte* Data, Cardinal Count, size_t Readable, const Cardinal* Offered,
                                  Byte* Marks, SmallInt* Places) const {
  constexpr Cardinal GROUP = 64;
  const size_t bps = BytesPerSector;
  for (Cardinal first = 0; first < Count; first += GROUP) {
    const Cardinal n = std::min(GROUP, Count - first);
    const Byte* data = Data + first * bps;
    for (Cardinal i = 0; i < n; ++i)
      Marks[first + i] = Triage(data + i * bps, size_t(Offered[first + i]) * bps, Readable - (first + i) * bps);
    if (Identifier)
      Identifier->MarkFollowed(data, n, BytesPerSector, Marks + first, stFollowed, Places + first);
    else
      std::fill(Places + first, Places + first + n, PLACE_UNKNOWN);
    if (EveryAdapterSector) {
      for (Cardinal i = 0; i < n; ++i) Marks[first + i] |= stAdapter;
      continue;
    }
    const TAdapterTriageChunk chunk{data, n, BytesPerSector, Readable - first * bps, Offered + first, Marks + first};
    for (TAdapterSectorTriage t : AdapterTriages) t(chunk);
  }
}

}  // namespace kw
