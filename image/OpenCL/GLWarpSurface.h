#pragma once
// The OpenGL objects of the GPU forward warp besides its shader programs: the render surface (a
// frame buffer drawing into float textures that OpenCL shares), the float textures themselves,
// and the deletion of a texture made by PLImage::CreateGLTexture.
//
// Everything here runs in the OpenGL context current on the calling thread and, for the shared
// images, on the calling thread's compute device. OpenGL errors are read after each group of
// calls: PLErr 9 while a texture is made, PLErr 11 in the render surface. An object that fails
// half-way is taken down before the code is thrown.
#include <cstdint>

#include "image/core/QVMem.h"
#include "platform/opencl/cl_types.h"

class QVWarpRenderSurface : public QVMem {
public:
  static constexpr int32_t kMaxAttachments = 3;

  QVWarpRenderSurface() = default;
  virtual ~QVWarpRenderSurface();
  QVWarpRenderSurface(const QVWarpRenderSurface&) = delete;
  QVWarpRenderSurface& operator=(const QVWarpRenderSurface&) = delete;

  // A frame buffer with an RGBA float colour texture on firstUnit and a one-channel float
  // coverage texture on firstUnit + 1, each shared with OpenCL; the first attachmentCount
  // (1 to 3) textures are its colour attachments and draw buffers. True, or throws PLErr (5 for
  // an attachment count outside 1 to 3, 9 for a texture, 11 for the frame buffer or the sharing).
  bool create(int32_t attachmentCount, int32_t width, int32_t height, int32_t firstUnit);
  // Gives the shared images back to OpenGL (when acquired) and releases them, deletes the
  // textures, the render buffers and the frame buffer; binds frame buffer 0. An empty surface
  // makes no OpenCL call.
  void release();

  // Fields, in the order of the data model.
  uint32_t frameBuffer = 0;
  uint32_t textures[kMaxAttachments] = {};
  uint32_t renderBuffers[kMaxAttachments] = {};
  cl_mem sharedImages[kMaxAttachments] = {};
  int32_t attachmentCount = 0;
  uint8_t created = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t acquired = 0;

private:
  void TakeDown(); // what a failed create made
};

// A linear-filtered, edge-clamped 2-D texture of width x height on the texture unit, without
// data: RGBA32F, or R32F. Left bound; PLErr 9 (with nothing left behind) on an OpenGL error.
uint32_t CreateFloatRGBATexture(int32_t width, int32_t height, int32_t unit);
uint32_t CreateFloatRedTexture(int32_t width, int32_t height, int32_t unit);
// Deletes one texture.
void DeleteGLTexture(uint32_t texture);
