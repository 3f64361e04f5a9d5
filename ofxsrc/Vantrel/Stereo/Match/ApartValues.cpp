// Values of a float view that stand apart from its core.
#include "ApartValues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "image/core/ThreadPool.h"
#include "image/pixels/PixelRows.h"

namespace {

constexpr int64_t kSampleTarget = 16384;
constexpr double kCoreLow = 0.35, kCoreHigh = 0.65;
constexpr float kApartWidths = 4.0f;

bool FloatRGBA(const PLImage& view) {
  return view.pixelType == kPLPixelFloat && view.channels == 4 && view.pixels && view.width > 0 &&
         view.height > 0 && !view.MissingPixels() && !view.CPUAccessStale();
}

// The index of the value at the fraction q of n sorted values.
size_t OrderIndex(size_t n, double q) {
  return std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n - 1) + 0.5));
}

// The value at the fraction q of sorted values (nth element of a copy's order).
float OrderValue(std::vector<float>& values, double q) {
  const size_t i = OrderIndex(values.size(), q);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  return values[i];
}

// The core [a, b] of a channel from its sorted sample: the span between its 35th and 65th
// hundredths. A span that holds a gap wider than four times the width of its values on either
// side of it (or four units) holds two clusters, each over a third of the sample and each
// standing apart from the other by the rule of the core: a plateau far beyond the bounds beside
// a picture within them, which a span so wide let take part in the flow, the warp and the blur
// of the local stage together. The one nearer 0 is the core, taken again among the values on
// its side of the gap: a value within the bounds given a share of a far-out neighbour (by a
// flow of a thousandth of a pixel, a fill, a blur) is off by that share of the far-out value,
// where a far-out value given a share of its neighbour is off by a share of its own size.
void CoreOf(const std::vector<float>& sorted, float& a, float& b) {
  size_t first = 0, last = sorted.size();
  for (;;) {
    const size_t i = first + OrderIndex(last - first, kCoreLow);
    const size_t j = first + OrderIndex(last - first, kCoreHigh);
    a = sorted[i];
    b = sorted[j];
    if (i == j) return;
    // The widest gap between neighbours of the span: sorted[k] to sorted[k + 1].
    size_t k = i;
    for (size_t m = i + 1; m < j; ++m)
      if (sorted[m + 1] - sorted[m] > sorted[k + 1] - sorted[k]) k = m;
    const float u = sorted[k], v = sorted[k + 1];
    if (!(v - u > kApartWidths * std::max({u - a, b - v, 1.0f}))) return;
    if (std::fabs(u) <= std::fabs(v))
      last = k + 1;
    else
      first = k + 1;
  }
}

} // namespace

ApartHold ApartHoldOf(const PLImage& view) {
  ApartHold hold;
  if (!FloatRGBA(view)) return hold;
  const int64_t w = view.width, h = view.height;
  // A sample on a grid of rows and columns (every pixel of a small view).
  const int64_t step = std::max<int64_t>(
      1, static_cast<int64_t>(std::sqrt(static_cast<double>(w * h) / kSampleTarget)));
  float inner[3], outer[3];
  for (int c = 0; c < 3; ++c) {
    std::vector<float> sample;
    sample.reserve(static_cast<size_t>((w / step + 1) * (h / step + 1)));
    for (int64_t y = 0; y < h; y += step) {
      const float* p = reinterpret_cast<const float*>(view.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; x += step)
        if (std::isfinite(p[4 * x + c])) sample.push_back(p[4 * x + c]);
    }
    if (sample.empty()) return hold;
    float a = OrderValue(sample, kCoreLow), b = OrderValue(sample, kCoreHigh);
    // Only a span wider than four units can hold a gap that wide.
    if (b - a > kApartWidths) {
      std::sort(sample.begin(), sample.end());
      CoreOf(sample, a, b);
    }
    const float width = std::max(b - a, 1.0f);
    inner[c] = a - kApartWidths * width;
    outer[c] = b + kApartWidths * width;
  }
  // The extremes of the values within the bounds, each band of rows its own; whether any lies
  // beyond.
  const int32_t rows = plpix::RowCount(h);
  const int32_t bands = ThreadCountForRows(rows);
  struct Band {
    std::array<float, 3> low{INFINITY, INFINITY, INFINITY};
    std::array<float, 3> high{-INFINITY, -INFINITY, -INFINITY};
    bool apart = false;
  };
  std::vector<Band> found(static_cast<size_t>(bands));
  ParallelForRows(bands, rows, [&](int32_t band, bool, int32_t first, int32_t last) {
    Band& b = found[static_cast<size_t>(band)];
    for (int32_t y = first; y <= last; ++y) {
      const float* p = reinterpret_cast<const float*>(view.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4)
        for (int c = 0; c < 3; ++c) {
          const float v = p[c];
          if (v >= inner[c] && v <= outer[c]) {
            b.low[c] = std::min(b.low[c], v);
            b.high[c] = std::max(b.high[c], v);
          } else if (!std::isnan(v)) {
            b.apart = true;
          }
        }
    }
  });
  std::array<float, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
  bool apart = false;
  for (const Band& b : found) {
    apart = apart || b.apart;
    for (int c = 0; c < 3; ++c) {
      low[c] = std::min(low[c], b.low[c]);
      high[c] = std::max(high[c], b.high[c]);
    }
  }
  if (!apart) return hold;
  for (int c = 0; c < 3; ++c) {
    // A channel whose every value stands apart holds to its core's bounds.
    hold.low[c] = low[c] <= high[c] ? low[c] : inner[c];
    hold.high[c] = low[c] <= high[c] ? high[c] : outer[c];
  }
  hold.apart = true;
  return hold;
}

void HoldApartValues(PLImage& image, const ApartHold& hold) {
  if (!hold.apart) return;
  if (!FloatRGBA(image)) PLThrow(kPLErrInvalid);
  const int64_t w = image.width;
  plpix::ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, p += 4)
        for (int c = 0; c < 3; ++c)
          p[c] = p[c] < hold.low[c] ? hold.low[c] : p[c] > hold.high[c] ? hold.high[c] : p[c];
    }
  });
}

namespace {

// HoldBeyondToGlobal with, without a global image, every value beyond the span held to it.
void HoldBeyond(PLImage& result, const PLImage* global, float low, float high, bool premultiplied) {
  if (!FloatRGBA(result) || (global && (!FloatRGBA(*global) || result.width != global->width ||
                                        result.height != global->height)))
    PLThrow(kPLErrInvalid);
  const int64_t w = result.width;
  plpix::ForRowBands(result.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(result.RawPixelAddress(0, y));
      const float* g =
          global ? reinterpret_cast<const float*>(global->RawPixelAddress(0, y)) : nullptr;
      for (int64_t x = 0; x < w; ++x, p += 4) {
        const float a = premultiplied ? p[3] : 1.0f;
        if (!(a > 0.0f)) continue;
        for (int c = 0; c < 3; ++c) {
          const float v = p[c];
          if (v > a * high) {
            const float most = g && g[4 * x + c] > high ? g[4 * x + c] : high;
            if (v > a * most) p[c] = a * most;
          } else if (v < a * low) {
            const float least = g && g[4 * x + c] < low ? g[4 * x + c] : low;
            if (v < a * least) p[c] = a * least;
          }
        }
      }
    }
  });
}

} // namespace

void HoldBeyondToGlobal(PLImage& result, const PLImage& global, float low, float high,
                        bool premultiplied) {
  HoldBeyond(result, &global, low, high, premultiplied);
}

void HoldWithinSpan(PLImage& result, float low, float high, bool premultiplied) {
  HoldBeyond(result, nullptr, low, high, premultiplied);
}
