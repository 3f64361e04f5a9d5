#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "image/OpenCL/DeviceManager.h"
#include "image/core/LirpedTable.h"
#include "image/core/PLImage.h"
#include "testsupport/images.h"

namespace {

// Counts the allocator hooks' calls and the live bytes they hand out.
struct HookCounter {
  static inline int allocs = 0, frees = 0;
  static inline uint32_t lastSize = 0;
  static inline bool failNext = false;
  static void* Alloc(void* ctx, uint32_t size) {
    EXPECT_EQ(ctx, &allocs);
    if (failNext) {
      failNext = false;
      return nullptr;
    }
    ++allocs;
    lastSize = size;
    return std::malloc(size ? size : 1);
  }
  static void Free(void* ctx, void* p) {
    EXPECT_EQ(ctx, &allocs);
    ++frees;
    std::free(p);
  }
  HookCounter() {
    allocs = frees = 0;
    QVMemInstallHooks(&allocs, &Alloc, &Free);
  }
  ~HookCounter() { QVMemInstallHooks(nullptr, nullptr, nullptr); }
};

TEST(Allocator, HooksCountAndFailures) {
  {
    HookCounter hooks;
    void* p = QVMemAlloc(100);
    EXPECT_EQ(HookCounter::lastSize, 100u);
    QVMemFree(p);
    QVMemFree(nullptr); // calls no hook
    EXPECT_EQ(HookCounter::allocs, 1);
    EXPECT_EQ(HookCounter::frees, 1);

    HookCounter::failNext = true;
    try {
      QVMemAlloc(8);
      FAIL();
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrMemory);
    }
    HookCounter::failNext = true;
    EXPECT_EQ(QVMemTryAlloc(8), nullptr);

    // A QVMem object's new and delete go through the hooks once each, with the object's size.
    auto* progressLike = new PLImage();
    EXPECT_EQ(HookCounter::lastSize, sizeof(PLImage));
    delete progressLike;
    EXPECT_EQ(HookCounter::allocs, 2);
    EXPECT_EQ(HookCounter::frees, 2);

    // Requests beyond the hooks' 32-bit byte count are refused, never truncated.
    EXPECT_THROW(QVMemAlloc(uint64_t(1) << 32), PLErr);
    EXPECT_EQ(HookCounter::allocs, 2);
  }
  // Standard allocator again.
  void* p = QVMemAlloc(16);
  QVMemFree(p);
  EXPECT_EQ(HookCounter::allocs, 2);
}

TEST(Allocator, ReallocKeepsContents) {
  auto* a = static_cast<uint8_t*>(QVMemRealloc(nullptr, 16, 0));
  for (int i = 0; i < 16; ++i) a[i] = uint8_t(i);
  auto* b = static_cast<uint8_t*>(QVMemRealloc(a, 32, 16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], i);
  auto* c = static_cast<uint8_t*>(QVMemRealloc(b, 4, 32));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], i);
  EXPECT_EQ(QVTryRealloc(c, uint64_t(1) << 33, 4), nullptr); // old block still valid
  EXPECT_EQ(c[3], 3);
  QVMemFree(c);
}

TEST(PLImageType, DerivedFieldsPerPixelType) {
  struct Case {
    int32_t type, channels;
    int32_t bpc;
    float max;
  } cases[] = {{0, 1, 1, 255.0f}, {1, 3, 2, 65535.0f}, {2, 4, 4, 1.0f}, {3, 2, 2, 1.0f}};
  for (const Case& c : cases) {
    for (int32_t bu : {0, 1}) {
      PLImage img(7, 5, c.channels, c.type, bu);
      EXPECT_EQ(img.status, 0);
      EXPECT_EQ(img.bytesPerChannel, c.bpc);
      EXPECT_EQ(img.bytesPerPixel, c.bpc * c.channels);
      EXPECT_EQ(img.rowBytes, 7 * c.bpc * c.channels);
      EXPECT_EQ(img.maxValue, c.max);
      EXPECT_EQ(img.ownsPixels, 1);
      EXPECT_NE(img.pixels, nullptr);
      EXPECT_EQ(img.alphaState, 3);
      EXPECT_EQ(img.lastRow, 4);
      EXPECT_EQ(img.lastColumn, 6);
      EXPECT_EQ(img.rowStep, bu ? -img.rowBytes : img.rowBytes);
      EXPECT_EQ(img.cpuCurrent, 1);
      EXPECT_EQ(img.clImage, nullptr);
    }
  }
  PLImage empty;
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.pixels, nullptr);
  EXPECT_EQ(empty.ownsPixels, 0);
}

TEST(PLImageType, ThrowFlagKeepsFailureInStatus) {
  // 70000 x 70000 x 4 bytes exceeds what one allocation may hold.
  PLImage img(0, 70000, 70000, 4, kPLPixel8, 0);
  EXPECT_EQ(img.status, kPLErrMemory);
  EXPECT_EQ(img.pixels, nullptr);
  EXPECT_EQ(img.ownsPixels, 0);
  try {
    img.ThrowIfFailed();
    FAIL();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrMemory);
  }
  EXPECT_THROW(PLImage(70000, 70000, 4, kPLPixelFloat, 0), PLErr);
  // A row that does not fit the 32-bit row byte count is refused as well.
  EXPECT_THROW(PLImage(int64_t(1) << 30, 1, 4, kPLPixelFloat, 0), PLErr);
  // Unknown layouts fail instead of indexing past the type tables.
  PLImage bad(0, 4, 4, 4, 9, 0);
  EXPECT_EQ(bad.status, kPLErrInvalid);
  PLImage badChannels(0, 4, 4, 5, 0, 0);
  EXPECT_EQ(badChannels.status, kPLErrInvalid);
}

TEST(PLImageType, WrapNeverOwnsAndNullDataGivesEmptyImage) {
  HookCounter hooks;
  std::vector<uint8_t> mem(4 * 3 * 4);
  {
    PLImage wrapped(mem.data(), 4, 3, 4, kPLPixel8, 0);
    EXPECT_EQ(wrapped.ownsPixels, 0);
    EXPECT_EQ(wrapped.rowBytes, 16);
    EXPECT_EQ(wrapped.pixels, mem.data());
  }
  EXPECT_EQ(HookCounter::allocs, 0); // neither the wrap nor its release touched the allocator
  EXPECT_EQ(HookCounter::frees, 0);
  {
    PLImage owned(4, 3, 4, kPLPixel8, 0);
    EXPECT_EQ(HookCounter::allocs, 1);
    EXPECT_EQ(HookCounter::lastSize, 48u);
  }
  EXPECT_EQ(HookCounter::frees, 1);

  PLImage nothing(static_cast<void*>(nullptr), 4, 3, 4, kPLPixel8, 0);
  EXPECT_EQ(nothing.width, 0);
  EXPECT_EQ(nothing.height, 0);
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.pixels, nullptr);
  PLImage nothing2(static_cast<void*>(nullptr), 4, 3, 64, 4, kPLPixel8, 0);
  EXPECT_EQ(nothing2.width, 0);
  // Row bytes shorter than a row are refused.
  EXPECT_THROW(PLImage(mem.data(), 4, 3, 8, 4, kPLPixel8, 0), PLErr);
}

TEST(PLImageType, BottomUpAndNegativeRowBytesAddressing) {
  for (int32_t channels : {1, 4}) {
    const int64_t w = 3, h = 4;
    const int32_t rb = 3 * channels + 5; // padded rows
    std::vector<uint8_t> mem(rb * h);
    PLImage topDown(mem.data(), w, h, rb, channels, kPLPixel8, 0);
    PLImage bottomUp(mem.data(), w, h, rb, channels, kPLPixel8, 1);
    for (int64_t y = 0; y < h; ++y) {
      EXPECT_EQ(topDown.PixelAddress(1, y), mem.data() + y * rb + channels);
      EXPECT_EQ(bottomUp.PixelAddress(1, y), mem.data() + (h - 1 - y) * rb + channels);
      EXPECT_EQ(topDown.PixelAddress(0, y) + topDown.rowStep,
                y + 1 < h ? topDown.PixelAddress(0, y + 1) : topDown.PixelAddress(0, y) + rb);
    }
    // Negative row bytes: the caller's row y starts at data + y * (-rb); the image keeps that.
    uint8_t* callerRow0 = mem.data() + (h - 1) * rb;
    for (int32_t bu : {0, 1}) {
      PLImage neg(callerRow0, w, h, -rb, channels, kPLPixel8, bu);
      EXPECT_EQ(neg.rowBytes, rb);
      EXPECT_EQ(neg.bottomUp, bu ? 0 : 1);
      EXPECT_EQ(neg.channels, channels);
      EXPECT_EQ(neg.pixels, mem.data());
      for (int64_t y = 0; y < h; ++y) {
        uint8_t* expected = bu ? callerRow0 - (h - 1 - y) * rb : callerRow0 - y * rb;
        EXPECT_EQ(neg.PixelAddress(0, y), expected);
      }
    }
  }
}

TEST(PLImageType, SetDataFreesOwnedMemoryOnly) {
  HookCounter hooks;
  std::vector<float> mem(2 * 2 * 4);
  PLImage img(8, 8, 4, kPLPixelFloat, 0);
  EXPECT_EQ(HookCounter::allocs, 1);
  EXPECT_EQ(img.SetData(mem.data(), 2, 2, 32, 4, kPLPixelFloat, 1), 0);
  EXPECT_EQ(HookCounter::frees, 1);
  EXPECT_EQ(img.ownsPixels, 0);
  EXPECT_EQ(img.bottomUp, 1);
  EXPECT_EQ(img.alphaState, 3);
  img.SetData(mem.data(), 2, 2, 32, 4, kPLPixelFloat, 0);
  EXPECT_EQ(HookCounter::frees, 1);

  std::vector<uint16_t> plane(6 * 5);
  EXPECT_EQ(img.WrapSingleChannel(plane.data(), 6, 5, 12, 0, kPLPixel16), 0);
  EXPECT_EQ(img.channels, 1);
  EXPECT_EQ(img.pixelType, kPLPixel16);
  EXPECT_EQ(img.maxValue, 65535.0f);
  EXPECT_THROW(img.WrapSingleChannel(plane.data(), 6, 5, 12, 0, kPLPixelHalf), PLErr);
}

// Null memory with rows at decreasing addresses stays null: no pointer re-based from null that
// the operations' missing-pixel test could not see.
TEST(PLImageType, NullMemoryWithNegativeRowBytesStaysNull) {
  PLImage img(4, 4, 4, kPLPixel8, 0);
  EXPECT_EQ(img.SetData(nullptr, 4, 4, -16, 4, kPLPixel8, 0), 0);
  EXPECT_EQ(img.pixels, nullptr);
  EXPECT_TRUE(img.MissingPixels());
  EXPECT_EQ(vtest::Code([&] { img.ZeroImage(); }), kPLErrInvalid);
  EXPECT_EQ(img.WrapSingleChannel(nullptr, 6, 5, -24, 1, kPLPixel16), 0);
  EXPECT_EQ(img.pixels, nullptr);
  EXPECT_EQ(vtest::Code([&] { img.Invert1Channel(); }), kPLErrInvalid);
}

TEST(PLImageType, NoDeviceKeepsEveryImageOnTheCPU) {
  PLImage img(4, 4, 4, kPLPixel8, 0);
  EXPECT_EQ(img.GetCLImage(true, true), nullptr);
  EXPECT_EQ(img.GetCLOutImage(), nullptr);
  EXPECT_EQ(img.cpuCurrent, 1);
  EXPECT_FALSE(img.CPUAccessStale());
  img.MoveToCPU(true);
  img.SyncToCPU();
  EXPECT_EQ(img.cpuCurrent, 1);
  // A read-back with neither an OpenCL image nor a buffer leaves the image as it was.
  testing::internal::CaptureStdout();
  img.ReadBackFromCL();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PLIMAGE Error:Read out of NULL OCL Buffer.\n");
  // Stale CPU memory warns on access and proceeds.
  img.cpuCurrent = 0;
  testing::internal::CaptureStdout();
  uint8_t* p = img.PixelAddress(1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kPLCPUAccessWarning);
  EXPECT_EQ(p, img.pixels + img.rowBytes + 4);
  img.cpuCurrent = 1;
  // A GL texture cannot be wrapped without a device: the image is empty with the failure kept.
  PLImage tex(0, 5u, 0x0DE1u, 0);
  EXPECT_NE(tex.status, 0);
  EXPECT_EQ(tex.width, 0);
  EXPECT_EQ(tex.clImage, nullptr);
}

TEST(DeviceBinding, NoDeviceFromAnyThreadAndTableRules) {
  EXPECT_EQ(DeviceManager::CurrentDevice(), nullptr);
  EXPECT_EQ(DeviceManager::CurrentDeviceIndex(), -1);
  EXPECT_FALSE(OCLDeviceReady());
  std::vector<std::thread> threads;
  std::atomic<int> devices{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { devices += DeviceManager::CurrentDevice() != nullptr; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(devices.load(), 0);

  auto owner = std::make_unique<DeviceManager>(); // 260 devices: too large for a test's stack
  DeviceManager& manager = *owner;
  manager.Reset();
  manager.Reset();
  SetThreadDevice(&manager, nullptr);
  SetThreadDevice(&manager, nullptr); // the same thread reuses its entry
  int used = 0;
  for (int i = 0; i < kDeviceThreadSlots; ++i) used += manager.threadIds[i] != 0;
  EXPECT_EQ(used, 1);
  EXPECT_EQ(manager.perThreadMode, 1);
  threads.clear();
  for (int i = 0; i < 256; ++i) threads.emplace_back([&] { SetThreadDevice(&manager, nullptr); });
  for (auto& t : threads) t.join();
  used = 0;
  for (int i = 0; i < kDeviceThreadSlots; ++i) used += manager.threadIds[i] != 0;
  EXPECT_EQ(used, kDeviceThreadSlots); // the 257th thread found no entry and stored nothing
}

TEST(LookupTables, GammaAndBSplineSamples) {
  EXPECT_EQ(gGammaTable.samples[0], 0.0f);
  EXPECT_FLOAT_EQ(gGammaTable.samples[255], 255.0f);
  EXPECT_NEAR(gGammaTable.samples[16], 127.62f, 0.01f);
  EXPECT_EQ(gGammaTable.samples[16], 255.0f * std::pow(16.0f / 255.0f, 0.25f));
  EXPECT_FLOAT_EQ(gBSplineTable.samples[0], 2.0f / 3.0f);
  EXPECT_EQ(gBSplineTable.samples[299], 0.0f);
  EXPECT_EQ(gGammaTable.Evaluate(0.0f), gGammaTable.samples[0]);
  EXPECT_FLOAT_EQ(gGammaTable.Evaluate(16.5f),
                  0.5f * (gGammaTable.samples[16] + gGammaTable.samples[17]));
  EXPECT_EQ(gGammaTable.Evaluate(255.0f), gGammaTable.samples[255]);
  // Outside [lo, hi] the index is clamped to the table.
  EXPECT_EQ(gGammaTable.Evaluate(-10.0f), gGammaTable.samples[0]);
  EXPECT_EQ(gGammaTable.Evaluate(1e9f), gGammaTable.samples[255]);
  // A table with its own storage frees it.
  HookCounter hooks;
  {
    LirpedTable own(
        11, 0.0f, 1.0f, [](float x) { return 2.0f * x; }, nullptr);
    EXPECT_EQ(own.ownsSamples, 1);
    EXPECT_FLOAT_EQ(own.Evaluate(0.55f), 1.1f);
  }
  EXPECT_EQ(HookCounter::allocs, 1);
  EXPECT_EQ(HookCounter::frees, 1);
}

} // namespace

#include "image/core/Dispatch.h"

namespace {
TEST(Dispatch, NoDeviceRunsTheCPUVariantForEveryMode) {
  for (int32_t mode : {0, 1, 2, 5, -1}) {
    EXPECT_EQ(OCLDispatch(mode), OCLPath::CPU) << mode;
    EXPECT_FALSE(OCLDispatchShort(mode)) << mode;
  }
}
} // namespace
