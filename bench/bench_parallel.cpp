// The cost of the row parallel-for itself and of a memory-bound row loop through it, beside a
// plain memcpy of the same bytes (the machine's limit for the copy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>
#include <thread>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"

namespace {
int32_t Threads(int64_t arg) {
  return arg > 0 ? static_cast<int32_t>(arg) : static_cast<int32_t>(std::thread::hardware_concurrency());
}

void BM_ParallelForEmpty(benchmark::State& state) {
  int32_t n = Threads(state.range(0));
  for (auto _ : state) {
    ParallelForRows(n, 2160, [](int32_t, bool, int32_t first, int32_t last) {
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

void BM_PoolCopy4K(benchmark::State& state) {
  int32_t n = Threads(state.range(0));
  PLImage src(4096, 2160, 4, kPLPixelFloat, 0), dst(4096, 2160, 4, kPLPixelFloat, 0);
  std::memset(src.pixels, 1, static_cast<size_t>(src.rowBytes) * 2160);
  std::memset(dst.pixels, 0, static_cast<size_t>(dst.rowBytes) * 2160);
  for (auto _ : state) {
    ParallelForRows(n, 2160, &CopyRows, static_cast<const PLImage*>(&src), &dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(src.rowBytes) * 2160);
  state.counters["threads"] = n;
}

void BM_Memcpy4K(benchmark::State& state) {
  size_t bytes = size_t(4096) * 2160 * 16;
  std::vector<char> a(bytes, 1), b(bytes, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}
} // namespace

// Argument: thread count (0 = all processors).
BENCHMARK(BM_ParallelForEmpty)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();
BENCHMARK(BM_PoolCopy4K)->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy4K)->UseRealTime()->Unit(benchmark::kMillisecond);
