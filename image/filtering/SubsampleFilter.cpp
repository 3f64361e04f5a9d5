/*
 * Smooths an image in place with a small separable kernel, the treatment of samples outside the
 * image being chosen per axis. Equal codes go to the general convolution with the five-tap
 * binomial kernel; differing codes go to the line engine below. That engine takes one channel at a
 * time, rows first and then columns, so the column pass reads what the row pass stored, already
 * rounded for integer pixels. Each line is copied to per-thread float scratch, filtered there and
 * written back.
 */
#include "SubsampleFilter.h"

#include <algorithm>
#include <cmath>

#include "Convolution.h"
#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"

int32_t gOpenCLModeSubSampleFilter = 0;

void PLSubSampleFilter(PLImage* image, int32_t code) {
  Dispatch(
      gOpenCLModeSubSampleFilter, [&] { PLSubSampleFilterCPU(image, code, code); },
      [&] { PLSubSampleFilterOCL(image, code, code); });
}

// A null image is rejected on both routes: by PLBinomialFilter5 when the codes match, by the test
// here when they differ.
void PLSubSampleFilterCPU(PLImage* image, int32_t horizontalCode, int32_t verticalCode) {
  if (horizontalCode == verticalCode) {
    PLBinomialFilter5(image, horizontalCode);
    return;
  }
  if (!image) PLThrow(kPLErrInvalid);
  image->MoveToCPU(true);
  // 1, 4, 6, 4, 1 over 16. The weights sum to exactly 1, which matters because the interior of a
  // line is never divided by the weight sum.
  static const float kBinomial5[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  PLSeparableFilterEdges(image, 2.0f, 5, kBinomial5, horizontalCode, verticalCode);
}

int32_t PLBinomialFilter5(PLImage* image, int32_t code) {
  if (!image) PLThrow(kPLErrInvalid);
  image->MoveToCPU(true);
  // An error code from the convolution becomes an exception, so a normal return is 0.
  if (int32_t e = PLSeparableConvolve(image, image, BinomialKernel5(), kConvolveBoth, code))
    PLThrow(e);
  return 0;
}

// Half of a symmetric kernel: taps[0] is the centre and the others serve both sides, 0.375 + 2 *
// (0.25 + 0.0625) = 1. It is built once, on first use, and the reference stays valid afterwards.
const Kernel1D& BinomialKernel5() {
  static const Kernel1D kernel = [] {
    Kernel1D k;
    k.count = 3;
    k.taps[0] = 0.375f;
    k.taps[1] = 0.25f;
    k.taps[2] = 0.0625f;
    return k;
  }();
  return kernel;
}

namespace {

// Shared read-only by the threads of both passes. It owns nothing, so the image, kernel and
// scratch must outlive them.
struct EdgesJob {
  PLImage* image;
  const float* kernel;
  int32_t tapCount;
  int32_t radius;
  float* scratch;     // two lines per thread slot
  int64_t slotFloats; // floats per thread slot
  int64_t lineFloats; // floats per line
};

// Output x near an end: taps in ascending order at the left end, from the last one down at the
// right end. Returns the value by the rule.
float EdgeOutput(const float* in, int64_t n, int64_t x, const float* kernel, int32_t r,
                 int32_t rule, bool descending) {
  const int32_t taps = 2 * r + 1;
  float sum = 0.0f, weights = 0.0f;
  for (int32_t i = 0; i < taps; ++i) {
    const int32_t k = descending ? taps - 1 - i : i;
    int64_t s = x - r + k;
    if (s < 0 || s >= n) {
      if (rule == kPLEdgeRuleZero || rule == kPLEdgeRuleRenormalise) continue;
      // Reflects about the end sample without repeating it: with n = 5, s = -2 reads 2 and s = 5
      // reads 3.
      if (rule == kPLEdgeRuleFlip) {
        s = s < 0 ? -s : 2 * (n - 1) - s;
        // One reflection may not be enough on a short line; the remaining taps are then dropped.
        // With n = 2, r = 2, x = 0, the first tap maps -2 to 2, no weight is gathered, and the
        // input sample is returned.
        if (s < 0 || s >= n) break;
      } else if (rule == kPLEdgeRuleWrap) {
        s = s < 0 ? s + n : s - n;
        if (s < 0 || s >= n) break;
      } else {
        while (s < 0 || s >= n) s = s < 0 ? -s - 1 : 2 * n - s - 1;
      }
    }
    sum = sum + in[s] * kernel[k];
    weights = weights + kernel[k];
  }
  if (rule == kPLEdgeRuleZero) return sum;
  // Divides by the weights actually used: the binomial at x = 0 under the renormalise rule keeps
  // 0.375 + 0.25 + 0.0625 = 0.6875.
  return weights != 0.0f ? sum / weights : in[x];
}

template <class T> inline T StoreUnclamped(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    // The cast truncates, so 2.6 becomes 3.1 and then 3. In 8 bits, 256 wraps to 0. NaN fails the
    // first comparison below and also ends as 0.
    v = v + 0.5f;
    // Rounded values keep their low bits; beyond the 32-bit range the conversion saturates.
    if (!(v > -2147483648.0f)) v = -2147483648.0f;
    // 2147483520 is the largest float below 2^31, which keeps the cast defined.
    if (!(v < 2147483648.0f)) v = 2147483520.0f;
    return static_cast<T>(static_cast<int32_t>(v));
  }
}

// One channel of one line of n samples, step bytes apart, starting at first.
template <class T>
void FilterEdgesLine(uint8_t* first, int64_t step, int64_t n, const EdgesJob& job, float* in,
                     float* out, int32_t rule) {
  const int32_t r = job.radius;
  const float* kernel = job.kernel;
  // The whole line is read before anything is stored, so filtering in place never sees its own
  // output.
  for (int64_t i = 0; i < n; ++i)
    in[i] = static_cast<float>(*reinterpret_cast<const T*>(first + i * step));
  for (int64_t x = 0; x < std::min<int64_t>(r, n); ++x)
    out[x] = EdgeOutput(in, n, x, kernel, r, rule, false);
  // On lines shorter than 2r the two end loops overlap and this one wins: with n = 3, r = 2, x = 1
  // is computed twice and the descending sum stays.
  for (int64_t x = std::max<int64_t>(n - r, 0); x < n; ++x)
    out[x] = EdgeOutput(in, n, x, kernel, r, rule, true);
  for (int64_t x = r; x < n - r; ++x) {
    float sum = 0.0f;
    const float* s = in + x - r;
    for (int32_t k = 0; k < job.tapCount; ++k) sum = sum + s[k] * kernel[k];
    out[x] = sum;
  }
  for (int64_t i = 0; i < n; ++i)
    *reinterpret_cast<T*>(first + i * step) = StoreUnclamped<T>(out[i]);
}

template <class T>
void FilterEdgesRow(const EdgesJob& job, int64_t y, int32_t c, float* in, float* out,
                    int32_t rule) {
  const PLImage* im = job.image;
  FilterEdgesLine<T>(im->RawPixelAddress(0, y) + c * im->bytesPerChannel, im->bytesPerPixel,
                     im->width, job, in, out, rule);
}

template <class T>
void FilterEdgesColumn(const EdgesJob& job, int64_t x, int32_t c, float* in, float* out,
                       int32_t rule) {
  const PLImage* im = job.image;
  FilterEdgesLine<T>(im->RawPixelAddress(x, 0) + c * im->bytesPerChannel, im->rowStep, im->height,
                     job, in, out, rule);
}

using LineFn = void (*)(const EdgesJob&, int64_t, int32_t, float*, float*, int32_t);

// Both first and last are included. The thread index selects the scratch slot, so concurrent
// chunks need distinct indices.
void EdgesChunk(int32_t thread, bool, int32_t first, int32_t last, const EdgesJob* job, LineFn line,
                int32_t c, int32_t rule) {
  float* in = job->scratch + thread * job->slotFloats;
  float* out = in + job->lineFloats;
  for (int32_t i = first; i <= last; ++i) line(*job, i, c, in, out, rule);
}

} // namespace

int32_t PLSeparableFilterEdges(PLImage* image, float radius, int32_t tapCount, const float* kernel,
                               int32_t horizontalRule, int32_t verticalRule) {
  if (!image || std::isnan(radius)) PLThrow(kPLErrInvalid);
  // Tiny and negative radii succeed without touching the image, even with a null kernel.
  if (static_cast<double>(radius) < 0.001) return 0;
  // The bound of 2^30 keeps 2 * r + 1 within int32_t.
  if (!(radius < 1073741824.0f) || !kernel) PLThrow(kPLErrInvalid);
  const int32_t r = static_cast<int32_t>(radius);
  if (tapCount != 2 * r + 1) PLThrow(kPLErrInvalid);
  auto known = [](int32_t rule) { return rule >= kPLEdgeRuleZero && rule <= kPLEdgeRuleMirror; };
  if (!known(horizontalRule) || !known(verticalRule)) PLThrow(kPLErrIncompatible);
  if (image->width < 1 || image->height < 1 || !image->pixels || image->width > INT32_MAX ||
      image->height > INT32_MAX)
    PLThrow(kPLErrInvalid);

  if (image->pixelType == kPLPixelHalf) return 0; // half floats: unchanged
  LineFn row = nullptr, column = nullptr;
  VisitPixelType(image->pixelType, [&](auto t) {
    row = &FilterEdgesRow<decltype(t)>;
    column = &FilterEdgesColumn<decltype(t)>;
  });

  const int32_t width = static_cast<int32_t>(image->width),
                height = static_cast<int32_t>(image->height);
  const int32_t tw = ThreadCountForRows(width), th = ThreadCountForRows(height);
  const int32_t threads = std::max(tw, th);
  // Both passes share one scratch block, so a line must fit the longer axis and the slots must
  // cover the larger thread count.
  const int64_t lineFloats = std::max<int64_t>(width, height) + 2 * static_cast<int64_t>(r) + 20;
  const int64_t slotFloats = 2 * lineFloats;
  QVMemBlock scratch(QVMemCheckedSize(static_cast<uint64_t>(threads) * slotFloats, sizeof(float)));

  EdgesJob job{image, kernel, tapCount, r, scratch.as<float>(), slotFloats, lineFloats};
  const EdgesJob* jp = &job;
  for (int32_t c = 0; c < image->channels; ++c) {
    ParallelForRows(th, height, &EdgesChunk, jp, row, c, horizontalRule);
    ParallelForRows(tw, width, &EdgesChunk, jp, column, c, verticalRule);
  }
  return 0;
}
