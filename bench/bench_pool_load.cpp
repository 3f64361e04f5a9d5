// The flow and a blur on a busy machine, as a host's machine is: a background busy loop of its
// own on every processor while our side runs on 4 and on 8 threads. The summary line of each
// operation is its time on 8 threads over its time on 4 (below 1: the extra threads help): a
// pool thread that the system leaves waiting must not hold up the threads that do run.
//
// Each case reports its time on 8 threads; its counter "x_4T" is that over the time on 4.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "flow/OpticalFlow.h"
#include "image/core/ClaimedBands.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/GaussianBlur.h"

namespace {

using namespace benchutil;
using Clock = std::chrono::steady_clock;

// One busy thread per processor from construction to destruction, each stopping by itself after
// a minute at most, so that a benchmark that dies cannot leave the machine loaded.
class BackgroundLoad {
public:
  BackgroundLoad() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this, deadline] {
        uint64_t x = 88172645463325252ull;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) { // xorshift: work the optimiser cannot drop
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
          }
          benchmark::DoNotOptimize(x);
          if (Clock::now() > deadline) break;
        }
      });
  }
  ~BackgroundLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string Key(const char* what, const Frame& frame) {
  return std::string(what) + " " + frame.label + " busy machine, 8T";
}

// Times op on 8 threads beside op on 4, in turn, under the background load.
template <class Op> void UnderLoad(benchmark::State& state, const std::string& key, Op op) {
  {
    BackgroundLoad load;
    CompareInTurn(
        state, key,
        [&] {
          SetProcessorCount(8);
          op();
        },
        [&] {
          SetProcessorCount(4);
          op();
        },
        "4T");
  }
  SetProcessorCount(0);
}

void BM_FlowUnderLoad(benchmark::State& state, const Frame& frame) {
  PLImage a(frame.width, frame.height, 4, kPLPixel8, 0),
      b(frame.width, frame.height, 4, kPLPixel8, 0);
  FillTexture(a, 1);
  FillTexture(b, 2);
  PLImage flow(frame.width, frame.height, 2, kPLPixelFloat, 0);
  int32_t code = 0;
  UnderLoad(state, Key("flow u8", frame),
            [&] { code |= QVOpticalFlow(&flow, &a, &b, 0, nullptr, nullptr, nullptr, 1.0f); });
  if (code != 0) state.SkipWithError("flow failed");
}

void BM_BlurUnderLoad(benchmark::State& state, const Frame& frame) {
  PLImage image(frame.width, frame.height, 4, kPLPixelFloat, 0);
  FillTexture(image, 3);
  UnderLoad(state, Key("blur f32 r7", frame), [&] {
    PLBlur(&image, 7.0f, kBlurBoth);
    benchmark::ClobberMemory();
  });
}

// A memory-bound per-pixel pass on 8 threads under the load: in bands claimed by free threads
// (how the per-pixel passes run) beside one fixed chunk per thread, in turn. Counter
// "x_fixed_chunks" is the first over the second.
void BM_PassUnderLoad(benchmark::State& state, const Frame& frame) {
  const int32_t rows = static_cast<int32_t>(frame.height);
  PLImage src(frame.width, rows, 4, kPLPixelFloat, 0), dst(frame.width, rows, 4, kPLPixelFloat, 0);
  FillTexture(src, 4);
  std::memset(dst.pixels, 0, static_cast<size_t>(dst.rowBytes) * rows);
  auto scaleRows = [&](int32_t first, int32_t last) {
    const int64_t values = src.width * 4;
    for (int32_t y = first; y <= last; ++y) {
      const float* s = reinterpret_cast<const float*>(src.PixelAddress(0, y));
      float* d = reinterpret_cast<float*>(dst.PixelAddress(0, y));
      for (int64_t i = 0; i < values; ++i) d[i] = s[i] * 0.5f + 0.25f;
    }
  };
  {
    BackgroundLoad load;
    CompareInTurn(
        state, std::string("pass f32 ") + frame.label + " busy machine, claimed bands vs fixed, 8T",
        [&] {
          ParallelForRowBands(8, rows, scaleRows);
          benchmark::ClobberMemory();
        },
        [&] {
          ParallelForRows(
              8, rows, [&](int32_t, bool, int32_t first, int32_t last) { scaleRows(first, last); });
          benchmark::ClobberMemory();
        },
        "fixed_chunks");
  }
}

void Args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->MinTime(4.0)->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_FlowUnderLoad", &BM_FlowUnderLoad, &Args);
  RegisterPerFrame("BM_BlurUnderLoad", &BM_BlurUnderLoad, &Args);
  RegisterPerFrame("BM_PassUnderLoad", &BM_PassUnderLoad, &Args);
  return true;
}();

} // namespace
