#pragma once
// The VantrelColor bundle loaded in the stand-in host. The effect loads only on Vegas and
// Fusion; its answers on every other host are reached through the test build of the same
// sources that loads everywhere (EveryHost).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"
#include "ofxsrc/Vantrel/Common/tests/support/loaded_effect.h"

namespace color_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

enum class Build { kShipped, kEveryHost };

inline std::string BundlePath(Build build) {
  return build == Build::kShipped ? VANTREL_COLOR_BUNDLE : VANTREL_COLOR_EVERY_HOST_BUNDLE;
}

inline std::string BundleBinary() {
  return std::string(VANTREL_COLOR_BUNDLE) + "/Contents/Linux-x86-64/VantrelColor.ofx";
}

inline HostProfile Vegas(std::vector<int> version = {19, 0}) {
  HostProfile p = HostProfile::Vegas();
  p.version = std::move(version);
  return p;
}

inline HostProfile MovieStudio() {
  HostProfile p = HostProfile::Vegas();
  p.name = "com.sonycreativesoftware.vegas.moviestudio.pe";
  return p;
}

inline HostProfile Toxik() { return effect_test::ToxikProfile(); }
inline HostProfile Assimilator() { return effect_test::AssimilatorProfile(); }

inline HostProfile Background(HostProfile p = HostProfile::Unknown()) {
  p.isBackground = 1;
  return p;
}

// The effect through its whole start; the instance, unless none is asked for, created with
// storedText as its stored transfer text (as in a project being opened).
struct Effect : effect_test::LoadedEffect {
  explicit Effect(HostProfile profile, Build build = Build::kEveryHost,
                  const std::string& context = kGeneral, bool create = true,
                  const std::string& storedText = "")
      : LoadedEffect(
            std::move(profile), BundlePath(build), context, create, [&](standin::Instance& made) {
              made.param("storedTransferData")->setValue(standin::ParamValue{{}, storedText});
            }) {}

  // The host connects a clip and tells the effect.
  OfxStatus connect(const std::string& clip, std::shared_ptr<standin::ImageBuffer> image,
                    double time = 0.0) {
    instance->clip(clip)->connect(std::move(image));
    return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, clip.c_str(), time);
  }
  // The stored text as the host keeps it after a private-data sync.
  std::string storedText() {
    EXPECT_EQ(instance->syncPrivateData(), kOfxStatOK);
    return param("storedTransferData")->valueAt(0).text;
  }
};

using effect_test::Image;

// "%.6f" as the C library prints it.
inline std::string Fixed(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

} // namespace color_test
