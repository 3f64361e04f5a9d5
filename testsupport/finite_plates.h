#pragma once
// Float plates as a compositor hands them over, drawn from a seed, and the check that a render
// of finite plates is finite: a picture exposed up by x1 to x1024 (linear light), a dark plate
// that dips below 0, and either with a few far-out values of either sign up to 1e17. Each plate
// names what it holds, so that a failing case can be told and rerun from its seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "testsupport/host_images.h"
#include "testsupport/random.h"

namespace vtest {

struct FinitePlate {
  std::shared_ptr<standin::ImageBuffer> image;
  std::string label;
};

// A plate of width x height drawn from seed: its picture, exposure, lift below 0 and far-out
// values.
inline FinitePlate DrawFinitePlate(uint32_t seed, int width, int height) {
  Rand15 r(Spread(seed));
  const int family = r.Next() % 3;
  // x1, x8, x64 or x1024, or a power of two between.
  const float exposure = std::ldexp(1.0f, r.Next() % 11);
  const float lift = family == 1 ? -0.5f * exposure * r.Unit() : 0.0f;
  const int shift = r.Next() % 7;
  // Far-out values: up to a few pixels and a few percent of them, of one sign or both.
  const int farCount = family == 2 ? 1 + r.Next() % (1 + width * height / 20) : r.Next() % 3;
  const float farMagnitude = std::pow(10.0f, 2.0f + float(r.Next() % 16));
  const int farSigns = r.Next() % 3; // up, down, both
  const uint32_t farSeed = Spread(seed, 7u);
  std::string label = "seed " + std::to_string(seed) + ": x" + std::to_string(int(exposure)) +
                      (lift < 0.0f ? " lifted " + std::to_string(lift) : "") + ", " +
                      std::to_string(farCount) + " at " + std::to_string(farMagnitude) +
                      (farSigns == 0   ? " up"
                       : farSigns == 1 ? " down"
                                       : " both ways");
  auto image = MakeImage(width, height, [=](int x, int y) {
    const float shade = 0.5f + 0.45f * std::sin(0.23f * float(x + shift)) *
                                   std::cos(0.17f * float(y * (shift + 1)));
    const float ramp = float((x * 7 + y * 3 + shift) % 23) / 22.0f;
    Pixel p{shade * (0.4f + 0.6f * ramp), shade * shade, 0.2f + 0.7f * ramp * shade, 1.0f};
    for (int c = 0; c < 3; ++c) p[c] = p[c] * exposure + lift;
    return p;
  });
  Rand15 far(farSeed);
  for (int i = 0; i < farCount; ++i) {
    const int x = far.Next() % width, y = far.Next() % height;
    const bool down = farSigns == 1 || (farSigns == 2 && far.Next() % 2 == 0);
    const float v = down ? -farMagnitude : farMagnitude;
    const int channels = far.Next() % 2;
    Pixel p = PixelAt(*image, x, y);
    for (int c = 0; c < 3; ++c)
      if (channels == 0 || c == i % 3) p[c] = v;
    SetPixel(*image, x, y, p);
  }
  return {image, label};
}

// How many of the output's colour and alpha values are not finite.
inline int64_t NonFiniteValues(const standin::ImageBuffer& image) {
  int64_t count = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const Pixel p = PixelAt(image, x, y);
      for (int c = 0; c < 4; ++c) count += std::isfinite(p[c]) ? 0 : 1;
    }
  return count;
}

} // namespace vtest
