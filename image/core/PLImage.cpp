#include "PLImage.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "WorkingMemory.h"
#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/OpenCL/OCLMemoryPools.h"
#include "image/OpenCL/PLCLImage.h"
#include "platform/opencl/cl_api.h"

namespace {
// 32-bit byte counts of the data model, computed in 64 bits and refused when they do not fit.
int32_t CheckedRowBytes(int64_t width, int64_t bytesPerPixel) {
  if (width < 0 || bytesPerPixel < 0) PLThrow(kPLErrInvalid);
  int64_t rb = width * bytesPerPixel;
  if (width != 0 && (rb / width != bytesPerPixel || rb > INT32_MAX)) PLThrow(kPLErrMemory);
  return static_cast<int32_t>(rb);
}
} // namespace

PLImage::PLImage(int64_t w, int64_t h, int32_t ch, int32_t type, int32_t bu)
    : PLImage(1, w, h, ch, type, bu) {}

PLImage::PLImage(int32_t throwOnFail, int64_t w, int64_t h, int32_t ch, int32_t type, int32_t bu) {
  ResetCLState();
  channels = ch;
  width = w;
  height = h;
  pixelType = type;
  bottomUp = bu;
  status = 0;
  Init(1, throwOnFail);
}

PLImage::PLImage(void* data, int64_t w, int64_t h, int32_t ch, int32_t type, int32_t bu) {
  ResetCLState();
  if (!data) {
    MakeEmpty();
    channels = ch;
    pixelType = type;
    bottomUp = bu;
    return;
  }
  int64_t bpc = (type >= 0 && type <= 3) ? kPLBytesPerChannel[type] : 0;
  StoreWrap(data, w, h, CheckedRowBytes(w, bpc * ch), ch, type, bu);
  Init(0, 1);
}

PLImage::PLImage(void* data, int64_t w, int64_t h, int32_t rb, int32_t ch, int32_t type,
                 int32_t bu) {
  ResetCLState();
  if (!data) {
    MakeEmpty();
    channels = ch;
    pixelType = type;
    bottomUp = bu;
    return;
  }
  StoreWrap(data, w, h, rb, ch, type, bu);
  Init(0, 1);
}

PLImage::PLImage(int32_t throwOnFail, uint32_t texture, uint32_t target, int32_t bu) {
  ResetCLState();
  MakeEmpty();
  PLCLImage* record = static_cast<PLCLImage*>(QVMemTryAlloc(sizeof(PLCLImage)));
  if (!record) {
    status = kPLErrMemory;
    if (throwOnFail == 1) PLThrow(status);
    return;
  }
  clImage = new (record) PLCLImage();
  int32_t result = clImage->WrapGLTexture(texture, target);
  if (result != 0) {
    delete clImage;
    clImage = nullptr;
    MakeEmpty();
    status = result;
    return;
  }
  clImageCurrent = 1;
  cpuCurrent = 0;
  bottomUp = bu;
  width = clImage->width;
  height = clImage->height;
  rowBytes = clImage->rowBytes;
  channels = clImage->channels;
  pixelType = clImage->componentType;
  lastRow = height - 1;
  lastColumn = width - 1;
  maxValue = PLNominalMax(pixelType);
}

PLImage::PLImage() { ResetCLState(); }

PLImage::~PLImage() {
  try {
    ReleaseCLObjects();
  } catch (PLErr) {
    // A pool failure while returning buffers cannot leave a destructor; the memory is gone.
  }
  FreePixels();
  delete clImage;
  delete clOutImage;
}

void PLImage::FreePixels() noexcept {
  if (pixels && ownsPixels == kPLPixelsWorking)
    QVWorkingMemory::GiveBack(pixels);
  else if (pixels && ownsPixels)
    QVMemFree(pixels);
  pixels = nullptr;
  ownsPixels = kPLPixelsForeign;
}

void PLImage::MakeEmpty() {
  width = height = 0;
  channels = pixelType = status = bottomUp = rowBytes = ownsPixels = 0;
  pixels = nullptr;
}

void PLImage::StoreWrap(void* data, int64_t w, int64_t h, int32_t rb, int32_t ch, int32_t type,
                        int32_t bu) {
  ownsPixels = 0;
  uint8_t* base = static_cast<uint8_t*>(data);
  if (rb < 0) {
    if (rb == INT32_MIN || h < 1) PLThrow(kPLErrInvalid);
    // Rows at decreasing addresses: re-base on the lowest row and flip the orientation, so that
    // logical row y keeps the caller's address. Null memory stays null, so that operations see
    // an image without pixels instead of a pointer into nowhere.
    if (base) base += (h - 1) * static_cast<int64_t>(rb);
    rb = -rb;
    bu = bu ? 0 : 1;
  }
  width = w;
  height = h;
  channels = ch;
  pixelType = type;
  bottomUp = bu;
  pixels = base;
  rowBytes = rb;
}

void PLImage::Init(int32_t allocate, int32_t throwOnFail) {
  ResetCLState();
  if (pixelType < 0 || pixelType > 3 || channels < 1 || channels > 4 || width < 0 || height < 0) {
    // Unknown layouts would index past the type tables; they fail like a construction failure.
    status = kPLErrInvalid;
    if (allocate) {
      pixels = nullptr;
      ownsPixels = 0;
    }
    if (throwOnFail == 1) PLThrow(status);
    return;
  }
  if (allocate) {
    try {
      AllocateCPU();
    } catch (PLErr) {
      if (throwOnFail == 1) throw; // else the code stays in status
    }
    return;
  }
  SetPixelSizes();
  status = 0;
  ownsPixels = 0;
  if (rowBytes < width * bytesPerPixel) {
    status = kPLErrInvalid;
    if (throwOnFail == 1) PLThrow(status);
    return;
  }
  SetGeometry();
}

void PLImage::SetPixelSizes() {
  bytesPerChannel = kPLBytesPerChannel[pixelType];
  bytesPerPixel = static_cast<int64_t>(channels * bytesPerChannel);
  alphaState = 3;
}

void PLImage::SetGeometry() {
  lastRow = height - 1;
  lastColumn = width - 1;
  rowStep = bottomUp ? -rowBytes : rowBytes;
  maxValue = PLNominalMax(pixelType);
}

int32_t PLImage::SetData(void* data, int64_t w, int64_t h, int32_t rb, int32_t ch, int32_t type,
                         int32_t bu) {
  ReleaseCLObjects();
  ResetCLState();
  FreePixels();
  StoreWrap(data, w, h, rb, ch, type, bu);
  Init(0, 1);
  return 0;
}

int32_t PLImage::WrapSingleChannel(void* data, int64_t w, int64_t h, int32_t rb, int32_t bu,
                                   int32_t pixelTypeCode) {
  if (pixelTypeCode < 0 || pixelTypeCode > 2) PLThrow(kPLErrInvalid);
  return SetData(data, w, h, rb, 1, pixelTypeCode, bu);
}

void PLImage::AllocateCPU() {
  if (pixelType < 0 || pixelType > 3 || channels < 1 || channels > 4) PLThrow(kPLErrInvalid);
  SetPixelSizes();
  try {
    rowBytes = CheckedRowBytes(width, bytesPerPixel);
    const uint64_t bytes = QVMemCheckedSize(height, rowBytes);
    if (QVWorkingMemory* lent = QVLentWorkingMemory(bytes)) {
      pixels = static_cast<uint8_t*>(lent->Take(bytes));
      ownsPixels = kPLPixelsWorking;
    } else {
      pixels = static_cast<uint8_t*>(QVMemAlloc(bytes));
      ownsPixels = kPLPixelsOwned;
    }
  } catch (PLErr e) {
    pixels = nullptr;
    ownsPixels = 0;
    status = e;
    throw;
  }
  status = 0;
  SetGeometry();
}

// ---------------------------------------------------------------------------------------------
// OpenCL side

void PLImage::ResetCLState() {
  clBuffer = nullptr;
  clOutBuffer = nullptr;
  clBufferBytes = 0;
  clOutBufferBytes = 0;
  clBufferCurrent = 0;
  cpuCurrent = 1;
  delete clImage;
  delete clOutImage;
  clImage = nullptr;
  clOutImage = nullptr;
  clImageCurrent = 0;
}

void PLImage::MoveToCPU(bool readBack) {
  if (readBack && cpuCurrent == 0 &&
      ((clBufferCurrent == 1 && clBuffer) || (clImageCurrent == 1 && clImage)))
    ReadBackFromCL();
  ReleaseCLObjects();
  cpuCurrent = 1;
}

void PLImage::SyncToCPU() {
  if (cpuCurrent == 0 && ((clBufferCurrent == 1 && clBuffer) || (clImageCurrent == 1 && clImage)))
    ReadBackFromCL();
  cpuCurrent = 1;
}

void PLImage::ReadBackFromCL() {
  if (clImageCurrent == 1 && clImage) {
    if (!pixels && (clImage->width != 0 || clImage->height != 0)) AllocateCPU();
    if (clImage->Download(pixels, width, rowBytes, height, channels, pixelType) != 0)
      PLThrow(kPLErrGPUMemory);
    cpuCurrent = 1;
    return;
  }
  if (!clBuffer) {
    std::fputs("PLIMAGE Error:Read out of NULL OCL Buffer.\n", stdout);
    return;
  }
  const OpenCLFunctions& cl = OpenCL();
  if (!cl.clEnqueueMapBuffer || !cl.clEnqueueUnmapMemObject) PLThrow(kPLErrGPUMemory);
  const uint64_t packed = static_cast<uint64_t>(width) * static_cast<uint64_t>(bytesPerPixel);
  const uint64_t copyBytes = static_cast<uint64_t>(height) * packed;
  // Map exactly what the buffer holds; a buffer smaller than the packed pixels cannot be read.
  const uint64_t mapBytes = clBufferBytes > 0 ? static_cast<uint64_t>(clBufferBytes) : copyBytes;
  if (copyBytes > mapBytes || mapBytes > SIZE_MAX) PLThrow(kPLErrGPUMemory);
  if (!pixels) AllocateCPU();
  cl_int err = CL_SUCCESS;
  cl_command_queue queue = OCLCurrentQueue();
  void* mapped = cl.clEnqueueMapBuffer(queue, clBuffer, CL_TRUE, CL_MAP_READ, 0,
                                       static_cast<size_t>(mapBytes), 0, nullptr, nullptr, &err);
  if (err != CL_SUCCESS || !mapped) PLThrow(kPLErrGPUMemory);
  // The buffer holds packed rows in memory order; padded images take them row by row.
  if (static_cast<uint64_t>(rowBytes) == packed) {
    std::memcpy(pixels, mapped, static_cast<size_t>(copyBytes));
  } else {
    const uint8_t* src = static_cast<const uint8_t*>(mapped);
    for (int64_t m = 0; m < height; ++m)
      std::memcpy(pixels + m * rowBytes, src + m * packed, static_cast<size_t>(packed));
  }
  if (cl.clEnqueueUnmapMemObject(queue, clBuffer, mapped, 0, nullptr, nullptr) != CL_SUCCESS)
    PLThrow(kPLErrGPUMemory);
  cpuCurrent = 1;
}

cl_mem PLImage::GetCLImage(bool upload, bool invalidateCPU) {
  if (!OCLDeviceReady()) return nullptr;
  if (clImageCurrent == 1 && clImage) {
    if (invalidateCPU) {
      cpuCurrent = 0;
      clBufferCurrent = 0;
    }
    return clImage->image;
  }
  // Pixels that are newest in the OpenCL buffer (a buffer variant left them there) come to the
  // CPU first, so that the image is made from them and not from older CPU pixels or nothing.
  if (upload && cpuCurrent == 0 && clBufferCurrent == 1 && clBuffer) ReadBackFromCL();
  if (!clImage) clImage = new PLCLImage();
  clImageCurrent = 0;
  int32_t copy = (upload && cpuCurrent == 1) ? 1 : 0;
  if (clImage->Upload(pixels, width, rowBytes, height, channels, pixelType, copy, 2) == 0)
    clImageCurrent = 1;
  // Only an image that now holds the pixels may make the other copies stale: after a failed
  // upload the CPU pixels are still the only good ones.
  if (invalidateCPU && clImageCurrent == 1) {
    cpuCurrent = 0;
    clBufferCurrent = 0;
  }
  return clImageCurrent == 1 ? clImage->image : nullptr;
}

cl_mem PLImage::GetCLOutImage() {
  if (!OCLDeviceReady()) return nullptr;
  if (!clOutImage) clOutImage = new PLCLImage();
  if (clOutImage->Upload(pixels, width, rowBytes, height, channels, pixelType, 0, 2) != 0)
    return nullptr;
  return clOutImage->image;
}

void PLImage::SwapCLImages() {
  if (clImageCurrent == 1 && clImage && clOutImage) {
    if (!clImage->glShared) {
      PLCLImage* t = clImage;
      clImage = clOutImage;
      clOutImage = t;
      return;
    }
    // The record wraps an OpenGL texture that must keep its identity: copy the output into it.
    ComputeDevice* device = DeviceManager::CurrentDevice();
    if (!device) PLThrow(kPLErrNoDevice);
    cl_sampler sampler = device->samplers[0];
    cl_mem source = clOutImage->image;
    cl_mem destination = clImage->image;
    const int32_t zero = 0;
    const int32_t w = static_cast<int32_t>(width);
    const int32_t h = static_cast<int32_t>(height);
    const int32_t flip = bottomUp;
    // Same pixel type on both sides: the ratio of the nominal maxima is 1.
    const float ratio = 1.0f;
    size_t global[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    device->RunKernel("OCLImageRectCopy", 2, nullptr, global, nullptr, 16, &sampler,
                      sizeof(sampler), &source, sizeof(source), &destination, sizeof(destination),
                      &zero, sizeof(zero), &zero, sizeof(zero), &zero, sizeof(zero), &zero,
                      sizeof(zero), &w, sizeof(w), &h, sizeof(h), &ratio, sizeof(ratio), &w,
                      sizeof(w), &h, sizeof(h), &flip, sizeof(flip), &w, sizeof(w), &h, sizeof(h),
                      &flip, sizeof(flip));
    return;
  }
  cl_mem b = clBuffer;
  clBuffer = clOutBuffer;
  clOutBuffer = b;
  int64_t s = clBufferBytes;
  clBufferBytes = clOutBufferBytes;
  clOutBufferBytes = s;
}

namespace {
// Gives a record's image back and deletes the record, also when the pool reports a failure.
void ReleaseRecord(PLCLImage*& record) {
  PLCLImage* r = record;
  record = nullptr;
  if (!r) return;
  try {
    r->Release();
  } catch (PLErr) {
    delete r;
    throw;
  }
  delete r;
}

void ReturnPooledBuffer(cl_mem buffer) {
  if (!buffer) return;
  // Without a device there is no pool: the buffer went with the device.
  if (PLOCLSimpleMemoryPool* pool = OCLCurrentMemoryPool()) pool->ReturnBuffer(buffer, true);
}
} // namespace

void PLImage::ReleaseCLPrimary() {
  cl_mem buffer = clBuffer;
  clBuffer = nullptr;
  clBufferBytes = 0;
  clBufferCurrent = 0;
  clImageCurrent = 0;
  ReturnPooledBuffer(buffer);
  ReleaseRecord(clImage);
}

void PLImage::ReleaseCLSecondary() {
  cl_mem buffer = clOutBuffer;
  clOutBuffer = nullptr;
  clOutBufferBytes = 0;
  ReturnPooledBuffer(buffer);
  ReleaseCLOutImage();
}

void PLImage::ReleaseCLOutImage() { ReleaseRecord(clOutImage); }

void PLImage::ReleaseCLObjects() {
  ReleaseCLPrimary();
  ReleaseCLSecondary();
}
