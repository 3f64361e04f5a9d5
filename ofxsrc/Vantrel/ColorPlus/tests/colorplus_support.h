#pragma once
// The VantrelColorPlus bundle loaded in the stand-in host: the host profiles the effect treats
// apart, and one effect loaded, described in a context and instantiated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/StandInHost.h"
#include "ofxsrc/Vantrel/Common/tests/support/loaded_effect.h"

namespace colorplus_test {

using standin::HostProfile;

inline constexpr const char* kGeneral = kOfxImageEffectContextGeneral;
inline constexpr const char* kFilter = kOfxImageEffectContextFilter;

inline std::string BundleBinary() {
  return std::string(VANTREL_COLORPLUS_BUNDLE) + "/Contents/Linux-x86-64/VantrelColorPlus.ofx";
}

inline HostProfile Toxik() { return effect_test::ToxikProfile(); }
inline HostProfile Assimilator() { return effect_test::AssimilatorProfile(); }

// A host with pages of 10 rows and 2 columns that animates choices and whose image origin the
// effect does not know.
inline HostProfile Grid10x2() {
  HostProfile p = HostProfile::Named("org.example.GridHost");
  p.pageRows = 10;
  p.pageColumns = 2;
  p.maxPages = 3;
  p.supportsChoiceAnimation = 1;
  return p;
}

inline HostProfile Background() {
  HostProfile p = HostProfile::Unknown();
  p.isBackground = 1;
  return p;
}

// The effect through its whole start: load, describe, describe in a context, create.
struct Effect : effect_test::LoadedEffect {
  explicit Effect(HostProfile profile, const std::string& context = kGeneral, bool create = true)
      : LoadedEffect(std::move(profile), VANTREL_COLORPLUS_BUNDLE, context, create) {}
};

using effect_test::Image;

} // namespace colorplus_test
