// The OpenCL path of the inverse warp on the fake runtime: kernel names, work sizes and argument
// lists for every option, the CPU result or no work at modes 0 and 5, failed launches and the
// images handed back (the image tests' harness), and the driver's own choices.
#include <gtest/gtest.h>

#include <memory>

#include "testsupport/images.h"
#include "testsupport/opencl_variant_table.h"
#include "warp/inverse/InverseWarp.h"

namespace inverse_warp_opencl_tests {

using namespace vtest::cltable;
namespace fake = vtest::fake;

// An 8 x 6 RGBA picture warped through a 5 x 4 flow: rx = 4 / 7 and ry = 3 / 5.
Images Fixture() {
  Images im;
  im["dst"] = Image(8, 6, 4, kPLPixel8, 0, 1);
  im["src"] = Image(8, 6, 4, kPLPixel8, 0, 2);
  im["flow"] = Image(5, 4, 2, kPLPixelFloat, 0, 3);
  im["cov"] = Image(8, 6, 1, kPLPixel8, 0, 4);
  im["level"] = Image(8, 6, 1, kPLPixelFloat, 0, 5);
  return im;
}

int32_t Warp(Images& im, bool hold, bool coverage, int32_t kind, bool wrap) {
  return ImageInvWarp(P(im, "dst"), P(im, "src"), P(im, "flow"), 1.5f, hold,
                      coverage ? P(im, "cov") : nullptr, kind, wrap);
}

const float kRx = 4.0f / 7.0f, kRy = 3.0f / 5.0f;
// The scalars every warp kernel takes after the images.
const std::string kScalars =
    "f1.5 " + F(kRx) + " " + F(kRy) + " " + F(1.5f / kRx) + " " + F(1.5f / kRy);
const std::string kHead = "S1 O:dst i8 i6 i0 I:src I:flow i5 i4 ";
// The 8 x 6 source's pyramid: itself and one 4 x 3 level, repeated to twelve.
const std::string kLevels = "f12 I8x6 I:src" + [] {
  std::string t;
  for (int i = 1; i < 12; ++i) t += " I4x3";
  return t;
}();

std::vector<Row> Rows() {
  // clang-format off
  return {
      {"Bilinear", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, false, false, 1, false); },
       {{"OCLImageInvWarp_NoCov_Bilinear_NoHoldEdges", "8x6", kHead + kScalars}}},
      {"BilinearHoldEdges", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, true, false, 1, false); },
       {{"OCLImageInvWarp_NoCov_Bilinear_HoldEdges", "8x6", kHead + kScalars}}},
      {"MipMap", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, false, false, 2, false); },
       {{"OCLImageInvWarp_NoCov_MipMapSample_NoHoldEdges", "8x6",
         kHead + kScalars + " " + kLevels}}},
      {"MipMapHoldEdges", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, true, false, 0, false); },
       {{"OCLImageInvWarp_NoCov_MipMapSample_HoldEdges", "8x6", kHead + kScalars + " " + kLevels}}},
      {"CoverageBilinear", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, false, true, 1, false); },
       {{"OCLImageInvWarp_Cov_Bilinear_NoHoldEdges", "8x6", kHead + "O:cov " + kScalars}}},
      {"CoverageMipMap", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, false, true, 3, false); },
       {{"OCLImageInvWarp_Cov_MipMapSample_NoHoldEdges", "8x6",
         kHead + "O:cov " + kScalars + " " + kLevels}}},
      // Holding edges, the coverage is full beforehand and not handed over.
      {"CoverageHoldEdges", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, true, true, 1, false); },
       {{"OCLImageInvWarp_Cov_Bilinear_HoldEdges", "8x6", kHead + kScalars}}},
      {"CoverageMipMapHoldEdges", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, true, true, 2, false); },
       {{"OCLImageInvWarp_Cov_MipMapSample_HoldEdges", "8x6", kHead + kScalars + " " + kLevels}}},
      {"Wrap360", &gOpenCLModeImageInvWarp, Rule::Full, Fixture,
       [](Images& im) { return Warp(im, true, true, 1, true); },
       {{"OCLImageInvWarp_NoCov_Bilinear360", "8x6", "S0 " + kHead + kScalars}}},
      {"Levels", &gOpenCLModeCalcDArray, Rule::Short, Fixture,
       [](Images& im) {
         PLMipMap mip(P(im, "src"), 1, 1, 0, 2);
         CalcDArray(&mip, P(im, "flow"), P(im, "level"), 1.5f, 0.5f);
         return 0;
       },
       {{"OCLCalcDArray", "8x6",
         "S1 I:flow O:level " + F(kRx) + " " + F(kRy) + " i5 i4 i8 i6 f1 f0.5 i0"}}},
      {"ClearCoverage", &gOpenCLModeImageClearCoverageToFull, Rule::Short, Fixture,
       [](Images& im) {
         ImageClearCoverageToFull(P(im, "cov"));
         return 0;
       },
       {{"OCLImageClearCoverageToFull", "8x6", "O:cov"}}},
  };
  // clang-format on
}

TEST(InverseWarpOpenCL, EveryOptionLaunchesItsKernelAndHandsEverythingBack) {
  for (const Row& row : Rows()) vtest::cltable::CheckRow(row);
}

struct ModeGuard {
  explicit ModeGuard(int32_t mode) { gOpenCLModeImageInvWarp = mode; }
  ~ModeGuard() { gOpenCLModeImageInvWarp = 0; }
};

// Images of mixed orientation are warped by the CPU driver.
TEST(InverseWarpOpenCL, MixedOrientationRunsOnTheCPU) {
  Images cpu = Fixture();
  cpu["src"] = Image(8, 6, 4, kPLPixel8, 1, 2);
  ASSERT_EQ(Warp(cpu, false, true, 2, false), 1);
  fake::Device device;
  ModeGuard mode(2);
  Images im = Fixture();
  im["src"] = Image(8, 6, 4, kPLPixel8, 1, 2);
  ASSERT_EQ(Warp(im, false, true, 2, false), 1);
  EXPECT_TRUE(fake::State().launches.empty());
  EXPECT_EQ(vtest::Bytes(*P(im, "dst")), vtest::Bytes(*P(cpu, "dst")));
  EXPECT_EQ(vtest::Bytes(*P(im, "cov")), vtest::Bytes(*P(cpu, "cov")));
}

// The kernels read half floats; the CPU driver has no worker for them.
TEST(InverseWarpOpenCL, HalfFloatSourceIntoFloatIsTheKernelsAlone) {
  fake::Device device;
  ModeGuard mode(2);
  Images im = Fixture();
  im["dst"] = Image(8, 6, 4, kPLPixelFloat, 0, 1);
  im["src"] = vtest::NewImage(8, 6, 4, kPLPixelHalf);
  EXPECT_EQ(Warp(im, false, false, 1, false), 1);
  EXPECT_EQ(fake::LaunchedKernels(),
            std::vector<std::string>{"OCLImageInvWarp_NoCov_Bilinear_NoHoldEdges"});
  gOpenCLModeImageInvWarp = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Warp(im, false, false, 1, false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kInvWarpRefusal);
}

// The wrap kernel samples the source alone: a mip-mapped kind is refused once its pyramid and
// level image exist, and both are given back.
TEST(InverseWarpOpenCL, WrapWithAMipMappedKindIsRefused) {
  fake::Device device;
  ModeGuard mode(2);
  Images im = Fixture();
  EXPECT_EQ(vtest::Code([&] { Warp(im, false, true, 2, true); }), kPLErrInvalid);
  EXPECT_TRUE(fake::State().launches.empty());
  EXPECT_EQ(vtest::Bytes(*P(im, "cov")), std::vector<uint8_t>(48, 255));
  im.clear();
  vtest::cltable::CheckPoolsEmpty(*device.device);
}

} // namespace inverse_warp_opencl_tests
