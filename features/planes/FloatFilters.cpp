/*
 * Filters float planes with full kernels along rows and columns, and derives Gaussian blurs and
 * gradients from such filtering. RunPass validates the planes and the kernel, sizes the output and
 * splits the lines over the thread pool; a separable convolution chains two such passes through a
 * temporary. computeGradients interleaves its four passes in small per-chunk rings when the planes
 * are apart, and otherwise runs them one after another. The blur goes its own way: it hands half
 * of a symmetric kernel to PLSeparableConvolve and throws on failure.
 */
#include "features/planes/FloatFilters.h"

#include <algorithm>
#include <cmath>

#include "features/numerics/FloatSpans.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Convolution.h"

namespace {

// 0 when the pass may run (out sized like in), else its refusal.
int32_t PreparePass(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel) {
  // An odd width gives the window a centre sample, and the upper limit is the size of the stack
  // arrays in the passes.
  if (&in == &out || !in.data || in.width <= 0 || in.height <= 0 || kernel.width <= 0 ||
      kernel.width % 2 == 0 || kernel.width > kFeatureKernelMaxTaps)
    return kPLErrInvalid;
  if (in.overlaps(out)) return kPLErrInvalid;
  return out.ensureSize(in.width, in.height, false);
}

void RowPass(int32_t, bool, int32_t first, int32_t last, const QV_FloatImage* in,
             QV_FloatImage* out, const FeatureKernel* kernel) {
  const int32_t w = kernel->width, r = w / 2;
  const int64_t n = in->width;
  float taps[kFeatureKernelMaxTaps];
  int32_t offsets[kFeatureKernelMaxTaps];
  const float* spans[kFeatureKernelMaxTaps];
  const int32_t count = reversedKernelTaps(*kernel, taps, offsets);
  for (int32_t y = first; y <= last; ++y) {
    const float* src = in->row(y);
    float* dst = out->row(y);
    // No full window fits strictly inside such a row, and for n below r the edge fills that follow
    // would run outside it. With r = 2, a row of 5 samples has a single computed output, at index
    // 2.
    if (n <= 2 * r) {
      std::fill(dst, dst + n, 0.0f);
      continue;
    }
    std::fill(dst, dst + r, 0.0f);
    std::fill(dst + n - r, dst + n, 0.0f);
    // Each span is the source shifted by one tap's offset, so the sum for position x combines the
    // samples x + offsets[j] and lands at dst[r + x].
    for (int32_t j = 0; j < count; ++j) spans[j] = src + offsets[j];
    float_spans::WeightedSum(spans, taps, count, dst + r, n - 2 * r);
  }
}

// Columns [first, last], one output row at a time over the band.
void ColumnPass(int32_t, bool, int32_t first, int32_t last, const QV_FloatImage* in,
                QV_FloatImage* out, const FeatureKernel* kernel) {
  const int32_t w = kernel->width, r = w / 2;
  // Each chunk owns a band of columns and writes nothing outside it, so chunks can share the
  // output rows without locking.
  const int64_t band = static_cast<int64_t>(last) - first + 1;
  float taps[kFeatureKernelMaxTaps];
  int32_t offsets[kFeatureKernelMaxTaps];
  const float* spans[kFeatureKernelMaxTaps];
  const int32_t count = reversedKernelTaps(*kernel, taps, offsets);
  for (int32_t y = 0; y < in->height; ++y) {
    float* dst = out->row(y) + first;
    // When the plane is no taller than 2r this holds for every row, and the whole band becomes 0.
    if (y < r || y >= in->height - r) {
      std::fill(dst, dst + band, 0.0f);
      continue;
    }
    for (int32_t j = 0; j < count; ++j) spans[j] = in->row(y - r + offsets[j]) + first;
    float_spans::WeightedSum(spans, taps, count, dst, band);
  }
}

using PassFn = void (*)(int32_t, bool, int32_t, int32_t, const QV_FloatImage*, QV_FloatImage*,
                        const FeatureKernel*);

// One pass over the pool, its lines (rows or columns) split between the threads.
int32_t RunPass(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel,
                PassFn pass, int32_t lines) {
  if (const int32_t code = PreparePass(in, out, kernel)) return code;
  try {
    // A PLErr thrown during the pass is turned into a return code, so callers of the row and
    // column passes have one value to test.
    ParallelForRows(ThreadCountForRows(lines), lines, pass, &in, &out, &kernel);
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

// One row of RowPass: the ends the kernel does not reach are 0.
void RowOf(const float* src, float* dst, int64_t n, int32_t r, const float* taps,
           const int32_t* offsets, int32_t count) {
  if (n <= 2 * r) {
    std::fill(dst, dst + n, 0.0f);
    return;
  }
  std::fill(dst, dst + r, 0.0f);
  std::fill(dst + n - r, dst + n, 0.0f);
  const float* spans[kFeatureKernelMaxTaps];
  for (int32_t j = 0; j < count; ++j) spans[j] = src + offsets[j];
  float_spans::WeightedSum(spans, taps, count, dst + r, n - 2 * r);
}

// The chunks share one job and only read it. Each writes its own output rows and its own pair of
// rings, which is why no locking is needed.
struct GradientJob {
  const QV_FloatImage* image;
  QV_FloatImage *gradX, *gradY, *rings;
  const FeatureKernel *gauss, *derivative;
  int32_t ring; // rows of each ring: the wider kernel's width
};

// Both gradients of rows [first, last] as the four whole-plane passes give them: the two row
// passes go into rings of the last rows each chunk needs, which the column passes read while
// they are still in cache. A row of the rings is filtered once per chunk.
void GradientRows(int32_t chunk, bool, int32_t first, int32_t last, const GradientJob* job) {
  const QV_FloatImage& image = *job->image;
  const int32_t h = image.height, ring = job->ring;
  const int64_t n = image.width;
  float dTaps[kFeatureKernelMaxTaps], gTaps[kFeatureKernelMaxTaps];
  int32_t dOffsets[kFeatureKernelMaxTaps], gOffsets[kFeatureKernelMaxTaps];
  const int32_t dCount = reversedKernelTaps(*job->derivative, dTaps, dOffsets);
  const int32_t gCount = reversedKernelTaps(*job->gauss, gTaps, gOffsets);
  const int32_t rd = job->derivative->width / 2, rg = job->gauss->width / 2;
  // ring is odd, being the larger of two odd widths, so the rows y - reach to y + reach number
  // exactly ring and each has a slot of its own.
  const int32_t reach = ring / 2;
  // Rows along x (derivative) feed gradX's columns, rows along y (Gaussian) gradY's.
  float* alongX = job->rings->data + static_cast<int64_t>(2 * chunk) * ring * n;
  // Every chunk takes 2 x ring rows of the shared plane. With a ring of 7, chunk 1 has its
  // derivative rows from row 14 and its Gaussian rows from row 21.
  float* alongY = alongX + static_cast<int64_t>(ring) * n;
  // A new row replaces the one that has just left the window. With a ring of 7, row 14 takes the
  // slot of row 7 when y reaches 11, whose window is rows 8 to 14.
  auto slot = [&](float* rows, int32_t y) { return rows + static_cast<int64_t>(y % ring) * n; };
  // Starts up to reach rows above the chunk, so rows near a boundary are filtered by both
  // neighbours and neither has to wait for the other.
  int32_t next = std::max(0, first - reach); // the first row not yet filtered
  const float* spans[kFeatureKernelMaxTaps];
  for (int32_t y = first; y <= last; ++y) {
    // The first output row fills the window, and each later one adds at most a single row. The end
    // is clamped at the bottom of the plane.
    for (const int32_t end = std::min(h - 1, y + reach); next <= end; ++next) {
      RowOf(image.row(next), slot(alongX, next), n, rd, dTaps, dOffsets, dCount);
      RowOf(image.row(next), slot(alongY, next), n, rg, gTaps, gOffsets, gCount);
    }
    float* outX = job->gradX->row(y);
    // The empty margin follows the kernel that runs down the columns, so the gradients differ. For
    // sigma 2, gradX has 6 zero rows at the top and bottom and gradY has 7.
    if (y < rg || y >= h - rg) {
      std::fill(outX, outX + n, 0.0f);
    } else {
      for (int32_t j = 0; j < gCount; ++j) spans[j] = slot(alongX, y - rg + gOffsets[j]);
      float_spans::WeightedSum(spans, gTaps, gCount, outX, n);
    }
    float* outY = job->gradY->row(y);
    if (y < rd || y >= h - rd) {
      std::fill(outY, outY + n, 0.0f);
    } else {
      for (int32_t j = 0; j < dCount; ++j) spans[j] = slot(alongY, y - rd + dOffsets[j]);
      float_spans::WeightedSum(spans, dTaps, dCount, outY, n);
    }
  }
}

} // namespace

// Both arrays need room for kernel.width entries. The kernel (1, 0, -1) gives the taps (-1, 1) at
// offsets (0, 2) and returns 2; a kernel of zeros returns 0.
int32_t reversedKernelTaps(const FeatureKernel& kernel, float* taps, int32_t* offsets) {
  int32_t n = 0;
  for (int32_t j = 0; j < kernel.width; ++j) {
    const float tap = kernel.taps[kernel.width - 1 - j];
    if (tap == 0.0f) continue;
    taps[n] = tap;
    offsets[n++] = j;
  }
  return n;
}

// A sigma refused by ComputeGaussianKernels leaves the width at 0 and fails here. computeGradients
// then takes the plain passes, where PreparePass turns the kernel down.
bool usableGradientKernel(const FeatureKernel& kernel) {
  return kernel.width > 0 && kernel.width % 2 == 1 && kernel.width <= kFeatureKernelMaxTaps;
}

// The sum must not be 0. The blur meets this because its centre tap is 1 and no tap is negative.
void normalizeKernel(float* taps, int32_t r) {
  float sum = 0.0f;
  for (int32_t i = 0; i <= 2 * r; ++i) sum += taps[i];
  for (int32_t i = 0; i <= 2 * r; ++i) taps[i] /= sum;
}

int32_t gaussianBlurFloatImage(const QV_FloatImage& src, QV_FloatImage& dst, float sigma) {
  if (!(sigma > 0.0f) || !std::isfinite(sigma) || !src.data || src.width <= 0 || src.height <= 0)
    PLThrow(kPLErrInvalid);
  const double radius = std::ceil(4.0 * static_cast<double>(sigma));
  // Compared as a double, before the cast, so a huge sigma cannot overflow the integer radius.
  if (radius + 1.0 > kKernel1DMaxTaps) PLThrow(kPLErrInvalid);
  const int32_t r = static_cast<int32_t>(radius);
  QVMemBlock block(static_cast<uint64_t>(2 * r + 1) * sizeof(float));
  float* taps = block.as<float>();
  const double s2 = static_cast<double>(sigma) * sigma;
  for (int32_t i = -r; i <= r; ++i)
    taps[i + r] = static_cast<float>(std::exp(-0.5 * static_cast<double>(i) * i / s2));
  normalizeKernel(taps, r);
  Kernel1D kernel;
  kernel.count = r + 1;
  // Only the centre and one side are handed on. Because the full kernel was normalised, the centre
  // plus twice the other taps is about 1. Sigma 1.5 gives r = 6, 13 taps in full and 7 here.
  for (int32_t i = 0; i <= r; ++i) kernel.taps[i] = taps[r + i];
  // In place, or into storage apart from src's.
  if (&dst != &src) {
    if (src.overlaps(dst)) PLThrow(kPLErrInvalid);
    // Has to come before dst is wrapped below, since resizing may change its storage.
    dst.ensureSize(src.width, src.height, true);
  }
  PLImage in(src.data, src.width, src.height, 1, kPLPixelFloat, 0);
  PLImage out(dst.data, dst.width, dst.height, 1, kPLPixelFloat, 0);
  const int32_t code = PLSeparableConvolve(&in, &out, kernel, kConvolveBoth, 3);
  if (code != 0) PLThrow(code);
  return 0;
}

int32_t convolveRows(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel) {
  return RunPass(in, out, kernel, &RowPass, in.height);
}

int32_t convolveColumns(const QV_FloatImage& in, QV_FloatImage& out, const FeatureKernel& kernel) {
  return RunPass(in, out, kernel, &ColumnPass, in.width);
}

int32_t convolveSeparable(const QV_FloatImage& in, QV_FloatImage& out,
                          const FeatureKernel& horizontal, const FeatureKernel& vertical) {
  QV_FloatImage temporary;
  if (const int32_t code = temporary.create(in.width, in.height)) return code;
  // The row pass finishes the whole temporary before the columns start, because a column window
  // reads rows both above and below its output. Any failure is reported as kPLErrInvalid, whatever
  // code the pass gave.
  if (convolveRows(in, temporary, horizontal) != 0 ||
      convolveColumns(temporary, out, vertical) != 0)
    return kPLErrInvalid;
  return 0;
}

int32_t computeGradients(const QV_FloatImage& image, QV_FloatImage& gradX, QV_FloatImage& gradY,
                         float sigma, QV_FloatImage* lent) {
  FeatureKernel gauss, derivative;
  ComputeGaussianKernels(sigma, gauss, derivative);
  QV_FloatImage own;
  QV_FloatImage& temporary = lent ? *lent : own;
  if (image.width <= 0 || image.height <= 0) return kPLErrInvalid;
  // Planes that share memory with the image or each other keep the plain order of the four
  // passes, which decides what such a caller reads.
  const bool apart = image.data && !gradX.overlaps(image) && !gradY.overlaps(image) &&
                     !gradX.overlaps(gradY) && !temporary.overlaps(image);
  if (apart && usableGradientKernel(gauss) && usableGradientKernel(derivative)) {
    const int32_t threads = ThreadCountForRows(image.height);
    const int32_t ring = std::max(gauss.width, derivative.width);
    // Two rings for each thread, so the size depends on the kernels and not on the image height:
    // sigma 2 on 8 threads takes 2 x 15 x 8 = 240 rows.
    if (const int32_t code = temporary.ensureSize(image.width, 2 * ring * threads, false))
      return code;
    // Tested only now, because the plane's storage is settled by the resize above. An overlap
    // would let gradient rows overwrite ring rows still in use.
    if (gradX.overlaps(temporary) || gradY.overlaps(temporary)) return kPLErrInvalid;
    // Both outputs get their storage before the pool starts, since the chunks write straight into
    // their rows.
    if (gradX.ensureSize(image.width, image.height, false) != 0 ||
        gradY.ensureSize(image.width, image.height, false) != 0)
      return kPLErrInvalid;
    const GradientJob job{&image, &gradX, &gradY, &temporary, &gauss, &derivative, ring};
    try {
      ParallelForRows(threads, image.height, &GradientRows, &job);
    } catch (PLErr e) {
      return e;
    }
    return 0;
  }
  // Two separable convolutions sharing one temporary.
  if (const int32_t code = temporary.ensureSize(image.width, image.height, false)) return code;
  if (convolveRows(image, temporary, derivative) != 0 ||
      convolveColumns(temporary, gradX, gauss) != 0)
    return kPLErrInvalid;
  // The temporary is refilled here, which is possible only because gradX has already been
  // completed from it.
  if (convolveRows(image, temporary, gauss) != 0 ||
      convolveColumns(temporary, gradY, derivative) != 0)
    return kPLErrInvalid;
  return 0;
}
