#pragma once
// A look ahead at the triangles of a run of fine-mesh cells, many cells at once.
//
// In a mesh with a vertex on every source pixel a displaced cell covers about one working pixel:
// most of its triangles cross no pixel centre, or a single row of them. For each triangle of a
// run of cells the filter works out, lane by lane with the traversal's own float operations
// (MeshRasterScan.h), what the traversal would do with it:
// - nothing (a vertex not finite, the triangle off the image, no pixel centre inside);
// - draw one span, on the single row r its rows reach: then the two edges crossing r, their x
//   there (after the traversal's step onto r) and their interpolation parameters are kept, so that
//   the span and its attributes are computed from the same values the traversal would compute;
// - anything else (several rows, or an edge on the image's last row): the whole traversal.
// The verdicts are exact where they say "draw" and safe where they say "nothing": a triangle the
// traversal would draw from is never dropped. A span whose width fails the traversal's threshold
// is left for the caller to drop, as the traversal drops it.
//
// One template behind every instruction-set level; each level computes the same operations in
// the same order, so every level, and the traversal itself, give the same bits.
#include <cstdint>

namespace meshwarp {

inline constexpr int32_t kCellRun = 64; // cells per call at most

// The displaced corners of a run of cells, cell k at index k: corner 0 is P00, 1 P10, 2 P01 and
// 3 P11; triangle 0 is (P00, P10, P01), triangle 1 (P11, P10, P01), as the row workers draw them.
struct CellCorners {
  const float* x[4];
  const float* y[4];
};

// Edge e of a triangle joins its vertices (0, 1), (0, 2) or (1, 2), in the triangle's order.
struct CellVerdicts {
  uint64_t span[2];      // bit k: the triangle draws one span, on row[t][k]
  uint64_t traverse[2];  // bit k: the triangle needs the whole traversal
  uint64_t active[2][3]; // bit k: edge e crosses the span's row (two edges of a span triangle)
  alignas(32) float x[2][3][kCellRun];     // the edge's x on the row
  alignas(32) float along[2][3][kCellRun]; // the edge parameter of the row above the span's row
  alignas(32) float inv[2][3][kCellRun];   // 1 / the edge's height
  alignas(32) int32_t row[2][kCellRun];
  alignas(32) int32_t xs[2][kCellRun]; // first and last column of the span, inside the image
  alignas(32) int32_t xe[2][kCellRun];
};

// Verdicts on cells 0..n-1 (n <= kCellRun) of a working image whose last column and row are
// maxX and maxY (no 360-degree wrap).
using CellFilterFn = void (*)(const CellCorners& corners, int32_t n, int32_t maxX, int32_t maxY,
                              CellVerdicts* out);
void FilterCellsBaseline(const CellCorners& corners, int32_t n, int32_t maxX, int32_t maxY,
                         CellVerdicts* out);
void FilterCellsAVX2(const CellCorners& corners, int32_t n, int32_t maxX, int32_t maxY,
                     CellVerdicts* out);

// The filter of the level in use (PLKernelFamily::MeshCellFilter): null at the plain road, which
// draws every cell through the whole traversal.
CellFilterFn CurrentCellFilter();

} // namespace meshwarp
