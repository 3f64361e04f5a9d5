#pragma once
// The copy of one image into another that the colour transfers, the resize across orientations
// and the image API share, and the clamping conversion of float images into 8-bit and 16-bit
// images that it takes for a float image of the destination's size. Results, refusals, errors
// and threading follow WholeImage.h, except where a comment says otherwise.
#include <cstdint>

#include "image/core/PLImage.h"

// Copies the source into the destination. A float source into an 8-bit or 16-bit destination of
// the same size and channel count is clamped to [0, 1] and scaled to full range
// (PLMultiChanClamp with the window 0 to 1); anything else goes through the centred converting
// copy (PLCopyConvertCentered), which converts pixel type and channel count. A missing image:
// nothing, 0. The code of the copy is returned; a PLErr it raises passes to the caller.
int32_t PLCopyImage(PLImage* destination, PLImage* source);

// Mode value of the clamping conversion's OpenCL variant (Dispatch.h).
extern int32_t gOpenCLModeMultiChanClamp;

// Converts a float source into an 8-bit or 16-bit destination of the same size and channel
// count. The window [low, high] is taken in units of the source's maximum (swapped when
// reversed): values at or below low give 0, values at or above high the destination's full
// value (the truncated scale), others v × scale + 0.5 truncated, where scale is
// 255 / source maximum for 8-bit and destination maximum / source maximum for 16-bit; NaN gives
// 0 and results stay in the type's range. A float destination, a source that is not float or
// images of different sizes are left alone (0); different channel counts are refused with 5.
// Null images: PLErr 5.
int32_t PLMultiChanClamp(PLImage* destination, PLImage* source, float low, float high);
int32_t PLMultiChanClampCPU(PLImage* destination, PLImage* source, float low, float high);
// OpenCL variant, reached only with a bound device and mode 2; PLErr 11 without a device.
void PLMultiChanClampOCL(PLImage* destination, PLImage* source, float low, float high);
