// Image regions and the clipped region copy. Region arithmetic is in single precision, as the
// rectangles are stored; the pixel origin is rounded in double.
#include "Regions.h"

#include <climits>
#include <cmath>
#include <utility>

namespace {

// Float to int32 toward zero, saturating (NaN gives 0), so that absurd rectangles cannot make an
// out-of-range conversion.
int32_t TruncToInt32(float v) {
  // NaN is the one value unequal to itself. It has to leave here, because the range tests below
  // are false for it and the cast would be undefined.
  if (!(v == v)) return 0;
  // A float cannot hold INT32_MAX, so the bound is 2^31. The next float below it is 2147483520,
  // which casts without overflow.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Nearest int32, halves away from zero, saturating.
int32_t RoundToInt32(double v) {
  if (!(v == v)) return 0;
  v = std::round(v);
  // A double holds INT32_MAX exactly. Testing after the rounding also catches 2147483647.4, which
  // has just become the bound itself.
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Only the high side moves. From about 2 upward the sliver is less than half a float step, so low
// + kRegionMinExtent rounds back to low and the extent is exactly 0; callers have to expect both
// outcomes.
void KeepExtent(float& low, float& high) {
  if (high - low < kRegionMinExtent) high = low + kRegionMinExtent;
}

} // namespace

void RegionRect::clipTo(const RegionRect& other) {
  if (other.x0 > x0) x0 = other.x0;
  if (other.y0 > y0) y0 = other.y0;
  if (other.x1 < x1) x1 = other.x1;
  if (other.y1 < y1) y1 = other.y1;
  // Disjoint sides arrive here inverted: 0..10 clipped to 20..30 gives x0 = 20 and x1 = 10, which
  // becomes 20..20 once the sliver is rounded away.
  KeepExtent(x0, x1);
  KeepExtent(y0, y1);
  if (x1 - x0 == 0.0f && y1 - y0 == 0.0f)
    *this = RegionRect{0.0f, 0.0f, kRegionMinExtent, kRegionMinExtent};
}

ImageRegion::ImageRegion() : ImageRegion(64, 64) {}

ImageRegion::ImageRegion(int32_t w, int32_t h) {
  rect = RegionRect{0.0f, 0.0f, 1.0f, 1.0f};
  normalize();
  if (w > 0 && h > 0) {
    frameWidth = w;
    frameHeight = h;
    inverseWidth = static_cast<float>(1.0 / w);
    inverseHeight = static_cast<float>(1.0 / h);
  } else {
    frameWidth = frameHeight = 0;
    inverseWidth = inverseHeight = 1.0f;
  }
  // Inclusive corners, hence the - 1: a width of 64 gives 0..63, and setPixelRect gets 63 - 0 + 1
  // = 64 back. This call also records the corners that intersect() subtracts.
  setPixelRect(0, 0, w - 1, h - 1);
  useRect = 0;
  update();
}

void ImageRegion::setPixelRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  cornerX0 = x0;
  cornerY0 = y0;
  cornerX1 = x1;
  cornerY1 = y1;
  // Widened first, since corners 0 and INT32_MAX already span 2^31 pixels, one more than int32_t
  // holds.
  const int64_t w = static_cast<int64_t>(x1) - x0 + 1;
  const int64_t h = static_cast<int64_t>(y1) - y0 + 1;
  // One unusable side empties the whole frame, so width and height are either both positive or
  // both 0.
  const bool usable = w >= 1 && h >= 1 && w <= INT32_MAX && h <= INT32_MAX;
  if (usable) {
    frameWidth = static_cast<int32_t>(w);
    frameHeight = static_cast<int32_t>(h);
    inverseWidth = static_cast<float>(1.0 / static_cast<double>(w));
    inverseHeight = static_cast<float>(1.0 / static_cast<double>(h));
  } else {
    frameWidth = frameHeight = 0;
    inverseWidth = inverseHeight = 1.0f;
  }
  // An empty side divides by 1 instead: its frame is empty, so the fractions only need to be
  // finite.
  const double dw = w >= 1 ? static_cast<double>(w) : 1.0;
  const double dh = h >= 1 ? static_cast<double>(h) : 1.0;
  // The fractions are relative to the box's own size, so they may lie outside 0 to 1. Corners
  // 10..19 give a frame of 10 and fractions 1.0 to 2.0, from which update() gets origin 10 and
  // size 10 when useRect is set.
  rect.x0 = static_cast<float>(x0 / dw);
  rect.y0 = static_cast<float>(y0 / dh);
  rect.x1 = static_cast<float>((x0 + dw) / dw);
  rect.y1 = static_cast<float>((y0 + dh) / dh);
  KeepExtent(rect.x0, rect.x1);
  KeepExtent(rect.y0, rect.y1);
  update();
}

void ImageRegion::update() {
  if (useRect) {
    // Rounding absorbs the error of the stored fraction: 1/3 in single precision times 3 is not
    // exactly 1, and truncation could lose a pixel.
    pixelX = RoundToInt32(static_cast<double>(frameWidth) * rect.x0);
    pixelY = RoundToInt32(static_cast<double>(frameHeight) * rect.y0);
    pixelWidth = TruncToInt32((rect.x1 - rect.x0) * static_cast<float>(frameWidth) + 0.5f);
    pixelHeight = TruncToInt32((rect.y1 - rect.y0) * static_cast<float>(frameHeight) + 0.5f);
  } else {
    pixelX = pixelY = 0;
    pixelWidth = frameWidth;
    pixelHeight = frameHeight;
  }
  aspect = frameWidth > 0 ? static_cast<float>(frameHeight) / static_cast<float>(frameWidth) : 1.0f;
}

void ImageRegion::normalize() {
  // The swap comes before KeepExtent, which would otherwise collapse an inverted side such as
  // 0.8..0.2 to a sliver instead of giving 0.2..0.8.
  if (rect.x1 < rect.x0) std::swap(rect.x0, rect.x1);
  if (rect.y1 < rect.y0) std::swap(rect.y0, rect.y1);
  KeepExtent(rect.x0, rect.x1);
  KeepExtent(rect.y0, rect.y1);
}

RegionRect ImageRegion::pixelRect() const {
  RegionRect r;
  if (useRect) {
    r.x0 = static_cast<float>(pixelX);
    r.y0 = static_cast<float>(pixelY);
    // Summed in 64 bits because origin plus size can pass INT32_MAX when both are saturated.
    r.x1 = static_cast<float>(static_cast<int64_t>(pixelX) + pixelWidth);
    r.y1 = static_cast<float>(static_cast<int64_t>(pixelY) + pixelHeight);
  } else {
    r.x0 = r.y0 = 0.0f;
    r.x1 = static_cast<float>(frameWidth);
    r.y1 = static_cast<float>(frameHeight);
  }
  KeepExtent(r.x0, r.x1);
  KeepExtent(r.y0, r.y1);
  return r;
}

// Both pixel rectangles share one coordinate space. With a whole 100 x 100 destination and source
// corners (-10, 20)-(39, 59), the overlap is 0..40 by 20..60: destination offset (0, 20), source
// origin (10, 0), size 40 x 40.
int32_t ImageRegion::intersect(const ImageRegion& d, const ImageRegion& s, int32_t* destinationX,
                               int32_t* destinationY, int32_t* sourceX, int32_t* sourceY,
                               int32_t* width, int32_t* height) {
  const float dfw = static_cast<float>(d.frameWidth), dfh = static_cast<float>(d.frameHeight);
  RegionRect r = d.pixelRect();
  r.clipTo(s.pixelRect());

  // Destination offset, then the far side pulled in so that the copy fits the destination frame.
  const int32_t dx = TruncToInt32(r.x0 - static_cast<float>(d.cornerX0));
  const int32_t dy = TruncToInt32(r.y0 - static_cast<float>(d.cornerY0));
  const float fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  // Only whole pixels of excess are removed; a fractional remainder is dropped later by the
  // truncation to int32_t.
  float over = std::trunc((r.x1 - r.x0) + fdx - dfw);
  if (over > 0.0f) r.x1 -= over;
  over = std::trunc((r.y1 - r.y0) + fdy - dfh);
  if (over > 0.0f) r.y1 -= over;

  // Into the source region's own frame, keeping the size.
  float w = r.x1 - r.x0, h = r.y1 - r.y0;
  r.x0 -= static_cast<float>(s.cornerX0);
  r.y0 -= static_cast<float>(s.cornerY0);
  r.x1 = r.x0 + w;
  r.y1 = r.y0 + h;
  // A negative source origin cannot be read from, so the rectangle becomes a sliver, whose size
  // truncates to 0 and ends in kPLErrInvalid.
  if (r.x0 < 0.0f || r.y0 < 0.0f) r = RegionRect{0.0f, 0.0f, kRegionMinExtent, kRegionMinExtent};
  over = (r.x1 - r.x0) - static_cast<float>(s.frameWidth);
  if (over > 0.0f) r.x1 -= std::trunc(over);
  over = (r.y1 - r.y0) - static_cast<float>(s.frameHeight);
  if (over > 0.0f) r.y1 -= std::trunc(over);

  w = r.x1 - r.x0;
  h = r.y1 - r.y0;
  const bool ready = w != 0.0f && h != 0.0f && fdx + r.x0 <= dfw && fdy + r.y0 <= dfh;
  if (!ready) {
    if (fdx + w > dfw) {
      w -= std::trunc(fdx + w - dfw);
      if (w < kRegionMinExtent) w = kRegionMinExtent;
      // Adding w to the origin and subtracting it again shows whether the width survives single
      // precision; a sliver at a large origin does not.
      if (!((r.x0 + w) - r.x0 > 0.0f)) return kPLErrInvalid;
    }
    if (fdy + h > dfh) {
      h -= std::trunc(fdy + h - dfh);
      if (h < kRegionMinExtent) h = kRegionMinExtent;
      if (!((r.y0 + h) - r.y0 > 0.0f)) return kPLErrInvalid;
    }
  }
  // The outputs are written only after this size passes the test below, so a failed call leaves
  // the caller's values untouched.
  const int32_t iw = TruncToInt32(w), ih = TruncToInt32(h);
  // Regions that do not overlap leave a sliver of the least extent: nothing to copy.
  if (iw < 1 || ih < 1) return kPLErrInvalid;
  *destinationX = dx;
  *destinationY = dy;
  *sourceX = TruncToInt32(r.x0);
  *sourceY = TruncToInt32(r.y0);
  *width = iw;
  *height = ih;
  return 0;
}

int32_t ImageRegionCopy(PLImage* destination, const ImageRegion* destinationRegion, PLImage* source,
                        const ImageRegion* sourceRegion) {
  if (!destination || !destinationRegion || !source || !sourceRegion) return 0;
  try {
    int32_t dx = 0, dy = 0, sx = 0, sy = 0, w = 0, h = 0;
    if (ImageRegion::intersect(*destinationRegion, *sourceRegion, &dx, &dy, &sx, &sy, &w, &h) != 0)
      return kPLErrInvalid;
    // The regions carry their own frames and say nothing of the real image, so the mapped
    // rectangle is held against the source's actual size, in 64 bits because origin plus size may
    // exceed int32_t.
    if (source->height < static_cast<int64_t>(sy) + h ||
        source->width < static_cast<int64_t>(sx) + w)
      return kPLErrInvalid;
    if (destination->FormatDiffers(source))
      return destination->RectCopyConvert(dx, dy, source, sx, sy, w, h);
    return destination->RectCopy(dx, dy, source, sx, sy, w, h);
  } catch (PLErr e) {
    // A thrown PLErr becomes the return value; exceptions of other types pass through to the
    // caller.
    return e;
  }
}

int32_t QVRegionCopy(PLImage* destination, PLImage* source, int32_t x0, int32_t y0, int32_t x1,
                     int32_t y1) {
  if (!destination || !source) return 0;
  // The image sizes can be wider than int32_t, and the casts below would cut them.
  if (destination->width > INT32_MAX || destination->height > INT32_MAX) return kPLErrInvalid;
  try {
    ImageRegion d(static_cast<int32_t>(destination->width),
                  static_cast<int32_t>(destination->height));
    ImageRegion s;
    s.rect = RegionRect{0.0f, 0.0f, 1.0f, 1.0f};
    // Set before setPixelRect, whose update() reads it. With the flag still clear the pixel origin
    // would be 0 and the placement at (x0, y0) would be lost.
    s.useRect = 1;
    // An inverted or empty side is one pixel wide.
    s.setPixelRect(x0, y0, x1 > x0 ? x1 : x0, y1 > y0 ? y1 : y0);
    return ImageRegionCopy(destination, &d, source, &s);
  } catch (PLErr e) {
    return e;
  }
}
