// The image library's process-wide objects, built when the library is loaded, in this order, and
// destroyed in the opposite order when it is unloaded. They live in one file so that the order
// is fixed.
#include "LirpedTable.h"
#include "ThreadPool.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/OpenCL/QVWarpShader.h"

namespace {
float gGammaSamples[256];
float gBSplineSamples[300];
} // namespace

GammaTable gGammaTable(gGammaSamples);
LirpedTable gBSplineTable(300, 0.0f, 2.0f, &CubicBSplineWeight, gBSplineSamples);

QVWarpShader gWarpMeshShaders[kWarpMeshShaderKinds][kWarpShaderDevices];
QVWarpShader gWarpSecondPassShaders[kWarpSecondPassKinds][kWarpShaderDevices];
QVMP_BinarySemaphore gWarpShaderSemaphore(true);

QVMP_BinarySemaphoreStaticInit slotSemaphore;
QVMP_BinarySemaphore poolSemaphore(true);
QVMP_BinarySemaphore poolRunDone(false);

namespace {
DeviceManager gDeviceManagerObject;
}
DeviceManager* gDeviceManager = &gDeviceManagerObject;
