// The colour effects' histogram methods pinned to the bit on frames large enough for the
// histograms' sparse ends to take their sampled measure: every histogram method in every colour
// space at 8-bit, 16-bit and float, opaque and premultiplied with a soft edge, in the gamma spaces,
// mixed by an amount and against a reference of another size. The renders' working images and
// their order may change; a single moved bit fails here. Set VANTREL_PRINT_SAME_BITS=1 to print
// the table a build gives.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
#include "testsupport/same_bits.h"

namespace {

using standin::HostProfile;
using standin::ImageBuffer;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

using Settings = std::vector<std::pair<const char*, double>>;

// A textured scene seen shift pixels to the left and scaled to width x height, its colours scaled
// by gain.
vtest::PixelFormula Scene(int width, int height, int shift, std::array<float, 3> gain) {
  return [=](int x, int y) {
    const int u = x * kWidth / width + shift, v = y * kHeight / height;
    const std::array<float, 3> scene = vtest::TexturedScene(u, v);
    vtest::Pixel p{0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) p[c] = std::fmin(1.0f, scene[c] * gain[c]);
    return p;
  };
}

// A frame of the scene, premultiplied under a soft edge with alpha. The effects' tests ask for
// the same frames, which the renders only read: each is made once.
std::shared_ptr<ImageBuffer> Frame(int width, int height, int shift, std::array<float, 3> gain,
                                   bool alpha, const char* depth) {
  using Key = std::tuple<int, int, int, std::array<float, 3>, bool, std::string>;
  static std::map<Key, std::shared_ptr<ImageBuffer>> made;
  std::shared_ptr<ImageBuffer>& frame = made[Key{width, height, shift, gain, alpha, depth}];
  if (!frame) {
    vtest::PixelFormula scene = Scene(width, height, shift, gain);
    if (alpha) scene = vtest::WithSoftEdge(std::move(scene), width, height);
    frame = vtest::MakeImage(width, height, scene, depth);
  }
  return frame;
}

struct HistogramEffect {
  const char* effect;
  HostProfile (*host)();
  const char* target;
  const char* reference;
  const char* amount; // the control that mixes the result with the Source
  Settings always;
  // Each histogram method in each colour space: its settings.
  std::vector<Settings> matches;
};

// How the frames and controls vary around a match.
struct Variant {
  const char* name;
  bool alpha;
  int gammaSpace;
  double amount;
  double referenceScale; // the reference's size over the Source's
};

const Variant kVariants[] = {
    {"opaque", false, 0, 100.0, 1.0},
    {"alpha delinearized", true, 1, 100.0, 1.0},
    {"opaque linearized mixed", false, 2, 60.0, 1.0},
    {"alpha smaller reference", true, 0, 100.0, 0.75},
};

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

std::string Describe(const Settings& settings) {
  std::string text;
  for (const auto& [name, value] : settings) {
    text += " " + std::string(name) + "=" + std::to_string(static_cast<int>(value));
  }
  return text;
}

// "<effect><match settings> <depth> <variant>" -> hash, taken before the renders' working images
// were reshaped.
const std::map<std::string, uint64_t> kPinned = {
#include "histogram_render_hashes.inc"
};

std::string BundleOf(const char* effect) {
  return (std::filesystem::path(VANTREL_BUNDLES_DIR) / (std::string(effect) + ".ofx.bundle"))
      .string();
}

// A render of the effect with the settings from target and reference at the depth, checked
// against its pin under key (the table's line printed where VANTREL_PRINT_SAME_BITS is set).
void ExpectPinnedRender(const std::map<std::string, uint64_t>& pins, const std::string& key,
                        const HistogramEffect& e, const Settings& settings,
                        const std::shared_ptr<ImageBuffer>& target,
                        const std::shared_ptr<ImageBuffer>& reference, const char* depth) {
  SCOPED_TRACE(key);
  vtest::LoadedEffect l(BundleOf(e.effect), e.host(), kOfxImageEffectContextGeneral, true);
  ASSERT_TRUE(l.ok());
  for (const auto& [name, value] : settings) {
    ASSERT_NE(l.param(name), nullptr) << name;
    l.param(name)->setValue(standin::ParamValue{{value}, {}});
  }
  l.instance->clip(e.target)->connect(target);
  l.instance->clip(e.reference)->connect(reference);
  l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
  const OfxStatus status = l.instance->render(0.0);
  EXPECT_EQ(status, kOfxStatOK);
  EXPECT_TRUE(l.host.messages().empty());
  const uint64_t hash = vtest::RenderHash(status, l.instance->output().get());
  char line[200];
  std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull},", key.c_str(),
                static_cast<unsigned long long>(hash));
  if (std::getenv("VANTREL_PRINT_SAME_BITS") != nullptr) std::printf("%s\n", line);
  const auto pinned = pins.find(key);
  EXPECT_TRUE(pinned != pins.end() && pinned->second == hash) << line;
}

void ExpectPinnedHistogramRenders(const HistogramEffect& e) {
  for (const char* depth : kDepths) {
    for (const Variant& v : kVariants) {
      const int rw = static_cast<int>(kWidth * v.referenceScale);
      const int rh = static_cast<int>(kHeight * v.referenceScale);
      const auto target = Frame(kWidth, kHeight, 0, {1.0f, 1.0f, 1.0f}, v.alpha, depth);
      const auto reference = Frame(rw, rh, 7, {0.8f, 1.1f, 0.9f}, v.alpha, depth);
      for (const Settings& match : e.matches) {
        Settings settings = e.always;
        settings.insert(settings.end(), match.begin(), match.end());
        settings.push_back({"gammaSpace", v.gammaSpace});
        settings.push_back({e.amount, v.amount});
        ExpectPinnedRender(kPinned,
                           std::string(e.effect) + Describe(match) + " " + depth + " " + v.name, e,
                           settings, target, reference, depth);
      }
    }
  }
}

// Every frame is matched (the default match mode waits for a keyframe); L*a*b* and RGB.
TEST(HistogramRenders, ColorPlusGivesThePinnedBits) {
  ExpectPinnedHistogramRenders({"VantrelColorPlus",
                                HostProfile::Unknown,
                                "Source",
                                "Reference",
                                "applyAmount",
                                {{"matchMode", 0}},
                                {{{"transferMethod", 2}}, {{"transferMethod", 3}}}});
}

// The L*a*b* match of a Source with alpha, where a shape or the filter is laid into that alpha
// before the match and the result takes back the alpha the Source came with; and the shape left
// unlaid without masking.
TEST(HistogramRenders, ColorPlusLabUnderAShapeOrTheFilterGivesThePinnedBits) {
  const std::map<std::string, uint64_t> pins = {
      {"OfxBitDepthByte filter", 0x0c47ee773440cd4eull},
      {"OfxBitDepthByte source circle without masking", 0xe034f06154705c72ull},
      {"OfxBitDepthByte source circle", 0xf3fc4150edef3c83ull},
      {"OfxBitDepthShort filter", 0x1e855a1f35711326ull},
      {"OfxBitDepthShort source circle without masking", 0xa33d425f072063faull},
      {"OfxBitDepthShort source circle", 0x1857c137ef19c659ull},
  };
  const HistogramEffect e{"VantrelColorPlus",
                          HostProfile::Unknown,
                          "Source",
                          "Reference",
                          "applyAmount",
                          {{"matchMode", 0}, {"transferMethod", 2}},
                          {}};
  const std::pair<const char*, Settings> variants[] = {
      {"source circle", {{"srcShape", 1}}},
      {"filter", {{"filter", 1}}},
      {"source circle without masking", {{"srcShape", 1}, {"applyMasking", 0}}},
  };
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort}) {
    const auto target = Frame(kWidth, kHeight, 0, {1.0f, 1.0f, 1.0f}, true, depth);
    const auto reference = Frame(kWidth, kHeight, 7, {0.8f, 1.1f, 0.9f}, true, depth);
    for (const auto& [name, variant] : variants) {
      Settings settings = e.always;
      settings.insert(settings.end(), variant.begin(), variant.end());
      ExpectPinnedRender(pins, std::string(depth) + " " + name, e, settings, target, reference,
                         depth);
    }
  }
}

// Both histogram methods in RGB, L*a*b*, Luminance and Chroma.
TEST(HistogramRenders, ColorBasicGivesThePinnedBits) {
  std::vector<Settings> matches;
  for (int space = 0; space < 4; ++space) {
    for (int method : {3, 4})
      matches.push_back({{"transferMethod", method}, {"colorSpace", space}});
  }
  ExpectPinnedHistogramRenders({"VantrelColorBasic",
                                HostProfile::Unknown,
                                "Source",
                                "Reference",
                                "applyAmount",
                                {},
                                matches});
}

// Both histogram methods in RGB, L*a*b* and Luminance, matching every frame.
TEST(HistogramRenders, ColorGivesThePinnedBits) {
  std::vector<Settings> matches;
  for (int space = 0; space < 3; ++space) {
    for (int method : {3, 4})
      matches.push_back({{"transferMethod", method}, {"colorSpace", space}});
  }
  ExpectPinnedHistogramRenders({"VantrelColor",
                                HostProfile::Fusion,
                                "Target",
                                "GetColorFrom",
                                "blendWithOriginal",
                                {{"frameToMatch", 0}},
                                matches});
}

} // namespace
