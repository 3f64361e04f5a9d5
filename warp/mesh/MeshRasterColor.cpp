// The named colour triangle rasterisers: each is one instance of RasterizeColorTriangle.
#include "warp/mesh/MeshRasterColor.h"

// Turns one row of the header's member list into an exported function that forwards its arguments
// unchanged to the matching template instance, with SpinLock as the default lock type.
#define VANTREL_DEFINE_COLOUR_RASTERISER(S, W, B, Wrap)                                            \
  void RasterizeColorTriangle_##S##_##W##_##B##_##Wrap(                                            \
      const ColorVertex vertices[3], const PLImage* source, int32_t sourceLastColumn,              \
      int32_t sourceLastRow, int32_t sourceRowStep, PLImage* working, PLImage* count,              \
      int32_t xLimit, int32_t yLimit, SpinLock** rowLocks) {                                       \
    VANTREL_COLOUR_INSTANCE(S, W, B, Wrap)                                                         \
    (vertices, source, sourceLastColumn, sourceLastRow, sourceRowStep, working, count, xLimit,     \
     yLimit, rowLocks);                                                                            \
  }
// The same list declares the members in the header, so a row added there is declared and defined
// together: X(U8, U16, Over, Wrap360) yields RasterizeColorTriangle_U8_U16_Over_Wrap360, whose
// template argument Wrap is true.
VANTREL_COLOUR_RASTERISERS(VANTREL_DEFINE_COLOUR_RASTERISER)
