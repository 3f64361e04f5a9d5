// The OpenCL variants of the colour library on the fake runtime: one table over every variant
// (kernel names, work sizes and argument lists, the CPU variant or no work at modes 0 and 5,
// failed launches, and the images and buffers handed back), driven by the image tests' harness.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "colour/ColourOps.h"
#include "image/pixels/ChannelImages.h"
#include "image/pixels/WholeImage.h"
#include "image/pyramids/AlphaFill.h"
#include "testsupport/opencl_variant_table.h"

namespace {

namespace fake = vtest::fake;

using namespace vtest::cltable;

Images Fixture() {
  Images im;
  im["a"] = Image(8, 6, 4, kPLPixel8, 1, 1);
  im["f"] = Image(8, 6, 4, kPLPixelFloat, 0, 2);
  im["rgb16"] = Image(8, 6, 3, kPLPixel16, 0, 3);
  im["grey"] = Image(8, 6, 1, kPLPixelFloat, 1, 4);
  im["grey2"] = Image(8, 6, 1, kPLPixelFloat, 0, 5);
  im["m"] = Image(8, 6, 1, kPLPixel8, 0, 6);
  return im;
}

int32_t Bits(float v) {
  int32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::vector<Row> Rows() {
  // clang-format off
  return {
      {"DrawCircularRingsAlpha", &gOpenCLModeDrawCircularRingsAlpha, Rule::Short, Fixture,
       [](Images& im) { return DrawCircularRingsAlpha(P(im, "a"), 0.5f, 2.0f, 0.25f, 0.75f); },
       // Centre (0.25 x 7, 0.75 x 5); inner radius 0.5 x sqrt(8^2 + 6^2) / 2, outer 2 more.
       {{"OCLDrawCircularRingsAlpha", "8x6", "S0 O:a U:a i6 i1 f1.75 f3.75 f2.5 f4.5 f2"}}},
      {"Luminance", &gOpenCLModeMakeFloatFromLuminance, Rule::Short, Fixture,
       [](Images& im) { return MakeFloatFromChannel(P(im, "grey"), P(im, "a"), 1, 1.0f); },
       {{"OCLImageMakeFloatFromLuminace", "8x6", "S0 O:grey i1 U:a i1 i8 i6 i4 f1"}}},
      {"LargestOfThree", &gOpenCLModeMakeFloatFromMaxRGB, Rule::Short, Fixture,
       [](Images& im) { return MakeFloatFromChannel(P(im, "grey"), P(im, "rgb16"), 13, 2.0f); },
       {{"OCLImageMakeFloatFromMaxRGB", "8x6", "S0 O:grey i1 U:rgb16 i0 i8 i6 f2"}}},
      {"LargestOfFour", &gOpenCLModeMakeFloatFromMaxRGB, Rule::Short, Fixture,
       [](Images& im) { return MakeFloatFromChannel(P(im, "grey"), P(im, "a"), 13, 1.0f); },
       {{"OCLImageMakeFloatFromMaxRGBX", "8x6", "S0 O:grey i1 U:a i1 i8 i6 f1"}}},
      {"SingleChannel", &gOpenCLModeMakeFloatFromSingleChan, Rule::Short, Fixture,
       [](Images& im) { return MakeFloatFromChannel(P(im, "grey"), P(im, "a"), 5, 0.5f); },
       {{"OCLImageMakeFloatFromSingleChan", "8x6", "S0 O:grey i1 U:a i1 i8 i6 f0.5 i2"}}},
      {"MaskComputeAverage", &gOpenCLModeMaskComputeAverage, Rule::Short, Fixture,
       [](Images& im) { return Bits(PLMaskComputeAverage(P(im, "grey2"), nullptr)); },
       {{"OCLImagePLMaskComputeAverageRows", "6", "S0 I6x1 U:grey2 i8 i6"},
        {"OCLImagePLMaskComputeAverageAll", "1", "S0 I1x1 I6x1 i8 i6"}}},
      {"GradientMagnitude", &gOpenCLModeMaskFloatMakeGradientMag, Rule::Full, Fixture,
       [](Images& im) { return PLMaskFloatMakeGradientMag(P(im, "grey"), P(im, "grey2")); },
       {{"OCLImagePLMaskFloatMakeGradientMag", "8x6", "S0 O:grey i1 I8x6 i8 i6 i0"}}},
      {"UnscaledChannelCopy", &gOpenCLModeCopyCHannelIntoCHannelUnscaled, Rule::Full, Fixture,
       [](Images& im) { return P(im, "a")->CopyCHannelIntoCHannelUnscaled(3, P(im, "f"), 0); },
       {{"OCLCopyChannelIntoChannel", "8x6",
         "S0 O:a U:a i1 i3 U:f i0 i0 i6 " + F(1.0f / 255.0f)}}},
      {"UnscaledChannelCopyIntoOneChannel", &gOpenCLModeCopyCHannelIntoCHannelUnscaled, Rule::Full,
       Fixture,
       [](Images& im) { return P(im, "m")->CopyCHannelIntoCHannelUnscaled(0, P(im, "rgb16"), 1); },
       {{"OCLCopyChannelIntoChannel", "8x6", "S0 B52 B52 i0 i0 U:rgb16 i0 i1 i6 f257"}}},
      {"UnscaledChannelCopyFromOneChannel", &gOpenCLModeCopyCHannelIntoCHannelUnscaled,
       Rule::Full, Fixture,
       [](Images& im) {
         return P(im, "rgb16")->CopyCHannelIntoCHannelUnscaled(1, P(im, "grey"), 0);
       },
       {{"OCLCopyChannelIntoChannel", "8x6",
         "S0 O:rgb16 U:rgb16 i0 i1 B208 i1 i0 i6 " + F(1.0f / 65535.0f)}}},
  };
  // clang-format on
}

TEST(ColourOpenCLVariants, EveryVariantLaunchesItsKernelsAndHandsEverythingBack) {
  for (const Row& row : Rows()) vtest::cltable::CheckRow(row);
}

// A one-channel destination goes through pooled buffers: the kernel's output buffer becomes the
// image's current copy and is what the image reads back.
TEST(ColourOpenCLVariants, OneChannelDestinationReadsBackTheOutputBuffer) {
  fake::Device device;
  gOpenCLModeCopyCHannelIntoCHannelUnscaled = 2;
  Images im = Fixture();
  PLImage& m = *P(im, "m");
  EXPECT_EQ(m.CopyCHannelIntoCHannelUnscaled(0, P(im, "rgb16"), 1), 0);
  gOpenCLModeCopyCHannelIntoCHannelUnscaled = 0;
  ASSERT_NE(m.clBuffer, nullptr);
  EXPECT_EQ(m.clOutBuffer, nullptr);
  EXPECT_EQ(m.cpuCurrent, 0);
  // What the kernel "wrote" into the output buffer comes back into the pixels.
  fake::MemObject& out = fake::State().mems[m.clBuffer];
  for (size_t i = 0; i < 48; ++i) out.data[i] = static_cast<uint8_t>(i + 1);
  m.MoveToCPU(true);
  EXPECT_EQ(m.cpuCurrent, 1);
  EXPECT_EQ(m.clBuffer, nullptr);
  EXPECT_EQ(*m.RawPixelAddress(0, 0), 1);
  EXPECT_EQ(*m.RawPixelAddress(7, 5), 48);
  im.clear();
  EXPECT_EQ(device->memoryPool->usedList.count, 0);
}

// The unscaled copy leaves a one-channel destination's newest pixels in its OpenCL buffer; the
// next variant that works on OpenCL images must read those, not the older CPU pixels or an
// empty image.
TEST(ColourOpenCLVariants, PixelsNewestInTheBufferReachTheNextImageVariant) {
  fake::Device device;
  gOpenCLModeCopyCHannelIntoCHannelUnscaled = 2;
  gOpenCLModeMaskFromAlpha = 2;
  Images im = Fixture();
  PLImage& m = *P(im, "m");
  EXPECT_EQ(m.CopyCHannelIntoCHannelUnscaled(0, P(im, "rgb16"), 1), 0);
  ASSERT_EQ(m.cpuCurrent, 0);
  ASSERT_EQ(m.clBufferCurrent, 1);
  std::vector<uint8_t> written(48);
  fake::MemObject& out = fake::State().mems[m.clBuffer];
  for (size_t i = 0; i < written.size(); ++i) {
    out.data[i] = written[i] = static_cast<uint8_t>(3 * i + 7);
  }
  const size_t launchesBefore = fake::State().launches.size();
  PLMaskFromAlpha(&m);
  gOpenCLModeCopyCHannelIntoCHannelUnscaled = 0;
  gOpenCLModeMaskFromAlpha = 0;
  ASSERT_EQ(fake::State().launches.size(), launchesBefore + 1);
  const fake::Launch& launch = fake::State().launches.back();
  EXPECT_EQ(fake::State().kernels[launch.kernel], "OCLPLZeroFullOneNonFull");
  // The kernel's input image (argument 2, after the sampler and the output) holds the buffer's
  // pixels.
  std::vector<fake::SetArg> args;
  for (const fake::SetArg& a : fake::State().args)
    if (a.kernel == launch.kernel) args.push_back(a);
  ASSERT_GE(args.size(), 3u);
  const cl_mem input = fake::ArgValue<cl_mem>(args[2]);
  ASSERT_EQ(launch.contents.count(input), 1u);
  EXPECT_EQ(launch.contents.at(input), written);
  EXPECT_EQ(m.clImageCurrent, 1);
  EXPECT_EQ(m.clBufferCurrent, 0);
  im.clear();
  EXPECT_EQ(device->imagePool->usedList.count, 0);
  EXPECT_EQ(device->memoryPool->usedList.count, 0);
}

} // namespace
