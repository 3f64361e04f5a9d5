// The named textured row workers: each is one instance of ForwardWarpRowsTextured.
#include "warp/forward/ForwardWarpRows.h"

// Generates the plain functions that ForwardWarpDispatch calls for a mip-map or a mesh spacing
// other than 1. Unlike the flag of the colour selectors, K is also a template argument, so each
// sampling has its own instance.
#define VANTREL_DEFINE_TEXTURED_WORKER(S, W, B, K)                                                 \
  void ForwardWarpRowsTextured_##S##_##W##_##B##_##K(                                              \
      int32_t firstLine, int32_t lastLine, const ForwardWarpParams* params, float amount,          \
      QVIdleAndProgressClass* progress, float* positionsA, float* positionsB, PLVec4* colorsA,     \
      PLVec4* colorsB, float* levelsA, float* levelsB, SpinLock** rowLocks) {                      \
    meshwarp::ForwardWarpRowsTextured<meshwarp::Pixel_##S, meshwarp::Pixel_##W,                    \
                                      meshwarp::BlendRule::B, meshwarp::Sampling::K>(              \
        firstLine, lastLine, params, amount, progress, positionsA, positionsB, colorsA, colorsB,   \
        levelsA, levelsB, rowLocks);                                                               \
  }
// For each triple, kLeaves needs Bilinear, Nearest and MipMap; the list must supply all three.
VANTREL_TEXTURED_WORKERS(VANTREL_DEFINE_TEXTURED_WORKER)
