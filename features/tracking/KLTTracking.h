#pragma once
// Pyramidal Lucas-Kanade tracking of a tracker's features from a first image into a second,
// coarse to fine through pyramids of both images and of their gradients, in parallel over the
// features. The window comparison is always normalised for gain and bias between the images, so
// that a feature keeps its place under a uniform change of exposure.
//
// Window samples come from sampleBilinear (0 outside the plane). A feature is lost (x = y = -1,
// status -1, residual kept) when its window leaves a level, the gradient matrix is degenerate,
// it keeps moving until the iteration limit, its final residual is too large, or it ends within
// the border of level 0.
#include <cstdint>

#include "features/tracking/FeatureTracks.h"
#include "features/tracking/FloatPyramid.h"

class QV_GradientTiles;

// The per-thread state of one tracking call: the shared read-only pyramids, the tracker's
// settings and window buffers reused for every feature and level of the thread.
struct QV_TrackWorker {
  const QV_FloatPyramid* pyramid1;
  const QV_FloatPyramid* gradX1;
  const QV_FloatPyramid* gradY1;
  const QV_FloatPyramid* pyramid2;
  const QV_FloatPyramid* gradX2;
  const QV_FloatPyramid* gradY2;
  // window x window floats each, rows j = -hh .. hh, columns i = -hw .. hw.
  float* difference;
  float* windowX;
  float* windowY;
  int32_t pyramidLevels;
  int32_t subsampling;
  int32_t border;
  int32_t windowWidth;
  int32_t windowHeight;
  int32_t maximumIterations;
  float minimumDeterminant;
  float minimumDisplacement;
  float maximumResidual;
  float scale; // full-image coordinates times scale give level-0 coordinates
  // Samples of the first image's windows, which stay put on a level while the second one moves.
  float* first;
  float* firstX;
  float* firstY;
  float* second;
  // When set, the gradient pyramids of image 1 and 2 are written tile by tile as the windows
  // reach them (tileScratch: the thread's working memory for it); null when they are whole.
  QV_GradientTiles* tiles1;
  QV_GradientTiles* tiles2;
  float* tileScratch;
  int32_t level; // the pyramid level trackFeatureWindow works on
  // Seven more window buffers (difference, windowX, windowY, first, firstX, firstY, second), for
  // the second feature trackFeatureRange tracks alongside the first.
  float* pairBuffers;
};

// count workers (an array with no worker for count <= 0), or null when memory runs out.
QV_TrackWorker** createTrackWorkers(const QV_TrackerParams& params, const QV_FloatPyramid* pyramid1,
                                    const QV_FloatPyramid* gradX1, const QV_FloatPyramid* gradY1,
                                    const QV_FloatPyramid* pyramid2, const QV_FloatPyramid* gradX2,
                                    const QV_FloatPyramid* gradY2, float scale, int32_t count);
void releaseTrackWorkers(QV_TrackWorker** workers, int32_t count);

// Tracks the list records first .. last (both included) whose status is >= 0 with the worker of
// the thread index; the others are left as they are. With order, the records taken are
// order[first] .. order[last] (each record's result is its own, whatever the order).
void trackFeatureRange(int32_t thread, int32_t first, int32_t last, QV_FeatureList* list,
                       QV_TrackWorker** workers, const int32_t* order = nullptr);

// One pyramid level: moves (x2, y2) from the estimate given to where the window of image 2
// matches the window of image 1 at (x1, y1). 0 tracked, -1 lost; residual receives the mean
// absolute window difference when the final window lies inside the level.
int32_t trackFeatureWindow(float x1, float y1, float* x2, float* y2, float* residual,
                           const QV_FloatImage& image1, const QV_FloatImage& gradX1,
                           const QV_FloatImage& gradY1, const QV_FloatImage& image2,
                           const QV_FloatImage& gradX2, const QV_FloatImage& gradY2,
                           QV_TrackWorker& worker);

// The window difference g1 - alpha g2 - beta with the gain alpha and bias beta that equalise
// the two windows' mean squares and means (plain g1 - g2 when a mean square is 0).
void windowDifference(const QV_FloatImage& image1, const QV_FloatImage& image2, float x1, float y1,
                      float x2, float y2, int32_t width, int32_t height, float* out);
// The sum of the two windows' gradients, the second's weighted by sqrt(mean1 / mean2) (1 when a
// mean is 0).
void windowGradientSum(const QV_FloatImage& gradX1, const QV_FloatImage& gradY1,
                       const QV_FloatImage& gradX2, const QV_FloatImage& gradY2,
                       const QV_FloatImage& image1, const QV_FloatImage& image2, float x1, float y1,
                       float x2, float y2, int32_t width, int32_t height, float* outX, float* outY);
void gradientMatrix(const float* outX, const float* outY, float* gxx, float* gxy, float* gyy,
                    int32_t n);
void errorVector(const float* difference, const float* outX, const float* outY, float* ex,
                 float* ey, int32_t n);
float sumAbsWindow(const float* window, int32_t n);
