// Mip-map pyramids, their samplers, and the clamping conversion of float images into integer
// images.
#include "MipMap.h"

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
    // One block for every temporary: the first (level 0's size) is the largest.
    void* block = nullptr;
    if (levelCount > 1)
      block = scratch->Get(QVMemCheckedSize(
          QVMemCheckedSize(levels[0]->width, levels[0]->height), levels[0]->bytesPerPixel));
    int64_t w = width, h = height;
    for (int32_t i = 1; i < levelCount; ++i) {
      PLImage* previous = levels[i - 1];
      temp = new PLImage(block, previous->width, previous->height, channels, type, 0);
      auto copyPrevious = [&] {
        temp->RectCopy(0, 0, previous, 0, 0, previous->width, previous->height);
      };
      w = w / 2 > m ? w / 2 : m;
      h = h / 2 > m ? h / 2 : m;
      levels[i] = new PLImage(0, w, h, channels, type, 0);
      levels[i]->ThrowIfFailed();
      if (forceMinimum3) {
        copyPrevious();
        PLBlur(temp, 7.0f, kBlurBoth);
      } else {
        // On the CPU the binomial filter reads the previous level and writes the temporary
        // directly (its row pass turns a bottom-up level 0 upright), which gives the bits of
        // filtering a copy in place without writing and reading the copy.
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

PLMipMap::PLMipMap(const PLMipMap& shape, int32_t throwOnFail, int32_t firstCopiedLevel) {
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
    for (int32_t i = 0; i < levelCount; ++i) {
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
  const PLVec4 s = SampleMipMapLevels<T, C>(mip, lod, u, v);
#ifdef PL_HAVE_SSE2
  if constexpr (C == 4 && !std::is_same_v<T, float>) { // the rounding below, four lanes at once
    const __m128 full = _mm_set1_ps(static_cast<float>(kFullValue<T>));
    plsimd::Store4(out, plsimd::ClampTrunc4(_mm_add_ps(_mm_load_ps(s.v), _mm_set1_ps(0.5f)), full));
    return;
  }
#endif
  for (int c = 0; c < C; ++c) {
    if constexpr (std::is_same_v<T, float>)
      out[c] = s.v[c];
    else
      out[c] = ClampTrunc<T>(s.v[c] + 0.5f);
  }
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
