// Mip-map pyramids, their samplers, and the clamping conversion of float images into integer
// images.
#include "MipMap.h"

#include <algorithm>
#include <climits>
#include <type_traits>
#include <utility>
#include <vector>

#include "BinomialRows.h"
#include "Convolution.h"
#include "GaussianBlur.h"
#include "ImageLayout.h"
#include "PixelRows.h"
#include "PixelSimd.h"
#include "ResampleScale.h"
#include "Samplers.h"
#include "SubsampleFilter.h"
#include "core/Dispatch.h"
#include "core/ThreadPool.h"

int32_t gOpenCLModeMultiChanClamp = 0;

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

void PLMipMap::FreeLevels() {
  if (!levels) return;
  if (ownsLevel0) delete levels[0];
  for (int32_t i = 1; i < levelCount; ++i) delete levels[i];
  QVMemFree(levels);
  levels = nullptr;
}

void PLMipMap::Fail(int32_t code, int32_t throwOnFail) {
  FreeLevels();
  status = code;
  if (throwOnFail == 1) PLThrow(code);
}

namespace {

// Filtered rows of the previous level per band: the unit the pool splits.
constexpr int64_t kBandRows = 64;

// A value stored as the resample stores it: integers + 0.5, clamped, truncated.
template <class T> inline T StoreSample(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return ClampTrunc<T>(v + 0.5f);
}

using plconv::ResampleColumn;

// One destination row of the corner-aligned bilinear resample from the filtered source rows top
// and bottom (the same row where the source has one).
template <class T, int C>
void ResampleRow(T* out, int64_t w, int64_t srcW, const uint8_t* top, const uint8_t* bottom,
                 const ResampleColumn* columns, float fy, float k, bool scaled) {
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
      const int64_t o0 = c[0].base * bpp, o1 = c[1].base * bpp, o2 = c[2].base * bpp,
                    o3 = c[3].base * bpp;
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
    const int64_t at = columns[j].base * bpp;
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
                               const uint8_t* bottom, const ResampleColumn* columns, float fy,
                               float k, bool scaled);

template <class T, int C>
void ResampleRowBytes(uint8_t* out, int64_t w, int64_t srcW, const uint8_t* top,
                      const uint8_t* bottom, const ResampleColumn* columns, float fy, float k,
                      bool scaled) {
  ResampleRow<T, C>(reinterpret_cast<T*>(out), w, srcW, top, bottom, columns, fy, k, scaled);
}

template <class T> ResampleRowFn ResampleRowOf(int32_t channels) {
  switch (channels) {
  case 1: return &ResampleRowBytes<T, 1>;
  case 2: return &ResampleRowBytes<T, 2>;
  case 3: return &ResampleRowBytes<T, 3>;
  default: return &ResampleRowBytes<T, 4>;
  }
}

// The next level from the previous one on the CPU: the binomial filter of the previous level
// (bounded edges) resampled corner-aligned into the next, as filtering the whole level into a
// temporary and resampling that gives, bit for bit. Each worker streams its destination rows:
// the row pass fills a ring of five filtered source rows, the column pass makes only the
// filtered rows the resample reads, into two rows, and the resample reads them while they are
// in the cache. No row depends on how the rows are split, so the bands split over the pool.
void FilterAndResampleInBands(PLImage* previous, PLImage* next, PLMipMapScratch* scratch) {
  const int64_t W = previous->width, H = previous->height;
  const int32_t channels = previous->channels, type = previous->pixelType;
  const int64_t bpp = previous->bytesPerPixel;
  if (W * bpp > INT32_MAX) PLThrow(kPLErrMemory);
  const int64_t w = next->width, h = next->height;
  const plconv::HalvingReads reads(W, H, w, h);
  const ResampleColumn* columns = reads.columns;
  const std::vector<plconv::HalvingReads::Band> bands = reads.Bands(kBandRows);
  const int32_t bandCount = static_cast<int32_t>(bands.size());
  const int32_t threads = std::min(ThreadCountForRows(RowCount(h)), bandCount);

  const plconv::BinomialStream stream(W, H, channels, type, bpp);
  const uint64_t workerBytes = stream.WorkerBytes();
  auto* block = static_cast<uint8_t*>(
      scratch->Get(QVMemCheckedSize(static_cast<uint64_t>(threads), workerBytes)));

  PLImage probe(block, W, 1, channels, type, 0); // the nominal maximum of the pixel type
  const bool scaled = next->maxValue != probe.maxValue;
  const float k = scaled ? next->maxValue / probe.maxValue : 0.0f;
  const ResampleRowFn resample = type == kPLPixel8    ? ResampleRowOf<uint8_t>(channels)
                                 : type == kPLPixel16 ? ResampleRowOf<uint16_t>(channels)
                                                      : ResampleRowOf<float>(channels);

  ParallelForRows(threads, bandCount, [&](int32_t t, bool, int32_t firstBand, int32_t lastBand) {
    plconv::BinomialRing ring(stream,
                              block + static_cast<int64_t>(t) * static_cast<int64_t>(workerBytes));
    auto source = [&](int64_t r, float*) { return previous->RawPixelAddress(0, r); };
    auto filtered = [&](int64_t y) { return ring.Filtered(y, source); };
    for (int64_t i = bands[firstBand].i0; i <= bands[lastBand].i1; ++i) {
      float fy;
      const int64_t by = reads.RowOf(i, &fy);
      const uint8_t* top = filtered(by);
      const uint8_t* bottom = H > 1 ? filtered(by + 1) : top;
      resample(next->RawPixelAddress(0, i), w, W, top, bottom, columns, fy, k, scaled);
    }
  });
}

} // namespace

void* PLMipMapScratch::Get(uint64_t bytes) {
  if (bytes > size || !block.get()) {
    block = QVMemBlock(); // the old block goes before the larger one is asked for
    size = 0;
    block = QVMemBlock(bytes > 0 ? bytes : 1);
    size = bytes;
  }
  return block.get();
}

PLMipMap::PLMipMap(PLImage* image, int32_t throwOnFail, uint8_t shareLevel0,
                   uint8_t forceMinimum3, int32_t minimumSize, PLMipMapScratch* scratch) {
  status = 0;
  levels = nullptr;
  ownsLevel0 = shareLevel0 == 1 ? 0 : 1;
  const int32_t m = forceMinimum3 ? 3 : minimumSize;
  // Sizes the level count loop and the samplers can work with; anything else is refused before
  // a level exists.
  if (!image || m < 1 || image->width < 1 || image->height < 1 || image->width > INT32_MAX ||
      image->height > INT32_MAX || image->pixelType == kPLPixelHalf || !image->pixels) {
    levelCount = 1;
    Fail(kPLErrInvalid, throwOnFail);
    return;
  }
  levelCount = CountLevels(image->width, image->height, m);
  PLImage* temp = nullptr;
  PLMipMapScratch ownScratch;
  if (!scratch) scratch = &ownScratch;
  try {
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
    // The whole-level temporary of the forced-minimum and OpenCL paths: one block for every
    // level, the first (level 0's size) the largest.
    void* block = nullptr;
    auto wholeLevelBlock = [&] {
      if (!block)
        block = scratch->Get(QVMemCheckedSize(
            QVMemCheckedSize(levels[0]->width, levels[0]->height), levels[0]->bytesPerPixel));
      return block;
    };
    const bool banded = !forceMinimum3 &&
                        OCLDispatch(gOpenCLModeSubSampleFilter) == OCLPath::CPU &&
                        OCLDispatch(gOpenCLModeReSampleAndScale) == OCLPath::CPU;
    int64_t w = width, h = height;
    for (int32_t i = 1; i < levelCount; ++i) {
      PLImage* previous = levels[i - 1];
      w = w / 2 > m ? w / 2 : m;
      h = h / 2 > m ? h / 2 : m;
      levels[i] = new PLImage(0, w, h, channels, type, 0);
      levels[i]->ThrowIfFailed();
      if (banded) {
        previous->MoveToCPU(true);
        levels[i]->MoveToCPU(false);
        FilterAndResampleInBands(previous, levels[i], scratch);
        continue;
      }
      temp = new PLImage(wholeLevelBlock(), previous->width, previous->height, channels, type, 0);
      auto copyPrevious = [&] {
        temp->RectCopy(0, 0, previous, 0, 0, previous->width, previous->height);
      };
      if (forceMinimum3) {
        copyPrevious();
        PLBlur(temp, 7.0f, kBlurBoth);
      } else {
        // The OpenCL filter works in place on a copy.
        Dispatch(
            gOpenCLModeSubSampleFilter,
            [&] {
              previous->MoveToCPU(true);
              if (int32_t e = PLSeparableConvolve(previous, temp, BinomialKernel5(), kConvolveBoth,
                                                  kPLEdgeBounded))
                PLThrow(e);
            },
            [&] {
              copyPrevious();
              PLSubSampleFilterOCL(temp, kPLEdgeBounded, kPLEdgeBounded);
            });
      }
      PLReSampleAndScale(levels[i], temp, kPLEdgeBounded);
      delete temp;
      temp = nullptr;
    }
  } catch (PLErr e) {
    delete temp;
    Fail(e, throwOnFail);
    return;
  }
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

template <class T, int C> void SampleMipMap(T* out, const PLMipMap* mip, float lod, float u, float v) {
  SampleMipMapRounded<T, C>(out, mip, lod, u, v);
}

} // namespace

#define PL_MIPMAP_SAMPLER(T, C, Name)                                                           \
  void Name(T* out, const PLMipMap* mip, float lod, float u, float v) {                          \
    SampleMipMap<T, C>(out, mip, lod, u, v);                                                     \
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

namespace {

// ---- clamping conversion ---------------------------------------------------------------------

struct ClampArgs {
  const PLImage* dst;
  const PLImage* src;
  float low, high, scale;
};

// One value: 0 at or below low (NaN too), the top value at or above high, else v × scale + 0.5
// truncated, kept inside the type's range.
template <class T> inline T ClampValue(float v, const ClampArgs& a, T top) {
  if (v <= a.low) return T(0);
  if (v >= a.high) return top;
  return ClampTrunc<T>(v * a.scale + 0.5f);
}

template <class T> void ClampRows(const ClampArgs& a, int32_t first, int32_t last) {
  const int64_t n = a.dst->width * a.dst->channels;
  // The truncated scale, kept inside the type's range.
  const T top = ClampTrunc<T>(a.scale);
  for (int32_t y = first; y <= last; ++y) {
    T* d = reinterpret_cast<T*>(a.dst->RawPixelAddress(0, y));
    const float* s = reinterpret_cast<const float*>(a.src->RawPixelAddress(0, y));
    int64_t i = 0;
#if PL_HAVE_SSE2
    const __m128 low = _mm_set1_ps(a.low), high = _mm_set1_ps(a.high);
    const __m128 scale = _mm_set1_ps(a.scale), half = _mm_set1_ps(0.5f);
    const __m128 full = _mm_set1_ps(static_cast<float>(kFullValue<T>));
    const __m128i topv = _mm_set1_epi32(top);
    for (; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(s + i);
      __m128i r = plsimd::ClampTrunc4(_mm_add_ps(_mm_mul_ps(v, scale), half), full);
      __m128i ge = _mm_castps_si128(_mm_cmpge_ps(v, high));
      __m128i le = _mm_castps_si128(_mm_cmple_ps(v, low));
      r = _mm_or_si128(_mm_andnot_si128(ge, r), _mm_and_si128(ge, topv));
      r = _mm_andnot_si128(le, r);
      plsimd::Store4(d + i, r);
    }
#endif
    for (; i < n; ++i) d[i] = ClampValue<T>(s[i], a, top);
  }
}

} // namespace

int32_t PLMultiChanClamp(PLImage* destination, PLImage* source, float low, float high) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (dst.pixelType == kPLPixelFloat && dst.channels != src.channels) return 0;
  if (src.pixelType != kPLPixelFloat) return 0;
  if (PLSizesDiffer(&dst, &src)) return 0;
  return Dispatch(
      gOpenCLModeMultiChanClamp, [&] { return PLMultiChanClampCPU(&dst, &src, low, high); },
      [&] { PLMultiChanClampOCL(&dst, &src, low, high); });
}

int32_t PLMultiChanClampCPU(PLImage* destination, PLImage* source, float low, float high) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (src.pixelType != kPLPixelFloat || dst.width != src.width || dst.height != src.height)
    return 0;
  if (dst.pixelType != kPLPixel8 && dst.pixelType != kPLPixel16) return 0;
  // Walking the source with the destination's channel count would read past its rows.
  if (dst.channels != src.channels) return kPLErrInvalid;
  Prepare(src, true);
  Prepare(dst, false);
  if (Empty(dst)) return 0;
  ClampArgs a{&dst, &src, src.maxValue * low, src.maxValue * high, 0.0f};
  if (a.low > a.high) std::swap(a.low, a.high);
  VisitPixelType(dst.pixelType, [&](auto t) {
    using T = decltype(t);
    if constexpr (!std::is_same_v<T, float>) {
      // An 8-bit destination takes its type's nominal maximum, whatever its own maxValue says.
      a.scale = (std::is_same_v<T, uint8_t> ? kPLMaxOf<T> : dst.maxValue) / src.maxValue;
      ForRowBands(dst.height, [&](int32_t first, int32_t last) { ClampRows<T>(a, first, last); });
    }
  });
  return 0;
}
