#pragma once
// The VantrelStereo bundle loaded in the stand-in host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/StandInHost.h"
#include "ofxsrc/Vantrel/tests/effect_support.h"

namespace stereo_test {

using effect_test::Assimilator;
using effect_test::Background;
using effect_test::Grid;
using effect_test::Toxik;
using standin::HostProfile;
using standin::ResolvePage;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

// The effect through its whole start: load, describe, describe in a context, create.
struct Effect : effect_test::LoadedEffect {
  explicit Effect(HostProfile profile, const std::string& context = kGeneral, bool create = true)
      : LoadedEffect(VANTREL_STEREO_BUNDLE, std::move(profile), context, create) {}
};

using effect_test::Image;

} // namespace stereo_test
