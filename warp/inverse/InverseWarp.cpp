// The inverse warp's entry, its CPU driver, the coverage fill and the level image.
#include "warp/inverse/InverseWarp.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "image/core/ClaimedBands.h"
#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/PixelRows.h"
#include "warp/inverse/InverseWarpInternal.h"

int32_t gOpenCLModeImageInvWarp = 0;
int32_t gOpenCLModeCalcDArray = 0;
int32_t gOpenCLModeImageClearCoverageToFull = 0;

using plpix::Need;
using plpix::Prepare;

// ---- checks shared by both drivers -----------------------------------------------------------

namespace invwarp {

int32_t Refuse() {
  std::fputs(kInvWarpRefusal, stderr);
  return 0;
}

bool InputsFit(const PLImage* destination, const PLImage* source, const PLImage* flow,
               bool halfSourceToFloat) {
  if (!destination || !source || !flow) return false;
  const PLImage &d = *destination, &s = *source, &f = *flow;
  const bool typesFit =
      s.pixelType == d.pixelType ||
      (halfSourceToFloat && s.pixelType == kPLPixelHalf && d.pixelType == kPLPixelFloat);
  return typesFit && s.width == d.width && s.height == d.height && s.channels == d.channels &&
         d.channels >= 1 && d.channels <= 4 && s.width >= 2 && s.height >= 2 &&
         f.pixelType == kPLPixelFloat && f.channels == 2 && f.width >= 2 && f.height >= 2;
}

bool CoverageFits(const PLImage* coverage, const PLImage& destination) {
  return !coverage ||
         (coverage->width == destination.width && coverage->height == destination.height &&
          coverage->channels == 1 && coverage->pixelType == kPLPixel8);
}

bool NearZero(float amount, const PLImage& source, const PLImage& flow) {
  if (std::fabs(amount) < 0.005) return true;
  const float rx = static_cast<float>(flow.width - 1) / static_cast<float>(source.width - 1);
  const float scaled = static_cast<float>(static_cast<double>(amount) / static_cast<double>(rx));
  return std::fabs(scaled) < 0.0001;
}

void CopyThrough(PLImage& destination, PLImage& source, PLImage* coverage) {
  if (coverage) {
    const uint8_t full = 255;
    coverage->Fill(&full);
  }
  if (&destination != &source)
    destination.RectCopy(0, 0, &source, 0, 0, destination.width, destination.height);
}

MipSetUp::MipSetUp(PLImage& source, PLImage& flow, float amount, int32_t interpolation,
                   bool levelImage) {
  if (interpolation == 1) return;
  bias = interpolation == 2 ? 0.0f : 0.5f;
  mipMap.reset(new PLMipMap(&source, 0, 1, 0, 2));
  mipMap->ThrowIfFailed();
  if (!levelImage) return;
  level.reset(new PLImage(0, source.width, source.height, 1, kPLPixelFloat, 0));
  level->ThrowIfFailed();
  CalcDArray(mipMap.get(), &flow, level.get(), amount, bias);
}

} // namespace invwarp

// ---- entry and CPU driver ---------------------------------------------------------------------

int32_t ImageInvWarp(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                     bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360) {
  // No work counts as done.
  return DispatchOr<int32_t>(
      gOpenCLModeImageInvWarp, 1,
      [&] {
        return ImageInvWarpCPU(destination, source, flow, amount, holdEdges, coverage,
                               interpolation, wrap360);
      },
      [&] {
        return ImageInvWarpOCL(destination, source, flow, amount, holdEdges, coverage,
                               interpolation, wrap360);
      });
}

namespace {

bool Overlap(const PLImage& a, const PLImage& b) {
  if (!a.pixels || !b.pixels) return false;
  const uint8_t* aEnd = a.pixels + static_cast<int64_t>(a.rowBytes) * a.height;
  const uint8_t* bEnd = b.pixels + static_cast<int64_t>(b.rowBytes) * b.height;
  return a.pixels < bEnd && b.pixels < aEnd;
}

// The input itself, or a private copy when its memory is also written by the warp, so that a warp
// in place gives the result of a warp out of place.
PLImage* Unaliased(PLImage* input, const PLImage& destination, const PLImage* coverage,
                   std::unique_ptr<PLImage>& copy) {
  if (!Overlap(*input, destination) && !(coverage && Overlap(*input, *coverage))) return input;
  copy.reset(new PLImage(input->width, input->height, input->channels, input->pixelType, 0));
  copy->RectCopy(0, 0, input, 0, 0, input->width, input->height);
  return copy.get();
}

} // namespace

int32_t ImageInvWarpCPU(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                        bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360) {
  using namespace invwarp;
  if (!InputsFit(destination, source, flow, false)) return Refuse();
  // The row workers exist for these types only; anything else would leave the destination as
  // it was while reporting a warp.
  const int32_t type = destination->pixelType;
  if (type != kPLPixel8 && type != kPLPixel16 && type != kPLPixelFloat) return Refuse();
  destination->MoveToCPU(false);
  source->MoveToCPU(true);
  flow->MoveToCPU(true);
  if (!CoverageFits(coverage, *destination)) return Refuse();
  if (coverage) coverage->MoveToCPU(false);
  if (!destination->pixels || !source->pixels || !flow->pixels ||
      (coverage && (!coverage->pixels || Overlap(*coverage, *destination))))
    return Refuse();

  std::unique_ptr<PLImage> sourceCopy, flowCopy;
  source = Unaliased(source, *destination, coverage, sourceCopy);
  flow = Unaliased(flow, *destination, coverage, flowCopy);

  if (NearZero(amount, *source, *flow)) {
    CopyThrough(*destination, *source, coverage);
    return 1;
  }
  if (coverage && (holdEdges || wrap360)) ImageClearCoverageToFull(coverage);
  // Where the level image would be made on the CPU, each band of the row pass makes its own rows
  // of it as it goes: the same values, without a pass over a whole image written and read back.
  MipSetUp mip(*source, *flow, amount, interpolation, OCLDispatchShort(gOpenCLModeCalcDArray));
  if (mip.mipMap) {
    if (mip.level) mip.level->MoveToCPU(true);
    for (int32_t i = 0; i < mip.mipMap->levelCount; ++i) mip.mipMap->levels[i]->MoveToCPU(true);
  }
  flow->MoveToCPU(true);
  source->MoveToCPU(true);
  destination->MoveToCPU(true);
  if (coverage) coverage->MoveToCPU(true);

  const int32_t hold = holdEdges ? 1 : 0;
  const uint8_t wrap = wrap360 ? 1 : 0;
  const InvWarpRowArgs args{destination, source, mip.mipMap.get(), mip.level.get(),
                            mip.bias,    flow,   &amount,          &hold,
                            coverage,    &wrap};
  const int32_t rows = plpix::RowCount(destination->height);
  // Each destination row depends on its own position alone: bands claimed by free threads, so
  // that a worker kept waiting for a processor holds up a small band rather than a fixed share.
  ParallelForRowBands(ThreadCountForRows(rows), rows, [&args](int32_t first, int32_t last) {
    InvWarpRowsCallback(0, false, first, last, &args);
  });
  return 1;
}

void InvWarpRowsCallback(int32_t, bool, int32_t firstRow, int32_t lastRow,
                         const InvWarpRowArgs* a) {
  auto rows = a->destination->pixelType == kPLPixel8       ? &InvWarpDispatch_U8
              : a->destination->pixelType == kPLPixel16    ? &InvWarpDispatch_U16
              : a->destination->pixelType == kPLPixelFloat ? &InvWarpDispatch_F32
                                                           : nullptr;
  if (rows)
    rows(a->destination, a->source, a->mipMap, a->level, a->levelBias, a->flow, *a->amount,
         *a->holdEdges, a->coverage, *a->wrap360, firstRow, lastRow);
}

// ---- coverage ---------------------------------------------------------------------------------

void ImageClearCoverageToFull(PLImage* coverage) {
  DispatchShort(
      gOpenCLModeImageClearCoverageToFull,
      [&] {
        PLImage& c = Need(coverage);
        c.MoveToCPU(false);
        const uint8_t full = 255;
        c.Fill(&full);
      },
      [&] { ImageClearCoverageToFullOCL(coverage); });
}
