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
#include "testsupport/effects.h"

namespace color_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

enum class Build { kShipped, kEveryHost };

inline std::string BundlePath(Build build) {
  return build == Build::kShipped ? VANTREL_COLOR_BUNDLE : VANTREL_COLOR_EVERY_HOST_BUNDLE;
}

using vtest::Assimilator;
using vtest::Image;
using vtest::Toxik;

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

inline HostProfile Background(HostProfile p = HostProfile::Unknown()) {
  p.isBackground = 1;
  return p;
}

// A host with pages of rows x columns, no groups and an image origin the effect does not know.
inline HostProfile Grid(int rows, int columns, int pages, int choiceAnimation = 1) {
  HostProfile p = vtest::Grid(rows, columns, pages);
  p.supportsChoiceAnimation = choiceAnimation;
  return p;
}

// The effect through its whole start; the instance, unless none is asked for, created with
// storedText as its stored transfer text (as in a project being opened).
struct Effect : vtest::LoadedEffect {
  explicit Effect(HostProfile profile, Build build = Build::kEveryHost,
                  const std::string& context = kGeneral, bool create = true,
                  const std::string& storedText = "")
      : LoadedEffect(
            BundlePath(build), std::move(profile), context, create, [&](standin::Instance& made) {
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

// "%.6f" as the C library prints it.
inline std::string Fixed(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

} // namespace color_test
