/*
 * Builds and tears down the OpenGL textures and frame buffer that OpenCL draws on through shared
 * images. In create, each texture is made, finished on the OpenGL side and then shared, before the
 * frame buffer takes its attachments. A failure there goes through TakeDown, which copes with a
 * half-built surface, while release handles a complete one and resets the fields.
 * PLImage::CreateGLTexture uses the same hand-over to copy an image's pixels into a texture on the
 * device. All of it needs a current OpenGL context, even the release of an empty surface.
 */
#include "GLWarpSurface.h"

#include <memory>

#include "ComputeDevice.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "platform/opencl/cl_api.h"
#include "platform/winsys/gl_api.h"

namespace {

void ThrowOnGLError(const GLFunctions& gl, int32_t code) {
  // glGetError reports errors recorded since they were last read, so one check covers the whole
  // group of calls before it.
  if (gl.glGetError() != GL_NO_ERROR) PLThrow(code);
}

// A shared OpenCL image of a 2-D texture in the calling thread's device context; PLErr 11.
cl_mem ShareTexture(uint32_t texture) {
  const OpenCLFunctions& cl = OpenCL();
  cl_int status = CL_INVALID_OPERATION;
  // The entry point may be null; image then stays null and the call ends in the same PLErr as a
  // refused share.
  cl_mem image = cl.clCreateFromGLTexture2D
                     ? cl.clCreateFromGLTexture2D(OCLCurrentContext(), CL_MEM_READ_WRITE,
                                                  GL_TEXTURE_2D, 0, texture, &status)
                     : nullptr;
  if (!image || status != CL_SUCCESS) {
    // An image returned along with an error status is still released before the throw.
    if (image && cl.clReleaseMemObject) cl.clReleaseMemObject(image);
    PLThrow(kPLErrNoDevice);
  }
  return image;
}

void ReleaseShared(cl_mem image) {
  const OpenCLFunctions& cl = OpenCL();
  if (cl.clReleaseMemObject) cl.clReleaseMemObject(image);
}

uint32_t CreateFloatTexture(int32_t width, int32_t height, int32_t unit, GLint internalFormat,
                            GLenum dataFormat) {
  const GLFunctions& gl = OpenGL();
  // Unit names are consecutive, so unit 2 selects GL_TEXTURE2. The unit stays active after the
  // return.
  gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  gl.glEnable(GL_TEXTURE_2D);
  GLuint texture = 0;
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  // The default minifying filter reads mip levels; this texture has only level 0 and would be
  // incomplete without this setting.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, dataFormat, GL_FLOAT,
                  nullptr);
  if (gl.glGetError() != GL_NO_ERROR) {
    // Nothing is left behind by a texture that could not be made.
    if (texture) gl.glDeleteTextures(1, &texture);
    PLThrow(kPLErrGPUMemory);
  }
  return texture;
}

} // namespace

uint32_t CreateFloatRGBATexture(int32_t width, int32_t height, int32_t unit) {
  return CreateFloatTexture(width, height, unit, GL_RGBA32F, GL_RGBA);
}

uint32_t CreateFloatRedTexture(int32_t width, int32_t height, int32_t unit) {
  return CreateFloatTexture(width, height, unit, GL_R32F, GL_LUMINANCE);
}

void DeleteGLTexture(uint32_t texture) {
  // glDeleteTextures takes an array of names, hence the local copy; it ignores the name 0.
  GLuint id = texture;
  OpenGL().glDeleteTextures(1, &id);
}

// ---- render surface ----------------------------------------------------------------------------

QVWarpRenderSurface::~QVWarpRenderSurface() { release(); }

bool QVWarpRenderSurface::create(int32_t count, int32_t w, int32_t h, int32_t firstUnit) {
  // Checked before anything is released, so a bad count leaves an existing surface as it was.
  if (count < 1 || count > kMaxAttachments) PLThrow(kPLErrInvalid);
  if (created) release();
  const GLFunctions& gl = OpenGL();
  attachmentCount = count;
  try {
    gl.glGenFramebuffers(1, &frameBuffer);
    ThrowOnGLError(gl, kPLErrNoDevice);
    if (frameBuffer != 0) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
      ThrowOnGLError(gl, kPLErrNoDevice);
    }
    textures[0] = CreateFloatRGBATexture(w, h, firstUnit);
    // OpenGL must have completed its work on the texture before OpenCL opens it.
    gl.glFinish();
    sharedImages[0] = ShareTexture(textures[0]);
    OCLFinishCurrentQueue();
    // Made even when count is 1; it is then shared but not attached. With firstUnit 4 the colour
    // texture sits on unit 4 and this one on unit 5.
    textures[1] = CreateFloatRedTexture(w, h, firstUnit + 1);
    gl.glFinish();
    sharedImages[1] = ShareTexture(textures[1]);
    OCLFinishCurrentQueue();
    for (int32_t i = 0; i < count; ++i)
      gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i),
                                GL_TEXTURE_2D, textures[i], 0);
    ThrowOnGLError(gl, kPLErrNoDevice);
    static constexpr GLenum kBuffers[kMaxAttachments] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1,
                                                         GL_COLOR_ATTACHMENT2};
    // A new frame buffer draws only to attachment 0 by default, so output to further attachments
    // would be lost without this call.
    gl.glDrawBuffers(count, kBuffers);
    ThrowOnGLError(gl, kPLErrNoDevice);
  } catch (PLErr) {
    // created is still 0 here, so release would skip the textures and shared images; TakeDown
    // tests each handle instead.
    TakeDown();
    throw;
  }
  // Set only once every step has succeeded, since release relies on it. The frame buffer is left
  // bound.
  created = 1;
  width = w;
  height = h;
  return true;
}

void QVWarpRenderSurface::TakeDown() {
  const GLFunctions& gl = OpenGL();
  // Both textures are made whatever the attachment count: every one that exists goes.
  for (int32_t i = 0; i < kMaxAttachments; ++i) {
    // The OpenCL image refers to the texture's storage, so it is released before the texture is
    // deleted.
    if (sharedImages[i]) {
      ReleaseShared(sharedImages[i]);
      OCLFinishCurrentQueue();
      sharedImages[i] = nullptr;
    }
    if (textures[i]) {
      gl.glDeleteTextures(1, &textures[i]);
      textures[i] = 0;
    }
  }
  if (frameBuffer) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &frameBuffer);
    frameBuffer = 0;
  }
  attachmentCount = 0;
}

void QVWarpRenderSurface::release() {
  const GLFunctions& gl = OpenGL();
  if (frameBuffer) gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // After a failed create both values are 0, so no OpenCL call is made.
  if (created && attachmentCount != 0) {
    const OpenCLFunctions& cl = OpenCL();
    cl_command_queue queue = OCLCurrentQueue();
    // Every texture the surface made goes, the coverage texture of a one-attachment surface too.
    for (int32_t i = 0; i < kMaxAttachments; ++i) {
      if (!sharedImages[i]) continue;
      // While acquired, the texture belongs to OpenCL and has to be handed back before its shared
      // image is released.
      if (acquired && cl.clEnqueueReleaseGLObjects)
        cl.clEnqueueReleaseGLObjects(queue, 1, &sharedImages[i], 0, nullptr, nullptr);
      ReleaseShared(sharedImages[i]);
    }
    // Waits for the queued hand-backs, so that no OpenCL command still uses a texture when it is
    // deleted below.
    OCLFinishCurrentQueue();
    gl.glFinish();
    for (int32_t i = 0; i < kMaxAttachments; ++i)
      if (textures[i]) gl.glDeleteTextures(1, &textures[i]);
    // Names that are 0 are ignored, so unused entries do no harm.
    gl.glDeleteRenderbuffers(kMaxAttachments, renderBuffers);
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Clearing every handle lets release run again, as the destructor does after an explicit call,
  // without deleting anything twice.
  for (int32_t i = 0; i < kMaxAttachments; ++i) {
    textures[i] = 0;
    renderBuffers[i] = 0;
    sharedImages[i] = nullptr;
  }
  created = 0;
  acquired = 0;
  if (frameBuffer) gl.glDeleteFramebuffers(1, &frameBuffer);
  frameBuffer = 0;
  attachmentCount = 0;
}

// ---- an image as a texture ---------------------------------------------------------------------

uint32_t PLImage::CreateGLTexture(int32_t unit, int32_t mipLevels, float lodBias) {
  // Lets device work already queued, which may still be writing this image, complete before the
  // copy.
  OCLFinishCurrentQueue();
  // Pixel types other than 8 and 16 bit get float storage.
  GLint internalFormat = GL_RGBA32F;
  GLenum type = GL_FLOAT;
  if (pixelType == kPLPixel8) {
    internalFormat = GL_RGBA8;
    type = GL_UNSIGNED_BYTE;
  } else if (pixelType == kPLPixel16) {
    internalFormat = GL_RGBA16;
    type = GL_UNSIGNED_SHORT;
  }
  const GLFunctions& gl = OpenGL();
  GLuint texture = 0;
  try {
    gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    gl.glEnable(GL_TEXTURE_2D);
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                       mipLevels > 0 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), 0, GL_RGBA, type, nullptr);
    if (mipLevels > 0) {
      gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
      // Levels count from 0, so mipLevels 4 gives a highest level of 3.
      gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, mipLevels - 1);
      gl.glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, lodBias);
      // Level 0 holds no pixels yet; this call only gives the texture its full set of levels
      // before OpenCL wraps it. The call after the copy fills them.
      gl.glGenerateMipmap(GL_TEXTURE_2D);
    }
    ThrowOnGLError(gl, kPLErrGPUMemory);
    gl.glFinish();
    {
      // The inner scope destroys the wrapper, on a throw too, before OpenGL builds the mip levels
      // from the texture or deletes it.
      std::unique_ptr<PLImage> wrapped(new PLImage(0, texture, GL_TEXTURE_2D, bottomUp));
      if (wrapped->status != 0) PLThrow(kPLErrGPUMemory);
      // The copy runs on the device: the wrapped texture has no CPU memory.
      wrapped->RectCopyConvertOCL(0, 0, this, 0, 0, width, height);
      // The copy has to be complete before OpenGL reads level 0.
      OCLFinishCurrentQueue();
    }
    if (mipLevels > 0) {
      gl.glGenerateMipmap(GL_TEXTURE_2D);
      ThrowOnGLError(gl, kPLErrGPUMemory);
    }
  } catch (PLErr) {
    // texture is still 0 if the failure came before a name was generated.
    if (texture) gl.glDeleteTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glFinish();
    throw;
  }
  // The texture comes back unbound, unlike those of CreateFloatTexture, and the caller has to
  // delete it.
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glFinish();
  return texture;
}
