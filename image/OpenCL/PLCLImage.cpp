/*
 * Carries pixels between host memory and an OpenCL image, or lends an OpenGL texture to OpenCL.
 * Upload picks a device format, takes an image from the current device's pool, loads the pixels
 * into a staging buffer and writes that to the image; Download goes the other way. WrapGLTexture
 * describes a texture with the same layout fields but creates no staging buffer. DropImage gives
 * the image back by the route that glShared selects, so the layout must be cleared after it, not
 * before. Queue and pool are looked up at the time of use, so the device that supplied an image
 * should be current when it is dropped.
 */
#include "PLCLImage.h"

#include <climits>

#include "ComputeDevice.h"
#include "OCLMemoryPools.h"
#include "image/core/PLImage.h"
#include "platform/winsys/gl_api.h"
#include "qvBuffer.h"

namespace {
// Indexed directly by channel count, so slot 0 is a filler; Upload rejects counts outside 1 to 4.
constexpr cl_channel_order kOrderByChannels[5] = {0, CL_R, CL_RG, CL_RGB, CL_RGBA};
// The order must follow the pixel type numbers 0 to 3, which OCLChooseImageFormat checks before
// indexing.
constexpr cl_channel_type kTypeByPixelType[4] = {CL_UNORM_INT8, CL_UNORM_INT16, CL_FLOAT,
                                                 CL_HALF_FLOAT};

// The write is blocking, so the staging memory may be changed or freed on return. The region comes
// from the staging buffer, which must therefore be loaded first; rowPitch is in bytes.
cl_int WriteWholeImage(cl_command_queue queue, cl_mem image, const qvBuffer* staging,
                       int32_t rowPitch) {
  const OpenCLFunctions& cl = OpenCL();
  if (!cl.clEnqueueWriteImage) return CL_INVALID_OPERATION;
  size_t origin[3] = {0, 0, 0};
  size_t region[3] = {static_cast<size_t>(staging->width), static_cast<size_t>(staging->height), 1};
  return cl.clEnqueueWriteImage(queue, image, CL_TRUE, origin, region,
                                static_cast<size_t>(rowPitch), 0, staging->Data(), 0, nullptr,
                                nullptr);
}
} // namespace

// Tries the caller's own layout, then RGBA of the same pixel type, then RGBA float. For 100 pixels
// of 3-channel 8-bit data on a device that lacks that format but has 8-bit RGBA, the staging row
// is 100 * 4 * 1 = 400 bytes, and direct is false because 4 channels are not 3.
OCLImageFormatChoice OCLChooseImageFormat(int64_t width, int64_t rowBytes, int32_t channels,
                                          int32_t pixelType) {
  OCLImageFormatChoice choice{};
  const bool knownType = pixelType >= 0 && pixelType <= 3;
  const int64_t bytes = knownType ? kPLBytesPerChannel[pixelType] : 0;
  if (knownType && OCLImageFormatSupported(channels, pixelType)) {
    choice.format = {kOrderByChannels[channels], kTypeByPixelType[pixelType]};
    choice.stagingChannels = channels;
    choice.stagingType = pixelType;
    choice.stagingRowBytes = static_cast<int32_t>(width * channels * bytes);
  } else if (knownType && OCLImageFormatSupported(4, pixelType)) {
    choice.format = {CL_RGBA, kTypeByPixelType[pixelType]};
    choice.stagingChannels = 4;
    choice.stagingType = pixelType;
    choice.stagingRowBytes = static_cast<int32_t>(width * 4 * bytes);
  } else {
    choice.format = {CL_RGBA, CL_FLOAT};
    choice.stagingChannels = 4;
    choice.stagingType = kPLPixelFloat;
    // Four float channels take 16 bytes per pixel, so a row of 100 pixels needs 1600 bytes.
    choice.stagingRowBytes = static_cast<int32_t>(width * 16);
  }
  // In place only when the staging layout is the image's own, channel for channel: padding
  // rows that happen to be as wide as an RGBA row are not RGBA pixels.
  choice.direct = choice.stagingChannels == channels && choice.stagingType == pixelType &&
                  choice.stagingRowBytes == rowBytes;
  return choice;
}

// Frees the staging buffer alone; handing the image back is the work of DropImage, reached through
// Release or Upload.
PLCLImage::~PLCLImage() { delete staging; }

// Upload accepts only positive sizes, so a width of -1 can never pass its reuse test. glTexture is
// deliberately not touched: WrapGLTexture sets it before calling this and needs it to survive.
void PLCLImage::EmptyLayout() {
  width = height = rowBytes = channels = componentType = mode = -1;
  glShared = 0;
}

// Both pointers are cleared before anything is handed back, so if the pool's Return throws, this
// object no longer refers to the image.
void PLCLImage::DropImage() {
  delete staging;
  staging = nullptr;
  cl_mem old = image;
  image = nullptr;
  if (!old) return;
  if (glShared) {
    const OpenCLFunctions& cl = OpenCL();
    cl_command_queue queue = OCLCurrentQueue();
    // Queued commands may still use the texture, so they must finish before it is given back to
    // OpenGL. The release from OpenCL comes before the memory object is dropped, and the second
    // clFinish waits until it has taken effect.
    if (cl.clFinish) cl.clFinish(queue);
    if (cl.clEnqueueReleaseGLObjects)
      cl.clEnqueueReleaseGLObjects(queue, 1, &old, 0, nullptr, nullptr);
    if (cl.clReleaseMemObject) cl.clReleaseMemObject(old);
    if (cl.clFinish) cl.clFinish(queue);
    glTexture = -1;
    glShared = 0;
    return;
  }
  // Pool images belong to the device's pool; without one the device and its images are gone.
  if (PLOCLImagePool* pool = OCLCurrentImagePool()) pool->Return(old);
}

// Returns 0 on success, 1 when the staging buffer cannot be created or loaded, kPLErrGPUMemory for
// bad arguments or when no image is obtained, and kPLErrNoDevice when the write fails. Pixels are
// transferred only when pixels is non-null and upload is non-zero.
int32_t PLCLImage::Upload(void* pixels, int64_t w, int32_t rb, int64_t h, int32_t ch,
                          int32_t pixelType, int32_t upload, int32_t m) {
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX || ch < 1 || ch > 4 || pixelType < 0 ||
      pixelType > 3)
    return kPLErrGPUMemory;
  const int32_t w32 = static_cast<int32_t>(w);
  const int32_t h32 = static_cast<int32_t>(h);
  const OCLImageFormatChoice choice = OCLChooseImageFormat(w, rb, ch, pixelType);
  cl_command_queue queue = OCLCurrentQueue();
  PLOCLImagePool* pool = OCLCurrentImagePool();
  const bool copy = pixels && upload;

  // The comparison uses the staging layout rather than the caller's, so 3-channel pixels that are
  // staged as RGBA can still reuse an RGBA image of the same size. Equal width, channels and type
  // also make the stored rowBytes valid for the write below. A wrapped texture is never reused.
  if (staging && image && !glShared && choice.stagingChannels == channels && w32 == width &&
      h32 == height && choice.stagingType == componentType && m == mode) {
    if (!copy) return 0;
    if (!staging->LoadFromPixels(pixels, w, rb, h, ch, pixelType, choice.direct)) return 1;
    return WriteWholeImage(queue, image, staging, rowBytes) == CL_SUCCESS ? 0 : kPLErrNoDevice;
  }

  try {
    DropImage();
  } catch (PLErr) {
    // The pool took the image back; only trimming its free list failed, which is its own.
  }
  // The layout stays empty until the whole upload has succeeded, so a failed attempt cannot be
  // mistaken for a reusable image.
  EmptyLayout();
  staging = qvBuffer::Create(choice.stagingType, choice.stagingChannels);
  if (!staging) return 1;
  int32_t result =
      pool ? pool->Get(&image, w32, h32, choice.stagingRowBytes, choice.format.image_channel_order,
                       choice.format.image_channel_data_type)
           : kPLErrGPUMemory;
  // Whatever code the pool returned, the caller sees kPLErrGPUMemory, and neither image nor
  // staging is kept.
  if (result != 0 || !image) {
    if (image && pool) {
      try {
        pool->Return(image);
      } catch (PLErr) {
      }
    }
    image = nullptr;
    delete staging;
    staging = nullptr;
    return kPLErrGPUMemory;
  }
  result = 0;
  // Nothing is written to the image in this branch; the staging buffer is only set up with the
  // image's size, over the caller's pixels when the layouts agree.
  if (!copy) {
    if (choice.direct && pixels)
      staging->Attach(pixels, w32, h32);
    else if (!staging->Allocate(w32, h32))
      result = 1;
  } else if (!staging->LoadFromPixels(pixels, w, rb, h, ch, pixelType, choice.direct)) {
    result = 1;
  } else if (WriteWholeImage(queue, image, staging, choice.stagingRowBytes) != CL_SUCCESS) {
    result = kPLErrNoDevice;
  }
  // After a late failure image and staging are still held, but the layout remains empty. The next
  // Upload or Release drops them.
  if (result == 0) {
    width = staging->width;
    height = staging->height;
    rowBytes = choice.stagingRowBytes;
    channels = choice.stagingChannels;
    componentType = choice.stagingType;
    mode = m;
  }
  return result;
}

// With a staging buffer, the image is read into it and then converted to the caller's layout. Each
// failure, including a null pixels, is reported as kPLErrNoDevice.
int32_t PLCLImage::Download(void* pixels, int64_t w, int32_t rb, int64_t h, int32_t ch,
                            int32_t pixelType) {
  const OpenCLFunctions& cl = OpenCL();
  if (!image || !pixels || !cl.clEnqueueReadImage || w <= 0 || h <= 0) return kPLErrNoDevice;
  cl_command_queue queue = OCLCurrentQueue();
  size_t origin[3] = {0, 0, 0};
  cl_int status;
  if (staging && staging->Data()) {
    size_t region[3] = {static_cast<size_t>(staging->width), static_cast<size_t>(staging->height),
                        1};
    status =
        cl.clEnqueueReadImage(queue, image, CL_TRUE, origin, region, static_cast<size_t>(rowBytes),
                              0, staging->Data(), 0, nullptr, nullptr);
  } else {
    // Without staging, as with a wrapped texture, the bytes go straight into pixels. ch and
    // pixelType are not consulted here, so the caller's layout must already be that of the image,
    // and w and h must fit inside it.
    size_t region[3] = {static_cast<size_t>(w), static_cast<size_t>(h), 1};
    status = cl.clEnqueueReadImage(queue, image, CL_TRUE, origin, region, static_cast<size_t>(rb),
                                   0, pixels, 0, nullptr, nullptr);
  }
  if (status != CL_SUCCESS) return kPLErrNoDevice;
  if (!cl.clFinish || cl.clFinish(queue) != CL_SUCCESS) return kPLErrNoDevice;
  if (staging && staging->Data() &&
      !qvBuffer::StoreToPixels(staging, pixels, w, rb, h, ch, pixelType))
    return kPLErrNoDevice;
  return 0;
}

// The fields are reset on both paths before the error is passed on, so the object is empty and
// ready for another Upload even when this throws.
void PLCLImage::Release() {
  try {
    DropImage();
  } catch (PLErr) {
    EmptyLayout();
    glTexture = -1;
    throw;
  }
  EmptyLayout();
  glTexture = -1;
}

int32_t PLCLImage::WrapGLTexture(uint32_t texture, uint32_t target) {
  if (texture == 0) return kPLErrInvalid;
  const GLFunctions& gl = OpenGL();
  const OpenCLFunctions& cl = OpenCL();
  // The texture binding is changed below, so the attribute state is saved here and popped again on
  // both ways out after this point.
  gl.glPushAttrib(GL_ALL_ATTRIB_BITS);
  gl.glBindTexture(target, texture);
  GLint w = 0, h = 0, red = 0, alpha = 0, luminance = 0, intensity = 0, redType = 0;
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &w);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &h);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_RED_SIZE, &red);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_ALPHA_SIZE, &alpha);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_LUMINANCE_SIZE, &luminance);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_INTENSITY_SIZE, &intensity);
  gl.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_RED_TYPE, &redType);
  // The first non-zero size stands for the texture's channel depth; red is preferred, and the
  // others serve formats without a red channel.
  const GLint bits = red ? red : alpha ? alpha : luminance ? luminance : intensity;
  if (bits == 0) {
    gl.glBindTexture(target, 0);
    gl.glPopAttrib();
    return kPLErrInvalid;
  }
  // OpenGL must have finished its pending work on the texture before OpenCL acquires it.
  gl.glFinish();
  int32_t result = 0;
  cl_int status = CL_INVALID_OPERATION;
  cl_mem shared = cl.clCreateFromGLTexture2D
                      ? cl.clCreateFromGLTexture2D(OCLCurrentContext(), CL_MEM_READ_WRITE, target,
                                                   0, texture, &status)
                      : nullptr;
  if (!shared || status != CL_SUCCESS) {
    if (shared && cl.clReleaseMemObject) cl.clReleaseMemObject(shared);
    result = kPLErrGPUMemory;
  } else {
    image = shared;
    glTexture = static_cast<int32_t>(texture);
    cl_command_queue queue = OCLCurrentQueue();
    cl_int acquired = cl.clEnqueueAcquireGLObjects
                          ? cl.clEnqueueAcquireGLObjects(queue, 1, &image, 0, nullptr, nullptr)
                          : CL_INVALID_OPERATION;
    // A texture that was not acquired must not be used by OpenCL, so the shared object is released
    // and the fields set just above are undone.
    if (acquired != CL_SUCCESS) {
      if (cl.clReleaseMemObject) cl.clReleaseMemObject(image);
      image = nullptr;
      glTexture = -1;
      result = kPLErrNoDevice;
    }
    gl.glFinish();
    if (cl.clFinish) cl.clFinish(queue);
  }
  gl.glBindTexture(target, 0);
  // Comes before the layout is filled in, because it would otherwise wipe those values and reset
  // glShared.
  EmptyLayout();
  if (result == 0) {
    width = w;
    height = h;
    channels = (red && alpha) ? 4 : red ? 3 : 1;
    const bool isFloat = redType == GL_FLOAT;
    // The 8-bit test comes first, so the float flag matters only for wider channels. An RGBA
    // texture with 16-bit float channels becomes kPLPixelHalf with 2 bytes per channel, and at a
    // width of 256 its row is 256 * 2 * 4 = 2048 bytes.
    componentType = bits == 8    ? kPLPixel8
                    : isFloat    ? (bits == 16 ? kPLPixelHalf : kPLPixelFloat)
                    : bits == 16 ? kPLPixel16
                                 : kPLPixelFloat;
    const int32_t bytes = bits == 8 ? 1 : bits == 16 ? 2 : 4;
    rowBytes = w * bytes * channels;
    mode = 2;
    // This flag makes DropImage hand the texture back to OpenGL instead of returning the image to
    // the pool.
    glShared = 1;
  }
  gl.glPopAttrib();
  return result;
}
