// Image files that declare more than their data holds, or more than the pixel budget, are
// refused from the header, before the image is made: a few bytes of file must not cost
// gigabytes. The files are small valid ones written here with their declared size patched.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/tools/ImageFiles.h"

namespace {

namespace fs = std::filesystem;
using standin::ImageBuffer;

using Bytes = std::vector<unsigned char>;

std::string TempPath(const std::string& name) {
  return (fs::temp_directory_path() / ("vantrel-limits-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void PutBig32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void PutLittle32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t Crc32(const unsigned char* data, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A small image of the depth the format stores, written by the library under test.
std::string SmallFile(const std::string& name, const char* depth, int bits) {
  auto image = ImageBuffer::Create(8, 8, depth, kOfxImageComponentRGBA);
  const std::string path = TempPath(name);
  std::string error;
  EXPECT_TRUE(vantrel_render::WriteImageFile(path, *image, bits, &error)) << error;
  return path;
}

// A PNG of width x height: a written 8x8 file with its IHDR size (and CRC) replaced; 16 bits
// when deep. Its pixel data is that of the small image.
Bytes PngDeclaring(uint32_t width, uint32_t height, bool deep) {
  const std::string path = SmallFile("small.png", deep ? kOfxBitDepthShort : kOfxBitDepthByte,
                                     deep ? 16 : 8);
  Bytes b = ReadAll(path);
  fs::remove(path);
  // Signature (8), length (4), "IHDR" at 12, data at 16 (13 bytes), CRC at 29.
  EXPECT_EQ(std::memcmp(&b[12], "IHDR", 4), 0);
  PutBig32(b, 16, width);
  PutBig32(b, 20, height);
  PutBig32(b, 29, Crc32(&b[12], 17));
  return b;
}

// An OpenEXR file whose data window is width x height: a written 8x8 file with its data window
// replaced.
Bytes ExrDeclaring(uint32_t width, uint32_t height) {
  const std::string path = SmallFile("small.exr", kOfxBitDepthFloat, 0);
  Bytes b = ReadAll(path);
  fs::remove(path);
  const char key[] = "dataWindow\0box2i";
  auto at = std::search(b.begin(), b.end(), key, key + sizeof key);
  EXPECT_NE(at, b.end());
  const size_t box = size_t(at - b.begin()) + sizeof key + 4; // after the attribute's size
  PutLittle32(b, box + 8, width - 1);
  PutLittle32(b, box + 12, height - 1);
  return b;
}

// A baseline JPEG whose frame header declares width x height: an 8x8 grey file with its
// start-of-frame size replaced.
Bytes JpegDeclaring(uint16_t width, uint16_t height) {
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = 8;
  info.image_height = 8;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  unsigned char line[8] = {};
  JSAMPROW row = line;
  for (int y = 0; y < 8; ++y) jpeg_write_scanlines(&info, &row, 1);
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes b(memory, memory + size);
  std::free(memory);
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) { // start of frame: length, precision, height, width
      b[i + 5] = static_cast<unsigned char>(height >> 8);
      b[i + 6] = static_cast<unsigned char>(height);
      b[i + 7] = static_cast<unsigned char>(width >> 8);
      b[i + 8] = static_cast<unsigned char>(width);
      break;
    }
  }
  return b;
}

TEST(ImageFileLimits, HeadersDeclaringMoreThanTheirDataOrTheBudgetAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const std::string tooSmall = "is too small to hold the ";
  const std::string budget = "above the budget of 268435456 pixels";
  const Case cases[] = {
      {"png8.png", PngDeclaring(16000, 16000, false), tooSmall + "16000x16000 image"},
      {"png16.png", PngDeclaring(16384, 16384, true), tooSmall + "16384x16384 image"},
      {"exr.exr", ExrDeclaring(16000, 16000), tooSmall + "16000x16000 image"},
      {"jpeg.jpg", JpegDeclaring(16000, 16000), tooSmall + "16000x16000 image"},
      {"png-budget.png", PngDeclaring(30000, 30000, true), budget},
      {"png-side.png", PngDeclaring(32768, 8193, false), budget},
      {"exr-budget.exr", ExrDeclaring(32768, 32768), budget},
      {"jpeg-budget.jpg", JpegDeclaring(30000, 30000), budget},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.bytes.size(), 2000u) << c.name;
    const std::string path = TempPath(c.name);
    WriteAll(path, c.bytes);
    std::string error;
    EXPECT_EQ(vantrel_render::ReadImageFile(path, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    fs::remove(path);
  }
}

// The bound is the data's, not a guess about pictures: a flat image compresses as far as the
// format allows and still reads, its alpha state as the format stores colour.
TEST(ImageFileLimits, FlatImagesThatCompressFarStillRead) {
  struct Case {
    const char* name;
    const char* depth;
    int bits;
    const char* premultiplication;
  };
  const Case cases[] = {{"flat.png", kOfxBitDepthByte, 8, kOfxImageUnPreMultiplied},
                        {"flat.exr", kOfxBitDepthFloat, 0, kOfxImagePreMultiplied}};
  for (const Case& c : cases) {
    auto image = ImageBuffer::Create(2048, 1024, c.depth, kOfxImageComponentRGBA);
    image->premultiplication = c.premultiplication;
    const std::string path = TempPath(c.name);
    std::string error;
    ASSERT_TRUE(vantrel_render::WriteImageFile(path, *image, c.bits, &error)) << error;
    auto read = vantrel_render::ReadImageFile(path, &error);
    ASSERT_NE(read, nullptr) << c.name << ": " << error;
    EXPECT_EQ(read->width, 2048);
    EXPECT_EQ(read->premultiplication, std::string(c.premultiplication)) << c.name;
    fs::remove(path);
  }
}

} // namespace
