#pragma once
// PLImage: the one image type of the system.
//
// Shared rules of every PLImage operation
// - Orientation: operations address logical rows 0..height-1. Logical row y lies at memory row
//   height-1-y when bottomUp is set, else at memory row y. pixels is the lowest address; rowBytes
//   is the positive distance between memory rows; rowStep (+-rowBytes) steps one logical row down.
//   Top-down, bottom-up, packed and padded images therefore mix freely in one operation.
// - Channels: 1 to 4 interleaved channels of one pixel type; in 4-channel images channel 3 is
//   alpha. Channel counts and coordinates are the caller's promise unless an operation says it
//   tests them.
// - Values: 8-bit 0..255, 16-bit 0..65535, float and half as stored (maxValue 1). Values move
//   between types scaled by the ratio of the maximum values in single precision; integer results
//   round by adding 0.5 and truncating.
// - Errors: failures are thrown as PLErr (PLErr.h); the API wrappers return the code.
// - Threads: long loops split their rows with ParallelForRows (ThreadPool.h); row workers write
//   only the rows of their own chunk.
// - GPU: the OpenCL copies and their flags exist so that a compute back end can be switched on;
//   no device is ever bound, so the CPU memory is always current.
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "QVMem.h"
#include "platform/opencl/cl_types.h"

class PLCLImage;

enum PLPixelType : int32_t {
  kPLPixel8 = 0,
  kPLPixel16 = 1,
  kPLPixelFloat = 2,
  kPLPixelHalf = 3,
};

// Bytes per channel by pixel type code.
inline constexpr int32_t kPLBytesPerChannel[4] = {1, 2, 4, 2};

// Nominal maximum of a channel by pixel type code: what a new image's maxValue starts as.
inline constexpr float kPLMaxValue[4] = {255.0f, 65535.0f, 1.0f, 1.0f};

// The nominal maximum of a pixel type code; a code outside the table counts as float.
inline constexpr float PLNominalMax(int32_t pixelType) {
  return pixelType >= kPLPixel8 && pixelType <= kPLPixelHalf ? kPLMaxValue[pixelType] : 1.0f;
}

// The pixel type code of a channel stored as T in the per-pixel templates, and its nominal
// maximum (uint16_t stands for 16-bit integers; half images are handled apart).
template <class T>
inline constexpr int32_t kPLPixelTypeOf = std::is_same_v<T, uint8_t>    ? kPLPixel8
                                          : std::is_same_v<T, uint16_t> ? kPLPixel16
                                                                        : kPLPixelFloat;
template <class T> inline constexpr float kPLMaxOf = kPLMaxValue[kPLPixelTypeOf<T>];

// What frees an image's pixels (PLImage::ownsPixels): nothing (foreign memory), QVMemFree, or the
// working memory they came from. Code that moves pixels from one image to another moves this
// value with them.
enum PLPixelOwnership : int32_t {
  kPLPixelsForeign = 0,
  kPLPixelsOwned = 1,
  kPLPixelsWorking = 2,
};

// clang-format off
inline constexpr const char* kPLCPUAccessWarning =
    "WARNING: Trying to read the CPU memory of a PLImage that is in an OpenCL Access State.  Not good.\n";
// clang-format on

class PLImage : public QVMem {
public:
  // allocate: owned packed memory (from the working memory lent to the thread where one serves
  // its size, WorkingMemory.h); an allocation failure is thrown.
  PLImage(int64_t width, int64_t height, int32_t channels, int32_t pixelType, int32_t bottomUp);
  // allocate, throw flag: as above; with throwOnFail != 1 a failure is kept in status.
  PLImage(int32_t throwOnFail, int64_t width, int64_t height, int32_t channels, int32_t pixelType,
          int32_t bottomUp);
  // wrap packed rows of foreign memory.
  PLImage(void* data, int64_t width, int64_t height, int32_t channels, int32_t pixelType,
          int32_t bottomUp);
  // wrap foreign memory with a row distance; a negative distance means rows at decreasing
  // addresses and is turned into the equivalent positive layout with bottomUp flipped.
  PLImage(void* data, int64_t width, int64_t height, int32_t rowBytes, int32_t channels,
          int32_t pixelType, int32_t bottomUp);
  // wrap an OpenGL texture (GPU back end): no CPU memory.
  PLImage(int32_t throwOnFail, uint32_t texture, uint32_t target, int32_t bottomUp);
  // empty: no size, no memory.
  PLImage();
  virtual ~PLImage();

  PLImage(const PLImage&) = delete;
  PLImage& operator=(const PLImage&) = delete;

  void Init(int32_t allocate, int32_t throwOnFail);
  int32_t SetData(void* data, int64_t width, int64_t height, int32_t rowBytes, int32_t channels,
                  int32_t pixelType, int32_t bottomUp);
  void AllocateCPU();
  // Frees the pixels where the image owns them (ownsPixels), and forgets them.
  void FreePixels() noexcept;
  void ThrowIfFailed() const {
    if (status != 0) PLThrow(status);
  }
  // Re-wraps the image around one-channel memory (pixel type codes 0, 1, 2). Always 0.
  int32_t WrapSingleChannel(void* data, int64_t width, int64_t height, int32_t rowBytes,
                            int32_t bottomUp, int32_t pixelTypeCode);

  // True when the image has a size but its pixels are nowhere: no CPU memory (an allocation
  // that failed with the throw flag off, or a wrap of null memory) and no current OpenCL copy
  // to read back. Operations refuse such an image with PLErr 5.
  bool MissingPixels() const {
    return width > 0 && height > 0 && !pixels && !(clImageCurrent == 1 && clImage) &&
           !(clBufferCurrent == 1 && clBuffer);
  }

  static void WarnCPUAccess() { std::fputs(kPLCPUAccessWarning, stdout); }
  bool CPUAccessStale() const { return cpuCurrent == 0 || clImageCurrent == 1; }

  // Byte address of pixel (x, y) by the addressing rule; no bounds check.
  uint8_t* PixelAddress(int64_t x, int64_t y) const {
    if (CPUAccessStale()) WarnCPUAccess();
    return RawPixelAddress(x, y);
  }
  // The same without the stale-memory test, for row workers that tested once per operation.
  uint8_t* RawPixelAddress(int64_t x, int64_t y) const {
    int64_t m = bottomUp ? (height - 1 - y) : y;
    return pixels + m * static_cast<int64_t>(rowBytes) + x * bytesPerPixel;
  }
  template <class T> T* Row(int64_t y) const { return reinterpret_cast<T*>(PixelAddress(0, y)); }
  uint8_t* getPixelData() const {
    if (CPUAccessStale()) WarnCPUAccess();
    return pixels;
  }

  // OpenCL side (GPU back end). With no device bound these return at their first test.
  void MoveToCPU(bool readBack);
  void SyncToCPU();
  void ReadBackFromCL();
  cl_mem GetCLImage(bool upload, bool invalidateCPU);
  cl_mem GetCLOutImage();
  void SwapCLImages();
  void ReleaseCLPrimary();
  void ReleaseCLSecondary();
  void ReleaseCLOutImage();
  void ReleaseCLObjects();
  void DiscardCLOutput() { ReleaseCLSecondary(); }
  void ResetCLState();
  // An OpenGL texture holding the image (RGBA8, RGBA16 or RGBA32F by pixel type) on the texture
  // unit, with mipLevels levels when above 0, filled on the compute device (OpenCL/
  // GLWarpSurface.cpp). PLErr 9 on an OpenGL error or when the texture cannot be shared.
  uint32_t CreateGLTexture(int32_t unit, int32_t mipLevels, float lodBias);

  // Whole-image operations, rectangle copies and channel copy (WholeImage.cpp,
  // PixelConversion.cpp). This image is the destination; the shared rules (results, refusals,
  // preparation, threads) are stated once in WholeImage.h. Each public name dispatches between
  // its CPU version (…CPU) and its OpenCL variant (…OCL, pixels/OCLWholeImageOps.cpp).

  // Premultiplied source rectangle (corners inclusive) over this image at (dstX, dstY); both
  // 4-channel images of one pixel type; integer results clamped to the type's range.
  int32_t CompositePreMult(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                           int64_t srcY0, int64_t srcX1, int64_t srcY1);
  int32_t CompositePreMultCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                              int64_t srcY0, int64_t srcX1, int64_t srcY1);
  // Every row from a source of the same width, height, channel count and pixel type.
  int32_t Copy(PLImage* source);
  int32_t CopyCPU(PLImage* source);
  static int32_t CopyCPU(PLImage* destination, PLImage* source);
  // Pixel bytes to 0; Fill: every pixel to one value given in this image's own pixel layout.
  int32_t ZeroImage();
  int32_t ZeroImageCPU();
  int32_t Fill(const void* value);
  // this - other over the first width floats of each row of two float images of one size.
  int32_t Subtract(PLImage* other);
  // First width values of each row: integer complement, float 1 - v.
  int32_t Invert1Channel();
  int32_t Invert1ChannelCPU();
  // Colour times or divided by alpha on 4-channel 8-bit, 16-bit and float (maximum 1) images.
  int32_t NonPreMultToPreMult();
  int32_t NonPreMultToPreMultCPU();
  int32_t PreMultToNonPreMult();
  int32_t PreMultToNonPreMultCPU();
  // Every value times the factor: ScaleFloat on float images (nothing for exactly 1);
  // ScaleValues on any type (nothing within 1e-6 of 1), integers truncated and clamped.
  int32_t ScaleFloat(float factor);
  int32_t ScaleFloatCPU(float factor);
  int32_t ScaleValues(float factor);

  // A rectangle between images of one channel count; values kept as numbers across pixel
  // types (a cast: low bits of integers, floats truncated toward zero).
  int32_t RectCopy(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                   int64_t rectWidth, int64_t rectHeight);
  int32_t RectCopyCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                      int64_t rectWidth, int64_t rectHeight);
  int32_t RectCopyCastCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                          int64_t rectWidth, int64_t rectHeight);
  // A rectangle rescaled by this maximum / the source's maximum (bytes when type, maximum and
  // channel count agree); integers rounded and clamped; channels the source lacks are filled
  // with 0, alpha with the maximum.
  int32_t RectCopyConvert(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                          int64_t rectWidth, int64_t rectHeight);
  int32_t RectCopyConvertCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX,
                             int64_t srcY, int64_t rectWidth, int64_t rectHeight);
  // One channel of a source of the same size into one channel of this image, rescaled between
  // pixel types; different sizes: a message on standard error and 7.
  int32_t CopyCHannelIntoCHannel(int32_t dstChannel, PLImage* source, int32_t srcChannel);
  int32_t CopyCHannelIntoCHannelCPU(int32_t dstChannel, PLImage* source, int32_t srcChannel);
  // The same copy with values kept as numbers across pixel types (a cast, no scaling by the
  // maxima); half-float images are refused with 5.
  int32_t CopyCHannelIntoCHannelUnscaled(int32_t dstChannel, PLImage* source, int32_t srcChannel);
  int32_t CopyCHannelIntoCHannelUnscaledCPU(int32_t dstChannel, PLImage* source,
                                            int32_t srcChannel);
  void CopyCHannelIntoCHannelUnscaledOCL(int32_t dstChannel, PLImage* source, int32_t srcChannel);

  // OpenCL variants, reached only with a bound device and mode 2; PLErr 11 without a device.
  void CompositePreMultOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                           int64_t srcY0, int64_t srcX1, int64_t srcY1);
  void ImageRectCopyOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                        int64_t rectWidth, int64_t rectHeight);
  void ZeroImageOCL();
  void Invert1ChannelOCL();
  void NonPreMultToPreMultOCL();
  void PreMultToNonPreMultOCL();
  void ScaleFloatOCL(float factor);
  void RectCopyOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                   int64_t rectWidth, int64_t rectHeight);
  void RectCopyConvertOCL(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX, int64_t srcY,
                          int64_t rectWidth, int64_t rectHeight);
  void CopyCHannelIntoCHannelOCL(int32_t dstChannel, PLImage* source, int32_t srcChannel);

  // True when the other image differs in pixel type, channel count or bytes per channel, when
  // either has no pixel memory, or when the maximum values differ (NaN differs from everything);
  // sizes are not compared (ImageLayout.cpp).
  bool FormatDiffers(const PLImage* other) const;

  // Blends a pen colour with a coverage into pixel (x, y) of a 4-channel image of the method's
  // pixel type (PixelBlend.cpp). 0 when done; 5, with nothing written, for a pixel outside the
  // image or an image of another layout.
  int32_t blendPixelRGBA8(int64_t x, int64_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t c);
  int32_t blendPixelRGBA16(int64_t x, int64_t y, uint16_t r, uint16_t g, uint16_t b, uint16_t c);
  int32_t blendPixelRGBAF(int64_t x, int64_t y, float r, float g, float b, float c);

  // Fields, in the order of the data model.
  int32_t channels = 0;
  int64_t width = 0;
  int64_t height = 0;
  int32_t status = 0;
  int32_t pixelType = 0;
  int32_t bottomUp = 0;
  int32_t bytesPerChannel = 0;
  int64_t bytesPerPixel = 0;
  int32_t rowBytes = 0;
  int32_t ownsPixels = 0; // kPLPixelsForeign, kPLPixelsOwned or kPLPixelsWorking
  uint8_t* pixels = nullptr;
  float maxValue = 0.0f;
  int32_t alphaState = 3;
  int64_t lastRow = -1;
  int64_t lastColumn = -1;
  int32_t rowStep = 0;
  cl_mem clBuffer = nullptr;
  cl_mem clOutBuffer = nullptr;
  int64_t clBufferBytes = 0;
  int64_t clOutBufferBytes = 0;
  uint8_t clBufferCurrent = 0;
  uint8_t cpuCurrent = 1;
  PLCLImage* clImage = nullptr;
  PLCLImage* clOutImage = nullptr;
  uint8_t clImageCurrent = 0;

private:
  void StoreWrap(void* data, int64_t w, int64_t h, int32_t rb, int32_t ch, int32_t type,
                 int32_t bu);
  void MakeEmpty();
  // bytesPerChannel, bytesPerPixel and alphaState from the pixel type and channel count.
  void SetPixelSizes();
  // lastRow, lastColumn, rowStep and maxValue from the size, row bytes and pixel type.
  void SetGeometry();
};
