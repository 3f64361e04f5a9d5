#include "features/projection/ProjectiveWarp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "features/projection/WarpGeometry.h"
#include "features/projection/WarpSamplers.h"
#include "image/ImageAPI.h"
#include "image/OpenCL/qvBuffer.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/ResizeKernels.h"
#include "image/pixels/ImageLayout.h"

using resize_detail::BorderWeights;
using resize_detail::TapTable;

namespace {

// Pixels within this distance of an edge line of the warped image are anti-aliased.
constexpr float kEdgeBand = 3.0f;
constexpr int32_t kMaxMode = 8;

using ResamplerArray = std::unique_ptr<Resampler[]>;

ResamplerArray MakeResamplers(int32_t n) {
  return ResamplerArray(new Resampler[static_cast<size_t>(n)]); // PLErr 1 when it cannot
}

bool FitsInt32(int64_t v) { return v >= 0 && v <= INT32_MAX; }

// An image with pixels the resize's row converters can read and write.
bool Usable(const PLImage& image) {
  return image.pixels && image.width > 0 && image.height > 0 && FitsInt32(image.width) &&
         FitsInt32(image.height);
}

float Clamp01(double v) { return static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v)); }

// The part of the first and last rows and columns of the rectangle that the scaled source
// covers, for the sides on which it ends inside the destination.
BorderWeights CoverWeights(const Resampler& r, int32_t srcW, int32_t srcH) {
  const double x0 = r.destinationOffsetX, y0 = r.destinationOffsetY;
  const double x1 = x0 + r.destinationWidth, y1 = y0 + r.destinationHeight;
  const double left = r.translationX, top = r.translationY;
  const double right = static_cast<double>(srcW) * r.horizontalScale + left;
  const double bottom = static_cast<double>(srcH) * r.verticalScale + top;
  BorderWeights w;
  if (r.edgeLeft) w.left = Clamp01(x0 + 1.0 - left);
  if (r.edgeTop) w.top = Clamp01(y0 + 1.0 - top);
  if (r.edgeRight) w.right = Clamp01(right - (x1 - 1.0));
  if (r.edgeBottom) w.bottom = Clamp01(bottom - (y1 - 1.0));
  return w;
}

void ClearRowsOutside(int32_t, bool, int32_t first, int32_t last, PLImage* image,
                      const WarpRect* rect) {
  const int64_t bpp = image->bytesPerPixel;
  for (int32_t y = first; y <= last; ++y) {
    uint8_t* row = image->PixelAddress(0, y);
    if (y < rect->y0 || y >= rect->y1) {
      std::memset(row, 0, static_cast<size_t>(image->width * bpp));
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(rect->x0 * bpp));
    std::memset(row + rect->x1 * bpp, 0, static_cast<size_t>((image->width - rect->x1) * bpp));
  }
}

// The clearing a warp was asked for. Where the warp draws, it writes every pixel of its
// rectangle, so only the rest is zeroed (rows on the pool); on every other way out the whole
// image is.
class PendingClear {
public:
  PendingClear(PLImage& image, bool clear) : image_(image), pending_(clear) {}
  ~PendingClear() {
    if (!pending_) return;
    try {
      PLClearImage(&image_, false);
    } catch (PLErr) {
    }
  }
  PendingClear(const PendingClear&) = delete;
  PendingClear& operator=(const PendingClear&) = delete;

  void outside(const WarpRect& rect) {
    if (!pending_) return;
    image_.MoveToCPU(false);
    const int32_t rows = static_cast<int32_t>(image_.height);
    ParallelForRows(ThreadCountForRows(rows), rows, &ClearRowsOutside, &image_, &rect);
    pending_ = false;
  }

private:
  PLImage& image_;
  bool pending_;
};

// The body of the separable road (weighted borders, optional clearing) and of the pre-scale.
int32_t ResampleSeparable(PLImage& src, PLImage& dst, float sx, float sy, float tx, float ty,
                          int32_t kind, float blur, bool forceFilter, bool preScale, bool clear) {
  if (!FitsInt32(src.width) || !FitsInt32(src.height) || !FitsInt32(dst.width) ||
      !FitsInt32(dst.height))
    return kPLErrInvalid;
  const int32_t srcW = static_cast<int32_t>(src.width), srcH = static_cast<int32_t>(src.height);
  const int32_t dstW = static_cast<int32_t>(dst.width), dstH = static_cast<int32_t>(dst.height);
  PendingClear pending(dst, clear); // also when the source lies wholly off the destination
  const WarpRect rect = ScaledSourceRect(sx, sy, tx, ty, srcW, srcH, dstW, dstH);
  if (rect.height() < 1) return 0;
  const int32_t threads = ThreadCountForRows(rect.height());
  ResamplerArray states = MakeResamplers(threads);
  if (!Usable(src) || !Usable(dst)) return kPLErrIncompatible;
  if (!(sx != 0.0f && sy != 0.0f) || !std::isfinite(sx) || !std::isfinite(sy) ||
      !std::isfinite(tx) || !std::isfinite(ty))
    return kPLErrInvalid;
  // The pre-scale fills its whole copy (the warp samples all of it); a destination rectangle
  // too small for the filter is left alone.
  const float tooSmall = FilterSupport(kind) * blur * 2.0f + 1.0f;
  if (!preScale && (static_cast<float>(rect.width() + 1) <= tooSmall ||
                    static_cast<float>(rect.height() + 1) <= tooSmall))
    return 0;
  for (int32_t t = 0; t < threads; ++t) {
    const int32_t r =
        preScale ? states[t].setupPreScale(srcW, srcH, dstW, dstH, sx, sy, kind, blur)
                 : states[t].setupScaleOffset(srcW, srcH, dstW, dstH, sx, sy, tx, ty, kind, blur);
    if (r != 0) return kPLErrMemory;
  }
  if (sx == 1.0f && sy == 1.0f && tx == 0.0f && ty == 0.0f && blur == 1.0f && !forceFilter) {
    pending.outside(rect);
    resize_detail::CopyRectRows(src, dst, states.get(), threads, rect.height());
    return 0;
  }
  const Resampler& first = states[0];
  const float inverseX = 1.0f / sx, inverseY = 1.0f / sy;
  TapTable columns, rows;
  columns.Build(rect.width(), srcW, sx, (inverseX > 1.0f ? inverseX : 1.0f) * blur, kind,
                first.horizontalOffset);
  rows.Build(rect.height(), srcH, sy, (inverseY > 1.0f ? inverseY : 1.0f) * blur, kind,
             first.verticalOffset);
  const BorderWeights border = CoverWeights(first, srcW, srcH);
  pending.outside(rect);
  resize_detail::ResampleRectRows(src, dst, states.get(), threads, rect.height(), columns, rows,
                                  preScale ? nullptr : &border);
  return 0;
}

using warp_detail::F4View;

struct WarpJob {
  const PLImage* sampled; // the pre-scaled float RGBA copy (or the source when it is one)
  PLImage* work;
  Resampler* states;
  const warp_detail::QuadEdges* edges;
};

// (x, y, 1) through the matrix narrowed to floats, then x' scale / w: the single-precision
// arithmetic of Transform3x3::applyToPoint (a point at infinity gives NaN).
inline void MapPoint(const float* f, float x, float y, float scale, float& u, float& v) {
  const float w = (x * f[2] + y * f[5]) + f[8];
  if (w == 0.0f) {
    u = v = NAN;
    return;
  }
  u = ((x * f[0] + y * f[3]) + f[6]) * scale / w;
  v = ((x * f[1] + y * f[4]) + f[7]) * scale / w;
}

// The mean of 16 sub-samples over the pixel's area, each neighbour outside the copy counting 0:
// the rows of sub-samples in turn, each mapped as MapPoint does, four at a time.
WarpFloat4 WarpEdgeSample(const F4View& image, const float* f, float m, float x, float y) {
  typedef float V4 __attribute__((vector_size(16)));
  const V4 xs = V4{0.0f, 0.25f, 0.5f, 0.75f} + x;
  WarpFloat4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  for (float d : {0.0f, 0.25f, 0.5f, 0.75f}) {
    const float yd = y + d;
    const float yx = yd * f[3], yy = yd * f[4], yw = yd * f[5];
    const V4 w = (xs * f[2] + yw) + f[8];
    const V4 u = ((xs * f[0] + yx) + f[6]) * m / w;
    const V4 v = ((xs * f[1] + yy) + f[7]) * m / w;
    for (int e = 0; e < 4; ++e)
      sum = sum + (w[e] == 0.0f ? WarpFloat4{0.0f, 0.0f, 0.0f, 0.0f}
                                : warp_detail::BilinearZero(image, u[e], v[e]));
  }
  return sum * 0.0625f;
}

// Maps the row's pixels (x0 + i, y) through the inverse with the pre-scale factor into u and
// v as MapPoint does, four pixels at a time (where w is 0 the vector form gives infinities
// instead of NaN: no bounds test passes either).
void MapRow(const float* f, float scale, int32_t x0, float y, int32_t width, float* u, float* v) {
  typedef float V4 __attribute__((vector_size(16)));
  const float yx = y * f[3], yy = y * f[4], yw = y * f[5];
  const V4 step = {0.0f, 1.0f, 2.0f, 3.0f};
  int32_t i = 0;
  for (; i + 4 <= width; i += 4) {
    const V4 x = static_cast<float>(x0 + i) + step;
    const V4 w = (x * f[2] + yw) + f[8];
    const V4 mu = ((x * f[0] + yx) + f[6]) * scale / w;
    const V4 mv = ((x * f[1] + yy) + f[7]) * scale / w;
    std::memcpy(u + i, &mu, sizeof(mu));
    std::memcpy(v + i, &mv, sizeof(mv));
  }
  for (; i < width; ++i) MapPoint(f, static_cast<float>(x0 + i), y, scale, u[i], v[i]);
}

// Marks the pixels of row y within the edge band: only where an edge line may be near (an
// interval per line, found in double and widened by a pixel) is the exact test made.
void MarkEdgeBand(const warp_detail::QuadEdges& edges, int32_t x0, int32_t y, int32_t width,
                  uint8_t* nearEdge) {
  std::fill(nearEdge, nearEdge + width, uint8_t{0});
  for (int k = 0; k < edges.count; ++k) {
    // cross(x) = a - ey x; the line may be near where |cross| <= farther.
    const double a =
        edges.ex[k] * (static_cast<double>(y) - edges.ay[k]) + edges.ey[k] * edges.ax[k];
    double lo, hi;
    if (edges.ey[k] == 0.0) {
      if (std::fabs(a) > edges.farther[k]) continue;
      lo = x0;
      hi = static_cast<double>(x0) + width - 1;
    } else {
      lo = (a - edges.farther[k]) / edges.ey[k];
      hi = (a + edges.farther[k]) / edges.ey[k];
      if (lo > hi) std::swap(lo, hi);
    }
    const double first = std::max(std::floor(lo) - 1.0, static_cast<double>(x0));
    const double last = std::min(std::ceil(hi) + 1.0, static_cast<double>(x0) + width - 1);
    for (int64_t x = static_cast<int64_t>(first); x <= static_cast<int64_t>(last); ++x)
      nearEdge[x - x0] |= edges.closerThanLimit(static_cast<double>(x), y);
  }
}

// Rows [first, last] of the rectangle: each destination pixel mapped back through the inverse
// (scaled into the pre-scaled copy) and sampled; pixels near an edge line of the warped image
// take the edge sample when edgeSamples is set.
template <WarpFloat4 (*Sample)(const F4View&, float, float), bool edgeSamples>
void WarpRows(int32_t threadIndex, bool, int32_t first, int32_t last, const WarpJob* job) {
  Resampler& r = job->states[threadIndex];
  const F4View image(*job->sampled);
  PLImage& work = *job->work;
  const int32_t width = r.destinationWidth;
  const float bx = static_cast<float>(r.sourceBounds.x1);
  const float by = static_cast<float>(r.sourceBounds.y1);
  const WarpFloat4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  float f[9];
  for (int k = 0; k < 9; ++k) f[k] = static_cast<float>(r.transform.m[k]);
  float* u = r.mappedLine.data;
  float* v = u + width;
  uint8_t* nearEdge = reinterpret_cast<uint8_t*>(r.edgeLine.data);
  const bool inPlace = work.pixelType == kPLPixelFloat && work.channels == 4;
  for (int32_t row = first; row <= last; ++row) {
    const int32_t y = r.destinationOffsetY + row;
    const float fy = static_cast<float>(y);
    MapRow(f, r.preScale, r.destinationOffsetX, fy, width, u, v);
    if (edgeSamples) MarkEdgeBand(*job->edges, r.destinationOffsetX, y, width, nearEdge);
    float* out = inPlace ? reinterpret_cast<float*>(work.PixelAddress(r.destinationOffsetX, y))
                         : r.outputLine.data;
    for (int32_t i = 0; i < width; ++i) {
      WarpFloat4 pixel;
      if (edgeSamples && nearEdge[i])
        pixel =
            WarpEdgeSample(image, f, r.preScale, static_cast<float>(r.destinationOffsetX + i), fy);
      else if (u[i] >= 0.0f && u[i] < bx && v[i] >= 0.0f && v[i] < by)
        pixel = Sample(image, u[i], v[i]);
      else
        pixel = zero;
      std::memcpy(out + 4 * static_cast<int64_t>(i), &pixel, sizeof(pixel)); // rows: 4-byte aligned
    }
    if (!inPlace) WriteFloat4ToRow(r.outputLine, work, r.destinationOffsetX, y);
  }
}

using WarpRowFn = void (*)(int32_t, bool, int32_t, int32_t, const WarpJob*);

WarpRowFn RowWorkerOfType(int32_t type) {
  // Interior positions lie inside the copy, so the bilinear sampler needs no clamping there.
  switch (type) {
  case kPLFilterBox: return &WarpRows<&warp_detail::Nearest, false>;
  case kPLFilterTriangle: return &WarpRows<&warp_detail::BilinearInside, true>;
  case kPLFilterCatmullRom:
  case kPLFilterMitchell:
  case kPLFilterGaussian: return &WarpRows<&warp_detail::CubicConvolution<-375>, true>;
  case kPLFilterCatmullRomSigned:
  case kPLFilterLanczos3: return &WarpRows<&warp_detail::CubicConvolution<-500>, true>;
  default: return nullptr; // no sampler: nothing is drawn
  }
}

// The float RGBA copy the general road samples, with its own storage.
struct PreScaledImage {
  ~PreScaledImage() { QVMemFree(storage); }
  void* storage = nullptr;
  PLImage image;
};

// True when every corner of the source has w of one sign: the warped source then lies wholly
// on one side of the horizon of the transform.
bool CornersInFront(const Transform3x3& t, double w, double h) {
  const double xs[4] = {0.0, w, w, 0.0}, ys[4] = {0.0, 0.0, h, h};
  int positive = 0, negative = 0;
  for (int k = 0; k < 4; ++k) {
    const double d = xs[k] * t.m[2] + ys[k] * t.m[5] + t.m[8];
    positive += d > 0.0;
    negative += d < 0.0;
  }
  return positive == 4 || negative == 4;
}

// The general road, clearing what the caller asked to clear.
int32_t WarpGeneral(PLImage& src, PLImage& dst, const Transform3x3& transform,
                    const Transform3x3& inverse, float m, int32_t mode, int32_t type, float blur,
                    bool forceFilter, bool clear) {
  PendingClear pending(dst, clear);
  try {
    const WarpRect whole{0, 0, static_cast<int32_t>(src.width), static_cast<int32_t>(src.height)};
    const WarpQuad quad = MapRectCorners(whole, transform);
    WarpRect rect = QuadBoundingRect(quad, kEdgeBand, kEdgeBand);
    rect.x0 = std::max(rect.x0, 0);
    rect.y0 = std::max(rect.y0, 0);
    rect.x1 = static_cast<int32_t>(std::min<int64_t>(rect.x1, dst.width));
    rect.y1 = static_cast<int32_t>(std::min<int64_t>(rect.y1, dst.height));
    if (rect.height() < 1) return 0;
    const int32_t threads = ThreadCountForRows(rect.height());
    ResamplerArray states = MakeResamplers(threads);
    if (!Usable(src) || !Usable(dst)) return kPLErrIncompatible;
    // A pre-scaled copy too large to address cannot be had.
    const float fw = static_cast<float>(whole.x1) * m, fh = static_cast<float>(whole.y1) * m;
    if (!(fw < 1073741824.0f && fh < 1073741824.0f)) return kPLErrMemory;
    const int32_t scaledW = static_cast<int32_t>(fw), scaledH = static_cast<int32_t>(fh);
    if (scaledW < 1 || scaledH < 1) return kPLErrIncompatible;
    const float tooSmall = 2.0f * FilterSupport(mode) + 3.0f;
    if (static_cast<float>(rect.width() + 1) <= tooSmall ||
        static_cast<float>(rect.height() + 1) <= tooSmall)
      return 0;

    // A float RGBA source needs no copy when the pre-scale would only copy it.
    const bool sampleSource = src.pixelType == kPLPixelFloat && src.channels == 4 && m == 1.0f &&
                              blur == 1.0f && !forceFilter;
    PreScaledImage prescaled;
    if (!sampleSource) {
      const uint64_t pixels = static_cast<uint64_t>(scaledW) * static_cast<uint64_t>(scaledH);
      const bool addressable = pixels <= kQVMemMaxAlloc / 16u && scaledW <= INT32_MAX / 16;
      prescaled.storage = addressable ? QVMemTryAlloc(pixels * 16u) : nullptr;
      if (!prescaled.storage || QVSetImageData(&prescaled.image, prescaled.storage, scaledW,
                                               scaledH, scaledW * 16, 1, kPLPixelFloat) != 0)
        return kPLErrMemory;
    }
    for (int32_t t = 0; t < threads; ++t)
      if (states[t].setupWarp(whole.x1, whole.y1, rect, inverse, quad, m, type) != 0)
        return kPLErrMemory;
    if (!sampleSource) {
      const int32_t r =
          PLPreScaleForWarp(src, prescaled.image, m, m, 0.0f, 0.0f, mode, blur, forceFilter);
      if (r != 0) return r;
    }
    const WarpRowFn rows = RowWorkerOfType(type);
    if (!rows) return 0;
    warp_detail::QuadEdges edges(quad);
    edges.setLimit(kEdgeBand);
    WarpJob job{sampleSource ? &src : &prescaled.image, &dst, states.get(), &edges};
    pending.outside(rect);
    ParallelForRows(threads, rect.height(), rows, static_cast<const WarpJob*>(&job));
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

// The warp into a working image of CPU pixels the row writers handle.
int32_t WarpInto(PLImage& src, PLImage& work, const Transform3x3& transform, int32_t mode,
                 float blur, bool clear) {
  const float e = transform.minScale();
  if (transform.isScaleTranslate() && e > 0.01f) {
    if (transform.isIdentity())
      return PLResampleScaleOffset(src, work, 1.0f, 1.0f, 0.0f, 0.0f, mode, blur, false, clear);
    return PLResampleScaleOffset(src, work, static_cast<float>(transform.m[0]),
                                 static_cast<float>(transform.m[4]),
                                 static_cast<float>(transform.m[6]),
                                 static_cast<float>(transform.m[7]), mode, blur, false, clear);
  }
  const WarpRect source{0, 0, static_cast<int32_t>(src.width), static_cast<int32_t>(src.height)};
  Transform3x3 inverse;
  if (!(e >= 1e-6f) || !CornersInFront(transform, source.x1, source.y1) ||
      !QuadToRectMapping(source, MapRectCorners(source, transform), inverse)) {
    if (clear) PLClearImage(&work, false);
    return kPLErrInvalid;
  }
  float m = 1.0f;
  int32_t type = mode;
  bool forceFilter = false;
  if (e < 1.0f) {
    type = mode != 0 ? 1 : 0;
    blur = std::min(blur / e, 130.0f);
  } else if (mode == 0) {
    forceFilter = blur != 1.0f;
  } else {
    m = std::min(transform.maxScale(), 2.0f);
    forceFilter = mode == 4 || blur != 1.0f;
  }
  return WarpGeneral(src, work, transform, inverse, m, mode, type, blur, forceFilter, clear);
}

// Half-float rows to float rows and back, for a half-float destination.
void ConvertHalfRows(PLImage& halfImage, PLImage& floatImage, bool toFloat) {
  const int64_t n = halfImage.width * halfImage.channels;
  for (int64_t y = 0; y < halfImage.height; ++y) {
    uint16_t* h = reinterpret_cast<uint16_t*>(halfImage.PixelAddress(0, y));
    float* f = reinterpret_cast<float*>(floatImage.PixelAddress(0, y));
    for (int64_t k = 0; k < n; ++k) {
      if (toFloat)
        f[k] = HalfToFloatValue(h[k]);
      else
        h[k] = FloatToHalf(f[k]);
    }
  }
}

} // namespace

int32_t PLResampleScaleOffset(PLImage& src, PLImage& dst, float sx, float sy, float tx, float ty,
                              int32_t kind, float blur, bool forceFilter, bool clear) {
  try {
    return ResampleSeparable(src, dst, sx, sy, tx, ty, kind, blur, forceFilter, false, clear);
  } catch (PLErr e) {
    return e;
  }
}

int32_t PLPreScaleForWarp(PLImage& src, PLImage& dst, float sx, float sy, float tx, float ty,
                          int32_t kind, float blur, bool forceFilter) {
  if (tx != 0.0f || ty != 0.0f) return kPLErrInvalid;
  try {
    return ResampleSeparable(src, dst, sx, sy, 0.0f, 0.0f, kind, blur, forceFilter, true, false);
  } catch (PLErr e) {
    return e;
  }
}

int32_t PLWarpPerspectiveCPU(PLImage& src, PLImage& dst, const Transform3x3& transform,
                             const Transform3x3& inverse, float m, int32_t mode, int32_t type,
                             float blur, bool forceFilter) {
  // What the warp's entry checks before it comes here: a half-float destination, say, would be
  // left unwritten while the road answered success.
  if ((src.pixels && !resize_detail::ReaderFor(src)) ||
      (dst.pixels && !resize_detail::WriterFor(dst)) || PLImagesShareMemory(&src, &dst))
    return kPLErrInvalid;
  return WarpGeneral(src, dst, transform, inverse, m, mode, type, blur, forceFilter, false);
}

int32_t PLWarpPerspective(PLImage* src, PLImage* dst, const Transform3x3& transform, int32_t mode,
                          float blur, bool clear) {
  if (!src || !dst || !Usable(*src) || !Usable(*dst)) return kPLErrIncompatible;
  // A warp reads source pixels after it has written destination ones: no shared memory.
  if (mode < 0 || mode > kMaxMode || !(blur > 0.0f) || !std::isfinite(blur) ||
      !resize_detail::ReaderFor(*src) || PLImagesShareMemory(src, dst))
    return kPLErrInvalid;
  for (double v : transform.m)
    if (!std::isfinite(v)) return kPLErrInvalid;
  try {
    src->MoveToCPU(true);
    if (dst->pixelType != kPLPixelHalf) {
      if (!resize_detail::WriterFor(*dst)) return kPLErrInvalid;
      dst->MoveToCPU(false);
      return WarpInto(*src, *dst, transform, mode, blur, clear);
    }
    // Half floats are warped in float; pixels the warp leaves alone keep their values.
    dst->MoveToCPU(true);
    PLImage work(dst->width, dst->height, dst->channels, kPLPixelFloat, 0);
    if (!clear) ConvertHalfRows(*dst, work, true);
    const int32_t result = WarpInto(*src, work, transform, mode, blur, clear);
    if (result == 0 || clear) ConvertHalfRows(*dst, work, false);
    return result;
  } catch (PLErr e) {
    return e;
  }
}
