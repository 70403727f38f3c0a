// The HFS scan adapter's pre-check of catalog key starts, and its triage of the scan's sectors on the
// reading threads: every sector the scan does not recognise may hold catalog records, so a wider test than
// the key's own runs first over 16 even offsets at a time, one 16-bit lane each, in four operations a lane.
// The routines are built once for each vector level (platform/KWVectorLevel.h) from the same inlined bodies;
// the processor's own set is chosen at run time.
//
// The words are read as the machine stores them, little-endian: at an even offset o, key = Data[o] +
// 256 x Data[o + 1] and name = Data[o + 6] + 256 x Data[o + 7]. Where a key starts, Data[o + 6] is 0, so
// name is 256 x n for a name of n characters and 2 x name + 0x0600 is 256 x ((2n + 6) mod 256); the key
// length 2n + 6 stored big-endian makes key = (2n + 6) / 256 + 256 x ((2n + 6) mod 256), and the two
// differ by (2n + 6) / 256 alone: key ^ (2 x name + 0x0600) is 0, 1 or 2 at every key start. The lanes
// are 32 bytes wide, as wide as AVX2 registers (a wider vector type than the registers makes the compiler
// spill it). 64-byte lanes are slower even where AVX-512 holds them: every name load at o + 6 then splits
// across two cache lines, and processors that run 512-bit operations as two halves gain nothing.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWScanSectorTriage.h"
#include "platform/KWVectorLevel.h"

namespace kw {

namespace {

static_assert(std::endian::native == std::endian::little, "the key lanes read little-endian words");
using TWords16 = uint16_t __attribute__((vector_size(HFS_KEY_GROUP_BYTES)));

// Lanes of 0 to 2 wherever a key starts among the even offsets from At. Inlined into each clone below, so
// no vector crosses a call (the clone without wide registers passes none).
template <class TWords>
[[gnu::always_inline]] inline void KeyMisses(const Byte* At, TWords& Out) {
  TWords key, name;
  std::memcpy(&key, At, sizeof key);
  std::memcpy(&name, At + 6, sizeof name);
  Out = key ^ TWords(name + name + 0x0600);
}

// Any lane below 4 (the wider test passes in a few more places, and an equality test of 16-bit lanes is one
// operation in every instruction set), folded in halves before the lanes are looked at one by one.
template <class TWords>
[[gnu::always_inline]] inline bool AnyBelow4(const TWords& V) {
  using THalf = uint64_t __attribute__((vector_size(HFS_KEY_GROUP_BYTES / 2)));
  const TWords below = TWords(TWords(V & 0xFFFC) == 0);
  THalf h[sizeof(TWords) / sizeof(THalf)];
  std::memcpy(h, &below, sizeof h);
  THalf half = h[0];
  for (size_t i = 1; i < sizeof h / sizeof h[0]; ++i) half |= h[i];
  return (half[0] | half[1]) != 0;
}

// The last group starts early enough for its name words to end at Data[Count + 6]; it overlaps the one
// before it.
size_t LastGroup(size_t Count, size_t GroupBytes = HFS_KEY_GROUP_BYTES) {
  return (Count - (GroupBytes - 1)) & ~size_t(1);
}

// Each lane keeps its least value over all the groups: one look at the lanes for the whole sector. Four
// running minimums, four groups a step, so the steps do not wait on each other; the last group and the
// lone groups before it on their own. Count is at least one group.
[[gnu::always_inline]] inline bool AnyKeyCandidate(const Byte* Data, size_t Count) {
  constexpr size_t group = HFS_KEY_GROUP_BYTES;
  const size_t last = LastGroup(Count);
  TWords16 a, b, c, d, x;
  KeyMisses(Data + last, a);
  b = c = d = a;
  size_t o = 0;
  for (; o + 3 * group < last; o += 4 * group) {
    KeyMisses(Data + o, x);
    a = x < a ? x : a;
    KeyMisses(Data + o + group, x);
    b = x < b ? x : b;
    KeyMisses(Data + o + 2 * group, x);
    c = x < c ? x : c;
    KeyMisses(Data + o + 3 * group, x);
    d = x < d ? x : d;
  }
  for (; o < last; o += group) {
    KeyMisses(Data + o, x);
    a = x < a ? x : a;
  }
  a = b < a ? b : a;
  c = d < c ? d : c;
  return AnyBelow4(c < a ? c : a);
}


// The first words of the structures RecognizeSector tells by them, at a sector's start and at byte 1024 of a
// sector larger than 1 KB.
bool StructureWord(Word W) {
  switch (W) {
    case kHFSPlusSigWord:
    case kHFSXSigWord:
    case kHFSSigWord:
    case kApplePMSigWord:
    case kAppleDDSigWord:
    case 0x4A4E:  // "JN", a journal header
    case 0x784C:  // "xL", the same written little-endian
      return true;
    default: return false;
  }
}
bool VolumeWord(Word W) { return W == kHFSPlusSigWord || W == kHFSXSigWord || W == kHFSSigWord; }

// A key start at an even offset from From below To whose record's type word passes, the record search's own
// first tests; a type word past Readable counts as passing.
[[gnu::always_inline]] inline bool KeyWithRecordTypeIn(const Byte* Data, size_t From, size_t To, size_t Held,
                                                       size_t Readable, size_t Bps) {
  for (size_t o = From; o < To; o += 2) {
    if (!HFSCatalogKeyAt(Data, o)) continue;
    const size_t room = std::min(Bps, Held - o);
    if (o + room > Readable || HFSCatalogRecordTypeAt(Data, o, room)) return true;
  }
  return false;
}

// The same over the groups of the even offsets below Count where the pre-check passes.
[[gnu::always_inline]] inline bool KeyWithRecordTypeInGroups(const Byte* Data, size_t Count, size_t Held,
                                                             size_t Readable, size_t Bps) {
  const size_t last = LastGroup(Count);
  TWords16 group;
  for (size_t o = 0; o < Count; o += HFS_KEY_GROUP_BYTES) {
    const size_t at = std::min(o, last);
    KeyMisses(Data + at, group);
    const size_t end = std::min(o + HFS_KEY_GROUP_BYTES, Count);
    if (AnyBelow4(group) && KeyWithRecordTypeIn(Data, o, end, Held, Readable, Bps)) return true;
  }
  return false;
}

// Past the kind and record count: the node test's reserved word is zero, and a node size ends with the
// offset of the first record. Dense data passes the first two tests in one sector of thirty (zeros and small
// numbers), these in a few of a million, and a node the scan's own thread would test is never left out.
[[gnu::always_inline]] inline bool NodeMayStart(const Byte* Data, size_t Held, size_t Readable) {
  if (BE16(Data + 12) != 0) return false;
  for (size_t n = size_t(kHFSMinNodeSize); n <= size_t(kHFSMaxNodeSize) && n <= Held; n *= 2)
    if (n > Readable || BE16(Data + n - 2) == Word(kHFSNodeDescriptorSize)) return true;
  return false;
}

// What RecognizeSector may act on in the sector at Data, offered Held bytes from it on of which Readable
// are read: its tests' first looks, each as wide as the test or wider; what lies past Readable counts as
// anything.
[[gnu::always_inline]] inline bool SectorMayConcern(const Byte* Data, size_t Held, size_t Readable, size_t Bps,
                                                    bool Uniform) {
  if (Bps < 512 || Held < Bps) return true;
  if (StructureWord(BE16(Data)) || (Bps > 1024 && VolumeWord(BE16(Data + 1024)))) return true;
  if (Held >= THFSScanFSAdapter::NODE_WINDOW && Byte(Data[8] + 1) < 4 &&
      Word(BE16(Data + 10) - 1) < THFSScanFSAdapter::mdMaxRecordsCount && NodeMayStart(Data, Held, Readable))
    return true;
  // Catalog keys start at the even offsets below Count; each reads 8 bytes, so up to Data[Count + 6].
  const size_t count = std::min(Held - 7, Bps - 1);
  if (count < HFS_KEY_GROUP_BYTES || count + 7 > Readable) return true;
  // In a sector of one byte value only a key whose name length lies in the next sector may start there.
  if (Uniform) return KeyWithRecordTypeIn(Data, (Bps - 6) & ~size_t(1), count, Held, Readable, Bps);
  // The wide test passes in about one sector of dense data in sixty; the exact first tests here, on the
  // reading threads, leave the scan's own thread a sector in some thousands to look at.
  return AnyKeyCandidate(Data, count) && KeyWithRecordTypeInGroups(Data, count, Held, Readable, Bps);
}

[[gnu::always_inline]] inline void TriageSectors(const TAdapterTriageChunk& Chunk) {
  const size_t bps = Chunk.BytesPerSector;
  for (Cardinal i = 0; i < Chunk.Count; ++i) {
    Byte& marks = Chunk.Marks[i];
    if (SectorMayConcern(Chunk.Data + i * bps, size_t(Chunk.Offered[i]) * bps, Chunk.Readable - i * bps, bps,
                         (marks & stUniform) != 0))
      marks |= stAdapter;
  }
}

[[gnu::always_inline]] inline uint64_t CandidateGroups(const Byte* Data, size_t Count, size_t FirstGroup) {
  const size_t last = LastGroup(Count);
  uint64_t groups = 0;
  TWords16 group;
  for (size_t i = 0; i < 64; ++i) {
    const size_t o = (FirstGroup + i) * HFS_KEY_GROUP_BYTES;
    if (o >= Count) break;
    KeyMisses(Data + std::min(o, last), group);
    if (AnyBelow4(group)) groups |= uint64_t(1) << i;
  }
  return groups;
}

// The entry points of one level: the bodies above inlined under its target. A namespace a level, named
// after it, which the build's check of wider instructions knows; the namespace's name alone gives its level
// and its target, so that no level is built under another's target or listed as another (an AVX2 entry with
// AVX-512 routines answers as the plain one wherever AVX-512 runs, and dies elsewhere).
#define KW_HFS_KEY_ROUTINES(Space)                                                                  \
  namespace Space {                                                                                 \
  constexpr TVectorLevel Level = VectorLevelNamed(#Space);                                          \
  KW_TARGET_##Space bool AnyCatalogKeyCandidate(const Byte* Data, size_t Count) {                   \
    return AnyKeyCandidate(Data, Count);                                                            \
  }                                                                                                 \
  KW_TARGET_##Space uint64_t CatalogKeyCandidateGroups(const Byte* Data, size_t Count,              \
                                                       size_t FirstGroup) {                         \
    return CandidateGroups(Data, Count, FirstGroup);                                                \
  }                                                                                                 \
  KW_TARGET_##Space void TriageSectorsOf(const TAdapterTriageChunk& Chunk) {                        \
    TriageSectors(Chunk);                                                                           \
  }                                                                                                 \
  }

KW_HFS_KEY_ROUTINES(baseline)
#if KW_VECTOR_LEVELS
KW_HFS_KEY_ROUTINES(avx2)
KW_HFS_KEY_ROUTINES(avx512)
#endif
#undef KW_HFS_KEY_ROUTINES

#define KW_HFS_KEY_LEVEL(Space)                                                                    \
  THFSKeyRoutines{Space::Level, &Space::AnyCatalogKeyCandidate, &Space::CatalogKeyCandidateGroups, \
                  &Space::TriageSectorsOf}
constexpr THFSKeyRoutines Built[] = {
    KW_HFS_KEY_LEVEL(baseline),
#if KW_VECTOR_LEVELS
    KW_HFS_KEY_LEVEL(avx2),
    KW_HFS_KEY_LEVEL(avx512),
#endif
};
#undef KW_HFS_KEY_LEVEL

static_assert(PlainFirstWidestLast(Built), "each level once, the plain one first, the widest last");

}  // namespace

const THFSKeyRoutines& HFSKeyRoutinesFor(TVectorLevel Level) { return BuiltFor(Built, Level); }

std::span<const THFSKeyRoutines> HFSKeyRoutinesBuilt() { return Built; }

const THFSKeyRoutines& HFSKeyRoutines() {
  static const THFSKeyRoutines& Chosen = HFSKeyRoutinesFor(ProcessorVectorLevel());
  return Chosen;
}

bool HFSAnyCatalogKeyCandidate(const Byte* Data, size_t Count) {
  return HFSKeyRoutines().AnyCatalogKeyCandidate(Data, Count);
}

uint64_t HFSCatalogKeyCandidateGroups(const Byte* Data, size_t Count, size_t FirstGroup) {
  return HFSKeyRoutines().CatalogKeyCandidateGroups(Data, Count, FirstGroup);
}

void HFSTriageSectors(const TAdapterTriageChunk& Chunk) { HFSKeyRoutines().TriageSectors(Chunk); }

}  // namespace kw
