#pragma once
// The parameter block of the CPU mesh warp, ForwardWarpParams: it lives with the mesh, whose
// vertex-line routines read it, below the forward warp that fills it.
//
// The forward warp's entry builds one block per call and fills it from its arguments; the splat
// pass writes the scan and the drawing box into it before every pass. The dispatch tree, the row
// workers, the vertex-line routines and the per-pixel operations only read it. A pass's threads
// all read one block and none writes it, so it needs no lock.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pyramids/MipMap.h"

struct ForwardWarpParams {
  PLImage* source = nullptr;     // 4 channels, 8-bit, 16-bit or float
  PLImage* sourceMask = nullptr; // 8-bit, 1 channel, source size; a triangle is drawn only where
                                 // the mask is non-zero at all three of its source vertices
  PLImage* working = nullptr;    // 4 channels: float for the average rule, else the source's type
  PLImage* flow = nullptr;       // 2 channels of float, displacements in flow pixels, any size
  PLImage* countImage = nullptr; // 8-bit, 1 channel, working size: contributions per pixel
  PLMipMap* mipMap = nullptr;    // the source's pyramid, only for mip-mapped sampling
  float levelBias = 0.0f;        // added to every vertex's level of detail
  int32_t flowWidth = 0;
  int32_t flowHeight = 0;
  int32_t workingHeight = 0;
  int32_t workingWidth = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t blendMode = 0;        // 1: average rule on several threads; other: over, one thread
  int32_t bilinear = 0;         // 1: Bilinear variants of the textured kind; other: Nearest
  int32_t meshSpacing = 0;      // source pixels between mesh vertices; 1: a vertex per pixel
  int32_t yDirection = 0;       // over rule only: 1 scans y ascending, other descending
  int32_t xDirection = 0;       // over rule only: 1 scans x ascending, other descending
  int32_t lineAxis = 0;         // 1: mesh lines are source rows; other: source columns
  int32_t coverageWanted = 0;   // 1 when the caller asked for a coverage image
  float subPixelOffsetX = 0.0f; // offset of the current supersampling pass, working pixels
  float subPixelOffsetY = 0.0f;
  int32_t xStart = 0; // first x of the scan
  int32_t xEnd = 0;   // bound of the scan in x, not included
  int32_t yStart = 0; // first y of the scan (the y bound travels as a row worker's last line)
  int32_t xStep = 1;  // +- meshSpacing
  int32_t yStep = 1;
  int32_t xMin = 0; // drawing box in source pixels, inclusive
  int32_t yMin = 0;
  int32_t xMax = 0;
  int32_t yMax = 0;
  uint8_t wrap360 = 0; // the working image is a 360-degree latitude-longitude panorama
  int32_t factor = 0;  // supersampling factor
  int32_t destinationWidth = 0;
  int32_t destinationHeight = 0;
  uint8_t atFactorSize = 0; // the working image is factor times the destination, drawn in one pass
  float amount = 0.0f;      // flow scale
  SpinLock** rowLocks = nullptr; // one lock per working row during a threaded pass, else null
};
