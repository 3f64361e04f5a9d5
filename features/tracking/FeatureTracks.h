#pragma once
// Records of tracked features: one feature's position and state, the list a tracker works on,
// and the table of every feature over the frames of a tracking run.
#include <cstdint>

// Settings of a feature tracker; the defaults are the tracker's. border, pyramidLevels and
// subsampling follow from the search range and window size (the values given are those of the
// defaults).
struct QV_TrackerParams {
  int32_t minimumDistance = 25; // smallest spacing of selected features, working-image pixels
  float maximumResidual = 0.008f;
  float smoothing = 2.0f; // blur of the resampling that makes the working image
  int32_t searchValue = 30;
  int32_t windowSize = 11; // side of the scoring and tracking window (made odd where used)
  float pyramidBlur = 2.0f;
  float gradientSigma = 1.0f;
  int32_t minimumEigenvalue = 150; // smallest selection score
  float minimumDeterminant = 2e-5f;
  float minimumDisplacement = 0.01f;
  int32_t maximumIterations = 100;
  int32_t border = 48; // margin kept free of features
  int32_t pyramidLevels = 2;
  int32_t subsampling = 8;
  int32_t alphaMargin = 0;   // radius of the transparency test of the selection, 0 for none
  int32_t luminanceMode = 0; // 0 plain luminance, else thresholded square-root luminance
};

struct QV_TrackedFeature {
  float x = 0.0f; // full-resolution pixel position in the image the feature lies in
  float y = 0.0f;
  // 0 tracked, -1 lost or not found, a positive value the selection score of a new feature.
  int32_t status = 0;
  float residual = 0.0f; // mean absolute window difference of the last successful tracking
};
static_assert(sizeof(QV_TrackedFeature) == 16);

// count pointers to records; header, pointers and records share one block.
struct QV_FeatureList {
  int32_t count = 0;
  QV_TrackedFeature** features = nullptr;
};
// The records of one feature over the frames; the same layout.
using QV_FeatureHistory = QV_FeatureList;

// One row per feature, one column per frame: cell(feature, frame).
struct QV_FeatureTable {
  QV_TrackedFeature& cell(int32_t feature, int32_t frame) const { return *grid[feature][frame]; }

  int32_t frameCount = 0;
  int32_t featureCount = 0;
  QV_TrackedFeature*** grid = nullptr;  // rows of record pointers, one block
  QV_TrackedFeature* records = nullptr; // every record, a second block
};

// Records start zeroed. Null when a size is negative or memory runs out (nothing is left
// allocated); releasing null does nothing.
QV_FeatureList* createFeatureList(int32_t count);
void releaseFeatureList(QV_FeatureList* list);
QV_FeatureTable* createFeatureTable(int32_t frames, int32_t features);
void releaseFeatureTable(QV_FeatureTable* table);
// rows pointers followed by rows x cols elements of elementSize bytes, each pointer set to its
// row, in one block; null when it cannot be had.
void** createPointerGrid(int32_t rows, int32_t cols, uint64_t elementSize);
