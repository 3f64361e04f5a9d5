#pragma once
// Scale-invariant keypoints of a grey float image by differences of Gaussians: a Gaussian scale
// space in octaves, the differences of adjacent levels, the extrema of each 3 x 3 x 3
// neighbourhood refined to sub-pixel position and sub-level scale, kept when their contrast is
// high enough and they do not lie on an edge. Each keypoint then gets up to four dominant
// gradient orientations and, for each, a 128-value descriptor (a 4 x 4 grid of 8-bin gradient
// orientation histograms), which become robust feature points of kind 1 that two images can be
// matched by.
//
// Octave o is the input scaled by 2^-o (W >> o, or W << -o below 0), with levels s_min .. s_max
// of sigma sigma0 x 2^(s / S) in the octave's own pixels.
#include <cstdint>

#include "features/keypoints/FeatureStorage.h"
#include "image/core/QVMem.h"

class PLImage;

struct DoGKeypoint {
  float sigma;        // in input pixels
  int32_t o;          // octave
  int32_t ix, iy, is; // integer position in the octave and integer level
  float x, y;         // refined position in input pixels
  float s;            // refined level
};
static_assert(sizeof(DoGKeypoint) == 32);

// An array of keypoint pointers whose capacity is a multiple of the growth step; an owning list
// deletes the keypoints that leave it.
class DoGKeypointList : public QVMem {
public:
  explicit DoGKeypointList(bool owns = true) : owns(owns) {}
  virtual ~DoGKeypointList() { resize(0); }
  DoGKeypointList(const DoGKeypointList&) = delete;
  DoGKeypointList& operator=(const DoGKeypointList&) = delete;

  // n <= 0 empties the list and frees its storage. False, with the list unchanged, when growing
  // cannot get memory; new slots are null.
  bool resize(int32_t n);
  // Stores a copy of the keypoint at the end; false when memory runs out (nothing stored).
  bool append(const DoGKeypoint& keypoint);
  void clear() { resize(0); }

  DoGKeypoint** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t step = 4096;
  bool owns = true;
};

struct QV_DoGDetector {
  QV_DoGDetector() = default;
  ~QV_DoGDetector() { destroy(); }
  QV_DoGDetector(const QV_DoGDetector&) = delete;
  QV_DoGDetector& operator=(const QV_DoGDetector&) = delete;

  // Builds every level of every octave from a W x H row-major float image. PLErr 5 for a size
  // whose first octave or last octave has no pixels, or parameters outside their use; PLErr 1
  // when the levels cannot be allocated.
  void buildScaleSpace(const float* pixels, int32_t W, int32_t H);
  // Fills the keypoint list from the scale space (threshold on the differences, edgeThreshold the
  // largest ratio of principal curvatures).
  void detect(float threshold, float edgeThreshold);
  // Gaussian smoothing of one w x h level into another, or in place.
  void smoothLevel(float* dst, const float* src, int32_t w, int32_t h, float sigma);
  // The work buffer and the octaves for the current sizes; kept when the sizes agree. False when
  // memory runs out (everything released).
  bool allocateLevels();
  void releaseBuffers();
  void destroy();

  float* levelData(int32_t o, int32_t s) const;
  int32_t octaveWidth(int32_t o) const { return o >= 0 ? W >> o : W << -o; }
  int32_t octaveHeight(int32_t o) const { return o >= 0 ? H >> o : H << -o; }
  DoGKeypoint keypointAt(int32_t i) const { return *keypoints.items[i]; }

  // Magnitude and angle in [0, 2 pi) of the gradient of levels s_min + 1 .. s_max - 2 of octave
  // o, interior pixels only, into the work buffer (kept while o stays the same).
  void computeGradients(int32_t o);
  // Up to four dominant orientations of the keypoint (radians); 0 for a keypoint outside the
  // scale space.
  int32_t computeOrientations(const DoGKeypoint& keypoint, float angles[4]);
  // The 128-value descriptor of the keypoint at orientation theta; nothing is written for a
  // keypoint outside the scale space.
  void computeDescriptor(float histogram[128], const DoGKeypoint& keypoint, float theta);

  float nominalSigma = 0.5f;
  float sigma0 = 2.0158737f; // 1.6 x 2^(1/3)
  int32_t O = 3;
  int32_t S = 3;
  int32_t oMin = -1;
  int32_t sMin = -1;
  int32_t sMax = 4;
  float magnification = 3.0f;
  bool normalise = true;

  float* work = nullptr;
  int64_t workSize = 0; // floats
  bool gradientsCached = false;
  int32_t gradientOctave = 0;
  float** octaves = nullptr;
  int32_t octaveCount = 0; // octaves allocated
  int32_t W = 0;
  int32_t H = 0;
  int32_t allocatedW = 0; // the size the buffers were made for
  int32_t allocatedH = 0;
  DoGKeypointList keypoints;

private:
  int64_t levelPixels(int32_t o) const {
    return static_cast<int64_t>(octaveWidth(o)) * octaveHeight(o);
  }
};

// Each of the h source rows becomes one column of dst (2w rows of h values): src[0],
// (src[0] + src[1]) / 2, src[1], ..., src[w - 1], src[w - 1]. Two passes double both sides.
void UpsampleRowsTransposed(float* dst, const float* src, int32_t w, int32_t h);
// Every step-th pixel of every step-th row into a (w / step) x (h / step) image.
void SubsampleByStep(float* dst, const float* src, int32_t w, int32_t h, int32_t step);
// flags[x] = 1 for each x in 1 .. w - 2 where row[x] is a keypoint candidate, else 0: at least
// limit and strictly above its 26 neighbours (the rows w before and after, the levels so before
// and after), or at most -limit and strictly below them.
void markDoGCandidates(const float* row, int32_t w, int64_t so, float limit, uint8_t* flags);
// The gradient of the interior pixels x = 1 .. w - 2 of the row that starts at index row of a
// level whose rows hold w values: magnitude into gradients[2 i] and the angle in [0, 2 pi) into
// gradients[2 i + 1], as computeGradients stores them.
void DoGGradientRow(const float* level, float* gradients, int64_t row, int32_t w);
// dst = a - b over n values.
void SubtractImages(const float* a, const float* b, float* dst, int64_t n);

// Detects the keypoints of the image, reduced so that its longer side is at most maxSize, and
// fills set (emptied first) with kind-1 points: position in input pixels with y counting up from
// the last row, scale, orientation (the negated keypoint angle) and 128 descriptor bytes of
// 512 x value, saturated at 255. PLErr 5 for a missing or empty image, a missing set or a maxSize
// below 1; PLErr 1 when memory runs out; other PLErr of the image operations pass through.
// detector, when given, does the work with the settings of a new detector and keeps its scale
// space buffers for a next call at the same working size; else one is made for the call.
bool DetectDoGFeatures(PLImage* image, TalvixRobustFeatPointSet* set, int32_t maxSize,
                       QV_DoGDetector* detector = nullptr);
// Pairs each point of setA with its nearest point of setB by descriptor distance when that is
// clearly nearer than the second nearest (ratio 0.6), appending (xA, yA, xB, yB, distance) records
// with ids 0. False, with the list unchanged, when the descriptors cannot be unpacked.
bool MatchDoGFeatures(const TalvixRobustFeatPointSet& setA, const TalvixRobustFeatPointSet& setB,
                      TalvixFeatMatchList& matches);
// count x 128 floats of the points' descriptor bytes, or null when memory runs out or a point
// has no 128-byte descriptor. Freed with QVMemFree.
float* descriptorsAsFloats(const TalvixRobustFeatPointSet& set);
// The nearest of n candidates (128 floats each) to query: index := its position when ratio^2 x
// the second nearest squared distance exceeds the nearest, else -1. Returns the nearest squared
// distance truncated to an int (100000000 when n is 0).
int32_t FindNearestDescriptor(const float* query, const float* candidates, int32_t n, float ratio,
                              int32_t* index);
// The stored byte of a descriptor value: trunc(512 x value), 255 from 0.5 on, 0 for values that
// are not positive.
uint8_t DoGDescriptorByte(float value);
// Divides the values by their Euclidean norm plus 1.19209e-7.
void NormalizeL2(float* first, float* last);
float MaxOfFloats(const float* values, int32_t n);
