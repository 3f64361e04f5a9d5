#pragma once
// Host images in the render tests of the effects: RGBA images of the stand-in host built from a
// formula of 0..1 values, their pixels read back as 0..1 floats, their library twins for
// reference computations, the largest difference between two pictures and the channel means of
// one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/StandInHost.h"
#include "image/core/PLImage.h"
#include "same_bits.h"

namespace vtest {

using Pixel = std::array<float, 4>;
using PixelFormula = std::function<Pixel(int x, int y)>;

inline float FullValue(const std::string& depth) {
  if (depth == kOfxBitDepthByte) return 255.0f;
  if (depth == kOfxBitDepthShort) return 65535.0f;
  return 1.0f;
}

// The tests read and write host images pixel by pixel over whole frames, in code built without
// optimisation and under the sanitizers: naming the depth by its string for every channel cost
// more than many renders. A host RGBA image's layout, read once.
struct PixelLayout {
  int bytes; // per channel: 1 (8-bit), 2 (16-bit) or 4 (float, or any other depth)
  int64_t pixelBytes;
  explicit PixelLayout(const standin::ImageBuffer& image)
      : bytes(image.depth == kOfxBitDepthByte    ? 1
              : image.depth == kOfxBitDepthShort ? 2
                                                 : 4),
        pixelBytes(image.bytesPerPixel()) {}
  uint8_t* pixel(const standin::ImageBuffer& image, int x, int y) const {
    return image.data + static_cast<int64_t>(image.rowBytes) * (y - image.y1) +
           static_cast<int64_t>(x - image.x1) * pixelBytes;
  }
  float get(const uint8_t* p, int channel) const {
    if (bytes == 1) return p[channel] / 255.0f;
    if (bytes == 2) return reinterpret_cast<const uint16_t*>(p)[channel] / 65535.0f;
    return reinterpret_cast<const float*>(p)[channel];
  }
  Pixel get(const uint8_t* p) const { return {get(p, 0), get(p, 1), get(p, 2), get(p, 3)}; }
  void set(uint8_t* p, const Pixel& v) const {
    const float full = bytes == 1 ? 255.0f : bytes == 2 ? 65535.0f : 1.0f;
    for (int c = 0; c < 4; ++c) {
      const float f = v[c] * full;
      if (bytes == 1)
        p[c] = uint8_t(f + 0.5f);
      else if (bytes == 2)
        reinterpret_cast<uint16_t*>(p)[c] = uint16_t(f + 0.5f);
      else
        reinterpret_cast<float*>(p)[c] = f;
    }
  }
};

// One channel of a host image as a float of 0..1 (x, y in image coordinates).
inline float Value(const standin::ImageBuffer& image, int x, int y, int channel) {
  const PixelLayout layout(image);
  return layout.get(layout.pixel(image, x, y), channel);
}

inline Pixel PixelAt(const standin::ImageBuffer& image, int x, int y) {
  const PixelLayout layout(image);
  return layout.get(layout.pixel(image, x, y));
}

// A textured opaque scene (smooth shapes and a fixed grain) at column u, row y: R, G and B of
// 0..1 before any grade, with enough structure for every match to find something to work on.
inline std::array<float, 3> TexturedScene(int u, int y) {
  uint32_t h = static_cast<uint32_t>(u) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  const float grain = static_cast<float>((h >> 24) & 31) / 255.0f;
  const float base[3] = {0.45f + 0.3f * std::sin(u * 0.11f) * std::cos(y * 0.07f),
                         0.35f + 0.25f * std::sin((u + y) * 0.05f),
                         0.25f + 0.2f * std::cos(u * 0.03f - y * 0.09f)};
  return {base[0] + grain, base[1] + grain, base[2] + grain};
}

// A picture and the same picture under a known colour cast (a gain and an offset per channel), for
// checks of a match's outcome: a cast picture matched to the ungraded one should come back close.
struct KnownCast {
  int width, height;
  Pixel Ungraded(int x, int y) const {
    const float fx = float(x) / float(width - 1), fy = float(y) / float(height - 1);
    return Pixel{0.15f + 0.6f * fx, 0.2f + 0.5f * fy,
                 0.25f + 0.3f * (0.5f + 0.5f * std::sin(0.7f * float(x) + 1.3f * float(y))), 1.0f};
  }
  Pixel Cast(int x, int y) const {
    const Pixel p = Ungraded(x, y);
    return Pixel{p[0] * 1.15f + 0.03f, p[1] * 0.85f + 0.02f, p[2] * 0.8f - 0.02f, 1.0f};
  }
  // The mean RGB distance between an image and the ungraded picture.
  double DistanceToUngraded(const standin::ImageBuffer& image) const {
    double sum = 0.0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Pixel p = PixelAt(image, x, y), u = Ungraded(x, y);
        double d = 0.0;
        for (int c = 0; c < 3; ++c) d += double(p[c] - u[c]) * double(p[c] - u[c]);
        sum += std::sqrt(d);
      }
    return sum / double(width * height);
  }
};

inline void SetPixel(standin::ImageBuffer& image, int x, int y, const Pixel& p) {
  const PixelLayout layout(image);
  layout.set(layout.pixel(image, x, y), p);
}

// An RGBA image whose pixel (x, y) (counted from its bounds' corner) is f(x, y), as 0..1 values.
inline std::shared_ptr<standin::ImageBuffer> MakeImage(
    int width, int height, const PixelFormula& f, const std::string& depth = kOfxBitDepthFloat) {
  auto image = standin::ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  const PixelLayout layout(*image);
  for (int y = 0; y < height; ++y) {
    uint8_t* p = layout.pixel(*image, 0, y);
    for (int x = 0; x < width; ++x, p += layout.pixelBytes) layout.set(p, f(x, y));
  }
  return image;
}

// A scene premultiplied by an alpha that is full in the middle of a width x height frame, fades
// over a soft edge and is 0 in the corners.
inline PixelFormula WithSoftEdge(PixelFormula scene, int width, int height) {
  return [scene, width, height](int x, int y) {
    Pixel p = scene(x, y);
    const float dx = (x - width * 0.5f) / (width * 0.5f),
                dy = (y - height * 0.5f) / (height * 0.5f);
    const float d = std::sqrt(dx * dx + dy * dy);
    const float alpha = d < 0.6f ? 1.0f : d > 1.1f ? 0.0f : (1.1f - d) / 0.5f;
    for (int c = 0; c < 3; ++c) p[c] *= alpha;
    p[3] = alpha;
    return p;
  };
}

// A render's fingerprint: its status and every pixel byte of the output's rows.
inline uint64_t RenderHash(OfxStatus status, const standin::ImageBuffer* output) {
  Fnv64 h;
  h.Value(status);
  if (output) {
    for (int y = output->y1; y < output->y1 + output->height; ++y) {
      h.Add(output->pixel(output->x1, y), size_t(output->width) * output->bytesPerPixel());
    }
  }
  return h.h;
}

inline PixelFormula Flat(Pixel p) {
  return [p](int, int) { return p; };
}

// The library's pixel type for a host depth, and one level of it as a fraction of full scale
// (none for float).
inline int32_t LibraryPixelType(const std::string& depth) {
  return depth == kOfxBitDepthByte    ? kPLPixel8
         : depth == kOfxBitDepthShort ? kPLPixel16
                                      : kPLPixelFloat;
}
inline double LevelOf(const std::string& depth) {
  return depth == kOfxBitDepthByte ? 1.0 / 255 : depth == kOfxBitDepthShort ? 1.0 / 65535 : 0.0;
}

// A library image holding a copy of a host image's pixels in its own pixel type (same
// orientation as the effect sees them: the host's bottom row is row 0).
inline std::unique_ptr<PLImage> LibraryCopy(const standin::ImageBuffer& image) {
  const int32_t type = LibraryPixelType(image.depth);
  PLImage wrap(image.data, image.width, image.height, image.rowBytes, image.channels(), type, 0);
  auto copy = std::make_unique<PLImage>(int64_t(image.width), int64_t(image.height),
                                        image.channels(), type, 0);
  copy->Copy(&wrap);
  return copy;
}

inline Pixel LibraryPixel(const PLImage& image, int x, int y) {
  const float* p = reinterpret_cast<const float*>(image.PixelAddress(x, y));
  return {p[0], p[1], p[2], p[3]};
}

// The largest difference between the output and a float library image of its size, over the
// first channels.
inline float MaxDifference(const standin::ImageBuffer& output, const PLImage& expected,
                           int channels = 4) {
  const PixelLayout layout(output);
  float worst = 0.0f;
  for (int y = 0; y < output.height; ++y)
    for (int x = 0; x < output.width; ++x) {
      const Pixel e = LibraryPixel(expected, x, y);
      const uint8_t* p = layout.pixel(output, x, y);
      for (int c = 0; c < channels; ++c) {
        const float d = std::fabs(layout.get(p, c) - e[c]);
        if (!(d <= worst)) worst = d; // NaN shows as NaN
      }
    }
  return worst;
}

// The largest difference between two host images of one size.
inline float MaxDifference(const standin::ImageBuffer& a, const standin::ImageBuffer& b,
                           int channels = 4) {
  const PixelLayout la(a), lb(b);
  float worst = 0.0f;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const uint8_t *pa = la.pixel(a, x, y), *pb = lb.pixel(b, x, y);
      for (int c = 0; c < channels; ++c) {
        const float d = std::fabs(la.get(pa, c) - lb.get(pb, c));
        if (!(d <= worst)) worst = d;
      }
    }
  return worst;
}

// The channel means of an image's colour.
inline std::array<double, 3> ColourMeans(const standin::ImageBuffer& image) {
  const PixelLayout layout(image);
  std::array<double, 3> m{0, 0, 0};
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = layout.pixel(image, x, y);
      for (int c = 0; c < 3; ++c) m[c] += layout.get(p, c);
    }
  for (double& v : m) v /= double(image.width) * image.height;
  return m;
}

} // namespace vtest
