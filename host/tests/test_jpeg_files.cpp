// JPEG reading for vantrel-render: files written here with libjpeg come back as the pixels that
// went in (within the codec's rounding), grey as R = G = B, an EXIF orientation left as stored,
// and truncated or foreign files are refused with a message that says why.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

struct TempFile {
  explicit TempFile(const std::string& name)
      : path((fs::temp_directory_path() /
              ("vantrel-jpeg-" + std::to_string(::getpid()) + "-" + name))
                 .string()) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  std::string path;
};

// A pattern whose every pixel differs from its neighbours, smooth enough for the codec.
uint8_t Sample(int x, int y, int c) { return static_cast<uint8_t>((x * 7 + y * 5 + c * 60) & 255); }

// The APP1 payload of an EXIF block holding one tag: orientation 6 (rotate 90 when shown).
std::vector<JOCTET> ExifOrientation6() {
  return {'E',  'x',  'i', 'f', 0, 0,                   // EXIF header
          'M',  'M',  0,   42,  0, 0, 0, 8,             // big-endian TIFF header, first IFD at 8
          0,    1,                                      // one entry
          0x01, 0x12, 0,   3,   0, 0, 0, 1, 0, 6, 0, 0, // orientation, SHORT, count 1, value 6
          0,    0,    0,   0};                          // no next IFD
}

// Writes width x height pixels of 1 (grey) or 3 components, top row first, at quality 100 with
// full-resolution chroma.
void WriteJpeg(const std::string& path, int width, int height, int components, bool exif,
               bool progressive = false) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  if (exif) {
    const std::vector<JOCTET> payload = ExifOrientation6();
    jpeg_write_marker(&info, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
  }
  std::vector<JSAMPLE> row(static_cast<size_t>(width * components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c)
        row[static_cast<size_t>(x * components + c)] = Sample(x, y, c);
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(JpegFiles, RoundTripsGreyAndColourWithOrWithoutOrientation) {
  struct Case {
    int components;
    bool exif;
    bool progressive;
  };
  for (const Case& c : {Case{3, false, false}, Case{3, true, false}, Case{1, false, false},
                        Case{1, true, false}, Case{3, false, true}, Case{1, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.components << " components, exif " << c.exif
                                    << ", progressive " << c.progressive);
    const int width = 37, height = 23; // odd sizes: partial blocks on both edges
    TempFile file(std::to_string(c.components) + (c.exif ? "-exif" : "") +
                  (c.progressive ? "-progressive" : "") + ".jpg");
    WriteJpeg(file.path, width, height, c.components, c.exif, c.progressive);
    std::string error;
    auto image = vantrel_render::ReadImageFile(file.path, &error);
    ASSERT_TRUE(image) << error;
    // Left as stored: an orientation tag does not swap the sides.
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_EQ(image->depth, kOfxBitDepthByte);
    EXPECT_EQ(image->channels(), 4);
    int worst = 0;
    for (int y = 0; y < height; ++y) {
      // The file's top row is the image's top row (row y1 is the bottom).
      const uint8_t* p = image->at<uint8_t>(image->x1, image->y1 + height - 1 - y);
      for (int x = 0; x < width; ++x, p += 4) {
        for (int ch = 0; ch < 3; ++ch) {
          const int expected = Sample(x, y, c.components == 1 ? 0 : ch);
          worst = std::max(worst, std::abs(int(p[ch]) - expected));
        }
        EXPECT_EQ(p[3], 255);
        if (c.components == 1) {
          EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
        }
      }
    }
    EXPECT_LE(worst, 3); // quality 100, no chroma subsampling
  }
}

TEST(JpegFiles, OrientationTagChangesNoPixel) {
  TempFile plain("plain.jpg"), tagged("tagged.jpg");
  WriteJpeg(plain.path, 16, 9, 3, false);
  WriteJpeg(tagged.path, 16, 9, 3, true);
  std::string error;
  auto a = vantrel_render::ReadImageFile(plain.path, &error);
  auto b = vantrel_render::ReadImageFile(tagged.path, &error);
  ASSERT_TRUE(a && b) << error;
  for (int y = 0; y < 9; ++y) {
    EXPECT_EQ(
        0, std::memcmp(a->at<uint8_t>(a->x1, a->y1 + y), b->at<uint8_t>(b->x1, b->y1 + y), 16 * 4));
  }
}

// The first 40 % of a file, closed with an end-of-image marker as if it were whole.
std::vector<char> CutAndClosed(const std::vector<char>& bytes) {
  std::vector<char> cut(bytes.begin(), bytes.begin() + bytes.size() * 2 / 5);
  cut.push_back('\xFF');
  cut.push_back('\xD9');
  return cut;
}

TEST(JpegFiles, RefusalsSayWhy) {
  TempFile good("good.jpg"), cut("cut.jpeg"), foreign("foreign.jpg"), empty("empty.jpg");
  TempFile progressive("progressive.jpg"), closed("closed.jpg"),
      closedProgressive("closed-progressive.jpg");
  WriteJpeg(good.path, 64, 64, 3, false);
  WriteJpeg(progressive.path, 64, 64, 3, false, true);
  std::vector<char> bytes = Bytes(good.path);
  ASSERT_GT(bytes.size(), 400u);
  WriteBytes(cut.path, std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2));
  // libjpeg fills what a scan lacks with grey and only warns, with or without a closing marker.
  WriteBytes(closed.path, CutAndClosed(bytes));
  WriteBytes(closedProgressive.path, CutAndClosed(Bytes(progressive.path)));
  WriteBytes(foreign.path, {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 0, 0});
  WriteBytes(empty.path, {});
  struct Case {
    std::string path;
    const char* says;
  };
  for (const Case& c :
       {Case{cut.path, "truncated"}, Case{closed.path, "truncated"},
        Case{closedProgressive.path, "truncated"}, Case{foreign.path, "not a JPEG file"},
        Case{empty.path, "not a JPEG file"}, Case{good.path + ".missing.jpg", "No such file"}}) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(vantrel_render::ReadImageFile(c.path, &error));
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // JPEG is an input format only.
  std::string error;
  auto image = vantrel_render::ReadImageFile(good.path, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_FALSE(vantrel_render::WriteImageFile(good.path + ".out.jpg", *image, 8, &error));
  EXPECT_NE(error.find("read only"), std::string::npos) << error;
}

} // namespace
