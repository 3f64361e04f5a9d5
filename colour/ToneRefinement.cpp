// Fitting the tone curve applied after the colour matrix: on small 8-bit copies, five points of
// the luminance distribution of the corrected source are brought close to the reference's by the
// bounded minimiser. Shared rules: ColourCorrection.h.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ColourCorrection.h"
#include "ColourRows.h"
#include "features/numerics/NLSolver.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/Resize.h"

using namespace plpix;
using namespace plcolour;

namespace {

constexpr float kInv255 = 0.003921569f;
constexpr int32_t kWorkingSide = 512;

using ImagePtr = std::unique_ptr<PLImage>;

// Values in pixel order: their single-precision sum and count, and a 256-bin histogram (kept in
// two sets taken by turns, so that neighbours in one bin do not wait on each other).
struct ProfileAccumulator {
  uint64_t hist[2][256] = {};
  float sum = 0.0f;
  float n = 0.0f;

  void AddAll(const float* v, int64_t count) {
    float s = sum, k = n;
    for (int64_t i = 0; i < count; ++i) {
      s += v[i];
      k += 1.0f;
      const float b = v[i] * 255.0f;
      ++hist[i & 1][b > 0.0f ? (b < 255.0f ? static_cast<int32_t>(b) : 255) : 0];
    }
    sum = s;
    n = k;
  }

  LuminanceProfile Finish() const {
    int64_t c[256];
    int64_t running = 0;
    for (int i = 0; i < 256; ++i) c[i] = running += static_cast<int64_t>(hist[0][i] + hist[1][i]);
    const double count = static_cast<double>(n);
    // The first bin holding more than the fraction p of the values (256 when none does).
    auto low = [&](double p) {
      const int64_t t = static_cast<int64_t>(count * p);
      int32_t i = 0;
      while (i < 256 && !(c[i] > t)) ++i;
      return static_cast<float>(i) * kInv255;
    };
    // The bin above which the fraction p lies, walking down from the top.
    auto high = [&](double p) {
      const int64_t t = static_cast<int64_t>(count) - static_cast<int64_t>(count * p);
      int32_t i = 255;
      while (i >= 0 && c[i] > t) --i;
      return static_cast<float>(i < 0 ? 0 : std::min(i + 1, 255)) * kInv255;
    };
    return {low(0.01), low(0.03), sum * (1.0f / n), high(0.1), high(0.01)};
  }
};

void CheckEightBitRGBA(const PLImage& image) {
  if (image.channels != 4 || image.pixelType != kPLPixel8) PLThrow(kPLErrInvalid);
}

// The luminance of the counted pixels among count pixels from p, into out; returns how many.
int64_t LuminanceOf(const uint8_t* p, int64_t count, bool masked, float* out) {
  int64_t n = 0;
  for (int64_t x = 0; x < count; ++x, p += 4) {
    if (masked && p[3] == 0) continue;
    out[n++] = 0.299f * (static_cast<float>(p[0]) * kInv255) +
               0.587f * (static_cast<float>(p[1]) * kInv255) +
               0.114f * (static_cast<float>(p[2]) * kInv255);
  }
  return n;
}

constexpr int64_t kBlock = 1024;

// The tone curve on luminance: powf(Y, power) gain + offset in [0, 1], a NaN counting as 1.
void ToneBlock(const float* y, int64_t count, float power, float gain, float offset, float* out) {
  for (int64_t i = 0; i < count; ++i) {
    const float m = std::pow(y[i], power) * gain + offset;
    out[i] = m < 1.0f ? (m > 0.0f ? m : 0.0f) : 1.0f;
  }
}

// One evaluation's tone over the pool, the same profile as ToneBlock then AddAll in order. The
// values are cut into blocks that the chunks claim in turn; a chunk writes a block's tone into
// scratch and counts it into its own histogram (counts add up the same however they are split).
// The single-precision sum is one chain in pixel order that no split may reorder: chunk 0, on the
// calling thread, adds each block as soon as it is done, and while the block it needs next is not,
// claims and computes blocks itself, so that it waits only on a block another chunk is computing.
void ToneProfileOnPool(const float* y, int64_t count, float power, float gain, float offset,
                       float* scratch, ProfileAccumulator& acc) {
  const int32_t blocks = RowCount((count + kBlock - 1) / kBlock);
  const int32_t threads = blocks > 0 ? ThreadCountForRows(blocks) : 1;
  if (threads <= 1) {
    ToneBlock(y, count, power, gain, offset, scratch);
    acc.AddAll(scratch, count);
    return;
  }
  struct Bins {
    uint64_t hist[2][256];
  };
  std::vector<Bins> bins(static_cast<size_t>(threads));
  std::unique_ptr<std::atomic<uint8_t>[]> done(
      new std::atomic<uint8_t>[static_cast<size_t>(blocks)]);
  for (int32_t b = 0; b < blocks; ++b) done[b].store(0, std::memory_order_relaxed);
  std::atomic<int32_t> next{0};
  float sum = acc.sum, n = acc.n;
  ParallelForRows(threads, blocks, [&](int32_t chunk, bool, int32_t, int32_t) {
    Bins& h = bins[static_cast<size_t>(chunk)];
    std::memset(&h, 0, sizeof h);
    // Claims the next block nobody has; false when none is left.
    auto computeOne = [&]() {
      const int32_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return false;
      const int64_t begin = int64_t{b} * kBlock, size = std::min(kBlock, count - begin);
      float* m = scratch + begin;
      ToneBlock(y + begin, size, power, gain, offset, m);
      for (int64_t i = 0; i < size; ++i) {
        const float v = m[i] * 255.0f;
        ++h.hist[i & 1][v > 0.0f ? (v < 255.0f ? static_cast<int32_t>(v) : 255) : 0];
      }
      done[b].store(1, std::memory_order_release);
      return true;
    };
    if (chunk != 0) {
      while (computeOne()) {
      }
      return;
    }
    float s = sum, k = n;
    for (int32_t b = 0; b < blocks; ++b) {
      while (!done[b].load(std::memory_order_acquire)) {
        if (!computeOne()) std::this_thread::yield();
      }
      const int64_t begin = int64_t{b} * kBlock, end = std::min(count, begin + kBlock);
      for (int64_t i = begin; i < end; ++i) {
        s += scratch[i];
        k += 1.0f;
      }
    }
    sum = s;
    n = k;
  });
  acc.sum = sum;
  acc.n = n;
  for (const Bins& h : bins)
    for (int32_t i = 0; i < 256; ++i) acc.hist[0][i] += h.hist[0][i] + h.hist[1][i];
}

// An 8-bit working copy of image at the working size: the resize of its full-size 8-bit
// conversion, whose rows are converted as the resize reads them (a whole 8-bit copy of a 4K
// frame would be 34 MB of working memory), or of the image itself when it already is one. PLErr
// 1 when memory for it cannot be had, 5 when the resize refuses otherwise.
ImagePtr SmallEightBit(PLImage& image, int64_t width, int64_t height) {
  ImagePtr small = std::make_unique<PLImage>(width, height, 4, kPLPixel8, 0);
  const bool eightBit = image.pixelType == kPLPixel8 && image.maxValue == 255.0f;
  const int32_t code =
      eightBit ? PLResize(image, *small, 2, 1.0f) : PLResizeEightBitCopyCPU(image, *small, 2, 1.0f);
  if (code != 0) PLThrow(code == kPLErrMemory ? kPLErrMemory : kPLErrInvalid);
  return small;
}

} // namespace

void LuminanceProfileFree::operator()(LuminanceProfile* profile) const noexcept {
  QVMemFree(profile);
}

LuminanceProfilePtr computeLuminanceProfile(PLImage& image, bool masked) {
  CheckEightBitRGBA(image);
  Prepare(image, true);
  LuminanceProfilePtr profile(
      static_cast<LuminanceProfile*>(QVMemTryAlloc(sizeof(LuminanceProfile))));
  if (!profile) return profile;
  ProfileAccumulator acc;
  float y[kBlock];
  for (int64_t row = 0; row < image.height; ++row)
    for (int64_t x = 0; x < image.width; x += kBlock)
      acc.AddAll(y, LuminanceOf(RowOf<uint8_t>(image, row) + 4 * x,
                                std::min(kBlock, image.width - x), masked, y));
  *profile = acc.Finish();
  return profile;
}

void prepareToneResidual(ToneResidualContext& context, float* storage) {
  PLImage& image = *context.image;
  CheckEightBitRGBA(image);
  Prepare(image, true);
  int64_t n = 0;
  for (int64_t row = 0; row < image.height; ++row)
    n += LuminanceOf(RowOf<uint8_t>(image, row), image.width, context.masked, storage + n);
  context.luminance = storage;
  context.luminanceCount = n;
}

double toneResidual(const double* x, void* context) {
  const ToneResidualContext& ctx = *static_cast<const ToneResidualContext*>(context);
  const float power = static_cast<float>(x[0]), gain = static_cast<float>(x[1]),
              offset = static_cast<float>(x[2]);
  const float* y = ctx.luminance;
  const int64_t count = ctx.luminanceCount;
  ProfileAccumulator acc;
  if (ctx.scratch) {
    ToneProfileOnPool(y, count, power, gain, offset, ctx.scratch, acc);
  } else {
    float m[kBlock];
    for (int64_t i = 0; i < count; i += kBlock) {
      const int64_t n = std::min(kBlock, count - i);
      ToneBlock(y + i, n, power, gain, offset, m);
      acc.AddAll(m, n);
    }
  }
  const LuminanceProfile p = acc.Finish();
  const LuminanceProfile& r = *ctx.reference;
  double residual = 0.0;
  residual += std::fabs(r.low1 - p.low1);
  residual += std::fabs(r.low3 - p.low3);
  residual += std::fabs(r.mean - p.mean);
  residual += std::fabs(r.high10 - p.high10);
  residual += std::fabs(r.high1 - p.high1);
  return residual;
}

void toneWorkingSize(int64_t width, int64_t height, int64_t* workWidth, int64_t* workHeight) {
  int64_t w = width, h = height;
  if (w > h) {
    const float s = static_cast<float>(kWorkingSide) / static_cast<float>(w);
    if (s < 1.0f) {
      w = kWorkingSide;
      h = static_cast<int64_t>(static_cast<float>(h) * s);
    }
  } else {
    const float s = static_cast<float>(kWorkingSide) / static_cast<float>(h);
    if (s < 1.0f) {
      w = static_cast<int64_t>(static_cast<float>(w) * s);
      h = kWorkingSide;
    }
  }
  // A thin image keeps one row or column rather than none.
  *workWidth = std::max<int64_t>(w, 1);
  *workHeight = std::max<int64_t>(h, 1);
}

bool refineToneCurve(PLImage& reference, PLImage& source, bool masked, const float* matrix,
                     const float* offsets, float* power, float* gain, float* offset) {
  if (!matrix || !offsets || !power || !gain || !offset || source.channels != 4 ||
      reference.channels != 4)
    PLThrow(kPLErrInvalid);
  if (Empty(source) || Empty(reference)) return false;
  int64_t w, h;
  toneWorkingSize(source.width, source.height, &w, &h);
  ImagePtr smallSource;
  LuminanceProfilePtr referenceProfile;
  try {
    smallSource = SmallEightBit(source, w, h);
    ImagePtr smallReference = SmallEightBit(reference, w, h);
    const float neutral = 1.0f;
    ForRowBands(h, [&](int32_t first, int32_t last) {
      applyColorMatrixRows<uint8_t>(first, last, *smallSource, matrix, offsets, neutral, neutral,
                                    0.0f, 1.0f, 255.0f);
    });
    referenceProfile = computeLuminanceProfile(*smallReference, masked);
  } catch (PLErr code) {
    // A fit without the memory for it would pass a neutral tone off as the fitted one.
    if (code == kPLErrMemory) throw;
    return false;
  }
  if (!referenceProfile) PLThrow(kPLErrMemory);
  *power = 1.0f;
  *gain = 1.0f;
  *offset = 0.0f;
  // The luminance of the small source does not change between evaluations: it is read once.
  QVWorkingBlock luminance(QVMemCheckedSize(static_cast<uint64_t>(w * h), 2 * sizeof(float)));
  ToneResidualContext context;
  context.image = smallSource.get();
  context.reference = referenceProfile.get();
  context.masked = masked;
  prepareToneResidual(context, luminance.as<float>());
  context.scratch = luminance.as<float>() + w * h;

  TalvixNLSolverND solver(3, &toneResidual, 8, 8, 1000, &context);
  const double lower[3] = {0.8, 0.5, -0.2}, upper[3] = {1.2, 2.0, 0.2}, start[3] = {1.0, 1.0, 0.0};
  double reached[3], value;
  solver.minimize(lower, upper, start, reached, &value);
  // A tone that fits no better than none is no tone: where the residual is flat about the start
  // (a dark linear plate whose small 8-bit copies are black on both sides) the minimiser walks to
  // a corner of its box, and a plate matched to itself came back darkened by 0.14.
  if (!(value < toneResidual(start, &context))) return true;
  *power = static_cast<float>(reached[0]);
  *gain = static_cast<float>(reached[1]);
  *offset = static_cast<float>(reached[2]);
  return true;
}
