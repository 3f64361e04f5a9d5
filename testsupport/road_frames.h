#pragma once
// What the colour effects' road tests share: frames holding every level of a depth, a textured
// reference, and the comparison of one render by both builds (status, messages, every byte).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/ImageEffect.h"
#include "testsupport/host_images.h"

namespace vtest {

using standin::ImageBuffer;

// An opaque frame whose R, G and B run through every level of the depth in different orders
// (all 65536 of 16-bit at 256 x 256; all 256 of 8-bit from 256 pixels on), odd sizes allowed.
inline std::shared_ptr<ImageBuffer> Levels(int width, int height, const std::string& depth,
                                           float alpha = 1.0f) {
  auto image = ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  const uint32_t count = depth == kOfxBitDepthShort ? 65536u : 256u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t i = uint32_t(y) * uint32_t(width) + uint32_t(x);
      const uint32_t level[3] = {i % count, (i * 7u + 3u) % count, (i * 13u + 5u) % count};
      for (int c = 0; c < 4; ++c) {
        const float v = c < 3 ? float(level[c]) / float(count - 1) : alpha;
        if (depth == kOfxBitDepthByte) {
          *image->at<uint8_t>(x, y, c) = uint8_t(c < 3 ? level[c] : uint32_t(v * 255.0f + 0.5f));
        } else if (depth == kOfxBitDepthShort) {
          *image->at<uint16_t>(x, y, c) =
              uint16_t(c < 3 ? level[c] : uint32_t(v * 65535.0f + 0.5f));
        } else {
          // Beyond 0..1 too, where float frames go.
          *image->at<float>(x, y, c) = c < 3 ? v * 1.25f - 0.1f : v;
        }
      }
    }
  return image;
}

// A textured reference, colour cast, optionally partly transparent.
inline std::shared_ptr<ImageBuffer> Reference(int width, int height, const std::string& depth,
                                              float alpha = 1.0f) {
  return MakeImage(
      width, height,
      [alpha](int x, int y) {
        const auto s = vtest::TexturedScene(x, y);
        return Pixel{0.8f * s[0] + 0.1f, 0.9f * s[1], 0.6f * s[2] + 0.2f, alpha};
      },
      depth);
}

// One render of a road test: the frames, the Source's (and the Output's) premultiplication and
// the settings beside the effect's defaults.
struct RoadCase {
  std::string what;
  std::shared_ptr<ImageBuffer> source, reference;
  std::string premultiplication = kOfxImagePreMultiplied;
  std::vector<std::pair<const char*, double>> settings;
  int outputWidth = 0; // 0: the Source's
};

// A case of Levels against a Reference with the Source's width, the alphas or the
// premultiplication varied.
struct RoadVariant {
  const char* what;
  std::vector<std::pair<const char*, double>> settings;
  float sourceAlpha = 1.0f;
  float referenceAlpha = 1.0f;
  int sourceWidth = 37;
  const char* premultiplication = kOfxImagePreMultiplied;
};

inline RoadCase VariantCase(const RoadVariant& v, const std::string& depth) {
  RoadCase c;
  c.what = depth + " " + v.what;
  c.source = Levels(v.sourceWidth, 23, depth, v.sourceAlpha);
  c.reference = Reference(29, 17, depth, v.referenceAlpha);
  c.reference->premultiplication = v.premultiplication;
  c.premultiplication = v.premultiplication;
  c.settings = v.settings;
  c.outputWidth = 37;
  return c;
}

// A render's result as both builds give it: the same status, the same messages, every byte.
template <class Result> void ExpectSameRender(const Result& fused, const Result& general) {
  EXPECT_EQ(fused.status, general.status);
  EXPECT_EQ(fused.messages, general.messages);
  const ImageBuffer& a = *fused.output;
  const ImageBuffer& b = *general.output;
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int differing = 0;
  for (int y = 0; y < a.height && differing < 3; ++y) {
    if (std::memcmp(a.pixel(a.x1, a.y1 + y), b.pixel(b.x1, b.y1 + y),
                    size_t(a.width) * a.bytesPerPixel()) != 0) {
      ADD_FAILURE() << "row " << y << " differs";
      ++differing;
    }
  }
}

} // namespace vtest
