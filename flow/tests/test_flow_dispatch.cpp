// Which form each dispatch point of the flow runs, by device, global switch, mode value and row
// order. The OpenCL forms report "no compute device" (11) until the GPU back end exists, so a
// step that reaches one throws 11.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flow/FlowDispatch.h"
#include "flow/FlowOps.h"
#include "flow/VectorAdjust.h"
#include "flow_images.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/core/Progress.h"

using namespace vtest;

namespace flow_dispatch_tests {

// Runs a table of flow steps under five combinations of device, global switch and mode, and works
// out from the outcome which form ran. A step that throws a PLErr counts as OpenCL, one that
// changes the bytes of a probed image counts as CPU, and one that does neither counts as nothing.
// The combinations are applied through shared state, namely the thread's device, gOpenCLSwitch and
// the step's own mode variable, which the loop sets before the call and puts back to 0 afterwards.
enum class Ran { CPU = 0, OpenCL = 1, Nothing = 2 };

// The sizes fit together so that the table's steps can all draw on one set: coarse is 4 x 3, half
// of the 8 x 6 used elsewhere, and greyUp is stored bottom-up for the cases that turn on row
// order.
struct Images {
  ImagePtr grey = FloatImage(8, 6, [](int64_t x, int64_t y) { return Texture(x * 3.0, y * 2.0); });
  ImagePtr grey2 = FloatFill(8, 6, 1, 0.25f);
  ImagePtr greyUp = NewImage(8, 6, 1, kPLPixelFloat, 1);
  ImagePtr grad = FloatFill(8, 6, 2, 0.0f);
  ImagePtr a = FloatFill(8, 6, 3, 0.0f);
  ImagePtr b = FloatFill(8, 6, 2, 0.0f);
  ImagePtr disp = FloatFill(8, 6, 2, 0.0f);
  ImagePtr coarse = FloatFill(4, 3, 2, 1.0f);
  ImagePtr mask = FloatFill(8, 6, 1, 1.0f);
  ImagePtr rgba = NewImage(8, 6, 4, kPLPixel8);
};

// With a device present and the switch at 2, mode 2 means OpenCL under each rule and mode 0 means
// CPU. The rules part at other modes: mode 5 gives CPU under 'G', nothing at all under 'M' and
// OpenCL under 'U'. runCPUCase stays empty for a step without such a case.
struct Point {
  const char* name;
  int32_t* mode;
  char rule; // 'G', 'M', or 'U' (any mode but 0)
  std::function<void(Images&)> run;
  // Runs the step where its own condition sends it to the CPU even under the OpenCL rule.
  std::function<void(Images&)> runCPUCase;
};

class FlowDispatch : public testing::Test {
protected:
  // Runs even when an assertion ends the test early, so no device or switch setting reaches the
  // next test. The mode variables are not reset here but at the end of each pass of the loop.
  void TearDown() override {
    SetThreadDevice(gDeviceManager, nullptr);
    gOpenCLSwitch = 0;
  }
};

TEST_F(FlowDispatch, RulesOfEveryStep) {
  // Must come first: the loop takes the address of secondary[0] through this pointer.
  ASSERT_NE(gDeviceManager, nullptr);
  QVIdleAndProgressClass progress;
  const Point list[] = {
      {"grey", &gOpenCLModeImageCopy1FloatFromChans, 'G',
       [](Images& i) { PLImageCopy1FloatFromChans(i.grey.get(), i.rgba.get(), false, false); },
       [](Images& i) { PLImageCopy1FloatFromChans(i.grey.get(), i.rgba.get(), true, false); }},
      {"band-pass", &gOpenCLModeSubSampleFilterAndDecrement, 'G',
       [](Images& i) { PLSubSampleFilterAndDecrement(i.grey2.get(), i.grey.get(), 3); }, nullptr},
      {"clamp", &gOpenCLModeImageClampCoverage, 'M',
       [](Images& i) { PLImageClampCoverage(i.grey.get()); }, nullptr},
      {"gamma", &gOpenCLModeImageEnhanceGamma, 'G',
       [](Images& i) { PLImageEnhanceGamma(i.grey.get(), 2.2f); }, nullptr},
      {"edges", &gOpenCLModeImageEnhanceEdges, 'G',
       [](Images& i) { PLImageEnhanceEdges(i.grey.get(), i.grad.get(), nullptr, 3); },
       [](Images& i) { PLImageEnhanceEdges(i.grey.get(), i.grad.get(), i.mask.get(), 3); }},
      {"gradients", &gOpenCLModeImageCalcGrad, 'G',
       [](Images& i) { PLImageCalcGrad(i.b.get(), i.grey.get(), 3); },
       [](Images& i) { PLImageCalcGrad(i.b.get(), i.greyUp.get(), 3); }},
      {"gradients and A", &gOpenCLModeImageCalcGradAndA, 'G',
       [](Images& i) { PLImageCalcGradAndA(i.b.get(), i.a.get(), i.grey.get(), 3); },
       [](Images& i) { PLImageCalcGradAndA(i.b.get(), i.a.get(), i.greyUp.get(), 3); }},
      {"A terms", &gOpenCLModeImageCalcA, 'G',
       [](Images& i) { PLImageCalcA(i.a.get(), i.b.get()); }, nullptr},
      {"gradient masking", &gOpenCLModeImageUserCAdjust, 'U',
       [](Images& i) { PLImageUserCAdjust(i.b.get(), i.grey2.get()); }, nullptr},
      {"B terms", &gOpenCLModeImageCalcB, 'G',
       [](Images& i) {
         PLImageCalcB(i.b.get(), i.grey.get(), i.grey2.get(), i.grad.get(), i.disp.get(), 0,
                      nullptr, nullptr, 3);
       },
       [](Images& i) {
         // grey is top-down and greyUp bottom-up, and this mix of row orders is what sends the
         // step to the CPU.
         PLImageCalcB(i.b.get(), i.grey.get(), i.greyUp.get(), i.grad.get(), i.disp.get(), 0,
                      nullptr, nullptr, 3);
       }},
      {"update", &gOpenCLModeImageCalcNewDisp, 'G',
       [](Images& i) {
         PLImageCalcNewDisp(0, i.disp.get(), i.a.get(), i.b.get(), nullptr, nullptr);
       },
       nullptr},
      {"upsampling", &gOpenCLModeReSampleAndScaleVectors, 'G',
       [](Images& i) { PLReSampleAndScaleVectors(1, i.disp.get(), i.coarse.get(), 3); }, nullptr},
      {"constraints", &gOpenCLModeImageUserAdjustD, 'M',
       [](Images& i) { PLImageUserAdjustD(i.disp.get(), i.b.get(), i.mask.get()); }, nullptr},
      {"adjustment", &gOpenCLModeAdjustVectors, 'G',
       [&progress](Images& i) {
         // With the same picture on both sides a zero vector matches exactly, so the 0.25 seeded
         // in disp at (3, 3) is what a CPU run can replace.
         OCLAdjustVectors(i.grey.get(), i.grey.get(), i.disp.get(), nullptr, nullptr, false,
                          &progress);
       },
       nullptr},
  };
  for (const Point& p : list) {
    SCOPED_TRACE(p.name);
    struct Setting {
      bool device;
      int32_t sw, mode;
    };
    // In order: no device, switch off, mode 0, everything on, and a nonzero mode other than 2. The
    // first three expect the CPU whatever the rule; the last is the one that tells the three rules
    // apart.
    const Setting settings[] = {
        {false, 2, 2}, {true, 0, 2}, {true, 2, 0}, {true, 2, 2}, {true, 2, 5}};
    for (const Setting& s : settings) {
      SCOPED_TRACE(testing::Message()
                   << "device " << s.device << " switch " << s.sw << " mode " << s.mode);
      // Built anew for each setting, since the steps overwrite their images and a second run on
      // the same set might change nothing.
      Images im;
      // Values that every CPU form changes.
      At(*im.grey, 1, 1) = 7.0f;
      // b, a and disp start out all zero, and the probe sees only changed bytes: a CPU step that
      // wrote back the zeros it found would be taken for Nothing.
      At(*im.b, 2, 2, 0) = 3.0f;
      At(*im.a, 2, 2, 0) = 1.0f;
      At(*im.a, 2, 2, 2) = 100.0f;
      At(*im.mask, 3, 3) = 2.0f;
      At(*im.disp, 3, 3, 0) = 0.25f;
      At(*im.rgba, 0, 0, 0) = 200;
      SetThreadDevice(gDeviceManager, s.device ? &gDeviceManager->secondary[0] : nullptr);
      gOpenCLSwitch = s.sw;
      *p.mode = s.mode;
      Ran expected = Ran::CPU;
      if (s.device && s.sw == 2) {
        if (p.rule == 'U')
          expected = s.mode != 0 ? Ran::OpenCL : Ran::CPU;
        else if (s.mode == 2)
          expected = Ran::OpenCL;
        else if (s.mode != 0 && p.rule == 'M')
          expected = Ran::Nothing;
      }
      if (p.rule == 'M' && s.device && s.sw != 2 && s.mode == 2) expected = Ran::CPU;
      // The probe: every step here writes grey, b, a or disp.
      const PLImage* probes[] = {im.grey.get(), im.b.get(), im.a.get(), im.disp.get(),
                                 im.grad.get()};
      // Stays Nothing unless a probe changes or the step throws.
      Ran ran = Ran::Nothing;
      {
        std::vector<std::vector<uint8_t>> before;
        for (const PLImage* q : probes) before.push_back(Bytes(*q));
        try {
          p.run(im);
          for (size_t k = 0; k < std::size(probes); ++k)
            if (Bytes(*probes[k]) != before[k]) ran = Ran::CPU;
        } catch (PLErr e) {
          // The OpenCL form is reached: a device that is not ready gives it no OpenCL image.
          EXPECT_EQ(e, kPLErrGPUMemory);
          ran = Ran::OpenCL;
        }
      }
      // Cast to int so that a failure prints 0, 1 or 2 in the order of Ran.
      EXPECT_EQ(static_cast<int>(ran), static_cast<int>(expected));
      // Only under the setting where run itself is expected to reach OpenCL does staying on the
      // CPU prove anything.
      if (p.runCPUCase && s.device && s.sw == 2 && s.mode == 2) {
        Images im2;
        At(*im2.grey, 1, 1) = 7.0f;
        At(*im2.greyUp, 1, 1) = 7.0f;
        At(*im2.rgba, 0, 0, 0) = 200;
        // No bytes are compared here: the OpenCL form would throw, so returning normally is the
        // evidence.
        EXPECT_NO_THROW(p.runCPUCase(im2));
      }
      *p.mode = 0;
    }
  }
}

} // namespace flow_dispatch_tests
