#pragma once
// What the render tests of VantrelColor share: the host images of testsupport/host_images.h,
// opaque pictures, float library copies for reference computations, and the effect set up on a
// host to render a Target against a GetColorFrom clip.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "color_support.h"
#include "image/ImageAPI.h"
#include "image/core/PLImage.h"
#include "testsupport/host_images.h"

namespace color_render_test {

using namespace color_test;
using standin::ImageBuffer;
using vtest::Flat;
using vtest::MakeImage;
using vtest::MaxDifference;
using vtest::Pixel;
using vtest::PixelAt;
using vtest::PixelFormula;
using vtest::Value;

// An opaque picture whose colour changes across it; seed makes different pictures.
inline PixelFormula Picture(int seed, float low = 0.05f, float span = 0.8f) {
  return [=](int x, int y) {
    const float r = low + span * float((x * 3 + y * (seed + 1)) % 17) / 16.0f;
    const float g = low + span * float((x * (seed + 2) + y) % 13) / 12.0f;
    const float b = low + span * float((x + y * 5 + seed) % 11) / 10.0f;
    return Pixel{r, g, b, 1.0f};
  };
}

// A float RGBA library image of a host image's pixels as the effect sees them.
inline std::unique_ptr<PLImage> FloatCopy(const ImageBuffer& image) {
  const auto own = vtest::LibraryCopy(image);
  auto copy =
      std::make_unique<PLImage>(int64_t(image.width), int64_t(image.height), 4, kPLPixelFloat, 0);
  EXPECT_EQ(QVCopy(copy.get(), own.get()), 0);
  return copy;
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
