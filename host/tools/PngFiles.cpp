// PNG files of 8 and 16 bits per channel, read and written through libpng.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ImageFileFormats.h"

namespace vantrel_render::files {

namespace {

// libpng reports errors by longjmp: the functions that call it hold no object with a destructor
// between setjmp and the library calls; the caller owns every buffer.

struct PngState {
  char message[256] = {};
};

void PngError(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state) std::snprintf(state->message, sizeof state->message, "%s", text ? text : "error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Rows of an image being read, its dataBytes those of the file's IDAT chunks.
struct PngRows : ReadTarget {
  std::vector<png_bytep> rows;
};

// Kept out of line: its strings and images must live in a frame that has returned before
// libpng can jump.
// fileRowBytes is a row's size as the file stores it, before any expansion, which the file's
// compressed data must be able to hold before the image is made.
[[gnu::noinline]] png_bytepp MakeRows(PngRows* target, png_uint_32 width, png_uint_32 height,
                                      int bits, double fileRowBytes) {
  if (!SizeAllowed(width, height)) {
    target->error = SizeError(target->path, width, height);
    return nullptr;
  }
  // Each row is stored with a filter byte in front.
  if (!DataCanHold(target->dataBytes, double(height) * (fileRowBytes + 1.0), kDeflateRatio)) {
    target->error =
        DataError(target->path, width, height, target->dataBytes, "the file's image data");
    return nullptr;
  }
  target->image = MakeImage(static_cast<int>(width), static_cast<int>(height),
                            bits == 16 ? kOfxBitDepthShort : kOfxBitDepthByte);
  if (!target->image) {
    target->error = target->path + ": cannot hold the image";
    return nullptr;
  }
  target->rows.resize(height);
  // The file's first row is the image's top row.
  for (png_uint_32 row = 0; row < height; ++row) {
    target->rows[row] = target->image->pixel(0, static_cast<int>(height - 1 - row));
  }
  return target->rows.data();
}

LibraryRead ReadPng(FILE* file, PngState* state, PngRows* target) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (!png) return LibraryRead::kFailed;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return LibraryRead::kFailed;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return LibraryRead::kFailed;
  }
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bits = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  const double fileRowBytes = std::ceil(double(width) * png_get_channels(png, info) * bits / 8.0);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  const int outBits = bits == 16 ? 16 : 8;
  if (!alpha) png_set_add_alpha(png, outBits == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  if (outBits == 16) png_set_swap(png); // the file is big-endian
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != width * 4u * (outBits / 8u)) {
    png_error(png, "unexpected row layout");
  }
  png_bytepp rows = MakeRows(target, width, height, outBits, fileRowBytes);
  if (!rows) {
    png_destroy_read_struct(&png, &info, nullptr);
    return LibraryRead::kRefused;
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return LibraryRead::kRead;
}

// The rows of an image as a PNG file stores them, made one at a time as libpng asks for them.
struct PngSource {
  const ImageBuffer* image = nullptr;
  ColourStep step = ColourStep::kAsHeld;
  int bits = 8;
  std::vector<float> scratch;
  std::vector<uint8_t> row; // one file row of 8-bit or 16-bit samples
};

// Kept out of line, as MakeRows is: the frame that libpng can jump over holds no object.
[[gnu::noinline]] png_bytep PngRowOf(PngSource* source, int row) {
  if (source->bits == 16) {
    FileRow(*source->image, row, source->step, source->scratch.data(),
            reinterpret_cast<uint16_t*>(source->row.data()));
  } else {
    FileRow(*source->image, row, source->step, source->scratch.data(), source->row.data());
  }
  return source->row.data();
}

// False with the library's message in state.
bool WritePng(FILE* file, PngState* state, PngSource* source) {
  const auto width = static_cast<png_uint_32>(source->image->width);
  const auto height = static_cast<png_uint_32>(source->image->height);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, source->bits, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (source->bits == 16) png_set_swap(png);
  for (png_uint_32 row = 0; row < height; ++row) {
    png_write_row(png, PngRowOf(source, static_cast<int>(row)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The bytes of a PNG file's IDAT chunks, the only ones that hold pixels, as far as the file holds
// them; -1 when the file's size is unknown. Reads chunk headers only and leaves the file at its
// start.
int64_t PngImageDataBytes(FILE* file) {
  const int64_t fileBytes = FileBytes(file);
  if (fileBytes < 0) return -1;
  int64_t bytes = 0;
  for (int64_t at = 8; at + 8 <= fileBytes;) {
    unsigned char head[8];
    if (fseeko(file, at, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) != sizeof head) {
      break;
    }
    const int64_t length =
        int64_t{head[0]} << 24 | int64_t{head[1]} << 16 | int64_t{head[2]} << 8 | int64_t{head[3]};
    if (std::memcmp(head + 4, "IDAT", 4) == 0) bytes += std::min(length, fileBytes - at - 8);
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at += length + 12; // length, type, data, CRC
  }
  std::rewind(file);
  return bytes;
}

} // namespace

std::shared_ptr<ImageBuffer> ReadPngFile(const std::string& path, std::string* error) {
  return ReadThroughLibrary(path, "\x89PNG\r\n\x1a\n", "PNG", PngImageDataBytes, ReadPng, error);
}

// Written row by row from the image: no converted copy of it is made.
bool WritePngFile(const std::string& path, const ImageBuffer& image, int bits, ColourStep step,
                  std::string* error) {
  if (!KnownDepth(image.depth)) {
    *error = path + ": cannot convert the image";
    return false;
  }
  PngSource source;
  source.image = &image;
  source.step = step;
  source.bits = bits;
  source.scratch.resize(static_cast<size_t>(image.width) * 4);
  source.row.resize(static_cast<size_t>(image.width) * 4 * static_cast<size_t>(bits / 8));
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  PngState state;
  const bool written = WritePng(file.get(), &state, &source);
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) {
    *error = path + ": " + (state.message[0] ? state.message : "cannot write the PNG file");
    return false;
  }
  return true;
}

} // namespace vantrel_render::files
