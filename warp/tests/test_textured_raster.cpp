// Textured triangle rasterisers: every member's visits, the source reproduced through a unit
// mesh, the interpolated level and the last-row edge.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh_test_util.h"
#include "warp/mesh/MeshRasterTextured.h"

using namespace vtest;

namespace {

using Pixel = std::pair<int32_t, int32_t>;

TexturedVertex T(float x, float y, float u = 0.0f, float v = 0.0f, float level = 0.0f) {
  return TexturedVertex{x, y, u, v, level};
}

// What a per-pixel operation is handed, and the lock held meanwhile.
struct TexVisit {
  int32_t x, y;
  float u, v, level;
  int64_t column; // the working address handed over, as a column of row y
  int32_t heldRow, heldCount;
  bool operator==(const TexVisit& o) const {
    return x == o.x && y == o.y && u == o.u && v == o.v && level == o.level && column == o.column &&
           heldRow == o.heldRow && heldCount == o.heldCount;
  }
};

std::vector<TexVisit> gVisits;
const PLImage* gWorking = nullptr;

// A per-pixel operation with Op's pixel size and level use that records its calls.
template <class Op> struct Recorder {
  static constexpr int64_t kPixelBytes = Op::kPixelBytes;
  static constexpr bool kUsesLevel = Op::kUsesLevel;
  static void Apply(const PLMipMap*, const PLImage*, int32_t, int32_t, int32_t, const PLImage*,
                    int32_t x, int32_t y, float u, float v, float level, uint8_t* pixel) {
    gVisits.push_back({x, y, u, v, level, (pixel - gWorking->RawPixelAddress(0, y)) / kPixelBytes,
                       CountingLock::heldRow, CountingLock::heldCount});
  }
};

// The traversal of Op's member, recorded, on a w x h working image of Op's type.
template <class Op>
std::vector<TexVisit> RecordWith(const TexturedVertex* t, int32_t w, int32_t h,
                                 CountingLocks* locks, const PLMipMap* mip = nullptr) {
  auto work = NewImage(w, h, 4, PixelTypeOf(typename Op::WorkType{}), 1);
  auto count = NewImage(w, h, 1, kPLPixel8);
  gWorking = work.get();
  gVisits.clear();
  CountingLock::Reset();
  RasterizeTexturedTriangle<Recorder<Op>, CountingLock>(t, mip, nullptr, 0, 0, 0, work.get(),
                                                        count.get(), w - 1, h - 1,
                                                        locks ? locks->data() : nullptr);
  return gVisits;
}

using Recording = std::vector<TexVisit> (*)(const TexturedVertex*, int32_t, int32_t, CountingLocks*,
                                            const PLMipMap*);
using TexturedMember = void (*)(const TexturedVertex*, const PLMipMap*, const PLImage*, int32_t,
                                int32_t, int32_t, PLImage*, PLImage*, int32_t, int32_t, SpinLock**);
struct MemberCase {
  const char* name;
  Recording record;
  TexturedMember draw;
  int32_t srcType, workType;
  bool mipMap, over;
};
#define MEMBER_CASE(S, W, B, K)                                                                    \
  {#S "_" #W "_" #B "_" #K,                                                                        \
   RecordWith<VANTREL_SAMPLE_COMPOSE(S, W, B, K)>,                                                 \
   RasterizeTexturedTriangle_##S##_##W##_##B##_##K,                                                \
   PixelTypeOf(meshwarp::Pixel_##S{}),                                                             \
   PixelTypeOf(meshwarp::Pixel_##W{}),                                                             \
   meshwarp::Sampling::K == meshwarp::Sampling::MipMap,                                            \
   meshwarp::BlendRule::B == meshwarp::BlendRule::Over},
const MemberCase kMembers[] = {VANTREL_TEXTURED_MEMBERS(MEMBER_CASE)};
#undef MEMBER_CASE

// Random triangles over a 12 x 9 working image, partly outside it, with u, v in 0..1 (inside the
// source for every kind) and levels in -1..4.
void RandomTriangle(Rng& rng, TexturedVertex (&t)[3]) {
  for (TexturedVertex& p : t) {
    float y;
    do {
      y = rng.Uniform(-4.0f, 12.0f);
    } while (std::fabs(y - std::round(y)) < 2e-3f);
    p = T(rng.Uniform(-4.0f, 16.0f), y, rng.Uniform(0, 1), rng.Uniform(0, 1), rng.Uniform(-1, 4));
  }
}

// All 36 Bilinear and Nearest members and all 18 mip-map members visit the same pixels in the
// same order, with the same u, v and level (0 for the first group), each under its row's lock
// alone and at the address of its own column; and the named members draw exactly those pixels.
// The edge set-ups of the two kinds, (u, v) and (u, v, level): an edge is taken only on rows
// top.y <= y < bottom.y, into the next free slot while one is free, and placed on the row above y
// with its steps per row (the traversal steps it onto y).
TEST(MeshTexturedRaster, EdgeSetUpTable) {
  const meshwarp::ScanVertex<3> top{1.0f, 0.5f, {{2.0f, 4.0f, 1.0f}}};
  const meshwarp::ScanVertex<3> bottom{5.0f, 4.5f, {{6.0f, 0.0f, 3.0f}}};
  const meshwarp::ScanVertex<2> top2{top.x, top.y, {{2.0f, 4.0f}}};
  const meshwarp::ScanVertex<2> bottom2{bottom.x, bottom.y, {{6.0f, 0.0f}}};
  struct Case {
    float y;
    int32_t countBefore, countAfter;
  };
  const Case cases[] = {{0.4f, 0, 0}, {0.5f, 0, 1},  {2.0f, 0, 1}, {2.0f, 1, 2},
                        {2.0f, 2, 2}, {4.49f, 1, 2}, {4.5f, 0, 0}, {NAN, 0, 0}};
  for (const Case& c : cases) {
    ScanEdge uvLevel[2] = {};
    MeshScanEdge<2> uv[2] = {};
    int32_t n3 = c.countBefore, n2 = c.countBefore;
    SetupScanEdge_UVLevel(top, bottom, c.y, uvLevel, n3);
    SetupScanEdge_UV(top2, bottom2, c.y, uv, n2);
    EXPECT_EQ(n3, c.countAfter) << c.y;
    EXPECT_EQ(n2, c.countAfter) << c.y;
    if (c.countAfter == c.countBefore) continue;
    // Across 4 rows: x and each attribute move by (bottom - top) / 4 a row.
    const float t = ((c.y - 1.0f) - 0.5f) * 0.25f;
    const float x = 4.0f * t + 1.0f;
    const float a[3] = {4.0f * t + 2.0f, -4.0f * t + 4.0f, 2.0f * t + 1.0f};
    const float da[3] = {1.0f, -1.0f, 0.5f};
    const ScanEdge& e3 = uvLevel[c.countBefore];
    const MeshScanEdge<2>& e2 = uv[c.countBefore];
    EXPECT_EQ(e3.topY, 0.5f);
    EXPECT_EQ(e3.bottomX, 5.0f);
    EXPECT_EQ(e3.x, x);
    EXPECT_EQ(e3.dx, 1.0f);
    EXPECT_EQ(e2.x, x);
    EXPECT_EQ(e2.dx, 1.0f);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(e3.a.v[i], a[i]) << i;
      EXPECT_EQ(e3.da.v[i], da[i]) << i;
      if (i == 2) continue;
      EXPECT_EQ(e2.a.v[i], a[i]) << i;
      EXPECT_EQ(e2.da.v[i], da[i]) << i;
    }
  }
}

TEST(MeshTexturedRaster, EveryMemberVisitsTheSamePixels) {
  ASSERT_EQ(std::size(kMembers), 54u);
  Rng rng(27);
  size_t drawn = 0;
  for (int i = 0; i < 60; ++i) {
    TexturedVertex t[3];
    RandomTriangle(rng, t);
    std::vector<TexVisit> plain, mip;
    for (const MemberCase& m : kMembers) {
      SCOPED_TRACE(std::string(m.name) + " triangle " + std::to_string(i));
      CountingLocks locks(9);
      const std::vector<TexVisit> visits = m.record(t, 12, 9, &locks, nullptr);
      std::vector<TexVisit>& reference = m.mipMap ? mip : plain;
      if (reference.empty()) reference = visits;
      ASSERT_EQ(visits, reference);
      for (const TexVisit& v : visits) {
        ASSERT_EQ(v.column, v.x);
        ASSERT_EQ(v.heldRow, v.y);
        ASSERT_EQ(v.heldCount, 1);
        if (!m.mipMap) {
          ASSERT_EQ(v.level, 0.0f);
        }
      }
      EXPECT_EQ(CountingLock::heldCount, 0);
      EXPECT_EQ(CountingLock::nested, 0);

      // The named member on real images: its count image holds the recorded visits.
      auto source = NewImage(8, 8, 4, m.srcType);
      PLMipMap pyramid(source.get(), 1, 1, 0, 2);
      auto work = NewImage(12, 9, 4, m.workType, i % 2);
      auto count = NewImage(12, 9, 1, kPLPixel8);
      SpinLock** rowLocks = CreateSpinLockArray(9);
      m.draw(t, &pyramid, source.get(), 7, 7, source->rowStep, work.get(), count.get(), 11, 8,
             i % 3 ? rowLocks : nullptr);
      FreeSpinLockArray(rowLocks);
      std::vector<int32_t> expected(12 * 9, 0);
      for (const TexVisit& v : visits) expected[static_cast<size_t>(v.y * 12 + v.x)] += 1;
      for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 12; ++x) {
          const int32_t n = expected[static_cast<size_t>(y * 12 + x)];
          ASSERT_EQ(CountAt(*count, x, y), m.over ? (n ? 1 : 0) : n) << x << "," << y;
        }
    }
    drawn += plain.size();
  }
  EXPECT_GT(drawn, 500u);
}

// A unit mesh whose vertices sit on their own source pixels (x = u, y = v) gives every working
// pixel its own source pixel back, through the Nearest and the Bilinear members alike, for every
// average member and every over member of matching types.
TEST(MeshTexturedRaster, UnitMeshReproducesTheSource) {
  constexpr int32_t w = 7, h = 5;
  for (const MemberCase& m : kMembers) {
    if (m.mipMap || (m.over && m.srcType != m.workType)) continue;
    SCOPED_TRACE(m.name);
    auto source = NewImage(w, h, 4, m.srcType, 1);
    const float opaque = m.srcType == kPLPixel8    ? 255.0f
                         : m.srcType == kPLPixel16 ? 65535.0f
                                                   : 1.0f;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c)
          Set(*source, x, y, c, static_cast<float>((7 * x + 13 * y + 29 * c) % 256));
        Set(*source, x, y, 3, m.over ? opaque : 200.0f);
      }
    auto work = NewImage(w, h, 4, m.workType);
    auto count = NewImage(w, h, 1, kPLPixel8);
    for (int32_t r = 0; r + 1 < h; ++r)
      for (int32_t c = 0; c + 1 < w; ++c) {
        const float x0 = static_cast<float>(c), y0 = static_cast<float>(r);
        const TexturedVertex p00 = T(x0, y0, x0, y0), p10 = T(x0 + 1, y0, x0 + 1, y0);
        const TexturedVertex p01 = T(x0, y0 + 1, x0, y0 + 1),
                             p11 = T(x0 + 1, y0 + 1, x0 + 1, y0 + 1);
        const TexturedVertex t1[3] = {p00, p10, p01}, t2[3] = {p11, p10, p01};
        m.draw(t1, nullptr, source.get(), w - 1, h - 1, source->rowStep, work.get(), count.get(),
               w - 1, h - 1, nullptr);
        m.draw(t2, nullptr, source.get(), w - 1, h - 1, source->rowStep, work.get(), count.get(),
               w - 1, h - 1, nullptr);
      }
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        ASSERT_GT(CountAt(*count, x, y), 0) << x << "," << y;
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(Get(*work, x, y, c), Get(*source, x, y, c))
              << x << "," << y << " channel " << c;
      }
  }
}

// The level (and u, v) handed to the mip-map operation is the plane through the vertices' values.
TEST(MeshTexturedRaster, LevelIsInterpolatedAndNeverClamped) {
  using MipOp = VANTREL_SAMPLE_COMPOSE(F32, F32, Average, MipMap);
  const TexturedVertex t[3] = {T(0, 0, 0, 0, 0), T(8, 0, 1, 0, 2), T(0, 8, 0, 1, 4)};
  const std::vector<TexVisit> visits = RecordWith<MipOp>(t, 10, 10, nullptr);
  auto at = [&](int32_t x, int32_t y) {
    for (const TexVisit& v : visits)
      if (v.x == x && v.y == y) return v;
    ADD_FAILURE() << "pixel " << x << "," << y << " not drawn";
    return TexVisit{};
  };
  EXPECT_EQ(at(0, 0).level, 0.0f);
  EXPECT_EQ(at(4, 0).level, 1.0f);
  EXPECT_EQ(at(2, 4).level, 2.5f);
  EXPECT_EQ(at(2, 4).u, 0.25f);
  EXPECT_EQ(at(2, 4).v, 0.5f);
  for (const TexVisit& v : visits) { // the plane level = x / 4 + y / 2 and u = x / 8, v = y / 8
    EXPECT_NEAR(v.level, v.x / 4.0 + v.y / 2.0, 1e-5);
    EXPECT_NEAR(v.u, v.x / 8.0, 1e-6);
    EXPECT_NEAR(v.v, v.y / 8.0, 1e-6);
  }
  for (float level : {-3.0f, 1e6f}) {
    const TexturedVertex same[3] = {T(0.5f, 0.2f, 0, 0, level), T(7.5f, 1, 1, 0, level),
                                    T(3, 6.5f, 0, 1, level)};
    const std::vector<TexVisit> flat = RecordWith<MipOp>(same, 10, 10, nullptr);
    ASSERT_FALSE(flat.empty());
    for (const TexVisit& v : flat) EXPECT_EQ(v.level, level);
  }
  // A collapsed vertex (+infinity) stands for the coarsest level of the pyramid, NaN and
  // -infinity for the finest; the pixels between are interpolated from there, all finite.
  auto base = NewImage(33, 20, 4, kPLPixelFloat);
  const PLMipMap pyramid(base.get(), 1, 1, 0, 2); // 4 levels
  for (float odd : {INFINITY, -INFINITY, NAN}) {
    const TexturedVertex t2[3] = {T(0, 0, 0, 0, odd), T(8, 0, 1, 0, 1), T(0, 8, 0, 1, 1)};
    const float atVertex = odd > 0.0f ? 3.0f : 0.0f;
    const std::vector<TexVisit> v2 = RecordWith<MipOp>(t2, 10, 10, nullptr, &pyramid);
    ASSERT_FALSE(v2.empty());
    EXPECT_EQ(v2.front().x, 0);
    EXPECT_EQ(v2.front().level, atVertex);
    for (const TexVisit& v : v2) {
      ASSERT_TRUE(std::isfinite(v.level));
      EXPECT_NEAR(v.level, atVertex + (1.0f - atVertex) * (v.x + v.y) / 8.0f, 1e-5);
    }
  }
}

struct LastRowCase {
  const char* what;
  TexturedVertex t[3];
  std::vector<Pixel> drawn; // on a 10 x 6 working image (maxX 9, maxY 5), in order
  std::vector<int32_t> locks;
};

// clang-format off
const LastRowCase kLastRows[] = {
    {"one pixel centre is drawn", {T(2, 5), T(2.5f, 5), T(2.25f, 3.5f)}, {{2, 5}}, {5}},
    {"two pixel centres", {T(2, 5), T(3, 5), T(2.5f, 3.5f)}, {{2, 5}, {3, 5}}, {5}},
    {"no pixel centre: no lock", {T(3.2f, 5), T(3.8f, 5), T(3.5f, 3.5f)}, {}, {}},
    {"right of the image: no lock", {T(12, 5), T(15, 5), T(5, 2.5f)}, {{7, 3}}, {3}},
    {"three vertices on the row", {T(2, 5), T(5, 5), T(9, 5)},
     {{5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}}, {5}},
    {"a bottom edge above the last row is not drawn", {T(1, 3), T(6, 3), T(3.5f, 0.5f)},
     {{3, 1}, {4, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}, {1, 2}},
};
// clang-format on

// The textured kind draws the last-row edge as one more span: a single pixel centre is drawn,
// an empty column range takes no lock (the colour kind differs on both).
TEST(MeshTexturedRaster, LastRowTable) {
  using Op = VANTREL_SAMPLE_COMPOSE(U8, U8, Over, Nearest);
  for (const LastRowCase& k : kLastRows) {
    SCOPED_TRACE(k.what);
    CountingLocks locks(6);
    const std::vector<TexVisit> visits = RecordWith<Op>(k.t, 10, 6, &locks);
    std::vector<Pixel> drawn;
    for (const TexVisit& v : visits) drawn.push_back({v.x, v.y});
    EXPECT_EQ(drawn, k.drawn);
    EXPECT_EQ(CountingLock::taken, k.locks);
  }
  // u and v on the last row come from the two bottom vertices alone.
  const TexturedVertex t[3] = {T(2, 5, 10, 3), T(3, 5, 20, 3), T(2.5f, 3.5f, 99, 99)};
  const std::vector<TexVisit> visits = RecordWith<Op>(t, 10, 6, nullptr);
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].u, 10.0f);
  EXPECT_EQ(visits[1].u, 20.0f);
  EXPECT_EQ(visits[1].v, 3.0f);
}

} // namespace
