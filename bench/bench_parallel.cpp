// The cost of the row parallel-for itself, and a memory-bound row loop through it beside the
// same copy on as many freshly started threads (what the pool must not lose to) and a plain
// single-threaded memcpy of the same bytes, on float RGBA frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "image/core/ClaimedBands.h"
#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace {

using namespace benchutil;

int32_t Threads(int64_t arg) {
  return arg > 0 ? static_cast<int32_t>(arg)
                 : static_cast<int32_t>(std::thread::hardware_concurrency());
}

// Argument: thread count (0 = all processors).
void BM_ParallelForEmpty(benchmark::State& state, const Frame& frame) {
  int32_t n = Threads(state.range(0));
  const int32_t rows = static_cast<int32_t>(frame.height);
  for (auto _ : state) {
    ParallelForRows(n, rows, [](int32_t, bool, int32_t first, int32_t last) {
      benchmark::DoNotOptimize(first + last);
    });
  }
  state.counters["threads"] = n;
}

void CopyRows(int32_t, bool, int32_t first, int32_t last, const PLImage* src, PLImage* dst) {
  size_t bytes = static_cast<size_t>(src->width * src->bytesPerPixel);
  for (int32_t y = first; y <= last; ++y)
    std::memcpy(dst->PixelAddress(0, y), src->PixelAddress(0, y), bytes);
}

// The copy through the pool beside the same chunks on n threads started for the call.
void BM_PoolCopy(benchmark::State& state, const Frame& frame) {
  int32_t n = Threads(state.range(0));
  const int32_t rows = static_cast<int32_t>(frame.height);
  PLImage src(frame.width, rows, 4, kPLPixelFloat, 0), dst(frame.width, rows, 4, kPLPixelFloat, 0);
  std::memset(src.pixels, 1, static_cast<size_t>(src.rowBytes) * rows);
  std::memset(dst.pixels, 0, static_cast<size_t>(dst.rowBytes) * rows);
  const std::string key = std::string("pool copy ") + frame.label + " " + std::to_string(n) + "T";
  CompareInTurn(
      state, key,
      [&] {
        ParallelForRows(n, rows, &CopyRows, static_cast<const PLImage*>(&src), &dst);
        benchmark::ClobberMemory();
      },
      [&] {
        std::vector<std::thread> threads;
        for (int32_t i = 1; i < n; ++i) {
          int32_t first, last;
          SplitRows(n, i, rows, &first, &last);
          threads.emplace_back(&CopyRows, i, false, first, last, &src, &dst);
        }
        int32_t first, last;
        SplitRows(n, 0, rows, &first, &last);
        CopyRows(0, true, first, last, &src, &dst);
        for (auto& t : threads) t.join();
        benchmark::ClobberMemory();
      },
      "threads");
  state.SetBytesProcessed(state.iterations() * int64_t(src.rowBytes) * rows);
  state.counters["threads"] = n;
}

// The copy in bands claimed by free threads (the form the per-pixel passes could take) beside the
// same copy in one fixed chunk per thread, in turn; counter "x_fixed_chunks" is the first over
// the second.
void BM_ClaimedBandsCopy(benchmark::State& state, const Frame& frame) {
  int32_t n = Threads(state.range(0));
  const int32_t rows = static_cast<int32_t>(frame.height);
  PLImage src(frame.width, rows, 4, kPLPixelFloat, 0), dst(frame.width, rows, 4, kPLPixelFloat, 0);
  std::memset(src.pixels, 1, static_cast<size_t>(src.rowBytes) * rows);
  std::memset(dst.pixels, 0, static_cast<size_t>(dst.rowBytes) * rows);
  const std::string key =
      std::string("claimed bands copy ") + frame.label + " " + std::to_string(n) + "T";
  CompareInTurn(
      state, key,
      [&] {
        ParallelForRowBands(n, rows, [&](int32_t first, int32_t last) {
          CopyRows(0, false, first, last, &src, &dst);
        });
        benchmark::ClobberMemory();
      },
      [&] {
        ParallelForRows(n, rows, &CopyRows, static_cast<const PLImage*>(&src), &dst);
        benchmark::ClobberMemory();
      },
      "fixed_chunks");
  state.SetBytesProcessed(state.iterations() * int64_t(src.rowBytes) * rows);
  state.counters["threads"] = n;
}

void BM_Memcpy(benchmark::State& state, const Frame& frame) {
  size_t bytes = static_cast<size_t>(frame.width * frame.height) * 16;
  std::vector<char> a(bytes, 1), b(bytes, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

const bool kRegistered = [] {
  RegisterPerFrame("BM_ParallelForEmpty", &BM_ParallelForEmpty,
                   [](auto* b) { b->Arg(1)->Arg(2)->Arg(0)->UseRealTime(); });
  RegisterPerFrame("BM_PoolCopy", &BM_PoolCopy, [](auto* b) {
    b->Arg(2)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
  });
  RegisterPerFrame("BM_ClaimedBandsCopy", &BM_ClaimedBandsCopy, [](auto* b) {
    b->Arg(2)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
  });
  RegisterPerFrame("BM_Memcpy", &BM_Memcpy,
                   [](auto* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); });
  return true;
}();

} // namespace
