#pragma once
// The image API: thin wrappers over the PLImage operations that the framework, the colour
// transfer and the effects call.
//
// Shared rules of the wrappers
// - Results. A wrapper returns 0 on success, or the refusal code of the operation it wraps (an
//   operation that declined an image it cannot handle), so a refusal is never reported as
//   success. Wrappers marked "code" also catch a PLErr raised inside their own call and return
//   it; the others let PLErr exceptions of the wrapped operation pass to the caller.
// - Missing images. Each wrapper says what a null image does; none dereferences one. Where an
//   image is required, a null pointer is refused with 5 (or PLErr 5 for the throwing
//   companions).
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/pixels/Regions.h" // QVRegionCopy, the placed and clipped copy, belongs to this API too

// True when some alpha value of a 4-channel image is below full; a missing image gives true.
bool QVAlphaIsNotFullOn(PLImage* image);

// Every pixel set to the colour (floats 0..1, PLImageClearColor's rounding). A missing image:
// 0. Code.
int32_t QVFillColor(PLImage* image, float red, float green, float blue, float alpha);

// Lays the premultiplied source over the destination from (0, 0), clipped to the destination;
// with clearFirst the destination is first filled with (0, 0, 0, 1). Both images must be
// 4-channel of one pixel type (else the compositing's refusal code). A missing image: 0.
int32_t QVCompositeOver(PLImage* destination, PLImage* source, bool clearFirst);

// a = b + (a - b) × factor (PLBlend on a with b, through PLBlendImages). A missing image: 0.
int32_t QVBlend(PLImage* a, PLImage* b, float factor);

// Copies the source into the destination (PLCopyImage, ImageCopy.h). A float source into an
// 8-bit or 16-bit destination of the same size and channel count is clamped to [0, 1] and scaled
// to full range; anything else goes through the centred converting copy (PLCopyConvertCentered),
// which converts pixel type and channel count. A missing image: 0.
int32_t QVCopy(PLImage* destination, PLImage* source);

// One channel of the source into one channel of the destination, scaled between the two
// maximum values (PLImage::CopyCHannelIntoCHannel). A missing image: 0.
int32_t QVCopyChannel(PLImage* destination, int32_t destinationChannel, PLImage* source,
                      int32_t sourceChannel);

// Inverts a one-channel image (v becomes maximum - v). A missing image or one with more than one
// channel: 5. Code.
int32_t QVInvert1Channel(PLImage* image);

// Modes of QVMultAlpha.
inline constexpr int32_t kQVAlphaToStraight = 1;      // premultiplied to straight colour
inline constexpr int32_t kQVAlphaToPremultiplied = 2; // straight to premultiplied

// By the mode; other modes: nothing. A missing image: 5.
int32_t QVMultAlpha(PLImage* image, int32_t mode);

// Colours the pixels of a 4-channel image whose alpha is below full from their surroundings
// (PLFillNonFullAlpha with a copy of the image). A missing or empty image: 5. Code.
int32_t QVFillNonFullAlpha(PLImage* image);

// Re-wraps an existing image around foreign 4-channel memory (not owned): depth code 0 8-bit,
// 1 16-bit, 2 float. Any other depth code (half floats among them), a missing image, missing
// memory for a non-empty image or rows shorter than the width: 5, the image untouched. Code.
int32_t QVSetImageData(PLImage* image, void* data, int32_t width, int32_t height, int32_t rowBytes,
                       int32_t bottomUp, int32_t depthCode);

// PLResize of the source into the destination's size with the filter kind and blur factor 1;
// a non-zero result is thrown as PLErr.
void PLResizeOrThrow(PLImage* destination, PLImage* source, int32_t filterKind);

// PLScaleChannel of one channel by the factor; a refusal is thrown as PLErr.
void PLMultiplyChannel(PLImage* image, float factor, int32_t channel);
