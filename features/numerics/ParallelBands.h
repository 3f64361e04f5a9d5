#pragma once
// A split of items (rows, levels, points) over the worker pool for work that may raise: each
// chunk keeps its own PLErr, and the first one (in chunk order) is raised once every chunk has
// ended, so that no exception leaves a pool thread.
#include <algorithm>
#include <cstdint>

#include "image/core/PLErr.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"

// body(chunk, first, last) over items 0 .. items - 1 in `threads` contiguous chunks.
template <class Body> void ForChunksRaising(int32_t threads, int32_t items, Body&& body) {
  if (items < 1) return;
  threads = std::max(1, std::min(threads, items));
  QVMemBlock errorBlock(static_cast<uint64_t>(threads) * sizeof(int32_t));
  int32_t* errors = errorBlock.as<int32_t>();
  std::fill(errors, errors + threads, 0);
  ParallelForRows(threads, items, [&](int32_t t, bool, int32_t first, int32_t last) {
    try {
      body(t, first, last);
    } catch (PLErr e) {
      errors[t] = e != 0 ? e : kPLErrInvalid;
    }
  });
  for (int32_t t = 0; t < threads; ++t)
    if (errors[t] != 0) PLThrow(errors[t]);
}
