#pragma once
// The exact reference for the sums the colour statistics take from a float RGBA image: over the
// pixels whose alpha is at least the threshold (not a number: left out), each channel over its
// measured values (finite and at most 1e18 in magnitude), the sum and the count, the mean, and
// the sum of squared distances from that mean. Each sum is exact and rounded once, so a pooled
// or vectorised sum must give its bits whatever the order of its terms.
#include <cmath>
#include <cstdint>

#include "image/core/PLImage.h"
#include "testsupport/exact_reference.h"
#include "testsupport/images.h"

namespace vtest {

struct CountedSums {
  double sum[3];
  int64_t count[3];
  double mean[3]; // 0 where nothing was counted
  double squares[3];
};

inline CountedSums ExactCountedSums(const PLImage& img, float threshold) {
  BitSum sum[3], squares[3];
  CountedSums r{};
  auto each = [&](auto&& take) {
    for (int64_t y = 0; y < img.height; ++y)
      for (int64_t x = 0; x < img.width; ++x) {
        const float* p = &At<float>(img, x, y);
        if (!(threshold <= p[3])) continue;
        for (int c = 0; c < 3; ++c)
          if (std::fabs(p[c]) <= 1e18f) take(c, p[c]);
      }
  };
  each([&](int c, float v) {
    sum[c].Add(v);
    ++r.count[c];
  });
  for (int c = 0; c < 3; ++c) {
    r.sum[c] = sum[c].Rounded();
    r.mean[c] = r.count[c] ? r.sum[c] / static_cast<double>(r.count[c]) : 0.0;
  }
  each([&](int c, float v) {
    const double d = v - r.mean[c];
    squares[c].Add(d * d);
  });
  for (int c = 0; c < 3; ++c) r.squares[c] = squares[c].Rounded();
  return r;
}

} // namespace vtest
