/*
 * Resamples an image to another size by bilinear sampling while converting its pixel type and
 * value range, one destination row at a time. The CPU entry validates both images, works out the
 * step between samples into a shared read-only job, and turns the run-time pixel types, channel
 * count and edge mode into one instantiated row loop. ParallelForRows hands ranges of destination
 * rows to that loop. For each row it fixes the source rows once, then blends, scales and stores
 * pixel by pixel.
 */
#include "ResampleScale.h"
#include "image/pixels/ImageLayout.h"

#include <type_traits>

#include "Samplers.h"
#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"

int32_t gOpenCLModeReSampleAndScale = 0;

namespace {

// k is set only when the two maximum values differ and otherwise stays 0, so a row loop may use it
// only under that same test.
struct ResampleJob {
  const PLImage* dst;
  const PLImage* src;
  float sx, sy, k;
};

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined. NaN fails v >= 0 and is stored as 0. Float destinations skip rounding and clamping,
// so values above the maximum survive.
template <class D> inline D StoreValue(float v) {
  if constexpr (std::is_same_v<D, float>) {
    return v;
  } else {
    constexpr float top = kPLMaxOf<D>;
    v = v + 0.5f;
    v = v >= 0.0f ? v : 0.0f;
    v = v <= top ? v : top;
    return static_cast<D>(static_cast<int32_t>(v));
  }
}

// One destination row's source rows: what the samplers compute from y, done once per row.
template <class S, int C, PLEdgeMode Mode> struct RowSource {
  RowSource(const PLImage* src, float y) : image(src) {
    if constexpr (Mode == kPLEdgeBounded) {
      int64_t by;
      plsample::ClampAxis(y, src->height, &by, &fy);
      top = src->RawPixelAddress(0, by);
      // A source one row high has no row below: a step of 0 makes the lower taps read the same
      // row.
      down = src->height > 1 ? src->rowStep : 0;
    } else {
      const int64_t y0 = plsample::LatLongIndex(y, src->height);
      fy = y - static_cast<float>(y0);
      top = src->RawPixelAddress(0, y0);
      // Past the last row lies the pole, so the lower taps read the last row again, and At turns
      // them half way round. With height 4, y0 = 3 sets pole and y0 = 2 does not.
      pole = y0 + 1 > src->height - 1;
      bottom = pole ? src->RawPixelAddress(0, src->height - 1) : src->RawPixelAddress(0, y0 + 1);
    }
  }
  // The same blend as SampleBilinearClamp / SampleBilinearLatLong at (x, y).
  PLVec4 At(float x) const {
    const int64_t bpp = image->bytesPerPixel;
    if constexpr (Mode == kPLEdgeBounded) {
      int64_t bx;
      float fx;
      plsample::ClampAxis(x, image->width, &bx, &fx);
      const uint8_t* tl = top + bx * bpp;
      const int64_t right = image->width > 1 ? bpp : 0;
      return plsample::Blend<S, C>(tl, tl + right, tl + down, tl + down + right, fx, fy);
    } else {
      const int64_t w = image->width;
      const int64_t x0 = plsample::LatLongIndex(x, w);
      const float fx = x - static_cast<float>(x0);
      const int64_t x1 = x0 + 1 > w - 1 ? 0 : x0 + 1;
      // Columns wrap, and across the pole the neighbour lies on the opposite meridian. With w = 8
      // and x0 = 7, x1 is 0; at the pole b0 = (7 + 4) % 8 = 3 and b1 = 4.
      const int64_t b0 = pole ? (x0 + w / 2) % w : x0, b1 = pole ? (x1 + w / 2) % w : x1;
      return plsample::Blend<S, C>(top + x0 * bpp, top + x1 * bpp, bottom + b0 * bpp,
                                   bottom + b1 * bpp, fx, fy);
    }
  }
  const PLImage* image;
  const uint8_t* top = nullptr;
  const uint8_t* bottom = nullptr;
  // Byte step to the lower row, used in bounded mode only; lat-long mode uses bottom instead.
  int64_t down = 0;
  float fy = 0.0f;
  bool pole = false;
};

// Destination rows first .. last. Two copies of the loop: with and without the value scale.
template <class D, class S, int C, PLEdgeMode Mode>
void ReSampleAndScaleRows(const ResampleJob& job, int32_t first, int32_t last) {
  const int64_t width = job.dst->width;
  auto rows = [&](auto scaled) {
    for (int32_t i = first; i <= last; ++i) {
      D* out = reinterpret_cast<D*>(job.dst->PixelAddress(0, i));
      // The position is computed from i, not accumulated, so a row comes out the same however the
      // rows are split between threads.
      const RowSource<S, C, Mode> source(job.src, static_cast<float>(i) * job.sy);
      for (int64_t j = 0; j < width; ++j, out += C) {
        PLVec4 v = source.At(static_cast<float>(j) * job.sx);
        if constexpr (decltype(scaled)::value)
          for (int c = 0; c < 4; ++c) v.v[c] = v.v[c] * job.k;
        for (int c = 0; c < C; ++c) out[c] = StoreValue<D>(v.v[c]);
      }
    }
  };
  if (job.dst->maxValue != job.src->maxValue)
    rows(std::true_type{});
  else
    rows(std::false_type{});
}

using RowsFn = void (*)(const ResampleJob&, int32_t, int32_t);

// The three pickers each fix one more template argument; a null from any level travels up to the
// caller, which then writes nothing.
template <class D, int C, PLEdgeMode Mode> RowsFn PickSource(int32_t srcType) {
  switch (srcType) {
  case kPLPixel8: return &ReSampleAndScaleRows<D, uint8_t, C, Mode>;
  case kPLPixel16: return &ReSampleAndScaleRows<D, uint16_t, C, Mode>;
  case kPLPixelFloat: return &ReSampleAndScaleRows<D, float, C, Mode>;
  default: return nullptr;
  }
}

template <class D, PLEdgeMode Mode> RowsFn PickChannels(int32_t channels, int32_t srcType) {
  switch (channels) {
  case 1: return PickSource<D, 1, Mode>(srcType);
  case 2: return PickSource<D, 2, Mode>(srcType);
  case 3: return PickSource<D, 3, Mode>(srcType);
  case 4: return PickSource<D, 4, Mode>(srcType);
  default: return nullptr;
  }
}

template <PLEdgeMode Mode>
RowsFn PickDestination(int32_t dstType, int32_t channels, int32_t srcType) {
  switch (dstType) {
  case kPLPixel8: return PickChannels<uint8_t, Mode>(channels, srcType);
  case kPLPixel16: return PickChannels<uint16_t, Mode>(channels, srcType);
  case kPLPixelFloat: return PickChannels<float, Mode>(channels, srcType);
  default: return nullptr;
  }
}

} // namespace

void PLReSampleAndScaleCPU(PLImage* dst, PLImage* src, int32_t mode) {
  if (!dst || !src || dst == src) PLThrow(kPLErrInvalid);
  dst->MoveToCPU(false);
  src->MoveToCPU(true);
  if (dst->channels != src->channels) PLThrow(kPLErrInvalid);
  // An empty destination returns before the source is checked for pixels, and keeps the divisions
  // by its size below away from zero.
  if (dst->width < 1 || dst->height < 1) return;
  if (src->width < 1 || src->height < 1 || !src->pixels || !dst->pixels) PLThrow(kPLErrInvalid);
  // Rows are written while others are still being read, so shared memory would feed finished
  // output back in as source.
  if (PLImagesShareMemory(dst, src)) PLThrow(kPLErrInvalid);

  ResampleJob job{dst, src, 0.0f, 0.0f, 0.0f};
  RowsFn rows = nullptr;
  if (mode == kPLEdgeBounded) {
    // A destination one pixel wide (or high) samples the first source column (row).
    job.sx = dst->width > 1
                 ? (static_cast<float>(src->width) - 1) / static_cast<float>(dst->width - 1)
                 : 0.0f;
    job.sy = dst->height > 1
                 ? (static_cast<float>(src->height) - 1) / static_cast<float>(dst->height - 1)
                 : 0.0f;
    rows = PickDestination<kPLEdgeBounded>(dst->pixelType, dst->channels, src->pixelType);
  } else if (mode == kPLEdgeLatLong) {
    // With 4 source and 8 destination columns sx is 0.5; the last column samples 3.5, halfway
    // between column 3 and the wrapped column 0.
    job.sx = static_cast<float>(src->width) / static_cast<float>(dst->width);
    job.sy = static_cast<float>(src->height) / static_cast<float>(dst->height);
    rows = PickDestination<kPLEdgeLatLong>(dst->pixelType, dst->channels, src->pixelType);
  }
  if (!rows) return;
  if (dst->maxValue != src->maxValue) job.k = dst->maxValue / src->maxValue;

  const int32_t height = static_cast<int32_t>(dst->height);
  const ResampleJob* jp = &job;
  // Row ranges are inclusive at both ends. The workers only read the job, which lives on this
  // stack frame, so they must finish before the call returns.
  ParallelForRows(
      ThreadCountForRows(height), height,
      [rows](int32_t, bool, int32_t first, int32_t last, const ResampleJob* j) {
        rows(*j, first, last);
      },
      jp);
}

void PLReSampleAndScale(PLImage* dst, PLImage* src, int32_t mode) {
  Dispatch(
      gOpenCLModeReSampleAndScale, [&] { PLReSampleAndScaleCPU(dst, src, mode); },
      [&] { PLReSampleAndScaleOCL(dst, src, mode); });
}
