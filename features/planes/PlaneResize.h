#pragma once
// Resampling of single-channel float planes (QV_FloatImage), the two-pass scheme of the image
// resize on plain float rows: each output row is first filtered vertically into a line of the
// source width (the sum of its source rows times their weights, zero weights left out, from 0),
// then horizontally through a table of column taps built once per call. The taps are those of
// the image resize (filter kinds and blur factor alike).
#include <cstdint>

#include "features/planes/FloatImage.h"
#include "image/filtering/ResizeKernels.h"

// Rows of a source that is not held as a plane: fill(context, y, out, once) writes source row y
// (width floats) into out when out is not null, and does the source's once-per-row work (if any)
// when once is set. The resize calls it from the pool's threads; each row is handed with once set
// exactly one time over the whole resize, rows that no output needs included.
struct QV_PlaneRowSource {
  int32_t width = 0;
  int32_t height = 0;
  void (*fill)(const void* context, int32_t y, float* out, bool once) = nullptr;
  const void* context = nullptr;
};

// PLResizePlane that keeps, for the last few shapes it resized (sizes, kind and blur), their tap
// tables and its working memory, so that a caller resizing the same shapes again (a tracker
// along a clip) builds and faults in nothing anew. Results are those of PLResizePlane. One
// resize at a time per object.
class QV_PlaneResizer {
public:
  QV_PlaneResizer();
  ~QV_PlaneResizer();
  QV_PlaneResizer(const QV_PlaneResizer&) = delete;
  QV_PlaneResizer& operator=(const QV_PlaneResizer&) = delete;

  // PLResizePlane's results and return codes.
  int32_t resize(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur);
  // The same over a source of rows: the samples PLResizePlane gives for a plane of those rows,
  // with each thread holding only the rows its outputs are reading. 7 for a source of no rows
  // or no fill, as for a plane without pixels.
  int32_t resize(const QV_PlaneRowSource& src, QV_FloatImage& dst, int32_t kind, float blur);

  struct Shape;
  struct Scratch;

private:
  int32_t run(const QV_FloatImage* plane, const QV_PlaneRowSource* rows, QV_FloatImage& dst,
              int32_t kind, float blur);

  static constexpr int32_t kShapes = 4;
  Shape* shapes_[kShapes] = {};
  Scratch* scratch_ = nullptr;
};

// Resamples src into dst's size (both must hold storage). 0; 7 when either image has no pixels;
// 5 for a blur that is not a positive finite number or images whose storage overlaps; 1 when
// memory runs out; or the code of a PLErr raised on the way. Rows run on the pool.
int32_t PLResizePlane(const QV_FloatImage& src, QV_FloatImage& dst, int32_t kind, float blur);

// out[k] = the sum over column k's taps, in ascending source column, of accumulator x weight,
// from 0, for k < width.
void ApplyContributionsRow(const resize_detail::TapTable& columns, const float* accumulator,
                           float* out, int32_t width);
