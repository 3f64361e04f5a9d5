#pragma once
// Renders of the VantrelStereo bundle in the stand-in host, and the match computed directly by
// the library for comparison.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "image/ImageAPI.h"
#include "image/core/PLImage.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/PixelOps.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMatch.h"
#include "ofxsrc/Vantrel/Stereo/Match/tests/match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/StereoParamNames.h"
#include "stereo_support.h"
#include "testsupport/host_images.h"

namespace stereo_test {

using standin::ImageBuffer;
using Pixel = std::array<int, 4>;

// An 8-bit RGBA host image whose every pixel is the colour.
inline std::shared_ptr<ImageBuffer> Solid(int w, int h, Pixel colour, int x1 = 0, int y1 = 0) {
  auto image = Image(w, h, x1, y1);
  for (int y = y1; y < y1 + h; ++y)
    for (int x = x1; x < x1 + w; ++x)
      for (int c = 0; c < 4; ++c) *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(colour[c]);
  return image;
}

// An 8-bit RGBA host image of a picture: value(x, y, c) in 0..1 for the pixel at (x, y) from the
// image's origin.
template <class F> std::shared_ptr<ImageBuffer> Picture(int w, int h, F value) {
  auto image = Image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        const double v = c == 3 ? 1.0 : value(x, y, c);
        *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(std::lround(255.0 * v));
      }
  return image;
}

// The textured test picture, and the same picture seen from a view displaced by disparity
// pixels to the right and graded by a gain per channel.
inline std::shared_ptr<ImageBuffer> TexturedView(int w, int h, double disparity = 0.0,
                                                 std::array<double, 3> gain = {1, 1, 1}) {
  return Picture(w, h, [&](int x, int y, int c) {
    return std::min(1.0, gain[c] * matchtest::Texture(x - disparity, y, c));
  });
}

inline Pixel At(const ImageBuffer& image, int x, int y) {
  Pixel p{};
  for (int c = 0; c < 4; ++c) p[c] = *image.at<uint8_t>(image.x1 + x, image.y1 + y, c);
  return p;
}

inline std::vector<uint8_t> Pixels(const ImageBuffer& image) {
  std::vector<uint8_t> bytes;
  for (int y = image.y1; y < image.y1 + image.height; ++y) {
    const uint8_t* row = image.pixel(image.x1, y);
    bytes.insert(bytes.end(), row, row + image.width * image.bytesPerPixel());
  }
  return bytes;
}

// Every pixel of an image is the colour.
inline bool AllOf(const ImageBuffer& image, Pixel colour) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (At(image, x, y) != colour) return false;
  return true;
}

// A library image over a host image's pixels (row 0 the host's bottom row, as the effect sees
// them).
inline std::unique_ptr<PLImage> Wrap(const ImageBuffer& image) {
  return std::make_unique<PLImage>(image.data, image.width, image.height, image.rowBytes,
                                   image.channels(), vtest::LibraryPixelType(image.depth), 0);
}

// A render-owned copy of a host image.
inline std::unique_ptr<PLImage> Copy(const ImageBuffer& image) {
  auto wrapped = Wrap(image);
  auto copy = std::make_unique<PLImage>(wrapped->width, wrapped->height, wrapped->channels,
                                        wrapped->pixelType, 0);
  EXPECT_EQ(copy->Copy(wrapped.get()), 0);
  return copy;
}

// What the render must produce for two 8-bit views, written out from the library: the alpha
// preparation, then, in a gamma space, float copies of the views and of the output (8-bit levels
// would merge there), the gamma pre-pass on straight colour, the match with the options, the
// inverse gamma on the output's straight colour, the output's colour premultiplied where the
// views were read so, and the float output converted into the 8-bit one.
inline std::vector<uint8_t> DirectMatch(const ImageBuffer& target, const ImageBuffer& matchTo,
                                        StereoMatchOptions options, int gammaSpace = 0,
                                        PLImage* matte = nullptr, int hostAlphaMode = 2) {
  auto t = Copy(target);
  auto m = Copy(matchTo);
  auto bytesOutput = std::make_unique<PLImage>(t->width, t->height, 4, kPLPixel8, 0);
  const float gamma[3] = {1.0f, 2.2f, 0.4545f};
  int32_t state = 1;
  PrepareStereoPremultiplication(t.get(), m.get(), bytesOutput.get(), hostAlphaMode, &state);
  std::unique_ptr<PLImage> output;
  if (gammaSpace != 0) {
    auto toFloat = [](std::unique_ptr<PLImage>& image, bool copied) {
      auto f = std::make_unique<PLImage>(image->width, image->height, 4, kPLPixelFloat, 0);
      if (copied) {
        EXPECT_EQ(QVCopy(f.get(), image.get()), 0);
      }
      f->alphaState = image->alphaState;
      return f;
    };
    t = toFloat(t, true);
    m = toFloat(m, true);
    output = toFloat(bytesOutput, false);
  } else {
    output = std::move(bytesOutput);
  }
  if (gammaSpace != 0) {
    PLEnsureStraightAlpha(t.get());
    PLEnsureStraightAlpha(m.get());
    PLGamma(*t, gamma[gammaSpace]);
    PLGamma(*m, gamma[gammaSpace]);
  }
  options.premultiplication = state;
  options.fillTransparent = state != 0 && options.localLevel != 0;
  EXPECT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), matte, options, nullptr), 0);
  if (gammaSpace != 0) {
    PLEnsureStraightAlpha(output.get());
    PLGamma(*output, gamma[3 - gammaSpace]);
  }
  if (hostAlphaMode == 2) {
    PLEnsurePremultipliedAlpha(output.get());
  } else {
    PLEnsureStraightAlpha(output.get());
  }
  if (gammaSpace != 0) {
    bytesOutput = std::make_unique<PLImage>(t->width, t->height, 4, kPLPixel8, 0);
    EXPECT_EQ(QVCopy(bytesOutput.get(), output.get()), 0);
    output = std::move(bytesOutput);
  }
  std::vector<uint8_t> bytes;
  for (int64_t y = 0; y < output->height; ++y) {
    const uint8_t* row = output->RawPixelAddress(0, y);
    bytes.insert(bytes.end(), row, row + output->width * 4);
  }
  return bytes;
}

// The effect with its two views connected and an output of their size, ready to render.
struct StereoRender : Effect {
  explicit StereoRender(HostProfile profile = HostProfile::Unknown(),
                        const std::string& context = kGeneral,
                        const std::string& bundle = VANTREL_STEREO_BUNDLE)
      : Effect(std::move(profile), context, true, bundle) {}

  void connect(std::shared_ptr<ImageBuffer> target, std::shared_ptr<ImageBuffer> matchTo,
               std::shared_ptr<ImageBuffer> output = nullptr) {
    if (!output) output = Image(target->width, target->height, target->x1, target->y1);
    instance->setOutput(output);
    instance->clip("Target")->connect(std::move(target));
    if (matchTo) instance->clip("MatchTo")->connect(std::move(matchTo));
  }
  void setParam(const std::string& name, double value) {
    standin::Param* p = param(name);
    ASSERT_NE(p, nullptr) << name;
    p->setValue({{value}, {}});
  }
  OfxStatus render(double time = 0.0, double scale = 1.0) {
    return instance->render(time, nullptr, scale);
  }
  const ImageBuffer& output() const { return *instance->output(); }
  // The texts of every message posted.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const standin::MessageRecord& m : host.messages()) texts.push_back(m.text);
    return texts;
  }
};

} // namespace stereo_test
