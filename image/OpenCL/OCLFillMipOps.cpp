// OpenCL variants of the mip-map, hole-filling and colour-transfer-fill operations. A dispatcher
// reaches them only with a compute device bound to the calling thread and the operation's mode
// value at 2; until the GPU back end supplies the kernels they fail as an operation without a
// device does.
#include "image/MipMap.h"

void PLMultiChanClampOCL(PLImage*, PLImage*, float, float) { PLThrow(kPLErrNoDevice); }
