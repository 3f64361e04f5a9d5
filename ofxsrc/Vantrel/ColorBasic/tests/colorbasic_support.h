#pragma once
// The VantrelColorBasic bundle loaded in the stand-in host. The effect refuses Vegas; the Vegas
// answers are reached through the test build of the same sources that loads everywhere
// (EveryHost).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/effects.h"
#include "testsupport/host_images.h"

namespace colorbasic_test {

using standin::HostProfile;
using standin::ImageBuffer;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

// kGeneralRoad: every match by the general road (the shorter roads off), to compare them with.
enum class Build { kShipped, kEveryHost, kGeneralRoad };

inline std::string BundlePath(Build build) {
  return build == Build::kShipped     ? VANTREL_COLORBASIC_BUNDLE
         : build == Build::kEveryHost ? VANTREL_COLORBASIC_EVERY_HOST_BUNDLE
                                      : VANTREL_COLORBASIC_GENERAL_BUNDLE;
}

using vtest::Assimilator;
using vtest::Image;
using vtest::Toxik;

inline HostProfile NoPushButtons() { return HostProfile::Named("org.example.NoButtons"); }

// The effect through its whole start; the instance, unless none is asked for, created with
// storedText as its stored transfer text (as in a project being opened).
struct Effect : vtest::LoadedEffect {
  explicit Effect(HostProfile profile = HostProfile::Unknown(), Build build = Build::kShipped,
                  const std::string& context = kGeneral, bool create = true,
                  const std::string& storedText = "")
      : LoadedEffect(BundlePath(build), std::move(profile), context, create,
                     [&](standin::Instance& made) {
                       if (standin::Param* p = made.param("storedTransferData")) {
                         p->setValue(standin::ParamValue{{}, storedText});
                       }
                     }) {}

  // Sets a value without keys, as a project would hold it (no parameter-changed action).
  void setValue(const std::string& name, double v) {
    param(name)->setValue(standin::ParamValue{{v}, {}});
  }
  // The host connects a clip and tells the effect.
  OfxStatus connect(const std::string& clip, std::shared_ptr<ImageBuffer> image,
                    double time = 0.0) {
    instance->clip(clip)->connect(std::move(image));
    return instance->instanceChanged(kOfxChangeUserEdited, kOfxTypeClip, clip.c_str(), time);
  }
  // The user presses a push button (or ticks the check box standing for it).
  OfxStatus press(const std::string& name, double time = 0.0) {
    if (param(name)->type().kind == standin::ParamKind::kPushButton) {
      return instance->instanceChanged(kOfxChangeUserEdited, kOfxParamTypePushButton, name.c_str(),
                                       time);
    }
    return set(name, {1}, time);
  }
  // The stored text as the host keeps it after a private-data sync.
  std::string storedText() {
    EXPECT_EQ(instance->syncPrivateData(), kOfxStatOK);
    return param("storedTransferData")->valueAt(0).text;
  }
  // Renders at time into output (a fresh one the host makes when null); the status. Every host
  // image the render fetched has gone back, on every path.
  OfxStatus render(double time = 0.0, std::shared_ptr<ImageBuffer> output = nullptr) {
    instance->setOutput(std::move(output));
    const OfxStatus status = instance->render(time);
    EXPECT_EQ(host.liveImages(), 0);
    return status;
  }
  ImageBuffer& output() const { return *instance->output(); }
};

// ---- Pixels ---------------------------------------------------------------------------------------

using vtest::ColourMeans;
using vtest::Flat;
using vtest::MakeImage;
using vtest::Pixel;
using vtest::PixelAt;
using vtest::PixelFormula;
using vtest::Value;

// An opaque picture with colour that changes across it; seed makes different pictures.
inline PixelFormula Picture(int seed) {
  return [seed](int x, int y) {
    const float r = 0.2f + 0.5f * float((x * 3 + y * (seed + 1)) % 17) / 16.0f;
    const float g = 0.1f + 0.6f * float((x * (seed + 2) + y) % 13) / 12.0f;
    const float b = 0.3f + 0.4f * float((x + y * 5 + seed) % 11) / 10.0f;
    return Pixel{r, g, b, 1.0f};
  };
}

} // namespace colorbasic_test
