// Writing vantrel-render's image files: the rows are converted one at a time as the file is
// written, with the colour stored as the format holds it, and come back as the pixels of a whole
// converted copy of the image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/tools/ImageFiles.h"

namespace {

namespace fs = std::filesystem;
using standin::ImageBuffer;

// Values that differ in every pixel and channel, a quarter of the pixels transparent and the
// rest of alphas between; float values reach beyond [0, 1].
std::shared_ptr<ImageBuffer> Pattern(const char* depth, bool bottomUp) {
  auto image = ImageBuffer::Create(37, 600, depth, kOfxImageComponentRGBA, bottomUp ? 0 : 12,
                                   !bottomUp, 5, -3);
  for (int y = image->y1; y < image->y1 + image->height; ++y) {
    for (int x = image->x1; x < image->x1 + image->width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const int v = c == 3 && (x + y) % 4 == 0 ? 0 : (x * 37 + y * 101 + c * 53) % 256;
        if (std::string(depth) == kOfxBitDepthByte) {
          *image->at<uint8_t>(x, y, c) = static_cast<uint8_t>(v);
        } else if (std::string(depth) == kOfxBitDepthShort) {
          *image->at<uint16_t>(x, y, c) = static_cast<uint16_t>(v * 257 + y % 200);
        } else {
          *image->at<float>(x, y, c) = float(v) / 200.0f - (c == 3 ? 0.0f : 0.1f);
        }
      }
    }
  }
  return image;
}

TEST(ImageFileWrites, StoredColourWrittenRowByRowIsThatOfAConvertedCopy) {
  const struct {
    const char* extension;
    int bits;
    const char* fileDepth;
  } files[] = {
      {"png", 8, kOfxBitDepthByte}, {"png", 16, kOfxBitDepthShort}, {"exr", 0, kOfxBitDepthFloat}};
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    for (const char* colour : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied}) {
      for (const auto& file : files) {
        const bool bottomUp = std::string(colour) == kOfxImagePreMultiplied;
        SCOPED_TRACE(testing::Message()
                     << depth << " " << colour << " as " << file.extension << " " << file.bits);
        auto image = Pattern(depth, bottomUp);
        image->premultiplication = colour;
        const std::string path =
            (fs::temp_directory_path() /
             ("vantrel-writes-" + std::to_string(getpid()) + "." + file.extension))
                .string();
        std::string error;
        ASSERT_TRUE(vantrel_render::WriteImageFileAsStored(path, *image, file.bits, &error))
            << error;
        const auto read = vantrel_render::ReadImageFile(path, &error);
        fs::remove(path);
        ASSERT_NE(read, nullptr) << error;
        auto stored = vantrel_render::ColourAsStoredIn(*image, vantrel_render::FormatOfPath(path));
        const auto expected =
            vantrel_render::ConvertDepth(stored ? *stored : *image, file.fileDepth);
        ASSERT_EQ(read->width, expected->width);
        ASSERT_EQ(read->height, expected->height);
        const size_t rowBytes = static_cast<size_t>(expected->width * expected->bytesPerPixel());
        for (int y = 0; y < expected->height; ++y) {
          ASSERT_EQ(std::memcmp(read->pixel(read->x1, read->y1 + y),
                                expected->pixel(expected->x1, expected->y1 + y), rowBytes),
                    0)
              << "row " << y;
        }
      }
    }
  }
}

} // namespace
