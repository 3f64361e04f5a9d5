#include "ResizeKernels.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTREL_X86 1
#endif

#include "image/core/SimdLevel.h"

namespace resize_detail {

void PaddedTaps::Build(const TapTable& table, int32_t outputs, int32_t zeroPixel) {
  taps = table.maxCount;
  const uint64_t n = static_cast<uint64_t>(outputs) * static_cast<uint64_t>(taps);
  indexBlock = QVMemBlock(QVMemCheckedSize(n, sizeof(int32_t)));
  weightBlock = QVMemBlock(QVMemCheckedSize(n, sizeof(float)));
  index = indexBlock.as<int32_t>();
  weight = weightBlock.as<float>();
  for (int32_t j = 0; j < outputs; ++j) {
    int32_t* ix = index + static_cast<int64_t>(j) * taps;
    float* w = weight + static_cast<int64_t>(j) * taps;
    for (int32_t t = 0; t < taps; ++t) {
      const bool real = t < table.count[j];
      ix[t] = real ? table.first[j] + t : zeroPixel;
      w[t] = real ? table.weights[table.offset[j] + t] : 0.0f;
    }
  }
}

namespace {

// Line converters, one instance per pixel type and channel count.

template <class T, int C> void ReadRowScalar(const T* s, float* line, int64_t from, int64_t width) {
  s += from * C;
  line += from * 4;
  for (int64_t k = from; k < width; ++k, s += C, line += 4) {
    for (int c = 0; c < C; ++c) line[c] = static_cast<float>(s[c]);
    for (int c = C; c < 4; ++c) line[c] = 0.0f;
  }
}

template <class T, int C> void ReadRow(const uint8_t* row, float* line, int64_t width) {
  const T* s = reinterpret_cast<const T*>(row);
  int64_t k = 0;
  if constexpr (C == 4 && std::is_same_v<T, float>) {
    std::memcpy(line, s, static_cast<size_t>(width) * 16u);
    return;
  }
#if defined(__SSE2__)
  // Four channels of integers: widen 16 bytes at a time (the conversions are exact).
  const __m128i zero = _mm_setzero_si128();
  if constexpr (C == 4 && std::is_same_v<T, uint8_t>) {
    for (; k + 4 <= width; k += 4) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k * 4));
      const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
      float* out = line + k * 4;
      _mm_store_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
      _mm_store_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
      _mm_store_ps(out + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
      _mm_store_ps(out + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
  } else if constexpr (C == 4 && std::is_same_v<T, uint16_t>) {
    for (; k + 2 <= width; k += 2) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k * 4));
      float* out = line + k * 4;
      _mm_store_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(b, zero)));
      _mm_store_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(b, zero)));
    }
  }
#endif
  ReadRowScalar<T, C>(s, line, k, width);
}

template <class T> inline T RoundClamped(float v, float maximum) {
  float c = v > 0.0f ? v : 0.0f; // NaN gives 0
  c = c < maximum ? c : maximum;
  return static_cast<T>(static_cast<int32_t>(c + 0.5f));
}

template <class T, int C>
void WriteRowScalar(const float* line, T* d, int64_t from, int64_t width) {
  d += from * C;
  line += from * 4;
  for (int64_t k = from; k < width; ++k, d += C, line += 4) {
    for (int c = 0; c < C; ++c) {
      if constexpr (std::is_same_v<T, float>)
        d[c] = line[c];
      else
        d[c] = RoundClamped<T>(line[c], kPLMaxOf<T>);
    }
  }
}

#if defined(__SSE2__)
// trunc(min(max(v, 0), maximum) + 0.5) for four lanes; max_ps returns its second operand (0) for
// a NaN lane, as the scalar rule does.
inline __m128i RoundClamped4(__m128 v, __m128 maximum) {
  const __m128 c = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), maximum);
  return _mm_cvttps_epi32(_mm_add_ps(c, _mm_set1_ps(0.5f)));
}
#endif

template <class T, int C> void WriteRow(const float* line, uint8_t* row, int64_t width) {
  T* d = reinterpret_cast<T*>(row);
  int64_t k = 0;
  if constexpr (C == 4 && std::is_same_v<T, float>) {
    std::memcpy(d, line, static_cast<size_t>(width) * 16u);
    return;
  }
#if defined(__SSE2__)
  if constexpr (C == 4 && std::is_same_v<T, uint8_t>) {
    const __m128 m = _mm_set1_ps(255.0f);
    for (; k + 4 <= width; k += 4) {
      const float* in = line + k * 4;
      const __m128i a =
          _mm_packs_epi32(RoundClamped4(_mm_load_ps(in), m), RoundClamped4(_mm_load_ps(in + 4), m));
      const __m128i b = _mm_packs_epi32(RoundClamped4(_mm_load_ps(in + 8), m),
                                        RoundClamped4(_mm_load_ps(in + 12), m));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * 4), _mm_packus_epi16(a, b));
    }
  } else if constexpr (C == 4 && std::is_same_v<T, uint16_t>) {
    // Values 0..65535 pack through the signed range: shift down by 32768 and back.
    const __m128 m = _mm_set1_ps(65535.0f);
    const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(-32768);
    for (; k + 2 <= width; k += 2) {
      const float* in = line + k * 4;
      const __m128i a = _mm_sub_epi32(RoundClamped4(_mm_load_ps(in), m), bias);
      const __m128i b = _mm_sub_epi32(RoundClamped4(_mm_load_ps(in + 4), m), bias);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k * 4),
                       _mm_xor_si128(_mm_packs_epi32(a, b), flip));
    }
  }
#endif
  WriteRowScalar<T, C>(line, d, k, width);
}

template <template <class, int> class Fn, class R>
R ChooseRowFn(int32_t pixelType, int32_t channels) {
  if (channels < 1 || channels > 4) return nullptr;
  switch (pixelType) {
  case kPLPixel8: {
    static constexpr R t[4] = {Fn<uint8_t, 1>::f, Fn<uint8_t, 2>::f, Fn<uint8_t, 3>::f,
                               Fn<uint8_t, 4>::f};
    return t[channels - 1];
  }
  case kPLPixel16: {
    static constexpr R t[4] = {Fn<uint16_t, 1>::f, Fn<uint16_t, 2>::f, Fn<uint16_t, 3>::f,
                               Fn<uint16_t, 4>::f};
    return t[channels - 1];
  }
  case kPLPixelFloat: {
    static constexpr R t[4] = {Fn<float, 1>::f, Fn<float, 2>::f, Fn<float, 3>::f, Fn<float, 4>::f};
    return t[channels - 1];
  }
  default: return nullptr; // half floats and unknown codes have no converter
  }
}

template <class T, int C> struct ReadOf { static constexpr ReadRowFn f = &ReadRow<T, C>; };
template <class T, int C> struct WriteOf { static constexpr WriteRowFn f = &WriteRow<T, C>; };

// Wider kernels where the processor has them; they compute the same values.
bool UseAVX2() { return PLKernelLevel(PLKernelFamily::Resize) >= kPLSimdAVX2; }
bool UseAVX512() { return PLKernelLevel(PLKernelFamily::Resize) >= kPLSimdAVX512; }

#if defined(VANTREL_X86)
PL_TARGET_AVX2 void ReadRowU8x4AVX2(const uint8_t* row, float* line, int64_t width) {
  int64_t k = 0;
  for (; k + 2 <= width; k += 2) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k * 4));
    _mm256_storeu_ps(line + k * 4, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
  }
  ReadRowScalar<uint8_t, 4>(row, line, k, width);
}

PL_TARGET_AVX2 void ReadRowU16x4AVX2(const uint8_t* row, float* line, int64_t width) {
  const uint16_t* s = reinterpret_cast<const uint16_t*>(row);
  int64_t k = 0;
  for (; k + 2 <= width; k += 2) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k * 4));
    _mm256_storeu_ps(line + k * 4, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(b)));
  }
  ReadRowScalar<uint16_t, 4>(s, line, k, width);
}

// trunc(min(max(v, 0), maximum) + 0.5) for eight lanes (NaN gives 0, as max_ps returns its
// second operand for an unordered lane).
PL_TARGET_AVX2 inline __m256i RoundClamped8(__m256 v, __m256 maximum) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), maximum);
  return _mm256_cvttps_epi32(_mm256_add_ps(c, _mm256_set1_ps(0.5f)));
}

PL_TARGET_AVX2 void WriteRowU8x4AVX2(const float* line, uint8_t* row, int64_t width) {
  const __m256 m = _mm256_set1_ps(255.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int64_t k = 0;
  for (; k + 8 <= width; k += 8) {
    const float* in = line + k * 4;
    const __m256i c0 = RoundClamped8(_mm256_loadu_ps(in), m);
    const __m256i c1 = RoundClamped8(_mm256_loadu_ps(in + 8), m);
    const __m256i c2 = RoundClamped8(_mm256_loadu_ps(in + 16), m);
    const __m256i c3 = RoundClamped8(_mm256_loadu_ps(in + 24), m);
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(c0, c1), _mm256_packs_epi32(c2, c3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + k * 4),
                        _mm256_permutevar8x32_epi32(b, order));
  }
  // Baseline code follows, entered by a jump that may skip the vzeroupper (see SimdLevel.h).
  _mm256_zeroupper();
  WriteRowScalar<uint8_t, 4>(line, row, k, width);
}

PL_TARGET_AVX2 void WriteRowU16x4AVX2(const float* line, uint8_t* row, int64_t width) {
  uint16_t* d = reinterpret_cast<uint16_t*>(row);
  const __m256 m = _mm256_set1_ps(65535.0f);
  int64_t k = 0;
  for (; k + 4 <= width; k += 4) {
    const float* in = line + k * 4;
    const __m256i w = _mm256_packus_epi32(RoundClamped8(_mm256_loadu_ps(in), m),
                                          RoundClamped8(_mm256_loadu_ps(in + 8), m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k * 4), _mm256_permute4x64_epi64(w, 0xD8));
  }
  _mm256_zeroupper();
  WriteRowScalar<uint16_t, 4>(line, d, k, width);
}
#endif

typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

// The unaligned form of a working vector: lines are aligned to 16 bytes only, image rows to 4.
// (A trait, because attributes on a template argument would be dropped.)
template <class V> struct Unaligned;
template <> struct Unaligned<V4> {
  typedef float type __attribute__((vector_size(16), aligned(4)));
};
template <> struct Unaligned<V8> {
  typedef float type __attribute__((vector_size(32), aligned(4)));
};
template <> struct Unaligned<V16> {
  typedef float type __attribute__((vector_size(64), aligned(4)));
};
typedef Unaligned<V4>::type V4u;

// Floats per tile of the vertical pass: the tile of the accumulation line stays in the
// first-level cache while the tap rows are added into it.
constexpr int64_t kVerticalTile = 2048;

// Adds G tap rows into acc[k0, k1) in ascending tap order: acc = row * w + acc, starting from 0
// for the first group.
template <class V, int G, bool first>
__attribute__((always_inline)) inline void AccumulateGroup(const float* const* rows,
                                                           const float* weights, float* acc,
                                                           int64_t k0, int64_t k1) {
  typedef typename Unaligned<V>::type Vu;
  constexpr int64_t lanes = sizeof(V) / sizeof(float);
  const float w0 = weights[0];
  const float w1 = G > 1 ? weights[1] : 0.0f;
  const float w2 = G > 2 ? weights[2] : 0.0f;
  const float w3 = G > 3 ? weights[3] : 0.0f;
  const float* r0 = rows[0];
  const float* r1 = G > 1 ? rows[1] : nullptr;
  const float* r2 = G > 2 ? rows[2] : nullptr;
  const float* r3 = G > 3 ? rows[3] : nullptr;
  for (int64_t k = k0; k < k1; k += lanes) {
    V a;
    if constexpr (first)
      a = V{} + *reinterpret_cast<const Vu*>(r0 + k) * w0;
    else
      a = *reinterpret_cast<const Vu*>(acc + k) + *reinterpret_cast<const Vu*>(r0 + k) * w0;
    if constexpr (G > 1) a = a + *reinterpret_cast<const Vu*>(r1 + k) * w1;
    if constexpr (G > 2) a = a + *reinterpret_cast<const Vu*>(r2 + k) * w2;
    if constexpr (G > 3) a = a + *reinterpret_cast<const Vu*>(r3 + k) * w3;
    *reinterpret_cast<Vu*>(acc + k) = a;
  }
}

template <class V, bool first>
__attribute__((always_inline)) inline void AccumulateSpan(const float* const* rows,
                                                          const float* weights, int32_t g,
                                                          float* acc, int64_t k0, int64_t k1) {
  switch (g) {
  case 1: AccumulateGroup<V, 1, first>(rows, weights, acc, k0, k1); break;
  case 2: AccumulateGroup<V, 2, first>(rows, weights, acc, k0, k1); break;
  case 3: AccumulateGroup<V, 3, first>(rows, weights, acc, k0, k1); break;
  default: AccumulateGroup<V, 4, first>(rows, weights, acc, k0, k1); break;
  }
}

// The vertical pass over n floats (a multiple of 4): acc = the sum over the taps, in ascending
// row, of row * weight, from 0. Up to four taps are folded per sweep of a tile; each float sees
// the same operations in the same order as with one sweep per tap.
template <class V>
__attribute__((always_inline)) inline void VerticalPass(const float* const* rows,
                                                        const float* weights, int32_t taps,
                                                        float* acc, int64_t n) {
  constexpr int64_t lanes = sizeof(V) / sizeof(float);
  for (int64_t k0 = 0; k0 < n; k0 += kVerticalTile) {
    const int64_t k1 = k0 + kVerticalTile < n ? k0 + kVerticalTile : n;
    const int64_t kv = k0 + (k1 - k0) / lanes * lanes; // the wide part; V4 for the rest
    if (taps == 0) {
      for (int64_t k = k0; k < k1; ++k) acc[k] = 0.0f;
      continue;
    }
    for (int32_t t = 0; t < taps; t += 4) {
      const int32_t g = taps - t < 4 ? taps - t : 4;
      if (t == 0) {
        AccumulateSpan<V, true>(rows, weights, g, acc, k0, kv);
        AccumulateSpan<V4, true>(rows, weights, g, acc, kv, k1);
      } else {
        AccumulateSpan<V, false>(rows + t, weights + t, g, acc, k0, kv);
        AccumulateSpan<V4, false>(rows + t, weights + t, g, acc, kv, k1);
      }
    }
  }
}

// The horizontal pass: output j = the sum over its taps, in ascending column, of weight *
// accumulation, from 0.
__attribute__((always_inline)) inline void HorizontalPass(const V4* acc, const TapTable& columns,
                                                          float* output, int32_t width) {
  ApplyColumnTaps(acc, columns, output, 0, width);
}

// The horizontal pass over padded taps, M taps per column.
template <int M>
__attribute__((always_inline)) inline void HorizontalFixed(const V4* acc, const int32_t* index,
                                                           const float* weight, float* output,
                                                           int32_t width) {
  const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  V4u* out = reinterpret_cast<V4u*>(output);
  for (int32_t j = 0; j < width; ++j, index += M, weight += M) {
    V4 s = zero;
    for (int t = 0; t < M; ++t) s = s + acc[index[t]] * weight[t];
    out[j] = s;
  }
}

__attribute__((always_inline)) inline void HorizontalAny(const V4* acc, const TapTable& columns,
                                                         const PaddedTaps* padded, float* output,
                                                         int32_t width) {
  if (padded) {
    const int32_t* ix = padded->index;
    const float* w = padded->weight;
    switch (padded->taps) {
    case 1: return HorizontalFixed<1>(acc, ix, w, output, width);
    case 2: return HorizontalFixed<2>(acc, ix, w, output, width);
    case 3: return HorizontalFixed<3>(acc, ix, w, output, width);
    case 4: return HorizontalFixed<4>(acc, ix, w, output, width);
    case 5: return HorizontalFixed<5>(acc, ix, w, output, width);
    case 6: return HorizontalFixed<6>(acc, ix, w, output, width);
    case 7: return HorizontalFixed<7>(acc, ix, w, output, width);
    case 8: return HorizontalFixed<8>(acc, ix, w, output, width);
    default: break;
    }
  }
  HorizontalPass(acc, columns, output, width);
}

void FilterRowBaseline(const float* const* rows, const float* weights, int32_t taps, float* acc,
                       int64_t n, const TapTable& columns, const PaddedTaps* padded, float* output,
                       int32_t width) {
  VerticalPass<V4>(rows, weights, taps, acc, n);
  HorizontalAny(reinterpret_cast<const V4*>(acc), columns, padded, output, width);
}

} // namespace

ReadRowFn ReaderFor(const PLImage& image) {
#if defined(VANTREL_X86)
  if (image.channels == 4 && UseAVX2()) {
    if (image.pixelType == kPLPixel8) return &ReadRowU8x4AVX2;
    if (image.pixelType == kPLPixel16) return &ReadRowU16x4AVX2;
  }
#endif
  return ChooseRowFn<ReadOf, ReadRowFn>(image.pixelType, image.channels);
}
WriteRowFn WriterFor(const PLImage& image) {
#if defined(VANTREL_X86)
  if (image.channels == 4 && UseAVX2()) {
    if (image.pixelType == kPLPixel8) return &WriteRowU8x4AVX2;
    if (image.pixelType == kPLPixel16) return &WriteRowU16x4AVX2;
  }
#endif
  return ChooseRowFn<WriteOf, WriteRowFn>(image.pixelType, image.channels);
}

#if defined(VANTREL_X86)
// The same operations on eight lanes; no fused multiply-add, so the bits are those of the
// baseline kernels.
PL_TARGET_AVX2 void FilterRowAVX2(const float* const* rows, const float* weights, int32_t taps,
                                  float* acc, int64_t n, const TapTable& columns,
                                  const PaddedTaps* padded, float* output, int32_t width) {
  VerticalPass<V8>(rows, weights, taps, acc, n);
  HorizontalAny(reinterpret_cast<const V4*>(acc), columns, padded, output, width);
}

#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK

// HorizontalFixed<4> four outputs at a time where each output's four taps are four neighbouring
// pixels of the accumulation line (all but the line's last few, and padding that reads the zero
// pixel just past it): each output's taps are one 64-byte load, the four loads turned so that
// tap t of the four outputs shares a register, and every lane then takes the products and sums
// of HorizontalFixed in its order. Outputs whose taps lie otherwise go through HorizontalFixed.
PL_TARGET_AVX512 void HorizontalFourTaps(const V4* acc, const int32_t* index, const float* weight,
                                         float* output, int32_t width) {
  const float* line = reinterpret_cast<const float*>(acc);
  // Tap t's weight of each of the four outputs, over that output's four lanes.
  const __m512i spread0 = _mm512_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i spread1 = _mm512_add_epi32(spread0, one);
  const __m512i spread2 = _mm512_add_epi32(spread1, one);
  const __m512i spread3 = _mm512_add_epi32(spread2, one);
  const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
  int32_t j = 0;
  for (; j + 4 <= width; j += 4) {
    const int32_t* ix = index + 4 * static_cast<int64_t>(j);
    const float* w = weight + 4 * static_cast<int64_t>(j);
    // Each output's first index over its four taps, plus 0, 1, 2, 3: the taps when neighbours.
    const __m512i at = _mm512_loadu_si512(ix);
    if (_mm512_cmpneq_epi32_mask(
            at, _mm512_add_epi32(_mm512_permutexvar_epi32(spread0, at), step)) != 0) {
      HorizontalFixed<4>(acc, ix, w, output + 4 * static_cast<int64_t>(j), 4);
      continue;
    }
    const __m512 a0 = _mm512_loadu_ps(line + 4 * static_cast<int64_t>(ix[0]));
    const __m512 a1 = _mm512_loadu_ps(line + 4 * static_cast<int64_t>(ix[4]));
    const __m512 a2 = _mm512_loadu_ps(line + 4 * static_cast<int64_t>(ix[8]));
    const __m512 a3 = _mm512_loadu_ps(line + 4 * static_cast<int64_t>(ix[12]));
    const __m512 u0 = _mm512_shuffle_f32x4(a0, a1, 0x44); // taps 0, 1 of outputs 0, 1
    const __m512 u1 = _mm512_shuffle_f32x4(a0, a1, 0xEE); // taps 2, 3 of outputs 0, 1
    const __m512 u2 = _mm512_shuffle_f32x4(a2, a3, 0x44);
    const __m512 u3 = _mm512_shuffle_f32x4(a2, a3, 0xEE);
    const __m512 weights = _mm512_loadu_ps(w);
    const __m512 p0 =
        _mm512_mul_ps(_mm512_shuffle_f32x4(u0, u2, 0x88), _mm512_permutexvar_ps(spread0, weights));
    const __m512 p1 =
        _mm512_mul_ps(_mm512_shuffle_f32x4(u0, u2, 0xDD), _mm512_permutexvar_ps(spread1, weights));
    const __m512 p2 =
        _mm512_mul_ps(_mm512_shuffle_f32x4(u1, u3, 0x88), _mm512_permutexvar_ps(spread2, weights));
    const __m512 p3 =
        _mm512_mul_ps(_mm512_shuffle_f32x4(u1, u3, 0xDD), _mm512_permutexvar_ps(spread3, weights));
    const __m512 sum = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_setzero_ps(), p0), p1), p2), p3);
    _mm512_storeu_ps(output + 4 * static_cast<int64_t>(j), sum);
  }
  if (j < width)
    HorizontalFixed<4>(acc, index + 4 * static_cast<int64_t>(j),
                       weight + 4 * static_cast<int64_t>(j), output + 4 * static_cast<int64_t>(j),
                       width - j);
}

// FilterRowAVX2 with sixteen lanes in the vertical pass, and the four-tap horizontal pass above.
PL_TARGET_AVX512 void FilterRowAVX512(const float* const* rows, const float* weights, int32_t taps,
                                      float* acc, int64_t n, const TapTable& columns,
                                      const PaddedTaps* padded, float* output, int32_t width) {
  VerticalPass<V8>(rows, weights, taps, acc, n);
  if (padded && padded->taps == 4) {
    HorizontalFourTaps(reinterpret_cast<const V4*>(acc), padded->index, padded->weight, output,
                       width);
    return;
  }
  HorizontalAny(reinterpret_cast<const V4*>(acc), columns, padded, output, width);
}
#pragma GCC diagnostic pop

FilterRowFn ChooseFilterRow() {
  return UseAVX512() ? &FilterRowAVX512 : UseAVX2() ? &FilterRowAVX2 : &FilterRowBaseline;
}
#else
FilterRowFn ChooseFilterRow() { return &FilterRowBaseline; }
#endif

} // namespace resize_detail
