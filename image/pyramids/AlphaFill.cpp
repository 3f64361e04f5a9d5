// Filling where alpha is not full, and the mask tests.
#include "AlphaFill.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "HoleFill.h"
#include "image/core/Dispatch.h"
#include "image/core/QVMem.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/WholeImage.h"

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
  const size_t bytes = static_cast<size_t>(mask.width * mask.bytesPerPixel);
  for (int64_t y = mask.height - 1; y >= 0; --y) {
    const uint8_t* p = mask.RawPixelAddress(0, y);
    for (size_t x = 0; x < bytes; ++x)
      if (p[x] != 0) return false;
  }
  return true;
}

// Pixels premultiplied and composited at a time: 4 kB of float pixels.
constexpr int64_t kCompositeSpan = 256;

// Owner of a temporary image that the fill deletes on every path.
using ImageOwner = std::unique_ptr<PLImage>;

// The 16-bit hole mask of a 4-channel image straight from its alpha, in one pass on the pool:
// the value CopyCHannelIntoCHannel would give the mask, then PLMaskFromAlpha's test of it, with
// each row's count of holes into holes[y + 1].
struct HoleMaskArgs {
  float scale; // the mask's maximum over the image's
  float top;   // where a float alpha stops (CopyCHannelIntoCHannel's bound)
  float full;  // the mask's maximum
  uint16_t on; // a hole's mask value
};

template <class S> inline uint16_t MaskChannelValue(S v, const HoleMaskArgs& a) {
  if constexpr (std::is_same_v<S, uint16_t>) {
    return v;
  } else if constexpr (std::is_same_v<S, float>) {
    float m = v * a.scale + 0.5f;
    if (!(m >= 0.0f)) return 0;
    if (m > a.top) return static_cast<uint16_t>(static_cast<int32_t>(a.top));
    return static_cast<uint16_t>(static_cast<int32_t>(m));
  } else {
    return ClampTrunc<uint16_t>(static_cast<float>(v) * a.scale + 0.5f);
  }
}

template <class S>
void HoleMaskRows(const PLImage& image, const PLImage& mask, const HoleMaskArgs& a, int64_t* holes,
                  int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    const S* s = RowOf<const S>(image, y) + 3;
    uint16_t* m = RowOf<uint16_t>(mask, y);
    int64_t n = 0;
    for (int64_t x = 0; x < image.width; ++x, s += 4) {
      const bool hole = static_cast<float>(MaskChannelValue<S>(*s, a)) != a.full;
      m[x] = hole ? a.on : uint16_t(0);
      n += hole;
    }
    holes[y + 1] = n;
  }
}

void HoleMaskFromAlpha(const PLImage& image, const PLImage& mask, int64_t* holes) {
  const float full16 = kPLMaxValue[kPLPixel16];
  float top = mask.maxValue < full16 ? mask.maxValue : full16;
  top = top > 0.0f ? top : 0.0f;
  const HoleMaskArgs a{mask.maxValue / image.maxValue, top, mask.maxValue,
                       ClampTrunc<uint16_t>(mask.maxValue)};
  const auto rows =
      VisitPixelType(image.pixelType, [](auto t) { return &HoleMaskRows<decltype(t)>; });
  ForRowBands(image.height,
              [&](int32_t first, int32_t last) { rows(image, mask, a, holes, first, last); });
}

// The pixels of an image that a hole fill may rewrite (where the 16-bit hole mask is not 0),
// kept in scan order with the index of each row's first.
class HolePixels {
public:
  // rowStart: height + 1 entries, entry y + 1 the count of row y's marked pixels.
  HolePixels(const PLImage& image, const PLImage& mask, QVWorkingBlock rowStart)
      : bpp_(static_cast<size_t>(image.bytesPerPixel)), rowStart_(std::move(rowStart)) {
    int64_t* start = rowStart_.as<int64_t>();
    const int64_t w = image.width;
    start[0] = 0;
    for (int64_t y = 0; y < image.height; ++y) start[y + 1] += start[y];
    pixels_ = QVWorkingBlock(
        QVVaryingBlockSize(QVMemCheckedSize(static_cast<uint64_t>(start[image.height]) + 1, bpp_)));
    uint8_t* kept = pixels_.as<uint8_t>();
    ForRowBands(image.height, [&](int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) {
        if (start[y + 1] == start[y]) continue;
        const uint16_t* m = reinterpret_cast<const uint16_t*>(mask.RawPixelAddress(0, y));
        const uint8_t* p = image.RawPixelAddress(0, y);
        uint8_t* k = kept + static_cast<size_t>(start[y]) * bpp_;
        for (int64_t x = 0; x < w; ++x, p += bpp_)
          if (m[x] != 0) {
            std::memcpy(k, p, bpp_);
            k += bpp_;
          }
      }
    });
  }

  // Pixels x0 .. x0 + n - 1 of row y of the image as it was when kept: its pixels now where the
  // mask is 0, the kept ones elsewhere. k: the next kept pixel of the row (start: RowKept(y)),
  // moved on past the ones used.
  void SegmentAsKept(const PLImage& image, const PLImage& mask, int64_t y, int64_t x0, int64_t n,
                     const uint8_t*& k, uint8_t* out) const {
    const uint8_t* p = image.RawPixelAddress(x0, y);
    const int64_t* start = rowStart_.as<int64_t>();
    if (start[y + 1] == start[y]) {
      std::memcpy(out, p, static_cast<size_t>(n) * bpp_);
      return;
    }
    const uint16_t* m = reinterpret_cast<const uint16_t*>(mask.RawPixelAddress(0, y));
    for (int64_t x = x0; x < x0 + n; ++x, p += bpp_, out += bpp_) {
      if (m[x] != 0) {
        std::memcpy(out, k, bpp_);
        k += bpp_;
      } else {
        std::memcpy(out, p, bpp_);
      }
    }
  }
  const uint8_t* RowKept(int64_t y) const {
    return pixels_.as<uint8_t>() + static_cast<size_t>(rowStart_.as<int64_t>()[y]) * bpp_;
  }

private:
  size_t bpp_;
  QVWorkingBlock rowStart_;
  QVWorkingBlock pixels_;
};

// Row y of a float image: each pixel as it was when kept (the kept one where the mask is not 0,
// else the row's own), premultiplied and laid over the row's pixel, in one step: the same
// operations in the same order as PLPremultiplyRGBA's and CompositePreMult's float forms.
void KeptOverFloatRow(const PLImage& image, const PLImage& mask, int64_t y, const float* k) {
  const float f = static_cast<float>(1.0 / static_cast<double>(image.maxValue * 1.0f));
  const uint16_t* m = reinterpret_cast<const uint16_t*>(mask.RawPixelAddress(0, y));
  float* d = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
  for (int64_t x = 0; x < image.width; ++x, d += 4) {
    const float* s = d;
    if (m[x] != 0) {
      s = k;
      k += 4;
    }
    const float a = s[3];
    const float wa = f * a;
    const float p0 = s[0] * wa, p1 = s[1] * wa, p2 = s[2] * wa;
    if (a == 0.0f) continue;
    if (a == 1.0f) {
      d[0] = p0;
      d[1] = p1;
      d[2] = p2;
      d[3] = a;
      continue;
    }
    const float c = 1.0f - a;
    d[0] = c * d[0] + p0;
    d[1] = c * d[1] + p1;
    d[2] = c * d[2] + p2;
    d[3] = (1.0f - d[3]) * a + d[3];
  }
}

// The fill without a whole copy of the image: the hole fill rewrites only the pixels its mask
// marks and gives every other pixel back its own value, so only the marked pixels are kept aside,
// and the premultiplied image as it was is rebuilt span by span for the composite, as each band
// of rows comes out of the fill. Each span goes through the same premultiplication and composite
// as a whole copy would, pixel for pixel.
void FillNonFullAlphaKeepingHoles(PLImage& image) {
  ImageOwner mask(new PLImage(image.width, image.height, 1, kPLPixel16, 0));
  Prepare(image, true);
  Prepare(*mask, false);
  QVWorkingBlock holes(QVMemCheckedSize(static_cast<uint64_t>(image.height) + 1, sizeof(int64_t)));
  HoleMaskFromAlpha(image, *mask, holes.as<int64_t>());
  const HolePixels kept(image, *mask, std::move(holes));
  // Each row, once filled, gets its pixels as kept premultiplied and laid over it while it is
  // still in the cache: float rows in one step, other depths a span of the row at a time.
  const PLFillRowsDone composite = [&](int32_t first, int32_t last) {
    alignas(64) uint8_t memory[kCompositeSpan * 16];
    const int64_t w = image.width;
    const int64_t rest = w % kCompositeSpan;
    const PLImage whole(memory, kCompositeSpan, 1, image.channels, image.pixelType, 0);
    const PLImage tail(memory, rest > 0 ? rest : 1, 1, image.channels, image.pixelType, 0);
    for (int32_t y = first; y <= last; ++y) {
      const uint8_t* k = kept.RowKept(y);
      if (image.pixelType == kPLPixelFloat) {
        KeptOverFloatRow(image, *mask, y, reinterpret_cast<const float*>(k));
        continue;
      }
      for (int64_t x0 = 0; x0 < w; x0 += kCompositeSpan) {
        const PLImage& part = w - x0 >= kCompositeSpan ? whole : tail;
        kept.SegmentAsKept(image, *mask, y, x0, part.width, k, memory);
        PLPremultiplyRowsHere(part, 0, 0);
        PLCompositePreMultRowsHere(image, x0, y, part, 0, 0);
      }
    }
  };
  PLFillHolesThen(&image, mask.get(), nullptr, 0, nullptr, &composite);
}

void FillNonFullAlpha(PLImage& image, PLImage* copy) {
  // The lean form where it gives the same pixels: the image at its nominal maximum (as a fresh
  // copy has), and no bound device, so that the hole fill, the premultiplication and the
  // composite all take their CPU forms (the hole fill's gives known pixels back unchanged).
  if (!copy && image.pixels && image.width > 0 && image.height > 0 &&
      image.maxValue == PLNominalMax(image.pixelType) && image.pixelType != kPLPixelHalf &&
      !(gDeviceManager && DeviceManager::CurrentDevice())) {
    FillNonFullAlphaKeepingHoles(image);
    return;
  }
  ImageOwner ownCopy;
  if (!copy) {
    ownCopy.reset(new PLImage(image.width, image.height, image.channels, image.pixelType, 0));
    copy = ownCopy.get();
    if (int32_t r = PLCopyCentered(copy, &image)) PLThrow(r);
  }
  ImageOwner mask(new PLImage(copy->width, copy->height, 1, kPLPixel16, 0));
  if (!ownCopy) {
    if (int32_t r = PLCopyCentered(&image, copy)) PLThrow(r);
  }
  if (int32_t r = mask->CopyCHannelIntoCHannel(0, copy, 3)) PLThrow(r);
  PLMaskFromAlpha(mask.get());
  PLFillHoles(&image, mask.get(), nullptr, 0);
  if (int32_t r = PLPremultiplyRGBA(copy)) PLThrow(r);
  // Over the part of the copy that lies on the image (all of it when the sizes agree).
  int64_t w = copy->width < image.width ? copy->width : image.width;
  int64_t h = copy->height < image.height ? copy->height : image.height;
  if (int32_t r = image.CompositePreMult(0, 0, copy, 0, 0, w - 1, h - 1)) PLThrow(r);
}

} // namespace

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
