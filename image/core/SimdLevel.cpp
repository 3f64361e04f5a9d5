#include "SimdLevel.h"

namespace {
PLSimdLevel DetectSimdLevel() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  // Detection may run from a load-time initialiser, before the library's own has run.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    return kPLSimdAVX512;
  if (__builtin_cpu_supports("avx2")) return kPLSimdAVX2;
#endif
  return kPLSimdBaseline;
}
} // namespace

PLSimdLevel PLSupportedSimdLevel() {
  static const PLSimdLevel level = DetectSimdLevel();
  return level;
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
namespace {
__attribute__((target("avx"))) void ZeroUpper() { __builtin_ia32_vzeroupper(); }
} // namespace

void PLClearUpperVectorState() {
  static const bool hasAVX = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);
  if (hasAVX) ZeroUpper();
}
#else
void PLClearUpperVectorState() {}
#endif
