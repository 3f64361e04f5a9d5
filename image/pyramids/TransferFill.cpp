// Colour-transfer fill: Jacobi relaxation of the Poisson equation, coarse to fine. The
// relaxation of one level has its own file (FillRelaxation.cpp), and so has the whole-image
// Laplacian (FillLaplacian.cpp); here are the step from one level to the next, the working
// pyramids and the entries.
#include "TransferFill.h"
#include "FillRelaxation.h"
#include "TransferFillPixels.h"
#include "image/pixels/ImageLayout.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "AlphaFill.h"
#include "image/core/OperandOrder.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/Resize.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

using namespace plpix;
using namespace plfill;

namespace {

// ---- next level ----------------------------------------------------------------------------------

// 1 / (fine extent / coarse extent): the quotient in single, its reciprocal in double precision.
float LevelStep(int64_t fine, int64_t coarse) {
  const float q = static_cast<float>(fine - 1) / static_cast<float>(coarse - 1);
  return static_cast<float>(1.0 / static_cast<double>(q));
}

// The blend of image's pixels at (bx, by) to (bx + 1, by + 1) with weights fx and fy, as
// SampleBilinearClamp blends them; right and down: the steps to the next column and row (0 where
// the image has only one).
inline __attribute__((always_inline)) PLVec4 BlendAt(const PLImage& image, int64_t right,
                                                     int64_t down, int64_t bx, int64_t by, float fx,
                                                     float fy) {
  const uint8_t* tl = image.RawPixelAddress(bx, by);
  return plsample::Blend<float, 4>(tl, tl + right, tl + down, tl + down + right, fx, fy);
}
inline int64_t RightStep(const PLImage& image) { return image.width > 1 ? image.bytesPerPixel : 0; }
inline int64_t DownStep(const PLImage& image) { return image.height > 1 ? image.rowStep : 0; }

// Blend's linear step on the four lanes: (b - a) x t + a, the product the sum's first operand.
#if PL_HAVE_SSE2
inline __attribute__((always_inline)) __m128 Lerp4(__m128 a, __m128 b, __m128 t) {
  return plorder::Add(_mm_mul_ps(_mm_sub_ps(b, a), t), a);
}
#endif

// p + (s - i) into p, clamped to [0, 1] with clamp; the change is the first operand, so its NaN
// passes on where both are NaN, and maxps and minps keep NaN and -0 as Clamp01 does.
#if PL_HAVE_SSE2
inline __attribute__((always_inline)) void AddChange(__m128 s, __m128 i, float* p, uint8_t clamp) {
  __m128 v = plorder::Add(_mm_sub_ps(s, i), _mm_loadu_ps(p));
  if (clamp) v = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_setzero_ps(), v));
  _mm_storeu_ps(p, v);
}
#endif
inline __attribute__((always_inline)) void AddChange(const float* s, const float* i, float* p,
                                                     uint8_t clamp) {
#if PL_HAVE_SSE2
  AddChange(_mm_loadu_ps(s), _mm_loadu_ps(i), p, clamp);
#else
  for (int ch = 0; ch < 4; ++ch) {
    const float v = p[ch] + (s[ch] - i[ch]);
    p[ch] = clamp ? Clamp01(v) : v;
  }
#endif
}

// The coarse rows of a band of fine rows blended along x at the fine columns lo..hi: the
// horizontal half of every bilinear sample of the band, made once for each coarse row and read by
// every fine row between it and its neighbours (about four where the coarse level is half the
// fine one). Two rows of each of the coarse level and its initial values, by the coarse row's
// parity: consecutive fine rows never step more than one coarse row. Each holds column x at
// 4 * (x - lo).
class BlendedRows {
public:
  // The scratch floats of one band's rows for fine rows w pixels wide and coarse ones cw wide.
  static uint64_t Floats(int64_t w, int64_t cw) {
    return QVMemCheckedSize(w, 4 * 4 + 2) + QVMemCheckedSize(cw, 4);
  }

  BlendedRows(float* scratch, int64_t lo, int64_t hi, float sx, int64_t coarseWidth)
      : lo_(lo), n_(hi - lo + 1), right_(coarseWidth > 1 ? 4 : 0) {
    for (int32_t k = 0; k < 4; ++k) rows_[k] = scratch + 4 * n_ * k;
    base_ = reinterpret_cast<int32_t*>(scratch + 16 * n_);
    weight_ = scratch + 17 * n_;
    initialRow_ = scratch + 18 * n_;
    for (int64_t x = lo; x <= hi; ++x) {
      int64_t bx;
      plsample::ClampAxis(static_cast<float>(x) * sx, coarseWidth, &bx, &weight_[x - lo]);
      base_[x - lo] = static_cast<int32_t>(bx);
    }
  }

  // Coarse row r of the level and of its initial values (initialRow(r, scratch), scratch a row
  // of the coarse level's width) blended, unless they are already: into the first two rows for
  // an even r, the last two for an odd one.
  template <class InitialRow> void Need(const PLImage& coarse, int64_t r, InitialRow&& initialRow) {
    const int32_t slot = static_cast<int32_t>(r & 1);
    if (held_[slot] == r) return;
    held_[slot] = r;
    Blend(Px(coarse, 0, r), rows_[2 * slot]);
    Blend(initialRow(r, initialRow_), rows_[2 * slot + 1]);
  }
  const float* Level(int64_t r, int64_t x) const { return rows_[2 * (r & 1)] + 4 * (x - lo_); }
  const float* Initial(int64_t r, int64_t x) const {
    return rows_[2 * (r & 1) + 1] + 4 * (x - lo_);
  }

private:
  void Blend(const float* row, float* out) const {
    for (int64_t i = 0; i < n_; ++i) {
      const float* a = row + 4 * static_cast<int64_t>(base_[i]);
#if PL_HAVE_SSE2
      _mm_storeu_ps(out + 4 * i,
                    Lerp4(_mm_loadu_ps(a), _mm_loadu_ps(a + right_), _mm_set1_ps(weight_[i])));
#else
      for (int ch = 0; ch < 4; ++ch)
        out[4 * i + ch] = plorder::Add((a[right_ + ch] - a[ch]) * weight_[i], a[ch]);
#endif
    }
  }

  int64_t lo_, n_, right_;
  float* rows_[4];
  int32_t* base_;
  float* weight_;
  float* initialRow_;
  int64_t held_[2] = {-1, -1};
};

// Every fill pixel of the fine level moves by the coarse level's change since it was built,
// sampled at the pixel's place. Both levels are of one size, so one place serves both samples.
// The coarse level as built comes in two forms: rowInitial(by, fy) gives, for one fine row (its
// coarse row and weight), its sampler, called with that row's columns and weights (bx, fx) in
// increasing order; initialRow(r, scratch) gives its whole row r (in scratch where it is not kept
// whole). A band whose fill pixels are dense enough among its columns blends each coarse row
// along x once (BlendedRows); a sparse one samples at its fill pixels alone.
template <class RowInitial, class InitialRow>
void NextLevelRows(PLImage& fine, PLImage& coarse, PLImage& mask, uint8_t clamp,
                   RowInitial&& rowInitial, InitialRow&& initialRow) {
  const float sx = LevelStep(fine.width, coarse.width);
  const float sy = LevelStep(fine.height, coarse.height);
  const int64_t right = RightStep(coarse), down = DownStep(coarse);
  const int64_t w = fine.width;
  const int32_t rows = RowCount(fine.height);
  const int32_t n = ThreadCountForRows(rows);
  const uint64_t bandFloats = BlendedRows::Floats(w, coarse.width);
  const QVWorkingBlock scratch(QVMemCheckedSize(QVMemCheckedSize(n, bandFloats), sizeof(float)));
  ParallelForRows(n, rows, [&](int32_t band, bool, int32_t first, int32_t last) {
    // The band's fill pixels and the columns they span.
    int64_t fill = 0, lo = w, hi = -1;
    for (int64_t y = first; y <= last; ++y)
      ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
        fill += x1 - x0 + 1;
        lo = x0 < lo ? x0 : lo;
        hi = x1 > hi ? x1 : hi;
      });
    if (fill == 0) return;
    // The blended rows cost about one blend per row and column; a fill pixel sampled alone
    // costs six and its walk.
    if (static_cast<int64_t>(last - first + 1) * (hi - lo + 1) <= 3 * fill) {
      BlendedRows blended(scratch.as<float>() + static_cast<uint64_t>(band) * bandFloats, lo, hi,
                          sx, coarse.width);
      const int64_t below = down ? 1 : 0;
      for (int64_t y = first; y <= last; ++y) {
        int64_t by;
        float fy;
        plsample::ClampAxis(static_cast<float>(y) * sy, coarse.height, &by, &fy);
        float* t = PxW(fine, 0, y);
        bool needed = false;
        ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
          if (!needed) {
            blended.Need(coarse, by, initialRow);
            blended.Need(coarse, by + below, initialRow);
            needed = true;
          }
          const float *st = blended.Level(by, x0), *sb = blended.Level(by + below, x0);
          const float *it = blended.Initial(by, x0), *ib = blended.Initial(by + below, x0);
          float* p = t + 4 * x0;
#if PL_HAVE_SSE2
          const __m128 wy = _mm_set1_ps(fy);
          for (int64_t k = 0; k <= 4 * (x1 - x0); k += 4)
            AddChange(Lerp4(_mm_loadu_ps(st + k), _mm_loadu_ps(sb + k), wy),
                      Lerp4(_mm_loadu_ps(it + k), _mm_loadu_ps(ib + k), wy), p + k, clamp);
#else
          for (int64_t k = 0; k <= 4 * (x1 - x0); k += 4) {
            float s[4], i[4];
            for (int ch = 0; ch < 4; ++ch) {
              s[ch] = plorder::Add((sb[k + ch] - st[k + ch]) * fy, st[k + ch]);
              i[ch] = plorder::Add((ib[k + ch] - it[k + ch]) * fy, it[k + ch]);
            }
            AddChange(s, i, p + k, clamp);
          }
#endif
        });
      }
      return;
    }
    for (int64_t y = first; y <= last; ++y) {
      int64_t by;
      float fy;
      plsample::ClampAxis(static_cast<float>(y) * sy, coarse.height, &by, &fy);
      float* t = PxW(fine, 0, y);
      auto initialAt = rowInitial(by, fy);
      ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
        for (int64_t x = x0; x <= x1; ++x) {
          int64_t bx;
          float fx;
          plsample::ClampAxis(static_cast<float>(x) * sx, coarse.width, &bx, &fx);
          const PLVec4 s = BlendAt(coarse, right, down, bx, by, fx, fy);
          const PLVec4 i = initialAt(bx, fx);
          AddChange(s.v, i.v, t + 4 * x, clamp);
        }
      });
    }
  });
}

void NextLevelCPU(PLImage& fine, PLImage& coarse, PLImage& initial, PLImage& mask, uint8_t clamp) {
  for (PLImage* image : {&fine, &coarse, &initial, &mask}) Prepare(*image, true);
  const int64_t right = RightStep(initial), down = DownStep(initial);
  NextLevelRows(
      fine, coarse, mask, clamp,
      [&initial, right, down](int64_t by, float fy) {
        return [&initial, right, down, by, fy](int64_t bx, float fx) {
          return BlendAt(initial, right, down, bx, by, fx, fy);
        };
      },
      [&initial](int64_t r, float*) { return Px(initial, 0, r); });
}

// The fill pixels of a coarse level as the pyramid built it, kept in scan order with their
// columns. The level's relaxation and the step from the level above rewrite only its fill pixels,
// so these with the level's current values elsewhere are the level as built: what a whole copy of
// the level would hold, without its fresh pages.
class BuiltFillPixels {
public:
  BuiltFillPixels(const PLImage& level, const PLImage& mask)
      : rowStart_(QVMemCheckedSize(static_cast<uint64_t>(level.height) + 1, sizeof(int64_t))) {
    int64_t* start = rowStart_.as<int64_t>();
    const int64_t w = level.width;
    ForRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int64_t y = first; y <= last; ++y) {
        int64_t n = 0;
        ForFillRuns(mask.RawPixelAddress(0, y), w,
                    [&](int64_t x0, int64_t x1) { n += x1 - x0 + 1; });
        start[y + 1] = n;
      }
    });
    start[0] = 0;
    for (int64_t y = 0; y < level.height; ++y) start[y + 1] += start[y];
    const uint64_t count = static_cast<uint64_t>(start[level.height]) + 1;
    columns_ = QVWorkingBlock(QVVaryingBlockSize(QVMemCheckedSize(count, sizeof(int32_t))));
    values_ = QVWorkingBlock(QVVaryingBlockSize(QVMemCheckedSize(count, 4 * sizeof(float))));
    ForRowBands(level.height, [&](int32_t first, int32_t last) {
      for (int64_t y = first; y <= last; ++y) {
        int32_t* column = columns_.as<int32_t>() + start[y];
        float* value = values_.as<float>() + 4 * start[y];
        const float* row = Px(level, 0, y);
        ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
          std::memcpy(value, row + 4 * x0, static_cast<size_t>(x1 - x0 + 1) * 16);
          value += 4 * (x1 - x0 + 1);
          for (int64_t x = x0; x <= x1; ++x) *column++ = static_cast<int32_t>(x);
        });
      }
    });
  }

  // Row y of the level as built, whole, into out (the level's width of pixels).
  const float* WholeRow(const PLImage& level, const PLImage& mask, int64_t y, float* out) const {
    std::memcpy(out, Px(level, 0, y), static_cast<size_t>(level.width) * 16);
    const float* value = values_.as<float>() + 4 * rowStart_.as<int64_t>()[y];
    ForFillRuns(mask.RawPixelAddress(0, y), level.width, [&](int64_t x0, int64_t x1) {
      const size_t count = static_cast<size_t>(x1 - x0 + 1);
      std::memcpy(out + 4 * x0, value, count * 16);
      value += 4 * count;
    });
    return out;
  }

  // Pixels of row y of the level as built, asked for at columns that never decrease (each ask
  // may be followed by one at the next column): the kept pixels are walked, not searched.
  class Row {
  public:
    Row(const BuiltFillPixels& built, const PLImage& level, const PLImage& mask, int64_t y)
        : built_(built), level_(level), mask_(mask.RawPixelAddress(0, y)), y_(y) {
      const int64_t* start = built.rowStart_.as<int64_t>();
      first_ = built.columns_.as<int32_t>() + start[y];
      at_ = first_;
    }
    // Pixel x; then x + 1 (as after when x + 1 is asked next).
    const uint8_t* At(int64_t x) {
      if (mask_[x] <= kFillMaskThreshold) return level_.RawPixelAddress(x, y_);
      while (*at_ < x) ++at_; // x is among the row's kept columns: the walk stops there
      return built_.Value(y_, at_ - first_);
    }
    const uint8_t* Next(int64_t x) const {
      if (mask_[x] <= kFillMaskThreshold) return level_.RawPixelAddress(x, y_);
      const int32_t* at = at_;
      while (*at < x) ++at;
      return built_.Value(y_, at - first_);
    }

  private:
    const BuiltFillPixels& built_;
    const PLImage& level_;
    const uint8_t* mask_;
    int64_t y_;
    const int32_t* first_;
    const int32_t* at_;
  };

private:
  const uint8_t* Value(int64_t y, int64_t i) const {
    return reinterpret_cast<const uint8_t*>(values_.as<float>() +
                                            4 * (rowStart_.as<int64_t>()[y] + i));
  }

  QVWorkingBlock rowStart_;
  QVWorkingBlock columns_;
  QVWorkingBlock values_;
};

// NextLevelCPU with the coarse level's initial values from its kept fill pixels: each initial
// sample reads the four pixels SampleBilinearClamp reads and blends them the same way. A fine
// row reads two coarse rows at columns that grow along it, so each walks its kept pixels once.
void NextLevelFromBuiltCPU(PLImage& fine, PLImage& coarse, const BuiltFillPixels& built,
                           PLImage& coarseMask, PLImage& mask, uint8_t clamp) {
  for (PLImage* image : {&fine, &coarse, &coarseMask, &mask}) Prepare(*image, true);
  const int64_t right = coarse.width > 1 ? 1 : 0, down = coarse.height > 1 ? 1 : 0;
  NextLevelRows(
      fine, coarse, mask, clamp,
      [&](int64_t by, float fy) {
        return [right, fy, top = BuiltFillPixels::Row(built, coarse, coarseMask, by),
                bottom = BuiltFillPixels::Row(built, coarse, coarseMask, by + down)](
                   int64_t bx, float fx) mutable {
          const uint8_t* tl = top.At(bx);
          const uint8_t* bl = bottom.At(bx);
          return plsample::Blend<float, 4>(tl, right ? top.Next(bx + 1) : tl, bl,
                                           right ? bottom.Next(bx + 1) : bl, fx, fy);
        };
      },
      [&](int64_t r, float* scratch) { return built.WholeRow(coarse, coarseMask, r, scratch); });
}

// The four channels of the fill pixels clamped to [0, 1] (NaN stays); with alphaOnly the alpha
// alone.
void ClampFillPixels(PLImage& target, PLImage& mask, bool alphaOnly = false) {
  Prepare(target, true);
  Prepare(mask, true);
  ForRowBands(target.height, [&](int32_t first, int32_t last) {
    for (int64_t y = first; y <= last; ++y) {
      float* t = PxW(target, 0, y);
      ForFillRuns(mask.RawPixelAddress(0, y), target.width, [&](int64_t x0, int64_t x1) {
        if (alphaOnly) {
          for (int64_t i = 4 * x0 + 3; i < 4 * (x1 + 1); i += 4) t[i] = Clamp01(t[i]);
          return;
        }
#if PL_HAVE_SSE2
        // maxps and minps return their second operand for NaN and for two zeros: NaN and -0
        // stay, as Clamp01 leaves them.
        for (int64_t i = 4 * x0; i < 4 * (x1 + 1); i += 4)
          _mm_storeu_ps(t + i, _mm_min_ps(_mm_set1_ps(1.0f),
                                          _mm_max_ps(_mm_setzero_ps(), _mm_loadu_ps(t + i))));
#else
        for (int64_t i = 4 * x0; i < 4 * (x1 + 1); ++i) t[i] = Clamp01(t[i]);
#endif
      });
    }
  });
}

void DeletePyramid(PLMipMap*& pyramid) {
  delete pyramid;
  pyramid = nullptr;
}

} // namespace

// ---- dispatchers --------------------------------------------------------------------------------

void PLPoissonIterate(PLImage* mask, PLImage* guide, PLImage* target, PLImage* guideLaplacian,
                      PLImage* targetLaplacian, int32_t iterations, uint8_t clamp) {
  PLImage& m = Need(mask);
  PLImage& g = Need(guide);
  PLImage& t = Need(target);
  PLImage& gl = Need(guideLaplacian);
  PLImage& tl = Need(targetLaplacian);
  for (PLImage* image : {&g, &t, &gl, &tl})
    if (!IsRGBAFloat(*image) || !PLSameSize(*image, t)) PLThrow(kPLErrInvalid);
  if (!IsByteMask(m) || !PLSameSize(m, t) || t.width < 2 || t.height < 2) PLThrow(kPLErrInvalid);
  // The Laplacians read images that the steps rewrite.
  if (&t == &g || &t == &gl || &t == &tl || &g == &gl || &g == &tl || &gl == &tl)
    PLThrow(kPLErrInvalid);
  Dispatch(
      gOpenCLModePoissonIterate, [&] { PoissonIterateCPU(m, g, t, gl, tl, iterations, clamp); },
      [&] { PoissonIterateOCL(m, g, t, gl, tl, iterations, clamp); });
}

void PLColorTransferNextLevel(PLImage* fineTarget, PLImage* coarseTarget, PLImage* coarseInitial,
                              PLImage* fineMask, uint8_t clamp) {
  PLImage& fine = Need(fineTarget);
  PLImage& coarse = Need(coarseTarget);
  PLImage& initial = Need(coarseInitial);
  PLImage& mask = Need(fineMask);
  if (!IsRGBAFloat(fine) || !IsRGBAFloat(coarse) || !IsRGBAFloat(initial) || !IsByteMask(mask) ||
      !PLSameSize(mask, fine) || !PLSameSize(coarse, initial) || fine.width < 2 ||
      fine.height < 2 || coarse.width < 2 || coarse.height < 2 || &fine == &coarse ||
      &fine == &initial)
    PLThrow(kPLErrInvalid);
  Dispatch(
      gOpenCLModeColorTransferNextLevel, [&] { NextLevelCPU(fine, coarse, initial, mask, clamp); },
      [&] { PLColorTransferNextLevelOCL(&fine, &coarse, &initial, &mask, clamp); });
}

// ---- the working object ---------------------------------------------------------------------------

PLColorTransferFillPyramid::~PLColorTransferFillPyramid() { Release(); }

struct PLColorTransferFillPyramid::BuiltLevels {
  std::vector<std::unique_ptr<BuiltFillPixels>> levels; // 1 and up
};

void PLColorTransferFillPyramid::Release() {
  delete builtLevels_;
  builtLevels_ = nullptr;
  DeletePyramid(guidePyramid);
  DeletePyramid(targetPyramid);
  DeletePyramid(targetInitialPyramid);
  DeletePyramid(guideLaplacianPyramid);
  DeletePyramid(targetLaplacianPyramid);
  DeletePyramid(maskPyramid);
}

void PLColorTransferFillPyramid::init(int32_t throwOnFail, PLImage* target, PLImage* guide,
                                      PLImage* mask, uint8_t clampFlag, uint8_t pyramidFlag,
                                      int32_t iterations, int32_t flat) {
  Release();
  status = 0;
  clamp = clampFlag;
  pyramid = pyramidFlag;
  iterationsPerLevel = iterations;
  flatIterations = flat;
  levelCount = 0;
  try {
    PLImage& t = Need(target);
    if (!PLSameSize(Need(guide), t) || !PLSameSize(Need(mask), t)) PLThrow(kPLErrInvalid);
    width = static_cast<int32_t>(t.width);
    height = static_cast<int32_t>(t.height);
    lastColumn = static_cast<float>(width - 1);
    lastRow = static_cast<float>(height - 1);
    // The three pyramids built together, a level of each in one pass.
    PLImage* images[3] = {guide, target, mask};
    PLMipMap* pyramids[3] = {nullptr, nullptr, nullptr};
    auto keep = [&] {
      guidePyramid = pyramids[0];
      targetPyramid = pyramids[1];
      maskPyramid = pyramids[2];
    };
    try {
      PLMipMap::BuildTogether(images, 3, 3, pyramids);
    } catch (PLErr) {
      keep(); // for Release
      throw;
    }
    keep();
    levelCount = guidePyramid->levelCount;
    topLevel = levelCount - 1;
    if (targetPyramid->levelCount != levelCount || maskPyramid->levelCount != levelCount)
      PLThrow(kPLErrInvalid);
    // The initial values are the target pyramid's levels as built (level 0's are never read).
    // The CPU steps rewrite only the fill pixels of a level, so where they run those alone are
    // kept, each level's by the run just before its first step; elsewhere a whole copy of the
    // levels.
    if (pyramid && !RelaxationNeedsTargetLaplacian() &&
        OCLDispatch(gOpenCLModeColorTransferNextLevel) == OCLPath::CPU) {
      builtLevels_ = new BuiltLevels;
      builtLevels_->levels.resize(static_cast<size_t>(levelCount));
    } else {
      targetInitialPyramid = new PLMipMap(*targetPyramid, 1, 1, 1);
    }
  } catch (PLErr e) {
    Release();
    status = e;
    if (throwOnFail == 1) throw;
  }
}

void PLColorTransferFillPyramid::run(QVIdleAndProgressClass* parent) {
  if (status != 0 || !guidePyramid) PLThrow(status != 0 ? status : kPLErrNotInitialised);
  QVIdleAndProgressClass progress(parent);
  PLImage** mask = maskPyramid->levels;
  PLImage** guide = guidePyramid->levels;
  PLImage** target = targetPyramid->levels;
  // The CPU relaxation reads no Laplacian pyramid: they are made only for the paths that do, as
  // the run finds them. They are scratch that every use overwrites before reading.
  if (!targetLaplacianPyramid && RelaxationNeedsTargetLaplacian()) {
    if (!guideLaplacianPyramid) guideLaplacianPyramid = new PLMipMap(*guidePyramid, 1, levelCount);
    targetLaplacianPyramid = new PLMipMap(*targetPyramid, 1, levelCount);
  }
  PLImage** guideLap = guideLaplacianPyramid ? guideLaplacianPyramid->levels : nullptr;
  PLImage** targetLap = targetLaplacianPyramid ? targetLaplacianPyramid->levels : nullptr;
  // One level's relaxation: PLPoissonIterate, or its CPU steps straight where they need no
  // Laplacian of the target (the images are the pyramid's own, of one size and layout).
  auto relax = [&](int32_t i, int32_t iterations) {
    if (targetLap)
      PLPoissonIterate(mask[i], guide[i], target[i], guideLap[i], targetLap[i], iterations, clamp);
    else
      RelaxCPU(*mask[i], *guide[i], *target[i], iterations, clamp);
  };
  if (!pyramid) {
    relax(0, flatIterations);
    return;
  }
  // Kept fill pixels serve only the CPU steps, which rewrite nothing else; the other paths read
  // a whole copy.
  const bool keptInitial =
      builtLevels_ && !targetLap && OCLDispatch(gOpenCLModeColorTransferNextLevel) == OCLPath::CPU;
  if (!keptInitial && !targetInitialPyramid) // a path chosen since init: nothing is solved yet
    targetInitialPyramid = new PLMipMap(*targetPyramid, 1, 1, 1);
  // The fill pixels of level i as built, kept just before a step first rewrites them (the top
  // level's relaxation, the step from the level above for the others) and let go once the step to
  // the level below has read them: no more than two levels' at once.
  auto keepBuilt = [&](int32_t i) {
    if (i < 1) return;
    Prepare(*target[i], true);
    Prepare(*mask[i], true);
    builtLevels_->levels[static_cast<size_t>(i)] =
        std::make_unique<BuiltFillPixels>(*target[i], *mask[i]);
  };
  if (keptInitial) keepBuilt(topLevel);
  int64_t total = 0, done = 0;
  for (int32_t i = topLevel; i >= 0; --i) total += guide[i]->width * guide[i]->height;
  for (int32_t i = topLevel; i >= 0; --i) {
    relax(i, iterationsPerLevel);
    if (i > 0 && keptInitial) {
      keepBuilt(i - 1);
      std::unique_ptr<BuiltFillPixels>& built = builtLevels_->levels[static_cast<size_t>(i)];
      NextLevelFromBuiltCPU(*target[i - 1], *target[i], *built, *mask[i], *mask[i - 1], clamp);
      built.reset();
    } else if (i > 0) {
      PLColorTransferNextLevel(target[i - 1], target[i], targetInitialPyramid->levels[i],
                               mask[i - 1], clamp);
    }
    done += guide[i]->width * guide[i]->height;
    progress.SetProgress(static_cast<float>(done) / static_cast<float>(total));
  }
  ClampFillPixels(*target[0], *mask[0], !clampColour);
}

// ---- entry ----------------------------------------------------------------------------------------

void PLColorTransferFill(PLImage* target, PLImage* guide, PLImage* mask,
                         QVIdleAndProgressClass* progress, uint8_t, uint8_t,
                         int32_t iterationsPerLevel, bool clampColour) {
  PLImage& t = Need(target);
  PLImage& g = Need(guide);
  PLImage& m = Need(mask);
  if (!IsRGBAFloat(t) || !IsRGBAFloat(g) || !IsByteMask(m) || &t == &g || t.MissingPixels() ||
      g.MissingPixels())
    PLThrow(kPLErrInvalid);
  if (MaskIsFullOff(&m)) return;
  if (!PLSameSize(t, g)) return;
  // Smaller targets would be solved on a copy of level 0 and never reach the caller.
  if (t.width < 3 || t.height < 3) PLThrow(kPLErrInvalid);
  // A mask of the guide's size resizes to a plain copy of its bytes (each byte to float and back
  // unchanged, row by logical row), and the fill only reads it: it serves as it is.
  std::unique_ptr<PLImage> resized;
  PLImage* levelMask = &m;
  if (!PLSameSize(m, g) || m.MissingPixels() || m.CPUAccessStale() || m.width > INT32_MAX ||
      m.height > INT32_MAX || OCLDispatch(gOpenCLModeResize) != OCLPath::CPU) {
    resized.reset(new PLImage(g.width, g.height, 1, kPLPixel8, 0));
    if (const int32_t code = PLResize(m, *resized, 1, 1.0f)) PLThrow(code);
    levelMask = resized.get();
  }
  const int64_t larger = t.width > t.height ? t.width : t.height;
  PLColorTransferFillPyramid fill;
  fill.init(1, &t, &g, levelMask, 0, 1, iterationsPerLevel, static_cast<int32_t>(larger));
  fill.clampColour = clampColour;
  fill.run(progress);
}
