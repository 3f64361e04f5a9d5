#pragma once
// Colour correction: estimating the colour transform that makes a source look like a reference,
// applying it, the grading adjustment (log input, white balance, lift, gamma, gain, offset,
// saturation), and blending the hue, saturation and luminance of a source back into a result.
//
// Shared rules
// - Images are 4-channel PLImages (R, G, B, alpha) of pixel type 8-bit, 16-bit or float; full
//   value 255, 65535 or 1. Colours in the records are normalised: 0 to 1 is the full range of
//   every pixel type. Rows are logical rows (PLImage.h); alpha is never written.
// - The entries (QVColorCorrection) refuse a null image, another channel count or another pixel
//   type with PLErr 5 before touching anything; a PLErr of the services (allocation, the
//   parallel-for) passes to the caller with its code.
// - Integer results clamp to the type's range (a NaN gives the full value), add 0.5 and
//   truncate, so that neutral settings give back every stored value.
// - Float results are stored without scaling or clamping, except the HSL blend, which clamps.
// - Per-pixel arithmetic is single precision unless a comment says double. Image statistics are
//   summed in double precision row by row and the rows in order, so results do not depend on the
//   thread count.
#include <cstdint>
#include <memory>

#include "image/core/PLImage.h"

class TalvixFeatMatchList;

// How the application combines the matrix with tone curves and extra offsets (any other value
// reads as kColorMatrixMatrixTone).
enum ColorMatrixKind : int32_t {
  kColorMatrixNeutralTone = 0, // neutral tone, extra offsets added
  kColorMatrixGainsTone = 1,   // gainsTone, no extra offsets
  kColorMatrixMatrixTone = 2,  // matrixTone, extra offsets added
};

// What QVColorCorrection::estimateColorTransform estimates from (any other value estimates
// nothing).
enum ColorEstimateType : int32_t {
  kColorEstimateAllPixels = 0,      // statistics over all pixels
  kColorEstimateCountedPixels = 1,  // statistics over the pixels whose alpha is not 0
  kColorEstimateFeaturePoints = 2,  // the colours at matched feature points
  kColorEstimateOpaqueFeatures = 3, // the same over alpha above 0.99 only
};

struct ColorMatrixTransform {
  int32_t kind = kColorMatrixMatrixTone; // ColorMatrixKind
  // Row-major. Rows 0 to 2 act on the column (R, G, B, 1) of normalised colour; row 3 holds the
  // extra offsets (R, G, B) added to the translation, and 1.
  float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float matrixTone[3] = {1, 1, 0}; // power, gain, offset
  float gainsTone[3] = {1, 1, 0};
};

struct LiftGammaGainOffset {
  float lift = 1.0f;
  float gamma = 1.0f;
  float gain = 1.0f;
  float offset = 0.0f;
};

// Each channel uses the product of the master value and its own for lift, gamma and gain, and
// the sum of the two offsets.
struct ColorAdjustParams {
  bool logInput = false;    // colour is 10-bit log film code (0 to 1 for 0 to 1023)
  float refWhite = 0.6695f; // fractions of the 10-bit range
  float refBlack = 0.0928f;
  float filmGamma = 0.6f;
  float temperature = 0.0f; // 0 is 5000 K; one unit is about 25 K
  float tint = 0.0f;        // one unit is 1.5 / 3000 along the isotherm in (u, v)
  LiftGammaGainOffset master;
  LiftGammaGainOffset red;
  LiftGammaGainOffset green;
  LiftGammaGainOffset blue;
  float saturation = 1.0f; // 0 gives grey
};

class QVColorCorrection : public QVMem {
public:
  QVColorCorrection() = default;
  virtual ~QVColorCorrection() = default;

  // Estimates the transform that takes the colours of source to those of reference, from what
  // type (ColorEstimateType) names; from feature points (FeatureColourEstimate.h) with matches
  // (may be null) added as forced pairs; any other type estimates nothing and leaves the neutral
  // transform. transform.kind must be a ColorMatrixKind (else PLErr 5, the record untouched);
  // every other field is overwritten. An estimation that fails (a source without spread, no
  // counted pixel) is no error: the matrix is then the neutral one its phases fell back to and
  // the tones are neutral. Always true when it returns.
  static bool estimateColorTransform(int32_t type, PLImage* reference, PLImage* source,
                                     ColorMatrixTransform& transform, TalvixFeatMatchList* matches);
  // The transform on R, G, B of every pixel in place, mixed with the unchanged colour by amount:
  // at amount 1 the colour is the average of the matrix result and the unchanged colour, then
  // the tone curve; at amount 0 the image keeps its values.
  static void applyColorMatrix(PLImage* image, const ColorMatrixTransform& transform, float amount);
  // Output R, G, B := the result's colour moved towards the source's in hue (along the shorter
  // arc), saturation and lightness by the three amounts; colours are clamped to [0, 1]. The
  // source and the output share the result's pixel type and are at least its size; the output
  // may be the result.
  static void blendSourceHSL(PLImage* source, PLImage* result, PLImage* output, float hueAmount,
                             float saturationAmount, float luminanceAmount);
  // The adjustment record on R, G, B in place, mixed by amount with the white-balanced (and
  // linearised) colour.
  static void applyAdjust(PLImage* image, const ColorAdjustParams& params, float amount);
};

// ---- building blocks (used by the entries above and by the tests) ----------------------------

// Per-image statistics of the estimation, in the decorrelated space D = B A x (A: RGB to LMS
// cones, B: LMS to an achromatic and two opponent axes).
struct ColorStatistics {
  float meanRGB[3] = {0, 0, 0}; // histogram means, 0 to 1
  float meanDecorrelated[3] = {0, 0, 0};
  float stdDecorrelated[3] = {1, 1, 1}; // population deviation
};

// destination := X Y (4x4 row-major); destination may be X or Y.
void multiplyMatrix4x4(float* destination, const float* X, const float* Y);

// Measures an image: colours normalised by max; with masked, pixels whose alpha is 0 are left
// out. With firstMatrix (and firstOffsets) the image is measured as it looks half-way through
// that correction. A pixel type other than 8-bit, 16-bit and float leaves the initial values;
// another channel count is PLErr 5.
void accumulateColorStatistics(PLImage& image, ColorStatistics& statistics, float max, bool masked,
                               const float* firstMatrix = nullptr,
                               const float* firstOffsets = nullptr);

// The two-phase statistics estimation: first the full transfer (firstMatrix, firstOffsets), then
// the matrix that reaches the source's look half-way through it (matrix, offsets); then, when
// tonePower is not null and both phases succeeded, the tone refinement. False when a phase met
// statistics that are not finite numbers (that phase's outputs are then neutral) or the tone
// refinement failed.
bool estimateFromStatistics(PLImage& reference, PLImage& source, float* firstMatrix,
                            float* firstOffsets, float* matrix, float* offsets, float* tonePower,
                            float* toneGain, float* toneOffset, bool masked);

// Five points of a luminance distribution: the levels below which 1 % and 3 % of the counted
// pixels lie, the mean, and the levels above which 10 % and 1 % lie.
struct LuminanceProfile {
  float low1;
  float low3;
  float mean;
  float high10;
  float high1;
};
struct LuminanceProfileFree {
  void operator()(LuminanceProfile* profile) const noexcept;
};
using LuminanceProfilePtr = std::unique_ptr<LuminanceProfile, LuminanceProfileFree>;

// The profile of an 8-bit 4-channel image (masked: pixels with alpha not 0); null when the
// record cannot be allocated. PLErr 5 for another layout.
LuminanceProfilePtr computeLuminanceProfile(PLImage& image, bool masked);

// The size at which the tone curve is fitted: the longer side brought down to 512 (sides of at
// least 1); smaller images keep their size.
void toneWorkingSize(int64_t width, int64_t height, int64_t* workWidth, int64_t* workHeight);

// Fits the tone curve (power, gain, offset) applied after the matrix so that the luminance
// profile of the corrected source comes close to the reference's, inside the box power [0.8,
// 1.2], gain [0.5, 2], offset [-0.2, 0.2]. False, with the tone untouched, for an empty image or
// working images that cannot be made of the images; PLErr 1, with the tone untouched, when memory
// for the working images, the profile or the minimiser cannot be had.
bool refineToneCurve(PLImage& reference, PLImage& source, bool masked, const float* matrix,
                     const float* offsets, float* power, float* gain, float* offset);

// What the tone fit minimises: the summed distance between the reference profile and the profile
// of the corrected small source's luminance m = powf(Y, power) gain + offset (clamped to [0, 1]).
// The luminance of the source's counted pixels is read once, by prepareToneResidual.
struct ToneResidualContext {
  PLImage* image = nullptr; // 8-bit, 4 channels
  const LuminanceProfile* reference = nullptr;
  bool masked = false;
  const float* luminance = nullptr; // one value per counted pixel, in pixel order
  int64_t luminanceCount = 0;
  float* scratch = nullptr; // optional, luminanceCount floats: the tone runs in parallel
};
// Reads the luminance of the context's image into storage (one float per pixel).
void prepareToneResidual(ToneResidualContext& context, float* storage);
double toneResidual(const double* x, void* context);

// The per-pixel steps over logical rows first..last, for T = uint8_t, uint16_t or float (full is
// ignored for float).
template <class T>
void applyColorMatrixRows(int32_t first, int32_t last, const PLImage& image, const float* matrix,
                          const float* offsets, float power, float gain, float offset, float amount,
                          float full);
template <class T>
void blendSourceHSLRows(int32_t first, int32_t last, const PLImage& source, const PLImage& result,
                        const PLImage& output, float hueAmount, float saturationAmount,
                        float luminanceAmount, float full);
template <class T>
void applyAdjustRows(int32_t first, int32_t last, const PLImage& image,
                     const ColorAdjustParams& params, float amount, float full);

// One pixel: s the source colour, r the result colour (in and out), both in [0, 1].
void blendHSLPixel(const float* s, float* r, float hueAmount, float saturationAmount,
                   float luminanceAmount);
// Hue in [0, 1), lightness and saturation of a colour in [0, 1], and back.
void rgbToHslPixel(float r, float g, float b, float* hue, float* lightness, float* saturation);
void hslToRgbPixel(float hue, float lightness, float saturation, float* r, float* g, float* b);

// White balance: channel gains for a temperature and tint of the adjustment record (exactly 1 at
// 0 and 0), and the colour science behind them (temperatures in kelvin, double precision).
void whiteBalanceGains(float temperature, float tint, float* gains);
void temperatureTintToXY(double kelvin, double tint, double* x, double* y);
void daylightXY(double kelvin, double* x, double* y);
double isothermAngle(double kelvin);
double maxPositiveTint(double kelvin);
