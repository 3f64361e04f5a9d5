// Per-pixel and alpha operations on whole images. Shared rules: WholeImage.h.
#include "PixelOps.h"
#include "ImageLayout.h"

#include <atomic>
#include <cfloat>
#include <cstring>
#include <type_traits>

#include "PixelRows.h"
#include "PixelSimd.h"
#include "WholeImage.h"

// Changes or tests whole images: clamps, clears and scales values, multiplies colour by alpha,
// examines alpha, and centres one image in another. Most public functions, at the end, resolve the
// image with Need, refuse bad arguments and give Dispatch or a variant of it a CPU and an OpenCL
// version. The CPU versions call Prepare, stop at an empty image and run typed row functions over
// bands of rows. PLEnsureStraightAlpha and PLEnsurePremultipliedAlpha tie the pixels to
// alphaState, which they change only once a needed conversion has returned 0. The centred copies
// only work out offsets and leave the copying to PLImage.
int32_t gOpenCLModeImageClamp01 = 0;
int32_t gOpenCLModeImageClearColor = 0;
int32_t gOpenCLModeImageClearChannel = 0;
int32_t gOpenCLModeScaleChannel = 0;
int32_t gOpenCLModePremultiplyRGBA = 0;
int32_t gOpenCLModeAlphaIsFullOff = 0;
int32_t gOpenCLModeAlphaIsNotFullOn = 0;

using namespace plpix;

namespace {

// ---- clamp ---------------------------------------------------------------------------------

int32_t Clamp01CPU(PLImage& image) {
  if (image.pixelType != kPLPixelFloat) return kPLErrInvalid;
  Prepare(image, true);
  if (Empty(image)) return 0;
  // Counts values, not pixels, so alpha is clamped along with the colour.
  const int64_t n = image.width * image.channels;
  ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
      for (int64_t i = 0; i < n; ++i) {
        float v = p[i];
        // A value that is not a number fails both comparisons and stays as it is.
        p[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
      }
    }
  });
  return 0;
}

// ---- clear colour and channel -------------------------------------------------------------------

template <class T>
void StoreColour(uint8_t* pixel, const float* c, int32_t channels, float maxValue) {
  T* p = reinterpret_cast<T*>(pixel);
  for (int32_t k = 0; k < channels; ++k) {
    // Float uses the image's own maximum, the integer types their full range whatever that maximum
    // is. A component of 0.5 becomes 127.5 + 0.5 = 128 in 8 bits, but 32767.5 + 0.499, truncated
    // to 32767, in 16 bits.
    if constexpr (std::is_same_v<T, float>)
      p[k] = c[k] * maxValue;
    else if constexpr (sizeof(T) == 1)
      p[k] = ClampTruncDouble<T>(static_cast<double>(c[k]) * 255.0 + 0.5);
    else
      p[k] = ClampTruncDouble<T>(static_cast<double>(c[k]) * 65535.0 + 0.499);
  }
}

int32_t ClearColorCPU(PLImage& image, float c0, float c1, float c2, float c3) {
  if (image.pixelType == kPLPixelHalf) return kPLErrInvalid;
  // Each pixel is about to be overwritten, so the old contents are not asked for.
  Prepare(image, false);
  if (Empty(image)) return 0;
  const float c[4] = {c0, c1, c2, c3};
  // Room for four floats, the largest pixel handled here; the colour too has just four components,
  // so an image may have at most four channels.
  uint8_t pixel[16];
  VisitPixelType(image.pixelType, [&](auto t) {
    StoreColour<decltype(t)>(pixel, c, image.channels, image.maxValue);
  });
  const size_t size = static_cast<size_t>(image.bytesPerPixel);
  const size_t bytes = static_cast<size_t>(image.width) * size;
  uint8_t* first = image.RawPixelAddress(0, 0);
  // Builds row 0 pixel by pixel, as the pattern for the other rows; it must be complete before the
  // next loop copies it.
  for (size_t x = 0; x < bytes; x += size) std::memcpy(first + x, pixel, size);
  for (int64_t y = 1; y < image.height; ++y) std::memcpy(image.RawPixelAddress(0, y), first, bytes);
  return 0;
}

// Replaces each value of one channel by op(old value). Bands share op, so it must not change state
// of its own.
template <class T, class Op> void ForChannel(PLImage& image, int32_t channel, Op op) {
  const int64_t step = image.channels, w = image.width;
  ForRowBands(image.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y)) + channel;
      for (int64_t x = 0; x < w; ++x, p += step) *p = op(*p);
    }
  });
}

int32_t ClearChannelCPU(PLImage& image, int32_t channel, float value) {
  if (channel < 0 || channel >= image.channels || image.pixelType == kPLPixelHalf)
    return kPLErrInvalid;
  // The contents are needed although the channel is overwritten, because the other channels must
  // survive.
  Prepare(image, true);
  if (Empty(image)) return 0;
  if (image.pixelType == kPLPixel8) {
    // value is a fraction of the full range: 0.5 gives 127.5 + 0.5 = 128, and results outside 0 to
    // 255 are clamped.
    uint8_t v = ClampTrunc<uint8_t>(value * 255.0f + 0.5f);
    ForChannel<uint8_t>(image, channel, [v](uint8_t) { return v; });
  } else if (image.pixelType == kPLPixel16) {
    uint16_t v = ClampTrunc<uint16_t>(value * 65535.0f + 0.5f);
    ForChannel<uint16_t>(image, channel, [v](uint16_t) { return v; });
  } else {
    // For float the value is stored as given, without the image's maximum that ClearColorCPU
    // multiplies by.
    ForChannel<float>(image, channel, [value](float) { return value; });
  }
  return 0;
}

int32_t ScaleChannelCPU(PLImage& image, int32_t channel, float factor) {
  if (channel < 0 || channel >= image.channels || image.pixelType == kPLPixelHalf)
    return kPLErrInvalid;
  Prepare(image, true);
  if (Empty(image)) return 0;
  if (image.pixelType == kPLPixel8) {
    // p above the full value gives the full value, below 0 gives 0, else p + 0.5 truncated.
    ForChannel<uint8_t>(image, channel, [factor](uint8_t v) {
      // For example 200 times 1.5 is 300 and is stored as 255, while 101 times 0.5 is 50.5 and
      // rounds up to 51.
      return ClampTrunc<uint8_t>(static_cast<float>(v) * factor + 0.5f);
    });
  } else if (image.pixelType == kPLPixel16) {
    ForChannel<uint16_t>(image, channel, [factor](uint16_t v) {
      return ClampTrunc<uint16_t>(static_cast<float>(v) * factor + 0.5f);
    });
  } else if (channel == 3) {
    ForChannel<float>(image, channel, [factor](float v) {
      float p = v * factor;
      return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
    });
  } else {
    // The lower bound is the smallest normal float, not 0: colour never reaches 0 here.
    ForChannel<float>(image, channel, [factor](float v) {
      // An input of 0 gives 0 whatever the finite factor, and is then raised to FLT_MIN, as
      // negative products are. A product that is not a number passes both tests unchanged.
      float p = v * factor;
      return p < FLT_MIN ? FLT_MIN : (p > FLT_MAX ? FLT_MAX : p);
    });
  }
  return 0;
}

// ---- premultiplication with a scale -------------------------------------------------------------

template <class T>
void PremultiplyScaleRows(const PLImage& dst, const PLImage& src, float f, int32_t first,
                          int32_t last) {
#if PL_HAVE_SSE2
  // With SSE2 the integer types finish inside this block and return; float falls through to the
  // scalar loop below.
  if constexpr (!std::is_same_v<T, float>) {
    // Colour lanes times w, the alpha lane times 1 (it rounds to itself).
    const __m128 vf = _mm_set1_ps(f), half = _mm_set1_ps(0.5f);
    const __m128 full = _mm_set1_ps(static_cast<float>(kFullValue<T>));
    if constexpr (sizeof(T) == 1) {
      // A maximum of 255 with a scale of 1 leads to this factor.
      if (f == 1.0f / 255.0f) { // the plain premultiplication: exact in integers
        for (int32_t y = first; y <= last; ++y)
          plsimd::Premultiply8Exact(reinterpret_cast<T*>(dst.RawPixelAddress(0, y)),
                                    reinterpret_cast<const T*>(src.RawPixelAddress(0, y)),
                                    dst.width);
        return;
      }
      // An 8-bit alpha has just 256 possible values, so its factor a * f can be prepared ahead of
      // the pixels; this happens once per band.
      const plsimd::AlphaFactors8 factors([f](int32_t a) { return static_cast<float>(a) * f; });
      for (int32_t y = first; y <= last; ++y) {
        T* d = reinterpret_cast<T*>(dst.RawPixelAddress(0, y));
        const T* s = reinterpret_cast<const T*>(src.RawPixelAddress(0, y));
        // The wide routine reports how many pixels it handled. Both pointers then skip four values
        // per pixel, and ForPixels does the rest of the row.
        const int64_t done = plsimd::PremultiplyScale8Wide(d, s, dst.width, f);
        d += 4 * done;
        s += 4 * done;
        plsimd::ForPixels(d, s, dst.width - done, [&factors, half, full](__m128 v) {
          return plsimd::ClampTrunc4(_mm_add_ps(_mm_mul_ps(v, factors.Of(v)), half), full);
        });
      }
      return;
    }
    for (int32_t y = first; y <= last; ++y) {
      T* d = reinterpret_cast<T*>(dst.RawPixelAddress(0, y));
      const T* s = reinterpret_cast<const T*>(src.RawPixelAddress(0, y));
      plsimd::ForPixels(d, s, dst.width, [vf, half, full](__m128 v) {
        // Alpha times f is spread over the four lanes, then the alpha lane is set to 1. Without
        // that, alpha would be multiplied by itself, so a half-transparent pixel would come out
        // about a quarter opaque.
        __m128 w = plsimd::AlphaLaneToOne(_mm_mul_ps(plsimd::BroadcastAlpha(v), vf));
        return plsimd::ClampTrunc4(_mm_add_ps(_mm_mul_ps(v, w), half), full);
      });
    }
    return;
  }
#endif
  for (int32_t y = first; y <= last; ++y) {
    T* d = reinterpret_cast<T*>(dst.RawPixelAddress(0, y));
    const T* s = reinterpret_cast<const T*>(src.RawPixelAddress(0, y));
    for (int64_t x = 0; x < dst.width; ++x, d += 4, s += 4) {
      // Read before anything is stored, since destination and source may be the same image.
      T a = s[3];
      if constexpr (std::is_same_v<T, float>) {
        float w = f * a;
        d[0] = s[0] * w;
        d[1] = s[1] * w;
        d[2] = s[2] * w;
      } else {
        // With f = 1/255, a colour of 200 and an alpha of 128, w is about 0.502; 200 * w + 0.5 is
        // 100.89, stored as 100.
        float w = static_cast<float>(a) * f;
        d[0] = ClampTrunc<T>(static_cast<float>(s[0]) * w + 0.5f);
        d[1] = ClampTrunc<T>(static_cast<float>(s[1]) * w + 0.5f);
        d[2] = ClampTrunc<T>(static_cast<float>(s[2]) * w + 0.5f);
      }
      // Alpha is copied unchanged, whatever the scale.
      d[3] = a;
    }
  }
}

// ---- alpha tests --------------------------------------------------------------------------

// Alpha readers by channel type: IsZero and IsFull answer for one alpha value.
template <class C> struct Alpha {
  using T = C;
  static bool IsZero(T a) { return a == 0; }
  // Full means the type's highest value, not the image's own maximum.
  static bool IsFull(T a) { return a == kFullValue<T>; }
};
template <> struct Alpha<float> {
  using T = float;
  static bool IsZero(T a) { return a == 0.0f; }
  // Exactly 1: a float alpha above 1 does not count as full.
  static bool IsFull(T a) { return a == 1.0f; }
};
template <> struct Alpha<PLHalfBits> { // half-float bits: +-0 and exactly 1.0
  using T = uint16_t;
  // The mask drops the sign bit, so that -0 counts as zero, as it does in the float comparison
  // above.
  static bool IsZero(T a) { return (a & 0x7FFF) == 0; }
  static bool IsFull(T a) { return a == 0x3C00; }
};

// Sets *flag to answer at the first pixel whose alpha breaks the rule the flag starts with, and
// stops; rows of a band are not started once any band has found it.
template <class R, bool FullOff>
void AlphaTestRows(const PLImage& image, std::atomic<uint8_t>* flag, int32_t first, int32_t last) {
  // The opposite of the value the flag starts with in AlphaTestCPU; the flag can change only once,
  // in this direction.
  const uint8_t answer = FullOff ? 0 : 1;
  for (int32_t y = first; y <= last; ++y) {
    // Relaxed order is enough because no other data depends on the flag. A band that sees the
    // change late merely scans a row more.
    if (flag->load(std::memory_order_relaxed) == answer) return;
    const typename R::T* p = reinterpret_cast<const typename R::T*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      bool breaks = FullOff ? !R::IsZero(p[3]) : !R::IsFull(p[3]);
      if (breaks) {
        flag->store(answer, std::memory_order_relaxed);
        return;
      }
    }
  }
}

// memcpy allows a row address that is not a multiple of 8 and avoids reading bytes through a
// pointer of another type.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether every alpha of one row of 4-channel pixels holds the type's full value (1.0f exactly
// for float): whole pixels are ANDed together (their alpha bit patterns compared for float), so
// that the loop has no branch per pixel. Renders ask this of every frame they are handed.
bool RowAlphaFull(const uint8_t* row, int64_t width, int32_t pixelType) {
  if (pixelType == kPLPixel8) {
    // One load covers two 8-bit pixels. The mask picks bytes 3 and 7, their alphas, which assumes
    // little-endian byte order.
    constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
    uint64_t a = ~0ull, b = ~0ull, c = ~0ull, d = ~0ull;
    int64_t x = 0;
    // Four separate accumulators, so that the loads of one turn do not wait for each other. A
    // width of 11 takes one turn here, one in the loop of pairs, and leaves a single pixel.
    for (; x + 8 <= width; x += 8) {
      a &= Load64(row + 4 * x);
      b &= Load64(row + 4 * x + 8);
      c &= Load64(row + 4 * x + 16);
      d &= Load64(row + 4 * x + 24);
    }
    for (; x + 2 <= width; x += 2) a &= Load64(row + 4 * x);
    // An odd last pixel is tested by its alpha byte alone, as another 8-byte load would read
    // beyond the row.
    if (x < width && row[4 * x + 3] != 0xFF) return false;
    // A bit cleared by one pixel stays cleared: a single alpha of 254 makes the result false. A
    // width of 0 leaves the bits set and answers true.
    return ((a & b & c & d) & kAlphas) == kAlphas;
  }
  if (pixelType == kPLPixel16) {
    // A 16-bit pixel fills one 8-byte load, with alpha in the top 16 bits on a little-endian
    // machine.
    constexpr uint64_t kAlpha = 0xFFFF000000000000ull;
    uint64_t a = ~0ull, b = ~0ull;
    int64_t x = 0;
    for (; x + 2 <= width; x += 2) {
      a &= Load64(row + 8 * x);
      b &= Load64(row + 8 * x + 8);
    }
    // At most one pixel is left, and it is exactly 8 bytes, so the full load stays inside the row.
    if (x < width) a &= Load64(row + 8 * x);
    return ((a & b) & kAlpha) == kAlpha;
  }
  // Only the bits of 1.0f compare equal to 1.0f.
  constexpr uint32_t kOne = 0x3F800000u;
  // XOR gives 0 only for identical bits and OR collects the differences, so one deviating alpha
  // keeps this non-zero. Offset 12 is the fourth float of a 16-byte pixel.
  uint32_t differs = 0;
  for (int64_t x = 0; x < width; ++x) {
    uint32_t bits;
    std::memcpy(&bits, row + 16 * x + 12, sizeof bits);
    differs |= bits ^ kOne;
  }
  return differs == 0;
}

void AlphaFullRows(const PLImage& image, std::atomic<uint8_t>* flag, int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    // The flag is looked at between rows only; a row once begun is read to its end.
    if (flag->load(std::memory_order_relaxed) == 1) return;
    if (!RowAlphaFull(image.RawPixelAddress(0, y), image.width, image.pixelType)) {
      flag->store(1, std::memory_order_relaxed);
      return;
    }
  }
}

template <bool FullOff> bool AlphaTestCPU(PLImage& image) {
  if (image.channels != 4) return false; // no alpha: opaque
  Prepare(image, true);
  // Starts with the answer that holds until a pixel contradicts it. An empty image therefore
  // answers true to the fully transparent test and false to the not opaque test.
  std::atomic<uint8_t> flag{static_cast<uint8_t>(FullOff ? 1 : 0)};
  if (Empty(image)) return flag.load() != 0;
  // The branch-free row test can only answer whether alpha is full, so the other question and
  // half-float images use AlphaTestRows.
  if (!FullOff && (image.pixelType == kPLPixel8 || image.pixelType == kPLPixel16 ||
                   image.pixelType == kPLPixelFloat)) {
    ForRowBands(image.height,
                [&](int32_t first, int32_t last) { AlphaFullRows(image, &flag, first, last); });
    return flag.load() != 0;
  }
  // The template argument true lets half-float images through, which the other visits in this file
  // exclude beforehand.
  const auto rows = VisitPixelType<true>(
      image.pixelType, [](auto t) { return &AlphaTestRows<Alpha<decltype(t)>, FullOff>; });
  ForRowBands(image.height, [&](int32_t first, int32_t last) { rows(image, &flag, first, last); });
  return flag.load() != 0;
}

// ---- centred copies ----------------------------------------------------------------------------

// Where the copy starts in the source and the destination on one axis, and its extent.
struct Span {
  int64_t src, dst, extent;
};
Span CentredSpan(int64_t dstSize, int64_t srcSize) {
  // A larger source is cropped evenly: 100 from 300 starts at source position 100. In the opposite
  // case, 2 placed in 5 starts at destination position 1, so the odd pixel falls on the far side.
  if (dstSize < srcSize) return {(srcSize - dstSize) / 2, 0, dstSize};
  if (dstSize > srcSize) return {0, (dstSize - srcSize) / 2, srcSize};
  return {0, 0, dstSize};
}

} // namespace

int32_t PLImageClamp01(PLImage* image) {
  PLImage& img = Need(image);
  if (img.pixelType != kPLPixelFloat) return kPLErrInvalid;
  return Dispatch(
      gOpenCLModeImageClamp01, [&] { return Clamp01CPU(img); }, [&] { PLImageClamp01OCL(&img); });
}

int32_t PLImageClearColor(PLImage* image, float c0, float c1, float c2, float c3) {
  PLImage& img = Need(image);
  return Dispatch(
      gOpenCLModeImageClearColor, [&] { return ClearColorCPU(img, c0, c1, c2, c3); },
      [&] { PLImageClearColorOCL(&img, c0, c1, c2, c3); });
}

int32_t PLImageClearChannel(PLImage* image, int32_t channel, float value) {
  PLImage& img = Need(image);
  // Tested ahead of Dispatch so that the OpenCL version is also given a channel that exists.
  if (channel < 0 || channel >= img.channels) return kPLErrInvalid;
  return Dispatch(
      gOpenCLModeImageClearChannel, [&] { return ClearChannelCPU(img, channel, value); },
      [&] { PLImageClearChannelOCL(&img, channel, value); });
}

int32_t PLScaleChannel(PLImage* image, int32_t channel, float factor) {
  PLImage& img = Need(image);
  if (channel < 0 || channel >= img.channels) return kPLErrInvalid;
  return Dispatch(
      gOpenCLModeScaleChannel, [&] { return ScaleChannelCPU(img, channel, factor); },
      [&] { PLScaleChannelOCL(&img, channel, factor); });
}

int32_t PLConvertNonPreMultToPreMultScale(PLImage* destination, PLImage* source, float scale) {
  PLImage& dst = Need(destination);
  // A null source means working in place.
  PLImage& src = source ? *source : dst;
  if (&src != &dst && !PLSameLayout(src, dst)) PLThrow(kPLErrInvalid);
  // Checking the destination is enough, because two different images have just been found to have
  // the same layout.
  if (dst.channels != 4 || dst.pixelType == kPLPixelHalf) return kPLErrInvalid;
  Prepare(dst, true);
  if (&src != &dst) Prepare(src, true);
  if (Empty(dst)) return 0;
  // The factor maps alpha to a weight: with a maximum of 255 and a scale of 1, alpha 255 gives a
  // weight of 1. A scale of 2 halves the weights.
  const float f = static_cast<float>(1.0 / static_cast<double>(dst.maxValue * scale));
  const auto rows =
      VisitPixelType(dst.pixelType, [](auto t) { return &PremultiplyScaleRows<decltype(t)>; });
  ForRowBands(dst.height, [&](int32_t first, int32_t last) { rows(dst, src, f, first, last); });
  return 0;
}

// Premultiplies rows first to last in place, directly on the calling thread, with the same factor
// as a scale of 1 above. It neither checks nor prepares the image: the caller must supply four
// channels, no half-float type, and pixels ready to be read.
void PLPremultiplyRowsHere(const PLImage& image, int32_t first, int32_t last) {
  const float f = static_cast<float>(1.0 / static_cast<double>(image.maxValue * 1.0f));
  const auto rows =
      VisitPixelType(image.pixelType, [](auto t) { return &PremultiplyScaleRows<decltype(t)>; });
  rows(image, image, f, first, last);
}

int32_t PLPremultiplyRGBA(PLImage* image) {
  PLImage& img = Need(image);
  if (img.channels != 4) return kPLErrInvalid;
  return DispatchShort(
      gOpenCLModePremultiplyRGBA,
      [&] { return PLConvertNonPreMultToPreMultScale(&img, nullptr, 1.0f); },
      [&] { PLConvertNonPreMultToPreMultScaleOCL(&img, nullptr, 1.0f); });
}

int32_t PLUnpremultiply(PLImage* image) { return Need(image).PreMultToNonPreMult(); }

int32_t PLEnsureStraightAlpha(PLImage* image) {
  PLImage& img = Need(image);
  // Opaque and undetermined images are left alone and count as success.
  if (img.alphaState != kPLAlphaPremultiplied) return 0;
  // Without an alpha channel there is nothing to divide: only the state moves.
  if (img.channels != 4) {
    img.alphaState = kPLAlphaStraight;
    return 0;
  }
  const int32_t r = img.PreMultToNonPreMult();
  // Moving the state only after success keeps a second call from dividing again, and lets a failed
  // call be repeated.
  if (r == 0) img.alphaState = kPLAlphaStraight;
  return r;
}

int32_t PLEnsurePremultipliedAlpha(PLImage* image) {
  PLImage& img = Need(image);
  // The mirror of PLEnsureStraightAlpha: only an image marked straight is multiplied, so repeated
  // calls do not darken the colour further.
  if (img.alphaState != kPLAlphaStraight) return 0;
  if (img.channels != 4) {
    img.alphaState = kPLAlphaPremultiplied;
    return 0;
  }
  const int32_t r = PLPremultiplyRGBA(&img);
  if (r == 0) img.alphaState = kPLAlphaPremultiplied;
  return r;
}

// Returns the resulting alpha state, not an error code. premultiplied says how to mark an image
// that turns out not to be opaque.
int32_t PLDetectAlphaState(PLImage* image, bool premultiplied) {
  PLImage& img = Need(image);
  // A mode that selects neither variant answers false, which makes the image opaque.
  return PLSetDetectedAlphaState(&img, !PLAlphaIsNotFullOn(&img), premultiplied);
}

int32_t PLSetDetectedAlphaState(PLImage* image, bool alphaFull, bool premultiplied) {
  PLImage& img = Need(image);
  // Full alpha overrides whatever state was set. Otherwise only an undetermined state is decided,
  // and a state set earlier is kept.
  if (alphaFull)
    img.alphaState = kPLAlphaOpaque;
  else if (img.alphaState == kPLAlphaUndetermined)
    img.alphaState = premultiplied ? kPLAlphaPremultiplied : kPLAlphaStraight;
  return img.alphaState;
}

// Works on a bare row of 4-channel pixels. A pixelType other than 8-bit or 16-bit is read as
// float, so half-float rows must not be passed.
bool PLRowAlphaFull(const uint8_t* row, int64_t width, int32_t pixelType) {
  return RowAlphaFull(row, width, pixelType);
}

bool PLAlphaIsFullOff(PLImage* image) {
  PLImage& img = Need(image);
  // No work answers false.
  return DispatchOr(
      gOpenCLModeAlphaIsFullOff, false, [&] { return AlphaTestCPU<true>(img); },
      [&] { return PLAlphaIsFullOffOCL(&img); });
}

bool PLAlphaIsNotFullOn(PLImage* image) {
  PLImage& img = Need(image);
  return DispatchOr(
      gOpenCLModeAlphaIsNotFullOn, false, [&] { return AlphaTestCPU<false>(img); },
      [&] { return PLAlphaIsNotFullOnOCL(&img); });
}

int32_t PLCopyCentered(PLImage* destination, PLImage* source) {
  // Null images give a return code here, before anything goes through Need.
  if (!destination || !source) return kPLErrIncompatible;
  PLImage& dst = *destination;
  PLImage& src = *source;
  if (PLSameLayout(dst, src)) return dst.Copy(&src);
  Span x = CentredSpan(dst.width, src.width), y = CentredSpan(dst.height, src.height);
  // RectCopy keeps values as numbers and refuses different channel counts; for those,
  // PLCopyConvertCentered is the way.
  return dst.RectCopy(x.dst, y.dst, &src, x.src, y.src, x.extent, y.extent);
}

int32_t PLCopyConvertCentered(PLImage* destination, PLImage* source) {
  PLImage& dst = Need(destination);
  PLImage& src = Need(source);
  if (!PLSameLayout(dst, src)) {
    Span x = CentredSpan(dst.width, src.width), y = CentredSpan(dst.height, src.height);
    return dst.RectCopyConvert(x.dst, y.dst, &src, x.src, y.src, x.extent, y.extent);
  }
  // The layouts match but the maxima differ, so the whole image is rescaled. The negated
  // comparison also sends maxima that are not numbers this way.
  if (!(dst.maxValue == src.maxValue))
    return dst.RectCopyConvert(0, 0, &src, 0, 0, dst.width, dst.height);
  // Layout and maximum agree, so this ends in a plain Copy.
  return PLCopyCentered(&dst, &src);
}
