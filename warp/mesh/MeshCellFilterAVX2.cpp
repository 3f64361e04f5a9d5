// The cell filter for AVX2 processors.
#include "warp/mesh/MeshCellFilter.h"

#if defined(__x86_64__) || defined(__i386__)
// Every header is read before the target switch, so that nothing inline in them is compiled for
// AVX2 and then shared with baseline code.
#include <immintrin.h>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/core/SimdLevel.h"

PL_SIMD_FILE_AVX2
#define MESH_FILTER_LANES 8
#define MESH_FILTER_NS filter_avx2
#define MESH_FILTER_ENTRY FilterCellsAVX2
#include "warp/mesh/MeshCellFilter.inc"
PL_SIMD_FILE_END
#else
// Only x86 processors have this instruction set: the baseline filter serves.
void meshwarp::FilterCellsAVX2(const CellCorners& corners, int32_t n, int32_t maxX, int32_t maxY,
                               CellVerdicts* out) {
  FilterCellsBaseline(corners, n, maxX, maxY, out);
}
#endif
