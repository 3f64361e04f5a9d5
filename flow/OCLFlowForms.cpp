// OpenCL forms of the flow's steps. Their kernels belong to the GPU back end, which is not built
// yet: every form reports "no compute device" (PLErr 11). The dispatch points reach them only
// with a device bound, the global OpenCL switch at 2 and the step's mode value set, none of
// which the library ever does.
#include "FlowOps.h"
#include "image/PLErr.h"

void PLImageCopy1FloatFromChansOCL(PLImage*, PLImage*, bool, bool) { PLThrow(kPLErrNoDevice); }
void PLImageClampCoverageOCL(PLImage*) { PLThrow(kPLErrNoDevice); }
void PLSubSampleFilterAndDecrementOCL(PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }
void PLImageEnhanceGammaOCL(PLImage*, float) { PLThrow(kPLErrNoDevice); }
void PLImageEnhanceEdgesOCL(PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }
void PLImageCalcGradOCL(PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }
void PLImageCalcAOCL(PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void PLImageCalcGradAndAOCL(PLImage*, PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }
void PLImageUserCAdjustOCL(PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void PLImageCalcBOCL(PLImage*, PLImage*, PLImage*, PLImage*, PLImage*, int32_t, PLImage*, PLImage*,
                     int32_t) {
  PLThrow(kPLErrNoDevice);
}
void PLImageCalcNewDispOCL(int32_t, PLImage*, PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void PLReSampleAndScaleVectorsOCL(int32_t, PLImage*, PLImage*, int32_t) { PLThrow(kPLErrNoDevice); }
void PLImageUserAdjustDOCL(PLImage*, PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void AdjustVectorsOCL(PLImage*, PLImage*, PLImage*, PLImage*, PLImage*, bool,
                      QVIdleAndProgressClass*) {
  PLThrow(kPLErrNoDevice);
}
