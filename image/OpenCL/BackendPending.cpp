// Placeholder bodies of the GPU back end's device-side classes. None of them is reachable
// without a bound, ready device (no device is ever bound); they fail loudly if reached.
#include <cstdarg>

#include "ComputeDevice.h"
#include "DeviceManager.h"
#include "PLCLImage.h"

ComputeDevice::ComputeDevice() = default;
ComputeDevice::~ComputeDevice() = default;

void ComputeDevice::RunKernel(const char*, int, const size_t*, const size_t*, const size_t*, int,
                              ...) {
  PLThrow(kPLErrNoDevice);
}

static ComputeDevice* Current() { return DeviceManager::CurrentDevice(); }
cl_command_queue OCLCurrentQueue() { return Current() ? Current()->queue : nullptr; }
cl_context OCLCurrentContext() { return Current() ? Current()->context : nullptr; }
PLOCLSimpleMemoryPool* OCLCurrentMemoryPool() { return Current() ? Current()->memoryPool : nullptr; }
PLOCLImagePool* OCLCurrentImagePool() { return Current() ? Current()->imagePool : nullptr; }
void OCLFinishCurrentQueue() {}

PLCLImage::PLCLImage() = default;
int32_t PLCLImage::Upload(const void*, int64_t, int32_t, int64_t, int32_t, int32_t, int32_t,
                          int32_t) {
  return kPLErrGPUMemory;
}
int32_t PLCLImage::Download(void*, int64_t, int32_t, int64_t, int32_t, int32_t) {
  return kPLErrNoDevice;
}
void PLCLImage::Release() {}
int32_t PLCLImage::WrapGLTexture(uint32_t, uint32_t) { return kPLErrNoDevice; }

void PLOCLSimpleMemoryPool::ReturnBuffer(cl_mem, bool) {}
