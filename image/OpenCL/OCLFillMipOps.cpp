// OpenCL variants of the mip-map, hole-filling and colour-transfer-fill operations. A dispatcher
// reaches them only with a compute device bound to the calling thread and the operation's mode
// value at 2; until the GPU back end supplies the kernels they fail as an operation without a
// device does.
#include "image/AlphaFill.h"
#include "image/HoleFill.h"
#include "image/MipMap.h"
#include "image/TransferFill.h"

void PLMultiChanClampOCL(PLImage*, PLImage*, float, float) { PLThrow(kPLErrNoDevice); }

void PLSingleChanCopyChannelWithRoundOCL(PLImage*, int32_t, PLImage*, int32_t) {
  PLThrow(kPLErrNoDevice);
}
void PLSingleChanZeroWhereHolesOCL(PLImage*, PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
void PLSingleChanAdjustOCL(PLImage*, PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }

void PLMaskFromAlphaOCL(PLImage*) { PLThrow(kPLErrNoDevice); }
bool MaskIsFullOffOCL(PLImage*) { PLThrow(kPLErrNoDevice); }

void PLColorTransferNextLevelOCL(PLImage*, PLImage*, PLImage*, PLImage*, uint8_t) {
  PLThrow(kPLErrNoDevice);
}
void PLPoissonIterateUpdateOCL(PLImage*, PLImage*, PLImage*, PLImage*, uint8_t) {
  PLThrow(kPLErrNoDevice);
}
void PLLaplacianOCL(PLImage*, PLImage*, PLImage*) { PLThrow(kPLErrNoDevice); }
