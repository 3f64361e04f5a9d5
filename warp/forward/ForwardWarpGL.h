#pragma once
// The GPU path of the forward warp: the displaced mesh drawn with OpenGL into float render
// targets shared with OpenCL, finished by OpenCL kernels. It runs only where a compute device with
// an OpenGL context is bound to the calling thread and the forward warp's mode value is 2, which
// nothing in the system arranges: the CPU path defines the warp's results.
//
// It differs from the CPU path in what a GPU does naturally: the mesh's vertices lie on source
// pixel corners and every fragment samples the source texture (no vertex colours); the mesh
// spacing, the sampling flag and the progress object are not used; the blend mode and the
// directions are tested against 0 (0: over, descending) rather than 1. Failures are thrown as
// PLErr: 11 for a missing device, device slot, render surface or program, an OpenGL error, a
// refused OpenCL share or a kernel that cannot run, a source wider (row lines) or taller (column
// lines) than 16383 pixels and a mask with column lines (the mesh is drawn a column at a time
// and the mask is honoured a row at a time); 9 for a texture or an OpenCL image that cannot be
// had. Everything acquired is released and the caller's OpenGL state restored on every path; a
// failed warp leaves a destination or coverage image whose pixels were current on the CPU with
// those pixels current and unchanged.
#include <cstdint>

#include "image/OpenCL/GLWarpSurface.h"
#include "image/core/PLImage.h"
#include "image/core/Progress.h"

// Serialises GPU forward warps per device and maps warpType to the pyramid and its level bias
// as the CPU path does. Returns 1.
int32_t ImageForwardWarpGL(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                           int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                           int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                           QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                           int32_t warpType, PLImage* mask);
// The textures, render surfaces, mesh, reduction and finishing kernels of one warp. Returns 1.
int32_t ForwardWarpGLRender(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                            int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                            int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                            QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                            bool useMipMap, float levelBias, PLImage* mask);
// Draws the mesh into drawSurface: once, or (passesPerAxis p > 1) p x p times into passSurface
// with sub-pixel offsets, each pass added into drawSurface by the pass-finishing program.
// coverageWanted is not used. Returns 0.
int32_t DrawForwardWarpMeshGL(QVWarpRenderSurface* drawSurface, QVWarpRenderSurface* passSurface,
                              uint32_t colourTexture, int32_t colourUnit, uint32_t flowTexture,
                              int32_t flowUnit, int32_t viewportWidth, int32_t viewportHeight,
                              int32_t sourceWidth, int32_t sourceHeight, int32_t flowWidth,
                              int32_t flowHeight, int32_t destinationWidth,
                              int32_t destinationHeight, int32_t destinationBottomUp, float amount,
                              int32_t passesPerAxis, int32_t coverageWanted, int32_t blendMode,
                              int32_t xDirection, int32_t yDirection, int32_t lineAxis,
                              const PLImage* mask);
// Appends to indices the triangles of cell k of row line l that the resampled mask (8-bit, one
// pixel per mesh vertex) lets through: (k, l), (k, l + 1), (k + 1, l) and (k, l + 1), (k + 1, l),
// (k + 1, l + 1), each when the mask is 255 at all three vertices; count grows by one per
// triangle. Indices address the line's strip, four floats per vertex pair.
void AddMaskedCellTriangles(uint16_t* indices, int32_t k, int32_t l, const PLImage* mask,
                            int32_t* count);

// The programs' GLSL texts, for tests that compile them.
struct ForwardWarpShaderTexts {
  const char* warpVertex;
  const char* plainFragment;
  const char* clippingFragment;     // sub-pixel passes, average rule
  const char* clippingFragmentOver; // sub-pixel passes, over rule
  const char* passThroughVertex;
  const char* dividingFragment;
  const char* copyingFragment;
};
const ForwardWarpShaderTexts& ForwardWarpShaders();
