#pragma once
// Colour-transfer fill: recomputes the pixels of a float RGBA target inside a mask so that there
// the target's discrete Laplacian equals a guide image's, the pixels outside the mask acting as
// the boundary. Jacobi relaxation of the Poisson equation, coarse to fine on mip-map pyramids:
// each level is relaxed a fixed number of times, and the change a coarse level made is carried to
// the next finer level as its start.
//
// Images: target and guide are 4-channel float images of one size, at least 3 x 3; the
// relaxation and the Laplacian use channels 0 to 2, the next-level step all four. Masks are
// one-channel 8-bit images; a byte above 128 marks a pixel to fill.
#include <cstdint>

#include "FillLaplacian.h"
#include "MipMap.h"
#include "image/core/PLImage.h"
#include "image/core/Progress.h"

// Fills target (changed in place) from guide where the mask, resized to the guide's size with the
// triangle filter, is above 128. A mask that is 0 everywhere, or target and guide of different
// sizes: no work. After the finest level the filled pixels are clamped to [0, 1]; pixels outside
// the mask keep their values. clamp and pyramid are accepted and not read: the fill always runs
// coarse to fine without clamping between steps. Without clampColour only the filled pixels'
// alpha is clamped: their colour is the solve's, for targets whose values leave [0, 1]. Throws
// PLErr: 5 for a null image, images of the wrong pixel type or channel count, a target smaller
// than 3 x 3; 1 when memory runs out; 6 when the user aborts (the target is then partly solved).
void PLColorTransferFill(PLImage* target, PLImage* guide, PLImage* mask,
                         QVIdleAndProgressClass* progress, uint8_t clamp, uint8_t pyramid,
                         int32_t iterationsPerLevel, bool clampColour = true);

// The working object of PLColorTransferFill: six pyramids with equal level sizes.
class PLColorTransferFillPyramid : public QVMem {
public:
  PLColorTransferFillPyramid() = default;
  virtual ~PLColorTransferFillPyramid();
  PLColorTransferFillPyramid(const PLColorTransferFillPyramid&) = delete;
  PLColorTransferFillPyramid& operator=(const PLColorTransferFillPyramid&) = delete;

  // Builds the pyramids of the guide and target (level 0 shared), the target's initial values and
  // the mask's (level 0 shared). A failure is stored in status and thrown when throwOnFail is 1.
  // The two Laplacian scratch pyramids are made by run, only where the relaxation takes its
  // whole-image form (the OpenCL Laplacian or relaxation).
  void init(int32_t throwOnFail, PLImage* target, PLImage* guide, PLImage* mask, uint8_t clamp,
            uint8_t pyramid, int32_t iterationsPerLevel, int32_t flatIterations);
  // pyramid set: every level relaxed from the coarsest to the finest, progress reported after
  // each, then the filled pixels of level 0 clamped to [0, 1] (their alpha alone without
  // clampColour); pyramid clear: one relaxation of level 0 with flatIterations, no progress, no
  // clamp.
  void run(QVIdleAndProgressClass* progress);

  PLMipMap* guidePyramid = nullptr;
  PLMipMap* targetPyramid = nullptr;
  PLMipMap* targetInitialPyramid = nullptr;
  PLMipMap* guideLaplacianPyramid = nullptr;
  PLMipMap* targetLaplacianPyramid = nullptr;
  PLMipMap* maskPyramid = nullptr;
  int32_t levelCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  float lastColumn = 0.0f;
  float lastRow = 0.0f;
  int32_t topLevel = 0;
  int32_t status = 0;
  uint8_t clamp = 0;
  uint8_t pyramid = 0;
  int32_t iterationsPerLevel = 0;
  int32_t flatIterations = 0;
  bool clampColour = true;

private:
  // The target's initial values where the CPU steps read them (only the coarse levels' fill
  // pixels, each level's kept by run from just before its first step until the step to the
  // level below); targetInitialPyramid then stays null.
  struct BuiltLevels;
  BuiltLevels* builtLevels_ = nullptr;
  void Release();
};

// Adds the change that the coarse level's solve made (coarse target - coarse initial, sampled
// bilinearly at the fine pixel's position, corners aligned) to the four channels of every fine
// target pixel whose mask byte is above 128; with clamp the updated channels are clamped to
// [0, 1] (NaN stays).
void PLColorTransferNextLevel(PLImage* fineTarget, PLImage* coarseTarget, PLImage* coarseInitial,
                              PLImage* fineMask, uint8_t clamp);

// iterations Jacobi steps on one level: every pixel whose mask byte is above 128 becomes, in
// channels 0 to 2, target + (Laplacian of target - Laplacian of guide), the Laplacians taken
// before the step. The two Laplacian images are scratch of the target's size.
void PLPoissonIterate(PLImage* mask, PLImage* guide, PLImage* target, PLImage* guideLaplacian,
                      PLImage* targetLaplacian, int32_t iterations, uint8_t clamp);

// OpenCL variants, reached only with a bound device and mode 2; PLErr 11 without a device.
void PLColorTransferNextLevelOCL(PLImage* fineTarget, PLImage* coarseTarget, PLImage* coarseInitial,
                                 PLImage* fineMask, uint8_t clamp);
