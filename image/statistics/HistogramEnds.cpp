// The ends of a histogram match placed by their order. Shared rules: ColourStatistics.h.
#include "HistogramEnds.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ColourStatistics.h"
#include "ColourStatsRows.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"

namespace {

// The share of a channel's counted values at each end that is placed by order.
constexpr double kEndShare = 1e-3;

// Values are selected by a key in the order of the floats (a negative zero before a positive
// one), so that which of equal values a selection keeps never depends on the rows' split.
inline uint32_t OrderKey(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float FromKey(uint32_t key) {
  const uint32_t u = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// One channel's counted values at its ends: nLow and nHigh a thousandth of the count, lows the
// nLow + 1 smallest ascending (the last is the low end), highs the nHigh + 1 largest ascending (the
// first is the high end).
struct ChannelEnds {
  int64_t count = 0, nLow = 0, nHigh = 0;
  const float* lows = nullptr;
  const float* highs = nullptr;
  float lowest() const { return lows[0]; }
  float low() const { return lows[nLow]; }
  float high() const { return highs[0]; }
  float highest() const { return highs[nHigh]; }
  const float* lowsEnd() const { return lows + nLow + 1; }
  const float* highsEnd() const { return highs + nHigh + 1; }
};

// An image's ends.
struct Ends {
  ChannelEnds channel[3];
};

// A thousandth of each channel's count at both ends.
void ThousandthEnds(Ends& ends) {
  for (ChannelEnds& e : ends.channel)
    e.nLow = e.nHigh = static_cast<int64_t>(kEndShare * static_cast<double>(e.count));
}

// The keys of one channel that bands of an image, measured side by side, hold at keep values
// each: no value beyond them can be among the keep outermost of the image.
struct SharedBounds {
  std::atomic<uint32_t> low{UINT32_MAX}, high{0};
};

// The keep smallest and keep largest values of a band's stream by their keys, and the count of
// the values measured, each side in room for twice keep keys. A value enters a side while it is
// below (above) every value that side would drop, and every value another band's side would drop:
// a side that fills keeps its keep outermost, which costs a constant per value whatever the order
// of the stream. Most values lie between the bounds and cost two comparisons; so do values that
// are not measured (not numbers, or beyond kPLLargestMeasuredValue), which are then left out.
class StreamEnds {
public:
  StreamEnds(uint32_t* low, uint32_t* high, size_t keep, SharedBounds* shared)
      : low_(low), high_(high), keep_(keep), shared_(shared) {}
  // One value of a pixel that counts.
  void Add(float v) {
    if (v > lowBound_ && v < highBound_) {
      ++count_;
      return;
    }
    AddOutside(v);
  }
  int64_t count() const { return count_; }
  const uint32_t* low() const { return low_; }
  const uint32_t* high() const { return high_; }
  size_t lowSize() const { return lowSize_; }
  size_t highSize() const { return highSize_; }
  float lowBound() const { return lowBound_; }
  float highBound() const { return highBound_; }
  // Drops what the bands' bounds as they stand leave out, so that the bands' sides join small.
  void Prune() {
    const uint32_t low = shared_->low.load(std::memory_order_relaxed);
    const uint32_t high = shared_->high.load(std::memory_order_relaxed);
    lowSize_ = static_cast<size_t>(
        std::remove_if(low_, low_ + lowSize_, [low](uint32_t k) { return k > low; }) - low_);
    highSize_ = static_cast<size_t>(
        std::remove_if(high_, high_ + highSize_, [high](uint32_t k) { return k < high; }) - high_);
  }

private:
  // Out of line: the values that reach it are few, and the pixel loop stays small.
  [[gnu::noinline]] void AddOutside(float v) {
    if (!(std::fabs(v) <= kPLLargestMeasuredValue)) return;
    ++count_;
    Narrow(shared_->low.load(std::memory_order_relaxed),
           shared_->high.load(std::memory_order_relaxed));
    const uint32_t key = OrderKey(v);
    if (key < lowKey_) {
      low_[lowSize_++] = key;
      if (lowSize_ == 2 * keep_) {
        std::nth_element(low_, low_ + (keep_ - 1), low_ + lowSize_);
        lowSize_ = keep_;
        const uint32_t bound = low_[keep_ - 1];
        uint32_t seen = shared_->low.load(std::memory_order_relaxed);
        while (bound < seen &&
               !shared_->low.compare_exchange_weak(seen, bound, std::memory_order_relaxed)) {
        }
        Narrow(bound, highKey_);
      }
    }
    if (key > highKey_) {
      high_[highSize_++] = key;
      if (highSize_ == 2 * keep_) {
        std::nth_element(high_, high_ + (keep_ - 1), high_ + highSize_,
                         [](uint32_t a, uint32_t b) { return a > b; });
        highSize_ = keep_;
        const uint32_t bound = high_[keep_ - 1];
        uint32_t seen = shared_->high.load(std::memory_order_relaxed);
        while (bound > seen &&
               !shared_->high.compare_exchange_weak(seen, bound, std::memory_order_relaxed)) {
        }
        Narrow(lowKey_, bound);
      }
    }
  }
  void Narrow(uint32_t low, uint32_t high) {
    if (low < lowKey_) {
      lowKey_ = low;
      lowBound_ = FromKey(low);
    }
    if (high > highKey_) {
      highKey_ = high;
      highBound_ = FromKey(high);
    }
  }

  uint32_t* low_;
  uint32_t* high_;
  size_t lowSize_ = 0, highSize_ = 0;
  size_t keep_;
  SharedBounds* shared_;
  int64_t count_ = 0;
  // Keys below lowKey_ (above highKey_) enter; lowBound_ and highBound_ are their values, and a
  // value strictly between them enters neither side (a zero of the other sign than a bound at
  // zero is tested by its key).
  uint32_t lowKey_ = UINT32_MAX, highKey_ = 0;
  float lowBound_ = INFINITY, highBound_ = -INFINITY;
};

// The four values of a pixel against bounds per channel: whether all lie strictly between them
// (Strictly) or within them (Within). A value that is not a number lies in no bounds.
struct PixelBounds {
#if defined(__SSE2__)
  __m128 low, high;
  PixelBounds(const float (&l)[4], const float (&h)[4])
      : low(_mm_loadu_ps(l)), high(_mm_loadu_ps(h)) {}
  bool Strictly(const float* p) const {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(v, low), _mm_cmplt_ps(v, high))) == 0xf;
  }
  bool Within(const float* p) const {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(v, low), _mm_cmple_ps(v, high))) == 0xf;
  }
  // The same of two pixels side by side.
  bool Strictly2(const float* p) const {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return _mm_movemask_ps(_mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(a, low), _mm_cmplt_ps(a, high)),
                                      _mm_and_ps(_mm_cmpgt_ps(b, low), _mm_cmplt_ps(b, high)))) ==
           0xf;
  }
  bool Within2(const float* p) const {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return _mm_movemask_ps(_mm_and_ps(_mm_and_ps(_mm_cmpge_ps(a, low), _mm_cmple_ps(a, high)),
                                      _mm_and_ps(_mm_cmpge_ps(b, low), _mm_cmple_ps(b, high)))) ==
           0xf;
  }
#else
  float low[4], high[4];
  PixelBounds(const float (&l)[4], const float (&h)[4])
      : low{l[0], l[1], l[2], l[3]}, high{h[0], h[1], h[2], h[3]} {}
  bool Strictly(const float* p) const {
    bool in = true;
    for (int k = 0; k < 4; ++k) in = in && p[k] > low[k] && p[k] < high[k];
    return in;
  }
  bool Within(const float* p) const {
    bool in = true;
    for (int k = 0; k < 4; ++k) in = in && p[k] >= low[k] && p[k] <= high[k];
    return in;
  }
  bool Strictly2(const float* p) const { return Strictly(p) && Strictly(p + 4); }
  bool Within2(const float* p) const { return Within(p) && Within(p + 4); }
#endif
};

// The pixels of an image whose counted values stand for its ends: this many, drawn at places
// spread at random over it by a fixed sequence (so that its ends' values, however concentrated,
// are met at their share), or every pixel of a smaller image.
constexpr uint64_t kSamplePixels = uint64_t(1) << 12;

// How the ends of an image are measured. Each channel's side must yield its keep outermost
// values (a thousandth of the image's pixels, and one). First road: a sample estimates, per
// channel, values about three times that share in from each end, and one pass over the image
// gathers every value beyond them and counts those at them (room for twelve times keep, and a
// few, per channel's side, [channel][side]); the ends are exact whenever each side has what it
// needs. Second road, where the sample misjudged: one pass in bands, each keeping its own
// outermost values (room for twice keep per band, channel and side, [channel][side][band]). The
// scratch: the larger of the first road's room and the sample, then the ends' values (keep per
// channel's side).
struct Layout {
  int32_t rows = 0, chunks = 0;
  int64_t width = 0;
  size_t keep = 0;
  uint64_t capacity = 0, gatherWords = 0, valueWords = 0, words = 0;
  uint64_t pixels() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(rows); }
  uint64_t samplePixels() const { return std::min(pixels(), kSamplePixels); }
  uint64_t sampleWords() const { return 3 * samplePixels(); }
  uint64_t streamRoom() const { return 2 * static_cast<uint64_t>(keep); }
  uint64_t streamWords() const { return 6 * static_cast<uint64_t>(chunks) * streamRoom(); }
};

Layout LayoutOf(const PLImage& image) {
  Layout l;
  l.rows = plpix::RowCount(image.height);
  l.width = image.width;
  if (l.rows < 1 || l.width < 1) return l;
  const double pixels = static_cast<double>(l.width) * static_cast<double>(l.rows);
  l.keep = static_cast<size_t>(kEndShare * pixels) + 1;
  l.chunks = ThreadCountForRows(l.rows);
  l.capacity = 12 * static_cast<uint64_t>(l.keep) + 256;
  l.gatherWords = std::max(6 * l.capacity, l.sampleWords());
  l.valueWords = 6 * static_cast<uint64_t>(l.keep);
  l.words = l.gatherWords + l.valueWords;
  return l;
}

// The keys gathered at each side of each channel (all that can be among its outermost n + 1:
// count at keys) and where its values go.
struct Gathered {
  uint32_t* keys = nullptr;
  size_t count = 0;
  float* values = nullptr;
};

// Each channel's ends from its sides' gathered keys ([channel][side], channels of no count left
// unset): its nLow + 1 smallest and nHigh + 1 largest values, the six sides chosen side by side.
void SelectEnds(Ends& ends, const Gathered (&sides)[6]) {
  ParallelForRows(ThreadCountForItems(6), 6, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int32_t i = first; i <= last; ++i) {
      ChannelEnds& e = ends.channel[i / 2];
      if (!e.count) continue;
      const Gathered& g = sides[i];
      const auto n = static_cast<std::ptrdiff_t>(i % 2 == 0 ? e.nLow : e.nHigh);
      uint32_t* const begin = g.keys;
      uint32_t* const end = g.keys + g.count;
      if (i % 2 == 0) {
        std::nth_element(begin, begin + n, end);
        std::sort(begin, begin + n);
        for (std::ptrdiff_t j = 0; j <= n; ++j) g.values[j] = FromKey(begin[j]);
        e.lows = g.values;
      } else {
        std::nth_element(begin, end - 1 - n, end);
        std::sort(end - n, end);
        for (std::ptrdiff_t j = 0; j <= n; ++j) g.values[j] = FromKey(*(end - 1 - n + j));
        e.highs = g.values;
      }
    }
  });
}

// Where the pixels beyond an image's ends can lie, per chunk of rows: the index along the rows
// (y x width + x) of every pixel with a colour value beyond the sample's estimates, or none where
// a chunk met more of them than is worth keeping (the placement then visits every pixel).
// The places stand in one block of working memory, a stretch of stride places a chunk: growing
// lists took fresh pages from the C library at every frame.
struct Positions {
  QVWorkingBlock block;
  uint64_t stride = 0;
  std::vector<uint64_t> counts;
  bool kept = false;
  const int64_t* chunk(size_t c) const { return block.as<int64_t>() + c * stride; }
};

// The sample's estimates of an image's ends, as keys per channel: the values below low (above
// high) are gathered, and those at it counted; and of its core (PLSampleCores).
struct Estimates {
  uint32_t low[3], high[3];
  float coreLow[3] = {INFINITY, INFINITY, INFINITY};
  float coreHigh[3] = {-INFINITY, -INFINITY, -INFINITY};
};

// The estimates from the sample's pixels, drawn at places spread at random over the image by a
// fixed sequence (every pixel of a smaller image), their keys sorted in the scratch's first
// words: false where a channel's sample holds no measured value.
bool SampleEstimates(const PLImage& image, float threshold, const Layout& layout, uint32_t* keys,
                     Estimates& e) {
  const int64_t w = layout.width;
  uint32_t* sample[3];
  const uint64_t perChannel = layout.sampleWords() / 3;
  size_t m[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) sample[k] = keys + k * perChannel;
  const uint64_t pixels = layout.pixels(), drawn = layout.samplePixels();
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (uint64_t i = 0; i < drawn; ++i) {
    uint64_t at = i;
    if (drawn < pixels) {
      // splitmix64
      state += 0x9e3779b97f4a7c15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      at = (z ^ (z >> 31)) % pixels;
    }
    const float* p = plstats::FloatRow(image, static_cast<int64_t>(at / static_cast<uint64_t>(w))) +
                     4 * (at % static_cast<uint64_t>(w));
    if (!(threshold <= p[3])) continue;
    for (int k = 0; k < 3; ++k)
      if (std::fabs(p[k]) <= kPLLargestMeasuredValue) sample[k][m[k]++] = OrderKey(p[k]);
  }
  for (int k = 0; k < 3; ++k) {
    if (!m[k]) return false;
    // Three times the share the ends take, and a few values more against a small sample's
    // chance: a draw puts the estimate within the outermost thousandth far less often than
    // once in a million.
    const size_t at = std::min(m[k] - 1, static_cast<size_t>(3 * kEndShare * m[k]) + 8);
    std::nth_element(sample[k], sample[k] + at, sample[k] + m[k]);
    e.low[k] = sample[k][at];
    std::nth_element(sample[k], sample[k] + (m[k] - 1 - at), sample[k] + m[k]);
    e.high[k] = sample[k][m[k] - 1 - at];
    // The core stands clear of up to two fifths of the values at either end, however far out
    // those lie.
    const size_t fifths = (2 * m[k]) / 5;
    std::nth_element(sample[k], sample[k] + fifths, sample[k] + m[k]);
    e.coreLow[k] = FromKey(sample[k][fifths]);
    std::nth_element(sample[k], sample[k] + (m[k] - 1 - fifths), sample[k] + m[k]);
    e.coreHigh[k] = FromKey(sample[k][m[k] - 1 - fifths]);
  }
  return true;
}

// Room in the positions' block for each chunk's places: a sixteenth of its pixels and a few
// (frames with wide areas of one extreme value, such as transparent black, visit every pixel
// instead).
void ReservePositions(const Layout& layout, Positions& positions) {
  const uint64_t chunks = static_cast<uint64_t>(layout.chunks);
  const uint64_t chunkRows = (static_cast<uint64_t>(layout.rows) + chunks - 1) / chunks;
  positions.stride = chunkRows * static_cast<uint64_t>(layout.width) / 16 + 64;
  positions.block = QVWorkingBlock(QVMemCheckedSize(chunks * positions.stride, sizeof(int64_t)));
  positions.counts.assign(static_cast<size_t>(chunks), 0);
  positions.kept = true;
}

// What the gathering pass counts beside the keys it gathers: per chunk, the pixels that count,
// per channel those of them whose value is not measured, per side the values at its estimate,
// and whether the chunk met more places than are worth keeping; per side, the keys gathered
// (more than its room holds where the estimate misjudged).
struct GatherTallies {
  explicit GatherTallies(int32_t chunks)
      : counted(static_cast<size_t>(chunks), 0), unmeasured(static_cast<size_t>(chunks) * 3, 0),
        atEstimate(static_cast<size_t>(chunks) * 6, 0), overflowed(static_cast<size_t>(chunks), 0) {
    for (auto& g : gathered) g.store(0, std::memory_order_relaxed);
  }
  std::vector<int64_t> counted, unmeasured;
  std::vector<uint64_t> atEstimate;
  std::vector<uint8_t> overflowed;
  std::atomic<uint64_t> gathered[6];
};

// A chunk's gathered keys, staged per side ([channel][side]) and moved to the side's room of
// capacity keys a batch at a time, so that the chunks rarely meet on the rooms' counts and lines.
class StagedKeys {
public:
  StagedKeys(uint32_t* keys, uint64_t capacity, std::atomic<uint64_t>* gathered)
      : keys_(keys), capacity_(capacity), gathered_(gathered) {}
  void Add(int side, uint32_t key) {
    staged_[side][count_[side]++] = key;
    if (count_[side] == kBatch) Flush(side);
  }
  void FlushAll() {
    for (int side = 0; side < 6; ++side)
      if (count_[side]) Flush(side);
  }

private:
  static constexpr uint64_t kBatch = 256;
  // Keys beyond a room's capacity are counted, not kept.
  void Flush(int side) {
    const uint64_t n = count_[side];
    const uint64_t at = gathered_[side].fetch_add(n, std::memory_order_relaxed);
    if (at < capacity_)
      std::memcpy(keys_ + side * capacity_ + at, staged_[side],
                  std::min(n, capacity_ - at) * sizeof(uint32_t));
    count_[side] = 0;
  }

  uint32_t* keys_;
  uint64_t capacity_;
  std::atomic<uint64_t>* gathered_;
  uint32_t staged_[6][kBatch];
  uint64_t count_[6] = {0, 0, 0, 0, 0, 0};
};

// The gathering pass, the chunks of rows side by side: every counted value beyond its side's
// estimate into the side's room, the tallies, and with positions the places of the pixels whose
// colour lies beyond the estimates. One kernel loop: most pixels lie between every estimate and
// cost one test a pair.
void GatherBeyondEstimates(const PLImage& image, float threshold, const Layout& layout,
                           const Estimates& e, uint32_t* keys, Positions* positions,
                           GatherTallies& tallies) {
  const int64_t w = layout.width;
  const float l[4] = {FromKey(e.low[0]), FromKey(e.low[1]), FromKey(e.low[2]),
                      std::nextafter(threshold, -INFINITY)};
  const float h[4] = {FromKey(e.high[0]), FromKey(e.high[1]), FromKey(e.high[2]), INFINITY};
  const PixelBounds between(l, h);
  // The colour alone between the estimates, whatever the alpha.
  const float lc[4] = {l[0], l[1], l[2], -INFINITY};
  const float hc[4] = {h[0], h[1], h[2], INFINITY};
  const PixelBounds colourBetween(lc, hc);
  ParallelForRows(
      layout.chunks, layout.rows, [&, w](int32_t chunk, bool, int32_t first, int32_t last) {
        int64_t pixels = 0, missing[3] = {0, 0, 0};
        uint64_t ties[6] = {0, 0, 0, 0, 0, 0};
        StagedKeys staged(keys, layout.capacity, tallies.gathered);
        int64_t* places = positions ? positions->block.as<int64_t>() +
                                          static_cast<uint64_t>(chunk) * positions->stride
                                    : nullptr;
        uint64_t placed = 0;
        const uint64_t mostPlaces =
            std::min((static_cast<uint64_t>(last - first + 1) * static_cast<uint64_t>(w)) / 16 + 64,
                     positions ? positions->stride : 0);
        for (int32_t y = first; y <= last; ++y) {
          const float* p = plstats::FloatRow(image, y);
          for (int64_t x = 0; x < w;) {
            if (x + 1 < w && between.Strictly2(p)) {
              pixels += 2;
              x += 2, p += 8;
              continue;
            }
            if (places && !between.Strictly(p) && !colourBetween.Strictly(p)) {
              if (placed < mostPlaces) {
                places[placed++] = static_cast<int64_t>(y) * w + x;
              } else {
                tallies.overflowed[static_cast<size_t>(chunk)] = 1;
                places = nullptr;
              }
            }
            if (between.Strictly(p)) {
              ++pixels;
            } else if (threshold <= p[3]) {
              ++pixels;
              for (int k = 0; k < 3; ++k) {
                if (!(std::fabs(p[k]) <= kPLLargestMeasuredValue)) {
                  ++missing[k];
                  continue;
                }
                const uint32_t key = OrderKey(p[k]);
                if (key < e.low[k])
                  staged.Add(2 * k, key);
                else if (key == e.low[k])
                  ++ties[2 * k];
                if (key > e.high[k])
                  staged.Add(2 * k + 1, key);
                else if (key == e.high[k])
                  ++ties[2 * k + 1];
              }
            }
            ++x, p += 4;
          }
        }
        staged.FlushAll();
        if (positions) positions->counts[static_cast<size_t>(chunk)] = placed;
        tallies.counted[static_cast<size_t>(chunk)] = pixels;
        for (int k = 0; k < 3; ++k)
          tallies.unmeasured[static_cast<size_t>(chunk) * 3 + k] = missing[k];
        for (int i = 0; i < 6; ++i)
          tallies.atEstimate[static_cast<size_t>(chunk) * 6 + i] = ties[i];
      });
}

// Each channel's ends from the keys gathered: false where a side's room overflowed, or holds
// fewer keys than its ends need with the values at its estimate (the sample misjudged it).
bool EndsFromGathered(const Layout& layout, const Estimates& e, uint32_t* keys,
                      const GatherTallies& tallies, Ends& ends) {
  const uint64_t capacity = layout.capacity;
  const int32_t chunks = layout.chunks;
  int64_t pixels = 0;
  for (int64_t c : tallies.counted) pixels += c;
  float* const values = reinterpret_cast<float*>(keys + layout.gatherWords);
  Gathered sides[6];
  for (int k = 0; k < 3; ++k) {
    ChannelEnds& ch = ends.channel[k];
    ch.count = pixels;
    for (int32_t c = 0; c < chunks; ++c)
      ch.count -= tallies.unmeasured[static_cast<size_t>(c) * 3 + k];
    if (!ch.count) continue;
    const uint64_t need = static_cast<uint64_t>(kEndShare * static_cast<double>(ch.count)) + 1;
    for (int high = 0; high < 2; ++high) {
      const int i = 2 * k + high;
      uint64_t count = tallies.gathered[i].load(std::memory_order_relaxed), ties = 0;
      for (int32_t c = 0; c < chunks; ++c)
        ties += tallies.atEstimate[static_cast<size_t>(c) * 6 + i];
      if (count > capacity || count + ties < need) return false;
      // Short of its need beyond the estimate, a side takes the rest from the values at it.
      uint32_t* const gatheredKeys = keys + i * capacity;
      for (; count < need; ++count) gatheredKeys[count] = high ? e.high[k] : e.low[k];
      sides[i] = {gatheredKeys, static_cast<size_t>(count), values + i * layout.keep};
    }
  }
  ThousandthEnds(ends);
  SelectEnds(ends, sides);
  return true;
}

// The first road, from the sample's estimates: false where the sample misjudged a side, the ends
// then unset. With positions, notes where pixels beyond the ends can lie (a value beyond the ends
// lies beyond the estimates).
bool GatherEnds(const PLImage& image, float threshold, const Layout& layout, const Estimates& e,
                uint32_t* keys, Ends& ends, Positions* positions) {
  if (positions) ReservePositions(layout, *positions);
  GatherTallies tallies(layout.chunks);
  GatherBeyondEstimates(image, threshold, layout, e, keys, positions, tallies);
  if (positions)
    for (uint8_t o : tallies.overflowed) positions->kept = positions->kept && !o;
  return EndsFromGathered(layout, e, keys, tallies, ends);
}

// The second road (see Layout), in scratch of the layout's streamWords, the ends' values at
// values.
void StreamEndsInBands(const PLImage& image, float threshold, const Layout& layout, uint32_t* keys,
                       float* values, Ends& ends) {
  const int64_t w = layout.width;
  const size_t keep = layout.keep;
  const int32_t chunks = layout.chunks;
  const uint64_t room = layout.streamRoom();
  auto side = [&](int k, int high, int32_t chunk) {
    return keys + ((static_cast<uint64_t>(k) * 2 + static_cast<uint64_t>(high)) *
                       static_cast<uint64_t>(chunks) +
                   static_cast<uint64_t>(chunk)) *
                      room;
  };
  SharedBounds shared[3];
  std::vector<StreamEnds> streams;
  streams.reserve(static_cast<size_t>(chunks) * 3);
  for (int32_t c = 0; c < chunks; ++c)
    for (int k = 0; k < 3; ++k)
      streams.emplace_back(side(k, 0, c), side(k, 1, c), keep, &shared[k]);
  // Per chunk, the pixels that count whose three values lay between every side's bounds.
  std::vector<int64_t> inside(static_cast<size_t>(chunks), 0);
  ParallelForRows(chunks, layout.rows, [&, w](int32_t chunk, bool, int32_t first, int32_t last) {
    StreamEnds* s = streams.data() + static_cast<size_t>(chunk) * 3;
    // A pixel that counts, its three values between every side's bounds: alpha above the
    // float below the threshold.
    const float alphaAbove = std::nextafter(threshold, -INFINITY);
    auto bounds = [s, alphaAbove] {
      const float l[4] = {s[0].lowBound(), s[1].lowBound(), s[2].lowBound(), alphaAbove};
      const float h[4] = {s[0].highBound(), s[1].highBound(), s[2].highBound(), INFINITY};
      return PixelBounds(l, h);
    };
    PixelBounds b = bounds();
    int64_t between = 0;
    for (int32_t y = first; y <= last; ++y) {
      const float* p = plstats::FloatRow(image, y);
      for (int64_t x = 0; x < w;) {
        if (x + 1 < w && b.Strictly2(p)) {
          between += 2;
          x += 2, p += 8;
          continue;
        }
        if (b.Strictly(p)) {
          ++between;
        } else if (threshold <= p[3]) {
          for (int k = 0; k < 3; ++k) s[k].Add(p[k]);
          b = bounds();
        }
        ++x, p += 4;
      }
    }
    inside[static_cast<size_t>(chunk)] = between;
    for (int k = 0; k < 3; ++k) s[k].Prune();
  });
  Gathered sides[6];
  for (int k = 0; k < 3; ++k) {
    ChannelEnds& e = ends.channel[k];
    // Each side's keys of every band moved together at the start of that side's room.
    uint32_t* const lows = side(k, 0, 0);
    uint32_t* const highs = side(k, 1, 0);
    size_t lowCount = 0, highCount = 0;
    e.count = 0;
    for (int32_t c = 0; c < chunks; ++c) {
      const StreamEnds& s = streams[static_cast<size_t>(c) * 3 + k];
      e.count += s.count() + inside[static_cast<size_t>(c)];
      std::memmove(lows + lowCount, s.low(), s.lowSize() * sizeof(uint32_t));
      std::memmove(highs + highCount, s.high(), s.highSize() * sizeof(uint32_t));
      lowCount += s.lowSize();
      highCount += s.highSize();
    }
    sides[2 * k] = {lows, lowCount, values + 2 * k * keep};
    sides[2 * k + 1] = {highs, highCount, values + (2 * k + 1) * keep};
  }
  ThousandthEnds(ends);
  SelectEnds(ends, sides);
}

// The ends of each channel of an image (see Layout), in scratch of the layout's words; the
// ends' values stay in the scratch.
Ends MeasureEnds(const PLImage& image, float threshold, const Layout& layout, uint32_t* keys,
                 PLHistogramEndsRoad road, Positions* positions = nullptr) {
  Ends ends;
  if (!layout.words) return ends;
  Estimates e;
  const bool sampled = SampleEstimates(image, threshold, layout, keys, e);
  if (road == PLHistogramEndsRoad::kSampled && sampled &&
      GatherEnds(image, threshold, layout, e, keys, ends, positions))
    return ends;
  ends = Ends();
  if (positions) *positions = Positions();
  QVWorkingBlock room(QVMemCheckedSize(layout.streamWords(), sizeof(uint32_t)));
  StreamEndsInBands(image, threshold, layout, room.as<uint32_t>(),
                    reinterpret_cast<float*>(keys + layout.gatherWords), ends);
  return ends;
}

// Ranks are counted in halves, so that a run of tied source values stands at its middle rank:
// where its first rank went, a run of tied maxima (a clipped highlight, a level of an integer
// frame) went to the reference's very extreme, however few values stood there. A run that takes
// in the source's end lies partly within the ends, where it is not counted: it stands at its
// first rank, which the values beyond the ends do not reach.

// The rank in halves from the low end of the run of source lows starting at first: twice the
// count of values below it, and its length less one.
int64_t LowHalves(const ChannelEnds& s, const float* first) {
  const float* past = std::upper_bound(first, s.lowsEnd(), *first);
  const int64_t below = first - s.lows;
  return past == s.lowsEnd() ? 2 * below : 2 * below + (past - first - 1);
}

// The rank in halves from the high end of the run of source highs ending before past.
int64_t HighHalves(const ChannelEnds& s, const float* past) {
  const float* first = std::lower_bound(s.highs, past, *(past - 1));
  const int64_t above = s.highsEnd() - past;
  return first == s.highs ? 2 * above : 2 * above + (past - first - 1);
}

// The reference's value whose rank from its low (high) end stands for the source's rank in
// halves.
float LowAtRank(int64_t halves, const ChannelEnds& s, const ChannelEnds& r) {
  return r.lows[std::min(halves * r.count / (2 * s.count), r.nLow)];
}
float HighAtRank(int64_t halves, const ChannelEnds& s, const ChannelEnds& r) {
  return r.highs[r.nHigh - std::min(halves * r.count / (2 * s.count), r.nHigh)];
}

// Between two source values xa < xb that go to ya and yb, p goes in proportion.
float Between(float p, float xa, float xb, float ya, float yb) {
  const double t = (static_cast<double>(p) - xa) / (static_cast<double>(xb) - xa);
  return static_cast<float>(ya + t * (static_cast<double>(yb) - ya));
}

// Where a source value p beyond the source's ends goes (see PLPlaceHistogramEnds): true with the
// value in *v; false within the ends, where the match's value stays. A value that no counted one
// equals (a pixel that does not count) lies between two counted ones and goes in proportion
// between where they go.
bool Placed(float p, const ChannelEnds& s, const ChannelEnds& r, float* v) {
  if (p < s.low()) {
    if (p < s.lowest()) {
      *v = static_cast<float>(static_cast<double>(r.lowest()) +
                              (static_cast<double>(p) - s.lowest()));
      return true;
    }
    // The first counted value at or above p, and the run of the value under it.
    const float* at = std::lower_bound(s.lows, s.lowsEnd(), p);
    const float y = LowAtRank(LowHalves(s, at), s, r);
    if (*at == p) {
      *v = y;
    } else {
      const float under = *(at - 1);
      const float* run = std::lower_bound(s.lows, at, under);
      *v = Between(p, under, *at, LowAtRank(LowHalves(s, run), s, r), y);
    }
    return true;
  }
  if (p > s.high()) {
    if (p > s.highest()) {
      *v = static_cast<float>(static_cast<double>(r.highest()) +
                              (static_cast<double>(p) - s.highest()));
      return true;
    }
    // The first counted value above p, and past the run of the value over it.
    const float* over = std::upper_bound(s.highs, s.highsEnd(), p);
    const float y = HighAtRank(HighHalves(s, over), s, r);
    if (*(over - 1) == p) {
      *v = y;
    } else {
      const float* past = std::upper_bound(over, s.highsEnd(), *over);
      *v = Between(p, *(over - 1), *over, y, HighAtRank(HighHalves(s, past), s, r));
    }
    return true;
  }
  return false;
}

// Where a source value p beyond the source's ends goes after a match; the match's value m stays
// where p lies within them. reflected: the reflected apply's blend, which cleared a pixel whose
// alpha is not above 0 and divided the colour of one whose alpha is above 1 by it (scale).
inline float PlacedOr(float p, float m, const ChannelEnds& s, const ChannelEnds& r, float scale) {
  float v;
  return Placed(p, s, r, &v) ? v / scale : m;
}

// The placement of one row of w pixels (p the source's, o the output's) by the source's ends s
// and the reference's r; low and high the source's ends per channel, an empty range where nothing
// is placed.
void PlaceEndsRow(const Ends& s, const Ends& r, const float (&low)[3], const float (&high)[3],
                  const float* p, float* o, int64_t w, bool reflected) {
  const float lows[4] = {low[0], low[1], low[2], -INFINITY};
  const float highs[4] = {high[0], high[1], high[2], INFINITY};
  const PixelBounds within(lows, highs);
  for (int64_t x = 0; x < w; ++x, p += 4, o += 4) {
    if (x + 1 < w && within.Within2(p)) {
      ++x, p += 4, o += 4;
      continue;
    }
    if (within.Within(p)) continue;
    float scale = 1.0f;
    if (reflected) {
      if (!(p[3] > 0.0f)) continue;
      if (p[3] > 1.0f) scale = p[3];
    }
    for (int k = 0; k < 3; ++k)
      if (p[k] < low[k] || p[k] > high[k])
        o[k] = PlacedOr(p[k], o[k], s.channel[k], r.channel[k], scale);
  }
}

// The ends of the frame a level image stands for, from its counts: per channel the ramp's
// counted levels in the order of their keys, each standing for its count of values. block
// receives the order and each channel's lows and highs (from the working memory: lists of the
// C library's heap took fresh pages at every frame).
Ends LevelEnds(const PLImage& ramp, const uint64_t* counts, float threshold,
               QVWorkingBlock& block) {
  Ends ends;
  const int64_t n = ramp.width * ramp.height;
  auto counted = [&](int k, int64_t i, const float*& p) {
    p = plstats::FloatRow(ramp, i / ramp.width) + 4 * (i % ramp.width);
    return counts[k * n + i] != 0 && threshold <= p[3] &&
           std::fabs(p[k]) <= kPLLargestMeasuredValue;
  };
  // Each channel's count first, so that one block holds the order and every end's values.
  uint64_t valueCount = 0;
  for (int k = 0; k < 3; ++k) {
    ChannelEnds& e = ends.channel[k];
    const float* p;
    for (int64_t i = 0; i < n; ++i)
      if (counted(k, i, p)) e.count += static_cast<int64_t>(counts[k * n + i]);
    if (!e.count) continue;
    e.nLow = e.nHigh = static_cast<int64_t>(kEndShare * static_cast<double>(e.count));
    valueCount += 2 * (static_cast<uint64_t>(e.nLow) + 1);
  }
  if (!valueCount) return ends;
  struct Level {
    uint32_t key;
    uint64_t count;
  };
  // The values' count follows the pixels counted (alpha): a size in steps finds the last frame's
  // stretch.
  const uint64_t bytes = QVMemCheckedSize(static_cast<uint64_t>(n), sizeof(Level)) +
                         QVMemCheckedSize(valueCount, sizeof(float));
  block = QVWorkingBlock(QVVaryingBlockSize(bytes));
  Level* const order = block.as<Level>();
  float* values = reinterpret_cast<float*>(order + n);
  for (int k = 0; k < 3; ++k) {
    ChannelEnds& e = ends.channel[k];
    if (!e.count) continue;
    size_t m = 0;
    const float* p;
    for (int64_t i = 0; i < n; ++i)
      if (counted(k, i, p)) order[m++] = {OrderKey(p[k]), counts[k * n + i]};
    // A ramp's counted levels mostly come in the order of their values already.
    const auto byKey = [](const Level& a, const Level& b) { return a.key < b.key; };
    if (!std::is_sorted(order, order + m, byKey)) std::sort(order, order + m, byKey);
    const uint64_t need = static_cast<uint64_t>(e.nLow) + 1;
    float* const lows = values;
    float* const highs = values + need;
    values += 2 * need;
    uint64_t filled = 0;
    for (const Level* it = order; filled < need; ++it)
      for (uint64_t c = std::min(it->count, need - filled); c > 0; --c)
        lows[filled++] = FromKey(it->key);
    // The highs in ascending order, the outermost last.
    filled = 0;
    for (const Level* it = order + m; filled < need;) {
      --it;
      for (uint64_t c = std::min(it->count, need - filled); c > 0; --c)
        highs[need - 1 - filled++] = FromKey(it->key);
    }
    e.lows = lows;
    e.highs = highs;
  }
  return ends;
}

} // namespace

struct PLHistogramEnds::State {
  // The ends' values stay in the scratch until they are placed. Within a render it comes from
  // the render's working memory, where the next frame finds its pages again.
  QVWorkingBlock scratch;
  Ends s, r;
  // Per channel the source's ends, or an empty range where nothing is placed.
  float low[3] = {-INFINITY, -INFINITY, -INFINITY};
  float high[3] = {INFINITY, INFINITY, INFINITY};
  bool any = false;
  // Where the source's pixels beyond its ends can lie.
  Positions positions;

  // The source's ends where both images count values of a channel.
  void Settle() {
    for (int k = 0; k < 3; ++k) {
      if (!s.channel[k].count || !r.channel[k].count) continue;
      low[k] = s.channel[k].low();
      high[k] = s.channel[k].high();
      any = true;
    }
  }
};

PLHistogramEnds::PLHistogramEnds() = default;
PLHistogramEnds::~PLHistogramEnds() = default;

void PLHistogramEnds::Measure(PLImage& source, PLImage& reference, float threshold,
                              PLHistogramEndsRoad road) {
  state_.reset();
  PLImage& in = plstats::ReadableRGBA(&source);
  PLImage& ref = plstats::ReadableRGBA(&reference);
  const Layout sourceLayout = LayoutOf(in), referenceLayout = LayoutOf(ref);
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
    state->scratch = QVWorkingBlock(
        QVMemCheckedSize(sourceLayout.words + referenceLayout.words, sizeof(uint32_t)));
    uint32_t* const words = state->scratch.as<uint32_t>();
    state->s = MeasureEnds(in, threshold, sourceLayout, words, road, &state->positions);
    state->r = MeasureEnds(ref, threshold, referenceLayout, words + sourceLayout.words, road);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  state->Settle();
  state_ = std::move(state);
}

bool PLHistogramEnds::Places() const { return state_ && state_->any; }

bool PLHistogramEnds::Bulk(float* low, float* high) const {
  if (!state_) return false;
  float l = INFINITY, h = -INFINITY;
  for (int k = 0; k < 3; ++k) {
    const ChannelEnds& s = state_->s.channel[k];
    const ChannelEnds& r = state_->r.channel[k];
    if (!s.count || !r.count) return false;
    l = std::min({l, s.low(), r.low()});
    h = std::max({h, s.high(), r.high()});
  }
  *low = l;
  *high = h;
  return true;
}

void PLHistogramEnds::PlaceRow(const float* p, float* o, int64_t w, bool reflected) const {
  if (!Places()) return;
  PlaceEndsRow(state_->s, state_->r, state_->low, state_->high, p, o, w, reflected);
}

void PLHistogramEnds::Place(PLImage& source, PLImage& output, bool reflected) const {
  PLImage& in = plstats::ReadableRGBA(&source);
  PLImage& out = plstats::WritableRGBA(&output);
  if (PLSizesDiffer(&in, &out) || PLImagesShareMemory(&in, &out)) PLThrow(kPLErrInvalid);
  if (!Places() || plpix::Empty(out)) return;
  const int64_t w = out.width;
  const Positions& at = state_->positions;
  if (at.kept) {
    // Only the pixels the measure noted, each chunk's on a worker.
    const int32_t chunks = static_cast<int32_t>(at.counts.size());
    ParallelForRows(ThreadCountForItems(chunks), chunks,
                    [&, w](int32_t, bool, int32_t first, int32_t last) {
                      for (int32_t c = first; c <= last; ++c)
                        for (uint64_t j = 0; j < at.counts[static_cast<size_t>(c)]; ++j) {
                          const int64_t i = at.chunk(static_cast<size_t>(c))[j];
                          const int64_t y = i / w, x = i % w;
                          PlaceEndsRow(state_->s, state_->r, state_->low, state_->high,
                                       plstats::FloatRow(in, y) + 4 * x,
                                       plstats::FloatRow(out, y) + 4 * x, 1, reflected);
                        }
                    });
    return;
  }
  plpix::ForRowBands(out.height, [&, w](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y)
      PlaceRow(plstats::FloatRow(in, y), plstats::FloatRow(out, y), w, reflected);
  });
}

void PLPlaceHistogramEnds(PLImage& source, PLImage& reference, PLImage& output, float threshold,
                          bool reflected, PLHistogramEndsRoad road) {
  PLImage& in = plstats::ReadableRGBA(&source);
  PLImage& out = plstats::WritableRGBA(&output);
  if (PLSizesDiffer(&in, &out) || PLImagesShareMemory(&in, &out)) PLThrow(kPLErrInvalid);
  PLHistogramEnds ends;
  ends.Measure(source, reference, threshold, road);
  ends.Place(source, output, reflected);
}

bool PLSampleCores(PLImage& a, PLImage& b, float threshold, float (&low)[3], float (&high)[3]) {
  float l[3] = {INFINITY, INFINITY, INFINITY}, h[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (PLImage* image : {&a, &b}) {
    PLImage& in = plstats::ReadableRGBA(image);
    const Layout layout = LayoutOf(in);
    if (!layout.words) return false;
    QVWorkingBlock keys(QVMemCheckedSize(layout.sampleWords(), sizeof(uint32_t)));
    Estimates e;
    if (!SampleEstimates(in, threshold, layout, keys.as<uint32_t>(), e)) return false;
    for (int k = 0; k < 3; ++k) {
      l[k] = std::min(l[k], e.coreLow[k]);
      h[k] = std::max(h[k], e.coreHigh[k]);
    }
  }
  std::copy(l, l + 3, low);
  std::copy(h, h + 3, high);
  return true;
}

void PLNonOutlyingRange(const float (&coreLow)[3], const float (&coreHigh)[3], float (&low)[3],
                        float (&high)[3]) {
  // An ordinary picture's L*a*b* values span a few times their core; a plate's [0, 1] with
  // highlights a thousand times out, some thousands. 16 units: what the automatic grid's bins
  // reach at 512 a unit before their cap.
  constexpr double kCoreSpans = 32.0, kLeastWidth = 16.0;
  for (int k = 0; k < 3; ++k) {
    const double core = static_cast<double>(coreHigh[k]) - coreLow[k];
    const double width = std::max(kCoreSpans * core, kLeastWidth);
    const double middle = (static_cast<double>(coreLow[k]) + coreHigh[k]) / 2.0;
    low[k] = static_cast<float>(middle - width / 2.0);
    high[k] = static_cast<float>(middle + width / 2.0);
  }
}

void PLPlaceHistogramEndsLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                PLImage& output, float threshold, bool reflected) {
  if (!source.ramp || !reference.ramp || !source.counts || !reference.counts)
    PLThrow(kPLErrInvalid);
  PLImage& in = plstats::ReadableRGBA(source.ramp);
  PLImage& ref = plstats::ReadableRGBA(reference.ramp);
  PLImage& out = plstats::WritableRGBA(&output);
  if (PLSizesDiffer(&in, &out) || PLImagesShareMemory(&in, &out)) PLThrow(kPLErrInvalid);
  try {
    QVWorkingBlock sourceValues, referenceValues;
    const Ends s = LevelEnds(in, source.counts, threshold, sourceValues);
    const Ends r = LevelEnds(ref, reference.counts, threshold, referenceValues);
    float low[3], high[3];
    bool any = false;
    for (int k = 0; k < 3; ++k) {
      const bool placed = s.channel[k].count > 0 && r.channel[k].count > 0;
      low[k] = placed ? s.channel[k].low() : -INFINITY;
      high[k] = placed ? s.channel[k].high() : INFINITY;
      any = any || placed;
    }
    if (!any) return;
    for (int32_t y = 0; y < out.height; ++y)
      PlaceEndsRow(s, r, low, high, plstats::FloatRow(in, y), plstats::FloatRow(out, y), out.width,
                   reflected);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}
