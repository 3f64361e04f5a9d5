#pragma once
// What the render tests of VantrelColor share: host images built from a formula, their pixels
// read as 0..1 floats, library copies of them for reference computations, and the effect set up
// on a host to render a Target against a GetColorFrom clip.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "color_support.h"
#include "image/core/PLImage.h"

namespace color_render_test {

using namespace color_test;
using standin::ImageBuffer;
using Pixel = std::array<float, 4>;
using PixelFormula = std::function<Pixel(int x, int y)>;

inline float FullValue(const std::string& depth) {
  if (depth == kOfxBitDepthByte) return 255.0f;
  if (depth == kOfxBitDepthShort) return 65535.0f;
  return 1.0f;
}

// One channel of a host image as a float of 0..1 (x, y counted from its bounds' corner).
inline float Value(const ImageBuffer& image, int x, int y, int channel) {
  x += image.x1;
  y += image.y1;
  if (image.depth == kOfxBitDepthByte) return *image.at<uint8_t>(x, y, channel) / 255.0f;
  if (image.depth == kOfxBitDepthShort) return *image.at<uint16_t>(x, y, channel) / 65535.0f;
  return *image.at<float>(x, y, channel);
}

inline Pixel PixelAt(const ImageBuffer& image, int x, int y) {
  return {Value(image, x, y, 0), Value(image, x, y, 1), Value(image, x, y, 2),
          Value(image, x, y, 3)};
}

// An RGBA image whose pixel (x, y) is f(x, y) as 0..1 values (integers rounded).
inline std::shared_ptr<ImageBuffer> MakeImage(int width, int height, const PixelFormula& f,
                                              const std::string& depth = kOfxBitDepthFloat) {
  auto image = ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  const float full = FullValue(depth);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Pixel p = f(x, y);
      for (int c = 0; c < 4; ++c) {
        const float v = p[c] * full;
        if (depth == kOfxBitDepthByte)
          *image->at<uint8_t>(x, y, c) = uint8_t(v + 0.5f);
        else if (depth == kOfxBitDepthShort)
          *image->at<uint16_t>(x, y, c) = uint16_t(v + 0.5f);
        else
          *image->at<float>(x, y, c) = v;
      }
    }
  return image;
}

inline PixelFormula Flat(Pixel p) {
  return [p](int, int) { return p; };
}

// An opaque picture whose colour changes across it; seed makes different pictures.
inline PixelFormula Picture(int seed, float low = 0.05f, float span = 0.8f) {
  return [=](int x, int y) {
    const float r = low + span * float((x * 3 + y * (seed + 1)) % 17) / 16.0f;
    const float g = low + span * float((x * (seed + 2) + y) % 13) / 12.0f;
    const float b = low + span * float((x + y * 5 + seed) % 11) / 10.0f;
    return Pixel{r, g, b, 1.0f};
  };
}

// A float library image holding a host image's pixels as the effect sees them (the host's bottom
// row is row 0).
inline std::unique_ptr<PLImage> LibraryCopy(const ImageBuffer& image) {
  auto copy =
      std::make_unique<PLImage>(int64_t(image.width), int64_t(image.height), 4, kPLPixelFloat, 0);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      float* p = reinterpret_cast<float*>(copy->PixelAddress(x, y));
      for (int c = 0; c < 4; ++c) p[c] = Value(image, x, y, c);
    }
  return copy;
}

// The largest difference between two images of one size over the first channels.
inline float MaxDifference(const ImageBuffer& a, const ImageBuffer& b, int channels = 4) {
  float worst = 0.0f;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < channels; ++c) {
        const float d = std::fabs(Value(a, x, y, c) - Value(b, x, y, c));
        if (!(d <= worst)) worst = d; // NaN shows as NaN
      }
  return worst;
}

// The largest difference between an output and a float library image of its size.
inline float MaxDifference(const ImageBuffer& output, const PLImage& expected, int channels = 4) {
  float worst = 0.0f;
  for (int y = 0; y < output.height; ++y)
    for (int x = 0; x < output.width; ++x) {
      const float* e = reinterpret_cast<const float*>(expected.PixelAddress(x, y));
      for (int c = 0; c < channels; ++c) {
        const float d = std::fabs(Value(output, x, y, c) - e[c]);
        if (!(d <= worst)) worst = d;
      }
    }
  return worst;
}

// The effect on a host with a Target and a GetColorFrom clip; a fresh output on each render
// unless one is given.
struct RenderRig : Effect {
  explicit RenderRig(HostProfile profile = HostProfile::Natron(),
                     const std::string& storedText = "")
      : Effect(std::move(profile), Build::kEveryHost, kGeneral, true, storedText) {}
  // Sets a value without keys, as a project would hold it (no parameter-changed action).
  void setValue(const std::string& name, double v) {
    param(name)->setValue(standin::ParamValue{{v}, {}});
  }
  void setClip(const std::string& clip, std::shared_ptr<ImageBuffer> image) {
    instance->clip(clip)->connect(std::move(image));
  }
  // Renders at time into a fresh output (or the given one); the status. Every host image the
  // render fetched has gone back, on every path.
  OfxStatus render(double time = 0.0, std::shared_ptr<ImageBuffer> output = nullptr) {
    instance->setOutput(std::move(output));
    const OfxStatus status = instance->render(time);
    EXPECT_EQ(host.liveImages(), 0);
    return status;
  }
  // A render's output kept apart from the next render's.
  std::shared_ptr<ImageBuffer> rendered(double time = 0.0) {
    EXPECT_EQ(render(time), kOfxStatOK);
    return instance->output();
  }
  ImageBuffer& output() const { return *instance->output(); }
  // The Store Analysis button pressed at time.
  OfxStatus storeAnalysis(double time = 0.0) {
    return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, "storeAnalysis",
                                     time);
  }
};

} // namespace color_render_test
