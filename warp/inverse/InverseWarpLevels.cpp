// The level image of the mip-mapped inverse warp: how far apart the displaced positions of
// neighbouring pixels lie, as a mip level.
#include <cmath>

#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "image/exactmath/ExactLog.h"
#include "image/pixels/PixelRows.h"
#include "warp/inverse/InverseWarp.h"
#include "warp/inverse/InverseWarpFlow.h"

using plpix::Need;
using plpix::Prepare;

void CalcDArray(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias) {
  DispatchShort(
      gOpenCLModeCalcDArray, [&] { CalcDArrayCPU(mipMap, flow, level, amount, bias); },
      [&] { CalcDArrayOCL(mipMap, flow, level, amount, bias); });
}

namespace {

using invwarp::PositionRow;

inline float Distance(const PositionRow& a, int64_t i, const PositionRow& b, int64_t j) {
  const float dx = b.x[j] - a.x[i], dy = b.y[j] - a.y[i];
  return std::sqrt(dx * dx + dy * dy);
}

// Mean distance to the neighbours inside the grid, diagonals divided by their length.
// rows[1] holds row y, rows[0] and rows[2] the rows above and below (unset outside the grid).
float BorderSpread(int64_t W, int64_t H, const PositionRow rows[3], int64_t x, int64_t y) {
  float sum = 0.0f;
  int32_t used = 0;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= W || y + dy < 0 || y + dy >= H) continue;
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
  const __m128 diagonal =
      _mm_add_ps(_mm_add_ps(_mm_add_ps(distance(up, -1), distance(down, -1)), distance(up, 1)),
                 distance(down, 1));
  const __m128 axial =
      _mm_add_ps(_mm_add_ps(_mm_add_ps(distance(self, -1), distance(up, 0)), distance(down, 0)),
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

} // namespace

invwarp::LevelRowMaker::LevelRowMaker(const PLMipMap& mip, const PLImage& flow, float bias,
                                      float* scratch)
    : W_(mip.width), H_(mip.height), k_(static_cast<float>(1.0 / std::log(2.0))),
      top_(static_cast<float>(mip.levelCount - 1)), bias_(bias),
      positions_(flow, static_cast<float>(flow.width - 1) / static_cast<float>(W_ - 1),
                 static_cast<float>(flow.height - 1) / static_cast<float>(H_ - 1), 1.0f, 1.0f) {
  for (int i = 0; i < 3; ++i)
    ring_[i] = PositionRow{scratch + 2 * i * W_, scratch + (2 * i + 1) * W_};
}

float invwarp::LevelRowMaker::LevelOf(float spread) const {
  float level = std::log(spread) * k_ + bias_;
  if (std::isnan(level) || static_cast<double>(level) < 0.01)
    level = 0.0f;
  else if (level > top_)
    level = top_;
  return level;
}

#if defined(__x86_64__) || defined(__i386__)
// LevelOf over out[first .. m - 1] in place, eight lanes at a time, m the last multiple of 8
// steps from first up to end; returns m. The logarithm is the library's (exact_log, the form LOG
// of it), the rest the same float operations; lanes the eight-lane log leaves to the library take
// LevelOf whole. One body for both instruction sets.
#define PL_LEVELS_OF_8(LOG)                                                                        \
  const __m256 k = _mm256_set1_ps(k_), bias = _mm256_set1_ps(bias_), top = _mm256_set1_ps(top_);   \
  /* double(level) < 0.01 exactly when level lies below the least float above 0.01 (0.01 itself  \
     is no float). */ \
  float least = static_cast<float>(0.01);                                                          \
  if (static_cast<double>(least) < 0.01) least = std::nextafter(least, 1.0f);                      \
  const __m256 low = _mm256_set1_ps(least);                                                        \
  int64_t x = first;                                                                               \
  for (; x + 8 <= end; x += 8) {                                                                   \
    const __m256 spread = _mm256_loadu_ps(out + x);                                                \
    int32_t slow;                                                                                  \
    const __m256 level = _mm256_add_ps(_mm256_mul_ps(LOG(spread, &slow), k), bias);                \
    const __m256 none = _mm256_or_ps(_mm256_cmp_ps(level, level, _CMP_UNORD_Q),                    \
                                     _mm256_cmp_ps(level, low, _CMP_LT_OQ));                       \
    const __m256 clamped = _mm256_blendv_ps(level, top, _mm256_cmp_ps(level, top, _CMP_GT_OQ));    \
    _mm256_storeu_ps(out + x, _mm256_andnot_ps(none, clamped));                                    \
    for (; slow != 0; slow &= slow - 1) {                                                          \
      const int lane = __builtin_ctz(static_cast<uint32_t>(slow));                                 \
      out[x + lane] = LevelOf(reinterpret_cast<const float*>(&spread)[lane]);                      \
    }                                                                                              \
  }                                                                                                \
  return x;

PL_TARGET_AVX2_FMA int64_t invwarp::LevelRowMaker::LevelsOf8(float* out, int64_t first,
                                                             int64_t end) const {
    PL_LEVELS_OF_8(exact_log::Log8)}

PL_TARGET_AVX512_FMA int64_t invwarp::LevelRowMaker::LevelsOf8Wide(float* out, int64_t first,
                                                                   int64_t end) const {
    PL_LEVELS_OF_8(exact_log::Log8Wide)}
#undef PL_LEVELS_OF_8
#else
int64_t invwarp::LevelRowMaker::LevelsOf8(float*, int64_t first, int64_t) const { return first; }
int64_t invwarp::LevelRowMaker::LevelsOf8Wide(float*, int64_t first, int64_t) const {
  return first;
}
#endif

void invwarp::LevelRowMaker::Start(int64_t first) {
  if (first > 0) Fill(first - 1);
  Fill(first);
}

void invwarp::LevelRowMaker::Next(int64_t y, float* out) {
  const int64_t W = W_, H = H_;
  if (y + 1 < H) Fill(y + 1);
  const PositionRow rows[3] = {y > 0 ? Slot(y - 1) : PositionRow{}, Slot(y),
                               y + 1 < H ? Slot(y + 1) : PositionRow{}};
  if (y == 0 || y == H - 1) {
    for (int64_t x = 0; x < W; ++x) out[x] = LevelOf(BorderSpread(W, H, rows, x, y));
    return;
  }
  out[0] = LevelOf(BorderSpread(W, H, rows, 0, y));
  int64_t x = 1;
  if (invwarp::WideKernels()) {
    // The spreads land in the level row first; each is then replaced by its level.
    const float* xs[3] = {rows[0].x, rows[1].x, rows[2].x};
    const float* ys[3] = {rows[0].y, rows[1].y, rows[2].y};
    int64_t end = 1;
    if (invwarp::WidestKernels()) end = invwarp::InteriorSpreadAVX512(xs, ys, 1, W - 1, out);
    end = invwarp::InteriorSpreadAVX2(xs, ys, end, W - 1, out);
#if defined(__x86_64__) || defined(__i386__)
    if (exact_log::HasExactLog8())
      x = invwarp::WidestKernels() ? LevelsOf8Wide(out, x, end) : LevelsOf8(out, x, end);
#endif
    for (; x < end; ++x) out[x] = LevelOf(out[x]);
  }
#ifdef PL_HAVE_SSE2
  for (; x + 4 <= W - 1; x += 4) {
    float spread[4];
    InteriorSpread4(rows, x, spread);
    for (int i = 0; i < 4; ++i) out[x + i] = LevelOf(spread[i]);
  }
#endif
  for (; x < W - 1; ++x) out[x] = LevelOf(InteriorSpread(rows, x));
  out[W - 1] = LevelOf(BorderSpread(W, H, rows, W - 1, y));
}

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
  const PLMipMap* m = &mip;
  const PLImage* flowImage = &f;
  PLImage* levelImage = &out;
  float* const rings = scratch.as<float>();
  // Every level depends on the flow alone, so the rows split over the pool without changing a
  // value.
  ParallelForRows(threads, rows, [=](int32_t thread, bool, int32_t first, int32_t last) {
    invwarp::LevelRowMaker maker(*m, *flowImage, bias,
                                 rings + static_cast<int64_t>(thread) *
                                             invwarp::LevelRowMaker::ScratchFloats(W));
    maker.Start(first);
    for (int64_t y = first; y <= last; ++y)
      maker.Next(y, reinterpret_cast<float*>(levelImage->PixelAddress(0, y)));
  });
}
