#pragma once
// Images of the flow tests: float images filled from functions, a smooth texture and its
// displaced copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/core/PLImage.h"
#include "testsupport/images.h"

namespace vtest {

// A one-channel float image with value f(x, y).
template <class F> ImagePtr FloatImage(int64_t w, int64_t h, F f, int32_t bottomUp = 0) {
  ImagePtr image = NewImage(w, h, 1, kPLPixelFloat, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At(*image, x, y) = static_cast<float>(f(x, y));
  return image;
}

inline ImagePtr FloatFill(int64_t w, int64_t h, int32_t channels, float value) {
  ImagePtr image = NewImage(w, h, channels, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < channels; ++c) At(*image, x, y, c) = value;
  return image;
}

// A smooth texture with detail at several scales and no single dominant direction, in 0..255.
inline double Texture(double x, double y) {
  return 128.0 + 34.0 * std::sin(0.23 * x + 0.11 * y) + 28.0 * std::sin(0.09 * x - 0.19 * y + 1.0) +
         22.0 * std::cos(0.37 * x + 0.29 * y + 2.0) + 18.0 * std::sin(0.05 * x + 0.04 * y + 0.5) +
         12.0 * std::cos(0.52 * x - 0.41 * y);
}

// An RGBA image of pixel type type whose grey content is Texture(x - u, y - v): the content at
// (x, y) of the undisplaced picture appears at (x + u, y + v).
template <class U> ImagePtr TexturedImage(int64_t w, int64_t h, int32_t type, U displacement) {
  ImagePtr image = NewImage(w, h, 4, type);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      double u = 0, v = 0;
      displacement(static_cast<double>(x), static_cast<double>(y), &u, &v);
      const double t = Texture(static_cast<double>(x) - u, static_cast<double>(y) - v) / 255.0;
      const double rgb[3] = {t, 0.8 * t + 0.1, 1.0 - t};
      for (int32_t c = 0; c < 4; ++c) {
        const double value = c < 3 ? rgb[c] : 1.0;
        if (type == kPLPixel8)
          At<uint8_t>(*image, x, y, c) = static_cast<uint8_t>(value * 255.0 + 0.5);
        else if (type == kPLPixel16)
          At<uint16_t>(*image, x, y, c) = static_cast<uint16_t>(value * 65535.0 + 0.5);
        else
          At<float>(*image, x, y, c) = static_cast<float>(value);
      }
    }
  }
  return image;
}

inline ImagePtr TexturedImage(int64_t w, int64_t h, int32_t type) {
  return TexturedImage(w, h, type, [](double, double, double* u, double* v) { *u = *v = 0; });
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

} // namespace vtest
