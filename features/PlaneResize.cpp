#include "features/PlaneResize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "features/FloatSpans.h"
#include "image/Resize.h"
#include "image/core/ThreadPool.h"

using resize_detail::TapTable;

namespace {

struct PlaneJob {
  const QV_FloatImage* src;
  QV_FloatImage* dst;
  Resampler* resamplers;
  const TapTable* columns;
  const TapTable* rows;
};

// Output rows [first, last]: the source rows of each, weighted into the thread's line, then the
// column taps straight into the destination row.
void ResizePlaneRows(int32_t threadIndex, bool, int32_t first, int32_t last, const PlaneJob* job) {
  float* acc = job->resamplers[threadIndex].spareBuffer0;
  const QV_FloatImage& src = *job->src;
  const TapTable& rows = *job->rows;
  for (int32_t y = first; y <= last; ++y) {
    std::fill(acc, acc + src.width, 0.0f);
    const float* w = rows.weights + rows.offset[y];
    for (int32_t k = 0; k < rows.count[y]; ++k)
      AddScaledRow(w[k], src.row(rows.first[y] + k), acc, src.width);
    ApplyContributionsRow(*job->columns, acc, job->dst->row(y), job->dst->width);
  }
}

} // namespace

void AddScaledRow(float weight, const float* row, float* accumulator, int64_t width) {
  if (weight == 0.0f || width <= 0) return;
  float_spans::MultiplyAdd(accumulator, row, weight, width);
}

void ApplyContributionsRow(const TapTable& columns, const float* accumulator, float* out,
                           int32_t width) {
  int32_t k = 0;
  // Four columns side by side, each its own sum in its own order, so that they overlap in time.
  for (; k + 4 <= width; k += 4) {
    const float* a0 = accumulator + columns.first[k];
    const float* a1 = accumulator + columns.first[k + 1];
    const float* a2 = accumulator + columns.first[k + 2];
    const float* a3 = accumulator + columns.first[k + 3];
    const float* w0 = columns.weights + columns.offset[k];
    const float* w1 = columns.weights + columns.offset[k + 1];
    const float* w2 = columns.weights + columns.offset[k + 2];
    const float* w3 = columns.weights + columns.offset[k + 3];
    const int32_t n0 = columns.count[k], n1 = columns.count[k + 1];
    const int32_t n2 = columns.count[k + 2], n3 = columns.count[k + 3];
    const int32_t common = std::min(std::min(n0, n1), std::min(n2, n3));
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int32_t t = 0; t < common; ++t) {
      s0 = s0 + a0[t] * w0[t];
      s1 = s1 + a1[t] * w1[t];
      s2 = s2 + a2[t] * w2[t];
      s3 = s3 + a3[t] * w3[t];
    }
    for (int32_t t = common; t < n0; ++t) s0 = s0 + a0[t] * w0[t];
    for (int32_t t = common; t < n1; ++t) s1 = s1 + a1[t] * w1[t];
    for (int32_t t = common; t < n2; ++t) s2 = s2 + a2[t] * w2[t];
    for (int32_t t = common; t < n3; ++t) s3 = s3 + a3[t] * w3[t];
    out[k] = s0;
    out[k + 1] = s1;
    out[k + 2] = s2;
    out[k + 3] = s3;
  }
  for (; k < width; ++k) {
    const float* a = accumulator + columns.first[k];
    const float* w = columns.weights + columns.offset[k];
    float sum = 0.0f;
    for (int32_t t = 0; t < columns.count[k]; ++t) sum = sum + a[t] * w[t];
    out[k] = sum;
  }
}

int32_t PLResizePlane(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur) {
  if (!src.data || !dst.data || src.width <= 0 || src.height <= 0 || dst.width <= 0 ||
      dst.height <= 0)
    return kPLErrIncompatible;
  if (!(blur > 0.0f) || !std::isfinite(blur) || src.overlaps(dst)) return kPLErrInvalid;
  try {
    const int32_t threads = ThreadCountForRows(dst.height);
    std::unique_ptr<Resampler[]> resamplers(new Resampler[static_cast<size_t>(threads)]);
    for (int32_t t = 0; t < threads; ++t)
      if (resamplers[t].setupPlane(src.width, src.height, dst.width, dst.height, kind, blur) != 0)
        return kPLErrMemory;
    const float g = resamplers[0].horizontalScale;
    const float gy = resamplers[0].verticalScale;
    const float inverseG = 1.0f / g;
    const float heightRatio = static_cast<float>(src.height) / static_cast<float>(dst.height);
    TapTable columns, rows;
    columns.Build(dst.width, src.width, g, (inverseG > 1.0f ? inverseG : 1.0f) * blur, kind);
    rows.Build(dst.height, src.height, gy, (heightRatio > 1.0f ? heightRatio : 1.0f) * blur,
               kind);
    PlaneJob job{&src, &dst, resamplers.get(), &columns, &rows};
    ParallelForRows(threads, dst.height, &ResizePlaneRows, static_cast<const PlaneJob*>(&job));
  } catch (PLErr e) {
    return e;
  }
  return 0;
}
