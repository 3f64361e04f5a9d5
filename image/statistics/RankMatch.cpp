// The exact rank match and its map of knots. Shared rules: ColourStatistics.h.
#include "RankMatch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "ColourStatistics.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/LabRowsInternal.h"
#include "image/pixels/MeasuredValues.h"
#include "image/pixels/PixelRows.h"

namespace {

bool FloatRGBA(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}

float ValueOf(uint32_t key) {
  const uint32_t u = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The sort of a frame's keys: by their top 11 bits first, spread over the pool, then each run of
// keys that share them by the low 21, least significant digit first (11 and 10 bits), within the
// cache of the worker that takes it where it is short. The sorted list of a channel's keys is the
// same however the work was cut, as equal keys are one value.
struct Digit {
  int shift;
  uint32_t mask;
};
constexpr Digit kTop = {21, 0x7ff}, kLow = {0, 0x7ff}, kMiddle = {11, 0x3ff};
constexpr size_t kDigits = 2048;
// The least keys a worker of a pass over a list takes: fewer cost more in starting it than they
// save.
constexpr size_t kKeysAChunk = size_t(1) << 16;
// Keys of one top digit that one worker sorts alone, at least: they lie within its cache.
constexpr size_t kKeysInCache = size_t(1) << 17;

int32_t ChunksForKeys(size_t n) {
  return ThreadCountForItems(int32_t(std::min<size_t>(n / kKeysAChunk + 1, INT32_MAX)));
}

using Stretches = std::vector<std::pair<size_t, size_t>>;

// n keys cut into stretches of about one length, one a worker.
Stretches EvenStretches(size_t n) {
  const size_t chunks = size_t(ChunksForKeys(n));
  Stretches stretches(chunks);
  for (size_t c = 0; c < chunks; ++c)
    stretches[c] = {n / chunks * c, c + 1 == chunks ? n : n / chunks * (c + 1)};
  return stretches;
}

// One pass of the sort by a digit: the keys of the stretches of from (n in all, in their order),
// each stretch on a worker, into to, whole. False, nothing moved, where skip and every key shares
// that digit. counts: the stretches' counts of each digit, where they were counted already.
// starts: where given, where the keys of each digit begin in to (and n after them).
bool RadixPass(const uint32_t* from, const Stretches& stretches, uint32_t* to, size_t n,
               Digit digit, bool skip, std::vector<size_t> counts = {},
               std::vector<size_t>* starts = nullptr) {
  const int32_t chunks = int32_t(stretches.size());
  if (counts.empty()) {
    counts.assign(size_t(chunks) * kDigits, 0);
    ParallelForRows(chunks, chunks, [&](int32_t, bool, int32_t first, int32_t last) {
      for (int32_t c = first; c <= last; ++c) {
        size_t* count = counts.data() + size_t(c) * kDigits;
        const auto [begin, end] = stretches[size_t(c)];
        for (size_t i = begin; i < end; ++i) ++count[(from[i] >> digit.shift) & digit.mask];
      }
    });
  }
  if (starts) starts->assign(kDigits + 1, n);
  size_t sum = 0;
  for (size_t d = 0; d < kDigits; ++d) {
    if (skip) {
      size_t all = 0;
      for (int32_t c = 0; c < chunks; ++c) all += counts[size_t(c) * kDigits + d];
      if (all == n) return false;
    }
    if (starts) (*starts)[d] = sum;
    for (int32_t c = 0; c < chunks; ++c) {
      size_t& count = counts[size_t(c) * kDigits + d];
      const size_t here = count;
      count = sum;
      sum += here;
    }
  }
  ParallelForRows(chunks, chunks, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int32_t c = first; c <= last; ++c) {
      size_t* place = counts.data() + size_t(c) * kDigits;
      const auto [begin, end] = stretches[size_t(c)];
      for (size_t i = begin; i < end; ++i) {
        const uint32_t key = from[i];
        to[place[(key >> digit.shift) & digit.mask]++] = key;
      }
    }
  });
  return true;
}

// Sorts n keys that share their top digit by the low ones on the calling thread; scratch as long.
void SortLowDigits(uint32_t* keys, uint32_t* scratch, size_t n) {
  PLRadixSortKeys<uint32_t, 2>(keys, scratch, n, kLow.shift);
}

// Sorts the n keys of list, grouped by their top digit (each digit's from starts[d] on), by the
// low ones: the long groups a pass over the pool at a time, the others side by side, whole groups
// a worker. scratch as long as the list.
void SortGroups(uint32_t* list, uint32_t* scratch, size_t n, const std::vector<size_t>& starts) {
  std::vector<size_t> shortOnes;
  size_t shortKeys = 0;
  // A group is long where a worker alone would take long over it beside the others.
  const size_t longFrom = std::max(kKeysInCache, n / (2 * size_t(ChunksForKeys(n))));
  for (size_t d = 0; d < kDigits; ++d) {
    const size_t begin = starts[d], length = starts[d + 1] - begin;
    if (length < 2) continue;
    if (length <= longFrom) {
      shortOnes.push_back(d);
      shortKeys += length;
      continue;
    }
    uint32_t* from = list + begin;
    uint32_t* to = scratch + begin;
    const Stretches even = EvenStretches(length);
    for (const Digit digit : {kLow, kMiddle})
      if (RadixPass(from, even, to, length, digit, true)) std::swap(from, to);
    if (from != list + begin) std::memcpy(list + begin, from, length * sizeof(uint32_t));
  }
  if (shortOnes.empty()) return;
  // Whole groups a worker, about as many keys each.
  const int32_t workers = ChunksForKeys(shortKeys);
  std::vector<size_t> firstOf(size_t(workers) + 1, shortOnes.size());
  size_t passed = 0, g = 0;
  for (int32_t t = 0; t < workers; ++t) {
    firstOf[size_t(t)] = g;
    const size_t until = shortKeys / size_t(workers) * size_t(t + 1);
    while (g < shortOnes.size() && (passed < until || t + 1 == workers)) {
      passed += starts[shortOnes[g] + 1] - starts[shortOnes[g]];
      ++g;
    }
  }
  ParallelForRows(workers, workers, [&](int32_t, bool, int32_t first, int32_t last) {
    for (size_t i = firstOf[size_t(first)]; i < firstOf[size_t(last) + 1]; ++i) {
      const size_t begin = starts[shortOnes[i]];
      SortLowDigits(list + begin, scratch + begin, starts[shortOnes[i] + 1] - begin);
    }
  });
}

// The sorted keys of the counted values of each channel of a float RGBA image: channel k's
// count[k] keys end in keys + k * pixels, and scratch (as long) is left to the caller. The
// image is read once, by row bands on the pool: each band's keys of a channel go to the front
// of its own pixels' places in scratch, counted by their top digit, where the first pass of the
// sort takes them.
void SortedKeys(const PLImage& image, float threshold, uint32_t* keys, uint32_t* scratch,
                size_t (&count)[3]) {
  count[0] = count[1] = count[2] = 0;
  const int32_t rows = plpix::RowCount(image.height);
  const int64_t w = image.width;
  if (rows < 1 || w < 1) return;
  const size_t pixels = size_t(w) * size_t(rows);
  const int32_t bands = ThreadCountForRows(rows);
  Stretches gathered[3];
  std::vector<size_t> counts[3];
  for (int k = 0; k < 3; ++k) {
    gathered[k].resize(size_t(bands));
    counts[k].assign(size_t(bands) * kDigits, 0);
  }
  ParallelForRows(bands, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    size_t* count[3];
    for (int k = 0; k < 3; ++k) count[k] = counts[k].data() + size_t(t) * kDigits;
    const size_t begin = size_t(first) * size_t(w);
    uint32_t* to[3];
    for (int k = 0; k < 3; ++k) to[k] = scratch + size_t(k) * pixels + begin;
    uint32_t* const start[3] = {to[0], to[1], to[2]};
    for (int32_t y = first; y <= last; ++y) {
      const float* p = plpix::RowOf<float>(image, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (!(threshold <= p[3])) continue;
        for (int k = 0; k < 3; ++k)
          if (std::fabs(p[k]) <= kPLLargestMeasuredValue) {
            const uint32_t key = PLRankKey(p[k]);
            *to[k]++ = key;
            ++count[k][key >> kTop.shift];
          }
      }
    }
    for (int k = 0; k < 3; ++k) gathered[k][size_t(t)] = {begin, begin + size_t(to[k] - start[k])};
  });
  for (int k = 0; k < 3; ++k) {
    for (const auto& [begin, end] : gathered[k]) count[k] += end - begin;
    uint32_t* list = keys + size_t(k) * pixels;
    uint32_t* other = scratch + size_t(k) * pixels;
    // The first pass moves every key, so that the list is whole after it.
    std::vector<size_t> starts;
    RadixPass(other, gathered[k], list, count[k], kTop, false, std::move(counts[k]), &starts);
    SortGroups(list, other, count[k], starts);
  }
}

// The sorted keys of each channel of an image, in working memory.
struct ChannelKeys {
  QVWorkingBlock keys, scratch;
  size_t pixels = 0;
  size_t count[3] = {0, 0, 0};
  const uint32_t* Of(int k) const { return keys.as<uint32_t>() + size_t(k) * pixels; }
};

void SortKeys(const PLImage& image, float threshold, ChannelKeys& sorted) {
  sorted.pixels =
      size_t(std::max<int64_t>(image.width, 0)) * size_t(std::max<int64_t>(image.height, 0));
  const uint64_t bytes =
      QVMemCheckedSize(3 * uint64_t(std::max<size_t>(sorted.pixels, 1)), sizeof(uint32_t));
  sorted.keys = QVWorkingBlock(bytes);
  sorted.scratch = QVWorkingBlock(bytes);
  SortedKeys(image, threshold, sorted.keys.as<uint32_t>(), sorted.scratch.as<uint32_t>(),
             sorted.count);
}

// The least float whose way back from a gamma space (PLGamma at g) lies beyond 1.5: the colour
// effects match in a gamma space and leave it after the map, so that a value the map carries
// past it there leaves [-0.5, 1.5] in the picture. Below 0 a gamma leaves values as they are.
float GammaBound(float g) {
  const float p = PLGammaExponent(g);
  float t = static_cast<float>(std::pow(1.5, 1.0 / double(p)));
  while (PLGammaFloatValue(t, p) > 1.5f) t = std::nextafter(t, 0.0f);
  while (!(PLGammaFloatValue(t, p) > 1.5f)) t = std::nextafter(t, FLT_MAX);
  return t;
}

// The knots of one channel from its (x, y) pairs given in rising x: a value is kept as a knot
// where the map would otherwise move further than the step between the knots around it.
class KnotKeeper {
public:
  KnotKeeper(std::vector<float>& kx, std::vector<float>& ky, double mapStep)
      : kx_(kx), ky_(ky), mapStep_(mapStep) {
    kx_.clear();
    ky_.clear();
  }
  // limit: how far the map may move this value at most, where that is less than the step (the
  // line between the knots around it then rises by no more).
  void add(float x, float y, double limit = INFINITY) {
    if (first_) {
      first_ = false;
      knot(x, y);
      prevY_ = y;
      return;
    }
    // Where the map crosses -0.5 or 1.5, the values on either side are both knots: the line
    // between knots on one side stays there, so that the map sends no value beyond those bounds
    // that the rank match keeps within them, nor the other way. An RGB map does the same at what
    // 1.5 is in either gamma space, whose way back comes after it.
    const bool crosses = side(y) != side(prevY_);
    prevY_ = y;
    if (crosses || double(y) - double(lastY_) > std::min(step(lastY_), passedLimit_)) {
      // This value leaves the last knot's step: the one passed over before it becomes a knot
      // (every value since the last knot lies within the step up to it), and this one too where
      // it leaves that knot's step as well.
      if (holding_) knot(heldX_, heldY_);
      holding_ = false;
      if (crosses || double(y) - double(lastY_) > step(lastY_)) {
        knot(x, y);
        return;
      }
    }
    heldX_ = x;
    heldY_ = y;
    holding_ = true;
    passedLimit_ = std::min(passedLimit_, limit);
  }
  void finish() {
    if (holding_) knot(heldX_, heldY_);
    holding_ = false;
  }
  // add of each of n values of no limit, given as rank keys: the values add would pass over
  // (within the last knot's step, on the side of the one before) are passed over in a loop of
  // their own, which leaves what add leaves.
  void addKeys(const uint32_t* xs, const uint32_t* ys, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!first_) {
        const int was = side(prevY_);
        const double reach = std::min(step(lastY_), passedLimit_), last = lastY_;
        size_t past = i;
        while (past < n) {
          const float y = ValueOf(ys[past]);
          if (side(y) != was || double(y) - last > reach) break;
          ++past;
        }
        if (past > i) {
          heldX_ = ValueOf(xs[past - 1]);
          heldY_ = prevY_ = ValueOf(ys[past - 1]);
          holding_ = true;
          i = past;
          if (i == n) break;
        }
      }
      add(ValueOf(xs[i]), ValueOf(ys[i]));
    }
  }

private:
  double step(float y) const { return PLRankMapStepAt(double(y), mapStep_); }
  // Which side of [-0.5, 1.5] a y lies on; in RGB, and of 1.5 in the gamma spaces.
  int side(float y) const {
    if (y < -0.5f) return 0;
    if (mapStep_ != kPLRankMapStep) return y <= 1.5f ? 1 : 2;
    static const float delinearized = GammaBound(kPLGammaLinearize),
                       linearized = GammaBound(kPLGammaDelinearize);
    return y < delinearized ? 1 : y <= 1.5f ? 2 : y < linearized ? 3 : 4;
  }
  void knot(float x, float y) {
    kx_.push_back(x);
    ky_.push_back(y);
    lastY_ = y;
    passedLimit_ = INFINITY;
  }
  std::vector<float>& kx_;
  std::vector<float>& ky_;
  double mapStep_;
  bool first_ = true;
  float lastY_ = 0.0f;                // the last knot's y
  float heldX_ = 0.0f, heldY_ = 0.0f; // the last value passed over since it
  float prevY_ = 0.0f;                // the y of the value before
  bool holding_ = false;
  double passedLimit_ = INFINITY; // the least limit of the values passed over since it
};

// The knots of one channel from the sorted keys of the source (s) and the reference (r): each run
// of tied source values takes the reference's value at its middle rank, counted in halves from the
// nearer end.
// The place among nr sorted reference values that the run of tied source values [first, past)
// among ns takes: its middle rank, counted in halves from the nearer end.
uint64_t MiddleRankPlace(uint64_t first, uint64_t past, uint64_t ns, uint64_t nr) {
  const uint64_t halves = first + past - 1, top = 2 * (ns - 1);
  return halves <= ns - 1 ? std::min(halves * nr / (2 * ns), nr - 1)
                          : nr - 1 - std::min((top - halves) * nr / (2 * ns), nr - 1);
}

// A source value's key and how far the map may move it at most (ValueLimits).
using ValueLimit = std::pair<uint32_t, float>;

// The runs of tied values of a channel's sorted source keys, each with the reference's key at
// its middle rank (MiddleRankPlace): run i of a span [first, past) is key[i] and ranked[i]. The
// spans follow one another in rising keys.
struct Runs {
  const uint32_t* key = nullptr;
  const uint32_t* ranked = nullptr;
  std::vector<std::pair<size_t, size_t>> spans;
};

// The runs of the ns sorted source keys s (written over their front, which they no longer need)
// and the nr sorted reference keys r, found on the pool in stretches of whole runs; ranked holds
// ns keys.
void RunsOf(uint32_t* s, size_t ns, const uint32_t* r, size_t nr, uint32_t* ranked, Runs& runs) {
  runs.key = s;
  runs.ranked = ranked;
  runs.spans.clear();
  if (ns == 0 || nr == 0) return;
  const int32_t chunks = ChunksForKeys(ns);
  // Each stretch begins a run: the bounds are set before any stretch writes over its keys.
  std::vector<size_t> bounds(size_t(chunks) + 1, ns);
  bounds[0] = 0;
  for (int32_t c = 1; c < chunks; ++c) {
    const size_t at = ns / size_t(chunks) * size_t(c);
    bounds[size_t(c)] = size_t(std::upper_bound(s, s + ns, s[at - 1]) - s);
  }
  runs.spans.resize(size_t(chunks));
  ParallelForRows(chunks, chunks, [&](int32_t, bool, int32_t firstChunk, int32_t lastChunk) {
    for (int32_t c = firstChunk; c <= lastChunk; ++c) {
      const size_t begin = bounds[size_t(c)], end = bounds[size_t(c) + 1];
      size_t at = begin;
      for (size_t first = begin, past = begin; first < end; first = past) {
        const uint32_t key = s[first];
        while (past < end && s[past] == key) ++past;
        s[at] = key;
        ranked[at] = r[MiddleRankPlace(first, past, ns, nr)];
        ++at;
      }
      runs.spans[size_t(c)] = {begin, at};
    }
  });
}

// The knots of one channel from its runs. limits: source keys in rising order, each once, with
// how far the map may move that value.
void KnotsOf(const Runs& runs, std::vector<float>& kx, std::vector<float>& ky, double mapStep,
             const std::vector<ValueLimit>& limits = {}) {
  KnotKeeper keeper(kx, ky, mapStep);
  // Room for a knot a run, taken at once: the channels' walks run side by side, and a list grown
  // by doubling would take fresh pages for every copy (an L*a*b* map keeps millions of knots).
  size_t most = 0;
  for (const auto& [begin, end] : runs.spans) most += end - begin;
  kx.reserve(most);
  ky.reserve(most);
  if (limits.empty()) {
    for (const auto& [begin, end] : runs.spans)
      keeper.addKeys(runs.key + begin, runs.ranked + begin, end - begin);
    keeper.finish();
    return;
  }
  size_t l = 0;
  for (const auto& [begin, end] : runs.spans)
    for (size_t i = begin; i < end; ++i) {
      const uint32_t key = runs.key[i];
      while (l < limits.size() && limits[l].first < key) ++l;
      const double limit =
          l < limits.size() && limits[l].first == key ? double(limits[l].second) : INFINITY;
      keeper.add(ValueOf(key), ValueOf(runs.ranked[i]), limit);
    }
  keeper.finish();
}

// The knots of channel k of the map from the values of source to those output holds at the same
// places: each run of tied source values takes the middle of what its pixels hold, and no y falls
// below the one before it.
void ValueKnotsOf(const PLImage& source, const PLImage& output, int k, std::vector<float>& kx,
                  std::vector<float>& ky, double mapStep) {
  std::vector<std::pair<uint32_t, float>> pairs;
  pairs.reserve(size_t(source.width) * size_t(source.height));
  for (int64_t y = 0; y < source.height; ++y) {
    const float* s = plpix::RowOf<float>(source, y);
    const float* o = plpix::RowOf<float>(output, y);
    for (int64_t x = 0; x < source.width; ++x, s += 4, o += 4)
      if (std::fabs(s[k]) <= kPLLargestMeasuredValue && std::isfinite(o[k]))
        pairs.emplace_back(PLRankKey(s[k]), o[k]);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  KnotKeeper keeper(kx, ky, mapStep);
  float last = -FLT_MAX;
  for (size_t first = 0, past = 0; first < pairs.size(); first = past) {
    while (past < pairs.size() && pairs[past].first == pairs[first].first) ++past;
    last = std::max(last, pairs[(first + past - 1) / 2].second);
    keeper.add(ValueOf(pairs[first].first), last);
  }
  keeper.finish();
}

// The knots of a channel in buckets of their rank keys: the keys from the first knot's to the
// last's cut into about as many runs of one length (a power of two) as there are knots. A value's
// first knot above it lies among those of its bucket or is the first of the next. A binary search
// over all of a map of many knots (a far-out plate's, up to millions) misses the cache at nearly
// every step; one within a bucket reads a few neighbouring values. Maps of few knots are
// searched whole.
class KnotBuckets {
public:
  // perKnot: buckets a knot, where as many stay within kFineBuckets (a map applied to a frame:
  // a value's bucket then holds its knot above it, or one or two before it).
  explicit KnotBuckets(const std::vector<float>& kx, size_t perKnot = 1,
                       size_t from = kBucketedFrom)
      : size_(kx.size()) {
    if (size_ < std::max<size_t>(from, 2)) return;
    low_ = PLRankKey(kx.front());
    const uint32_t span = PLRankKey(kx.back()) - low_;
    const size_t most = size_ * perKnot <= kFineBuckets ? size_ * perKnot : size_;
    while ((span >> shift_) >= most) ++shift_;
    const uint32_t buckets = (span >> shift_) + 1;
    first_.resize(size_t(buckets) + 1);
    size_t i = 0;
    for (uint32_t b = 0; b <= buckets; ++b) {
      while (i < size_ && ((PLRankKey(kx[i]) - low_) >> shift_) < b) ++i;
      first_[b] = static_cast<uint32_t>(i);
    }
  }
  // The knots to search for v, a number strictly within the knots' span: every knot before the
  // first is below v, and where none of them lies above it, the knot at the second does.
  std::pair<size_t, size_t> Of(float v) const {
    if (first_.empty()) return {0, size_};
    const uint32_t b = (PLRankKey(v) - low_) >> shift_;
    return {first_[b], first_[b + 1]};
  }

  static constexpr size_t kBucketedFrom = 256;
  static constexpr size_t kFineBuckets = size_t(1) << 16;

private:
  size_t size_;
  uint32_t low_ = 0;
  int shift_ = 0;
  std::vector<uint32_t> first_;
};

// Where value v of a channel goes under its knots (PLRankMap::Map); the knot above a value within
// their span is looked for among its bucket's where buckets are given.
// Where value v goes where the knots do not hold it within their span (none, v not a number, v
// at or beyond the first or last knot): true, with *to set.
bool BeyondKnots(const std::vector<float>& kx, const std::vector<float>& ky, float v, float* to) {
  if (kx.empty() || v != v) {
    *to = v;
    return true;
  }
  const size_t n = kx.size();
  auto held = [](double d) {
    return static_cast<float>(std::clamp(d, -double(FLT_MAX), double(FLT_MAX)));
  };
  if (v <= kx[0]) {
    *to = v == kx[0] ? ky[0] : held(double(ky[0]) + (double(v) - double(kx[0])));
    return true;
  }
  if (v >= kx[n - 1]) {
    *to = v == kx[n - 1] ? ky[n - 1] : held(double(ky[n - 1]) + (double(v) - double(kx[n - 1])));
    return true;
  }
  return false;
}

float MapBetween(const std::vector<float>& kx, const std::vector<float>& ky, float v,
                 const KnotBuckets* buckets) {
  float beyond = 0.0f;
  if (BeyondKnots(kx, ky, v, &beyond)) return beyond;
  const size_t n = kx.size();
  // kx[i - 1] <= v < kx[i].
  const auto [from, to] = buckets ? buckets->Of(v) : std::pair<size_t, size_t>{0, n};
  const size_t i = size_t(
      std::upper_bound(kx.begin() + std::ptrdiff_t(from), kx.begin() + std::ptrdiff_t(to), v) -
      kx.begin());
  const double x0 = kx[i - 1], x1 = kx[i], y0 = ky[i - 1], y1 = ky[i];
  if (double(v) == x0) return ky[i - 1];
  return static_cast<float>(y0 + (double(v) - x0) * ((y1 - y0) / (x1 - x0)));
}

// The knots of a channel made ready to map a frame's values: Where (MapBetween bit for bit) finds
// a value's knot above it among the few of its fine bucket, and takes each line's slope worked
// out once, as MapBetween works it out.
class KnotLines {
public:
  KnotLines(const std::vector<float>& kx, const std::vector<float>& ky)
      : kx_(kx), ky_(ky), lined_(kx.size() <= kLinedUpTo),
        buckets_(lined_ ? KnotBuckets(kx, 4, 2) : KnotBuckets(kx)) {
    if (!lined_) return;
    x_.assign(kx.size() + kPad, INFINITY);
    lines_.resize(kx.size());
    std::copy(kx.begin(), kx.end(), x_.begin());
    for (size_t i = 1; i < kx.size(); ++i) {
      const double x0 = kx[i - 1], x1 = kx[i], y0 = ky[i - 1], y1 = ky[i];
      lines_[i] = {kx[i - 1], ky[i - 1], (y1 - y0) / (x1 - x0)};
    }
  }
  float Where(float v) const {
    if (!lined_) return MapBetween(kx_, ky_, v, &buckets_);
    float beyond = 0.0f;
    if (BeyondKnots(kx_, ky_, v, &beyond)) return beyond;
    // kx[i - 1] <= v < kx[i]: the knot above v lies within its bucket's or is the next one.
    // Among a few it is found by counting those at or below v, without a branch: the padding
    // past the last knot lies above every number.
    auto [i, to] = buckets_.Of(v);
    if (to - i < kPad) {
      const float* x = x_.data() + i;
      size_t below = 0;
      for (size_t m = 0; m < kPad; ++m) below += size_t(x[m] <= v);
      i += below;
    } else {
      i = size_t(
          std::upper_bound(x_.begin() + std::ptrdiff_t(i), x_.begin() + std::ptrdiff_t(to), v) -
          x_.begin());
    }
    const Line& line = lines_[i];
    const double x0 = line.x0;
    if (double(v) == x0) return line.y0;
    return static_cast<float>(double(line.y0) + (double(v) - x0) * line.slope);
  }

private:
  // The knots searched without a branch.
  static constexpr size_t kPad = 8;
  // Up to this many knots the lines are laid out beside them; a map of more (an L*a*b* map's, a
  // far-out plate's: up to millions) is read where it lies, as copies of it would leave the cache
  // and take fresh pages each frame.
  static constexpr size_t kLinedUpTo = KnotBuckets::kFineBuckets;
  // The line from knot i - 1 to knot i.
  struct Line {
    float x0, y0;
    double slope;
  };
  const std::vector<float>& kx_;
  const std::vector<float>& ky_;
  bool lined_;
  KnotBuckets buckets_;
  std::vector<float> x_; // the knots' x, and kPad beyond them above every number
  std::vector<Line> lines_;
};

// The most a picture's RGB value v may move by the way back from L*a*b*: what an RGB map lets it
// move by (its step at v).
double RGBLimit(double v) { return PLRankMapStepAt(v, kPLRankMapStep); }

// How far d(XYZ)/d(f) of the way back reaches at f: the cube, or the line near 0.
double CubeSlope(double f) { return f >= 0.20689655172413793 ? 3.0 * f * f : 0.12841854934601665; }

// Within this magnitude an RGB value of the way back may be one a picture shows within
// [-0.5, 1.5], in any gamma space the images are in.
constexpr double kShownMagnitude = 4.0;

// The values of an L*a*b* map (source, the map) whose colour's way back to RGB magnifies a move
// of the map's step past what an RGB map lets a value shown within the bounds move (RGBLimit):
// per channel, each such value's key with how far the map may move it (the least over its
// pixels), in rising key order. A colour far out goes back as a small difference of large
// values: a photograph exposed x1020 takes (0.95, 6.4e6, 4758) to L* 19229, and a move of L*
// by 0.047, within its step of 0.29, came back as red -9.5. Empty for colours of no such pixel
// (every colour near the bounds): the map is then the step's alone.
void ValueLimits(PLImage& source, const PLRankMap& map, float threshold, double mapStep,
                 std::vector<ValueLimit> (&limits)[3]) {
  // Each found value as its key above its limit's bits (a positive float's bits rise with it).
  std::vector<uint64_t> marks[3];
  const KnotLines lines[3] = {{map.x[0], map.y[0]}, {map.x[1], map.y[1]}, {map.x[2], map.y[2]}};
  const int64_t w = source.width;
  std::mutex lock;
  plpix::ForRowBands(source.height, [&](int32_t first, int32_t last) {
    std::vector<uint64_t> found[3];
    for (int32_t row = first; row <= last; ++row) {
      const float* p = plpix::RowOf<float>(source, row);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (!(threshold <= p[3])) continue;
        if (!(std::fabs(p[0]) <= kPLLargestMeasuredValue) ||
            !(std::fabs(p[1]) <= kPLLargestMeasuredValue) ||
            !(std::fabs(p[2]) <= kPLLargestMeasuredValue))
          continue;
        // Where the map takes the colour (within its step of the rank match), and how far each
        // channel of XYZ moves there by a move of the map's step (of max(1, |y|)) as a fraction.
        double lab[3], unit[3];
        for (int k = 0; k < 3; ++k) {
          lab[k] = lines[k].Where(p[k]);
          unit[k] = std::max(1.0, std::fabs(lab[k]));
        }
        const double fy = (lab[0] + 16.0) / 116.0, fx = fy + lab[1] / 500.0,
                     fz = fy - lab[2] / 200.0;
        const double dfy = unit[0] / 116.0;
        const double dX = CubeSlope(fx) * (dfy + unit[1] / 500.0) * pllab::kXn;
        const double dY = CubeSlope(fy) * dfy;
        const double dZ = CubeSlope(fz) * (dfy + unit[2] / 200.0) * pllab::kZn;
        const double X = pllab::LabFInverse(fx) * pllab::kXn, Y = pllab::LabFInverse(fy),
                     Z = pllab::LabFInverse(fz) * pllab::kZn;
        const double* rows[3] = {pllab::kXYZToR, pllab::kXYZToG, pllab::kXYZToB};
        // The least fraction of a move that keeps every shown RGB value within its limit.
        double fraction = mapStep;
        for (const double* m : rows) {
          const double v = m[0] * X + m[1] * Y + m[2] * Z;
          const double reach = std::fabs(m[0]) * dX + std::fabs(m[1]) * dY + std::fabs(m[2]) * dZ;
          // The map's colour lies within its step of the rank match's: so does v, by its reach.
          if (!(std::fabs(v) <= kShownMagnitude + reach * mapStep)) continue;
          if (reach * fraction > RGBLimit(v)) fraction = RGBLimit(v) / reach;
        }
        if (!(fraction < mapStep)) continue;
        for (int k = 0; k < 3; ++k) {
          const float limit = static_cast<float>(PLRankMapStepAt(lab[k], fraction));
          uint32_t bits;
          std::memcpy(&bits, &limit, sizeof bits);
          found[k].push_back(uint64_t(PLRankKey(p[k])) << 32 | bits);
        }
      }
    }
    const std::lock_guard<std::mutex> hold(lock);
    for (int k = 0; k < 3; ++k) marks[k].insert(marks[k].end(), found[k].begin(), found[k].end());
  });
  // One limit a value, the least: the same whatever bands found them. A photograph exposed up
  // finds most of its pixels: the marks are sorted by radix on their keys, each channel on a
  // worker of its own.
  ParallelForRows(ThreadCountForItems(3), 3, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int32_t k = first; k <= last; ++k) {
      std::vector<uint64_t>& m = marks[k];
      std::vector<uint64_t> scratch(m.size());
      PLRadixSortKeys(m.data(), scratch.data(), m.size(), 32);
      for (size_t i = 0; i < m.size();) {
        const uint32_t key = uint32_t(m[i] >> 32);
        uint32_t least = uint32_t(m[i]);
        for (++i; i < m.size() && uint32_t(m[i] >> 32) == key; ++i)
          least = std::min(least, uint32_t(m[i]));
        float limit;
        std::memcpy(&limit, &least, sizeof limit);
        limits[k].emplace_back(key, limit);
      }
    }
  });
}

} // namespace

float PLRankMap::Map(int k, float v) const { return MapBetween(x[k], y[k], v, nullptr); }

bool PLTakesRankMatch(float low, float high) {
  if (!std::isfinite(low) || !std::isfinite(high)) return true;
  return low < -0.5f || high > 1.5f;
}

bool PLTakesRankMatchLab(PLImage& source, PLImage& reference, float low, float high) {
  if (!std::isfinite(low) || !std::isfinite(high)) return true;
  float least = -INFINITY, most = INFINITY;
  for (int k = 0; k < 3; ++k) {
    least = std::max(least, kPLRankMatchLabLow[k]);
    most = std::min(most, kPLRankMatchLabHigh[k]);
  }
  if (low >= least && high <= most) return false;
  if (!FloatRGBA(source) || !FloatRGBA(reference)) PLThrow(kPLErrInvalid);
  // Per channel, the range of the values the match ranges (of pixels of alpha above 0, measured).
  for (PLImage* image : {&source, &reference}) {
    plpix::Prepare(*image, false);
    const int32_t rows = plpix::RowCount(image->height);
    if (rows < 1) continue;
    const int32_t threads = ThreadCountForRows(rows);
    std::vector<float> lows(size_t(3 * threads), INFINITY), highs(size_t(3 * threads), -INFINITY);
    const int64_t w = image->width;
    ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      float* l = lows.data() + 3 * t;
      float* h = highs.data() + 3 * t;
      for (int32_t y = first; y <= last; ++y) {
        const float* p = plpix::RowOf<float>(*image, y);
        for (int64_t x = 0; x < w; ++x, p += 4) {
          if (!(p[3] > 0.0f)) continue;
          for (int k = 0; k < 3; ++k) {
            if (!(std::fabs(p[k]) <= kPLLargestMeasuredValue)) continue;
            l[k] = std::min(l[k], p[k]);
            h[k] = std::max(h[k], p[k]);
          }
        }
      }
    });
    for (int32_t t = 0; t < threads; ++t)
      for (int k = 0; k < 3; ++k)
        if (lows[size_t(3 * t + k)] < kPLRankMatchLabLow[k] ||
            highs[size_t(3 * t + k)] > kPLRankMatchLabHigh[k])
          return true;
  }
  return false;
}

bool PLHoldsUnmeasuredValues(PLImage& image, float threshold) {
  if (!FloatRGBA(image)) PLThrow(kPLErrInvalid);
  plpix::Prepare(image, false);
  const int32_t rows = plpix::RowCount(image.height);
  if (rows < 1) return false;
  const int32_t threads = ThreadCountForRows(rows);
  std::vector<uint8_t> found(size_t(threads), 0);
  const int64_t w = image.width;
  ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    // Without a branch a pixel, so that the row's test runs in vector lanes: a frame is scanned
    // at the speed of its memory.
    int any = 0;
    for (int32_t y = first; y <= last && !any; ++y) {
      const float* p = plpix::RowOf<float>(image, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        int beyond = 0;
        for (int k = 0; k < 3; ++k)
          beyond |= int(std::fabs(p[k]) > kPLLargestMeasuredValue); // false for NaN
        any |= beyond & int(threshold <= p[3]);
      }
    }
    found[size_t(t)] = uint8_t(any != 0);
  });
  for (const uint8_t f : found)
    if (f) return true;
  return false;
}

void PLBuildRankMap(PLImage& source, PLImage& reference, float threshold, PLRankMap* map,
                    double step) {
  if (!map || !FloatRGBA(source) || !FloatRGBA(reference)) PLThrow(kPLErrInvalid);
  plpix::Prepare(source, false);
  plpix::Prepare(reference, false);
  try {
    // The keys of either image in the render's working memory, whose pages the last frame's
    // left. The source's scratch takes each run's ranked key once sorted.
    ChannelKeys sorted[2];
    SortKeys(source, threshold, sorted[0]);
    SortKeys(reference, threshold, sorted[1]);
    sorted[1].scratch = QVWorkingBlock();
    Runs runs[3];
    for (int k = 0; k < 3; ++k)
      RunsOf(sorted[0].keys.as<uint32_t>() + size_t(k) * sorted[0].pixels, sorted[0].count[k],
             sorted[1].Of(k), sorted[1].count[k],
             sorted[0].scratch.as<uint32_t>() + size_t(k) * sorted[0].pixels, runs[k]);
    PLRankMap result;
    ParallelForRows(ThreadCountForItems(3), 3, [&](int32_t, bool, int32_t first, int32_t last) {
      for (int32_t k = first; k <= last; ++k) KnotsOf(runs[k], result.x[k], result.y[k], step);
    });
    if (step == kPLRankMapStepLab) {
      // The values whose colours' way back magnifies the step take the knots they need.
      std::vector<ValueLimit> limits[3];
      ValueLimits(source, result, threshold, step, limits);
      ParallelForRows(ThreadCountForItems(3), 3, [&](int32_t, bool, int32_t first, int32_t last) {
        for (int32_t k = first; k <= last; ++k)
          if (!limits[k].empty()) KnotsOf(runs[k], result.x[k], result.y[k], step, limits[k]);
      });
    }
    *map = std::move(result);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

void PLBuildValueMap(PLImage& source, PLImage& output, PLRankMap* map, double step) {
  if (!map || !FloatRGBA(source) || !FloatRGBA(output) || PLSizesDiffer(&source, &output))
    PLThrow(kPLErrInvalid);
  plpix::Prepare(source, false);
  plpix::Prepare(output, false);
  try {
    PLRankMap result;
    for (int k = 0; k < 3; ++k) ValueKnotsOf(source, output, k, result.x[k], result.y[k], step);
    *map = std::move(result);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

void PLRankTopHold::Measure(PLImage& source, PLImage& reference, float threshold, float top) {
  if (!FloatRGBA(source) || !FloatRGBA(reference)) PLThrow(kPLErrInvalid);
  measured_ = false;
  plpix::Prepare(source, false);
  plpix::Prepare(reference, false);
  try {
    for (int i = 0; i < 2; ++i) {
      ChannelKeys sorted;
      SortKeys(i == 0 ? source : reference, threshold, sorted);
      keys_[i] = std::move(sorted.keys);
      pixels_[i] = sorted.pixels;
      for (int k = 0; k < 3; ++k) count_[i][k] = sorted.count[k];
    }
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  threshold_ = threshold;
  top_ = top;
  measured_ = true;
}

namespace {

// The exponent that takes a value out of the gamma space whose span's top is top: linear light's
// lies above 1.5 (the power 1 / 2.2 out), the Delinearize space's below it (2.2), none at 1.5.
float WayOutOfSpanTop(float top) {
  return top > 1.5f   ? PLGammaExponent(kPLGammaDelinearize)
         : top < 1.5f ? PLGammaExponent(kPLGammaLinearize)
                      : 1.0f;
}

// Whether a grid's value of a value the rank match sends beyond the span lies over a share of
// the rank match's off it, both out of the gamma space whose span's top is top. A grid places
// such values by its bins alone, which a gamma space's way out widens: the table's last bin maps
// flat onto its lower edge (its cumulative count is whole there), and a plate about 1.5 matched
// to itself on a small frame's grid came back with its top values 1.3 % low out of the
// Delinearize space.
bool FarOffOutOfSpace(float grid, float ranked, float top, double share) {
  const float out = WayOutOfSpanTop(top);
  const double g = PLGammaFloatValue(grid, out), r = PLGammaFloatValue(ranked, out);
  return !(std::fabs(g - r) <= share * std::fabs(r));
}

} // namespace

bool PLRankTopHold::Hold(PLImage& source, PLImage& output, bool reflected) const {
  if (!measured_) return false;
  if (!FloatRGBA(source) || !FloatRGBA(output) || PLSizesDiffer(&source, &output))
    PLThrow(kPLErrInvalid);
  plpix::Prepare(source, false);
  plpix::Prepare(output, true);
  const int64_t w = source.width;
  const int32_t rows = plpix::RowCount(source.height);
  if (rows < 1) return false;
  const int32_t bands = ThreadCountForRows(rows);
  std::vector<uint8_t> moved(size_t(bands), 0);
  ParallelForRows(bands, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = plpix::RowOf<float>(source, y);
      float* o = plpix::RowOf<float>(output, y);
      for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
        // The reflected apply's pixels of partial alpha keep the table's values (a stored
        // analysis of the iterative kind keeps its table); the plain kind's are held by their
        // value alone, so that its output stays a function of the value, which a stored
        // analysis can keep.
        if (!(threshold_ <= s[3] && (s[3] >= 1.0f || !reflected))) continue;
        if (reflected && !(o[3] > 0.0f && o[3] <= 1.0f)) continue;
        for (int k = 0; k < 3; ++k) {
          float ranked = 0.0f;
          if (!(o[k] > top_ || s[k] > top_) || !Ranked(k, s[k], &ranked)) continue;
          // The output's value lies above top, so a rank match at or below it moves the value;
          // a rank match above top moves it where the grid's value lies off it past half a
          // percent once out of the gamma space (the wider baseline's second match reads the
          // first's: each within half, the two stay within 1 %).
          if (ranked <= top_ ? o[k] > top_ : FarOffOutOfSpace(o[k], ranked, top_, 0.005)) {
            o[k] = ranked;
            moved[size_t(t)] = 1;
          }
        }
      }
    }
  });
  for (const uint8_t m : moved)
    if (m) return true;
  return false;
}

bool PLRankTopHold::Ranked(int k, float v, float* ranked) const {
  if (!(std::fabs(v) <= kPLLargestMeasuredValue)) return false;
  const uint32_t* sk = keys_[0].as<uint32_t>() + size_t(k) * pixels_[0];
  const uint32_t* rk = keys_[1].as<uint32_t>() + size_t(k) * pixels_[1];
  const uint64_t ns = count_[0][k], nr = count_[1][k];
  if (ns == 0 || nr == 0) return false;
  const auto run = std::equal_range(sk, sk + ns, PLRankKey(v));
  if (run.first == run.second) return false;
  *ranked =
      ValueOf(rk[MiddleRankPlace(uint64_t(run.first - sk), uint64_t(run.second - sk), ns, nr)]);
  return true;
}

namespace {

// How far the grid's colours that PassesLab ranks lie from the rank match's once back in RGB. A
// colour with a channel beyond the span (a sky's blue exposed up) goes back from L*a*b* as a small
// difference of large values, which magnifies a fraction of a unit of L*, a* or b* in its other
// channels, and a gamma space's way out magnifies that again: near 0 out of linear light (the
// power 1 / 2.2), near the top out of the Delinearize space (the power 2.2). A photograph matched
// in linear light to its other view exposed x2.87, whose sky went back with blue 5.8, took a red
// of 0.0124 there for the rank match's -0.00001 (0.136 for -0.005 once out), and was 0.0087 off
// the rank match on average. A channel counts where its rank match lies within the span, its miss
// the greater of the one in the space and the one out of it; the average runs over the three
// channels of every pixel the hold counts, the colours not ranked standing at no miss (within the
// span the grid's miss is its own, which the crowded-bin check judges). Past a bin of RGB's
// automatic grid (1/512) on average the match is the rank match. Photographs beside their other
// view exposed up, in the three spaces, measured up to 0.0018 where they keep the grid; those
// that missed the rank match past the plate sweep's bound, 0.0055 to 0.025 (and a few within it,
// 0.003 to 0.004, take the rank match too).
class WayBackMiss {
public:
  // top: the span's top in the gamma space (1.5 without one, above it in linear light, below it
  // in the Delinearize space); values: the counted values (three a pixel).
  WayBackMiss(float top, int64_t values)
      : wayOut_(WayOutOfSpanTop(top)),
        // Where the way out's slope p v^(p - 1) is 1: above it a power below 1 brings values
        // closer, below it a power above 1 does (negatives stay as they are).
        level_(std::pow(double(wayOut_), 1.0 / (1.0 - double(wayOut_)))), values_(values) {}
  // A ranked channel: the grid's value and the rank match's, which counts only within the span.
  void Add(float grid, float rank, bool within) {
    if (!within) {
      --values_;
      return;
    }
    double m = std::fabs(double(grid) - double(rank));
    if (wayOut_ != 1.0f && Widens(std::min(grid, rank), std::max(grid, rank)))
      m = std::max(m, std::fabs(double(PLGammaFloatValue(grid, wayOut_)) -
                                double(PLGammaFloatValue(rank, wayOut_))));
    missed_ += m;
  }
  bool Past() const { return values_ > 0 && missed_ > double(values_) / 512.0; }

private:
  // Whether the way out may move two values lo <= hi further apart than they lie (each channel of
  // a sky pays two powers only then).
  bool Widens(float lo, float hi) const {
    if (wayOut_ < 1.0f) return !(double(lo) >= level_) && hi > 0.0f;
    return !(double(hi) <= level_);
  }

  float wayOut_;
  double level_;
  int64_t values_;
  double missed_ = 0.0;
};

} // namespace

bool PLRankTopHold::PassesLab(PLImage& slab, PLImage& rlab, PLImage& lab, float threshold,
                              float top, bool sourceRedGreen) {
  if (!FloatRGBA(slab) || !FloatRGBA(lab) || PLSizesDiffer(&slab, &lab)) PLThrow(kPLErrInvalid);
  plpix::Prepare(slab, false);
  plpix::Prepare(lab, false);
  const int64_t w = lab.width, h = lab.height;
  auto beyond = [top](float v) { return v > top || v < -0.5f; };
  // Whether a colour goes back with the source's a* (slab's pixel s), not its own.
  auto keepsRedGreen = [sourceRedGreen](const float* s) {
    return sourceRedGreen && std::isfinite(s[1]);
  };
  try {
    // The colours as the way back gives them; the opaque ones that leave the span are the
    // candidates, and only where there are any are the images ranked.
    PLImage rgb(w, h, 4, kPLPixelFloat, 0);
    rgb.ThrowIfFailed();
    if (sourceRedGreen) {
      for (int64_t y = 0; y < h; ++y) {
        const float* s = plpix::RowOf<float>(slab, y);
        const float* l = plpix::RowOf<float>(lab, y);
        float* c = plpix::RowOf<float>(rgb, y);
        for (int64_t x = 0; x < w; ++x, s += 4, l += 4, c += 4) {
          std::memcpy(c, l, 4 * sizeof(float));
          if (keepsRedGreen(s)) c[1] = s[1];
        }
      }
      PLConvertLabToRGB(rgb, rgb);
    } else {
      PLConvertLabToRGB(lab, rgb);
    }
    std::vector<uint8_t> candidate(static_cast<size_t>(w * h), 0);
    bool any = false;
    int64_t counted = 0;
    for (int64_t y = 0; y < h; ++y) {
      const float* s = plpix::RowOf<float>(slab, y);
      const float* c = plpix::RowOf<float>(rgb, y);
      for (int64_t x = 0; x < w; ++x, s += 4, c += 4) {
        if (!(threshold <= s[3] && s[3] >= 1.0f)) continue;
        ++counted;
        if (!beyond(c[0]) && !beyond(c[1]) && !beyond(c[2])) continue;
        candidate[static_cast<size_t>(y * w + x)] = 1;
        any = true;
      }
    }
    if (!any) return false;
    Measure(slab, rlab, threshold, top);
    // The rank match's colours of the candidates, each gone back at its own place: a row's
    // conversion takes its pixels in lanes by their place, so each is the colour the way back of
    // the whole image gives.
    PLImage ranked(w, h, 4, kPLPixelFloat, 0);
    ranked.ThrowIfFailed();
    for (int64_t y = 0; y < h; ++y) {
      const float* s = plpix::RowOf<float>(slab, y);
      const float* l = plpix::RowOf<float>(lab, y);
      float* r = plpix::RowOf<float>(ranked, y);
      uint8_t* marked = candidate.data() + y * w;
      for (int64_t x = 0; x < w; ++x, s += 4, l += 4, r += 4) {
        std::memcpy(r, l, 4 * sizeof(float));
        if (!marked[x]) continue;
        float v[3];
        const bool kept = keepsRedGreen(s);
        if (kept) v[1] = s[1];
        if (!Ranked(0, s[0], &v[0]) || (!kept && !Ranked(1, s[1], &v[1])) ||
            !Ranked(2, s[2], &v[2])) {
          marked[x] = 0;
          continue;
        }
        std::memcpy(r, v, sizeof v);
      }
    }
    PLConvertLabToRGB(ranked, ranked);
    WayBackMiss miss(top, 3 * counted);
    for (int64_t y = 0; y < h; ++y) {
      const float* c = plpix::RowOf<float>(rgb, y);
      const float* back = plpix::RowOf<float>(ranked, y);
      for (int64_t x = 0; x < w; ++x, c += 4, back += 4) {
        if (!candidate[static_cast<size_t>(y * w + x)]) continue;
        for (int k = 0; k < 3; ++k) {
          if (beyond(c[k]) && (!beyond(back[k]) || FarOffOutOfSpace(c[k], back[k], top, 0.01)))
            return true;
          miss.Add(c[k], back[k], !beyond(back[k]));
        }
      }
    }
    return miss.Past();
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

void PLApplyRankMap(const PLRankMap& map, PLImage& source, PLImage& output, bool reflected) {
  if (!FloatRGBA(source) || !FloatRGBA(output) || PLSizesDiffer(&source, &output))
    PLThrow(kPLErrInvalid);
  plpix::Prepare(source, false);
  plpix::Prepare(output, &output != &source);
  const int64_t w = source.width;
  const KnotLines lines[3] = {{map.x[0], map.y[0]}, {map.x[1], map.y[1]}, {map.x[2], map.y[2]}};
  plpix::ForRowBands(source.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* s = plpix::RowOf<float>(source, y);
      float* o = plpix::RowOf<float>(output, y);
      for (int64_t x = 0; x < w; ++x, s += 4, o += 4) {
        float v[4] = {s[0], s[1], s[2], s[3]};
        for (int k = 0; k < 3; ++k) v[k] = lines[k].Where(s[k]);
        if (reflected) {
          if (!(v[3] > 0.0f)) {
            v[0] = v[1] = v[2] = v[3] = 0.0f;
          } else if (v[3] > 1.0f) {
            for (int k = 0; k < 3; ++k) v[k] /= v[3];
            v[3] = 1.0f;
          }
        }
        std::memcpy(o, v, sizeof v);
      }
    }
  });
}

namespace {

// The runs of tied counted values of channel k of a frame given by its levels: each value's key
// with how many of the frame's pixels hold it, in rising key order.
std::vector<std::pair<uint32_t, uint64_t>> LevelRuns(const PLImage& ramp, const uint64_t* counts,
                                                     int k, float threshold) {
  const int64_t w = ramp.width, n = w * ramp.height;
  std::vector<std::pair<uint32_t, uint64_t>> runs;
  runs.reserve(size_t(n));
  for (int64_t y = 0; y < ramp.height; ++y) {
    const float* p = plpix::RowOf<float>(ramp, y);
    const uint64_t* c = counts + k * n + y * w;
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (c[x] == 0 || !(threshold <= p[3]) || !(std::fabs(p[k]) <= kPLLargestMeasuredValue))
        continue;
      runs.emplace_back(PLRankKey(p[k]), c[x]);
    }
  }
  // A ramp of levels rising through a gamma space is in order already.
  const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(runs.begin(), runs.end(), byKey))
    std::stable_sort(runs.begin(), runs.end(), byKey);
  size_t kept = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (kept > 0 && runs[kept - 1].first == runs[i].first)
      runs[kept - 1].second += runs[i].second;
    else
      runs[kept++] = runs[i];
  }
  runs.resize(kept);
  return runs;
}

} // namespace

void PLBuildRankMapFromLevels(PLImage& sourceRamp, const uint64_t* sourceCounts,
                              PLImage& referenceRamp, const uint64_t* referenceCounts,
                              float threshold, PLRankMap* map) {
  if (!map || !sourceCounts || !referenceCounts || !FloatRGBA(sourceRamp) ||
      !FloatRGBA(referenceRamp))
    PLThrow(kPLErrInvalid);
  plpix::Prepare(sourceRamp, false);
  plpix::Prepare(referenceRamp, false);
  try {
    PLRankMap result;
    for (int k = 0; k < 3; ++k) {
      const auto s = LevelRuns(sourceRamp, sourceCounts, k, threshold);
      const auto r = LevelRuns(referenceRamp, referenceCounts, k, threshold);
      // Where each reference run ends among the sorted reference values.
      std::vector<uint64_t> ends(r.size());
      uint64_t ns = 0, nr = 0;
      for (size_t i = 0; i < r.size(); ++i) ends[i] = nr += r[i].second;
      for (const auto& run : s) ns += run.second;
      // The knots KnotsOf keeps from the sorted values themselves: each source run takes the
      // reference value at its middle rank, which lies in the first reference run ending past it.
      KnotKeeper keeper(result.x[k], result.y[k], kPLRankMapStep);
      if (ns == 0 || nr == 0) continue;
      uint64_t first = 0;
      for (const auto& [key, count] : s) {
        const uint64_t place = MiddleRankPlace(first, first + count, ns, nr);
        const size_t j = size_t(std::upper_bound(ends.begin(), ends.end(), place) - ends.begin());
        keeper.add(ValueOf(key), ValueOf(r[j].first));
        first += count;
      }
      keeper.finish();
    }
    *map = std::move(result);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}
