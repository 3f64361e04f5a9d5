#include "Resize.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTREL_X86 1
#endif

#include "image/Dispatch.h"
#include "image/ThreadPool.h"

int32_t gOpenCLModeResize = 0;

namespace {

// Four lanes of one working pixel. Plain IEEE multiplies and adds (no contraction), so each lane
// gets exactly the bits of the scalar computation.
typedef float V4 __attribute__((vector_size(16)));

constexpr double kPi = 3.14159265358979323846;
const double kSqrtInvPi = std::sqrt(1.0 / kPi);

// The Mitchell-Netravali constants: the floats nearest 16/9, 10/3, 7/3 and 8/9.
constexpr float k16_9 = 16.0f / 9.0f;
constexpr float k10_3 = 10.0f / 3.0f;
constexpr float k7_3 = 7.0f / 3.0f;
constexpr float k8_9 = 8.0f / 9.0f;

float Gaussian(float x) {
  return static_cast<float>(static_cast<double>(std::exp(-(x * x))) * kSqrtInvPi);
}

// trunc(v) clamped to [0, n], without converting a value that does not fit an int.
int32_t TruncClamp(float v, int32_t n) {
  if (!(v > 0.0f)) return 0;
  if (static_cast<double>(v) >= static_cast<double>(n)) return n;
  return static_cast<int32_t>(v);
}

// trunc(v) as a 64-bit value, saturating (NaN gives 0); for the unclamped window width only.
int64_t TruncSaturate(float v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18f) return INT64_MAX;
  if (v <= -9.2e18f) return INT64_MIN;
  return static_cast<int64_t>(v);
}

struct Window {
  int32_t first;
  int32_t end;
  float e;
};

Window ContributionWindow(float centre, int32_t n, float scale, int32_t kind) {
  float e = FilterSupport(kind) * scale;
  if (e < 0.5f) e = 0.5f;
  return {TruncClamp(centre - e + 0.5f, n), TruncClamp(centre + e + 0.5f, n), e};
}

// The contribution rule, writing each weight to `lanes` consecutive floats of entry k. The
// weights array holds at least max(1, window taps) entries. scalarForm selects the sample
// distance of the scalar record, ((i + 0.5) - centre) / scale instead of ((i - centre) + 0.5) /
// scale.
template <int lanes, bool scalarForm>
void ContributionsCore(float centre, int32_t n, float scale, int32_t kind, const Window& win,
                       float* weights, int32_t& first, int32_t& last) {
  auto distance = [&](int32_t i) {
    float fi = static_cast<float>(i);
    return scalarForm ? ((fi + 0.5f) - centre) / scale : ((fi - centre) + 0.5f) / scale;
  };
  float sum = 0.0f;
  for (int32_t i = win.first; i < win.end; ++i) sum += FilterWeight(kind, distance(i));
  const float g = sum != 0.0f ? 32768.0f / sum : 32768.0f;
  const float h = sum != 0.0f ? static_cast<float>(1.0 / static_cast<double>(sum)) : 1.0f;

  bool kept = false;
  int32_t firstKept = win.first, lastSignificant = win.first;
  int64_t entries = 0;
  float total = 0.0f;
  for (int32_t i = win.first; i < win.end; ++i) {
    const float w = FilterWeight(kind, distance(i));
    // trunc(w * g + 0.5) is non-zero exactly when the rounded value reaches 1 in magnitude.
    const float r = w * g + 0.5f;
    const bool significant = r >= 1.0f || r <= -1.0f;
    if (!kept) {
      if (!significant) continue;
      kept = true;
      firstKept = i;
    }
    const float nw = w * h;
    for (int l = 0; l < lanes; ++l) weights[entries * lanes + l] = nw;
    ++entries;
    total += nw;
    if (significant) lastSignificant = i;
  }

  if (win.first < win.end && total != 0.0f) {
    first = firstKept;
    last = lastSignificant + 1;
    if (total == 1.0f) return;
    const float cv = centre + 0.5f;
    int32_t c;
    if (!(cv >= static_cast<float>(first))) c = first;
    else if (static_cast<double>(cv) >= static_cast<double>(last)) c = last - 1;
    else c = static_cast<int32_t>(cv);
    const float remainder = 1.0f - total;
    for (int l = 0; l < lanes; ++l) weights[(c - first) * lanes + l] += remainder;
    return;
  }
  // Nothing to weigh: one tap in the middle of the window, kept inside the source (a window
  // clamped to the far edge would otherwise name the sample one past the end).
  first = (win.first + win.end) / 2;
  if (n > 0 && first > n - 1) first = n - 1;
  last = first + 1;
  for (int l = 0; l < lanes; ++l) weights[l] = 1.0f;
}

// The taps of every output position along one axis, packed: position j's count[j] weights start
// at weights + offset[j] and belong to source samples first[j], first[j] + 1, ...
struct TapTable {
  QVMemBlock firstBlock, countBlock, offsetBlock, weightBlock;
  int32_t* first = nullptr;
  int32_t* count = nullptr;
  int64_t* offset = nullptr;
  float* weights = nullptr;
  int32_t maxCount = 0;

  // outputs positions over n source samples; position j is centred at (j + 0.5) / ratio and
  // the filter is stretched by filterScale. PLErr 1 when the memory cannot be had.
  void Build(int32_t outputs, int32_t n, float ratio, float filterScale, int32_t kind) {
    firstBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int32_t)));
    countBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int32_t)));
    offsetBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int64_t)));
    first = firstBlock.as<int32_t>();
    count = countBlock.as<int32_t>();
    offset = offsetBlock.as<int64_t>();
    // Windows first: they bound the taps, so the weights fit one block.
    uint64_t capacity = 0;
    for (int32_t j = 0; j < outputs; ++j) {
      const float centre = (static_cast<float>(j) + 0.5f) / ratio;
      const Window win = ContributionWindow(centre, n, filterScale, kind);
      const int32_t taps = win.end - win.first;
      capacity += static_cast<uint64_t>(taps > 1 ? taps : 1);
    }
    weightBlock = QVMemBlock(QVMemCheckedSize(capacity, sizeof(float)));
    weights = weightBlock.as<float>();
    int64_t at = 0;
    maxCount = 0;
    for (int32_t j = 0; j < outputs; ++j) {
      const float centre = (static_cast<float>(j) + 0.5f) / ratio;
      const Window win = ContributionWindow(centre, n, filterScale, kind);
      int32_t f = 0, l = 0;
      ContributionsCore<1, false>(centre, n, filterScale, kind, win, weights + at, f, l);
      first[j] = f;
      count[j] = l - f;
      offset[j] = at;
      at += l - f;
      if (l - f > maxCount) maxCount = l - f;
    }
  }
};

// Short tap lists padded to one count, for the horizontal pass of tables of at most
// kMaxPaddedTaps taps: padding taps weigh 0 and read a zero pixel kept just past the
// accumulation line. Adding them leaves each sum as it was: a sum that starts at +0 is never -0,
// and 0 * 0 adds +0.
constexpr int32_t kMaxPaddedTaps = 8;

struct PaddedTaps {
  QVMemBlock indexBlock, weightBlock;
  int32_t* index = nullptr;
  float* weight = nullptr;
  int32_t taps = 0;

  void Build(const TapTable& table, int32_t outputs, int32_t zeroPixel) {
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
};

// Line converters, one instance per pixel type and channel count.
using ReadRowFn = void (*)(const uint8_t* row, float* line, int64_t width);
using WriteRowFn = void (*)(const float* line, uint8_t* row, int64_t width);

template <class T, int C>
void ReadRowScalar(const T* s, float* line, int64_t from, int64_t width) {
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
      if constexpr (std::is_same_v<T, float>) d[c] = line[c];
      else d[c] = RoundClamped<T>(line[c], std::is_same_v<T, uint8_t> ? 255.0f : 65535.0f);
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
      const __m128i a = _mm_packs_epi32(RoundClamped4(_mm_load_ps(in), m),
                                        RoundClamped4(_mm_load_ps(in + 4), m));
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

template <template <class, int> class Fn, class R> R ChooseRowFn(int32_t pixelType,
                                                                 int32_t channels) {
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
    static constexpr R t[4] = {Fn<float, 1>::f, Fn<float, 2>::f, Fn<float, 3>::f,
                               Fn<float, 4>::f};
    return t[channels - 1];
  }
  default:
    return nullptr; // half floats and unknown codes have no converter
  }
}

template <class T, int C> struct ReadOf {
  static constexpr ReadRowFn f = &ReadRow<T, C>;
};
template <class T, int C> struct WriteOf {
  static constexpr WriteRowFn f = &WriteRow<T, C>;
};

bool gBaselineKernelsOnly = false;

// Wider kernels where the processor has them; they compute the same values.
bool UseAVX2() {
#if defined(VANTREL_X86)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !gBaselineKernelsOnly;
#else
  return false;
#endif
}

#if defined(VANTREL_X86)
__attribute__((target("avx2"))) void ReadRowU8x4AVX2(const uint8_t* row, float* line,
                                                     int64_t width) {
  int64_t k = 0;
  for (; k + 2 <= width; k += 2) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k * 4));
    _mm256_storeu_ps(line + k * 4, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
  }
  ReadRowScalar<uint8_t, 4>(row, line, k, width);
}

__attribute__((target("avx2"))) void ReadRowU16x4AVX2(const uint8_t* row, float* line,
                                                      int64_t width) {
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
__attribute__((target("avx2"))) inline __m256i RoundClamped8(__m256 v, __m256 maximum) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), maximum);
  return _mm256_cvttps_epi32(_mm256_add_ps(c, _mm256_set1_ps(0.5f)));
}

__attribute__((target("avx2"))) void WriteRowU8x4AVX2(const float* line, uint8_t* row,
                                                      int64_t width) {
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
  WriteRowScalar<uint8_t, 4>(line, row, k, width);
}

__attribute__((target("avx2"))) void WriteRowU16x4AVX2(const float* line, uint8_t* row,
                                                       int64_t width) {
  uint16_t* d = reinterpret_cast<uint16_t*>(row);
  const __m256 m = _mm256_set1_ps(65535.0f);
  int64_t k = 0;
  for (; k + 4 <= width; k += 4) {
    const float* in = line + k * 4;
    const __m256i w = _mm256_packus_epi32(RoundClamped8(_mm256_loadu_ps(in), m),
                                          RoundClamped8(_mm256_loadu_ps(in + 8), m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k * 4), _mm256_permute4x64_epi64(w, 0xD8));
  }
  WriteRowScalar<uint16_t, 4>(line, d, k, width);
}
#endif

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

// Owner of the per-thread resamplers of one resize.
struct ResamplerArray {
  explicit ResamplerArray(int32_t n) : items(new Resampler[static_cast<size_t>(n)]), count(n) {}
  ~ResamplerArray() { delete[] items; }
  Resampler* items;
  int32_t count;
};

struct ResizeJob {
  const PLImage* source;
  PLImage* destination;
  Resampler* resamplers;
  ReadRowFn read;
  WriteRowFn write;
  const TapTable* columns; // null for the same-size copy
  const PaddedTaps* paddedColumns; // null when the columns have too many taps
  const TapTable* rows;
  // Per thread, rows->maxCount tap row pointers and as many weights.
  const float** tapRows;
  float* tapWeights;
};

void CopyRows(int32_t threadIndex, bool, int32_t first, int32_t last, const ResizeJob* job) {
  Resampler& r = job->resamplers[threadIndex];
  const int64_t w = r.outputLine.width;
  for (int32_t y = first; y <= last; ++y) {
    job->read(job->source->PixelAddress(0, y), r.outputLine.data, w);
    job->write(r.outputLine.data, job->destination->PixelAddress(0, y), w);
  }
}

typedef float V8 __attribute__((vector_size(32)));

// The unaligned form of a working vector: lines are aligned to 16 bytes only, image rows to 4.
// (A trait, because attributes on a template argument would be dropped.)
template <class V> struct Unaligned;
template <> struct Unaligned<V4> {
  typedef float type __attribute__((vector_size(16), aligned(4)));
};
template <> struct Unaligned<V8> {
  typedef float type __attribute__((vector_size(32), aligned(4)));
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
    if constexpr (first) a = V{} + *reinterpret_cast<const Vu*>(r0 + k) * w0;
    else a = *reinterpret_cast<const Vu*>(acc + k) + *reinterpret_cast<const Vu*>(r0 + k) * w0;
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
// accumulation, from 0. Four columns run side by side so that their sums overlap in time.
__attribute__((always_inline)) inline void HorizontalPass(const V4* acc, const TapTable& columns,
                                                          float* output, int32_t width) {
  const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  V4u* out = reinterpret_cast<V4u*>(output);
  int32_t j = 0;
  for (; j + 4 <= width; j += 4) {
    const V4* a0 = acc + columns.first[j];
    const V4* a1 = acc + columns.first[j + 1];
    const V4* a2 = acc + columns.first[j + 2];
    const V4* a3 = acc + columns.first[j + 3];
    const float* w0 = columns.weights + columns.offset[j];
    const float* w1 = columns.weights + columns.offset[j + 1];
    const float* w2 = columns.weights + columns.offset[j + 2];
    const float* w3 = columns.weights + columns.offset[j + 3];
    const int32_t n0 = columns.count[j], n1 = columns.count[j + 1];
    const int32_t n2 = columns.count[j + 2], n3 = columns.count[j + 3];
    int32_t m = n0 < n1 ? n0 : n1;
    m = m < n2 ? m : n2;
    m = m < n3 ? m : n3;
    V4 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int32_t k = 0; k < m; ++k) {
      s0 = s0 + a0[k] * w0[k];
      s1 = s1 + a1[k] * w1[k];
      s2 = s2 + a2[k] * w2[k];
      s3 = s3 + a3[k] * w3[k];
    }
    for (int32_t k = m; k < n0; ++k) s0 = s0 + a0[k] * w0[k];
    for (int32_t k = m; k < n1; ++k) s1 = s1 + a1[k] * w1[k];
    for (int32_t k = m; k < n2; ++k) s2 = s2 + a2[k] * w2[k];
    for (int32_t k = m; k < n3; ++k) s3 = s3 + a3[k] * w3[k];
    out[j] = s0;
    out[j + 1] = s1;
    out[j + 2] = s2;
    out[j + 3] = s3;
  }
  for (; j < width; ++j) {
    const V4* a = acc + columns.first[j];
    const float* w = columns.weights + columns.offset[j];
    V4 s = zero;
    for (int32_t k = 0; k < columns.count[j]; ++k) s = s + a[k] * w[k];
    out[j] = s;
  }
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
                                                         const PaddedTaps* padded,
                                                         float* output, int32_t width) {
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

using FilterRowFn = void (*)(const float* const* rows, const float* weights, int32_t taps,
                             float* acc, int64_t n, const TapTable& columns,
                             const PaddedTaps* padded, float* output, int32_t width);

void FilterRowBaseline(const float* const* rows, const float* weights, int32_t taps, float* acc,
                       int64_t n, const TapTable& columns, const PaddedTaps* padded,
                       float* output, int32_t width) {
  VerticalPass<V4>(rows, weights, taps, acc, n);
  HorizontalAny(reinterpret_cast<const V4*>(acc), columns, padded, output, width);
}

#if defined(VANTREL_X86)
// The same operations on eight lanes; no fused multiply-add, so the bits are those of the
// baseline kernels.
__attribute__((target("avx2"))) void FilterRowAVX2(const float* const* rows,
                                                   const float* weights, int32_t taps,
                                                   float* acc, int64_t n,
                                                   const TapTable& columns,
                                                   const PaddedTaps* padded, float* output,
                                                   int32_t width) {
  VerticalPass<V8>(rows, weights, taps, acc, n);
  HorizontalAny(reinterpret_cast<const V4*>(acc), columns, padded, output, width);
}

FilterRowFn ChooseFilterRow() { return UseAVX2() ? &FilterRowAVX2 : &FilterRowBaseline; }
#else
FilterRowFn ChooseFilterRow() { return &FilterRowBaseline; }
#endif

void ResizeRows(int32_t threadIndex, bool, int32_t first, int32_t last, const ResizeJob* job) {
  Resampler& r = job->resamplers[threadIndex];
  const TapTable& rows = *job->rows;
  const TapTable& columns = *job->columns;
  const PLImage& src = *job->source;
  PLImage& dst = *job->destination;
  const int64_t sourceWidth = src.width;
  const int32_t destinationWidth = r.outputLine.width;
  const int32_t ringLength = r.ringLength;
  // Four-channel float rows are lines already: they are read in place and written in place.
  const bool readInPlace = src.pixelType == kPLPixelFloat && src.channels == 4;
  const bool writeInPlace = dst.pixelType == kPLPixelFloat && dst.channels == 4;
  const FilterRowFn filterRow = ChooseFilterRow();
  // Tap rows with a non-zero weight, in ascending source row; the ring holds all of them.
  const float** tapRows = job->tapRows + static_cast<int64_t>(threadIndex) * rows.maxCount;
  float* tapWeights = job->tapWeights + static_cast<int64_t>(threadIndex) * rows.maxCount;

  for (int32_t y = first; y <= last; ++y) {
    const int32_t vFirst = rows.first[y];
    const int32_t vCount = rows.count[y];
    const float* vWeights = rows.weights + rows.offset[y];
    int32_t taps = 0;
    for (int32_t k = 0; k < vCount; ++k) {
      const float w = vWeights[k];
      if (w == 0.0f) continue;
      const int32_t i = vFirst + k;
      if (readInPlace) {
        tapRows[taps] = reinterpret_cast<const float*>(src.PixelAddress(0, i));
      } else {
        Float4Buffer& line = r.ring[i % ringLength];
        if (line.tag != i) {
          line.tag = i;
          job->read(src.PixelAddress(0, i), line.data, sourceWidth);
        }
        tapRows[taps] = line.data;
      }
      tapWeights[taps] = w;
      ++taps;
    }
    uint8_t* target = dst.PixelAddress(r.destinationOffsetX, y + r.destinationOffsetY);
    float* output = writeInPlace ? reinterpret_cast<float*>(target) : r.outputLine.data;
    filterRow(tapRows, tapWeights, taps, r.accumulationLine.data, sourceWidth * 4, columns,
              job->paddedColumns, output, destinationWidth);
    if (!writeInPlace) job->write(r.outputLine.data, target, destinationWidth);
  }
}

bool FitsInt32(int64_t v) { return v >= 0 && v <= INT32_MAX; }

} // namespace

void PLResizeUseBaselineKernels(bool baselineOnly) { gBaselineKernelsOnly = baselineOnly; }

float FilterSupport(int32_t kind) {
  switch (kind) {
  case 1:
    return 1.0f;
  case 2:
  case 3:
  case 4:
  case 6:
    return 2.0f;
  case 5:
    return 3.0f;
  case 8:
    return 1.5f;
  default:
    return 0.0f;
  }
}

float Sinc(float t) {
  const float y = static_cast<float>(static_cast<double>(t) * kPi);
  if (y == 0.0f) return 1.0f;
  return std::sin(y) / y;
}

float FilterWeight(int32_t kind, float x) {
  switch (kind) {
  case 1:
    if (x < 0.0f) {
      const float t = x + 1.0f;
      return t > 0.0f ? t : 0.0f;
    }
    if (x < 1.0f) return 1.0f - x;
    return 0.0f;
  case 2: {
    const float a = static_cast<float>(std::fabs(static_cast<double>(x)));
    if (a <= 1.0f) return 1.5f * a * a * a - 2.5f * a * a + 1.0f;
    if (a < 2.0f) return -4.0f * a - (0.5f * a * a * a - 2.5f * a * a) + 2.0f;
    return 0.0f;
  }
  case 3:
    if (x < -2.0f) return 0.0f;
    if (x < -1.0f) return 0.5f * (x + 1.0f) * (x + 2.0f) * (x + 2.0f);
    if (x < 0.0f) return 1.0f - 2.5f * x * x - 1.5f * x * x * x;
    if (x < 1.0f) return 1.0f - 2.5f * x * x + 1.5f * x * x * x;
    if (x < 2.0f) return -0.5f * (x - 2.0f) * (x - 2.0f) * (x - 1.0f);
    return 0.0f;
  case 4:
    if (x < -2.0f) return 0.0f;
    if (x < -1.0f) return k16_9 - (-k10_3 - (2.0f - x * -k7_3 / 6.0f) * x) * x;
    if (x < 0.0f) return (x * x) * (-2.0f - x * 7.0f / 6.0f) + k8_9;
    if (x < 1.0f) return (x * 7.0f / 6.0f - 2.0f) * (x * x) + k8_9;
    if (x < 2.0f) return ((2.0f - x * k7_3 / 6.0f) * x - k10_3) * x + k16_9;
    return 0.0f;
  case 5: {
    const float a = static_cast<float>(std::fabs(static_cast<double>(x)));
    if (a < 3.0f) return Sinc(a / 3.0f) * Sinc(a);
    return 0.0f;
  }
  case 6:
  case 8:
    return Gaussian(x);
  default: // box, also kind 7 and every unlisted code
    return (x >= -0.5f && x < 0.5f) ? 1.0f : 0.0f;
  }
}

FilterContribution4::FilterContribution4() : first(0), last(0) {
  std::memset(weights, 0, sizeof(weights));
}

FilterContribution::FilterContribution() : first(0), last(0), window(0), count(0) {
  std::memset(weights, 0, sizeof(weights));
}

void ComputeContributions4(float centre, int32_t n, float scale, int32_t kind,
                           FilterContribution4& record) {
  const Window win = ContributionWindow(centre, n, scale, kind);
  if (win.end - win.first > kFilterContributionCapacity) PLThrow(kPLErrInvalid);
  ContributionsCore<4, false>(centre, n, scale, kind, win, &record.weights[0][0], record.first,
                              record.last);
}

void ComputeContributions(float centre, int32_t n, float scale, int32_t kind,
                          FilterContribution& record) {
  const Window win = ContributionWindow(centre, n, scale, kind);
  if (win.end - win.first > kFilterContributionCapacity) PLThrow(kPLErrInvalid);
  std::memset(record.weights, 0, sizeof(record.weights));
  const int64_t window =
      TruncSaturate(centre + win.e + 0.5f) - TruncSaturate(centre - win.e + 0.5f);
  record.window = window > INT32_MAX ? INT32_MAX : window < INT32_MIN ? INT32_MIN
                                                                      : static_cast<int32_t>(window);
  record.count = win.end - win.first;
  ContributionsCore<1, true>(centre, n, scale, kind, win, record.weights, record.first,
                             record.last);
}

int32_t Float4Buffer::allocate(int32_t w, int32_t h) {
  if (data && width == w && height == h) return 0;
  release();
  if (w < 0 || h < 0) return 1;
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 16u + 23u;
  if (bytes > kQVMemMaxAlloc) return 1;
  uint8_t* block = static_cast<uint8_t*>(QVMemTryAlloc(bytes));
  if (!block) return 1;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 8u + 15u) & ~uintptr_t(15);
  data = reinterpret_cast<float*>(aligned);
  std::memcpy(reinterpret_cast<uint8_t*>(data) - 8, &block, sizeof(block));
  width = w;
  height = h;
  owns = 1;
  return 0;
}

void Float4Buffer::release() {
  if (data && owns) {
    void* block;
    std::memcpy(&block, reinterpret_cast<uint8_t*>(data) - 8, sizeof(block));
    QVMemFree(block);
  }
  data = nullptr;
  width = 0;
  height = 0;
  owns = 0;
}

void Float4Buffer::clear() {
  if (data)
    std::memset(data, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * 16u);
}

Transform3x3::Transform3x3() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}

void Resampler::release() {
  outputLine.release();
  accumulationLine.release();
  delete[] ring;
  ring = nullptr;
  ringLength = 0;
  QVMemFree(spareBuffer0);
  QVMemFree(spareBuffer1);
  spareBuffer0 = spareBuffer1 = nullptr;
  if (spareBuffers) {
    for (int32_t i = 0; i < spareBufferCount; ++i) QVMemFree(spareBuffers[i]);
    QVMemFree(spareBuffers);
  }
  spareBuffers = nullptr;
  spareBufferCount = 0;
}

int32_t Resampler::growRing(int32_t length) {
  if (length <= ringLength) return 0;
  const int32_t width = accumulationLine.width;
  try {
    Float4Buffer* lines = new Float4Buffer[static_cast<size_t>(length)];
    for (int32_t i = 0; i < length; ++i) {
      if (lines[i].allocate(width, 1) != 0) {
        delete[] lines;
        return 1;
      }
    }
    delete[] ring;
    ring = lines;
    ringLength = length;
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

int32_t Resampler::setup(int32_t sourceWidth, int32_t sourceHeight, int32_t destWidth,
                         int32_t destHeight, int32_t filterKind, float blur) {
  const float v = static_cast<float>(destHeight) / static_cast<float>(sourceHeight);
  float l = 1.0f / v;
  if (l < 1.0f) l = 1.0f;
  float half = FilterSupport(filterKind) * blur * l;
  if (half < 0.5f) half = 0.5f;
  // The ring never needs more lines than the source has rows (the tags keep any length right).
  const double ceiled = std::ceil(2.0 * static_cast<double>(half));
  int32_t length = ceiled >= static_cast<double>(sourceHeight) || !(ceiled == ceiled)
                       ? sourceHeight
                       : static_cast<int32_t>(ceiled);
  if (length < 1) length = 1;

  release();
  try {
    if (outputLine.allocate(destWidth, 1) != 0 || accumulationLine.allocate(sourceWidth, 1) != 0) {
      release();
      return 1;
    }
    if (growRing(length) != 0) {
      release();
      return 1;
    }
  } catch (PLErr e) {
    release();
    return e;
  }
  kind = filterKind;
  horizontalScale = static_cast<float>(destWidth) / static_cast<float>(sourceWidth);
  verticalScale = v;
  horizontalOffset = 0.5f;
  verticalOffset = 0.5f;
  destinationOffsetX = 0;
  destinationOffsetY = 0;
  destinationWidth = destWidth;
  destinationHeight = destHeight;
  return 0;
}

void ReadRowToFloat4(const PLImage& image, Float4Buffer& line, int64_t y) {
  ReadRowFn read = ReaderFor(image);
  if (!read || !line.data) return;
  read(image.PixelAddress(0, y), line.data, line.width);
}

void WriteFloat4ToRow(const Float4Buffer& line, PLImage& image, int64_t x, int64_t y) {
  WriteRowFn write = WriterFor(image);
  if (!write || !line.data) return;
  write(line.data, image.PixelAddress(x, y), line.width);
}

void PLClearImage(PLImage* image, bool useZeroOperation) {
  if (!image) return;
  if (useZeroOperation) {
    image->ZeroImage();
    return;
  }
  image->MoveToCPU(false);
  // Only the pixels of each row: the padding after the last row of wrapped memory may not exist.
  const size_t bytes = image->width > 0 ? static_cast<size_t>(image->width * image->bytesPerPixel)
                                        : 0;
  for (int64_t y = 0; y < image->height; ++y)
    if (bytes) std::memset(image->PixelAddress(0, y), 0, bytes);
}

namespace {

// Everything of the CPU resize after the preparation, the kind 7 rule and the empty-height test.
// Sets wroteAll when every destination pixel has been written.
int32_t ResizeBody(PLImage& source, PLImage& destination, int32_t kind, float blur,
                   float ratioX, bool& wroteAll) {
  if (source.width <= 0 || source.height <= 0 || destination.width <= 0) return kPLErrIncompatible;
  const ReadRowFn read = ReaderFor(source);
  const WriteRowFn write = WriterFor(destination);
  if (!read || !write || !FitsInt32(source.width) || !FitsInt32(source.height) ||
      !FitsInt32(destination.width) || !FitsInt32(destination.height))
    return kPLErrInvalid;
  const int32_t sw = static_cast<int32_t>(source.width), sh = static_cast<int32_t>(source.height);
  const int32_t dw = static_cast<int32_t>(destination.width);
  const int32_t dh = static_cast<int32_t>(destination.height);
  const bool sameSize = sw == dw && sh == dh;
  if (!sameSize && !(blur > 0.0f && blur <= 3.4028235e38f)) return kPLErrInvalid;

  const int32_t threads = ThreadCountForRows(dh);
  ResamplerArray resamplers(threads);
  for (int32_t t = 0; t < threads; ++t) {
    const int32_t r = resamplers.items[t].setup(sw, sh, dw, dh, kind, blur);
    if (r != 0) return r;
  }
  ResizeJob job{&source, &destination, resamplers.items, read,    write,
                nullptr, nullptr,      nullptr,         nullptr, nullptr};
  if (sameSize) {
    ParallelForRows(threads, dh, &CopyRows, static_cast<const ResizeJob*>(&job));
    wroteAll = true;
    return 0;
  }

  const float ratioY = resamplers.items[0].verticalScale;
  const float invX = 1.0f / ratioX, invY = 1.0f / ratioY;
  TapTable columns, rows;
  columns.Build(dw, sw, ratioX, (invX > 1.0f ? invX : 1.0f) * blur, kind);
  rows.Build(dh, sh, ratioY, (invY > 1.0f ? invY : 1.0f) * blur, kind);
  PaddedTaps padded;
  if (columns.maxCount <= kMaxPaddedTaps) {
    padded.Build(columns, dw, sw);
    // The padding taps' zero pixel sits just past the source width.
    for (int32_t t = 0; t < threads; ++t) {
      Float4Buffer& acc = resamplers.items[t].accumulationLine;
      if (acc.allocate(sw + 1, 1) != 0) return kPLErrMemory;
      for (int c = 0; c < 4; ++c) acc.data[static_cast<int64_t>(sw) * 4 + c] = 0.0f;
    }
    job.paddedColumns = &padded;
  }
  // Every tap row of one output row must be resident in the ring at once (float RGBA sources
  // are read in place and need no ring).
  if (!(source.pixelType == kPLPixelFloat && source.channels == 4))
    for (int32_t t = 0; t < threads; ++t)
      if (resamplers.items[t].growRing(rows.maxCount) != 0) return kPLErrMemory;
  const uint64_t taps = static_cast<uint64_t>(threads) * static_cast<uint64_t>(rows.maxCount);
  QVMemBlock tapScratch(QVMemCheckedSize(taps, sizeof(const float*) + sizeof(float)));
  job.columns = &columns;
  job.rows = &rows;
  job.tapRows = tapScratch.as<const float*>();
  job.tapWeights = reinterpret_cast<float*>(job.tapRows + taps);
  // Nothing in the rows can fail: every allocation is made above.
  ParallelForRows(threads, dh, &ResizeRows, static_cast<const ResizeJob*>(&job));
  wroteAll = true;
  return 0;
}

} // namespace

int32_t PLResizeCPU(PLImage& source, PLImage& destination, int32_t kind, float blur,
                    bool clearFirst) {
  const float ratioX = static_cast<float>(destination.width) / static_cast<float>(source.width);
  source.MoveToCPU(true);
  destination.MoveToCPU(false);
  if (kind == 7) {
    kind = 8;
    blur = 1.0f;
  }
  if (destination.height <= 0) return 0;
  bool wroteAll = false;
  int32_t result;
  try {
    result = ResizeBody(source, destination, kind, blur, ratioX, wroteAll);
  } catch (PLErr e) {
    result = e;
  }
  // The destination is cleared before anything else; a run that wrote every pixel leaves no
  // trace of that clear, so it is made only when the run did not.
  if (clearFirst && !wroteAll) {
    try {
      PLClearImage(&destination, false);
    } catch (PLErr e) {
      if (result == 0) result = e;
    }
  }
  return result;
}

int32_t PLResize(PLImage& source, PLImage& destination, int32_t kind, float blur) {
  switch (OCLDispatch(gOpenCLModeResize)) {
  case OCLPath::CPU:
    return PLResizeCPU(source, destination, kind, blur, true);
  case OCLPath::OpenCL:
    try {
      if ((source.bottomUp != 0) == (destination.bottomUp != 0))
        return PLResizeOCL(source, destination, kind, blur, true);
      return PLResizeOCLAcrossOrientations(source, destination, kind, blur);
    } catch (PLErr e) {
      return e;
    }
  case OCLPath::None:
  default:
    return gOpenCLModeResize;
  }
}
