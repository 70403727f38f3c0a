// Which of the wider vector instruction sets this processor runs. Code built for them is never reached by a
// processor without them: each such routine is built once per level beside a plain one, under a target
// attribute of its own, and its caller picks one by ProcessorVectorLevel at run time. (The compilers' own
// clones are not used: clang 14 quietly builds a single clone for the widest target when the routine was
// declared without the attribute first.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kw {

// Each level includes the ones before it.
enum class TVectorLevel : uint8_t {
  Baseline,  // x86-64 as every processor of it runs it (SSE2), or another architecture
  Avx2,      // AVX2
  Avx512,    // AVX2, BMI1, BMI2, FMA and AVX-512 F, BW, CD, DQ, VL: the x86-64-v4 vector set
};

// The target attribute of each level, named after the level as its routines' namespace is (VectorLevelName),
// so that one name gives a level's namespace, constant and target; a check of the build looks for wider
// instructions outside those namespaces.
#define KW_TARGET_baseline
#if defined(__x86_64__)
#define KW_TARGET_avx2 __attribute__((target("avx2")))
#define KW_TARGET_avx512 __attribute__((target("avx2,bmi,bmi2,fma,avx512f,avx512bw,avx512cd,avx512dq,avx512vl")))
#define KW_VECTOR_LEVELS 1
#else
#define KW_VECTOR_LEVELS 0
#endif

// The widest level this processor and the operating system (which must save the wider registers) both
// support; asked once.
TVectorLevel ProcessorVectorLevel();

// "baseline", "avx2", "avx512".
constexpr const char* VectorLevelName(TVectorLevel Level) {
  switch (Level) {
    case TVectorLevel::Baseline: return "baseline";
    case TVectorLevel::Avx2: return "avx2";
    case TVectorLevel::Avx512: return "avx512";
  }
  return "?";
}

// Tables of routines built once a level, entries with a Level each. A table is chosen from by the last entry not
// above a level, so its order is part of the choice: each level once, the plain one first, the widest last.
template <class TEntry, size_t N>
constexpr bool PlainFirstWidestLast(const TEntry (&Built)[N]) {
  if (Built[0].Level != TVectorLevel::Baseline) return false;
  for (size_t i = 1; i < N; ++i)
    if (Built[i].Level <= Built[i - 1].Level) return false;
  return true;
}

// The entry built for the widest level not above Level.
template <class TEntry, size_t N>
constexpr const TEntry& BuiltFor(const TEntry (&Built)[N], TVectorLevel Level) {
  const TEntry* chosen = &Built[0];
  for (const TEntry& e : Built)
    if (e.Level <= Level) chosen = &e;
  return *chosen;
}

// The level VectorLevelName calls Name; a name of none fails the build.
consteval TVectorLevel VectorLevelNamed(std::string_view Name) {
  for (const TVectorLevel level : {TVectorLevel::Baseline, TVectorLevel::Avx2, TVectorLevel::Avx512})
    if (Name == VectorLevelName(level)) return level;
  throw "no vector level of this name";
}

}  // namespace kw
