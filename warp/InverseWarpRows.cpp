// The row workers of the CPU inverse warp and the edge routine they share.
#include "warp/InverseWarpRows.h"

#include <cmath>
#include <type_traits>

#include "image/PixelRows.h"
#include "image/Samplers.h"

// Computes the warped pixels for a band of rows, with one template instance per pixel type,
// channel count, coverage use and mip-map use. The macros at the end generate the named workers
// and the dispatchers that choose among them; the chosen instance then picks an edge mode and runs
// RowWorker row by row. Each pixel blends its flow vector, scales it to source pixels, adds its
// own position and samples there. Positions outside the source are pulled back to the edge along
// the line from the pixel's own position, which both holding and fading rely on.
void HoldEdgesClip(float x0, float y0, float& x, float& y, float xMax, float yMax) {
  // From a start inside the rectangle two clips always suffice; the bound only keeps a start
  // outside it (which callers do not pass) from bouncing between edges for ever.
  for (int32_t clip = 0; clip < 4; ++clip) {
    if (x < 0.0f) {
      // y is computed before x is overwritten because the ratio needs the old x. From (4, 2) to
      // (-4, 6) the ratio is 4 / 8, so the point becomes (0, 4). The divisor cannot be zero, since
      // x0 is at least 0 and x is below it.
      y = y0 - (x0 / (x0 - x)) * (y0 - y);
      x = 0.0f;
    } else if (x > xMax) {
      // The same intersection at the right edge: x0 = 4, xMax = 9 and x = 14 give -5 / -10,
      // halfway along the line.
      y = y0 - ((x0 - xMax) / (x0 - x)) * (y0 - y);
      x = xMax;
    } else if (y < 0.0f) {
      x = x0 - (y0 / (y0 - y)) * (x0 - x);
      y = 0.0f;
    } else if (y > yMax) {
      x = x0 - ((y0 - yMax) / (y0 - y)) * (x0 - x);
      y = yMax;
    } else {
      // NaN fails all four comparisons and leaves unchanged here, so callers must sort it out
      // beforehand.
      return;
    }
  }
  // Reached only when four clips have not ended the loop; it still forces the point into the
  // rectangle.
  if (x < 0.0f) x = 0.0f;
  if (x > xMax) x = xMax;
  if (y < 0.0f) y = 0.0f;
  if (y > yMax) y = yMax;
}

namespace {

// A sampled value rounded into the pixel type: integers + 0.5, truncated and saturated.
template <class T> inline T ToPixel(float v) {
  // Float pixels pass through unrounded and unclamped, so values beyond the usual range survive.
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return plpix::ClampTrunc<T>(v + 0.5f);
}

// Integers are rounded to nearest: 101 * 0.5 = 50.5 becomes 51. There is no saturation, so the
// weight must lie between 0 and 1 to keep the result within the type.
template <class T> inline T Faded(T c, float w) {
  if constexpr (std::is_same_v<T, float>)
    return c * w;
  else
    return static_cast<T>(static_cast<int32_t>(static_cast<double>(static_cast<float>(c) * w) + 0.5));
}

} // namespace

// All four channels are scaled alike, the fourth included.
void ScalePixelByWeight_U8(uint8_t* pixel, float weight) {
  for (int c = 0; c < 4; ++c) pixel[c] = Faded(pixel[c], weight);
}

void ScalePixelByWeight_U16(uint16_t* pixel, float weight) {
  for (int c = 0; c < 4; ++c) pixel[c] = Faded(pixel[c], weight);
}

void SampleBilinearToRGBA8(uint8_t* pixel, const PLImage* source, float x, float y) {
  const PLVec4 v = SampleBilinearClamp<uint8_t, 4>(source, x, y);
  for (int c = 0; c < 4; ++c) pixel[c] = ToPixel<uint8_t>(v.v[c]);
}

namespace {

// The tables are indexed by channel count minus one, so their order must stay 1 to 4 channels.
template <class T> using MipSampler = void (*)(T*, const PLMipMap*, float, float, float);
constexpr MipSampler<uint8_t> kMipU8[4] = {SampleMipMapPixel_U8_1ch, SampleMipMapPixel_U8_2ch,
                                           SampleMipMapPixel_U8_3ch, SampleMipMapPixel_U8_4ch};
constexpr MipSampler<uint16_t> kMipU16[4] = {SampleMipMapPixel_U16_1ch, SampleMipMapPixel_U16_2ch,
                                             SampleMipMapPixel_U16_3ch, SampleMipMapPixel_U16_4ch};
constexpr MipSampler<float> kMipF32[4] = {SampleMipMapPixel_F32_1ch, SampleMipMapPixel_F32_2ch,
                                          SampleMipMapPixel_F32_3ch, SampleMipMapPixel_F32_4ch};

template <class T, int C> constexpr MipSampler<T> MipSamplerOf() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return kMipU8[C - 1];
  else if constexpr (std::is_same_v<T, uint16_t>)
    return kMipU16[C - 1];
  else
    return kMipF32[C - 1];
}

// Every branch ends in Faded, so the four-channel integer routines give the same values as the
// loop.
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

// Rounds to nearest: 0.5 gives 127.5 + 0.5 = 128. Full weight reaches 255.5, which the cap turns
// into 255.
inline uint8_t CoverageByte(float w) {
  const float t = static_cast<float>(static_cast<double>(w * 255.0f) + 0.5);
  return t > 255.0f ? uint8_t(255) : static_cast<uint8_t>(static_cast<int32_t>(t));
}

inline bool Finite(float sx, float sy) { return std::isfinite(sx) && std::isfinite(sy); }

// Fade blends to zero over one pixel outside the source, Hold repeats the edge, and Wrap treats
// the source as a latitude-longitude picture. The mode is a template argument, so its tests are
// settled at compile time.
enum class EdgeMode { Fade, Hold, Wrap };

// One band of rows for one instance. The flow row (its two sample rows and vertical weight) is
// found once per row; each pixel then blends its four flow samples exactly as the clamped
// bilinear sampler does.
template <class T, int C, bool Cov, bool Mip> class RowWorker {
public:
  // rx_ and ry_ convert source positions to flow positions; kx_ and ky_ convert flow vectors to
  // source pixels and include the amount. With a flow 5 wide, a source 9 wide and amount 1, rx_ is
  // 0.5 and kx_ is 2, so a vector of 1.5 moves the position by 3 pixels.
  RowWorker(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,
            PLImage* flow, float amount, PLImage* coverage)
      : dst_(destination), src_(source), mip_(mipMap), level_(level), flow_(flow),
        cov_(coverage), width_(source->width), W_(static_cast<float>(source->width)),
        H_(static_cast<float>(source->height)), W1_(static_cast<float>(source->width - 1)),
        H1_(static_cast<float>(source->height - 1)),
        rx_(static_cast<float>(flow->width - 1) / W1_),
        ry_(static_cast<float>(flow->height - 1) / H1_), kx_(amount / rx_), ky_(amount / ry_) {}

  template <EdgeMode M> void Row(int32_t row) const {
    T* out = reinterpret_cast<T*>(dst_->PixelAddress(0, row));
    uint8_t* cov = nullptr;
    if constexpr (Cov) cov = cov_->PixelAddress(0, row);
    const float* lev = nullptr;
    if constexpr (Mip) lev = reinterpret_cast<const float*>(level_->PixelAddress(0, row));
    const float y = static_cast<float>(row);
    int64_t fy0;
    float fyw;
    plsample::ClampAxis(y * ry_, flow_->height, &fy0, &fyw);
    const float* flowTop = reinterpret_cast<const float*>(flow_->RawPixelAddress(0, fy0));
    // The row after fy0 is read as well, so fy0 must not exceed the flow height minus 2. The
    // column index fx0 has the same limit.
    const float* flowBottom = reinterpret_cast<const float*>(flow_->RawPixelAddress(0, fy0 + 1));
    for (int64_t ix = 0; ix < width_; ++ix, out += C) {
      const float x = static_cast<float>(ix);
      int64_t fx0;
      float fxw;
      plsample::ClampAxis(x * rx_, flow_->width, &fx0, &fxw);
      const float* a = flowTop + 2 * fx0;
      const float* d = flowBottom + 2 * fx0;
      float v[2];
      for (int c = 0; c < 2; ++c) {
        // The flow interleaves x and y, so c + 2 is the same component of the sample to the right.
        const float top = a[c] + (a[c + 2] - a[c]) * fxw;
        const float bottom = d[c] + (d[c + 2] - d[c]) * fxw;
        v[c] = top + (bottom - top) * fyw;
      }
      float sx = v[0] * kx_ + x;
      float sy = v[1] * ky_ + y;
      const float level = Mip ? lev[ix] : 0.0f;
      uint8_t coverage = 255;
      if constexpr (M == EdgeMode::Fade) {
        coverage = Fade(out, x, y, sx, sy, level);
      } else if (!Finite(sx, sy)) {
        // A position that is not finite gives no line to clip along, so the pixel is zeroed and
        // its coverage byte replaces the full value set earlier.
        ZeroPixel<T, C>(out);
        coverage = 0;
      } else if constexpr (M == EdgeMode::Hold) {
        HoldEdgesClip(x, y, sx, sy, W1_, H1_);
        Sample(out, sx, sy, level);
      } else {
        WrapLatLong(sx, sy, W_, H_);
        // Wrapping samples the source bilinearly even in a mip-map instance; the level is not used
        // here.
        const PLVec4 s = SampleBilinearLatLong<T, C>(src_, sx, sy);
        for (int c = 0; c < C; ++c) out[c] = ToPixel<T>(s.v[c]);
      }
      // Holding and wrapping find source everywhere: the driver has set the coverage to full.
      if constexpr (Cov)
        if (M == EdgeMode::Fade || coverage == 0) cov[ix] = coverage;
    }
  }

private:
  void Sample(T* out, float sx, float sy, float level) const {
    if constexpr (Mip) {
      // The mip sampler receives positions relative to the outermost pixel centres: 0 is the first
      // column and sx = W1_ gives 1.
      MipSamplerOf<T, C>()(out, mip_, level, sx / W1_, sy / H1_);
    } else if constexpr (C == 4 && std::is_same_v<T, uint8_t>) {
      SampleBilinearToRGBA8(out, src_, sx, sy);
    } else {
      const PLVec4 s = SampleBilinearClamp<T, C>(src_, sx, sy);
      for (int c = 0; c < C; ++c) out[c] = ToPixel<T>(s.v[c]);
    }
  }

  // The default edge rule for one pixel; returns its coverage.
  uint8_t Fade(T* out, float x, float y, float sx, float sy, float level) const {
    // The limits lie one pixel beyond the outer centres, so a source 10 wide yields nothing at -1
    // or at 10. Infinities are caught by the comparisons, but NaN fails them all and needs its own
    // test.
    if (sx <= -1.0f || sx >= W_ || sy <= -1.0f || sy >= H_ || std::isnan(sx) || std::isnan(sy)) {
      ZeroPixel<T, C>(out);
      return 0;
    }
    if (sx >= 0.0f && sx <= W1_ && sy >= 0.0f && sy <= H1_) {
      Sample(out, sx, sy, level);
      return 255;
    }
    // The fringe: the weight falls from 1 on the outermost pixel centres to 0 one pixel out.
    const float wx = sx < 0.0f ? sx + 1.0f : (sx > W1_ ? W_ - sx : 1.0f);
    // The two axes multiply: sx = -0.25 gives 0.75 and sy half a pixel below the last row gives
    // 0.5, so w = 0.375 and the coverage is 96.
    const float w = sy < 0.0f ? wx * (sy + 1.0f) : (sy > H1_ ? wx * (H_ - sy) : wx);
    // Must follow the weight, because it overwrites sx and sy. The start is the pixel's own
    // position, which lies inside the source since both images have the same size.
    HoldEdgesClip(x, y, sx, sy, W1_, H1_);
    Sample(out, sx, sy, level);
    FadePixel<T, C>(out, w);
    return CoverageByte(w);
  }

  PLImage* dst_;
  const PLImage* src_;
  const PLMipMap* mip_;
  const PLImage* level_;
  const PLImage* flow_;
  PLImage* cov_;
  int64_t width_;
  // Keep this order: members are initialised as declared, and rx_ needs W1_ while kx_ needs rx_.
  float W_, H_, W1_, H1_, rx_, ry_, kx_, ky_;
};

// Rows run from firstRow to lastRow inclusive, and an empty band returns before a worker is built.
// When both wrapping and holding are requested, wrapping wins.
template <class T, int C, bool Cov, bool Mip>
void InvWarpRows(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,
                 PLImage* flow, float amount, int32_t holdEdges, PLImage* coverage,
                 uint8_t wrap360, int32_t firstRow, int32_t lastRow) {
  if (lastRow < firstRow) return;
  const RowWorker<T, C, Cov, Mip> worker(destination, source, mipMap, level, flow, amount,
                                         coverage);
  for (int32_t row = firstRow; row <= lastRow; ++row) {
    if (wrap360 != 0)
      worker.template Row<EdgeMode::Wrap>(row);
    else if (holdEdges != 0)
      worker.template Row<EdgeMode::Hold>(row);
    else
      worker.template Row<EdgeMode::Fade>(row);
  }
}

} // namespace

// clang-format off
#define PL_INVWARP_ARGS destination, source, mipMap, level, flow, amount, holdEdges, coverage, wrap360, firstRow, lastRow
#define PL_INVWARP_WORKER(Name, T, C, Cov, Mip) \
  PL_INVWARP_ROW_SIGNATURE(Name) { InvWarpRows<T, C, Cov, Mip>(PL_INVWARP_ARGS); }
// The dispatcher goes by null pointers, so an instance with coverage or a mip map is entered only
// when that image exists.
#define PL_INVWARP_CHANNEL(Tn, T, C)                                                              \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_Cov_Bilinear, T, C, true, false)                 \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_Cov_MipMap, T, C, true, true)                    \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_NoCov_Bilinear, T, C, false, false)              \
  PL_INVWARP_WORKER(InvWarpRows_##Tn##_##C##ch_NoCov_MipMap, T, C, false, true)                 \
  PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_##Tn##_##C##ch) {                                    \
    if (coverage)                                                                               \
      (mipMap ? InvWarpRows_##Tn##_##C##ch_Cov_MipMap : InvWarpRows_##Tn##_##C##ch_Cov_Bilinear)(PL_INVWARP_ARGS); \
    else                                                                                        \
      (mipMap ? InvWarpRows_##Tn##_##C##ch_NoCov_MipMap : InvWarpRows_##Tn##_##C##ch_NoCov_Bilinear)(PL_INVWARP_ARGS); \
  }
// A channel count outside 1 to 4 writes nothing; the driver has refused it before the rows start.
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
// Each line defines 21 functions: four workers and a dispatcher for each of the four channel
// counts, plus the dispatcher for the type.
PL_INVWARP_TYPE(U8, uint8_t)
PL_INVWARP_TYPE(U16, uint16_t)
PL_INVWARP_TYPE(F32, float)
#undef PL_INVWARP_TYPE
#undef PL_INVWARP_CHANNEL
#undef PL_INVWARP_WORKER
#undef PL_INVWARP_ARGS
// clang-format on
