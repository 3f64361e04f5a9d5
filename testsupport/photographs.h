#pragma once
// Photographs for the tests that judge a match as a user would see it: the pictures of Debian's
// opencv-doc examples (scripts/test.sh installs the package), each decoded once per process,
// reduced by whole-pixel box averages to a test's width and given the depth asked for; and the
// mean CIE76 colour distance between two pictures of one size. Programs that include this header
// link the image file library (vantrel_image_files).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "host/tools/ImageFiles.h"
#include "image/ImageAPI.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/PixelOps.h"
#include "testsupport/host_images.h"

namespace vtest {

inline constexpr const char* kPhotographFolder = "/usr/share/doc/opencv-doc/examples/data";

// A copy of a host image with storage of its own (a copied ImageBuffer would share the pixels).
inline std::shared_ptr<standin::ImageBuffer> CopyOf(const standin::ImageBuffer& image) {
  auto copy =
      standin::ImageBuffer::Create(image.width, image.height, image.depth, image.components);
  const size_t row = size_t(image.width) * size_t(image.bytesPerPixel());
  for (int y = 0; y < image.height; ++y)
    std::memcpy(copy->pixel(0, y), image.pixel(image.x1, image.y1 + y), row);
  copy->premultiplication = image.premultiplication;
  return copy;
}

// The photograph file name in the folder above, box-averaged by the smallest whole factor that
// brings it to at most maxWidth pixels across, as an opaque RGBA image of the depth (averages
// rounded to the nearest level of an integer depth): a copy of its own for each call. Null, with
// a test failure naming the package, when the file cannot be read.
inline std::shared_ptr<standin::ImageBuffer>
Photograph(const std::string& name, int maxWidth, const std::string& depth = kOfxBitDepthFloat) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<standin::ImageBuffer>> files;
  static std::map<std::tuple<std::string, int, std::string>, std::shared_ptr<standin::ImageBuffer>>
      made;
  const std::lock_guard<std::mutex> hold(lock);
  const auto key = std::make_tuple(name, maxWidth, depth);
  if (auto found = made.find(key); found != made.end()) return CopyOf(*found->second);
  std::shared_ptr<standin::ImageBuffer>& file = files[name];
  if (!file) {
    std::string path = kPhotographFolder;
    path += '/';
    path += name;
    std::string error;
    file = vantrel_render::ReadImageFile(path, &error);
    if (!file) {
      ADD_FAILURE() << name << ": " << error
                    << " (Debian's opencv-doc holds the photographs: bash scripts/setup.sh "
                       "opencv-doc)";
      return nullptr;
    }
  }
  const int factor = std::max(1, (file->width + maxWidth - 1) / std::max(1, maxWidth));
  const int w = file->width / factor, h = file->height / factor;
  const PixelLayout layout(*file);
  const auto image = MakeImage(
      w, h,
      [&](int x, int y) {
        // Rows are counted from the bottom in both images, so whole blocks stay whole.
        Pixel sum{0, 0, 0, 1};
        for (int dy = 0; dy < factor; ++dy)
          for (int dx = 0; dx < factor; ++dx) {
            const uint8_t* p = layout.pixel(*file, x * factor + dx, y * factor + dy);
            for (int c = 0; c < 3; ++c) sum[c] += layout.get(p, c);
          }
        for (int c = 0; c < 3; ++c) sum[c] /= float(factor * factor);
        return sum;
      },
      depth);
  made[key] = image;
  return CopyOf(*image);
}

// A float RGBA library copy of a host image (values as fractions of full scale), and one in
// L*a*b*.
inline std::unique_ptr<PLImage> FloatCopy(const standin::ImageBuffer& image) {
  const int32_t type = LibraryPixelType(image.depth);
  PLImage wrap(image.data, image.width, image.height, image.rowBytes, image.channels(), type, 0);
  auto copy =
      std::make_unique<PLImage>(int64_t(image.width), int64_t(image.height), 4, kPLPixelFloat, 0);
  EXPECT_EQ(QVCopy(copy.get(), &wrap), 0);
  return copy;
}

inline std::unique_ptr<PLImage> LabCopy(const standin::ImageBuffer& image) {
  std::unique_ptr<PLImage> lab = FloatCopy(image);
  PLConvertRGBToLab(*lab, *lab);
  return lab;
}

// The lowest value of each of R, G and B (or L*, a* and b*) of a float library image.
inline std::array<float, 3> LowestValues(const PLImage& image) {
  std::array<float, 3> low{INFINITY, INFINITY, INFINITY};
  for (int64_t y = 0; y < image.height; ++y) {
    const float* p = reinterpret_cast<const float*>(image.PixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4)
      for (int c = 0; c < 3; ++c) low[c] = p[c] < low[c] ? p[c] : low[c];
  }
  return low;
}

// Per-pixel CIE76 distances between two pictures of one size: their mean, the largest, and the
// share of pixels farther apart than a bound.
struct ColourDistance {
  double mean = 0.0, largest = 0.0, shareBeyond = 0.0;
};

// The distances between two float L*a*b* library images of one size.
inline ColourDistance LabDistance(const PLImage& a, const PLImage& b, double bound = 2.0) {
  ColourDistance d;
  double sum = 0.0;
  int64_t beyond = 0;
  for (int64_t y = 0; y < a.height; ++y) {
    const float* p = reinterpret_cast<const float*>(a.PixelAddress(0, y));
    const float* q = reinterpret_cast<const float*>(b.PixelAddress(0, y));
    for (int64_t x = 0; x < a.width; ++x, p += 4, q += 4) {
      double s = 0.0;
      for (int c = 0; c < 3; ++c) s += double(p[c] - q[c]) * double(p[c] - q[c]);
      const double e = std::sqrt(s);
      sum += e;
      beyond += !(e <= bound);
      d.largest = !(e <= d.largest) ? e : d.largest;
    }
  }
  const double n = double(a.width) * double(a.height);
  d.mean = sum / n;
  d.shareBeyond = double(beyond) / n;
  return d;
}

// The distances between two host images of one size, in L*a*b* of their values as they are.
inline ColourDistance Distance(const standin::ImageBuffer& a, const standin::ImageBuffer& b,
                               double bound = 2.0) {
  return LabDistance(*LabCopy(a), *LabCopy(b), bound);
}

// A photograph premultiplied by an alpha with transparent squares and bands of partial alpha.
inline std::shared_ptr<standin::ImageBuffer> WithHoles(const standin::ImageBuffer& photo) {
  return MakeImage(
      photo.width, photo.height,
      [&](int x, int y) {
        Pixel p = PixelAt(photo, x, y);
        const float a = (x / 16 + y / 16) % 5 == 0 ? 0.0f : y % 7 < 2 ? 0.6f : 1.0f;
        return Pixel{p[0] * a, p[1] * a, p[2] * a, a};
      },
      photo.depth);
}

// The CIE76 distances between the straight colours of two premultiplied pictures.
inline ColourDistance StraightDistance(const standin::ImageBuffer& a,
                                       const standin::ImageBuffer& b) {
  auto fa = FloatCopy(a), fb = FloatCopy(b);
  EXPECT_EQ(PLUnpremultiply(fa.get()), 0);
  EXPECT_EQ(PLUnpremultiply(fb.get()), 0);
  PLConvertRGBToLab(*fa, *fa);
  PLConvertRGBToLab(*fb, *fb);
  return LabDistance(*fa, *fb);
}

// A photograph 512 pixels across (over a hundred thousand pixels: one pixel is a share of them
// below the tolerance of a histogram match's tables) at a depth, opaque or WithHoles, matched to
// itself by a method in a colour space of an effect: render(picture, method, colour space) gives
// the output at the picture's depth, null when the render failed.
struct SelfMatchRow {
  const char* photograph;
  const char* depth;
  int method, colorSpace;
  bool holes;
};
using SelfMatchRender = std::function<std::shared_ptr<standin::ImageBuffer>(
    std::shared_ptr<standin::ImageBuffer> picture, int method, int colorSpace)>;

// Every row comes back as it was: no pixel further from the picture than rounding (a level of an
// 8-bit depth moves a colour near black by up to 2) and on average nearly none.
inline void ExpectPhotographsMatchedToThemselvesComeBack(const SelfMatchRender& render,
                                                         const std::vector<SelfMatchRow>& rows) {
  for (const SelfMatchRow& row : rows) {
    SCOPED_TRACE(std::string(row.photograph) + " " + row.depth + " method " +
                 std::to_string(row.method) + " colour space " + std::to_string(row.colorSpace) +
                 (row.holes ? " with holes" : ""));
    const auto photo = Photograph(row.photograph, 512, row.depth);
    ASSERT_TRUE(photo);
    const auto picture = row.holes ? WithHoles(*photo) : photo;
    const auto output = render(picture, row.method, row.colorSpace);
    ASSERT_TRUE(output);
    const ColourDistance d = StraightDistance(*output, *picture);
    EXPECT_LE(d.largest, 2.0);
    EXPECT_LE(d.mean, 0.02);
  }
}

} // namespace vtest
