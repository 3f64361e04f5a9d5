// The ends of a histogram match placed by their order, against a plain computation that sorts
// every counted value: the ends found from a sample's estimates and one gathering pass, or by
// bands where the sample misjudged, the ranks scaled between counts, the values in between, the
// values beyond the extremes, and the pixels the reflected apply cleared or divided.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/ImageAPI.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/HistogramEnds.h"
#include "image/statistics/HistogramMatch.h"
#include "image/tests/statistics_images.h"
#include "testsupport/guards.h"

namespace {
using namespace vtest;

constexpr float kThreshold = 1e-4f;

// One channel's counted values, sorted, with the placement read straight off them: the ends
// take a thousandth of them.
struct Sorted {
  std::vector<float> v;
  size_t nLow() const { return static_cast<size_t>(1e-3 * static_cast<double>(v.size())); }
  size_t nHigh() const { return nLow(); }
  size_t n() const { return nLow(); }
  float low() const { return v[nLow()]; }
  float high() const { return v[v.size() - 1 - nHigh()]; }
};

Sorted Counted(const PLImage& img, int k) {
  Sorted s;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) {
      const float value = At<float>(img, x, y, k);
      if (kThreshold <= At<float>(img, x, y, 3) && std::fabs(value) <= 1e18f) s.v.push_back(value);
    }
  std::sort(s.v.begin(), s.v.end());
  return s;
}

// A run of tied source values stands at its middle rank, counted in halves (twice its first
// rank and its length less one); one that takes in the end stands at its first rank. The
// reference's value for that rank from the low (high) end.
size_t LowHalves(float v, const Sorted& s) {
  const size_t first = std::lower_bound(s.v.begin(), s.v.end(), v) - s.v.begin();
  const size_t past = std::upper_bound(s.v.begin(), s.v.end(), v) - s.v.begin();
  return past > s.nLow() ? 2 * first : 2 * first + (past - first - 1);
}
size_t HighHalves(float v, const Sorted& s) {
  const size_t first = std::lower_bound(s.v.begin(), s.v.end(), v) - s.v.begin();
  const size_t past = std::upper_bound(s.v.begin(), s.v.end(), v) - s.v.begin();
  const size_t above = s.v.size() - past;
  return first <= s.v.size() - 1 - s.nHigh() ? 2 * above : 2 * above + (past - first - 1);
}
float FromLow(size_t halves, const Sorted& s, const Sorted& r) {
  return r.v[std::min(halves * r.v.size() / (2 * s.v.size()), r.nLow())];
}
float FromHigh(size_t halves, const Sorted& s, const Sorted& r) {
  return r.v[r.v.size() - 1 - std::min(halves * r.v.size() / (2 * s.v.size()), r.nHigh())];
}
float Proportion(float p, float xa, float xb, float ya, float yb) {
  const double t = (double(p) - xa) / (double(xb) - xa);
  return float(ya + t * (double(yb) - ya));
}

// Where p goes, or matched where it stays.
float Expected(float p, float matched, const Sorted& s, const Sorted& r) {
  if (s.v.empty() || r.v.empty()) return matched;
  if (p < s.v.front()) return float(double(r.v.front()) + (double(p) - s.v.front()));
  if (p > s.v.back()) return float(double(r.v.back()) + (double(p) - s.v.back()));
  if (p < s.low()) {
    const size_t at = std::lower_bound(s.v.begin(), s.v.end(), p) - s.v.begin();
    if (s.v[at] == p) return FromLow(LowHalves(p, s), s, r);
    const float under = s.v[at - 1];
    return Proportion(p, under, s.v[at], FromLow(LowHalves(under, s), s, r),
                      FromLow(LowHalves(s.v[at], s), s, r));
  }
  if (p > s.high()) {
    const size_t upTo = std::upper_bound(s.v.begin(), s.v.end(), p) - s.v.begin();
    if (s.v[upTo - 1] == p) return FromHigh(HighHalves(p, s), s, r);
    const float over = s.v[upTo];
    return Proportion(p, s.v[upTo - 1], over, FromHigh(HighHalves(s.v[upTo - 1], s), s, r),
                      FromHigh(HighHalves(over, s), s, r));
  }
  return matched;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values on a coarse grid (ties), spread tails, uncounted pixels among them, and values no
// statistic counts.
ImagePtr Frame(int64_t w, int64_t h, uint32_t seed, float scale, int emptyChannel = -1) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const int32_t a = r.Next() % 9;
      At<float>(*img, x, y, 3) = a == 0 ? 0.0f : a == 1 ? 5e-5f : a == 2 ? 1.5f : 1.0f;
      for (int k = 0; k < 3; ++k) {
        const float u = r.Unit();
        // Most values on a grid of 1/64; a few far out at either end, on a grid of 1/2 (those
        // of pixels that do not count between its steps).
        float v = std::round(64.0f * u) / 64.0f;
        if (r.Next() % 97 == 0)
          v = (r.Next() % 2 ? 1.0f : -1.0f) *
              (1.0f + std::round(80.0f * r.Unit()) / 2.0f + (a < 2 ? 0.25f : 0.0f));
        At<float>(*img, x, y, k) = scale * v;
      }
      if (emptyChannel >= 0 && At<float>(*img, x, y, 3) >= kThreshold)
        At<float>(*img, x, y, emptyChannel) = std::numeric_limits<float>::quiet_NaN();
    }
  const float inf = std::numeric_limits<float>::infinity();
  At<float>(*img, 3, 4, 0) = std::numeric_limits<float>::quiet_NaN();
  At<float>(*img, 5, 4, 1) = inf;
  At<float>(*img, 6, 4, 2) = -inf;
  At<float>(*img, 7, 4, 0) = 1e30f;
  At<float>(*img, 8, 4, 1) = -0.0f;
  return img;
}

// The match's output stands in as a frame of its own: only the placed values may leave it, by
// either road of the ends' measure.
void ExpectPlacedAsSorted(PLImage& source, PLImage& reference, bool reflected, int workers,
                          PLHistogramEndsRoad road) {
  SCOPED_TRACE(road == PLHistogramEndsRoad::kSampled ? "sampled" : "bands");
  Processors guard(workers);
  ImagePtr matched = Frame(source.width, source.height, 9, 0.5f);
  ImagePtr out = CopyOf(*matched);
  PLPlaceHistogramEnds(source, reference, *out, kThreshold, reflected, road);
  int64_t placed = 0;
  for (int k = 0; k < 3; ++k) {
    const Sorted s = Counted(source, k), r = Counted(reference, k);
    for (int64_t y = 0; y < source.height; ++y)
      for (int64_t x = 0; x < source.width; ++x) {
        const float a = At<float>(source, x, y, 3), p = At<float>(source, x, y, k);
        const float m = At<float>(*matched, x, y, k);
        const bool beyond = !s.v.empty() && !r.v.empty() && (p < s.low() || p > s.high());
        float want = Expected(p, m, s, r);
        if (reflected) {
          if (!(a > 0.0f))
            want = m;
          else if (a > 1.0f && beyond)
            want = want / a;
        }
        placed += !SameBits(want, m);
        ASSERT_TRUE(SameBits(At<float>(*out, x, y, k), want))
            << "channel " << k << " at " << x << "," << y << ": " << At<float>(*out, x, y, k)
            << " for " << want << (reflected ? " reflected" : "") << " on " << workers;
      }
  }
  // The tails are placed, and only they: a little over two thousandths of the values.
  EXPECT_GT(placed, 0);
  EXPECT_LT(placed, 3 * source.width * source.height / 50);
}

// An opaque frame whose values rise along its rows (channel 0), fall (channel 1) or repeat a
// short cycle (channel 2): a band of rows can hold a whole end of a channel.
ImagePtr Ordered(int64_t w, int64_t h, float scale) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const float i = float(y * w + x);
      At<float>(*img, x, y, 0) = scale * i;
      At<float>(*img, x, y, 1) = -scale * i;
      At<float>(*img, x, y, 2) = float((y * w + x) % 7);
      At<float>(*img, x, y, 3) = 1.0f;
    }
  return img;
}

// An opaque frame whose channel 0 is far lowest, and channel 1 far highest, on every eighth
// row, each value of its own, the outermost on the last of those rows: a sample of rows that
// meets them all takes them for more of the frame than they are, and one band of rows holds a
// whole end.
ImagePtr DarkRows(int64_t w, int64_t h, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const bool apart = y % 8 == 0;
      const float rank = float(y * w + x);
      At<float>(*img, x, y, 0) = apart ? -100.0f - rank : r.Unit();
      At<float>(*img, x, y, 1) = apart ? 100.0f + rank : r.Unit();
      At<float>(*img, x, y, 2) = r.Unit();
      At<float>(*img, x, y, 3) = 1.0f;
    }
  return img;
}

TEST(HistogramEnds, ValuesBeyondTheEndsArePlacedByTheirOrder) {
  // A source and a reference of other counts and spreads; alpha 1.5 among the counted pixels.
  const ImagePtr source = Frame(331, 203, 1, 1.0f);
  const ImagePtr reference = Frame(300, 190, 2, 0.7f);
  constexpr PLHistogramEndsRoad kRoads[] = {PLHistogramEndsRoad::kSampled,
                                            PLHistogramEndsRoad::kBands};
  for (PLHistogramEndsRoad road : kRoads)
    for (bool reflected : {false, true})
      for (int workers : {1, 8})
        ExpectPlacedAsSorted(*source, *reference, reflected, workers, road);
  // Ordered frames, where one band holds a whole end, every pixel counting.
  const ImagePtr rising = Ordered(257, 131, 1.0f);
  const ImagePtr risingReference = Ordered(240, 140, 0.5f);
  for (PLHistogramEndsRoad road : kRoads)
    for (int workers : {1, 8})
      ExpectPlacedAsSorted(*rising, *risingReference, false, workers, road);
  // A quarter of the frame transparent and far below every counted value: more pixels beyond the
  // estimates than are worth noting, so the placement visits every pixel (reflected, which leaves
  // the transparent ones as they are).
  ImagePtr veiled = Frame(331, 203, 12, 1.0f);
  for (int64_t y = 0; y < veiled->height; ++y)
    for (int64_t x = 0; x < veiled->width / 4; ++x)
      for (int k = 0; k < 4; ++k) At<float>(*veiled, x, y, k) = k == 3 ? 0.0f : -50.0f;
  ExpectPlacedAsSorted(*veiled, *reference, true, 8, PLHistogramEndsRoad::kSampled);
  const ImagePtr dark = DarkRows(256, 256, 10);
  const ImagePtr darkReference = DarkRows(240, 264, 11);
  for (PLHistogramEndsRoad road : kRoads)
    for (int workers : {1, 8}) ExpectPlacedAsSorted(*dark, *darkReference, false, workers, road);
}

// A run of tied extremes (a clipped highlight) stands at its middle rank: the source's clipped
// maxima went to the reference's very largest values, a few outliers there, and its clipped
// minima to the reference's very least. A run of one keeps its own rank.
TEST(HistogramEnds, TiedExtremesGoWhereTheirMiddleRankGoes) {
  // Frames of 20,000 pixels (ends of 20 values); the source's 10 largest and 8 least values of
  // every channel tied, the reference's spread apart, its 3 largest far out and its least alone.
  const int64_t w = 200, h = 100;
  auto frame = [&](bool reference) {
    ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = y * w + x;
        float v = 0.25f + 0.5f * float(i) / float(w * h);
        if (!reference && i >= w * h - 10) v = 0.9f;
        if (!reference && i < 8) v = 0.1f;
        if (reference && i >= w * h - 3) v = 1000.0f + float(i);
        Set<float>(*img, x, y, {v, v, v, 1.0f});
      }
    return img;
  };
  const ImagePtr source = frame(false), reference = frame(true);
  ImagePtr out = CopyOf(*source);
  PLPlaceHistogramEnds(*source, *reference, *out, kThreshold, false);
  const Sorted r = Counted(*reference, 0);
  // The tied maxima span ranks 0 to 9 from the top: the middle, 4.5, takes rank 4; the minima
  // ranks 0 to 7 from the bottom, rank 3.
  EXPECT_EQ(At<float>(*out, w - 1, h - 1, 0), r.v[r.v.size() - 1 - 4]);
  EXPECT_LT(At<float>(*out, w - 1, h - 1, 0), 1.0f);
  EXPECT_EQ(At<float>(*out, 0, 0, 1), r.v[3]);
  // The untied values between the runs and the ends keep their own ranks.
  EXPECT_EQ(At<float>(*out, 9, 0, 2), r.v[9]);
  EXPECT_EQ(At<float>(*out, w - 11, h - 1, 2), r.v[r.v.size() - 1 - 10]);
}

TEST(HistogramEnds, ChannelsWithoutCountedValuesAndSmallFramesKeepTheMatch) {
  // A channel that counts nothing on one side keeps the match on both, the others are placed.
  const ImagePtr source = Frame(200, 90, 3, 1.0f);
  const ImagePtr reference = Frame(200, 90, 4, 1.0f, 1);
  ExpectPlacedAsSorted(*source, *reference, false, 8, PLHistogramEndsRoad::kSampled);
  ExpectPlacedAsSorted(*source, *reference, false, 8, PLHistogramEndsRoad::kBands);
  // Below a thousand counted values the ends are the extremes: only what lies beyond them moves.
  const ImagePtr small = Frame(30, 20, 5, 1.0f);
  const ImagePtr smallReference = Frame(30, 20, 6, 2.0f);
  ImagePtr out = CopyOf(*small);
  PLPlaceHistogramEnds(*small, *smallReference, *out, kThreshold, false);
  for (int k = 0; k < 3; ++k) {
    const Sorted sorted = Counted(*small, k);
    ASSERT_EQ(sorted.n(), 0u);
    for (int64_t y = 0; y < small->height; ++y)
      for (int64_t x = 0; x < small->width; ++x) {
        const float p = At<float>(*small, x, y, k);
        if (p >= sorted.v.front() && p <= sorted.v.back()) {
          EXPECT_TRUE(SameBits(At<float>(*out, x, y, k), p)) << x << "," << y;
        }
      }
  }
}

TEST(HistogramEnds, RefusesOtherLayoutsAndSharedMemory) {
  ImagePtr a = Frame(40, 30, 7, 1.0f);
  ImagePtr b = Frame(40, 30, 8, 1.0f);
  ImagePtr other = NewImage(40, 31, 4, kPLPixelFloat);
  ImagePtr bytes = NewImage(40, 30, 4, kPLPixel8);
  auto code = [](PLImage& s, PLImage& r, PLImage& o) {
    try {
      PLPlaceHistogramEnds(s, r, o, kThreshold, false);
      return 0;
    } catch (PLErr e) {
      return static_cast<int>(e);
    }
  };
  EXPECT_EQ(code(*a, *b, *other), kPLErrInvalid);
  EXPECT_EQ(code(*a, *b, *bytes), kPLErrInvalid);
  EXPECT_EQ(code(*bytes, *b, *a), kPLErrInvalid);
  EXPECT_EQ(code(*a, *b, *a), kPLErrInvalid);
  // A reference of another size is measured as it is.
  ImagePtr out = CopyOf(*a);
  EXPECT_EQ(code(*a, *other, *out), 0);
}

// An integer RGBA frame (8-bit or 16-bit) of levels mostly in a middle band and a few far out at
// either end, its alpha of every class (0, below the threshold, counted).
ImagePtr LevelFrame(int64_t w, int64_t h, int32_t type, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, type);
  const uint32_t top = type == kPLPixel8 ? 255u : 65535u;
  Rand15 r(Spread(seed));
  auto set = [&](int64_t x, int64_t y, int k, uint32_t v) {
    if (type == kPLPixel8)
      At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(v);
    else
      At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(v);
  };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint32_t a = r.Next() % 11;
      // Alpha 3 of 16 bits lies below the threshold; no 8-bit level but 0 does.
      set(x, y, 3, a == 0 || (a == 1 && type == kPLPixel8) ? 0u : a == 1 ? 3u : top);
      for (int k = 0; k < 3; ++k) {
        const double u = r.Unit();
        double v = 0.3 + 0.4 * u;
        if (r.Next() % 151 == 0) v = r.Next() % 2 ? 0.05 * r.Unit() : 1.0 - 0.05 * r.Unit();
        set(x, y, k, static_cast<uint32_t>(std::lround(v * top)));
      }
    }
  return img;
}

// Level tables stand for frames: the ends placed from the levels' counts give each level what
// the frame's pixels of that level take, under every alpha class, plain and reflected.
TEST(HistogramEnds, LevelsArePlacedAsTheFramesTheyStandFor) {
  for (int32_t type : {kPLPixel8, kPLPixel16}) {
    SCOPED_TRACE(type == kPLPixel8 ? "8-bit" : "16-bit");
    const int64_t levels = type == kPLPixel8 ? 256 : 65536;
    const ImagePtr source = LevelFrame(331, 203, type, 1);
    const ImagePtr reference = LevelFrame(300, 190, type, 2);
    std::vector<uint64_t> sourceCounts(static_cast<size_t>(3 * kPLAlphaClasses * levels));
    std::vector<uint64_t> referenceCounts(sourceCounts.size());
    uint32_t sourceAlphas[kPLAlphaClasses], referenceAlphas[kPLAlphaClasses];
    PLCountLevelsByAlpha(*source, kThreshold, sourceCounts.data(), sourceAlphas);
    PLCountLevelsByAlpha(*reference, kThreshold, referenceCounts.data(), referenceAlphas);
    // Each level under an alpha of each class, a row per class, as the frames' float copies
    // hold them.
    ImagePtr levelRamp = NewImage(levels, kPLAlphaClasses, 4, type);
    for (int32_t c = 0; c < kPLAlphaClasses; ++c)
      for (int64_t v = 0; v < levels; ++v)
        for (int k = 0; k < 4; ++k) {
          const uint32_t level = k == 3 ? sourceAlphas[c] : static_cast<uint32_t>(v);
          if (type == kPLPixel8)
            At<uint8_t>(*levelRamp, v, c, k) = static_cast<uint8_t>(level);
          else
            At<uint16_t>(*levelRamp, v, c, k) = static_cast<uint16_t>(level);
        }
    ImagePtr ramp = NewImage(levels, kPLAlphaClasses, 4, kPLPixelFloat);
    ASSERT_EQ(QVCopy(ramp.get(), levelRamp.get()), 0);
    ImagePtr sf = NewImage(source->width, source->height, 4, kPLPixelFloat);
    ImagePtr rf = NewImage(reference->width, reference->height, 4, kPLPixelFloat);
    ASSERT_EQ(QVCopy(sf.get(), source.get()), 0);
    ASSERT_EQ(QVCopy(rf.get(), reference.get()), 0);
    // The match's result stands in as a function of the level.
    auto matched = [](float v, int k) { return 0.8f * v + 0.05f * float(k); };
    for (bool reflected : {false, true}) {
      SCOPED_TRACE(reflected ? "reflected" : "plain");
      ImagePtr frameOut = CopyOf(*sf), rampOut = CopyOf(*ramp);
      for (PLImage* im : {frameOut.get(), rampOut.get()})
        for (int64_t y = 0; y < im->height; ++y)
          for (int64_t x = 0; x < im->width; ++x)
            for (int k = 0; k < 3; ++k)
              At<float>(*im, x, y, k) = matched(At<float>(*im, x, y, k), k);
      PLPlaceHistogramEnds(*sf, *rf, *frameOut, kThreshold, reflected);
      ImagePtr referenceRamp = CopyOf(*ramp);
      PLPlaceHistogramEndsLevels(PLLevelImage{ramp.get(), sourceCounts.data()},
                                 PLLevelImage{referenceRamp.get(), referenceCounts.data()},
                                 *rampOut, kThreshold, reflected);
      int64_t placed = 0;
      for (int64_t y = 0; y < source->height; ++y)
        for (int64_t x = 0; x < source->width; ++x) {
          const float a = At<float>(*sf, x, y, 3);
          const int64_t c = !(a > 0.0f) ? 0 : a < kThreshold ? 1 : 2;
          for (int k = 0; k < 3; ++k) {
            const float p = At<float>(*sf, x, y, k);
            const int64_t v =
                type == kPLPixel8 ? At<uint8_t>(*source, x, y, k) : At<uint16_t>(*source, x, y, k);
            const float got = At<float>(*frameOut, x, y, k);
            placed += !SameBits(got, matched(p, k));
            ASSERT_TRUE(SameBits(At<float>(*rampOut, v, c, k), got))
                << "level " << v << " class " << c << " channel " << k;
          }
        }
      EXPECT_GT(placed, 0);
      // The same ramps with their levels in the reverse order along the rows, and their counts
      // with them: each level takes the same value.
      auto reversed = [&](const PLImage& r, const std::vector<uint64_t>& counts,
                          std::vector<uint64_t>& reversedCounts) {
        ImagePtr out = CopyOf(r);
        reversedCounts.assign(counts.size(), 0);
        const int64_t n = r.width * r.height;
        for (int64_t i = 0; i < n; ++i) {
          const int64_t j = n - 1 - i;
          for (int k = 0; k < 4; ++k)
            At<float>(*out, j % r.width, j / r.width, k) =
                At<float>(r, i % r.width, i / r.width, k);
          for (int k = 0; k < 3; ++k)
            reversedCounts[static_cast<size_t>(k * n + j)] = counts[static_cast<size_t>(k * n + i)];
        }
        return out;
      };
      std::vector<uint64_t> rsCounts, rrCounts;
      ImagePtr rs = reversed(*ramp, sourceCounts, rsCounts);
      ImagePtr rr = reversed(*referenceRamp, referenceCounts, rrCounts);
      std::vector<uint64_t> unused;
      ImagePtr matchedRamp = CopyOf(*ramp);
      for (int64_t y = 0; y < matchedRamp->height; ++y)
        for (int64_t x = 0; x < matchedRamp->width; ++x)
          for (int k = 0; k < 3; ++k)
            At<float>(*matchedRamp, x, y, k) = matched(At<float>(*matchedRamp, x, y, k), k);
      ImagePtr rsOut = reversed(*matchedRamp, sourceCounts, unused);
      PLPlaceHistogramEndsLevels(PLLevelImage{rs.get(), rsCounts.data()},
                                 PLLevelImage{rr.get(), rrCounts.data()}, *rsOut, kThreshold,
                                 reflected);
      std::vector<uint64_t> back;
      EXPECT_EQ(Bytes(*reversed(*rsOut, sourceCounts, back)), Bytes(*rampOut));
    }
  }
}

// Measured first and placed once the match is done, the ends give PLPlaceHistogramEnds' bits
// of the images as they were measured, though the output lies on the reference and overwrote
// it; a reference that counts nothing places nothing.
TEST(HistogramEnds, MeasuredBeforeTheMatchTheyGiveTheBitsOfOnePass) {
  const ImagePtr source = Frame(331, 203, 1, 1.0f);
  const ImagePtr reference = Frame(331, 203, 2, 0.7f);
  ImagePtr matched = Frame(331, 203, 9, 0.5f);
  for (bool reflected : {false, true}) {
    ImagePtr want = CopyOf(*matched);
    PLPlaceHistogramEnds(*source, *reference, *want, kThreshold, reflected);
    ImagePtr shared = CopyOf(*reference);
    PLHistogramEnds ends;
    ends.Measure(*source, *shared, kThreshold);
    EXPECT_TRUE(ends.Places());
    // The match's result written where the reference lay.
    PLImage onReference(shared->pixels, source->width, source->height, shared->rowBytes, 4,
                        kPLPixelFloat, 0);
    ASSERT_EQ(QVCopy(&onReference, matched.get()), 0);
    ends.Place(*source, onReference, reflected);
    EXPECT_EQ(Bytes(onReference), Bytes(*want)) << (reflected ? "reflected" : "plain");
  }
  ImagePtr none = CopyOf(*reference);
  for (int64_t y = 0; y < none->height; ++y)
    for (int64_t x = 0; x < none->width; ++x) At<float>(*none, x, y, 3) = 0.0f;
  PLHistogramEnds ends;
  ends.Measure(*source, *none, kThreshold);
  EXPECT_FALSE(ends.Places());
  ImagePtr out = CopyOf(*matched);
  ends.Place(*source, *out, false);
  EXPECT_EQ(Bytes(*out), Bytes(*matched));
}

} // namespace
