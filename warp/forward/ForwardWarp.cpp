// The forward warp's entries: the input checks, the parameter block, the working images, the
// single pass or the sub-pixel passes, and the writing of the destination and the coverage.
#include "warp/forward/ForwardWarp.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "image/OpenCL/DeviceManager.h"
#include "image/core/Dispatch.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"
#include "image/pyramids/MipMap.h"
#include "warp/forward/ForwardWarpGL.h"

int32_t gOpenCLModeForwardWarp = 0;

namespace {

int32_t Refuse() {
  std::fputs(kForwardWarpRefusal, stderr);
  return 0;
}

bool HasPixels(const PLImage* image, int64_t minimum) {
  return image->width >= minimum && image->height >= minimum && image->pixels != nullptr;
}

bool SameSize(const PLImage* a, const PLImage* b) {
  return a->width == b->width && a->height == b->height;
}

bool IsByteChannel(const PLImage* image) {
  return image->pixelType == kPLPixel8 && image->channels == 1;
}

// The inputs the warp accepts. Sizes under 2 x 2 are refused because the vertex and level rules
// divide by a size minus one and the samplers read a pixel beside the one they address; a
// half-float image because no row worker draws it; a factor outside 1..4 because only those have
// reductions; a spacing below 1 because the scan would not advance.
bool Accepted(const PLImage* destination, const PLImage* source, const PLImage* flow,
              int32_t factor, float amount, int32_t meshSpacing, const PLImage* coverage,
              const PLImage* mask) {
  if (!destination || !source || !flow) return false;
  const int32_t type = source->pixelType;
  if (destination->pixelType != type || source->channels != 4 || destination->channels != 4)
    return false;
  if (type != kPLPixel8 && type != kPLPixel16 && type != kPLPixelFloat) return false;
  if (flow->pixelType != kPLPixelFloat || flow->channels != 2) return false;
  if (!HasPixels(source, 2) || !HasPixels(destination, 2) || !HasPixels(flow, 2)) return false;
  if (!SameSize(source, destination)) return false;
  if (factor < 1 || factor > 4 || meshSpacing < 1 || !std::isfinite(amount)) return false;
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max() / 4;
  if (destination->width > kLimit || destination->height > kLimit || flow->width > kLimit ||
      flow->height > kLimit)
    return false;
  if (coverage &&
      (!SameSize(coverage, destination) || !IsByteChannel(coverage) || !HasPixels(coverage, 1)))
    return false;
  if (mask && (!SameSize(mask, source) || !IsByteChannel(mask) || !HasPixels(mask, 1)))
    return false;
  return true;
}

// An image of the warp's own, allocated without throwing and then checked, so that a failure is
// thrown as its code with everything made so far released by its owner.
std::unique_ptr<PLImage> NewWarpImage(int64_t width, int64_t height, int32_t channels, int32_t type,
                                      int32_t bottomUp) {
  std::unique_ptr<PLImage> image(new PLImage(0, width, height, channels, type, bottomUp));
  image->ThrowIfFailed();
  return image;
}

// True when the pixel memory of a and b overlaps.
bool SharesMemory(const PLImage* a, const PLImage* b) {
  const auto end = [](const PLImage* i) {
    return i->pixels + (i->height - 1) * static_cast<int64_t>(i->rowBytes) +
           i->width * static_cast<int64_t>(i->bytesPerPixel);
  };
  return a->pixels < end(b) && b->pixels < end(a);
}

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

void ClearForPass(PLImage* working, PLImage* count) {
  Check(working->ZeroImage());
  Check(count->ZeroImage());
  working->MoveToCPU(true);
  count->MoveToCPU(true);
}

// The CPU redo of a warp the GPU path could not draw: copies of the images in types the CPU path
// draws (float for half), warped, then copied back. The destination is written only when the
// warp ran.
int32_t RedoOnCPU(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                  int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                  int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                  QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                  int32_t warpType, PLImage* mask) {
  auto drawable = [](int32_t type) { return type == kPLPixelHalf ? kPLPixelFloat : type; };
  auto d = NewWarpImage(destination->width, destination->height, destination->channels,
                        drawable(destination->pixelType), 0);
  auto s =
      NewWarpImage(source->width, source->height, source->channels, drawable(source->pixelType), 0);
  Check(s->RectCopy(0, 0, source, 0, 0, source->width, source->height));
  bool useMipMap;
  float levelBias;
  ForwardWarpMipMapOfType(warpType, &useMipMap, &levelBias);
  const int32_t drawn = ForwardWarpRender(
      d.get(), s.get(), flow, blendMode, factor, amount, meshSpacing, xDirection, yDirection,
      lineAxis, bilinear, progress, coverage, atFactorSize, useMipMap, levelBias, mask, false);
  // The redo answers as the CPU path does: 1 after drawing, 0 after refusing the inputs.
  if (drawn == 1) Check(destination->RectCopy(0, 0, d.get(), 0, 0, d->width, d->height));
  return drawn;
}

} // namespace

void ForwardWarpMipMapOfType(int32_t warpType, bool* useMipMap, float* levelBias) {
  *useMipMap = warpType == 2 || warpType == 3;
  *levelBias = warpType == 2 ? -0.5f : 0.0f;
}

namespace {

// The largest float not above 1e-4 (as a double): a float's magnitude exceeds 1e-4 exactly when
// it exceeds this one, so the test needs no conversion to double.
float NearZeroLimit() {
  float t = static_cast<float>(1e-4);
  if (static_cast<double>(t) > 1e-4) t = std::nextafter(t, 0.0f);
  return t;
}

// True when some value of row y (both components of every pixel) has a magnitude above limit.
// The caller has tested the flow's memory once.
bool RowHasLargeVector(const PLImage* flow, int64_t y, float limit) {
  const float* row = reinterpret_cast<const float*>(flow->RawPixelAddress(0, y));
  const int64_t n = 2 * flow->width;
  int64_t i = 0;
#ifdef PL_HAVE_SSE2
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 bound = _mm_set1_ps(limit);
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_and_ps(_mm_loadu_ps(row + i), magnitude);
    const __m128 b = _mm_and_ps(_mm_loadu_ps(row + i + 4), magnitude);
    // NaN compares false: it does not count as large.
    if (_mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(a, bound), _mm_cmpgt_ps(b, bound))) != 0)
      return true;
  }
#endif
  for (; i < n; ++i)
    if (std::fabs(row[i]) > limit) return true;
  return false;
}

} // namespace

bool IsFlowNearZero(const PLImage* flow) { return IsFlowWithin(flow, NearZeroLimit()); }

bool IsFlowWithin(const PLImage* flow, float limit) {
  if (flow->height < 1) return true;
  if (flow->CPUAccessStale()) PLImage::WarnCPUAccess();
  // A flow that moves anything usually shows it in its first row: no threads for that.
  if (RowHasLargeVector(flow, 0, limit)) return false;
  // Otherwise the rest is read on the pool, every band stopping once any has found a vector.
  std::atomic<bool> large{false};
  plpix::ForRowBands(flow->height - 1, [&](int32_t first, int32_t last) {
    for (int64_t y = first + 1; y <= last + 1; ++y) {
      if (large.load(std::memory_order_relaxed)) return;
      if (RowHasLargeVector(flow, y, limit)) {
        large.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !large.load();
}

int32_t ImageForwardWarp(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                         int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                         int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                         QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                         int32_t warpType, PLImage* mask, bool wrap360) {
  if (!destination || !source || !flow) return Refuse();
  auto cpu = [&] {
    return ImageForwardWarpCPU(destination, source, flow, blendMode, factor, amount, meshSpacing,
                               xDirection, yDirection, lineAxis, bilinear, progress, coverage,
                               atFactorSize, warpType, mask, wrap360);
  };
  // The GPU form draws through OpenGL and has no 360-degree wrap: without a context shared with
  // the device, or with the wrap, the mode is not asked.
  const ComputeDevice* device = gDeviceManager ? DeviceManager::CurrentDevice() : nullptr;
  if (!device || !device->sharedGLContext || wrap360) return cpu();
  return DispatchOr<int32_t>(gOpenCLModeForwardWarp, 0, cpu, [&] {
    try {
      return ImageForwardWarpGL(destination, source, flow, blendMode, factor, amount, meshSpacing,
                                xDirection, yDirection, lineAxis, bilinear, progress, coverage,
                                atFactorSize, warpType, mask);
    } catch (PLErr e) {
      // Only a want of GPU resources is worth a second try on the CPU.
      if (e < kPLErrGPUMemory || e > kPLErr12) throw;
    }
    return RedoOnCPU(destination, source, flow, blendMode, factor, amount, meshSpacing, xDirection,
                     yDirection, lineAxis, bilinear, progress, coverage, atFactorSize, warpType,
                     mask);
  });
}

int32_t ImageForwardWarpCPU(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                            int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                            int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                            QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                            int32_t warpType, PLImage* mask, bool wrap360) {
  bool useMipMap;
  float levelBias;
  ForwardWarpMipMapOfType(warpType, &useMipMap, &levelBias);
  return ForwardWarpRender(destination, source, flow, blendMode, factor, amount, meshSpacing,
                           xDirection, yDirection, lineAxis, bilinear, progress, coverage,
                           atFactorSize, useMipMap, levelBias, mask, wrap360);
}

namespace {

// Without motion the destination is the source, and every pixel is covered.
int32_t CopyUnmoved(PLImage* destination, PLImage* source, PLImage* coverage) {
  if (coverage) {
    const uint8_t full = 255;
    Check(coverage->Fill(&full));
  }
  Check(destination->RectCopy(0, 0, source, 0, 0, source->width, source->height));
  return 1;
}

// The images a render draws through: the working image (or the destination itself), the count
// of contributions per working pixel and, for the sub-pixel passes, the accumulators.
struct WarpImages {
  bool onePass;     // one pass at the working size, no accumulation
  bool reachedOnly; // the working image needs no clearing (see below)
  std::unique_ptr<PLImage> working, accumulator, coverageAccumulator, count;
  PLImage* drawn; // the working image, or the destination drawn on in place

  WarpImages(PLImage* destination, const PLImage* source, const PLImage* flow, const PLImage* mask,
             const PLImage* coverage, int32_t blendMode, int32_t factor, bool atFactorSize)
      : onePass(atFactorSize),
        // The average rule writes a pixel's first colour without reading what was there, and at
        // the destination's size the conversion reads only pixels some colour reached: the
        // working image then needs no clearing, which spares a pass over fresh pages.
        reachedOnly(onePass && factor == 1 && blendMode == 1) {
    const int64_t width = destination->width, height = destination->height;
    const int32_t scale = onePass ? factor : 1;
    const int32_t workingType = blendMode == 1 ? kPLPixelFloat : destination->pixelType;
    // A float destination of that pass is drawn on and converted where it lies, sparing a working
    // image as large as the frame and the first touch of its pages, unless the pass reads that
    // memory.
    const bool inPlace = reachedOnly && destination->pixelType == kPLPixelFloat &&
                         !SharesMemory(destination, source) && !SharesMemory(destination, flow) &&
                         !(mask && SharesMemory(destination, mask));
    if (!inPlace)
      working = NewWarpImage(width * scale, height * scale, 4, workingType,
                             scale > 1 ? 0 : destination->bottomUp);
    drawn = inPlace ? destination : working.get();
    if (!onePass) {
      accumulator = NewWarpImage(width, height, 4, kPLPixelFloat, 0);
      if (coverage) coverageAccumulator = NewWarpImage(width, height, 1, kPLPixelFloat, 0);
    }
    count = NewWarpImage(width * scale, height * scale, 1, kPLPixel8, 0);
  }
};

// The images of the draw and their sizes into the parameter block.
void SetDrawImages(ForwardWarpParams& p, const PLImage* destination, PLImage* source, PLImage* flow,
                   PLImage* mask, const WarpImages& images) {
  p.source = source;
  p.sourceMask = mask;
  p.working = images.drawn;
  p.flow = flow;
  p.countImage = images.count.get();
  p.flowWidth = static_cast<int32_t>(flow->width);
  p.flowHeight = static_cast<int32_t>(flow->height);
  p.workingHeight = static_cast<int32_t>(images.drawn->height);
  p.workingWidth = static_cast<int32_t>(images.drawn->width);
  p.sourceWidth = static_cast<int32_t>(source->width);
  p.sourceHeight = static_cast<int32_t>(source->height);
  p.destinationWidth = static_cast<int32_t>(destination->width);
  p.destinationHeight = static_cast<int32_t>(destination->height);
}

// The source's pyramid for mip-mapped sampling, its levels in CPU memory.
std::unique_ptr<PLMipMap> SourcePyramid(PLImage* source, float levelBias, ForwardWarpParams& p) {
  p.levelBias = levelBias;
  std::unique_ptr<PLMipMap> mip(new PLMipMap(source, 0, 1, 0, 2));
  mip->ThrowIfFailed();
  mip->MoveLevelsToCPU(true);
  p.mipMap = mip.get();
  return mip;
}

// The single pass at the working size, its coverage and its reduction into the destination.
int32_t DrawOnePass(PLImage* destination, PLImage* coverage, WarpImages& images,
                    ForwardWarpParams& p, float amount, int32_t factor,
                    QVIdleAndProgressClass* progress) {
  PLImage* const count = images.count.get();
  if (images.reachedOnly) {
    Check(count->ZeroImage());
    images.drawn->MoveToCPU(false);
    count->MoveToCPU(true);
  } else {
    ClearForPass(images.working.get(), count);
  }
  ForwardWarpSplat(destination, &p, amount, progress);
  if (coverage) {
    BinarizeCountImage(count);
    count->MoveToCPU(true);
    coverage->MoveToCPU(false);
    if (factor == 1) {
      CopyCountToCoverage(coverage, count);
    } else {
      Check(coverage->ZeroImage());
      (factor == 2   ? BoxDownsampleCoverage2
       : factor == 3 ? BoxDownsampleCoverage3
                     : BoxDownsampleCoverage4)(coverage, count);
    }
  }
  if (images.reachedOnly) {
    ConvertReachedPixels(destination, images.drawn, count);
    return 1;
  }
  (factor == 1   ? ConvertImageType
   : factor == 2 ? BoxDownsample2
   : factor == 3 ? BoxDownsample3
                 : BoxDownsample4)(destination, images.working.get());
  return 1;
}

// factor x factor passes at the destination's size, each shifted by a sub-pixel offset, averaged.
int32_t DrawSubPixelPasses(PLImage* destination, PLImage* coverage, WarpImages& images,
                           PLMipMap* mip, ForwardWarpParams& p, float amount, int32_t factor,
                           QVIdleAndProgressClass& progress) {
  PLImage* const working = images.working.get();
  PLImage* const count = images.count.get();
  Check(images.accumulator->ZeroImage());
  if (images.coverageAccumulator) Check(images.coverageAccumulator->ZeroImage());
  const int32_t passes = factor * factor;
  const float step = static_cast<float>(1.0 / factor);
  for (int32_t i = 0; i < factor; ++i)
    for (int32_t j = 0; j < factor; ++j) {
      const int32_t k = i * factor + j;
      progress.SetProgressRange(static_cast<float>(k) / static_cast<float>(passes),
                                static_cast<float>(k + 1) / static_cast<float>(passes));
      ClearForPass(working, count);
      destination->MoveToCPU(false);
      if (mip) mip->MoveLevelsToCPU(true);
      p.subPixelOffsetY = -static_cast<float>(i) * step;
      p.subPixelOffsetX = -static_cast<float>(j) * step;
      ForwardWarpSplat(destination, &p, amount, &progress);
      AccumulateImage(images.accumulator.get(), working);
      if (coverage) {
        BinarizeCountImage(count);
        AccumulateCoverage(images.coverageAccumulator.get(), count);
      }
    }
  const float share = static_cast<float>(1.0 / passes);
  Check(images.accumulator->ScaleFloat(share));
  ConvertAccumulator(destination, images.accumulator.get());
  if (coverage) {
    Check(images.coverageAccumulator->ScaleFloat(share));
    ConvertCoverageAccumulator(coverage, images.coverageAccumulator.get());
  }
  return 1;
}

} // namespace

int32_t ForwardWarpRender(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                          int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                          int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                          QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                          bool useMipMap, float levelBias, PLImage* mask, bool wrap360) {
  if (!Accepted(destination, source, flow, factor, amount, meshSpacing, coverage, mask))
    return Refuse();
  destination->MoveToCPU(false);
  source->MoveToCPU(true);
  flow->MoveToCPU(true);
  if (coverage) coverage->MoveToCPU(false);
  if (mask) mask->MoveToCPU(true);
  QVIdleAndProgressClass local(progress);
  if (std::fabs(amount) < 1e-5 || IsFlowNearZero(flow))
    return CopyUnmoved(destination, source, coverage);

  ForwardWarpParams p;
  p.factor = factor;
  p.atFactorSize = factor == 1 || atFactorSize ? 1 : 0;
  WarpImages images(destination, source, flow, mask, coverage, blendMode, factor,
                    p.atFactorSize == 1);
  SetDrawImages(p, destination, source, flow, mask, images);
  p.blendMode = blendMode;
  p.bilinear = bilinear;
  p.meshSpacing = meshSpacing;
  p.yDirection = yDirection;
  p.xDirection = xDirection;
  p.lineAxis = lineAxis;
  p.coverageWanted = coverage ? 1 : 0;
  p.wrap360 = wrap360 ? 1 : 0;
  p.amount = amount;
  std::unique_ptr<PLMipMap> mip;
  if (useMipMap) mip = SourcePyramid(source, levelBias, p);
  if (images.onePass) return DrawOnePass(destination, coverage, images, p, amount, factor, &local);
  return DrawSubPixelPasses(destination, coverage, images, mip.get(), p, amount, factor, local);
}
