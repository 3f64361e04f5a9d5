#pragma once
// One OpenCL image owned by a PLImage, with its typed staging buffer.
#include <cstdint>

#include "image/QVMem.h"
#include "platform/opencl/cl_types.h"

class qvBuffer;

class PLCLImage : public QVMem {
public:
  PLCLImage();

  int32_t Upload(const void* pixels, int64_t width, int32_t rowBytes, int64_t height,
                 int32_t channels, int32_t pixelType, int32_t upload, int32_t mode);
  int32_t Download(void* pixels, int64_t width, int32_t rowBytes, int64_t height,
                   int32_t channels, int32_t pixelType);
  void Release();
  int32_t WrapGLTexture(uint32_t texture, uint32_t target);

  int32_t width = -1;
  int32_t height = -1;
  int32_t rowBytes = -1;
  int32_t channels = -1;
  int32_t componentType = -1;
  int32_t mode = -1;
  int32_t glShared = 0;
  qvBuffer* staging = nullptr;
  cl_mem image = nullptr;
  int32_t glTexture = -1;
};

class PLOCLSimpleMemoryPool : public QVMem {
public:
  virtual ~PLOCLSimpleMemoryPool() = default;
  virtual void ReturnBuffer(cl_mem buffer, bool takeLock);
};
