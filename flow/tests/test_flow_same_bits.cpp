// The flow's results pinned to the bit, at one, three and eight workers: every level of both
// grey pyramids and of the solved displacement, for 8-bit, 16-bit and float pictures at full,
// half, quarter and eighth resolution, and the entry with masks. A changed hash is a changed
// result.
#include <gtest/gtest.h>

#include <memory>

#include "flow/OpticalFlow.h"
#include "testsupport/guards.h"
#include "testsupport/same_bits.h"

namespace {

struct FlowCase {
  int32_t type, proxy;
  uint64_t greyA, greyB, displacement; // one hash over every level of each
};

TEST(FlowSameBits, EveryLevelOfThePyramidsAndTheSolution) {
  const FlowCase cases[] = {
      {kPLPixel8, 0, 0xba6059bbdd279ef2ull, 0xa45fad90be4a2605ull, 0x124bb262056b1762ull},
      {kPLPixelFloat, 0, 0xf29c9505ff3cea69ull, 0x0970b481ee0467d9ull, 0x2c396c50b9a34e57ull},
      {kPLPixel8, 1, 0x55036ace7153d88eull, 0x02b4a2c5e25640feull, 0x97e9f767177b5913ull},
      // The proxy levels through the streamed first halving, pinned before it streamed.
      {kPLPixelFloat, 1, 0x35969fe5f1857633ull, 0x2de277815131d527ull, 0xf0d894b86470f15aull},
      {kPLPixelFloat, 2, 0xa009d473d3b43128ull, 0x5065d35418ffe335ull, 0x1661d547c2cd3f8dull},
      {kPLPixel16, 3, 0x6f54c9e9b41c7da2ull, 0xfae50721feaeef88ull, 0x77803aae0cc9f106ull},
      {kPLPixel8, 2, 0xb625657cf25a0460ull, 0x3b372e877770b42aull, 0xf803534b2185aa65ull},
  };
  for (const FlowCase& c : cases) {
    auto a = vtest::TexturedPicture(243, 171, c.type, 11u);
    auto b = vtest::TexturedPicture(243, 171, c.type, 12u, 1.6, -0.8);
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      PLOpticalFlowUChar flow;
      flow.init(1, 243, 171, c.proxy, 0, 0, 2);
      flow.computeFlow(nullptr, a.get(), b.get(), false, nullptr, false, false, false, false);
      vtest::Fnv64 ga, gb, d;
      for (int32_t i = 0; i < flow.levelCount; ++i) {
        ga.Image(*flow.greyA[i]);
        gb.Image(*flow.greyB[i]);
        d.Image(*flow.displacement[i]);
      }
      const std::string where = "type " + std::to_string(c.type) + " proxy " +
                                std::to_string(c.proxy) + " threads " + std::to_string(threads);
      EXPECT_EQ(vtest::Hex(ga.h), vtest::Hex(c.greyA)) << where;
      EXPECT_EQ(vtest::Hex(gb.h), vtest::Hex(c.greyB)) << where;
      EXPECT_EQ(vtest::Hex(d.h), vtest::Hex(c.displacement)) << where;
    }
  }
}

TEST(FlowSameBits, TheEntryWithMasks) {
  auto a = vtest::TexturedPicture(200, 150, kPLPixel8, 21u);
  auto b = vtest::TexturedPicture(200, 150, kPLPixel8, 22u, -1.2, 0.7);
  auto maskA = vtest::MaskOf(200, 150, [](int64_t x, int64_t y) {
    return (x - 90) * (x - 90) + (y - 60) * (y - 60) > 900;
  });
  auto maskB = vtest::MaskOf(200, 150, [](int64_t x, int64_t) { return x < 170; });
  for (int32_t threads : vtest::kSameBitsThreads) {
    vtest::Processors guard(threads);
    PLImage flow(200, 150, 2, kPLPixelFloat, 0);
    ASSERT_EQ(QVOpticalFlow(&flow, a.get(), b.get(), 0, nullptr, maskA.get(), maskB.get(), 1.0f),
              0);
    vtest::Fnv64 h;
    h.Image(flow);
    EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0x46baaff315ced339ull)) << "threads " << threads;
  }
}

} // namespace
