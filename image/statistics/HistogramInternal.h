#pragma once
// Shared by the histogram match's files: the table applied to rows and their measure
// (HistogramRows.cpp), the tables (HistogramTables.cpp), the match (HistogramMatch.cpp) and the
// match of frames given by their levels (HistogramLevels.cpp). Shared rules: ColourStatistics.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ColourStatistics.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/core/WorkingMemory.h"

namespace plhist {

struct TableFree {
  void operator()(float* p) const { QVMemFree(p); }
};
using Table = std::unique_ptr<float, TableFree>;

// A table of the bin count, or PLErr 1 (also when the bin count is unusable).
inline Table Need(float* table) {
  if (!table) PLThrow(kPLErrMemory);
  return Table(table);
}

inline void CheckBins(int32_t bins) {
  if (bins < 1 || bins > kHistogramMaxBins) PLThrow(kPLErrInvalid);
}

inline float* TryAllocTable(int32_t bins) {
  return static_cast<float*>(
      QVMemTryAlloc(static_cast<uint64_t>(HistogramTableLength(bins)) * sizeof(float)));
}

// A pixel-pair table with every entry of its three channels unset (-1).
inline Table UnsetPairTable(int32_t bins) {
  Table table = Need(TryAllocTable(bins));
  float* t = table.get();
  for (int64_t i = 0; i < 3 * (static_cast<int64_t>(bins) + 1); ++i) t[i] = -1.0f;
  return table;
}

// The pixel-pair table's bin of a value: 0..bins, not-a-number in bin 0.
struct PairBin {
  float fbins;
  int32_t bins;
  float scale, offset;
  int32_t operator()(float v) const {
    const float f = ((v + offset) * scale) * fbins;
    return f > 0.0f ? (f < fbins ? static_cast<int32_t>(f) : bins) : 0;
  }
};

// PLChannelCDFs of the frame a ramp of levels with the given counts stands for (PLLevelImage), to
// the bit.
float* LevelChannelCDFs(const PLImage& ramp, const uint64_t* counts, int32_t bins, float threshold,
                        float min, float max);

// The reference's and the source's CDFs, one after the other, into cdfs.
inline void CopyCDFs(const float* reference, const float* source, int32_t bins, float* cdfs) {
  const int64_t n = HistogramTableLength(bins);
  std::copy(reference, reference + n, cdfs);
  std::copy(source, source + n, cdfs + n);
}

inline void CheckRange(float min, float max) {
  if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(max - min))
    PLThrow(kPLErrInvalid);
}

// Position x in [0, 1] through one channel of a table: bins x held to 0..bins, linear
// interpolation between neighbouring entries, divided by bins.
inline float Interpolate(const float* t, int32_t bins, float fbins, float inverse, float x) {
  float p = fbins * x;
  if (p > fbins) p = fbins;
  if (p < 0.0f) p = 0.0f;
  if (p != p) return p; // not a number: no index to read
  const int32_t i = static_cast<int32_t>(p);
  const int32_t i1 = i + 1 < bins ? i + 1 : bins;
  const float a = p - static_cast<float>(i);
  return ((1.0f - a) * t[i] + a * t[i1]) * inverse;
}

struct ApplyArgs {
  const float* table;
  int32_t bins;
  float offset, scale, range;
};

// The arguments that apply a table to values in min..max; the table is the caller's to set.
inline ApplyArgs RangeArgs(int32_t bins, float min, float max) {
  const float range = max - min;
  return ApplyArgs{nullptr, bins, -min, 1.0f / range, range};
}

// R, G, B of every pixel of a float image of 3 or 4 channels through the table, into a
// destination of the same size and channel count (or in place), rows split over the pool.
void ApplyTable(const PLImage& source, PLImage& destination, const ApplyArgs& a);
void ApplyTable(PLImage& image, const ApplyArgs& a);

// The over a match may lay in the pass of its second round (PLHistogramMatchIntoOver).
struct OverStep {
  const PLImage* image;
  bool laid;
  float low, high;
};

// The source through the table into the destination (a float RGBA image of its size, or the
// source itself), and the destination's cumulative distributions as PLChannelCDFs gives them,
// each row counted while it is still in cache. With an over, each row, once counted, then has
// the over's row laid over it (QVCompositeOver) and is scanned for its range, still in cache.
// Null when memory runs out.
float* ApplyTableAndMeasure(const PLImage& source, PLImage& destination, const ApplyArgs& a,
                            float threshold, float min, float max, OverStep* over = nullptr);

// ---- the rounds of a match ----------------------------------------------------------------------

// A step a match does not take.
struct NoStep {
  template <class... Args> void operator()(Args&&...) const {}
};

// The next round's table from the new measure; true once its deviation has settled, when no
// further round is made.
inline bool NextTableSettles(Table& t, const float* s, const float* r, int32_t bins,
                             float& deviation) {
  t.reset();
  t = Need(BuildHistogramMatchLUT(s, r, bins));
  const float next = HistogramLUTDeviation(t.get(), bins);
  if (std::fabs(next - deviation) <= 1.0f) return true;
  deviation = next;
  return false;
}

// The rounds of a match, from its first table t (built from the source's measure s and the
// reference's r): each round applies its table and, but the sixth, measures what that left and
// builds the next table from the measure, until the tables' deviation settles. a.table is the
// round's table when a step runs. The steps:
//   last(): the sixth round's application (no measure follows);
//   measure(round): the round's application and the measure of what it left, owned, or null
//     when memory runs out;
//   measured(round, t): after the measure, with the round's table, which it may take;
//   unsettled(round): when a further round follows.
// With accumulated (an identity table to begin with), each round's table is composed into it
// once applied.
template <class Last, class Measure, class Measured = NoStep, class Unsettled = NoStep>
void MatchRounds(Table& t, Table& s, const float* r, int32_t bins, ApplyArgs& a, float* accumulated,
                 Last&& last, Measure&& measure, Measured&& measured = {},
                 Unsettled&& unsettled = {}) {
  float deviation = HistogramLUTDeviation(t.get(), bins);
  for (int round = 1; round <= 6; ++round) {
    a.table = t.get();
    if (round == 6) {
      last();
      if (accumulated) ComposeHistogramLUT(accumulated, t.get(), bins);
      break;
    }
    s.reset();
    s = Need(measure(round));
    if (accumulated) ComposeHistogramLUT(accumulated, t.get(), bins);
    measured(round, t);
    if (NextTableSettles(t, s.get(), r, bins, deviation)) break;
    unsettled(round);
  }
}

// ---- tables from pixel pairs in their order -----------------------------------------------------

// The running pairwise average of one bin over a run of pixels: the value the run leaves when it
// starts from its own first pixel, and the values it leaves when it starts from the lowest (0)
// and highest (bins) value an earlier run can hand it. Each step, e -> (d + e) / 2 rounded, never
// lowers a larger start below a smaller one's result, so where low and high end equal, every start
// ends there: the run's result no longer depends on what came before.
struct BinRun {
  float own, low, high;
  uint32_t hits;
};

// A run's first hits of each bin, in order, so that a bin whose result still depends on what came
// before can be replayed without reading the images again.
struct Hit {
  int32_t bin;
  float d;
};
inline constexpr uint32_t kLoggedHits = 64;

// The logs of a call's runs, one per run and channel, each written by one worker. They share one
// block of working memory, so that the next frame of a render finds it where the last one left
// it: logs grown hit by hit on the workers would take their pages from the system afresh at every
// frame. A log that outgrows its share goes on in a vector of its own.
class HitLogs {
public:
  // logs logs of at most most hits each (a run's pixels). Their share depends on the frame's
  // size alone, not on its bins, so that frames of one size take one block.
  HitLogs(int32_t logs, uint64_t most)
      : share_((std::min<uint64_t>(most, kShareHits) + 7) & ~uint64_t{7}),
        block_(QVMemCheckedSize(share_ * static_cast<uint64_t>(logs), sizeof(Hit))),
        hits_(block_.as<Hit>()), used_(static_cast<size_t>(logs), 0),
        more_(static_cast<size_t>(logs)) {}
  void push(size_t log, Hit hit) {
    uint64_t& used = used_[log];
    if (used < share_)
      hits_[share_ * log + used++] = hit;
    else
      more_[log].push_back(hit);
  }
  // Every hit of a log in the order it was logged.
  template <class Each> void forEach(size_t log, Each&& each) const {
    const Hit* hits = hits_ + share_ * log;
    for (uint64_t i = 0; i < used_[log]; ++i) each(hits[i]);
    for (const Hit& hit : more_[log]) each(hit);
  }

private:
  // A 4K frame's runs log some 30,000 hits a channel; a share of 512 KiB holds most frames'.
  static constexpr uint64_t kShareHits = uint64_t(1) << 16;
  uint64_t share_;
  QVWorkingBlock block_;
  Hit* hits_;
  std::vector<uint64_t> used_;
  std::vector<std::vector<Hit>> more_;
};

// Runs of rows are worth splitting only when their tables are small beside the pixels they serve.
inline bool SplitPairsIntoRuns(int64_t n1, int32_t rows, int64_t width) {
  return n1 <= (int64_t{1} << 16) && rows >= 64 && width * rows >= 64 * n1;
}

// The runs' tables joined in order, each channel on a worker of its own: a bin that the run ends
// at one value from the lowest and the highest start takes that value, one it does not is replayed
// from the run's logged hits, or walked again over the run's rows when it had more hits than the
// log holds. Bins no run hit keep what they had.
template <class Ordered>
void JoinRuns(float* t, int64_t n1, int32_t runs, int32_t rows, const BinRun* runTables,
              uint64_t perRun, const HitLogs& logs, int32_t threads, Ordered&& ordered) {
  ParallelForRows(threads, 3, [&](int32_t, bool, int32_t first, int32_t last) {
    std::vector<uint8_t> flags(static_cast<size_t>(n1));
    for (int32_t k = first; k <= last; ++k) {
      float* entries = t + k * n1;
      for (int32_t r = 0; r < runs; ++r) {
        const BinRun* b = runTables + perRun * static_cast<uint64_t>(r) + k * n1;
        bool open = false, logged = true;
        for (int64_t j = 0; j < n1; ++j) {
          flags[static_cast<size_t>(j)] = 0;
          if (b[j].hits == 0) continue;
          if (entries[j] == -1.0f) {
            entries[j] = b[j].own;
          } else if (b[j].low == b[j].high) {
            entries[j] = b[j].low;
          } else {
            flags[static_cast<size_t>(j)] = 1;
            open = true;
            logged = logged && b[j].hits <= kLoggedHits;
          }
        }
        if (!open) continue;
        if (logged) {
          logs.forEach(static_cast<size_t>(3 * r + k), [&](const Hit& h) {
            if (!flags[static_cast<size_t>(h.bin)]) return;
            const float e = entries[h.bin];
            entries[h.bin] = e == -1.0f ? h.d : (h.d + e) / 2.0f;
          });
        } else {
          int32_t firstRow = 0, lastRow = 0;
          SplitRows(runs, r, rows, &firstRow, &lastRow);
          ordered(k, firstRow, lastRow, entries, flags.data());
        }
      }
    }
  });
}

} // namespace plhist
