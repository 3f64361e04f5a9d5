// The level image of the mip-mapped inverse warp: how far apart the displaced positions of
// neighbouring pixels lie, as a mip level.
#include <cmath>

#include "image/PixelRows.h"
#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "warp/InverseWarp.h"
#include "warp/InverseWarpFlow.h"

using plpix::Need;
using plpix::Prepare;

void CalcDArray(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias) {
  DispatchShort(
      gOpenCLModeCalcDArray, [&] { CalcDArrayCPU(mipMap, flow, level, amount, bias); },
      [&] { CalcDArrayOCL(mipMap, flow, level, amount, bias); });
}

namespace {

// Displaced positions of one grid row, x and y apart.
struct PositionRow {
  float* x;
  float* y;
};

struct LevelPass {
  PLImage* level;
  int64_t W, H;
  float k, top, bias;
  invwarp::FlowPositions positions; // vectors as stored: neither amount nor the flow scale
  float* scratch;                   // three position rows per thread
  int64_t stride;                   // floats per coordinate array in the scratch
};

inline float Distance(const PositionRow& a, int64_t i, const PositionRow& b, int64_t j) {
  const float dx = b.x[j] - a.x[i], dy = b.y[j] - a.y[i];
  return std::sqrt(dx * dx + dy * dy);
}

// Mean distance to the neighbours inside the grid, diagonals divided by their length.
// rows[1] holds row y, rows[0] and rows[2] the rows above and below (unset outside the grid).
float BorderSpread(const LevelPass& p, const PositionRow rows[3], int64_t x, int64_t y) {
  float sum = 0.0f;
  int32_t used = 0;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= p.W || y + dy < 0 || y + dy >= p.H)
        continue;
      const float d = Distance(rows[1], x, rows[1 + dy], x + dx);
      sum += d / std::sqrt(static_cast<float>(dx * dx + dy * dy));
      ++used;
    }
  return sum / static_cast<float>(used);
}

// The same mean with all eight neighbours, in a fixed order and with constant weights.
float InteriorSpread(const PositionRow rows[3], int64_t x) {
  const PositionRow &up = rows[0], &self = rows[1], &down = rows[2];
  const float diagonal = Distance(self, x, up, x - 1) + Distance(self, x, down, x - 1) +
                         Distance(self, x, up, x + 1) + Distance(self, x, down, x + 1);
  const float axial = Distance(self, x, self, x - 1) + Distance(self, x, up, x) +
                      Distance(self, x, down, x) + Distance(self, x, self, x + 1);
  const float weighted = static_cast<float>(0.707106781187 * static_cast<double>(diagonal));
  return static_cast<float>(static_cast<double>(weighted + axial) * 0.125);
}

#ifdef PL_HAVE_SSE2
// InteriorSpread of pixels x .. x + 3, lane by lane the same operations.
void InteriorSpread4(const PositionRow rows[3], int64_t x, float* out) {
  const PositionRow &up = rows[0], &self = rows[1], &down = rows[2];
  const __m128 sx = _mm_loadu_ps(self.x + x), sy = _mm_loadu_ps(self.y + x);
  auto distance = [&](const PositionRow& r, int64_t offset) {
    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(r.x + x + offset), sx);
    const __m128 dy = _mm_sub_ps(_mm_loadu_ps(r.y + x + offset), sy);
    return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)));
  };
  const __m128 diagonal = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(distance(up, -1), distance(down, -1)), distance(up, 1)),
      distance(down, 1));
  const __m128 axial = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(distance(self, -1), distance(up, 0)), distance(down, 0)),
      distance(self, 1));
  // Products in double, rounded to float: two lanes at a time.
  auto timesInDouble = [](__m128 v, double factor) {
    const __m128d f = _mm_set1_pd(factor);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(v), f));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), f));
    return _mm_movelh_ps(low, high);
  };
  const __m128 weighted = timesInDouble(diagonal, 0.707106781187);
  _mm_storeu_ps(out, timesInDouble(_mm_add_ps(weighted, axial), 0.125));
}
#endif

float LevelOf(const LevelPass& p, float spread) {
  float level = std::log(spread) * p.k + p.bias;
  if (std::isnan(level) || static_cast<double>(level) < 0.01) level = 0.0f;
  else if (level > p.top) level = p.top;
  return level;
}

void LevelRows(const LevelPass& p, int32_t threadIndex, int32_t first, int32_t last) {
  PositionRow ring[3];
  for (int i = 0; i < 3; ++i) {
    float* base = p.scratch + (static_cast<int64_t>(threadIndex) * 3 + i) * 2 * p.stride;
    ring[i] = PositionRow{base, base + p.stride};
  }
  auto slot = [&](int64_t y) -> PositionRow& { return ring[y % 3]; };
  auto fill = [&](int64_t y) { p.positions.Row(y, 0, p.W, slot(y).x, slot(y).y); };
  if (first > 0) fill(first - 1);
  fill(first);
  for (int64_t y = first; y <= last; ++y) {
    if (y + 1 < p.H) fill(y + 1);
    const PositionRow rows[3] = {y > 0 ? slot(y - 1) : PositionRow{}, slot(y),
                                 y + 1 < p.H ? slot(y + 1) : PositionRow{}};
    float* out = reinterpret_cast<float*>(p.level->PixelAddress(0, y));
    if (y == 0 || y == p.H - 1) {
      for (int64_t x = 0; x < p.W; ++x) out[x] = LevelOf(p, BorderSpread(p, rows, x, y));
      continue;
    }
    out[0] = LevelOf(p, BorderSpread(p, rows, 0, y));
    int64_t x = 1;
    if (invwarp::WideKernels()) {
      // The spreads land in the level row first; each is then replaced by its level.
      const float* xs[3] = {rows[0].x, rows[1].x, rows[2].x};
      const float* ys[3] = {rows[0].y, rows[1].y, rows[2].y};
      const int64_t end = invwarp::InteriorSpreadAVX2(xs, ys, 1, p.W - 1, out);
      for (; x < end; ++x) out[x] = LevelOf(p, out[x]);
    }
#ifdef PL_HAVE_SSE2
    for (; x + 4 <= p.W - 1; x += 4) {
      float spread[4];
      InteriorSpread4(rows, x, spread);
      for (int i = 0; i < 4; ++i) out[x + i] = LevelOf(p, spread[i]);
    }
#endif
    for (; x < p.W - 1; ++x) out[x] = LevelOf(p, InteriorSpread(rows, x));
    out[p.W - 1] = LevelOf(p, BorderSpread(p, rows, p.W - 1, y));
  }
}

} // namespace

void CalcDArrayCPU(PLMipMap* mipMap, PLImage* flow, PLImage* level, float, float bias) {
  if (!mipMap) PLThrow(kPLErrInvalid);
  PLMipMap& mip = *mipMap;
  mip.ThrowIfFailed();
  PLImage& f = Need(flow);
  PLImage& out = Need(level);
  const int64_t W = mip.width, H = mip.height;
  if (W < 2 || H < 2 || f.pixelType != kPLPixelFloat || f.channels != 2 || f.width < 2 ||
      f.height < 2 || out.pixelType != kPLPixelFloat || out.channels != 1 || out.width != W ||
      out.height != H)
    PLThrow(kPLErrInvalid);
  Prepare(f, true);
  Prepare(out, false);
  const int32_t rows = plpix::RowCount(H);
  const int32_t threads = ThreadCountForRows(rows);
  QVMemBlock scratch(QVMemCheckedSize(QVMemCheckedSize(threads, 6), W) * sizeof(float));
  const float rx = static_cast<float>(f.width - 1) / static_cast<float>(W - 1);
  const float ry = static_cast<float>(f.height - 1) / static_cast<float>(H - 1);
  const LevelPass pass{&out,
                       W,
                       H,
                       static_cast<float>(1.0 / std::log(2.0)),
                       static_cast<float>(mip.levelCount - 1),
                       bias,
                       invwarp::FlowPositions(f, rx, ry, 1.0f, 1.0f),
                       scratch.as<float>(),
                       W};
  // Every level depends on the flow alone, so the rows split over the pool without changing a
  // value.
  ParallelForRows(threads, rows, [&pass](int32_t thread, bool, int32_t first, int32_t last) {
    LevelRows(pass, thread, first, last);
  });
}
