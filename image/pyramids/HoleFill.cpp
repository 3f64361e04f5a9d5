// Hole filling by a pull-push pyramid over every channel at once. Shared rules: HoleFill.h.
#include "HoleFill.h"
#include "image/pixels/ImageLayout.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/BinomialRows.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/ConvolutionInternal.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/Samplers.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/PixelRows.h"

int32_t gOpenCLModeSingleChanCopyChannelWithRound = 0;
int32_t gOpenCLModeSingleChanAdjust = 0;
int32_t gOpenCLModeSingleChanZeroWhereHoles = 0;

using namespace plpix;

namespace {

constexpr float kRelaxBlurRadius = 5.0f;

void NeedFloatChannel(const PLImage& image) {
  if (image.pixelType != kPLPixelFloat || image.channels != 1) PLThrow(kPLErrInvalid);
}

// ---- channel copy with rounding ----------------------------------------------------------------

struct ChannelArgs {
  const PLImage* dst;
  const PLImage* src;
  int32_t dc, sc;
};

template <class D, class S> inline D RoundValue(S v) {
  if constexpr (std::is_same_v<D, S>)
    return v;
  else if constexpr (std::is_same_v<D, float>)
    return static_cast<float>(v);
  else if constexpr (sizeof(D) == 2 && sizeof(S) == 1)
    return static_cast<D>(v);
  else
    return ClampTrunc<D>(static_cast<float>(v) + 0.5f);
}

template <class D, class S>
void CopyChannelRows(const ChannelArgs& a, int32_t first, int32_t last) {
  const int64_t w = a.dst->width, ds = a.dst->channels, ss = a.src->channels;
  for (int32_t y = first; y <= last; ++y) {
    D* d = reinterpret_cast<D*>(a.dst->RawPixelAddress(0, y)) + a.dc;
    const S* s = reinterpret_cast<const S*>(a.src->RawPixelAddress(0, y)) + a.sc;
    if (ds == 1 && ss == 1) {
      for (int64_t x = 0; x < w; ++x) d[x] = RoundValue<D, S>(s[x]);
    } else {
      for (int64_t x = 0; x < w; ++x) d[x * ds] = RoundValue<D, S>(s[x * ss]);
    }
  }
}

template <class D> using ChannelRows = void (*)(const ChannelArgs&, int32_t, int32_t);

void CopyChannelWithRoundCPU(PLImage& dst, int32_t dc, PLImage& src, int32_t sc) {
  Prepare(src, true);
  // The destination's other channels survive; a one-channel destination is overwritten whole.
  Prepare(dst, dst.channels != 1);
  if (Empty(dst)) return;
  ChannelArgs a{&dst, &src, dc, sc};
  const auto rows = VisitPixelType(dst.pixelType, [&](auto d) {
    using D = decltype(d);
    return VisitPixelType(src.pixelType, [](auto s) { return &CopyChannelRows<D, decltype(s)>; });
  });
  ForRowBands(dst.height, [&](int32_t first, int32_t last) { rows(a, first, last); });
}

// ---- weights from the mask -------------------------------------------------------------------

template <class M> inline bool IsKnown(M v) {
  if constexpr (sizeof(M) == 1)
    return static_cast<double>(v) < kHoleThreshold8;
  else if constexpr (sizeof(M) == 2)
    return static_cast<double>(v) < kHoleThreshold16;
  else
    return static_cast<double>(v) < kHoleThresholdFloat; // false for NaN
}

template <class M>
void ZeroWhereHolesRows(const PLImage& values, const PLImage& weights, const PLImage& mask,
                        int32_t first, int32_t last) {
  const int64_t w = values.width, step = mask.channels;
  for (int32_t y = first; y <= last; ++y) {
    float* v = reinterpret_cast<float*>(values.RawPixelAddress(0, y));
    float* wt = reinterpret_cast<float*>(weights.RawPixelAddress(0, y));
    const M* m = reinterpret_cast<const M*>(mask.RawPixelAddress(0, y));
    for (int64_t x = 0; x < w; ++x) {
      bool known = IsKnown<M>(m[x * step]);
      wt[x] = known ? 1.0f : 0.0f;
      v[x] = known ? v[x] : 0.0f;
    }
  }
}

void ZeroWhereHolesCPU(PLImage& values, PLImage& weights, PLImage& mask) {
  Prepare(mask, true);
  Prepare(values, true);
  Prepare(weights, false);
  if (Empty(values)) return;
  const auto rows =
      VisitPixelType(mask.pixelType, [](auto t) { return &ZeroWhereHolesRows<decltype(t)>; });
  ForRowBands(values.height,
              [&](int32_t first, int32_t last) { rows(values, weights, mask, first, last); });
}

// ---- normalisation -----------------------------------------------------------------------------

void AdjustCPU(PLImage& result, PLImage& values, PLImage& weights) {
  Prepare(values, true);
  Prepare(weights, true);
  Prepare(result, true);
  if (Empty(result)) return;
  const int64_t w = result.width;
  ForRowBands(result.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* r = reinterpret_cast<float*>(result.RawPixelAddress(0, y));
      const float* v = reinterpret_cast<const float*>(values.RawPixelAddress(0, y));
      const float* wt = reinterpret_cast<const float*>(weights.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x) {
        float k = wt[x];
        if (k != 0.0f) r[x] = v[x] / k;
      }
    }
  });
}

// Deletes the images of one level array and frees it.
void FreeLevels(PLImage**& levels, int32_t count) {
  if (!levels) return;
  for (int32_t i = 0; i < count; ++i) delete levels[i];
  QVMemFree(levels);
  levels = nullptr;
}

PLImage** NewLevelArray(int32_t count) {
  PLImage** levels = static_cast<PLImage**>(QVMemAlloc(QVMemCheckedSize(count, sizeof(PLImage*))));
  for (int32_t i = 0; i < count; ++i) levels[i] = nullptr;
  return levels;
}

// ---- every channel at once --------------------------------------------------------------------
//
// The same pull-push with the channels of a pixel side by side in one float image per level, so
// that each pass reads the image, the mask and every level once rather than once per channel.
// Channels never mix: the filters, the resample and the blur compute each channel exactly as they
// do for a one-channel image, and the weights (the mask's alone) are shared by all channels.
// Memory: level 0 keeps no value or weight image (both come straight from the image and the mask
// where they are read); above level 0 the result of a level is computed in place of its values,
// which nothing reads after that. Two strategies, one function each over the steps below, give
// the same bits: with bounded edges (FillInBands) every halving streams its rows and level 0's
// result is made only around the holes, so there is no full-size working image; with lat-long
// edges (FillWhole) level 0's result is made whole, in a buffer that is first the scratch of
// every halving.
//
// The per-pixel steps are templates over the image's and the mask's channel types and the
// channel count; the threads, the streaming and the relaxation are not: they take the steps as
// plain functions, so that each is compiled once rather than once per combination.

struct LevelSet {
  std::vector<std::unique_ptr<PLImage>> value, weight; // levels 1 and up
  std::unique_ptr<PLImage> result0;
};

// Level images of their own: the small ones come back from the heap on the next call rather
// than as fresh pages.
void AllocateLevels(LevelSet& set, int64_t w, int64_t h, int32_t channels, int32_t count,
                    void* levelZero, bool wholeLevelZero) {
  if (wholeLevelZero)
    set.result0 = levelZero ? std::make_unique<PLImage>(levelZero, w, h, channels, kPLPixelFloat, 0)
                            : std::make_unique<PLImage>(w, h, channels, kPLPixelFloat, 0);
  set.value.resize(count);
  set.weight.resize(count);
  for (int32_t k = 1; k < count; ++k) {
    w = w / 2 > 2 ? w / 2 : 2;
    h = h / 2 > 2 ? h / 2 : 2;
    set.value[k] = std::make_unique<PLImage>(w, h, channels, kPLPixelFloat, 0);
    set.weight[k] = std::make_unique<PLImage>(w, h, 1, kPLPixelFloat, 0);
  }
}

// A level's rows made on demand: make(context, y, memory) gives row y, in memory (a row of the
// level's width and channels, the caller's to fill) or in a row of its own.
struct RowSource {
  const float* (*make)(const void* context, int64_t y, float* memory);
  const void* context;
  const float* operator()(int64_t y, float* memory) const { return make(context, y, memory); }
};

struct ImageAndMask {
  const PLImage* image;
  const PLImage* mask;
};

// Level-0 weights (1 known, 0 hole) of row y, from an ImageAndMask's mask, in memory.
template <class M> const float* WeightRow(const void* context, int64_t y, float* memory) {
  const PLImage& mask = *static_cast<const ImageAndMask*>(context)->mask;
  const int64_t step = mask.channels;
  const M* m = RowOf<const M>(mask, y);
  for (int64_t x = 0; x < mask.width; ++x) memory[x] = IsKnown<M>(m[x * step]) ? 1.0f : 0.0f;
  return memory;
}

// Level-0 values of row y, in memory: the image's channels as numbers where the mask marks a
// known pixel, else 0.
template <class S, class M, int C>
const float* ValueRow(const void* context, int64_t y, float* memory) {
  const ImageAndMask& a = *static_cast<const ImageAndMask*>(context);
  const int64_t step = a.mask->channels;
  const S* s = RowOf<const S>(*a.image, y);
  const M* m = RowOf<const M>(*a.mask, y);
  float* v = memory;
  for (int64_t x = 0; x < a.image->width; ++x, v += C, s += C) {
    const bool known = IsKnown<M>(m[x * step]);
    for (int c = 0; c < C; ++c) v[c] = known ? RoundValue<float, S>(s[c]) : 0.0f;
  }
  return memory;
}

// Row y of an existing level (a PLImage), where it lies.
const float* LevelRow(const void* context, int64_t y, float*) {
  return RowOf<const float>(*static_cast<const PLImage*>(context), y);
}

// The bilinear sample of a coarser level that the resample writes for destination row y, along
// that row: the same positions and blend as PLReSampleAndScale's float path.
template <int C, PLEdgeMode Mode> struct CoarseRow {
  CoarseRow(const PLImage& level, float y) : src(level) {
    if constexpr (Mode == kPLEdgeBounded) {
      int64_t by;
      plsample::ClampAxis(y, src.height, &by, &fy);
      top = src.RawPixelAddress(0, by);
      bottom = top + (src.height > 1 ? src.rowStep : 0);
    } else {
      const int64_t y0 = plsample::LatLongIndex(y, src.height);
      fy = y - static_cast<float>(y0);
      top = src.RawPixelAddress(0, y0);
      pole = y0 + 1 > src.height - 1;
      bottom = pole ? src.RawPixelAddress(0, src.height - 1) : src.RawPixelAddress(0, y0 + 1);
    }
  }
  PLVec4 At(float x) const {
    const int64_t bpp = src.bytesPerPixel;
    if constexpr (Mode == kPLEdgeBounded) {
      int64_t bx;
      float fx;
      plsample::ClampAxis(x, src.width, &bx, &fx);
      const int64_t right = src.width > 1 ? bpp : 0;
      const uint8_t* tl = top + bx * bpp;
      const uint8_t* bl = bottom + bx * bpp;
      return plsample::Blend<float, C>(tl, tl + right, bl, bl + right, fx, fy);
    } else {
      const int64_t w = src.width;
      const int64_t x0 = plsample::LatLongIndex(x, w);
      const float fx = x - static_cast<float>(x0);
      const int64_t x1 = x0 + 1 > w - 1 ? 0 : x0 + 1;
      const int64_t b0 = pole ? (x0 + w / 2) % w : x0, b1 = pole ? (x1 + w / 2) % w : x1;
      return plsample::Blend<float, C>(top + x0 * bpp, top + x1 * bpp, bottom + b0 * bpp,
                                       bottom + b1 * bpp, fx, fy);
    }
  }
  const PLImage& src;
  const uint8_t* top = nullptr;
  const uint8_t* bottom = nullptr;
  float fy = 0.0f;
  bool pole = false;
};

// Sample steps of the resample from a coarse level onto a finer one.
void ResampleSteps(const PLImage& fine, const PLImage& coarse, int32_t edge, float* sx, float* sy) {
  if (edge == kPLEdgeBounded) {
    *sx = fine.width > 1
              ? (static_cast<float>(coarse.width) - 1) / static_cast<float>(fine.width - 1)
              : 0.0f;
    *sy = fine.height > 1
              ? (static_cast<float>(coarse.height) - 1) / static_cast<float>(fine.height - 1)
              : 0.0f;
  } else {
    *sx = static_cast<float>(coarse.width) / static_cast<float>(fine.width);
    *sy = static_cast<float>(coarse.height) / static_cast<float>(fine.height);
  }
}

// The top level's result in place of its values: value / weight, 0 where the weight is 0.
template <int C>
void TopLevelRows(const PLImage& values, const PLImage& weights, int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    float* v = RowOf<float>(values, y);
    const float* wt = RowOf<const float>(weights, y);
    for (int64_t x = 0; x < values.width; ++x, v += C) {
      const float k = wt[x];
      for (int c = 0; c < C; ++c) v[c] = k != 0.0f ? v[c] / k : 0.0f;
    }
  }
}

// A level above 0 from the blurred level above it, in place of its values: value / weight where
// the weight is not 0, elsewhere the sample the resample would have written.
template <int C, PLEdgeMode Mode>
void UpLevelRows(const PLImage& values, const PLImage& weights, const PLImage& coarse, float sx,
                 float sy, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) {
    float* v = RowOf<float>(values, i);
    const float* wt = RowOf<const float>(weights, i);
    const CoarseRow<C, Mode> row(coarse, static_cast<float>(i) * sy);
    for (int64_t j = 0; j < values.width; ++j, v += C) {
      const float k = wt[j];
      if (k != 0.0f) {
        for (int c = 0; c < C; ++c) v[c] = v[c] / k;
      } else {
        const PLVec4 s = row.At(static_cast<float>(j) * sx);
        for (int c = 0; c < C; ++c) v[c] = s.v[c];
      }
    }
  }
}

// Row i of level 0 from level 1: known pixels take value / weight (weight 1, value the image's
// number), holes the sample the resample would have written.
template <class S, class M, int C, PLEdgeMode Mode>
void UpLevel0Row(float* r, const PLImage& coarse, const PLImage& image, const PLImage& mask,
                 float sx, float sy, float one, int64_t i, int64_t j0, int64_t j1) {
  const int64_t step = mask.channels;
  const S* s = RowOf<const S>(image, i) + j0 * C;
  const M* m = RowOf<const M>(mask, i);
  const CoarseRow<C, Mode> row(coarse, static_cast<float>(i) * sy);
  r += j0 * C;
  for (int64_t j = j0; j <= j1; ++j, r += C, s += C) {
    if (IsKnown<M>(m[j * step])) {
      for (int c = 0; c < C; ++c) r[c] = RoundValue<float, S>(s[c]) / one;
    } else {
      const PLVec4 v = row.At(static_cast<float>(j) * sx);
      for (int c = 0; c < C; ++c) r[c] = v.v[c];
    }
  }
}

template <class S, class M, int C, PLEdgeMode Mode>
void UpLevel0Rows(const PLImage& result, const PLImage& coarse, const PLImage& image,
                  const PLImage& mask, float sx, float sy, float one, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i)
    UpLevel0Row<S, M, C, Mode>(RowOf<float>(result, i), coarse, image, mask, sx, sy, one, i, 0,
                               image.width - 1);
}

// The last adjust and the rounding into row y of the image: known pixels take value / weight,
// holes the blurred result r (read nowhere else).
template <class D, class M, int C>
void WriteBackRow(const PLImage& image, const float* r, const PLImage& mask, float one, int64_t y) {
  const int64_t step = mask.channels;
  D* d = RowOf<D>(image, y);
  const M* m = RowOf<const M>(mask, y);
  for (int64_t x = 0; x < image.width; ++x, d += C, r += C) {
    if (IsKnown<M>(m[x * step])) {
      for (int c = 0; c < C; ++c) d[c] = RoundValue<D, float>(RoundValue<float, D>(d[c]) / one);
    } else {
      for (int c = 0; c < C; ++c) d[c] = RoundValue<D, float>(r[c]);
    }
  }
}

template <class D, class M, int C>
void WriteBackRows(const PLImage& image, const PLImage& result, const PLImage& mask, float one,
                   int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y)
    WriteBackRow<D, M, C>(image, RowOf<const float>(result, y), mask, one, y);
}

// Level 0's blurred result at its holes, streamed from level 1 (bounded edges): the same bits as
// making the whole level-0 result and blurring it in place, at the only pixels the write-back
// reads from it. The rows go in blocks; over the runs of holes of a block's rows (each widened by
// the kernel's tap count on both sides, never past the image's own edges) each chunk makes the
// result (UpLevel0Row) of the rows the block reads, blurs them along the row into a ring and down
// the columns, and takes the values at the holes. The row pass of a widened run gives the full
// row's values over the run itself: the row pass treats its first and last tap count of outputs
// as edge outputs (renormalised), so a run widened by less would take that form at a false edge,
// and its outputs there read no tap past the widened run but at the image's edges. The column
// pass reads only its own column. The values go to
// holes[C x (holeStart[y] + the hole's index in row y)]. Nothing is written into the image, so the
// rows a chunk reads are the image's own whichever chunk runs. makeRow is UpLevel0Row for the
// image's channel type, the mask's and C, with bounded edges.
using Level0Row = void (*)(float*, const PLImage&, const PLImage&, const PLImage&, float, float,
                           float, int64_t, int64_t, int64_t);

// The relaxation's blur of a level-0 result of W x H pixels of C floats, as the bounded line
// workers take it: the kernel, the pass's context, the tap count n and the ring of the 2n - 1
// rows the column pass reads.
struct Level0Blur {
  Level0Blur(int64_t W, int64_t H, int32_t C) {
    PLGaussianKernel(kRelaxBlurRadius, &kernel);
    taps4.Fill(kernel);
    ctx.width = W;
    ctx.height = H;
    ctx.channels = C;
    ctx.pixelType = kPLPixelFloat;
    ctx.taps = kernel.taps;
    ctx.taps4 = &taps4;
    ctx.count = kernel.count;
    ctx.edgeMode = kPLEdgeBounded;
    n = ctx.count;
    ringRows = 2 * n - 1;
    if (ringRows > kMaxRing) PLThrow(kPLErrInvalid);
  }
  Level0Blur(const Level0Blur&) = delete;
  Level0Blur& operator=(const Level0Blur&) = delete;

  static constexpr int64_t kMaxRing = 2 * (static_cast<int64_t>(kRelaxBlurRadius) + 1) - 1;
  Kernel1D kernel;
  Kernel1D4 taps4;
  plconv::PassContext ctx; // reads kernel and taps4
  const plconv::BoundedLines lines = plconv::CurrentBoundedLines();
  int64_t n = 0;
  int64_t ringRows = 0;
};

// One worker's memory, in 64-byte lines: the row pass's scratch, the ring, the margin row, the
// made row, the blurred row and the block's hole columns.
class HoleBlurChunk {
public:
  HoleBlurChunk(int64_t W, int32_t C, const Level0Blur& blur)
      : floatRow_(
            Lines(QVMemCheckedSize(QVMemCheckedSize(static_cast<uint64_t>(W), C), sizeof(float)))),
        scratchBytes_(
            Lines(QVMemCheckedSize(static_cast<uint64_t>(W + 2 * blur.n) * C, sizeof(float)))),
        ringRows_(blur.ringRows),
        bytes_(scratchBytes_ + QVMemCheckedSize(static_cast<uint64_t>(ringRows_ + 3), floatRow_) +
               Lines(static_cast<uint64_t>(W))) {}

  uint64_t bytes() const { return bytes_; }
  // The chunk's parts in its memory at base.
  void place(uint8_t* base) {
    rowScratch = reinterpret_cast<float*>(base);
    ring_ = base + scratchBytes_;
    margin = reinterpret_cast<float*>(ring_ + ringRows_ * floatRow_);
    made = reinterpret_cast<float*>(ring_ + (ringRows_ + 1) * floatRow_);
    blurred = reinterpret_cast<float*>(ring_ + (ringRows_ + 2) * floatRow_);
    holeColumn = ring_ + (ringRows_ + 3) * floatRow_;
  }
  // The ring's row for image row r.
  float* ringRow(int64_t r) const {
    return reinterpret_cast<float*>(ring_ + (r % ringRows_) * floatRow_);
  }

  float* rowScratch = nullptr;
  float* margin = nullptr;
  float* made = nullptr;
  float* blurred = nullptr;
  uint8_t* holeColumn = nullptr;

private:
  static uint64_t Lines(uint64_t bytes) { return (bytes + 63) / 64 * 64; }
  uint64_t floatRow_;
  uint64_t scratchBytes_;
  int64_t ringRows_;
  uint64_t bytes_;
  uint8_t* ring_ = nullptr;
};

// Holes closer than this along a row share one run; rows per block.
constexpr int64_t kRunGap = 16;
constexpr int64_t kBlockRows = 32;

// The next run a .. b of hole columns from column *x on, taken on over gaps shorter than
// kRunGap; *x goes past it. False where no hole column is left.
bool NextHoleRun(const uint8_t* holeColumn, int64_t W, int64_t* x, int64_t* a, int64_t* b) {
  while (*x < W && !holeColumn[*x]) ++*x;
  if (*x >= W) return false;
  *a = *b = *x;
  for (++*x; *x < W && *x - *b <= kRunGap; ++*x)
    if (holeColumn[*x]) *b = *x;
  *x = *b + 1;
  return true;
}

// The blurred level-0 values at the holes of one block of rows y0 .. y1 (BlurLevel0AtHoles), by
// one worker in its chunk.
template <class M, int C> class BlockAtHoles {
public:
  BlockAtHoles(const PLImage& image, const PLImage& mask, const PLImage& coarse, float sx, float sy,
               float one, const int64_t* holeStart, float* holes, Level0Row makeRow,
               const Level0Blur& blur, HoleBlurChunk& chunk)
      : image_(image), mask_(mask), coarse_(coarse), sx_(sx), sy_(sy), one_(one),
        holeStart_(holeStart), holes_(holes), makeRow_(makeRow), blur_(blur), chunk_(chunk) {}

  void run(int64_t y0, int64_t y1) {
    const int64_t W = image_.width;
    if (holeStart_[y1 + 1] == holeStart_[y0]) return;
    markHoleColumns(y0, y1);
    int64_t x = 0, a = 0, b = 0;
    while (NextHoleRun(chunk_.holeColumn, W, &x, &a, &b)) blurRun(y0, y1, a, b);
  }

private:
  bool HasHoles(int64_t y) const { return holeStart_[y + 1] != holeStart_[y]; }
  bool IsHole(const M* m, int64_t x) const { return !IsKnown<M>(m[x * mask_.channels]); }

  // The columns of the block that hold a hole in any of its rows; no hole taken yet.
  void markHoleColumns(int64_t y0, int64_t y1) {
    std::memset(chunk_.holeColumn, 0, static_cast<size_t>(image_.width));
    for (int64_t y = y0; y <= y1; ++y) {
      taken_[y - y0] = 0;
      if (!HasHoles(y)) continue;
      const M* m = RowOf<const M>(mask_, y);
      for (int64_t x = 0; x < image_.width; ++x) chunk_.holeColumn[x] |= IsHole(m, x) ? 1 : 0;
    }
  }

  // The run a .. b of hole columns over the block's rows: each row with a hole in the run gets
  // the column pass over the run from the ring's row-blurred rows (widened by the tap count),
  // and its holes' values taken in order.
  void blurRun(int64_t y0, int64_t y1, int64_t a, int64_t b) {
    const int64_t n = blur_.n, H = image_.height;
    const int64_t wa = std::max<int64_t>(0, a - n);
    const int64_t wb = std::min<int64_t>(image_.width - 1, b + n);
    plconv::PassContext rowSpan = blur_.ctx;
    rowSpan.width = wb - wa + 1;
    plconv::PassContext columnSpan = blur_.ctx;
    columnSpan.width = b - a + 1;
    int64_t ringTag[Level0Blur::kMaxRing];
    for (int64_t& tag : ringTag) tag = -1;
    for (int64_t y = y0; y <= y1; ++y) {
      if (!HasHoles(y)) continue;
      const M* m = RowOf<const M>(mask_, y);
      bool any = false;
      for (int64_t j = a; j <= b && !any; ++j) any = IsHole(m, j);
      if (!any) continue;
      const float* centre[Level0Blur::kMaxRing];
      for (int64_t d = -(n - 1); d <= n - 1; ++d) {
        const int64_t r = y + d;
        if (r < 0 || r >= H) {
          centre[d + n - 1] = chunk_.margin + a * C;
          continue;
        }
        float* ring = chunk_.ringRow(r);
        if (ringTag[r % blur_.ringRows] != r) {
          makeRow_(chunk_.made, coarse_, image_, mask_, sx_, sy_, one_, r, wa, wb);
          blur_.lines.row(rowSpan, reinterpret_cast<const uint8_t*>(chunk_.made + wa * C),
                          reinterpret_cast<uint8_t*>(ring + wa * C), chunk_.rowScratch);
          ringTag[r % blur_.ringRows] = r;
        }
        centre[d + n - 1] = ring + a * C;
      }
      blur_.lines.column(columnSpan, centre + (n - 1),
                         reinterpret_cast<uint8_t*>(chunk_.blurred + a * C), y);
      takeHoles(m, y, y0, a, b);
    }
  }

  // Row y's blurred values at its holes in a .. b, after those of the row taken already.
  void takeHoles(const M* m, int64_t y, int64_t y0, int64_t a, int64_t b) {
    float* out = holes_ + (holeStart_[y] + taken_[y - y0]) * C;
    for (int64_t j = a; j <= b; ++j)
      if (IsHole(m, j)) {
        for (int c = 0; c < C; ++c) out[c] = chunk_.blurred[j * C + c];
        out += C;
        ++taken_[y - y0];
      }
  }

  const PLImage& image_;
  const PLImage& mask_;
  const PLImage& coarse_;
  float sx_, sy_, one_;
  const int64_t* holeStart_;
  float* holes_;
  Level0Row makeRow_;
  const Level0Blur& blur_;
  HoleBlurChunk& chunk_;
  int64_t taken_[kBlockRows]; // holes of each row of the block already taken
};

template <class M, int C>
void BlurLevel0AtHoles(const PLImage& image, const PLImage& mask, const PLImage& coarse, float sx,
                       float sy, float one, const int64_t* holeStart, float* holes,
                       Level0Row makeRow) {
  const int64_t W = image.width, H = image.height;
  const Level0Blur blur(W, H, C);
  const HoleBlurChunk layout(W, C, blur);
  const int32_t blocks = RowCount((H + kBlockRows - 1) / kBlockRows);
  const int32_t threads = std::max(1, std::min(ThreadCountForRows(RowCount(H)), blocks));
  QVWorkingBlock memory(QVMemCheckedSize(static_cast<uint64_t>(threads), layout.bytes()));
  ParallelForRows(threads, blocks, [&](int32_t t, bool, int32_t firstBlock, int32_t lastBlock) {
    HoleBlurChunk chunk = layout;
    chunk.place(memory.as<uint8_t>() +
                static_cast<int64_t>(t) * static_cast<int64_t>(layout.bytes()));
    blur.lines.margin(blur.ctx, chunk.margin);
    BlockAtHoles<M, C> block(image, mask, coarse, sx, sy, one, holeStart, holes, makeRow, blur,
                             chunk);
    for (int64_t y0 = firstBlock * kBlockRows; y0 < std::min(H, (lastBlock + 1) * kBlockRows);
         y0 += kBlockRows) {
      block.run(y0, std::min(H, y0 + kBlockRows) - 1);
    }
  });
}

// The write-back of rows first .. last from the blurred values at holes (BlurLevel0AtHoles).
template <class D, class M, int C>
void WriteBackFromHoles(const PLImage& image, const PLImage& mask, float one,
                        const int64_t* holeStart, const float* holes, int32_t first, int32_t last) {
  const int64_t step = mask.channels;
  for (int32_t y = first; y <= last; ++y) {
    D* d = RowOf<D>(image, y);
    const M* m = RowOf<const M>(mask, y);
    const float* r = holes + holeStart[y] * C;
    for (int64_t x = 0; x < image.width; ++x, d += C) {
      if (IsKnown<M>(m[x * step])) {
        for (int c = 0; c < C; ++c) d[c] = RoundValue<D, float>(RoundValue<float, D>(d[c]) / one);
      } else {
        for (int c = 0; c < C; ++c) d[c] = RoundValue<D, float>(r[c]);
        r += C;
      }
    }
  }
}

template <class F> decltype(auto) VisitChannels(int32_t channels, F&& f) {
  switch (channels) {
  case 1: return f(std::integral_constant<int, 1>{});
  case 2: return f(std::integral_constant<int, 2>{});
  case 3: return f(std::integral_constant<int, 3>{});
  default: return f(std::integral_constant<int, 4>{});
  }
}

template <class F> decltype(auto) VisitEdge(int32_t edge, F&& f) {
  if (edge == kPLEdgeBounded) return f(std::integral_constant<PLEdgeMode, kPLEdgeBounded>{});
  return f(std::integral_constant<PLEdgeMode, kPLEdgeLatLong>{});
}

// Image, mask and channel count as template arguments of body, and body's result.
template <class F> decltype(auto) VisitFill(const PLImage& img, const PLImage& mask, F&& body) {
  return VisitPixelType(img.pixelType, [&](auto s) {
    return VisitPixelType(mask.pixelType, [&](auto m) {
      return VisitChannels(img.channels, [&](auto c) { return body(s, m, c); });
    });
  });
}

// ---- a level filtered and halved in row bands ----------------------------------------------
//
// The next level from a W x H level of C float channels whose rows are made on demand: the
// binomial filter of the level (bounded edges) resampled corner-aligned into next, bit for bit as
// filtering the whole level in place and resampling it (PLSubSampleFilter then
// PLReSampleAndScale). Each chunk streams its destination rows: the row pass fills a ring of
// row-filtered rows, the column pass makes only the filtered rows the resample reads, and the
// resample reads them while they are in the cache, so the filtered level never exists whole.
// makeRow gives source row r (W x C floats). The rows a band needs are made again by its
// neighbour, so no row depends on the split.

// Filtered rows read by each band's destination rows: the unit the pool splits.
constexpr int64_t kFilterBandRows = 64;

template <int C>
void FilterAndHalveInBands(int64_t W, int64_t H, const PLImage& next, const RowSource& makeRow) {
  const int64_t w = next.width, h = next.height;
  if (W * C * int64_t(4) > INT32_MAX) PLThrow(kPLErrMemory);
  const plconv::HalvingReads reads(W, H, w, h);
  const plconv::ResampleColumn* columns = reads.columns;
  const std::vector<plconv::HalvingReads::Band> bands = reads.Bands(kFilterBandRows);
  const int32_t bandCount = static_cast<int32_t>(bands.size());
  const int32_t threads = std::min(ThreadCountForRows(RowCount(h)), bandCount);

  const plconv::BinomialStream stream(W, H, C, kPLPixelFloat, int64_t(4) * C);
  const uint64_t workerBytes = stream.WorkerBytes();
  QVWorkingBlock block(QVMemCheckedSize(static_cast<uint64_t>(threads), workerBytes));

  ParallelForRows(threads, bandCount, [&](int32_t t, bool, int32_t firstBand, int32_t lastBand) {
    plconv::BinomialRing ring(stream, block.as<uint8_t>() + static_cast<int64_t>(t) *
                                                                static_cast<int64_t>(workerBytes));
    auto filtered = [&](int64_t y) { return ring.Filtered(y, makeRow); };
    constexpr int64_t bpp = int64_t(4) * C;
    const int64_t right = W > 1 ? bpp : 0;
    for (int64_t i = bands[firstBand].i0; i <= bands[lastBand].i1; ++i) {
      float fy;
      const int64_t by = reads.RowOf(i, &fy);
      const uint8_t* top = filtered(by);
      const uint8_t* bottom = H > 1 ? filtered(by + 1) : top;
      float* out = RowOf<float>(next, i);
      for (int64_t j = 0; j < w; ++j, out += C) {
        const int64_t at = columns[j].base * bpp;
        const PLVec4 v = plsample::Blend<float, C>(top + at, top + at + right, bottom + at,
                                                   bottom + at + right, columns[j].f, fy);
        for (int c = 0; c < C; ++c) out[c] = v.v[c];
      }
    }
  });
}

// Halves a level into the next through a copy filtered in scratch memory.
void Halve(PLImage& next, PLImage& source, void* scratchMemory, int32_t edge) {
  PLImage scratch(scratchMemory, source.width, source.height, source.channels, kPLPixelFloat, 0);
  scratch.RectCopy(0, 0, &source, 0, 0, source.width, source.height);
  PLSubSampleFilter(&scratch, edge);
  PLReSampleAndScale(&next, &scratch, edge);
}

// Halves a level into the next, streamed in row bands.
void HalveInBands(PLImage& next, PLImage& source) {
  VisitChannels(source.channels, [&](auto c) {
    FilterAndHalveInBands<decltype(c)::value>(source.width, source.height, next,
                                              RowSource{&LevelRow, &source});
  });
}

// A weight of 1 read at run time, so that value / 1 stays the division it always was.
float RunTimeOne() {
  static volatile float sOne = 1.0f;
  return sOne;
}

// Levels 2 .. top, each halved from the one below by halve(next, level).
template <class HalveOne>
void HalveUpward(std::vector<std::unique_ptr<PLImage>>& levels, int32_t top, HalveOne&& halve) {
  for (int32_t k = 1; k < top; ++k) halve(*levels[k + 1], *levels[k]);
}

// One progress sweep over the relaxation of every level, level 0 included.
struct RelaxSweep {
  RelaxSweep(QVIdleAndProgressClass* parent, const PLImage& img, const LevelSet& set, int32_t top)
      : progress(parent), total(Pixels(img)) {
    for (int32_t k = top; k >= 1; --k) total += Pixels(*set.value[k]);
  }
  static double Pixels(const PLImage& level) {
    return static_cast<double>(level.width) * static_cast<double>(level.height);
  }
  // A level relaxed: its pixels done, reported (an abort raises PLErr 6).
  void LevelDone(const PLImage& level) {
    done += Pixels(level);
    progress.SetProgress(static_cast<float>(done / total));
  }
  QVIdleAndProgressClass progress;
  double total, done = 0.0;
};

// The relaxation from the top level down to level 1, which each strategy then takes to level 0:
// the top level's result in place of its values, then level by level the result blurred and,
// above level 1, taken into the holes of the level below.
void RelaxUpperLevels(LevelSet& set, int32_t top, int32_t edge, int32_t channels,
                      RelaxSweep& sweep) {
  using TopRows = void (*)(const PLImage&, const PLImage&, int32_t, int32_t);
  const TopRows topRows =
      VisitChannels(channels, [](auto c) -> TopRows { return &TopLevelRows<decltype(c)::value>; });
  const PLImage& v = *set.value[top];
  ForRowBands(v.height,
              [&](int32_t first, int32_t last) { topRows(v, *set.weight[top], first, last); });
  using UpRows =
      void (*)(const PLImage&, const PLImage&, const PLImage&, float, float, int32_t, int32_t);
  const UpRows upRows = VisitChannels(channels, [&](auto c) {
    return VisitEdge(edge, [](auto mode) -> UpRows {
      return &UpLevelRows<decltype(c)::value, decltype(mode)::value>;
    });
  });
  for (int32_t k = top; k >= 1; --k) {
    PLBlurWithEdgeMode(set.value[k].get(), kRelaxBlurRadius, kBlurBoth, edge);
    sweep.progress.Idle();
    if (k > 1) {
      PLImage& r = *set.value[k];
      PLImage& fine = *set.value[k - 1];
      float sx, sy;
      ResampleSteps(fine, r, edge, &sx, &sy);
      ForRowBands(fine.height, [&](int32_t first, int32_t last) {
        upRows(fine, *set.weight[k - 1], r, sx, sy, first, last);
      });
    }
    sweep.LevelDone(*set.value[k]);
  }
}

// The write-back of every row, write(y) one row at a time so that the hand-over finds the row in
// the cache, each row handed to rowsDone once written.
template <class Write>
void WriteBackEveryRow(const PLImage& img, const PLFillRowsDone* rowsDone, Write&& write) {
  ForRowBands(img.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      write(y);
      if (rowsDone) (*rowsDone)(y, y);
    }
  });
}

// The holes of each row y of first .. last, into holeStart[y + 1].
template <class M>
void CountHoleRows(const PLImage& mask, int64_t* holeStart, int32_t first, int32_t last) {
  const int64_t step = mask.channels;
  for (int32_t y = first; y <= last; ++y) {
    const M* m = RowOf<const M>(mask, y);
    int64_t count = 0;
    for (int64_t x = 0; x < mask.width; ++x) count += IsKnown<M>(m[x * step]) ? 0 : 1;
    holeStart[y + 1] = count;
  }
}

// Bounded edges, streamed: level 0 of the weights and values made, filtered and halved in row
// bands and every halving above it streamed, and level 0's result made and blurred only around
// the holes, into the holes' own buffer, from which the holes are written.
void FillInBands(PLImage& img, PLImage& mask, QVIdleAndProgressClass* parent,
                 const PLFillRowsDone* rowsDone) {
  const int32_t top = PLSingleChannelFill::LevelCount(img.width, img.height) - 1;
  LevelSet set;
  AllocateLevels(set, img.width, img.height, img.channels, top + 1, nullptr, false);
  const float one = RunTimeOne();
  const ImageAndMask source{&img, &mask};
  VisitPixelType(mask.pixelType, [&](auto m) {
    FilterAndHalveInBands<1>(img.width, img.height, *set.weight[1],
                             RowSource{&WeightRow<decltype(m)>, &source});
  });
  HalveUpward(set.weight, top, HalveInBands);
  VisitFill(img, mask, [&](auto s, auto m, auto c) {
    constexpr int C = decltype(c)::value;
    FilterAndHalveInBands<C>(img.width, img.height, *set.value[1],
                             RowSource{&ValueRow<decltype(s), decltype(m), C>, &source});
  });
  HalveUpward(set.value, top, HalveInBands);

  RelaxSweep sweep(parent, img, set, top);
  RelaxUpperLevels(set, top, kPLEdgeBounded, img.channels, sweep);
  float sx0, sy0;
  ResampleSteps(img, *set.value[1], kPLEdgeBounded, &sx0, &sy0);
  sweep.progress.Idle();
  sweep.LevelDone(img);

  // Written only after the last report, so that an abort leaves the image as it was: the blurred
  // level-0 result at the holes, in scan order, then the rows written from it.
  QVWorkingBlock startBlock(
      QVMemCheckedSize(static_cast<uint64_t>(img.height) + 1, sizeof(int64_t)));
  int64_t* holeStart = startBlock.as<int64_t>();
  using CountRows = void (*)(const PLImage&, int64_t*, int32_t, int32_t);
  const CountRows countRows = VisitPixelType(
      mask.pixelType, [](auto m) -> CountRows { return &CountHoleRows<decltype(m)>; });
  ForRowBands(img.height,
              [&](int32_t first, int32_t last) { countRows(mask, holeStart, first, last); });
  holeStart[0] = 0;
  for (int64_t y = 0; y < img.height; ++y) holeStart[y + 1] += holeStart[y];
  QVWorkingBlock holeBlock(QVMemCheckedSize(
      QVMemCheckedSize(static_cast<uint64_t>(holeStart[img.height]) + 1, img.channels),
      sizeof(float)));
  float* holes = holeBlock.as<float>();
  VisitFill(img, mask, [&](auto s, auto m, auto c) {
    constexpr int C = decltype(c)::value;
    BlurLevel0AtHoles<decltype(m), C>(img, mask, *set.value[1], sx0, sy0, one, holeStart, holes,
                                      &UpLevel0Row<decltype(s), decltype(m), C, kPLEdgeBounded>);
  });
  using WriteRows = void (*)(const PLImage&, const PLImage&, float, const int64_t*, const float*,
                             int32_t, int32_t);
  const WriteRows write = VisitFill(img, mask, [](auto d, auto m, auto c) -> WriteRows {
    return &WriteBackFromHoles<decltype(d), decltype(m), decltype(c)::value>;
  });
  WriteBackEveryRow(img, rowsDone,
                    [&](int32_t y) { write(img, mask, one, holeStart, holes, y, y); });
}

// Level 0 whole, in levelZero memory (or memory of its own): first the scratch in which level 0
// and every level above it is filtered before its halving, then level 0's result, blurred whole
// and written back.
void FillWhole(PLImage& img, PLImage& mask, QVIdleAndProgressClass* parent, int32_t edge,
               void* levelZero, const PLFillRowsDone* rowsDone) {
  const int32_t top = PLSingleChannelFill::LevelCount(img.width, img.height) - 1;
  LevelSet set;
  AllocateLevels(set, img.width, img.height, img.channels, top + 1, levelZero, true);
  PLImage& r0 = *set.result0;
  void* scratch = r0.pixels;
  const float one = RunTimeOne();
  const ImageAndMask source{&img, &mask};
  // Level 0 made row by row in level, filtered there and halved into next.
  auto makeAndHalve = [&](PLImage& level, const RowSource& rows, PLImage& next) {
    ForRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) rows(y, RowOf<float>(level, y));
    });
    PLSubSampleFilter(&level, edge);
    PLReSampleAndScale(&next, &level, edge);
  };
  auto halve = [&](PLImage& next, PLImage& level) { Halve(next, level, scratch, edge); };
  const RowSource weights = VisitPixelType(mask.pixelType, [&](auto m) {
    return RowSource{&WeightRow<decltype(m)>, &source};
  });
  const RowSource values = VisitFill(img, mask, [&](auto s, auto m, auto c) {
    return RowSource{&ValueRow<decltype(s), decltype(m), decltype(c)::value>, &source};
  });
  PLImage w0(scratch, img.width, img.height, 1, kPLPixelFloat, 0);
  makeAndHalve(w0, weights, *set.weight[1]);
  HalveUpward(set.weight, top, halve);
  makeAndHalve(r0, values, *set.value[1]);
  HalveUpward(set.value, top, halve);

  RelaxSweep sweep(parent, img, set, top);
  RelaxUpperLevels(set, top, edge, img.channels, sweep);
  float sx0, sy0;
  ResampleSteps(img, *set.value[1], edge, &sx0, &sy0);
  using UpRows = void (*)(const PLImage&, const PLImage&, const PLImage&, const PLImage&, float,
                          float, float, int32_t, int32_t);
  const UpRows upRows = VisitFill(img, mask, [&](auto s, auto m, auto c) {
    return VisitEdge(edge, [](auto mode) -> UpRows {
      return &UpLevel0Rows<decltype(s), decltype(m), decltype(c)::value, decltype(mode)::value>;
    });
  });
  ForRowBands(img.height, [&](int32_t first, int32_t last) {
    upRows(r0, *set.value[1], img, mask, sx0, sy0, one, first, last);
  });
  PLBlurWithEdgeMode(&r0, kRelaxBlurRadius, kBlurBoth, edge);
  sweep.progress.Idle();
  sweep.LevelDone(img);

  // Written only after the last report, so that an abort leaves the image as it was.
  using WriteRows =
      void (*)(const PLImage&, const PLImage&, const PLImage&, float, int32_t, int32_t);
  const WriteRows write = VisitFill(img, mask, [](auto d, auto m, auto c) -> WriteRows {
    return &WriteBackRows<decltype(d), decltype(m), decltype(c)::value>;
  });
  WriteBackEveryRow(img, rowsDone, [&](int32_t y) { write(img, r0, mask, one, y, y); });
}

void FillAllChannels(PLImage& img, PLImage& mask, QVIdleAndProgressClass* parent, uint8_t is360,
                     void* levelZero, const PLFillRowsDone* rowsDone) {
  Prepare(img, true);
  Prepare(mask, true);
  // Streamed where the edges are bounded and a level-0 row of floats stays within the row passes'
  // 32-bit sizes.
  const bool bandsAllowed = PLKernelLevel(PLKernelFamily::HoleFillZeroInBands) >= kPLSimdBaseline;
  if (!is360 && bandsAllowed && img.width * img.channels * int64_t(4) <= INT32_MAX)
    FillInBands(img, mask, parent, rowsDone);
  else
    FillWhole(img, mask, parent, is360 ? kPLEdgeLatLong : kPLEdgeBounded, levelZero, rowsDone);
}

} // namespace

// ---- the single-channel passes -------------------------------------------------------------------

void PLSingleChanCopyChannelWithRound(PLImage* destination, int32_t destinationChannel,
                                      PLImage* source, int32_t sourceChannel) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (!PLSameSize(dst, src) || destinationChannel < 0 || destinationChannel >= dst.channels ||
      sourceChannel < 0 || sourceChannel >= src.channels || dst.pixelType == kPLPixelHalf ||
      src.pixelType == kPLPixelHalf)
    PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanCopyChannelWithRound,
      [&] { CopyChannelWithRoundCPU(dst, destinationChannel, src, sourceChannel); },
      [&] { PLSingleChanCopyChannelWithRoundOCL(&dst, destinationChannel, &src, sourceChannel); });
}

void PLSingleChanZeroWhereHoles(PLImage* values, PLImage* weights, PLImage* mask) {
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  PLImage& m = Need(mask);
  NeedFloatChannel(v);
  NeedFloatChannel(w);
  if (!PLSameSize(v, w) || !PLSameSize(v, m) || m.pixelType == kPLPixelHalf) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanZeroWhereHoles, [&] { ZeroWhereHolesCPU(v, w, m); },
      [&] { PLSingleChanZeroWhereHolesOCL(&v, &w, &m); });
}

void PLSingleChanAdjust(PLImage* result, PLImage* values, PLImage* weights) {
  PLImage& r = Need(result);
  PLImage& v = Need(values);
  PLImage& w = Need(weights);
  NeedFloatChannel(r);
  NeedFloatChannel(v);
  NeedFloatChannel(w);
  if (!PLSameSize(r, v) || !PLSameSize(r, w)) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeSingleChanAdjust, [&] { AdjustCPU(r, v, w); },
      [&] { PLSingleChanAdjustOCL(&r, &v, &w); });
}

// ---- the working pyramid -------------------------------------------------------------------------

int32_t PLSingleChannelFill::LevelCount(int64_t w, int64_t h) {
  int32_t count = 1;
  while (!(w == 2 && h == 2)) {
    w = w / 2 > 2 ? w / 2 : 2;
    h = h / 2 > 2 ? h / 2 : 2;
    ++count;
  }
  return count < 2 ? 2 : count;
}

PLSingleChannelFill::~PLSingleChannelFill() { Release(); }

void PLSingleChannelFill::Release() {
  FreeLevels(resultLevels, levelCount);
  FreeLevels(valueLevels, levelCount);
  FreeLevels(weightLevels, levelCount);
  FreeLevels(weightScratchLevels, levelCount);
  weightsReady = 0;
}

void PLSingleChannelFill::init(int32_t throwOnFail, int32_t w, int32_t h) {
  Release();
  status = 0;
  blurPasses = 1;
  width = w;
  height = h;
  lastColumn = static_cast<float>(w - 1);
  lastRow = static_cast<float>(h - 1);
  try {
    if (w < 1 || h < 1) PLThrow(kPLErrInvalid);
    levelCount = LevelCount(w, h);
    topLevel = levelCount - 1;
    resultLevels = NewLevelArray(levelCount);
    valueLevels = NewLevelArray(levelCount);
    weightLevels = NewLevelArray(levelCount);
    weightScratchLevels = NewLevelArray(levelCount);
    int64_t lw = w, lh = h;
    for (int32_t k = 0; k < levelCount; ++k) {
      PLImage** arrays[4] = {resultLevels, valueLevels, weightLevels, weightScratchLevels};
      for (PLImage** levels : arrays) {
        levels[k] = new PLImage(0, lw, lh, 1, kPLPixelFloat, 0);
        levels[k]->ThrowIfFailed();
      }
      lw = lw / 2 > 2 ? lw / 2 : 2;
      lh = lh / 2 > 2 ? lh / 2 : 2;
    }
  } catch (PLErr e) {
    Release();
    status = e;
    if (throwOnFail == 1) throw;
  }
}

void PLSingleChannelFill::buildChannel(PLImage* image, int32_t channel, PLImage* mask,
                                       uint8_t is360) {
  const int32_t edge = is360 ? kPLEdgeLatLong : kPLEdgeBounded;
  PLSingleChanCopyChannelWithRound(valueLevels[0], 0, image, channel);
  PLSingleChanZeroWhereHoles(valueLevels[0], weightLevels[0], mask);
  for (int32_t k = 0; k < topLevel; ++k) {
    PLImage* value = valueLevels[k];
    resultLevels[k]->RectCopy(0, 0, value, 0, 0, value->width, value->height);
    PLSubSampleFilter(resultLevels[k], edge);
    PLReSampleAndScale(valueLevels[k + 1], resultLevels[k], edge);
    if (weightsReady) continue;
    PLImage* weight = weightLevels[k];
    weightScratchLevels[k]->RectCopy(0, 0, weight, 0, 0, weight->width, weight->height);
    PLSubSampleFilter(weightScratchLevels[k], edge);
    PLReSampleAndScale(weightLevels[k + 1], weightScratchLevels[k], edge);
  }
  weightsReady = 1;
}

void PLSingleChannelFill::relax(QVIdleAndProgressClass* parent, uint8_t is360) {
  const int32_t edge = is360 ? kPLEdgeLatLong : kPLEdgeBounded;
  QVIdleAndProgressClass progress(parent);
  double total = 0.0;
  for (int32_t k = topLevel; k >= 0; --k)
    total += static_cast<double>(blurPasses) * static_cast<double>(valueLevels[k]->width) *
             static_cast<double>(valueLevels[k]->height);
  resultLevels[topLevel]->ZeroImage();
  blurPasses = 1;
  double done = 0.0;
  for (int32_t k = topLevel; k >= 0; --k) {
    PLSingleChanAdjust(resultLevels[k], valueLevels[k], weightLevels[k]);
    for (int32_t pass = 0; pass < blurPasses; ++pass) {
      PLBlurWithEdgeMode(resultLevels[k], kRelaxBlurRadius, kBlurBoth, edge);
      progress.Idle();
    }
    if (k == 0)
      PLSingleChanAdjust(resultLevels[0], valueLevels[0], weightLevels[0]);
    else
      PLReSampleAndScale(resultLevels[k - 1], resultLevels[k], edge);
    done +=
        static_cast<double>(valueLevels[k]->width) * static_cast<double>(valueLevels[k]->height);
    progress.SetProgress(static_cast<float>(done / total));
  }
}

// ---- entry -------------------------------------------------------------------------------------

// The level-0 result is written whole before any read of it, so any memory of its layout serves.
static bool FitsLevelZero(const PLImage* scratch, const PLImage& img) {
  return scratch && scratch->pixels && scratch->pixelType == kPLPixelFloat &&
         scratch->channels == img.channels && scratch->width == img.width &&
         scratch->height == img.height && scratch->bottomUp == 0 &&
         scratch->rowBytes == img.width * img.channels * int64_t(4) && !scratch->CPUAccessStale();
}

void PLFillHoles(PLImage* image, PLImage* mask, QVIdleAndProgressClass* progress, uint8_t is360,
                 PLImage* scratch) {
  PLFillHolesThen(image, mask, progress, is360, scratch, nullptr);
}

void PLFillHolesThen(PLImage* image, PLImage* mask, QVIdleAndProgressClass* progress, uint8_t is360,
                     PLImage* scratch, const PLFillRowsDone* rowsDone) {
  PLImage& img = Need(image);
  PLImage& m = Need(mask);
  auto allRowsDone = [&] {
    if (!rowsDone || Empty(img)) return;
    Prepare(img, true);
    ForRowBands(img.height, [&](int32_t first, int32_t last) { (*rowsDone)(first, last); });
  };
  if (!PLSameSize(img, m)) {
    allRowsDone();
    return;
  }
  if (img.pixelType == kPLPixelHalf || m.pixelType == kPLPixelHalf) PLThrow(kPLErrInvalid);
  if (Empty(img)) return;
  if (img.width > INT32_MAX || img.height > INT32_MAX) PLThrow(kPLErrInvalid);
  // Without an OpenCL device every step runs on the CPU, and the channels go through together.
  if (img.channels >= 1 && img.channels <= 4 &&
      !(gDeviceManager && DeviceManager::CurrentDevice())) {
    FillAllChannels(img, m, progress, is360,
                    FitsLevelZero(scratch, img) ? scratch->pixels : nullptr, rowsDone);
    return;
  }
  PLSingleChannelFill fill;
  fill.init(1, static_cast<int32_t>(img.width), static_cast<int32_t>(img.height));
  for (int32_t c = 0; c < img.channels; ++c) {
    fill.buildChannel(&img, c, &m, is360);
    fill.relax(progress, is360);
    PLSingleChanCopyChannelWithRound(&img, c, fill.resultLevels[0], 0);
    OCLFinishCurrentQueue();
  }
  allRowsDone();
}
