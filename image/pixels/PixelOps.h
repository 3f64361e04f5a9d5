#pragma once
// Per-pixel and alpha operations on whole images: clamping, clearing, channel set and scale,
// premultiplication, alpha tests and alpha-state tracking, and centred copies. The results,
// refusals, errors and threading follow WholeImage.h; the alpha state field of an image is changed
// only by PLEnsureStraightAlpha, PLEnsurePremultipliedAlpha and PLDetectAlphaState.
#include <cstdint>

#include "image/core/PLImage.h"

// Alpha state of a PLImage (PLImage::alphaState).
enum PLAlphaState : int32_t {
  kPLAlphaOpaque = 0,        // alpha full everywhere
  kPLAlphaStraight = 1,      // colour not multiplied by alpha
  kPLAlphaPremultiplied = 2, // colour multiplied by alpha
  kPLAlphaUndetermined = 3,  // the state of a new image
};

// Mode values of the operations with an OpenCL variant (Dispatch.h).
extern int32_t gOpenCLModeImageClamp01;
extern int32_t gOpenCLModeImageClearColor;
extern int32_t gOpenCLModeImageClearChannel;
extern int32_t gOpenCLModeScaleChannel;
extern int32_t gOpenCLModePremultiplyRGBA;
extern int32_t gOpenCLModeAlphaIsFullOff;
extern int32_t gOpenCLModeAlphaIsNotFullOn;

// Clamps every value of a float image to [0, 1]; NaN stays. Other pixel types: 5.
int32_t PLImageClamp01(PLImage* image);
// Sets every pixel to (c0, c1, c2, c3), an n-channel image taking c0..c(n-1): 8-bit
// trunc(c × 255 + 0.5) and 16-bit trunc(c × 65535 + 0.499) in double precision, clamped to the
// type's range; float c × the maximum value. Runs on the calling thread.
int32_t PLImageClearColor(PLImage* image, float c0, float c1, float c2, float c3);
// Sets one channel of every pixel (8-bit trunc(v × 255 + 0.5), 16-bit trunc(v × 65535 + 0.5),
// clamped; float v). A channel outside the image: 5.
int32_t PLImageClearChannel(PLImage* image, int32_t channel, float value);
// Multiplies one channel by the factor: integers rounded and clamped to the type's range; float
// alpha (channel 3) clamped to [0, 1]; other float channels clamped to [FLT_MIN, FLT_MAX].
int32_t PLScaleChannel(PLImage* image, int32_t channel, float factor);
// Premultiplies a 4-channel image in place (other channel counts: 5).
int32_t PLPremultiplyRGBA(PLImage* image);
// colour × alpha / (maximum × scale) from the source (null: the destination itself) into the
// destination; alpha copied. The source has the destination's layout. Integer results are
// rounded and clamped to the type's range. CPU only; PLPremultiplyRGBA is its dispatcher.
int32_t PLConvertNonPreMultToPreMultScale(PLImage* destination, PLImage* source, float scale);
// Rows first..last of a 4-channel 8-bit, 16-bit or float image premultiplied in place on the
// calling thread, pixel for pixel as PLConvertNonPreMultToPreMultScale(image, null, 1) does; for
// callers that run their own row bands. The caller has checked the image and made it current.
void PLPremultiplyRowsHere(const PLImage& image, int32_t first, int32_t last);
// PLImage::PreMultToNonPreMult.
int32_t PLUnpremultiply(PLImage* image);
// State 2: divides colour by alpha and sets state 1. State 1: multiplies and sets state 2. The
// state moves when the conversion ran or the image has no alpha channel to convert.
int32_t PLEnsureStraightAlpha(PLImage* image);
int32_t PLEnsurePremultipliedAlpha(PLImage* image);
// Alpha full everywhere: state 0. Otherwise an undetermined state becomes 2 (premultiplied) or
// 1; a known state stays. Returns the state.
int32_t PLDetectAlphaState(PLImage* image, bool premultiplied);
// PLDetectAlphaState with PLAlphaIsNotFullOn's answer for the image already found (alphaFull:
// it answered false), for callers that read the alpha in a pass of their own.
int32_t PLSetDetectedAlphaState(PLImage* image, bool alphaFull, bool premultiplied);
// Whether every alpha of one row of width 4-channel pixels of an 8-bit, 16-bit or float image
// holds the type's full value (1.0f exactly for float): PLAlphaIsNotFullOn's test of a row.
bool PLRowAlphaFull(const uint8_t* row, int64_t width, int32_t pixelType);
// Alpha tests over 4-channel images (an image without alpha is opaque: both answer false).
bool PLAlphaIsFullOff(PLImage* image);
bool PLAlphaIsNotFullOn(PLImage* image);
// Copies the source into the destination, the smaller centred in the larger on each axis;
// destination pixels outside the copy keep their values. PLCopyCentered keeps values as
// numbers (a null image: 7); PLCopyConvertCentered converts by the maximum values.
int32_t PLCopyCentered(PLImage* destination, PLImage* source);
int32_t PLCopyConvertCentered(PLImage* destination, PLImage* source);

// OpenCL variants, reached only with a bound device and mode 2; PLErr 11 without a device.
void PLImageClamp01OCL(PLImage* image);
void PLImageClearColorOCL(PLImage* image, float c0, float c1, float c2, float c3);
void PLImageClearChannelOCL(PLImage* image, int32_t channel, float value);
void PLScaleChannelOCL(PLImage* image, int32_t channel, float factor);
void PLConvertNonPreMultToPreMultScaleOCL(PLImage* destination, PLImage* source, float scale);
bool PLAlphaIsFullOffOCL(PLImage* image);
bool PLAlphaIsNotFullOnOCL(PLImage* image);
