// Rectangle copies between images of the same or different pixel types, and the channel copy.
// RectCopy keeps values as numbers (a cast between types); RectCopyConvert and
// CopyCHannelIntoCHannel rescale by the ratio of the two images' maximum values. Shared rules:
// WholeImage.h.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "PixelRows.h"
#include "PixelSimd.h"
#include "WholeImage.h"

// Moves rectangles of pixels or one channel from one image to another, between 8-bit, 16-bit and
// float storage. A dispatching method checks its arguments, then gives Dispatch a mode variable
// with a CPU and an OpenCL variant; the CPU variant checks again, so it does not rely on its
// caller. After Prepare has been called on both images, the pair of pixel types picks a row
// function, from a table or by VisitPixelType. ForRowBands runs that function over inclusive row
// ranges. The bands share one argument struct that they only read, and they write separate
// destination rows.
int32_t gOpenCLModeRectCopy = 0;
int32_t gOpenCLModeRectCopyConvert = 0;
int32_t gOpenCLModeCopyCHannelIntoCHannel = 0;
int32_t gOpenCLModeCopyCHannelIntoCHannelUnscaled = 0;

using namespace plpix;

namespace {

// One rectangle of a copy between two images: destination pixel (dstX + j, dstY + i) receives
// source pixel (srcX + j, srcY + i).
struct RectArgs {
  // Const covers the image object, not its pixels: the row functions write through the address
  // that RawPixelAddress returns for dst.
  const PLImage* dst;
  const PLImage* src;
  // columns counts pixels, not channel values. The height is not kept here; it reaches the row
  // functions as the range first to last.
  int64_t dstX, dstY, srcX, srcY, columns;
  float scale; // destination maximum / source maximum (converting copies)
};

using RectRows = void (*)(const RectArgs&, int32_t, int32_t);

// Row i counts from the top of the rectangle, not of the image: with dstY = 10, i = 2 addresses
// image row 12.
template <class D, class S> inline D* DstRow(const RectArgs& a, int32_t i) {
  return reinterpret_cast<D*>(a.dst->RawPixelAddress(a.dstX, a.dstY + i));
}
template <class S> inline const S* SrcRow(const RectArgs& a, int32_t i) {
  return reinterpret_cast<const S*>(a.src->RawPixelAddress(a.srcX, a.srcY + i));
}

// ---- cast rule: values kept as numbers ----------------------------------------------------

template <class D, class S> inline D CastValue(S v) {
  // The number is kept, not normalised: 8-bit 200 becomes 200.0f. Both integer types fit a float
  // exactly.
  if constexpr (std::is_same_v<D, float>) {
    return static_cast<float>(v);
  } else if constexpr (std::is_same_v<S, float>) {
    // Toward zero, low bits kept (-1.5 gives 255 in 8 bits).
    return static_cast<D>(static_cast<uint32_t>(TruncOrIndefinite(v)));
  } else {
    // So 16-bit 300 becomes 44 in 8 bits, with no clamp, and 8-bit 255 stays 255 in 16 bits
    // instead of growing to 65535.
    return static_cast<D>(v); // low bits of a wider integer, zero extension of a narrower one
  }
}

// Treats a row as one flat run of values, which holds only because CheckRectCopy has refused
// images with different channel counts.
template <class D, class S> void CastRectRows(const RectArgs& a, int32_t first, int32_t last) {
  const int64_t n = a.columns * a.dst->channels;
  for (int32_t i = first; i <= last; ++i) {
    D* d = DstRow<D, S>(a, i);
    const S* s = SrcRow<S>(a, i);
    for (int64_t k = 0; k < n; ++k) d[k] = CastValue<D, S>(s[k]);
  }
}

// ---- scaling rule of the converting copies ---------------------------------------------------

template <class D, class S> inline D ConvertValue(S v, float s) {
  // Float results are not clamped, so values below 0 or above the destination's maximum pass
  // through.
  if constexpr (std::is_same_v<D, float>)
    return s * static_cast<float>(v);
  else
    return ConvertedInteger<D>(v, s);
}

// Value of a destination channel the source lacks: alpha at the destination's maximum, colour 0.
template <class D> inline D MissingChannel(const PLImage& dst, int64_t channel) {
  // Channel 3 is taken as alpha. A 1-channel source converted to RGBA therefore gets 0 in channels
  // 1 and 2 and the maximum in channel 3.
  if (channel != 3) return D(0);
  if constexpr (std::is_same_v<D, float>)
    return dst.maxValue;
  else
    return ClampTrunc<D>(dst.maxValue);
}

// Equal channel counts let a row be converted as a flat run, with vectors where SSE2 is available;
// different counts need the pixel by pixel loop at the end.
template <class D, class S> void ConvertRectRows(const RectArgs& a, int32_t first, int32_t last) {
  const float scale = a.scale;
  const int64_t dc = a.dst->channels, sc = a.src->channels;
  for (int32_t i = first; i <= last; ++i) {
    D* d = DstRow<D, S>(a, i);
    const S* s = SrcRow<S>(a, i);
    if (dc == sc) {
      const int64_t n = a.columns * dc;
      // k runs on through the loops below, each starting where the one before stopped. With SSE2
      // and 30 values for an 8-bit destination, the wide loop takes 16, the loop of four takes 12
      // and the scalar loop the last 2.
      int64_t k = 0;
#if PL_HAVE_SSE2
      const __m128 vs = _mm_set1_ps(scale);
      if constexpr (std::is_same_v<D, float>) {
        for (; k + 4 <= n; k += 4) plsimd::Store4(d + k, _mm_mul_ps(vs, plsimd::Load4(s + k)));
      } else {
        const __m128 full = _mm_set1_ps(static_cast<float>(kFullValue<D>));
        auto lanes = [&](int64_t at) {
          return plsimd::ConvertedInteger4(vs, plsimd::Load4(s + at), full);
        };
        // Whole vector stores: eight 16-bit or sixteen 8-bit values packed at once.
        if constexpr (sizeof(D) == 2) {
          // SSE2 packs 32-bit lanes to 16 bits only with signed saturation, which would cut 40000
          // to 32767. Subtracting 32768 first gives 7232, which fits, and flipping the top bit
          // after packing restores 40000.
          const __m128i bias32 = _mm_set1_epi32(32768);
          const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(-32768));
          for (; k + 8 <= n; k += 8) {
            const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(lanes(k), bias32),
                                                   _mm_sub_epi32(lanes(k + 4), bias32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_xor_si128(packed, bias16));
          }
        } else {
          // No bias is needed for bytes: values up to 255 fit a signed 16-bit lane, so the first
          // pack loses nothing and the second narrows to unsigned bytes.
          for (; k + 16 <= n; k += 16) {
            const __m128i lo = _mm_packs_epi32(lanes(k), lanes(k + 4));
            const __m128i hi = _mm_packs_epi32(lanes(k + 8), lanes(k + 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_packus_epi16(lo, hi));
          }
        }
        for (; k + 4 <= n; k += 4) plsimd::Store4(d + k, lanes(k));
      }
#endif
      // Takes the tail of the row, or the whole row without SSE2. It must agree with the vector
      // lanes, or a value's result would depend on its column.
      for (; k < n; ++k) d[k] = ConvertValue<D, S>(s[k], scale);
      continue;
    }
    // Channel counts differ: the shared channels are converted, the others filled.
    const int64_t shared = dc < sc ? dc : sc;
    // The two pointers advance by their own channel counts, so surplus source channels are stepped
    // over: RGBA to RGB drops alpha without applying it to the colour.
    for (int64_t x = 0; x < a.columns; ++x, d += dc, s += sc) {
      for (int64_t k = 0; k < shared; ++k) d[k] = ConvertValue<D, S>(s[k], scale);
      for (int64_t k = shared; k < dc; ++k) d[k] = MissingChannel<D>(*a.dst, k);
    }
  }
}

// Wraps one template instantiation in a plain function with the RectRows signature, which is what
// the tables below hold.
#define PL_RECT_ROWS(name, impl, D, S)                                                             \
  void name(const RectArgs& a, int32_t first, int32_t last) { impl<D, S>(a, first, last); }

PL_RECT_ROWS(CastRectRowsU8FromU16, CastRectRows, uint8_t, uint16_t)
PL_RECT_ROWS(CastRectRowsU8FromF32, CastRectRows, uint8_t, float)
PL_RECT_ROWS(CastRectRowsU16FromU8, CastRectRows, uint16_t, uint8_t)
PL_RECT_ROWS(CastRectRowsU16FromF32, CastRectRows, uint16_t, float)
PL_RECT_ROWS(CastRectRowsF32FromU8, CastRectRows, float, uint8_t)
PL_RECT_ROWS(CastRectRowsF32FromU16, CastRectRows, float, uint16_t)

PL_RECT_ROWS(ConvertRectRowsU8FromU8, ConvertRectRows, uint8_t, uint8_t)
PL_RECT_ROWS(ConvertRectRowsU8FromU16, ConvertRectRows, uint8_t, uint16_t)
PL_RECT_ROWS(ConvertRectRowsU8FromF32, ConvertRectRows, uint8_t, float)
PL_RECT_ROWS(ConvertRectRowsU16FromU8, ConvertRectRows, uint16_t, uint8_t)
PL_RECT_ROWS(ConvertRectRowsU16FromU16, ConvertRectRows, uint16_t, uint16_t)
PL_RECT_ROWS(ConvertRectRowsU16FromF32, ConvertRectRows, uint16_t, float)
PL_RECT_ROWS(ConvertRectRowsF32FromU8, ConvertRectRows, float, uint8_t)
PL_RECT_ROWS(ConvertRectRowsF32FromU16, ConvertRectRows, float, uint16_t)
PL_RECT_ROWS(ConvertRectRowsF32FromF32, ConvertRectRows, float, float)

// Indexed [destination type][source type]; same-type casts are row copies.
const RectRows kCastRectRows[3][3] = {
    {nullptr, &CastRectRowsU8FromU16, &CastRectRowsU8FromF32},
    {&CastRectRowsU16FromU8, nullptr, &CastRectRowsU16FromF32},
    {&CastRectRowsF32FromU8, &CastRectRowsF32FromU16, nullptr},
};
// The diagonal is filled here because images of the same type still need work when their maxima or
// channel counts differ. Both tables rely on the pixel type constants counting 8-bit, 16-bit,
// float from 0, and have no entry for half-float.
const RectRows kConvertRectRows[3][3] = {
    {&ConvertRectRowsU8FromU8, &ConvertRectRowsU8FromU16, &ConvertRectRowsU8FromF32},
    {&ConvertRectRowsU16FromU8, &ConvertRectRowsU16FromU16, &ConvertRectRowsU16FromF32},
    {&ConvertRectRowsF32FromU8, &ConvertRectRowsF32FromU16, &ConvertRectRowsF32FromF32},
};

// Byte copy of the rectangle's rows on the calling thread. Within one image the rows are walked
// away from the overlap, so a shifted copy reads every row before it is overwritten.
void CopyRectRows(PLImage& dst, int64_t dstX, int64_t dstY, const PLImage& src, int64_t srcX,
                  int64_t srcY, int64_t w, int64_t h) {
  // The destination's pixel size serves for both images, so callers must have established that
  // type and channel count are the same.
  const size_t bytes = static_cast<size_t>(w * dst.bytesPerPixel);
  // Copying rows 0 to 9 of an image to rows 1 to 10 has to start with row 9; going forwards, row 1
  // would be overwritten before it is read.
  const bool backwards = &dst == &src && dstY > srcY;
  for (int64_t k = 0; k < h; ++k) {
    int64_t i = backwards ? h - 1 - k : k;
    // With dstY equal to srcY in one image, source and destination can overlap inside a row;
    // memmove allows that, memcpy does not.
    std::memmove(dst.RawPixelAddress(dstX, dstY + i), src.RawPixelAddress(srcX, srcY + i), bytes);
  }
}

// An exact comparison. A maximum that is not a number differs even from itself, so such images
// take the converting path.
bool SameMaximum(const PLImage& a, const PLImage& b) { return a.maxValue == b.maxValue; }

// Checks shared by the dispatcher and the CPU version of RectCopy: 0 to go ahead, 1 when there
// is nothing to copy, else the refusal.
int32_t CheckRectCopy(PLImage& dst, PLImage& src, int64_t dstX, int64_t dstY, int64_t srcX,
                      int64_t srcY, int64_t w, int64_t h) {
  // Tested first, so an empty or negative extent counts as success even between incompatible
  // images.
  if (w <= 0 || h <= 0) return 1;
  if (src.channels != dst.channels) return kPLErrIncompatible;
  // Half-float pixels can still be copied to half-float, since that only moves bytes; there is no
  // cast to or from them.
  if (src.pixelType != dst.pixelType &&
      (src.pixelType == kPLPixelHalf || dst.pixelType == kPLPixelHalf))
    return kPLErrInvalid;
  CheckRect(src, srcX, srcY, w, h);
  CheckRect(dst, dstX, dstY, w, h);
  return 0;
}

// The same for RectCopyConvert; *rowCopy tells whether the values move unchanged as bytes.
int32_t CheckRectCopyConvert(PLImage& dst, PLImage& src, int64_t dstX, int64_t dstY, int64_t srcX,
                             int64_t srcY, int64_t w, int64_t h, bool* rowCopy) {
  // Returns with *rowCopy as the caller set it; both callers return on this result before they
  // would use the flag.
  if (w <= 0 || h <= 0) return 1;
  *rowCopy =
      src.pixelType == dst.pixelType && SameMaximum(src, dst) && src.channels == dst.channels;
  // The limits inside apply only when values change. A plain byte copy also works for half-float
  // and within one image, where CopyRectRows handles the overlap.
  if (!*rowCopy) {
    if (src.pixelType == kPLPixelHalf || dst.pixelType == kPLPixelHalf) return kPLErrInvalid;
    // Converted in place, rows of one band would be read after another band rewrote them.
    if (&src == &dst) PLThrow(kPLErrInvalid);
  }
  CheckRect(src, srcX, srcY, w, h);
  CheckRect(dst, dstX, dstY, w, h);
  return 0;
}

// A true result also means that both images have the same size, which is what lets the callers
// hand over to Copy.
bool WholeOfBoth(const PLImage& dst, const PLImage& src, int64_t dstX, int64_t dstY, int64_t srcX,
                 int64_t srcY, int64_t w, int64_t h) {
  return dstX == 0 && dstY == 0 && srcX == 0 && srcY == 0 && w == dst.width && h == dst.height &&
         w == src.width && h == src.height;
}

} // namespace

// ---- RectCopy ------------------------------------------------------------------------------------

int32_t PLImage::RectCopy(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                          int64_t w, int64_t h) {
  PLImage& src = Need(source);
  // The check's 1 means nothing to copy, which callers of this method see as success, 0.
  if (int32_t r = CheckRectCopy(*this, src, dstX, dstY, srcX, srcY, w, h)) return r == 1 ? 0 : r;
  return Dispatch(
      gOpenCLModeRectCopy, [&] { return RectCopyCPU(dstX, dstY, &src, srcX, srcY, w, h); },
      [&] { RectCopyOCL(dstX, dstY, &src, srcX, srcY, w, h); });
}

int32_t PLImage::RectCopyCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                             int64_t srcY, int64_t w, int64_t h) {
  PLImage& src = Need(source);
  if (int32_t r = CheckRectCopy(*this, src, dstX, dstY, srcX, srcY, w, h)) return r == 1 ? 0 : r;
  // A destination that is overwritten completely does not need its old pixels read back; after a
  // partial copy the pixels outside the rectangle must survive.
  const bool wholeDestination = dstX == 0 && dstY == 0 && w == width && h == height;
  Prepare(src, true);
  Prepare(*this, !wholeDestination);
  // Types are compared before the two byte copies below, because those would move the source's raw
  // bits into a destination of another type.
  if (src.pixelType != pixelType) return RectCopyCastCPU(dstX, dstY, &src, srcX, srcY, w, h);
  if (WholeOfBoth(*this, src, dstX, dstY, srcX, srcY, w, h)) return Copy(&src);
  CopyRectRows(*this, dstX, dstY, src, srcX, srcY, w, h);
  return 0;
}

int32_t PLImage::RectCopyCastCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                                 int64_t srcY, int64_t w, int64_t h) {
  PLImage& src = Need(source);
  if (int32_t r = CheckRectCopy(*this, src, dstX, dstY, srcX, srcY, w, h)) return r == 1 ? 0 : r;
  // Equal types cannot go on to the table, whose diagonal is null. Half-float to half-float also
  // ends here, as a byte copy.
  if (src.pixelType == pixelType) {
    Prepare(src, true);
    Prepare(*this, true);
    CopyRectRows(*this, dstX, dstY, src, srcX, srcY, w, h);
    return 0;
  }
  Prepare(src, true);
  Prepare(*this, !(dstX == 0 && dstY == 0 && w == width && h == height));
  // The scale of 1 only fills the field; the cast functions do not read it.
  RectArgs a{this, &src, dstX, dstY, srcX, srcY, w, 1.0f};
  RectRows rows = kCastRectRows[pixelType][src.pixelType];
  // The lambda refers to a and rows in this stack frame, so the bands may use them only until this
  // method returns.
  ForRowBands(h, [&](int32_t first, int32_t last) { rows(a, first, last); });
  return 0;
}

// ---- RectCopyConvert -------------------------------------------------------------------------------

int32_t PLImage::RectCopyConvert(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                                 int64_t srcY, int64_t w, int64_t h) {
  PLImage& src = Need(source);
  // Filled by the check but not used at this level; the CPU version works it out again for itself.
  bool rowCopy = false;
  if (int32_t r = CheckRectCopyConvert(*this, src, dstX, dstY, srcX, srcY, w, h, &rowCopy))
    return r == 1 ? 0 : r;
  return Dispatch(
      gOpenCLModeRectCopyConvert,
      [&] { return RectCopyConvertCPU(dstX, dstY, &src, srcX, srcY, w, h); },
      [&] { RectCopyConvertOCL(dstX, dstY, &src, srcX, srcY, w, h); });
}

int32_t PLImage::RectCopyConvertCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                                    int64_t srcY, int64_t w, int64_t h) {
  PLImage& src = Need(source);
  bool rowCopy = false;
  if (int32_t r = CheckRectCopyConvert(*this, src, dstX, dstY, srcX, srcY, w, h, &rowCopy))
    return r == 1 ? 0 : r;
  Prepare(src, true);
  // The offsets need no test: a rectangle as large as the destination and lying inside it can only
  // start at (0, 0).
  Prepare(*this, !(w == width && h == height));
  if (rowCopy) {
    if (WholeOfBoth(*this, src, dstX, dstY, srcX, srcY, w, h)) return Copy(&src);
    CopyRectRows(*this, dstX, dstY, src, srcX, srcY, w, h);
    return 0;
  }
  // From 8 bits with maximum 255 to 16 bits with maximum 65535 the scale is 257, so 128 maps to
  // 32896; to a float image with maximum 1 it is 1/255.
  RectArgs a{this, &src, dstX, dstY, srcX, srcY, w, maxValue / src.maxValue};
  RectRows rows = kConvertRectRows[pixelType][src.pixelType];
  ForRowBands(h, [&](int32_t first, int32_t last) { rows(a, first, last); });
  return 0;
}

// ---- CopyCHannelIntoCHannel ------------------------------------------------------------------------

namespace {

struct ChannelArgs {
  const PLImage* dst;
  const PLImage* src;
  // Zero-based and independent of each other, so red of one image can go into alpha of another.
  int32_t dstChannel, srcChannel;
  float scale;
  float top; // upper bound of an integer destination converted from float
};

using ChannelRows = void (*)(const ChannelArgs&, int32_t, int32_t);

template <class D, class S> inline D ChannelValue(S v, const ChannelArgs& a) {
  // Differs from RectCopyConvert, which rescales integers of the same type when the two maxima
  // differ.
  if constexpr (std::is_same_v<D, S> && !std::is_same_v<D, float>) {
    return v; // same integer type: unchanged, whatever the maxima
  } else if constexpr (std::is_same_v<D, float>) {
    return static_cast<float>(v) * a.scale;
  } else if constexpr (std::is_same_v<S, float>) {
    // The added half turns the later truncation into rounding: 0.5 with a scale of 255 gives
    // 127.5, then 128.
    float m = v * a.scale + 0.5f;
    // Written as a negated comparison so that a value that is not a number also gives 0;
    // converting it to an integer would be undefined.
    if (!(m >= 0.0f)) return D(0);
    // The bound is the destination's own maximum, not just the type's: with a maximum of 200, an
    // 8-bit result stops at 200.
    if (m > a.top) return static_cast<D>(static_cast<int32_t>(a.top));
    return static_cast<D>(static_cast<int32_t>(m));
  } else {
    // Between the integer types: 16-bit 1000 at a scale of 1/257 is 3.89, plus 0.5 is 4.39, stored
    // as 4.
    return ClampTrunc<D>(static_cast<float>(v) * a.scale + 0.5f);
  }
}

template <class D, class S>
void CopyChannelRows(const ChannelArgs& a, int32_t first, int32_t last) {
  const int64_t dc = a.dst->channels, sc = a.src->channels, w = a.dst->width;
  for (int32_t y = first; y <= last; ++y) {
    // The channel offset is added once per row; stepping by the channel count then stays on that
    // channel and leaves the others untouched.
    D* d = reinterpret_cast<D*>(a.dst->RawPixelAddress(0, y)) + a.dstChannel;
    const S* s = reinterpret_cast<const S*>(a.src->RawPixelAddress(0, y)) + a.srcChannel;
    for (int64_t x = 0; x < w; ++x, d += dc, s += sc) *d = ChannelValue<D, S>(*s, a);
  }
}

#define PL_CHANNEL_ROWS(name, D, S)                                                                \
  void name(const ChannelArgs& a, int32_t first, int32_t last) {                                   \
    CopyChannelRows<D, S>(a, first, last);                                                         \
  }

PL_CHANNEL_ROWS(CopyChannelRowsU8FromU8, uint8_t, uint8_t)
PL_CHANNEL_ROWS(CopyChannelRowsU8FromU16, uint8_t, uint16_t)
PL_CHANNEL_ROWS(CopyChannelRowsU8FromF32, uint8_t, float)
PL_CHANNEL_ROWS(CopyChannelRowsU16FromU8, uint16_t, uint8_t)
PL_CHANNEL_ROWS(CopyChannelRowsU16FromU16, uint16_t, uint16_t)
PL_CHANNEL_ROWS(CopyChannelRowsU16FromF32, uint16_t, float)
PL_CHANNEL_ROWS(CopyChannelRowsF32FromU8, float, uint8_t)
PL_CHANNEL_ROWS(CopyChannelRowsF32FromU16, float, uint16_t)
PL_CHANNEL_ROWS(CopyChannelRowsF32FromF32, float, float)

const ChannelRows kCopyChannelRows[3][3] = {
    {&CopyChannelRowsU8FromU8, &CopyChannelRowsU8FromU16, &CopyChannelRowsU8FromF32},
    {&CopyChannelRowsU16FromU8, &CopyChannelRowsU16FromU16, &CopyChannelRowsU16FromF32},
    {&CopyChannelRowsF32FromU8, &CopyChannelRowsF32FromU16, &CopyChannelRowsF32FromF32},
};

// 0 to go ahead, else the refusal; channel indices outside either image raise PLErr 5.
int32_t CheckChannelCopy(const PLImage& dst, const PLImage& src, int32_t d, int32_t c) {
  // Different sizes give a message and a return code, while a bad channel index throws. Equal
  // sizes are what lets the row loops use the destination's width for both images.
  if (src.width != dst.width || src.height != dst.height) {
    std::fputs(kPLIncompatibleChannelCopy, stderr);
    return kPLErrIncompatible;
  }
  if (d < 0 || d >= dst.channels || c < 0 || c >= src.channels) PLThrow(kPLErrInvalid);
  return 0;
}

} // namespace

int32_t PLImage::CopyCHannelIntoCHannel(int32_t dstChannel, PLImage* source, int32_t srcChannel) {
  PLImage& src = Need(source);
  if (int32_t r = CheckChannelCopy(*this, src, dstChannel, srcChannel)) return r;
  return Dispatch(
      gOpenCLModeCopyCHannelIntoCHannel,
      [&] { return CopyCHannelIntoCHannelCPU(dstChannel, &src, srcChannel); },
      [&] { CopyCHannelIntoCHannelOCL(dstChannel, &src, srcChannel); });
}

int32_t PLImage::CopyCHannelIntoCHannelCPU(int32_t dstChannel, PLImage* source,
                                           int32_t srcChannel) {
  PLImage& src = Need(source);
  if (int32_t r = CheckChannelCopy(*this, src, dstChannel, srcChannel)) return r;
  // CheckChannelCopy does not look at the pixel types, so half-float has to be refused before the
  // 3 by 3 table is indexed.
  if (pixelType == kPLPixelHalf || src.pixelType == kPLPixelHalf) return kPLErrInvalid;
  // Both are read back: the destination's other channels survive.
  Prepare(src, true);
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  // An integer destination converted from float stops at its maximum, or at its type's full
  // value when the maximum lies beyond it or is not a number.
  const float full = kPLMaxValue[pixelType];
  float top = maxValue < full ? maxValue : full;
  // A negative maximum is raised to 0; cast to an unsigned type as it is, -5 would wrap to 251 in
  // 8 bits.
  top = top > 0.0f ? top : 0.0f;
  ChannelArgs a{this, &src, dstChannel, srcChannel, maxValue / src.maxValue, top};
  ChannelRows rows = kCopyChannelRows[pixelType][src.pixelType];
  ForRowBands(height, [&](int32_t first, int32_t last) { rows(a, first, last); });
  return 0;
}

// ---- CopyCHannelIntoCHannelUnscaled ---------------------------------------------------------

namespace {

struct UnscaledArgs {
  const PLImage* dst;
  const PLImage* src;
  int32_t dstChannel, srcChannel;
};

// Uses the cast rule of RectCopy, so the images' maxima play no part and integers wrap instead of
// clamping.
template <class D, class S> void UnscaledRows(const UnscaledArgs& a, int32_t first, int32_t last) {
  const int64_t dc = a.dst->channels, sc = a.src->channels, w = a.dst->width;
  for (int32_t y = first; y <= last; ++y) {
    D* d = RowOf<D>(*a.dst, y) + a.dstChannel;
    const S* s = RowOf<S>(*a.src, y) + a.srcChannel;
    for (int64_t x = 0; x < w; ++x, d += dc, s += sc) *d = CastValue<D, S>(*s);
  }
}

// The channel copy's checks, and half-float images refused.
int32_t CheckUnscaled(const PLImage& dst, const PLImage& src, int32_t d, int32_t c) {
  // Size and channel errors come first: a half-float image of the wrong size is reported as
  // incompatible, not as invalid.
  if (int32_t r = CheckChannelCopy(dst, src, d, c)) return r;
  if (!IntegerOrFloat(dst) || !IntegerOrFloat(src)) return kPLErrInvalid;
  return 0;
}

} // namespace

int32_t PLImage::CopyCHannelIntoCHannelUnscaled(int32_t dstChannel, PLImage* source,
                                                int32_t srcChannel) {
  PLImage& src = Need(source);
  if (int32_t r = CheckUnscaled(*this, src, dstChannel, srcChannel)) return r;
  return Dispatch(
      gOpenCLModeCopyCHannelIntoCHannelUnscaled,
      [&] { return CopyCHannelIntoCHannelUnscaledCPU(dstChannel, &src, srcChannel); },
      [&] { CopyCHannelIntoCHannelUnscaledOCL(dstChannel, &src, srcChannel); });
}

int32_t PLImage::CopyCHannelIntoCHannelUnscaledCPU(int32_t dstChannel, PLImage* source,
                                                   int32_t srcChannel) {
  PLImage& src = Need(source);
  if (int32_t r = CheckUnscaled(*this, src, dstChannel, srcChannel)) return r;
  // Both are read back: the destination's other channels survive.
  Prepare(src, true);
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  const UnscaledArgs a{this, &src, dstChannel, srcChannel};
  // Two nested visits turn the run-time types into one function pointer: the outer fixes D, the
  // inner S. The arguments d and s serve only as type tags, and each combination yields the same
  // pointer type.
  const auto rows = VisitPixelType(pixelType, [&](auto d) {
    using D = decltype(d);
    return VisitPixelType(src.pixelType, [](auto s) { return &UnscaledRows<D, decltype(s)>; });
  });
  ForRowBands(height, [&](int32_t first, int32_t last) { rows(a, first, last); });
  return 0;
}
