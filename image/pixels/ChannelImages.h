#pragma once
// One-channel float images derived from a colour or one-channel image (MakeFloatFromChannel: the
// colour effects' matte channels and detail images, the grey images that feature matching tracks)
// and the whole-image steps on such images.
//
// Shared rules
// - Images are PLImages of pixel type 8-bit, 16-bit or float; full value 255, 65535 or 1.0. Rows
//   are logical rows (PLImage.h), so bottom-up and padded images give the same logical result.
// - Results. An operation returns 0 when it did its work or had none to do. A refusal leaves every
//   pixel as it was and returns 5 (a missing image, a destination that is not one-channel float,
//   a pixel type or channel count without a worker, images whose sizes differ, a mode it does not
//   know); PLMaskComputeAverage answers with the values it names.
// - Errors. Failures of the services (read-back to CPU memory, allocation, the parallel-for) are
//   thrown as PLErr and pass to the caller, except where an operation says it returns them.
// - Threads. Each band of rows writes only its own rows, so results do not depend on the thread
//   count.
// - GPU. Operations with an OpenCL variant read their own mode value (Dispatch.h); the variants
//   live in OCLChannelImages.cpp beside it.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode values of the operations with an OpenCL variant (Dispatch.h).
extern int32_t gOpenCLModeMakeFloatFromLuminance;
extern int32_t gOpenCLModeMakeFloatFromMaxRGB;
extern int32_t gOpenCLModeMakeFloatFromSingleChan;
extern int32_t gOpenCLModeMaskComputeAverage;
extern int32_t gOpenCLModeMaskFloatMakeGradientMag;

// Modes of MakeFloatFromChannel: the value written per pixel. Y is the luminance 0.29 R + 0.59 G
// + 0.12 B, s the caller's scale, M the source's maximum value.
enum QVChannelMode : int32_t {
  kChannelLuminance = 1, // Y x s / M
  kChannelMeanRGB = 2,   // (R + G + B) / 3 x s / M
  kChannel0 = 3,         // one channel, scaled by s (kChannel0 + c for channel c)
  kChannel1 = 4,
  kChannel2 = 5,
  kChannel3 = 6,
  kChannelSaturation = 7,
  kChannelLumaDistance = 8,  // Y x 255 / M, then its distance from the mean
  kChannelLumaStretch = 9,   // Y x 255 / M, then stretched away from the mean
  kChannelYellowBlue = 10,   // (R + G) / 2 weighed by the absence of blue
  kChannelCyanRed = 11,      // (G + B) / 2 weighed by the absence of red
  kChannelMagentaGreen = 12, // (R + B) / 2 weighed by the absence of green
  kChannelMax = 13,          // the largest of R, G and B / M
  kChannelMiddle = 14,
  kChannelMin = 15,
  kChannelRedOffset = 16,  // R - Y about the middle of the range
  kChannelBlueOffset = 17, // B - Y about the middle of the range
  kChannelHue = 18,
  kChannelLumaGradient = 19, // Y / M, then its gradient magnitude
  kChannelLuma255 = 20,      // Y x 255 / M
  kChannelChromaAngle = 21,  // the angle of (R, G) about the middle of the range
  kChannelLuma255Too = 22,   // the same as kChannelLuma255
};

// Writes one float value per pixel of the source into a one-channel float destination of the
// same size by the mode (QVChannelMode), scaled by scale where the mode says. Colour modes need
// 3 or more source channels; the channel modes need the channel. Any other mode is refused.
int32_t MakeFloatFromChannel(PLImage* destination, PLImage* source, int32_t mode, float scale);
// Kinds of PLMaskProcess.
inline constexpr int32_t kMaskGradient = 3;
inline constexpr int32_t kMaskDistance = 7;
inline constexpr int32_t kMaskStretch = 8;

// Whole-image steps on a one-channel float image: distance from the mean, stretch away from the
// mean or gradient magnitude by the kind; other kinds do nothing. The factor is not used.
int32_t PLMaskProcess(PLImage* image, int32_t kind, float factor);
// Mean of a one-channel float image: each row's sum over its width, the row means summed over the
// height, in single precision. With weights (an 8-bit one-channel image of the same size) the
// mean weighted by weight / 255. -1 for an image or weights it cannot read, -3 for an empty
// image.
float PLMaskComputeAverage(PLImage* image, PLImage* weights);
float PLMaskComputeAverageOCL(PLImage* image);
// Sobel gradient magnitude x 0.17677669529664 of a one-channel float source into a one-channel
// float destination of the same size (they may be one image), borders clamped.
int32_t PLMaskFloatMakeGradientMag(PLImage* destination, PLImage* source);
void PLMaskFloatMakeGradientMagOCL(PLImage* destination, PLImage* copy);
// OpenCL variants of the luminance, largest-component and channel modes; PLErr 11 without a
// device.
void MakeFloatFromLuminanceOCL(PLImage* destination, PLImage* source, float factor);
void MakeFloatFromMaxRGBOCL(PLImage* destination, PLImage* source, float factor);
void MakeFloatFromSingleChanOCL(PLImage* destination, PLImage* source, float scale,
                                int32_t channel);
