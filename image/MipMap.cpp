// Mip-map pyramids, their samplers, and the clamping conversion of float images into integer
// images.
#include "MipMap.h"

#include <algorithm>
#include <climits>
#include <type_traits>
#include <utility>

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

// Rows of the filtered previous level held at once by the banded build, beside the margins.
constexpr int64_t kBandRows = 64;
// Rows filtered beyond a band's rows on each side. The column pass takes the renormalised sum for
// the first and last outputs of a line (up to the kernel's tap count, 3 for the binomial kernel)
// and the plain sum elsewhere; every kept row lies this far from a band edge that is not an
// image edge, so it gets the plain sum exactly as in the whole image.
constexpr int64_t kBandMargin = 4;

// A value stored as the resample stores it: integers + 0.5, clamped, truncated.
template <class T> inline T StoreSample(float v) {
  if constexpr (std::is_same_v<T, float>)
    return v;
  else
    return ClampTrunc<T>(v + 0.5f);
}

// Where each destination column of the corner-aligned resample reads: its left source column
// and the blend fraction. One table per level, shared by every row and worker.
struct ResampleColumn {
  int64_t base;
  float f;
};

// Destination rows first .. last of the corner-aligned bilinear resample, read from a band of
// the filtered source that holds source rows from bandTop on, upright, bandStep bytes apart.
template <class T, int C>
void ResampleBandRows(PLImage* dst, int64_t srcW, int64_t srcH, const uint8_t* band,
                      int64_t bandTop, int64_t bandStep, const ResampleColumn* columns, float sy,
                      float k, bool scaled, int32_t first, int32_t last) {
  constexpr int64_t bpp = static_cast<int64_t>(sizeof(T)) * C;
  const int64_t right = srcW > 1 ? bpp : 0;
  const int64_t down = srcH > 1 ? bandStep : 0;
  for (int32_t i = first; i <= last; ++i) {
    T* out = reinterpret_cast<T*>(dst->PixelAddress(0, i));
    int64_t by;
    float fy;
    plsample::ClampAxis(static_cast<float>(i) * sy, srcH, &by, &fy);
    const uint8_t* top = band + (by - bandTop) * bandStep;
    for (int64_t j = 0; j < dst->width; ++j, out += C) {
      const uint8_t* tl = top + columns[j].base * bpp;
      PLVec4 v = plsample::Blend<T, C>(tl, tl + right, tl + down, tl + down + right, columns[j].f,
                                       fy);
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
}

template <class T>
void ResampleBandRowsOf(int32_t channels, PLImage* dst, int64_t srcW, int64_t srcH,
                        const uint8_t* band, int64_t bandTop, int64_t bandStep,
                        const ResampleColumn* columns, float sy, float k, bool scaled,
                        int32_t first, int32_t last) {
#define PL_RESAMPLE_BAND(C)                                                                       \
  ResampleBandRows<T, C>(dst, srcW, srcH, band, bandTop, bandStep, columns, sy, k, scaled, first, \
                         last)
  switch (channels) {
  case 1: PL_RESAMPLE_BAND(1); break;
  case 2: PL_RESAMPLE_BAND(2); break;
  case 3: PL_RESAMPLE_BAND(3); break;
  default: PL_RESAMPLE_BAND(4); break;
  }
#undef PL_RESAMPLE_BAND
}

// The next level from the previous one on the CPU: the binomial filter of the previous level
// (bounded edges) resampled corner-aligned into the next, as filtering the whole level into a
// temporary and resampling that gives, bit for bit. The filter runs on bands of rows with
// margins, so each worker's temporary is a band (held in the scratch) instead of a whole level,
// resampled while it is still in the cache; the bands split over the pool.
void FilterAndResampleInBands(PLImage* previous, PLImage* next, PLMipMapScratch* scratch) {
  const int64_t W = previous->width, H = previous->height;
  const int32_t channels = previous->channels, type = previous->pixelType;
  const int64_t bpp = previous->bytesPerPixel;
  if (W * bpp > INT32_MAX) PLThrow(kPLErrMemory);
  const int64_t w = next->width, h = next->height;
  // The resample's own scale factors.
  const float sx = w > 1 ? (static_cast<float>(W) - 1) / static_cast<float>(w - 1) : 0.0f;
  const float sy = h > 1 ? (static_cast<float>(H) - 1) / static_cast<float>(h - 1) : 0.0f;
  auto firstRowOf = [&](int64_t i) {
    int64_t by;
    float fy;
    plsample::ClampAxis(static_cast<float>(i) * sy, H, &by, &fy);
    return by;
  };
  QVMemBlock columnBlock(QVMemCheckedSize(static_cast<uint64_t>(w), sizeof(ResampleColumn)));
  ResampleColumn* columns = columnBlock.as<ResampleColumn>();
  for (int64_t j = 0; j < w; ++j)
    plsample::ClampAxis(static_cast<float>(j) * sx, W, &columns[j].base, &columns[j].f);
  // Destination rows i0 .. i1 of each band read at most kBandRows filtered rows.
  struct Band {
    int64_t i0, i1;
  };
  // At most one band per destination row.
  QVMemBlock bandBlock(QVMemCheckedSize(static_cast<uint64_t>(h), sizeof(Band)));
  Band* bands = bandBlock.as<Band>();
  int32_t bandCount = 0;
  for (int64_t i0 = 0; i0 < h;) {
    const int64_t need0 = firstRowOf(i0);
    int64_t i1 = i0;
    while (i1 + 1 < h && std::min(firstRowOf(i1 + 1) + 1, H - 1) - need0 < kBandRows) ++i1;
    bands[bandCount++] = {i0, i1};
    i0 = i1 + 1;
  }
  const int64_t bandStep = W * bpp;
  const int32_t threads = std::min(ThreadCountForRows(RowCount(h)), bandCount);
  const int64_t bandRows = std::min(H, kBandRows + 2 * kBandMargin);
  const uint64_t bandBytes =
      QVMemCheckedSize(static_cast<uint64_t>(bandRows), static_cast<uint64_t>(bandStep));
  auto* block = static_cast<uint8_t*>(
      scratch->Get(QVMemCheckedSize(static_cast<uint64_t>(threads), bandBytes)));
  QVMemBlock errorBlock(QVMemCheckedSize(static_cast<uint64_t>(threads), sizeof(int32_t)));
  int32_t* errors = errorBlock.as<int32_t>();
  std::fill(errors, errors + threads, 0);

  ParallelForRows(threads, bandCount, [&](int32_t t, bool, int32_t firstBand, int32_t lastBand) {
    uint8_t* band = block + static_cast<int64_t>(t) * static_cast<int64_t>(bandBytes);
    // Inside this chunk the convolution's own split would run its pieces one after the other on
    // this thread: one piece walks the band's columns with the fewest ring refills.
    struct Budget {
      int32_t saved = ThreadProcessorBudget();
      Budget() { SetThreadProcessorBudget(1); }
      ~Budget() { SetThreadProcessorBudget(saved); }
    } budget;
    try {
      // The band temporaries carry the nominal maximum, as the whole-level temporary did.
      PLImage probe(band, W, 1, channels, type, 0);
      const bool scaled = next->maxValue != probe.maxValue;
      const float k = scaled ? next->maxValue / probe.maxValue : 0.0f;
      for (int32_t b = firstBand; b <= lastBand; ++b) {
        const int64_t i0 = bands[b].i0, i1 = bands[b].i1;
        const int64_t need0 = firstRowOf(i0), need1 = std::min(firstRowOf(i1) + 1, H - 1);
        const int64_t top = std::max<int64_t>(0, need0 - kBandMargin);
        const int64_t bottom = std::min(H - 1, need1 + kBandMargin);
        const int64_t rows = bottom - top + 1;
        // The previous level's logical rows top .. bottom, in its own orientation.
        const int64_t lowestMemoryRow = previous->bottomUp ? H - 1 - bottom : top;
        PLImage source(previous->pixels + lowestMemoryRow * static_cast<int64_t>(previous->rowBytes),
                       W, rows, previous->rowBytes, channels, type, previous->bottomUp);
        PLImage filtered(band, W, rows, static_cast<int32_t>(bandStep), channels, type, 0);
        source.ThrowIfFailed();
        filtered.ThrowIfFailed();
        if (int32_t e = PLSeparableConvolve(&source, &filtered, BinomialKernel5(), kConvolveBoth,
                                            kPLEdgeBounded))
          PLThrow(e);
        const int32_t first = static_cast<int32_t>(i0), last = static_cast<int32_t>(i1);
#define PL_RESAMPLE_BAND(T)                                                                       \
  ResampleBandRowsOf<T>(channels, next, W, H, band, top, bandStep, columns, sy, k, scaled, first, \
                        last)
        switch (type) {
        case kPLPixel8: PL_RESAMPLE_BAND(uint8_t); break;
        case kPLPixel16: PL_RESAMPLE_BAND(uint16_t); break;
        default: PL_RESAMPLE_BAND(float); break;
        }
#undef PL_RESAMPLE_BAND
      }
    } catch (PLErr e) {
      errors[t] = e != 0 ? e : kPLErrInvalid;
    }
  });
  for (int32_t t = 0; t < threads; ++t)
    if (errors[t] != 0) PLThrow(errors[t]);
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
