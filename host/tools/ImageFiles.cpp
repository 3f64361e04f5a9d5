#include "ImageFiles.h"

#include <png.h>

// libjpeg's header needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVersion.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace vantrel_render {

namespace {

using standin::ImageBuffer;

// ---- Files ----------------------------------------------------------------------------------

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
// An open file, closed on every way out of the function that holds it.
using File = std::unique_ptr<FILE, FileCloser>;

// Bytes in the file, -1 when unknown.
int64_t FileBytes(FILE* file) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

// Opens an image file for reading when it starts with its format's signature, and leaves it at
// its start; null with the reason in error.
File OpenImageFile(const std::string& path, const std::string& signature, const char* format,
                   std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string start(signature.size(), '\0');
  if (std::fread(start.data(), 1, start.size(), file.get()) != start.size() ||
      start != signature) {
    *error = path + ": not " + format + " file";
    return nullptr;
  }
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return file;
}

// ---- Sample conversion ----------------------------------------------------------------------

uint8_t ToByte(uint8_t v) { return v; }
uint8_t ToByte(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} * 255u + 32767u) / 65535u); }
uint8_t ToByte(float v) {
  if (!(v > 0.0f)) return 0; // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(double(v) * 255.0 + 0.5);
}
uint16_t ToShort(uint8_t v) { return static_cast<uint16_t>(v * 257u); }
uint16_t ToShort(uint16_t v) { return v; }
uint16_t ToShort(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(double(v) * 65535.0 + 0.5);
}
float ToFloat(uint8_t v) { return float(v) / 255.0f; }
float ToFloat(uint16_t v) { return float(v) / 65535.0f; }
float ToFloat(float v) { return v; }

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
    const From* in = source.at<From>(source.x1, source.y1 + y);
    To* out = destination.at<To>(destination.x1, destination.y1 + y);
    for (int i = 0; i < samples; ++i) out[i] = Convert<To>(in[i]);
  }
}

template <class To> void ConvertFrom(const ImageBuffer& source, ImageBuffer& destination) {
  if (source.depth == kOfxBitDepthByte) ConvertRows<To, uint8_t>(source, destination);
  else if (source.depth == kOfxBitDepthShort) ConvertRows<To, uint16_t>(source, destination);
  else ConvertRows<To, float>(source, destination);
}

bool SizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::string SizeError(const std::string& path, int64_t width, int64_t height) {
  if (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide) {
    return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
           " is above the budget of " + std::to_string(kMaxImagePixels) +
           " pixels (2^28, 4 GiB as float RGBA)";
  }
  return path + ": image size " + std::to_string(width) + "x" + std::to_string(height) +
         " is not supported (1 to " + std::to_string(kMaxImageSide) + " pixels a side)";
}

// A deflate stream never expands its data more than 1032 times (a 258-byte match in two bits),
// so a zlib-compressed image needs at least its decoded bytes / 1032 of file.
constexpr int64_t kDeflateRatio = 1032;

// True when a file of fileBytes can hold data decoding to decodedBytes at the format's largest
// compression ratio; an unknown file size is not held against the file.
bool DataCanHold(int64_t fileBytes, double decodedBytes, double ratio) {
  return fileBytes < 0 || decodedBytes <= double(fileBytes) * ratio + 65536.0;
}

// dataBytes are the bytes the format's pixel data can lie in: the whole file, or for PNG and JPEG
// the coded image data alone, so that metadata does not widen the bound; what is the image, or
// the tiles of a tiled file.
std::string DataError(const std::string& path, int64_t width, int64_t height, int64_t dataBytes,
                      const char* data = "the file", const char* what = "image") {
  return path + ": " + data + " (" + std::to_string(dataBytes) +
         " bytes) is too small to hold the " + std::to_string(width) + "x" +
         std::to_string(height) + " " + what + " it declares";
}

// An RGBA image for a file's pixels; null when memory runs out.
std::shared_ptr<ImageBuffer> MakeImage(int width, int height, const char* depth) {
  try {
    return ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// How a row's colour is stored in a file: as the image holds it, divided by alpha (PNG holds
// straight colour) or multiplied by it (OpenEXR holds premultiplied colour).
enum class ColourStep { kAsHeld, kUnpremultiply, kPremultiply };

// Divides the colour of float RGBA pixels by their alpha. Where alpha is zero or not a number
// the colour is black: such a pixel has no straight colour.
void UnpremultiplyPixels(float* p, int pixels) {
  for (int x = 0; x < pixels; ++x, p += 4) {
    const float a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
  }
}

// Multiplies the colour of float RGBA pixels by their alpha.
void PremultiplyPixels(float* p, int pixels) {
  for (int x = 0; x < pixels; ++x, p += 4) {
    for (int c = 0; c < 3; ++c) p[c] *= p[3];
  }
}

void ConvertColour(float* p, int pixels, ColourStep step) {
  if (step == ColourStep::kUnpremultiply) UnpremultiplyPixels(p, pixels);
  else if (step == ColourStep::kPremultiply) PremultiplyPixels(p, pixels);
}

bool KnownDepth(const std::string& depth) {
  return depth == kOfxBitDepthByte || depth == kOfxBitDepthShort || depth == kOfxBitDepthFloat;
}

// One row of an RGBA image as a file stores it, row 0 the top: samples of type To with the
// colour converted by step through float, the same numbers as converting the whole image to
// float, its colour, then the result to To. scratch holds a row of floats.
template <class To, class From>
void FileRowFrom(const ImageBuffer& image, int row, ColourStep step, float* scratch, To* out) {
  const From* in = image.at<From>(image.x1, image.y1 + image.height - 1 - row);
  const int samples = image.width * 4;
  if (step == ColourStep::kAsHeld) {
    for (int i = 0; i < samples; ++i) out[i] = Convert<To>(in[i]);
    return;
  }
  for (int i = 0; i < samples; ++i) scratch[i] = Convert<float>(in[i]);
  ConvertColour(scratch, image.width, step);
  for (int i = 0; i < samples; ++i) out[i] = Convert<To>(scratch[i]);
}

// The image's depth must be known (KnownDepth).
template <class To>
void FileRow(const ImageBuffer& image, int row, ColourStep step, float* scratch, To* out) {
  if (image.depth == kOfxBitDepthByte) FileRowFrom<To, uint8_t>(image, row, step, scratch, out);
  else if (image.depth == kOfxBitDepthShort) FileRowFrom<To, uint16_t>(image, row, step, scratch, out);
  else FileRowFrom<To, float>(image, row, step, scratch, out);
}

// ---- Reading through a library that jumps -------------------------------------------------------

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
std::shared_ptr<ImageBuffer> ReadThroughLibrary(const std::string& path,
                                                const std::string& signature,
                                                const std::string& format,
                                                int64_t (*dataBytes)(FILE*),
                                                LibraryRead (*read)(FILE*, State*, Target*),
                                                std::string* error) {
  const File file = OpenImageFile(path, signature, ("a " + format).c_str(), error);
  if (!file) return nullptr;
  State state;
  Target target;
  target.path = path;
  target.dataBytes = dataBytes(file.get());
  switch (read(file.get(), &state, &target)) {
  case LibraryRead::kFailed:
    *error = path + ": " +
             (state.message[0] ? std::string(state.message) : "cannot read the " + format + " file");
    return nullptr;
  case LibraryRead::kRefused: *error = target.error; return nullptr;
  case LibraryRead::kRead: break;
  }
  target.image->premultiplication = kOfxImageUnPreMultiplied;
  return target.image;
}

// ---- PNG ------------------------------------------------------------------------------------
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
    target->error = DataError(target->path, width, height, target->dataBytes,
                              "the file's image data");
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
  const double fileRowBytes =
      std::ceil(double(width) * png_get_channels(png, info) * bits / 8.0);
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
  png_set_IHDR(png, info, width, height, source->bits, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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
    const int64_t length = int64_t{head[0]} << 24 | int64_t{head[1]} << 16 |
                           int64_t{head[2]} << 8 | int64_t{head[3]};
    if (std::memcmp(head + 4, "IDAT", 4) == 0) bytes += std::min(length, fileBytes - at - 8);
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at += length + 12; // length, type, data, CRC
  }
  std::rewind(file);
  return bytes;
}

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

// ---- JPEG -----------------------------------------------------------------------------------
// libjpeg reports errors through error_exit, which must not return: it jumps back to the reader,
// whose frame holds no object with a destructor between setjmp and the library calls, as for
// libpng above. Pixels are read as stored: an EXIF orientation tag is not applied.

struct JpegState {
  jpeg_error_mgr manager; // first, so the library's pointer to it is a pointer to the state
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  unsigned scanned = 0; // bit c: component c was in a scan
  char message[2 * JMSG_LENGTH_MAX] = {}; // room for a damage warning with words around it
};

void JpegError(j_common_ptr info) {
  auto* state = reinterpret_cast<JpegState*>(info->err);
  (*info->err->format_message)(info, state->message);
  std::longjmp(state->jump, 1);
}

// Ends the read as an error would, with what the damage is and the library's warning after it.
[[noreturn]] void JpegDamage(j_common_ptr info, const char* damage) {
  auto* state = reinterpret_cast<JpegState*>(info->err);
  char warning[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, warning);
  std::snprintf(state->message, sizeof state->message, "%s (%s)", damage, warning);
  std::longjmp(state->jump, 1);
}

// Warnings are not printed. Where the data ends early (with or without an end marker), breaks
// off at a marker, or holds a code that does not decode, libjpeg fills in grey and only warns:
// such a file must not read as a picture with grey in it, and nothing after the damage is worth
// decoding, so the first of those warnings ends the read as an error would. So does a scan whose
// bits do not follow on from what the scans before it coded of its coefficients (a refinement of
// bits not yet coded, a first scan of coefficients coded already): a scan of the progression is
// missing or out of order, and the library decodes the bits as though it were not. Other
// warnings (stray bytes between markers, an odd colour transform code) leave every block the
// file holds.
void JpegWarning(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
  case JWRN_JPEG_EOF:
  case JWRN_HIT_MARKER:
  case JWRN_MUST_RESYNC:
  case JWRN_HUFF_BAD_CODE: JpegDamage(info, "the file is truncated or damaged");
  case JWRN_BOGUS_PROGRESSION:
    JpegDamage(info, "the file is damaged: a scan of its progression is missing or out of order");
  default: break;
  }
}

// Called before each step of reading the input: notes the components of the scan being read.
void JpegProgress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* state = reinterpret_cast<JpegState*>(common->err);
  for (int i = 0; i < info->comps_in_scan; ++i) {
    state->scanned |= 1u << info->cur_comp_info[i]->component_index;
  }
}

// An image being read, its dataBytes the entropy-coded bytes of the file's scans.
struct JpegTarget : ReadTarget {
  std::vector<unsigned char> row; // one decoded scan line, 1 or 3 samples a pixel
};

// The most 8x8 blocks that one byte of coded data can carry. Sequential Huffman coding spends at
// least two bits on every block of every component (a DC difference and an end of block, each a
// code of one bit or more); progressive Huffman coding at least one, the block's code in the DC
// scan of its component.
double JpegBlocksPerByte(bool progressive) { return progressive ? 8.0 : 4.0; }

// The 8x8 blocks of every component of a file whose header has been read.
double JpegBlocks(const jpeg_decompress_struct& info) {
  double blocks = 0.0;
  for (int c = 0; c < info.num_components; ++c) {
    blocks += double(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks;
  }
  return blocks;
}

// A file read in blocks, byte by byte or in runs.
class JpegBytes {
public:
  explicit JpegBytes(FILE* file) : file_(file) {}

  int next() {
    if (at_ == end_ && !fill()) return EOF;
    return buffer_[at_++];
  }

  void skip(int64_t bytes) {
    const int64_t buffered = std::min<int64_t>(bytes, int64_t(end_ - at_));
    at_ += size_t(buffered);
    if (bytes > buffered) fseeko(file_, bytes - buffered, SEEK_CUR);
  }

  // Passes over the bytes before the next 0xFF (or the end), which stays unread; their count.
  int64_t skipToFF() {
    int64_t bytes = 0;
    while (at_ < end_ || fill()) {
      const void* ff = std::memchr(buffer_.data() + at_, 0xFF, end_ - at_);
      const size_t stop =
          ff ? size_t(static_cast<const unsigned char*>(ff) - buffer_.data()) : end_;
      bytes += int64_t(stop - at_);
      at_ = stop;
      if (ff) break;
    }
    return bytes;
  }

private:
  bool fill() {
    at_ = 0;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    return end_ > 0;
  }

  FILE* file_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(size_t{1} << 16);
  size_t at_ = 0, end_ = 0;
};

// The entropy-coded bytes of a JPEG file's scans up to its end-of-image marker, the only bytes
// that hold pixels: segments between scans (comments, tables, application data) and whatever
// follows the end marker do not count, nor do restart markers. -1 when the file's size is
// unknown. Leaves the file at its start.
int64_t JpegScanBytes(FILE* file) {
  if (FileBytes(file) < 0) return -1;
  JpegBytes in(file);
  int64_t coded = 0;
  bool inScan = false;
  in.skip(2); // start of image
  while (true) {
    // A scan's data runs to the next marker; outside a scan, bytes before a marker are strays.
    const int64_t run = in.skipToFF();
    if (inScan) coded += run;
    if (in.next() == EOF) break;
    int marker = in.next();
    while (marker == 0xFF) marker = in.next(); // fill bytes
    if (marker == EOF || marker == 0xD9) break; // end of image
    if (marker == 0x00) { // an 0xFF data byte
      if (inScan) ++coded;
      continue;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue; // restart, TEM
    const int high = in.next(), low = in.next();
    if (low == EOF || (high << 8 | low) < 2) break;
    in.skip((high << 8 | low) - 2);
    inScan = marker == 0xDA; // start of scan: its data follows its header
  }
  std::rewind(file);
  return coded;
}

// Kept out of line: its strings must live in a frame that has returned before libjpeg can
// jump. Decides from the header alone, before the library sets up its buffers, which for a
// progressive file hold every coefficient of the image.
// Arithmetic coding is refused: its encoder leaves out the zero bytes that end its data, and its
// decoder reads zeros past any marker, so data cut short decodes as a whole file of other
// pixels, with no warning; and a block of zeros costs it a small fraction of a bit, so that a few
// hundred bytes can hold a picture at the pixel budget, whose decoding takes a gigabyte and
// minutes. Nothing about its data tells a cut file from a whole one or bounds the image.
[[gnu::noinline]] bool JpegHeaderAllowed(JpegTarget* target, JDIMENSION width,
                                         JDIMENSION height, int components, bool arithmetic,
                                         double blocks, double blocksPerByte) {
  if (arithmetic) {
    target->error = target->path + ": arithmetic-coded JPEG is not supported";
    return false;
  }
  if (components != 1 && components != 3) {
    target->error = target->path + ": unsupported JPEG colour layout";
    return false;
  }
  if (!SizeAllowed(width, height)) {
    target->error = SizeError(target->path, width, height);
    return false;
  }
  if (!DataCanHold(target->dataBytes, blocks, blocksPerByte)) {
    target->error =
        DataError(target->path, width, height, target->dataBytes, "the file's image data");
    return false;
  }
  return true;
}

// Kept out of line for the same reason.
[[gnu::noinline]] bool MakeJpegImage(JpegTarget* target, JDIMENSION width, JDIMENSION height,
                                     int components) {
  target->image = MakeImage(static_cast<int>(width), static_cast<int>(height),
                            kOfxBitDepthByte);
  if (!target->image) {
    target->error = target->path + ": cannot hold the image";
    return false;
  }
  target->row.resize(static_cast<size_t>(width) * static_cast<size_t>(components));
  return true;
}

// One decoded scan line into image row `row` (0 = top) as opaque RGBA; grey goes to R, G and B.
void StoreJpegRow(JpegTarget* target, JDIMENSION row, int components) {
  ImageBuffer& image = *target->image;
  uint8_t* out = image.pixel(0, image.height - 1 - static_cast<int>(row));
  const unsigned char* in = target->row.data();
  for (int x = 0; x < image.width; ++x, out += 4, in += components) {
    out[0] = in[0];
    out[1] = components == 3 ? in[1] : in[0];
    out[2] = components == 3 ? in[2] : in[0];
    out[3] = 255;
  }
}

// Once the library has read every scan of the file: 0 when each component was in a scan and, in
// a progressive file, had every coefficient coded to its last bit; else the first component
// (from 1) the scans leave unfinished. A file cut between two scans and closed with an end
// marker reads without a warning, its missing coefficients as zeros.
int JpegUnfinishedComponent(const jpeg_decompress_struct& info, unsigned scanned) {
  for (int c = 0; c < info.num_components; ++c) {
    if (!(scanned & (1u << c))) return c + 1;
    if (!info.progressive_mode) continue;
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (info.coef_bits[c][k] != 0) return c + 1;
    }
  }
  return 0;
}

LibraryRead ReadJpeg(FILE* file, JpegState* state, JpegTarget* target) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&state->manager);
  state->manager.error_exit = JpegError;
  state->manager.emit_message = JpegWarning;
  if (setjmp(state->jump)) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  jpeg_create_decompress(&info);
  state->progress.progress_monitor = JpegProgress;
  info.progress = &state->progress;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  JpegProgress(reinterpret_cast<j_common_ptr>(&info)); // the first scan's components
  // CMYK and other spaces are converted where libjpeg can; what it cannot convert is refused.
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const JDIMENSION width = info.output_width, height = info.output_height;
  const int components = info.output_components;
  if (!JpegHeaderAllowed(target, width, height, components, info.arith_code, JpegBlocks(info),
                         JpegBlocksPerByte(info.progressive_mode))) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kRefused;
  }
  // A file of several scans (every progressive one) is read whole here, so that its scans are
  // all known below; a file of one scan named its components before its data.
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height ||
      info.output_components != components) {
    std::snprintf(state->message, sizeof state->message, "%s", "unexpected output layout");
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  if (const int unfinished = JpegUnfinishedComponent(info, state->scanned)) {
    std::snprintf(state->message, sizeof state->message,
                  "the file is truncated: its scans end before component %d of %d is complete",
                  unfinished, info.num_components);
    jpeg_destroy_decompress(&info);
    return LibraryRead::kFailed;
  }
  if (!MakeJpegImage(target, width, height, components)) {
    jpeg_destroy_decompress(&info);
    return LibraryRead::kRefused;
  }
  while (info.output_scanline < info.output_height) {
    const JDIMENSION row = info.output_scanline;
    JSAMPROW line = target->row.data();
    if (jpeg_read_scanlines(&info, &line, 1) != 1) {
      // A line the library did not deliver is never passed off as the picture.
      std::snprintf(state->message, sizeof state->message, "%s", "the file ends early");
      jpeg_destroy_decompress(&info);
      return LibraryRead::kFailed;
    }
    StoreJpegRow(target, row, components);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return LibraryRead::kRead;
}

std::shared_ptr<ImageBuffer> ReadJpegFile(const std::string& path, std::string* error) {
  return ReadThroughLibrary(path, "\xFF\xD8\xFF", "JPEG", JpegScanBytes, ReadJpeg, error);
}

// ---- OpenEXR --------------------------------------------------------------------------------

// The largest ratio of decoded to stored bytes of an OpenEXR compression. The others end in
// deflate or are weaker (run lengths, PIZ's Huffman runs, B44's 4x4 blocks); PXR24 deflates
// floats cut to 24 bits; DWA's lossy DCT keeps one deflated DC value for an 8x8 block of halves
// at the least.
double ExrCompressionRatio(Imf::Compression compression) {
  switch (compression) {
  case Imf::NO_COMPRESSION: return 1.0;
  case Imf::PXR24_COMPRESSION: return double(kDeflateRatio) * 4.0 / 3.0;
  case Imf::DWAA_COMPRESSION:
  case Imf::DWAB_COMPRESSION: return double(kDeflateRatio) * 64.0;
  default: return double(kDeflateRatio);
  }
}

// Bytes the file's channels decode to over the data window, as the file stores them.
double ExrStoredBytes(const Imf::Header& header, int64_t width, int64_t height) {
  double bytes = 0.0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    const Imf::Channel& channel = c.channel();
    const double size = channel.type == Imf::HALF ? 2.0 : 4.0;
    bytes += size * std::ceil(double(width) / std::max(1, channel.xSampling)) *
             std::ceil(double(height) / std::max(1, channel.ySampling));
  }
  return bytes;
}

// Reads the headers of an OpenEXR file from their raw bytes before the library does. The library
// reads a string, or a value of a type it does not know, into memory of the size the attribute
// declares before it reads the bytes; any other value it reads as its type says, whatever size
// the attribute declares, so that a value of another length shifts the rest of the header and
// its bytes are read as further attributes. A file of a few bytes could so make it take
// gigabytes. Here every attribute must lie in the file and be exactly as long as its value.
class ExrHeaderScan {
public:
  ExrHeaderScan(FILE* file, int64_t fileBytes) : file_(file), fileBytes_(fileBytes) {}

  // The headers that start at the file's position: one, or a multi-part file's list closed by
  // an empty header. Their number when every one is sound, else 0.
  int soundHeaders(bool multiPart) {
    int headers = 0;
    do {
      if (!headerSound()) return 0;
      ++headers;
    } while (multiPart && !endOfList());
    return headers;
  }

private:
  int64_t position() const { return int64_t{ftello(file_)}; }

  bool readText(std::string* text) {
    text->clear();
    for (int c; (c = std::fgetc(file_)) != 0;) {
      if (c == EOF || text->size() >= 255) return false;
      text->push_back(static_cast<char>(c));
    }
    return true;
  }

  bool readInt(int64_t* value) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, file_) != 4) return false;
    *value = int32_t(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                     uint32_t{b[3]} << 24);
    return true;
  }

  bool skip(int64_t bytes) { return fseeko(file_, bytes, SEEK_CUR) == 0; }

  bool headerSound() {
    std::string name, type;
    while (true) {
      if (!readText(&name)) return false;
      if (name.empty()) return true;
      int64_t size = 0;
      if (!readText(&type) || !readInt(&size) || size < 0 || size > fileBytes_ - position()) {
        return false;
      }
      const int64_t start = position();
      if (!valueSound(type, size) || position() != start + size) return false;
    }
  }

  // Reads a value of the type as far as the library would; false when it is not sound.
  bool valueSound(const std::string& type, int64_t size) {
    static const std::pair<const char*, int> kFixed[] = {
        {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1},
        {"deepImageState", 1}, {"double", 8}, {"envmap", 1}, {"float", 4}, {"int", 4},
        {"keycode", 28}, {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64},
        {"m44d", 128}, {"rational", 8}, {"tiledesc", 9}, {"timecode", 8}, {"v2i", 8},
        {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24}};
    for (const auto& [fixedType, bytes] : kFixed) {
      if (type == fixedType) return size == bytes && skip(bytes);
    }
    if (type == "chlist") {
      // Channels until an empty name: type, linearity and three reserved bytes, sampling.
      std::string channel;
      while (readText(&channel)) {
        if (channel.empty()) return true;
        if (!skip(16)) return false;
      }
      return false;
    }
    if (type == "floatvector") return size % 4 == 0 && skip(size);
    // The rest the library reads by the declared size.
    return skip(size);
  }

  bool endOfList() {
    const int c = std::fgetc(file_);
    if (c == 0 || c == EOF) return true;
    std::ungetc(c, file_);
    return false;
  }

  FILE* file_;
  int64_t fileBytes_;
};

// The size and data checks on one part's header, as the library would read the part.
bool ExrPartAllowed(const std::string& path, const Imf::Header& header, int64_t fileBytes,
                    std::string* error) {
  const Imath::Box2i window = header.dataWindow();
  const int64_t width = int64_t{window.max.x} - window.min.x + 1;
  const int64_t height = int64_t{window.max.y} - window.min.y + 1;
  if (!SizeAllowed(width, height)) {
    *error = SizeError(path, width, height);
    return false;
  }
  const double ratio = ExrCompressionRatio(header.compression());
  if (!DataCanHold(fileBytes, ExrStoredBytes(header, width, height), ratio)) {
    *error = DataError(path, width, height, fileBytes);
    return false;
  }
  // The library keeps buffers of a whole tile for each of its threads, however small the data
  // window: a tile larger than the image must be one the file's data could fill.
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tile = header.tileDescription();
    if (!DataCanHold(fileBytes, ExrStoredBytes(header, tile.xSize, tile.ySize), ratio)) {
      *error = DataError(path, tile.xSize, tile.ySize, fileBytes, "the file", "tiles");
      return false;
    }
  }
  return true;
}

// The checks on a file's headers alone, every part's of a multi-part file, before the library
// reads its chunk tables or sets up anything the headers size; true to go on reading. The file
// is at its start. A file of unknown size is left to the library.
bool ExrHeadersAllowed(const std::string& path, FILE* file, int64_t fileBytes,
                       std::string* error) {
  unsigned char start[8] = {};
  if (fileBytes < 0 || std::fread(start, 1, sizeof start, file) != sizeof start) return true;
  int version = int(uint32_t{start[4]} | uint32_t{start[5]} << 8 | uint32_t{start[6]} << 16 |
                    uint32_t{start[7]} << 24);
  const int parts = ExrHeaderScan(file, fileBytes).soundHeaders(Imf::isMultiPart(version));
  if (parts == 0) {
    *error = path + ": a header attribute is not as long as its value, or not in the file";
    return false;
  }
  Imf::StdIFStream stream(path.c_str());
  stream.seekg(8);
  for (int part = 0; part < parts; ++part) {
    Imf::Header header;
    header.readFrom(stream, version);
    if (!ExrPartAllowed(path, header, fileBytes, error)) return false;
  }
  return true;
}

// Chunks compress and decompress on the library's worker threads, each with one chunk's buffers.
void StartExrThreads() {
  static std::once_flag threads;
  std::call_once(threads, [] {
    Imf::setGlobalThreadCount(
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  });
}

std::shared_ptr<ImageBuffer> ReadExrFile(const std::string& path, std::string* error) {
  try {
    int64_t fileBytes = -1;
    {
      const File probe = OpenImageFile(path, "v/1\x01", "an OpenEXR", error);
      if (!probe) return nullptr;
      fileBytes = FileBytes(probe.get());
      if (!ExrHeadersAllowed(path, probe.get(), fileBytes, error)) return nullptr;
    }
    StartExrThreads();
    Imf::InputFile file(path.c_str(), Imf::globalThreadCount());
    const Imath::Box2i window = file.header().dataWindow();
    const int64_t width = int64_t{window.max.x} - window.min.x + 1;
    const int64_t height = int64_t{window.max.y} - window.min.y + 1;
    if (!SizeAllowed(width, height)) {
      *error = SizeError(path, width, height);
      return nullptr;
    }
    // Refused before the image is made: a header whose pixel data is missing or could not fit.
    if (!DataCanHold(fileBytes, ExrStoredBytes(file.header(), width, height),
                     ExrCompressionRatio(file.header().compression())) ||
        !file.isComplete()) {
      *error = DataError(path, width, height, fileBytes);
      return nullptr;
    }
    const Imf::ChannelList& channels = file.header().channels();
    const bool hasR = channels.findChannel("R"), hasG = channels.findChannel("G"),
               hasB = channels.findChannel("B"), hasA = channels.findChannel("A"),
               hasY = channels.findChannel("Y");
    if (!hasR && !hasG && !hasB && !hasA && !hasY) {
      *error = path + ": no R, G, B, A or Y channel";
      return nullptr;
    }
    auto image = MakeImage(static_cast<int>(width), static_cast<int>(height), kOfxBitDepthFloat);
    if (!image || image->rowBytes != width * 4 * int64_t{sizeof(float)}) {
      *error = path + ": cannot hold the image";
      return nullptr;
    }
    // Read straight into the image, top row first, then flipped in place: the image is the
    // only copy of the pixels.
    float* pixels = reinterpret_cast<float*>(image->pixel(0, 0));
    const size_t xStride = 4 * sizeof(float);
    const size_t yStride = xStride * static_cast<size_t>(width);
    // A grey file (Y alone) reads into red and is copied to green and blue.
    const bool grey = !hasR && !hasG && !hasB && hasY;
    Imf::FrameBuffer frame;
    const char* names[4] = {grey ? "Y" : "R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
      if (grey && (c == 1 || c == 2)) continue;
      frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, pixels + c, window, xStride,
                                              yStride, 1, 1, c == 3 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    const size_t samples = static_cast<size_t>(width) * 4;
    if (grey) {
      for (size_t i = 0; i < samples * static_cast<size_t>(height); i += 4) {
        pixels[i + 1] = pixels[i + 2] = pixels[i];
      }
    }
    std::vector<float> row(samples);
    for (int64_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      float* a = pixels + static_cast<size_t>(top) * samples;
      float* b = pixels + static_cast<size_t>(bottom) * samples;
      std::memcpy(row.data(), a, samples * sizeof(float));
      std::memcpy(a, b, samples * sizeof(float));
      std::memcpy(b, row.data(), samples * sizeof(float));
    }
    image->premultiplication = kOfxImagePreMultiplied;
    return image;
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return nullptr;
  }
}

// Written from the image in strips of rows, converted to float one strip at a time: no whole
// copy of the image is made. A strip holds several of the library's chunks (16 rows for its
// default compression) for its threads to compress side by side.
bool WriteExrFile(const std::string& path, const ImageBuffer& image, ColourStep step,
                  std::string* error) {
  if (!KnownDepth(image.depth)) {
    *error = path + ": cannot convert the image";
    return false;
  }
  const int width = image.width, height = image.height;
  const size_t xStride = 4 * sizeof(float);
  const size_t yStride = xStride * static_cast<size_t>(width);
  const int strip =
      static_cast<int>(std::clamp<int64_t>((int64_t{16} << 20) / int64_t(yStride + 1), 16, 256));
  try {
    std::vector<float> pixels(static_cast<size_t>(width) * 4 * static_cast<size_t>(strip));
    std::vector<float> scratch(static_cast<size_t>(width) * 4);
    Imf::Header header(width, height);
    const char* names[4] = {"R", "G", "B", "A"};
    for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    StartExrThreads();
    Imf::OutputFile file(path.c_str(), header, Imf::globalThreadCount());
    for (int top = 0; top < height; top += strip) {
      const int rows = std::min(strip, height - top);
      for (int row = 0; row < rows; ++row) {
        FileRow(image, top + row, step, scratch.data(),
                pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width) * 4);
      }
      Imf::FrameBuffer frame;
      for (int c = 0; c < 4; ++c) {
        frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, pixels.data() + c,
                                                Imath::V2i(0, top), width, rows, xStride,
                                                yStride));
      }
      file.setFrameBuffer(frame);
      file.writePixels(rows);
    }
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  return true;
}

// The step that stores an image's colour as a file of the format holds it.
ColourStep StepToStore(const ImageBuffer& image, FileFormat format) {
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
  if (image.channels() != 4) {
    *error = path + ": only RGBA images are written";
    return false;
  }
  switch (FormatOfPath(path)) {
  case FileFormat::kPng:
    if (pngBits != 8 && pngBits != 16) {
      *error = path + ": PNG files hold 8 or 16 bits per channel";
      return false;
    }
    return WritePngFile(path, image, pngBits, step, error);
  case FileFormat::kExr: return WriteExrFile(path, image, step, error);
  case FileFormat::kJpeg: *error = path + ": JPEG is read only; write .png or .exr"; return false;
  default: *error = path + ": unknown image format (use .png or .exr)"; return false;
  }
}

} // namespace

FileFormat FormatOfPath(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return FileFormat::kUnknown;
  }
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "png") return FileFormat::kPng;
  if (extension == "exr") return FileFormat::kExr;
  if (extension == "jpg" || extension == "jpeg") return FileFormat::kJpeg;
  return FileFormat::kUnknown;
}

std::shared_ptr<ImageBuffer> ReadImageFile(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  switch (FormatOfPath(path)) {
  case FileFormat::kPng: return ReadPngFile(path, error);
  case FileFormat::kExr: return ReadExrFile(path, error);
  case FileFormat::kJpeg: return ReadJpegFile(path, error);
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
  return WriteFile(path, image, pngBits, StepToStore(image, FormatOfPath(path)),
                   error ? error : &ignored);
}

std::shared_ptr<ImageBuffer> ColourAsStoredIn(const ImageBuffer& image, FileFormat format) {
  const ColourStep step = StepToStore(image, format);
  if (image.channels() != 4 || step == ColourStep::kAsHeld) return nullptr;
  std::shared_ptr<ImageBuffer> stored = ConvertDepth(image, kOfxBitDepthFloat);
  if (!stored) return nullptr;
  for (int y = stored->y1; y < stored->y1 + stored->height; ++y) {
    ConvertColour(stored->at<float>(stored->x1, y), stored->width, step);
  }
  stored->premultiplication = step == ColourStep::kPremultiply ? kOfxImagePreMultiplied
                                                               : kOfxImageUnPreMultiplied;
  return stored;
}

std::shared_ptr<ImageBuffer> ConvertDepth(const ImageBuffer& image, const std::string& depth) {
  auto converted = ImageBuffer::Create(image.width, image.height, depth, image.components, 0,
                                       false, image.x1, image.y1);
  const bool known = image.depth == kOfxBitDepthByte || image.depth == kOfxBitDepthShort ||
                     image.depth == kOfxBitDepthFloat;
  if (!converted || !known) return nullptr;
  converted->premultiplication = image.premultiplication;
  converted->field = image.field;
  converted->pixelAspectRatio = image.pixelAspectRatio;
  if (depth == kOfxBitDepthByte) ConvertFrom<uint8_t>(image, *converted);
  else if (depth == kOfxBitDepthShort) ConvertFrom<uint16_t>(image, *converted);
  else if (depth == kOfxBitDepthFloat) ConvertFrom<float>(image, *converted);
  else return nullptr;
  return converted;
}

} // namespace vantrel_render
