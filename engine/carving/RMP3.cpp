#include "engine/carving/RMP3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/carving/RID3Parser.h"
#include "engine/foundation/KWUtils.h"
#include "platform/KWVectorLevel.h"

namespace kw {

namespace mpegaudio {

namespace {

// Kbit/s by bitrate index 1..14, one row per TBitRateKind.
constexpr Word BitRates[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Hz by sampling-rate index, for MPEG 1, 2 and 2.5.
constexpr Cardinal SampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

}  // namespace

namespace {
// Inlined into the vector searches, whose levels' targets would otherwise each call it.
[[gnu::always_inline]] inline bool FrameHeaderFits(Cardinal H) {
  const Byte B1 = Byte(H >> 8), B2 = Byte(H >> 16), B3 = Byte(H >> 24);
  if ((H & 0xFF) != 0xFF || (B1 & 0xE0) != 0xE0) return false;
  if (((B1 >> 3) & 3) == 1 || ((B1 >> 1) & 3) == 0) return false;
  const Byte BitRate = B2 >> 4;
  if (BitRate == 0 || BitRate == 15 || ((B2 >> 2) & 3) == 3) return false;
  return (B3 >> 6) == 1 || ((B3 >> 4) & 3) == 0;
}
}  // namespace

bool IsFrameHeader(Cardinal H) { return FrameHeaderFits(H); }

Cardinal FrameLength(Cardinal H) {
  if (!IsFrameHeader(H)) return 0;
  const Byte B1 = Byte(H >> 8), B2 = Byte(H >> 16);
  const Byte Version = (B1 >> 3) & 3;  // 3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5
  const Byte Layer = (B1 >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
  const bool MPEG1 = Version == 3;
  TBitRateKind Kind;
  if (MPEG1)
    Kind = Layer == 3 ? btkMPEG1_Layer1 : (Layer == 2 ? btkMPEG1_Layer2 : btkMPEG1_Layer3);
  else
    Kind = Layer == 3 ? btkMPEG2_Layer1 : btkMPEG2_Layer23;
  const Cardinal BitRate = Cardinal(BitRates[Kind][(B2 >> 4) - 1]) * 1000;
  const Cardinal Rate = SampleRates[MPEG1 ? 0 : (Version == 2 ? 1 : 2)][(B2 >> 2) & 3];
  const Cardinal Padding = (B2 >> 1) & 1;
  // Layer I counts in slots of four bytes; Layer III of MPEG 2 and 2.5 has half the samples per frame.
  if (Layer == 3) return (12 * BitRate / Rate + Padding) * 4;
  if (Layer == 1 && !MPEG1) return 72 * BitRate / Rate + Padding;
  return 144 * BitRate / Rate + Padding;
}

}  // namespace mpegaudio

using mpegaudio::FrameLength;
using mpegaudio::IsFrameHeader;

namespace {

const Byte sID3[] = {'I', 'D', '3'};
const Byte sRIFF[] = {'R', 'I', 'F', 'F'};

Cardinal ReadHeader(const Byte* P) {
  return Cardinal(P[0]) | (Cardinal(P[1]) << 8) | (Cardinal(P[2]) << 16) | (Cardinal(P[3]) << 24);
}

bool SameStream(Cardinal A, Cardinal B) { return (A & MP3_StaticSignatureMask) == (B & MP3_StaticSignatureMask); }

bool SyncHeaderAt(const Byte* P) { return P[0] == 0xFF && IsFrameHeader(ReadHeader(P)); }

// The first of the places from I on that Mask marks to hold a frame header; none (-1) when none does.
[[gnu::always_inline]] inline Integer FirstHeaderAtMarks(const Byte* P, Cardinal I, UInt64 Mask) {
  for (; Mask; Mask &= Mask - 1) {
    const Cardinal At = I + Cardinal(std::countr_zero(Mask));
    if (mpegaudio::FrameHeaderFits(ReadHeader(P + At))) return Integer(At);
  }
  return -1;
}

// The first frame header whole in the S bytes at P, looked for place by place; none (-1) when there is none.
Integer FirstHeaderInPlaces(const Byte* P, Cardinal S) {
  for (Cardinal I = 0; I + 3 < S; ++I)
    if (SyncHeaderAt(P + I)) return Integer(I);
  return -1;
}

// Whether a closing tag's first two letters lie at a place of the S bytes at P where the whole tag fits.
bool TagPairInPlaces(const Byte* P, Cardinal S) {
  for (Cardinal I = 0; I + 3 <= S; ++I)
    if (P[I] == 'T' && P[I + 1] == 'A') return true;
  return false;
}

// What the triage finds in a sector: whether a file may start or end there, and its first frame header (-1 for
// none).
struct TSectorLook {
  bool May;
  Integer First;
};

// The look at a sector of S bytes, fewer than a vector search takes.
[[gnu::noinline]] TSectorLook SmallSectorLook(const Byte* P, Cardinal S) {
  const Integer First = FirstHeaderInPlaces(P, S);
  return {(S >= 3 && P[0] == 'I' && P[1] == 'D' && P[2] == '3') || First >= 0 || TagPairInPlaces(P, S), First};
}

// A version 1 tag starts at At, as far as the sector holds it.
bool TagAt(const Byte* P, Cardinal At, Cardinal S) {
  if (At >= S) return false;
  for (Cardinal I = 0; I < 3 && At + I < S; ++I)
    if (P[At + I] != Byte("TAG"[I])) return false;
  return true;
}

// The sync-safe size of a version 2 tag at the sector start, or -1 when the sector starts with none.
Int64 ID3TagLength(const Byte* P, Cardinal S) {
  if (S < 14 || std::memcmp(P, sID3, 3) != 0) return -1;
  if (P[3] < 1 || P[3] > 6 || P[4] == 0xFF) return -1;
  if ((P[6] | P[7] | P[8] | P[9]) & 0x80) return -1;
  const auto IDChar = [](Byte C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z'); };
  if (P[3] <= 2) {
    if (!IDChar(P[10]) || !IDChar(P[11]) || !IDChar(P[12])) return -1;
  } else if (!(P[5] & 0x40) && !(IDChar(P[10]) && IDChar(P[11]) && IDChar(P[12]) && IDChar(P[13]))) {
    return -1;
  }
  const Cardinal Size = (Cardinal(P[6]) << 21) | (Cardinal(P[7]) << 14) | (Cardinal(P[8]) << 7) | Cardinal(P[9]);
  return Int64(Size) + ID3_HDR_SIZE;
}

}  // namespace

namespace mpegaudio {

enum : int { SIGN_SYNC = 1, SIGN_TAG = 2 };

// On a disk's data one byte in 2048 is a sync's first two: they are looked for 64 places at a time in vector
// lanes, and only where they stand is the whole header tested. A byte and the next one are a sync's when the
// first is 0xFF and the next has its three high bits set: when the first ANDed with the next, its low bits
// set, is 0xFF. SyncMask gives a bit for each of the 64 places from At that holds a sync's first two bytes
// (reading At[0] to At[64]); each vector level has its own, under its target.
namespace baseline {
[[gnu::always_inline]] inline UInt64 SyncMask(const Byte* At) {
#if defined(__x86_64__)
  const __m128i Low = _mm_set1_epi8(0x1F), All = _mm_set1_epi8(char(0xFF));
  UInt64 Mask = 0;
  for (int K = 0; K < 4; ++K) {
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 16 * K));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 16 * K + 1));
    const int Bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(A, _mm_or_si128(B, Low)), All));
    Mask |= UInt64(unsigned(Bits)) << (16 * K);
  }
  return Mask;
#else
  UInt64 Mask = 0;
  for (unsigned J = 0; J < 64; ++J) Mask |= UInt64((At[J] & (At[J + 1] | 0x1F)) == 0xFF) << J;
  return Mask;
#endif
}
// What the places of a sector of S bytes hold (at least 131 of them): SIGN_SYNC where one holds a sync's first two
// bytes and the whole header fits, SIGN_TAG where one holds a closing tag's first two letters and the whole tag
// fits. The sync tests are folded into one lane by their maximum, 0xFF only where a place holds one, and the letter
// tests by OR, over the whole sector before a single test: most sectors hold neither. The last vector ends at the
// sector's last byte but one; its last place, where no header fits, is left out of the sync test.
[[gnu::always_inline]] inline int SectorSigns(const Byte* P, Cardinal S) {
#if defined(__x86_64__)
  const __m128i Low = _mm_set1_epi8(0x1F), T = _mm_set1_epi8('T'), A = _mm_set1_epi8('A');
  __m128i Most = _mm_setzero_si128(), Tags = _mm_setzero_si128();
  const auto Fold = [&](const Byte* At, __m128i Keep) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
    const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 1));
    Most = _mm_max_epu8(Most, _mm_and_si128(_mm_and_si128(X, Keep), _mm_or_si128(Y, Low)));
    Tags = _mm_or_si128(Tags, _mm_and_si128(_mm_cmpeq_epi8(X, T), _mm_cmpeq_epi8(Y, A)));
  };
  const __m128i All = _mm_set1_epi8(char(0xFF));
  for (Cardinal B = 0; B + 19 <= S; B += 16) Fold(P + B, All);
  Fold(P + S - 18, _mm_srli_si128(All, 1));
  const __m128i Syncs = _mm_cmpeq_epi8(Most, All);
  if (_mm_movemask_epi8(_mm_or_si128(Syncs, Tags)) == 0) return 0;
  return (_mm_movemask_epi8(Syncs) ? SIGN_SYNC : 0) | (_mm_movemask_epi8(Tags) ? SIGN_TAG : 0);
#else
  int Signs = 0;
  for (Cardinal I = 0; I + 3 <= S; ++I) {
    if (I + 3 < S && (P[I] & (P[I + 1] | 0x1F)) == 0xFF) Signs |= SIGN_SYNC;
    if (P[I] == 'T' && P[I + 1] == 'A') Signs |= SIGN_TAG;
  }
  return Signs;
#endif
}
}  // namespace baseline

#if KW_VECTOR_LEVELS
// Both wider levels fold in 256-bit lanes. Processors that lower their clock while they run 512-bit instructions
// (Intel's Xeons since Skylake) slowed the whole scan by a tenth when this triage, which looks at every sector,
// used them: the reading threads' copies and tests ran slower too. The AVX-512 level's build of the same code
// gains the three-input logic instruction.
#define KW_MP3_LANES_256(Space)                                                                                \
  namespace Space {                                                                                            \
  [[gnu::always_inline]] KW_TARGET_##Space inline UInt64 SyncMask(const Byte* At) {                            \
    const __m256i Low = _mm256_set1_epi8(0x1F), All = _mm256_set1_epi8(char(0xFF));                            \
    UInt64 Mask = 0;                                                                                           \
    for (int K = 0; K < 2; ++K) {                                                                              \
      const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At + 32 * K));                     \
      const __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At + 32 * K + 1));                 \
      const __m256i Both = _mm256_and_si256(A, _mm256_or_si256(B, Low));                                       \
      const int Bits = _mm256_movemask_epi8(_mm256_cmpeq_epi8(Both, All));                                     \
      Mask |= UInt64(unsigned(Bits)) << (32 * K);                                                              \
    }                                                                                                          \
    return Mask;                                                                                               \
  }                                                                                                            \
  [[gnu::always_inline]] KW_TARGET_##Space inline void Fold(__m256i& Most, __m256i& Tags, const Byte* At,      \
                                                           __m256i Keep) {                                     \
    const __m256i X = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At));                                \
    const __m256i Y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At + 1));                            \
    const __m256i Next = _mm256_or_si256(Y, _mm256_set1_epi8(0x1F)); /* its low bits set */                  \
    Most = _mm256_max_epu8(Most, _mm256_and_si256(_mm256_and_si256(X, Keep), Next));                           \
    Tags = _mm256_or_si256(Tags, _mm256_and_si256(_mm256_cmpeq_epi8(X, _mm256_set1_epi8('T')),                 \
                                                  _mm256_cmpeq_epi8(Y, _mm256_set1_epi8('A'))));               \
  }                                                                                                            \
  /* Two sets of folds, so that one vector's need not wait for the one before. */                              \
  [[gnu::always_inline]] KW_TARGET_##Space inline int SectorSigns(const Byte* P, Cardinal S) {                 \
    const __m256i All = _mm256_set1_epi8(char(0xFF));                                                          \
    __m256i Most = _mm256_setzero_si256(), Tags = _mm256_setzero_si256(), Most2 = Most, Tags2 = Tags;          \
    Cardinal B = 0;                                                                                            \
    for (; B + 67 <= S; B += 64) {                                                                             \
      Fold(Most, Tags, P + B, All);                                                                            \
      Fold(Most2, Tags2, P + B + 32, All);                                                                     \
    }                                                                                                          \
    if (B + 35 <= S) Fold(Most, Tags, P + B, All);                                                             \
    Fold(Most2, Tags2, P + S - 34, _mm256_setr_epi64x(-1, -1, -1, 0x00FFFFFFFFFFFFFF));                        \
    const __m256i Syncs = _mm256_cmpeq_epi8(_mm256_max_epu8(Most, Most2), All);                                \
    Tags = _mm256_or_si256(Tags, Tags2);                                                                       \
    if (_mm256_movemask_epi8(_mm256_or_si256(Syncs, Tags)) == 0) return 0;                                     \
    return (_mm256_movemask_epi8(Syncs) ? SIGN_SYNC : 0) | (_mm256_movemask_epi8(Tags) ? SIGN_TAG : 0);        \
  }                                                                                                            \
  }
KW_MP3_LANES_256(avx2)
KW_MP3_LANES_256(avx512)
#undef KW_MP3_LANES_256
#endif

// The searches of each level, in a namespace named after the level, under its target; the build's check of
// wider instructions knows the namespaces. A sector whose places hold a sync is searched for its first header: on a
// disk's data one sector in five holds a sync, one in twenty a header. That search takes blocks of 64 places, the
// last one overlapping the one before it, whose places before the end of the block before it are left out. The
// triage hands the header's place on with its mark: the scan thread, on another core, then reads only the lines of
// the sector it walks.
#define KW_MP3_SYNC_ROUTINES(Space)                                                            \
  namespace Space {                                                                            \
  constexpr TVectorLevel Level = VectorLevelNamed(#Space);                                     \
  [[gnu::always_inline]] KW_TARGET_##Space inline Integer FirstHeaderIn(const Byte* P, Cardinal S) { \
    if (S < 67) return FirstHeaderInPlaces(P, S);                                              \
    Cardinal I = 0;                                                                            \
    for (; I + 67 <= S; I += 64)                                                               \
      if (const Integer At = FirstHeaderAtMarks(P, I, SyncMask(P + I)); At >= 0) return At;    \
    if (I + 3 >= S) return -1;                                                                 \
    const Cardinal Last = S - 67;                                                              \
    return FirstHeaderAtMarks(P, Last, SyncMask(P + Last) & (~UInt64(0) << (I - Last)));       \
  }                                                                                            \
  KW_TARGET_##Space Integer FirstHeader(const Byte* P, Cardinal S) { return FirstHeaderIn(P, S); } \
  /* Sectors shorter than a vector search takes are looked at by a call of their own. */     \
  [[gnu::always_inline]] KW_TARGET_##Space inline TSectorLook Look(const Byte* P, Cardinal S) { \
    if (S < 131) return SmallSectorLook(P, S);                                                 \
    const bool ID3 = P[0] == 'I' && P[1] == 'D' && P[2] == '3';                                \
    const int Signs = SectorSigns(P, S);                                                       \
    const Integer First = (Signs & SIGN_SYNC) ? FirstHeaderIn(P, S) : -1;                      \
    return {ID3 || (Signs & SIGN_TAG) || First >= 0, First};                                   \
  }                                                                                            \
  KW_TARGET_##Space bool MayGoOnAt(const Byte* P, Cardinal S) { return Look(P, S).May; }       \
  KW_TARGET_##Space void MarkStarts(const Byte* Data, Cardinal Count, Cardinal S, Byte* Marks, Byte Mark, \
                                    SmallInt* Firsts) {                                        \
    if (S < 131 || S > 0x7FFF) {                                                               \
      for (Cardinal K = 0; K < Count; ++K) {                                                   \
        const TSectorLook L = Look(Data + size_t(K) * S, S);                                   \
        if (L.May) Marks[K] |= Mark;                                                           \
        if (Firsts) Firsts[K] = S <= 0x7FFF ? SmallInt(L.First) : PLACE_UNKNOWN;               \
      }                                                                                        \
      return;                                                                                  \
    }                                                                                          \
    /* Look's steps, with the sectors that hold no sync and no tag on a path of their own: a */ \
    /* loop over Look itself kept its constants out of registers and took a fifth longer. */    \
    for (Cardinal K = 0; K < Count; ++K) {                                                     \
      const Byte* P = Data + size_t(K) * S;                                                    \
      Integer First = -1;                                                                      \
      if (const int Signs = SectorSigns(P, S); Signs != 0) {                                   \
        if (Signs & SIGN_SYNC) First = FirstHeaderIn(P, S);                                    \
        if ((Signs & SIGN_TAG) || First >= 0) Marks[K] |= Mark;                                \
      }                                                                                        \
      if (P[0] == 'I' && P[1] == 'D' && P[2] == '3') Marks[K] |= Mark;                         \
      if (Firsts) Firsts[K] = SmallInt(First);                                                 \
    }                                                                                          \
  }                                                                                            \
  }

KW_MP3_SYNC_ROUTINES(baseline)
#if KW_VECTOR_LEVELS
KW_MP3_SYNC_ROUTINES(avx2)
KW_MP3_SYNC_ROUTINES(avx512)
#endif
#undef KW_MP3_SYNC_ROUTINES

#define KW_MP3_SYNC_LEVEL(Space) \
  TSyncSearchLevel { Space::Level, &Space::MayGoOnAt, &Space::MarkStarts, &Space::FirstHeader }
constexpr TSyncSearchLevel BuiltSyncSearches[] = {
    KW_MP3_SYNC_LEVEL(baseline),
#if KW_VECTOR_LEVELS
    KW_MP3_SYNC_LEVEL(avx2),
    KW_MP3_SYNC_LEVEL(avx512),
#endif
};
#undef KW_MP3_SYNC_LEVEL

static_assert(PlainFirstWidestLast(BuiltSyncSearches), "each level once, the plain one first, the widest last");

const TSyncSearchLevel& SyncSearchFor(TVectorLevel Level) { return BuiltFor(BuiltSyncSearches, Level); }

std::span<const TSyncSearchLevel> SyncSearchesBuilt() { return BuiltSyncSearches; }

const TSyncSearchLevel& ChosenSyncSearch() {
  static const TSyncSearchLevel& Chosen = SyncSearchFor(ProcessorVectorLevel());
  return Chosen;
}

bool IsInformationFrame(Cardinal H, const Byte* Body, size_t Readable) {
  const Byte B1 = Byte(H >> 8), B3 = Byte(H >> 24);
  if (((B1 >> 1) & 3) != 1) return false;  // Layer III only
  const bool MPEG1 = ((B1 >> 3) & 3) == 3, Mono = (B3 >> 6) == 3;
  // Xing and Info follow the side information (and the checksum of a protected frame); VBRI lies at 32.
  const size_t Xing = (MPEG1 ? (Mono ? 17 : 32) : (Mono ? 9 : 17)) + ((B1 & 1) ? 0 : 2);
  const auto Tag = [&](size_t At, const char* Id) { return At + 4 <= Readable && std::memcmp(Body + At, Id, 4) == 0; };
  return Tag(Xing, "Xing") || Tag(Xing, "Info") || Tag(32, "VBRI");
}

}  // namespace mpegaudio

const TRawFileCheckerClass TMP3Checker::Class{"TMP3Checker", &TRawFileChecker::Class};

TRawFileSignature TMP3Checker::GetSignature(Integer Index) {
  if (Index == 0) return {sID3, Integer(sizeof sID3)};
  if (Index == 1) return {sRIFF, Integer(sizeof sRIFF)};
  return {nullptr, 0};
}

void TMP3Checker::AddSector(TFile& F, Cardinal Sector, Cardinal S, Int64 Size) {
  const Cardinal Offset = Cardinal(UInt64(Size) / S);
  TRawItemRunListRecord& Last = F.RunList.back();
  if (UInt64(Sector) == UInt64(Last.Sector) + Last.Count + F.SectorsToFrame)
    Last.Count += F.SectorsToFrame + 1;
  else
    F.RunList.push_back({Offset, Sector, 1});
  F.SectorsToFrame = 0;
}

// Whether a frame of header H goes on file F, whose first audio frame sets the stream. ffmpeg writes the
// information frame of a joint-stereo file as stereo: a first frame that is one belongs to the file whatever
// its stream.
bool TMP3Checker::SameFile(TFile& F, Cardinal H, const Byte* Body, size_t Readable) {
  if (F.FrameSign != 0) return SameStream(H, F.FrameSign);
  if (!F.InformationFrame && mpegaudio::IsInformationFrame(H, Body, Readable))
    F.InformationFrame = true;
  else
    F.FrameSign = H;
  return true;
}

// The frames that follow FrameOffset in this sector. psrOk: the file goes on in the next sector (the last
// frame runs past this one, or its header is cut); psrEOF: the chain ends here.
TPutSectorResult TMP3Checker::WalkFrames(TFile& F, const Byte* P, Cardinal S, size_t R) {
  for (;;) {
    if (F.FrameOffset >= S) {
      F.FrameOffset -= S;
      F.SectorsToFrame = F.FrameOffset / S;
      return psrOk;
    }
    const Cardinal Left = S - F.FrameOffset;
    if (Left >= 4) {
      const Cardinal H = ReadHeader(P + F.FrameOffset);
      if (IsFrameHeader(H) && SameFile(F, H, P + F.FrameOffset + 4, R - F.FrameOffset - 4)) {
        const Cardinal Length = FrameLength(H);
        F.FrameOffset += Length;
        F.FileSize += Length;
        continue;
      }
    } else if (P[F.FrameOffset] == 0xFF) {
      F.PendingFrame = 0;
      for (Cardinal I = 0; I < Left; ++I) F.PendingFrame |= Cardinal(P[F.FrameOffset + I]) << (8 * I);
      F.PendingFrameBCnt = Integer(Left);
      F.FrameOffset = 0;
      F.SectorsToFrame = 0;
      return psrOk;
    }
    if (TagAt(P, F.FrameOffset, S))
      F.FileSize += 128;
    else if (TagAt(P, F.FrameOffset + 1, S))
      F.FileSize += 129;
    return psrEOF;
  }
}

TPutSectorResult TMP3Checker::PutSector(TFile& F, Cardinal Sector, const Byte* P, Cardinal S, size_t R) {
  if (F.PendingFrameBCnt > 0) {
    const Integer Held = F.PendingFrameBCnt;
    Cardinal H = F.PendingFrame;
    for (Integer I = Held; I < 4; ++I) H |= Cardinal(P[I - Held]) << (8 * I);
    const size_t Rest = size_t(4 - Held);  // the header's bytes in this sector
    if (!IsFrameHeader(H) || !SameFile(F, H, P + Rest, R - Rest)) return psrNo;
    AddSector(F, Sector, S, F.FileSize + Held);
    const Cardinal Length = FrameLength(H);
    F.FileSize += Length;
    F.FrameOffset = Length - Cardinal(Held);
    F.PendingFrame = 0;
    F.PendingFrameBCnt = 0;
    return WalkFrames(F, P, S, R);
  }
  const Cardinal Left = S - F.FrameOffset;
  if (Left >= 4) {
    const Cardinal H = ReadHeader(P + F.FrameOffset);
    if (IsFrameHeader(H)) {
      if (!SameFile(F, H, P + F.FrameOffset + 4, R - F.FrameOffset - 4)) return psrNo;
      AddSector(F, Sector, S, F.FileSize);
      const Cardinal Length = FrameLength(H);
      F.FrameOffset += Length;
      F.FileSize += Length;
      return WalkFrames(F, P, S, R);
    }
  } else if (P[F.FrameOffset] == 0xFF) {
    AddSector(F, Sector, S, F.FileSize);
    F.PendingFrame = 0;
    for (Cardinal I = 0; I < Left; ++I) F.PendingFrame |= Cardinal(P[F.FrameOffset + I]) << (8 * I);
    F.PendingFrameBCnt = Integer(Left);
    F.FrameOffset = 0;
    return psrOk;
  }
  Int64 Tag = 0;
  if (TagAt(P, F.FrameOffset, S))
    Tag = 128;
  else if (TagAt(P, F.FrameOffset + 1, S))
    Tag = 129;
  else
    return psrNo;
  AddSector(F, Sector, S, F.FileSize);
  F.FileSize += Tag;
  return psrEOF;
}

// The first sector of a new file: the frames after its start must run to the sector's end.
TMP3Checker::TFile& TMP3Checker::NewFile() {
  if (FSpare.empty()) FSpare.emplace_front();
  TFile& F = FSpare.front();
  std::vector<TRawItemRunListRecord> Runs = std::move(F.RunList);
  Runs.clear();
  F = TFile{};
  F.RunList = std::move(Runs);
  return F;
}

bool TMP3Checker::StartFile(TFile& F, Cardinal Sector, const Byte* P, Cardinal S, size_t R) {
  F.RunList.assign(1, {0, Sector, 1});
  return WalkFrames(F, P, S, R) == psrOk;
}

bool TMP3Checker::FinishFile(TFiles::iterator It, TRawItem& Item) {
  TFile& F = *It;
  --FCount;
  const bool Report = F.FileSize >= MIN_FILE_SIZE || F.FromID3Tag;
  if (Report) {
    ReleaseBufMem();
    Item.Kind = rikRunListAndLength;
    Item.Beginning = F.RunList.front().Sector;
    Item.FileSize = F.FileSize;
    Item.RunsCount = Integer(F.RunList.size());
    Item.RunList = F.RunList.data();
  }
  // The array moves with its storage, so a reported run list stays valid until the next report. One not reported
  // stays with its file among the spares, whose storage the next file takes.
  if (Report) FReleaseBuffers.push_back(std::move(F.RunList));
  FSpare.splice(FSpare.begin(), FFiles, It);
  return Report;
}

bool TMP3Checker::FollowFiles(Cardinal Sector, const Byte* P, Cardinal S, size_t R, TCheckerOutData& OutData) {
  bool Stopped = false;
  for (auto It = FFiles.begin(); It != FFiles.end();) {
    TFile& F = *It;
    if (Stopped) {
      if (F.FrameOffset >= S)
        F.FrameOffset -= S;
      else
        ++F.DropCounter;
      ++It;
      continue;
    }
    if (F.FrameOffset >= S) {
      OutData.SectorRecognized = true;
      F.FrameOffset -= S;
      ++It;
      continue;
    }
    const auto Next = std::next(It);
    switch (PutSector(F, Sector, P, S, R)) {
      case psrOk:
        OutData.SectorRecognized = true;
        F.DropCounter = 0;
        FFiles.splice(FFiles.begin(), FFiles, It);
        Stopped = true;
        break;
      case psrEOF:
        OutData.SectorRecognized = true;
        OutData.ItemRecognized = FinishFile(It, OutData.Item);
        Stopped = true;
        break;
      case psrNo:
        ++F.DropCounter;
        break;
    }
    It = Next;
  }
  if (FCount > 0 && !OutData.ItemRecognized) {
    auto Worst = FFiles.begin();
    for (auto It = FFiles.begin(); It != FFiles.end(); ++It)
      if (It->DropCounter >= Worst->DropCounter) Worst = It;
    if (FCount > MAX_FILES_COUNT_TO_PARSE || Worst->DropCounter >= MAX_FILE_DROP_COUNT)
      OutData.ItemRecognized = FinishFile(Worst, OutData.Item);
  }
  return OutData.SectorRecognized;
}

void TMP3Checker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  OutData.SectorRecognized = false;
  OutData.ItemRecognized = false;
  const Cardinal S = InData.BytesPerSector;
  const Byte* P = InData.Buffer;
  if (S < 16 || !P || InData.BufferSize < 0 || UInt64(InData.BufferSize) < S) {
    OutData.WantNextSector = FCount > 0;
    return;
  }
  const Cardinal Sector = InData.Sector;
  const size_t R = size_t(InData.BufferSize);

  const Int64 TagLength = ID3TagLength(P, S);
  bool Started = false;
  if (TagLength >= 0) {
    TFile& F = NewFile();
    F.FromID3Tag = true;
    F.FirstFrameOffset = -1;
    F.FileSize = TagLength;
    bool Alive = true;
    if (UInt64(TagLength) >= S) {
      F.RunList.assign(1, {0, Sector, 1});
      F.FrameOffset = Cardinal(TagLength) - S;
      F.SectorsToFrame = F.FrameOffset / S;
    } else {
      F.FrameOffset = Cardinal(TagLength);
      Alive = StartFile(F, Sector, P, S, R);
    }
    if (Alive) {
      FFiles.splice(FFiles.begin(), FSpare, FSpare.begin());
      ++FCount;
      OutData.SectorRecognized = true;
      Started = true;
    }
  }

  // A sector no file takes may start one at its first frame header, which the triage may have found.
  if (!Started && !FollowFiles(Sector, P, S, R, OutData)) {
    if (const Integer At = InData.FirstPlace != PLACE_UNKNOWN ? InData.FirstPlace : FFirstHeader(P, S); At >= 0) {
      const Cardinal I = Cardinal(At);
      const Cardinal H = ReadHeader(P + I);
      TFile& F = NewFile();
      F.FirstFrameOffset = At;
      (void)SameFile(F, H, P + I + 4, R - I - 4);
      F.FrameOffset = I + FrameLength(H);
      F.FileSize = F.FrameOffset;
      if (StartFile(F, Sector, P, S, R)) {
        FFiles.splice(FFiles.begin(), FSpare, FSpare.begin());
        ++FCount;
        OutData.SectorRecognized = true;
      }
    }
  }
  OutData.WantNextSector = FCount > 0;
}

// Sectors its triage left unmarked start nothing and hold no frame header nor a closing tag's first letters: only
// the files followed go on through them. A lone file that lost its stream waits for its next frame where that was
// due, and such a sector only counts against it: it is passed over unread, since its bytes lie in another core's
// cache.
Cardinal TMP3Checker::FollowSectors(Cardinal Sector, const Byte* Data, Cardinal Count, size_t Readable, Cardinal S,
                                    TCheckerOutData& Out) {
  Out.SectorRecognized = false;
  Out.ItemRecognized = false;
  if (S < 16 || !Data) return Count;
  for (Cardinal K = 0; K < Count && FCount > 0;) {
    if (FCount == 1) {
      TFile& F = FFiles.front();
      if (F.PendingFrameBCnt == 0 && F.FrameOffset + 4 <= S) {
        // Up to the sector that drops it, which goes through FollowFiles.
        const Cardinal N = Cardinal(std::clamp<Int64>(Int64(MAX_FILE_DROP_COUNT) - 1 - F.DropCounter, 0, Count - K));
        if (N > 0) {
          F.DropCounter += Integer(N);
          K += N;
          continue;
        }
      }
    }
    Out.SectorRecognized = false;
    FollowFiles(Sector + K, Data + size_t(K) * S, S, Readable - size_t(K) * S, Out);
    ++K;
    if (Out.ItemRecognized) return K;
  }
  return Count;
}

bool TMP3Checker::Finalize(TRawItem& Item) {
  ReleaseBufMem();
  while (!FFiles.empty())
    if (FinishFile(FFiles.begin(), Item)) return true;
  FCount = 0;
  FSpare.clear();
  return false;
}

std::u16string TMP3Checker::ExtractFileName(TStream64& Stream) {
  TID3Parser Parser(Stream, 0);
  if (!Parser.Parse()) return {};
  std::u16string Name;
  if (!Parser.TOFN().empty()) {
    Name = TrimW(Parser.TOFN());
    std::u16string Ext = ExtractFileExtW(Name);
    for (char16_t& C : Ext)
      if (C >= u'A' && C <= u'Z') C = char16_t(C + 32);
    if (Ext.empty())
      Name += u".mp3";
    else if (Ext != u".mp3")
      Name = ChangeFileExtW(Name, u".mp3");
  } else if (!Parser.TIT2().empty()) {
    Name = TrimW(Parser.TIT2());
    if (Name.size() > 64) Name.resize(Name[63] >= 0xD800 && Name[63] <= 0xDBFF ? 63 : 64);
    Name += u".mp3";
  } else {
    return {};
  }
  MakeValidFileNameW(Name);
  for (char16_t& C : Name)
    if (C == u':') C = u'_';
  return Name;
}

void RegisterRMP3() { RegisterRawFileChecker(std::make_unique<TMP3Checker>()); }

}  // namespace kw
