// The colour-transfer fill's relaxation of one level.
//
// Only the pixels inside the mask ever change, and only their Laplacians are read, so the CPU
// relaxation visits the rows' segments (FillSteps.h) instead of whole images. Each visit computes
// exactly what the whole-image Laplacian computes at a fill pixel (inside the mask every pixel
// takes the plain neighbour mean, flags or not), so results are bit-identical to relaxing the
// whole image. The guide's Laplacian image is written only inside the mask, and in the fill's own
// pyramid not at all (the relaxation makes the values it needs: packed at the segments once a
// level, or each pass its rows); the target's is not needed at all: several steps go over the
// rows in one pass, each row's values of every step kept in cache.
#include "FillRelaxation.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "FillLaplacian.h"
#include "FillSteps.h"
#include "TransferFillPixels.h"
#include "image/core/Dispatch.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

using namespace plpix;

namespace plfill {

namespace {

// The plain Laplacian of all four lanes at the fill pixels of rows first..last (mask, source and
// destination of one size, at least 2 x 2).
void FillLaplacianRows(const PLImage& mask, const PLImage& src, const PLImage& dst, int32_t first,
                       int32_t last) {
  const int64_t w = src.width, h = src.height;
  for (int64_t y = first; y <= last; ++y) {
    const bool borderRow = y == 0 || y == h - 1;
    const float* up = borderRow ? nullptr : Px(src, 0, y - 1);
    const float* down = borderRow ? nullptr : Px(src, 0, y + 1);
    const float* c = Px(src, 0, y);
    float* d = PxW(dst, 0, y);
    ForFillRuns(mask.RawPixelAddress(0, y), w, [&](int64_t x0, int64_t x1) {
      int64_t x = x0;
      if (!borderRow && x == 0) LaplacianAt<4>(src, nullptr, x++, y, d);
      const int64_t inner = borderRow ? x - 1 : (x1 < w - 1 ? x1 : w - 2);
      for (; x <= inner; ++x) InteriorLaplacian4(c + 4 * x, up + 4 * x, down + 4 * x, d + 4 * x);
      for (; x <= x1; ++x) LaplacianAt<4>(src, nullptr, x, y, d + 4 * x);
    });
  }
}

// target += targetLaplacian - guideLaplacian in channels 0..2 of the fill pixels.
template <bool Clamp>
void UpdateRows(const PLImage& mask, const PLImage& target, const PLImage& guideLap,
                const PLImage& targetLap, int32_t first, int32_t last) {
  for (int64_t y = first; y <= last; ++y) {
    float* t = PxW(target, 0, y);
    const float* g = Px(guideLap, 0, y);
    const float* l = Px(targetLap, 0, y);
    ForFillRuns(mask.RawPixelAddress(0, y), target.width, [&](int64_t x0, int64_t x1) {
      for (int64_t i = 4 * x0; i <= 4 * x1; i += 4) StepPixel<Clamp>(t + i, l + i, g + i, t + i);
    });
  }
}

void UpdateCPU(PLImage& mask, PLImage& target, PLImage& guideLap, PLImage& targetLap,
               uint8_t clamp) {
  const auto rows = VisitFlag(clamp != 0, [](auto c) { return &UpdateRows<decltype(c)::value>; });
  ForRowBands(target.height, [&](int32_t first, int32_t last) {
    rows(mask, target, guideLap, targetLap, first, last);
  });
}

// ---- the rows' segments --------------------------------------------------------------------------

// The segments of every row of a level's mask (FillSteps.h) and its fill pixels, found once for
// all the steps that go over it (they scan no mask bytes then). n: the band count of the scan.
class RowSegments {
public:
  RowSegments(const PLImage& mask, int32_t n)
      : width_(mask.width), height_(mask.height),
        at_(QVMemCheckedSize(height_ + 1, sizeof(int64_t))),
        fill_(QVMemCheckedSize(height_, sizeof(int64_t))),
        scratch_(QVMemCheckedSize(n, static_cast<uint64_t>(width_))) {
    int64_t* at = at_.as<int64_t>();
    std::memset(at, 0, static_cast<size_t>(height_ + 1) * sizeof(int64_t));
    const int32_t rows = RowCount(height_);
    // Counts first, into the next row's slot, then the segments at their offsets.
    Scan(mask, n, rows, [&](int64_t y, int64_t, int64_t) { ++at[y + 1]; });
    at[0] = 0;
    for (int64_t y = 1; y <= height_; ++y) at[y] += at[y - 1];
    segments_ = QVWorkingBlock(QVVaryingBlockSize(
        QVMemCheckedSize(QVMemCheckedSize(at[height_] + 1, 2), sizeof(int32_t))));
    int32_t* out = segments_.as<int32_t>();
    Scan(mask, n, rows, [&](int64_t y, int64_t x0, int64_t x1) {
      // at[y] counts up to row y + 1's start as the row's segments are written.
      int32_t* segment = out + 2 * at[y]++;
      segment[0] = static_cast<int32_t>(x0);
      segment[1] = static_cast<int32_t>(x1);
    });
    for (int64_t y = height_; y >= 1; --y) at[y] = at[y - 1];
    at[0] = 0;
  }

  RunList Segments(int64_t y) const {
    const int64_t* at = at_.as<int64_t>();
    return {segments_.as<int32_t>() + 2 * at[y], at[y + 1] - at[y]};
  }
  int64_t FillPixels(int64_t y) const { return fill_.as<int64_t>()[y]; }
  bool HasFill(int64_t y) const { return FillPixels(y) > 0; }

private:
  // f(y, x0, x1) for every segment of every row, rows in bands on the pool; each row's fill
  // pixels counted.
  template <class F> void Scan(const PLImage& mask, int32_t n, int32_t rows, F&& f) const {
    ParallelForRows(n, rows, [&](int32_t b, bool, int32_t first, int32_t last) {
      uint8_t* reached = scratch_.as<uint8_t>() + static_cast<uint64_t>(b) * width_;
      for (int64_t y = first; y <= last; ++y) {
        const uint8_t* m = mask.RawPixelAddress(0, y);
        int64_t fill = 0;
        ForFillRuns(m, width_, [&](int64_t x0, int64_t x1) { fill += x1 - x0 + 1; });
        fill_.as<int64_t>()[y] = fill;
        if (fill == 0) continue;
        ReachedRow(y > 0 ? mask.RawPixelAddress(0, y - 1) : nullptr, m,
                   y < height_ - 1 ? mask.RawPixelAddress(0, y + 1) : nullptr, width_, reached);
        int64_t s0 = -1, s1 = -1;
        ForFillRuns(reached, width_, [&](int64_t x0, int64_t x1) {
          if (s0 >= 0 && x0 - s1 - 1 > kSegmentGap) {
            f(y, s0, s1);
            s0 = -1;
          }
          if (s0 < 0) s0 = x0;
          s1 = x1;
        });
        f(y, s0, s1);
      }
    });
  }

  int64_t width_, height_;
  QVWorkingBlock at_;   // per row: the first segment; then the end
  QVWorkingBlock fill_; // per row: its fill pixels
  QVWorkingBlock scratch_;
  QVWorkingBlock segments_;
};

// ---- the passes' parts ---------------------------------------------------------------------------

// Fill pixels a band of the relaxation takes at least (a pass steps each kStepsPerPass times;
// a test aid lowers it).
std::atomic<int64_t> gFillPixelsPerBand{4096};

// Steps taken in one pass over the rows. A pass reads the target and the guide from memory once
// for all its steps instead of once per step; its rows of every step stay in cache.
constexpr int32_t kStepsPerPass = 16;

// Columns a pass takes at a time (a wider row is cut into strips of at least this many). The rows
// of every step of a whole wide row are more than a core's cache holds; a strip's stay in it. A
// strip's steps reach kStepsPerPass - k columns beyond its edges at step k (computed again by its
// neighbour), a small share of its own.
std::atomic<int64_t> gStripColumns{512};

// The work a segment costs beyond its pixels (a call of the span kernel and its part-filled
// vectors), in pixels.
constexpr int64_t kRunWeight = 16;

// The relaxation's bands of rows. The fill pixels gather where the views lost their match, so
// bands of equal rows would hold very different work: the bands share the rows' work instead
// (the split changes no value). A level with few fill pixels is cut into fewer bands, each with
// enough steps to be worth its halo of rows stepped again.
class RelaxationBands {
public:
  RelaxationBands(const RowSegments& segments, int64_t h, int32_t threads) {
    // weight[y]: the work of the rows before y, counted in pixels a step computes, with a row's
    // own and each segment's start as some pixels more.
    QVWorkingBlock weightBlock(QVMemCheckedSize(h + 1, sizeof(int64_t)));
    int64_t* weight = weightBlock.as<int64_t>();
    int64_t fillCount = 0;
    weight[0] = 0;
    for (int64_t y = 0; y < h; ++y) {
      const RunList row = segments.Segments(y);
      fillCount += segments.FillPixels(y);
      weight[y + 1] = weight[y] + 1 + RunPixels(row) + kRunWeight * row.count;
    }
    const int64_t grain = std::max<int64_t>(1, gFillPixelsPerBand.load(std::memory_order_relaxed));
    n_ = static_cast<int32_t>(std::min<int64_t>(threads, std::max<int64_t>(1, fillCount / grain)));
    firstBlock_ = QVWorkingBlock(QVMemCheckedSize(static_cast<uint64_t>(n_) + 1, sizeof(int64_t)));
    int64_t* first = firstBlock_.as<int64_t>();
    for (int32_t b = 0; b <= n_; ++b)
      first[b] = std::lower_bound(weight, weight + h, weight[h] * b / n_) - weight;
    first[n_] = h;
  }

  int32_t Count() const { return n_; }
  // Band b: rows First(b)..First(b + 1) - 1, possibly none.
  int64_t First(int32_t b) const { return firstBlock_.as<int64_t>()[b]; }

private:
  int32_t n_ = 0;
  QVWorkingBlock firstBlock_;
};

// The strips of columns that a pass over a level w pixels wide takes: as many as hold
// gStripColumns columns each (and at least twice a pass's steps), one where the level is narrower.
int32_t StripCount(int64_t w, int32_t T) {
  const int64_t columns = std::max<int64_t>(gStripColumns.load(std::memory_order_relaxed), 2 * T);
  return static_cast<int32_t>(std::max<int64_t>(1, w / columns));
}

// What every tile of one level's relaxation reads: the target and its mask with the rows'
// segments, the guide or its Laplacian, and the row kernels for the clamp and the machine.
struct RelaxedLevel {
  RelaxedLevel(const PLImage& target, const PLImage& mask, const PLImage* guide,
               const PLImage* guideLap, const RowSegments& segments, uint8_t clamp)
      : target(target), mask(mask), guide(guide), guideLap(guideLap), segments(segments),
        w(target.width), h(target.height), step(ChooseStepRow(clamp != 0)),
        span(ChooseStepSpan(clamp != 0)), laplacianSpan(ChooseLaplacianSpan()) {}

  // The guide's Laplacian over the segments of row y within the columns lo..hi into out, which
  // holds column x at 4 * (x - o).
  void GuideLaplacianRow(RunList segs, int64_t y, float* out, int64_t lo, int64_t hi,
                         int64_t o) const {
    LaplacianRow(segs, w, y > 0 ? Px(*guide, o, y - 1) : nullptr, Px(*guide, o, y),
                 y < h - 1 ? Px(*guide, o, y + 1) : nullptr, out, laplacianSpan, lo, hi, o);
  }

  const PLImage& target;
  const PLImage& mask;
  const PLImage* guide;
  const PLImage* guideLap; // where there is no guide
  const RowSegments& segments;
  int64_t w, h;
  StepRowFn step;
  StepSpanFn span;
  LaplacianSpanFn laplacianSpan;
};

// A worker's rows, in one block each: a ring of three rows for each step of a pass and a ring of
// depth rows of the guide's Laplacian, each as wide as a strip's columns of a step (ringWidth
// pixels), and a whole row of scratch. The rings start cleared, so that the pixels a step reads
// beyond what the steps before it wrote (and then throws away) are plain numbers. The block's
// size follows the level's size alone, so that the next frame finds the stretch where this one
// left it.
class WorkerRows {
public:
  WorkerRows(int32_t workers, int32_t depth, int64_t w, int64_t ringWidth)
      : depth(depth),
        // Rows a whole number of pages apart would share cache sets at each column, and the rings
        // hold dozens of rows that a step reads at one column: one more cache line per row
        // staggers them.
        rowFloats(QVMemCheckedSize(ringWidth, 4) + 16),
        workerFloats_(QVMemCheckedSize(4 * static_cast<uint64_t>(depth), rowFloats) +
                      QVMemCheckedSize(w, 4)),
        block_(QVMemCheckedSize(QVMemCheckedSize(workers, workerFloats_), sizeof(float))) {
    ParallelForRows(workers, workers, [&](int32_t t, bool, int32_t, int32_t) {
      std::memset(Steps(t), 0, 4 * static_cast<size_t>(depth) * rowFloats * sizeof(float));
    });
  }

  float* Steps(int32_t t) const {
    return block_.as<float>() + static_cast<uint64_t>(t) * workerFloats_;
  }
  float* GuideRows(int32_t t) const {
    return Steps(t) + 3 * static_cast<uint64_t>(depth) * rowFloats;
  }
  float* Scratch(int32_t t) const {
    return Steps(t) + 4 * static_cast<uint64_t>(depth) * rowFloats;
  }

  const int32_t depth;
  const uint64_t rowFloats; // a row of the rings

private:
  uint64_t workerFloats_;
  QVWorkingBlock block_;
};

// A tile of a pass: the rows of a band and the columns of a strip.
struct Tile {
  int32_t band, strip;
  int64_t first, last, lo, hi;
};

// The tiles' margins of a pass: the pixels within depth rows or columns of a tile's edge that a
// neighbouring tile's steps read. A tile's last step writes its margins here instead of into
// the target, which so keeps its values as the pass found them wherever a tile reads beyond its
// own; they go to the target once every tile of the pass has ended. Per band, 2 x depth whole
// rows (those at its top edge, then at its bottom edge); per strip and row, 2 x depth pixels
// (those at its left edge, then at its right edge). The block's size follows the level's size
// alone.
class TileMargins {
public:
  TileMargins(int32_t bands, int32_t strips, int32_t depth, int64_t w, int64_t h)
      : depth_(depth), rowFloats_(QVMemCheckedSize(w, 4)),
        bandFloats_(QVMemCheckedSize(2 * static_cast<uint64_t>(depth), rowFloats_)),
        columnsOffset_(QVMemCheckedSize(bands, bandFloats_)),
        block_(QVMemCheckedSize(columnsOffset_ +
                                    QVMemCheckedSize(QVMemCheckedSize(strips, h), 8 * depth),
                                sizeof(float))) {}

  // Where a tile's pass of T steps leaves row y's pixels of its own columns that are margins:
  // a whole row of the band's (column x at 4 * x), or the strip's row (column x at 4 * (x - lo)
  // for the left ones, 4 * (T + x - (hi - T + 1)) for the right ones).
  bool MarginRow(const Tile& t, int64_t y, int32_t T, int64_t h) const {
    return (t.first > 0 && y < t.first + T) || (t.last < h - 1 && y > t.last - T);
  }
  float* Row(const Tile& t, int64_t y, int32_t T) const {
    const int64_t slot = y < t.first + T ? y - t.first : T + y - (t.last - T + 1);
    return block_.as<float>() + static_cast<uint64_t>(t.band) * bandFloats_ +
           static_cast<uint64_t>(slot) * rowFloats_;
  }
  float* Columns(const Tile& t, int64_t y, int64_t h) const {
    return block_.as<float>() + columnsOffset_ +
           (static_cast<uint64_t>(t.strip) * static_cast<uint64_t>(h) + static_cast<uint64_t>(y)) *
               8 * static_cast<uint64_t>(depth_);
  }

private:
  int32_t depth_;
  uint64_t rowFloats_, bandFloats_, columnsOffset_;
  QVWorkingBlock block_;
};

// Which parts of a tile's row y go where at the end of a pass of T steps: f(x0, x1, to,
// toOrigin) for each part, to holding column x at 4 * (x - toOrigin): a margin row whole to the
// margins, else its left and right margin columns to the strip's margins and the rest to the
// target.
template <class F>
void ForRowDestinations(const RelaxedLevel& level, const TileMargins& margins, const Tile& t,
                        int64_t y, int32_t T, F&& f) {
  if (margins.MarginRow(t, y, T, level.h)) {
    f(t.lo, t.hi, margins.Row(t, y, T), 0);
    return;
  }
  // A strip is at least 2 x T columns wide where it has neighbours.
  const int64_t left = t.lo > 0 ? T : 0, right = t.hi < level.w - 1 ? T : 0;
  float* columns = margins.Columns(t, y, level.h);
  if (left) f(t.lo, t.lo + T - 1, columns, t.lo);
  if (t.lo + left <= t.hi - right) f(t.lo + left, t.hi - right, PxW(level.target, 0, y), 0);
  if (right) f(t.hi - T + 1, t.hi, columns + 4 * T, t.hi - T + 1);
}

// The guide's Laplacian packed at the segment pixels, row y's from start[y], made once for all
// passes where there are several and the segments are few enough that the packed values stay
// small beside the level; not made elsewhere.
class PackedGuideLaplacian {
public:
  PackedGuideLaplacian(const RelaxedLevel& level, const RelaxationBands& bands,
                       const WorkerRows& rows, bool severalPasses) {
    if (!level.guide || !severalPasses) return;
    const int64_t w = level.w, h = level.h;
    startBlock_ = QVWorkingBlock(QVMemCheckedSize(h + 1, sizeof(int64_t)));
    int64_t* start = startBlock_.as<int64_t>();
    start[0] = 0;
    for (int64_t y = 0; y < h; ++y) start[y + 1] = start[y] + RunPixels(level.segments.Segments(y));
    if (start[h] > w * h / 4) return;
    // Asked at its bound: the fill follows the picture, and a frame filling more than the last
    // would need a new stretch.
    valuesBlock_ = QVWorkingBlock(QVMemCheckedSize(static_cast<uint64_t>(w * h / 4) + 1, 16));
    float* to = valuesBlock_.as<float>();
    // Each band makes its rows in its worker's scratch row.
    ParallelForRows(bands.Count(), bands.Count(), [&](int32_t b, bool, int32_t, int32_t) {
      float* lap = rows.Scratch(b);
      for (int64_t y = bands.First(b); y < bands.First(b + 1); ++y) {
        const RunList segs = level.segments.Segments(y);
        if (segs.count == 0) continue;
        level.GuideLaplacianRow(segs, y, lap, 0, w - 1, 0);
        float* at = to + 4 * start[y];
        ForRuns(segs, [&](int64_t x0, int64_t x1) {
          const size_t count = static_cast<size_t>(x1 - x0 + 1);
          std::memcpy(at, lap + 4 * x0, count * 16);
          at += 4 * count;
        });
      }
    });
    start_ = start;
    values_ = to;
  }

  // Row y's values, or null where they are not packed.
  const float* Row(int64_t y) const { return values_ ? values_ + 4 * start_[y] : nullptr; }
  bool Packed() const { return values_ != nullptr; }

private:
  QVWorkingBlock startBlock_, valuesBlock_;
  const int64_t* start_ = nullptr;
  const float* values_ = nullptr;
};

// One tile's pass of T steps. Step k of row y is computed as soon as step k - 1 has rows y - 1 to
// y + 1, three rows a step in a ring; the rows and columns beyond the tile are stepped as far as
// its own rows and columns need them (T - k beyond its edges at step k), from the target, where
// every tile's margins keep the values the pass started from. A row's last step goes to the
// target (its margins to TileMargins) once step 1 has read the row's first values. Rows without
// fill pixels are read where they are.
class TilePass {
public:
  TilePass(const RelaxedLevel& level, const WorkerRows& rows, int32_t worker,
           const TileMargins& margins, const PackedGuideLaplacian& packed, const Tile& tile,
           int32_t T)
      : level_(level), margins_(margins), packed_(packed), tile_(tile), steps_(rows.Steps(worker)),
        guideRows_(rows.GuideRows(worker)), rowFloats_(rows.rowFloats), depth_(rows.depth), T_(T),
        o_(tile.lo - T > 0 ? tile.lo - T : 0) {}

  void Run() {
    const int64_t h = level_.h, first = tile_.first, last = tile_.last;
    const int32_t lag = T_ > 2 ? T_ : 2; // a row's last step waits until step 1 has read it
    for (int64_t r = first - T_ > 0 ? first - T_ : 0; r <= last + lag; ++r) {
      for (int32_t k = 1; k <= T_; ++k) {
        const int64_t y = r - k, reach = T_ - k;
        if (y < 0 || y >= h || y < first - reach || y > last + reach) continue;
        Step(k, y, tile_.lo - reach > 0 ? tile_.lo - reach : 0,
             tile_.hi + reach < level_.w - 1 ? tile_.hi + reach : level_.w - 1);
      }
      // A last step kept in the ring (a pass of one step) goes out once step 1 has read the row.
      const int64_t y = r - lag;
      if (T_ < 2 && y >= first && y <= last && level_.segments.HasFill(y)) {
        const float* from = at_[T_][y % 3];
        ForRowDestinations(level_, margins_, tile_, y, T_,
                           [&](int64_t x0, int64_t x1, float* to, int64_t toOrigin) {
                             ForRunsIn(level_.segments.Segments(y), x0, x1,
                                       [&](int64_t a, int64_t b) {
                                         std::memcpy(to + 4 * (a - toOrigin), from + 4 * (a - o_),
                                                     static_cast<size_t>(b - a + 1) * 16);
                                       });
                           });
      }
    }
  }

private:
  // Row y after step k (0: as the pass found it), from the strip's first column o_.
  const float* Row(int32_t k, int64_t y) const {
    return k == 0 ? Px(level_.target, o_, y) : at_[k][y % 3];
  }

  // The guide's Laplacian at row y for step k (columns lo..hi). A row's first step of the pass
  // comes first, over the widest columns: its guide row is made there, and serves until its last
  // (depth rows later at most).
  const float* GuideLaplacian(RunList segs, int32_t k, int64_t y, int64_t lo, int64_t hi) {
    if (packed_.Packed()) return packed_.Row(y);
    if (!level_.guide) return Px(*level_.guideLap, o_, y);
    float* lap = guideRows_ + static_cast<uint64_t>(y % depth_) * rowFloats_;
    if (k == 1) level_.GuideLaplacianRow(segs, y, lap, lo, hi, o_);
    return lap;
  }

  // Step k of row y (columns lo..hi) from step k - 1 of rows y - 1 to y + 1: into the ring of
  // step k, the last one (after step 1 has read the row) into its destinations.
  void Step(int32_t k, int64_t y, int64_t lo, int64_t hi) {
    const float* c = Row(k - 1, y);
    if (!level_.segments.HasFill(y)) {
      at_[k][y % 3] = c;
      return;
    }
    const RunList segs = level_.segments.Segments(y);
    const float* g = GuideLaplacian(segs, k, y, lo, hi);
    const float* up = y > 0 ? Row(k - 1, y - 1) : nullptr;
    const float* down = y < level_.h - 1 ? Row(k - 1, y + 1) : nullptr;
    const uint8_t* m = level_.mask.RawPixelAddress(0, y);
    const bool packed = packed_.Packed();
    if (k < T_ || T_ < 2) {
      float* out = steps_ + (3 * static_cast<uint64_t>(k - 1) + y % 3) * rowFloats_;
      at_[k][y % 3] = out;
      level_.step(segs, m, level_.w, up, c, down, g, packed, out, o_, level_.span, lo, hi, o_);
      return;
    }
    // The last step reaches no column beyond the tile's own.
    ForRowDestinations(level_, margins_, tile_, y, T_,
                       [&](int64_t x0, int64_t x1, float* to, int64_t toOrigin) {
                         level_.step(segs, m, level_.w, up, c, down, g, packed, to, toOrigin,
                                     level_.span, x0, x1, o_);
                       });
  }

  const RelaxedLevel& level_;
  const TileMargins& margins_;
  const PackedGuideLaplacian& packed_;
  const Tile& tile_;
  float* steps_;
  float* guideRows_;
  uint64_t rowFloats_;
  int32_t depth_, T_;
  int64_t o_; // the first column a step reads: column x of a row at 4 * (x - o_)
  const float* at_[kStepsPerPass + 1][3]; // the rows of step k by row modulo 3
};

// Every tile's margins of a pass into the target, the segments' pixels of its rows that have
// fill pixels.
void WriteMargins(const RelaxedLevel& level, const TileMargins& margins, const Tile& t, int32_t T) {
  for (int64_t y = t.first; y <= t.last; ++y) {
    if (!level.segments.HasFill(y)) continue;
    float* target = PxW(level.target, 0, y);
    ForRowDestinations(level, margins, t, y, T,
                       [&](int64_t x0, int64_t x1, const float* from, int64_t fromOrigin) {
                         if (from == target) return;
                         ForRunsIn(level.segments.Segments(y), x0, x1, [&](int64_t a, int64_t b) {
                           std::memcpy(target + 4 * a, from + 4 * (a - fromOrigin),
                                       static_cast<size_t>(b - a + 1) * 16);
                         });
                       });
  }
}

// f(worker, tile) for every tile on the pool's workers, each taking the next tile no worker has
// taken as it becomes free.
template <class F> void ForEachTile(int32_t workers, const Tile* tiles, int32_t count, F&& f) {
  std::atomic<int32_t> next{0};
  ParallelForRows(workers, workers, [&](int32_t worker, bool, int32_t, int32_t) {
    for (int32_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      f(worker, tiles[i]);
  });
}

// iterations Jacobi steps, kStepsPerPass in each pass over the rows. Every value is computed from
// the values the step before computed, with the same operations, exactly as when each step goes
// over the whole image in turn.
//
// A pass cuts the level into tiles, the rows of a band by the columns of a strip, which the
// workers take as they become free (TilePass); a worker the system keeps waiting holds up one
// tile, not a share of the level. With a guide, the guide's Laplacian is computed where it is
// used (guideLap is null): once for all passes, packed at the segments, where there are several
// passes and the segments are few enough that the packed values stay small beside the level;
// else once per pass and row, into a ring of rows. Without a guide it is read from guideLap.
void JacobiCPU(PLImage& mask, PLImage& target, const PLImage* guide, const PLImage* guideLap,
               int32_t iterations, uint8_t clamp) {
  const int32_t rows = RowCount(target.height);
  if (rows < 1 || iterations < 1) return;
  const int32_t threads = ThreadCountForRows(rows);
  const RowSegments segments(mask, threads);
  const RelaxationBands bands(segments, rows, threads);
  const RelaxedLevel level(target, mask, guide, guideLap, segments, clamp);
  const int32_t depth = iterations < kStepsPerPass ? iterations : kStepsPerPass;
  const int32_t strips = StripCount(target.width, depth);
  // A strip's rings hold its widest columns: the strip and depth more on either side.
  const int64_t w = target.width;
  const int64_t ringWidth = strips > 1 ? std::min(w, (w + strips - 1) / strips + 2 * depth) : w;
  // Room for as many bands as there are threads: how many the rows make follows the mask.
  const WorkerRows workerRows(threads, depth, w, ringWidth);
  const TileMargins margins(threads, strips, depth, w, target.height);
  const PackedGuideLaplacian packed(level, bands, workerRows, iterations > depth);
  QVWorkingBlock tileBlock(QVMemCheckedSize(QVMemCheckedSize(bands.Count(), strips), sizeof(Tile)));
  Tile* tiles = tileBlock.as<Tile>();
  int32_t tileCount = 0;
  for (int32_t b = 0; b < bands.Count(); ++b) {
    if (bands.First(b) >= bands.First(b + 1)) continue;
    for (int32_t s = 0; s < strips; ++s)
      tiles[tileCount++] = Tile{
          b, s, bands.First(b), bands.First(b + 1) - 1, w * s / strips, w * (s + 1) / strips - 1};
  }
  for (int32_t done = 0; done < iterations;) {
    const int32_t T = iterations - done < depth ? iterations - done : depth;
    done += T;
    ForEachTile(threads, tiles, tileCount, [&](int32_t worker, const Tile& tile) {
      TilePass(level, workerRows, worker, margins, packed, tile, T).Run();
    });
    // A single tile has no margins.
    if (tileCount > 1) {
      ForEachTile(threads, tiles, tileCount,
                  [&](int32_t, const Tile& tile) { WriteMargins(level, margins, tile, T); });
    }
  }
}

} // namespace

bool RelaxationNeedsTargetLaplacian() {
  return OCLDispatch(gOpenCLModePoissonIterate) != OCLPath::CPU ||
         OCLDispatchShort(gOpenCLModeLaplacian);
}

void RelaxCPU(PLImage& mask, PLImage& guide, PLImage& target, int32_t iterations, uint8_t clamp) {
  for (PLImage* image : {&mask, &guide, &target}) Prepare(*image, true);
  JacobiCPU(mask, target, &guide, nullptr, iterations, clamp);
}

void PoissonIterateCPU(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp) {
  for (PLImage* image : {&mask, &guide, &target, &guideLap, &targetLap}) Prepare(*image, true);
  // With the Laplacian on the OpenCL path, whole images go through its dispatcher.
  const bool openCLLaplacian = OCLDispatchShort(gOpenCLModeLaplacian);
  if (openCLLaplacian) {
    PLLaplacian(&guide, &guideLap, &mask);
  } else {
    ForRowBands(guide.height, [&](int32_t first, int32_t last) {
      FillLaplacianRows(mask, guide, guideLap, first, last);
    });
  }
  if (!openCLLaplacian) {
    // The target's Laplacian is used only where it is added; it never needs its own image.
    JacobiCPU(mask, target, nullptr, &guideLap, iterations, clamp);
    return;
  }
  for (int32_t i = 0; i < iterations; ++i) {
    PLLaplacian(&target, &targetLap, nullptr);
    for (PLImage* image : {&mask, &target, &guideLap, &targetLap}) Prepare(*image, true);
    UpdateCPU(mask, target, guideLap, targetLap, clamp);
  }
}

void PoissonIterateOCL(PLImage& mask, PLImage& guide, PLImage& target, PLImage& guideLap,
                       PLImage& targetLap, int32_t iterations, uint8_t clamp) {
  PLLaplacian(&guide, &guideLap, &mask);
  for (int32_t i = 0; i < iterations; ++i) {
    PLLaplacian(&target, &targetLap, nullptr);
    PLPoissonIterateUpdateOCL(&mask, &target, &guideLap, &targetLap, clamp);
  }
}

} // namespace plfill

int64_t PLColorTransferFillSetBandGrain(int64_t fillPixels) {
  return plfill::gFillPixelsPerBand.exchange(fillPixels, std::memory_order_relaxed);
}

int64_t PLColorTransferFillSetStripColumns(int64_t columns) {
  return plfill::gStripColumns.exchange(columns, std::memory_order_relaxed);
}
