#include "Convolution.h"
#include "image/pixels/ImageLayout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "ConvolutionInternal.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"
#include "image/core/WorkingMemory.h"

Kernel1D::Kernel1D() { std::fill(std::begin(taps), std::end(taps), 0.0f); }

Kernel1D4::Kernel1D4() { std::memset(taps, 0, sizeof(taps)); }

void Kernel1D4::Fill(const Kernel1D& kernel) {
  const int32_t n = std::clamp(kernel.count, 0, kKernel1DMaxTaps);
  for (int32_t i = 0; i < n; ++i)
    taps[i][0] = taps[i][1] = taps[i][2] = taps[i][3] = kernel.taps[i];
  count = kernel.count;
}

namespace {

using plconv::PassContext;

plconv::ConvolveLinesFn LinesOfLevel(int32_t level) {
  switch (level) {
  case kPLSimdAVX512: return &plconv::ConvolveLinesAVX512;
  case kPLSimdAVX2: return &plconv::ConvolveLinesAVX2;
  default: return &plconv::ConvolveLinesBase;
  }
}

void RunLines(const PassContext* ctx, bool rows, int32_t first, int32_t last) {
  try {
    LinesOfLevel(PLKernelLevel(PLKernelFamily::Convolution))(*ctx, rows, first, last);
  } catch (...) { // nothing below throws; a chunk reports through the error cell only
    ctx->error->store(kPLErrMemory, std::memory_order_relaxed);
  }
}

// Chunk callbacks of the two passes: rows (or columns) first .. last.
void ConvolveRowsChunk(int32_t, bool, int32_t first, int32_t last, const PassContext* ctx) {
  RunLines(ctx, true, first, last);
}
void ConvolveColumnsChunk(int32_t, bool, int32_t first, int32_t last, const PassContext* ctx) {
  RunLines(ctx, false, first, last);
}

// One pass from src into dst; returns the error cell. Lines run in the source's memory order;
// flip sends source memory row m to the destination's memory row height - 1 - m (a destination
// of the other orientation then holds the picture upright), else to memory row m.
int32_t RunPass(bool rows, const PLImage* src, PLImage* dst, const Kernel1D& kernel,
                const Kernel1D4& kernel4, int32_t edgeMode, int32_t threads, bool flip) {
  std::atomic<int32_t> error{0};
  PassContext ctx;
  ctx.srcBase = src->getPixelData();
  ctx.srcStep = src->rowBytes;
  uint8_t* dstPixels = dst->getPixelData();
  if (flip) {
    ctx.dstBase = dstPixels + (dst->height - 1) * static_cast<int64_t>(dst->rowBytes);
    ctx.dstStep = -static_cast<int64_t>(dst->rowBytes);
  } else {
    ctx.dstBase = dstPixels;
    ctx.dstStep = dst->rowBytes;
  }
  ctx.width = src->width;
  ctx.height = src->height;
  ctx.channels = src->channels;
  ctx.pixelType = src->pixelType;
  ctx.taps = kernel.taps;
  ctx.taps4 = &kernel4;
  ctx.count = kernel.count;
  ctx.edgeMode = edgeMode;
  ctx.error = &error;
  const PassContext* pc = &ctx;
  if (rows)
    ParallelForRows(threads, static_cast<int32_t>(src->height), &ConvolveRowsChunk, pc);
  else
    ParallelForRows(threads, static_cast<int32_t>(src->width), &ConvolveColumnsChunk, pc);
  return error.load();
}

plconv::ConvolveBandFn BandOfLevel(int32_t level) {
  switch (level) {
  case kPLSimdAVX512: return &plconv::ConvolveBandAVX512;
  case kPLSimdAVX2: return &plconv::ConvolveBandAVX2;
  default: return &plconv::ConvolveBandBase;
  }
}

// A band's ring beyond this stays out of the nearer caches, and the two passes serve better.
constexpr int64_t kMostBandScratchBytes = int64_t(4) << 20;

// The least samples a band takes: the pyramids' small levels are filtered in a few microseconds,
// less than waking the pool's threads and waiting for the last of them costs.
constexpr int64_t kLeastBandSamples = 32768;

void ConvolveBandChunk(int32_t band, bool, int32_t first, int32_t last,
                       const plconv::BandPass* bp) {
  BandOfLevel(PLKernelLevel(PLKernelFamily::Convolution))(*bp, band, first, last);
}

// Both passes of replicated or bounded edges in one pass over bands of rows (plconv::BandPass),
// source and destination in one orientation: the same bits as the two passes, with each row
// read and written once and no wait between the passes. False, with nothing written, where it
// does not serve (bands thinner than the kernel's reach, a ring too large for the caches, no
// memory for the scratch): the two passes run then.
bool ConvolveInBands(const PLImage* src, PLImage* dst, const Kernel1D4& kernel4, int32_t count,
                     int32_t edgeMode, bool shared) {
  const int64_t W = src->width, H = src->height;
  const int32_t C = src->channels;
  if (shared && (src->getPixelData() != dst->getPixelData() || src->rowBytes != dst->rowBytes))
    return false;
  const int32_t bands =
      static_cast<int32_t>(std::min<int64_t>(ThreadCountForRows(static_cast<int32_t>(H)),
                                             std::max<int64_t>(1, W * H * C / kLeastBandSamples)));
  const int64_t h = count - 1;
  if (bands > 1 && H / bands < h) return false;
  const int64_t scratchBytes = plconv::BandScratchBytes(W, C, count);
  if (scratchBytes > kMostBandScratchBytes) return false;
  const int64_t sample = src->pixelType == kPLPixel8 ? 1 : src->pixelType == kPLPixel16 ? 2 : 4;
  const int64_t haloRowBytes = W * C * sample;
  const int64_t haloBytes = shared && bands > 1 ? (bands - 1) * 2 * h * haloRowBytes : 0;
  // The boundaries' states follow the copies in the same block: nothing from the heap per call.
  const int64_t statesAt = bands * scratchBytes + (haloBytes + 63) / 64 * 64;
  const int64_t stateBytes =
      haloBytes > 0 ? (bands - 1) * static_cast<int64_t>(sizeof(std::atomic<int32_t>)) : 0;
  QVWorkingBlock block;
  try {
    block = QVWorkingBlock(static_cast<uint64_t>(statesAt + stateBytes));
  } catch (PLErr) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  plconv::BandPass bp;
  std::atomic<int32_t> error{0};
  bp.pass.srcBase = src->getPixelData();
  bp.pass.srcStep = src->rowBytes;
  bp.pass.dstBase = dst->getPixelData();
  bp.pass.dstStep = dst->rowBytes;
  bp.pass.width = W;
  bp.pass.height = H;
  bp.pass.channels = C;
  bp.pass.pixelType = src->pixelType;
  bp.pass.taps4 = &kernel4;
  bp.pass.count = count;
  bp.pass.edgeMode = edgeMode;
  bp.pass.error = &error;
  bp.bands = bands;
  bp.scratch = block.as<uint8_t>();
  bp.scratchBytes = scratchBytes;
  if (haloBytes > 0) {
    bp.halos = bp.scratch + bands * scratchBytes;
    bp.haloRowBytes = haloRowBytes;
    bp.haloState = reinterpret_cast<std::atomic<int32_t>*>(bp.scratch + statesAt);
    for (int32_t i = 0; i < bands - 1; ++i) new (&bp.haloState[i]) std::atomic<int32_t>(0);
  }
  const plconv::BandPass* pointer = &bp;
  ParallelForRows(bands, static_cast<int32_t>(H), &ConvolveBandChunk, pointer);
  return true;
}

int32_t Convolve(PLImage* src, PLImage* dst, const Kernel1D& kernel, int32_t passes,
                 int32_t edgeMode) {
  if (!src || !dst || !src->pixels || !dst->pixels) return kPLErrInvalid;
  if (src->width != dst->width || src->height != dst->height || src->channels != dst->channels ||
      src->pixelType != dst->pixelType)
    return kPLErrInvalid;
  if (src->width < 1 || src->height < 1 || src->width > INT32_MAX || src->height > INT32_MAX)
    return kPLErrInvalid;
  if (kernel.count < 1 || kernel.count > kKernel1DMaxTaps) return kPLErrInvalid;
  if (passes != kConvolveBoth && passes != kConvolveHorizontal && passes != kConvolveVertical)
    return 0;
  if (src->pixelType != kPLPixel8 && src->pixelType != kPLPixel16 &&
      src->pixelType != kPLPixelFloat)
    return 0;
  if (src->channels < 1 || src->channels > 4) return 0;
  if (edgeMode != kPLEdgeReplicate && edgeMode != kPLEdgeBounded && edgeMode != kPLEdgeLatLong)
    return kPLErrIncompatible;

  const int32_t rowThreads = ThreadCountForRows(static_cast<int32_t>(src->height));
  const int32_t columnThreads = ThreadCountForRows(static_cast<int32_t>(src->width));
  Kernel1D4 kernel4;
  kernel4.Fill(kernel);
  const bool horizontal = passes == kConvolveBoth || passes == kConvolveHorizontal;
  const bool vertical = passes == kConvolveBoth || passes == kConvolveVertical;
  // Separate images receive the picture in their own orientation; images over the same memory
  // are filtered memory row onto memory row, as in place.
  const bool shared = src == dst || PLImagesShareMemory(src, dst);
  const bool flip = src->bottomUp != dst->bottomUp && !shared;

  if (edgeMode != kPLEdgeLatLong) {
    if (horizontal && vertical && !flip &&
        ConvolveInBands(src, dst, kernel4, kernel.count, edgeMode, shared))
      return 0;
    const PLImage* from = src;
    if (horizontal) {
      if (int32_t e = RunPass(true, from, dst, kernel, kernel4, edgeMode, rowThreads, flip))
        return e;
      from = dst;
    }
    if (vertical) {
      if (int32_t e = RunPass(false, from, dst, kernel, kernel4, edgeMode, columnThreads,
                              from != dst && flip))
        return e;
    }
    return 0;
  }

  // The lat-long column pass reads the column half a turn away, so no pass of this mode runs in
  // place: both passes go through a temporary in the source's orientation, and a single pass
  // over shared memory goes into a temporary in the destination's orientation, copied back.
  if (passes == kConvolveBoth) {
    PLImage temp(src->width, src->height, src->channels, src->pixelType, src->bottomUp);
    if (int32_t e = RunPass(true, src, &temp, kernel, kernel4, edgeMode, rowThreads, false))
      return e;
    return RunPass(false, &temp, dst, kernel, kernel4, edgeMode, columnThreads, flip);
  }
  const bool rows = horizontal;
  const int32_t threads = rows ? rowThreads : columnThreads;
  if (!shared) return RunPass(rows, src, dst, kernel, kernel4, edgeMode, threads, flip);
  PLImage temp(src->width, src->height, src->channels, src->pixelType, dst->bottomUp);
  if (int32_t e = RunPass(rows, src, &temp, kernel, kernel4, edgeMode, threads, false)) return e;
  return dst->RectCopy(0, 0, &temp, 0, 0, dst->width, dst->height);
}

} // namespace

namespace {
plconv::ConvolveBandRowsFn BandRowsOfLevel(int32_t level) {
  switch (level) {
  case kPLSimdAVX512: return &plconv::ConvolveBandRowsAVX512;
  case kPLSimdAVX2: return &plconv::ConvolveBandRowsAVX2;
  default: return &plconv::ConvolveBandRowsBase;
  }
}

void ConvolveBandRowsChunk(int32_t band, bool, int32_t first, int32_t last,
                           const plconv::BandRowsPass* bp) {
  BandRowsOfLevel(PLKernelLevel(PLKernelFamily::Convolution))(*bp, band, first, last);
}
} // namespace

bool PLSeparableConvolveRows(const PLImage* const* sources, int32_t count, const Kernel1D& kernel,
                             int32_t edgeMode, PLFilteredRowsSink sink, void* context) {
  if (!sources || count < 1 || count > kPLMostFilteredSources || !sink) return false;
  if (edgeMode != kPLEdgeReplicate && edgeMode != kPLEdgeBounded) return false;
  if (kernel.count < 1 || kernel.count > kKernel1DMaxTaps) return false;
  const PLImage* first = sources[0];
  for (int32_t i = 0; i < count; ++i) {
    const PLImage* s = sources[i];
    if (!s || !s->pixels || s->pixelType != kPLPixelFloat || s->channels < 1 || s->channels > 4 ||
        s->width < 1 || s->height < 1 || s->width > INT32_MAX || s->height > INT32_MAX ||
        s->width != first->width || s->height != first->height || s->channels != first->channels ||
        s->bottomUp != 0 || s->CPUAccessStale())
      return false;
  }
  const int64_t W = first->width, H = first->height;
  const int32_t C = first->channels;
  const int32_t bands = static_cast<int32_t>(
      std::min<int64_t>(ThreadCountForRows(static_cast<int32_t>(H)),
                        std::max<int64_t>(1, W * H * C * count / kLeastBandSamples)));
  const int64_t scratchBytes = plconv::BandRowsScratchBytes(W, C, kernel.count, count);
  if (scratchBytes > count * kMostBandScratchBytes) return false;
  QVWorkingBlock block;
  try {
    block = QVWorkingBlock(static_cast<uint64_t>(bands * scratchBytes));
  } catch (PLErr) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  Kernel1D4 kernel4;
  kernel4.Fill(kernel);
  std::atomic<int32_t> error{0};
  plconv::BandRowsPass bp;
  bp.pass.width = W;
  bp.pass.height = H;
  bp.pass.channels = C;
  bp.pass.pixelType = kPLPixelFloat;
  bp.pass.taps4 = &kernel4;
  bp.pass.count = kernel.count;
  bp.pass.edgeMode = edgeMode;
  bp.pass.error = &error;
  for (int32_t i = 0; i < count; ++i) {
    bp.bases[i] = sources[i]->getPixelData();
    bp.steps[i] = sources[i]->rowBytes;
  }
  bp.sources = count;
  bp.scratch = block.as<uint8_t>();
  bp.scratchBytes = scratchBytes;
  bp.sink = sink;
  bp.context = context;
  const plconv::BandRowsPass* pointer = &bp;
  ParallelForRows(bands, static_cast<int32_t>(H), &ConvolveBandRowsChunk, pointer);
  return true;
}

plconv::BoundedLines plconv::CurrentBoundedLines() {
  switch (PLKernelLevel(PLKernelFamily::Convolution)) {
  case kPLSimdAVX512: return BoundedLinesAVX512();
  case kPLSimdAVX2: return BoundedLinesAVX2();
  default: return BoundedLinesBase();
  }
}

int32_t PLSeparableConvolve(PLImage* src, PLImage* dst, const Kernel1D& kernel, int32_t passes,
                            int32_t edgeMode) {
  try {
    return Convolve(src, dst, kernel, passes, edgeMode);
  } catch (PLErr e) {
    return e;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  } catch (...) {
    return kPLErrMemory;
  }
}
