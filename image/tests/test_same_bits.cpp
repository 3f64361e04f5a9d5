// Results pinned to the bit at one, three and eight workers, for operations whose speed is
// being worked on: the mip-map build, RGB to L*a*b*, the colour channels' mean and deviation
// over the counted pixels and the colour-transfer fill. A changed hash is a changed result.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image/pixels/ColourSpaces.h"
#include "image/pyramids/MipMap.h"
#include "image/pyramids/TransferFill.h"
#include "image/statistics/ColourStatistics.h"
#include "testsupport/guards.h"
#include "testsupport/same_bits.h"

namespace {

struct MipCase {
  int32_t type, channels;
  int64_t w, h;
  uint8_t share, minimum3;
  int32_t minimumSize;
  uint64_t hash;        // every level, in order
  int32_t bottomUp = 0; // the picture bottom-up, with padded rows
};

TEST(MipMapSameBits, EveryLevel) {
  const MipCase cases[] = {
      {kPLPixel8, 4, 517, 301, 1, 0, 2, 0x3a52e0dc83fcc311ull},
      {kPLPixelFloat, 4, 517, 301, 1, 0, 2, 0x7c3b8964e07a1b20ull},
      {kPLPixel16, 3, 260, 199, 0, 0, 1, 0x12e43e0762e68cc7ull},
      // The same logical picture bottom-up with padded rows gives the same levels.
      {kPLPixel8, 4, 517, 301, 1, 0, 2, 0x3a52e0dc83fcc311ull, 1},
      {kPLPixelFloat, 4, 517, 301, 0, 0, 2, 0x7c3b8964e07a1b20ull, 1},
      {kPLPixelFloat, 4, 333, 180, 1, 1, 3, 0x3a4620693d7d4ae5ull},
  };
  for (const MipCase& c : cases) {
    auto picture = vtest::TexturedPicture(c.w, c.h, c.type, 31u, 0.0, 0.0, c.channels);
    vtest::ImagePtr image = std::move(picture);
    std::vector<uint8_t> padded;
    std::unique_ptr<PLImage> view;
    if (c.bottomUp) {
      const int32_t rowBytes =
          static_cast<int32_t>(c.w * c.channels * kPLBytesPerChannel[c.type] + 24);
      padded.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(c.h), 0xab);
      view = std::make_unique<PLImage>(padded.data(), c.w, c.h, rowBytes, c.channels, c.type, 1);
      vtest::CopyLogical(*view, *image);
    }
    PLImage* source = c.bottomUp ? view.get() : image.get();
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      PLMipMap mip(source, 1, c.share, c.minimum3, c.minimumSize);
      vtest::Fnv64 h;
      h.Value(mip.levelCount);
      h.Value(mip.sampledLevels);
      for (int32_t i = 0; i < mip.levelCount; ++i) h.Image(*mip.levels[i]);
      EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(c.hash))
          << "type " << c.type << " " << c.w << "x" << c.h << " threads " << threads;
    }
  }
}

TEST(LabSameBits, RGBToLab) {
  const std::pair<int32_t, uint64_t> cases[] = {{kPLPixel8, 0x78fea99fea8294b2ull},
                                                {kPLPixel16, 0x1c49c3b0d26b0f4dull},
                                                {kPLPixelFloat, 0xe9c08415ce2b8b2eull}};
  for (const auto& [type, hash] : cases) {
    auto source = vtest::TexturedPicture(389, 211, type, 41u);
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      auto lab = vtest::NewImage(389, 211, 4, kPLPixelFloat);
      PLConvertRGBToLab(*source, *lab);
      vtest::Fnv64 h;
      h.Image(*lab);
      EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(hash)) << "type " << type << " threads " << threads;
    }
  }
}

TEST(ColourStatisticsSameBits, MaskedMeanAndDeviation) {
  // Alpha from the generator, so that about half the pixels count at 0.5.
  auto image = vtest::TexturedPicture(641, 377, kPLPixelFloat, 51u);
  vtest::Rand15 r(52u);
  for (int64_t y = 0; y < image->height; ++y)
    for (int64_t x = 0; x < image->width; ++x) vtest::Set(*image, x, y, 3, r.Unit());
  for (int32_t threads : vtest::kSameBitsThreads) {
    vtest::Processors guard(threads);
    float means[3], deviations[3];
    PLChannelMeanAndDeviation(image.get(), 0.5f, means, deviations);
    vtest::Fnv64 h;
    h.Add(means, sizeof means);
    h.Add(deviations, sizeof deviations);
    EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0xe88d36cf2a16779cull)) << "threads " << threads;
  }
}

// The colour-transfer fill on levels wide and tall enough for the relaxation's own cuts (the
// default band grain and strip width: several bands, a level 0 of three strips): a dense mask of
// mismatched areas as the stereo match makes them, with holes of kept pixels, and a sparse one of
// scattered patches. Passes of 16 steps and a shorter last one.
TEST(ColorTransferFillSameBits, DenseAndSparseMasks) {
  const int64_t w = 1600, h = 150;
  const struct {
    bool dense;
    uint64_t hash;
  } cases[] = {{true, 0x640b5421597450adull}, {false, 0x4ae7c99550526a50ull}};
  for (const auto& c : cases) {
    auto guide = vtest::TexturedPicture(w, h, kPLPixelFloat, 61u);
    auto mask = vtest::NewImage(w, h, 1, kPLPixel8);
    vtest::Rand15 r(62u);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const int64_t u = x % 97, v = y % 53;
        const bool patch = u * u + v * v < (c.dense ? 1600 : 180);
        const uint32_t noise = r.Next() % 256;
        vtest::At<uint8_t>(*mask, x, y, 0) =
            static_cast<uint8_t>(c.dense != patch ? (noise > 20 ? 255 : noise) : noise / 2);
      }
    for (int32_t threads : vtest::kSameBitsThreads) {
      vtest::Processors guard(threads);
      auto target = vtest::TexturedPicture(w, h, kPLPixelFloat, 63u, 3.0, 1.0);
      PLColorTransferFill(target.get(), guide.get(), mask.get(), nullptr, 0, 1, 24);
      vtest::Fnv64 f;
      f.Image(*target);
      EXPECT_EQ(vtest::Hex(f.h), vtest::Hex(c.hash))
          << (c.dense ? "dense" : "sparse") << " threads " << threads;
    }
  }
}

} // namespace
