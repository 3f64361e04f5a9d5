// Colour triangle rasterisers: the pixels they draw, the colours, the last-row edge, the row
// locks and the 360-degree fold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh_test_util.h"
#include "warp/mesh/MeshRasterColor.h"

using namespace vtest;

namespace colour_raster_tests {

using Pixel = std::pair<int32_t, int32_t>; // (x, y)

ColorVertex V(float x, float y, float r = 0.0f, float g = 0.0f, float b = 0.0f, float a = 1.0f) {
  return ColorVertex{x, y, PLVec4{{r, g, b, a}}};
}

// What a pixel rule is handed: position, colour and the lock held meanwhile; for the draws a
// folded span hands over at once, their count and the colour of the last of them.
struct Visit {
  int32_t x, y;
  float colour[4];
  int32_t heldRow, heldCount;
  int64_t times = 1;
  float last[4] = {};
};

// The float average rule, recording every call.
struct RecordingRule : meshwarp::AverageRule<float> {
  static inline std::vector<Visit> visits;
  static void Apply(uint8_t* countByte, int32_t x, int32_t y, const float* c, uint8_t* pixel) {
    visits.push_back(
        {x, y, {c[0], c[1], c[2], c[3]}, CountingLock::heldRow, CountingLock::heldCount});
    meshwarp::AverageRule<float>::Apply(countByte, x, y, c, pixel);
  }
  static void ApplyTimes(uint8_t* countByte, int32_t x, int32_t y, const float* first,
                         const float* last, int64_t n, uint8_t* pixel) {
    visits.push_back({x,
                      y,
                      {first[0], first[1], first[2], first[3]},
                      CountingLock::heldRow,
                      CountingLock::heldCount,
                      n,
                      {last[0], last[1], last[2], last[3]}});
    meshwarp::AverageRule<float>::ApplyTimes(countByte, x, y, first, last, n, pixel);
  }
};

// The canvas of one drawing: a float working image and its count image, X = w - 1, Y = h - 1.
struct Canvas {
  int32_t w, h;
  std::unique_ptr<PLImage> work, count;
  Canvas(int32_t width, int32_t height, int32_t type = kPLPixelFloat, int bottomUp = 0)
      : w(width), h(height), work(NewImage(width, height, 4, type, bottomUp)),
        count(NewImage(width, height, 1, kPLPixel8, bottomUp)) {}

  // Draws with the recording rule and counting locks (or none); returns the visits.
  template <bool kWrap>
  std::vector<Visit> Record(const ColorVertex (&v)[3], CountingLocks* locks = nullptr) {
    RecordingRule::visits.clear();
    CountingLock::Reset();
    RasterizeColorTriangle<RecordingRule, kWrap, CountingLock>(v, nullptr, 0, 0, 0, work.get(),
                                                               count.get(), w - 1, h - 1,
                                                               locks ? locks->data() : nullptr);
    return RecordingRule::visits;
  }
  std::vector<int32_t> Counts() const {
    std::vector<int32_t> c;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) c.push_back(CountAt(*count, x, y));
    return c;
  }
  std::set<Pixel> Drawn() const {
    std::set<Pixel> s;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        if (CountAt(*count, x, y)) s.insert({x, y});
    return s;
  }
};

std::vector<Pixel> First(const std::vector<Visit>& visits, size_t n) {
  std::vector<Pixel> out;
  for (size_t i = 0; i < n && i < visits.size(); ++i) out.push_back({visits[i].x, visits[i].y});
  return out;
}

std::set<Pixel> PixelsOf(const std::vector<Visit>& visits) {
  std::set<Pixel> s;
  for (const Visit& v : visits) s.insert({v.x, v.y});
  return s;
}

// ---- The pixel set against a plain reference of the rules -------------------------------------

// Per pixel, the fewest and most visits the rules allow. Rows are taken between the two edges
// that span them (top y <= r < bottom y), columns from ceil(left x) to floor(right x); where an
// edge passes within eps of a pixel centre (the rasteriser steps in float) that pixel may or may
// not be drawn.
struct Bounds {
  std::vector<int32_t> lo, hi;
};

Bounds Reference(const ColorVertex (&in)[3], int32_t w, int32_t h, bool wrap) {
  const double eps = 1e-3;
  Bounds b{std::vector<int32_t>(static_cast<size_t>(w * h)),
           std::vector<int32_t>(static_cast<size_t>(w * h))};
  ColorVertex s[3] = {in[0], in[1], in[2]};
  std::stable_sort(s, s + 3, [](const ColorVertex& a, const ColorVertex& c) { return a.y < c.y; });
  auto add = [&](int64_t x, int64_t y, bool sure) {
    if (wrap) {
      int32_t fx, fy;
      meshwarp::WrapPosition(static_cast<int32_t>(x), static_cast<int32_t>(y), w, h, &fx, &fy);
      x = fx, y = fy;
    } else if (x < 0 || x >= w || y < 0 || y >= h) {
      return;
    }
    const size_t i = static_cast<size_t>(y * w + x);
    b.hi[i] += 1;
    if (sure) b.lo[i] += 1;
  };
  const std::pair<int, int> edges[3] = {{0, 1}, {0, 2}, {1, 2}};
  for (int64_t r = static_cast<int64_t>(std::ceil(s[0].y)); r <= std::floor(s[2].y); ++r) {
    std::vector<double> xs;
    for (auto [p, q] : edges) {
      const ColorVertex &top = s[p], &bottom = s[q];
      if (top.y <= r && r < bottom.y)
        xs.push_back(top.x +
                     (double(bottom.x) - top.x) * (r - double(top.y)) / (double(bottom.y) - top.y));
    }
    if (xs.size() != 2) continue;
    const double lx = std::min(xs[0], xs[1]), rx = std::max(xs[0], xs[1]);
    const int64_t loSure = static_cast<int64_t>(std::ceil(lx + eps));
    const int64_t hiSure = static_cast<int64_t>(std::floor(rx - eps));
    const int64_t loMaybe = static_cast<int64_t>(std::ceil(lx - eps));
    const int64_t hiMaybe = static_cast<int64_t>(std::floor(rx + eps));
    const bool wide = rx - lx > eps;
    for (int64_t x = loMaybe; x <= hiMaybe; ++x) add(x, r, wide && x >= loSure && x <= hiSure);
  }
  return b;
}

// A random triangle whose vertex rows keep clear of integers (where the rules' comparisons with
// a row are exact ties) and whose two lower vertices never share a row.
void RandomTriangle(Rng& rng, float lo, float hiX, float hiY, ColorVertex (&v)[3]) {
  for (ColorVertex& p : v) {
    float y;
    do {
      y = rng.Uniform(lo, hiY);
    } while (std::fabs(y - std::round(y)) < 2e-3f);
    p = V(rng.Uniform(lo, hiX), y, rng.Uniform(0, 255), rng.Uniform(0, 255), 7.0f, 255.0f);
  }
}

void ExpectWithin(const Canvas& c, const Bounds& b, const std::string& what) {
  const std::vector<int32_t> counts = c.Counts();
  for (size_t i = 0; i < counts.size(); ++i) {
    ASSERT_GE(counts[i], b.lo[i]) << what << " pixel " << i % c.w << "," << i / c.w;
    ASSERT_LE(counts[i], b.hi[i]) << what << " pixel " << i % c.w << "," << i / c.w;
  }
}

using ColourMember = void (*)(const ColorVertex*, const PLImage*, int32_t, int32_t, int32_t,
                              PLImage*, PLImage*, int32_t, int32_t, SpinLock**);

// Random triangles over a w x h canvas, drawn by the member, against the reference; where asked,
// every other vertex order draws the same pixels and bit for bit the same colours.
void CheckAgainstReference(ColourMember draw, bool wrap, int32_t w, int32_t h, float lo, float hiX,
                           float hiY, uint64_t seed, bool orders) {
  Rng rng(seed);
  for (int i = 0; i < 400; ++i) {
    ColorVertex v[3];
    RandomTriangle(rng, lo, hiX, hiY, v);
    Canvas c(w, h);
    draw(v, nullptr, 0, 0, 0, c.work.get(), c.count.get(), w - 1, h - 1, nullptr);
    ExpectWithin(c, Reference(v, w, h, wrap), "triangle #" + std::to_string(i));
    if (!orders) continue;
    const std::vector<uint8_t> image = vtest::Bytes(*c.work);
    const std::vector<int32_t> counts = c.Counts();
    for (int k = 1; k < 6; ++k) {
      const int a = k % 3, bb = (k + 1 + k / 3) % 3, cc = 3 - a - bb;
      const ColorVertex p[3] = {v[a], v[bb], v[cc]};
      Canvas d(w, h);
      draw(p, nullptr, 0, 0, 0, d.work.get(), d.count.get(), w - 1, h - 1, nullptr);
      ASSERT_EQ(d.Counts(), counts) << "order " << a << bb << cc;
      ASSERT_EQ(vtest::Bytes(*d.work), image) << "order " << a << bb << cc;
    }
  }
}

TEST(MeshColourRaster, PixelSetMatchesTheReference) {
  CheckAgainstReference(RasterizeColorTriangle_Any_F32_Average_NoWrap, false, 23, 17, -8.0f, 30.0f,
                        24.0f, 26, true);
}

TEST(MeshColourRaster, WrappedPixelSetMatchesTheReference) {
  CheckAgainstReference(RasterizeColorTriangle_F32_F32_Average_Wrap360, true, 16, 8, -30.0f, 40.0f,
                        30.0f, 360, false);
}

// ---- Rows, the last-row edge and rejection -----------------------------------------------------

struct Shape {
  const char* what;
  ColorVertex v[3];
  std::set<Pixel> drawn;      // on a 10 x 6 canvas (X = 9, Y = 5)
  std::vector<int32_t> locks; // rows whose lock is taken, in order
};

std::set<Pixel> Row(int32_t y, int32_t x0, int32_t x1) {
  std::set<Pixel> s;
  for (int32_t x = x0; x <= x1; ++x) s.insert({x, y});
  return s;
}
std::set<Pixel> Union(std::initializer_list<std::set<Pixel>> parts) {
  std::set<Pixel> s;
  for (const auto& p : parts) s.insert(p.begin(), p.end());
  return s;
}

const Shape kShapes[] = {
    {"bottom edge on a row above the last is left to the cell below",
     {V(1, 3), V(6, 3), V(3.5f, 0.5f)},
     Union({Row(1, 3, 4), Row(2, 2, 5)}),
     {1, 2}},
    {"the same edge on the last row is drawn",
     {V(1, 5), V(6, 5), V(3.5f, 2.5f)},
     Union({Row(3, 3, 4), Row(4, 2, 5), Row(5, 1, 6)}),
     {3, 4, 5}},
    {"last-row edge from 2.0 to 3.0 draws both centres",
     {V(2, 5), V(3, 5), V(2.5f, 3.5f)},
     Row(5, 2, 3),
     {5}},
    {"last-row edge over one pixel centre draws nothing, under the lock",
     {V(2, 5), V(2.5f, 5), V(2.25f, 3.5f)},
     {},
     {5}},
    {"last-row edge right of the image", {V(12, 5), V(15, 5), V(5, 2.5f)}, Row(3, 7, 7), {3, 5}},
    {"last-row edge left of the image",
     {V(-6, 5), V(-2, 5), V(3, 2.5f)},
     Union({Row(3, 2, 2), Row(4, 0, 0)}),
     {3, 4, 5}},
    {"three vertices on the last row: second to third argument",
     {V(2, 5), V(5, 5), V(9, 5)},
     Row(5, 5, 9),
     {5}},
    {"three vertices on the last row, other order", {V(5, 5), V(2, 5), V(9, 5)}, Row(5, 2, 9), {5}},
    {"horizontal top edge on a row is drawn",
     {V(2, 1), V(6, 1), V(4, 3)},
     Union({Row(1, 2, 6), Row(2, 3, 5)}),
     {1, 2}},
    {"edges meeting on a pixel centre: the lock without a pixel",
     {V(3, 1), V(1, 4), V(5, 4)},
     Union({Row(2, 3, 3), Row(3, 2, 4)}),
     {1, 2, 3}},
    {"all x below 0 is rejected", {V(-1, 1), V(-0.5f, 3), V(-2, 4)}, {}, {}},
    {"all y above the last row is rejected", {V(1, 5.5f), V(4, 6), V(2, 9)}, {}, {}},
    {"a vertex on column 0 keeps the triangle",
     {V(0, 1), V(-3, 0.5f), V(-3, 4)},
     Row(1, 0, 0),
     {1}},
    {"a span between two centres takes no lock",
     {V(2.2f, 0.5f), V(2.8f, 0.5f), V(2.5f, 1.5f)},
     {},
     {}},
};

TEST(MeshColourRaster, RowsLastRowAndRejection) {
  for (const Shape& k : kShapes) {
    SCOPED_TRACE(k.what);
    Canvas c(10, 6);
    CountingLocks locks(6);
    const std::vector<Visit> visits = c.Record<false>(k.v, &locks);
    EXPECT_EQ(PixelsOf(visits), k.drawn);
    EXPECT_EQ(CountingLock::taken, k.locks);
    EXPECT_EQ(visits.size(), k.drawn.size()); // no pixel twice
    // The named member draws the same.
    Canvas d(10, 6);
    RasterizeColorTriangle_U8_U8_Average_NoWrap(k.v, nullptr, 0, 0, 0, d.work.get(), d.count.get(),
                                                9, 5, nullptr);
    EXPECT_EQ(d.Drawn(), k.drawn);
  }
}

// ---- Colours ------------------------------------------------------------------------------------

TEST(MeshColourRaster, ColourIsInterpolatedLinearly) {
  // Spans start at their first pixel's own colour and step by a constant: exact values.
  Canvas c(10, 6);
  const ColorVertex edge[3] = {V(4, 5, 10), V(5, 5, 20), V(4.5f, 3.5f, 15)};
  std::vector<Visit> visits = c.Record<false>(edge);
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].colour[0], 10.0f);
  EXPECT_EQ(visits[1].colour[0], 20.0f);
  // Clipped at column 0: column 0 gets the colour at x = 0, not the edge's.
  const ColorVertex clipped[3] = {V(-3.5f, 5, 0), V(2.2f, 5, 57), V(0, 3.5f, 0)};
  visits = c.Record<false>(clipped);
  std::vector<Visit> lastRow;
  for (const Visit& v : visits)
    if (v.y == 5) lastRow.push_back(v);
  ASSERT_EQ(lastRow.size(), 3u);
  const float inv = 1.0f / (2.2f - -3.5f);
  EXPECT_EQ(lastRow[0].x, 0);
  EXPECT_EQ(lastRow[0].colour[0], (0.0f - -3.5f) * inv * 57.0f);
  EXPECT_EQ(lastRow[2].colour[0], lastRow[0].colour[0] + inv * 57.0f + inv * 57.0f);

  // Any triangle: each pixel's colour is the plane through the three vertex colours.
  Rng rng(11);
  for (int i = 0; i < 200; ++i) {
    ColorVertex v[3];
    RandomTriangle(rng, -2.0f, 12.0f, 8.0f, v);
    const double det = (double(v[1].x) - v[0].x) * (double(v[2].y) - v[0].y) -
                       (double(v[2].x) - v[0].x) * (double(v[1].y) - v[0].y);
    if (std::fabs(det) < 1.0) continue; // slivers amplify the float steps
    for (const Visit& p : c.Record<false>(v)) {
      const double l1 = ((p.x - double(v[0].x)) * (double(v[2].y) - v[0].y) -
                         (double(v[2].x) - v[0].x) * (p.y - double(v[0].y))) /
                        det;
      const double l2 = ((double(v[1].x) - v[0].x) * (p.y - double(v[0].y)) -
                         (p.x - double(v[0].x)) * (double(v[1].y) - v[0].y)) /
                        det;
      for (int ch = 0; ch < 2; ++ch) {
        const double expected = v[0].colour.v[ch] +
                                l1 * (double(v[1].colour.v[ch]) - v[0].colour.v[ch]) +
                                l2 * (double(v[2].colour.v[ch]) - v[0].colour.v[ch]);
        ASSERT_NEAR(p.colour[ch], expected, 0.05) << "triangle " << i;
      }
      ASSERT_EQ(p.colour[2], 7.0f);
    }
  }
}

// ---- Row locks ----------------------------------------------------------------------------------

TEST(MeshColourRaster, EveryPixelIsDrawnUnderItsRowLockAlone) {
  Rng rng(5);
  for (bool wrap : {false, true}) {
    for (int i = 0; i < 150; ++i) {
      ColorVertex v[3];
      RandomTriangle(rng, -12.0f, 30.0f, 20.0f, v);
      Canvas c(13, 9);
      CountingLocks locks(9);
      const std::vector<Visit> visits =
          wrap ? c.Record<true>(v, &locks) : c.Record<false>(v, &locks);
      for (const Visit& p : visits) {
        ASSERT_EQ(p.heldCount, 1);
        ASSERT_EQ(p.heldRow, p.y);
      }
      EXPECT_EQ(CountingLock::heldCount, 0);
      EXPECT_EQ(CountingLock::nested, 0);
      for (const CountingLock& l : locks.locks) EXPECT_EQ(l.lock.lockWord.load(), 0u);
    }
  }
}

TEST(MeshColourRaster, NullLockArrayOrEntriesDrawWithoutLocking) {
  const ColorVertex v[3] = {V(0.5f, -0.5f), V(8.5f, 0.5f), V(4, 5.5f)};
  Canvas all(10, 6);
  const std::set<Pixel> expected = PixelsOf(all.Record<false>(v));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(CountingLock::taken.empty());

  Canvas some(10, 6);
  CountingLocks locks(6);
  for (int32_t r = 1; r < 6; r += 2) locks.pointers[static_cast<size_t>(r)] = nullptr;
  const std::vector<Visit> visits = some.Record<false>(v, &locks);
  EXPECT_EQ(PixelsOf(visits), expected);
  for (const Visit& p : visits) EXPECT_EQ(p.heldRow, p.y % 2 ? -1 : p.y);
  for (int32_t r : CountingLock::taken) EXPECT_EQ(r % 2, 0);
}

// ---- 360-degree wrap
// -----------------------------------------------------------------------------

TEST(MeshColourRaster, WrappedSpansFoldAcrossSeamAndPoles) {
  Canvas c(8, 4);
  CountingLocks locks(4);
  // Row 1 from column 6 to 9: across the seam, the colour running on evenly.
  std::vector<Visit> v =
      c.Record<true>({V(5.5f, 0.5f, 0), V(9.5f, 0.5f, 40), V(7.5f, 100.5f, 20)}, &locks);
  ASSERT_GE(v.size(), 4u);
  EXPECT_EQ(First(v, 4), std::vector<Pixel>({{6, 1}, {7, 1}, {0, 1}, {1, 1}}));
  EXPECT_NEAR(v[2].colour[0] - v[1].colour[0], v[1].colour[0] - v[0].colour[0], 1e-4);
  EXPECT_NEAR(v[3].colour[0] - v[2].colour[0], v[1].colour[0] - v[0].colour[0], 1e-4);
  // Row 4, columns 1..3: over the bottom pole onto row 3, half a turn around, under row 3's lock.
  v = c.Record<true>({V(0.5f, 3.5f), V(3.5f, 3.5f), V(2, 103.5f)}, &locks);
  EXPECT_EQ(First(v, 3), std::vector<Pixel>({{5, 3}, {6, 3}, {7, 3}}));
  EXPECT_EQ(v[0].heldRow, 3);
  EXPECT_EQ(CountingLock::taken.front(), 3);
  // Row -1, columns 2..6: over the top pole onto row 0, under row 0's lock.
  v = c.Record<true>({V(1.5f, -1.5f), V(6.5f, -1.5f), V(4, 98.5f)}, &locks);
  EXPECT_EQ(CountingLock::taken.front(), 0);
  EXPECT_EQ(First(v, 5), std::vector<Pixel>({{6, 0}, {7, 0}, {0, 0}, {1, 0}, {2, 0}}));
  // Wholly left of the image, not rejected: drawn a turn further right.
  Canvas d(8, 4);
  v = d.Record<true>({V(-12, 0.5f), V(-9, 0.5f), V(-10.5f, 2.5f)});
  for (const Visit& p : v) {
    EXPECT_GE(p.x, 4);
    EXPECT_LE(p.x, 7);
  }
  EXPECT_FALSE(v.empty());
  // A span wider than the image hands its first columns to the rule twice.
  Canvas e(8, 4);
  v = e.Record<true>({V(-0.5f, 3), V(9.5f, 3), V(4.5f, 2.5f)});
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(CountAt(*e.count, 0, 3), 2);
  EXPECT_EQ(CountAt(*e.count, 1, 3), 2);
  EXPECT_EQ(CountAt(*e.count, 2, 3), 1);
  // A one-pixel span at column -1 is plotted at column 7.
  Canvas f(8, 4);
  v = f.Record<true>({V(-1.2f, 0.5f), V(-0.8f, 0.5f), V(-1, 1.5f)});
  EXPECT_EQ(PixelsOf(v), std::set<Pixel>({{7, 1}}));
  // The last-row edge from -3 to 2 runs across the seam.
  Canvas g(8, 4);
  v = g.Record<true>({V(-3, 3), V(2, 3), V(-0.5f, 2.5f)});
  std::vector<Pixel> last;
  for (const Visit& p : v) last.push_back({p.x, p.y});
  EXPECT_EQ(last, std::vector<Pixel>({{5, 3}, {6, 3}, {7, 3}, {0, 3}, {1, 3}, {2, 3}}));
  // A span between two centres writes nothing and takes no lock.
  CountingLocks fresh(4);
  v = g.Record<true>({V(2.2f, 0.5f), V(2.8f, 0.5f), V(2.5f, 1.5f)}, &fresh);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(CountingLock::taken.empty());
}

// Moving a triangle by whole turns and by 2H rows draws the same image, bit for bit (dyadic
// coordinates keep every step exact); a triangle taller than 2H draws rows more than once.
TEST(MeshColourRaster, WrappedDrawingIsPeriodic) {
  Rng rng(2);
  for (int i = 0; i < 100; ++i) {
    auto q = [&](float lo, float hi) { return std::floor(rng.Uniform(lo, hi) * 4.0f) / 4.0f; };
    const float y0 = q(-8, 8);
    const ColorVertex v[3] = {V(q(-10, 20), y0, q(0, 100), 3), V(q(-10, 20), y0 + 2, q(0, 100), 9),
                              V(q(-10, 20), y0 + 4, q(0, 100), 1)};
    Canvas a(8, 4);
    RasterizeColorTriangle_F32_F32_Average_Wrap360(v, nullptr, 0, 0, 0, a.work.get(), a.count.get(),
                                                   7, 3, nullptr);
    for (int k : {-2, 1, 3}) {
      ColorVertex s[3] = {v[0], v[1], v[2]};
      for (ColorVertex& p : s) {
        p.x += static_cast<float>(8 * k);
        p.y += static_cast<float>(8 * k);
      }
      Canvas b(8, 4);
      RasterizeColorTriangle_F32_F32_Average_Wrap360(s, nullptr, 0, 0, 0, b.work.get(),
                                                     b.count.get(), 7, 3, nullptr);
      ASSERT_EQ(b.Counts(), a.Counts()) << i << " shifted " << k;
      ASSERT_EQ(vtest::Bytes(*b.work), vtest::Bytes(*a.work)) << i << " shifted " << k;
    }
  }
  Canvas tall(8, 4);
  RasterizeColorTriangle_F32_F32_Average_Wrap360(
      std::array<ColorVertex, 3>{V(-20, -0.5f), V(30, -0.5f), V(5, 9.5f)}.data(), nullptr, 0, 0, 0,
      tall.work.get(), tall.count.get(), 7, 3, nullptr);
  const std::vector<int32_t> counts = tall.Counts();
  EXPECT_GE(*std::max_element(counts.begin(), counts.end()), 2);
}

// Beyond the bounds every draw is still counted: a span of 1001 columns on an image 8 wide hands
// each column over once with its 126 or 125 draws, the average taking their mean colour and the
// over rule the last one; a sliver over 1001 rows hands one pixel of each class of rows over
// with the rows of its class; a triangle over thousands of rows and columns hands over as many
// draws as it covers pixels, each with a colour of the triangle, under the lock of its row.
TEST(MeshColourRaster, WrappedDrawingBeyondTheBoundsCountsEveryDraw) {
  // Red runs 0 to 1000 along the span: the colour of column x is x.
  const ColorVertex span[3] = {V(-0.5f, 1, -0.5f), V(1000.5f, 1, 1000.5f), V(500, 1.5f, 500)};
  Canvas average(8, 4), over(8, 4);
  RasterizeColorTriangle_F32_F32_Average_Wrap360(span, nullptr, 0, 0, 0, average.work.get(),
                                                 average.count.get(), 7, 3, nullptr);
  RasterizeColorTriangle_F32_F32_Over_Wrap360(span, nullptr, 0, 0, 0, over.work.get(),
                                              over.count.get(), 7, 3, nullptr);
  for (int32_t x = 0; x < 8; ++x) {
    const int32_t draws = x == 0 ? 126 : 125;
    double sum = 0.0;
    for (int32_t k = 0; k < draws; ++k) sum += x + 8 * k;
    EXPECT_EQ(CountAt(*average.count, x, 1), draws) << x;
    EXPECT_NEAR(Get(*average.work, x, 1, 0), sum / draws, 0.01) << x;
    EXPECT_EQ(CountAt(*over.count, x, 1), 1) << x;
    EXPECT_NEAR(Get(*over.work, x, 1, 0), x + 8 * (draws - 1), 0.01) << x;
  }

  Canvas tall(8, 4);
  tall.Record<true>({V(0, -0.5f), V(0.5f, 1000.5f), V(-0.5f, 1000.5f)});
  const std::vector<int32_t> counts = tall.Counts();
  int32_t total = 0;
  for (int32_t c : counts) total += c;
  EXPECT_EQ(total, 1001);

  const ColorVertex big[3] = {V(0.5f, 0.25f, 10), V(-2000.3f, 1500.6f, 90),
                              V(1200.7f, 3000.1f, 50)};
  Canvas c(8, 4);
  CountingLocks locks(4);
  const std::vector<Visit> visits = c.Record<true>(big, &locks);
  const Bounds ref = Reference(big, 8, 4, true);
  int64_t drawn = 0, lo = 0, hi = 0;
  for (const Visit& v : visits) {
    drawn += v.times;
    ASSERT_EQ(v.heldRow, v.y);
    ASSERT_EQ(v.heldCount, 1);
    for (float r : {v.colour[0], v.last[0]}) {
      ASSERT_GE(r, 10.0f - 1e-3f);
      ASSERT_LE(r, 90.0f + 1e-3f);
    }
  }
  for (size_t i = 0; i < ref.lo.size(); ++i) lo += ref.lo[i], hi += ref.hi[i];
  EXPECT_NEAR(static_cast<double>(drawn), 0.5 * static_cast<double>(lo + hi), 0.01 * hi);
  EXPECT_LE(visits.size(), 2u * 8u * 8u); // two parts of a period of rows, a turn each
  EXPECT_EQ(CountingLock::heldCount, 0);
}

// ---- Inputs no caller should pass
// ----------------------------------------------------------------

TEST(MeshColourRaster, NonFiniteAndHugeVerticesStayBoundedAndInside) {
  const float nan = NAN, inf = INFINITY;
  const ColorVertex skipped[][3] = {
      {V(nan, 1), V(5, 2), V(3, 4)}, {V(1, 1), V(5, inf), V(3, 4)}, {V(1, -inf), V(5, 2), V(3, 4)}};
  for (const auto& v : skipped) {
    for (bool wrap : {false, true}) {
      Canvas c(10, 6);
      CountingLocks locks(6);
      const auto visits = wrap ? c.Record<true>(v, &locks) : c.Record<false>(v, &locks);
      EXPECT_TRUE(visits.empty());
      EXPECT_TRUE(CountingLock::taken.empty());
    }
  }
  // Far-off finite vertices: clipped into the image (ASan watches), every lock released; under
  // wrap, where nothing clips, a vertex beyond the coordinate limit leaves the triangle out.
  struct Huge {
    ColorVertex v[3];
    bool beyondLimit;
  };
  const Huge huge[] = {{{V(-1e30f, -1e30f), V(1e30f, 3), V(2, 1e30f)}, true},
                       {{V(-3e9f, 2.5f), V(3e9f, 2.5f), V(0, 4e9f)}, true},
                       {{V(-3e38f, 2.5f), V(3e38f, 2.5f), V(0, 3.5f)}, true},
                       {{V(1e-30f, 1), V(2e-30f, 1e-30f), V(0, 5)}, false}};
  for (const Huge& h : huge) {
    for (bool wrap : {false, true}) {
      Canvas c(10, 6);
      CountingLocks locks(6);
      const auto visits = wrap ? c.Record<true>(h.v, &locks) : c.Record<false>(h.v, &locks);
      for (const Visit& p : visits) {
        ASSERT_TRUE(p.x >= 0 && p.x < 10 && p.y >= 0 && p.y < 6);
        ASSERT_EQ(p.heldRow, p.y);
        for (float value : p.colour) ASSERT_TRUE(std::isfinite(value));
      }
      EXPECT_EQ(CountingLock::heldCount, 0);
      if (wrap && h.beyondLimit) {
        EXPECT_TRUE(visits.empty());
      } else if (!wrap) {
        EXPECT_LE(visits.size(), 60u);
      }
    }
  }
}

// Under wrap a span is drawn over every turn it makes: 0 to 40 on an image 8 wide is 41 pixels,
// column 0 six times and every other column five times.
TEST(MeshColourRaster, WrappedSpansDrawEveryTurn) {
  Canvas c(8, 4);
  const auto visits = c.Record<true>({V(-0.5f, 1), V(40.5f, 1), V(20, 1.5f)});
  EXPECT_EQ(visits.size(), 41u);
  EXPECT_EQ(CountAt(*c.count, 0, 1), 6);
  for (int32_t x = 1; x < 8; ++x) EXPECT_EQ(CountAt(*c.count, x, 1), 5) << x;
  // A sliver over rows 0 to 40, five periods of rows (2H = 8 each) and one more row: one pixel
  // on each of the 41 rows.
  Canvas tall(8, 4);
  const auto rows = tall.Record<true>({V(0, -0.5f), V(0.5f, 40.5f), V(-0.5f, 40.5f)});
  EXPECT_EQ(rows.size(), 41u);
}

// ---- Every member
// ---------------------------------------------------------------------------------

// The member's rule drawn under wrap over every row and turn however many: the drawing the
// members keep within the bounds.
template <class Rule>
void DrawEveryTurn(const ColorVertex vertices[3], const PLImage*, int32_t, int32_t, int32_t,
                   PLImage* working, PLImage* count, int32_t xLimit, int32_t yLimit, SpinLock**) {
  meshwarp::ScanVertex<4> v[3];
  for (int i = 0; i < 3; ++i) {
    v[i].x = vertices[i].x;
    v[i].y = vertices[i].y;
    for (int c = 0; c < 4; ++c) v[i].a.v[c] = vertices[i].colour.v[c];
  }
  meshwarp::ColourDraw<Rule, true, SpinLock> draw{xLimit, yLimit, working, count, nullptr};
  draw.wrapPeriods = draw.wrapTurns = int64_t(1) << 31;
  meshwarp::ScanTriangle<4>(v, draw);
}

struct MemberCase {
  const char* name;
  ColourMember draw;
  int32_t workType;
  bool wrap;
  bool over;
  float sourceMax;
  ColourMember everyTurn;
};
#define MEMBER_CASE(S, W, B, Wrap)                                                                 \
  {#S "_" #W "_" #B "_" #Wrap,                                                                     \
   RasterizeColorTriangle_##S##_##W##_##B##_##Wrap,                                                \
   PixelTypeOf(meshwarp::Pixel_##W{}),                                                             \
   meshwarp::kWrap_##Wrap,                                                                         \
   meshwarp::BlendRule::B == meshwarp::BlendRule::Over,                                            \
   meshwarp::kMaxValue<meshwarp::Pixel_##S>,                                                       \
   DrawEveryTurn<                                                                                  \
       meshwarp::ColourRule<meshwarp::Pixel_##S, meshwarp::Pixel_##W, meshwarp::BlendRule::B>>},
const MemberCase kMembers[] = {VANTREL_COLOUR_RASTERISERS(MEMBER_CASE)};
#undef MEMBER_CASE

// All 34 members visit the pixels of the template's traversal: the average members count every
// visit, the over members mark each visited pixel once; the colour lands in every member's units.
TEST(MeshColourRaster, EveryMemberDrawsTheTraversalsPixels) {
  ASSERT_EQ(std::size(kMembers), 34u);
  Rng rng(34);
  for (int i = 0; i < 40; ++i) {
    ColorVertex v[3];
    RandomTriangle(rng, -6.0f, 18.0f, 12.0f, v);
    for (ColorVertex& p : v) p.colour = PLVec4{{0.5f, 0.25f, 0.0f, 1.0f}};
    Canvas plain(12, 8), wrapped(12, 8);
    const std::vector<Visit> plainVisits = plain.Record<false>(v);
    const std::vector<Visit> wrappedVisits = wrapped.Record<true>(v);
    for (const MemberCase& m : kMembers) {
      SCOPED_TRACE(m.name);
      Canvas c(12, 8, m.workType, i % 2);
      SpinLock** locks = CreateSpinLockArray(8);
      m.draw(v, nullptr, 0, 0, 0, c.work.get(), c.count.get(), 11, 7, i % 3 ? locks : nullptr);
      FreeSpinLockArray(locks);
      const Canvas& ref = m.wrap ? wrapped : plain;
      for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 12; ++x) {
          const uint8_t n = CountAt(*ref.count, x, y);
          ASSERT_EQ(CountAt(*c.count, x, y), m.over ? (n ? 1 : 0) : n) << x << "," << y;
          if (n && m.workType == kPLPixelFloat && !m.over) {
            ASSERT_NEAR(Get(*c.work, x, y, 1), 0.25f, 1e-7f);
          }
        }
    }
  }
}

// Every 360-degree member, within the bounds (up to 16 periods of rows and 8 turns a span, the
// bounds themselves included), draws every row and turn bit for bit as the drawing without
// bounds: random triangles over several turns and periods, single rows, the last-row edge, opaque,
// clear and partly clear colours, on 8-bit, 16-bit and float working images.
TEST(MeshColourRaster, WrappedMembersWithinTheBoundsDrawEveryTurn) {
  Rng rng(57);
  std::vector<std::array<ColorVertex, 3>> shapes = {
      {V(-0.5f, 1, 0, 0, 0, 1), V(63.5f, 1, 1, 1, 1, 1), V(30, 1.5f, 0.5f, 0.5f, 0.5f, 1)},
      {V(0.25f, -0.5f, 0, 0, 0, 1), V(0.75f, 127.5f, 1, 0.5f, 0, 1), V(-0.25f, 127.5f, 0, 1, 1, 1)},
      {V(-20.5f, 3, 0, 1, 0, 0.5f), V(40.5f, 3, 1, 0, 1, 0.5f), V(9.5f, -50.75f, 0.3f, 0.3f, 1, 0)},
      {V(-3, 3, 0.2f, 0.4f, 0.6f, 1), V(50, 3, 0.9f, 0.1f, 0.4f, 1), V(20, -30.5f, 1, 1, 1, 1)}};
  for (int i = 0; i < 60; ++i) {
    std::array<ColorVertex, 3> v;
    const float top = rng.Uniform(-70, 60);
    for (ColorVertex& p : v) {
      const float alpha = i % 3 == 0 ? 1.0f : i % 3 == 1 ? rng.Uniform(0, 1) : 0.0f;
      p = V(rng.Uniform(-30, 30), top + rng.Uniform(0, 126), rng.Uniform(0, 1), rng.Uniform(0, 1),
            rng.Uniform(0, 1), i % 5 == 4 && &p == &v[0] ? 1.0f : alpha);
    }
    shapes.push_back(v);
  }
  for (const MemberCase& m : kMembers) {
    if (!m.wrap) continue;
    SCOPED_TRACE(m.name);
    for (size_t i = 0; i < shapes.size(); ++i) {
      ColorVertex v[3];
      for (int k = 0; k < 3; ++k) {
        v[k] = shapes[i][static_cast<size_t>(k)];
        for (float& c : v[k].colour.v) c *= m.sourceMax;
      }
      Canvas a(8, 4, m.workType), b(8, 4, m.workType);
      m.draw(v, nullptr, 0, 0, 0, a.work.get(), a.count.get(), 7, 3, nullptr);
      m.everyTurn(v, nullptr, 0, 0, 0, b.work.get(), b.count.get(), 7, 3, nullptr);
      ASSERT_EQ(a.Counts(), b.Counts()) << "shape " << i;
      ASSERT_EQ(vtest::Bytes(*a.work), vtest::Bytes(*b.work)) << "shape " << i;
    }
  }
}

// A triangle over a million rows and columns, which drawn turn by turn would take hours: every
// 360-degree member draws it in work bounded by the image, into every pixel (it covers the
// sphere many times over), each count saying so and each pixel what one draw of its one colour
// leaves.
TEST(MeshColourRaster, WrappedMembersBoundTheirWork) {
  for (const MemberCase& m : kMembers) {
    if (!m.wrap) continue;
    SCOPED_TRACE(m.name);
    const float r = 0.2f * m.sourceMax, g = 0.1f * m.sourceMax, b = 0.6f * m.sourceMax;
    const float a = m.sourceMax;
    const ColorVertex huge[3] = {V(1e6f, 0.5f, r, g, b, a), V(-1e6f, 1e6f, r, g, b, a),
                                 V(0.5f, 1.5f, r, g, b, a)};
    Canvas c(12, 6, m.workType);
    SpinLock** locks = CreateSpinLockArray(6);
    m.draw(huge, nullptr, 0, 0, 0, c.work.get(), c.count.get(), 11, 5, locks);
    FreeSpinLockArray(locks);
    Canvas one(12, 6, m.workType);
    const ColorVertex pixel[3] = {V(0.5f, 1, r, g, b, a), V(1.5f, 1, r, g, b, a),
                                  V(1, 1.5f, r, g, b, a)};
    m.draw(pixel, nullptr, 0, 0, 0, one.work.get(), one.count.get(), 11, 5, nullptr);
    ASSERT_EQ(CountAt(*one.count, 1, 1), 1);
    auto pixelOf = [](const Canvas& canvas, int32_t x, int32_t y) {
      std::array<float, 4> p;
      for (int ch = 0; ch < 4; ++ch) p[static_cast<size_t>(ch)] = Get(*canvas.work, x, y, ch);
      return p;
    };
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 12; ++x) {
        ASSERT_EQ(CountAt(*c.count, x, y), m.over ? 1 : 255) << x << "," << y;
        ASSERT_EQ(pixelOf(c, x, y), pixelOf(one, 1, 1)) << x << "," << y;
      }
  }
}

} // namespace colour_raster_tests

namespace colour_raster_tests {

// The traversal's rounded clamps against the plain computation they stand for, at the values
// where truncation, rounding and clamping meet.
TEST(MeshRasterScan, RoundedClampsMatchCeilAndFloor) {
  const float limits[][2] = {{0.0f, 47.0f}, {-1.0f, 47.0f}, {-8388608.0f, 8388608.0f}};
  const float values[] = {-9e9f,      -8388609.0f, -8388608.0f, -2.5f,    -1.0f,     -0.99999994f,
                          -0.5f,      -0.0f,       0.0f,        1e-7f,    0.5f,      0.99999994f,
                          1.0f,       46.5f,       47.0f,       47.5f,    48.0f,     48.000004f,
                          8388607.5f, 8388608.0f,  9e9f,        INFINITY, -INFINITY, NAN};
  for (const auto& l : limits)
    for (float v : values) {
      EXPECT_EQ(meshwarp::CeilToInt(v, l[0], l[1]), meshwarp::ClampToInt(std::ceil(v), l[0], l[1]))
          << v << " in " << l[0] << ".." << l[1];
      EXPECT_EQ(meshwarp::FloorToInt(v, l[0], l[1]),
                meshwarp::ClampToInt(std::floor(v), l[0], l[1]))
          << v << " in " << l[0] << ".." << l[1];
    }
}

} // namespace colour_raster_tests
