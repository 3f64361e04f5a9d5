// The named textured triangle rasterisers: each is one instance of RasterizeTexturedTriangle.
#include "warp/mesh/MeshRasterTextured.h"

// Stamps out one ordinary function per combination, forwarding its arguments unchanged; U8, F32,
// Average, Bilinear gives RasterizeTexturedTriangle_U8_F32_Average_Bilinear. The parameter list
// must match the header's declaring macro, or a differing definition becomes a separate overload
// and the declared one stays undefined at link time.
#define VANTREL_DEFINE_TEXTURED_RASTERISER(S, W, B, K)                                             \
  void RasterizeTexturedTriangle_##S##_##W##_##B##_##K(                                            \
      const TexturedVertex triangle[3], const PLMipMap* mipMap, const PLImage* source,             \
      int32_t lastColumn, int32_t lastRow, int32_t rowStep, PLImage* working, PLImage* count,      \
      int32_t maxX, int32_t maxY, SpinLock** rowLocks) {                                           \
    VANTREL_TEXTURED_INSTANCE(S, W, B, K)                                                          \
    (triangle, mipMap, source, lastColumn, lastRow, rowStep, working, count, maxX, maxY,           \
     rowLocks);                                                                                    \
  }
// Expands to 54 definitions: 3 source types x 3 working types x 2 rules x 3 sampling kinds. The
// header declares from the same list, so both stay in step.
VANTREL_TEXTURED_MEMBERS(VANTREL_DEFINE_TEXTURED_RASTERISER)
