// OpenCL variant of the lookup-table application. A dispatcher reaches it only with a compute
// device bound to the calling thread and the mode value at 2; until the GPU back end supplies
// the kernel it fails as an operation without a device does.
#include "image/ColourStatistics.h"

void QVApplyBRTOCL(PLImage*, const float*, float, float, float, int32_t) { PLThrow(kPLErrNoDevice); }
