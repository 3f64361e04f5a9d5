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
#include "ImageLayout.h"
#include "PixelRows.h"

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

// One channel's counted values at its ends: n = a thousandth of the count, lows the n + 1
// smallest ascending (the last is the low end), highs the n + 1 largest ascending (the first is
// the high end).
struct ChannelEnds {
  int64_t count = 0, n = 0;
  const float* lows = nullptr;
  const float* highs = nullptr;
  float lowest() const { return lows[0]; }
  float low() const { return lows[n]; }
  float high() const { return highs[0]; }
  float highest() const { return highs[n]; }
  const float* lowsEnd() const { return lows + n + 1; }
  const float* highsEnd() const { return highs + n + 1; }
};

struct Ends {
  ChannelEnds channel[3];
};

// The scratch the ends of a source and a reference are found in, kept between calls, so that
// the frames of a render find its pages where the last one left them.
struct EndsScratch {
  QVMemBlock block;
  uint64_t bytes = 0;
};

QVMemKeeper<EndsScratch>& KeptScratch() {
  static QVMemKeeper<EndsScratch> kept;
  return kept;
}

using Scratch = QVMemKeptPtr<EndsScratch, KeptScratch>;

// A scratch of at least bytes: the kept one where it is large enough.
Scratch TakeScratch(uint64_t bytes) {
  Scratch scratch(KeptScratch().Take());
  if (!scratch) scratch.reset(new EndsScratch);
  if (scratch->bytes < bytes) {
    // The smaller block goes before the larger one is taken.
    scratch->block = QVMemBlock();
    scratch->bytes = 0;
    scratch->block = QVMemBlock(bytes);
    scratch->bytes = bytes;
  }
  return scratch;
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

// How the ends of an image are measured: its rows split into bands, each keeping the outermost
// values a channel could need (a thousandth of the image's pixels, and one, at each end), in room
// for twice as many keys per band, channel and side ([channel][side][band]), followed by room for
// the values of each channel's sides.
struct Layout {
  int32_t rows = 0, chunks = 0;
  size_t keep = 0;
  uint64_t room = 0, keyWords = 0, words = 0;
};

Layout LayoutOf(const PLImage& image) {
  Layout l;
  l.rows = plpix::RowCount(image.height);
  if (l.rows < 1 || image.width < 1) return l;
  l.keep = static_cast<size_t>(kEndShare * static_cast<double>(image.width) *
                               static_cast<double>(l.rows)) +
           1;
  l.chunks = ThreadCountForRows(l.rows);
  l.room = 2 * static_cast<uint64_t>(l.keep);
  l.keyWords = 6 * static_cast<uint64_t>(l.chunks) * l.room;
  l.words = l.keyWords + 6 * static_cast<uint64_t>(l.keep);
  return l;
}

// The ends of each channel of an image, in one pass over its rows (see Layout), in scratch of
// the layout's words; the ends' values stay in the scratch.
Ends MeasureEnds(const PLImage& image, float threshold, const Layout& layout, uint32_t* keys) {
  Ends ends;
  if (!layout.words) return ends;
  const int64_t w = image.width;
  const size_t keep = layout.keep;
  const int32_t chunks = layout.chunks;
  const uint64_t room = layout.room;
  float* const values = reinterpret_cast<float*>(keys + layout.keyWords);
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
  for (int k = 0; k < 3; ++k) {
    ChannelEnds& e = ends.channel[k];
    // Each side's keys of every band moved together at the start of that side's room.
    uint32_t* const lows = side(k, 0, 0);
    uint32_t* const highs = side(k, 1, 0);
    size_t lowCount = 0, highCount = 0;
    for (int32_t c = 0; c < chunks; ++c) {
      const StreamEnds& s = streams[static_cast<size_t>(c) * 3 + k];
      e.count += s.count() + inside[static_cast<size_t>(c)];
      std::memmove(lows + lowCount, s.low(), s.lowSize() * sizeof(uint32_t));
      std::memmove(highs + highCount, s.high(), s.highSize() * sizeof(uint32_t));
      lowCount += s.lowSize();
      highCount += s.highSize();
    }
    if (!e.count) continue;
    e.n = static_cast<int64_t>(kEndShare * static_cast<double>(e.count));
    const auto n = static_cast<std::ptrdiff_t>(e.n);
    std::nth_element(lows, lows + n, lows + lowCount);
    std::sort(lows, lows + n);
    float* const lowValues = values + 2 * k * keep;
    for (std::ptrdiff_t i = 0; i <= n; ++i) lowValues[i] = FromKey(lows[i]);
    e.lows = lowValues;
    uint32_t* const highEnd = highs + highCount;
    std::nth_element(highs, highEnd - 1 - n, highEnd);
    std::sort(highEnd - n, highEnd);
    float* const highValues = values + (2 * k + 1) * keep;
    for (std::ptrdiff_t i = 0; i <= n; ++i) highValues[i] = FromKey(*(highEnd - 1 - n + i));
    e.highs = highValues;
  }
  return ends;
}

// The reference's value whose rank from its low end (count of values below) stands for the
// source's rank i, and the one whose count of values above stands for the source's a.
float LowAtRank(int64_t i, const ChannelEnds& s, const ChannelEnds& r) {
  return r.lows[std::min(i * r.count / s.count, r.n)];
}
float HighAtRank(int64_t a, const ChannelEnds& s, const ChannelEnds& r) {
  return r.highs[r.n - std::min(a * r.count / s.count, r.n)];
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
    // The count of source values below p, and below the value under it.
    const float* at = std::lower_bound(s.lows, s.lowsEnd(), p);
    const float y = LowAtRank(at - s.lows, s, r);
    if (*at == p) {
      *v = y;
    } else {
      const float under = *(at - 1);
      const int64_t i = std::lower_bound(s.lows, at, under) - s.lows;
      *v = Between(p, under, *at, LowAtRank(i, s, r), y);
    }
    return true;
  }
  if (p > s.high()) {
    if (p > s.highest()) {
      *v = static_cast<float>(static_cast<double>(r.highest()) +
                              (static_cast<double>(p) - s.highest()));
      return true;
    }
    // The count of source values above p, and above the value over it.
    const float* over = std::upper_bound(s.highs, s.highsEnd(), p);
    const int64_t above = s.highsEnd() - over;
    const float y = HighAtRank(above, s, r);
    if (*(over - 1) == p) {
      *v = y;
    } else {
      const int64_t a = s.highsEnd() - std::upper_bound(over, s.highsEnd(), *over);
      *v = Between(p, *(over - 1), *over, y, HighAtRank(a, s, r));
    }
    return true;
  }
  return false;
}

} // namespace

void PLPlaceHistogramEnds(PLImage& source, PLImage& reference, PLImage& output, float threshold,
                          bool reflected) {
  PLImage& in = plstats::ReadableRGBA(&source);
  PLImage& ref = plstats::ReadableRGBA(&reference);
  PLImage& out = plstats::WritableRGBA(&output);
  if (PLSizesDiffer(&in, &out) || PLImagesShareMemory(&in, &out)) PLThrow(kPLErrInvalid);
  const Layout sourceLayout = LayoutOf(in), referenceLayout = LayoutOf(ref);
  const Scratch scratch = TakeScratch(
      QVMemCheckedSize(sourceLayout.words + referenceLayout.words, sizeof(uint32_t)));
  uint32_t* const words = scratch->block.as<uint32_t>();
  Ends s, r;
  try {
    s = MeasureEnds(in, threshold, sourceLayout, words);
    r = MeasureEnds(ref, threshold, referenceLayout, words + sourceLayout.words);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
  // Per channel the source's ends, or an empty range where nothing is placed.
  float low[3], high[3];
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const bool placed = s.channel[k].count > 0 && r.channel[k].count > 0;
    low[k] = placed ? s.channel[k].low() : -INFINITY;
    high[k] = placed ? s.channel[k].high() : INFINITY;
    any = any || placed;
  }
  if (!any || plpix::Empty(out)) return;
  const float lows[4] = {low[0], low[1], low[2], -INFINITY};
  const float highs[4] = {high[0], high[1], high[2], INFINITY};
  const PixelBounds within(lows, highs);
  const int64_t w = out.width;
  plpix::ForRowBands(out.height, [&, w](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* p = plstats::FloatRow(in, y);
      float* o = plstats::FloatRow(out, y);
      for (int64_t x = 0; x < w; ++x, p += 4, o += 4) {
        if (x + 1 < w && within.Within2(p)) {
          ++x, p += 4, o += 4;
          continue;
        }
        if (within.Within(p)) continue;
        // The reflected apply's blend: cleared where alpha is not above 0, the colour divided by
        // an alpha above 1.
        float scale = 1.0f;
        if (reflected) {
          if (!(p[3] > 0.0f)) continue;
          if (p[3] > 1.0f) scale = p[3];
        }
        for (int k = 0; k < 3; ++k) {
          float v;
          if ((p[k] < low[k] || p[k] > high[k]) && Placed(p[k], s.channel[k], r.channel[k], &v))
            o[k] = v / scale;
        }
      }
    }
  });
}
