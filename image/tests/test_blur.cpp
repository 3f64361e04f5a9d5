/*
 * Checks the Gaussian blur from its weights up to its choice of processor. The kernel's taps are
 * compared with fixed numbers first; the blur is then held to properties that need no stored
 * pictures: a copy stays a copy, a constant stays constant, and two routes to one result agree
 * byte for byte. Seeded fills make the inputs repeatable. The last test changes a global mode, so
 * it has to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/filtering/GaussianBlur.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/opencl_fakes.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

TEST(GaussianKernel, HalfKernelTaps) {
  // The expected count is the whole part of the radius plus one: 2.0 gives 3 taps, 5.0 gives 6,
  // 0.5 gives 1.
  struct Case {
    float radius;
    std::vector<double> taps;
  } cases[] = {
      {2.0f, {0.702072, 0.147593, 0.001371}},
      {5.0f, {0.281852, 0.219609, 0.103881, 0.029832, 0.005201, 0.000550}},
      {0.5f, {1.0}},
  };
  for (const Case& c : cases) {
    Kernel1D k;
    PLGaussianKernel(c.radius, &k);
    // A wrong count ends the test here, before the loop could read taps the kernel does not have.
    ASSERT_EQ(k.count, static_cast<int32_t>(c.taps.size())) << c.radius;
    for (size_t i = 0; i < c.taps.size(); ++i)
      EXPECT_NEAR(k.taps[i], c.taps[i], 5e-7) << c.radius << " tap " << i;
  }
  // 2.9 has as many taps as 2.0 but wider weights.
  Kernel1D narrow, wide;
  PLGaussianKernel(2.0f, &narrow);
  PLGaussianKernel(2.9f, &wide);
  EXPECT_EQ(wide.count, 3);
  EXPECT_GT(wide.taps[2], narrow.taps[2]);
  // The full kernel sums to 1.
  for (float r : {1.0f, 2.9f, 7.0f, 25.0f, 300.5f}) {
    Kernel1D k;
    PLGaussianKernel(r, &k);
    // Only the centre and one side are stored, so each tap after the first counts twice. For
    // radius 2: 0.702072 + 2 x (0.147593 + 0.001371) = 1.
    double sum = k.taps[0];
    for (int i = 1; i < k.count; ++i) sum += 2.0 * k.taps[i];
    EXPECT_NEAR(sum, 1.0, 1e-5) << r;
  }
}

TEST(GaussianBlur, TinyRadiiAndSingleTap) {
  for (int type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    PLImage im(9, 7, 4, type, 0);
    FillRandom(im, 21);
    const std::vector<uint8_t> before = Bytes(im);
    PLGaussianBlur(&im, 0.0005f, 0, 3);
    PLGaussianBlur(&im, -5.0f, 0, 3);
    EXPECT_EQ(Bytes(im), before);
    // With a single tap no neighbour is read, so the edge mode cannot matter.
    for (int mode : {0, 3, 6}) PLGaussianBlur(&im, 0.5f, 0, mode); // one tap of weight 1
    EXPECT_EQ(Bytes(im), before) << "type " << type;
  }
}

// Blurring into another image gives the bytes of copying and then blurring the copy in place:
// every pixel type and edge mode, each passes code and one the convolution does not know, tiny
// radii (a copy) and radii of one to many taps, several threads.
TEST(GaussianBlur, IntoAnotherImageIsACopyBlurredInPlace) {
  Processors four(4);
  uint32_t seed = 60;
  for (int type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int mode : {0, 3, 6})
      for (int passes : {0, 1, 2, 9})
        for (float radius : {0.0007f, 0.5f, 2.3f, 7.0f}) {
          PLImage source(41, 67, 4, type, 0);
          FillRandom(source, ++seed);
          // The in-place blur overwrites its input, so it works on a copy and the source stays as
          // input for the second route.
          PLImage copy(41, 67, 4, type, 0);
          CopyLogical(copy, source);
          PLGaussianBlur(&copy, radius, passes, mode);
          PLImage into(41, 67, 4, type, 0);
          PLGaussianBlurInto(&source, &into, radius, passes, mode);
          ASSERT_EQ(Bytes(into), Bytes(copy)) << "type " << type << " mode " << mode << " passes "
                                              << passes << " radius " << radius;
        }
}

TEST(GaussianBlur, Refusals) {
  PLImage im(6, 6, 1, kPLPixel8, 0);
  FillRandom(im, 3);
  const std::vector<uint8_t> before = Bytes(im);
  EXPECT_EQ(Code([&] { PLGaussianBlur(&im, std::numeric_limits<float>::quiet_NaN(), 0, 3); }),
            kPLErrInvalid);
  // By the tap rule this radius would need 4097 taps, one more than the largest accepted kernel.
  EXPECT_EQ(Code([&] { PLGaussianBlur(&im, 4096.0f, 0, 3); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLGaussianBlur(&im, std::numeric_limits<float>::infinity(), 0, 3); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { PLGaussianBlur(nullptr, 2.0f, 0, 3); }), kPLErrInvalid);
  // An unknown edge mode has its own error code, unlike a bad radius or a null image.
  EXPECT_EQ(Code([&] { PLBlurWithEdgeMode(&im, 2.0f, 0, 4); }), kPLErrIncompatible);
  EXPECT_EQ(Code([&] { PLBlur(nullptr, 2.0f, 0); }), kPLErrInvalid);
  // Compared before the accepted call below, which may change the pixels.
  EXPECT_EQ(Bytes(im), before);
  // The largest radius that fits: 4096 taps.
  EXPECT_EQ(Code([&] { PLGaussianBlur(&im, 4095.5f, 0, 3); }), 0);
}

TEST(GaussianBlur, ConstantImageStaysConstant) {
  for (int mode : {0, 3, 6})
    for (float radius : {1.0f, 2.9f, 7.0f, 40.0f})
      for (int direction : {0, 2, 3}) {
        PLImage u8(21, 13, 3, kPLPixel8, 0), f(21, 13, 1, kPLPixelFloat, 0);
        std::memset(u8.pixels, 200, static_cast<size_t>(u8.rowBytes) * 13);
        // The flat index takes the rows as packed, 21 floats each.
        for (int64_t i = 0; i < 21 * 13; ++i) reinterpret_cast<float*>(f.pixels)[i] = 0.3f;
        PLBlurWithEdgeMode(&u8, radius, direction, mode);
        PLBlurWithEdgeMode(&f, radius, direction, mode);
        for (int64_t i = 0; i < 21 * 13 * 3; ++i) ASSERT_EQ(u8.pixels[i], 200);
        for (int64_t i = 0; i < 21 * 13; ++i)
          ASSERT_NEAR(reinterpret_cast<float*>(f.pixels)[i], 0.3f, 1e-6f);
      }
}

// Direction codes: 2 horizontal, 3 vertical, anything else both.
TEST(GaussianBlur, DirectionCodes) {
  struct Case {
    int direction, passes;
  } cases[] = {{2, 1}, {3, 2}, {0, 0}, {1, 0}, {4, 0}, {-1, 0}};
  for (const Case& c : cases) {
    PLImage a(17, 15, 2, kPLPixel16, 0), b(17, 15, 2, kPLPixel16, 0);
    FillRandom(a, 8);
    CopyLogical(b, a);
    PLBlur(&a, 3.5f, c.direction);
    // Edge mode 3 is the one PLBlur must match when it is given none.
    PLGaussianBlur(&b, 3.5f, c.passes, 3);
    EXPECT_EQ(Bytes(a), Bytes(b)) << "direction " << c.direction;
  }
}

// With a device bound the blur's mode decides: 0 the CPU, 2 the OpenCL variant, others no work.
TEST(GaussianBlur, DispatchFollowsTheModeWithADevice) {
  PLImage im(8, 8, 1, kPLPixelFloat, 0), cpu(8, 8, 1, kPLPixelFloat, 0);
  FillRandom(im, 2);
  CopyLogical(cpu, im);
  // The reference is computed before a device is bound, so it comes from the CPU.
  PLBlur(&cpu, 2.0f, 0);
  const std::vector<uint8_t> before = Bytes(im);
  {
    fake::Device device;
    gOpenCLModeBlur = 5;
    PLBlur(&im, 2.0f, 0);
    EXPECT_EQ(Bytes(im), before);
    gOpenCLModeBlur = 2;
    PLBlurWithEdgeMode(&im, 2.0f, 0, 3);
    // A blur in both directions launches the horizontal kernel first, then the vertical one.
    EXPECT_EQ(fake::LaunchedKernels(),
              (std::vector<std::string>{"gaussianBlurHCLImage2", "gaussianBlurVCLImage2"}));
    im.MoveToCPU(false); // the fake kernels computed nothing: back to the CPU pixels
    gOpenCLModeBlur = 0;
    PLBlur(&im, 2.0f, 0);
    EXPECT_EQ(Bytes(im), Bytes(cpu));
  }
  // The mode is global and outlives the block, so it is reset for later tests.
  gOpenCLModeBlur = 0;
}

} // namespace
