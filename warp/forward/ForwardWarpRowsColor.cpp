// The named colour-kind selectors: each Bilinear member and its Nearest twin are the selector
// template of their source type, working type and rule.
#include "warp/forward/ForwardWarpRows.h"

// Generates plain functions that pass their arguments unchanged to one template instance, so the
// dispatch table kLeaves can hold their addresses. The arguments are pasted into the name: U8,
// F32, Average and Nearest give SelectForwardWarpRows_U8_F32_Average_Nearest. Flag reaches only
// the name, so both twins of a triple have the same body.
#define VANTREL_DEFINE_COLOUR_SELECTOR_FLAG(S, W, B, Flag)                                         \
  void SelectForwardWarpRows_##S##_##W##_##B##_##Flag(                                             \
      int32_t firstRow, int32_t lastRow, const ForwardWarpParams* params, float amount,            \
      QVIdleAndProgressClass* progress, float* positionsA, float* positionsB, PLVec4* colorsA,     \
      PLVec4* colorsB, SpinLock** rowLocks) {                                                      \
    meshwarp::SelectForwardWarpRows<meshwarp::Pixel_##S, meshwarp::Pixel_##W,                      \
                                    meshwarp::BlendRule::B>(firstRow, lastRow, params, amount,     \
                                                            progress, positionsA, positionsB,      \
                                                            colorsA, colorsB, rowLocks);           \
  }
#define VANTREL_DEFINE_COLOUR_SELECTOR(S, W, B)                                                    \
  VANTREL_DEFINE_COLOUR_SELECTOR_FLAG(S, W, B, Bilinear)                                           \
  VANTREL_DEFINE_COLOUR_SELECTOR_FLAG(S, W, B, Nearest)
// kLeaves takes both twins of its six triples, so a triple dropped from this list breaks the
// build.
VANTREL_COLOUR_SELECTORS(VANTREL_DEFINE_COLOUR_SELECTOR)
