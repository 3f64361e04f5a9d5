// Histogram matching of frames given by their levels: the levels counted, and the match and its
// table taken from the levels with their counts. Shared rules: ColourStatistics.h.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ColourStatistics.h"
#include "HistogramInternal.h"
#include "HistogramMatch.h"

#include "ColourStatsRows.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/ImageCopy.h"

using namespace plstats;
using namespace plhist;

bool PLCountOpaqueLevels(const PLImage& image, uint64_t* counts) {
  if (!counts || image.channels != 4 ||
      (image.pixelType != kPLPixel8 && image.pixelType != kPLPixel16))
    PLThrow(kPLErrInvalid);
  plpix::NeedPixels(image);
  const bool bytes = image.pixelType == kPLPixel8;
  const int64_t levels = bytes ? 256 : 65536;
  // 8-bit pixels go round four copies of the tables, so that runs of one level (smooth frames
  // are full of them) do not wait on their own increments; 16-bit tables are too large for that.
  const int64_t copies = bytes ? 4 : 1;
  const uint64_t perCopy = static_cast<uint64_t>(3 * levels);
  const uint64_t perThread = perCopy * static_cast<uint64_t>(copies);
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t threads = rows > 0 ? ThreadCountForRows(rows) : 1;
  if (rows < 1) {
    std::fill(counts, counts + perCopy, uint64_t{0});
    return true;
  }
  // Each worker clears its own tables (fresh pages: their first touch is spread over the pool
  // too). 8-bit tables (12 KB a worker) are on each worker's stack and added into counts under a
  // lock as the worker ends: in a block of their own they were a take of the working memory,
  // for which a first render brought a whole chunk in.
  constexpr uint64_t kByteTableCells = 4 * 3 * 256;
  QVWorkingBlock block;
  if (!bytes) {
    block = QVWorkingBlock(
        QVMemCheckedSize(perThread * static_cast<uint64_t>(threads), sizeof(uint32_t)));
  } else {
    std::fill(counts, counts + perCopy, uint64_t{0});
  }
  uint32_t* cells = block.as<uint32_t>();
  std::mutex lock;
  std::atomic<bool> notFull{false};
  const int64_t w = image.width;
  auto count = [&](auto zero, uint32_t* base, int32_t first, int32_t last) {
    using T = decltype(zero);
    constexpr T full = static_cast<T>(~T(0));
    std::memset(base, 0, perThread * sizeof(uint32_t));
    for (int32_t y = first; y <= last; ++y) {
      if (notFull.load(std::memory_order_relaxed)) return;
      const T* p = plpix::RowOf<T>(image, y);
      T alpha = full;
      int64_t x = 0;
      if constexpr (sizeof(T) == 1) {
        for (; x + 4 <= w; x += 4, p += 16) {
          for (int64_t c = 0; c < 4; ++c) {
            uint32_t* r = base + static_cast<uint64_t>(c) * perCopy;
            ++r[p[4 * c]];
            ++r[256 + p[4 * c + 1]];
            ++r[512 + p[4 * c + 2]];
            alpha &= p[4 * c + 3];
          }
        }
      }
      for (; x < w; ++x, p += 4) {
        ++base[p[0]];
        ++base[levels + p[1]];
        ++base[2 * levels + p[2]];
        alpha &= p[3];
      }
      if (alpha != full) {
        notFull.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  // Not inlined: the 16-bit workers' stacks stay as shallow as they were.
  auto countOnStack = [&](int32_t first, int32_t last) __attribute__((noinline)) {
    alignas(64) uint32_t own[kByteTableCells];
    count(uint8_t(0), own, first, last);
    if (notFull.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(lock);
    for (uint64_t copy = 0; copy < 4; ++copy)
      for (uint64_t i = 0; i < perCopy; ++i) counts[i] += own[copy * perCopy + i];
  };
  ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
    if (bytes) {
      countOnStack(first, last);
    } else {
      count(uint16_t(0), cells + perThread * static_cast<uint64_t>(t), first, last);
    }
  });
  if (notFull.load(std::memory_order_relaxed)) return false;
  if (bytes) return true;
  // The tables added up by blocks of 256 levels, on the pool too where there are many: one
  // thread adding eight workers' 16-bit tables was a long serial stretch of every frame.
  const uint64_t tables = static_cast<uint64_t>(threads) * static_cast<uint64_t>(copies);
  const int32_t blocks = static_cast<int32_t>(perCopy / 256);
  ParallelForRows(bytes ? 1 : ThreadCountForItems(blocks), blocks,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    const uint64_t begin = static_cast<uint64_t>(first) * 256;
                    const uint64_t end = static_cast<uint64_t>(last + 1) * 256;
                    std::fill(counts + begin, counts + end, uint64_t{0});
                    for (uint64_t copy = 0; copy < tables; ++copy) {
                      const uint32_t* table = cells + perCopy * copy;
                      for (uint64_t i = begin; i < end; ++i) counts[i] += table[i];
                    }
                  });
  return true;
}

void PLCountLevelsByAlpha(const PLImage& image, float threshold, uint64_t* counts,
                          uint32_t alphaOfClass[kPLAlphaClasses]) {
  if (!counts || !alphaOfClass || image.channels != 4 ||
      (image.pixelType != kPLPixel8 && image.pixelType != kPLPixel16))
    PLThrow(kPLErrInvalid);
  plpix::NeedPixels(image);
  const bool bytes = image.pixelType == kPLPixel8;
  const int64_t levels = bytes ? 256 : 65536;
  const int64_t n = kPLAlphaClasses * levels;
  // The class of each alpha level, from the very conversion of the frame's float copy.
  std::vector<uint8_t> classOf(static_cast<size_t>(levels));
  {
    PLImage ramp(256, levels / 256, 4, image.pixelType, 0);
    ramp.ThrowIfFailed();
    ramp.maxValue = image.maxValue;
    for (int64_t i = 0; i < levels; ++i) {
      void* p = ramp.RawPixelAddress(i % 256, i / 256);
      if (bytes)
        static_cast<uint8_t*>(p)[3] = static_cast<uint8_t>(i);
      else
        static_cast<uint16_t*>(p)[3] = static_cast<uint16_t>(i);
    }
    PLImage converted(ramp.width, ramp.height, 4, kPLPixelFloat, 0);
    converted.ThrowIfFailed();
    if (const int32_t code = PLCopyImage(&converted, &ramp)) PLThrow(code);
    for (int32_t c = 0; c < kPLAlphaClasses; ++c) alphaOfClass[c] = 0;
    bool seen[kPLAlphaClasses] = {false, false, false};
    for (int64_t i = 0; i < levels; ++i) {
      const float a = FloatRow(converted, i / 256)[4 * (i % 256) + 3];
      // The range's test (alpha not 0) and the counting test (threshold <= alpha).
      const int32_t c = !(a != 0.0f) ? 0 : (threshold <= a ? 2 : 1);
      classOf[static_cast<size_t>(i)] = static_cast<uint8_t>(c);
      if (!seen[c]) alphaOfClass[c] = static_cast<uint32_t>(i);
      seen[c] = true;
    }
  }
  std::fill(counts, counts + 3 * n, uint64_t(0));
  // An opaque frame, the common one, is counted by the faster opaque count.
  if (classOf[static_cast<size_t>(levels - 1)] == 2) {
    std::vector<uint64_t> opaque(static_cast<size_t>(3 * levels));
    if (PLCountOpaqueLevels(image, opaque.data())) {
      for (int64_t k = 0; k < 3; ++k)
        std::memcpy(counts + k * n + 2 * levels, opaque.data() + k * levels,
                    static_cast<size_t>(levels) * sizeof(uint64_t));
      return;
    }
  }
  const uint64_t perThread = static_cast<uint64_t>(3 * n);
  const int32_t rows = plpix::RowCount(image.height);
  const int32_t threads = rows > 0 ? ThreadCountForRows(rows) : 1;
  QVWorkingBlock block(
      QVMemCheckedSize(perThread * static_cast<uint64_t>(threads), sizeof(uint32_t)));
  uint32_t* cells = block.as<uint32_t>();
  // Every chunk clears its own table; only a frame without rows leaves the one table unwritten.
  if (rows <= 0) std::memset(cells, 0, perThread * sizeof(uint32_t));
  const int64_t w = image.width;
  const uint8_t* classes = classOf.data();
  auto count = [&](auto zero, int32_t t, int32_t first, int32_t last) {
    using T = decltype(zero);
    uint32_t* base = cells + perThread * static_cast<uint64_t>(t);
    std::memset(base, 0, perThread * sizeof(uint32_t));
    for (int32_t y = first; y <= last; ++y) {
      const T* p = plpix::RowOf<T>(image, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        uint32_t* b = base + static_cast<int64_t>(classes[p[3]]) * levels;
        ++b[p[0]];
        ++b[n + p[1]];
        ++b[2 * n + p[2]];
      }
    }
  };
  if (rows > 0) {
    ParallelForRows(threads, rows, [&](int32_t t, bool, int32_t first, int32_t last) {
      if (bytes)
        count(uint8_t(0), t, first, last);
      else
        count(uint16_t(0), t, first, last);
    });
  }
  // The tables added up in blocks of 256 cells on the pool: a serial sum of eight 16-bit workers'
  // tables was a stretch of every frame with alpha that the workers waited on.
  const int32_t blocks = static_cast<int32_t>(perThread / 256);
  ParallelForRows(bytes ? 1 : ThreadCountForItems(blocks), blocks,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    const uint64_t begin = static_cast<uint64_t>(first) * 256;
                    const uint64_t end = static_cast<uint64_t>(last + 1) * 256;
                    for (uint64_t i = begin; i < end; ++i) {
                      uint64_t total = 0;
                      for (int32_t t = 0; t < threads; ++t)
                        total += cells[perThread * static_cast<uint64_t>(t) + i];
                      counts[i] = total;
                    }
                  });
}

namespace {

// Ramp pixel i, along the rows.
const float* RampPixel(const PLImage& ramp, int64_t i) {
  return FloatRow(ramp, i / ramp.width) + 4 * (i % ramp.width);
}

int64_t RampPixels(const PLImage& ramp) { return ramp.width * ramp.height; }

const PLImage& RampOf(const PLLevelImage& image) {
  if (!image.ramp || !image.counts) PLThrow(kPLErrInvalid);
  return ReadableRGBA(image.ramp);
}

// PLChannelCDFs of the frame a ramp of the given counts stands for: each bin's count is the sum
// of its levels' counts, the integer the frame's pixels give, cumulated as Counts does.
float* LevelCDFs(const PLImage& ramp, const uint64_t* counts, int32_t bins, float threshold,
                 float min, float max) {
  CheckBins(bins);
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  float* result = TryAllocTable(bins);
  if (!result) return nullptr;
  Table owner(result);
  const float fbins = static_cast<float>(bins), limit = static_cast<float>(n1);
  const float inverse = 1.0f / (max - min);
  const int64_t n = RampPixels(ramp);
  // The bins' totals by blocks of 256 levels, on the pool for 16-bit ramps (a match takes these
  // tables up to seven times, each a serial pass over 3 x 65536 levels): integer sums, so the
  // split leaves them as they are.
  const int32_t blocks = static_cast<int32_t>((n + 255) / 256);
  const int32_t parts = blocks > 1 ? ThreadCountForItems(blocks) : 1;
  const size_t perPart = static_cast<size_t>(3 * n1);
  std::vector<uint64_t> totals(static_cast<size_t>(parts) * perPart, 0);
  ParallelForRows(parts, blocks, [&](int32_t part, bool, int32_t first, int32_t last) {
    uint64_t* partTotals = &totals[static_cast<size_t>(part) * perPart];
    const int64_t end = std::min(n, static_cast<int64_t>(last + 1) * 256);
    for (int64_t i = static_cast<int64_t>(first) * 256; i < end; ++i) {
      const float* p = RampPixel(ramp, i);
      if (!(threshold <= p[3])) continue;
      for (int k = 0; k < 3; ++k) {
        const uint64_t c = counts[k * n + i];
        if (c == 0) continue;
        const float f = ((p[k] - min) * fbins) * inverse;
        if (f > -1.0f && f < limit)
          partTotals[static_cast<size_t>(k * n1 + static_cast<int32_t>(f))] += c;
      }
    }
  });
  for (int32_t part = 1; part < parts; ++part)
    for (size_t j = 0; j < perPart; ++j)
      totals[j] += totals[static_cast<size_t>(part) * perPart + j];
  for (int k = 0; k < 3; ++k) {
    float* out = result + k * n1;
    float running = 0.0f;
    for (int64_t j = 0; j < n1; ++j) {
      const uint64_t total = totals[static_cast<size_t>(k * n1 + j)];
      running = j == 0 ? static_cast<float>(total) : running + static_cast<float>(total);
      out[j] = running;
    }
    const float counted = out[n1 - 1];
    if (counted > 0.0f) {
      for (int64_t j = 0; j < n1; ++j) out[j] = out[j] / counted;
    }
  }
  return owner.release();
}

// Which levels of each channel the walk of a frame's pixels visits: a bit a level (8 KB for
// 16-bit levels, in the nearest cache), set where the levels left the level's bin open
// (sourceBins >= 0), channel after channel.
struct WalkedLevels {
  WalkedLevels(const int32_t* sourceBins, int64_t levels)
      : words((levels + 63) / 64), bits(static_cast<size_t>(3 * words), 0) {
    for (int64_t k = 0; k < 3; ++k) {
      uint64_t* b = &bits[static_cast<size_t>(k * words)];
      for (int64_t l = 0; l < levels; ++l)
        if (sourceBins[k * levels + l] >= 0) b[l >> 6] |= uint64_t{1} << (l & 63);
    }
  }
  const uint64_t* channel(int64_t k) const { return bits.data() + k * words; }

  int64_t words;
  std::vector<uint64_t> bits;
};

// One channel's running averages over rows first..last of the frame, in pixel order, for the
// bins flagged (all the walked ones when flags is null). Neighbouring pixels mostly hit one bin:
// its running value is held until another bin is hit.
template <class T> struct OrderedChannelPairs {
  const PLImage& frame;
  const WalkedLevels& walked;
  const int32_t* sourceBins;
  const float* matchedBins;
  int64_t levels;

  void operator()(int64_t k, int32_t first, int32_t last, float* entries,
                  const uint8_t* flags) const {
    const int64_t w = frame.width;
    const int32_t* s = sourceBins + k * levels;
    const float* m = matchedBins + k * levels;
    const uint64_t* bits = walked.channel(k);
    int32_t held = -1;
    float e = 0.0f;
    for (int32_t y = first; y <= last; ++y) {
      const T* p = plpix::RowOf<T>(frame, y) + k;
      for (int64_t x = 0; x < w; ++x, p += 4) {
        const T level = *p;
        if (!((bits[level >> 6] >> (level & 63)) & 1)) continue; // a bin the levels decided
        const int32_t b = s[level];
        if (b != held) {
          if (flags && !flags[b]) continue;
          if (held >= 0) entries[held] = e;
          held = b;
          e = entries[b];
        }
        const float d = m[level];
        e = e == -1.0f ? d : (d + e) / 2.0f;
      }
    }
    if (held >= 0) entries[held] = e;
  }
};

// The frame's rows cut into ordered runs measured side by side, all three channels in one read
// of each run (each holding its own bin, as OrderedChannelPairs does), and joined in order as
// HistogramLUTFromPixelPairs joins its runs (JoinRuns). The per-run walk is one kernel loop.
template <class T>
void LevelPairsInRuns(const PLImage& frame, const WalkedLevels& walked, const int32_t* sourceBins,
                      const float* matchedBins, int64_t levels, float* t, int64_t n1, int32_t rows,
                      int32_t runs, const OrderedChannelPairs<T>& ordered) {
  const int64_t w = frame.width;
  const float fbins = static_cast<float>(n1 - 1);
  const uint64_t perRun = static_cast<uint64_t>(3 * n1);
  QVMemBlock runBlock(QVMemCheckedSize(perRun * static_cast<uint64_t>(runs), sizeof(BinRun)));
  BinRun* runTables = runBlock.as<BinRun>();
  HitLogs logs(3 * runs, static_cast<uint64_t>(rows / runs + 1) * static_cast<uint64_t>(w));
  std::atomic<bool> outOfMemory{false};
  struct Held {
    const int32_t* s;
    const float* m;
    const uint64_t* bits;
    BinRun* b;
    HitLogs* logs;
    size_t log;
    int32_t bin;
    BinRun e;
  };
  ParallelForRows(runs, rows, [&](int32_t r, bool, int32_t first, int32_t last) {
    try {
      BinRun* base = runTables + perRun * static_cast<uint64_t>(r);
      for (uint64_t i = 0; i < perRun; ++i) base[i] = BinRun{-1.0f, 0.0f, fbins, 0};
      auto held = [&](int64_t k) {
        return Held{sourceBins + k * levels,
                    matchedBins + k * levels,
                    walked.channel(k),
                    base + k * n1,
                    &logs,
                    static_cast<size_t>(3 * r + k),
                    -1,
                    BinRun{-1.0f, 0.0f, fbins, 0}};
      };
      auto step = [](Held& h, T level) {
        if (!((h.bits[level >> 6] >> (level & 63)) & 1)) return;
        const int32_t j = h.s[level];
        if (j != h.bin) {
          if (h.bin >= 0) h.b[h.bin] = h.e;
          h.bin = j;
          h.e = h.b[j];
        }
        const float d = h.m[level];
        h.e.own = h.e.own == -1.0f ? d : (d + h.e.own) / 2.0f;
        h.e.low = (d + h.e.low) / 2.0f;
        h.e.high = (d + h.e.high) / 2.0f;
        if (h.e.hits < kLoggedHits) h.logs->push(h.log, Hit{j, d});
        ++h.e.hits;
      };
      // Three locals, not an array, so that each channel's bin stays in registers.
      Held c0 = held(0), c1 = held(1), c2 = held(2);
      for (int32_t y = first; y <= last; ++y) {
        const T* p = plpix::RowOf<T>(frame, y);
        for (int64_t x = 0; x < w; ++x, p += 4) {
          step(c0, p[0]);
          step(c1, p[1]);
          step(c2, p[2]);
        }
      }
      for (Held* h : {&c0, &c1, &c2})
        if (h->bin >= 0) h->b[h->bin] = h->e;
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true, std::memory_order_relaxed);
    }
  });
  if (outOfMemory.load(std::memory_order_relaxed)) PLThrow(kPLErrMemory);
  JoinRuns(t, n1, runs, rows, runTables, perRun, logs, ThreadCountForItems(3), ordered);
}

// The running pairwise averages of the frame's pixels in their order, each pixel's source and
// matched bins looked up by its level (sourceBins: per channel, per level, the bin of a level
// whose bin the levels left open, -1 for one they decided; matchedBins: per channel, per level).
// Most levels lie in bins the levels decided: a bit a level says which to look up
// (WalkedLevels), where the walk waited on the 256 KB table of bins at every pixel.
//
// Where the rows are many beside the bins and several workers are there, the rows are cut into
// ordered runs (LevelPairsInRuns). Otherwise each channel walks the frame on a worker of its own.
template <class T>
void OrderedLevelPairs(const PLImage& frame, const int32_t* sourceBins, const float* matchedBins,
                       int64_t levels, float* t, int64_t n1) {
  const WalkedLevels walked(sourceBins, levels);
  const int32_t rows = plpix::RowCount(frame.height);
  if (rows < 1) return;
  const OrderedChannelPairs<T> ordered{frame, walked, sourceBins, matchedBins, levels};
  const int32_t runs = ThreadCountForRows(rows);
  if (runs >= 2 && SplitPairsIntoRuns(n1, rows, frame.width)) {
    LevelPairsInRuns<T>(frame, walked, sourceBins, matchedBins, levels, t, n1, rows, runs, ordered);
    return;
  }
  ParallelForRows(ThreadCountForItems(3), 3, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int64_t k = first; k <= last; ++k) ordered(k, 0, rows - 1, t + k * n1, nullptr);
  });
}

// HistogramLUTFromPixelPairs of the frame: where every level of a source bin reaches the same
// matched bin, the running average of that bin is that bin whatever the pixels' order. Where two
// levels of one source bin reach different ones, the pixels' order decides: the frame's pixels
// (its levels) are then walked in order when the frame is given; without it, null with *decided
// false.
float* LevelPairs(const PLImage& unmatched, const PLImage& matched, const uint64_t* counts,
                  const PLImage* frame, float scale, float offset, const float* fallback,
                  int32_t bins, bool* decided) {
  const int64_t n1 = static_cast<int64_t>(bins) + 1;
  Table table = UnsetPairTable(bins);
  float* t = table.get();
  const float fbins = static_cast<float>(bins);
  const PairBin bin{fbins, bins, scale, offset};
  const int64_t n = RampPixels(unmatched);
  // Per channel and bin, whether its levels reach different bins.
  std::vector<uint8_t> mixed(static_cast<size_t>(3 * n1), 0);
  // The channels are independent: each goes through its levels on a worker of its own where
  // they are many (65536 a channel for 16-bit frames).
  uint8_t orderedChannel[3] = {0, 0, 0};
  const int32_t channelWorkers = n > 256 ? ThreadCountForItems(3) : 1;
  ParallelForRows(channelWorkers, 3, [&](int32_t, bool, int32_t first, int32_t last) {
    for (int k = first; k <= last; ++k) {
      float* entries = t + k * n1;
      for (int64_t i = 0; i < n; ++i) {
        if (counts[k * n + i] == 0) continue;
        const int32_t s = bin(RampPixel(unmatched, i)[k]);
        const float d = static_cast<float>(bin(RampPixel(matched, i)[k]));
        if (entries[s] == -1.0f) {
          entries[s] = d;
        } else if (entries[s] != d) {
          mixed[static_cast<size_t>(k * n1 + s)] = 1;
          orderedChannel[k] = 1;
        }
      }
    }
  });
  const bool ordered = orderedChannel[0] || orderedChannel[1] || orderedChannel[2];
  if (ordered) {
    const bool levelsOf = frame && frame->channels == 4 &&
                          ((frame->pixelType == kPLPixel8 && n == 256) ||
                           (frame->pixelType == kPLPixel16 && n == 65536));
    if (!levelsOf) {
      *decided = false;
      return nullptr;
    }
    plpix::NeedPixels(*frame);
    QVMemVector<int32_t> sourceBins(static_cast<size_t>(3 * n));
    QVMemVector<float> matchedBins(static_cast<size_t>(3 * n));
    // Only the pixels of the mixed bins are walked; the other bins keep what the levels gave.
    ParallelForRows(channelWorkers, 3, [&](int32_t, bool, int32_t first, int32_t last) {
      for (int64_t k = first; k <= last; ++k)
        for (int64_t i = 0; i < n; ++i) {
          const int32_t s = bin(RampPixel(unmatched, i)[k]);
          const size_t level = static_cast<size_t>(k * n + i);
          sourceBins[level] = mixed[static_cast<size_t>(k * n1 + s)] ? s : -1;
          matchedBins[level] = static_cast<float>(bin(RampPixel(matched, i)[k]));
        }
    });
    for (int64_t i = 0; i < 3 * n1; ++i)
      if (mixed[static_cast<size_t>(i)]) t[i] = -1.0f;
    if (frame->pixelType == kPLPixel8)
      OrderedLevelPairs<uint8_t>(*frame, sourceBins.data(), matchedBins.data(), n, t, n1);
    else
      OrderedLevelPairs<uint16_t>(*frame, sourceBins.data(), matchedBins.data(), n, t, n1);
  }
  for (int64_t i = 0; i < 3 * n1; ++i)
    if (t[i] == -1.0f) t[i] = fallback[i];
  return table.release();
}

} // namespace

bool PLChannelRangeLevels(const PLLevelImage& image, float* low, float* high) {
  const PLImage& ramp = RampOf(image);
  const int64_t n = RampPixels(ramp);
  // By blocks of 256 levels, on the pool for 16-bit ramps; the blocks' ranges joined in their
  // order keep the first of equal values, as one pass over the levels does.
  struct Range {
    float l = 1e6f, h = -1e6f;
    bool positiveZero = false, negativeZero = false;
  };
  const int32_t blocks = static_cast<int32_t>((n + 255) / 256);
  std::vector<Range> parts(static_cast<size_t>(blocks > 1 ? ThreadCountForItems(blocks) : 1));
  ParallelForRows(static_cast<int32_t>(parts.size()), blocks,
                  [&](int32_t part, bool, int32_t first, int32_t last) {
                    Range& r = parts[static_cast<size_t>(part)];
                    const int64_t end = std::min(n, static_cast<int64_t>(last + 1) * 256);
                    for (int64_t i = static_cast<int64_t>(first) * 256; i < end; ++i) {
                      const float* p = RampPixel(ramp, i);
                      if (!(p[3] != 0.0f)) continue;
                      for (int k = 0; k < 3; ++k) {
                        if (image.counts[k * n + i] == 0) continue;
                        const float v = p[k];
                        if (!std::isfinite(v)) continue;
                        if (v == 0.0f) (std::signbit(v) ? r.negativeZero : r.positiveZero) = true;
                        if (v < r.l) r.l = v;
                        if (v > r.h) r.h = v;
                      }
                    }
                  });
  float l = 1e6f, h = -1e6f;
  bool positiveZero = false, negativeZero = false;
  for (const Range& r : parts) {
    if (r.l < l) l = r.l;
    if (r.h > h) h = r.h;
    positiveZero = positiveZero || r.positiveZero;
    negativeZero = negativeZero || r.negativeZero;
  }
  // With zeros of both signs, the frame's first one decides.
  if ((l == 0.0f || h == 0.0f) && positiveZero && negativeZero) return false;
  *low = l;
  *high = h;
  return true;
}

int32_t PLHistogramMatchLevels(const PLLevelImage& source, const PLLevelImage& reference,
                               PLImage* output, float threshold, float min, float max,
                               int32_t bins) {
  if (max - min <= 0.0f) return 0;
  try {
    CheckRange(min, max);
    CheckBins(bins);
    const PLImage& src = RampOf(source);
    const PLImage& ref = RampOf(reference);
    PLImage& out = WritableRGBA(output);
    if (out.width != src.width || out.height != src.height) PLThrow(kPLErrInvalid);
    Table r = Need(LevelCDFs(ref, reference.counts, bins, threshold, min, max));
    Table s = Need(LevelCDFs(src, source.counts, bins, threshold, min, max));
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    ApplyArgs a = RangeArgs(bins, min, max);
    MatchRounds(
        t, s, r.get(), bins, a, nullptr, [&] { ApplyTable(out, a); },
        [&](int) {
          ApplyTable(out, a);
          return LevelCDFs(out, source.counts, bins, threshold, min, max);
        });
    return 0;
  } catch (PLErr e) {
    return e;
  }
}

float* PLHistogramMatchIterativeLevels(const PLLevelImage& source, const PLLevelImage& reference,
                                       float threshold, float min, float max, int32_t bins,
                                       bool* decided, const PLImage* sourceFrame, float* cdfs) {
  bool ignored = true;
  if (!decided) decided = &ignored;
  *decided = true;
  try {
    CheckRange(min, max);
    if (!(max > min)) PLThrow(kPLErrInvalid);
    CheckBins(bins);
    const PLImage& src = RampOf(source);
    const PLImage& ref = RampOf(reference);
    PLImage work(src.width, src.height, 4, kPLPixelFloat, src.bottomUp);
    work.ThrowIfFailed();
    Table r = Need(LevelCDFs(ref, reference.counts, bins, threshold, min, max));
    Table s = Need(LevelCDFs(src, source.counts, bins, threshold, min, max));
    if (cdfs) CopyCDFs(r.get(), s.get(), bins, cdfs);
    Table t = Need(BuildHistogramMatchLUT(s.get(), r.get(), bins));
    Table accumulated(IdentityHistogramLUT(bins));
    ApplyArgs a = RangeArgs(bins, min, max);
    MatchRounds(
        t, s, r.get(), bins, a, accumulated.get(), [&] { ApplyTable(work, a); },
        [&](int round) {
          ApplyTable(round == 1 ? src : work, work, a);
          return LevelCDFs(work, source.counts, bins, threshold, min, max);
        });
    return LevelPairs(src, work, source.counts, sourceFrame, a.scale, a.offset, accumulated.get(),
                      bins, decided);
  } catch (PLErr) {
    return nullptr;
  }
}

float* plhist::LevelChannelCDFs(const PLImage& ramp, const uint64_t* counts, int32_t bins,
                                float threshold, float min, float max) {
  return LevelCDFs(ramp, counts, bins, threshold, min, max);
}
