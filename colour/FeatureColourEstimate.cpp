#include "colour/FeatureColourEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "colour/PLRandom.h"
#include "features/keypoints/RobustMatching.h"
#include "features/matching/FeatureMatchDriver.h"
#include "features/numerics/NLSolver.h"
#include "features/numerics/TalvixMatrix.h"
#include "image/core/PLErr.h"
#include "image/filtering/GaussianBlur.h"
#include "image/pixels/PixelOps.h"

namespace {

constexpr uint32_t kColourFitSeed = 110968;
constexpr int32_t kColourFitTrials = 1000;
constexpr float kColourBlurRadius = 3.0f;
// The driver's result is used only with more matches than this.
constexpr int32_t kFewestDriverMatches = 5;
// The direct matching's settings when the driver falls short.
constexpr float kDirectSpacing = 10.0f;
constexpr int32_t kDirectMaxSide = 720;
constexpr int32_t kModelValues = 12;

struct ImageDeleter {
  void operator()(PLImage* image) const { delete image; }
};
using ImagePtr = std::unique_ptr<PLImage, ImageDeleter>;

// A 4-channel float top-down copy of the image, blurred.
ImagePtr BlurredCopy(PLImage* image) {
  ImagePtr copy(new PLImage(image->width, image->height, 4, kPLPixelFloat, 0));
  if (const int32_t code = PLCopyConvertCentered(copy.get(), image)) PLThrow(code);
  PLBlur(copy.get(), kColourBlurRadius, 0);
  return copy;
}

// trunc(v) held to 0 .. n - 1 (NaN: 0).
int64_t HeldIndex(float v, int64_t n) {
  if (!(v >= 0.0f)) return 0;
  return v >= static_cast<float>(n - 1) ? n - 1 : static_cast<int64_t>(v);
}

// The colour of the pixel (trunc(x), trunc(y)), held to the image.
void ReadColour(const PLImage& image, float x, float y, float* out) {
  const float* p = reinterpret_cast<const float*>(
      image.PixelAddress(HeldIndex(x, image.width), HeldIndex(y, image.height)));
  out[0] = p[0];
  out[1] = p[1];
  out[2] = p[2];
}

// Least squares over the pairs picked: d = (A^T A)^-1 A^T f, A's three rows per pair the source
// colour and 1 in the block of one channel. The normal matrix is summed pair by pair as the
// product of the transpose with A sums it (the zero entries add nothing). False when the normal
// matrix cannot be inverted.
bool FitModel(const float* source, const float* reference, const int32_t* picks, int32_t n,
              double model[12]) {
  TalvixMatrix AtA(kModelValues, kModelValues);
  TalvixVector Atf(kModelValues);
  std::fill(AtA.data, AtA.data + kModelValues * kModelValues, 0.0);
  std::fill(Atf.data, Atf.data + kModelValues, 0.0);
  for (int32_t k = 0; k < n; ++k) {
    const float* s = source + 3 * static_cast<int64_t>(picks[k]);
    const float* r = reference + 3 * static_cast<int64_t>(picks[k]);
    const double row[4] = {s[0], s[1], s[2], 1.0};
    for (int32_t c = 0; c < 3; ++c) {
      const int32_t o = 4 * c;
      for (int32_t i = 0; i < 4; ++i) {
        for (int32_t j = 0; j < 4; ++j) AtA(o + i, o + j) += row[i] * row[j];
        Atf(o + i) += row[i] * static_cast<double>(r[c]);
      }
    }
  }
  TalvixMatrix inverse;
  if (!AtA.inverse(inverse)) return false;
  const TalvixVector d = TalvixMatrix::multiplyVector(inverse, Atf);
  for (int32_t i = 0; i < kModelValues; ++i) {
    if (!std::isfinite(d(i))) return false;
    model[i] = d(i);
  }
  return true;
}

float MeanResidual(const float* source, const float* reference, int32_t count,
                   const double model[12]) {
  double sum = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const float* s = source + 3 * static_cast<int64_t>(i);
    const float* r = reference + 3 * static_cast<int64_t>(i);
    sum += matchColourResidual(s[0], s[1], s[2], r[0], r[1], r[2], model);
  }
  return static_cast<float>(sum / count);
}

// The tone (power, gain, offset) for the 3 x 4 matrix.
void FitTone(FeatureToneContext& context, float tone[3]) {
  TalvixNLSolverND solver(3, &featureToneResidual, 8, 8, 1000, &context);
  const double lower[3] = {0.8, 0.5, -0.2}, upper[3] = {1.2, 2.0, 0.2}, start[3] = {1.0, 1.0, 0.0};
  double reached[3], value;
  solver.minimize(lower, upper, start, reached, &value);
  for (int i = 0; i < 3; ++i) tone[i] = static_cast<float>(reached[i]);
}

void SetNeutral(ColorMatrixTransform& t) {
  t = ColorMatrixTransform();
  t.kind = 2;
}

bool InsideImage(const PLImage& image, float x, float y) {
  return x >= 0.0f && y >= 0.0f && x < static_cast<float>(image.width) &&
         y < static_cast<float>(image.height);
}

} // namespace

bool settleFeatureColourMatches(int32_t driverCode, PLImage* source, PLImage* reference,
                                bool masked, TalvixFeatMatchList& list,
                                TalvixRobustFeatPointSet& set1, TalvixRobustFeatPointSet& set2) {
  if (driverCode == 0 && list.count > kFewestDriverMatches) return true;
  list.clear();
  return detectAndMatchRobustFeatures(source, reference, kDirectSpacing, kDirectMaxSide, true,
                                      masked, &set1, &set2, &list);
}

namespace {

bool EstimateFromFeatures(PLImage* reference, PLImage* source, const TalvixFeatMatchList* forced,
                          bool masked, float matrix[16], float offsets[3], float gainsTone[3],
                          float matrixTone[3]) {
  if (!reference || !source || !reference->pixels || !source->pixels) PLThrow(kPLErrInvalid);
  TalvixRobustFeatPointSet set1(2), set2(2);
  TalvixFeatMatchList list;
  QV_FeatMatchParams params;
  params.method = 1;
  params.alphaMargin = masked ? 1 : 0;
  params.inliersOnly = true;
  params.robustOption = true;
  params.model = 3;
  Transform3x3 driverTransform;
  float confidence = 0.0f;
  const int32_t code = matchImageFeatures(source, reference, params, list, &driverTransform,
                                          &confidence, nullptr, nullptr);
  if (!settleFeatureColourMatches(code, source, reference, masked, list, set1, set2)) return false;
  if (forced)
    for (int32_t i = 0; i < forced->count; ++i) {
      TalvixFeatMatch m = forced->items[i];
      // A forced pair off either image has no colour to read.
      if (!InsideImage(*source, m.x0, m.y0) || !InsideImage(*reference, m.x1, m.y1)) continue;
      m.score = kForcedMatchScore;
      list.insert(list.items + list.count, m);
    }
  ColorMatrixTransform t;
  SetNeutral(t);
  const bool result = fitColorMatrixToMatches(list, reference, source, t);
  std::memcpy(matrix, t.matrix, sizeof t.matrix);
  for (int i = 0; i < 3; ++i) offsets[i] = t.matrix[12 + i];
  std::memcpy(gainsTone, t.gainsTone, sizeof t.gainsTone);
  std::memcpy(matrixTone, t.matrixTone, sizeof t.matrixTone);
  return result;
}

} // namespace

float matchColourResidual(float sR, float sG, float sB, float rR, float rG, float rB,
                          const double p[12]) {
  const float dR = static_cast<float>(rR - (p[0] * sR + p[1] * sG + p[2] * sB + p[3]));
  const float dG = static_cast<float>(rG - (p[4] * sR + p[5] * sG + p[6] * sB + p[7]));
  const float dB = static_cast<float>(rB - (p[8] * sR + p[9] * sG + p[10] * sB + p[11]));
  return std::sqrt(dR * dR + dG * dG + dB * dB);
}

double featureToneResidual(const double* parameters, void* userData) {
  const auto& c = *static_cast<const FeatureToneContext*>(userData);
  const float power = static_cast<float>(parameters[0]);
  const float gain = static_cast<float>(parameters[1]);
  const float offset = static_cast<float>(parameters[2]);
  double sum = 0.0;
  for (int32_t i = 0; i < c.count; ++i) {
    const float* s = c.source + 3 * static_cast<int64_t>(i);
    const float* r = c.reference + 3 * static_cast<int64_t>(i);
    float m[3];
    for (int k = 0; k < 3; ++k) {
      const float* row = c.matrix + 4 * k;
      float v = row[0] * s[0] + row[1] * s[1] + row[2] * s[2] + row[3];
      if (!(v < 1.0f))
        v = 1.0f;
      else if (v < 0.0f)
        v = 0.0f;
      m[k] = v;
    }
    const float lm = 0.299f * m[0] + 0.587f * m[1] + 0.114f * m[2];
    const float lr = 0.299f * r[0] + 0.587f * r[1] + 0.114f * r[2];
    sum += std::fabs(lr - (std::pow(lm, power) * gain + offset));
  }
  return sum;
}

namespace {

// A pair next to a sample that is not finite, or too large for the squares of the fit (the blur
// carries it a few pixels), would take the whole fit with it.
bool FinitePair(const float* sourceColours, const float* referenceColours, int32_t i) {
  constexpr float kLargestColour = 1e18f;
  for (int k = 0; k < 3; ++k) {
    if (!(std::fabs(sourceColours[3 * static_cast<int64_t>(i) + k]) <= kLargestColour) ||
        !(std::fabs(referenceColours[3 * static_cast<int64_t>(i) + k]) <= kLargestColour))
      return false;
  }
  return true;
}

// The 3 x 4 model of the pairs' colours in the first three rows of M (left as it is when the
// plain fit cannot be made: too few pairs, colours without spread). The plain fit over every
// pair is kept unless it leaves a larger mean residual than no change at all; then the best of
// the fits to random two-thirds of its inliers (forced pairs always among them) is taken, when
// one does better than the plain fit.
void FitMatrix(const TalvixFeatMatchList& list, const float* sourceColours,
               const float* referenceColours, float M[16]) {
  const int32_t c = list.count;
  PLRandomSequence random(kColourFitSeed);
  QVMemBlock indexBlock(static_cast<uint64_t>(c) * 2 * sizeof(int32_t));
  int32_t* all = indexBlock.as<int32_t>();
  int32_t* inliers = all + c;
  for (int32_t i = 0; i < c; ++i) all[i] = i;

  double d[12];
  if (!FitModel(sourceColours, referenceColours, all, c, d)) return;
  double rawSum = 0.0;
  for (int32_t i = 0; i < c; ++i) {
    const float* s = sourceColours + 3 * static_cast<int64_t>(i);
    const float* r = referenceColours + 3 * static_cast<int64_t>(i);
    const float dR = r[0] - s[0], dG = r[1] - s[1], dB = r[2] - s[2];
    rawSum += std::sqrt(dR * dR + dG * dG + dB * dB);
  }
  const float raw = static_cast<float>(rawSum / c);
  float Q = MeanResidual(sourceColours, referenceColours, c, d);
  if (!(raw > Q)) return;
  // The inlier records' truncated coordinates name the same pixels, so their colours are the
  // ones already read.
  int32_t count = 0;
  for (int32_t i = 0; i < c; ++i) {
    const float* s = sourceColours + 3 * static_cast<int64_t>(i);
    const float* r = referenceColours + 3 * static_cast<int64_t>(i);
    if (list.items[i].score == kForcedMatchScore ||
        matchColourResidual(s[0], s[1], s[2], r[0], r[1], r[2], d) <= Q)
      inliers[count++] = i;
  }
  const int32_t n = (2 * count) / 3;
  double best[12];
  bool found = false;
  for (int32_t trial = 0; trial < kColourFitTrials; ++trial) {
    for (int32_t k = count - 1; k >= 1; --k) {
      const int32_t j = static_cast<int32_t>(static_cast<float>(k) *
                                             (static_cast<float>(random.Next()) / 32767.0f));
      std::swap(inliers[k], inliers[j]);
    }
    double e[12];
    // A subset whose colours do not span the space gives no model: the trial is skipped.
    if (!FitModel(sourceColours, referenceColours, inliers, n, e)) continue;
    const float Y = MeanResidual(sourceColours, referenceColours, c, e);
    if (Y < Q) {
      Q = Y;
      std::memcpy(best, e, sizeof best);
      found = true;
    }
  }
  if (found) {
    std::fill(M, M + 16, 0.0f);
    for (int32_t i = 0; i < 12; ++i) M[i] = static_cast<float>(best[i]);
  }
}

// The tones of the pairs' colours: matrixTone after the matrix halfway to the identity,
// gainsTone after no matrix.
void FitTones(const float* sourceColours, const float* referenceColours, int32_t count,
              const float M[16], ColorMatrixTransform& t) {
  FeatureToneContext context;
  context.source = sourceColours;
  context.reference = referenceColours;
  context.count = count;
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 3; ++j)
      context.matrix[4 * i + j] = (M[4 * i + j] + (i == j ? 1.0f : 0.0f)) / 2.0f;
    context.matrix[4 * i + 3] = M[4 * i + 3];
  }
  FitTone(context, t.matrixTone);
  for (int32_t i = 0; i < 12; ++i) context.matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  FitTone(context, t.gainsTone);
}

} // namespace

bool fitColorMatrixToMatches(const TalvixFeatMatchList& list, PLImage* reference, PLImage* source,
                             ColorMatrixTransform& t) {
  const int32_t c = list.count;
  if (c == 0) {
    SetNeutral(t);
    return false;
  }
  if (!reference || !source) PLThrow(kPLErrInvalid);
  ImagePtr S = BlurredCopy(source);
  ImagePtr R = BlurredCopy(reference);
  // Every pair's colours, read once; the trials and the tone fits read these.
  QVMemBlock colourBlock(static_cast<uint64_t>(c) * 6 * sizeof(float));
  float* sourceColours = colourBlock.as<float>();
  float* referenceColours = sourceColours + 3 * static_cast<int64_t>(c);
  for (int32_t i = 0; i < c; ++i) {
    const TalvixFeatMatch& m = list.items[i];
    ReadColour(*S, m.x0, m.y0, sourceColours + 3 * static_cast<int64_t>(i));
    ReadColour(*R, m.x1, m.y1, referenceColours + 3 * static_cast<int64_t>(i));
  }
  // Pairs whose colours are not finite are left out, and the fit is made on the others.
  int32_t finite = 0;
  for (int32_t i = 0; i < c; ++i) finite += FinitePair(sourceColours, referenceColours, i) ? 1 : 0;
  if (finite < c) {
    TalvixFeatMatchList kept;
    for (int32_t i = 0; i < c; ++i)
      if (FinitePair(sourceColours, referenceColours, i))
        kept.insert(kept.items + kept.count, list.items[i]);
    return fitColorMatrixToMatches(kept, reference, source, t);
  }

  float M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  FitMatrix(list, sourceColours, referenceColours, M);
  // Row 3 repeats the offsets.
  M[12] = M[3];
  M[13] = M[7];
  M[14] = M[11];
  M[15] = 1.0f;
  t.kind = 2;
  std::memcpy(t.matrix, M, sizeof M);
  FitTones(sourceColours, referenceColours, c, M, t);
  return true;
}

bool estimateFeatureColorTransform(PLImage* reference, PLImage* source,
                                   const TalvixFeatMatchList* forced, float matrix[16],
                                   float offsets[3], float gainsTone[3], float matrixTone[3]) {
  return EstimateFromFeatures(reference, source, forced, false, matrix, offsets, gainsTone,
                              matrixTone);
}

bool estimateFeatureColorTransformMasked(PLImage* reference, PLImage* source,
                                         const TalvixFeatMatchList* forced, float matrix[16],
                                         float offsets[3], float gainsTone[3],
                                         float matrixTone[3]) {
  return EstimateFromFeatures(reference, source, forced, true, matrix, offsets, gainsTone,
                              matrixTone);
}
