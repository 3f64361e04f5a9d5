/*
 * Detects the processor's vector features once and derives from them the level at which each
 * kernel family runs. That level is the lower of what the processor supports and the family's
 * entry in gHeld, which scoped guards swap in and put back. Detection results sit in
 * function-local statics, so whichever caller comes first fills them, even during load.
 */
#include "SimdLevel.h"

#include <atomic>
#include <cstddef>
#include <utility>

namespace {

struct CpuFeatures {
  bool avx = false, avx2 = false, fma = false, avx512 = false, avx512vbmi = false;
};

CpuFeatures DetectFeatures() {
  CpuFeatures f;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  // Detection may run from a load-time initialiser, before the library's own has run.
  __builtin_cpu_init();
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  // The level needs all four subsets, because its kernels are compiled with all of them enabled.
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  f.avx512vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
#endif
  return f;
}

const CpuFeatures& Features() {
  static const CpuFeatures features = DetectFeatures();
  return features;
}

constexpr size_t kFamilies = static_cast<size_t>(PLKernelFamily::Count);

// The level a test holds each family to: the top level (no hold) from the start, before any
// initialiser runs.
struct HeldLevels {
  std::atomic<int32_t> level[kFamilies];
};

template <size_t... I> constexpr HeldLevels UnheldLevels(std::index_sequence<I...>) {
  // Each index is discarded and yields one top-level entry; plain zero initialisation would
  // instead hold every family at the baseline.
  return HeldLevels{{((void)I, int32_t{kPLSimdAVX512})...}};
}

constinit HeldLevels gHeld = UnheldLevels(std::make_index_sequence<kFamilies>());

std::atomic<int32_t>& Held(PLKernelFamily family) {
  return gHeld.level[static_cast<size_t>(family)];
}

} // namespace

bool PLCpuHas(PLCpuFeature feature) {
  const CpuFeatures& f = Features();
  switch (feature) {
  case PLCpuFeature::AVX: return f.avx;
  case PLCpuFeature::AVX2: return f.avx2;
  case PLCpuFeature::FMA: return f.fma;
  case PLCpuFeature::AVX512: return f.avx512;
  case PLCpuFeature::AVX512VBMI: return f.avx512vbmi;
  }
  return false;
}

PLSimdLevel PLSupportedSimdLevel() {
  // FMA plays no part in the level, so a kernel that fuses multiply-adds has to ask PLCpuHas for
  // it separately.
  static const PLSimdLevel level = PLCpuHas(PLCpuFeature::AVX512) ? kPLSimdAVX512
                                   : PLCpuHas(PLCpuFeature::AVX2) ? kPLSimdAVX2
                                                                  : kPLSimdBaseline;
  return level;
}

int32_t PLKernelLevel(PLKernelFamily family) {
  const int32_t held = Held(family).load(std::memory_order_relaxed);
  const int32_t supported = PLSupportedSimdLevel();
  // On an AVX2 processor an unheld family gives min(2, 1) = 1, and one held at -1 stays at -1.
  return held < supported ? held : supported;
}

// The level is clamped, so 5 is stored as 2 and -7 as -1. Guards on one family must end in reverse
// order, since each restores the level it found.
PLScopedKernelLevel::PLScopedKernelLevel(PLKernelFamily family, int32_t level)
    : family_(family), previous_(Held(family).exchange(level < kPLSimdPlainRoad ? kPLSimdPlainRoad
                                                       : level > kPLSimdAVX512  ? kPLSimdAVX512
                                                                                : level)) {}

PLScopedKernelLevel::~PLScopedKernelLevel() { Held(family_).store(previous_); }

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
namespace {
// Contains an AVX instruction, so it may be called only after the feature check.
__attribute__((target("avx"))) void ZeroUpper() { __builtin_ia32_vzeroupper(); }
} // namespace

void PLClearUpperVectorState() {
  static const bool hasAVX = PLCpuHas(PLCpuFeature::AVX);
  if (hasAVX) ZeroUpper();
}
#else
void PLClearUpperVectorState() {}
#endif
