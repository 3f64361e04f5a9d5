// The OpenCL variants of the flag image and the local colour transfer on the fake runtime
// (the image tests' harness): kernels, work sizes and arguments, the CPU result or no work at
// modes 0 and 5, failed launches and every OpenCL image handed back.
#include <gtest/gtest.h>

#include "ofxsrc/Vantrel/Stereo/Match/LocalColorTransfer.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMasks.h"
#include "testsupport/opencl_variant_table.h"

namespace {

using namespace vtest::cltable;

Images Fixture() {
  Images im;
  im["aligned"] = Image(6, 4, 4, kPLPixelFloat, 0, 1);
  im["level"] = Image(6, 4, 4, kPLPixelFloat, 1, 2);
  im["flag"] = Image(6, 4, 1, kPLPixel8, 0, 3);
  im["full"] = Image(12, 8, 4, kPLPixelFloat, 0, 4);
  im["result"] = Image(12, 8, 4, kPLPixelFloat, 0, 5);
  return im;
}

std::vector<Row> Rows() {
  return {
      {"FlagImage",
       &gOpenCLModeCalFlagImage,
       Rule::Short,
       Fixture,
       [](Images& im) {
         QVCalFlagImage(P(im, "aligned"), P(im, "level"), P(im, "flag"), 0.25f);
         return 0;
       },
       {{"OCLQVCalFlagImage", "6x4", "S0 O:flag I:flag i0 I:aligned i0 I:level i1 i6 i4 f0.25"}}},
      {"LocalColorTransfer",
       &gOpenCLModeLocalColorTransfer,
       Rule::Full,
       Fixture,
       [](Images& im) {
         return LocalColorTransfer(P(im, "aligned"), P(im, "level"), P(im, "full"), P(im, "result"),
                                   6);
       },
       {{"localColorTransferCopy", "6x4", "S0 I:aligned I:aligned"},
        {"localColorTransferSub", "6x4", "S0 I:aligned I:aligned I:level"},
        {"localColorTransferCopy", "12x8", "S0 I:result I:result"},
        {"localColorTransferAdd", "12x8", "S0 O:result I:result I:full"}}},
  };
}

TEST(StereoMatchOpenCL, EachVariantLaunchesItsKernelsAndHandsEverythingBack) {
  for (const Row& row : Rows()) vtest::cltable::CheckRow(row);
}

} // namespace
