// The darkest/lightest histogram filter: pixels below one luminance quantile and above another
// lose their alpha, so that later statistics, which skip transparent pixels, measure only the
// middle of the range. Shared rules: ColourOps.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ColourOps.h"
#include "PLRandom.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelRows.h"

using namespace plpix;

namespace {

constexpr int32_t kBins = 8192;
constexpr int32_t kLastBin = kBins - 1;

// Luminance scale (8191 / full value, rounded to single precision) and the alpha a pixel must
// exceed to be counted, per pixel type.
template <class T> struct ClipType;
template <> struct ClipType<uint8_t> {
  static constexpr float kScale = 8191.0f / 255.0f;
  static bool Counted(uint8_t a) { return a > 1; }
};
template <> struct ClipType<uint16_t> {
  static constexpr float kScale = 8191.0f / 65535.0f;
  static bool Counted(uint16_t a) { return a > 128; }
};
template <> struct ClipType<float> {
  static constexpr float kScale = 8191.0f;
  static bool Counted(float a) { return a > 0.01f; }
};

// The luminances the bins span: [0, 1] of full scale, or, for a float picture whose counted
// luminances reach beyond it, [low, low + width] taking them all. Held at [0, 1], the bins put
// every luminance of a plate exposed up in the last bin, and its levels could not reach beyond 1.
struct Span {
  bool unit = true;
  double low = 0.0, width = 1.0;
};

template <class T> inline float LuminanceSum(const T* p) {
  return (static_cast<float>(p[1]) + static_cast<float>(p[0])) + static_cast<float>(p[2]);
}

template <class T> inline int32_t BinOf(const T* p, const Span& span) {
  const float s = LuminanceSum(p);
  const double v =
      span.unit ? static_cast<double>(s) / 3.0 * static_cast<double>(ClipType<T>::kScale) + 0.5
                : (static_cast<double>(s) / 3.0 - span.low) / span.width * double(kLastBin) + 0.5;
  if (!(v > 0.0)) return 0; // below 0, or not a number
  return v >= static_cast<double>(kLastBin) ? kLastBin : static_cast<int32_t>(v);
}

// The span of a picture's counted luminances that are measured values.
template <class T> Span SpanOf(const PLImage& image) {
  Span span;
  if constexpr (std::is_same_v<T, float>) {
    double low = 0.0, high = 1.0;
    for (int64_t y = 0; y < image.height; ++y) {
      const float* p = RowOf<float>(image, static_cast<int32_t>(y));
      for (int64_t x = 0; x < image.width; ++x, p += 4) {
        if (!ClipType<float>::Counted(p[3])) continue;
        const double v = static_cast<double>(LuminanceSum(p)) / 3.0;
        if (!(std::fabs(v) <= static_cast<double>(kPLLargestMeasuredValue))) continue;
        low = std::min(low, v);
        high = std::max(high, v);
      }
    }
    if (low < 0.0 || high > 1.0) span = Span{false, low, high - low};
  }
  return span;
}

// Where the two quantiles fall in the histogram: lowEdge is the first bin whose cumulative share
// reaches a, highEdge the first that reaches b. Every bin below lowEdge and above highEdge is
// cut; the edge bins themselves are cut in part, by the share of their pixels that lies beyond
// the quantile. The two sides mirror each other: of an edge bin, the dark side cuts the pixels
// whose dither value is below c and the light side those whose value is above w, so a bin that
// holds both quantiles keeps exactly the share between them.
struct Cut {
  int32_t lowEdge = 0, highEdge = kLastBin;
  float c = 0.0f; // share of the low edge bin below the low quantile (cut)
  float w = 1.0f; // share of the high edge bin below the high quantile (kept)
};

Cut FindCut(const uint32_t* histogram, uint64_t counted, float a, float b) {
  Cut cut;
  bool lowFound = false, highFound = false;
  double sum = 0.0;
  float previous = 0.0f;
  for (int32_t i = 0; i < kBins && !(lowFound && highFound); ++i) {
    sum += histogram[i];
    const float d = static_cast<float>(sum) / static_cast<float>(counted);
    if (!lowFound) {
      cut.lowEdge = i;
      if (!(a > d)) {
        cut.c = d == previous ? 0.0f : (a - previous) / (d - previous);
        lowFound = true;
      }
    }
    if (!highFound) {
      cut.highEdge = i;
      if (!(b > d)) {
        cut.w = d == previous ? 1.0f : (b - previous) / (d - previous);
        highFound = true;
      }
    }
    previous = d;
  }
  return cut;
}

struct ClipArgs {
  Cut cut;
  Span span;
  const float* random;
  uint8_t paintRed;
};

template <class T>
void HistogramRows(const PLImage& image, const Span& span, uint32_t* histogram, int32_t first,
                   int32_t last) {
  const int64_t width = image.width;
  for (int32_t y = first; y <= last; ++y) {
    const T* p = RowOf<T>(image, y);
    for (int64_t x = 0; x < width; ++x, p += 4)
      if (ClipType<T>::Counted(p[3])) ++histogram[BinOf(p, span)];
  }
}

// Marks the cut pixels of rows first..last; the count of those it cut.
template <class T>
int64_t MarkRows(const PLImage& image, const ClipArgs& a, int32_t first, int32_t last) {
  int64_t marked = 0;
  const int64_t width = image.width;
  const Cut& cut = a.cut;
  T red;
  if constexpr (std::is_same_v<T, float>)
    red = image.maxValue;
  else
    red = ClampTrunc<T>(image.maxValue);
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    // The dither index (y + 1) x, folded into the table; 64 bits so that no product wraps.
    const int64_t rowFactor = static_cast<int64_t>(y) + 1;
    for (int64_t x = 0; x < width; ++x, p += 4) {
      if (!ClipType<T>::Counted(p[3])) continue;
      const int32_t e = BinOf(p, a.span);
      bool cutPixel;
      if (e < cut.lowEdge || e > cut.highEdge) {
        cutPixel = true;
      } else if (e == cut.lowEdge || e == cut.highEdge) {
        int64_t k = rowFactor * x;
        if (k > kLastBin) k %= kLastBin;
        const float r = a.random[k];
        cutPixel = (e == cut.lowEdge && r < cut.c) || (e == cut.highEdge && r > cut.w);
      } else {
        cutPixel = false;
      }
      if (!cutPixel) continue;
      ++marked;
      p[3] = T(0);
      if (a.paintRed) {
        p[0] = red;
        p[1] = T(0);
        p[2] = T(0);
      }
    }
  }
  return marked;
}

template <class T>
int32_t Clip(PLImage& image, float a, float b, float* outLow, float* outHigh, bool paintRed,
             int64_t* outCut) {
  const int32_t rows = RowCount(image.height);
  const int32_t threads = rows < 1 ? 1 : ThreadCountForRows(rows);
  // One histogram per chunk of rows, summed afterwards, and the dither table.
  void* memory = QVMemTryAlloc(static_cast<uint64_t>(threads + 1) * kBins * sizeof(uint32_t));
  if (!memory) {
    if (outLow) *outLow = 0.0f;
    if (outHigh) *outHigh = 1.0f;
    return kPLErrMemory;
  }
  struct Free {
    void* p;
    ~Free() { QVMemFree(p); }
  } release{memory};
  uint32_t* histograms = static_cast<uint32_t*>(memory);
  std::memset(histograms, 0, static_cast<size_t>(threads) * kBins * sizeof(uint32_t));

  const Span span = SpanOf<T>(image);
  if (rows > 0) {
    ParallelForRows(threads, rows, [&](int32_t index, bool, int32_t first, int32_t last) {
      HistogramRows<T>(image, span, histograms + static_cast<size_t>(index) * kBins, first, last);
    });
  }
  uint64_t counted = 0;
  for (int32_t i = 0; i < kBins; ++i) {
    uint32_t total = histograms[i];
    for (int32_t t = 1; t < threads; ++t) total += histograms[static_cast<size_t>(t) * kBins + i];
    histograms[i] = total;
    counted += total;
  }

  // The table is drawn after the histogram, anew in every call and from the generator's first
  // state, so that a frame's cut never depends on what was drawn before it.
  float* random = reinterpret_cast<float*>(histograms + static_cast<size_t>(threads) * kBins);
  PLRandomSequence draws;
  for (int32_t i = 0; i < kBins; ++i)
    random[i] = static_cast<float>(draws.Next() % 32768) / 32768.0f;

  if (counted == 0) {
    // No counted pixel: nothing to cut, and no quantile to report.
    if (outLow) *outLow = 0.0f;
    if (outHigh) *outHigh = 0.0f;
    return 0;
  }
  ClipArgs args{FindCut(histograms, counted, a, b), span, random, static_cast<uint8_t>(paintRed)};
  std::vector<int64_t> marked(static_cast<size_t>(threads), 0);
  ParallelForRows(threads, rows, [&](int32_t index, bool, int32_t first, int32_t last) {
    marked[static_cast<size_t>(index)] += MarkRows<T>(image, args, first, last);
  });
  if (outCut) {
    for (const int64_t m : marked) *outCut += m;
  }
  auto level = [&span](int32_t edge) {
    const double fraction = static_cast<double>(edge) / 8191.0;
    return static_cast<float>(span.unit ? fraction : span.low + fraction * span.width);
  };
  if (outLow) *outLow = level(args.cut.lowEdge);
  if (outHigh) *outHigh = level(args.cut.highEdge);
  return 0;
}

int32_t ClipImage(PLImage* image, float a, float b, float* outLow, float* outHigh, bool paintRed,
                  int64_t* outCut) {
  if (outCut) *outCut = 0;
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) return kPLErrInvalid;
  PLImage& img = *image;
  Prepare(img, true);
  return VisitPixelType(img.pixelType, [&](auto t) {
    return Clip<decltype(t)>(img, a, b, outLow, outHigh, paintRed, outCut);
  });
}

} // namespace

int32_t ClipDarkestLightest(PLImage* image, float lowFraction, float highFraction, bool paintRed,
                            int64_t* cutPixels) {
  return ClipImage(image, lowFraction, highFraction, nullptr, nullptr, paintRed, cutPixels);
}

int32_t ClipDarkestLightestLevels(PLImage* image, float lowFraction, float highFraction,
                                  float& outLow, float& outHigh, bool paintRed,
                                  int64_t* cutPixels) {
  return ClipImage(image, lowFraction, highFraction, &outLow, &outHigh, paintRed, cutPixels);
}
