// What becomes of the forward warp's working and count images: the type conversion into the
// destination, the coverage output, the box reductions of a supersampled working image and the
// accumulation of sub-pixel passes, and the alpha box that bounds both the mesh and a reduction.
#include <cstring>
#include <type_traits>

#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"
#include "warp/forward/ForwardWarp.h"

namespace {

using plpix::ForRowBands;

// f(T{}) for the channel type T of the image; nothing for a type without members (half float),
// where the shared visitor would refuse.
template <class F> void WithType(const PLImage* image, F&& f) {
  if (plpix::IntegerOrFloat(*image)) VisitPixelType(image->pixelType, f);
}

template <class T> T* RowOf(const PLImage* image, int64_t y) {
  return reinterpret_cast<T*>(image->PixelAddress(0, y));
}

// op(d, s) for the first n values of every row of dst (type D) and of the same row of src (type
// S), the rows split over the worker pool.
template <class D, class S, class Op>
void ForEachValue(PLImage* dst, const PLImage* src, int64_t n, Op op) {
  ForRowBands(dst->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      D* d = RowOf<D>(dst, y);
      const S* s = RowOf<const S>(src, y);
      for (int64_t i = 0; i < n; ++i) op(d[i], s[i]);
    }
  });
}

// A value rounded into pixel type T: + 0.5 and truncated, saturating (NaN gives 0), for integer
// types; + 0 for float. In range, the saturation changes nothing; out of range it keeps the
// conversion defined.
template <class T> inline T StoreRounded(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v + 0.0f;
  else
    return plpix::ClampTrunc<T>(v + 0.5f);
}
template <class T> inline T StoreRounded(double v) {
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else {
    constexpr double full = plpix::kFullValue<T>;
    const double r = v + 0.5;
    return r > 0.0 ? (r < full ? static_cast<T>(static_cast<int32_t>(r)) : static_cast<T>(full))
                   : T(0);
  }
}

// ---- the alpha box ------------------------------------------------------------------------------

template <class T> AlphaBox AlphaBoxOf(const PLImage* image) {
  const int32_t w = static_cast<int32_t>(image->width), h = static_cast<int32_t>(image->height);
  auto counts = [](const T* row, int32_t x) {
    return row[4 * static_cast<int64_t>(x) + 3] != T(0);
  };
  auto rowCounts = [&](int32_t y) {
    const T* row = RowOf<const T>(image, y);
    for (int32_t x = 0; x < w; ++x)
      if (counts(row, x)) return true;
    return false;
  };
  int32_t y0 = 0;
  while (y0 < h && !rowCounts(y0)) ++y0;
  if (y0 == h) {
    return {w - 2 > 0 ? w - 2 : 0, w - 1 < 1 ? w - 1 : 1, h - 2 > 0 ? h - 2 : 0,
            h - 1 < 1 ? h - 1 : 1};
  }
  int32_t y1 = h - 1;
  while (!rowCounts(y1)) --y1;
  // Between the first and last counting rows only the columns left of the box found so far and
  // right of it can still widen it.
  int32_t x0 = w, x1 = -1;
  for (int32_t y = y0; y <= y1; ++y) {
    const T* row = RowOf<const T>(image, y);
    for (int32_t x = 0; x < x0; ++x)
      if (counts(row, x)) {
        x0 = x;
        break;
      }
    for (int32_t x = w - 1; x > x1; --x)
      if (counts(row, x)) {
        x1 = x;
        break;
      }
  }
  return {x0 > 0 ? x0 - 1 : 0, x1 + 1 < w ? x1 + 1 : w - 1, y0 > 0 ? y0 - 1 : 0,
          y1 + 1 < h ? y1 + 1 : h - 1};
}

// ---- box reductions -----------------------------------------------------------------------------

template <int N>
inline constexpr float kBoxWeight = N == 2   ? 0.25f
                                    : N == 3 ? 0.11111111f
                                             : 0.0625f;

// Destination pixels x0..x1 of row y from the N x N blocks of the working image.
template <int N, class W, class D>
void ReduceSpan(D* out, const PLImage* work, int32_t y, int32_t x0, int32_t x1) {
  const W* rows[N];
  for (int j = 0; j < N; ++j) rows[j] = RowOf<const W>(work, static_cast<int64_t>(N) * y + j);
  for (int32_t x = x0; x <= x1; ++x) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) {
        const W* p = rows[j] + 4 * (static_cast<int64_t>(N) * x + i);
        for (int c = 0; c < 4; ++c) s[c] = s[c] + static_cast<float>(p[c]);
      }
    D* o = out + 4 * static_cast<int64_t>(x);
    for (int c = 0; c < 4; ++c) {
      const float v = s[c] * kBoxWeight<N>;
      if constexpr (std::is_same_v<D, float>)
        o[c] = v;
      else
        o[c] = plpix::ClampTrunc<D>(v + 0.5f);
    }
  }
}

template <int N> void BoxDownsample(PLImage* dst, const PLImage* work) {
  WithType(work, [&](auto w) {
    using W = decltype(w);
    const AlphaBox box = AlphaBoxOf<W>(work);
    const int32_t x0 = box.xMin / N, x1 = box.xMax / N, y0 = box.yMin / N, y1 = box.yMax / N;
    WithType(dst, [&](auto d) {
      using D = decltype(d);
      if constexpr (std::is_same_v<W, D> || std::is_same_v<W, float>) {
        const int64_t width = dst->width;
        ForRowBands(dst->height, [&](int32_t first, int32_t last) {
          for (int32_t y = first; y <= last; ++y) {
            D* out = RowOf<D>(dst, y);
            if (y < y0 || y > y1 || x0 > x1) {
              std::memset(out, 0, static_cast<size_t>(4 * width) * sizeof(D));
              continue;
            }
            std::memset(out, 0, static_cast<size_t>(4 * x0) * sizeof(D));
            ReduceSpan<N, W, D>(out, work, y, x0, x1);
            std::memset(out + 4 * static_cast<int64_t>(x1 + 1), 0,
                        static_cast<size_t>(4 * (width - 1 - x1)) * sizeof(D));
          }
        });
      }
    });
  });
}

template <int N> void BoxDownsampleCoverage(PLImage* coverage, const PLImage* count) {
  const int64_t width = coverage->width;
  ForRowBands(coverage->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const uint8_t* rows[N];
      for (int j = 0; j < N; ++j)
        rows[j] = RowOf<const uint8_t>(count, static_cast<int64_t>(N) * y + j);
      uint8_t* out = RowOf<uint8_t>(coverage, y);
      for (int64_t x = 0; x < width; ++x) {
        float s = 0.0f;
        for (int j = 0; j < N; ++j)
          for (int i = 0; i < N; ++i) s = s + static_cast<float>(rows[j][N * x + i]);
        const double v =
            N == 2 ? static_cast<double>(s) * 0.25 : static_cast<double>(s * kBoxWeight<N>);
        out[x] = static_cast<uint8_t>(static_cast<int32_t>(v + 0.5));
      }
    }
  });
}

} // namespace

void ConvertImageType(PLImage* destination, const PLImage* working) {
  const int64_t n = destination->width * 4;
  WithType(working, [&](auto w) {
    WithType(destination, [&](auto d) {
      using W = decltype(w);
      using D = decltype(d);
      if constexpr (std::is_same_v<W, D> || std::is_same_v<W, float>)
        ForEachValue<D, W>(destination, working, n,
                           [](D& o, W v) { o = StoreRounded<D>(static_cast<float>(v)); });
    });
  });
}

namespace {

#ifdef PL_HAVE_SSE2
// StoreRounded of the 16 values of four working pixels, all reached, into four destination
// pixels: the same additions, and the clamp as max and min (each gives its second operand, the
// bound, for NaN), then the truncation; the pack cannot saturate what the clamp left in range.
inline void StoreFourRounded(float* out, const float* in) {
  const __m128 zero = _mm_setzero_ps();
  for (int i = 0; i < 16; i += 4) _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(in + i), zero));
}
template <class D> inline __m128i RoundedLanes(const float* in) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 full = _mm_set1_ps(static_cast<float>(plpix::kFullValue<D>));
  const __m128 m = _mm_add_ps(_mm_loadu_ps(in), half);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(m, _mm_setzero_ps()), full));
}
inline void StoreFourRounded(uint8_t* out, const float* in) {
  const __m128i a = _mm_packs_epi32(RoundedLanes<uint8_t>(in), RoundedLanes<uint8_t>(in + 4));
  const __m128i b = _mm_packs_epi32(RoundedLanes<uint8_t>(in + 8), RoundedLanes<uint8_t>(in + 12));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
}
inline void StoreFourRounded(uint16_t* out, const float* in) {
  // 0..65535 moved into the signed range for the saturating pack, and back.
  const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  for (int i = 0; i < 16; i += 8) {
    const __m128i a = _mm_sub_epi32(RoundedLanes<uint16_t>(in + i), bias);
    const __m128i b = _mm_sub_epi32(RoundedLanes<uint16_t>(in + i + 4), bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_xor_si128(_mm_packs_epi32(a, b), flip));
  }
}
#endif

} // namespace

void ConvertReachedPixels(PLImage* destination, const PLImage* working, const PLImage* count) {
  if (working->pixelType != kPLPixelFloat) return;
  const int64_t width = destination->width;
  WithType(destination, [&](auto d) {
    using D = decltype(d);
    const D blank = StoreRounded<D>(0.0f);
    ForRowBands(destination->height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        D* out = RowOf<D>(destination, y);
        const float* in = RowOf<const float>(working, y);
        const uint8_t* reached = RowOf<const uint8_t>(count, y);
        const auto one = [&](int64_t x) {
          D* o = out + 4 * x;
          if (reached[x] != 0) {
            const float* w = in + 4 * x;
            for (int c = 0; c < 4; ++c) o[c] = StoreRounded<D>(w[c]);
          } else {
            for (int c = 0; c < 4; ++c) o[c] = blank;
          }
        };
        int64_t x = 0;
#ifdef PL_HAVE_SSE2
        // Four pixels at a time where all four were reached (unreached ones are not read).
        for (; x + 4 <= width; x += 4) {
          uint32_t four;
          std::memcpy(&four, reached + x, 4);
          if ((four & 0x000000FFu) != 0 && (four & 0x0000FF00u) != 0 && (four & 0x00FF0000u) != 0 &&
              (four & 0xFF000000u) != 0) {
            StoreFourRounded(out + 4 * x, in + 4 * x);
          } else {
            for (int k = 0; k < 4; ++k) one(x + k);
          }
        }
#endif
        for (; x < width; ++x) one(x);
      }
    });
  });
}

void BinarizeCountImage(PLImage* count) {
  ForEachValue<uint8_t, uint8_t>(count, count, count->width,
                                 [](uint8_t& c, uint8_t) { c = c != 0 ? 255 : 0; });
}

void CopyCountToCoverage(PLImage* coverage, const PLImage* count) {
  ForEachValue<uint8_t, uint8_t>(coverage, count, count->width,
                                 [](uint8_t& c, uint8_t v) { c = v; });
}

void BoxDownsampleCoverage2(PLImage* coverage, const PLImage* count) {
  BoxDownsampleCoverage<2>(coverage, count);
}
void BoxDownsampleCoverage3(PLImage* coverage, const PLImage* count) {
  BoxDownsampleCoverage<3>(coverage, count);
}
void BoxDownsampleCoverage4(PLImage* coverage, const PLImage* count) {
  BoxDownsampleCoverage<4>(coverage, count);
}

AlphaBox AlphaBoundingBox(const PLImage* image) {
  AlphaBox box{0, static_cast<int32_t>(image->width) - 1, 0,
               static_cast<int32_t>(image->height) - 1};
  WithType(image, [&](auto t) { box = AlphaBoxOf<decltype(t)>(image); });
  return box;
}

void BoxDownsample2(PLImage* destination, const PLImage* working) {
  BoxDownsample<2>(destination, working);
}
void BoxDownsample3(PLImage* destination, const PLImage* working) {
  BoxDownsample<3>(destination, working);
}
void BoxDownsample4(PLImage* destination, const PLImage* working) {
  BoxDownsample<4>(destination, working);
}

void AccumulateImage(PLImage* accumulator, const PLImage* working) {
  WithType(working, [&](auto w) {
    using W = decltype(w);
    ForEachValue<float, W>(accumulator, working, accumulator->width * 4,
                           [](float& a, W v) { a = a + static_cast<float>(v); });
  });
}

void AccumulateCoverage(PLImage* coverageAccumulator, const PLImage* count) {
  ForEachValue<float, uint8_t>(coverageAccumulator, count, coverageAccumulator->width,
                               [](float& a, uint8_t c) { a = a + static_cast<float>(c); });
}

void ConvertAccumulator(PLImage* destination, const PLImage* accumulator) {
  WithType(destination, [&](auto d) {
    using D = decltype(d);
    ForEachValue<D, float>(destination, accumulator, destination->width * 4,
                           [](D& o, float a) { o = StoreRounded<D>(static_cast<double>(a)); });
  });
}

void ConvertCoverageAccumulator(PLImage* coverage, const PLImage* accumulator) {
  ForEachValue<uint8_t, float>(coverage, accumulator, coverage->width, [](uint8_t& o, float a) {
    o = StoreRounded<uint8_t>(static_cast<double>(a));
  });
}
