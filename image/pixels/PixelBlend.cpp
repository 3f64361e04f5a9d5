// Coverage blends of a pen colour into one RGBA pixel, the pixel step of anti-aliased outline
// drawing. Coverage 0 leaves the pixel alone, full coverage writes the pen opaque, anything
// between moves colour and alpha linearly towards the pen.
#include "image/core/PLImage.h"

namespace {
// The pixel at (x, y) when it lies inside a 4-channel image of the given type, else null.
template <class T> T* BlendTarget(const PLImage& image, int64_t x, int64_t y, int32_t type) {
  if (image.pixelType != type || image.channels != 4 || !image.pixels || x < 0 || y < 0 ||
      x >= image.width || y >= image.height)
    return nullptr;
  return reinterpret_cast<T*>(image.PixelAddress(x, y));
}
} // namespace

int32_t PLImage::blendPixelRGBA8(int64_t x, int64_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t c) {
  uint8_t* p = BlendTarget<uint8_t>(*this, x, y, kPLPixel8);
  if (!p) return kPLErrInvalid;
  if (c == 0) return 0;
  const uint8_t pen[4] = {r, g, b, 255};
  if (c == 255) {
    for (int k = 0; k < 4; ++k) p[k] = pen[k];
    return 0;
  }
  float w = static_cast<float>(c) / 255.0f;
  for (int k = 0; k < 4; ++k) {
    float v = static_cast<float>(pen[k] - p[k]) * w + static_cast<float>(p[k]);
    p[k] = static_cast<uint8_t>(static_cast<int32_t>(static_cast<double>(v) + 0.5));
  }
  return 0;
}

int32_t PLImage::blendPixelRGBA16(int64_t x, int64_t y, uint16_t r, uint16_t g, uint16_t b,
                                  uint16_t c) {
  uint16_t* p = BlendTarget<uint16_t>(*this, x, y, kPLPixel16);
  if (!p) return kPLErrInvalid;
  if (c == 0) return 0;
  const uint16_t pen[4] = {r, g, b, 65535};
  if (c == 65535) {
    for (int k = 0; k < 4; ++k) p[k] = pen[k];
    return 0;
  }
  // Truncated without the + 0.5 of the 8-bit blend.
  float w = static_cast<float>(c) / 65535.0f;
  for (int k = 0; k < 4; ++k) {
    float v = static_cast<float>(pen[k] - p[k]) * w + static_cast<float>(p[k]);
    p[k] = static_cast<uint16_t>(static_cast<int32_t>(v));
  }
  return 0;
}

int32_t PLImage::blendPixelRGBAF(int64_t x, int64_t y, float r, float g, float b, float c) {
  float* p = BlendTarget<float>(*this, x, y, kPLPixelFloat);
  if (!p) return kPLErrInvalid;
  if (c == 0.0f) return 0;
  const float pen[4] = {r, g, b, 1.0f};
  if (c == 1.0f) {
    for (int k = 0; k < 4; ++k) p[k] = pen[k];
    return 0;
  }
  // Not clamped: a coverage outside [0, 1] extrapolates.
  for (int k = 0; k < 4; ++k) p[k] = (pen[k] - p[k]) * c + p[k];
  return 0;
}
