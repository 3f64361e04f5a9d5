// The working images the colour effects take from their render's working memory: reused for a
// frame of the same layout with a fresh header, and invisible in the renders' pixels across
// purges and changes of size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "colorbasic_support.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"
#include "ofxsrc/Vantrel/Common/WorkingImages.h"
#include "testsupport/host_images.h"
#include "testsupport/working_memory_renders.h"

namespace {

using vantrel::WorkingImage;
using vantrel::WorkingImagePool;

// Counts the library's live blocks while installed.
struct CountingAllocator {
  std::atomic<int64_t> live{0};
  static void* Allocate(void* self, uint32_t size) {
    static_cast<CountingAllocator*>(self)->live++;
    return std::malloc(size);
  }
  static void Free(void* self, void* pointer) {
    static_cast<CountingAllocator*>(self)->live--;
    std::free(pointer);
  }
  CountingAllocator() { QVMemSetHooks(this, &Allocate, &Free); }
  ~CountingAllocator() { QVMemSetHooks(nullptr, nullptr, nullptr); }
};

TEST(WorkingImages, ReusedForTheSameLayoutWithAFreshHeader) {
  CountingAllocator blocks;
  WorkingImagePool pool;
  uint8_t* first = nullptr;
  {
    // Whatever their size: the effects take small images from the pool too.
    WorkingImage a = vantrel::TakeWorkingImage(pool, 64, 32, 4, kPLPixelFloat);
    WorkingImage mask = vantrel::TakeWorkingImage(pool, 64, 32, 1, kPLPixel8);
    ASSERT_TRUE(a && mask);
    EXPECT_EQ(a->width, 64);
    EXPECT_EQ(a->height, 32);
    EXPECT_EQ(a->rowBytes, 64 * 16);
    first = a->pixels;
  }
  EXPECT_EQ(pool.BytesOut(), 0u);
  const uint64_t held = pool.HeldBytes();
  {
    // The same layout: the kept memory. Two at once: a second one, from the rest of the
    // memory's huge page.
    WorkingImage a = vantrel::TakeWorkingImage(pool, 64, 32, 4, kPLPixelFloat);
    EXPECT_EQ(a->pixels, first);
    WorkingImage b = vantrel::TakeWorkingImage(pool, 64, 32, 4, kPLPixelFloat);
    constexpr int64_t kBytes = 64 * 32 * 16;
    EXPECT_TRUE(b->pixels >= first + kBytes || b->pixels + kBytes <= first);
    // A fresh header: nothing a previous render set on the image stays.
    EXPECT_EQ(a->alphaState, 3);
    EXPECT_EQ(a->status, 0);
    EXPECT_EQ(a->ownsPixels, kPLPixelsWorking);
  }
  EXPECT_EQ(pool.HeldBytes(), held);
  pool.Purge();
  EXPECT_EQ(pool.Chunks(), 0u);
  EXPECT_EQ(blocks.live.load(), 0);
}

TEST(WorkingImages, BadLayoutsAreRefused) {
  WorkingImagePool pool;
  for (auto [w, h, c, t] : {std::tuple{-1, 4, 4, 3}, {4, 4, 0, 3}, {4, 4, 5, 3}, {4, 4, 4, 7}}) {
    try {
      vantrel::TakeWorkingImage(pool, w, h, c, t);
      ADD_FAILURE() << w << " " << h << " " << c << " " << t;
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrInvalid);
    }
  }
}

// Renders after a purge, and renders of another size in between, give what a
// fresh instance gives: kept memory never shows in a result. Purging answers
// the host's default.
TEST(WorkingImages, RendersAcrossPurgesAndSizeChangesMatchAFreshInstance) {
  const auto scene = [](int shift) {
    return [shift](int x, int y) {
      const float a = (x + y) % 7 == 0 ? 0.0f : (x % 5 == 0 ? 0.5f : 1.0f);
      return vtest::Pixel{a * (0.2f + 0.01f * ((x + shift) % 50)), a * (0.3f + 0.005f * y),
                          a * 0.4f, a};
    };
  };
  for (int method : {1, 2, 3}) {
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
      SCOPED_TRACE(std::to_string(method) + " " + depth);
      auto render = [&](colorbasic_test::Effect& e, int w, int h) {
        e.param("transferMethod")->setValue(standin::ParamValue{{double(method)}, {}});
        e.instance->clip("Source")->connect(vtest::MakeImage(w, h, scene(0), depth));
        e.instance->clip("Reference")->connect(vtest::MakeImage(w, h, scene(9), depth));
        e.instance->setOutput(standin::ImageBuffer::Create(w, h, depth, kOfxImageComponentRGBA));
        EXPECT_EQ(e.instance->render(0.0), kOfxStatOK);
        auto out = e.instance->output();
        return std::vector<uint8_t>(static_cast<uint8_t*>(out->data),
                                    static_cast<uint8_t*>(out->data) +
                                        size_t(out->rowBytes) * out->height);
      };
      std::vector<uint8_t> expected;
      {
        colorbasic_test::Effect fresh;
        ASSERT_TRUE(fresh.ok());
        expected = render(fresh, 40, 30);
      }
      colorbasic_test::Effect reused;
      ASSERT_TRUE(reused.ok());
      render(reused, 40, 30);
      EXPECT_EQ(render(reused, 40, 30), expected);
      render(reused, 24, 50);
      EXPECT_EQ(render(reused, 40, 30), expected);
      EXPECT_EQ(reused.instance->purgeCaches(), kOfxStatReplyDefault);
      EXPECT_EQ(render(reused, 40, 30), expected);
      EXPECT_EQ(reused.host.liveImages(), 0);
    }
  }
}

// Every transfer method, frame after frame of one size through one instance: the working memory
// of the first frame serves the next ones, and each frame's bits are a fresh instance's.
TEST(WorkingImages, FramesOfOneSizeReuseTheWorkingMemory) {
  std::vector<vtest::ReuseCase> cases;
  for (int method = 1; method <= 4; ++method)
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
      cases.push_back({"method " + std::to_string(method),
                       {{"gammaSpace", 0}, {"transferMethod", method}},
                       depth});
  vtest::ExpectRendersReuseWorkingMemory(
      {VANTREL_COLORBASIC_BUNDLE, standin::HostProfile::Unknown(), "Source", "Reference"}, cases,
      512, 384);
}

// Ten instances matching by Histogram 2 in L*a*b* in turn hold what one holds, and instances
// rendering at once keep to their own memory; every output is a fresh instance's.
TEST(WorkingImages, InstancesShareTheWorkingMemoryOfTheirRenders) {
  std::vector<vtest::ReuseCase> cases;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat})
    cases.push_back({"histogram 2 L*a*b*",
                     {{"gammaSpace", 0}, {"transferMethod", 4}, {"colorSpace", 1}},
                     depth});
  vtest::ExpectInstancesShareWorkingMemory(
      {VANTREL_COLORBASIC_BUNDLE, standin::HostProfile::Unknown(), "Source", "Reference"}, cases,
      512, 384);
}

} // namespace
