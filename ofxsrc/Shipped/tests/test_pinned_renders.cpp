// The shipped bundles' renders pinned to the bit: every method of every effect in 8-bit, 16-bit
// and float, other settings at their defaults, hashed and compared with the hashes the effects
// gave before their link changed (the C++ runtime linked in, the C library's functions bound to
// older symbol versions). A change of link or of the maths library's entry points must not move
// a single bit; a change of an effect's arithmetic shows up here too, and the table is then
// renewed from the lines the failure prints.
//
// The bundles of this build are rendered, and the release bundles beside them (scripts/test.sh
// builds them), which must agree with the same table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
#include "testsupport/same_bits.h"

namespace pinned_renders_tests {

using standin::HostProfile;
using standin::ImageBuffer;

constexpr int kWidth = 72;
constexpr int kHeight = 48;

// A textured opaque scene (smooth shapes and a fixed grain) seen shift pixels to the left, its
// colours scaled by gain: enough structure for every match to find something to work on.
vtest::PixelFormula Scene(int shift, std::array<float, 3> gain) {
  return [=](int x, int y) {
    const std::array<float, 3> scene = vtest::TexturedScene(x + shift, y);
    vtest::Pixel p{0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) p[c] = std::fmin(1.0f, scene[c] * gain[c]);
    return p;
  };
}

struct EffectCase {
  const char* effect;                                   // the bundle's name
  HostProfile (*host)();                                // a host the shipped effect loads on
  const char* target;                                   // the clip that is matched
  const char* reference;                                // the clip it is matched to
  const char* method;                                   // the choice that picks the method
  int methods;                                          // its options
  std::vector<std::pair<const char*, double>> settings; // beside the defaults, for every render
};

const EffectCase kEffects[] = {
    {"VantrelStereo", HostProfile::Unknown, "Target", "MatchTo", "globalMode", 7, {}},
    {"VantrelStereo", HostProfile::Unknown, "Target", "MatchTo", "localMatchMode", 4, {}},
    // The default match mode waits for a keyframe; every frame is matched here.
    {"VantrelColorPlus",
     HostProfile::Unknown,
     "Source",
     "Reference",
     "transferMethod",
     5,
     {{"matchMode", 0}}},
    {"VantrelColor", HostProfile::Fusion, "Target", "GetColorFrom", "transferMethod", 7, {}},
    {"VantrelColorBasic", HostProfile::Unknown, "Source", "Reference", "transferMethod", 7, {}},
};

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

// "<effect> <method choice>=<option> <depth>" -> hash, from the effects as they were built before
// their link changed.
const std::map<std::string, uint64_t> kPinned = {
    {"VantrelStereo globalMode=0 OfxBitDepthByte", 0x27fe23ec3c92dd38ull},
    {"VantrelStereo globalMode=0 OfxBitDepthShort", 0x6d335ff5ee192e54ull},
    {"VantrelStereo globalMode=0 OfxBitDepthFloat", 0xd63ae28add549cdaull},
    {"VantrelStereo globalMode=1 OfxBitDepthByte", 0xcb745759940a9c5cull},
    {"VantrelStereo globalMode=1 OfxBitDepthShort", 0xe4e273a57049a72bull},
    {"VantrelStereo globalMode=1 OfxBitDepthFloat", 0xcb65cc5e2ee055a3ull},
    {"VantrelStereo globalMode=2 OfxBitDepthByte", 0xac4d7596a9525cd8ull},
    {"VantrelStereo globalMode=2 OfxBitDepthShort", 0x5fce0da5aee37361ull},
    {"VantrelStereo globalMode=2 OfxBitDepthFloat", 0x3347c7a07263ec26ull},
    {"VantrelStereo globalMode=3 OfxBitDepthByte", 0x54fce395915fbf4eull},
    {"VantrelStereo globalMode=3 OfxBitDepthShort", 0x2c28fb285016f7efull},
    {"VantrelStereo globalMode=3 OfxBitDepthFloat", 0x04584fe33ca6f5b2ull},
    {"VantrelStereo globalMode=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelStereo globalMode=4 OfxBitDepthShort", 0x7c321aecb3274adbull},
    {"VantrelStereo globalMode=4 OfxBitDepthFloat", 0x6a996a63197488e3ull},
    {"VantrelStereo globalMode=5 OfxBitDepthByte", 0xb25efc6077f52474ull},
    {"VantrelStereo globalMode=5 OfxBitDepthShort", 0x805ca8deed55bf89ull},
    {"VantrelStereo globalMode=5 OfxBitDepthFloat", 0x437b5be117e44af6ull},
    {"VantrelStereo globalMode=6 OfxBitDepthByte", 0x9cf433dbe6ee1461ull},
    {"VantrelStereo globalMode=6 OfxBitDepthShort", 0xfaf645602d3f4a92ull},
    {"VantrelStereo globalMode=6 OfxBitDepthFloat", 0x9408c78d40b7c2faull},
    {"VantrelStereo localMatchMode=0 OfxBitDepthByte", 0xac4d7596a9525cd8ull},
    {"VantrelStereo localMatchMode=0 OfxBitDepthShort", 0x5fce0da5aee37361ull},
    {"VantrelStereo localMatchMode=0 OfxBitDepthFloat", 0x3347c7a07263ec26ull},
    {"VantrelStereo localMatchMode=1 OfxBitDepthByte", 0xf9dc991226e14045ull},
    {"VantrelStereo localMatchMode=1 OfxBitDepthShort", 0x179f719773669348ull},
    {"VantrelStereo localMatchMode=1 OfxBitDepthFloat", 0x781e0f5488ef93afull},
    {"VantrelStereo localMatchMode=2 OfxBitDepthByte", 0x77a94480654bf092ull},
    {"VantrelStereo localMatchMode=2 OfxBitDepthShort", 0x3f46036eee0070a9ull},
    {"VantrelStereo localMatchMode=2 OfxBitDepthFloat", 0x22b0497dfa1fb26aull},
    {"VantrelStereo localMatchMode=3 OfxBitDepthByte", 0xd80029d8e8b23c6aull},
    {"VantrelStereo localMatchMode=3 OfxBitDepthShort", 0x9b6d6f939c48e070ull},
    {"VantrelStereo localMatchMode=3 OfxBitDepthFloat", 0xa67c4e6339b96651ull},
    {"VantrelColorPlus transferMethod=0 OfxBitDepthByte", 0xcb745759940a9c5cull},
    {"VantrelColorPlus transferMethod=0 OfxBitDepthShort", 0xe4e273a57049a72bull},
    {"VantrelColorPlus transferMethod=0 OfxBitDepthFloat", 0xcb65cc5e2ee055a3ull},
    {"VantrelColorPlus transferMethod=1 OfxBitDepthByte", 0xac4d7596a9525cd8ull},
    {"VantrelColorPlus transferMethod=1 OfxBitDepthShort", 0x5fce0da5aee37361ull},
    {"VantrelColorPlus transferMethod=1 OfxBitDepthFloat", 0x3347c7a07263ec26ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthByte", 0x9cf433dbe6ee1461ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort", 0xfaf645602d3f4a92ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat", 0x9408c78d40b7c2faull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort", 0x7c321aecb3274adbull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat", 0x6a996a63197488e3ull},
    {"VantrelColorPlus transferMethod=4 OfxBitDepthByte", 0x1d955f2cb26a40e1ull},
    {"VantrelColorPlus transferMethod=4 OfxBitDepthShort", 0x3429df0042876b41ull},
    {"VantrelColorPlus transferMethod=4 OfxBitDepthFloat", 0x8cd25d1f7938c31dull},
    {"VantrelColor transferMethod=0 OfxBitDepthByte", 0x27fe23ec3c92dd38ull},
    {"VantrelColor transferMethod=0 OfxBitDepthShort", 0x6d335ff5ee192e54ull},
    {"VantrelColor transferMethod=0 OfxBitDepthFloat", 0xd63ae28add549cdaull},
    {"VantrelColor transferMethod=1 OfxBitDepthByte", 0xcb745759940a9c5cull},
    {"VantrelColor transferMethod=1 OfxBitDepthShort", 0xe4e273a57049a72bull},
    {"VantrelColor transferMethod=1 OfxBitDepthFloat", 0xcb65cc5e2ee055a3ull},
    {"VantrelColor transferMethod=2 OfxBitDepthByte", 0xac4d7596a9525cd8ull},
    {"VantrelColor transferMethod=2 OfxBitDepthShort", 0x5fce0da5aee37361ull},
    {"VantrelColor transferMethod=2 OfxBitDepthFloat", 0x3347c7a07263ec26ull},
    {"VantrelColor transferMethod=3 OfxBitDepthByte", 0xf9407d87865ad27full},
    {"VantrelColor transferMethod=3 OfxBitDepthShort", 0x97e097608650e7a4ull},
    {"VantrelColor transferMethod=3 OfxBitDepthFloat", 0x32ed805c66fc4f84ull},
    {"VantrelColor transferMethod=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColor transferMethod=4 OfxBitDepthShort", 0x7c321aecb3274adbull},
    {"VantrelColor transferMethod=4 OfxBitDepthFloat", 0x6a996a63197488e3ull},
    {"VantrelColor transferMethod=5 OfxBitDepthByte", 0x27fe23ec3c92dd38ull},
    {"VantrelColor transferMethod=5 OfxBitDepthShort", 0x6d335ff5ee192e54ull},
    {"VantrelColor transferMethod=5 OfxBitDepthFloat", 0xd63ae28add549cdaull},
    {"VantrelColor transferMethod=6 OfxBitDepthByte", 0x1adafecc2d6f2299ull},
    {"VantrelColor transferMethod=6 OfxBitDepthShort", 0x56974da4c7f64367ull},
    {"VantrelColor transferMethod=6 OfxBitDepthFloat", 0x54a5808aeda88156ull},
    {"VantrelColorBasic transferMethod=0 OfxBitDepthByte", 0x27fe23ec3c92dd38ull},
    {"VantrelColorBasic transferMethod=0 OfxBitDepthShort", 0x6d335ff5ee192e54ull},
    {"VantrelColorBasic transferMethod=0 OfxBitDepthFloat", 0xd63ae28add549cdaull},
    {"VantrelColorBasic transferMethod=1 OfxBitDepthByte", 0xcb745759940a9c5cull},
    {"VantrelColorBasic transferMethod=1 OfxBitDepthShort", 0xe4e273a57049a72bull},
    {"VantrelColorBasic transferMethod=1 OfxBitDepthFloat", 0xcb65cc5e2ee055a3ull},
    {"VantrelColorBasic transferMethod=2 OfxBitDepthByte", 0xac4d7596a9525cd8ull},
    {"VantrelColorBasic transferMethod=2 OfxBitDepthShort", 0x5fce0da5aee37361ull},
    {"VantrelColorBasic transferMethod=2 OfxBitDepthFloat", 0x3347c7a07263ec26ull},
    {"VantrelColorBasic transferMethod=3 OfxBitDepthByte", 0xf9407d87865ad27full},
    {"VantrelColorBasic transferMethod=3 OfxBitDepthShort", 0x97e097608650e7a4ull},
    {"VantrelColorBasic transferMethod=3 OfxBitDepthFloat", 0x32ed805c66fc4f84ull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthShort", 0x7c321aecb3274adbull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthFloat", 0x6a996a63197488e3ull},
    {"VantrelColorBasic transferMethod=5 OfxBitDepthByte", 0x27fe23ec3c92dd38ull},
    {"VantrelColorBasic transferMethod=5 OfxBitDepthShort", 0x6d335ff5ee192e54ull},
    {"VantrelColorBasic transferMethod=5 OfxBitDepthFloat", 0xd63ae28add549cdaull},
    {"VantrelColorBasic transferMethod=6 OfxBitDepthByte", 0x1adafecc2d6f2299ull},
    {"VantrelColorBasic transferMethod=6 OfxBitDepthShort", 0x56974da4c7f64367ull},
    {"VantrelColorBasic transferMethod=6 OfxBitDepthFloat", 0x54a5808aeda88156ull},
};

std::string Key(const EffectCase& e, int option, const char* depth) {
  return std::string(e.effect) + " " + e.method + "=" + std::to_string(option) + " " + depth;
}

// Renders every case of the table with the bundles under root and compares each hash with the
// pinned one; a line per difference, ready to paste into the table.
void ExpectPinnedRenders(const std::filesystem::path& root) {
  for (const EffectCase& e : kEffects) {
    const std::string bundle = (root / (std::string(e.effect) + ".ofx.bundle")).string();
    for (int option = 0; option < e.methods; ++option) {
      for (const char* depth : kDepths) {
        const std::string key = Key(e, option, depth);
        SCOPED_TRACE(bundle + ": " + key);
        vtest::LoadedEffect l(bundle, e.host(), kOfxImageEffectContextGeneral, true);
        ASSERT_TRUE(l.ok());
        standin::Param* method = l.param(e.method);
        ASSERT_NE(method, nullptr);
        // A new option must be pinned too.
        ASSERT_EQ(method->properties().strings(kOfxParamPropChoiceOption).size(),
                  size_t(e.methods));
        method->setValue(standin::ParamValue{{double(option)}, {}});
        for (const auto& [name, value] : e.settings) {
          l.param(name)->setValue(standin::ParamValue{{value}, {}});
        }
        l.instance->clip(e.target)->connect(
            vtest::MakeImage(kWidth, kHeight, Scene(0, {1.0f, 1.0f, 1.0f}), depth));
        l.instance->clip(e.reference)
            ->connect(vtest::MakeImage(kWidth, kHeight, Scene(3, {0.8f, 1.1f, 0.9f}), depth));
        l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
        const OfxStatus status = l.instance->render(0.0);
        const uint64_t hash = vtest::RenderHash(status, l.instance->output().get());
        const auto pinned = kPinned.find(key);
        char line[160];
        std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull},", key.c_str(),
                      static_cast<unsigned long long>(hash));
        EXPECT_TRUE(pinned != kPinned.end() && pinned->second == hash) << line;
        EXPECT_EQ(l.host.liveImages(), 0);
      }
    }
  }
}

// The colour effects again on frames with alpha (premultiplied, as the stand-in host hands them:
// an opaque middle, a soft edge and fully transparent corners) and in each gamma space, so that
// the alpha and gamma steps of their renders are pinned too.
vtest::PixelFormula WithAlpha(vtest::PixelFormula scene) {
  return vtest::WithSoftEdge(std::move(scene), kWidth, kHeight);
}

struct AlphaGammaCase {
  bool alpha;
  int gammaSpace;
};
const AlphaGammaCase kAlphaGammaCases[] = {{true, 0}, {true, 1}, {true, 2}, {false, 1}, {false, 2}};

// "<effect> <method choice>=<option> <depth> alpha=<0|1> gammaSpace=<n>" -> hash, taken before
// the renders' passes were fused.
const std::map<std::string, uint64_t> kPinnedAlphaGamma = {
#include "pinned_alpha_gamma_hashes.inc"
};

void ExpectPinnedAlphaGammaRenders(const std::filesystem::path& root) {
  for (const EffectCase& e : kEffects) {
    if (std::string(e.effect) == "VantrelStereo") continue;
    const std::string bundle = (root / (std::string(e.effect) + ".ofx.bundle")).string();
    for (const AlphaGammaCase& c : kAlphaGammaCases) {
      for (int option = 0; option < e.methods; ++option) {
        for (const char* depth : kDepths) {
          const std::string key = Key(e, option, depth) + " alpha=" + (c.alpha ? "1" : "0") +
                                  " gammaSpace=" + std::to_string(c.gammaSpace);
          SCOPED_TRACE(bundle + ": " + key);
          vtest::LoadedEffect l(bundle, e.host(), kOfxImageEffectContextGeneral, true);
          ASSERT_TRUE(l.ok());
          l.param(e.method)->setValue(standin::ParamValue{{double(option)}, {}});
          for (const auto& [name, value] : e.settings) {
            l.param(name)->setValue(standin::ParamValue{{value}, {}});
          }
          standin::Param* gamma = l.param("gammaSpace");
          ASSERT_NE(gamma, nullptr);
          gamma->setValue(standin::ParamValue{{double(c.gammaSpace)}, {}});
          vtest::PixelFormula target = Scene(0, {1.0f, 1.0f, 1.0f});
          vtest::PixelFormula reference = Scene(3, {0.8f, 1.1f, 0.9f});
          if (c.alpha) {
            target = WithAlpha(target);
            reference = WithAlpha(reference);
          }
          l.instance->clip(e.target)->connect(vtest::MakeImage(kWidth, kHeight, target, depth));
          l.instance->clip(e.reference)
              ->connect(vtest::MakeImage(kWidth, kHeight, reference, depth));
          l.instance->setOutput(
              ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
          const OfxStatus status = l.instance->render(0.0);
          const uint64_t hash = vtest::RenderHash(status, l.instance->output().get());
          const auto pinned = kPinnedAlphaGamma.find(key);
          char line[200];
          std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull},", key.c_str(),
                        static_cast<unsigned long long>(hash));
          EXPECT_TRUE(pinned != kPinnedAlphaGamma.end() && pinned->second == hash) << line;
          EXPECT_EQ(l.host.liveImages(), 0);
        }
      }
    }
  }
}

// The colour effects keep working memory between the renders of an instance: a render after
// one of other frames (with alpha, other colours, another size) must give the pinned bits.
void ExpectPinnedRendersAfterOtherFrames(const std::filesystem::path& root) {
  for (const EffectCase& e : kEffects) {
    if (std::string(e.effect) == "VantrelStereo") continue;
    const std::string bundle = (root / (std::string(e.effect) + ".ofx.bundle")).string();
    for (int option = 0; option < e.methods; ++option) {
      for (const char* depth : kDepths) {
        const std::string key = Key(e, option, depth);
        SCOPED_TRACE(bundle + ": " + key + " after other frames");
        vtest::LoadedEffect l(bundle, e.host(), kOfxImageEffectContextGeneral, true);
        ASSERT_TRUE(l.ok());
        l.param(e.method)->setValue(standin::ParamValue{{double(option)}, {}});
        for (const auto& [name, value] : e.settings) {
          l.param(name)->setValue(standin::ParamValue{{value}, {}});
        }
        // Another size, then the pinned size: the last one leaves its memory to the pinned render.
        for (const auto& [w, h] : {std::pair{kHeight, kWidth}, std::pair{kWidth, kHeight}}) {
          l.instance->clip(e.target)->connect(
              vtest::MakeImage(w, h, WithAlpha(Scene(7, {0.5f, 0.9f, 1.2f})), depth));
          l.instance->clip(e.reference)
              ->connect(vtest::MakeImage(w, h, WithAlpha(Scene(1, {1.2f, 0.7f, 0.6f})), depth));
          l.instance->setOutput(ImageBuffer::Create(w, h, depth, kOfxImageComponentRGBA));
          l.instance->render(0.0);
        }
        l.instance->clip(e.target)->connect(
            vtest::MakeImage(kWidth, kHeight, Scene(0, {1.0f, 1.0f, 1.0f}), depth));
        l.instance->clip(e.reference)
            ->connect(vtest::MakeImage(kWidth, kHeight, Scene(3, {0.8f, 1.1f, 0.9f}), depth));
        l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
        const uint64_t hash =
            vtest::RenderHash(l.instance->render(0.0), l.instance->output().get());
        const auto pinned = kPinned.find(key);
        EXPECT_TRUE(pinned != kPinned.end() && pinned->second == hash);
        EXPECT_EQ(l.host.liveImages(), 0);
      }
    }
  }
}

TEST(PinnedRenders, BundlesOfThisBuild) { ExpectPinnedRenders(VANTREL_BUNDLES_DIR); }

TEST(PinnedRenders, ReusedInstancesOfThisBuild) {
  ExpectPinnedRendersAfterOtherFrames(VANTREL_BUNDLES_DIR);
}

TEST(PinnedRenders, AlphaAndGammaSpacesOfThisBuild) {
  ExpectPinnedAlphaGammaRenders(VANTREL_BUNDLES_DIR);
}

TEST(PinnedRenders, ReleaseBundles) {
  ASSERT_TRUE(std::filesystem::is_directory(VANTREL_RELEASE_BUNDLES_DIR))
      << VANTREL_RELEASE_BUNDLES_DIR
      << " is missing: build the release bundles first (scripts/test.sh does)";
  ExpectPinnedRenders(VANTREL_RELEASE_BUNDLES_DIR);
}

TEST(PinnedRenders, AlphaAndGammaSpacesOfReleaseBundles) {
  ASSERT_TRUE(std::filesystem::is_directory(VANTREL_RELEASE_BUNDLES_DIR))
      << VANTREL_RELEASE_BUNDLES_DIR << " is missing: build the release bundles first";
  ExpectPinnedAlphaGammaRenders(VANTREL_RELEASE_BUNDLES_DIR);
}

} // namespace pinned_renders_tests
