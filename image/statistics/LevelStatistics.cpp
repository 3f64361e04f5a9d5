// Channel statistics taken from the levels of 8-bit and 16-bit images (LevelStatistics.h): per-
// level histograms, or plain sums of the levels where the means alone are asked for, turned into
// the exactly rounded sums the float path gives.
//
// Every worker gathers integers only (level counts or sums of levels), so merging the workers'
// parts is exact: the same at any thread count and in every instruction set.
#include <algorithm>
#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ColourStatsRows.h"
#include "ExactSum.h"
#include "LevelStatistics.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"

using namespace plstats;

namespace {

// Adds count x value exactly (value finite or not; count below 2^64).
void AddCountTimes(ExactSum& sum, uint64_t count, double value) {
  if (count == 0) return;
  if (!std::isfinite(value)) {
    sum.Add(value);
    return;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int32_t e = static_cast<int32_t>((bits >> 52) & 0x7ff);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{e != 0} << 52);
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * count;
  const bool negative = (bits >> 63) != 0;
  const int32_t position = e > 0 ? e - 1 : 0;
  const uint64_t low = static_cast<uint64_t>(product), high = static_cast<uint64_t>(product >> 64);
  if (low) sum.AddBits(low, negative, position);
  if (high) sum.AddBits(high, negative, position + 64);
}

// Whether every alpha of an 8-bit row of n pixels is at the full level: the AND of the row's
// words, sixteen bytes at a time, then the alpha bytes of it.
bool RowAlphaFull8(const uint8_t* p, int64_t n) {
  using Words = uint32_t __attribute__((vector_size(16)));
  Words all = ~Words{};
  int64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Words v[4];
    std::memcpy(v, p + 4 * x, sizeof v);
    all &= (v[0] & v[1]) & (v[2] & v[3]);
  }
  uint8_t tail = 0xFF;
  for (; x < n; ++x) tail &= p[4 * x + 3];
  uint8_t bytes[16];
  std::memcpy(bytes, &all, sizeof bytes);
  for (int i = 3; i < 16; i += 4) tail &= bytes[i];
  return tail == 0xFF;
}

// Counts R, G and B of an 8-bit row whose every pixel counts, successive pixels into four copies
// of the histograms (3 x 256 counts each), so that runs of one level (common in real frames) are
// not one chain of stores each waiting on the last.
void CountRow8(const uint8_t* p, int64_t n, uint32_t* h) {
  uint32_t* const c0 = h;
  uint32_t* const c1 = h + 768;
  uint32_t* const c2 = h + 2 * 768;
  uint32_t* const c3 = h + 3 * 768;
  int64_t x = 0;
  for (; x + 4 <= n; x += 4, p += 16) {
    ++c0[p[0]];
    ++c0[256 + p[1]];
    ++c0[512 + p[2]];
    ++c1[p[4]];
    ++c1[256 + p[5]];
    ++c1[512 + p[6]];
    ++c2[p[8]];
    ++c2[256 + p[9]];
    ++c2[512 + p[10]];
    ++c3[p[12]];
    ++c3[256 + p[13]];
    ++c3[512 + p[14]];
  }
  for (; x < n; ++x, p += 4) {
    ++c0[p[0]];
    ++c0[256 + p[1]];
    ++c0[512 + p[2]];
  }
}

// How a worker counts levels: which alphas count (those from firstCounted on), whether the full
// alpha does, and whether the counting stops at the first alpha that is not full.
struct LevelCounting {
  uint32_t firstCounted;
  bool fullCounts;
  bool testAlpha;
};

// 8-bit counts go to four copies of the histograms: CountRow8 takes them in turn, the general
// loop two of them by even and odd column.
template <class T> constexpr size_t kCountCopies = sizeof(T) == 1 ? 4 : 1;
template <class T> constexpr size_t kLevelsOf = sizeof(T) == 1 ? 256 : 65536;

// Counts the counted pixels of a row of n pixels into h; whether every alpha of the row is full.
// A row whose alpha is not full everywhere is left uncounted where the counting stops there.
template <class T> bool CountRow(const T* p, int64_t n, const LevelCounting& how, uint32_t* h) {
  constexpr size_t kLevels = kLevelsOf<T>;
  constexpr T kFull = static_cast<T>(kLevels - 1);
  if constexpr (sizeof(T) == 1) {
    // The row's alphas first (it stays in the cache for the counting): a row at full alpha
    // everywhere, the common frame, is counted without a test a pixel. (16-bit counting waits on
    // the cache for its large histograms, and a second read of the row costs it more than the
    // test.)
    if (RowAlphaFull8(p, n)) {
      if (how.fullCounts) CountRow8(p, n, h);
      return true;
    }
    if (how.testAlpha) return false;
  }
  // Full is every bit set: one AND a pixel, looked at once a row.
  T all = kFull;
  for (int64_t x = 0; x < n; ++x, p += 4) {
    all &= p[3];
    if (p[3] < how.firstCounted) continue;
    uint32_t* c = h + (kCountCopies<T> > 1 ? static_cast<size_t>(x & 1) * 3 * kLevels : 0);
    ++c[p[0]];
    ++c[kLevels + p[1]];
    ++c[2 * kLevels + p[2]];
  }
  return all == kFull;
}

// Rows y0 .. y1 counted into h. False where the counting stops: testing alpha, at a row whose
// alpha is not full everywhere, here or (notFull) in another worker.
template <class T>
bool CountRows(const PLImage& image, int64_t y0, int64_t y1, const LevelCounting& how, uint32_t* h,
               std::atomic<bool>& notFull) {
  for (int64_t y = y0; y <= y1; ++y) {
    if (how.testAlpha && notFull.load(std::memory_order_relaxed)) return false;
    const T* p = reinterpret_cast<const T*>(image.RawPixelAddress(0, y));
    if (!CountRow<T>(p, image.width, how, h) && how.testAlpha) {
      notFull.store(true, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

// The workers for the level histograms of an image: a worker's 16-bit histograms (768 KB) are
// cleared and added up once per worker, so only as many workers as have several times that many
// pixels each.
template <class T> int32_t HistogramWorkers(const PLImage& image, int32_t rowCount) {
  int32_t n = ThreadCountForRows(rowCount);
  if constexpr (sizeof(T) == 2) {
    const int64_t enough = image.width * rowCount / static_cast<int64_t>(6 * kLevelsOf<T>);
    n = static_cast<int32_t>(enough < 1 ? 1 : enough < n ? enough : n);
  }
  return n;
}

// The level counts of R, G and B (3 x levels) as the workers left them: each worker's last batch
// where it kept it (kCountCopies<T> copies of 3 x levels 32-bit counts), and the batches spilled
// on the way in one sum. They are added up 256 levels at a time where they are read, not into
// totals of their own: at 16-bit those were a 1.5 MB block, which made a first render bring a
// chunk of working memory in.
template <class T> struct LevelCounts {
  static constexpr size_t kPer = kCountCopies<T> * 3 * kLevelsOf<T>;
  QVWorkingBlock local;
  std::vector<uint8_t> kept;
  QVMemVector<uint64_t> spilled;

  // The counts of the 256 values from begin on (a multiple of 256 below 3 x levels).
  void Block(size_t begin, uint64_t (&out)[256]) const {
    for (size_t j = 0; j < 256; ++j) out[j] = spilled.empty() ? 0 : spilled[begin + j];
    const uint32_t* all = local.as<const uint32_t>();
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!kept[i]) continue;
      for (size_t copy = 0; copy < kCountCopies<T>; ++copy) {
        const uint32_t* c = all + i * kPer + copy * 3 * kLevelsOf<T> + begin;
        for (size_t j = 0; j < 256; ++j) out[j] += c[j];
      }
    }
  }
};

// Level histograms of R, G and B over the counted pixels, on the worker pool. Workers count in 32
// bits over batches of rows below 2^32 pixels; each keeps its last batch for the adding up,
// earlier ones go to a spill under a lock: integer additions, so the sums do not depend on the
// split. 8-bit counts (12 KB a worker) are held on each worker's stack and every batch goes to
// the spill: in a block of their own they were the only take of the working memory in an 8-bit
// frame's statistics, and a first render brought a whole chunk in for it.
// With alphaFull, also whether every alpha is at the full level, from the same reads; once one
// is not, the workers stop and the counts are not to be used.
template <class T>
LevelCounts<T> LevelHistograms(const PLImage& image, int32_t firstCounted, bool* alphaFull) {
  if (alphaFull) *alphaFull = true;
  constexpr size_t kLevels = kLevelsOf<T>;
  LevelCounts<T> counts;
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return counts;
  const int32_t n = HistogramWorkers<T>(image, rowCount);
  constexpr size_t per = LevelCounts<T>::kPer;
  constexpr bool kOnStack = sizeof(T) == 1;
  // Cleared by each batch.
  if constexpr (!kOnStack)
    counts.local =
        QVWorkingBlock(QVMemCheckedSize(static_cast<uint64_t>(n) * per, sizeof(uint32_t)));
  uint32_t* local = counts.local.template as<uint32_t>();
  const int64_t w = image.width;
  const int64_t perBatch = (int64_t{0xffffffff} / w) > 0 ? int64_t{0xffffffff} / w : 1;
  const LevelCounting how{static_cast<uint32_t>(firstCounted), firstCounted < int32_t{kLevels},
                          alphaFull != nullptr};
  std::mutex lock;
  std::atomic<bool> notFull{false};
  std::vector<uint8_t>& kept = counts.kept;
  kept.assign(static_cast<size_t>(n), 0);
  QVMemVector<uint64_t>& spilled = counts.spilled;
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    alignas(64) uint32_t onStack[kOnStack ? per : 1];
    uint32_t* h = kOnStack ? onStack : &local[static_cast<size_t>(i) * per];
    for (int64_t y0 = first; y0 <= last; y0 += perBatch) {
      const int64_t y1 = y0 + perBatch - 1 < last ? y0 + perBatch - 1 : last;
      std::memset(h, 0, per * sizeof(uint32_t));
      if (!CountRows<T>(image, y0, y1, how, h, notFull)) return;
      // A worker's last batch stays where it is, for the adding up.
      if (y1 == last && !kOnStack) {
        kept[static_cast<size_t>(i)] = 1;
        break;
      }
      std::lock_guard<std::mutex> guard(lock);
      if (spilled.empty()) spilled.assign(3 * kLevels, 0);
      for (size_t copy = 0; copy < kCountCopies<T>; ++copy)
        for (size_t j = 0; j < 3 * kLevels; ++j) spilled[j] += h[copy * 3 * kLevels + j];
    }
  });
  if (alphaFull) *alphaFull = !notFull.load();
  return counts;
}

// ---- the means of 8-bit levels without histograms -----------------------------------------------
//
// With scale = m 2^q (m an integer of 24 bits), a level l stands for value(l) = float(scale l),
// and value(l) - l scale is a whole multiple E(l) of 2^q (value(l) is at least scale, so its
// last place is at least 2^q) no larger than 2^7 in magnitude for 8-bit levels, 2^15 for 16-bit
// ones (the rounding of a product below 2^8 or 2^16 scale). A channel's sum of counted values is
// then exactly (m S + E) 2^q, with S the sum of its levels and E the sum of their E(l): two
// integer sums, with no histogram and no scattered stores. 8-bit rows take them by sums of whole
// registers (the E(l) looked up by byte permutes), 16-bit rows the same way with E(l) worked out
// in each lane, or by a plain loop over a table of E(l) where the processor has no wide kernel.

// E(l) of every one of `levels` levels (into errors, where not null), or false when scale is not
// a normal float (or an E(l) is not the whole number it should be).
bool LevelErrors(float scale, int32_t levels, int32_t* errors, int64_t* mantissa,
                 int32_t* exponent) {
  if (!(std::isnormal(scale) && scale > 0.0f)) return false;
  int e = 0;
  const double f = std::frexp(static_cast<double>(scale), &e);
  *mantissa = static_cast<int64_t>(std::ldexp(f, 24));
  *exponent = e - 24;
  // 2^-q: a normal float's q lies within -149 .. 104, so the power is a normal double. Scaling
  // by it is exact here (each difference below is a whole multiple of 2^q), as ldexp would be,
  // without a library call a level: a 16-bit frame's table is made on one thread every call.
  const double unscale = std::ldexp(1.0, -*exponent);
  for (int32_t l = 0; l < levels; ++l) {
    const double value = static_cast<double>(scale * static_cast<float>(l));
    // Both exact: a product of 16 and 24 bits, and a difference of two multiples of 2^q below
    // 2^(q + 41).
    const double error = (value - static_cast<double>(l) * static_cast<double>(scale)) * unscale;
    // Within the range, a whole number is one that survives the trip through an integer.
    if (!(std::fabs(error) <= 32768.0)) return false;
    const int32_t whole = static_cast<int32_t>(error);
    if (static_cast<double>(whole) != error) return false;
    if (errors) errors[l] = whole;
  }
  return true;
}

struct LevelSums {
  uint64_t levels[3] = {0, 0, 0};
  int64_t errors[3] = {0, 0, 0};
  int64_t count = 0;

  LevelSums& operator+=(const LevelSums& o) {
    for (int c = 0; c < 3; ++c) {
      levels[c] += o.levels[c];
      errors[c] += o.errors[c];
    }
    count += o.count;
    return *this;
  }
};

#if defined(__x86_64__)
// The 32-bit sums of SumLevelRowWide into the row's, and cleared.
PL_TARGET_AVX512_VBMI inline void FoldLevelSums(__m512i (&d)[6], uint64_t levels[3],
                                                uint64_t errors[3]) {
  for (int c = 0; c < 3; ++c) {
    alignas(64) uint32_t a[16], b[16];
    _mm512_store_si512(a, d[c]);
    _mm512_store_si512(b, d[3 + c]);
    for (int j = 0; j < 16; ++j) {
      levels[c] += a[j];
      errors[c] += b[j];
    }
    d[c] = d[3 + c] = _mm512_setzero_si512();
  }
}

// Adds the levels and the biased E(l) of a row's R, G and B to l (64 bytes a step; the row's end
// through masked loads, the missing bytes adding nothing), and returns whether every alpha of
// the row is full. The row's sums are the caller's to keep or drop.
//
// The bytes add into 16-bit lanes, even bytes (R, B) and odd ones (G, alpha) apart: two adds a
// register where byte sums of each channel took six (a byte sum per channel and register was
// the kernel's whole cost). A lane takes at most 255 a step, so a block of 256 steps cannot
// overflow it; each block's lanes then go into 32-bit ones, which take 65536 blocks.
PL_TARGET_AVX512_VBMI bool SumLevelRowWide(const uint8_t* p, int64_t n, const uint8_t* biased,
                                           uint64_t levels[3], uint64_t errors[3]) {
  const __m512i t0 = _mm512_loadu_si512(biased), t1 = _mm512_loadu_si512(biased + 64),
                t2 = _mm512_loadu_si512(biased + 128), t3 = _mm512_loadu_si512(biased + 192);
  const __m512i lowByte = _mm512_set1_epi16(0xFF), lowWord = _mm512_set1_epi32(0xFFFF);
  const __m512i zero = _mm512_setzero_si512();
  // 32-bit sums: levels of R, G, B, then errors of R, G, B.
  __m512i d[6] = {zero, zero, zero, zero, zero, zero};
  __m512i all = _mm512_set1_epi32(-1);
  const int64_t bytes = 4 * n;
  constexpr int64_t kBlock = 64 * 256;
  int64_t x = 0, blocks = 0;
  while (x < bytes) {
    __m512i levelEven = zero, levelOdd = zero, errorEven = zero, errorOdd = zero;
    const int64_t blockEnd = x + kBlock < bytes ? x + kBlock : bytes;
    for (; x < blockEnd; x += 64) {
      __m512i v, e;
      if (x + 64 <= bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(p + x) + 2048, _MM_HINT_T0);
        v = _mm512_loadu_si512(p + x);
        all = _mm512_and_si512(all, v);
        e = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                   _mm512_permutex2var_epi8(t2, v, t3));
      } else {
        const __mmask64 k = (uint64_t{1} << (bytes - x)) - 1; // fewer than 64 bytes
        v = _mm512_maskz_loadu_epi8(k, p + x);
        all = _mm512_and_si512(all, _mm512_mask_loadu_epi8(_mm512_set1_epi32(-1), k, p + x));
        e = _mm512_maskz_mov_epi8(k, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v),
                                                            _mm512_permutex2var_epi8(t0, v, t1),
                                                            _mm512_permutex2var_epi8(t2, v, t3)));
      }
      levelEven = _mm512_add_epi16(levelEven, _mm512_and_si512(v, lowByte));
      levelOdd = _mm512_add_epi16(levelOdd, _mm512_srli_epi16(v, 8));
      errorEven = _mm512_add_epi16(errorEven, _mm512_and_si512(e, lowByte));
      errorOdd = _mm512_add_epi16(errorOdd, _mm512_srli_epi16(e, 8));
    }
    // In each 32-bit lane: R (low) and B (high) in the even sums, G (low) in the odd ones. (The
    // zero-masked shift, all lanes kept: the plain one leaves GCC 12 warning of an undefined
    // operand.)
    d[0] = _mm512_add_epi32(d[0], _mm512_and_si512(levelEven, lowWord));
    d[1] = _mm512_add_epi32(d[1], _mm512_and_si512(levelOdd, lowWord));
    d[2] = _mm512_add_epi32(d[2], _mm512_maskz_srli_epi32(0xFFFF, levelEven, 16));
    d[3] = _mm512_add_epi32(d[3], _mm512_and_si512(errorEven, lowWord));
    d[4] = _mm512_add_epi32(d[4], _mm512_and_si512(errorOdd, lowWord));
    d[5] = _mm512_add_epi32(d[5], _mm512_maskz_srli_epi32(0xFFFF, errorEven, 16));
    if (++blocks == 65536) {
      FoldLevelSums(d, levels, errors);
      blocks = 0;
    }
  }
  FoldLevelSums(d, levels, errors);
  // Every alpha byte (the top byte of each pixel) full.
  return _mm512_cmpneq_epi32_mask(_mm512_or_si512(all, _mm512_set1_epi32(0x00FFFFFF)),
                                  _mm512_set1_epi32(-1)) == 0;
}
// The 32-bit sums of SumLevelRow16Wide into the row's, and cleared: in the even sums R and B
// take turns by 32-bit lane, in the odd ones G and alpha.
PL_TARGET_AVX512 inline void FoldLevelSums16(__m512i (&d)[4], uint64_t levels[3],
                                             int64_t errors[3]) {
  alignas(64) uint32_t l[2][16];
  alignas(64) int32_t e[2][16];
  for (int h = 0; h < 2; ++h) {
    _mm512_store_si512(l[h], d[h]);
    _mm512_store_si512(e[h], d[2 + h]);
    d[h] = d[2 + h] = _mm512_setzero_si512();
  }
  for (int j = 0; j < 16; j += 2) {
    levels[0] += l[0][j];
    levels[1] += l[1][j];
    levels[2] += l[0][j + 1];
    // The kernel sums the products' roundings the other way round.
    errors[0] -= e[0][j];
    errors[1] -= e[1][j];
    errors[2] -= e[0][j + 1];
  }
}

// The 16-bit rows' SumLevelRowWide: the levels and their E(l) of a row's R, G and B added to
// levels and errors, and whether every alpha of the row is full. E(l) is worked out in each
// lane instead of looked up (a table of 65536 levels scattered the loads): with the level l and
// the scale's mantissa m exact floats, float(m l) is value(l) / 2^q (the same rounding, 2^q
// apart, as both are normal), and the fused m l - float(m l) is -E(l) exactly (the rounding
// error of a float product is a float). A 32-bit lane takes a level below 2^16 and an E(l)
// within 2^15 a step: blocks of 32768 steps cannot overflow it.
PL_TARGET_AVX512 bool SumLevelRow16Wide(const uint16_t* p, int64_t n, float mantissa,
                                        uint64_t levels[3], int64_t errors[3]) {
  const __m512 m = _mm512_set1_ps(mantissa);
  const __m512i lowWord = _mm512_set1_epi32(0xFFFF);
  const __m512i zero = _mm512_setzero_si512();
  // Levels of the even words (R, B), of the odd ones (G, alpha), then their -E(l).
  __m512i d[4] = {zero, zero, zero, zero};
  __m512i all = _mm512_set1_epi32(-1);
  const int64_t words = 4 * n;
  constexpr int64_t kBlock = 32 * 32768;
  int64_t x = 0;
  while (x < words) {
    const int64_t blockEnd = x + kBlock < words ? x + kBlock : words;
    for (; x < blockEnd; x += 32) {
      __m512i v;
      if (x + 32 <= words) {
        _mm_prefetch(reinterpret_cast<const char*>(p + x) + 2048, _MM_HINT_T0);
        v = _mm512_loadu_si512(p + x);
        all = _mm512_and_si512(all, v);
      } else {
        const __mmask32 k = (uint32_t{1} << (words - x)) - 1; // fewer than 32 words
        v = _mm512_maskz_loadu_epi16(k, p + x);
        all = _mm512_and_si512(all, _mm512_mask_loadu_epi16(_mm512_set1_epi32(-1), k, p + x));
      }
      const __m512i even = _mm512_and_si512(v, lowWord);
      const __m512i odd = _mm512_maskz_srli_epi32(0xFFFF, v, 16);
      d[0] = _mm512_add_epi32(d[0], even);
      d[1] = _mm512_add_epi32(d[1], odd);
      // (The zero-masked forms of the conversions, all lanes kept: the plain ones leave GCC 12
      // warning of an undefined operand.)
      const __m512 fe = _mm512_maskz_cvtepi32_ps(0xFFFF, even);
      const __m512 fo = _mm512_maskz_cvtepi32_ps(0xFFFF, odd);
      const __m512 pe = _mm512_mul_ps(fe, m), po = _mm512_mul_ps(fo, m);
      d[2] = _mm512_add_epi32(d[2], _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_fmsub_ps(fe, m, pe)));
      d[3] = _mm512_add_epi32(d[3], _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_fmsub_ps(fo, m, po)));
    }
    FoldLevelSums16(d, levels, errors);
  }
  // Every alpha word (the fourth of each pixel) full.
  return _mm512_cmpneq_epi16_mask(_mm512_or_si512(all, _mm512_set1_epi64(0x0000FFFFFFFFFFFF)),
                                  _mm512_set1_epi32(-1)) == 0;
}
bool LevelSumsWide() {
  return PLCpuHas(PLCpuFeature::AVX512VBMI) &&
         PLKernelLevel(PLKernelFamily::LevelSums) >= kPLSimdAVX512 &&
         PLKernelLevel(PLKernelFamily::LevelMeansFromSums) >= kPLSimdBaseline;
}

bool LevelSums16Wide() { return PLKernelLevel(PLKernelFamily::LevelSums) >= kPLSimdAVX512; }
#else
bool LevelSumsWide() { return false; }
bool SumLevelRowWide(const uint8_t*, int64_t, const uint8_t*, uint64_t*, uint64_t*) {
  return false;
}
bool LevelSums16Wide() { return false; }
bool SumLevelRow16Wide(const uint16_t*, int64_t, float, uint64_t*, int64_t*) { return false; }
#endif

// Level sums over the image's rows on the pool, one part a thread added in thread order;
// sumRows(part, first, last, notFull) sets notFull and stops where alphaFull asks it to and an
// alpha is not full.
template <class SumRows>
LevelSums SumLevelParts(const PLImage& image, bool* alphaFull, SumRows&& sumRows) {
  if (alphaFull) *alphaFull = true;
  LevelSums total;
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return total;
  const int32_t n = ThreadCountForRows(rowCount);
  std::vector<LevelSums> parts(static_cast<size_t>(n));
  std::atomic<bool> notFull{false};
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    sumRows(parts[static_cast<size_t>(i)], first, last, notFull);
  });
  for (const LevelSums& part : parts) total += part;
  if (alphaFull) *alphaFull = !notFull.load();
  return total;
}

// The counted pixels' level sums of an 8-bit image on the pool: rows whose alphas are all full
// through the wide kernel, the others pixel by pixel with the alpha test. With alphaFull, stops
// at the first alpha that is not full (the sums are then not to be used).
LevelSums SumLevels8(const PLImage& image, const uint8_t* biased, int32_t firstCounted,
                     bool* alphaFull) {
  const int64_t w = image.width;
  const bool fullCounts = firstCounted <= 255;
  return SumLevelParts(
      image, alphaFull,
      [&](LevelSums& part, int32_t first, int32_t last, std::atomic<bool>& notFull) {
        for (int64_t y = first; y <= last; ++y) {
          if (alphaFull && notFull.load(std::memory_order_relaxed)) return;
          const uint8_t* p = image.RawPixelAddress(0, y);
          uint64_t levels[3] = {0, 0, 0}, errors[3] = {0, 0, 0};
          if (SumLevelRowWide(p, w, biased, levels, errors)) {
            if (!fullCounts) continue;
            for (int c = 0; c < 3; ++c) {
              part.levels[c] += levels[c];
              part.errors[c] += static_cast<int64_t>(errors[c]) - 128 * w;
            }
            part.count += w;
            continue;
          }
          if (alphaFull) {
            notFull.store(true, std::memory_order_relaxed);
            return;
          }
          for (int64_t x = 0; x < w; ++x, p += 4) {
            if (p[3] < firstCounted) continue;
            for (int c = 0; c < 3; ++c) {
              part.levels[c] += p[c];
              part.errors[c] += static_cast<int64_t>(biased[p[c]]) - 128;
            }
            ++part.count;
          }
        }
      });
}

// E(l) of every level for one scale, as LevelErrors gives them (valid: what it returned), or
// what LevelErrors returned alone (errors empty).
struct LevelErrorTable {
  float scale = 0.0f;
  bool valid = false;
  int64_t mantissa = 0;
  int32_t exponent = 0;
  std::vector<int32_t> errors;
};

// The table of the last scale asked for at T's level count, kept for the next call: every frame
// of a depth has one scale, and the 65536 16-bit levels worked out on one thread were a serial
// stretch of each measurement. Without withErrors the E(l) may be left out: the wide 16-bit
// kernel works them out in its lanes, and their 256 KB table is then made only for a frame
// with a row it must sum pixel by pixel (a first render brought it in fresh).
template <class T>
std::shared_ptr<const LevelErrorTable> CachedLevelErrors(float scale, bool withErrors) {
  constexpr int32_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  static std::mutex lock;
  static std::shared_ptr<const LevelErrorTable> last;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (last && std::bit_cast<uint32_t>(last->scale) == std::bit_cast<uint32_t>(scale) &&
        (!withErrors || !last->valid || !last->errors.empty()))
      return last;
  }
  auto table = std::make_shared<LevelErrorTable>();
  table->scale = scale;
  if (withErrors) table->errors.resize(kLevels);
  table->valid = LevelErrors(scale, kLevels, withErrors ? table->errors.data() : nullptr,
                             &table->mantissa, &table->exponent);
  std::lock_guard<std::mutex> guard(lock);
  last = table;
  return table;
}

// The counted pixels' level sums of a 16-bit image on the pool: rows whose alphas are all full
// through the wide kernel where the processor has it (mantissa: the scale's m, as a float), the
// others pixel by pixel (table: the scale's, its E(l) taken where a row needs them and it has
// none). With alphaFull, stops at the first row holding an alpha that is not full.
LevelSums SumLevels16(const PLImage& image, const std::shared_ptr<const LevelErrorTable>& table,
                      int32_t firstCounted, bool* alphaFull) {
  const int64_t w = image.width;
  const bool wide = LevelSums16Wide();
  const bool fullCounts = firstCounted <= 65535;
  const float mantissa = static_cast<float>(table->mantissa);
  return SumLevelParts(
      image, alphaFull,
      [&](LevelSums& part, int32_t first, int32_t last, std::atomic<bool>& notFull) {
        std::shared_ptr<const LevelErrorTable> held = table;
        // In registers: the part is written once.
        uint64_t l0 = 0, l1 = 0, l2 = 0;
        int64_t e0 = 0, e1 = 0, e2 = 0, count = 0;
        for (int64_t y = first; y <= last; ++y) {
          if (alphaFull && notFull.load(std::memory_order_relaxed)) break;
          const uint16_t* p = reinterpret_cast<const uint16_t*>(image.RawPixelAddress(0, y));
          if (wide) {
            uint64_t levels[3] = {0, 0, 0};
            int64_t rowErrors[3] = {0, 0, 0};
            if (SumLevelRow16Wide(p, w, mantissa, levels, rowErrors)) {
              if (!fullCounts) continue;
              l0 += levels[0];
              l1 += levels[1];
              l2 += levels[2];
              e0 += rowErrors[0];
              e1 += rowErrors[1];
              e2 += rowErrors[2];
              count += w;
              continue;
            }
            if (alphaFull) {
              notFull.store(true, std::memory_order_relaxed);
              break;
            }
          }
          if (held->errors.empty()) held = CachedLevelErrors<uint16_t>(table->scale, true);
          const int32_t* errors = held->errors.data();
          uint16_t all = 0xFFFF;
          for (int64_t x = 0; x < w; ++x, p += 4) {
            all &= p[3];
            if (p[3] < firstCounted) continue;
            l0 += p[0];
            l1 += p[1];
            l2 += p[2];
            e0 += errors[p[0]];
            e1 += errors[p[1]];
            e2 += errors[p[2]];
            ++count;
          }
          if (alphaFull && all != 0xFFFF) {
            notFull.store(true, std::memory_order_relaxed);
            break;
          }
        }
        part.levels[0] = l0;
        part.levels[1] = l1;
        part.levels[2] = l2;
        part.errors[0] = e0;
        part.errors[1] = e1;
        part.errors[2] = e2;
        part.count = count;
      });
}

// The float value a level becomes, as the converting copy computes it.
inline float ValueOf(float scale, size_t level) { return scale * static_cast<float>(level); }

// The first level below levels whose alpha counts (threshold <= value(l); levels where none
// does): value(l) never falls as l grows (scale above 0), so the counted levels are those from
// it on, found by halving. A bound rather than a table a level: the 16-bit table was a block of
// the working memory, for which a first render brought a whole chunk in.
int32_t FirstCountedLevel(float scale, float threshold, int32_t levels) {
  int32_t first = 0, end = levels;
  while (first < end) {
    const int32_t mid = first + (end - first) / 2;
    if (threshold <= ValueOf(scale, static_cast<size_t>(mid))) {
      end = mid;
    } else {
      first = mid + 1;
    }
  }
  return first;
}

template <class T>
bool LevelMeans(const PLImage& image, float scale, float threshold, bool* alphaFull,
                LevelStatistics& r) {
  constexpr int32_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  const bool fromSums = PLKernelLevel(PLKernelFamily::LevelMeansFromSums) >= kPLSimdBaseline;
  if (sizeof(T) == 1 ? !LevelSumsWide() : !fromSums) return false;
  const std::shared_ptr<const LevelErrorTable> table =
      CachedLevelErrors<T>(scale, sizeof(T) == 1 || !LevelSums16Wide());
  if (!table->valid) return false;
  const std::vector<int32_t>& errors = table->errors;
  const int64_t mantissa = table->mantissa;
  const int32_t exponent = table->exponent;
  const int32_t firstCounted = FirstCountedLevel(scale, threshold, kLevels);
  LevelSums sums;
  if constexpr (sizeof(T) == 1) {
    uint8_t biased[256];
    for (int32_t l = 0; l < 256; ++l) {
      if (errors[l] < -128 || errors[l] > 127) return false;
      biased[l] = static_cast<uint8_t>(errors[l] + 128);
    }
    sums = SumLevels8(image, biased, firstCounted, alphaFull);
  } else {
    sums = SumLevels16(image, table, firstCounted, alphaFull);
  }
  if (alphaFull && !*alphaFull) return true;
  for (int k = 0; k < 3; ++k) {
    ExactSum sum;
    // m S in two parts, each product within 63 bits.
    const uint64_t levels = sums.levels[k];
    sum.AddScaled(mantissa * static_cast<int64_t>(levels >> 24), exponent + 24);
    sum.AddScaled(mantissa * static_cast<int64_t>(levels & 0xFFFFFF), exponent);
    sum.AddScaled(sums.errors[k], exponent);
    r.count[k] = sums.count;
    r.sum[k] = sum.Round();
    r.means[k] = MeanOfChannel(r.sum[k], r.count[k]);
  }
  return true;
}

template <class T>
LevelStatistics LevelStatisticsOf(const PLImage& image, float scale, float threshold,
                                  bool withDeviations, bool* alphaFull) {
  if (!withDeviations) {
    LevelStatistics r;
    if (LevelMeans<T>(image, scale, threshold, alphaFull, r)) return r;
  }
  constexpr size_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  const LevelCounts<T> counts =
      LevelHistograms<T>(image, FirstCountedLevel(scale, threshold, int32_t{kLevels}), alphaFull);
  LevelStatistics r;
  if (alphaFull && !*alphaFull) return r;
  // The per-level sums over blocks of levels, on the pool for 16-bit levels (one thread going
  // through 3 x 65536 levels twice was a long serial stretch of every frame): exact sums, so
  // merging the blocks' parts gives the very same totals.
  struct Part {
    ExactSum sum[3];
    uint64_t count[3] = {0, 0, 0};
  };
  constexpr int32_t kBlocks = static_cast<int32_t>(kLevels / 256);
  const int32_t n = kBlocks > 1 ? ThreadCountForItems(kBlocks) : 1;
  std::vector<Part> parts(static_cast<size_t>(n));
  auto merged = [&](int k) {
    ExactSum total = parts[0].sum[k];
    for (size_t i = 1; i < parts.size(); ++i) total.Merge(parts[i].sum[k]);
    return total;
  };
  ParallelForRows(n, kBlocks, [&](int32_t i, bool, int32_t first, int32_t last) {
    Part& part = parts[static_cast<size_t>(i)];
    uint64_t c[256];
    for (int k = 0; k < 3; ++k)
      for (size_t block = static_cast<size_t>(first); block <= static_cast<size_t>(last); ++block) {
        counts.Block(k * kLevels + block * 256, c);
        for (size_t j = 0; j < 256; ++j) {
          part.count[k] += c[j];
          AddCountTimes(part.sum[k], c[j], static_cast<double>(ValueOf(scale, block * 256 + j)));
        }
      }
  });
  double mean[3];
  for (int k = 0; k < 3; ++k) {
    uint64_t count = 0;
    for (const Part& part : parts) count += part.count[k];
    r.count[k] = static_cast<int64_t>(count);
    r.sum[k] = merged(k).Round();
    r.means[k] = MeanOfChannel(r.sum[k], r.count[k]);
    mean[k] = DeviationMean(r.sum[k], r.count[k]);
  }
  if (!withDeviations) return r;
  for (Part& part : parts) part = Part{};
  ParallelForRows(n, kBlocks, [&](int32_t i, bool, int32_t first, int32_t last) {
    Part& part = parts[static_cast<size_t>(i)];
    uint64_t c[256];
    for (int k = 0; k < 3; ++k)
      for (size_t block = static_cast<size_t>(first); block <= static_cast<size_t>(last); ++block) {
        counts.Block(k * kLevels + block * 256, c);
        for (size_t j = 0; j < 256; ++j) {
          if (!c[j]) continue;
          const double d = static_cast<double>(ValueOf(scale, block * 256 + j)) - mean[k];
          AddCountTimes(part.sum[k], c[j], d * d);
        }
      }
  });
  for (int k = 0; k < 3; ++k) {
    r.squaredDistances[k] = merged(k).Round();
    r.deviationMeans[k] = static_cast<float>(mean[k]);
    r.deviations[k] = DeviationOf(r.squaredDistances[k], r.count[k]);
  }
  return r;
}

} // namespace

namespace plstats {

LevelStatistics MeasureLevels(PLImage* image, float scale, float threshold, bool withDeviations,
                              bool* alphaFull) {
  PLImage& im = plpix::Need(image);
  if ((im.pixelType != kPLPixel8 && im.pixelType != kPLPixel16) || im.channels != 4 ||
      !std::isfinite(scale) || !(scale > 0.0f))
    PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  try {
    return im.pixelType == kPLPixel8
               ? LevelStatisticsOf<uint8_t>(im, scale, threshold, withDeviations, alphaFull)
               : LevelStatisticsOf<uint16_t>(im, scale, threshold, withDeviations, alphaFull);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

} // namespace plstats
