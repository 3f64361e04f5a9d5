// OpenCL variants of the colour library's operations. A dispatcher reaches them only with a
// compute device bound to the calling thread and the operation's mode value at 2; until the GPU
// back end supplies the kernels they fail as an operation without a device does.
#include "colour/ColourOps.h"
#include "image/PLImage.h"

void DrawCircularRingsAlphaOCL(PLImage*, float, float, float, float) { PLThrow(kPLErrNoDevice); }
void MakeFloatFromLuminanceOCL(PLImage*, PLImage*, float) { PLThrow(kPLErrNoDevice); }
void MakeFloatFromMaxRGBOCL(PLImage*, PLImage*, float) { PLThrow(kPLErrNoDevice); }
void MakeFloatFromSingleChanOCL(PLImage*, PLImage*, float, int32_t) { PLThrow(kPLErrNoDevice); }
float PLMaskComputeAverageOCL(PLImage*) { PLThrow(kPLErrNoDevice); }
void PLMaskFloatMakeGradientMagOCL(PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void PLImage::CopyCHannelIntoCHannelUnscaledOCL(int32_t, PLImage*, int32_t) {
  PLThrow(kPLErrNoDevice);
}
