// The entry points of ImageFiles.h, which choose the format by the file name, and what the
// formats' files share (ImageFileFormats.h).
#include "ImageFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ImageFileFormats.h"

namespace vantrel_render {

namespace files {

// ---- Files ----------------------------------------------------------------------------------

int64_t FileBytes(FILE* file) {
  // Only a regular file has a size that bounds its data. A pipe or a device gives -1, which
  // DataCanHold lets pass and JpegScanBytes hands on as its own result.
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

// Every failure writes through error untested, so the caller must pass a real string, as
// ReadImageFile does even when its own caller passed null.
File OpenImageFile(const std::string& path, const std::string& signature, const char* format,
                   std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The buffer is exactly as long as the signature, so a file shorter than that fails on the count
  // read, before any bytes are compared.
  std::string start(signature.size(), '\0');
  if (std::fread(start.data(), 1, start.size(), file.get()) != start.size() || start != signature) {
    *error = path + ": not " + format + " file";
    return nullptr;
  }
  // The signature bytes have been consumed. The readers start from byte 0 (JpegScanBytes, for one,
  // skips the two start bytes itself), so the position must go back.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return file;
}

// ---- Size and data checks -------------------------------------------------------------------

bool SizeAllowed(int64_t width, int64_t height) {
  // The sides are checked before the product, which is therefore at most 2^30 and cannot overflow.
  // 32768 x 8192 is exactly 2^28 and passes; 32768 x 8193 does not.
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::string SizeError(const std::string& path, int64_t width, int64_t height) {
  // With both sides in range, only the pixel count can have failed; otherwise a side is to blame.
  // The test must match the side limits in SizeAllowed, or the message names the wrong limit.
  if (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide) {
    return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is above the budget of " + std::to_string(kMaxImagePixels) +
           " pixels (2^28, 4 GiB as float RGBA)";
  }
  return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
         " is not supported (1 to " + std::to_string(kMaxImageSide) + " pixels a side)";
}

bool DataCanHold(int64_t fileBytes, double decodedBytes, double ratio) {
  // The constant is slack that lets small images through whatever their data. The unit is the
  // caller's: the JPEG reader counts 8x8 blocks, so 1000 coded bytes at 4 blocks a byte allow 4000
  // + 65536 = 69536 blocks. Working in double keeps the product from overflowing.
  return fileBytes < 0 || decodedBytes <= double(fileBytes) * ratio + 65536.0;
}

std::string DataError(const std::string& path, int64_t width, int64_t height, int64_t dataBytes,
                      const char* data, const char* what) {
  return path + ": " + data + " (" + std::to_string(dataBytes) +
         " bytes) is too small to hold the " + std::to_string(width) + "x" +
         std::to_string(height) + " " + what + " it declares";
}

std::shared_ptr<ImageBuffer> MakeImage(int width, int height, const char* depth) {
  try {
    // Running out of memory becomes a null here, so that the reader can refuse the file with a
    // message instead of letting an exception pass through it.
    return ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool KnownDepth(const std::string& depth) {
  // ConvertFrom and FileRow treat every depth other than byte and short as float, so an unknown
  // depth must be turned away before it reaches them.
  return depth == kOfxBitDepthByte || depth == kOfxBitDepthShort || depth == kOfxBitDepthFloat;
}

} // namespace files

namespace {

using standin::ImageBuffer;
using files::ColourStep;

// ---- Sample conversion ----------------------------------------------------------------------

uint8_t ToByte(uint8_t v) { return v; }
// Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0 and 129 gives 65662 /
// 65535 = 1. The largest sum, 16744192, fits in 32 bits.
uint8_t ToByte(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} * 255u + 32767u) / 65535u); }
uint8_t ToByte(float v) {
  // The comparison is negated because it is false for NaN. Both range tests must come before the
  // cast, which is undefined for a value the integer type cannot hold.
  if (!(v > 0.0f)) return 0; // NaN too
  if (v >= 1.0f) return 255;
  // The half rounds to nearest once the cast truncates: 0.5 gives 127.5 + 0.5 = 128.
  return static_cast<uint8_t>(double(v) * 255.0 + 0.5);
}
// 257 is 65535 / 255, so 255 becomes 65535 and 128 becomes 32896, and ToByte brings each value
// back unchanged.
uint16_t ToShort(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
uint16_t ToShort(uint16_t v) { return v; }
uint16_t ToShort(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(double(v) * 65535.0 + 0.5);
}
float ToFloat(uint8_t v) { return float(v) / 255.0f; }
float ToFloat(uint16_t v) { return float(v) / 65535.0f; }
// Float samples pass through unclamped, so values below 0 or above 1 survive until a conversion to
// integers.
float ToFloat(float v) { return v; }

// Overloads cannot differ by return type alone, so Convert lets the row loops name the target
// type. The general templates have no body: a new sample type needs its own specialisations.
template <class To> To Convert(uint8_t v);
template <> uint8_t Convert<uint8_t>(uint8_t v) { return ToByte(v); }
template <> uint16_t Convert<uint16_t>(uint8_t v) { return ToShort(v); }
template <> float Convert<float>(uint8_t v) { return ToFloat(v); }
template <class To> To Convert(uint16_t v);
template <> uint8_t Convert<uint8_t>(uint16_t v) { return ToByte(v); }
template <> uint16_t Convert<uint16_t>(uint16_t v) { return ToShort(v); }
template <> float Convert<float>(uint16_t v) { return ToFloat(v); }
template <class To> To Convert(float v);
template <> uint8_t Convert<uint8_t>(float v) { return ToByte(v); }
template <> uint16_t Convert<uint16_t>(float v) { return ToShort(v); }
template <> float Convert<float>(float v) { return ToFloat(v); }

// Copies the samples of every row of source into destination (same size and channels).
template <class To, class From>
void ConvertRows(const ImageBuffer& source, ImageBuffer& destination) {
  const int samples = source.width * source.channels();
  for (int y = 0; y < source.height; ++y) {
    // Rows are matched by their offset from each image's own corner, so the two images may lie at
    // different positions.
    const From* in = source.at<From>(source.x1, source.y1 + y);
    To* out = destination.at<To>(destination.x1, destination.y1 + y);
    for (int i = 0; i < samples; ++i) out[i] = Convert<To>(in[i]);
  }
}

template <class To> void ConvertFrom(const ImageBuffer& source, ImageBuffer& destination) {
  if (source.depth == kOfxBitDepthByte)
    ConvertRows<To, uint8_t>(source, destination);
  else if (source.depth == kOfxBitDepthShort)
    ConvertRows<To, uint16_t>(source, destination);
  else
    ConvertRows<To, float>(source, destination);
}

// Divides the colour of float RGBA pixels by their alpha. Where alpha is zero or not a number
// the colour is black: such a pixel has no straight colour.
void UnpremultiplyPixels(float* p, int pixels) {
  for (int x = 0; x < pixels; ++x, p += 4) {
    const float a = p[3];
    // The test also fails for a negative alpha, which gives black too. Alpha itself is left as it
    // was.
    for (int c = 0; c < 3; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
  }
}

// Multiplies the colour of float RGBA pixels by their alpha.
void PremultiplyPixels(float* p, int pixels) {
  for (int x = 0; x < pixels; ++x, p += 4) {
    // The loop stops at the third channel, so alpha is not multiplied by itself.
    for (int c = 0; c < 3; ++c) p[c] *= p[3];
  }
}

void ConvertColour(float* p, int pixels, ColourStep step) {
  if (step == ColourStep::kUnpremultiply)
    UnpremultiplyPixels(p, pixels);
  else if (step == ColourStep::kPremultiply)
    PremultiplyPixels(p, pixels);
}

// One row of an RGBA image as a file stores it, row 0 the top: samples of type To with the
// colour converted by step through float, the same numbers as converting the whole image to
// float, its colour, then the result to To. scratch holds a row of floats.
template <class To, class From>
void FileRowFrom(const ImageBuffer& image, int row, ColourStep step, float* scratch, To* out) {
  // Images count rows from the bottom and files from the top: with y1 = 0 and height 4, file row 0
  // reads y = 3 and row 3 reads y = 0.
  const From* in = image.at<From>(image.x1, image.y1 + image.height - 1 - row);
  const int samples = image.width * 4;
  // Without a colour change the samples convert directly, scratch stays unused, and integers of
  // the same depth are copied exactly.
  if (step == ColourStep::kAsHeld) {
    for (int i = 0; i < samples; ++i) out[i] = Convert<To>(in[i]);
    return;
  }
  // The colour changes in float, so rounding happens once, at the end. Byte colour 64 with alpha
  // 128 unpremultiplies to 0.5 and is stored as 128 in 8 bits or 32768 in 16.
  for (int i = 0; i < samples; ++i) scratch[i] = Convert<float>(in[i]);
  ConvertColour(scratch, image.width, step);
  for (int i = 0; i < samples; ++i) out[i] = Convert<To>(scratch[i]);
}

} // namespace

namespace files {

template <class To>
void FileRow(const ImageBuffer& image, int row, ColourStep step, float* scratch, To* out) {
  if (image.depth == kOfxBitDepthByte)
    FileRowFrom<To, uint8_t>(image, row, step, scratch, out);
  else if (image.depth == kOfxBitDepthShort)
    FileRowFrom<To, uint16_t>(image, row, step, scratch, out);
  else
    FileRowFrom<To, float>(image, row, step, scratch, out);
}

// The template's body is visible only in this source file, so the format files link against these
// instances. Another sample type needs a line here.
template void FileRow<uint8_t>(const ImageBuffer&, int, ColourStep, float*, uint8_t*);
template void FileRow<uint16_t>(const ImageBuffer&, int, ColourStep, float*, uint16_t*);
template void FileRow<float>(const ImageBuffer&, int, ColourStep, float*, float*);

} // namespace files

namespace {

// The step that stores an image's colour as a file of the format holds it.
ColourStep StepToStore(const ImageBuffer& image, FileFormat format) {
  // Only a mismatch between image and format asks for work. Opaque images, matching ones and the
  // other formats fall through to kAsHeld.
  if (format == FileFormat::kPng && image.premultiplication == kOfxImagePreMultiplied) {
    return ColourStep::kUnpremultiply;
  }
  if (format == FileFormat::kExr && image.premultiplication == kOfxImageUnPreMultiplied) {
    return ColourStep::kPremultiply;
  }
  return ColourStep::kAsHeld;
}

bool WriteFile(const std::string& path, const ImageBuffer& image, int pngBits, ColourStep step,
               std::string* error) {
  // FileRow reads four samples a pixel, so an image with fewer channels would be read past the end
  // of its rows.
  if (image.channels() != 4) {
    *error = path + ": only RGBA images are written";
    return false;
  }
  switch (FormatOfPath(path)) {
  case FileFormat::kPng:
    // pngBits matters for PNG alone; an OpenEXR write ignores it.
    if (pngBits != 8 && pngBits != 16) {
      *error = path + ": PNG files hold 8 or 16 bits per channel";
      return false;
    }
    return files::WritePngFile(path, image, pngBits, step, error);
  case FileFormat::kExr: return files::WriteExrFile(path, image, step, error);
  case FileFormat::kJpeg: *error = path + ": JPEG is read only; write .png or .exr"; return false;
  default: *error = path + ": unknown image format (use .png or .exr)"; return false;
  }
}

} // namespace

FileFormat FormatOfPath(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory, so "shots.v2/frame" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return FileFormat::kUnknown;
  }
  std::string extension = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "png") return FileFormat::kPng;
  if (extension == "exr") return FileFormat::kExr;
  if (extension == "jpg" || extension == "jpeg") return FileFormat::kJpeg;
  return FileFormat::kUnknown;
}

std::shared_ptr<ImageBuffer> ReadImageFile(const std::string& path, std::string* error) {
  std::string ignored;
  // The format readers write their reason without testing the pointer, so a null is replaced by a
  // local string.
  if (!error) error = &ignored;
  switch (FormatOfPath(path)) {
  case FileFormat::kPng: return files::ReadPngFile(path, error);
  case FileFormat::kExr: return files::ReadExrFile(path, error);
  case FileFormat::kJpeg: return files::ReadJpegFile(path, error);
  default: *error = path + ": unknown image format (use .png, .exr, .jpg or .jpeg)"; return nullptr;
  }
}

bool WriteImageFile(const std::string& path, const ImageBuffer& image, int pngBits,
                    std::string* error) {
  std::string ignored;
  return WriteFile(path, image, pngBits, ColourStep::kAsHeld, error ? error : &ignored);
}

bool WriteImageFileAsStored(const std::string& path, const ImageBuffer& image, int pngBits,
                            std::string* error) {
  std::string ignored;
  // An unknown extension yields kAsHeld here and is then refused by WriteFile.
  return WriteFile(path, image, pngBits, StepToStore(image, FormatOfPath(path)),
                   error ? error : &ignored);
}

std::shared_ptr<ImageBuffer> ColourAsStoredIn(const ImageBuffer& image, FileFormat format) {
  const ColourStep step = StepToStore(image, format);
  // Null also answers an image that is not RGBA, and below, one whose depth cannot be converted.
  if (image.channels() != 4 || step == ColourStep::kAsHeld) return nullptr;
  // The float copy leaves the caller's image untouched and keeps divided colour above 1 from being
  // clamped.
  std::shared_ptr<ImageBuffer> stored = ConvertDepth(image, kOfxBitDepthFloat);
  if (!stored) return nullptr;
  for (int y = stored->y1; y < stored->y1 + stored->height; ++y) {
    ConvertColour(stored->at<float>(stored->x1, y), stored->width, step);
  }
  // The label must follow the colour, or a later StepToStore would ask for the same step again.
  // kAsHeld has already returned, so two cases remain.
  stored->premultiplication =
      step == ColourStep::kPremultiply ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied;
  return stored;
}

std::shared_ptr<ImageBuffer> ConvertDepth(const ImageBuffer& image, const std::string& depth) {
  auto converted = ImageBuffer::Create(image.width, image.height, depth, image.components, 0, false,
                                       image.x1, image.y1);
  const bool known = image.depth == kOfxBitDepthByte || image.depth == kOfxBitDepthShort ||
                     image.depth == kOfxBitDepthFloat;
  // The source depth is checked here because ConvertFrom would read an unknown one as float.
  if (!converted || !known) return nullptr;
  // Premultiplication is carried over because StepToStore decides by it. The numbers are converted
  // but the colour's relation to alpha does not change.
  converted->premultiplication = image.premultiplication;
  converted->field = image.field;
  converted->pixelAspectRatio = image.pixelAspectRatio;
  if (depth == kOfxBitDepthByte)
    ConvertFrom<uint8_t>(image, *converted);
  else if (depth == kOfxBitDepthShort)
    ConvertFrom<uint16_t>(image, *converted);
  else if (depth == kOfxBitDepthFloat)
    ConvertFrom<float>(image, *converted);
  else
    return nullptr;
  return converted;
}

} // namespace vantrel_render
