// OpenCL variants of the whole-image operations, the rectangle and channel copies and the pixel
// and alpha operations. A dispatcher reaches them only with a compute device bound to the
// calling thread and the operation's mode value at 2; until the GPU back end supplies the
// kernels they fail as an operation without a device does.
#include "image/PLImage.h"
#include "image/PixelOps.h"

void PLImage::CompositePreMultOCL(int64_t, int64_t, PLImage*, int64_t, int64_t, int64_t, int64_t) {
  PLThrow(kPLErrNoDevice);
}
void PLImage::ImageRectCopyOCL(int64_t, int64_t, PLImage*, int64_t, int64_t, int64_t, int64_t) {
  PLThrow(kPLErrNoDevice);
}
void PLImage::ZeroImageOCL() { PLThrow(kPLErrNoDevice); }
void PLImage::Invert1ChannelOCL() { PLThrow(kPLErrNoDevice); }
void PLImage::NonPreMultToPreMultOCL() { PLThrow(kPLErrNoDevice); }
void PLImage::PreMultToNonPreMultOCL() { PLThrow(kPLErrNoDevice); }
void PLImage::ScaleFloatOCL(float) { PLThrow(kPLErrNoDevice); }
void PLImage::RectCopyOCL(int64_t, int64_t, PLImage*, int64_t, int64_t, int64_t, int64_t) {
  PLThrow(kPLErrNoDevice);
}
void PLImage::RectCopyConvertOCL(int64_t, int64_t, PLImage*, int64_t, int64_t, int64_t, int64_t) {
  PLThrow(kPLErrNoDevice);
}
void PLImage::CopyCHannelIntoCHannelOCL(int32_t, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }

void PLImageClamp01OCL(PLImage*) { PLThrow(kPLErrNoDevice); }
void PLImageClearColorOCL(PLImage*, float, float, float, float) { PLThrow(kPLErrNoDevice); }
void PLImageClearChannelOCL(PLImage*, int32_t, float) { PLThrow(kPLErrNoDevice); }
void PLScaleChannelOCL(PLImage*, int32_t, float) { PLThrow(kPLErrNoDevice); }
void PLConvertNonPreMultToPreMultScaleOCL(PLImage*, PLImage*, float) { PLThrow(kPLErrNoDevice); }
bool PLAlphaIsFullOffOCL(PLImage*) { PLThrow(kPLErrNoDevice); }
bool PLAlphaIsNotFullOnOCL(PLImage*) { PLThrow(kPLErrNoDevice); }
