// Filling where alpha is not full, and the mask tests.
#include "AlphaFill.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "HoleFill.h"
#include "PixelOps.h"
#include "PixelRows.h"
#include "WholeImage.h"

// Fills an RGBA image wherever its alpha is not exactly full. The alpha of a working copy becomes
// a one-channel mask, PLFillHoles fills the image by that mask, and the premultiplied copy is
// composited over the result. The two mask operations can also be called alone, each choosing
// between a CPU and an OpenCL version through its own mode variable.
int32_t gOpenCLModeMaskFromAlpha = 0;
int32_t gOpenCLModeMaskIsFullOff = 0;

using namespace plpix;

namespace {

template <class T> void MaskFromAlphaRows(PLImage& mask) {
  const float full = mask.maxValue;
  T on;
  if constexpr (std::is_same_v<T, float>)
    on = full;
  else
    on = ClampTrunc<T>(full);
  for (int64_t y = 0; y < mask.height; ++y) {
    T* p = reinterpret_cast<T*>(mask.RawPixelAddress(0, y));
    // Exact equality decides, so the result is inverted and two-valued: in 16 bits, 65535 becomes
    // 0, while 65534 and 0 both become 65535.
    for (int64_t x = 0; x < mask.width; ++x) p[x] = static_cast<float>(p[x]) == full ? T(0) : on;
  }
}

void MaskFromAlphaCPU(PLImage& mask) {
  Prepare(mask, true);
  if (Empty(mask)) return;
  if (mask.pixelType == kPLPixelHalf) return; // half floats: unchanged
  VisitPixelType(mask.pixelType, [&](auto t) { MaskFromAlphaRows<decltype(t)>(mask); });
}

bool MaskIsFullOffCPU(PLImage& mask) {
  Prepare(mask, true);
  // Counts pixel bytes only, so row padding cannot affect the answer; an image without rows gives
  // true.
  const size_t bytes = static_cast<size_t>(mask.width * mask.bytesPerPixel);
  for (int64_t y = mask.height - 1; y >= 0; --y) {
    const uint8_t* p = mask.RawPixelAddress(0, y);
    for (size_t x = 0; x < bytes; ++x)
      if (p[x] != 0) return false;
  }
  return true;
}

// Owner of a temporary image that the fill deletes on every path.
using ImageOwner = std::unique_ptr<PLImage>;

void FillNonFullAlpha(PLImage& image, PLImage* copy) {
  ImageOwner ownCopy;
  if (!copy) {
    ownCopy.reset(new PLImage(image.width, image.height, image.channels, image.pixelType, 0));
    copy = ownCopy.get();
    if (int32_t r = PLCopyCentered(copy, &image)) PLThrow(r);
  }
  ImageOwner mask(new PLImage(copy->width, copy->height, 1, kPLPixel16, 0));
  if (!ownCopy) {
    // A caller's copy is the source: its pixels go into the image before the fill.
    if (int32_t r = PLCopyCentered(&image, copy)) PLThrow(r);
  }
  if (int32_t r = mask->CopyCHannelIntoCHannel(0, copy, 3)) PLThrow(r);
  PLMaskFromAlpha(mask.get());
  PLFillHoles(&image, mask.get(), nullptr, 0);
  // Works in place, so a caller's copy comes back premultiplied.
  if (int32_t r = PLPremultiplyRGBA(copy)) PLThrow(r);
  // Over the part of the copy that lies on the image (all of it when the sizes agree).
  int64_t w = copy->width < image.width ? copy->width : image.width;
  int64_t h = copy->height < image.height ? copy->height : image.height;
  if (int32_t r = image.CompositePreMult(0, 0, copy, 0, 0, w - 1, h - 1)) PLThrow(r);
}

} // namespace

// Bad arguments are refused before any change; a PLErr thrown later becomes the return value, when
// image and copy may already be altered.
int32_t PLFillNonFullAlpha(PLImage* image, PLImage* copy) {
  if (!image || image->channels != 4) return kPLErrInvalid;
  if (copy && (copy->channels != 4 || copy->pixelType != image->pixelType)) return kPLErrInvalid;
  try {
    FillNonFullAlpha(*image, copy);
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

void PLMaskFromAlpha(PLImage* mask) {
  PLImage& m = Need(mask);
  if (m.channels != 1) PLThrow(kPLErrInvalid);
  DispatchShort(
      gOpenCLModeMaskFromAlpha, [&] { MaskFromAlphaCPU(m); }, [&] { PLMaskFromAlphaOCL(&m); });
}

bool MaskIsFullOff(PLImage* mask) {
  PLImage& m = Need(mask);
  return DispatchShort(
      gOpenCLModeMaskIsFullOff, [&] { return MaskIsFullOffCPU(m); },
      [&] { return MaskIsFullOffOCL(&m); });
}
