#pragma once
// Helpers of the inverse warp tests: flow fields, typed pixel access by logical row, and a plain
// reference of the warp that follows the edge rules, the rounding and the wrap loop literally,
// one pixel at a time, on top of the image library's samplers.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "image/filtering/Samplers.h"
#include "image/pyramids/MipMap.h"
#include "testsupport/random.h"
#include "warp/inverse/InverseWarp.h"

namespace vtest {

// Calls f.template operator()<T, C>() for an image's pixel type and channel count.
template <class F> void Visit(int32_t type, int32_t channels, F&& f) {
  auto withChannels = [&]<class T>() {
    switch (channels) {
    case 1: f.template operator()<T, 1>(); break;
    case 2: f.template operator()<T, 2>(); break;
    case 3: f.template operator()<T, 3>(); break;
    default: f.template operator()<T, 4>(); break;
    }
  };
  if (type == kPLPixel8)
    withChannels.template operator()<uint8_t>();
  else if (type == kPLPixel16)
    withChannels.template operator()<uint16_t>();
  else
    withChannels.template operator()<float>();
}

// Channel c of pixel (x, y) as a number, whatever the pixel type.
inline double Value(const PLImage& im, int64_t x, int64_t y, int32_t c) {
  const uint8_t* p = im.RawPixelAddress(x, y);
  if (im.pixelType == kPLPixel8) return p[c];
  if (im.pixelType == kPLPixel16) return reinterpret_cast<const uint16_t*>(p)[c];
  return reinterpret_cast<const float*>(p)[c];
}

inline void SetValue(PLImage& im, int64_t x, int64_t y, int32_t c, double v) {
  uint8_t* p = im.RawPixelAddress(x, y);
  if (im.pixelType == kPLPixel8)
    p[c] = static_cast<uint8_t>(v);
  else if (im.pixelType == kPLPixel16)
    reinterpret_cast<uint16_t*>(p)[c] = static_cast<uint16_t>(v);
  else
    reinterpret_cast<float*>(p)[c] = static_cast<float>(v);
}

// Uniform in [lo, hi].
inline float In(Rand15& r, float lo, float hi) { return lo + (hi - lo) * r.Unit(); }

// A flow of w x h whose vector at (x, y) is f(x, y).
template <class F> std::unique_ptr<PLImage> MakeFlow(int64_t w, int64_t h, F f) {
  auto flow = std::make_unique<PLImage>(w, h, 2, kPLPixelFloat, 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const std::array<float, 2> v = f(x, y);
      float* p = reinterpret_cast<float*>(flow->RawPixelAddress(x, y));
      p[0] = v[0];
      p[1] = v[1];
    }
  return flow;
}

inline std::unique_ptr<PLImage> UniformFlow(int64_t w, int64_t h, float vx, float vy) {
  return MakeFlow(w, h, [=](int64_t, int64_t) { return std::array<float, 2>{vx, vy}; });
}

// Vectors in [-range, range]; with holes, a few of them NaN or infinite.
inline std::unique_ptr<PLImage> RandomFlow(int64_t w, int64_t h, float range, uint32_t seed,
                                           bool holes = false) {
  Rand15 r(Spread(seed));
  const float edgeValues[3] = {std::nanf(""), INFINITY, -INFINITY};
  return MakeFlow(w, h, [&](int64_t, int64_t) {
    std::array<float, 2> v{In(r, -range, range), In(r, -range, range)};
    if (holes && r.Next() % 23 == 0) v[r.Next() % 2] = edgeValues[r.Next() % 3];
    return v;
  });
}

struct Options {
  float amount = 1.0f;
  bool hold = false;
  bool wrap = false;
  int32_t kind = 1;
};

// What the warp must write: every channel of every pixel (row by row) and, when asked, every
// coverage byte.
struct Expected {
  std::vector<double> pixels;
  std::vector<int32_t> coverage;
};

inline Expected ReadBack(const PLImage& dst, const PLImage* coverage) {
  Expected e;
  for (int64_t y = 0; y < dst.height; ++y)
    for (int64_t x = 0; x < dst.width; ++x) {
      for (int32_t c = 0; c < dst.channels; ++c) e.pixels.push_back(Value(dst, x, y, c));
      if (coverage) e.coverage.push_back(*coverage->RawPixelAddress(x, y));
    }
  return e;
}

namespace detail {

using Px = std::array<double, 4>;

template <class T> double Stored(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    const double full = sizeof(T) == 1 ? 255.0 : 65535.0;
    const float r = v + 0.5f;
    if (!(r > 0.0f)) return 0.0;
    return r >= full ? full : static_cast<double>(static_cast<int32_t>(r));
  }
}

// The clamped sampler, except that a float position at or past the last column (row) reads that
// column (row) itself, blended along the other axis alone (the corner pixel where it is past
// both): the sampler blends the last two with weight 1 on the last there, which in float is not
// the last beside a far-out value. Integer blends are exact either way.
template <class T, int C> PLVec4 ClampedSample(const PLImage& src, float x, float y) {
  if constexpr (std::is_same_v<T, float>) {
    const float W1 = static_cast<float>(src.width - 1), H1 = static_cast<float>(src.height - 1);
    const bool lastColumn = x >= W1, lastRow = y >= H1;
    if (lastColumn || lastRow) {
      auto at = [&](int64_t i, int64_t j, int c) {
        return reinterpret_cast<const float*>(src.RawPixelAddress(i, j))[c];
      };
      // Along the axis still blended: its base index and weight, as the sampler takes them.
      const float p = lastColumn ? y : x;
      const float along = !(p >= 0.0f) ? 0.0f : p;
      const int64_t i = static_cast<int64_t>(along);
      const float f = along - static_cast<float>(i);
      PLVec4 r{{0.0f, 0.0f, 0.0f, 0.0f}};
      for (int c = 0; c < C; ++c) {
        if (lastColumn && lastRow) {
          r.v[c] = at(src.width - 1, src.height - 1, c);
        } else if (lastColumn) {
          const float a = at(src.width - 1, i, c), b = at(src.width - 1, i + 1, c);
          r.v[c] = a + (b - a) * f;
        } else {
          const float a = at(i, src.height - 1, c), b = at(i + 1, src.height - 1, c);
          r.v[c] = a + (b - a) * f;
        }
      }
      return r;
    }
  }
  return SampleBilinearClamp<T, C>(&src, x, y);
}

inline Px Bilinear(const PLImage& src, float x, float y, bool latLong) {
  Px out{};
  Visit(src.pixelType, src.channels, [&]<class T, int C>() {
    const PLVec4 v =
        latLong ? SampleBilinearLatLong<T, C>(&src, x, y) : ClampedSample<T, C>(src, x, y);
    for (int c = 0; c < C; ++c) out[c] = Stored<T>(v.v[c]);
  });
  return out;
}

inline Px MipMapped(const PLMipMap& mip, float level, float u, float v) {
  Px out{};
  const PLImage& l0 = *mip.levels[0];
  Visit(l0.pixelType, l0.channels, [&]<class T, int C>() {
    T p[4] = {};
    using Fn = void (*)(T*, const PLMipMap*, float, float, float);
    Fn fn = nullptr;
    if constexpr (std::is_same_v<T, uint8_t>) {
      const Fn f[4] = {SampleMipMapPixel_U8_1ch, SampleMipMapPixel_U8_2ch, SampleMipMapPixel_U8_3ch,
                       SampleMipMapPixel_U8_4ch};
      fn = f[C - 1];
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      const Fn f[4] = {SampleMipMapPixel_U16_1ch, SampleMipMapPixel_U16_2ch,
                       SampleMipMapPixel_U16_3ch, SampleMipMapPixel_U16_4ch};
      fn = f[C - 1];
    } else {
      const Fn f[4] = {SampleMipMapPixel_F32_1ch, SampleMipMapPixel_F32_2ch,
                       SampleMipMapPixel_F32_3ch, SampleMipMapPixel_F32_4ch};
      fn = f[C - 1];
    }
    fn(p, &mip, level, u, v);
    for (int c = 0; c < C; ++c) out[c] = p[c];
  });
  return out;
}

inline double Faded(double c, float w, int32_t type) {
  if (type == kPLPixelFloat) return static_cast<float>(c) * w;
  return static_cast<int32_t>(static_cast<double>(static_cast<float>(c) * w) + 0.5);
}

} // namespace detail

// The warp of src through flow, pixel by pixel.
inline Expected Reference(const PLImage& src, const PLImage& flow, const Options& o,
                          bool withCoverage) {
  using detail::Px;
  const float W = static_cast<float>(src.width), H = static_cast<float>(src.height);
  const float W1 = static_cast<float>(src.width - 1), H1 = static_cast<float>(src.height - 1);
  const float rx = static_cast<float>(flow.width - 1) / W1;
  const float ry = static_cast<float>(flow.height - 1) / H1;
  const float kx = o.amount / rx, ky = o.amount / ry;
  std::unique_ptr<PLMipMap> mip;
  std::unique_ptr<PLImage> level;
  if (o.kind != 1) {
    mip = std::make_unique<PLMipMap>(const_cast<PLImage*>(&src), 1, 1, 0, 2);
    level = std::make_unique<PLImage>(src.width, src.height, 1, kPLPixelFloat, 0);
    CalcDArrayCPU(mip.get(), const_cast<PLImage*>(&flow), level.get(), o.amount,
                  o.kind == 2 ? 0.0f : 0.5f);
  }
  Expected e;
  for (int64_t iy = 0; iy < src.height; ++iy)
    for (int64_t ix = 0; ix < src.width; ++ix) {
      const float x = static_cast<float>(ix), y = static_cast<float>(iy);
      auto sample = [&](float sx, float sy) {
        if (!mip) return detail::Bilinear(src, sx, sy, false);
        const float lod = *reinterpret_cast<const float*>(level->RawPixelAddress(ix, iy));
        return detail::MipMapped(*mip, lod, sx / W1, sy / H1);
      };
      const PLVec4 f = SampleBilinearClamp<float, 2>(&flow, x * rx, y * ry);
      float sx = f.v[0] * kx + x, sy = f.v[1] * ky + y;
      const bool finite = std::isfinite(sx) && std::isfinite(sy);
      Px px{};
      int32_t coverage = 255;
      if (o.wrap) {
        if (!finite) {
          coverage = 0;
        } else {
          while (sx < 0) sx += W;
          while (sx >= W) sx -= W;
          int32_t n = 0;
          for (; sy < 0; ++n) sy += H;
          for (; sy >= H; ++n) sy -= H;
          if (n % 2 == 1) {
            sx = W * 0.5f + sx;
            if (sx >= W) sx -= W;
            if (sy != 0) sy = H - sy;
          }
          px = detail::Bilinear(src, sx, sy, true);
        }
      } else if (o.hold) {
        if (!finite) {
          coverage = 0;
        } else {
          HoldEdgesClip(x, y, sx, sy, W1, H1);
          px = sample(sx, sy);
        }
      } else if (sx <= -1 || sx >= W || sy <= -1 || sy >= H || std::isnan(sx) || std::isnan(sy)) {
        coverage = 0;
      } else if (sx >= 0 && sx <= W1 && sy >= 0 && sy <= H1) {
        px = sample(sx, sy);
      } else {
        const float wx = sx < 0 ? sx + 1 : (sx > W1 ? W - sx : 1.0f);
        const float w = sy < 0 ? wx * (sy + 1) : (sy > H1 ? wx * (H - sy) : wx);
        HoldEdgesClip(x, y, sx, sy, W1, H1);
        px = sample(sx, sy);
        for (double& c : px) c = detail::Faded(c, w, src.pixelType);
        const float t = static_cast<float>(static_cast<double>(w * 255.0f) + 0.5);
        coverage = t > 255 ? 255 : static_cast<int32_t>(t);
      }
      for (int32_t c = 0; c < src.channels; ++c) e.pixels.push_back(px[c]);
      if (withCoverage) e.coverage.push_back(coverage);
    }
  return e;
}

} // namespace vtest
