// The exact rank match that histogram matches take where no grid resolves their images: the map
// of knots against values written out, the knots' bound against a plain sort, the road chosen by
// the images' range alone, and the transfers of float plates of any distribution (far-out values
// from 40 % to 99 % of a picture on one side or both, plateaus, exposed plates) held to a rank
// match computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "image/ImageAPI.h"
#include "image/core/QVMem.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/CrowdedBins.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/RankMatch.h"
#include "image/tests/statistics_images.h"
#include "testsupport/chroma_colours.h"
#include "testsupport/guards.h"

namespace rank_match_tests {
using namespace vtest;

constexpr float kThreshold = 9.9999997e-05f;

// A picture's stand-in: smooth shapes, a little grain and every channel its own, within [0, 1],
// opaque.
ImagePtr Picture(int64_t w, int64_t h, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Lcg g(Spread(seed));
  const double phase = double(seed % 97) * 0.37;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        const double u = double(x) / double(w), v = double(y) / double(h);
        const double shape = 0.5 + 0.3 * std::sin(5.0 * u + 3.0 * v * (k + 1) + phase + k) +
                             0.15 * std::cos(7.0 * v - 2.0 * u * k);
        const double grain = 0.04 * (double(g.Unit()) - 0.5);
        At<float>(*img, x, y, k) = float(std::clamp(shape * (1.0 - 0.2 * k) + grain, 0.0, 1.0));
      }
      At<float>(*img, x, y, 3) = 1.0f;
    }
  return img;
}

// Pictures of sizes (w, h) and (w2, h2) from seed whose colour values change draws on: each value
// of the source's and then the reference's pixels in row order is handed to change(v, k, pick, g)
// with pick drawn below picks, and one pixel in dropOneIn (none where it is 0) then loses its
// alpha.
template <class Change>
std::pair<ImagePtr, ImagePtr> ChangedPictures(int64_t w, int64_t h, int64_t w2, int64_t h2,
                                              uint32_t seed, uint32_t salt, uint32_t picks,
                                              uint32_t dropOneIn, Change change) {
  ImagePtr source = Picture(w, h, seed), reference = Picture(w2, h2, seed + 10);
  Lcg g(Spread(seed, salt));
  for (PLImage* img : {source.get(), reference.get()})
    for (int64_t y = 0; y < img->height; ++y)
      for (int64_t x = 0; x < img->width; ++x) {
        for (int k = 0; k < 3; ++k) {
          const uint32_t pick = g.Next() % picks;
          change(At<float>(*img, x, y, k), k, pick, g);
        }
        if (dropOneIn && g.Next() % dropOneIn == 0) At<float>(*img, x, y, 3) = 0.0f;
      }
  return {std::move(source), std::move(reference)};
}

// The values of channel k that count, in row order: of pixels opaque enough, at most 1e18 in
// magnitude.
std::vector<float> CountedValues(const PLImage& image, int k) {
  std::vector<float> v;
  for (int64_t y = 0; y < image.height; ++y)
    for (int64_t x = 0; x < image.width; ++x)
      if (At<float>(image, x, y, 3) >= kThreshold && std::fabs(At<float>(image, x, y, k)) <= 1e18f)
        v.push_back(At<float>(image, x, y, k));
  return v;
}

// The rank match of source to reference, per channel over the sorted counted values: a source
// value takes the reference's value at the same share of its count, a run of tied values at its
// middle rank (in halves: its first rank twice, plus its length less one), counted from the
// nearer end. Pixels that do not count keep their values.
ImagePtr RankMatched(const PLImage& source, const PLImage& reference) {
  ImagePtr out = CopyOf(source);
  for (int k = 0; k < 3; ++k) {
    std::vector<float> r = CountedValues(reference, k);
    std::vector<float> s = CountedValues(source, k);
    if (r.empty() || s.empty()) continue;
    std::sort(r.begin(), r.end());
    std::sort(s.begin(), s.end());
    const size_t ns = s.size(), nr = r.size();
    for (int64_t y = 0; y < source.height; ++y)
      for (int64_t x = 0; x < source.width; ++x) {
        const float v = At<float>(source, x, y, k);
        if (!(At<float>(source, x, y, 3) >= kThreshold) || !(std::fabs(v) <= 1e18f)) continue;
        const size_t first = size_t(std::lower_bound(s.begin(), s.end(), v) - s.begin());
        const size_t past = size_t(std::upper_bound(s.begin(), s.end(), v) - s.begin());
        const size_t halves = first + past - 1;
        const size_t at = halves <= ns - 1
                              ? std::min(halves * nr / (2 * ns), nr - 1)
                              : nr - 1 - std::min((2 * (ns - 1) - halves) * nr / (2 * ns), nr - 1);
        At<float>(*out, x, y, k) = r[at];
      }
  }
  return out;
}

// A histogram kind's output of a float source: whether it is the rank map's to the bit (ranked),
// and within a bin of [0, 1] of the exact rank match on average.
void ExpectRankedAndNearTheRankMatch(const PLImage& output, PLImage& source, PLImage& reference,
                                     int32_t kind, bool ranked) {
  PLRankMap map;
  ImagePtr s = CopyOf(source), r = CopyOf(reference), mapped = CopyOf(source);
  PLBuildRankMap(*s, *r, kThreshold, &map);
  PLApplyRankMap(map, *s, *mapped, kind == kPLTransferIterativeHistogram);
  const size_t bytes = size_t(source.width * source.height) * 4 * sizeof(float);
  EXPECT_EQ(std::memcmp(output.pixels, mapped->pixels, bytes) == 0, ranked);
  const ImagePtr want = RankMatched(source, reference);
  double off = 0.0;
  for (int64_t y = 0; y < source.height; ++y)
    for (int64_t x = 0; x < source.width; ++x)
      for (int k = 0; k < 3; ++k)
        off += std::fabs(double(At<float>(output, x, y, k)) - At<float>(*want, x, y, k));
  EXPECT_LE(off / double(3 * source.width * source.height), 1.0 / 512);
}

// A map whose knots are the values of a small picture, each knot kept: the values written out.
TEST(RankMatch, MapsEachValueToTheReferencesValueAtItsMiddleRank) {
  // R of the source; the first six count (an alpha of 2 counts), the last three do not.
  const float values[9] = {0.1f, 0.5f, 0.5f, 0.9f, 0.3f, 2.0f, 0.4f, 3.0f, -1.0f};
  const float alphas[9] = {1, 1, 1, 1, 1, 2, 0, 0, 0};
  ImagePtr source = NewImage(9, 1, 4, kPLPixelFloat);
  for (int64_t x = 0; x < 9; ++x)
    Set<float>(*source, x, 0, {values[x], values[x], -values[x], alphas[x]});
  ImagePtr reference = NewImage(3, 2, 4, kPLPixelFloat);
  const float steps[6] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  for (int64_t i = 0; i < 6; ++i)
    Set<float>(*reference, i % 3, i / 3, {steps[i], 0.5f, steps[5 - i], 1});
  PLRankMap map;
  PLBuildRankMap(*source, *reference, kThreshold, &map);
  // Counted and sorted: 0.1 0.3 0.5 0.5 0.9 2.0. The tie 0.5 stands at rank 2.5 (halves 5, at
  // 5 x 6 / 12 = 2 of the reference); 0.9 at rank 4 from the low end, 1 from the high end.
  EXPECT_EQ(map.x[0], (std::vector<float>{0.1f, 0.3f, 0.5f, 0.9f, 2.0f}));
  EXPECT_EQ(map.y[0], (std::vector<float>{0.0f, 0.2f, 0.4f, 0.8f, 1.0f}));
  // A reference of one value takes every source value to it: the knots between the extremes
  // are left out. B is ranked the other way round.
  EXPECT_EQ(map.x[1], (std::vector<float>{0.1f, 2.0f}));
  EXPECT_EQ(map.y[1], (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(map.x[2], (std::vector<float>{-2.0f, -0.9f, -0.5f, -0.3f, -0.1f}));
  EXPECT_EQ(map.y[2], (std::vector<float>{0.0f, 0.2f, 0.4f, 0.8f, 1.0f}));
  EXPECT_TRUE(map.Sound());
  ImagePtr out = NewImage(9, 1, 4, kPLPixelFloat);
  PLApplyRankMap(map, *source, *out, false);
  // Pixels that do not count: between two knots on the line between them (0.4 between 0.3 and
  // 0.5), beyond the extremes at their distance from the extreme's value.
  const float want[9] = {0.0f, 0.4f, 0.4f, 0.8f, 0.2f, 1.0f, 0.3f, 2.0f, -1.1f};
  for (int64_t x = 0; x < 9; ++x) {
    EXPECT_FLOAT_EQ(At<float>(*out, x, 0, 0), want[x]) << x;
    EXPECT_EQ(At<float>(*out, x, 0, 3), alphas[x]);
  }
  EXPECT_EQ(At<float>(*out, 7, 0, 1), 0.5f + 1.0f); // G: beyond 2.0, the distance kept
  // Reflected: the alpha rules of the reflected apply.
  PLApplyRankMap(map, *source, *out, true);
  for (int64_t x = 6; x < 9; ++x)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(At<float>(*out, x, 0, k), 0.0f);
  EXPECT_FLOAT_EQ(At<float>(*out, 5, 0, 0), 0.5f);
  EXPECT_EQ(At<float>(*out, 5, 0, 3), 1.0f);
  // The map in place; values that are not numbers stay so; other layouts are refused.
  At<float>(*source, 0, 0, 1) = NAN;
  PLApplyRankMap(map, *source, *source, false);
  EXPECT_TRUE(std::isnan(At<float>(*source, 0, 0, 1)));
  EXPECT_FLOAT_EQ(At<float>(*source, 1, 0, 0), 0.4f);
  ImagePtr bytes = NewImage(9, 1, 4, kPLPixel8);
  ImagePtr other = NewImage(8, 1, 4, kPLPixelFloat);
  auto code = [](auto&& f) {
    try {
      f();
    } catch (PLErr e) {
      return int(e);
    }
    return 0;
  };
  EXPECT_EQ(code([&] { PLApplyRankMap(map, *source, *other, false); }), kPLErrInvalid);
  EXPECT_EQ(code([&] { PLBuildRankMap(*bytes, *reference, kThreshold, &map); }), kPLErrInvalid);
}

// A map of many knots (a far-out plate's) is applied through the knots that share a value's top
// bits: every value, at a knot, beside one, between two, past the ends, at 0 of either sign,
// subnormal or not a number, goes where Map's search of all the knots takes it, bit for bit.
TEST(RankMatch, AMapOfManyKnotsAppliesAsItsMapDoes) {
  Lcg g(Spread(7));
  PLRankMap map;
  for (int k = 0; k < 3; ++k) {
    std::vector<float> xs;
    for (int i = 0; i < 60000; ++i) {
      const double u = double(g.Unit());
      const double magnitude = std::pow(10.0, 12.0 * double(g.Unit()) - 6.0);
      xs.push_back(float((u < 0.4 ? -1.0 : 1.0) * magnitude));
    }
    // A run of close knots, subnormals and one zero (-0 in G): the buckets of 0 and of its
    // neighbours.
    for (int i = 0; i < 3000; ++i) xs.push_back(1.0f + float(i) * 1.1920929e-07f);
    xs.push_back(1e-40f);
    xs.push_back(-1e-40f);
    xs.push_back(k == 1 ? -0.0f : 0.0f);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    float y = -5.0f;
    for (float x : xs) {
      map.x[k].push_back(x);
      map.y[k].push_back(y += float(g.Unit()));
    }
  }
  ASSERT_TRUE(map.Sound());
  std::vector<float> values = {0.0f,   -0.0f,   NAN,   INFINITY, -INFINITY,
                               1e-45f, -1e-45f, 3e38f, -3e38f};
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < map.x[k].size(); i += 7) {
      const float x = map.x[k][i];
      values.insert(values.end(), {x, std::nextafter(x, INFINITY), std::nextafter(x, -INFINITY)});
      if (i + 1 < map.x[k].size()) values.push_back(0.5f * (x + map.x[k][i + 1]));
    }
  const int64_t w = 1000, h = int64_t(values.size() + 999) / 1000;
  ImagePtr source = NewImage(w, h, 4, kPLPixelFloat), out = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t i = 0; i < w * h; ++i) {
    const float v = values[size_t(i) % values.size()],
                u = values[size_t(i * 7 + 3) % values.size()];
    Set<float>(*source, i % w, i / w, {v, u, -v, 1});
  }
  PLApplyRankMap(map, *source, *out, false);
  int64_t differ = 0;
  for (int64_t i = 0; i < w * h; ++i)
    for (int k = 0; k < 3; ++k) {
      const float want = map.Map(k, At<float>(*source, i % w, i / w, k));
      const float got = At<float>(*out, i % w, i / w, k);
      differ += std::memcmp(&want, &got, sizeof want) != 0;
    }
  EXPECT_EQ(differ, 0);
}

// The map is the sorted values' whatever the workers and however the sort and the runs were cut
// among them: on plates of many values, of 8-bit levels (ties), with a plateau wider than a
// worker's share, most values within one quarter of an octave, far-out values, subnormals, both
// zeros, values and pixels that do not count, the knots are the same bits on 1, 2, 3 and 8
// workers for either step; each knot is a counted source value and the reference's value at its
// middle rank in a plain sort; the least and the greatest counted values are knots; and the
// applied map gives Map's bits.
TEST(RankMatch, KnotsAreThePlainSortsRanksOnAnyWorkers) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto [source, reference] = ChangedPictures(
        600, 500, 560, 520, seed, 11, 100, 50, [&](float& v, int, uint32_t pick, Lcg& g) {
          if (seed == 1) {
            v *= 8.0f;
            if (pick < 25) v = 7.0f; // a plateau
            if (pick == 25) v = std::exp(9.2f * g.Unit());
            if (pick == 26) v = (g.Next() & 1) ? -0.0f : 1e-40f;
            if (pick == 27) v = 3e19f; // not counted
            if (pick == 28) v = -v;
          } else if (seed == 2) {
            if (pick < 60) v = 1.0f + 0.19f * g.Unit(); // one top digit
          } else {
            v = std::round(v * 255.0f) * (40.0f / 255.0f);
          }
        });
    for (const double step : {kPLRankMapStep, kPLRankMapStepLab}) {
      PLRankMap maps[4];
      const int32_t workers[4] = {1, 2, 3, 8};
      for (int i = 0; i < 4; ++i) {
        Processors guard(workers[i]);
        PLBuildRankMap(*source, *reference, kThreshold, &maps[i], step);
      }
      for (int i = 1; i < 4; ++i)
        for (int k = 0; k < 3; ++k) {
          EXPECT_TRUE(maps[i].x[k] == maps[0].x[k] && maps[i].y[k] == maps[0].y[k])
              << workers[i] << " workers, channel " << k;
        }
      const PLRankMap& map = maps[0];
      ASSERT_TRUE(map.Sound());
      auto counted = [](const PLImage& image, int k) {
        std::vector<float> v = CountedValues(image, k);
        std::sort(v.begin(), v.end());
        return v;
      };
      for (int k = 0; k < 3; ++k) {
        const std::vector<float> s = counted(*source, k), r = counted(*reference, k);
        const size_t ns = s.size(), nr = r.size();
        ASSERT_GT(map.x[k].size(), size_t(2));
        EXPECT_EQ(map.x[k].front(), s.front());
        EXPECT_EQ(map.x[k].back(), s.back());
        for (size_t i = 0; i < map.x[k].size(); ++i) {
          const float x = map.x[k][i];
          const size_t first = size_t(std::lower_bound(s.begin(), s.end(), x) - s.begin());
          const size_t past = size_t(std::upper_bound(s.begin(), s.end(), x) - s.begin());
          ASSERT_LT(first, past) << "knot " << i << " of channel " << k;
          const size_t halves = first + past - 1;
          const size_t at =
              halves <= ns - 1 ? std::min(halves * nr / (2 * ns), nr - 1)
                               : nr - 1 - std::min((2 * (ns - 1) - halves) * nr / (2 * ns), nr - 1);
          ASSERT_EQ(map.y[k][i], r[at]) << "knot " << i << " of channel " << k;
        }
      }
      ImagePtr out = NewImage(600, 500, 4, kPLPixelFloat);
      PLApplyRankMap(map, *source, *out, false);
      int64_t differ = 0;
      for (int64_t y = 0; y < 500; ++y)
        for (int64_t x = 0; x < 600; ++x)
          for (int k = 0; k < 3; ++k) {
            const float want = map.Map(k, At<float>(*source, x, y, k));
            const float got = At<float>(*out, x, y, k);
            differ += std::memcmp(&want, &got, sizeof want) != 0;
          }
      EXPECT_EQ(differ, 0);
    }
  }
}

// The step the map may move a value w by: 1/2048 of max(1, |w|), and near 0 (where a gamma
// space's way back magnifies a move) of 64 |w|, at least 1/1024.
double StepAt(double w) {
  const double a = std::fabs(w);
  return std::min(std::max(1.0, a), std::max(64.0 * a, 1.0 / 1024.0)) / 2048.0;
}

// Knots are left out only where the map between the ones kept stays within its step of the rank
// match: on many distinct values (a sky up to 1e4, negatives, a plateau, values near 0), every
// counted value lies within its step (StepAt) of the sorted reference's, on one worker and eight
// alike; and far fewer knots than values are kept.
TEST(RankMatch, KnotsStayWithinTheirStepOfTheSortedValues) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto [source, reference] = ChangedPictures(
        150, 110, 130, 120, seed, 7, 10, 0, [](float& v, int k, uint32_t pick, Lcg& g) {
          if (pick == 0) v = std::exp(9.2f * g.Unit()); // a sky up to 1e4
          if (pick == 1) v = -2.0f * v;
          if (pick == 2 && k == 1) v = 7.0f; // a plateau
          if (pick == 3) v *= 1e-4f;         // a dark plate's values in a linear space
        });
    const ImagePtr want = RankMatched(*source, *reference);
    ImagePtr outputs[2];
    for (int i = 0; i < 2; ++i) {
      Processors guard(i == 0 ? 1 : 8);
      PLRankMap map;
      PLBuildRankMap(*source, *reference, kThreshold, &map);
      for (int k = 0; k < 3; ++k) EXPECT_LT(map.x[k].size(), size_t(150 * 110 / 3));
      outputs[i] = NewImage(150, 110, 4, kPLPixelFloat);
      PLApplyRankMap(map, *source, *outputs[i], false);
    }
    EXPECT_TRUE(Read(*outputs[0]) == Read(*outputs[1]));
    for (int64_t y = 0; y < source->height; ++y)
      for (int64_t x = 0; x < source->width; ++x)
        for (int k = 0; k < 3; ++k) {
          const float w = At<float>(*want, x, y, k), o = At<float>(*outputs[0], x, y, k);
          ASSERT_LE(std::fabs(double(o) - w), StepAt(w) * (1 + 1e-6))
              << x << "," << y << " channel " << k;
        }
  }
}

// The road is the images' range's alone: in RGB beyond [-0.5, 1.5], in L*a*b* where a channel
// leaves what colours of RGB within [-0.5, 1.5] give.
TEST(RankMatch, TheRoadFollowsTheRangeAlone) {
  const float rgb[][3] = {{0.0f, 1.0f, 0},     {-0.5f, 1.5f, 0},    {0.2f, 0.3f, 0},
                          {0.0f, 1.5001f, 1},  {-0.5001f, 1.0f, 1}, {0.0f, 4.0f, 1},
                          {0.0f, 16.01f, 1},   {-10.0f, 7.0f, 1},   {0.0f, 1e4f, 1},
                          {0.0f, INFINITY, 1}, {NAN, 1.0f, 1}};
  for (const auto& c : rgb)
    EXPECT_EQ(PLTakesRankMatch(c[0], c[1]), c[2] != 0) << c[0] << " " << c[1];
  // L*a*b* images of one pixel each, their values per channel.
  struct Case {
    float source[3], reference[3];
    bool rank;
  } lab[] = {
      {{100.0f, -86.0f, 94.0f}, {0.0f, 98.0f, -107.0f}, false},
      {{116.0f, 1180.0f, -780.0f}, {-450.0f, -940.0f, 745.0f}, false},
      {{126.0f, 0.0f, 0.0f}, {50.0f, 0.0f, 0.0f}, true}, // a plate exposed x2 and more
      {{50.0f, 0.0f, 0.0f}, {50.0f, 1201.0f, 0.0f}, true},
      {{50.0f, 0.0f, -801.0f}, {50.0f, 0.0f, 0.0f}, true},
  };
  for (const Case& c : lab) {
    ImagePtr s = NewImage(1, 1, 4, kPLPixelFloat), r = NewImage(1, 1, 4, kPLPixelFloat);
    Set<float>(*s, 0, 0, {c.source[0], c.source[1], c.source[2], 1.0f});
    Set<float>(*r, 0, 0, {c.reference[0], c.reference[1], c.reference[2], 1.0f});
    float low = 0.0f, high = 0.0f, rl = 0.0f, rh = 0.0f;
    ASSERT_EQ(PLChannelRange(s.get(), kPLPixelFloat, &low, &high), 0);
    ASSERT_EQ(PLChannelRange(r.get(), kPLPixelFloat, &rl, &rh), 0);
    EXPECT_EQ(PLTakesRankMatchLab(*s, *r, std::min(low, rl), std::max(high, rh)), c.rank)
        << c.source[0] << " " << c.reference[1];
  }
}

// Float plates of any distribution, matched by both histogram kinds in RGB and in L*a*b*, come out
// as their rank match: on average over the pixels the rank match leaves within [-0.5, 1.5] within
// 1/512 of it, and with no more values beyond those bounds than it sends there (in L*a*b*, where
// the channels are ranked apart and go back to RGB together, a fiftieth more and two). Far-out
// values from 40 % to 99 % of a picture once took the core of the ends' sample, a plateau with a
// small picture in it came out black or at the plateau, and a plate exposed x64 was off by seven
// bins under the iterative kind.
TEST(RankMatch, FloatPlatesOfAnyDistributionTakeTheirRankMatch) {
  // A far-out colour whose L*, a* and b* all lie beyond the measured magnitude.
  static constexpr float kTint[3] = {1.0f, 0.617f, 0.786f};
  struct Case {
    const char* label;
    int where; // the far-out values: 1 in the source, 2 in the reference, 3 in both
    double share;
    float value;
    int plateau;      // 1: the reference is a plateau of value with the picture in share of it
    float exposure;   // of the reference
    float red = 1.0f; // of the reference's red besides
    double bound = 1.0 / 512.0;  // on average over the values within the bounds
    bool lab = true;             // also matched in L*a*b*
    const float* tint = nullptr; // the far-out values' channels, as shares of value
  } cases[] = {
      {"40 % of both at 1e3", 3, 0.40, 1e3f, 0, 1.0f},
      {"50 % of the source at 1e6", 1, 0.50, 1e6f, 0, 1.0f},
      {"50 % of the reference at 100", 2, 0.50, 100.0f, 0, 1.0f},
      {"60 % of both at -1e3", 3, 0.60, -1e3f, 0, 1.0f},
      {"99 % of the reference at 1e4", 2, 0.99, 1e4f, 0, 1.0f},
      {"70 % of the source at 1e17", 1, 0.70, 1e17f, 0, 1.0f},
      {"a plateau of 1e4 with 5 % of a picture", 0, 0.05, 1e4f, 1, 1.0f},
      {"a plate exposed x64", 0, 0.0, 0.0f, 0, 64.0f},
      // Within the 16 units the grid's bins span uncapped: the exposed levels and the plateau
      // are runs of ties that a bin maps by where they fall in it.
      {"a plate exposed x4", 0, 0.0, 0.0f, 0, 4.0f},
      {"a plateau of 10 with 5 % of a picture", 0, 0.05, 10.0f, 1, 1.0f},
      // Colours whose other channels lie far out go back from L*a*b* to RGB as a small
      // difference of large values, which magnifies a move of L*, a* or b* within the map's step
      // (with steps of 1/2048, 0.0008 on average): they keep within 1e-4.
      {"a reference whose red is exposed x256", 0, 0.0, 0.0f, 0, 1.0f, 256.0f, 1e-4},
      // Values the match does not count, beside a picture whose counted values lie within the
      // bounds: RGB beyond the measured magnitude, and RGB within it whose L*a*b* lies beyond it
      // (-1.45e16 gives an L* near -1e19). The grid's table sent them onto its end, where its
      // further rounds counted them: 4 % of both pushed the dark values of the rest up by up to
      // 10 L* (0.0176 off on average in RGB).
      // (In RGB alone: RGB beyond the measured magnitude converts to L*a*b* as infinities, whose
      // a* and b* are not numbers, and the way back gives them none.)
      {"4 % of both at 1e19", 3, 0.04, 1e19f, 0, 1.0f, 1.0f, 1.0 / 512.0, false},
      {"4 % of both at -1.45e16", 3, 0.04, -1.45e16f, 0, 1.0f, 1.0f, 1.0 / 512.0, true, kTint},
      {"6 % of the source at -1.45e16", 1, 0.06, -1.45e16f, 0, 1.0f, 1.0f, 1.0 / 512.0, true,
       kTint},
  };
  for (const Case& c : cases)
    for (int32_t space : {0, 2})
      for (int32_t kind : {4, 7}) {
        if (space != 0 && !c.lab) continue;
        SCOPED_TRACE(testing::Message()
                     << c.label << (space ? " in L*a*b*" : " in RGB") << " kind " << kind);
        const uint32_t seed = uint32_t(&c - cases) * 4 + uint32_t(space) + uint32_t(kind);
        ImagePtr source = Picture(160, 120, 40 + seed), reference = Picture(140, 130, 80 + seed);
        Lcg g(Spread(seed, 3));
        auto light = [&](PLImage& img) {
          for (int64_t y = 0; y < img.height; ++y)
            for (int64_t x = 0; x < img.width; ++x)
              if (g.Unit() < c.share)
                for (int k = 0; k < 3; ++k)
                  At<float>(img, x, y, k) = c.value * (c.tint ? c.tint[k] : 1.0f - 0.1f * k);
        };
        if (c.where & 1) light(*source);
        if (c.where & 2) light(*reference);
        if (c.plateau) {
          for (int64_t y = 0; y < reference->height; ++y)
            for (int64_t x = 0; x < reference->width; ++x)
              if (!(x < 28 && y < 33)) // 5 % of it keeps the picture
                for (int k = 0; k < 3; ++k) At<float>(*reference, x, y, k) = c.value;
        }
        for (int64_t y = 0; y < reference->height; ++y)
          for (int64_t x = 0; x < reference->width; ++x)
            for (int k = 0; k < 3; ++k)
              At<float>(*reference, x, y, k) *= c.exposure * (k == 0 ? c.red : 1.0f);
        ImagePtr output = NewImage(160, 120, 4, kPLPixelFloat);
        ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(), kind, nullptr,
                                  nullptr, 1.0f, space, nullptr),
                  0);
        ImagePtr want;
        if (space == 0) {
          want = RankMatched(*source, *reference);
        } else {
          // The reference's own values, at its own size: a copy resized to the source's would
          // mix a plateau's edge and far-out values with their neighbours.
          ImagePtr sLab = NewImage(160, 120, 4, kPLPixelFloat);
          ImagePtr rLab = NewImage(140, 130, 4, kPLPixelFloat);
          PLConvertRGBToLab(*source, *sLab);
          PLConvertRGBToLab(*reference, *rLab);
          want = RankMatched(*sLab, *rLab);
          PLConvertLabToRGB(*want, *want);
        }
        double off = 0.0;
        int64_t within = 0, sent[3] = {0, 0, 0}, rankSent[3] = {0, 0, 0};
        auto inRange = [](float v) { return v >= -0.5f && v <= 1.5f; };
        for (int64_t y = 0; y < source->height; ++y)
          for (int64_t x = 0; x < source->width; ++x)
            for (int k = 0; k < 3; ++k) {
              const float o = At<float>(*output, x, y, k), w = At<float>(*want, x, y, k);
              ASSERT_TRUE(std::isfinite(o)) << x << "," << y;
              if (!inRange(o)) ++sent[k];
              if (!inRange(w)) {
                ++rankSent[k];
                continue;
              }
              off += std::fabs(double(o) - double(w));
              ++within;
            }
        if (within) {
          EXPECT_LE(off / double(within), c.bound);
        }
        if (std::getenv("VANTREL_PRINT_RANK_FIGURES"))
          std::printf(
              "%s, space %d kind %d: off %.6f, beyond %lld/%lld/%lld (rank %lld/%lld/%lld)\n",
              c.label, space, kind, within ? off / double(within) : 0.0, (long long)sent[0],
              (long long)sent[1], (long long)sent[2], (long long)rankSent[0],
              (long long)rankSent[1], (long long)rankSent[2]);
        for (int k = 0; k < 3; ++k)
          EXPECT_LE(sent[k], rankSent[k] + (space == 0 ? 0 : rankSent[k] / 50 + 2)) << k;
      }
}

// Dark plates without values below 0, every value of both images within the first four bins of
// the grid widened to [0, 1] (1/32 at its 128 bins; a 16-bit dark photograph in linear light),
// take the rank match: the plain histogram kind's table sent every value of the grid's first bin
// to its foot, so that such a plate matched to itself came back black. Plates with a value beyond
// those bins, or of one level alone, keep the grid.
TEST(RankMatch, DarkPlatesTakeTheirRankMatch) {
  struct Span {
    float sourceLow, sourceHigh, referenceLow, referenceHigh;
    bool rank;
  } spans[] = {
      {0.0f, 0.0041f, 0.0f, 0.0041f, true}, {0.001f, 0.02f, 0.0f, 0.03f, true},
      {0.0f, 0.0312f, 0.0f, 0.0f, true},    {0.0f, 0.03125f, 0.0f, 0.01f, false},
      {0.0f, 0.01f, 0.0f, 1.0f, false},     {0.02f, 0.02f, 0.02f, 0.02f, false},
      {0.0f, 1.0f, 0.2f, 0.3f, false},      {-0.01f, 0.9f, 0.0f, 0.001f, true},
      {-0.01f, 0.9f, 0.0f, 0.9f, false},    {NAN, 0.01f, 0.0f, 0.01f, false},
  };
  for (const Span& c : spans)
    EXPECT_EQ(PLGridMissesNarrowSpan(c.sourceLow, c.sourceHigh, c.referenceLow, c.referenceHigh),
              c.rank)
        << c.sourceLow << " " << c.sourceHigh << " " << c.referenceLow << " " << c.referenceHigh;
  // Pictures darkened into [0, 0.005] and [0, 0.02], matched to themselves and to each other by
  // both kinds in RGB.
  ImagePtr dark = Picture(96, 64, 7), darker = Picture(80, 72, 9);
  for (int64_t y = 0; y < dark->height; ++y)
    for (int64_t x = 0; x < dark->width; ++x)
      for (int k = 0; k < 3; ++k) At<float>(*dark, x, y, k) *= 0.02f;
  for (int64_t y = 0; y < darker->height; ++y)
    for (int64_t x = 0; x < darker->width; ++x)
      for (int k = 0; k < 3; ++k) At<float>(*darker, x, y, k) *= 0.005f;
  for (int32_t kind : {4, 7})
    for (PLImage* reference : {dark.get(), darker.get()}) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << kind << (reference == dark.get() ? " self" : ""));
      ImagePtr output = NewImage(96, 64, 4, kPLPixelFloat);
      ASSERT_EQ(PLColorTransfer(dark.get(), reference, output.get(), kind, nullptr, nullptr, 1.0f,
                                0, nullptr),
                0);
      ImagePtr want = RankMatched(*dark, *reference);
      double off = 0.0;
      for (int64_t y = 0; y < dark->height; ++y)
        for (int64_t x = 0; x < dark->width; ++x)
          for (int k = 0; k < 4; ++k) {
            if (reference == dark.get()) {
              ASSERT_EQ(At<float>(*output, x, y, k), At<float>(*dark, x, y, k)) << x << "," << y;
            }
            off += std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k));
          }
      // Within the map's step near 0 (1/2048 of 64 times the value, 1.6e-4 at 0.005) of the
      // rank match, and far within on average (the plain kind's grid was off by 4e-4 to 2e-3
      // on such self-matches).
      EXPECT_LE(off / double(4 * 96 * 64), 1e-5);
    }
}

// A colour beyond the measured magnitude in RGB (1e19) has no finite L*a*b* (its L* is infinite
// and its a* and b* not numbers): matched in L*a*b* on the histogram kinds, it keeps the Source's
// own colour, and every other pixel stays finite.
TEST(RankMatch, LabMatchesKeepColoursThatHaveNoFiniteLab) {
  for (int32_t kind : {int32_t{kPLTransferHistogram}, int32_t{kPLTransferIterativeHistogram}}) {
    SCOPED_TRACE(kind);
    ImagePtr source = Picture(40, 30, 3), reference = Picture(40, 30, 4);
    for (int64_t x = 0; x < 40; x += 7) {
      Set<float>(*source, x, 5, {1e19f, 1e19f, 1e19f, 1});
      Set<float>(*source, x, 9, {-1e19f, 2e19f, 0.5f, 1});
      Set<float>(*reference, x, 11, {1e19f, 1e19f, 1e19f, 1});
    }
    ImagePtr output = NewImage(40, 30, 4, kPLPixelFloat);
    ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(), kind, nullptr, nullptr,
                              1.0f, kPLSpaceLab, nullptr),
              0);
    int64_t notFinite = 0;
    for (int64_t y = 0; y < 30; ++y)
      for (int64_t x = 0; x < 40; ++x)
        for (int k = 0; k < 4; ++k) notFinite += !std::isfinite(At<float>(*output, x, y, k));
    EXPECT_EQ(notFinite, 0);
    for (int64_t x = 0; x < 40; x += 7)
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(At<float>(*output, x, 5, k), 1e19f);
        EXPECT_EQ(At<float>(*output, x, 9, k), At<float>(*source, x, 9, k));
      }
  }
}

// The iterative kind's table gives each bin of the Reference a whole bin of the Source, and its
// inverse stands for a Source bin by the middle of the run of Reference bins that take it: a
// Source crowding half its red into a few bins (a facade's one colour) that the Reference spreads
// over a hundred missed the rank match by half such a run. Such pictures take the rank match on
// that kind in RGB; two ordinary pictures keep the grid.
TEST(RankMatch, IterativeTablesThatMissACrowdedSourceTakeTheRankMatch) {
  ImagePtr crowded = Picture(96, 64, 7), reference = Picture(80, 72, 9);
  for (int64_t y = 0; y < crowded->height; ++y)
    for (int64_t x = 0; x < crowded->width; ++x) {
      float& red = At<float>(*crowded, x, y, 0);
      if (red < 0.5f) red = 0.2f + 0.02f * red;
    }
  auto misses = [](PLImage& source, PLImage& ref) {
    float sl = 0.0f, sh = 0.0f, rl = 0.0f, rh = 0.0f;
    EXPECT_EQ(PLChannelRange(&source, kPLPixelFloat, &sl, &sh), 0);
    EXPECT_EQ(PLChannelRange(&ref, kPLPixelFloat, &rl, &rh), 0);
    const float low = std::min(sl, rl), high = std::max(sh, rh);
    const int32_t bins = PLAutomaticHistogramBins(low, high);
    std::vector<float> cdfs(size_t(2 * HistogramTableLength(bins)));
    float* table =
        PLHistogramMatchIterative(&ref, &source, kThreshold, low, high, bins, nullptr, cdfs.data());
    EXPECT_NE(table, nullptr);
    const bool missed = table && PLIterativeTableMissesSource(table, cdfs.data(), bins, true);
    QVMemFree(table);
    return missed;
  };
  EXPECT_TRUE(misses(*crowded, *reference));
  ImagePtr plain = Picture(96, 64, 7);
  EXPECT_FALSE(misses(*plain, *reference));
  EXPECT_FALSE(misses(*reference, *plain));

  ImagePtr output = NewImage(96, 64, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(crowded.get(), reference.get(), output.get(),
                            kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f, kPLSpaceRGB,
                            nullptr),
            0);
  ImagePtr want = RankMatched(*crowded, *reference);
  double off = 0.0, most = 0.0;
  for (int64_t y = 0; y < 64; ++y)
    for (int64_t x = 0; x < 96; ++x)
      for (int k = 0; k < 4; ++k) {
        const double d = std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k));
        off += d;
        most = std::max(most, d);
      }
  // Within the map's step of the rank match (the grid was 0.0050 off on average, up to 0.077).
  EXPECT_LE(most, kPLRankMapStep);
  EXPECT_LE(off / double(4 * 96 * 64), 1e-4);
}

// A frame of a few dozen pixels: the iterative kind's reflection places each Source bin by the end
// of its share, the rank match by its middle, and with one value to a bin that is half a rank, a
// wide gap between a sparse picture's values; the plain kind gives two values of a bin one output
// however far apart the Reference's ranks between them lie. Frames counting fewer than 256 pixels
// on either side take the rank match on both kinds, in RGB (the library's own rank map, bit for
// bit) and in L*a*b*; pixels of no alpha do not count; a frame of 256 keeps the grid where the
// grid lies within a 256th of the rank match (frames so small are judged whole against it: the
// iterative kind's reflection of the 64x4 frame lies 0.0041 off, and takes the rank match).
TEST(RankMatch, HistogramKindsRankFramesOfTooFewPixels) {
  struct Row {
    int64_t w, h, counted;
    bool ranked, iterativeRanked;
  };
  const Row rows[] = {{34, 1, 34, true, true},     {37, 3, 111, true, true},
                      {255, 1, 255, true, true},   {40, 8, 100, true, true},
                      {16, 16, 256, false, false}, {64, 4, 256, false, true}};
  const int32_t kinds[] = {kPLTransferHistogram, kPLTransferIterativeHistogram};
  for (const Row& row : rows) {
    for (const int32_t kind : kinds)
      for (const int32_t space : {int32_t{kPLSpaceRGB}, int32_t{kPLSpaceLab}}) {
        SCOPED_TRACE(testing::Message() << row.w << "x" << row.h << " counting " << row.counted
                                        << ", kind " << kind << ", space " << space);
        ImagePtr source = Picture(row.w, row.h, 12), reference = Picture(row.w, row.h, 31);
        for (int64_t i = 0; i < row.w * row.h; ++i) {
          const int64_t x = i % row.w, y = i / row.w;
          for (int k = 0; k < 3; ++k) At<float>(*source, x, y, k) *= 0.3f;
          if (i >= row.counted) At<float>(*source, x, y, 3) = 0.0f;
        }
        ImagePtr output = NewImage(row.w, row.h, 4, kPLPixelFloat);
        ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(), kind, nullptr,
                                  nullptr, 1.0f, space, nullptr),
                  0);
        if (space == kPLSpaceRGB) {
          PLRankMap map;
          ImagePtr s = CopyOf(*source), r = CopyOf(*reference), ranked = CopyOf(*source);
          PLBuildRankMap(*s, *r, kThreshold, &map);
          PLApplyRankMap(map, *s, *ranked, kind == kPLTransferIterativeHistogram);
          const bool same = std::memcmp(output->pixels, ranked->pixels,
                                        size_t(row.w * row.h) * 4 * sizeof(float)) == 0;
          EXPECT_EQ(same, kind == kPLTransferIterativeHistogram ? row.iterativeRanked : row.ranked);
        }
        if (row.counted != row.w * row.h || !row.ranked) continue;
        // On average within a bin of [0, 1] of the exact rank match in the space (the table was
        // 0.003 to 0.020 off).
        ImagePtr want;
        if (space == kPLSpaceLab) {
          ImagePtr s = CopyOf(*source), r = CopyOf(*reference);
          PLConvertRGBToLab(*s, *s);
          PLConvertRGBToLab(*r, *r);
          want = RankMatched(*s, *r);
          PLConvertLabToRGB(*want, *want);
        } else {
          want = RankMatched(*source, *reference);
        }
        double off = 0.0;
        for (int64_t y = 0; y < row.h; ++y)
          for (int64_t x = 0; x < row.w; ++x)
            for (int k = 0; k < 3; ++k)
              off += std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k));
        EXPECT_LE(off / double(3 * row.w * row.h), 1.0 / 512);
      }
  }
}

// A Reference crowded into a few levels, or one channel of it flat, that the Source spreads over
// many bins: the iterative kind's reflection gave values between the levels, where no rank lies
// (0.06 off the rank match on average with six levels), and a flat channel's reflection sent
// values far beyond [-0.5, 1.5]. A plate narrower than a bin on either side: the tables gave a
// bin's values one place, its foot, whichever side it lay on (0.0073 off in a self-match). The
// histogram kinds give the exact rank match there, within a bin of [0, 1] on average; pictures
// keep their grid.
TEST(RankMatch, HistogramKindsRankReferencesOfFewLevelsAndNarrowChannels) {
  auto levels = [](int n) {
    return [n](float v, int) { return std::floor(v * float(n)) / float(n) + 0.5f / float(n); };
  };
  auto flatGreen = [](float v, int k) { return k == 1 ? 0.43f : v; };
  auto narrowOf = [](float width) { return [width](float v, int) { return 0.195f + width * v; }; };
  auto narrow = narrowOf(1.5e-4f);
  auto keep = [](float v, int) { return v; };
  struct Row {
    const char* what;
    std::function<float(float, int)> source, reference;
    int32_t kind;
    bool ranked;
  };
  const Row rows[] = {
      {"three levels", keep, levels(3), kPLTransferIterativeHistogram, true},
      {"six levels", keep, levels(6), kPLTransferIterativeHistogram, true},
      {"twelve levels", keep, levels(12), kPLTransferIterativeHistogram, true},
      {"flat green", keep, flatGreen, kPLTransferIterativeHistogram, true},
      {"narrow reference", keep, narrow, kPLTransferIterativeHistogram, true},
      {"narrow reference", keep, narrow, kPLTransferHistogram, true},
      {"narrow source", narrow, keep, kPLTransferHistogram, true},
      {"reference 1e-6 wide", keep, narrowOf(1e-6f), kPLTransferHistogram, true},
      {"reference 1e-6 wide", keep, narrowOf(1e-6f), kPLTransferIterativeHistogram, true},
      {"reference 2e-3 wide", keep, narrowOf(2e-3f), kPLTransferHistogram, true},
      {"reference 2e-3 wide", keep, narrowOf(2e-3f), kPLTransferIterativeHistogram, true},
      {"source 2e-3 wide", narrowOf(2e-3f), keep, kPLTransferIterativeHistogram, true},
      {"pictures", keep, keep, kPLTransferIterativeHistogram, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.what << ", kind " << row.kind);
    ImagePtr source = Picture(64, 48, 12), reference = Picture(64, 48, 31);
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k) {
          At<float>(*source, x, y, k) = row.source(At<float>(*source, x, y, k), k);
          At<float>(*reference, x, y, k) = row.reference(At<float>(*reference, x, y, k), k);
        }
    ImagePtr output = NewImage(64, 48, 4, kPLPixelFloat);
    ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(), row.kind, nullptr,
                              nullptr, 1.0f, kPLSpaceRGB, nullptr),
              0);
    ExpectRankedAndNearTheRankMatch(*output, *source, *reference, row.kind, row.ranked);
  }
  // A narrow plate matched to itself comes back on both kinds.
  for (const int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
    ImagePtr plate = Picture(64, 48, 5);
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k)
          At<float>(*plate, x, y, k) = narrow(At<float>(*plate, x, y, k), k);
    ImagePtr output = NewImage(64, 48, 4, kPLPixelFloat);
    ASSERT_EQ(PLColorTransfer(CopyOf(*plate).get(), CopyOf(*plate).get(), output.get(), kind,
                              nullptr, nullptr, 1.0f, kPLSpaceRGB, nullptr),
              0);
    double most = 0.0;
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k)
          most = std::max(
              most, std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*plate, x, y, k)));
    EXPECT_LE(most, 1e-5) << kind; // within a 15th of the plate's width
  }
}

// A dark picture (a fifth of the range) matched in the Delinearize space to a Reference crowded
// into a few levels: the reflection spreads the values whose ranks fall in a crowded level over
// that level's bin, where the rank match gives them the level itself, and its table's reading of
// the miss at the middle of each bin stays under the bar (0.0068 to 0.0087 off the rank match on
// average, 0.0053 to 0.0070 once out of the space). Its output is judged as the plain kind's is,
// and takes the rank match; pictures on both sides keep the reflection.
TEST(RankMatch, IterativeReflectionIsJudgedWhereTheReferenceCrowdsItsRanks) {
  const float in = PLGammaExponent(kPLGammaDelinearize), back = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, in);
  while (PLGammaFloatValue(top, back) > 1.5f) top = std::nextafter(top, 0.0f);
  for (const auto& [levels, seed] : {std::pair{3, 12u}, std::pair{5, 40u}, std::pair{6, 12u},
                                     std::pair{16, 40u}, std::pair{0, 12u}}) {
    SCOPED_TRACE(testing::Message() << levels << " levels, seed " << seed);
    ImagePtr source = Picture(64, 48, seed), reference = Picture(64, 48, seed + 19);
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 64; ++x)
        for (int k = 0; k < 3; ++k) {
          float& s = At<float>(*source, x, y, k);
          float& r = At<float>(*reference, x, y, k);
          if (levels == 0) continue; // pictures
          s *= 0.2f;
          r = std::floor(r * float(levels)) / float(levels) + 0.5f / float(levels);
        }
    ImagePtr output = NewImage(64, 48, 4, kPLPixelFloat);
    ASSERT_EQ(PLColorTransfer(CopyOf(*source).get(), CopyOf(*reference).get(), output.get(),
                              kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f, kPLSpaceRGB,
                              nullptr, top),
              0);
    ExpectRankedAndNearTheRankMatch(*output, *source, *reference, kPLTransferIterativeHistogram,
                                    levels > 0);
  }
}

// The hold at the top of a gamma space's span, values written out: each value the grid sent
// above the top whose rank match lies at or below it takes that match, and so does one whose rank
// match lies above the top where the grid's lies over half a percent off it out of the gamma
// space (1.2 for 1.3). The plain kind holds pixels of partial alpha too, so that its output is a function of the
// value alone (a stored analysis keeps it as a map); the reflected apply leaves them as the table
// gave them.
TEST(RankMatch, TheTopHoldGivesValuesSentPastTheTopTheirRankMatch) {
  const float source[4] = {0.1f, 0.2f, 0.3f, 0.4f}, alpha[4] = {1.0f, 1.0f, 0.5f, 1.0f};
  const float reference[4] = {0.5f, 0.6f, 0.7f, 1.3f};
  ImagePtr s = NewImage(4, 1, 4, kPLPixelFloat), r = NewImage(4, 1, 4, kPLPixelFloat);
  for (int64_t x = 0; x < 4; ++x)
    for (int k = 0; k < 4; ++k) {
      At<float>(*s, x, 0, k) = k < 3 ? source[x] : alpha[x];
      At<float>(*r, x, 0, k) = k < 3 ? reference[x] : 1.0f;
    }
  PLRankTopHold hold;
  hold.Measure(*s, *r, kThreshold, 1.0f);
  struct Case {
    bool reflected;
    float want[4];
  } cases[] = {{false, {0.5f, 0.6f, 0.7f, 1.3f}}, {true, {0.5f, 0.6f, 1.2f, 1.3f}}};
  for (const Case& c : cases) {
    ImagePtr o = CopyOf(*s);
    for (int64_t x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) At<float>(*o, x, 0, k) = 1.2f;
    EXPECT_TRUE(hold.Hold(*s, *o, c.reflected));
    for (int64_t x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(At<float>(*o, x, 0, k), c.want[x]) << c.reflected << " pixel " << x;
    // What it left above the top has its rank match above it too: a second hold moves nothing.
    EXPECT_FALSE(hold.Hold(*s, *o, c.reflected));
  }
  // Above the top, the grid's value within half a percent of its rank match's out of the space
  // (the power 2.2 out of a top below 1.5) keeps its bits: 1.299 (0.17 % off once out), not 1.295
  // (0.84 %).
  for (const float grid : {1.299f, 1.295f}) {
    ImagePtr o = CopyOf(*s);
    for (int k = 0; k < 3; ++k) At<float>(*o, 3, 0, k) = grid;
    EXPECT_EQ(hold.Hold(*s, *o, false), grid == 1.295f);
    EXPECT_EQ(At<float>(*o, 3, 0, 0), grid == 1.295f ? 1.3f : grid);
  }
}

// A picture squeezed about 1.5 (1.5 + 0.2 (v^2.2 - 0.25)) matched to itself in RGB in the
// Delinearize space, on a small frame's grid widened to take in [0, 1]: the table's last bin
// maps flat onto its lower edge, and the red values at the top came back 1.6 % low out of the
// space (1.633 as 1.608). Values beyond the span come back within half a percent.
TEST(RankMatch, GridsGiveValuesBeyondTheSpanNearTheirRankMatch) {
  constexpr int64_t kW = 55, kH = 49;
  ImagePtr plate = Picture(kW, kH, 1);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      for (int k = 0; k < 3; ++k) {
        float& v = At<float>(*plate, x, y, k);
        v = float(1.5 + 0.2 * (std::pow(double(v), 2.2) - 0.25));
      }
  ImagePtr inSpace = CopyOf(*plate);
  ASSERT_EQ(PLGamma(*inSpace, kPLGammaDelinearize), 0);
  const float out = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, PLGammaExponent(kPLGammaDelinearize));
  while (PLGammaFloatValue(top, out) > 1.5f) top = std::nextafter(top, 0.0f);
  ImagePtr o = NewImage(kW, kH, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(inSpace.get(), inSpace.get(), o.get(), kPLTransferHistogram, nullptr,
                            nullptr, 1.0f, kPLSpaceRGB, nullptr, top),
            0);
  ASSERT_EQ(PLGamma(*o, kPLGammaLinearize), 0);
  double most = 0.0;
  int64_t beyond = 0;
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      for (int k = 0; k < 3; ++k) {
        const double s = At<float>(*plate, x, y, k);
        if (s <= 1.5) continue;
        ++beyond;
        most = std::max(most, std::fabs(double(At<float>(*o, x, y, k)) - s) / s);
      }
  EXPECT_GT(beyond, 1000);
  EXPECT_LT(most, 0.0051);
}

// An opaque 4x2 float image of eight colours, each channel held to [low, high].
// The eight colours in the first two rows of four, repeated below them 32 times: eight pixels
// alone would take the rank match for their few pixels, and a grid's match of each colour is the
// same whatever the repeat.
ImagePtr EightColours(const float (&values)[8][3], float low, float high) {
  ImagePtr img = NewImage(4, 64, 4, kPLPixelFloat);
  for (int64_t i = 0; i < 256; ++i) {
    for (int k = 0; k < 3; ++k)
      At<float>(*img, i % 4, i / 4, k) = std::clamp(values[i % 8][k], low, high);
    At<float>(*img, i % 4, i / 4, 3) = 1.0f;
  }
  return img;
}

// The plain kind's L*a*b* grid on a dark plate with negatives matched to references that crowd a
// bound of the span [-0.5, top] in RGB and pass it: the grid places a colour a fraction of a unit
// off its rank match in L*, a* and b*, and the channels go back to RGB together, just past the
// bound where the rank match's colour comes back within it (blue 1.500009 for 1.499834, red
// -0.500105 for -0.5, and past the top a gamma space into linear light keeps, blue 2.400206 for
// 2.399999). Where a range leaves the span, such a grid's match is the rank match; so it is where
// the plate's negatives lie within it and the references are held to it, and where images held
// to [0, top] leave [0, 1]. Images within [0, 1] keep the grid's bits.
TEST(RankMatch, LabGridsThatSendAColourBeyondTheSpanTakeTheRankMatch) {
  const float source[8][3] = {{0.11f, 0.2f, 0.02f},  {0.03f, 0.18f, 0.05f}, {0.14f, 0.07f, 0.16f},
                              {0.07f, 0.1f, 0.0f},   {0.02f, 0.15f, 0.16f}, {0.22f, 0.21f, 0.18f},
                              {0.0f, -0.03f, 0.06f}, {0.07f, 0.05f, 0.12f}};
  struct Case {
    const char* what;
    float top;
    float reference[8][3];
  } cases[] = {
      {"top 1.5",
       1.5f,
       {{1.36f, 1.33f, 1.24f},
        {1.25f, 1.46f, 1.32f},
        {1.23f, 1.34f, 1.57f},
        {1.43f, 1.47f, 1.24f},
        {1.3f, 1.36f, 1.26f},
        {1.29f, 1.42f, 1.58f},
        {1.2f, 1.31f, 1.37f},
        {1.29f, 1.56f, 1.21f}}},
      {"bottom -0.5",
       1.5f,
       {{-0.5f, 0.47f, 0.77f},
        {-0.48f, 0.97f, 0.87f},
        {-0.48f, 1.15f, 0.61f},
        {-0.54f, 0.66f, 0.45f},
        {-0.47f, 0.96f, 0.24f},
        {-0.47f, 0.54f, 0.72f},
        {-0.53f, 0.43f, 0.77f},
        {-0.47f, 0.75f, 0.61f}}},
      {"top 2.4",
       2.4f,
       {{0.26f, 0.04f, 2.43f},
        {0.21f, 0.19f, 2.1f},
        {0.03f, 0.1f, 2.22f},
        {0.25f, 0.22f, 2.18f},
        {0.17f, 0.14f, 2.46f},
        {0.06f, 0.2f, 2.4f},
        {0.29f, 0.11f, 2.3f},
        {0.25f, 0.29f, 2.19f}}},
  };
  auto image = &EightColours;
  auto beyond = [](const PLImage& img, float top) {
    int n = 0;
    for (int64_t i = 0; i < 8; ++i)
      for (int k = 0; k < 3; ++k) {
        const float v = At<float>(img, i % 4, i / 4, k);
        n += v > top || v < -0.5f;
      }
    return n;
  };
  auto match = [](PLImage& s, PLImage& r, float spanTop) {
    ImagePtr out = NewImage(4, 64, 4, kPLPixelFloat);
    EXPECT_EQ(PLColorTransfer(&s, &r, out.get(), kPLTransferHistogram, nullptr, nullptr, 1.0f,
                              kPLSpaceLab, nullptr, spanTop),
              0);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr s = image(source, -INFINITY, INFINITY), r = image(c.reference, -INFINITY, INFINITY);
    ImagePtr grid = match(*s, *r, kPLNoLabHold), held = match(*s, *r, c.top);
    ImagePtr slab = CopyOf(*s), rlab = CopyOf(*r);
    PLConvertRGBToLab(*slab, *slab);
    PLConvertRGBToLab(*rlab, *rlab);
    ImagePtr rank = RankMatched(*slab, *rlab);
    PLConvertLabToRGB(*rank, *rank);
    // The grid's match, unheld, sends one colour beyond the bound that the rank match keeps within.
    EXPECT_EQ(beyond(*grid, c.top), beyond(*rank, c.top) + 1);
    EXPECT_EQ(beyond(*held, c.top), beyond(*rank, c.top));
    for (int64_t i = 0; i < 8; ++i)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(At<float>(*held, i % 4, i / 4, k), At<float>(*rank, i % 4, i / 4, k), 2e-5)
            << "pixel " << i << " channel " << k;
    ImagePtr within = image(c.reference, -0.5f, c.top);
    ImagePtr rlabWithin = CopyOf(*within);
    PLConvertRGBToLab(*rlabWithin, *rlabWithin);
    ImagePtr rankWithin = RankMatched(*slab, *rlabWithin);
    PLConvertLabToRGB(*rankWithin, *rankWithin);
    EXPECT_EQ(beyond(*match(*s, *within, c.top), c.top), beyond(*rankWithin, c.top));
    // Images held to [0, top] that leave [0, 1] hold too; images within [0, 1] keep the grid's
    // bits.
    ImagePtr positive = image(source, 0.0f, c.top), ownRange = image(c.reference, 0.0f, c.top);
    ImagePtr slabOwn = CopyOf(*positive), rlabOwn = CopyOf(*ownRange);
    PLConvertRGBToLab(*slabOwn, *slabOwn);
    PLConvertRGBToLab(*rlabOwn, *rlabOwn);
    ImagePtr rankOwn = RankMatched(*slabOwn, *rlabOwn);
    PLConvertLabToRGB(*rankOwn, *rankOwn);
    EXPECT_LE(beyond(*match(*positive, *ownRange, c.top), c.top), beyond(*rankOwn, c.top));
    ImagePtr unitSource = image(source, 0.0f, 1.0f), unitReference = image(c.reference, 0.0f, 1.0f);
    ImagePtr gridWithin = match(*unitSource, *unitReference, kPLNoLabHold),
             heldWithin = match(*unitSource, *unitReference, c.top);
    EXPECT_EQ(std::memcmp(gridWithin->RawPixelAddress(0, 0), heldWithin->RawPixelAddress(0, 0),
                          8 * 4 * sizeof(float)),
              0);
  }
}

// The same grid under the Chroma finish, whose colours go back to RGB with the source's a*: on
// these plates the L*a*b* match's own colours stay within the span, where the hold keeps the
// grid, but with the source's a* put back the grid's colour of pixel 7 goes back past 1.5 (blue
// 1.500242) where the rank match's stays within (1.49997). The Chroma match takes the rank match
// there; a reference held to the span keeps the grid's bits.
TEST(RankMatch, ChromaGridsAreJudgedWithTheSourcesRedGreen) {
  const auto& source = vtest::kChromaSourceColours;
  const auto& reference = vtest::kChromaReferenceColours;
  auto image = &EightColours;
  auto beyond = [](const PLImage& img) {
    int n = 0;
    for (int64_t i = 0; i < 8; ++i)
      for (int k = 0; k < 3; ++k) {
        const float v = At<float>(img, i % 4, i / 4, k);
        n += v > 1.5f || v < -0.5f;
      }
    return n;
  };
  ImagePtr s = image(source, -INFINITY, INFINITY), r = image(reference, -INFINITY, INFINITY);
  ImagePtr slab = CopyOf(*s);
  PLConvertRGBToLab(*slab, *slab);
  // The Chroma step after the match: each colour takes the source's a*.
  auto withSourceRedGreen = [&](PLImage& rgb) {
    PLConvertRGBToLab(rgb, rgb);
    for (int64_t i = 0; i < 8; ++i)
      At<float>(rgb, i % 4, i / 4, 1) = At<float>(*slab, i % 4, i / 4, 1);
    PLConvertLabToRGB(rgb, rgb);
  };
  auto match = [&](PLImage& ref, int32_t space, float spanTop) {
    ImagePtr out = NewImage(4, 64, 4, kPLPixelFloat);
    EXPECT_EQ(PLColorTransfer(s.get(), &ref, out.get(), kPLTransferHistogram, nullptr, nullptr,
                              1.0f, space, nullptr, spanTop),
              0);
    return out;
  };
  ImagePtr grid = match(*r, kPLSpaceLabSourceRedGreen, kPLNoLabHold);
  ImagePtr held = match(*r, kPLSpaceLabSourceRedGreen, 1.5f);
  withSourceRedGreen(*grid);
  withSourceRedGreen(*held);
  ImagePtr rlab = CopyOf(*r);
  PLConvertRGBToLab(*rlab, *rlab);
  ImagePtr rank = RankMatched(*slab, *rlab);
  for (int64_t i = 0; i < 8; ++i)
    At<float>(*rank, i % 4, i / 4, 1) = At<float>(*slab, i % 4, i / 4, 1);
  PLConvertLabToRGB(*rank, *rank);
  EXPECT_EQ(beyond(*grid), beyond(*rank) + 1);
  EXPECT_GT(At<float>(*grid, 3, 1, 2), 1.5f);
  EXPECT_EQ(beyond(*held), beyond(*rank));
  for (int64_t i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(At<float>(*held, i % 4, i / 4, k), At<float>(*rank, i % 4, i / 4, k), 2e-5)
          << "pixel " << i << " channel " << k;
  // The L*a*b* match's own colours: held at 1.5, its grid stands.
  ImagePtr labGrid = match(*r, kPLSpaceLab, kPLNoLabHold), labHeld = match(*r, kPLSpaceLab, 1.5f);
  EXPECT_EQ(std::memcmp(labGrid->RawPixelAddress(0, 0), labHeld->RawPixelAddress(0, 0),
                        8 * 4 * sizeof(float)),
            0);
  ImagePtr within = image(reference, -0.5f, 1.5f);
  ImagePtr gridWithin = match(*within, kPLSpaceLabSourceRedGreen, kPLNoLabHold),
           heldWithin = match(*within, kPLSpaceLabSourceRedGreen, 1.5f);
  EXPECT_EQ(std::memcmp(gridWithin->RawPixelAddress(0, 0), heldWithin->RawPixelAddress(0, 0),
                        8 * 4 * sizeof(float)),
            0);
}

// The plain kind's L*a*b* grid in linear light on a sky beside its other view exposed x5: the sky's
// blue (0.8 to 1.3) goes past the top of the span (2.44, where 1.5 leaves linear light) in the
// match, and such a colour goes back to RGB as a small difference of large values, so that a
// fraction of a unit of L*, a* or b* off the rank match comes back as a red a few thousandths off
// it in linear light, up to 0.08 once out of it (the power 1 / 2.2 near 0): the grid was 0.0076 off
// the rank match on average out of linear light. Those colours are judged once back in RGB and out
// of the space, and the match is the rank match. The same plates without a gamma space (top 1.5,
// nothing magnified on the way out) keep the grid's bits.
TEST(RankMatch, LabGridsWhoseWayBackMagnifiesTheirMissTakeTheRankMatch) {
  constexpr int64_t kW = 16, kH = 8;
  // Rows 0-6 a sky, row 7 a ground; the reference is the scene one pixel on, exposed x5.
  auto scene = [](int64_t x, int64_t y, int k) {
    if (y == kH - 1) return 0.02 + 0.3 * double((x * (k + 2) + y * 5 + k * 3) % 17) / 16.0;
    const double t = double(x) / double(kW - 1), u = double(y) / double(kH);
    const double sky[3] = {0.0001 * (1.0 + 0.2 * double((x * 7 + y * 3) % 11)),
                           0.06 + 0.06 * t + 0.02 * u, 1.2 * (0.8 + 0.3 * t - 0.1 * u)};
    return sky[k];
  };
  // The scene twice, one below the other: once alone it would take the rank match for its few
  // pixels.
  ImagePtr source = NewImage(kW, 2 * kH, 4, kPLPixelFloat),
           reference = NewImage(kW, 2 * kH, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 2 * kH; ++y)
    for (int64_t x = 0; x < kW; ++x) {
      for (int k = 0; k < 3; ++k) {
        At<float>(*source, x, y, k) = float(scene(x, y % kH, k));
        At<float>(*reference, x, y, k) = float(5.0 * scene(x + 1, y % kH, k));
      }
      At<float>(*source, x, y, 3) = At<float>(*reference, x, y, 3) = 1.0f;
    }
  // The top of the span in linear light: the greatest value the way out brings to 1.5 or below.
  const float out = PLGammaExponent(kPLGammaDelinearize);
  float top = PLGammaFloatValue(1.5f, PLGammaExponent(kPLGammaLinearize));
  while (PLGammaFloatValue(top, out) > 1.5f) top = std::nextafter(top, 0.0f);
  auto match = [&](float spanTop) {
    ImagePtr o = NewImage(kW, 2 * kH, 4, kPLPixelFloat);
    EXPECT_EQ(PLColorTransfer(source.get(), reference.get(), o.get(), kPLTransferHistogram, nullptr,
                              nullptr, 1.0f, kPLSpaceLab, nullptr, spanTop),
              0);
    return o;
  };
  ImagePtr slab = CopyOf(*source), rlab = CopyOf(*reference);
  PLConvertRGBToLab(*slab, *slab);
  PLConvertRGBToLab(*rlab, *rlab);
  ImagePtr rank = RankMatched(*slab, *rlab);
  PLConvertLabToRGB(*rank, *rank);
  ImagePtr grid = match(kPLNoLabHold), held = match(top);
  for (PLImage* image : {rank.get(), grid.get(), held.get()})
    ASSERT_EQ(PLGamma(*image, kPLGammaDelinearize), 0);
  // The miss out of linear light on average over the values whose rank match lies within
  // [-0.5, 1.5], and the most over every value.
  auto miss = [&](const PLImage& image) {
    double missed = 0.0, most = 0.0;
    int64_t counted = 0;
    for (int64_t y = 0; y < 2 * kH; ++y)
      for (int64_t x = 0; x < kW; ++x)
        for (int k = 0; k < 3; ++k) {
          const float want = At<float>(*rank, x, y, k);
          const double m = std::fabs(double(At<float>(image, x, y, k)) - double(want));
          most = std::max(most, m);
          if (!(want >= -0.5f && want <= 1.5f)) continue;
          missed += m;
          ++counted;
        }
    return std::make_pair(missed / double(counted), most);
  };
  EXPECT_GT(miss(*grid).first, 0.006);
  EXPECT_LT(miss(*held).second, 1e-5);
  ImagePtr straight = match(1.5f), straightGrid = match(kPLNoLabHold);
  EXPECT_EQ(std::memcmp(straight->RawPixelAddress(0, 0), straightGrid->RawPixelAddress(0, 0),
                        size_t(kW * 2 * kH) * 4 * sizeof(float)),
            0);
}

// Noise a little beyond the span matched to itself in L*a*b*, in the Delinearize space: the
// grid's colours go back with values beyond the span moved by a few percent and more (1.689 came
// back as 1.616, 1.575 as 0.752, once out of the space), where the rank match gives each back. A
// value both send beyond the span is judged too, out of the space, and past 1 % of the rank
// match's the match is the rank match: the noise comes back.
TEST(RankMatch, LabGridsThatMoveAValueBeyondTheSpanTakeTheRankMatch) {
  constexpr int64_t kW = 52, kH = 27;
  ImagePtr noise = NewImage(kW, kH, 4, kPLPixelFloat);
  Lcg g(Spread(280));
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x) {
      for (int k = 0; k < 3; ++k) {
        const double u = std::max(double(g.Unit()), 1e-9), v = double(g.Unit());
        At<float>(*noise, x, y, k) =
            float(0.875 + 0.375 * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307 * v));
      }
      At<float>(*noise, x, y, 3) = 1.0f;
    }
  ImagePtr inSpace = CopyOf(*noise);
  ASSERT_EQ(PLGamma(*inSpace, kPLGammaDelinearize), 0);
  // The top of the span in the Delinearize space: the greatest value the way out brings to 1.5
  // or below.
  const float out = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, PLGammaExponent(kPLGammaDelinearize));
  while (PLGammaFloatValue(top, out) > 1.5f) top = std::nextafter(top, 0.0f);
  auto match = [&](float spanTop) {
    ImagePtr o = NewImage(kW, kH, 4, kPLPixelFloat);
    EXPECT_EQ(PLColorTransfer(inSpace.get(), inSpace.get(), o.get(), kPLTransferHistogram, nullptr,
                              nullptr, 1.0f, kPLSpaceLab, nullptr, spanTop),
              0);
    EXPECT_EQ(PLGamma(*o, kPLGammaLinearize), 0);
    return o;
  };
  // The most a value beyond [-0.5, 1.5] moved, over itself.
  auto farMove = [&](const PLImage& image) {
    double most = 0.0;
    for (int64_t y = 0; y < kH; ++y)
      for (int64_t x = 0; x < kW; ++x)
        for (int k = 0; k < 3; ++k) {
          const double s = At<float>(*noise, x, y, k);
          if (s >= -0.5 && s <= 1.5) continue;
          most = std::max(most, std::fabs(double(At<float>(image, x, y, k)) - s) / std::fabs(s));
        }
    return most;
  };
  EXPECT_GT(farMove(*match(kPLNoLabHold)), 0.02);
  EXPECT_LT(farMove(*match(top)), 1e-3);
}

// The iterative kind's reflection (2 x source - the table of the reference matched towards the
// source) where the top of a gamma space's span lies below the grid's: a Source clipped white over
// most of it, with midtones and the Reference's own darks, and bands of partial alpha whose
// straight colour passes that top (as 16-bit frames carry it), matched to a Reference clipped
// white but for those darks. The table holds the Reference's empty stretch at its darks, so the
// midtones reflect up past the top, where their rank match (the Reference's white) lies below it,
// and the clipped white reflects far down (to 0.60). The hold gave those midtones their rank
// match alone, and no stored analysis can carry a reflection held value by value: the match is
// the rank match (0.29 off it on average without).
TEST(RankMatch, IterativeReflectionHeldAtTheTopTakesTheRankMatch) {
  constexpr float kTop = 1.2f;
  ImagePtr source = NewImage(40, 21, 4, kPLPixelFloat);
  ImagePtr reference = NewImage(40, 21, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 21; ++y)
    for (int64_t x = 0; x < 40; ++x) {
      const bool partial = y % 7 < 2;
      for (int k = 0; k < 3; ++k) {
        const float dark = 0.05f + 0.25f * float((y + k) % 11) / 10.0f;
        const float mid = 0.3f + 0.67f * float((x * 3 + y * 5 + k * 7) % 37) / 36.0f;
        At<float>(*source, x, y, k) = x == 0    ? dark
                                      : partial ? 1.0f + 0.4f * float((x + k) % 9) / 8.0f
                                      : x < 14  ? mid
                                                : 1.0f;
        At<float>(*reference, x, y, k) = x == 0 ? dark : 1.0f;
      }
      At<float>(*source, x, y, 3) = partial ? 0.5f : 1.0f;
      At<float>(*reference, x, y, 3) = 1.0f;
    }
  ImagePtr output = NewImage(40, 21, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(),
                            kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f, kPLSpaceRGB,
                            nullptr, kTop),
            0);
  const ImagePtr want = RankMatched(*source, *reference);
  double most = 0.0;
  for (int64_t y = 0; y < 21; ++y)
    for (int64_t x = 0; x < 40; ++x)
      for (int k = 0; k < 4; ++k)
        most = std::max(most,
                        std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k)));
  EXPECT_LE(most, kPLRankMapStep);
  // Where the top lies above the grid nothing is held, but the clipped white reflected far down
  // misses the ranks the Reference crowds at 1 (PLIterativeTableMissesSource): the rank match
  // too, where the reflection gave 0.60.
  ASSERT_EQ(PLColorTransfer(source.get(), reference.get(), output.get(),
                            kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f, kPLSpaceRGB,
                            nullptr, 1.5f),
            0);
  EXPECT_EQ(At<float>(*output, 20, 3, 0), 1.0f);
}

} // namespace rank_match_tests

namespace rank_match_tests {

// Frames of kPLJudgedWholePixels or fewer on both sides are judged whole against the exact rank
// match: a self-match of noise given back shifted by more than a 256th misses, by less does not,
// and a frame of one pixel more, whose noise crowds no bin, is not judged there at all.
TEST(RankMatch, SmallFramesAreJudgedWholeAgainstTheRankMatch) {
  struct Row {
    int64_t w, h;
    float shift;
    bool misses;
  };
  const Row rows[] = {{64, 64, 0.01f, true},   {64, 64, 0.003f, false}, {4096, 1, 0.005f, true},
                      {16, 16, 0.01f, true},   {65, 64, 0.01f, false},  {4097, 1, 0.01f, false},
                      {64, 64, -0.006f, true}, {64, 64, 0.0f, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.w << "x" << row.h << " shifted " << row.shift);
    ImagePtr noise = NewImage(row.w, row.h, 4, kPLPixelFloat);
    Lcg g(Spread(uint32_t(row.w * 7 + row.h)));
    for (int64_t y = 0; y < row.h; ++y)
      for (int64_t x = 0; x < row.w; ++x) {
        for (int k = 0; k < 3; ++k) At<float>(*noise, x, y, k) = 0.1f + 0.8f * float(g.Unit());
        At<float>(*noise, x, y, 3) = 1.0f;
      }
    PLCrowdedBins crowded;
    crowded.Measure(*noise, *noise, kThreshold, 0.0f, 1.0f, 512, 1.0f);
    EXPECT_EQ(crowded.Crowded(), row.w * row.h <= kPLJudgedWholePixels);
    ImagePtr output = CopyOf(*noise);
    for (int64_t y = 0; y < row.h; ++y)
      for (int64_t x = 0; x < row.w; ++x)
        for (int k = 0; k < 3; ++k) At<float>(*output, x, y, k) += row.shift;
    EXPECT_EQ(crowded.Misses(*noise, *output), row.misses);
  }
}

// A picture whose top rows are clipped white, 40 % of it: the plain histogram kind's grid sent
// that run of one value to the reference's lightest values, where the rank match takes the
// reference's value at the run's middle rank (0.069 off it on average in RGB, 0.10 in L*a*b*,
// where the white's a* and b* took one of the reference's colours). Such a grid gives way to the
// rank match; a picture without the run, or matched to itself, keeps the grid.
TEST(RankMatch, GridsThatMissACrowdedSourceTakeTheRankMatch) {
  ImagePtr clipped = Picture(96, 64, 7), reference = Picture(96, 64, 9);
  for (int64_t y = 0; y < 26; ++y)
    for (int64_t x = 0; x < 96; ++x)
      for (int k = 0; k < 3; ++k) At<float>(*clipped, x, y, k) = 1.0f;
  auto misses = [](PLImage& source, PLImage& ref) {
    PLCrowdedBins crowded;
    crowded.Measure(source, ref, kThreshold, 0.0f, 1.0f, 512, 1.0f);
    ImagePtr grid = CopyOf(source);
    EXPECT_EQ(PLHistogramMatch(&source, &ref, grid.get(), kThreshold, 0.0f, 1.0f, 512), 0);
    return crowded.Misses(source, *grid);
  };
  EXPECT_TRUE(misses(*clipped, *reference));
  EXPECT_FALSE(misses(*clipped, *clipped));
  ImagePtr plain = Picture(96, 64, 7);
  EXPECT_FALSE(misses(*plain, *reference));
  EXPECT_FALSE(misses(*reference, *plain));

  for (int32_t space : {kPLSpaceRGB, kPLSpaceLab}) {
    SCOPED_TRACE(space == kPLSpaceRGB ? "RGB" : "L*a*b*");
    ImagePtr output = NewImage(96, 64, 4, kPLPixelFloat);
    ASSERT_EQ(PLColorTransfer(clipped.get(), reference.get(), output.get(), kPLTransferHistogram,
                              nullptr, nullptr, 1.0f, space, nullptr),
              0);
    ImagePtr want;
    if (space == kPLSpaceRGB) {
      want = RankMatched(*clipped, *reference);
    } else {
      ImagePtr sLab = NewImage(96, 64, 4, kPLPixelFloat), rLab = NewImage(96, 64, 4, kPLPixelFloat);
      PLConvertRGBToLab(*clipped, *sLab);
      PLConvertRGBToLab(*reference, *rLab);
      want = RankMatched(*sLab, *rLab);
      PLConvertLabToRGB(*want, *want);
    }
    double off = 0.0, most = 0.0;
    for (int64_t y = 0; y < 64; ++y)
      for (int64_t x = 0; x < 96; ++x)
        for (int k = 0; k < 3; ++k) {
          const double d =
              std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k));
          off += d;
          most = std::max(most, d);
        }
    if (space == kPLSpaceRGB) {
      EXPECT_LE(most, kPLRankMapStep);
      EXPECT_LE(off / double(3 * 96 * 64), 1e-4);
    } else {
      EXPECT_LE(off / double(3 * 96 * 64), 1.0 / 512);
    }
  }
}

} // namespace rank_match_tests

namespace rank_match_tests {

// The crowded-bin check is judged as the exact rank match is held to: in a gamma space, as the
// colour leaves it (the power that takes the span's top to 1.5), and over the values the rank
// match leaves within [-0.5, 1.5]. Two pictures of 100 x 100, each channel alike: the source's
// run of one value, placed a quarter into its bin, goes where that place says, not to the
// reference's values at the run's middle rank.
TEST(RankMatch, CrowdedBinsAreJudgedWhereTheRankMatchLeavesValuesAndInItsLight) {
  const float top = PLGammaFloatValue(1.5f, PLGammaExponent(kPLGammaDelinearize));
  constexpr int64_t kSide = 100, kPixels = kSide * kSide;
  constexpr int32_t kBins = 512;
  // Each value of a picture from its index among the pixels (the share below it).
  auto made = [](auto value) {
    ImagePtr image = NewImage(kSide, kSide, 4, kPLPixelFloat);
    for (int64_t i = 0; i < kPixels; ++i)
      for (int k = 0; k < 4; ++k)
        At<float>(*image, i % kSide, i / kSide, k) =
            k < 3 ? value(double(i) / double(kPixels)) : 1.0f;
    return image;
  };
  auto misses = [&](PLImage& source, PLImage& ref, float spanTop) {
    PLCrowdedBins crowded;
    crowded.Measure(source, ref, kThreshold, 0.0f, 1.5f, kBins, 1.0f, nullptr, spanTop);
    ImagePtr grid = CopyOf(source);
    EXPECT_EQ(PLHistogramMatch(&source, &ref, grid.get(), kThreshold, 0.0f, 1.5f, kBins), 0);
    return crowded.Misses(source, *grid);
  };
  const float width = 1.5f / kBins;
  // A run of 15 % at the foot of the values, matched to a reference 85 % of which lies past the
  // top (a white ground exposed up): over the values the rank match leaves within the span, the
  // run's miss of the reference's values over its ranks (0.40 to 0.42) comes to 0.0068 on
  // average, as the colour leaves the gamma space; over every value to 0.0013.
  ImagePtr run = made([&](double at) {
    return at < 0.15 ? (100.25f * width) : float(0.5 + 0.5 * (at - 0.15) / 0.85);
  });
  ImagePtr exposed =
      made([](double at) { return at < 0.15 ? float(0.4 + 0.02 * at / 0.15) : 1.37f; });
  EXPECT_TRUE(misses(*run, *exposed, top));
  EXPECT_FALSE(misses(*run, *exposed, 0.0f)); // every value counted
  // A run of 60 % near white whose reference spreads it over 0.94 to 0.955: 0.0028 on average in
  // the gamma space, 0.0058 as the colour leaves it (the power 2.2 near 0.95).
  ImagePtr white = made([&](double at) { return at < 0.4 ? float(0.1 + at) : (324.25f * width); });
  ImagePtr spread = made([](double at) {
    return at < 0.4 ? float(0.2 + 1.5 * at) : float(0.94 + 0.015 * (at - 0.4) / 0.6);
  });
  EXPECT_TRUE(misses(*white, *spread, top));
  EXPECT_FALSE(misses(*white, *spread, 1.5f)); // no gamma space: judged as it is
  EXPECT_FALSE(misses(*white, *spread, 0.0f));
  // Matched to itself, nothing misses.
  EXPECT_FALSE(misses(*run, *run, top));
  EXPECT_FALSE(misses(*white, *white, top));
}

// A bin holding too few values to crowd it still misses the rank match where the reference
// spreads its ranks far: the grid gives a bin's values one output, the reference's value at the
// end of the bin's share, where the rank match takes its middle. A source of narrow span (a dim
// channel of a photograph: ten levels of 1.2 % each, every other bin) matched to a reference that
// fills [0, 0.96] over those ranks, 0.096 a level: 0.048 off on each of them, 0.0058 on average
// over a channel. Such bins are read in steps too, and the road takes the rank match; where the
// reference spreads the run over a quarter of that, the grid stands.
TEST(RankMatch, BinsTheReferenceSpreadsFarAreJudgedWhateverTheirShare) {
  constexpr int64_t kSide = 100, kPixels = kSide * kSide;
  constexpr int32_t kBins = 512;
  auto made = [](auto value) {
    ImagePtr image = NewImage(kSide, kSide, 4, kPLPixelFloat);
    for (int64_t i = 0; i < kPixels; ++i)
      for (int k = 0; k < 4; ++k)
        At<float>(*image, i % kSide, i / kSide, k) =
            k < 3 ? value(double(i) / double(kPixels)) : 1.0f;
    return image;
  };
  ImagePtr dim = made([](double at) {
    if (at >= 0.12) return float(0.5 + 0.5 * (at - 0.12) / 0.88);
    return (200.5f + 2.0f * std::floor(float(at / 0.012))) / float(kBins);
  });
  auto spreading = [&](double over) {
    return made([=](double at) {
      return at < 0.12 ? float(over * at / 0.12) : float(0.97 + 0.03 * (at - 0.12) / 0.88);
    });
  };
  ImagePtr wide = spreading(0.96), narrow = spreading(0.24);
  auto misses = [&](PLImage& source, PLImage& reference) {
    PLCrowdedBins crowded;
    crowded.Measure(source, reference, kThreshold, 0.0f, 1.0f, kBins, 1.0f);
    ImagePtr grid = CopyOf(source);
    EXPECT_EQ(PLHistogramMatch(&source, &reference, grid.get(), kThreshold, 0.0f, 1.0f, kBins), 0);
    return crowded.Misses(source, *grid);
  };
  EXPECT_TRUE(misses(*dim, *wide));
  EXPECT_FALSE(misses(*dim, *narrow));
  EXPECT_FALSE(misses(*dim, *dim));

  ImagePtr output = NewImage(kSide, kSide, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(dim.get(), wide.get(), output.get(), kPLTransferHistogram, nullptr,
                            nullptr, 1.0f, kPLSpaceRGB, nullptr),
            0);
  const ImagePtr want = RankMatched(*dim, *wide);
  double most = 0.0;
  for (int64_t y = 0; y < kSide; ++y)
    for (int64_t x = 0; x < kSide; ++x)
      for (int k = 0; k < 4; ++k)
        most = std::max(most,
                        std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*want, x, y, k)));
  EXPECT_LE(most, kPLRankMapStep);
}

// A picture in the Delinearize space matched to itself, whose clipped white (1.0, 70 % of it)
// lies below the top of the grid: its pixels of partial alpha carry straight colour past 1 (a
// 16-bit frame clipped to 1 at alpha 0.53 holds 1.89, 1.3355 in the space). The grid, widened
// from the picture's range to take in 0, sent the white to the foot of its bin, 0.0044 below it
// (0.0096 once it leaves the space): within the crowded-bin check's bound in the space, twice
// beyond it out of it. Judged out of the space as well, the check takes the rank match there,
// and the picture comes back; without a gamma space to leave it keeps the grid.
TEST(RankMatch, CrowdedBinsAreJudgedOutOfTheDelinearizeSpace) {
  constexpr int64_t w = 40, h = 20;
  ImagePtr picture = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const bool partial = y % 5 == 0, spread = !partial && x < 5;
      for (int k = 0; k < 3; ++k)
        At<float>(*picture, x, y, k) = partial  ? 1.3355f
                                       : spread ? 0.79f + 0.0035f * float(x * h + y) / 10.0f
                                                : 1.0f;
      At<float>(*picture, x, y, 3) = partial ? 0.53f : 1.0f;
    }
  // The top of [-0.5, 1.5] in the Delinearize space, as the effects hand it over.
  const float in = PLGammaExponent(kPLGammaDelinearize), back = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, in);
  while (PLGammaFloatValue(top, back) > 1.5f) top = std::nextafter(top, 0.0f);

  float low = 0.0f, high = 0.0f;
  ASSERT_EQ(PLChannelRange(picture.get(), kPLPixelFloat, &low, &high), 0);
  const int32_t bins = PLAutomaticHistogramBins(low, high);
  ImagePtr grid = CopyOf(*picture);
  ASSERT_EQ(
      PLHistogramMatch(picture.get(), picture.get(), grid.get(), kThreshold, 0.0f, high, bins), 0);
  EXPECT_LT(At<float>(*grid, 10, 1, 0), 0.996f); // the white, sent down
  for (const float spanTop : {1.5f, top}) {
    PLCrowdedBins crowded;
    crowded.Measure(*picture, *picture, kThreshold, 0.0f, high, bins, 1.0f, nullptr, spanTop);
    EXPECT_EQ(crowded.Misses(*picture, *grid), spanTop < 1.5f) << spanTop;
  }

  ImagePtr output = NewImage(w, h, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(picture.get(), picture.get(), output.get(), kPLTransferHistogram,
                            nullptr, nullptr, 1.0f, kPLSpaceRGB, nullptr, top),
            0);
  double most = 0.0;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k)
        most = std::max(
            most, std::fabs(double(At<float>(*output, x, y, k)) - At<float>(*picture, x, y, k)));
  EXPECT_LE(most, kPLRankMapStep);
}

} // namespace rank_match_tests
namespace rank_match_tests {

// Histogram 1 in L*a*b* matching three colours to themselves in the Delinearize gamma space: a
// saturated red just below the top of the span there (1.49918 in linear light, 1.2020805 in the
// space, green and blue 0), a white beyond it and a magenta. The iterative table moves a colour's
// L*a*b* by its interpolation, and the red came back past the top, 1.20294 (1.5024 once out of
// the space). Where the table sends a colour back past the top that the rank match keeps at or
// below it, the match is the rank match, as the plain kind's is, on both entries of the L*a*b*
// road: the colours come back. Without a gamma space (top 1.5) the table stands.
TEST(RankMatch, LabIterativeTablesHoldTheTopOfTheGammaSpace) {
  const float in = PLGammaExponent(kPLGammaDelinearize), back = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, in);
  while (PLGammaFloatValue(top, back) > 1.5f) top = std::nextafter(top, 0.0f);
  // Each colour 86 times: a picture of three colours alone would take the rank match for its few
  // pixels.
  constexpr int64_t w = 3 * 86;
  ImagePtr picture = NewImage(w, 1, 4, kPLPixelFloat);
  const float colours[3][3] = {
      {1.2020805f, 0.0f, 0.0f}, {1.25f, 1.25f, 1.25f}, {0.92f, 0.0f, 0.93f}};
  for (int64_t x = 0; x < w; ++x) {
    for (int k = 0; k < 3; ++k) At<float>(*picture, x, 0, k) = colours[x % 3][k];
    At<float>(*picture, x, 0, 3) = 1.0f;
  }
  ASSERT_LT(At<float>(*picture, 0, 0, 0), top);
  for (const bool consuming : {false, true}) {
    SCOPED_TRACE(consuming ? "consuming" : "plain");
    ImagePtr output = NewImage(w, 1, 4, kPLPixelFloat);
    ImagePtr source = CopyOf(*picture), reference = CopyOf(*picture);
    ASSERT_EQ(consuming ? PLColorTransferConsuming(source.get(), reference.get(), output.get(),
                                                   kPLTransferIterativeHistogram, kPLSpaceLab,
                                                   nullptr, top)
                        : PLColorTransfer(source.get(), reference.get(), output.get(),
                                          kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f,
                                          kPLSpaceLab, nullptr, top),
              0);
    // The consuming entry keeps no RGB copy of a picture within [-0.5, 1.5]: its colours come
    // back through L*a*b*, to its rounding.
    for (int64_t x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) {
        const float got = At<float>(*output, x, 0, k), want = At<float>(*picture, x, 0, k);
        if (consuming) {
          EXPECT_NEAR(got, want, 1e-6f) << x << " " << k;
        } else {
          EXPECT_EQ(got, want) << x << " " << k;
        }
        if (want <= top) {
          EXPECT_LE(got, top) << x << " " << k;
        }
      }
  }
  ImagePtr output = NewImage(w, 1, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(picture.get(), picture.get(), output.get(),
                            kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f, kPLSpaceLab,
                            nullptr, 1.5f),
            0);
  EXPECT_GT(At<float>(*output, 0, 0, 0), 1.2029f);
}

} // namespace rank_match_tests
