// OpenCL variants of the filtering operations. Their dispatchers reach them only with a compute
// device bound to the calling thread, which the library never does; until the device code is
// written they fail as a missing device would.
#include "image/GaussianBlur.h"
#include "image/ResampleScale.h"
#include "image/SubsampleFilter.h"

void PLBlurOCL(PLImage*, float, int32_t, int32_t) { PLThrow(kPLErrNoDevice); }

void PLReSampleAndScaleOCL(PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }

void PLSubSampleFilterOCL(PLImage*, int32_t, int32_t) { PLThrow(kPLErrNoDevice); }
