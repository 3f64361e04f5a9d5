// Compares the eight-lane atan2 and exp of the keypoint descriptors and the eight-lane log of the
// inverse warp's levels with the C library bit for bit: atanf over every non-negative float up to
// infinity, atan2f over every quotient the eight-lane road takes in all four quadrants, every pair
// of a table of edge values and random bit patterns, expf over every float the eight-lane road
// answers, and logf over every float (the lanes it leaves to the library exactly those that are
// not positive normal floats). The release preset builds it, so that it keeps compiling, but no
// test runs it (it takes a minute or two on a few cores): run it on the machine whose C library
// the build uses; it prints the mismatches and exits non-zero when there is one.
//
//   cmake --build --preset release --target check_exact_math
//   build/release/image/check_exact_math [threads]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "image/core/SimdLevel.h"
#include "image/exactmath/ExactAtan2.h"
#include "image/exactmath/ExactExp.h"
#include "image/exactmath/ExactLog.h"

namespace {

float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Bit-exact equality of the eight-lane result with atan2f (NaNs compare by being NaN).
PL_TARGET_AVX2 uint64_t CheckPairs(const float* y, const float* x, int32_t n, bool print) {
  uint64_t bad = 0;
  for (int32_t i = 0; i + 8 <= n; i += 8) {
    int32_t slowLanes;
    alignas(32) float got[8];
    _mm256_store_ps(
        got, exact_atan2::Atan2_8(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i), &slowLanes));
    for (int32_t lane = 0; lane < 8; ++lane) {
      if (slowLanes >> lane & 1) continue;
      const float want = std::atan2(y[i + lane], x[i + lane]);
      if (BitsOf(want) != BitsOf(got[lane]) && !(std::isnan(want) && std::isnan(got[lane]))) {
        if (print && bad < 20)
          std::printf("atan2(%a, %a): %a, library %a\n", y[i + lane], x[i + lane], got[lane], want);
        ++bad;
      }
    }
  }
  return bad;
}

// Every float bit pattern in [first, last], eight lanes a call: vector(in, got) writes eight
// results and returns the mask of the lanes it leaves to the library, which must be the lanes
// for which left(x, slow) says so; the other lanes are compared with library(x) bit for bit.
template <class Vector, class Library, class Left>
uint64_t CheckEveryFloat(const char* name, uint32_t first, uint32_t last, Vector vector,
                         Library library, Left left) {
  uint64_t bad = 0;
  uint32_t in[8];
  float got[8];
  for (uint64_t b = first; b <= last; b += 8) {
    for (int lane = 0; lane < 8; ++lane)
      in[lane] = static_cast<uint32_t>(std::min<uint64_t>(b + lane, last));
    const int32_t slowLanes = vector(in, got);
    for (int lane = 0; lane < 8; ++lane) {
      const float x = FromBits(in[lane]);
      const bool slow = (slowLanes >> lane & 1) != 0;
      if (slow != left(x, slow)) {
        if (bad < 20) std::printf("%s(%a): left to the library %d\n", name, x, int(slow));
        ++bad;
      } else if (!slow && BitsOf(library(x)) != BitsOf(got[lane])) {
        if (bad < 20) std::printf("%s(%a): %a, library %a\n", name, x, got[lane], library(x));
        ++bad;
      }
    }
  }
  return bad;
}

PL_TARGET_AVX2 __m256 Load8(const uint32_t* in) {
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
}
PL_TARGET_AVX2 int32_t Atan8(const uint32_t* in, float* got) {
  _mm256_storeu_ps(got, exact_atan2::AtanNonNegative8(Load8(in)));
  return 0;
}
PL_TARGET_AVX2_FMA int32_t Exp8(const uint32_t* in, float* got) {
  int32_t slowLanes;
  _mm256_storeu_ps(got, exact_exp::Exp8(Load8(in), &slowLanes));
  return slowLanes;
}
PL_TARGET_AVX2_FMA int32_t Log8(const uint32_t* in, float* got) {
  int32_t slowLanes;
  _mm256_storeu_ps(got, exact_log::Log8(Load8(in), &slowLanes));
  return slowLanes;
}
PL_TARGET_AVX512_FMA int32_t Log8Wide(const uint32_t* in, float* got) {
  int32_t slowLanes;
  _mm256_storeu_ps(got, exact_log::Log8Wide(Load8(in), &slowLanes));
  return slowLanes;
}

// atanf over [first, last] (non-negative floats): no lane is left to the library.
uint64_t CheckAtan(uint32_t first, uint32_t last) {
  return CheckEveryFloat(
      "atanf", first, last, Atan8, [](float x) { return std::atan(x); },
      [](float, bool) { return false; });
}

// Every quotient t in [2^-62, 2^62] as (+-2 t) / (+-2): the four quadrants.
uint64_t CheckQuadrants(uint32_t first, uint32_t last) {
  uint64_t bad = 0;
  std::vector<float> y, x;
  y.reserve(1 << 16);
  x.reserve(1 << 16);
  for (uint64_t b = first; b <= last;) {
    y.clear();
    x.clear();
    for (; b <= last && y.size() < (1u << 16); ++b) {
      const float t = FromBits(static_cast<uint32_t>(b));
      for (const float sy : {1.0f, -1.0f})
        for (const float sx : {2.0f, -2.0f}) {
          y.push_back(sy * 2.0f * t);
          x.push_back(sx);
        }
    }
    bad += CheckPairs(y.data(), x.data(), int32_t(y.size()), true);
  }
  return bad;
}

// expf: the lanes the eight-lane exp answers (which ones it leaves to the library is its own
// choice, on the library's slow roads).
uint64_t CheckExp(uint32_t first, uint32_t last) {
  return CheckEveryFloat(
      "expf", first, last, Exp8, [](float x) { return std::exp(x); },
      [](float, bool slow) { return slow; });
}

// logf: the lanes left to the library are exactly those that are not positive normal floats.
template <bool Wide> uint64_t CheckLog(uint32_t first, uint32_t last) {
  return CheckEveryFloat(
      "logf", first, last, Wide ? Log8Wide : Log8, [](float x) { return std::log(x); },
      [](float x, bool) { return !(std::isnormal(x) && x > 0.0f); });
}

template <class F> uint64_t Split(uint32_t first, uint32_t last, int threads, F f) {
  std::vector<std::thread> pool;
  std::vector<uint64_t> bad(size_t(threads), 0);
  const uint64_t span = (uint64_t(last) - first + 1 + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    const uint64_t a = first + span * t, b = std::min<uint64_t>(last, a + span - 1);
    if (a > last) break;
    pool.emplace_back([&, t, a, b] { bad[size_t(t)] = f(uint32_t(a), uint32_t(b)); });
  }
  for (auto& th : pool) th.join();
  uint64_t sum = 0;
  for (uint64_t v : bad) sum += v;
  return sum;
}

} // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 3;
  uint64_t bad = 0;
  if (!exact_exp::HasExactExp8()) {
    std::printf("this processor lacks AVX2 or FMA: the eight-lane roads are not taken here\n");
    return 0;
  }
  if (!exact_log::HasExactLog8()) {
    std::printf("this processor lacks AVX2 or FMA: the eight-lane log is not taken here\n");
    return 0;
  }
  const uint64_t logBad = Split(0u, 0xffffffffu, threads, CheckLog<false>);
  std::printf("logf over every float: %llu mismatches\n", (unsigned long long)logBad);
  bad += logBad;
  if (PLCpuHas(PLCpuFeature::AVX512)) {
    const uint64_t wideBad = Split(0u, 0xffffffffu, threads, CheckLog<true>);
    std::printf("logf over every float, AVX-512 form: %llu mismatches\n",
                (unsigned long long)wideBad);
    bad += wideBad;
  } else {
    std::printf("this processor lacks AVX-512: its form of the log is not checked here\n");
  }
  const uint64_t expBad = Split(0u, 0xffffffffu, threads, CheckExp);
  std::printf("expf over every float: %llu mismatches\n", (unsigned long long)expBad);
  bad += expBad;
  const uint64_t atanBad = Split(0u, 0x7f800000u, threads, CheckAtan);
  std::printf("atanf over [0, inf]: %llu mismatches\n", (unsigned long long)atanBad);
  bad += atanBad;
  // 2^-62 .. 2^62: beyond the range where the eight-lane road answers (2^+-59) on both sides.
  const uint64_t quadBad = Split(0x20800000u, 0x5e800000u, threads, CheckQuadrants);
  std::printf("atan2f quadrants: %llu mismatches\n", (unsigned long long)quadBad);
  bad += quadBad;
  std::vector<float> edgeValues = {0.0f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   2.0f,
                                   -2.0f,
                                   0.5f,
                                   1e-30f,
                                   -1e-30f,
                                   1e30f,
                                   -1e30f,
                                   0x1p-149f,
                                   -0x1p-149f,
                                   0x1p-126f,
                                   0x1.fffffep127f,
                                   -0x1.fffffep127f,
                                   INFINITY,
                                   -INFINITY,
                                   NAN,
                                   -NAN,
                                   3.0f,
                                   0x1p59f,
                                   0x1p-59f,
                                   0x1p60f,
                                   0x1p61f,
                                   0x1p-60f,
                                   0x1p-61f,
                                   0x1p62f,
                                   0x1.2p-126f,
                                   1.1875f,
                                   0.4375f,
                                   2.4375f,
                                   0x1p25f,
                                   0x1p-29f};
  std::vector<float> y, x;
  for (float a : edgeValues)
    for (float b : edgeValues) y.push_back(a), x.push_back(b);
  while (y.size() % 8) y.push_back(1.0f), x.push_back(3.0f);
  const uint64_t edgeBad = CheckPairs(y.data(), x.data(), int32_t(y.size()), true);
  std::printf("edge-value pairs (%zu): %llu mismatches\n", y.size(), (unsigned long long)edgeBad);
  bad += edgeBad;
  std::mt19937_64 rng(7);
  uint64_t randomBad = 0;
  for (int round = 0; round < 2000; ++round) {
    y.resize(1 << 16);
    x.resize(1 << 16);
    for (size_t i = 0; i < y.size(); ++i) {
      const uint64_t r = rng();
      // Half the pairs of nearby magnitudes, as gradients are; half any bits.
      y[i] = FromBits(uint32_t(r));
      x[i] = (r >> 63) ? FromBits(uint32_t(r >> 32))
                       : y[i] * FromBits(0x3f000000u + uint32_t((r >> 40) & 0x1ffffff));
    }
    randomBad += CheckPairs(y.data(), x.data(), int32_t(y.size()), true);
  }
  std::printf("random pairs (%d): %llu mismatches\n", 2000 << 16, (unsigned long long)randomBad);
  bad += randomBad;
  return bad ? 1 : 0;
}
