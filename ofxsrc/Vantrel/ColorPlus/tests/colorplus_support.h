#pragma once
// The VantrelColorPlus bundle loaded in the stand-in host: the host profiles the effect treats
// apart, and one effect loaded, described in a context and instantiated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/effects.h"

namespace colorplus_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

using vtest::Assimilator;
using vtest::Background;
using vtest::Toxik;

// A host with pages of 10 rows and 2 columns that animates choices and whose image origin the
// effect does not know.
inline HostProfile Grid10x2() {
  HostProfile p = vtest::Grid(10, 2, 3);
  p.supportsChoiceAnimation = 1;
  return p;
}

// The effect through its whole start: load, describe, describe in a context, create.
struct Effect : vtest::LoadedEffect {
  explicit Effect(HostProfile profile, const std::string& context = kGeneral, bool create = true)
      : LoadedEffect(VANTREL_COLORPLUS_BUNDLE, std::move(profile), context, create) {}
};

using vtest::Image;

} // namespace colorplus_test
