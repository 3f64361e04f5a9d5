// The threaded splat: several threads draw the triangles of one displaced mesh into one working
// image under the row locks. The result must not depend on the threads (ThreadSanitizer runs
// these tests in a build of their own, with the real spin locks).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "mesh_test_util.h"
#include "warp/mesh/MeshRasterColor.h"

using namespace vtest;

namespace {

using ColourMember = void (*)(const ColorVertex*, const PLImage*, int32_t, int32_t, int32_t,
                              PLImage*, PLImage*, int32_t, int32_t, SpinLock**);

constexpr int32_t kMeshW = 40, kMeshH = 32, kWorkW = 48, kWorkH = 36;

// Vertex (c, r) of a mesh swirled enough that cells of distant mesh rows cover the same working
// rows, so that threads drawing different cell rows meet on the same working rows and pixels.
ColorVertex MeshVertex(int32_t c, int32_t r, float shiftX) {
  const float x = static_cast<float>(c) * 1.1f + 3.0f * std::sin(static_cast<float>(r) * 0.4f);
  const float y = static_cast<float>(r) * 1.05f + 7.0f * std::sin(static_cast<float>(c) * 0.3f);
  return ColorVertex{
      x + shiftX, y,
      PLVec4{{static_cast<float>(c) / kMeshW, static_cast<float>(r) / kMeshH, 0.5f, 1.0f}}};
}

// Draws cell rows first..last (inclusive), two triangles per cell as the row workers do.
void DrawCellRows(ColourMember draw, PLImage* work, PLImage* count, SpinLock** locks, int32_t first,
                  int32_t last, float shiftX) {
  for (int32_t r = first; r <= last; ++r)
    for (int32_t c = 0; c + 1 < kMeshW; ++c) {
      const ColorVertex p00 = MeshVertex(c, r, shiftX), p10 = MeshVertex(c + 1, r, shiftX);
      const ColorVertex p01 = MeshVertex(c, r + 1, shiftX), p11 = MeshVertex(c + 1, r + 1, shiftX);
      const ColorVertex t1[3] = {p00, p10, p01}, t2[3] = {p11, p10, p01};
      draw(t1, nullptr, 0, 0, 0, work, count, kWorkW - 1, kWorkH - 1, locks);
      draw(t2, nullptr, 0, 0, 0, work, count, kWorkW - 1, kWorkH - 1, locks);
    }
}

void ExpectSplatIndependentOfThreads(ColourMember draw, float shiftX) {
  auto soloWork = NewImage(kWorkW, kWorkH, 4, kPLPixelFloat);
  auto soloCount = NewImage(kWorkW, kWorkH, 1, kPLPixel8);
  DrawCellRows(draw, soloWork.get(), soloCount.get(), nullptr, 0, kMeshH - 2, shiftX);

  for (int round = 0; round < 4; ++round) {
    const int32_t threads = 2 + round;
    auto work = NewImage(kWorkW, kWorkH, 4, kPLPixelFloat);
    auto count = NewImage(kWorkW, kWorkH, 1, kPLPixel8);
    SpinLock** locks = CreateSpinLockArray(kWorkH);
    std::vector<std::thread> pool;
    const int32_t cellRows = kMeshH - 1;
    for (int32_t t = 0; t < threads; ++t) {
      const int32_t first = cellRows * t / threads, last = cellRows * (t + 1) / threads - 1;
      pool.emplace_back(DrawCellRows, draw, work.get(), count.get(), locks, first, last, shiftX);
    }
    for (std::thread& th : pool) th.join();
    FreeSpinLockArray(locks);

    ASSERT_EQ(vtest::Bytes(*count), vtest::Bytes(*soloCount)) << threads << " threads";
    int32_t covered = 0, shared = 0;
    for (int32_t y = 0; y < kWorkH; ++y)
      for (int32_t x = 0; x < kWorkW; ++x) {
        const uint8_t n = CountAt(*count, x, y);
        covered += n > 0;
        shared += n > 1;
        for (int c = 0; c < 4; ++c) // the mean of the same colours, merged in another order
          ASSERT_NEAR(Get(*work, x, y, c), Get(*soloWork, x, y, c), 1e-5f) << x << "," << y;
      }
    EXPECT_GT(covered, kWorkW * kWorkH / 2);
    EXPECT_GT(shared, 0);
  }
}

TEST(MeshSplat, AverageSplatIsIndependentOfThreads) {
  ExpectSplatIndependentOfThreads(RasterizeColorTriangle_Any_F32_Average_NoWrap, 0.0f);
}

// Under wrap the mesh runs off the right edge and over the poles; rows folded onto one image row
// share its lock.
TEST(MeshSplat, WrappedAverageSplatIsIndependentOfThreads) {
  ExpectSplatIndependentOfThreads(RasterizeColorTriangle_F32_F32_Average_Wrap360, 20.0f);
}

} // namespace
