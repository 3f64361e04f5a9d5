#pragma once
// What the readers and writers of the image file formats share: the file they open, the size
// and data checks every header meets, the rows a writer converts, and the reading of a file
// through a library that reports errors by a jump (libpng, libjpeg). Each format has a file of
// its own (PngFiles.cpp, JpegFiles.cpp, ExrFiles.cpp); ImageFiles.cpp holds what they share and
// the entry points of ImageFiles.h, which choose the format.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ImageFiles.h"

namespace vantrel_render::files {

using standin::ImageBuffer;

// ---- Files ----------------------------------------------------------------------------------

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
// An open file, closed on every way out of the function that holds it.
using File = std::unique_ptr<FILE, FileCloser>;

// Bytes in the file, -1 when unknown.
int64_t FileBytes(FILE* file);

// Opens an image file for reading when it starts with its format's signature, and leaves it at
// its start; null with the reason in error.
File OpenImageFile(const std::string& path, const std::string& signature, const char* format,
                   std::string* error);

// ---- Size and data checks -------------------------------------------------------------------

// Whether an image of width x height is within the size limits (kMaxImageSide,
// kMaxImagePixels).
bool SizeAllowed(int64_t width, int64_t height);

// The refusal of a size that SizeAllowed refuses: which limit it is beyond.
std::string SizeError(const std::string& path, int64_t width, int64_t height);

// A deflate stream never expands its data more than 1032 times (a 258-byte match in two bits),
// so a zlib-compressed image needs at least its decoded bytes / 1032 of file.
inline constexpr int64_t kDeflateRatio = 1032;

// True when a file of fileBytes can hold data decoding to decodedBytes at the format's largest
// compression ratio; an unknown file size is not held against the file.
bool DataCanHold(int64_t fileBytes, double decodedBytes, double ratio);

// dataBytes are the bytes the format's pixel data can lie in: the whole file, or for PNG and JPEG
// the coded image data alone, so that metadata does not widen the bound; what is the image, or
// the tiles of a tiled file.
std::string DataError(const std::string& path, int64_t width, int64_t height, int64_t dataBytes,
                      const char* data = "the file", const char* what = "image");

// An RGBA image for a file's pixels; null when memory runs out.
std::shared_ptr<ImageBuffer> MakeImage(int width, int height, const char* depth);

// ---- Rows as a file stores them -------------------------------------------------------------

// How a row's colour is stored in a file: as the image holds it, divided by alpha (PNG holds
// straight colour) or multiplied by it (OpenEXR holds premultiplied colour).
enum class ColourStep { kAsHeld, kUnpremultiply, kPremultiply };

bool KnownDepth(const std::string& depth);

// One row of an RGBA image of a known depth (KnownDepth) as a file stores it, row 0 the top:
// samples of type To (uint8_t, uint16_t or float) with the colour converted by step through
// float, the same numbers as converting the whole image to float, its colour, then the result
// to To. scratch holds a row of floats.
template <class To>
void FileRow(const ImageBuffer& image, int row, ColourStep step, float* scratch, To* out);

// ---- Reading through a library that jumps ------------------------------------------------

// How a read through libpng or libjpeg ended: the image read; the library failed, its message in
// the reader's state; or the reader refused the image, its reason in the target.
enum class LibraryRead { kRead, kFailed, kRefused };

// What a PNG or JPEG reader fills: the image, made once the header is known, and the reason for
// a refusal.
struct ReadTarget {
  std::shared_ptr<ImageBuffer> image;
  std::string error;
  std::string path;
  int64_t dataBytes = -1; // the bytes the file's pixels are coded in, -1 when unknown
};

// Opens a PNG or JPEG file after its signature and reads it with read(file, &state, &target),
// Target a ReadTarget and State holding the library's message; the image comes straight, as both
// formats store colour. dataBytes counts the bytes the file codes its pixels in.
template <class State, class Target>
std::shared_ptr<ImageBuffer> ReadThroughLibrary(
    const std::string& path, const std::string& signature, const std::string& format,
    int64_t (*dataBytes)(FILE*), LibraryRead (*read)(FILE*, State*, Target*), std::string* error) {
  const File file = OpenImageFile(path, signature, ("a " + format).c_str(), error);
  if (!file) return nullptr;
  State state;
  Target target;
  target.path = path;
  target.dataBytes = dataBytes(file.get());
  switch (read(file.get(), &state, &target)) {
  case LibraryRead::kFailed:
    *error =
        path + ": " +
        (state.message[0] ? std::string(state.message) : "cannot read the " + format + " file");
    return nullptr;
  case LibraryRead::kRefused: *error = target.error; return nullptr;
  case LibraryRead::kRead: break;
  }
  target.image->premultiplication = kOfxImageUnPreMultiplied;
  return target.image;
}

// ---- The formats ----------------------------------------------------------------------------

std::shared_ptr<ImageBuffer> ReadPngFile(const std::string& path, std::string* error);
bool WritePngFile(const std::string& path, const ImageBuffer& image, int bits, ColourStep step,
                  std::string* error);
std::shared_ptr<ImageBuffer> ReadJpegFile(const std::string& path, std::string* error);
std::shared_ptr<ImageBuffer> ReadExrFile(const std::string& path, std::string* error);
bool WriteExrFile(const std::string& path, const ImageBuffer& image, ColourStep step,
                  std::string* error);

} // namespace vantrel_render::files
