#pragma once
// Synthetic grey images for the global motion tests: a smooth texture with detail at several
// scales, sampled exactly where a known motion puts it, so that the second image of a pair is
// the first one moved without any resampling error.
#include <cmath>
#include <cstdint>
#include <memory>

#include "features/planes/FloatImage.h"
#include "image/core/PLImage.h"
#include "image/filtering/Transform3x3.h"

namespace gmtest {

// Smooth value noise on a lattice of unit spacing: hashed lattice values in [0, 1) blended with
// the quintic fade, so that the texture and its derivatives are continuous.
inline double LatticeNoise(double x, double y, uint32_t seed) {
  auto hash = [seed](int64_t i, int64_t j) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                 (static_cast<uint64_t>(j) + seed) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
  };
  auto fade = [](double t) { return t * t * t * (t * (t * 6 - 15) + 10); };
  const double fx = std::floor(x), fy = std::floor(y);
  const int64_t i = static_cast<int64_t>(fx), j = static_cast<int64_t>(fy);
  const double u = fade(x - fx), v = fade(y - fy);
  const double top = hash(i, j) + (hash(i + 1, j) - hash(i, j)) * u;
  const double bottom = hash(i, j + 1) + (hash(i + 1, j + 1) - hash(i, j + 1)) * u;
  return top + (bottom - top) * v;
}

// Grey levels in [0.05, 0.95]: value noise at six octaves from 5 to 160 pixels, the coarser ones
// stronger, as in a photograph.
inline float Texture(double x, double y) {
  constexpr double wavelength[6] = {5, 10, 20, 40, 80, 160};
  constexpr double weight[6] = {1.0, 1.3, 1.7, 2.2, 2.8, 3.6};
  double v = 0.0, total = 0.0;
  for (int k = 0; k < 6; ++k) {
    v += weight[k] * (LatticeNoise(x / wavelength[k], y / wavelength[k], uint32_t(k)) - 0.5);
    total += weight[k];
  }
  return static_cast<float>(0.5 + 0.9 * v / total);
}

// A w x h image whose pixel q shows the texture at motion^-1(q): the image of the texture moved
// by motion ([x y 1] x M).
inline void MakeImage(QV_FloatImage& image, int32_t w, int32_t h, const Transform3x3& motion) {
  image.create(w, h);
  Transform3x3 inverse;
  motion.inverseInto(inverse);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double p[3] = {double(x), double(y), 1.0};
      double q[3];
      inverse.applyToVector(p, q);
      image.row(y)[x] = Texture(q[0] / q[2], q[1] / q[2]);
    }
}

// The texture itself.
inline void MakeImage(QV_FloatImage& image, int32_t w, int32_t h) {
  MakeImage(image, w, h, Transform3x3());
}

inline Transform3x3 Translation(double tx, double ty) {
  Transform3x3 t;
  t.translate(tx, ty);
  return t;
}

// Rotation by degrees and scaling about (cx, cy).
inline Transform3x3 RotationScale(double degrees, double s, double cx, double cy) {
  Transform3x3 t;
  t.translate(-cx, -cy);
  t.rotate(degrees, t);
  t.scale(s, s);
  t.translate(cx, cy);
  return t;
}

// A one-channel float PLImage holding the plane's values.
inline std::unique_ptr<PLImage> ToPLImage(const QV_FloatImage& plane) {
  auto image = std::make_unique<PLImage>(plane.width, plane.height, 1, kPLPixelFloat, 0);
  for (int32_t y = 0; y < plane.height; ++y)
    for (int32_t x = 0; x < plane.width; ++x)
      reinterpret_cast<float*>(image->RawPixelAddress(x, y))[0] = plane.row(y)[x];
  return image;
}

} // namespace gmtest
