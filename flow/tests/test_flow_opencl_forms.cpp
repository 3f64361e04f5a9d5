// The OpenCL forms of the flow's steps on the fake runtime: one table over every form (kernel
// names, work sizes and argument lists, the CPU form or no work at modes 0 and 5, failed launches,
// and the images handed back), driven by the image tests' harness with the library's OpenCL
// switch at 2.
#include <gtest/gtest.h>

#include "flow/FlowDispatch.h"
#include "flow/FlowOps.h"
#include "flow/VectorAdjust.h"
#include "testsupport/opencl_variant_table.h"

namespace flow_opencl_forms_tests {

using namespace vtest::cltable;

// Builds a new set of images on each call, so a row that writes into grey or disp cannot disturb
// the next one. Width 8 and height 6 differ on purpose: in the expected argument lists i8 and i6
// then show whether a kernel got its two sizes in the right order. The keys are the names used
// after the colon in those lists.
Images Fixture() {
  Images im;
  im["grey"] = Image(8, 6, 1, kPLPixelFloat, 0, 1);
  im["grey2"] = Image(8, 6, 1, kPLPixelFloat, 0, 2);
  im["rgba"] = Image(8, 6, 4, kPLPixel8, 0, 3);
  im["rgb"] = Image(8, 6, 3, kPLPixel16, 0, 4);
  im["mono"] = Image(8, 6, 1, kPLPixelFloat, 0, 5);
  im["grad"] = Image(8, 6, 2, kPLPixelFloat, 0, 6);
  im["a"] = Image(8, 6, 3, kPLPixelFloat, 0, 7);
  im["b"] = Image(8, 6, 2, kPLPixelFloat, 0, 8);
  im["disp"] = Image(8, 6, 2, kPLPixelFloat, 0, 9);
  im["mask"] = Image(8, 6, 1, kPLPixelFloat, 0, 10);
  im["maskB"] = Image(8, 6, 1, kPLPixelFloat, 0, 11);
  im["cvec"] = Image(8, 6, 2, kPLPixelFloat, 0, 12);
  im["cw"] = Image(8, 6, 1, kPLPixelFloat, 0, 13);
  // Half the size of the others in both directions, so the two upsampling rows have a real scale
  // to work out.
  im["coarse"] = Image(4, 3, 2, kPLPixelFloat, 0, 14);
  im["scratch"] = Image(8, 6, 1, kPLPixelFloat, 0, 15);
  im["work"] = Image(8, 6, 1, kPLPixelFloat, 0, 16);
  return im;
}

// The four passes of the vector adjustment with the copy kernels between them.
std::vector<vtest::cltable::Launch> AdjustLaunches(bool masks, bool latLong) {
  // One argument list serves all four passes; only the two masks are optional, and they sit
  // between the grey images and the sizes. Without masks it reads "S0 S1 I:disp I:disp U:grey
  // U:grey2 i8 i6 i0".
  const std::string pass = "S0 S1 I:disp I:disp U:grey U:grey2 " +
                           std::string(masks ? "U:mask U:maskB " : "") + "i8 i6 i0";
  std::vector<vtest::cltable::Launch> l;
  // The 360 form has no scanline copies after its first two passes, so it makes six launches where
  // the flat form makes eight.
  if (latLong) {
    // Kernel names are written out whole because they follow no single pattern: the first masked
    // pass lacks the "With" of the second, and the unmasked 360 names lack the "oclImage_" prefix.
    l.push_back({masks ? "oclImage_AdjustVectorsWCov1_360" : "AdjustVectorsWithBlockMatch1_360",
                 "6", pass});
    l.push_back({masks ? "oclImage_AdjustVectorsWithWCov2_360" : "AdjustVectorsWithBlockMatch2_360",
                 "6", pass});
  } else {
    l.push_back({masks ? "oclImage_AdjustVectorsWCov1" : "oclImage_AdjustVectorsWithBlockMatch1",
                 "6", pass});
    // Work size 8 is the image width, for a copy along the top and bottom lines; the passes around
    // it launch over the height, 6.
    l.push_back({"OCL_AdjustVectors_CopyTopBottomScanlines", "8", "S0 I:disp I:disp i8 i6"});
    l.push_back(
        {masks ? "oclImage_AdjustVectorsWithWCov2" : "oclImage_AdjustVectorsWithBlockMatch2", "6",
         pass});
    l.push_back({"OCL_AdjustVectors_CopyTopBottomScanlines", "8", "S0 I:disp I:disp i8 i6"});
  }
  // From here both forms share the same kernels, and the sizes swap: the passes launch over the
  // width, 8, and the column copies over the height, 6.
  l.push_back({masks ? "oclImage_AdjustVectorsWithWCov3" : "oclImage_AdjustVectorsWithBlockMatch3",
               "8", pass});
  l.push_back({"OCL_AdjustVectors_CopyLeftRightColumns", "6", "S0 I:disp I:disp i8 i6"});
  l.push_back({masks ? "oclImage_AdjustVectorsWithWCov4" : "oclImage_AdjustVectorsWithBlockMatch4",
               "8", pass});
  // The last copy names disp as O where the earlier ones have I, since this launch leaves the
  // result in the caller's image.
  l.push_back({"OCL_AdjustVectors_CopyLeftRightColumns", "6", "S0 O:disp I:disp i8 i6"});
  return l;
}

// Each row ties a mode variable to a call on the fixture's images and to the launches expected
// from it, in order. In the calls that end in 3 or 6, 3 goes with the flat kernels and 6 with the
// 360 ones.
std::vector<Row> Rows() {
  // Flat upsampling scales by the distance between the outer pixel centres: (8-1)/(4-1) = 7/3
  // across and (6-1)/(3-1) = 2.5 down. The inverse is taken from the already rounded sx, because
  // 3/7 worked out directly may round to a different float.
  const float sx = 7.0f / 3.0f;
  const float rx = static_cast<float>(1.0 / static_cast<double>(sx));
  const float ry = static_cast<float>(1.0 / 2.5);
  // clang-format off
  return {
      {"GreyFromFourChannels", &gOpenCLModeImageCopy1FloatFromChans, Rule::Short, Fixture,
       [](Images& im) {
         // The source's channel count picks the kernel. This row alone passes true as the last
         // flag, and its kernel alone takes a fourth number.
         PLImageCopy1FloatFromChans(P(im, "grey"), P(im, "rgba"), false, true);
         return 0;
       },
       {{"OCLImageCopy1FloatFrom4Chans", "8x6", "S0 O:grey U:rgba i6 i8 i0 i1"}}},
      {"GreyFromThreeChannels", &gOpenCLModeImageCopy1FloatFromChans, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCopy1FloatFromChans(P(im, "grey"), P(im, "rgb"), false, false);
         return 0;
       },
       {{"OCLImageCopy1FloatFrom3Chans", "8x6", "S0 O:grey U:rgb i6 i8 i1"}}},
      {"GreyFromOneChannel", &gOpenCLModeImageCopy1FloatFromChans, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCopy1FloatFromChans(P(im, "grey"), P(im, "mono"), false, false);
         return 0;
       },
       {{"OCLImageCopy1FloatFrom1Chans", "8x6", "S0 O:grey U:mono i6 i8 i2"}}},
      {"BandPass", &gOpenCLModeSubSampleFilterAndDecrement, Rule::Short, Fixture,
       [](Images& im) {
         // Order matters here: the first launch fills scratch from grey, and the second reads
         // scratch together with the still unchanged grey before writing grey. The first takes
         // only the width, the second only the height.
         PLSubSampleFilterAndDecrement(P(im, "scratch"), P(im, "grey"), 3);
         return 0;
       },
       {{"subSampleFilterHCLImage", "8x6", "S1 U:grey I:scratch i8"},
        {"subSampleFilterVCLImageAndDecrement", "8x6", "S1 I:scratch O:scratch U:grey O:grey i6"}}},
      {"BandPass360", &gOpenCLModeSubSampleFilterAndDecrement, Rule::Short, Fixture,
       [](Images& im) {
         PLSubSampleFilterAndDecrement(P(im, "scratch"), P(im, "grey"), 6);
         return 0;
       },
       {{"subSampleFilterHCLImage360", "8x6", "S0 U:grey I:scratch i8"},
        {"subSampleFilterVCLImageAndDecrement360", "8x6",
         "S0 I:scratch O:scratch U:grey O:grey i6"}}},
      {"ClampCoverage", &gOpenCLModeImageClampCoverage, Rule::Full, Fixture,
       [](Images& im) {
         PLImageClampCoverage(P(im, "mask"));
         return 0;
       },
       {{"OCLImageClampCoverage", "8x6", "S0 O:mask U:mask i0 i6"}}},
      {"EnhanceGamma", &gOpenCLModeImageEnhanceGamma, Rule::Short, Fixture,
       [](Images& im) {
         // The kernel receives the inverse of the gamma: 2.0 becomes 1/2.0 = 0.5.
         PLImageEnhanceGamma(P(im, "grey"), 2.0f);
         return 0;
       },
       {{"OCLImageEnhanceGamma", "8x6", "S0 O:grey U:grey f0.5"}}},
      {"EnhanceEdges", &gOpenCLModeImageEnhanceEdges, Rule::Short, Fixture,
       [](Images& im) {
         // The call does not pass 0.05; the function supplies it itself.
         PLImageEnhanceEdges(P(im, "grey"), P(im, "grad"), nullptr, 3);
         return 0;
       },
       {{"OCLImageEnhanceEdges", "8x6", "S0 O:grey I:grey I:grad i6 i8 f0.05"}}},
      {"Gradients", &gOpenCLModeImageCalcGrad, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCalcGrad(P(im, "grad"), P(im, "grey"), 3);
         return 0;
       },
       {{"OCLImageCalcGrad", "8x6", "S0 O:grad U:grey i8 i6 i0"}}},
      {"Gradients360", &gOpenCLModeImageCalcGrad, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCalcGrad(P(im, "grad"), P(im, "grey"), 6);
         return 0;
       },
       {{"OCLImageCalcGrad360", "8x6", "S0 O:grad U:grey i8 i6 i0"}}},
      {"GradientsAndStructure360", &gOpenCLModeImageCalcGradAndA, Rule::Short, Fixture,
       [](Images& im) {
         // A single launch fills both outputs, grad and a, from grey.
         PLImageCalcGradAndA(P(im, "grad"), P(im, "a"), P(im, "grey"), 6);
         return 0;
       },
       {{"OCLImageCalcGradAndA360", "8x6", "S0 O:grad O:a U:grey i8 i6 i0"}}},
      {"Structure", &gOpenCLModeImageCalcA, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCalcA(P(im, "a"), P(im, "grad"));
         return 0;
       },
       {{"OCLImageCalcA", "8x6", "S0 O:a U:grad i8 i6 i0"}}},
      {"GradientMasking", &gOpenCLModeImageUserCAdjust, Rule::AnyNonZero, Fixture,
       [](Images& im) {
         PLImageUserCAdjust(P(im, "grad"), P(im, "mask"));
         return 0;
       },
       {{"OCLImageUserCAdjust", "8x6", "S0 O:grad U:grad i0 U:mask i0 i6"}}},
      {"Mismatch", &gOpenCLModeImageCalcB, Rule::Short, Fixture,
       [](Images& im) {
         PLImageCalcB(P(im, "b"), P(im, "grey"), P(im, "grey2"), P(im, "grad"), P(im, "disp"), 0,
                      nullptr, nullptr, 3);
         return 0;
       },
       {{"OCLImageCalcB", "8x6", "S1 O:b U:grey U:grey2 U:grad U:disp i8 i6 i0"}}},
      {"MismatchMasked360", &gOpenCLModeImageCalcB, Rule::Short, Fixture,
       [](Images& im) {
         // The call names maskB before mask, yet the kernel takes mask first. Swapping either
         // order would pair each mask with the wrong grey image.
         PLImageCalcB(P(im, "b"), P(im, "grey"), P(im, "grey2"), P(im, "grad"), P(im, "disp"), 1,
                      P(im, "maskB"), P(im, "mask"), 6);
         return 0;
       },
       {{"OCLImageCalcBUserC360", "8x6",
         "S0 O:b U:grey U:grey2 U:mask U:maskB U:grad U:disp i8 i6 i0"}}},
      {"Update", &gOpenCLModeImageCalcNewDisp, Rule::Short, Fixture,
       [](Images& im) {
         // disp is both read and written, so the update builds on the vectors already there. The
         // 40 comes from the function, not from the call.
         PLImageCalcNewDisp(0, P(im, "disp"), P(im, "a"), P(im, "b"), nullptr, nullptr);
         return 0;
       },
       {{"OCLImageCalcNewDisp", "8x6", "S0 O:disp U:disp U:a U:b i8 i6 f40"}}},
      {"Upsampling", &gOpenCLModeReSampleAndScaleVectors, Rule::Short, Fixture,
       [](Images& im) {
         PLReSampleAndScaleVectors(0, P(im, "disp"), P(im, "coarse"), 3);
         return 0;
       },
       {{"reSampleAndScaleCLImage2", "8x6",
         "S1 O:disp U:coarse " + F(sx) + " f2.5 " + F(rx) + " " + F(ry)}}},
      {"Upsampling360", &gOpenCLModeReSampleAndScaleVectors, Rule::Short, Fixture,
       [](Images& im) {
         // The 360 form scales by plain size ratios, 8/4 = 2 and 6/3 = 2, with inverses of 0.5,
         // instead of the 7/3 and 2.5 of the flat form. It also takes both image sizes.
         PLReSampleAndScaleVectors(0, P(im, "disp"), P(im, "coarse"), 6);
         return 0;
       },
       {{"reSampleAndScale360Image2", "8x6",
         "S0 O:disp i8 i6 i0 U:coarse i4 i3 i0 f2 f2 f0.5 f0.5"}}},
      {"Constraints", &gOpenCLModeImageUserAdjustD, Rule::Full, Fixture,
       [](Images& im) {
         PLImageUserAdjustD(P(im, "disp"), P(im, "cvec"), P(im, "cw"));
         return 0;
       },
       {{"OCLImageUserAdjustD", "8x6", "S0 O:disp U:disp i0 U:cvec i0 U:cw i0 i6"}}},
      {"AdjustVectors", &gOpenCLModeAdjustVectors, Rule::Short, Fixture,
       [](Images& im) {
         // Null masks and a false flag select the flat, unmasked list of eight launches.
         OCLAdjustVectors(P(im, "grey"), P(im, "grey2"), P(im, "disp"), nullptr, nullptr, false,
                          nullptr, P(im, "work"));
         return 0;
       },
       AdjustLaunches(false, false)},
      {"AdjustVectorsMasked360", &gOpenCLModeAdjustVectors, Rule::Short, Fixture,
       [](Images& im) {
         // Both masks and the true flag select the masked 360 list of six launches; here mask
         // comes before maskB in the call as well as in the kernels.
         OCLAdjustVectors(P(im, "grey"), P(im, "grey2"), P(im, "disp"), P(im, "mask"),
                          P(im, "maskB"), true, nullptr, P(im, "work"));
         return 0;
       },
       AdjustLaunches(true, true)},
  };
  // clang-format on
}

// The switch is a global shared with other tests in the same program, so each row comes with one
// callback that turns it on and another that puts it back to 0.
TEST(FlowOpenCLForms, EveryFormLaunchesItsKernelsAndHandsEverythingBack) {
  for (const Row& row : Rows())
    vtest::cltable::CheckRow(
        row, [] { gOpenCLSwitch = 2; }, [] { gOpenCLSwitch = 0; });
}

} // namespace flow_opencl_forms_tests
