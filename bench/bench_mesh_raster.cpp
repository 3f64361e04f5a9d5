// The triangle rasterisers of the forward mesh warp on a displaced HD mesh, one thread.
//
// The mesh has a vertex per source pixel, moved by a smooth flow of a few pixels and placed as
// the vertex-line routine places it; every cell is drawn as two triangles, as the row workers
// draw it. The colour kind is the stereo pipeline's (float source and working image, average
// rule); the textured kinds sample a float source bilinearly or at the nearest pixel. Vertex
// positions are computed before the timing, so the figures are the rasterisers' own. OpenCV has
// no forward mesh warp to time beside them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "image/core/PLImage.h"
#include "warp/mesh/MeshLines.h"
#include "warp/mesh/MeshRasterColor.h"
#include "warp/mesh/MeshRasterTextured.h"

namespace {

constexpr int32_t kW = static_cast<int32_t>(benchutil::kHD.width);
constexpr int32_t kH = static_cast<int32_t>(benchutil::kHD.height);

struct Mesh {
  std::vector<float> positions; // (x, y) per vertex, row after row
  std::unique_ptr<PLImage> source, working, count;

  Mesh() : positions(2 * static_cast<size_t>(kW) * kH) {
    PLImage flow(kW, kH, 2, kPLPixelFloat, 0);
    for (int32_t y = 0; y < kH; ++y) {
      float* f = reinterpret_cast<float*>(flow.RawPixelAddress(0, y));
      for (int32_t x = 0; x < kW; ++x) {
        f[2 * x] = 3.0f * std::sin(static_cast<float>(y) * 0.013f);
        f[2 * x + 1] = 2.0f * std::cos(static_cast<float>(x) * 0.011f);
      }
    }
    source = std::make_unique<PLImage>(kW, kH, 4, kPLPixelFloat, 0);
    for (int32_t y = 0; y < kH; ++y) {
      float* s = reinterpret_cast<float*>(source->RawPixelAddress(0, y));
      for (int32_t i = 0; i < 4 * kW; ++i)
        s[i] = static_cast<float>((i * 37 + y * 11) % 256) / 255.0f;
    }
    ForwardWarpParams params;
    params.atFactorSize = 1;
    params.factor = 1;
    for (int32_t y = 0; y < kH; ++y)
      CalcLineVertexPositions_Row(&params, &positions[2 * static_cast<size_t>(y) * kW], y, 0,
                                  kW - 1, &flow, source.get(), 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                  0.0f, 0.0f);
    working = std::make_unique<PLImage>(kW, kH, 4, kPLPixelFloat, 0);
    count = std::make_unique<PLImage>(kW, kH, 1, kPLPixel8, 0);
  }
  const float* At(int32_t x, int32_t y) const {
    return &positions[2 * (static_cast<size_t>(y) * kW + x)];
  }
  void Clear() {
    std::memset(working->pixels, 0, static_cast<size_t>(working->rowBytes) * kH);
    std::memset(count->pixels, 0, static_cast<size_t>(count->rowBytes) * kH);
  }
};

Mesh& SharedMesh() {
  static Mesh mesh;
  return mesh;
}

// Times drawing every cell of the shared mesh with draw(p00, p10, p01, p11, x, y), the four
// corners' positions, on a cleared working image.
template <class DrawCell> void TimeSplat(benchmark::State& state, DrawCell drawCell) {
  Mesh& m = SharedMesh();
  for (auto _ : state) {
    state.PauseTiming();
    m.Clear();
    state.ResumeTiming();
    for (int32_t y = 0; y + 1 < kH; ++y)
      for (int32_t x = 0; x + 1 < kW; ++x)
        drawCell(m, m.At(x, y), m.At(x + 1, y), m.At(x, y + 1), m.At(x + 1, y + 1), x, y);
  }
  state.SetItemsProcessed(state.iterations() * 2 * (kW - 1) * (kH - 1));
}

void BM_ColourSplat(benchmark::State& state) {
  const PLVec4 colour{{0.5f, 0.25f, 0.125f, 1.0f}};
  TimeSplat(state, [&colour](Mesh& m, const float* p00, const float* p10, const float* p01,
                             const float* p11, int32_t, int32_t) {
    const ColorVertex a[3] = {
        {p00[0], p00[1], colour}, {p10[0], p10[1], colour}, {p01[0], p01[1], colour}};
    const ColorVertex b[3] = {{p11[0], p11[1], colour}, a[1], a[2]};
    for (const ColorVertex* t : {a, b})
      RasterizeColorTriangle_Any_F32_Average_NoWrap(t, m.source.get(), 0, 0, 0, m.working.get(),
                                                    m.count.get(), kW - 1, kH - 1, nullptr);
  });
}

template <void (*Draw)(const TexturedVertex*, const PLMipMap*, const PLImage*, int32_t, int32_t,
                       int32_t, PLImage*, PLImage*, int32_t, int32_t, SpinLock**)>
void BM_TexturedSplat(benchmark::State& state) {
  TimeSplat(state, [](Mesh& m, const float* p00, const float* p10, const float* p01,
                      const float* p11, int32_t x, int32_t y) {
    const PLImage* s = m.source.get();
    const float u = static_cast<float>(x), v = static_cast<float>(y);
    const TexturedVertex a[3] = {{p00[0], p00[1], u, v, 0.0f},
                                 {p10[0], p10[1], u + 1.0f, v, 0.0f},
                                 {p01[0], p01[1], u, v + 1.0f, 0.0f}};
    const TexturedVertex b[3] = {{p11[0], p11[1], u + 1.0f, v + 1.0f, 0.0f}, a[1], a[2]};
    for (const TexturedVertex* t : {a, b})
      Draw(t, nullptr, s, kW - 1, kH - 1, s->rowStep, m.working.get(), m.count.get(), kW - 1,
           kH - 1, nullptr);
  });
}

BENCHMARK(BM_ColourSplat)->Name("MeshRaster/Colour_F32_Average/HD")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturedSplat<RasterizeTexturedTriangle_F32_F32_Average_Bilinear>)
    ->Name("MeshRaster/Textured_F32_Average_Bilinear/HD")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturedSplat<RasterizeTexturedTriangle_F32_F32_Average_Nearest>)
    ->Name("MeshRaster/Textured_F32_Average_Nearest/HD")
    ->Unit(benchmark::kMillisecond);

} // namespace
