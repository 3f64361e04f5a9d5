// The render benchmarks' frames (crop, resize and grade of a photograph) against values worked out
// by hand, and the filter that makes a fresh process run one render case alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_effect_rig.h"

namespace {

using standin::ImageBuffer;

// An opaque 8-bit photograph of width x 1 with the given grey levels.
std::shared_ptr<ImageBuffer> GreyRow(const std::vector<uint8_t>& levels) {
  auto photo = ImageBuffer::Create(static_cast<int>(levels.size()), 1, kOfxBitDepthByte,
                                   kOfxImageComponentRGBA);
  for (size_t x = 0; x < levels.size(); ++x)
    for (int c = 0; c < 4; ++c)
      *photo->at<uint8_t>(static_cast<int>(x), 0, c) = c < 3 ? levels[x] : 255;
  return photo;
}

double ChannelAt(const ImageBuffer& frame, int x, int y, int c) {
  if (frame.depth == kOfxBitDepthByte) return *frame.at<uint8_t>(x, y, c) / 255.0;
  if (frame.depth == kOfxBitDepthShort) return *frame.at<uint16_t>(x, y, c) / 65535.0;
  return *frame.at<float>(x, y, c);
}

TEST(RenderFrames, PhotoFramesCropResizeAndGradeAsWorkedOutByHand) {
  const benchutil::Grade neutral;
  benchutil::Grade graded;
  graded.gain[0] = 1.15;
  graded.offset[0] = 0.02;
  graded.gamma[0] = 0.9;
  graded.gain[2] = 0.5;
  struct Case {
    const char* what;
    std::vector<uint8_t> photo;
    benchutil::Window window;
    int width;
    benchutil::Grade grade;
    std::vector<double> red, green, blue; // expected, in 0..1
  };
  const double r128 = std::pow(128 / 255.0 * 1.15 + 0.02, 1 / 0.9);
  // clang-format off
  const Case cases[] = {
      // Pixel centres of a two-pixel ramp doubled fall a quarter and three quarters of the way
      // between the photograph's centres, and clamp at its edges.
      {"doubled ramp", {0, 255}, {0, 0, 2, 1}, 4, neutral,
       {0, 0.25, 0.75, 1}, {0, 0.25, 0.75, 1}, {0, 0.25, 0.75, 1}},
      // The window picks the photograph's pixels it covers.
      {"window", {10, 20, 30, 40}, {1, 0, 2, 1}, 2, neutral,
       {20 / 255.0, 30 / 255.0}, {20 / 255.0, 30 / 255.0}, {20 / 255.0, 30 / 255.0}},
      // clamp(v * gain + offset) ^ (1 / gamma) per channel, clamped at 1.
      {"grade", {128, 255}, {0, 0, 2, 1}, 2, graded,
       {r128, 1.0}, {128 / 255.0, 1.0}, {64 / 255.0, 0.5}},
  };
  // clang-format on
  for (const Case& c : cases)
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
      SCOPED_TRACE(std::string(c.what) + " " + depth);
      const auto photo = GreyRow(c.photo);
      const benchutil::Frame size{c.width, 1, ""};
      const auto frame = benchutil::PhotoFrame(*photo, c.window, c.grade, size, depth);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->width, c.width);
      ASSERT_EQ(frame->height, 1);
      // Half a level of the depth, where values are rounded to levels.
      const double tolerance = frame->depth == kOfxBitDepthByte    ? 0.5 / 255.0 + 1e-9
                               : frame->depth == kOfxBitDepthShort ? 0.5 / 65535.0 + 1e-9
                                                                   : 1e-6;
      for (int x = 0; x < c.width; ++x) {
        EXPECT_NEAR(ChannelAt(*frame, x, 0, 0), c.red[x], tolerance) << "x " << x;
        EXPECT_NEAR(ChannelAt(*frame, x, 0, 1), c.green[x], tolerance) << "x " << x;
        EXPECT_NEAR(ChannelAt(*frame, x, 0, 2), c.blue[x], tolerance) << "x " << x;
        EXPECT_EQ(ChannelAt(*frame, x, 0, 3), 1.0) << "x " << x;
      }
    }
}

// The pixels of the photograph itself where a frame is its size and its whole, ungraded: no shift
// by half a pixel, no rows or channels swapped, at every depth.
TEST(RenderFrames, APhotoFrameOfThePhotographsOwnSizeIsThePhotograph) {
  auto photo = ImageBuffer::Create(5, 3, kOfxBitDepthByte, kOfxImageComponentRGBA);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c)
        *photo->at<uint8_t>(x, y, c) = c < 3 ? static_cast<uint8_t>(40 * c + 7 * x + 50 * y) : 255;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    const auto frame =
        benchutil::PhotoFrame(*photo, {0, 0, 5, 3}, benchutil::Grade{}, {5, 3, ""}, depth);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 4; ++c)
          EXPECT_NEAR(ChannelAt(*frame, x, y, c), *photo->at<uint8_t>(x, y, c) / 255.0, 1e-6)
              << x << "," << y << " channel " << c;
  }
}

// A fresh process is started with the case's name as its filter: it must run that case and no
// other, as Google Benchmark matches it (an extended regular expression searched in the run's
// name, which carries suffixes such as "/iterations:1/manual_time").
TEST(RenderFrames, TheFirstRenderFilterSelectsItsCaseAlone) {
  const std::string suffix = "/iterations:1/manual_time";
  const std::vector<std::string> names = {
      "ColorBasicRender/mean-shift/u8/threads:all/HD",
      "ColorBasicRender/mean-shift/u8/threads:all/4K",
      "ColorBasicRender/mean-shift/u8/threads:1/HD",
      "StereoMatch/forward/more-detailed/u8/1920x1080/threads:all",
      "StereoMatch/forward/more-detailed/u8/1920x1080/threads:1",
      "StereoMatch/forward/more-detailedXu8/1920x1080/threads:all",
      "ColorRender/histogram-1/live/f32/threads:all/HD",
      "ColorRender/histogram-1/live/f32/threads:all/HDR",
      // Characters a regular expression reads as operators stand for themselves.
      "Render/gamma-2.2(a+b)/HD",
      "Render/gamma-2x2ab/HD",
  };
  for (const std::string& chosen : names) {
    SCOPED_TRACE(chosen);
    const std::regex filter(benchutil::FilterFor(chosen), std::regex::extended);
    for (const std::string& name : names)
      EXPECT_EQ(std::regex_search(name + suffix, filter), name == chosen) << name;
  }
}

} // namespace
