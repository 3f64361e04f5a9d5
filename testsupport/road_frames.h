#pragma once
// What the colour effects' road tests share: frames holding every level of a depth, a textured
// reference, an effect's instance rendering cases one after another, and every case rendered by
// the shipped build and by the build with the shorter roads off, compared to the byte (status,
// messages, every pixel).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ImageEffect.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"

namespace vtest {

using standin::ImageBuffer;

// An opaque frame whose R, G and B run through every level of the depth in different orders
// (all 65536 of 16-bit at 256 x 256; all 256 of 8-bit from 256 pixels on), odd sizes allowed.
inline std::shared_ptr<ImageBuffer> Levels(int width, int height, const std::string& depth,
                                           float alpha = 1.0f) {
  auto image = ImageBuffer::Create(width, height, depth, kOfxImageComponentRGBA);
  const uint32_t count = depth == kOfxBitDepthShort ? 65536u : 256u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t i = uint32_t(y) * uint32_t(width) + uint32_t(x);
      const uint32_t level[3] = {i % count, (i * 7u + 3u) % count, (i * 13u + 5u) % count};
      for (int c = 0; c < 4; ++c) {
        const float v = c < 3 ? float(level[c]) / float(count - 1) : alpha;
        if (depth == kOfxBitDepthByte) {
          *image->at<uint8_t>(x, y, c) = uint8_t(c < 3 ? level[c] : uint32_t(v * 255.0f + 0.5f));
        } else if (depth == kOfxBitDepthShort) {
          *image->at<uint16_t>(x, y, c) =
              uint16_t(c < 3 ? level[c] : uint32_t(v * 65535.0f + 0.5f));
        } else {
          // Beyond 0..1 too, where float frames go.
          *image->at<float>(x, y, c) = c < 3 ? v * 1.25f - 0.1f : v;
        }
      }
    }
  return image;
}

// A Source holding every level of the depth: all 65536 of 16-bit at 256 x 256, all 256 of 8-bit
// (and float) at an odd size.
inline std::shared_ptr<ImageBuffer> EveryLevel(const std::string& depth) {
  return depth == kOfxBitDepthShort ? Levels(256, 256, depth) : Levels(37, 23, depth);
}

// A textured reference, colour cast, optionally partly transparent.
inline std::shared_ptr<ImageBuffer> Reference(int width, int height, const std::string& depth,
                                              float alpha = 1.0f) {
  return MakeImage(
      width, height,
      [alpha](int x, int y) {
        const auto s = vtest::TexturedScene(x, y);
        return Pixel{0.8f * s[0] + 0.1f, 0.9f * s[1], 0.6f * s[2] + 0.2f, alpha};
      },
      depth);
}

using RoadSettings = std::vector<std::pair<const char*, double>>;

// One render of a road test: the frames, the Source's (and the Output's) premultiplication and
// the settings beside the effect's defaults.
struct RoadCase {
  std::string what;
  std::shared_ptr<ImageBuffer> source, reference;
  std::string premultiplication = kOfxImagePreMultiplied;
  RoadSettings settings;
  int outputWidth = 0;                 // 0: the Source's
  std::string outputPremultiplication; // empty: the Source's
};

// A case of Levels against a Reference with the Source's width, the alphas or the
// premultiplication varied.
struct RoadVariant {
  const char* what;
  RoadSettings settings;
  float sourceAlpha = 1.0f;
  float referenceAlpha = 1.0f;
  int sourceWidth = 37;
  const char* premultiplication = kOfxImagePreMultiplied;
};

inline RoadCase VariantCase(const RoadVariant& v, const std::string& depth) {
  RoadCase c;
  c.what = depth + " " + v.what;
  c.source = Levels(v.sourceWidth, 23, depth, v.sourceAlpha);
  c.reference = Reference(29, 17, depth, v.referenceAlpha);
  c.reference->premultiplication = v.premultiplication;
  c.premultiplication = v.premultiplication;
  c.settings = v.settings;
  c.outputWidth = 37;
  return c;
}

// One case of each variant at a depth.
inline std::vector<RoadCase> VariantCases(const std::vector<RoadVariant>& variants,
                                          const std::string& depth) {
  std::vector<RoadCase> cases;
  for (const RoadVariant& v : variants) cases.push_back(VariantCase(v, depth));
  return cases;
}

// A render of straight 31 x 19 frames (for a host that straightens whatever it is handed, or
// marks the Output straight): the settings, against a reference of this alpha.
struct StraightRender {
  float referenceAlpha;
  RoadSettings settings;
};

// Each render at 8-bit, 16-bit and float, in that order.
inline std::vector<RoadCase> StraightCases(const std::vector<StraightRender>& renders) {
  std::vector<RoadCase> cases;
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    const auto source = Levels(31, 19, depth);
    for (const StraightRender& r : renders) {
      RoadCase c;
      c.what = depth;
      c.source = source;
      c.reference = Reference(31, 19, depth, r.referenceAlpha);
      c.premultiplication = kOfxImageUnPreMultiplied;
      c.settings = r.settings;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// A case's settings for a method, a gamma space and an amount, in the effect's own names.
using GridSettings = std::function<RoadSettings(double method, double gamma, double amount)>;

// The grid of matches a road is held to at one depth: EveryLevel's Source against an opaque
// Reference of each size, premultiplied and straight, with each method in every gamma space at
// each amount.
inline std::vector<RoadCase> GridCases(const std::string& depth,
                                       std::initializer_list<double> methods,
                                       std::initializer_list<double> amounts,
                                       std::initializer_list<std::pair<int, int>> referenceSizes,
                                       const GridSettings& settings) {
  const auto source = EveryLevel(depth);
  std::vector<RoadCase> cases;
  for (const auto& [width, height] : referenceSizes) {
    const auto reference = Reference(width, height, depth);
    for (const char* premultiplication : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied})
      for (const double method : methods)
        for (const double gamma : {0.0, 1.0, 2.0})
          for (const double amount : amounts) {
            RoadCase c;
            c.what = depth + " " + premultiplication + " reference width " + std::to_string(width);
            c.source = source;
            c.reference = reference;
            c.premultiplication = premultiplication;
            c.settings = settings(method, gamma, amount);
            cases.push_back(std::move(c));
          }
  }
  return cases;
}

// An effect whose shorter roads are compared with its general road: its two builds, the clips
// that take the Source and the Reference, the host both render on unless a test names another,
// settings every render takes, and what an instance is given before its create action.
struct RoadEffect {
  const char* shipped; // the bundle with its shorter roads
  const char* general; // the same sources with every match on the general road
  const char* sourceClip;
  const char* referenceClip;
  standin::HostProfile (*profile)();
  RoadSettings always = {};
  std::function<void(standin::Instance&)> beforeCreate = {};
};

// An instance about to be created, given an empty stored transfer text (as in a project saved
// before any analysis was stored).
inline void EmptyStoredText(standin::Instance& made) {
  if (standin::Param* p = made.param("storedTransferData")) {
    p->setValue(standin::ParamValue{{}, ""});
  }
}

// A render's status, output and the messages it posted.
struct RoadResult {
  OfxStatus status;
  std::shared_ptr<ImageBuffer> output;
  std::vector<std::string> messages;
};

// One build of an effect, its instance kept across renders as a host keeps it.
struct Road : LoadedEffect {
  Road(const RoadEffect& effect, const char* bundle, standin::HostProfile profile)
      : LoadedEffect(bundle, std::move(profile), kOfxImageEffectContextGeneral, true,
                     effect.beforeCreate),
        effect(effect) {}

  // Renders a case at time 0, then puts its settings back to their defaults for the next case.
  RoadResult run(const RoadCase& c) {
    c.source->premultiplication = c.premultiplication;
    instance->clip(effect.sourceClip)->connect(c.source);
    instance->clip(effect.referenceClip)->connect(c.reference);
    for (const auto& [name, value] : effect.always) {
      param(name)->setValue(standin::ParamValue{{value}, {}});
    }
    for (const auto& [name, value] : c.settings) {
      param(name)->setValue(standin::ParamValue{{value}, {}});
    }
    RoadResult r;
    r.output = ImageBuffer::Create(c.outputWidth ? c.outputWidth : c.source->width,
                                   c.source->height, c.source->depth, kOfxImageComponentRGBA);
    r.output->premultiplication =
        c.outputPremultiplication.empty() ? c.premultiplication : c.outputPremultiplication;
    const size_t before = host.messages().size();
    instance->setOutput(r.output);
    r.status = instance->render(0.0);
    EXPECT_EQ(host.liveImages(), 0);
    const auto all = host.messages();
    for (size_t i = before; i < all.size(); ++i) r.messages.push_back(all[i].text);
    for (const auto& [name, value] : c.settings) {
      standin::Param* p = param(name);
      p->setValue(p->defaultValue());
    }
    return r;
  }

  const RoadEffect& effect;
};

// A render's result as both builds give it: the same status, the same messages, every byte.
inline void ExpectSameRender(const RoadResult& fused, const RoadResult& general) {
  EXPECT_EQ(fused.status, general.status);
  EXPECT_EQ(fused.messages, general.messages);
  const ImageBuffer& a = *fused.output;
  const ImageBuffer& b = *general.output;
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int differing = 0;
  for (int y = 0; y < a.height && differing < 3; ++y) {
    if (std::memcmp(a.pixel(a.x1, a.y1 + y), b.pixel(b.x1, b.y1 + y),
                    size_t(a.width) * a.bytesPerPixel()) != 0) {
      ADD_FAILURE() << "row " << y << " differs";
      ++differing;
    }
  }
}

// Every case rendered by both builds, one instance each (the stand-in host serves one effect at
// a time), and compared; the trace names the case and its settings. The effects' dither draws
// from a generator each thread keeps for itself, which starts anew on a new thread: each build
// renders on a thread of its own, so that both draw the same numbers whatever rendered before on
// the test's thread.
inline void ExpectSameRoads(const RoadEffect& effect, const std::vector<RoadCase>& cases,
                            standin::HostProfile (*profile)() = nullptr) {
  auto renderAll = [&](const char* bundle) {
    std::vector<RoadResult> results;
    std::thread([&] {
      Road road(effect, bundle, (profile ? profile : effect.profile)());
      ASSERT_TRUE(road.ok()) << bundle;
      for (const RoadCase& c : cases) results.push_back(road.run(c));
    }).join();
    return results;
  };
  const std::vector<RoadResult> fused = renderAll(effect.shipped);
  const std::vector<RoadResult> general = renderAll(effect.general);
  ASSERT_EQ(fused.size(), cases.size());
  ASSERT_EQ(general.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string trace = cases[i].what;
    for (const auto& [name, value] : cases[i].settings)
      trace += " " + std::string(name) + " " + std::to_string(value);
    SCOPED_TRACE(trace);
    ExpectSameRender(fused[i], general[i]);
  }
}

} // namespace vtest
