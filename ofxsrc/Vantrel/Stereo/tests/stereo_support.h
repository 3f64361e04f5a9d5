#pragma once
// The VantrelStereo bundle loaded in the stand-in host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/StandInHost.h"
#include "testsupport/effects.h"

namespace stereo_test {

using vtest::Assimilator;
using vtest::Background;
using vtest::Grid;
using vtest::Toxik;
using standin::HostProfile;
using standin::ResolvePage;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

// The effect through its whole start: load, describe, describe in a context, create (from the
// bundle, or from a copy of it).
struct Effect : vtest::LoadedEffect {
  explicit Effect(HostProfile profile, const std::string& context = kGeneral, bool create = true,
                  const std::string& bundle = VANTREL_STEREO_BUNDLE)
      : LoadedEffect(bundle, std::move(profile), context, create) {}
};

using vtest::Image;

} // namespace stereo_test
