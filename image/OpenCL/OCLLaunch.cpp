#include "OCLLaunch.h"

#include <cstring>
#include <vector>

#include "DeviceManager.h"
#include "OCLMemoryPools.h"
#include "PLCLImage.h"
#include "image/core/Dispatch.h"

int32_t gOpenCLSwitch = 0;

namespace {
// Targets of the calling thread's variant that no launch has written yet: their OpenCL image
// holds nothing, so their pixels stay where they were until a kernel that takes the image
// succeeds. A variant that fails before that leaves them as they were.
thread_local std::vector<PLImage*> tPendingTargets;

// Marks the pending targets that a successful launch took among its arguments as written: the
// OpenCL image is now their newest copy.
void MarkWrittenTargets(int32_t count, const KernelArg* args) {
  auto& pending = tPendingTargets;
  for (size_t t = 0; t < pending.size();) {
    PLImage* image = pending[t];
    bool taken = false;
    for (int32_t i = 0; i < count && !taken; ++i) {
      const void* handle = nullptr;
      if (args[i].bytes == sizeof(handle)) std::memcpy(&handle, args[i].value, sizeof(handle));
      taken = image->clImage && handle == image->clImage->image;
    }
    if (!taken) {
      ++t;
      continue;
    }
    image->clImageCurrent = 1;
    image->cpuCurrent = 0;
    image->clBufferCurrent = 0;
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(t));
  }
}
} // namespace

ComputeDevice& OCLRequireDevice() {
  // Every variant starts here: targets a failed variant left pending are forgotten.
  tPendingTargets.clear();
  ComputeDevice* device = gDeviceManager ? DeviceManager::CurrentDevice() : nullptr;
  if (!device) PLThrow(kPLErrNoDevice);
  return *device;
}

cl_mem OCLInputImage(PLImage& image, bool invalidateCPU) {
  cl_mem m = image.GetCLImage(true, invalidateCPU);
  if (!m) PLThrow(kPLErrGPUMemory);
  return m;
}

cl_mem OCLTargetImage(PLImage& image) {
  const bool wasCurrent = image.clImageCurrent == 1 && image.clImage;
  cl_mem m = image.GetCLImage(false, false);
  if (!m) PLThrow(kPLErrGPUMemory);
  // A freshly made image holds nothing until the kernel writes it: it becomes current then.
  if (!wasCurrent) {
    image.clImageCurrent = 0;
    tPendingTargets.push_back(&image);
  } else {
    image.cpuCurrent = 0;
    image.clBufferCurrent = 0;
  }
  return m;
}

cl_mem OCLOutputImage(PLImage& image) {
  cl_mem m = image.GetCLOutImage();
  if (!m) PLThrow(kPLErrGPUMemory);
  return m;
}

OCLKernelArgs& OCLKernelArgs::Add(const void* value, size_t bytes) {
  // More arguments than any kernel of the library takes is a fault of the caller.
  if (count_ >= kCapacity || bytes > sizeof(values_[0])) PLThrow(kPLErrInvalid);
  std::memcpy(values_[count_], value, bytes);
  args_[count_] = KernelArg{values_[count_], bytes};
  ++count_;
  return *this;
}

OCLKernelArgs& OCLKernelArgs::Handle(const void* handle) { return Add(&handle, sizeof(handle)); }
OCLKernelArgs& OCLKernelArgs::Int(int32_t value) { return Add(&value, sizeof(value)); }
OCLKernelArgs& OCLKernelArgs::Float(float value) { return Add(&value, sizeof(value)); }

void OCLKernelArgs::Run(ComputeDevice& device, const char* kernel, int64_t width,
                        int64_t height) const {
  if (width <= 0 || height <= 0) return;
  const size_t global[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
  device.RunKernelArgs(kernel, 2, nullptr, global, nullptr, count_, args_);
  MarkWrittenTargets(count_, args_);
}

void OCLKernelArgs::Run1D(ComputeDevice& device, const char* kernel, int64_t n) const {
  if (n <= 0) return;
  const size_t global[1] = {static_cast<size_t>(n)};
  device.RunKernelArgs(kernel, 1, nullptr, global, nullptr, count_, args_);
  MarkWrittenTargets(count_, args_);
}

OCLFlagBuffer::OCLFlagBuffer(ComputeDevice& device, int32_t start) : device_(device) {
  if (!device.memoryPool) PLThrow(kPLErrGPUMemory);
  buffer_ = device.memoryPool->GetBuffer(sizeof(int32_t), &start);
  if (!buffer_) PLThrow(kPLErrGPUMemory);
}

OCLFlagBuffer::~OCLFlagBuffer() {
  // A buffer whose read failed half-way may still be in the used list; handing back one that is
  // not changes nothing.
  if (buffer_ && device_.memoryPool) device_.memoryPool->ReturnBuffer(buffer_, true);
}

int32_t OCLFlagBuffer::Read() {
  int32_t value = 0;
  device_.memoryPool->ReadBackAndReturn(buffer_, sizeof(value), &value);
  buffer_ = nullptr;
  return value;
}

namespace {

// Bytes of the buffer that holds an image's pixels: four values more than the pixels, as the
// image's read-back maps.
int64_t PixelBufferBytes(const PLImage& image) {
  return (image.width * image.height * image.channels + 4) * image.bytesPerChannel;
}

// The image's rows packed in memory order, with the buffer's four spare values zeroed.
std::vector<uint8_t> PackedPixels(PLImage& image) {
  image.SyncToCPU();
  std::vector<uint8_t> bytes(static_cast<size_t>(PixelBufferBytes(image)), 0);
  const int64_t packed = image.width * image.bytesPerPixel;
  for (int64_t m = 0; m < image.height && image.pixels; ++m)
    std::memcpy(bytes.data() + m * packed, image.pixels + m * image.rowBytes,
                static_cast<size_t>(packed));
  return bytes;
}

PLOCLSimpleMemoryPool& Pool(ComputeDevice& device) {
  if (!device.memoryPool) PLThrow(kPLErrGPUMemory);
  return *device.memoryPool;
}

} // namespace

OCLPixelBuffer::OCLPixelBuffer(ComputeDevice& device, PLImage& image) : device_(device) {
  const std::vector<uint8_t> bytes = PackedPixels(image);
  buffer_ = Pool(device).GetBuffer(static_cast<int64_t>(bytes.size()), bytes.data());
  if (!buffer_) PLThrow(kPLErrGPUMemory);
}

OCLPixelBuffer::~OCLPixelBuffer() {
  if (buffer_ && device_.memoryPool) device_.memoryPool->ReturnBuffer(buffer_, true);
}

OCLBufferPair OCLImageBuffers(ComputeDevice& device, PLImage& image) {
  PLOCLSimpleMemoryPool& pool = Pool(device);
  const std::vector<uint8_t> bytes = PackedPixels(image);
  const int64_t size = static_cast<int64_t>(bytes.size());
  // The buffers take the place of every OpenCL copy the image had; its pixels are current on
  // the CPU now.
  image.ReleaseCLObjects();
  cl_mem current = pool.GetBuffer(size, bytes.data());
  if (!current) PLThrow(kPLErrGPUMemory);
  image.clBuffer = current;
  image.clBufferBytes = size;
  image.clBufferCurrent = 1;
  image.clImageCurrent = 0;
  image.cpuCurrent = 0;
  cl_mem output = pool.GetBuffer(size, nullptr);
  if (!output) PLThrow(kPLErrGPUMemory);
  image.clOutBuffer = output;
  image.clOutBufferBytes = size;
  return {current, output};
}
