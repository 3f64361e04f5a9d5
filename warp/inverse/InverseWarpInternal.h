#pragma once
// What the CPU and OpenCL drivers of the inverse warp share: the refusal, the input checks, the
// near-zero shortcut and the mip-map set-up.
#include <cstdint>
#include <memory>

#include "warp/inverse/InverseWarp.h"

namespace invwarp {

// Prints the refusal to standard error; returns the warp's result for it, 0.
int32_t Refuse();
// Destination, source and flow as the warp needs them (InverseWarp.h); halfSourceToFloat also
// lets a half-float source feed a float destination.
bool InputsFit(const PLImage* destination, const PLImage* source, const PLImage* flow,
               bool halfSourceToFloat);
// No coverage, or one of the destination's size with one 8-bit channel.
bool CoverageFits(const PLImage* coverage, const PLImage& destination);
// The displacement is too small to move any pixel visibly: |amount| < 0.005 or |amount / rx| <
// 0.0001, rx the flow-to-source scale.
bool NearZero(float amount, const PLImage& source, const PLImage& flow);
// The near-zero result: the source copied into the destination, a given coverage full.
void CopyThrough(PLImage& destination, PLImage& source, PLImage* coverage);

// The pyramid and level image of a mip-mapped kind (none for kind 1), deleted with the record;
// without levelImage the level image is left to the row pass (level stays null).
struct MipSetUp {
  MipSetUp(PLImage& source, PLImage& flow, float amount, int32_t interpolation,
           bool levelImage = true);
  std::unique_ptr<PLMipMap> mipMap;
  std::unique_ptr<PLImage> level;
  float bias = 0.0f;
};

} // namespace invwarp
