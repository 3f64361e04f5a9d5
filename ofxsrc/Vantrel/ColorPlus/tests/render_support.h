#pragma once
// What the render tests of VantrelColorPlus share: the host images of testsupport/host_images.h,
// a picture, and an effect set up to render a Source and a Reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "colorplus_support.h"
#include "image/core/PLImage.h"
#include "testsupport/host_images.h"

namespace colorplus_render_test {

using namespace colorplus_test;
using standin::ImageBuffer;
using vtest::ColourMeans;
using vtest::Flat;
using vtest::FullValue;
using vtest::LibraryCopy;
using vtest::LibraryPixel;
using vtest::MakeImage;
using vtest::MaxDifference;
using vtest::Pixel;
using vtest::PixelAt;
using vtest::PixelFormula;
using vtest::SetPixel;
using vtest::Value;

// A picture with colour that changes across it and a few semi-transparent pixels; premultiplied
// (colour never above alpha). seed makes different pictures.
inline PixelFormula Picture(int seed) {
  return [seed](int x, int y) {
    const float a = (x + y) % 7 == 0 ? 0.5f : 1.0f;
    const float r = 0.2f + 0.5f * float((x * 3 + y * (seed + 1)) % 17) / 16.0f;
    const float g = 0.1f + 0.6f * float((x * (seed + 2) + y) % 13) / 12.0f;
    const float b = 0.3f + 0.4f * float((x + y * 5 + seed) % 11) / 10.0f;
    return Pixel{r * a, g * a, b * a, a};
  };
}

// The effect on a host, in the Result display, matching every frame, with a Source and
// optionally a Reference; the output is made by the host on each render unless set.
struct RenderRig : Effect {
  explicit RenderRig(HostProfile profile = HostProfile::Unknown()) : Effect(std::move(profile)) {
    if (!ok()) return;
    setValue("matchMode", 0);
  }
  // Sets a value without keys, as a project would hold it (no parameter-changed action).
  void setValue(const std::string& name, std::vector<double> numbers) {
    param(name)->setValue(standin::ParamValue{std::move(numbers), {}});
  }
  void setValue(const std::string& name, double v) { setValue(name, std::vector<double>{v}); }
  void connect(const std::string& clip, std::shared_ptr<ImageBuffer> image) {
    instance->clip(clip)->connect(std::move(image));
  }
  // Renders at time into a fresh output (or the given one); the status.
  OfxStatus render(double time = 0.0, std::shared_ptr<ImageBuffer> output = nullptr,
                   double scale = 1.0) {
    instance->setOutput(std::move(output));
    const OfxStatus status = instance->render(time, nullptr, scale);
    // Every host image the render fetched has gone back, on every path.
    EXPECT_EQ(host.liveImages(), 0);
    return status;
  }
  ImageBuffer& output() const { return *instance->output(); }
};

} // namespace colorplus_render_test
