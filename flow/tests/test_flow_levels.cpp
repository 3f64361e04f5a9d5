// Level sizes, grey conversion, band-pass pyramids and mask pyramids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "flow/FlowOps.h"
#include "flow/OpticalFlow.h"
#include "flow_images.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/ConvolutionInternal.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"
#include "testsupport/guards.h"
#include "testsupport/random.h"
#include "testsupport/same_bits.h"

using namespace vtest;

namespace {

// Tests how the flow's levels are prepared: their number and sizes, the memory they take, the
// conversion to grey, and the band-pass and mask pyramids. Expected results come from tables of
// worked values, from a double-precision restatement of the filter and the resampling, or from the
// step-by-step form of a routine that does the same work in one go. Forms that must agree exactly
// are compared as bytes or bit patterns, so that NaN matches itself and -0 differs from 0, while
// the double-precision checks allow a small tolerance. Kernel levels and worker counts are held by
// scoped objects that end with the loop body they belong to.
struct LevelCase {
  int32_t w, h, proxy;
  std::vector<std::pair<int64_t, int64_t>> sizes;
};

// Level 0 is the picture halved proxy times, and each further level halves again, rounding down:
// 100 x 50 at proxy 2 starts at 25 x 12 and goes on to 12 x 6 and 6 x 3. In every case listed the
// list ends where another halving would leave a side below 3, as 6 x 3 would become 3 x 1.
TEST(FlowLevels, CountAndSizes) {
  const LevelCase cases[] = {
      {1000, 600, 1, {{500, 300}, {250, 150}, {125, 75}, {62, 37}, {31, 18}, {15, 9}, {7, 4}}},
      {5, 5, 0, {{5, 5}}},
      {11, 7, 0, {{11, 7}, {5, 3}}},
      {100, 50, 2, {{25, 12}, {12, 6}, {6, 3}}},
      {64, 40, 3, {{8, 5}}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " proxy " << c.proxy);
    for (int32_t flags = 0; flags < 2; ++flags) {
      PLOpticalFlowUChar flow;
      // The leading 1 asks init to throw on failure. flags switches on the constraint and the mask
      // images together, so the two passes cover both the smallest and the fullest set of arrays.
      flow.init(1, c.w, c.h, c.proxy, flags, flags, 2);
      ASSERT_EQ(flow.levelCount, static_cast<int32_t>(c.sizes.size()));
      // The solver starts at the coarsest level, which has the highest index; index 0 is the
      // finest.
      EXPECT_EQ(flow.startLevel, flow.levelCount - 1);
      EXPECT_EQ(flow.width0, c.sizes[0].first);
      EXPECT_EQ(flow.height0, c.sizes[0].second);
      EXPECT_EQ(flow.scale, 1.0f);
      EXPECT_EQ(flow.error, 0);
      EXPECT_EQ(flow.maskA != nullptr, flags == 1);
      EXPECT_EQ(flow.constraintWeights != nullptr, flags == 1);
      for (int32_t i = 0; i < flow.levelCount; ++i) {
        // Each level array with the channel count its images must have; size and pixel type are
        // the same across all arrays of a level.
        const std::pair<PLImage**, int32_t> arrays[] = {{flow.greyA, 1},
                                                        {flow.greyB, 1},
                                                        {flow.gradients, 2},
                                                        {flow.scratch, 1},
                                                        {flow.aTerms, 3},
                                                        {flow.bTerms, 2},
                                                        {flow.displacement, 2},
                                                        {flow.maskA, 1},
                                                        {flow.maskB, 1},
                                                        {flow.constraintVectors, 2},
                                                        {flow.constraintWeights, 1}};
        for (auto [levels, channels] : arrays) {
          // The mask and constraint arrays are null when init was not asked for them.
          if (!levels) continue;
          const PLImage* image = levels[i];
          ASSERT_NE(image, nullptr);
          EXPECT_EQ(image->width, c.sizes[static_cast<size_t>(i)].first);
          EXPECT_EQ(image->height, c.sizes[static_cast<size_t>(i)].second);
          EXPECT_EQ(image->channels, channels);
          EXPECT_EQ(image->pixelType, kPLPixelFloat);
        }
      }
    }
  }
}

// What a caller reserves for the flow's level images is what they take from a memory lent to
// the flow, refused sizes none.
TEST(FlowLevels, WorkingBytesAreWhatTheLevelImagesTake) {
  const int32_t cases[][3] = {
      {700, 300, 0}, {1000, 600, 1}, {100, 50, 2}, {11, 7, 0}, {333, 211, 3}};
  for (const auto& c : cases)
    for (const bool masks : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c[0] << "x" << c[1] << " proxy " << c[2] << " masks " << masks);
      // Declared before the loan and the flow so that it is destroyed after both, and the level
      // images never outlive the memory they came from.
      QVWorkingMemory memory;
      QVLendWorkingMemory lend(&memory);
      PLOpticalFlowUChar flow;
      flow.init(1, c[0], c[1], c[2], 0, masks, 2);
      // Has to be read before release, while the flow still holds its images.
      EXPECT_EQ(QVOpticalFlowWorkingBytes(c[0], c[1], c[2], masks), memory.BytesOut());
      flow.release();
    }
  // The same refusals as init makes, reported as 0 bytes instead of an error. The array is 64-bit
  // because the function takes 64-bit sizes.
  const int64_t refused[][3] = {{64, 64, 4}, {64, 64, -1}, {3, 64, 1}, {64, 1, 0}, {-5, 64, 0}};
  for (const auto& c : refused)
    EXPECT_EQ(QVOpticalFlowWorkingBytes(c[0], c[1], static_cast<int32_t>(c[2]), false), 0u);
  // A level 0 whose terms no allocation holds.
  EXPECT_EQ(QVOpticalFlowWorkingBytes(int64_t(1) << 30, int64_t(1) << 30, 0, false), 0u);
}

TEST(FlowLevels, RefusedSizesAndProxyLevels) {
  // 64 x 64 at proxy 4 would still leave 4 x 4, so there the proxy level itself is refused, as is
  // -1. The other cases fail on size: 3 x 64 at proxy 1 is left with a width of 1, and 15 x 15 at
  // proxy 3 with a single pixel.
  const int32_t cases[][3] = {{64, 64, 4}, {64, 64, -1}, {3, 64, 1}, {64, 1, 0}, {15, 15, 3}};
  for (const auto& c : cases) {
    PLOpticalFlowUChar flow;
    try {
      flow.init(1, c[0], c[1], c[2], 0, 0, 2);
      ADD_FAILURE() << "accepted " << c[0] << "x" << c[1] << " proxy " << c[2];
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrInvalid);
    }
    // The error is recorded in the object as well as thrown, and no level array is left behind for
    // a caller to use by mistake.
    EXPECT_EQ(flow.error, kPLErrInvalid);
    EXPECT_EQ(flow.greyA, nullptr);
    // The same object is used again after a refusal, so a failed init must leave it in a state
    // that init can start from.
    flow.init(0, c[0], c[1], c[2], 0, 0, 2); // kept, not thrown
    EXPECT_EQ(flow.error, kPLErrInvalid);
    EXPECT_EQ(flow.displacement, nullptr);
  }
}

// One pixel of each depth and channel count; the grey scale is 0..255 for every depth.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Converts one known pixel per case and checks it together with two untouched ones, in both row
// orders of the source.
TEST(FlowGrey, ConversionTable) {
  struct Case {
    int32_t type, channels;
    double values[4];
    float grey;
  };
  // The colour rows follow 0.30 R + 0.59 G + 0.11 B: 100, 50, 200 gives 30 + 29.5 + 22 = 81.5.
  // 16-bit values are divided by 257 and floats multiplied by 255 to reach the common scale, so 77
  // * 257 gives 77 and 0.5 gives 127.5. The fourth channel has no influence here, as the row with
  // alpha 0 shows.
  const Case cases[] = {
      {kPLPixel8, 1, {77}, 77.0f},
      {kPLPixel16, 1, {77 * 257}, 77.0f},
      {kPLPixel16, 1, {65535}, 255.0f},
      {kPLPixelFloat, 1, {0.5}, 127.5f},
      {kPLPixel8, 3, {100, 50, 200}, 81.5f},
      {kPLPixel8, 4, {100, 50, 200, 0}, 81.5f},
      {kPLPixel8, 4, {255, 255, 255, 255}, 255.0f},
      {kPLPixel16, 3, {100 * 257, 50 * 257, 200 * 257}, 81.5f},
      {kPLPixel16, 4, {65535, 65535, 65535, 0}, 255.0f},
      {kPLPixelFloat, 3, {1.0, 0.0, 0.0}, 76.5f},
      {kPLPixelFloat, 4, {0.0, 1.0, 0.0, 0.25}, 150.45f},
      {kPLPixelFloat, 4, {0.0, 0.0, 1.0, 1.0}, 28.05f},
      // Non-finite float values count as 0, so that they cannot spread through the solver.
      {kPLPixelFloat, 1, {kNaN}, 0.0f},
      {kPLPixelFloat, 1, {-kInf}, 0.0f},
      {kPLPixelFloat, 3, {kNaN, 1.0, 0.0}, 150.45f},
      {kPLPixelFloat, 4, {1.0, kInf, 0.0, 1.0}, 76.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channels " << c.channels);
    for (int32_t bottomUp = 0; bottomUp < 2; ++bottomUp) {
      // The value goes into the last column of the lower row only. If the conversion mixed up the
      // row order, it would turn up at (2, 0) and the check at (2, 1) would read 0.
      ImagePtr src = NewImage(3, 2, c.channels, c.type, bottomUp);
      for (int32_t k = 0; k < c.channels; ++k) {
        if (c.type == kPLPixel8)
          At<uint8_t>(*src, 2, 1, k) = static_cast<uint8_t>(c.values[k]);
        else if (c.type == kPLPixel16)
          At<uint16_t>(*src, 2, 1, k) = static_cast<uint16_t>(c.values[k]);
        else
          At<float>(*src, 2, 1, k) = static_cast<float>(c.values[k]);
      }
      // Filled with -1, which none of the cases yields, so a pixel the conversion skipped cannot
      // pass for a converted 0.
      ImagePtr dst = FloatFill(3, 2, 1, -1.0f);
      PLImageCopy1FloatFromChans(dst.get(), src.get(), false, false);
      EXPECT_NEAR(At(*dst, 2, 1), c.grey, 1e-3);
      EXPECT_EQ(At(*dst, 0, 0), 0.0f);
      EXPECT_EQ(At(*dst, 1, 1), 0.0f);
    }
  }
}

// The vector rows of the RGBA grey rule against the scalar ones, to the bit: widths around the
// vector length, top-down and bottom-up pictures, and float values that are negative, -0, NaN,
// infinite or large enough for the grey value to overflow.
TEST(FlowGrey, VectorRowsMatchScalar) {
  const float inf = std::numeric_limits<float>::infinity();
  const float edgeValues[] = {
      -0.0f, -0.25f, std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3e38f, 1.5f, 1e-40f};
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (int64_t w : {1, 7, 8, 9, 17, 35})
      for (int32_t bottomUp : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << "type " << type << " width " << w << " bottom-up " << bottomUp);
        const int64_t h = 3;
        ImagePtr src = NewImage(w, h, 4, type, bottomUp);
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 4; ++c) {
              // A repeatable hash of the position: the product is cut to its low 32 bits, and the
              // high bits, which are the best mixed, supply the values. For floats, 3 of the 16
              // values of the top four bits pick an edge value by bits 20 to 22; the rest become r
              // >> 8 over 2^24, which lies in [0, 1).
              const uint32_t r = static_cast<uint32_t>((x * 131 + y * 71 + c * 29) * 2654435761u);
              if (type == kPLPixel8)
                At<uint8_t>(*src, x, y, c) = static_cast<uint8_t>(r >> 24);
              else
                At<float>(*src, x, y, c) = (r >> 28) < 3 ? edgeValues[(r >> 20) % 8]
                                                         : static_cast<float>(r >> 8) / 16777216.0f;
            }
        std::vector<uint8_t> results[2];
        for (bool simd : {false, true}) {
          // Holds the grey rows at the baseline for the first pass and leaves them free for the
          // second; the hold ends with the pass, before the results are compared.
          const PLScopedKernelLevel held(PLKernelFamily::FlowGreyLevels, vtest::BaselineIf(!simd));
          ImagePtr dst = FloatFill(w, h, 1, -1.0f);
          PLImageCopy1FloatFromChans(dst.get(), src.get(), false, false);
          // Kept as bytes because a float comparison would reject equal NaNs and let -0 pass for
          // 0.
          results[simd] = Bytes(*dst);
        }
        EXPECT_EQ(results[1], results[0]);
      }
}

// Four reasons to refuse: a float picture whose maximum is 255, a channel count without a grey
// rule, half floats, and a size that differs from the destination's.
TEST(FlowGrey, UnconvertibleSourcesAreRefused) {
  ImagePtr floatRange = NewImage(4, 4, 3, kPLPixelFloat);
  floatRange->maxValue = 255.0f;
  ImagePtr twoChannels = NewImage(4, 4, 2, kPLPixel8);
  ImagePtr half = NewImage(4, 4, 4, kPLPixelHalf);
  ImagePtr wrongSize = NewImage(5, 4, 1, kPLPixel8);
  for (PLImage* src : {floatRange.get(), twoChannels.get(), half.get(), wrongSize.get()}) {
    ImagePtr dst = FloatFill(4, 4, 1, 7.0f);
    // Every capture has to be closed before the next begins; the read below sits after the catch,
    // so it is reached whether or not the call throws.
    testing::internal::CaptureStderr();
    try {
      PLImageCopy1FloatFromChans(dst.get(), src, false, false);
      ADD_FAILURE() << "converted a source of type " << src->pixelType;
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrInvalid);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (src == floatRange.get()) {
      EXPECT_EQ(err, kFlowFloatRangeMessage);
    }
    // The refusal has to come before the first write: the destination still holds its fill of 7.
    for (int64_t y = 0; y < 4; ++y)
      for (int64_t x = 0; x < 4; ++x) ASSERT_EQ(At(*dst, x, y), 7.0f);
  }
}

// The streamed first halving against its three steps over full-size images: every pixel type and
// grey rule, odd sizes down to a one-pixel level, sources of both orientations with non-finite
// floats, a level of another maximum, at every kernel level of the filter, with the vector grey
// rows and without, on 1, 3 and 8 workers.
TEST(FlowGrey, StreamedHalvingMatchesItsSteps) {
  const float edgeValues[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -0.0f, 3.0e38f, -2.5f};
  const struct {
    int64_t w, h;
  } sizes[] = {{2, 2}, {4, 4}, {5, 7}, {131, 6}, {7, 130}, {37, 21}, {70, 66}};
  const struct {
    bool luma, addAlpha;
  } rules[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  // Counted up for each combination, so the pictures differ, and also used to vary row order,
  // level maximum and the spacing of edge values without adding further loops.
  uint32_t seed = 70;
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t channels : {1, 3, 4})
      for (const auto& size : sizes)
        for (const auto& rule : rules) {
          if (channels != 4 && rule.addAlpha) continue; // the same rule as without it
          ++seed;
          const int32_t bottomUp = static_cast<int32_t>(seed & 1);
          ImagePtr src = RandomImage(size.w, size.h, channels, type, seed, -0.5f, 1.5f, bottomUp);
          // Scatters non-finite and extreme values over the picture, moving through the channels
          // as it goes. The step is 1 to 7 pixels depending on the seed, so the tiny sizes get at
          // least one at pixel 0.
          if (type == kPLPixelFloat)
            for (int64_t i = 0; i < size.w * size.h; i += 1 + static_cast<int64_t>(seed % 7))
              At<float>(*src, i % size.w, i / size.w, static_cast<int32_t>(i % channels)) =
                  edgeValues[(i + seed) % 5];
          // A level maximum of 255 on every third seed checks that the streamed form scales its
          // output the way the separate resample does.
          const float levelMax = seed % 3 == 0 ? 255.0f : 1.0f;
          for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level)
            for (bool simd : {true, false}) {
              SCOPED_TRACE(testing::Message()
                           << "type " << type << " channels " << channels << " size " << size.w
                           << "x" << size.h << " luma " << rule.luma << " alpha " << rule.addAlpha
                           << " kernel level " << level << (simd ? " vector" : " scalar"));
              // The filter and the grey rows belong to different kernel families, so each is held
              // on its own and every pairing of the two is run.
              const PLScopedKernelLevel held(PLKernelFamily::Convolution, level);
              const PLScopedKernelLevel grey(PLKernelFamily::FlowGreyLevels,
                                             vtest::BaselineIf(!simd));
              // The reference path: grey at full size, filtered in place, then resampled into the
              // half-size level. The fill of 9 makes pixels left unwritten stand out.
              ImagePtr full = FloatFill(size.w, size.h, 1, 9.0f);
              ImagePtr want = FloatFill(size.w / 2, size.h / 2, 1, 9.0f);
              want->maxValue = levelMax;
              PLImageCopy1FloatFromChansCPU(full.get(), src.get(), rule.luma, rule.addAlpha);
              PLSubSampleFilter(full.get(), kPLEdgeBounded);
              PLReSampleAndScale(want.get(), full.get(), kPLEdgeBounded);
              // The reference is computed once and the streamed form repeated for each worker
              // count, since splitting the rows among workers must not change a bit.
              for (int32_t threads : {1, 3, 8}) {
                Processors processors(threads);
                // Takes the row order opposite to the source, so the streamed form must map rows
                // between the two orders in every case.
                ImagePtr got = NewImage(size.w / 2, size.h / 2, 1, kPLPixelFloat, 1 - bottomUp);
                got->maxValue = levelMax;
                PLGreyFilterAndHalveCPU(got.get(), src.get(), rule.luma, rule.addAlpha);
                ASSERT_EQ(Bytes(*got), Bytes(*want)) << "threads " << threads;
              }
            }
        }
}

// The streamed band-pass step against the band-pass step and the resample of its low-pass: odd
// sizes down to one row or column, next levels of half, other, equal and larger sizes and of
// another maximum, none, values with non-finite ones, at every kernel level of the filter, on 1,
// 3 and 8 workers. The level itself is left as it was.
TEST(FlowPyramid, StreamedBandPassMatchesItsSteps) {
  const struct {
    // nw x nh is the size of the next level; 0 x 0 stands for none, as on the coarsest level.
    int64_t w, h, nw, nh;
  } cases[] = {{1, 1, 1, 1},    {2, 3, 2, 2},    {5, 7, 2, 3},     {4, 5, 2, 2},
               {131, 6, 65, 3}, {7, 130, 3, 65}, {37, 21, 18, 10}, {37, 21, 37, 21},
               {20, 9, 41, 30}, {70, 66, 1, 1},  {9, 40, 0, 0}};
  uint32_t seed = 90;
  for (const auto& c : cases) {
    ImagePtr level = RandomImage(c.w, c.h, 1, kPLPixelFloat, ++seed, -80.0f, 300.0f);
    // Replaces every pixel at a seed-dependent spacing of 1 to 9 with infinity, -0 or a value near
    // the float limit, so that overflow and NaN in the filter have to come out the same in both
    // forms.
    for (int64_t i = 0; i < c.w * c.h; i += 1 + static_cast<int64_t>(seed % 9))
      At(*level, i % c.w, i / c.w) =
          i % 3 == 0 ? std::numeric_limits<float>::infinity() : (i % 3 == 1 ? -0.0f : 3.0e38f);
    // Taken after the edge values are in, as the reference for the check that the streamed step
    // does not write to its input.
    const std::vector<uint8_t> levelBytes = Bytes(*level);
    const float nextMax = seed % 2 == 0 ? 255.0f : 1.0f;
    for (int32_t kernel = kPLSimdBaseline; kernel <= PLSupportedSimdLevel(); ++kernel) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.nw << "x" << c.nh
                                      << " kernel level " << kernel);
      const PLScopedKernelLevel held(PLKernelFamily::Convolution, kernel);
      // The plain step subtracts in place, so it works on a copy and level stays available as
      // input for the streamed runs.
      ImagePtr wantDetail = NewImage(c.w, c.h, 1, kPLPixelFloat);
      wantDetail->RectCopy(0, 0, level.get(), 0, 0, c.w, c.h);
      ImagePtr low = FloatFill(c.w, c.h, 1, 5.0f);
      // Leaves the low-pass in low and the difference in wantDetail. The next level is resampled
      // from low, so this has to run first.
      PLSubSampleFilterAndDecrementCPU(low.get(), wantDetail.get(), kPLEdgeBounded);
      ImagePtr wantNext;
      if (c.nw > 0) {
        wantNext = FloatFill(c.nw, c.nh, 1, 5.0f);
        wantNext->maxValue = nextMax;
        PLReSampleAndScaleCPU(wantNext.get(), low.get(), kPLEdgeBounded);
      }
      for (int32_t threads : {1, 3, 8}) {
        Processors processors(threads);
        ImagePtr detail = FloatFill(c.w, c.h, 1, 6.0f);
        ImagePtr next;
        if (c.nw > 0) {
          // Stored bottom-up while the reference has the default order, so the rows must be placed
          // by their logical position.
          next = NewImage(c.nw, c.nh, 1, kPLPixelFloat, 1);
          next->maxValue = nextMax;
        }
        // For the 0 x 0 case next is a null pointer, which asks for the detail alone.
        PLBandPassAndHalveCPU(detail.get(), level.get(), next.get());
        ASSERT_EQ(Bytes(*detail), Bytes(*wantDetail)) << "threads " << threads;
        if (next) {
          ASSERT_EQ(Bytes(*next), Bytes(*wantNext)) << "threads " << threads;
        }
        ASSERT_EQ(Bytes(*level), levelBytes);
      }
    }
  }
}

// The streamed halving refuses what the grey conversion refuses, with its message, and a level of
// another size; the level is left as it was.
TEST(FlowGrey, StreamedHalvingRefusals) {
  ImagePtr floatRange = NewImage(4, 4, 3, kPLPixelFloat);
  floatRange->maxValue = 255.0f;
  ImagePtr twoChannels = NewImage(4, 4, 2, kPLPixel8);
  ImagePtr half = NewImage(4, 4, 4, kPLPixelHalf);
  // Halving 5 x 6 gives 2 x 3, so the width fits the 2 x 2 level and the height alone has to
  // trigger the refusal.
  ImagePtr wrongSize = NewImage(5, 6, 1, kPLPixel8);
  for (PLImage* src : {floatRange.get(), twoChannels.get(), half.get(), wrongSize.get()}) {
    ImagePtr level = FloatFill(2, 2, 1, 7.0f);
    testing::internal::CaptureStderr();
    try {
      PLGreyFilterAndHalveCPU(level.get(), src, false, false);
      ADD_FAILURE() << "halved a source of type " << src->pixelType;
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrInvalid);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The two messages tell the causes apart: a wrong float range has its own, while an
    // unsupported channel count or pixel type shares the other. For the wrong size only the error
    // code is checked.
    if (src == floatRange.get()) {
      EXPECT_EQ(err, kFlowFloatRangeMessage);
    }
    if (src == twoChannels.get() || src == half.get()) {
      EXPECT_EQ(err, kFlowIncompatibleMessage);
    }
    for (int64_t y = 0; y < 2; ++y)
      for (int64_t x = 0; x < 2; ++x) ASSERT_EQ(At(*level, x, y), 7.0f);
  }
}

// Every level is a band-pass: a constant picture leaves nothing on any level.
TEST(FlowPyramid, ConstantImageGivesZeroLevels) {
  // A low-pass whose weights add up to 1, at the borders too, returns a constant unchanged, so the
  // picture minus its low-pass is 0. Weights not renormalised at the edges would show up here as a
  // nonzero frame.
  for (int32_t proxy : {0, 1, 2}) {
    ImagePtr image = NewImage(96, 72, 4, kPLPixel8);
    for (int64_t y = 0; y < 72; ++y)
      for (int64_t x = 0; x < 96; ++x)
        for (int32_t c = 0; c < 4; ++c) At<uint8_t>(*image, x, y, c) = 180;
    PLOpticalFlowUChar flow;
    flow.init(1, 96, 72, proxy, 0, 0, 2);
    flow.buildImagePyramid(flow.greyA, image.get(), false, false, nullptr, false, false);
    for (int32_t i = 0; i < flow.levelCount; ++i) {
      const PLImage& level = *flow.greyA[i];
      for (int64_t y = 0; y < level.height; ++y)
        for (int64_t x = 0; x < level.width; ++x)
          ASSERT_NEAR(At(level, x, y), 0.0f, 1e-3) << "proxy " << proxy << " level " << i;
    }
  }
}

// The 5-tap binomial low-pass with weights renormalised where taps leave the image.
std::vector<double> LowPass(const std::vector<double>& g, int64_t w, int64_t h) {
  const double k[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  std::vector<double> t(g.size()), out(g.size());
  // The filter is separable: the first pass runs along x from g into t, the second along y from t
  // into out.
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<double>& in = pass == 0 ? g : t;
    std::vector<double>& res = pass == 0 ? t : out;
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        double sum = 0, weight = 0;
        for (int j = -2; j <= 2; ++j) {
          const int64_t sx = pass == 0 ? x + j : x, sy = pass == 0 ? y : y + j;
          // A tap outside adds neither value nor weight. In column 0 of a wide enough image the
          // taps 6, 4 and 1 remain and the sum is divided by 11/16. The centre tap is always
          // inside, so the divisor is never 0.
          if (sx < 0 || sx >= w || sy < 0 || sy >= h) continue;
          sum += k[j + 2] * in[static_cast<size_t>(sy * w + sx)];
          weight += k[j + 2];
        }
        res[static_cast<size_t>(y * w + x)] = sum / weight;
      }
  }
  return out;
}

// Corner-aligned bilinear resampling of g (w x h) to nw x nh.
std::vector<double> Resample(const std::vector<double>& g, int64_t w, int64_t h, int64_t nw,
                             int64_t nh) {
  std::vector<double> out(static_cast<size_t>(nw * nh));
  for (int64_t y = 0; y < nh; ++y)
    for (int64_t x = 0; x < nw; ++x) {
      // The first and last samples of both grids coincide, which is why the steps use w - 1 and nw
      // - 1. nw and nh must be at least 2, or this divides by zero.
      const double sx = x * double(w - 1) / double(nw - 1), sy = y * double(h - 1) / double(nh - 1);
      // Capped at w - 2 so that ix + 1 stays inside. Going from 37 to 18 columns, x = 17 gives sx
      // = 36, ix = 35 and fx = 1, which picks the last column exactly. It needs w and h of at
      // least 2.
      const int64_t ix = std::min<int64_t>(static_cast<int64_t>(sx), w - 2);
      const int64_t iy = std::min<int64_t>(static_cast<int64_t>(sy), h - 2);
      const double fx = sx - ix, fy = sy - iy;
      auto at = [&](int64_t a, int64_t b) { return g[static_cast<size_t>(b * w + a)]; };
      const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
      const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
      out[static_cast<size_t>(y * nw + x)] = top + (bottom - top) * fy;
    }
  return out;
}

// Level i holds G_i - L(G_i), with G_0 the grey picture and G_(i+1) = L(G_i) resampled.
TEST(FlowPyramid, LevelsMatchTheirDefinition) {
  // Odd sides, so that halving rounds down and the resampling factor is not exactly 2.
  const int64_t w = 37, h = 29;
  ImagePtr image = NewImage(w, h, 1, kPLPixel8);
  std::vector<double> g(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // Cut to a whole number before it goes into both the picture and g, so the two start from
      // identical values and only the arithmetic can differ.
      const uint8_t v = static_cast<uint8_t>(Texture(x * 1.7, y * 1.3));
      At<uint8_t>(*image, x, y) = v;
      g[static_cast<size_t>(y * w + x)] = v;
    }
  PLOpticalFlowUChar flow;
  flow.init(1, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0, 0, 2);
  // 37 x 29, 18 x 14, 9 x 7 and 4 x 3.
  ASSERT_EQ(flow.levelCount, 4);
  flow.buildImagePyramid(flow.greyB, image.get(), false, false, nullptr, false, false);
  int64_t lw = w, lh = h;
  for (int32_t i = 0; i < flow.levelCount; ++i) {
    // Computed afresh from the test's own g at each level, so an error the flow makes on one level
    // is not carried into the expected values of the next.
    const std::vector<double> low = LowPass(g, lw, lh);
    const PLImage& level = *flow.greyB[i];
    ASSERT_EQ(level.width, lw);
    for (int64_t y = 0; y < lh; ++y)
      for (int64_t x = 0; x < lw; ++x) {
        const size_t k = static_cast<size_t>(y * lw + x);
        ASSERT_NEAR(At(level, x, y), g[k] - low[k], 2e-3)
            << "level " << i << " at " << x << "," << y;
      }
    // After the last level, 4 x 3, plain halving would give a height of 1 and Resample would
    // divide by zero. The result of that final round is not used.
    const int64_t nw = std::max<int64_t>(2, lw / 2), nh = std::max<int64_t>(2, lh / 2);
    // The low-pass goes on to the next level, not the band-pass difference. lw and lh still
    // describe low here and may change only afterwards.
    g = Resample(low, lw, lh, nw, nh);
    lw = nw;
    lh = nh;
  }
}

// The bit pattern of v, for comparisons in which equal NaNs must match and -0 must not pass for 0.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// One band-pass step against its plain form (the level copied, the copy filtered in place, the
// difference taken pixel by pixel), to the bit: odd sizes, both edge modes, scratch and level in
// either row order, one, three and eight workers.
TEST(FlowPyramid, BandPassStepMatchesFilteredCopy) {
  const float inf = std::numeric_limits<float>::infinity();
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 5}, {5, 1}, {7, 3}, {37, 29}, {130, 67}})
    for (int32_t edge : {kPLEdgeBounded, kPLEdgeLatLong})
      for (int32_t order = 0; order < 4; ++order)
        for (int32_t threads : kSameBitsThreads) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << " edge " << edge << " order " << order
                                          << " threads " << threads);
          Processors guard(threads);
          auto value = [&](int64_t x, int64_t y) -> double {
            const uint32_t r = static_cast<uint32_t>((x * 131 + y * 71) * 2654435761u);
            // Infinity minus its own infinite low-pass is NaN, so the sizes that contain (2, 1)
            // also check how non-finite results come out.
            if (x == 2 && y == 1) return inf;
            // About one pixel in 32 is -0. The others add a hashed amount below 1, in steps of
            // 1/4096, to the smooth texture so that rounding differences have a chance to show.
            return (r >> 27) == 0 ? -0.0 : Texture(x * 1.3, y * 0.7) + (r >> 20) / 4096.0;
          };
          ImagePtr level = FloatImage(w, h, value, order & 1);
          ImagePtr scratch = FloatFill(w, h, 1, 7.0f);
          // Replaces the filled image, since FloatFill takes no row order.
          if (order & 2) scratch = NewImage(w, h, 1, kPLPixelFloat, 1);
          // Built from the same function as level, because the step under test changes level in
          // place.
          ImagePtr expectLevel = FloatImage(w, h, value, order & 1);
          ImagePtr expectLow = NewImage(w, h, 1, kPLPixelFloat, (order & 2) ? 1 : 0);
          ASSERT_EQ(PLImage::CopyCPU(expectLow.get(), expectLevel.get()), 0);
          PLBinomialFilter5(expectLow.get(), edge);
          // The subtraction needs the finished low-pass and the unfiltered level, so the filter
          // works on expectLow and leaves expectLevel alone until here.
          for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x)
              At(*expectLevel, x, y) = At(*expectLevel, x, y) - At(*expectLow, x, y);
          // One call has two results to check: scratch receives the low-pass and level is reduced
          // by it.
          PLSubSampleFilterAndDecrement(scratch.get(), level.get(), edge);
          for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
              ASSERT_EQ(Bits(At(*scratch, x, y)), Bits(At(*expectLow, x, y))) << x << "," << y;
              ASSERT_EQ(Bits(At(*level, x, y)), Bits(At(*expectLevel, x, y))) << x << "," << y;
            }
        }
}

// Mask values from 243 (0.95 of 255) take part; coarser levels hold only 0 and 1.
TEST(FlowPyramid, MaskThresholdAndLevels) {
  const int64_t w = 24, h = 16;
  ImagePtr mask = NewImage(w, h, 1, kPLPixel8, 1);
  // The values sit on both sides of the limit: 0.95 * 255 is 242.25, so 242 is off and 243 is on.
  // The step at column 12 halves the width, so coarser levels keep an off side and an on side.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<uint8_t>(*mask, x, y) = x < 12 ? 242 : (x < 20 ? 243 : 255);
  PLOpticalFlowUChar flow;
  flow.init(1, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0, 1, 2);
  flow.buildMaskPyramid(flow.maskA, mask.get(), false);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) ASSERT_EQ(At(*flow.maskA[0], x, y), x < 12 ? 0.0f : 1.0f);
  for (int32_t i = 1; i < flow.levelCount; ++i) {
    const PLImage& level = *flow.maskA[i];
    // Checking that each value is 0 or 1 would also pass for a level that is all one value; these
    // flags require both to occur.
    bool sawZero = false, sawOne = false;
    for (int64_t y = 0; y < level.height; ++y)
      for (int64_t x = 0; x < level.width; ++x) {
        const float v = At(level, x, y);
        ASSERT_TRUE(v == 0.0f || v == 1.0f);
        (v == 0.0f ? sawZero : sawOne) = true;
      }
    EXPECT_TRUE(sawZero && sawOne);
  }
  // At proxy 1 the threshold is applied before and after halving.
  PLOpticalFlowUChar half;
  // Level 0 is now 12 x 8, made by halving the mask rather than by copying it.
  half.init(1, static_cast<int32_t>(w), static_cast<int32_t>(h), 1, 0, 1, 2);
  half.buildMaskPyramid(half.maskB, mask.get(), false);
  const PLImage& level0 = *half.maskB[0];
  for (int64_t y = 0; y < level0.height; ++y) {
    // Only the outer columns are checked. They lie well away from the step in the middle, so the
    // values expected there do not depend on how the filter spreads it.
    EXPECT_EQ(At(level0, 0, y), 0.0f);
    EXPECT_EQ(At(level0, level0.width - 1, y), 1.0f);
  }
}

} // namespace
