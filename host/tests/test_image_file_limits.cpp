// Image files that declare more than their data holds, or more than the pixel budget, are
// refused from the header, before the image is made: a few bytes of file must not cost
// gigabytes. The files are small valid ones written here with their declared size patched.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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
  const std::string path =
      SmallFile("small.png", deep ? kOfxBitDepthShort : kOfxBitDepthByte, deep ? 16 : 8);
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

// The file with the 32-bit values at `offset` bytes after the `nth` (from 0) occurrence of key
// replaced, little-endian as OpenEXR stores them.
Bytes ExrPatched(Bytes b, const std::string& key, int nth, size_t offset,
                 std::initializer_list<uint32_t> values) {
  auto at = b.begin() - 1;
  for (int i = 0; i <= nth; ++i) {
    at = std::search(at + 1, b.end(), key.begin(), key.end());
    EXPECT_NE(at, b.end()) << key;
  }
  size_t where = size_t(at - b.begin()) + key.size() + offset;
  for (uint32_t v : values) PutLittle32(b, std::exchange(where, where + 4), v);
  return b;
}

// An 8x8 OpenEXR file as OpenEXR writes it, of one part or two: a tiled one (RGB in tiles of
// tile x tile) and a scan-line one (RGBA).
Bytes TiledExr(int parts, int tile = 8) {
  std::vector<Imf::Header> headers(2, Imf::Header(8, 8));
  headers[0].setName("tiled");
  headers[0].setType(Imf::TILEDIMAGE);
  headers[0].setTileDescription(Imf::TileDescription(tile, tile));
  headers[1].setName("lines");
  headers[1].setType(Imf::SCANLINEIMAGE);
  std::vector<float> pixels(8 * 8 * 4, 0.5f);
  Imf::FrameBuffer frame;
  const char* names[4] = {"R", "G", "B", "A"};
  for (int c = 0; c < 4; ++c) {
    if (c < 3) headers[0].channels().insert(names[c], Imf::Channel(Imf::FLOAT));
    headers[1].channels().insert(names[c], Imf::Channel(Imf::FLOAT));
    frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data() + c),
                                      4 * sizeof(float), 4 * sizeof(float) * 8));
  }
  const std::string path = TempPath("two-parts.exr");
  {
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), parts);
    Imf::TiledOutputPart tiled(file, 0);
    tiled.setFrameBuffer(frame);
    tiled.writeTiles(0, tiled.numXTiles() - 1, 0, tiled.numYTiles() - 1);
    if (parts == 2) {
      Imf::OutputPart lines(file, 1);
      lines.setFrameBuffer(frame);
      lines.writePixels(8);
    }
  }
  Bytes b = ReadAll(path);
  fs::remove(path);
  return b;
}

enum class JpegKind { kBaseline, kProgressive, kArithmetic, kArithmeticProgressive };

// A black grey JPEG of width x height written by libjpeg, with a comment of commentBytes before
// its scans. leastData codes it in the fewest bits its kind allows: optimised Huffman tables
// and, when progressive, one DC scan without successive approximation.
Bytes GreyJpeg(int width, int height, JpegKind kind, unsigned commentBytes = 0,
               bool leastData = false) {
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_scan_info scans[2] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  if (kind == JpegKind::kProgressive || kind == JpegKind::kArithmeticProgressive) {
    jpeg_simple_progression(&info);
  }
  if (kind == JpegKind::kProgressive && leastData) {
    info.scan_info = scans;
    info.num_scans = 2;
  }
  info.optimize_coding = leastData;
  info.arith_code = kind == JpegKind::kArithmetic || kind == JpegKind::kArithmeticProgressive;
  jpeg_start_compress(&info, TRUE);
  if (commentBytes > 0) {
    const std::vector<JOCTET> comment(commentBytes, 'x');
    jpeg_write_marker(&info, JPEG_COM, comment.data(), commentBytes);
  }
  const std::vector<JSAMPLE> line(static_cast<size_t>(width), 0);
  JSAMPROW row = const_cast<JSAMPROW>(line.data());
  for (int y = 0; y < height; ++y) jpeg_write_scanlines(&info, &row, 1);
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes b(memory, memory + size);
  std::free(memory);
  return b;
}

// A JPEG whose frame header declares width x height: an 8x8 file of the given kind with its
// start-of-frame size replaced.
Bytes JpegDeclaring(uint16_t width, uint16_t height, JpegKind kind = JpegKind::kBaseline,
                    unsigned commentBytes = 0) {
  Bytes b = GreyJpeg(8, 8, kind, commentBytes);
  // Start of frame (baseline, progressive, arithmetic sequential and progressive): length,
  // precision, height, width.
  const unsigned char frame = kind == JpegKind::kBaseline      ? 0xC0
                              : kind == JpegKind::kProgressive ? 0xC2
                              : kind == JpegKind::kArithmetic  ? 0xC9
                                                               : 0xCA;
  bool found = false;
  for (size_t i = 0; i + 9 < b.size() && !found; ++i) {
    if (b[i] == 0xFF && b[i + 1] == frame) {
      b[i + 5] = static_cast<unsigned char>(height >> 8);
      b[i + 6] = static_cast<unsigned char>(height);
      b[i + 7] = static_cast<unsigned char>(width >> 8);
      b[i + 8] = static_cast<unsigned char>(width);
      found = true;
    }
  }
  EXPECT_TRUE(found);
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
  const std::string arithmetic = "arithmetic-coded JPEG is not supported";
  const Case cases[] = {
      {"png8.png", PngDeclaring(16000, 16000, false), tooSmall + "16000x16000 image"},
      {"png16.png", PngDeclaring(16384, 16384, true), tooSmall + "16384x16384 image"},
      {"exr.exr", ExrDeclaring(16000, 16000), tooSmall + "16000x16000 image"},
      {"jpeg.jpg", JpegDeclaring(16000, 16000), tooSmall + "16000x16000 image"},
      {"png-budget.png", PngDeclaring(30000, 30000, true), budget},
      {"png-side.png", PngDeclaring(32768, 8193, false), budget},
      {"exr-budget.exr", ExrDeclaring(32768, 32768), budget},
      {"jpeg-budget.jpg", JpegDeclaring(30000, 30000), budget},
      // A progressive file's coefficients are all held while it is decoded: its header is
      // checked before the library makes room for them.
      {"progressive.jpg", JpegDeclaring(16000, 16000, JpegKind::kProgressive),
       tooSmall + "16000x16000 image"},
      {"progressive-budget.jpg", JpegDeclaring(30000, 30000, JpegKind::kProgressive), budget},
      {"progressive-side.jpg", JpegDeclaring(40000, 40000, JpegKind::kProgressive),
       "40000x40000 is not supported"},
      // Arithmetic coding can hold a flat picture at the budget in a few hundred bytes and reads
      // zeros where its data runs out: it is refused from its header, whatever the size.
      {"arithmetic.jpg", JpegDeclaring(16000, 16000, JpegKind::kArithmetic), arithmetic},
      {"arithmetic-progressive.jpg", JpegDeclaring(16000, 16000, JpegKind::kArithmeticProgressive),
       arithmetic},
      {"arithmetic-budget.jpg", JpegDeclaring(30000, 30000, JpegKind::kArithmeticProgressive),
       arithmetic},
      // The library sets up every part of a multi-part file, and buffers of whole tiles for each
      // of its threads however small the image: each part and each tile is checked first.
      {"tall-tiles.exr",
       ExrPatched(TiledExr(1), std::string("tiles\0tiledesc\0", 15), 0, 4, {8, 1u << 24}),
       tooSmall + "8x16777216 tiles"},
      {"second-part.exr",
       ExrPatched(TiledExr(2), std::string("dataWindow\0box2i\0", 17), 1, 4, {0, 0, 15999, 15999}),
       tooSmall + "16000x16000 image"},
      {"second-part-budget.exr",
       ExrPatched(TiledExr(2), std::string("dataWindow\0box2i\0", 17), 1, 4, {0, 0, 29999, 29999}),
       budget},
      {"tall-tiles-first-part.exr",
       ExrPatched(TiledExr(2), std::string("tiles\0tiledesc\0", 15), 0, 4, {8, 1u << 24}),
       tooSmall + "8x16777216 tiles"},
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

// Files of those kinds within their data read: the first part of a two-part file, and tiles
// larger than the image.
TEST(ImageFileLimits, ExrPartsAndTilesWithinTheirDataRead) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"two-parts.exr", TiledExr(2)},
               {"large-tiles.exr", TiledExr(1, 64)},
               {"two-parts-large-tiles.exr", TiledExr(2, 256)}};
  for (const auto& c : cases) {
    const std::string path = TempPath(c.name);
    WriteAll(path, c.bytes);
    std::string error;
    const auto image = vantrel_render::ReadImageFile(path, &error);
    ASSERT_NE(image, nullptr) << c.name << ": " << error;
    EXPECT_EQ(image->width, 8) << c.name;
    EXPECT_EQ(*image->at<float>(0, 0, 0), 0.5f) << c.name; // the tiled part's red
    EXPECT_EQ(*image->at<float>(0, 0, 3), 1.0f) << c.name; // it has no alpha
    fs::remove(path);
  }
}

// An OpenEXR attribute: name, type, declared size and the bytes that follow.
Bytes ExrAttribute(const std::string& name, const std::string& type, uint32_t size,
                   const Bytes& value) {
  Bytes b(name.begin(), name.end());
  b.push_back(0);
  b.insert(b.end(), type.begin(), type.end());
  b.push_back(0);
  b.resize(b.size() + 4);
  PutLittle32(b, b.size() - 4, size);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// OpenEXR reads an attribute's value as its type says, into memory of the size the attribute
// or its value declares, before it reads it: attributes that declare more than the file holds,
// or are not as long as their value, are refused before the library reads the header.
TEST(ImageFileLimits, ExrAttributesMustFitTheFileAndTheirValue) {
  Bytes strayAttribute = {1, 0, 0, 0, 'x', 0, 'o', 'p', 'a', 'q', 'u', 'e', 0, 0, 0, 0, 0};
  PutLittle32(strayAttribute, strayAttribute.size() - 4, 200000000);
  const struct {
    const char* name;
    Bytes attribute;
  } cases[] = {
      {"string.exr", ExrAttribute("comments", "string", 200000000, {})},
      // An int of eight bytes: the library reads four, then the rest as an attribute of its
      // own that declares 200 MB.
      {"int.exr", ExrAttribute("frames", "int", uint32_t(strayAttribute.size()), strayAttribute)},
  };
  for (const auto& c : cases) {
    Bytes bytes = ExrDeclaring(8, 8);
    bytes.insert(bytes.begin() + 8, c.attribute.begin(), c.attribute.end());
    const std::string path = TempPath(c.name);
    WriteAll(path, bytes);
    std::string error;
    EXPECT_EQ(vantrel_render::ReadImageFile(path, &error), nullptr) << c.name;
    EXPECT_NE(error.find("a header attribute is not as long as its value, or not in the file"),
              std::string::npos)
        << c.name << ": " << error;
    fs::remove(path);
  }
}

// A JPEG segment of a marker and its payload.
Bytes JpegSegment(unsigned char marker, size_t payload, unsigned char fill) {
  Bytes segment(4 + payload, fill);
  segment[0] = 0xFF;
  segment[1] = marker;
  segment[2] = static_cast<unsigned char>((payload + 2) >> 8);
  segment[3] = static_cast<unsigned char>(payload + 2);
  return segment;
}

// The file with a segment put before its scan `scan` (from 0), found by its start-of-scan
// marker, which no other segment of these small files holds.
Bytes WithSegmentBeforeScan(Bytes file, int scan, const Bytes& segment) {
  auto at = file.begin();
  for (int i = 0; i <= scan; ++i) {
    const unsigned char marker[] = {0xFF, 0xDA};
    at = std::search(i ? at + 2 : at, file.end(), marker, marker + 2);
    EXPECT_NE(at, file.end());
  }
  file.insert(at, segment.begin(), segment.end());
  return file;
}

// A PNG's pixels lie in its IDAT chunks and a JPEG's in its scans' coded data: other chunks and
// segments, before or between the scans, and bytes after the end, however many, make no room for
// a larger image. The bound counts the same bytes as for the file without them.
TEST(ImageFileLimits, MetadataDoesNotWidenTheDataBound) {
  const Bytes png = PngDeclaring(4096, 4096, false);
  // A private ancillary chunk of 70000 bytes after the header.
  Bytes chunk(12 + 70000, 'x');
  PutBig32(chunk, 0, 70000);
  std::memcpy(&chunk[4], "prVt", 4);
  PutBig32(chunk, 8 + 70000, Crc32(&chunk[4], 4 + 70000));
  Bytes pngWithChunk = png;
  pngWithChunk.insert(pngWithChunk.begin() + 33, chunk.begin(), chunk.end());
  const Bytes baseline = JpegDeclaring(4096, 4096, JpegKind::kBaseline);
  const Bytes progressive = JpegDeclaring(4096, 4096, JpegKind::kProgressive);
  const Bytes zeros(300000, 0);
  auto followedBy = [](Bytes file, const Bytes& tail) {
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
  };
  const struct {
    const char* name;
    Bytes bytes;
    const Bytes& without;
  } cases[] = {
      {"chunk.png", pngWithChunk, png},
      {"comment.jpg", JpegDeclaring(4096, 4096, JpegKind::kBaseline, 60000), baseline},
      {"comment-progressive.jpg", JpegDeclaring(4096, 4096, JpegKind::kProgressive, 60000),
       progressive},
      {"comment-between-scans.jpg",
       WithSegmentBeforeScan(progressive, 1, JpegSegment(0xFE, 60000, 'x')), progressive},
      {"app-between-scans.jpg",
       WithSegmentBeforeScan(progressive, 3, JpegSegment(0xE1, 60000, 0xFF)), progressive},
      {"zeros-after-end.jpg", followedBy(baseline, zeros), baseline},
      {"zeros-after-end-progressive.jpg", followedBy(progressive, zeros), progressive},
  };
  for (const auto& c : cases) {
    std::string error, plainError;
    const std::string path = TempPath(c.name), plain = TempPath(std::string("plain-") + c.name);
    WriteAll(path, c.bytes);
    WriteAll(plain, c.without);
    EXPECT_EQ(vantrel_render::ReadImageFile(path, &error), nullptr) << c.name;
    EXPECT_EQ(vantrel_render::ReadImageFile(plain, &plainError), nullptr) << c.name;
    EXPECT_NE(error.find("image data ("), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("is too small to hold the 4096x4096 image"), std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(error.substr(path.size()), plainError.substr(plain.size())) << c.name;
    fs::remove(path);
    fs::remove(plain);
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
  // A progressive JPEG in the fewest bits it can have: one a block.
  const std::string path = TempPath("flat.jpg");
  WriteAll(path, GreyJpeg(4096, 4096, JpegKind::kProgressive, 0, true));
  std::string error;
  auto read = vantrel_render::ReadImageFile(path, &error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->height, 4096);
  fs::remove(path);
}

} // namespace
