#pragma once
// Typed staging buffers: pixels laid out exactly as an OpenCL image format wants them (packed
// rows of 1 to 4 interleaved components of one type), between a PLImage and its OpenCL image.
//
// A buffer is empty, owning (memory it allocated) or attached (foreign memory, typically the
// image's own pixels when they already have the staging layout, so that no copy is made).
#include <cstdint>
#include <cstring>

#include "image/core/QVMem.h"

// IEEE 754 binary32 to binary16 (round to nearest, halfway away from zero; values below 2^-25
// in magnitude become +0) and the exact widening back, on bit patterns.
uint16_t FloatToHalf(uint32_t floatBits);
uint32_t HalfToFloat(uint16_t halfBits);
uint16_t FloatToHalf(float value);
float HalfToFloatValue(uint16_t halfBits);

class qvBuffer : public QVMem {
public:
  qvBuffer() = default;
  virtual ~qvBuffer();
  qvBuffer(const qvBuffer&) = delete;
  qvBuffer& operator=(const qvBuffer&) = delete;

  virtual int32_t FormatCode() const { return 0; }
  virtual void Attach(void*, int32_t, int32_t) {}
  virtual bool Allocate(int32_t, int32_t) { return false; }
  virtual int32_t Release() { return 0; }
  virtual void Clear() {}
  virtual void* PixelAddress(int32_t, int32_t) const { return nullptr; }
  virtual void* Data() const { return nullptr; }

  // A new, empty buffer of the class for (pixel type code 0 to 3, channels 1 to 4), or null for
  // any other pair or when it cannot be allocated.
  static qvBuffer* Create(int32_t pixelType, int32_t channels);

  // Fills the buffer from PLImage pixels. With direct, the buffer attaches to the pixels, which
  // must already have its layout (same channel count and component type, packed rows). Otherwise
  // the buffer is (re)allocated to width x height and each pixel's components are copied into
  // its first components, the rest set to the type's one. False for a pair that cannot be
  // converted (more channels than the buffer, another component type), or when memory fails.
  bool LoadFromPixels(void* pixels, int64_t width, int64_t rowBytes, int64_t height,
                      int32_t channels, int32_t pixelType, bool direct);
  // Writes the first `channels` components of each buffer pixel back into PLImage pixels; nothing
  // to do (true) when the buffer's memory is those pixels. False for a pair that cannot be
  // converted or a region larger than the buffer.
  static bool StoreToPixels(const qvBuffer* buffer, void* pixels, int64_t width, int64_t rowBytes,
                            int64_t height, int32_t channels, int32_t pixelType);

  // Layout of the class, from its format code (0 for the abstract class).
  int32_t Channels() const;
  int32_t ComponentType() const; // PLPixelType code of the components
  int32_t BytesPerPixel() const;

  int32_t width = 0;
  int32_t height = 0;
  uint8_t owns = 0;
  uint8_t* pixels = nullptr;
};

// The common bodies: Attach, Release and Data for all classes; Allocate, Clear and PixelAddress
// by bytes per pixel.
template <int32_t Code, int32_t Bytes> class qvBufferTyped : public qvBuffer {
public:
  int32_t FormatCode() const override { return Code; }
  void Attach(void* pointer, int32_t w, int32_t h) override {
    Release();
    pixels = static_cast<uint8_t*>(pointer);
    width = w;
    height = h;
    owns = 0;
  }
  bool Allocate(int32_t w, int32_t h) override {
    if (w <= 0 || h <= 0) return false;
    if (pixels && owns && width == w && height == h) return true;
    Release();
    pixels = static_cast<uint8_t*>(
        QVMemTryAlloc(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * Bytes));
    if (!pixels) return false;
    width = w;
    height = h;
    owns = 1;
    return true;
  }
  int32_t Release() override {
    if (pixels && owns) QVMemFree(pixels);
    pixels = nullptr;
    width = height = 0;
    owns = 0;
    return 0;
  }
  void Clear() override {
    if (pixels)
      std::memset(pixels, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * Bytes);
  }
  void* PixelAddress(int32_t x, int32_t y) const override {
    return pixels + (static_cast<int64_t>(y) * width + x) * Bytes;
  }
  void* Data() const override { return pixels; }
};

class qvBufferRGBA32F final : public qvBufferTyped<1, 16> {};
class qvBufferRGB32F final : public qvBufferTyped<2, 12> {};
class qvBufferRG32F final : public qvBufferTyped<3, 8> {};
class qvBufferR32F final : public qvBufferTyped<4, 4> {};
class qvBufferRGBA16F final : public qvBufferTyped<5, 8> {};
class qvBufferRGB16F final : public qvBufferTyped<6, 6> {};
class qvBufferRG16F final : public qvBufferTyped<7, 4> {};
class qvBufferR16F final : public qvBufferTyped<8, 2> {};
class qvBufferRGBA16 final : public qvBufferTyped<9, 8> {};
class qvBufferRGB16 final : public qvBufferTyped<10, 6> {};
class qvBufferRG16 final : public qvBufferTyped<11, 4> {};
class qvBufferR16 final : public qvBufferTyped<12, 2> {};
class qvBufferRGBA8 final : public qvBufferTyped<13, 4> {};
class qvBufferRGB8 final : public qvBufferTyped<14, 3> {};
class qvBufferRG8 final : public qvBufferTyped<15, 2> {};
class qvBufferR8 final : public qvBufferTyped<16, 1> {};
