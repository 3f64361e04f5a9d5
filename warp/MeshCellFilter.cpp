// The cell filter at the baseline level, and the choice of level.
#include "warp/MeshCellFilter.h"

#include <algorithm>
#include <atomic>

#include "image/core/SimdLevel.h"

#if defined(__x86_64__) || defined(__SSE2__)
#define MESH_FILTER_LANES 4
#else
#define MESH_FILTER_LANES 1
#endif
#define MESH_FILTER_NS filter_baseline
#define MESH_FILTER_ENTRY FilterCellsBaseline
#include "warp/MeshCellFilter.inc"

namespace meshwarp {
namespace {

constexpr int32_t kNoFilter = -1;

CellFilterFn FilterOfLevel(int32_t level) {
  switch (level) {
  case kNoFilter: return nullptr;
  case kPLSimdBaseline: return &FilterCellsBaseline;
  default: return &FilterCellsAVX2;
  }
}

// Above AVX2 the AVX2 filter serves: the verdicts of a run fill few enough lanes.
int32_t Supported() { return std::min<int32_t>(PLSupportedSimdLevel(), kPLSimdAVX2); }

std::atomic<CellFilterFn> gFilter{FilterOfLevel(Supported())};

} // namespace

CellFilterFn CurrentCellFilter() { return gFilter.load(std::memory_order_relaxed); }

int32_t SetCellFilterLevel(int32_t level) {
  level = std::clamp<int32_t>(level, kNoFilter, Supported());
  gFilter.store(FilterOfLevel(level), std::memory_order_relaxed);
  return level;
}

} // namespace meshwarp
