#include "platform/KWVectorLevel.h"

namespace kw {

namespace {

TVectorLevel DetectVectorLevel() {
#if KW_VECTOR_LEVELS
  // The runtime's feature bits count a register set only where the system saves it (XGETBV), so a
  // processor whose system leaves AVX-512 off is taken for what it can run.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return TVectorLevel::Baseline;
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return TVectorLevel::Avx512;
  return TVectorLevel::Avx2;
#else
  return TVectorLevel::Baseline;
#endif
}

}  // namespace

TVectorLevel ProcessorVectorLevel() {
  static const TVectorLevel Level = DetectVectorLevel();
  return Level;
}

}  // namespace kw
