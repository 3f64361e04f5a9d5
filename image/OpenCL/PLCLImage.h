#pragma once
// One OpenCL image owned by a PLImage, with its typed staging buffer, and the choice of the
// OpenCL image format for an image layout.
//
// A record is empty, holds an image with its staging layout (width, height, row bytes,
// channels, component type, mode), or holds an image shared with an OpenGL texture (no staging
// buffer). Images come from the calling thread's device image pool and go back to it.
#include <cstdint>

#include "image/core/QVMem.h"
#include "platform/opencl/cl_api.h"

class qvBuffer;

// The OpenCL image format and staging layout for an image of (width, rowBytes, channels,
// pixelType) on the calling thread's device: the image's own layout when the device supports
// it, else RGBA of the same type, else RGBA float. direct: the staging layout is exactly the
// image's own memory layout, so the staging buffer can use the image's pixels in place.
struct OCLImageFormatChoice {
  cl_image_format format;
  int32_t stagingRowBytes;
  int32_t stagingType;
  int32_t stagingChannels;
  bool direct;
};
OCLImageFormatChoice OCLChooseImageFormat(int64_t width, int64_t rowBytes, int32_t channels,
                                          int32_t pixelType);

class PLCLImage : public QVMem {
public:
  PLCLImage() = default;
  ~PLCLImage();
  PLCLImage(const PLCLImage&) = delete;
  PLCLImage& operator=(const PLCLImage&) = delete;

  // Gives the record an image of the layout (reusing the present one when the staging layout,
  // size and mode agree) and, with pixels and upload set, writes the pixels into it. 0 on
  // success, 1 when the staging buffer cannot be made or filled, 9 when no image can be had,
  // 11 when writing the image fails. A failure leaves the layout fields empty.
  int32_t Upload(void* pixels, int64_t width, int32_t rowBytes, int64_t height, int32_t channels,
                 int32_t pixelType, int32_t upload, int32_t mode);
  // Reads the whole image back into pixels of the layout; 0, or 11 on failure.
  int32_t Download(void* pixels, int64_t width, int32_t rowBytes, int64_t height, int32_t channels,
                   int32_t pixelType);
  // Gives the image back (to OpenGL and OpenCL when shared, else to the pool) and deletes the
  // staging buffer; the record is empty afterwards. A PLErr of the pool passes through.
  void Release();
  // Shares an OpenGL 2-D texture with OpenCL. 0, 5 (texture 0 or no colour bits), 9 (no shared
  // image) or 11 (OpenCL cannot acquire it).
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

private:
  void EmptyLayout();
  void DropImage(); // gives the present image back and deletes the staging buffer
};
