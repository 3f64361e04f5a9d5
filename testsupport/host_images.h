#pragma once
// Images of the stand-in host in effect tests: pixels built from a formula of their position,
// read back as fractions of full scale, and the channel means of a picture.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/StandInHost.h"

namespace vtest {

using Pixel = std::array<float, 4>;
using PixelFormula = std::function<Pixel(int x, int y)>;

inline float FullValue(const std::string& depth) {
  if (depth == kOfxBitDepthByte) return 255.0f;
  if (depth == kOfxBitDepthShort) return 65535.0f;
  return 1.0f;
}

// One channel of a host image as a fraction of full scale (x, y in image coordinates).
inline float Value(const standin::ImageBuffer& image, int x, int y, int channel) {
  if (image.depth == kOfxBitDepthByte) return *image.at<uint8_t>(x, y, channel) / 255.0f;
  if (image.depth == kOfxBitDepthShort) return *image.at<uint16_t>(x, y, channel) / 65535.0f;
  return *image.at<float>(x, y, channel);
}

inline Pixel PixelAt(const standin::ImageBuffer& image, int x, int y) {
  return {Value(image, x, y, 0), Value(image, x, y, 1), Value(image, x, y, 2),
          Value(image, x, y, 3)};
}

// Sets a pixel from fractions of full scale, rounded into integer depths.
inline void SetPixel(standin::ImageBuffer& image, int x, int y, const Pixel& p) {
  const float full = FullValue(image.depth);
  for (int c = 0; c < 4; ++c) {
    const float v = p[c] * full;
    if (image.depth == kOfxBitDepthByte) *image.at<uint8_t>(x, y, c) = uint8_t(v + 0.5f);
    else if (image.depth == kOfxBitDepthShort) *image.at<uint16_t>(x, y, c) = uint16_t(v + 0.5f);
    else *image.at<float>(x, y, c) = v;
  }
}

// An RGBA image whose pixel (x, y) (counted from its bounds' corner) is f(x, y).
inline std::shared_ptr<standin::ImageBuffer> MakeImage(int width, int height, const PixelFormula& f,
                                                       const std::string& depth = kOfxBitDepthFloat) {
  auto image = standin::ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) SetPixel(*image, x, y, f(x, y));
  return image;
}

inline PixelFormula Flat(Pixel p) {
  return [p](int, int) { return p; };
}

// The channel means of an image's colour.
inline std::array<double, 3> ColourMeans(const standin::ImageBuffer& image) {
  std::array<double, 3> m{0, 0, 0};
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c) m[c] += Value(image, x, y, c);
  for (double& v : m) v /= double(image.width) * image.height;
  return m;
}

} // namespace vtest
