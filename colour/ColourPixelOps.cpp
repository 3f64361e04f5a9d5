// Per-pixel operations of the colour library: colour inversion, mask multiplication and the test
// for transparent pixels that still carry colour. Shared rules: ColourOps.h.
#include <atomic>
#include <cmath>
#include <type_traits>

#include "ColourOps.h"
#include "image/pixels/PixelRows.h"

using namespace plpix;

namespace {

// ---- InvertRGB ----------------------------------------------------------------------------------

template <class T>
void InvertRGBRows(const PLImage& dst, const PLImage& src, int32_t first, int32_t last) {
  // The full value is read from the source alone; the destination's own maximum plays no part.
  const float m = src.maxValue;
  const int64_t w = src.width;
  for (int32_t y = first; y <= last; ++y) {
    T* d = RowOf<T>(dst, y);
    const T* s = RowOf<T>(src, y);
    for (int64_t x = 0; x < w; ++x, d += 4, s += 4) {
      if constexpr (std::is_same_v<T, float>) {
        // Float results are not clamped: with a maximum of 1, an input of 1.25 gives -0.25. Each
        // channel is read just before the same channel is written, so source and destination may
        // be one image.
        d[0] = m - s[0];
        d[1] = m - s[1];
        d[2] = m - s[2];
      } else {
        // The difference truncated; a maximum beyond the type's range cannot wrap.
        d[0] = ClampTrunc<T>(m - static_cast<float>(s[0]));
        d[1] = ClampTrunc<T>(m - static_cast<float>(s[1]));
        d[2] = ClampTrunc<T>(m - static_cast<float>(s[2]));
      }
      d[3] = s[3];
    }
  }
}

// ---- MultiplyByMask -----------------------------------------------------------------------------

template <class T>
void MultiplyByMaskRows(const PLImage& image, const PLImage& mask, int32_t first, int32_t last) {
  const int64_t w = image.width;
  // Double precision keeps the 16-bit product v x m exact before the division.
  const double m = image.maxValue;
  for (int32_t y = first; y <= last; ++y) {
    T* p = RowOf<T>(image, y);
    const T* q = RowOf<T>(mask, y);
    // An 8-bit 200 under a mask value of 128 gives 200 x 128 / 255 + 0.5 = 100.89, stored as 100;
    // a mask value of 255 gives 200.5 and so keeps 200. The float branch does not divide by the
    // maximum.
    for (int64_t x = 0; x < w; ++x) {
      if constexpr (std::is_same_v<T, float>)
        p[x] = p[x] * q[x];
      else
        p[x] = ClampTruncDouble<T>(static_cast<double>(p[x]) * static_cast<double>(q[x]) / m + 0.5);
    }
  }
}

// ---- QVNotZeroRGBWhereAlphaIsZero ---------------------------------------------------------------

template <class T> bool Qualifies(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    // Magnitudes taken in double precision, compared in single; a NaN colour counts as colour.
    auto mag = [](float v) { return static_cast<float>(std::fabs(static_cast<double>(v))); };
    // Written as a negated less-than, so a NaN alpha fails the test and the pixel does not count
    // as transparent.
    if (!(mag(p[3]) < 1e-7f)) return false;
    return !(mag(p[0]) < 1e-7f) || !(mag(p[1]) < 1e-7f) || !(mag(p[2]) < 1e-7f);
  } else {
    return p[3] == 0 && (p[0] != 0 || p[1] != 0 || p[2] != 0);
  }
}

// A band stops at its first hit but does not look at the flag, so other bands run on. The flag
// only ever goes from false to true, so the order of the stores does not matter.
template <class T>
void NotZeroRGBRows(const PLImage& image, std::atomic<bool>& found, int32_t first, int32_t last) {
  const int64_t w = image.width;
  for (int32_t y = first; y <= last; ++y) {
    const T* p = RowOf<T>(image, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (Qualifies(p)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
}

} // namespace

int32_t InvertRGB(PLImage* image) { return InvertRGBInto(image, image); }

int32_t InvertRGBInto(PLImage* destination, PLImage* source) {
  if (!destination || !source || source->channels != 4 || !IntegerOrFloat(*source) ||
      destination->width != source->width || destination->height != source->height ||
      destination->channels != 4 || destination->pixelType != source->pixelType)
    return kPLErrInvalid;
  PLImage& dst = *destination;
  PLImage& src = *source;
  // Preparation comes after the checks, so a refused call touches neither image. For an in-place
  // call the second Prepare is skipped.
  Prepare(src, true);
  if (&dst != &src) Prepare(dst, false);
  if (Empty(src)) return 0;
  // The worker is chosen once per call, which keeps type tests out of the pixel loop.
  const auto rows =
      VisitPixelType(src.pixelType, [](auto t) { return &InvertRGBRows<decltype(t)>; });
  ForRowBands(src.height, [&](int32_t first, int32_t last) { rows(dst, src, first, last); });
  return 0;
}

int32_t MultiplyByMask(PLImage* image, PLImage* mask) {
  if (!image || !mask || image->channels != 1 || mask->channels != 1 || !IntegerOrFloat(*image) ||
      mask->pixelType != image->pixelType || mask->width != image->width ||
      mask->height != image->height)
    return kPLErrInvalid;
  PLImage& img = *image;
  Prepare(*mask, true);
  // The image's old values are factors of the product, so it is prepared like the mask, not like
  // the separate destination in InvertRGBInto.
  Prepare(img, true);
  if (Empty(img)) return 0;
  const auto rows =
      VisitPixelType(img.pixelType, [](auto t) { return &MultiplyByMaskRows<decltype(t)>; });
  ForRowBands(img.height, [&](int32_t first, int32_t last) { rows(img, *mask, first, last); });
  return 0;
}

int32_t QVNotZeroRGBWhereAlphaIsZero(PLImage* image, bool& found) {
  // Set before the checks, so the caller's variable is defined on a refusal too.
  found = false;
  if (!image || image->channels != 4 || !IntegerOrFloat(*image)) return kPLErrInvalid;
  // Bands may run on several threads, so they share this atomic and the caller's plain bool is
  // written only here.
  std::atomic<bool> any{false};
  try {
    PLImage& img = *image;
    img.SyncToCPU();
    NeedPixels(img);
    if (!Empty(img)) {
      const auto rows =
          VisitPixelType(img.pixelType, [](auto t) { return &NotZeroRGBRows<decltype(t)>; });
      ForRowBands(img.height, [&](int32_t first, int32_t last) { rows(img, any, first, last); });
    }
  } catch (PLErr e) {
    // Bands that ran before the failure may have found a pixel. With an error code, true is
    // reliable but false does not prove there is none.
    found = any.load();
    return e;
  }
  found = any.load();
  return 0;
}
