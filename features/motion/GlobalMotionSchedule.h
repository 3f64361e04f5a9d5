#pragma once
// The coarse-to-fine schedule of the global motion estimation: it starts on the coarsest level
// that still has enough support with a pure translation, tightens the robust scale while it
// iterates, changes to the requested model on the finer levels and carries the motion down to
// level 0.
#include <cstdint>

#include "features/motion/GaussianScaleSpace.h"
#include "features/motion/MotionModel.h"

// Inputs, settings and outputs of one run; every pyramid is indexed by level 0 .. maxLevel.
struct CoarseToFineRun {
  uint16_t key = 255;
  // Target: kind, paramCount, brightness flag, the support box and the centre at level 0. Its
  // parameters and centre receive the result.
  GlobalMotionModel* model = nullptr;
  int32_t maxLevel = 0; // highest level index available
  const ShortLevel* grey1 = nullptr;
  const ShortLevel* grey2 = nullptr;
  const FloatLevel* gradX1 = nullptr;
  const FloatLevel* gradY1 = nullptr;
  const FloatLevel* gradX2 = nullptr;
  const FloatLevel* gradY2 = nullptr;
  ShortLevel* mask = nullptr; // level 0 filled by the caller; the others are made here
  FloatLevel* gradXw = nullptr;
  FloatLevel* gradYw = nullptr;
  FloatLevel* residual = nullptr;
  FloatLevel* weights = nullptr;
  int32_t levelIterations = 7;
  int32_t irlsIterations = 8;
  uint8_t plainWeights = 0;
  int32_t scaleMode = 0;    // final robust scale: 0 storedScale, 1 2.5 sd, 2 4.7 MAD
  double storedScale = 8.0; // in, and out as the final scale used
  bool capsSet = false;
  int32_t startCapSetting = -1;
  int32_t upgradeCapSetting = -1;
  int32_t endLevel = 0;   // finest level estimated on
  int32_t startCap = 0;   // out
  int32_t upgradeCap = 0; // out

  // The grey and derivative pyramids of the two spaces, and the work pyramids.
  void usePyramids(const QV_GaussianScaleSpace& first, const QV_GaussianScaleSpace& second,
                   ShortLevel* maskLevels, FloatLevel* gradXLevels, FloatLevel* gradYLevels,
                   FloatLevel* residualLevels, FloatLevel* weightLevels);
};

// The level box of level n for a level-0 box: (x0 / 2^n + 1, y0 / 2^n + 1, x1 / 2^n, y1 / 2^n),
// integer division (the first column and row of the box are left out).
void levelBox(const int32_t box[4], int32_t n, int32_t out[4]);

// From level levelCount - 1 down, the first level whose level box holds at least minimum support
// pixels, or -1; *count receives the count of the last level examined.
int32_t findStartLevel(const ShortLevel* mask, uint16_t key, int32_t levelCount, int32_t minimum,
                       const int32_t box[4], int32_t* count);

// True with the model's parameters and centre set at level 0 when the motion found is valid.
// False (the model unchanged) when the inputs are unusable, the support is too small, a warp
// meets an invalid motion or a solve fails.
bool estimateCoarseToFine(CoarseToFineRun& run);
