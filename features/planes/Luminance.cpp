/*
 * Converts 8-bit, 16-bit and float images to float luminance, for a whole plane, a clipped region
 * or single rows requested by the resizer. PrepareImage chooses one span function for the pixel
 * type and channel count and syncs the pixels to the CPU, and it has to run before a row is read.
 * The row loops then call that function through a pointer, and can copy the source row in the same
 * step. Thresholding works afterwards on the finished plane, taking its level from a histogram of
 * the square roots.
 */
#include "features/planes/Luminance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "features/numerics/FloatSpans.h"
#include "features/planes/PlaneResize.h"
#include "image/core/Dispatch.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"

namespace {

// The three weights sum to 1, so the result stays in the range of the samples; scaling is left to
// the caller.
template <class T, int C> float PixelLuminance(const T* p) {
  if constexpr (C >= 3)
    return 0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) +
           0.114f * static_cast<float>(p[2]);
  else if constexpr (C == 2)
    return (static_cast<float>(p[0]) + static_cast<float>(p[1])) * 0.5f;
  else
    return static_cast<float>(p[0]);
}

template <class T> constexpr float kValueScale = 1.0f;
template <> constexpr float kValueScale<uint8_t> = 0.003921569f;
template <> constexpr float kValueScale<uint16_t> = 1.5259022e-05f;

// 8-bit RGBA pixels `lanes` a time, one pixel per lane: the scalar operations, lane by lane.
// Returns the pixels done (n rounded down to whole vectors).
typedef int32_t I4 __attribute__((vector_size(16)));
typedef int32_t I8 __attribute__((vector_size(32)));
template <int lanes> struct IntLanes;
template <> struct IntLanes<4> { typedef I4 type; };
template <> struct IntLanes<8> { typedef I8 type; };

template <int lanes>
__attribute__((always_inline)) inline int64_t LuminanceRGBA8Lanes(const uint8_t* p, float* out,
                                                                  int64_t n) {
  typedef typename IntLanes<lanes>::type I;
  typedef typename float_spans::Lanes<lanes>::type F;
  int64_t x = 0;
  for (; x + lanes <= n; x += lanes) {
    I v;
    std::memcpy(&v, p + 4 * x, sizeof v);
    // With the first byte lowest in each lane, the masks pick R, G and B, and the alpha byte is
    // never extracted. The masks also remove sign bits that the right shift brings in.
    const I ri = v & 0xff, gi = (v >> 8) & 0xff, bi = (v >> 16) & 0xff;
    const F r = __builtin_convertvector(ri, F);
    const F g = __builtin_convertvector(gi, F);
    const F b = __builtin_convertvector(bi, F);
    // The additions are grouped as in PixelLuminance, so vector and scalar pixels follow the same
    // order of operations.
    const F l = (0.299f * r + 0.587f * g) + 0.114f * b;
    const F scaled = l * kValueScale<uint8_t>;
    std::memcpy(out + x, &scaled, sizeof scaled);
  }
  return x;
}

template <class T, int C> void LuminanceSpan(const uint8_t* row, float* out, int64_t n) {
  const T* p = reinterpret_cast<const T*>(row);
  int64_t x = 0;
  if constexpr (std::is_same_v<T, uint8_t> && C == 4) {
    x = LuminanceRGBA8Lanes<4>(row, out, n);
    // Moves p past the pixels already done, so that the scalar loop continues at x: 8 finished
    // pixels are 32 samples.
    p += C * x;
  }
  for (; x < n; ++x, p += C) {
    if constexpr (std::is_same_v<T, float>)
      out[x] = PixelLuminance<T, C>(p);
    else
      out[x] = PixelLuminance<T, C>(p) * kValueScale<T>;
  }
}

using SpanFn = void (*)(const uint8_t* row, float* out, int64_t n);

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels a time, then the four-lane form for the rest.
PL_TARGET_AVX2 void LuminanceSpanRGBA8AVX2(const uint8_t* row, float* out, int64_t n) {
  const int64_t x = LuminanceRGBA8Lanes<8>(row, out, n);
  // The rest goes to code compiled for the baseline, which the compiler may enter by a jump that
  // skips its vzeroupper: legacy SSE code is several times slower on dirty upper halves.
  __builtin_ia32_vzeroupper();
  // For 15 pixels the wide loop does 8, then this call does 4 in one vector and the last 3 singly.
  LuminanceSpan<uint8_t, 4>(row + 4 * x, out + x, n - x);
}
#endif

template <class T> SpanFn SpanForChannels(int32_t channels) {
  switch (channels) {
  case 1: return &LuminanceSpan<T, 1>;
  case 2: return &LuminanceSpan<T, 2>;
  case 3: return &LuminanceSpan<T, 3>;
  case 4:
#if defined(__x86_64__) || defined(__i386__)
    // The wide form reads four bytes per pixel, so it is limited to 8-bit samples, and it is
    // chosen only when the run-time check allows it.
    if constexpr (std::is_same_v<T, uint8_t>)
      if (float_spans::UseWideVectors()) return &LuminanceSpanRGBA8AVX2;
#endif
    return &LuminanceSpan<T, 4>;
  default: PLThrow(kPLErrInvalid);
  }
}

// Half floats and foreign layouts are refused.
SpanFn LuminanceSpanFor(const PLImage& image) {
  // The lambda's argument serves only to carry the sample type; its value is not used.
  return VisitPixelType(image.pixelType,
                        [&](auto zero) { return SpanForChannels<decltype(zero)>(image.channels); });
}

// The image prepared for reading, with the converter of its layout.
SpanFn PrepareImage(PLImage& image) {
  // The layout is checked before the sync, so an unsupported one throws without that work.
  const SpanFn span = LuminanceSpanFor(image);
  image.SyncToCPU();
  // Sizes above INT32_MAX are refused because callers narrow them to the int32 coordinates of a
  // plane.
  if (!image.pixels || image.width <= 0 || image.height <= 0 || image.width > INT32_MAX ||
      image.height > INT32_MAX)
    PLThrow(kPLErrInvalid);
  return span;
}

void LuminanceRows(int32_t, bool, int32_t first, int32_t last, const PLImage* image,
                   QV_FloatImage* out, SpanFn span, const PLImage* copy) {
  // Counts the pixels of one row only, so any padding between rows is neither read nor written.
  const size_t bytes = copy ? static_cast<size_t>(image->width * image->bytesPerPixel) : 0;
  for (int32_t y = first; y <= last; ++y) {
    const uint8_t* row = image->PixelAddress(0, y);
    span(row, out->row(y), out->width);
    // The row just read is still in cache: its copy costs no second pass over memory.
    if (copy) std::memcpy(copy->RawPixelAddress(0, y), row, bytes);
  }
}

// Scales to 0..255 and truncates, so 0.5 gives 127.5 and bin 127. NaN fails the first test and
// lands in bin 0. Both ends are clamped before the cast, because converting an out-of-range float
// to an integer is undefined.
int32_t HistogramBin(float v) {
  const float x = v * 255.0f;
  if (!(x > 0.0f)) return 0;
  if (x >= 255.0f) return 255;
  return static_cast<int32_t>(x);
}

} // namespace

namespace {

void CheckCopy(const PLImage& image, const PLImage* copy) {
  // Rows are copied as raw bytes of the image's row length, so size and layout must match exactly.
  // A null copy passes.
  if (copy && (!copy->pixels || copy->width != image.width || copy->height != image.height ||
               copy->channels != image.channels || copy->pixelType != image.pixelType))
    PLThrow(kPLErrInvalid);
}

struct LuminanceSource {
  const PLImage* image;
  SpanFn span;
  const PLImage* copy;
  size_t bytes;
  int64_t width;
};

// A row of the luminance for the resize, the row's copy taken while the row is in cache.
void FillLuminanceRow(const void* context, int32_t y, float* out, bool once) {
  const LuminanceSource& source = *static_cast<const LuminanceSource*>(context);
  const uint8_t* row = source.image->PixelAddress(0, y);
  // The resizer passes a null out for a row that no remaining output of its chunk reads; such a
  // row is still handed over for its copy.
  if (out) source.span(row, out, source.width);
  // Neighbouring chunks may both convert a row their windows share, but once is set for just one
  // of them, so two threads do not write the same copy row.
  if (once && source.copy) std::memcpy(source.copy->RawPixelAddress(0, y), row, source.bytes);
}

} // namespace

int32_t resizeLuminance(PLImage& image, QV_FloatImage& dst, int32_t kind, float blur,
                        QV_PlaneResizer& resizer, PLImage* copy) {
  const SpanFn span = PrepareImage(image);
  CheckCopy(image, copy);
  // Lives on this stack frame and is reached through rows.context, so it must outlast the resize
  // call below.
  const LuminanceSource source{&image, span, copy,
                               copy ? static_cast<size_t>(image.width * image.bytesPerPixel) : 0,
                               image.width};
  QV_PlaneRowSource rows;
  rows.width = static_cast<int32_t>(image.width);
  rows.height = static_cast<int32_t>(image.height);
  rows.fill = &FillLuminanceRow;
  rows.context = &source;
  return resizer.resize(rows, dst, kind, blur);
}

void convertToLuminancePlain(PLImage& image, QV_FloatImage& out, PLImage* copy) {
  const SpanFn span = PrepareImage(image);
  const int32_t w = static_cast<int32_t>(image.width), h = static_cast<int32_t>(image.height);
  // Checked before ensureSize, so a refused copy leaves out untouched.
  CheckCopy(image, copy);
  // Sizing happens before the threads start; they then write separate rows of fixed storage.
  out.ensureSize(w, h, true);
  ParallelForRows(ThreadCountForRows(h), h, &LuminanceRows, static_cast<const PLImage*>(&image),
                  &out, span, static_cast<const PLImage*>(copy));
}

namespace {

void ThresholdLuminance(QV_FloatImage& out) {
  const int64_t n = out.pixelCount();
  // The root spreads dark values over more bins: 0.01 would fall in bin 2, its root 0.1 falls in
  // bin 25. The level must be computed after this loop to be comparable with the stored values.
  for (int64_t i = 0; i < n; ++i) out.data[i] = std::sqrt(out.data[i]);
  const float level = histogramBalanceLevel(out);
  // A level of 0 turns the whole plane to 1. An all-zero plane does this, because the upper cursor
  // walks down to bin 0.
  for (int64_t i = 0; i < n; ++i) out.data[i] = out.data[i] < level ? 0.0f : 1.0f;
}

} // namespace

void convertToLuminanceThresholded(PLImage& image, QV_FloatImage& out) {
  convertToLuminancePlain(image, out);
  ThresholdLuminance(out);
}

void convertToLuminance(PLImage& image, QV_FloatImage& out, bool thresholded, PLImage* copy) {
  convertToLuminancePlain(image, out, copy);
  if (thresholded) ThresholdLuminance(out);
}

void convertRegionToLuminance(PLImage& image, QV_FloatImage& out, int32_t x0, int32_t y0,
                              int32_t x1, int32_t y1) {
  const SpanFn span = PrepareImage(image);
  // Out's first sample corresponds to the clipped corner, not to (x0, y0): columns -5..3 become
  // 0..3 and fill the first four samples of each row.
  const int64_t cx0 = std::max<int64_t>(x0, 0), cy0 = std::max<int64_t>(y0, 0);
  const int64_t cx1 = std::min<int64_t>(x1, image.width - 1);
  const int64_t cy1 = std::min<int64_t>(y1, image.height - 1);
  // Returns before out is examined, so an empty region is accepted even when out has no storage.
  if (cx1 < cx0 || cy1 < cy0) return;
  if (!out.data || cx1 - cx0 + 1 > out.width || cy1 - cy0 + 1 > out.height) PLThrow(kPLErrInvalid);
  for (int64_t y = cy0; y <= cy1; ++y)
    span(image.PixelAddress(cx0, y), out.row(static_cast<int32_t>(y - cy0)), cx1 - cx0 + 1);
}

float histogramBalanceLevel(const QV_FloatImage& image) {
  int64_t h[256] = {};
  const int64_t n = image.data ? image.pixelCount() : 0;
  for (int64_t i = 0; i < n; ++i) ++h[HistogramBin(image.data[i])];
  int32_t lo = 0, hi = 255;
  int64_t lower = h[0], upper = h[255];
  bool upperTurn = true;
  // Each pass moves one cursor by one bin, so the loop ends after 255 moves. With 100 samples in
  // bin 0 and 100 in bin 255 the sums stay equal, the upper cursor moves 128 times and the lower
  // 127, and they meet at bin 127. A plane without data takes the same path.
  while (lo != hi) {
    // Equal sums alternate, so that two equal populations meet between them rather than at one
    // end.
    const bool moveUpper = upper < lower || (upper == lower && upperTurn);
    // Flipped only after moveUpper has used the old value; flipping first would give the lower
    // cursor the first tie.
    if (upper == lower) upperTurn = !upperTurn;
    if (moveUpper)
      upper += h[--hi];
    else
      lower += h[++lo];
  }
  return static_cast<float>(lo) / 255.0f;
}
