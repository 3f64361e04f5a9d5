#pragma once
// The motion model of the direct global motion estimation and its robust increment solver.
//
// At one pyramid level the second image is sampled where the current motion moves each pixel of
// the first, the grey difference is the residual, and a small correction of the motion is solved
// by weighted least squares, the pixels reweighted by Tukey's biweight of their residual until
// the correction settles.
//
// A pixel (x, y) moves by u = tx + a (x - cx) + b (y - cy), v = ty + c (x - cx) + d (y - cy) and
// is compared with the second image at (x + u, y + v), whose grey level is raised by beta. A
// translation has a = b = c = d = 0, a rigid motion a = d = 0 and c = -b, a similarity a = d and
// c = -b. The support of a level is the pixels of its box (columns box[0] .. box[2] - 1, rows
// box[1] .. box[3] - 1) whose mask value is the key. Nothing here throws but the pool itself.
#include <cstdint>

#include "features/motion/GaussianScaleSpace.h"

// Indices of the parameters; 6 to 11 are further coefficients that stay 0 here.
enum : int32_t {
  kMotionTx = 0,
  kMotionTy = 1,
  kMotionA = 2,
  kMotionB = 3,
  kMotionC = 4,
  kMotionD = 5,
  kMotionBeta = 12,
  kMotionParams = 13,
};

struct GlobalMotionModel {
  int32_t kind = 1; // 1 translation, 2 rigid, 3 similarity
  int32_t box[4] = {0, 0, 0, 0};
  double params[kMotionParams] = {};
  double cx = 0.0;
  double cy = 0.0;
  int32_t usedCount = 0;
  double usedFraction = 0.0;
  uint8_t paramCount = 2; // 2 translation, 3 rigid, 4 similarity
  uint8_t brightness = 0; // beta is solved for as one more parameter
};

// 0 for a translation (kind 1), 1 for the linear kinds 2 and 3, -1 otherwise.
int32_t modelClass(int32_t kind);

// Motion parameters that a model may take: |tx|, |ty| <= 10000 and params 2 .. 11 within 50
// (NaN is outside).
bool motionParamsValid(const double params[kMotionParams]);

// How much each parameter's change counts towards convergence: tx and ty 1; for the linear class a
// and c a quarter of the box's width, b and d a quarter of its height; beta 0.05 when the model
// estimates it; the rest 0.
void convergenceWeights(const GlobalMotionModel& model, const int32_t box[4],
                        double out[kMotionParams]);

// dst takes src's kind, counts, flag, parameters and centre (its box stays); then |n| times cx,
// cy, tx and ty are halved (n > 0, towards coarser levels) or doubled (n < 0).
void rescaleModel(const GlobalMotionModel& src, GlobalMotionModel& dst, int32_t n);
// The same motion about the centre (column, row) into out: tx, ty (and a .. d for the linear
// class) moved, beta copied, the further coefficients 0. True when out is valid.
bool recentreModel(const GlobalMotionModel& model, double out[kMotionParams], double row,
                   double column);
// mode 0: header (centre, counts, flag, kind) and the parameters of src's class (2 or 6; the rest
// up to 11 zeroed), beta copied when src estimates it, else 0; mode 1: only those parameters
// (beta when src estimates it); mode 2: header, box and used count, every parameter 0.
void copyModel(const GlobalMotionModel& src, GlobalMotionModel& dst, int32_t mode);

// Over the box: for every support pixel whose moved position (x', y') lies inside the level (x',
// y' >= 0 and their integer parts below width - 1, height - 1), the second grey level and the
// two derivative images given are sampled bilinearly there; outGradX and outGradY take the
// derivative samples and outResidual grey2 + beta - grey1. Other pixels of the box get 0 in all
// three. Returns the count of sampled pixels, or -1 when the model recentred at the origin is
// not valid.
int32_t warpAndResidual(const ShortLevel& mask, uint16_t key, const ShortLevel& grey1,
                        const ShortLevel& grey2, const FloatLevel& srcGradX,
                        const FloatLevel& srcGradY, const int32_t box[4],
                        const GlobalMotionModel& model, FloatLevel& outGradX, FloatLevel& outGradY,
                        FloatLevel& outResidual);

// Every weight of the level 0, then each support pixel 1, or when robust the biweight of its
// residual: e = r / (1.1 C) in single precision, (1 - e^2)^2 for e^2 <= 1, else 0.
void initialWeights(const ShortLevel& mask, uint16_t key, bool robust, double C,
                    const int32_t box[4], const FloatLevel& residual, FloatLevel& weights);
// The biweight of each support pixel's residual carried forward by the increment (r + gradX du +
// gradY dv + dbeta, in double). Kinds other than 1, 2, 3 change nothing.
void updateWeights(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                   const double increment[kMotionParams], int32_t kind, double cx, double cy,
                   const ShortLevel& mask, uint16_t key, const int32_t box[4], FloatLevel& weights,
                   double C);

// The weighted normal equations of one kind (regularised by 5 x identity) over the support
// pixels with a weight above 0.01, solved when more than twice as many pixels as unknowns were
// used; the solution goes into increment's parameters. False (parameters unchanged) otherwise.
bool solveTranslation(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                      const ShortLevel& mask, uint16_t key, const int32_t box[4],
                      const FloatLevel& weights, GlobalMotionModel& increment);
bool solveRigid(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                const ShortLevel& mask, uint16_t key, const int32_t box[4],
                const FloatLevel& weights, GlobalMotionModel& increment);
bool solveSimilarity(const FloatLevel& gradX, const FloatLevel& gradY, const FloatLevel& residual,
                     const ShortLevel& mask, uint16_t key, const int32_t box[4],
                     const FloatLevel& weights, GlobalMotionModel& increment);

// Reweighted least squares for one increment (whose parameters the caller zeroed): weights from
// the residuals, then up to maxIterations solves, each reweighting by the residuals the solution
// predicts, until the solution changes by 0.1 or less (parameters weighed: tx and ty 1, for the
// linear class a and c by a quarter of the box's width, b and d of its height, beta 0.05). False
// when maxIterations <= 0, the kind is not 1, 2 or 3, or a solve fails.
bool solveIncrement(const ShortLevel& mask, uint16_t key, const int32_t box[4],
                    GlobalMotionModel& increment, bool robust, FloatLevel& weights,
                    int32_t maxIterations, double C, const FloatLevel& gradX,
                    const FloatLevel& gradY, const FloatLevel& residual);

// Over the support: type 0 the smallest and largest residual, type 1 of their magnitudes; types
// 2 and 3 the same over every pixel of the box. Start values 100000 and -100000.
void residualRange(const FloatLevel& residual, const int32_t box[4], const ShortLevel& mask,
                   uint16_t key, int32_t type, double* min, double* max);
// type 0 the standard deviation of the support residuals, type 1 their median absolute deviation,
// other types (and an empty support) 0.
double residualSpread(const ShortLevel& mask, uint16_t key, const int32_t box[4],
                      const FloatLevel& residual, int32_t type);
// The support residuals row by row into out (room for the box's pixel count); their number.
int32_t collectResiduals(float* out, const ShortLevel& mask, uint16_t key, const int32_t box[4],
                         const FloatLevel& residual);
// 1.48 x the median absolute deviation about the value of rank n / 2 (1-based, ascending), the
// deviations also taken at rank n / 2. The values are replaced by their deviations. 0 for n < 2.
double medianAbsDeviation(float* values, int32_t n);
