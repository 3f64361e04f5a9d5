// The hot operations of the colour effects give the same bits as the code they were measured
// against: premultiplication both ways, depth conversions, the colour matrix with and without
// tone, the statistics the transfers measure, and every transfer method in every colour space.
// Each case hashes its results on frames with and without alpha, on one worker and on eight;
// the hashes were taken before any of these paths was made faster, so a faster path that moves
// one bit fails here. Set VANTREL_PRINT_SAME_BITS=1 to print the hashes a build gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "colour/ColourCorrection.h"
#include "colour/ColourTransferEntry.h"
#include "image/ImageAPI.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/ColourStatsRows.h"
#include "image/statistics/GlobalTransfer.h"
#include "testsupport/counted_reference.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"
#include "testsupport/same_bits.h"

using namespace vtest;

namespace colour_same_bits_tests {

constexpr int64_t kWidth = 203, kHeight = 67; // odd sizes: every vector loop meets its tail

struct Hash : Fnv64 {
  using Fnv64::Add;
  void Add(const PLImage& img) {
    const std::vector<uint8_t> b = Bytes(img);
    Add(b.data(), b.size());
  }
  void Add(float v) { Value(v); }
  void Add(const float* v, size_t n) { Add(static_cast<const void*>(v), n * sizeof(float)); }
};

// Alpha of a frame: opaque everywhere, or every level (0 and full among them).
enum class AlphaKind { kOpaque, kMixed };

// Colour over the type's range; float colour from 8-bit levels (what the effects convert), from
// the 15-bit generator, or over many binades (tiny values beside large ones, some negative).
enum class FloatKind { kLevels, kNoise, kWide };

ImagePtr Frame(int32_t type, AlphaKind alpha, uint32_t seed, FloatKind fk = FloatKind::kLevels) {
  ImagePtr img = NewImage(kWidth, kHeight, 4, type);
  Rand15 r(Spread(seed));
  const float full = type == kPLPixel8 ? 255.0f : type == kPLPixel16 ? 65535.0f : 1.0f;
  for (int64_t y = 0; y < kHeight; ++y)
    for (int64_t x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        float v;
        if (type == kPLPixel8)
          v = static_cast<float>(r.Next() & 255);
        else if (type == kPLPixel16)
          v = static_cast<float>((r.Next() * 2 + (r.Next() & 1)) & 0xFFFF);
        else if (fk == FloatKind::kLevels)
          v = static_cast<float>(r.Next() & 255) / 255.0f;
        else if (fk == FloatKind::kNoise)
          v = r.Unit();
        else
          v = (r.Unit() * 1.3f - 0.1f) * std::ldexp(1.0f, -(r.Next() % 18));
        Set(*img, x, y, c, v);
      }
      float a = full;
      if (alpha == AlphaKind::kMixed) {
        const int32_t k = r.Next() % 6;
        a = k == 0 ? 0.0f : k == 1 ? full : std::floor(r.Unit() * full);
        if (type == kPLPixelFloat) a = k == 0 ? 0.0f : k == 1 ? 1.0f : r.Unit();
      }
      Set(*img, x, y, 3, a);
    }
  return img;
}

// A premultiplied frame: colour at most alpha, as a host delivers premultiplied pixels.
ImagePtr PremultipliedFrame(int32_t type, AlphaKind alpha, uint32_t seed) {
  ImagePtr img = Frame(type, alpha, seed);
  img->NonPreMultToPreMult();
  return img;
}

ImagePtr FloatCopy(const PLImage& img) {
  ImagePtr f = NewImage(img.width, img.height, 4, kPLPixelFloat);
  EXPECT_EQ(QVCopy(f.get(), const_cast<PLImage*>(&img)), 0);
  return f;
}

constexpr int32_t kTypes[] = {kPLPixel8, kPLPixel16, kPLPixelFloat};
constexpr AlphaKind kAlphas[] = {AlphaKind::kOpaque, AlphaKind::kMixed};

const char* TypeName(int32_t t) { return t == kPLPixel8 ? "8" : t == kPLPixel16 ? "16" : "f"; }
const char* AlphaName(AlphaKind a) { return a == AlphaKind::kOpaque ? "opaque" : "alpha"; }

// Every case: a name and the hash of what it produces.
std::vector<std::pair<std::string, std::function<uint64_t()>>> Cases() {
  std::vector<std::pair<std::string, std::function<uint64_t()>>> cases;
  auto add = [&](std::string name, std::function<void(Hash&)> body) {
    cases.emplace_back(std::move(name), [body] {
      Hash h;
      body(h);
      return h.h;
    });
  };
  for (AlphaKind alpha : kAlphas) {
    const std::string an = AlphaName(alpha);
    for (int32_t type : kTypes) {
      const std::string tn = std::string(TypeName(type)) + " " + an;
      add("premultiply " + tn, [=](Hash& h) {
        ImagePtr a = Frame(type, alpha, 11);
        ASSERT_EQ(a->NonPreMultToPreMult(), 0);
        h.Add(*a);
        ImagePtr b = Frame(type, alpha, 11);
        ASSERT_EQ(PLPremultiplyRGBA(b.get()), 0);
        h.Add(*b);
        ImagePtr c = Frame(type, alpha, 11);
        ASSERT_EQ(PLConvertNonPreMultToPreMultScale(c.get(), a.get(), 0.75f), 0);
        h.Add(*c);
      });
      add("unpremultiply " + tn, [=](Hash& h) {
        ImagePtr a = PremultipliedFrame(type, alpha, 12);
        ASSERT_EQ(QVMultAlpha(a.get(), kQVAlphaToStraight), 0);
        h.Add(*a);
        ImagePtr b = Frame(type, alpha, 13); // colour above alpha too
        ASSERT_EQ(b->PreMultToNonPreMult(), 0);
        h.Add(*b);
      });
      add("matrix " + tn, [=](Hash& h) {
        for (int32_t kind : {0, 1, 2})
          for (float amount : {1.0f, 0.6f}) {
            ColorMatrixTransform t;
            t.kind = kind;
            const float m[16] = {1.2f,   -0.15f, 0.08f, 0.04f, 0.12f, 0.85f,  -0.07f, -0.03f,
                                 -0.04f, 0.25f,  1.05f, 0.06f, 0.02f, -0.03f, 0.01f,  1.0f};
            std::memcpy(t.matrix, m, sizeof m);
            t.matrixTone[0] = 0.9f, t.matrixTone[1] = 1.1f, t.matrixTone[2] = -0.03f;
            t.gainsTone[0] = 1.15f, t.gainsTone[1] = 0.85f, t.gainsTone[2] = 0.04f;
            ImagePtr a = Frame(type, alpha, 14);
            QVColorCorrection::applyColorMatrix(a.get(), t, amount);
            h.Add(*a);
          }
        ColorMatrixTransform neutral; // the identity with neutral tone
        ImagePtr b = Frame(type, alpha, 15);
        QVColorCorrection::applyColorMatrix(b.get(), neutral, 1.0f);
        h.Add(*b);
      });
      add("colour statistics " + tn, [=](Hash& h) {
        ImagePtr a = Frame(type, alpha, 16);
        const float max = type == kPLPixel8 ? 255.0f : type == kPLPixel16 ? 65535.0f : 1.0f;
        for (bool masked : {false, true}) {
          ColorStatistics s;
          accumulateColorStatistics(*a, s, max, masked);
          h.Add(s.meanRGB, 3);
          h.Add(s.meanDecorrelated, 3);
          h.Add(s.stdDecorrelated, 3);
        }
        float lo = 0, hi = 0;
        PLChannelRange(a.get(), type, &lo, &hi);
        h.Add(lo);
        h.Add(hi);
      });
      add("estimate " + tn, [=](Hash& h) {
        ImagePtr s = Frame(type, alpha, 17);
        ImagePtr r = Frame(type, alpha, 18);
        for (int32_t estimate : {0, 1}) {
          ColorMatrixTransform t;
          QVColorCorrection::estimateColorTransform(estimate, r.get(), s.get(), t, nullptr);
          h.Add(t.matrix, 16);
          h.Add(t.matrixTone, 3);
          h.Add(t.gainsTone, 3);
        }
      });
      for (int32_t to : kTypes) {
        if (to == type) continue;
        add(std::string("convert ") + TypeName(type) + " to " + TypeName(to) + " " + an,
            [=](Hash& h) {
              // Float sources reach beyond [0, 1]: the clamps on the way back are part of it.
              ImagePtr a = Frame(type, alpha, 19, FloatKind::kWide);
              if (type == kPLPixelFloat)
                for (int64_t y = 0; y < kHeight; ++y)
                  for (int64_t x = 0; x < kWidth; x += 3) At<float>(*a, x, y, x % 3) *= 3.0f;
              ImagePtr b = NewImage(kWidth, kHeight, 4, to);
              ASSERT_EQ(b->RectCopyConvert(0, 0, a.get(), 0, 0, kWidth, kHeight), 0);
              h.Add(*b);
              ImagePtr c = NewImage(kWidth, kHeight, 4, to);
              ASSERT_EQ(QVCopy(c.get(), a.get()), 0);
              h.Add(*c);
            });
      }
    }
    // The statistics of float frames, the transfers' own measure.
    for (FloatKind fk : {FloatKind::kLevels, FloatKind::kNoise, FloatKind::kWide}) {
      const std::string fn = fk == FloatKind::kLevels  ? "levels"
                             : fk == FloatKind::kNoise ? "noise"
                                                       : "wide";
      add("means " + fn + " " + an, [=](Hash& h) {
        ImagePtr a = Frame(kPLPixelFloat, alpha, 20, fk);
        for (float threshold : {1e-4f, 0.5f, 2.0f}) {
          float m[3], d[3];
          PLChannelMeans(a.get(), &m[0], &m[1], &m[2], threshold);
          h.Add(m, 3);
          PLChannelMeanAndDeviation(a.get(), threshold, m, d);
          h.Add(m, 3);
          h.Add(d, 3);
          float offsets[3], gains[3];
          ImagePtr r = Frame(kPLPixelFloat, alpha, 21, fk);
          ComputeGainOffset(a.get(), r.get(), threshold, offsets, gains);
          h.Add(offsets, 3);
          h.Add(gains, 3);
        }
      });
      add("mean shift and gain " + fn + " " + an, [=](Hash& h) {
        ImagePtr s = Frame(kPLPixelFloat, alpha, 22, fk);
        ImagePtr r = Frame(kPLPixelFloat, alpha, 23, fk);
        ImagePtr o = CopyOf(*s);
        PLMeanShiftTransfer(s.get(), r.get(), o.get(), 1e-4f);
        h.Add(*o);
        ImagePtr g = CopyOf(*s);
        PLGainOffsetTransfer(s.get(), r.get(), g.get(), 1e-4f);
        h.Add(*g);
      });
    }
    // Every global transfer kind in every colour space, on float and 8-bit frames.
    for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
      for (int32_t space : {0, 1, 2, 3, 4}) {
        const std::string name = std::string("transfer ") + TypeName(type) + " space " +
                                 std::to_string(space) + " " + an;
        add(name, [=](Hash& h) {
          for (int32_t kind : {0, 1, 2, 3, 4, 7, 9}) {
            ImagePtr s = Frame(type, alpha, 24);
            ImagePtr r = Frame(type, alpha, 25);
            ImagePtr o = NewImage(kWidth, kHeight, 4, type);
            if (space == 2 && type != kPLPixelFloat) {
              s = FloatCopy(*s);
              r = FloatCopy(*r);
              o = NewImage(kWidth, kHeight, 4, kPLPixelFloat);
            }
            const int32_t status =
                PLColorTransfer(s.get(), r.get(), o.get(), kind, nullptr, nullptr,
                                kind == 2 ? 0.7f : 1.0f, space, nullptr);
            h.Add(&status, sizeof status);
            h.Add(*o);
          }
        });
      }
      // The effects' entry: each method, straight and luminance modes, blended back or not.
      const std::string en = std::string("entry ") + TypeName(type) + " " + an;
      add(en, [=](Hash& h) {
        for (int32_t kind : {1, 2, 3, 4, 5, 8})
          for (int32_t mode : {0, 2, kQVColourModeLuminance})
            for (float amount : {1.0f, 0.6f}) {
              ImagePtr s = Frame(type, alpha, 26);
              ImagePtr r = Frame(type, alpha, 27);
              ImagePtr copy = CopyOf(*s);
              ImagePtr d = NewImage(kWidth, kHeight, 4, type);
              const int32_t status = QVColorTransfer(d.get(), s.get(), r.get(), copy.get(), nullptr,
                                                     amount, kind, false, mode, 0, 0.0f);
              h.Add(&status, sizeof status);
              h.Add(*d);
            }
      });
    }
  }
  return cases;
}

// Hashes taken before the fast paths existed.
const std::map<std::string, uint64_t>& Pinned() {
  static const std::map<std::string, uint64_t> pinned = {
#include "same_bits_hashes.inc"
  };
  return pinned;
}

TEST(ColourSameBits, EveryHotPathGivesThePinnedBitsOnOneThreeAndEightWorkers) {
  const auto cases = Cases();
  if (std::getenv("VANTREL_PRINT_SAME_BITS")) {
    for (const auto& [name, run] : cases)
      std::printf("{\"%s\", 0x%016llxull},\n", name.c_str(),
                  static_cast<unsigned long long>(run()));
    return;
  }
  for (int32_t workers : {1, 3, 8}) {
    Processors guard(workers);
    for (const auto& [name, run] : cases) {
      const uint64_t got = run();
      const auto it = Pinned().find(name);
      ASSERT_NE(it, Pinned().end()) << name << " has no pinned hash";
      EXPECT_EQ(got, it->second) << name << " on " << workers << " workers";
    }
  }
  EXPECT_EQ(Pinned().size(), cases.size());
}

} // namespace colour_same_bits_tests

namespace colour_same_bits_tests {

// Every colour level beside every alpha level: the 8-bit premultiplications against the float
// formula they are defined by (colour x (alpha x (1/255)f), rounded half up), and unpremultiplying
// against colour x (255 / alpha)f held to 255, rounded half up (alpha 0 leaves the pixel).
TEST(ColourSameBits, EightBitAlphaConversionsMatchTheFloatFormulaForEveryLevelPair) {
  // Rows of 13 pixels: eight-pixel steps, a four-pixel step and a single pixel in every row.
  constexpr int64_t kRow = 13;
  ImagePtr img = NewImage(kRow, (65536 + kRow - 1) / kRow, 4, kPLPixel8);
  auto pixel = [&](int64_t v, int64_t a) {
    const int64_t i = a * 256 + v;
    return &At<uint8_t>(*img, i % kRow, i / kRow);
  };
  auto fill = [&] {
    for (int64_t a = 0; a < 256; ++a)
      for (int64_t v = 0; v < 256; ++v) {
        uint8_t* p = pixel(v, a);
        p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(255 - v);
        p[2] = static_cast<uint8_t>((v * 7) & 255), p[3] = static_cast<uint8_t>(a);
      }
  };
  auto premultiplied = [](int v, int a) {
    const float f = static_cast<float>(a) * (1.0f / 255.0f);
    return static_cast<int>(static_cast<double>(static_cast<float>(v) * f) + 0.5);
  };
  auto straight = [](int v, int a) {
    if (a == 0) return v;
    float r = std::min(static_cast<float>(v) * (255.0f / static_cast<float>(a)), 255.0f);
    return static_cast<int>(static_cast<double>(r) + 0.5);
  };
  for (int32_t workers : {1, 8}) {
    Processors guard(workers);
    for (int way = 0; way < 4; ++way) {
      fill();
      const int32_t status = way == 0   ? img->NonPreMultToPreMult()
                             : way == 1 ? PLPremultiplyRGBA(img.get())
                             : way == 2
                                 ? PLConvertNonPreMultToPreMultScale(img.get(), nullptr, 1.0f)
                                 : img->PreMultToNonPreMult();
      ASSERT_EQ(status, 0);
      for (int a = 0; a < 256; ++a)
        for (int v = 0; v < 256; ++v) {
          const uint8_t* p = pixel(v, a);
          const int in[3] = {v, 255 - v, (v * 7) & 255};
          for (int c = 0; c < 3; ++c) {
            const int want = way == 3 ? straight(in[c], a) : premultiplied(in[c], a);
            ASSERT_EQ(p[c], want) << "way " << way << " colour " << in[c] << " alpha " << a;
          }
          ASSERT_EQ(p[3], a);
        }
    }
  }
}

} // namespace colour_same_bits_tests

namespace colour_same_bits_tests {

// The colour sums the statistics take: the worker pool's sums against the exact sums rounded
// once, to the bit, at every thread count, on levels, noise over many binades, negative values
// and constant content (every term the same, where a left-to-right sum drifts furthest).
TEST(ColourSameBits, PooledColourSumsAreTheExactlyRoundedSums) {
  constexpr int64_t w = 257, h = 600;
  for (int kind = 0; kind < 5; ++kind) {
    ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
    Rand15 r(Spread(40 + kind));
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          float v = 0.0f;
          switch (kind) {
          case 0: v = static_cast<float>(r.Next() & 255) / 255.0f; break;
          case 1: v = r.Unit(); break;
          case 2: v = r.Unit() * std::ldexp(1.0f, -(r.Next() % 24)); break;
          case 3: v = r.Unit() - 0.3f; break;
          default: v = 0.1f + 0.25f * c; break;
          }
          if (x == 5 && y == 7 && c == 1) v = NAN; // left out of its channel
          At<float>(*img, x, y, c) = v;
        }
        At<float>(*img, x, y, 3) = (x + y) % 11 == 0 ? 0.0f : 1.0f;
      }
    const float threshold = 0.5f;
    const vtest::CountedSums want = vtest::ExactCountedSums(*img, threshold);
    for (int32_t workers : {1, 3, 8}) {
      Processors guard(workers);
      const plstats::ChannelSums s = plstats::SumCounted(*img, threshold);
      double got[3];
      plstats::SumSquaredDistances(*img, threshold, want.mean, got);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(std::memcmp(&s.sum[c], &want.sum[c], 8), 0)
            << "kind " << kind << " channel " << c << " workers " << workers << ": " << s.sum[c]
            << " against " << want.sum[c];
        EXPECT_EQ(s.count[c], want.count[c]);
        EXPECT_EQ(std::memcmp(&got[c], &want.squares[c], 8), 0)
            << "kind " << kind << " channel " << c << " workers " << workers << ": " << got[c]
            << " against " << want.squares[c];
      }
    }
  }
}

} // namespace colour_same_bits_tests
