// The row workers of the CPU inverse warp and the edge routine they share.
#include "warp/inverse/InverseWarpRows.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "image/core/SimdLevel.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"
#include "warp/inverse/InverseWarpFlow.h"
#include "warp/inverse/InverseWarpSample.h"

void HoldEdgesClip(float x0, float y0, float& x, float& y, float xMax, float yMax) {
  // From a start inside the rectangle two clips always suffice; the bound only keeps a start
  // outside it (which callers do not pass) from bouncing between edges for ever.
  for (int32_t clip = 0; clip < 4; ++clip) {
    if (x < 0.0f) {
      y = y0 - (x0 / (x0 - x)) * (y0 - y);
      x = 0.0f;
    } else if (x > xMax) {
      y = y0 - ((x0 - xMax) / (x0 - x)) * (y0 - y);
      x = xMax;
    } else if (y < 0.0f) {
      x = x0 - (y0 / (y0 - y)) * (x0 - x);
      y = 0.0f;
    } else if (y > yMax) {
      x = x0 - ((y0 - yMax) / (y0 - y)) * (x0 - x);
      y = yMax;
    } else {
      return;
    }
  }
  if (x < 0.0f) x = 0.0f;
  if (x > xMax) x = xMax;
  if (y < 0.0f) y = 0.0f;
  if (y > yMax) y = yMax;
}

using invwarp::Lerp;

namespace {

// A sampled value rounded into the pixel type: integers + 0.5, truncated and saturated.
template <class T> inline T ToPixel(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return plpix::ClampTrunc<T>(v + 0.5f);
}

template <class T> inline T Faded(T c, float w) {
  if constexpr (std::is_same_v<T, float>)
    return c * w;
  else
    return static_cast<T>(
        static_cast<int32_t>(static_cast<double>(static_cast<float>(c) * w) + 0.5));
}

using invwarp::ImageGrid;

#ifdef PL_HAVE_SSE2
using invwarp::Sample4At;
using invwarp::Store4;

template <class T> inline __m128 Sample4(const ImageGrid& v, float x, float y) {
  float fx, fy;
  const uint8_t* p = v.Corner(x, y, &fx, &fy);
  return invwarp::SampleExactEdges4At<T>(p, v.step, fx, fy);
}

#endif

// The clamped bilinear sample of a source of at least 2 x 2, except that in float an axis whose
// weight is 1 (a position on or past the last column or row) takes the far pixels themselves, as
// SampleExactEdges4At does.
template <class T, int C>
inline PLVec4 SampleClampedExactEdges(const PLImage* source, float x, float y) {
  if constexpr (std::is_same_v<T, float>) {
    int64_t bx, by;
    float fx, fy;
    plsample::ClampAxis(x, source->width, &bx, &fx);
    plsample::ClampAxis(y, source->height, &by, &fy);
    if (fx == 1.0f || fy == 1.0f) {
      const float* a = reinterpret_cast<const float*>(source->RawPixelAddress(bx, by));
      const float* d = reinterpret_cast<const float*>(source->RawPixelAddress(bx, by + 1));
      PLVec4 r{{0.0f, 0.0f, 0.0f, 0.0f}};
      for (int c = 0; c < C; ++c) {
        const float top = fx == 1.0f ? a[C + c] : plorder::Add((a[C + c] - a[c]) * fx, a[c]);
        const float bottom = fx == 1.0f ? d[C + c] : plorder::Add((d[C + c] - d[c]) * fx, d[c]);
        r.v[c] = fy == 1.0f ? bottom : plorder::Add((bottom - top) * fy, top);
      }
      return r;
    }
  }
  return SampleBilinearClamp<T, C>(source, x, y);
}

template <class T, int C>
inline void SampleInto(T* out, const ImageGrid& v, const PLImage* source, float x, float y) {
#ifdef PL_HAVE_SSE2
  if constexpr (C == 4) {
    Store4(out, Sample4<T>(v, x, y));
    return;
  }
#endif
  (void)v;
  const PLVec4 s = SampleClampedExactEdges<T, C>(source, x, y);
  for (int c = 0; c < C; ++c) out[c] = ToPixel<T>(s.v[c]);
}

template <class T> inline void Fade4(T* pixel, float weight) {
#ifdef PL_HAVE_SSE2
  const __m128 scaled = _mm_mul_ps(plsimd::Load4(pixel), _mm_set1_ps(weight));
  plsimd::Store4(pixel, plsimd::RoundHalfUpNonNegative(scaled));
#else
  for (int c = 0; c < 4; ++c) pixel[c] = Faded(pixel[c], weight);
#endif
}

} // namespace

void ScalePixelByWeight_U8(uint8_t* pixel, float weight) { Fade4(pixel, weight); }

void ScalePixelByWeight_U16(uint16_t* pixel, float weight) { Fade4(pixel, weight); }

void SampleBilinearToRGBA8(uint8_t* pixel, const PLImage* source, float x, float y) {
  // Any position: the clamped sampler itself. The rows' grid form holds for the positions they
  // pass (inside the source) alone; one left of or above it would read outside the rows.
  const PLVec4 s = SampleBilinearClamp<uint8_t, 4>(source, x, y);
  for (int c = 0; c < 4; ++c) pixel[c] = ToPixel<uint8_t>(s.v[c]);
}

void invwarp::SampleBlockRGBA8Baseline(const ImageGrid& source, const BlendCorners& c,
                                       uint64_t lanes, int64_t n, uint8_t* out) {
  for (int64_t k = 0; k < n; ++k) {
    if (((lanes >> k) & 1) == 0) continue;
    const uint8_t* p = source.Row(c.cy[k]) + int64_t(c.cx[k]) * source.pixel;
#ifdef PL_HAVE_SSE2
    Store4(out + 4 * k, Sample4At<uint8_t>(p, source.step, c.fx[k], c.fy[k]));
#else
    const uint8_t* q = p + source.step;
    for (int ch = 0; ch < 4; ++ch) {
      const float a = p[ch], b = p[4 + ch], d = q[ch], e = q[4 + ch];
      const float top = a + (b - a) * c.fx[k], bottom = d + (e - d) * c.fx[k];
      out[4 * k + ch] = ToPixel<uint8_t>(top + (bottom - top) * c.fy[k]);
    }
#endif
  }
}

namespace {

invwarp::BlockSamplerRGBA8 BlockSamplerOfLevel(int32_t level) {
  return level >= kPLSimdAVX512 ? &invwarp::SampleBlockRGBA8AVX512
         : level >= kPLSimdAVX2 ? &invwarp::SampleBlockRGBA8AVX2
                                : &invwarp::SampleBlockRGBA8Baseline;
}

} // namespace

invwarp::BlockSamplerRGBA8 invwarp::CurrentBlockSamplerRGBA8() {
  return BlockSamplerOfLevel(PLKernelLevel(PLKernelFamily::InverseWarp));
}

bool invwarp::WideKernels() { return PLKernelLevel(PLKernelFamily::InverseWarp) >= kPLSimdAVX2; }

bool invwarp::WidestKernels() {
  return PLKernelLevel(PLKernelFamily::InverseWarp) >= kPLSimdAVX512;
}

namespace {

template <class T, int C> inline void FadePixel(T* p, float w) {
  if constexpr (C == 4 && std::is_same_v<T, uint8_t>)
    ScalePixelByWeight_U8(p, w);
  else if constexpr (C == 4 && std::is_same_v<T, uint16_t>)
    ScalePixelByWeight_U16(p, w);
  else
    for (int c = 0; c < C; ++c) p[c] = Faded(p[c], w);
}

template <class T, int C> inline void ZeroPixel(T* p) {
  for (int c = 0; c < C; ++c) p[c] = T(0);
}

inline uint8_t CoverageByte(float w) {
  const float t = static_cast<float>(static_cast<double>(w * 255.0f) + 0.5);
  return t > 255.0f ? uint8_t(255) : static_cast<uint8_t>(static_cast<int32_t>(t));
}

inline bool Finite(float sx, float sy) { return std::isfinite(sx) && std::isfinite(sy); }

enum class EdgeMode { Fade, Hold, Wrap };

// One band of rows for one instance. A row goes block by block: the positions of the block, then
// which of them lie on the source (with, for the bilinear 4-channel members, their blend corners),
// four at a time where SSE2 is available; then pixel by pixel the sampling, the edge rule only
// for positions off the source.
template <class T, int C, bool Cov, bool Mip> class RowWorker {
public:
  RowWorker(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* flow, float amount,
            PLImage* coverage)
      : dst_(destination), src_(source), view_(*source), mip_(mipMap), cov_(coverage),
        width_(source->width), W_(static_cast<float>(source->width)),
        H_(static_cast<float>(source->height)), W1_(static_cast<float>(source->width - 1)),
        H1_(static_cast<float>(source->height - 1)), positions_(Positions(*flow, amount)),
        corners_(kCorners && source->width <= INT32_MAX && source->height <= INT32_MAX),
        blockSampler_(invwarp::CurrentBlockSamplerRGBA8()), wide_(invwarp::WideKernels()) {
    const float rx = static_cast<float>(flow->width - 1) / W1_;
    const float ry = static_cast<float>(flow->height - 1) / H1_;
    unscaled_ = amount / rx == 1.0f && amount / ry == 1.0f;
    if constexpr (kMipBlock) {
      // The runs index blend corners in 32 bits: every sampled level lies within that range, as
      // the source does.
      if (mipMap && mipMap->sampledLevels >= 2 && mipMap->sampledLevels <= kMaxMipGrids &&
          source->width <= INT32_MAX && source->height <= INT32_MAX) {
        for (int32_t j = 0; j < mipMap->sampledLevels; ++j)
          new (mipGridBytes_ + j * sizeof(invwarp::ImageGrid))
              invwarp::ImageGrid(*mipMap->levels[j]);
        mipLast_ = mipMap->sampledLevels - 1;
        mipGrids_ = true;
      }
    }
  }

  // Whether the grid positions are the level image's: the vectors enter unscaled.
  bool Unscaled() const { return unscaled_; }

  // Row row; lev its levels (mip-mapped members), at its positions when already made.
  template <EdgeMode M>
  void Row(int32_t row, const float* lev, const invwarp::PositionRow* at) const {
    T* out = reinterpret_cast<T*>(dst_->PixelAddress(0, row));
    uint8_t* cov = nullptr;
    if constexpr (Cov) cov = cov_->PixelAddress(0, row);
    const float y = static_cast<float>(row);
    Block b;
    for (int64_t first = 0; first < width_; first += kBlock) {
      const int64_t n = std::min(kBlock, width_ - first);
      if (at) {
        std::memcpy(b.sx, at->x + first, static_cast<size_t>(n) * sizeof(float));
        std::memcpy(b.sy, at->y + first, static_cast<size_t>(n) * sizeof(float));
      } else {
        positions_.Row(row, first, n, b.sx, b.sy);
      }
      if constexpr (M != EdgeMode::Wrap) Classify(b, n);
      // The 8-bit pixels on the source all at once, as wide as the processor allows.
      bool sampled = false;
      if constexpr (kBlockSampler && M != EdgeMode::Wrap) {
        if (corners_) {
          blockSampler_(view_, {b.cx, b.cy, b.fx, b.fy}, b.inside, n,
                        reinterpret_cast<uint8_t*>(out + C * first));
          sampled = true;
        }
      }
      // The float pixels on the source two at a time where the processor allows.
      if constexpr (kFloatBlockSampler && M != EdgeMode::Wrap) {
        if (corners_ && wide_) {
          invwarp::SampleBlockRGBAFloatAVX2(view_, {b.cx, b.cy, b.fx, b.fy}, b.inside, n,
                                            reinterpret_cast<float*>(out + C * first));
          sampled = true;
        }
      }
      // Runs of four mip-mapped positions on the source that blend the same two levels.
      uint64_t mipDone = 0;
      if constexpr (kMipBlock && M != EdgeMode::Wrap) {
        if (mipGrids_) mipDone = SampleMipRuns(b, n, lev + first, out + C * first);
      }
      // A block wholly on the source and sampled (or wholly taken by the mip-mapped runs) has
      // nothing left but a full coverage, where it is written.
      const uint64_t all = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
      if ((sampled && b.inside == all) || mipDone == all) {
        if constexpr (Cov)
          if (M == EdgeMode::Fade) std::memset(cov + first, 255, static_cast<size_t>(n));
        continue;
      }
      for (int64_t k = 0; k < n; ++k) {
        const int64_t ix = first + k;
        T* pixel = out + C * ix;
        const float level = Mip ? lev[ix] : 0.0f;
        uint8_t coverage = 255;
        // A position on the source is sampled where it is in every mode but the wrap.
        if (M != EdgeMode::Wrap && ((b.inside >> k) & 1) != 0) {
          if (!sampled && ((mipDone >> k) & 1) == 0) SampleInside(pixel, b, k, level);
        } else
          coverage = Edge<M>(pixel, static_cast<float>(ix), y, b.sx[k], b.sy[k], level);
        // Holding and wrapping find source everywhere: the driver has set the coverage to full.
        if constexpr (Cov)
          if (M == EdgeMode::Fade || coverage == 0) cov[ix] = coverage;
      }
    }
  }

private:
#ifdef PL_HAVE_SSE2
  static constexpr bool kCorners = C == 4 && !Mip;
#else
  static constexpr bool kCorners = false;
#endif
  static constexpr bool kBlockSampler = kCorners && C == 4 && std::is_same_v<T, uint8_t>;
  static constexpr bool kFloatBlockSampler = kCorners && C == 4 && std::is_same_v<T, float>;
#ifdef PL_HAVE_SSE2
  static constexpr bool kMipBlock = Mip && C == 4;
#else
  static constexpr bool kMipBlock = false;
#endif
  // Levels whose grids the mip-mapped runs keep (a pyramid of a side below 2^31 has fewer).
  static constexpr int32_t kMaxMipGrids = 33;
  static constexpr int64_t kBlock = 64;

  // The positions of a block of pixels and what sampling them needs.
  struct Block {
    alignas(32) float sx[kBlock];
    alignas(32) float sy[kBlock];
    alignas(32) int32_t cx[kBlock]; // blend corners and weights (corners_ only)
    alignas(32) int32_t cy[kBlock];
    alignas(32) float fx[kBlock];
    alignas(32) float fy[kBlock];
    uint64_t inside; // bit k: position k lies on the source
  };

  // Destination pixel (x, y) finds its vector at flow position (x × rx, y × ry), the vector in
  // flow pixels scaled by amount / r into source pixels.
  invwarp::FlowPositions Positions(const PLImage& flow, float amount) const {
    const float rx = static_cast<float>(flow.width - 1) / W1_;
    const float ry = static_cast<float>(flow.height - 1) / H1_;
    return invwarp::FlowPositions(flow, rx, ry, amount / rx, amount / ry);
  }

  void Classify(Block& b, int64_t n) const {
    b.inside = 0;
    int64_t k = 0;
#ifdef PL_HAVE_SSE2
    if (invwarp::WideKernels())
      k = invwarp::ClassifyAVX2(b.sx, b.sy, n, W1_, H1_, static_cast<int32_t>(view_.baseX),
                                static_cast<int32_t>(view_.baseY), corners_, b.cx, b.cy, b.fx, b.fy,
                                &b.inside);
    const __m128 zero = _mm_setzero_ps(), w1 = _mm_set1_ps(W1_), h1 = _mm_set1_ps(H1_);
    const __m128i baseX = _mm_set1_epi32(static_cast<int32_t>(view_.baseX));
    const __m128i baseY = _mm_set1_epi32(static_cast<int32_t>(view_.baseY));
    for (; k + 4 <= n; k += 4) {
      const __m128 x = _mm_load_ps(b.sx + k), y = _mm_load_ps(b.sy + k);
      const __m128 in = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(x, zero), _mm_cmple_ps(x, w1)),
                                   _mm_and_ps(_mm_cmpge_ps(y, zero), _mm_cmple_ps(y, h1)));
      b.inside |= static_cast<uint64_t>(_mm_movemask_ps(in)) << k;
      if (!corners_) continue;
      // Off-source lanes get meaningless corners, which nothing reads.
      __m128i i;
      __m128 f;
      invwarp::Axis4(x, w1, baseX, &i, &f);
      _mm_store_si128(reinterpret_cast<__m128i*>(b.cx + k), i);
      _mm_store_ps(b.fx + k, f);
      invwarp::Axis4(y, h1, baseY, &i, &f);
      _mm_store_si128(reinterpret_cast<__m128i*>(b.cy + k), i);
      _mm_store_ps(b.fy + k, f);
    }
#endif
    for (; k < n; ++k) {
      const float x = b.sx[k], y = b.sy[k];
      if (!(x >= 0.0f && x <= W1_ && y >= 0.0f && y <= H1_)) continue;
      b.inside |= uint64_t(1) << k;
      if (!corners_) continue;
      int64_t i;
      ImageGrid::Axis(x, view_.lastX, view_.baseX, &i, &b.fx[k]);
      b.cx[k] = static_cast<int32_t>(i);
      ImageGrid::Axis(y, view_.lastY, view_.baseY, &i, &b.fy[k]);
      b.cy[k] = static_cast<int32_t>(i);
    }
  }

#ifdef PL_HAVE_SSE2
  // The pyramid sampler's pixel for runs of four positions k .. k + 3 on the source whose levels
  // lie strictly between 0 and the last sampled level and share their whole part: the same
  // operations lane by lane, the positions' level coordinates and blend corners four at a time.
  // Returns the positions written (bit k).
  uint64_t SampleMipRuns(const Block& b, int64_t n, const float* lod, T* out) const {
    uint64_t done = 0;
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(static_cast<float>(mipLast_));
    const __m128 w1 = _mm_set1_ps(W1_), h1 = _mm_set1_ps(H1_);
    alignas(16) int32_t cx[2][4], cy[2][4];
    alignas(16) float fx[2][4], fy[2][4], f[4];
    if (invwarp::WidestKernels())
      return invwarp::SampleMipRunsAVX512<T>(&mipGrid(0), mipLast_, b.sx, b.sy, lod, b.inside, n,
                                             W1_, H1_, out);
    const bool wide = invwarp::WideKernels();
    for (int64_t k = 0; k + 4 <= n; k += 4) {
      if (((b.inside >> k) & 15) != 15) continue;
      const __m128 l = _mm_loadu_ps(lod + k);
      if (_mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(l, zero), _mm_cmplt_ps(l, top))) != 15) continue;
      const __m128i whole = _mm_cvttps_epi32(l);
      const int32_t j = _mm_cvtsi128_si32(whole);
      if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(whole, _mm_set1_epi32(j)))) != 15)
        continue;
      _mm_store_ps(f, _mm_sub_ps(l, _mm_cvtepi32_ps(whole)));
      const __m128 u = _mm_div_ps(_mm_load_ps(b.sx + k), w1);
      const __m128 v = _mm_div_ps(_mm_load_ps(b.sy + k), h1);
      done |= uint64_t(15) << k;
      if (wide) {
        alignas(16) float us[4], vs[4];
        _mm_store_ps(us, u);
        _mm_store_ps(vs, v);
        invwarp::SampleMipRun4AVX2<T>(mipGrid(j), mipGrid(j + 1), us, vs, f, out + C * k);
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        const invwarp::ImageGrid& g = mipGrid(j + s);
        const __m128 lastX = _mm_set1_ps(g.lastX), lastY = _mm_set1_ps(g.lastY);
        __m128i i;
        __m128 w;
        invwarp::Axis4(_mm_mul_ps(u, lastX), lastX, _mm_set1_epi32(static_cast<int32_t>(g.baseX)),
                       &i, &w);
        _mm_store_si128(reinterpret_cast<__m128i*>(cx[s]), i);
        _mm_store_ps(fx[s], w);
        invwarp::Axis4(_mm_mul_ps(v, lastY), lastY, _mm_set1_epi32(static_cast<int32_t>(g.baseY)),
                       &i, &w);
        _mm_store_si128(reinterpret_cast<__m128i*>(cy[s]), i);
        _mm_store_ps(fy[s], w);
      }
      const invwarp::ImageGrid &ga = mipGrid(j), &gb = mipGrid(j + 1);
      for (int q = 0; q < 4; ++q) {
        const __m128 a = Sample4At<T>(ga.Row(cy[0][q]) + int64_t(cx[0][q]) * ga.pixel, ga.step,
                                      fx[0][q], fy[0][q]);
        const __m128 c = Sample4At<T>(gb.Row(cy[1][q]) + int64_t(cx[1][q]) * gb.pixel, gb.step,
                                      fx[1][q], fy[1][q]);
        Store4(out + C * (k + q), Lerp(a, c, _mm_set1_ps(f[q])));
      }
    }
    return done;
  }
#endif

  const invwarp::ImageGrid& mipGrid(int32_t j) const {
    return *reinterpret_cast<const invwarp::ImageGrid*>(mipGridBytes_ +
                                                        j * sizeof(invwarp::ImageGrid));
  }

  void SampleInside(T* out, const Block& b, int64_t k, float level) const {
#ifdef PL_HAVE_SSE2
    if constexpr (kCorners) {
      if (corners_) {
        const uint8_t* p = view_.Row(b.cy[k]) + int64_t(b.cx[k]) * view_.pixel;
        Store4(out, invwarp::SampleExactEdges4At<T>(p, view_.step, b.fx[k], b.fy[k]));
        return;
      }
    }
#endif
    Sample(out, b.sx[k], b.sy[k], level);
  }

  void Sample(T* out, float sx, float sy, float level) const {
    if constexpr (Mip) {
      SampleMipMapRounded<T, C>(out, mip_, level, sx / W1_, sy / H1_);
    } else {
      SampleInto<T, C>(out, view_, src_, sx, sy);
    }
  }

  // A position off the source (or any position, wrapping); returns the coverage.
  template <EdgeMode M>
  uint8_t Edge(T* out, float x, float y, float sx, float sy, float level) const {
    if constexpr (M != EdgeMode::Fade) {
      if (!Finite(sx, sy)) {
        ZeroPixel<T, C>(out);
        return 0;
      }
      if constexpr (M == EdgeMode::Hold) {
        HoldEdgesClip(x, y, sx, sy, W1_, H1_);
        Sample(out, sx, sy, level);
      } else {
        WrapLatLong(sx, sy, W_, H_);
        const PLVec4 s = SampleBilinearLatLong<T, C>(src_, sx, sy);
        for (int c = 0; c < C; ++c) out[c] = ToPixel<T>(s.v[c]);
      }
      return 255;
    }
    if (sx <= -1.0f || sx >= W_ || sy <= -1.0f || sy >= H_ || std::isnan(sx) || std::isnan(sy)) {
      ZeroPixel<T, C>(out);
      return 0;
    }
    // The fringe: the weight falls from 1 on the outermost pixel centres to 0 one pixel out.
    const float wx = sx < 0.0f ? sx + 1.0f : (sx > W1_ ? W_ - sx : 1.0f);
    const float w = sy < 0.0f ? wx * (sy + 1.0f) : (sy > H1_ ? wx * (H_ - sy) : wx);
    HoldEdgesClip(x, y, sx, sy, W1_, H1_);
    Sample(out, sx, sy, level);
    FadePixel<T, C>(out, w);
    return CoverageByte(w);
  }

  PLImage* dst_;
  const PLImage* src_;
  ImageGrid view_;
  const PLMipMap* mip_;
  PLImage* cov_;
  int64_t width_;
  float W_, H_, W1_, H1_;
  invwarp::FlowPositions positions_;
  bool corners_;
  invwarp::BlockSamplerRGBA8 blockSampler_;
  bool wide_;
  // The sampled levels' grids, for the mip-mapped runs (mipGrids_: made).
  alignas(invwarp::ImageGrid) unsigned char mipGridBytes_[kMipBlock ? kMaxMipGrids *
                                                                          sizeof(invwarp::ImageGrid)
                                                                    : 1];
  int32_t mipLast_ = 0;
  bool mipGrids_ = false;
  bool unscaled_ = false;
};

template <class T, int C, bool Cov, bool Mip>
void InvWarpRows(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,
                 float levelBias, PLImage* flow, float amount, int32_t holdEdges, PLImage* coverage,
                 uint8_t wrap360, int32_t firstRow, int32_t lastRow) {
  if (lastRow < firstRow) return;
  const RowWorker<T, C, Cov, Mip> worker(destination, source, mipMap, flow, amount, coverage);
  auto row = [&](int32_t y, const float* lev, const invwarp::PositionRow* at) {
    if (wrap360 != 0)
      worker.template Row<EdgeMode::Wrap>(y, lev, at);
    else if (holdEdges != 0)
      worker.template Row<EdgeMode::Hold>(y, lev, at);
    else
      worker.template Row<EdgeMode::Fade>(y, lev, at);
  };
  if (!Mip || level) {
    for (int32_t y = firstRow; y <= lastRow; ++y)
      row(y, Mip ? reinterpret_cast<const float*>(level->PixelAddress(0, y)) : nullptr, nullptr);
    return;
  }
  // The band's level rows made here, each just before its destination row; the grid positions
  // they start from are the warp's own when the vectors enter unscaled (amount equal to the
  // flow-to-source scale on both axes), the same function of the same numbers.
  const int64_t width = source->width;
  QVMemBlock scratch(QVMemCheckedSize(
      QVMemCheckedSize(invwarp::LevelRowMaker::ScratchFloats(width), 1) + width, sizeof(float)));
  float* const lev = scratch.as<float>();
  invwarp::LevelRowMaker maker(*mipMap, *flow, levelBias, lev + width);
  const bool shared = worker.Unscaled();
  maker.Start(firstRow);
  for (int32_t y = firstRow; y <= lastRow; ++y) {
    maker.Next(y, lev);
    row(y, lev, shared ? &maker.Positions(y) : nullptr);
  }
}

} // namespace

// clang-format off
#define PL_INVWARP_ARGS                                                                      \
  destination, source, mipMap, level, levelBias, flow, amount, holdEdges, coverage, wrap360, \
      firstRow, lastRow
#define PL_INVWARP_WORKER(Name, T, C, Cov, Mip) \
  PL_INVWARP_ROW_SIGNATURE(Name) { InvWarpRows<T, C, Cov, Mip>(PL_INVWARP_ARGS); }
#define PL_INVWARP_CHANNEL(Tn, T, C)                                                              \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_Cov_Bilinear, T, C, true, false)                 \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_Cov_MipMap, T, C, true, true)                    \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_NoCov_Bilinear, T, C, false, false)              \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_NoCov_MipMap, T, C, false, true)                 \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##Tn##_##C##ch) {                                    \
    if (coverage)                                                                               \
      (mipMap ? InvWarpRows_##Tn##_##C##ch_Cov_MipMap                                         \
              : InvWarpRows_##Tn##_##C##ch_Cov_Bilinear)(PL_INVWARP_ARGS);                      \
    else                                                                                        \
      (mipMap ? InvWarpRows_##Tn##_##C##ch_NoCov_MipMap                                       \
              : InvWarpRows_##Tn##_##C##ch_NoCov_Bilinear)(PL_INVWARP_ARGS);                    \
  }
#define PL_INVWARP_TYPE(Tn, T)                                                                    \
  PL_INVWARP_CHANNEL(Tn, T, 1) PL_INVWARP_CHANNEL(Tn, T, 2)                                     \
  PL_INVWARP_CHANNEL(Tn, T, 3) PL_INVWARP_CHANNEL(Tn, T, 4)                                     \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##Tn) {                                              \
    switch (destination->channels) {                                                            \
    case 1: InvWarpDispatch_##Tn##_1ch(PL_INVWARP_ARGS); break;                                 \
    case 2: InvWarpDispatch_##Tn##_2ch(PL_INVWARP_ARGS); break;                                 \
    case 3: InvWarpDispatch_##Tn##_3ch(PL_INVWARP_ARGS); break;                                 \
    case 4: InvWarpDispatch_##Tn##_4ch(PL_INVWARP_ARGS); break;                                 \
    default: break;                                                                             \
    }                                                                                           \
  }
PL_INVWARP_TYPE(U8, uint8_t)
PL_INVWARP_TYPE(U16, uint16_t)
PL_INVWARP_TYPE(F32, float)
#undef PL_INVWARP_TYPE
#undef PL_INVWARP_CHANNEL
#undef PL_INVWARP_WORKER
#undef PL_INVWARP_ARGS
// clang-format on
