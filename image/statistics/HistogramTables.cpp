// Histogram tables: built from two cumulative histograms, composed, measured, unfolded for their
// application in reflection, and taken from pairs of pixels in their order. Shared rules:
// ColourStatistics.h.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "ColourStatistics.h"
#include "HistogramInternal.h"

#include "ColourStatsRows.h"

using namespace plstats;
using namespace plhist;

float* BuildHistogramMatchLUT(const float* source, const float* reference, int32_t bins) {
  if (!source || !reference) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* table = TryAllocTable(bins);
  if (!table) return nullptr;
  for (int k = 0; k < 3; ++k) {
    const float* s = source + k * n1;
    const float* r = reference + k * n1;
    float* out = table + k * n1;
    if (!(s[bins] > 0.0f) || !(r[bins] > 0.0f)) {
      // No counted pixel on one side: nothing to match, the channel maps onto itself.
      for (int64_t j = 0; j < n1; ++j) out[j] = static_cast<float>(j);
      continue;
    }
    int32_t j = 0;
    for (int64_t i = 0; i < n1; ++i) {
      const float f = s[i];
      while (j < bins && !(static_cast<double>(std::fabs(r[j] - f)) < 1e-5 || r[j] > f)) ++j;
      out[i] = static_cast<float>(j);
    }
  }
  return table;
}

float HistogramLUTDeviation(const float* table, int32_t bins) {
  if (!table) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float sum = 0.0f;
  for (int k = 0; k < 3; ++k)
    for (int64_t j = 0; j < n1; ++j) sum += std::fabs(table[k * n1 + j] - static_cast<float>(j));
  return sum / static_cast<float>(3 * n1);
}

float* IdentityHistogramLUT(int32_t bins) {
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* table = TryAllocTable(bins);
  if (!table) PLThrow(kPLErrMemory);
  for (int k = 0; k < 3; ++k)
    for (int64_t j = 0; j < n1; ++j) table[k * n1 + j] = static_cast<float>(j);
  return table;
}

void ComposeHistogramLUT(float* accumulated, const float* added, int32_t bins) {
  if (!accumulated || !added) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float fbins = static_cast<float>(bins);
  for (int k = 0; k < 3; ++k) {
    float* a = accumulated + k * n1;
    const float* t = added + k * n1;
    for (int64_t j = 0; j < n1; ++j) {
      const float e = a[j];
      const int32_t index = e > 0.0f ? (e < fbins ? static_cast<int32_t>(e) : bins) : 0;
      a[j] = t[index];
    }
  }
}

void InterpolateHistogramLUT(const float* table, int32_t bins, float* r, float* g, float* b) {
  if (!table || !r || !g || !b) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  const float fbins = static_cast<float>(bins), inverse = 1.0f / fbins;
  *r = Interpolate(table, bins, fbins, inverse, *r);
  *g = Interpolate(table + n1, bins, fbins, inverse, *g);
  *b = Interpolate(table + 2 * n1, bins, fbins, inverse, *b);
}

// ---- the table unfolded for its application in reflection --------------------------------------

namespace {

// The part of the grid a channel's table measured: between the runs of the levels it holds at its
// ends, where one side had nothing.
void MeasuredPart(const float* t, int64_t n1, int64_t& first, int64_t& last) {
  first = 0;
  while (first + 1 < n1 && t[first + 1] == t[0]) ++first;
  last = n1 - 1;
  while (last > 0 && t[last - 1] == t[n1 - 1]) --last;
}

// Beyond the measured part a held level reflects to 2 j - level: at the top the Source's own
// extreme stays where it is, and at the bottom, where the held level is the grid's end, the
// mapping jumps back. The move the table measured at each end of the part goes on instead, so
// that every input outside it is mapped in order.
void ContinueEnds(float* t, int64_t n1, int64_t first, int64_t last) {
  if (last <= first + 1) return;
  if (first > 0) {
    const double start = static_cast<double>(t[first + 1]);
    for (int64_t j = 0; j <= first; ++j)
      t[j] = static_cast<float>(start - static_cast<double>(first + 1 - j));
  }
  const double end = static_cast<double>(t[last]);
  for (int64_t j = last + 1; j < n1; ++j)
    t[j] = static_cast<float>(end + static_cast<double>(j - last));
}

// The table's inverse at each level y of the grid: the positions the table holds at y (one
// where it rises through y) and the one that stands for them.
struct InverseSpan {
  double lower, upper, position;
};

void InvertChannel(const float* t, int32_t bins, std::vector<InverseSpan>& inverse) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  // The table as a non-decreasing piecewise linear function of the position.
  std::vector<double> m(static_cast<size_t>(n1));
  double highest = -std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < n1; ++j) {
    const double e = static_cast<double>(t[j]);
    highest = e > highest ? e : highest;
    m[static_cast<size_t>(j)] = highest;
  }
  const double first = m.front(), last = m.back(), fbins = static_cast<double>(bins);
  // The Source's values beyond the levels the table's ends map to invert to those ends: the
  // table measured the Reference there and nothing beyond, so that a histogram match stays in the
  // Reference's range, as it does within the table.
  int64_t low = 0;
  while (low + 1 < n1 && m[static_cast<size_t>(low + 1)] == first) ++low;
  int64_t high = n1 - 1;
  while (high > 0 && m[static_cast<size_t>(high - 1)] == last) --high;
  inverse.resize(static_cast<size_t>(n1));
  int64_t lowerIndex = 0; // first entry at or above the level
  int64_t upperIndex = 0; // last entry at or below the level
  for (int64_t j = 0; j < n1; ++j) {
    const double y = static_cast<double>(j);
    InverseSpan& span = inverse[static_cast<size_t>(j)];
    if (y < first || y > last) {
      const double end = static_cast<double>(y < first ? low : high);
      span = {end, end, end};
      continue;
    }
    while (m[static_cast<size_t>(lowerIndex)] < y) ++lowerIndex;
    while (upperIndex + 1 < n1 && m[static_cast<size_t>(upperIndex + 1)] <= y) ++upperIndex;
    const size_t lo = static_cast<size_t>(lowerIndex), up = static_cast<size_t>(upperIndex);
    const double lower =
        lo == 0 ? 0.0 : static_cast<double>(lo - 1) + (y - m[lo - 1]) / (m[lo] - m[lo - 1]);
    const double upper = up + 1 == static_cast<size_t>(n1)
                             ? fbins
                             : static_cast<double>(up) + (y - m[up]) / (m[up + 1] - m[up]);
    // A level held up to an end of the grid holds there only because nothing was measured
    // beyond: it inverts to the measured side of its run, and that alone.
    if (upper >= fbins && lower > 0.0)
      span = {lower, lower, lower};
    else if (lower <= 0.0 && upper < fbins)
      span = {upper, upper, upper};
    else
      span = {lower, upper, 0.5 * (lower + upper)};
  }
}

} // namespace

void UnfoldReflectedHistogramLUT(float* table, int32_t bins) {
  if (!table) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  // The reflection 2 S - T(S) stands for T's inverse only near the identity: for T(x) = k x it is
  // (2 - k) S against S / k, off by (k - 1)^2 of the move, flat at k = 2 and folding beyond. It
  // stands where, at every level the table reaches over its measured part (the Source's values),
  // its result lies within two bins of the positions the inverse gives there (the whole run,
  // where the table holds a level over several bins, as sparse histograms make it): the entries
  // are whole bins, so each side may be a bin off with no move between them. From four bins off
  // the inverse takes its place; in between the two mix in proportion, so that a result never
  // jumps as a Source's exposure carries the table across.
  constexpr double kStandsWithin = 2.0, kGivesWayAt = 4.0;
  std::vector<InverseSpan> inverse;
  std::vector<uint8_t> reached(static_cast<size_t>(n1));
  for (int k = 0; k < 3; ++k) {
    float* t = table + k * n1;
    int64_t first = 0, last = 0;
    MeasuredPart(t, n1, first, last);
    if (last <= first + 1) continue; // nothing measured to reflect or invert
    InvertChannel(t, bins, inverse);
    // The reflection is read where the Source has values: the levels the table reaches over the
    // part it measured; beyond that part, as the ends carry it on.
    std::fill(reached.begin(), reached.end(), uint8_t{0});
    for (int64_t i = first + 1; i <= last; ++i) {
      const double level = std::round(static_cast<double>(t[i]));
      if (level >= 0.0 && level <= static_cast<double>(bins))
        reached[static_cast<size_t>(level)] = 1;
    }
    ContinueEnds(t, n1, first, last);
    double deviation = 0.0;
    for (int64_t j = 0; j < n1; ++j) {
      if (!reached[static_cast<size_t>(j)]) continue;
      // An entry holding the level of the bin below it, a level under its own, stands in a gap
      // of the table's input (an empty bin takes the level before it), where no value is moved:
      // a level reached there (a value of the bin above, its bin truncated) is no fold.
      if (j > first + 1 && j <= last && t[j] == t[j - 1] && t[j] < static_cast<float>(j)) continue;
      const InverseSpan& span = inverse[static_cast<size_t>(j)];
      const double reflected = 2.0 * static_cast<double>(j) - static_cast<double>(t[j]);
      deviation = std::max({deviation, span.lower - reflected, reflected - span.upper});
    }
    const double share =
        std::clamp((deviation - kStandsWithin) / (kGivesWayAt - kStandsWithin), 0.0, 1.0);
    if (share == 0.0) continue;
    // The table whose reflection is the inverse, or a mix of the two.
    for (int64_t j = 0; j < n1; ++j) {
      const double unfolded =
          2.0 * static_cast<double>(j) - inverse[static_cast<size_t>(j)].position;
      const double reflected = static_cast<double>(t[j]);
      t[j] =
          static_cast<float>(share == 1.0 ? unfolded : reflected + share * (unfolded - reflected));
    }
  }
}

// ---- tables from pixel pairs in their order ----------------------------------------------------

float* HistogramLUTFromPixelPairs(PLImage* unmatched, PLImage* matched, float scale, float offset,
                                  const float* fallback, int32_t bins) {
  PLImage& u = ReadableRGBA(unmatched);
  PLImage& m = ReadableRGBA(matched);
  if (!fallback || u.width != m.width || u.height != m.height) PLThrow(kPLErrInvalid);
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  Table table = UnsetPairTable(bins);
  float* t = table.get();

  const float fbins = static_cast<float>(bins);
  const PairBin bin{fbins, bins, scale, offset};
  const int32_t rows = plpix::RowCount(u.height);
  const int64_t w = u.width;
  // One channel's running averages over rows first..last, in pixel order, for the bins flagged
  // (all when flags is null).
  auto ordered = [&](int32_t k, int32_t first, int32_t last, float* entries, const uint8_t* flags) {
    for (int32_t y = first; y <= last; ++y) {
      const float* pu = FloatRow(u, y) + k;
      const float* pm = FloatRow(m, y) + k;
      for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4) {
        const int32_t s = bin(*pu);
        if (flags && !flags[s]) continue;
        const float d = static_cast<float>(bin(*pm));
        const float e = entries[s];
        entries[s] = e == -1.0f ? d : (d + e) / 2.0f;
      }
    }
  };

  const int32_t runs = rows > 0 ? ThreadCountForRows(rows) : 1;
  if (runs < 2 || !SplitPairsIntoRuns(n1, rows, w)) {
    // Each channel's running averages depend on the pixel order, so each channel is one ordered
    // pass; the three channels run side by side, or, on one processor, in one pass together.
    if (rows > 0 && ThreadCountForItems(3) == 1) {
      for (int32_t y = 0; y < rows; ++y) {
        const float* pu = FloatRow(u, y);
        const float* pm = FloatRow(m, y);
        for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4)
          for (int32_t k = 0; k < 3; ++k) {
            float* entries = t + k * n1;
            const int32_t s = bin(pu[k]);
            const float d = static_cast<float>(bin(pm[k]));
            const float e = entries[s];
            entries[s] = e == -1.0f ? d : (d + e) / 2.0f;
          }
      }
    } else {
      ParallelForRows(rows > 0 ? 3 : 1, 3, [&](int32_t, bool, int32_t first, int32_t last) {
        for (int32_t k = first; k <= last; ++k) ordered(k, 0, rows - 1, t + k * n1, nullptr);
      });
    }
  } else {
    // The rows in ordered runs, each measured on its own; the runs are then joined in order.
    const uint64_t perRun = static_cast<uint64_t>(3 * n1);
    QVMemBlock runBlock(QVMemCheckedSize(perRun * static_cast<uint64_t>(runs), sizeof(BinRun)));
    BinRun* runTables = runBlock.as<BinRun>();
    HitLogs logs(3 * runs, static_cast<uint64_t>(rows / runs + 1) * static_cast<uint64_t>(w));
    std::atomic<bool> outOfMemory{false};
    ParallelForRows(runs, rows, [&](int32_t r, bool, int32_t first, int32_t last) {
      try {
        BinRun* base = runTables + perRun * static_cast<uint64_t>(r);
        for (int64_t i = 0; i < 3 * n1; ++i) base[i] = BinRun{-1.0f, 0.0f, fbins, 0};
        for (int32_t k = 0; k < 3; ++k) {
          BinRun* b = base + k * n1;
          const size_t log = static_cast<size_t>(3 * r + k);
          for (int32_t y = first; y <= last; ++y) {
            const float* pu = FloatRow(u, y) + k;
            const float* pm = FloatRow(m, y) + k;
            for (int64_t x = 0; x < w; ++x, pu += 4, pm += 4) {
              const int32_t s = bin(*pu);
              const float d = static_cast<float>(bin(*pm));
              BinRun& e = b[s];
              e.own = e.own == -1.0f ? d : (d + e.own) / 2.0f;
              e.low = (d + e.low) / 2.0f;
              e.high = (d + e.high) / 2.0f;
              if (e.hits < kLoggedHits) logs.push(log, Hit{s, d});
              ++e.hits;
            }
          }
        }
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
      }
    });
    if (outOfMemory.load(std::memory_order_relaxed)) PLThrow(kPLErrMemory);
    JoinRuns(t, n1, runs, rows, runTables, perRun, logs, 3, ordered);
  }
  for (int64_t i = 0; i < 3 * n1; ++i)
    if (t[i] == -1.0f) t[i] = fallback[i];
  return table.release();
}
