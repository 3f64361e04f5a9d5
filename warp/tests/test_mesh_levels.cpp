// Per-vertex levels of detail of a mesh line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "mesh_test_util.h"
#include "warp/mesh/MeshLines.h"

using namespace vtest;

namespace {

// A warp of a w x h source through a fw x fh flow whose vector at flow pixel (x, y) is given.
struct LevelWarp {
  std::unique_ptr<PLImage> flow;
  ForwardWarpParams params;
  LevelWarp(int32_t w, int32_t h, int32_t fw, int32_t fh,
            const std::function<std::pair<float, float>(int32_t, int32_t)>& vector,
            float amount = 1.0f, float bias = 0.0f) {
    flow = NewImage(fw, fh, 2, kPLPixelFloat, 1);
    for (int32_t y = 0; y < fh; ++y)
      for (int32_t x = 0; x < fw; ++x) {
        const auto [vx, vy] = vector(x, y);
        vtest::Set<float>(*flow, x, y, {vx, vy});
      }
    params.flow = flow.get();
    params.flowWidth = fw;
    params.flowHeight = fh;
    params.sourceWidth = w;
    params.sourceHeight = h;
    params.amount = amount;
    params.levelBias = bias;
  }
  // Levels of every vertex, by rows (index y * w + x) or by columns.
  std::vector<float> All(bool rows) const {
    const int32_t w = params.sourceWidth, h = params.sourceHeight;
    std::vector<float> out(static_cast<size_t>(w * h)), line(64, -99.0f);
    for (int32_t k = 0; k < (rows ? h : w); ++k) {
      if (rows)
        CalcLineVertexLevels_Row(&params, line.data(), k, 0, w - 1);
      else
        CalcLineVertexLevels_Column(&params, line.data(), k, 0, h - 1);
      for (int32_t i = 0; i < (rows ? w : h); ++i)
        out[static_cast<size_t>(rows ? k * w + i : i * w + k)] = line[static_cast<size_t>(i)];
    }
    return out;
  }
};

std::pair<float, float> Zero(int32_t, int32_t) { return {0.0f, 0.0f}; }

TEST(MeshVertexLevels, UndisplacedStretchedAndSqueezedMeshes) {
  for (bool rows : {true, false}) {
    for (float level : LevelWarp(6, 5, 6, 5, Zero, 1.0f, -0.5f).All(rows))
      EXPECT_EQ(level, -0.5f); // every vertex, border ones included
    const LevelWarp doubled(6, 5, 6, 5, [](int32_t x, int32_t y) {
      return std::pair<float, float>(static_cast<float>(x), static_cast<float>(y));
    });
    for (float level : doubled.All(rows)) EXPECT_EQ(level, -1.0f);
    const LevelWarp halved(6, 5, 6, 5, [](int32_t x, int32_t y) {
      return std::pair<float, float>(-0.5f * static_cast<float>(x), -0.5f * static_cast<float>(y));
    });
    for (float level : halved.All(rows)) EXPECT_NEAR(level, 1.0f, 1e-6f);
    // Stretched in x only: axis distances 2 and 1, diagonals sqrt(5).
    const LevelWarp wide(6, 5, 6, 5, [](int32_t x, int32_t) {
      return std::pair<float, float>(static_cast<float>(x), 0.0f);
    });
    const double m = (4.0 * std::sqrt(5.0) * 0.707106781187 + 2.0 * 1.0 + 2.0 * 2.0) * 0.125;
    for (float level : wide.All(rows)) EXPECT_NEAR(level, -std::log2(m), 1e-5);
  }
}

// Neighbours past the border are mirrored: the vertex in column 0 uses column 1 on both sides,
// the one in the last column the column before it (and the same for rows).
TEST(MeshVertexLevels, BorderNeighboursAreMirrored) {
  const float s = 0.75f; // column 1 (row 1) moves right (down) by s
  const LevelWarp warp(5, 4, 5, 4, [s](int32_t x, int32_t y) {
    return std::pair<float, float>(x == 1 ? s : 0.0f, y == 1 ? s : 0.0f);
  });
  const std::vector<float> levels = warp.All(true);
  // Vertex (0, 2): both neighbour columns are column 1, 1 + s away; rows 1 and 3 are unmoved
  // relative to it in y except row 1's own shift of s (row 1 lies above: y distance 1 - s).
  auto level = [](double d1, double d2, double a1, double a2, double a3, double a4) {
    return -std::log2((d1 * 0.707106781187 + d2 * 0.707106781187 + a1 + a2 + a3 + a4) * 0.125);
  };
  {
    const double dx = 1 + s, up = 1 - s;
    const double diag = 2 * std::hypot(dx, up) + 2 * std::hypot(dx, 1.0);
    EXPECT_NEAR(levels[2 * 5 + 0], level(diag, 0, up, 1, dx, dx), 1e-5);
  }
  // Vertex (4, 0): neighbour columns 3 and 3, rows 1 and 1 (moved down by s).
  {
    const double dy = 1 + s;
    const double diag = 4 * std::hypot(1.0, dy);
    EXPECT_NEAR(levels[0 * 5 + 4], level(diag, 0, dy, dy, 1, 1), 1e-5);
  }
}

// Row and column lines give every vertex the same value, bit for bit, also with a flow of another
// size than the source and different ratios in x and y; a one-vertex line writes that entry only.
TEST(MeshVertexLevels, RowAndColumnLinesAgree) {
  Rng rng(206);
  std::vector<float> table(40 * 40);
  for (float& v : table) v = rng.Uniform(-1.5f, 1.5f);
  const LevelWarp warp(
      9, 7, 5, 7,
      [&](int32_t x, int32_t y) {
        return std::pair<float, float>(table[static_cast<size_t>(y * 40 + x)],
                                       table[static_cast<size_t>(y * 40 + x + 20)]);
      },
      1.7f, 0.25f);
  EXPECT_EQ(warp.All(true), warp.All(false));
  std::vector<float> line(9, -99.0f);
  CalcLineVertexLevels_Row(&warp.params, line.data(), 3, 4, 4);
  EXPECT_EQ(line[4], warp.All(true)[3 * 9 + 4]);
  EXPECT_EQ(line[3], -99.0f);
  EXPECT_EQ(line[5], -99.0f);
  CalcLineVertexLevels_Row(&warp.params, line.data(), 3, 5, 4); // empty
  EXPECT_EQ(line[5], -99.0f);
  // The single-vertex routines, as the line routines call them.
  const float rx = 4.0f / 8.0f, ry = 1.0f;
  const PLImage& f = *warp.flow;
  const float byRow = CalcVertexLevel_Row(&f, 0.25f, 4, 6, f.rowStep, 1.7f / rx, 1.7f / ry, rx, ry,
                                          2, 3, 4, 4, 5, 6, 4 * ry, 5 * ry, 6 * ry);
  const float byColumn = CalcVertexLevel_Column(&f, 0.25f, 4, 6, f.rowStep, 1.7f / rx, 1.7f / ry,
                                                rx, ry, 2, 3, 4, 4, 5, 6, 2 * rx, 3 * rx, 4 * rx);
  EXPECT_EQ(byRow, byColumn);
  EXPECT_EQ(byRow, warp.All(true)[5 * 9 + 3]);
}

// A vertex whose neighbours all land on it has level +infinity, which the trilinear sampler reads
// as the last level.
TEST(MeshVertexLevels, CollapsedVertexIsInfinite) {
  const LevelWarp warp(4, 4, 4, 4, [](int32_t x, int32_t y) {
    return std::pair<float, float>(2.0f - static_cast<float>(x), 1.0f - static_cast<float>(y));
  });
  for (float level : warp.All(true)) EXPECT_EQ(level, std::numeric_limits<float>::infinity());
}

} // namespace
