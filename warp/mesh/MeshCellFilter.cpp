// The cell filter at the baseline level, and the choice of level.
#include "warp/mesh/MeshCellFilter.h"

#include "image/core/SimdLevel.h"

#if defined(__x86_64__) || defined(__SSE2__)
#define MESH_FILTER_LANES 4
#else
#define MESH_FILTER_LANES 1
#endif
#define MESH_FILTER_NS filter_baseline
#define MESH_FILTER_ENTRY FilterCellsBaseline
#include "warp/mesh/MeshCellFilter.inc"

namespace meshwarp {

CellFilterFn CurrentCellFilter() {
  // Above AVX2 the AVX2 filter serves: the verdicts of a run fill few enough lanes.
  switch (PLKernelLevel(PLKernelFamily::MeshCellFilter)) {
  case kPLSimdPlainRoad: return nullptr;
  case kPLSimdBaseline: return &FilterCellsBaseline;
  default: return &FilterCellsAVX2;
  }
}

} // namespace meshwarp
