#pragma once
// Local colour transfer: the last colour step of the stereo match. At the working level the
// aligned view (the MatchTo view moved onto the Target, filled and blurred) and the Target,
// blurred alike, differ by the local colour; that difference, brought to full size by the
// resampling engine, is added to the full-size Target, so that the result keeps the Target's
// detail and takes the MatchTo view's local colour.
//
// Images: four-channel float images with values 0..1, channel 3 alpha. aligned and levelTarget
// have the working level's size, fullTarget and fullResult the full size.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode value of the OpenCL variant (full rule).
extern int32_t gOpenCLModeLocalColorTransfer;

// Below this alpha an aligned pixel carries no colour (compared in double precision).
inline constexpr double kLocalTransferMinAlpha = 0.0005;

// aligned becomes the difference (its colour cleared where its alpha is below 0.0005, else minus
// levelTarget's colour; alpha kept); PLResize brings it into fullResult with the filter kind (7
// read as 8) and blur 1; when that returns 0, fullTarget's colour is added to fullResult's, whose
// alpha stays the resized alpha. Returns the resize's code. Images of other layouts or sizes:
// PLErr 5, thrown before anything is written.
int32_t LocalColorTransfer(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                           PLImage* fullResult, int32_t filterKind);
int32_t LocalColorTransferCPU(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind);
// The kernels "localColorTransferCopy", "localColorTransferSub" and "localColorTransferAdd" in
// place of the two per-pixel passes; PLErr 11 without a device.
int32_t LocalColorTransferOCL(PLImage* aligned, PLImage* levelTarget, PLImage* fullTarget,
                              PLImage* fullResult, int32_t filterKind);

// The same transfer ending in the output itself, with no full-size float copy of the Target and
// no full-size float result: the Target is read as the host gave it (8-bit and 16-bit values
// become floats as a converting copy makes them, scaled by 1 / its maximum; float values as they
// are), and each sum goes into the output as a converting copy of the float result would put it
// (scaled by the output's maximum, rounded half up and clamped for integers). The output takes
// each row of the resized difference as the resize makes it; a level of the output's size, which
// the resize copies row by row, has its difference taken there too, so the aligned view is then
// left as it was (elsewhere it holds the difference, as LocalColorTransfer leaves it). The bits
// are those of LocalColorTransfer followed by that copy.
// LocalColorTransferWritesOutput tells whether the images allow it: the CPU variants of the
// transfer and the resize run, target and output are four-channel images of one size and pixel
// type (8-bit, 16-bit, or float with maximum 1 in the output) whose pixels exist and do not share
// memory.
bool LocalColorTransferWritesOutput(const PLImage* target, const PLImage* output);
int32_t LocalColorTransferToOutput(PLImage* aligned, PLImage* levelTarget, PLImage* target,
                                   PLImage* output, int32_t filterKind);

// At a level of the output's size: the aligned view and the level Target, each blurred by
// PLGaussianBlur (radius, both passes, bounded edges) of levelSource, transferred into the output
// as LocalColorTransferToOutput then transfers them, each pair of blurred rows as the blur makes
// it: neither blurred image is written, and aligned and levelSource are left as they are. False,
// with nothing written, where the images do not allow it (those of LocalColorTransferWritesOutput
// and a float RGBA level of the output's size not over its pixels; a radius the blur would not
// filter with; no memory for the bands): the caller blurs and transfers as before.
bool LocalColorTransferBlurredToOutput(PLImage* aligned, PLImage* levelSource, PLImage* target,
                                       PLImage* output, float radius);
