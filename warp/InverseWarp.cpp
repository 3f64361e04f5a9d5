// The inverse warp's entry, its CPU driver, the coverage fill and the level image.
#include "warp/InverseWarp.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "image/PixelRows.h"
#include "image/Samplers.h"
#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "warp/InverseWarpInternal.h"

// Resamples a source image through a two-channel float flow field and routes each operation to CPU
// or OpenCL code by its own mode variable. The CPU driver checks shapes, moves the images to CPU
// memory, swaps aliased inputs for private copies and settles for a plain copy when the amount is
// negligible. Otherwise it may build a mip map with a per-pixel level image, then splits the rows
// over the thread pool. Those levels come from how far the flow spreads neighbouring pixels. The
// order matters: copies must exist before any output is written, and coverage must be filled
// before the row workers run.
int32_t gOpenCLModeImageInvWarp = 0;
int32_t gOpenCLModeCalcDArray = 0;
int32_t gOpenCLModeImageClearCoverageToFull = 0;

using plpix::Need;
using plpix::Prepare;

// ---- checks shared by both drivers ----------------------------------------------------------------

namespace invwarp {

// Returns 0 so that a driver can write return Refuse(); a finished warp returns 1.
int32_t Refuse() {
  std::fputs(kInvWarpRefusal, stderr);
  return 0;
}

// Reads only the image descriptions, not the pixels, so it can run before the images are moved to
// CPU memory. The flow may differ in size from the source, but both need at least two pixels each
// way because later scales divide by width - 1 and height - 1.
bool InputsFit(const PLImage* destination, const PLImage* source, const PLImage* flow,
               bool halfSourceToFloat) {
  if (!destination || !source || !flow) return false;
  const PLImage &d = *destination, &s = *source, &f = *flow;
  const bool typesFit = s.pixelType == d.pixelType ||
                        (halfSourceToFloat && s.pixelType == kPLPixelHalf &&
                         d.pixelType == kPLPixelFloat);
  return typesFit && s.width == d.width && s.height == d.height && s.channels == d.channels &&
         d.channels >= 1 && d.channels <= 4 && s.width >= 2 && s.height >= 2 &&
         f.pixelType == kPLPixelFloat && f.channels == 2 && f.width >= 2 && f.height >= 2;
}

// Coverage is optional, so null fits; otherwise it must be a single 8-bit channel of the
// destination's size.
bool CoverageFits(const PLImage* coverage, const PLImage& destination) {
  return !coverage || (coverage->width == destination.width &&
                       coverage->height == destination.height && coverage->channels == 1 &&
                       coverage->pixelType == kPLPixel8);
}

// The second test measures the amount in source pixels, by the horizontal scale only. It matters
// when the flow is much wider than the source: amount 0.006 with a flow 6101 wide and a source 101
// wide gives rx = 61 and about 0.000098, which counts as zero. The source must be at least two
// pixels wide.
bool NearZero(float amount, const PLImage& source, const PLImage& flow) {
  if (std::fabs(amount) < 0.005) return true;
  const float rx = static_cast<float>(flow.width - 1) / static_cast<float>(source.width - 1);
  const float scaled = static_cast<float>(static_cast<double>(amount) / static_cast<double>(rx));
  return std::fabs(scaled) < 0.0001;
}

// Compares object addresses, not pixel memory. After an in-place call the driver passes its
// private copy as the source, so the copy back still happens. Filling the coverage first does no
// harm there, because a source sharing the coverage's memory has already been copied.
void CopyThrough(PLImage& destination, PLImage& source, PLImage* coverage) {
  if (coverage) {
    const uint8_t full = 255;
    coverage->Fill(&full);
  }
  if (&destination != &source)
    destination.RectCopy(0, 0, &source, 0, 0, destination.width, destination.height);
}

// Interpolation 1 leaves both pointers null, and the null mip map is what later selects the
// bilinear row workers. Any other value builds the mip map and a one-channel float level image of
// the source's size.
MipSetUp::MipSetUp(PLImage& source, PLImage& flow, float amount, int32_t interpolation) {
  if (interpolation == 1) return;
  mipMap.reset(new PLMipMap(&source, 0, 1, 0, 2));
  mipMap->ThrowIfFailed();
  level.reset(new PLImage(0, source.width, source.height, 1, kPLPixelFloat, 0));
  level->ThrowIfFailed();
  // Mode 2 uses the measured level as it is, the remaining modes go half a level coarser: a spread
  // of 2 gives level 1 or 1.5.
  CalcDArray(mipMap.get(), &flow, level.get(), amount, interpolation == 2 ? 0.0f : 0.5f);
}

} // namespace invwarp

// ---- entry and CPU driver ---------------------------------------------------------------------

int32_t ImageInvWarp(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                     bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360) {
  switch (OCLDispatch(gOpenCLModeImageInvWarp)) {
  case OCLPath::CPU:
    return ImageInvWarpCPU(destination, source, flow, amount, holdEdges, coverage, interpolation,
                           wrap360);
  case OCLPath::OpenCL:
    return ImageInvWarpOCL(destination, source, flow, amount, holdEdges, coverage, interpolation,
                           wrap360);
  case OCLPath::None:
    break;
  }
  return 1;
}

namespace {

// Compares the whole half-open byte ranges, row padding included, so an image that starts exactly
// where the other ends does not overlap. The row size is widened to 64 bits before the
// multiplication so that large images do not overflow. Images without pixels never overlap.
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
  // The moves come first because the tests below look at the pixel pointers directly.
  destination->MoveToCPU(false);
  source->MoveToCPU(true);
  flow->MoveToCPU(true);
  if (!CoverageFits(coverage, *destination)) return Refuse();
  if (coverage) coverage->MoveToCPU(false);
  // Coverage and destination are both outputs, so a shared block cannot be repaired by copying an
  // input and is refused.
  if (!destination->pixels || !source->pixels || !flow->pixels ||
      (coverage && (!coverage->pixels || Overlap(*coverage, *destination))))
    return Refuse();

  // These own the copies that source and flow may point to from here on, so they must live until
  // the last row is done.
  std::unique_ptr<PLImage> sourceCopy, flowCopy;
  source = Unaliased(source, *destination, coverage, sourceCopy);
  flow = Unaliased(flow, *destination, coverage, flowCopy);

  if (NearZero(amount, *source, *flow)) {
    CopyThrough(*destination, *source, coverage);
    return 1;
  }
  // The hold and wrap workers write coverage only where a position is not finite, so the full
  // value has to be in place before they start. The fading workers write every byte themselves.
  if (coverage && (holdEdges || wrap360)) ImageClearCoverageToFull(coverage);
  MipSetUp mip(*source, *flow, amount, interpolation);
  // CalcDArray may have run through OpenCL, while the row workers read the level image and the mip
  // levels from CPU memory.
  if (mip.mipMap) {
    mip.level->MoveToCPU(true);
    for (int32_t i = 0; i < mip.mipMap->levelCount; ++i) mip.mipMap->levels[i]->MoveToCPU(true);
  }
  flow->MoveToCPU(true);
  source->MoveToCPU(true);
  destination->MoveToCPU(true);
  if (coverage) coverage->MoveToCPU(true);

  const int32_t hold = holdEdges ? 1 : 0;
  const uint8_t wrap = wrap360 ? 1 : 0;
  // Holds the addresses of the parameters and locals above, so all rows must be finished before
  // this function returns.
  const InvWarpRowArgs args{destination, source,   mip.mipMap.get(), mip.level.get(), flow,
                            &amount,     &hold,    coverage,         &wrap};
  const int32_t rows = plpix::RowCount(destination->height);
  ParallelForRows(ThreadCountForRows(rows), rows, &InvWarpRowsCallback, &args);
  return 1;
}

void InvWarpRowsCallback(int32_t, bool, int32_t firstRow, int32_t lastRow,
                         const InvWarpRowArgs* a) {
  // The worker is chosen once per band by pixel type. An unlisted type does nothing here, which is
  // why the driver refuses such types beforehand. The thread index goes unused because the row
  // workers need no scratch memory.
  auto rows = a->destination->pixelType == kPLPixel8    ? &InvWarpDispatch_U8
              : a->destination->pixelType == kPLPixel16 ? &InvWarpDispatch_U16
              : a->destination->pixelType == kPLPixelFloat ? &InvWarpDispatch_F32
                                                           : nullptr;
  if (rows)
    rows(a->destination, a->source, a->mipMap, a->level, a->flow, *a->amount, *a->holdEdges,
         a->coverage, *a->wrap360, firstRow, lastRow);
}

// ---- coverage ---------------------------------------------------------------------------------

void ImageClearCoverageToFull(PLImage* coverage) {
  if (OCLDispatchShort(gOpenCLModeImageClearCoverageToFull)) {
    ImageClearCoverageToFullOCL(coverage);
    return;
  }
  PLImage& c = Need(coverage);
  c.MoveToCPU(false);
  const uint8_t full = 255;
  c.Fill(&full);
}

// ---- level image ------------------------------------------------------------------------------

void CalcDArray(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias) {
  if (OCLDispatchShort(gOpenCLModeCalcDArray))
    CalcDArrayOCL(mipMap, flow, level, amount, bias);
  else
    CalcDArrayCPU(mipMap, flow, level, amount, bias);
}

namespace {

// Set up once and read by all threads. Only the level rows and the scratch are written, and each
// thread keeps to its own part of both.
struct LevelPass {
  const PLImage* flow;
  PLImage* level;
  int64_t W, H;
  float rx, ry, k, top, bias;
  float* scratch; // three rows of displaced positions per thread
};

// Displaced positions (x + vx, y + vy) of grid row y, the vector sampled from the flow unscaled.
void DisplacedRow(const LevelPass& p, int64_t y, float* positions) {
  const float fy = static_cast<float>(y);
  for (int64_t x = 0; x < p.W; ++x) {
    const float fx = static_cast<float>(x);
    // Multiplying by rx and ry maps grid corners onto flow corners: with a grid 9 wide and a flow
    // 5 wide, rx is 0.5 and x = 8 reads flow column 4, the last one.
    const PLVec4 v = SampleBilinearClamp<float, 2>(p.flow, fx * p.rx, fy * p.ry);
    positions[2 * x] = fx + v.v[0];
    positions[2 * x + 1] = fy + v.v[1];
  }
}

inline float Distance(const float* a, const float* b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1];
  return std::sqrt(dx * dx + dy * dy);
}

// rows[1] holds row y, rows[0] and rows[2] the rows above and below (null outside the grid).
float BorderSpread(const LevelPass& p, const float* const rows[3], int64_t x, int64_t y) {
  const float* self = rows[1] + 2 * x;
  float sum = 0.0f;
  int32_t used = 0;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      // Skipping neighbours outside the grid also keeps the null rows from being read. A corner
      // keeps three neighbours and an edge pixel five, so the divisor below is never zero on a
      // grid of at least 2 by 2.
      if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= p.W || y + dy < 0 || y + dy >= p.H)
        continue;
      const float d = Distance(self, rows[1 + dy] + 2 * (x + dx));
      // Dividing by the undisplaced distance makes a zero flow give 1 for diagonal and axial
      // neighbours alike.
      sum += d / std::sqrt(static_cast<float>(dx * dx + dy * dy));
      ++used;
    }
  return sum / static_cast<float>(used);
}

// Needs all three rows and 1 <= x <= W - 2. Positions spaced 2 apart give axial 8 and diagonal
// about 11.31, weighted to 8, so the mean is 16 * 0.125 = 2.
float InteriorSpread(const float* const rows[3], int64_t x) {
  const float* self = rows[1] + 2 * x;
  const float* up = rows[0] + 2 * x;
  const float* down = rows[2] + 2 * x;
  const float diagonal =
      Distance(self, up - 2) + Distance(self, down - 2) + Distance(self, up + 2) +
      Distance(self, down + 2);
  const float axial =
      Distance(self, self - 2) + Distance(self, up) + Distance(self, down) + Distance(self, self + 2);
  const float weighted = static_cast<float>(0.707106781187 * static_cast<double>(diagonal));
  return static_cast<float>(static_cast<double>(weighted + axial) * 0.125);
}

// With k = 1 / ln 2 this is the base-2 logarithm plus the bias: spread 4 with bias 0.5 gives 2.5.
// A spread of 0 gives minus infinity and ends at 0, as does NaN; large values stop at the last mip
// level.
float LevelOf(const LevelPass& p, float spread) {
  float level = std::log(spread) * p.k + p.bias;
  if (std::isnan(level) || static_cast<double>(level) < 0.01) level = 0.0f;
  else if (level > p.top) level = p.top;
  return level;
}

void LevelRows(const LevelPass& p, int32_t threadIndex, int32_t first, int32_t last) {
  float* ring[3];
  // Each thread owns 6 * W floats: with W = 100, thread 2 has its rows at offsets 1200, 1400 and
  // 1600.
  for (int i = 0; i < 3; ++i) ring[i] = p.scratch + (static_cast<int64_t>(threadIndex) * 3 + i) * 2 * p.W;
  auto slot = [&](int64_t y) { return ring[y % 3]; };
  if (first > 0) DisplacedRow(p, first - 1, slot(first - 1));
  DisplacedRow(p, first, slot(first));
  for (int64_t y = first; y <= last; ++y) {
    // Row y + 1 takes the slot of row y - 2, which is no longer needed: at y = 5, row 6 overwrites
    // row 3 in slot 0. The rows just outside a band are computed again by its neighbour, so
    // threads share nothing.
    if (y + 1 < p.H) DisplacedRow(p, y + 1, slot(y + 1));
    const float* rows[3] = {y > 0 ? slot(y - 1) : nullptr, slot(y),
                            y + 1 < p.H ? slot(y + 1) : nullptr};
    float* out = reinterpret_cast<float*>(p.level->PixelAddress(0, y));
    const bool borderRow = y == 0 || y == p.H - 1;
    for (int64_t x = 0; x < p.W; ++x) {
      const bool border = borderRow || x == 0 || x == p.W - 1;
      out[x] = LevelOf(p, border ? BorderSpread(p, rows, x, y) : InteriorSpread(rows, x));
    }
  }
}

} // namespace

// The mip map supplies only the grid size and the level count. Misfitting images throw here
// instead of returning a status.
void CalcDArrayCPU(PLMipMap* mipMap, PLImage* flow, PLImage* level, float, float bias) {
  if (!mipMap) PLThrow(kPLErrInvalid);
  PLMipMap& mip = *mipMap;
  mip.ThrowIfFailed();
  PLImage& f = Need(flow);
  PLImage& out = Need(level);
  const int64_t W = mip.width, H = mip.height;
  if (W < 2 || H < 2 || f.pixelType != kPLPixelFloat || f.channels != 2 || f.width < 2 ||
      f.height < 2 || out.pixelType != kPLPixelFloat || out.channels != 1 || out.width != W ||
      out.height != H)
    PLThrow(kPLErrInvalid);
  Prepare(f, true);
  Prepare(out, false);
  const int32_t rows = plpix::RowCount(H);
  const int32_t threads = ThreadCountForRows(rows);
  // Three rows of two coordinates make six floats per pixel and thread, matching the offsets in
  // LevelRows. The same thread count must go to ParallelForRows, as its thread index selects the
  // block.
  QVMemBlock scratch(QVMemCheckedSize(QVMemCheckedSize(threads, 6), W) * sizeof(float));
  const LevelPass pass{&f,
                       &out,
                       W,
                       H,
                       static_cast<float>(f.width - 1) / static_cast<float>(W - 1),
                       static_cast<float>(f.height - 1) / static_cast<float>(H - 1),
                       static_cast<float>(1.0 / std::log(2.0)),
                       static_cast<float>(mip.levelCount - 1),
                       bias,
                       scratch.as<float>()};
  // Every level depends on the flow alone, so the rows split over the pool without changing a
  // value.
  ParallelForRows(threads, rows, [&pass](int32_t thread, bool, int32_t first, int32_t last) {
    LevelRows(pass, thread, first, last);
  });
}
