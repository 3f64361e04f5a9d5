#pragma once
// Line workers of the separable convolution (used by Convolution.cpp only).
//
// Every output lane follows the order of operations in Convolution.h exactly; the workers only
// choose which lanes are computed together. A row is staged whole in the line scratch (with its
// margins) before any output is written. A chunk of columns is walked in blocks of neighbouring
// columns: a ring of the 2n - 1 source rows around the current output row holds the block's
// samples, so that each source row is read as one contiguous run and the column pass runs
// through memory row by row, also in place (a row is overwritten only after the ring holds it).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Convolution.h"

// The eight-lane vectors never cross a call boundary (every helper is inline), so the ABI note
// about passing them without AVX does not apply. Templates are instantiated at the end of the
// including file, so the note stays off for the rest of it.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace plconv {

struct PassContext {
  const uint8_t* srcBase = nullptr; // memory row 0 of the source
  int64_t srcStep = 0;              // positive distance between source memory rows
  uint8_t* dstBase = nullptr;       // destination row that receives source memory row 0
  int64_t dstStep = 0;              // signed distance to the next such row
  int64_t width = 0;
  int64_t height = 0;
  int32_t channels = 0;
  int32_t pixelType = 0;
  const float* taps = nullptr;
  const Kernel1D4* taps4 = nullptr;
  int32_t count = 0;
  int32_t edgeMode = 0;
  std::atomic<int32_t>* error = nullptr;
};

typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));

inline V8 Load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store8(float* p, V8 v) { std::memcpy(p, &v, sizeof v); }
inline V8 Splat8(float w) { return V8{w, w, w, w, w, w, w, w}; }

// Pixel values to float and back. Integer results: add 0.5, truncate, clamp to the type's range
// (clamping first in float is the same and keeps the conversion defined).
template <class T> inline V8 LoadPixels8(const T* p);
template <> inline V8 LoadPixels8<uint8_t>(const uint8_t* p) {
  U8x8 u;
  std::memcpy(&u, p, sizeof u);
  return __builtin_convertvector(u, V8);
}
template <> inline V8 LoadPixels8<uint16_t>(const uint16_t* p) {
  U16x8 u;
  std::memcpy(&u, p, sizeof u);
  return __builtin_convertvector(u, V8);
}
template <> inline V8 LoadPixels8<float>(const float* p) { return Load8(p); }

template <class T> inline void StorePixels8(T* p, V8 v);
template <> inline void StorePixels8<float>(float* p, V8 v) { Store8(p, v); }
template <> inline void StorePixels8<uint8_t>(uint8_t* p, V8 v) {
  v = v + 0.5f;
  v = v >= 0.0f ? v : 0.0f;
  v = v <= 255.0f ? v : 255.0f;
  U8x8 u = __builtin_convertvector(__builtin_convertvector(v, I8), U8x8);
  std::memcpy(p, &u, sizeof u);
}
template <> inline void StorePixels8<uint16_t>(uint16_t* p, V8 v) {
  v = v + 0.5f;
  v = v >= 0.0f ? v : 0.0f;
  v = v <= 65535.0f ? v : 65535.0f;
  U16x8 u = __builtin_convertvector(__builtin_convertvector(v, I8), U16x8);
  std::memcpy(p, &u, sizeof u);
}

template <class T> inline T StorePixel(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    constexpr float top = std::is_same_v<T, uint8_t> ? 255.0f : 65535.0f;
    v = v + 0.5f;
    v = v >= 0.0f ? v : 0.0f;
    v = v <= top ? v : top;
    return static_cast<T>(static_cast<int32_t>(v));
  }
}

template <class T> inline void LoadPixels(float* dst, const T* src, int64_t count) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) Store8(dst + i, LoadPixels8(src + i));
  for (; i < count; ++i) dst[i] = static_cast<float>(src[i]);
}

// Margin content of edge mode 3: 0 for one channel, else a marker per lane (never read as a
// sample: outside samples carry weight 0, but the products are formed as the sums prescribe).
template <class T, int C> inline float Mode3Margin(int lane) {
  if constexpr (C == 1) {
    return 0.0f;
  } else if constexpr (std::is_same_v<T, float> && C == 4) {
    constexpr float marker[4] = {-3.0f, -1415.0f, -9265.0f, -1.0f};
    return marker[lane];
  } else {
    (void)lane;
    return -1.0f;
  }
}

// Neighbouring lines of an output: at(d) points at the same lane of the sample at distance d.
struct StrideLines {
  const float* centre;
  int64_t stride;
  const float* at(int32_t d) const { return centre + d * stride; }
};
struct RingLines {
  const float* const* centre; // centre[d] for d in -(n-1) .. n-1
  const float* at(int32_t d) const { return centre[d]; }
};

// count consecutive output lanes. Renorm: output position j of a line of L samples, whose
// neighbours outside 0..L-1 carry no weight; plain: every neighbour counts, nothing divided.
template <class T, bool Renorm, class Lines>
inline void SumSpan(T* out, const Lines& lines, int64_t count, int32_t n, const Kernel1D4& k4,
                    int64_t j, int64_t L) {
  const float w0 = k4.taps[0][0];
  float sigma = w0;
  if constexpr (Renorm) {
    for (int32_t k = n - 1; k >= 1; --k) {
      const float uR = j + k <= L - 1 ? k4.taps[k][0] : 0.0f;
      const float uL = j - k >= 0 ? k4.taps[k][0] : 0.0f;
      sigma = (sigma + uR) + uL;
    }
  }
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const float* c = lines.at(0) + i;
    const V8 vw0 = Splat8(w0);
    V8 a0 = vw0 * Load8(c), a1 = vw0 * Load8(c + 8), a2 = vw0 * Load8(c + 16), a3 = vw0 * Load8(c + 24);
    for (int32_t k = n - 1; k >= 1; --k) {
      const float* r = lines.at(k) + i;
      const float* l = lines.at(-k) + i;
      if constexpr (Renorm) {
        const V8 uR = Splat8(j + k <= L - 1 ? k4.taps[k][0] : 0.0f);
        const V8 uL = Splat8(j - k >= 0 ? k4.taps[k][0] : 0.0f);
        a0 = (a0 + uR * Load8(r)) + uL * Load8(l);
        a1 = (a1 + uR * Load8(r + 8)) + uL * Load8(l + 8);
        a2 = (a2 + uR * Load8(r + 16)) + uL * Load8(l + 16);
        a3 = (a3 + uR * Load8(r + 24)) + uL * Load8(l + 24);
      } else {
        const V8 w = Splat8(k4.taps[k][0]);
        a0 = a0 + (Load8(r) + Load8(l)) * w;
        a1 = a1 + (Load8(r + 8) + Load8(l + 8)) * w;
        a2 = a2 + (Load8(r + 16) + Load8(l + 16)) * w;
        a3 = a3 + (Load8(r + 24) + Load8(l + 24)) * w;
      }
    }
    if constexpr (Renorm) {
      const V8 s = Splat8(sigma);
      a0 = a0 / s;
      a1 = a1 / s;
      a2 = a2 / s;
      a3 = a3 / s;
    }
    StorePixels8(out + i, a0);
    StorePixels8(out + i + 8, a1);
    StorePixels8(out + i + 16, a2);
    StorePixels8(out + i + 24, a3);
  }
  for (; i < count; ++i) {
    float a = w0 * lines.at(0)[i];
    for (int32_t k = n - 1; k >= 1; --k) {
      if constexpr (Renorm) {
        const float uR = j + k <= L - 1 ? k4.taps[k][0] : 0.0f;
        const float uL = j - k >= 0 ? k4.taps[k][0] : 0.0f;
        a = (a + uR * lines.at(k)[i]) + uL * lines.at(-k)[i];
      } else {
        a = a + (lines.at(k)[i] + lines.at(-k)[i]) * k4.taps[k][0];
      }
    }
    if constexpr (Renorm) a = a / sigma;
    out[i] = StorePixel<T>(a);
  }
}

// One row: stage it with its margins in the scratch (L + 2n entries of C floats), then write it.
template <class T, int C, int Mode>
void ConvolveRow(const PassContext& ctx, int64_t r, float* s) {
  const int64_t L = ctx.width;
  const int32_t n = ctx.count;
  const Kernel1D4& k4 = *ctx.taps4;
  const T* src = reinterpret_cast<const T*>(ctx.srcBase + r * ctx.srcStep);
  T* dst = reinterpret_cast<T*>(ctx.dstBase + r * ctx.dstStep);
  float* line = s + static_cast<int64_t>(n) * C; // entry n holds sample 0
  LoadPixels(line, src, L * C);

  // Margins: entry n - k is position -k, entry n + L - 1 + k is position L - 1 + k (k = 1 .. n).
  for (int32_t k = 1; k <= n; ++k) {
    float* before = line - static_cast<int64_t>(k) * C;
    float* after = line + (L - 1 + k) * C;
    for (int c = 0; c < C; ++c) {
      if constexpr (Mode == 0) {
        before[c] = line[c];
        after[c] = line[(L - 1) * C + c];
      } else if constexpr (Mode == 3) {
        before[c] = after[c] = Mode3Margin<T, C>(c);
      } else {
        const int64_t pb = ((-static_cast<int64_t>(k)) % L + L) % L;
        const int64_t pa = (L - 1 + k) % L;
        before[c] = line[pb * C + c];
        after[c] = line[pa * C + c];
      }
    }
  }

  if constexpr (Mode != 3) {
    SumSpan<T, false>(dst, StrideLines{line, C}, L * C, n, k4, 0, L);
  } else {
    const int64_t firstRun = std::min<int64_t>(L, n);
    for (int64_t j = 0; j < firstRun; ++j)
      SumSpan<T, true>(dst + j * C, StrideLines{line + j * C, C}, C, n, k4, j, L);
    const int64_t middle = std::max<int64_t>(0, L - 2 * static_cast<int64_t>(n));
    if (middle > 0)
      SumSpan<T, false>(dst + static_cast<int64_t>(n) * C, StrideLines{line + static_cast<int64_t>(n) * C, C},
                        middle * C, n, k4, 0, L);
    for (int64_t j = firstRun + middle; j < L; ++j)
      SumSpan<T, true>(dst + j * C, StrideLines{line + j * C, C}, C, n, k4, j, L);
  }
}

// Source memory row of a lat-long position p outside 0..L-1 of a column, and the number of
// poles crossed on the way (each moves the column half a turn).
inline void PoleWalk(int64_t p, int64_t L, int64_t* row, int64_t* crossings) {
  const bool above = p < 0;
  const int64_t k = above ? -p : p - (L - 1);
  const int64_t t = k - 1;
  const int64_t m = 1 + t / L;
  const int64_t within = t % L;
  const bool odd = (m & 1) != 0;
  *row = above == odd ? within : L - 1 - within;
  *crossings = m;
}

// Ring columns per block: a multiple that keeps every block row a whole number of 32-float tiles,
// wide enough for long contiguous runs, narrow enough for the ring to stay in the nearer caches.
template <int C> inline int64_t ColumnsPerBlock(int64_t ringRows, int64_t maxFloatsPerRow) {
  constexpr int64_t unit = C == 2 ? 16 : (C == 4 ? 8 : 32);
  constexpr int64_t ringTargetFloats = 32768;
  const int64_t target = std::clamp<int64_t>(ringTargetFloats / ringRows, 64, 1024);
  int64_t columns = std::max<int64_t>(unit, target / C / unit * unit);
  if (columns * C > maxFloatsPerRow) columns = std::max<int64_t>(1, maxFloatsPerRow / C);
  return columns;
}

// Columns first .. last, block by block, through a ring of 2n - 1 staged rows.
template <class T, int C, int Mode>
void ConvolveColumns(const PassContext& ctx, int32_t first, int32_t last, float* scratch,
                     int64_t scratchFloats) {
  const int64_t L = ctx.height;
  const int64_t W = ctx.width;
  const int32_t n = ctx.count;
  const int64_t R = 2 * static_cast<int64_t>(n) - 1;
  const Kernel1D4& k4 = *ctx.taps4;

  // Scratch: R row pointers, then the ring of R rows.
  const float** centreRows = reinterpret_cast<const float**>(scratch);
  const int64_t pointerFloats = (R * static_cast<int64_t>(sizeof(float*)) / sizeof(float) + 15) / 16 * 16;
  float* ring = scratch + pointerFloats;
  const int64_t columnsPerBlock = ColumnsPerBlock<C>(R, (scratchFloats - pointerFloats) / R);
  const int64_t rowFloats = columnsPerBlock * C;
  const int64_t half = W / 2;

  for (int64_t c0 = first; c0 <= last; c0 += columnsPerBlock) {
    const int64_t columns = std::min<int64_t>(columnsPerBlock, last - c0 + 1);
    const int64_t count = columns * C;

    auto slot = [&](int64_t p) { return ring + ((p + n - 1) % R) * rowFloats; };
    auto stage = [&](int64_t p) {
      float* to = slot(p);
      if (p >= 0 && p < L) {
        LoadPixels(to, reinterpret_cast<const T*>(ctx.srcBase + p * ctx.srcStep) + c0 * C, count);
      } else if constexpr (Mode == 0) {
        const int64_t y = p < 0 ? 0 : L - 1;
        LoadPixels(to, reinterpret_cast<const T*>(ctx.srcBase + y * ctx.srcStep) + c0 * C, count);
      } else if constexpr (Mode == 3) {
        for (int64_t i = 0; i < columns; ++i)
          for (int c = 0; c < C; ++c) to[i * C + c] = Mode3Margin<T, C>(c);
      } else {
        int64_t y, m;
        PoleWalk(p, L, &y, &m);
        const T* row = reinterpret_cast<const T*>(ctx.srcBase + y * ctx.srcStep);
        int64_t x = (c0 + (m % W) * (half % W)) % W;
        for (int64_t i = 0; i < columns; ++i) {
          for (int c = 0; c < C; ++c) to[i * C + c] = static_cast<float>(row[x * C + c]);
          if (++x == W) x = 0;
        }
      }
    };

    for (int64_t p = -(n - 1); p <= n - 2; ++p) stage(p);
    for (int64_t j = 0; j < L; ++j) {
      stage(j + n - 1);
      const int64_t base = j % R; // slot of position j - (n - 1)
      for (int64_t i = 0; i < R; ++i) {
        const int64_t s = base + i < R ? base + i : base + i - R;
        centreRows[i] = ring + s * rowFloats;
      }
      const RingLines lines{centreRows + (n - 1)};
      T* out = reinterpret_cast<T*>(ctx.dstBase + j * ctx.dstStep) + c0 * C;
      if constexpr (Mode == 3) {
        const bool renorm = j < n || j >= L - n;
        if (renorm)
          SumSpan<T, true>(out, lines, count, n, k4, j, L);
        else
          SumSpan<T, false>(out, lines, count, n, k4, j, L);
      } else {
        SumSpan<T, false>(out, lines, count, n, k4, j, L);
      }
    }
  }
}

} // namespace plconv
