#pragma once
// The start every shorter road of the colour effects shares. A shorter road renders a match
// that the general road would render, to the byte, without the general road's float working
// images; each effect tries its roads before the general road, and a road that does not apply
// answers false before it has asked the host for anything the general road asks for again.
#include "ColourPlugins.h"
#include "ColourRender.h"
#include "framework/HostContext.h"
#include "image/core/PLImage.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// Off in the test build that renders every match by the general road, which the tests compare
// the shorter roads with byte for byte (its effects' files are compiled with
// VANTREL_COLOUR_GENERAL_ROAD_ONLY).
#ifdef VANTREL_COLOUR_GENERAL_ROAD_ONLY
constexpr bool kShorterRoads = false;
#else
constexpr bool kShorterRoads = true;
#endif

// What the shorter roads work with, made once by a render and handed to each road in turn: the
// instance's record, and the Source and the Output as the library sees them (the settings are
// the render's, read once at its start). None is to be taken (false) in the build with the
// shorter roads off, where the host is asked nothing, nor for an instance without its record. A
// road names the parts: const auto& [data, in, out] = road.
template <class Data> struct ShorterRoad {
  ShorterRoad(const HostContext* host, OfxImageEffectHandle effect, WrappedClipImage& source,
              WrappedClipImage& output)
      : data(kShorterRoads ? InstanceData<Data>(*host, effect) : nullptr), in(source.image()),
        out(output.image()) {}
  explicit operator bool() const { return data != nullptr; }

  Data* data;
  PLImage& in;
  PLImage& out;
};

} // namespace vantrel
