// Mip-map pyramids: level sizes, sharing, construction from the filters, failures, trilinear
// sampling against a bilinear reference, and the OpenCL level list.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/OpenCL/PLCLImage.h"
#include "image/core/SimdLevel.h"
#include "image/filtering/BinomialRows.h"
#include "image/filtering/ConvolutionInternal.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"
#include "image/pyramids/MipMap.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/opencl_fakes.h"
#include "testsupport/random.h"

namespace {
using namespace vtest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MipMap, LevelSizes) {
  // clang-format off
  struct Case {
    int64_t w, h;
    int32_t m;
    uint8_t force3;
    std::vector<std::pair<int64_t, int64_t>> sizes;
  } cases[] = {
      {1920, 1080, 2, 0, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33},
                          {30, 16}, {15, 8}, {7, 4}, {3, 2}}},
      {1920, 1080, 3, 0, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33},
                          {30, 16}, {15, 8}, {7, 4}}},
      {640, 480, 2, 0, {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7},
                        {5, 3}}},
      {6, 6, 3, 0, {{6, 6}, {3, 3}}},
      {6, 6, 1, 1, {{6, 6}, {3, 3}}}, // forceMinimum3 overrides the minimum
      {5, 5, 3, 0, {{5, 5}}},
      {2, 2, 3, 0, {{2, 2}}},
      {9, 1, 1, 0, {{9, 1}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " m" << int(c.m));
    auto img = NewImage(c.w, c.h, 1, kPLPixel8);
    PLMipMap mip(img.get(), 1, 1, c.force3, c.m);
    ASSERT_EQ(mip.status, 0);
    ASSERT_EQ(mip.levelCount, static_cast<int32_t>(c.sizes.size()));
    EXPECT_EQ(PLMipMap::CountLevels(c.w, c.h, c.force3 ? 3 : c.m), mip.levelCount);
    int64_t pixels = 0;
    for (int32_t i = 0; i < mip.levelCount; ++i) {
      EXPECT_EQ(mip.levels[i]->width, c.sizes[i].first);
      EXPECT_EQ(mip.levels[i]->height, c.sizes[i].second);
      EXPECT_EQ(mip.levels[i]->channels, 1);
      EXPECT_EQ(mip.levels[i]->pixelType, kPLPixel8);
      pixels += mip.levels[i]->width * mip.levels[i]->height;
    }
    const int32_t m = c.force3 ? 3 : c.m;
    EXPECT_EQ(mip.width, std::max<int64_t>(c.w, m));
    EXPECT_EQ(mip.height, std::max<int64_t>(c.h, m));
    EXPECT_EQ(mip.lastColumn, mip.width - 1);
    EXPECT_EQ(mip.lastRow, mip.height - 1);
    // The pixel count of every level of a full-HD pyramid of minimum 3 (the colour-transfer
    // fill's progress total).
    if (c.w == 1920 && c.m == 3) {
      EXPECT_EQ(pixels, 2764648);
    }
  }
}

TEST(MipMap, LevelZeroSharedOrOwned) {
  auto img = RandomImage(8, 6, 3, kPLPixel16, 1, 0, 1, 1);
  const Picture before = Read(*img);
  {
    auto* mip = new PLMipMap(img.get(), 0, 1, 0, 2);
    EXPECT_EQ(mip->levels[0], img.get());
    EXPECT_EQ(mip->ownsLevel0, 0);
    delete mip; // the caller's image stays alive and untouched
  }
  EXPECT_EQ(Read(*img), before);

  auto img2 = RandomImage(8, 6, 3, kPLPixel16, 2, 0, 1, 1);
  PLMipMap owned(img2.get(), 0, 0, 0, 2);
  EXPECT_NE(owned.levels[0], img2.get());
  EXPECT_EQ(owned.ownsLevel0, 1);
  EXPECT_EQ(owned.levels[0]->bottomUp, 0);
  EXPECT_EQ(Read(*owned.levels[0]), Read(*img2));

  // Smaller than the minimum: an owned copy at the input's own size even when sharing is asked.
  auto tiny = RandomImage(2, 5, 1, kPLPixelFloat, 3);
  PLMipMap small(tiny.get(), 0, 1, 0, 3);
  EXPECT_NE(small.levels[0], tiny.get());
  EXPECT_EQ(small.ownsLevel0, 1);
  EXPECT_EQ(small.levels[0]->width, 2);
  EXPECT_EQ(small.width, 3);
  EXPECT_EQ(Read(*small.levels[0]), Read(*tiny));
}

// Each level is the previous one low-passed (binomial, or a radius-7 blur with forceMinimum3)
// and resampled corner to corner.
TEST(MipMap, LevelsComeFromTheFilterAndResample) {
  for (uint8_t force3 : {0, 1}) {
    for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
      auto img = RandomImage(29, 23, 4, type, 4, -0.5f, 1.5f);
      PLMipMap mip(img.get(), 1, 1, force3, 2);
      ASSERT_EQ(mip.levelCount, force3 ? 3 : 4);
      for (int32_t i = 1; i < mip.levelCount; ++i) {
        PLImage* prev = mip.levels[i - 1];
        auto temp = NewImage(prev->width, prev->height, 4, type);
        temp->RectCopy(0, 0, prev, 0, 0, prev->width, prev->height);
        if (force3)
          PLBlur(temp.get(), 7.0f, 0);
        else
          PLSubSampleFilter(temp.get(), 3);
        auto expected = NewImage(mip.levels[i]->width, mip.levels[i]->height, 4, type);
        PLReSampleAndScale(expected.get(), temp.get(), 3);
        EXPECT_EQ(Read(*mip.levels[i]), Read(*expected)) << "level " << i;
      }
    }
  }
}

// The pyramid the plain way: each level copied into a top-down image, low-passed in place and
// resampled. Construction must give these bits for every type, channel count, odd and even
// sides and every layout of the input (padded rows, bottom-up, shared or owned level 0).
TEST(MipMap, LevelsMatchThePlainPyramidInEveryLayout) {
  struct Size {
    int64_t w, h;
  };
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t channels = 1; channels <= 4; ++channels)
      for (Size size : {Size{37, 21}, Size{64, 9}, Size{11, 50}})
        for (const Layout& layout : kLayouts)
          for (uint8_t share : {0, 1}) {
            const Picture picture = MakePicture(size.w, size.h, channels, type, 7u + channels);
            PaddedImage input = Wrap(picture, layout);
            PLMipMap mip(input.get(), 1, share, 0, 2);
            SCOPED_TRACE(testing::Message()
                         << "type " << type << " channels " << channels << " size " << size.w << "x"
                         << size.h << " bottomUp " << layout.bottomUp << " padding "
                         << layout.padding << " share " << int(share));
            EXPECT_TRUE(Unchanged(*input, picture));
            EXPECT_TRUE(input.PaddingIntact());
            auto previous = NewImage(size.w, size.h, channels, type);
            SetBytes(*previous, picture.bytes);
            for (int32_t i = 1; i < mip.levelCount; ++i) {
              PLSubSampleFilter(previous.get(), kPLEdgeBounded);
              auto expected = NewImage(mip.levels[i]->width, mip.levels[i]->height, channels, type);
              PLReSampleAndScale(expected.get(), previous.get(), kPLEdgeBounded);
              ASSERT_EQ(Read(*mip.levels[i]), Read(*expected)) << "level " << i;
              previous = std::move(expected);
            }
          }
}

// The levels are streamed a band of columns at a time through each worker's own ring: at every
// instruction-set level and worker count they are the bits of the plain pyramid filtered at that
// level, on sides too short for the kernel's interior (renormalised at both ends at once), long
// thin levels (rows long enough to be made in several bands, for every channel count), wide and
// tall levels (several bands, each down many rows of the ring), and
// float values at the edges of the range (NaNs of both signs and with a payload, infinities
// beside them, signed zeros): where two NaNs meet, both roads pass on the same one at every
// level and in every build, and the plain pyramid of every level has the baseline's bits.
TEST(MipMap, StreamedLevelsMatchThePlainPyramidAtEveryKernelLevel) {
  struct Size {
    int64_t w, h;
  };
  const float edgeValues[] = {kNaN,
                              std::numeric_limits<float>::infinity(),
                              -kNaN,
                              -std::numeric_limits<float>::infinity(),
                              std::bit_cast<float>(0xffc05678u),
                              -0.0f,
                              0.0f,
                              3.0e38f};
  constexpr int64_t kEdgeValues = sizeof(edgeValues) / sizeof(edgeValues[0]);
  uint32_t seed = 40;
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat})
    for (int32_t channels : {1, 3, 4})
      for (Size size : {Size{2, 2}, Size{5, 3}, Size{3, 7}, Size{131, 6}, Size{7, 130},
                        Size{37, 21}, Size{1037, 7}, Size{611, 45}}) {
        auto input = RandomImage(size.w, size.h, channels, type, ++seed, -1.0f, 2.0f);
        if (type == kPLPixelFloat) // edge values at the corners, the edges and inside
          for (int64_t i = 0; i < size.w * size.h; i += 1 + static_cast<int64_t>(seed % 5))
            At<float>(*input, i % size.w, i / size.w, static_cast<int32_t>(i % channels)) =
                edgeValues[(i + seed) % kEdgeValues];
        std::vector<Picture> baseline;
        for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level) {
          const PLScopedKernelLevel held(PLKernelFamily::Convolution, level);
          std::vector<Picture> want;
          {
            PLMipMap shape(input.get(), 1, 1, 0, 1);
            auto previous = NewImage(size.w, size.h, channels, type);
            previous->RectCopy(0, 0, input.get(), 0, 0, size.w, size.h);
            for (int32_t i = 1; i < shape.levelCount; ++i) {
              PLSubSampleFilter(previous.get(), kPLEdgeBounded);
              auto next = NewImage(shape.levels[i]->width, shape.levels[i]->height, channels, type);
              PLReSampleAndScale(next.get(), previous.get(), kPLEdgeBounded);
              want.push_back(Read(*next));
              previous = std::move(next);
            }
          }
          if (level == kPLSimdBaseline) baseline = want;
          EXPECT_TRUE(want == baseline) << "type " << type << " channels " << channels << " size "
                                        << size.w << "x" << size.h << " level " << level;
          for (int32_t threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << "type " << type << " channels " << channels << " size " << size.w << "x"
                         << size.h << " level " << level << " threads " << threads);
            Processors processors(threads);
            PLMipMap mip(input.get(), 1, 1, 0, 1);
            ASSERT_EQ(static_cast<size_t>(mip.levelCount), want.size() + 1);
            for (int32_t i = 1; i < mip.levelCount; ++i)
              EXPECT_EQ(Read(*mip.levels[i]), want[static_cast<size_t>(i - 1)]) << "level " << i;
          }
        }
      }
}

// Two neighbouring filtered rows made together read the six ring rows once; they keep the bits
// the column pass gives each row alone, which NaN of either sign meeting NaN, infinities and
// signed zeros on every lane would show, at every kernel level, every channel count and stretches
// that start and end anywhere in a row.
TEST(MipMap, ColumnPairsMatchSingleColumnsOnNonFiniteValues) {
  const float values[] = {kNaN,
                          -kNaN,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          -0.0f,
                          0.0f,
                          1.5f,
                          -2.25f};
  constexpr int64_t W = 157, H = 13;
  for (int32_t channels = 1; channels <= 4; ++channels) {
    auto input = NewImage(W, H, channels, kPLPixelFloat);
    Rand15 random(70u + static_cast<uint32_t>(channels));
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        for (int32_t c = 0; c < channels; ++c)
          At<float>(*input, x, y, c) = values[random.Next() % 8];
    auto source = [&](int64_t r, float*) { return input->RawPixelAddress(0, r); };
    for (int32_t level = kPLSimdBaseline; level <= PLSupportedSimdLevel(); ++level) {
      const PLScopedKernelLevel held(PLKernelFamily::Convolution, level);
      const plconv::BinomialStream stream(W, H, channels, kPLPixelFloat, 4 * channels);
      std::vector<uint8_t> memory(stream.WorkerBytes());
      plconv::BinomialRing ring(stream, memory.data());
      const size_t bytes = static_cast<size_t>(W * channels) * sizeof(float);
      std::vector<uint8_t> top(bytes), bottom(bytes), wantTop(bytes), wantBottom(bytes);
      struct Stretch {
        int64_t s0, count;
      };
      for (int64_t y = 0; y + 1 < H; ++y) {
        ring.Prepare(y, source);
        for (Stretch s : {Stretch{0, W}, Stretch{1, W - 1}, Stretch{3, 101}, Stretch{17, 5},
                          Stretch{W - 1, 1}}) {
          SCOPED_TRACE(testing::Message() << "channels " << channels << " level " << level
                                          << " row " << y << " from " << s.s0);
          ring.ColumnPair(y, s.s0, s.count, top.data(), bottom.data());
          ring.Columns(y, s.s0, s.count, wantTop.data());
          ring.Columns(y + 1, s.s0, s.count, wantBottom.data());
          const size_t n = static_cast<size_t>(s.count * channels) * sizeof(float);
          EXPECT_EQ(0, std::memcmp(top.data(), wantTop.data(), n));
          EXPECT_EQ(0, std::memcmp(bottom.data(), wantBottom.data(), n));
        }
      }
    }
  }
}

// The memory of the levels a pyramid makes is kept for the next pyramid of the same shape: it
// rewrites every pixel (the bits of a pyramid in fresh memory), pyramids alive at once each have
// their own, the last three sets are kept whatever the shapes (no growth from call to call), and
// the release, or a change of the allocator, gives all of it back.
TEST(MipMap, LevelMemoryIsKeptForTheNextPyramidOfTheSameShape) {
  QVMemReleaseKept();
  ASSERT_EQ(PLMipMapKeptBytes(), 0u);
  auto madeBytes = [](const PLMipMap& mip) {
    uint64_t bytes = 0;
    for (int32_t i = 1; i < mip.levelCount; ++i)
      bytes += static_cast<uint64_t>(mip.levels[i]->height) * mip.levels[i]->rowBytes;
    return bytes;
  };
  auto levelsOf = [](const PLMipMap& mip) {
    std::vector<Picture> levels;
    for (int32_t i = 1; i < mip.levelCount; ++i) levels.push_back(Read(*mip.levels[i]));
    return levels;
  };
  auto a = RandomImage(61, 37, 4, kPLPixelFloat, 11, -1.0f, 2.0f);
  auto b = RandomImage(61, 37, 4, kPLPixelFloat, 12, -1.0f, 2.0f);
  std::vector<Picture> wantA;
  uint64_t bytes = 0;
  const void* first = nullptr;
  {
    PLMipMap mip(a.get(), 1, 1, 0, 2);
    wantA = levelsOf(mip);
    bytes = madeBytes(mip);
    first = mip.levels[1]->pixels;
  }
  EXPECT_EQ(PLMipMapKeptBytes(), bytes);
  {
    PLMipMap kept(b.get(), 1, 1, 0, 2);
    EXPECT_EQ(kept.levels[1]->pixels, first);
    EXPECT_EQ(PLMipMapKeptBytes(), 0u);
    PLMipMap freshA(a.get(), 1, 1, 0, 2), freshB(b.get(), 1, 1, 0, 2);
    EXPECT_NE(freshA.levels[1]->pixels, first);
    EXPECT_EQ(levelsOf(freshA), wantA);
    EXPECT_EQ(levelsOf(kept), levelsOf(freshB));
  }
  EXPECT_EQ(PLMipMapKeptBytes(), 3 * bytes);
  {
    PLMipMap again(a.get(), 1, 1, 0, 2);
    EXPECT_EQ(levelsOf(again), wantA);
    EXPECT_EQ(PLMipMapKeptBytes(), 2 * bytes);
  }

  struct Shape {
    int64_t w, h;
    int32_t channels, type;
  } shapes[] = {{40, 30, 1, kPLPixel8},
                {33, 17, 3, kPLPixel16},
                {61, 37, 2, kPLPixelFloat},
                {90, 12, 4, kPLPixel8}};
  for (int round = 0; round < 2; ++round) {
    std::vector<uint64_t> made;
    for (const Shape& s : shapes) {
      auto img = RandomImage(s.w, s.h, s.channels, s.type, 20u + s.channels);
      PLMipMap mip(img.get(), 1, 1, 0, 2);
      made.push_back(madeBytes(mip));
    }
    EXPECT_EQ(PLMipMapKeptBytes(), made[1] + made[2] + made[3]) << "round " << round;
  }
  QVMemReleaseKept();
  EXPECT_EQ(PLMipMapKeptBytes(), 0u);

  // Pyramids that make no level, and failed ones, keep nothing; a new allocator releases it all.
  {
    auto small = RandomImage(3, 3, 1, kPLPixel8, 5);
    PLMipMap one(small.get(), 1, 1, 0, 2);
    PLMipMap refused(small.get(), 0, 1, 0, 0);
  }
  EXPECT_EQ(PLMipMapKeptBytes(), 0u);
  { PLMipMap mip(a.get(), 1, 1, 0, 2); }
  EXPECT_EQ(PLMipMapKeptBytes(), bytes);
  QVMemSetHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(PLMipMapKeptBytes(), 0u);
}

TEST(MipMap, FailedConstructions) {
  auto img = NewImage(4, 4, 1, kPLPixel8);
  auto half = NewImage(4, 4, 4, kPLPixelHalf);
  auto empty = NewImage(0, 4, 1, kPLPixel8);
  struct Case {
    PLImage* image;
    int32_t minimum;
  } cases[] = {{nullptr, 2}, {img.get(), 0}, {img.get(), -3}, {half.get(), 2}, {empty.get(), 2}};
  for (const Case& c : cases) {
    PLMipMap quiet(c.image, 0, 1, 0, c.minimum);
    EXPECT_EQ(quiet.status, kPLErrInvalid);
    EXPECT_EQ(quiet.levels, nullptr);
    EXPECT_EQ(Code([&] { quiet.ThrowIfFailed(); }), kPLErrInvalid);
    EXPECT_EQ(Code([&] { PLMipMap loud(c.image, 1, 1, 0, c.minimum); }), kPLErrInvalid);
  }
  // An allocation failure part-way through (the pixels of level 2, 15 x 11 RGBA floats): what
  // was built is released and the code kept.
  auto big = NewImage(60, 44, 4, kPLPixelFloat);
  QVMemSetHooks(
      nullptr,
      [](void*, uint32_t size) -> void* {
        return size == 15 * 11 * 16 ? nullptr : std::malloc(size);
      },
      [](void*, void* p) { std::free(p); });
  PLMipMap failed(big.get(), 0, 1, 0, 2);
  int32_t thrown = Code([&] { PLMipMap loud(big.get(), 1, 1, 0, 2); });
  QVMemSetHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(failed.status, kPLErrMemory);
  EXPECT_EQ(failed.levels, nullptr);
  EXPECT_EQ(thrown, kPLErrMemory);
  PLMipMap fine(big.get(), 1, 1, 0, 2);
  EXPECT_EQ(fine.status, 0);
  PLMipMap copy(fine, 1, 0), upper(fine, 1, 1);
  for (int32_t i = 0; i < fine.levelCount; ++i) {
    EXPECT_EQ(Read(*copy.levels[i]), Read(*fine.levels[i]));
    EXPECT_EQ(upper.levels[i]->width, fine.levels[i]->width);
    if (i > 0) {
      EXPECT_EQ(Read(*upper.levels[i]), Read(*fine.levels[i]));
    }
  }
  // A scratch block shared by several constructions gives the same levels.
  PLMipMapScratch scratch;
  auto smaller = RandomImage(30, 20, 4, kPLPixelFloat, 9);
  PLMipMap a(big.get(), 1, 1, 0, 2, &scratch), b(smaller.get(), 1, 1, 0, 2, &scratch);
  PLMipMap c(smaller.get(), 1, 1, 0, 2);
  EXPECT_EQ(Read(*a.levels[2]), Read(*fine.levels[2]));
  EXPECT_EQ(Read(*b.levels[2]), Read(*c.levels[2]));
  EXPECT_EQ(Code([&] { PLMipMap fromFailed(failed, 1, 0); }), kPLErrMemory);
}

// Pyramids built together are those built alone, whatever their pixel types, channel counts and
// level counts and however many workers share their rows; an image refused among them fails the
// build with its code and leaves what was made for the caller.
TEST(MipMap, PyramidsBuiltTogetherAreThoseBuiltAlone) {
  auto rgba = RandomImage(300, 70, 4, kPLPixelFloat, 21);
  auto mask = RandomImage(300, 70, 1, kPLPixel8, 22);
  auto deep = RandomImage(41, 140, 3, kPLPixel16, 23); // more levels than the others
  PLImage* images[3] = {rgba.get(), mask.get(), deep.get()};
  for (int32_t threads : {1, 3, 8}) {
    Processors guard(threads);
    PLMipMap* together[3];
    PLMipMap::BuildTogether(images, 3, 3, together);
    for (int32_t p = 0; p < 3; ++p) {
      std::unique_ptr<PLMipMap> built(together[p]);
      PLMipMap alone(images[p], 1, 1, 0, 3);
      ASSERT_EQ(built->status, 0);
      ASSERT_EQ(built->levelCount, alone.levelCount);
      EXPECT_EQ(built->sampledLevels, alone.sampledLevels);
      EXPECT_EQ(built->levels[0], images[p]);
      for (int32_t i = 1; i < alone.levelCount; ++i)
        EXPECT_EQ(Read(*built->levels[i]), Read(*alone.levels[i]))
            << "threads " << threads << " pyramid " << p << " level " << i;
    }
  }
  auto half = NewImage(8, 8, 4, kPLPixelHalf);
  PLImage* refused[2] = {rgba.get(), half.get()};
  PLMipMap* made[2];
  EXPECT_EQ(Code([&] { PLMipMap::BuildTogether(refused, 2, 3, made); }), kPLErrInvalid);
  for (PLMipMap* m : made) {
    EXPECT_EQ(m->status, kPLErrInvalid);
    EXPECT_EQ(m->levels, nullptr);
    delete m;
  }
}

// ---- sampling ------------------------------------------------------------------------------------

// The bilinear blend at (x, y) written out, corner index at the last column/row.
float Bilinear(const PLImage& img, float x, float y, int32_t c) {
  auto value = [&](int64_t i, int64_t j) -> float {
    if (img.pixelType == kPLPixel8) return At<uint8_t>(img, i, j, c);
    if (img.pixelType == kPLPixel16) return At<uint16_t>(img, i, j, c);
    return At<float>(img, i, j, c);
  };
  auto axis = [](float p, int64_t n, int64_t* i, float* f) {
    if (!(p >= 0.0f)) p = 0.0f;
    if (p >= static_cast<float>(n - 1)) {
      *i = n - 2;
      *f = 1.0f;
    } else {
      *i = static_cast<int64_t>(p);
      *f = p - static_cast<float>(*i);
    }
  };
  int64_t i, j;
  float fx, fy;
  axis(x, img.width, &i, &fx);
  axis(y, img.height, &j, &fy);
  float top = value(i, j) + (value(i + 1, j) - value(i, j)) * fx;
  float bottom = value(i, j + 1) + (value(i + 1, j + 1) - value(i, j + 1)) * fx;
  return top + (bottom - top) * fy;
}

float Reference(const PLMipMap& mip, float lod, float u, float v, int32_t c) {
  auto level = [&](int32_t j) {
    const PLImage& l = *mip.levels[j];
    return Bilinear(l, u * static_cast<float>(l.width - 1), v * static_cast<float>(l.height - 1),
                    c);
  };
  if (!(lod > 0.0f) || std::isnan(u) || std::isnan(v)) return level(0);
  if (lod >= static_cast<float>(mip.levelCount - 1)) return level(mip.levelCount - 1);
  int32_t k = static_cast<int32_t>(lod);
  float f = lod - static_cast<float>(k);
  float a = level(k), b = level(k + 1);
  return a + f * (b - a);
}

template <class T> using Sampler = void (*)(T*, const PLMipMap*, float, float, float);

template <class T> void CheckSamplers(int32_t type, const Sampler<T> (&members)[4]) {
  for (int32_t c = 1; c <= 4; ++c) {
    auto img =
        RandomImage(37, 21, c, type, 10 + c, -0.2f, 1.2f, c % 2); // level 0 shared, some bottom-up
    PLMipMap mip(img.get(), 1, 1, 0, 2);
    ASSERT_EQ(mip.levelCount, 4);
    const float lods[] = {-1.0f, 0.0f, 0.3f, 1.0f, 1.25f, 2.999f, 3.0f, 7.5f, kNaN};
    const float uvs[][2] = {{0, 0},          {1, 1},        {0.37f, 0.81f},
                            {0.999f, 0.02f}, {-0.5f, 2.0f}, {kNaN, 0.5f}};
    for (float lod : lods)
      for (const auto& uv : uvs) {
        T out[4] = {};
        members[c - 1](out, &mip, lod, uv[0], uv[1]);
        for (int32_t k = 0; k < c; ++k) {
          float r = Reference(mip, lod, uv[0], uv[1], k);
          float expected = std::is_same_v<T, float> ? r : std::trunc(r + 0.5f);
          ASSERT_EQ(static_cast<float>(out[k]), expected)
              << "channels " << c << " lod " << lod << " uv " << uv[0] << "," << uv[1];
        }
      }
    // (1, 1) reads the last pixel of every level: exactly for integers; floats pass through
    // a + (b - a) × 1, which may round by an ulp.
    for (int32_t j = 0; j < mip.levelCount; ++j) {
      T out[4] = {};
      members[c - 1](out, &mip, static_cast<float>(j), 1.0f, 1.0f);
      const PLImage& l = *mip.levels[j];
      for (int32_t k = 0; k < c; ++k) {
        if constexpr (std::is_same_v<T, float>)
          EXPECT_FLOAT_EQ(out[k], At<T>(l, l.width - 1, l.height - 1, k));
        else
          EXPECT_EQ(out[k], At<T>(l, l.width - 1, l.height - 1, k));
      }
    }
  }
}

TEST(MipMapSampling, TrilinearAgainstBilinearReference) {
  CheckSamplers<uint8_t>(kPLPixel8, {SampleMipMapPixel_U8_1ch, SampleMipMapPixel_U8_2ch,
                                     SampleMipMapPixel_U8_3ch, SampleMipMapPixel_U8_4ch});
  CheckSamplers<uint16_t>(kPLPixel16, {SampleMipMapPixel_U16_1ch, SampleMipMapPixel_U16_2ch,
                                       SampleMipMapPixel_U16_3ch, SampleMipMapPixel_U16_4ch});
  CheckSamplers<float>(kPLPixelFloat, {SampleMipMapPixel_F32_1ch, SampleMipMapPixel_F32_2ch,
                                       SampleMipMapPixel_F32_3ch, SampleMipMapPixel_F32_4ch});
}

TEST(MipMapSampling, RoundingAndSmallPyramids) {
  // 127.5 rounds to 128.
  auto img = NewImage(2, 2, 1, kPLPixel8);
  Set<uint8_t>(*img, 0, 0, {127});
  Set<uint8_t>(*img, 1, 0, {128});
  PLMipMap mip(img.get(), 1, 1, 0, 2);
  uint8_t out = 0;
  SampleMipMapPixel_U8_1ch(&out, &mip, 0.0f, 0.5f, 0.0f);
  EXPECT_EQ(out, 128);
  // A single level: every level of detail reads level 0.
  auto five = RandomImage(5, 5, 1, kPLPixelFloat, 5);
  PLMipMap one(five.get(), 1, 1, 0, 3);
  ASSERT_EQ(one.levelCount, 1);
  for (float lod : {-2.0f, 0.0f, 0.5f, 3.0f}) {
    float v = -1;
    SampleMipMapPixel_F32_1ch(&v, &one, lod, 0.25f, 0.75f);
    EXPECT_EQ(v, Bilinear(*five, 1.0f, 3.0f, 0));
  }
  // Levels under 2 pixels are never sampled: minimum 1 gives 9x1 ... but sampling stays on the
  // levels of at least 2 x 2.
  auto strip = RandomImage(16, 4, 1, kPLPixelFloat, 6);
  PLMipMap thin(strip.get(), 1, 1, 0, 1);
  ASSERT_EQ(thin.levelCount, 3); // 16x4, 8x2, 4x1
  EXPECT_EQ(thin.sampledLevels, 2);
  float deep = 0, second = 1;
  SampleMipMapPixel_F32_1ch(&deep, &thin, 2.0f, 0.3f, 0.6f);
  SampleMipMapPixel_F32_1ch(&second, &thin, 1.0f, 0.3f, 0.6f);
  EXPECT_EQ(deep, second);
}

// ---- OpenCL level list ----------------------------------------------------------------------------

TEST(MipMap, OpenCLLevelList) {
  auto img = RandomImage(12, 12, 4, kPLPixelFloat, 7);
  PLMipMap mip(img.get(), 1, 1, 0, 2);
  ASSERT_EQ(mip.levelCount, 3);
  cl_mem levels[12] = {};
  int32_t count = 0;
  PLMipMap::getCLLevels(nullptr, levels, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Code([&] { PLMipMap::getCLLevels(&mip, levels, &count); }), kPLErrGPUMemory);
  {
    fake::Device device;
    PLMipMap::getCLLevels(&mip, levels, &count);
    EXPECT_EQ(count, 12);
    for (int32_t i = 0; i < 12; ++i) {
      int32_t level = i < 3 ? i : 2;
      EXPECT_EQ(levels[i], mip.levels[level]->clImage->image) << i;
    }
    EXPECT_NE(levels[0], levels[1]);
    for (int32_t i = 0; i < 3; ++i) mip.levels[i]->MoveToCPU(false);
  }
}

} // namespace
