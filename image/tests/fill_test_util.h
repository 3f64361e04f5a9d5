#pragma once
// Helpers of the mip-map and fill tests: images of random values, masks, progress recording and
// a device bound for one scope.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/core/Progress.h"
#include "pixel_test_util.h"
#include "image/tests/support/image_test_util.h"

namespace filltest {

using imgtest::Code;
using namespace pixtest;

struct Rng {
  uint32_t s;
  explicit Rng(uint32_t seed) : s(seed * 2654435761u + 1u) {}
  uint32_t Next() {
    s = s * 214013u + 2531011u;
    return (s >> 16) & 0x7fff;
  }
  float Unit() { return static_cast<float>(Next()) / 32767.0f; }
};

// Values over the type's range (floats in [lo, hi]).
inline std::unique_ptr<PLImage> RandomImage(int64_t w, int64_t h, int32_t c, int32_t type,
                                            uint32_t seed, float lo = 0.0f, float hi = 1.0f,
                                            int32_t bottomUp = 0) {
  auto img = NewImage(w, h, c, type, bottomUp);
  Rng r(seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t k = 0; k < c; ++k) {
        if (type == kPLPixel8)
          At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(r.Next());
        else if (type == kPLPixel16)
          At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(r.Next() * 2 + (r.Next() & 1));
        else
          At<float>(*img, x, y, k) = lo + (hi - lo) * r.Unit();
      }
  return img;
}

// A one-channel 8-bit mask holding `on` where pick(x, y) is true, else 0.
template <class Pick>
std::unique_ptr<PLImage> MaskOf(int64_t w, int64_t h, Pick pick, uint8_t on = 255) {
  auto m = NewImage(w, h, 1, kPLPixel8);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<uint8_t>(*m, x, y, 0) = pick(x, y) ? on : 0;
  return m;
}

// A progress object that keeps every value reported to it.
struct Recorder : QVIdleAndProgressClass {
  std::vector<float> values;
  void SetProgress(float p) override {
    values.push_back(p);
    QVIdleAndProgressClass::SetProgress(p);
  }
};

// A stand-in device bound to the calling thread for one scope, with mode values set and restored.
struct BoundDevice {
  ComputeDevice device;
  std::vector<std::pair<int32_t*, int32_t>> saved;
  BoundDevice() { SetThreadDevice(gDeviceManager, &device); }
  void Mode(int32_t* mode, int32_t value) {
    saved.emplace_back(mode, *mode);
    *mode = value;
  }
  ~BoundDevice() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) *it->first = it->second;
    gDeviceManager->Reset();
  }
};

} // namespace filltest
