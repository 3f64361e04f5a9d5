/*
 * Moves pixels between the rows of an image and a packed staging buffer, either by pointing the
 * buffer at the image's memory or by copying component by component. A buffer class is known here
 * by its format code, which kLayouts turns into a channel count and a component type. Loading and
 * storing pick one conversion from the image's pixel type and that component type, then run the
 * same templated row loops. A buffer needs memory, from LoadFromPixels, Attach or Allocate, before
 * StoreToPixels accepts it. The half-float routines serve float images staged as halves.
 */
#include "qvBuffer.h"

#include <climits>

#include "image/core/PLImage.h"

// ---------------------------------------------------------------------------------------------
// Half floats

uint16_t FloatToHalf(uint32_t f) {
  uint32_t s = (f >> 16) & 0x8000u;
  uint32_t e = (f >> 23) & 0xFFu;
  uint32_t m = f & 0x7FFFFFu;
  if (e == 255) {
    if (m == 0) return static_cast<uint16_t>(s | 0x7C00u);
    // A NaN keeps its top ten payload bits; if those are all zero, 1 is used, since a zero
    // mantissa would mean infinity.
    uint32_t payload = m >> 13;
    if (payload == 0) payload = 1;
    return static_cast<uint16_t>(s | 0x7C00u | payload);
  }
  // The exponent biases differ by 127 - 15 = 112, so from here down the result is a half subnormal
  // or zero.
  if (e <= 112) {
    if (e <= 101) return 0;
    // Leaves 13 bits below the result's last place, the top one deciding the rounding. For 2^-25,
    // e is 102: 0x800000 >> 11 = 0x1000, which rounds up to 0x3000 and gives 1, the smallest
    // subnormal. A carry out of the mantissa correctly yields the smallest normal.
    uint32_t v = (m + 0x800000u) >> (113 - e);
    if (v & 0x1000u) v += 0x2000u;
    return static_cast<uint16_t>(s | (v >> 13));
  }
  uint32_t exponent = e - 112;
  if (m & 0x1000u) {
    m += 0x2000u;
    // Rounding carried past the mantissa, so the exponent goes up by one. 65520 has e = 142 and m
    // = 0x7FF000; the carry makes the exponent 31, which the test below turns into infinity.
    if (m & 0x800000u) {
      exponent = e - 111;
      m = 0;
    }
  }
  if (exponent > 30) return static_cast<uint16_t>(s | 0x7C00u);
  return static_cast<uint16_t>(s | (exponent << 10) | (m >> 13));
}

uint32_t HalfToFloat(uint16_t h) {
  uint32_t s = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  // Infinity has m = 0 and stays infinity; a NaN keeps its payload in the upper mantissa bits.
  if (e == 31) return s | 0x7F800000u | (m << 13);
  if (e == 0) {
    if (m == 0) return s;
    // Subnormal: shift the leading one into the implicit position.
    uint32_t exponent = 113;
    // Ends because m is not zero here. For m = 1 it shifts ten times, leaving exponent 103, which
    // is 2^-24.
    while (!(m & 0x400u)) {
      m <<= 1;
      --exponent;
    }
    return s | (exponent << 23) | ((m & 0x3FFu) << 13);
  }
  return s | ((e + 112) << 23) | (m << 13);
}

// The argument type picks the overload: a float is a value, a uint32_t is already a bit pattern.
uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return FloatToHalf(bits);
}

float HalfToFloatValue(uint16_t halfBits) {
  uint32_t bits = HalfToFloat(halfBits);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {
// The table position is the Code argument of the qvBufferTyped classes, so both must change
// together: code 6 is qvBufferRGB16F, three half components in 6 bytes. Entry 0 answers for the
// base class.
struct Layout {
  int32_t channels;
  int32_t componentType;
};
// By format code 0 to 16.
constexpr Layout kLayouts[17] = {
    {0, -1},
    {4, kPLPixelFloat},
    {3, kPLPixelFloat},
    {2, kPLPixelFloat},
    {1, kPLPixelFloat},
    {4, kPLPixelHalf},
    {3, kPLPixelHalf},
    {2, kPLPixelHalf},
    {1, kPLPixelHalf},
    {4, kPLPixel16},
    {3, kPLPixel16},
    {2, kPLPixel16},
    {1, kPLPixel16},
    {4, kPLPixel8},
    {3, kPLPixel8},
    {2, kPLPixel8},
    {1, kPLPixel8},
};

template <class B> qvBuffer* Make() { return new B(); }
} // namespace

// Frees the memory itself because a virtual Release called from here would reach only the base
// version, which does nothing.
qvBuffer::~qvBuffer() {
  if (pixels && owns) QVMemFree(pixels);
  pixels = nullptr;
  width = height = 0;
}

int32_t qvBuffer::Channels() const {
  int32_t code = FormatCode();
  return code >= 0 && code <= 16 ? kLayouts[code].channels : 0;
}

int32_t qvBuffer::ComponentType() const {
  int32_t code = FormatCode();
  return code >= 0 && code <= 16 ? kLayouts[code].componentType : -1;
}

// The -1 of an unknown code must be caught before it indexes the size table.
int32_t qvBuffer::BytesPerPixel() const {
  int32_t type = ComponentType();
  return type < 0 ? 0 : Channels() * kPLBytesPerChannel[type];
}

qvBuffer* qvBuffer::Create(int32_t pixelType, int32_t channels) {
  // Channels must be checked before the key is formed: type 0 with 5 channels would give key 4 and
  // pass for R16.
  if (channels < 1 || channels > 4) return nullptr;
  try {
    switch (pixelType * 4 + (channels - 1)) {
    case 0: return Make<qvBufferR8>();
    case 1: return Make<qvBufferRG8>();
    case 2: return Make<qvBufferRGB8>();
    case 3: return Make<qvBufferRGBA8>();
    case 4: return Make<qvBufferR16>();
    case 5: return Make<qvBufferRG16>();
    case 6: return Make<qvBufferRGB16>();
    case 7: return Make<qvBufferRGBA16>();
    case 8: return Make<qvBufferR32F>();
    case 9: return Make<qvBufferRG32F>();
    case 10: return Make<qvBufferRGB32F>();
    case 11: return Make<qvBufferRGBA32F>();
    case 12: return Make<qvBufferR16F>();
    case 13: return Make<qvBufferRG16F>();
    case 14: return Make<qvBufferRGB16F>();
    case 15: return Make<qvBufferRGBA16F>();
    default: return nullptr;
    }
  } catch (PLErr) {
    return nullptr; // the allocator refused; Create answers none
  }
}

namespace {
// Conversions between one image component and one staging component.
struct Copy8 {
  using Src = uint8_t;
  using Dst = uint8_t;
  // Load goes from image to staging, Store goes back, and One fills the staging components the
  // image lacks.
  static Dst Load(Src v) { return v; }
  static Src Store(Dst v) { return v; }
  static Dst One() { return static_cast<Dst>(kPLMaxOf<Dst>); }
};
struct Copy16 {
  using Src = uint16_t;
  using Dst = uint16_t;
  static Dst Load(Src v) { return v; }
  static Src Store(Dst v) { return v; }
  static Dst One() { return static_cast<Dst>(kPLMaxOf<Dst>); }
};
struct CopyFloat {
  using Src = float;
  using Dst = float;
  static Dst Load(Src v) { return v; }
  static Src Store(Dst v) { return v; }
  static Dst One() { return 1.0f; }
};
// Only Load loses precision, as Store widens exactly: 100000.0f becomes infinity in the buffer and
// is stored back as infinity.
struct FloatHalf {
  using Src = float;
  using Dst = uint16_t;
  static Dst Load(Src v) { return FloatToHalf(v); }
  static Src Store(Dst v) { return HalfToFloatValue(v); }
  static Dst One() { return 0x3C00; }
};
// Half images keep their bit patterns.
struct CopyHalf {
  using Src = uint16_t;
  using Dst = uint16_t;
  static Dst Load(Src v) { return v; }
  static Src Store(Dst v) { return v; }
  // This is 1.0 as a half bit pattern (exponent 15, mantissa 0); the integer maximum 0xFFFF would
  // be a NaN.
  static Dst One() { return 0x3C00; }
};

// Source rows step by rowBytes, so their padding is skipped, while buffer rows are packed. Needs c
// <= bufferChannels: with 3 into 4, components 0 to 2 are converted and component 3 is set to one.
template <class C>
void LoadRows(const uint8_t* pixels, int64_t rowBytes, int32_t width, int32_t height, int32_t c,
              uint8_t* buffer, int32_t bufferChannels) {
  using Src = typename C::Src;
  using Dst = typename C::Dst;
  const Dst one = C::One();
  for (int32_t y = 0; y < height; ++y) {
    const Src* s = reinterpret_cast<const Src*>(pixels + y * rowBytes);
    // Widened before multiplying: 30000 rows of 30000 four-component pixels exceed 32 bits.
    Dst* d = reinterpret_cast<Dst*>(buffer) + static_cast<int64_t>(y) * width * bufferChannels;
    for (int32_t x = 0; x < width; ++x, s += c, d += bufferChannels) {
      int32_t k = 0;
      for (; k < c; ++k) d[k] = C::Load(s[k]);
      for (; k < bufferChannels; ++k) d[k] = one;
    }
  }
}

// The buffer steps by its own width, so a narrower region takes the left part of each row. Surplus
// buffer components are dropped and the image's row padding is left untouched.
template <class C>
void StoreRows(const uint8_t* buffer, int32_t bufferWidth, int32_t bufferChannels, uint8_t* pixels,
               int64_t rowBytes, int32_t width, int32_t height, int32_t c) {
  using Src = typename C::Src;
  using Dst = typename C::Dst;
  for (int32_t y = 0; y < height; ++y) {
    Src* d = reinterpret_cast<Src*>(pixels + y * rowBytes);
    const Dst* s = reinterpret_cast<const Dst*>(buffer) +
                   static_cast<int64_t>(y) * bufferWidth * bufferChannels;
    for (int32_t x = 0; x < width; ++x, d += c, s += bufferChannels)
      for (int32_t k = 0; k < c; ++k) d[k] = C::Store(s[k]);
  }
}

// Which conversion serves (image pixel type, staging component type); -1 for none.
enum Conversion { kNone = -1, k8, k16, kFloat, kFloatHalf, kHalf };
Conversion ConversionFor(int32_t pixelType, int32_t componentType) {
  if (pixelType == componentType) {
    switch (pixelType) {
    case kPLPixel8: return k8;
    case kPLPixel16: return k16;
    case kPLPixelFloat: return kFloat;
    case kPLPixelHalf: return kHalf;
    default: return kNone;
    }
  }
  // The one mixed pair; a half image with a float buffer is refused.
  if (pixelType == kPLPixelFloat && componentType == kPLPixelHalf) return kFloatHalf;
  return kNone;
}

bool ValidRegion(int64_t width, int64_t height, int64_t rowBytes, int32_t channels,
                 int32_t pixelType) {
  // Bounding the sizes first keeps the product below within 64 bits, and the type check keeps the
  // table index in range. Negative row strides fail the last test.
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return false;
  if (channels < 1 || channels > 4 || pixelType < 0 || pixelType > 3) return false;
  return rowBytes >= width * channels * kPLBytesPerChannel[pixelType];
}
} // namespace

bool qvBuffer::LoadFromPixels(void* source, int64_t w, int64_t rowBytes, int64_t h,
                              int32_t channels, int32_t pixelType, bool direct) {
  if (!source || !ValidRegion(w, h, rowBytes, channels, pixelType)) return false;
  const int32_t bufferChannels = Channels();
  const int32_t componentType = ComponentType();
  const int32_t width32 = static_cast<int32_t>(w);
  const int32_t height32 = static_cast<int32_t>(h);
  if (direct) {
    // The pixels are used as they are: they must be exactly the staging layout.
    if (channels != bufferChannels || pixelType != componentType ||
        rowBytes != static_cast<int64_t>(BytesPerPixel()) * w)
      return false;
    // The buffer does not own these pixels, so they must outlive its use of them.
    Attach(source, width32, height32);
    return true;
  }
  Conversion conversion = ConversionFor(pixelType, componentType);
  // Tested before Allocate, so a refused pair leaves the buffer's present memory as it was.
  if (conversion == kNone || channels > bufferChannels) return false;
  // Owned memory of the same size is reused, but attached memory is let go, so the copy never
  // writes into foreign pixels. If memory fails, the buffer is left empty.
  if (!Allocate(width32, height32)) return false;
  const uint8_t* s = static_cast<const uint8_t*>(source);
  switch (conversion) {
  case k8: LoadRows<Copy8>(s, rowBytes, width32, height32, channels, pixels, bufferChannels); break;
  case k16:
    LoadRows<Copy16>(s, rowBytes, width32, height32, channels, pixels, bufferChannels);
    break;
  case kFloat:
    LoadRows<CopyFloat>(s, rowBytes, width32, height32, channels, pixels, bufferChannels);
    break;
  case kFloatHalf:
    LoadRows<FloatHalf>(s, rowBytes, width32, height32, channels, pixels, bufferChannels);
    break;
  case kHalf:
    LoadRows<CopyHalf>(s, rowBytes, width32, height32, channels, pixels, bufferChannels);
    break;
  case kNone: return false;
  }
  return true;
}

bool qvBuffer::StoreToPixels(const qvBuffer* buffer, void* destination, int64_t w, int64_t rowBytes,
                             int64_t h, int32_t channels, int32_t pixelType) {
  if (!buffer || !buffer->pixels || !destination) return false;
  // An attached buffer already shares the image's memory; this answers before the region and
  // layout are looked at.
  if (buffer->pixels == destination) return true;
  if (!ValidRegion(w, h, rowBytes, channels, pixelType)) return false;
  // A smaller region is allowed and takes the buffer's top-left part.
  if (w > buffer->width || h > buffer->height) return false;
  const int32_t bufferChannels = buffer->Channels();
  Conversion conversion = ConversionFor(pixelType, buffer->ComponentType());
  if (conversion == kNone || channels > bufferChannels) return false;
  const int32_t width32 = static_cast<int32_t>(w);
  const int32_t height32 = static_cast<int32_t>(h);
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = buffer->pixels;
  const int32_t bw = buffer->width;
  switch (conversion) {
  case k8: StoreRows<Copy8>(s, bw, bufferChannels, d, rowBytes, width32, height32, channels); break;
  case k16:
    StoreRows<Copy16>(s, bw, bufferChannels, d, rowBytes, width32, height32, channels);
    break;
  case kFloat:
    StoreRows<CopyFloat>(s, bw, bufferChannels, d, rowBytes, width32, height32, channels);
    break;
  case kFloatHalf:
    StoreRows<FloatHalf>(s, bw, bufferChannels, d, rowBytes, width32, height32, channels);
    break;
  case kHalf:
    StoreRows<CopyHalf>(s, bw, bufferChannels, d, rowBytes, width32, height32, channels);
    break;
  case kNone: return false;
  }
  return true;
}
