#pragma once
// Process-wide settings held for one scope and restored after it, and a progress object that
// keeps what reaches it.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/core/Progress.h"
#include "image/core/SimdLevel.h"
#include "image/core/ThreadPool.h"

namespace vtest {

// The worker pool's processor count, set for the life of the guard (1 or several workers for
// thread-count invariance checks); the count before it comes back afterwards.
class Processors {
public:
  explicit Processors(int32_t n) : previous_(ProcessorCount()) { SetProcessorCount(n); }
  ~Processors() { SetProcessorCount(previous_); }
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;

private:
  int32_t previous_;
};

// Runs body with the pool sized for n processors.
template <class F> void WithProcessors(int32_t n, F&& body) {
  Processors guard(n);
  body();
}

// The level to hold a family at in a test that compares two of its forms: its baseline kernels
// (or its plain road) when the flag is set, its widest otherwise.
inline int32_t BaselineIf(bool baseline) { return baseline ? kPLSimdBaseline : kPLSimdAVX512; }
inline int32_t PlainRoadIf(bool plain) { return plain ? kPLSimdPlainRoad : kPLSimdAVX512; }

// Runs check once at every instruction-set level the processor runs, with the family held at it;
// the level held before comes back afterwards, whatever check does.
template <class Check> void AtEveryKernelLevel(PLKernelFamily family, Check check) {
  for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level) {
    SCOPED_TRACE(testing::Message() << "kernel level " << level);
    PLScopedKernelLevel held(family, level);
    check();
  }
}

// A stand-in device (no runtime behind it) bound to the calling thread for one scope, with
// operation mode values set through it and restored afterwards.
struct BoundDevice {
  ComputeDevice device;
  std::vector<std::pair<int32_t*, int32_t>> saved;
  BoundDevice() { SetThreadDevice(gDeviceManager, &device); }
  BoundDevice(const BoundDevice&) = delete;
  BoundDevice& operator=(const BoundDevice&) = delete;
  void Mode(int32_t* mode, int32_t value) {
    saved.emplace_back(mode, *mode);
    *mode = value;
  }
  ~BoundDevice() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) *it->first = it->second;
    gDeviceManager->Reset();
  }
};

// A progress object that keeps every value reported to it; with abortAfter above 0 it raises
// its own abort flag once that many reports have arrived.
struct ProgressRecorder : QVIdleAndProgressClass {
  explicit ProgressRecorder(int abortAfter = 0) : remaining(abortAfter) {}
  void SetProgress(float p) override {
    values.push_back(p);
    if (remaining > 0 && --remaining == 0) SetAbort(true);
    QVIdleAndProgressClass::SetProgress(p);
  }
  int remaining;
  std::vector<float> values;
};

} // namespace vtest
