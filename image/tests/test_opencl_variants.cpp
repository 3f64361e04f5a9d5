// The OpenCL variants of the image operations on the fake runtime: one table over every variant
// (kernel names, work sizes and argument lists at mode 2, the fallback or refusal at modes 0 and
// 5, failed launches, and the images and buffers handed back), driven by the harness of
// opencl_variant_table.h.
#include <gtest/gtest.h>

#include <vector>

#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/Resize.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pixels/WholeImage.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/HoleFill.h"
#include "image/pyramids/TransferFill.h"
#include "image/statistics/ColourStatistics.h"
#include "testsupport/opencl_variant_table.h"

namespace {

using namespace vtest::cltable;

// The images every row starts from: tiny, of distinct sizes, channel counts and orientations
// where the operations allow, so that the arguments tell them apart.
Images Fixture() {
  // The keys are part of the expectations: an argument list names an image by its key after the
  // colon, as in U:a or O:f, so renaming one here means changing the lists in Rows as well.
  Images im;
  im["a"] = Image(8, 6, 4, kPLPixel8, 0, 1);
  // Same size as a but the other orientation flag. The Copy row shows both flags in its list: the
  // source b ends its size with i1, the target a with i0.
  im["b"] = Image(8, 6, 4, kPLPixel8, 1, 2);
  im["c"] = Image(5, 4, 4, kPLPixel8, 0, 3);
  // The twin of c with the other orientation. Two resize rows cross orientations, and in both the
  // 5x4 side is expected as a separate I5x4 image: in place of the source when enlarging c to b,
  // in place of the target when shrinking a to d.
  im["d"] = Image(5, 4, 4, kPLPixel8, 1, 4);
  // Narrower but higher than c, so a resize to c grows one axis and shrinks the other. The image
  // between the two passes is then 5x8, the larger width and the larger height, which is the size
  // of neither image. In the other resize rows that image is simply as large as the bigger of the
  // two.
  im["tall"] = Image(4, 8, 4, kPLPixel8, 0, 5);
  im["f"] = Image(8, 6, 4, kPLPixelFloat, 0, 6);
  im["g"] = Image(8, 6, 4, kPLPixelFloat, 1, 7);
  // A range other than 1 makes the scale factor visible: the rows that convert or premultiply g
  // expect f0.5, which is 1 / 2.0, where a plain copy from b expects f1.
  im["g"]->maxValue = 2.0f;
  im["m"] = Image(8, 6, 1, kPLPixel8, 0, 8);
  im["v"] = Image(8, 6, 1, kPLPixelFloat, 0, 9);
  im["w"] = Image(8, 6, 1, kPLPixelFloat, 0, 10);
  im["r"] = Image(8, 6, 1, kPLPixelFloat, 0, 11);
  // Half of the 8x6 images on each axis. The 360 resampling expects the ratios 4/8 and 3/6 from
  // it, and the scales sx and sy in Rows are worked out from the same sizes, so a change here has
  // to be carried over to both.
  im["coarse"] = Image(4, 3, 4, kPLPixelFloat, 0, 12);
  im["initial"] = Image(4, 3, 4, kPLPixelFloat, 0, 13);
  im["guide"] = Image(8, 6, 4, kPLPixelFloat, 0, 14);
  im["gl"] = Image(8, 6, 4, kPLPixelFloat, 0, 15);
  im["tl"] = Image(8, 6, 4, kPLPixelFloat, 0, 16);
  im["lap"] = Image(8, 6, 4, kPLPixelFloat, 0, 17);
  return im;
}

// An identity table of 15 bins for the table application.
const std::vector<float>& Table() {
  // Built on the first call and kept, so the pointer and the size that the QVApplyBRT row takes
  // from two separate calls belong to the same vector.
  static const std::vector<float> t = [] {
    std::vector<float> v;
    // The three channels follow one another, each with 16 entries because the loop includes 15: 48
    // floats in all. Entry j of channel c lies at c * 16 + j, so index 35 is channel 2, entry 3,
    // and holds 3.
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j <= 15; ++j) v.push_back(static_cast<float>(j));
    return v;
  }();
  return t;
}

// Builds the table. A row gives its name, the mode variable of the operation, the rule, the
// function that makes its images, the call to run, and the expected launches in order, each with
// kernel name, work size and argument list. In a list S is a sampler index, i an int and f a
// float. The position of each argument matters, since OpenCL binds them by index. Several rows may
// share one mode variable, as the blur and resize rows do, to reach different kernels of the same
// operation.
std::vector<Row> Rows() {
  // 1 / ((fine - 1) / (coarse - 1)): the quotient in single, the reciprocal in double precision.
  const float sx = static_cast<float>(1.0 / static_cast<double>(7.0f / 3.0f));
  // With 6 fine and 3 coarse rows this is 1 / (5 / 2) = 0.4; the horizontal one, with 8 and 4
  // columns, is 1 / (7 / 3), about 0.4286. Dividing 3 by 7 directly in single precision could
  // round differently in the last bit, so the steps are kept as they are.
  const float sy = static_cast<float>(1.0 / static_cast<double>(5.0f / 2.0f));
  // clang-format off
  return {
      // ---- whole-image operations, copies
      {"CompositePreMult", &gOpenCLModeCompositePreMult, Rule::Full, Fixture,
       [](Images& im) { return P(im, "a")->CompositePreMult(1, 2, P(im, "c"), 0, 1, 2, 2); },
       {{"OCLImageCompositePreMult", "8x6",
         "S0 O:a U:a U:c i1 i2 i0 i1 i3 i2 i5 i4 i0 i8 i6 i0"}}},
      {"Copy", &gOpenCLModeCopy, Rule::Full, Fixture,
       [](Images& im) { return P(im, "a")->Copy(P(im, "b")); },
       {{"OCLImageRectCopy", "8x6", "S0 U:b O:a i0 i0 i0 i0 i8 i6 f1 i8 i6 i1 i8 i6 i0"}}},
      {"RectCopy", &gOpenCLModeRectCopy, Rule::Full, Fixture,
       [](Images& im) { return P(im, "a")->RectCopy(3, 1, P(im, "c"), 1, 2, 2, 2); },
       {{"OCLImageRectCopy", "2x2", "S0 U:c O:a i1 i2 i3 i1 i2 i2 f1 i5 i4 i0 i8 i6 i0"}}},
      {"RectCopyConvert", &gOpenCLModeRectCopyConvert, Rule::Full, Fixture,
       [](Images& im) { return P(im, "f")->RectCopyConvert(0, 0, P(im, "g"), 0, 0, 8, 6); },
       {{"OCLImageRectCopy", "8x6", "S0 U:g O:f i0 i0 i0 i0 i8 i6 f0.5 i8 i6 i1 i8 i6 i0"}}},
      {"CopyCHannelIntoCHannel", &gOpenCLModeCopyCHannelIntoCHannel, Rule::Full, Fixture,
       [](Images& im) { return P(im, "m")->CopyCHannelIntoCHannel(0, P(im, "g"), 3); },
       {{"OCLCopyChannelIntoChannel", "8x6", "S0 O:m U:m i0 i0 U:g i1 i3 i6 f0.5"}}},
      {"ZeroImage", &gOpenCLModeZeroImage, Rule::Full, Fixture,
       [](Images& im) { return P(im, "a")->ZeroImage(); },
       {{"OCLImageZeroImage", "8x6", "O:a"}}},
      {"Invert1Channel", &gOpenCLModeInvert1Channel, Rule::Full, Fixture,
       [](Images& im) { return P(im, "m")->Invert1Channel(); },
       {{"OCLImageInvert1Channel", "8x6", "S0 O:m U:m i0 i6"}}},
      {"NonPreMultToPreMult", &gOpenCLModeNonPreMultToPreMult, Rule::Short, Fixture,
       [](Images& im) { return P(im, "a")->NonPreMultToPreMult(); },
       {{"OCLImageNonPreMultToPreMult", "8x6", "S0 O:a U:a"}}},
      {"PreMultToNonPreMult", &gOpenCLModePreMultToNonPreMult, Rule::Short, Fixture,
       [](Images& im) { return P(im, "b")->PreMultToNonPreMult(); },
       {{"OCLImagePreMultToNonPreMult", "8x6", "S0 O:b U:b"}}},
      {"ScaleFloat", &gOpenCLModeScaleFloat, Rule::Full, Fixture,
       [](Images& im) { return P(im, "f")->ScaleFloat(0.5f); },
       {{"OCLImageScaleFloat", "8x6", "S0 O:f U:f f0.5"}}},
      // ---- pixel and alpha operations
      {"ImageClamp01", &gOpenCLModeImageClamp01, Rule::Full, Fixture,
       [](Images& im) { return PLImageClamp01(P(im, "f")); },
       {{"OCLImageClamp01", "8x6", "S0 O:f U:f"}}},
      {"ImageClearColor", &gOpenCLModeImageClearColor, Rule::Full, Fixture,
       [](Images& im) { return PLImageClearColor(P(im, "a"), 0.25f, 0.5f, 0.75f, 1.0f); },
       {{"OCLImageClearColor", "8x6", "O:a f0.25 f0.5 f0.75 f1"}}},
      {"ImageClearChannel", &gOpenCLModeImageClearChannel, Rule::Full, Fixture,
       [](Images& im) { return PLImageClearChannel(P(im, "a"), 1, 0.5f); },
       {{"OCLImageClearChannel", "8x6", "S0 O:a U:a i1 f0.5"}}},
      {"ScaleChannel", &gOpenCLModeScaleChannel, Rule::Full, Fixture,
       [](Images& im) { return PLScaleChannel(P(im, "a"), 1, 2.0f); },
       {{"OCLPLScaleChannel", "8x6", "S0 O:a U:a i1 f2 i1"}}},
      {"ScaleChannelFloatAlpha", &gOpenCLModeScaleChannel, Rule::Full, Fixture,
       [](Images& im) { return PLScaleChannel(P(im, "f"), 3, 2.0f); },
       {{"OCLPLScaleChannel", "8x6", "S0 O:f U:f i3 f2 i0"}}},
      {"PremultiplyRGBA", &gOpenCLModePremultiplyRGBA, Rule::Short, Fixture,
       [](Images& im) { return PLPremultiplyRGBA(P(im, "g")); },
       {{"OCLImagePLConvertNonPreMultToPreMultScale", "8x6", "S0 O:g U:g f0.5"}}},
      {"AlphaIsFullOff", &gOpenCLModeAlphaIsFullOff, Rule::Full, Fixture,
       [](Images& im) { return PLAlphaIsFullOff(P(im, "a")) ? 1 : 0; },
       {{"OCLPLAlphaIsFullOff", "8x6", "S0 B4 U:a"}}},
      {"AlphaIsNotFullOn", &gOpenCLModeAlphaIsNotFullOn, Rule::Full, Fixture,
       [](Images& im) { return PLAlphaIsNotFullOn(P(im, "a")) ? 1 : 0; },
       {{"OCLAlphaIsNotFullOn", "8x6", "S0 B4 U:a"}}},
      // ---- filters
      {"BlurWeights", &gOpenCLModeBlur, Rule::Full, Fixture,
       [](Images& im) {
         // Two passes linked by an image: I:f is the target of the horizontal launch and the
         // source of the vertical one. Both take the 5x1 image and its count 5, then the length of
         // the axis they run along, 8 columns or 6 rows.
         PLBlur(P(im, "f"), 2.0f, 0);
         return 0;
       },
       {{"gaussianBlurHCLImage2", "8x6", "S1 U:f I:f I5x1 i5 i8"},
        {"gaussianBlurVCLImage2", "8x6", "S1 I:f O:f I5x1 i5 i6"}}},
      {"BlurFiveVertical", &gOpenCLModeBlur, Rule::Full, Fixture,
       [](Images& im) {
         // The third argument 3 leads to a single vertical launch, and 2 in the next row to a
         // single horizontal one. With one pass there is no image in between, so the kernel reads
         // U:f and writes O:f, and this kernel takes no weight image either.
         PLBlurWithEdgeMode(P(im, "f"), 5.0f, 3, 0);
         return 0;
       },
       {{"gaussianBlurV5CLImage", "8x6", "S1 U:f O:f i6"}}},
      {"BlurSevenHorizontal360", &gOpenCLModeBlur, Rule::Full, Fixture,
       [](Images& im) {
         // Edge mode 6 selects the 360 kernel and sampler 0, where mode 0 in the row before goes
         // with sampler 1. The resampling and subsampling rows show the same pairing for 6 against
         // 3.
         PLBlurWithEdgeMode(P(im, "f"), 7.0f, 2, 6);
         return 0;
       },
       {{"gaussianBlurH7CLImage360", "8x6", "S0 U:f O:f i8"}}},
      {"ReSampleAndScale", &gOpenCLModeReSampleAndScale, Rule::Full, Fixture,
       [](Images& im) {
         // The target comes first, and its size is the work size. The steps map corner pixels onto
         // corner pixels: (8 - 1) / (5 - 1) = 1.75 across and (6 - 1) / (4 - 1) = 5/3 down, so
         // target column 4 reads source column 7.
         PLReSampleAndScale(P(im, "c"), P(im, "a"), 3);
         return 0;
       },
       {{"reSampleAndScaleCLImage", "5x4", "S1 U:a O:c f1 f1.75 " + F(5.0f / 3.0f)}}},
      {"ReSampleAndScale360", &gOpenCLModeReSampleAndScale, Rule::Full, Fixture,
       [](Images& im) {
         // Here the ratios are of whole sizes, 4/8 and 3/6, and not of sizes less one as in the
         // row before, which would give 3/7 and 2/5. A width that wraps around has no last column
         // to pin to an edge.
         PLReSampleAndScale(P(im, "f"), P(im, "coarse"), 6);
         return 0;
       },
       {{"reSampleAndScale360Image", "8x6", "S0 U:coarse i4 i3 i0 O:f i6 i0 f1 f0.5 f0.5"}}},
      {"SubSampleFilter", &gOpenCLModeSubSampleFilter, Rule::Full, Fixture,
       [](Images& im) {
         // Mode 3 passes the full extents, 8 and then 6, to the two passes.
         PLSubSampleFilter(P(im, "f"), 3);
         return 0;
       },
       {{"subSampleFilterHCLImage", "8x6", "S1 U:f I:f i8"},
        {"subSampleFilterVCLImage", "8x6", "S1 I:f O:f i6"}}},
      {"SubSampleFilter360", &gOpenCLModeSubSampleFilter, Rule::Full, Fixture,
       [](Images& im) {
         // The 360 kernels receive the last index of each axis, 7 and 5, where the plain ones
         // receive the extent. Mixing up the two conventions would shift the border by one pixel.
         PLSubSampleFilter(P(im, "f"), 6);
         return 0;
       },
       {{"subSampleFilterHCLImage360", "8x6", "S0 U:f I:f i7"},
        {"subSampleFilterVCLImage360", "8x6", "S0 I:f O:f i5"}}},
      // ---- resize, blend, gamma
      {"ResizeShrinking", &gOpenCLModeResize, Rule::Full, Fixture,
       [](Images& im) { return PLResize(*P(im, "a"), *P(im, "c"), 1, 1.0f); },
       {{"resizeCLImageHImageKernels", "5x6", "S0 U:a I8x6 I1024x1 I1024x1"},
        {"resizeCLImageVImageKernels", "5x4", "S0 I8x6 O:c I1024x1 I1024x1"}}},
      {"ResizeEnlargingAcrossOrientations", &gOpenCLModeResize, Rule::Full, Fixture,
       [](Images& im) { return PLResize(*P(im, "c"), *P(im, "b"), 2, 1.0f); },
       {{"resizeCLImageHImageKernels", "8x4", "S0 I5x4 I8x6 I1024x1 I1024x1"},
        {"resizeCLImageVImageKernels", "8x6", "S0 I8x6 O:b I1024x1 I1024x1"}}},
      {"ResizeWiderAndLower", &gOpenCLModeResize, Rule::Full, Fixture,
       [](Images& im) { return PLResize(*P(im, "tall"), *P(im, "c"), 7, 3.0f); },
       {{"resizeCLImageHImageKernels", "5x8", "S0 U:tall I5x8 I1024x1 I1024x1"},
        {"resizeCLImageVImageKernels", "5x4", "S0 I5x8 O:c I1024x1 I1024x1"}}},
      {"ResizeShrinkingAcrossOrientations", &gOpenCLModeResize, Rule::Full, Fixture,
       [](Images& im) { return PLResize(*P(im, "a"), *P(im, "d"), 1, 1.0f); },
       {{"resizeCLImageHImageKernels", "5x6", "S0 U:a I8x6 I1024x1 I1024x1"},
        {"resizeCLImageVImageKernels", "5x4", "S0 I8x6 I5x4 I1024x1 I1024x1"}}},
      {"Blend", &gOpenCLModeBlend, Rule::Full, Fixture,
       [](Images& im) { return PLBlend(*P(im, "a"), *P(im, "b"), 0.5f); },
       {{"processBlendCLImage", "8x6", "S0 U:b U:a O:a f0.5 i8 i6 i0 i1"}}},
      {"Gamma", &gOpenCLModeGamma, Rule::Full, Fixture,
       [](Images& im) { return PLGamma(*P(im, "a"), 2.2f); },
       {{"OCLPLGamma", "8x6", "S0 O:a U:a " + F(2.2f) + " i1"}}},
      {"GammaFloat", &gOpenCLModeGamma, Rule::Full, Fixture,
       [](Images& im) { return PLGamma(*P(im, "f"), 0.5f); },
       {{"OCLPLGamma", "8x6", "S0 O:f U:f f0.5 i0"}}},
      // ---- mip maps, hole filling, masks, colour-transfer fill, tables
      {"MultiChanClamp", &gOpenCLModeMultiChanClamp, Rule::Full, Fixture,
       [](Images& im) { return PLMultiChanClamp(P(im, "a"), P(im, "g"), 0.0f, 1.0f); },
       {{"OCLPLMultiChanClamp", "8x6", "S0 O:a i0 U:g i1 i8 i6 f0 f1"}}},
      {"SingleChanCopyChannelWithRound", &gOpenCLModeSingleChanCopyChannelWithRound, Rule::Short,
       Fixture,
       [](Images& im) {
         // Channel numbers follow their image, target first: channel 2 of a goes to channel 0 of
         // v. The target has one channel, which is replaced, and its old image is listed as I:v
         // rather than U:v.
         PLSingleChanCopyChannelWithRound(P(im, "v"), 0, P(im, "a"), 2);
         return 0;
       },
       {{"OCLImageSingleChanCopyChannelWithRound", "8x6", "S0 O:v I:v i0 U:a i2"}}},
      {"SingleChanCopyChannelWithRoundIntoFour", &gOpenCLModeSingleChanCopyChannelWithRound,
       Rule::Short, Fixture,
       [](Images& im) {
         // The reverse direction, into one channel of four. An OpenCL image write stores a whole
         // pixel, so the kernel has to read the old pixels of a, listed as U:a, to carry the other
         // three channels over.
         PLSingleChanCopyChannelWithRound(P(im, "a"), 3, P(im, "v"), 0);
         return 0;
       },
       {{"OCLImageSingleChanCopyChannelWithRound", "8x6", "S0 O:a U:a i3 U:v i0"}}},
      {"SingleChanZeroWhereHoles", &gOpenCLModeSingleChanZeroWhereHoles, Rule::Short, Fixture,
       [](Images& im) {
         // One launch with two outputs. The old pixels of v are an input too, while w appears as
         // an output alone.
         PLSingleChanZeroWhereHoles(P(im, "v"), P(im, "w"), P(im, "m"));
         return 0;
       },
       {{"OCLImageSingleChanZeroWhereHoles", "8x6", "S0 O:v O:w U:v U:m"}}},
      {"SingleChanAdjust", &gOpenCLModeSingleChanAdjust, Rule::Short, Fixture,
       [](Images& im) {
         // The image r is both updated and read, so it is listed twice, as O:r and U:r: the result
         // goes to an output image, apart from the one being read.
         PLSingleChanAdjust(P(im, "r"), P(im, "v"), P(im, "w"));
         return 0;
       },
       {{"OCLImageSingleChanAdjust", "8x6", "S0 O:r U:r U:v U:w"}}},
      {"MaskFromAlpha", &gOpenCLModeMaskFromAlpha, Rule::Short, Fixture,
       [](Images& im) {
         PLMaskFromAlpha(P(im, "m"));
         return 0;
       },
       {{"OCLPLZeroFullOneNonFull", "8x6", "S0 O:m U:m f1"}}},
      {"MaskIsFullOff", &gOpenCLModeMaskIsFullOff, Rule::Short, Fixture,
       [](Images& im) { return MaskIsFullOff(P(im, "m")) ? 1 : 0; },
       {{"OCLMaskIsFullOff", "8x6", "S0 B4 U:m"}}},
      {"ColorTransferNextLevel", &gOpenCLModeColorTransferNextLevel, Rule::Full, Fixture,
       [](Images& im) {
         // The final 1 goes with the Clamp kernel; the Poisson row ends its call with 0 and
         // expects the NoClamp one. The four inputs are bound in call order, with f itself first.
         PLColorTransferNextLevel(P(im, "f"), P(im, "coarse"), P(im, "initial"), P(im, "m"), 1);
         return 0;
       },
       {{"ColorTransferNextLevelClamp", "8x6",
         "S1 O:f U:f U:coarse U:initial U:m " + F(sx) + " " + F(sy)}}},
      {"PoissonIterate", &gOpenCLModePoissonIterate, Rule::Full, Fixture,
       [](Images& im) {
         // A single launch is expected for these arguments. The guide is handed to the call but
         // has no place in the argument list, while gl and tl come last, as I: images.
         PLPoissonIterate(P(im, "m"), P(im, "guide"), P(im, "f"), P(im, "gl"), P(im, "tl"), 1, 0);
         return 0;
       },
       {{"ColorTransferPoissonIterNoClamp", "8x6", "S0 O:f U:m U:f I:gl I:tl"}}},
      {"LaplacianWithFlags", &gOpenCLModeLaplacian, Rule::Short, Fixture,
       [](Images& im) {
         // Source first and target second, the other way round from most calls in this table; the
         // kernel still takes its output first.
         PLLaplacian(P(im, "f"), P(im, "lap"), P(im, "m"));
         return 0;
       },
       {{"LaplacianKernelFlags", "8x6", "S0 O:lap U:f U:m i8 i6"}}},
      {"LaplacianWithoutFlags", &gOpenCLModeLaplacian, Rule::Short, Fixture,
       [](Images& im) {
         // Without a mask another kernel is chosen, whose list has no slot for it, so the size
         // moves up directly behind U:f.
         PLLaplacian(P(im, "f"), P(im, "lap"), nullptr);
         return 0;
       },
       {{"LaplacianKernelNoFlags", "8x6", "S0 O:lap U:f i8 i6"}}},
      {"QVApplyBRT", &gOpenCLModeQVApplyBRT, Rule::Short, Fixture,
       [](Images& im) {
         // The count handed over is that of the whole table, 48, and 15 is the highest entry index
         // of a channel. The kernel gets the table as a 1024x1 image and the 15 as its last
         // argument; the 48 does not reach it.
         return QVApplyBRT(P(im, "f"), Table().data(), static_cast<int64_t>(Table().size()),
                           0.25f, 0.5f, 2.0f, 15);
       },
       {{"OCLQVApplyBRT", "8x6", "S0 O:f U:f I1024x1 f0.25 f0.5 f2 i15"}}},
  };
  // clang-format on
}

// Runs the whole table as one test. Each row brings the function that makes its images, so rows
// need not rely on what an earlier one left in them, and a new variant is covered by adding a row.
TEST(OpenCLVariants, EveryVariantLaunchesItsKernelsAndHandsEverythingBack) {
  for (const Row& row : Rows()) vtest::cltable::CheckRow(row);
}

} // namespace
