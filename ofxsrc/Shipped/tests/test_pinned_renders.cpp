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
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"

namespace {

using standin::HostProfile;
using standin::ImageBuffer;

constexpr int kWidth = 72;
constexpr int kHeight = 48;

// A textured opaque scene (smooth shapes and a fixed grain) seen shift pixels to the left, its
// colours scaled by gain: enough structure for every match to find something to work on.
vtest::PixelFormula Scene(int shift, std::array<float, 3> gain) {
  return [=](int x, int y) {
    const int u = x + shift;
    uint32_t h = static_cast<uint32_t>(u) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    const float grain = static_cast<float>((h >> 24) & 31) / 255.0f;
    const float base[3] = {0.45f + 0.3f * std::sin(u * 0.11f) * std::cos(y * 0.07f),
                           0.35f + 0.25f * std::sin((u + y) * 0.05f),
                           0.25f + 0.2f * std::cos(u * 0.03f - y * 0.09f)};
    vtest::Pixel p{0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) p[c] = std::fmin(1.0f, (base[c] + grain) * gain[c]);
    return p;
  };
}

// FNV-1a over the render's status and every pixel byte of the output's rows.
uint64_t Hash(OfxStatus status, const ImageBuffer* output) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  add(reinterpret_cast<const uint8_t*>(&status), sizeof status);
  if (output) {
    for (int y = output->y1; y < output->y1 + output->height; ++y) {
      add(output->pixel(output->x1, y), size_t(output->width) * output->bytesPerPixel());
    }
  }
  return h;
}

struct EffectCase {
  const char* effect;    // the bundle's name
  HostProfile (*host)(); // a host the shipped effect loads on
  const char* target;    // the clip that is matched
  const char* reference; // the clip it is matched to
  const char* method;    // the choice that picks the method
  int methods;           // its options
  std::vector<std::pair<const char*, double>> settings; // beside the defaults, for every render
};

const EffectCase kEffects[] = {
    {"VantrelStereo", HostProfile::Unknown, "Target", "MatchTo", "globalMode", 7, {}},
    {"VantrelStereo", HostProfile::Unknown, "Target", "MatchTo", "localMatchMode", 4, {}},
    // The default match mode waits for a keyframe; every frame is matched here.
    {"VantrelColorPlus", HostProfile::Unknown, "Source", "Reference", "transferMethod", 5,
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
    {"VantrelStereo globalMode=3 OfxBitDepthByte", 0x4f9ad6698a11113bull},
    {"VantrelStereo globalMode=3 OfxBitDepthShort", 0xcbd13efd4dd3cc47ull},
    {"VantrelStereo globalMode=3 OfxBitDepthFloat", 0x80019a6e78fa71dfull},
    {"VantrelStereo globalMode=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelStereo globalMode=4 OfxBitDepthShort", 0xed30ad3e36f4435eull},
    {"VantrelStereo globalMode=4 OfxBitDepthFloat", 0xf9b1b7de2ad9fa4aull},
    {"VantrelStereo globalMode=5 OfxBitDepthByte", 0xb25efc6077f52474ull},
    {"VantrelStereo globalMode=5 OfxBitDepthShort", 0xb4c8c358c9393323ull},
    {"VantrelStereo globalMode=5 OfxBitDepthFloat", 0x35b5489e1fcc5d7eull},
    {"VantrelStereo globalMode=6 OfxBitDepthByte", 0x9cf433dbe6ee1461ull},
    {"VantrelStereo globalMode=6 OfxBitDepthShort", 0x2f9020c4b9930eb7ull},
    {"VantrelStereo globalMode=6 OfxBitDepthFloat", 0xce719fc761dcd977ull},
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
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort", 0x2f9020c4b9930eb7ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat", 0xce719fc761dcd977ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort", 0xed30ad3e36f4435eull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat", 0xf9b1b7de2ad9fa4aull},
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
    {"VantrelColor transferMethod=3 OfxBitDepthByte", 0xba81eafdd5687892ull},
    {"VantrelColor transferMethod=3 OfxBitDepthShort", 0xba25f51f204cd023ull},
    {"VantrelColor transferMethod=3 OfxBitDepthFloat", 0x67215921f9cfff1dull},
    {"VantrelColor transferMethod=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColor transferMethod=4 OfxBitDepthShort", 0xed30ad3e36f4435eull},
    {"VantrelColor transferMethod=4 OfxBitDepthFloat", 0xf9b1b7de2ad9fa4aull},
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
    {"VantrelColorBasic transferMethod=3 OfxBitDepthByte", 0xba81eafdd5687892ull},
    {"VantrelColorBasic transferMethod=3 OfxBitDepthShort", 0xba25f51f204cd023ull},
    {"VantrelColorBasic transferMethod=3 OfxBitDepthFloat", 0x67215921f9cfff1dull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthByte", 0xacc0ddde5bf18894ull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthShort", 0xed30ad3e36f4435eull},
    {"VantrelColorBasic transferMethod=4 OfxBitDepthFloat", 0xf9b1b7de2ad9fa4aull},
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
        l.instance->clip(e.reference)->connect(
            vtest::MakeImage(kWidth, kHeight, Scene(3, {0.8f, 1.1f, 0.9f}), depth));
        l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
        const OfxStatus status = l.instance->render(0.0);
        const uint64_t hash = Hash(status, l.instance->output().get());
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

TEST(PinnedRenders, BundlesOfThisBuild) {
  ExpectPinnedRenders(VANTREL_BUNDLES_DIR);
}

TEST(PinnedRenders, ReleaseBundles) {
  ASSERT_TRUE(std::filesystem::is_directory(VANTREL_RELEASE_BUNDLES_DIR))
      << VANTREL_RELEASE_BUNDLES_DIR
      << " is missing: build the release bundles first (scripts/test.sh does)";
  ExpectPinnedRenders(VANTREL_RELEASE_BUNDLES_DIR);
}

} // namespace
