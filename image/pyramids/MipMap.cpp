// Mip-map pyramids and their samplers.
#include "MipMap.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/BinomialRows.h"
#include "image/filtering/Convolution.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/Samplers.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

using namespace plpix;

// ---- pyramid ----------------------------------------------------------------------------------

int32_t PLMipMap::CountLevels(int64_t w, int64_t h, int32_t m) {
  int64_t a = (w > m ? w : m) / 2, b = (h > m ? h : m) / 2;
  int32_t count = 1;
  while (a >= m && b >= m) {
    ++count;
    a /= 2;
    b /= 2;
  }
  return count;
}

namespace {

// The pixel blocks of the levels a pyramid makes from its image (1 and up), kept between
// pyramids of the same shape: a caller that builds its pyramids per frame then writes into pages
// it has touched before instead of having fresh ones faulted in (a tenth of a 4K build). A few
// sets cover the colour-transfer fill's three pyramids; a fourth shape replaces the set kept
// longest, so what is kept never grows between calls. The sets go back through the allocator
// with every other kept memory (QVMemReleaseKept).
class KeptLevelBlocks {
public:
  static constexpr int32_t kMaxLevels = 32; // sides below 2^31 halve at most 31 times
  struct Set {
    int32_t count = 0; // levels 1 .. count
    uint64_t bytes[kMaxLevels] = {};
    void* blocks[kMaxLevels] = {};
    Set() = default;
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set() { Free(); }
    void Free() {
      for (int32_t i = 0; i < count; ++i) QVMemFree(blocks[i]);
      count = 0;
    }
    // Frees this set's blocks and moves other's here.
    void Adopt(Set& other) {
      Free();
      count = other.count;
      for (int32_t i = 0; i < count; ++i) {
        bytes[i] = other.bytes[i];
        blocks[i] = other.blocks[i];
        other.blocks[i] = nullptr;
      }
      other.count = 0;
    }
    bool Matches(const Set& other) const {
      if (count != other.count) return false;
      for (int32_t i = 0; i < count; ++i)
        if (bytes[i] != other.bytes[i]) return false;
      return true;
    }
  };

  // Fills set's blocks with a kept set of the same count and byte sizes; false when none is kept.
  bool Take(Set& set) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Set& slot : slots_) {
      if (slot.count == 0 || !slot.Matches(set)) continue;
      for (int32_t i = 0; i < set.count; ++i) {
        set.blocks[i] = slot.blocks[i];
        slot.blocks[i] = nullptr;
      }
      slot.count = 0;
      return true;
    }
    return false;
  }

  // Takes over set's blocks (the set is left empty), or frees them when nothing may be kept.
  void Keep(Set& set) {
    std::call_once(registered_, [this] { canKeep_ = QVMemRegisterKept(&ReleaseAll, this); });
    if (!canKeep_) {
      set.Free();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Set* to = nullptr;
    for (Set& slot : slots_)
      if (slot.count == 0) {
        to = &slot;
        break;
      }
    if (!to) {
      to = &slots_[next_];
      next_ = (next_ + 1) % kSlots;
    }
    to->Adopt(set);
  }

  // Bytes kept now (tests).
  uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const Set& slot : slots_)
      for (int32_t i = 0; i < slot.count; ++i) total += slot.bytes[i];
    return total;
  }

private:
  static constexpr int32_t kSlots = 3;
  static void ReleaseAll(void* keeper) {
    auto* self = static_cast<KeptLevelBlocks*>(keeper);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (Set& slot : self->slots_) slot.Free();
  }

  std::mutex mutex_;
  Set slots_[kSlots];
  int32_t next_ = 0;
  std::once_flag registered_;
  bool canKeep_ = false;
};

KeptLevelBlocks& KeptLevels() {
  static KeptLevelBlocks kept;
  return kept;
}

} // namespace

uint64_t PLMipMapKeptBytes() { return KeptLevels().Bytes(); }

void PLMipMap::FreeLevels() {
  if (!levels) return;
  if (ownsLevel0) delete levels[0];
  // A complete pyramid hands the blocks of its made levels to the keeper.
  KeptLevelBlocks::Set set;
  bool keep = keepLevels_ && status == 0 && levelCount - 1 <= KeptLevelBlocks::kMaxLevels;
  for (int32_t i = 1; keep && i < levelCount; ++i)
    keep = levels[i] && levels[i]->ownsPixels == kPLPixelsOwned && levels[i]->pixels;
  for (int32_t i = 1; i < levelCount; ++i) {
    if (keep) {
      PLImage& level = *levels[i];
      set.bytes[set.count] = static_cast<uint64_t>(level.height) * level.rowBytes;
      set.blocks[set.count++] = level.pixels;
      level.pixels = nullptr;
      level.ownsPixels = 0;
    }
    delete levels[i];
  }
  if (keep && set.count > 0) KeptLevels().Keep(set);
  QVMemFree(levels);
  levels = nullptr;
}

void PLMipMap::Fail(int32_t code, int32_t throwOnFail) {
  FreeLevels();
  status = code;
  if (throwOnFail == 1) PLThrow(code);
}

namespace {

// A value stored as the resample stores it: integers + 0.5, clamped, truncated.
template <class T> inline T StoreSample(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return ClampTrunc<T>(v + 0.5f);
}

using plconv::ResampleColumn;

// w pixels of a destination row of the corner-aligned bilinear resample from the filtered source
// rows top and bottom (the same row where the source has one), which start at source column
// origin.
template <class T, int C>
void ResampleRow(T* out, int64_t w, int64_t srcW, const uint8_t* top, const uint8_t* bottom,
                 const ResampleColumn* columns, int64_t origin, float fy, float k, bool scaled) {
  constexpr int64_t bpp = static_cast<int64_t>(sizeof(T)) * C;
  const int64_t right = srcW > 1 ? bpp : 0;
  int64_t j = 0;
#ifdef PL_HAVE_SSE2
  // Integer samples, four destination pixels a vector, each lane Blend's and StoreSample's
  // operations. (Floats stay on the per-pixel path: with two NaNs in one sum, which one passes on
  // follows the order the compiler gave the scalar operands.)
  if constexpr (C == 1 && !std::is_same_v<T, float>) {
    auto at = [](const uint8_t* row, int64_t offset) {
      return static_cast<float>(*reinterpret_cast<const T*>(row + offset));
    };
    auto lerp = [](__m128 a, __m128 b, __m128 t) {
      return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), t));
    };
    const __m128 wy = _mm_set1_ps(fy), wk = _mm_set1_ps(k);
    for (; j + 4 <= w; j += 4, out += 4) {
      const ResampleColumn* c = columns + j;
      const int64_t o0 = (c[0].base - origin) * bpp, o1 = (c[1].base - origin) * bpp,
                    o2 = (c[2].base - origin) * bpp, o3 = (c[3].base - origin) * bpp;
      auto four = [&](const uint8_t* row, int64_t step) {
        return _mm_setr_ps(at(row, o0 + step), at(row, o1 + step), at(row, o2 + step),
                           at(row, o3 + step));
      };
      const __m128 wx = _mm_setr_ps(c[0].f, c[1].f, c[2].f, c[3].f);
      __m128 v = lerp(lerp(four(top, 0), four(top, right), wx),
                      lerp(four(bottom, 0), four(bottom, right), wx), wy);
      if (scaled) v = _mm_mul_ps(v, wk);
      plsimd::Store4(out, plsimd::ClampTrunc4(_mm_add_ps(v, _mm_set1_ps(0.5f)),
                                              _mm_set1_ps(static_cast<float>(kFullValue<T>))));
    }
  }
#endif
  for (; j < w; ++j, out += C) {
    const int64_t at = (columns[j].base - origin) * bpp;
    PLVec4 v = plsample::Blend<T, C>(top + at, top + at + right, bottom + at, bottom + at + right,
                                     columns[j].f, fy);
    if (scaled)
      for (int c = 0; c < 4; ++c) v.v[c] = v.v[c] * k;
#ifdef PL_HAVE_SSE2
    if constexpr (C == 4) { // StoreSample on the four lanes at once
      const __m128 s = _mm_load_ps(v.v);
      if constexpr (std::is_same_v<T, float>)
        plsimd::Store4(out, s);
      else
        plsimd::Store4(out, plsimd::ClampTrunc4(_mm_add_ps(s, _mm_set1_ps(0.5f)),
                                                _mm_set1_ps(static_cast<float>(kFullValue<T>))));
      continue;
    }
#endif
    for (int c = 0; c < C; ++c) out[c] = StoreSample<T>(v.v[c]);
  }
}

using ResampleRowFn = void (*)(uint8_t* out, int64_t w, int64_t srcW, const uint8_t* top,
                               const uint8_t* bottom, const ResampleColumn* columns, int64_t origin,
                               float fy, float k, bool scaled);

template <class T, int C>
void ResampleRowBytes(uint8_t* out, int64_t w, int64_t srcW, const uint8_t* top,
                      const uint8_t* bottom, const ResampleColumn* columns, int64_t origin,
                      float fy, float k, bool scaled) {
  ResampleRow<T, C>(reinterpret_cast<T*>(out), w, srcW, top, bottom, columns, origin, fy, k,
                    scaled);
}

template <class T> ResampleRowFn ResampleRowOf(int32_t channels) {
  switch (channels) {
  case 1: return &ResampleRowBytes<T, 1>;
  case 2: return &ResampleRowBytes<T, 2>;
  case 3: return &ResampleRowBytes<T, 3>;
  default: return &ResampleRowBytes<T, 4>;
  }
}

// Destination pixels per stretch of a row: the filtered source columns one stretch reads (about
// twice as many) stay in the nearest cache between the column pass and the resample.
constexpr int64_t kStretchFloats = 256;

// The next level from the previous one on the CPU: the binomial filter of the previous level
// (bounded edges) resampled corner-aligned into the next, as filtering the whole level into a
// temporary and resampling that gives, bit for bit. Each worker streams its destination rows:
// the row pass fills a ring of row-filtered source rows, and each destination row is made a
// stretch at a time: the column pass makes the filtered source columns the stretch reads, of the
// two filtered rows it reads, and the resample reads them while they are in the nearest cache. No
// row depends on how the rows are split, so the destination rows split evenly over the pool.
class LevelHalving {
public:
  LevelHalving(PLImage* previous, PLImage* next)
      : previous_(previous), next_(next), W_(previous->width), H_(previous->height),
        w_(next->width), bpp_(previous->bytesPerPixel), reads_(W_, H_, next->width, next->height),
        stretch_(std::max<int64_t>(kStretchFloats / previous->channels, 8)),
        stream_(W_, H_, previous->channels, previous->pixelType, bpp_) {
    const int32_t channels = previous->channels, type = previous->pixelType;
    if (W_ * bpp_ > INT32_MAX) PLThrow(kPLErrMemory);
    int64_t stretchColumns = 1;
    for (int64_t j = 0; j < w_; j += stretch_)
      stretchColumns = std::max(stretchColumns, LastColumn(j) - FirstColumn(j) + 1);
    stretchBytes_ = plconv::BinomialStream::WholeLines(
        QVMemCheckedSize(static_cast<uint64_t>(stretchColumns), static_cast<uint64_t>(bpp_)));
    workerBytes_ = stream_.WorkerBytes() + 2 * stretchBytes_;
    scaled_ = next->maxValue != PLNominalMax(type);
    k_ = scaled_ ? next->maxValue / PLNominalMax(type) : 0.0f;
    resample_ = type == kPLPixel8    ? ResampleRowOf<uint8_t>(channels)
                : type == kPLPixel16 ? ResampleRowOf<uint16_t>(channels)
                                     : ResampleRowOf<float>(channels);
    // Float RGBA levels without a scale take the vector blend where the instruction set has one.
    if (type == kPLPixelFloat && channels == 4 && !scaled_ && W_ > 1)
      blendFloat4_ = stream_.lines.blendFloat4;
  }
  LevelHalving(const LevelHalving&) = delete;
  LevelHalving& operator=(const LevelHalving&) = delete;

  // The bytes a worker's rows take, and the destination rows.
  uint64_t WorkerBytes() const { return workerBytes_; }
  int64_t Rows() const { return next_->height; }

  // Destination rows first..last, in a worker's memory (WorkerBytes).
  void MakeRows(uint8_t* memory, int64_t first, int64_t last) const {
    const ResampleColumn* columns = reads_.columns;
    plconv::BinomialRing ring(stream_, memory);
    uint8_t* top = memory + stream_.WorkerBytes();
    uint8_t* bottom = top + stretchBytes_;
    auto source = [&](int64_t r, float*) { return previous_->RawPixelAddress(0, r); };
    for (int64_t i = first; i <= last; ++i) {
      float fy;
      const int64_t by = reads_.RowOf(i, &fy);
      ring.Prepare(by, source);
      uint8_t* out = next_->RawPixelAddress(0, i);
      for (int64_t j = 0; j < w_; j += stretch_) {
        const int64_t s0 = FirstColumn(j), count = LastColumn(j) - s0 + 1;
        if (H_ > 1)
          ring.ColumnPair(by, s0, count, top, bottom);
        else
          ring.Columns(by, s0, count, top);
        const uint8_t* lower = H_ > 1 ? bottom : top;
        const int64_t n = std::min(stretch_, w_ - j);
        if (blendFloat4_)
          blendFloat4_(reinterpret_cast<float*>(out + j * bpp_), n,
                       reinterpret_cast<const float*>(top), reinterpret_cast<const float*>(lower),
                       columns + j, s0, fy);
        else
          resample_(out + j * bpp_, n, W_, top, lower, columns + j, s0, fy, k_, scaled_);
      }
    }
  }

private:
  // The stretches: destination columns j .. j + stretch - 1 read source columns FirstColumn(j) ..
  // LastColumn(j).
  int64_t FirstColumn(int64_t j) const { return reads_.columns[j].base; }
  int64_t LastColumn(int64_t j) const {
    return std::min(reads_.columns[std::min(j + stretch_, w_) - 1].base + 1, W_ - 1);
  }

  PLImage* previous_;
  PLImage* next_;
  int64_t W_, H_, w_, bpp_;
  plconv::HalvingReads reads_;
  int64_t stretch_;
  plconv::BinomialStream stream_;
  uint64_t stretchBytes_ = 0, workerBytes_ = 0;
  bool scaled_ = false;
  float k_ = 0.0f;
  ResampleRowFn resample_ = nullptr;
  decltype(plconv::BinomialStream::lines.blendFloat4) blendFloat4_ = nullptr;
};

// The next level of several pyramids at once (previous[p] to next[p]): one pass over the pool,
// each worker making its share of every pyramid's rows, so that the workers wait for each other
// once, not once a pyramid. Each pyramid's rows are split as for that pyramid alone.
void FilterAndResampleInBands(PLImage* const* previous, PLImage* const* next, int32_t count,
                              PLMipMapScratch* scratch) {
  std::vector<std::unique_ptr<LevelHalving>> halvings;
  std::vector<int32_t> threadsOf;
  std::vector<uint64_t> offsets{0};
  int32_t threads = 1;
  for (int32_t p = 0; p < count; ++p) {
    halvings.push_back(std::make_unique<LevelHalving>(previous[p], next[p]));
    threadsOf.push_back(ThreadCountForRows(RowCount(halvings.back()->Rows())));
    threads = std::max(threads, threadsOf.back());
    offsets.push_back(offsets.back() + halvings.back()->WorkerBytes());
  }
  const uint64_t workerBytes = offsets.back();
  auto* block = static_cast<uint8_t*>(
      scratch->Get(QVMemCheckedSize(static_cast<uint64_t>(threads), workerBytes)));
  ParallelForRows(threads, threads, [&](int32_t t, bool, int32_t, int32_t) {
    uint8_t* memory = block + static_cast<uint64_t>(t) * workerBytes;
    for (int32_t p = 0; p < count; ++p) {
      if (t >= threadsOf[p]) continue;
      int32_t first, last;
      SplitRows(threadsOf[p], t, RowCount(halvings[p]->Rows()), &first, &last);
      if (first <= last) halvings[p]->MakeRows(memory + offsets[p], first, last);
    }
  });
}

} // namespace

void* PLMipMapScratch::Get(uint64_t bytes) {
  if (bytes > size || !block.get()) {
    block = QVWorkingBlock(); // the old block goes before the larger one is asked for
    size = 0;
    block = QVWorkingBlock(bytes > 0 ? bytes : 1);
    size = bytes;
  }
  return block.get();
}

PLMipMap::PLMipMap(PLImage* image, int32_t throwOnFail, uint8_t shareLevel0, uint8_t forceMinimum3,
                   int32_t minimumSize, PLMipMapScratch* scratch) {
  if (!Start(image, throwOnFail, shareLevel0, forceMinimum3 ? 3 : minimumSize)) return;
  PLMipMapScratch ownScratch;
  try {
    FillLevels(forceMinimum3 != 0, scratch ? scratch : &ownScratch);
  } catch (PLErr e) {
    Fail(e, throwOnFail);
    return;
  }
  Complete();
}

PLMipMap::PLMipMap(PLImage* image, int32_t minimumSize, Unfilled) {
  Start(image, 0, 1, minimumSize);
}

bool PLMipMap::Start(PLImage* image, int32_t throwOnFail, uint8_t shareLevel0, int32_t m) {
  status = 0;
  levels = nullptr;
  ownsLevel0 = shareLevel0 == 1 ? 0 : 1;
  // Sizes the level count loop and the samplers can work with; anything else is refused before
  // a level exists.
  if (!image || m < 1 || image->width < 1 || image->height < 1 || image->width > INT32_MAX ||
      image->height > INT32_MAX || image->pixelType == kPLPixelHalf || !image->pixels) {
    levelCount = 1;
    Fail(kPLErrInvalid, throwOnFail);
    return false;
  }
  levelCount = CountLevels(image->width, image->height, m);
  try {
    MakeLevels(image, shareLevel0, m);
  } catch (PLErr e) {
    Fail(e, throwOnFail);
    return false;
  }
  return true;
}

void PLMipMap::BuildTogether(PLImage* const* images, int32_t count, int32_t minimumSize,
                             PLMipMap** out, PLMipMapScratch* scratch) {
  for (int32_t p = 0; p < count; ++p) out[p] = nullptr;
  int32_t levelMax = 0, made = 0;
  PLMipMapScratch ownScratch;
  if (!scratch) scratch = &ownScratch;
  try {
    for (; made < count; ++made) {
      out[made] = new PLMipMap(images[made], minimumSize, Unfilled{});
      out[made]->ThrowIfFailed();
      levelMax = std::max(levelMax, out[made]->levelCount);
    }
    if (BandedOnCPU(false)) {
      std::vector<PLImage*> previous, next;
      for (int32_t i = 1; i < levelMax; ++i) {
        previous.clear();
        next.clear();
        for (int32_t p = 0; p < count; ++p) {
          if (out[p]->levelCount <= i) continue;
          previous.push_back(out[p]->levels[i - 1]);
          next.push_back(out[p]->levels[i]);
          previous.back()->MoveToCPU(true);
          next.back()->MoveToCPU(false);
        }
        FilterAndResampleInBands(previous.data(), next.data(), static_cast<int32_t>(next.size()),
                                 scratch);
      }
    } else {
      for (int32_t p = 0; p < count; ++p) out[p]->FillLevels(false, scratch);
    }
  } catch (PLErr e) {
    for (int32_t p = 0; p < count && out[p]; ++p) out[p]->Fail(e, 0);
    PLThrow(e);
  }
  for (int32_t p = 0; p < count; ++p) out[p]->Complete();
}

void PLMipMap::MakeLevels(PLImage* image, uint8_t shareLevel0, int32_t m) {
  levels = static_cast<PLImage**>(QVMemAlloc(QVMemCheckedSize(levelCount, sizeof(PLImage*))));
  for (int32_t i = 0; i < levelCount; ++i) levels[i] = nullptr;
  width = static_cast<int32_t>(image->width > m ? image->width : m);
  height = static_cast<int32_t>(image->height > m ? image->height : m);
  lastColumn = width - 1;
  lastRow = height - 1;

  if (shareLevel0 == 1 && image->width >= m && image->height >= m) {
    levels[0] = image;
  } else {
    ownsLevel0 = 1;
    levels[0] = new PLImage(0, image->width, image->height, image->channels, image->pixelType, 0);
    levels[0]->ThrowIfFailed();
    levels[0]->RectCopy(0, 0, image, 0, 0, image->width, image->height);
  }

  const int32_t channels = image->channels, type = image->pixelType;
  // The made levels, in kept memory where a set of their sizes is kept.
  KeptLevelBlocks::Set kept;
  int64_t w = width, h = height;
  if (levelCount - 1 <= KeptLevelBlocks::kMaxLevels) {
    for (int32_t i = 1; i < levelCount; ++i) {
      w = w / 2 > m ? w / 2 : m;
      h = h / 2 > m ? h / 2 : m;
      kept.bytes[kept.count++] = QVMemCheckedSize(
          static_cast<uint64_t>(w) * static_cast<uint64_t>(levels[0]->bytesPerPixel),
          static_cast<uint64_t>(h));
    }
    if (!KeptLevels().Take(kept)) kept.count = 0;
  }
  w = width;
  h = height;
  for (int32_t i = 1; i < levelCount; ++i) {
    w = w / 2 > m ? w / 2 : m;
    h = h / 2 > m ? h / 2 : m;
    if (kept.count > 0) {
      levels[i] = new PLImage(kept.blocks[i - 1], w, h, channels, type, 0);
      kept.blocks[i - 1] = nullptr;
      levels[i]->ownsPixels = 1;
    } else {
      levels[i] = new PLImage(0, w, h, channels, type, 0);
    }
    levels[i]->ThrowIfFailed();
  }
}

bool PLMipMap::BandedOnCPU(bool forceMinimum3) {
  return !forceMinimum3 && OCLDispatch(gOpenCLModeSubSampleFilter) == OCLPath::CPU &&
         OCLDispatch(gOpenCLModeReSampleAndScale) == OCLPath::CPU;
}

void PLMipMap::FillLevels(bool forceMinimum3, PLMipMapScratch* scratch) {
  if (BandedOnCPU(forceMinimum3)) {
    for (int32_t i = 1; i < levelCount; ++i) {
      levels[i - 1]->MoveToCPU(true);
      levels[i]->MoveToCPU(false);
      FilterAndResampleInBands(&levels[i - 1], &levels[i], 1, scratch);
    }
    return;
  }
  // The whole-level temporary of the forced-minimum and OpenCL paths: one block for every level,
  // the first (level 0's size) the largest.
  void* block = nullptr;
  for (int32_t i = 1; i < levelCount; ++i) {
    if (!block)
      block = scratch->Get(QVMemCheckedSize(QVMemCheckedSize(levels[0]->width, levels[0]->height),
                                            levels[0]->bytesPerPixel));
    PLImage* previous = levels[i - 1];
    std::unique_ptr<PLImage> temp(new PLImage(block, previous->width, previous->height,
                                              previous->channels, previous->pixelType, 0));
    auto copyPrevious = [&] {
      temp->RectCopy(0, 0, previous, 0, 0, previous->width, previous->height);
    };
    if (forceMinimum3) {
      copyPrevious();
      PLBlur(temp.get(), 7.0f, kBlurBoth);
    } else {
      // The OpenCL filter works in place on a copy.
      Dispatch(
          gOpenCLModeSubSampleFilter,
          [&] {
            previous->MoveToCPU(true);
            if (int32_t e = PLSeparableConvolve(previous, temp.get(), BinomialKernel5(),
                                                kConvolveBoth, kPLEdgeBounded))
              PLThrow(e);
          },
          [&] {
            copyPrevious();
            PLSubSampleFilterOCL(temp.get(), kPLEdgeBounded, kPLEdgeBounded);
          });
    }
    PLReSampleAndScale(levels[i], temp.get(), kPLEdgeBounded);
  }
}

void PLMipMap::Complete() {
  keepLevels_ = true;
  sampledLevels = 1;
  while (sampledLevels < levelCount && levels[sampledLevels]->width >= 2 &&
         levels[sampledLevels]->height >= 2)
    ++sampledLevels;
}

PLMipMap::PLMipMap(const PLMipMap& shape, int32_t throwOnFail, int32_t firstCopiedLevel,
                   int32_t firstMadeLevel) {
  status = 0;
  levels = nullptr;
  ownsLevel0 = 1;
  levelCount = shape.levelCount;
  if (shape.status != 0 || !shape.levels) {
    Fail(shape.status != 0 ? shape.status : kPLErrInvalid, throwOnFail);
    return;
  }
  try {
    levels = static_cast<PLImage**>(QVMemAlloc(QVMemCheckedSize(levelCount, sizeof(PLImage*))));
    for (int32_t i = 0; i < levelCount; ++i) levels[i] = nullptr;
    width = shape.width;
    height = shape.height;
    lastColumn = shape.lastColumn;
    lastRow = shape.lastRow;
    for (int32_t i = firstMadeLevel > 0 ? firstMadeLevel : 0; i < levelCount; ++i) {
      const PLImage* s = shape.levels[i];
      levels[i] = new PLImage(0, s->width, s->height, s->channels, s->pixelType, 0);
      levels[i]->ThrowIfFailed();
      if (i >= firstCopiedLevel)
        levels[i]->RectCopy(0, 0, shape.levels[i], 0, 0, s->width, s->height);
    }
  } catch (PLErr e) {
    Fail(e, throwOnFail);
    return;
  }
  sampledLevels = shape.sampledLevels;
}

PLMipMap::~PLMipMap() { FreeLevels(); }

void PLMipMap::getCLLevels(PLMipMap* pyramid, cl_mem levelsOut[12], int32_t* count) {
  if (!pyramid) return;
  pyramid->ThrowIfFailed();
  *count = 12;
  for (int32_t i = 0; i < 12; ++i) {
    PLImage* level = pyramid->levels[i < pyramid->levelCount ? i : pyramid->levelCount - 1];
    levelsOut[i] = level->GetCLImage(true, false);
    if (!levelsOut[i]) PLThrow(kPLErrGPUMemory);
  }
}

void PLMipMap::MoveLevelsToCPU(bool readBack) {
  if (!levels) return;
  for (int32_t i = 0; i < levelCount; ++i)
    if (levels[i]) levels[i]->MoveToCPU(readBack);
}

// ---- trilinear samplers ------------------------------------------------------------------------

namespace {

template <class T, int C>
void SampleMipMap(T* out, const PLMipMap* mip, float lod, float u, float v) {
  SampleMipMapRounded<T, C>(out, mip, lod, u, v);
}

} // namespace

#define PL_MIPMAP_SAMPLER(T, C, Name)                                                              \
  void Name(T* out, const PLMipMap* mip, float lod, float u, float v) {                            \
    SampleMipMap<T, C>(out, mip, lod, u, v);                                                       \
  }
PL_MIPMAP_SAMPLER(uint8_t, 1, SampleMipMapPixel_U8_1ch)
PL_MIPMAP_SAMPLER(uint8_t, 2, SampleMipMapPixel_U8_2ch)
PL_MIPMAP_SAMPLER(uint8_t, 3, SampleMipMapPixel_U8_3ch)
PL_MIPMAP_SAMPLER(uint8_t, 4, SampleMipMapPixel_U8_4ch)
PL_MIPMAP_SAMPLER(uint16_t, 1, SampleMipMapPixel_U16_1ch)
PL_MIPMAP_SAMPLER(uint16_t, 2, SampleMipMapPixel_U16_2ch)
PL_MIPMAP_SAMPLER(uint16_t, 3, SampleMipMapPixel_U16_3ch)
PL_MIPMAP_SAMPLER(uint16_t, 4, SampleMipMapPixel_U16_4ch)
PL_MIPMAP_SAMPLER(float, 1, SampleMipMapPixel_F32_1ch)
PL_MIPMAP_SAMPLER(float, 2, SampleMipMapPixel_F32_2ch)
PL_MIPMAP_SAMPLER(float, 3, SampleMipMapPixel_F32_3ch)
PL_MIPMAP_SAMPLER(float, 4, SampleMipMapPixel_F32_4ch)
#undef PL_MIPMAP_SAMPLER
